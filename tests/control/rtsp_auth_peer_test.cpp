// A 401 from the GStreamer RTSP server's protected mounts answered through
// the authentication component and the message engine: Basic, Digest, and
// both offered (Digest is taken); a wrong password is refused again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/rtsp_engine.h"
#include "core/memory.h"
#include "inet/auth.h"
#include "inet/auth_challenge.h"
#include "tests/control/rtsp_test_support.h"
#include "tests/peers/rtsp_peer.h"

namespace {

using rtsptest::EngineHarness;

// The test's own credentials for the server it starts.
constexpr const char* kUser = "viewer";
constexpr const char* kPassword = "peer-secret-1";

// Every WWW-Authenticate line of a reply head, each ending in CR LF.
std::vector<std::string> ChallengeLines(const std::string& headers) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < headers.size()) {
    size_t end = headers.find("\r\n", start);
    if (end == std::string::npos) end = headers.size();
    const std::string line = headers.substr(start, end - start);
    if (line.size() > 17 && strncasecmp(line.c_str(), "WWW-Authenticate:", 17) == 0) out.push_back(line);
    start = end + 2;
  }
  return out;
}

struct Answer {
  ComponentResult err = 0;
  FourCC scheme = 0;
  std::string header;
};

// What the session does with a 401: record every challenge, then answer
// with the given credentials for this request's method and URL.
Answer Respond(const std::string& headers, const std::string& url, const char* method, const std::string& credentials) {
  Answer a;
  char host[300] = {};
  EXPECT_EQ(AuthHostKeyFromURL(url.c_str(), host, sizeof host), 0);
  ComponentInstance ci = 0;
  EXPECT_EQ(HostOpenDefaultComponent(kAuthComponentType, kAuthProtocolRTSP, &ci), 0);
  const auto lines = ChallengeLines(headers);
  EXPECT_FALSE(lines.empty()) << headers;
  for (const auto& line : lines)
    EXPECT_EQ(AuthHGetAuthenticationInfo(ci, host, url.c_str(), method, line.c_str(), kAuthRecordOnly, nullptr,
                                         nullptr),
              0);
  Handle h = LMSNewHandle(0, 0, nullptr);
  a.err = AuthHGetAuthenticationInfo(ci, host, url.c_str(), method, credentials.c_str(), kAuthCredentialsGiven,
                                     &a.scheme, h);
  a.header.assign(*h, HostHandleSize(h));
  LMSDisposeHandle(h);
  HostCloseComponent(ci);
  return a;
}

class RTSPAuthPeer : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!peers::RTSPServer::Available()) GTEST_SKIP() << "the GStreamer RTSP server bindings are not installed";
    int16_t result = -1;
    ASSERT_EQ(lmstest::Host().LoadExtension(lmstest::LibraryPath().c_str(), &result), 0);
    AuthClearCredentialCache();
  }
  void TearDown() override { AuthClearCredentialCache(); }
  lmstest::HostEnvironment env_;
  lmstest::TempDir dir_;
};

TEST_P(RTSPAuthPeer, ChallengeIsAnsweredAndAWrongPasswordRefused) {
  const std::string mode = GetParam();
  peers::RTSPServer::Options options;
  options.auth = mode;
  options.user = kUser;
  options.password = kPassword;
  peers::RTSPServer server(dir_.path(), options);
  ASSERT_TRUE(server.up()) << server.ServerLog();
  const std::string url = server.URL("secure/pcmu");

  EngineHarness h;
  ASSERT_EQ(h.Connect(url), 0);
  // The open mount stays open.
  const rtsptest::Event* r = h.Request(kRTSPMethodDescribe, server.URL("pcmu"), "Accept: application/sdp\r\n");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->status, 200u);

  r = h.Request(kRTSPMethodDescribe, url, "Accept: application/sdp\r\n");
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->status, 401u);
  const std::string challenge = r->headers;

  // A wrong password gets 401 again.
  Answer wrong = Respond(challenge, url, "DESCRIBE", std::string(kUser) + ":not-" + kPassword);
  ASSERT_EQ(wrong.err, 0);
  r = h.Request(kRTSPMethodDescribe, url, "Accept: application/sdp\r\n" + wrong.header);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->status, 401u);
  AuthClearCredentialCache();

  Answer right = Respond(challenge, url, "DESCRIBE", std::string(kUser) + ":" + kPassword);
  ASSERT_EQ(right.err, 0);
  EXPECT_EQ(right.scheme, mode == "basic" ? kAuthSchemeBasic : kAuthSchemeDigest) << right.header;
  EXPECT_EQ(right.header.rfind(mode == "basic" ? "Authorization: Basic " : "Authorization: Digest ", 0), 0u)
      << right.header;
  r = h.Request(kRTSPMethodDescribe, url, "Accept: application/sdp\r\n" + right.header);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->status, 200u) << r->headers;
  EXPECT_NE(r->body.find("a=rtpmap:0 PCMU/8000"), std::string::npos) << r->body;
  // The password never reached the server's log in the clear.
  EXPECT_EQ(server.ServerLog().find(kPassword), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Schemes, RTSPAuthPeer, ::testing::Values("basic", "digest", "both"));

}  // namespace
