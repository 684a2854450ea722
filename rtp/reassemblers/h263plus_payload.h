// H.263+ in the RTP payload format of RFC 4629 (the same header as RFC
// 2429): the payload header, the picture header it may repeat, the size
// an image description gives a picture, and the rebuild of one picture
// from the packets that arrived (the flow over the bitstream rebuild of
// rtp/reassemblers/h263_rebuild.h). Host-free: chunks go out through an
// H263PlusOutput.
//
// Kept on purpose, and different from a literal reading:
//  - With V set, the 8-bit VRC field that follows the 16-bit header is
//    skipped; every header length is checked against the payload, and a
//    packet without a bitstream byte is refused.
//  - A picture whose header announces source format 0, 6 or 7 (PLUSPTYPE
//    pictures), 4CIF or 16CIF, arithmetic coding, PB-frames or continuous
//    presence is not
//    rebuilt: the whole list goes to the base unchanged, and the
//    description is kept for 0, 6 and 7.
//  - The source format the rebuild works with is the pictures' own; the
//    description's size (normalised to at most 352 x 288, or a clip) does
//    not change it, so synthesised picture headers and masks follow the
//    stream.
//  - A synthesised picture header takes TR + 1 and that value is kept, so
//    a second lost header gives TR + 2; a header read from an extra
//    picture header of 3 bytes gives its own TR.
//  - The first group number must name a GOB of the picture (below
//    gobCount) for the start to be synthesised.
//  - After a picture closed early, the search for the next picture start
//    resumes after the run that closed it; no lost chunk follows a
//    picture already delivered from the list.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/host_types.h"
#include "rtp/reassemblers/h263_rebuild.h"

constexpr uint32_t kH263PlusHeaderBytes = 2;
constexpr uint32_t kH263PlusFrameSlack = 67;  // added to the fill allowance

// The packet view of a payload (the bytes after the RTP header): P, V,
// PLEN, the extra picture header and the bitstream. The payload header
// length (2, or 3 with V) is answered. -5402 when the headers pass the
// payload or no bitstream byte is left.
LMSErr H263Plus_ReadPacket(const uint8_t* payload, uint32_t length, H263PlusPacket* out, uint32_t* headerLength);

struct H263PictureHeader {
  uint8_t temporalRef;
  uint8_t format;
  bool inter;
  bool codingKnown;  // the fourth byte was there
  bool arithmetic;   // SAC
  bool pbFrames;
  bool continuousPresence;  // CPM (fifth byte)
};
// The picture header from the last 6 bits of the picture start code on
// (3 bytes needed; the coding options from the fourth and fifth).
bool H263Plus_ReadPictureHeader(const uint8_t* b, size_t n, H263PictureHeader* out);

// The standard picture size of a source format (0 x 0 outside 1-5).
void H263StandardSize(uint8_t format, uint16_t* width, uint16_t* height);

// The size an 'h263' description gives a picture of width x height (or
// the clip's right and bottom edges): at most 352 x 288 at the same
// aspect ratio; unscaled holds the size before that (16.16).
struct H263DescribedSize {
  uint16_t width;
  uint16_t height;
  Fixed unscaled[2];
};
H263DescribedSize H263Plus_DescribedSize(uint16_t width, uint16_t height, bool clipSet, const int16_t clip[4]);

struct H263PlusState {
  H263RebuildState rebuild;
  bool primed;  // the first rebuild has started
};
void H263Plus_Init(H263PlusState* s);

class H263PlusOutput {
 public:
  virtual ~H263PlusOutput() = default;
  // A chunk of size bytes at that time (its data in *data), or an error.
  virtual LMSErr GetChunk(uint32_t size, int64_t time, uint8_t** data) = 0;
  // Sends the chunk got last with that many bytes; the chunk is then gone.
  virtual LMSErr SendChunk(uint32_t length) = 0;
  virtual void ReleaseChunk() = 0;
  virtual LMSErr SendLost(int64_t time) = 0;
  // A picture header gave another source format.
  virtual void FormatChanged(uint8_t format) = 0;
};

struct H263PlusOutcome {
  bool toBase;  // hand the whole list to the base unchanged (it is not released)
  int result;
};
// Rebuilds the picture (or pictures) of packets[0, n), in sequence order.
H263PlusOutcome H263Plus_Rebuild(H263PlusState* s, H263PlusPacket* packets, size_t n, int64_t lastChunkTime,
                                 H263PlusOutput* out);
