// The redirecting reassembler with the host's component manager: it takes
// the place of the codec maker's registration (its subtype picks the
// maker), forwards hooks and public selectors unchanged, substitutes once
// per registration, gives the place back at Unregister, refuses when
// there is nothing to capture; and in the library it stands in for the
// QDM2 reassembler the payload map finds.

#include "rtp/reassemblers/redirecting_reassembler.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/component_frame.h"
#include "rtp/payload_map.h"
#include "rtp/reassemblers/qdm2_reassembler.h"
#include "rtp/reassemblers/reassembler_hooks.h"
#include "tests/support/host_env.h"

namespace {

// A probe reassembler: Initialize answers 1234 and says which instance was
// its target; GetChunk writes a marker into its out-value.
struct ProbeRecord {
  ComponentRecordHeader h;
};
ComponentResult Probe_Open(ProbeRecord*, ComponentInstance self) {
  void* r = nullptr;
  return OpenBaseRecord(self, sizeof(ProbeRecord), &r);
}
ComponentResult Probe_Close(ProbeRecord* r) { return CloseRecord(&r->h); }
ComponentResult Probe_Target(ProbeRecord* r, ComponentInstance t) { return Target_StoreOnly(&r->h, t); }
ComponentResult Probe_Initialize(ProbeRecord* r, uintptr_t* out) {
  if (out) *out = r->h.target;
  return 1234;
}
ComponentResult Probe_GetChunk(ProbeRecord*, uint32_t size, const int64_t*, uintptr_t* out) {
  if (out) *out = 0xC0FFEE + size;
  return 0;
}
constexpr auto kProbeRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Probe_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Probe_Close, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(Probe_Target, 0x3F0)},
      SelectorRow{kRssmInitializeSelect, LMS_ROUTINE(Probe_Initialize, 0x3F0)},
      SelectorRow{kRssmGetChunkSelect, LMS_ROUTINE(Probe_GetChunk, 0x3FF0)},
  };
};
constexpr auto kProbeTable = MakeSelectorTable<6>(kProbeRows);
ComponentResult ProbeDispatch(ComponentParameters* p, void* s) {
  return ComponentDispatch(kProbeTable.view(), ComponentKind::Base, p, s);
}

FourCC MakerOf(ComponentInstance ci) {
  ComponentDescription d{};
  EXPECT_EQ(HostGetComponentDescription(ci, &d), 0);
  return d.componentManufacturer;
}

struct Registered {
  Component probe, redirector;
};
Registered Register(FourCC subtype, FourCC probeMaker) {
  const ComponentDescription probe{FCC("rtpr"), subtype, probeMaker, 0, 0};
  const ComponentDescription redirector{FCC("rtpr"), subtype, FCC("nrwl"), 0, 0};
  return {lmstest::Host().RegisterComponent(&probe, &ProbeDispatch, "probe", 1),
          lmstest::Host().RegisterComponent(&redirector, &SVandQDPatchRssm_ComponentDispatch, "redirector", 1)};
}

TEST(RedirectingReassembler, StandsInForTheMakersReassembler) {
  struct Case {
    FourCC subtype, maker;
  };
  for (const Case& c : {Case{FCC("SVQ1"), FCC("SVis")}, Case{FCC("tqd2"), FCC("QDes")}}) {
    SCOPED_TRACE(c.maker);
    lmstest::HostEnvironment env;
    const Registered reg = Register(c.subtype, c.maker);
    ComponentInstance first = 0, second = 0, viaProbe = 0;
    ASSERT_EQ(HostOpenComponent(reg.redirector, &first), 0);
    EXPECT_EQ(HostGetComponentVersion(first), kRedirectingRssmVersion);
    EXPECT_EQ(HostCountComponentInstances(reg.probe), 1) << "the captured reassembler, opened by its identifier";
    // Hooks and public selectors reach the probe unchanged; the probe's
    // target is the redirector.
    uintptr_t out = 0;
    EXPECT_EQ(CallComponentSelector(first, kRssmInitializeSelect, &out), 1234);
    EXPECT_EQ(out, uintptr_t(first));
    const int64_t time = 0;
    EXPECT_EQ(CallComponentSelector(first, kRssmGetChunkSelect, uint32_t(5), &time, &out), 0);
    EXPECT_EQ(out, uintptr_t(0xC0FFEE + 5));
    EXPECT_EQ(ComponentCanDo(first, kRssmInitializeSelect), 1) << "the probe's answer";
    EXPECT_EQ(ComponentCanDo(first, kRssmHandleNewPacketSelect), 0) << "the probe's answer";
    EXPECT_EQ(ComponentCanDo(first, kComponentUnregisterSelect), 1);
    EXPECT_EQ(ComponentTarget(first, 0), kComponentSelectorNotImplemented);
    // Opening the maker's registration now opens the redirector.
    ASSERT_EQ(HostOpenComponent(reg.probe, &viaProbe), 0);
    EXPECT_EQ(MakerOf(viaProbe), FCC("nrwl"));
    EXPECT_EQ(HostCountComponentInstances(reg.probe), 2);
    // A second Open reuses the substitution (a second would be refused).
    ASSERT_EQ(HostOpenComponent(reg.redirector, &second), 0);
    EXPECT_EQ(CallComponentSelector(second, kRssmInitializeSelect, &out), 1234);
    HostCloseComponent(viaProbe);
    HostCloseComponent(second);
    // Unregister gives the maker's registration its place back.
    EXPECT_EQ(CallComponentSelector(first, kComponentUnregisterSelect), 0);
    EXPECT_EQ(CallComponentSelector(first, kComponentUnregisterSelect), 0) << "a second time: nothing left to do";
    ComponentInstance direct = 0;
    ASSERT_EQ(HostOpenComponent(reg.probe, &direct), 0);
    EXPECT_EQ(MakerOf(direct), c.maker);
    HostCloseComponent(direct);
    HostCloseComponent(first);
    EXPECT_EQ(HostCountComponentInstances(reg.probe), 0) << "every captured instance closed with its redirector";
  }
}

TEST(RedirectingReassembler, NothingToCapture) {
  lmstest::HostEnvironment env;
  // Only the redirector itself carries the subtype: it must not capture
  // itself, even under the maker's code.
  const ComponentDescription self{FCC("rtpr"), FCC("tnon"), FCC("QDes"), 0, 0};
  const Component c = lmstest::Host().RegisterComponent(&self, &SVandQDPatchRssm_ComponentDispatch, "redirector", 1);
  ComponentInstance ci = 0;
  EXPECT_EQ(HostOpenComponent(c, &ci), kErrParam);
  EXPECT_EQ(ci, 0u);
}

TEST(RedirectingReassembler, TheLibrarysQdm2ReassemblerIsReachedThroughIt) {
  lmstest::HostEnvironment env;
  int16_t result = -1;
  ASSERT_EQ(lmstest::Host().LoadExtension(lmstest::LibraryPath().c_str(), &result), 0);
  ComponentInstance map = 0;
  ASSERT_EQ(HostOpenDefaultComponent(kPayloadMapType, kPayloadMapSubtype, &map), 0);
  ASSERT_EQ(PayloadMapInitialize(map, 0), 0);
  ASSERT_EQ(PayloadMapAddMapping(map, 97, "X-QDM2", 22050, 1, nullptr), 0);
  Component found = 0;
  ASSERT_EQ(PayloadMapFindComponent(map, 0, 97, &found), 0);
  ComponentDescription d{};
  ASSERT_EQ(HostGetComponentDescription(found, &d), 0);
  EXPECT_EQ(d.componentManufacturer, kQdm2RssmManufacturer) << "the payload map finds the maker's registration";
  ComponentInstance opened = 0;
  ASSERT_EQ(HostOpenComponent(found, &opened), 0);
  EXPECT_EQ(HostGetComponentVersion(opened), kQdm2RssmVersion) << "not substituted yet: the reassembler itself";
  // The default 'rtpr'/'QDM2' is the redirector; once open, it stands in.
  ComponentInstance redirector = 0;
  ASSERT_EQ(HostOpenDefaultComponent(FCC("rtpr"), kQdm2RssmSubType, &redirector), 0);
  EXPECT_EQ(HostGetComponentVersion(redirector), kRedirectingRssmVersion);
  ComponentInstance again = 0;
  ASSERT_EQ(HostOpenComponent(found, &again), 0);
  EXPECT_EQ(HostGetComponentVersion(again), kRedirectingRssmVersion);
  uint32_t volume = 0;
  EXPECT_EQ(CallComponentSelector(again, kRssmGetInfoSelect, FCC("ovol"), &volume), 0) << "forwarded";
  EXPECT_EQ(volume, 0x01000100u);
  HostCloseComponent(again);
  EXPECT_EQ(CallComponentSelector(redirector, kComponentUnregisterSelect), 0);
  HostCloseComponent(redirector);
  HostCloseComponent(opened);
  HostCloseComponent(map);
}

}  // namespace
