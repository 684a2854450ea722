// The item-source interface ('subs' components) of the channel guide.
//
// The guide opens an item source by the subtype its client names,
// initialises it with the item's location and a data callback, hands it
// the client's bookmark record and asks it to send. The source builds one
// channel-guide item and calls the callback once: 'data' with a
// CGItemRef {item container, 0}, or 'erro' with a CGErrorRecord. The item
// stays the source's; a receiver that keeps it copies it during the call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/component_frame.h"
#include "inet/channel_guide_items.h"

constexpr FourCC kCGSourceType = FCC("subs");

enum : int16_t {
  kSubscriptionInitializeSelect = 0x0,  // (const CGSubscriptionInit*)
  kSubscriptionSendSelect = 0x1,        // ()
  kSubscriptionOp02Select = 0x2,        // () accepted
  kSubscriptionSetBookmarkSelect = 0x3,  // (FourCC kind, const CGBookmarkRecord*)
  kSubscriptionSetCallbackSelect = 0x7,  // (CGDataProc, void* refCon)
  kSubscriptionGetCallbackSelect = 0x8,  // (CGDataProc*, void** refCon)
};

// What the callback is called with.
constexpr FourCC kCGDataCodeData = FCC("data");   // data: CGItemRef*
constexpr FourCC kCGDataCodeError = FCC("erro");  // data: CGErrorRecord*

struct CGErrorRecord {
  int32_t error;
  int32_t reserved;
};

typedef LMSErr (*CGDataProc)(FourCC code, void* data, void* refCon);

// The subscription initialisation record the guide hands a source (its
// word positions are those of the interface; pointer-size on this system).
struct CGSubscriptionInit {
  uint32_t reserved;        // word 0, not used
  FourCC locationKind;      // word 1
  Handle location;          // word 2
  uintptr_t unused[2];      // words 3 and 4, 0
  CGDataProc dataProc;      // word 5
  void* dataRefCon;         // word 6
};

// The bookmark record of SetBookmark with kind 'bkmk'. Its first word
// tells which fields a caller filled: icon, title and title configuration
// always; the PNG picture and the category above kCGBookmarkRecordShort;
// the position above kCGBookmarkRecordMiddle (kCGBookmarkRecordFull).
struct CGBookmarkRecord {
  uint32_t size;
  Handle icon;
  const unsigned char* title;     // length-prefixed
  Handle titleConfig;
  Handle picture;                 // PNG
  const unsigned char* category;  // length-prefixed, or null
  int32_t position;
};
constexpr uint32_t kCGBookmarkRecordShort = 8;
constexpr uint32_t kCGBookmarkRecordMiddle = 16;
constexpr uint32_t kCGBookmarkRecordFull = sizeof(CGBookmarkRecord);
static_assert(kCGBookmarkRecordFull > kCGBookmarkRecordMiddle);

inline ComponentResult SubscriptionInitialize(ComponentInstance ci, const CGSubscriptionInit* record) {
  return CallComponentSelector(ci, kSubscriptionInitializeSelect, record);
}
inline ComponentResult SubscriptionSend(ComponentInstance ci) {
  return CallComponentSelector(ci, kSubscriptionSendSelect);
}
inline ComponentResult SubscriptionSetBookmark(ComponentInstance ci, FourCC kind, const CGBookmarkRecord* record) {
  return CallComponentSelector(ci, kSubscriptionSetBookmarkSelect, kind, record);
}
inline ComponentResult SubscriptionSetCallback(ComponentInstance ci, CGDataProc proc, void* refCon) {
  return CallComponentSelector(ci, kSubscriptionSetCallbackSelect, proc, refCon);
}
inline ComponentResult SubscriptionGetCallback(ComponentInstance ci, CGDataProc* proc, void** refCon) {
  return CallComponentSelector(ci, kSubscriptionGetCallbackSelect, proc, refCon);
}
