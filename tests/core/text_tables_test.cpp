// The error texts and the language table that ship in the library's
// resource file, read through the library's own routines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/host_calls.h"
#include "core/library.h"
#include "core/text_encoding.h"
#include "tests/support/host_env.h"

namespace {

class TextTables : public ::testing::Test {
 protected:
  lmstest::HostEnvironment env_;
};

std::string ErrorText(int32_t code, int32_t maxLength = 256) {
  char buffer[256];
  if (!LMSErrorTextFound(LMSGetErrorText(code, maxLength, buffer))) return "<none>";
  return buffer;
}

std::string LanguageTag(int16_t entry) {
  Handle h = nullptr;
  if (LMSGetLanguageTable(entry, &h) != kErrNone || h == nullptr) return "<none>";
  const size_t size = HostHandleSize(h);
  std::string tag(*h, size);
  HostFreeHandle(h);
  // The entry's data is the tag with its terminating NUL.
  if (tag.empty() || tag.back() != '\0') return "<unterminated>";
  tag.pop_back();
  return tag;
}

TEST_F(TextTables, ErrorTextsOfTheLibrarysCodes) {
  EXPECT_EQ(ErrorText(-5405), "Not implemented.");
  EXPECT_EQ(ErrorText(-5405, 4), "Not");  // cut to the buffer, still terminated
  EXPECT_EQ(ErrorText(12345), "<none>");
  const int32_t codes[] = {-5400, -5401, -5402, -5403, -5405, -5406, -5407, -5408, -5420, -5421, -2095,
                           -2096, -50,   -108,  -43,   -3345, -3346, -3347, -9402, -2195};
  for (int32_t code : codes) {
    const std::string text = ErrorText(code);
    EXPECT_NE(text, "<none>") << code;
    EXPECT_FALSE(text.empty()) << code;
  }
}

TEST_F(TextTables, BestLanguageForATag) {
  struct Case {
    const char* tag;
    const char* entryTag;  // the tag of the chosen entry; null for none
  } cases[] = {
      {"de-CH", "de"},    {"DE", "de"},       {"en-US", "en"},    {"pt-BR", "pt"}, {"PT-pt", "pt-PT"},
      {"zh-TW", "zh-TW"}, {"zh-cn", "zh-CN"}, {"ja-JP", "ja"},    {"nb-NO", "nb"}, {"x-klingon", nullptr},
      {"tlh", nullptr},
  };
  for (const Case& c : cases) {
    int16_t entry = -1;
    ASSERT_EQ(LMSFindBestLanguage(c.tag, &entry, 0), kErrNone) << c.tag;
    if (c.entryTag == nullptr) {
      EXPECT_EQ(entry, 0) << c.tag;
    } else {
      EXPECT_NE(entry, 0) << c.tag;
      EXPECT_EQ(LanguageTag(entry), c.entryTag) << c.tag;
    }
  }
  Handle h = nullptr;
  EXPECT_EQ(LMSGetLanguageTable(0, &h), kErrStreamBadData);
  EXPECT_EQ(h, nullptr);
}

// The compiled resources are byte for byte what the host's own atom
// routines make from the same atoms.
TEST_F(TextTables, ResourcesAreTheHostsContainerForm) {
  for (HostAtomContainer resource : {LMSGetErrorTextResource(), LMSGetLanguageResource()}) {
    ASSERT_NE(resource, nullptr);
    HostAtomContainer rebuilt = nullptr;
    ASSERT_EQ(HostNewAtomContainer(&rebuilt), kErrNone);
    int32_t count = 0;
    HostAtom atom = 0;
    for (;;) {
      ASSERT_EQ(HostAtomNextChildAnyType(resource, kHostAtomRoot, atom, &atom), kErrNone);
      if (atom == 0) break;
      FourCC type = 0;
      uint32_t id = 0;
      int32_t size = 0;
      Ptr data = nullptr;
      ASSERT_EQ(HostAtomGetTypeAndID(resource, atom, &type, &id), kErrNone);
      ASSERT_EQ(HostAtomGetDataPointer(resource, atom, &size, &data), kErrNone);
      ASSERT_EQ(HostAtomInsertChild(rebuilt, kHostAtomRoot, type, id, 0, size, data, nullptr), kErrNone);
      ++count;
    }
    EXPECT_GT(count, 10);
    const size_t size = HostHandleSize(resource);
    ASSERT_EQ(size, HostHandleSize(rebuilt));
    EXPECT_EQ(std::memcmp(*resource, *rebuilt, size), 0);
    HostDisposeAtomContainer(rebuilt);
  }
}

}  // namespace
