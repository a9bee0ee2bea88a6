/*
 * Decides whether parameters, training data and a model allow in-place updates, and returns the
 * first refusal as an error for the offending key. check_supported applies its checks in order:
 * parameter validation, the settings table, the defaults comparison, the objective kind, a single
 * output, the data's metadata, categorical columns in the approximate mode, and finally the
 * general training-data checks. check_updatable then compares an existing model with those
 * parameters and data, tree by tree. check_within_cuts guards the approximate mode, whose bins
 * stay fixed, against added values beyond the last cut of a feature.
 */
#include "training/online/checks.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "config/key_list.hpp"
#include "error/number.hpp"
#include "training/validate.hpp"

namespace kelvara::training::online {
namespace {

using config::TrainingParams;

// Every refusal about a setting shares this wording, with `what` naming the requirement that
// failed.
KelvaraError needs(std::string_view key, std::string_view what) {
  return error::invalid_parameter(key, fmt::format("in-place updates need {}", what));
}

// Step 2 of check_supported: the settings whose retrain or subtree would not
// depend on the rows alone; (key, refused, item).
Status check_settings(const TrainingParams& p) {
  struct Rule {
    std::string_view key;
    bool refused;
    std::string_view item;
  };
  // All flags are computed up front, but the loop returns the first refused rule in table order.
  // So when several settings fail, only the earliest key is reported.
  const Rule rules[] = {
      {"booster", !std::holds_alternative<config::Gbtree>(p.booster), "booster = gbtree"},
      {"tree_method", p.tree_method == config::TreeMethod::Exact || p.tree_method == config::TreeMethod::Approx,
       "tree_method = hist"},
      {"grow_policy", p.grow_policy != config::GrowPolicy::Depthwise || p.max_leaves != 0 || p.max_depth == 0,
       "depth-wise growth with a max_depth and no max_leaves (a node's subtree must depend on its rows only)"},
      {"subsample",
       p.subsample != 1.0 || p.sampling_method == config::SamplingMethod::GradientBased || p.colsample_bytree != 1.0 ||
           p.colsample_bylevel != 1.0 || p.colsample_bynode != 1.0,
       "no row or column sampling (a retrain would draw different samples)"},
      {"num_parallel_tree", p.num_parallel_tree != 1, "num_parallel_tree = 1"},
      {"process_type", p.process_type.has_value(), "process_type = default"},
      {"monotone_constraints", !p.monotone_constraints.empty() || !p.interaction_constraints.empty(),
       "no monotone or interaction constraints"},
      {"extra_trees",
       p.extra_trees.has_value() || p.path_smooth != 0.0 || p.linear_tree.has_value() ||
           p.use_quantized_grad.has_value() || p.toad_penalty_feature != 0.0 || p.toad_penalty_threshold != 0.0,
       "no extra_trees, path_smooth, linear_tree, quantized gradients, or reuse penalties"},
      {"device", p.device != config::Device::Cpu, "device = cpu"},
  };
  for (const Rule& rule : rules) {
    if (rule.refused) return fail(needs(rule.key, rule.item));
  }
  return {};
}

// Step 3: every compared setting but those the key list marks free at its
// default.
Status check_defaults(const TrainingParams& p) {
  TrainingParams reference;
// For each key the list marks free, the user's value is copied into a default-built reference.
// refuse_changes_from therefore sees differences only on the other keys, and any of those set away
// from its default is refused.
#define KELVARA_ONLINE_FREE(key, kind, fallback, scope, group, member, online, ...) \
  KELVARA_TRAINING_KEY_FREE_##online(reference.member = p.member;)
  KELVARA_TRAINING_KEYS(KELVARA_ONLINE_FREE)
#undef KELVARA_ONLINE_FREE
  return p.refuse_changes_from(reference, "params",
                               "in-place updates support only the settings they are proven sound for");
}

// Step 4: leaves must be Newton steps of per-row gradients.
bool per_row_newton(objective::ObjectiveKind kind) {
  using K = objective::ObjectiveKind;
  // These kinds are refused; every other kind, including any added later, is treated as per-row
  // Newton.
  switch (kind) {
    case K::RegAbsoluteError:
    case K::RegQuantileError:
    case K::RankPairwise:
    case K::RankNdcg:
    case K::RankMap:
    case K::RankXendcg:
    case K::SurvivalCox:
    case K::Custom: return false;
    default: return true;
  }
}

// Whether some split of the tree sits at `max_depth` or deeper (root: depth 0).
bool splits_too_deep(const tree::RegTree& tree, std::uint64_t max_depth) {
  if (tree.nodes.empty()) return false;
  // A depth-first walk over (node, depth) pairs starting at the root. With max_depth 2, splits at
  // depths 0 and 1 pass, and a split at depth 2 returns true.
  std::vector<std::pair<std::size_t, std::uint64_t>> stack{{0, 0}};
  while (!stack.empty()) {
    const auto [n, depth] = stack.back();
    stack.pop_back();
    const tree::Node& node = tree.nodes[n];
    if (node.is_leaf()) continue;
    if (depth >= max_depth) return true;
    // A checked tree's children are in range and form no cycle; the guard
    // only keeps a broken one from reading outside the array.
    for (const std::int32_t child : {node.right, node.left}) {
      // An out-of-range child is reported as too deep, so check_updatable refuses the model.
      if (child < 0 || static_cast<std::size_t>(child) >= tree.nodes.size()) return true;
      stack.emplace_back(static_cast<std::size_t>(child), depth + 1);
    }
  }
  return false;
}

bool has_categorical_split(const tree::RegTree& tree) {
  for (const tree::Node& node : tree.nodes) {
    if (!node.is_leaf() && node.is_categorical) return true;
  }
  return false;
}

}  // namespace

Status check_data(const data::DMatrix& data, std::string_view name) {
  // Labels must be present with exactly one target per row.
  if (!data.labels() || data.n_targets() != 1) {
    return fail(error::invalid_data(name, "in-place updates need one label per row"));
  }
  if (data.weights() || data.base_margin() || data.groups() || data.label_lower_bound() || data.feature_weights()) {
    return fail(error::invalid_data(
        name, "in-place updates do not support weights, base margins, groups, label bounds, or feature weights"));
  }
  return {};
}

Status check_supported(const TrainingParams& params, const data::DMatrix& data, bool approximate) {
  KV_CHECK(params.validate());
  KV_CHECK(check_settings(params));
  KV_CHECK(check_defaults(params));
  if (!per_row_newton(params.objective.kind())) {
    return fail(needs("objective",
                      "a built-in objective with per-row gradients and Newton-step leaves (not ranking, survival:cox, "
                      "reg:absoluteerror, reg:quantileerror, or a custom loss)"));
  }
  const auto loss = KV_TRY(params.loss(1));
  // Even when asked for one output, a loss with more outputs is refused.
  if (loss->n_outputs() > 1) return fail(needs("objective", "a single-output objective"));
  KV_CHECK(check_data(data, "data"));
  if (approximate) {
    // Only the columns' categorical flags are inspected; no cell values are read here.
    for (std::uint64_t f = 0; f < data.n_cols(); ++f) {
      if (data.is_categorical(f)) {
        return fail(
            needs("data", "numerical features in the approximate mode (the exact mode accepts categorical ones)"));
      }
    }
  }
  return validate_training_data(params, data);
}

Status check_updatable(const model::BoostedModel& m, const TrainingParams& params, const data::DMatrix& data,
                       bool approximate) {
  const objective::Objective* objective = m.objective.objective();
  // A model without an objective, or with a custom one, fails at once. The remaining terms compare
  // the model's shape and settings with `params` and `data`.
  bool fits = objective != nullptr && objective->kind() != objective::ObjectiveKind::Custom &&
              *objective == params.objective && m.n_outputs == 1 && m.num_parallel_tree == 1 &&
              m.n_features == data.n_cols() && m.max_delta_step == params.resolved_max_delta_step() && !m.linear &&
              !m.boulevard && !m.ebm && !m.has_non_unit_tree_weights() && !m.shrinkage;
  // The loop stops at the first tree that fails, and it is skipped entirely if the model-level
  // test already failed.
  for (const tree::RegTree& tree : m.trees()) {
    if (!fits) break;
    fits = !tree.linear && !(approximate && has_categorical_split(tree)) && !splits_too_deep(tree, params.max_depth);
  }
  if (!fits) {
    return fail(error::IncompatibleModel{
        "model",
        "not a single-output, unweighted, unshrunk, numeric gbtree model (not Boulevard or EBM) with constant leaves "
        "of these parameters and data"});
  }
  // The suggested slice keeps iterations 0 through best: with best_iteration 4 the message
  // proposes `slice(0, 5, 1)`.
  if (m.best_iteration) {
    const std::size_t best = *m.best_iteration;
    return fail(error::IncompatibleModel{
        "model", fmt::format("an early-stopped model (best_iteration {} of {} iterations) is not updatable: slice it "
                             "to its best iterations first (`slice(0, {}, 1)`)",
                             best, m.num_boost_rounds(), best + 1)});
  }
  return {};
}

Status check_within_cuts(const data::HistCuts& cuts, const data::DMatrix& additions) {
  const float missing = additions.missing();
  const auto refused = [&](std::uint64_t f, float v) {
    // NaN and the matrix's missing value are never refused. A feature outside the cuts, or one
    // with no bins, is refused for any present value. Otherwise the value must lie below the last
    // cut: with a last cut of 10.0, 9.99 passes and 10.0 is refused.
    if (std::isnan(v) || data::is_missing(v, missing)) return false;
    if (f >= cuts.n_features || cuts.n_bins(f) == 0) return true;
    return v >= cuts.feature_cuts(f).back();
  };
  const auto refusal = [](std::uint64_t row, std::uint64_t f, float v) {
    return fail(error::invalid_data(
        "additions",
        fmt::format(
            "added row {} has feature {} = {}, beyond the training data's bins, which the approximate mode "
            "keeps fixed; use the exact mode (`OnlineParams.exact()`), or rebuild the state on data covering it "
            "with `OnlineModel.from_model`",
            row, f, error::format_number(v))));
  };
  const std::uint64_t cols = additions.n_cols();
  // Dense storage is scanned row-major, so the first offending cell in row order is the one
  // reported.
  if (const auto* dense = std::get_if<data::DenseStorage>(&additions.storage())) {
    for (std::uint64_t r = 0; r < additions.n_rows(); ++r) {
      for (std::uint64_t f = 0; f < cols; ++f) {
        const float v = dense->values[r * cols + f];
        if (refused(f, v)) return refusal(r, f, v);
      }
    }
    return {};
  }
  // Any storage that is not dense is read as CSR. Only stored entries are checked, since absent
  // entries are missing cells.
  const auto& csr = std::get<data::CsrStorage>(additions.storage());
  for (std::uint64_t r = 0; r < additions.n_rows(); ++r) {
    for (std::uint64_t k = csr.indptr[r]; k < csr.indptr[r + 1]; ++k) {
      if (refused(csr.indices[k], csr.values[k])) return refusal(r, csr.indices[k], csr.values[k]);
    }
  }
  return {};
}

}  // namespace kelvara::training::online
