// The base stream component 'strm'/'gnrc', loaded from the library, placed
// between recording owners: what its client's callback is handed, how the
// not-handled flag chooses between the callback's answer and the default
// that keeps messages flowing, and its use as the generic owner that takes
// the place of a removed one.
#include "net/base_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "core/component_frame.h"
#include "core/endpoints.h"
#include "core/memory.h"
#include "core/msgblock.h"
#include "core/net_holder.h"
#include "net/net_records.h"
#include "tests/support/host_env.h"

namespace {

constexpr FourCC kPeerType = FCC("tstS");
constexpr FourCC kPeerSubType = FCC("peer");
constexpr uint32_t kUp = kLMSEndpointUpstream;
constexpr uint32_t kDown = kLMSEndpointDownstream;
// Returned by the feature component for characteristics it does not know, and used below as one of
// the answers that make the base stream pass an info request on.
constexpr int32_t kNoSuchCharacteristic = -8971;

// ---------------------------------------------------------------------------
// A recording owner: logs the data and control messages it receives and
// answers them with a result of its own.
struct Delivery {
  // A data delivery fills bytes and leaves code, data and size zero; a control delivery does the
  // reverse.
  ComponentInstance who;
  int16_t selector;
  uint32_t id;
  uint32_t kind;
  uint32_t code;
  uintptr_t data;
  uint32_t size;
  std::string bytes;
};
// Global because the component routines receive only their own record. Entries are in order of
// delivery, and tests clear the list before the step they want to look at.
std::vector<Delivery> gDeliveries;

// Gives a result that identifies the receiver: 2000 plus the low 12 bits of the instance, so
// 0x10005 answers 2005. It lies between 2000 and 6095 and cannot be mistaken for success or a
// negative error.
int32_t ResultOf(ComponentInstance ci) { return 2000 + int32_t(ci & 0xFFF); }

struct PeerRecord {
  ComponentRecordHeader h;
};
ComponentResult Peer_Open(PeerRecord*, ComponentInstance self) {
  void* rec = nullptr;
  // The record is allocated and tied to the instance here; later calls receive it as their first
  // argument, so the local pointer is not needed.
  return OpenBaseRecord(self, sizeof(PeerRecord), &rec);
}
// The record may be null, in which case there is no header to take the address of and null is
// passed on.
ComponentResult Peer_Close(PeerRecord* r) { return CloseRecord(r ? &r->h : nullptr); }
ComponentResult Peer_Attach(PeerRecord*, uint32_t id, uint32_t, uintptr_t* refcon) {
  *refcon = id;
  return 0;
}
ComponentResult Peer_Detach(PeerRecord*, LMSEndpointInfo*) { return 0; }
ComponentResult Peer_RcvData(PeerRecord* r, LMSEndpointInfo* info, MsgBlock* chain) {
  Delivery d{r->h.self, kStreamRcvDataSelect, info->id, info->kind, 0, 0, 0, {}};
  // The bytes are copied out before the chain is freed. The peer is the last owner of what it
  // receives, and the fixture's pool count would show a chain it kept.
  for (const MsgBlock* b = chain; b; b = b->cont) d.bytes.append(reinterpret_cast<const char*>(b->rptr), MsgBlock_Length(b));
  MsgBlock_FreeChain(chain);
  gDeliveries.push_back(d);
  return ResultOf(r->h.self);
}
ComponentResult Peer_RcvControl(PeerRecord* r, LMSEndpointInfo* info, uint32_t code, uintptr_t data, uint32_t size) {
  // data is logged as a plain number and never followed, so tests can pass made-up values such as
  // 0xD0 or compare it with an address.
  gDeliveries.push_back({r->h.self, kStreamRcvControlSelect, info->id, info->kind, code, data, size, {}});
  return ResultOf(r->h.self);
}
constexpr auto kPeerRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Peer_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Peer_Close, 0xF0)},
      SelectorRow{kStreamAttachEndpointSelect, LMS_ROUTINE(Peer_Attach, 0x3FF0)},
      SelectorRow{kStreamDetachEndpointSelect, LMS_ROUTINE(Peer_Detach, 0x3F0)},
      SelectorRow{kStreamRcvDataSelect, LMS_ROUTINE(Peer_RcvData, 0xFF0)},
      SelectorRow{kStreamRcvControlSelect, LMS_ROUTINE(Peer_RcvControl, 0xFFF0)},
  };
};
constexpr auto kPeerTable = MakeSelectorTable<6>(kPeerRows);
ComponentResult Peer_ComponentDispatch(ComponentParameters* p, void* s) {
  // Base means that this component has nothing beneath it, unlike the feature component, whose
  // unlisted selectors are left to its base stream.
  return ComponentDispatch(kPeerTable.view(), ComponentKind::Base, p, s);
}

// ---------------------------------------------------------------------------
// A component built on the base stream (as TCP and UDP are) that answers
// HasCharacteristic itself: 'eyes' is one it has, written through the
// answer pointer; other characteristics it does not know.
constexpr FourCC kFeatureType = FCC("tstF");
struct FeatureRecord {
  ComponentRecordHeader h;
};
// One entry for each HasCharacteristic call, including those that are refused, so a test can check
// which address the base stream handed over.
std::vector<uintptr_t> gAnswerPointers;
ComponentResult Feature_Open(FeatureRecord*, ComponentInstance self) {
  void* rec = nullptr;
  // Opens an instance of the stream type beneath this one; that instance does the receiving and
  // forwarding that this component has no routines for.
  return OpenDerivedRecord(self, kStreamComponentType, sizeof(FeatureRecord), &rec);
}
ComponentResult Feature_Close(FeatureRecord* r) { return CloseRecord(r ? &r->h : nullptr); }
ComponentResult Feature_Target(FeatureRecord* r, ComponentInstance target) {
  // The target has to reach the base stream too: it sends info requests to its target, and without
  // forwarding it would not ask this component.
  return Target_StoreAndForward(&r->h, target);
}
ComponentResult Feature_HasCharacteristic(FeatureRecord*, uint32_t characteristic, void* answer) {
  gAnswerPointers.push_back(reinterpret_cast<uintptr_t>(answer));
  // An unknown characteristic is refused before the pointer is looked at and leaves the answer
  // untouched, so the caller's value survives when the request moves on.
  if (characteristic != FCC("eyes")) return kNoSuchCharacteristic;
  if (answer == nullptr) return kErrParam;
  *static_cast<uint8_t*>(answer) = 1;
  return 0;
}
constexpr auto kFeatureRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Feature_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Feature_Close, 0xF0)},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(Feature_Target, 0x3F0)},
      SelectorRow{kStreamHasCharacteristicSelect, LMS_ROUTINE(Feature_HasCharacteristic, 0xFF0)},
  };
};
constexpr auto kFeatureTable = MakeSelectorTable<6>(kFeatureRows);
ComponentResult Feature_ComponentDispatch(ComponentParameters* p, void* s) {
  // Derived lets selectors missing from this table, such as RcvControl, go to the base stream.
  return ComponentDispatch(kFeatureTable.view(), ComponentKind::Derived, p, s);
}

// ---------------------------------------------------------------------------
// The client's callback, scripted per selector: serve (clear the flag) or
// not, and with which result. Every call is recorded with copies of what
// its record points at.
struct Answer {
  // The defaults describe a callback that declines with result 0, which is what a selector without
  // a scripted answer gets.
  bool serve = false;
  ComponentResult result = 0;
};
struct Seen {
  StreamCallbackParams params;
  // The flag's value on entry, saved before the callback may clear it; the base stream is expected
  // to set it to 1 for each call.
  uint8_t flagBefore;
  LMSEndpointInfo endpoint;    // 0x1501-0x1503: the pointed-at triple
  StreamAttachBlock attach;    // 0x1500: the pointed-at block
  std::string bytes;           // 0x1502: the chain's bytes
  uintptr_t refcon;
};
struct Script {
  std::map<int16_t, Answer> answers;
  // Written into the attach block only when the attach call is served; it is separate from the
  // result the callback returns.
  uintptr_t attachResult = 0;
  std::vector<Seen> seen;
};

ComponentResult Callback(StreamCallbackParams* p, uint8_t* notHandled, uintptr_t refcon) {
  // The top byte is masked off to find the script, so a test can put a marker there and check that
  // the refcon arrives whole. This relies on script addresses having a zero top byte; s.refcon
  // keeps the unmasked value.
  Script* script = reinterpret_cast<Script*>(refcon & ~(uintptr_t(0xFF) << 56));
  Seen s{*p, *notHandled, {}, {}, {}, refcon};
  // Looking up a selector that was not scripted adds a default entry, so the callback declines it
  // instead of failing.
  const Answer answer = script->answers[p->selector];
  // What the endpoint word points at depends on the selector: an attach block for attach, an
  // endpoint triple for detach, data and control. For set info, get info and close it is 0, so the
  // default case must not follow it.
  switch (p->selector) {
    case kStreamAttachEndpointSelect: {
      auto* block = reinterpret_cast<StreamAttachBlock*>(p->endpoint);
      s.attach = *block;
      if (answer.serve) block->result = script->attachResult;
      break;
    }
    case kStreamDetachEndpointSelect:
    case kStreamRcvControlSelect: s.endpoint = *reinterpret_cast<LMSEndpointInfo*>(p->endpoint); break;
    case kStreamRcvDataSelect: {
      s.endpoint = *reinterpret_cast<LMSEndpointInfo*>(p->endpoint);
      auto* chain = reinterpret_cast<MsgBlock*>(p->param1);
      // The bytes are collected before the chain can be freed. A declined chain is left alone,
      // because the base stream still has to forward or free it.
      for (const MsgBlock* b = chain; b; b = b->cont) s.bytes.append(reinterpret_cast<const char*>(b->rptr), MsgBlock_Length(b));
      if (answer.serve) MsgBlock_FreeChain(chain);  // served: the chain is ours
      break;
    }
    default: break;
  }
  script->seen.push_back(s);
  if (answer.serve) *notHandled = 0;
  // The result is returned whether or not the call was served; it is up to the base stream to use
  // it or replace it with the default's answer.
  return answer.result;
}

// Adds up the blocks in use over the pool's classes. The fixture compares the sum before and after
// a test to find chains that were leaked or freed twice.
uint32_t PoolInUse() {
  uint32_t n = 0;
  for (const LMSMemPoolClass* c = LMSGetMemPool()->classes; c != nullptr; c = c->next) n += c->inUse.load();
  return n;
}

// Builds one block per string, in order and without the terminating zero. An empty string still
// gives a block of length 0, so {"head", "", "tail"} is a chain of three.
MsgBlock* Chain(std::initializer_list<const char*> parts) {
  MsgBlock* head = nullptr;
  MsgBlock** tail = &head;
  for (const char* text : parts) {
    const uint32_t n = uint32_t(std::strlen(text));
    MsgBlock* b = MsgBlock_New(n);
    std::memcpy(b->wptr, text, n);
    b->wptr += n;
    *tail = b;
    // tail points at the link to fill next: first head itself, then the cont field of the newest
    // block, so the first block needs no special case.
    tail = &b->cont;
  }
  return head;
}

LMSEndpointSpec Spec(ComponentInstance owner) {
  // Only the owner is given; the id fields start at 0 and are read by the tests once
  // LMSNewEndpoints has filled them in.
  return LMSEndpointSpec{kLMSEndpointOwnerInstance, 0, 0, nullptr, owner, 0, 0};
}

// Owner A - base stream S - owner C, with the base stream's callback
// scripted.
class BaseStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& host = lmstest::Host();
    int16_t installed = -1;
    ASSERT_EQ(host.LoadExtension(lmstest::LibraryPath().c_str(), &installed), 0);
    // The static is initialised once per process, so the peer component is registered by the first
    // test and shared by the later ones.
    static const Component peer = [&] {
      const ComponentDescription d{kPeerType, kPeerSubType, FCC("test"), 0, 0};
      return host.RegisterComponent(&d, &Peer_ComponentDispatch, "peer", 1);
    }();
    ASSERT_NE(peer, 0u);
    // Each test starts with an empty endpoint registry, so TearDown can dispose of whatever groups
    // it finds.
    ASSERT_TRUE(LMSResetEndpointRegistryForTesting());
    gDeliveries.clear();
    // Both baselines are taken before the stream and the peers are opened, since TearDown expects
    // the counts to be back here after closing them.
    instancesBefore_ = host.OpenInstanceCount();
    poolBefore_ = PoolInUse();
    ASSERT_EQ(HostOpenDefaultComponent(kStreamComponentType, kGenericSubType, &s_), 0);
    open_.push_back(s_);
    a_ = OpenPeer();
    c_ = OpenPeer();
  }
  void TearDown() override {
    LMSEndpointRegistry* reg = LMSGetEndpointRegistry();
    // The head of the list is read again on each pass because disposing changes the list; no group
    // pointer is kept across a removal. A group without endpoints is removed through its owner, as
    // there is no id to dispose of.
    while (const LMSEndpointGroup* g = reg->groups) {
      if (g->first) LMSDisposeEndpoint(g->first->info.id, 1);  // closes the owners too
      else LMSRemoveEndpointOwner(g->owner, 0);
    }
    // The host refuses a second close, so owners closed above are safe here.
    for (ComponentInstance ci : open_) HostCloseComponent(ci);
    EXPECT_EQ(lmstest::Host().OpenInstanceCount(), instancesBefore_) << "an instance was left open";
    // The count is compared after the instances are closed, so it covers chains from every path
    // the test took.
    EXPECT_EQ(PoolInUse(), poolBefore_) << "a chain was lost or freed too often";
  }

  ComponentInstance OpenPeer() {
    ComponentInstance ci = 0;
    // EXPECT is used because ASSERT cannot appear in a function that returns a value.
    EXPECT_EQ(HostOpenDefaultComponent(kPeerType, kPeerSubType, &ci), 0);
    open_.push_back(ci);
    return ci;
  }
  // A.down (aDown_) - S.up (sUp_), S.down (sDown_) - C.up (cUp_).
  void Link() {
    // Each owner is linked to the next in the array, so A gets only a downstream endpoint, C only
    // an upstream one and S both. A message sent from aDown_ therefore arrives at sUp_, and one
    // sent from cUp_ at sDown_.
    LMSEndpointSpec specs[3] = {Spec(a_), Spec(s_), Spec(c_)};
    ASSERT_EQ(LMSNewEndpoints(specs, 3), 0);
    aDown_ = specs[0].downstreamId;
    sUp_ = specs[1].upstreamId;
    sDown_ = specs[1].downstreamId;
    cUp_ = specs[2].upstreamId;
  }
  // Scripts live as long as the fixture: the base stream keeps calling the
  // last one set until it closes.
  Script& NewScript() { return scripts_.emplace_back(); }
  void SetCallback(Script* script) {
    // The stream keeps the raw address of the script as its refcon, so the script must stay at
    // that address until another callback is set or the stream closes.
    ASSERT_EQ(BaseStreamSetCallback(s_, &Callback, reinterpret_cast<uintptr_t>(script)), 0);
  }
  void CloseStream() {
    // s_ is cleared below, so a second call does nothing. The instance stays listed in open_,
    // where TearDown's extra close is refused by the host.
    if (!s_) return;
    LMSRemoveEndpointOwner(s_, 0);  // a group of an owner closed by hand must go too
    HostCloseComponent(s_);
    s_ = 0;
  }

  lmstest::HostEnvironment env_;
  // A deque because adding at the end does not move existing elements: references held by tests
  // and the address held by the stream stay valid, which a growing vector would not promise.
  std::deque<Script> scripts_;
  int instancesBefore_ = 0;
  uint32_t poolBefore_ = 0;
  // Everything opened by the fixture, plus instances that tests add so that TearDown closes them.
  std::vector<ComponentInstance> open_;
  ComponentInstance s_ = 0, a_ = 0, c_ = 0;
  uint32_t aDown_ = 0, sUp_ = 0, sDown_ = 0, cUp_ = 0;
};

TEST_F(BaseStreamTest, EachSelectorReachesTheCallbackWithItsRecord) {
  Link();
  Script& script = NewScript();
  // All six selectors are served, so none falls through to a default that could add deliveries or
  // further callback calls.
  for (int16_t sel : {kStreamAttachEndpointSelect, kStreamDetachEndpointSelect, kStreamRcvDataSelect,
                      kStreamRcvControlSelect, kStreamSetInfoSelect, kStreamGetInfoSelect})
    script.answers[sel] = {true, 0};
  SetCallback(&script);

  uintptr_t attachOut = 0;
  // The triple is made up by the test: 0x55 as its refcon shows below that the callback saw this
  // very record and not one looked up in the registry.
  LMSEndpointInfo detached{sDown_, kDown, 0x55};
  const uintptr_t data = 0xDA7A0000u;
  ASSERT_EQ(CallComponentSelector(s_, kStreamAttachEndpointSelect, 0x11u, 0x22u, &attachOut), 0);
  ASSERT_EQ(StreamDetachEndpoint(s_, &detached), 0);
  // Data and control go through the registry from A's side, so the callback should see S's
  // upstream endpoint, not the aDown_ used for sending.
  ASSERT_EQ(LMSSendToPeer(aDown_, Chain({"ab", "cd"})), 0);
  ASSERT_EQ(LMSSendControlToPeer(aDown_, 77, data, 9), 0);
  ASSERT_EQ(StreamSetInfo(s_, FCC("kset"), 0x5E7), 0);
  ASSERT_EQ(StreamGetInfo(s_, FCC("kget"), 0x6E7), 0);

  // The rows are in the order of the calls above, because seen[i] is compared with rows[i].
  struct Row {
    int16_t selector;
    uintptr_t p1, p2, p3;
  } rows[] = {
      {kStreamAttachEndpointSelect, 0, 0, 0},
      {kStreamDetachEndpointSelect, 0, 0, 0},
      {kStreamRcvDataSelect, 1, 0, 0},  // p1 is the chain: checked for non-null only
      {kStreamRcvControlSelect, 77, data, 9},
      {kStreamSetInfoSelect, FCC("kset"), 0x5E7, 0},
      {kStreamGetInfoSelect, FCC("kget"), 0x6E7, 0},
  };
  // Must be fatal: the loop and the checks after it index seen by position.
  ASSERT_EQ(script.seen.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].selector);
    const Seen& s = script.seen[i];
    EXPECT_EQ(s.params.selector, rows[i].selector);
    EXPECT_EQ(s.params.zero, 0);
    EXPECT_EQ(s.params.reserved, 0u);
    EXPECT_EQ(s.params.target, s_) << "Open makes the instance its own target";
    EXPECT_EQ(s.flagBefore, 1);
    EXPECT_EQ(s.refcon, reinterpret_cast<uintptr_t>(&script));
    if (rows[i].selector == kStreamRcvDataSelect) {
      EXPECT_NE(s.params.param1, 0u);
    } else {
      EXPECT_EQ(s.params.param1, rows[i].p1);
    }
    EXPECT_EQ(s.params.param2, rows[i].p2);
    EXPECT_EQ(s.params.param3, rows[i].p3);
    // Relies on the numeric order of the selectors: detach, data and control are consecutive,
    // 0x1501 to 0x1503.
    const bool pointsAtEndpoint = rows[i].selector >= kStreamDetachEndpointSelect &&
                                  rows[i].selector <= kStreamRcvControlSelect;
    if (rows[i].selector == kStreamSetInfoSelect || rows[i].selector == kStreamGetInfoSelect) {
      EXPECT_EQ(s.params.endpoint, 0u);
    }
    if (pointsAtEndpoint) {
      EXPECT_NE(s.params.endpoint, 0u);
    }
  }
  EXPECT_EQ(script.seen[0].attach.first, 0x11u);
  EXPECT_EQ(script.seen[0].attach.second, 0x22u);
  EXPECT_EQ(script.seen[1].endpoint.id, sDown_);
  EXPECT_EQ(script.seen[1].endpoint.refcon, 0x55u);
  for (size_t i : {2u, 3u}) {
    EXPECT_EQ(script.seen[i].endpoint.id, sUp_) << "the receiving endpoint's own triple";
    EXPECT_EQ(script.seen[i].endpoint.kind, kUp);
  }
  EXPECT_EQ(script.seen[2].bytes, "abcd");
  EXPECT_TRUE(gDeliveries.empty()) << "served calls go nowhere else";

  // A new target shows in the record.
  ASSERT_EQ(ComponentTarget(s_, 0x4242), 0);
  ASSERT_EQ(StreamSetInfo(s_, FCC("kset"), 0), 0);
  EXPECT_EQ(script.seen.back().params.target, ComponentInstance(0x4242));
  ASSERT_EQ(ComponentTarget(s_, s_), 0);

  // Close: one call with -2, whatever the callback does with the flag.
  script.seen.clear();
  // seen was emptied first, so it holds only what closing causes. Removing the endpoints may add
  // other calls, hence the check for exactly one close, and for it being the last.
  CloseStream();
  size_t closes = 0;
  for (const Seen& s : script.seen) closes += s.params.selector == kComponentCloseSelect;
  EXPECT_EQ(closes, 1u);
  ASSERT_FALSE(script.seen.empty());
  EXPECT_EQ(script.seen.back().params.selector, kComponentCloseSelect);
  EXPECT_EQ(script.seen.back().params.endpoint, 0u);
  EXPECT_EQ(script.seen.back().params.param1, 0u);
}

TEST_F(BaseStreamTest, TheFlagChoosesBetweenTheCallbacksResultAndTheDefault) {
  Link();
  // Data and control have a default that forwards to C and replaces the callback's result, so -99
  // must not come back. Set info, get info and detach have none: even a declined call answers what
  // the callback returned.
  struct Row {
    const char* what;
    int16_t selector;
    bool serve;
    ComponentResult callbackResult;
    bool toC;  // the default forwarded it to C, whose result comes back
  } rows[] = {
      {"data served", kStreamRcvDataSelect, true, 7, false},
      {"data left with an error", kStreamRcvDataSelect, false, -99, true},
      {"control served", kStreamRcvControlSelect, true, 7, false},
      {"control left with an error", kStreamRcvControlSelect, false, -99, true},
      {"set info left", kStreamSetInfoSelect, false, 5, false},
      {"get info left", kStreamGetInfoSelect, false, 6, false},
      {"detach left", kStreamDetachEndpointSelect, false, 8, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh script for each row keeps the calls of one row out of the count of the next.
    Script& script = NewScript();
    script.answers[row.selector] = {row.serve, row.callbackResult};
    SetCallback(&script);
    gDeliveries.clear();
    ComponentResult result = 0;
    LMSEndpointInfo info{sDown_, kDown, 0};
    switch (row.selector) {
      case kStreamRcvDataSelect: result = LMSSendToPeer(aDown_, Chain({"x", "yz"})); break;
      case kStreamRcvControlSelect: result = LMSSendControlToPeer(aDown_, FCC("abcd"), 0xD0, 3); break;
      case kStreamSetInfoSelect: result = StreamSetInfo(s_, FCC("kkkk"), 1); break;
      case kStreamGetInfoSelect: result = StreamGetInfo(s_, FCC("kkkk"), 1); break;
      case kStreamDetachEndpointSelect: result = StreamDetachEndpoint(s_, &info); break;
    }
    // A declined message is forwarded without being offered to the callback a second time.
    ASSERT_EQ(script.seen.size(), 1u) << "the default path does not call the callback again";
    if (!row.toC) {
      EXPECT_EQ(result, row.callbackResult);
      EXPECT_TRUE(gDeliveries.empty());
      continue;
    }
    // C's own result travels back through the stream to the sender, which proves that the
    // callback's error was discarded.
    EXPECT_EQ(result, ResultOf(c_));
    ASSERT_EQ(gDeliveries.size(), 1u);
    const Delivery& d = gDeliveries[0];
    EXPECT_EQ(d.who, c_);
    EXPECT_EQ(d.id, cUp_);
    EXPECT_EQ(d.selector, row.selector);
    if (row.selector == kStreamRcvDataSelect) {
      EXPECT_EQ(d.bytes, "xyz");
    } else {
      EXPECT_EQ(d.code, FCC("abcd"));
      EXPECT_EQ(d.data, 0xD0u);
      EXPECT_EQ(d.size, 3u);
    }
  }

  // AttachEndpoint answers the callback's result either way; the result
  // word goes out only when the callback served the call.
  for (bool serve : {true, false}) {
    Script& script = NewScript();
    script.answers[kStreamAttachEndpointSelect] = {serve, 12};
    // The value needs 40 bits, so a result word cut to 32 bits would be noticed.
    script.attachResult = 0xABCDEF0123ull;
    SetCallback(&script);
    // A recognisable start value shows whether the word was written: it must still be 0x5A5A after
    // the declined call.
    uintptr_t out = 0x5A5A;
    EXPECT_EQ(CallComponentSelector(s_, kStreamAttachEndpointSelect, 1u, kUp, &out), 12);
    EXPECT_EQ(out, serve ? uintptr_t(0xABCDEF0123ull) : uintptr_t(0x5A5A)) << serve;
  }
}

TEST_F(BaseStreamTest, InfoRequestsGoToTheTargetBeforeTheOtherSide) {
  Link();
  // The control message carries the address of this pair; its two words should reach the target's
  // selector as param1 and param2.
  NetInfoPair pair{FCC("rprt"), 0x99};
  // The target's answer decides. 11, 0 and even the error -50 are final and go back to the sender.
  // "Not implemented", kErrStreamUnsupported and -8971 mean that the target does not know the
  // item, so the request continues to C.
  struct Row {
    uint32_t code;
    int16_t ownSelector;  // the target's own selector the code becomes (0: none the callback sees)
    ComponentResult own;  // what that selector answers
    bool forwarded;
  } rows[] = {
      {kNetRequestGetInfo, kStreamGetInfoSelect, 11, false},
      {kNetRequestGetInfo, kStreamGetInfoSelect, -50, false},
      {kNetRequestGetInfo, kStreamGetInfoSelect, kComponentSelectorNotImplemented, true},
      {kNetRequestSetInfo, kStreamSetInfoSelect, kErrStreamUnsupported, true},
      {kNetRequestSetInfo, kStreamSetInfoSelect, kNoSuchCharacteristic, true},
      {kNetRequestSetInfo, kStreamSetInfoSelect, 0, false},
      // The base stream has no HasCharacteristic of its own.
      {kNetRequestHasCharacteristic, 0, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.code << " " << row.own);
    Script& script = NewScript();
    // RcvControl itself is not scripted and is therefore declined, which starts the default
    // handling; only the info selector that follows from it is served.
    if (row.ownSelector) script.answers[row.ownSelector] = {true, row.own};
    SetCallback(&script);
    gDeliveries.clear();
    const ComponentResult result =
        LMSSendControlToPeer(aDown_, row.code, reinterpret_cast<uintptr_t>(&pair), sizeof pair);
    ASSERT_GE(script.seen.size(), 1u);
    EXPECT_EQ(script.seen[0].params.selector, kStreamRcvControlSelect);
    if (row.ownSelector) {
      // The callback is called twice, first for the control message and then for the info
      // selector, because the stream is its own target here.
      ASSERT_EQ(script.seen.size(), 2u);
      EXPECT_EQ(script.seen[1].params.selector, row.ownSelector);
      EXPECT_EQ(script.seen[1].params.param1, FCC("rprt"));
      EXPECT_EQ(script.seen[1].params.param2, 0x99u);
    }
    if (row.forwarded) {
      EXPECT_EQ(result, ResultOf(c_));
      ASSERT_EQ(gDeliveries.size(), 1u);
      EXPECT_EQ(gDeliveries[0].code, row.code);
      // The request is passed on with the original address, so C could fill in the same pair.
      EXPECT_EQ(gDeliveries[0].data, reinterpret_cast<uintptr_t>(&pair));
    } else {
      EXPECT_EQ(result, row.own);
      EXPECT_TRUE(gDeliveries.empty());
    }
  }
}

TEST_F(BaseStreamTest, HasCharacteristicReachesTheTargetWithTheAddressOfTheValue) {
  // Registered once per process, like the peer component in SetUp.
  static const Component feature = [] {
    const ComponentDescription d{kFeatureType, kPeerSubType, FCC("test"), 0, 0};
    return lmstest::Host().RegisterComponent(&d, &Feature_ComponentDispatch, "feature", 1);
  }();
  ASSERT_NE(feature, 0u);
  ComponentInstance t = 0;
  ASSERT_EQ(HostOpenDefaultComponent(kFeatureType, kPeerSubType, &t), 0);
  // Listed so that TearDown closes it. This test uses T in the middle of the chain; s_ stays open
  // but unlinked.
  open_.push_back(t);
  // A - T (over its base stream) - C.
  LMSEndpointSpec specs[3] = {Spec(a_), Spec(t), Spec(c_)};
  ASSERT_EQ(LMSNewEndpoints(specs, 3), 0);
  gAnswerPointers.clear();
  gDeliveries.clear();
  // The value starts at 0 because the feature writes a single byte: only then does the whole word
  // read 1 afterwards.
  NetInfoPair known{FCC("eyes"), 0};
  EXPECT_EQ(LMSSendControlToPeer(specs[0].downstreamId, kNetRequestHasCharacteristic,
                                 reinterpret_cast<uintptr_t>(&known), sizeof known),
            0);
  ASSERT_EQ(gAnswerPointers.size(), 1u);
  EXPECT_EQ(gAnswerPointers[0], reinterpret_cast<uintptr_t>(&known.value)) << "the value's address, not the value";
  EXPECT_EQ(known.value, 1u);
  EXPECT_TRUE(gDeliveries.empty());
  // One the target does not know goes on to the other side.
  NetInfoPair unknown{FCC("ears"), 0x77};
  EXPECT_EQ(LMSSendControlToPeer(specs[0].downstreamId, kNetRequestHasCharacteristic,
                                 reinterpret_cast<uintptr_t>(&unknown), sizeof unknown),
            ResultOf(c_));
  // The refused request must leave the value as the sender set it.
  EXPECT_EQ(unknown.value, 0x77u);
  ASSERT_EQ(gDeliveries.size(), 1u);
  EXPECT_EQ(gDeliveries[0].who, c_);
  EXPECT_EQ(gDeliveries[0].code, kNetRequestHasCharacteristic);
}

TEST_F(BaseStreamTest, WithoutCallbackMessagesPassThroughAndOtherKindsAreRefused) {
  Link();
  // Both directions, chains unchanged.
  EXPECT_EQ(LMSSendToPeer(aDown_, Chain({"head", "", "tail"})), ResultOf(c_));
  // Sent from C's side, this arrives at S's downstream endpoint and leaves through its upstream
  // one, so A's result comes back.
  EXPECT_EQ(LMSSendToPeer(cUp_, Chain({"back"})), ResultOf(a_));
  EXPECT_EQ(LMSSendControlToPeer(cUp_, 46, 0, 0), ResultOf(a_));
  ASSERT_EQ(gDeliveries.size(), 3u);
  EXPECT_EQ(gDeliveries[0].who, c_);
  // The empty block in the middle neither ends the chain nor adds anything to the text.
  EXPECT_EQ(gDeliveries[0].bytes, "headtail");
  EXPECT_EQ(gDeliveries[1].who, a_);
  EXPECT_EQ(gDeliveries[1].bytes, "back");
  EXPECT_EQ(gDeliveries[2].code, 46u);

  // With no callback there is nobody to answer set info or get info, so the stream reports them as
  // not implemented. Attach succeeds with 0 but leaves the result word alone.
  EXPECT_EQ(StreamSetInfo(s_, FCC("kkkk"), 0), kComponentSelectorNotImplemented);
  EXPECT_EQ(StreamGetInfo(s_, FCC("kkkk"), 0), kComponentSelectorNotImplemented);
  uintptr_t out = 0x5A5A;
  EXPECT_EQ(CallComponentSelector(s_, kStreamAttachEndpointSelect, 1u, kUp, &out), 0);
  EXPECT_EQ(out, 0x5A5Au);

  // An endpoint of a third kind has no opposite side; the chain is freed
  // (the pool check of the fixture proves it).
  gDeliveries.clear();
  // The id is a real one and only the kind, 5, is neither upstream nor downstream, so it is the
  // kind that causes the refusal.
  LMSEndpointInfo odd{sUp_, 5, 0};
  EXPECT_EQ(StreamRcvData(s_, &odd, Chain({"lost"})), kErrStreamBadData);
  EXPECT_EQ(StreamRcvControl(s_, &odd, 46, 0, 0), kErrStreamBadData);
  // The same with a callback that declines.
  Script& script = NewScript();
  // An empty script declines every call, so the message takes the default path and meets the same
  // refusal.
  SetCallback(&script);
  EXPECT_EQ(StreamRcvData(s_, &odd, Chain({"lost"})), kErrStreamBadData);
  EXPECT_TRUE(gDeliveries.empty());
}

TEST_F(BaseStreamTest, StandardSelectorsAndSendData) {
  EXPECT_EQ(ComponentVersion(s_), kBaseStreamVersion);
  // canDo is 1 for the selectors the base stream handles itself and 0 for those it lacks, among
  // them Register, Idle and HasCharacteristic.
  struct Row {
    int16_t selector;
    ComponentResult canDo;
  } rows[] = {
      {kComponentOpenSelect, 1},          {kComponentCloseSelect, 1},        {kComponentCanDoSelect, 1},
      {kComponentVersionSelect, 1},       {kComponentTargetSelect, 1},       {kComponentRegisterSelect, 0},
      {kBaseStreamSetCallbackSelect, 1},  {kBaseStreamGetCallbackSelect, 1}, {kBaseStreamSendDataSelect, 1},
      {kStreamAttachEndpointSelect, 1},   {kStreamDetachEndpointSelect, 1},  {kStreamRcvDataSelect, 1},
      {kStreamRcvControlSelect, 1},       {kStreamSetInfoSelect, 1},         {kStreamGetInfoSelect, 1},
      {kStreamIdleSelect, 0},             {kStreamHasCharacteristicSelect, 0}, {0x1003, 0},
  };
  for (const Row& row : rows) EXPECT_EQ(ComponentCanDo(s_, row.selector), row.canDo) << row.selector;
  // Calling the selectors that CanDo denies must agree with it and answer "not implemented".
  EXPECT_EQ(StreamIdle(s_), kComponentSelectorNotImplemented);
  uint32_t answer = 0;
  EXPECT_EQ(StreamHasCharacteristic(s_, FCC("abcd"), &answer), kComponentSelectorNotImplemented);

  // SendData: to one endpoint's peer, or with id 0 to every peer of that
  // kind in the target's group.
  Link();
  const char text[] = "sent";
  // The arguments are endpoint id, kind, bytes and length. With an id given the kind can be 0; the
  // two calls below leave the id 0 and choose by kind.
  EXPECT_EQ(CallComponentSelector(s_, kBaseStreamSendDataSelect, sDown_, 0u, text, 4u), ResultOf(c_));
  // Only the given length is sent: 2 of the 4 characters, so A receives "se".
  EXPECT_EQ(CallComponentSelector(s_, kBaseStreamSendDataSelect, 0u, kUp, text, 2u), ResultOf(a_));
  // A length of 0 still sends a message, which is why three deliveries are expected and the last
  // one is empty.
  EXPECT_EQ(CallComponentSelector(s_, kBaseStreamSendDataSelect, 0u, kDown, text, 0u), ResultOf(c_));
  ASSERT_EQ(gDeliveries.size(), 3u);
  EXPECT_EQ(gDeliveries[0].who, c_);
  EXPECT_EQ(gDeliveries[0].bytes, "sent");
  EXPECT_EQ(gDeliveries[1].who, a_);
  EXPECT_EQ(gDeliveries[1].bytes, "se");
  EXPECT_EQ(gDeliveries[2].bytes, "");
}

TEST_F(BaseStreamTest, NetworkHolderSetsTheCallbackAsPointerSizedWords) {
  Script& script = NewScript();
  script.answers[kStreamGetInfoSelect] = {true, 33};
  // A refcon with its top byte set must arrive whole.
  const uintptr_t refcon = reinterpret_cast<uintptr_t>(&script) | (uintptr_t(0xC3) << 56);
  // The holder opens a stream of its own, separate from s_, with the callback already set.
  NetHolder holder{};
  ASSERT_EQ(NetHolder_Open(&holder, reinterpret_cast<uintptr_t>(&Callback), refcon), 0);
  ASSERT_NE(holder.stream, 0u);
  StreamCallbackProc proc = nullptr;
  uintptr_t got = 0;
  // Reading both words back shows that the function pointer and the refcon were stored at full
  // width; the call to StreamGetInfo then shows that they work.
  ASSERT_EQ(CallComponentSelector(holder.stream, kBaseStreamGetCallbackSelect, &proc, &got), 0);
  EXPECT_EQ(proc, &Callback);
  EXPECT_EQ(got, refcon);
  EXPECT_EQ(StreamGetInfo(holder.stream, FCC("kkkk"), 0), 33);
  ASSERT_EQ(script.seen.size(), 1u);
  EXPECT_EQ(script.seen[0].refcon, refcon);
  // Closing the holder must close its stream, which is seen as a final close call in the script.
  ASSERT_EQ(NetHolder_Close(&holder), 0);
  EXPECT_EQ(script.seen.back().params.selector, kComponentCloseSelect);
}

TEST_F(BaseStreamTest, GenericOwnerTakesTheGroupOfARemovedOwner) {
  // A - B, with B linked downstream to both C and D: B cannot be bypassed,
  // so a generic stream takes its group and relays from A to both.
  const ComponentInstance b = OpenPeer();
  const ComponentInstance d = OpenPeer();
  // B appears in both arrays, so its group ends up with one upstream endpoint towards A and two
  // downstream ones, towards C and D.
  LMSEndpointSpec abc[3] = {Spec(a_), Spec(b), Spec(c_)};
  LMSEndpointSpec bd[2] = {Spec(b), Spec(d)};
  ASSERT_EQ(LMSNewEndpoints(abc, 3), 0);
  ASSERT_EQ(LMSNewEndpoints(bd, 2), 0);
  const uint32_t aDown = abc[0].downstreamId;
  const uint32_t cUp = abc[2].upstreamId;
  const uint32_t dUp = bd[1].upstreamId;
  // Taken after all peers are open, so the only change that the removal can show is the new
  // generic stream.
  const int before = lmstest::Host().OpenInstanceCount();

  ASSERT_EQ(LMSRemoveEndpointOwner(b, 0), 0);
  EXPECT_EQ(lmstest::Host().OpenInstanceCount(), before + 1) << "a new owner, the old one stays open";
  ComponentInstance g = 0;
  // The endpoint keeps its id and changes only its owner, so the id given out for B now leads to
  // the new stream.
  ASSERT_EQ(LMSGetEndpointOwner(abc[1].upstreamId, &g), 0);
  ASSERT_NE(g, b);
  EXPECT_EQ(ComponentVersion(g), kBaseStreamVersion);
  // The test did not open this instance itself, so it is listed here for TearDown to close.
  open_.push_back(g);

  gDeliveries.clear();
  const int32_t result = LMSSendToPeer(aDown, Chain({"fan", "out"}));
  // Both peers answer but only one result can be returned; the test accepts either, so it does not
  // depend on the order of sending.
  EXPECT_TRUE(result == ResultOf(c_) || result == ResultOf(d)) << result;
  // Each receiver frees the chain it gets, so the two need separate chains, both with the complete
  // text.
  ASSERT_EQ(gDeliveries.size(), 2u);
  for (const Delivery& del : gDeliveries) {
    EXPECT_EQ(del.bytes, "fanout");
    EXPECT_TRUE((del.who == c_ && del.id == cUp) || (del.who == d && del.id == dUp));
  }
  // The loop above would also accept two deliveries to the same peer; this check rules that out.
  EXPECT_NE(gDeliveries[0].who, gDeliveries[1].who);
  // Back from C: one upstream endpoint, A gets it.
  gDeliveries.clear();
  EXPECT_EQ(LMSSendToPeer(cUp, Chain({"up"})), ResultOf(a_));
  ASSERT_EQ(gDeliveries.size(), 1u);
  EXPECT_EQ(gDeliveries[0].who, a_);
}

}  // namespace
