// Transport and proxy settings: the 'strp' tree of the host's shared
// preference container, the system proxy settings read from the current
// user's Internet Settings, the no-proxy list, stored credentials and the
// choice of network component for a connection request.
//
// Every routine opens the shared container, works and closes it within the
// call, on the host's calling thread. System-following proxy entries and
// the system no-proxy list are read from the registry at every call and
// never kept. Stored passwords are sealed under the user's key
// (core/secret_box.h) and are never written to a log.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/host_types.h"

constexpr FourCC kTransportPrefsRoot = FCC("strp");
constexpr uint32_t kTransportPrefsVersion = 2;

// ---- records (stored in atoms: exact sizes, host byte order) ----------------
struct LMSTransportEntry {
  FourCC protocol;       // 'udp ', 'http', ...; the same as the atom id
  uint32_t port;         // the low 16 bits are the port
  uint32_t flags;        // kTransportCurrent, kTransportSystemDefault
  uint32_t changeCount;  // grows when the current mark or the port changes
};
static_assert(sizeof(LMSTransportEntry) == 16);
constexpr uint32_t kTransportCurrent = 0x1;
constexpr uint32_t kTransportSystemDefault = 0x2;

struct LMSProxyEntry {
  uint32_t flags;         // kProxyEnabled, kProxyFollowSystem
  uint32_t port;
  int32_t systemMarker;   // -1: the system settings were not read
  unsigned char host[256];  // length-prefixed
};
static_assert(sizeof(LMSProxyEntry) == 268);
constexpr uint32_t kProxyEnabled = 0x1;
constexpr uint32_t kProxyFollowSystem = 0x2;

// The 'nopr' record: this head, then NUL-terminated comma-separated patterns.
struct LMSNoProxyHead {
  uint32_t flags;        // kNoProxyUseSystem
  int32_t systemMarker;  // grows each time the system list is copied in
};
static_assert(sizeof(LMSNoProxyHead) == 8);
constexpr uint32_t kNoProxyUseSystem = 0x1;
constexpr size_t kNoProxyMinRecordSize = 10;  // shorter: absent (an empty list)

struct LMSUserCredentials {
  unsigned char user[256];      // length-prefixed
  unsigned char password[256];  // sealed (core/secret_box.h), or plain in records of older versions
};
static_assert(sizeof(LMSUserCredentials) == 512);
// Longest password that can be stored.
constexpr size_t kLMSMaxStoredPassword = 223;

// Flags of the routines below.
constexpr uint32_t kNetListDirectOnly = 0x1;     // LMSGetNetworkComponentList
constexpr uint32_t kExcludedTextIsHost = 0x1;    // LMSIsHostExcludedFromProxy
constexpr uint32_t kSetCurrentAlsoPort = 0x1;    // LMSSetCurrentTransport
constexpr uint32_t kFlushHTTPDiskCache = 0x1;    // LMSFlushHTTPCache (0: everything)
constexpr uint32_t kFlushBandwidthCache = 0x2;

// The list atoms of LMSGetNetworkComponentList.
constexpr FourCC kNetComponentListAtom = FCC("knca");

// The Internet Settings key of the current user.
constexpr const char* kInternetSettingsKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// ---- streaming API routines -----------------------------------------------------
// 145: the 'knca' list of network components that accept the request (its
// first word is the network type), proxies first; *outList is 0 when none
// accepts.
LMSErr LMSGetNetworkComponentList(const void* request, uint32_t flags, HostAtomContainer* outList);
// 149: whether the host (or the host of the URL) matches the no-proxy list.
bool LMSIsHostExcludedFromProxy(const char* text, uint32_t flags);
// 174: writes the protocol's proxy entry and saves. host may be null.
LMSErr LMSSetProxy(FourCC protocol, uint32_t port, uint32_t flags, int32_t systemMarker, const unsigned char* host);
// 175: the entries (268 bytes each) whose flags & mask equal value & mask.
LMSErr LMSGetProxy(FourCC protocol, uint32_t value, uint32_t mask, Handle entries, int16_t* outCount);
// The first enabled proxy entry of the settings for the protocol ('http',
// 'sock'): 0 with the entry; -5401 (the entry untouched) when none is
// enabled or the settings cannot be read; -108.
LMSErr NetFirstEnabledProxy(FourCC protocol, LMSProxyEntry* outEntry);
// 176: writes the protocol's transport entry and saves.
LMSErr LMSSetTransport(FourCC protocol, uint32_t port, uint32_t flags, uint32_t changeCount);
// 177: the transport entries (16 bytes each) that match.
LMSErr LMSGetTransportList(FourCC protocol, uint32_t value, uint32_t mask, Handle entries, int16_t* outCount);
// 178: the current entry (protocol 0: any, made 'udp ' 554 when none).
LMSErr LMSGetTransport(FourCC protocol, LMSTransportEntry* outEntry);
// 179: the no-proxy record, with the system list copied in when it follows it.
LMSErr LMSGetNoProxyList(Handle record);
// 180: writes the no-proxy record and saves. patterns may be null.
LMSErr LMSSetNoProxyList(const char* patterns, uint32_t flags, int32_t systemMarker);
// 198: stores, replaces or (null or empty user name) removes the
// protocol's credentials. -50 for a password longer than
// kLMSMaxStoredPassword.
LMSErr LMSSetUserCredentials(FourCC protocol, uint32_t reserved1, uint32_t reserved2, const unsigned char* user,
                             const unsigned char* password);
// 199: empties both 256-byte buffers (either may be null), then fills them
// when credentials exist. A sealed password that does not open under the
// user's key leaves the password empty and answers -5402.
LMSErr LMSGetUserCredentials(FourCC protocol, uint32_t reserved1, uint32_t reserved2, unsigned char* user,
                             unsigned char* password);
// 203: marks the protocol's entry current (and with kSetCurrentAlsoPort
// sets its port); every other entry loses the mark.
LMSErr LMSSetCurrentTransport(FourCC protocol, uint32_t port, uint32_t flags);
// 212: clears the HTTP disk cache and/or the bandwidth cache; always 0.
LMSErr LMSFlushHTTPCache(uint32_t flags);

// ---- internal operations --------------------------------------------------------
// Opens the shared container and the 'strp' tree (made, or reset from the
// system defaults when its version is not 2); the optional outs receive the
// groups, made empty when missing. On success the caller closes the
// container (save 1 after writing, 0 after reading). On a failure the
// error is returned and *outContainer, when not 0, is still open for the
// caller to close.
LMSErr LMSTransportPrefs(HostAtomContainer* outContainer, HostAtom* outStrp, HostAtom* outTrns,
                         HostAtom* outPrxy, HostAtom* outNopr, HostAtom* outUser);
// The first entry of the network component list: the component and
// whether it is direct (1) or a proxy (0); -2003 when none accepts.
LMSErr ResolveNetworkComponent(const void* request, uint32_t flags, uint32_t* outDirect, Component* outComponent);

// Parses a "ProxyServer" value for one prefix ("http=", "rtsp=",
// "socks="); bareAllowed takes a value without parts. 0 with the host
// (length-prefixed, 256 bytes) and port (0 when absent or outside
// 1..65535), or -50. The parser is the Windows stand-in's, which internet
// downloads use too.
LMSErr ParseProxyServerValue(const char* value, const char* prefix, bool bareAllowed, unsigned char outHost[256],
                             uint32_t* outPort);
// Whether a host matches a comma-separated pattern list ("*suffix" or the
// whole host, ignoring case; nothing else is a wildcard): the stand-in's
// bypass match, the one internet downloads use.
bool HostMatchesNoProxyPatterns(const char* host, size_t hostLength, const char* patterns, size_t patternsLength);
