// The one way into training: a request built step by step (parameters,
// training data, named evaluation sets, early stopping, a model to continue,
// an extra metric, a per-round hook) and run by `Trainer::train`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "metric/metric.hpp"
#include "model/model.hpp"
#include "training/eval.hpp"
#include "training/phases.hpp"

namespace kelvara::training {

// Borrows the parameters, the data and the model to continue from, which must
// outlive `train`; owns the evaluation list, the extra metric and the hook.
// Building never fails: every check happens inside `train`.
class Trainer {
 public:
  Trainer(const config::TrainingParams& params, const data::DMatrix& dtrain, std::uint64_t num_boost_round)
      : params_(&params), dtrain_(&dtrain), num_boost_round_(num_boost_round) {}

  // Appends an evaluation set; names may repeat.
  Trainer& eval(const data::DMatrix& data, std::string name) & {
    evals_.push_back(EvalSet{&data, std::move(name)});
    return *this;
  }
  Trainer&& eval(const data::DMatrix& data, std::string name) && { return std::move(eval(data, std::move(name))); }

  // Stops after this many rounds without improvement of the last metric on
  // the last evaluation set.
  Trainer& early_stopping_rounds(std::uint64_t rounds) & {
    early_stopping_rounds_ = rounds;
    return *this;
  }
  Trainer&& early_stopping_rounds(std::uint64_t rounds) && { return std::move(early_stopping_rounds(rounds)); }

  // Continues this model; it is never changed.
  Trainer& init_model(const model::BoostedModel& model) & {
    init_model_ = &model;
    return *this;
  }
  Trainer&& init_model(const model::BoostedModel& model) && { return std::move(init_model(model)); }

  // An extra metric, scored after the configured ones.
  Trainer& custom_metric(metric::MetricPtr metric) & {
    custom_metric_ = std::move(metric);
    return *this;
  }
  Trainer&& custom_metric(metric::MetricPtr metric) && { return std::move(custom_metric(std::move(metric))); }

  // Called once per round after the round is in the model and evaluated;
  // answering Stop ends the run after that round. Replaces an earlier hook.
  template <class F>
  Trainer& on_round(F&& hook) & {
    on_round_.emplace(std::forward<F>(hook));
    return *this;
  }
  template <class F>
  Trainer&& on_round(F&& hook) && {
    return std::move(on_round(std::forward<F>(hook)));
  }

  // Adds the run's time per phase to `times` (benchmarks); null turns it off.
  Trainer& time_phases(PhaseTimes* times) & {
    phases_ = times;
    return *this;
  }
  Trainer&& time_phases(PhaseTimes* times) && { return std::move(time_phases(times)); }

  // Runs the request: the loss, the pool of `nthread` threads (0: the
  // caller's), the checked run, and the check of the trained model.
  Result<TrainResult> train() &&;

  const std::vector<EvalSet>& evals() const { return evals_; }

 private:
  Result<TrainResult> run(std::shared_ptr<const objective::Loss> loss, std::uint64_t& rounds_done);
  // Early stopping (the booster's own, for an EBM) makes the count of rounds
  // only a bound.
  bool count_is_bound() const;

  std::vector<EvalSet> evals_;
  const config::TrainingParams* params_;
  const data::DMatrix* dtrain_;
  std::uint64_t num_boost_round_;
  std::optional<std::uint64_t> early_stopping_rounds_;
  metric::MetricPtr custom_metric_;
  const model::BoostedModel* init_model_ = nullptr;
  std::optional<RoundHook> on_round_;
  PhaseTimes* phases_ = nullptr;
};

// Trains without evaluation sets or options and keeps only the model.
Result<model::BoostedModel> train(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                  std::uint64_t num_boost_round);

}  // namespace kelvara::training
