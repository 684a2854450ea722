// What the streaming media handler tells about its track: information by
// selector (its own few answers, the rest from the presentation), the
// frame rate, its name, its characteristics, component properties (a
// table of its own, then the presentation's, then the delegate's), and
// the presentation's metadata copied into the track's.
//
// The handler's own information state (the client notification record,
// the bandwidth-test record, the merged property list and the interface
// dictionary) lives in a StreamMediaInfo; everything else it needs comes
// with each call as a StreamMediaFacts, filled by the handler.
//
// Kept on purpose, beyond a literal reading of the rules it follows:
//  - the metadata copy ends the change bracket and releases the metadata
//    only when it began and obtained them;
//  - a bandwidth-test record with more than kStreamMediaMaxBandwidthEntries
//    entries is refused (-50);
//  - user-data metadata keys are the item type's four characters in
//    reading order;
//  - null value pointers answer -50.
#pragma once

#include <cstdint>

#include "platform/host/host_abi.h"

// What the handler passes with each call.
struct StreamMediaFacts {
  ComponentInstance self;
  ComponentInstance delegate;
  HostMovie movie;
  HostTrack track;
  uint32_t presentation;  // 0 when none
  uint32_t playState;
  bool streamsFlag;  // some stream completed
  bool finite, visual, audible;
  bool durationFlag;     // a duration was reported
  int64_t presDuration;  // INT64_MAX for an indefinite one
  bool actionsFlag;
};

// The client notification record ('noti'): every notification of the
// presentation goes to proc first, as proc(error, code, parameter, refcon).
using StreamMediaClientProc = int32_t (*)(int32_t error, FourCC code, void* param, uintptr_t refcon);
struct StreamMediaClientNotify {
  StreamMediaClientProc proc;
  uintptr_t refcon;
  uint32_t word;
};

// The bandwidth-test record ('bwti'): this header, then count entries of
// kStreamMediaBandwidthEntryBytes each. proc gets the 'bwtn' results as
// proc(0, 'bwtn', parameter, refcon).
struct StreamMediaBandwidthHeader {
  StreamMediaClientProc proc;
  uintptr_t refcon;
  uint32_t word1, word2;
  uint32_t count;
};
constexpr size_t kStreamMediaBandwidthEntryBytes = 12;
constexpr uint32_t kStreamMediaMaxBandwidthEntries = 65536;
constexpr FourCC kStreamMediaBandwidthNote = FCC("bwtn");

// The link under a point ('gull'): {the point, the link's bytes or null}.
struct StreamMediaLinkRecord {
  uint32_t where;
  Handle link;
};

// The sample description of a stream ('isdc'): the 1-based stream index
// in, its media type and a new sample description handle out.
struct StreamMediaStreamDescription {
  uint32_t index;
  FourCC mediaType;
  Handle description;
};

// Property flags.
enum : uint32_t {
  kSMPropertySettable = 0x2,
  kSMPropertyReadable = 0x8,
  kSMPropertyObject = 0x68,  // readable; the caller owns a new reference
};
constexpr LMSErr kErrPropertyValueTooSmall = -210;
constexpr LMSErr kErrPropertyReadOnly = -2191;
constexpr LMSErr kErrNoSuchPropertyInfo = -2195;

struct StreamMediaInfo;

LMSErr StreamMediaInfo_New(StreamMediaInfo** out);
void StreamMediaInfo_Dispose(StreamMediaInfo* info);

// Selector 0x100 and 0x101: set and get information.
ComponentResult StreamMediaInfo_Set(StreamMediaInfo* info, const StreamMediaFacts& f, FourCC selector,
                                    void* value);
ComponentResult StreamMediaInfo_Get(StreamMediaInfo* info, const StreamMediaFacts& f, FourCC selector,
                                    void* value);
// Selectors 0x102 and 0x103: the information of the stream at a 1-based
// index.
ComponentResult StreamMediaInfo_SetStream(const StreamMediaFacts& f, uint32_t index, FourCC selector, void* value);
ComponentResult StreamMediaInfo_GetStream(const StreamMediaFacts& f, uint32_t index, FourCC selector, void* value);
// Selector 0x106: the largest 'fps ' of the visual streams (0 when none).
Fixed StreamMediaInfo_FrameRate(const StreamMediaFacts& f);
// Selector 0x51d: the name (and its number, when asked) from the
// handler's string list.
ComponentResult StreamMediaInfo_Name(const StreamMediaFacts& f, unsigned char* name, int32_t* number);
// Selector 0x51a.
ComponentResult StreamMediaInfo_HasCharacteristic(const StreamMediaFacts& f, FourCC characteristic, uint8_t* out);
// Whether some stream of the presentation has the characteristic: the
// error of the last query when none answered, 0x80008002 without a
// presentation.
ComponentResult StreamMediaAnyStreamHas(uint32_t presentation, FourCC characteristic, bool* out);

// Selectors -11, -12 and -13.
ComponentResult StreamMediaInfo_GetPropertyInfo(const StreamMediaFacts& f, FourCC propClass, FourCC id,
                                                FourCC* outType, uint32_t* outSize, uint32_t* outFlags);
ComponentResult StreamMediaInfo_GetProperty(StreamMediaInfo* info, const StreamMediaFacts& f, FourCC propClass,
                                            FourCC id, uint32_t size, void* value, uint32_t* outSize);
ComponentResult StreamMediaInfo_SetProperty(const StreamMediaFacts& f, FourCC propClass, FourCC id, uint32_t size,
                                            const void* value);

// The presentation's notifications: to the client's procedure first.
void StreamMediaInfo_NotifyClient(const StreamMediaInfo* info, int32_t error, FourCC code, void* param);
// A 'bwtn' result to the bandwidth-test record's procedure.
void StreamMediaInfo_BandwidthResult(const StreamMediaInfo* info, void* param);
// The kept bandwidth-test record to the presentation, its procedure and
// refcon cleared (at each pre-preroll).
void StreamMediaInfo_SendBandwidthRecord(const StreamMediaInfo* info, uint32_t presentation);
// The presentation announced metadata: copies it into the track's. True
// when an item of the track was removed or added.
bool StreamMediaInfo_CopyMetaData(const StreamMediaFacts& f);
