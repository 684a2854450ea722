// The host's movie model as its clients see it: movies with tracks, media
// and user data, the idle managers that schedule media handlers, the
// action containers a media handler executes on its movie, and the
// component interfaces that go with movies (media handlers, data handlers
// for reading, movie importers).
//
// Tracks, media, user data and idle managers are host objects, opaque to
// their users and checked against the host's registry at every call. Times
// are 32-bit values in the scale of the object they belong to: track times
// in the movie's scale (600 unless said otherwise), media times in the
// media's. 0x7fffffff is an indefinite duration.
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"

struct HostTrackRec;
using HostTrack = HostTrackRec*;
struct HostMediaRec;
using HostMedia = HostMediaRec*;
struct HostUserDataRec;
using HostUserData = HostUserDataRec*;
struct HostIdleManagerRec;
using HostIdleManager = HostIdleManagerRec*;

constexpr HostTimeValue kHostIndefiniteDuration = 0x7fffffff;
constexpr FourCC kStreamingMediaType = FCC("strm");
constexpr FourCC kDataRefTypeHandle = FCC("hndl");

constexpr LMSErr kErrInvalidTrack = -2009;      // not a live track, or a track the call may not use
constexpr LMSErr kErrInvalidMedia = -2008;
constexpr LMSErr kErrNoSampleData = -2149;      // the sample exists but its data are not there yet
constexpr LMSErr kErrNobodyTookAction = -2157;  // HostMovieExecuteActions: no listener took the action
constexpr LMSErr kErrNoSuchItem = -2026;        // user data: no item of that type and index
constexpr LMSErr kErrInvalidDuration = -2014;   // a segment outside the track, or a negative time

// HostTrackFindNextTime flags.
enum : uint32_t {
  kNextTimeMediaSample = 0x1,
  kNextTimeMediaEdit = 0x4,
  kNextTimeEdgeOK = 0x4000,
  kNextTimeIgnoreActiveSegment = 0x8000,
  kNextTimeStep = 0x10,
};
constexpr uint32_t kFindFirstSampleFlags = 0xC010;  // the first sample shown at or after a time
constexpr uint32_t kFindNextEditFlags = 0x4004;     // the edit that holds or follows a time

// The handle data reference a movie importer builds for text it holds
// itself: a null handle slot, an empty length-prefixed name, then
// extension atoms {u32 size big-endian, four-char type, data}. The 'data'
// atom holds the bytes. A reference whose handle slot is not null names
// the handle whose bytes are served instead.
constexpr size_t kHandleDataRefHeaderBytes = sizeof(Handle) + 1;
constexpr FourCC kHandleDataRefDataAtom = FCC("data");

// ---------------------------------------------------------------------------
// Media handlers ('mhlr', media type)
// ---------------------------------------------------------------------------
constexpr FourCC kMediaHandlerType = FCC("mhlr");
constexpr FourCC kGenericMediaHandlerSubType = FCC("gnrc");

// What a media handler is initialised with (selector 0x501), filled by the
// host once the track's media is in place.
struct HostMediaInitBlock {
  HostMovie movie;
  HostTrack track;
  HostMedia media;
  HostTimeScale movieScale;
  HostTimeScale mediaScale;
  HostTimeValue trackDuration;  // movie time; kHostIndefiniteDuration
  HostTimeValue mediaDuration;  // media time
  HostTimeBase timeBase;        // the movie's
  int16_t volume;               // 8.8
  Fixed width, height;          // 16.16
  HostMatrix matrix;
  HostPort port;
  HostDevice device;
};

enum : int16_t {
  kMHSetInfoSelect = 0x100,
  kMHGetInfoSelect = 0x101,
  kMHSetStreamInfoSelect = 0x102,
  kMHGetStreamInfoSelect = 0x103,
  kMHGetFrameRateSelect = 0x106,
  kMHInitializeSelect = 0x501,
  kMHSetHandlerFlagsSelect = 0x502,
  kMHIdleSelect = 0x503,
  kMHSetActiveSelect = 0x506,
  kMHSetRateSelect = 0x507,
  kMHGetErrorSelect = 0x508,
  kMHTrackEditedSelect = 0x509,
  kMHSetMediaTimeScaleSelect = 0x50a,
  kMHSetMovieTimeScaleSelect = 0x50b,
  kMHSetGWorldSelect = 0x50c,
  kMHSetDimensionsSelect = 0x50d,
  kMHSetClipSelect = 0x50e,
  kMHSetMatrixSelect = 0x50f,
  kMHSetGraphicsModeSelect = 0x511,
  kMHSetSoundVolumeSelect = 0x513,
  kMHSetSoundBalanceSelect = 0x514,
  kMHPrerollSelect = 0x518,
  kMHHasCharacteristicSelect = 0x51a,
  kMHSetHintsSelect = 0x51c,
  kMHGetNameSelect = 0x51d,
  kMHSetTimeRangeSelect = 0x520,
  kMHInvalidateSelect = 0x521,
  kMHLinkedDataSelect = 0x523,
  kMHTrackReferencesChangedSelect = 0x525,
  kMHGetLinkInfoSelect = 0x543,
  kMHGetEventActionsSelect = 0x548,
  kMHGetClockSelect = 0x52e,
  kMHBeginPrePrerollSelect = 0x54c,
  kMHCancelPrePrerollSelect = 0x54d,
  kMHDoIdleActionsSelect = 0x55d,
  kMHGetIdleManagerSelect = 0x56c,
  kMHSetIdleManagerSelect = 0x56d,
  kMHSetDataCallbackSelect = 0x574,
};

// Object-model requests of a component: (message, a word for the delegate).
constexpr int16_t kComponentObjectRequestSelect = -16;

// A user event as the host hands it to a media handler (selector 0x548,
// event record, a word, &actions container, &event atom): what happened,
// the event code ('clik' for a click) and where (the point, v << 16 | h,
// in the track's display).
struct HostMediaEvent {
  uint32_t what;
  FourCC code;
  uint32_t where;
  uint32_t modifiers;
};
constexpr FourCC kMediaEventClick = FCC("clik");

// Idle flags (selector 0x503).
enum : uint32_t {
  kMHIdleDrew = 0x1,
  kMHIdlePictureRequest = 0x4,  // in: a picture instead of an idle pass; out: drawing needed
  kMHIdleRedrawAll = 0x8,
  kMHIdleActionsPending = 0x20,
  kMHIdleNoActions = 0x1000,
};

// The completion of a pre-preroll: proc(handler, error, refcon).
using HostPrePrerollCompleteProc = void (*)(ComponentInstance handler, LMSErr error, uintptr_t refcon);

// Hints of selector 0x51c.
constexpr uint32_t kMHHintFollowDisplaySize = 0x80000;

// ---------------------------------------------------------------------------
// Actions a media handler executes on its movie (HostMovieExecuteActions)
// ---------------------------------------------------------------------------
// The container holds an 'actn' atom with a 'whic' child (the action
// number, 4 bytes big-endian) and 'parm' children with ids 1, 2 ... (the
// parameters in order). An action may also sit under an 'evnt' atom.
constexpr FourCC kActionAtom = FCC("actn");
constexpr FourCC kActionWhichAtom = FCC("whic");
constexpr FourCC kActionParamAtom = FCC("parm");
constexpr FourCC kActionEventAtom = FCC("evnt");
enum : uint32_t {
  kActionStopMovie = 0x401,
  kActionTrackChanged = 0x40D,
  kActionRestartMovie = 0x40E,
  kActionOpenURL = 0x1802,
  kActionStatus = 0x1809,
};
constexpr uint32_t kActionStatusKind = 12;  // low 16 bits of a 0x1809 value
constexpr uint32_t kActionErrorKind = 28;

// One action as the host hands it to its listener: the number and up to
// kHostActionMaxParams parameters (the bytes of each 'parm' atom).
constexpr int kHostActionMaxParams = 4;
struct HostAction {
  uint32_t number;
  int32_t paramCount;
  const uint8_t* params[kHostActionMaxParams];
  int32_t paramSizes[kHostActionMaxParams];
};
// Answers 0 when it took the action, kErrNobodyTookAction otherwise.
using HostActionListener = LMSErr (*)(HostMovie movie, const HostAction* action, uintptr_t refcon);

// ---------------------------------------------------------------------------
// Data handlers ('dhlr', data reference type): the reading side
// ---------------------------------------------------------------------------
enum : int16_t {
  kDataHGetDataSelect = 0x02,
  kDataHOpenForReadSelect = 0x08,
  kDataHCloseForReadSelect = 0x09,
  kDataHGetDataRefSelect = 0x0b,
  kDataHTaskSelect = 0x0d,
  kDataHScheduleDataSelect = 0x0e,
  kDataHFinishDataSelect = 0x0f,
  kDataHGetFileSizeSelect = 0x12,
  kDataHGetMovieSelect = 0x21,
  kDataHGetFileNameSelect = 0x25,
  kDataHSetDataRefWithAnchorSelect = 0x29,
  kDataHGetInfoFlagsSelect = 0x2d,
  kDataHGetDataRefAsTypeSelect = 0x3b,
  kDataHGetMovieWithFlagsSelect = 0x3e,
  kDataHSetIdleManagerSelect = 0x44,
};
// GetMovieWithFlags: import into the movie passed in.
constexpr uint32_t kDataHMovieIntoGiven = 0x40;
// ScheduleData's completion: proc(buffer, refcon, result).
using HostDataHCompletionProc = void (*)(Ptr buffer, uintptr_t refcon, LMSErr result);
// Reading past the end of the data.
constexpr LMSErr kErrEndOfData = -39;
// A data reference the handler cannot use.
constexpr LMSErr kErrCannotUseDataRef = -2000;

// ---------------------------------------------------------------------------
// Movie importers ('eat ', file type)
// ---------------------------------------------------------------------------
constexpr FourCC kMovieImporterType = FCC("eat ");
enum : int16_t {
  kMovieImportHandleSelect = 0x1,
  kMovieImportFileSelect = 0x2,
  kMovieImportDataRefSelect = 0x10,
  kMovieImportGetMIMETypeListSelect = 0x12,
  kMovieImportSetOffsetAndLimitSelect = 0x13,
};
// Input flags: a given track must be used.
constexpr uint32_t kMovieImportMustUseTrack = 0x4;

// The selectors of data handlers that compare references.
#include "platform/host/host_data_handler.h"
