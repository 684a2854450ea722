/*
 * Answers the cookie component's selectors, either by passing them to WININET or by working on two
 * jars of its own. Without WININET, each get or set loads both jars afresh, drops expired stored
 * records, does its work and writes back just the jars marked as changed, so an instance keeps no
 * cookies between calls. A get collects matching records into one header line; a set parses the
 * reply's header and merges each cookie into the jars. The accept preference is consulted on both
 * paths.
 */
#include "inet/cookie.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/component_frame.h"
#include "core/library.h"
#include "core/memory.h"
#include "core/prefs.h"
#include "inet/cookie_rules.h"
#include "inet/http_text.h"
#include "platform/win32/win32.h"

namespace {

constexpr FourCC kListAtom = FCC("clst");
// The one preference error that ReadStoredJar passes on; other failures are treated as an empty
// jar.
constexpr LMSErr kErrIO = -36;

using InternetGetCookieProc = BOOL (*)(const char* url, const char* name, char* data, DWORD* size);
using InternetSetCookieProc = BOOL (*)(const char* url, const char* name, const char* data);

// Once opened, wininet is non-null only when both procedures were found, so the selectors test
// that field alone before calling through either pointer.
struct CookieInstance {
  ComponentRecordHeader h;
  HMODULE wininet;
  InternetGetCookieProc getCookie;
  InternetSetCookieProc setCookie;
};

// One jar in memory: its records in their atom order, each with its kind.
struct JarEntry {
  FourCC kind;
  CookieRecord record;
};
// changed decides whether the jar is written back. Code that alters entries must set it, or the
// alteration is lost when the call ends.
struct Jar {
  std::vector<JarEntry> entries;
  bool changed = false;
};

bool PublicSuffix(const char* domain) { return HostIsPublicSuffix(domain); }

// If the clock call writes nothing the result is 0, and a purge then removes only records whose
// expiry is 0.
uint32_t Now() {
  uint32_t now = 0;
  TextGetGMTSeconds(&now);
  return now;
}

// A missing or empty preference means cookies are accepted; only a stored first byte of 0 refuses
// them.
bool Accepted() {
  uint8_t flag = 1;
  int32_t size = 0;
  if (!ReadPreferenceRecord(kCookieAcceptPref, &flag, 1, &size) || size < 1) return true;
  return flag != 0;
}

// The records under the container's first child, when that is 'clst';
// false when it is not. Damaged records are skipped.
bool ReadJar(HostAtomContainer c, Jar* jar) {
  jar->entries.clear();
  if (c == nullptr) return false;
  HostAtom list = 0;
  if (HostAtomNextChildAnyType(c, kHostAtomRoot, 0, &list) != kErrNone || list == 0) return false;
  FourCC type = 0;
  uint32_t id = 0;
  if (HostAtomGetTypeAndID(c, list, &type, &id) != kErrNone || type != kListAtom) return false;
  HostAtom atom = 0;
  while (HostAtomNextChildAnyType(c, list, atom, &atom) == kErrNone && atom != 0) {
    FourCC kind = 0;
    // A failure here ends the walk, but the records read so far are kept and the jar still counts
    // as read.
    if (HostAtomGetTypeAndID(c, atom, &kind, &id) != kErrNone) break;
    int32_t size = 0;
    Ptr data = nullptr;
    // The data pointer refers to the container's own bytes, so it is used only between the lock
    // and the unlock.
    HostAtomLockContainer(c);
    CookieRecord record;
    const bool ok = HostAtomGetDataPointer(c, atom, &size, &data) == kErrNone && size > 0 &&
                    CookieDecode(reinterpret_cast<const uint8_t*>(data), size_t(size), &record);
    HostAtomUnlockContainer(c);
    if (ok) {
      jar->entries.push_back({kind, std::move(record)});
    } else {
      jar->changed = true;  // written back without it
    }
  }
  return true;
}

// On success the caller owns *out and must dispose of it or hand it over; on failure *out stays
// null and the partly built container is disposed of here.
ComponentResult BuildJar(const Jar& jar, HostAtomContainer* out) {
  *out = nullptr;
  HostAtomContainer c = nullptr;
  if (LMSErr err = HostNewAtomContainer(&c)) return err;
  HostAtom list = 0;
  LMSErr err = HostAtomInsertChild(c, kHostAtomRoot, kListAtom, 1, 0, 0, nullptr, &list);
  std::vector<uint8_t> bytes;
  for (const JarEntry& e : jar.entries) {
    if (err) break;
    // A record that cannot be encoded is left out, and the rest of the jar is still written.
    if (!CookieEncode(e.record, &bytes)) continue;
    err = HostAtomInsertChild(c, list, e.kind, 0, 0, int32_t(bytes.size()), bytes.data(), nullptr);
  }
  if (err) {
    HostDisposeAtomContainer(c);
    return err;
  }
  *out = c;
  return 0;
}

// The stored jar: a missing or unreadable preference is an empty jar, and
// one without its list is repaired (both are written again when changed).
ComponentResult ReadStoredJar(Jar* jar) {
  HostAtomContainer c = nullptr;
  const LMSErr err = HostGetPreference(kCookieStoredJarPref, &c);
  // Stopping here keeps a passing read failure from looking like an empty jar, which the caller
  // could then write over the stored cookies.
  if (err == kErrIO) return err;
  // A missing preference leaves changed false, so merely reading creates nothing. A container
  // without its list, or another error, marks the jar for rewriting.
  if (!ReadJar(c, jar)) jar->changed = err != kErrFileNotFound;
  if (c) HostDisposeAtomContainer(c);
  return 0;
}

ComponentResult WriteStoredJar(const Jar& jar) {
  HostAtomContainer c = nullptr;
  if (ComponentResult err = BuildJar(jar, &c)) return err;
  const LMSErr err = HostSetPreference(kCookieStoredJarPref, c);
  HostDisposeAtomContainer(c);
  return err;
}

// The process jar lives in the keyed-value table.
ComponentResult ReadProcessJar(Jar* jar) {
  uintptr_t value = 0;
  if (LMSGetKeyedValue(kCookieProcessJarKey, &value) != kErrNone || value == 0) {
    jar->entries.clear();
    return 0;
  }
  // The value is the address of a container that the table goes on holding, so it is read but not
  // disposed of here.
  return ReadJar(reinterpret_cast<HostAtomContainer>(value), jar) ? 0 : kErrCookieNoList;
}

ComponentResult WriteProcessJar(const Jar& jar) {
  HostAtomContainer c = nullptr;
  if (ComponentResult err = BuildJar(jar, &c)) return err;
  // The new container is installed before the old one is disposed of. If installing fails, the
  // table still holds the old jar and only the new container is thrown away.
  uintptr_t old = 0;
  LMSGetKeyedValue(kCookieProcessJarKey, &old);
  if (LMSErr err = LMSSetKeyedValue(kCookieProcessJarKey, reinterpret_cast<uintptr_t>(c))) {
    HostDisposeAtomContainer(c);
    return err;
  }
  if (old) HostDisposeAtomContainer(reinterpret_cast<HostAtomContainer>(old));
  return 0;
}

bool IsPurgedKind(FourCC kind) { return kind == kCookieKindHTTP || kind == kCookieKindRTSP; }

// Meant for the stored jar only: session cookies have expiry 0, which is always <= now, so purging
// the process jar would remove its http and rtsp session cookies. Records of other kinds stay
// whatever their expiry.
void Purge(Jar* jar, uint32_t now) {
  const size_t before = jar->entries.size();
  std::erase_if(jar->entries, [&](const JarEntry& e) { return IsPurgedKind(e.kind) && e.record.expiry <= now; });
  if (jar->entries.size() != before) jar->changed = true;
}

// The kind is part of the match, so an http and an rtsp cookie with the same identity are separate
// records.
bool RemoveSame(Jar* jar, FourCC kind, const CookieRecord& c) {
  const size_t before = jar->entries.size();
  std::erase_if(jar->entries,
                [&](const JarEntry& e) { return e.kind == kind && CookieSameIdentity(e.record, c); });
  if (jar->entries.size() == before) return false;
  jar->changed = true;
  return true;
}

bool HoldsSecure(const Jar& jar, FourCC kind, const CookieRecord& c) {
  return std::any_of(jar.entries.begin(), jar.entries.end(), [&](const JarEntry& e) {
    return e.kind == kind && (e.record.flags & kCookieSecure) && CookieSameIdentity(e.record, c);
  });
}

bool SameDomain(const CookieRecord& a, const CookieRecord& b) {
  return TextCompareNoCase(a.domain.c_str(), b.domain.c_str()) == 0;
}

// Room for one more record of the domain: the one nearest to its expiry
// goes (session cookies, which expire first, in their order).
void MakeRoom(Jar* jar, const CookieRecord& incoming) {
  auto nearest = [&](bool sameDomainOnly) {
    auto best = jar->entries.end();
    for (auto it = jar->entries.begin(); it != jar->entries.end(); ++it) {
      if (sameDomainOnly && !SameDomain(it->record, incoming)) continue;
      // The strict comparison keeps the earliest entry among equal expiries, so with expiries 0,
      // 0, 500 the first 0 is chosen.
      if (best == jar->entries.end() || it->record.expiry < best->record.expiry) best = it;
    }
    return best;
  };
  const auto inDomain = std::count_if(jar->entries.begin(), jar->entries.end(),
                                      [&](const JarEntry& e) { return SameDomain(e.record, incoming); });
  // nearest(true) cannot return end() here, because the count has just shown that the domain has
  // records.
  if (size_t(inDomain) >= kCookieMaxPerDomain) {
    jar->entries.erase(nearest(true));
    jar->changed = true;
  }
  // Looks at the size after the domain step. With 3000 records, 50 of them in this domain, the
  // first step leaves 2999 and nothing more is removed.
  if (jar->entries.size() >= kCookieMaxTotal) {
    jar->entries.erase(nearest(false));
    jar->changed = true;
  }
}

// A cookie set by a reply replaces its namesake in both jars; an expired
// one only removes, a session cookie goes to the process jar only.
void Merge(Jar* process, Jar* stored, FourCC kind, const CookieParsed& parsed, bool secureRequest) {
  const CookieRecord& c = parsed.record;
  // Must come before the removals: otherwise a cookie from a plain URL, even an expired one, could
  // delete a Secure namesake.
  if (!secureRequest && (HoldsSecure(*process, kind, c) || HoldsSecure(*stored, kind, c))) return;
  RemoveSame(process, kind, c);
  RemoveSame(stored, kind, c);
  if (parsed.expired) return;
  // The old record is gone from both jars by now, so a cookie that changes from session to dated,
  // or back, moves between jars without leaving a duplicate.
  Jar* target = c.expiry == 0 ? process : stored;
  MakeRoom(target, c);
  target->entries.push_back({kind, c});
  target->changed = true;
}

// ---- the system's cookie store ------------------------------------------------------
ComponentResult SystemGetCookie(CookieInstance* r, const char* url, Handle header) {
  if (!Accepted()) return 0;
  DWORD size = 0;
  // The call without a buffer asks only for the size. Failure or a size of 0 means no cookies,
  // which is reported as success with an empty header.
  if (!r->getCookie(url, nullptr, nullptr, &size) || size == 0) return 0;
  if (LMSErr err = HostResizeHandle(header, size + 10)) return err;
  std::memcpy(*header, "Cookie: ", 8);
  DWORD room = size + 1;
  if (!r->getCookie(url, nullptr, *header + 8, &room)) {
    // Empties the handle so that the caller does not send a bare "Cookie: " prefix.
    HostResizeHandle(header, 0);
    return 0;
  }
  const size_t text = strnlen(*header + 8, size + 1);
  std::memcpy(*header + 8 + text, "\r\n", 2);
  // Trims the handle to prefix, text and line end: 5 bytes of cookie text give 8 + 5 + 2 = 15
  // bytes.
  return HostResizeHandle(header, 8 + text + 2);
}

ComponentResult SystemSetCookie(CookieInstance* r, const char* url, Handle header) {
  if (!Accepted()) return 0;
  const size_t size = HostHandleSize(header);
  // The length is tested first, so the comparison stays within the handle's bytes.
  if (size < 11 || TextCompareNoCaseN(*header, "Set-Cookie:", 11) != 0) return kErrCookieRefused;
  // The handle's text need not end in a NUL, while the system call takes a C string, hence the
  // copy.
  const std::string text(*header + 11, size - 11);
  return r->setCookie(url, nullptr, text.c_str()) ? 0 : kErrCookieRefused;
}

// ---- selectors ------------------------------------------------------------------------
ComponentResult Cookie_Open(CookieInstance*, ComponentInstance self) {
  if (LMSErr err = LMSLibInit()) return err;
  void* storage = nullptr;
  if (ComponentResult err = OpenBaseRecord(self, sizeof(CookieInstance), &storage)) return err;
  auto* r = static_cast<CookieInstance*>(storage);
  // The choice between WININET and the library's own jars is made once here and holds for the life
  // of the instance. A missing DLL is not an error.
  r->wininet = LoadLibraryA("WININET.DLL");
  if (r->wininet) {
    r->getCookie = reinterpret_cast<InternetGetCookieProc>(reinterpret_cast<void*>(GetProcAddress(r->wininet, "InternetGetCookieA")));
    r->setCookie = reinterpret_cast<InternetSetCookieProc>(reinterpret_cast<void*>(GetProcAddress(r->wininet, "InternetSetCookieA")));
    // Half a pair is of no use, so both pointers are cleared and the instance uses its own jars.
    if (!r->getCookie || !r->setCookie) {
      FreeLibrary(r->wininet);
      r->wininet = nullptr;
      r->getCookie = nullptr;
      r->setCookie = nullptr;
    }
  }
  return 0;
}

ComponentResult Cookie_Close(CookieInstance* r) {
  // wininet is read before CloseRecord, while the record is still open. A null r skips this step,
  // yet the library is still released.
  if (r && r->wininet) FreeLibrary(r->wininet);
  const ComponentResult result = CloseRecord(r ? &r->h : nullptr);
  LMSLibRelease();
  return result;
}

ComponentResult Cookie_Version(CookieInstance*) { return kCookieVersion; }

ComponentResult Cookie_GetCookie(CookieInstance* r, const char* url, FourCC kind, Handle header) {
  if (!header) return kErrParam;
  if (LMSErr err = HostResizeHandle(header, 0)) return err;
  if (r->wininet) return SystemGetCookie(r, url, header);
  const bool accepted = Accepted();
  Jar stored, process;
  if (ComponentResult err = ReadStoredJar(&stored)) return err;
  // Kept rather than returned: a process jar without its list still lets the stored cookies be
  // sent, and the caller gets the error together with the header.
  ComponentResult result = ReadProcessJar(&process);
  if (!accepted) {
    // Marks a jar only when it held something or already needed repair, so repeated gets while
    // cookies are refused do not write each time.
    stored.changed = stored.changed || !stored.entries.empty();
    stored.entries.clear();
    process.changed = !process.entries.empty();
    process.entries.clear();
  } else {
    Purge(&stored, Now());
  }
  if (stored.changed) {
    if (ComponentResult err = WriteStoredJar(stored); err && !result) result = err;
  }
  if (process.changed && result != kErrCookieNoList) {
    if (ComponentResult err = WriteProcessJar(process); err && !result) result = err;
  }
  if (!accepted) return result;
  const CookieRequest request = CookieRequestFromURL(url);
  // These point into the entries of both jars, so neither jar may be altered until the header line
  // is built.
  std::vector<const CookieRecord*> matches;
  for (const Jar* jar : {&process, &stored})
    for (const JarEntry& e : jar->entries)
      if (e.kind == kind && CookieMatches(e.record, request, &PublicSuffix)) matches.push_back(&e.record);
  const std::string line = CookieBuildHeader(matches, kCookieMaxHeaderBytes);
  if (!line.empty()) {
    // The first error wins: a failed jar write above is reported in preference to this one.
    if (LMSErr err = HostResizeHandle(header, line.size())) return result ? result : err;
    std::memcpy(*header, line.data(), line.size());
  }
  return result;
}

ComponentResult Cookie_SetCookie(CookieInstance* r, const char* url, FourCC kind, Handle header) {
  if (!header) return kErrParam;
  if (r->wininet) return SystemSetCookie(r, url, header);
  Jar stored, process;
  if (ComponentResult err = ReadStoredJar(&stored)) return err;
  // Unlike a get, a set stops when the process jar has no list, before either jar is changed.
  if (ComponentResult err = ReadProcessJar(&process)) return err;
  if (!Accepted()) {
    // Set without a test, so a refused set writes an empty stored jar even if it was empty
    // already.
    stored.changed = true;
    stored.entries.clear();
    process.changed = !process.entries.empty();
    process.entries.clear();
  } else {
    // One clock reading serves both the purge and the parse, so both judge expiry against the same
    // second.
    const uint32_t now = Now();
    Purge(&stored, now);
    const CookieRequest request = CookieRequestFromURL(url);
    const std::string text(*header, HostHandleSize(header));
    // Cookies are merged in the order parsed, so a later one replaces an earlier one with the same
    // identity.
    for (const CookieParsed& parsed : CookieParseSetCookie(text, request, now, &PublicSuffix))
      Merge(&process, &stored, kind, parsed, request.secure);
  }
  ComponentResult result = 0;
  if (stored.changed) result = WriteStoredJar(stored);
  if (process.changed) {
    // The process jar is written even when the stored jar could not be; the first error is the one
    // returned.
    if (ComponentResult err = WriteProcessJar(process); err && !result) result = err;
  }
  return result;
}

constexpr auto kCookieRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Cookie_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Cookie_Close, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(Cookie_Version, 0xF0)},
      SelectorRow{kCookieGetCookieSelect, LMS_ROUTINE(Cookie_GetCookie, 0x3FF0)},
      SelectorRow{kCookieSetCookieSelect, LMS_ROUTINE(Cookie_SetCookie, 0x3FF0)},
  };
};
constexpr auto kCookieTable = MakeSelectorTable<4>(kCookieRows);

}  // namespace

extern "C" __attribute__((visibility("default"))) ComponentResult CookieComponentDispatch(ComponentParameters* params,
                                                                                         void* storage) {
  return ComponentDispatch(kCookieTable.view(), ComponentKind::Base, params, storage);
}

// The arguments must keep the order and types of Cookie_GetCookie's parameters after the instance,
// since the call reaches it through the selector table.
ComponentResult CookieHGetCookie(ComponentInstance ci, const char* url, FourCC kind, Handle header) {
  return CallComponentSelector(ci, kCookieGetCookieSelect, url, kind, header);
}

ComponentResult CookieHSetCookie(ComponentInstance ci, const char* url, FourCC kind, Handle header) {
  return CallComponentSelector(ci, kCookieSetCookieSelect, url, kind, header);
}
