// Records of the host's image decompression, sound conversion and sound
// channel services, shared by the host library and its callers (included
// at the end of host_types.h). Sample descriptions keep their host-order
// byte layouts exactly; records that carry pointers are natural structs
// whose size fields hold their own sizeof on both sides.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Sample descriptions and their extensions
// ---------------------------------------------------------------------------
// An image description is HostImageDescription's 86 bytes, then extension
// atoms {u32 size (big-endian, header included), type (big-endian), data};
// idSize counts the fixed part and every extension.
constexpr int32_t kImageDescriptionFixedSize = 86;

// A sound description (in a handle, host byte order): 36 bytes in version
// 0, 52 in version 1, then extension atoms like those of an image
// description; descSize counts everything.
struct HostSoundDescription {
  int32_t descSize;
  FourCC dataFormat;
  int32_t resvd1;
  int16_t resvd2;
  int16_t dataRefIndex;
  int16_t version;
  int16_t revlevel;
  FourCC vendor;
  int16_t numChannels;
  int16_t sampleSize;
  int16_t compressionID;
  int16_t packetSize;
  uint32_t sampleRate;  // unsigned 16.16
};
static_assert(sizeof(HostSoundDescription) == 36);

struct HostSoundDescriptionV1 {
  HostSoundDescription desc;
  uint32_t samplesPerPacket;
  uint32_t bytesPerPacket;
  uint32_t bytesPerFrame;
  uint32_t bytesPerSample;
};
static_assert(sizeof(HostSoundDescriptionV1) == 52);
using HostSoundDescriptionHandle = HostSoundDescription**;

// Compression ids of sound descriptions.
enum : int16_t {
  kSoundNotCompressed = 0,
  kSoundFixedCompression = -1,
  kSoundVariableCompression = -2,
};

// ---------------------------------------------------------------------------
// Image decompression
// ---------------------------------------------------------------------------
// Host-owned objects; every one handed out is kept in a registry, so a
// stale or foreign one is refused (-50) without being read.
struct HostDecompSequenceRec;
using HostDecompSequence = HostDecompSequenceRec*;
struct HostDecompSessionRec;
using HostDecompSession = HostDecompSessionRec*;

// Called once for every frame a sequence accepted, on the host's thread
// (from inside a sequence call or from the host's time-base task): result
// 0 or an error, flags kCompletion*, refcon as given with the frame.
using HostDecompCompletionProc = void (*)(LMSErr result, int16_t flags, void* refcon);
struct HostDecompCompletion {
  HostDecompCompletionProc proc;
  void* refcon;
};

// When a frame is due: value in scale on base (null: due at once).
// recordSize must be sizeof(HostFrameTime).
struct HostFrameTime {
  int64_t value;
  HostTimeScale scale;
  HostTimeBase base;
  int32_t duration;
  Fixed rate;
  int32_t recordSize;
  int32_t frameNumber;
  int32_t flags;
  int32_t reserved[5];  // zero
};

// Decode flags of HostDecompressSequenceFrame.
enum : uint32_t {
  kDecodeUseImageBuffer = 0x1,
  kDecodeNoScreenUpdate = 0x8,        // decode into the image buffer only
  kDecodeOnlyScreenUpdate = 0x100,    // redraw the image buffer, decode nothing
  kDecodeDontUseNewImageBuffer = 0x400,
  kDecodeCatchUp = 0x1000,            // decode without drawing
};
// Redraw of the last picture: data kDecodeRedrawData, size 0, flags
// kDecodeUseImageBuffer | kDecodeOnlyScreenUpdate | kDecodeDontUseNewImageBuffer.
inline Ptr DecodeRedrawData() { return reinterpret_cast<Ptr>(~uintptr_t(0)); }
// Bit of the out word: the decompressor asks the caller to keep the frame's
// data for a later redraw.
constexpr uint16_t kDecodeOutKeepFrameData = 0x1000;

// Completion flags.
enum : int16_t {
  kCompletionSource = 0x1,     // done with the frame (complete)
  kCompletionDrawn = 0x2,      // the frame was put into the port
  kCompletionDropped = 0x40,   // decoded, then passed over by a later due frame
  kCompletionDecoded = 0x400,  // decoded, waiting for its due time
};

// Sequence flags kept for HostSetSequenceFlags (answered, not acted on).
enum : uint32_t {
  kSequenceFlagDontUseScreenBuffer = 0x20,
  kSequenceFlagWantOffscreen = 0x100,
  kSequenceFlagIgnoreLateness = 0x200,
};

// Accuracy of a sequence: below kAccuracyNormal the colour conversion
// takes the fast path; from kAccuracyHighest on it rounds exactly.
constexpr uint32_t kAccuracyNormal = 512;
constexpr uint32_t kAccuracyHighest = 1024;

// What HostGetCodecInfo reports.
struct HostCodecInfo {
  Str31 typeName;
  int16_t version;
  int16_t revisionLevel;
  FourCC vendor;
  uint32_t decompressFlags;
};

// The tracking callback of a decompression session: for each frame,
// (tracking refcon, result, flags, the frame's refcon); flags bit 0 means
// the frame is finished.
using HostDecodeTrackingProc = void (*)(void* trackingRefcon, LMSErr result, uint32_t flags, void* frameRefcon);
struct HostDecodeTrackingRecord {
  HostDecodeTrackingProc proc;
  void* refcon;
};
constexpr uint32_t kTrackingFrameFinished = 0x1;
constexpr uint32_t kTrackingFrameDrawn = 0x2;

enum : int16_t {
  kErrCodecNone = -8961,        // no decoder for the description, or it refused it
  kErrCodecNoImage = -8962,     // nothing decoded yet
  kErrCodecSize = -8963,        // picture dimensions beyond the host's limit
  kErrCodecAborted = -8967,     // a pending frame was flushed
  kErrCodecBadData = -8969,     // the frame's data could not be decoded
  kErrCodecExtensionNotFound = -8971,
  kErrCodecCantWhen = -8974,    // timed decoding refused
  kErrCodecCantQueue = -8975,   // too many frames pending
};

// ---------------------------------------------------------------------------
// Sound conversion
// ---------------------------------------------------------------------------
struct HostSoundConverterRec;
using HostSoundConverter = HostSoundConverterRec*;

// The form of a stretch of sound (input or output of a converter).
struct HostSoundComponentData {
  int32_t flags;
  FourCC format;
  int16_t numChannels;
  int16_t sampleSize;
  uint32_t sampleRate;  // unsigned 16.16
  int32_t sampleCount;
  Ptr buffer;
  uintptr_t reserved;
};
// With kSoundDataExtended in flags, the record is this one.
struct HostExtendedSoundComponentData {
  HostSoundComponentData desc;
  int32_t recordSize;  // sizeof(HostExtendedSoundComponentData)
  int32_t extendedFlags;
  int32_t bufferSize;  // bytes at desc.buffer
  int32_t frameCount;  // entries of frameSizesArray
  int32_t* frameSizesArray;
  int32_t commonFrameSize;
  void* extensionsPtr;
  int32_t extensionsSize;
  uint32_t bufferFlags;
  uint32_t bufferFlagsMask;
};
constexpr int32_t kSoundDataExtended = 0x4000;
enum : int32_t {
  kExtendedSoundSampleCountNotValid = 0x1,
  kExtendedSoundBufferSizeValid = 0x2,
  kExtendedSoundFrameSizesValid = 0x4,
};

// The converter's source of input: answers true with *outData pointing at
// the next stretch of input, false when there is none for now.
using HostSoundFillProc = bool (*)(HostSoundComponentData** outData, void* refcon);

// Output flags of HostConvertSoundBuffer.
enum : uint32_t {
  kSoundConverterDidntFillBuffer = 0x1,  // the fill procedure had nothing more
  kSoundConverterHasLeftOverData = 0x2,  // output is waiting for the next call
};

// Packet geometry of a sound format (HostGetSoundCompressionInfo).
struct HostCompressionInfo {
  int32_t recordSize;
  FourCC format;  // what the format plays as
  int16_t compressionID;
  uint16_t samplesPerPacket;
  uint16_t bytesPerPacket;
  uint16_t bytesPerFrame;
  uint16_t bytesPerSample;
  uint16_t futureUse1;
};
static_assert(sizeof(HostCompressionInfo) == 20);

// The host's sound version (HostCall_25000b): major byte, then minor and
// fix as one byte, stage, revision.
constexpr uint32_t kHostSoundVersion = 0x04008000;

// ---------------------------------------------------------------------------
// Sound channels and their clocks
// ---------------------------------------------------------------------------
struct HostSoundChannelRec;
using HostSndChannel = HostSoundChannelRec*;
struct HostClockRec;
using HostClock = HostClockRec*;  // a channel's clock, in microseconds
constexpr HostTimeScale kHostClockScale = 1000000;

struct HostSndCommand {
  uint16_t cmd;
  int16_t param1;
  uintptr_t param2;
};

// Called by the channel's worker thread after each scheduled sound with
// the kSndCallBack flag has been played; cmd is {kSndScheduledSoundCmd, 0,
// the header's callback parameter as queued}. It must not block on
// anything the caller of flush, quiet or dispose holds.
using HostSndCallbackProc = void (*)(HostSndChannel chan, HostSndCommand* cmd);

enum : uint16_t {
  kSndQuietCmd = 3,               // stop what plays now (no completion)
  kSndFlushCmd = 4,               // drop what is queued (no completions)
  kSndVolumeCmd = 46,             // param2 = (right << 16) | left, 8.8 each
  kSndClockComponentCmd = 50,     // param1 1 enables the clock
  kSndGetClockComponentCmd = 51,  // param2 = HostClock* out
  kSndScheduledSoundCmd = 52,     // param2 = const HostScheduledSoundHeader*
  kSndRateMultiplierCmd = 82,     // param2 = Fixed rate (0 stops)
  kSndGetRateMultiplierCmd = 85,  // param2 = Fixed* out
};

// A stretch of sound to play. The channel copies the header when the
// command is queued; the samples are read while they play, so they must
// stay valid until the completion or until a flush or quiet returns.
struct HostScheduledSoundHeader {
  Ptr samplePtr;
  int32_t numChannels;
  uint32_t sampleRate;  // unsigned 16.16
  uint8_t encode;       // kSoundEncodeCompressedHeader
  int32_t numFrames;
  FourCC format;        // 'twos', 'sowt' (16-bit) or 'raw ' (8-bit unsigned)
  int16_t compressionID;
  int16_t sampleSize;
  uint32_t flags;       // kScheduledSound*
  uintptr_t callbackParam;
  HostTimeRecord startTime;  // on the channel's clock (base null)
};
constexpr uint8_t kSoundEncodeCompressedHeader = 0xFE;
enum : uint32_t {
  kScheduledSoundDoScheduled = 0x1,  // start at startTime
  kScheduledSoundDoCallBack = 0x2,   // call the completion procedure after
};

// Channel information selectors (HostSetSoundChannelInfo /
// HostGetSoundChannelInfo); info points at the value:
//   'hwfm' get int32_t  frames per hardware period
//   'lmet' set/get uint8_t  level metering on
//   'lmac' get HostLevelMeterInfo  peaks of the last period played
//   'elmc' set/get uint8_t  bass and treble on
//   'elmg' set/get uint32_t  bass in the low half, treble in the high half
//   'eqlo' set/get uint8_t  equalizer on
//   'eqsb' set/get HostSoundEqualizerBands (get: the channel's own copy)
//   'eqlv' get HostSoundEqualizerLevels
struct HostLevelMeterInfo {
  int16_t numChannels;
  uint8_t leftMeter;
  uint8_t rightMeter;
};
struct HostSoundEqualizerBands {
  int32_t count;
  uint32_t* bands;
};
constexpr int kMaxEqualizerBands = 32;
struct HostSoundEqualizerLevels {
  uint8_t count;
  uint8_t levels[kMaxEqualizerBands];
};

enum : int16_t {
  kErrSoundQueueFull = -203,
  kErrSoundFormat = -206,      // a format, size, rate or channel count the service does not take
  kErrSoundBadChannel = -205,  // not a live channel, or disposed from its own worker
};
