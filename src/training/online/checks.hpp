// What makes a model, its parameters and its data fit for in-place updates,
// and the checks on added rows. A model's update is sound only when a
// retrain draws nothing at random, a node's subtree depends on its own rows
// alone and every leaf is a Newton step of per-row gradients; everything else
// is refused before any work.
#pragma once

#include <string_view>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "data/quantile.hpp"
#include "error/error.hpp"
#include "model/model.hpp"

namespace kelvara::training::online {

// The settings, objective and training data an online model accepts, in a
// fixed order; the first failure is returned.
Status check_supported(const config::TrainingParams& params, const data::DMatrix& data, bool approximate);

// The meta information of training data or added rows: one label column and
// no other meta vector. `name` ("data" or "additions") is the subject of the
// invalid-data error and must outlive it.
Status check_data(const data::DMatrix& data, std::string_view name);

// The model fits these parameters and data (one output, no weights or
// records, constant leaves, no split at max_depth or deeper, no best
// iteration).
Status check_updatable(const model::BoostedModel& model, const config::TrainingParams& params,
                       const data::DMatrix& data, bool approximate);

// Refuses an added value that the fixed bins cannot hold: at or beyond its
// feature's last cut, or of a feature without cuts. Missing cells pass.
Status check_within_cuts(const data::HistCuts& cuts, const data::DMatrix& additions);

}  // namespace kelvara::training::online
