// The disk cache beside plain file-system work measured in the same run.
//
// - Table of contents: one update (lock, read, change, write, rename) at
//   10,000 and 100,000 entries of 60-100 character URLs, beside writing and
//   renaming a plain file of the same size; the table's size on disk and
//   the entries it keeps (a table over its budget is pruned) as counters.
// - Index and trim: a whole helper pass (every tick back to back) over
//   10,000 and 100,000 cache files, and a pass that also deletes a tenth
//   of them, beside a plain readdir and lstat walk of the same tree; the
//   ticks a pass takes and the hours the one-entry-per-10-second pace
//   would take as counters.
// - Content: cache writes and reads in 16 KiB and 64 KiB blocks beside
//   pwrite and pread of the same blocks on a plain descriptor.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/host_calls.h"
#include "core/prefs.h"
#include "inet/cache_freshness.h"
#include "inet/cache_helper.h"
#include "inet/cache_naming.h"
#include "inet/cache_toc.h"
#include "inet/inet_file_cache.h"
#include "inet/plinth_ref.h"

namespace {

// Turns a Windows-style path into the host path that POSIX calls need. It answers an empty string
// when the path can't be mapped or its result doesn't fit the 4096-byte buffer.
std::string Posix(const std::string& windowsPath) {
  char out[4096];
  if (!LMSWin_MapPath(windowsPath.c_str(), out, sizeof out)) return {};
  return out;
}

// Answers the Windows form of the path, so callers append a backslash name before Posix or a slash
// name after it. The buffer starts zeroed, which makes the answer an empty string if the call
// writes nothing.
std::string CacheFolder() {
  char folder[kLMSPathSize] = {};
  LMSCacheFolderPath(true, folder);
  return folder;
}

std::string RandomURL(std::mt19937& rng, int i) {
  std::string url = "http://media" + std::to_string(i % 97) + ".example.com/library/";
  // The target is 60 to 100 characters, as rng() % 41 gives 0 to 40. The filler loop stops 12
  // short of it, room for a slash, seven digits and ".mov": index 1000005 fills that exactly,
  // while a five-digit index ends two characters shorter.
  const size_t length = 60 + rng() % 41;
  while (url.size() + 12 < length) url += char('a' + rng() % 26);
  // The index in the last part keeps two URLs apart even if their random letters agree, so each
  // one is a table key of its own.
  return url + "/" + std::to_string(i) + ".mov";
}

// ---- table of contents ---------------------------------------------------------

// A table of n entries written as the cache writes it.
void MakeTable(int n) {
  // Seeding with n gives the same URLs each time a table of this size is made, so the update and
  // plain-file benchmarks start from equal tables.
  std::mt19937 rng(n);
  PNRef table(PNNewMutableDictionary());
  for (int i = 0; i < n; ++i) {
    const std::string url = RandomURL(rng, i);
    LMSCacheTOCDict_SetValue(table.mut(), url.c_str(), url.c_str());
  }
  // The filled dictionary goes out in one write between open and close. Adding entries through
  // LMSInetCacheTOC_SetValue would cost n whole updates, the very work BM_TableUpdate measures.
  LMSInetCacheTOC toc;
  LMSInetCacheTOC_InitHandle(&toc);
  LMSInetCacheTOC_Open(&toc, false);
  LMSInetCacheTOC_WriteDict(&toc, table.get());
  LMSInetCacheTOC_Close(&toc);
}

uint64_t TableBytes() {
  // Zeroed first, so that a table that can't be found counts as 0 bytes.
  struct stat st {};
  stat(Posix(CacheFolder() + "\\TOC.plist").c_str(), &st);
  return uint64_t(st.st_size);
}

// Times one LMSInetCacheTOC_SetValue per iteration against a table made beforehand. Making the URL
// is inside the timed loop too, but is small beside rewriting a file.
void BM_TableUpdate(benchmark::State& state) {
  if (!lmsbench::InitLibraryInStandInRoot()) return state.SkipWithError("library");
  MakeTable(int(state.range(0)));
  std::mt19937 rng(7);
  int i = 0;
  for (auto _ : state) {
    // Indexes from 1000000 up can't meet those of MakeTable, which stay below 100000, so each
    // update adds a new entry instead of replacing one.
    const std::string url = RandomURL(rng, 1000000 + i++);
    LMSInetCacheTOC_SetValue(url.c_str(), url.c_str());
  }
  // Read back after the timed loop. With 10,000 entries made and 20 added, a count below 10,020
  // means that the table dropped some; a null copy counts as 0.
  PNRef table(LMSInetCacheTOC_Copy());
  state.counters["file_bytes"] = double(TableBytes());
  state.counters["entries_kept"] = double(table ? HostPNDictionaryGetCount(table.get()) : 0);
}
// The table grows by one entry per iteration, so a fixed count of 20 keeps the growth equal from
// run to run.
BENCHMARK(BM_TableUpdate)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(20);

// The I/O floor of an update: a file of the table's size written and
// renamed over the last one.
void BM_PlainRewriteOfTheSameSize(benchmark::State& state) {
  if (!lmsbench::InitLibraryInStandInRoot()) return state.SkipWithError("library");
  MakeTable(int(state.range(0)));
  // Taken from the table just written, not worked out from n, so any pruning is already in the
  // size.
  const size_t size = TableBytes();
  const std::string from = Posix(CacheFolder()) + "/plain.tmp", to = Posix(CacheFolder()) + "/plain.plist";
  std::vector<char> bytes(size, 'x');
  std::vector<char> back(size);
  for (auto _ : state) {
    // The first iteration creates an empty file and reads nothing; later ones read the full size
    // that the rename below put there.
    int fd = open(to.c_str(), O_RDONLY | O_CREAT, 0600);  // read the old one, as an update does
    benchmark::DoNotOptimize(read(fd, back.data(), back.size()));
    close(fd);
    fd = open(from.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    benchmark::DoNotOptimize(write(fd, bytes.data(), bytes.size()));
    close(fd);
    // Replaces the old file in one step, and gives the next iteration its file to read. Nothing
    // here syncs, so the time covers the system calls and not the wait for a disk.
    rename(from.c_str(), to.c_str());
  }
  state.counters["file_bytes"] = double(size);
}
BENCHMARK(BM_PlainRewriteOfTheSameSize)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(20);

// ---- index and trim ---------------------------------------------------------------

// A folder of n small cache files in their level folders, made once per
// size (each size has its own folder).
std::string TreeOf(int n) {
  // Remembers the sizes made by this process, so the benchmarks that share a tree pay for it once.
  // Memory is enough, as the root is new in each process.
  static std::set<int> made;
  const std::string folder = CacheFolder() + "\\tree" + std::to_string(n);
  if (made.count(n)) return folder;
  LMSCreatePathItem(folder.c_str(), kLMSMakeFolder);
  for (int i = 0; i < n; ++i) {
    LMSCacheKey key{};
    // Spreads neighbouring indexes over different leading bytes. Byte b takes byte b % 4 of the
    // product and mixes in b * 31: for i = 1 the product is 0x9E3779B1, so byte 0 is 0xB1 and byte
    // 4 is 0xB1 ^ 0x7C = 0xCD.
    for (int b = 0; b < 12; ++b) key.bytes[b] = uint8_t(((uint32_t(i) * 2654435761u) >> (b % 4 * 8)) ^ uint32_t(b * 31));
    // The last four bytes hold i itself, high byte first, which makes each key unique whatever the
    // mixing above gives: 70000 becomes 00 01 11 70.
    key.bytes[12] = uint8_t(i >> 24);
    key.bytes[13] = uint8_t(i >> 16);
    key.bytes[14] = uint8_t(i >> 8);
    key.bytes[15] = uint8_t(i);
    LMSCacheNames names;
    LMSCacheNamesFromKey(&key, true, &names);
    char path[kLMSPathSize];
    // The path it answers is not used; the call is made for the file it leaves in the tree.
    LMSCacheFilePathFromNames(folder.c_str(), &names, true, path);
  }
  made.insert(n);
  return folder;
}

// Counts files depth first, with one lstat per visited entry. A folder that can't be opened counts
// as 0, and each level keeps its directory open while the levels below are walked.
int PlainWalk(const std::string& folder) {
  int files = 0;
  DIR* d = opendir(folder.c_str());
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    // Also skips "." and "..", without which the recursion would not end.
    if (e->d_name[0] == '.') continue;
    const std::string path = folder + "/" + e->d_name;
    struct stat st;
    // lstat doesn't follow links, so a link to a folder counts as a file and can't lead the walk
    // out of the tree.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      files += PlainWalk(path);
    } else {
      ++files;
    }
  }
  closedir(d);
  return files;
}

void BM_HelperIndexPass(benchmark::State& state) {
  if (!lmsbench::InitLibraryInStandInRoot()) return state.SkipWithError("library");
  const std::string tree = TreeOf(int(state.range(0)));
  // The first field is in MiB, as the trim pass shows, so this limit is far above the tree's size
  // and the pass has nothing to delete. The preference is shared by the whole process, so each
  // helper benchmark writes its own before making its helper.
  const LMSCacheSizePrefs unlimited{1u << 30, 0, {0, 0, 0}};
  WritePreferenceRecord(kLMSCacheSizePrefType, &unlimited, sizeof unlimited);
  CacheHelper* helper = nullptr;
  CacheHelper_New(tree.c_str(), true, &helper);
  uint64_t ticks = 0;
  for (auto _ : state) {
    // Puts the last pass one tick further back than the interval, so a new pass is due at once and
    // not after a real wait.
    helper->lastIndexTick = HostTicks() - kCacheHelperIndexInterval - 1;
    // Starts the pass and is not counted in ticks. The loop then calls at least once more and ends
    // when the helper is back in its waiting state.
    CacheHelper_DoPeriodicAction(helper);
    do {
      CacheHelper_DoPeriodicAction(helper);
      ++ticks;
    } while (helper->state != kCacheHelperWaiting);
  }
  state.counters["ticks_per_pass"] = double(ticks) / double(state.iterations());
  state.counters["entries_per_tick"] = double(state.range(0)) * double(state.iterations()) / double(ticks);
  // Worked out, not measured: 10,000 entries at 10 seconds each are about 27.8 hours, and 100,000
  // about 278.
  state.counters["one_per_10s_tick_hours"] = double(state.range(0)) * 10.0 / 3600.0;
  CacheHelper_Release(helper);
}
BENCHMARK(BM_HelperIndexPass)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PlainWalkOfTheSameTree(benchmark::State& state) {
  if (!lmsbench::InitLibraryInStandInRoot()) return state.SkipWithError("library");
  // Also makes the tree if no earlier benchmark did, for instance when a filter picks this one
  // alone; either way that is outside the timing.
  const std::string folder = Posix(TreeOf(int(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(PlainWalk(folder));
}
BENCHMARK(BM_PlainWalkOfTheSameTree)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

// A pass that deletes a tenth of the files (1 KiB each, limit 90 %),
// which are made again between passes.
void BM_HelperTrimPass(benchmark::State& state) {
  if (!lmsbench::InitLibraryInStandInRoot()) return state.SkipWithError("library");
  const std::string tree = TreeOf(int(state.range(0)));
  std::vector<std::string> files;
  // A std::function, so that the lambda can call itself through its own captured name. It gathers
  // only .lmch files and leaves out the tmp folder, so the list holds just the cache files to be
  // sized and remade.
  const std::function<void(const std::string&)> list = [&](const std::string& folder) {
    DIR* d = opendir(folder.c_str());
    while (dirent* e = d ? readdir(d) : nullptr) {
      if (e->d_name[0] == '.' || std::strcmp(e->d_name, "tmp") == 0) continue;
      const std::string path = folder + "/" + e->d_name;
      if (e->d_type == DT_DIR) list(path);
      else if (std::strstr(e->d_name, ".lmch")) files.push_back(path);
    }
    if (d) closedir(d);
  };
  list(Posix(tree));
  // Gives the files a length without writing data; the added bytes read as zeros.
  for (const std::string& f : files) truncate(f.c_str(), 1024);
  // The limit is in whole MiB, rounded down: 10,000 files give 9,216,000 bytes and so 8 MiB. The
  // deleted_per_pass counter tells how many files really went.
  const uint32_t mib = uint32_t((uint64_t(files.size()) * 1024 * 9 / 10) >> 20);
  const LMSCacheSizePrefs limit{mib, 0, {0, 0, 0}};
  WritePreferenceRecord(kLMSCacheSizePrefType, &limit, sizeof limit);
  CacheHelper* helper = nullptr;
  CacheHelper_New(tree.c_str(), true, &helper);
  for (auto _ : state) {
    state.PauseTiming();
    // Puts back what the last pass deleted, with the clock stopped, so each pass starts from the
    // full set. Files still there are skipped.
    for (const std::string& f : files) {
      if (access(f.c_str(), F_OK) == 0) continue;
      const int fd = open(f.c_str(), O_CREAT | O_WRONLY, 0600);
      if (fd >= 0 && ftruncate(fd, 1024) == 0) close(fd);
    }
    helper->lastIndexTick = HostTicks() - kCacheHelperIndexInterval - 1;
    state.ResumeTiming();
    CacheHelper_DoPeriodicAction(helper);
    do CacheHelper_DoPeriodicAction(helper);
    while (helper->state != kCacheHelperWaiting);
  }
  int left = 0;
  // Counted after the last pass and before any file is made again, so the difference is the
  // deletions of that one pass.
  for (const std::string& f : files) left += access(f.c_str(), F_OK) == 0;
  state.counters["deleted_per_pass"] = double(files.size() - size_t(left));
  CacheHelper_Release(helper);
  for (const std::string& f : files) truncate(f.c_str(), 0);
}
BENCHMARK(BM_HelperTrimPass)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- content ---------------------------------------------------------------------

constexpr uint64_t kContentBytes = 64ull << 20;

void BM_CacheWrite(benchmark::State& state) {
  if (!lmsbench::InitLibraryInStandInRoot()) return state.SkipWithError("library");
  const uint32_t block = uint32_t(state.range(0));
  std::vector<uint8_t> bytes(block, 0x5A);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The round number makes each iteration write a new entry, not overwrite the last one's.
    const std::string url = "http://example.com/write/" + std::to_string(block) + "/" + std::to_string(round++);
    LMSInetFileCache* o = nullptr;
    LMSInetFileCache_Open(nullptr, url.c_str(), uint32_t(url.size()), FCC("http"), true, false, &o);
    uint64_t length = kContentBytes;
    LMSInetFileCache_SetProperty(o, FCC("inet"), FCC("clen"), 8, &length);
    uint64_t at = 0;
    LMSInetFileCache_WriteData(o, &at, block, bytes.data());  // the metadata and header
    state.ResumeTiming();
    // Starts at the second block, as the first was written untimed: 16 KiB blocks make 4096 in
    // all, of which 4095 are timed.
    for (at = block; at < kContentBytes; at += block) LMSInetFileCache_WriteData(o, &at, block, bytes.data());
    state.PauseTiming();
    // Read before the release, after which o must not be used.
    LMSInetCacheGroup* group = o->group;
    LMSInetFileCache_Release(o);
    // Without this, 15 iterations would leave 960 MiB of entries behind for each block size.
    LMSInetCacheGroup_DeleteEntry(group, url.c_str(), uint32_t(url.size()), false);
    state.ResumeTiming();
  }
  // Leaves out the untimed first block, to match the timed loop.
  state.SetBytesProcessed(int64_t(state.iterations() * (kContentBytes - block)));
}
BENCHMARK(BM_CacheWrite)->Arg(16384)->Arg(65536)->Unit(benchmark::kMillisecond)->Iterations(15);

void BM_PlainPwrite(benchmark::State& state) {
  if (!lmsbench::InitLibraryInStandInRoot()) return state.SkipWithError("library");
  const uint32_t block = uint32_t(state.range(0));
  std::vector<uint8_t> bytes(block, 0x5A);
  const std::string path = Posix(CacheFolder()) + "/plain.bin";
  for (auto _ : state) {
    state.PauseTiming();
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    state.ResumeTiming();
    // Covers the same blocks as BM_CacheWrite, from the second on. The added 200 keeps the offsets
    // off block boundaries.
    for (uint64_t at = block; at < kContentBytes; at += block)
      benchmark::DoNotOptimize(pwrite(fd, bytes.data(), block, off_t(at + 200)));
    state.PauseTiming();
    close(fd);
    // Each iteration starts with a new, empty file, so it also pays for growing the file, as a new
    // cache entry does.
    unlink(path.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * (kContentBytes - block)));
}
BENCHMARK(BM_PlainPwrite)->Arg(16384)->Arg(65536)->Unit(benchmark::kMillisecond)->Iterations(15);

void BM_CacheRead(benchmark::State& state) {
  if (!lmsbench::InitLibraryInStandInRoot()) return state.SkipWithError("library");
  const uint32_t block = uint32_t(state.range(0));
  std::vector<uint8_t> bytes(block, 0x5A);
  const std::string url = "http://example.com/read/" + std::to_string(block);
  LMSInetFileCache* o = nullptr;
  LMSInetFileCache_Open(nullptr, url.c_str(), uint32_t(url.size()), FCC("http"), true, false, &o);
  uint64_t length = kContentBytes;
  LMSInetFileCache_SetProperty(o, FCC("inet"), FCC("clen"), 8, &length);
  // Fills the entry before the clock starts. The same open object then reads it back, so the timed
  // reads follow straight after the writes.
  for (uint64_t at = 0; at < kContentBytes; at += block) LMSInetFileCache_WriteData(o, &at, block, bytes.data());
  for (auto _ : state)
    for (uint64_t at = 0; at < kContentBytes; at += block)
      benchmark::DoNotOptimize(LMSInetFileCache_ReadData(o, &at, block, bytes.data()));
  state.SetBytesProcessed(int64_t(state.iterations() * kContentBytes));
  LMSInetFileCache_Release(o);
}
BENCHMARK(BM_CacheRead)->Arg(16384)->Arg(65536)->Unit(benchmark::kMillisecond)->Iterations(15);

void BM_PlainPread(benchmark::State& state) {
  if (!lmsbench::InitLibraryInStandInRoot()) return state.SkipWithError("library");
  const uint32_t block = uint32_t(state.range(0));
  std::vector<uint8_t> bytes(block, 0x5A);
  const std::string path = Posix(CacheFolder()) + "/plain-read.bin";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  // The file is written in full first, since pread past its end would return 0 bytes and time
  // nothing.
  for (uint64_t at = 0; at < kContentBytes; at += block) pwrite(fd, bytes.data(), block, off_t(at));
  for (auto _ : state)
    for (uint64_t at = 0; at < kContentBytes; at += block)
      benchmark::DoNotOptimize(pread(fd, bytes.data(), block, off_t(at)));
  state.SetBytesProcessed(int64_t(state.iterations() * kContentBytes));
  close(fd);
  unlink(path.c_str());
}
BENCHMARK(BM_PlainPread)->Arg(16384)->Arg(65536)->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace

BENCHMARK_MAIN();
