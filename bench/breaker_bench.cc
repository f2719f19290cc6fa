// What a breaker costs a call: Allow, then the outcome, on the steady clock as the
// service reads it. With several threads the calls share one breaker, as the io threads'
// calls of one backend method do. With --calls=N it makes N calls in a plain loop instead,
// for bench/breaker.sh to count their instructions under callgrind.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "platform/resilience/breaker.h"

namespace {

using platform::resilience::Breaker;

Breaker& Shared() {
  static Breaker breaker;
  return breaker;
}

// Every call succeeds: the breaker stays closed, as in steady service.
void BM_CallSucceeds(benchmark::State& state) {
  Breaker& b = Shared();
  for (auto _ : state) {
    bool ok = b.Allow();
    benchmark::DoNotOptimize(ok);
    b.MarkSuccess();
  }
}
BENCHMARK(BM_CallSucceeds)->Threads(1)->Threads(2)->UseRealTime();

// Every call fails: the breaker is open and turns most calls away.
void BM_CallRefused(benchmark::State& state) {
  static Breaker breaker;
  for (auto _ : state) {
    if (breaker.Allow()) breaker.MarkFailure();
  }
}
BENCHMARK(BM_CallRefused)->Threads(1)->Threads(2)->UseRealTime();

// The loops that callgrind counts, each a function of its own: `n` calls that succeed on a
// closed breaker, and `n` calls on a breaker that failures have opened.
__attribute__((noinline)) void CallsThatSucceed(Breaker& b, long n) {
  for (long i = 0; i < n; ++i) {
    bool ok = b.Allow();
    benchmark::DoNotOptimize(ok);
    b.MarkSuccess();
  }
}

__attribute__((noinline)) void CallsThatFail(Breaker& b, long n) {
  for (long i = 0; i < n; ++i) {
    if (b.Allow()) b.MarkFailure();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strncmp(argv[1], "--calls=", 8) == 0) {
    long n = std::atol(argv[1] + 8);
    Breaker closed, open;
    CallsThatSucceed(closed, n);
    CallsThatFail(open, n);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
