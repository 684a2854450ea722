// The HTTP data handler's bandwidth test against paced nginx locations and
// a chunked scripted server: which schedules report, what, and how long
// the call takes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/bandwidth_test_schedule.h"
#include "tests/inet/http_test_support.h"
#include "tests/peers/nginx_peer.h"
#include "tests/peers/peers.h"

namespace {

using namespace httptest;
using namespace std::chrono_literals;

// Collects what the bandwidth test delivers. The schedule carries this object's address as its
// refcon, so one static callback serves every run and the object must outlive the call.
struct Reports {
  int count = 0;
  LMSBandwidthReport last{};
  std::string local, remote;
  static int32_t Callback(int32_t, FourCC notice, const LMSBandwidthReport* report, uintptr_t refcon) {
    auto* r = reinterpret_cast<Reports*>(refcon);
    EXPECT_EQ(notice, kLMSBandwidthTestNotice);
    ++r->count;
    r->last = *report;
    // Assigning the report copies only its address pointers. The texts go into strings of their
    // own, so the checks made after the call do not depend on how long the callback's memory
    // lives.
    r->local = report->localAddress;
    r->remote = report->remoteAddress;
    return 0;
  }
};

// Lays out a variable-length schedule in a zeroed byte vector. Room for at least one step is kept
// even when the list is empty, while count still says 0. The vector has to stay alive until the
// test call returns, as the call gets a bare pointer into it.
std::vector<uint8_t> Schedule(Reports* reports, int64_t durationMs, const std::vector<LMSBandwidthTestStep>& steps) {
  std::vector<uint8_t> bytes(LMSBandwidthTestScheduleSize(uint32_t(steps.size() ? steps.size() : 1)));
  auto* s = reinterpret_cast<LMSBandwidthTestSchedule*>(bytes.data());
  s->callback = &Reports::Callback;
  s->refcon = reinterpret_cast<uintptr_t>(reports);
  s->durationMilliseconds = durationMs;
  s->count = uint32_t(steps.size());
  for (size_t i = 0; i < steps.size(); ++i) s->steps[i] = steps[i];
  return bytes;
}

class BandwidthTest : public HandlerTest {};

TEST_F(BandwidthTest, ReportsOnceAStepHasItsBytesOverItsTime) {
  lmstest::TempDir dir;
  peers::Nginx::Options options;
  options.patternBytes = 400000;
  peers::Nginx nginx(dir.path(), options);
  ASSERT_TRUE(nginx.up());
  peers::ScriptedServer chunked([](int fd, peers::ScriptedServer& self) {
    if (self.ReadRequest(fd).empty()) return;
    peers::SendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Forty chunks of 4096 bytes (1000 in hex), 50 ms apart, make 163840 bytes in about two
    // seconds. The row's step of 50000 bytes is therefore passed, and the missing length is the
    // reason for no report.
    for (int i = 0; i < 40 && !self.stopping(); ++i) {
      if (!peers::SendAll(fd, "1000\r\n" + std::string(4096, 'c') + "\r\n")) return;
      std::this_thread::sleep_for(50ms);
    }
    peers::SendAll(fd, "0\r\n\r\n");
  });
  struct Row {
    const char* name;
    std::string url;
    int64_t duration;
    std::vector<LMSBandwidthTestStep> steps;
    int reports;
    uint64_t minBytes, minMs;
    std::chrono::milliseconds within;
  };
  // A step is bytes, then milliseconds. At 40 kB/s, 100000 bytes take about 2.5 s, which is over
  // the 2000 ms asked for. 45000 bytes take only about 1.1 s, so that row has to go on to its
  // second step. In 500 ms only some 20000 of 300000 bytes can arrive.
  const std::vector<Row> rows = {
      {"paced: the step is met", nginx.url("/paced/pattern.bin"), 10000, {{100000, 2000}}, 1, 100000, 2000, 5s},
      {"fast: too quick to measure", nginx.url("/pattern.bin"), 10000, {{100000, 2000}}, 0, 0, 0, 3s},
      {"the deadline comes first", nginx.url("/paced/pattern.bin"), 500, {{300000, 2000}}, 0, 0, 0, 2s},
      {"the second step is met", nginx.url("/paced/pattern.bin"), 10000, {{45000, 2000}, {100000, 1000}}, 1, 100000,
       1000, 5s},
      // At 40 kB/s five million bytes need 125 s: more than the time left.
      {"a large step the time left cannot take", nginx.url("/paced/pattern.bin"), 30000,
       {{100000, 10000}, {5000000, 1000}}, 0, 0, 0, 6s},
      {"without a length nothing is reported", "http://127.0.0.1:" + std::to_string(chunked.port()) + "/c", 5000,
       {{50000, 100}}, 0, 0, 0, 4s},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ComponentInstance ci = OpenURL(row.url);
    Reports reports;
    std::vector<uint8_t> schedule = Schedule(&reports, row.duration, row.steps);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(DataHBandwidthTest(ci, kLMSBandwidthTestSelector, schedule.data()), 0);
    // The upper bound matters most for the large step: 6 s against a duration of 30 s shows that
    // the call gives up early instead of waiting for its deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - began, row.within);
    EXPECT_EQ(reports.count, row.reports);
    if (row.reports) {
      EXPECT_GE(reports.last.bytesReceived, row.minBytes);
      EXPECT_GE(reports.last.milliseconds, row.minMs);
      EXPECT_EQ(reports.local, "127.0.0.1");
      EXPECT_EQ(reports.remote, "127.0.0.1");
    }
    Close(ci);
  }
}

TEST_F(BandwidthTest, SchedulesAreCheckedBeforeAnythingRuns) {
  ComponentInstance ci = OpenURL("http://127.0.0.1:1/never.mov");
  Reports reports;
  std::vector<uint8_t> one = Schedule(&reports, 1000, {{10, 10}});
  EXPECT_EQ(DataHBandwidthTest(ci, FCC("othr"), one.data()), kErrDataHUnknownSelector);
  // The buffer has room for one step, so the refusal comes from the count of 0 and not from a
  // short block.
  std::vector<uint8_t> none = Schedule(&reports, 1000, {});
  EXPECT_EQ(DataHBandwidthTest(ci, kLMSBandwidthTestSelector, none.data()), kErrParam);
  // All 65 steps really are in the buffer; it is their number that is refused.
  std::vector<LMSBandwidthTestStep> tooMany(65, {10, 10});
  std::vector<uint8_t> many = Schedule(&reports, 1000, tooMany);
  EXPECT_EQ(DataHBandwidthTest(ci, kLMSBandwidthTestSelector, many.data()), kErrParam);
  // A null schedule answers like an unknown selector, not like a bad parameter.
  EXPECT_EQ(DataHBandwidthTest(ci, kLMSBandwidthTestSelector, nullptr), kErrDataHUnknownSelector);
  EXPECT_EQ(reports.count, 0);
}

}  // namespace
