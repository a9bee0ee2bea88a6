#include "model/io/xgboost/objective_block.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "config/json_text.hpp"
#include "objective/construct.hpp"
#include "objective/distributional/family.hpp"

namespace kelvara::model::xgboost {
namespace {

using objective::ObjectiveKind;

// The pair count XGBoost stores when none was set.
constexpr std::uint64_t kUnsetPairCount = 4294967295u;
// Above this many outputs a single base-score entry is refused.
constexpr std::size_t kMaxRepeatedBaseScore = 65536;

template <class T>
std::string positional(T value) {
  // Fixed notation of the largest f64 needs 309 digits before the point.
  std::array<char, 400> buffer;
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  return std::string(buffer.data(), ec == std::errc{} ? end : buffer.data());
}

std::string alpha_text(std::span<const double> levels) {
  std::string out = "[";
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (i) out += ',';
    out += real_text(static_cast<float>(levels[i]));
  }
  return out + "]";
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

KelvaraError invalid_value(std::string_view key, const Json& value) {
  return error::model_format(fmt::format("invalid `{}` {}", key, config::compact_json(value)));
}

std::optional<std::vector<double>> read_alpha_list(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string text(trim(value.get_ref<const std::string&>()));
  if (text.size() >= 2 && text.front() == '(' && text.back() == ')') {
    text = "[" + text.substr(1, text.size() - 2) + "]";
  }
  auto parsed = config::read_json(text);
  if (!parsed) return std::nullopt;
  std::vector<double> levels;
  if (parsed->is_number()) {
    levels.push_back(parsed->get<double>());
  } else if (parsed->is_array()) {
    for (const Json& element : *parsed) {
      if (!element.is_number()) return std::nullopt;
      levels.push_back(element.get<double>());
    }
  } else {
    return std::nullopt;
  }
  for (double& level : levels) level = static_cast<double>(static_cast<float>(level));
  return levels;
}

std::optional<objective::AftDistribution> distribution_name(std::string_view text) {
  for (std::size_t i = 0; i < objective::kAftDistributionNames.size(); ++i) {
    if (text == objective::kAftDistributionNames[i]) return static_cast<objective::AftDistribution>(i);
  }
  return std::nullopt;
}

std::optional<objective::AftDistribution> read_distribution(const Json& value) {
  if (value.is_string()) return distribution_name(value.get_ref<const std::string&>());
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    return distribution_name(value.begin().key());
  }
  return std::nullopt;
}

// A base-score entry as the nearest f32 (not through an f64, which could
// round twice).
std::optional<float> base_score_entry(std::string_view piece) {
  const auto as_double = numeric_text(piece);
  if (!as_double) return std::nullopt;
  const std::string_view body = piece.front() == '+' ? piece.substr(1) : piece;
  float x = 0.0f;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), x);
  if (ec == std::errc{} && end == body.data() + body.size()) return x;
  // Out of the f32 range: the f64 narrows to the infinity or zero it means.
  return static_cast<float>(*as_double);
}

}  // namespace

std::string real_text(double value) { return positional(value); }
std::string real_text(float value) { return positional(value); }

Json objective_to_json(const ModelObjective& model_objective, double max_delta_step) {
  Json out = Json::object();
  out["name"] = model_objective.name();
  const objective::Objective* obj = model_objective.objective();
  if (!obj) return out;
  const auto put = [&out](const char* block, Json entries) { out[block] = std::move(entries); };
  switch (obj->kind()) {
    case ObjectiveKind::RegSquaredError:
    case ObjectiveKind::RegLogistic:
    case ObjectiveKind::BinaryLogistic:
    case ObjectiveKind::BinaryLogitRaw:
    case ObjectiveKind::RegGamma:
      put("reg_loss_param", {{"scale_pos_weight", real_text(obj->get<objective::RegLoss>()->scale_pos_weight)}});
      break;
    case ObjectiveKind::RegPseudoHuberError:
      put("pseudo_huber_param", {{"huber_slope", real_text(obj->get<objective::PseudoHuber>()->huber_slope)}});
      break;
    case ObjectiveKind::RegQuantileError:
      put("quantile_loss_param", {{"quantile_alpha", alpha_text(obj->get<objective::Quantiles>()->levels)}});
      break;
    case ObjectiveKind::RegExpectileError:
      put("expectile_loss_param", {{"expectile_alpha", alpha_text(obj->get<objective::Expectiles>()->levels)}});
      break;
    case ObjectiveKind::MultiSoftmax:
    case ObjectiveKind::MultiSoftprob:
      put("softmax_multiclass_param",
          {{"num_class", std::to_string(obj->get<objective::Multiclass>()->num_class)}});
      break;
    case ObjectiveKind::CountPoisson:
      put("poisson_regression_param", {{"max_delta_step", real_text(max_delta_step)}});
      break;
    case ObjectiveKind::RegTweedie:
      put("tweedie_regression_param",
          {{"tweedie_variance_power", real_text(obj->get<objective::Tweedie>()->variance_power)}});
      break;
    case ObjectiveKind::RankPairwise:
    case ObjectiveKind::RankNdcg:
    case ObjectiveKind::RankMap:
      // Fixed entries: kelvara's ranking losses have no such settings.
      put("lambdarank_param",
          {{"lambdarank_bias_norm", "1"},
           {"lambdarank_normalization", "1"},
           {"lambdarank_num_pair_per_sample",
            std::to_string(obj->get<objective::LambdaRank>()->num_pair_per_sample)},
           {"lambdarank_pair_method", "topk"},
           {"lambdarank_score_normalization", "1"},
           {"lambdarank_unbiased", "0"},
           {"ndcg_exp_gain", "1"}});
      break;
    case ObjectiveKind::SurvivalAft: {
      const auto* aft = obj->get<objective::Aft>();
      put("aft_loss_param",
          {{"aft_loss_distribution", std::string(objective::kAftDistributionNames[static_cast<std::size_t>(
                                         aft->distribution)])},
           {"aft_loss_distribution_scale", real_text(aft->scale)}});
      break;
    }
    default: break;  // no block
  }
  return out;
}

Result<const Json*> objective_param(const Json& object, std::string_view block, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto b = object.find(block);
  if (b == object.end()) return nullptr;
  if (!b->is_object()) {
    return fail(error::model_format(
        fmt::format("objective parameter block `{}` is not an object: {}", block, config::compact_json(*b))));
  }
  const auto v = b->find(key);
  return v == b->end() ? nullptr : &*v;
}

Result<StoredObjectiveParams> objective_params_from_json(std::string_view name, const Json* object) {
  StoredObjectiveParams out = StoredObjectiveParams::defaults_for(name);
  if (!object) return out;
  const auto real = [object](const char* block, const char* key, double& field) -> Status {
    const Json* v = KV_TRY(objective_param(*object, block, key));
    if (!v) return {};
    const auto x = scalar_f64(*v);
    if (!x) return fail(invalid_value(key, *v));
    field = *x;
    return {};
  };
  KV_CHECK(real("reg_loss_param", "scale_pos_weight", out.scale_pos_weight));
  KV_CHECK(real("poisson_regression_param", "max_delta_step", out.max_delta_step));
  KV_CHECK(real("tweedie_regression_param", "tweedie_variance_power", out.tweedie_variance_power));
  KV_CHECK(real("pseudo_huber_param", "huber_slope", out.huber_slope));
  KV_CHECK(real("aft_loss_param", "aft_loss_distribution_scale", out.aft_loss_distribution_scale));

  if (const Json* v = KV_TRY(objective_param(*object, "lambdarank_param", "lambdarank_num_pair_per_sample"))) {
    const auto n = scalar_count(*v);
    if (!n) return fail(invalid_value("lambdarank_num_pair_per_sample", *v));
    if (*n != kUnsetPairCount) out.lambdarank_num_pair_per_sample = *n;
  }
  const auto alphas = [object](const char* block, const char* key, std::vector<double>& field) -> Status {
    const Json* v = KV_TRY(objective_param(*object, block, key));
    if (!v) return {};
    auto levels = read_alpha_list(*v);
    if (!levels) return fail(invalid_value(key, *v));
    field = std::move(*levels);
    return {};
  };
  KV_CHECK(alphas("quantile_loss_param", "quantile_alpha", out.quantile_alpha));
  KV_CHECK(alphas("expectile_loss_param", "expectile_alpha", out.expectile_alpha));
  if (const Json* v = KV_TRY(objective_param(*object, "aft_loss_param", "aft_loss_distribution"))) {
    const auto d = read_distribution(*v);
    if (!d) return fail(invalid_value("aft_loss_distribution", *v));
    out.aft_loss_distribution = *d;
  }
  return out;
}

Result<std::shared_ptr<const objective::Loss>> build_objective(const ModelObjective& model_objective,
                                                               std::size_t n_targets, double max_delta_step) {
  const objective::Objective* obj = model_objective.objective();
  if (!obj) return std::shared_ptr<const objective::Loss>();
  objective::LossBuildContext context;
  context.n_targets = n_targets;
  context.max_delta_step = max_delta_step;
  context.seed = 0;
  auto loss = obj->build_loss(context);
  if (loss) return std::move(*loss);
  const std::string inner = loss.error().display();
  if (n_targets > 1) return fail(error::model_format(fmt::format("`num_target` {}: {}", n_targets, inner)));
  return fail(error::model_format(fmt::format("objective `{}`: {}", model_objective.name(), inner)));
}

std::string format_base_score(std::span<const float> intercepts, const objective::Loss& loss) {
  std::vector<float> values(intercepts.begin(), intercepts.end());
  if (loss.name() != "multi:softprob" && loss.name() != "multi:softmax") loss.margins_to_probs(values);
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += real_text(values[i]);
  }
  return out + "]";
}

Result<std::vector<float>> parse_base_score(std::string_view text, const objective::Loss* loss,
                                            std::size_t n_outputs) {
  const auto invalid = [text] { return fail(error::model_format(fmt::format("invalid `base_score` `{}`", text))); };
  const std::string_view trimmed = trim(text);
  if (trimmed.size() < 2 || trimmed.front() != '[' || trimmed.back() != ']') return invalid();
  const std::string_view inner = trimmed.substr(1, trimmed.size() - 2);
  std::vector<float> values;
  for (std::size_t start = 0;;) {
    const std::size_t comma = inner.find(',', start);
    const std::string_view piece = trim(inner.substr(start, comma == std::string_view::npos ? inner.npos : comma - start));
    const auto x = piece.empty() ? std::nullopt : base_score_entry(piece);
    if (!x) return invalid();
    values.push_back(*x);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (values.size() == 1) {
    if (n_outputs > kMaxRepeatedBaseScore) {
      return fail(error::model_format(
          fmt::format("`base_score` has one entry for {} outputs; above {} outputs it must list one entry per output",
                      n_outputs, kMaxRepeatedBaseScore)));
    }
    values.assign(n_outputs, values.front());
  } else if (values.size() != n_outputs) {
    return fail(
        error::model_format(fmt::format("`base_score` has {} entries for {} outputs", values.size(), n_outputs)));
  }
  if (loss) loss->probs_to_margins(values);
  return values;
}

}  // namespace kelvara::model::xgboost
