// Learning to rank with LambdaMART: within each query, every row among the top
// positions of the current ranking is paired with every lower row of different
// relevance, and each pair pushes the two margins apart, weighted by how much
// swapping them would change the query's metric. Also the query checks and the
// query-parallel driver that the XE-NDCG loss shares.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "objective/loss.hpp"
#include "pool/pool.hpp"

namespace kelvara::objective {

// The metric whose change weights a pair.
enum class LambdaTarget : std::uint8_t { Pairwise, Ndcg, Map };

class LambdaMart final : public Loss {
 public:
  // `pairs` >= 1: the top positions that form pairs, and the cutoff of the ideal
  // DCG and of the default metric.
  LambdaMart(std::uint64_t pairs, LambdaTarget target) : pairs_(pairs == 0 ? 1 : pairs), target_(target) {}

  std::string_view name() const override;
  std::uint64_t n_outputs() const override { return 1; }
  // All rows form one query.
  void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  void gradient_grouped(std::span<const float> margins, std::span<const float> labels, Weights weights,
                        const data::GroupInfo* groups, std::span<GradPair> out) const override;
  Status validate_info(const data::MetaInfo& info) const override;
  // "ndcg@pairs", or "map@pairs" for rank:map.
  DefaultMetric default_metric() const override;
  std::optional<UncertaintyKind> uncertainty() const override { return std::nullopt; }

  std::uint64_t pairs() const { return pairs_; }
  LambdaTarget target() const { return target_; }

 private:
  std::uint64_t pairs_;
  LambdaTarget target_;
};

namespace ranking {

// The first two checks shared by the ranking losses: the meta layout and one
// label column.
Status validate_query_layout(const data::MetaInfo& info);
// The last three: query groups present, covering the rows with non-empty
// consecutive ranges, and one constant weight per query.
Status validate_query_groups_and_weights(const data::MetaInfo& info);

// All checks in order, with `label_ok` deciding each label's domain.
template <class LabelOk>
Status validate_queries(const data::MetaInfo& info, LabelOk&& label_ok) {
  KV_CHECK(validate_query_layout(info));
  for (float y : labels_of(info))
    if (!label_ok(y)) return fail(labels_outside_domain());
  return validate_query_groups_and_weights(info);
}

// Whether the labels and weights cover every row of the margins (the gradient's
// precondition; a shorter vector is a broken caller invariant, answered with zeros).
inline bool covers_rows(std::size_t rows, std::span<const float> labels, const Weights& weights) {
  return labels.size() >= rows && (!weights || weights->size() >= rows);
}

// Queries are processed in parallel from this many output entries on.
inline constexpr std::size_t kParallelEntries = 4096;

// Calls query(scratch, q, begin, end) for every query q of `ranges`; in parallel
// tasks (each with its own Scratch, reused across its queries) when the output has
// at least 4096 entries, there are two or more queries and the pool has two or
// more threads. Queries write only their own rows, so both paths agree.
template <class Scratch, class Query>
void for_each_query(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges, std::size_t out_entries,
                    Query&& query) {
  const std::size_t n = ranges.size();
  if (out_entries < kParallelEntries || n < 2 || pool::current_threads() < 2) {
    Scratch scratch;
    for (std::size_t q = 0; q < n; ++q) query(scratch, q, ranges[q].first, ranges[q].second);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
    Scratch scratch;
    for (std::size_t q = r.begin(); q != r.end(); ++q) query(scratch, q, ranges[q].first, ranges[q].second);
  });
}

}  // namespace ranking
}  // namespace kelvara::objective
