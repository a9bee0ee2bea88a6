/*
 * Creates an online model and applies changes to it. from_model runs the support, metric and model
 * checks before building the approximate cache. update_with_commit validates a change, composes
 * the changed data, confirms the objective accepts its labels, then either retrains every round or
 * revisits the trees over the cache. Both paths finish their work and ask the commit gate. Only
 * after a Commit do they move the new model and data into place, so an error or an Abort leaves
 * the object as it was.
 */
#include "training/online/online_model.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "error/alloc.hpp"
#include "training/api.hpp"
#include "training/intercepts.hpp"
#include "training/online/checks.hpp"
#include "training/online/compose.hpp"
#include "training/online/undo.hpp"
#include "training/online/update.hpp"
#include "training/train.hpp"
#include "training/validate.hpp"

namespace kelvara::training::online {

Result<OnlineModel> OnlineModel::from_model(model::BoostedModel model, const config::TrainingParams& params,
                                            const data::DMatrix& data, OnlineParams mode) try {
  const bool approximate = mode.is_approximate();
  // The checks run in this order and the first failure is returned; the cache, the costly part, is
  // built only once all of them pass.
  KV_CHECK(check_supported(params, data, approximate));
  const auto loss = KV_TRY(params.loss(1));
  KV_CHECK(configured_metrics(params.eval_metric, *loss));
  KV_CHECK(check_updatable(model, params, data, approximate));
  std::optional<cache::Cache> built;
  if (approximate) {
    built.emplace(
        KV_TRY(with_thread_pool(params.nthread, [&] { return cache::build(params, data, model, mode.tolerance()); })));
  }
  return OnlineModel(params, mode, std::move(model), data, std::move(built));
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<std::vector<bool>> OnlineModel::check_change(const data::DMatrix* additions,
                                                    std::span<const std::uint64_t> deletions) const try {
  const std::uint64_t n = data_.n_rows();
  // One flag per current row; finding a flag already set is how a duplicate deletion is caught.
  std::vector<bool> deleted(n, false);
  for (const std::uint64_t row : deletions) {
    if (row >= n) {
      return fail(error::invalid_parameter("deletions", fmt::format("row {} is out of range for {} rows", row, n)));
    }
    if (deleted[row]) return fail(error::invalid_parameter("deletions", fmt::format("row {} is deleted twice", row)));
    deleted[row] = true;
  }
  // Rows are in range and distinct, so n deletions remove every row: with n = 3, deletions {0, 1,
  // 2} and no added rows would leave nothing and are refused.
  if ((additions == nullptr || additions->n_rows() == 0) && deletions.size() == n) {
    return fail(error::invalid_parameter("deletions", "an update must leave at least one row"));
  }
  if (additions != nullptr) {
    KV_CHECK(check_data(*additions, "additions"));
    bool same = additions->n_cols() == data_.n_cols();
    // Stops at the first column whose categorical flag differs, and runs only when the column
    // counts match.
    for (std::uint64_t c = 0; same && c < data_.n_cols(); ++c) {
      same = additions->is_categorical(c) == data_.is_categorical(c);
    }
    if (!same)
      return fail(error::invalid_data("additions", "added rows need the training data's columns and feature types"));
    // Only approximate mode has fixed cuts, and added values must fall inside them.
    if (cache_) KV_CHECK(check_within_cuts(cache_->cuts, *additions));
  }
  return deleted;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<UpdateReport> OnlineModel::update_with_commit(const data::DMatrix* additions,
                                                     std::span<const std::uint64_t> deletions, RoundHook& on_round,
                                                     CommitGate& gate) try {
  const std::vector<bool> deleted = KV_TRY(check_change(additions, deletions));
  data::DMatrix changed = KV_TRY(compose(data_, deleted, additions));
  KV_CHECK(validate_training_data(params_, changed));
  // Training on the changed rows must be possible (labels the objective
  // accepts); the intercepts themselves are not kept.
  const auto loss = KV_TRY(params_.loss(1));
  KV_CHECK(initial_intercepts(params_.base_score, *loss, changed.meta(), 1));
  // The cache exists only when from_model built it in approximate mode, so it picks the path.
  if (!cache_) return retrain(std::move(changed), on_round, gate);
  return revisit(std::move(changed), deleted, on_round, gate);
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<UpdateReport> OnlineModel::retrain(data::DMatrix changed, RoundHook& on_round, CommitGate& gate) {
  const std::uint64_t rounds = model_.num_boost_rounds();
  bool stopped = false;
  Trainer trainer(params_, changed, rounds);
  trainer.on_round([&](const RoundEval& eval) {
    const RoundControl answer = on_round(eval);
    // A Stop is remembered so the update is refused even if the trainer still reaches every round.
    stopped = stopped || answer == RoundControl::Stop;
    return answer;
  });
  TrainResult result = KV_TRY(std::move(trainer).train());
  // A model with fewer rounds means training ended early, which also counts as an interruption.
  if (stopped || result.model.num_boost_rounds() != rounds) return fail(interrupted());
  // Built before the gate, so that nothing after a Commit can fail.
  const UpdateReport report{kept_nodes(model_, result.model), rounds, changed.n_rows()};
  if (gate() == GateAnswer::Abort) return fail(interrupted());
  // Nothing below can fail.
  model_ = std::move(result.model);
  data_ = std::move(changed);
  return report;
}

Result<UpdateReport> OnlineModel::revisit(data::DMatrix changed, const std::vector<bool>& deleted, RoundHook& on_round,
                                          CommitGate& gate) {
  // Restores the cache on every way out but the commit.
  UndoLog undo(*cache_);
  // Reads the current and changed data, the deletion mask and the model; the cache is rewritten in
  // place through `undo`.
  const update::Incremental inputs{&params_, &data_, &changed, &deleted, &model_, cache_->tolerance};
  update::Revisited revisited =
      KV_TRY(with_thread_pool(params_.nthread, [&] { return inputs.run(*cache_, undo, on_round); }));
  model::BoostedModel fresh = model_.with_trees(std::move(revisited.trees));
  // Checked before the gate, so that nothing can fail once it has answered.
  KV_CHECK(validate_trained_model(fresh));
  // Returning here destroys `undo`, which restores the cache; the model and data were never
  // touched.
  if (gate() == GateAnswer::Abort) return fail(interrupted());
  model_ = std::move(fresh);
  data_ = std::move(changed);
  // Commit comes last, so the cache is kept only once the model and data have been replaced too.
  undo.commit();
  return revisited.report;
}

std::uint64_t kept_nodes(const model::BoostedModel& old, const model::BoostedModel& fresh) {
  std::uint64_t kept = 0;
  // Trees beyond the shorter model and positions beyond the shorter tree are not compared; node n
  // is matched only with node n of the other tree.
  const std::size_t trees = std::min(old.trees().size(), fresh.trees().size());
  for (std::size_t t = 0; t < trees; ++t) {
    const auto& a = old.trees()[t].nodes;
    const auto& b = fresh.trees()[t].nodes;
    for (std::size_t n = 0; n < std::min(a.size(), b.size()); ++n) {
      kept += a[n].left == b[n].left && a[n].split_feature == b[n].split_feature &&
                      a[n].split_cond == b[n].split_cond && a[n].default_left == b[n].default_left
                  ? 1
                  : 0;
    }
  }
  return kept;
}

}  // namespace kelvara::training::online
