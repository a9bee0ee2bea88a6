/*
 * Checks the objective name tables and their parameters, starting with enum names that round-trip
 * through parse_name, name() and JSON. Objective::from_parts maps a name and an ObjectiveParts to
 * an outer result and an inner optional. The outer result fails with an InvalidParameter error
 * when the objective's own parameter is refused; the inner optional is empty for an unknown name.
 * parts() gives back only the fields the parsed objective owns, with defaults elsewhere, so
 * parse(o.name(), o.parts()) rebuilds the same objective. from_payload builds an objective from a
 * kind and a matching payload variant, and OBJECTIVE_PARAMS writes each applicable parameter as
 * JSON.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "error/number.hpp"
#include "objective/enums.hpp"
#include "objective/objective.hpp"
#include "objective/param_table.hpp"

namespace kelvara::objective {
namespace {

// Non-finite doubles that the validators must refuse or that the JSON writer must turn into null.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Asserts both layers: the outer result is the parameter check, and the inner optional says
// whether the name was known.
Objective parse(std::string_view name, const ObjectiveParts& parts = {}) {
  auto r = Objective::from_parts(name, parts);
  EXPECT_TRUE(r.has_value()) << name << ": " << r.error().display();
  EXPECT_TRUE(r->has_value()) << name;
  return **r;
}

// Gives the refusal's display text, or "accepted"; every refusal must be of kind InvalidParameter.
std::string refusal(std::string_view name, const ObjectiveParts& parts) {
  auto r = Objective::from_parts(name, parts);
  if (r) return "accepted";
  EXPECT_EQ(r.error().kind(), error::Kind::InvalidParameter);
  return r.error().display();
}

// Parameters that every objective accepts.
ObjectiveParts valid_parts() {
  // num_class 3 and non-empty, ascending level lists in [0, 1] satisfy the objectives that require
  // them; all other fields keep their defaults.
  ObjectiveParts p;
  p.num_class = 3;
  p.quantile_alpha = {0.1, 0.9};
  p.expectile_alpha = {0.5};
  return p;
}

TEST(ObjectiveEnums, NamesInValueOrderRoundTrip) {
  EXPECT_EQ(name(AftDistribution::Extreme), "extreme");
  EXPECT_EQ(name(DistGradient::Natural), "natural");
  EXPECT_EQ(name(DistSplitDirection::All), "all");
  // Cyclic has value 1, second in value order.
  EXPECT_EQ(static_cast<int>(DistSplitDirection::Cyclic), 1);
  // Each listed name parses and prints back unchanged.
  for (auto n : kAftDistributionNames) EXPECT_EQ(name(*parse_name<AftDistribution>(n)), n);
  for (auto n : kDistGradientNames) EXPECT_EQ(name(*parse_name<DistGradient>(n)), n);
  for (auto n : kDistSplitDirectionNames) EXPECT_EQ(name(*parse_name<DistSplitDirection>(n)), n);
  // Parsing is case-sensitive, so the capitalised spelling is unknown.
  EXPECT_FALSE(parse_name<DistGradient>("Fisher"));
  // Conversion to JSON writes the lower-case name as a string.
  nlohmann::json j = DistSplitDirection::Random;
  EXPECT_EQ(j, "random");
}

TEST(ObjectiveEnums, JsonDecodingAcceptsStringOrUnitMap) {
  using J = nlohmann::json;
  // A plain string and a map with one key whose value is null both decode.
  EXPECT_EQ(decode<AftDistribution>(J("logistic")), AftDistribution::Logistic);
  EXPECT_EQ(decode<AftDistribution>(J::parse(R"({"extreme": null})")), AftDistribution::Extreme);
  struct Case {
    J value;
    std::string message;
  };
  // Each refusal names what was found and what was expected; an unknown name lists all three
  // accepted names in value order.
  const Case cases[] = {
      {J("Normal"), "unknown variant `Normal`, expected one of `normal`, `logistic`, `extreme`"},
      {J::parse(R"({"cauchy": null})"), "unknown variant `cauchy`, expected one of `normal`, `logistic`, `extreme`"},
      {J::parse(R"({"normal": 1})"), "invalid type: integer `1`, expected unit"},
      {J::parse(R"({})"), "invalid value: map, expected map with a single key"},
      {J::parse(R"({"normal": null, "logistic": null})"), "invalid value: map, expected map with a single key"},
      {J(2.0), "invalid type: floating point `2.0`, expected string or map"},
      {J(1e300), "invalid type: floating point `1e300`, expected string or map"},
      {J(-3), "invalid type: integer `-3`, expected string or map"},
      {J(true), "invalid type: boolean `true`, expected string or map"},
      {J(nullptr), "invalid type: null, expected string or map"},
      {J::array({"normal"}), "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    auto r = decode<AftDistribution>(c.value);
    ASSERT_FALSE(r) << c.value.dump();
    EXPECT_EQ(r.error(), c.message);
  }
  // Two names are joined by "or", each in backticks.
  EXPECT_EQ(expected_names(std::array<std::string_view, 2>{"default", "update"}), "`default` or `update`");
}

TEST(Objective, EveryNameParsesAndPrintsBack) {
  const auto parts = valid_parts();
  using P = Objective::Payload;
  // Every built-in name in tag order, with the payload valid_parts() gives it.
  const std::pair<std::string_view, P> named[] = {
      {"reg:squarederror", RegLoss{1.0}},
      {"reg:squaredlogerror", std::monostate{}},
      {"reg:pseudohubererror", PseudoHuber{1.0}},
      {"reg:absoluteerror", std::monostate{}},
      {"reg:quantileerror", Quantiles{{0.1, 0.9}}},
      {"reg:expectileerror", Expectiles{{0.5}}},
      {"reg:logistic", RegLoss{1.0}},
      {"binary:logistic", RegLoss{1.0}},
      {"binary:logitraw", RegLoss{1.0}},
      {"binary:hinge", std::monostate{}},
      {"multi:softmax", Multiclass{3}},
      {"multi:softprob", Multiclass{3}},
      {"count:poisson", std::monostate{}},
      {"reg:gamma", RegLoss{1.0}},
      {"reg:tweedie", Tweedie{1.5}},
      {"rank:pairwise", LambdaRank{32}},
      {"rank:ndcg", LambdaRank{32}},
      {"rank:map", LambdaRank{32}},
      {"rank:xendcg", std::monostate{}},
      {"survival:cox", std::monostate{}},
      {"survival:aft", Aft{AftDistribution::Normal, 1.0}},
  };
  // Equal sizes mean the table below covers every built-in tag.
  ASSERT_EQ(kBuiltInObjectiveNames.size(), std::size(named));
  for (std::size_t tag = 0; tag < std::size(named); ++tag) {
    const auto& [name, payload] = named[tag];
    EXPECT_EQ(kBuiltInObjectiveNames[tag], name);
    // Each name must parse under valid_parts(), land on its own tag and print back as given.
    auto o = parse(name, parts);
    EXPECT_EQ(o.tag(), tag);
    EXPECT_EQ(o.name(), name);
    const auto want = Objective::from_payload(static_cast<ObjectiveKind>(tag), payload);
    ASSERT_TRUE(want) << name;
    EXPECT_EQ(o, *want) << name;
    // Feeding the objective's own name and parts back in rebuilds the same objective.
    EXPECT_EQ(parse(o.name(), o.parts()), *want) << o.name();
  }
  const std::pair<std::string_view, DistFamily> families[] = {{"dist:normal", DistFamily::Normal},
                                                              {"dist:lognormal", DistFamily::LogNormal},
                                                              {"dist:gamma", DistFamily::Gamma},
                                                              {"dist:poisson", DistFamily::Poisson},
                                                              {"dist:negbinomial", DistFamily::NegativeBinomial}};
  // The dist names sit in a list of their own, all under the Dist kind with the family as payload.
  ASSERT_EQ(kDistObjectiveNames.size(), std::size(families));
  for (std::size_t f = 0; f < std::size(families); ++f) {
    const auto& [name, family] = families[f];
    EXPECT_EQ(kDistObjectiveNames[f], name);
    auto o = parse(name, parts);
    EXPECT_EQ(o.kind(), ObjectiveKind::Dist);
    EXPECT_EQ(o.get<DistObjective>()->family, family);
    // Each family's enum value equals its position in kDistObjectiveNames.
    EXPECT_EQ(static_cast<std::size_t>(o.get<DistObjective>()->family), f);
    EXPECT_EQ(o.name(), name);
  }
  ObjectiveParts p;
  p.scale_pos_weight = 2;
  // reg:linear is an alias: it equals reg:squarederror under the same parts and prints the
  // canonical name.
  auto linear = parse("reg:linear", p);
  EXPECT_EQ(linear, parse("reg:squarederror", p));
  EXPECT_EQ(linear.name(), "reg:squarederror");
  // A default-built Objective equals reg:squarederror with default parts.
  EXPECT_EQ(Objective(), parse("reg:squarederror"));
}

TEST(Objective, UnknownNamesGiveNoObjective) {
  // Other case, trailing spaces, other spellings, the empty name and custom are not built-in
  // names, and from_parts succeeds with an empty optional rather than an error.
  for (std::string_view n : {"REG:SQUAREDERROR", "reg:squarederror ", "dist:Normal", "dist:log_normal",
                             "dist:negative_binomial", "", "custom"}) {
    auto r = Objective::from_parts(n, {});
    ASSERT_TRUE(r) << n;
    EXPECT_FALSE(r->has_value()) << n;
    EXPECT_FALSE(Objective::is_built_in_name(n)) << n;
  }
  // The alias counts as built in even though it prints as another name.
  for (std::string_view n : {"multi:softmax", "reg:linear", "dist:negbinomial", "reg:quantileerror"}) {
    EXPECT_TRUE(Objective::is_built_in_name(n)) << n;
  }
}

TEST(Objective, ValidatorsRefuseWithTheirMessages) {
  struct Case {
    const char* objective;
    void (*set)(ObjectiveParts&);
    std::string message;  // "accepted" when the parameter passes
  };
  // Parameters are checked as 32-bit floats. For scale_pos_weight, 1e300 overflows and 1e-310
  // underflows to 0, while 1e-40 stays a positive subnormal. huber_slope is squared first: 1e20
  // gives 1e40, past the float maximum, and 1e-30 gives 1e-60, which rounds to 0, while 1e-20
  // gives 1e-40. For tweedie, 0.99999999 narrows to 1.0f, inside [1, 2), while 1.99999999 narrows
  // to 2.0f, outside it. Zero, -0 and NaN fail the > 0 tests, and an infinite aft scale gets the
  // same message.
  const Case cases[] = {
      {"binary:logistic", [](ObjectiveParts& p) { p.scale_pos_weight = 0; },
       "invalid parameter `scale_pos_weight`: must be > 0, got 0"},
      {"binary:logistic", [](ObjectiveParts& p) { p.scale_pos_weight = -0.0; },
       "invalid parameter `scale_pos_weight`: must be > 0, got -0"},
      {"reg:gamma", [](ObjectiveParts& p) { p.scale_pos_weight = kNaN; },
       "invalid parameter `scale_pos_weight`: must be > 0, got NaN"},
      {"binary:logistic", [](ObjectiveParts& p) { p.scale_pos_weight = 1e300; },
       "invalid parameter `scale_pos_weight`: must stay positive and finite as a 32-bit float, got " +
           error::format_number(1e300)},
      {"binary:logistic", [](ObjectiveParts& p) { p.scale_pos_weight = 1e-310; },
       "invalid parameter `scale_pos_weight`: must stay positive and finite as a 32-bit float, got " +
           error::format_number(1e-310)},
      {"reg:logistic", [](ObjectiveParts& p) { p.scale_pos_weight = 1e-40; }, "accepted"},
      {"survival:aft", [](ObjectiveParts& p) { p.aft_loss_distribution_scale = -1; },
       "invalid parameter `aft_loss_distribution_scale`: must be > 0, got -1"},
      {"survival:aft", [](ObjectiveParts& p) { p.aft_loss_distribution_scale = kInf; },
       "invalid parameter `aft_loss_distribution_scale`: must be > 0, got inf"},
      {"reg:pseudohubererror", [](ObjectiveParts& p) { p.huber_slope = 0; },
       "invalid parameter `huber_slope`: must be > 0, got 0"},
      {"reg:pseudohubererror", [](ObjectiveParts& p) { p.huber_slope = 1e20; },
       "invalid parameter `huber_slope`: squared slope must stay positive and finite as a 32-bit float, got "
       "100000000000000000000"},
      {"reg:pseudohubererror", [](ObjectiveParts& p) { p.huber_slope = 1e-30; },
       "invalid parameter `huber_slope`: squared slope must stay positive and finite as a 32-bit float, got "
       "0.000000000000000000000000000001"},
      {"reg:pseudohubererror", [](ObjectiveParts& p) { p.huber_slope = 1e-20; }, "accepted"},
      {"reg:tweedie", [](ObjectiveParts& p) { p.tweedie_variance_power = 0.99999999; }, "accepted"},
      {"reg:tweedie", [](ObjectiveParts& p) { p.tweedie_variance_power = 1.99999999; },
       "invalid parameter `tweedie_variance_power`: must be in [1, 2) (as a 32-bit float), got 1.99999999"},
      {"reg:tweedie", [](ObjectiveParts& p) { p.tweedie_variance_power = 2; },
       "invalid parameter `tweedie_variance_power`: must be in [1, 2) (as a 32-bit float), got 2"},
      {"reg:tweedie", [](ObjectiveParts& p) { p.tweedie_variance_power = 0.9; },
       "invalid parameter `tweedie_variance_power`: must be in [1, 2) (as a 32-bit float), got 0.9"},
      {"reg:tweedie", [](ObjectiveParts& p) { p.tweedie_variance_power = kNaN; },
       "invalid parameter `tweedie_variance_power`: must be in [1, 2) (as a 32-bit float), got NaN"},
      {"reg:tweedie", [](ObjectiveParts& p) { p.tweedie_variance_power = -kInf; },
       "invalid parameter `tweedie_variance_power`: must be in [1, 2) (as a 32-bit float), got -inf"},
      {"multi:softprob", [](ObjectiveParts& p) { p.num_class = 1; },
       "invalid parameter `num_class`: multiclass objectives require num_class >= 2"},
      {"multi:softmax", [](ObjectiveParts& p) { p.num_class = 0; },
       "invalid parameter `num_class`: multiclass objectives require num_class >= 2"},
      {"rank:map", [](ObjectiveParts& p) { p.lambdarank_num_pair_per_sample = 0; },
       "invalid parameter `lambdarank_num_pair_per_sample`: must be >= 1"},
      {"reg:quantileerror", [](ObjectiveParts& p) { p.quantile_alpha = {}; },
       "invalid parameter `quantile_alpha`: is required and must list at least one value"},
      {"reg:quantileerror", [](ObjectiveParts& p) { p.quantile_alpha = {0.5, 0.5}; }, "accepted"},
      {"reg:quantileerror", [](ObjectiveParts& p) { p.quantile_alpha = {0.9, 0.1}; },
       "invalid parameter `quantile_alpha`: values must be sorted in ascending order"},
      {"reg:quantileerror", [](ObjectiveParts& p) { p.quantile_alpha = {-0.0}; }, "accepted"},
      {"reg:quantileerror", [](ObjectiveParts& p) { p.quantile_alpha = {1.00000001}; }, "accepted"},
      // The range check scans every level before the order check.
      {"reg:quantileerror", [](ObjectiveParts& p) { p.quantile_alpha = {0.9, 0.1, 1.5}; },
       "invalid parameter `quantile_alpha`: every value must be in the range [0, 1]"},
      {"reg:quantileerror", [](ObjectiveParts& p) { p.quantile_alpha = {kNaN}; },
       "invalid parameter `quantile_alpha`: every value must be in the range [0, 1]"},
      {"reg:expectileerror", [](ObjectiveParts& p) { p.expectile_alpha = {-0.1}; },
       "invalid parameter `expectile_alpha`: every value must be in the range [0, 1]"},
      // Only the named objective's own parameter is checked.
      {"reg:squarederror", [](ObjectiveParts& p) { p.huber_slope = -1; }, "accepted"},
      {"reg:quantileerror",
       [](ObjectiveParts& p) {
         // An empty expectile list is ignored because the quantile objective checks only
         // quantile_alpha.
         p.quantile_alpha = {0.5};
         p.expectile_alpha = {};
       },
       "accepted"},
      {"multi:softmax",
       [](ObjectiveParts& p) {
         // Two classes is the lowest num_class accepted, and scale_pos_weight 0 is not softmax's
         // parameter.
         p.num_class = 2;
         p.scale_pos_weight = 0;
       },
       "accepted"},
  };
  for (const auto& c : cases) {
    // Each case starts from parts every objective accepts, so only the field it sets can cause a
    // refusal.
    auto parts = valid_parts();
    c.set(parts);
    EXPECT_EQ(refusal(c.objective, parts), c.message) << c.objective;
  }
}

TEST(Objective, KeepsParametersAsGiven) {
  ObjectiveParts p;
  p.tweedie_variance_power = 0.99999999;
  // The stored parameter stays the double given, although the check narrows it to the float 1.0f.
  EXPECT_EQ(parse("reg:tweedie", p).get<Tweedie>()->variance_power, 0.99999999);
  p.quantile_alpha = {1.00000001};
  EXPECT_EQ(parse("reg:quantileerror", p).get<Quantiles>()->levels, std::vector<double>{1.00000001});
  // validate_alphas returns the levels narrowed to float, so 1.00000001 becomes 1.0f.
  auto narrowed = validate_alphas("quantile_alpha", std::vector<double>{0.1, 1.00000001});
  ASSERT_TRUE(narrowed);
  EXPECT_EQ(*narrowed, (std::vector<float>{0.1f, 1.0f}));
}

TEST(Objective, PartsFillOnlyTheObjectivesOwnFields) {
  ObjectiveParts in;
  in.aft_loss_distribution_scale = 2.5;
  in.aft_loss_distribution = AftDistribution::Extreme;
  in.scale_pos_weight = 7;
  in.num_class = 9;
  // survival:aft keeps its distribution and scale; every field it does not own comes back at its
  // default, empty or zero.
  auto out = parse("survival:aft", in).parts();
  EXPECT_EQ(out.aft_loss_distribution_scale, 2.5);
  EXPECT_EQ(out.aft_loss_distribution, AftDistribution::Extreme);
  EXPECT_TRUE(out.quantile_alpha.empty());
  EXPECT_TRUE(out.expectile_alpha.empty());
  EXPECT_EQ(out.num_class, 0u);
  EXPECT_EQ(out.scale_pos_weight, 1.0);
  EXPECT_EQ(out.tweedie_variance_power, 1.5);
  EXPECT_EQ(out.huber_slope, 1.0);
  EXPECT_EQ(out.lambdarank_num_pair_per_sample, 32u);
  EXPECT_EQ(out.dist_gradient, DistGradient::Fisher);
  // An unset split direction stays empty.
  EXPECT_FALSE(out.dist_split_direction);

  ObjectiveParts d;
  d.dist_gradient = DistGradient::Natural;
  d.dist_split_direction = DistSplitDirection::Cyclic;
  // A dist objective keeps its gradient choice and split direction.
  auto dist = parse("dist:gamma", d);
  EXPECT_EQ(dist.parts().dist_gradient, DistGradient::Natural);
  EXPECT_EQ(dist.parts().dist_split_direction, DistSplitDirection::Cyclic);
  // count:poisson owns no scale_pos_weight, so the 7 given is replaced by the default 1.0.
  EXPECT_EQ(parse("count:poisson", in).parts().scale_pos_weight, 1.0);
}

TEST(Objective, Equality) {
  ObjectiveParts a, b;
  b.scale_pos_weight = 2;
  // Objectives differ when a parameter differs, or when the kinds differ under the same parameter.
  EXPECT_NE(parse("binary:logistic", a), parse("binary:logistic", b));
  EXPECT_NE(parse("binary:logistic", a), parse("reg:logistic", a));
  EXPECT_EQ(parse("rank:xendcg"), *Objective::from_payload(ObjectiveKind::RankXendcg, std::monostate{}));
  EXPECT_EQ(parse("binary:logistic", b), *Objective::from_payload(ObjectiveKind::BinaryLogistic, RegLoss{2.0}));
  // Level lists of different length make quantile objectives unequal.
  b.quantile_alpha = {0.1, 0.5};
  a.quantile_alpha = {0.1};
  EXPECT_NE(parse("reg:quantileerror", a), parse("reg:quantileerror", b));
  // Setting a split direction changes a dist objective; different families also compare unequal.
  a.dist_split_direction = DistSplitDirection::All;
  EXPECT_NE(parse("dist:normal", a), parse("dist:normal", ObjectiveParts{}));
  EXPECT_NE(parse("dist:normal"), parse("dist:lognormal"));
  // A NaN parameter is unequal to itself.
  auto nan_scale = Objective::from_payload(ObjectiveKind::RegGamma, RegLoss{kNaN});
  ASSERT_TRUE(nan_scale);
  EXPECT_NE(*nan_scale, *nan_scale);
}

TEST(Objective, FromPayloadChecksThePairing) {
  // The payload variant must match the kind: Tweedie needs its own payload, Poisson takes none,
  // and Custom cannot be built from a payload at all.
  EXPECT_TRUE(Objective::from_payload(ObjectiveKind::RegTweedie, Tweedie{1.2}));
  EXPECT_FALSE(Objective::from_payload(ObjectiveKind::RegTweedie, RegLoss{}));
  EXPECT_FALSE(Objective::from_payload(ObjectiveKind::CountPoisson, RegLoss{}));
  EXPECT_TRUE(Objective::from_payload(ObjectiveKind::CountPoisson, std::monostate{}));
  EXPECT_FALSE(Objective::from_payload(ObjectiveKind::Custom, std::monostate{}));
}

TEST(ObjectiveParams, TableRowsApplyAndWrite) {
  // The table has eleven parameter rows.
  ASSERT_EQ(OBJECTIVE_PARAMS.size(), 11u);
  // Collects the key and JSON text of each row that applies to the objective and yields a value
  // for its parts.
  auto rows_for = [](const Objective& o) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto parts = o.parts();
    for (const auto& row : OBJECTIVE_PARAMS) {
      if (!row.applies(o)) continue;
      if (auto v = row.value(parts)) out.emplace_back(row.key, v->dump());
    }
    return out;
  };
  using Rows = std::vector<std::pair<std::string, std::string>>;
  // rank:xendcg owns no parameters, so no row applies.
  EXPECT_EQ(rows_for(parse("rank:xendcg")), Rows{});
  EXPECT_EQ(rows_for(parse("rank:ndcg")), (Rows{{"lambdarank_num_pair_per_sample", "32"}}));
  // An unset split direction yields no value, so only the gradient row is written until a
  // direction is set.
  EXPECT_EQ(rows_for(parse("dist:poisson")), (Rows{{"dist_gradient", "\"fisher\""}}));
  ObjectiveParts p;
  p.dist_split_direction = DistSplitDirection::Random;
  EXPECT_EQ(rows_for(parse("dist:poisson", p)),
            (Rows{{"dist_gradient", "\"fisher\""}, {"dist_split_direction", "\"random\""}}));
  p.aft_loss_distribution = AftDistribution::Logistic;
  EXPECT_EQ(rows_for(parse("survival:aft", p)),
            (Rows{{"aft_loss_distribution", "\"logistic\""}, {"aft_loss_distribution_scale", "1.0"}}));
  p.num_class = 4;
  EXPECT_EQ(rows_for(parse("multi:softmax", p)), (Rows{{"num_class", "4"}}));
  EXPECT_EQ(rows_for(parse("reg:gamma")), (Rows{{"scale_pos_weight", "1.0"}}));
  p.quantile_alpha = {0.25, 0.75};
  EXPECT_EQ(rows_for(parse("reg:quantileerror", p)), (Rows{{"quantile_alpha", "[0.25,0.75]"}}));
  // Row 1's applies_to names the five objectives that carry a RegLoss payload.
  EXPECT_EQ(OBJECTIVE_PARAMS[1].applies_to,
            "`reg:squarederror`, `reg:gamma`, `reg:logistic`, `binary:logistic`, and `binary:logitraw`");
  ObjectiveParts inf;
  inf.huber_slope = kInf;
  // A non-finite slope has no JSON number, so row 3 writes null.
  EXPECT_EQ(OBJECTIVE_PARAMS[3].value(inf)->dump(), "null");
}

TEST(ObjectiveParams, JsonOfLevelsWritesNullForNonFinite) {
  // NaN levels are also written as null inside the array.
  const std::vector<double> levels{0.1, kNaN};
  EXPECT_EQ(levels_json(levels).dump(), "[0.1,null]");
}

}  // namespace
}  // namespace kelvara::objective
