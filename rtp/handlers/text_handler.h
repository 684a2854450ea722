// The text stream handler 'shlr'/'text'. It opens the base stream handler
// as its delegate with the base's scheduling on: the base decides when each
// text sample is due and hands it to DrawSample; the handler gives it to
// the host's text media handler ('mhlr'/'text'), which renders it into an
// offscreen state that the handler copies to the view at idle time when the
// text media handler drew. It also serves links (rtp/handlers/text_sample.h):
// a track whose user data ('katm') names it "HREFTrack" carries URLs as its
// samples, other samples may carry 'aurl' atoms; URLs marked for loading
// are reported to the notification procedure ('url ', an SHURLNote), the
// first link found is reported as 'stch', and 'gull' answers the URL of
// the sample shown.
//
// Kept on purpose, and different from a literal reading:
//  - Every length and atom of a sample is read with its bounds (see
//    text_sample.h); the URL of an HREF sample is its text as the length
//    field gives it, not every byte after the field.
//  - The time handed to the text media handler's redraw is the idle time
//    converted to the stream's scale, minus the due time of the sample.
//  - URLs are only reported: nothing here opens them.
#pragma once

#include <cstdint>

#include "core/component_frame.h"
#include "core/stream_handler_interface.h"

constexpr FourCC kSHTextSubtype = FCC("text");
constexpr ComponentResult kSHTextVersion = 0x10009;
constexpr int16_t kSHTextStringList = -18311;

// The record of a 'url ' notification: the URL's length and bytes, valid
// during the call only.
struct SHURLNote {
  uintptr_t length;
  const char* text;
};

// SetInfo 'katm': the track's user-data atom {size, 'udta', children}.
constexpr uint32_t kSHInfoTrackUserData = FCC("katm");
// SetInfo 'ogrm': {mode, colour}, or null to end the override.
constexpr uint32_t kSHInfoGraphicsOverride = FCC("ogrm");
// GetInfo 'gull': {0, 0, handle out}.
constexpr uint32_t kSHInfoCurrentURL = FCC("gull");
struct SHCurrentURLRecord {
  uint16_t zero1;
  uint16_t zero2;
  Handle url;
};

// Characteristics.
constexpr FourCC kSHCharacteristicActions = FCC("actn");
constexpr FourCC kSHCharacteristicVisual = FCC("eyes");

extern "C" __attribute__((visibility("default"))) ComponentResult SHText_ComponentDispatch(ComponentParameters* p,
                                                                                           void* storage);
