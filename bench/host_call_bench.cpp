// The cost of one host routine call (trampoline, dispatcher, routine), of
// one critical-region enter/exit pair, and of one pool alloc+free pair, as
// the per-packet path pays them.
#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "core/host_calls.h"
#include "core/memory.h"

namespace {

// A routine that does almost nothing, so the figure is the call itself.
void BM_HostCall(benchmark::State& state) {
  if (!lmsbench::InitLibraryInStandInRoot()) return state.SkipWithError("library did not start");
  HostMatrix a{}, b{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(&a);
    benchmark::DoNotOptimize(HostEqualMatrix(&a, &b));
  }
  state.SetItemsProcessed(state.iterations());
}

// Uncontended enter and exit of one region (two host calls).
void BM_RegionEnterExit(benchmark::State& state) {
  if (!lmsbench::InitLibraryInStandInRoot()) return state.SkipWithError("library did not start");
  HostRegion region = HostNewCriticalRegion();
  for (auto _ : state) {
    HostEnterCriticalRegion(region);
    HostExitCriticalRegion(region);
  }
  HostDisposeCriticalRegion(region);
  state.SetItemsProcessed(state.iterations());
}

// A nested enter while held, as the pool's free list is entered under the
// pool's region.
void BM_RegionNested(benchmark::State& state) {
  if (!lmsbench::InitLibraryInStandInRoot()) return state.SkipWithError("library did not start");
  HostRegion region = HostNewCriticalRegion();
  HostEnterCriticalRegion(region);
  for (auto _ : state) {
    HostEnterCriticalRegion(region);
    HostExitCriticalRegion(region);
  }
  HostExitCriticalRegion(region);
  HostDisposeCriticalRegion(region);
  state.SetItemsProcessed(state.iterations());
}

// One pool block taken and given back (argument: requested bytes). With
// several threads they share the pool's region and the class's free list.
void BM_PoolAllocFree(benchmark::State& state) {
  if (!lmsbench::InitLibraryInStandInRoot()) return state.SkipWithError("library did not start");
  const uint32_t size = uint32_t(state.range(0));
  for (auto _ : state) {
    void* block = LMSMemPoolAlloc(size, 0);
    benchmark::DoNotOptimize(block);
    LMSMemPoolFree(block, 0);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_HostCall);
BENCHMARK(BM_RegionEnterExit);
BENCHMARK(BM_RegionNested);
BENCHMARK(BM_PoolAllocFree)->Arg(1212)->Arg(76);
BENCHMARK(BM_PoolAllocFree)->Arg(1212)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
