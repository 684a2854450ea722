// The movie importers as the host uses them: a handle or a file becomes a
// movie with one streaming track, its sample, description and user data.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "control/movie_importers.h"
#include "core/component_frame.h"
#include "tests/support/host_env.h"

namespace {

// Feeds text to importer components opened by subtype and compares the movie that comes out with
// expected values. Import wraps the text in a handle data reference and runs the import; when that
// yields a track, Read copies the track's and media's properties, the sample, its description and
// two user data items into a Result. The movie in a Result belongs to the test, which disposes it
// whether or not the import succeeded. The later tests call the component directly for cases
// Import can't express, such as a missing movie or a file.
struct Result {
  LMSErr err = 0;
  HostMovie movie = nullptr;
  HostTrack track = nullptr;
  HostTimeValue added = 0;
  Fixed width = 0, height = 0;
  int16_t volume = 0;
  std::string sample;
  StreamSampleDescription description{};
  HostTimeScale scale = 0;
  HostTimeValue trackDuration = 0, mediaDuration = 0, firstMediaTime = -1;
  std::string play, next;
};

class MovieImporters : public ::testing::Test {
 protected:
  void SetUp() override {
    int16_t result = -1;
    ASSERT_EQ(lmstest::Host().LoadExtension(lmstest::LibraryPath().c_str(), &result), 0);
  }

  // Asks for the first item of the type. A missing item and an empty one both come back as an
  // empty string, so an expected "" covers either.
  std::string Item(HostMovie movie, FourCC type) {
    Handle h = HostAllocateHandle(0);
    std::string s;
    if (HostUserDataGetItem(HostMovieGetUserData(movie), h, type, 1) == 0) s.assign(*h, HostHandleSize(h));
    HostFreeHandle(h);
    return s;
  }

  // The offset and limit are set on the same instance before the import; the defaults take in the
  // whole text. Read runs after the data reference is freed and the component closed, so what it
  // finds no longer depends on either.
  Result Import(FourCC subType, const std::string& text, uint32_t offset = 0, uint32_t limit = 0x7FFFFFFF) {
    Result r;
    ComponentInstance ci = 0;
    EXPECT_EQ(HostOpenDefaultComponent(kMovieImporterType, subType, &ci), 0);
    CallComponentSelector(ci, kMovieImportSetOffsetAndLimitSelect, offset, limit);
    r.movie = HostMovieCreateEmpty(0);
    Handle ref = MovieImport_NewTextDataRef(text.data(), text.size());
    uint32_t outFlags = 0;
    r.err = LMSErr(MovieImporterImportDataRef(ci, ref, kDataRefTypeHandle, r.movie, nullptr, &r.track, 0, &r.added, 0,
                                              &outFlags));
    HostFreeHandle(ref);
    HostCloseComponent(ci);
    // An import may succeed without making a track. Read would have nothing to look at then, and
    // the fields keep their initial values.
    if (r.err == 0 && r.track != nullptr) Read(&r);
    return r;
  }

  void Read(Result* r) {
    HostTrackGetDimensions(r->track, &r->width, &r->height);
    r->volume = HostTrackGetVolume(r->track);
    HostMedia media = HostTrackGetMedia(r->track);
    r->scale = HostMediaGetTimeScale(media);
    r->trackDuration = HostTrackGetDuration(r->track);
    r->mediaDuration = HostMediaGetDuration(media);
    // Maps the start of the track into the media. For the text with offset=600 this gives 600, and
    // the sample is then fetched from that time.
    r->firstMediaTime = HostTrackTimeToMediaTime(r->track, 0);
    Handle data = HostAllocateHandle(0), desc = HostAllocateHandle(0);
    EXPECT_EQ(HostMediaGetSample(media, r->firstMediaTime, data, desc, nullptr, nullptr), 0);
    r->sample.assign(*data, HostHandleSize(data));
    EXPECT_EQ(HostHandleSize(desc), sizeof(StreamSampleDescription));
    // A wrong size has only been reported by the check above, not stopped, so the copy is bounded
    // by both the handle and the struct.
    std::memcpy(&r->description, *desc, std::min(HostHandleSize(desc), sizeof r->description));
    HostFreeHandle(data);
    HostFreeHandle(desc);
    r->play = Item(r->movie, FCC("play"));
    r->next = Item(r->movie, FCC("next"));
  }

  void TearDown() override {}
  lmstest::HostEnvironment env_;
};

// Whole numbers as 16.16 fixed point: F(320) is 0x01400000. 32767 is the largest whole value that
// fits, which is why the row with width and height 100000 expects F(32767).
constexpr Fixed F(int v) { return Fixed(v << 16); }

// The second rectangle lies inside the first, so the track is expected to be 320 wide and 240
// high. The range of 30 seconds at the movie's scale of 600 gives the duration of 18000.
const char kSDPTwoVideos[] =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\na=range:npt=0-30\r\n"
    "m=video 5000 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=cliprect:0,0,240,320\r\n"
    "m=video 5002 RTP/AVP 97\r\na=rtpmap:97 H264/90000\r\na=cliprect:0,0,120,160\r\n";
// Without a range line the expected track duration is 0x7fffffff, and without video the track has
// no dimensions.
const char kSDPAudio[] =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 5000 RTP/AVP 0\r\n";
// With no cliprect to size the track, the expected result is 176 by 144.
const char kSDPVideoNoClip[] =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video 5000 RTP/AVP 26\r\n";

TEST_F(MovieImporters, EachTextBecomesOneStreamingTrack) {
  // When err is not 0 the loop checks just the error and the track count, so the remaining columns
  // of such rows are unused.
  struct Case {
    const char* what;
    FourCC importer;
    std::string text;
    LMSErr err;
    // In the URL rows a width without a height is ignored and the size stays 160 by 120, while a
    // height given as 0 counts as given and yields 320 by 0.
    Fixed width, height;
    int16_t volume;
    FourCC format;
    std::string sample;
    HostTimeValue trackDuration, firstMediaTime;
    // play is a single byte of 1 when the text asks to start at once, and also for the SDP and
    // play list rows. next keeps its terminating NUL, and is empty when the URL's kind isn't
    // accepted.
    std::string play, next;
  } cases[] = {
      {"two video cliprects", FCC("sdp "), kSDPTwoVideos, 0, F(320), F(240), 0, FCC("sdp "), kSDPTwoVideos, 18000, 0,
       std::string(1, '\1'), ""},
      {"audio only", FCC("sdp "), kSDPAudio, 0, 0, 0, 0x100, FCC("sdp "), kSDPAudio, 0x7fffffff, 0,
       std::string(1, '\1'), ""},
      {"video without a cliprect", FCC("sdp "), kSDPVideoNoClip, 0, F(176), F(144), 0, FCC("sdp "), kSDPVideoNoClip,
       0x7fffffff, 0, std::string(1, '\1'), ""},
      {"URL with width only", FCC("rtsp"), "  \r\nrtsp://h/a\r\nwidth=320\r\n", 0, F(160), F(120), 0x100,
       FCC("rtsp"), "rtsp://h/a", 0x7fffffff, 0, "", ""},
      {"URL with width and height 0", FCC("rtsp"), "rtsp://h/a\nwidth=320\nheight=0\n", 0, F(320), 0, 0x100,
       FCC("rtsp"), "rtsp://h/a", 0x7fffffff, 0, "", ""},
      {"URL with offset and duration", FCC("rtsp"), "rtsp://h/a\nduration=6000\n\noffset=600\nautoplay\n", 0,
       F(160), F(120), 0x100, FCC("rtsp"), "rtsp://h/a", 6000, 600, std::string(1, '\1'), ""},
      {"URL with huge values", FCC("rtsp"), "rtsp://h/a\nwidth=100000\nheight=100000\n", 0, F(32767), F(32767),
       0x100, FCC("rtsp"), "rtsp://h/a", 0x7fffffff, 0, "", ""},
      {"next URL of a known kind", FCC("rtsp"), "rtsp://h/a\nnext=rtsp://h/b\n", 0, F(160), F(120), 0x100,
       FCC("rtsp"), "rtsp://h/a", 0x7fffffff, 0, "", std::string("rtsp://h/b") + '\0'},
      {"next URL of another kind dropped", FCC("rtsp"), "rtsp://h/a\nnext=file:///etc/passwd\n", 0, F(160), F(120),
       0x100, FCC("rtsp"), "rtsp://h/a", 0x7fffffff, 0, "", ""},
      {"not a streaming URL", FCC("rtsp"), "http://h/a\n", kErrStreamBadData, 0, 0, 0, 0, "", 0, 0, "", ""},
      {"description of no stream", FCC("sdp "), "v=0\r\ns=nothing\r\nt=0 0\r\n", kErrStreamBadData, 0, 0, 0, 0, "",
       0, 0, "", ""},
      {"play list", FCC("pls "), "[playlist]\nFile1=http://h:8000/live\nTitle1=x\n", 0, 0, 0, 0x100, FCC("icy "),
       "shoutcast://h:8000/live", 0x7fffffff, 0, std::string(1, '\1'), ""},
      {"play list without a final newline keeps its last character", FCC("pls "), "xx HTTP://h/stream", 0, 0, 0,
       0x100, FCC("icy "), "shoutcast://h/stream", 0x7fffffff, 0, std::string(1, '\1'), ""},
      {"play list without http", FCC("pls "), "File1=https://h/a\n", kErrStreamBadData, 0, 0, 0, 0, "", 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result r = Import(c.importer, c.text);
    EXPECT_EQ(r.err, c.err);
    if (c.err != 0) {
      EXPECT_EQ(HostMovieGetTrackCount(r.movie), 0) << "a failed import leaves no track";
    } else {
      EXPECT_EQ(HostMovieGetTrackCount(r.movie), 1);
      EXPECT_EQ(r.width, c.width);
      EXPECT_EQ(r.height, c.height);
      EXPECT_EQ(r.volume, c.volume);
      // The literal 28 pins the layout: Read compares the handle with sizeof, which would follow a
      // changed struct, while this would not.
      EXPECT_EQ(r.description.size, 28u);
      EXPECT_EQ(r.description.format, c.format);
      EXPECT_EQ(r.description.dataRefIndex, 1);
      EXPECT_EQ(r.description.one, 1u);
      EXPECT_EQ(r.sample, c.sample);
      EXPECT_EQ(r.scale, 600);
      EXPECT_EQ(r.trackDuration, c.trackDuration);
      EXPECT_EQ(r.firstMediaTime, c.firstMediaTime);
      EXPECT_EQ(r.play, c.play);
      EXPECT_EQ(r.next, c.next);
    }
    HostMovieDispose(r.movie);
  }
}

TEST_F(MovieImporters, OffsetLimitFlagsAndValidation) {
  // Reading would start at 100, beyond the limit of 50. That counts as success with no track, so
  // Import skips Read.
  Result r = Import(FCC("rtsp"), "rtsp://h/a\n", 100, 50);
  EXPECT_EQ(r.err, 0);
  EXPECT_EQ(HostMovieGetTrackCount(r.movie), 0) << "an offset past the limit imports nothing";
  HostMovieDispose(r.movie);

  ComponentInstance ci = 0;
  ASSERT_EQ(HostOpenDefaultComponent(kMovieImporterType, FCC("rtsp"), &ci), 0);
  const std::string url = "rtsp://h/a";
  Handle h = HostHandleFromBytes(url.data(), url.size());
  HostMovie movie = HostMovieCreateEmpty(0);
  // Starts at 7 so that the check for 0 below proves the importer writes its flags even when it
  // fails.
  uint32_t out = 7;
  // The flag demands an existing track, but the track argument is null.
  EXPECT_EQ(MovieImporterImportHandle(ci, h, movie, nullptr, nullptr, 0, nullptr, kMovieImportMustUseTrack, &out),
            kErrInvalidTrack);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(MovieImporterImportHandle(ci, h, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr), 0)
      << "with no movie the URL is only checked";
  // The movie was not passed to the call above, and the earlier call with it failed, so it must
  // still be empty.
  EXPECT_EQ(HostMovieGetTrackCount(movie), 0);
  // The handle holds exactly the 8 characters, with no terminating NUL.
  Handle bad = HostHandleFromBytes("ftp://h/", 8);
  EXPECT_EQ(MovieImporterImportHandle(ci, bad, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr), kErrStreamBadData);
  EXPECT_EQ(MovieImporterImportDataRef(ci, nullptr, kDataRefTypeHandle, movie, nullptr, nullptr, 0, nullptr, 0, nullptr),
            kErrParam);
  HostFreeHandle(bad);
  HostFreeHandle(h);
  HostMovieDispose(movie);
  HostCloseComponent(ci);
}

TEST_F(MovieImporters, FilesAndHostileSizes) {
  lmstest::TempDir dir;
  const std::string path = dir.path() + "/a.sdp";
  std::ofstream(path) << kSDPAudio;
  HostFileSpec spec{};
  const std::string win = lmstest::WindowsPath(path);
  // The name is a Pascal string: a length byte, then the characters without a NUL. The path must
  // therefore be at most 255 bytes long and fit the array.
  spec.name[0] = uint8_t(win.size());
  std::memcpy(spec.name + 1, win.data(), win.size());
  ComponentInstance ci = 0;
  ASSERT_EQ(HostOpenDefaultComponent(kMovieImporterType, FCC("sdp "), &ci), 0);
  HostMovie movie = HostMovieCreateEmpty(0);
  HostTrack track = nullptr;
  // The casts give each argument the type of the importer's parameter; a bare 0 would go through
  // as an int.
  EXPECT_EQ(CallComponentSelector(ci, kMovieImportFileSelect, &spec, movie, static_cast<HostTrack>(nullptr), &track,
                                  HostTimeValue(0), static_cast<HostTimeValue*>(nullptr), uint32_t(0),
                                  static_cast<uint32_t*>(nullptr)),
            0);
  EXPECT_NE(track, nullptr);
  HostMovieDispose(movie);
  HostCloseComponent(ci);

  // Text beyond the importers' cap is refused without a track.
  Result big = Import(FCC("pls "), std::string(kMovieImportMaxBytes + 1, 'a') + "http://h/x");
  // The text does hold an http URL just past the cap, so an importer that read on would make a
  // track and fail here.
  EXPECT_EQ(big.err, kErrStreamBadData);
  EXPECT_EQ(HostMovieGetTrackCount(big.movie), 0);
  HostMovieDispose(big.movie);
  // A prefix table whose entry runs past its end finds nothing.
  const uint8_t table[] = {0, 2, 'r', 't', 's', 'p', 'r', 't', 's', 'p', ':', 0, 'i', 'c', 'y'};
  // The damaged entry doesn't spoil the one before it: a whole entry still matches, and only the
  // cut one yields 0.
  EXPECT_EQ(MovieImport_FormatForURL(table, sizeof table, "rtsp:x", 6), FCC("rtsp"));
  EXPECT_EQ(MovieImport_FormatForURL(table, sizeof table, "icy", 3), 0u);
}

}  // namespace
