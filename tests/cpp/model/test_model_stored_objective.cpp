/*
 * Checks the path between a trained objective and the flat StoredObjectiveParams record kept with
 * a model. Objective::from_parts builds an objective, ModelObjective wraps it, and
 * StoredObjectiveParams::of records the objective's own parameters over defaults_for(name) plus a
 * given max_delta_step. ModelObjective::from_stored rebuilds an equal objective, taking num_class
 * separately. from_stored refuses records whose distribution contradicts the name and records with
 * invalid values. PartialStoredObjectiveParams::complete fills unset fields from the name's
 * defaults. Custom and unknown names travel only as named losses.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <string_view>

#include "metric/factory.hpp"
#include "model/objective/model_objective.hpp"
#include "model/objective/stored_objective.hpp"
#include "objective/custom.hpp"
#include "objective/objective.hpp"

namespace kelvara::model {
namespace {

using objective::AftDistribution;
using objective::DistFamily;
using objective::DistGradient;
using objective::DistSplitDirection;
using objective::Objective;
using objective::ObjectiveParts;

// Every parameter away from its default, so each objective shows which ones it keeps.
ObjectiveParts unusual_parts() {
  // Every field differs from its default. A stored record that matches defaults_for(name) except
  // in the objective's own fields therefore shows that all other parts were discarded.
  ObjectiveParts parts;
  parts.quantile_alpha = {0.1, 0.9};
  parts.expectile_alpha = {0.3};
  parts.num_class = 3;
  parts.scale_pos_weight = 2.5;
  parts.tweedie_variance_power = 1.25;
  parts.huber_slope = 0.5;
  parts.lambdarank_num_pair_per_sample = 7;
  parts.aft_loss_distribution = AftDistribution::Logistic;
  parts.aft_loss_distribution_scale = 2.0;
  parts.dist_gradient = DistGradient::Natural;
  parts.dist_split_direction = DistSplitDirection::Cyclic;
  return parts;
}

using Edit = void (*)(StoredObjectiveParams&);

// One objective name with the edit that applies, on top of that name's defaults, the parameters
// the objective is expected to keep.
struct RoundTrip {
  std::string_view name;
  Edit own;  // the parameters the objective carries, as stored
};

// Used for objectives that keep nothing beyond their defaults. max_delta_step is set separately by
// the test.
void none(StoredObjectiveParams&) {}
void spw(StoredObjectiveParams& s) { s.scale_pos_weight = 2.5; }
void rank(StoredObjectiveParams& s) { s.lambdarank_num_pair_per_sample = 7; }
void dist(StoredObjectiveParams& s) {
  s.dist_gradient = DistGradient::Natural;
  s.dist_split_direction = DistSplitDirection::Cyclic;
}

// Each edit copies the value unusual_parts gave that field. For example, the objectives listed
// with spw keep scale_pos_weight = 2.5.
const RoundTrip kRoundTrips[] = {
    {"reg:squarederror", spw},
    {"reg:squaredlogerror", none},
    {"reg:pseudohubererror", [](StoredObjectiveParams& s) { s.huber_slope = 0.5; }},
    {"reg:absoluteerror", none},
    {"reg:quantileerror", [](StoredObjectiveParams& s) { s.quantile_alpha = {0.1, 0.9}; }},
    {"reg:expectileerror", [](StoredObjectiveParams& s) { s.expectile_alpha = {0.3}; }},
    {"reg:logistic", spw},
    {"binary:logistic", spw},
    {"binary:logitraw", spw},
    {"binary:hinge", none},
    {"multi:softmax", none},
    {"multi:softprob", none},
    {"count:poisson", none},
    {"reg:gamma", spw},
    {"reg:tweedie", [](StoredObjectiveParams& s) { s.tweedie_variance_power = 1.25; }},
    {"rank:pairwise", rank},
    {"rank:ndcg", rank},
    {"rank:map", rank},
    {"rank:xendcg", none},
    {"survival:cox", none},
    {"survival:aft",
     [](StoredObjectiveParams& s) {
       s.aft_loss_distribution = AftDistribution::Logistic;
       s.aft_loss_distribution_scale = 2.0;
     }},
    {"dist:normal", dist},
    {"dist:lognormal", dist},
    {"dist:gamma", dist},
    {"dist:poisson", dist},
    {"dist:negbinomial", dist},
};

TEST(StoredObjective, EveryObjectiveRoundTripsThroughItsStoredRecord) {
  for (const auto& row : kRoundTrips) {
    SCOPED_TRACE(row.name);
    auto made = Objective::from_parts(row.name, unusual_parts());
    // The factory result is checked at both levels before **made unwraps it.
    ASSERT_TRUE(made && made->has_value());
    const ModelObjective trained(**made);
    EXPECT_EQ(trained.name(), row.name);

    // The second argument is recorded as max_delta_step.
    const auto stored = StoredObjectiveParams::of(trained, 0.25);
    auto expected = StoredObjectiveParams::defaults_for(row.name);
    expected.max_delta_step = 0.25;
    // Defaults plus only this row's edit must equal what was stored. Any extra field leaking from
    // unusual_parts would break the equality.
    row.own(expected);
    EXPECT_EQ(stored, expected);

    // num_class is passed here, not read from the record. 3 matches unusual_parts, so the
    // multiclass rows rebuild equal objectives.
    auto back = ModelObjective::from_stored(row.name, stored, 3);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, trained);
    // Storing the rebuilt objective gives the same record, so a save, load and save cycle is
    // stable.
    EXPECT_EQ(StoredObjectiveParams::of(*back, 0.25), stored);
  }
}

TEST(StoredObjective, DefaultsFollowTheName) {
  // A default-built record is reg:squarederror's defaults. max_delta_step and the distribution
  // family depend on the name: 0.7 for count:poisson, 0.0 for reg:gamma, a family only for dist:*
  // names.
  EXPECT_EQ(StoredObjectiveParams{}, StoredObjectiveParams::defaults_for("reg:squarederror"));
  EXPECT_EQ(StoredObjectiveParams::defaults_for("count:poisson").max_delta_step, 0.7);
  EXPECT_EQ(StoredObjectiveParams::defaults_for("reg:gamma").max_delta_step, 0.0);
  EXPECT_EQ(StoredObjectiveParams::defaults_for("dist:gamma").distribution, DistFamily::Gamma);
  EXPECT_EQ(StoredObjectiveParams::defaults_for("dist:negbinomial").distribution, DistFamily::NegativeBinomial);
  EXPECT_EQ(StoredObjectiveParams::defaults_for("my_loss").distribution, std::nullopt);

  // A document that stores nothing reads as the name's defaults.
  EXPECT_EQ(PartialStoredObjectiveParams{}.complete("count:poisson").max_delta_step, 0.7);
  EXPECT_EQ(PartialStoredObjectiveParams{}.complete("reg:gamma").max_delta_step, 0.0);
  EXPECT_EQ(PartialStoredObjectiveParams{}.complete("dist:gamma").distribution, DistFamily::Gamma);

  // Set fields win over the name's defaults, including an explicit 0.0 that replaces
  // count:poisson's 0.7. Unset fields take those defaults.
  PartialStoredObjectiveParams given;
  given.huber_slope = 0.25;
  given.max_delta_step = 0.0;
  auto completed = given.complete("count:poisson");
  auto expected = StoredObjectiveParams::defaults_for("count:poisson");
  expected.huber_slope = 0.25;
  expected.max_delta_step = 0.0;
  EXPECT_EQ(completed, expected);
}

// Random is stored explicitly, but reading it back yields an unset split direction, so explicit
// Random and unset load the same way.
TEST(StoredObjective, SplitDirectionRandomMeansUnset) {
  ObjectiveParts parts;
  parts.dist_split_direction = DistSplitDirection::Random;
  const ModelObjective explicit_random(**Objective::from_parts("dist:normal", parts));
  const auto stored = StoredObjectiveParams::of(explicit_random, 0.0);
  EXPECT_EQ(stored.dist_split_direction, DistSplitDirection::Random);

  auto back = ModelObjective::from_stored("dist:normal", stored, 0);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->objective()->get<objective::DistObjective>()->split_direction, std::nullopt);
}

// Returns "accepted" on success, so a record that should have been refused shows up as a readable
// mismatch.
std::string refusal(std::string_view name, const StoredObjectiveParams& stored, std::uint64_t num_class = 0) {
  auto made = ModelObjective::from_stored(name, stored, num_class);
  return made ? std::string("accepted") : made.error().display();
}

// The distribution field must match the name: none for non-dist names (including unknown ones),
// and the right family for dist:* names. Value checks refuse tweedie power outside [1, 2) as f32,
// huber_slope ≤ 0, a NaN scale_pos_weight, an empty quantile_alpha (its default), zero pairs per
// sample, and num_class < 2 for multiclass.
TEST(StoredObjective, RefusesContradictionsAndInvalidValues) {
  struct Case {
    std::string_view name;
    Edit edit;
    std::uint64_t num_class;
    std::string_view message;
  };
  const Case cases[] = {
      {"dist:gamma", [](StoredObjectiveParams& s) { s.distribution = std::nullopt; }, 0,
       "model format error: objective parameters name distribution None for objective `dist:gamma`"},
      {"reg:squarederror", [](StoredObjectiveParams& s) { s.distribution = DistFamily::Normal; }, 0,
       "model format error: objective parameters name distribution Some(Normal) for objective `reg:squarederror`"},
      {"dist:normal", [](StoredObjectiveParams& s) { s.distribution = DistFamily::NegativeBinomial; }, 0,
       "model format error: objective parameters name distribution Some(NegativeBinomial) for objective "
       "`dist:normal`"},
      {"my_loss", [](StoredObjectiveParams& s) { s.distribution = DistFamily::LogNormal; }, 0,
       "model format error: objective parameters name distribution Some(LogNormal) for objective `my_loss`"},
      {"reg:tweedie", [](StoredObjectiveParams& s) { s.tweedie_variance_power = 2.5; }, 0,
       "model format error: invalid objective parameters: invalid parameter `tweedie_variance_power`: must be in "
       "[1, 2) (as a 32-bit float), got 2.5"},
      {"reg:pseudohubererror", [](StoredObjectiveParams& s) { s.huber_slope = -1.0; }, 0,
       "model format error: invalid objective parameters: invalid parameter `huber_slope`: must be > 0, got -1"},
      {"binary:logistic", [](StoredObjectiveParams& s) { s.scale_pos_weight = std::nan(""); }, 0,
       "model format error: invalid objective parameters: invalid parameter `scale_pos_weight`: must be > 0, got "
       "NaN"},
      {"reg:quantileerror", none, 0,
       "model format error: invalid objective parameters: invalid parameter `quantile_alpha`: is required and must "
       "list at least one value"},
      {"rank:ndcg", [](StoredObjectiveParams& s) { s.lambdarank_num_pair_per_sample = 0; }, 0,
       "model format error: invalid objective parameters: invalid parameter `lambdarank_num_pair_per_sample`: must "
       "be >= 1"},
      {"multi:softprob", none, 1,
       "model format error: invalid objective parameters: invalid parameter `num_class`: multiclass objectives "
       "require num_class >= 2"},
  };
  for (const auto& c : cases) {
    auto stored = StoredObjectiveParams::defaults_for(c.name);
    // Each case changes one field of the name's defaults, so the message can come only from that
    // field.
    c.edit(stored);
    EXPECT_EQ(refusal(c.name, stored, c.num_class), c.message) << c.name;
  }
}

TEST(StoredObjective, UserLossesTravelByName) {
  // The gradient function does nothing because only the loss's name matters to storage.
  objective::CustomLoss::Parts parts{"my_loss", objective::DefaultMetric::plain("rmse"), {}, 1, {}, {}, 0.0f};
  parts.gradient_fn = [](auto, auto, auto, auto) {};
  auto loss = objective::CustomLoss::make(std::move(parts));
  ASSERT_TRUE(loss);
  const auto trained =
      ModelObjective::trained_with(Objective::custom(std::shared_ptr<const objective::CustomLoss>(*loss)));
  ASSERT_TRUE(trained.is_named_loss());
  EXPECT_EQ(trained.name(), "my_loss");

  // A custom loss records nothing of its own, only the name's defaults and max_delta_step.
  const auto stored = StoredObjectiveParams::of(trained, 0.5);
  auto expected = StoredObjectiveParams::defaults_for("my_loss");
  expected.max_delta_step = 0.5;
  EXPECT_EQ(stored, expected);

  auto back = ModelObjective::from_stored("my_loss", stored, 0);
  ASSERT_TRUE(back);
  // Loading gives back a NamedLoss, not the CustomLoss. The function itself is never stored.
  EXPECT_EQ(*back, ModelObjective(NamedLoss{"my_loss"}));
  // Any unknown name is a named loss, whatever parameters sit beside it.
  auto odd = StoredObjectiveParams::defaults_for("custom:thing");
  // Tweedie power 9 would be refused for reg:tweedie, but an unknown name is accepted without
  // checking its parameters.
  odd.tweedie_variance_power = 9.0;
  auto named = ModelObjective::from_stored("custom:thing", odd, 0);
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, ModelObjective(NamedLoss{"custom:thing"}));
}

}  // namespace
}  // namespace kelvara::model
