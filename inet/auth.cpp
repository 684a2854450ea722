/*
 * Turns an authentication challenge into the text that answers it: a Basic or Digest line, or the
 * bare password for FTP. Each component instance keeps one challenge and optional replacement
 * credentials in its AuthState, while the credential cache is shared by the process and guarded by
 * gCacheMutex. GetInfo takes in the challenge, looks in the cache, and failing that takes
 * credentials from the replacement, the caller, the user's settings or a dialog. What it settles
 * on is cached before the answer goes into the caller's handle. The lock is released only while a
 * dialog is up, so no atom found before a dialog may be used after it.
 */
#include "inet/auth.h"

#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "core/component_frame.h"
#include "core/library.h"
#include "core/memory.h"
#include "core/process_random.h"
#include "core/res_chain.h"
#include "core/string_utils.h"
#include "core/transport_settings.h"
#include "inet/auth_challenge.h"
#include "inet/http_text.h"

namespace {

// The credential cache: one atom container for the process, under this
// key of the keyed values. Under its root one atom per protocol holds the
// entries:
//   'htpd' Digest: children 'host', 'relm', 'user', 'pasw' (texts), and
//          the nonce last answered with its count: 'nonc' (text), 'ncnt' (u32)
//   'http' Basic:  host, realm and the whole authorization line, each with NUL
//   'ftp ' FTP:    host, user name and password, each with NUL
// A proxy's entries have the empty host. Nothing of it is ever written out.
constexpr uint32_t kCacheKey = FCC("auth");
constexpr FourCC kDigestEntry = FCC("htpd");
constexpr FourCC kBasicEntry = FCC("http");
constexpr FourCC kFTPEntry = FCC("ftp ");
constexpr FourCC kHostItem = FCC("host");
constexpr FourCC kRealmItem = FCC("relm");
constexpr FourCC kUserItem = FCC("user");
constexpr FourCC kPasswordItem = FCC("pasw");
constexpr FourCC kNonceItem = FCC("nonc");
constexpr FourCC kNonceCountItem = FCC("ncnt");
// Entries per protocol; beyond it the oldest goes.
constexpr int32_t kCacheMaxEntries = 64;
// The prompt of a dialog keeps at most this many characters.
constexpr uint32_t kPromptBufferSize = 224;

// Guards the cache container and its atoms, not the AuthState of an instance. It isn't recursive:
// the cache helpers rely on the caller's lock and must not take it themselves, and
// AuthClearCredentialCache must not be called by a thread that holds it.
std::mutex gCacheMutex;

// Kept behind a pointer because its strings need construction and destruction, which the record's
// raw storage doesn't give them. hasReplacement is separate from the texts so that an empty
// replacement user or password still counts as a replacement.
struct AuthState {
  AuthChallenge challenge;  // the stored one; scheme 0 when none
  bool hasReplacement = false;
  uint32_t replacementFlags = 0;
  std::string replacementUser, replacementPassword;
};

struct AuthRecord {
  ComponentRecordHeader h;
  FourCC protocol;
  AuthState* state;
};

// The zeros must be written before clear, which only resets the length and leaves the characters
// in the buffer.
void Wipe(std::string& s) {
  ZeroMem(s.data(), s.size());
  s.clear();
}

// Credentials in working storage, wiped when they go.
struct Credentials {
  std::string user, password;
  Credentials() = default;
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  ~Credentials() {
    Wipe(user);
    Wipe(password);
  }
  // The old texts are wiped before the new ones are copied, so u and p must not point into this
  // same object. AskUser copies the user name out first for that reason.
  void Set(std::string_view u, std::string_view p) {
    Wipe(user);
    Wipe(password);
    user.assign(u);
    password.assign(p);
  }
};

// The sizes are compared first because EqualCharsCI gets a single length for both texts.
bool SameHost(std::string_view a, std::string_view b) {
  return a.size() == b.size() && EqualCharsCI(a.data(), b.data(), a.size());
}

// ---------------------------------------------------------------------------
// The cache (every routine runs with gCacheMutex held)
// ---------------------------------------------------------------------------
HostAtomContainer CacheContainer(LMSErr* err) {
  // The container is made on first use and published as a keyed value, where later calls find it.
  // If publishing fails it is disposed of at once, so the next call starts afresh instead of
  // leaving one that nobody can reach.
  uintptr_t value = 0;
  if (LMSGetKeyedValue(kCacheKey, &value) == kErrNone && value != 0) return reinterpret_cast<HostAtomContainer>(value);
  HostAtomContainer c = nullptr;
  *err = HostNewAtomContainer(&c);
  if (*err != kErrNone) return nullptr;
  *err = LMSSetKeyedValue(kCacheKey, reinterpret_cast<uintptr_t>(c));
  if (*err != kErrNone) {
    HostDisposeAtomContainer(c);
    return nullptr;
  }
  return c;
}

// The protocol's atom; *made is set when it had to be made (no entries).
HostAtom ProtocolAtom(HostAtomContainer c, FourCC protocol, bool* made, LMSErr* err) {
  HostAtom a = HostAtomFindChildByIndex(c, kHostAtomRoot, protocol, 1, nullptr);
  if (a != 0) return a;
  // Nothing is written to made when the atom already exists, so the caller has to start it at
  // false.
  if (made != nullptr) *made = true;
  *err = HostAtomInsertChild(c, kHostAtomRoot, protocol, 0, 0, 0, nullptr, &a);
  return *err == kErrNone ? a : 0;
}

// Returns a copy, which stays good when the container changes afterwards. A missing or empty atom
// reads as an empty text, so the empty host of a proxy's Digest entry compares equal to the empty
// key.
std::string AtomText(HostAtomContainer c, HostAtom atom) {
  int32_t size = 0;
  Ptr data = nullptr;
  if (atom == 0 || HostAtomGetDataPointer(c, atom, &size, &data) != kErrNone || size <= 0 || data == nullptr) return {};
  return std::string(data, size_t(size));
}

std::string ChildText(HostAtomContainer c, HostAtom parent, FourCC type) {
  return AtomText(c, HostAtomFindChildByIndex(c, parent, type, 1, nullptr));
}

// The three NUL-terminated strings of a Basic or FTP entry.
struct Triple {
  std::string a, b, c;
  ~Triple() {
    Wipe(b);
    Wipe(c);
  }
};
// All three NULs must be there, otherwise the result is false and t is left alone. For h, r and
// line, each with its NUL, the NULs are found at 1, 3 and 8, and the parts are cut from 0, 2 and 4
// with lengths 1, 1 and 4.
bool ReadTriple(HostAtomContainer c, HostAtom atom, Triple* t) {
  std::string bytes = AtomText(c, atom);
  const size_t x = bytes.find('\0');
  const size_t y = x == bytes.npos ? bytes.npos : bytes.find('\0', x + 1);
  const size_t z = y == bytes.npos ? bytes.npos : bytes.find('\0', y + 1);
  const bool ok = z != bytes.npos;
  if (ok) {
    t->a = bytes.substr(0, x);
    t->b = bytes.substr(x + 1, y - x - 1);
    t->c = bytes.substr(y + 1, z - y - 1);
  }
  Wipe(bytes);
  return ok;
}

// Overwrites an atom's data with zeros (same size) before it goes.
void WipeAtomData(HostAtomContainer c, HostAtom atom) {
  int32_t size = 0;
  Ptr data = nullptr;
  if (atom == 0 || HostAtomGetDataPointer(c, atom, &size, &data) != kErrNone || size <= 0) return;
  std::string zeros(size_t(size), '\0');
  HostAtomSetData(c, atom, size, zeros.data());
}

// Where the secret lies depends on the type: a Digest entry holds its password in a child atom,
// while Basic and FTP entries carry theirs in the entry's own data. The wipe has to come before
// the removal, while the atom can still be reached.
void RemoveEntry(HostAtomContainer c, HostAtom entry, FourCC type) {
  if (type == kDigestEntry) {
    WipeAtomData(c, HostAtomFindChildByIndex(c, entry, kPasswordItem, 1, nullptr));
  } else {
    WipeAtomData(c, entry);
  }
  HostAtomRemove(c, entry);
}

// Does the entry of this type at index match the key?
bool EntryMatches(HostAtomContainer c, HostAtom entry, FourCC type, std::string_view host, std::string_view second) {
  // Hosts match without regard to case but realms must be identical, here and for Basic below.
  if (type == kDigestEntry)
    return SameHost(ChildText(c, entry, kHostItem), host) && ChildText(c, entry, kRealmItem) == second;
  Triple t;
  if (!ReadTriple(c, entry, &t) || !SameHost(t.a, host)) return false;
  // Basic: the realm; FTP: the user name, compared ignoring case.
  return type == kBasicEntry ? t.b == second : TextCompareNoCase(t.b.c_str(), std::string(second).c_str()) == 0;
}

// Removes every entry of the key; the count removed.
int RemoveMatching(HostAtomContainer c, FourCC protocol, FourCC type, std::string_view host, std::string_view second) {
  LMSErr err = kErrNone;
  const HostAtom proto = ProtocolAtom(c, protocol, nullptr, &err);
  if (proto == 0) return 0;
  int removed = 0;
  // Indexes start at 1. After a removal the next entry takes over the same index, so i moves on
  // only past an entry that stays; raising it in both cases would skip the neighbour of a removed
  // one.
  for (uint16_t i = 1;;) {
    const HostAtom entry = HostAtomFindChildByIndex(c, proto, type, i, nullptr);
    if (entry == 0) break;
    if (EntryMatches(c, entry, type, host, second)) {
      RemoveEntry(c, entry, type);
      ++removed;
    } else {
      ++i;
    }
  }
  return removed;
}

// The first entry of the key, or 0.
HostAtom FindEntry(HostAtomContainer c, FourCC protocol, FourCC type, std::string_view host, std::string_view second) {
  LMSErr err = kErrNone;
  const HostAtom proto = ProtocolAtom(c, protocol, nullptr, &err);
  for (uint16_t i = 1; proto != 0; ++i) {
    const HostAtom entry = HostAtomFindChildByIndex(c, proto, type, i, nullptr);
    if (entry == 0) break;
    if (EntryMatches(c, entry, type, host, second)) return entry;
  }
  return 0;
}

// Appends an entry (after dropping one of the same key, and the oldest when
// the protocol holds too many); its atom.
LMSErr AddEntry(HostAtomContainer c, FourCC protocol, FourCC type, std::string_view host, std::string_view second,
                HostAtom* outEntry) {
  // Dropping the old entry first keeps one entry per key, so FindEntry can stop at its first
  // match.
  RemoveMatching(c, protocol, type, host, second);
  LMSErr err = kErrNone;
  HostAtom proto = ProtocolAtom(c, protocol, nullptr, &err);
  if (proto == 0) return err != kErrNone ? err : LMSErr(kErrMemFull);
  // Entries are appended, so index 1 is the oldest. With 64 entries one is removed and the
  // insertion below brings the count back to 64. The protocol atom is looked up again after the
  // container has changed instead of being reused.
  while (HostAtomCountChildrenOfType(c, proto, type) >= kCacheMaxEntries) {
    RemoveEntry(c, HostAtomFindChildByIndex(c, proto, type, 1, nullptr), type);
    proto = ProtocolAtom(c, protocol, nullptr, &err);
  }
  return HostAtomInsertChild(c, proto, type, 0, 0, 0, nullptr, outEntry);
}

LMSErr AddTriple(HostAtomContainer c, FourCC protocol, FourCC type, std::string_view a, std::string_view b,
                 std::string_view third) {
  HostAtom entry = 0;
  LMSErr err = AddEntry(c, protocol, type, a, b, &entry);
  if (err != kErrNone) return err;
  std::string data;
  data.append(a).push_back('\0');
  data.append(b).push_back('\0');
  data.append(third).push_back('\0');
  err = HostAtomSetData(c, entry, int32_t(data.size()), data.data());
  Wipe(data);
  // Without its data the entry could match no key, yet it would still take one of the protocol's
  // places, so it is taken out again.
  if (err != kErrNone) HostAtomRemove(c, entry);
  return err;
}

LMSErr AddDigestEntry(HostAtomContainer c, FourCC protocol, std::string_view host, std::string_view realm,
                      const Credentials& cr, std::string_view nonce, uint32_t count) {
  HostAtom entry = 0;
  LMSErr err = AddEntry(c, protocol, kDigestEntry, host, realm, &entry);
  const struct {
    FourCC type;
    std::string_view text;
  } items[] = {{kHostItem, host}, {kRealmItem, realm}, {kUserItem, cr.user}, {kPasswordItem, cr.password},
               {kNonceItem, nonce}};
  // After the first failure the remaining items are skipped, and the half-built entry is removed
  // below, so a later lookup doesn't find credentials with parts missing.
  for (const auto& item : items) {
    if (err == kErrNone)
      err = HostAtomInsertChild(c, entry, item.type, 0, 0, int32_t(item.text.size()), item.text.data(), nullptr);
  }
  if (err == kErrNone) err = HostAtomInsertChild(c, entry, kNonceCountItem, 0, 0, sizeof count, &count, nullptr);
  if (err != kErrNone && entry != 0) RemoveEntry(c, entry, kDigestEntry);
  return err;
}

// The next nonce count of an entry for this nonce, written back.
uint32_t NextNonceCount(HostAtomContainer c, HostAtom entry, std::string_view nonce) {
  // A Digest count has to rise with each use of the same nonce and starts over with a new one. If
  // the stored nonce matches and its count is 4, the result is 5; for another nonce the count
  // stays 0 here and becomes 1. At UINT32_MAX it goes back to 1, since 0 is not a valid count.
  uint32_t count = 0;
  const HostAtom countAtom = HostAtomFindChildByIndex(c, entry, kNonceCountItem, 1, nullptr);
  int32_t size = 0;
  Ptr data = nullptr;
  if (ChildText(c, entry, kNonceItem) == nonce && countAtom != 0 &&
      HostAtomGetDataPointer(c, countAtom, &size, &data) == kErrNone && size == sizeof count)
    std::memcpy(&count, data, sizeof count);
  count = count == UINT32_MAX ? 1 : count + 1;
  HostAtom nonceAtom = HostAtomFindChildByIndex(c, entry, kNonceItem, 1, nullptr);
  if (nonceAtom != 0) HostAtomSetData(c, nonceAtom, int32_t(nonce.size()), nonce.data());
  // Looked up afresh because setting the nonce, whose length may differ, has just changed the
  // container.
  const HostAtom countAgain = HostAtomFindChildByIndex(c, entry, kNonceCountItem, 1, nullptr);
  if (countAgain != 0) HostAtomSetData(c, countAgain, sizeof count, &count);
  return count;
}

// ---------------------------------------------------------------------------
// The password dialogs
// ---------------------------------------------------------------------------
struct DialogRun {
  bool withUser;
  std::string p0, p1;  // the texts for ^0 and ^1
  char user[kAuthDialogFieldLength + 1];
  char password[kAuthDialogFieldLength + 1];
};
thread_local DialogRun* tDialog = nullptr;  // the dialog on screen (dialogs are modal)

// Makes a length-prefixed string, the form ReplaceParams takes. Text beyond 255 characters is cut
// off, as the length must fit in one byte, and out needs room for 256 bytes.
void PString(std::string_view s, unsigned char* out) {
  const size_t n = std::min<size_t>(s.size(), 255);
  out[0] = uint8_t(n);
  std::memcpy(out + 1, s.data(), n);
}

// Finds its run through tDialog, since AskUser passes 0 as the dialog's parameter. The prompt in
// the template holds ^0 and ^1, which are filled in when the dialog opens. OK must copy the fields
// into the run before the dialog ends, because the controls are gone once AskUser has control
// again.
INT_PTR AuthDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  DialogRun* run = tDialog;
  if (run == nullptr) return 0;
  if (message == WM_INITDIALOG) {
    char text[kPromptBufferSize];
    GetDlgItemTextA(dialog, kAuthDialogPromptItem, text, sizeof text);
    unsigned char prompt[256], p0[256], p1[256];
    PString(text, prompt);
    PString(run->p0, p0);
    PString(run->p1, p1);
    ReplaceParams(prompt, kPromptBufferSize, p0, p1, nullptr, nullptr);
    PToCString(prompt, text);
    SetDlgItemTextA(dialog, kAuthDialogPromptItem, text);
    if (run->withUser) SetDlgItemTextA(dialog, kAuthDialogUserItem, run->user);
    SetDlgItemTextA(dialog, kAuthDialogPasswordItem, run->password);
    SetFocus(GetDlgItem(dialog, run->withUser ? kAuthDialogUserItem : kAuthDialogPasswordItem));
    return 1;
  }
  if (message == WM_COMMAND) {
    // The low word of wParam is the control's id; the high word carries a notification code and is
    // masked off.
    const int id = int(wParam & 0xFFFF);
    if (id == IDOK) {
      if (run->withUser) GetDlgItemTextA(dialog, kAuthDialogUserItem, run->user, sizeof run->user);
      GetDlgItemTextA(dialog, kAuthDialogPasswordItem, run->password, sizeof run->password);
      EndDialog(dialog, 1);
      return 1;
    }
    if (id == IDCANCEL) {
      EndDialog(dialog, 0);
      return 1;
    }
  }
  return 0;
}

// Runs a password dialog; the credentials on OK.
LMSErr AskUser(const char* templateName, bool withUser, std::string_view p0, std::string_view p1, Credentials* cr) {
  if (!HostMayPromptUser()) return kErrAuthMayNotPrompt;
  DialogRun run{withUser, std::string(p0), std::string(p1), {}, {}};
  StrCopyBounded(run.user, cr->user.c_str());
  // The previous run is put back afterwards, so a dialog opened on this thread while another is up
  // doesn't leave the outer one with a pointer to a finished stack frame.
  DialogRun* outer = tDialog;
  tDialog = &run;
  const INT_PTR result = ResChainDialogBoxParam(LMSGetModuleHandle(), templateName, nullptr, AuthDialogProc, 0);
  tDialog = outer;
  LMSErr err = kErrAuthCancelled;
  // Only 1 means OK. Cancel gives 0, and it and any other result, such as a dialog that could not
  // be shown, end as kErrAuthCancelled with cr unchanged.
  if (result == 1) {
    // For a password-only dialog the name comes from cr itself, so it must be copied before Set
    // wipes it.
    const std::string user = withUser ? std::string(run.user) : cr->user;
    cr->Set(user, run.password);
    err = kErrNone;
  }
  ZeroMem(run.password, sizeof run.password);
  return err;
}

// ---------------------------------------------------------------------------
// Answers
// ---------------------------------------------------------------------------
LMSErr SetHeader(Handle header, std::string_view text) {
  // A null handle means the caller wants no text, which counts as success. Empty text shrinks the
  // handle to size 0, and GetInfo uses that to clear an old answer.
  if (header == nullptr) return kErrNone;
  LMSErr err = HostResizeHandle(header, text.size());
  if (err != kErrNone) return err;
  if (!text.empty()) std::memcpy(*header, text.data(), text.size());
  return kErrNone;
}

// Four random bytes become eight hex digits, high half first: the byte 0x1F gives the digits for 1
// and 15. When the system source fails, the process's own generator supplies the bytes.
std::string NewClientNonce() {
  uint8_t bytes[4] = {};
  if (!LMSSystemRandomBytes(bytes, sizeof bytes)) {
    const uint32_t r = LMSProcessRandom32();
    std::memcpy(bytes, &r, sizeof r);
  }
  std::string s;
  for (const uint8_t b : bytes) {
    s.push_back(TextHexDigit(b >> 4));
    s.push_back(TextHexDigit(b & 15));
  }
  return s;
}

// Holds views only, so the caller's strings and the stored challenge must outlive it.
struct Request {
  FourCC protocol;
  std::string_view host;  // the cache key: empty for a proxy
  std::string_view uri, method;
  Handle header;
};

LMSErr AnswerDigest(HostAtomContainer c, const AuthChallenge& ch, const Request& rq, const Credentials& cr,
                    HostAtom cachedEntry) {
  // With no cached entry a new one is stored with count 1, the count this answer uses. With one,
  // its count is raised and its nonce replaced by the challenge's. Either way the cache is updated
  // before the line is built, so a count once used is not handed out again if building fails.
  uint32_t count = 1;
  if (cachedEntry != 0) {
    count = NextNonceCount(c, cachedEntry, ch.nonce);
  } else if (LMSErr err = AddDigestEntry(c, rq.protocol, rq.host, ch.realm, cr, ch.nonce, 1); err != kErrNone) {
    return err;
  }
  const std::string cnonce = NewClientNonce();
  std::string line;
  const AuthDigestInput in{cr.user, cr.password, rq.method, rq.uri, cnonce, count};
  LMSErr err = AuthBuildDigestLine(ch, in, &line);
  if (err == kErrNone) err = SetHeader(rq.header, line);
  Wipe(line);
  return err;
}

ComponentResult Auth_Open(AuthRecord*, ComponentInstance self) {
  if (LMSErr err = LMSLibInit(); err != kErrNone) return err;
  void* storage = nullptr;
  if (ComponentResult e = OpenBaseRecord(self, sizeof(AuthRecord), &storage); e != 0) return e;
  auto* r = static_cast<AuthRecord*>(storage);
  ComponentDescription d{};
  // The component's subtype is its protocol, which chooses the part of the cache this instance
  // reads and writes.
  if (HostGetComponentDescription(self, &d) == kErrNone) r->protocol = d.componentSubType;
  r->state = new (std::nothrow) AuthState;
  return r->state != nullptr ? 0 : kErrMemFull;
}

ComponentResult Auth_Close(AuthRecord* r) {
  if (r == nullptr) return 0;
  // AuthState has no wiping destructor, so the replacement texts are cleared by hand before the
  // delete. This comes before CloseRecord, as the pointer to the state lives in the record.
  if (r->state != nullptr) {
    Wipe(r->state->replacementUser);
    Wipe(r->state->replacementPassword);
    delete r->state;
    r->state = nullptr;
  }
  LMSLibRelease();
  return CloseRecord(&r->h);
}

ComponentResult Auth_Version(AuthRecord*) { return kAuthVersion; }

// Passing null for both texts switches the replacement off, while an empty string keeps it on. One
// null text beside a given one is stored as empty.
ComponentResult Auth_ReplaceCredentials(AuthRecord* r, uintptr_t, uintptr_t, const char* user, const char* password,
                                        uint32_t flags) {
  if (r == nullptr || r->state == nullptr) return kErrParam;
  AuthState& st = *r->state;
  Wipe(st.replacementUser);
  Wipe(st.replacementPassword);
  st.replacementUser = user != nullptr ? user : "";
  st.replacementPassword = password != nullptr ? password : "";
  st.replacementFlags = flags;
  st.hasReplacement = user != nullptr || password != nullptr;
  return 0;
}

// Expects r, its state and scheme to be non-null, which Auth_GetAuthenticationInfo sees to. The
// challenge argument has three readings: a challenge header, an FTP URL, or a user:password pair
// when kAuthCredentialsGiven is set.
LMSErr GetInfo(AuthRecord* r, const char* hostText, const char* uri, const char* method, const char* challenge,
               uint32_t flags, FourCC* scheme, Handle header) {
  AuthState& st = *r->state;
  const std::string_view host = hostText != nullptr ? hostText : "";
  const bool haveChallenge = challenge != nullptr && *challenge != '\0';
  bool ftp = false, stale = false;
  Credentials given;  // from flag 16 or the FTP URL
  if (haveChallenge && !(flags & kAuthCredentialsGiven)) {
    if (AuthIsChallengeHeader(challenge)) {
      AuthChallenge parsed;
      if (LMSErr err = AuthParseChallenge(challenge, &parsed); err != kErrNone) return err;
      stale = parsed.stale;
      // When several challenges are recorded in turn, the strongest is kept and the earlier one
      // wins a tie: a stored strength of 2 stays against 1 or 2 and gives way to 3. Without
      // kAuthRecordOnly a new challenge replaces the stored one whatever its strength.
      if ((flags & kAuthRecordOnly) && st.challenge.scheme != 0 && st.challenge.strength >= parsed.strength) {
        stale = false;  // the stored challenge stays
      } else {
        st.challenge = std::move(parsed);
      }
    } else {
      char user[256];
      uint16_t kind = kURLKindFTP;
      if (!URLParse(challenge, &kind, nullptr, 0, nullptr, user, sizeof user, nullptr, 0, nullptr, 0, nullptr, 0,
                    nullptr) ||
          !AuthCredentialAcceptable(user, kAuthSchemeFTP, true))
        return kErrParam;
      given.Set(user, "");
      ftp = true;
      *scheme = kAuthSchemeFTP;
    }
  }
  if (flags & kAuthRecordOnly) return haveChallenge ? kErrNone : kErrParam;
  if (!ftp) {
    // With kAuthUseStored and nothing stored there is nothing to answer: the call succeeds, the
    // scheme stays at none and the header isn't touched.
    if (st.challenge.scheme == 0) return (flags & kAuthUseStored) ? kErrNone : kErrParam;
    *scheme = st.challenge.scheme;
  }
  // In the FTP case this may be an unrelated earlier challenge, or an empty one, so its fields may
  // be used only behind a test of ftp.
  const AuthChallenge& ch = st.challenge;
  const bool proxy = !ftp && ch.proxy;
  // Cleared up front, so that a later error or a forget doesn't leave the previous answer in the
  // handle.
  if (LMSErr err = SetHeader(header, ""); err != kErrNone) return err;

  if (flags & kAuthCredentialsGiven) {
    if (!haveChallenge) return kErrParam;
    const std::string_view pair(challenge);
    // Split at the first colon, so the password may contain more of them: joe:a:b gives joe and
    // a:b. Without a colon the whole text is the user name and the password is empty.
    const size_t colon = pair.find(':');
    given.Set(pair.substr(0, colon), colon == pair.npos ? std::string_view() : pair.substr(colon + 1));
    if (!AuthCredentialAcceptable(given.user, *scheme, true) ||
        !AuthCredentialAcceptable(given.password, *scheme, false))
      return kErrParam;
  }

  std::unique_lock<std::mutex> hold(gCacheMutex);
  LMSErr err = kErrNone;
  HostAtomContainer c = CacheContainer(&err);
  if (c == nullptr) return err != kErrNone ? err : LMSErr(kErrMemFull);
  bool made = false;
  // When the protocol's atom had to be made it holds no entries, and made lets the lookup below be
  // skipped.
  if (ProtocolAtom(c, r->protocol, &made, &err) == 0) return err != kErrNone ? err : LMSErr(kErrMemFull);

  // A proxy's entries are filed under the empty host, so its credentials are found again whichever
  // server the request is for.
  const Request rq{r->protocol, proxy ? std::string_view() : host, uri != nullptr ? uri : "",
                   method != nullptr ? method : "", header};
  // A stale nonce means the credentials were right: keep them.
  const bool failed = (flags & kAuthCredentialsFailed) && !(stale && ch.scheme == kAuthSchemeDigest);
  // For example, a failed Digest answer whose new challenge is marked stale isn't dropped: the
  // cached password is used again with the new nonce and a count of 1.
  const bool dropping = failed || (flags & kAuthForget);
  const bool replacementFirst = st.hasReplacement && (st.replacementFlags & kAuthReplacementFirst);
  if (!made && !replacementFirst && !(flags & kAuthCredentialsGiven)) {
    if (!ftp && ch.scheme == kAuthSchemeDigest) {
      if (header != nullptr) {
        if (dropping) {
          RemoveMatching(c, rq.protocol, kDigestEntry, rq.host, ch.realm);
        } else if (const HostAtom entry = FindEntry(c, rq.protocol, kDigestEntry, rq.host, ch.realm); entry != 0) {
          Credentials cached;
          // The texts are copied out of the entry first, because AnswerDigest rewrites the entry's
          // nonce and count.
          cached.Set(ChildText(c, entry, kUserItem), ChildText(c, entry, kPasswordItem));
          return AnswerDigest(c, ch, rq, cached, entry);
        }
      }
    } else {
      // Basic entries are keyed by host and realm, FTP entries by host and the user name from the
      // URL. The third string is the finished answer in both, a whole line or a password, so a hit
      // needs no further building.
      const FourCC type = ftp ? kFTPEntry : kBasicEntry;
      const std::string_view second = ftp ? std::string_view(given.user) : std::string_view(ch.realm);
      const std::string_view key = ftp ? host : rq.host;
      if (dropping) {
        RemoveMatching(c, rq.protocol, type, key, second);
      } else if (const HostAtom entry = FindEntry(c, rq.protocol, type, key, second); entry != 0) {
        Triple t;
        ReadTriple(c, entry, &t);
        return SetHeader(header, t.c);
      }
    }
  }
  if (flags & kAuthForget) return kErrNone;

  Credentials cr;
  bool ask = true;
  // The sources are tried in order: the replacement, then for a server the given pair (empty when
  // none was given), then for an HTTP or RTSP proxy the user's saved credentials. The dialog is
  // left for FTP, for credentials that have just failed, and for a proxy without a replacement or
  // saved ones.
  if (!failed && !ftp) {
    if (st.hasReplacement) {
      cr.Set(std::string_view(st.replacementUser).substr(0, kAuthMaxCredentialLength),
             std::string_view(st.replacementPassword).substr(0, kAuthMaxCredentialLength));
      ask = false;
    } else if (!proxy) {
      cr.Set(given.user, given.password);
      ask = false;
    } else if (r->protocol == kAuthProtocolHTTP || r->protocol == kAuthProtocolRTSP) {
      // Both are length-prefixed strings: byte 0 is the length and the text starts at byte 1. A
      // length of 0 for the user means there is nothing to use.
      unsigned char user[256] = {}, password[256] = {};
      if (LMSGetUserCredentials(r->protocol, 0, 0, user, password) == kErrNone && user[0] != 0) {
        cr.Set(std::string_view(reinterpret_cast<const char*>(user + 1), user[0]),
               std::string_view(reinterpret_cast<const char*>(password + 1), password[0]));
        ask = false;
      }
      ZeroMem(password, sizeof password);
    }
  }
  if (ask) {
    // The cache stays free while the user answers (the container itself
    // lives for the process).
    hold.unlock();
    // Gives the dialog the name already known. For FTP it is the URL's user and isn't asked for,
    // so only the password comes back.
    cr.Set(given.user, "");
    if (ftp) {
      const std::string who = std::string(given.user) + "@" + std::string(host);
      err = AskUser(kAuthURLPasswordDialog, false, who, "", &cr);
    } else {
      err = AskUser(kAuthUserPasswordDialog, true, ch.realm, host, &cr);
    }
    if (err != kErrNone) return err;
    // Another thread may have cached the same key in the meantime. That does no harm, as no atom
    // from before the dialog is used below and AddEntry drops an entry with the same key.
    hold.lock();
  }
  // Credentials from whichever source pass this test before they reach the cache or the header.
  if (!AuthCredentialAcceptable(cr.user, *scheme, true) || !AuthCredentialAcceptable(cr.password, *scheme, false))
    return kErrParam;

  if (ftp) {
    if ((err = AddTriple(c, rq.protocol, kFTPEntry, host, cr.user, cr.password)) != kErrNone) return err;
    return SetHeader(header, cr.password);
  }
  // The 0 makes AnswerDigest store a new entry, which replaces an older one for the same host and
  // realm.
  if (ch.scheme == kAuthSchemeDigest) return AnswerDigest(c, ch, rq, cr, 0);
  std::string line;
  err = AuthBuildBasicLine(proxy, cr.user, cr.password, &line);
  // The finished line is cached rather than the user and password, and only if it could be built.
  if (err == kErrNone) err = AddTriple(c, rq.protocol, kBasicEntry, rq.host, ch.realm, line);
  if (err == kErrNone) err = SetHeader(header, line);
  Wipe(line);
  return err;
}

ComponentResult Auth_GetAuthenticationInfo(AuthRecord* r, const char* host, const char* uri, const char* method,
                                           const char* challenge, uint32_t flags, FourCC* schemeOut, Handle header) {
  FourCC scheme = kAuthSchemeNone;
  const LMSErr err = (r == nullptr || r->state == nullptr)
                         ? LMSErr(kErrParam)
                         : GetInfo(r, host, uri, method, challenge, flags, &scheme, header);
  // Written on failure too, so the caller can tell which scheme was in play when, say, the user
  // cancelled; it is none if the call ended before one was known.
  if (schemeOut != nullptr) *schemeOut = scheme;
  return err;
}

constexpr auto kAuthRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Auth_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Auth_Close, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(Auth_Version, 0xF0)},
      SelectorRow{kAuthGetAuthenticationInfoSelect, LMS_ROUTINE(Auth_GetAuthenticationInfo, 0x3FFFF0)},
      SelectorRow{kAuthReplaceCredentialsSelect, LMS_ROUTINE(Auth_ReplaceCredentials, 0x3FFF0)},
  };
};
constexpr auto kAuthTable = MakeSelectorTable<4>(kAuthRows);

}  // namespace

extern "C" __attribute__((visibility("default"))) ComponentResult AuthComponentDispatch(ComponentParameters* params,
                                                                                       void* storage) {
  return ComponentDispatch(kAuthTable.view(), ComponentKind::Base, params, storage);
}

// The arguments must match Auth_GetAuthenticationInfo in order and type, without the record, since
// the call goes through the selector and not directly to that function.
ComponentResult AuthHGetAuthenticationInfo(ComponentInstance ci, const char* host, const char* uri,
                                           const char* method, const char* challenge, uint32_t flags,
                                           FourCC* schemeOut, Handle header) {
  return CallComponentSelector(ci, kAuthGetAuthenticationInfoSelect, host, uri, method, challenge, flags, schemeOut,
                               header);
}

ComponentResult AuthHReplaceCredentials(ComponentInstance ci, const char* user, const char* password,
                                        uint32_t flags) {
  // The two zeros fill the parameters Auth_ReplaceCredentials ignores; without them user and
  // password would arrive in the wrong places.
  return CallComponentSelector(ci, kAuthReplaceCredentialsSelect, uintptr_t(0), uintptr_t(0), user, password, flags);
}

LMSErr AuthHostKeyFromURL(const char* url, char* out, size_t size) {
  if (out == nullptr || size == 0) return kErrParam;
  out[0] = '\0';
  uint16_t kind = kURLAnyKind, port = 0;
  char host[256];
  if (!URLParse(url, &kind, host, sizeof host, &port, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr))
    return kErrParam;
  // The port is added only when it differs from the scheme's default, so an http URL with port 80
  // and one without a port give the same key, while port 8080 gives host:8080. A key that doesn't
  // fit is emptied, not cut short, as a shortened one could match another host.
  const bool ok = port == URLDefaultPort(int16_t(kind)) ? TextFormatBounded(out, size, "%s", host)
                                                        : TextFormatBounded(out, size, "%s:%u", host, unsigned(port));
  if (!ok) out[0] = '\0';
  return ok ? kErrNone : kErrParam;
}

void AuthClearCredentialCache() {
  std::lock_guard<std::mutex> hold(gCacheMutex);
  uintptr_t value = 0;
  if (LMSGetKeyedValue(kCacheKey, &value) != kErrNone || value == 0) return;
  HostAtomContainer c = reinterpret_cast<HostAtomContainer>(value);
  HostAtom proto = 0;
  // Only the entries go; the protocol atoms and the container stay. A GetInfo call waiting in a
  // dialog still holds the container's pointer and goes on using it afterwards.
  while (HostAtomNextChildAnyType(c, kHostAtomRoot, proto, &proto) == kErrNone && proto != 0) {
    for (const FourCC type : {kDigestEntry, kBasicEntry, kFTPEntry})
      while (const HostAtom entry = HostAtomFindChildByIndex(c, proto, type, 1, nullptr)) RemoveEntry(c, entry, type);
  }
}
