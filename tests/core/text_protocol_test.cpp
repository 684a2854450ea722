/*
 * Checks the line, header, status, framing and token parsers of the text protocol, largely from
 * tables of input and expected answer. An input is placed in an exact-size range, the parser gets
 * its pointer and length, and returned pointers are compared as text or as offsets. The framing
 * tests build messages with Message and drain them from a growing buffer with FrameAll, which runs
 * two framing paths and requires them to agree. A random test then checks only that answers stay
 * in bounds. The last group uses a fixture holding the host environment, because those routines
 * allocate memory that the test must dispose.
 */
#include "core/text_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/memory.h"
#include "tests/support/exact_range.h"
#include "tests/support/host_env.h"

namespace {

using Exact = lmstest::ExactRange;

// Keeps a null pointer apart from an empty text, so a table can expect "<null>" for a missing
// value and "" for one that is present but empty.
std::string Text(const char* p, uint32_t n) { return p ? std::string(p, n) : std::string("<null>"); }

// ---------------------------------------------------------------------------
// Lines
// ---------------------------------------------------------------------------
TEST(TextLines, NextTextLineSkipsBreaksAndStopsAtNul) {
  // The expected line is held as text, so one comparison covers both the returned start and the
  // lineEnd output.
  struct Case {
    std::string text;
    uint32_t flags;
    std::string line;  // "<null>" when none
  };
  // Inputs with an embedded NUL pass their length explicitly, since a std::string built from a
  // bare literal would end at the NUL and never test it. With trimming on, a line of spaces only
  // counts as blank: "   \r\n  " gives no line at all.
  const std::vector<Case> cases = {
      {"\r\n\r\nabc\r\ndef", 0, "abc"},
      {"abc", 0, "abc"},
      {"\n\n", 0, "<null>"},
      {"", 0, "<null>"},
      {std::string("\r\n\0abc", 6), 0, "<null>"},
      {std::string("ab\0cd", 5), 0, "ab"},
      {"  ab c  \r\n", 0, "  ab c  "},
      {"  ab c  \r\n", kTextLineTrimSpaces, "ab c"},
      {"   \r\n  ", kTextLineTrimSpaces, "<null>"},
      {"a\rb", 0, "a"},
  };
  for (const Case& c : cases) {
    const Exact t(c.text);
    const char* lineEnd = nullptr;
    const char* line = NextTextLine(t.data(), t.end(), c.flags, &lineEnd);
    // lineEnd is read only when a line was found; the test expects nothing of it otherwise.
    EXPECT_EQ(line ? std::string(line, lineEnd) : "<null>", c.line) << c.text;
  }
}

// The answer is the position after the line break, so "ab\r\ncd" gives 4. A line feed wins even
// over an earlier CR: "ab\rcd\n" gives 6, not 3. A NUL is not stepped over, so "ab\0cd" with the
// flag gives 2.
TEST(TextLines, FindLineEndTakesLineFeedFirstAndOptionallyCROrNul) {
  struct Case {
    std::string text;
    uint32_t flags;
    long offset;  // -1: none
  };
  const std::vector<Case> cases = {
      {"ab\r\ncd", 0, 4},
      {"ab\rcd\n", 0, 6},
      {"ab\rcd", 0, -1},
      {"ab\rcd", kTextLineAcceptCROrNul, 3},
      {std::string("ab\0cd", 5), kTextLineAcceptCROrNul, 2},  // the NUL itself
      {std::string("ab\0cd", 5), 0, -1},
      {"", kTextLineAcceptCROrNul, -1},
  };
  for (const Case& c : cases) {
    const Exact t(c.text);
    EXPECT_EQ(t.at(FindLineEnd(t.data(), t.size(), c.flags)), c.offset) << c.text;
  }
}

// ---------------------------------------------------------------------------
// Headers
// ---------------------------------------------------------------------------
TEST(TextHeaders, FindHeaderNeedsColonSpaceAndIgnoresCase) {
  struct Case {
    std::string block;
    const char* name;
    std::string value;  // "<null>" when not found
  };
  // A match needs the name at the start of a line followed by colon and space, which is why
  // "X-CSeq: 1" does not answer for "CSeq". A line that begins with a space or tab continues the
  // value before it, and the line break between them stays in the value.
  const std::vector<Case> cases = {
      {"Content-Length:12\r\n", "Content-Length", "<null>"},
      {"content-length: 12\r\n", "Content-Length", "12"},
      {"CSeq: 1\r\nSession: abc;timeout=60\r\n", "session", "abc;timeout=60"},
      {"X-CSeq: 1\r\n", "CSeq", "<null>"},
      {"CSeq: 1", "CSeq", "1"},                // no line break at the range end
      {"CSeq:", "CSeq", "<null>"},             // shorter than the pattern at the range end
      {"CSeq: ", "CSeq", ""},                  // empty value
      {"A: 1\r\nB: first\r\n second\r\nC: 3\r\n", "B", "first\r\n second"},
      {"A: 1\nB: first\n\tsecond\n third\nC: 3\n", "B", "first\n\tsecond\n third"},
      {"B: first\r\nC: 3\r\n", "B", "first"},  // a following header is no continuation
      {"B: first\r\n\r\n body", "B", "first"}, // nor is the body after the blank line
      {"B: v\r\n ", "B", "v\r\n "},
      {std::string("A: 1\r\n\0B: 2\r\n", 13), "B", "<null>"},  // a NUL ends the text
  };
  for (const Case& c : cases) {
    const Exact t(c.block);
    // The starting 99 is no length from the table, so a found header whose length was not written
    // shows up in the comparison.
    uint32_t length = 99;
    const char* v = FindHeader(t.data(), t.size(), c.name, &length);
    EXPECT_EQ(Text(v, length), c.value) << c.block;
    uint32_t lineLength = 0;
    const char* line = FindHeaderLine(t.data(), t.size(), c.name, &lineLength);
    if (v) {
      EXPECT_EQ(line + std::strlen(c.name) + 2, v);
      EXPECT_EQ(lineLength, length + std::strlen(c.name) + 2);
    } else {
      EXPECT_EQ(line, nullptr);
    }
  }
}

// Pins both sides of the name limit. 253 characters plus colon and space make 255 and are found;
// 254 make 256 and are not found although the text holds that header. The null length argument
// also shows that a caller may ask for the position alone.
TEST(TextHeaders, OverlongNamesAreNotSearched) {
  const std::string name(254, 'n');
  const Exact t(name + ": v\r\n");
  EXPECT_EQ(FindHeader(t.data(), t.size(), name.c_str(), nullptr), nullptr);
  const std::string shorter(253, 'n');
  const Exact u(shorter + ": v\r\n");
  EXPECT_NE(FindHeader(u.data(), u.size(), shorter.c_str(), nullptr), nullptr);
}

// Finding the header and reading a number are separate answers: "x", "-5" and "+5" are found but
// give 0, as no digit comes first. 4294967296 must survive, so the value cannot pass through 32
// bits, and a number too large for 64 bits becomes UINT64_MAX instead of wrapping.
TEST(TextHeaders, ContentLengthIsUnsigned64BitAndSaturates) {
  struct Case {
    std::string block;
    bool found;
    uint64_t value;
  };
  const std::vector<Case> cases = {
      {"Content-Length: 42\r\n", true, 42},
      {"Content-Length:    42abc\r\n", true, 42},
      {"Content-Length: -5\r\n", true, 0},
      {"Content-Length: +5\r\n", true, 0},
      {"Content-Length: x\r\n", true, 0},
      {"Content-Length: 4294967296\r\n", true, 4294967296ull},
      {"Content-Length: 18446744073709551615\r\n", true, UINT64_MAX},
      {"Content-Length: 99999999999999999999999\r\n", true, UINT64_MAX},
      {"Content-Length: ", false, 0},  // the value lies beyond the range
      {"CSeq: 1\r\n", false, 0},
  };
  for (const Case& c : cases) {
    const Exact t(c.block);
    // Starts at 7 so that a header that is not found must still write 0 to the output.
    uint64_t value = 7;
    EXPECT_EQ(GetContentLength(t.data(), t.size(), &value), c.found) << c.block;
    EXPECT_EQ(value, c.value) << c.block;
  }
}

// ---------------------------------------------------------------------------
// Status lines and heads
// ---------------------------------------------------------------------------
TEST(TextStatus, StatusLineNeedsAThreeDigitCode) {
  struct Case {
    std::string text;
    bool ok;
    uint32_t code;
    std::string reason;  // "<null>" when none
    uint32_t lineLength;
  };
  // lineLength includes the line break: "RTSP/1.0 200 OK\r\n" is 8 + 1 + 3 + 1 + 2 + 2 = 17. A
  // space after the code makes an empty reason, while no space makes a null one. 4294967496 is
  // 2^32 + 200, so a code read into 32 bits without an overflow check would pass as 200.
  const std::vector<Case> cases = {
      {"RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n", true, 200, "OK", 17},
      {"RTSP/1.0 200\r\nCSeq: 1\r\n", true, 200, "<null>", 14},
      {"HTTP/1.1 404 Not Found\n", true, 404, "Not Found", 23},
      {"HTTP/1.1 301 \r\n", true, 301, "", 15},
      {"HTTP/1.1 2000 OK\r\n", false, 0, "<null>", 0},
      {"HTTP/1.1 20 OK\r\n", false, 0, "<null>", 0},
      {"HTTP/1.1 4294967496 OK\r\n", false, 0, "<null>", 0},
      {"HTTP/1.1 2x0 OK\r\n", false, 0, "<null>", 0},
      {"HTTP/1.1\r\nX 200 y\r\n", false, 0, "<null>", 0},  // the code comes from the first line only
      {"HTTP/1.1 200 OK", false, 0, "<null>", 0},          // no line end yet
  };
  for (const Case& c : cases) {
    const Exact t(c.text);
    // Zeroed first, because the failing rows expect every field to be zero or null after the call.
    StatusLineInfo info{};
    EXPECT_EQ(ParseStatusLine(t.data(), t.size(), 0, &info), c.ok) << c.text;
    EXPECT_EQ(info.statusCode, c.code) << c.text;
    EXPECT_EQ(Text(info.reasonStart, info.reasonLength), c.reason) << c.text;
    EXPECT_EQ(info.lineLength, c.lineLength) << c.text;
  }
}

TEST(TextStatus, BodyStartsRightAfterTheFirstBlankLine) {
  struct Case {
    std::string text;
    long body;  // -1: none
  };
  // Offsets count from the start of the range, and a range that opens with a line break has its
  // blank line there, hence 2 for "\r\nxyz". A trailing CR without its LF is not yet a blank line,
  // so "A: 1\r\n\r" still has no body.
  const std::vector<Case> cases = {
      {"A: 1\r\n\r\nxyz", 8},
      {"A: 1\n\nxyz", 6},
      {"\r\nxyz", 2},
      {"\nxyz", 1},
      {"A: 1\r\n\r\n\r\nxyz", 8},      // a body that begins with CR LF keeps it
      {"A: 1\n\nbody\r\n\r\n", 6},     // LF-only head with CR LF CR LF in the body
      {"A: 1\r\n\nB", 7},              // mixed line ends
      {"A: 1\r\n\r", -1},
      {"A: 1\r\n", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    const Exact t(c.text);
    EXPECT_EQ(t.at(FindBodyStart(t.data(), t.size(), 0)), c.body) << c.text;
  }
}

TEST(TextStatus, ResponseHeadSplitsStatusHeadersAndBody) {
  const Exact t("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc");
  HTTPResponseHead head{};
  ASSERT_TRUE(ParseResponseHead(t.data(), t.size(), 0, &head));
  EXPECT_EQ(head.messageStart, t.data());
  EXPECT_EQ(head.statusLine.statusCode, 200u);
  // The head runs through the blank line, so only the three body bytes "abc" lie outside it.
  EXPECT_EQ(head.headLength, t.size() - 3);
  EXPECT_EQ(Text(head.headerBlockStart, head.headerBlockLength), "Content-Length: 3\r\n\r\n");

  // With no headers, the block is just the blank line, two bytes long and not null.
  const Exact empty("HTTP/1.0 204 No Content\r\n\r\n");
  ASSERT_TRUE(ParseResponseHead(empty.data(), empty.size(), 0, &head));
  EXPECT_EQ(head.headLength, empty.size());
  EXPECT_EQ(head.headerBlockLength, 2u);

  // head still holds the previous successful result here, so the null messageStart below proves
  // that a failed parse clears the record.
  const Exact partial("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n");
  EXPECT_FALSE(ParseResponseHead(partial.data(), partial.size(), 0, &head));
  EXPECT_EQ(head.messageStart, nullptr);
}

TEST(TextStatus, MessageStartFillsTheRecord) {
  struct Case {
    std::string text;
    uint32_t code;
    std::string third;  // "<null>" when none
    long headers;       // -1: none
    long body;          // -1: none
    uint32_t cseq;
  };
  // A request leaves statusCode 0 and has its protocol version as third token. Offsets follow from
  // lengths: a 17-byte status line, 9 bytes of "CSeq: 5\r\n" and a 2-byte blank line put the body
  // at 28. The CSeq is taken only from a complete head, so the partial row gives 0, and a CSeq in
  // the body is ignored. 4294967295 is the largest value kept.
  const std::vector<Case> cases = {
      {"RTSP/1.0 200 OK\r\nCSeq: 5\r\n\r\n", 200, "OK", 17, 28, 5},
      {"RTSP/1.0 200\r\nCSeq: 5\r\n\r\n", 200, "<null>", 14, 25, 5},
      {"DESCRIBE rtsp://h/a RTSP/1.0\r\nCSeq: 2\r\n\r\n", 0, "RTSP/1.0", 30, 41, 2},
      {"RTSP/1.0 200 OK\r\nCSeq: 5\r\n", 200, "OK", 17, -1, 0},  // partial head
      {"RTSP/1.0 200 OK\r\n", 200, "OK", -1, -1, 0},
      {"RTSP/1.0 200 OK", 0, "<null>", -1, -1, 0},
      {"RTSP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nCSeq: 12\r\n", 200, "OK", 17, 38, 0},  // CSeq in the body
      {"RTSP/1.0 200 OK\r\nCSeq: 4294967296\r\n\r\n", 200, "OK", 17, 37, 0},
      {"RTSP/1.0 200 OK\r\nCSeq: 4294967295\r\n\r\n", 200, "OK", 17, 37, 4294967295u},
      {"RTSP/1.0 2000 OK\r\n\r\n", 0, "OK", 18, 20, 0},
      {"OPTIONS\r\nX 200 y\r\n\r\n", 0, "<null>", 9, 20, 0},
      {std::string("RTSP/1.0 200\0 OK\r\n\r\n", 20), 0, "<null>", -1, -1, 0},  // NUL in the first line
      {std::string("RTSP/1.0 200 OK\r\n\0", 18), 200, "OK", -1, -1, 0},
  };
  for (const Case& c : cases) {
    const Exact t(c.text);
    RTSPMessageHead head{};
    // Returns no verdict to check: callers learn how far the parse got from which pointers are
    // set, and messageStart and availableLength are filled even for a partial message.
    ParseMessageStart(t.data(), t.size(), &head);
    EXPECT_EQ(head.messageStart, t.data());
    EXPECT_EQ(head.availableLength, t.size());
    EXPECT_EQ(head.statusCode, c.code) << c.text;
    EXPECT_EQ(Text(head.thirdTokenStart, head.thirdTokenLength), c.third) << c.text;
    EXPECT_EQ(t.at(head.headerBlockStart), c.headers) << c.text;
    EXPECT_EQ(t.at(head.bodyStart), c.body) << c.text;
    EXPECT_EQ(head.cseq, c.cseq) << c.text;
  }
}

// ---------------------------------------------------------------------------
// Framing
// ---------------------------------------------------------------------------
std::string Message(const std::string& head, const std::string& body, const char* lineEnd = "\r\n") {
  // The given head must already end with its own line break, as the Content-Length line is
  // appended directly. The same lineEnd closes that line and forms the blank line, so passing "\n"
  // gives an LF-only tail.
  return head + "Content-Length: " + std::to_string(body.size()) + lineEnd + lineEnd + body;
}

// Pairs the length with the CSeq so that a message cut at the right size but with the wrong
// content is still noticed. The defaulted comparison lets whole vectors be compared.
struct Framed {
  uint32_t length;
  uint32_t cseq;
  bool operator==(const Framed&) const = default;
};

// Frames every complete message at the front of the buffer, both ways the
// readers do it, and removes it; stops at the first incomplete one.
std::vector<Framed> FrameAll(std::string& buffer) {
  std::vector<Framed> out;
  for (;;) {
    // Rebuilt on every pass, since the buffer shrinks after each message and the range must end
    // exactly where the remaining bytes do.
    const Exact t(buffer);
    RTSPMessageHead head{};
    ParseMessageStart(t.data(), t.size(), &head);
    uint32_t total = 0, plainTotal = 0;
    // Both errors start at 1, so the checks for 0 below also prove that the functions write the
    // error when they succeed or merely need more data.
    LMSErr err = 1, plainErr = 1;
    bool complete = MessageRecordTotalLength(&head, &total, &err);
    // The RTSP reader takes a reply whose status carries no body as its
    // head alone.
    if (head.bodyStart && head.statusCode && StatusHasNoBody(head.statusCode)) {
      complete = true;
      total = uint32_t(head.bodyStart - head.messageStart);
    }
    const bool plainComplete = CompleteMessageLength(t.data(), t.size(), &plainTotal, &plainErr);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(plainErr, 0);
    EXPECT_EQ(complete, plainComplete) << buffer;
    // The incomplete tail stays in the buffer, so the caller can append more bytes and call again.
    if (!complete) return out;
    EXPECT_EQ(total, plainTotal);
    EXPECT_LE(total, t.size());
    out.push_back({total, head.cseq});
    buffer.erase(0, total);
  }
}

TEST(TextFraming, EverySplitPointFramesLikeTheWholeStream) {
  // CSeq numbers run from 1 in list order, and the expected values below are computed from that,
  // so a new message must take the next number. The bodies hold blank lines and a whole fake reply
  // with CSeq 99, which framing by Content-Length must step over. Messages without Content-Length
  // end at their blank line.
  const std::vector<std::string> messages = {
      Message("RTSP/1.0 200 OK\r\nCSeq: 1\r\n", "v=0\r\n"),
      Message("RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\nWWW-Authenticate: Basic realm=\"x\"\r\n",
              "RTSP/1.0 200 OK\r\nCSeq: 99\r\n\r\n"),  // a 4xx body that looks like a reply
      Message("RTSP/1.0 200 OK\r\nCSeq: 3\r\n", "\r\n\r\nxy"),
      Message("RTSP/1.0 200 OK\nCSeq: 4\n", "a\r\n\r\nb\n\nc", "\n"),
      "RTSP/1.0 200 OK\r\nCSeq: 5\r\n\r\n",
      "OPTIONS * RTSP/1.0\nCSeq: 6\n\n",
      Message("SET_PARAMETER rtsp://h/a RTSP/1.0\r\nCSeq: 7\r\n", ""),
  };
  std::string stream;
  std::vector<Framed> expected;
  for (size_t i = 0; i < messages.size(); ++i) {
    stream += messages[i];
    expected.push_back({uint32_t(messages[i].size()), uint32_t(i + 1)});
  }

  // Works on a copy because FrameAll removes what it frames, and the loop below still needs the
  // full stream.
  std::string whole = stream;
  EXPECT_EQ(FrameAll(whole), expected);
  EXPECT_TRUE(whole.empty());

  // Includes both ends, so an empty first part and an empty second part are tried as well.
  for (size_t split = 0; split <= stream.size(); ++split) {
    std::string buffer = stream.substr(0, split);
    // The first call takes the messages that are already whole; the second continues from the
    // leftover joined with the rest. Together they must give the same list as one pass.
    std::vector<Framed> got = FrameAll(buffer);
    buffer += stream.substr(split);
    for (const Framed& f : FrameAll(buffer)) got.push_back(f);
    ASSERT_EQ(got, expected) << "split at " << split;
    ASSERT_TRUE(buffer.empty());
  }
}

// The message is 17 + 20 + 2 head bytes plus a 10-byte body, 49 in all. With 48 bytes it is
// incomplete, with 49 it completes, and with 57 the total is still 49, so bytes of a following
// message are not counted.
TEST(TextFraming, BodyOfExactlyContentLengthCompletes) {
  const std::string m = Message("HTTP/1.1 200 OK\r\n", "0123456789");
  uint32_t total = 0;
  const Exact shortOne(m.substr(0, m.size() - 1));
  EXPECT_FALSE(CompleteMessageLength(shortOne.data(), shortOne.size(), &total));
  const Exact exact(m);
  EXPECT_TRUE(CompleteMessageLength(exact.data(), exact.size(), &total));
  EXPECT_EQ(total, m.size());
  const Exact more(m + "HTTP/1.1");
  EXPECT_TRUE(CompleteMessageLength(more.data(), more.size(), &total));
  EXPECT_EQ(total, m.size());
}

// False has two meanings, told apart by the error: 0 means more bytes may complete the message,
// while kErrStreamBadData means it must be given up. A reader that ignored the error would wait
// for data that cannot help.
TEST(TextFraming, OversizedHeadsAndBodiesAreRefused) {
  struct Case {
    std::string text;
    LMSErr error;
  };
  const std::string longHeader = "X: " + std::string(kTextMessageHeadLimit, 'a') + "\r\n";
  // The first head is 47 bytes, and 4294967290 + 47 wraps in 32 bits to 41, which would look like
  // a complete message. A body of exactly the limit is accepted and only lacks its bytes, so its
  // error is 0; one byte more is refused.
  const std::vector<Case> cases = {
      {"RTSP/1.0 200 OK\r\nContent-Length: 4294967290\r\n\r\n", kErrStreamBadData},
      {"RTSP/1.0 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n", kErrStreamBadData},
      {"RTSP/1.0 200 OK\r\nContent-Length: " + std::to_string(kTextMessageBodyLimit + 1) + "\r\n\r\n",
       kErrStreamBadData},
      {"RTSP/1.0 200 OK\r\nContent-Length: " + std::to_string(kTextMessageBodyLimit) + "\r\n\r\n", 0},
      {"RTSP/1.0 200 OK\r\n" + longHeader, kErrStreamBadData},           // no blank line within the limit
      {"RTSP/1.0 200 OK\r\n" + longHeader + "\r\n", kErrStreamBadData},  // complete but too long
      {std::string("RTSP/1.0 200\0", 13) + std::string(kTextMessageHeadLimit, 'a'), kErrStreamBadData},
      {"RTSP/1.0 200 OK\r\n" + std::string(1000, 'a'), 0},  // merely incomplete
  };
  for (const Case& c : cases) {
    const Exact t(c.text);
    uint32_t total = 0;
    LMSErr err = 1;
    EXPECT_FALSE(CompleteMessageLength(t.data(), t.size(), &total, &err)) << c.text.substr(0, 60);
    EXPECT_EQ(err, c.error) << c.text.substr(0, 60);
    RTSPMessageHead head{};
    // The path through the parsed record must give the same refusal as the direct one, although it
    // sees only what ParseMessageStart stored.
    ParseMessageStart(t.data(), t.size(), &head);
    err = 1;
    EXPECT_FALSE(MessageRecordTotalLength(&head, &total, &err));
    EXPECT_EQ(err, c.error) << c.text.substr(0, 60);
  }
}

TEST(TextFraming, StatusClasses) {
  struct Case {
    uint32_t code;
    bool noBody, error, redirect, unauthorized, proxyAuth;
  };
  // The classes overlap: 304 is a redirect, an error and without a body, and 1xx codes count as
  // errors too. 0, the code a request gets from ParseMessageStart, is an error but does not count
  // as having no body.
  const std::vector<Case> cases = {
      {100, true, true, false, false, false},   {199, true, true, false, false, false},
      {200, false, false, false, false, false}, {204, true, false, false, false, false},
      {299, false, false, false, false, false}, {301, false, true, true, false, false},
      {304, true, true, true, false, false},    {401, false, true, false, true, false},
      {407, false, true, false, false, true},   {454, false, true, false, false, false},
      {500, false, true, false, false, false},  {0, false, true, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusHasNoBody(c.code), c.noBody) << c.code;
    EXPECT_EQ(IsErrorStatus(c.code), c.error) << c.code;
    EXPECT_EQ(IsRedirectStatus(c.code), c.redirect) << c.code;
    EXPECT_EQ(IsUnauthorizedStatus(c.code), c.unauthorized) << c.code;
    EXPECT_EQ(IsProxyAuthRequiredStatus(c.code), c.proxyAuth) << c.code;
  }
}

// ---------------------------------------------------------------------------
// Parameters and tokens
// ---------------------------------------------------------------------------
TEST(TextTokens, FindParameterMatchesNamesAtTokenStartsIgnoringCase) {
  struct Case {
    std::string text;
    const char* name;
    std::string value;  // "<null>" when not found
  };
  // These strings stand outside the table because its rows keep only their c_str() pointers, so
  // they must outlive it. 63 characters is the longest name searched; 64 is not found even though
  // it is present.
  const std::string longName(63, 'p');
  const std::string tooLong(64, 'p');
  // A null name asks for the leading token, "abc" in "abc;timeout=60", and an empty leading token
  // counts as not found. A name without "=" is no match, but "timeout=" is found with an empty
  // value. The value ends at a space, and a NUL ends the search.
  const std::vector<Case> cases = {
      {"abc;timeout=60", "timeout", "60"},
      {"abc; Timeout=60 ,x", "timeout", "60"},
      {"abc;xtimeout=60", "timeout", "<null>"},
      {"abc;timeout", "timeout", "<null>"},
      {"abc;timeout=", "timeout", ""},
      {"abc;timeout=60", nullptr, "abc"},
      {";abc", nullptr, "<null>"},
      {std::string("abc;\0timeout=60", 15), "timeout", "<null>"},
      {"a;" + longName + "=v", longName.c_str(), "v"},
      {"a;" + tooLong + "=v", tooLong.c_str(), "<null>"},
  };
  for (const Case& c : cases) {
    const Exact t(c.text);
    const char* v = nullptr;
    uint32_t n = 0;
    const bool found = FindParameter(t.data(), t.size(), c.name, &v, &n);
    EXPECT_EQ(found ? Text(v, n) : "<null>", c.value) << c.text;
  }
}

TEST(TextTokens, NextListTokenRunsToCommaThenBang) {
  struct Case {
    std::string text;
    std::string token;  // "<null>" when none
  };
  // Leading spaces, commas and semicolons are skipped. A comma anywhere ahead ends the token, and
  // "!" does so only when there is no comma: "a!b,c" gives "a!b" but "a!b" gives "a". A comma
  // behind a NUL does not count.
  const std::vector<Case> cases = {
      {"  a b,c", "a b"},
      {"a!b,c", "a!b"},
      {"a!b", "a"},
      {";; ab", "ab"},
      {std::string("ab\0,cd", 6), "ab"},
      {std::string(" \0ab", 4), "<null>"},
      {" ,;", "<null>"},
  };
  for (const Case& c : cases) {
    const Exact t(c.text);
    const char* start = nullptr;
    uint32_t n = 0;
    const bool found = NextListToken(t.data(), t.size(), &start, &n);
    EXPECT_EQ(found ? Text(start, n) : "<null>", c.token) << c.text;
  }
}

TEST(TextTokens, FindTokenValueUsesTheSeparator) {
  struct Case {
    std::string text;
    const char* name;
    char separator;
    std::string value;
  };
  // Only the given separator splits the list, so the same text can hold "b" under ';' and not
  // under ','. In the last row a NUL parts two tokens and the search goes on after it, unlike
  // FindParameter, where a NUL ends the text.
  const std::vector<Case> cases = {
      {"max-age=3600, no-cache", "max-age", ',', "3600"},
      {"no-cache,MAX-AGE=10", "max-age", ',', "10"},
      {"a=1;b=2", "b", ';', "2"},
      {"a=1;b=2", "b", ',', "<null>"},  // "a=1;b=2" is one token
      {"xmax-age=5", "max-age", ',', "<null>"},
      {std::string("a=1\0b=2", 7), "b", ',', "2"},
  };
  for (const Case& c : cases) {
    const Exact t(c.text);
    const char* v = nullptr;
    uint32_t n = 0;
    const bool found = FindTokenValue(t.data(), t.size(), c.name, c.separator, &v, &n);
    EXPECT_EQ(found ? Text(v, n) : "<null>", c.value) << c.text;
  }
}

// Random texts made of protocol pieces, in exact-size blocks with and
// without a NUL after them: every answer must lie inside the range.
TEST(TextTokens, ParsersStayInsideRandomRanges) {
  const std::vector<std::string> pieces = {
      "RTSP/1.0 ", "HTTP/1.1 ", "200", " OK", "Content-Length: ", "CSeq: ", "Session: ", ";timeout=", "60",
      "\r\n", "\n", "\r", "\r\n\r\n", "\n\n", " ", "\t", std::string(1, '\0'), "9999999999999999999999", ",", "!",
      "=", "a", "timeout", "$"};
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    const int n = int(rng() % 12);
    for (int i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
    for (int withNul = 0; withNul < 2; ++withNul) {
      const Exact t(withNul ? s + '\0' : s);
      // The added NUL lies just past the length given to the parsers. They may not count it as
      // part of the text, and without it the block ends exactly at the length.
      const uint32_t len = withNul ? t.size() - 1 : t.size();
      // Null passes as "no answer". The end of the range is a valid position for an empty piece,
      // such as the body start of a message without a body.
      auto inside = [&](const char* p, uint64_t n) {
        return p == nullptr || (p >= t.data() && p + n <= t.data() + len);
      };
      RTSPMessageHead head{};
      ParseMessageStart(t.data(), len, &head);
      ASSERT_TRUE(inside(head.thirdTokenStart, head.thirdTokenLength));
      ASSERT_TRUE(inside(head.headerBlockStart, 0) && inside(head.bodyStart, 0));
      uint32_t total = 0;
      // A total is checked only when the message is reported complete, and then it cannot exceed
      // the bytes at hand, or a reader would remove more than it holds.
      if (MessageRecordTotalLength(&head, &total)) { ASSERT_LE(total, len); }
      if (CompleteMessageLength(t.data(), len, &total)) { ASSERT_LE(total, len); }
      HTTPResponseHead response{};
      if (ParseResponseHead(t.data(), len, kTextLineAcceptCROrNul, &response)) {
        ASSERT_TRUE(inside(response.headerBlockStart, response.headerBlockLength));
        ASSERT_TRUE(inside(response.statusLine.reasonStart, response.statusLine.reasonLength));
        ASSERT_LE(response.headLength, len);
      }
      uint32_t vn = 0;
      const char* v = FindHeader(t.data(), len, "Session", &vn);
      ASSERT_TRUE(inside(v, vn));
      const char* pv = nullptr;
      if (FindParameter(t.data(), len, "timeout", &pv, &vn)) { ASSERT_TRUE(inside(pv, vn)); }
      if (FindParameter(t.data(), len, nullptr, &pv, &vn)) { ASSERT_TRUE(inside(pv, vn)); }
      if (NextListToken(t.data(), len, &pv, &vn)) { ASSERT_TRUE(inside(pv, vn)); }
      if (FindTokenValue(t.data(), len, "timeout", ';', &pv, &vn)) { ASSERT_TRUE(inside(pv, vn)); }
      const char* lineEnd = nullptr;
      if (const char* line = NextTextLine(t.data(), t.data() + len, kTextLineTrimSpaces, &lineEnd)) {
        ASSERT_TRUE(inside(line, uint64_t(lineEnd - line)));
      }
      // The number has no range to check, so this call only exercises the digit scan on the random
      // text.
      uint64_t contentLength = 0;
      GetContentLength(t.data(), len, &contentLength);
    }
  }
}

// ---------------------------------------------------------------------------
// Routines that allocate
// ---------------------------------------------------------------------------
class TextProtocolHostTest : public ::testing::Test {
 protected:
  // Google Test builds a new fixture for each test, so each one gets its own environment, which
  // lives until the test body has ended.
  lmstest::HostEnvironment env_;
};

// A null value is written as an empty one, while a null or empty name is refused. After each
// refusal the earlier text must be unchanged, so a caller never has to remove half a line.
TEST_F(TextProtocolHostTest, WriteHeaderLineWritesExactlyOrNothing) {
  TextBuf buf{};
  ASSERT_EQ(TextBuf_InitText(0, &buf), 0);
  ASSERT_EQ(WriteHeaderLine(&buf, "CSeq", "12"), 0);
  ASSERT_EQ(WriteHeaderLine(&buf, "Empty", nullptr), 0);
  const std::string expected = "CSeq: 12\r\nEmpty: \r\n";
  ASSERT_EQ(TextBuf_TextLength(&buf), expected.size());
  EXPECT_EQ(std::string(TextBuf_Data(&buf)), expected);

  struct Case {
    const char* name;
    const char* value;
  };
  // A CR or LF in a name or value would end the line early and let the rest pass as a header of
  // its own, so even a lone trailing CR is refused.
  const std::vector<Case> refused = {
      {"User-Agent", "x\r\nInjected: 1"}, {"User-Agent", "x\nInjected: 1"}, {"User-Agent", "x\r"},
      {"Bad\r\nName", "v"},               {"Bad\nName", "v"},                {"", "v"},
      {nullptr, "v"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(WriteHeaderLine(&buf, c.name, c.value), kErrParam) << (c.value ? c.value : "");
    EXPECT_EQ(std::string(TextBuf_Data(&buf)), expected);
  }
  EXPECT_EQ(WriteHeaderLine(nullptr, "A", "b"), kErrParam);

  // A buffer that cannot grow (locked) answers the error and keeps its text.
  TextBuf_Lock(&buf);
  // Long enough that the line cannot fit without growing the buffer, which the lock prevents.
  const std::string big(2000, 'v');
  EXPECT_NE(WriteHeaderLine(&buf, "Big", big.c_str()), 0);
  EXPECT_EQ(std::string(TextBuf_Data(&buf)), expected);
  // This length counts the closing NUL, which TextBuf_TextLength leaves out: 20 against 19 here.
  EXPECT_EQ(TextBuf_GetLength(&buf), expected.size() + 1);
  TextBuf_Unlock(&buf);
  TextBuf_Dispose(&buf);
}

TEST_F(TextProtocolHostTest, HeaderValueCopyIncludesContinuations) {
  const Exact t("A: 1\r\nB: first\r\n second\r\n\r\n");
  char* copy = nullptr;
  ASSERT_EQ(GetHeaderValueCopy(t.data(), t.size(), "b", &copy), 0);
  EXPECT_STREQ(copy, "first\r\n second");
  LMSDisposePtr(copy);
  // A non-null junk value shows that a failed lookup resets the output, so a caller may dispose or
  // test it without having cleared it first.
  copy = reinterpret_cast<char*>(1);
  EXPECT_EQ(GetHeaderValueCopy(t.data(), t.size(), "C", &copy), kErrParam);
  EXPECT_EQ(copy, nullptr);
}

TEST_F(TextProtocolHostTest, SessionHeaderGivesIdAndTimeout) {
  struct Case {
    std::string value;
    std::string id;
    uint32_t timeoutMs;
  };
  // The timeout is given in seconds and returned in milliseconds, so 60.5 becomes 60500. Large
  // finite values are capped at 32767 seconds, which turns 1e9 into 32767000. Negative, nan, inf
  // and unreadable values give 0, the same as no timeout. An empty id is still a success, and its
  // timeout is kept.
  const std::vector<Case> cases = {
      {"abc;timeout=60", "abc", 60000},
      {"abc", "abc", 0},
      {"abc;timeout=60.5", "abc", 60500},
      {"abc;Timeout=0.5", "abc", 500},
      {"abc;timeout=0", "abc", 0},
      {"abc;timeout=-1", "abc", 0},
      {"abc;timeout=nan", "abc", 0},
      {"abc;timeout=inf", "abc", 0},
      {"abc;timeout=1e9", "abc", 32767000},
      {"abc;timeout=x", "abc", 0},
      {"abc;xtimeout=5", "abc", 0},
      {"47112344;timeout=30 ", "47112344", 30000},
      {";timeout=60", "", 60000},
  };
  for (const Case& c : cases) {
    const Exact t("RTSP/1.0 200 OK\r\nCSeq: 1\r\nSession: " + c.value + "\r\n\r\n");
    char* id = nullptr;
    // Starts at 1 so that the rows expecting 0 prove the output is written.
    uint32_t timeout = 1;
    ASSERT_EQ(ParseSessionHeader(t.data(), t.size(), &id, &timeout), 0) << c.value;
    EXPECT_STREQ(id, c.id.c_str());
    EXPECT_EQ(timeout, c.timeoutMs) << c.value;
    LMSDisposePtr(id);
  }
  // Without a Session header the call fails, but both outputs are still reset, the id to null and
  // the timeout to 0.
  const Exact none("RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");
  char* id = reinterpret_cast<char*>(1);
  uint32_t timeout = 1;
  EXPECT_EQ(ParseSessionHeader(none.data(), none.size(), &id, &timeout), kErrStreamBadData);
  EXPECT_EQ(id, nullptr);
  EXPECT_EQ(timeout, 0u);
}

TEST_F(TextProtocolHostTest, TokenValueCopyStopsAtTheTerminator) {
  char* value = nullptr;
  // No length is passed, so the text must end with a NUL, which also ends the last value. The copy
  // belongs to the caller.
  ASSERT_TRUE(FindTokenValueCopy("no-cache, max-age=3600", "Max-Age", ',', &value));
  EXPECT_STREQ(value, "3600");
  LMSDisposePtr(value);
  // value still holds the pointer disposed above, so the failed search has to replace it with
  // null, or a later dispose would free it twice.
  EXPECT_FALSE(FindTokenValueCopy("no-cache", "max-age", ',', &value));
  EXPECT_EQ(value, nullptr);
}

}  // namespace
