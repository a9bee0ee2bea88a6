/*
 * Reads one EBM term's shape off its grid. `shape` builds the grid from the model's trees and sums
 * the leaf values per cell. It then subtracts the record's mean for that term and copies the axes
 * without their feature numbers. `term_shape` and `shape_functions` first check that the model
 * carries an EBM record, and `term_shape` also checks that the term index is in range.
 * `shape_functions` adds the term means and the first base score into the intercept, restoring
 * what the centring took out. Allocation failures become the out-of-memory error; any other
 * exception propagates.
 */
#include "ebm/shape.hpp"

#include <fmt/format.h>

#include <optional>

#include "ebm/term_values.hpp"
#include "error/alloc.hpp"

namespace kelvara::ebm {
namespace {

KelvaraError not_an_ebm() { return error::IncompatibleModel{"model", "not an EBM: train it with `booster = ebm`"}; }

}  // namespace

Result<std::size_t> TermShape::cell(std::span<const float> x) const {
  if (x.size() != axes.size()) return fail(error::DimensionMismatch{"term feature values", axes.size(), x.size()});
  std::size_t index = 0;
  // Mixed-radix index with axis 0 most significant: with 4 slots on axis 1, slots (1, 2) give 0 *
  // 6 + 1 = 1, then 1 * 4 + 2 = 6.
  for (std::size_t a = 0; a < axes.size(); ++a) index = index * axes[a].slots() + axes[a].slot_of(x[a]);
  return index;
}

Result<double> TermShape::value(std::span<const float> x) const {
  const std::size_t c = KV_TRY(cell(x));
  return values[c];
}

Result<TermShape> shape(const model::EbmInfo& info, const model::BoostedModel& model, std::size_t term) try {
  const TermGrid g = KV_TRY(grid(info, model.trees(), term));
  TermShape out;
  out.values = KV_TRY(raw_values(info, model.trees(), term, g));
  const double mean = info.term_means[term];
  for (double& v : out.values) v -= mean;
  out.features = info.terms[term];
  // Slicing each Axis to its TermAxis base drops the feature number, which `features` already
  // holds in the same order.
  for (const Axis& a : g.axes) out.axes.push_back(static_cast<const TermAxis&>(a));
  return out;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<TermShape> term_shape(const model::BoostedModel& model, std::size_t term) {
  if (!model.ebm) return fail(not_an_ebm());
  const model::EbmInfo& info = *model.ebm;
  if (term >= info.terms.size()) {
    return fail(
        error::IncompatibleModel{"term", fmt::format("the model has {} terms, got {}", info.terms.size(), term)});
  }
  return shape(info, model, term);
}

Result<ShapeFunctions> shape_functions(const model::BoostedModel& model) try {
  if (!model.ebm) return fail(not_an_ebm());
  const model::EbmInfo& info = *model.ebm;
  ShapeFunctions out;
  // -0.0 is the exact identity for addition, so a record with no term means leaves the intercept
  // equal to the base score.
  double means = -0.0;
  for (const double m : info.term_means) means += m;
  // Only the first base score is read; with none, the term means alone make the intercept.
  out.intercept = means + static_cast<double>(model.base_score.empty() ? 0.0f : model.base_score[0]);
  out.shapes.reserve(info.terms.size());
  for (std::size_t t = 0; t < info.terms.size(); ++t) out.shapes.push_back(KV_TRY(shape(info, model, t)));
  return out;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace kelvara::ebm
