/*
 * Checks configuration validation and renders every result through `refusal`, which yields either
 * "accepted" or the full refusal text. One test drives each group builder or `make` factory
 * through boundary values of its own fields. Another starts each case from default
 * `TrainingParams`, changes just enough to trip one rule, and compares the text from `validate`. A
 * third sets range faults in a fixed order to show which is reported first. The last checks that
 * `refuse_changes_from` names every differing key, sorted by byte order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "config/groups.hpp"
#include "config/params.hpp"
#include "config_test_support.hpp"
#include "error/number.hpp"

namespace kelvara::config {
namespace {

using testing::refusal;

// Any ordered comparison with NaN is false, so a range check must reject it explicitly; the
// expected messages show it printed as "NaN".
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds a named objective from one shared parts object, so any name in these tests can be built
// the same way; only `scale_pos_weight` varies per call.
objective::Objective objective_named(std::string_view name, double scale_pos_weight = 1.0) {
  objective::ObjectiveParts parts;
  parts.scale_pos_weight = scale_pos_weight;
  parts.num_class = 3;
  parts.quantile_alpha = {0.5};
  // Unwraps the result of `from_parts` twice with no check, so each test assumes the name and
  // parts are accepted.
  return **objective::Objective::from_parts(name, parts);
}

// Each builder or `make` factory is called on its own, with no `TrainingParams`, so these refusals
// come only from checks inside the group.
TEST(ConfigGroups, BuildersCheckTheirOwnFields) {
  struct Case {
    std::string what;
    std::string got;
    std::string expected;
  };
  // Sets the four EBM builder fields, then builds. The cases below show bags must lie in [1,
  // 1024], a bag fraction in (0, 1], early stopping needs a fraction below 1 and no Boulevard, and
  // Boulevard needs a single bag.
  auto ebm = [](std::uint64_t bags, double fraction, std::uint64_t rounds, bool boulevard) {
    EbmBuilder b;
    b.ebm_outer_bags = bags;
    b.ebm_bag_fraction = fraction;
    b.ebm_early_stopping_rounds = rounds;
    b.ebm_boulevard = boulevard;
    return refusal(b.build());
  };
  // The boundaries are chosen deliberately. A `rate_drop` of -0.0 is accepted because it compares
  // equal to 0. `boulevard_dropout` is half-open, so 0 passes and 1 fails. A shrink rate of 1
  // passes in constant mode but fails in decreasing mode. Bagging fractions of 1 and 1 are refused
  // because nothing would be bagged.
  const std::vector<Case> cases{
      {"dart -0", refusal(DartBuilder{-0.0, 0.5, false}.build()), "accepted"},
      {"dart skip", refusal(DartBuilder{0.5, 1.5, false}.build()),
       "invalid parameter `skip_drop`: must be in [0, 1], got 1.5"},
      {"dart NaN", refusal(DartBuilder{kNaN, 0.0, false}.build()),
       "invalid parameter `rate_drop`: must be in [0, 1], got NaN"},
      {"boulevard 0", refusal(BoulevardBuilder{0.0, std::nullopt}.build()), "accepted"},
      {"boulevard 1", refusal(BoulevardBuilder{1.0, std::nullopt}.build()),
       "invalid parameter `boulevard_dropout`: must be in [0, 1), got 1"},
      {"truncation", refusal(BoulevardBuilder{0.5, 0.0}.build()),
       "invalid parameter `boulevard_truncation`: must be finite and > 0 (leave it unset for none), got 0"},
      {"bags 1024", ebm(1024, 1.0, 0, false), "accepted"},
      {"bags 1025", ebm(1025, 1.0, 0, false), "invalid parameter `ebm_outer_bags`: must be in [1, 1024], got 1025"},
      {"bags 0", ebm(0, 1.0, 0, false), "invalid parameter `ebm_outer_bags`: must be in [1, 1024], got 0"},
      {"fraction NaN", ebm(1, kNaN, 0, false), "invalid parameter `ebm_bag_fraction`: must be in (0, 1], got NaN"},
      {"stop whole bags", ebm(1, 1.0, 5, false),
       "invalid parameter `ebm_early_stopping_rounds`: each bag stops on the rows it does not train on; set "
       "`ebm_bag_fraction < 1`"},
      {"stop boulevard", ebm(1, 0.5, 5, true),
       "invalid parameter `ebm_early_stopping_rounds`: a Boulevard EBM averages every round, so it cannot stop at a "
       "best round"},
      {"bagged boulevard", ebm(2, 1.0, 0, true),
       "invalid parameter `ebm_outer_bags`: a bagged Boulevard EBM has no kernel ridge limit its inference covers; "
       "use one bag of every row"},
      {"shrink constant 1", refusal(ModelShrink::make(ModelShrinkMode::Constant, 1.0)), "accepted"},
      {"shrink decreasing 1", refusal(ModelShrink::make(ModelShrinkMode::Decreasing, 1.0)),
       "invalid parameter `model_shrink_rate`: must be in (0, 1) in the decreasing mode, got 1"},
      {"shrink 0", refusal(ModelShrink::make(ModelShrinkMode::Constant, 0.0)),
       "invalid parameter `model_shrink_rate`: must be > 0 (leave model shrinkage unset for none), got 0"},
      {"bagging 1 0.5", refusal(BalancedBagging::make(1.0, 0.5)), "accepted"},
      {"bagging 1 1", refusal(BalancedBagging::make(1.0, 1.0)),
       "invalid parameter `pos_bagging_fraction`: with `neg_bagging_fraction` also 1 nothing is bagged; leave "
       "balanced bagging unset"},
      {"bagging neg 0", refusal(BalancedBagging::make(0.5, 0.0)),
       "invalid parameter `neg_bagging_fraction`: must be in (0, 1], got 0"},
  };
  // The streamed `what` names the failing row, since all rows run in one test.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

// One validation case: `change` edits a default `TrainingParams`, and `expected` is the exact text
// `refusal` must produce, or "accepted".
struct Rule {
  std::string what;
  std::function<void(TrainingParams&)> change;
  std::string expected;
};

// The defaults must pass, and later messages show their values: `eta` is 0.3 and the objective is
// `reg:squarederror`. Each rule relies on the defaults to pass every check except the one it
// targets.
TEST(ConfigValidate, RulesInOrder) {
  // An EBM built from positional fields with the last one true. The base-score and alpha rules
  // below use it and expect Boulevard-EBM messages, whereas `Ebm{}` in the column rule does not
  // trigger them.
  const Ebm boulevard_ebm{0, 1, 1.0, 0, 1e-5, true};
  // Several rules check narrowing to 32-bit floats. An `eta` of 1e-46 lies below the smallest
  // positive float (about 1.4e-45), so it rounds to 0. A `gamma` of 1e39 exceeds the float maximum
  // (about 3.4e38). A `subsample` of -0.0 is refused like 0.0. For `num_parallel_tree`, 65536 is
  // the accepted upper bound.
  const std::vector<Rule> rules{
      {"defaults", [](TrainingParams&) {}, "accepted"},
      {"eta NaN", [](auto& p) { p.eta = kNaN; }, "invalid parameter `eta`: must be > 0, got NaN"},
      {"eta -inf", [](auto& p) { p.eta = -std::numeric_limits<double>::infinity(); },
       "invalid parameter `eta`: must be > 0, got -inf"},
      {"eta narrows to 0", [](auto& p) { p.eta = 1e-46; },
       "invalid parameter `eta`: must stay positive and finite as a 32-bit float, got " + error::format_number(1e-46)},
      {"gamma", [](auto& p) { p.gamma = -1; }, "invalid parameter `gamma`: must be >= 0, got -1"},
      {"gamma f32", [](auto& p) { p.gamma = 1e39; },
       "invalid parameter `gamma`: must stay finite as a 32-bit float, got " + error::format_number(1e39)},
      {"bound", [](auto& p) { p.max_delta_step = MaxDeltaStep::bounded(-1); },
       "invalid parameter `max_delta_step`: a bound must be > 0 (0 sets no bound), got -1"},
      {"subsample 0", [](auto& p) { p.subsample = 0.0; }, "invalid parameter `subsample`: must be > 0"},
      {"subsample -0", [](auto& p) { p.subsample = -0.0; }, "invalid parameter `subsample`: must be > 0"},
      {"colsample", [](auto& p) { p.colsample_bynode = 1.5; },
       "invalid parameter `colsample_bynode`: must be in [0, 1], got 1.5"},
      {"toad gblinear",
       [](auto& p) {
         p.booster = Gblinear{};
         // The threshold is set here, yet the refusal names `toad_penalty_feature`, so the booster
         // requirement is reported under that key for any reuse-penalty setting.
         p.toad_penalty_threshold = 1;
       },
       "invalid parameter `toad_penalty_feature`: reuse penalties need a tree booster (`gbtree` or `dart`)"},
      {"toad extra",
       [](auto& p) {
         // Any nonzero `extra_trees` with a reuse penalty is enough; the same message also covers
         // `path_smooth` and symmetric growth.
         p.extra_trees = 6;
         p.toad_penalty_feature = 1;
       },
       "invalid parameter `toad_penalty_feature`: reuse penalties are not supported with `extra_trees`, "
       "`path_smooth`, or `grow_policy=symmetric`"},
      {"metal", [](auto& p) { p.device = Device::Metal; },
       "invalid parameter `device`: `metal` requires building with the `metal` feature on macOS"},
      {"base_score", [](auto& p) { p.base_score = kNaN; }, "invalid parameter `base_score`: must be finite"},
      {"split direction",
       [](auto& p) {
         objective::ObjectiveParts parts;
         // The default `multi_strategy` is not `multi_output_tree`, so setting a split direction
         // on a distributional objective is refused.
         parts.dist_split_direction = objective::DistSplitDirection::All;
         p.objective = **objective::Objective::from_parts("dist:normal", parts);
       },
       "invalid parameter `dist_split_direction`: chooses the structure of shared trees and needs "
       "`multi_strategy=multi_output_tree`"},
      {"forest 0", [](auto& p) { p.num_parallel_tree = 0; },
       "invalid parameter `num_parallel_tree`: must be in [1, 65536], got 0"},
      {"forest 65537", [](auto& p) { p.num_parallel_tree = 65537; },
       "invalid parameter `num_parallel_tree`: must be in [1, 65536], got 65537"},
      {"forest 65536", [](auto& p) { p.num_parallel_tree = 65536; }, "accepted"},
      {"gblinear forest",
       [](auto& p) {
         p.booster = Gblinear{};
         // Two trees per round is enough to be refused, since gblinear requires exactly 1.
         p.num_parallel_tree = 2;
       },
       "invalid parameter `num_parallel_tree`: gblinear grows no trees, so it cannot grow forests; must be 1"},
      {"gblinear columns",
       [](auto& p) {
         p.booster = Gblinear{};
         // Any column fraction other than 1 is refused for gblinear; 0.5 stands for every such
         // value.
         p.colsample_bylevel = 0.5;
       },
       "invalid parameter `colsample_bylevel`: gblinear updates every feature and does not sample columns; must be 1"},
      {"gblinear interactions",
       [](auto& p) {
         p.booster = Gblinear{};
         // A single constraint group is enough to be refused under gblinear.
         p.interaction_constraints = {{0, 1}};
       },
       "invalid parameter `interaction_constraints`: gblinear does not apply interaction constraints"},
      {"max_bin", [](auto& p) { p.max_bin = 1; }, "invalid parameter `max_bin`: must be >= 2, got 1"},
      {"lossguide",
       [](auto& p) {
         p.grow_policy = GrowPolicy::Lossguide;
         // Under `lossguide`, a `max_depth` of 0 means no depth limit, so with `max_leaves` unset
         // the tree has no bound.
         p.max_depth = 0;
       },
       "invalid parameter `max_leaves`: lossguide growth needs a bound: set max_leaves or max_depth"},
      {"lossguide leaves",
       [](auto& p) {
         p.grow_policy = GrowPolicy::Lossguide;
         p.max_depth = 0;
         // A leaf count alone bounds lossguide growth, so depth 0 is accepted here.
         p.max_leaves = 8;
       },
       "accepted"},
      {"symmetric no limit",
       [](auto& p) {
         p.grow_policy = GrowPolicy::Symmetric;
         // Symmetric growth reports a depth of 0 as "no limit" rather than as the number 0.
         p.max_depth = 0;
       },
       "invalid parameter `max_depth`: symmetric growth needs a max_depth in 1..=16, got no limit"},
      {"symmetric 16",
       [](auto& p) {
         p.grow_policy = GrowPolicy::Symmetric;
         // 16 is the inclusive upper end of 1..=16.
         p.max_depth = 16;
       },
       "accepted"},
      {"symmetric 17",
       [](auto& p) {
         p.grow_policy = GrowPolicy::Symmetric;
         // One past the inclusive bound of 16, so this is refused.
         p.max_depth = 17;
       },
       "invalid parameter `max_depth`: symmetric growth needs a max_depth in 1..=16, got 17"},
      {"multi symmetric",
       [](auto& p) {
         p.grow_policy = GrowPolicy::Symmetric;
         p.multi_strategy = MultiStrategy::MultiOutputTree;
       },
       "invalid parameter `grow_policy`: `symmetric` growth is not supported with `multi_strategy=multi_output_tree`"},
      {"quantised exact",
       [](auto& p) {
         p.use_quantized_grad = QuantizedGrad{};
         // Quantized gradients require `hist`, `approx` or `auto`; `exact` is refused.
         p.tree_method = TreeMethod::Exact;
       },
       "invalid parameter `use_quantized_grad`: quantized training needs a tree booster with `tree_method` hist, "
       "approx or auto"},
      {"renewal smooth",
       [](auto& p) {
         // The refusal names `quant_train_renew_leaf`, so these positional fields turn leaf
         // renewal on; renewal combined with `path_smooth` is what gets refused.
         p.use_quantized_grad = QuantizedGrad{4, true, true};
         p.path_smooth = 1;
       },
       "invalid parameter `quant_train_renew_leaf`: leaf renewal is not supported with `path_smooth`"},
      {"query bagging objective", [](auto& p) { p.bagging_by_query = 0.5; },
       "invalid parameter `bagging_by_query`: query bagging needs a `rank:*` objective, not `reg:squarederror`"},
      {"query bagging subsample",
       [](auto& p) {
         // A `rank:*` objective satisfies query bagging, so the next refusal comes from
         // `subsample`.
         p.objective = objective_named("rank:map");
         p.bagging_by_query = 0.5;
         p.subsample = 0.5;
       },
       "invalid parameter `subsample`: query bagging replaces `subsample` with its query fraction; leave it at 1"},
      {"balanced objective", [](auto& p) { p.balanced_bagging = BalancedBagging{0.5, 1.0}; },
       "invalid parameter `pos_bagging_fraction`: balanced bagging needs a `binary:*` objective, not "
       "`reg:squarederror`"},
      {"extra exact",
       [](auto& p) {
         p.extra_trees = 6;
         // The histogram-builder requirement refuses `exact` even for `extra_trees`.
         p.tree_method = TreeMethod::Exact;
       },
       "invalid parameter `extra_trees`: requires the histogram tree builder (`tree_method` `hist`, `approx` or "
       "`auto`)"},
      {"smooth symmetric",
       [](auto& p) {
         p.path_smooth = 1;
         p.grow_policy = GrowPolicy::Symmetric;
         // A depth of 4 satisfies the symmetric depth rule, so the `path_smooth` conflict is the
         // one reported.
         p.max_depth = 4;
       },
       "invalid parameter `path_smooth`: is not supported with `grow_policy=symmetric` (level-wise split search)"},
      {"linear symmetric",
       [](auto& p) {
         // A value of 0.0 still switches linear trees on; only an unset value turns them off.
         // Unlike `path_smooth`, linear leaves are accepted with symmetric growth.
         p.linear_tree = 0.0;
         p.grow_policy = GrowPolicy::Symmetric;
         p.max_depth = 4;
       },
       "accepted"},
      {"linear absolute",
       [](auto& p) {
         p.linear_tree = 0.0;
         // `reg:absoluteerror` is an adaptive-leaf objective, and linear trees are refused with
         // it.
         p.objective = objective_named("reg:absoluteerror");
       },
       "invalid parameter `linear_tree`: is not supported with the adaptive-leaf objective `reg:absoluteerror`"},
      // A fitted line in a leaf does not keep a monotone order.
      {"linear monotone",
       [](auto& p) {
         p.linear_tree = 0.0;
         // One `Decreasing` entry is enough to be refused, even next to `None`.
         p.monotone_constraints = {Monotone::None, Monotone::Decreasing};
       },
       "invalid parameter `linear_tree`: is not supported with `monotone_constraints`: a linear leaf does not keep "
       "the monotone order"},
      {"linear unconstrained",
       [](auto& p) {
         p.linear_tree = 0.0;
         // A list holding only `None` constrains nothing and is accepted, so the check looks for a
         // real constraint rather than a non-empty list.
         p.monotone_constraints = {Monotone::None};
       },
       "accepted"},
      {"langevin scale", [](auto& p) { p.langevin = Langevin{1e308}; },
       "invalid parameter `diffusion_temperature`: gives a Langevin noise scale sqrt(2 / (eta * "
       "diffusion_temperature)) that is not a finite, positive 32-bit float: 2.5819888974716112e-154 for eta 3e-1 and "
       "temperature 1e308"},
      {"posterior temperature",
       [](auto& p) {
         // The rule before this one traces the noise scale: sqrt(2 / (0.3 * 1e308)) is about
         // 2.58e-154, below the smallest 32-bit float. Here the temperature is derived from the
         // row count, so any explicit value is refused.
         p.posterior_sampling = true;
         p.langevin = Langevin{5.0};
       },
       "invalid parameter `diffusion_temperature`: is derived by `posterior_sampling` (the training row count); "
       "leave it unset"},
      {"constant shrink", [](auto& p) { p.model_shrink = ModelShrink{4.0, ModelShrinkMode::Constant}; },
       "invalid parameter `model_shrink_rate`: the constant shrink coefficient 1 - model_shrink_rate * eta must stay "
       "positive, got rate 4 with eta 0.3"},
      {"shrink dart",
       [](auto& p) {
         // A rate of 0.1 keeps 1 - 0.1 * 0.3 = 0.97 positive, unlike the rate of 4 in the rule
         // before (1 - 4 * 0.3 = -0.2), so only the booster requirement trips.
         p.model_shrink = ModelShrink{0.1, ModelShrinkMode::Constant};
         p.booster = Dart{};
       },
       "invalid parameter `model_shrink_rate`: requires `booster = gbtree`"},
      {"posterior dart",
       [](auto& p) {
         p.posterior_sampling = true;
         // `posterior_sampling` without `langevin` is still reported as `langevin`, so it counts
         // as Langevin training.
         p.booster = Dart{};
       },
       "invalid parameter `langevin`: requires `booster = gbtree`"},
      {"langevin refresh",
       [](auto& p) {
         p.langevin = Langevin{};
         // Setting `process_type` true selects update (refresh) mode, as the message shows.
         p.process_type = true;
       },
       "invalid parameter `langevin`: is not supported with `process_type = update` (refresh grows no trees)"},
      {"langevin monotone",
       [](auto& p) {
         p.posterior_sampling = true;
         // Posterior sampling is refused with any monotone constraint, even a single one.
         p.monotone_constraints = {Monotone::Increasing};
       },
       "invalid parameter `langevin`: is not supported with monotone constraints"},
      {"langevin goss",
       [](auto& p) {
         p.langevin = Langevin{};
         p.sampling_method = SamplingMethod::GradientBased;
         // Gradient-based sampling needs a `subsample` below 1 to take effect, so 0.5 is set.
         p.subsample = 0.5;
       },
       "invalid parameter `langevin`: is not supported with `sampling_method = gradient_based` (the noise would "
       "distort its row probabilities)"},
      {"boulevard weight",
       [](auto& p) {
         p.booster = Boulevard{};
         // A weight of 2 is refused even with the supported objective name, and the message prints
         // both name and weight.
         p.objective = objective_named("reg:squarederror", 2.0);
       },
       "invalid parameter `objective`: `booster = boulevard` supports `reg:squarederror` at `scale_pos_weight = 1` "
       "only, got `reg:squarederror` at `scale_pos_weight = 2`"},
      {"boulevard logistic",
       [](auto& p) {
         p.booster = Boulevard{};
         // When the name itself differs, the message prints the name only.
         p.objective = objective_named("binary:logistic");
       },
       "invalid parameter `objective`: `booster = boulevard` supports `reg:squarederror` at `scale_pos_weight = 1` "
       "only, got `binary:logistic`"},
      {"boulevard eta",
       [](auto& p) {
         p.booster = Boulevard{};
         // Boulevard caps `eta` at 1, inclusive.
         p.eta = 1.5;
       },
       "invalid parameter `eta`: Boulevard's learning rate must be in (0, 1], got 1.5"},
      {"brat-p eta",
       [](auto& p) {
         p.booster = Boulevard{};
         // With more than one parallel tree, `eta` must be exactly 1, so the default 0.3 is
         // refused.
         p.num_parallel_tree = 4;
       },
       "invalid parameter `eta`: BRAT-P (`num_parallel_tree > 1`) has no learning rate; must be 1, got 0.3"},
      {"boulevard bound",
       [](auto& p) {
         p.booster = Boulevard{};
         // Any finite bound is refused under Boulevard; only the unbounded form passes.
         p.max_delta_step = MaxDeltaStep::bounded(0.5);
       },
       "invalid parameter `max_delta_step`: clipping leaves makes leaf values nonlinear in the labels, which "
       "Boulevard inference cannot represent; leave it unbounded"},
      {"ebm columns",
       [](auto& p) {
         p.booster = Ebm{};
         // Under EBM, any column fraction other than 1 is refused.
         p.colsample_bytree = 0.5;
       },
       "invalid parameter `colsample_bytree`: `booster = ebm` fixes every tree's features to its term; must be 1"},
      {"boulevard ebm base score",
       [&](auto& p) {
         // The lambda captures by reference, which works because `rules` is used only inside this
         // test while `boulevard_ebm` is alive.
         p.booster = boulevard_ebm;
         p.base_score = 0.5;
       },
       "invalid parameter `base_score`: the Boulevard EBM's centered terms leave the label mean as the intercept; "
       "leave it unset"},
      {"boulevard ebm alpha",
       [&](auto& p) {
         // Any nonzero L1 penalty is refused for the Boulevard EBM.
         p.booster = boulevard_ebm;
         p.alpha = 1;
       },
       "invalid parameter `alpha`: L1 regularization makes leaf values nonlinear in the labels, which Boulevard "
       "inference cannot represent; must be 0"},
  };
  // Each rule gets a fresh `TrainingParams`, so no change leaks into the next rule.
  for (const auto& rule : rules) {
    TrainingParams p;
    rule.change(p);
    EXPECT_EQ(refusal(p.validate()), rule.expected) << rule.what;
  }
}

// With every real setting out of its range, the first in a fixed order
// reports; without it, the next one does.
TEST(ConfigValidate, RangeFaultsReportInAFixedOrder) {
  // The entries follow the order in which `validate` reports these faults; every value is out of
  // range for its field.
  const std::vector<std::pair<std::string, std::function<void(TrainingParams&)>>> faults{
      {"eta", [](auto& p) { p.eta = -1; }},
      {"gamma", [](auto& p) { p.gamma = -1; }},
      {"min_child_weight", [](auto& p) { p.min_child_weight = -1; }},
      {"max_delta_step", [](auto& p) { p.max_delta_step = MaxDeltaStep::bounded(-1); }},
      {"lambda", [](auto& p) { p.lambda = -1; }},
      {"alpha", [](auto& p) { p.alpha = -1; }},
      {"subsample", [](auto& p) { p.subsample = 0; }},
      {"colsample_bytree", [](auto& p) { p.colsample_bytree = 2; }},
      {"colsample_bylevel", [](auto& p) { p.colsample_bylevel = 2; }},
      {"colsample_bynode", [](auto& p) { p.colsample_bynode = 2; }},
      {"toad_penalty_feature", [](auto& p) { p.toad_penalty_feature = -1; }},
      {"toad_penalty_threshold", [](auto& p) { p.toad_penalty_threshold = -1; }},
  };
  // For each start index, every fault from that index to the end is set. The message must name the
  // start entry: for example, start 3 sets `max_delta_step` through `toad_penalty_threshold`, and
  // `max_delta_step` must report first.
  for (std::size_t first = 0; first < faults.size(); ++first) {
    TrainingParams p;
    for (std::size_t i = first; i < faults.size(); ++i) faults[i].second(p);
    const std::string shown = refusal(p.validate());
    // Only the message prefix is checked, since range messages differ after the key.
    EXPECT_TRUE(shown.starts_with("invalid parameter `" + faults[first].first + "`: ")) << shown;
  }
}

// `refuse_changes_from` compares each setting against `base` and refuses with every differing key
// listed, in byte order, inside one message built from the given key and reason.
TEST(ConfigValidate, ChangeCheckListsDifferingKeysInByteOrder) {
  const std::string reason = "in-place updates support only the settings they are proven sound for";
  TrainingParams base;
  // Identical settings give a result that converts to true.
  EXPECT_TRUE(base.refuse_changes_from(base, "params", reason));

  struct Case {
    std::string what;
    std::function<void(TrainingParams&)> change;
    std::string keys;
  };
  // The "seed and eta" case sets `seed` first but expects `eta` first, which shows byte ordering.
  // In the balanced case only `neg_bagging_fraction` is listed, so a `pos_bagging_fraction` of 1
  // matches the unset default. Setting `Langevin{}` or `Ebm{}` counts as a change by presence
  // alone.
  const std::vector<Case> cases{
      {"seed and eta",
       [](auto& p) {
         p.seed = 3;
         p.eta = 0.1;
       },
       "`eta`, `seed`"},
      {"NaN never matches", [](auto& p) { p.gamma = kNaN; }, "`gamma`"},
      {"balanced as 1 and 1", [](auto& p) { p.balanced_bagging = BalancedBagging{1.0, 0.5}; },
       "`neg_bagging_fraction`"},
      {"langevin presence", [](auto& p) { p.langevin = Langevin{}; }, "`langevin`"},
      {"metric parameters", [](auto& p) { p.eval_metric = {metric::EvalMetric::mphe(2.0)}; }, "`eval_metric`"},
      {"ebm tolerance without rounds", [](auto& p) { p.booster = Ebm{}; }, "`booster`"},
      {"many",
       [](auto& p) {
         p.posterior_sampling = true;
         // `MaxDeltaStep::unbounded()` is listed as changed, so it does not compare equal to the
         // default.
         p.max_delta_step = MaxDeltaStep::unbounded();
         p.use_quantized_grad = QuantizedGrad{};
         p.objective = objective_named("reg:squarederror", 2.0);
       },
       "`max_delta_step`, `objective`, `posterior_sampling`, `use_quantized_grad`"},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps every other key equal to `base`.
    TrainingParams changed = base;
    c.change(changed);
    EXPECT_EQ(refusal(changed.refuse_changes_from(base, "params", reason)),
              "invalid parameter `params`: " + reason + "; leave " + c.keys + " at the default")
        << c.what;
  }
  // The EBM tolerance counts only while early stopping is on.
  TrainingParams a, b;
  a.booster = Ebm{0, 1, 1.0, 0, 1e-5, false};
  // The two EBMs differ only in their fifth field (1e-5 against 0.5), and the check under key
  // `process_type` still reports no change.
  b.booster = Ebm{0, 1, 1.0, 0, 0.5, false};
  EXPECT_TRUE(a.refuse_changes_from(b, "process_type", reason));
}

}  // namespace
}  // namespace kelvara::config
