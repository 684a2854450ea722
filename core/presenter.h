// Presentation views: the area in which presentations appear. A view
// holds where and how they are drawn (port and device or a retained draw
// target, clip, matrix, size, graphics mode, volumes), shows the wait movie
// while a presentation starts and draws status and error lines over the
// picture (core/view_status.h). Views are addressed by unique ids and kept
// in the library's view list; every routine runs on the host's calling
// thread.
#pragma once

#include <cstdint>

#include "core/dyn_array.h"
#include "core/media_params.h"
#include "core/wait_movie.h"
#include "platform/host/host_types.h"

struct OffscreenState;

// View flags.
constexpr uint32_t kPresenterNoStatus = 0x1;
constexpr uint32_t kPresenterNoError = 0x2;
constexpr uint32_t kPresenterNoWaitMovie = 0x4;
constexpr uint32_t kPresenterFlvd = 0x8;                // wait movie 'flvd' switch, offscreen flag
constexpr uint32_t kPresenterKeepOwnParams = 0x10000;   // presentations do not take the view's parameters
constexpr uint32_t kPresenterIomdOn = 0x10000000;       // in a value: the wait movie's 'iomd' switch on

// The frame handed to a draw-complete procedure.
struct LMSPresenterFrame {
  uint32_t reserved0;  // 0
  FourCC type;         // 'vide'
  uint32_t sequence;   // the frame description sequence
  HostImageDescriptionHandle description;  // of the offscreen pixel map
  void* pixels;        // the offscreen's first pixel
  int32_t dataSize;    // from the description
  uint32_t reserved[3];
};
using LMSPresenterFrameProc = LMSErr (*)(LMSPresenterFrame* frame, uintptr_t refCon);

struct LMSPresenterDrawComplete {
  uintptr_t firstWord;
  LMSPresenterFrameProc proc;  // null: none
  uintptr_t refCon;
};

struct LMSPresenterRecord {
  LMSPresenterRecord* next;
  uint32_t id;
  uint8_t listReady;
  DynArray attached;  // u32 presentation ids
  uint32_t flags;
  uint8_t redraw;
  Str255 statusText1;
  Str255 statusText2;
  uint32_t statusCode1;
  uint32_t statusCode2;
  int32_t errorCode;
  char errorText[64];
  uint32_t statusTime;
  uint8_t secondTextShown;
  uint8_t hasVisual;
  uint8_t running;
  uint8_t started;
  uint8_t offscreenDrawing;
  uint8_t visible;
  OffscreenState* offscreen;
  HostGWorld offscreenWorld;
  HostPixMapHandle offscreenPixMap;
  HostRect viewRect;
  Handle editList;  // the view's own copy of the attached presentation's edit list, or null
  uint8_t waitMovieEnabled;
  uint8_t waitMovieReady;
  LMSWaitMovieState waitMovie;
  MediaParams params;
  HostVisualContext drawTarget;  // retained, or null
  LMSPresenterDrawComplete drawComplete;
  HostImageDescriptionHandle imageDescription;
  uint32_t frameSequence;
};

// What a view asks of the presentations attached to it. The presentation
// core installs it; until then a view treats its presentations as having
// no picture and not running.
struct LMSPresentationLink {
  void (*setView)(uint32_t presentation, uint32_t view);  // view 0: none
  void (*setTakesViewParams)(uint32_t presentation, bool takes);
  Handle (*copyEditList)(uint32_t presentation);  // a copy the caller owns, or null
  bool (*hasVisual)(uint32_t presentation);       // answers 'eyes'
  bool (*isRunning)(uint32_t presentation);       // its time base rate is above 0
};
void LMSPresenterSetPresentationLink(const LMSPresentationLink* link);

// ---- lmsd routines -----------------------------------------------------------
LMSErr LMSNewPresenter(uint32_t flags, uint32_t* outID);                              // 61
LMSErr LMSDisposePresenter(uint32_t view);                                            // 62
LMSErr LMSPresenterAddPresentation(uint32_t view, uint32_t presentation);             // 63
LMSErr LMSPresenterRemovePresentation(uint32_t view, uint32_t presentation);          // 64
LMSErr LMSPresenterRemoveAllPresentations(uint32_t view);                             // 65
LMSErr LMSPresenterGetIndexedPresentation(uint32_t view, uint32_t index, uint32_t* outID);  // 67
LMSErr LMSPresenterInvalidate(uint32_t view, HostRgnHandle region);                   // 69
LMSErr LMSPresenterSetFlags(uint32_t view, uint32_t value, uint32_t mask);            // 70
LMSErr LMSPresenterGetFlags(uint32_t view, uint32_t* outFlags);                       // 71
LMSErr LMSPresenterSetInfo(uint32_t view, FourCC selector, void* data);               // 72
LMSErr LMSPresenterSetGraphicsPort(uint32_t view, HostPort port, HostDevice device);  // 74
LMSErr LMSPresenterGetGraphicsPort(uint32_t view, HostPort* outPort, HostDevice* outDevice);  // 75
LMSErr LMSPresenterSetClip(uint32_t view, HostRgnHandle clip);                        // 76
LMSErr LMSPresenterGetClip(uint32_t view, HostRgnHandle* inOutRegion);                // 77
LMSErr LMSPresenterSetMatrix(uint32_t view, const HostMatrix* matrix);                // 78
LMSErr LMSPresenterGetMatrix(uint32_t view, HostMatrix* outMatrix);                   // 79
LMSErr LMSPresenterSetDimensions(uint32_t view, Fixed width, Fixed height);           // 80
LMSErr LMSPresenterGetDimensions(uint32_t view, Fixed* outWidth, Fixed* outHeight);   // 81
LMSErr LMSPresenterSetVolumes(uint32_t view, int16_t left, int16_t right);            // 82
LMSErr LMSPresenterGetVolumes(uint32_t view, int16_t* outLeft, int16_t* outRight);    // 83
LMSErr LMSPresenterGetWaitMoviePicture(uint32_t view, HostPicHandle* outPicture);     // 128
uint32_t LMSPresenterCountPresentations(uint32_t view);                               // 133
LMSErr LMSPresenterSetGraphicsMode(uint32_t view, int16_t mode, const HostRGBColor* color);  // 142
LMSErr LMSPresenterGetGraphicsMode(uint32_t view, int16_t* outMode, HostRGBColor* outColor);  // 143
LMSErr LMSPresenterSetDrawCompleteProc(uint32_t view, const LMSPresenterDrawComplete* proc);  // 144
LMSErr LMSPresenterSetDrawTarget(uint32_t view, HostVisualContext target);            // 213

// ---- used by the presentation core ------------------------------------------
LMSErr LMSNewPresenterWithPresentation(uint32_t presentation, Handle editList, uint32_t flags, uint32_t* outID);
LMSErr LMSPresenterDetachPresentation(uint32_t view, uint32_t presentation);
// The view keeps its own copy of the edit list (null forgets it).
LMSErr LMSPresenterSetEditList(uint32_t view, Handle editList);
LMSErr LMSPresenterPrepareWaitMovie(uint32_t view);
LMSErr LMSPresenterUpdateVisual(uint32_t view);

// ---- shared with the drawing side ------------------------------------------
LMSPresenterRecord* LMSPresenterFind(uint32_t view);
// Builds the offscreen when offscreen drawing is on, none exists and the
// view is visible; a failure switches offscreen drawing off.
void LMSPresenterPrepareOffscreen(LMSPresenterRecord* view);
