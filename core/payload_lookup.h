// Finding the components that serve an RTP payload: reassemblers ('rtpr')
// on the receive side, packetizers ('rtpm') on the send side.
//
// Each such component makes public one resource that says what it serves:
// 'rsmi' 1 for a reassembler, 'pcki' 1 for a packetizer, a run of records
// each padded to a multiple of 4 bytes, every 32-bit field big-endian:
//
//   'rsmi': u32 n, n x {u32 key, i32 value}, u32 match flags, u8 payload
//           number + 3 bytes, encoding name + NUL, padding
//   'pcki': u32 ident 1, u32 ident 2, u32 unused, u32 supported track
//           flags, u8 matrix limit + 3 bytes, then as 'rsmi'
//
// Match flags: bit 0 the record names a payload number, bit 1 an encoding
// name (compared ignoring case and diacritics). A search answers a new
// atom container with one child per match, of type 'rtpr' or 'rtpm',
// whose id is the component and whose data is the matching record with
// its 32-bit fields in native order.
//
// Ranking: the first criterion {key, value} ranks, ascending by the
// records' value for the key when the criterion's value is above 0,
// descending otherwise. A record without the key goes after every ranked
// one (each such record after those before it); a ranked record is put
// before the first child that lacks the key or ranks after it. No
// criteria: list order. For packetizers a first key 'conf' selects
// instead (a record qualifies only with a 'conf' property of that value)
// and the second pair ranks.
//
// Kept on purpose: at most one record per component enters a result, for
// reassemblers too (two matching records of one component would otherwise
// collide on the atom id and lose the whole search); the record walk is
// bounds-checked against the resource, so a damaged record ends the walk
// of its component; names longer than 255 characters match nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/host_types.h"

constexpr FourCC kReassemblerType = FCC("rtpr");
constexpr FourCC kPacketizerType = FCC("rtpm");
constexpr FourCC kReassemblerInfoResource = FCC("rsmi");
constexpr FourCC kPacketizerInfoResource = FCC("pcki");
constexpr int16_t kPayloadInfoResourceID = 1;

constexpr uint32_t kPayloadMatchNumber = 0x1;
constexpr uint32_t kPayloadMatchName = 0x2;

constexpr FourCC kPayloadRankLoss = FCC("loss");
constexpr FourCC kPayloadSelectConf = FCC("conf");

// Track flags of a track that a packetizer must support.
constexpr uint32_t kTrackFlagRate = 0x1;          // an edit plays at a rate other than 1.0
constexpr uint32_t kTrackFlagOverlap = 0x2;       // overlaps a visual track of another layer
constexpr uint32_t kTrackFlagVolume = 0x4;        // volume other than 0x100 and 0xFF
constexpr uint32_t kTrackFlagBalance = 0x8;       // balance not 0
constexpr uint32_t kTrackFlagGraphicsMode = 0x10; // graphics mode other than 0 and 0x40
constexpr uint32_t kTrackFlagEmptyEdit = 0x20;    // an empty edit after the start

struct LMSPayloadCriterion {
  FourCC key;
  int32_t value;
};
// {count, pairs}; only the first two pairs are ever read.
struct LMSPayloadCriteria {
  uint32_t count;
  LMSPayloadCriterion pairs[2];
};

// What a packetizer must handle of a track.
struct LMSPacketizerTrackInfo {
  uint32_t ident[2];  // the track's media type and sample-description format
  uint32_t trackFlags;
  uint8_t matrixType;
};

// One record of a public payload resource, as the walk reads it.
struct PayloadRecordView {
  size_t offset;            // of the record in the resource
  size_t size;              // with its padding
  uint32_t ident[2];        // packetizers
  uint32_t trackFlags;      // packetizers
  uint8_t matrixLimit;      // packetizers
  uint32_t propertyCount;
  const uint8_t* properties;  // big-endian {key, value} pairs
  uint32_t matchFlags;
  uint8_t payloadNumber;
  const char* name;
  size_t nameLength;
};

// The record at *offset (a multiple of 4) of the resource; false at the
// end or when the record does not fit (the walk ends there). On success
// *offset moves past the record's padding.
bool PayloadRecord_Next(const uint8_t* data, size_t size, bool packetizer, size_t* offset, PayloadRecordView* out);
// The first value of the key among the record's properties.
bool PayloadRecord_FindProperty(const PayloadRecordView& record, FourCC key, int32_t* value);
// True when the record has a property of that key and value.
bool PayloadRecord_HasProperty(const PayloadRecordView& record, FourCC key, int32_t value);

// The track flags of one edit list and a track's settings.
struct PacketizerTrackFacts {
  const Fixed* editRates;     // rate of every non-empty edit
  uint32_t editCount;
  bool emptyEditAfterStart;
  bool visual;
  bool audible;
  int16_t graphicsMode;
  bool overlapsOtherLayer;
  int16_t volume;
  int16_t balance;
};
uint32_t PacketizerTrackFlags(const PacketizerTrackFacts& facts);

// lmsd 151, 152. 0 and *outContainer, or an error with *outContainer 0.
LMSErr LMSFindReassemblerForPayloadNumber(uint32_t payloadNumber, const LMSPayloadCriteria* criteria,
                                          HostAtomContainer* outContainer);
LMSErr LMSFindReassemblerForEncodingName(const char* encodingName, const LMSPayloadCriteria* criteria,
                                         HostAtomContainer* outContainer);
// lmsd 140: the general packetizer search. With an encoding name, or with
// the payload-number mode, records match as for reassemblers; otherwise
// they match the track information. A sample description (a handle whose
// bytes 4-8 give its data format) is put to each packetizer's
// CanPacketize (0x501: format, description; 0 accepts); a track is not
// needed when a description or no packetizing test is wanted.
LMSErr LMSFindPacketizersEx(const LMSPacketizerTrackInfo* info, Handle description, uintptr_t track,
                            uint32_t payloadNumberMode, uint32_t payloadNumber, const char* encodingName,
                            const LMSPayloadCriteria* criteria, HostAtomContainer* outContainer);
// lmsd 137, 139, 146: the general search in its three common forms.
LMSErr LMSFindPacketizers(const LMSPacketizerTrackInfo* info, Handle description, const LMSPayloadCriteria* criteria,
                          HostAtomContainer* outContainer);
LMSErr LMSFindPacketizerForPayloadNumber(uint32_t payloadNumber, const LMSPayloadCriteria* criteria,
                                         HostAtomContainer* outContainer);
LMSErr LMSFindPacketizerForEncodingName(const char* encodingName, const LMSPayloadCriteria* criteria,
                                        HostAtomContainer* outContainer);
// lmsd 138: the packetizers for one track of a movie. The host's movie
// model has no tracks to describe yet, so every track is refused with -50;
// PacketizerTrackFlags holds the rules its information is made by.
LMSErr LMSFindPacketizersForTrack(uintptr_t track, int32_t descriptionIndex, const LMSPayloadCriteria* criteria,
                                  HostAtomContainer* outContainer);

constexpr int16_t kPacketizerCanPacketizeSelect = 0x501;
