#include "training/ebm/boulevard_stage.hpp"

#include <algorithm>
#include <optional>

#include "error/alloc.hpp"
#include "rng/tags.hpp"
#include "training/boulevard/recursion.hpp"
#include "training/row_sampling.hpp"

namespace kelvara::training::ebm {

Result<StageTrees> boulevard_stage(const Run& run, const TermData& terms, std::span<const TermStep> steps,
                                   std::span<const double> input, std::uint64_t stage, std::uint64_t rounds,
                                   HookState& hooks) try {
  const config::TrainingParams& params = *run.params;
  const data::DMatrix& dtrain = *run.dtrain;
  const std::size_t n = dtrain.n_rows();
  const std::size_t count = steps.size();
  const boulevard::RecursionSettings settings{std::nullopt, 0.0, params.eta, 1, params.seed,
                                              stage ^ rng::tag::kEbmBoulevard};
  boulevard::Recursion recursion = KV_TRY(boulevard::Recursion::make(settings, n));
  std::vector<double> stage_sum(n, 0.0);  // A
  StageTrees out;
  std::uint64_t reserve = 0;
  if (!__builtin_mul_overflow(rounds, std::uint64_t{count}, &reserve)) {
    out.trees.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(reserve, std::uint64_t{1} << 16)));
  }
  std::vector<float> margins(n);
  std::vector<GradPair> gradients(n);
  std::vector<float> outputs(n);
  const LabelView labels{run.labels, run.positives, run.groups};

  const boulevard::RoundFit fit = [&](std::span<const std::vector<double>> offsets, rng::Rng& rng,
                                      std::uint64_t round, std::size_t) -> Result<std::vector<std::vector<float>>> {
    const std::vector<double>& offset = offsets[0];
    std::vector<std::vector<std::uint32_t>> rows;
    rows.reserve(count);
    for (std::size_t k = 0; k < count; ++k) rows.push_back(sample_rows(n, params, labels, rng));
    std::vector<std::uint64_t> seeds(count);
    for (std::uint64_t& s : seeds) s = rng.next_u64();

    // Term after term on what the terms before it left this round, as a
    // cycle of backfitting: terms that explain the same signal then share it
    // instead of each taking all of it, and the round stays a fixed linear
    // map of the residual.
    std::vector<double> round_sum(n, 0.0);  // R
    for (std::size_t k = 0; k < count; ++k) {
      for (std::size_t i = 0; i < n; ++i) margins[i] = static_cast<float>(input[i] + offset[i] + round_sum[i]);
      gradients_into(run, margins, round + rounds * stage, gradients);
      KV_CHECK(terms.prepared().fill_approx_cache(dtrain, gradients));
      tree::RegTree tree = KV_TRY(terms.grow(steps[k], gradients, rows[k], seeds[k]));
      terms.outputs(tree, steps[k], outputs);
      double sum = 0.0;
      for (std::size_t i = 0; i < n; ++i) sum += outputs[i];
      const auto shift = static_cast<float>(-(sum / static_cast<double>(n)));
      for (tree::Node& node : tree.nodes) {
        if (node.is_leaf()) node.leaf_value += shift;
      }
      terms.outputs(tree, steps[k], outputs);
      for (std::size_t i = 0; i < n; ++i) round_sum[i] += outputs[i];
      out.trees.emplace_back(steps[k].term, std::move(tree));
    }
    std::vector<std::vector<float>> result(1, std::vector<float>(n));
    for (std::size_t i = 0; i < n; ++i) {
      stage_sum[i] += round_sum[i];
      result[0][i] = static_cast<float>(round_sum[i]);
    }
    return result;
  };

  for (std::uint64_t r = 0; r < rounds; ++r) {
    KV_CHECK(recursion.step(fit));
    if (hooks.after_round()) break;
  }

  const double factor = (1.0 + params.eta) / static_cast<double>(std::max<std::uint64_t>(recursion.rounds(), 1));
  const auto leaf_factor = static_cast<float>(factor);
  for (auto& [term, tree] : out.trees) tree.scale_leaves(leaf_factor);
  out.margins.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.margins[i] = input[i] + factor * stage_sum[i];
  return out;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace kelvara::training::ebm
