/*
 * Draws samples from a fitted diffusion model for each row of a feature matrix.
 * DiffusionModel::sample validates the request, averages the residualizer's fold predictions per
 * row, and splits the rows x n_samples draws into chunks of kChunkDraws that pool::for_chunks runs
 * in parallel. Each chunk builds a Batch that holds its features once and seeds every draw from
 * (stream, row, sample). It then integrates from t = 1 downward, by the reverse SDE or the flow
 * ODE, with one Batch::predict per step (two for Heun). Chunks share only the read-only Sampler,
 * disjoint slices of the output buffer and an atomic quit flag through which one failing chunk
 * ends the others.
 */
#include "diffusion/sample.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "diffusion/features.hpp"
#include "diffusion/model.hpp"
#include "diffusion/process.hpp"
#include "diffusion/schedule.hpp"
#include "diffusion/step_limit.hpp"
#include "error/alloc.hpp"
#include "model/predict/predict.hpp"
#include "pool/pool.hpp"
#include "pool/stop.hpp"
#include "rng/splitmix.hpp"
#include "rng/tags.hpp"

namespace kelvara::diffusion {
namespace sample {
namespace {

// The largest finite float; a state beyond it could not be written as a 32-bit output.
constexpr double kMaxF32 = 3.4028234663852886e38;

// Every divergence is reported under n_steps, whose message names more steps as the remedy.
KelvaraError diverged() {
  return error::invalid_parameter("n_steps", "sampling diverged to non-finite values; use more steps");
}

// True only for an Io error of kind Interrupted; sample's result loop uses this to rank stops
// below real failures.
bool is_stop(const KelvaraError& e) {
  const auto* io = e.get<error::Io>();
  return io != nullptr && io->kind == error::IoKind::Interrupted;
}

// Every value within the 32-bit range (NaN passes here and is caught when
// the outputs are written).
bool bounded(std::span<const double> values) {
  for (double v : values) {
    if (std::fabs(v) > kMaxF32) return false;
  }
  return true;
}

// The sampling state of one call: the model, the conditioning features, the
// residualizer's mean per row, the grid and the stream's key.
class Sampler {
 public:
  // The grid ends just above zero: with steps = 50, dt_ = 0.0199998, and after 50 steps t = 1 -
  // 0.99999 = 1e-5. The StopCheck is held by reference, so it must outlive the Sampler.
  Sampler(const DiffusionModel& model, std::span<const float> features, std::span<const double> residual_mean,
          std::uint64_t n_samples, std::uint64_t steps, std::uint64_t stream, const pool::StopCheck& stop)
      : model_(model),
        features_(features),
        residual_mean_(residual_mean),
        n_samples_(n_samples),
        steps_(steps),
        dt_(0.99999 / static_cast<double>(steps)),
        stream_(stream),
        n_out_(static_cast<std::size_t>(model.n_outputs)),
        stop_(stop) {}

  // Draws first .. first + count - 1 into `out` (count x n_outputs values).
  // `quit` is asked with the stop check before every step: another chunk's
  // failure ends this one too.
  Status run_chunk(std::uint64_t first, std::size_t count, std::span<float> out, const std::atomic<bool>& quit) const {
    // The batch writes each draw's feature row once; only the state and tail columns are rewritten
    // at every step.
    Batch batch = KV_TRY(Batch::make(first, count, n_samples_, features_, static_cast<std::size_t>(model_.n_features),
                                     n_out_, model_.method.extra_columns()));
    std::vector<std::uint64_t> seeds(count);
    std::vector<double> x(count * n_out_);
    const double c0 = initial_scale();
    for (std::size_t i = 0; i < count; ++i) {
      // Draw d belongs to row d / n_samples as sample d % n_samples; with n_samples = 4, d = 10 is
      // sample 2 of row 2. Its seed therefore depends on neither the chunk nor the thread.
      const std::uint64_t d = first + i;
      seeds[i] = draw_seed(stream_, d / n_samples_, d % n_samples_);
      // The starting noise uses counters 0 .. n_out - 1, and step k of the SDE uses n_out * (k +
      // 1) + j, so no normal is drawn twice for a draw.
      for (std::size_t j = 0; j < n_out_; ++j) x[i * n_out_ + j] = c0 * normal(seeds[i], j);
    }
    // A score config selects the reverse SDE; in every other case the flow config is taken and
    // dereferenced.
    if (const ScoreConfig* score = model_.method.score()) {
      KV_CHECK(reverse_sde(*score, batch, seeds, x, quit));
    } else {
      KV_CHECK(flow(*model_.method.flow(), batch, x, quit));
    }
    return write_outputs(first, count, x, out);
  }

 private:
  double initial_scale() const {
    const ScoreConfig* score = model_.method.score();
    // Flow models and non-VE SDEs start from unit noise. A VE SDE starts at sigma_max, its noise
    // scale at t = 1.
    if (score == nullptr) return 1.0;
    const auto* ve = std::get_if<VarianceExploding>(&score->sde);
    return ve ? ve->sigma_max : 1.0;
  }

  // t_k = 1 - k dt; k = 0 gives 1.0, and the last step (k = steps - 1) starts at 1e-5 + dt and
  // ends at 1e-5.
  double time(std::uint64_t k) const { return 1.0 - dt_ * static_cast<double>(k); }

  // Before every step: a stop asked for, or another chunk failed.
  Status interrupted(const std::atomic<bool>& quit) const {
    // A relaxed load is enough, because the flag only ends work early and publishes no data.
    if (quit.load(std::memory_order_relaxed) || stop_()) return fail(pool::stopped());
    return {};
  }

  Status reverse_sde(const ScoreConfig& score, Batch& batch, std::span<const std::uint64_t> seeds, std::span<double> x,
                     const std::atomic<bool>& quit) const {
    // Null when the parameterization is not EDM; the prediction divided by sigma is then used as
    // the score directly.
    const auto* edm = std::get_if<Edm>(&score.parameterization);
    const std::size_t count = seeds.size();
    for (std::uint64_t k = 0; k < steps_; ++k) {
      KV_CHECK(interrupted(quit));
      const double t = time(k);
      const SdeAt q = sde_at(score.sde, t);
      double scale = 1.0, c_skip = 0.0, c_out = 0.0;
      // EDM preconditioning: input scaled by 1/sqrt(sd^2 + sigma^2), denoiser c_skip x + c_out F.
      // With sigma_data = sigma = 1: scale = 0.707, c_skip = 0.5, c_out = 0.707.
      if (edm != nullptr) {
        const double d2 = edm->sigma_data * edm->sigma_data;
        const double total = d2 + q.sigma * q.sigma;
        scale = 1.0 / std::sqrt(total);
        c_skip = d2 / total;
        c_out = edm->sigma_data * q.sigma / std::sqrt(total);
      }
      // Time and ln sigma as float columns; only the first extra_columns() of them are passed to
      // the regressor.
      const float tail[2] = {static_cast<float>(t), static_cast<float>(std::log(q.sigma))};
      const model::PredictionArray p = KV_TRY(
          batch.predict(model_.regressor, x, scale, std::span<const float>(tail, model_.method.extra_columns())));
      // The standard deviation of the noise added over one step, sqrt(dt g2).
      const double diffusion = std::sqrt(dt_ * q.g2);
      const double sigma2 = q.sigma * q.sigma;
      const std::uint64_t counter0 = n_out_ * (k + 1);
      for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t j = 0; j < n_out_; ++j) {
          double& xv = x[i * n_out_ + j];
          const double pv = static_cast<double>(p.values[i * n_out_ + j]);
          // For EDM the score is (alpha D - x) / sigma^2, where D is the preconditioned denoiser
          // output at the current state.
          const double s = edm ? (q.alpha * (c_out * pv + c_skip * xv) - xv) / sigma2 : pv / q.sigma;
          const double z = normal(seeds[i], counter0 + j);
          // Euler-Maruyama in reversed time: as t falls, the step adds g2 times the score and
          // subtracts the forward drift f x.
          xv = xv + diffusion * z + dt_ * (q.g2 * s - q.drift * xv);
        }
      }
      // The whole chunk is checked after each step, so one diverging draw fails its chunk.
      if (!bounded(x)) return fail(diverged());
    }
    return {};
  }

  // x <- x - dt * v, the step checked.
  Status euler_step(std::span<double> x, std::span<const double> from, const model::PredictionArray& v) const {
    // `from` may alias `x` (Euler): each element is read before it is written at the same index,
    // so the in-place update holds.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = from[i] - dt_ * static_cast<double>(v.values[i]);
    if (!bounded(x)) return fail(diverged());
    return {};
  }

  Status flow(const FlowMatchingConfig& config, Batch& batch, std::span<double> x,
              const std::atomic<bool>& quit) const {
    // The Heun predictor needs a separate buffer; Euler steps in place and allocates nothing.
    std::vector<double> trial(config.solver == OdeSolver::Heun ? x.size() : 0);
    // Averaging halves each term first when either is huge: with p = q = 1.5e308, p + q overflows
    // to inf, while p/2 + q/2 gives 1.5e308.
    constexpr double kHalfMax = std::numeric_limits<double>::max() / 2.0;
    for (std::uint64_t k = 0; k < steps_; ++k) {
      KV_CHECK(interrupted(quit));
      const double t = time(k);
      const float now = static_cast<float>(t);
      const model::PredictionArray p = KV_TRY(batch.predict(model_.regressor, x, 1.0, std::span<const float>(&now, 1)));
      if (config.solver == OdeSolver::Euler) {
        KV_CHECK(euler_step(x, x, p));
        continue;
      }
      // Heun predictor: a trial Euler step, then the velocity at t - dt. The corrector averages
      // the two velocities and steps from the original x.
      KV_CHECK(euler_step(trial, x, p));
      const float next = static_cast<float>(t - dt_);
      const model::PredictionArray q =
          KV_TRY(batch.predict(model_.regressor, trial, 1.0, std::span<const float>(&next, 1)));
      for (std::size_t i = 0; i < x.size(); ++i) {
        const double pv = static_cast<double>(p.values[i]);
        const double qv = static_cast<double>(q.values[i]);
        const double mean =
            std::fabs(pv) > kHalfMax || std::fabs(qv) > kHalfMax ? pv / 2.0 + qv / 2.0 : (pv + qv) / 2.0;
        x[i] = x[i] - dt_ * mean;
      }
      if (!bounded(x)) return fail(diverged());
    }
    return {};
  }

  // Undoes the residual standardisation and the label standardisation.
  Status write_outputs(std::uint64_t first, std::size_t count, std::span<const double> x, std::span<float> out) const {
    // Null when the model has no residualizer; the states then only get the label standardisation
    // undone.
    const FittedResidualizer* res = model_.residualizer ? &*model_.residualizer : nullptr;
    bool ok = true;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t row = (first + i) / n_samples_;
      for (std::size_t j = 0; j < n_out_; ++j) {
        double v = x[i * n_out_ + j];
        // The state is a standardised residual: center + that row's averaged fold prediction + v x
        // scale gives the standardised label.
        if (res != nullptr) v = res->center[j] + residual_mean_[row * n_out_ + j] + v * res->scale[j];
        const float y = static_cast<float>(v * model_.target_scale[j] + model_.target_mean[j]);
        // This catches NaN that passed bounded() and values that overflow when cast to float.
        // Every output is still written before the chunk fails.
        ok = ok && std::isfinite(y);
        out[i * n_out_ + j] = y;
      }
    }
    if (!ok) return fail(diverged());
    return {};
  }

  const DiffusionModel& model_;
  std::span<const float> features_;
  std::span<const double> residual_mean_;
  std::uint64_t n_samples_;
  std::uint64_t steps_;
  double dt_;
  std::uint64_t stream_;
  std::size_t n_out_;
  const pool::StopCheck& stop_;
};

}  // namespace

// The seed is XORed with a sampler tag before mixing, so this stream differs from other streams
// derived from the same user seed.
std::uint64_t stream_seed(std::uint64_t seed) { return rng::splitmix64(seed ^ rng::tag::kDiffusionSampler); }

// Nested mixing of row and then sample gives each (stream, row, sample) its own key, independent
// of chunk boundaries.
std::uint64_t draw_seed(std::uint64_t stream, std::uint64_t row, std::uint64_t sample) {
  return rng::splitmix64(sample ^ rng::splitmix64(row ^ stream));
}

// Counter c feeds the odd and even Weyl offsets 2c + 1 and 2c + 2, so distinct counters never
// share an input pair.
double normal(std::uint64_t draw_seed, std::uint64_t counter) {
  return rng::stateless_normal(rng::mix64(draw_seed + (2 * counter + 1) * rng::kGamma),
                               rng::mix64(draw_seed + (2 * counter + 2) * rng::kGamma));
}

// The function-level try turns an allocation failure into an out-of-memory error.
Result<Batch> Batch::make(std::uint64_t first, std::size_t draws, std::uint64_t n_samples,
                          std::span<const float> features, std::size_t n_features, std::size_t n_outputs,
                          std::size_t n_tail) try {
  // Column layout per draw: the n_outputs state columns, then the features, then the n_tail time
  // columns.
  const std::size_t width = n_outputs + n_features + n_tail;
  // Zero-filled; the state and tail columns are overwritten before every prediction.
  data::OverwriteVector<float> values(draws * width, 0.0f);
  for (std::size_t i = 0; i < draws; ++i) {
    const std::uint64_t row = (first + i) / n_samples;
    std::memcpy(values.data() + i * width + n_outputs, features.data() + row * n_features, n_features * sizeof(float));
  }
  data::DMatrix matrix = KV_TRY(data::DMatrix::from_dense_vec(std::move(values), draws, width));
  return Batch(std::move(matrix), draws, n_outputs, n_features, n_tail);
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<model::PredictionArray> Batch::predict(const model::BoostedModel& regressor, std::span<const double> states,
                                              double scale, std::span<const float> tail) {
  const std::span<float> cells = matrix_.dense_values_mut();
  const std::size_t width = n_outputs_ + n_features_ + n_tail_;
  const std::size_t tail_at = n_outputs_ + n_features_;
  for (std::size_t i = 0; i < draws_; ++i) {
    float* row = cells.data() + i * width;
    // The state is scaled in double and rounded to float only when stored in the matrix.
    for (std::size_t j = 0; j < n_outputs_; ++j) row[j] = static_cast<float>(scale * states[i * n_outputs_ + j]);
    for (std::size_t c = 0; c < tail.size(); ++c) row[tail_at + c] = tail[c];
  }
  // Isolated: while this chunk's prediction waits for its parts, its thread
  // takes no other chunk (whose whole run would sit on this one's stack).
  return pool::isolated([&] { return predict_margin(regressor, matrix_, std::nullopt); });
}

}  // namespace sample

// The function-level try turns any allocation failure during setup or sampling into an
// out-of-memory error.
Result<Samples> DiffusionModel::sample(const data::DMatrix& data, std::uint64_t n_samples, std::uint64_t seed,
                                       std::optional<std::uint64_t> n_steps_arg, const pool::StopCheck& stop) const
    try {
  if (n_samples == 0) return fail(error::invalid_parameter("n_samples", "must be at least 1"));
  // A missing or zero argument falls back to the model's stored step count.
  const std::uint64_t steps = n_steps_arg && *n_steps_arg != 0 ? *n_steps_arg : n_steps;
  KV_CHECK(check_step_count("n_steps", steps));
  if (data.n_cols() != n_features) {
    return fail(error::DimensionMismatch{"sampling feature count", n_features, data.n_cols()});
  }
  if (data.base_margin()) {
    return fail(error::invalid_data("base_margin", "diffusion models do not support base margins"));
  }
  const std::uint64_t rows = data.n_rows();
  std::uint64_t draws = 0;
  std::uint64_t cells = 0;
  // An overflowing product is passed to check_table_bytes as nullopt, with the same description as
  // any other request.
  const bool overflow =
      __builtin_mul_overflow(rows, n_samples, &draws) || __builtin_mul_overflow(draws, n_outputs, &cells);
  KV_CHECK(error::check_table_bytes("n_samples",
                                    fmt::format("{} samples of {} outputs for {} rows", n_samples, n_outputs, rows),
                                    overflow ? std::nullopt : std::optional(cells), sizeof(float)));

  const std::size_t n_out = static_cast<std::size_t>(n_outputs);
  std::vector<double> residual_mean;
  if (residualizer) {
    // rows x n_outputs zeros; each fold's margins are added element-wise, so each model's
    // prediction is indexed in that same layout.
    residual_mean.assign(static_cast<std::size_t>(rows) * n_out, 0.0);
    for (const model::BoostedModel& m : residualizer->models) {
      // The stop is checked between fold models, because each prediction covers every row.
      if (stop()) return fail(pool::stopped());
      const model::PredictionArray p = KV_TRY(predict_margin(m, data, std::nullopt));
      for (std::size_t i = 0; i < residual_mean.size(); ++i) residual_mean[i] += static_cast<double>(p.values[i]);
    }
    // The sum becomes the fold mean; five models average five predictions per cell.
    const double folds = static_cast<double>(residualizer->models.size());
    for (double& v : residual_mean) v /= folds;
  }

  const std::vector<float> features = KV_TRY(dense_features(data));
  Samples out;
  out.values = KV_TRY(process::zeros<float>(cells, "n_samples"));
  out.rows = static_cast<std::size_t>(rows);
  out.n_samples = static_cast<std::size_t>(n_samples);
  out.n_outputs = n_out;
  const sample::Sampler sampler(*this, features, residual_mean, n_samples, steps, sample::stream_seed(seed), stop);
  // Chunks run every step on their own, in parallel: a thread never waits at
  // a step for the others. The first failure in chunk order is the answer;
  // the chunks it ends early report a stop, which only a stop asked for
  // leaves as the first.
  const std::size_t n_draws = static_cast<std::size_t>(draws);
  // One Status per chunk, indexed by its first draw / kChunkDraws, so results keep chunk order
  // whatever the thread timing.
  std::vector<Status> results(pool::chunk_count(n_draws, sample::kChunkDraws));
  std::atomic<bool> quit{false};
  pool::for_chunks(n_draws, sample::kChunkDraws, 0, [&](std::size_t b, std::size_t e) {
    Status& result = results[b / sample::kChunkDraws];
    try {
      // Each chunk writes only its own slice [b, e) x n_out of the output, so no two chunks touch
      // the same cells.
      result = sampler.run_chunk(b, e - b, std::span<float>(out.values).subspan(b * n_out, (e - b) * n_out), quit);
    } catch (...) {
      result = error::out_of_memory_or_rethrow();
    }
    // A failing chunk raises quit, and the others stop at their next step with a stop error.
    if (!result) quit.store(true, std::memory_order_relaxed);
  });
  const Status* stopped = nullptr;
  // The first non-stop failure in chunk order wins. A stop is returned only when no chunk failed
  // in any other way.
  for (const Status& r : results) {
    if (r) continue;
    if (!sample::is_stop(r.error())) return fail(r.error());
    if (stopped == nullptr) stopped = &r;
  }
  if (stopped != nullptr) return fail(stopped->error());
  return out;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace kelvara::diffusion
