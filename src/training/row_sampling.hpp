// Reference: Friedman 2002, Stochastic Gradient Boosting; bagging, Breiman 1996.
// The rows each tree of a boosting iteration grows on: uniform subsampling
// (`subsample`), balanced bagging (separate keep fractions for rows labelled
// 1 and the others) and bagging by query group. Every draw follows row (or
// group) order on the calling thread, so a subset depends only on the round's
// generator. Gradient-based sampling draws its own samples instead.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "config/params.hpp"
#include "data/meta.hpp"
#include "rng/rng.hpp"

namespace kelvara::training {

// Every row (no subsets drawn), or the subsets of the iteration; tree t of an
// output grows on subset t modulo their number. A subset is ascending and
// never empty for a non-empty matrix.
struct RowSubsets {
  std::vector<std::vector<std::uint32_t>> drawn;

  bool all() const { return drawn.empty(); }
};

// What row sampling reads of the training labels: one label per row (balanced
// bagging requires one label column), how many equal 1.0, the query groups.
struct LabelView {
  std::span<const float> labels;
  std::uint64_t positives = 0;
  const data::GroupInfo* groups = nullptr;
};

// Whether the configuration draws row subsets (gradient-based sampling draws
// its own samples instead).
bool draws_row_subsets(const config::TrainingParams& params);

// The subsets of one iteration, drawn from the round generator; `shared` asks
// for one subset for all parallel trees. Draws nothing when every row is used.
RowSubsets iteration_row_subsets(const config::TrainingParams& params, bool shared, const LabelView& labels,
                                 std::span<const std::uint32_t> all_rows, rng::Rng& rng);

// One subset of rows 0 .. n_rows - 1 by balanced bagging or `subsample`; one
// uniform draw per row, plus a bounded draw choosing a single row when the
// draws kept none.
std::vector<std::uint32_t> sample_rows(std::uint64_t n_rows, const config::TrainingParams& params,
                                       const LabelView& labels, rng::Rng& rng);

}  // namespace kelvara::training
