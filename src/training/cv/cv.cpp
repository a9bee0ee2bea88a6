/*
 * Runs cross-validation over folds supplied by the caller. The folds are checked first, then each
 * one is trained in turn with its test rows as the only evaluation set. Each round's score is
 * collected per metric, and the collected scores become a mean and a population standard deviation
 * per round. Those curves may then be cut at the best round of the last metric.
 */
#include "training/cv/cv.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string_view>

#include "error/invariant.hpp"
#include "training/api.hpp"
#include "training/eval.hpp"

namespace kelvara::training::cv {

namespace {

KelvaraError bad_folds(std::string message) { return error::invalid_parameter("folds", std::move(message)); }

Status check_rows(std::span<const std::uint64_t> rows, std::size_t fold, std::string_view kind, std::uint64_t n) {
  if (rows.empty()) return fail(bad_folds(fmt::format("fold {} has no {} rows", fold, kind)));
  for (const std::uint64_t r : rows) {
    if (r >= n)
      return fail(bad_folds(fmt::format("fold {}: {} row {} is out of bounds for {} rows", fold, kind, r, n)));
  }
  return {};
}

// Every fold needs at least one training row and one test row, and every index must be below the
// row count.
Status check_folds(std::span<const Fold> folds, std::uint64_t n) {
  if (folds.empty()) return fail(bad_folds("no folds"));
  for (std::size_t i = 0; i < folds.size(); ++i) {
    KV_CHECK(check_rows(folds[i].train_rows, i, "training", n));
    KV_CHECK(check_rows(folds[i].test_rows, i, "test", n));
  }
  return {};
}

}  // namespace

std::pair<double, double> mean_and_std(std::span<const double> scores) {
  const double count = static_cast<double>(scores.size());
  double sum = -0.0;
  for (const double s : scores) sum += s;
  const double mean = sum / count;
  double squares = -0.0;
  for (const double s : scores) squares += (s - mean) * (s - mean);
  return {mean, std::sqrt(squares / count)};
}

std::size_t rounds_to_best(std::span<const double> means, bool maximize, std::uint64_t patience) {
  // Starting at an infinity means round 0 is the best so far unless its mean is NaN.
  double best = maximize ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  std::size_t best_round = 0;
  std::uint64_t since_best = 0;
  for (std::size_t r = 0; r < means.size(); ++r) {
    // Strict: an equal mean is no improvement, and neither is NaN.
    const bool better = maximize ? means[r] > best : means[r] < best;
    if (better) {
      best = means[r];
      best_round = r;
      since_best = 0;
    } else if (++since_best >= patience) {
      break;
    }
  }
  // For the minimized means [0.5, 0.4, 0.4, 0.45] with patience 2, round 1 is best, rounds 2 and 3
  // bring no strict improvement, and the loop stops after keeping 2 rounds. With patience 0 it
  // stops at the first non-improvement.
  return best_round + 1;
}

Result<std::vector<CvResult>> CrossValidation::run() && {
  const config::TrainingParams& params = *params_;
  const data::DMatrix& data = *data_;
  KV_CHECK(check_folds(folds_, data.n_rows()));
  const auto loss = KV_TRY(params.loss(data.n_targets()));
  const std::vector<metric::MetricPtr> metrics = KV_TRY(configured_metrics(params.eval_metric, *loss));
  const std::size_t m = metrics.size();

  // scores[metric][round]: the fold scores of the folds that reached the round.
  std::vector<std::vector<std::vector<double>>> scores(m);
  // An unset callback counts as never stopped.
  const auto stopped = [&] { return stopped_ && stopped_(); };
  for (const Fold& fold : folds_) {
    if (stopped()) break;
    const data::DMatrix train = KV_TRY(data.select_rows(fold.train_rows));
    const data::DMatrix test = KV_TRY(data.select_rows(fold.test_rows));
    const TrainResult trained =
        KV_TRY(Trainer(params, train, num_boost_round_)
                   .eval(test, "test")
                   .on_round([&](const RoundEval&) { return stopped() ? RoundControl::Stop : RoundControl::Continue; })
                   .train());
    const EvalHistory& history = trained.history;
    // A fold that ran no rounds is not checked, because its history may legitimately be empty.
    if (history.rounds() > 0 && (history.metrics.size() != m || history.datasets.size() != 1)) {
      error::broken_invariant("a fold's history does not hold the configured metrics on its test set");
    }
    for (std::size_t r = 0; r < history.rounds(); ++r) {
      const std::span<const double> row = history.row(r);
      for (std::size_t k = 0; k < m; ++k) {
        // Folds can stop at different rounds. If fold A runs 5 rounds and fold B runs 3, rounds 3
        // and 4 average A's scores alone.
        if (scores[k].size() <= r) scores[k].resize(r + 1);
        scores[k][r].push_back(row[k]);
      }
    }
  }

  std::vector<CvResult> results(m);
  for (std::size_t k = 0; k < m; ++k) {
    results[k].metric = std::string(metrics[k]->name());
    for (const std::vector<double>& round : scores[k]) results[k].rounds.push_back(mean_and_std(round));
  }
  // Only the last configured metric decides where the curves are cut, and every metric is cut to
  // that length.
  if (early_stopping_rounds_ != 0 && !results.empty()) {
    std::vector<double> means;
    for (const auto& round : results.back().rounds) means.push_back(round.first);
    const std::size_t keep = rounds_to_best(means, metrics.back()->maximize(), early_stopping_rounds_);
    for (CvResult& result : results) {
      if (result.rounds.size() > keep) result.rounds.resize(keep);
    }
  }
  return results;
}

}  // namespace kelvara::training::cv
