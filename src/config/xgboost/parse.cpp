#include "config/xgboost/parse.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <expected>

#include "error/alloc.hpp"
#include "check/check.hpp"
#include "config/json_text.hpp"
#include "error/number.hpp"
#include "error/quote.hpp"
#include "objective/enum_names.hpp"
#include "objective/param_table.hpp"

namespace kelvara::config::xgboost {
namespace {

using Json = nlohmann::json;
using error::format_number;
using error::invalid_parameter;
using objective::describe_json;

// A decoding result: the value, or the decoder's refusal text.
template <class T>
using Decoded = std::expected<T, std::string>;

std::unexpected<std::string> invalid_type(const Json& v, std::string_view expected) {
  return std::unexpected(fmt::format("invalid type: {}, expected {}", describe_json(v), expected));
}
std::unexpected<std::string> invalid_value(const Json& v, std::string_view expected) {
  return std::unexpected(fmt::format("invalid value: {}, expected {}", describe_json(v), expected));
}

// ---- decoding one value by its kind -------------------------------------

Decoded<double> decode_f64(const Json& v) {
  if (v.is_number_float()) return v.get<double>();
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  return invalid_type(v, "f64");
}

// A non-negative integer; `word` names the wanted type.
Decoded<std::uint64_t> decode_unsigned(const Json& v, std::string_view word) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < 0) return invalid_value(v, word);
    return static_cast<std::uint64_t>(i);
  }
  return invalid_type(v, word);
}

Decoded<std::string> decode_string(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return invalid_type(v, "a string");
}

template <class T, class Element>
Decoded<std::vector<T>> decode_list(const Json& v, Element&& element) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.size());
  for (const Json& item : v) {
    auto decoded = element(item);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    out.push_back(std::move(*decoded));
  }
  return out;
}

Decoded<double> decode(const Json& v, kinds::Real) { return decode_f64(v); }
Decoded<double> decode(const Json& v, kinds::RealZeroNone) { return decode_f64(v); }
Decoded<std::optional<double>> decode(const Json& v, kinds::RealOrNull) {
  if (v.is_null()) return std::optional<double>();
  auto d = decode_f64(v);
  if (!d) return std::unexpected(std::move(d.error()));
  return std::optional<double>(*d);
}
Decoded<std::uint64_t> decode(const Json& v, kinds::Count) { return decode_unsigned(v, "usize"); }
Decoded<std::uint64_t> decode(const Json& v, kinds::Seed) { return decode_unsigned(v, "u64"); }
Decoded<bool> decode(const Json& v, kinds::Flag) {
  if (v.is_boolean()) return v.get<bool>();
  return invalid_type(v, "a boolean");
}
Decoded<std::string> decode(const Json& v, kinds::Text) { return decode_string(v); }
template <class E>
Decoded<E> decode(const Json& v, kinds::Name<E>) {
  return objective::decode<E>(v);
}
Decoded<std::vector<double>> decode(const Json& v, kinds::Reals) { return decode_list<double>(v, decode_f64); }
Decoded<std::vector<std::string>> decode(const Json& v, kinds::Texts) {
  return decode_list<std::string>(v, decode_string);
}
Decoded<std::vector<Monotone>> decode(const Json& v, kinds::Monotones) {
  return decode_list<Monotone>(v, [](const Json& item) { return objective::decode<Monotone>(item); });
}
Decoded<std::vector<std::vector<std::uint32_t>>> decode(const Json& v, kinds::IndexLists) {
  auto index = [](const Json& item) -> Decoded<std::uint32_t> {
    auto u = decode_unsigned(item, "u32");
    if (!u) return std::unexpected(std::move(u.error()));
    if (*u > 0xFFFFFFFFull) return invalid_value(item, "u32");
    return static_cast<std::uint32_t>(*u);
  };
  return decode_list<std::vector<std::uint32_t>>(
      v, [&index](const Json& inner) { return decode_list<std::uint32_t>(inner, index); });
}

std::string unknown_field(std::string_view key) {
  std::string out = fmt::format("unknown field `{}`, expected one of ", key);
  for (std::size_t i = 0; i < kFlatKeys.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", kFlatKeys[i]);
  }
  return out;
}

// ---- normalisation --------------------------------------------------------

bool unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Length of the white-space character ending at `end` (0 when there is none).
std::size_t space_before(std::string_view s, std::size_t end) {
  std::size_t start = end;
  while (start > 0 && (static_cast<unsigned char>(s[start - 1]) & 0xC0) == 0x80 && end - start < 3) --start;
  if (start > 0) --start;
  std::string_view ch = s.substr(start, end - start);
  std::uint32_t cp = 0;
  const auto b = static_cast<unsigned char>(ch[0]);
  if (ch.size() == 1 && b < 0x80) {
    cp = b;
  } else if (ch.size() == 2 && (b >> 5) == 0x6) {
    cp = ((b & 0x1F) << 6) | (ch[1] & 0x3F);
  } else if (ch.size() == 3 && (b >> 4) == 0xE) {
    cp = ((b & 0x0F) << 12) | ((ch[1] & 0x3F) << 6) | (ch[2] & 0x3F);
  } else {
    return 0;
  }
  return unicode_space(cp) ? ch.size() : 0;
}

// Length of the white-space character starting at `begin` (0 when there is none).
std::size_t space_after(std::string_view s, std::size_t begin) {
  const auto b = static_cast<unsigned char>(s[begin]);
  const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 0;
  if (len == 0 || begin + len > s.size()) return 0;
  return space_before(s, begin + len) == len ? len : 0;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t n = space_after(s, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t n = space_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

std::optional<std::int64_t> read_i64(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return std::nullopt;
  }
  if (text.empty() || text == "-") return std::nullopt;
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// "(1,0,-1)" and "1, 0, -1" become the list of those integers.
Result<Json> monotone_list_from_text(std::string_view whole) {
  std::string_view rest = trim(whole);
  while (!rest.empty() && rest.front() == '(') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == ')') rest.remove_suffix(1);
  Json out = Json::array();
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view piece = trim(rest.substr(0, comma));
    if (!piece.empty()) {
      const auto value = read_i64(piece);
      if (!value) {
        return fail(invalid_parameter("monotone_constraints",
                                      fmt::format("bad entry `{}` in {}", piece, error::quoted(whole))));
      }
      out.push_back(*value);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

Result<Json> monotone_names(Json list) {
  for (Json& entry : list) {
    if (entry.is_string()) continue;
    std::optional<std::int64_t> i;
    if (entry.is_number_unsigned()) {
      if (entry.get<std::uint64_t>() <= 1) i = static_cast<std::int64_t>(entry.get<std::uint64_t>());
    } else if (entry.is_number_integer()) {
      i = entry.get<std::int64_t>();
    }
    if (!i || *i < -1 || *i > 1) {
      return fail(invalid_parameter("monotone_constraints", "entries must be -1, 0 or 1, got " + compact_json(entry)));
    }
    entry = std::string(name(*i == -1 ? Monotone::Decreasing : *i == 0 ? Monotone::None : Monotone::Increasing));
  }
  return list;
}

// ---- objective and metrics --------------------------------------------------

// A flat key given sets its parameter; an unset one leaves the default, or
// leaves an optional parameter unset.
template <class T>
void take(T& part, const std::optional<T>& given) {
  if (given) part = *given;
}
template <class T>
void take(std::optional<T>& part, const std::optional<T>& given) {
  part = given;
}

// Every objective parameter is a flat key of the same type.
#define KELVARA_FLAT_KEY_HOLDS_PARAM(field, type, fallback, scope, ...)                  \
  KELVARA_OBJECTIVE_PARAM_IN_PARTS_##scope(                                              \
      static_assert(std::is_same_v<decltype(Flat::field), std::optional<type>>, #field);)
KELVARA_OBJECTIVE_PARAMS(KELVARA_FLAT_KEY_HOLDS_PARAM)
#undef KELVARA_FLAT_KEY_HOLDS_PARAM

objective::ObjectiveParts parts_of(const Flat& f) {
  objective::ObjectiveParts parts;
#define KELVARA_FLAT_TO_PART(field, type, fallback, scope, ...) \
  KELVARA_OBJECTIVE_PARAM_IN_PARTS_##scope(take(parts.field, f.field);)
  KELVARA_OBJECTIVE_PARAMS(KELVARA_FLAT_TO_PART)
#undef KELVARA_FLAT_TO_PART
  return parts;
}

// ---- keys that apply only with another setting ------------------------------

struct OnlyWith {
  std::string_view key;
  bool (*holds)(const Flat&);
  std::string_view condition;
};

bool booster_is(const Flat& f, FlatBooster b) { return f.booster.value_or(FlatBooster::Gbtree) == b; }

constexpr std::array<OnlyWith, 19> kOnlyWith{{
    {"rate_drop", [](const Flat& f) { return booster_is(f, FlatBooster::Dart); }, "`booster=dart`"},
    {"skip_drop", [](const Flat& f) { return booster_is(f, FlatBooster::Dart); }, "`booster=dart`"},
    {"one_drop", [](const Flat& f) { return booster_is(f, FlatBooster::Dart); }, "`booster=dart`"},
    {"boulevard_dropout", [](const Flat& f) { return booster_is(f, FlatBooster::Boulevard); }, "`booster=boulevard`"},
    {"boulevard_truncation", [](const Flat& f) { return booster_is(f, FlatBooster::Boulevard); },
     "`booster=boulevard`"},
    {"ebm_interactions", [](const Flat& f) { return booster_is(f, FlatBooster::Ebm); }, "`booster=ebm`"},
    {"ebm_outer_bags", [](const Flat& f) { return booster_is(f, FlatBooster::Ebm); }, "`booster=ebm`"},
    {"ebm_bag_fraction", [](const Flat& f) { return booster_is(f, FlatBooster::Ebm); }, "`booster=ebm`"},
    {"ebm_boulevard", [](const Flat& f) { return booster_is(f, FlatBooster::Ebm); }, "`booster=ebm`"},
    {"ebm_early_stopping_rounds", [](const Flat& f) { return booster_is(f, FlatBooster::Ebm); }, "`booster=ebm`"},
    {"ebm_early_stopping_tolerance", [](const Flat& f) { return f.ebm_early_stopping_rounds.value_or(0) != 0; },
     "`ebm_early_stopping_rounds > 0`"},
    {"refresh_leaf", [](const Flat& f) { return f.process_type == FlatProcess::Update; }, "`process_type=update`"},
    {"extra_seed", [](const Flat& f) { return f.extra_trees.value_or(false); }, "`extra_trees=true`"},
    {"linear_lambda", [](const Flat& f) { return f.linear_tree.value_or(false); }, "`linear_tree=true`"},
    {"num_grad_quant_bins", [](const Flat& f) { return f.use_quantized_grad.value_or(false); },
     "`use_quantized_grad=true`"},
    {"stochastic_rounding", [](const Flat& f) { return f.use_quantized_grad.value_or(false); },
     "`use_quantized_grad=true`"},
    {"quant_train_renew_leaf", [](const Flat& f) { return f.use_quantized_grad.value_or(false); },
     "`use_quantized_grad=true`"},
    {"diffusion_temperature", [](const Flat& f) { return f.langevin.value_or(false); }, "`langevin=true`"},
    {"model_shrink_mode", [](const Flat& f) { return f.model_shrink_rate && *f.model_shrink_rate != 0.0; },
     "a `model_shrink_rate` other than 0"},
}};

Status only_with(const Flat& f) {
  for (const OnlyWith& rule : kOnlyWith) {
    if (f.is_set(rule.key) && !rule.holds(f)) {
      return fail(invalid_parameter(rule.key, fmt::format("applies only with {}", rule.condition)));
    }
  }
  return {};
}

// ---- grouped settings -------------------------------------------------------

Result<BoosterKind> booster_of(const Flat& f) {
  switch (f.booster.value_or(FlatBooster::Gbtree)) {
    case FlatBooster::Gbtree: return Gbtree{};
    case FlatBooster::Gblinear: return Gblinear{};
    case FlatBooster::Dart:
      return KV_TRY((DartBuilder{f.rate_drop.value_or(0.0), f.skip_drop.value_or(0.0), f.one_drop.value_or(false)}
                         .build()));
    case FlatBooster::Boulevard: {
      BoulevardBuilder b;
      b.boulevard_dropout = f.boulevard_dropout.value_or(0.0);
      if (f.boulevard_truncation && *f.boulevard_truncation != 0.0) b.boulevard_truncation = *f.boulevard_truncation;
      return KV_TRY(b.build());
    }
    case FlatBooster::Ebm: {
      EbmBuilder b;
      b.ebm_interactions = f.ebm_interactions.value_or(0);
      b.ebm_outer_bags = f.ebm_outer_bags.value_or(1);
      b.ebm_bag_fraction = f.ebm_bag_fraction.value_or(1.0);
      b.ebm_boulevard = f.ebm_boulevard.value_or(false);
      if (f.ebm_early_stopping_rounds.value_or(0) != 0) {
        const double tolerance = f.ebm_early_stopping_tolerance.value_or(1e-5);
        if (!std::isfinite(tolerance)) {
          return fail(invalid_parameter("ebm_early_stopping_tolerance", "must be finite, got " + format_number(tolerance)));
        }
        b.ebm_early_stopping_rounds = *f.ebm_early_stopping_rounds;
        b.ebm_early_stopping_tolerance = tolerance;
      }
      return KV_TRY(b.build());
    }
  }
  return Gbtree{};
}

constexpr double kDefaultLangevinShrink = 0.001;

}  // namespace

Result<Json> normalize(std::string_view key, Json value) try {
  if (key == "eval_metric" && value.is_string()) return Json::array({std::move(value)});
  if ((key == "quantile_alpha" || key == "expectile_alpha") && value.is_number()) {
    return Json::array({std::move(value)});
  }
  if (key == "monotone_constraints") {
    if (value.is_string()) return monotone_names(KV_TRY(monotone_list_from_text(value.get_ref<const std::string&>())));
    if (value.is_array()) return monotone_names(std::move(value));
  }
  if (key == "interaction_constraints" && value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    auto read = read_json(text);
    if (!read) {
      return fail(invalid_parameter("interaction_constraints", fmt::format("{} is not a list of index lists: {}",
                                                                           error::quoted(text),
                                                                           read.error().display())));
    }
    return std::move(*read);
  }
  return value;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<Flat> flat_from(std::string_view error_name, Json mapping) try {
  if (!mapping.is_object()) return fail(invalid_parameter(error_name, invalid_type(mapping, "struct Flat").error()));
  Flat flat;
  for (auto& [key, value] : mapping.items()) {
    std::optional<std::string> refused;
    bool known = false;
#define KELVARA_FLAT_DECODE(name, kind)                               \
  if (!known && key == #name) {                                       \
    known = true;                                                     \
    auto decoded = decode(value, kind{});                             \
    if (decoded) {                                                    \
      flat.name = std::move(*decoded);                                \
    } else {                                                          \
      refused = std::move(decoded.error());                           \
    }                                                                 \
  }
    KELVARA_FLAT_KEYS(KELVARA_FLAT_DECODE)
#undef KELVARA_FLAT_DECODE
    if (!known) refused = unknown_field(key);
    if (refused) return fail(invalid_parameter(error_name, std::move(*refused)));
  }
  return flat;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<ObjectiveAndMetrics> objective_and_metrics(const Flat& f) {
  const auto parts = parts_of(f);
  const std::string name = f.objective.value_or("reg:squarederror");
  auto found = KV_TRY(objective::Objective::from_parts(name, parts));
  if (!found) return fail(error::UnknownName{"objective", name, std::nullopt});
  objective::Objective objective = std::move(*found);

  static const std::vector<std::string> kNoMetrics;
  const auto& names = f.eval_metric ? *f.eval_metric : kNoMetrics;
  for (const auto& row : objective::OBJECTIVE_PARAMS) {
    if (row.applies(objective)) continue;
    // A metric named exactly as the row says reads the key too.
    const bool read_by_metric = !row.metric.empty() && std::ranges::find(names, row.metric) != names.end();
    if (!read_by_metric && f.is_set(row.key)) {
      return fail(invalid_parameter(row.key, fmt::format("applies only to {}; nothing reads it with objective `{}`",
                                                         row.applies_to, objective.name())));
    }
  }

  std::optional<objective::DistFamily> family;
  if (const auto* dist = objective.get<objective::DistObjective>()) family = dist->family;
  std::vector<metric::EvalMetric> metrics;
  metrics.reserve(names.size());
  for (const auto& metric : names) metrics.push_back(KV_TRY(metric::EvalMetric::parse(metric, parts, family)));
  return ObjectiveAndMetrics{std::move(objective), std::move(metrics)};
}

Result<TrainingParams> Flat::assemble() && try {
  const Flat& f = *this;
  TrainingParams p;
  auto [objective, metrics] = KV_TRY(objective_and_metrics(f));
  p.objective = std::move(objective);
  p.eval_metric = std::move(metrics);
  KV_CHECK(only_with(f));
  p.booster = KV_TRY(booster_of(f));

  if (f.process_type == FlatProcess::Update) p.process_type = f.refresh_leaf.value_or(true);
  if (f.extra_trees.value_or(false)) p.extra_trees = f.extra_seed.value_or(6);
  if (f.linear_tree.value_or(false)) {
    const double lambda = f.linear_lambda.value_or(0.0);
    KV_CHECK(check::non_negative("linear_lambda", lambda));
    p.linear_tree = lambda;
  }
  if (f.use_quantized_grad.value_or(false)) {
    const std::uint64_t bins = f.num_grad_quant_bins.value_or(4);
    if (bins < 2 || bins > 127) {
      return fail(invalid_parameter("num_grad_quant_bins", fmt::format("must be in [2, 127], got {}", bins)));
    }
    p.use_quantized_grad =
        QuantizedGrad{bins, f.stochastic_rounding.value_or(true), f.quant_train_renew_leaf.value_or(false)};
  }
  if (f.pos_bagging_fraction || f.neg_bagging_fraction) {
    const double pos = f.pos_bagging_fraction.value_or(1.0);
    const double neg = f.neg_bagging_fraction.value_or(1.0);
    if (!(pos == 1.0 && neg == 1.0)) p.balanced_bagging = KV_TRY(BalancedBagging::make(pos, neg));
  }
  p.subsample = f.subsample.value_or(1.0);
  if (f.bagging_by_query.value_or(false)) {
    const double fraction = p.subsample;
    if (fraction >= 1.0) {
      return fail(invalid_parameter(
          "bagging_by_query",
          "needs `subsample` < 1, the fraction of queries kept each round, got " + format_number(fraction)));
    }
    if (!(fraction > 0.0 && fraction < 1.0)) {
      return fail(invalid_parameter("bagging_by_query",
                                    "the fraction of queries kept must be in (0, 1), got " + format_number(fraction)));
    }
    p.bagging_by_query = fraction;
    p.subsample = 1.0;
  }

  const bool posterior = f.posterior_sampling.value_or(false);
  const auto shrink_mode = f.model_shrink_mode.value_or(ModelShrinkMode::Constant);
  if (posterior) {
    if (f.langevin == false) {
      return fail(invalid_parameter("langevin",
                                    "`posterior_sampling` requires Langevin boosting; leave `langevin` unset or true"));
    }
    if (f.model_shrink_rate) {
      return fail(invalid_parameter("model_shrink_rate",
                                    "is derived by `posterior_sampling` (constant, 1 / (2 * rows)); leave it unset"));
    }
  }
  if (f.langevin.value_or(false)) {
    Langevin langevin;
    if (f.diffusion_temperature) {
      const double t = *f.diffusion_temperature;
      if (!(std::isfinite(t) && t > 0.0)) {
        return fail(invalid_parameter("diffusion_temperature", "must be > 0, got " + format_number(t)));
      }
      langevin.diffusion_temperature = t;
    }
    p.langevin = langevin;
    if (f.model_shrink_rate) {
      if (*f.model_shrink_rate != 0.0) p.model_shrink = KV_TRY(ModelShrink::make(shrink_mode, *f.model_shrink_rate));
    } else if (!posterior) {
      // Langevin boosting shrinks the model by default.
      p.model_shrink = KV_TRY(ModelShrink::make(ModelShrinkMode::Constant, kDefaultLangevinShrink));
    }
  } else if (f.model_shrink_rate && *f.model_shrink_rate != 0.0) {
    p.model_shrink = KV_TRY(ModelShrink::make(shrink_mode, *f.model_shrink_rate));
  }
  p.posterior_sampling = posterior;

  p.nthread = f.nthread.value_or(0);
  p.seed = f.seed.value_or(0);
  p.device = f.device.value_or(Device::Cpu);
  if (f.base_score) p.base_score = *f.base_score;
  p.eta = f.eta.value_or(0.3);
  p.gamma = f.gamma.value_or(0.0);
  p.max_depth = f.max_depth.value_or(6);
  p.max_leaves = f.max_leaves.value_or(0);
  p.min_child_weight = f.min_child_weight.value_or(1.0);
  if (f.max_delta_step && *f.max_delta_step) {
    const double step = **f.max_delta_step;
    p.max_delta_step = step == 0.0 ? MaxDeltaStep::unbounded() : MaxDeltaStep::bounded(step);
  }
  p.colsample_bytree = f.colsample_bytree.value_or(1.0);
  p.colsample_bylevel = f.colsample_bylevel.value_or(1.0);
  p.colsample_bynode = f.colsample_bynode.value_or(1.0);
  p.lambda = f.lambda.value_or(1.0);
  p.alpha = f.alpha.value_or(0.0);
  p.tree_method = f.tree_method.value_or(TreeMethod::Auto);
  p.grow_policy = f.grow_policy.value_or(GrowPolicy::Depthwise);
  p.max_bin = f.max_bin.value_or(256);
  if (f.monotone_constraints) p.monotone_constraints = std::move(*this->monotone_constraints);
  if (f.interaction_constraints) p.interaction_constraints = std::move(*this->interaction_constraints);
  p.num_parallel_tree = f.num_parallel_tree.value_or(1);
  p.sampling_method = f.sampling_method.value_or(SamplingMethod::Uniform);
  p.multi_strategy = f.multi_strategy.value_or(MultiStrategy::OneOutputPerTree);
  p.path_smooth = f.path_smooth.value_or(0.0);
  p.toad_penalty_feature = f.toad_penalty_feature.value_or(0.0);
  p.toad_penalty_threshold = f.toad_penalty_threshold.value_or(0.0);
  return p;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<TrainingParams> Flat::into_params() && {
  TrainingParams p = KV_TRY(std::move(*this).assemble());
  KV_CHECK(p.validate());
  return p;
}

}  // namespace kelvara::config::xgboost
