/*
 * Turns objective names and parameter sets into Objective values, each a kind tag paired with a
 * payload variant, where the kind fixes which payload type is valid. from_parts resolves a name,
 * trying distributional families first and then the built-in name table, whose index is the tag,
 * and validates the parameter through the payload's make. from_payload accepts an already built
 * payload only when its type matches the kind. parts maps a payload back to flat parameters, and
 * equality compares the tag and then the payload.
 */
#include "objective/objective.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

namespace kelvara::objective {
namespace {

using K = ObjectiveKind;

// Which payload each built-in tag carries.
template <class T>
bool carries(K kind) {
  switch (kind) {
    case K::RegSquaredError:
    case K::RegLogistic:
    case K::BinaryLogistic:
    case K::BinaryLogitRaw:
    // These five regression and binary kinds share one payload type, so payload checks cannot tell
    // them apart; only the tag does.
    case K::RegGamma: return std::is_same_v<T, RegLoss>;
    case K::RegPseudoHuberError: return std::is_same_v<T, PseudoHuber>;
    case K::RegQuantileError: return std::is_same_v<T, Quantiles>;
    case K::RegExpectileError: return std::is_same_v<T, Expectiles>;
    case K::MultiSoftmax:
    case K::MultiSoftprob: return std::is_same_v<T, Multiclass>;
    case K::RegTweedie: return std::is_same_v<T, Tweedie>;
    case K::RankPairwise:
    case K::RankNdcg:
    case K::RankMap: return std::is_same_v<T, LambdaRank>;
    case K::SurvivalAft: return std::is_same_v<T, Aft>;
    case K::Dist: return std::is_same_v<T, DistObjective>;
    // Custom matches no payload, so from_payload never builds a custom objective; that has to go
    // through Objective::custom.
    case K::Custom: return false;
    // Kinds not listed take no parameter and carry only the empty monostate.
    default: return std::is_same_v<T, std::monostate>;
  }
}

bool same_levels(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Written as !(a == b) so that a NaN level never equals anything. For example, {0.5, NaN}
    // differs even from itself.
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

struct SamePayload {
  bool operator()(const std::monostate&, const std::monostate&) const { return true; }
  bool operator()(const RegLoss& a, const RegLoss& b) const { return a.scale_pos_weight == b.scale_pos_weight; }
  bool operator()(const PseudoHuber& a, const PseudoHuber& b) const { return a.huber_slope == b.huber_slope; }
  bool operator()(const Tweedie& a, const Tweedie& b) const { return a.variance_power == b.variance_power; }
  bool operator()(const Multiclass& a, const Multiclass& b) const { return a.num_class == b.num_class; }
  bool operator()(const LambdaRank& a, const LambdaRank& b) const {
    return a.num_pair_per_sample == b.num_pair_per_sample;
  }
  bool operator()(const Quantiles& a, const Quantiles& b) const { return same_levels(a.levels, b.levels); }
  bool operator()(const Expectiles& a, const Expectiles& b) const { return same_levels(a.levels, b.levels); }
  bool operator()(const Aft& a, const Aft& b) const { return a.scale == b.scale && a.distribution == b.distribution; }
  bool operator()(const DistObjective& a, const DistObjective& b) const {
    return a.family == b.family && a.gradient == b.gradient && a.split_direction == b.split_direction;
  }
  // Identity, not name: two losses that share a name may still differ.
  bool operator()(const CustomObjective& a, const CustomObjective& b) const { return a.loss == b.loss; }
  // Payloads of different alternatives are never equal.
  template <class A, class B>
  bool operator()(const A&, const B&) const {
    return false;
  }
};

}  // namespace

Result<std::optional<Objective>> Objective::from_parts(std::string_view name, const ObjectiveParts& parts) {
  // The alias is rewritten before lookup, so it resolves to the same tag, and name() reports the
  // canonical spelling.
  if (name == "reg:linear") name = "reg:squarederror";
  // Family names are tried before the built-in table and ignore every parameter except the two
  // distributional ones.
  if (auto family = family_from_objective(name)) {
    return Objective(K::Dist, DistObjective{*family, parts.dist_gradient, parts.dist_split_direction});
  }
  const auto index = find_name(kBuiltInObjectiveNames, name);
  // An unknown name succeeds with an empty optional; only a refused parameter is an error.
  if (!index) return std::optional<Objective>();
  // The table index is the tag because the enum and the name array share their order. For example,
  // "multi:softmax" at index 10 is MultiSoftmax.
  const auto kind = static_cast<K>(*index);
  // Passes a validation error through unchanged; otherwise it wraps the checked payload with the
  // kind.
  auto made = [kind](auto result) -> Result<std::optional<Objective>> {
    if (!result) return fail(std::move(result.error()));
    return Objective(kind, std::move(*result));
  };
  switch (kind) {
    case K::RegSquaredError:
    case K::RegLogistic:
    case K::BinaryLogistic:
    case K::BinaryLogitRaw:
    case K::RegGamma: return made(RegLoss::make(parts.scale_pos_weight));
    case K::RegPseudoHuberError: return made(PseudoHuber::make(parts.huber_slope));
    case K::RegQuantileError: return made(Quantiles::make(parts.quantile_alpha));
    case K::RegExpectileError: return made(Expectiles::make(parts.expectile_alpha));
    case K::MultiSoftmax:
    case K::MultiSoftprob: return made(Multiclass::make(parts.num_class));
    case K::RegTweedie: return made(Tweedie::make(parts.tweedie_variance_power));
    case K::RankPairwise:
    case K::RankNdcg:
    case K::RankMap: return made(LambdaRank::make(parts.lambdarank_num_pair_per_sample));
    case K::SurvivalAft: return made(Aft::make(parts.aft_loss_distribution, parts.aft_loss_distribution_scale));
    default: return Objective(kind, std::monostate{});
  }
}

std::optional<Objective> Objective::from_payload(ObjectiveKind kind, Payload payload) {
  // The visit tests only the type of the active alternative, not its values.
  const bool fits = std::visit([kind](const auto& p) { return carries<std::decay_t<decltype(p)>>(kind); }, payload);
  if (!fits) return std::nullopt;
  return Objective(kind, std::move(payload));
}

bool Objective::is_built_in_name(std::string_view name) {
  auto found = from_parts(name, ObjectiveParts{});
  // An error still means the name was recognized, because only a known name reaches parameter
  // validation; so it counts as built in.
  return !found || found->has_value();
}

std::string Objective::name() const {
  // Custom and distributional names come from the payload, and every other kind is looked up in
  // the table by its tag.
  if (const auto* custom = get<CustomObjective>()) return custom->name;
  if (const auto* dist = get<DistObjective>()) return std::string(objective_name(dist->family));
  return std::string(kBuiltInObjectiveNames[tag()]);
}

ObjectiveParts Objective::parts() const {
  ObjectiveParts parts;
  // Fields the active payload does not hold keep their defaults; a monostate payload leaves every
  // field at its default.
  std::visit(
      [&parts](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, RegLoss>) parts.scale_pos_weight = p.scale_pos_weight;
        if constexpr (std::is_same_v<T, PseudoHuber>) parts.huber_slope = p.huber_slope;
        if constexpr (std::is_same_v<T, Quantiles>) parts.quantile_alpha = p.levels;
        if constexpr (std::is_same_v<T, Expectiles>) parts.expectile_alpha = p.levels;
        if constexpr (std::is_same_v<T, Multiclass>) parts.num_class = p.num_class;
        if constexpr (std::is_same_v<T, Tweedie>) parts.tweedie_variance_power = p.variance_power;
        if constexpr (std::is_same_v<T, LambdaRank>) parts.lambdarank_num_pair_per_sample = p.num_pair_per_sample;
        if constexpr (std::is_same_v<T, Aft>) {
          parts.aft_loss_distribution_scale = p.scale;
          parts.aft_loss_distribution = p.distribution;
        }
        if constexpr (std::is_same_v<T, DistObjective>) {
          parts.dist_gradient = p.gradient;
          parts.dist_split_direction = p.split_direction;
        }
      },
      payload_);
  return parts;
}

bool operator==(const Objective& a, const Objective& b) {
  // The kinds are compared first because several kinds share a payload type with equal values.
  return a.kind_ == b.kind_ && std::visit(SamePayload{}, a.payload_, b.payload_);
}

nlohmann::json levels_json(std::span<const double> values) {
  auto out = nlohmann::json::array();
  // JSON has no number for infinity or NaN, so those levels are written as null.
  for (double v : values) out.push_back(std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr));
  return out;
}

}  // namespace kelvara::objective
