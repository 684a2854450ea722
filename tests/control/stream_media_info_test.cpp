// The streaming media handler's information, characteristics, properties,
// metadata, clicks and object-model requests, asked as the host asks them
// (through the host's player over a movie with one streaming track), with
// the test conductor behind the presentation answering for two streams.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "control/movie_importers.h"
#include "control/stream_media.h"
#include "control/stream_media_info.h"
#include "core/component_frame.h"
#include "core/pres_api.h"
#include "core/presentation.h"
#include "platform/host/host_control.h"
#include "tests/core/fixtures/test_conductor.h"
#include "tests/support/host_env.h"

namespace {

namespace tc = testconductor;

// Finds a function of the host extension by its exported name. RTLD_NOLOAD yields a handle just
// when the extension is already in the process, so the pointer leads into the running instance and
// its state, not into a second one. If the extension is not loaded or the name is missing the
// result is null, and calling it through HOST crashes.
template <class F>
F HostEntry(const char* name) {
  void* lib = dlopen((lmstest::StageDir() + "/Lumaro.lms").c_str(), RTLD_NOW | RTLD_NOLOAD);
  F f = lib != nullptr ? reinterpret_cast<F>(dlsym(lib, name)) : nullptr;
  // This gives back the one reference dlopen added. The function pointer stays good because
  // whoever loaded the extension still holds theirs.
  if (lib != nullptr) dlclose(lib);
  return f;
}
// The type comes from the declaration in the header and the name from the token itself. decltype
// does not evaluate its operand, so the test needs no link against the function.
#define HOST(fn) HostEntry<decltype(&fn)>(#fn)

constexpr uint32_t kP = uint32_t(sizeof(void*));
constexpr FourCC kTestClass = FCC("test");

// Reads a value at an address held as an integer, as the call slots hold them. Copying bytes needs
// no alignment and breaks no aliasing rule, but T must be trivially copyable.
template <class T>
T At(uintptr_t p) {
  T v;
  std::memcpy(&v, reinterpret_cast<const void*>(p), sizeof v);
  return v;
}
// Writes as many bytes as the argument's type has, so callers cast to the width the receiver
// expects: uint32_t(5000) writes four bytes, the uint8_t of a characteristic writes one.
template <class T>
void Store(uintptr_t p, T v) {
  std::memcpy(reinterpret_cast<void*>(p), &v, sizeof v);
}

// What the conductor answers for its two streams and the presentation.
struct Answers {
  // Both stay 0 until Present has made the streams, so until then a request for stream 0 compares
  // equal to s1.
  uint32_t s1 = 0, s2 = 0;
  std::string link;                      // 'gull': no link when empty
  uint32_t linkWhere = 0;                // the point asked for
  // Once a test assigns it, TearDown disposes of this container; askers get duplicates and never
  // this one.
  HostAtomContainer meta = nullptr;      // 'meta': a copy of this
  std::vector<uint8_t> bandwidthSent;    // the 'bwti' record the presentation got
  std::map<uint32_t, uintptr_t> momy;     // stream -> the movie token it was given
  uint32_t setValue = 0, setSize = 0;    // the last ('test', 'prop') set
};

// The hook's answers. True means the call is settled with *r as its result; false leaves it to the
// test conductor itself. For information calls the slots are stream, selector and address; for
// property get and set they are stream, class, id, size, value address and, for get, the address
// of the size.
bool Answer(Answers* a, const tc::Call& c, ComponentResult* r) {
  const auto& s = c.slots;
  *r = 0;
  switch (c.selector) {
    case kConductorGetInfoSelect:
      switch (FourCC(s[1])) {
        // These three words come back one by one in PropertiesOwnThenPresentationThenDelegate: 100
        // as 'rcvt', 7 as 'loss' and 0x8000 as 'pcnt'.
        case FCC("lpct"): {
          const uint32_t words[3] = {100, 7, 0x8000};
          std::memcpy(reinterpret_cast<void*>(s[2]), words, sizeof words);
          return true;
        }
        case FCC("drtt"):
          Store(s[2], uint32_t(5000));
          return true;
        // A 16.16 fixed number: 25 << 16 for the first stream and 30 << 16 for the other. The
        // sound stream has the higher rate on purpose, so a maximum taken over both streams would
        // show up as 30.
        case FCC("fps "):
          Store(s[2], Fixed((s[0] == a->s1 ? 25 : 30) << 16));
          return true;
        case FCC("mtyp"):
          Store(s[2], s[0] == a->s1 ? FCC("vide") : FCC("soun"));
          return true;
        // Each request makes a new handle, which the asker has to free.
        case FCC("sdsc"):
          Store(s[2], HostHandleFromBytes("desc", 4));
          return true;
        // The record carries the point in and the link out, so it is read whole, changed in one
        // field and written back. An empty link answers with success and a null handle, which is
        // how a point without a link looks.
        case FCC("gull"): {
          StreamMediaLinkRecord rec = At<StreamMediaLinkRecord>(s[2]);
          a->linkWhere = rec.where;
          rec.link = a->link.empty() ? nullptr : HostHandleFromBytes(a->link.data(), a->link.size());
          Store(s[2], rec);
          return true;
        }
        case FCC("meta"): {
          if (a->meta == nullptr) return *r = kErrStreamUnsupported, true;
          Handle copy = nullptr;
          // The asker gets a container of its own to dispose of, so the same metadata can be asked
          // for again in a second round.
          HostDuplicateHandle(reinterpret_cast<Handle>(a->meta), &copy);
          Store(s[2], reinterpret_cast<HostAtomContainer>(copy));
          return true;
        }
        default:
          return false;
      }
    case kConductorSetInfoSelect:
      // The record is copied out during the call, header and 12 bytes per entry, so a count of 2
      // adds 24. The call still returns false: recording it does not replace the test conductor's
      // own answer.
      if (FourCC(s[1]) == FCC("bwti")) {
        const auto* b = reinterpret_cast<const uint8_t*>(s[2]);
        const auto h = At<StreamMediaBandwidthHeader>(s[2]);
        a->bandwidthSent.assign(b, b + sizeof h + 12 * h.count);
      }
      return false;
    case kConductorHasCharacteristicSelect:
      Store(s[2], uint8_t(FourCC(s[1]) == FCC("eyes") && s[0] == a->s1));
      return true;
    // The out addresses for type, size and flags may each be 0, and then that part is skipped.
    case kConductorGetPropertyInfoSelect: {
      const FourCC cls = FourCC(s[1]), id = FourCC(s[2]);
      const bool big = cls == kTestClass && id == FCC("big ");
      if (cls == kTestClass && (big || id == FCC("prop"))) {
        if (s[3]) Store(s[3], FCC("ui32"));
        if (s[4]) Store(s[4], uint32_t(big ? 600 : 4));
        if (s[5]) Store(s[5], uint32_t(big ? 0x8 : 0xA));
        return true;
      }
      return *r = kErrNoSuchPropertyInfo, true;
    }
    case kConductorGetPropertySelect: {
      const FourCC cls = FourCC(s[1]), id = FourCC(s[2]);
      // The size reported is the size offered, not the size of the value, and it is written before
      // the property is looked up. A request that then fails has therefore changed it too.
      if (s[5] != 0) Store(s[5], uint32_t(s[3]));
      if (cls == kTestClass && id == FCC("prop")) return Store(s[4], uint32_t(77)), true;
      if (cls == kTestClass && id == FCC("big ")) {
        // The pattern wraps at 256: byte 256 is 0 again and byte 599 is 87. The buffer must have
        // room for all 600 bytes, as the offered size is not looked at.
        for (uint32_t i = 0; i < 600; ++i) reinterpret_cast<uint8_t*>(s[4])[i] = uint8_t(i);
        return true;
      }
      // A token tells its stream: id 3 gives 0x1003. Stream 0, the presentation as a whole, has
      // none, so that request ends in the error below and can go on to the delegate.
      if (cls == FCC("objt") && id == FCC("tokn") && s[0] != 0) return Store(s[4], uintptr_t(0x1000 + s[0])), true;
      return *r = kErrNoSuchPropertyInfo, true;
    }
    case kConductorSetPropertySelect: {
      const FourCC cls = FourCC(s[1]), id = FourCC(s[2]);
      // Kept per stream, so a test can tell which streams were given the media's token and which
      // token it was.
      if (cls == FCC("strm") && id == FCC("momy")) return a->momy[uint32_t(s[0])] = At<uintptr_t>(s[4]), true;
      if (cls == kTestClass && id == FCC("prop")) {
        // The value is read as four bytes whatever size was passed; the size is kept apart so a
        // test can check it as well.
        a->setValue = At<uint32_t>(s[4]);
        a->setSize = uint32_t(s[3]);
        return true;
      }
      return *r = kErrNoSuchPropertyInfo, true;
    }
    default:
      return false;
  }
}

// The two lists grow together: params[i] came with codes[i]. The parameters are kept as bare
// addresses for comparing, since what they point to may be gone after the call.
struct Noted {
  std::vector<FourCC> codes;
  std::vector<void*> params;
};
// The refcon is the address of a Noted, which has to outlive every notification that can still
// reach it.
int32_t Note(int32_t, FourCC code, void* param, uintptr_t refcon) {
  auto* n = reinterpret_cast<Noted*>(refcon);
  n->codes.push_back(code);
  n->params.push_back(param);
  return 0;
}

// Each test talks to the media handler by component selectors, as a host would. SetUp builds a
// movie with one streaming track and a player over it, which yields the handler; a presentation
// exists only after Present. Behind it the test conductor asks Answer, which reads and fills
// answers_.
class StreamMediaInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int16_t result = -1;
    ASSERT_EQ(lmstest::Host().LoadExtension(lmstest::LibraryPath().c_str(), &result), 0);
    // Time is set by hand here so that results do not hang on real time; TearDown turns this off
    // again.
    lmstest::Host().SetManualClock(true, 1000000);
    tc::Register();
    // The hook keeps a pointer to this fixture while the test conductor's state lives on between
    // tests, so TearDown has to clear it.
    tc::S().hook = [this](const tc::Call& c, ComponentResult* r) { return Answer(&answers_, c, r); };
    movie_ = HostMovieCreateEmpty(0);
    // A nonzero size and volume are needed: CharacteristicsAcrossTheLifecycle expects 'eyes' and
    // 'ears' to be 1 before any stream exists.
    track_ = HostMovieAddTrack(movie_, Fixed(320 << 16), Fixed(240 << 16), 0x100);
    const std::string text = "test://stream";
    Handle ref = MovieImport_NewTextDataRef(text.data(), text.size());
    HostMedia media = HostTrackCreateMedia(track_, kStreamingMediaType, 600, ref, kDataRefTypeHandle);
    StreamSampleDescription d{};
    d.size = 28;
    // The subtype in the sample description is what ties this track to the test conductor.
    d.format = tc::kSubtype;
    d.dataRefIndex = 1;
    d.one = 1;
    Handle desc = HostHandleFromBytes(&d, sizeof d);
    // The one sample is the reference's text itself, from offset 0 over its whole length. Its
    // indefinite duration makes the track a live one, on which the first 'noti' and 'durp' checks
    // rest.
    ASSERT_EQ(HostMediaAddSampleReference(media, 0, uint32_t(text.size()), kHostIndefiniteDuration, desc, 1, 0,
                                          nullptr),
              0);
    ASSERT_EQ(HostTrackInsertMedia(track_, 0, 0, kHostIndefiniteDuration, 0x10000), 0);
    HostFreeHandle(ref);
    HostFreeHandle(desc);
    LumaroPlayerEvents events{nullptr, &OnURL, this};
    ASSERT_EQ(HOST(LumaroHost_NewPlayer)(movie_, 0, &events, &player_), 0);
    handler_ = HOST(LumaroHost_PlayerHandler)(player_);
    ASSERT_NE(handler_, 0u);
  }
  // The player goes before the movie it plays, and the hook is cleared after both so that calls
  // made while they are torn down are still answered. The null checks matter because googletest
  // runs TearDown even when an assertion ended SetUp early.
  void TearDown() override {
    if (player_ != nullptr) HOST(LumaroHost_DisposePlayer)(player_);
    if (movie_ != nullptr) HostMovieDispose(movie_);
    if (answers_.meta != nullptr) HostDisposeAtomContainer(answers_.meta);
    tc::S().hook = nullptr;
    lmstest::Host().SetManualClock(false, 0);
  }
  // Static, as the event record takes a plain function; the refcon brings the fixture back.
  static void OnURL(const char* text, void* refcon) { static_cast<StreamMediaInfoTest*>(refcon)->urls_.push_back(text); }

  // Starts playing (the pre-preroll creates the presentation) with two
  // streams.
  void Present() {
    // The rate is 1.0 in 16.16. A failed assertion in this helper leaves the helper but not the
    // test that called it.
    ASSERT_EQ(HOST(LumaroHost_PlayerStart)(player_, 0, 0x10000), 0);
    ASSERT_EQ(Call(kMHGetInfoSelect, FCC("pres"), &presentation_), 0);
    ASSERT_NE(presentation_, 0u);
    // The order of these two calls fixes the 1-based indexes: s1 is stream 1, the visual one, and
    // s2 is stream 2, the sound one.
    ASSERT_EQ(LMSPresNewStream(presentation_, FCC("test"), nullptr, 0, 0, &answers_.s1), 0);
    ASSERT_EQ(LMSPresNewStream(presentation_, FCC("test"), nullptr, 0, 0, &answers_.s2), 0);
  }
  // Both streams complete with a handler ('stnw', then 'stch').
  void CompleteStreams() {
    // Needs Present first, as both ids are 0 before it. The notes are locals and last just for the
    // calls.
    for (uint32_t s : {answers_.s1, answers_.s2}) {
      ConductorStreamNote n{s};
      tc::Notify(0, kConductorNoteStreamNew, &n);
      ConductorHandlerNote h{s, ComponentInstance(0x77)};
      tc::Notify(0, kConductorNoteStreamHandler, &h);
    }
  }
  // Arguments go on with exactly the types they are written in. That is why the tests say 1u,
  // uintptr_t(0) or cast nullptr to a pointer type.
  template <class... A>
  ComponentResult Call(int16_t selector, A... args) {
    return CallComponentSelector(handler_, selector, args...);
  }
  ComponentResult GetProperty(FourCC cls, FourCC id, uint32_t size, void* value, uint32_t* outSize = nullptr) {
    return Call(kComponentGetPropertySelect, cls, id, size, value, outSize);
  }
  // Starts from 0xEE so that an answer the handler did not write cannot pass for 0 or 1. It also
  // expects success, so an unknown characteristic has to be asked with Call directly.
  uint8_t Has(FourCC c) {
    uint8_t has = 0xEE;
    EXPECT_EQ(Call(kMHHasCharacteristicSelect, c, &has), 0) << std::string(reinterpret_cast<const char*>(&c), 4);
    return has;
  }

  // Declared first, so it is built before the other members and destroyed after them.
  lmstest::HostEnvironment env_;
  HostMovie movie_ = nullptr;
  HostTrack track_ = nullptr;
  LumaroPlayer* player_ = nullptr;
  // Comes from the player and is not closed on its own.
  ComponentInstance handler_ = 0;
  uint32_t presentation_ = 0;
  Answers answers_;
  std::vector<std::string> urls_;
};

TEST_F(StreamMediaInfoTest, InformationWithoutAndWithAPresentation) {
  uint32_t v = 0xEEEE;
  EXPECT_EQ(Call(kMHGetInfoSelect, FCC("nstr"), &v), 0);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(Call(kMHGetInfoSelect, FCC("dtrt"), &v), 0) << "no error without a presentation";
  EXPECT_EQ(v, 0u);
  // Without a presentation there is nobody to pass an unknown selector to. The same 'zzzz'
  // succeeds further down, once there is one.
  EXPECT_EQ(Call(kMHGetInfoSelect, FCC("zzzz"), &v), kErrStreamUnsupported);
  EXPECT_EQ(Call(kMHSetInfoSelect, FCC("zzzz"), &v), kErrStreamUnsupported);
  EXPECT_EQ(Call(kMHGetStreamInfoSelect, 1u, FCC("fps "), &v), kErrParam);
  // The rate is the call's result itself, not a value written through a pointer; later 25 frames a
  // second come back as 25 << 16, which is 1638400.
  EXPECT_EQ(Call(kMHGetFrameRateSelect), 0);

  Present();
  struct Row {
    FourCC selector;
    ComponentResult result;
    uint32_t value;
  } rows[] = {
      {FCC("nstr"), 0, 2},
      {FCC("dtrt"), 0, 5000},    // the presentation's 'drtt'
      {FCC("lspc"), 0, 0x8000},  // the third word of its 'lpct'
  };
  for (const Row& r : rows) {
    // Refilled before each row so that a value left from the row before cannot satisfy the check.
    v = 0xEEEE;
    EXPECT_EQ(Call(kMHGetInfoSelect, r.selector, &v), r.result);
    EXPECT_EQ(v, r.value);
  }
  // Others go to the presentation, stream 0; per-stream ones to the stream
  // at the 1-based index.
  EXPECT_EQ(Call(kMHGetInfoSelect, FCC("zzzz"), &v), 0);
  EXPECT_EQ(tc::LastCall(kConductorGetInfoSelect)->slots[0], 0u);
  Fixed fps = 0;
  EXPECT_EQ(Call(kMHGetStreamInfoSelect, 2u, FCC("fps "), &fps), 0);
  EXPECT_EQ(fps, 30 << 16);
  EXPECT_EQ(Call(kMHSetStreamInfoSelect, 2u, FCC("yyyy"), &v), 0);
  EXPECT_EQ(tc::LastCall(kConductorSetInfoSelect)->slots[0], answers_.s2);
  // With two streams the valid indexes are 1 and 2, so 0 and 3 are the nearest wrong ones on
  // either side.
  for (uint32_t bad : {0u, 3u}) EXPECT_EQ(Call(kMHGetStreamInfoSelect, bad, FCC("fps "), &fps), kErrParam) << bad;

  // The index goes in, the media type and a description handle come out. Index 2 must give 'soun',
  // since Answer calls just the first stream 'vide'.
  StreamMediaStreamDescription d{2, 0, nullptr};
  ASSERT_EQ(Call(kMHGetInfoSelect, FCC("isdc"), &d), 0);
  EXPECT_EQ(d.mediaType, FCC("soun"));
  ASSERT_NE(d.description, nullptr);
  EXPECT_EQ(HostHandleSize(d.description), 4u);
  HostFreeHandle(d.description);
  d = {3, 0, nullptr};
  EXPECT_EQ(Call(kMHGetInfoSelect, FCC("isdc"), &d), kErrParam);

  // The frame rate counts only the visual stream (25), not the faster sound one.
  EXPECT_EQ(Call(kMHGetFrameRateSelect), 25 << 16);
}

TEST_F(StreamMediaInfoTest, NameAndNumberFromItsStringList) {
  unsigned char name[256] = {};
  int32_t number = 0;
  EXPECT_EQ(Call(kMHGetNameSelect, name, 0u, &number), 0);
  // A Pascal string: name[0] is the length and the text starts at name[1], without a terminator.
  // At most 255 bytes can follow the length, so 256 always suffice.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name + 1), name[0]), "Streaming");
  EXPECT_EQ(number, 1);
  // Cleared so that the second call cannot pass on the first one's text.
  std::memset(name, 0, sizeof name);
  EXPECT_EQ(Call(kMHGetNameSelect, name, 0u, static_cast<int32_t*>(nullptr)), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name + 1), name[0]), "Streaming");
}

TEST_F(StreamMediaInfoTest, CharacteristicsAcrossTheLifecycle) {
  // Before any stream: the fixed ones, the initial size and volume, and
  // an indefinite track without a duration report.
  for (FourCC c : {FCC("prlp"), FCC("sndi"), FCC("trch"), FCC("vfrr"), FCC("vsnd"), FCC("eyes"), FCC("ears"),
                   FCC("durp"), FCC("noti"), FCC("vcok")})
    EXPECT_EQ(Has(c), 1) << std::string(reinterpret_cast<const char*>(&c), 4);
  EXPECT_EQ(Has(FCC("actn")), 0);
  uint8_t has = 0xEE;
  // An unknown characteristic fails but still writes 0 over the 0xEE, so a caller who ignores the
  // error reads a plain no.
  EXPECT_EQ(Call(kMHHasCharacteristicSelect, FCC("abcd"), &has), kComponentSelectorNotImplemented);
  EXPECT_EQ(has, 0);

  // Once the streams completed, 'eyes' and 'ears' are the streams': one
  // of them is visual, none audible.
  Present();
  // From here the streams decide. Answer says yes to 'eyes' for s1 alone and no to 'ears' for
  // both, so 'ears' falls from 1 to 0 although the track's volume has not changed.
  CompleteStreams();
  EXPECT_EQ(Has(FCC("eyes")), 1);
  EXPECT_EQ(Has(FCC("ears")), 0);

  // A finite duration report: no longer live.
  ConductorDurationNote finite{0, 600, 6000};
  tc::Notify(0, kConductorNoteDuration, &finite);
  EXPECT_EQ(Has(FCC("durp")), 0);
  EXPECT_EQ(Has(FCC("noti")), 0);
  ConductorDurationNote endless{0, 600, INT64_MAX};
  // INT64_MAX stands for no end, so 'noti' turns back to 1. 'durp' does not, because it asks
  // whether a duration was reported at all, not how long it is.
  tc::Notify(0, kConductorNoteDuration, &endless);
  EXPECT_EQ(Has(FCC("noti")), 1);
  EXPECT_EQ(Has(FCC("durp")), 0) << "a duration was reported";

  // 'vcok' was 1 earlier in this test, so the key must be looked at when the question is asked.
  lmstest::Host().SetDebugKey("lms_allow_vc", "0");
  EXPECT_EQ(Has(FCC("vcok")), 0);
}

TEST_F(StreamMediaInfoTest, PropertiesOwnThenPresentationThenDelegate) {
  Present();
  struct Row {
    FourCC cls, id;
    uint32_t size;
    ComponentResult result;
    uint32_t value;
  } rows[] = {
      {FCC("strm"), FCC("snum"), 4, 0, 2},
      {FCC("strm"), FCC("snum"), 2, kErrPropertyValueTooSmall, 0xEEEE},
      {FCC("strm"), FCC("rcvt"), 4, 0, 100},
      {FCC("strm"), FCC("loss"), 4, 0, 7},
      {FCC("strm"), FCC("pcnt"), 4, 0, 0x8000},
      {FCC("time"), FCC("drat"), 4, 0, 5000},
      {kTestClass, FCC("prop"), 4, 0, 77},  // the presentation's
      {FCC("intf"), FCC("xxxx"), 8, kErrNoSuchPropertyInfo, 0xEEEE},
      {FCC("abcd"), FCC("efgh"), 8, kErrNoSuchPropertyInfo, 0xEEEE},
  };
  for (const Row& r : rows) {
    // Two words, because some rows offer 8 bytes. The first keeps 0xEEEE wherever the request is
    // refused, as in the row that offers 2 bytes for the 4-byte 'snum'.
    uint32_t v[2] = {0xEEEE, 0};
    uint32_t got = 0;
    EXPECT_EQ(GetProperty(r.cls, r.id, r.size, v, &got), r.result) << std::string(reinterpret_cast<const char*>(&r.id), 4);
    EXPECT_EQ(v[0], r.value);
    // The size is checked on success alone: Answer writes one even for a property it then refuses.
    if (r.result == 0) {
      EXPECT_EQ(got, 4u);
    }
  }
  // None of the own rows can be set; the presentation's can.
  const uint32_t value = 99;
  for (FourCC id : {FCC("snum"), FCC("loss"), FCC("stat")})
    EXPECT_EQ(Call(kComponentSetPropertySelect, FCC("strm"), id, 8u, &value), kErrPropertyReadOnly);
  // Contrast with the loop above: this class is not among the handler's own rows, so the value
  // travels on to the conductor and lands in setValue.
  EXPECT_EQ(Call(kComponentSetPropertySelect, kTestClass, FCC("prop"), 4u, &value), 0);
  EXPECT_EQ(answers_.setValue, 99u);
  EXPECT_EQ(Call(kComponentSetPropertySelect, kTestClass, FCC("prop"), 4u, static_cast<const void*>(nullptr)),
            kErrParam);

  // The delegate's token, the same each time.
  uintptr_t token = 0, again = 0;
  // Answer has no token for stream 0, so this request passes the presentation by and ends at the
  // delegate.
  ASSERT_EQ(GetProperty(FCC("objt"), FCC("tokn"), kP, &token), 0);
  ASSERT_EQ(GetProperty(FCC("objt"), FCC("tokn"), kP, &again), 0);
  EXPECT_NE(token, 0u);
  EXPECT_EQ(token, again);

  // Type, size and flags of an own row (an object: pointer-sized).
  FourCC type = 0;
  uint32_t size = 0, flags = 0;
  ASSERT_EQ(Call(kComponentGetPropertyInfoSelect, FCC("strm"), FCC("stat"), &type, &size, &flags), 0);
  EXPECT_EQ(type, FCC("pndr"));
  EXPECT_EQ(size, kP);
  EXPECT_EQ(flags, 0x68u);
}

// Present is not called here: the list can be had without a presentation.
TEST_F(StreamMediaInfoTest, MergedPropertyListIsMadeOnceAndRetainedPerAnswer) {
  PNDataRef first = nullptr, second = nullptr;
  ASSERT_EQ(GetProperty(FCC("pnfo"), FCC("list"), kP, &first), 0);
  ASSERT_NE(first, nullptr);
  const PNIndex count = HostPNGetRetainCount(first);
  ASSERT_EQ(GetProperty(FCC("pnfo"), FCC("list"), kP, &second), 0);
  EXPECT_EQ(first, second);
  // The same object comes back with one more reference, so each successful get has to be matched
  // by a release, as at the end of this test.
  EXPECT_EQ(HostPNGetRetainCount(first), count + 1);
  // The delegate's rows, then the seven own ones.
  const PNIndex length = HostPNDataGetLength(first);
  // A row is five 32-bit words, 20 bytes, with class, id, type and size in the first four. Seven
  // own rows are therefore 140 bytes.
  ASSERT_GE(length, 7 * 20);
  ASSERT_EQ(length % 20, 0);
  const uint8_t* bytes = HostPNDataGetBytePtr(first);
  // Counted from the end, since the number of delegate rows in front is not fixed.
  const uint32_t* last = reinterpret_cast<const uint32_t*>(bytes + length - 7 * 20);
  const FourCC expected[7][2] = {{FCC("strm"), FCC("stat")}, {FCC("strm"), FCC("snum")}, {FCC("strm"), FCC("loss")},
                                 {FCC("strm"), FCC("rcvt")}, {FCC("strm"), FCC("pcnt")}, {FCC("time"), FCC("drat")},
                                 {FCC("intf"), FCC("imsg")}};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(last[i * 5], expected[i][0]) << i;
    EXPECT_EQ(last[i * 5 + 1], expected[i][1]) << i;
  }
  EXPECT_EQ(last[3], kP) << "'strm' 'stat' is pointer-sized";
  EXPECT_GT(length, 7 * 20) << "the delegate's own rows come first";
  HostPNRelease(second);
  HostPNRelease(first);

  // The interface dictionary's "Messages" entry, a new reference each time.
  PNTypeRef messages = nullptr;
  ASSERT_EQ(GetProperty(FCC("intf"), FCC("imsg"), kP, &messages), 0);
  ASSERT_NE(messages, nullptr);
  HostPNRelease(messages);
}

// Builds a 'meta' container: root 'meta' with the items.
struct MetaBuilder {
  // The builder does not dispose of its container; a test hands it to answers_.meta, and TearDown
  // frees it.
  HostAtomContainer c = nullptr;
  HostAtom meta = 0;
  MetaBuilder() {
    HostNewAtomContainer(&c);
    HostAtomInsertChild(c, kHostAtomRoot, FCC("meta"), 1, 0, 0, nullptr, &meta);
  }
  // Adds one item with the three children a keyed item needs: the key, the value and the location.
  // The value's atom type is its data type, here 1, which the test reads back as dataType.
  void Keyed(const std::string& key, const std::string& value, const std::string& where) {
    HostAtom item = 0;
    // Id 0 instead of a fixed one, because several items of this type go under the same parent.
    HostAtomInsertChild(c, meta, FCC("mdit"), 0, 0, 0, nullptr, &item);
    HostAtomInsertChild(c, item, FCC("mdta"), 1, 0, int32_t(key.size()), key.data(), nullptr);
    HostAtomInsertChild(c, item, FourCC(1), 1, 0, int32_t(value.size()), value.data(), nullptr);
    HostAtomInsertChild(c, item, FCC("loc "), 1, 0, int32_t(where.size()), where.data(), nullptr);
  }
  // A keyed item without its location: cannot be added.
  void KeyedWithoutLocation(const std::string& key, const std::string& value) {
    HostAtom item = 0;
    HostAtomInsertChild(c, meta, FCC("mdit"), 0, 0, 0, nullptr, &item);
    HostAtomInsertChild(c, item, FCC("mdta"), 1, 0, int32_t(key.size()), key.data(), nullptr);
    HostAtomInsertChild(c, item, FourCC(1), 1, 0, int32_t(value.size()), value.data(), nullptr);
  }
  // A user item has no children: its atom type is the key. The data starts with two bytes that are
  // not part of the text, so the seven bytes of "\0\0Hello" give the value "Hello".
  void User(FourCC type, const std::string& bytes) {
    HostAtomInsertChild(c, meta, type, 0, 0, int32_t(bytes.size()), bytes.data(), nullptr);
  }
};

TEST_F(StreamMediaInfoTest, MetadataIsCopiedIntoTheTrackOnceAndReplacedByKey) {
  Present();
  MetaBuilder b;
  b.Keyed("com.test.title", "Morning", "en");
  b.User(FCC("cmt "), std::string("\0\0Hello", 7));
  b.User(FCC("bad "), std::string("\x01", 1));  // too short: skipped, the others copied
  b.KeyedWithoutLocation("com.test.other", "Evening");  // two children: skipped too
  // Set after Present; from now on the fixture owns the container.
  answers_.meta = b.c;
  // The counter is read before the first notification, to be compared at the end of the test.
  const int32_t changes = [&] {
    LumaroPlayerState s{};
    HOST(LumaroHost_PlayerGetState)(player_, &s);
    return s.trackChanges;
  }();
  auto get = HOST(LumaroHost_TrackMetaData);
  for (int round = 0; round < 2; ++round) {
    // The note itself carries nothing. It makes the handler ask for 'meta', which Answer meets
    // with a fresh copy.
    tc::Notify(0, kConductorNoteMeta, nullptr);
    // Index 0 with no item asks for the count; items are numbered from 1. Of the four items in the
    // container two are skipped, and the second round must again give 2, not 4.
    ASSERT_EQ(get(track_, 0, nullptr), 2) << "round " << round << ": the earlier items were replaced";
  }
  LumaroMetaDataItem keyed{}, user{};
  get(track_, 1, &keyed);
  get(track_, 2, &user);
  EXPECT_EQ(keyed.storage, FCC("mdta"));
  EXPECT_EQ(keyed.keyFormat, FCC("mdta"));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(keyed.key), size_t(keyed.keySize)), "com.test.title");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(keyed.value), size_t(keyed.valueSize)), "Morning");
  EXPECT_EQ(keyed.dataType, 1u);
  EXPECT_EQ(std::string(keyed.location, size_t(keyed.locationSize)), "en");
  EXPECT_EQ(user.storage, FCC("udta"));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(user.key), 4), "cmt ");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(user.value), size_t(user.valueSize)), "Hello");
  EXPECT_EQ(user.dataType, 3u);
  // Two items were given up half way, yet each bracket opened on the movie must be closed again
  // and each metadata reference given back.
  EXPECT_EQ(HOST(LumaroHost_MovieBracketDepth)(movie_), 0);
  EXPECT_EQ(HOST(LumaroHost_MetaDataReferences)(track_), 0);

  // The change is announced with a 'ctrk' action at the next idle.
  for (int i = 0; i < 3; ++i) HOST(LumaroHost_PlayerStep)(player_, nullptr);
  LumaroPlayerState s{};
  HOST(LumaroHost_PlayerGetState)(player_, &s);
  // Greater, not an exact number, as the two notifications need not be announced one by one.
  EXPECT_GT(s.trackChanges, changes);
}

TEST_F(StreamMediaInfoTest, ClickBecomesAnOpenLinkActionThatIsNeverOpened) {
  const HostMediaEvent click{0, kMediaEventClick, (10u << 16) | 20u, 0};
  // Both start with values other than null and 0, so the checks below show that the handler clears
  // them even when it fails.
  HostAtomContainer actions = reinterpret_cast<HostAtomContainer>(1);
  HostAtom event = 1;
  EXPECT_EQ(Call(kMHGetEventActionsSelect, &click, uintptr_t(0), &actions, &event), kErrParam) << "no presentation";
  EXPECT_EQ(actions, nullptr);
  EXPECT_EQ(event, 0);

  Present();
  const HostMediaEvent key{0, FCC("keyd"), 0, 0};
  EXPECT_EQ(Call(kMHGetEventActionsSelect, &key, uintptr_t(0), &actions, &event), kComponentSelectorNotImplemented);
  EXPECT_EQ(actions, nullptr);
  // The hook answers with success and a null link, and the handler has to turn that into an error.
  EXPECT_EQ(Call(kMHGetEventActionsSelect, &click, uintptr_t(0), &actions, &event), kErrParam) << "no link";
  EXPECT_EQ(actions, nullptr);

  answers_.link = "http://example.invalid/next";
  ASSERT_EQ(Call(kMHGetEventActionsSelect, &click, uintptr_t(0), &actions, &event), 0);
  ASSERT_NE(actions, nullptr);
  EXPECT_EQ(answers_.linkWhere, click.where);
  uint32_t id = 0;
  // The tree is read from the top: the root holds an 'actn', that one holds the 'evnt' which the
  // call also returned, and inside it lies another 'actn' with the 'whic' and 'parm' of the
  // action.
  const HostAtom outer = HostAtomFindChildByIndex(actions, kHostAtomRoot, FCC("actn"), 1, &id);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(HostAtomFindChildByIndex(actions, outer, FCC("evnt"), 1, &id), event);
  EXPECT_EQ(id, FCC("kilc")) << "the event code byte-reversed";
  const HostAtom inner = HostAtomFindChildByIndex(actions, event, FCC("actn"), 1, nullptr);
  uint8_t which[4] = {};
  int32_t got = 0;
  HostAtomCopyData(actions, HostAtomFindChildByIndex(actions, inner, FCC("whic"), 1, nullptr), 4, which, &got);
  // The number is stored with its high byte first, 0x1802, so it is compared byte by byte and not
  // as an integer of this machine.
  EXPECT_EQ(std::vector<uint8_t>(which, which + 4), (std::vector<uint8_t>{0, 0, 0x18, 0x02}));
  char link[64] = {};
  HostAtomCopyData(actions, HostAtomFindChildByID(actions, inner, FCC("parm"), 1, nullptr), sizeof link, link, &got);
  // The link is stored without a terminator, so its length is what the copy reported.
  EXPECT_EQ(std::string(link, size_t(got)), answers_.link);

  // The host runs it: the player reports the URL and does not take it.
  EXPECT_EQ(HostMovieExecuteActions(movie_, 0, actions), kErrNobodyTookAction);
  EXPECT_EQ(urls_, std::vector<std::string>{answers_.link});
  HostDisposeAtomContainer(actions);

  // The link under a point.
  Handle h = nullptr;
  ASSERT_EQ(Call(kMHGetLinkInfoSelect, 5u, &h), 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(std::string(*h, HostHandleSize(h)), answers_.link);
  HostFreeHandle(h);
}

TEST_F(StreamMediaInfoTest, LinkInfoWithoutAPresentationWritesNothing) {
  // This address is a mark that is only compared, never followed. The call succeeds without
  // writing, so a caller has to set the handle beforehand to tell that there was no link.
  Handle h = reinterpret_cast<Handle>(0x1);
  EXPECT_EQ(Call(kMHGetLinkInfoSelect, 5u, &h), 0);
  EXPECT_EQ(h, reinterpret_cast<Handle>(0x1));
}

// A message with the parameters; the handler's answer, the result it set,
// and the reply's 'rslt'.
struct Reply {
  ComponentResult answer = 0;
  bool resultSet = false;
  int32_t result = 0;
  // Stays -1 when the reply has no 'rslt', which is different from an empty one.
  int32_t size = -1;
  FourCC type = 0;
  std::vector<uint8_t> bytes;
};

struct Param {
  FourCC key, type;
  std::vector<uint8_t> bytes;
};
// The parameter is exactly as long as T, so the caller picks the type with care: 5u makes a
// four-byte 'ui32'.
template <class T>
Param P(FourCC key, FourCC type, T v) {
  std::vector<uint8_t> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return Param{key, type, b};
}

TEST_F(StreamMediaInfoTest, ObjectModelRequests) {
  // Runs one request from message to reply. What the handler put into the message is copied out
  // before the message is disposed of, so a Reply can be kept afterwards.
  auto ask = [&](FourCC cls, FourCC id, std::vector<Param> params) {
    HostMessage m = HOST(LumaroHost_NewMessage)(cls, id);
    for (const Param& p : params)
      HOST(LumaroHost_SetMessageParameter)(m, p.key, p.type, p.bytes.data(), uint32_t(p.bytes.size()));
    Reply r;
    r.answer = Call(kComponentObjectRequestSelect, m, uintptr_t(0));
    r.resultSet = HOST(LumaroHost_MessageResult)(m, &r.result);
    // Room for the largest answer used here, 600 bytes. It is cut down afterwards to what came,
    // and a size of -1 becomes an empty vector.
    r.bytes.resize(1024);
    r.size = HOST(LumaroHost_MessageReply)(m, FCC("rslt"), &r.type, r.bytes.data(), int32_t(r.bytes.size()));
    r.bytes.resize(size_t(std::max(r.size, 0)));
    HOST(LumaroHost_DisposeMessage)(m);
    return r;
  };
  const FourCC strm = FCC("strm");
  // Asks for one element of a class; id says how the key is meant, as an index or as a stream id.
  auto element = [&](FourCC id, uint32_t key, FourCC cls = FCC("strm")) {
    return ask(FCC("kids"), id, {P(FCC("clas"), FCC("code"), cls), P(FCC("modi"), FCC("code"), FCC("any ")),
                                 P(FCC("valu"), FCC("ui32"), key)});
  };

  Reply none = element(FCC("indx"), 1);
  EXPECT_EQ(none.answer, 0);
  EXPECT_EQ(none.size, -1) << "without a presentation nothing is put";

  Present();
  uintptr_t mediaToken = 0;
  // Fetched first, because the streams' 'momy' values are compared with it below.
  ASSERT_EQ(GetProperty(FCC("objt"), FCC("tokn"), kP, &mediaToken), 0);
  ASSERT_NE(mediaToken, 0u);
  // Streams by index and by id: the stream's own token, after it was
  // given the media's.
  struct Row {
    FourCC id;
    uint32_t key;
    ComponentResult result;
    uint32_t stream;  // whose token comes back (0: none)
  } rows[] = {
      {FCC("indx"), 0, kErrParam, 0},
      {FCC("indx"), 1, 0, answers_.s1},
      {FCC("indx"), 2, 0, answers_.s2},
      {FCC("indx"), 3, kErrParam, 0},
      {FCC("ID  "), answers_.s2, 0, answers_.s2},
      {FCC("ID  "), answers_.s2 + 1000, kErrParam, 0},
      {FCC("name"), 1, -2186, 0},
  };
  for (const Row& r : rows) {
    Reply got = element(r.id, r.key);
    // The outcome is told twice, as the call's answer and as the result set in the message, and
    // the two must agree.
    EXPECT_EQ(got.answer, r.result) << r.key;
    EXPECT_TRUE(got.resultSet);
    EXPECT_EQ(got.result, r.result);
    if (r.stream == 0) {
      EXPECT_EQ(got.size, -1);
      continue;
    }
    ASSERT_EQ(got.size, int32_t(kP));
    EXPECT_EQ(got.type, FCC("mobj"));
    EXPECT_EQ(At<uintptr_t>(uintptr_t(got.bytes.data())), 0x1000 + r.stream);
    // A stream that was given nothing reads as 0 here, and the token was checked to be nonzero, so
    // a missed 'momy' fails.
    EXPECT_EQ(answers_.momy[r.stream], mediaToken) << "the stream was given the media's token";
  }
  EXPECT_EQ(element(FCC("indx"), 1, FCC("trak")).answer, -2186);

  // Counting streams.
  Reply count = ask(FCC("kids"), FCC("cont"), {P(FCC("clas"), FCC("code"), strm)});
  EXPECT_EQ(count.answer, 0);
  ASSERT_EQ(count.size, 4);
  EXPECT_EQ(count.type, FCC("long"));
  EXPECT_EQ(At<int32_t>(uintptr_t(count.bytes.data())), 2);
  EXPECT_EQ(ask(FCC("kids"), FCC("brth"), {P(FCC("clas"), FCC("code"), strm)}).size, -1);

  // Properties by name.
  const FourCC snum[2] = {FCC("strm"), FCC("snum")};
  // A property is named by eight bytes, the class followed by the id. The same vector is refilled
  // for each property asked for below.
  std::vector<uint8_t> spec(8);
  std::memcpy(spec.data(), snum, 8);
  Reply n = ask(FCC("prop"), FCC("get "), {Param{FCC("pspc"), FCC("pspc"), spec}});
  EXPECT_EQ(n.answer, 0);
  EXPECT_EQ(n.type, FCC("ui32"));
  ASSERT_EQ(n.size, 4);
  EXPECT_EQ(At<uint32_t>(uintptr_t(n.bytes.data())), 2u);
  EXPECT_EQ(ask(FCC("prop"), FCC("set "), {Param{FCC("pspc"), FCC("pspc"), spec}, P(FCC("data"), FCC("ui32"), 5u)})
                .answer,
            kErrPropertyReadOnly);
  // A 600-byte value comes through a block of its own.
  const FourCC big[2] = {kTestClass, FCC("big ")};
  std::memcpy(spec.data(), big, 8);
  Reply large = ask(FCC("prop"), FCC("get "), {Param{FCC("pspc"), FCC("pspc"), spec}});
  EXPECT_EQ(large.answer, 0);
  ASSERT_EQ(large.size, 600);
  for (int i = 0; i < 600; ++i) ASSERT_EQ(large.bytes[size_t(i)], uint8_t(i)) << i;
  const FourCC prop[2] = {kTestClass, FCC("prop")};
  std::memcpy(spec.data(), prop, 8);
  EXPECT_EQ(ask(FCC("prop"), FCC("set "), {Param{FCC("pspc"), FCC("pspc"), spec}, P(FCC("data"), FCC("ui32"), 41u)})
                .answer,
            0);
  EXPECT_EQ(answers_.setValue, 41u);
  EXPECT_EQ(answers_.setSize, 4u);
  EXPECT_EQ(ask(FCC("prop"), FCC("get "), {}).result, -1701) << "no property named";

  // Anything else is the delegate's, which has no object model.
  Reply other = ask(FCC("core"), FCC("getd"), {});
  EXPECT_EQ(other.answer, -2186);
  // The delegate's refusal is just returned; unlike the refusals above, no result is set in the
  // message.
  EXPECT_FALSE(other.resultSet);
}

TEST_F(StreamMediaInfoTest, ClientAndBandwidthRecords) {
  Noted client, bandwidth;
  StreamMediaClientNotify noti{&Note, reinterpret_cast<uintptr_t>(&client), 7};
  ASSERT_EQ(Call(kMHSetInfoSelect, FCC("noti"), &noti), 0);
  StreamMediaClientNotify back{};
  ASSERT_EQ(Call(kMHGetInfoSelect, FCC("noti"), &back), 0);
  EXPECT_EQ(back.proc, &Note);
  EXPECT_EQ(back.word, 7u);

  // The entries must follow the header without a gap, as the record is read as one run of bytes;
  // the assertion below checks that. Each entry is 12 bytes, of which the first three are set and
  // the rest are 0.
  struct {
    StreamMediaBandwidthHeader h;
    uint8_t entries[2][12];
  } record{{&Note, reinterpret_cast<uintptr_t>(&bandwidth), 3, 4, 2}, {{1, 2, 3}, {4, 5, 6}}};
  static_assert(sizeof record == sizeof(StreamMediaBandwidthHeader) + 24);
  ASSERT_EQ(Call(kMHSetInfoSelect, FCC("bwti"), &record), 0);
  // The array still has two entries; the count alone is raised to one past the limit.
  record.h.count = kStreamMediaMaxBandwidthEntries + 1;
  EXPECT_EQ(Call(kMHSetInfoSelect, FCC("bwti"), &record), kErrParam) << "a count beyond the bound";
  record.h.count = 2;
  ASSERT_EQ(Call(kMHSetInfoSelect, FCC("bwti"), &record), 0);

  // The pre-preroll hands the presentation a copy without procedure and refcon.
  Present();
  // Header and two entries of 12 bytes. The record set before there was a presentation was kept
  // and passed on when playing started.
  ASSERT_EQ(answers_.bandwidthSent.size(), sizeof record);
  StreamMediaBandwidthHeader sent;
  std::memcpy(&sent, answers_.bandwidthSent.data(), sizeof sent);
  EXPECT_EQ(sent.proc, nullptr);
  EXPECT_EQ(sent.refcon, 0u);
  EXPECT_EQ(sent.count, 2u);
  // Twelve bytes skip the first entry and two more reach the third byte of the second one, {4, 5,
  // 6}, hence 6.
  EXPECT_EQ(answers_.bandwidthSent[sizeof sent + 12 + 2], 6) << "the entries follow the header";

  // Every notification reaches the client first; 'bwtn' also the record's procedure.
  int result = 42;
  tc::Notify(0, kStreamMediaBandwidthNote, &result);
  // Compared as a whole list, so the starting of the presentation must not have reached this
  // procedure. The client may have seen earlier notes, so for it just the last one is looked at.
  ASSERT_EQ(bandwidth.codes, std::vector<FourCC>{kStreamMediaBandwidthNote});
  EXPECT_EQ(bandwidth.params[0], &result);
  ASSERT_FALSE(client.codes.empty());
  EXPECT_EQ(client.codes.back(), kStreamMediaBandwidthNote);

  // A null record removes the stored one, and the next note must leave the count at 1.
  ASSERT_EQ(Call(kMHSetInfoSelect, FCC("bwti"), static_cast<void*>(nullptr)), 0) << "forgotten";
  tc::Notify(0, kStreamMediaBandwidthNote, &result);
  EXPECT_EQ(bandwidth.codes.size(), 1u);
}

}  // namespace
