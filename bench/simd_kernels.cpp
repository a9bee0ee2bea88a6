// Four-lane kernels against their scalar forms on 10^6 values (run by hand:
// build with -DKELVARA_BENCH=ON, then ./simd_kernels). Prints the best of several
// runs per kernel and the scalar / vector time ratio. The distance sums stream 8 to
// 12 bytes per cell with little arithmetic, so both forms approach memory bandwidth.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "common.hpp"
#include "gradient/grad_pair.hpp"
#include "simd/distance.hpp"
#include "simd/gradient.hpp"
#include "simd/scalar.hpp"
#include "simd/softmax.hpp"

using namespace kelvara::simd;
using kelvara::gradient::GradPair;

using kelvara::bench::best_ms;
using kelvara::bench::uniform;

namespace {

constexpr std::size_t kN = 1'000'000;
constexpr int kRuns = 15;

volatile double sink;

void report(const char* name, double scalar_ms, double vector_ms) {
  std::printf("%-28s scalar %8.3f ms   vector %8.3f ms   speed-up %5.2fx\n", name, scalar_ms, vector_ms,
              scalar_ms / vector_ms);
}

}  // namespace

// Margins lie in [-6, 6], logistic labels in [0, 1], the other labels in [0, 5] and weights in
// [0.5, 1.5]. Each array has its own seed.
int main() {
  const auto m = uniform(kN, -6.0f, 6.0f, 1);
  const auto y01 = uniform(kN, 0.0f, 1.0f, 2);
  const auto y = uniform(kN, 0.0f, 5.0f, 3);
  const auto w = uniform(kN, 0.5f, 1.5f, 4);
  std::vector<GradPair> out(kN);
  std::printf("%zu values, best of %d runs, one thread (sequential forms)\n", kN, kRuns);

  using Kernel = void (*)(std::span<const float>, std::span<const float>, std::span<const float>, float,
                          std::span<GradPair>, std::size_t, std::size_t);
  struct Pair {
    const char* name;
    Kernel scalar, vector;
    const std::vector<float>* labels;
    float param;
  };
  // Each entry pairs a scalar form with its vector form. Both forms get the same label array and
  // parameter.
  const Pair pairs[] = {
      {"logistic_gradient", scalar::logistic_gradient, logistic_gradient_range, &y01, 1.0f},
      {"poisson_gradient", scalar::poisson_gradient, poisson_gradient_range, &y, 0.7f},
      {"gamma_gradient", scalar::gamma_gradient, gamma_gradient_range, &y, 1.0f},
      {"tweedie_gradient", scalar::tweedie_gradient, tweedie_gradient_range, &y, 1.5f},
  };
  for (const auto& p : pairs) {
    // Both forms write into the same `out` buffer, so their memory traffic is alike.
    const double s = best_ms(kRuns, [&] { p.scalar(m, *p.labels, w, p.param, out, 0, kN); });
    const double v = best_ms(kRuns, [&] { p.vector(m, *p.labels, w, p.param, out, 0, kN); });
    report(p.name, s, v);
  }

  {
    std::vector<float> values(kN);
    // Each run first copies `m` into `values`, because the transform overwrites its input. Both
    // timings include the copy.
    const double s = best_ms(kRuns, [&] {
      values = m;
      for (auto& x : values) x = std::exp(x);
    });
    const double v = best_ms(kRuns, [&] {
      values = m;
      exp_in_place(values);
    });
    report("exp transform", s, v);
  }

  // Rows are kN / k so that rows * k margins fit in `m`; for k = 3 that is 333,333 rows and
  // 999,999 margins. Labels cycle through the class indices 0 to k - 1, and the weights are the
  // first `rows` values of `w`.
  for (std::size_t k : {3, 8}) {
    const std::size_t rows = kN / k;
    std::vector<float> labels(rows);
    for (std::size_t r = 0; r < rows; ++r) labels[r] = static_cast<float>(r % k);
    std::vector<float> rw(w.begin(), w.begin() + rows);
    std::span<const float> margins(m.data(), rows * k);
    const double s =
        best_ms(kRuns, [&] { scalar::softmax_gradient_rows_scalar(margins, labels, rw, k, out, 0, rows); });
    const double v = best_ms(kRuns, [&] { softmax_gradient_rows(margins, labels, rw, k, out, 0, rows); });
    char name[64];
    std::snprintf(name, sizeof name, "softmax_gradient (k=%zu)", k);
    report(name, s, v);
  }

  for (bool weighted : {false, true}) {
    // The unweighted case passes a default CellWeights; the weighted one wraps `w`.
    const CellWeights cw = weighted ? CellWeights{w} : CellWeights{};
    const double s = best_ms(kRuns, [&] { sink = scalar::distance_sum(Distance::Squared, m, y, cw, 0, kN).sum; });
    const double v = best_ms(kRuns, [&] { sink = distance_sum(Distance::Squared, m, y, cw, 0, kN).sum; });
    report(weighted ? "squared distance (weighted)" : "squared distance", s, v);
  }
  return 0;
}
