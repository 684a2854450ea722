// The host library's own entry points for the programs that run it (the
// command-line host and the tests): loading an extension library,
// configuring host values and the clock, and looking at what the host
// holds. These are plain exports of "Lumaro.lms"; the streaming library
// never calls them (it reaches the host only through the dispatcher).
#pragma once

#include "platform/host/host_abi.h"

#define LUMARO_EXPORT extern "C" __attribute__((visibility("default")))

// The three entries the streaming library binds to.
LUMARO_EXPORT int32_t theLumaroDispatcher(uint32_t selector, void* frame);
LUMARO_EXPORT ComponentResult _CallComponent(ComponentInstance ci, ComponentParameters* params);
LUMARO_EXPORT ComponentResult _CallComponentFunctionWithStorage(void* storage, ComponentParameters* params,
                                                                ComponentFunction routine);

// Loads an extension library the way the framework does at start-up:
// opens its resource file ("<path without extension>.lmres"), makes it the
// current resource file, loads the library (Windows path or POSIX path),
// calls its "LMSInstallTraps" and stores that result in *outInstallResult.
// Returns 0, or an error when the library or its entry cannot be loaded.
LUMARO_EXPORT LMSErr LumaroHost_LoadExtension(const char* libraryPath, int16_t* outInstallResult);

// Host values ('lmim' defaults to the host's own packed version).
LUMARO_EXPORT void LumaroHost_SetSystemValue(FourCC selector, int32_t value);
// Makes HostGetSystemValue('lmim') fail with err (0 restores it).
LUMARO_EXPORT void LumaroHost_FailSystemValue(FourCC selector, LMSErr err);
// The next routine-table installation answers result instead of
// installing (0 restores normal behaviour).
LUMARO_EXPORT void LumaroHost_SetTrapInstallResult(LMSErr result);
// The record installed under tag, or null.
LUMARO_EXPORT const LMSTrapInstallRecord* LumaroHost_InstalledTable(FourCC tag);
// Answer of host routine 0x1d0059 (default true).
LUMARO_EXPORT void LumaroHost_SetMayDropReference(bool answer);
// Answer of HostMayPromptUser (default false: nothing may ask the user).
LUMARO_EXPORT void LumaroHost_SetMayPromptUser(bool answer);

// Clock: by default ticks and microseconds follow CLOCK_MONOTONIC. A
// manual clock stays where it is set until set again.
LUMARO_EXPORT void LumaroHost_SetManualClock(bool manual, uint64_t microseconds);
LUMARO_EXPORT void LumaroHost_AdvanceClock(uint64_t microseconds);
// Wall clock (the foundation library's absolute time): by default the
// system's real time. A manual wall clock stays at the absolute time set
// (seconds since 2001-01-01 00:00:00 GMT) until set or advanced again.
LUMARO_EXPORT void LumaroHost_SetManualWallClock(bool manual, double absoluteTime);
LUMARO_EXPORT void LumaroHost_AdvanceWallClock(double seconds);

// Registers a component whose dispatch entry is given directly (tests).
LUMARO_EXPORT Component LumaroHost_RegisterComponent(const ComponentDescription* desc,
                                                     ComponentDispatchProc entry, const char* name,
                                                     uint32_t version);
LUMARO_EXPORT void LumaroHost_UnregisterAll();
// The same, placed before every registration made so far, so that opening
// the default component of its type and subtype finds it first.
LUMARO_EXPORT Component LumaroHost_RegisterComponentFirst(const ComponentDescription* desc,
                                                          ComponentDispatchProc entry, const char* name,
                                                          uint32_t version);
// Gives a registration a public resource (type, id) with these bytes (a
// copy), replacing what its resource file holds; false for an unknown
// component.
LUMARO_EXPORT bool LumaroHost_SetPublicResource(Component comp, FourCC type, int16_t id, const void* data,
                                                int32_t size);
// Trace points written so far (HostTracePoint).
LUMARO_EXPORT int32_t LumaroHost_TracePointCount();

struct LumaroComponentInfo {
  Component component;
  ComponentDescription desc;
  uint32_t version;
  char name[64];
  char entryName[96];
};
// Registered components in registration order: count, and the i-th.
LUMARO_EXPORT int32_t LumaroHost_ComponentCount();
LUMARO_EXPORT bool LumaroHost_ComponentAt(int32_t index, LumaroComponentInfo* out);
// Open instances (all components).
LUMARO_EXPORT int32_t LumaroHost_OpenInstanceCount();
// Component calls (entries run, delegation included) made so far on the
// calling thread.
LUMARO_EXPORT uint64_t LumaroHost_ComponentCallCount();

// Selectors that reached the dispatcher without a routine: how many
// distinct ones were seen (each is logged once to stderr).
LUMARO_EXPORT int32_t LumaroHost_UnknownSelectorCount();

// Missing components reported through HostReportMissingComponent: how
// many, and the i-th (type, name cut to its buffer, flags).
LUMARO_EXPORT int32_t LumaroHost_MissingComponentReportCount();
LUMARO_EXPORT bool LumaroHost_MissingComponentReportAt(int32_t index, FourCC* outType, char* name, uint32_t nameSize,
                                                       uint32_t* outFlags);

// Preferences and debug keys of the current stand-in root. A key set
// here is written to <root>/prefs/debug_keys.txt (a null value removes
// it); LMS_DEBUG_<key> environment variables still take precedence.
LUMARO_EXPORT void LumaroHost_SetDebugKey(const char* key, const char* value);
// Host settings (HostGetSetting) of the current stand-in root, stored
// beside the debug keys; a null value returns the setting to the host's
// default ('kges' 'sprv' defaults to 1, others have none).
LUMARO_EXPORT void LumaroHost_SetSetting(FourCC settingClass, FourCC id, const char* value);
// True when HostRegisterThread announced that thread id.
LUMARO_EXPORT bool LumaroHost_IsThreadRegistered(uint32_t threadId);
// Removes every stored preference and the shared container's file.
LUMARO_EXPORT void LumaroHost_ClearPreferences();
// Atom containers made by the host and not yet disposed.
LUMARO_EXPORT int32_t LumaroHost_LiveAtomContainerCount();
// How many times the shared preference container was closed with save.
LUMARO_EXPORT int32_t LumaroHost_SharedPrefsSaveCount();

// The key map answered by HostGetKeyMap (16 bytes, all keys up unless a
// test holds some down): key code / 8 is the byte, key code % 8 the bit.
LUMARO_EXPORT void LumaroHost_SetKeyDown(uint8_t keyCode, bool down);

// The save-file prompt (HostAskForSaveFile) shows nothing: the responder
// answers it. It gets the prompt and the suggested name as the caller
// gave them (length-prefixed) and answers true with the chosen file, or
// false to cancel. Without a responder every prompt is cancelled.
typedef bool (*LumaroSaveFileResponder)(void* context, const unsigned char* prompt,
                                        const unsigned char* suggestedName, HostFileSpec* outFile);
LUMARO_EXPORT void LumaroHost_SetSaveFileResponder(LumaroSaveFileResponder responder, void* context);

// ---- image decompression -------------------------------------------------
// Pictures whose width or height (from a description or a bitstream)
// passes these are refused before anything is allocated for them
// (default 8192 x 8192; each side at least 16, at most 16384).
LUMARO_EXPORT void LumaroHost_SetMaxPictureSize(int32_t width, int32_t height);
// The out word every decode answers (default 0; a test sets the keep-
// frame-data bit with it).
LUMARO_EXPORT void LumaroHost_SetDecodeOutFlags(uint16_t flags);
// Sequences and sessions refuse frames with a frame time (-8974).
LUMARO_EXPORT void LumaroHost_SetRefuseTimedDecoding(bool refuse);

// What was put into a port (or handed to a visual context).
enum : uint32_t {
  kLumaroPictureDecoded = 1,   // a frame decoded and drawn at once
  kLumaroPictureTimed = 2,     // a timed frame drawn at its due time
  kLumaroPictureRedrawn = 3,   // the last picture drawn again
  kLumaroPictureSession = 4,   // a frame handed to a visual context
};
struct LumaroPictureEvent {
  uint32_t cause;
  const void* source;          // the sequence or session
  HostPort port;               // null for a session
  uint64_t hostMicros;         // host clock when drawn
  bool timed;
  int64_t dueValue;            // the frame time, when timed
  HostTimeScale dueScale;
  int64_t timeBaseValue;       // the frame time's base then, in dueScale
  int32_t frameNumber;
  int32_t width, height;       // of the decoded picture
  uint8_t planesMD5[16];       // of the decoded planes
};
using LumaroPictureObserver = void (*)(const LumaroPictureEvent* event, void* refcon);
// One observer (null removes it), called on the drawing thread.
LUMARO_EXPORT void LumaroHost_SetPictureObserver(LumaroPictureObserver observer, void* refcon);
// Shows what is due now (the same as HostTimeBaseTask's first step).
LUMARO_EXPORT void LumaroHost_RunPictureTask();
// Microseconds of host time until the earliest pending timed frame is
// due (0 when one is due now); false when none is pending on a running
// time base. A run loop sleeps no longer than this.
LUMARO_EXPORT bool LumaroHost_NextPictureDue(uint64_t* outMicros);

// Visual contexts: draw targets of decompression sessions that keep what
// they were given.
enum : uint32_t { kLumaroVisualRefuseTimed = 1 };
struct LumaroVisualContextState {
  int32_t frames;              // frames received
  int32_t lastFrameNumber;
  bool lastTimed;
  int64_t lastDueValue;
  uint64_t lastHostMicros;
  int32_t width, height;
  uint8_t planesMD5[16];
};
LUMARO_EXPORT HostVisualContext LumaroHost_NewVisualContext(uint32_t flags);
LUMARO_EXPORT void LumaroHost_DisposeVisualContext(HostVisualContext context);
LUMARO_EXPORT bool LumaroHost_VisualContextState(HostVisualContext context, LumaroVisualContextState* out);

// ---- sound output --------------------------------------------------------
// Where sound channels made from now on play: a WAV file at path (the
// first channel made; later ones "<path without .wav>-2.wav" and so on),
// each with a "<file>.csv" log beside it of every command and every idle
// span, or, with a null path, a null sink with the same pacing (default).
// A channel's WAV is its clock's timeline: time zero is the first sound's
// start, idle spans are zeros, and it keeps the first sound's rate,
// channel count and sample size (later forms are converted).
LUMARO_EXPORT void LumaroHost_SetSoundOutput(const char* wavPath);
// Frames per hardware period of channels made from now on (default 1024).
LUMARO_EXPORT void LumaroHost_SetSoundHardwareFrames(int32_t frames);
// The sound version the host answers from now on (0: its own, 4.0).
LUMARO_EXPORT void LumaroHost_SetSoundVersion(uint32_t version);
// Waits (at most timeoutMs) until every channel's worker has done all it
// can at the present clock time; true when they all have.
LUMARO_EXPORT bool LumaroHost_SoundSettle(int32_t timeoutMs);

struct LumaroSoundStats {
  int32_t channelsMade;        // channels made since the process started
  int32_t commandsStarted;     // scheduled sounds begun
  int32_t completions;         // completion procedures called
  int64_t framesWritten;       // output frames, idle spans included
  int32_t idleSpans;           // spans with nothing to play
  int64_t idleFrames;
  int64_t skippedFrames;       // input frames of late starts passed over
  int32_t queueFull;           // commands refused for a full queue
  int32_t rate, channels, bits;  // of the output (0 before the first sound)
  int64_t firstStartMicros;    // clock time of output frame 0
};
// The figures of the channel made last (live or disposed); false before
// any channel was made.
LUMARO_EXPORT bool LumaroHost_LastSoundChannelStats(LumaroSoundStats* out);

// ---- the movie model (movie_model.cpp, movie_player.cpp) ---------------------
// The listener that HostMovieExecuteActions hands a movie's actions to
// (movie null: every movie without one of its own).
LUMARO_EXPORT void LumaroHost_SetActionListener(HostMovie movie, HostActionListener listener, uintptr_t refcon);
// Idle managers: what the media handler last asked for.
enum : int { kLumaroIdleNone = 0, kLumaroIdleNow = 1, kLumaroIdleLater = 2, kLumaroIdleStopped = 3 };
LUMARO_EXPORT HostIdleManager LumaroHost_NewIdleManager();
LUMARO_EXPORT void LumaroHost_DisposeIdleManager(HostIdleManager manager);
// The state, and for "later" the tick it is due at.
LUMARO_EXPORT int LumaroHost_IdleManagerState(HostIdleManager manager, uint32_t* outDeadline);
LUMARO_EXPORT void LumaroHost_ClearIdleManager(HostIdleManager manager);
// The media handler instance of a media (HostMediaGetHandler answers it).
LUMARO_EXPORT void LumaroHost_SetMediaHandler(HostMedia media, ComponentInstance handler);
// The next n sample fetches answer that the data are not there yet.
LUMARO_EXPORT void LumaroHost_SetMissingSampleData(int32_t fetches);
LUMARO_EXPORT bool LumaroHost_AddTrackReference(HostTrack from, FourCC type, HostTrack to);
// The media's input map from now on (a copy; null for none).
LUMARO_EXPORT bool LumaroHost_SetInputMap(HostMedia media, HostAtomContainer map);
LUMARO_EXPORT int32_t LumaroHost_MovieBracketDepth(HostMovie movie);
// HostCall_20269 calls for the movie so far.
LUMARO_EXPORT int32_t LumaroHost_MovieClockChanges(HostMovie movie);
LUMARO_EXPORT bool LumaroHost_MovieIsActive(HostMovie movie);
// The size of a movie property (its bytes copied to out, at most
// capacity), or -1 when it was never set.
LUMARO_EXPORT int32_t LumaroHost_MovieProperty(HostMovie movie, FourCC propClass, FourCC propID, void* out,
                                              int32_t capacity);
LUMARO_EXPORT int32_t LumaroHost_MovieDefaultDataRef(HostMovie movie, FourCC* outType, char* out, int32_t capacity);
// A track's segments (movie time; duration >= 0x7fffffff indefinite;
// media time -1 for an empty segment): how many, the first capacity of
// them copied.
struct LumaroTrackEdit {
  int64_t start, duration, mediaTime;
  Fixed rate;
};
LUMARO_EXPORT int32_t LumaroHost_TrackEdits(HostTrack track, LumaroTrackEdit* out, int32_t capacity);
// Dimension changes of a track so far.
LUMARO_EXPORT uint32_t LumaroHost_TrackChanges(HostTrack track);
// The generic media handler's flags, and its calls of a selector so far.
LUMARO_EXPORT uint32_t LumaroHost_GenericMediaHandlerFlags(ComponentInstance ci);
LUMARO_EXPORT int32_t LumaroHost_GenericMediaHandlerCalls(ComponentInstance ci, int16_t selector);
// The object token the generic media handler answers for 'objt' 'tokn'
// (0 before it was asked).
LUMARO_EXPORT uintptr_t LumaroHost_GenericMediaHandlerToken(ComponentInstance ci);

// Scripting messages for a component's object-model entry (selector -16):
// a new message of the class and id, its parameters, and what the
// component put into the reply (the size, or -1 when it put nothing by
// that key) and set as the result (false when it set none).
LUMARO_EXPORT HostMessage LumaroHost_NewMessage(FourCC messageClass, FourCC id);
LUMARO_EXPORT void LumaroHost_DisposeMessage(HostMessage message);
LUMARO_EXPORT LMSErr LumaroHost_SetMessageParameter(HostMessage message, FourCC key, FourCC type, const void* data,
                                                    uint32_t size);
LUMARO_EXPORT int32_t LumaroHost_MessageReply(HostMessage message, FourCC key, FourCC* outType, void* out,
                                              int32_t capacity);
LUMARO_EXPORT bool LumaroHost_MessageResult(HostMessage message, int32_t* outResult);

// A track's metadata items (the count; the index-th, 1-based, into *out
// with its key, value and location cut to the record's buffers), and the
// references to them handed out and not yet released.
struct LumaroMetaDataItem {
  FourCC storage, keyFormat, dataType;
  int32_t keySize, valueSize, locationSize;
  uint8_t key[64];
  uint8_t value[256];
  char location[32];
};
LUMARO_EXPORT int32_t LumaroHost_TrackMetaData(HostTrack track, int32_t index, LumaroMetaDataItem* out);
LUMARO_EXPORT int32_t LumaroHost_MetaDataReferences(HostTrack track);

// ---- playing a movie (movie_player.cpp) ---------------------------------------
// Opens a URL as a movie through the first data handler for 'url '
// references that can use it; or a file (POSIX path) through the movie
// importer whose subtype is the file's extension (lower case, at most four
// characters, padded with spaces). The caller disposes of the movie.
LUMARO_EXPORT LMSErr LumaroHost_OpenMovieURL(const char* url, HostMovie* outMovie);
LUMARO_EXPORT LMSErr LumaroHost_OpenMovieFile(const char* posixPath, HostMovie* outMovie);

// A player drives the media handlers of a movie's streaming tracks the way
// the host does: it opens and initialises them, gives each an idle manager
// and a port of the track's size, idles the due ones, delivers their
// actions, and runs the movie commands those actions ask for after the
// handler's call has returned (never re-entrantly).
struct LumaroPlayer;
struct LumaroPlayerEvents {
  // A status (kind 12) or error (kind 28) action: answer 0 to take it, or
  // kErrNobodyTookAction to leave it to the view.
  LMSErr (*status)(const char* text, uint32_t value, void* refcon);
  // An 'open URL' action: the player never opens it.
  void (*url)(const char* text, void* refcon);
  void* refcon;
};
struct LumaroPlayerState {
  bool prerolled;       // the pre-preroll completed without an error
  bool started;         // the rate was set
  int32_t restarts;     // restarts run for 'ramv' actions
  int32_t stops;        // stops asked for by 'stmv' actions
  LMSErr lastError;     // code of the last error action (0: none)
  uint32_t errorTick;   // tick of that error action
  uint64_t draws;       // idle passes that drew
  LMSErr completionError;  // error given to the pre-preroll completion
  int32_t trackChanges; // 'ctrk' actions
};
// hints: given to every handler with 0x51c.
LUMARO_EXPORT LMSErr LumaroHost_NewPlayer(HostMovie movie, uint32_t hints, const LumaroPlayerEvents* events,
                                          LumaroPlayer** outPlayer);
LUMARO_EXPORT void LumaroHost_DisposePlayer(LumaroPlayer* player);
// Begins playing at movie time (600ths) and rate: a pre-preroll whose
// completion leads to preroll and start.
LUMARO_EXPORT LMSErr LumaroHost_PlayerStart(LumaroPlayer* player, HostTimeValue time, Fixed rate);
// One pass: due time-base callbacks, the due handlers' idle with their
// actions, then the queued movie commands. *outWaitMicros (may be null):
// how long the caller may wait before the next pass (the earliest idle
// deadline, 0 when a handler asked for idle at once).
LUMARO_EXPORT LMSErr LumaroHost_PlayerStep(LumaroPlayer* player, uint64_t* outWaitMicros);
// Stops: rate 0, then the handlers are deactivated (their presentations
// go). The caller keeps pumping for a moment so that goodbyes leave.
LUMARO_EXPORT void LumaroHost_PlayerStop(LumaroPlayer* player);
LUMARO_EXPORT void LumaroHost_PlayerGetState(const LumaroPlayer* player, LumaroPlayerState* out);
// The movie time now (600ths), the port of the first visual track (null
// when none), and the first streaming track's media handler.
LUMARO_EXPORT HostTimeValue LumaroHost_PlayerMovieTime(const LumaroPlayer* player);
LUMARO_EXPORT HostPort LumaroHost_PlayerPort(const LumaroPlayer* player);
LUMARO_EXPORT ComponentInstance LumaroHost_PlayerHandler(const LumaroPlayer* player);
// Stores the preference prefType as a container of one atom (atomType,
// id 1) holding size bytes.
LUMARO_EXPORT LMSErr LumaroHost_SetPreferenceAtom(FourCC prefType, FourCC atomType, const void* data, int32_t size);
// The pixels of a port; the host's ticks; a movie disposed of.
LUMARO_EXPORT HostPixMapHandle LumaroHost_PortPixMap(HostPort port);
LUMARO_EXPORT uint32_t LumaroHost_Ticks();
LUMARO_EXPORT void LumaroHost_DisposeMovie(HostMovie movie);
// ---- data handler services -----------------------------------------------
// Every call an idle manager received (as well as the state the player
// reads with LumaroHost_IdleManagerState).
struct LumaroIdleManagerCalls {
  int32_t lastCall;  // kLumaroIdle*
  int32_t minTicks, maxTicks;  // of the last call
  int32_t calls, nowCalls, laterCalls, stopCalls;
};
LUMARO_EXPORT bool LumaroHost_IdleManagerCalls(HostIdleManager manager, LumaroIdleManagerCalls* out);
// A security policy (one reference, the caller's) that refuses 'url '
// data references whose host is deniedHost (ignoring case; null: refuses
// nothing) and allows everything else.
LUMARO_EXPORT HostSecurityPolicy LumaroHost_NewSecurityPolicy(const char* deniedHost);
LUMARO_EXPORT int32_t LumaroHost_SecurityPolicyReferences(HostSecurityPolicy policy);
LUMARO_EXPORT int32_t LumaroHost_SecurityPolicyQueries(HostSecurityPolicy policy);
// Work contexts alive, and whether one holds a property (its size).
LUMARO_EXPORT int32_t LumaroHost_LiveWorkContextCount();
LUMARO_EXPORT bool LumaroHost_WorkContextProperty(HostWorkContext context, FourCC propertyClass, FourCC id,
                                                  uint32_t* outSize);

// ---- the text media handler (text_media.cpp) ------------------------------------
// What one instance of the text media handler ('mhlr'/'text') was given and
// drew; false for an instance that is not one.
struct LumaroTextMediaState;
LUMARO_EXPORT bool LumaroHost_TextMediaState(ComponentInstance ci, LumaroTextMediaState* out);
