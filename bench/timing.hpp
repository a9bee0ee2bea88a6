// Best-of-N wall-clock timing shared by the C++ benchmarks.
#pragma once

#include <algorithm>
#include <chrono>

namespace kelvara::bench {

// The fastest of `runs` calls of fn, in seconds.
template <class Fn>
double best_seconds(int runs, Fn&& fn) {
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

template <class Fn>
double best_ms(int runs, Fn&& fn) {
  return 1e3 * best_seconds(runs, fn);
}

}  // namespace kelvara::bench
