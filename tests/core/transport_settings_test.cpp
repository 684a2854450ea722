// Transport and proxy settings through the bound host, under a fresh
// stand-in root per test (its own shared preferences and registry).
#include "core/transport_settings.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "core/component_frame.h"
#include "core/host_calls.h"
#include "core/secret_box.h"
#include "core/stream_interface.h"
#include "net/net_records.h"
#include "platform/win32/win32.h"
#include "tests/support/host_env.h"

namespace fs = std::filesystem;

namespace {

// Makes a Pascal string: a length byte, then the text, in a zeroed 256-byte buffer. The text may
// have at most 255 bytes, the most that the length byte and the buffer can take. The full 256
// bytes let callers copy a whole record field from it.
std::vector<unsigned char> PStr(const std::string& s) {
  std::vector<unsigned char> p(256, 0);
  p[0] = uint8_t(s.size());
  std::memcpy(p.data() + 1, s.data(), s.size());
  return p;
}
// Takes the length from the first byte, so whatever lies behind the text in the buffer does not
// matter.
std::string FromP(const unsigned char* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }

void SetSetting(const char* name, const std::string& text) {
  lmstest::SetRegistryString(false, kInternetSettingsKey, name, text);
}
// Unlike the text settings, this one is a 4-byte DWORD. A failed ASSERT leaves only this helper,
// and the calling test goes on.
void SetProxyEnable(uint32_t value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kInternetSettingsKey, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
            LONG(ERROR_SUCCESS));
  ASSERT_EQ(RegSetValueExA(k, "ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4),
            LONG(ERROR_SUCCESS));
  RegCloseKey(k);
}

// Every list call in a test writes its answer into the one handle_, so the helpers copy the
// entries out before the next call replaces them. Each test also has to end with as many live atom
// containers as it began with.
class TransportSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the test makes any container, so the difference at the end is what the test and
    // the library calls in it left behind.
    live_ = lmstest::Host().LiveAtomContainerCount();
    handle_ = HostAllocateHandle(0);
    ASSERT_NE(handle_, nullptr);
  }
  void TearDown() override {
    HostFreeHandle(handle_);
    EXPECT_EQ(lmstest::Host().LiveAtomContainerCount(), live_) << "a container leaked";
  }

  // Lists the proxies of one protocol, or of all for 0. With a mask, only entries whose masked
  // flags equal the value are returned. The handle must end up exactly as large as the entries.
  std::vector<LMSProxyEntry> Proxies(FourCC protocol, uint32_t value = 0, uint32_t mask = 0) {
    int16_t count = -1;
    EXPECT_EQ(LMSGetProxy(protocol, value, mask, handle_, &count), kErrNone);
    // The count starts at -1, so a call that fails without setting it gives an empty vector rather
    // than a huge size.
    std::vector<LMSProxyEntry> out(size_t(count > 0 ? count : 0));
    EXPECT_EQ(HostHandleSize(handle_), out.size() * sizeof(LMSProxyEntry));
    if (!out.empty()) std::memcpy(out.data(), *handle_, out.size() * sizeof(LMSProxyEntry));
    return out;
  }
  std::vector<LMSTransportEntry> Transports(FourCC protocol = 0, uint32_t value = 0, uint32_t mask = 0) {
    int16_t count = -1;
    EXPECT_EQ(LMSGetTransportList(protocol, value, mask, handle_, &count), kErrNone);
    std::vector<LMSTransportEntry> out(size_t(count > 0 ? count : 0));
    if (!out.empty()) std::memcpy(out.data(), *handle_, out.size() * sizeof(LMSTransportEntry));
    return out;
  }
  // Writes the host's system transport defaults ('stcm').
  void WriteSystemDefaults(FourCC method, uint32_t directPort, const std::string& rtspHost, uint32_t rtspPort,
                           const std::string& noProxy) {
    // Builds one 'stcm' atom whose children hold the method, the direct port, the RTSP proxy and
    // the no-proxy text. The container stays the caller's and is disposed here after the
    // preference is set, or the leak check in TearDown would count it.
    HostAtomContainer c = nullptr;
    ASSERT_EQ(HostNewAtomContainer(&c), kErrNone);
    HostAtom root = 0;
    ASSERT_EQ(HostAtomInsertChild(c, kHostAtomRoot, FCC("stcm"), 1, 0, 0, nullptr, &root), kErrNone);
    ASSERT_EQ(HostAtomInsertChild(c, root, FCC("mthd"), 1, 0, 4, &method, nullptr), kErrNone);
    ASSERT_EQ(HostAtomInsertChild(c, root, FCC("drct"), 1, 0, 4, &directPort, nullptr), kErrNone);
    // The proxy is 260 bytes: a 256-byte Pascal string for the host, then the 4-byte port.
    uint8_t proxy[260] = {};
    std::memcpy(proxy, PStr(rtspHost).data(), 256);
    std::memcpy(proxy + 256, &rtspPort, 4);
    ASSERT_EQ(HostAtomInsertChild(c, root, FCC("rtsp"), 1, 0, 260, proxy, nullptr), kErrNone);
    // The size includes the terminating NUL, so the text can be read back as a C string.
    ASSERT_EQ(HostAtomInsertChild(c, root, FCC("nopr"), 1, 0, int32_t(noProxy.size() + 1), noProxy.c_str(), nullptr),
              kErrNone);
    ASSERT_EQ(HostSetPreference(FCC("stcm"), c), kErrNone);
    HostDisposeAtomContainer(c);
  }

  lmstest::HostEnvironment env_;
  Handle handle_ = nullptr;
  int32_t live_ = 0;
};

TEST_F(TransportSettings, FreshTreeTakesUntouchedSystemDefaults) {
  // The method is the direct one, so port 554 goes to the 'udp ' transport and the RTSP proxy is
  // left disabled.
  WriteSystemDefaults(FCC("drct"), 554, "rtsp.proxy", 8554, "intranet");
  LMSTransportEntry current{};
  ASSERT_EQ(LMSGetTransport(0, &current), kErrNone);
  EXPECT_EQ(current.protocol, FCC("udp "));
  EXPECT_EQ(current.port, 554u);
  EXPECT_EQ(current.flags, kTransportCurrent | kTransportSystemDefault);

  auto rtsp = Proxies(FCC("rtsp"));
  ASSERT_EQ(rtsp.size(), 1u);
  // Not the method: disabled; untouched defaults follow the system, which
  // (no Internet Settings here) replaces the host at every read.
  EXPECT_EQ(rtsp[0].flags, kProxyFollowSystem);
  EXPECT_EQ(FromP(rtsp[0].host), "");
  auto sock = Proxies(FCC("sock"));
  ASSERT_EQ(sock.size(), 1u);
  EXPECT_EQ(sock[0].flags, kProxyFollowSystem);

  ASSERT_EQ(LMSGetNoProxyList(handle_), kErrNone);
  LMSNoProxyHead head{};
  // The list is a fixed head followed by NUL-terminated text, so even an empty list has one byte
  // after the head.
  ASSERT_GE(HostHandleSize(handle_), sizeof head + 1);
  std::memcpy(&head, *handle_, sizeof head);
  EXPECT_EQ(head.flags, kNoProxyUseSystem);
  EXPECT_STREQ(*handle_ + sizeof head, "intranet");
}

TEST_F(TransportSettings, UnsavablePreferencesFailWithoutRecursing) {
  // Copying the defaults writes through nested opens; a tree that cannot be
  // saved must not be made (and filled) again and again.
  WriteSystemDefaults(FCC("drct"), 554, "rtsp.proxy", 8554, "intranet");
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the file size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored, the write just fails and the library sees an error.
  void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered. An unprivileged process may raise it again up to the hard
  // limit, but could not bring back a lowered hard limit.
  struct rlimit tiny = old;
  tiny.rlim_cur = 1;  // every file write past one byte fails
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  LMSTransportEntry current{};
  // The results are only stored while the limit is on. A fatal check here would return early and
  // leave the whole process unable to write files.
  const LMSErr got = LMSGetTransport(0, &current);
  const LMSErr set = LMSSetTransport(FCC("http"), 80, 0, 0);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_NE(got, kErrNone);
  EXPECT_NE(set, kErrNone) << "a save that failed is reported";
  // Once saving works again the tree is made and filled as usual.
  ASSERT_EQ(LMSGetTransport(0, &current), kErrNone);
  EXPECT_EQ(current.flags, kTransportCurrent | kTransportSystemDefault);
}

TEST_F(TransportSettings, ChangedSystemMethodAndOtherVersionsReset) {
  // With 'rtsp' as the method, the direct port is still used for the 'udp ' transport, and the
  // RTSP proxy is made enabled with the host and port given here.
  WriteSystemDefaults(FCC("rtsp"), 7070, "gate", 9000, "");
  // Adds a second transport without making it current: the mark stays on 'udp ', as the flags
  // below show.
  ASSERT_EQ(LMSSetTransport(FCC("http"), 80, 0, 0), kErrNone);
  auto rtsp = Proxies(FCC("rtsp"));
  ASSERT_EQ(rtsp.size(), 1u);
  EXPECT_EQ(rtsp[0].flags, kProxyEnabled) << "the method's proxy is on, not a default";
  EXPECT_EQ(FromP(rtsp[0].host), "gate");
  EXPECT_EQ(rtsp[0].port, 9000u);
  ASSERT_EQ(Proxies(FCC("http")).size(), 1u);
  auto all = Transports();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].protocol, FCC("udp "));
  EXPECT_EQ(all[0].port, 7070u);
  EXPECT_EQ(all[0].flags, kTransportCurrent);

  // A tree of another version is dropped and made again from the defaults.
  HostAtomContainer c = nullptr;
  ASSERT_EQ(HostPrefsOpenContainer(&c), kErrNone);
  // The version is in 'vers' under the 'strp' atom at the root. Changing that one value is enough
  // to make the library reject the tree.
  const HostAtom strp = HostAtomFindChildByID(c, kHostAtomRoot, FCC("strp"), 1, nullptr);
  const HostAtom vers = HostAtomFindChildByID(c, strp, FCC("vers"), 1, nullptr);
  const uint32_t three = 3;
  ASSERT_EQ(HostAtomSetData(c, vers, 4, &three), kErrNone);
  // Closing with 1 saves the change. Closing with 0, as the tests that only read do, does not.
  ASSERT_EQ(HostPrefsCloseContainer(c, 1), kErrNone);
  all = Transports();
  // The 'http' transport set earlier is gone, which shows that the old tree was dropped and not
  // merged with the defaults.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].protocol, FCC("udp "));
}

TEST_F(TransportSettings, CurrentTransportMovesAndCountsChanges) {
  LMSTransportEntry e{};
  ASSERT_EQ(LMSGetTransport(0, &e), kErrNone);  // no defaults: 'udp ' 554 is made
  EXPECT_EQ(e.protocol, FCC("udp "));
  EXPECT_EQ(e.port, 554u);
  // Asking for a transport that is not there fails and does not make it. The change count is then
  // all ones, which no entry in this test has.
  EXPECT_EQ(LMSGetTransport(FCC("http"), &e), kErrParam);
  EXPECT_EQ(e.changeCount, 0xFFFFFFFFu);

  // Trace of the counts: 'udp ' goes to 1 when 'http' takes the mark and to 2 when it gets the
  // mark back, and the repeated call adds nothing. 'http' is made with 0 and reaches 1 when it
  // loses the mark.
  ASSERT_EQ(LMSSetCurrentTransport(FCC("http"), 8080, kSetCurrentAlsoPort), kErrNone);  // made
  ASSERT_EQ(LMSSetCurrentTransport(FCC("udp "), 6970, 0), kErrNone);  // port not taken
  ASSERT_EQ(LMSSetCurrentTransport(FCC("udp "), 6970, 0), kErrNone);  // no change
  auto all = Transports();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].protocol, FCC("udp "));
  EXPECT_EQ(all[0].port, 554u);
  EXPECT_EQ(all[0].flags, kTransportCurrent);
  EXPECT_EQ(all[0].changeCount, 2u);  // lost the mark, got it back
  EXPECT_EQ(all[1].protocol, FCC("http"));
  EXPECT_EQ(all[1].port, 8080u);
  EXPECT_EQ(all[1].flags, 0u);
  EXPECT_EQ(all[1].changeCount, 1u);
  // The same flag as value and mask keeps just the entry that has it set.
  ASSERT_EQ(Transports(0, kTransportCurrent, kTransportCurrent).size(), 1u);

  // 'udp ' is already current, so the new port alone is what raises its count from 2 to 3.
  ASSERT_EQ(LMSSetCurrentTransport(FCC("udp "), 6970, kSetCurrentAlsoPort), kErrNone);
  ASSERT_EQ(LMSGetTransport(FCC("udp "), &e), kErrNone);
  EXPECT_EQ(e.port, 6970u);
  EXPECT_EQ(e.changeCount, 3u);
}

TEST_F(TransportSettings, ProxyServerValuesAsATable) {
  // One tree serves all rows: an entry is made at the first read of its protocol and follows the
  // system, so later rows differ only through the registry. A server without a name part serves
  // 'http' alone, part names match in any case, and a port such as 99999, beyond 16 bits, becomes
  // 0 while the host is kept.
  struct Row {
    const char* server;
    uint32_t enable;
    FourCC protocol;
    uint32_t flags;
    const char* host;
    uint32_t port;
  };
  const Row rows[] = {
      {"proxy.local:8080", 1, FCC("http"), kProxyEnabled | kProxyFollowSystem, "proxy.local", 8080},
      {"proxy.local:8080", 1, FCC("sock"), kProxyFollowSystem, "", 0},
      {"proxy.local:8080", 1, FCC("rtsp"), 0, "", 0},  // no rtsp= part: both bits clear
      {"SOCKS=s1:1080;rtsp=r1:554;Http=h1:81", 1, FCC("http"), kProxyEnabled | kProxyFollowSystem, "h1", 81},
      {"SOCKS=s1:1080;rtsp=r1:554;Http=h1:81", 1, FCC("rtsp"), kProxyEnabled | kProxyFollowSystem, "r1", 554},
      {"SOCKS=s1:1080;rtsp=r1:554;Http=h1:81", 1, FCC("sock"), kProxyEnabled | kProxyFollowSystem, "s1", 1080},
      {"socks=s1:1080; http=h1:81", 1, FCC("http"), kProxyFollowSystem, "", 0},  // spaces are not skipped
      {"http=hostonly", 1, FCC("http"), kProxyEnabled | kProxyFollowSystem, "hostonly", 0},
      {"http=h:99999", 1, FCC("http"), kProxyEnabled | kProxyFollowSystem, "h", 0},
      {"http=h:3128", 0, FCC("http"), kProxyFollowSystem, "h", 3128},  // read, not enabled
      {"http=", 1, FCC("http"), kProxyFollowSystem, "", 0},
  };
  for (const Row& r : rows) {
    // The protocol code has no terminating NUL, so its four bytes are passed with an explicit
    // length.
    SCOPED_TRACE(std::string(r.server) + " for " + std::string(reinterpret_cast<const char*>(&r.protocol), 4));
    SetSetting("ProxyServer", r.server);
    SetProxyEnable(r.enable);
    auto got = Proxies(r.protocol);  // made on first use, following the system
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].flags, r.flags);
    EXPECT_EQ(FromP(got[0].host), r.host);
    EXPECT_EQ(got[0].port, r.port);
    // The filter has to work on the flags after the system value is merged in. The stored entry
    // carries only the follow bit, so filtering stored flags would never find an enabled one.
    EXPECT_EQ(Proxies(r.protocol, kProxyEnabled, kProxyEnabled).size(), (r.flags & kProxyEnabled) ? 1u : 0u);
  }
}

TEST_F(TransportSettings, SystemProxyIsReadAtEveryCallAndNeverStored) {
  SetSetting("ProxyServer", "http=first:1");
  SetProxyEnable(1);
  // This first read makes the entry. If the system value were saved with it, "first" would show up
  // in the record checked below.
  ASSERT_EQ(Proxies(FCC("http"))[0].port, 1u);
  SetSetting("ProxyServer", "http=second:2");
  auto got = Proxies(FCC("http"));
  EXPECT_EQ(FromP(got[0].host), "second");
  // Nothing of the system value was saved with the entry.
  HostAtomContainer c = nullptr;
  ASSERT_EQ(HostPrefsOpenContainer(&c), kErrNone);
  const HostAtom strp = HostAtomFindChildByID(c, kHostAtomRoot, FCC("strp"), 1, nullptr);
  const HostAtom group = HostAtomFindChildByID(c, strp, FCC("prxy"), 1, nullptr);
  // A proxy entry has type 'prxy' and its protocol as the atom ID. Credentials are the other way
  // round: the protocol is the type and the ID is 1.
  const HostAtom atom = HostAtomFindChildByID(c, group, FCC("prxy"), FCC("http"), nullptr);
  LMSProxyEntry stored{};
  int32_t actual = 0;
  ASSERT_EQ(HostAtomCopyData(c, atom, sizeof stored, &stored, &actual), kErrNone);
  ASSERT_EQ(HostPrefsCloseContainer(c, 0), kErrNone);
  // The reads above returned hosts, yet the stored host is empty and the enabled bit is clear.
  EXPECT_EQ(stored.host[0], 0);
  EXPECT_EQ(stored.flags, kProxyFollowSystem);
  // A fixed entry is returned as written; a damaged one is dropped.
  ASSERT_EQ(LMSSetProxy(FCC("sock"), 1080, kProxyEnabled, 0, PStr("socks.local").data()), kErrNone);
  got = Proxies(FCC("sock"));
  EXPECT_EQ(FromP(got[0].host), "socks.local");
  // Protocol 0 lists every entry: the 'http' one made by reading and the 'sock' one just set.
  ASSERT_EQ(Proxies(0).size(), 2u);
}

TEST_F(TransportSettings, NoProxyPatternsStayLiteral) {
  // The spaces around "Intranet " are trimmed, and the lone "*" excludes nothing, or "intranet2"
  // would match below.
  ASSERT_EQ(LMSSetNoProxyList("*.example.com, Intranet ,*,*lab.test", 0, 0), kErrNone);
  struct Row {
    const char* text;
    uint32_t flags;
    bool excluded;
  };
  const Row rows[] = {
      {"www.example.com", kExcludedTextIsHost, true},
      {"example.com", kExcludedTextIsHost, false},       // the bare domain
      {"INTRANET", kExcludedTextIsHost, true},           // any case
      {"intranet2", kExcludedTextIsHost, false},         // not as a prefix
      {"badlab.test", kExcludedTextIsHost, true},        // '*' then a suffix, as written
      {"rtsp://user:pw@intranet:554/a", 0, true},        // the URL's host
      {"rtsp://www.example.org/", 0, false},
      {"intranet", 0, false},                            // not a URL
      {"", kExcludedTextIsHost, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(LMSIsHostExcludedFromProxy(r.text, r.flags), r.excluded);
  }
  ASSERT_EQ(LMSSetNoProxyList("*", 0, 0), kErrNone);
  EXPECT_FALSE(LMSIsHostExcludedFromProxy("anything", kExcludedTextIsHost));

  // An empty custom list means the system list, whose ';' become ','.
  ASSERT_EQ(LMSSetNoProxyList("", 0, 0), kErrNone);
  // The proxy is switched off, yet the override list still applies.
  SetProxyEnable(0);
  SetSetting("ProxyOverride", "*.corp;<local>;Printer");
  EXPECT_TRUE(LMSIsHostExcludedFromProxy("a.corp", kExcludedTextIsHost));
  EXPECT_TRUE(LMSIsHostExcludedFromProxy("printer", kExcludedTextIsHost));
  EXPECT_TRUE(LMSIsHostExcludedFromProxy("<local>", kExcludedTextIsHost));  // compared as written
  EXPECT_FALSE(LMSIsHostExcludedFromProxy("localhost", kExcludedTextIsHost));
  ASSERT_EQ(LMSGetNoProxyList(handle_), kErrNone);
  LMSNoProxyHead head{};
  std::memcpy(&head, *handle_, sizeof head);
  // The text is the system list, but the marker is 0 here.
  EXPECT_EQ(head.systemMarker, 0);
  EXPECT_EQ(std::string(*handle_ + sizeof head), "*.corp,<local>,Printer");
}

// Joins the bytes of all files below the root in no particular order, so a search finds a text
// whichever file holds it. Binary mode keeps the bytes as they are on disk.
std::string ReadTree(const std::string& root) {
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

TEST_F(TransportSettings, PasswordsAreSealedAtRestAndNeverLogged) {
  const std::string password = "Pa55-w0rd-never-in-clear";
  ASSERT_EQ(LMSSetUserCredentials(FCC("http"), 0, 0, PStr("alice").data(), PStr(password).data()), kErrNone);
  unsigned char user[256], pw[256];
  ASSERT_EQ(LMSGetUserCredentials(FCC("http"), 0, 0, user, pw), kErrNone);
  EXPECT_EQ(FromP(user), "alice");
  EXPECT_EQ(FromP(pw), password);

  // The user name is searched for first as a control: if it were not found, the missing password
  // would prove nothing.
  const std::string files = ReadTree(env_.root());
  EXPECT_NE(files.find("alice"), std::string::npos) << "the preferences were saved";
  EXPECT_EQ(files.find(password), std::string::npos) << "a password reached a file in the clear";
  // The debug output is searched as well, since a logged password would not have to reach a file.
  for (size_t i = 0; i < LMSWin_DebugOutputCount(); ++i)
    EXPECT_EQ(std::string(LMSWin_DebugOutputText(i)).find(password), std::string::npos);

  // Longest password, one over it, and removal by an empty user name.
  EXPECT_EQ(LMSSetUserCredentials(FCC("rtsp"), 0, 0, PStr("bob").data(),
                                  PStr(std::string(kLMSMaxStoredPassword + 1, 'x')).data()),
            kErrParam);
  ASSERT_EQ(LMSSetUserCredentials(FCC("rtsp"), 0, 0, PStr("bob").data(),
                                  PStr(std::string(kLMSMaxStoredPassword, 'x')).data()),
            kErrNone);
  // Either output may be null when the caller wants just the other one.
  ASSERT_EQ(LMSGetUserCredentials(FCC("rtsp"), 0, 0, nullptr, pw), kErrNone);
  EXPECT_EQ(FromP(pw), std::string(kLMSMaxStoredPassword, 'x'));
  ASSERT_EQ(LMSSetUserCredentials(FCC("rtsp"), 0, 0, PStr("").data(), nullptr), kErrNone);
  // The buffer is filled with 'z' so that a zero length shows the call wrote it. Missing
  // credentials are no error: the call succeeds with both strings empty.
  std::memset(user, 'z', sizeof user);
  ASSERT_EQ(LMSGetUserCredentials(FCC("rtsp"), 0, 0, user, pw), kErrNone);
  EXPECT_EQ(user[0], 0);
  EXPECT_EQ(pw[0], 0);
  EXPECT_EQ(LMSGetUserCredentials(0, 0, 0, user, pw), kErrParam);
}

TEST_F(TransportSettings, PlainRecordsOfOlderVersionsAreStillRead) {
  // This call is needed first: it makes the 'sock' atom whose data is replaced below.
  ASSERT_EQ(LMSSetUserCredentials(FCC("sock"), 0, 0, PStr("carol").data(), PStr("x").data()), kErrNone);
  // Replace the record by a plain one, as earlier versions stored it.
  LMSUserCredentials plain{};
  // A plain record is two 256-byte Pascal strings, the user name and then the password, with
  // nothing sealed.
  std::memcpy(plain.user, PStr("carol").data(), 256);
  std::memcpy(plain.password, PStr("legacy-secret").data(), 256);
  HostAtomContainer c = nullptr;
  ASSERT_EQ(HostPrefsOpenContainer(&c), kErrNone);
  const HostAtom strp = HostAtomFindChildByID(c, kHostAtomRoot, FCC("strp"), 1, nullptr);
  const HostAtom group = HostAtomFindChildByID(c, strp, FCC("user"), 1, nullptr);
  const HostAtom atom = HostAtomFindChildByID(c, group, FCC("sock"), 1, nullptr);
  ASSERT_EQ(HostAtomSetData(c, atom, sizeof plain, &plain), kErrNone);
  ASSERT_EQ(HostPrefsCloseContainer(c, 1), kErrNone);
  unsigned char user[256], pw[256];
  ASSERT_EQ(LMSGetUserCredentials(FCC("sock"), 0, 0, user, pw), kErrNone);
  EXPECT_EQ(FromP(pw), "legacy-secret");
  // Another user's key cannot open a sealed record: empty, and an error.
  ASSERT_EQ(LMSSetUserCredentials(FCC("sock"), 0, 0, PStr("carol").data(), PStr("sealed").data()), kErrNone);
  // Deleting the key file has the same effect as another user's key: the sealed record is still
  // there but cannot be opened.
  fs::remove(SecretKeyPath());
  EXPECT_EQ(LMSGetUserCredentials(FCC("sock"), 0, 0, user, pw), kErrStreamBadData);
  // pw held "legacy-secret" from the read before, so this shows that a failed read clears the
  // caller's buffer.
  EXPECT_EQ(pw[0], 0);
}

// ---- network components ---------------------------------------------------------

struct FakeNetRecord {
  // The fakes keep no state of their own, so the record is just the header that the shared open
  // and close routines work on.
  ComponentRecordHeader h;
};
// A global, because the dispatch routines are static and the tests never see an instance. SetUp
// resets it for each test.
int gCacheClears = 0;

// A fake component whose answers are fixed by its parameters, so that each combination has its own
// Dispatch to register. kServes says whether it accepts a TCP request. kProxyByte is the answer to
// the proxy question, and -1 leaves that question unsupported.
template <int kServes, int kProxyByte>
struct FakeNet {
  // The record argument is not used, as the record is only made here by OpenBaseRecord.
  static ComponentResult Open(FakeNetRecord*, ComponentInstance self) {
    void* rec = nullptr;
    return OpenBaseRecord(self, sizeof(FakeNetRecord), &rec);
  }
  static ComponentResult Close(FakeNetRecord* r) { return CloseRecord(&r->h); }
  static ComponentResult GetInfo(FakeNetRecord*, uint32_t key, uintptr_t value) {
    // The value is a pointer to the request descriptor, of which only the type at its start is
    // read. Zero means the request is served.
    if (key == kNetInfoServesDescriptor) {
      const FourCC type = *reinterpret_cast<const FourCC*>(value);
      return (kServes != 0 && type == kNetTypeTCP) ? 0 : kErrStreamNotImplemented;
    }
    if (key == kNetInfoIsProxy && kProxyByte >= 0) {
      *reinterpret_cast<uint8_t*>(value) = uint8_t(kProxyByte);
      return 0;
    }
    return kErrStreamUnsupported;
  }
  static ComponentResult Clear(FakeNetRecord*, int32_t a, int32_t b) {
    // Only a clear with the arguments 1 and 0 is counted, so a call with others would show up as a
    // missing count.
    if (a == 1 && b == 0) ++gCacheClears;
    return 0;
  }
  static constexpr auto kRows = [] {
    return std::array{
        SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Open, 0x3F0)},
        SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Close, 0xF0)},
        SelectorRow{0x102, LMS_ROUTINE(Clear, 0xFF0)},
        SelectorRow{kStreamGetInfoSelect, LMS_ROUTINE(GetInfo, 0xFF0)},
    };
  };
  static constexpr auto kTable = MakeSelectorTable<6>(kRows);
  static ComponentResult Dispatch(ComponentParameters* p, void* s) {
    return ComponentDispatch(kTable.view(), ComponentKind::Base, p, s);
  }
};

// Adds a registry that holds only the fakes of the current test. The base SetUp runs first and the
// base TearDown last, so the container leak check covers the component calls too.
class NetworkComponentList : public TransportSettings {
 protected:
  void SetUp() override {
    TransportSettings::SetUp();
    lmstest::Host().UnregisterAll();
    gCacheClears = 0;
  }
  void TearDown() override {
    // Checked before the components are unregistered, while an instance that was left open can
    // still be counted.
    EXPECT_EQ(lmstest::Host().OpenInstanceCount(), 0) << "an instance was left open";
    lmstest::Host().UnregisterAll();
    TransportSettings::TearDown();
  }
  Component Register(FourCC type, FourCC sub, FourCC maker, ComponentResult (*dispatch)(ComponentParameters*, void*)) {
    ComponentDescription d{type, sub, maker, 0, 0};
    const Component c = lmstest::Host().RegisterComponent(&d, dispatch, "fake", 0x10000);
    EXPECT_NE(c, 0u);
    return c;
  }
  // Returns the list as pairs of component and datum, in list order. The atom ID is the component,
  // and the 4-byte datum is 0 for a proxy and 1 for a direct one. The list belongs to the caller
  // and is disposed here.
  std::vector<std::pair<uint32_t, uint32_t>> List(uint32_t flags) {
    HostAtomContainer list = nullptr;
    EXPECT_EQ(LMSGetNetworkComponentList(&request_, flags, &list), kErrNone);
    std::vector<std::pair<uint32_t, uint32_t>> out;
    if (list == nullptr) return out;
    // Child indexes start at 1, and an atom of 0 marks the end of the list.
    for (uint16_t i = 1;; ++i) {
      uint32_t id = 0, datum = 9;
      const HostAtom a = HostAtomFindChildByIndex(list, kHostAtomRoot, kNetComponentListAtom, i, &id);
      if (a == 0) break;
      int32_t actual = 0;
      EXPECT_EQ(HostAtomCopyData(list, a, 4, &datum, &actual), kErrNone);
      out.emplace_back(id, datum);
    }
    HostDisposeAtomContainer(list);
    return out;
  }
  NetInitInfoHead request_{kNetTypeTCP, 1, 0, 0, sizeof(NetInitInfoHead)};
};

TEST_F(NetworkComponentList, ProxiesComeFirstAndCanBeLeftOut) {
  // The two direct fakes differ on purpose: "dir1" does not answer the proxy question and "dir2"
  // answers no, and both must count as direct. "refu" refuses the request and "udp1" has another
  // type, so neither is listed.
  const Component direct1 = Register(kNetworkComponentType, kNetTypeTCP, FCC("dir1"), &FakeNet<1, -1>::Dispatch);
  Register(kNetworkComponentType, kNetTypeTCP, FCC("refu"), &FakeNet<0, -1>::Dispatch);
  const Component proxy = Register(kNetworkComponentType, kNetTypeTCP, FCC("prox"), &FakeNet<1, 1>::Dispatch);
  const Component direct2 = Register(kNetworkComponentType, kNetTypeTCP, FCC("dir2"), &FakeNet<1, 0>::Dispatch);
  Register(kNetworkComponentType, kNetTypeUDP, FCC("udp1"), &FakeNet<1, -1>::Dispatch);

  using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;
  // The proxy was registered after "dir1" and still comes first, while the direct ones keep their
  // order of registration.
  EXPECT_EQ(List(0), (Pairs{{proxy, 0}, {direct1, 1}, {direct2, 1}}));
  EXPECT_EQ(List(kNetListDirectOnly), (Pairs{{direct1, 1}, {direct2, 1}}));

  uint32_t isDirect = 7;
  Component chosen = 0;
  // Resolving picks the first entry of the list. isDirect starts at 7 so that the 0 below is known
  // to be written.
  ASSERT_EQ(ResolveNetworkComponent(&request_, 0, &isDirect, &chosen), kErrNone);
  EXPECT_EQ(chosen, proxy);
  EXPECT_EQ(isDirect, 0u);
  // No component is registered for this type. Listing still succeeds with an empty list, but
  // resolving fails and clears the choice left from the call above.
  request_.type = kNetTypeHTTP;
  EXPECT_TRUE(List(0).empty());
  EXPECT_EQ(ResolveNetworkComponent(&request_, 0, &isDirect, &chosen), kErrBadComponentSelector);
  EXPECT_EQ(chosen, 0u);
}

TEST_F(NetworkComponentList, FlushClearsTheCacheComponentWhenThereIsOne) {
  EXPECT_EQ(LMSFlushHTTPCache(0), kErrNone);  // no cache component: still 0
  Register(FCC("lmch"), FCC("http"), FCC("test"), &FakeNet<0, -1>::Dispatch);
  // Flushing the bandwidth cache alone must not reach the cache component.
  EXPECT_EQ(LMSFlushHTTPCache(kFlushBandwidthCache), kErrNone);
  EXPECT_EQ(gCacheClears, 0);
  EXPECT_EQ(LMSFlushHTTPCache(kFlushHTTPDiskCache), kErrNone);
  // Flags of 0 clear the disk cache as well, so the two calls together give a count of 2.
  EXPECT_EQ(LMSFlushHTTPCache(0), kErrNone);
  EXPECT_EQ(gCacheClears, 2);
}

}  // namespace
