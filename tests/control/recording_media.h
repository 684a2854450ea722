// Shared by the end-to-end conductor tests: recording stream handlers over
// the library's base handler ('shlr'/'vide' and 'shlr'/'soun', registered
// in front of any library handler), and a video reassembler for the tests
// over the library's base reassembler, which hands the base's frames (one
// per timestamp) to the recording video handler. It claims a payload by
// encoding name or number through its public 'rsmi' resource.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/component_frame.h"
#include "core/payload_lookup.h"
#include "core/sample_feed.h"
#include "core/stream_handler_interface.h"
#include "rtp/handlers/base_handler.h"
#include "rtp/reassemblers/reassembler_hooks.h"
#include "tests/support/host_env.h"

namespace recmedia {

constexpr FourCC kVideo = FCC("vide");
constexpr FourCC kSound = FCC("soun");
constexpr FourCC kTestVideoRssm = FCC("tvid");

// ---------------------------------------------------------------------------
// Recording stream handlers over the library's base handler
// ---------------------------------------------------------------------------
struct Sample {
  int64_t time;
  std::string bytes;
};
inline std::map<FourCC, std::vector<Sample>>& Recorded() {
  static std::map<FourCC, std::vector<Sample>> r;
  return r;
}

struct RecHandler {
  ComponentRecordHeader h;
  FourCC media;
};
inline ComponentResult Rec_Open(RecHandler*, ComponentInstance self) {
  void* storage = nullptr;
  const ComponentResult err = OpenDerivedRecord(self, kStreamHandlerType, sizeof(RecHandler), &storage);
  ComponentDescription d{};
  HostGetComponentDescription(self, &d);
  if (storage) static_cast<RecHandler*>(storage)->media = d.componentSubType;
  return err;
}
inline ComponentResult Rec_Close(RecHandler* r) { return CloseRecord(r ? &r->h : nullptr); }
inline ComponentResult Rec_Target(RecHandler* r, ComponentInstance t) { return Target_StoreAndForward(&r->h, t); }
inline ComponentResult Rec_Queue(RecHandler* r, SampleRecord* s, uint32_t* out) {
  Sample sample{s->time, {}};
  if (s->data != nullptr && s->size != 0) sample.bytes.assign(reinterpret_cast<const char*>(s->data), s->size);
  Recorded()[r->media].push_back(sample);
  return StreamHandlerQueueSample(r->h.delegate, s, out);
}
inline ComponentResult Rec_Characteristic(RecHandler* r, uint32_t c, uint8_t* answer) {
  *answer = (c == FCC("eyes") && r->media == kVideo) || (c == FCC("ears") && r->media == kSound);
  return 0;
}
constexpr auto kRecRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Rec_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Rec_Close, 0xF0)},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(Rec_Target, 0x3F0)},
      SelectorRow{kSHQueueSampleSelect, LMS_ROUTINE(Rec_Queue, 0xFF0)},
      SelectorRow{kSHHasCharacteristicSelect, LMS_ROUTINE(Rec_Characteristic, 0xFF0)},
  };
};
constexpr auto kRecTable = MakeSelectorTable<6>(kRecRows);
inline ComponentResult RecDispatch(ComponentParameters* p, void* s) {
  return ComponentDispatch(kRecTable.view(), ComponentKind::Derived, p, s);
}

// A video reassembler for the test: the base's frames (one per timestamp)
// handed to the recording video handler.
struct VidRssm {
  ComponentRecordHeader h;
};
inline ComponentResult Vid_Open(VidRssm*, ComponentInstance self) {
  void* s = nullptr;
  return OpenDerivedRecord(self, kReassemblerType, sizeof(VidRssm), &s);
}
inline ComponentResult Vid_Close(VidRssm* r) { return CloseRecord(&r->h); }
inline ComponentResult Vid_Target(VidRssm* r, ComponentInstance t) { return Target_StoreAndForward(&r->h, t); }
inline ComponentResult Vid_Initialize(VidRssm* r, const RTPRssmInitRecord*) {
  RssmSetCapabilities(r->h.delegate, kRssmReportLoss, 0xFFFFFFFF);
  Handle d = HostHandleFromBytes("\0\0\0\x10tvidxxxxxx\0\1", 16);
  const ComponentResult err = RssmNewStreamHandler(r->h.delegate, kVideo, d, 90000, nullptr);
  HostFreeHandle(d);
  return err;
}
constexpr auto kVidRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Vid_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Vid_Close, 0xF0)},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(Vid_Target, 0x3F0)},
      SelectorRow{kRssmInitializeSelect, LMS_ROUTINE(Vid_Initialize, 0x3F0)},
  };
};
constexpr auto kVidTable = MakeSelectorTable<6>(kVidRows);
inline ComponentResult VidDispatch(ComponentParameters* p, void* s) {
  return ComponentDispatch(kVidTable.view(), ComponentKind::Derived, p, s);
}

// 'rsmi': claims the encoding name.
inline std::vector<uint8_t> ClaimName(const std::string& name) {
  std::vector<uint8_t> b((12 + name.size() + 1 + 3) / 4 * 4, 0);
  b[7] = uint8_t(kPayloadMatchName);
  for (size_t i = 0; i < name.size(); ++i) b[12 + i] = uint8_t(name[i]);
  return b;
}

// 'rsmi': claims a payload number.
inline std::vector<uint8_t> ClaimNumber(uint8_t number) {
  return {0, 0, 0, 0, 0, 0, 0, uint8_t(kPayloadMatchNumber), number, 0, 0, 0, 0, 0, 0, 0};
}

// Registers the handlers and the video reassembler (with its claim) in
// front of the library's.
inline void RegisterRecordingMedia(const std::vector<uint8_t>& claim) {
  Recorded().clear();
  for (FourCC media : {kVideo, kSound}) {
    const ComponentDescription d{kStreamHandlerType, media, 0, 0, 0};
    ASSERT_NE(lmstest::Host().RegisterComponentFirst(&d, &RecDispatch, "recording handler", 1), 0u);
  }
  const ComponentDescription v{kReassemblerType, kTestVideoRssm, 0, 0, 0};
  const Component vid = lmstest::Host().RegisterComponentFirst(&v, &VidDispatch, "test video reassembler", 1);
  ASSERT_NE(vid, 0u);
  ASSERT_TRUE(lmstest::Host().SetPublicResource(vid, FCC("rsmi"), 1, claim.data(), int32_t(claim.size())));
}

}  // namespace recmedia
