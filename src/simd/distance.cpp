#include "simd/distance.hpp"

#include <cmath>

#include "simd/gradient.hpp"
#include "simd/vec4.hpp"

namespace kelvara::simd {
namespace {

template <Distance Kind, bool Weighted>
KV_INLINE Sums lane_sums(std::span<const float> preds, std::span<const float> labels, const CellWeights& weights,
                         std::size_t begin, std::size_t end) {
  double sum[4] = {0, 0, 0, 0}, total[4] = {0, 0, 0, 0};
  std::size_t i = begin;
  for (; i + 4 <= end; i += 4) {
    for (int lane = 0; lane < 4; ++lane) {
      const double d = static_cast<double>(preds[i + lane]) - static_cast<double>(labels[i + lane]);
      const double t = Kind == Distance::Squared ? d * d : std::fabs(d);
      if constexpr (Weighted) {
        const double w = weights.at(i + lane);
        sum[lane] = __builtin_fma(t, w, sum[lane]);
        total[lane] += w;
      } else {
        sum[lane] += t;
        total[lane] += 1.0;
      }
    }
  }
  const Sums tail = scalar::distance_sum(Kind, preds, labels, weights, i, end);
  return {tail.sum + ((sum[0] + sum[2]) + (sum[1] + sum[3])),
          tail.total + ((total[0] + total[2]) + (total[1] + total[3]))};
}

}  // namespace

KV_VECTOR_KERNEL Sums distance_sum(Distance kind, std::span<const float> preds, std::span<const float> labels,
                                   const CellWeights& weights, std::size_t begin, std::size_t end) {
  if (end - begin < kMinVectorLength) return scalar::distance_sum(kind, preds, labels, weights, begin, end);
  const bool weighted = weights.present();
  if (kind == Distance::Squared)
    return weighted ? lane_sums<Distance::Squared, true>(preds, labels, weights, begin, end)
                    : lane_sums<Distance::Squared, false>(preds, labels, weights, begin, end);
  return weighted ? lane_sums<Distance::Absolute, true>(preds, labels, weights, begin, end)
                  : lane_sums<Distance::Absolute, false>(preds, labels, weights, begin, end);
}

}  // namespace kelvara::simd
