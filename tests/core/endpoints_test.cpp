// Endpoints and message routing, proven with recording owners: test
// components that log every Stream call they get (and can be scripted to
// reach the router again from inside a call).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/component_frame.h"
#include "core/endpoints.h"
#include "core/memory.h"
#include "core/msgblock.h"
#include "tests/support/host_env.h"

namespace {

constexpr FourCC kType = FCC("tstE");
constexpr FourCC kSubRecorder = FCC("rcdr");
constexpr uint32_t kUp = kLMSEndpointUpstream;
constexpr uint32_t kDown = kLMSEndpointDownstream;

// Refcons with high bits set: they must survive as pointer-size values.
uintptr_t RefconFor(uint32_t id) { return (uintptr_t(0xA5A5) << 48) | id; }
// Each receiver answers deliveries with its own result.
int32_t ResultOf(ComponentInstance ci) { return 1000 + int32_t(ci & 0xFFF); }

// One logged call. The bytes are copied because the receiver frees its chain before the test looks
// at the log. chain and dataBlock are kept only to compare addresses and must not be dereferenced.
struct Call {
  ComponentInstance who;
  int16_t selector;
  LMSEndpointInfo info;
  uint32_t code;
  uintptr_t data;
  uint32_t size;
  std::string bytes;
  const MsgBlock* chain;
  const MsgDataBlock* dataBlock;
};

std::vector<Call> gCalls;
// Runs at the end of every recorded call (selector -2 for Close), after the
// call is logged; it may reach the router and even close the caller.
std::function<void(ComponentInstance self, int16_t selector, const LMSEndpointInfo& info)> gReact;

struct RecorderRecord {
  ComponentRecordHeader h;
};

// Fills in the common fields over whatever the caller put in call, so routines with extra data
// pass a part-filled entry and the rest pass none.
void Record(ComponentInstance self, int16_t selector, const LMSEndpointInfo& info, Call call = {}) {
  call.who = self;
  call.selector = selector;
  call.info = info;
  gCalls.push_back(call);
}

void React(ComponentInstance self, int16_t selector, const LMSEndpointInfo& info) {
  // Calling an empty std::function throws, so tests without a reaction depend on this check.
  if (gReact) gReact(self, selector, info);
}

// Every routine reads what it needs from its record first: a reaction may
// close the instance, and then the record is gone.
ComponentResult R_Open(RecorderRecord*, ComponentInstance self) {
  void* rec = nullptr;
  return OpenBaseRecord(self, sizeof(RecorderRecord), &rec);
}
// Close may come without a record; the call is then logged with instance 0. Unlike the other
// routines, this one still uses the record after React, so a reaction here must not get the same
// instance closed a second time.
ComponentResult R_Close(RecorderRecord* r) {
  const ComponentInstance self = r ? r->h.self : 0;
  Record(self, kComponentCloseSelect, {});
  React(self, kComponentCloseSelect, {});
  return CloseRecord(r ? &r->h : nullptr);
}
ComponentResult R_Target(RecorderRecord* r, ComponentInstance t) { return Target_StoreOnly(&r->h, t); }
ComponentResult R_Attach(RecorderRecord* r, uint32_t id, uint32_t kind, uintptr_t* refcon) {
  const ComponentInstance self = r->h.self;
  *refcon = RefconFor(id);
  // The logged refcon is 0 because the refcon is what this call produces. It has already been
  // handed back through the pointer before the reaction runs.
  const LMSEndpointInfo info{id, kind, 0};
  Record(self, kStreamAttachEndpointSelect, info);
  React(self, kStreamAttachEndpointSelect, info);
  return 0;
}
ComponentResult R_Detach(RecorderRecord* r, LMSEndpointInfo* info) {
  const ComponentInstance self = r->h.self;
  // Copied before anything else: a reaction may dispose the endpoint, and the caller's info need
  // not outlive that.
  const LMSEndpointInfo copy = *info;
  Record(self, kStreamDetachEndpointSelect, copy);
  React(self, kStreamDetachEndpointSelect, copy);
  return 0;
}
// The receiver owns the chain it is given and must free it. Addresses and text are taken first,
// then the chain is freed, and only then is the call logged and the reaction run, so a reaction
// that closes this instance cannot leak the chain.
ComponentResult R_RcvData(RecorderRecord* r, LMSEndpointInfo* info, MsgBlock* chain) {
  const ComponentInstance self = r->h.self;
  const LMSEndpointInfo copy = *info;
  Call call{};
  call.chain = chain;
  call.dataBlock = chain ? chain->data : nullptr;
  // Every block linked through cont is appended, so a message split over several blocks is logged
  // as one string.
  for (const MsgBlock* b = chain; b != nullptr; b = b->cont)
    call.bytes.append(reinterpret_cast<const char*>(b->rptr), MsgBlock_Length(b));
  MsgBlock_FreeChain(chain);
  Record(self, kStreamRcvDataSelect, copy, call);
  React(self, kStreamRcvDataSelect, copy);
  return ResultOf(self);
}
// The data word is logged as it came and never freed or followed, since it stays the sender's.
ComponentResult R_RcvControl(RecorderRecord* r, LMSEndpointInfo* info, uint32_t code, uintptr_t data,
                             uint32_t size) {
  const ComponentInstance self = r->h.self;
  const LMSEndpointInfo copy = *info;
  Call call{};
  call.code = code;
  call.data = data;
  call.size = size;
  Record(self, kStreamRcvControlSelect, copy, call);
  React(self, kStreamRcvControlSelect, copy);
  return ResultOf(self);
}
ComponentResult R_Idle(RecorderRecord* r) {
  const ComponentInstance self = r->h.self;
  Record(self, kStreamIdleSelect, {});
  React(self, kStreamIdleSelect, {});
  return 0;
}

// The layout words list the argument widths: R_Attach has result, record, id, kind and refcon,
// five fields of code 3 from bit 4 up, which gives 0x3FF0. R_RcvControl has one more and gives
// 0xFFF0.
constexpr auto kRecorderRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(R_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(R_Close, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(R_Target, 0x3F0)},
      SelectorRow{kStreamAttachEndpointSelect, LMS_ROUTINE(R_Attach, 0x3FF0)},
      SelectorRow{kStreamDetachEndpointSelect, LMS_ROUTINE(R_Detach, 0x3F0)},
      SelectorRow{kStreamRcvDataSelect, LMS_ROUTINE(R_RcvData, 0xFF0)},
      SelectorRow{kStreamRcvControlSelect, LMS_ROUTINE(R_RcvControl, 0xFFF0)},
      SelectorRow{kStreamIdleSelect, LMS_ROUTINE(R_Idle, 0xF0)},
  };
};
constexpr auto kRecorderTable = MakeSelectorTable<6>(kRecorderRows);

// SetUp registers this one entry point under two descriptions, so a generic stream opened by the
// router is logged like the test's own owners.
ComponentResult Recorder_ComponentDispatch(ComponentParameters* p, void* s) {
  return ComponentDispatch(kRecorderTable.view(), ComponentKind::Base, p, s);
}

// Adds up what is in use over all size classes of the pool. Comparing the sum before and after
// shows whether a chain was leaked, whichever class it came from.
uint32_t PoolInUse() {
  uint32_t n = 0;
  for (const LMSMemPoolClass* c = LMSGetMemPool()->classes; c != nullptr; c = c->next) n += c->inUse.load();
  return n;
}

// Builds a one-block message. The write pointer must move past the copied text, because the
// receiver takes the length from the block's pointers; without that step the message would arrive
// empty.
MsgBlock* Chain(const std::string& text) {
  MsgBlock* b = MsgBlock_New(uint32_t(text.size()));
  if (b != nullptr) {
    std::memcpy(b->wptr, text.data(), text.size());
    b->wptr += text.size();
  }
  return b;
}

// The id of the endpoint's peer; 0 when the lookup fails.
uint32_t PeerId(uint32_t id) {
  LMSEndpointInfo peer{};
  return LMSGetPeerEndpointInfo(id, &peer) == 0 ? peer.id : 0;
}

// Walks the registry's own list of groups, so it also finds an owner that has a group but no
// endpoints, which LMSCountEndpoints would report as 0.
bool HasGroup(ComponentInstance owner) {
  for (const LMSEndpointGroup* g = LMSGetEndpointRegistry()->groups; g != nullptr; g = g->next)
    if (g->owner == owner) return true;
  return false;
}

LMSEndpointSpec Entry(ComponentInstance owner) { return LMSEndpointSpec{kLMSEndpointOwnerInstance, 0, 0, nullptr, owner, 0, 0}; }
// The owner is left 0 here. LMSNewEndpoints opens a component of this type and subtype and writes
// the new instance back into the entry.
LMSEndpointSpec OpenEntry(FourCC type, FourCC subtype) {
  return LMSEndpointSpec{kLMSEndpointOwnerComponent, 0, 0, nullptr, 0, type, subtype};
}

class Endpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& host = lmstest::Host();
    host.UnregisterAll();
    const ComponentDescription recorder{kType, kSubRecorder, FCC("test"), 0, 0};
    // Removing an owner that cannot be bypassed makes the router open a generic stream in its
    // place. Registering the recorder under that description lets the trace show its calls too.
    const ComponentDescription generic{FCC("strm"), FCC("gnrc"), FCC("test"), 0, 0};
    ASSERT_NE(host.RegisterComponent(&recorder, &Recorder_ComponentDispatch, "recorder", 0x10009), 0u);
    ASSERT_NE(host.RegisterComponent(&generic, &Recorder_ComponentDispatch, "generic recorder", 0x10009), 0u);
    // The reset restarts the ids, so tests can name endpoints by fixed values such as 1 and
    // 0x10002.
    ASSERT_TRUE(LMSResetEndpointRegistryForTesting());
    gCalls.clear();
    gReact = nullptr;
    // The counts are taken once the setup is done, so TearDown measures only what the test itself
    // left behind.
    instancesBefore_ = host.OpenInstanceCount();
    poolBefore_ = PoolInUse();
  }

  void TearDown() override {
    // Cleared before any endpoint is disposed: a reaction may hold references to locals of the
    // test body, which are gone by now.
    gReact = nullptr;
    LMSEndpointRegistry* reg = LMSGetEndpointRegistry();
    // The list head is read again on each pass, because disposing one endpoint can remove several
    // groups at once. Flag 1 makes the endpoint's own group go too, and a group without endpoints
    // is removed through its owner, so the loop ends.
    while (const LMSEndpointGroup* g = reg->groups) {
      if (g->first != nullptr) LMSDisposeEndpoint(g->first->info.id, 1);
      else LMSRemoveEndpointOwner(g->owner, 0);
    }
    // The result is not checked, since the router has already closed some of these instances in
    // many tests.
    for (const auto& [ci, name] : names_) HostCloseComponent(ci);
    EXPECT_EQ(reg->inUse, 0u);
    EXPECT_EQ(reg->capacity, 0u) << "the pages go with the last endpoint";
    EXPECT_EQ(lmstest::Host().OpenInstanceCount(), instancesBefore_) << "an instance was left open";
    EXPECT_EQ(PoolInUse(), poolBefore_) << "a chain was lost";
    lmstest::Host().UnregisterAll();
  }

  ComponentInstance Open(char name) {
    ComponentInstance ci = 0;
    EXPECT_EQ(HostOpenDefaultComponent(kType, kSubRecorder, &ci), 0);
    names_[ci] = name;
    return ci;
  }
  void Name(ComponentInstance ci, char name) { names_[ci] = name; }

  // "B detach 10002", "C data 30004 'abc'", "A idle", "B close", ...
  std::vector<std::string> Trace(std::initializer_list<int16_t> only = {}) const {
    // Names are looked up when the trace is built, not when a call is logged. An instance the
    // router opened can therefore be named afterwards and its earlier calls still show the letter;
    // an unnamed one shows as '?'.
    std::vector<std::string> out;
    for (const Call& c : gCalls) {
      // An empty filter keeps every call.
      if (only.size() != 0 && std::find(only.begin(), only.end(), c.selector) == only.end()) continue;
      const auto it = names_.find(c.who);
      std::string s(1, it == names_.end() ? '?' : it->second);
      char buf[64];
      switch (c.selector) {
        case kStreamAttachEndpointSelect:
          // Ids and kinds are printed in hex, so an id shows its generation above the low four
          // digits: 10002 is slot 2, generation 1. In these traces kind 80000001 is downstream and
          // 1 is upstream.
          std::snprintf(buf, sizeof buf, " attach %x %x", c.info.id, c.info.kind);
          break;
        case kStreamDetachEndpointSelect: std::snprintf(buf, sizeof buf, " detach %x", c.info.id); break;
        case kStreamRcvDataSelect: std::snprintf(buf, sizeof buf, " data %x '%s'", c.info.id, c.bytes.c_str()); break;
        case kStreamRcvControlSelect: std::snprintf(buf, sizeof buf, " control %x %u", c.info.id, c.code); break;
        case kStreamIdleSelect: std::snprintf(buf, sizeof buf, " idle"); break;
        case kComponentCloseSelect: std::snprintf(buf, sizeof buf, " close"); break;
        default: std::snprintf(buf, sizeof buf, " %d", c.selector); break;
      }
      out.push_back(s + buf);
    }
    return out;
  }

  // Owners A, B and C, opened in that order.
  struct Owners {
    ComponentInstance a, b, c;
  };
  // Braces evaluate their elements from left to right, which is what guarantees that A is opened
  // first and C last.
  Owners OpenABC() { return Owners{Open('A'), Open('B'), Open('C')}; }

  // owner A - owner B - owner C: ids A.down 1, B.up 10002, B.down 20003, C.up 30004.
  void MakeChain(ComponentInstance a, ComponentInstance b, ComponentInstance c) {
    // The low 16 bits of an id are the slot and the high 16 bits a generation that rises with each
    // endpoint made, hence 1, 0x10002, 0x20003, 0x30004. The log is cleared so that traces begin
    // after the attach calls.
    LMSEndpointSpec s[3] = {Entry(a), Entry(b), Entry(c)};
    ASSERT_EQ(LMSNewEndpoints(s, 3), 0);
    gCalls.clear();
  }

  // Owner A with two downstream peers: A 1 - B 10002, A 20003 - C 30004.
  void MakeFork(ComponentInstance a, ComponentInstance b, ComponentInstance c) {
    LMSEndpointSpec ab[2] = {Entry(a), Entry(b)};
    LMSEndpointSpec ac[2] = {Entry(a), Entry(c)};
    ASSERT_EQ(LMSNewEndpoints(ab, 2), 0);
    ASSERT_EQ(LMSNewEndpoints(ac, 2), 0);
    gCalls.clear();
  }

  lmstest::HostEnvironment env_;
  std::map<ComponentInstance, char> names_;
  int32_t instancesBefore_ = 0;
  uint32_t poolBefore_ = 0;
};

using Strings = std::vector<std::string>;

TEST_F(Endpoints, IdsCarryAGenerationAndStaleIdsReachNothing) {
  const ComponentInstance a = Open('A');
  const ComponentInstance b = Open('B');
  LMSEndpointSpec s[2] = {Entry(a), Entry(b)};
  ASSERT_EQ(LMSNewEndpoints(s, 2), 0);
  EXPECT_EQ(s[0].upstreamId, 0u);
  EXPECT_EQ(s[0].downstreamId, 1u);
  EXPECT_EQ(s[1].upstreamId, 0x10002u);
  EXPECT_EQ(s[1].downstreamId, 0u);
  EXPECT_EQ(Trace(), (Strings{"A attach 1 80000001", "B attach 10002 1"}));

  uintptr_t refcon = 0;
  ASSERT_EQ(LMSGetEndpointRefCon(1, &refcon), 0);
  EXPECT_EQ(refcon, RefconFor(1)) << "the refcon the owner returned, pointer-size";
  LMSEndpointInfo peer{};
  ASSERT_EQ(LMSGetPeerEndpointInfo(1, &peer), 0);
  EXPECT_EQ(peer.id, 0x10002u);
  EXPECT_EQ(peer.kind, kUp);
  EXPECT_EQ(peer.refcon, RefconFor(0x10002));

  // Disposing A's endpoint takes B's end with it and closes B, while A keeps its group because the
  // flags are 0. That is why A can be used again below but a new peer has to be opened.
  LMSDisposeEndpoint(1, 0);
  EXPECT_EQ(LMSGetEndpointRegistry()->inUse, 0u);
  EXPECT_EQ(LMSGetEndpointRegistry()->capacity, 0u);

  // Slot 1 again, with a larger generation.
  const ComponentInstance c = Open('C');
  LMSEndpointSpec t[2] = {Entry(a), Entry(c)};
  ASSERT_EQ(LMSNewEndpoints(t, 2), 0);
  // The generation outlives the freed pages: two endpoints were made before, so slot 1 now carries
  // generation 2 and the old id 1 no longer matches.
  EXPECT_EQ(t[0].downstreamId, 0x20001u);
  EXPECT_EQ(t[1].upstreamId, 0x30002u);

  gCalls.clear();
  const uint32_t poolBefore = PoolInUse();
  // Both old ids name slots that are in use again, so a check of the slot number alone would let
  // them through to the new endpoints.
  for (const uint32_t stale : {1u, 0x10002u}) {
    SCOPED_TRACE(stale);
    // Starts as a value that is not 0, so the later check can tell that the failed lookup really
    // cleared it.
    ComponentInstance owner = 123;
    EXPECT_EQ(LMSGetEndpointRefCon(stale, &refcon), kErrStreamBadData);
    EXPECT_EQ(LMSSetEndpointRefCon(stale, 5), kErrStreamBadData);
    EXPECT_EQ(LMSGetPeerEndpointInfo(stale, &peer), kErrStreamBadData);
    EXPECT_EQ(LMSGetEndpointOwner(stale, &owner), kErrStreamBadData);
    EXPECT_EQ(owner, 0u) << "cleared first";
    EXPECT_EQ(LMSSendControlToPeer(stale, 42, 0, 0), kErrStreamBadData);
    EXPECT_EQ(LMSSendToPeer(stale, Chain("lost")), kErrStreamBadData);
  }
  EXPECT_EQ(PoolInUse(), poolBefore) << "refused chains are freed";
  EXPECT_TRUE(gCalls.empty()) << "nothing reached the endpoints that reuse the slots";
  EXPECT_EQ(LMSSetEndpointRefCon(0x20001, 7), 0);
  ASSERT_EQ(LMSGetEndpointRefCon(0x20001, &refcon), 0);
  EXPECT_EQ(refcon, 7u);
}

TEST_F(Endpoints, NewEndpointsBuildsChainsOfOwners) {
  const ComponentInstance a = Open('A');
  const ComponentInstance c = Open('C');
  EXPECT_EQ(LMSNewEndpoints(nullptr, 0), 0);

  // One entry: the group only.
  LMSEndpointSpec one[1] = {Entry(a)};
  // Both ids start as junk to show that the call writes 0 where an entry has no neighbour on that
  // side.
  one[0].upstreamId = one[0].downstreamId = 99;
  ASSERT_EQ(LMSNewEndpoints(one, 1), 0);
  EXPECT_EQ(one[0].upstreamId, 0u);
  EXPECT_EQ(one[0].downstreamId, 0u);
  ASSERT_NE(one[0].group, nullptr);
  EXPECT_EQ(one[0].group->owner, a);
  EXPECT_EQ(LMSCountEndpoints(a, 0), 0u);
  EXPECT_TRUE(gCalls.empty());

  // Three entries, the middle one opened by type and subtype.
  LMSEndpointSpec s[3] = {Entry(a), OpenEntry(kType, kSubRecorder), Entry(c)};
  ASSERT_EQ(LMSNewEndpoints(s, 3), 0);
  // The router stored the instance it opened in the entry. Naming it now is enough for the trace
  // below.
  const ComponentInstance b = s[1].owner;
  ASSERT_NE(b, 0u);
  Name(b, 'B');
  EXPECT_EQ(s[0].group, one[0].group) << "an existing owner keeps its group";
  EXPECT_EQ(s[1].group->owner, b);
  EXPECT_EQ(Trace({kStreamAttachEndpointSelect}),
            (Strings{"A attach 1 80000001", "B attach 10002 1", "B attach 20003 80000001", "C attach 30004 1"}));
  // Each neighbouring pair gets two endpoints, the upstream owner's first: 1 and 0x10002 between A
  // and B, then 0x20003 and 0x30004 between B and C. The two outer ids stay 0.
  EXPECT_EQ((std::vector<uint32_t>{s[0].upstreamId, s[0].downstreamId, s[1].upstreamId, s[1].downstreamId,
                                   s[2].upstreamId, s[2].downstreamId}),
            (std::vector<uint32_t>{0, 1, 0x10002, 0x20003, 0x30004, 0}));

  // B's endpoints in list order (newest first), counts and owner.
  LMSEndpointInfo info{};
  // Passing 0 starts the walk and passing the last id continues it. After the oldest endpoint the
  // answer is kErrParam, so that error is also how a loop ends.
  ASSERT_EQ(LMSGetNextEndpoint(b, 0, &info), 0);
  EXPECT_EQ(info.id, 0x20003u);
  EXPECT_EQ(info.kind, kDown);
  EXPECT_EQ(info.refcon, RefconFor(0x20003));
  ASSERT_EQ(LMSGetNextEndpoint(b, info.id, &info), 0);
  EXPECT_EQ(info.id, 0x10002u);
  EXPECT_EQ(info.kind, kUp);
  EXPECT_EQ(LMSGetNextEndpoint(b, info.id, &info), kErrParam);
  EXPECT_EQ(LMSGetNextEndpoint(b, 0, nullptr), kErrParam);
  EXPECT_EQ(LMSGetNextEndpoint(0x7777, 0, &info), kErrParam);
  EXPECT_EQ(LMSCountEndpoints(b, 0), 2u);
  EXPECT_EQ(LMSCountEndpoints(b, kUp), 1u);
  EXPECT_EQ(LMSCountEndpoints(b, kDown), 1u);
  EXPECT_EQ(LMSCountEndpoints(0x7777, 0), 0u);
  ComponentInstance owner = 0;
  ASSERT_EQ(LMSGetEndpointOwner(0x20003, &owner), 0);
  EXPECT_EQ(owner, b);
  EXPECT_EQ(LMSGetEndpointOwner(0x20003, nullptr), kErrParam);
  EXPECT_EQ(LMSGetEndpointRefCon(1, nullptr), kErrParam);
  EXPECT_EQ(LMSGetPeerEndpointInfo(1, nullptr), kErrParam);
}

TEST_F(Endpoints, AFailedNewEndpointsLeavesNothingBehind) {
  const ComponentInstance a = Open('A');
  struct Case {
    const char* what;
    LMSEndpointSpec last;
    LMSErr expected;
  } cases[] = {
      {"unknown owner kind", LMSEndpointSpec{7, 0, 0, nullptr, 0, 0, 0}, kErrStreamBadData},
      {"component that cannot be opened", OpenEntry(kType, FCC("none")), kErrCantOpenComponent},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    gCalls.clear();
    const int32_t instances = lmstest::Host().OpenInstanceCount();
    // The middle entry opens without trouble before the last one fails, so the call has an
    // instance to close and a group to undo. Its owner field must return to 0, or the caller would
    // be left holding a closed instance.
    LMSEndpointSpec s[3] = {Entry(a), OpenEntry(kType, kSubRecorder), k.last};
    EXPECT_EQ(LMSNewEndpoints(s, 3), k.expected);
    EXPECT_FALSE(HasGroup(a)) << "the group made by the call is gone";
    EXPECT_EQ(LMSGetEndpointRegistry()->groups, nullptr);
    EXPECT_EQ(lmstest::Host().OpenInstanceCount(), instances) << "the opened component is closed again";
    EXPECT_EQ(s[1].owner, 0u);
    EXPECT_EQ(s[0].group, nullptr);
  }

  // Endpoints made before a failure are detached and released again: with
  // 8190 endpoints live, the next pair gets the last slot (8191) for its
  // first endpoint and fails for the second.
  const ComponentInstance b = Open('B');
  // 4095 pairs make 8190 endpoints.
  for (int i = 0; i < 4095; ++i) {
    LMSEndpointSpec s[2] = {Entry(a), Entry(b)};
    ASSERT_EQ(LMSNewEndpoints(s, 2), 0) << i;
  }
  EXPECT_EQ(LMSGetEndpointRegistry()->inUse, 8190u);
  gCalls.clear();
  LMSEndpointSpec s[2] = {Entry(a), Entry(b)};
  EXPECT_EQ(LMSNewEndpoints(s, 2), kErrMemFull);
  // The first endpoint is attached before the second fails, so its owner must also be told of the
  // detach. Otherwise it would keep state for an endpoint that no longer exists.
  const Strings trace = Trace();
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[0].substr(0, 9), "A attach ");
  // Only the slot is checked: the nine characters of "A attach " are skipped, the rest is read as
  // hex, and the mask drops the generation.
  EXPECT_EQ(std::stoul(trace[0].substr(9), nullptr, 16) & 0xFFFF, 8191u);
  EXPECT_EQ(trace[1].substr(0, 9), "A detach ");
  EXPECT_EQ(LMSGetEndpointRegistry()->inUse, 8190u);
  EXPECT_EQ(s[0].downstreamId, 0u);
  EXPECT_EQ(s[1].upstreamId, 0u);
  // The failed call gave slot 8191 back, so one slot is free, but a pair needs two.
  LMSEndpointSpec one[1] = {Entry(b)};
  EXPECT_EQ(LMSInsertEndpointPair(one, 1), kErrMemFull) << "the registry is full";
}

TEST_F(Endpoints, SendsReachThePeersOwnersAndNeverLoseAChain) {
  const auto [a, b, c] = OpenABC();
  MakeFork(a, b, c);

  // A send hands back what the receiver answered. ResultOf differs between instances, so the value
  // also shows who got the message.
  EXPECT_EQ(LMSSendToPeer(1, Chain("hi")), ResultOf(b));
  ASSERT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(gCalls[0].info.id, 0x10002u) << "the receiver's own endpoint";
  EXPECT_EQ(gCalls[0].info.kind, kUp);
  EXPECT_EQ(gCalls[0].info.refcon, RefconFor(0x10002));

  // Two matching endpoints: the chain itself and one shared duplicate.
  gCalls.clear();
  MsgBlock* chain = Chain("xyz");
  // Read before the send, because the send gives the chain away and the receiver frees it.
  const MsgDataBlock* data = chain->data;
  EXPECT_EQ(LMSSendToGroup(a, kDown, chain), ResultOf(b)) << "the last delivery's result";
  EXPECT_EQ(Trace(), (Strings{"C data 30004 'xyz'", "B data 10002 'xyz'"}));
  ASSERT_EQ(gCalls.size(), 2u);
  EXPECT_EQ(gCalls[0].chain, chain) << "the first delivery hands over the chain itself";
  // The duplicate must be made before the original is delivered, since C frees its chain before
  // returning. Only addresses are compared here.
  EXPECT_NE(gCalls[1].chain, chain);
  EXPECT_EQ(gCalls[1].dataBlock, data) << "a duplicate shares the data";

  gCalls.clear();
  // For data, a known owner without an endpoint of that kind is no error and the chain is just
  // freed; an unknown owner is kErrStreamBadData.
  EXPECT_EQ(LMSSendToGroup(a, kUp, Chain("none")), 0) << "no endpoint of that kind";
  EXPECT_EQ(LMSSendToGroup(b, kDown, Chain("none")), 0);
  EXPECT_EQ(LMSSendToGroup(0x7777, kDown, Chain("none")), kErrStreamBadData);
  EXPECT_TRUE(gCalls.empty());

  // Control: the data word is pointer-size and stays the caller's.
  int payload = 0;
  const uintptr_t word = reinterpret_cast<uintptr_t>(&payload);
  EXPECT_EQ(LMSSendControlToGroup(a, kDown, FCC("ginf"), word, 8), ResultOf(b));
  EXPECT_EQ(Trace(), (Strings{"C control 30004 1734962790", "B control 10002 1734962790"}));
  EXPECT_EQ(gCalls[0].data, word);
  EXPECT_EQ(gCalls[0].size, 8u);
  // Control differs from data here: finding no endpoint of that kind is kErrStreamUnsupported, not
  // 0.
  EXPECT_EQ(LMSSendControlToGroup(a, kUp, 1, 0, 0), kErrStreamUnsupported);
  EXPECT_EQ(LMSSendControlToGroup(0x7777, kDown, 1, 0, 0), kErrStreamBadData);
  EXPECT_EQ(LMSSendControlToPeer(0x30004, 43, 0, 0), ResultOf(a));

  // The peer goes away: sends to it are refused and the chain is freed.
  ASSERT_EQ(LMSRemoveEndpointOwner(c, 0), 0);
  gCalls.clear();
  EXPECT_EQ(LMSSendToPeer(0x20003, Chain("gone")), kErrStreamBadData);
  EXPECT_EQ(LMSSendControlToPeer(0x20003, 43, 0, 0), kErrStreamBadData);
  EXPECT_EQ(LMSSendToGroup(a, kDown, Chain("one")), ResultOf(b));
  EXPECT_EQ(Trace(), (Strings{"B data 10002 'one'"}));
}

TEST_F(Endpoints, DisposeEndpointClosesWhatLiesBeyond) {
  struct Case {
    uint32_t flags;
    Strings trace;
    bool ownGroupStays;
  } cases[] = {
      {0,
       {"B detach 10002", "A detach 1", "C detach 30004", "B detach 20003", "C close", "B close"},
       true},
      {1,
       {"B detach 10002", "A detach 1", "C detach 30004", "B detach 20003", "C close", "B close", "A close"},
       false},
  };
  // In both traces the peer's end is detached before the named one, then B's other link goes in
  // the same way. Owners are closed only after every detach, the farthest first. Flag 1 adds only
  // the close of A, the owner of the named endpoint.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.flags);
    const auto [a, b, c] = OpenABC();
    MakeChain(a, b, c);
    EXPECT_EQ(LMSDisposeEndpoint(1, k.flags), 0);
    EXPECT_EQ(Trace(), k.trace);
    EXPECT_EQ(HasGroup(a), k.ownGroupStays);
    EXPECT_FALSE(HasGroup(b));
    EXPECT_FALSE(HasGroup(c));
    EXPECT_EQ(LMSGetEndpointRegistry()->inUse, 0u);
    // With flags 0 A still has an empty group. It has to go before the registry is reset, so that
    // the next case gets the same ids again.
    LMSRemoveEndpointOwner(a, 0);
    ASSERT_TRUE(LMSResetEndpointRegistryForTesting());
    gCalls.clear();
    EXPECT_EQ(LMSDisposeEndpoint(1, k.flags), 0) << "an unknown id: nothing happens";
    EXPECT_TRUE(gCalls.empty());
  }
}

TEST_F(Endpoints, RemoveEndpointOwnerFollowsTheRuleOfTheRouter) {
  const auto [a, b, c] = OpenABC();
  EXPECT_EQ(LMSRemoveEndpointOwner(0x7777, 0), kErrStreamBadData);

  // Case 2: a middle owner (one endpoint of each kind) is bypassed.
  MakeChain(a, b, c);
  // B's upstream and downstream peers are linked to each other, keeping their ids 1 and 0x30004. B
  // is only told of its two detaches, newest first, and is not closed, since the flags are 0.
  ASSERT_EQ(LMSRemoveEndpointOwner(b, 0), 0);
  EXPECT_EQ(Trace(), (Strings{"B detach 20003", "B detach 10002"}));
  EXPECT_FALSE(HasGroup(b));
  EXPECT_EQ(PeerId(1), 0x30004u);
  EXPECT_EQ(PeerId(0x30004), 1u);
  gCalls.clear();
  EXPECT_EQ(LMSSendToPeer(1, Chain("direct")), ResultOf(c));
  EXPECT_EQ(Trace(), (Strings{"C data 30004 'direct'"}));

  // Case 1 with flags 1: A's one endpoint goes with its peer, and A closes.
  gCalls.clear();
  ASSERT_EQ(LMSRemoveEndpointOwner(a, 1), 0);
  EXPECT_EQ(Trace(), (Strings{"C detach 30004", "A detach 1", "A close"}));
  EXPECT_FALSE(HasGroup(a));
  EXPECT_TRUE(HasGroup(c)) << "the other side keeps its (empty) group";
  // An owner whose group is empty can still be removed. With this the registry is empty before the
  // third case.
  ASSERT_EQ(LMSRemoveEndpointOwner(c, 0), 0);

  // Case 3: two endpoints of the same kind cannot be bypassed; a generic
  // stream takes the owner's place.
  const ComponentInstance d = Open('D');
  // Every slot was free again: the slots start at 1 with the generation
  // going on.
  LMSEndpointSpec bc[2] = {Entry(b), Entry(c)};  // B 40001 - C 50002
  LMSEndpointSpec bd[2] = {Entry(b), Entry(d)};  // B 60003 - D 70004
  ASSERT_EQ(LMSNewEndpoints(bc, 2), 0);
  ASSERT_EQ(LMSNewEndpoints(bd, 2), 0);
  gCalls.clear();
  // B has two downstream endpoints and no upstream one, so there is no pair of peers to join. The
  // replacement takes over both endpoints under their old ids, and C and D keep working links.
  ASSERT_EQ(LMSRemoveEndpointOwner(b, 0), 0);
  ComponentInstance g = 0;
  // The test never sees the new instance being opened, so it finds it through an id that has
  // survived the change of owner.
  ASSERT_EQ(LMSGetEndpointOwner(0x40001, &g), 0);
  ASSERT_NE(g, b);
  Name(g, 'G');
  EXPECT_EQ(Trace(), (Strings{"B detach 60003", "B detach 40001", "G attach 60003 80000001", "G attach 40001 80000001"}));
  uintptr_t refcon = 0;
  ASSERT_EQ(LMSGetEndpointRefCon(0x40001, &refcon), 0);
  EXPECT_EQ(refcon, RefconFor(0x40001)) << "the refcon the new owner returned";
  EXPECT_EQ(LMSCountEndpoints(g, kDown), 2u);
  EXPECT_EQ(LMSCountEndpoints(b, 0), 0u);
  gCalls.clear();
  EXPECT_EQ(LMSSendToPeer(0x50002, Chain("up")), ResultOf(g));
  EXPECT_EQ(Trace(), (Strings{"G data 40001 'up'"})) << "the old owner is out of the graph but not closed";
}

TEST_F(Endpoints, InsertEndpointPairPutsAnOwnerBetweenTwoPeers) {
  const auto [a, b, c] = OpenABC();
  LMSEndpointSpec ab[2] = {Entry(a), Entry(b)};
  ASSERT_EQ(LMSNewEndpoints(ab, 2), 0);
  gCalls.clear();
  // C goes between A's endpoint 1 and its peer 0x10002. Its downstream end 0x20003 then faces B
  // and its upstream end 0x30004 faces A, and the ids of A and B do not change.
  LMSEndpointSpec mid = Entry(c);
  EXPECT_EQ(LMSInsertEndpointPair(&mid, 0x7777), kErrStreamBadData);
  ASSERT_EQ(LMSInsertEndpointPair(&mid, 1), 0);
  ASSERT_NE(mid.group, nullptr);
  EXPECT_EQ(Trace(), (Strings{"C attach 20003 80000001", "C attach 30004 1"}));
  EXPECT_EQ(PeerId(1), 0x30004u);
  EXPECT_EQ(PeerId(0x10002), 0x20003u);
  gCalls.clear();
  LMSSendToPeer(1, Chain("1"));
  LMSSendToGroup(c, kDown, Chain("2"));
  EXPECT_EQ(Trace(), (Strings{"C data 30004 '1'", "B data 10002 '2'"}));
}

TEST_F(Endpoints, NotifyGivesEveryOwnerOfACycleOneIdleDepthFirst) {
  const auto [a, b, c] = OpenABC();
  const ComponentInstance lone = Open('L');
  // Three pairs close the ring A to B to C to A. Without a record of visited owners the walk would
  // never end.
  for (auto [x, y] : {std::pair{a, b}, std::pair{b, c}, std::pair{c, a}}) {
    LMSEndpointSpec s[2] = {Entry(x), Entry(y)};
    ASSERT_EQ(LMSNewEndpoints(s, 2), 0);
  }
  LMSEndpointSpec l[1] = {Entry(lone)};
  ASSERT_EQ(LMSNewEndpoints(l, 1), 0);
  gCalls.clear();
  EXPECT_EQ(LMSNotifyEndpointGraph(a), 0);
  // A's list is newest first: its endpoint to C, then to B.
  EXPECT_EQ(Trace(), (Strings{"A idle", "C idle", "B idle"}));
  gCalls.clear();
  // An owner without endpoints still gets its own idle, while an id without a group, tried below,
  // gets none.
  LMSNotifyEndpointGraph(lone);
  EXPECT_EQ(Trace(), (Strings{"L idle"}));
  gCalls.clear();
  LMSNotifyEndpointGraph(0x7777);
  EXPECT_TRUE(gCalls.empty());
}

// Owners that reach the router from inside its calls. Each case must leave
// no freed record touched (ASan) and nothing leaked.
TEST_F(Endpoints, ReceiverDisposesTheGraphDuringAGroupSend) {
  const auto [a, b, c] = OpenABC();
  MakeFork(a, b, c);
  // The capture is written c = c because C++17 does not allow a structured binding to be captured
  // by name.
  gReact = [c = c](ComponentInstance self, int16_t sel, const LMSEndpointInfo& info) {
    if (self == c && sel == kStreamRcvDataSelect) LMSDisposeEndpoint(info.id, 0);
  };
  // C comes first and its reaction tears down A's whole graph, so the send must check that the
  // next endpoint still exists before using it. The duplicate meant for B must be freed too, which
  // TearDown's pool count verifies.
  EXPECT_EQ(LMSSendToGroup(a, kDown, Chain("x")), kErrStreamBadData) << "B's endpoint went before its turn";
  EXPECT_EQ(Trace({kStreamRcvDataSelect, kComponentCloseSelect}), (Strings{"C data 30004 'x'", "B close", "A close"}));
  EXPECT_TRUE(HasGroup(c));
  EXPECT_EQ(LMSGetEndpointRegistry()->inUse, 0u);
}

TEST_F(Endpoints, OwnerClosesItselfDuringIdle) {
  const auto [a, b, c] = OpenABC();
  MakeChain(a, b, c);
  gReact = [b = b](ComponentInstance self, int16_t sel, const LMSEndpointInfo&) {
    // Flag 1 takes B's own group along, so both sides of the chain go while the walk is still
    // inside B's idle call. C is closed before its turn and never gets an idle.
    if (self == b && sel == kStreamIdleSelect) LMSDisposeEndpoint(0x10002, 1);  // closes B too
  };
  LMSNotifyEndpointGraph(a);
  EXPECT_EQ(Trace({kStreamIdleSelect, kComponentCloseSelect}), (Strings{"A idle", "B idle", "C close", "A close", "B close"}));
  EXPECT_EQ(LMSGetEndpointRegistry()->groups, nullptr);
}

TEST_F(Endpoints, OwnerRemovesItselfWhileBeingClosed) {
  const ComponentInstance a = Open('A');
  const ComponentInstance b = Open('B');
  MakeChain(a, b, Open('C'));
  LMSErr fromClose = 0;
  // B tries to remove itself with the closing flag from inside its own close. If the group were
  // still registered, that would close B a second time.
  gReact = [&](ComponentInstance self, int16_t sel, const LMSEndpointInfo&) {
    if (self == b && sel == kComponentCloseSelect) {
      fromClose = LMSRemoveEndpointOwner(b, 1);
      // This id is already stale, so the call does nothing; the trace must show one close for each
      // owner.
      LMSDisposeEndpoint(0x20003, 1);
    }
  };
  LMSDisposeEndpoint(1, 0);
  EXPECT_EQ(fromClose, kErrStreamBadData) << "the group is gone before its owner is closed";
  EXPECT_EQ(Trace({kComponentCloseSelect}), (Strings{"C close", "B close"}));
}

TEST_F(Endpoints, OwnerDisposesTheRestDuringADetach) {
  const auto [a, b, c] = OpenABC();
  MakeChain(a, b, c);
  // The outer dispose is telling B about 0x10002 when B disposes its other endpoint with flag 1,
  // which closes C and B itself. The outer call then has to go on with A's end without touching or
  // closing B again.
  gReact = [b = b](ComponentInstance self, int16_t sel, const LMSEndpointInfo& info) {
    if (self == b && sel == kStreamDetachEndpointSelect && info.id == 0x10002) LMSDisposeEndpoint(0x20003, 1);
  };
  LMSDisposeEndpoint(1, 0);
  EXPECT_EQ(Trace(), (Strings{"B detach 10002", "C detach 30004", "B detach 20003", "C close", "B close", "A detach 1"}));
  EXPECT_TRUE(HasGroup(a));
  EXPECT_EQ(LMSGetEndpointRegistry()->inUse, 0u);
}

TEST_F(Endpoints, ADetachedOwnerCanStillTellItsOtherSide) {
  // An endpoint is still in its group and linked while its owner is told of
  // the detach: the owner can pass a last message on through it.
  const auto [a, b, c] = OpenABC();
  MakeChain(a, b, c);
  int32_t sent = 0;
  // C's end is being disposed, and B is told first because it holds the peer. The link must still
  // work during that call, or B's last control message could not reach C.
  gReact = [&sent, b = b](ComponentInstance self, int16_t sel, const LMSEndpointInfo& info) {
    if (self == b && sel == kStreamDetachEndpointSelect && info.id == 0x20003)
      sent = LMSSendControlToGroup(b, kDown, 45, 0, 4);
  };
  LMSDisposeEndpoint(0x30004, 0);
  EXPECT_EQ(sent, ResultOf(c));
  const Strings trace = Trace();
  ASSERT_GE(trace.size(), 3u);
  // Only the first three calls are compared, as they hold the order that matters here: B is told,
  // its message reaches C, and only then is C detached.
  EXPECT_EQ((Strings{trace[0], trace[1], trace[2]}), (Strings{"B detach 20003", "C control 30004 45", "C detach 30004"}));
  EXPECT_TRUE(HasGroup(c));
  EXPECT_FALSE(HasGroup(a));
  EXPECT_FALSE(HasGroup(b));
}

}  // namespace
