// SHAP attributions of a model's margins: per row and output, one value per
// feature plus a bias (contributions), or a symmetric (F + 1) x (F + 1) matrix
// of pairwise interactions whose rows sum to the contributions.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "model/iterations.hpp"
#include "model/model.hpp"

namespace kelvara::model {

// Contributions: rows x outputs x (features + 1) values; interactions:
// rows x outputs x (features + 1) x (features + 1). Row-major, bias last.
struct AttributionArray {
  std::vector<float> values;
  std::size_t rows = 0;
  std::size_t outputs = 0;
  std::size_t features = 0;
};

// What every attribution request starts from.
struct AttributionSetup {
  std::vector<float> margins;  // initial margins, rows x outputs
  std::size_t n_trees = 0;     // the selected prefix of the model's trees
  std::size_t rows = 0;
  std::size_t outputs = 0;
  std::size_t features = 0;
  std::size_t stride = 0;  // features + 1
};

// Checks and initial margins of an attribution request; `operation` names
// the request in its errors.
Result<AttributionSetup> attribution_prologue(const BoostedModel& model, const data::DMatrix& data,
                                              const std::optional<Iterations>& iterations, std::string_view operation);
Result<AttributionArray> predict_contribs(const BoostedModel& model, const data::DMatrix& data,
                                          const std::optional<Iterations>& iterations);
Result<AttributionArray> predict_interactions(const BoostedModel& model, const data::DMatrix& data,
                                              const std::optional<Iterations>& iterations);
// A linear booster's contributions of one row into out (outputs x (features
// + 1)); nothing for a model without one.
void linear_contribs(const BoostedModel& model, const data::DMatrix& data, std::size_t row,
                     std::span<const float> margins, std::span<float> out);

}  // namespace kelvara::model
