// The fiber engine's cheapest wait: a fiber hands its thread back to the
// loop and is run again (two switches and a turn of the loop, no system
// call), alone or among many fibers taking turns on one thread.
#include <atomic>
#include <chrono>

#include <benchmark/benchmark.h>

#include "engine/fiber.hpp"

using namespace meterops;

namespace {

// A deadline already passed: the loop finds it at once.
void yield_to_others() { util::sleep_until(std::chrono::steady_clock::time_point{}); }

}  // namespace

static void BM_FiberRoundTrip(benchmark::State& state) {
  const auto fibers = static_cast<std::size_t>(state.range(0));
  util::FiberRunOptions options;
  options.fibers = fibers;
  options.stack_bytes = 64 * 1024;
  std::atomic<int> next{0};
  bool done = false;  // only the fibers' one thread reads and writes it
  std::int64_t round_trips = 0;
  util::run_fibers(options, [&] {
    if (next++ != 0) {
      while (!done) {
        yield_to_others();
        ++round_trips;
      }
      return;
    }
    for (auto _ : state) {
      yield_to_others();
      ++round_trips;
    }
    done = true;
  });
  state.counters["per_round_trip"] =
      benchmark::Counter(static_cast<double>(round_trips), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Timed in the CPU time of the fibers' thread, which does all of the work
// (a shared machine's other load stays out of the figure).
BENCHMARK(BM_FiberRoundTrip)->Arg(1)->Arg(64);

BENCHMARK_MAIN();
