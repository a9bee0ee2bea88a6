// Building every objective's loss: the loss type and the parameters it reads,
// the per-column wrapping of several label columns, and the label widths that
// are refused.
#include <gtest/gtest.h>

#include <string>

#include "config/params.hpp"
#include "objective/absolute.hpp"
#include "objective/construct.hpp"
#include "objective/count.hpp"
#include "objective/custom.hpp"
#include "objective/distributional/loss.hpp"
#include "objective/multi_target.hpp"
#include "objective/ranking.hpp"
#include "objective/survival/aft.hpp"
#include "objective/xendcg.hpp"

namespace kelvara::objective {
namespace {

// These parts fix the outputs listed in the table below: three classes, three quantiles and two
// expectiles.
ObjectiveParts valid_parts() {
  ObjectiveParts parts;
  parts.num_class = 3;
  parts.quantile_alpha = {0.1, 0.5, 0.9};
  parts.expectile_alpha = {0.2, 0.8};
  return parts;
}

// from_parts returns a nested result. Both layers must hold before the double dereference.
Objective objective(std::string_view name, const ObjectiveParts& parts = valid_parts()) {
  auto r = Objective::from_parts(name, parts);
  EXPECT_TRUE(r.has_value() && r->has_value()) << name;
  return **r;
}

// The fixed seed 5 is what the xendcg check below expects. A failed build yields nullptr so that
// callers can ASSERT on it.
std::shared_ptr<const Loss> build(const Objective& o, std::uint64_t n_targets = 1,
                                  std::optional<std::uint64_t> split_seed = {}) {
  LossBuildContext context;
  context.split_seed = split_seed;
  context.n_targets = n_targets;
  context.seed = 5;
  auto r = o.build_loss(context);
  EXPECT_TRUE(r.has_value()) << o.name() << " with " << n_targets << " targets: " << r.error().display();
  return r.has_value() ? *r : nullptr;
}

// Every accepted name, with the outputs its loss models for one label column.
struct NameCase {
  const char* name;
  std::uint64_t outputs;
};
// The number of outputs for one label column. For multi, quantile and expectile kinds this comes
// from valid_parts.
const NameCase kObjectiveCases[] = {
    {"reg:squarederror", 1},
    {"reg:linear", 1},
    {"reg:squaredlogerror", 1},
    {"reg:pseudohubererror", 1},
    {"reg:absoluteerror", 1},
    {"reg:quantileerror", 3},
    {"reg:expectileerror", 2},
    {"reg:logistic", 1},
    {"binary:logistic", 1},
    {"binary:logitraw", 1},
    {"binary:hinge", 1},
    {"multi:softmax", 3},
    {"multi:softprob", 3},
    {"count:poisson", 1},
    {"reg:gamma", 1},
    {"reg:tweedie", 1},
    {"rank:pairwise", 1},
    {"rank:ndcg", 1},
    {"rank:map", 1},
    {"rank:xendcg", 1},
    {"survival:cox", 1},
    {"survival:aft", 1},
    {"dist:normal", 2},
    {"dist:lognormal", 2},
    {"dist:gamma", 2},
    {"dist:poisson", 1},
    {"dist:negbinomial", 2},
};

// For 0 or 1 targets each loss carries the objective's name and output count and is never a
// MultiTarget wrapper.
TEST(LossConstruction, EveryObjectiveNameBuildsItsLoss) {
  for (const auto& c : kObjectiveCases) {
    const Objective o = objective(c.name);
    for (std::uint64_t n : {0u, 1u}) {
      const auto loss = build(o, n);
      ASSERT_NE(loss, nullptr) << c.name;
      EXPECT_EQ(loss->name(), o.name()) << c.name;
      EXPECT_EQ(loss->n_outputs(), c.outputs) << c.name;
      EXPECT_EQ(dynamic_cast<const MultiTarget*>(loss.get()), nullptr) << c.name;
    }
  }
  // reg:linear is accepted, but the loss built from it reports reg:squarederror.
  EXPECT_EQ(build(objective("reg:linear"))->name(), "reg:squarederror");
}

// Two label columns go down one of three paths. Absolute error models them itself, as an unwrapped
// loss with 2 outputs. Kinds for which wraps_per_target holds get a MultiTarget whose inner loss
// keeps the objective's name. Every other kind is refused with an InvalidData error on labels.
TEST(LossConstruction, LabelWidthsWrapOrRefuse) {
  for (const auto& c : kObjectiveCases) {
    const Objective o = objective(c.name);
    const std::string name = o.name();
    LossBuildContext context;
    context.n_targets = 2;
    auto r = o.build_loss(context);
    if (name == "reg:absoluteerror") {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ((*r)->n_outputs(), 2u);
      EXPECT_NE(dynamic_cast<const AbsoluteError*>(r->get()), nullptr);
    } else if (wraps_per_target(o.kind())) {
      ASSERT_TRUE(r.has_value()) << name;
      const auto* wrapped = dynamic_cast<const MultiTarget*>(r->get());
      ASSERT_NE(wrapped, nullptr) << name;
      EXPECT_EQ(wrapped->n_outputs(), 2u);
      EXPECT_EQ(wrapped->inner().name(), name);
    } else {
      ASSERT_FALSE(r.has_value()) << name;
      const auto* e = r.error().get<error::InvalidData>();
      ASSERT_NE(e, nullptr) << name;
      EXPECT_EQ(e->what, "labels");
      EXPECT_EQ(e->message, "objective `" + name + "` supports one target per row, got 2");
    }
  }
  // A wrapped loss takes any width, here 3 outputs from three columns.
  EXPECT_EQ(build(objective("binary:logistic"), 3)->n_outputs(), 3u);
  EXPECT_EQ(build(objective("reg:absoluteerror"), 5)->n_outputs(), 5u);
}

// A custom objective returns the very same shared loss for widths 0, 1 and 4: no wrapper and no
// new object.
TEST(LossConstruction, CustomLossIsSharedForAnyWidth) {
  CustomLoss::Parts parts{"mine", objective::DefaultMetric::plain("rmse"), {}, 1, {}, {}, 0.0f};
  // The callback does nothing; only the identity of the built loss is checked here.
  parts.gradient_fn = [](auto, auto, auto, auto) {};
  auto custom = CustomLoss::make(std::move(parts));
  ASSERT_TRUE(custom.has_value());
  const Objective o = Objective::custom(std::shared_ptr<const CustomLoss>(*custom));
  for (std::uint64_t n : {0u, 1u, 4u}) EXPECT_EQ(build(o, n).get(), custom->get());
}

TEST(LossConstruction, ParametersReachTheLoss) {
  ObjectiveParts parts;
  parts.lambdarank_num_pair_per_sample = 8;
  parts.aft_loss_distribution = AftDistribution::Logistic;
  parts.aft_loss_distribution_scale = 2.5;
  parts.dist_gradient = DistGradient::Natural;

  // A rank:map name gives a LambdaMart with the Map target, and the pair count comes from the
  // parts.
  const auto rank = build(objective("rank:map", parts));
  const auto* lambda = dynamic_cast<const LambdaMart*>(rank.get());
  ASSERT_NE(lambda, nullptr);
  EXPECT_EQ(lambda->pairs(), 8u);
  EXPECT_EQ(lambda->target(), LambdaTarget::Map);

  const auto xendcg_loss = build(objective("rank:xendcg"));
  const auto* xendcg = dynamic_cast<const Xendcg*>(xendcg_loss.get());
  ASSERT_NE(xendcg, nullptr);
  // The xendcg seed is the context seed set by build, not one read from the parts.
  EXPECT_EQ(xendcg->seed(), 5u);

  const auto aft = build(objective("survival:aft", parts));
  const auto* a = dynamic_cast<const AftLoss*>(aft.get());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->scale(), 2.5f);
  EXPECT_EQ(a->distribution(), AftDistribution::Logistic);

  // The delta step comes resolved from the context.
  const Objective poisson = objective("count:poisson");
  // The per-objective default is 0.7 for count:poisson and 0 for reg:gamma.
  EXPECT_EQ(default_max_delta_step(poisson), 0.7);
  EXPECT_EQ(default_max_delta_step(objective("reg:gamma")), 0.0);
  // The builder uses the context's step as given, narrowed to float, so 0.0 stays 0 rather than
  // becoming the default.
  for (double step : {0.7, 0.0, 0.5}) {
    LossBuildContext context;
    context.max_delta_step = step;
    auto r = poisson.build_loss(context);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(dynamic_cast<const Poisson&>(**r).max_delta_step(), static_cast<float>(step));
  }
}

// Without a split seed the direction stays unset and the seed is 0. Given a split seed, an unset
// direction becomes Random with that seed, while an explicit Cyclic is kept.
TEST(LossConstruction, DistributionalSplitSetting) {
  ObjectiveParts parts;
  parts.dist_gradient = DistGradient::Hessian;
  const auto plain = build(objective("dist:gamma", parts));
  const auto& d = dynamic_cast<const DistLoss&>(*plain);
  EXPECT_EQ(d.gradient_kind(), DistGradient::Hessian);
  EXPECT_FALSE(d.split_direction());
  EXPECT_EQ(d.seed(), 0u);
  // With multi-output trees an unset direction is random, seeded by the split seed.
  const auto multi = build(objective("dist:gamma", parts), 1, 77);
  const auto& m = dynamic_cast<const DistLoss&>(*multi);
  EXPECT_EQ(m.split_direction(), DistSplitDirection::Random);
  EXPECT_EQ(m.seed(), 77u);
  parts.dist_split_direction = DistSplitDirection::Cyclic;
  const auto cyclic = build(objective("dist:gamma", parts), 1, 77);
  EXPECT_EQ(dynamic_cast<const DistLoss&>(*cyclic).split_direction(), DistSplitDirection::Cyclic);
}

}  // namespace
}  // namespace kelvara::objective

namespace kelvara::config {
namespace {

using objective::DistLoss;
using objective::Poisson;
using objective::wraps_per_target;

// The params path resolves the delta step from MaxDeltaStep and passes the params seed as the
// split seed only when trees have several outputs.
TEST(TrainingParamsLoss, ResolvesDeltaStepAndSplitSeed) {
  TrainingParams params;
  params.seed = 31;
  params.objective = **objective::Objective::from_parts("count:poisson", objective::ObjectiveParts{});
  const auto delta = [&](MaxDeltaStep step) {
    params.max_delta_step = step;
    auto loss = params.loss(1);
    EXPECT_TRUE(loss.has_value());
    return dynamic_cast<const Poisson&>(**loss).max_delta_step();
  };
  // by_default resolves to Poisson's 0.7, unbounded to 0, and bounded(0.5) to 0.5.
  EXPECT_EQ(delta(MaxDeltaStep::by_default()), 0.7f);
  EXPECT_EQ(delta(MaxDeltaStep::unbounded()), 0.0f);
  EXPECT_EQ(delta(MaxDeltaStep::bounded(0.5)), 0.5f);

  params.max_delta_step = MaxDeltaStep::by_default();
  params.objective = **objective::Objective::from_parts("dist:normal", objective::ObjectiveParts{});
  auto one_per_tree = params.loss(1);
  ASSERT_TRUE(one_per_tree.has_value());
  EXPECT_FALSE(dynamic_cast<const DistLoss&>(**one_per_tree).split_direction());
  // Only this switch turns the unset direction into Random, seeded by the params seed 31.
  params.multi_strategy = MultiStrategy::MultiOutputTree;
  auto multi = params.loss(1);
  ASSERT_TRUE(multi.has_value());
  EXPECT_EQ(dynamic_cast<const DistLoss&>(**multi).split_direction(), objective::DistSplitDirection::Random);
  EXPECT_EQ(dynamic_cast<const DistLoss&>(**multi).seed(), 31u);

  // Every objective name of the vocabulary builds through the configuration.
  params.multi_strategy = MultiStrategy::OneOutputPerTree;
  for (const auto& c : objective::kObjectiveCases) {
    params.objective = **objective::Objective::from_parts(c.name, objective::valid_parts());
    auto loss = params.loss(1);
    ASSERT_TRUE(loss.has_value()) << c.name;
    EXPECT_EQ((*loss)->name(), params.objective.name());
    EXPECT_EQ((*loss)->n_outputs(), c.outputs) << c.name;
    // Width 2 is accepted exactly when the builder accepts it: a per-target wrapped kind or
    // absolute error.
    EXPECT_EQ(params.loss(2).has_value(), wraps_per_target(params.objective.kind()) ||
                                              params.objective.kind() == objective::ObjectiveKind::RegAbsoluteError)
        << c.name;
  }

  // Label widths the objective cannot model are refused with the builder's error.
  params.objective = **objective::Objective::from_parts("dist:normal", objective::ObjectiveParts{});
  // The builder's InvalidData message reaches the caller through params.loss unchanged.
  auto wide = params.loss(2);
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().get<error::InvalidData>()->message,
            "objective `dist:normal` supports one target per row, got 2");
}

}  // namespace
}  // namespace kelvara::config
