/*
 * Checks the bookkeeping that links remote RTP sources, the streams they feed and the participants
 * they belong to. A hash table test comes first, since sources, members and participants are kept
 * in such tables. The fixture then shares one name context between two sessions with one stream
 * each. Hearing RTP from a source attaches it to a stream, and an SDES with a CNAME puts it in a
 * participant group that can span both sessions. The remaining tests cover timeouts, table limits
 * and settings that arrive before a stream is attached.
 */
#include "rtp/rtp_sources.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/rtp/rtp_test_util.h"

namespace {

using rtptest::FakeStream;
using rtptest::ManualClock;
using rtptest::SdesFor;

// links has to stay the first member: the callbacks below cast a HashItem pointer straight to a
// TestItem pointer, which holds only while both share one address.
struct TestItem {
  HashItem links;
  uint32_t key;
};
bool CompareKey(const void* key, const HashItem* item) {
  return *static_cast<const uint32_t*>(key) == reinterpret_cast<const TestItem*>(item)->key;
}
// Must give the same bucket as HashItemKey for equal keys, or Find would search a different chain
// from the one Insert used. The mask 7 matches the 8 buckets in the spec.
uint32_t HashKey(const void* key) { return *static_cast<const uint32_t*>(key) & 7; }
uint32_t HashItemKey(const HashItem* item) { return reinterpret_cast<const TestItem*>(item)->key & 7; }

TEST(HashTable, OneBucketChainAndTheAllItemsList) {
  const HashIndexSpec spec{8, CompareKey, HashKey, HashItemKey};
  MultiIndexHashTable* t = HashTable_New(1, &spec);
  ASSERT_NE(t, nullptr);
  // Sized once and never grown, because the table keeps pointers to the links inside these
  // elements.
  std::vector<TestItem> items(20);
  for (uint32_t i = 0; i < items.size(); ++i) {
    items[i].key = 5 + 8 * i;  // every key in bucket 5
    HashTable_Prepare(&items[i].links);
    HashTable_Add(t, &items[i].links);
    HashTable_Insert(t, 0, &items[i].links);
  }
  EXPECT_EQ(t->count, 20u);
  for (const TestItem& it : items) EXPECT_EQ(HashTable_Find(t, 0, &it.key), &it.links);
  const uint32_t missing = 5 + 8 * 99;
  EXPECT_EQ(HashTable_Find(t, 0, &missing), nullptr);
  // New items go to the front of the chain, so 19 is its head and 0 its tail. Unlinking differs at
  // each position, and the removed item's own links must be cleared too.
  for (size_t gone : {size_t(19), size_t(10), size_t(0)}) {  // chain head, middle, tail
    HashTable_Remove(t, &items[gone].links);
    EXPECT_EQ(HashTable_Find(t, 0, &items[gone].key), nullptr);
    EXPECT_EQ(items[gone].links.allNext, nullptr);
    EXPECT_EQ(items[gone].links.chain[0], nullptr);
  }
  EXPECT_EQ(t->count, 17u);
  std::vector<uint32_t> order;
  for (HashItem* i = t->all; i; i = i->allNext) order.push_back(reinterpret_cast<TestItem*>(i)->key);
  ASSERT_EQ(order.size(), 17u);
  // Items 19 and 0 are gone, so the list now runs from item 18 with key 149 down to item 1 with
  // key 13.
  EXPECT_EQ(order.front(), 5u + 8 * 18);  // newest first
  EXPECT_EQ(order.back(), 5u + 8 * 1);
  for (const TestItem& it : items) {
    if (&it != &items[19] && &it != &items[10] && &it != &items[0]) {
      EXPECT_EQ(HashTable_Find(t, 0, &it.key), &it.links);
    }
  }
  HashTable_Dispose(t);
}

class SourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RTPCNameContext_Create(&context_, RtpLocalTexts{"client-%08x@here", "me", "tool 1.0", ""}, 0xABCD),
              kErrNone);
    for (auto* s : {&a_, &b_})
      ASSERT_EQ(RTPSessionSources_Init(s, context_, kRtpSessionFlagBind | kRtpSessionFlagFollowCname), kErrNone);
    streamA_ = std::make_unique<FakeStream>(context_, &clock_, 90000);
    streamB_ = std::make_unique<FakeStream>(context_, &clock_, 8000);
    RTPSessionSources_AddStream(&a_, streamA_.get());
    RTPSessionSources_AddStream(&b_, streamB_.get());
  }
  // The sessions go before the context, since their sources still refer to participants kept
  // there. The streams are fixture members and outlive both.
  void TearDown() override {
    RTPSessionSources_Dispose(&a_);
    RTPSessionSources_Dispose(&b_);
    RTPCNameContext_Dispose(context_);
  }
  RTPRemoteSource* Source(RTPSessionSources& s, uint32_t ssrc) {
    RTPRemoteSource* src = nullptr;
    EXPECT_EQ(RTPSessionSources_FindOrCreateSource(&s, ssrc, true, clock_.ticks, &src), kErrNone);
    return src;
  }

  ManualClock clock_;
  RTPCNameContext* context_ = nullptr;
  RTPSessionSources a_{}, b_{};
  std::unique_ptr<FakeStream> streamA_, streamB_;
};

TEST_F(SourcesTest, LocalParticipantTexts) {
  EXPECT_STREQ(context_->localParticipant->cname, "client-0000abcd@here");
  EXPECT_STREQ(context_->localParticipant->tool, "tool 1.0");
  RTPCNameContext* other = nullptr;
  // A format with other conversions is not used as a format.
  ASSERT_EQ(RTPCNameContext_Create(&other, RtpLocalTexts{"%s%n%u", "", "", ""}, 1), kErrNone);
  // The context formats a single number into the text, whereas %s and %n expect pointers. Such a
  // format is set aside for the default, which shows the id 1 as eight hex digits.
  EXPECT_STREQ(other->localParticipant->cname, "lms-00000001@localhost");
  RTPCNameContext_Dispose(other);
}

TEST_F(SourcesTest, BindingAndCnameGroups) {
  RTPRemoteSource* sa = Source(a_, 100);
  RTPRemoteSource* sb = Source(b_, 200);
  // With creation off, an unknown SSRC is an error and no source is made. The call was given &sa,
  // so sa is looked up again before further use.
  EXPECT_EQ(RTPSessionSources_FindOrCreateSource(&a_, 999, false, 0, &sa), kErrParam);
  sa = Source(a_, 100);
  // An SDES before the source has a stream: the sync reset waits for the attach.
  RTPRemoteSource_TakeSdes(sa, SdesFor(100, "server"));
  EXPECT_EQ(sa->stream, nullptr);
  RTPRemoteSource_HeardRtp(sa, clock_.ticks);
  EXPECT_EQ(streamA_->source, sa);
  EXPECT_EQ(sa->stream, streamA_.get());
  RTPRemoteSource_TakeSdes(sb, SdesFor(200, "server", "srv"));
  RTPRemoteSource_HeardRtp(sb, clock_.ticks);
  ASSERT_NE(sa->participant, nullptr);
  EXPECT_EQ(sa->participant, sb->participant);  // one group across the two sessions
  EXPECT_EQ(sa->participant->refCount, 2u);  // one per source
  RTPRemoteSource_TakeSdes(sb, SdesFor(200, "server", "srv"));  // same CNAME: the texts are refreshed
  // Read through sa although the text came in for sb: both sources point at the same participant.
  EXPECT_STREQ(sa->participant->name, "srv");

  // A chunk without CNAME changes nothing.
  RTPParticipant* group = sa->participant;
  RTPRemoteSource_TakeSdes(sa, SdesFor(100, nullptr));
  EXPECT_EQ(sa->participant, group);

  // A changed CNAME moves the source and makes its clock forget the sync.
  streamA_->clock.synchronised = true;
  streamA_->clock.syncStatus = FCC("slav");
  RTPRemoteSource_TakeSdes(sa, SdesFor(100, "other"));
  EXPECT_NE(sa->participant, group);
  EXPECT_STREQ(sa->participant->cname, "other");
  EXPECT_FALSE(streamA_->clock.synchronised);
  EXPECT_EQ(streamA_->clock.syncStatus, FCC("unkn"));
  // The old group lives on because sb still refers to it, which also keeps the group pointer valid
  // for the checks below.
  EXPECT_EQ(group->refCount, 1u);

  // Our own CNAME from the network is ignored.
  RTPRemoteSource_TakeSdes(sb, SdesFor(200, context_->localParticipant->cname));
  EXPECT_EQ(sb->participant, group);
  EXPECT_EQ(context_->ownCnameIgnored, 1u);
}

// The first SDES only gives the source a group; the second moves it to another one. There is no
// stream clock to reset at that moment, so the request is kept on the source and carried out once,
// when HeardRtp attaches it.
TEST_F(SourcesTest, SyncResetPendingIsAppliedAtAttach) {
  RTPRemoteSource* s = Source(a_, 100);
  RTPRemoteSource_TakeSdes(s, SdesFor(100, "one"));
  RTPRemoteSource_TakeSdes(s, SdesFor(100, "two"));  // moved while without a stream
  EXPECT_TRUE(s->syncResetPending);
  streamA_->clock.synchronised = true;
  RTPRemoteSource_HeardRtp(s, clock_.ticks);
  EXPECT_FALSE(streamA_->clock.synchronised);
  EXPECT_FALSE(s->syncResetPending);
}

// The start lies 4096 ticks before the wrap, and 70 steps of 60 make 4200, so the last step
// crosses it. Only the new source is heard during that time. The old one must give up the stream
// with a single reset, the new one must take it over, and the old one must then expire.
TEST_F(SourcesTest, SsrcSwitchWithTheSameCnameRebindsAfterTheTimeout) {
  clock_.ticks = 0xFFFFF000u;  // the timeout crosses the tick wrap
  RTPRemoteSource* old = Source(a_, 100);
  RTPRemoteSource_TakeSdes(old, SdesFor(100, "server"));
  RTPRemoteSource_HeardRtp(old, clock_.ticks);
  ASSERT_EQ(streamA_->source, old);
  // The server switches SSRC: the new one keeps the participant alive.
  RTPRemoteSource* fresh = Source(a_, 101);
  RTPRemoteSource_TakeSdes(fresh, SdesFor(101, "server"));
  for (uint32_t step = 0; step < 70; ++step) {
    clock_.ticks += 60;
    RTPRemoteSource_HeardRtp(fresh, clock_.ticks);
    RTPSessionSources_Idle(&a_, clock_.ticks, clock_.micros);
  }
  EXPECT_EQ(streamA_->source, fresh);
  EXPECT_EQ(fresh->stream, streamA_.get());
  EXPECT_EQ(streamA_->detachResets, 1);
  // The old source lost its stream and then expired.
  RTPRemoteSource* found = nullptr;
  EXPECT_EQ(RTPSessionSources_FindOrCreateSource(&a_, 100, false, clock_.ticks, &found), kErrParam);
}

// Both sources fall silent at the same tick. At exactly the timeout both remain; one tick later
// the unattached one goes, while the other is kept by its stream.
TEST_F(SourcesTest, AttachedSourcesStayWhileUnattachedOnesExpire) {
  RTPRemoteSource* attached = Source(a_, 1);
  RTPRemoteSource_HeardRtp(attached, clock_.ticks);
  Source(a_, 2);
  clock_.ticks += kRtpSourceTimeoutTicks;
  RTPSessionSources_Idle(&a_, clock_.ticks, clock_.micros);
  EXPECT_EQ(a_.sources->count, 2u);
  clock_.ticks += 1;
  RTPSessionSources_Idle(&a_, clock_.ticks, clock_.micros);
  EXPECT_EQ(a_.sources->count, 1u);
  EXPECT_EQ(streamA_->source, attached);
}

// Member ages are counted in microseconds, not in ticks as for sources. A member of exactly the
// timeout age stays, and one microsecond more removes it.
TEST_F(SourcesTest, MembersExpireAfterSixtySeconds) {
  RTPMember* m = nullptr;
  ASSERT_EQ(RTPSessionSources_FindOrCreateMember(&a_, 7, true, &m), kErrNone);
  RTPMember_Stamp(m, clock_.micros);
  RTPSessionSources_Idle(&a_, clock_.ticks, clock_.micros + kRtpMemberTimeoutMicros);
  EXPECT_EQ(a_.members->count, 1u);
  RTPSessionSources_Idle(&a_, clock_.ticks, clock_.micros + kRtpMemberTimeoutMicros + 1);
  EXPECT_EQ(a_.members->count, 0u);
}

// Each new SSRC asks for a source and a member, so both tables need a limit. Past it, creating a
// source fails with kErrStreamBadData and is counted as dropped, while the entries already present
// stay.
TEST_F(SourcesTest, HostileSenderCannotGrowTheTables) {
  for (uint32_t ssrc = 1; ssrc <= 300; ++ssrc) {
    RTPRemoteSource* s = nullptr;
    const LMSErr err = RTPSessionSources_FindOrCreateSource(&a_, ssrc, true, clock_.ticks, &s);
    if (ssrc <= kRtpMaxSourcesPerSession) {
      ASSERT_EQ(err, kErrNone);
      RTPRemoteSource_TakeSdes(s, SdesFor(ssrc, "same"));
    } else {
      EXPECT_EQ(err, kErrStreamBadData);
    }
    RTPMember* m = nullptr;
    RTPSessionSources_FindOrCreateMember(&a_, ssrc, true, &m);
  }
  EXPECT_EQ(a_.sources->count, kRtpMaxSourcesPerSession);
  EXPECT_EQ(a_.droppedSources, 300 - kRtpMaxSourcesPerSession);
  EXPECT_EQ(a_.members->count, kRtpMaxMembersPerSession);
  // Now 300 different CNAMEs go round the 64 existing sources with SSRC 1 to 64, each asking for a
  // new participant. The dropped count above 0 shows that the context's own limit was reached.
  for (uint32_t i = 0; i < 300; ++i) {
    char cname[32];
    std::snprintf(cname, sizeof cname, "n%u", i);
    RTPRemoteSource* s = nullptr;
    ASSERT_EQ(RTPSessionSources_FindOrCreateSource(&a_, 1 + i % 64, false, 0, &s), kErrNone);
    RTPRemoteSource_TakeSdes(s, SdesFor(s->ssrc, cname));
  }
  EXPECT_LE(context_->participants->count, kRtpMaxParticipantsPerContext);
  EXPECT_GT(context_->droppedParticipants, 0u);
}

// The group outlives its master because s2 still belongs to it, so a master pointer left in place
// would dangle. Disposing s1 must clear it and also take s1 off the group's source list.
TEST_F(SourcesTest, DisposingTheMasterClearsTheGroupsPointer) {
  RTPRemoteSource* s1 = Source(a_, 1);
  RTPRemoteSource_TakeSdes(s1, SdesFor(1, "server"));
  RTPRemoteSource* s2 = Source(b_, 2);
  RTPRemoteSource_TakeSdes(s2, SdesFor(2, "server"));
  RTPParticipant* group = s1->participant;
  group->master = s1;
  // Dispose does not take the source out of the session's table here, so it is unlinked first;
  // otherwise TearDown would come across s1 again.
  HashTable_Remove(a_.sources, &s1->links);
  RTPRemoteSource_Dispose(s1);
  EXPECT_EQ(group->master, nullptr);
  EXPECT_EQ(group->sources, s2);
}

TEST_F(SourcesTest, AckTimeoutFromTheServer) {
  RTPRemoteSource* s = Source(a_, 5);
  // An RTCP APP packet: the length field 6 means 6 + 1 words, which is 28 bytes. The value tagged
  // 'at' has length 4 and fills the last four bytes, high byte first, so 0, 0, 1, 0 reads as 256.
  uint8_t p[28] = {0x80, 204, 0, 6, 0, 0, 0, 5, 'l', 'm', 's', 'i', 0, 0, 0, 5, 0, 0, 0, 2, 'a', 't', 0, 4, 0, 0, 1, 0};
  RtcpPacket app{204, 0, p, sizeof p};
  RTPRemoteSource_TakeLmsi(s, app);
  EXPECT_EQ(s->ackTimeoutMs, 256);
  RTPRemoteSource_HeardRtp(s, clock_.ticks);  // attach passes it on
  EXPECT_EQ(streamA_->ackTimeout, 256);
  // Byte 26 is worth 256 per unit, so 2 gives 512. The source is attached by now, and the new
  // value must reach the stream without another attach.
  p[26] = 2;
  RTPRemoteSource_TakeLmsi(s, app);
  EXPECT_EQ(streamA_->ackTimeout, 512);
}

}  // namespace
