// Exporting a presentation's description: the save-file prompt with its
// texts, the request defaults, the exporter's checks, what reaches the
// exporter, and the failures of conductors that cannot give a description.
#include "core/pres_export.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "control/pres_description.h"
#include "core/component_frame.h"
#include "core/library.h"
#include "core/lmsd_table.h"
#include "core/presentation.h"
#include "tests/core/fixtures/test_conductor.h"
#include "tests/support/atom_dump.h"
#include "tests/support/host_env.h"

namespace {

namespace tc = testconductor;

// What the recording exporters saw.
struct ExportCall {
  FourCC subType;
  // The dump is kept as text, so it can be compared after the export, when the container handed to
  // the exporter may be gone.
  std::string description;
  // A copy of the request as it stood on entry, taken before the exporter writes to it. It shows
  // what the export routine prepared, while the caller's own request shows what came back.
  LMSPresExportRequest request;
  std::string destination;  // the Windows path of word 4, when set
};
std::vector<ExportCall> gExports;
// What the exporters return after recording. Tests set it to make an export fail or to imitate a
// cancel, and SetUp puts it back to 0.
ComponentResult gExportResult = 0;

// The name is a Pascal string: its first byte holds the length and the text follows without
// needing a terminator. A missing destination gives an empty string, which the exporter below
// takes as no file.
std::string PathOf(const HostFileSpec* spec) {
  return spec != nullptr ? std::string(reinterpret_cast<const char*>(spec->name + 1), spec->name[0]) : "";
}

// A 'sept' exporter: records the call and, given a file, writes the
// description's dump into it.
template <FourCC kSub>
ComponentResult Exporter(ComponentParameters* p, void*) {
  const uintptr_t* slots = ComponentParamSlots(p);
  // Opening clears the instance storage and succeeds, because this exporter keeps what it sees in
  // globals and needs nothing per instance.
  if (p->what == kComponentOpenSelect) {
    HostSetInstanceStorage(ComponentInstance(slots[0]), nullptr);
    return 0;
  }
  // The other negative selectors are the component manager's standard requests and are answered
  // with 0. An unknown selector of zero or above is reported as not implemented.
  if (p->what != kPresExporterExportSelect) return p->what < 0 ? 0 : kComponentSelectorNotImplemented;
  const auto* container = reinterpret_cast<const HostAtomContainer*>(slots[0]);
  auto* request = reinterpret_cast<LMSPresExportRequest*>(slots[1]);
  // The snapshot has to be taken before exporterUse is written below, otherwise the tests could
  // not see that the field arrived as 0.
  ExportCall call{kSub, lmstest::DumpContainer(*container), *request, PathOf(request->destination)};
  gExports.push_back(call);
  if (!call.destination.empty()) {
    char posix[4096];
    // The destination is a Windows path, so it is converted back to a host path before the
    // standard library can open it.
    if (HostConvertPath(call.destination.c_str(), posix, sizeof posix) == 0) std::ofstream(posix) << call.description;
  }
  request->exporterUse = 0x5EE;
  // The scripted result is returned after the call was recorded and the file written, so a failing
  // export still counts in gExports.
  return gExportResult;
}

// The save-file prompt's answers.
struct Prompt {
  // Both texts are kept as raw bytes with their length byte in front, so the tests can check the
  // length as well as the letters.
  std::vector<uint8_t> prompt, suggested;
};
std::vector<Prompt> gPrompts;
std::string gChosen;  // empty: cancel

// Stands in for the user. It records both texts, then either cancels by returning false or hands
// back gChosen as a Pascal string. The single length byte limits the chosen path to 255
// characters.
bool Responder(void*, const unsigned char* prompt, const unsigned char* suggested, HostFileSpec* out) {
  // One byte more than the length is copied, to include the length byte itself.
  gPrompts.push_back({{prompt, prompt + 1 + prompt[0]}, {suggested, suggested + 1 + suggested[0]}});
  if (gChosen.empty()) return false;
  *out = HostFileSpec{};
  out->name[0] = uint8_t(gChosen.size());
  std::memcpy(out->name + 1, gChosen.data(), gChosen.size());
  return true;
}

// Another component of the host with an unrelated type.
ComponentResult NotAnExporter(ComponentParameters* p, void*) {
  if (p->what == kComponentOpenSelect) {
    HostSetInstanceStorage(ComponentInstance(ComponentParamSlots(p)[0]), nullptr);
    return 0;
  }
  return p->what < 0 ? 0 : kComponentSelectorNotImplemented;
}

// Sets up a test conductor with a small description, two recording exporters that differ in
// subtype, and one component of an unrelated type. The save-file prompt is answered by Responder,
// which cancels unless a test fills gChosen.
class PresExport : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = &lmstest::Host();
    host_->UnregisterAll();
    tc::Register();
    gExports.clear();
    gPrompts.clear();
    gChosen.clear();
    gExportResult = 0;
    host_->SetSaveFileResponder(&Responder, nullptr);
    // The conductor's description.
    ASSERT_EQ(HostNewAtomContainer(&description_), 0);
    HostAtom pres = 0, stream = 0;
    ASSERT_EQ(PresDesc_NewPres(description_, kHostAtomRoot, &pres), 0);
    ASSERT_EQ(PresDesc_AddSdpLine(description_, pres, 's', "Test show"), 0);
    ASSERT_EQ(PresDesc_NewStream(description_, pres, "video", 5, false, &stream), 0);
    ASSERT_EQ(PresDesc_AddHeader(description_, pres, PresHeader{0, kPresDataTypeRtp, kPresDataIsContainer}), 0);
    // The conductor fixture is given the container itself, so this one has to stay alive until the
    // presentation is gone. TearDown disposes it last for that reason.
    tc::S().description = description_;
    sdp_ = Register(kPresExporterSDP, &Exporter<kPresExporterSDP>);
    other_ = Register(FCC("xmlx"), &Exporter<FCC("xmlx")>);
    ComponentDescription d{FCC("eat "), FCC("sdp "), FCC("test"), 0, 0};
    importer_ = host_->RegisterComponent(&d, &NotAnExporter, "movie importer", 1);
    id_ = NewPresentation();
    // Counted after the presentation has opened its conductor. The number therefore includes that
    // instance, and TearDown expects one less once the presentation is disposed.
    instances_ = host_->OpenInstanceCount();
  }
  void TearDown() override {
    LMSDisposePresentation(id_, 0);
    EXPECT_EQ(host_->OpenInstanceCount(), instances_ - 1) << "only the conductor was left open";
    host_->SetSaveFileResponder(nullptr, nullptr);
    host_->UnregisterAll();
    HostDisposeAtomContainer(description_);
  }
  // The type is the same for all exporters registered here and the subtype alone tells them apart,
  // which is what the default lookup and the mismatch rows rely on.
  Component Register(FourCC sub, ComponentDispatchProc entry) {
    ComponentDescription d{kPresExporterType, sub, FCC("test"), 0, 0};
    return host_->RegisterComponent(&d, entry, "exporter", 1);
  }
  uint32_t NewPresentation() {
    static const char url[] = "rtsp://127.0.0.1/x";
    LMSNewPresentationParams params{};
    params.version = 1;
    params.flags = kPresFlagReceive | kPresFlagNoView;
    // The terminating zero is left out of the length, so the 18 characters of the address give 18.
    LMSPresDataInfo info{uint32_t(sizeof url - 1), 0};
    uint32_t id = 0;
    // An EXPECT and not an ASSERT, since ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(LMSNewPresentation(tc::kSubtype, const_cast<char*>(url), &info, &params, &id), 0);
    return id;
  }
  // Fields not set here are zero, so a test starts with no exporter, subtype or destination and
  // adds the ones it is about.
  LMSPresExportRequest Request(uint32_t flags) {
    LMSPresExportRequest r{};
    r.version = 1;
    r.flags = flags;
    return r;
  }

  const lmstest::HostControl* host_ = nullptr;
  lmstest::HostEnvironment env_;
  HostAtomContainer description_ = nullptr;
  Component sdp_ = 0, other_ = 0, importer_ = 0;
  uint32_t id_ = 0;
  int32_t instances_ = 0;
};

// Builds the byte form that the prompt records: "foo.sdp" becomes 8 bytes, the first of them 7.
std::vector<uint8_t> PString(const std::string& s) {
  std::string p = std::string(1, char(s.size())) + s;
  return std::vector<uint8_t>(p.begin(), p.end());
}

// A null request takes the whole default path: the user is asked, the file name is suggested, and
// the SDP exporter is chosen. The test then follows the description from the conductor through the
// exporter into the file.
TEST_F(PresExport, WithoutARequestTheUserPicksTheFileAndTheSDPExporterWritesIt) {
  lmstest::TempDir dir;
  const std::string posix = dir.path() + "/show.sdp";
  gChosen = lmstest::WindowsPath(posix);
  ASSERT_EQ(LMSPresExport(id_, 0, nullptr), 0);
  ASSERT_EQ(gPrompts.size(), 1u);
  EXPECT_EQ(gPrompts[0].prompt, PString("Export file name"));
  EXPECT_EQ(gPrompts[0].prompt[0], 16);
  EXPECT_EQ(gPrompts[0].suggested, PString("foo.sdp"));
  EXPECT_EQ(gPrompts[0].suggested[0], 7);
  ASSERT_EQ(gExports.size(), 1u);
  const ExportCall& e = gExports[0];
  EXPECT_EQ(e.subType, kPresExporterSDP);
  EXPECT_EQ(e.request.version, 1u);
  EXPECT_EQ(e.request.exporterSubType, kPresExporterSDP);
  EXPECT_EQ(e.request.destinationType, kPresExportToFile);
  EXPECT_EQ(e.destination, gChosen);
  EXPECT_EQ(e.request.exporterUse, 0u);
  // The conductor was asked for the whole presentation, flags 1, and the
  // exporter got its description.
  const tc::Call* asked = tc::LastCall(kConductorGetDescriptionSelect);
  ASSERT_NE(asked, nullptr);
  EXPECT_EQ(asked->slots[0], 0u);
  EXPECT_EQ(asked->slots[2], 1u);
  const std::string want = lmstest::DumpContainer(description_);
  EXPECT_EQ(e.description, want);
  std::ifstream in(posix);
  // Reading the file back shows that the Windows path chosen in the prompt led to the intended
  // place on disk.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), want);
}

// Reuses one request through several exports, so each step also shows what the previous one left
// in it. The prompt count grows to 3 and then stays there, as the last request is refused first.
TEST_F(PresExport, TheSaveFilePrompt) {
  lmstest::TempDir dir;
  HostFileSpec named{};
  const std::string name = "C:\\shows\\evening.sdp";
  named.name[0] = uint8_t(name.size());
  std::memcpy(named.name + 1, name.data(), name.size());
  HostFileSpec unnamed{};

  // Cancelled: 0, and nobody else is asked.
  LMSPresExportRequest r = Request(kPresExportAskUser);
  r.destination = &named;
  // A cancel is answered with 0, so the result alone does not tell a caller whether a file was
  // written.
  EXPECT_EQ(LMSPresExport(id_, 0, &r), 0);
  ASSERT_EQ(gPrompts.size(), 1u);
  EXPECT_EQ(gPrompts[0].suggested, PString(name)) << "the request's file is suggested";
  EXPECT_TRUE(gExports.empty());
  EXPECT_EQ(tc::CountCalls(kConductorGetDescriptionSelect), 0);

  r.destination = &unnamed;
  r.destinationType = kPresExportToFile;
  EXPECT_EQ(LMSPresExport(id_, 0, &r), 0);
  ASSERT_EQ(gPrompts.size(), 2u);
  EXPECT_EQ(gPrompts[1].suggested, PString("foo.sdp")) << "an empty name is not suggested";

  // Chosen: the request names the chosen file while the exporter runs and
  // gives the caller its own destination back; a subtype given stays.
  gChosen = lmstest::WindowsPath(dir.path() + "/chosen.sdp");
  r.exporterSubType = FCC("xmlx");
  // A leftover value is planted here. The exporter must see 0 instead, and the caller must
  // afterwards see the exporter's 0x5EE.
  r.exporterUse = 1234;
  EXPECT_EQ(LMSPresExport(id_, 0, &r), 0);
  ASSERT_EQ(gExports.size(), 1u);
  EXPECT_EQ(gExports[0].subType, FCC("xmlx"));
  EXPECT_EQ(gExports[0].destination, gChosen);
  EXPECT_EQ(gExports[0].request.exporterUse, 0u) << "cleared before the export";
  EXPECT_EQ(r.destination, &unnamed);
  EXPECT_EQ(r.destinationType, kPresExportToFile);
  EXPECT_EQ(r.exporterUse, 0x5EEu) << "what the exporter left there";

  // A destination of another kind is refused before the prompt.
  r.destinationType = FCC("alis");
  EXPECT_EQ(LMSPresExport(id_, 0, &r), kErrParam);
  EXPECT_EQ(gPrompts.size(), 3u);
}

// Each row varies the version, the subtype and the exporter of a request that asks for no prompt.
// Refused rows must stop before the conductor is asked for its description, and accepted rows must
// ask it once and export once.
TEST_F(PresExport, RequestsAndExportersThatAreRefused) {
  const ComponentInstance conductor = tc::S().instance;
  ASSERT_NE(conductor, 0u);
  // A subtype or exporter of 0 means not given. With only other_ named, its own subtype applies.
  // Naming other_ together with the SDP subtype contradicts its registration as 'xmlx' and gives
  // kErrParam.
  struct Row {
    const char* name;
    uint32_t version;
    FourCC subType;
    Component exporter;
    ComponentResult result;
    bool exported;
  } rows[] = {
      {"version 0", 0, 0, 0, kErrParam, false},
      {"an exporter of another type", 1, 0, importer_, kErrParam, false},
      {"an exporter of another subtype", 1, kPresExporterSDP, other_, kErrParam, false},
      {"an exporter that is not registered", 1, 0, 0x7FFFFFF0, kErrCantOpenComponent, false},
      {"no default exporter of that subtype", 1, FCC("none"), 0, kErrCantOpenComponent, false},
      {"the named exporter", 1, 0, other_, 0, true},
      {"the named exporter of the subtype asked for", 1, FCC("xmlx"), other_, 0, true},
      {"the default exporter of a subtype", 1, kPresExporterSDP, 0, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    gExports.clear();
    // The recorded calls are cleared per row, so the count compared below is 0 or 1 and not a
    // running total.
    tc::S().calls.clear();
    LMSPresExportRequest r = Request(0);
    r.version = row.version;
    r.exporterSubType = row.subType;
    r.exporter = row.exporter;
    EXPECT_EQ(LMSPresExport(id_, 0, &r), row.result);
    EXPECT_EQ(gExports.size(), row.exported ? 1u : 0u);
    EXPECT_EQ(tc::CountCalls(kConductorGetDescriptionSelect), row.exported ? 1 : 0)
        << "a refused exporter is refused before the conductor is asked";
    // Holds for refused and accepted rows alike: an exporter that was opened for checking has to
    // be closed on the error paths too.
    EXPECT_EQ(host_->OpenInstanceCount(), instances_) << "the exporter was closed";
    EXPECT_TRUE(gPrompts.empty());
  }
  // With a null request the prompt would normally appear, so the empty prompt list shows that the
  // presentation is looked up first.
  EXPECT_EQ(LMSPresExport(id_ + 1000, 0, nullptr), kErrParam);
  EXPECT_TRUE(gPrompts.empty());
}

TEST_F(PresExport, ConductorAndExporterResultsComeBackAsTheyAre) {
  LMSPresExportRequest r = Request(0);
  r.exporterSubType = kPresExporterSDP;
  // No conductor of the library gives its description: the base answers
  // that the selector is not implemented, and the export fails with that.
  tc::S().answer[kConductorGetDescriptionSelect] = kComponentSelectorNotImplemented;
  EXPECT_EQ(LMSPresExport(id_, 0, &r), kComponentSelectorNotImplemented);
  tc::S().answer[kConductorGetDescriptionSelect] = kErrStreamState;
  EXPECT_EQ(LMSPresExport(id_, 0, &r), kErrStreamState);
  EXPECT_TRUE(gExports.empty());
  EXPECT_EQ(host_->OpenInstanceCount(), instances_);
  // With the scripted answer removed the conductor gives its description again, so the remaining
  // failures come from the exporter.
  tc::S().answer.erase(kConductorGetDescriptionSelect);

  gExportResult = -34;
  EXPECT_EQ(LMSPresExport(id_, 0, &r), -34);
  gExportResult = kErrUserCanceled;
  EXPECT_EQ(LMSPresExport(id_, 0, &r), 0) << "a cancel is no failure";
  // The two exports are the one that failed with -34 and the cancelled one. The two conductor
  // failures before them never reached an exporter.
  EXPECT_EQ(gExports.size(), 2u);
  EXPECT_EQ(host_->OpenInstanceCount(), instances_);
  EXPECT_EQ(host_->LiveAtomContainerCount(), 1) << "only the conductor's own description is left";
}

TEST_F(PresExport, IsInTheRoutineTable) {
  uint32_t count = 0;
  const LMSRoutineEntry* table = LMSGetRoutineTable(&count);
  // An ASSERT, because entry 190 is read from the table below and must exist.
  ASSERT_GT(count, 190u);
  EXPECT_TRUE(LMSRoutineIsBuilt(190));
  EXPECT_STREQ(LMSRoutineName(190), "LMSPresExport");
  // The table stores untyped routine addresses, so the cast has to repeat the exact signature of
  // the export routine.
  const auto routine = reinterpret_cast<ComponentResult (*)(uint32_t, uint32_t, LMSPresExportRequest*)>(table[190].routine);
  LMSPresExportRequest r = Request(0);
  // Version 0 is refused with kErrParam, a cheap way to prove that the entry leads to the real
  // routine without running an export.
  r.version = 0;
  EXPECT_EQ(routine(id_, 0, &r), kErrParam);
  EXPECT_EQ(routine(id_, 0, nullptr), 0) << "the prompt was cancelled";
}

}  // namespace
