// What the C++ benchmarks share: best-of-N wall-clock timing and seeded inputs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <random>
#include <vector>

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

// n values drawn uniformly from [lo, hi) with a fixed seed.
inline std::vector<float> uniform(std::size_t n, float lo, float hi, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(gen);
  return v;
}

}  // namespace kelvara::bench
