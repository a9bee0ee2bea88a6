// The flat form of a configuration: the reader (parse) reads every key written
// here back into the same settings, so keys that apply only under a switch are
// written only when the switch is on.
#include "config/xgboost/emit.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <type_traits>
#include <variant>

#include "config/json_text.hpp"
#include "config/params.hpp"
#include "config/xgboost/schema.hpp"
#include "error/number.hpp"
#include "objective/param_table.hpp"

namespace kelvara::config {
namespace {

using Json = nlohmann::json;
using xgboost::emit::json;
using metric::MetricKind;

Json numbers(const std::vector<double>& values) {
  Json out = Json::array();
  for (double v : values) out.push_back(json(v));
  return out;
}

// The flat name of a metric; a Tweedie metric keeps its full power so that the
// reader gets the same power back.
std::string flat_metric_name(const metric::EvalMetric& m) {
  if (const auto* power = m.get<metric::TweediePower>()) return "tweedie-nloglik@" + error::format_number(power->rho);
  return m.name();
}

using Pairs = std::vector<std::pair<std::string_view, Json>>;

// Adds a metric's parameter unless the same key already holds the same value;
// a different value cannot be written next to it.
Status add_metric_pair(Pairs& pairs, const metric::EvalMetric& m, std::string_view key, Json value) {
  for (const auto& [k, existing] : pairs) {
    if (k != key) continue;
    if (existing == value) return {};
    return fail(error::invalid_parameter(
        "eval_metric", fmt::format("`{}` reads `{}` = {} in XGBoost's flat form, which the configuration sets to {}",
                                   m.name(), key, compact_json(value), compact_json(existing))));
  }
  pairs.emplace_back(key, std::move(value));
  return {};
}

Status add_metric_pairs(Pairs& pairs, const metric::EvalMetric& m, const objective::Objective& objective) {
  switch (m.kind()) {
    case MetricKind::Mphe: return add_metric_pair(pairs, m, "huber_slope", json(m.get<metric::HuberSlope>()->slope));
    case MetricKind::Quantile:
      return add_metric_pair(pairs, m, "quantile_alpha", numbers(m.get<metric::Levels>()->levels));
    case MetricKind::Expectile:
      return add_metric_pair(pairs, m, "expectile_alpha", numbers(m.get<metric::Levels>()->levels));
    case MetricKind::AftNLogLik: {
      const auto* aft = m.get<metric::AftParams>();
      KV_CHECK(add_metric_pair(pairs, m, "aft_loss_distribution", Json(std::string(name(aft->distribution)))));
      return add_metric_pair(pairs, m, "aft_loss_distribution_scale", json(aft->scale));
    }
    case MetricKind::Nll:
    case MetricKind::Crps: {
      // The flat form takes the family from the `dist:*` objective.
      const auto family = m.get<metric::Family>()->family;
      const auto* dist = objective.get<objective::DistObjective>();
      if (dist && dist->family == family) return {};
      return fail(error::invalid_parameter(
          "eval_metric",
          fmt::format("`{}` of the `{}` family has no flat form with objective `{}` (XGBoost's form takes the family "
                      "from the `dist:*` objective)",
                      m.name(), objective::objective_name(family), objective.name())));
    }
    default: return {};
  }
}

// ---- the flat record of a configuration --------------------------------------

using xgboost::Flat;

static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(FlatBooster::Ebm), BoosterKind>, Ebm>);

// A field into the flat key of its name; an optional real without a value is
// written as 0, which reads back as none.
struct GivePart {
  template <class Value, class Kind>
  void operator()(std::optional<typename Kind::type>& key, const Value& value, Kind) const {
    key = value;
  }
  void operator()(std::optional<double>& key, const std::optional<double>& value, kinds::RealZeroNone) const {
    key = value.value_or(0.0);
  }
};

// Every key of switch `G` from the field of its name in `fields` (a setting
// or its builder).
template <KeyGroup G, class Fields>
void give_group(const Fields& fields, Flat& f) {
  for_each_part<G>(f, fields, GivePart{});
}

void booster_keys(const BoosterKind& booster, Flat& f) {
  f.booster = static_cast<FlatBooster>(booster.index());
  if (const auto* d = std::get_if<Dart>(&booster)) give_group<KeyGroup::Dart>(*d, f);
  if (const auto* b = std::get_if<Boulevard>(&booster)) give_group<KeyGroup::Boulevard>(BoulevardBuilder::of(*b), f);
  if (const auto* e = std::get_if<Ebm>(&booster)) {
    const EbmBuilder b = EbmBuilder::of(*e);
    give_group<KeyGroup::Ebm>(b, f);
    // The tolerance is read back only while early stopping is on.
    if (e->early_stopping_rounds > 0) give_group<KeyGroup::EbmStopping>(b, f);
  }
}

// The switches are written off as well as on; their fields only when on.
void switch_keys(const TrainingParams& p, Flat& f) {
  f.process_type = p.process_type ? FlatProcess::Update : FlatProcess::Default;
  if (p.process_type) f.refresh_leaf = *p.process_type;
  f.extra_trees = p.extra_trees.has_value();
  if (p.extra_trees) f.extra_seed = *p.extra_trees;
  f.linear_tree = p.linear_tree.has_value();
  if (p.linear_tree) f.linear_lambda = *p.linear_tree;
  f.use_quantized_grad = p.use_quantized_grad.has_value();
  if (p.use_quantized_grad) give_group<KeyGroup::Quantized>(*p.use_quantized_grad, f);
}

void sampling_keys(const TrainingParams& p, Flat& f) {
  // 0 reads back as unbounded; the default is left out.
  if (p.max_delta_step.kind() == MaxDeltaStep::Kind::Bounded) f.max_delta_step = p.max_delta_step.bound();
  if (p.max_delta_step.kind() == MaxDeltaStep::Kind::Unbounded) f.max_delta_step = 0.0;
  if (p.bagging_by_query) {
    f.bagging_by_query = true;
    f.subsample = *p.bagging_by_query;
  }
  if (p.balanced_bagging) {
    f.pos_bagging_fraction = p.balanced_bagging->pos_bagging_fraction;
    f.neg_bagging_fraction = p.balanced_bagging->neg_bagging_fraction;
  }
}

void langevin_keys(const TrainingParams& p, Flat& f) {
  // Written only with the record: posterior sampling alone switches Langevin
  // boosting on without it, and reading `langevin` back would add one.
  if (p.langevin) {
    f.langevin = true;
    if (p.langevin->diffusion_temperature) f.diffusion_temperature = *p.langevin->diffusion_temperature;
  }
  if (p.model_shrink) {
    f.model_shrink_rate = p.model_shrink->rate;
    f.model_shrink_mode = p.model_shrink->mode;
  } else if (p.langevin && !p.posterior_sampling) {
    // Keeps the reader from giving Langevin boosting its default shrinkage.
    f.model_shrink_rate = 0.0;
  }
}

// The keys that read back into `p`, but for the objective's parameters.
Flat flat_of(const TrainingParams& p) {
  Flat f;
#define KELVARA_FLAT_GIVE_PLAIN(key, kind, fallback, scope, ...) KELVARA_TRAINING_KEY_PLAIN_##scope(f.key = p.key;)
  KELVARA_TRAINING_KEYS(KELVARA_FLAT_GIVE_PLAIN)
#undef KELVARA_FLAT_GIVE_PLAIN
  booster_keys(p.booster, f);
  f.objective = p.objective.name();
  f.eval_metric.emplace();
  for (const auto& m : p.eval_metric) f.eval_metric->push_back(flat_metric_name(m));
  switch_keys(p, f);
  sampling_keys(p, f);
  langevin_keys(p, f);
  return f;
}

// ---- values by their kind -------------------------------------------------------

Json encode(double v, kinds::Real) { return json(v); }
Json encode(double v, kinds::RealZeroNone) { return json(v); }
// An unset value is left out: the reader takes absent as unset.
std::optional<Json> encode(const std::optional<double>& v, kinds::RealOrNull) {
  if (!v) return std::nullopt;
  return json(*v);
}
Json encode(std::uint64_t v, kinds::Count) { return v; }
Json encode(std::uint64_t v, kinds::Seed) { return v; }
Json encode(bool v, kinds::Flag) { return v; }
Json encode(const std::string& v, kinds::Text) { return v; }
template <class E>
Json encode(E v, kinds::Name<E>) {
  return std::string(name(v));
}
Json encode(const std::vector<double>& v, kinds::Reals) { return numbers(v); }
Json encode(const std::vector<std::string>& v, kinds::Texts) { return v; }
Json encode(const std::vector<Monotone>& v, kinds::Monotones) {
  Json out = Json::array();
  for (Monotone m : v) out.push_back(m == Monotone::Increasing ? 1 : m == Monotone::Decreasing ? -1 : 0);
  return out;
}
Json encode(const std::vector<std::vector<std::uint32_t>>& v, kinds::IndexLists) {
  Json out = Json::array();
  for (const auto& set : v) out.push_back(set);
  return out;
}

// Every key given in `f` with its value.
Json flat_json(const Flat& f) {
  Json out = Json::object();
#define KELVARA_FLAT_WRITE(key, kind, ...)                    \
  if (f.key) {                                                \
    if (std::optional<Json> value = encode(*f.key, kind{})) { \
      out[#key] = std::move(*value);                          \
    }                                                         \
  }
  KELVARA_TRAINING_KEYS(KELVARA_FLAT_WRITE)
#undef KELVARA_FLAT_WRITE
  return out;
}

}  // namespace

namespace xgboost::emit {

Json json(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

}  // namespace xgboost::emit

Result<Json> TrainingParams::to_xgboost() const {
  if (const auto* custom = objective.get<objective::CustomObjective>()) {
    return fail(error::invalid_parameter("objective",
                                         fmt::format("the custom loss `{}` has no XGBoost flat form", custom->name)));
  }
  KV_CHECK(validate());

  Pairs pairs;
  const auto parts = objective.parts();
  for (const auto& row : objective::OBJECTIVE_PARAMS) {
    if (!row.applies(objective)) continue;
    if (auto value = row.value(parts)) pairs.emplace_back(row.key, std::move(*value));
  }
  for (const auto& m : eval_metric) KV_CHECK(add_metric_pairs(pairs, m, objective));

  Json out = flat_json(flat_of(*this));
  for (auto& [key, value] : pairs) out[std::string(key)] = std::move(value);
  return out;
}

}  // namespace kelvara::config
