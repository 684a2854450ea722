// The SVQ1 bitstream transcoder: turns the packets of one Sorenson Video
// picture (slices that each decode alone, whole frames, description
// extension pieces) into one standard SVQ1 frame. It walks the macroblock
// syntax without decoding a pixel, copies the slices' bits, re-codes the
// vectors a slice coded with the reduced prediction, writes a frame header
// when the first slice is missing, fills missing macroblocks (skip in a
// predicted frame, flat grey intra in a key frame) and turns a key frame
// with losses into a predicted one.
//
// Kept on purpose, and different from a literal reading:
//  - The packet reader ends at the packet's data (it never wraps), and the
//    frame writer fails the frame (kOverflow) instead of wrapping.
//  - The macroblock walk stops at the picture's last macroblock: more data
//    is an invalid code.
//  - A slice that starts before the macroblocks already written is skipped
//    and counted (slicesSkipped).
//  - Picture sides are 1..4095 and the area at most kSvq1MaxPictureArea;
//    extension pieces held at once are capped at kSvq1MaxExtensionBytes,
//    refused pieces are counted.
//  - A scrambled header needs 36 bytes of frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint32_t kSvq1MaxSide = 4095;
constexpr uint32_t kSvq1MaxPictureArea = 2048u * 1536u;
constexpr uint32_t kSvq1MaxExtensionBytes = 1u << 20;
constexpr uint32_t kSvq1MaxPacketBytes = 1u << 20;
constexpr int kSvq1ExtensionSlots = 256;

enum class Svq1Result {
  kOk,
  kOutOfMemory,
  kInvalidCode,
  kBufferState,
  kBadParameter,
  kSizeUnknown,
  kMisplacedString,
  kOverflow,  // the frame does not fit the frame buffer
};

enum Svq1PacketType : uint32_t { kSvq1Slice = 0, kSvq1WholeFrame = 1, kSvq1ExtensionPiece = 2 };

// The display fields of a payload header; defaults for a packet without them.
struct Svq1Display {
  uint32_t matrix[9];
  bool haveDuration;
  uint32_t duration;
  uint16_t layer;
  uint16_t mode[4];  // graphics mode, red, green, blue
};
void Svq1_DefaultDisplay(Svq1Display* d);

// The bit-packed header in front of every payload.
struct Svq1PayloadHeader {
  uint32_t type;
  uint32_t frameType;
  uint32_t width, height;  // 0 when the header gives none
  uint32_t startOffset, endPadding;
  uint32_t plane, column, row;
  uint32_t codeGroup;
  int32_t checksum;  // -1: none
  uint32_t stringNumber;
  Svq1Display display;
  size_t trailingAt;  // bit position of the first trailing byte
  uint32_t trailingCount;
  size_t dataAt;  // byte where the slice or frame data starts
};
// False when the header runs past the payload.
bool Svq1_ParsePayloadHeader(const uint8_t* payload, size_t length, Svq1PayloadHeader* out);

// 0 × 0 for packets that give no size (or a size out of bounds).
void Svq1_ProbeSize(const uint8_t* payload, size_t length, uint32_t* width, uint32_t* height);

// Header scrambling of frames whose code is not 0x20: 8 little-endian words
// from byte 4. Both need 36 bytes.
void Svq1_Descramble(uint8_t* frame);
void Svq1_Scramble(uint8_t* frame);
// The header string's byte chain (CRC-8, polynomial 0xD5).
void Svq1_DecodeString(const uint8_t* coded, uint32_t length, uint8_t* out);
void Svq1_EncodeString(const uint8_t* text, uint32_t length, uint8_t* out);

// Vector component coding with list 3: symbol for value given prediction,
// and back.
uint32_t Svq1_VectorSymbol(int value, int prediction);
int Svq1_VectorValue(uint32_t symbol, int prediction);

// Walks a whole standard frame (header and all macroblocks) of the given
// size as the decoder would; the bit position after the last macroblock,
// and, when asked, where each macroblock starts (one more entry: the end).
Svq1Result Svq1_WalkFrame(const uint8_t* frame, size_t length, uint32_t width, uint32_t height, size_t* endBit,
                          uint32_t* pictureType, std::vector<size_t>* macroblockStarts = nullptr);

struct Svq1ExtensionSlot {
  bool applied = false;
  uint32_t totalSize = 0;
  std::vector<std::vector<uint8_t>> pieces;  // empty: no piece table yet
  std::vector<bool> present;
  uint32_t count = 0;
  uint32_t missing = 0;
};

struct Svq1FrameOut {
  uint32_t length;  // bytes
  bool key;
  Svq1Display display;
  uint32_t lowestExtension, highestExtension;  // 256 and 0 when none came
};

struct Svq1Transcoder;
Svq1Transcoder* Svq1Transcoder_New();
void Svq1Transcoder_Dispose(Svq1Transcoder* t);
Svq1Result Svq1Transcoder_SetSize(Svq1Transcoder* t, uint32_t width, uint32_t height);
void Svq1Transcoder_BeginFrame(Svq1Transcoder* t, uint8_t* frame, uint32_t limit, bool loss);
Svq1Result Svq1Transcoder_FeedPacket(Svq1Transcoder* t, const uint8_t* payload, size_t length);
Svq1Result Svq1Transcoder_FinishFrame(Svq1Transcoder* t, Svq1FrameOut* out);
Svq1ExtensionSlot* Svq1Transcoder_Slot(Svq1Transcoder* t, int n);
// The size probe over the transcoder's own copy (no allocation once it
// has held the largest packet).
void Svq1Transcoder_ProbeSize(Svq1Transcoder* t, const uint8_t* payload, size_t length, uint32_t* width,
                              uint32_t* height);
// Frees an applied slot's pieces; later pieces of it are ignored.
void Svq1Transcoder_ReleaseSlot(Svq1Transcoder* t, int n);
uint32_t Svq1Transcoder_SlicesSkipped(const Svq1Transcoder* t);
uint32_t Svq1Transcoder_PiecesRefused(const Svq1Transcoder* t);
// The frame size limit, ((Ny + 2 Nc) × 1771 + 2219) / 8 bytes, Ny and Nc
// the macroblocks of the luminance and of one chrominance plane; the frame
// buffer is 3 bytes more.
uint32_t Svq1_FrameSizeLimit(uint32_t width, uint32_t height);
