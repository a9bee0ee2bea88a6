// The admission check of a refresh run (`process_type=update`): which models
// can be refreshed and which settings a refresh cannot honour.
#pragma once

#include <cstdint>

#include "config/params.hpp"
#include "error/error.hpp"
#include "model/model.hpp"

namespace kelvara::training {

// Nothing, or the first reason the model cannot be refreshed under these
// parameters for `num_boost_round` iterations. Runs after the other checks of
// a model to continue.
Status check_update(const model::BoostedModel& model, const config::TrainingParams& params,
                    std::uint64_t num_boost_round);

}  // namespace kelvara::training
