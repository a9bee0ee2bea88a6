// An online model: a trained model kept with its training data, parameters
// and (approximate mode) update cache, brought up to date in place when rows
// are added or deleted. An update is checked, computed, offered to a commit
// gate, and only then applied: model, data and cache change together or not
// at all.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "model/model.hpp"
#include "training/eval.hpp"
#include "training/online/cache.hpp"
#include "training/online/params.hpp"
#include "training/online/report.hpp"

namespace kelvara::training::online {

// The caller's last word on an update whose work is done.
enum class GateAnswer : std::uint8_t { Commit, Abort };
// Asked at most once per update, on the updating thread, after the last
// round or tree and before anything changes; it may block.
using CommitGate = std::move_only_function<GateAnswer()>;

class OnlineModel {
 public:
  // Checks the settings, data and model, then keeps copies of the parameters
  // and the data with the model and, in approximate mode, builds the update
  // cache in the pool of `params.nthread`.
  static Result<OnlineModel> from_model(model::BoostedModel model, const config::TrainingParams& params,
                                        const data::DMatrix& data, OnlineParams mode);

  // The deletion mask of a change (one flag per current row), or why the
  // change is refused.
  Result<std::vector<bool>> check_change(const data::DMatrix* additions,
                                         std::span<const std::uint64_t> deletions) const;

  // Applies one change: retrains (exact) or revisits the trees (approximate),
  // calling `on_round` after every round or tree, then asks `gate`. Only a
  // returned report means that the model, the data and the cache changed.
  Result<UpdateReport> update_with_commit(const data::DMatrix* additions, std::span<const std::uint64_t> deletions,
                                          RoundHook& on_round, CommitGate& gate);

  const config::TrainingParams& params() const { return params_; }
  OnlineParams mode() const { return mode_; }
  const model::BoostedModel& model() const { return model_; }
  const data::DMatrix& data() const { return data_; }
  const std::optional<cache::Cache>& cache() const { return cache_; }

 private:
  OnlineModel(config::TrainingParams params, OnlineParams mode, model::BoostedModel model, data::DMatrix data,
              std::optional<cache::Cache> cache)
      : params_(std::move(params)),
        mode_(mode),
        model_(std::move(model)),
        data_(std::move(data)),
        cache_(std::move(cache)) {}

  Result<UpdateReport> retrain(data::DMatrix changed, RoundHook& on_round, CommitGate& gate);
  Result<UpdateReport> revisit(data::DMatrix changed, const std::vector<bool>& deleted, RoundHook& on_round,
                               CommitGate& gate);

  config::TrainingParams params_;
  OnlineParams mode_;
  model::BoostedModel model_;
  data::DMatrix data_;
  std::optional<cache::Cache> cache_;
};

// Over the trees and node positions both models have, the nodes whose left
// child, split feature, split condition and default direction are equal.
std::uint64_t kept_nodes(const model::BoostedModel& old, const model::BoostedModel& fresh);

}  // namespace kelvara::training::online
