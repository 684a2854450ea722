// The network holder and endpoint helpers, with a test base stream and a
// test network component registered with the host.
#include "core/net_holder.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/component_frame.h"
#include "core/endpoints.h"
#include "core/host_calls.h"
#include "core/stream_interface.h"
#include "net/net_records.h"
#include "tests/support/host_env.h"

namespace {

// The record is only the header, because everything a test scripts or counts lives in a global
// Behaviour. That state can still be read after the instance is closed.
struct FakeRecord {
  ComponentRecordHeader h;
};

// The three results are set by a test and returned unchanged by the fakes. The counters and
// callback go the other way: the fakes write them and the test reads them.
struct Behaviour {
  ComponentResult setCallback = 0;
  ComponentResult attach = 0;
  ComponentResult getInfo = 0;
  int idles = 0;
  int controls = 0;
  int data = 0;
  uintptr_t callback = 0;
};
// These need static storage because their addresses are template arguments of Fake. They therefore
// outlive each test, and SetUp has to reset them.
Behaviour gStream, gNet;

// One set of routines plays both components. Each Behaviour address gives a separate instantiation
// with its own Dispatch, so calls to the stream and to the network are counted apart.
template <Behaviour* B>
struct Fake {
  static ComponentResult Open(FakeRecord*, ComponentInstance self) {
    void* rec = nullptr;
    return OpenBaseRecord(self, sizeof(FakeRecord), &rec);
  }
  static ComponentResult Close(FakeRecord* r) { return CloseRecord(&r->h); }
  static ComponentResult SetCallback(FakeRecord*, uintptr_t proc, uintptr_t) {
    B->callback = proc;
    return B->setCallback;
  }
  static ComponentResult Attach(FakeRecord*, uint32_t, uint32_t, uintptr_t*) { return B->attach; }
  static ComponentResult Detach(FakeRecord*, LMSEndpointInfo*) { return 0; }
  static ComponentResult Idle(FakeRecord*) { return ++B->idles, 0; }
  static ComponentResult GetInfo(FakeRecord*, uint32_t, uintptr_t) { return B->getInfo; }
  // An information request is answered with 77, which no other routine here returns by default. A
  // caller that gets 77 therefore got the peer's answer and not its own.
  static ComponentResult RcvControl(FakeRecord*, LMSEndpointInfo*, uint32_t code, uintptr_t, uint32_t) {
    ++B->controls;
    return code == kEndpointGetInfoRequest ? 77 : 0;
  }
  // The receiver frees the chain, since the test that sends it does not.
  static ComponentResult RcvData(FakeRecord*, LMSEndpointInfo*, MsgBlock* chain) {
    ++B->data;
    MsgBlock_FreeChain(chain);
    return 0;
  }
  // The rows come from a captureless constexpr lambda, so the table below can be built at compile
  // time from the routines declared above it.
  static constexpr auto kRows = [] {
    return std::array{
        SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Open, 0x3F0)},
        SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Close, 0xF0)},
        SelectorRow{kStreamSetCallbackSelect, LMS_ROUTINE(SetCallback, 0xFF0)},
        SelectorRow{kStreamAttachEndpointSelect, LMS_ROUTINE(Attach, 0x3FF0)},
        SelectorRow{kStreamDetachEndpointSelect, LMS_ROUTINE(Detach, 0x3F0)},
        SelectorRow{kStreamRcvDataSelect, LMS_ROUTINE(RcvData, 0xFF0)},
        SelectorRow{kStreamRcvControlSelect, LMS_ROUTINE(RcvControl, 0xFFF0)},
        SelectorRow{kStreamGetInfoSelect, LMS_ROUTINE(GetInfo, 0xFF0)},
        SelectorRow{kStreamIdleSelect, LMS_ROUTINE(Idle, 0xF0)},
    };
  };
  static constexpr auto kTable = MakeSelectorTable<6>(kRows);
  // This is the entry point given to RegisterComponent. It finds the routine for the selector in
  // kTable, so a new fake routine also needs a row in kRows.
  static ComponentResult Dispatch(ComponentParameters* p, void* s) {
    return ComponentDispatch(kTable.view(), ComponentKind::Base, p, s);
  }
};

class NetHolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Results and counts from the test before would otherwise carry over.
    gStream = {};
    gNet = {};
    auto& host = lmstest::Host();
    host.UnregisterAll();
    ComponentDescription s{kBaseStreamType, kBaseStreamSubtype, FCC("test"), 0, 0};
    ComponentDescription n{kNetworkComponentType, kNetTypeTCP, FCC("test"), 0, 0};
    ASSERT_NE(host.RegisterComponent(&s, &Fake<&gStream>::Dispatch, "stream", 0x10000), 0u);
    // Only the network component is kept, because tests pass it to NetHolder_Connect. The stream
    // is found by its type and subtype.
    network_ = host.RegisterComponent(&n, &Fake<&gNet>::Dispatch, "net", 0x10000);
    ASSERT_NE(network_, 0u);
  }
  void TearDown() override {
    // The count is taken before the components are unregistered, and it covers every test of the
    // fixture, including those that open instances directly.
    EXPECT_EQ(lmstest::Host().OpenInstanceCount(), 0) << "an instance was left open";
    lmstest::Host().UnregisterAll();
  }
  lmstest::HostEnvironment env_;
  Component network_ = 0;
};

TEST_F(NetHolderTest, ConnectOnceIdleAndClose) {
  NetHolder h{};
  EXPECT_EQ(NetHolder_Connect(&h, network_, 1, nullptr), kErrParam) << "no base stream yet";
  ASSERT_EQ(NetHolder_Open(&h, 0x1234, 0), kErrNone);
  EXPECT_EQ(gStream.callback, 0x1234u);
  uint32_t id = 0;
  ASSERT_EQ(NetHolder_Connect(&h, network_, 1, &id), kErrNone);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(id, h.endpoint);
  EXPECT_EQ(LMSCountEndpoints(h.stream, kLMSEndpointDownstream), 1u) << "direction 1: the holder's side first";
  // A holder takes one connection at a time. The refused call still writes 0 to id, although the
  // holder keeps the endpoint it had.
  EXPECT_EQ(NetHolder_Connect(&h, network_, 1, &id), kErrParam);
  EXPECT_EQ(id, 0u);
  // The two are the base stream and the network component, so the refused second connect left no
  // third instance open.
  EXPECT_EQ(lmstest::Host().OpenInstanceCount(), 2);
  ASSERT_EQ(NetHolder_Idle(&h), kErrNone);
  EXPECT_EQ(gNet.idles, 1);
  // Reopening sets the callback on the same base stream.
  const ComponentInstance stream = h.stream;
  ASSERT_EQ(NetHolder_Open(&h, 0x5678, 0), kErrNone);
  EXPECT_EQ(h.stream, stream);
  EXPECT_EQ(gStream.callback, 0x5678u);
  ASSERT_EQ(NetHolder_Close(&h), kErrNone);
  EXPECT_EQ(h.stream, 0u);
  EXPECT_EQ(h.callback, 0u);
  EXPECT_EQ(h.endpoint, 0u);
}

TEST_F(NetHolderTest, FailuresLeaveNoInstanceBehind) {
  NetHolder h{};
  // The stream opens but refuses its callback. NetHolder_Open has to pass on -50 unchanged and
  // close the stream it had just opened, which brings the count back to 0.
  gStream.setCallback = -50;
  EXPECT_EQ(NetHolder_Open(&h, 0x1234, 0), -50);
  EXPECT_EQ(h.stream, 0u);
  EXPECT_EQ(lmstest::Host().OpenInstanceCount(), 0);
  // Closing a holder whose open failed is allowed, and it leaves the callback field at 0.
  EXPECT_EQ(NetHolder_Close(&h), kErrNone);
  EXPECT_EQ(h.callback, 0u);

  gStream.setCallback = 0;
  ASSERT_EQ(NetHolder_Open(&h, 0x1234, 0), kErrNone);
  // Use up the endpoint slots so that the link itself fails.
  ComponentInstance x = 0, y = 0;
  ASSERT_EQ(HostOpenComponent(network_, &x), kErrNone);
  ASSERT_EQ(HostOpenComponent(network_, &y), kErrNone);
  uint32_t first = 0, id = 0;
  LMSErr err = kErrNone;
  // The first pair's id is kept apart in first because it is needed for the disposal below, while
  // later ids overwrite each other. The limit of 10000 ends the loop even if the table never
  // fills, and the next check then reports that.
  for (int i = 0; i < 10000 && err == kErrNone; ++i) err = NewEndpointPairForComponents(x, y, i == 0 ? &first : &id, nullptr);
  ASSERT_NE(err, kErrNone) << "the endpoint table never filled";
  EXPECT_NE(NetHolder_Connect(&h, network_, 2, &id), kErrNone);
  EXPECT_EQ(h.endpoint, 0u);
  EXPECT_EQ(id, 0u);
  // The three are the holder's stream, x and y. A fourth would be the network instance opened for
  // the failed connect.
  EXPECT_EQ(lmstest::Host().OpenInstanceCount(), 3) << "the network component was closed again";
  LMSDisposeEndpoint(first, 1);  // closes x and y
  NetHolder_Close(&h);
}

TEST_F(NetHolderTest, InfoRequestsAreForwardedOnlyWhenNotImplemented) {
  ComponentInstance a = 0, b = 0;
  ASSERT_EQ(HostOpenDefaultComponent(kBaseStreamType, kBaseStreamSubtype, &a), kErrNone);
  uint32_t idA = 0, idB = 0;
  ASSERT_EQ(HostOpenComponent(network_, &b), kErrNone);
  ASSERT_EQ(NewEndpointPairForComponents(a, b, &idA, &idB), kErrNone);
  EndpointInfoRequest req{FCC("rprt"), 0};
  // own is what a's GetInfo returns, and forwarded is how many control calls must reach the
  // network fake.
  struct Row {
    ComponentResult own;
    uint32_t kind;
    int32_t expected;
    int forwarded;
  };
  // The first three results mean that a does not implement the request, so the peer is asked:
  // controls goes from 0 to 1 and 77 comes back. Both -50 and 0 count as answers and stay as they
  // are. Kind 2 is refused before anything is forwarded.
  const Row rows[] = {
      {kErrStreamUnsupported, kLMSEndpointUpstream, 77, 1},
      {kComponentSelectorNotImplemented, kLMSEndpointUpstream, 77, 1},
      {-8971, kLMSEndpointUpstream, 77, 1},
      {-50, kLMSEndpointUpstream, -50, 0},
      {0, kLMSEndpointUpstream, 0, 0},
      {kErrStreamUnsupported, 2, kErrStreamBadData, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.own);
    gStream.getInfo = r.own;
    // The count is expected per row, so it starts again at 0.
    gNet.controls = 0;
    EXPECT_EQ(EndpointInfoOrForward(a, r.kind, kEndpointGetInfoRequest, &req, sizeof req), r.expected);
    EXPECT_EQ(gNet.controls, r.forwarded);
  }
  // a's endpoint toward b is of the downstream kind; data arriving on a's
  // upstream side goes out through it to b, and only there.
  MsgBlock* chain = MsgBlock_New(16);
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(ForwardToOppositeSide(a, kLMSEndpointUpstream, chain), 0);
  EXPECT_EQ(gNet.data, 1);
  EXPECT_EQ(gStream.data, 0);
  // The first chain was freed by the fake that received it, so a new one is needed.
  chain = MsgBlock_New(16);
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(ForwardToOppositeSide(a, 2, chain), kErrStreamBadData);
  EXPECT_EQ(gNet.data, 1);
  // The test does not close a or b itself. The zero count in TearDown depends on this call.
  LMSDisposeEndpoint(idA, 1);
}

TEST(DuplicateSizedRecordTest, CopiesBySizeWord) {
  lmstest::HostEnvironment env;
  uint8_t record[40] = {};
  // The size word lies at offset 16 and counts from the start of the record, so 24 covers bytes 0
  // to 23. The marker at 23 is the last byte copied.
  const uint32_t size = 24;
  std::memcpy(record + 16, &size, 4);
  record[23] = 0x5A;
  record[30] = 0x77;  // past the size
  void* copy = nullptr;
  ASSERT_EQ(DuplicateSizedRecord(record, &copy), kErrNone);
  EXPECT_EQ(std::memcmp(copy, record, 24), 0);
  EXPECT_EQ(HostPointerSize(static_cast<Ptr>(copy)), 24u);
  HostFreePointer(static_cast<Ptr>(copy));
  // A size of 4 would end before the size word itself, which takes bytes 16 to 19. The call must
  // refuse it and set copy to null, replacing the pointer freed just above.
  const uint32_t tiny = 4;
  std::memcpy(record + 16, &tiny, 4);
  EXPECT_EQ(DuplicateSizedRecord(record, &copy), kErrParam);
  EXPECT_EQ(copy, nullptr);
}

}  // namespace
