// Reference: Ho 1998, The Random Subspace Method; weighted draws by exponential keys, Efraimidis & Spirakis 2006.
#include "tree/sampler.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <utility>

#include "error/invariant.hpp"

namespace kelvara::tree {
namespace {

// The number of candidates a fraction keeps: f * n in f32, truncated, at least 1
// and at most n. A non-finite or negative product keeps 1 rather than relying on
// an undefined float-to-integer conversion.
std::size_t target_size(float fraction, std::size_t n) {
  const float product = fraction * static_cast<float>(n);
  if (!(product >= 1.0f)) return 1;
  if (product >= static_cast<float>(n)) return n;
  return std::min(n, static_cast<std::size_t>(product));
}

// Maps an f32 onto a signed integer whose order is the IEEE-754 total order
// (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN).
std::int32_t total_order_key(float f) {
  const auto bits = std::bit_cast<std::int32_t>(f);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// Efraimidis-Spirakis: key ln(u) / w per candidate, the k largest keys win.
std::vector<std::uint32_t> draw_weighted(rng::Rng& rng, std::span<const float> weights,
                                         std::span<const std::uint32_t> candidates, std::size_t k) {
  struct Keyed {
    std::int32_t key;
    std::uint32_t feature;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(candidates.size());
  for (const std::uint32_t v : candidates) {
    if (v >= weights.size()) error::broken_invariant("a sampled feature has no sampling weight");
    const float w = weights[v];
    // Zero, negative and NaN weights all become the smallest weight so every key stays a number.
    const float weight = std::isnan(w) ? 1e-6f : std::max(w, 1e-6f);
    const float u = static_cast<float>(rng.next_u64() >> 40) * 0x1p-24f;
    keyed.push_back({total_order_key(logf(u) / weight), v});
  }
  std::ranges::stable_sort(keyed, [](const Keyed& a, const Keyed& b) { return a.key > b.key; });
  std::vector<std::uint32_t> chosen(k);
  for (std::size_t i = 0; i < k; ++i) chosen[i] = keyed[i].feature;
  return chosen;
}

std::vector<std::uint32_t> draw_uniform(rng::Rng& rng, std::span<const std::uint32_t> candidates, std::size_t k) {
  std::vector<std::uint32_t> shuffled(candidates.begin(), candidates.end());
  rng.shuffle(shuffled);
  shuffled.resize(k);
  return shuffled;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> draw(rng::Rng& rng, std::optional<std::span<const float>> weights,
                                               std::span<const std::uint32_t> candidates, float fraction) {
  const std::size_t n = candidates.size();
  if (n == 0 || fraction >= 1.0f) return std::nullopt;
  const std::size_t k = target_size(fraction, n);
  std::vector<std::uint32_t> chosen =
      weights ? draw_weighted(rng, *weights, candidates, k) : draw_uniform(rng, candidates, k);
  std::ranges::sort(chosen);
  return chosen;
}

ColumnSampler::ColumnSampler(std::uint32_t n_features, std::optional<std::span<const float>> weights,
                             std::uint64_t seed, double colsample_bytree, double colsample_bylevel,
                             double colsample_bynode)
    : rng_(seed),
      seed_(seed),
      colsample_bylevel_(static_cast<float>(colsample_bylevel)),
      colsample_bynode_(static_cast<float>(colsample_bynode)) {
  if (weights) {
    if (weights->size() != n_features) error::broken_invariant("one feature weight per feature");
    weights_.emplace(weights->begin(), weights->end());
  }
  std::vector<std::uint32_t> all(n_features);
  std::iota(all.begin(), all.end(), std::uint32_t{0});
  auto drawn = draw(rng_, weight_view(), all, static_cast<float>(colsample_bytree));
  tree_set_ = std::make_shared<const std::vector<std::uint32_t>>(drawn ? std::move(*drawn) : std::move(all));
}

ColumnSampler ColumnSampler::fixed(std::vector<std::uint32_t> features, std::uint64_t seed) {
  ColumnSampler out(0, std::nullopt, seed, 1.0, 1.0, 1.0);
  out.tree_set_ = std::make_shared<const std::vector<std::uint32_t>>(std::move(features));
  return out;
}

std::optional<std::span<const float>> ColumnSampler::weight_view() const {
  if (!weights_) return std::nullopt;
  return std::span<const float>(*weights_);
}

FeatureSet ColumnSampler::sample(std::uint32_t depth) {
  if (colsample_bylevel_ >= 1.0f && colsample_bynode_ >= 1.0f) return FeatureSet(tree_set_);
  if (level_sets_.size() <= depth) level_sets_.resize(std::size_t{depth} + 1);
  FeatureList& level = level_sets_[depth];
  if (!level) {
    auto drawn = draw(rng_, weight_view(), *tree_set_, colsample_bylevel_);
    level = drawn ? std::make_shared<const std::vector<std::uint32_t>>(std::move(*drawn)) : tree_set_;
  }
  auto node = draw(rng_, weight_view(), *level, colsample_bynode_);
  if (!node) return FeatureSet(level);
  return FeatureSet(std::move(*node));
}

}  // namespace kelvara::tree
