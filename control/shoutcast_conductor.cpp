/*
 * Plays an ICY or HTTP audio stream through a sound stream handler, as a conductor derived from
 * the receive conductor. HTTP events move the phase forward, from connecting through probing to
 * queued audio, while Preroll, Start and Stop set the state the client waits on; Acknowledge and
 * FailEarly join the two by answering that wait. Metadata is stripped from the data, the first
 * bytes go to the MP3 importer to learn the format, and after that whole frames are queued.
 * Initialize must come first, since it makes the connection and stores the URL, and Idle must keep
 * being called to drive the network, the feed and end detection.
 */
#include "control/shoutcast_conductor.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "control/icy_head.h"
#include "control/movie_importers.h"
#include "core/host_calls.h"
#include "core/memory.h"
#include "core/prefs.h"
#include "core/sample_feed.h"
#include "core/stream_handler_interface.h"
#include "core/time_arith.h"
#include "net/http_connection.h"
#include "platform/host/host_media_types.h"
#include "platform/host/host_movie_model.h"

namespace {

constexpr FourCC kInfoBuffer = FCC("bufr");
constexpr FourCC kInfoNotifies = FCC("noti");
constexpr FourCC kInfoStatistics = FCC("stat");
constexpr FourCC kInfoUnderruns = FCC("rdry");
constexpr FourCC kMP3Importer = FCC("Mp3 ");
constexpr FourCC kImporterPropertyClass = FCC("eat ");
constexpr FourCC kImporterFixedFrames = FCC("pfc ");
constexpr FourCC kStreamHandlerType = FCC("shlr");
constexpr FourCC kSoundHandlerSubtype = FCC("soun");
// Import returns this when the description is marked as variable compression. Probe then ends the
// stream at once, as further bytes would not change the answer.
constexpr LMSErr kErrStreamVariableCompression = -475;
constexpr const char kUserAgent[] = "Lumaro/6.0";
constexpr const char kCheckLevelsKey[] = "icy_check_shlevels";

// What the record cannot hold as plain bytes.
struct Buffers {
  // Stays shorter than one frame between calls. QueueBytes depends on that when it subtracts this
  // size from the whole-frame total.
  std::vector<uint8_t> leftover;  // bytes short of a whole frame
  std::vector<uint8_t> probe;     // the first bytes, for the importer
  std::vector<uint8_t> overflow;  // bytes past the probe buffer, queued after it
  std::vector<uint8_t> scratch;   // the audio of one data event
  IcyMetaStripper meta;
};

// The storage comes from OpenDerivedRecord, which is told only a size, so the header has to stay
// first and no constructors run; that is why the vectors sit behind the buffers pointer. Icy_Open
// sets just the fields that start non-zero and counts on the rest being zero.
struct G {
  ComponentRecordHeader h;
  ConductorTimeBase timeBase;
  uint32_t timeScale;
  ConductorNotificationProc proc;
  uintptr_t refcon;
  uint32_t presFlags;
  uintptr_t initWord6;
  // Reset leaves this alone, so the indefinite duration is announced once per open instance and
  // not once per connection.
  uint8_t durationAnnounced;
  uint8_t connectingSent;
  uint8_t prerollRecorded;
  int64_t prerollTime;
  // Buffering time in ticks of 1/60 second, counted from the first audio until Acknowledge may
  // answer the client.
  uint32_t bufferTicks;
  uint32_t firstDataTicks;
  uint8_t checkLevels;
  uint32_t highMark;
  uint32_t lowMark;
  // What the client asked for. FailEarly and Acknowledge read it to choose which notification
  // answers the request.
  uint32_t state;
  // How far the connection and its data have come. It is compared with < and >= and raised with
  // std::max, so the numeric order of the phase constants matters.
  uint32_t phase;
  int32_t terminationError;
  uint16_t underrunsAtClose;
  HTTPConnection* http;
  char* url;
  uint8_t readPaused;
  uint32_t streamId;
  ComponentInstance handler;
  uint32_t streamScale;
  uint8_t feedActive;
  SampleFeed feed;
  Handle description;
  uint32_t samplesPerPacket, bytesPerPacket, bytesPerFrame, bytesPerSample;
  // Must be unsigned: 44100 Hz is 0xAC440000, which is more than a signed 32-bit value can hold.
  uint32_t sampleRate;  // 16.16
  // The time of the next record to queue, in units of streamScale.
  int64_t sampleTime;
  Buffers* buffers;
  ShoutCastPauseCounts pauses;
};

// ---- notifications -------------------------------------------------------------------------

int32_t Notify(G* g, int32_t error, FourCC code, void* param) {
  // The delegate hears of each notification twice, before the client and again afterwards with
  // kConductorNotifyAfterDelivery. All of them get the same param, so an answer written into it is
  // visible to the code that called Notify. The result is the client's, or 0 without a proc.
  ConductorChildNotification(g->h.delegate, error, code, param, 0);
  int32_t result = 0;
  if (g->proc != nullptr) result = g->proc(error, code, param, g->refcon);
  ConductorChildNotification(g->h.delegate, error, code, param, kConductorNotifyAfterDelivery);
  return result;
}

void Status(G* g, int32_t kind, int32_t value) {
  ConductorStatusNote note{kind, nullptr, value, nullptr};
  Notify(g, 0, kConductorNoteStatus, &note);
}

void ConnectingStatus(G* g) {
  if (g->connectingSent) return;
  // Set before the notification goes out, so a callback that starts the connection again doesn't
  // send it twice. Icy_Start and Connect both come through here, and only Reset rearms it.
  g->connectingSent = 1;
  Status(g, 2, 3);
}

void NotifyError(G* g, int32_t error) {
  ConductorErrorNote note{nullptr, 1};
  Notify(g, error, kConductorNoteError, &note);
}

// ---- reset ----------------------------------------------------------------------------------

LMSErr Reset(G* g, uint32_t flags) {
  g->prerollRecorded = 0;
  g->prerollTime = 0;
  // State and phase are cleared before the disconnect, so a termination event raised by it finds
  // both idle in OnTerminated and is dropped instead of being reported as a failure.
  g->state = kShoutCastIdle;
  g->connectingSent = 0;
  g->phase = kShoutCastPhaseNone;
  g->terminationError = 0;
  g->readPaused = 0;
  if (g->http != nullptr) HTTPConnection_Disconnect(g->http);
  // The handler is flushed but stays open. The next connection finds it in OnData and queues its
  // audio without probing the format again.
  if (g->handler != 0) StreamHandlerFlush(g->handler, 2);
  if (g->feedActive) SampleFeed_Flush(&g->feed);
  if (g->buffers != nullptr) {
    g->buffers->leftover.clear();
    g->buffers->probe.clear();
    g->buffers->overflow.clear();
    IcyMetaStripper_Init(&g->buffers->meta, 0);
  }
  return LMSErr(ConductorMapFanOutResult(ConductorStop(g->h.delegate, 0, flags)));
}

// A failure before the first audio, reported by state.
void FailEarly(G* g, int32_t error) {
  // Taken before Reset sets the state to idle, because it decides which notification carries the
  // error: a client waiting for a preroll or start gets that note with the error, and any other
  // gets a plain error note.
  const uint32_t state = g->state;
  Reset(g, 0);
  if (state == kShoutCastPrerolling)
    Notify(g, error, kConductorNotePrerolled, nullptr);
  else if (state == kShoutCastStarting)
    Notify(g, error, kConductorNoteStarted, nullptr);
  else
    NotifyError(g, error);
}

// ---- acknowledging -------------------------------------------------------------------------

void Acknowledge(G* g) {
  // The phase moves on even when no request is waiting. After a finished preroll, Icy_Start sees
  // this phase and reports the start straight away.
  g->phase = kShoutCastPhaseAcknowledged;
  if (g->state == kShoutCastStarting) {
    g->state = kShoutCastStarted;
    Notify(g, 0, kConductorNoteStarted, nullptr);
  } else if (g->state == kShoutCastPrerolling) {
    g->state = kShoutCastPrerolled;
    Notify(g, 0, kConductorNotePrerolled, nullptr);
  }
}

// ---- queueing -------------------------------------------------------------------------------

LMSErr QueueBytes(G* g, const uint8_t* data, size_t length) {
  // Joins the bytes left from last time with the new ones and queues as many whole frames as they
  // make. With 417-byte frames of 1152 samples, 100 bytes left and 1000 new ones: total is 1100,
  // whole is 834, 734 bytes come from the new data, 266 are kept, and the sample time moves on by
  // 2304. The frame size must not be zero, which Import ensures.
  std::vector<uint8_t>& left = g->buffers->leftover;
  const uint64_t frame = g->bytesPerFrame;
  const uint64_t total = uint64_t(left.size()) + length;
  const uint64_t whole = total - total % frame;
  if (whole == 0) {
    left.insert(left.end(), data, data + length);
    return kErrNone;
  }
  // Checked before the size is narrowed to 32 bits for the record.
  if (whole > kSampleMaxDataBytes) return kErrMemFull;
  SampleRecord* r = SampleRecord_New(&g->feed, uint32_t(whole), nullptr);
  if (r == nullptr) return kErrMemFull;
  const size_t fromNew = size_t(whole) - left.size();
  if (!left.empty()) std::memcpy(r->data, left.data(), left.size());
  std::memcpy(r->data + left.size(), data, fromNew);
  r->time = g->sampleTime;
  g->sampleTime += int64_t(whole / frame) * int64_t(g->samplesPerPacket);
  left.assign(data + fromNew, data + length);
  const int32_t err = SampleFeed_Submit(&g->feed, r, nullptr);
  // After 0 or -111 the record stays with the feed, and callers see success for both. After any
  // other result it still belongs to this function and is released here.
  if (err != 0 && err != -111) SampleRecord_Release(r);
  return err == -111 ? kErrNone : LMSErr(err);
}

void FirstData(G* g) {
  g->phase = kShoutCastPhaseFirstData;
  // Starts the wait of bufferTicks that OnData checks before it acknowledges.
  g->firstDataTicks = HostTicks();
  Status(g, 12, 12);
}

// ---- the stream handler --------------------------------------------------------------------

LMSErr SetUpHandler(G* g) {
  // Drops the fraction of the 16.16 rate: 0xAC440000 gives 44100. A rate below 1 Hz gives 0, which
  // can't serve as a time scale and is refused.
  g->streamScale = g->sampleRate >> 16;
  if (g->streamScale == 0) return kErrStreamBadData;
  g->sampleTime = 0;
  // Converts the preroll time from the client's scale to the stream's: 1200 at scale 600 is two
  // seconds, or 88200 at 44100. Negative times count as 0.
  if (g->prerollRecorded)
    g->sampleTime = int64_t(ConvertTimeValue64(uint64_t(std::max<int64_t>(g->prerollTime, 0)), g->timeScale, g->streamScale));
  ComponentInstance h = 0;
  LMSErr err = HostOpenDefaultComponent(kStreamHandlerType, kSoundHandlerSubtype, &h);
  if (err == kErrNone && h == 0) err = kErrStreamNoComponent;
  if (err == kErrNone) {
    SHNotificationRecord none{};
    err = LMSErr(StreamHandlerInitialize(h, &none));
  }
  if (err == kErrNone) err = LMSErr(StreamHandlerSetEnable(h, 1));
  if (err == kErrNone) {
    // The feed needs its handler before it is given the description. The failure path below clears
    // it again, so the feed isn't left pointing at a closed component.
    g->feed.handler = h;
    err = SampleFeed_SetDescription(&g->feed, g->description);
  }
  if (err == kErrNone) {
    SHTimeInfo info{reinterpret_cast<HostTimeBase>(g->timeBase), g->timeScale, g->streamScale};
    err = LMSErr(StreamHandlerSetTimeInfo(h, &info));
  }
  if (err != kErrNone) {
    g->feed.handler = 0;
    if (h != 0) HostCloseComponent(h);
    return err;
  }
  // Stored only once every step has succeeded, because a non-zero handler tells OnData that the
  // format is known.
  g->handler = h;
  // The receiver answers through this record: its streamId is read back after Notify returns, and
  // both notes that follow carry it. The order of request, new stream and handler therefore has to
  // stay.
  ConductorNewStreamRequest request{kConductorDataNone, nullptr, 0, g->h.target, 0, 0};
  Notify(g, 0, kConductorNoteNewStreamRequest, &request);
  g->streamId = request.streamId;
  ConductorStreamNote created{g->streamId};
  Notify(g, 0, kConductorNoteStreamNew, &created);
  ConductorHandlerNote handler{g->streamId, h};
  Notify(g, 0, kConductorNoteStreamHandler, &handler);
  return kErrNone;
}

// ---- probing the format ----------------------------------------------------------------------

// The importer's description and the first frame's offset in the probe;
// 1 when more bytes may help, 0 done, or an error.
LMSErr Import(G* g, int64_t* outOffset) {
  // Lets the MP3 importer read the probe into a temporary movie and copies the sample description
  // out of it. Errors collect in err, so each later step is skipped while the cleanup of handle,
  // importer and movie still runs on every path.
  Buffers* b = g->buffers;
  HostMovie movie = HostMovieCreateEmpty(0);
  if (movie == nullptr) return kErrMemFull;
  ComponentInstance importer = 0;
  LMSErr err = HostOpenDefaultComponent(kMovieImporterType, kMP3Importer, &importer);
  if (err == kErrNone && importer == 0) err = kErrStreamNoComponent;
  Handle data = nullptr;
  if (err == kErrNone) {
    const uint8_t fixed = 1;
    // The result is not checked, so an importer that refuses this property is still asked to
    // import.
    CallComponentSelector(importer, kComponentSetPropertySelect, kImporterPropertyClass, kImporterFixedFrames,
                          uint32_t(1), &fixed);
    data = HostAllocateHandle(b->probe.size());
    if (data == nullptr) err = kErrMemFull;
  }
  if (err == kErrNone) {
    std::memcpy(*data, b->probe.data(), b->probe.size());
    HostTrack track = nullptr;
    HostTimeValue duration = 0;
    uint32_t outFlags = 0;
    err = LMSErr(MovieImporterImportHandle(importer, data, movie, nullptr, &track, 0, &duration, 0, &outFlags));
  }
  if (data != nullptr) HostFreeHandle(data);
  if (importer != 0) HostCloseComponent(importer);
  HostMedia media = nullptr;
  if (err == kErrNone) {
    HostTrack track = HostMovieGetIndTrack(movie, 1);
    media = track != nullptr ? HostTrackGetMedia(track) : nullptr;
    if (media == nullptr) err = kErrStreamBadData;
  }
  Handle description = nullptr;
  if (err == kErrNone) {
    description = HostAllocateHandle(0);
    if (description == nullptr) err = kErrMemFull;
  }
  if (err == kErrNone) err = HostMediaGetSampleDescription(media, 1, description);
  if (err == kErrNone && HostHandleSize(description) < sizeof(HostSoundDescription)) err = kErrStreamBadData;
  if (err == kErrNone) err = HostCall_20235(media, outOffset);
  // The media belongs to the movie, so this must come after the last call that uses it. The
  // description survives because it sits in a handle of its own.
  HostMovieDispose(movie);
  if (err != kErrNone) {
    if (description != nullptr) HostFreeHandle(description);
    return err;
  }
  HostSoundDescription d{};
  std::memcpy(&d, *description, sizeof d);
  // QueueBytes cuts the stream into frames of one constant size, which cannot work when frame
  // sizes vary.
  if (d.compressionID == kSoundVariableCompression) {
    HostFreeHandle(description);
    return kErrStreamVariableCompression;
  }
  g->sampleRate = d.sampleRate;
  g->samplesPerPacket = g->bytesPerPacket = g->bytesPerFrame = g->bytesPerSample = 0;
  // The version field alone is not enough: the handle must also be long enough, or the copy would
  // read past its end.
  if (d.version >= 1 && HostHandleSize(description) >= sizeof(HostSoundDescriptionV1)) {
    HostSoundDescriptionV1 v1{};
    std::memcpy(&v1, *description, sizeof v1);
    g->samplesPerPacket = v1.samplesPerPacket;
    g->bytesPerPacket = v1.bytesPerPacket;
    g->bytesPerFrame = v1.bytesPerFrame;
    g->bytesPerSample = v1.bytesPerSample;
  }
  // Reached when there is no version 1 record or when it gives no packet size; the host's
  // compression information then supplies all four values. A data format of 0 is looked up as 'raw
  // '.
  if (g->bytesPerPacket == 0) {
    HostCompressionInfo info{};
    info.recordSize = sizeof info;
    err = HostGetSoundCompressionInfo(-1, d.dataFormat != 0 ? d.dataFormat : FCC("raw "), d.numChannels,
                                      d.sampleSize, &info);
    if (err != kErrNone) {
      HostFreeHandle(description);
      return err;
    }
    g->samplesPerPacket = info.samplesPerPacket;
    g->bytesPerPacket = info.bytesPerPacket;
    g->bytesPerFrame = info.bytesPerFrame;
    g->bytesPerSample = info.bytesPerSample;
  }
  // QueueBytes divides by the frame size and advances time by the samples per packet, so neither
  // may be zero. The offset must lie within the probe, since Probe subtracts it from the size; an
  // offset equal to the size passes and leaves nothing to queue.
  if (g->bytesPerFrame == 0 || g->bytesPerFrame > kShoutCastMaxFrameBytes || g->samplesPerPacket == 0 ||
      *outOffset < 0 || uint64_t(*outOffset) > b->probe.size()) {
    HostFreeHandle(description);
    return kErrStreamBadData;
  }
  if (g->description != nullptr) HostFreeHandle(g->description);
  g->description = description;
  return kErrNone;
}

void Probe(G* g, const uint8_t* data, size_t length) {
  Buffers* b = g->buffers;
  g->phase = kShoutCastPhaseProbing;
  const size_t room = kShoutCastProbeCapacity - std::min<size_t>(b->probe.size(), kShoutCastProbeCapacity);
  const size_t take = std::min(room, length);
  b->probe.insert(b->probe.end(), data, data + take);
  // Bytes spill over only once the probe is full, and a full probe either imports or ends the
  // stream below. As long as the minimum is smaller than the capacity, assign has no earlier
  // overflow to lose.
  b->overflow.assign(data + take, data + length);
  if (b->probe.size() <= kShoutCastProbeMinimum) return;
  int64_t offset = 0;
  const LMSErr err = Import(g, &offset);
  if (err != kErrNone) {
    // A full buffer that still does not import ends the stream; with room
    // left the next bytes try again.
    if (err == kErrStreamVariableCompression || b->probe.size() >= kShoutCastProbeCapacity || err == kErrMemFull)
      FailEarly(g, err == kErrStreamVariableCompression || err == kErrMemFull ? err : kErrStreamBadData);
    return;
  }
  if (LMSErr e = SetUpHandler(g)) {
    FailEarly(g, e);
    return;
  }
  FirstData(g);
  // Swapping into locals leaves the members empty for a later connection and frees the storage on
  // return.
  std::vector<uint8_t> probe;
  probe.swap(b->probe);
  std::vector<uint8_t> overflow;
  overflow.swap(b->overflow);
  // Starts at the first frame and skips what precedes it: with an offset of 100 in a probe of 4000
  // bytes, 3900 are queued. The overflow must follow directly, as a frame may span both buffers.
  LMSErr q = QueueBytes(g, probe.data() + offset, probe.size() - size_t(offset));
  if (q == kErrNone && !overflow.empty()) q = QueueBytes(g, overflow.data(), overflow.size());
  if (q != kErrNone) FailEarly(g, q);
}

// ---- HTTP events -------------------------------------------------------------------------------

void OnData(G* g, const char* bytes, uint32_t length) {
  // Reset sets the phase back to none, so data that still arrives after a stop or failure is
  // dropped here.
  if (g->phase < kShoutCastPhaseConnected || length == 0 || bytes == nullptr) return;
  Buffers* b = g->buffers;
  // The stripper works in place and the event's bytes are const, so it gets a copy. The audio that
  // remains is then read from the front of that copy.
  b->scratch.assign(bytes, bytes + length);
  const size_t audio = IcyMetaStripper_Strip(&b->meta, b->scratch.data(), b->scratch.size());
  if (audio == 0) return;
  const uint8_t* p = b->scratch.data();
  if (g->phase <= kShoutCastPhaseProbing) {
    // Without a handler the format is still unknown. A handler kept from an earlier connection
    // skips the probe and counts this as the first audio.
    if (g->handler == 0) {
      Probe(g, p, audio);
      return;
    }
    FirstData(g);
  } else if (g->phase == kShoutCastPhaseFirstData) {
    // Tick counts wrap at 32 bits, so a plain < would misjudge a deadline past the wrap:
    // 0xFFFFFFF0 plus 0x20 is 0x10.
    if (SeqCompare32(HostTicks(), g->firstDataTicks + g->bufferTicks) > 0) Acknowledge(g);
  }
  if (LMSErr err = QueueBytes(g, p, audio); err != kErrNone) {
    // Until the acknowledgement the client is still waiting for its preroll or start, so the
    // failure answers that and resets everything. Afterwards it is only reported, and the
    // connection stays up.
    if (g->phase < kShoutCastPhaseAcknowledged)
      FailEarly(g, err);
    else
      NotifyError(g, err);
  }
}

void OnRawHead(G* g, HTTPRawHeadEvent* e) {
  IcyHead head{};
  // A head that IcyReadHead does not accept is left untouched for the HTTP connection to handle;
  // the phase then moves on with kHTTPEventHead.
  if (!IcyReadHead(e->text, e->length, &head)) return;
  if (head.status < 200 || head.status > 299 || head.badInterval) {
    FailEarly(g, kErrStreamBadData);
    return;
  }
  e->head = head.head;
  e->headComplete = 1;
  // The interval must be in place before the first body byte, because the stripper finds the
  // metadata by counting from there.
  IcyMetaStripper_Init(&g->buffers->meta, head.metaInterval);
  g->phase = std::max<uint32_t>(g->phase, kShoutCastPhaseHead);
}

void OnConnectDone(G* g, int32_t error) {
  if (error != 0) {
    FailEarly(g, error);
    return;
  }
  g->phase = kShoutCastPhaseConnected;
  Status(g, 2, 4);
  HTTPConnection_SetUserAgent(g->http, kUserAgent, uint32_t(sizeof kUserAgent - 1));
  Status(g, 5, 6);
  HTTPRequestSpec rq{};
  rq.method = kHTTPMethodGET;
  rq.url = g->url;
  const LMSErr err = HTTPConnection_SendGET(g->http, &rq);
  if (err == kErrNone) {
    // Events may already have come in during SendGET, so the phase is only ever raised here and
    // never set back.
    g->phase = std::max<uint32_t>(g->phase, kShoutCastPhaseRequestSent);
    return;
  }
  FailEarly(g, err);
}

void OnTerminated(G* g, int32_t error) {
  if (error == 0) error = kHTTPErrConnectionClosed;
  // Once audio has arrived, a close is not yet the end for the listener, since queued sound still
  // plays. The error is stored and CheckEnd reports it when the handler has run dry.
  if (g->phase >= kShoutCastPhaseFirstData) {
    // A stream shorter than the buffering time would otherwise never answer the waiting preroll or
    // start.
    if (g->phase == kShoutCastPhaseFirstData) Acknowledge(g);
    g->terminationError = error;
    // Cleared first, so a failed query leaves a defined count for CheckEnd to compare with.
    g->underrunsAtClose = 0;
    if (g->handler != 0) StreamHandlerGetInfo(g->handler, kInfoUnderruns, &g->underrunsAtClose);
    g->phase = kShoutCastPhaseServerClosed;
    return;
  }
  if (g->phase == kShoutCastPhaseNone && g->state == kShoutCastIdle) return;
  FailEarly(g, error);
}

int32_t HTTPEvent(int32_t error, FourCC event, void* data, uintptr_t refcon) {
  G* g = reinterpret_cast<G*>(refcon);
  switch (event) {
    case kHTTPEventConnectDone:
      OnConnectDone(g, error);
      break;
    case kHTTPEventRawHead:
      if (data != nullptr) OnRawHead(g, static_cast<HTTPRawHeadEvent*>(data));
      break;
    case kHTTPEventHead:
      g->phase = std::max<uint32_t>(g->phase, kShoutCastPhaseHead);
      break;
    case kHTTPEventData:
      if (data != nullptr) {
        const auto* d = static_cast<const HTTPDataEvent*>(data);
        OnData(g, d->bytes, d->length);
      }
      break;
    case kHTTPEventTerminated:
      OnTerminated(g, error);
      break;
    default:
      break;
  }
  return 0;
}

// Preroll's connecting steps, also used by a Start without a Preroll.
LMSErr Connect(G* g, int64_t time, uint32_t flags) {
  g->prerollRecorded = 1;
  g->prerollTime = time;
  // The scale is known only if a handler was set up before. That handler is reused, so its sample
  // time is set again here; on a first connection SetUpHandler does it.
  if (g->streamScale != 0)
    g->sampleTime = int64_t(ConvertTimeValue64(uint64_t(std::max<int64_t>(time, 0)), g->timeScale, g->streamScale));
  ConnectingStatus(g);
  if (LMSErr err = HTTPConnection_ConnectUsingURL(g->http, g->url, kHTTPConnectUseProxySettings)) return err;
  // Success means only that connecting has begun. The client's answer comes later, from
  // Acknowledge or FailEarly, as HTTP events arrive.
  return LMSErr(ConductorMapFanOutResult(ConductorPreroll(g->h.delegate, 0, &time, kConductorRateOne, flags)));
}

// ---- selectors -----------------------------------------------------------------------------------

ComponentResult Icy_Open(G*, ComponentInstance self) {
  void* storage = nullptr;
  const ComponentResult err = OpenDerivedRecord(self, kReceiveConductorType, sizeof(G), &storage);
  auto* g = static_cast<G*>(storage);
  if (g == nullptr) return err;
  g->buffers = new (std::nothrow) Buffers{};
  // This and the next failure leave whatever already exists to Icy_Close, which tests each part
  // before releasing it.
  if (g->buffers == nullptr) return kErrMemFull;
  if (LMSErr e = SampleFeed_Init(&g->feed)) return e;
  g->feedActive = 1;
  g->state = kShoutCastIdle;
  g->bufferTicks = kShoutCastBufferTicks;
  g->highMark = kShoutCastHighMarkMs;
  g->lowMark = kShoutCastLowMarkMs;
  g->checkLevels = 1;
  return err;
}

ComponentResult Icy_Close(G* g) {
  if (g == nullptr) return 0;
  // The connection goes first because its events use the buffers, feed and handler released below.
  // The feed is likewise emptied before its handler closes, and CloseRecord comes last since it
  // ends the record itself.
  if (g->http != nullptr) HTTPConnection_Dispose(g->http);
  g->http = nullptr;
  if (g->url != nullptr) LMSDisposePtr(reinterpret_cast<Ptr>(g->url));
  g->url = nullptr;
  if (g->feedActive) SampleFeed_FlushAll(&g->feed);
  g->feedActive = 0;
  if (g->handler != 0) HostCloseComponent(g->handler);
  g->handler = 0;
  if (g->description != nullptr) HostFreeHandle(g->description);
  g->description = nullptr;
  delete g->buffers;
  g->buffers = nullptr;
  return CloseRecord(&g->h);
}

ComponentResult Icy_Version(G*) { return kShoutCastVersion; }

ComponentResult Icy_Target(G* g, ComponentInstance target) { return Target_StoreAndForward(&g->h, target); }

ComponentResult Icy_Initialize(G* g, ConductorInitParams* p) {
  if (p == nullptr) return kErrParam;
  uint8_t check = 1;
  if (GetBooleanPref(kCheckLevelsKey, &check)) g->checkLevels = check ? 1 : 0;
  g->timeBase = p->timeBase;
  g->timeScale = p->timeScale;
  g->proc = p->proc;
  g->refcon = p->refcon;
  g->presFlags = p->flags;
  g->initWord6 = p->reserved6;
  // A repeated Initialize keeps the existing connection and its notification proc.
  if (g->http == nullptr) {
    const uint32_t options = kHTTPOptionLenientStatusLine | kHTTPOptionRawHead;
    if (LMSErr err = HTTPConnection_New(&options, &g->http)) return err;
    HTTPConnection_SetNotifyProc(g->http, &HTTPEvent, reinterpret_cast<uintptr_t>(g));
  }
  if (ComponentResult err = ConductorInitialize(g->h.delegate, p); err != 0) return err;
  if (p->proc == nullptr) return kErrParam;
  if (p->dataType != kShoutCastDataType || p->data == nullptr) return kErrStreamNoComponent;
  const auto* text = static_cast<const char*>(p->data);
  // The URL need not end in a zero byte: ten bytes without one are copied as ten, and the eleventh
  // is added here. A size of 0 means a C string, read up to 4096 bytes.
  const size_t length = strnlen(text, p->dataSize != 0 ? p->dataSize : 4096);
  char* url = reinterpret_cast<char*>(LMSNewPtr(uint32_t(length + 1), 0, nullptr));
  if (url == nullptr) return kErrMemFull;
  std::memcpy(url, text, length);
  url[length] = '\0';
  // The old URL is released only after the new copy exists, so running out of memory leaves the
  // previous one usable.
  if (g->url != nullptr) LMSDisposePtr(reinterpret_cast<Ptr>(g->url));
  g->url = url;
  g->buffers->leftover.reserve(kShoutCastLeftoverSize);
  return 0;
}

ComponentResult Icy_SetNotificationProc(G* g, ConductorNotificationProc proc, uintptr_t refcon) {
  g->proc = proc;
  g->refcon = refcon;
  return ConductorSetNotificationProc(g->h.delegate, proc, refcon);
}

ComponentResult Icy_GetNotificationProc(G* g, ConductorNotificationProc* proc, uintptr_t* refcon) {
  if (proc != nullptr) *proc = g->proc;
  if (refcon != nullptr) *refcon = g->refcon;
  return 0;
}

ComponentResult Icy_Preroll(G* g, uint32_t stream, const int64_t* timePtr, Fixed rate, uint32_t flags) {
  const int64_t time = timePtr != nullptr ? *timePtr : 0;
  LMSErr err = kErrNone;
  // Errors don't come back as the return value, which is 0 on every path; they arrive with the
  // prerolled notification. Only stream 0 at normal rate is accepted.
  if (stream != 0 || rate != kConductorRateOne) err = kErrStreamNotImplemented;
  else if (g->state != kShoutCastIdle && g->state != kShoutCastPrerolled) err = kErrStreamState;
  if (err == kErrNone && g->state == kShoutCastPrerolled) {
    if (g->prerollRecorded && g->prerollTime != time) {
      Notify(g, 0, kConductorNotePrerolled, nullptr);
      return 0;
    }
    Reset(g, flags);
  }
  if (err == kErrNone) {
    // Set before connecting, because a failure event during Connect picks its notification by this
    // state.
    g->state = kShoutCastPrerolling;
    err = Connect(g, time, flags);
  }
  if (err != kErrNone) {
    Reset(g, flags);
    Notify(g, err, kConductorNotePrerolled, nullptr);
  }
  return 0;
}

ComponentResult Icy_Start(G* g, uint32_t stream, uint32_t flags) {
  if (stream != 0) {
    Notify(g, kErrStreamNotImplemented, kConductorNoteStarted, nullptr);
    return 0;
  }
  if (g->state != kShoutCastIdle && g->state != kShoutCastPrerolled) {
    Notify(g, kErrStreamState, kConductorNoteStarted, nullptr);
    return 0;
  }
  const uint32_t old = g->state;
  g->state = kShoutCastStarting;
  ConnectingStatus(g);
  LMSErr err = kErrNone;
  // After a preroll the connection already exists. From idle, Start connects by itself, using the
  // time base's current time, or 0 without a time base.
  if (old == kShoutCastIdle) {
    HostTimeRecord now{};
    const int64_t t = g->timeBase != 0 ? HostTimeBaseGetTime(reinterpret_cast<HostTimeBase>(g->timeBase),
                                                             HostTimeScale(g->timeScale ? g->timeScale : 600), &now)
                                       : 0;
    err = Connect(g, t, flags);
  }
  if (err == kErrNone) err = LMSErr(ConductorMapFanOutResult(ConductorStart(g->h.delegate, 0, flags)));
  if (err != kErrNone) {
    g->state = old;
    Reset(g, flags);
    Notify(g, err, kConductorNoteStarted, nullptr);
    return 0;
  }
  // The preroll may already have buffered enough, and Acknowledge won't then run again to report
  // the start. Otherwise the state stays at starting until it does.
  if (g->phase >= kShoutCastPhaseAcknowledged) {
    g->state = kShoutCastStarted;
    Notify(g, 0, kConductorNoteStarted, nullptr);
  }
  return 0;
}

ComponentResult Icy_Stop(G* g, uint32_t stream, uint32_t flags) {
  // A request for a single stream is refused without touching the playback; either way the outcome
  // travels in the stopped notification.
  const LMSErr err = stream != 0 ? LMSErr(kErrStreamNotImplemented) : Reset(g, flags);
  Notify(g, err, kConductorNoteStopped, ConductorStreamIdParam(stream));
  return 0;
}

void CheckLevels(G* g) {
  if (!g->checkLevels || g->handler == 0 || g->http == nullptr) return;
  uint32_t queued = 0;
  if (StreamHandlerGetInfo(g->handler, kSHInfoQueueDuration, &queued) != 0) return;
  // Two separate marks keep reading from flickering on and off. With marks of, say, 2000 and 8000,
  // reading pauses at 8001 and resumes only at 1999.
  if (g->readPaused) {
    if (queued < g->lowMark) {
      g->readPaused = 0;
      ++g->pauses.resumed;
      HTTPConnection_SetReadPaused(g->http, 0);
    }
  } else if (queued > g->highMark) {
    g->readPaused = 1;
    ++g->pauses.paused;
    HTTPConnection_SetReadPaused(g->http, 1);
    // While reading is paused no data arrives, so the time check in OnData would not run and a
    // waiting client would get no answer. A full queue is reason enough to acknowledge.
    if (g->phase == kShoutCastPhaseFirstData) Acknowledge(g);
  }
}

// After the server closed: the audio has run out once the handler ran dry
// since the close (an underrun from before the close does not count).
void CheckEnd(G* g) {
  if (g->phase != kShoutCastPhaseServerClosed) return;
  bool dry = g->handler == 0;
  if (!dry) {
    uint16_t underruns = 0;
    // Tested for a change and not for a larger value, so a 16-bit counter that wraps still counts.
    if (StreamHandlerGetInfo(g->handler, kInfoUnderruns, &underruns) == 0 && underruns != g->underrunsAtClose)
      dry = true;
  }
  if (!dry) return;
  const int32_t error = g->terminationError;
  // Cleared before the notification, so the end is reported once even if the client calls Idle or
  // starts again from its callback.
  g->phase = kShoutCastPhaseNone;
  g->terminationError = 0;
  NotifyError(g, error);
}

ComponentResult Icy_Idle(G* g, uint32_t stream, const int64_t* time, uint32_t idleFlags, uint32_t* outFlags) {
  if (outFlags != nullptr) *outFlags = 0;
  // Runs before the network gets its turn, so a close found during this call is judged at the next
  // Idle at the earliest and the handler has time to play on.
  CheckEnd(g);
  CheckLevels(g);
  if (g->http != nullptr) NetHolder_Idle(&g->http->holder);
  if (g->feedActive) SampleFeed_Drain(&g->feed);
  // Waits for a proc to exist, as an announcement made without one would reach no client and not
  // be repeated.
  if (!g->durationAnnounced && g->proc != nullptr) {
    g->durationAnnounced = 1;
    ConductorDurationNote d{0, g->timeScale, kConductorDurationIndefinite};
    Notify(g, 0, kConductorNoteDuration, &d);
  }
  return ConductorIdle(g->h.delegate, stream, time, idleFlags, outFlags);
}

ComponentResult Icy_SetPreferredRate(G*, Fixed rate, uint32_t) { return ConductorCheckPreferredRate(rate); }
ComponentResult Icy_GetPreferredRate(G*, Fixed* out) {
  if (out != nullptr) *out = kConductorRateOne;
  return 0;
}

ComponentResult Icy_SetTimeBase(G* g, ConductorTimeBase tb) {
  g->timeBase = tb;
  return ConductorSetTimeBase(g->h.delegate, tb);
}
ComponentResult Icy_GetTimeBase(G* g, ConductorTimeBase* out) {
  if (out != nullptr) *out = g->timeBase;
  return 0;
}
ComponentResult Icy_SetTimeScale(G* g, uint32_t scale) {
  g->timeScale = scale;
  return ConductorSetTimeScale(g->h.delegate, scale);
}
ComponentResult Icy_GetTimeScale(G* g, uint32_t* out) {
  if (out != nullptr) *out = g->timeScale;
  return 0;
}

// Accepts the request and does nothing: the one stream is created by SetUpHandler once the format
// is known.
ComponentResult Icy_NewStream(G*, uint32_t, FourCC, void*, uint32_t, uint32_t) { return 0; }

ComponentResult Icy_SetInfo(G* g, uint32_t stream, FourCC type, void* info) {
  if (stream == 0 && type == kInfoBuffer) {
    if (info == nullptr) return kErrParam;
    Fixed seconds = 0;
    std::memcpy(&seconds, info, sizeof seconds);
    // Converts 16.16 seconds to ticks: 2.5 seconds is 0x28000 and gives 150. Negative values
    // become 0, which lets the next data after the first acknowledge as soon as a tick has passed.
    g->bufferTicks = ConvertTimeValue(uint32_t(std::max<Fixed>(seconds, 0)), 0x10000, 60);
    return 0;
  }
  return ConductorSetInfo(g->h.delegate, stream, type, info);
}

ComponentResult Icy_GetInfo(G* g, uint32_t stream, FourCC type, void* info) {
  switch (type) {
    case kInfoBuffer: {
      if (info == nullptr) return kErrParam;
      const Fixed seconds = Fixed(ConvertTimeValue(g->bufferTicks, 60, 0x10000));
      std::memcpy(info, &seconds, sizeof seconds);
      return 0;
    }
    case kInfoNotifies:
      if (info == nullptr) return kErrParam;
      *static_cast<uint8_t*>(info) = 1;
      return 0;
    case kShoutCastInfoPauses:
      if (info == nullptr) return kErrParam;
      std::memcpy(info, &g->pauses, sizeof g->pauses);
      return 0;
    case kInfoStatistics:
      // Both the connection and the delegate are asked with the same info pointer, and only the
      // delegate's result is returned.
      if (g->http != nullptr) HTTPConnection_GetStreamInfo(g->http, type, reinterpret_cast<uintptr_t>(info));
      return ConductorGetInfo(g->h.delegate, stream, type, info);
    default: {
      // The connection gets the first chance at an unknown type; the delegate is asked only when
      // it fails or doesn't exist.
      const LMSErr err = g->http != nullptr ? HTTPConnection_GetStreamInfo(g->http, type, reinterpret_cast<uintptr_t>(info))
                                            : LMSErr(kErrStreamUnsupported);
      if (err == kErrNone) return 0;
      return ConductorGetInfo(g->h.delegate, stream, type, info);
    }
  }
}

// A selector reaches its routine only through a row here. Routines with like parameter lists carry
// the same second value, as Icy_Start and Icy_Stop do, so check it whenever a signature changes.
constexpr auto kIcyRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Icy_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Icy_Close, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(Icy_Version, 0xF0)},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(Icy_Target, 0x3F0)},
      SelectorRow{kConductorInitializeSelect, LMS_ROUTINE(Icy_Initialize, 0x3F0)},
      SelectorRow{kConductorSetNotificationProcSelect, LMS_ROUTINE(Icy_SetNotificationProc, 0xFF0)},
      SelectorRow{kConductorGetNotificationProcSelect, LMS_ROUTINE(Icy_GetNotificationProc, 0xFF0)},
      SelectorRow{kConductorPrerollSelect, LMS_ROUTINE(Icy_Preroll, 0xFFF0)},
      SelectorRow{kConductorStartSelect, LMS_ROUTINE(Icy_Start, 0xFF0)},
      SelectorRow{kConductorStopSelect, LMS_ROUTINE(Icy_Stop, 0xFF0)},
      SelectorRow{kConductorIdleSelect, LMS_ROUTINE(Icy_Idle, 0xFFF0)},
      SelectorRow{kConductorSetPreferredRateSelect, LMS_ROUTINE(Icy_SetPreferredRate, 0xFF0)},
      SelectorRow{kConductorGetPreferredRateSelect, LMS_ROUTINE(Icy_GetPreferredRate, 0x3F0)},
      SelectorRow{kConductorSetTimeBaseSelect, LMS_ROUTINE(Icy_SetTimeBase, 0x3F0)},
      SelectorRow{kConductorGetTimeBaseSelect, LMS_ROUTINE(Icy_GetTimeBase, 0x3F0)},
      SelectorRow{kConductorSetTimeScaleSelect, LMS_ROUTINE(Icy_SetTimeScale, 0x3F0)},
      SelectorRow{kConductorGetTimeScaleSelect, LMS_ROUTINE(Icy_GetTimeScale, 0x3F0)},
      SelectorRow{kConductorNewStreamSelect, LMS_ROUTINE(Icy_NewStream, 0x3FFF0)},
      SelectorRow{kConductorSetInfoSelect, LMS_ROUTINE(Icy_SetInfo, 0x3FF0)},
      SelectorRow{kConductorGetInfoSelect, LMS_ROUTINE(Icy_GetInfo, 0x3FF0)},
  };
};
constexpr auto kIcyTable = MakeSelectorTable<6>(kIcyRows);

}  // namespace

extern "C" __attribute__((visibility("default"))) ComponentResult ShoutCastConductor_ComponentDispatch(
    ComponentParameters* p, void* storage) {
  // The kind has to agree with Icy_Open, which creates a derived record with a delegate behind it.
  return ComponentDispatch(kIcyTable.view(), ComponentKind::Derived, p, storage);
}
