// The bandwidth cache. One process-wide state, made by the first call and
// never freed, guarded by a host critical region (entered again by the
// thread that holds it: a store saves inside its own region). The file is
// written whole to a temporary name and renamed, so another process reads
// the old contents or the new, never a part; reading, merging and writing
// the file happen under a named mutex shared by every process, so two
// processes saving at once cannot drop each other's entries.
#include "core/bandwidth_cache.h"


#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/host_binding.h"
#include "core/host_calls.h"
#include "core/url_text.h"
#include "platform/win32/win32.h"
#include "platform/winsock/winsock.h"

namespace {

constexpr LMSErr kErrPropertyList = -2158;
constexpr LMSErr kErrNoSocket = -23;
constexpr double kFreshSeconds = 2592000.0;  // 30 days
constexpr const char* kFileName = "LMSBandwidthCache";
constexpr const char* kInitMutexName = "__Norwell_Lumaro_LMSBandwdithCacheGlobals_Init_MUTEX__";
constexpr const char* kFileMutexName = "__Norwell_Lumaro_LMSBandwidthCacheFile_MUTEX__";

struct Globals {
  bool init = false;
  HostRegion region = nullptr;
  HANDLE fileMutex = nullptr;  // across processes: reading, merging and writing the file
  PNURLRef url = nullptr;
  PNMutableDictionaryRef dict = nullptr;
  PNDateRef fileDate = nullptr;
  bool dirty = false;
  PNStringRef kServer = nullptr, kLocation = nullptr, kDevice = nullptr, kHost = nullptr, kNetwork = nullptr,
              kBandwidth = nullptr, kTimestamp = nullptr;
};

Globals& G() {
  static Globals g;  // the process-wide state: never freed
  return g;
}

std::atomic<LMSBandwidthInterfaceSource> gInterfaceSource{nullptr};

// ---- small helpers over the foundation library ----------------------------------

const PNContainerCallBacks* CallBacks(const char* name) {
  return static_cast<const PNContainerCallBacks*>(GetPlinthConstantAddress(name));
}
PNMutableDictionaryRef NewDictionary() {
  return HostPNDictionaryCreateMutable(nullptr, 0, CallBacks("kPNTypeDictionaryKeyCallBacks"),
                                       CallBacks("kPNTypeDictionaryValueCallBacks"));
}
PNMutableArrayRef NewArray() { return HostPNArrayCreateMutable(nullptr, 0, CallBacks("kPNTypeArrayCallBacks")); }
void Release(PNTypeRef& r) {
  if (r != nullptr) HostPNRelease(r);
  r = nullptr;
}
void Release(void*& r) {
  if (r != nullptr) HostPNRelease(r);
  r = nullptr;
}

bool IsKind(PNTypeRef r, PNTypeID id) { return r != nullptr && HostPNGetTypeID(r) == id; }

PNStringRef NewString(const char* text) { return HostPNStringCreateWithCString(nullptr, text, kPNStringEncodingUTF8); }

bool SameString(PNTypeRef a, PNTypeRef b) {
  return IsKind(a, HostPNStringGetTypeID()) && IsKind(b, HostPNStringGetTypeID()) && HostPNStringCompare(a, b, 0) == 0;
}

// Region and mutex guards.
struct RegionLock {
  explicit RegionLock(HostRegion r) : region(r) { HostEnterCriticalRegion(region); }
  ~RegionLock() { HostExitCriticalRegion(region); }
  RegionLock(const RegionLock&) = delete;
  RegionLock& operator=(const RegionLock&) = delete;
  HostRegion region;
};

struct FileLock {
  explicit FileLock(HANDLE m) : mutex(m), held(m != nullptr && WaitForSingleObject(m, INFINITE) != WAIT_FAILED) {}
  ~FileLock() {
    if (held) ReleaseMutex(mutex);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  HANDLE mutex;
  bool held;
};

std::string DottedQuad(uint32_t a) {
  char buf[kIPv4TextSize];
  FormatIPv4(a, 0, buf);
  return buf;
}

// ---- interfaces ----------------------------------------------------------------------

uint32_t FromNetworkOrder(uint32_t v) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

// The system's IPv4 interfaces that are up: the interface-list request on
// a UDP socket, into room for 16 records. WinSock is started (and released)
// around the request so the list can be had before any connection exists.
LMSErr SystemInterfaces(LMSBandwidthInterface* out, size_t capacity, size_t* outCount) {
  namespace ws = lms::ws;
  *outCount = 0;
  ws::WSAData data{};
  if (ws::WSAStartup(ws::MakeWord(1, 1), &data) != 0) return kErrNoSocket;
  const ws::SOCKET s = ws::socket(ws::AF_INET_, ws::SOCK_DGRAM_, 0);
  if (s == ws::INVALID_SOCKET) {
    ws::WSACleanup();
    return kErrNoSocket;
  }
  ws::InterfaceInfo list[16] = {};
  DWORD returned = 0;
  const int result = ws::WSAIoctl(s, ws::SIO_GET_INTERFACE_LIST_, nullptr, 0, list, sizeof list, &returned, nullptr,
                                  nullptr);
  ws::closesocket(s);
  ws::WSACleanup();
  if (result != 0) return LMSErr(result);
  const size_t records = std::min<size_t>(returned / sizeof(ws::InterfaceInfo), 16);
  for (size_t i = 0; i < records && *outCount < capacity; ++i) {
    if ((list[i].iiFlags & ws::IFF_UP_) == 0) continue;
    LMSBandwidthInterface& r = out[(*outCount)++];
    r.flags = 1;
    r.address = FromNetworkOrder(list[i].iiAddress.address.sin_addr.s_addr);
    r.netmask = FromNetworkOrder(list[i].iiNetmask.address.sin_addr.s_addr);
  }
  return kErrNone;
}

// ---- entries ---------------------------------------------------------------------------

// True when every field of an entry has its kind.
bool WellFormedEntry(PNTypeRef e) {
  const Globals& g = G();
  if (!IsKind(e, HostPNDictionaryGetTypeID())) return false;
  const PNTypeID str = HostPNStringGetTypeID();
  return IsKind(HostPNDictionaryGetValue(e, g.kServer), str) && IsKind(HostPNDictionaryGetValue(e, g.kLocation), str) &&
         IsKind(HostPNDictionaryGetValue(e, g.kDevice), str) && IsKind(HostPNDictionaryGetValue(e, g.kNetwork), str) &&
         IsKind(HostPNDictionaryGetValue(e, g.kBandwidth), HostPNNumberGetTypeID()) &&
         IsKind(HostPNDictionaryGetValue(e, g.kTimestamp), HostPNDateGetTypeID());
}

bool SamePlace(PNTypeRef entry, PNTypeRef location, PNTypeRef device, PNTypeRef network) {
  const Globals& g = G();
  return SameString(HostPNDictionaryGetValue(entry, g.kLocation), location) &&
         SameString(HostPNDictionaryGetValue(entry, g.kDevice), device) &&
         SameString(HostPNDictionaryGetValue(entry, g.kNetwork), network);
}

// Index of the entry of list for the place, or -1.
PNIndex FindEntry(PNArrayRef list, PNTypeRef location, PNTypeRef device, PNTypeRef network) {
  const PNIndex n = HostPNArrayGetCount(list);
  for (PNIndex i = 0; i < n; ++i)
    if (SamePlace(HostPNArrayGetValueAtIndex(list, i), location, device, network)) return i;
  return -1;
}

bool Fresh(PNTypeRef entry, double now) {
  const double at = HostPNDateGetAbsoluteTime(HostPNDictionaryGetValue(entry, G().kTimestamp));
  return now - at < kFreshSeconds;
}

// Merges entry E under key K: a new place is appended; a known one is
// replaced only by a later measurement.
LMSErr Merge(PNMutableDictionaryRef dict, PNStringRef key, PNTypeRef entry) {
  const Globals& g = G();
  PNArrayRef list = HostPNDictionaryGetValue(dict, key);
  if (list == nullptr) {
    PNMutableArrayRef made = NewArray();
    if (made == nullptr) return kErrMemFull;
    HostPNDictionarySetValue(dict, key, made);
    HostPNRelease(made);
    list = made;
  }
  const PNIndex i = FindEntry(list, HostPNDictionaryGetValue(entry, g.kLocation),
                              HostPNDictionaryGetValue(entry, g.kDevice), HostPNDictionaryGetValue(entry, g.kNetwork));
  if (i < 0) {
    HostPNArrayAppendValue(const_cast<void*>(list), entry);
    return kErrNone;
  }
  PNTypeRef found = HostPNArrayGetValueAtIndex(list, i);
  if (HostPNDateGetTimeIntervalSinceDate(HostPNDictionaryGetValue(entry, g.kTimestamp),
                                         HostPNDictionaryGetValue(found, g.kTimestamp)) > 0.0)
    HostPNArraySetValueAtIndex(const_cast<void*>(list), i, entry);
  return kErrNone;
}

// A file holds at most this many server keys and places per key; the rest
// of a larger (hostile or damaged) file is not read, so loading stays
// bounded. Ordinary use stays far below both: one key per server and
// parent domain, one place per network, purged after 30 days.
constexpr PNIndex kMaxLoadedKeys = 4096;
constexpr PNIndex kMaxPlacesPerKey = 64;

// A copy of a loaded cache with its malformed parts left out: keys that
// are not strings or hold no array, entries that are not dictionaries of
// the expected fields. Null when the root is not a dictionary.
PNMutableDictionaryRef Sanitised(PNTypeRef loaded) {
  if (!IsKind(loaded, HostPNDictionaryGetTypeID())) return nullptr;
  PNMutableDictionaryRef clean = NewDictionary();
  if (clean == nullptr) return nullptr;
  const PNIndex n = HostPNDictionaryGetCount(loaded);
  std::vector<const void*> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
  HostPNDictionaryGetKeysAndValues(loaded, keys.data(), values.data());
  PNIndex taken = 0;
  for (PNIndex k = 0; k < n && taken < kMaxLoadedKeys; ++k) {
    if (!IsKind(keys[size_t(k)], HostPNStringGetTypeID()) || !IsKind(values[size_t(k)], HostPNArrayGetTypeID())) continue;
    ++taken;
    const PNIndex m = std::min(HostPNArrayGetCount(values[size_t(k)]), kMaxPlacesPerKey);
    for (PNIndex i = 0; i < m; ++i) {
      PNTypeRef e = HostPNArrayGetValueAtIndex(values[size_t(k)], i);
      if (WellFormedEntry(e) && Merge(clean, keys[size_t(k)], e) != kErrNone) {
        HostPNRelease(clean);
        return nullptr;
      }
    }
  }
  return clean;
}

// ---- the file ----------------------------------------------------------------------

PNStringRef ModificationKey() {
  const void* p = GetPlinthConstantAddress("kPNURLFileLastModificationTime");
  return p == nullptr ? nullptr : *static_cast<const PNStringRef*>(p);
}

// The file's modification date (a new date), or null with the error.
PNDateRef FileDate(LMSErr* err) {
  int32_t e = 0;
  PNTypeRef d = G().url == nullptr ? nullptr : HostPNURLCopyResourceProperty(G().url, ModificationKey(), &e);
  if (d != nullptr && !IsKind(d, HostPNDateGetTypeID())) Release(d);
  if (err != nullptr) *err = d != nullptr ? LMSErr(kErrNone) : (e != 0 ? LMSErr(e) : LMSErr(kErrFileNotFound));
  return d;
}

// True when the file's modification date is later than the held one.
// With forSave, a file that exists while no date is held counts as
// changed too: another process made it after this one found none, and
// writing without merging would drop its entries.
bool FileChanged(bool forSave) {
  Globals& g = G();
  if (g.url == nullptr || (g.fileDate == nullptr && !forSave)) return false;
  PNDateRef now = FileDate(nullptr);
  if (now == nullptr) return false;
  const bool changed = g.fileDate == nullptr || HostPNDateCompare(now, g.fileDate, nullptr) > 0;
  HostPNRelease(now);
  return changed;
}

// Reads the file; on success its dictionary and date replace the held ones.
LMSErr Load() {
  Globals& g = G();
  if (g.url == nullptr) return kErrFileNotFound;
  FileLock lock(g.fileMutex);
  PNDataRef data = nullptr;
  int32_t e = 0;
  if (!HostPNURLReadResourceData(g.url, &data, &e) || data == nullptr) return e != 0 ? LMSErr(e) : LMSErr(kErrFileNotFound);
  LMSErr err = kErrNone;
  PNDateRef date = FileDate(&err);
  if (date == nullptr) {
    HostPNRelease(data);
    return err;
  }
  PNPropertyListRef list = HostPNPropertyListCreateFromData(nullptr, data, kPNPropertyListMutableContainersAndLeaves, nullptr);
  HostPNRelease(data);
  PNMutableDictionaryRef dict = list == nullptr ? nullptr : Sanitised(list);
  if (list != nullptr) HostPNRelease(list);
  if (dict == nullptr) {
    HostPNRelease(date);
    return kErrPropertyList;
  }
  Release(g.dict);
  Release(g.fileDate);
  g.dict = dict;
  g.fileDate = date;
  return kErrNone;
}

// Loads the file again and merges what was held into it.
LMSErr Reload() {
  Globals& g = G();
  PNMutableDictionaryRef oldDict = g.dict;
  PNDateRef oldDate = g.fileDate;
  g.dict = nullptr;
  g.fileDate = nullptr;
  const LMSErr err = Load();
  if (err != kErrNone) {
    g.dict = oldDict;
    g.fileDate = oldDate;
    return err;
  }
  if (oldDict != nullptr) {
    const PNIndex n = HostPNDictionaryGetCount(oldDict);
    std::vector<const void*> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
    HostPNDictionaryGetKeysAndValues(oldDict, keys.data(), values.data());
    LMSErr merged = kErrNone;
    for (PNIndex k = 0; k < n && merged == kErrNone; ++k) {
      const PNIndex m = HostPNArrayGetCount(values[size_t(k)]);
      for (PNIndex i = 0; i < m && merged == kErrNone; ++i)
        merged = Merge(g.dict, keys[size_t(k)], HostPNArrayGetValueAtIndex(values[size_t(k)], i));
    }
    HostPNRelease(oldDict);
  }
  if (oldDate != nullptr) HostPNRelease(oldDate);
  return kErrNone;
}

// Drops every entry that is no longer fresh, and keys left empty.
LMSErr Purge() {
  Globals& g = G();
  const PNIndex n = HostPNDictionaryGetCount(g.dict);
  std::vector<const void*> keys, values;
  try {
    keys.resize(size_t(n));
    values.resize(size_t(n));
  } catch (const std::bad_alloc&) {
    return kErrMemFull;
  }
  HostPNDictionaryGetKeysAndValues(g.dict, keys.data(), values.data());
  const double now = HostPNAbsoluteTimeGetCurrent();
  for (PNIndex k = 0; k < n; ++k) {
    void* list = const_cast<void*>(values[size_t(k)]);
    for (PNIndex i = HostPNArrayGetCount(list) - 1; i >= 0; --i)
      if (!Fresh(HostPNArrayGetValueAtIndex(list, i), now)) HostPNArrayRemoveValueAtIndex(list, i);
    if (HostPNArrayGetCount(list) == 0) HostPNDictionaryRemoveValue(g.dict, keys[size_t(k)]);
  }
  return kErrNone;
}

// A DNS name has at most 253 bytes and 127 labels; every label of a server
// name becomes a key of the file, so longer names are refused.
constexpr size_t kMaxServerNameLength = 253;
constexpr size_t kMaxServerNameLabels = 127;

bool UsableServerName(const char* server) {
  const size_t length = strnlen(server, kMaxServerNameLength + 1);
  if (length > kMaxServerNameLength) return false;
  size_t labels = 0;
  for (size_t i = 0; i < length; ++i)
    if (server[i] != '.' && (i == 0 || server[i - 1] == '.')) ++labels;
  return labels <= kMaxServerNameLabels;
}

// The keys of a server name, most specific first.
std::vector<std::string> ServerKeys(const char* server) {
  const size_t length = std::strlen(server);
  if (length <= 31 && ParseIPv4(server, uint32_t(length), nullptr)) return {server};
  std::vector<std::string> labels;
  for (size_t start = 0; start <= length;) {
    const size_t dot = std::string_view(server + start, length - start).find('.');
    const size_t end = dot == std::string_view::npos ? length : start + dot;
    if (end > start) labels.emplace_back(server + start, end - start);  // empty labels carry no domain
    start = end + 1;
  }
  std::vector<std::string> keys;
  for (size_t i = 0; i < labels.size(); ++i) {
    std::string key;
    for (size_t j = i; j < labels.size(); ++j) key += labels[j] + ".";
    keys.push_back(std::move(key));
  }
  return keys;
}

LMSErr SaveLocked() {
  Globals& g = G();
  if (g.dict == nullptr || !g.dirty) return kErrNone;
  if (g.url == nullptr) return kErrNone;  // memory only: nothing to write
  FileLock lock(g.fileMutex);
  if (FileChanged(true)) {
    // A file that is not a property list holds nothing to merge: it is
    // replaced, or no save could ever succeed again.
    const LMSErr err = Reload();
    if (err != kErrNone && err != kErrPropertyList) return err;
  }
  LMSErr err = Purge();
  if (err != kErrNone) return err;
  PNDataRef xml = HostPNPropertyListCreateXMLData(nullptr, g.dict);
  if (xml == nullptr) return kErrMemFull;
  int32_t e = 0;
  const bool written = HostPNURLWriteResourceData(g.url, xml, &e);
  HostPNRelease(xml);
  if (!written) return e != 0 ? LMSErr(e) : LMSErr(kErrMemFull);
  PNDateRef date = FileDate(&err);
  if (date == nullptr) return err;
  Release(g.fileDate);
  g.fileDate = date;
  g.dirty = false;
  return kErrNone;
}

void ReleaseLocked() {
  Globals& g = G();
  Release(g.dict);
  Release(g.fileDate);
  Release(g.url);
}

}  // namespace

// ---- the interface list ------------------------------------------------------------

void LMSBandwidthCache_SetInterfaceSource(LMSBandwidthInterfaceSource source) { gInterfaceSource = source; }

LMSErr LMSBandwidthCache_GetInterfaces(PNMutableArrayRef* outList) {
  if (outList == nullptr) return kErrParam;
  *outList = nullptr;
  LMSBandwidthInterface records[kLMSBandwidthMaxInterfaces] = {};
  size_t count = 0;
  const LMSBandwidthInterfaceSource source = gInterfaceSource.load();
  const LMSErr err = (source != nullptr ? source : SystemInterfaces)(records, kLMSBandwidthMaxInterfaces, &count);
  if (err != kErrNone) return err;
  if (count > kLMSBandwidthMaxInterfaces) count = kLMSBandwidthMaxInterfaces;
  PNMutableArrayRef list = NewArray();
  if (list == nullptr) return kErrMemFull;
  const Globals& g = G();
  for (size_t i = 0; i < count; ++i) {
    if ((records[i].flags & 1) == 0) continue;
    PNStringRef host = NewString(DottedQuad(records[i].address).c_str());
    PNStringRef network = NewString(DottedQuad(records[i].address & records[i].netmask).c_str());
    PNMutableDictionaryRef rec = NewDictionary();
    const bool ok = host != nullptr && network != nullptr && rec != nullptr;
    if (ok) {
      HostPNDictionarySetValue(rec, g.kLocation, HostPNMakeConstantString("Automatic"));
      HostPNDictionarySetValue(rec, g.kDevice, HostPNMakeConstantString("Unknown"));
      HostPNDictionarySetValue(rec, g.kHost, host);
      HostPNDictionarySetValue(rec, g.kNetwork, network);
      HostPNArrayAppendValue(list, rec);
    }
    for (PNTypeRef r : {host, network, PNTypeRef(rec)})
      if (r != nullptr) HostPNRelease(r);
    if (!ok) {
      HostPNRelease(list);
      return kErrMemFull;
    }
  }
  *outList = list;
  return kErrNone;
}

// ---- the routines -------------------------------------------------------------------

LMSErr LMSBandwidthCacheDict() {
  Globals& g = G();
  {
    // The named mutex makes the set-up safe across threads; the local one
    // covers a mutex that cannot be made.
    static std::mutex local;
    std::lock_guard guard(local);
    HANDLE m = CreateMutexA(nullptr, FALSE, kInitMutexName);
    if (m != nullptr) WaitForSingleObject(m, INFINITE);
    if (!g.init) {
      g.region = HostNewCriticalRegion();
      g.fileMutex = CreateMutexA(nullptr, FALSE, kFileMutexName);
      g.kServer = HostPNMakeConstantString("server");
      g.kLocation = HostPNMakeConstantString("location");
      g.kDevice = HostPNMakeConstantString("device");
      g.kHost = HostPNMakeConstantString("host");
      g.kNetwork = HostPNMakeConstantString("network");
      g.kBandwidth = HostPNMakeConstantString("bandwidth");
      g.kTimestamp = HostPNMakeConstantString("timestamp");
      g.init = g.region != nullptr && g.kServer != nullptr && g.kLocation != nullptr && g.kDevice != nullptr &&
               g.kHost != nullptr && g.kNetwork != nullptr && g.kBandwidth != nullptr && g.kTimestamp != nullptr;
    }
    if (m != nullptr) {
      ReleaseMutex(m);
      CloseHandle(m);
    }
    if (!g.init) return kErrMemFull;
  }
  RegionLock lock(g.region);
  if (g.url != nullptr) return kErrNone;
  char path[kHostFolderPathSize] = {};
  int16_t volume = 0;
  int32_t folder = 0;
  if (HostFindSpecialFolder(kHostSystemVolume, FCC("sdat"), 0, &volume, &folder, path) != kErrNone)
    return kErrNone;  // no folder: the cache works in memory only
  path[sizeof path - 1] = '\0';
  const size_t used = std::strlen(path);
  if (used + std::strlen(kFileName) + 1 > sizeof path) return kErrNone;  // no room for the name: memory only
  std::strcat(path, kFileName);
  g.url = HostPNURLCreateFromFilePath(nullptr, reinterpret_cast<const uint8_t*>(path), PNIndex(std::strlen(path)), false);
  return g.url == nullptr ? kErrMemFull : kErrNone;
}

LMSErr LMSBandwidthCache_Store(const char* server, const char* localAddress, int32_t bandwidth) {
  LMSErr err = LMSBandwidthCacheDict();
  if (err != kErrNone) return err;
  Globals& g = G();
  RegionLock lock(g.region);
  if (server == nullptr || localAddress == nullptr || !UsableServerName(server)) return kErrParam;
  PNStringRef serverText = NewString(server);
  PNStringRef local = NewString(localAddress);
  PNMutableArrayRef interfaces = nullptr;
  PNMutableDictionaryRef entry = nullptr;
  PNNumberRef number = nullptr;
  PNDateRef now = nullptr;
  auto finish = [&](LMSErr result) {
    for (PNTypeRef r : {serverText, local, PNTypeRef(interfaces), PNTypeRef(entry), number, now})
      if (r != nullptr) HostPNRelease(r);
    return result;
  };
  if (serverText == nullptr || local == nullptr) return finish(kErrMemFull);
  err = LMSBandwidthCache_GetInterfaces(&interfaces);
  if (err != kErrNone) return finish(err);
  PNTypeRef match = nullptr;
  for (PNIndex i = 0; i < HostPNArrayGetCount(interfaces) && match == nullptr; ++i) {
    PNTypeRef rec = HostPNArrayGetValueAtIndex(interfaces, i);
    if (SameString(HostPNDictionaryGetValue(rec, g.kHost), local)) match = rec;
  }
  if (match == nullptr) return finish(kErrNone);  // no such interface: nothing stored

  if (g.dict == nullptr && Load() != kErrNone) {
    g.dict = NewDictionary();
    if (g.dict == nullptr) return finish(kErrMemFull);
  }
  entry = NewDictionary();
  number = HostPNNumberCreate(nullptr, kPNNumberSInt32, &bandwidth);
  now = HostPNDateCreate(nullptr, HostPNAbsoluteTimeGetCurrent());
  if (entry == nullptr || number == nullptr || now == nullptr) return finish(kErrMemFull);
  HostPNDictionarySetValue(entry, g.kServer, serverText);
  HostPNDictionarySetValue(entry, g.kLocation, HostPNDictionaryGetValue(match, g.kLocation));
  HostPNDictionarySetValue(entry, g.kDevice, HostPNDictionaryGetValue(match, g.kDevice));
  HostPNDictionarySetValue(entry, g.kNetwork, HostPNDictionaryGetValue(match, g.kNetwork));
  HostPNDictionarySetValue(entry, g.kBandwidth, number);
  HostPNDictionarySetValue(entry, g.kTimestamp, now);

  for (const std::string& k : ServerKeys(server)) {
    PNStringRef key = NewString(k.c_str());
    err = key == nullptr ? LMSErr(kErrMemFull) : Merge(g.dict, key, entry);
    if (key != nullptr) HostPNRelease(key);
    if (err != kErrNone) break;
  }
  g.dirty = true;
  (void)SaveLocked();  // a failed write keeps the changes for the next save
  return finish(err);
}

LMSErr LMSBandwidthCache_Lookup(const char* server, int32_t* outBandwidth) {
  LMSErr err = LMSBandwidthCacheDict();
  if (err != kErrNone) return err;
  Globals& g = G();
  RegionLock lock(g.region);
  if (server == nullptr || !UsableServerName(server)) return kErrParam;
  if (g.dict == nullptr) {
    err = Load();
    if (err != kErrNone) return err;
  } else if (FileChanged(false)) {
    (void)Reload();  // the held dictionary stays usable
  }
  PNMutableArrayRef interfaces = nullptr;
  err = LMSBandwidthCache_GetInterfaces(&interfaces);
  if (err != kErrNone) return err;
  const double now = HostPNAbsoluteTimeGetCurrent();
  PNTypeRef best = nullptr;
  for (const std::string& k : ServerKeys(server)) {
    if (best != nullptr) break;
    PNStringRef key = NewString(k.c_str());
    if (key == nullptr) {
      err = kErrMemFull;
      break;
    }
    PNArrayRef list = HostPNDictionaryGetValue(g.dict, key);
    HostPNRelease(key);
    if (list == nullptr) continue;
    for (PNIndex i = 0; i < HostPNArrayGetCount(interfaces); ++i) {
      PNTypeRef rec = HostPNArrayGetValueAtIndex(interfaces, i);
      const PNIndex at = FindEntry(list, HostPNDictionaryGetValue(rec, g.kLocation),
                                   HostPNDictionaryGetValue(rec, g.kDevice), HostPNDictionaryGetValue(rec, g.kNetwork));
      if (at < 0) continue;
      PNTypeRef e = HostPNArrayGetValueAtIndex(list, at);
      if (!Fresh(e, now)) continue;
      if (best == nullptr || HostPNNumberCompare(HostPNDictionaryGetValue(e, g.kBandwidth),
                                                 HostPNDictionaryGetValue(best, g.kBandwidth), nullptr) > 0)
        best = e;
    }
  }
  if (err == kErrNone && outBandwidth != nullptr) {
    int32_t value = 0;
    if (best != nullptr) HostPNNumberGetValue(HostPNDictionaryGetValue(best, g.kBandwidth), kPNNumberSInt32, &value);
    *outBandwidth = value;
  }
  HostPNRelease(interfaces);
  return err;
}

LMSErr LMSBandwidthCache_Save() {
  const LMSErr err = LMSBandwidthCacheDict();
  if (err != kErrNone) return err;
  RegionLock lock(G().region);
  return SaveLocked();
}

void LMSBandwidthCache_Release() {
  Globals& g = G();
  if (g.region == nullptr) return;
  RegionLock lock(g.region);
  ReleaseLocked();
}

LMSErr LMSBandwidthCache_Clear() {
  const LMSErr err = LMSBandwidthCacheDict();
  if (err != kErrNone) return err;
  Globals& g = G();
  RegionLock lock(g.region);
  if (g.url != nullptr) {
    HostFileSpec spec{};
    FileLock fileLock(g.fileMutex);
    if (HostPNURLGetFileRef(g.url, &spec)) (void)HostDeleteFileRef(&spec);
  }
  ReleaseLocked();
  g.dirty = false;
  return kErrNone;
}
