// Reference: Ibragimov & Gusev 2019, Minimal Variance Sampling in Stochastic Gradient Boosting (NeurIPS).
// Gradient-based (minimal-variance) row sampling: a row is kept with a
// probability that grows with the size of its gradient and hessian, and a
// kept row's pairs are divided by that probability, so sums over the sample
// estimate sums over all rows without bias. About `subsample` x rows rows are
// kept: rows scoring at least the threshold always, the others with
// probability score / threshold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "config/params.hpp"
#include "error/error.hpp"
#include "gradient/grad_pair.hpp"
#include "rng/rng.hpp"

namespace kelvara::training {

// Rows per block of the sample; each block draws from its own generator, so
// the sample does not depend on how blocks are scheduled.
inline constexpr std::size_t kSampleBlockRows = 4096;

struct GradientSample {
  std::vector<std::uint32_t> rows;  // kept rows, ascending
  // rows x stride pairs: a kept row's pairs divided by its keep probability
  // (unchanged when the probability is at least 1), zeros elsewhere.
  std::vector<GradPair> gradients;
  std::vector<float> probabilities;  // of the kept rows, in the order of `rows`
};

// Row scores and the threshold at which the expected kept count is k.
struct SamplingStatistics {
  std::vector<float> scores;
  float threshold = 0.0f;
};

// Whether the trees of a run grow on gradient-based samples of the rows.
inline bool gradient_based(const config::TrainingParams& params) {
  return params.sampling_method == config::SamplingMethod::GradientBased && params.subsample < 1.0;
}

// One sample of the rows of `gradients` (rows x stride pairs, row-major).
// Nothing when `subsample` keeps every row (the generator is not touched);
// otherwise one word of `rng` seeds the blocks. Fails with key
// `sampling_method` when the gradients are not finite or their rescaled
// values do not stay finite in f32.
Result<std::optional<GradientSample>> gradient_based_sample(std::span<const GradPair> gradients, std::size_t stride,
                                                            rng::Rng& rng, double subsample);

// Scores sqrt(sum over outputs of (g x scale)^2 + 0.1 (h x scale)^2) in f32
// and the threshold for k kept rows; nothing when a score or the threshold is
// not finite.
std::optional<SamplingStatistics> sampling_statistics(std::span<const GradPair> gradients, std::size_t stride,
                                                      std::uint64_t k, float scale);

}  // namespace kelvara::training
