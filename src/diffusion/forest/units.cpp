/*
 * Plans and builds the regressors of a forest fit, one per unit of work. UnitPlan::make checks the
 * sizes against word overflow, the memory bound and training's row limit. It then counts each
 * (class, slot)'s rows times duplicate_k and keeps the largest training set's byte size. unit(u)
 * turns a list index back into its class, level, slot and rows. unit_training_set fills that
 * unit's noised features and targets in parallel chunks of copies, and train_unit passes the set
 * to the stoppable trainer. units_at_once decides how many units train together, from the pool
 * threads and the memory.
 */
#include "diffusion/forest/units.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "diffusion/process.hpp"
#include "diffusion/stoppable_training.hpp"
#include "error/alloc.hpp"
#include "pool/pool.hpp"
#include "training/api.hpp"
#include "training/validate.hpp"

namespace kelvara::diffusion::forest {
namespace {

// Values of one task while a training set is filled.
constexpr std::size_t kTaskValues = 1 << 16;

// The least a trained regressor holds: the model and its rounds, each one
// tree of a single leaf per parallel tree.
std::uint64_t least_regressor_bytes(const ForestParams& params) {
  return training::least_model_bytes(params.num_boost_round, params.training.num_parallel_tree);
}

// A model whose regressors `memory` cannot hold: by `num_boost_round` when
// not one regressor of that many rounds fits but all of them would at fewer
// rounds, else by `n_t`.
KelvaraError too_large(const ForestParams& params, std::uint64_t regressors, std::uint64_t memory) {
  // How many regressors of the least size fit; for example, 1000 bytes of memory at 300 bytes each
  // gives 3.
  const std::uint64_t most = memory / least_regressor_bytes(params);
  // The most rounds at which each regressor still fits its equal share of the memory.
  const std::uint64_t rounds = training::most_rounds(params.training.num_parallel_tree, memory / regressors);
  // The round count is blamed only when not even one regressor fits at the asked rounds, yet all
  // of them would fit at fewer rounds.
  if (most == 0 && rounds > 0) {
    return error::invalid_parameter(
        "num_boost_round",
        fmt::format("one regressor of {} rounds holds at least {} bytes, more than the {} bytes of "
                    "memory; the model's {} regressors fit in it at up to {} rounds",
                    params.num_boost_round, least_regressor_bytes(params), memory, regressors, rounds));
  }
  return error::invalid_parameter(
      "n_t", fmt::format("the model would hold {} regressors of {} rounds; {} bytes of memory hold at most {}",
                         regressors, params.num_boost_round, memory, most));
}

}  // namespace

Result<UnitPlan> UnitPlan::make(const ForestParams& params, std::span<const double> x, std::size_t n, std::size_t w,
                                std::span<const std::size_t> class_of, std::size_t n_classes, bool per_output,
                                std::uint64_t memory) try {
  const std::uint64_t dup = params.duplicate_k;
  UnitPlan plan;
  // The noise holds n x duplicate_k x w values, and it must also fit in size_t because it is
  // indexed with size_t later.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(n), dup, &plan.noise_values_) ||
      __builtin_mul_overflow(plan.noise_values_, static_cast<std::uint64_t>(w), &plan.noise_values_) ||
      plan.noise_values_ > std::numeric_limits<std::size_t>::max()) {
    return fail(error::invalid_parameter(
        "duplicate_k", fmt::format("{} copies of {} rows of {} columns exceed 2^64 values", dup, n, w)));
  }
  plan.levels_ = params.n_t.count();
  plan.per_output_ = per_output;
  plan.outputs_ = per_output ? w : 1;
  // The unit count is n_classes x levels x outputs, checked step by step against overflow.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(n_classes), plan.levels_, &plan.size_) ||
      __builtin_mul_overflow(plan.size_, plan.outputs_, &plan.size_)) {
    return fail(
        error::invalid_parameter("n_t", fmt::format("{} levels for {} classes of {} outputs exceed 2^64 regressors",
                                                    plan.levels_, n_classes, plan.outputs_)));
  }
  // A model that cannot be held is refused before its first regressor
  // trains, not once the training has taken the memory.
  if (memory > 0 && plan.size_ > memory / least_regressor_bytes(params)) {
    return fail(too_large(params, plan.size_, memory));
  }

  // Rows per class and slot: every row of the class for a joint regressor,
  // the rows where the slot is observed for one slot.
  plan.rows_.assign(n_classes * plan.outputs_, 0);
  for (std::size_t r = 0; r < n; ++r) {
    // Each class owns a block of `outputs_` counters, so every class_of[r] must be below
    // n_classes.
    std::uint64_t* counts = plan.rows_.data() + class_of[r] * plan.outputs_;
    if (!per_output) {
      ++counts[0];
      continue;
    }
    // A missing cell adds nothing for its slot; with w = 3, a row whose slot 1 is NaN adds 1, 0,
    // 1.
    for (std::size_t v = 0; v < w; ++v) counts[v] += std::isnan(x[r * w + v]) ? 0 : 1;
  }
  // At most n x duplicate_k, which the noise's size bounds.
  for (std::uint64_t& rows : plan.rows_) rows *= dup;

  // A class's units at level 0 come before all its others, so the first
  // unit in list order that fails a rule is the first such (class, slot).
  const std::uint64_t label_width = per_output ? 1 : w;
  // Each of these keeps the first index that breaks its rule.
  std::optional<std::size_t> large, empty;
  for (std::size_t i = 0; i < plan.rows_.size(); ++i) {
    const std::uint64_t rows = plan.rows_[i];
    if (!large && rows >= training::kMaxTrainingRows) large = i;
    if (!empty && rows == 0) empty = i;
    // Bytes are rows x (w + label_width) floats, saturating; for example, 1000 rows with w = 4 in
    // a joint regressor give 1000 x 8 x 4 = 32000 bytes.
    plan.largest_bytes_ =
        std::max(plan.largest_bytes_, error::saturating_product(rows, (w + label_width) * sizeof(float)));
  }
  // The row limit is checked before empty units, so an oversized unit is reported even when a
  // later one is empty.
  if (large) {
    return fail(error::invalid_parameter(
        "duplicate_k", fmt::format("a regressor would train on {} rows; training takes fewer than {} rows",
                                   plan.rows_[*large], training::kMaxTrainingRows)));
  }
  if (empty) {
    // A counter index splits into class (i / outputs) and encoded column (i % outputs).
    const std::size_t c = *empty / plan.outputs_;
    if (!per_output) return fail(error::invalid_data("data", fmt::format("class {} has no rows", c)));
    return fail(error::invalid_data(
        "data", fmt::format("class {} has no observed value in encoded column {}", c, *empty % plan.outputs_)));
  }
  return plan;
} catch (...) {
  // An allocation failure anywhere in planning becomes an error result through
  // out_of_memory_or_rethrow.
  return error::out_of_memory_or_rethrow();
}

std::size_t units_at_once(std::size_t pool_threads, std::uint64_t nthread, std::uint64_t memory,
                          std::uint64_t held_bytes, std::uint64_t unit_bytes) {
  std::uint64_t limit = std::max<std::size_t>(pool_threads, 1);
  // Pool threads are shared among private pools; for example, 16 threads with nthread 4 allow 4
  // units.
  if (nthread > 0) limit = std::max<std::uint64_t>(1, limit / nthread);
  if (memory > 0) {
    const std::uint64_t half = memory / 2;
    // Room is zero when the fit already holds half the memory or more; for example, 8 GB of
    // memory, 1 GB held and 1 GB units allow 3.
    const std::uint64_t room = half > held_bytes ? half - held_bytes : 0;
    // Even with no room, one unit still trains, so the fit always makes progress.
    limit = std::min(limit, std::max<std::uint64_t>(1, room / std::max<std::uint64_t>(unit_bytes, 1)));
  }
  return static_cast<std::size_t>(limit);
}

// The list index is u = (c x levels + level) x outputs + o; for example, with 3 outputs and 10
// levels, u = 47 gives o = 2, level 5, class 1.
Unit UnitPlan::unit(std::size_t u) const {
  const std::size_t o = u % outputs_;
  const std::size_t c = u / outputs_ / levels_;
  Unit out{c, (u / outputs_) % levels_, per_output_ ? std::optional<std::size_t>(o) : std::nullopt, 0};
  // The row count depends only on class and slot, so every level shares the same counter.
  out.rows = rows_[c * outputs_ + o];
  return out;
}

Result<data::DMatrix> unit_training_set(const Unit& unit, const UnitInputs& in) try {
  const std::size_t w = in.w;
  std::vector<std::size_t> taken;
  // The rows are taken in ascending order, skipping those whose slot is missing for a one-slot
  // unit, which matches how make counted them.
  for (std::size_t r = 0; r < in.n; ++r) {
    if (in.class_of[r] != unit.klass) continue;
    if (unit.slot && std::isnan(in.x[r * w + *unit.slot])) continue;
    taken.push_back(r);
  }
  const std::size_t label_width = unit.slot ? 1 : w;
  // m equals duplicate_k x taken.size() only when the plan was built from these same rows.
  const std::size_t m = static_cast<std::size_t>(unit.rows);
  data::OverwriteVector<float> features =
      KV_TRY((process::zeros<float, data::OverwriteVector<float>>(static_cast<std::uint64_t>(m) * w, "duplicate_k")));
  std::vector<float> labels = KV_TRY(process::zeros<float>(static_cast<std::uint64_t>(m) * label_width, "duplicate_k"));

  // Every row of this unit is noised with the coefficients at its level's time.
  const Noising q = in.params.method.at(in.params.n_t.time(unit.level));
  const bool flow = in.params.method.is_flow();
  const std::size_t per_copy = taken.size();
  // Each task covers about kTaskValues values; for example, 100 rows of 8 columns are 800 values
  // per copy, giving 81 copies per task. The max with 1 guards a class with no rows.
  const std::size_t copies_per_task = std::max<std::size_t>(1, kTaskValues / std::max<std::size_t>(per_copy * w, 1));
  // Each copy k writes only its own output rows, so the parallel chunks never touch the same
  // floats.
  pool::for_chunks(static_cast<std::size_t>(in.params.duplicate_k), copies_per_task, 2 * copies_per_task,
                   [&](std::size_t begin, std::size_t end) {
                     for (std::size_t k = begin; k < end; ++k) {
                       for (std::size_t p = 0; p < per_copy; ++p) {
                         const std::size_t j = taken[p];
                         const std::size_t e = k * per_copy + p;
                         const double* xr = in.x.data() + j * w;
                         // Copy k of row j reads noise row k x n + j, so every copy draws
                         // different noise and the noise needs duplicate_k x n rows.
                         const double* z = in.noise.data() + (k * in.n + j) * w;
                         float* f = features.data() + e * w;
                         for (std::size_t s = 0; s < w; ++s)
                           f[s] = static_cast<float>(q.alpha * xr[s] + q.sigma * z[s]);
                         float* l = labels.data() + e * label_width;
                         if (unit.slot) {
                           const std::size_t v = *unit.slot;
                           // Flow regresses the velocity x - z; diffusion regresses the noise z
                           // itself.
                           l[0] = static_cast<float>(flow ? xr[v] - z[v] : z[v]);
                         } else {
                           for (std::size_t s = 0; s < w; ++s) l[s] = static_cast<float>(flow ? xr[s] - z[s] : z[s]);
                         }
                       }
                     }
                   });
  // The features move into an m x w matrix, and the labels become its label matrix with
  // label_width columns.
  data::DMatrix set = KV_TRY(data::DMatrix::from_dense_vec(std::move(features), m, w));
  return std::move(set).with_label_matrix(labels, label_width);
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<model::BoostedModel> train_unit(const UnitPlan& plan, const UnitInputs& in, std::size_t u,
                                       const pool::StopCheck& stop) {
  // The training set is freed when this function returns, after training.
  const data::DMatrix set = KV_TRY(unit_training_set(plan.unit(u), in));
  return train_stoppable(in.params.training, set, in.params.num_boost_round, stop);
}

}  // namespace kelvara::diffusion::forest
