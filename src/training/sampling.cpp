// Reference: Ibragimov & Gusev 2019, Minimal Variance Sampling in Stochastic Gradient Boosting (NeurIPS).
#include "training/sampling.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "error/invariant.hpp"
#include "pool/pool.hpp"
#include "rng/splitmix.hpp"

namespace kelvara::training {

namespace {

// Rows per task of the score computation.
constexpr std::size_t kScoreTaskRows = 4096;
// The squared Hessian term counts at a tenth of the squared gradient term in a row's score.
constexpr float kHessWeight = 0.1f;
// The threshold is never taken below this fraction of an unscaled score.
constexpr float kMinThreshold = 1e-6f;

KelvaraError not_finite() {
  return error::invalid_parameter("sampling_method",
                                  "`gradient_based` sampling needs finite gradients and Hessians whose rescaled values "
                                  "stay finite as 32-bit floats; the objective produced values that do not");
}

bool finite(const GradPair& g) { return std::isfinite(g.grad) && std::isfinite(g.hess); }

// 1 when every component is at most 1 in size, else 2^-e for the smallest e
// with max |component| <= 2^e (an exact power of two M gives 1 / M).
float rescale_factor(std::span<const GradPair> gradients) {
  float m = 0.0f;
  for (const GradPair& g : gradients) m = std::max({m, std::fabs(g.grad), std::fabs(g.hess)});
  if (m <= 1.0f) return 1.0f;
  int e = 0;
  const float mantissa = std::frexp(m, &e);  // m = mantissa x 2^e, mantissa in [0.5, 1)
  if (mantissa == 0.5f) --e;
  return std::ldexp(1.0f, -e);
}

// The minimal-variance threshold over ascending scores a (with a sentinel at
// a[n]) and their running sums p.
std::optional<float> search_threshold(std::span<const float> a, std::span<const float> p, std::uint64_t k) {
  const std::int64_t n = static_cast<std::int64_t>(p.size());
  std::int64_t lo = 0;
  std::int64_t hi = n - 1;
  while (lo <= hi) {
    const std::int64_t i = lo + (hi - lo) / 2;
    // Rows above a_i are all kept; the others share the rest of k.
    const float c = static_cast<float>(k) - static_cast<float>(n - 1 - i);
    // When more rows lie above a_i than k allows, the threshold must lie further right.
    if (c <= 0.0f) {
      lo = i + 1;
      continue;
    }
    const float t = p[i] / c;
    if (t > a[i] && a[i + 1] >= t) return t;
    if (a[i] >= t) {
      hi = i - 1;
    } else {
      lo = i + 1;
    }
  }
  return std::nullopt;
}

// The kept rows of one block and its reweighted pairs (written in place).
struct BlockSample {
  std::vector<std::uint32_t> rows;
  std::vector<float> probabilities;
};

}  // namespace

std::optional<SamplingStatistics> sampling_statistics(std::span<const GradPair> gradients, std::size_t stride,
                                                      std::uint64_t k, float scale) {
  if (stride == 0) error::broken_invariant("gradient sampling with stride 0");
  // A row's score is sqrt of the sum over its stride of (g·scale)² + 0.1 (h·scale)². A non-finite
  // score returns empty so the caller can rescale.
  const std::size_t n = gradients.size() / stride;
  SamplingStatistics out;
  out.scores.resize(n);
  pool::for_chunks(n, kScoreTaskRows, kScoreTaskRows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      float sum = 0.0f;
      for (std::size_t j = 0; j < stride; ++j) {
        const GradPair& g = gradients[r * stride + j];
        const float gs = g.grad * scale;
        const float hs = g.hess * scale;
        sum = sum + (gs * gs + kHessWeight * (hs * hs));
      }
      out.scores[r] = std::sqrt(sum);
    }
  });
  if (!std::ranges::all_of(out.scores, [](float s) { return std::isfinite(s); })) return std::nullopt;

  std::vector<float> sorted(out.scores);
  std::ranges::sort(sorted);
  std::vector<float> prefix(n);
  float running = 0.0f;
  for (std::size_t i = 0; i < n; ++i) prefix[i] = running = running + sorted[i];
  // The sentinel makes a[i + 1] valid for the last i.
  sorted.push_back(std::numeric_limits<float>::max());
  float t = 0.0f;
  if (const auto found = search_threshold(sorted, prefix, k)) {
    t = *found;
  } else {
    // When no interval fits, the threshold is the total score over k, and every row is kept with
    // probability s / t.
    t = (n == 0 ? 0.0f : prefix[n - 1]) / static_cast<float>(k);
  }
  if (!std::isfinite(t)) return std::nullopt;
  out.threshold = t;
  return out;
}

Result<std::optional<GradientSample>> gradient_based_sample(std::span<const GradPair> gradients, std::size_t stride,
                                                            rng::Rng& rng, double subsample) {
  if (stride == 0) error::broken_invariant("gradient sampling with stride 0");
  const std::size_t n = gradients.size() / stride;
  // k is computed in f32 and truncated; 0.3 x 1000 gives 300. When k reaches n, no sampling
  // happens and the caller uses every row.
  const float target = static_cast<float>(subsample) * static_cast<float>(n);
  const auto k = static_cast<std::uint64_t>(target);
  if (k >= n) return std::optional<GradientSample>{};
  // The block seed base is drawn whenever k < n, including when k is 0.
  const std::uint64_t base = rng.next_u64();

  GradientSample sample;
  sample.gradients.assign(gradients.size(), GradPair{});
  // With k = 0, no row is kept and all gradients are zero, which grow_sampled_tree turns into a
  // single leaf of 0.
  if (k == 0) return std::optional<GradientSample>(std::move(sample));

  float scale = 1.0f;
  std::optional<SamplingStatistics> stats = sampling_statistics(gradients, stride, k, scale);
  // A first failure is either non-finite input, which is an error, or squares overflowing, which
  // is retried after scaling every component to at most 1.
  if (!stats) {
    if (!std::ranges::all_of(gradients, finite)) return fail(not_finite());
    scale = rescale_factor(gradients);
    stats = sampling_statistics(gradients, stride, k, scale);
    if (!stats) return fail(not_finite());
  }
  const float t = stats->threshold;
  // A threshold below 1e-6 of an unscaled score is taken as that floor.
  const bool floored =
      static_cast<double>(scale) * static_cast<double>(kMinThreshold) > std::fabs(static_cast<double>(t));
  // Scores and t share the scale, so s / t is scale-free. The floored form unscales the score
  // before dividing by 1e-6.
  const auto keep_probability = [&](float s) { return floored ? (s / scale) / kMinThreshold : s / t; };

  std::vector<BlockSample> blocks =
      pool::map_chunks<BlockSample>(n, kSampleBlockRows, kSampleBlockRows, [&](std::size_t begin, std::size_t end) {
        BlockSample block;
        // Each block has its own generator, seeded from base and the block index, so the draws do
        // not depend on how blocks are scheduled.
        rng::Rng gen(rng::block_seed(base, begin / kSampleBlockRows));
        for (std::size_t r = begin; r < end; ++r) {
          const float u = gen.next_f32();
          const float p = keep_probability(stats->scores[r]);
          if (!(p >= 1.0f || (p > 0.0f && u <= p))) continue;
          block.rows.push_back(static_cast<std::uint32_t>(r));
          block.probabilities.push_back(p);
          GradPair* out = sample.gradients.data() + r * stride;
          const GradPair* in = gradients.data() + r * stride;
          // Rows with p >= 1 keep their pairs unchanged. The others are divided by p, so p = 0.25
          // multiplies them by 4.
          if (p >= 1.0f) {
            std::copy(in, in + stride, out);
            continue;
          }
          const float inv = 1.0f / p;
          for (std::size_t j = 0; j < stride; ++j) out[j] = GradPair{in[j].grad * inv, in[j].hess * inv};
        }
        return block;
      });
  std::size_t kept = 0;
  for (const BlockSample& b : blocks) kept += b.rows.size();
  sample.rows.reserve(kept);
  sample.probabilities.reserve(kept);
  // Blocks are joined in block order, so the kept rows stay ascending.
  for (const BlockSample& b : blocks) {
    sample.rows.insert(sample.rows.end(), b.rows.begin(), b.rows.end());
    sample.probabilities.insert(sample.probabilities.end(), b.probabilities.begin(), b.probabilities.end());
  }
  // Dividing by a small p can overflow, so every pair is checked, including the zeroed ones.
  if (!std::ranges::all_of(sample.gradients, finite)) return fail(not_finite());
  return std::optional<GradientSample>(std::move(sample));
}

}  // namespace kelvara::training
