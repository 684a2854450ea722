// Authentication in the RTSP session: the GStreamer server's protected
// mounts with Basic and Digest (credentials from the URL, each request's
// own Authorization line on the wire), a wrong password refused after the
// bound, and a strict scripted Digest server that checks the uri of every
// request and lets a nonce go stale under PLAY; credentials stay behind
// when a redirect leaves the server. No password reaches a log.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "control/rtsp_session.h"
#include "inet/auth.h"
#include "platform/win32/win32.h"
#include "tests/control/rtsp_session_support.h"
#include "tests/peers/rtsp_peer.h"

namespace {

using namespace sessiontest;

constexpr const char* kUser = "viewer";
constexpr const char* kPassword = "peer-secret-1";

// Answers the password dialog with the given credentials, and counts.
struct DialogScript {
  std::string user, password;
  int count = 0;
  static INT_PTR Respond(void* context, HMODULE, const char*, const char* name, DLGPROC proc, LPARAM param) {
    auto* self = static_cast<DialogScript*>(context);
    if (std::string(name) != kAuthUserPasswordDialog) return -1;
    ++self->count;
    const LMSWinDialogItem items[] = {
        {kAuthDialogUserItem, ""}, {kAuthDialogPasswordItem, ""}, {kAuthDialogPromptItem, "^0 ^1"}};
    return LMSWin_RunDialog(proc, param, items, 3, &Drive, self);
  }
  static void Drive(void* context, HWND dialog) {
    auto* self = static_cast<DialogScript*>(context);
    SetDlgItemTextA(dialog, kAuthDialogUserItem, self->user.c_str());
    SetDlgItemTextA(dialog, kAuthDialogPasswordItem, self->password.c_str());
    LMSWin_DialogPress(dialog, IDOK);
  }
};

// Every file under the stand-in root, read whole.
std::string EverythingUnder(const std::string& root) {
  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.is_regular_file()) all += peers::ReadFile(entry.path().string());
  return all;
}

class RTSPSessionAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    int16_t result = -1;
    ASSERT_EQ(lmstest::Host().LoadExtension(lmstest::LibraryPath().c_str(), &result), 0);
    AuthClearCredentialCache();
    LMSWin_SetDialogResponder(&DialogScript::Respond, &dialog_);
    lmstest::Host().SetMayPromptUser(true);
    lmstest::Host().SetDebugKey("lms_dynamic_config", "0");
    lmstest::Host().SetDebugKey("lms_log_connection", "1");
  }
  void TearDown() override {
    h_.reset();
    LMSWin_SetDialogResponder(nullptr, nullptr);
    lmstest::Host().SetMayPromptUser(false);
    AuthClearCredentialCache();
  }
  RTSPSession* s() { return h_->session; }
  void Preroll() {
    const int64_t zero = 0;
    ASSERT_EQ(RTSPSession_Preroll(s(), 0, &zero, kFixed1), kErrNone);
  }
  bool PlayingOrFailed() {
    return h_->Drive([&] {
      return s()->requestState == kRTSPStatePrerolledPlaying || h_->Find(kConductorNoteError) != nullptr;
    }, 20000ms);
  }

  DialogScript dialog_;
  lmstest::TempDir dir_;
  std::unique_ptr<SessionHarness> h_ = std::make_unique<SessionHarness>();
};

// "REQUEST <METHOD> ... auth=<scheme>" lines of the server's log.
std::vector<std::string> MethodsAndSchemes(const peers::RTSPServer& server) {
  std::vector<std::string> out;
  for (const auto& line : server.RequestLog()) {
    if (line.rfind("REQUEST ", 0) != 0) continue;
    const std::string method = line.substr(8, line.find(' ', 8) - 8);
    out.push_back(method + " " + line.substr(line.rfind("auth=") + 5));
  }
  return out;
}

class RTSPSessionAuthPeer : public RTSPSessionAuth, public ::testing::WithParamInterface<const char*> {};

TEST_P(RTSPSessionAuthPeer, TheURLsCredentialsAnswerTheChallengeOfEveryRequest) {
  if (!peers::RTSPServer::Available()) GTEST_SKIP() << "the GStreamer RTSP server bindings are not installed";
  const std::string mode = GetParam();
  peers::RTSPServer::Options options;
  options.auth = mode;
  options.user = kUser;
  options.password = kPassword;
  peers::RTSPServer server(dir_.path(), options);
  ASSERT_TRUE(server.up()) << server.ServerLog();
  const std::string url = "rtsp://" + std::string(kUser) + ":" + kPassword + "@127.0.0.1:" +
                          std::to_string(server.port()) + "/secure/l16";
  ASSERT_EQ(h_->Open(url), kErrNone);
  Preroll();
  ASSERT_TRUE(PlayingOrFailed());
  ASSERT_EQ(s()->requestState, kRTSPStatePrerolledPlaying) << h_->Summaries();
  EXPECT_TRUE(h_->Drive([] { return World().PacketCount() >= 20; })) << h_->Summaries();
  EXPECT_EQ(dialog_.count, 0);
  const std::string scheme = mode == "basic" ? "Basic" : "Digest";
  // The server logs the requests it let through: each with its own line.
  EXPECT_EQ(MethodsAndSchemes(server),
            (std::vector<std::string>{"DESCRIBE " + scheme, "SETUP " + scheme, "PLAY " + scheme}));
  EXPECT_EQ(s()->engine->cseq, 4u);  // the first DESCRIBE was answered 401
  RTSPSession_CloseMediaConductor(s());
  RTSPSession_Dispose(s());  // the connection log is written out
  h_->session = nullptr;
  // The connection log names the URL, without its user information; no
  // file under the root holds the password.
  const std::string everything = EverythingUnder(h_->env.root());
  EXPECT_NE(everything.find("url=\"rtsp://127.0.0.1:"), std::string::npos);
  EXPECT_EQ(everything.find(kPassword), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Schemes, RTSPSessionAuthPeer, ::testing::Values("basic", "digest", "both"));

TEST_F(RTSPSessionAuth, AWrongPasswordIsRefusedAfterTheBound) {
  if (!peers::RTSPServer::Available()) GTEST_SKIP() << "the GStreamer RTSP server bindings are not installed";
  peers::RTSPServer::Options options;
  options.auth = "digest";
  options.user = kUser;
  options.password = kPassword;
  peers::RTSPServer server(dir_.path(), options);
  ASSERT_TRUE(server.up()) << server.ServerLog();
  dialog_.user = kUser;
  dialog_.password = "still-wrong";
  const std::string url =
      "rtsp://" + std::string(kUser) + ":wrong@127.0.0.1:" + std::to_string(server.port()) + "/secure/l16";
  ASSERT_EQ(h_->Open(url), kErrNone);
  Preroll();
  ASSERT_TRUE(PlayingOrFailed());
  const Note* err = h_->Find(kConductorNoteError);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->error, 401);
  EXPECT_EQ(err->fatal, 1u);
  h_->Drive([] { return false; }, 300ms);
  EXPECT_TRUE(MethodsAndSchemes(server).empty());  // none got through
  EXPECT_EQ(s()->engine->cseq, 3u);                 // three DESCRIBEs, three 401s
  EXPECT_EQ(dialog_.count, 1);  // the URL's password first, then the user's
  EXPECT_EQ(s()->mediaConductor, 0u);
}

}  // namespace

namespace {

std::string MD5(const std::string& text) {
  HostDigestContext c{};
  HostDigestInit(&c);
  HostDigestUpdate(&c, text.data(), text.size());
  uint8_t d[16];
  HostDigestFinal(&c, d);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

// A Digest parameter of an Authorization value ("" when absent).
std::string Param(const std::string& value, const std::string& name) {
  size_t at = 0;
  while ((at = value.find(name + "=", at)) != std::string::npos) {
    if (at == 0 || value[at - 1] == ' ' || value[at - 1] == ',') break;
    at += name.size();
  }
  if (at == std::string::npos) return "";
  at += name.size() + 1;
  if (value[at] == '"') return value.substr(at + 1, value.find('"', at + 1) - at - 1);
  return value.substr(at, value.find_first_of(", ", at) - at);
}

// Checks each request's Digest answer strictly (user, realm, the current
// nonce, uri equal to the request's URL, the response recomputed); the
// nonce is replaced after the SETUP, so PLAY meets a stale one first.
struct StrictDigest {
  std::string nonce = "n0000001";
  std::vector<std::string> verdicts;  // method and verdict per request
  bool offerBasicFirst = false;
  Answer Handle(const Request& r) {
    const std::string auth = r.Header("Authorization");
    std::string verdict = "none";
    bool stale = false;
    if (auth.rfind("Digest ", 0) == 0) {
      const std::string v = auth.substr(7);
      const std::string ha1 = MD5(std::string(kUser) + ":realm-x:" + kPassword);
      const std::string ha2 = MD5(r.method + ":" + Param(v, "uri"));
      const std::string expected = MD5(ha1 + ":" + Param(v, "nonce") + ":" + ha2);
      if (Param(v, "username") != kUser || Param(v, "realm") != "realm-x") {
        verdict = "who";
      } else if (Param(v, "uri") != r.url) {
        verdict = "uri " + Param(v, "uri");
      } else if (Param(v, "response") != expected) {
        verdict = "response";
      } else if (Param(v, "nonce") != nonce) {
        verdict = "stale";
        stale = true;
      } else {
        verdict = "ok";
      }
    } else if (!auth.empty()) {
      verdict = "scheme " + auth.substr(0, auth.find(' '));
    }
    verdicts.push_back(r.method + " " + verdict);
    if (verdict != "ok") {
      std::string challenges;
      if (offerBasicFirst) challenges += "WWW-Authenticate: Basic realm=\"realm-x\"\r\n";
      challenges += "WWW-Authenticate: Digest realm=\"realm-x\", nonce=\"" + nonce + "\"" +
                    (stale ? ", stale=true" : "") + "\r\n";
      return Answer(Reply(r, "401 Unauthorized", challenges));
    }
    Answer a = ScriptedRTSP::Standard(r);
    if (r.method == "SETUP") nonce = "n0000002";  // expires now
    return a;
  }
};

TEST_F(RTSPSessionAuth, DigestAnswersEachRequestsOwnURLAndAStaleNonceKeepsTheCredentials) {
  for (const bool basicFirst : {false, true}) {
    SCOPED_TRACE(basicFirst ? "Basic offered first" : "Digest only");
    h_.reset();
    AuthClearCredentialCache();
    h_ = std::make_unique<SessionHarness>();
    StrictDigest digest;
    digest.offerBasicFirst = basicFirst;
    ScriptedRTSP server([&](const Request& r) { return digest.Handle(r); });
    dialog_.user = kUser;
    dialog_.password = kPassword;
    dialog_.count = 0;
    ASSERT_EQ(h_->Open(server.URL("protected")), kErrNone);
    Preroll();
    ASSERT_TRUE(PlayingOrFailed());
    EXPECT_EQ(s()->requestState, kRTSPStatePrerolledPlaying) << h_->Summaries();
    // Nothing is cached yet: the component answers the first challenge
    // without a user, and asks the user at the second.
    EXPECT_EQ(digest.verdicts, (std::vector<std::string>{"DESCRIBE none", "DESCRIBE who", "DESCRIBE ok", "SETUP ok",
                                                         "PLAY stale", "PLAY ok"}));
    EXPECT_EQ(dialog_.count, 1);  // asked once; the stale nonce did not ask again
    EXPECT_TRUE(h_->All(kConductorNoteError).empty()) << h_->Summaries();
  }
}

TEST_F(RTSPSessionAuth, ARedirectToAnotherServerLeavesTheCredentialsBehind) {
  StrictDigest digest;
  ScriptedRTSP other;  // asks nothing
  ScriptedRTSP server([&](const Request& r) {
    if (r.method == "DESCRIBE" && r.Header("Authorization").find("Digest") == 0 &&
        digest.Handle(r).bytes.find(" 200 ") != std::string::npos)
      return Answer::Closing(Reply(r, "302 Moved", "Location: " + other.URL("elsewhere") + "\r\n"));
    return digest.Handle(r);
  });
  dialog_.user = kUser;
  dialog_.password = kPassword;
  ASSERT_EQ(h_->Open(server.URL("protected")), kErrNone);
  Preroll();
  ASSERT_TRUE(PlayingOrFailed());
  EXPECT_EQ(s()->requestState, kRTSPStatePrerolledPlaying) << h_->Summaries();
  ASSERT_FALSE(other.requests().empty());
  for (const auto& r : other.requests()) EXPECT_EQ(r.Header("Authorization"), "") << r.method;
  EXPECT_EQ(s()->authorization, nullptr);
}

}  // namespace
