// The units of work of a forest fit, each one regressor: class c, noise
// level i, and either every encoded slot at once (a joint regressor) or one
// slot v (when the table has missing cells). A unit's training set takes
// copy k = 0 .. duplicate_k - 1 of every row j of its class (and, for one
// slot, whose slot is observed), in that order:
//
//   features  f32(alpha(t_i) x_j + sigma(t_i) z_(k n + j)), every slot
//   labels    z (diffusion) or x_j - z (flow), its slots only
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/dmatrix.hpp"
#include "diffusion/forest/params.hpp"
#include "error/alloc.hpp"
#include "error/error.hpp"
#include "model/model.hpp"
#include "pool/bounded.hpp"
#include "pool/stop.hpp"

namespace kelvara::diffusion::forest {

struct Unit {
  std::size_t klass = 0;
  std::uint64_t level = 0;
  std::optional<std::size_t> slot;  // none: a joint regressor
  std::uint64_t rows = 0;           // duplicate_k x the rows it takes
};

// What every unit reads, shared and unchanged while they train.
struct UnitInputs {
  const ForestParams& params;
  std::span<const double> x;  // n x w encoded rows, scaled, NaN missing
  std::size_t n = 0;
  std::size_t w = 0;
  std::span<const double> noise;           // (duplicate_k n) x w
  std::span<const std::size_t> class_of;  // each row's class position
};

class UnitPlan {
 public:
  // The units in list order (class, level, slot) with their sizes, counted
  // from the encoded rows. Refuses, each keyed as the failure says: a noise
  // matrix whose size overflows the machine word (`duplicate_k`), more units
  // than the machine word counts (`n_t`), more regressors than `memory`
  // bytes hold at the least a trained regressor takes (`n_t`; no bound when
  // the memory is unknown, 0), a unit of 2^32 rows or more (`duplicate_k`:
  // training numbers rows in 32 bits), and the first unit without rows in
  // list order (invalid data).
  static Result<UnitPlan> make(const ForestParams& params, std::span<const double> x, std::size_t n, std::size_t w,
                               std::span<const std::size_t> class_of, std::size_t n_classes, bool per_output,
                               std::uint64_t memory);

  std::size_t size() const { return size_; }
  // Unit u of the list.
  Unit unit(std::size_t u) const;
  // n x duplicate_k x w.
  std::uint64_t noise_values() const { return noise_values_; }
  // The features and labels of the largest unit's training set, in bytes.
  std::uint64_t largest_unit_bytes() const { return largest_bytes_; }

 private:
  // A unit's size depends on its class and slot, not on its level.
  std::vector<std::uint64_t> rows_;  // n_classes x outputs
  std::uint64_t levels_ = 0;
  std::size_t outputs_ = 1;
  bool per_output_ = false;
  std::size_t size_ = 0;
  std::uint64_t noise_values_ = 0;
  std::uint64_t largest_bytes_ = 0;
};

// Unit u's training set: the noised copies as a dense matrix with the
// regression targets as its labels.
Result<data::DMatrix> unit_training_set(const Unit& unit, const UnitInputs& in);

// Unit u's regressor, trained through the trainer on its training set;
// `stop` is asked after every round.
Result<model::BoostedModel> train_unit(const UnitPlan& plan, const UnitInputs& in, std::size_t u,
                                       const pool::StopCheck& stop = {});

// How many units train at once: the caller's pool threads shared among
// private pools of `nthread` threads each (every thread one unit when
// nthread is 0), and no more units of `unit_bytes` than half the `memory`
// the process may take, less the `held_bytes` the fit holds, has room for
// (no memory bound when the memory is unknown, 0); at least 1.
std::size_t units_at_once(std::size_t pool_threads, std::uint64_t nthread, std::uint64_t memory,
                          std::uint64_t held_bytes, std::uint64_t unit_bytes);

// The failure of the lowest-indexed unit among those that failed.
class FirstFailure {
 public:
  void record(std::size_t unit, KelvaraError error) {
    const std::lock_guard lock(mutex_);
    if (!first_ || unit < first_->first) first_.emplace(unit, std::move(error));
    stop_.store(true, std::memory_order_relaxed);
  }
  bool stopped() const { return stop_.load(std::memory_order_relaxed); }
  std::optional<KelvaraError> take() {
    const std::lock_guard lock(mutex_);
    if (!first_) return std::nullopt;
    return std::move(first_->second);
  }

 private:
  std::mutex mutex_;
  std::optional<std::pair<std::size_t, KelvaraError>> first_;
  std::atomic<bool> stop_{false};
};

// make(u) for every unit u in [0, n), at most `limit` at once, started in
// list order on the calling thread's pool: the results in list order, or the
// error of the lowest-indexed unit that failed. After a failure no unit
// starts; those running finish and their results are dropped. Every unit
// below a failed one has started, so the error does not depend on timing.
// Once `stop` answers true no unit starts either (the running ones are
// expected to ask it too), and the run ends with the stopped error whatever
// the units gave: a unit cut short is no failure of its own.
template <class T, class Make>
Result<std::vector<T>> run_units(std::size_t n, std::size_t limit, const pool::StopCheck& stop, Make&& make) {
  std::vector<std::optional<T>> done(n);
  FirstFailure failure;
  pool::for_each_bounded(
      n, limit, [&] { return failure.stopped() || stop(); },
      [&](std::size_t u) {
        Result<T> r = [&]() -> Result<T> {
          try {
            return make(u);
          } catch (...) {
            return error::out_of_memory_or_rethrow();
          }
        }();
        if (!r) {
          failure.record(u, std::move(r).error());
        } else if (!failure.stopped()) {
          done[u] = std::move(*r);
        }
      });
  if (stop()) return fail(pool::stopped());
  if (std::optional<KelvaraError> e = failure.take()) return fail(std::move(*e));
  std::vector<T> out;
  out.reserve(n);
  for (std::optional<T>& r : done) out.push_back(std::move(*r));
  return out;
}

}  // namespace kelvara::diffusion::forest
