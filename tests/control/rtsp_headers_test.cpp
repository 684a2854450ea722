// The RTSP vocabulary: header builders and parsers against real server
// values and hostile numbers, the URL schemes, and the choice of
// connection descriptor under the settings of a fresh stand-in root.
#include "control/rtsp_headers.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "core/memory.h"
#include "core/text_buf.h"
#include "core/transport_settings.h"
#include "tests/support/host_env.h"

namespace {

std::string Text(TextBuf* b) {
  std::string out;
  if (TextBuf_Lock(b) != kErrNone) return out;
  out.assign(TextBuf_Data(b), TextBuf_TextLength(b));
  TextBuf_Unlock(b);
  return out;
}

class RTSPHeaders : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(TextBuf_InitText(0, &buf_), kErrNone); }
  void TearDown() override { TextBuf_Dispose(&buf_); }
  std::string Range(uint32_t scale, int64_t start, int64_t end) {
    TextBuf_Reset(&buf_);
    EXPECT_EQ(AddRangeHeader(&buf_, scale, start, end), kErrNone);
    return Text(&buf_);
  }

  lmstest::HostEnvironment env_;
  TextBuf buf_{};
};

TEST_F(RTSPHeaders, RangeIsSecondsWithSixDecimalsAndAnOpenEnd) {
  EXPECT_EQ(Range(600, 600, 0x7fffffff), "Range: npt=1.000000-\r\n");
  EXPECT_EQ(Range(600, 600, 0x7fffffffffffffff), "Range: npt=1.000000-\r\n");
  EXPECT_EQ(Range(600, 600, 1200), "Range: npt=1.000000-2.000000\r\n");
  EXPECT_EQ(Range(90000, 45000, 0x7fffffff), "Range: npt=0.500000-\r\n");
  // Beyond any real time the value is held at 10^15 s.
  EXPECT_EQ(Range(1, INT64_MAX - 1, 0x7fffffff), "Range: npt=1000000000000000.000000-\r\n");
  TextBuf_Reset(&buf_);
  EXPECT_EQ(AddRangeHeader(&buf_, 0, 600, 1200), kErrParam);
  EXPECT_EQ(Text(&buf_), "");
}

// A comma-decimal locale made for this test (LOCPATH), so the check does
// not depend on what the machine has generated. The C library keeps the
// locale path for the life of the process, so the locale is used in a
// child that reports what it wrote and leaves without its exit handlers.
TEST_F(RTSPHeaders, NumbersIgnoreACommaDecimalLocale) {
  lmstest::TempDir dir;
  const std::string command = "localedef -i de_DE -f UTF-8 " + dir.path() + "/de_DE.UTF-8 >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "localedef or the de_DE locale source is not installed";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    setenv("LOCPATH", dir.path().c_str(), 1);
    std::string report = "no locale";
    if (locale_t german = newlocale(LC_ALL_MASK, "de_DE.UTF-8", nullptr)) {
      uselocale(german);
      char printed[32];
      std::snprintf(printed, sizeof printed, "%f", 1.5);
      TextBuf range;
      TextBuf_InitText(0, &range);
      AddRangeHeader(&range, 600, 900, 1500);
      char seconds[kRTSPSecondsTextSize];
      RTSPFormatSeconds(2.0, seconds);
      double parsed = 0;
      const bool ok = RTSPParseSeconds("2.5", 3, 100, &parsed);
      report = std::string(printed) + "|" + Text(&range) + "|" + seconds + "|" + (ok && parsed == 2.5 ? "2.5" : "?");
    }
    [[maybe_unused]] const ssize_t n = ::write(out[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string report;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) report.append(buf, size_t(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The locale was in effect (printf writes a comma); ours still write '.'.
  EXPECT_EQ(report, "1,500000|Range: npt=1.500000-2.500000\r\n|2.000000|2.5");
}

TEST_F(RTSPHeaders, SecondsFromServersAreBounded) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  } cases[] = {
      {"2.000000", true, 2.0}, {"0", true, 0}, {" 10", true, 10}, {".5", true, 0.5},
      {"1e3", true, 1},        {"nan", false, 0}, {"NaN", false, 0}, {"inf", false, 0}, {"-1", false, 0},
      {"+1", false, 0},        {"", false, 0}, {"x", false, 0}, {"99999999999999999999", false, 0},
      {"1,5", true, 1},  // the number ends at the comma
  };
  for (const auto& c : cases) {
    double v = -7;
    EXPECT_EQ(RTSPParseSeconds(c.text, uint32_t(std::strlen(c.text)), 32767, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  char text[kRTSPSecondsTextSize];
  for (double hostile : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    RTSPFormatSeconds(hostile, text);
    EXPECT_STREQ(text, "0.000000");
  }
  RTSPFormatSeconds(-1e300, text);
  EXPECT_STREQ(text, "-1000000000000000.000000");
}

TEST_F(RTSPHeaders, OtherBuilders) {
  ASSERT_EQ(AddTransportHeader(&buf_, "RTP/AVP", 6970, 6971), kErrNone);
  ASSERT_EQ(AddBandwidthHeader(&buf_, 4294967295u), kErrNone);
  EXPECT_EQ(Text(&buf_), "Transport: RTP/AVP;client_port=6970-6971\r\nBandwidth: 4294967295\r\n");
  // A transport text with a line break is never written.
  EXPECT_EQ(AddTransportHeader(&buf_, "RTP/AVP\r\nX: 1", 1, 2), kErrParam);
  // The language list of the library's table, or its error and no line.
  TextBuf_Reset(&buf_);
  const LMSErr language = AddAcceptLanguageHeader(&buf_, 1);
  if (language == kErrNone) {
    EXPECT_EQ(Text(&buf_).rfind("Accept-Language: ", 0), 0u) << Text(&buf_);
  } else {
    EXPECT_EQ(Text(&buf_), "");
  }
  TextBuf_Reset(&buf_);
  EXPECT_NE(AddAcceptLanguageHeader(&buf_, 30000), kErrNone);
  EXPECT_EQ(Text(&buf_), "");
  char* name = nullptr;
  ASSERT_EQ(RTSPMethodName(kRTSPMethodGetParameter, &name), kErrNone);
  EXPECT_STREQ(name, "GET_PARAMETER");
  LMSDisposePtr(name);
  EXPECT_EQ(RTSPMethodName(FCC("xxxx"), &name), kErrParam);
  EXPECT_EQ(name, nullptr);
}

TEST_F(RTSPHeaders, TransportValuesRealAndHostile) {
  struct Case {
    const char* value;
    uint32_t flags;
    FourCC lower;
    uint16_t client, server;
    uint32_t first, count;
    const char* source;
  } cases[] = {
      {"RTP/AVP/TCP;unicast;interleaved=0-1", 8, kNetTypeTCP, 0, 0, 0, 2, nullptr},
      // The GStreamer server's and VLC's real replies.
      {"RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=4D900C91;mode=\"PLAY\"", 8, kNetTypeTCP, 0, 0, 0, 2, nullptr},
      {"RTP/AVP/UDP;unicast;client_port=6970-6971;server_port=50000-50001;ssrc=1A2B3C4D;mode=play", 3, kNetTypeUDP,
       6970, 50000, 0, 0, nullptr},
      {"RTP/AVP;unicast;client_port=6970-6971;server_port=6972-6973", 3, kNetTypeUDP, 6970, 6972, 0, 0, nullptr},
      {"rtp/avp/tcp;interleaved=3", 8, kNetTypeTCP, 0, 0, 3, 1, nullptr},
      {"RTP/AVP/TCP;interleaved=4-3", 8, kNetTypeTCP, 0, 0, 4, 1, nullptr},
      {"RTP/AVP;unicast;source=127.0.0.9;interleaved=6-7", 12, kNetTypeUDP, 0, 0, 6, 2, "127.0.0.9"},
      // Hostile numbers.
      {"RTP/AVP;server_port=99999-100000;client_port=0-1", 0, kNetTypeUDP, 0, 0, 0, 0, nullptr},
      {"RTP/AVP;server_port=65535", 2, kNetTypeUDP, 0, 65535, 0, 0, nullptr},
      {"RTP/AVP;client_port=184467440737095516160", 0, kNetTypeUDP, 0, 0, 0, 0, nullptr},
      {"RTP/AVP/TCP;interleaved=0-4000000000", 8, kNetTypeTCP, 0, 0, 0, 2, nullptr},
      {"RTP/AVP/TCP;interleaved=0-99999999999999999999999", 8, kNetTypeTCP, 0, 0, 0, 2, nullptr},
      {"RTP/AVP/TCP;interleaved=256-257", 0, kNetTypeTCP, 0, 0, 0, 0, nullptr},
      {"RTP/AVP/TCP;interleaved=-1", 0, kNetTypeTCP, 0, 0, 0, 0, nullptr},
      {"RTP/AVP/TCP;interleaved=255-300", 8, kNetTypeTCP, 0, 0, 255, 2, nullptr},
      // A source by name, or anything but a dotted address, is ignored.
      {"RTP/AVP;source=evil.example;server_port=5000", 2, kNetTypeUDP, 0, 5000, 0, 0, nullptr},
      {"RTP/AVP;source=127.0.0.256", 0, kNetTypeUDP, 0, 0, 0, 0, nullptr},
      {"RTP/AVP;source=127.0.0.1/x", 0, kNetTypeUDP, 0, 0, 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    const std::string headers = std::string("CSeq: 3\r\nTransport: ") + c.value + "\r\nSession: 1\r\n\r\n";
    RTSPTransportInfo info{};
    ASSERT_EQ(ParseTransportHeader(headers.data(), uint32_t(headers.size()), &info), kErrNone) << c.value;
    EXPECT_EQ(info.flags, c.flags) << c.value;
    EXPECT_EQ(info.lowerTransport, c.lower) << c.value;
    EXPECT_EQ(info.clientPort, c.client) << c.value;
    EXPECT_EQ(info.serverPort, c.server) << c.value;
    if (c.flags & kTransportHasInterleaved) {
      EXPECT_EQ(info.firstChannel, c.first) << c.value;
      EXPECT_EQ(info.channelCount, c.count) << c.value;
    }
    if (c.source) {
      ASSERT_NE(info.source, nullptr) << c.value;
      EXPECT_STREQ(info.source, c.source);
    } else {
      EXPECT_EQ(info.source, nullptr) << c.value;
    }
    RTSPTransportInfo_Dispose(&info);
  }
  RTSPTransportInfo info{};
  const char* none = "CSeq: 3\r\n\r\n";
  EXPECT_EQ(ParseTransportHeader(none, uint32_t(std::strlen(none)), &info), kErrParam);
}

TEST_F(RTSPHeaders, RTPInfoEntriesOneAtATime) {
  // The GStreamer server's value for two streams (it sends no ssrc).
  const std::string value =
      "url=rtsp://127.0.0.1:8554/av/stream=0;seq=20389;rtptime=2684022563, "
      "url=rtsp://127.0.0.1:8554/av/stream=1;seq=7;rtptime=4294967295;ssrc=3735928559;interleaved=2-3";
  const char* cursor = nullptr;
  RTPInfoEntry e{};
  ASSERT_TRUE(NextRTPInfoEntry(value.data(), uint32_t(value.size()), &cursor, &e));
  EXPECT_EQ(std::string(e.url, e.urlLength), "rtsp://127.0.0.1:8554/av/stream=0");
  EXPECT_TRUE(e.hasSeq && e.hasRTPTime);
  EXPECT_FALSE(e.hasSSRC || e.hasInterleaved);
  EXPECT_EQ(e.seq, 20389u);
  EXPECT_EQ(e.rtpTime, 2684022563u);
  ASSERT_TRUE(NextRTPInfoEntry(value.data(), uint32_t(value.size()), &cursor, &e));
  EXPECT_EQ(std::string(e.url, e.urlLength), "rtsp://127.0.0.1:8554/av/stream=1");
  EXPECT_EQ(e.rtpTime, 4294967295u);
  EXPECT_EQ(e.ssrc, 3735928559u);
  EXPECT_TRUE(e.hasInterleaved);
  EXPECT_EQ(e.firstChannel, 2u);
  EXPECT_EQ(e.channelCount, 2u);
  EXPECT_FALSE(NextRTPInfoEntry(value.data(), uint32_t(value.size()), &cursor, &e));
  EXPECT_FALSE(NextRTPInfoEntry(value.data(), uint32_t(value.size()), &cursor, &e));
}

TEST_F(RTSPHeaders, DynamicRate) {
  struct Case {
    const char* value;
    uint32_t flags, rate, rtt;
  } cases[] = {
      {"64000;rtt=120", 3, 64000, 120}, {"64000", 0, 0, 0},          {"64000;", 1, 64000, 0},
      {";rtt=5", 2, 0, 5},              {"99999999999;rtt=x", 0, 0, 0}, {" 7 ;rtt=4294967295", 3, 7, 4294967295u},
  };
  for (const auto& c : cases) {
    RTSPDynamicRateInfo info{};
    ASSERT_EQ(ParseDynamicRateHeader(c.value, uint32_t(std::strlen(c.value)), &info), kErrNone);
    EXPECT_EQ(info.flags, c.flags) << c.value;
    EXPECT_EQ(info.rate, c.rate) << c.value;
    EXPECT_EQ(info.roundTripTime, c.rtt) << c.value;
  }
}

TEST_F(RTSPHeaders, SchemesAndUserInformation) {
  struct Case {
    const char* url;
    LMSErr check;
    LMSErr normalizeError;
    const char* normal;
  } cases[] = {
      {"rtsp://host/a", kErrNone, kErrNone, "rtsp://host/a"},
      {"RTSP://host/a", kErrNone, kErrNone, "RTSP://host/a"},
      {"rtspu://host/a", kErrStreamBadData, kErrNone, "rtspu://host/a"},
      {"rtsphttp://host/a", kErrNone, kErrNone, "RTSP://host/a"},
      {"http://host:80/a", kErrStreamBadData, kErrNone, "RTSP://host:80/a"},
      {"host/a", kErrStreamBadData, kErrStreamBadData, nullptr},
  };
  for (const auto& c : cases) {
    const uint32_t n = uint32_t(std::strlen(c.url));
    EXPECT_EQ(CheckRTSPScheme(c.url, n), c.check) << c.url;
    char* out = nullptr;
    EXPECT_EQ(NormalizeRTSPURL(c.url, n, &out), c.normalizeError) << c.url;
    if (c.normal) {
      ASSERT_NE(out, nullptr);
      EXPECT_STREQ(out, c.normal);
    }
    LMSDisposePtr(out);
  }
  struct Strip {
    const char* url;
    const char* stripped;
    const char* userInfo;
  } strips[] = {
      {"rtsp://user:pa@ss@host:554/a@b", "rtsp://host:554/a@b", "user:pa@ss"},
      {"rtsp://user@host/a", "rtsp://host/a", "user"},
      {"rtsp://host/a@b", "rtsp://host/a@b", nullptr},
      {"rtsp://host", "rtsp://host", nullptr},
      {"no scheme@here", "no scheme@here", nullptr},
  };
  for (const auto& s : strips) {
    char* url = nullptr;
    char* info = nullptr;
    ASSERT_EQ(RTSPStripUserInfo(s.url, uint32_t(std::strlen(s.url)), &url, &info), kErrNone);
    EXPECT_STREQ(url, s.stripped);
    if (s.userInfo) {
      ASSERT_NE(info, nullptr);
      EXPECT_STREQ(info, s.userInfo);
    } else {
      EXPECT_EQ(info, nullptr);
    }
    LMSDisposePtr(url);
    LMSDisposePtr(info);
  }
}

std::vector<unsigned char> PStr(const std::string& s) {
  std::vector<unsigned char> p(256, 0);
  p[0] = uint8_t(s.size());
  std::memcpy(p.data() + 1, s.data(), s.size());
  return p;
}

struct Descriptor {
  FourCC type = 0;
  uint16_t port = 0;
  std::string host;  // or the URL of an 'http' descriptor
  uint32_t kind = 0;
};

Descriptor Describe(NetInitInfoHead* d, uint32_t kind) {
  Descriptor out;
  out.kind = kind;
  if (d == nullptr) return out;
  out.type = d->type;
  EXPECT_EQ(NetInitInfo_Check(d, d->totalSize, 0, kNetMaxNameTCP), kErrNone) << "too small or not terminated";
  if (d->type == kNetTypeHTTP) {
    auto* h = reinterpret_cast<NetInitInfoHTTP*>(d);
    out.port = h->defaultPort;
    out.host = NetInitInfo_URL(h);
  } else {
    auto* n = reinterpret_cast<NetInitInfo*>(d);
    out.port = n->remote.port;
    out.host = NetInitInfo_RemoteName(n);
    EXPECT_EQ(n->local.size, 32u);
    EXPECT_EQ(n->local.type, d->type);
    EXPECT_EQ(n->local.family, kNetFamilyIPv4);
    EXPECT_EQ(n->local.port, 0);
  }
  LMSDisposePtr(reinterpret_cast<Ptr>(d));
  return out;
}

Descriptor Make(const char* url, uint32_t flags) {
  NetInitInfoHead* d = nullptr;
  uint32_t kind = 0;
  const LMSErr e = MakeConnectionInfo(url, flags, &d, &kind, nullptr);
  EXPECT_EQ(e, kErrNone) << url;
  return Describe(d, kind);
}

Descriptor MakeFor(const char* url, uint32_t flags, FourCC protocol, uint16_t port) {
  NetInitInfoHead* d = nullptr;
  uint32_t kind = 0;
  RTSPTransportConfig config{protocol, port, {0, 0}};
  EXPECT_EQ(MakeConnectionInfoForConfig(url, flags, &d, &kind, nullptr, &config), kErrNone) << url;
  return Describe(d, kind);
}

constexpr uint32_t kBoth = kConnectionMayUseProxy | kConnectionMayUseTunnel;

TEST_F(RTSPHeaders, DescriptorPrecedence) {
  // Nothing saved yet: the saved transport reads 'udp ' 554.
  Descriptor d = Make("rtsp://media.test/a", kBoth);
  EXPECT_EQ(d.type, kNetTypeTCP);
  EXPECT_EQ(d.host, "media.test");
  EXPECT_EQ(d.port, 554);
  EXPECT_EQ(d.kind, 0u);
  // User information never reaches the descriptor.
  EXPECT_EQ(Make("rtsp://u:secret@media.test:8554/a", kBoth).host, "media.test");
  EXPECT_EQ(Make("rtspu://media.test/a", kBoth).type, kNetTypeUDP);
  // The tunnel scheme: the whole URL, default port 0.
  d = Make("rtsphttp://u:secret@media.test/a", kBoth);
  EXPECT_EQ(d.type, kNetTypeHTTP);
  EXPECT_EQ(d.host, "rtsphttp://media.test/a");
  EXPECT_EQ(d.port, 0);
  EXPECT_EQ(d.kind, kConnectionKindTunnel);
  // Without bit 16 the tunnel scheme is a direct connection.
  EXPECT_EQ(Make("rtsphttp://media.test/a", kConnectionMayUseProxy).type, kNetTypeTCP);

  // A saved 'udp ' 7070 sends RTSP to 7070 unless the URL names a port.
  ASSERT_EQ(LMSSetCurrentTransport(FCC("udp "), 7070, kSetCurrentAlsoPort), kErrNone);
  EXPECT_EQ(Make("rtsp://media.test/a", kBoth).port, 7070);
  EXPECT_EQ(Make("rtsp://media.test:9000/a", kBoth).port, 9000);

  // An RTSP proxy (default port 554) unless the host is excluded.
  ASSERT_EQ(LMSSetProxy(FCC("rtsp"), 0, kProxyEnabled, 0, PStr("proxy.test").data()), kErrNone);
  d = Make("rtsp://media.test/a", kBoth);
  EXPECT_EQ(d.host, "proxy.test");
  EXPECT_EQ(d.port, 554);
  EXPECT_EQ(d.kind, kConnectionKindProxy);
  EXPECT_EQ(Make("rtsp://media.test/a", kConnectionMayUseTunnel).host, "media.test");
  ASSERT_EQ(LMSSetNoProxyList("*.test", 0, 0), kErrNone);
  d = Make("rtsp://media.test/a", kBoth);
  EXPECT_EQ(d.host, "media.test");
  EXPECT_EQ(d.kind, 0u);

  // A saved 'http' transport wins over the proxy, with its port.
  ASSERT_EQ(LMSSetCurrentTransport(FCC("http"), 8080, kSetCurrentAlsoPort), kErrNone);
  d = Make("rtsp://media.test/a", kBoth);
  EXPECT_EQ(d.type, kNetTypeHTTP);
  EXPECT_EQ(d.port, 8080);
}

TEST_F(RTSPHeaders, ForcedHTTPAndConfigurations) {
  lmstest::Host().SetDebugKey("lms_force_http", "1");
  Descriptor d = Make("rtsp://media.test/a", kBoth);
  EXPECT_EQ(d.type, kNetTypeHTTP);
  EXPECT_EQ(d.port, 0);
  lmstest::Host().SetDebugKey("lms_force_http", nullptr);

  d = MakeFor("rtsp://media.test/a", kBoth, FCC("http"), 80);
  EXPECT_EQ(d.type, kNetTypeHTTP);
  EXPECT_EQ(d.port, 80);
  d = MakeFor("rtsp://media.test/a", kBoth, FCC("udp "), 7070);
  EXPECT_EQ(d.type, kNetTypeTCP);
  EXPECT_EQ(d.port, 7070);
  EXPECT_EQ(MakeFor("rtsp://media.test:554/a", kBoth, FCC("udp "), 7070).port, 554);
  NetInitInfoHead* out = nullptr;
  uint32_t kind = 0;
  RTSPTransportConfig bad{FCC("tcp "), 554, {0, 0}};
  EXPECT_EQ(MakeConnectionInfoForConfig("rtsp://media.test/a", kBoth, &out, &kind, nullptr, &bad), kErrParam);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(MakeConnectionInfo("rtsp:///a", kBoth, &out, &kind, nullptr), kErrStreamBadData);
  EXPECT_EQ(MakeConnectionInfo("not a url", kBoth, &out, &kind, nullptr), kErrStreamBadData);
  EXPECT_EQ(out, nullptr);
  // A host name longer than a descriptor can carry.
  const std::string longHost = "rtsp://" + std::string(300, 'h') + "/a";
  EXPECT_EQ(MakeConnectionInfo(longHost.c_str(), kBoth, &out, &kind, nullptr), kErrStreamBadData);
}

}  // namespace
