// Round trip of a worker's request with wait: the worker hands a closure to the synchroniser
// and blocks; the main thread, waiting for the worker's answer, runs it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "core/kwSync.h"
#include "vxWait.h"

namespace {

void BM_SynchronizeRoundTrip(benchmark::State& state) {
  kw::initSynchronize();
  vx::Handle go = vx::createEvent(false, false);
  kw::TEvent back;
  std::atomic<bool> quit{false};
  long served = 0;
  std::thread worker([&] {
    for (;;) {
      vx::waitOne(go, vx::kInfinite);
      if (quit) break;
      kw::synchronize(nullptr, [&](kw::TBase*) { ++served; }, 1);
      back.set();
    }
  });
  for (auto _ : state) {
    back.reset();
    vx::setEvent(go);
    back.wait(kw::INFINITE, vx::kNoHandle);  // runs the worker's request meanwhile
  }
  quit = true;
  vx::setEvent(go);
  worker.join();
  vx::closeHandle(go);
  kw::doneSynchronize();
  state.counters["served"] = static_cast<double>(served);
}
BENCHMARK(BM_SynchronizeRoundTrip)->UseRealTime();

// The same request made on the main thread itself: it runs inside the call.
void BM_SynchronizeOnMainThread(benchmark::State& state) {
  kw::initSynchronize();
  long served = 0;
  for (auto _ : state) kw::synchronize(nullptr, [&](kw::TBase*) { ++served; }, 1);
  kw::doneSynchronize();
  benchmark::DoNotOptimize(served);
}
BENCHMARK(BM_SynchronizeOnMainThread);

}  // namespace
