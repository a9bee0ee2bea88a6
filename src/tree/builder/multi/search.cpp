// Reference: Zhang & Jung 2021, GBDT-MO: Gradient-Boosted Decision Trees for Multiple Outputs.
// The joint split search of a multi-output node: numeric scans in both missing
// directions, categorical one-vs-rest and sorted partitions, and the search of
// a node over its features.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "error/invariant.hpp"
#include "pool/pool.hpp"
#include "tree/builder/categorical.hpp"
#include "tree/builder/multi/grow.hpp"
#include "tree/builder/split.hpp"

namespace kelvara::tree::builder::multi {

namespace {

// Categorical partitions try at most this many prefixes per direction.
constexpr std::size_t kMaxPrefixes = 63;

// A weight without bounds: the delta-clipped raw weight, 0 without hessian.
float unbounded_weight(const WeightParams& p, const GradStats& s) {
  return s.sum_hess > 0.0 ? static_cast<float>(clipped_weight(p, s.sum_grad, s.sum_hess)) : 0.0f;
}

void check_bins(std::span<const GradStats> hist, std::uint32_t b0, std::uint32_t b1, std::uint32_t k) {
  if (b0 > b1 || std::uint64_t{b1} * k > hist.size()) {
    error::broken_invariant("multi-output histogram shorter than the feature's bins");
  }
}

void add_cells(std::span<GradStats> acc, const GradStats* cells) {
  for (std::size_t k = 0; k < acc.size(); ++k) acc[k] += cells[k];
}

void subtract(std::span<GradStats> out, const GradStats* total, std::span<const GradStats> part) {
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = total[k] - part[k];
}

void take(Candidate& best, std::span<const GradStats> left, std::span<const GradStats> right, float gain,
          std::uint32_t f, bool default_left) {
  best.left.assign(left.begin(), left.end());
  best.right.assign(right.begin(), right.end());
  best.gain = gain;
  best.feature = f;
  best.default_left = default_left;
}

// Ascending keys; a NaN key (from non-finite sums) sorts last so the order
// stays a strict weak one.
bool key_less(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

}  // namespace

bool Grow::enumerate_numeric(std::span<const GradStats> hist, std::uint64_t n, std::uint32_t b0, std::uint32_t b1,
                             std::uint32_t f, Direction direction, Candidate& best) const {
  check_node(n);
  const std::uint32_t K = n_outputs;
  check_bins(hist, b0, b1, K);
  const GradStats* total = node_sums.data() + n * K;
  const std::int8_t sign = config->monotone_of(f);
  const double parent = node_scores[n];
  std::vector<GradStats> acc(K), rest(K);

  if (direction == Direction::Forward) {
    // Present rows up to bin b go left, the rest and the missing rows right.
    for (std::uint32_t b = b0; b < b1; ++b) {
      add_cells(acc, hist.data() + std::uint64_t{b} * K);
      subtract(rest, total, acc);
      const float gain = static_cast<float>(split_gain(n, sign, acc, rest) - parent);
      if (!best.accepts(gain, f)) continue;
      take(best, acc, rest, gain, f, false);
      best.condition = SplitBin{b};
    }
    for (std::uint32_t k = 0; k < K; ++k) {
      if (acc[k].sum_grad != total[k].sum_grad || acc[k].sum_hess != total[k].sum_hess) return true;
    }
    return false;
  }

  // Present rows from bin b up go right; the lower bins and the missing rows left.
  for (std::uint32_t b = b1; b > b0;) {
    --b;
    add_cells(acc, hist.data() + std::uint64_t{b} * K);
    subtract(rest, total, acc);
    const float gain = static_cast<float>(split_gain(n, sign, rest, acc) - parent);
    if (!best.accepts(gain, f)) continue;
    take(best, rest, acc, gain, f, true);
    if (b == b0) {
      best.condition = MissingOnly{};
    } else {
      best.condition = SplitBin{b - 1};
    }
  }
  return false;
}

void Grow::enumerate_partition(std::span<const GradStats> hist, std::uint64_t n, std::uint32_t b0, std::uint32_t b1,
                               std::uint32_t f, Candidate& best) const {
  check_node(n);
  const std::uint32_t K = n_outputs;
  check_bins(hist, b0, b1, K);
  if (b1 > cuts->cut_values.size()) error::broken_invariant("categorical bins outside the cut values");
  const std::size_t m = b1 - b0;
  if (m == 0) return;
  const GradStats* total = node_sums.data() + n * K;
  const std::int8_t sign = config->monotone_of(f);
  const double parent = node_scores[n];
  const WeightParams& p = config->weights;
  auto cell = [&](std::size_t i) { return hist.data() + (std::uint64_t{b0} + i) * K; };
  auto code = [&](std::size_t i) { return category_code(cuts->cut_values[b0 + i]); };
  std::vector<GradStats> left(K), right(K);

  if (m < kOneVsRestBelow) {
    std::vector<GradStats> present(K), missing(K);
    for (std::size_t i = 0; i < m; ++i) add_cells(present, cell(i));
    subtract(missing, total, present);
    Candidate found;
    for (std::size_t i = 0; i < m; ++i) {
      // The category alone, then together with the missing rows.
      for (const bool default_left : {true, false}) {
        for (std::uint32_t k = 0; k < K; ++k) right[k] = default_left ? cell(i)[k] : cell(i)[k] + missing[k];
        subtract(left, total, right);
        const float gain = static_cast<float>(split_gain(n, sign, left, right) - parent);
        if (!found.accepts(gain, f)) continue;
        take(found, left, right, gain, f, default_left);
        found.condition = SplitCategories{{code(i)}};
      }
    }
    best.merge(std::move(found));
    return;
  }

  // Order the categories by how their own weights agree with the node's.
  std::vector<float> parent_w(K);
  for (std::uint32_t k = 0; k < K; ++k) parent_w[k] = unbounded_weight(p, total[k]);
  std::vector<double> key(m, 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::uint32_t k = 0; k < K; ++k) key[i] += static_cast<double>(unbounded_weight(p, cell(i)[k]) * parent_w[k]);
  }
  std::vector<std::uint32_t> order(m);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return key_less(key[a], key[b]); });
  const std::size_t prefixes = std::min(m, kMaxPrefixes + 1) - 1;

  // Pass 1 grows the right side from the low end, the missing rows staying
  // left; pass 2 grows the left side from the high end, the missing rows
  // staying right. The right side is always order[0 .. listed).
  std::vector<GradStats> acc(K), rest(K);
  for (const bool from_low : {true, false}) {
    std::fill(acc.begin(), acc.end(), GradStats{});
    Candidate found;
    std::size_t listed = 0;
    for (std::size_t i = 0; i < prefixes; ++i) {
      add_cells(acc, cell(order[from_low ? i : m - 1 - i]));
      subtract(rest, total, acc);
      const auto l = from_low ? std::span<const GradStats>(rest) : std::span<const GradStats>(acc);
      const auto r = from_low ? std::span<const GradStats>(acc) : std::span<const GradStats>(rest);
      const float gain = static_cast<float>(split_gain(n, sign, l, r) - parent);
      if (!found.accepts(gain, f)) continue;
      take(found, l, r, gain, f, from_low);
      listed = from_low ? i + 1 : m - 1 - i;
    }
    if (listed > 0) {
      std::vector<std::uint32_t> codes(listed);
      for (std::size_t j = 0; j < listed; ++j) codes[j] = code(order[j]);
      std::sort(codes.begin(), codes.end());
      found.condition = SplitCategories{std::move(codes)};
    }
    best.merge(std::move(found));
  }
}

Candidate Grow::search_feature(std::span<const GradStats> hist, std::uint64_t n, std::uint32_t f) const {
  if (std::size_t{f} + 1 >= cuts->cut_ptrs.size()) error::broken_invariant("split search feature outside the cuts");
  const std::uint32_t b0 = cuts->cut_ptrs[f], b1 = cuts->cut_ptrs[f + 1];
  Candidate found;
  if (b0 == b1) return found;
  const bool categorical = f < cuts->feature_types.size() && (cuts->feature_types[f] & 1u) != 0;
  if (categorical) {
    enumerate_partition(hist, n, b0, b1, f, found);
  } else if (enumerate_numeric(hist, n, b0, b1, f, Direction::Forward, found)) {
    enumerate_numeric(hist, n, b0, b1, f, Direction::Backward, found);
  }
  return found;
}

Candidate Grow::evaluate(std::uint64_t n, std::span<const GradStats> hist, const FeatureSet& features,
                         const InteractionState* interaction, std::uint64_t n_rows) const {
  check_node(n);
  std::vector<std::uint32_t> feats;
  if (interaction == nullptr) {
    feats.assign(features.begin(), features.end());
  } else {
    const std::vector<std::uint32_t>& allowed = interaction->second;
    for (const std::uint32_t f : features) {
      const bool in = allowed.size() == 1 ? allowed[0] == f : std::binary_search(allowed.begin(), allowed.end(), f);
      if (in) feats.push_back(f);
    }
  }

  Candidate best;
  if (n_rows >= kParallelSearchRows && feats.size() >= 2 && pool::current_threads() > 1) {
    std::vector<Candidate> found(feats.size());
    pool::for_chunks(feats.size(), 1, 0,
                     [&](std::size_t b, std::size_t) { found[b] = search_feature(hist, n, feats[b]); });
    for (Candidate& c : found) best.merge(std::move(c));
    return best;
  }
  for (const std::uint32_t f : feats) best.merge(search_feature(hist, n, f));
  return best;
}

}  // namespace kelvara::tree::builder::multi
