// Cutting a model down to a subset of its iterations.
#include <fmt/format.h>

#include "error/invariant.hpp"
#include "model/model.hpp"

namespace kelvara::model {

// `scaling` rejects a k beyond the record's factors before the tree count is checked against the
// model.
BoostedModel BoostedModel::shrunk_prefix(const Shrinkage& record, std::size_t k) const {
  const std::size_t per_iteration = trees_per_iteration();
  ShrinkageScaling scaled = record.scaling(k, per_iteration);
  const std::size_t count = k * per_iteration;
  if (count > trees_.size()) error::broken_invariant("shrunk prefix longer than the model");
  BoostedModel out = layout_copy();
  out.trees_.assign(trees_.begin(), trees_.begin() + static_cast<std::ptrdiff_t>(count));
  // The scales replace the tree weights, while the copied trees stay unscaled. For k = 0 the
  // weights are left as `layout_copy` made them.
  if (count > 0) out.tree_weights = TreeWeights(std::move(scaled.scales));
  out.base_score = std::move(scaled.intercepts);
  // The result keeps the first k factors and the unscaled intercepts, so a shorter prefix of the
  // result scales exactly as the same prefix of this model would.
  out.shrinkage =
      Shrinkage{std::vector<double>(record.factors.begin(), record.factors.begin() + static_cast<std::ptrdiff_t>(k)),
                record.base_score};
  return out;
}

Result<BoostedModel> BoostedModel::slice(std::size_t begin, std::size_t end, std::size_t step) const {
  // Range checks come after the model-kind check and before anything is resolved, and each failure
  // names the offending argument.
  if (linear) return fail(error::IncompatibleModel{"slice", "gblinear models have no boosting iterations to slice"});
  if (step == 0) return fail(error::invalid_parameter("step", "must be at least 1"));
  if (begin > end) {
    return fail(error::invalid_parameter("begin", fmt::format("{} is past `end` {}: an inverted range", begin, end)));
  }
  // `end` may equal the round count, since the range excludes it.
  if (const std::size_t rounds = num_boost_rounds(); end > rounds) {
    return fail(
        error::IncompatibleModel{"end", fmt::format("{} is out of range for a model with {} iterations", end, rounds)});
  }
  const IterationRange range =
      KV_TRY(resolve_iterations(Iterations{Bound::included(begin), Bound::excluded(end)}, "slice"));
  // An empty range is rejected even though `begin <= end` passed.
  if (range.begin == range.end) {
    return fail(
        error::invalid_parameter("end", fmt::format("{} equals `begin`: an empty slice is not allowed", range.end)));
  }
  if (shrinkage) {
    // Each scale depends on every later factor of the prefix, so only ranges starting at 0 with
    // step 1 can be rescaled from the record.
    if (step == 1 && range.begin == 0) return shrunk_prefix(*shrinkage, range.end);
    return fail(error::IncompatibleModel{
        "slice", "a model trained with model shrinkage slices to prefixes only (`slice(0, k, 1)`)"});
  }
  // With begin 1, end 6 and step 2, count() is (6 - 1 - 1) / 2 + 1 = 3, selecting iterations 1, 3
  // and 5. At 2 trees per iteration, that copies trees 2-3, 6-7 and 10-11.
  const SteppedRange selected{range.begin, range.end, step};
  const std::size_t per_iteration = trees_per_iteration();
  BoostedModel out = layout_copy();
  out.trees_.reserve(selected.count() * per_iteration);
  for (std::size_t k = 0; k < selected.count(); ++k) {
    const std::size_t first = (selected.start + k * step) * per_iteration;
    out.trees_.insert(out.trees_.end(), trees_.begin() + static_cast<std::ptrdiff_t>(first),
                      trees_.begin() + static_cast<std::ptrdiff_t>(first + per_iteration));
  }
  // Weights follow the same stepped selection as the trees, and absent weights stay absent.
  out.tree_weights = tree_weights.select(selected, per_iteration);
  return out;
}

}  // namespace kelvara::model
