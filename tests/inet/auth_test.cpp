// The authentication component: its credential sources and cache, the
// password dialogs played through their real procedure, and whole
// exchanges against a strict authenticating server started by the test.
#include "inet/auth.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "core/component_frame.h"
#include "core/host_calls.h"
#include "core/library.h"
#include "core/memory.h"
#include "core/string_utils.h"
#include "core/transport_settings.h"
#include "inet/auth_challenge.h"
#include "platform/win32/win32.h"
#include "tests/peers/peers.h"
#include "tests/support/host_env.h"

namespace {

// Answers the password dialogs: plays the template with its items through
// the dialog's own procedure and acts as the user.
struct DialogScript {
  bool cancel = false;
  std::string user, password;
  // What the last dialog showed.
  int count = 0;
  std::string templateName, prompt, prefilledUser;
  int focus = 0;

  static INT_PTR Respond(void* context, HMODULE, const char*, const char* name, DLGPROC proc, LPARAM param) {
    auto* self = static_cast<DialogScript*>(context);
    const std::string templateName = name;
    std::vector<LMSWinDialogItem> items;
    if (templateName == kAuthUserPasswordDialog) {
      items = {{kAuthDialogUserItem, ""}, {kAuthDialogPasswordItem, ""}, {kAuthDialogPromptItem, "Log in to ^0 on ^1"}};
    } else if (templateName == kAuthURLPasswordDialog) {
      items = {{kAuthDialogPasswordItem, ""}, {kAuthDialogPromptItem, "Password for ^0"}};
    } else {
      return -1;
    }
    ++self->count;
    self->templateName = templateName;
    return LMSWin_RunDialog(proc, param, items.data(), items.size(), &Drive, self);
  }
  static void Drive(void* context, HWND dialog) {
    auto* self = static_cast<DialogScript*>(context);
    char text[512] = {};
    GetDlgItemTextA(dialog, kAuthDialogPromptItem, text, sizeof text);
    self->prompt = text;
    GetDlgItemTextA(dialog, kAuthDialogUserItem, text, sizeof text);
    self->prefilledUser = text;
    self->focus = LMSWin_DialogFocus(dialog);
    if (self->cancel) {
      LMSWin_DialogPress(dialog, IDCANCEL);
      return;
    }
    SetDlgItemTextA(dialog, kAuthDialogUserItem, self->user.c_str());
    SetDlgItemTextA(dialog, kAuthDialogPasswordItem, self->password.c_str());
    LMSWin_DialogPress(dialog, IDOK);
  }
};

struct Answer {
  ComponentResult err;
  FourCC scheme;
  std::string header;
};

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int16_t result = -1;
    ASSERT_EQ(lmstest::Host().LoadExtension(lmstest::LibraryPath().c_str(), &result), 0);
    AuthClearCredentialCache();
    LMSWin_SetDialogResponder(&DialogScript::Respond, &dialog_);
    lmstest::Host().SetMayPromptUser(false);
  }
  void TearDown() override {
    LMSWin_SetDialogResponder(nullptr, nullptr);
    lmstest::Host().SetMayPromptUser(false);
    AuthClearCredentialCache();
  }

  // One use of a freshly opened component, as its callers do.
  Answer Ask(FourCC protocol, const char* host, const char* challenge, uint32_t flags, const char* uri = "/",
             const char* method = "DESCRIBE") {
    ComponentInstance ci = 0;
    EXPECT_EQ(HostOpenDefaultComponent(kAuthComponentType, protocol, &ci), 0);
    Answer a = AskOn(ci, host, challenge, flags, uri, method);
    EXPECT_EQ(HostCloseComponent(ci), 0);
    return a;
  }
  Answer AskOn(ComponentInstance ci, const char* host, const char* challenge, uint32_t flags, const char* uri = "/",
               const char* method = "DESCRIBE") {
    Handle h = LMSNewHandle(0, 0, nullptr);
    Answer a{};
    a.scheme = 0;
    a.err = AuthHGetAuthenticationInfo(ci, host, uri, method, challenge, flags, &a.scheme, h);
    a.header.assign(*h, HostHandleSize(h));
    LMSDisposeHandle(h);
    return a;
  }

  DialogScript dialog_;
  lmstest::HostEnvironment env_;
};

constexpr const char* kBasicMedia = "WWW-Authenticate: Basic realm=\"Media\"";
constexpr const char* kDigestMedia = "WWW-Authenticate: Digest realm=\"Media\", nonce=\"abc123\"";

TEST_F(AuthTest, RegisteredForBothProtocols) {
  for (const FourCC protocol : {kAuthProtocolHTTP, kAuthProtocolRTSP}) {
    ComponentInstance ci = 0;
    ASSERT_EQ(HostOpenDefaultComponent(kAuthComponentType, protocol, &ci), 0);
    EXPECT_EQ(ComponentVersion(ci), kAuthVersion);
    for (const int16_t s : std::initializer_list<int16_t>{kComponentOpenSelect, kComponentCloseSelect,
                                                          kComponentCanDoSelect, kComponentVersionSelect,
                                                          kAuthGetAuthenticationInfoSelect,
                                                          kAuthReplaceCredentialsSelect})
      EXPECT_EQ(ComponentCanDo(ci, s), 1) << s;
    EXPECT_EQ(ComponentCanDo(ci, kComponentTargetSelect), 0);
    EXPECT_EQ(HostCloseComponent(ci), 0);
  }
}

TEST_F(AuthTest, BasicCredentialSources) {
  const std::string mediaLine = "Authorization: Basic dXNlcjpwdw==\r\n";  // user:pw
  // Credentials given with the call are answered and cached; the next call
  // for the host and realm answers from the cache without asking.
  Answer a = Ask(kAuthProtocolRTSP, "h", "user:pw", kAuthCredentialsGiven | 0);
  EXPECT_EQ(a.err, kErrParam) << "flag 16 needs a challenge stored first";
  ComponentInstance ci = 0;
  ASSERT_EQ(HostOpenDefaultComponent(kAuthComponentType, kAuthProtocolRTSP, &ci), 0);
  ASSERT_EQ(AskOn(ci, "h", kBasicMedia, kAuthRecordOnly).err, 0);
  a = AskOn(ci, "h", "user:pw", kAuthCredentialsGiven);
  EXPECT_EQ(a.err, 0);
  EXPECT_EQ(a.scheme, kAuthSchemeBasic);
  EXPECT_EQ(a.header, mediaLine);
  HostCloseComponent(ci);
  a = Ask(kAuthProtocolRTSP, "h", kBasicMedia, 0);
  EXPECT_EQ(a.header, mediaLine);
  EXPECT_EQ(dialog_.count, 0);

  // Nothing cached for another host: an empty user name and password,
  // without asking; asked again after a failure, the user is not allowed
  // to be prompted, then answers, then cancels.
  a = Ask(kAuthProtocolRTSP, "other", kBasicMedia, 0);
  EXPECT_EQ(a.err, 0);
  EXPECT_EQ(a.header, "Authorization: Basic Og==\r\n");
  EXPECT_EQ(Ask(kAuthProtocolRTSP, "other", kBasicMedia, kAuthCredentialsFailed).err, kErrAuthMayNotPrompt);
  lmstest::Host().SetMayPromptUser(true);
  dialog_.user = "u2";
  dialog_.password = "p2";
  a = Ask(kAuthProtocolRTSP, "other", kBasicMedia, kAuthCredentialsFailed);
  EXPECT_EQ(a.err, 0);
  EXPECT_EQ(a.header, "Authorization: Basic dTI6cDI=\r\n");
  EXPECT_EQ(dialog_.count, 1);
  EXPECT_EQ(dialog_.templateName, kAuthUserPasswordDialog);
  EXPECT_EQ(dialog_.prompt, "Log in to Media on other");
  EXPECT_EQ(dialog_.prefilledUser, "");
  EXPECT_EQ(dialog_.focus, kAuthDialogUserItem);
  // The new entry replaced the empty one.
  EXPECT_EQ(Ask(kAuthProtocolRTSP, "other", kBasicMedia, 0).header, "Authorization: Basic dTI6cDI=\r\n");
  // A long realm from the server stays inside the prompt's buffer.
  const std::string longRealm = "WWW-Authenticate: Basic realm=\"" + std::string(300, 'r') + "\"";
  EXPECT_EQ(Ask(kAuthProtocolRTSP, "far", longRealm.c_str(), kAuthCredentialsFailed).err, 0);
  EXPECT_EQ(dialog_.prompt.size(), 223u);
  EXPECT_EQ(dialog_.prompt.rfind("Log in to rrr", 0), 0u);
  dialog_.cancel = true;
  EXPECT_EQ(Ask(kAuthProtocolRTSP, "other", kBasicMedia, kAuthCredentialsFailed).err, kErrAuthCancelled);
  EXPECT_EQ(dialog_.count, 3);
  EXPECT_EQ(Ask(kAuthProtocolRTSP, "other", kBasicMedia, 0).header, "Authorization: Basic Og==\r\n")
      << "the refused entry went";

  // Forgetting answers 0 with an empty header; the protocols keep apart.
  a = Ask(kAuthProtocolRTSP, "h", kBasicMedia, kAuthForget);
  EXPECT_EQ(a.err, 0);
  EXPECT_EQ(a.header, "");
  EXPECT_EQ(Ask(kAuthProtocolRTSP, "h", kBasicMedia, 0).header, "Authorization: Basic Og==\r\n");
  EXPECT_EQ(Ask(kAuthProtocolHTTP, "other", kBasicMedia, 0).header, "Authorization: Basic Og==\r\n");

  // Replacement credentials go first only with their flag.
  ASSERT_EQ(HostOpenDefaultComponent(kAuthComponentType, kAuthProtocolRTSP, &ci), 0);
  ASSERT_EQ(AuthHReplaceCredentials(ci, "rep", "lace", 0), 0);
  EXPECT_EQ(AskOn(ci, "other", kBasicMedia, 0).header, "Authorization: Basic Og==\r\n") << "the cache wins";
  ASSERT_EQ(AuthHReplaceCredentials(ci, "rep", "lace", kAuthReplacementFirst), 0);
  EXPECT_EQ(AskOn(ci, "other", kBasicMedia, 0).header, "Authorization: Basic cmVwOmxhY2U=\r\n");
  HostCloseComponent(ci);
  EXPECT_EQ(dialog_.count, 3);
}

TEST_F(AuthTest, ProxyChallengesUseTheStoredProxyCredentials) {
  unsigned char user[256], password[256];
  CToPString("proxyuser", user);
  CToPString("proxypass", password);
  ASSERT_EQ(LMSSetUserCredentials(kAuthProtocolHTTP, 0, 0, user, password), 0);
  const char* challenge = "Proxy-Authenticate: Basic realm=\"px\"";
  Answer a = Ask(kAuthProtocolHTTP, "a.example", challenge, 0);
  EXPECT_EQ(a.err, 0);
  EXPECT_EQ(a.header, "Proxy-Authorization: Basic cHJveHl1c2VyOnByb3h5cGFzcw==\r\n");
  // The entry is the proxy's, whatever host is behind it.
  CToPString("changed", password);
  ASSERT_EQ(LMSSetUserCredentials(kAuthProtocolHTTP, 0, 0, user, password), 0);
  EXPECT_EQ(Ask(kAuthProtocolHTTP, "b.example", challenge, 0).header, a.header);
  // Without stored credentials a proxy challenge asks.
  ASSERT_EQ(LMSSetUserCredentials(kAuthProtocolRTSP, 0, 0, nullptr, nullptr), 0);
  EXPECT_EQ(Ask(kAuthProtocolRTSP, "a.example", challenge, 0).err, kErrAuthMayNotPrompt);
  LMSSetUserCredentials(kAuthProtocolHTTP, 0, 0, nullptr, nullptr);
}

TEST_F(AuthTest, StoredChallengesAndDigestCounts) {
  ComponentInstance ci = 0;
  ASSERT_EQ(HostOpenDefaultComponent(kAuthComponentType, kAuthProtocolRTSP, &ci), 0);
  Answer a = AskOn(ci, "h", nullptr, kAuthUseStored);
  EXPECT_EQ(a.err, 0);
  EXPECT_EQ(a.scheme, kAuthSchemeNone) << "nothing stored";
  EXPECT_EQ(AskOn(ci, "h", nullptr, kAuthRecordOnly).err, kErrParam);
  ASSERT_EQ(AskOn(ci, "h", kDigestMedia, kAuthRecordOnly).err, 0);
  ASSERT_EQ(AskOn(ci, "h", kBasicMedia, kAuthRecordOnly).err, 0);
  a = AskOn(ci, "h", "u:p", kAuthUseStored | kAuthCredentialsGiven, "/x", "PLAY");
  EXPECT_EQ(a.err, 0);
  EXPECT_EQ(a.scheme, kAuthSchemeDigest) << "the weaker Basic did not replace Digest";
  EXPECT_EQ(a.header.rfind("Authorization: Digest username=\"u\", realm=\"Media\", nonce=\"abc123\", uri=\"/x\", ", 0),
            0u)
      << a.header;
  // A null scheme-out, URI and method are allowed.
  Handle h = LMSNewHandle(0, 0, nullptr);
  EXPECT_EQ(AuthHGetAuthenticationInfo(ci, "h", nullptr, nullptr, nullptr, kAuthUseStored, nullptr, h), 0);
  const std::string cached(*h, HostHandleSize(h));
  EXPECT_EQ(cached.rfind("Authorization: Digest username=\"u\", realm=\"Media\", nonce=\"abc123\", uri=\"\", ", 0), 0u)
      << "the cached user, an empty URI: " << cached;
  LMSDisposeHandle(h);
  HostCloseComponent(ci);

  // The nonce count goes up per nonce and starts again with a new one;
  // every answer has its own client nonce.
  const char* qop = "WWW-Authenticate: Digest realm=\"Media\", nonce=\"n1\", qop=\"auth\"";
  const char* qop2 = "WWW-Authenticate: Digest realm=\"Media\", nonce=\"n2\", qop=\"auth\"";
  std::set<std::string> cnonces;
  auto nc = [&](const std::string& header) {
    const size_t at = header.find("nc=");
    const size_t c = header.find("cnonce=\"");
    if (c != std::string::npos) cnonces.insert(header.substr(c + 8, 8));
    return at == std::string::npos ? std::string() : header.substr(at + 3, 8);
  };
  EXPECT_EQ(nc(Ask(kAuthProtocolRTSP, "h", qop, 0).header), "00000001");
  EXPECT_EQ(nc(Ask(kAuthProtocolRTSP, "h", qop, 0).header), "00000002");
  EXPECT_EQ(nc(Ask(kAuthProtocolRTSP, "h", qop, 0).header), "00000003");
  EXPECT_EQ(nc(Ask(kAuthProtocolRTSP, "h", qop2, 0).header), "00000001");
  EXPECT_EQ(nc(Ask(kAuthProtocolRTSP, "h", qop2, 0).header), "00000002");
  EXPECT_EQ(cnonces.size(), 5u);
  for (const std::string& c : cnonces) EXPECT_EQ(c.find_first_not_of("0123456789abcdef"), std::string::npos) << c;

  // Injected lines are refused wherever credentials come from.
  EXPECT_EQ(Ask(kAuthProtocolRTSP, "h", "WWW-Authenticate: Basic realm=\"x\"", 0).err, 0);
  ASSERT_EQ(HostOpenDefaultComponent(kAuthComponentType, kAuthProtocolRTSP, &ci), 0);
  ASSERT_EQ(AskOn(ci, "h", kDigestMedia, kAuthRecordOnly).err, 0);
  EXPECT_EQ(AskOn(ci, "h", "a\r\nX-Evil: 1:pw", kAuthCredentialsGiven).err, kErrParam);
  EXPECT_EQ(AskOn(ci, "h", "a\"b:pw", kAuthCredentialsGiven).err, kErrParam);
  HostCloseComponent(ci);
  lmstest::Host().SetMayPromptUser(true);
  dialog_.user = "x";
  dialog_.password = "p\r\nX-Evil: 1";
  EXPECT_EQ(Ask(kAuthProtocolRTSP, "h", kBasicMedia, kAuthCredentialsFailed).err, kErrParam);
  EXPECT_EQ(Ask(kAuthProtocolRTSP, "h", "WWW-Authenticate: Digest realm=\"a\"\"b\", nonce=\"n\"", 0).err, kErrParam);
}

TEST_F(AuthTest, FTPPasswords) {
  lmstest::Host().SetMayPromptUser(true);
  dialog_.password = "secret";
  Answer a = Ask(kAuthProtocolHTTP, "h", "ftp://bob@h/x", 0);
  EXPECT_EQ(a.err, 0);
  EXPECT_EQ(a.scheme, kAuthSchemeFTP);
  EXPECT_EQ(a.header, "secret");
  EXPECT_EQ(dialog_.templateName, kAuthURLPasswordDialog);
  EXPECT_EQ(dialog_.prompt, "Password for bob@h");
  EXPECT_EQ(dialog_.focus, kAuthDialogPasswordItem);
  // The user name compares ignoring case; another user is asked again.
  EXPECT_EQ(Ask(kAuthProtocolHTTP, "h", "ftp://BOB@h/y", 0).header, "secret");
  EXPECT_EQ(dialog_.count, 1);
  EXPECT_EQ(Ask(kAuthProtocolHTTP, "h", "ftp://bob@h/y", kAuthForget).header, "");
  dialog_.password = "two\r\nDELE x";
  EXPECT_EQ(Ask(kAuthProtocolHTTP, "h", "ftp://bob@h/y", 0).err, kErrParam) << "no command through the password";
  EXPECT_EQ(Ask(kAuthProtocolHTTP, "h", "ftp://bob%0d%0aQUIT@h/y", 0).err, kErrParam);
  EXPECT_EQ(Ask(kAuthProtocolHTTP, "h", "not a url", 0).err, kErrParam);
}

TEST_F(AuthTest, HostKeys) {
  char key[64];
  struct {
    const char* url;
    const char* key;
  } cases[] = {
      {"rtsp://127.0.0.1/a", "127.0.0.1"},          {"rtsp://127.0.0.1:554/a", "127.0.0.1"},
      {"rtsp://u:p@127.0.0.1:8554/a", "127.0.0.1:8554"}, {"http://Host.Example:8080/", "Host.Example:8080"},
      {"https://h/", "h"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(AuthHostKeyFromURL(c.url, key, sizeof key), 0) << c.url;
    EXPECT_STREQ(key, c.key);
  }
  EXPECT_EQ(AuthHostKeyFromURL("mailto:x", key, sizeof key), kErrParam);
  EXPECT_EQ(AuthHostKeyFromURL("http://averyveryverylonghostname/", key, 8), kErrParam);
}

// ---------------------------------------------------------------------------
// Whole exchanges against the strict server
// ---------------------------------------------------------------------------
class StrictServer {
 public:
  explicit StrictServer(const std::vector<std::string>& options) {
    port_ = peers::FreePort();
    log_ = dir_.path() + "/server.log";
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(LMS_SOURCE_DIR) + "/tests/peers/digest_server.py",
                                     "--port", std::to_string(port_), "--user", "tester", "--password",
                                     "c0rrect horse"};
    argv.insert(argv.end(), options.begin(), options.end());
    up_ = daemon_.Start(argv, log_, port_);
  }
  bool up() const { return up_; }
  uint16_t port() const { return port_; }
  // The log lines of requests (the connection probes log nothing).
  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    const std::string text = peers::ReadFile(log_);
    for (size_t at = 0; at < text.size();) {
      size_t e = text.find('\n', at);
      if (e == std::string::npos) e = text.size();
      if (text.compare(at, 10, "{\"method\":") == 0) lines.push_back(text.substr(at, e - at));
      at = e + 1;
    }
    return lines;
  }

 private:
  lmstest::TempDir dir_;
  std::string log_;
  uint16_t port_ = 0;
  bool up_ = false;
  peers::Daemon daemon_;
};

// What a client that keeps the challenge does for each request: rebuild the
// authorization for its own method, and after a 401 keep the new challenge
// and send the request again (with the retry flag from the second 401 on).
struct Client {
  int fd = -1;
  int cseq = 0;
  std::string host;       // the cache key
  std::string challenge;  // the 401's challenge lines, kept
  std::vector<int> statuses;

  bool Connect(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = peers::Loopback(port);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  std::string Reply() {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      if (!peers::WaitReadable(fd, 10000)) return got;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, size_t(n));
    }
    return got;
  }
  static std::string ChallengeLines(const std::string& reply) {
    std::string lines;
    for (size_t at = reply.find("\r\n"); at != std::string::npos && at + 2 < reply.size();) {
      const size_t e = reply.find("\r\n", at + 2);
      const std::string line = reply.substr(at + 2, e - at - 2);
      if (AuthIsChallengeHeader(line)) lines += line + "\r\n";
      at = e;
    }
    return lines;
  }
  std::string Authorization(const std::string& method, const std::string& uri, uint32_t flags, ComponentResult* err) {
    *err = 0;
    if (challenge.empty()) return "";
    ComponentInstance ci = 0;
    if (HostOpenDefaultComponent(kAuthComponentType, kAuthProtocolRTSP, &ci) != 0) return "";
    Handle h = LMSNewHandle(0, 0, nullptr);
    *err = AuthHGetAuthenticationInfo(ci, host.c_str(), uri.c_str(), method.c_str(), challenge.c_str(), flags, nullptr,
                                      h);
    std::string text(*h, HostHandleSize(h));
    LMSDisposeHandle(h);
    HostCloseComponent(ci);
    return text;
  }
  // Sends until the reply is not a 401 (at most four times); its status.
  int Request(const std::string& method, const std::string& uri) {
    uint32_t flags = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
      ComponentResult err = 0;
      const std::string auth = Authorization(method, uri, flags, &err);
      if (err != 0) return int(err);
      const std::string request =
          method + " " + uri + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) + "\r\n" + auth + "\r\n";
      if (!peers::SendAll(fd, request)) return -1;
      const std::string reply = Reply();
      const int status = reply.size() > 12 ? std::stoi(reply.substr(9, 3)) : -1;
      statuses.push_back(status);
      if (status != 401) return status;
      if (!challenge.empty()) flags = kAuthCredentialsFailed;  // the second 401 in a row
      challenge = ChallengeLines(reply);
    }
    return 401;
  }
};

std::string Field(const std::string& line, const std::string& name) {
  const std::string key = "\"" + name + "\": \"";
  const size_t at = line.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return line.substr(from, line.find('"', from) - from);
}

TEST_F(AuthTest, ExchangesWithAStrictServer) {
  if (!peers::FindProgram("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  struct {
    const char* what;
    std::vector<std::string> options;
    const char* scheme;
    bool counted;  // nc and cnonce expected
    bool rotates;  // the nonce goes stale after two answers
  } cases[] = {
      {"Basic", {"--mode", "basic"}, "Basic", false, false},
      {"RFC 2069 Digest", {"--mode", "digest"}, "Digest", false, false},
      {"RFC 2617 Digest, qop=auth", {"--mode", "digest", "--qop", "auth,auth-int", "--opaque", "0p4qu3"}, "Digest",
       true, false},
      {"MD5-sess", {"--mode", "digest", "--qop", "auth", "--algorithm", "MD5-sess"}, "Digest", true, false},
      {"Basic and Digest on two lines", {"--mode", "both-lines", "--qop", "auth"}, "Digest", true, false},
      {"Basic and Digest on one line", {"--mode", "both-one-line"}, "Digest", false, false},
      {"a nonce that goes stale", {"--mode", "digest", "--qop", "auth", "--stale-after", "2"}, "Digest", true, true},
  };
  const std::vector<std::string> methods = {"DESCRIBE", "SETUP", "PLAY", "GET_PARAMETER", "TEARDOWN"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AuthClearCredentialCache();
    lmstest::Host().SetMayPromptUser(true);
    dialog_ = DialogScript{};
    dialog_.user = "tester";
    dialog_.password = "c0rrect horse";
    StrictServer server(c.options);
    ASSERT_TRUE(server.up());
    Client client;
    ASSERT_TRUE(client.Connect(server.port()));
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/secure";
    client.host = "127.0.0.1:" + std::to_string(server.port());
    for (const std::string& method : methods) {
      const std::string uri = method == "SETUP" ? base + "/stream=0" : base;
      EXPECT_EQ(client.Request(method, uri), 200) << method;
    }
    // One dialog, after the empty credentials were refused; never again,
    // not even when the nonce went stale.
    EXPECT_EQ(dialog_.count, 1);
    EXPECT_EQ(dialog_.prompt, "Log in to peer-test on " + client.host);
    const std::vector<std::string> log = server.Requests();
    ASSERT_GE(log.size(), methods.size() + 2);
    EXPECT_EQ(Field(log[0], "verdict"), "no credentials");
    EXPECT_EQ(Field(log[1], "verdict"), std::string(c.scheme) == "Basic" ? "wrong credentials" : "wrong response")
        << "the empty credentials come first";
    int ok = 0, stale = 0;
    std::vector<std::string> counts;
    std::set<std::string> cnonces;
    for (const std::string& line : log) {
      const std::string verdict = Field(line, "verdict");
      if (verdict == "stale nonce") ++stale;
      if (verdict != "ok") continue;
      ++ok;
      EXPECT_EQ(Field(line, "scheme"), c.scheme) << line;
      if (c.counted) {
        counts.push_back(Field(line, "nc"));
        cnonces.insert(Field(line, "cnonce"));
      } else {
        EXPECT_EQ(line.find("\"nc\""), std::string::npos) << line;
      }
    }
    EXPECT_EQ(ok, int(methods.size()));
    if (c.counted) {
      EXPECT_EQ(cnonces.size(), methods.size()) << "a client nonce per request";
      const std::vector<std::string> expected =
          c.rotates ? std::vector<std::string>{"00000001", "00000002", "00000001", "00000002", "00000001"}
                  : std::vector<std::string>{"00000001", "00000002", "00000003", "00000004", "00000005"};
      EXPECT_EQ(counts, expected);
      if (c.rotates) {
        EXPECT_EQ(stale, 2);
      }
    }
  }
  // The password stayed in memory: nothing under the stand-in root holds it.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(env_.root())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(peers::ReadFile(entry.path().string()).find("c0rrect horse"), std::string::npos) << entry.path();
  }
}

}  // namespace
