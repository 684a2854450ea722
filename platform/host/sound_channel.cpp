// Sound channels of the host, each with a worker thread and a clock.
//
// Clock: microseconds of the host clock (the manual clock in tests) since
// the channel was made, times the channel's rate; it runs whether or not
// anything plays and stands still at rate 0. Time bases can follow it
// (HostTimeBaseSetMasterClock).
//
// Output: one timeline per channel on that clock. Output frame k is clock
// time t0 + k / R, where t0 is where the first sound started and R its
// rate; the output keeps that first sound's rate, channel count and
// sample size, and converts later forms. A sound with kScheduledSound
// DoScheduled starts at its start time: zeros fill the time before it,
// and a start time already past skips the frames whose time has gone. A
// sound without it follows the previous one without a gap, or, when the
// channel had run dry, starts at the clock's present time with the idle
// span in zeros. Nothing is written while nothing is queued.
//
// Pacing: the worker writes one hardware period at a time, never more
// than two periods ahead of the clock, and calls the completion procedure
// when a sound's last period is written, so the caller has about two
// periods to queue the next sound. (Zeros before a scheduled start are
// written when the sound is placed.) The completion runs on the
// worker under the channel's step lock: flush, quiet and dispose take
// that lock, so when they return no completion of an older sound is
// running or will run, and the worker reads no sound's samples any more.
// Queueing from the completion never waits (a full queue is refused).
//
// Sink: a WAV file with a ".csv" log of commands and idle spans beside it
// (platform/codec/wav_writer), or nothing, with the same pacing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/codec/audio_decoder.h"
#include "platform/codec/codec_formats.h"
#include "platform/codec/wav_writer.h"
#include "platform/host/host_control.h"
#include "platform/host/host_internal.h"

struct HostClockRec {
  std::mutex mutex;
  int64_t base = 0;     // clock time at the anchor
  uint64_t anchor = 0;  // host microseconds at the anchor
  Fixed rate = kFixed1;

  int64_t NowLocked() const {
    const uint64_t host = lumaro::HostMicrosecondClock();
    const __int128 elapsed = __int128(host) - __int128(anchor);
    return base + int64_t(elapsed * rate / kFixed1);
  }
  int64_t Now() {
    std::lock_guard<std::mutex> lock(mutex);
    return NowLocked();
  }
  Fixed Rate() {
    std::lock_guard<std::mutex> lock(mutex);
    return rate;
  }
  void SetRate(Fixed r) {
    std::lock_guard<std::mutex> lock(mutex);
    base = NowLocked();
    anchor = lumaro::HostMicrosecondClock();
    rate = r;
  }
};

namespace {

constexpr size_t kQueueCapacity = 64;
constexpr int32_t kMaxSoundFrames = 1 << 24;
constexpr int64_t kMicros = 1000000;
constexpr int64_t kLongestRealWaitMicros = 100000;
constexpr auto kQueueWait = std::chrono::seconds(2);

using lmscodec::SoundForm;

int WholeHertz(uint32_t rate) { return int((uint64_t(rate) + 0x8000) >> 16); }

int64_t MicrosOf(const HostTimeRecord& t) {
  const __int128 v = __int128(t.value) * kMicros;
  __int128 q = v / t.scale;
  if (v % t.scale != 0 && v < 0) --q;
  return int64_t(q);
}

// The output timeline of one channel, and what is written on it.
class Sink {
 public:
  ~Sink() { Close(); }

  bool started() const { return started_; }
  const SoundForm& form() const { return form_; }
  int64_t written() const { return written_; }
  int64_t t0() const { return t0_; }

  void Start(const SoundForm& form, int64_t t0, const std::string& path) {
    started_ = true;
    form_ = form;
    t0_ = t0;
    if (path.empty()) return;
    wav_.Open(path, form.rate, form.channels, form.sampleSize);
    csv_ = std::fopen((path + ".csv").c_str(), "w");
    if (csv_ != nullptr)
      std::fprintf(csv_, "# rate %d channels %d bits %d t0 %lld\n", form.rate, form.channels, form.sampleSize,
                   static_cast<long long>(t0));
  }

  // The first output frame at or after clock time t, and back.
  int64_t FrameAt(int64_t t) const { return int64_t((__int128(t) - t0_) * form_.rate / kMicros); }
  int64_t TimeOf(int64_t frame) const { return t0_ + int64_t(__int128(frame) * kMicros / form_.rate); }

  void Zeros(int64_t frames) {
    if (frames <= 0) return;
    if (csv_ != nullptr)
      std::fprintf(csv_, "idle,%lld,%lld\n", static_cast<long long>(written_), static_cast<long long>(written_ + frames));
    wav_.WriteSilence(frames);
    written_ += frames;
  }

  void Write(const std::vector<uint8_t>& bytes) {
    const size_t frame = size_t(form_.channels) * size_t(form_.sampleSize / 8);
    wav_.Write(bytes.data(), bytes.size());
    written_ += int64_t(bytes.size() / frame);
  }

  void LogCommand(int64_t index, const HostScheduledSoundHeader& h, int64_t requested, bool scheduled,
                  int64_t skipped) {
    if (csv_ == nullptr) return;
    char start[32] = "-";
    if (scheduled) std::snprintf(start, sizeof start, "%lld", static_cast<long long>(requested));
    const char f[5] = {char(h.format >> 24), char(h.format >> 16), char(h.format >> 8), char(h.format), 0};
    std::fprintf(csv_, "cmd,%lld,%u,%s,%lld,%d,%s,%u,%lld\n", static_cast<long long>(index), h.flags, start,
                 static_cast<long long>(written_), h.numFrames, f, h.sampleRate, static_cast<long long>(skipped));
  }

  void Close() {
    wav_.Close();
    if (csv_ != nullptr) std::fclose(csv_);
    csv_ = nullptr;
  }

 private:
  bool started_ = false;
  SoundForm form_;
  int64_t t0_ = 0;
  int64_t written_ = 0;
  lmscodec::WavWriter wav_;
  FILE* csv_ = nullptr;
};

struct Sound {
  HostScheduledSoundHeader h{};
  int64_t index = 0;
};

enum class Outcome { kWorked, kIdle, kStop };
struct StepResult {
  Outcome outcome;
  int64_t waitMicros;  // host time until there is work (-1: until something changes)
};

}  // namespace

struct HostSoundChannelRec {
  HostSndCallbackProc proc = nullptr;
  std::atomic<uintptr_t> userInfo{0};
  HostClockRec* clock = nullptr;
  int32_t hwFrames = 1024;
  std::string wavPath;

  std::mutex mutex;  // the fields below
  std::condition_variable space;
  std::deque<Sound> queue;
  int64_t queued = 0;
  bool stop = false;
  int16_t volLeft = 0x100, volRight = 0x100;
  uint8_t metering = 0, bassTreble = 0, eqOn = 0, clockEnabled = 0;
  uint32_t bassTrebleValue = 0;
  std::vector<uint32_t> bands;
  HostLevelMeterInfo levels{};
  LumaroSoundStats stats{};
  uint64_t idleGen = 0;  // guarded by the global mutex

  // The worker's state, under step.
  std::recursive_mutex step;
  bool hasCurrent = false;
  Sound current;
  int64_t consumed = 0;
  Sink sink;
  lmscodec::SoundResampler resampler;
  std::vector<uint8_t> scratch;
  std::thread worker;
  std::thread::id workerId;
};

namespace lumaro {

namespace {

struct Globals {
  std::mutex mutex;
  std::condition_variable wake;     // workers wait here
  std::condition_variable settled;  // workers report going idle
  uint64_t gen = 0;
  std::set<HostSoundChannelRec*> channels;
  std::set<HostClockRec*> clocks;
  std::string outputPath;
  int pathUses = 0;
  int32_t hwFrames = 1024;
  int32_t made = 0;
  HostSoundChannelRec* lastChannel = nullptr;
  LumaroSoundStats last{};
  bool haveLast = false;
};

Globals& G() {
  static auto* g = new Globals;  // lives until exit
  return *g;
}

void Wake() {
  std::lock_guard<std::mutex> lock(G().mutex);
  ++G().gen;
  G().wake.notify_all();
}

uint64_t CurrentGen() {
  std::lock_guard<std::mutex> lock(G().mutex);
  return G().gen;
}

bool LiveLocked(HostSndChannel c) { return G().channels.count(c) != 0; }

bool Live(HostSndChannel c) {
  std::lock_guard<std::mutex> lock(G().mutex);
  return LiveLocked(c);
}

bool OnWorker(const HostSoundChannelRec* c) { return std::this_thread::get_id() == c->workerId; }

SoundForm FormOf(const HostScheduledSoundHeader& h) {
  return SoundForm{h.format, h.numChannels, h.sampleSize, WholeHertz(h.sampleRate)};
}

// The form the output keeps: the first sound's, little-endian.
SoundForm OutputForm(const HostScheduledSoundHeader& h) {
  return SoundForm{h.sampleSize == 8 ? FCC("raw ") : FCC("sowt"), h.numChannels, h.sampleSize, WholeHertz(h.sampleRate)};
}

LMSErr CheckHeader(const HostScheduledSoundHeader* h) {
  if (h == nullptr) return kErrParam;
  if (!lmscodec::IsPlayablePcm(h->format, h->sampleSize)) return kErrSoundFormat;
  const int rate = WholeHertz(h->sampleRate);
  if (h->numChannels < 1 || h->numChannels > lmscodec::kMaxSoundChannels || rate < 1 ||
      rate > lmscodec::kMaxSoundRate)
    return kErrSoundFormat;
  if (h->numFrames < 0 || h->numFrames > kMaxSoundFrames) return kErrSoundFormat;
  if (h->numFrames > 0 && h->samplePtr == nullptr) return kErrParam;
  if ((h->flags & kScheduledSoundDoScheduled) != 0 && h->startTime.scale <= 0) return kErrParam;
  return kErrNone;
}

// Volume (8.8 per side) and level meter over output samples.
void ApplyVolume(HostSoundChannelRec& c, std::vector<uint8_t>& bytes) {
  const SoundForm& f = c.sink.form();
  const int channels = f.channels;
  const int mono = (int(c.volLeft) + int(c.volRight)) / 2;
  auto volumeOf = [&](int ch) {
    if (channels == 1) return mono;
    return ch == 0 ? int(c.volLeft) : ch == 1 ? int(c.volRight) : mono;
  };
  const bool unity = c.volLeft == 0x100 && c.volRight == 0x100;
  int peak[2] = {0, 0};
  if (f.sampleSize == 16) {
    const size_t n = bytes.size() / 2;
    for (size_t i = 0; i < n; ++i) {
      int16_t s;
      std::memcpy(&s, bytes.data() + 2 * i, 2);
      const int ch = int(i % size_t(channels));
      int v = s;
      if (!unity) {
        v = std::clamp(v * volumeOf(ch) / 256, -32768, 32767);
        const int16_t out = int16_t(v);
        std::memcpy(bytes.data() + 2 * i, &out, 2);
      }
      if (c.metering != 0) peak[std::min(ch, 1)] = std::max(peak[std::min(ch, 1)], std::abs(v));
    }
    if (c.metering != 0)
      c.levels = HostLevelMeterInfo{int16_t(channels), uint8_t(peak[0] * 255 / 32768),
                                    uint8_t((channels > 1 ? peak[1] : peak[0]) * 255 / 32768)};
  } else {
    for (size_t i = 0; i < bytes.size(); ++i) {
      const int ch = int(i % size_t(channels));
      int v = int(bytes[i]) - 128;
      if (!unity) {
        v = std::clamp(v * volumeOf(ch) / 256, -128, 127);
        bytes[i] = uint8_t(v + 128);
      }
      if (c.metering != 0) peak[std::min(ch, 1)] = std::max(peak[std::min(ch, 1)], std::abs(v));
    }
    if (c.metering != 0)
      c.levels = HostLevelMeterInfo{int16_t(channels), uint8_t(peak[0] * 255 / 128),
                                    uint8_t((channels > 1 ? peak[1] : peak[0]) * 255 / 128)};
  }
}

// Places the current sound on the timeline (under step and mutex).
void Begin(HostSoundChannelRec& c, int64_t now) {
  const HostScheduledSoundHeader& h = c.current.h;
  const bool scheduled = (h.flags & kScheduledSoundDoScheduled) != 0;
  const int64_t requested = scheduled ? MicrosOf(h.startTime) : now;
  if (!c.sink.started()) {
    c.sink.Start(OutputForm(h), std::max(requested, now), c.wavPath);
    c.resampler.SetOutput(c.sink.form());
    c.stats.rate = c.sink.form().rate;
    c.stats.channels = c.sink.form().channels;
    c.stats.bits = c.sink.form().sampleSize;
    c.stats.firstStartMicros = c.sink.t0();
  }
  const int64_t earliest = std::max(c.sink.TimeOf(c.sink.written()), now);
  int64_t start = earliest;
  int64_t skip = 0;
  if (scheduled) {
    c.resampler.Reset();  // a new start: nothing carries over
    if (requested >= earliest) start = requested;
    else skip = int64_t(__int128(earliest - requested) * WholeHertz(h.sampleRate) / kMicros);
  }
  const int64_t gap = c.sink.FrameAt(start) - c.sink.written();
  if (gap > 0) {
    c.sink.Zeros(gap);
    ++c.stats.idleSpans;
    c.stats.idleFrames += gap;
  }
  c.consumed = std::min<int64_t>(skip, h.numFrames);
  c.stats.skippedFrames += c.consumed;
  c.sink.LogCommand(c.current.index, h, requested, scheduled, c.consumed);
  ++c.stats.commandsStarted;
}

void WritePeriod(HostSoundChannelRec& c, int64_t frames) {
  const HostScheduledSoundHeader& h = c.current.h;
  const size_t frameBytes = size_t(h.numChannels) * size_t(h.sampleSize / 8);
  const auto* src = reinterpret_cast<const uint8_t*>(h.samplePtr) + size_t(c.consumed) * frameBytes;
  c.scratch.clear();
  c.resampler.AppendPcm(FormOf(h), src, int(frames), &c.scratch);
  ApplyVolume(c, c.scratch);
  c.sink.Write(c.scratch);
  c.consumed += frames;
}

// One step of the worker, under step.
StepResult Step(HostSoundChannelRec& c) {
  std::unique_lock<std::mutex> lock(c.mutex);
  if (c.stop) return {Outcome::kStop, -1};
  const Fixed rate = c.clock->Rate();
  if (rate <= 0) return {Outcome::kIdle, -1};
  const int64_t now = c.clock->Now();
  if (!c.hasCurrent) {
    if (c.queue.empty()) return {Outcome::kIdle, -1};
    c.current = c.queue.front();
    c.queue.pop_front();
    c.space.notify_all();
    c.hasCurrent = true;
    Begin(c, now);
  }
  const HostScheduledSoundHeader& h = c.current.h;
  if (c.consumed < h.numFrames) {
    // The period may be written once its end is no more than two periods
    // ahead of the clock.
    const int64_t frames = std::min<int64_t>(c.hwFrames, h.numFrames - c.consumed);
    const int outRate = c.sink.form().rate;
    const int64_t outFrames = int64_t(__int128(frames) * outRate / std::max(1, WholeHertz(h.sampleRate)));
    const int64_t lead = int64_t(__int128(2) * c.hwFrames * kMicros / outRate);
    const int64_t due = c.sink.TimeOf(c.sink.written() + outFrames) - lead;
    if (due > now) return {Outcome::kIdle, int64_t(__int128(due - now) * kFixed1 / rate) + 1};
    WritePeriod(c, frames);
    c.stats.framesWritten = c.sink.written();
    if (c.consumed < h.numFrames) return {Outcome::kWorked, 0};
  }
  // The sound is played out.
  c.hasCurrent = false;
  c.stats.framesWritten = c.sink.written();
  if ((h.flags & kScheduledSoundDoCallBack) != 0 && c.proc != nullptr) {
    HostSndCommand done{kSndScheduledSoundCmd, 0, h.callbackParam};
    ++c.stats.completions;
    lock.unlock();
    c.proc(&c, &done);
  }
  return {Outcome::kWorked, 0};
}

void Run(HostSoundChannelRec* c) {
  for (;;) {
    const uint64_t gen = CurrentGen();
    StepResult r;
    {
      std::lock_guard<std::recursive_mutex> step(c->step);
      try {
        r = Step(*c);
      } catch (...) {
        // Out of memory while converting: the sound that played is dropped
        // and the channel goes on with the next.
        std::lock_guard<std::mutex> lock(c->mutex);
        c->hasCurrent = false;
        r = {Outcome::kWorked, 0};
      }
    }
    if (r.outcome == Outcome::kStop) return;
    if (r.outcome == Outcome::kWorked) continue;
    std::unique_lock<std::mutex> lock(G().mutex);
    if (G().gen != gen) continue;
    c->idleGen = gen;
    G().settled.notify_all();
    auto changed = [&] { return G().gen != gen; };
    if (ClockIsManual() || r.waitMicros < 0) {
      G().wake.wait(lock, changed);
    } else {
      G().wake.wait_for(lock, std::chrono::microseconds(std::min(r.waitMicros, kLongestRealWaitMicros)), changed);
    }
  }
}

void OnClockMoved() { Wake(); }

std::string PathForNextChannel() {
  Globals& g = G();
  if (g.outputPath.empty()) return {};
  const int use = ++g.pathUses;
  if (use == 1) return g.outputPath;
  std::string stem = g.outputPath, ext;
  const size_t dot = stem.rfind('.');
  if (dot != std::string::npos && stem.find('/', dot) == std::string::npos) {
    ext = stem.substr(dot);
    stem.resize(dot);
  }
  return stem + "-" + std::to_string(use) + ext;
}

// Runs f on the live channel with its mutex held.
template <class F>
LMSErr WithChannel(HostSndChannel channel, F&& f) {
  if (!Live(channel)) return kErrSoundBadChannel;
  std::lock_guard<std::mutex> lock(channel->mutex);
  return f(*channel);
}

}  // namespace

LMSErr HostNewSoundChannel(HostSndChannel* outChannel, int16_t, int32_t, HostSndCallbackProc userRoutine) {
  if (outChannel == nullptr) return kErrParam;
  *outChannel = nullptr;
  static std::once_flag listening;
  std::call_once(listening, [] { SetClockListener(&OnClockMoved); });
  auto* clock = new HostClockRec;
  clock->anchor = HostMicrosecondClock();
  auto* c = new HostSoundChannelRec;
  c->proc = userRoutine;
  c->clock = clock;
  {
    std::lock_guard<std::mutex> lock(G().mutex);
    c->hwFrames = G().hwFrames;
    c->wavPath = PathForNextChannel();
    c->stats.channelsMade = ++G().made;
    c->idleGen = G().gen;
    G().channels.insert(c);
    G().clocks.insert(clock);
    G().lastChannel = c;
  }
  try {
    std::lock_guard<std::recursive_mutex> step(c->step);  // the worker id is set before it runs
    c->worker = std::thread(Run, c);
    c->workerId = c->worker.get_id();
  } catch (...) {
    std::lock_guard<std::mutex> lock(G().mutex);
    G().channels.erase(c);
    G().clocks.erase(clock);
    if (G().lastChannel == c) G().lastChannel = nullptr;
    delete c;
    delete clock;
    return kErrMemFull;
  }
  *outChannel = c;
  return kErrNone;
}

// Ends what plays and what is queued (no completions) and joins the
// worker. Refused from the channel's own completion procedure.
LMSErr HostDisposeSoundChannel(HostSndChannel channel, bool) {
  {
    std::lock_guard<std::mutex> lock(G().mutex);
    if (!LiveLocked(channel) || OnWorker(channel)) return kErrSoundBadChannel;
  }
  ForgetSoundClock(channel->clock);
  {
    std::lock_guard<std::mutex> lock(G().mutex);
    if (!LiveLocked(channel)) return kErrSoundBadChannel;
    G().channels.erase(channel);
    G().clocks.erase(channel->clock);
    G().settled.notify_all();
  }
  {
    std::lock_guard<std::recursive_mutex> step(channel->step);
    std::lock_guard<std::mutex> lock(channel->mutex);
    channel->stop = true;
    channel->queue.clear();
    channel->hasCurrent = false;
    channel->space.notify_all();
  }
  Wake();
  channel->worker.join();
  channel->sink.Close();
  {
    std::lock_guard<std::mutex> lock(G().mutex);
    if (G().lastChannel == channel) {
      G().last = channel->stats;
      G().haveLast = true;
      G().lastChannel = nullptr;
    }
  }
  delete channel->clock;
  delete channel;
  return kErrNone;
}

LMSErr HostQueueSoundCommand(HostSndChannel channel, const HostSndCommand* command, bool noWait) {
  if (command == nullptr) return kErrParam;
  if (!Live(channel)) return kErrSoundBadChannel;
  if (command->cmd != kSndScheduledSoundCmd) return kErrParam;
  const auto* h = reinterpret_cast<const HostScheduledSoundHeader*>(command->param2);
  const LMSErr err = CheckHeader(h);
  if (err != kErrNone) return err;
  std::unique_lock<std::mutex> lock(channel->mutex);
  if (channel->queue.size() >= kQueueCapacity) {
    const bool mayWait = !noWait && !OnWorker(channel);
    if (!mayWait || !channel->space.wait_for(lock, kQueueWait, [&] {
          return channel->stop || channel->queue.size() < kQueueCapacity;
        }) || channel->stop) {
      ++channel->stats.queueFull;
      return kErrSoundQueueFull;
    }
  }
  channel->queue.push_back(Sound{*h, channel->queued++});
  lock.unlock();
  Wake();
  return kErrNone;
}

LMSErr HostSoundCommandNow(HostSndChannel channel, const HostSndCommand* command) {
  if (command == nullptr) return kErrParam;
  if (!Live(channel)) return kErrSoundBadChannel;
  HostSoundChannelRec& c = *channel;
  switch (command->cmd) {
    case kSndQuietCmd: {
      std::lock_guard<std::recursive_mutex> step(c.step);
      std::lock_guard<std::mutex> lock(c.mutex);
      c.hasCurrent = false;
      c.resampler.Reset();
      break;
    }
    case kSndFlushCmd: {
      std::lock_guard<std::recursive_mutex> step(c.step);
      std::lock_guard<std::mutex> lock(c.mutex);
      c.queue.clear();
      c.space.notify_all();
      break;
    }
    case kSndVolumeCmd: {
      std::lock_guard<std::mutex> lock(c.mutex);
      c.volLeft = int16_t(command->param2 & 0xFFFF);
      c.volRight = int16_t((command->param2 >> 16) & 0xFFFF);
      return kErrNone;
    }
    case kSndClockComponentCmd: {
      std::lock_guard<std::mutex> lock(c.mutex);
      c.clockEnabled = command->param1 != 0;
      return kErrNone;
    }
    case kSndGetClockComponentCmd: {
      auto* out = reinterpret_cast<HostClock*>(command->param2);
      if (out == nullptr) return kErrParam;
      *out = c.clock;
      return kErrNone;
    }
    case kSndRateMultiplierCmd: {
      const Fixed rate = Fixed(uint32_t(command->param2));
      if (rate < 0) return kErrParam;
      c.clock->SetRate(rate);
      break;
    }
    case kSndGetRateMultiplierCmd: {
      auto* out = reinterpret_cast<Fixed*>(command->param2);
      if (out == nullptr) return kErrParam;
      *out = c.clock->Rate();
      return kErrNone;
    }
    default:
      return kErrParam;
  }
  Wake();
  return kErrNone;
}

LMSErr HostSetSoundChannelInfo(HostSndChannel channel, FourCC selector, const void* info) {
  if (info == nullptr) return kErrParam;
  return WithChannel(channel, [&](HostSoundChannelRec& c) -> LMSErr {
    switch (selector) {
      case FCC("lmet"):
        c.metering = *static_cast<const uint8_t*>(info) != 0;
        if (c.metering == 0) c.levels = HostLevelMeterInfo{};
        return kErrNone;
      case FCC("elmc"):
        c.bassTreble = *static_cast<const uint8_t*>(info) != 0;
        return kErrNone;
      case FCC("elmg"):
        std::memcpy(&c.bassTrebleValue, info, sizeof(uint32_t));
        return kErrNone;
      case FCC("eqlo"):
        c.eqOn = *static_cast<const uint8_t*>(info) != 0;
        return kErrNone;
      case FCC("eqsb"): {
        const auto* b = static_cast<const HostSoundEqualizerBands*>(info);
        if (b->count < 0 || b->count > kMaxEqualizerBands || (b->count > 0 && b->bands == nullptr)) return kErrParam;
        c.bands.assign(b->bands, b->bands + b->count);
        return kErrNone;
      }
      default:
        return kErrParam;
    }
  });
}

LMSErr HostGetSoundChannelInfo(HostSndChannel channel, FourCC selector, void* info) {
  if (info == nullptr) return kErrParam;
  return WithChannel(channel, [&](HostSoundChannelRec& c) -> LMSErr {
    switch (selector) {
      case FCC("hwfm"):
        std::memcpy(info, &c.hwFrames, sizeof(int32_t));
        return kErrNone;
      case FCC("lmet"):
        *static_cast<uint8_t*>(info) = c.metering;
        return kErrNone;
      case FCC("lmac"):
        *static_cast<HostLevelMeterInfo*>(info) = c.levels;
        return kErrNone;
      case FCC("elmc"):
        *static_cast<uint8_t*>(info) = c.bassTreble;
        return kErrNone;
      case FCC("elmg"):
        std::memcpy(info, &c.bassTrebleValue, sizeof(uint32_t));
        return kErrNone;
      case FCC("eqlo"):
        *static_cast<uint8_t*>(info) = c.eqOn;
        return kErrNone;
      case FCC("eqsb"): {
        // The channel's own copy, valid until the bands are set again.
        auto* b = static_cast<HostSoundEqualizerBands*>(info);
        b->count = int32_t(c.bands.size());
        b->bands = c.bands.empty() ? nullptr : c.bands.data();
        return kErrNone;
      }
      case FCC("eqlv"): {
        // Band levels are not measured: the count of bands, levels 0.
        auto* l = static_cast<HostSoundEqualizerLevels*>(info);
        *l = HostSoundEqualizerLevels{};
        l->count = uint8_t(c.bands.size());
        return kErrNone;
      }
      default:
        return kErrParam;
    }
  });
}

LMSErr HostSetSoundChannelUserInfo(HostSndChannel channel, uintptr_t userInfo) {
  if (!Live(channel)) return kErrSoundBadChannel;
  channel->userInfo.store(userInfo);
  return kErrNone;
}

uintptr_t HostGetSoundChannelUserInfo(HostSndChannel channel) {
  if (!Live(channel)) return 0;
  return channel->userInfo.load();
}

bool SoundClockMicros(HostClock clock, int64_t* out) {
  std::lock_guard<std::mutex> lock(G().mutex);
  if (G().clocks.count(clock) == 0) return false;
  *out = clock->Now();
  return true;
}

LMSErr HostClockGetTime(HostClock clock, HostTimeRecord* outTime) {
  if (outTime == nullptr) return kErrParam;
  std::lock_guard<std::mutex> lock(G().mutex);
  if (G().clocks.count(clock) == 0) return kErrParam;
  *outTime = HostTimeRecord{clock->Now(), kHostClockScale, nullptr};
  return kErrNone;
}

void HostCall_2010c(HostTimeRecord* dst, const HostTimeRecord* src) {
  if (dst == nullptr || src == nullptr || src->scale <= 0) return;
  if (dst->scale <= 0) dst->scale = src->scale;
  __int128 v = __int128(src->value);
  if (src->scale != dst->scale) {
    const __int128 n = v * dst->scale;
    const __int128 half = src->scale / 2;
    v = n >= 0 ? (n + half) / src->scale : -((-n + half) / src->scale);
  }
  const __int128 sum = __int128(dst->value) + v;
  dst->value = sum > INT64_MAX ? INT64_MAX : sum < INT64_MIN ? INT64_MIN : int64_t(sum);
}

}  // namespace lumaro

LUMARO_EXPORT void LumaroHost_SetSoundOutput(const char* wavPath) {
  std::lock_guard<std::mutex> lock(lumaro::G().mutex);
  lumaro::G().outputPath = wavPath != nullptr ? wavPath : "";
  lumaro::G().pathUses = 0;
}

LUMARO_EXPORT void LumaroHost_SetSoundHardwareFrames(int32_t frames) {
  std::lock_guard<std::mutex> lock(lumaro::G().mutex);
  lumaro::G().hwFrames = std::clamp(frames, 16, 1 << 16);
}

LUMARO_EXPORT bool LumaroHost_SoundSettle(int32_t timeoutMs) {
  lumaro::Globals& g = lumaro::G();
  std::unique_lock<std::mutex> lock(g.mutex);
  const uint64_t target = ++g.gen;
  g.wake.notify_all();
  return g.settled.wait_for(lock, std::chrono::milliseconds(std::max(0, timeoutMs)), [&] {
    for (const HostSoundChannelRec* c : g.channels)
      if (c->idleGen < target) return false;
    return true;
  });
}

LUMARO_EXPORT bool LumaroHost_LastSoundChannelStats(LumaroSoundStats* out) {
  if (out == nullptr) return false;
  lumaro::Globals& g = lumaro::G();
  std::unique_lock<std::mutex> lock(g.mutex);
  if (g.lastChannel != nullptr) {
    HostSoundChannelRec* c = g.lastChannel;
    std::lock_guard<std::mutex> channelLock(c->mutex);
    *out = c->stats;
    return true;
  }
  if (!g.haveLast) return false;
  *out = g.last;
  return true;
}
