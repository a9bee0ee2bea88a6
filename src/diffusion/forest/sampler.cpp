/*
 * Runs a fitted ForestModel's regressors to produce encoded rows. make groups rows by class into
 * batches of at most kPredictRows, each with a reusable dense feature matrix, and compacts the
 * regressors of the classes present. flow and reverse_sde start from prior normals and call
 * predict (through score for the SDE). predict copies the state into each batch, runs that level's
 * regressors, and scatters the outputs back to row order. Noise comes from Normals keyed by seed,
 * a stream tag, the state row and slot plus steps * width, so a draw depends only on its position.
 * The Sampler holds a reference to the model and a pointer to stop, so both must outlive it.
 */
#include "diffusion/forest/sampler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "diffusion/process.hpp"
#include "diffusion/sample.hpp"
#include "error/alloc.hpp"
#include "model/predict/predict.hpp"
#include "pool/pool.hpp"
#include "rng/splitmix.hpp"
#include "rng/tags.hpp"

namespace kelvara::diffusion::forest {
namespace {

// Rows per task of the passes that draw normals; the other passes cost a
// few operations per value and run on the calling thread.
constexpr std::size_t kTaskRows = 256;

// The normals of one stream: row r's key, then the value at index k.
class Normals {
 public:
  Normals(std::uint64_t seed, std::uint64_t stream) : base_(rng::row_key(seed, stream)) {}
  // r is the row's position in the whole state, not in its batch, so a row's draws do not change
  // with batching or class grouping.
  std::uint64_t row(std::size_t r) const { return rng::row_sequence_key(base_, r); }
  static double at(std::uint64_t row_key, std::uint64_t k) { return sample::normal(row_key, k); }

 private:
  std::uint64_t base_;
};

// Runs fn(begin, end) over the rows, in parallel when there are many.
template <class Fn>
void over_rows(std::size_t n, Fn&& fn) {
  pool::for_chunks(n, kTaskRows, 2 * kTaskRows, std::forward<Fn>(fn));
}

Status all_finite(std::span<const double> x) {
  for (double v : x) {
    // Any NaN or infinity in the state is reported as divergence.
    if (!std::isfinite(v)) return fail(diverged());
  }
  return {};
}

}  // namespace

Result<Sampler> Sampler::make(const ForestModel& model, std::span<const std::size_t> positions, std::uint64_t seed,
                              const pool::StopCheck& stop) {
  const std::size_t n = positions.size();
  const std::size_t w = model.width();
  // There is always at least one bucket, so a model without classes puts every row in class 0;
  // each positions[r] must be below the bucket count.
  std::vector<std::vector<std::size_t>> buckets(std::max<std::size_t>(model.n_classes(), 1));
  // Rows are pushed in ascending order, so each batch's rows ascend.
  for (std::size_t r = 0; r < n; ++r) buckets[positions[r]].push_back(r);
  std::vector<ClassBatch> batches;
  for (std::size_t c = 0; c < buckets.size(); ++c) {
    const std::vector<std::size_t> bucket = std::move(buckets[c]);
    // For example, 150000 rows of one class become blocks of 65536, 65536 and 18928 rows.
    for (std::size_t first = 0; first < bucket.size(); first += kPredictRows) {
      const auto begin = bucket.begin() + static_cast<std::ptrdiff_t>(first);
      const std::uint64_t rows = std::min(kPredictRows, bucket.size() - first);
      std::vector<std::size_t> block(begin, begin + static_cast<std::ptrdiff_t>(rows));
      data::OverwriteVector<float> cells =
          KV_TRY((process::zeros<float, data::OverwriteVector<float>>(error::saturating_product(rows, w), "n_rows")));
      data::DMatrix features = KV_TRY(data::DMatrix::from_dense_vec(std::move(cells), rows, w));
      batches.push_back(ClassBatch{std::move(block), std::move(features), c});
    }
  }
  // Each regressor flattens its trees for prediction once, at its first
  // prediction; done here for every regressor of the classes drawn, in
  // parallel, instead of one at a time between the levels' predictions.
  const std::size_t per_class = model.n_t.count() * (model.per_output ? w : 1);
  std::vector<std::size_t> used;
  for (std::size_t c = 0; c < buckets.size(); ++c) {
    if (std::any_of(batches.begin(), batches.end(), [&](const ClassBatch& b) { return b.klass == c; })) {
      // The upper bound is clamped to models.size(), so the index never runs past the vector.
      for (std::size_t m = c * per_class; m < std::min((c + 1) * per_class, model.models.size()); ++m)
        used.push_back(m);
    }
  }
  pool::for_chunks(used.size(), 1, 2, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) model.models[used[i]].compact_forest();
  });
  return Sampler(model, std::move(batches), n, seed, stop);
}

Result<std::vector<double>> Sampler::prior() const {
  const std::size_t w = model_.width();
  std::vector<double> x = KV_TRY(process::zeros<double>(error::saturating_product(n_, w), "n_rows"));
  const Normals normals(seed_, rng::tag::kForestPrior);
  over_rows(n_, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      const std::uint64_t key = normals.row(r);
      // The prior uses slot j with no step offset, and draws on its own stream tag.
      for (std::size_t j = 0; j < w; ++j) x[r * w + j] = Normals::at(key, j);
    }
  });
  return x;
}

Result<std::vector<double>> Sampler::predict(std::span<const double> x, std::uint64_t level) {
  const std::size_t w = model_.width();
  const std::size_t per_level = model_.per_output ? w : 1;
  std::vector<double> p = KV_TRY(process::zeros<double>(error::saturating_product(n_, w), "n_rows"));
  for (ClassBatch& batch : batches_) {
    const std::span<float> cells = batch.features.dense_values_mut();
    for (std::size_t i = 0; i < batch.rows.size(); ++i) {
      const double* src = x.data() + batch.rows[i] * w;
      for (std::size_t j = 0; j < w; ++j) {
        const float v = to_f32(src[j]);
        // A value that is finite as a double but overflows float becomes infinite and is reported
        // as divergence; NaN is stored and treated as a missing cell.
        if (std::isinf(v)) return fail(diverged());
        cells[i * w + j] = v;  // NaN stays missing
      }
    }
    // This matches the (c * n_t + i) * P + s layout; class 1, level 3, 50 levels and P = 4 start
    // at (50 + 3) * 4 = 212.
    const std::size_t first = (batch.klass * model_.n_t.count() + level) * per_level;
    for (std::size_t s = 0; s < per_level; ++s) {
      if ((*stop_)()) return fail(pool::stopped());
      const model::PredictionArray m = KV_TRY(predict_margin(model_.models[first + s], batch.features, std::nullopt));
      // A per-slot regressor writes one value at slot s; a joint regressor writes min(m.width, w)
      // values starting at slot 0.
      const std::size_t outputs = model_.per_output ? 1 : std::min(m.width, w);
      for (std::size_t i = 0; i < batch.rows.size(); ++i) {
        double* dst = p.data() + batch.rows[i] * w + s;
        for (std::size_t o = 0; o < outputs; ++o) dst[o] = static_cast<double>(m.values[i * m.width + o]);
      }
    }
  }
  return p;
}

Result<std::vector<double>> Sampler::score(std::span<double> x, std::span<const double> observed, std::uint64_t level,
                                           std::uint64_t steps) {
  const std::size_t w = model_.width();
  const Noising q = model_.method.at(model_.n_t.time(level));
  // Each observed cell is replaced by alpha * o + sigma * z at this level's time; the step offset
  // gives each step fresh noise.
  if (!observed.empty()) {
    const Normals normals(seed_, rng::tag::kForestObservedNoise);
    const std::uint64_t offset = steps * w;
    over_rows(n_, [&](std::size_t b, std::size_t e) {
      for (std::size_t r = b; r < e; ++r) {
        const std::uint64_t key = normals.row(r);
        for (std::size_t j = 0; j < w; ++j) {
          const double o = observed[r * w + j];
          if (!std::isnan(o)) x[r * w + j] = q.alpha * o + q.sigma * Normals::at(key, j + offset);
        }
      }
    });
  }
  std::vector<double> p = KV_TRY(predict(x, level));
  // Turns the predicted noise into a score by dividing by -sigma.
  for (double& v : p) v = -v / q.sigma;
  return p;
}

Result<std::vector<double>> Sampler::flow() {
  std::vector<double> x = KV_TRY(prior());
  const std::uint64_t levels = model_.n_t.count();
  // Takes levels - 1 Euler steps of size 1 / (levels - 1), predicting at levels 0 through levels -
  // 2; 50 levels give 49 steps of 1/49.
  const double h = 1.0 / static_cast<double>(levels - 1);
  for (std::uint64_t l = 0; l + 1 < levels; ++l) {
    const std::vector<double> v = KV_TRY(predict(x, l));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = x[i] + v[i] * h;
    KV_CHECK(all_finite(x));
  }
  return x;
}

Result<std::vector<double>> Sampler::reverse_sde(std::span<const double> observed, std::uint64_t resample,
                                                 std::uint64_t jump) {
  // This dereferences diffusion() without a check, so it must only run when the method is
  // VpDiffusion.
  const VpDiffusion& vp = *model_.method.diffusion();
  const double b0 = vp.beta_min;
  const double b1 = vp.beta_max;
  const std::uint64_t levels = model_.n_t.count();
  const std::uint64_t last = levels - 1;
  const std::size_t w = model_.width();
  const auto time = [&](std::uint64_t i) { return model_.n_t.time(i); };

  std::vector<double> x = KV_TRY(prior());
  const Normals step_noise(seed_, rng::tag::kForestStepNoise);
  const Normals repaint_noise(seed_, rng::tag::kForestRepaintNoise);
  std::uint64_t k = 0, steps = 0, repeats = 0;
  while (k < last) {
    // i runs from the top level down to 1 as k counts the steps taken within the current pass.
    const std::uint64_t i = last - k;
    const double t = time(i);
    const double dt = t - time(i - 1);
    const std::vector<double> score = KV_TRY(this->score(x, observed, i, steps));
    const double beta = b0 + (b1 - b0) * t;
    const double diffusion = std::sqrt(dt * beta);
    const std::uint64_t offset = steps * w;
    over_rows(n_, [&](std::size_t b, std::size_t e) {
      for (std::size_t r = b; r < e; ++r) {
        const std::uint64_t key = step_noise.row(r);
        for (std::size_t j = 0; j < w; ++j) {
          double& v = x[r * w + j];
          // Euler-Maruyama step of the reverse variance-preserving SDE: x - dt * (-beta/2 * x -
          // beta * score) + sqrt(dt * beta) * z.
          v = v - dt * ((-0.5 * beta) * v - beta * score[r * w + j]) + diffusion * Normals::at(key, j + offset);
        }
      }
    });
    KV_CHECK(all_finite(x));
    ++steps;

    const std::uint64_t next = k + 1;
    // With resample 3 and jump 5, reaching next = 5 sends k back to 0 twice (repeats 1, then 2).
    // The third time fails repeats + 1 < resample, so repeats resets and k advances to 5, and each
    // stretch runs 3 times.
    if (next >= jump && next % jump == 0 && repeats + 1 < resample) {
      ++repeats;
      // Noise the state back up the `jump` levels just walked down.
      const std::uint64_t back = next - jump;
      double span = dt;
      // span adds dt to the spacings of the jump - 1 levels above i, giving the total time just
      // walked down.
      for (std::uint64_t m = 1; m < jump; ++m) span += time(last - k + m) - time(last - k + m - 1);
      const double spread = std::sqrt(span * beta);
      const std::uint64_t repaint_offset = steps * w;
      over_rows(n_, [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) {
          const std::uint64_t key = repaint_noise.row(r);
          for (std::size_t j = 0; j < w; ++j) {
            double& v = x[r * w + j];
            // A single forward Euler step over the whole span, using the current beta, noises the
            // state back up; the repaint noise uses its own stream.
            v = v + span * (-0.5 * beta) * v + spread * Normals::at(key, j + repaint_offset);
          }
        }
      });
      k = back;
    } else {
      if (next % jump == 0) repeats = 0;
      k = next;
    }
  }

  // One last denoising step to the data end.
  const double sigma0 = std::sqrt(-std::expm1(-(b0 * 0.001 + ((b1 - b0) * 0.5) * 0.001 * 0.001)));
  const std::vector<double> score = KV_TRY(this->score(x, observed, 0, steps));
  // Adding sigma0^2 * score equals subtracting sigma0 times the predicted noise, which denoises
  // the state to the data end.
  for (std::size_t e = 0; e < x.size(); ++e) x[e] = x[e] + sigma0 * sigma0 * score[e];
  if (!observed.empty()) {
    for (std::size_t e = 0; e < x.size(); ++e) {
      // Observed cells are restored exactly, so imputation never changes them.
      if (!std::isnan(observed[e])) x[e] = observed[e];
    }
  }
  KV_CHECK(all_finite(x));
  return x;
}

}  // namespace kelvara::diffusion::forest
