#include "inference/honest_refit.hpp"

#include <oneapi/tbb/enumerable_thread_specific.h>

#include <algorithm>
#include <cmath>

#include "ebm/round_ridge.hpp"
#include "ebm/term_values.hpp"
#include "error/alloc.hpp"
#include "error/invariant.hpp"
#include "inference/inputs.hpp"
#include "model/predict/predict.hpp"
#include "pool/pool.hpp"
#include "rng/tags.hpp"
#include "training/boulevard/recursion.hpp"

namespace kelvara::inference {
namespace {

// Rows per block of the refit's passes over its rows.
constexpr std::size_t kRowChunk = 4096;

using training::boulevard::Recursion;
using training::boulevard::RecursionSettings;

// What every tree refit reads: the rows' labels, their node in each tree, the
// base every row starts from and the record's leaf penalty and row fraction.
struct RefitInputs {
  std::span<const float> labels;
  std::span<const std::uint32_t> leaves;  // rows x trees
  std::size_t n_trees = 0;
  std::span<const double> base;  // per row
  double reg_lambda = 0.0;
  double subsample = 1.0;
};

// New leaf values (64-bit, per node; 0 at splits) from the kept rows'
// residuals at the offset: the Newton step of squared error with unit
// hessians.
std::vector<double> new_leaf_values(const tree::RegTree& tree, std::size_t t, const RefitInputs& in,
                                    std::span<const double> offset, rng::Rng& rng) {
  const std::size_t n = in.labels.size();
  const std::vector<std::uint8_t> kept = row_sample(rng, n, in.subsample);
  std::vector<double> sums(tree.nodes.size(), 0.0);
  std::vector<double> counts(tree.nodes.size(), 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    if (kept[i] == 0) continue;
    const std::uint32_t node = in.leaves[i * in.n_trees + t];
    sums[node] += static_cast<double>(in.labels[i]) - in.base[i] - offset[i];
    counts[node] += 1.0;
  }
  std::vector<double> values(tree.nodes.size(), 0.0);
  for (std::size_t j = 0; j < tree.nodes.size(); ++j) {
    if (!tree.nodes[j].is_leaf()) continue;
    const double denominator = in.reg_lambda + counts[j];
    values[j] = denominator > 0.0 ? sums[j] / denominator : 0.0;
  }
  return values;
}

// The tree's output on every row.
std::vector<float> tree_outputs(const tree::RegTree& tree, std::size_t t, const RefitInputs& in) {
  const std::size_t n = in.labels.size();
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = tree.nodes[in.leaves[i * in.n_trees + t]].leaf_value;
  return out;
}

// Refits one tree in place and returns its output on every row.
std::vector<float> refit_tree(tree::RegTree& tree, std::size_t t, const RefitInputs& in, std::span<const double> offset,
                              rng::Rng& rng) {
  const std::vector<double> values = new_leaf_values(tree, t, in, offset, rng);
  for (std::size_t j = 0; j < tree.nodes.size(); ++j) {
    if (tree.nodes[j].is_leaf()) tree.nodes[j].leaf_value = static_cast<float>(values[j]);
  }
  return tree_outputs(tree, t, in);
}

bool leaves_finite(std::span<const tree::RegTree> trees) {
  return std::ranges::all_of(trees, [](const tree::RegTree& t) {
    return std::ranges::all_of(t.nodes, [](const tree::Node& node) { return std::isfinite(node.leaf_value); });
  });
}

}  // namespace

std::vector<std::uint8_t> row_sample(rng::Rng& rng, std::size_t n, double fraction) {
  if (fraction >= 1.0) return std::vector<std::uint8_t>(n, 1);
  std::vector<std::uint8_t> kept(n, 0);
  bool any = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (rng.next_f64() < fraction) {
      kept[i] = 1;
      any = true;
    }
  }
  if (!any && n > 0) kept[static_cast<std::size_t>(rng.below(n))] = 1;
  return kept;
}

Status update_covers(std::span<tree::RegTree> trees, std::span<const std::uint32_t> leaves, std::size_t rows,
                     const pool::StopCheck& stop) try {
  const std::size_t t_count = trees.size();
  std::vector<std::size_t> first(t_count + 1, 0);  // each tree's nodes in one array of counts
  for (std::size_t t = 0; t < t_count; ++t) first[t + 1] = first[t] + trees[t].nodes.size();
  // Each worker counts its blocks of rows (a row's nodes are adjacent in
  // `leaves`) into its own array: whole numbers, so the sums are the same in
  // any order.
  tbb::enumerable_thread_specific<std::vector<double>> local([&] { return std::vector<double>(first.back(), 0.0); });
  const bool done = pool::for_chunks_until(rows, kRowChunk, 2 * kRowChunk, stop, [&](std::size_t b, std::size_t e) {
    std::vector<double>& counts = local.local();
    for (std::size_t i = b; i < e; ++i) {
      const std::uint32_t* row = leaves.data() + i * t_count;
      for (std::size_t t = 0; t < t_count; ++t) counts[first[t] + row[t]] += 1.0;
    }
  });
  if (!done) return fail(pool::stopped());
  std::vector<double> all(first.back(), 0.0);
  for (const std::vector<double>& counts : local) {
    for (std::size_t k = 0; k < all.size(); ++k) all[k] += counts[k];
  }
  for (std::size_t t = 0; t < t_count; ++t) {
    std::vector<tree::Node>& nodes = trees[t].nodes;
    const std::span<double> counts = std::span<double>(all).subspan(first[t], nodes.size());
    // Children before parents: a depth-first walk from the root, each split
    // summed once both its children are.
    std::vector<std::pair<std::size_t, bool>> stack{{0, false}};
    while (!stack.empty()) {
      auto [j, children_done] = stack.back();
      stack.pop_back();
      const tree::Node& node = nodes[j];
      if (node.is_leaf()) continue;
      if (children_done) {
        counts[j] = counts[static_cast<std::size_t>(node.left)] + counts[static_cast<std::size_t>(node.right)];
        continue;
      }
      stack.emplace_back(j, true);
      stack.emplace_back(static_cast<std::size_t>(node.left), false);
      stack.emplace_back(static_cast<std::size_t>(node.right), false);
    }
    for (std::size_t j = 0; j < nodes.size(); ++j) nodes[j].sum_hess = static_cast<float>(counts[j]);
  }
  return {};
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

namespace {

// A Boulevard EBM, stage by stage as its training ran: every round sets the
// leaves of the stage's term trees together to the ridge fit of what the
// round's offset left (ebm/round_ridge.hpp), each tree centred over the refit
// rows; the stage's trees are scaled by (1 + eta) / rounds and the next stage
// starts from the margins this one leaves. The fit uses every refit row, so
// the refit draws nothing. Each round routes the rows through its own trees
// only, so no array holds every row's leaf in every tree: over a million rows
// such an array takes about a second to allocate, all before the first round
// can ask `stop`.
Result<model::BoostedModel> refit_ebm(const model::BoostedModel& model, const data::DMatrix& values,
                                      const pool::StopCheck& stop) {
  const std::vector<float>& labels = *values.labels();
  const std::size_t n = values.n_rows();
  const kelvara::model::EbmBoulevard settings = *model.ebm->boulevard;
  double sum = 0.0;
  for (const float y : labels) sum += y;
  const double mean = sum / static_cast<double>(n);
  std::vector<double> base(n, mean);

  model::BoostedModel copy = model;
  std::span<tree::RegTree> trees = copy.trees_mut();
  const std::vector<kelvara::model::Stage> stages = KV_TRY(model.ebm->stages());
  // Each round routes the rows through its own trees and counts their covers,
  // so every tree must lie in one round of one stage.
  std::size_t covered = 0;
  for (const kelvara::model::Stage& stage : stages) {
    if (stage.tree_begin != covered ||
        stage.tree_end - stage.tree_begin != stage.rounds * (stage.term_end - stage.term_begin)) {
      error::broken_invariant("Boulevard EBM stages that do not split the trees into rounds");
    }
    covered = stage.tree_end;
  }
  if (covered != trees.size()) error::broken_invariant("Boulevard EBM trees outside every stage");
  std::vector<double> residuals(n);
  for (std::size_t g = 0; g < stages.size(); ++g) {
    const kelvara::model::Stage& stage = stages[g];
    const std::size_t terms = stage.term_end - stage.term_begin;
    const RecursionSettings recursion_settings{
        std::nullopt, 0.0, settings.learning_rate, 1, 0, g ^ rng::tag::kHonestRefit};
    Recursion recursion = KV_TRY(Recursion::make(recursion_settings, n));
    ebm::StageSum stage_sum(n);
    std::vector<std::uint32_t> row_leaves(n * terms);
    const training::boulevard::RoundFit fit = [&](std::span<const std::vector<double>> offsets, rng::Rng&,
                                                  std::uint64_t round,
                                                  std::size_t) -> Result<std::vector<std::vector<float>>> {
      const std::size_t first = stage.tree_begin + static_cast<std::size_t>(round) * terms;
      if (first + terms > stage.tree_end) error::broken_invariant("an EBM refit ran past its stage's trees");
      const std::span<tree::RegTree> round_trees = trees.subspan(first, terms);
      const model::LeafArray nodes = KV_TRY(predict_leaf_of_trees(model, values, first, first + terms, stop));
      const ebm::RoundLeaves numbering = ebm::round_leaves(round_trees);
      const std::vector<double>& offset = offsets[0];
      const bool filled = pool::for_chunks_until(n, kRowChunk, 2 * kRowChunk, stop, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
          for (std::size_t k = 0; k < terms; ++k) {
            row_leaves[i * terms + k] = numbering.numbers[k][nodes.ids[i * terms + k]];
          }
          residuals[i] = static_cast<double>(labels[i]) - base[i] - offset[i];
        }
      });
      if (!filled) return fail(pool::stopped());
      KV_CHECK(update_covers(round_trees, nodes.ids, n, stop));
      const std::vector<double> sums =
          KV_TRY(ebm::fit_round(round_trees, numbering, row_leaves, residuals, settings.reg_lambda, stop));
      return std::vector<std::vector<float>>{stage_sum.add(sums)};
    };
    for (std::size_t r = 0; r < stage.rounds; ++r) {
      if (stop()) return fail(pool::stopped());
      KV_CHECK(recursion.step(fit));
    }
    const float leaf_factor = stage_sum.finish(settings.learning_rate, stage.rounds, base);
    for (std::size_t t = stage.tree_begin; t < stage.tree_end; ++t) trees[t].scale_leaves(leaf_factor);
  }
  copy.base_score = {static_cast<float>(mean)};
  if (!leaves_finite(copy.trees()))
    return fail(error::invalid_data("values", "the refitted leaves overflow 32-bit floats"));
  copy.ebm->term_means = KV_TRY(ebm::term_means_on(*copy.ebm, copy.trees(), values, stop));
  return copy;
}

}  // namespace

Result<model::BoostedModel> honest_refit(const model::BoostedModel& model, const data::DMatrix& values,
                                         const pool::StopCheck& stop) try {
  const bool boulevard_ebm = model.ebm && model.ebm->boulevard;
  if (!boulevard_ebm && !model.boulevard) {
    return fail(error::IncompatibleModel{
        "model", "not a Boulevard fit: train it with `booster = boulevard` (or `booster = ebm` with `ebm_boulevard`)"});
  }
  KV_CHECK(check_data(model, values, "values", true));
  const std::vector<float>& labels = *values.labels();
  if (!std::ranges::all_of(labels, [](float y) { return std::isfinite(y); })) {
    return fail(error::invalid_data("values", "labels must be finite"));
  }
  if (boulevard_ebm) return refit_ebm(model, values, stop);
  const auto& record = *model.boulevard;
  const std::size_t n = values.n_rows();

  float intercept = model.base_score.at(0);
  if (record.intercept_from_labels) {
    double sum = 0.0;
    for (float y : labels) sum += y;
    intercept = static_cast<float>(sum / static_cast<double>(n));
  }
  const model::LeafArray leaves = KV_TRY(predict_leaf_all(model, values, stop));
  model::BoostedModel copy = model;
  std::span<tree::RegTree> trees = copy.trees_mut();

  const std::size_t positions = model.num_parallel_tree;
  const std::size_t per_round = model.is_vector_leaf() ? positions : positions * model.n_outputs;
  const std::size_t rounds = per_round == 0 ? 0 : trees.size() / per_round;
  const RecursionSettings settings{record.truncation, record.dropout, record.learning_rate,
                                   positions,         record.seed,    rng::tag::kHonestRefit};
  Recursion recursion = KV_TRY(Recursion::make(settings, n));
  const std::vector<double> base(n, static_cast<double>(intercept));
  const RefitInputs inputs{labels, leaves.ids, leaves.trees, base, record.reg_lambda, record.subsample};
  const training::boulevard::RoundFit fit = [&](std::span<const std::vector<double>> offsets, rng::Rng& rng,
                                                std::uint64_t round,
                                                std::size_t first) -> Result<std::vector<std::vector<float>>> {
    std::vector<std::vector<float>> outputs;
    for (std::size_t m = 0; m < offsets.size(); ++m) {
      const std::size_t t = static_cast<std::size_t>(round) * positions + first + m;
      if (t >= trees.size()) error::broken_invariant("an honest refit ran past the model's trees");
      outputs.push_back(refit_tree(trees[t], t, inputs, offsets[m], rng));
    }
    return outputs;
  };
  for (std::size_t r = 0; r < rounds; ++r) {
    if (stop()) return fail(pool::stopped());
    KV_CHECK(recursion.step(fit));
  }

  const double factor = positions < 2 ? 1.0 + record.learning_rate * (1.0 - record.dropout) : 1.0;
  const auto scale = static_cast<float>(factor / static_cast<double>(std::max<std::size_t>(rounds, 1)));
  for (tree::RegTree& tree : trees) tree.scale_leaves(scale);
  KV_CHECK(update_covers(trees, leaves.ids, n, stop));
  copy.base_score = {intercept};
  if (!leaves_finite(copy.trees()))
    return fail(error::invalid_data("values", "the refitted leaves overflow 32-bit floats"));
  return copy;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace kelvara::inference
