/*
 * Tests TextBuf, a growable byte buffer in a host handle that can also hold text ending in a NUL.
 * The fixture owns one zeroed buffer, reads it back through its recorded length, and disposes it
 * after each test. For text that length includes the terminator, so expected strings carry one as
 * well. Capacity grows in steps of 512 bytes, and the tight flag lets it shrink to the exact need.
 * Single tests cover clipping, locking, overflow and self-append, and the last one compares random
 * operations with a std::string.
 */
#include "core/text_buf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "core/host_calls.h"
#include "tests/support/host_env.h"

namespace {

class TextBufTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT leaves the test early, and before env_ is destroyed, so the handle is
  // freed while its host still exists. Tests that already disposed the buffer rely on a second
  // dispose doing nothing.
  void TearDown() override { TextBuf_Dispose(&buf_); }

  // Takes the recorded length rather than stopping at a NUL, so a missing or doubled terminator
  // shows up in comparisons.
  std::string Bytes() const {
    const char* p = TextBuf_Data(&buf_);
    return p ? std::string(p, buf_.length) : std::string();
  }
  // The block really has the recorded capacity.
  void ExpectCapacity(uint32_t capacity) const {
    EXPECT_EQ(buf_.capacity, capacity);
    if (buf_.handle) {
      EXPECT_EQ(HostHandleSize(buf_.handle), capacity);
    }
  }

  lmstest::HostEnvironment env_;
  TextBuf buf_{};
};

TEST_F(TextBufTest, TextGrowsInBlocksAndStaysTerminated) {
  ASSERT_EQ(TextBuf_InitText(0, &buf_), 0);
  // An empty text already has length 1, for its NUL.
  EXPECT_EQ(buf_.length, 1u);
  ExpectCapacity(512);
  const std::string text(600, 'x');
  ASSERT_EQ(TextBuf_AppendText(&buf_, text.data(), 600), 0);
  EXPECT_EQ(buf_.length, 601u);
  EXPECT_EQ(TextBuf_TextLength(&buf_), 600u);
  // 600 characters and the NUL need 601 bytes, which rounds up to two blocks of 512.
  ExpectCapacity(1024);
  EXPECT_EQ(Bytes(), text + '\0');
  ASSERT_EQ(TextBuf_AppendText(&buf_, "", 0), 0);
  EXPECT_EQ(buf_.length, 601u);
}

TEST_F(TextBufTest, TightBufferShrinksToTheNeed) {
  ASSERT_EQ(TextBuf_InitText(kTextBufTight, &buf_), 0);
  const std::string text(1000, 'y');
  ASSERT_EQ(TextBuf_SetText(&buf_, text.data(), 1000), 0);
  // Growth rounds up even for a tight buffer: 1001 bytes become 1024. Only shrinking goes to the
  // exact size, here ten characters and a NUL.
  ExpectCapacity(1024);
  ASSERT_EQ(TextBuf_SetText(&buf_, "0123456789", 10), 0);
  ExpectCapacity(11);
  EXPECT_EQ(Bytes(), std::string("0123456789", 11));
  ASSERT_EQ(TextBuf_DeleteText(&buf_, 2, 3), 0);
  // Seven characters are left, and the terminator makes eight.
  ExpectCapacity(8);
  EXPECT_EQ(Bytes(), std::string("0156789", 8));
}

TEST_F(TextBufTest, DeletesAreClippedToTheContent) {
  struct Case {
    uint32_t offset, count;
    std::string text;  // what remains of "abcdef"
  };
  // Offset 6 is where the NUL of the text sits, and deleting there must not remove it. With
  // UINT32_MAX the count must be clipped to what is left.
  const Case cases[] = {
      {0, 2, "cdef"}, {4, 100, "abcd"}, {6, 1, "abcdef"}, {100, 5, "abcdef"}, {2, 0, "abcdef"}, {0, UINT32_MAX, ""},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(TextBuf_InitText(0, &buf_), 0);
    ASSERT_EQ(TextBuf_SetText(&buf_, "abcdef", 6), 0);
    ASSERT_EQ(TextBuf_DeleteText(&buf_, c.offset, c.count), 0);
    EXPECT_EQ(Bytes(), c.text + '\0') << c.offset << "+" << c.count;

    ASSERT_EQ(TextBuf_SetBytes(&buf_, "abcdef", 6), 0);
    ASSERT_EQ(TextBuf_DeleteBytes(&buf_, c.offset, c.count), 0);
    EXPECT_EQ(Bytes(), c.text) << c.offset << "+" << c.count;
    TextBuf_Dispose(&buf_);
  }
}

TEST_F(TextBufTest, TextRoutinesOnABufferWithoutText) {
  // Never initialised as text: the first append starts a text.
  ASSERT_EQ(TextBuf_Init(0, &buf_), 0);
  EXPECT_EQ(TextBuf_Data(&buf_), nullptr);
  EXPECT_EQ(TextBuf_TextLength(&buf_), 0u);
  ASSERT_EQ(TextBuf_DeleteText(&buf_, 0, 5), 0);
  ASSERT_EQ(TextBuf_AppendText(&buf_, "abc", 3), 0);
  EXPECT_EQ(Bytes(), std::string("abc", 4));
  // Clear drops the terminator too and leaves length 0, while Reset further down leaves an empty
  // text of one NUL.
  ASSERT_EQ(TextBuf_Clear(&buf_), 0);
  EXPECT_EQ(buf_.length, 0u);
  ASSERT_EQ(TextBuf_AppendText(&buf_, "de", 2), 0);
  EXPECT_EQ(Bytes(), std::string("de", 3));
  ASSERT_EQ(TextBuf_Reset(&buf_), 0);
  EXPECT_EQ(Bytes(), std::string(1, '\0'));
}

TEST_F(TextBufTest, DisposeTwiceIsHarmless) {
  ASSERT_EQ(TextBuf_InitText(0, &buf_), 0);
  ASSERT_EQ(TextBuf_Lock(&buf_), 0);
  TextBuf_Dispose(&buf_);
  EXPECT_EQ(buf_.handle, nullptr);
  EXPECT_EQ(buf_.length, 0u);
  // Disposing while locked also resets the lock count; a leftover count would stop the reused
  // buffer from growing.
  EXPECT_EQ(buf_.lockCount, 0u);
  TextBuf_Dispose(&buf_);
  // A disposed buffer can be used again.
  ASSERT_EQ(TextBuf_AppendText(&buf_, "ok", 2), 0);
  EXPECT_EQ(Bytes(), std::string("ok", 3));
}

TEST_F(TextBufTest, LockedBufferNeverMovesAndFailsCleanlyToGrow) {
  ASSERT_EQ(TextBuf_Init(0, &buf_), 0);
  ASSERT_EQ(TextBuf_Lock(&buf_), 0);  // allocates an empty block
  ASSERT_NE(buf_.handle, nullptr);
  TextBuf_Unlock(&buf_);
  ASSERT_EQ(TextBuf_SetBytes(&buf_, "abc", 3), 0);

  ASSERT_EQ(TextBuf_Lock(&buf_), 0);
  ASSERT_EQ(TextBuf_Lock(&buf_), 0);
  char* pinned = TextBuf_Data(&buf_);
  const std::string big(5000, 'z');
  // 5003 bytes do not fit in 512, and a locked block may not move, so the append fails and leaves
  // pointer, content and capacity as they were.
  EXPECT_NE(TextBuf_AppendBytes(&buf_, big.data(), uint32_t(big.size())), 0);
  EXPECT_EQ(TextBuf_Data(&buf_), pinned);
  EXPECT_EQ(Bytes(), "abc");
  ExpectCapacity(512);
  // Within the capacity a locked buffer takes more bytes in place.
  ASSERT_EQ(TextBuf_AppendBytes(&buf_, "def", 3), 0);
  EXPECT_EQ(TextBuf_Data(&buf_), pinned);
  EXPECT_EQ(std::string(pinned, 6), "abcdef");

  TextBuf_Unlock(&buf_);
  // Locks are counted: two were taken, so after one unlock the buffer still refuses to grow.
  EXPECT_NE(TextBuf_AppendBytes(&buf_, big.data(), uint32_t(big.size())), 0);  // still locked once
  TextBuf_Unlock(&buf_);
  TextBuf_Unlock(&buf_);  // one unlock too many is ignored
  EXPECT_EQ(buf_.lockCount, 0u);
  ASSERT_EQ(TextBuf_AppendBytes(&buf_, big.data(), uint32_t(big.size())), 0);
  EXPECT_EQ(Bytes(), "abcdef" + big);
  // 6 + 5000 bytes need ten blocks of 512.
  ExpectCapacity(5120);
}

TEST_F(TextBufTest, SizeArithmeticCannotWrap) {
  ASSERT_EQ(TextBuf_InitText(0, &buf_), 0);
  ASSERT_EQ(TextBuf_AppendText(&buf_, "abc", 3), 0);
  // One byte stands behind the huge counts, so they must be refused before anything is read from
  // the source.
  const char dummy = 0;
  // In 32 bits, 4 + UINT32_MAX would wrap to 3 and look as if it fitted. The text calls below
  // would wrap to 1 and 0 once the terminator is counted.
  EXPECT_EQ(TextBuf_AppendBytes(&buf_, &dummy, UINT32_MAX), kErrMemFull);
  EXPECT_EQ(TextBuf_AppendText(&buf_, &dummy, UINT32_MAX - 2), kErrMemFull);
  EXPECT_EQ(TextBuf_SetText(&buf_, &dummy, UINT32_MAX), kErrMemFull);
  EXPECT_EQ(Bytes(), std::string("abc", 4));
  EXPECT_EQ(TextBuf_AppendBytes(&buf_, nullptr, 1), kErrParam);
  EXPECT_EQ(TextBuf_AppendBytes(nullptr, "a", 1), kErrParam);
}

TEST_F(TextBufTest, SourceInsideTheBufferSurvivesGrowth) {
  ASSERT_EQ(TextBuf_InitText(0, &buf_), 0);
  const std::string text(500, 'q');
  ASSERT_EQ(TextBuf_SetText(&buf_, (text + "tail").data(), 504), 0);
  // Appending the buffer's own bytes grows (and may move) the block.
  for (int i = 0; i < 4; ++i) {
    const uint32_t n = TextBuf_TextLength(&buf_);
    // The source pointer lies in the block being enlarged, so the append must still find the bytes
    // after a move. The length goes from 504 to 1008 and on to 8064, forcing growth each time.
    ASSERT_EQ(TextBuf_AppendText(&buf_, TextBuf_Data(&buf_), n), 0);
  }
  std::string expected = text + "tail";
  for (int i = 0; i < 4; ++i) expected += expected;
  EXPECT_EQ(Bytes(), expected + '\0');
}

TEST_F(TextBufTest, CopyRangeAndAppendHandle) {
  ASSERT_EQ(TextBuf_InitText(0, &buf_), 0);
  ASSERT_EQ(TextBuf_SetText(&buf_, "Hello, world", 12), 0);
  TextBuf dest{};
  ASSERT_EQ(TextBuf_InitText(0, &dest), 0);
  struct Case {
    uint32_t offset, count;
    const char* text;
  };
  const Case cases[] = {{7, 5, "world"}, {7, 100, "world"}, {50, 3, ""}, {0, 5, "Hello"}};
  for (const Case& c : cases) {
    ASSERT_EQ(TextBuf_CopyRangeAsText(&buf_, c.offset, c.count, &dest), 0);
    EXPECT_STREQ(TextBuf_Data(&dest), c.text);
    // A copy must leave the source with no lock held, or its next growth would fail.
    EXPECT_EQ(buf_.lockCount, 0u);
  }
  Handle h = HostHandleFromBytes("!!", 2);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(TextBuf_AppendHandle(&dest, h), 0);
  // The handle's bytes go in before the terminator: five characters, two marks and one NUL make
  // eight.
  EXPECT_EQ(std::string(TextBuf_Data(&dest), dest.length), std::string("Hello!!", 8));
  HostFreeHandle(h);
  EXPECT_EQ(TextBuf_AppendHandle(&dest, nullptr), kErrParam);
  TextBuf_Dispose(&dest);
}

// Random operations against a std::string model: content, length, the
// single NUL of a text and the capacity rule are checked after each step.
TEST_F(TextBufTest, RandomOperationsMatchAModel) {
  // The fixed seed repeats the same sequence on each run, so a failing step number can be
  // reproduced.
  std::mt19937 rng(7);
  for (uint32_t flags : {0u, kTextBufTight}) {
    ASSERT_EQ(TextBuf_InitText(flags, &buf_), 0);
    std::string model;  // the text, without its NUL
    for (int step = 0; step < 600; ++step) {
      const uint32_t n = rng() % 700;
      const std::string piece(n, char('a' + rng() % 26));
      // Offsets and counts reach 799, often past the end of the text, which exercises the
      // clipping.
      const uint32_t a = rng() % 800, b = rng() % 800;
      switch (rng() % 5) {
        case 0:
          ASSERT_EQ(TextBuf_AppendText(&buf_, piece.data(), n), 0);
          model += piece;
          break;
        case 1:
          ASSERT_EQ(TextBuf_SetText(&buf_, piece.data(), n), 0);
          model = piece;
          break;
        case 2:
          ASSERT_EQ(TextBuf_DeleteText(&buf_, a, b), 0);
          // std::string::erase throws when the offset is beyond the end, whereas the buffer simply
          // deletes nothing.
          if (a < model.size()) model.erase(a, b);
          break;
        case 3: {
          TextBuf other{};
          ASSERT_EQ(TextBuf_CopyRangeAsText(&buf_, a, b, &other), 0);
          // The copied range may include the source's own NUL, and the new text still gets
          // another. With "abc", offset 1 and count 10 give "bc", a NUL and the added terminator.
          const std::string range = a < model.size() + 1 ? (model + '\0').substr(a, b) : "";
          ASSERT_EQ(std::string(TextBuf_Data(&other), other.length), range + '\0');
          TextBuf_Dispose(&other);
          break;
        }
        default:
          ASSERT_EQ(TextBuf_Reset(&buf_), 0);
          model.clear();
          break;
      }
      ASSERT_EQ(Bytes(), model + '\0') << "step " << step;
      const uint32_t need = uint32_t(model.size() + 1);
      if (flags & kTextBufTight) {
        // A tight buffer may keep slack from rounding, but no more than one rounding step: a need
        // of 601 allows up to 1024.
        ASSERT_LE(buf_.capacity, (need + 511) / 512 * 512);
        ASSERT_GE(buf_.capacity, need);
      } else {
        // A normal buffer is checked only for whole blocks and enough room, since it may stay
        // large after its text shrinks.
        ASSERT_EQ(buf_.capacity % 512, 0u);
        ASSERT_GE(buf_.capacity, need);
      }
      ASSERT_EQ(HostHandleSize(buf_.handle), buf_.capacity);
    }
    TextBuf_Dispose(&buf_);
  }
}

}  // namespace
