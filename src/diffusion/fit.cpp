// Fitting a diffusion model: label standardisation, the optional
// cross-fitted residualizer, the hold-out for early stopping, the noised
// training set and one regressor trained through the trainer.
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <numeric>
#include <vector>

#include "diffusion/features.hpp"
#include "diffusion/metadata.hpp"
#include "diffusion/model.hpp"
#include "diffusion/residualizer.hpp"
#include "diffusion/stoppable_training.hpp"
#include "diffusion/training_set.hpp"
#include "error/alloc.hpp"
#include "rng/rng.hpp"
#include "rng/splitmix.hpp"
#include "rng/tags.hpp"
#include "training/api.hpp"

namespace kelvara::diffusion {
namespace {

using Clock = std::chrono::steady_clock;

// Adds the time `fn` takes to `slot` when timing is on.
template <class Fn>
auto timed(FitTimes* times, std::chrono::nanoseconds FitTimes::* slot, Fn&& fn) {
  // The clock is read even when times is null; only the addition to the slot is skipped, and fn's
  // result is returned unchanged.
  const auto start = Clock::now();
  auto result = fn();
  if (times != nullptr) times->*slot += Clock::now() - start;
  return result;
}

// Per-output mean and scale, and z holding (label - mean) / scale for every row, stored rows x
// outputs like the input labels.
struct Standardised {
  std::vector<double> mean;
  std::vector<double> scale;
  std::vector<double> z;  // rows x outputs
};

// Per output: the mean and population deviation (two passes in 64 bits), or
// a scale of 1 for a constant or overflowing column.
Standardised standardise(std::span<const float> labels, std::size_t n, std::size_t outputs) {
  Standardised s{std::vector<double>(outputs), std::vector<double>(outputs), std::vector<double>(n * outputs)};
  for (std::size_t j = 0; j < outputs; ++j) {
    double sum = 0.0;
    // Labels are row-major with outputs values per row, so output j of row r sits at r * outputs +
    // j.
    for (std::size_t r = 0; r < n; ++r) sum += static_cast<double>(labels[r * outputs + j]);
    const double mean = sum / static_cast<double>(n);
    double ss = 0.0;
    for (std::size_t r = 0; r < n; ++r) {
      const double d = static_cast<double>(labels[r * outputs + j]) - mean;
      ss += d * d;
    }
    const double var = ss / static_cast<double>(n);
    const double root = std::sqrt(var);
    // Example: labels 1, 2, 3 give mean 2, variance 2/3 and scale about 0.816. A constant column
    // has variance 0 and gets scale 1, so all its z values are 0. A variance whose root is
    // infinite, or a NaN variance, also falls back to 1.
    const double scale = var > 0.0 && std::isfinite(root) ? root : 1.0;
    for (std::size_t r = 0; r < n; ++r) {
      s.z[r * outputs + j] = (static_cast<double>(labels[r * outputs + j]) - mean) / scale;
    }
    s.mean[j] = mean;
    s.scale[j] = scale;
  }
  return s;
}

}  // namespace

// Validates the params and data, standardises the labels, optionally fits the residualizer on the
// standardised labels, then trains one regressor on noised copies of the training rows. With early
// stopping, a shuffled prefix of the rows is held out and noised once as the validation set.
Result<DiffusionModel> DiffusionModel::fit(const DiffusionParams& params, const data::DMatrix& data, FitTimes* times,
                                           const pool::StopCheck& stop) try {
  KV_CHECK(params.validate());
  KV_CHECK(refuse_metadata(data, "diffusion"));
  if (!data.labels()) return fail(error::invalid_data("labels", "fitting a diffusion model needs labels"));
  const std::uint64_t n = data.n_rows();
  if (n < 2) return fail(error::invalid_data("data", "fitting a diffusion model needs at least 2 rows"));
  const std::size_t outputs = static_cast<std::size_t>(data.n_targets());

  Standardised labels = standardise(*data.labels(), static_cast<std::size_t>(n), outputs);
  std::optional<FittedResidualizer> residualizer;
  if (params.residualizer) {
    residualizer = KV_TRY(timed(times, &FitTimes::training, [&] {
      return fit_residualizer(*params.residualizer, data, labels.z, outputs, params.seed, stop);
    }));
  }

  const std::vector<float> features = KV_TRY(dense_features(data));
  std::vector<std::uint64_t> order(n);
  std::iota(order.begin(), order.end(), std::uint64_t{0});
  std::uint64_t held_out = 0;
  if (params.early_stopping) {
    // The hold-out count truncates: eval_fraction 0.1 of 25 rows gives 2.5, so 2 rows are held
    // out. It must be at least 1 and must leave at least 1 row to train on.
    held_out = static_cast<std::uint64_t>(params.early_stopping->eval_fraction * static_cast<double>(n));
    if (held_out >= n) {
      return fail(error::invalid_data(
          "data", fmt::format("`early_stopping.eval_fraction` holds out {} of {} rows, leaving none to train on",
                              held_out, n)));
    }
    if (held_out == 0) {
      return fail(error::invalid_data(
          "data",
          fmt::format("`early_stopping.eval_fraction` holds out none of {} rows, leaving none to evaluate on", n)));
    }
    // Rows are shuffled only for early stopping, from a seed derived from params.seed and a fit
    // tag, so the split repeats for a given seed. Without early stopping, order stays 0..n-1 and
    // held_out stays 0, leaving eval_rows empty.
    rng::Rng(rng::splitmix64(params.seed ^ rng::tag::kDiffusionFit1)).shuffle(order);
  }
  // The first held_out indices of the order are evaluated on, and the rest are trained on.
  const std::span<const std::uint64_t> eval_rows(order.data(), held_out);
  const std::span<const std::uint64_t> train_rows(order.data() + held_out, n - held_out);

  const std::vector<std::uint8_t> kinds = data.column_kinds();
  const NoisingSource source{features, kinds, labels.z, static_cast<std::size_t>(data.n_cols()), outputs};
  // One noise stream serves both builds: the training set draws first and the validation set
  // continues the same stream, so reordering the builds changes both sets.
  NoiseStream stream(params.seed, rng::tag::kDiffusionFit3);
  const data::DMatrix train = KV_TRY(timed(times, &FitTimes::noising, [&] {
    return TrainingSet::build(params.method, source, train_rows, params.n_repeats, stream);
  }));

  DiffusionModel out;
  if (params.early_stopping) {
    const data::DMatrix valid = KV_TRY(timed(
        times, &FitTimes::noising, [&] { return TrainingSet::build(params.method, source, eval_rows, 1, stream); }));
    training::TrainResult result = KV_TRY(timed(times, &FitTimes::training, [&] {
      return train_stoppable(training::Trainer(params.training, train, params.num_boost_round)
                                 .eval(valid, "valid")
                                 .early_stopping_rounds(params.early_stopping->rounds),
                             stop);
    }));
    out.regressor = std::move(result.model);
  } else {
    out.regressor = KV_TRY(timed(times, &FitTimes::training, [&] {
      return train_stoppable(params.training, train, params.num_boost_round, stop);
    }));
  }

  // The fields are filled only after training succeeds, and validate() checks the assembled model
  // before it is returned.
  out.method = params.method;
  out.n_steps = params.n_steps;
  out.n_features = data.n_cols();
  out.n_outputs = outputs;
  out.target_mean = std::move(labels.mean);
  out.target_scale = std::move(labels.scale);
  out.residualizer = std::move(residualizer);
  KV_CHECK(out.validate());
  return out;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace kelvara::diffusion
