// A progressive download through the HTTP data handler beside curl, from
// the same nginx on loopback serving a 200 MiB file from tmpfs, in one run.
//
// - Throughput: the whole file read through the handler as a host reads
//   it (asynchronous 256 KiB reads queued ahead, the handler's task run
//   in the idle loop) into the disk cache, beside `curl -o` of the same
//   file into the stand-in root, the disk cache's file system. Counters:
//   MB/s of each, and the handler's rate as a fraction of curl's (vs_curl)
//   from one curl run beside each of the handler's, so both see the same
//   load of a shared machine.
// - Time to the first byte: the handler's first 32 KiB read (SetDataRef to
//   its completion), synchronous (its waits look every other tick) and
//   asynchronous (completed from the task), beside curl's
//   time_starttransfer.
// - CPU: seconds of every thread of the process per 100 MiB downloaded,
//   beside curl's (the shell and curl processes of its runs).
// - Memory: the process's peak resident size grows by no more than a few
//   buffers over the whole download (counter peak_growth_MiB).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "inet/datah_interface.h"
#include "inet/http_data_handler.h"
#include "inet/inet_file_cache.h"
#include "tests/peers/nginx_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kFileBytes = size_t(200) << 20;
constexpr uint32_t kChunk = 256 * 1024;

struct Setup {
  std::unique_ptr<peers::Nginx> nginx;
  std::string folder;
  bool ok = false;
};

Setup& Shared() {
  static Setup s = [] {
    Setup setup;
    if (!lmsbench::InitLibraryInStandInRoot()) return setup;
    int32_t version = 0;
    HostGetSystemValue(FCC("lmim"), &version);
    void* host = dlopen((std::string(LMS_STAGE_DIR) + "/Lumaro.lms").c_str(), RTLD_NOW | RTLD_NOLOAD);
    auto reg = host ? reinterpret_cast<decltype(&LumaroHost_RegisterComponent)>(
                          dlsym(host, "LumaroHost_RegisterComponent"))
                    : nullptr;
    if (reg == nullptr) return setup;
    ComponentDescription d{kDataHandlerType, kHTTPDataHandlerSubType, FCC("nrwl"), 0, 0};
    if (reg(&d, &HTTPDataHandler_ComponentDispatch, "HTTP data handler", kHTTPDataHandlerVersion) == 0) return setup;
    char pattern[] = "/dev/shm/lmsbench-www-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return setup;
    setup.folder = pattern;
    peers::Nginx::Options options;
    options.patternBytes = kFileBytes;
    setup.nginx = std::make_unique<peers::Nginx>(setup.folder, options);
    setup.ok = setup.nginx->up();
    return setup;
  }();
  return s;
}

struct Pending {
  uint64_t offset;
  std::vector<char> bytes;
  bool done = false;
  int32_t result = 0;
};

void Done(Ptr, uintptr_t refcon, int32_t result) {
  auto* p = reinterpret_cast<Pending*>(refcon);
  p->done = true;
  p->result = result;
}

// Reads the whole URL as a host does; false on an error.
bool ReadWhole(const std::string& url, uint64_t length) {
  ComponentInstance ci = 0;
  if (HostOpenDefaultComponent(kDataHandlerType, kHTTPDataHandlerSubType, &ci) != 0) return false;
  std::string text = url;
  Handle ref = HostHandleFromBytes(text.c_str(), text.size() + 1);
  bool ok = DataHSetDataRef(ci, ref) == 0 && DataHOpenForRead(ci) == 0;
  HostFreeHandle(ref);
  std::deque<Pending> reads;
  uint64_t next = 0;
  while (ok && (next < length || !reads.empty())) {
    while (reads.size() < 8 && next < length) {
      Pending& p = reads.emplace_back();
      p.offset = next;
      const uint32_t size = uint32_t(std::min<uint64_t>(kChunk, length - next));
      p.bytes.resize(size);
      next += size;
      ok = DataHReadAsync(ci, p.bytes.data(), int32_t(size), &p.offset, &Done, reinterpret_cast<uintptr_t>(&p)) == 0;
    }
    DataHTask(ci);
    bool moved = false;
    while (!reads.empty() && reads.front().done) {
      ok = ok && reads.front().result == 0;
      reads.pop_front();
      moved = true;
    }
    if (!moved) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  HostCloseComponent(ci);
  return ok;
}

// CPU seconds of every thread of the process so far (or of its finished
// children: the curl runs).
double ProcessCPUSeconds(int who = RUSAGE_SELF) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double MaxRssMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
}

// One `curl -o` of the file beside the disk cache; seconds, or -1.
double CurlOnce(const Setup& s) {
  const std::string out = std::string(LMSWin_GetRoot()) + "/curl.out";
  const std::string cmd = "curl -s --noproxy '*' -o '" + out + "' " + s.nginx->url("/pattern.bin");
  const auto begin = Clock::now();
  const int status = std::system(cmd.c_str());
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  ::unlink(out.c_str());
  return status == 0 ? seconds : -1;
}

void BM_CurlToFile(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.ok) return state.SkipWithError("nginx did not start");
  double seconds = 0;
  for (auto _ : state) {
    const double once = CurlOnce(s);
    if (once < 0) return state.SkipWithError("curl failed");
    seconds += once;
  }
  state.counters["MB_per_s"] = double(kFileBytes) * double(state.iterations()) / seconds / 1e6;
  state.SetBytesProcessed(int64_t(kFileBytes) * state.iterations());
}

void BM_DataHandlerIntoCache(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.ok) return state.SkipWithError("nginx did not start");
  const std::string url = s.nginx->url("/pattern.bin");
  const double rssBefore = MaxRssMiB();
  double seconds = 0, curlSeconds = 0, cpu = 0, curlCPU = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // curl once beside each round, so that both see the same load.
    const double curlCPUBegin = ProcessCPUSeconds(RUSAGE_CHILDREN);
    const double once = CurlOnce(s);
    if (once < 0) return state.SkipWithError("curl failed");
    curlSeconds += once;
    curlCPU += ProcessCPUSeconds(RUSAGE_CHILDREN) - curlCPUBegin;
    LMSInetFileCache_DeleteAll(nullptr);  // every round downloads again
    state.ResumeTiming();
    const auto begin = Clock::now();
    const double cpuBegin = ProcessCPUSeconds();
    if (!ReadWhole(url, kFileBytes)) return state.SkipWithError("the download failed");
    cpu += ProcessCPUSeconds() - cpuBegin;
    seconds += std::chrono::duration<double>(Clock::now() - begin).count();
  }
  const double rate = double(kFileBytes) * double(state.iterations()) / seconds;
  state.counters["MB_per_s"] = rate / 1e6;
  state.counters["vs_curl"] = curlSeconds / seconds;
  // Every thread of ours (host, internet worker, network thread).
  const double hundreds = double(kFileBytes) * double(state.iterations()) / double(100 << 20);
  state.counters["cpu_s_per_100MiB"] = cpu / hundreds;
  state.counters["curl_cpu_s_per_100MiB"] = curlCPU / hundreds;
  state.counters["peak_growth_MiB"] = MaxRssMiB() - rssBefore;
  state.SetBytesProcessed(int64_t(kFileBytes) * state.iterations());
}

void BM_CurlFirstByte(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.ok) return state.SkipWithError("nginx did not start");
  const std::string cmd = "curl -s --noproxy '*' -o /dev/null -r 0-32767 -w '%{time_starttransfer}' " +
                          s.nginx->url("/pattern.bin");
  double total = 0;
  for (auto _ : state) {
    FILE* p = popen(cmd.c_str(), "r");
    double t = 0;
    if (p == nullptr || fscanf(p, "%lf", &t) != 1) return state.SkipWithError("curl failed");
    pclose(p);
    total += t;
  }
  state.counters["first_byte_ms"] = total * 1000 / double(state.iterations());
}

void BM_DataHandlerFirstByte(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.ok) return state.SkipWithError("nginx did not start");
  const std::string url = s.nginx->url("/pattern.bin");
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    LMSInetFileCache_DeleteAll(nullptr);
    ComponentInstance ci = 0;
    HostOpenDefaultComponent(kDataHandlerType, kHTTPDataHandlerSubType, &ci);
    Handle ref = HostHandleFromBytes(url.c_str(), url.size() + 1);
    state.ResumeTiming();
    const auto begin = Clock::now();
    DataHSetDataRef(ci, ref);
    std::vector<char> buffer(32768);
    const uint64_t zero = 0;
    if (DataHScheduleData64(ci, buffer.data(), &zero, 32768, 0, nullptr, nullptr) != 0) {
      return state.SkipWithError("the first read failed");
    }
    total += std::chrono::duration<double>(Clock::now() - begin).count();
    state.PauseTiming();
    HostFreeHandle(ref);
    HostCloseComponent(ci);
    state.ResumeTiming();
  }
  state.counters["first_byte_ms"] = total * 1000 / double(state.iterations());
}

// The same first 32 KiB read asynchronously, completed from the handler's
// task as a host's idle loop runs it.
void BM_DataHandlerFirstByteAsync(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.ok) return state.SkipWithError("nginx did not start");
  const std::string url = s.nginx->url("/pattern.bin");
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    LMSInetFileCache_DeleteAll(nullptr);
    ComponentInstance ci = 0;
    HostOpenDefaultComponent(kDataHandlerType, kHTTPDataHandlerSubType, &ci);
    Handle ref = HostHandleFromBytes(url.c_str(), url.size() + 1);
    state.ResumeTiming();
    const auto begin = Clock::now();
    DataHSetDataRef(ci, ref);
    Pending p;
    p.offset = 0;
    p.bytes.resize(32768);
    if (DataHReadAsync(ci, p.bytes.data(), 32768, &p.offset, &Done, reinterpret_cast<uintptr_t>(&p)) != 0) {
      return state.SkipWithError("the first read failed");
    }
    while (!p.done && Clock::now() - begin < std::chrono::seconds(10)) {
      DataHTask(ci);
      if (!p.done) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!p.done || p.result != 0) return state.SkipWithError("the first read failed");
    total += std::chrono::duration<double>(Clock::now() - begin).count();
    state.PauseTiming();
    HostFreeHandle(ref);
    HostCloseComponent(ci);
    state.ResumeTiming();
  }
  state.counters["first_byte_ms"] = total * 1000 / double(state.iterations());
}

BENCHMARK(BM_CurlToFile)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DataHandlerIntoCache)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlFirstByte)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DataHandlerFirstByte)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DataHandlerFirstByteAsync)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
