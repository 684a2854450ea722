// Reading a SHOUTcast server's reply: the head (whose status line may
// begin with any protocol word, "ICY 200 OK" as well as "HTTP/1.0 200 OK",
// and which may end at a NUL byte between line breaks instead of a blank
// line), and the metadata blocks a server interleaves into the audio when
// its head announces an interval.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/text_protocol.h"

// Buffered bytes past which a reply without a head end counts as audio.
constexpr uint32_t kIcyHeadScanLimit = 4096;
// The largest metadata interval accepted.
constexpr uint32_t kIcyMaxMetaInterval = 1u << 20;

struct IcyHead {
  HTTPResponseHead head;   // as ParseResponseHead fills it (headLength 0: no head)
  uint32_t status;         // 200 when there is no head
  uint32_t metaInterval;   // 0: no metadata in the audio
  uint8_t badInterval;     // an icy-metaint that is not a number in 1..kIcyMaxMetaInterval
};

// True once the text holds a whole head: a status line that parses and a
// blank line, or a NUL with a CR or LF just before and after it (the body
// starts after the line break that follows the NUL); or, when neither is
// there and more than kIcyHeadScanLimit bytes are buffered, a head of
// length 0 (every byte is body, status 200). False while more is needed.
bool IcyReadHead(const char* text, uint32_t length, IcyHead* out);

// Removes the metadata blocks (a length byte, then 16 times that many
// bytes) that follow every interval bytes of audio.
struct IcyMetaStripper {
  uint32_t interval;   // 0: nothing is stripped
  uint32_t audioLeft;  // audio bytes before the next length byte
  uint32_t metaLeft;   // metadata bytes still to drop
};
void IcyMetaStripper_Init(IcyMetaStripper* s, uint32_t interval);
// Compacts the audio of data in place; answers its length.
size_t IcyMetaStripper_Strip(IcyMetaStripper* s, uint8_t* data, size_t length);
