// lmsplay --fetch FILE URL: reads a URL through the data handler that
// takes it, exactly as the host reads a movie's data (asynchronous reads
// queued ahead, completed from the handler's task in the idle loop), and
// writes the bytes to FILE. One entry per data handler below.
#include "tools/lmsplay/fetch.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "inet/datah_interface.h"
#include "tools/lmsplay/host_access.h"

namespace lmsplay {
namespace {

using Clock = std::chrono::steady_clock;

// The data handlers a fetch can go through: the registered component's
// name and the URL prefixes it is asked for (compared ignoring case).
struct FetchEntry {
  const char* componentName;
  std::vector<const char*> prefixes;
};
// RunFetch takes the first entry with a matching prefix. No prefix here begins another one, so the
// order of entries does not decide anything yet; keep that in mind when adding one.
const FetchEntry kFetchEntries[] = {
    {"HTTP data handler", {"http://", "https://", "http1://", "https1://"}},
    {"Internet data handler", {"ftp://"}},
};

// With kReadsAhead this bounds the buffers held at once: 8 reads of 256 KiB are 2 MiB.
constexpr uint32_t kChunk = 256 * 1024;
constexpr size_t kReadsAhead = 8;

bool HasPrefixNoCase(const std::string& text, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// The name must match exactly, case included, and the type must be a data handler's. Returns 0
// when none is registered, which RunFetch reports.
Component FindComponent(const char* name) {
  const int32_t count = LumaroHost_ComponentCount();
  for (int32_t i = 0; i < count; ++i) {
    LumaroComponentInfo info{};
    if (LumaroHost_ComponentAt(i, &info) && info.desc.componentType == kDataHandlerType &&
        std::strcmp(info.name, name) == 0)
      return info.component;
  }
  return 0;
}

// One queued read. The handler is given the address of the entry, of its offset and of its bytes,
// so a pending Read must not move and its vector must not be resized. A deque keeps references to
// the other elements valid when one is added at the back or removed from the front.
struct Read {
  uint64_t offset;
  uint32_t size;
  std::vector<char> bytes;
  bool done = false;
  int32_t result = 0;
};

// Only marks the entry; Fetch does the checking and writing later, so completions may come in any
// order.
void ReadDone(Ptr, uintptr_t refcon, int32_t result) {
  auto* r = reinterpret_cast<Read*>(refcon);
  r->done = true;
  r->result = result;
}

struct SizeAnswer {
  bool done = false;
  int32_t result = 0;
};

void SizeDone(Ptr, uintptr_t refcon, int32_t result) {
  auto* s = reinterpret_cast<SizeAnswer*>(refcon);
  s->done = true;
  s->result = result;
}

// Uses steps of 1024 with one decimal from KiB up: 1536 gives "1.5 KiB", 1023 gives "1023 B".
std::string Amount(double bytes) {
  char text[32];
  if (bytes >= 1024.0 * 1024.0) {
    snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
  } else if (bytes >= 1024.0) {
    snprintf(text, sizeof text, "%.1f KiB", bytes / 1024.0);
  } else {
    snprintf(text, sizeof text, "%.0f B", bytes);
  }
  return text;
}

class Progress {
 public:
  explicit Progress(bool verbose) : show_(isatty(STDERR_FILENO) != 0), verbose_(verbose) {}
  void Update(uint64_t written, bool lengthKnown, uint64_t length, bool force = false) {
    if (!show_) return;
    const auto now = Clock::now();
    // At most one redraw in 200 ms, however fast the loop turns; force lets the closing line
    // through.
    if (!force && now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? double(written) / seconds : 0;
    std::string line = "\rfetching " + Amount(double(written));
    if (lengthKnown) {
      char percent[16];
      // An empty resource counts as 100%, which also avoids a division by zero. 50 of 200 bytes
      // gives 25%.
      snprintf(percent, sizeof percent, " (%d%%)", length ? int(written * 100 / length) : 100);
      line += " of " + Amount(double(length)) + percent;
    }
    // The trailing blanks cover what a longer earlier line left behind, since the line is
    // rewritten in place.
    line += "  " + Amount(rate) + "/s   ";
    fputs(line.c_str(), stderr);
    shown_ = true;
  }
  void End() {
    if (shown_) fputc('\n', stderr);
  }
  bool verbose() const { return verbose_; }
  double Seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

 private:
  bool show_;
  bool verbose_;
  bool shown_ = false;
  Clock::time_point start_ = Clock::now();
  Clock::time_point last_{};
};

int Fail(const std::string& what, int32_t err) {
  fprintf(stderr, "lmsplay: %s (error %d)\n", what.c_str(), err);
  return kFetchFailed;
}

// Opens the URL, asks for its size without waiting, then loops: queue reads, give the handler
// time, write what is finished at the front. The caller owns ci and out and closes both, also
// after a failure.
int Fetch(ComponentInstance ci, const FetchOptions& o, FILE* out) {
  // The extra byte takes in the string's terminating zero.
  Handle ref = LMSPLAY_HOST(HostHandleFromBytes, o.url.c_str(), o.url.size() + 1);
  if (ref == nullptr) return Fail("out of memory", -108);
  ComponentResult err = CallComponent(ci, kDataHSetDataRefSelect, ref);
  // Freed before err is looked at, so both outcomes release the handle.
  LMSPLAY_HOST(HostFreeHandle, ref);
  if (err != 0) return Fail("the data handler does not take " + o.url, err);
  if ((err = CallComponent(ci, kDataHOpenForReadSelect)) != 0) return Fail("cannot open " + o.url, err);
  uint64_t length = 0;
  SizeAnswer size;
  // The answer may come later through SizeDone, so length and size must live as long as the loop.
  // kErrDataNotInTime is no failure here: reading starts without a length.
  err = CallComponent(ci, kDataHGetFileSizeAsyncSelect, &length, &SizeDone, reinterpret_cast<uintptr_t>(&size));
  if (err != 0 && err != kErrDataNotInTime) return Fail("cannot read " + o.url, err);
  bool lengthKnown = false;
  std::deque<Read> reads;
  uint64_t next = 0, written = 0;
  Progress progress(o.verbose);
  for (;;) {
    if (!lengthKnown && size.done) {
      if (size.result != 0) return Fail("cannot read " + o.url, size.result);
      lengthKnown = true;
      if (o.verbose) fprintf(stderr, "lmsplay: %s is %llu bytes\n", o.url.c_str(), (unsigned long long)length);
    }
    // Reads queued ahead; without a length, one beyond what is there.
    while (reads.size() < kReadsAhead && (!lengthKnown || next < length) && (lengthKnown || reads.size() < 2)) {
      Read& r = reads.emplace_back();
      r.offset = next;
      // The last read is cut to what remains: a length of 600 KiB gives reads of 256, 256 and 88
      // KiB.
      r.size = lengthKnown ? uint32_t(std::min<uint64_t>(kChunk, length - next)) : kChunk;
      r.bytes.resize(r.size);
      next += r.size;
      err = CallComponent(ci, kDataHReadAsyncSelect, r.bytes.data(), int32_t(r.size), &r.offset, &ReadDone,
                          reinterpret_cast<uintptr_t>(&r));
      if (err != 0) return Fail("cannot read " + o.url, err);
    }
    // The queue was filled just above, so an empty one with a known length means that everything
    // was requested and written. A length of 0 ends here on the first pass.
    if (lengthKnown && reads.empty()) break;
    CallComponent(ci, kDataHTaskSelect);
    bool moved = false;
    // Only the front is taken, so bytes reach the file in offset order even when a later read
    // finishes first.
    while (!reads.empty() && reads.front().done) {
      Read& r = reads.front();
      uint32_t valid = r.size;
      if (r.result == kErrDataNotInTime) {
        // A read past the end of the whole resource: the length is known now.
        uint64_t total = 0;
        if (CallComponent(ci, kDataHGetFileSize64Select, &total) != 0 || total < r.offset) {
          return Fail("cannot read " + o.url, r.result);
        }
        // With a total of 300 KiB, the read at offset 256 KiB holds 44 valid KiB out of 256.
        valid = uint32_t(std::min<uint64_t>(r.size, total - r.offset));
        length = total;
        lengthKnown = true;
        // Pulled back to the end so that the filling loop queues nothing beyond it.
        next = std::min(next, total);
      } else if (r.result != 0) {
        return Fail("cannot read " + o.url, r.result);
      }
      if (valid > 0 && fwrite(r.bytes.data(), 1, valid, out) != valid) return Fail("cannot write " + o.file, -36);
      written += valid;
      reads.pop_front();
      moved = true;
      if (valid < r.size) {
        reads.clear();  // nothing lies beyond the end
        CallComponent(ci, kDataHFinishDataSelect, static_cast<Ptr>(nullptr), uint8_t(1));
      }
    }
    progress.Update(written, lengthKnown, length);
    // Yields only when no read was finished, so ready data is not held up.
    if (!moved) LMSPLAY_HOST(HostYield);
  }
  progress.Update(written, true, written, true);
  progress.End();
  if (o.verbose) {
    fprintf(stderr, "lmsplay: %llu bytes in %.2f s\n", (unsigned long long)written, progress.Seconds());
  }
  return kFetchOK;
}

}  // namespace

int RunFetch(const FetchOptions& o) {
  const FetchEntry* entry = nullptr;
  for (const FetchEntry& e : kFetchEntries)
    for (const char* prefix : e.prefixes)
      if (entry == nullptr && HasPrefixNoCase(o.url, prefix)) entry = &e;
  if (entry == nullptr) return Fail("no data handler reads " + o.url, -2000);
  const Component component = FindComponent(entry->componentName);
  if (component == 0) return Fail(std::string("the ") + entry->componentName + " is not registered", -2003);
  // Opened only once a handler is found: "wb" empties an existing file, and an unsupported URL
  // should not cost the user its contents.
  FILE* out = fopen(o.file.c_str(), "wb");
  if (out == nullptr) return Fail("cannot write " + o.file, -36);
  ComponentInstance ci = 0;
  if (LMSErr err = LMSPLAY_HOST(HostOpenComponent, component, &ci); err != 0) {
    fclose(out);
    return Fail(std::string("cannot open the ") + entry->componentName, err);
  }
  const int status = Fetch(ci, o, out);
  LMSPLAY_HOST(HostCloseComponent, ci);
  // Buffered bytes may be written only now, so a full disk can first show here. An earlier failure
  // keeps its own status and message.
  if (fclose(out) != 0 && status == kFetchOK) return Fail("cannot write " + o.file, -36);
  return status;
}

}  // namespace lmsplay
