/*
 * Keeps transport, proxy, no-proxy and user settings as atoms in a preferences container, and also
 * finds the network components that serve a request and clears caches. A settings call opens the
 * container through OpenWithGroup, works on one group, and closes it through PrefsSession, which
 * saves only after SetSave(true). LMSTransportPrefs makes or rebuilds the tree on the way and
 * fills a new one from the system defaults through the same setters, so these calls nest. Entries
 * that follow the system are refreshed from the Internet Settings registry key as they are read.
 */
#include "core/transport_settings.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/bandwidth_cache.h"
#include "core/component_frame.h"
#include "core/host_calls.h"
#include "core/memory.h"
#include "core/secret_box.h"
#include "core/stream_interface.h"
#include "core/string_utils.h"
#include "core/url_text.h"
#include "net/net_records.h"
#include "platform/win32/win32.h"
#include "platform/wininet/proxy_settings.h"

namespace {

constexpr FourCC kVersAtom = FCC("vers");
constexpr FourCC kTrnsGroup = FCC("trns");
constexpr FourCC kPrxyGroup = FCC("prxy");
constexpr FourCC kNoprGroup = FCC("nopr");
constexpr FourCC kUserGroup = FCC("user");
// The groups under 'strp', in the order LMSTransportPrefs takes its outs.
constexpr FourCC kGroups[4] = {kTrnsGroup, kPrxyGroup, kNoprGroup, kUserGroup};
// Transport and proxy entries use the protocol code as the atom id under one fixed type. In the
// user group it is the other way round: the protocol is the atom type and the id is 1.
constexpr FourCC kConnAtom = FCC("conn");
constexpr FourCC kProxyAtom = FCC("prxy");
constexpr FourCC kProtoRTSP = FCC("rtsp");
constexpr FourCC kProtoHTTP = FCC("http");
constexpr FourCC kProtoSOCKS = FCC("sock");
constexpr FourCC kProtoUDP = FCC("udp ");
constexpr uint32_t kDefaultRTSPPort = 554;
// A ProxyServer value longer than this counts as unreadable, while ProxyOverride is allowed to
// grow past it.
constexpr size_t kRegistryTextMax = 512;
constexpr int16_t kCacheClearSelect = 0x102;

// The shared container for the length of one call: closed when the
// session ends, with the save flag the routine chose.
class PrefsSession {
 public:
  PrefsSession() = default;
  PrefsSession(const PrefsSession&) = delete;
  PrefsSession& operator=(const PrefsSession&) = delete;
  // Early returns in the setters end here with the save flag still false, so a change that failed
  // halfway is not saved.
  ~PrefsSession() { Close(); }
  HostAtomContainer* slot() { return &container_; }
  HostAtomContainer get() const { return container_; }
  void SetSave(bool save) { save_ = save; }
  // Forgets the container after closing it, so the destructor does not close it a second time.
  // Setters call this as their last step because the destructor would lose the error of a failed
  // save.
  LMSErr Close() {
    if (container_ == nullptr) return kErrNone;
    const LMSErr err = HostPrefsCloseContainer(container_, save_ ? 1 : 0);
    container_ = nullptr;
    return err;
  }

 private:
  HostAtomContainer container_ = nullptr;
  bool save_ = false;
};

// Opens the tree with one group; the session holds the container.
LMSErr OpenWithGroup(PrefsSession* s, FourCC group, HostAtom* outGroup) {
  HostAtom strp = 0;
  HostAtom found = 0;
  // Only the wanted group gets a non-null out. LMSTransportPrefs skips groups with a null out, so
  // opening one group does not create the other three.
  HostAtom* outs[4] = {};
  for (int i = 0; i < 4; ++i)
    if (kGroups[i] == group) outs[i] = &found;
  const LMSErr err = LMSTransportPrefs(s->slot(), &strp, outs[0], outs[1], outs[2], outs[3]);
  if (err != kErrNone) return err;
  *outGroup = found;
  // A group code that is not in kGroups leaves every out null and ends here as not found.
  return found == 0 ? LMSErr(kErrAtomNotFound) : LMSErr(kErrNone);
}

// Returns -1 on failure, which keeps a missing atom apart from an atom that exists with no data.
int32_t AtomDataSize(HostAtomContainer c, HostAtom atom) {
  int32_t size = -1;
  Ptr data = nullptr;
  if (HostAtomGetDataPointer(c, atom, &size, &data) != kErrNone) return -1;
  return size;
}

// Copies exactly `size` bytes of atom data; false for any other size.
bool CopyExact(HostAtomContainer c, HostAtom atom, void* out, int32_t size) {
  if (AtomDataSize(c, atom) != size) return false;
  int32_t actual = 0;
  return HostAtomCopyData(c, atom, size, out, &actual) == kErrNone && actual == size;
}

// Replaces the data of the (type, id) child of parent, or adds it.
LMSErr PutChild(HostAtomContainer c, HostAtom parent, FourCC type, uint32_t id, const void* data, int32_t size) {
  // Looking up first keeps one atom for each type and id, so storing a protocol again replaces its
  // old entry.
  const HostAtom atom = HostAtomFindChildByID(c, parent, type, id, nullptr);
  if (atom != 0) return HostAtomSetData(c, atom, size, data);
  return HostAtomInsertChild(c, parent, type, id, 0, size, data, nullptr);
}

// A length byte of 255 copies 256 bytes, which just fills the buffer. Clearing it first keeps the
// bytes behind the text zero, and the memcmp of whole records in RefreshFromSystem needs that to
// see equal hosts as equal.
void CopyPString(unsigned char out[256], const unsigned char* in) {
  std::memset(out, 0, 256);
  if (in != nullptr) std::memcpy(out, in, size_t(in[0]) + 1);
}

void PStringFromText(unsigned char out[256], const char* text, size_t length) {
  std::memset(out, 0, 256);
  // The length has to fit in one byte, so longer text is cut to 255 characters.
  if (length > 255) length = 255;
  out[0] = uint8_t(length);
  if (length > 0) std::memcpy(out + 1, text, length);
}

// Called after an allocation has failed. It falls back to kErrMemFull so that the failure is not
// passed on as kErrNone when the host recorded no error.
LMSErr MemoryError() {
  const LMSErr err = HostLastMemoryError();
  return err != kErrNone ? err : LMSErr(kErrMemFull);
}

LMSErr SetHandleBytes(Handle h, const void* data, size_t size) {
  if (HostResizeHandle(h, size) != kErrNone) return MemoryError();
  if (size > 0) std::memcpy(*h, data, size);
  return kErrNone;
}

LMSErr AppendHandleBytes(Handle h, const void* data, size_t size) {
  const size_t old = HostHandleSize(h);
  if (HostResizeHandle(h, old + size) != kErrNone) return MemoryError();
  // The handle is dereferenced only after the resize, because growing may move the block.
  std::memcpy(*h + old, data, size);
  return kErrNone;
}

// ---- the Internet Settings key ----------------------------------------------

class SettingsKey {
 public:
  // A key that does not open leaves key_ null. Callers test open() before they read, since the
  // read methods do not check it themselves.
  SettingsKey() {
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kInternetSettingsKey, 0, KEY_READ, &key_) != ERROR_SUCCESS) key_ = nullptr;
  }
  ~SettingsKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  SettingsKey(const SettingsKey&) = delete;
  SettingsKey& operator=(const SettingsKey&) = delete;
  bool open() const { return key_ != nullptr; }

  bool ReadDword(const char* name, uint32_t* out) const {
    DWORD type = 0, size = sizeof(uint32_t);
    uint32_t value = 0;
    // A value that is not exactly four bytes long is refused, and the caller's variable stays as
    // it was.
    if (RegQueryValueExA(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        size != sizeof(uint32_t))
      return false;
    *out = value;
    return true;
  }
  // A text value of at most maxSize bytes; with growIfLarger a larger
  // value is read whole.
  bool ReadText(const char* name, size_t maxSize, bool growIfLarger, std::string* out) const {
    // The registry does not promise a terminator on stored text. The extra byte is not offered to
    // the query, so a NUL stays behind even a value that fills the buffer.
    std::vector<char> buffer(maxSize + 1, '\0');
    DWORD type = 0, size = DWORD(maxSize);
    LONG r = RegQueryValueExA(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size);
    // The failed query has left the needed size in size. Values of 16 MiB or more are not fetched,
    // and if the value grows again before the second query the read fails.
    if (r == ERROR_MORE_DATA && growIfLarger && size > maxSize && size < (1u << 24)) {
      buffer.assign(size_t(size) + 1, '\0');
      r = RegQueryValueExA(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size);
    }
    if (r != ERROR_SUCCESS) return false;
    const size_t n = std::min<size_t>(size, buffer.size() - 1);
    // The reported size usually counts the terminator: a stored abc comes back as 4 bytes, and the
    // cut at the first NUL makes it 3 characters.
    out->assign(buffer.data(), strnlen(buffer.data(), n));
    return true;
  }

 private:
  HKEY key_ = nullptr;
};

// Refreshes a system-following entry from Internet Settings; true when
// the record differs from what it was.
bool RefreshFromSystem(LMSProxyEntry* entry, FourCC protocol) {
  const LMSProxyEntry old = *entry;
  // The new record takes nothing from the old one. When the system settings cannot be read, the
  // entry therefore ends with no host, port 0, not enabled, and marker -1.
  LMSProxyEntry fresh{};
  fresh.flags = kProxyFollowSystem;
  fresh.systemMarker = -1;
  LMSErr err = kErrNone;
  {
    SettingsKey key;
    uint32_t enable = 0;
    std::string server;
    if (key.open() && key.ReadDword("ProxyEnable", &enable) && key.ReadText("ProxyServer", kRegistryTextMax, false, &server)) {
      fresh.systemMarker = 0;  // the system settings were read
      // A protocol other than these three gets no prefix: its marker becomes 0, but host and port
      // stay empty.
      const char* prefix = protocol == kProtoHTTP ? "http=" : protocol == kProtoRTSP ? "rtsp=" : protocol == kProtoSOCKS ? "socks=" : nullptr;
      if (prefix != nullptr) {
        unsigned char host[256];
        uint32_t port = 0;
        if (ParseProxyServerValue(server.c_str(), prefix, protocol == kProtoHTTP, host, &port) == kErrNone) {
          std::memcpy(fresh.host, host, sizeof host);
          fresh.port = port;
          // Host and port are kept even when ProxyEnable is 0; the flag alone tells whether the
          // proxy is in use.
          if (enable != 0) fresh.flags |= kProxyEnabled;
        } else if (protocol == kProtoRTSP) {
          err = kErrParam;
        }
      }
    }
  }
  // Reached with an error only for RTSP, when its part of ProxyServer does not parse. The entry
  // then loses the follow flag, while HTTP and SOCKS entries in the same case keep it and marker
  // 0.
  if (err != kErrNone) {
    fresh.flags &= ~kProxyFollowSystem;
    fresh.systemMarker = -1;
  }
  *entry = fresh;
  return std::memcmp(&old, &fresh, sizeof fresh) != 0;
}

// ---- system defaults ----------------------------------------------------------

void CopySystemDefaults() {
  HostAtomContainer stcm = nullptr;
  if (HostGetPreference(FCC("stcm"), &stcm) != kErrNone || stcm == nullptr) return;
  const HostAtom root = HostAtomFindChildByID(stcm, kHostAtomRoot, FCC("stcm"), 1, nullptr);
  uint32_t method = 0;
  const HostAtom mthd = root == 0 ? 0 : HostAtomFindChildByID(stcm, root, FCC("mthd"), 1, nullptr);
  // Without a readable method nothing is copied, and the new tree stays without entries.
  if (mthd == 0 || !CopyExact(stcm, mthd, &method, 4)) {
    HostDisposeAtomContainer(stcm);
    return;
  }
  // Method drct with port 554, or with no stored port, counts as a configuration nobody changed.
  // Entries then carry kTransportSystemDefault; drct with port 7070 clears the bit from all of
  // them.
  bool untouched = method == FCC("drct");
  uint32_t port = kDefaultRTSPPort;
  const HostAtom drct = HostAtomFindChildByID(stcm, root, FCC("drct"), 1, nullptr);
  uint32_t drctPort = 0;
  if (drct != 0 && CopyExact(stcm, drct, &drctPort, 4)) {
    port = drctPort;
    if (drctPort != kDefaultRTSPPort) untouched = false;
  }
  const uint32_t defaultBit = untouched ? kTransportSystemDefault : 0;
  // Each setter from here on opens, saves and closes the container by itself. That works because
  // LMSTransportPrefs closed and saved the new tree before calling this function.
  LMSSetTransport(kProtoUDP, port, kTransportCurrent | defaultBit, 0);
  for (FourCC protocol : {kProtoRTSP, kProtoSOCKS}) {
    const HostAtom a = HostAtomFindChildByID(stcm, root, protocol, 1, nullptr);
    struct {
      unsigned char host[256];
      uint32_t port;
    } proxy{};
    // The system atom is a 256-byte length-prefixed host followed by a 32-bit port. CopyExact
    // refuses any other size, so padding in this struct would make every stored proxy look
    // missing.
    static_assert(sizeof proxy == 260);
    if (a != 0 && CopyExact(stcm, a, &proxy, 260)) {
      // Only the protocol chosen as the method is enabled: with method sock, the RTSP proxy is
      // stored too but stays disabled.
      LMSSetProxy(protocol, proxy.port, (method == protocol ? kProxyEnabled : 0) | defaultBit, 0, proxy.host);
    } else {
      LMSSetProxy(protocol, 0, defaultBit, 0, nullptr);
    }
  }
  // In an untouched configuration no HTTP entry is written, so the first LMSGetProxy for HTTP
  // creates one that follows the system. A changed configuration gets an empty entry here, which
  // prevents that.
  if (!untouched) LMSSetProxy(kProtoHTTP, 0, 0, 0, nullptr);
  std::string patterns;
  const HostAtom nopr = HostAtomFindChildByID(stcm, root, FCC("nopr"), 1, nullptr);
  const int32_t size = nopr == 0 ? -1 : AtomDataSize(stcm, nopr);
  // A missing atom gives -1 and an empty one 0; both leave the pattern list empty.
  if (size > 0) {
    std::vector<char> text(size_t(size) + 1, '\0');
    int32_t actual = 0;
    if (HostAtomCopyData(stcm, nopr, size, text.data(), &actual) == kErrNone)
      patterns.assign(text.data(), strnlen(text.data(), size_t(actual)));
  }
  // With kNoProxyUseSystem set, LMSGetNoProxyList replaces this text by the registry's list
  // whenever it can read it.
  LMSSetNoProxyList(patterns.c_str(), untouched ? kNoProxyUseSystem : 0, 0);
  HostDisposeAtomContainer(stcm);
}

// The no-proxy record (head and text) into a vector; the text always ends
// in a NUL within it.
LMSErr ReadNoProxyRecord(std::vector<uint8_t>* out) {
  Handle h = HostAllocateHandle(0);
  if (h == nullptr) return MemoryError();
  const LMSErr err = LMSGetNoProxyList(h);
  if (err == kErrNone) {
    out->assign(reinterpret_cast<uint8_t*>(*h), reinterpret_cast<uint8_t*>(*h) + HostHandleSize(h));
    out->push_back(0);
  }
  HostFreeHandle(h);
  return err;
}

}  // namespace

// ---- parsing and matching ---------------------------------------------------------

LMSErr ParseProxyServerValue(const char* value, const char* prefix, bool bareAllowed, unsigned char outHost[256],
                             uint32_t* outPort) {
  // The outs are cleared before the parameters are checked, so a refused or unparsable value
  // leaves an empty host and port 0.
  if (outHost != nullptr) std::memset(outHost, 0, 256);
  if (outPort != nullptr) *outPort = 0;
  if (value == nullptr || prefix == nullptr || outHost == nullptr || outPort == nullptr) return kErrParam;
  char host[256];
  DWORD port = 0;
  if (!LMSWin_ParseProxyServer(value, prefix, bareAllowed ? TRUE : FALSE, host, &port)) return kErrParam;
  PStringFromText(outHost, host, strnlen(host, 255));
  *outPort = port;
  return kErrNone;
}

bool HostMatchesNoProxyPatterns(const char* host, size_t hostLength, const char* patterns, size_t patternsLength) {
  return LMSWin_HostMatchesProxyBypass(host, hostLength, patterns, patternsLength) != FALSE;
}

// ---- the tree -------------------------------------------------------------------------

LMSErr LMSTransportPrefs(HostAtomContainer* outContainer, HostAtom* outStrp, HostAtom* outTrns,
                         HostAtom* outPrxy, HostAtom* outNopr, HostAtom* outUser) {
  // The order must match kGroups, because both arrays are walked with the same index.
  HostAtom* groupOuts[4] = {outTrns, outPrxy, outNopr, outUser};
  if (outContainer == nullptr || outStrp == nullptr) return kErrParam;
  // The first pass returns at once when nothing is missing. Otherwise it saves what it made and
  // the second pass opens the container again. If the save did not take, the second pass makes the
  // atoms once more and hands them out from the open container without saving.
  for (int pass = 0; pass < 2; ++pass) {
    *outContainer = nullptr;
    *outStrp = 0;
    for (HostAtom* o : groupOuts)
      if (o != nullptr) *o = 0;
    HostAtomContainer c = nullptr;
    // The container goes to the caller as soon as it is open. The error returns further down do
    // not close it; PrefsSession does that, since it already holds the pointer.
    if (LMSErr err = HostPrefsOpenContainer(&c); err != kErrNone) return err;
    *outContainer = c;
    // Two flags, because they lead to different work: created asks for a save, treeMade also for
    // the system defaults. Adding one missing group must not overwrite the settings already in the
    // others.
    bool created = false;
    bool treeMade = false;
    HostAtom strp = HostAtomFindChildByID(c, kHostAtomRoot, kTransportPrefsRoot, 1, nullptr);
    if (strp == 0) {
      if (LMSErr err = HostAtomInsertChild(c, kHostAtomRoot, kTransportPrefsRoot, 1, 0, 0, nullptr, &strp);
          err != kErrNone)
        return err;
      created = treeMade = true;
    }
    const uint32_t version = kTransportPrefsVersion;
    const HostAtom vers = HostAtomFindChildByID(c, strp, kVersAtom, 1, nullptr);
    uint32_t stored = 0;
    if (vers == 0) {
      if (LMSErr err = HostAtomInsertChild(c, strp, kVersAtom, 1, 0, 4, &version, nullptr); err != kErrNone)
        return err;
      created = true;
    } else if (!CopyExact(c, vers, &stored, 4) || stored != kTransportPrefsVersion) {
      // Settings of another version are dropped as a whole.
      if (LMSErr err = HostAtomRemove(c, strp); err != kErrNone) return err;
      if (LMSErr err = HostAtomInsertChild(c, kHostAtomRoot, kTransportPrefsRoot, 1, 0, 0, nullptr, &strp);
          err != kErrNone)
        return err;
      if (LMSErr err = HostAtomInsertChild(c, strp, kVersAtom, 1, 0, 4, &version, nullptr); err != kErrNone)
        return err;
      created = treeMade = true;
    }
    for (int i = 0; i < 4; ++i) {
      if (groupOuts[i] == nullptr) continue;
      if (HostAtomFindChildByID(c, strp, kGroups[i], 1, nullptr) != 0) continue;
      if (LMSErr err = HostAtomInsertChild(c, strp, kGroups[i], 1, 0, 0, nullptr, nullptr); err != kErrNone)
        return err;
      created = true;
    }
    if (created && pass == 0) {
      // Keep what was made, fill a new tree from the system defaults, and
      // open again. The defaults are written through nested opens of the
      // tree, so they are copied only into a tree that was saved: one that
      // cannot be saved would be made (and filled) again at every level.
      const LMSErr saved = HostPrefsCloseContainer(c, 1);
      *outContainer = nullptr;
      if (treeMade && saved == kErrNone) CopySystemDefaults();
      continue;
    }
    // Names after all insertions.
    *outStrp = HostAtomFindChildByID(c, kHostAtomRoot, kTransportPrefsRoot, 1, nullptr);
    for (int i = 0; i < 4; ++i)
      if (groupOuts[i] != nullptr) *groupOuts[i] = HostAtomFindChildByID(c, *outStrp, kGroups[i], 1, nullptr);
    return kErrNone;
  }
  return kErrNone;
}

// ---- transports ---------------------------------------------------------------------------

LMSErr LMSSetTransport(FourCC protocol, uint32_t port, uint32_t flags, uint32_t changeCount) {
  // Protocol 0 cannot be stored because the list functions take it to mean any protocol.
  if (protocol == 0) return kErrParam;
  PrefsSession s;
  HostAtom group = 0;
  if (LMSErr err = OpenWithGroup(&s, kTrnsGroup, &group); err != kErrNone) return err;
  // The entry is replaced whole, so the change count starts again at the number passed in.
  // LMSSetCurrentTransport is the routine that counts up.
  const LMSTransportEntry entry{protocol, port, flags, changeCount};
  if (LMSErr err = PutChild(s.get(), group, kConnAtom, protocol, &entry, sizeof entry); err != kErrNone) return err;
  s.SetSave(true);
  return s.Close();
}

LMSErr LMSGetTransportList(FourCC protocol, uint32_t value, uint32_t mask, Handle entries, int16_t* outCount) {
  if (entries == nullptr || outCount == nullptr) return kErrParam;
  *outCount = 0;
  if (HostResizeHandle(entries, 0) != kErrNone) return MemoryError();
  PrefsSession s;
  HostAtom group = 0;
  LMSErr err = OpenWithGroup(&s, kTrnsGroup, &group);
  int16_t count = 0;
  // Atom indexes start at 1. The index is 16 bits wide, so the test against 0 ends the loop if it
  // wraps after 65535.
  for (uint16_t index = 1; err == kErrNone && index != 0;) {
    uint32_t id = 0;
    const HostAtom atom = HostAtomFindChildByIndex(s.get(), group, kConnAtom, index, &id);
    if (atom == 0) break;
    LMSTransportEntry entry{};
    if (!CopyExact(s.get(), atom, &entry, sizeof entry)) {
      // The index stays where it is, because the next atom moves into the place of the removed
      // one. The session is not marked for saving.
      err = HostAtomRemove(s.get(), atom);  // a damaged entry is never listed
      continue;
    }
    ++index;
    if (protocol != 0 && id != protocol) continue;
    // Only bits in the mask are compared. Passing kTransportCurrent as both value and mask lists
    // the current entries, and a mask of 0 lists them all.
    if ((entry.flags & mask) != (value & mask)) continue;
    err = AppendHandleBytes(entries, &entry, sizeof entry);
    if (err == kErrNone) ++count;
  }
  // A failure partway empties the handle, so the caller does not get a partial list.
  if (err != kErrNone) {
    HostResizeHandle(entries, 0);
    return err;
  }
  *outCount = count;
  return kErrNone;
}

// Gives the first entry marked current, of one protocol or of any when protocol is 0. A failed
// call leaves the entry zeroed with a change count of 0xFFFFFFFF.
LMSErr LMSGetTransport(FourCC protocol, LMSTransportEntry* outEntry) {
  if (outEntry == nullptr) return kErrParam;
  *outEntry = {0, 0, 0, 0xFFFFFFFFu};
  Handle h = HostAllocateHandle(0);
  if (h == nullptr) return MemoryError();
  int16_t count = 0;
  LMSErr err = kErrNone;
  // When any protocol will do and the first pass finds no current entry, UDP on port 554 is stored
  // as current and the second pass reads it back. A named protocol gets one pass and no repair.
  for (int pass = 0; pass < 2; ++pass) {
    err = LMSGetTransportList(protocol, kTransportCurrent, kTransportCurrent, h, &count);
    if (protocol != 0 || (err == kErrNone && count > 0) || pass == 1) break;
    LMSSetTransport(kProtoUDP, kDefaultRTSPPort, kTransportCurrent, 0);
  }
  // An empty list is a success for LMSGetTransportList but an error here, and the copy below needs
  // at least one entry.
  if (err == kErrNone && count == 0) err = kErrParam;
  if (err == kErrNone) std::memcpy(outEntry, *h, sizeof *outEntry);
  HostFreeHandle(h);
  return err;
}

// Moves the current mark to one protocol: its entry gains the flag and the others lose it. Entries
// already in the right state are not written.
LMSErr LMSSetCurrentTransport(FourCC protocol, uint32_t port, uint32_t flags) {
  if (protocol == 0) return kErrParam;
  PrefsSession s;
  HostAtom group = 0;
  if (LMSErr err = OpenWithGroup(&s, kTrnsGroup, &group); err != kErrNone) return err;
  bool changed = false;
  bool matched = false;
  for (uint16_t index = 1;; ++index) {
    uint32_t id = 0;
    const HostAtom atom = HostAtomFindChildByIndex(s.get(), group, kConnAtom, index, &id);
    if (atom == 0) break;
    LMSTransportEntry entry{};
    // A damaged entry is passed over here, not removed, so the index always moves on.
    if (!CopyExact(s.get(), atom, &entry, sizeof entry)) continue;
    bool touched = false;
    if (id == protocol) {
      matched = true;
      // Has to be worked out before the next line sets the flag, or the change would go unnoticed.
      touched = (entry.flags & kTransportCurrent) == 0;
      entry.flags |= kTransportCurrent;
      // Ports are compared and stored by their low 16 bits: 0x1022A becomes 0x22A, which is 554,
      // so an entry on 554 does not count as changed.
      if ((flags & kSetCurrentAlsoPort) != 0 && (entry.port & 0xFFFF) != (port & 0xFFFF)) {
        entry.port = port & 0xFFFF;
        touched = true;
      }
    } else if ((entry.flags & kTransportCurrent) != 0) {
      entry.flags &= ~kTransportCurrent;
      touched = true;
    }
    if (!touched) continue;
    // The count rises only for entries that really changed, at most once per call, even when flag
    // and port change together.
    ++entry.changeCount;
    if (LMSErr err = HostAtomSetData(s.get(), atom, sizeof entry, &entry); err != kErrNone) return err;
    changed = true;
  }
  if (!matched) {
    // Without kSetCurrentAlsoPort the caller's port is ignored and a new entry starts on 554.
    const uint32_t newPort = (flags & kSetCurrentAlsoPort) != 0 ? port : kDefaultRTSPPort;
    if (LMSErr err = LMSSetTransport(protocol, newPort, kTransportCurrent, 0); err != kErrNone) return err;
  }
  s.SetSave(changed);
  return s.Close();
}

// ---- proxies ---------------------------------------------------------------------------------

LMSErr LMSSetProxy(FourCC protocol, uint32_t port, uint32_t flags, int32_t systemMarker, const unsigned char* host) {
  if (protocol == 0) return kErrParam;
  PrefsSession s;
  HostAtom group = 0;
  if (LMSErr err = OpenWithGroup(&s, kPrxyGroup, &group); err != kErrNone) return err;
  LMSProxyEntry entry{};
  entry.flags = flags;
  entry.port = port;
  entry.systemMarker = systemMarker;
  // A null host is stored as an empty string.
  CopyPString(entry.host, host);
  if (LMSErr err = PutChild(s.get(), group, kProxyAtom, protocol, &entry, sizeof entry); err != kErrNone) return err;
  s.SetSave(true);
  return s.Close();
}

LMSErr LMSGetProxy(FourCC protocol, uint32_t value, uint32_t mask, Handle entries, int16_t* outCount) {
  if (entries == nullptr || outCount == nullptr) return kErrParam;
  *outCount = 0;
  if (HostResizeHandle(entries, 0) != kErrNone) return MemoryError();
  // Bits outside the mask are dropped from the wanted value; left in, they could not match the
  // masked flags below.
  value &= mask;
  LMSErr err = kErrNone;
  int16_t count = 0;
  // A named protocol with no entry gets one that follows the system, and the second pass reads and
  // refreshes it. An entry that exists but does not match the filter sets present and so is not
  // replaced.
  for (int pass = 0; pass < 2; ++pass) {
    PrefsSession s;
    HostAtom group = 0;
    err = OpenWithGroup(&s, kPrxyGroup, &group);
    bool present = false;
    for (uint16_t index = 1; err == kErrNone && index != 0;) {
      uint32_t id = 0;
      const HostAtom atom = HostAtomFindChildByIndex(s.get(), group, kProxyAtom, index, &id);
      if (atom == 0) break;
      if (protocol != 0 && id != protocol) {
        ++index;
        continue;
      }
      LMSProxyEntry entry{};
      if (!CopyExact(s.get(), atom, &entry, sizeof entry)) {
        // As in LMSGetTransportList, the index does not move after a removal.
        err = HostAtomRemove(s.get(), atom);
        continue;
      }
      ++index;
      // The system settings are read at every call; the refreshed record
      // goes into the open container only, which is closed unsaved.
      if ((entry.flags & kProxyFollowSystem) != 0 && RefreshFromSystem(&entry, id))
        err = HostAtomSetData(s.get(), atom, sizeof entry, &entry);
      if (err != kErrNone) break;
      present = true;
      // The filter comes after the refresh, so a search for enabled proxies sees the system's
      // present setting and not the stored one.
      if ((entry.flags & mask) == value) {
        err = AppendHandleBytes(entries, &entry, sizeof entry);
        if (err == kErrNone) ++count;
      }
    }
    if (err == kErrNone && count == 0 && protocol != 0 && !present && pass == 0) {
      err = LMSSetProxy(protocol, 0, kProxyFollowSystem, 0, nullptr);
      if (err == kErrNone) {
        s.SetSave(true);
        continue;
      }
    }
    break;
  }
  if (err != kErrNone) {
    HostResizeHandle(entries, 0);
    return err;
  }
  *outCount = count;
  return kErrNone;
}

LMSErr NetFirstEnabledProxy(FourCC protocol, LMSProxyEntry* outEntry) {
  if (!outEntry) return kErrParam;
  LMSErr err = 0;
  Handle entries = LMSNewHandle(0, 0, &err);
  if (!entries) return err ? err : LMSErr(kErrMemFull);
  int16_t count = 0;
  err = LMSGetProxy(protocol, kProxyEnabled, kProxyEnabled, entries, &count);
  // An error from LMSGetProxy and an empty list both end as kErrStreamState, and outEntry is then
  // left untouched.
  const bool found = err == kErrNone && count > 0 && HostHandleSize(entries) >= sizeof *outEntry;
  if (found) std::memcpy(outEntry, *entries, sizeof *outEntry);
  LMSDisposeHandle(entries);
  return found ? kErrNone : kErrStreamState;
}

// ---- the no-proxy list ------------------------------------------------------------------------

LMSErr LMSSetNoProxyList(const char* patterns, uint32_t flags, int32_t systemMarker) {
  const size_t length = patterns == nullptr ? 0 : std::strlen(patterns);
  // Lists over 1 MiB are refused, which also keeps the record size well inside the int32_t used
  // below.
  if (length > 0x100000) return kErrParam;
  // The record is the head, the text and one NUL: three characters of text make it four bytes
  // longer than the head. A null list is stored like an empty one.
  std::vector<uint8_t> record(sizeof(LMSNoProxyHead) + length + 1, 0);
  const LMSNoProxyHead head{flags, systemMarker};
  std::memcpy(record.data(), &head, sizeof head);
  if (length > 0) std::memcpy(record.data() + sizeof head, patterns, length);
  PrefsSession s;
  HostAtom group = 0;
  if (LMSErr err = OpenWithGroup(&s, kNoprGroup, &group); err != kErrNone) return err;
  // The record is the data of the nopr atom itself, not of a child as in the other groups.
  if (LMSErr err = HostAtomSetData(s.get(), group, int32_t(record.size()), record.data()); err != kErrNone)
    return err;
  s.SetSave(true);
  return s.Close();
}

LMSErr LMSGetNoProxyList(Handle record) {
  if (record == nullptr) return kErrParam;
  // Stands in for a stored record that is absent or too short, such as the empty atom
  // LMSTransportPrefs makes. It has no text and asks for the system's list.
  const uint8_t defaults[9] = {};
  LMSNoProxyHead head{kNoProxyUseSystem, -1};
  std::vector<uint8_t> bytes(defaults, defaults + sizeof defaults);
  std::memcpy(bytes.data(), &head, sizeof head);
  PrefsSession s;
  HostAtom group = 0;
  LMSErr err = OpenWithGroup(&s, kNoprGroup, &group);
  if (err == kErrNone) {
    const int32_t size = AtomDataSize(s.get(), group);
    if (size >= int32_t(kNoProxyMinRecordSize)) {
      std::vector<uint8_t> stored(static_cast<size_t>(size));
      int32_t actual = 0;
      if (HostAtomCopyData(s.get(), group, size, stored.data(), &actual) == kErrNone && actual == size)
        bytes = std::move(stored);
    }
    std::memcpy(&head, bytes.data(), sizeof head);
    if ((head.flags & kNoProxyUseSystem) != 0) {
      SettingsKey key;
      uint32_t enable = 0;
      // Only whether ProxyEnable can be read counts here; its value is not used. If it cannot be
      // read, the record goes out as it is.
      if (key.open() && key.ReadDword("ProxyEnable", &enable)) {
        std::string list;
        // A missing ProxyOverride value means an empty list, not an error.
        if (!key.ReadText("ProxyOverride", kRegistryTextMax, true, &list)) list.clear();
        // Windows separates the hosts with semicolons, while the record uses commas: a;b becomes
        // a,b.
        for (char& ch : list)
          if (ch == ';') ch = ',';
        // A default record therefore comes back with marker 0 when the registry was read and with
        // -1 when it was not.
        ++head.systemMarker;
        // Cuts off the old text but keeps the head, which is then overwritten with the new marker
        // before the list is appended.
        bytes.resize(sizeof head);
        std::memcpy(bytes.data(), &head, sizeof head);
        bytes.insert(bytes.end(), list.begin(), list.end());
        bytes.push_back(0);
        // The refreshed record goes only into the open container: no save flag is set, so the
        // session closes without saving it.
        err = HostAtomSetData(s.get(), group, int32_t(bytes.size()), bytes.data());
      }
    }
  }
  if (err == kErrNone) err = SetHandleBytes(record, bytes.data(), bytes.size());
  return err;
}

bool LMSIsHostExcludedFromProxy(const char* text, uint32_t flags) {
  if (text == nullptr) return false;
  std::vector<uint8_t> record;
  // If the record cannot be read, the host counts as not excluded.
  if (ReadNoProxyRecord(&record) != kErrNone || record.size() <= sizeof(LMSNoProxyHead)) return false;
  const char* patterns = reinterpret_cast<const char*>(record.data() + sizeof(LMSNoProxyHead));
  // This length includes the NUL that ends the stored text and the one added by ReadNoProxyRecord.
  const size_t patternsLength = record.size() - sizeof(LMSNoProxyHead);
  const char* host = text;
  uint32_t hostLength = uint32_t(strnlen(text, 0x100000));
  // Without kExcludedTextIsHost the text is a URL and only its host is matched; a URL that cannot
  // be split counts as not excluded.
  if ((flags & kExcludedTextIsHost) == 0) {
    if (!SplitURL(text, hostLength, &host, &hostLength, nullptr, nullptr)) return false;
  }
  return HostMatchesNoProxyPatterns(host, hostLength, patterns, patternsLength);
}

// ---- credentials ---------------------------------------------------------------------------------

LMSErr LMSSetUserCredentials(FourCC protocol, uint32_t, uint32_t, const unsigned char* user,
                             const unsigned char* password) {
  if (protocol == 0) return kErrParam;
  // A password that is too long is refused, not cut, and this happens before the container is
  // opened.
  if (password != nullptr && password[0] > kLMSMaxStoredPassword) return kErrParam;
  PrefsSession s;
  HostAtom group = 0;
  if (LMSErr err = OpenWithGroup(&s, kUserGroup, &group); err != kErrNone) return err;
  const HostAtom atom = HostAtomFindChildByID(s.get(), group, protocol, 1, nullptr);
  // A null or empty user name deletes the stored credentials. If there are none, the call succeeds
  // without saving.
  if (user == nullptr || user[0] == 0) {
    if (atom == 0) return kErrNone;
    if (LMSErr err = HostAtomRemove(s.get(), atom); err != kErrNone) return err;
  } else {
    LMSUserCredentials record{};
    CopyPString(record.user, user);
    // LMSGetUserCredentials reverses this with SecretOpenField, passing the same protocol.
    if (LMSErr err = SecretSealField(protocol, password, record.password); err != kErrNone) return err;
    const LMSErr err = PutChild(s.get(), group, protocol, 1, &record, sizeof record);
    std::memset(&record, 0, sizeof record);
    if (err != kErrNone) return err;
  }
  s.SetSave(true);
  return s.Close();
}

LMSErr LMSGetUserCredentials(FourCC protocol, uint32_t, uint32_t, unsigned char* user, unsigned char* password) {
  // Both outs are cleared before any check, so every path that finds no credentials leaves empty
  // strings.
  if (user != nullptr) std::memset(user, 0, 256);
  if (password != nullptr) std::memset(password, 0, 256);
  if (protocol == 0) return kErrParam;
  PrefsSession s;
  HostAtom group = 0;
  if (LMSErr err = OpenWithGroup(&s, kUserGroup, &group); err != kErrNone) return err;
  const HostAtom atom = HostAtomFindChildByID(s.get(), group, protocol, 1, nullptr);
  LMSUserCredentials record{};
  // A missing entry or one of the wrong size is not an error. Callers have to look at the length
  // byte of the user name to learn whether anything was found.
  if (atom == 0 || !CopyExact(s.get(), atom, &record, sizeof record)) return kErrNone;
  LMSErr err = kErrNone;
  if (password != nullptr) err = SecretOpenField(protocol, record.password, password);
  // The user name is filled in even when the password could not be opened; the error is still
  // returned.
  if (user != nullptr) CopyPString(user, record.user);
  std::memset(&record, 0, sizeof record);
  return err;
}

// ---- network components ----------------------------------------------------------------------------

LMSErr LMSGetNetworkComponentList(const void* request, uint32_t flags, HostAtomContainer* outList) {
  if (outList == nullptr) return kErrParam;
  *outList = nullptr;
  if (request == nullptr) return kErrParam;
  FourCC networkType = 0;
  // The request begins with the four-byte network type, which narrows the component search. It is
  // copied because the pointer carries no promise of alignment.
  std::memcpy(&networkType, request, sizeof networkType);
  const ComponentDescription looking{kNetworkComponentType, networkType, 0, 0, 0};
  // Created at the first match only. When nothing matches, the call succeeds with a null list, and
  // callers have to expect that.
  HostAtomContainer list = nullptr;
  for (Component comp = HostFindNextComponent(0, &looking); comp != 0; comp = HostFindNextComponent(comp, &looking)) {
    ComponentInstance ci = 0;
    // A component that does not open is skipped and does not end the search.
    if (HostOpenComponent(comp, &ci) != kErrNone || ci == 0) continue;
    uint8_t proxy = 0;
    if ((flags & kNetListDirectOnly) != 0) {
      StreamGetInfo(ci, kNetInfoIsProxy, reinterpret_cast<uintptr_t>(&proxy));
      if (proxy != 0) {
        HostCloseComponent(ci);
        continue;
      }
    }
    LMSErr err = kErrNone;
    if (StreamGetInfo(ci, kNetInfoServesDescriptor, reinterpret_cast<uintptr_t>(request)) == 0) {
      if (list == nullptr) err = HostNewAtomContainer(&list);
      if (err == kErrNone) {
        // Asked again because the query above runs only with kNetListDirectOnly; the reset keeps 0
        // if the component gives no answer.
        proxy = 0;
        StreamGetInfo(ci, kNetInfoIsProxy, reinterpret_cast<uintptr_t>(&proxy));
        const uint32_t direct = proxy != 0 ? 0 : 1;
        // The atom id is the component itself, and the data is 1 for a direct component and 0 for
        // a proxy. Proxies are inserted at index 1, the place ResolveNetworkComponent reads;
        // direct components pass 0.
        err = HostAtomInsertChild(list, kHostAtomRoot, kNetComponentListAtom, comp, proxy != 0 ? 1 : 0,
                                  sizeof direct, &direct, nullptr);
      }
    }
    HostCloseComponent(ci);
    // One failed insertion gives up the whole list. The component was closed just before, so only
    // the list is left to release.
    if (err != kErrNone) {
      if (list != nullptr) HostDisposeAtomContainer(list);
      return err;
    }
  }
  *outList = list;
  return kErrNone;
}

LMSErr ResolveNetworkComponent(const void* request, uint32_t flags, uint32_t* outDirect, Component* outComponent) {
  if (outDirect != nullptr) *outDirect = 0;
  if (outComponent != nullptr) *outComponent = 0;
  HostAtomContainer list = nullptr;
  if (LMSErr err = LMSGetNetworkComponentList(request, flags, &list); err != kErrNone) return err;
  // Here a null list becomes an error, since the caller needs one component to use.
  if (list == nullptr) return kErrBadComponentSelector;
  uint32_t id = 0;
  uint32_t direct = 0;
  const HostAtom first = HostAtomFindChildByIndex(list, kHostAtomRoot, kNetComponentListAtom, 1, &id);
  // Id and data are copied out while the list still exists, because it is disposed of on the next
  // line.
  const bool ok = first != 0 && CopyExact(list, first, &direct, 4);
  HostDisposeAtomContainer(list);
  if (!ok) return kErrBadComponentSelector;
  if (outDirect != nullptr) *outDirect = direct;
  if (outComponent != nullptr) *outComponent = id;
  return kErrNone;
}

// ---- caches ------------------------------------------------------------------------------------------

LMSErr LMSFlushHTTPCache(uint32_t flags) {
  // Flags of 0 mean both caches. A cache component that does not open is ignored, and the call
  // reports success either way.
  if (flags == 0 || (flags & kFlushHTTPDiskCache) != 0) {
    ComponentInstance cache = 0;
    if (HostOpenDefaultComponent(FCC("lmch"), FCC("http"), &cache) == kErrNone && cache != 0) {
      CallComponentSelector(cache, kCacheClearSelect, int32_t(1), int32_t(0));
      HostCloseComponent(cache);
    }
  }
  if (flags == 0 || (flags & kFlushBandwidthCache) != 0) LMSBandwidthCache_Clear();
  return kErrNone;
}
