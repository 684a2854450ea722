// The streaming URL data handler: which references it takes, the URL text
// as its "file" with bounded reads, comparisons, and the movie it opens.

#include "inet/strm_url_data_handler.h"

#include <gtest/gtest.h>

#include <string>

#include "core/component_frame.h"
#include "core/memory.h"
#include "inet/datah_interface.h"
#include "tests/inet/inet_test_support.h"

namespace {

Handle Text(const std::string& text, bool nul = true) {
  std::string bytes = text;
  if (nul) bytes.push_back('\0');
  return HostHandleFromBytes(bytes.data(), bytes.size());
}

class StrmURLDataHandlerTest : public inettest::LibraryTest {
 protected:
  // The base class loads the library first, as the component isn't in the host's list before that.
  // It is then found by its registered name, and a missing one stops the test before any call is
  // made.
  void SetUp() override {
    inettest::LibraryTest::SetUp();
    for (int32_t i = 0, n = lmstest::Host().ComponentCount(); i < n; ++i) {
      LumaroComponentInfo info{};
      if (lmstest::Host().ComponentAt(i, &info) && std::string(info.name) == "Streaming URL data handler") {
        ASSERT_EQ(HostOpenComponent(info.component, &ci_), 0);
      }
    }
    ASSERT_NE(ci_, 0u);
  }
  void TearDown() override {
    if (ci_ != 0) HostCloseComponent(ci_);
  }
  // Asks the handler about one reference and checks the flags along with the result: kDataHCanRead
  // on acceptance and 0 on refusal. The starting value of 99 exposes flags that were never
  // written.
  ComponentResult Use(const std::string& text, bool nul = true) {
    Handle h = Text(text, nul);
    uint32_t flags = 99;
    const ComponentResult r = DataHCanUseDataRef(ci_, h, &flags);
    EXPECT_EQ(flags, r == 0 ? kDataHCanRead : 0u) << text;
    LMSDisposeHandle(h);
    return r;
  }
  ComponentInstance ci_ = 0;
};

TEST_F(StrmURLDataHandlerTest, TakesOnlyStreamingURLs) {
  // Spaces and tabs around a URL are ignored, but text that is empty or blank is refused. The last
  // case has over 2097152 characters after a valid scheme, so its length alone is the reason for
  // refusal.
  const struct {
    std::string text;
    bool nul;
    ComponentResult expected;
  } cases[] = {
      {"rtsp://127.0.0.1:554/av", true, 0},
      {"  rtsp://h/a\t ", true, 0},
      {"rtsp://h/a", false, kErrCannotUseDataRef},  // a URL reference ends in a NUL
      {"http://h/a.mov", true, kErrCannotUseDataRef},
      {"file:///etc/passwd", true, kErrCannotUseDataRef},
      {"", true, kErrCannotUseDataRef},
      {"   ", true, kErrCannotUseDataRef},
      {"rtsp://h/" + std::string(2 << 20, 'a'), true, kErrCannotUseDataRef},  // past the importers' cap
  };
  // Only the first 40 characters go into the message, to keep the oversized case from flooding the
  // output.
  for (const auto& c : cases) EXPECT_EQ(Use(c.text, c.nul), c.expected) << c.text.substr(0, 40);
  uint32_t flags = 0;
  EXPECT_NE(DataHCanUseDataRef(ci_, nullptr, &flags), 0);
}

TEST_F(StrmURLDataHandlerTest, ServesTheTrimmedURLAndOpensItAsAMovie) {
  Handle ref = Text("  rtsp://127.0.0.1/av  ");
  ASSERT_EQ(DataHSetDataRef(ci_, ref), 0);
  // Disposed of before any read, so the calls below work only if the handler made its own copy.
  LMSDisposeHandle(ref);
  const std::string url = "rtsp://127.0.0.1/av";
  int32_t size = 0;
  ASSERT_EQ(DataHGetFileSize(ci_, &size), 0);
  // The URL has 19 characters without the surrounding spaces, and the NUL is served too, which
  // makes 20.
  EXPECT_EQ(size, int32_t(url.size() + 1));

  // Reads inside the text, and refusals outside it (never a read past it).
  const struct {
    // With a size of 20, an empty read at offset 20 is allowed and one at 21 isn't. Two bytes from
    // 19 would cross the end and are refused whole. A negative size is a parameter error, while a
    // negative offset counts as lying outside the data.
    int32_t offset, size;
    ComponentResult expected;
    std::string bytes;
  } reads[] = {
      {0, 4, 0, "rtsp"},
      {7, int32_t(url.size()) - 7, 0, "127.0.0.1/av"},
      {size, 0, 0, ""},
      {size - 1, 2, kErrEndOfData, ""},
      {-1, 1, kErrEndOfData, ""},
      {0, -1, kErrParam, ""},
      {size + 1, 0, kErrEndOfData, ""},
  };
  for (const auto& r : reads) {
    Handle h = HostAllocateHandle(16);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(DataHGetData(ci_, h, 0, r.offset, r.size), r.expected) << r.offset << " " << r.size;
    if (r.expected == 0) {
      EXPECT_EQ(std::string(*h, r.bytes.size()), r.bytes);
    }
    LMSDisposeHandle(h);
  }

  // Compared as trimmed text up to a NUL, ignoring case.
  for (const auto& [text, equal] : {std::pair<std::string, uint8_t>{"RTSP://127.0.0.1/AV", 1},
                                    {" rtsp://127.0.0.1/av\t", 1},
                                    {"rtsp://127.0.0.1/a", 0},
                                    {"", 0}}) {
    Handle h = Text(text);
    // Neither 0 nor 1, so an answer that was never written fails the comparison.
    uint8_t same = 9;
    EXPECT_EQ(CallComponentSelector(ci_, kDataHCompareDataRefSelect, h, &same), 0);
    EXPECT_EQ(same, equal) << text;
    LMSDisposeHandle(h);
  }

  HostMovie movie = nullptr;
  int16_t resID = -1;
  // The handler creates the movie, and the caller has to dispose of it. The resource number must
  // change from -1 to 0.
  ASSERT_EQ(CallComponentSelector(ci_, kDataHGetMovieSelect, &movie, &resID), 0);
  ASSERT_NE(movie, nullptr);
  EXPECT_EQ(HostMovieGetTrackCount(movie), 1);
  EXPECT_EQ(resID, 0);
  HostMovieDispose(movie);
}

TEST_F(StrmURLDataHandlerTest, WithoutAReferenceEveryCallIsRefused) {
  int32_t size = 7;
  EXPECT_NE(DataHGetFileSize(ci_, &size), 0);
  Handle h = HostAllocateHandle(4);
  EXPECT_NE(DataHGetData(ci_, h, 0, 0, 1), 0);
  LMSDisposeHandle(h);
  HostMovie movie = nullptr;
  int16_t resID = 0;
  // A refused call must leave the movie pointer null, so a caller has nothing to dispose of.
  EXPECT_NE(CallComponentSelector(ci_, kDataHGetMovieSelect, &movie, &resID), 0);
  EXPECT_EQ(movie, nullptr);
  // A refused reference keeps the handler without one.
  Handle bad = Text("http://h/a");
  // After this refusal the size is asked for again, to show that the rejected URL wasn't kept.
  EXPECT_EQ(DataHSetDataRef(ci_, bad), kErrCannotUseDataRef);
  LMSDisposeHandle(bad);
  EXPECT_NE(DataHGetFileSize(ci_, &size), 0);
}

}  // namespace
