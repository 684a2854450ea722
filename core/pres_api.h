// The streaming API routines about presentations: they find the
// presentation (and check the stream), keep a presentation-wide copy of
// the display settings for stream 0 and mirror it into the view, keep the
// play state, and pass the call to the conductor selector of the same
// meaning. Play-state failures reach the client as notifications and the
// routine answers 0.
#pragma once

#include <cstdint>

#include "core/presentation.h"

// The status-text request of LMSPresGetStatusText ('sttx').
struct LMSPresStatusTextRequest {
  // The words a, c and d are as wide as a pointer, so each can hold either an address or a plain
  // number.
  uintptr_t a;
  FourCC set;  // 'set1' when 0
  uintptr_t result;
  uintptr_t c;
  uintptr_t d;
};

// The instance belongs to the presentation: FreeRecord closes it when the last hold is gone. A
// caller must not close it or use it after the disposal.
ComponentInstance LMSPresGetConductor(uint32_t p);                                             // 5
// An instance leads back to one presentation at most, because OpenAndInitialise opens a fresh one
// and refuses a record that already has one.
uint32_t LMSPresFindByConductor(ComponentInstance conductor);                                  // 6
LMSErr LMSPresInvalidate(uint32_t p, HostRgnHandle region);                                    // 8
LMSErr LMSPresSetFlags(uint32_t p, uint32_t value, uint32_t mask);                             // 9
LMSErr LMSPresGetFlags(uint32_t p, uint32_t* outFlags);                                        // 10
// The time base is made with the record in MakeRecord and disposed in FreeRecord, so it must not
// be used after the presentation is gone.
LMSErr LMSPresGetTimeBase(uint32_t p, HostTimeBase* outTimeBase);                              // 11
// Units per second. It is kPresTimeScale unless the creation parameters gave one that is not 0; at
// a scale of 600, for example, a time of 1500 is 2.5 seconds.
LMSErr LMSPresGetTimeScale(uint32_t p, uint32_t* outScale);                                    // 12
LMSErr LMSPresSetInfo(uint32_t p, uint32_t s, FourCC selector, void* value);                   // 13
LMSErr LMSPresGetInfo(uint32_t p, uint32_t s, FourCC selector, void* out);                     // 14
LMSErr LMSPresHasCharacteristic(uint32_t p, uint32_t s, FourCC characteristic, uint8_t* outHas);  // 15
// The proc often runs in the middle of a conductor call and may dispose the presentation there.
// Code that calls it must hold the record and look at its unlinked state afterwards.
LMSErr LMSPresSetNotificationProc(uint32_t p, LMSPresNotificationProc proc, uintptr_t refcon);  // 16
LMSErr LMSPresGetNotificationProc(uint32_t p, LMSPresNotificationProc* outProc, uintptr_t* outRefcon);  // 17
LMSErr LMSPresPreview(uint32_t p, uint32_t s, const int64_t* time, Fixed rate, uint32_t flags);  // 18
// Thirty-two bits hold at most 4294967295 units of time; LMSPresPreroll takes a 64-bit time by
// address for longer ones. The outcome arrives later as kConductorNotePrerolled, which moves the
// play state from kPresPrerolling to kPresPrerolled or, on an error, to kPresIdle.
LMSErr LMSPresPreroll32(uint32_t p, uint32_t s, uint32_t time, Fixed rate, uint32_t flags);      // 19
// Playing begins only with the conductor's kConductorNoteStarted. If the play state is then still
// kPresStartRequested, BeginPlaying sets the time base and the conductor to kFixed1.
LMSErr LMSPresStart(uint32_t p, uint32_t s, uint32_t flags);                                     // 20
LMSErr LMSPresSetTime32(uint32_t p, uint32_t time);                                              // 22
LMSErr LMSPresStop(uint32_t p, uint32_t s, uint32_t flags);                                      // 23
LMSErr LMSPresNewStream(uint32_t p, FourCC dataType, void* data, uint32_t size, uint32_t flags,
                        uint32_t* outStream);                                                    // 24
// The stream id is enough, since ids come from LMSNewUniqueID and LMSPresFindByStream searches the
// stream list of each presentation.
LMSErr LMSPresDisposeStream(uint32_t s, uint32_t flags);                                         // 25
uint32_t LMSPresGetStreamCount(uint32_t p);                                                      // 26
// Positions in the stream list run from 1 to the count. They can change when a stream goes away,
// so keep ids and not positions.
uint32_t LMSPresGetIndexedStream(uint32_t p, uint32_t index);                                    // 27
uint32_t LMSPresGetStreamPresentation(uint32_t s);                                               // 28
// A stream starts with handler 0. SetStreamHandler fills it in when the conductor reports one, so
// 0 can simply mean not yet.
ComponentInstance LMSPresGetStreamHandler(uint32_t s);                                           // 29
// A new presentation starts enabled; MakeRecord sets the flag to 1.
LMSErr LMSPresSetEnable(uint32_t p, uint32_t s, uint8_t enable);                                 // 30
LMSErr LMSPresGetEnable(uint32_t p, uint32_t s, uint8_t* outEnable);                             // 31
// A new presentation starts with this on as well, set beside the enable flag in MakeRecord.
LMSErr LMSPresSetPresenting(uint32_t p, uint32_t s, uint8_t presenting);                         // 32
LMSErr LMSPresGetPresenting(uint32_t p, uint32_t s, uint8_t* outPresenting);                     // 33
// The kept copy also serves a view that is attached later: LMSPresSetView pushes it when the
// mirror is on.
LMSErr LMSPresSetGraphicsPort(uint32_t p, uint32_t s, HostPort port, HostDevice device);         // 34
LMSErr LMSPresGetGraphicsPort(uint32_t p, uint32_t s, HostPort* outPort, HostDevice* outDevice);  // 35
LMSErr LMSPresSetClip(uint32_t p, uint32_t s, HostRgnHandle region);                             // 36
LMSErr LMSPresGetClip(uint32_t p, uint32_t s, HostRgnHandle region);                             // 37
LMSErr LMSPresSetMatrix(uint32_t p, uint32_t s, const HostMatrix* matrix);                       // 38
LMSErr LMSPresGetMatrix(uint32_t p, uint32_t s, HostMatrix* outMatrix);                          // 39
// Width and height are 16.16 numbers: 320 is passed as 320 * 65536, or 0x01400000.
LMSErr LMSPresSetDimensions(uint32_t p, uint32_t s, Fixed width, Fixed height);                  // 40
LMSErr LMSPresGetDimensions(uint32_t p, uint32_t s, Fixed* outWidth, Fixed* outHeight);          // 41
LMSErr LMSPresSetGraphicsMode(uint32_t p, uint32_t s, uint16_t mode, const HostRGBColor* color);  // 42
LMSErr LMSPresGetGraphicsMode(uint32_t p, uint32_t s, uint16_t* outMode, HostRGBColor* outColor);  // 43
LMSErr LMSPresGetStreamPicture(uint32_t p, uint32_t s, Handle* outPicture);                      // 44
LMSErr LMSPresSetVolumes(uint32_t p, uint32_t s, int16_t left, int16_t right);                   // 45
LMSErr LMSPresGetVolumes(uint32_t p, uint32_t s, int16_t* outLeft, int16_t* outRight);           // 46
LMSErr LMSPresOp904Short(uint32_t p, uint32_t s, uintptr_t a, uintptr_t b, uintptr_t c);         // 47
LMSErr LMSPresOp905(uint32_t p, uint32_t s, uintptr_t a, uintptr_t b);                           // 48
LMSErr LMSPresGetDescription(uint32_t p, uint32_t s, Handle* outDescription, uint32_t flags);    // 49
LMSErr LMSPresOp900(uint32_t p, uint32_t s, uintptr_t a, uintptr_t b);                           // 50
LMSErr LMSPresOp901(uint32_t p, uint32_t s, uintptr_t a, uintptr_t b);                           // 51
// A view the presentation made for itself is disposed with it or when another view replaces it, so
// the id can go stale.
LMSErr LMSPresGetPresenter(uint32_t p, uint32_t* outView);                                       // 84
// The rate is 16.16: kFixed1 is normal speed, 0x8000 half speed and 0 stands still. A new record
// starts with kFixed1.
LMSErr LMSPresSetRate(uint32_t p, Fixed rate, uint32_t flags);                                   // 85
LMSErr LMSPresGetRate(uint32_t p, Fixed* outRate);                                               // 86
LMSErr LMSPresSetStreamFlags(uint32_t p, uint32_t s, uint32_t value, uint32_t mask);             // 87
LMSErr LMSPresGetStreamFlags(uint32_t p, uint32_t s, uint32_t* outFlags);                        // 88
LMSErr LMSPresSetPresenterFlags(uint32_t p, uint32_t value, uint32_t mask);                      // 134
LMSErr LMSPresSetStreamTimePair(uint32_t p, uint32_t s, const int64_t* a, const int64_t* b);     // 160
LMSErr LMSPresGetStreamTimePair(uint32_t p, uint32_t s, int64_t* a, int64_t* b);                 // 161
LMSErr LMSPresPreroll(uint32_t p, uint32_t s, const int64_t* time, Fixed rate, uint32_t flags);  // 162
LMSErr LMSPresSetTime(uint32_t p, const int64_t* time);                                          // 163
LMSErr LMSPresOp904(uint32_t p, uint32_t s, uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d,
                    uintptr_t e);                                                                // 182
LMSErr LMSPresOp902(uint32_t p, uint32_t s);                                                     // 191
LMSErr LMSPresOp903(uint32_t p, uint32_t s, uintptr_t a, uintptr_t b);                           // 192
LMSErr LMSPresNotImplemented(uintptr_t, uintptr_t, uintptr_t, uintptr_t);                        // 193
LMSErr LMSPresGetStatusText(uint32_t p, uint32_t s, uintptr_t a, FourCC set, uintptr_t* outResult, uintptr_t c,
                            uintptr_t d);                                                        // 194
LMSErr LMSPresGetPropertyInfo(uint32_t p, uint32_t s, FourCC propClass, FourCC propId, FourCC* outType,
                              uint32_t* outSize, uint32_t* outFlags);                            // 204
LMSErr LMSPresGetProperty(uint32_t p, uint32_t s, FourCC propClass, FourCC propId, uint32_t size, void* value,
                          uint32_t* outSize);                                                    // 205
LMSErr LMSPresSetProperty(uint32_t p, uint32_t s, FourCC propClass, FourCC propId, uint32_t size,
                          const void* value);                                                    // 206

// Called by the streaming media handler.
LMSErr LMSPresSetDrawTarget(uint32_t p, uint32_t s, HostVisualContext target);
// FreeRecord releases the target when drawTargetRetained is set. A caller that needs it longer
// than the presentation must hold a reference of its own.
LMSErr LMSPresGetDrawTarget(uint32_t p, uint32_t s, HostVisualContext* outTarget);
