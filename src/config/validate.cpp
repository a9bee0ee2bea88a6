// The whole-record check of a training configuration. The rules run in a fixed
// order so that a configuration with several faults always reports the same one.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <optional>

#include "check/check.hpp"
#include "config/params.hpp"
#include "error/number.hpp"

namespace kelvara::config {
namespace {

using error::format_number;
using error::invalid_parameter;
using objective::ObjectiveKind;

// Upper limit of max_depth under symmetric growth; tree_shape_rules also refuses 0, which means no
// limit.
constexpr std::uint64_t kMaxSymmetricDepth = 16;

// Every rule's error passes through here, tagged with the key it blames; callers wrap the result
// in fail to return a Status.
KelvaraError refuse(std::string_view key, std::string message) { return invalid_parameter(key, std::move(message)); }

bool is_gblinear(const TrainingParams& p) { return std::holds_alternative<Gblinear>(p.booster); }
bool is_symmetric(const TrainingParams& p) { return p.grow_policy == GrowPolicy::Symmetric; }
bool multi_output(const TrainingParams& p) { return p.multi_strategy == MultiStrategy::MultiOutputTree; }
// Either penalty above 0 turns reuse penalties on; both at 0 means they are off.
bool penalised(const TrainingParams& p) { return p.toad_penalty_feature > 0.0 || p.toad_penalty_threshold > 0.0; }
// Also true for an empty constraint list, so no constraints and all-None constraints are treated
// alike.
bool all_unconstrained(const TrainingParams& p) {
  for (Monotone m : p.monotone_constraints) {
    if (m != Monotone::None) return false;
  }
  return true;
}
// False whenever quantized training is off, because the record holding the flag is then absent.
bool renews_leaves(const TrainingParams& p) {
  return p.use_quantized_grad && p.use_quantized_grad->quant_train_renew_leaf;
}

// The range a real setting must lie in; the F32 ranges also hold after
// narrowing to f32, as training computes in it.
enum class Range : std::uint8_t {
  PositiveF32,     // > 0
  StepBoundF32,    // > 0, for the bound of a leaf step
  NonNegativeF32,  // >= 0
  NonNegative,     // >= 0
  Unit,            // in [0, 1]
  PositiveUnit,    // in (0, 1]
};

// The isfinite tests refuse NaN and infinity before the sign test. The F32 cases then ask
// check::narrows whether the value survives conversion to float. They pass true for the two ranges
// that exclude 0 and false for NonNegativeF32.
Status in_range(std::string_view key, Range range, double v) {
  switch (range) {
    case Range::PositiveF32:
      if (!(std::isfinite(v) && v > 0.0)) return fail(refuse(key, "must be > 0, got " + format_number(v)));
      return check::narrows(key, true, v);
    case Range::StepBoundF32:
      if (!(std::isfinite(v) && v > 0.0)) {
        return fail(refuse(key, "a bound must be > 0 (0 sets no bound), got " + format_number(v)));
      }
      return check::narrows(key, true, v);
    case Range::NonNegativeF32: KV_CHECK(check::non_negative(key, v)); return check::narrows(key, false, v);
    case Range::NonNegative: return check::non_negative(key, v);
    case Range::Unit: return check::unit(key, v);
    case Range::PositiveUnit:
      KV_CHECK(check::unit(key, v));
      // check::unit accepts 0, so the open lower end is enforced separately: 0.5 passes and 0
      // fails.
      if (v == 0.0) return fail(refuse(key, "must be > 0"));
      return {};
  }
  // Reached only for a range value outside the enumerators.
  return {};
}

// A real setting's range; `value` reads the setting, none when it has no
// value to check.
struct RangeRule {
  std::string_view key;
  Range range;
  // A plain function pointer keeps the table constexpr; a reader returning none makes validate
  // skip that rule.
  std::optional<double> (*value)(const TrainingParams&);
};

// One instantiation per double member, so each table row gets its own capture-free reader.
template <double TrainingParams::* Member>
std::optional<double> member(const TrainingParams& p) {
  return p.*Member;
}

// Default and Unbounded carry no number to check, so only a Bounded step is range-checked; a
// Bounded 0 is refused with a note that 0 means no bound.
std::optional<double> step_bound(const TrainingParams& p) {
  if (p.max_delta_step.kind() != MaxDeltaStep::Kind::Bounded) return std::nullopt;
  return p.max_delta_step.bound();
}

// The real settings with a range of their own, in the order they are checked
// (which decides the setting a configuration with several faults reports).
constexpr RangeRule kRanges[] = {
    {"eta", Range::PositiveF32, member<&TrainingParams::eta>},
    {"gamma", Range::NonNegativeF32, member<&TrainingParams::gamma>},
    {"min_child_weight", Range::NonNegativeF32, member<&TrainingParams::min_child_weight>},
    {"max_delta_step", Range::StepBoundF32, step_bound},
    {"lambda", Range::NonNegativeF32, member<&TrainingParams::lambda>},
    {"alpha", Range::NonNegativeF32, member<&TrainingParams::alpha>},
    {"subsample", Range::PositiveUnit, member<&TrainingParams::subsample>},
    {"colsample_bytree", Range::Unit, member<&TrainingParams::colsample_bytree>},
    {"colsample_bylevel", Range::Unit, member<&TrainingParams::colsample_bylevel>},
    {"colsample_bynode", Range::Unit, member<&TrainingParams::colsample_bynode>},
    {"toad_penalty_feature", Range::NonNegative, member<&TrainingParams::toad_penalty_feature>},
    {"toad_penalty_threshold", Range::NonNegative, member<&TrainingParams::toad_penalty_threshold>},
};

// The first column-sampling key that is not 1, or none.
std::optional<std::string_view> sampled_columns(const TrainingParams& p) {
  // The keys are tried in a fixed order, so with colsample_bytree 0.5 and colsample_bynode 0.8 the
  // error names colsample_bytree.
  if (p.colsample_bytree != 1.0) return "colsample_bytree";
  if (p.colsample_bylevel != 1.0) return "colsample_bylevel";
  if (p.colsample_bynode != 1.0) return "colsample_bynode";
  return std::nullopt;
}

// Shortest round-trip digits in exponent notation, as 1.4142135623730951e-2.
std::string exponent_text(double v) {
  // Non-finite values are spelled out here because error messages may print a NaN or infinite
  // value.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  // With scientific format and no precision, std::to_chars writes the shortest digits that read
  // back to the same double, as 1.4142135623730951e-02.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, res.ptr);
  const auto e = s.find('e');
  std::string exp = s.substr(e + 1);
  // The exponent's sign is remembered, then dropped along with leading zeros, so e-02 becomes e-2
  // and e+05 becomes e5. The min with size() - 1 keeps one digit, so e+00 becomes e0.
  const bool negative = exp[0] == '-';
  exp.erase(0, 1);
  exp.erase(0, std::min(exp.find_first_not_of('0'), exp.size() - 1));
  return s.substr(0, e) + "e" + (negative ? "-" : "") + exp;
}

// Runs only for gblinear and refuses, in this order, every tree or sampling setting left away from
// its neutral value.
Status gblinear_rules(const TrainingParams& p) {
  if (p.num_parallel_tree != 1) {
    return fail(refuse("num_parallel_tree", "gblinear grows no trees, so it cannot grow forests; must be 1"));
  }
  if (p.subsample != 1.0)
    return fail(refuse("subsample", "gblinear updates from every row and does not subsample; must be 1"));
  if (p.sampling_method != SamplingMethod::Uniform) {
    return fail(refuse("sampling_method", "gblinear does not sample rows; `gradient_based` needs a tree booster"));
  }
  if (auto key = sampled_columns(p)) {
    return fail(refuse(*key, "gblinear updates every feature and does not sample columns; must be 1"));
  }
  if (!all_unconstrained(p))
    return fail(refuse("monotone_constraints", "gblinear does not apply monotone constraints"));
  if (!p.interaction_constraints.empty()) {
    return fail(refuse("interaction_constraints", "gblinear does not apply interaction constraints"));
  }
  return {};
}

Status tree_shape_rules(const TrainingParams& p) {
  if (p.max_bin < 2) return fail(refuse("max_bin", fmt::format("must be >= 2, got {}", p.max_bin)));
  // Lossguide needs at least one size limit: either max_leaves or max_depth above 0 passes, and
  // the error names max_leaves.
  if (p.grow_policy == GrowPolicy::Lossguide && p.max_leaves == 0 && p.max_depth == 0) {
    return fail(refuse("max_leaves", "lossguide growth needs a bound: set max_leaves or max_depth"));
  }
  if (is_symmetric(p)) {
    if (is_gblinear(p))
      return fail(refuse("grow_policy", "`symmetric` growth needs a tree booster (`gbtree` or `dart`)"));
    // Depth 0 is shown as "no limit" in the message, so a user who left the depth unset sees why;
    // 17 or more is refused too.
    if (p.max_depth < 1 || p.max_depth > kMaxSymmetricDepth) {
      const std::string depth = p.max_depth == 0 ? std::string("no limit") : std::to_string(p.max_depth);
      return fail(refuse(
          "max_depth", fmt::format("symmetric growth needs a max_depth in 1..={}, got {}", kMaxSymmetricDepth, depth)));
    }
    if (p.max_leaves != 0) {
      return fail(refuse("max_leaves", "symmetric growth sizes trees by max_depth; leave max_leaves unset"));
    }
  }
  return {};
}

// Combination rules for multi-output trees, then for quantized gradients; the multi-output checks
// report first.
Status training_mode_rules(const TrainingParams& p) {
  if (multi_output(p)) {
    if (is_symmetric(p)) {
      return fail(refuse("grow_policy", "`symmetric` growth is not supported with `multi_strategy=multi_output_tree`"));
    }
    if (penalised(p)) {
      return fail(
          refuse("toad_penalty_feature", "reuse penalties are not supported with `multi_strategy=multi_output_tree`"));
    }
  }
  if (p.use_quantized_grad) {
    // The exact builder and gblinear refuse quantized training; hist, approx and auto pass.
    if (p.tree_method == TreeMethod::Exact || is_gblinear(p)) {
      return fail(refuse("use_quantized_grad",
                         "quantized training needs a tree booster with `tree_method` hist, approx or auto"));
    }
    if (multi_output(p)) return fail(refuse("use_quantized_grad", "quantized training grows one-output trees only"));
    if (is_symmetric(p)) {
      return fail(refuse("use_quantized_grad", "quantized training is not supported with `grow_policy=symmetric`"));
    }
    // No range check has touched path_smooth yet. A negative value is not above 0 and passes here,
    // then fails later in tree_option_rules.
    if (p.use_quantized_grad->quant_train_renew_leaf && p.path_smooth > 0.0) {
      return fail(refuse("quant_train_renew_leaf", "leaf renewal is not supported with `path_smooth`"));
    }
  }
  return {};
}

// Runs only when bagging_by_query is present; only the four rank objectives listed pass the
// objective check.
Status query_bagging_rules(const TrainingParams& p) {
  constexpr std::string_view key = "bagging_by_query";
  if (is_gblinear(p)) return fail(refuse(key, "query bagging needs a tree booster: `gblinear` samples no rows"));
  switch (p.objective.kind()) {
    case ObjectiveKind::RankPairwise:
    case ObjectiveKind::RankNdcg:
    case ObjectiveKind::RankMap:
    case ObjectiveKind::RankXendcg: break;
    default:
      return fail(refuse(key, fmt::format("query bagging needs a `rank:*` objective, not `{}`", p.objective.name())));
  }
  // This refusal comes before balanced_bagging_rules, so a record with both bagging kinds reports
  // under bagging_by_query.
  if (p.balanced_bagging)
    return fail(refuse(key, "query bagging is not supported together with class-balanced bagging"));
  if (p.subsample != 1.0) {
    return fail(refuse("subsample", "query bagging replaces `subsample` with its query fraction; leave it at 1"));
  }
  if (p.sampling_method != SamplingMethod::Uniform) {
    return fail(
        refuse("sampling_method", "query bagging keeps whole queries; `gradient_based` is not supported with it"));
  }
  return {};
}

// Runs only when balanced_bagging is present; faults of the record itself report under
// pos_bagging_fraction.
Status balanced_bagging_rules(const TrainingParams& p) {
  constexpr std::string_view key = "pos_bagging_fraction";
  if (is_gblinear(p)) return fail(refuse(key, "balanced bagging needs a tree booster: `gblinear` samples no rows"));
  switch (p.objective.kind()) {
    case ObjectiveKind::BinaryLogistic:
    case ObjectiveKind::BinaryLogitRaw:
    case ObjectiveKind::BinaryHinge: break;
    default:
      return fail(
          refuse(key, fmt::format("balanced bagging needs a `binary:*` objective, not `{}`", p.objective.name())));
  }
  if (p.subsample != 1.0) {
    return fail(
        refuse("subsample",
               "balanced bagging replaces `subsample` (LightGBM ignores `bagging_fraction` then); leave it at 1"));
  }
  if (p.sampling_method != SamplingMethod::Uniform) {
    return fail(
        refuse("sampling_method",
               "balanced bagging samples uniformly within each class; `gradient_based` is not supported with it"));
  }
  return {};
}

Status tree_option_rules(const TrainingParams& p) {
  // A negative path_smooth is refused before path_smooth is read as an on or off switch below.
  KV_CHECK(check::non_negative("path_smooth", p.path_smooth));
  // Only the option of highest precedence is checked against the builder.
  std::optional<std::string_view> key;
  // With extra_trees and linear_tree both set, only extra_trees meets the booster, builder,
  // multi-output and symmetric checks. linear_tree still meets its own objective and monotone
  // checks further down.
  if (p.extra_trees) {
    key = "extra_trees";
  } else if (p.path_smooth > 0.0) {
    key = "path_smooth";
  } else if (p.linear_tree) {
    key = "linear_tree";
  }
  if (key) {
    if (is_gblinear(p)) return fail(refuse(*key, "requires a tree booster (`gbtree` or `dart`)"));
    if (p.tree_method == TreeMethod::Exact) {
      return fail(refuse(*key, "requires the histogram tree builder (`tree_method` `hist`, `approx` or `auto`)"));
    }
    if (multi_output(p)) return fail(refuse(*key, "is not supported with `multi_strategy=multi_output_tree`"));
    // Only linear_tree alone may go with symmetric growth; extra_trees and path_smooth may not.
    if (*key != "linear_tree" && is_symmetric(p)) {
      return fail(refuse(*key, "is not supported with `grow_policy=symmetric` (level-wise split search)"));
    }
  }
  // Absolute and quantile error are refused with linear leaves, whichever option won the
  // precedence above.
  if (p.linear_tree && (p.objective.kind() == ObjectiveKind::RegAbsoluteError ||
                        p.objective.kind() == ObjectiveKind::RegQuantileError)) {
    return fail(refuse("linear_tree",
                       fmt::format("is not supported with the adaptive-leaf objective `{}`", p.objective.name())));
  }
  // A leaf's fitted line ignores the monotone order its constant would keep.
  if (p.linear_tree && !all_unconstrained(p)) {
    return fail(refuse("linear_tree", "is not supported with `monotone_constraints`: a linear leaf does not keep the "
                                      "monotone order"));
  }
  return {};
}

Status langevin_rules(const TrainingParams& p) {
  // Under posterior sampling the temperature is derived, so the noise scale is checked only for a
  // Langevin record set without it.
  if (!p.posterior_sampling && p.langevin) {
    const double t = p.langevin->diffusion_temperature.value_or(Langevin::kDefaultTemperature);
    // With the default temperature 10000 and eta 0.3, the scale is sqrt(2 / 3000), about 0.0258. A
    // temperature of 0 gives an infinite scale, and a negative one gives NaN; eta is already known
    // to be above 0.
    const double scale = std::sqrt(2.0 / (t * p.eta));
    // The check runs on the float, because a huge temperature can give a tiny double that narrows
    // to 0: 1e300 with eta 0.3 gives about 8e-150, which is 0 as a float.
    const float narrowed = static_cast<float>(scale);
    if (!(std::isfinite(narrowed) && narrowed > 0.0f)) {
      return fail(
          refuse("diffusion_temperature",
                 fmt::format("gives a Langevin noise scale sqrt(2 / (eta * diffusion_temperature)) that is not a "
                             "finite, positive 32-bit float: {} for eta {} and temperature {}",
                             exponent_text(scale), exponent_text(p.eta), exponent_text(t))));
    }
  }
  if (p.posterior_sampling) {
    // Posterior sampling derives both the temperature and the shrink, so setting either one
    // explicitly is refused.
    if (p.langevin && p.langevin->diffusion_temperature) {
      return fail(refuse("diffusion_temperature",
                         "is derived by `posterior_sampling` (the training row count); leave it unset"));
    }
    if (p.model_shrink) {
      return fail(
          refuse("model_shrink_rate", "is derived by `posterior_sampling` (constant, 1 / (2 * rows)); leave it unset"));
    }
  }
  // Constant shrink needs rate * eta below 1: rate 2 with eta 0.3 gives 0.6 and passes, while rate
  // 4 gives 1.2 and fails. The negated test also refuses a NaN product.
  if (p.model_shrink && p.model_shrink->mode == ModelShrinkMode::Constant && !(p.model_shrink->rate * p.eta < 1.0)) {
    return fail(
        refuse("model_shrink_rate",
               fmt::format("the constant shrink coefficient 1 - model_shrink_rate * eta must stay positive, got "
                           "rate {} with eta {}",
                           format_number(p.model_shrink->rate), format_number(p.eta))));
  }
  // on counts posterior_sampling too, so the errors below name langevin even when only
  // posterior_sampling was set.
  const bool on = p.langevin_on();
  if (on || p.model_shrink) {
    // With only model shrink on, the shared booster and refresh checks report under
    // model_shrink_rate.
    const std::string_view key = on ? "langevin" : "model_shrink_rate";
    if (!std::holds_alternative<Gbtree>(p.booster)) return fail(refuse(key, "requires `booster = gbtree`"));
    if (p.process_type) {
      return fail(refuse(key, "is not supported with `process_type = update` (refresh grows no trees)"));
    }
  }
  if (on) {
    constexpr std::string_view key = "langevin";
    if (p.num_parallel_tree != 1) return fail(refuse(key, "requires `num_parallel_tree = 1`"));
    if (!all_unconstrained(p)) return fail(refuse(key, "is not supported with monotone constraints"));
    if (p.linear_tree || p.path_smooth != 0.0)
      return fail(refuse(key, "is not supported with `linear_tree` or `path_smooth`"));
    if (renews_leaves(p)) {
      return fail(refuse(key, "is not supported with `quant_train_renew_leaf` (the Langevin leaf re-estimation would "
                              "replace the renewed leaves)"));
    }
    // Gradient-based sampling is refused only when rows are actually subsampled; at subsample 1 it
    // passes.
    if (p.sampling_method == SamplingMethod::GradientBased && p.subsample < 1.0) {
      return fail(refuse(key, "is not supported with `sampling_method = gradient_based` (the noise would distort its "
                              "row probabilities)"));
    }
  }
  return {};
}

// Boulevard inference treats every leaf as a linear smoother of the labels.
Status linear_smoother_rules(const TrainingParams& p) {
  // Shared last step of both Boulevard paths; each setting that would clip, regularise, smooth or
  // reweight leaves is refused, in this order.
  constexpr std::string_view r =
      "makes leaf values nonlinear in the labels, which Boulevard inference cannot represent";
  if (p.alpha != 0.0) return fail(refuse("alpha", fmt::format("L1 regularization {}; must be 0", r)));
  const auto step = p.max_delta_step.kind();
  // A Default step counts as bounded for count:poisson, whose own default bound is above 0; for
  // other objectives Default resolves to no bound here.
  const bool bounded = step == MaxDeltaStep::Kind::Bounded ||
                       (step == MaxDeltaStep::Kind::Default && p.objective.kind() == ObjectiveKind::CountPoisson);
  if (bounded) return fail(refuse("max_delta_step", fmt::format("clipping leaves {}; leave it unbounded", r)));
  if (!all_unconstrained(p)) {
    return fail(refuse("monotone_constraints", fmt::format("clipping leaves to monotone bounds {}", r)));
  }
  if (p.use_quantized_grad) return fail(refuse("use_quantized_grad", fmt::format("quantized gradients {}", r)));
  if (p.linear_tree) {
    return fail(refuse("linear_tree", "linear leaves are not constant smoothers; Boulevard needs constant leaves"));
  }
  if (p.path_smooth != 0.0)
    return fail(refuse("path_smooth", "smoothed leaves mix in their ancestors' rows; must be 0"));
  if (p.sampling_method != SamplingMethod::Uniform) {
    return fail(
        refuse("sampling_method",
               "gradient-based sampling reweights rows by their residuals; Boulevard needs uniform subsampling"));
  }
  if (p.process_type) {
    return fail(refuse("process_type", "`update` refreshes existing trees; Boulevard models are grown in one run"));
  }
  return {};
}

Status no_balanced_bagging_for_boulevard(const TrainingParams& p) {
  // Shared by plain Boulevard and the Boulevard EBM; it passes whenever no balanced bagging is
  // configured.
  if (!p.balanced_bagging) return {};
  return fail(refuse("pos_bagging_fraction",
                     "class-balanced bagging keeps a row with a probability set by its label, so a leaf is no longer a "
                     "linear smoother of the labels; Boulevard needs uniform `subsample`"));
}

Status boulevard_eta_at_most_one(const TrainingParams& p) {
  // eta has already passed the above-0 range check, so this adds the upper end: 1.0 passes and 1.5
  // fails.
  if (p.eta <= 1.0) return {};
  return fail(refuse("eta", "Boulevard's learning rate must be in (0, 1], got " + format_number(p.eta)));
}

Status boulevard_rules(const TrainingParams& p, const Boulevard& b) {
  // Bagging and objective checks run before the split on parallel trees; linear_smoother_rules
  // runs last on both branches.
  KV_CHECK(no_balanced_bagging_for_boulevard(p));
  KV_CHECK(unweighted_squared_error(p.objective, "`booster = boulevard`"));
  // With one tree per round, eta is capped at 1. With several parallel trees, dropout must be 0
  // and eta exactly 1, so eta 0.5 with num_parallel_tree 4 fails.
  if (p.num_parallel_tree <= 1) {
    KV_CHECK(boulevard_eta_at_most_one(p));
  } else {
    if (b.dropout != 0.0) {
      return fail(refuse("boulevard_dropout", "BRAT-P (`num_parallel_tree > 1`) leaves one tree per round out instead "
                                              "of dropping trees at random; must be 0"));
    }
    if (p.eta != 1.0) {
      return fail(refuse(
          "eta", "BRAT-P (`num_parallel_tree > 1`) has no learning rate; must be 1, got " + format_number(p.eta)));
    }
  }
  return linear_smoother_rules(p);
}

Status ebm_rules(const TrainingParams& p, const Ebm& e) {
  constexpr std::string_view fixed = "`booster = ebm` fixes every tree's features to its term";
  // Plain EBM rules come first; only the Boulevard EBM goes on to the Boulevard checks and the
  // base_score refusal.
  if (p.num_parallel_tree != 1) {
    return fail(refuse("num_parallel_tree", "`booster = ebm` grows one tree per term at a time; must be 1"));
  }
  if (auto key = sampled_columns(p)) return fail(refuse(*key, fmt::format("{}; must be 1", fixed)));
  if (!p.interaction_constraints.empty()) {
    return fail(refuse("interaction_constraints", fmt::format("{}; must be empty", fixed)));
  }
  if (p.linear_tree) return fail(refuse("linear_tree", "EBM shape functions need constant leaves"));
  if (penalised(p))
    return fail(refuse("toad_penalty_feature", "reuse penalties are not supported with `booster = ebm`"));
  if (p.process_type) {
    return fail(refuse("process_type", "`update` refreshes existing trees; EBM models are grown in one run"));
  }
  if (p.sampling_method != SamplingMethod::Uniform) {
    return fail(refuse("sampling_method", "`booster = ebm` samples rows uniformly (`subsample`)"));
  }
  // Without the boulevard flag, the EBM rules end here.
  if (!e.boulevard) return {};
  KV_CHECK(no_balanced_bagging_for_boulevard(p));
  KV_CHECK(unweighted_squared_error(p.objective, "`ebm_boulevard`"));
  KV_CHECK(boulevard_eta_at_most_one(p));
  // Any set base_score is refused, even one equal to the label mean.
  if (p.base_score) {
    return fail(refuse("base_score",
                       "the Boulevard EBM's centered terms leave the label mean as the intercept; leave it unset"));
  }
  return linear_smoother_rules(p);
}

}  // namespace

Status unweighted_squared_error(const objective::Objective& objective, std::string_view context) {
  // Only reg:squarederror with scale_pos_weight exactly 1 passes. A weight of 1.5 is reported with
  // its value, and any other objective is reported by its name.
  if (objective.kind() == ObjectiveKind::RegSquaredError) {
    const double weight = objective.get<objective::RegLoss>()->scale_pos_weight;
    if (weight == 1.0) return {};
    return fail(refuse("objective", fmt::format("{} supports `reg:squarederror` at `scale_pos_weight = 1` only, got "
                                                "`reg:squarederror` at `scale_pos_weight = {}`",
                                                context, format_number(weight))));
  }
  return fail(refuse("objective", fmt::format("{} supports `reg:squarederror` at `scale_pos_weight = 1` only, got `{}`",
                                              context, objective.name())));
}

Status TrainingParams::validate() const {
  const TrainingParams& p = *this;
  // Ranges are checked first, so every later rule may rely on them, for example on eta being above
  // 0.
  for (const RangeRule& rule : kRanges) {
    // A rule whose reader returns none is skipped, as for max_delta_step when it is not Bounded.
    if (const auto value = rule.value(p)) KV_CHECK(in_range(rule.key, rule.range, *value));
  }
  // Reuse penalties are checked right after the ranges, so these refusals come before every later
  // group of rules.
  if (penalised(p)) {
    if (is_gblinear(p)) {
      return fail(refuse("toad_penalty_feature", "reuse penalties need a tree booster (`gbtree` or `dart`)"));
    }
    if (extra_trees || path_smooth > 0.0 || is_symmetric(p)) {
      return fail(refuse("toad_penalty_feature", "reuse penalties are not supported with `extra_trees`, "
                                                 "`path_smooth`, or `grow_policy=symmetric`"));
    }
  }
  // Built without a GPU back end, so `metal` can never run.
  if (device != Device::Cpu)
    return fail(refuse("device", "`metal` requires building with the `metal` feature on macOS"));
  // An unset base_score passes; a set NaN or infinite value fails.
  if (base_score && !std::isfinite(*base_score)) return fail(refuse("base_score", "must be finite"));
  // A distribution objective with split_direction set needs multi-output trees; without
  // split_direction, any strategy passes.
  if (const auto* dist = objective.get<objective::DistObjective>(); dist && dist->split_direction && !multi_output(p)) {
    return fail(refuse("dist_split_direction",
                       "chooses the structure of shared trees and needs `multi_strategy=multi_output_tree`"));
  }
  if (const auto* custom = objective.get<objective::CustomObjective>();
      custom && objective::Objective::is_built_in_name(custom->name)) {
    return fail(refuse("objective", fmt::format("the custom loss is named `{}`, a built-in objective's name, as which "
                                                "a saved model would reload; rename the loss",
                                                custom->name)));
  }
  // Checked before the booster rules that compare num_parallel_tree with 1; both 0 and 65537 fail
  // here.
  if (num_parallel_tree < 1 || num_parallel_tree > kMaxParallelTrees) {
    return fail(
        refuse("num_parallel_tree", fmt::format("must be in [1, {}], got {}", kMaxParallelTrees, num_parallel_tree)));
  }
  // gblinear_rules runs only for gblinear. The groups after it run for every booster and test the
  // booster inside wherever it matters.
  if (is_gblinear(p)) KV_CHECK(gblinear_rules(p));
  KV_CHECK(tree_shape_rules(p));
  KV_CHECK(training_mode_rules(p));
  // Each bagging group runs only when its option is present, so query bagging reports before
  // balanced bagging.
  if (bagging_by_query) KV_CHECK(query_bagging_rules(p));
  if (balanced_bagging) KV_CHECK(balanced_bagging_rules(p));
  KV_CHECK(tree_option_rules(p));
  KV_CHECK(langevin_rules(p));
  // At most one of these two runs, since the variant holds exactly one booster.
  if (const auto* b = std::get_if<Boulevard>(&booster)) KV_CHECK(boulevard_rules(p, *b));
  if (const auto* e = std::get_if<Ebm>(&booster)) KV_CHECK(ebm_rules(p, *e));
  return {};
}

}  // namespace kelvara::config
