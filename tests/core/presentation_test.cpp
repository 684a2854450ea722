// Presentations: creation from every kind of input through the component
// manager, the Initialize block, the wait-time record, views, failure
// cleanup and disposal (also from inside the client's own callback).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "control/pres_description.h"
#include "core/library.h"
#include "core/pres_api.h"
#include "core/pres_notify.h"
#include "core/presentation.h"
#include "core/presenter.h"
#include "core/wait_policy.h"
#include "tests/core/fixtures/test_conductor.h"
#include "tests/support/host_env.h"

namespace {

namespace tc = testconductor;

// One note as the client saw it. The parameter is kept as an integer because for kPresNoteNew it
// is the presentation id itself, not a pointer.
struct ClientEvent {
  int32_t error;
  FourCC code;
  uintptr_t param;
};
std::vector<ClientEvent> gEvents;
// When set, Client disposes the presentation on receiving gDisposeCode, that is, while the library
// is still in the middle of sending the note.
bool gDisposeOnNote = false;
FourCC gDisposeCode = 0;

// For kPresNoteNew the id can come only from the parameter, since LMSNewPresentation has not
// returned yet; for other codes it comes from the refcon. "nprs" goes into the conductor's own
// order log, so that client and conductor calls can be compared as one sequence.
int32_t Client(int32_t error, FourCC code, void* param, uintptr_t refcon) {
  gEvents.push_back({error, code, reinterpret_cast<uintptr_t>(param)});
  if (code == kPresNoteNew) tc::S().order.push_back("nprs");
  if (gDisposeOnNote && code == gDisposeCode)
    LMSDisposePresentation(code == kPresNoteNew ? uint32_t(reinterpret_cast<uintptr_t>(param)) : uint32_t(refcon), 0);
  return 0;
}

// A description: 'pres' with 'phdr' {flags, format, data atom} and the data
// atom.
HostAtomContainer Description(uint32_t flags, FourCC format, FourCC dataAtom, const void* data, int32_t size) {
  // Container with one 'pres' atom at the root. The caller owns it and passes it to Keep or
  // disposes it.
  HostAtomContainer c = nullptr;
  EXPECT_EQ(HostNewAtomContainer(&c), 0);
  HostAtom pres = 0;
  HostAtomInsertChild(c, 0, kPresAtom, 0, 0, 0, nullptr, &pres);
  // With kPresDataIsContainer the description as a whole is the data, so there is no separate data
  // atom to insert.
  if (dataAtom != kPresDataIsContainer) HostAtomInsertChild(c, pres, dataAtom, 0, 0, size, data, nullptr);
  const uint32_t hdr[3] = {flags, format, dataAtom};
  HostAtomInsertChild(c, pres, kPresHeaderAtom, 0, 0, sizeof hdr, hdr, nullptr);
  return c;
}

// Registers the test conductor afresh for each test and owns the atom containers the tests build.
// The client's event log and dispose switch are globals, so SetUp has to reset them or one test's
// setting would act in the next.
class Presentations : public ::testing::Test {
 protected:
  void SetUp() override {
    lmstest::Host().UnregisterAll();
    tc::Register();
    gEvents.clear();
    gDisposeOnNote = false;
  }
  // Presentations go first, while the conductor they call on disposal is still registered; then
  // the containers are freed.
  void TearDown() override {
    while (*LMSGetPresentationList() != nullptr) LMSDisposePresentation((*LMSGetPresentationList())->id, 0);
    for (HostAtomContainer c : containers_) HostDisposeAtomContainer(c);
    lmstest::Host().UnregisterAll();
  }
  // Version 1 by default, so a waitTime set by a test has no effect unless the test also raises
  // the version to 2.
  LMSNewPresentationParams Params(uint32_t flags = kPresFlagReceive | kPresFlagNoView) {
    LMSNewPresentationParams p{};
    p.version = 1;
    p.flags = flags;
    p.proc = &Client;
    return p;
  }
  // Hands the container to the fixture, which frees it in TearDown. It returns its argument so
  // that it can wrap the call that builds the container.
  HostAtomContainer Keep(HostAtomContainer c) {
    containers_.push_back(c);
    return c;
  }

  lmstest::HostEnvironment env_;
  std::vector<HostAtomContainer> containers_;
};

// Ten inputs, one path: each must end in an Initialize call carrying the expected type and size,
// after exactly one import or none. An importer's result reaches the conductor as kPresRtspURLAtom
// data, whatever type went in.
TEST_F(Presentations, EveryInputKindReachesTheConductor) {
  const char url[] = "rtsp://127.0.0.1/x";
  lmstest::TempDir dir;
  const std::string sdpPath = dir.path() + "/movie.sdp";
  std::ofstream(sdpPath) << "v=0\r\n";
  HostFileSpec spec{};
  const std::string win = lmstest::WindowsPath(sdpPath);
  // The name is a length byte followed by the characters, without a terminator, so the path must
  // fit in 255 bytes.
  spec.name[0] = uint8_t(win.size());
  std::memcpy(spec.name + 1, win.data(), win.size());
  Handle alias = nullptr;
  ASSERT_EQ(HostNewFileAlias(nullptr, &spec, &alias), 0);

  HostAtomContainer lmac = Keep(Description(0, tc::kSubtype, kPresRtspURLAtom, url, sizeof url - 1));
  HostAtomContainer lmat = Keep(Description(0, tc::kSubtype, kPresRtspURLAtom, url, sizeof url - 1));
  HostAtomContainer wholeAtoms = Keep(Description(0, tc::kSubtype, kPresDataIsContainer, nullptr, 0));
  const char sdp[] = "v=0";
  // The phdr flags decide how the data atom is handed on. With 0x100 its bytes are passed as they
  // lie in the container, here to the importer; with 0x300 they are copied into a new handle
  // first.
  HostAtomContainer wrapped = Keep(Description(0x100, tc::kImportType, FCC("sdpt"), sdp, sizeof sdp - 1));
  HostAtomContainer wrappedHandle = Keep(Description(0x300, tc::kSubtype, FCC("blob"), sdp, sizeof sdp - 1));
  // A container together with an atom inside it; atom 0 is the root, so this leads to the same
  // description as passing the container directly.
  ConductorAtomData lmatData{lmat, 0};
  // Takes the raw bytes behind the wholeAtoms handle as the data of an outer description. Being
  // copied into a handle by 0x300, they can serve as a container again and are then resolved a
  // second time.
  HostAtomContainer nestedAtoms =
      Keep(Description(0x300, kPresDataContainer, FCC("nest"), *wholeAtoms, int32_t(HostHandleSize(wholeAtoms))));

  // Sizes leave out the string terminator. The two file cases expect 5, the length of "v=0\r\n" as
  // written to movie.sdp, so the importer must have received the file's contents and not its path.
  struct Case {
    const char* what;
    FourCC type;
    void* data;
    uint32_t size;
    bool imported;
    FourCC initType;
    size_t initSize;
  } cases[] = {
      {"direct subtype", tc::kSubtype, (void*)url, sizeof url - 1, false, tc::kSubtype, sizeof url - 1},
      {"importer", tc::kImportType, (void*)sdp, sizeof sdp - 1, true, kPresRtspURLAtom, sizeof sdp - 1},
      {"lmac", kPresDataContainer, lmac, 0, false, kPresRtspURLAtom, sizeof url - 1},
      {"lmat", kPresDataContainerAtom, &lmatData, 8, false, kPresRtspURLAtom, sizeof url - 1},
      {"lmat data kept", kPresDataContainer, wholeAtoms, 0, false, kPresDataIsContainer, sizeof(ConductorAtomData)},
      {"file by extension", kPresDataFileSpec, &spec, 262, true, kPresRtspURLAtom, 5},
      {"alias", kPresDataAlias, alias, 0, true, kPresRtspURLAtom, 5},
      {"0x100 into importer", kPresDataContainer, wrapped, 0, true, kPresRtspURLAtom, sizeof sdp - 1},
      {"0x300 handle copy", kPresDataContainer, wrappedHandle, 0, false, tc::kSubtype, sizeof sdp - 1},
      {"0x300 nested description", kPresDataContainer, nestedAtoms, 0, false, kPresDataIsContainer,
       sizeof(ConductorAtomData)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh state per case makes importCalls count this creation alone instead of a running
    // total.
    tc::S() = tc::State{};
    LMSNewPresentationParams params = Params();
    const LMSPresDataInfo info{c.size, 0};
    uint32_t id = 0;
    ASSERT_EQ(LMSNewPresentation(c.type, c.data, &info, &params, &id), 0);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(tc::S().importCalls, c.imported ? 1 : 0);
    if (c.imported) {
      // The presentation was created with kPresFlagNoView as well, but the importer is given the
      // receive flag alone.
      EXPECT_EQ(tc::S().importFlags, kPresFlagReceive);
    }
    EXPECT_EQ(tc::S().init.dataType, c.initType);
    // The size is not compared for container data; the length of the conductor's kept copy is
    // checked below instead.
    if (c.initType != kPresDataIsContainer) {
      EXPECT_EQ(tc::S().init.dataSize, c.initSize);
    }
    if (c.initType == kPresDataIsContainer) {
      // The record itself lived only during Initialize: read the copy the
      // conductor kept. The container it names is the presentation's own.
      ASSERT_GE(tc::S().initData.size(), sizeof(ConductorAtomData));
      ConductorAtomData atoms;
      std::memcpy(&atoms, tc::S().initData.data(), sizeof atoms);
      EXPECT_EQ(atoms.container, LMSPresFind(id)->description);
      // The presentation's own container must still hold a 'pres' atom at its root, so it is a
      // usable description and not just a non-null handle.
      EXPECT_NE(HostAtomFindChildByIndex(atoms.container, 0, kPresAtom, 1, nullptr), 0);
    }
    EXPECT_EQ(LMSPresFind(id)->conductor, tc::S().instance);
    EXPECT_EQ(LMSDisposePresentation(id, 7), 0);
    EXPECT_EQ(tc::S().order.back(), "close");
  }
  // An alias is a plain handle and not an atom container, so Keep cannot own it and the test frees
  // it.
  HostFreeHandle(alias);
}

// The limit is inclusive: 16777216 bytes load and one more is refused. The third size, 5368709120,
// does not fit in 32 bits, so the file length has to be handled as a 64-bit value.
TEST_F(Presentations, DescriptionFilesAreReadUpToTheSizeOfAMessageBody) {
  lmstest::TempDir dir;
  const uint32_t limit = 16 * 1024 * 1024;
  struct Case {
    uint64_t size;
    LMSErr expected;
  } cases[] = {{limit, kErrNone}, {limit + 1, kErrStreamBadData}, {uint64_t(5) << 30, kErrStreamBadData}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.size);
    const std::string path = dir.path() + "/movie.sdp";
    // Opening the stream cuts the file left by the previous case back to 5 bytes; truncate then
    // extends it with zeros to the size wanted.
    std::ofstream(path) << "v=0\r\n";
    ASSERT_EQ(truncate(path.c_str(), off_t(k.size)), 0);  // sparse: nothing is written
    HostFileSpec spec{};
    const std::string win = lmstest::WindowsPath(path);
    spec.name[0] = uint8_t(win.size());
    std::memcpy(spec.name + 1, win.data(), win.size());
    tc::S() = tc::State{};
    LMSNewPresentationParams params = Params();
    uint32_t id = 0;
    EXPECT_EQ(LMSNewPresentationFromFile(&spec, &params, &id), k.expected);
    // A file over the limit must be refused before the importer sees it, so no import call is
    // counted.
    EXPECT_EQ(tc::S().importCalls, k.expected == kErrNone ? 1 : 0);
    if (id) LMSDisposePresentation(id, 0);
  }
}

// Follows the creation parameters into the block the conductor gets at Initialize and into the
// record. waitMs 1500 becomes waitTimeMs and uiTimeoutMs 4000 becomes waitCapMs; the second word
// of the data info, 0x55, arrives as dataInfo2.
TEST_F(Presentations, InitializeBlockAndClientOrder) {
  WaitTimeRecord* wait = nullptr;
  ASSERT_EQ(WaitTimeRecord_New(&wait), 0);
  wait->kind = kWaitKindInstantOn;
  wait->waitMs = 1500;
  wait->uiTimeoutMs = 4000;
  Handle edits = HostHandleFromBytes("edit", 4);
  LMSNewPresentationParams params = Params();
  params.version = 2;
  params.waitTime = wait;
  params.timeScale = 90000;
  params.editList = edits;
  params.refcon = 0x1234;
  const char url[] = "rtsp://h/";
  const LMSPresDataInfo info{sizeof url - 1, 0x55};
  uint32_t id = 0;
  ASSERT_EQ(LMSNewPresentation(tc::kSubtype, (void*)url, &info, &params, &id), 0);
  const LMSPresentationRecord* p = LMSPresFind(id);
  const ConductorInitParams& init = tc::S().init;
  // For a direct subtype the caller's data pointer is passed through as it is, unlike the edit
  // list, which is copied.
  EXPECT_EQ(init.data, (void*)url);
  EXPECT_EQ(init.dataInfo2, 0x55u);
  EXPECT_EQ(init.editList, p->editList);
  EXPECT_NE(init.editList, edits);  // a copy
  EXPECT_EQ(init.flags, kPresFlagReceive | kPresFlagNoView);
  EXPECT_EQ(init.timeBase, reinterpret_cast<ConductorTimeBase>(p->timeBase));
  EXPECT_EQ(init.timeScale, 90000u);
  EXPECT_EQ(init.mediaParams, &p->params);
  EXPECT_EQ(init.waitTime, wait);
  EXPECT_EQ(init.proc, &LMSPresConductorNotify);
  EXPECT_EQ(p->waitTimeMs, 1500u);
  EXPECT_EQ(p->waitCapMs, 4000u);
  // One reference is the test's and one the presentation's; disposal below takes it back to 1.
  EXPECT_EQ(wait->refCount, 2u);
  // The client learns the new id after the conductor is opened but before it is initialised, so it
  // can already name the presentation when notes from Initialize arrive.
  const std::vector<std::string> order{"open", "nprs", "init"};
  EXPECT_EQ(tc::S().order, order);
  ASSERT_FALSE(gEvents.empty());
  EXPECT_EQ(gEvents[0].code, kPresNoteNew);
  EXPECT_EQ(gEvents[0].param, id);
  LMSDisposePresentation(id, 0);
  EXPECT_EQ(wait->refCount, 1u);
  WaitTimeRecord_Release(wait);
  HostFreeHandle(edits);
}

// Under version 1 the waitTime field is not read: the caller's count stays at 1 and the
// presentation gets a different, non-null wait record of its own.
TEST_F(Presentations, VersionOneNeverRetainsTheCallersWaitRecord) {
  WaitTimeRecord* wait = nullptr;
  ASSERT_EQ(WaitTimeRecord_New(&wait), 0);
  LMSNewPresentationParams params = Params();
  params.waitTime = wait;
  uint32_t id = 0;
  ASSERT_EQ(LMSNewPresentation(tc::kSubtype, nullptr, nullptr, &params, &id), 0);
  EXPECT_EQ(wait->refCount, 1u);
  EXPECT_NE(LMSPresFind(id)->waitTime, nullptr);
  EXPECT_NE(LMSPresFind(id)->waitTime, wait);
  LMSDisposePresentation(id, 0);
  WaitTimeRecord_Release(wait);
}

// Creation can fail at many depths, and each failure has to undo what was done before it. One good
// presentation, keep, is made first, so that damage to a list already in use would show as well.
TEST_F(Presentations, FailedCreationsLeaveTheListUnchanged) {
  uint32_t keep = 0;
  LMSNewPresentationParams params = Params();
  ASSERT_EQ(LMSNewPresentation(tc::kSubtype, nullptr, nullptr, &params, &keep), 0);
  const char data[] = "x";
  HostAtomContainer noPres = nullptr;
  HostNewAtomContainer(&noPres);
  Keep(noPres);
  HostAtomContainer noHeader = Keep(Description(0, tc::kSubtype, kPresRtspURLAtom, data, 1));
  // Finds 'pres' at the root, then its header, and removes the header, leaving a description with
  // data but no word on how to use it.
  HostAtomRemove(noHeader, HostAtomFindChildByIndex(noHeader, HostAtomFindChildByIndex(noHeader, 0, kPresAtom, 1, nullptr),
                                                    kPresHeaderAtom, 1, nullptr));
  HostAtomContainer unknownFormat = Keep(Description(0, FCC("none"), kPresRtspURLAtom, data, 1));
  // Six descriptions, each the 0x300 data of the next.
  HostAtomContainer nested = Description(0, tc::kSubtype, kPresRtspURLAtom, data, 1);
  // kPresMaxNesting + 1 wrappers around the innermost description go one level beyond what is
  // accepted. Insertion copies the bytes, so the inner container can be disposed as soon as it is
  // wrapped.
  for (int i = 0; i < kPresMaxNesting + 1; ++i) {
    HostAtomContainer outer = Description(0x300, kPresDataContainer, FCC("nest"), *nested, int32_t(HostHandleSize(nested)));
    HostDisposeAtomContainer(nested);
    nested = outer;
  }
  Keep(nested);
  // Atom bytes can stand for neither a handle nor a pointer record.
  const uint8_t junk[sizeof(HostFileSpec)] = {0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41};
  HostAtomContainer containerInPlace =
      Keep(Description(0x100, kPresDataContainer, FCC("nest"), *noPres, int32_t(HostHandleSize(noPres))));
  HostAtomContainer aliasInPlace = Keep(Description(0x100, kPresDataAlias, FCC("nest"), junk, sizeof junk));
  HostAtomContainer atomRecord = Keep(Description(0x100, kPresDataContainerAtom, FCC("nest"), junk, sizeof junk));
  // Only 8 bytes are given where a HostFileSpec is expected, so reading the record would run past
  // the end of the atom.
  HostAtomContainer shortFile = Keep(Description(0x100, kPresDataFileSpec, FCC("nest"), junk, 8));
  // The length is right for a file record, but 0x300 would hand over a handle where that type
  // needs a pointer to the record.
  HostAtomContainer fileAsHandle = Keep(Description(0x300, kPresDataFileSpec, FCC("nest"), junk, sizeof junk));
  // Expected errors fall into four groups: -50 for flags without kPresFlagReceive, -5403 when no
  // component takes the type or format, -5402 for a malformed description, and -5401, which is the
  // conductor's own answer passed back unchanged.
  struct Case {
    const char* what;
    FourCC type;
    void* data;
    uint32_t flags;
    LMSErr err;
  } cases[] = {
      {"no flags", tc::kSubtype, nullptr, kPresFlagNoView, -50},
      {"no component", FCC("dref"), nullptr, kPresFlagReceive | kPresFlagNoView, -5403},
      {"no pres", kPresDataContainer, noPres, kPresFlagReceive | kPresFlagNoView, -5402},
      {"no phdr", kPresDataContainer, noHeader, kPresFlagReceive | kPresFlagNoView, -5402},
      {"no conductor for format", kPresDataContainer, unknownFormat, kPresFlagReceive | kPresFlagNoView, -5403},
      {"nested too deep", kPresDataContainer, nested, kPresFlagReceive | kPresFlagNoView, -5402},
      {"container in place", kPresDataContainer, containerInPlace, kPresFlagReceive | kPresFlagNoView, -5402},
      {"alias in place", kPresDataContainer, aliasInPlace, kPresFlagReceive | kPresFlagNoView, -5402},
      {"container atom record", kPresDataContainer, atomRecord, kPresFlagReceive | kPresFlagNoView, -5402},
      {"short file record", kPresDataContainer, shortFile, kPresFlagReceive | kPresFlagNoView, -5402},
      {"file record as handle", kPresDataContainer, fileAsHandle, kPresFlagReceive | kPresFlagNoView, -5402},
      {"initialize fails", tc::kSubtype, nullptr, kPresFlagReceive, -5401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The answer is not cleared again, so this case has to stay last in the table; any creation
    // after it that reached Initialize would fail too.
    if (c.err == -5401) tc::S().answer[kConductorInitializeSelect] = -5401;
    // Taken anew for each case. It includes the instance belonging to keep, so the test asks for
    // an unchanged count and not for zero.
    const int32_t instances = lmstest::Host().OpenInstanceCount();
    LMSNewPresentationParams p = Params(c.flags);
    // Starts as 99 so that the 0 expected afterwards must have been written by the failing call.
    uint32_t id = 99;
    EXPECT_EQ(LMSNewPresentation(c.type, c.data, nullptr, &p, &id), c.err);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(LMSPresListCount(), 1u);
    EXPECT_EQ(*LMSGetPresentationList(), LMSPresFind(keep));
    EXPECT_EQ(lmstest::Host().OpenInstanceCount(), instances);
    // This matters for the last case, the one that does not set kPresFlagNoView: a view could have
    // been made before Initialize failed, and it must be gone again.
    EXPECT_EQ(*LMSGetPresenterList(), nullptr);  // no view left behind
  }
  uint32_t id = 0;
  // The record and data reference entry points end in the same lookup error when no component
  // handles the type.
  LMSNewPresentationRecordParams rec{FCC("dref"), nullptr, 0, nullptr, kPresFlagReceive, 0, nullptr, nullptr, 0};
  EXPECT_EQ(LMSNewPresentationFromRecord(&rec, &id), -5403);
  EXPECT_EQ(LMSNewPresentationFromDataRef(nullptr, FCC("url "), &params, &id), -5403);
}

// A view the presentation made itself is marked viewOwned and goes away with it. Disposing id 0 is
// a harmless no-op that returns 0, while an id already disposed gives -50.
TEST_F(Presentations, OwnViewUnlessToldOtherwise) {
  uint32_t withView = 0, without = 0;
  LMSNewPresentationParams a = Params(kPresFlagReceive);
  LMSNewPresentationParams b = Params(kPresFlagReceive | kPresFlagNoView);
  ASSERT_EQ(LMSNewPresentation(tc::kSubtype, nullptr, nullptr, &a, &withView), 0);
  ASSERT_EQ(LMSNewPresentation(tc::kSubtype, nullptr, nullptr, &b, &without), 0);
  const uint32_t view = LMSPresFind(withView)->view;
  EXPECT_NE(view, 0u);
  EXPECT_TRUE(LMSPresFind(withView)->viewOwned);
  EXPECT_EQ(LMSPresFind(without)->view, 0u);
  EXPECT_EQ(LMSPresenterCountPresentations(view), 1u);
  EXPECT_EQ(LMSDisposePresentation(withView, 0), 0);
  EXPECT_EQ(LMSPresenterFind(view), nullptr);
  EXPECT_EQ(LMSDisposePresentation(0, 0), 0);
  EXPECT_EQ(LMSDisposePresentation(withView, 0), -50);
}

// The flags given to LMSDisposePresentation reach the conductor as the first teardown slot. Only
// the last two log entries are compared, since creation has already written entries of its own.
TEST_F(Presentations, DisposeSendsTeardownWithTheFlagsThenCloses) {
  uint32_t id = 0;
  LMSNewPresentationParams params = Params();
  ASSERT_EQ(LMSNewPresentation(tc::kSubtype, nullptr, nullptr, &params, &id), 0);
  ASSERT_EQ(LMSDisposePresentation(id, 0x42), 0);
  ASSERT_NE(tc::LastCall(kConductorTeardownSelect), nullptr);
  EXPECT_EQ(tc::LastCall(kConductorTeardownSelect)->slots[0], 0x42u);
  const std::vector<std::string> tail{"teardown", "close"};
  EXPECT_EQ(std::vector<std::string>(tc::S().order.end() - 2, tc::S().order.end()), tail);
  EXPECT_EQ(LMSPresFind(id), nullptr);
}

// The client disposes the presentation while the library is still delivering a note to it, so the
// library cannot count on the record once the client has returned.
TEST_F(Presentations, ClientMayDisposeFromInsideItsCallbacks) {
  for (FourCC code : {kPresNoteNew, FCC("stnw"), FCC("clok")}) {
    SCOPED_TRACE(code);
    gDisposeOnNote = true;
    gDisposeCode = code;
    LMSNewPresentationParams params = Params();
    uint32_t id = 0;
    const LMSErr err = LMSNewPresentation(tc::kSubtype, nullptr, nullptr, &params, &id);
    // Disposal during the very first note means there is nothing left to return, so creation must
    // report an error and the list must be empty.
    if (code == kPresNoteNew) {
      EXPECT_NE(err, 0);
      EXPECT_EQ(LMSPresListCount(), 0u);
      continue;
    }
    ASSERT_EQ(err, 0);
    // Params leaves the refcon at 0, and the id is not known until creation returns, so the
    // callback is set again with the id as its refcon before the note is sent.
    LMSPresSetNotificationProc(id, &Client, id);  // the refcon names the presentation
    ConductorClockNote clock{5, 0x77, 0};
    ConductorStreamNote stream{5};
    // Both branches must have a common pointer type, hence the cast to void*. By the time Notify
    // returns, the record is gone and the conductor closed.
    tc::Notify(0, code, code == FCC("clok") ? static_cast<void*>(&clock) : &stream);
    EXPECT_EQ(LMSPresFind(id), nullptr);
    EXPECT_EQ(tc::S().order.back(), "close");
  }
}

}  // namespace
