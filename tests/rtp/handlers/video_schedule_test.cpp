// The video handler's frame choice, catch-up window and lateness test as
// tables over plain frame lists (no host).
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "rtp/handlers/video_schedule.h"

namespace {

constexpr int64_t kSecond = 600;

// Frames written as a string, one letter per frame 1/10 s apart: K key,
// P other, L lost chunk, E empty (no data, not lost).
std::vector<SHVideoFrameView> Frames(const std::string& s, int64_t step = kSecond / 10) {
  std::vector<SHVideoFrameView> out;
  for (size_t i = 0; i < s.size(); ++i)
    out.push_back(SHVideoFrameView{int64_t(i) * step, s[i] == 'K' || s[i] == 'P', s[i] == 'L', s[i] == 'K'});
  return out;
}

// Runs of one letter: {'L', 1}, {'P', 14}, {'K', 1} is "L", 14 P, "K".
std::string Runs(std::initializer_list<std::pair<char, size_t>> runs) {
  std::string out;
  for (const auto& [c, n] : runs) out.append(n, c);
  return out;
}

SHVideoChoice Choose(const std::vector<SHVideoFrameView>& frames, SHVideoKeyWait* w, bool noKeyWait = false) {
  return SHVideo_ChooseFrame(noKeyWait, 2 * kSecond, w, [&](uint32_t i, SHVideoFrameView* v) {
    if (i >= frames.size()) return false;
    *v = frames[i];
    return true;
  });
}

TEST(VideoSchedule, TheFrameChoiceWaitsUpToTwoSecondsForAKeyFrame) {
  struct Case {
    const char* name;
    std::string frames;
    SHVideoKeyWait wait;
    bool noKeyWait;
    int chosen;  // -1: none
    bool waitingAfter;
  };
  const std::vector<Case> cases = {
      {"the first frame with data", "EPPK", {}, false, 1, false},
      // A loss, non-key frames, and 1.5 s later a key frame: resume there.
      {"a key frame inside the wait", Runs({{'P', 1}, {'L', 1}, {'P', 14}, {'K', 1}, {'P', 1}}), {}, false, 0, false},
      {"after a loss at the head", Runs({{'L', 1}, {'P', 14}, {'K', 1}, {'P', 1}}), {}, false, 15, false},
      // Only non-key frames for more than 2 s: the first after the loss.
      {"no key frame before the deadline", Runs({{'L', 1}, {'P', 25}}), {}, false, 1, false},
      {"the frames run out", "LPPP", {}, false, 1, false},
      {"a second loss restarts the wait", "LPPLPPK", {}, false, 6, false},
      {"only losses", "LLL", {}, false, -1, true},
      {"a flush waits from the first frame", "PPPK", {false, true, 0}, false, 3, false},
      {"no key wait takes the first frame with data", "LEPK", {}, true, 2, false},
      {"nothing", "", {}, false, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SHVideoKeyWait w = c.wait;
    const SHVideoChoice choice = Choose(Frames(c.frames), &w, c.noKeyWait);
    EXPECT_EQ(choice.chosen ? int(choice.index) : -1, c.chosen);
    EXPECT_EQ(w.waiting, c.waitingAfter);
    EXPECT_FALSE(w.flushed);
  }
  // The deadline counts from the loss: a frame exactly two seconds after
  // it is still passed over, one later ends the wait.
  SHVideoKeyWait w{};
  EXPECT_EQ(Choose(Frames(Runs({{'L', 1}, {'P', 20}, {'K', 1}})), &w).index, 21u);
  w = SHVideoKeyWait{};
  EXPECT_EQ(Choose(Frames(Runs({{'L', 1}, {'P', 21}, {'K', 1}})), &w).index, 1u);
}

TEST(VideoSchedule, TheCatchUpWindowKeepsAtMostThirtyOneFramesFromTheLastKey) {
  struct Case {
    std::string frames;
    int64_t start;
  };
  const std::vector<Case> cases = {
      // Forty frames with only the first a key frame: nine are cut.
      {Runs({{'K', 1}, {'P', 39}}), 9},
      {Runs({{'K', 1}, {'P', 30}}), 0},
      {Runs({{'K', 1}, {'P', 31}}), 1},
      {Runs({{'P', 10}, {'K', 1}, {'P', 5}}), 10},
      {"PPP", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    SHVideoWindow w = kSHVideoNoWindow;
    for (size_t i = 0; i < c.frames.size(); ++i) SHVideo_WindowAdd(&w, uint32_t(i), c.frames[i] == 'K', kSHVideoCatchUpWindow);
    EXPECT_EQ(w.start, c.start);
    EXPECT_LE(int64_t(c.frames.size()) - w.start, 31);
  }
}

TEST(VideoSchedule, LatenessAgainstTheDecompressorOrTheReadyFrames) {
  const int64_t threshold = SHVideo_LatenessThreshold(90000);
  EXPECT_EQ(threshold, 9000) << "a tenth of a second in the stream's scale";
  EXPECT_EQ(SHVideo_LatenessThreshold(5), 1);
  const int64_t second = 100000;
  EXPECT_FALSE(SHVideo_IsLate(second + threshold, threshold, &second, nullptr));
  EXPECT_TRUE(SHVideo_IsLate(second + threshold + 1, threshold, &second, nullptr));
  const int64_t due = 50000;
  EXPECT_FALSE(SHVideo_IsLate(due + threshold, threshold, nullptr, &due));
  EXPECT_TRUE(SHVideo_IsLate(due + threshold + 1, threshold, nullptr, &due));
  EXPECT_FALSE(SHVideo_IsLate(INT64_MAX, threshold, nullptr, nullptr));
  const int64_t early = INT64_MIN;
  EXPECT_TRUE(SHVideo_IsLate(0, threshold, nullptr, &early)) << "saturating, not wrapping";
}

}  // namespace
