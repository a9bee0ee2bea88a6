// An objective as configurations, model files and the Python layer carry it:
// a named built-in objective with its validated parameter, a distributional
// objective, or a user-supplied loss.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "error/error.hpp"
#include "objective/distributional/family.hpp"
#include "objective/enums.hpp"
#include "objective/params.hpp"

namespace kelvara::objective {

class Loss;  // the working loss of an objective
struct LossBuildContext;  // objective/construct.hpp

// The variants in tag order; the tag is the value.
enum class ObjectiveKind : std::uint8_t {
  RegSquaredError,
  RegSquaredLogError,
  RegPseudoHuberError,
  RegAbsoluteError,
  RegQuantileError,
  RegExpectileError,
  RegLogistic,
  BinaryLogistic,
  BinaryLogitRaw,
  BinaryHinge,
  MultiSoftmax,
  MultiSoftprob,
  CountPoisson,
  RegGamma,
  RegTweedie,
  RankPairwise,
  RankNdcg,
  RankMap,
  RankXendcg,
  SurvivalCox,
  SurvivalAft,
  Dist,
  Custom,
};

// Canonical names of the 21 named built-in objectives (tags 0 to 20).
inline constexpr std::array<std::string_view, 21> kBuiltInObjectiveNames{
    "reg:squarederror",  "reg:squaredlogerror", "reg:pseudohubererror",
    "reg:absoluteerror", "reg:quantileerror",   "reg:expectileerror",
    "reg:logistic",      "binary:logistic",     "binary:logitraw",
    "binary:hinge",      "multi:softmax",       "multi:softprob",
    "count:poisson",     "reg:gamma",           "reg:tweedie",
    "rank:pairwise",     "rank:ndcg",           "rank:map",
    "rank:xendcg",       "survival:cox",        "survival:aft"};

struct DistObjective {
  DistFamily family = DistFamily::Normal;
  DistGradient gradient = DistGradient::Fisher;
  std::optional<DistSplitDirection> split_direction;
};

// A user-supplied loss. Copies share the loss object; the name is the loss's
// own, read once (a built loss never changes).
struct CustomObjective {
  std::shared_ptr<const Loss> loss;
  std::string name;
};

class Objective {
 public:
  using Payload = std::variant<std::monostate, RegLoss, PseudoHuber, Tweedie, Multiclass, LambdaRank, Quantiles,
                               Expectiles, Aft, DistObjective, CustomObjective>;

  // "reg:squarederror" with its default parameter.
  Objective() = default;

  // The objective of a name with the parameters it reads from `parts`; no
  // objective when the name is unknown, an error when its parameter is refused.
  static Result<std::optional<Objective>> from_parts(std::string_view name, const ObjectiveParts& parts);

  // A built-in objective from an already validated payload; none when the
  // payload is not the one that `kind` carries (or `kind` is Custom).
  static std::optional<Objective> from_payload(ObjectiveKind kind, Payload payload);

  // The objective of a user-supplied loss.
  template <class L>
    requires std::derived_from<L, Loss>
  static Objective custom(std::shared_ptr<const L> loss) {
    std::string name(loss->name());
    return Objective(ObjectiveKind::Custom, CustomObjective{std::move(loss), std::move(name)});
  }

  // True unless `from_parts` finds no objective of that name with default parts.
  static bool is_built_in_name(std::string_view name);

  ObjectiveKind kind() const { return kind_; }
  std::uint8_t tag() const { return static_cast<std::uint8_t>(kind_); }
  // The canonical name; "dist:*" for a family, the loss's own for a custom loss.
  std::string name() const;
  // The objective's own parameters, every other field at its default.
  ObjectiveParts parts() const;

  const Payload& payload() const { return payload_; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&payload_);
  }

  // The objective's loss for the context's label width (objective/construct.cpp).
  Result<std::shared_ptr<const Loss>> build_loss(const LossBuildContext& context) const;

  // Same tag and parameters (f64 compared as floats, custom losses by identity).
  friend bool operator==(const Objective& a, const Objective& b);

 private:
  Objective(ObjectiveKind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  ObjectiveKind kind_ = ObjectiveKind::RegSquaredError;
  Payload payload_ = RegLoss{};
};

// A JSON array of the levels; null for an element that is not finite.
nlohmann::json levels_json(std::span<const double> values);

}  // namespace kelvara::objective
