// Downloads into the temporary cache through the internet data handler,
// beside curl fetching the same file from the same server in the same run,
// and what out-of-order readers cost in bytes fetched per byte read.
//
// - HTTP (nginx) and FTP (vsftpd, as root; pyftpdlib otherwise) serve a
//   pattern file from a folder of the run's own. Ours: a data handler
//   instance for the URL, its Task run (with the thread's messages
//   dispatched) until the whole file is cached. curl: `curl -s -o FILE URL`
//   into the same folder. Both report bytes per second of wall time (one
//   iteration is one whole download); the ratio is ours / curl's. Ours
//   also runs curl once beside each round and reports that paired ratio
//   (vs_curl), which a shared machine's changing load does not skew.
// - Out of order: 16 reads of 64 KiB at shuffled offsets of an 8 MiB file
//   on a paced server (with and without byte ranges), served through
//   ScheduleData and Task; the counters are the bytes the server sent per
//   byte read (from nginx's access log) and the reads' wall time.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "inet/data_handler.h"
#include "platform/host/host_control.h"
#include "tests/peers/ftp_peer.h"
#include "tests/peers/http_peer.h"

namespace {

constexpr uint64_t kFileSize = 64 << 20;
constexpr uint64_t kShuffledFileSize = 8 << 20;
constexpr uint32_t kReadSize = 64 * 1024;

bool Start() {
  static const bool started = [] {
    if (!lmsbench::InitLibraryInStandInRoot()) return false;
    int32_t version = 0;
    HostGetSystemValue(FCC("lmim"), &version);
    void* host = dlopen((std::string(LMS_STAGE_DIR) + "/Lumaro.lms").c_str(), RTLD_NOW | RTLD_NOLOAD);
    auto load = host ? reinterpret_cast<decltype(&LumaroHost_LoadExtension)>(dlsym(host, "LumaroHost_LoadExtension"))
                     : nullptr;
    auto key = host ? reinterpret_cast<decltype(&LumaroHost_SetDebugKey)>(dlsym(host, "LumaroHost_SetDebugKey")) : nullptr;
    int16_t result = -1;
    if (!load || !key || load(LMS_LIBRARY_PATH, &result) != 0 || result != 0) return false;
    key("lms_use_http_dhlr", "0");
    return true;
  }();
  return started;
}

std::string Folder() {
  static const std::string folder = [] {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/lmsbench-inet-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return std::string();
    ::chmod(pattern.c_str(), 0755);
    ::mkdir((pattern + "/srv").c_str(), 0755);
    peers::WritePatternFile(pattern + "/srv/pattern.bin", kFileSize);
    peers::WritePatternFile(pattern + "/srv/shuffled.bin", kShuffledFileSize);
    return pattern;
  }();
  return folder;
}

peers::Nginx* HTTPServer() {
  static std::unique_ptr<peers::Nginx> server = [] {
    const std::string dir = Folder() + "/nginx";
    ::mkdir(dir.c_str(), 0755);
    auto n = std::make_unique<peers::Nginx>(dir, peers::NginxOptions{0, "2m", "u", "p"});
    // The files of the run's folder, not the launcher's own pattern.bin.
    ::symlink((Folder() + "/srv/pattern.bin").c_str(), (dir + "/www/big.bin").c_str());
    ::symlink((Folder() + "/srv/shuffled.bin").c_str(), (dir + "/www/shuffled.bin").c_str());
    return n->up() ? std::move(n) : nullptr;
  }();
  return server.get();
}

std::string FTPURL() {
  static std::unique_ptr<peers::Vsftpd> vsftpd;
  static std::unique_ptr<peers::PyFTP> pyftp;
  static const std::string url = []() -> std::string {
    const std::string dir = Folder() + "/ftp";
    ::mkdir(dir.c_str(), 0755);
    if (peers::Vsftpd::Available()) {
      vsftpd = std::make_unique<peers::Vsftpd>(dir, Folder() + "/srv");
      if (vsftpd->up()) return vsftpd->URL("/pattern.bin");
    }
    if (peers::PyFTP::Available()) {
      pyftp = std::make_unique<peers::PyFTP>(dir, Folder() + "/srv");
      if (pyftp->up()) return pyftp->URL("/pattern.bin");
    }
    return "";
  }();
  return url;
}

void DispatchMessages() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}

// Several data handlers read 'url ' references; the internet one by name.
Component InternetDataHandler() {
  void* host = dlopen((std::string(LMS_STAGE_DIR) + "/Lumaro.lms").c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (host == nullptr) return 0;
  auto count = reinterpret_cast<decltype(&LumaroHost_ComponentCount)>(dlsym(host, "LumaroHost_ComponentCount"));
  auto at = reinterpret_cast<decltype(&LumaroHost_ComponentAt)>(dlsym(host, "LumaroHost_ComponentAt"));
  if (count == nullptr || at == nullptr) return 0;
  for (int32_t i = 0, n = count(); i < n; ++i) {
    LumaroComponentInfo info{};
    if (at(i, &info) && info.desc.componentType == kDataHandlerComponent &&
        std::string(info.name) == "Internet data handler")
      return info.component;
  }
  return 0;
}

ComponentInstance OpenFor(const std::string& url) {
  ComponentInstance ci = 0;
  if (HostOpenComponent(InternetDataHandler(), &ci) != 0) return 0;
  std::string bytes = url;
  bytes.push_back('\0');
  Handle ref = HostHandleFromBytes(bytes.data(), bytes.size());
  const ComponentResult r = DataHSetDataRef(ci, ref);
  HostFreeHandle(ref);
  if (r != 0) {
    HostCloseComponent(ci);
    return 0;
  }
  return ci;
}

int32_t Available(ComponentInstance ci) {
  int32_t size = 0;
  CallComponentSelector(ci, kDHGetAvailableFileSizeSelect, &size);
  return size;
}

// One whole download through the data handler; seconds, or -1.
double DownloadThroughHandler(const std::string& url, uint64_t size) {
  const ComponentInstance ci = OpenFor(url);
  if (!ci) return -1;
  const auto start = std::chrono::steady_clock::now();
  const auto limit = start + std::chrono::seconds(120);
  while (uint64_t(Available(ci)) < size && std::chrono::steady_clock::now() < limit) {
    DispatchMessages();
    CallComponentSelector(ci, kDHTaskSelect);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const bool whole = uint64_t(Available(ci)) >= size;
  HostCloseComponent(ci);
  return whole ? seconds : -1;
}

double DownloadWithCurl(const std::string& url) {
  const std::string out = Folder() + "/curl.out";
  const auto start = std::chrono::steady_clock::now();
  const bool ok = peers::CurlFetch(url, out);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::unlink(out.c_str());
  return ok ? seconds : -1;
}

void Report(benchmark::State& state, double seconds, uint64_t bytes) {
  if (seconds < 0) {
    state.SkipWithError("the download did not complete");
    return;
  }
  state.SetIterationTime(seconds);
  state.SetBytesProcessed(state.bytes_processed() + int64_t(bytes));
}

// Ours with one curl download beside each round (outside the timing), so
// that the ratio vs_curl (curl's time over ours) sees one machine load.
void IntoTheCacheBesideCurl(benchmark::State& state, const std::string& url) {
  double ours = 0, curl = 0;
  for (auto _ : state) {
    const double reference = DownloadWithCurl(url);
    const double seconds = DownloadThroughHandler(url, kFileSize);
    Report(state, seconds, kFileSize);
    if (seconds < 0 || reference < 0) return;
    ours += seconds;
    curl += reference;
  }
  if (ours > 0) state.counters["vs_curl"] = curl / ours;
}

void BM_HTTPIntoTheCache(benchmark::State& state) {
  if (!Start() || !HTTPServer()) return state.SkipWithError("nginx or the library did not start");
  IntoTheCacheBesideCurl(state, HTTPServer()->URL("/big.bin"));
}

void BM_HTTPWithCurl(benchmark::State& state) {
  if (!HTTPServer()) return state.SkipWithError("nginx did not start");
  for (auto _ : state) Report(state, DownloadWithCurl(HTTPServer()->URL("/big.bin")), kFileSize);
}

void BM_FTPIntoTheCache(benchmark::State& state) {
  if (!Start() || FTPURL().empty()) return state.SkipWithError("no FTP server, or the library did not start");
  IntoTheCacheBesideCurl(state, FTPURL());
}

void BM_FTPWithCurl(benchmark::State& state) {
  if (FTPURL().empty()) return state.SkipWithError("no FTP server");
  for (auto _ : state) Report(state, DownloadWithCurl(FTPURL()), kFileSize);
}

int64_t SentBytes(const peers::Nginx& server, const std::string& path) {
  int64_t sent = 0;
  for (const std::string& line : server.AccessLog())
    if (line.find(path) != std::string::npos) sent += std::stoll(line.substr(line.rfind(' ') + 1));
  return sent;
}

struct Read {
  std::vector<char> bytes;
  bool done = false;
};
void ReadDone(Ptr, uintptr_t refcon, LMSErr) { reinterpret_cast<Read*>(refcon)->done = true; }

// Bytes the server sent per byte read, for 16 shuffled reads.
void ShuffledReads(benchmark::State& state, const char* location) {
  if (!Start() || !HTTPServer()) return state.SkipWithError("nginx or the library did not start");
  const std::string path = std::string(location) + "shuffled.bin";
  std::mt19937 rng(7);
  double ratio = 0;
  for (auto _ : state) {
    const int64_t before = SentBytes(*HTTPServer(), path);
    const ComponentInstance ci = OpenFor(HTTPServer()->URL(path));
    std::vector<uint32_t> offsets;
    for (uint32_t i = 0; i < 16; ++i) offsets.push_back(i * uint32_t(kShuffledFileSize / 16));
    std::shuffle(offsets.begin(), offsets.end(), rng);
    std::vector<Read> reads(offsets.size());
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < reads.size(); ++i) {
      reads[i].bytes.resize(kReadSize);
      DataHScheduleRecord schedule{};
      schedule.extendedID = kDHScheduleExtended;
      schedule.priority = 0x00640000;
      DataHScheduleData(ci, reads[i].bytes.data(), int32_t(offsets[i]), int32_t(kReadSize),
                        reinterpret_cast<uintptr_t>(&reads[i]), &schedule, &ReadDone);
    }
    const auto limit = start + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < limit &&
           !std::all_of(reads.begin(), reads.end(), [](const Read& r) { return r.done; })) {
      DispatchMessages();
      CallComponentSelector(ci, kDHTaskSelect);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    HostCloseComponent(ci);  // closing ends the transfer, and nginx logs what it sent
    int64_t sent = before;
    for (int i = 0; i < 200 && sent == before; ++i) {
      usleep(10000);
      sent = SentBytes(*HTTPServer(), path);
    }
    ratio = double(sent - before) / double(kReadSize * reads.size());
  }
  state.counters["fetched_per_read"] = ratio;
}

void BM_ShuffledReadsWithRanges(benchmark::State& state) { ShuffledReads(state, "/slow/"); }
void BM_ShuffledReadsWithoutRanges(benchmark::State& state) { ShuffledReads(state, "/slow-norange/"); }

BENCHMARK(BM_HTTPIntoTheCache)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HTTPWithCurl)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FTPIntoTheCache)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FTPWithCurl)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShuffledReadsWithRanges)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShuffledReadsWithoutRanges)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
