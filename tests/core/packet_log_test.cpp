// Packet logs: the preferences that switch them on, the header written
// into the log folder, the reference handed to the conductor, rows written
// through it and read back from the file, and who owns the log.
#include "core/packet_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/log_ref.h"
#include "core/library.h"
#include "core/logs.h"
#include "core/pres_api.h"
#include "core/prefs.h"
#include "core/presentation.h"
#include "core/user_agent.h"
#include "core/memory.h"
#include "tests/core/fixtures/test_conductor.h"
#include "tests/support/host_env.h"

namespace {

namespace fs = std::filesystem;
namespace tc = testconductor;

class PacketLog : public ::testing::Test {
 protected:
  void SetUp() override {
    lmstest::Host().UnregisterAll();
    lmstest::Host().ClearPreferences();
    tc::Register();
  }
  void TearDown() override {
    while (*LMSGetPresentationList() != nullptr) LMSDisposePresentation((*LMSGetPresentationList())->id, 0);
    lmstest::Host().ClearPreferences();
    lmstest::Host().UnregisterAll();
  }

  uint32_t NewPresentation() {
    static const char url[] = "rtsp://127.0.0.1/x";
    LMSNewPresentationParams params{};
    params.version = 1;
    params.flags = kPresFlagReceive | kPresFlagNoView;
    LMSPresDataInfo info{uint32_t(sizeof url - 1), 0};
    uint32_t id = 0;
    EXPECT_EQ(LMSNewPresentation(tc::kSubtype, const_cast<char*>(url), &info, &params, &id), 0);
    return id;
  }
  // The reference the conductor was given with SetInfo 'logi', or null.
  const LogRef* GivenReference() const {
    for (const tc::Call& c : tc::S().calls)
      if (c.selector == kConductorSetInfoSelect && c.slots.size() >= 3 && FourCC(c.slots[1]) == kInfoPacketLog) {
        EXPECT_EQ(c.slots[0], 0u) << "stream 0";
        return reinterpret_cast<const LogRef*>(c.slots[2]);
      }
    return nullptr;
  }
  fs::path LogFolder() const { return fs::path(env_.root()) / "drive_c" / "LMSLogs"; }
  std::vector<fs::path> PacketLogFiles() const {
    std::vector<fs::path> files;
    if (!fs::exists(LogFolder())) return files;
    for (const auto& e : fs::directory_iterator(LogFolder()))
      if (e.path().filename().string().rfind("LMS", 0) == 0) files.push_back(e.path());
    return files;
  }
  // The entries of the one packet log file (each ended by CR LF).
  std::vector<std::string> ReadEntries() const {
    const std::vector<fs::path> files = PacketLogFiles();
    EXPECT_EQ(files.size(), 1u);
    if (files.size() != 1) return {};
    std::ifstream in(files[0], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> entries;
    size_t at = 0;
    for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
      entries.push_back(text.substr(at, end - at));
    EXPECT_EQ(at, text.size()) << "every entry ends with a line end";
    return entries;
  }

  static void SetInfoText(std::optional<std::string> text) {
    if (!text) return;
    HostAtomContainer c = nullptr;
    ASSERT_EQ(HostNewAtomContainer(&c), 0);
    ASSERT_EQ(HostAtomInsertChild(c, kHostAtomRoot, kPacketLogInfoPref, 1, 0, int32_t(text->size()), text->data(),
                                  nullptr),
              0);
    ASSERT_EQ(HostSetPreference(kPacketLogInfoPref, c), 0);
    HostDisposeAtomContainer(c);
  }

  lmstest::HostEnvironment env_;
};

std::string UserAgent() {
  char* agent = nullptr;
  EXPECT_EQ(LMSGetUserAgent(0, &agent), 0);
  std::string s = agent != nullptr ? agent : "";
  LMSDisposePtr(agent);
  return s;
}

TEST_F(PacketLog, PreferencesSwitchItOnAndTheHeaderIsWritten) {
  struct Row {
    const char* name;
    std::vector<uint8_t> pklg;  // empty: no preference
    std::optional<std::string> info;
    bool file;
    FourCC kind;  // 0: the conductor gets no reference
    const char* logType;
    bool infoLine;
  } rows[] = {
      {"full, with information", {3, 0, 0, 0}, "site=test\tbuild 7", true, kLogKindFull, "logtype=full", true},
      {"abbreviated, empty information", {1, 0, 0, 0}, "", true, kLogKindAbbreviated, "logtype=abbrev", false},
      {"on without an 'lnfo' preference: header only", {3, 0, 0, 0}, std::nullopt, true, 0, "logtype=full", false},
      {"full bit alone: off", {2, 0, 0, 0}, "x", false, 0, nullptr, false},
      {"a two-byte preference: off", {3, 0}, "x", false, 0, nullptr, false},
      {"an eight-byte preference: off", {3, 0, 0, 0, 3, 0, 0, 0}, "x", false, 0, nullptr, false},
      {"no preference: off", {}, "x", false, 0, nullptr, false},
  };
  const std::string agent = UserAgent();
  ASSERT_FALSE(agent.empty());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    lmstest::Host().ClearPreferences();
    tc::Register();
    if (!r.pklg.empty()) {
      ASSERT_EQ(WritePreferenceRecord(kPacketLogPref, r.pklg.data(), int32_t(r.pklg.size())), 0);
    }
    SetInfoText(r.info);
    const uint64_t before = HostMicrosecondClock();
    const uint32_t id = NewPresentation();
    ASSERT_NE(id, 0u);
    const LogRef* given = GivenReference();
    EXPECT_EQ(given != nullptr, r.kind != 0);
    LMSPresentationRecord* p = LMSPresFind(id);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->packetLogOwned != 0, r.file);
    if (given != nullptr) {
      EXPECT_EQ(given, &p->packetLog);
      EXPECT_EQ(given->tag, kLogRefTag);
      EXPECT_NE(given->log, nullptr);
      EXPECT_EQ(given->kind, r.kind);
      EXPECT_EQ(given->flags, kLogRefOn);
      EXPECT_EQ(given->streamId, 0u);
      EXPECT_GE(given->startTime, before);
      EXPECT_LE(given->startTime, HostMicrosecondClock());
    }
    ASSERT_EQ(LMSDisposePresentation(id, 0), 0);
    if (!r.file) {
      EXPECT_TRUE(PacketLogFiles().empty());
      continue;
    }
    const std::vector<std::string> entries = ReadEntries();
    ASSERT_EQ(entries.size(), r.infoLine ? 7u : 6u);
    EXPECT_EQ(entries[0], kPacketLogColumns);
    EXPECT_EQ(entries[0].rfind("Text\tID\tMicroSecs\t", 0), 0u);
    std::string zeros;
    for (int i = 0; i < 36; ++i) zeros += "\t0";
    EXPECT_EQ(entries[1], zeros);
    EXPECT_EQ(entries[2], "version=1");
    EXPECT_EQ(entries[3], r.logType);
    EXPECT_EQ(entries[4], "appname=" + agent);
    EXPECT_EQ(entries[5].rfind("freemem=", 0), 0u);
    EXPECT_GT(std::stoull(entries[5].substr(8)), 0u);
    if (r.infoLine) {
      EXPECT_EQ(entries[6], *r.info);
    }
    for (const fs::path& f : PacketLogFiles()) {
      EXPECT_TRUE(std::regex_match(f.filename().string(), std::regex(R"(LMS\d{6} \d{8,9}\.txt)")))
          << f.filename();
      fs::remove(f);
    }
  }
}

TEST_F(PacketLog, RowsWrittenThroughTheReferenceAreReadBack) {
  const uint32_t on = kPacketLogOn | kPacketLogFull;
  ASSERT_EQ(WritePreferenceRecord(kPacketLogPref, &on, sizeof on), 0);
  SetInfoText("via rtsp://admin:hunter2@cam.test/live");
  const uint32_t id = NewPresentation();
  const LogRef* given = GivenReference();
  ASSERT_NE(given, nullptr);
  // A receiver keeps its own copy with its stream id.
  LogRef mine = *given;
  mine.streamId = 77;
  ASSERT_EQ(LogRef_Printf(&mine, "RTP\t%u\t%llu\t%d\t%u\t%u\t%u", mine.streamId,
                          static_cast<unsigned long long>(mine.startTime + 40), 0, 65535u, 4000000000u, 1400u),
            0);
  const std::string redirect = "moved to rtsp://user:pa55@other.test/live\t302";
  ASSERT_EQ(LogRef_WriteRow(&mine, redirect.data(), redirect.size()), 0);
  LogRef stopped = mine;
  stopped.tag = 0;
  EXPECT_EQ(LogRef_Printf(&stopped, "never written"), 0);
  EXPECT_FALSE(LogRef_IsActive(&stopped));
  LogRef noLog = mine;
  noLog.log = nullptr;
  EXPECT_EQ(LogRef_WriteRow(&noLog, "never", 5), 0);
  EXPECT_EQ(LogRef_WriteRow(nullptr, "never", 5), 0);
  ASSERT_EQ(LMSDisposePresentation(id, 0), 0);

  const std::vector<std::string> entries = ReadEntries();
  ASSERT_EQ(entries.size(), 9u);
  EXPECT_EQ(entries[6], "via rtsp://admin:***@cam.test/live");
  EXPECT_EQ(entries[7], "RTP\t77\t" + std::to_string(mine.startTime + 40) + "\t0\t65535\t4000000000\t1400");
  EXPECT_EQ(entries[8], "moved to rtsp://user:***@other.test/live\t302");
  for (const std::string& e : entries) {
    EXPECT_EQ(e.find("hunter2"), std::string::npos);
    EXPECT_EQ(e.find("never"), std::string::npos);
  }
}

TEST_F(PacketLog, AReferenceGivenLaterIsPassedOnAndNotOwned) {
  const uint32_t id = NewPresentation();
  EXPECT_EQ(GivenReference(), nullptr) << "logging is off";
  LMSLog log = nullptr;
  ASSERT_EQ(LMSNewLog("mine", kLMSLogLineEnd, &log), 0);
  LogRef ref{kLogRefTag, log, kLogKindConnection, kLogRefOn, HostMicrosecondClock(), 0};
  ASSERT_EQ(LMSPresSetInfo(id, 0, kInfoPacketLog, &ref), 0);
  EXPECT_EQ(GivenReference(), &ref);
  const LMSPresentationRecord* p = LMSPresFind(id);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->packetLog.log, nullptr);
  EXPECT_EQ(p->packetLogOwned, 0);
  ASSERT_EQ(LMSDisposePresentation(id, 0), 0);
  EXPECT_EQ(log->refCount.load(), 1) << "the presentation did not release it";
  EXPECT_EQ(LMSReleaseLog(log), 0);
}

TEST_F(PacketLog, ALogThatCannotBeMadeLeavesThePresentationStanding) {
  const uint32_t on = kPacketLogOn;
  ASSERT_EQ(WritePreferenceRecord(kPacketLogPref, &on, sizeof on), 0);
  SetInfoText("x");
  fs::create_directories(LogFolder().parent_path());
  std::ofstream(LogFolder()) << "a file where the log folder should be";
  const uint32_t id = NewPresentation();
  ASSERT_NE(id, 0u);
  EXPECT_EQ(GivenReference(), nullptr);
  const LMSPresentationRecord* p = LMSPresFind(id);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->packetLog.log, nullptr);
  EXPECT_EQ(p->packetLogOwned, 0);
  EXPECT_EQ(LMSPresSetUpPacketLog(const_cast<LMSPresentationRecord*>(p)) == kErrNone, false);
  ASSERT_EQ(LMSDisposePresentation(id, 0), 0);
  fs::remove(LogFolder());
}

}  // namespace
