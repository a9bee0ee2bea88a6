// The rows each tree of a boosting iteration grows on. Drawing subsets
// (`subsample`, balanced bagging, query bagging) is not available yet: such
// requests are refused before training, so every iteration grows on all rows.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "config/params.hpp"
#include "data/meta.hpp"
#include "rng/rng.hpp"

namespace kelvara::training {

// Every row (no subsets drawn), or the subsets of the iteration; tree t of an
// output grows on subset t modulo their number.
struct RowSubsets {
  std::vector<std::vector<std::uint32_t>> drawn;

  bool all() const { return drawn.empty(); }
};

// What row sampling reads of the training labels.
struct LabelView {
  std::span<const float> labels;
  std::uint64_t positives = 0;
  const data::GroupInfo* groups = nullptr;
};

// Whether the configuration draws row subsets (gradient-based sampling draws
// its own samples instead).
bool draws_row_subsets(const config::TrainingParams& params);

// The subsets of one iteration, drawn from the round generator; `shared` asks
// for one subset for all parallel trees.
RowSubsets iteration_row_subsets(const config::TrainingParams& params, bool shared, const LabelView& labels,
                                 std::span<const std::uint32_t> all_rows, rng::Rng& rng);

}  // namespace kelvara::training
