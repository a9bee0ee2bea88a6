// Virtual ensembles and predictive uncertainty of a boosted model: members cut
// after several iteration counts of the second half of training, and their
// disagreement and noise combined as the model's loss says they combine.
#pragma once

#include <cstddef>
#include <vector>

#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "model/model.hpp"
#include "model/uncertainty/values.hpp"

namespace kelvara::model {

// The iteration counts of `count` members spread over the second half of the
// iterations in use, or why the model or count cannot form them.
Result<std::vector<std::size_t>> virtual_ensemble_iterations(const BoostedModel& model, std::size_t count);
// Every member's margins and predictions, all from one pass over the trees.
Result<VirtualEnsembles> predict_virtual_ensembles(const BoostedModel& model, const data::DMatrix& data,
                                                   std::size_t count);
// The members combined by the kind of objective.
Result<Uncertainty> predict_uncertainty(const BoostedModel& model, const data::DMatrix& data, std::size_t count);

}  // namespace kelvara::model
