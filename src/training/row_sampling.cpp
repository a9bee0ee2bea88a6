// Reference: Friedman 2002, Stochastic Gradient Boosting; bagging, Breiman 1996.
#include "training/row_sampling.hpp"

#include <algorithm>
#include <cmath>

#include "error/invariant.hpp"

namespace kelvara::training {

namespace {

bool gradient_based(const config::TrainingParams& p) {
  return p.sampling_method == config::SamplingMethod::GradientBased;
}

// Room for a subset of expected size e, so that drawing rarely grows it.
std::size_t reserve_for(double expected) {
  const double e = std::max(expected, 0.0);
  return static_cast<std::size_t>(e + 4.0 * std::sqrt(e) + 16.0);
}

// Keeps row j when its draw is below keep(j); one row by a bounded draw when none is kept.
template <class Keep>
std::vector<std::uint32_t> draw_rows(std::uint64_t n, double expected, rng::Rng& rng, Keep&& keep) {
  std::vector<std::uint32_t> rows;
  rows.reserve(reserve_for(expected));
  for (std::uint64_t j = 0; j < n; ++j) {
    // One draw per row, in row order, so the subset is ascending and depends only on the
    // generator.
    if (rng.next_f64() < keep(j)) rows.push_back(static_cast<std::uint32_t>(j));
  }
  // The fallback makes the subset non-empty whenever n > 0.
  if (rows.empty() && n > 0) rows.push_back(static_cast<std::uint32_t>(rng.below(n)));
  return rows;
}

// Whole query groups, each kept when its draw is below the fraction; one
// group by a bounded draw when none is kept.
std::vector<std::uint32_t> draw_groups(const data::GroupInfo& groups, double fraction, std::uint64_t n_rows,
                                       rng::Rng& rng) {
  const std::size_t count = groups.num_groups();
  std::vector<std::size_t> kept;
  kept.reserve(reserve_for(fraction * static_cast<double>(count)));
  for (std::size_t g = 0; g < count; ++g) {
    // One draw per group, in group order; the fallback below keeps a non-empty group list whenever
    // there are groups.
    if (rng.next_f64() < fraction) kept.push_back(g);
  }
  if (kept.empty() && count > 0) kept.push_back(static_cast<std::size_t>(rng.below(count)));
  std::vector<std::uint32_t> rows;
  rows.reserve(reserve_for(fraction * static_cast<double>(n_rows)));
  for (const std::size_t g : kept) {
    const auto [begin, end] = groups.range(g);
    for (std::uint64_t r = begin; r < end; ++r) rows.push_back(static_cast<std::uint32_t>(r));
  }
  return rows;
}

}  // namespace

bool draws_row_subsets(const config::TrainingParams& params) {
  // Balanced bagging and query bagging draw subsets even when subsample is 1.
  if (gradient_based(params)) return false;
  return params.subsample < 1.0 || params.balanced_bagging || params.bagging_by_query;
}

std::vector<std::uint32_t> sample_rows(std::uint64_t n_rows, const config::TrainingParams& params,
                                       const LabelView& labels, rng::Rng& rng) {
  const auto every_row = [n_rows] {
    std::vector<std::uint32_t> rows(n_rows);
    for (std::uint64_t j = 0; j < n_rows; ++j) rows[j] = static_cast<std::uint32_t>(j);
    return rows;
  };
  if (gradient_based(params)) return every_row();
  // Balanced bagging takes precedence over subsample.
  if (const auto& bagging = params.balanced_bagging) {
    if (labels.labels.size() < n_rows) error::broken_invariant("balanced bagging without a label per row");
    const double pos = bagging->pos_bagging_fraction;
    const double neg = bagging->neg_bagging_fraction;
    const double positives = static_cast<double>(labels.positives);
    // With pos 0.5, neg 0.1, and 200 positives among 1000 rows, the expectation is 100 + 80 = 180.
    const double expected = pos * positives + neg * (static_cast<double>(n_rows) - positives);
    // Only a label exactly equal to 1.0 counts as positive.
    return draw_rows(n_rows, expected, rng, [&](std::uint64_t j) { return labels.labels[j] == 1.0f ? pos : neg; });
  }
  if (params.subsample < 1.0) {
    const double fraction = params.subsample;
    return draw_rows(n_rows, fraction * static_cast<double>(n_rows), rng,
                     [fraction](std::uint64_t) { return fraction; });
  }
  return every_row();
}

RowSubsets iteration_row_subsets(const config::TrainingParams& params, bool shared, const LabelView& labels,
                                 std::span<const std::uint32_t> all_rows, rng::Rng& rng) {
  // An empty result tells callers to use every row.
  if (!draws_row_subsets(params)) return RowSubsets{};
  const std::size_t count = shared ? 1 : params.num_parallel_tree;
  RowSubsets out;
  out.drawn.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    // Query bagging takes precedence over the other row draws, and its fraction comes from the
    // optional setting.
    if (params.bagging_by_query) {
      if (labels.groups == nullptr) error::broken_invariant("query bagging without query groups");
      out.drawn.push_back(draw_groups(*labels.groups, *params.bagging_by_query, all_rows.size(), rng));
    } else {
      out.drawn.push_back(sample_rows(all_rows.size(), params, labels, rng));
    }
  }
  return out;
}

}  // namespace kelvara::training
