// What inference takes in: the checks every data set handed to it passes
// first, the check of the fitting rows against the leaves they were grown in,
// and the model's predictions on a data set, around which the intervals lie
// and from which the noise variance is measured.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "model/model.hpp"

namespace kelvara::inference {

// Rows present, the model's column count, one label column when labels are
// required, unit weights and no base margins; `name` (a literal) names the
// set in the errors.
Status check_data(const model::BoostedModel& model, const data::DMatrix& data, std::string_view name,
                  bool labels_required);

// Whether a leaf whose recorded cover is `cover` is reached by all the rows
// it was grown on, given the `count` fitting rows that reach it. Covers are
// 32-bit floats, so the count is compared rounded to f32 as well: above 2^24
// rows the exact count can lie below its own rounded cover.
bool covers_leaf(std::uint64_t count, float cover);

// The model's predictions over all its iterations (its objective's
// transform applied), one per row.
Result<std::vector<float>> all_iteration_predictions(const model::BoostedModel& model, const data::DMatrix& data);

}  // namespace kelvara::inference
