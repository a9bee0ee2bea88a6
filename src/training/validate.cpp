/*
 * Checks a training request before any data are binned or intercepts estimated, and checks the
 * model a run produces. validate_request runs the checks in a fixed order and returns the first
 * failure: parameters, the row limit, multi-output support, early stopping, query groups and
 * labels, then each dataset's shapes against the training data, the memory for gradient pairs and
 * margins, constraints, booster-specific rules, shrinkage with base margins, iteration size and
 * the tree method. Each failure names the parameter or data field at fault, and the dataset where
 * one applies. The round-count helpers bound model size from below by one-leaf trees.
 */
#include "training/validate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "error/alloc.hpp"
#include "gradient/grad_pair.hpp"
#include "training/prepare.hpp"
#include "tree/regtree.hpp"

namespace kelvara::training {

namespace {

using config::MultiStrategy;
using config::TreeMethod;

// Tags the error with the dataset it came from, so an evaluation set's failure names that set.
KelvaraError named(KelvaraError e, std::string_view dataset) { return error::in_dataset(std::move(e), dataset); }

Status check_query_groups(const data::DMatrix& dtrain) {
  const auto& groups = dtrain.groups();
  if (!groups) {
    return fail(error::invalid_data("group_sizes", "`bagging_by_query` requires query group sizes on the training "
                                                   "dataset"));
  }
  const auto& b = groups->offsets;
  // The offsets must start at 0, end at the row count and rise strictly, so every group holds at
  // least one row; for example {0, 3, 3, 7} fails because the group from 3 to 3 is empty, and a
  // single offset fails because it has no group at all.
  bool ok = b.size() >= 2 && b.front() == 0 && b.back() == dtrain.n_rows();
  for (std::size_t i = 1; ok && i < b.size(); ++i) ok = b[i - 1] < b[i];
  if (!ok) {
    return fail(error::invalid_data("group_sizes", "`bagging_by_query` requires non-empty query groups covering all "
                                                   "training rows"));
  }
  return {};
}

Status check_balanced_labels(const data::DMatrix& dtrain) {
  if (dtrain.n_targets() != 1) {
    return fail(error::invalid_data("labels", "balanced bagging requires exactly one label column"));
  }
  // Absent labels are reported as an empty dataset rather than as bad labels.
  if (!dtrain.labels()) return fail(error::EmptyDataset{"train: balanced bagging requires binary labels"});
  for (float y : *dtrain.labels()) {
    // The negated test also rejects NaN, since every comparison with NaN is false.
    if (!(y == 0.0f || y == 1.0f)) {
      return fail(error::invalid_data("labels", "balanced bagging requires labels exactly 0 or 1"));
    }
  }
  return {};
}

bool has_base_margin(const data::DMatrix& d) { return d.base_margin().has_value(); }

// The name of the first dataset with a base margin: the training data, then
// the evaluation sets in order.
std::optional<std::string_view> first_with_base_margin(const data::DMatrix& dtrain, std::span<const EvalSet> evals) {
  if (has_base_margin(dtrain)) return "dtrain";
  for (const EvalSet& set : evals) {
    if (has_base_margin(*set.data)) return set.name;
  }
  return std::nullopt;
}

Status ebm_rules(const config::TrainingParams& params, const config::Ebm& ebm, const data::DMatrix& dtrain,
                 std::span<const EvalSet> evals, std::optional<std::uint64_t> early_stopping_rounds,
                 const objective::Loss& loss) {
  const auto rule = [](std::string_view text) { return fmt::format("`booster = ebm`: {}", text); };
  // Named by what the caller gave: the sets, or early stopping alone.
  if (!evals.empty() || early_stopping_rounds) {
    return fail(
        error::invalid_parameter(evals.empty() ? "early_stopping_rounds" : "evals",
                                 rule("eval sets and early stopping are not supported; evaluate the trained model")));
  }
  if (dtrain.n_targets() != 1) {
    return fail(error::invalid_data("labels", rule(fmt::format("needs one label column, got {}", dtrain.n_targets()))));
  }
  if (loss.n_outputs() != 1) {
    return fail(error::invalid_parameter("objective",
                                         rule(fmt::format("needs a single-output objective, got `{}`", loss.name()))));
  }
  if (has_base_margin(dtrain)) {
    return fail(error::invalid_data(
        "base_margin",
        rule("base margins are not supported: the terms and their centering assume the intercept alone")));
  }
  // Only EBM's own early stopping conflicts with query groups; without it, grouped data pass this
  // rule.
  if (ebm.early_stopping_rounds != 0 && dtrain.groups()) {
    return fail(error::invalid_parameter(
        "ebm_early_stopping_rounds",
        rule("early stopping scores each bag's held-out rows, which split the query groups; not supported with "
             "query groups")));
  }
  if (dtrain.feature_weights()) {
    return fail(error::invalid_data("feature_weights", "`booster = ebm` does not sample columns"));
  }
  // Because sets and early stopping were refused above, the Boulevard rules can only still fail on
  // the objective, the label count, weights or the training data's base margin.
  if (ebm.boulevard) return validate_boulevard_request("ebm_boulevard", dtrain, evals, early_stopping_rounds, loss);
  return {};
}

}  // namespace

Status check_output_cells(const config::TrainingParams& params, const data::DMatrix& d, std::uint64_t n_outputs,
                          bool training) {
  // kMaxCells keeps the gradient-pair buffer's byte size within ptrdiff_t.
  constexpr std::uint64_t kMaxCells = std::numeric_limits<std::ptrdiff_t>::max() / sizeof(GradPair);
  // The key is num_class for a multiclass objective, since there the class count sets the outputs;
  // otherwise objective.
  const std::string_view key = params.objective.get<objective::Multiclass>() ? "num_class" : "objective";
  std::uint64_t cells = 0;
  if (__builtin_mul_overflow(d.n_rows(), n_outputs, &cells) || cells > kMaxCells) {
    return fail(error::invalid_parameter(
        key, fmt::format("{} outputs for {} rows can never be held in memory (at most 2^60 gradient pairs)", n_outputs,
                         d.n_rows())));
  }
  // Below 2^60 cells the product cannot wrap.
  const std::uint64_t bytes = cells * (training ? sizeof(GradPair) + sizeof(float) : sizeof(float));
  const std::uint64_t memory = error::usable_memory();
  // A memory of 0 means no limit is known, and the check is skipped.
  if (memory > 0 && bytes > memory) {
    return fail(error::invalid_parameter(
        key, fmt::format("{} outputs for {} rows need {} bytes of {}; this process may take at most {} bytes",
                         n_outputs, d.n_rows(), bytes, training ? "gradient pairs and margins" : "margins", memory)));
  }
  return {};
}

// Each tree needs at least a RegTree and one node, which is the size of a one-leaf tree; the
// product saturates instead of wrapping.
std::uint64_t least_round_bytes(std::uint64_t trees) {
  return error::saturating_product(trees, sizeof(tree::RegTree) + sizeof(tree::Node));
}

std::uint64_t least_model_bytes(std::uint64_t rounds, std::uint64_t trees) {
  // The model's own struct is added once, whatever the round count.
  return error::saturating_sum(error::saturating_product(rounds, least_round_bytes(trees)),
                               sizeof(model::BoostedModel));
}

std::uint64_t most_rounds(std::uint64_t trees, std::uint64_t memory) {
  // Memory no larger than the model struct leaves room for no rounds.
  if (memory <= sizeof(model::BoostedModel)) return 0;
  const std::uint64_t round = least_round_bytes(trees);
  // For example, 100 bytes per round and 1050 bytes beyond the model struct give 10 rounds; a
  // round of 0 bytes puts no limit on rounds.
  return round == 0 ? std::numeric_limits<std::uint64_t>::max() : (memory - sizeof(model::BoostedModel)) / round;
}

std::uint64_t least_trees_per_round(const config::TrainingParams& params, std::uint64_t n_outputs) {
  // gblinear grows no trees, so it places no tree bound on rounds.
  if (std::holds_alternative<config::Gblinear>(params.booster)) return 0;
  if (std::holds_alternative<config::Ebm>(params.booster)) return 1;
  const bool vector_leaf = params.multi_strategy == MultiStrategy::MultiOutputTree && n_outputs >= 2;
  // A vector-leaf tree covers every output at once; otherwise each output gets its own trees. For
  // example, 3 outputs with num_parallel_tree 2 give 6 trees per round.
  return error::saturating_product(vector_leaf ? 1 : n_outputs, params.num_parallel_tree);
}

Status check_round_count(const config::TrainingParams& params, std::uint64_t n_outputs, std::uint64_t num_boost_round,
                         std::uint64_t memory) {
  const std::uint64_t trees = least_trees_per_round(params, n_outputs);
  const std::uint64_t least = least_model_bytes(num_boost_round, trees);
  // The check passes when memory is unknown (0), when no trees are grown, or when the lower bound
  // fits.
  if (memory == 0 || trees == 0 || least <= memory) return {};
  return fail(error::invalid_parameter(
      "num_boost_round",
      fmt::format("{} rounds of {} {} hold at least {} bytes even as one-leaf trees; this "
                  "process may take at most {} bytes, which hold at most {} rounds",
                  num_boost_round, trees, trees == 1 ? "tree" : "trees", least, memory, most_rounds(trees, memory))));
}

Status validate_dataset(const data::DMatrix& d, std::string_view name, std::uint64_t train_targets,
                        std::uint64_t train_features, const objective::Loss& loss) {
  const std::uint64_t rows = d.n_rows();
  if (const auto& labels = d.labels()) {
    std::uint64_t expected = 0;
    // Labels are expected as rows x training targets; the multiply is checked before comparing.
    if (__builtin_mul_overflow(rows, train_targets, &expected)) {
      return fail(
          error::invalid_data("labels", fmt::format("{} rows of {} targets exceed 2^64 labels", rows, train_targets)));
    }
    if (labels->size() != expected) {
      return fail(error::DimensionMismatch{"labels length (n_rows * training n_targets)", expected, labels->size()});
    }
  } else if (loss.requires_labels()) {
    return fail(named(error::invalid_data("labels", "missing; the objective needs labels"), name));
  }
  if (d.n_cols() != train_features) {
    return fail(error::DimensionMismatch{"dataset feature count", train_features, d.n_cols()});
  }
  if (const auto& margin = d.base_margin()) {
    std::uint64_t cells = 0;
    if (__builtin_mul_overflow(rows, loss.n_outputs(), &cells)) {
      return fail(error::invalid_data(
          "base_margin", fmt::format("{} rows of {} outputs exceed 2^64 margins", rows, loss.n_outputs())));
    }
    // A base margin may hold one value per row or one per row and output: 100 rows with 3 outputs
    // accept 100 or 300. The mismatch reports the per-output length.
    if (margin->size() != rows && margin->size() != cells) {
      return fail(error::DimensionMismatch{"base_margin length", cells, margin->size()});
    }
  }
  // The loss's own check of the dataset's meta-information runs last, and its error is tagged with
  // the dataset name.
  if (auto ok = loss.validate_info(d.meta()); !ok) return fail(named(std::move(ok).error(), name));
  return {};
}

Status validate_constraints(const config::TrainingParams& params, std::uint64_t n_features) {
  // Fewer monotone entries than features are allowed; only more are refused.
  if (params.monotone_constraints.size() > n_features) {
    return fail(error::invalid_parameter("monotone_constraints",
                                         "contains more entries than the training matrix has features"));
  }
  for (const auto& group : params.interaction_constraints) {
    // Every interaction group must be non-empty and list only feature indices below the training
    // feature count.
    if (group.empty()) {
      return fail(error::invalid_parameter("interaction_constraints", "constraint groups cannot be empty"));
    }
    for (const std::uint32_t f : group) {
      if (f >= n_features) {
        return fail(error::invalid_parameter(
            "interaction_constraints",
            fmt::format("feature {} is beyond the training matrix's {} features", f, n_features)));
      }
    }
  }
  return {};
}

Status validate_boulevard_request(std::string_view context, const data::DMatrix& dtrain, std::span<const EvalSet> evals,
                                  std::optional<std::uint64_t> early_stopping_rounds, const objective::Loss& loss) {
  const auto rule = [&](std::string_view text) { return fmt::format("`{}`: {}", context, text); };
  // Early stopping is refused first, before the objective is checked.
  if (early_stopping_rounds) {
    return fail(error::invalid_parameter(
        "early_stopping_rounds", rule("the model averages every round, so it cannot stop at a best iteration")));
  }
  if (loss.name() != "reg:squarederror") {
    return fail(error::invalid_parameter("objective",
                                         rule(fmt::format("supports reg:squarederror only, got `{}`", loss.name()))));
  }
  if (dtrain.n_targets() != 1) {
    return fail(error::invalid_data("labels", rule(fmt::format("needs one label column, got {}", dtrain.n_targets()))));
  }
  // Absent weights, or weights that are all exactly 1, pass.
  if (const auto& w = dtrain.weights(); w && std::ranges::any_of(*w, [](float x) { return x != 1.0f; })) {
    return fail(error::invalid_data("weights", rule("row weights other than 1 are not supported")));
  }
  // The training data are checked before the evaluation sets, and the error names the first
  // dataset found.
  if (const auto dataset = first_with_base_margin(dtrain, evals)) {
    return fail(named(error::invalid_data("base_margin", rule("base margins are not supported")), *dataset));
  }
  return {};
}

Status validate_booster(const config::TrainingParams& params, const data::DMatrix& dtrain,
                        std::span<const EvalSet> evals, std::optional<std::uint64_t> early_stopping_rounds,
                        const objective::Loss& loss) {
  // Column sampling by feature weight is refused both for gblinear and for update runs, before any
  // booster-specific rules.
  if (std::holds_alternative<config::Gblinear>(params.booster) && dtrain.feature_weights()) {
    return fail(error::invalid_data("feature_weights", "gblinear does not sample columns"));
  }
  if (params.process_type && dtrain.feature_weights()) {
    return fail(error::invalid_data("feature_weights", "`process_type=update` does not sample columns"));
  }
  if (std::holds_alternative<config::Boulevard>(params.booster)) {
    return validate_boulevard_request("booster = boulevard", dtrain, evals, early_stopping_rounds, loss);
  }
  if (const auto* ebm = std::get_if<config::Ebm>(&params.booster)) {
    // Boosters other than Boulevard and EBM have no rules here.
    return ebm_rules(params, *ebm, dtrain, evals, early_stopping_rounds, loss);
  }
  return {};
}

Status validate_shrinkage_margins(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                  std::span<const EvalSet> evals) {
  // Posterior sampling is checked here too, though the message names model_shrink_rate.
  if (!params.posterior_sampling && !params.model_shrink) return {};
  if (const auto dataset = first_with_base_margin(dtrain, evals)) {
    return fail(named(error::invalid_data(
                          "base_margin", "model shrinkage (`model_shrink_rate`) is not supported with a `base_margin`"),
                      *dataset));
  }
  return {};
}

Status validate_request(const config::TrainingParams& params, const data::DMatrix& dtrain,
                        std::span<const EvalSet> evals, std::optional<std::uint64_t> early_stopping_rounds,
                        const objective::Loss& loss) {
  KV_CHECK(params.validate());
  // Row subsets, partitions and the binned index number rows in 32 bits.
  if (dtrain.n_rows() >= kMaxTrainingRows) {
    return fail(
        error::invalid_data("dtrain", fmt::format("the training data has {} rows; training takes fewer than {} rows",
                                                  dtrain.n_rows(), kMaxTrainingRows)));
  }
  const std::uint64_t n = loss.n_outputs();
  // Exact and approx are refused for multi_output_tree even with one output; the Metal refusal
  // applies only from two outputs up.
  if (params.multi_strategy == MultiStrategy::MultiOutputTree &&
      !std::holds_alternative<config::Gblinear>(params.booster)) {
    if (params.tree_method == TreeMethod::Exact || params.tree_method == TreeMethod::Approx) {
      return fail(
          error::invalid_parameter("multi_strategy", "`multi_output_tree` requires `tree_method=hist` (or `auto`)"));
    }
    if (n >= 2 && params.device == config::Device::Metal) {
      return fail(error::invalid_parameter(
          "device", "`metal` does not support `multi_strategy = multi_output_tree` (the vector-leaf builder has its "
                    "own histogram loop)"));
    }
  }
  if (early_stopping_rounds && evals.empty()) {
    return fail(error::invalid_parameter("early_stopping_rounds", "requires at least one evaluation dataset"));
  }
  if (params.bagging_by_query) KV_CHECK(check_query_groups(dtrain));
  // Missing labels are reported here, before the balanced-bagging check would report them as an
  // empty dataset.
  if (loss.requires_labels() && !dtrain.labels()) {
    return fail(named(error::invalid_data("labels", "missing; the objective needs labels"), "dtrain"));
  }
  if (params.balanced_bagging) KV_CHECK(check_balanced_labels(dtrain));
  const std::uint64_t targets = dtrain.n_targets();
  const std::uint64_t features = dtrain.n_cols();
  KV_CHECK(validate_dataset(dtrain, "dtrain", targets, features, loss));
  // Evaluation sets are checked against the training data's targets and features, not their own.
  for (const EvalSet& set : evals) KV_CHECK(validate_dataset(*set.data, set.name, targets, features, loss));
  KV_CHECK(check_output_cells(params, dtrain, n, true));
  // Evaluation sets are sized for margins only, since no gradients are taken on them.
  for (const EvalSet& set : evals) KV_CHECK(check_output_cells(params, *set.data, n, false));
  KV_CHECK(validate_constraints(params, features));
  KV_CHECK(validate_booster(params, dtrain, evals, early_stopping_rounds, loss));
  KV_CHECK(validate_shrinkage_margins(params, dtrain, evals));
  KV_CHECK(model::BoostedModel::check_iteration_size(n, params.num_parallel_tree));
  // The tree method's refusals need only the request, so they come here, before
  // any data are binned or sorted and before the intercepts are estimated.
  if (!std::holds_alternative<config::Gblinear>(params.booster)) KV_CHECK(check_tree_method(params, dtrain));
  return {};
}

// The loss is built for the training targets, and the request is checked with no evaluation sets
// and no early stopping.
Status validate_training_data(const config::TrainingParams& params, const data::DMatrix& dtrain) {
  const auto loss = KV_TRY(params.loss(dtrain.n_targets()));
  return validate_request(params, dtrain, {}, std::nullopt, *loss);
}

Status validate_trained_model(const model::BoostedModel& model) {
  auto ok = model.validate_structure();
  if (ok) return {};
  const KelvaraError& e = ok.error();
  const auto* malformed = e.get<error::MalformedModel>();
  // A malformed-model error contributes its bare message; any other error contributes its display
  // text. Either is rewrapped as a model-format error.
  const std::string inner = malformed ? malformed->message : e.display();
  return fail(error::model_format(fmt::format("training produced an invalid model: {}", inner)));
}

}  // namespace kelvara::training
