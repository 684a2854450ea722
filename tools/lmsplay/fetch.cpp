#include "tools/lmsplay/fetch.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "inet/data_handler.h"
#include "platform/win32/win32.h"
#include "tools/lmsplay/host_access.h"

namespace lmsplay {
namespace {

constexpr int kExitFailed = 3;
constexpr LMSErr kErrEndOfFile = -39;
constexpr int kErrorTextSlot = 150;  // LMSGetErrorText in the 'lmsd' table

struct Read {
  uint32_t offset = 0;
  uint32_t size = 0;
  std::vector<char> bytes;
  bool done = false;
  LMSErr err = 0;
};

struct SizeAnswer {
  int64_t size = -1;
  bool done = false;
  LMSErr err = 0;
};

void ReadDone(Ptr, uintptr_t refcon, LMSErr err) {
  auto* r = reinterpret_cast<Read*>(refcon);
  r->done = true;
  r->err = err;
}

void SizeDone(Ptr, uintptr_t refcon, LMSErr err) {
  auto* s = reinterpret_cast<SizeAnswer*>(refcon);
  s->done = true;
  s->err = err;
}

std::string ErrorText(int32_t code) {
  const LMSTrapInstallRecord* table = LumaroHost_InstalledTable(FCC("lmsd"));
  if (table && table->count > kErrorTextSlot && table->entries[kErrorTextSlot].routine) {
    using ErrorTextProc = int32_t (*)(int32_t, int32_t, char*);
    char text[256] = {};
    auto proc = reinterpret_cast<ErrorTextProc>(reinterpret_cast<void*>(table->entries[kErrorTextSlot].routine));
    const int32_t r = proc(code, sizeof text - 1, text);
    if ((r & 0xFF) != 0 && text[0]) return text;
  }
  return "";
}

int Fail(const char* what, int32_t code) {
  const std::string text = ErrorText(code);
  std::fprintf(stderr, "\nlmsplay: %s: error %d%s%s\n", what, code, text.empty() ? "" : ": ", text.c_str());
  return kExitFailed;
}

// A URL as it may be shown: the password, if any, masked.
std::string Shown(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t at = url.find('@', scheme + 3), slash = url.find('/', scheme + 3);
  if (at == std::string::npos || (slash != std::string::npos && at > slash)) return url;
  const size_t colon = url.find(':', scheme + 3);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

void DispatchMessages() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}

// The first data handler for URL references that takes this one and serves
// scheduled reads; 0 when none does.
ComponentInstance FindDataHandler(Handle ref) {
  const ComponentDescription looking{kDataHandlerComponent, kDataHandlerURLSubType, 0, 0, 0};
  for (Component c = HOST(HostFindNextComponent, Component(0), &looking); c != 0;
       c = HOST(HostFindNextComponent, c, &looking)) {
    ComponentInstance ci = 0;
    if (HOST(HostOpenComponent, c, &ci) != kErrNone || ci == 0) continue;
    uint32_t flags = 0;
    const bool usable = CallComponent(ci, kDHCanUseDataRefSelect, ref, &flags) == 0 && (flags & kDHCanRead) &&
                        CallComponent(ci, kComponentCanDoSelect, kDHScheduleDataSelect) == 1 &&
                        CallComponent(ci, kComponentCanDoSelect, kDHTaskSelect) == 1;
    if (usable) return ci;
    HOST(HostCloseComponent, ci);
  }
  return 0;
}

struct Closer {
  ComponentInstance ci;
  HostIdleManager idle;
  Handle ref;
  FILE* out;
  ~Closer() {
    if (ci) HOST(HostCloseComponent, ci);
    if (idle) LumaroHost_DisposeIdleManager(idle);
    if (ref) HOST(HostFreeHandle, ref);
    if (out) std::fclose(out);
  }
};

}  // namespace

int RunFetch(const FetchOptions& o) {
  Closer c{0, nullptr, nullptr, nullptr};
  std::string bytes = o.url;
  bytes.push_back('\0');
  c.ref = HOST(HostHandleFromBytes, static_cast<const void*>(bytes.data()), bytes.size());
  if (!c.ref) return Fail("no memory", kErrMemFull);
  c.ci = FindDataHandler(c.ref);
  if (!c.ci) return Fail("no data handler takes this URL", kErrStreamNoComponent);
  c.idle = LumaroHost_NewIdleManager();
  CallComponent(c.ci, kDHSetIdleManagerSelect, c.idle);
  if (ComponentResult e = CallComponent(c.ci, kDHSetDataRefSelect, c.ref)) return Fail("the URL was refused", e);
  if (ComponentResult e = CallComponent(c.ci, kDHOpenForReadSelect)) return Fail("cannot open the URL", e);
  c.out = std::fopen(o.file.c_str(), "wb");
  if (!c.out) {
    std::fprintf(stderr, "lmsplay: cannot write %s\n", o.file.c_str());
    return kExitFailed;
  }
  SizeAnswer size;
  const ComponentResult sizeResult = CallComponent(c.ci, kDHGetFileSizeAsyncSelect, &size.size, &SizeDone, &size);
  if (sizeResult != 0 && !size.done) return Fail("cannot learn the file's size", sizeResult);

  const bool terminal = isatty(2);
  std::deque<std::unique_ptr<Read>> reads;
  uint64_t next = 0, written = 0;
  auto lastShown = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  auto show = [&](bool final) {
    if (!terminal && !o.verbose) return;
    const auto now = std::chrono::steady_clock::now();
    if (!final && now - lastShown < std::chrono::milliseconds(100)) return;
    lastShown = now;
    if (size.done && size.err == 0 && size.size > 0) {
      std::fprintf(stderr, "\rlmsplay: %s  %llu of %lld bytes (%d%%)", Shown(o.url).c_str(),
                   static_cast<unsigned long long>(written), static_cast<long long>(size.size),
                   int(written * 100 / uint64_t(size.size)));
    } else {
      std::fprintf(stderr, "\rlmsplay: %s  %llu bytes", Shown(o.url).c_str(), static_cast<unsigned long long>(written));
    }
    if (final) std::fputc('\n', stderr);
    std::fflush(stderr);
  };
  auto askedSize = std::chrono::steady_clock::now();
  for (;;) {
    DispatchMessages();
    if (size.done && size.err != 0 && std::chrono::steady_clock::now() - askedSize > std::chrono::seconds(1)) {
      // Not known in time: the reads go on, and the size is asked again.
      size = SizeAnswer{};
      askedSize = std::chrono::steady_clock::now();
      CallComponent(c.ci, kDHGetFileSizeAsyncSelect, &size.size, &SizeDone, &size);
    }
    const bool known = size.done && size.err == 0;
    if (known && written >= uint64_t(size.size)) break;
    // Keep a few reads scheduled, in order.
    while (int(reads.size()) < kFetchOutstanding && (!known || next < uint64_t(size.size))) {
      auto r = std::make_unique<Read>();
      r->offset = uint32_t(next);
      r->size = known ? uint32_t(std::min<uint64_t>(kFetchChunk, uint64_t(size.size) - next)) : kFetchChunk;
      r->bytes.resize(r->size);
      DataHScheduleRecord schedule{};
      schedule.extendedID = kDHScheduleExtended;
      schedule.priority = 0x00640000;
      const ComponentResult e = CallComponent(c.ci, kDHScheduleDataSelect, r->bytes.data(), int32_t(r->offset),
                                              int32_t(r->size), reinterpret_cast<uintptr_t>(r.get()), &schedule,
                                              &ReadDone);
      if (e != 0 && !r->done) {
        r->done = true;
        r->err = LMSErr(e);
      }
      next += r->size;
      reads.push_back(std::move(r));
      if (!known) break;  // one read at a time until the size is known
    }
    if (LumaroHost_IdleManagerDue(c.idle) || !reads.empty()) CallComponent(c.ci, kDHTaskSelect);
    bool progressed = false;
    while (!reads.empty() && reads.front()->done) {
      Read& r = *reads.front();
      if (r.err == kErrEndOfFile) {
        // The end came inside this read: ask again for what there is.
        int32_t fileSize = 0;
        if (CallComponent(c.ci, kDHGetFileSizeSelect, &fileSize) != 0 || uint32_t(fileSize) < r.offset)
          return Fail("the file ended early", r.err);
        size.size = fileSize;
        size.done = true;
        size.err = 0;
        next = r.offset;
        reads.clear();
        break;
      }
      if (r.err != 0) return Fail("reading failed", r.err);
      if (std::fwrite(r.bytes.data(), 1, r.size, c.out) != r.size) {
        std::fprintf(stderr, "\nlmsplay: cannot write %s\n", o.file.c_str());
        return kExitFailed;
      }
      written += r.size;
      reads.pop_front();
      progressed = true;
    }
    show(false);
    if (!progressed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  show(true);
  if (std::fflush(c.out) != 0) return kExitFailed;
  return 0;
}

}  // namespace lmsplay
