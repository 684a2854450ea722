// Presentations: the library's handle on one streamed program. A
// presentation is made from typed data (a file, an alias, a description
// container, a data reference or any data a presentation importer or a
// conductor understands), finds the component that handles it, opens and
// initialises its conductor, owns a time base, a view unless told
// otherwise, and the list of its streams. Clients address it by a 32-bit
// id.
//
// Records live in the library's presentation list. Every routine that
// calls out (to a conductor, a view or the client) holds the record for the
// length of the call: a client may dispose the presentation from inside a
// notification, which unlinks it at once (lookups fail from then on) and
// frees it when the last holder lets go.
#pragma once

#include <cstdint>

#include "control/conductor.h"
#include "core/dyn_array.h"
#include "core/log_ref.h"
#include "core/media_params.h"
#include "platform/host/host_types.h"

struct WaitTimeRecord;

// Presentation flags.
constexpr uint32_t kPresFlagReceive = 0x20000;
constexpr uint32_t kPresFlagSend = 0x10000;
constexpr uint32_t kPresFlagNoView = 0x8;

// Typed data kinds known to the presentation itself.
constexpr FourCC kPresDataFileSpec = FCC("fspc");
constexpr FourCC kPresDataAlias = FCC("alis");
constexpr FourCC kPresDataContainer = FCC("lmac");
constexpr FourCC kPresDataContainerAtom = FCC("lmat");
constexpr FourCC kPresDataDataRef = FCC("dref");

// Components a presentation may choose.
constexpr FourCC kPresImporterType = FCC("simp");
constexpr int16_t kPresImporterImportDataSelect = 0x500;

// Notification codes of the presentation itself.
constexpr FourCC kPresNoteNew = FCC("nprs");
constexpr FourCC kPresNoteDone = FCC("pdon");

// Play states.
enum : uint32_t {
  kPresIdle = 0,
  kPresPreviewing = 1,
  kPresPrerolling = 2,
  kPresPrerolled = 3,
  kPresStartRequested = 4,
  kPresPlaying = 5,
};

// How deep descriptions may hand their data on to further descriptions.
constexpr int kPresMaxNesting = 4;

// The client's procedure: (error, code, parameter, refcon); its result is
// not used.
using LMSPresNotificationProc = ConductorNotificationProc;

struct LMSPresStreamPair {
  uint32_t streamId;
  ComponentInstance handler;  // 0 until announced
};
static_assert(sizeof(LMSPresStreamPair) == 8);

struct LMSPresDurationRecord {
  uint32_t zero;
  uint32_t timeScale;
  int64_t duration;
};
static_assert(sizeof(LMSPresDurationRecord) == 16);

constexpr size_t kPresStatusTextSize = 32;  // 31 characters and a NUL

struct LMSPresentationRecord {
  LMSPresentationRecord* next;
  uint32_t id;
  ComponentInstance conductor;
  FourCC dataType;
  DynArray streams;  // LMSPresStreamPair
  LMSPresNotificationProc proc;
  uintptr_t refcon;
  Handle description;  // private copy of the container made from, or null
  uint32_t flags;
  HostTimeBase timeBase;
  uint32_t timeScale;
  MediaParams params;
  HostVisualContext drawTarget;
  uint8_t drawTargetRetained;
  uint8_t enabled;
  uint8_t presenting;
  Fixed rate;
  uintptr_t masterClock;
  uint32_t clockOwner;
  uint8_t durationArmed;
  uint8_t durationKnown;
  HostTimeCallback durationCallback;
  LMSPresDurationRecord duration;
  uint32_t playState;
  uint8_t viewOwned;
  uint32_t view;
  uint8_t mirror;
  char statusText1[kPresStatusTextSize];
  char statusText2[kPresStatusTextSize];
  Handle editList;
  WaitTimeRecord* waitTime;  // retained, or null
  uint64_t waitStart;        // microseconds
  uint32_t waitTimeMs;
  uint32_t waitCapMs;
  uint8_t waiting;
  uint8_t capArmed;
  uint8_t waitFinished;
  // Packet logging, set up at creation; the log is released at disposal
  // when the presentation made it.
  LogRef packetLog;
  uint8_t packetLogOwned;
  // Keep-alive: calls in progress, and whether the record left the list.
  uint32_t holds;
  uint8_t unlinked;
};

// Holds a listed record for the length of a call (empty when the id is not
// listed); the record is freed when it was disposed and the last holder
// lets go.
class LMSPresHold {
 public:
  LMSPresHold() = default;
  explicit LMSPresHold(LMSPresentationRecord* p);
  ~LMSPresHold();
  LMSPresHold(const LMSPresHold&) = delete;
  LMSPresHold& operator=(const LMSPresHold&) = delete;
  // Lets go of the record held so far and holds p instead.
  void Reset(LMSPresentationRecord* p = nullptr);
  LMSPresentationRecord* get() const { return p_; }
  LMSPresentationRecord* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // True while the record is still listed (not disposed meanwhile).
  bool alive() const { return p_ != nullptr && p_->unlinked == 0; }

 private:
  LMSPresentationRecord* p_ = nullptr;
};

// The caller's creation block.
struct LMSNewPresentationParams {
  uint32_t version;  // 1 or 2
  Handle editList;   // copied, or null
  uint32_t flags;
  uint32_t timeScale;          // 0: 600
  const MediaParams* params;   // deep-copied, or null
  LMSPresNotificationProc proc;
  uintptr_t refcon;
  uintptr_t reserved;
  WaitTimeRecord* waitTime;  // retained; read from version 2
};

// The two words that go with typed data.
struct LMSPresDataInfo {
  uint32_t size;
  uintptr_t second;
};

// The record of LMSNewPresentationFromRecord.
struct LMSNewPresentationRecordParams {
  FourCC dataType;
  void* data;
  uint32_t size;
  Handle editList;
  uint32_t flags;
  uint32_t timeScale;
  const MediaParams* params;
  LMSPresNotificationProc proc;
  uintptr_t refcon;
};

// The data of a 'dref' creation.
struct LMSPresDataRef {
  FourCC dataRefType;
  Handle dataRef;
};

// ---- lmsd routines -----------------------------------------------------------
LMSErr LMSNewPresentationFromRecord(const LMSNewPresentationRecordParams* record, uint32_t* outID);  // 3
LMSErr LMSDisposePresentation(uint32_t id, uint32_t flags);                                          // 4
LMSErr LMSNewPresentationFromFile(const HostFileSpec* file, const LMSNewPresentationParams* params,
                                  uint32_t* outID);  // 183
LMSErr LMSNewPresentationFromDataRef(Handle dataRef, FourCC dataRefType, const LMSNewPresentationParams* params,
                                     uint32_t* outID);  // 184
LMSErr LMSNewPresentation(FourCC dataType, void* data, const LMSPresDataInfo* info,
                          const LMSNewPresentationParams* params, uint32_t* outID);  // 189

// ---- shared with the notification and API sides -------------------------------
// The listed record with that id, or null.
LMSPresentationRecord* LMSPresFind(uint32_t id);
// The listed presentation whose stream list holds stream, or null.
LMSPresentationRecord* LMSPresFindByStream(uint32_t stream);
// The 1-based index of stream in p's list, 0 when absent.
uint32_t LMSPresStreamIndex(const LMSPresentationRecord* p, uint32_t stream);
// The ids of the listed presentations, head first (for walks that call
// out).
uint32_t LMSPresListIDs(uint32_t* out, uint32_t capacity);
uint32_t LMSPresListCount();

// The new-stream operation: a new id appended as {id, 0}, then NewStream on
// conductor (0: the presentation's). On failure the pair is removed and
// *outStream is 0.
LMSErr LMSPresMakeStream(LMSPresentationRecord* p, FourCC dataType, void* data, uint32_t size,
                         ComponentInstance conductor, uint32_t flags, uint32_t* outStream);

// Sets p's view (0: none) and whether it owns it; an owned view it had is
// detached and disposed. With the mirror flag the display settings are
// pushed into the new view.
void LMSPresSetView(LMSPresentationRecord* p, uint32_t view, bool owned);
// Sets the mirror flag; going on with a view pushes the settings.
void LMSPresSetMirror(uint32_t id, bool on);
// Pushes port, clip, graphics mode, matrix, size and volumes into the view.
void LMSPresPushDisplaySettings(LMSPresentationRecord* p);

// The client's procedure with the client's refcon, when there is one.
void LMSPresNotifyClient(LMSPresentationRecord* p, int32_t error, FourCC code, void* param);

// Whether a component of that type and subtype is registered.
bool LMSPresComponentRegistered(FourCC type, FourCC subType);
