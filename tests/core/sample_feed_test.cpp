// Sample records and the sample feed, against a scripted stream handler
// that behaves as the base handler does on answer 0: it keeps the data
// reference it was given and gives it back through the release procedure
// later, never keeping the record pointer. Pool counts prove that every
// record, holder and chain is freed exactly once.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/component_frame.h"
#include "core/memory.h"
#include "core/msgblock.h"
#include "core/sample_feed.h"
#include "core/stream_handler_interface.h"
#include "tests/support/host_env.h"

namespace {

// Drives the feed with a small handler component whose H_Queue answers from the gAnswers script
// and notes in gTaken what it accepts. A test gives records to SampleFeed_Submit; a busy answer
// (-111) leaves a record pending in the feed, and later submits or SampleFeed_Drain offer it again
// ahead of newer ones. Script and results are globals that SetUp resets. The references in gTaken
// have to be given back through ReleaseTaken before it is cleared, or they are lost. TearDown lets
// go of everything and then compares the pool count.
struct Taken {
  std::string bytes;
  uint32_t flags;
  int64_t time;
  uint32_t descriptionID;
  std::string description;
  uint32_t timingID;
  SampleReleaseProc release;
  void* refcon;
};

// The handler's script: answers in turn (0 when it runs out).
std::deque<int32_t> gAnswers;
std::vector<Taken> gTaken;
int gOffers = 0;

struct HandlerRecord {
  ComponentRecordHeader h;
};

ComponentResult H_Open(HandlerRecord*, ComponentInstance self) {
  void* r = nullptr;
  return OpenBaseRecord(self, sizeof(HandlerRecord), &r);
}
ComponentResult H_Close(HandlerRecord* r) { return CloseRecord(&r->h); }
ComponentResult H_Queue(HandlerRecord*, SampleRecord* s, uint32_t* out) {
  ++gOffers;
  *out = 0xFFFFFFFF;
  int32_t answer = 0;
  if (!gAnswers.empty()) {
    answer = gAnswers.front();
    gAnswers.pop_front();
  }
  if (answer != 0) return answer;
  // The bytes, ids and description are copied because the record pointer must not be kept after
  // the return; only the release procedure and its refcon are held. An id of 0 marks a record that
  // came without a description or timing.
  Taken t{std::string(reinterpret_cast<const char*>(s->data), s->size),
          s->flags,
          s->time,
          s->description ? s->description->id : 0,
          {},
          s->timing ? s->timing->id : 0,
          s->release,
          s->releaseRefcon};
  if (s->description && s->description->description)
    t.description.assign(*s->description->description, HostHandleSize(s->description->description));
  gTaken.push_back(t);
  return 0;
}

constexpr auto kHandlerRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(H_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(H_Close, 0xF0)},
      SelectorRow{kSHQueueSampleSelect, LMS_ROUTINE(H_Queue, 0xFF0)},
  };
};
constexpr auto kHandlerTable = MakeSelectorTable<6>(kHandlerRows);
ComponentResult HandlerDispatch(ComponentParameters* p, void* s) {
  return ComponentDispatch(kHandlerTable.view(), ComponentKind::Base, p, s);
}

uint32_t PoolInUse() {
  uint32_t n = 0;
  for (LMSMemPoolClass* c = LMSGetMemPool()->classes; c; c = c->next) n += c->inUse.load();
  return n;
}

Handle HandleOf(const std::string& s) { return HostHandleFromBytes(s.data(), s.size()); }

class SampleFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gAnswers.clear();
    gTaken.clear();
    gOffers = 0;
    ComponentDescription d{FCC("shlr"), FCC("tfed"), 0, 0, 0};
    lmstest::Host().RegisterComponent(&d, &HandlerDispatch, "feed test handler", 1);
    ASSERT_EQ(HostOpenDefaultComponent(FCC("shlr"), FCC("tfed"), &handler_), 0);
    poolAtStart_ = PoolInUse();
    ASSERT_EQ(SampleFeed_Init(&feed_), 0);
    feed_.handler = handler_;
  }
  // The order matters: the feed drops its pending records and entries, then the handler gives back
  // its references, and only then is the count compared. Counted earlier, references still held
  // would look like leaks.
  void TearDown() override {
    SampleFeed_FlushAll(&feed_);
    ReleaseTaken();
    HostCloseComponent(handler_);
    EXPECT_EQ(PoolInUse(), poolAtStart_) << "a record, holder or block was not freed";
  }
  // The handler gives back every data reference it holds.
  void ReleaseTaken() {
    for (auto& t : gTaken)
      if (t.release) {
        t.release(t.refcon, 0);
        // Tests call ReleaseTaken themselves and TearDown calls it again, so a reference must not
        // be given back twice.
        t.release = nullptr;
      }
  }
  // The caller owns the new record until SampleFeed_Submit returns 0 or busy. After another result
  // it has to call SampleRecord_Release.
  SampleRecord* Record(const std::string& bytes, int64_t time) {
    SampleRecord* r = SampleRecord_New(&feed_, uint32_t(bytes.size()), nullptr);
    EXPECT_NE(r, nullptr);
    if (r) {
      std::memcpy(r->data, bytes.data(), bytes.size());
      r->time = time;
    }
    return r;
  }
  void SetDescription(const std::string& s) {
    Handle h = HandleOf(s);
    ASSERT_EQ(SampleFeed_SetDescription(&feed_, h), 0);
    HostFreeHandle(h);  // the feed keeps its own copy
  }

  lmstest::HostEnvironment env_;
  ComponentInstance handler_ = 0;
  SampleFeed feed_{};
  uint32_t poolAtStart_ = 0;
};

TEST_F(SampleFeedTest, DeliveryOrderAndResultsUnderRefusals) {
  struct Case {
    const char* name;
    std::vector<int32_t> answers;      // the handler's answers, in offer order
    std::vector<int32_t> results;      // Submit's answers for records "0", "1", ...
    std::string delivered;             // the records the handler took, in order
  };
  // Trace of the third case: 0 is refused and waits, and Submit answers -111. Submitting 1
  // delivers 0, then 1 is refused and waits, yet Submit answers 0, because a record that joins a
  // queue counts as accepted. Submitting 2 delivers 1 and 2. In the last case -36 hits 0 during
  // the drain started by submitting 1, so 0 is dropped and that Submit still answers 0.
  const std::vector<Case> cases = {
      {"busy once, then two accepted", {-111, 0, 0}, {-111, 0}, "01"},
      {"busy twice while pending", {-111, -111, 0, 0, 0}, {-111, 0, 0}, "012"},
      {"a refusal again during the drain keeps the order", {-111, 0, -111, 0, 0}, {-111, 0, 0}, "012"},
      {"an error on a direct delivery stays the caller's", {-50, 0}, {-50, 0}, "1"},
      {"an error in a drain drops only that record", {-111, -36, 0, 0}, {-111, 0, 0}, "12"},
  };
  SetDescription("desc");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gAnswers.assign(c.answers.begin(), c.answers.end());
    gTaken.clear();
    for (size_t i = 0; i < c.results.size(); ++i) {
      SampleRecord* r = Record(std::to_string(i), int64_t(i));
      const int32_t result = SampleFeed_Submit(&feed_, r, nullptr);
      EXPECT_EQ(result, c.results[i]) << "record " << i;
      if (result != 0 && result != kErrStreamHandlerBusy) SampleRecord_Release(r);
    }
    SampleFeed_Drain(&feed_);
    std::string delivered;
    for (const auto& t : gTaken) delivered += t.bytes;
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_EQ(feed_.pendingHead, nullptr);
    ReleaseTaken();
  }
}

TEST_F(SampleFeedTest, ChangedFlagsAndEntriesLiveWhilePending) {
  Handle d1 = HandleOf("first description");
  SampleRecord* early = Record("x", 0);
  // The feed has a timing from SampleFeed_Init on, so the missing description alone makes this
  // fail.
  EXPECT_EQ(SampleFeed_Submit(&feed_, early, nullptr), kErrStreamBadData);  // no description yet
  SampleRecord_Release(early);  // a refused record is still ours
  ASSERT_EQ(SampleFeed_SetDescription(&feed_, d1), 0);
  HostFreeHandle(d1);
  gAnswers = {-111};
  EXPECT_EQ(SampleFeed_Submit(&feed_, Record("a", 1), nullptr), kErrStreamHandlerBusy);
  // D1 is in use by the pending record: a second description is a new entry.
  SetDescription("second");
  EXPECT_EQ(SampleFeed_Submit(&feed_, Record("b", 2), nullptr), 0);
  EXPECT_EQ(SampleFeed_Submit(&feed_, Record("c", 3), nullptr), 0);
  ASSERT_EQ(gTaken.size(), 3u);
  EXPECT_EQ(gTaken[0].description, "first description");
  EXPECT_EQ(gTaken[1].description, "second");
  // The mask 3 covers the two change flags. The first record carries both, the second only the new
  // description, the third neither.
  EXPECT_EQ(gTaken[0].flags & 3, kSampleDescriptionChanged | kSampleTimingChanged);
  EXPECT_EQ(gTaken[1].flags & 3, kSampleDescriptionChanged);
  EXPECT_EQ(gTaken[2].flags & 3, 0u);
  EXPECT_NE(gTaken[0].descriptionID, gTaken[1].descriptionID);
  // With nothing pending the current entry is reused under a new id.
  const SampleDescriptionEntry* before = feed_.currentDescription;
  const uint32_t id = before->view.id;
  SetDescription("third");
  EXPECT_EQ(feed_.currentDescription, before);
  EXPECT_EQ(feed_.currentDescription->view.id, id + 1);
  // The handler still holds three data references here, so description entries do not wait for
  // those.
  EXPECT_EQ(feed_.descriptions->next, nullptr) << "the entries of delivered records are gone";
}

TEST_F(SampleFeedTest, AHandlerErrorLeavesTheChangeForTheNextRecord) {
  SetDescription("d");
  gAnswers = {-50};
  SampleRecord* r = Record("a", 0);
  EXPECT_EQ(SampleFeed_Submit(&feed_, r, nullptr), -50);
  SampleRecord_Release(r);
  // The change was lost with the failed record, so it must travel with this one; otherwise the
  // handler would never learn of the description.
  EXPECT_EQ(SampleFeed_Submit(&feed_, Record("b", 1), nullptr), 0);
  ASSERT_EQ(gTaken.size(), 1u);
  EXPECT_EQ(gTaken[0].flags & kSampleDescriptionChanged, kSampleDescriptionChanged);
}

TEST_F(SampleFeedTest, TheHolderKeepsItsChainUntilTheHandlerLetsGo) {
  SetDescription("d");
  const uint32_t before = PoolInUse();
  MsgBlock* chain = MsgBlock_New(16);
  chain->cont = MsgBlock_New(16);
  chain->cont->cont = MsgBlock_New(16);
  std::memcpy(chain->wptr, "abc", 3);
  chain->wptr += 3;
  // Size 0 with a chain asks for no room of its own. The chain now belongs to the record: the test
  // never frees the three blocks, and the final count shows that they went with the last
  // reference.
  SampleRecord* r = SampleRecord_New(&feed_, 0, chain);
  ASSERT_NE(r, nullptr);
  r->data = chain->rptr;  // zero copy: the data lies in the chain
  r->size = 3;
  const SampleExtra extra{7, kFixed1, 100, 250};
  ASSERT_EQ(SampleFeed_Submit(&feed_, r, &extra), 0);
  ASSERT_EQ(gTaken.size(), 1u);
  EXPECT_EQ(gTaken[0].bytes, "abc");
  EXPECT_GT(PoolInUse(), before) << "the handler's reference keeps the holder and the chain";
  ReleaseTaken();
  EXPECT_EQ(PoolInUse(), before);
}

TEST_F(SampleFeedTest, FlushKeepsTheCurrentEntriesAndFlushAllDropsThem) {
  SetDescription("d");
  gAnswers = {-111};
  EXPECT_EQ(SampleFeed_Submit(&feed_, Record("a", 0), nullptr), kErrStreamHandlerBusy);
  SampleFeed_Flush(&feed_);
  EXPECT_EQ(feed_.pendingHead, nullptr);
  EXPECT_EQ(SampleFeed_Submit(&feed_, Record("b", 1), nullptr), 0);
  ASSERT_EQ(gTaken.size(), 1u);
  // Unlike after a handler error, a record that was queued has used up the change flags, even
  // though the flush threw it away.
  EXPECT_EQ(gTaken[0].flags & 3, 0u) << "the flushed record carried the changes";
  SampleFeed_FlushAll(&feed_);
  SetDescription("again");
  SampleRecord* r = Record("c", 2);
  EXPECT_EQ(SampleFeed_Submit(&feed_, r, nullptr), kErrStreamBadData) << "no timing after FlushAll";
  SampleRecord_Release(r);
  const SampleTiming t{1, 0, 0, 600, 0, 9000, kFixed1};
  ASSERT_EQ(SampleFeed_SetTiming(&feed_, &t), 0);
  EXPECT_EQ(SampleFeed_Submit(&feed_, Record("d", 3), nullptr), 0);
}

TEST_F(SampleFeedTest, APendingQueueThatNeverDrainsIsBounded) {
  SetDescription("d");
  // An empty script would answer 0 and let records through, so it has to last until the queue is
  // full and the extra submit has been tried.
  gAnswers.assign(kSampleFeedMaxPending * 3, kErrStreamHandlerBusy);
  EXPECT_EQ(SampleFeed_Submit(&feed_, Record("0", 0), nullptr), kErrStreamHandlerBusy);
  for (uint32_t i = 1; i < kSampleFeedMaxPending; ++i)
    ASSERT_EQ(SampleFeed_Submit(&feed_, Record("n", i), nullptr), 0);
  EXPECT_EQ(feed_.pendingCount, kSampleFeedMaxPending);
  SampleRecord* r = Record("over", 0);
  // A full queue refuses the newcomer and keeps the older records; the refused one stays the
  // caller's to release.
  EXPECT_EQ(SampleFeed_Submit(&feed_, r, nullptr), kErrMemFull);
  SampleRecord_Release(r);
  EXPECT_EQ(feed_.pendingCount, kSampleFeedMaxPending);
  gAnswers.clear();
  EXPECT_EQ(SampleFeed_Drain(&feed_), 0);
  EXPECT_EQ(gTaken.size(), size_t(kSampleFeedMaxPending));
  EXPECT_EQ(gTaken.front().bytes, "0");
}

TEST_F(SampleFeedTest, RecordSizesAreBounded) {
  // Close to the 32-bit limit: adding 16 bytes or more for a header in 32 bits would wrap to a
  // small size, as 0xFFFFFFF0 + 16 = 0.
  EXPECT_EQ(SampleRecord_New(&feed_, 0xFFFFFFF0u, nullptr), nullptr);
  EXPECT_EQ(SampleRecord_New(&feed_, kSampleMaxDataBytes + 1, nullptr), nullptr);
  SampleRecord* r = SampleRecord_New(&feed_, 0, nullptr);
  ASSERT_NE(r, nullptr);
  // Two references now. The first release leaves r alive, so its holder can still be read; after
  // the second, r must not be touched.
  SampleRecord_Retain(r);
  SampleRecord_Release(r);
  EXPECT_NE(r->holder, nullptr);
  SampleRecord_Release(r);
}

}  // namespace
