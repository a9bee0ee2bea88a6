/*
 * Trains one Boulevard EBM stage. Each round of `recursion.step` hands the fit an offset, which is
 * added to the stage's input margins to get this round's gradients. The fit then grows one tree
 * per term step, each on its own row sample and seed, and refits all of the round's leaves
 * together on the negative gradients with ridge penalty `lambda`. The fitted sums go into
 * `stage_sum`. After the rounds end, or the hook stops them, `stage_sum.finish` turns a copy of
 * the input into the stage's margins and returns one factor that scales every kept tree's leaves.
 */
#include "training/ebm/boulevard_stage.hpp"

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <optional>

#include "ebm/round_ridge.hpp"
#include "error/alloc.hpp"
#include "error/invariant.hpp"
#include "pool/pool.hpp"
#include "rng/tags.hpp"
#include "training/boulevard/recursion.hpp"
#include "training/row_sampling.hpp"

namespace kelvara::training {
namespace {

// Grows one tree per step on the same gradients, in parallel when the pool has
// threads to spare; the trees come back in step order.
Result<std::vector<tree::RegTree>> grow_round(const TermData& terms, std::span<const TermStep> steps,
                                              std::span<const GradPair> gradients,
                                              std::span<const std::vector<std::uint32_t>> rows,
                                              std::span<const std::uint64_t> seeds, bool parallel) {
  const std::size_t count = steps.size();
  // Each slot is filled only by its own index, so parallel grows need no lock; an empty slot
  // afterwards means a grow never ran.
  std::vector<std::optional<Result<tree::RegTree>>> grown(count);
  const auto grow = [&](std::size_t k) { grown[k].emplace(terms.grow(steps[k], gradients, rows[k], seeds[k])); };
  if (parallel) {
    // Isolated: a thread waiting inside one tree's parallel loops takes no
    // other whole tree, which would hold the first until the second ends.
    tbb::parallel_for(std::size_t{0}, count, [&](std::size_t k) { pool::isolated([&] { grow(k); }); });
  } else {
    for (std::size_t k = 0; k < count; ++k) grow(k);
  }
  std::vector<tree::RegTree> out;
  out.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    if (!grown[k]) error::broken_invariant("a Boulevard EBM term tree was not grown");
    // Errors are reported by step order, so the first failing step is returned even if another
    // thread failed earlier.
    if (!*grown[k]) return fail(std::move(*grown[k]).error());
    out.push_back(std::move(**grown[k]));
  }
  return out;
}

}  // namespace

Result<StageTrees> boulevard_stage(const Run& run, const TermData& terms, std::span<const TermStep> steps,
                                   std::span<const double> input, std::uint64_t stage, std::uint64_t rounds,
                                   HookState& hooks) try {
  const config::TrainingParams& params = *run.params;
  const data::DMatrix& dtrain = *run.dtrain;
  const std::size_t n = dtrain.n_rows();
  const std::size_t count = steps.size();
  const boulevard::RecursionSettings settings{
      std::nullopt, 0.0, params.eta, 1, params.seed, stage ^ rng::tag::kEbmBoulevard};
  boulevard::Recursion recursion = KV_TRY(boulevard::Recursion::make(settings, n));
  ebm::StageSum stage_sum(n);
  StageTrees out;
  std::uint64_t reserve = 0;
  // The reserve is capped at 65536 trees and skipped entirely if rounds x count overflows.
  if (!__builtin_mul_overflow(rounds, std::uint64_t{count}, &reserve)) {
    out.trees.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(reserve, std::uint64_t{1} << 16)));
  }
  std::vector<float> margins(n);
  std::vector<GradPair> gradients(n);
  std::vector<double> residuals(n);
  std::vector<std::uint32_t> nodes(n);
  // Laid out row-major as n rows by count steps: row i, step k is at i*count+k. For example, with
  // count 3, row 2 step 1 is at index 7.
  std::vector<std::uint32_t> row_leaves(n * count);
  const LabelView labels{run.labels, run.positives, run.groups};
  const bool parallel = count >= 2 && params.device == config::Device::Cpu && pool::current_threads() > 1;

  const boulevard::RoundFit fit = [&](std::span<const std::vector<double>> offsets, rng::Rng& rng, std::uint64_t round,
                                      std::size_t) -> Result<std::vector<std::vector<float>>> {
    // Only the first offset vector is read.
    const std::vector<double>& offset = offsets[0];
    for (std::size_t i = 0; i < n; ++i) margins[i] = static_cast<float>(input[i] + offset[i]);
    // The iteration number is global across stages. For example, stage 2 with 100 rounds per stage
    // at round 5 gives 205.
    gradients_into(run, margins, round + rounds * stage, gradients);
    std::vector<std::vector<std::uint32_t>> rows;
    rows.reserve(count);
    // All samples are drawn from the round's generator first and the seeds after, and each
    // parallel grow gets a fixed seed, so the results do not depend on thread timing.
    for (std::size_t k = 0; k < count; ++k) rows.push_back(sample_rows(n, params, labels, rng));
    std::vector<std::uint64_t> seeds(count);
    for (std::uint64_t& s : seeds) s = rng.next_u64();
    KV_CHECK(terms.prepared().fill_approx_cache(dtrain, gradients));
    std::vector<tree::RegTree> trees = KV_TRY(grow_round(terms, steps, gradients, rows, seeds, parallel));

    // The round's leaves fitted together on its residual (unit hessians: the
    // Boulevard EBM takes unweighted squared error only).
    const ebm::RoundLeaves leaves = ebm::round_leaves(trees);
    for (std::size_t k = 0; k < count; ++k) {
      terms.leaves(trees[k], steps[k], nodes);
      for (std::size_t i = 0; i < n; ++i) row_leaves[i * count + k] = leaves.numbers[k][nodes[i]];
    }
    for (std::size_t i = 0; i < n; ++i) residuals[i] = -static_cast<double>(gradients[i].grad);
    // `row_leaves` is refilled for every tree before this call, so it describes this round's trees
    // only.
    const std::vector<double> sums = KV_TRY(ebm::fit_round(trees, leaves, row_leaves, residuals, params.lambda));
    // Trees are kept unscaled for now; their shrinkage is applied once, after the last round.
    for (std::size_t k = 0; k < count; ++k) out.trees.emplace_back(steps[k].term, std::move(trees[k]));
    return std::vector<std::vector<float>>{stage_sum.add(sums)};
  };

  for (std::uint64_t r = 0; r < rounds; ++r) {
    KV_CHECK(recursion.step(fit));
    // When the hook stops training, the trees of the round just fitted are kept.
    if (hooks.after_round()) break;
  }

  out.margins.assign(input.begin(), input.end());
  // The factor returned here is applied to the leaves of every tree in the stage.
  const float leaf_factor = stage_sum.finish(params.eta, recursion.rounds(), out.margins);
  for (auto& [term, tree] : out.trees) tree.scale_leaves(leaf_factor);
  return out;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace kelvara::training
