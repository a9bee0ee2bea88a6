#include "training/ebm/bags.hpp"

#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>

#include "error/alloc.hpp"
#include "error/invariant.hpp"
#include "pool/pool.hpp"
#include "rng/rng.hpp"
#include "rng/splitmix.hpp"
#include "rng/tags.hpp"
#include "training/finite_round.hpp"

namespace kelvara::training {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Room for about f x m kept rows, so that drawing rarely grows the list.
std::size_t reserve_for(double f, std::size_t m) {
  const double e = std::max(f * static_cast<double>(m), 0.0);
  return static_cast<std::size_t>(e + 4.0 * std::sqrt(e) + 16.0);
}

// Keeps row j of `from` when its draw is below keep(j); one by a bounded draw
// when none is kept.
template <class Keep>
std::vector<std::uint32_t> draw(std::span<const std::uint32_t> from, double expected_fraction, rng::Rng& rng,
                                Keep&& keep) {
  std::vector<std::uint32_t> out;
  out.reserve(reserve_for(expected_fraction, from.size()));
  for (std::size_t j = 0; j < from.size(); ++j) {
    if (rng.next_f64() < keep(j)) out.push_back(from[j]);
  }
  if (out.empty() && !from.empty()) out.push_back(from[rng.below(from.size())]);
  return out;
}

// The rows of one tree of a bag: query groups, class-balanced draws or
// `subsample`, in that order of precedence. Empty: every bag row.
std::vector<std::uint32_t> tree_rows_of(const Run& run, const Bag& bag, rng::Rng& rng) {
  const config::TrainingParams& params = *run.params;
  if (params.bagging_by_query && bag.n_groups > 0) {
    const double fraction = *params.bagging_by_query;
    std::vector<char> keep(bag.n_groups, 0);
    for (std::uint64_t g = 0; g < bag.n_groups; ++g) keep[g] = rng.next_f64() < fraction ? 1 : 0;
    std::vector<std::uint32_t> rows = query_sample(bag.rows, bag.row_groups, keep);
    if (rows.empty() && !bag.rows.empty()) {
      keep[bag.row_groups[rng.below(bag.rows.size())]] = 1;
      rows = query_sample(bag.rows, bag.row_groups, keep);
    }
    return rows;
  }
  if (const auto& balanced = params.balanced_bagging) {
    const double pos = balanced->pos_bagging_fraction, neg = balanced->neg_bagging_fraction;
    return draw(bag.rows, std::max(pos, neg), rng,
                [&](std::size_t j) { return run.labels[bag.rows[j]] == 1.0f ? pos : neg; });
  }
  const double f = params.subsample;
  if (f >= 1.0) return {};
  return draw(bag.rows, f, rng, [f](std::size_t) { return f; });
}

// The work of one bag in one round: every term step in order, each at the
// margins the previous one left.
// `between` runs after every term step (the stage's thread takes its turns there).
template <class Between>
Status bag_round(const Run& run, const TermData& terms, Bag& bag, std::span<const TermStep> steps, std::uint64_t stage,
                 std::uint64_t round, const std::optional<StopMetric>& metric, std::vector<GradPair>& gradients,
                 Between&& between) {
  const config::TrainingParams& params = *run.params;
  const std::uint64_t key =
      (stage * rng::kGamma) ^ params.seed ^ rng::splitmix64(bag.index ^ (round * rng::kGamma)) ^ rng::tag::kEbmCycles;
  rng::Rng rng(rng::splitmix64(key));
  const auto eta = static_cast<float>(params.eta);
  const auto term_step = [&](const TermStep& step) -> Status {
    gradients_into(run, bag.margins, bag.iteration, gradients);
    KV_CHECK(check_round_gradients(*run.loss, round, gradients));
    ++bag.iteration;
    const std::vector<std::uint32_t> drawn = tree_rows_of(run, bag, rng);
    const std::span<const std::uint32_t> rows = drawn.empty() ? std::span<const std::uint32_t>(bag.rows) : drawn;
    KV_CHECK(terms.prepared().fill_approx_cache(*run.dtrain, gradients));
    tree::RegTree tree = KV_TRY(terms.grow(step, gradients, rows, rng.next_u64()));
    tree.scale_leaves(eta);
    terms.add_outputs(tree, step, bag.margins);
    bag.trees.emplace_back(step.term, std::move(tree));
    if (bag.stopper) bag.stopper->update(bag.score(*run.loss, *metric), bag.trees.size(), bag.margins);
    return {};
  };
  for (const TermStep& step : steps) {
    if (bag.stopper && bag.stopper->stopped) return {};
    // Isolated: a thread waiting inside its bag's own parallel loops takes no
    // other bag's work, which would hold its own bag until that ends.
    Status done;
    tbb::this_task_arena::isolate([&] { done = term_step(step); });
    KV_CHECK(std::move(done));
    between();
  }
  return {};
}

// What one bag's round left, for the round's turn.
struct RoundEnd {
  Status status;
  Status trees;  // the first of the round's trees to fail its check
  std::size_t trees_after = 0;
  std::size_t best_after = 0;  // the stopper's best state after the round
  bool stopped_after = false;
};

// The rounds of bags in parallel, each bag free to run one round ahead of the
// oldest round not yet taken. A round's turn (its statuses and tree checks in
// bag order, then the hook) is taken on the stage's thread as soon as its last
// bag ends it, while the others go on: the stage's thread runs a bag of its
// own and takes the turns due between its term steps, or waits for them when
// it has no bag to run. A bag slower in one round so holds the others back by
// at most one round; no round ends with every bag waiting for the slowest.
// A stop by the hook takes back the round some bags ran past it: their trees
// of it go, and their margins, in step with nothing after that, are cleared
// (the run ends there).
//
//   bag 0   r0 ------ r1 -- | parked until r0's turn
//   bag 1   r0 -- r1 ----   |
//   bag 2   r0 -------- ... r0's turn as it ends, then r2 may start
template <class OneRound>
class Pipeline {
 public:
  Pipeline(std::span<Bag> bags, std::uint64_t rounds, HookState& hooks, OneRound& one_round)
      : bags_(bags),
        rounds_(rounds),
        hooks_(hooks),
        one_round_(one_round),
        n_bags_(bags.size()),
        base_(hooks.round()),
        next_(n_bags_, 0),
        state_(n_bags_, State::Parked),
        ends_(n_bags_) {}

  // Every round, or up to a failure or a stop; then what a stop by the hook
  // left past its round is taken back.
  Status run() {
    {
      const std::lock_guard lock(mutex_);
      for (std::size_t b = 0; b < n_bags_; ++b) {
        if (permitted(b)) ready(b);
      }
    }
    drive();
    group_.wait();
    if (thrown_) std::rethrow_exception(thrown_);
    if (failure_) return fail(std::move(*failure_));
    if (stopped_at_) take_back_after(*stopped_at_);
    return {};
  }

 private:
  enum class State : std::uint8_t { Parked, Ready, Running };

  // Under the lock.
  bool permitted(std::size_t b) const { return !halt_ && next_[b] < rounds_ && next_[b] <= turn_ + 1; }

  // Runs bag b's rounds while it may (claimed, Running), then parks it;
  // `between` runs after every term step, outside the step's isolation.
  template <class Between>
  void run_rounds(std::size_t b, const Between& between) {
    try {
      for (;;) {
        {
          const std::lock_guard lock(mutex_);
          if (!permitted(b)) {
            state_[b] = State::Parked;
            changed_.notify_all();
            return;
          }
        }
        const std::uint64_t r = next_[b];
        RoundEnd& end = ends_[b][r % 2];
        Bag& bag = bags_[b];
        const std::size_t before = bag.trees.size();
        end.status = one_round_(b, r, between);
        end.trees = {};
        for (std::size_t t = before; t < bag.trees.size() && end.trees; ++t) {
          end.trees = check_round_tree(base_ + r, bag.trees[t].second);
        }
        end.trees_after = bag.trees.size();
        end.best_after = bag.stopper ? bag.stopper->best_trees : bag.trees.size();
        end.stopped_after = bag.stopper && bag.stopper->stopped;
        const std::lock_guard lock(mutex_);
        next_[b] = r + 1;
        if (++ended_[r % 2] == n_bags_) changed_.notify_all();
      }
    } catch (...) {
      const std::lock_guard lock(mutex_);
      if (!thrown_) thrown_ = std::current_exception();
      halt_ = true;
      state_[b] = State::Parked;
      changed_.notify_all();
    }
  }

  // Under the lock: bag b ready, with a task to run it (unless the stage's
  // thread takes it first).
  void ready(std::size_t b) {
    state_[b] = State::Ready;
    group_.run([this, b] {
      {
        const std::lock_guard lock(mutex_);
        if (state_[b] != State::Ready) return;
        state_[b] = State::Running;
      }
      run_rounds(b, [] {});
    });
  }

  // Under the lock, on the stage's thread: every round whose bags all ended
  // it, in order; then the parked bags that may go on are made ready.
  void take_turns() {
    while (!halt_ && turn_ < rounds_ && ended_[turn_ % 2] == n_bags_) {
      const std::uint64_t r = turn_;
      // As a join would: the first failed round in bag order, then the first
      // failed tree check.
      for (const bool trees : {false, true}) {
        for (std::size_t b = 0; b < n_bags_ && !halt_; ++b) {
          Status& s = trees ? ends_[b][r % 2].trees : ends_[b][r % 2].status;
          if (s) continue;
          failure_ = std::move(s.error());
          halt_ = true;
        }
      }
      if (halt_) return;
      ended_[r % 2] = 0;
      turn_ = r + 1;
      if (hooks_.after_round()) {
        stopped_at_ = r;
        halt_ = true;
        return;
      }
      if (std::all_of(ends_.begin(), ends_.end(), [&](const auto& e) { return e[r % 2].stopped_after; })) {
        halt_ = true;
        return;
      }
    }
    for (std::size_t b = 0; b < n_bags_; ++b) {
      if (state_[b] == State::Parked && permitted(b)) ready(b);
    }
  }

  // The stage's thread between its own term steps: the turns due, if the
  // lock is free (else at a later step).
  void between_steps() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (lock.owns_lock()) take_turns();
  }

  // The stage's thread: takes the turns due, runs a ready bag itself, or
  // waits for a change, until no bag is left to run.
  void drive() {
    for (;;) {
      std::unique_lock lock(mutex_);
      take_turns();
      const auto mine = std::find(state_.begin(), state_.end(), State::Ready);
      if (mine != state_.end()) {
        *mine = State::Running;
        lock.unlock();
        run_rounds(static_cast<std::size_t>(mine - state_.begin()), [this] { between_steps(); });
        continue;
      }
      // No bag left to run and none running: every turn that can come has come.
      if (std::none_of(state_.begin(), state_.end(), [](State x) { return x == State::Running; })) break;
      changed_.wait(lock);
    }
  }

  // The hook stopped after round r: every bag that ran round r + 1 goes back
  // to its state after round r.
  void take_back_after(std::uint64_t r) {
    for (std::size_t b = 0; b < n_bags_; ++b) {
      if (next_[b] <= r + 1) continue;
      Bag& bag = bags_[b];
      const RoundEnd& end = ends_[b][r % 2];
      bag.trees.erase(bag.trees.begin() + static_cast<std::ptrdiff_t>(end.trees_after), bag.trees.end());
      if (bag.stopper) bag.stopper->best_trees = end.best_after;
      bag.margins.clear();
    }
  }

  std::span<Bag> bags_;
  std::uint64_t rounds_;
  HookState& hooks_;
  OneRound& one_round_;
  std::size_t n_bags_;
  std::uint64_t base_;
  std::mutex mutex_;
  std::condition_variable changed_;  // a round ended or a bag parked
  tbb::task_group group_;
  // Guarded by the mutex.
  std::uint64_t turn_ = 0;  // the oldest round not taken; rounds up to turn + 1 may run
  bool halt_ = false;
  std::optional<KelvaraError> failure_;
  std::exception_ptr thrown_;
  std::optional<std::uint64_t> stopped_at_;
  std::uint64_t ended_[2] = {0, 0};  // bags that ended round r, at r % 2
  std::vector<std::uint64_t> next_;  // written by the bag's runner only
  std::vector<State> state_;
  std::vector<std::array<RoundEnd, 2>> ends_;
};

template <class OneRound>
Status pipelined_rounds(std::span<Bag> bags, std::uint64_t rounds, HookState& hooks, OneRound& one_round) {
  Pipeline<OneRound> pipeline(bags, rounds, hooks, one_round);
  return pipeline.run();
}

}  // namespace

void Stopper::update(double score, std::size_t trees, std::span<const float> margins) {
  const double v = std::isnan(score) ? kInf : score;
  if (v < best_score) {
    best_score = v;
    best_trees = trees;
    if (trees - snapshot_trees >= snapshot_every) {
      snapshot.assign(margins.begin(), margins.end());
      snapshot_trees = trees;
    }
  }
  double d = tolerance * std::fmin(std::fabs(best_overall), std::fabs(best_before_window));
  if (!std::isfinite(d)) d = 0.0;
  best_overall = std::min(best_overall, v);
  if (patience > 0 && window.size() == patience) {
    best_before_window = std::min(best_before_window, window.front());
    window.pop_front();
  }
  window.push_back(v);
  if (window.size() == patience && best_before_window - d <= *std::min_element(window.begin(), window.end())) {
    stopped = true;
  }
}

double Bag::score(const objective::Loss& loss, const StopMetric& metric) const {
  if (!out_of_bag) return 0.0;
  std::vector<float> preds(out_of_bag->rows.size());
  for (std::size_t k = 0; k < preds.size(); ++k) preds[k] = margins[out_of_bag->rows[k]];
  loss.eval_transform(preds);
  return metric.sign * metric.metric->eval_info(preds, out_of_bag->data.meta());
}

Result<Bag> classic_bag(const Run& run, std::uint64_t b, double intercept) try {
  const config::TrainingParams& params = *run.params;
  const auto& ebm = std::get<config::Ebm>(params.booster);
  const data::DMatrix& dtrain = *run.dtrain;
  const std::uint64_t n = dtrain.n_rows();
  Bag bag;
  bag.index = b;
  const double f = ebm.bag_fraction;
  if (f < 1.0) {
    rng::Rng rng(rng::splitmix64((b * rng::kGamma) ^ params.seed ^ rng::tag::kEbmBags));
    bag.rows.reserve(reserve_for(f, n));
    for (std::uint64_t i = 0; i < n; ++i) {
      if (rng.next_f64() < f) bag.rows.push_back(static_cast<std::uint32_t>(i));
    }
    if (bag.rows.empty() && n > 0) bag.rows.push_back(static_cast<std::uint32_t>(rng.below(n)));
  } else {
    bag.rows.resize(n);
    for (std::uint64_t i = 0; i < n; ++i) bag.rows[i] = static_cast<std::uint32_t>(i);
  }
  if (ebm.early_stopping_rounds > 0) {
    std::vector<std::uint32_t> held;
    std::size_t k = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
      if (k < bag.rows.size() && bag.rows[k] == i) {
        ++k;
      } else {
        held.push_back(static_cast<std::uint32_t>(i));
      }
    }
    if (held.empty()) {
      return fail(error::invalid_parameter(
          "ebm_early_stopping_rounds",
          fmt::format("outer bag {} holds out no rows to stop on; lower `ebm_bag_fraction`", b)));
    }
    const std::vector<std::uint64_t> wide(held.begin(), held.end());
    data::DMatrix data = KV_TRY(dtrain.select_rows(wide));
    bag.out_of_bag.emplace(OutOfBag{std::move(held), std::move(data)});
  }
  if (params.bagging_by_query && dtrain.groups()) {
    const data::GroupInfo& groups = *dtrain.groups();
    bag.n_groups = groups.num_groups();
    bag.row_groups.reserve(bag.rows.size());
    std::uint64_t g = 0;
    for (const std::uint32_t r : bag.rows) {
      while (g + 1 < groups.offsets.size() && groups.offsets[g + 1] <= r) ++g;
      bag.row_groups.push_back(static_cast<std::uint32_t>(g));
    }
  }
  bag.margins.assign(n, static_cast<float>(intercept));
  return bag;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

std::vector<std::uint32_t> query_sample(std::span<const std::uint32_t> rows, std::span<const std::uint32_t> row_groups,
                                        std::span<const char> keep) {
  std::vector<std::uint32_t> out;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (keep[row_groups[k]]) out.push_back(rows[k]);
  }
  return out;
}

Status cycle_bags(const Run& run, const TermData& terms, std::span<Bag> bags, std::span<const TermStep> steps,
                  std::uint64_t stage, std::uint64_t rounds, const std::optional<StopMetric>& metric,
                  HookState& hooks) try {
  const config::TrainingParams& params = *run.params;
  const auto& ebm = std::get<config::Ebm>(params.booster);
  const std::uint64_t n = run.dtrain->n_rows();
  std::uint64_t patience = 0;
  if (__builtin_mul_overflow(ebm.early_stopping_rounds, std::uint64_t{steps.size()}, &patience)) {
    patience = std::numeric_limits<std::uint64_t>::max();
  }
  std::uint64_t stage_trees = 0;
  const bool full = !__builtin_mul_overflow(rounds, std::uint64_t{steps.size()}, &stage_trees);
  for (Bag& bag : bags) {
    // Without early stopping a bag grows every tree of the stage.
    if (full && (!metric || ebm.early_stopping_rounds == 0)) {
      bag.trees.reserve(bag.trees.size() + static_cast<std::size_t>(std::min<std::uint64_t>(stage_trees, 1u << 16)));
    }
    bag.stopper.reset();
    if (!metric || ebm.early_stopping_rounds == 0) continue;
    Stopper s;
    s.patience = patience;
    s.tolerance = ebm.early_stopping_tolerance;
    s.best_overall = s.best_before_window = kInf;
    s.best_score = bag.score(*run.loss, *metric);
    s.best_trees = s.snapshot_trees = bag.trees.size();
    s.snapshot = bag.margins;
    bag.stopper = std::move(s);
  }

  std::vector<std::vector<GradPair>> gradients(bags.size());
  const bool parallel = bags.size() > 1 && params.device == config::Device::Cpu && pool::current_threads() > 1;
  const auto one_round = [&](std::size_t b, std::uint64_t r, const auto& between) {
    if (gradients[b].size() != n) gradients[b].resize(n);
    return bag_round(run, terms, bags[b], steps, stage, r, metric, gradients[b], between);
  };
  if (parallel) {
    KV_CHECK(pipelined_rounds(bags, rounds, hooks, one_round));
  } else {
    std::vector<Status> done(bags.size());
    std::vector<std::size_t> grown_before(bags.size());
    for (std::uint64_t r = 0; r < rounds; ++r) {
      for (std::size_t b = 0; b < bags.size(); ++b) {
        grown_before[b] = bags[b].trees.size();
        done[b] = one_round(b, r, [] {});
      }
      for (Status& s : done) KV_CHECK(std::move(s));
      for (std::size_t b = 0; b < bags.size(); ++b) {
        for (std::size_t t = grown_before[b]; t < bags[b].trees.size(); ++t) {
          KV_CHECK(check_round_tree(hooks.round(), bags[b].trees[t].second));
        }
      }
      if (hooks.after_round()) break;
      const bool all_stopped = !bags.empty() && std::all_of(bags.begin(), bags.end(), [](const Bag& bag) {
        return bag.stopper && bag.stopper->stopped;
      });
      if (all_stopped) break;
    }
  }

  for (Bag& bag : bags) {
    if (!bag.stopper) continue;
    Stopper& s = *bag.stopper;
    if (bag.margins.empty()) {
      // Past the round the hook stopped: the trees only.
      bag.trees.erase(bag.trees.begin() + static_cast<std::ptrdiff_t>(s.best_trees), bag.trees.end());
      bag.stopper.reset();
      continue;
    }
    bag.margins = std::move(s.snapshot);
    for (std::size_t t = s.snapshot_trees; t < s.best_trees; ++t) {
      const auto& [term, tree] = bag.trees[t];
      const auto step = std::find_if(steps.begin(), steps.end(), [&](const TermStep& x) { return x.term == term; });
      if (step == steps.end()) error::broken_invariant("a stage tree of a term outside the stage");
      terms.add_outputs(tree, *step, bag.margins);
    }
    bag.trees.erase(bag.trees.begin() + static_cast<std::ptrdiff_t>(s.best_trees), bag.trees.end());
    bag.stopper.reset();
  }
  return {};
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace kelvara::training
