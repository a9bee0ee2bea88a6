// Shape functions: each term of an EBM as a centred, piecewise-constant
// function of its one or two features, read off its grid. The intercept plus
// every term's value at a row is the model's raw margin there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ebm/term_grid.hpp"
#include "error/error.hpp"
#include "model/ebm_info.hpp"
#include "model/model.hpp"

namespace kelvara::ebm {

struct TermShape {
  std::vector<std::uint32_t> features;
  std::vector<TermAxis> axes;
  // One value per cell, the first axis most significant, the missing slot
  // last along each axis.
  std::vector<double> values;

  // The flat cell of one value per feature (NaN is missing); a count other
  // than the feature count is the dimension mismatch "term feature values".
  Result<std::size_t> cell(std::span<const float> x) const;
  Result<double> value(std::span<const float> x) const;
};

// The centred shape of term `term` (below the record's term count).
Result<TermShape> shape(const model::EbmInfo& info, const model::BoostedModel& model, std::size_t term);

// The shape of one term of an EBM model; refuses a model without an EBM
// record and a term beyond its terms.
Result<TermShape> term_shape(const model::BoostedModel& model, std::size_t term);

struct ShapeFunctions {
  // The model's intercept plus the term means it leaves out of the shapes.
  double intercept = 0.0;
  std::vector<TermShape> shapes;  // in term order
};
Result<ShapeFunctions> shape_functions(const model::BoostedModel& model);

}  // namespace kelvara::ebm
