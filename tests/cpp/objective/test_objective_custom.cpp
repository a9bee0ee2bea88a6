// The custom loss around callbacks and the per-column multi-target wrapper.
#include <gtest/gtest.h>

#include <cmath>

#include "loss_test_support.hpp"
#include "metric/factory.hpp"
#include "objective/classification.hpp"
#include "objective/custom.hpp"
#include "objective/multi_target.hpp"
#include "objective/regression.hpp"

namespace kelvara::objective {
namespace {

using testing::Data;
using testing::error_of;
using testing::grads;
using testing::transformed;

// The gradient callback ignores labels and weights and writes (2 * margin, 1) to each output cell.
CustomLoss::Parts custom_parts(std::uint64_t n_outputs) {
  CustomLoss::Parts parts{.name = "custom", .default_metric = objective::DefaultMetric::plain("rmse")};
  parts.gradient_fn = [](std::span<const float> margins, std::span<const float>, Weights, std::span<GradPair> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = {margins[i] * 2.0f, 1.0f};
  };
  parts.n_outputs = n_outputs;
  return parts;
}

TEST(CustomLoss, CallbacksAndDefaults) {
  auto parts = custom_parts(2);
  // A fixed base margin is repeated once per output.
  parts.base_margin = 0.5f;
  const auto loss = *CustomLoss::make(parts);
  EXPECT_EQ(loss->name(), "custom");
  EXPECT_EQ(loss->n_outputs(), 2u);
  // Margins 1 and 2 give (2, 1) and (4, 1), one cell per margin, although there is only one label.
  EXPECT_EQ(grads(*loss, {1, 2}, Data{{0}}), (std::vector<GradPair>{{2, 1}, {4, 1}}));
  // The intercept ignores the data, labels or not.
  EXPECT_EQ(loss->base_margins_info(data::MetaInfo{}), (std::vector<float>{0.5f, 0.5f}));
  // No transform: predictions equal margins.
  for (auto op : {&Loss::pred_transform, &Loss::eval_transform, &Loss::margins_to_probs, &Loss::probs_to_margins})
    EXPECT_EQ(transformed(op, *loss, {-3, 4}), (std::vector<float>{-3, 4}));
  // Without the optional callbacks the loss offers no split gradient, no pointwise loss and no
  // constant hessian.
  EXPECT_FALSE(loss->split_gradient(0, {}));
  EXPECT_FALSE(loss->pointwise_loss());
  EXPECT_FALSE(loss->const_hess());
  EXPECT_EQ(metric::EvalMetric::of_default(loss->default_metric()).name(), "rmse");
  // The base score is not checked: any value, even -100, is accepted.
  EXPECT_TRUE(loss->validate_base_score(-100.0));
}

TEST(CustomLoss, OptionalCallbacks) {
  auto parts = custom_parts(1);
  // The transform callback adds 1 and serves eval_transform.
  parts.transform_fn = [](std::span<float> v) {
    for (float& x : v) x += 1.0f;
  };
  parts.split_gradient_fn = [](std::uint64_t iteration, std::span<const GradPair> g) {
    return std::optional<SplitGradient>(SplitGradient{{g.begin(), g.end()}, iteration});
  };
  const auto loss = *CustomLoss::make(parts);
  EXPECT_EQ(transformed(&Loss::eval_transform, *loss, {1}), std::vector<float>{2});
  // probs_to_margins stays the identity even with a transform set.
  EXPECT_EQ(transformed(&Loss::probs_to_margins, *loss, {1}), std::vector<float>{1});
  const std::vector<GradPair> g{{1, 2}};
  // The callback builds its result from the iteration number, so per_row is 3 here and the
  // gradients are copied through.
  const auto split = loss->split_gradient(3, g);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->per_row, 3u);
  EXPECT_EQ(split->gradients, g);
}

TEST(CustomLoss, LabelColumnsAndConstruction) {
  const auto loss = *CustomLoss::make(custom_parts(3));
  // A label matrix with one column or with one column per output (3) is accepted.
  for (std::uint64_t columns : {1u, 3u}) {
    Data d{std::vector<float>(columns * 2, 0.0f)};
    d.n_targets = columns;
    EXPECT_TRUE(loss->validate_info(d.info())) << columns;
  }
  Data two{{0, 0, 0, 0}};
  two.n_targets = 2;
  // Two columns against three outputs are refused.
  EXPECT_EQ(error_of(loss->validate_info(two.info())),
            "invalid labels: a 2-column label matrix, but custom objective `custom` has 3 outputs (one label per row "
            "or per output expected)");
  // A MetaInfo with no labels passes.
  EXPECT_TRUE(loss->validate_info(data::MetaInfo{}));

  auto zero = custom_parts(0);
  // Zero outputs are refused when the loss is made, and so is a missing gradient callback, as an
  // InvalidParameter.
  EXPECT_EQ(CustomLoss::make(zero).error().display(), "invalid parameter `n_outputs`: must be >= 1, got 0");
  auto missing = custom_parts(1);
  missing.gradient_fn = nullptr;
  EXPECT_EQ(CustomLoss::make(missing).error().kind(), error::Kind::InvalidParameter);
}

// Wraps one SquaredError to cover the given number of label columns.
MultiTarget squared(std::uint64_t targets) { return MultiTarget(std::make_unique<SquaredError>(), targets); }

TEST(MultiTarget, SquaredErrorPerCell) {
  const auto loss = squared(2);
  // Labels are row-major, two per row: row 0 is (1, 10) and row 1 is (3, 30). At margin 0 each
  // cell gets grad -label and hess 1, and the intercept is the column mean (2, 20).
  Data d{{1, 10, 3, 30}};
  d.n_targets = 2;
  EXPECT_EQ(grads(loss, {0, 0, 0, 0}, d), (std::vector<GradPair>{{-1, 1}, {-10, 1}, {-3, 1}, {-30, 1}}));
  EXPECT_EQ(loss.base_margins_info(d.info()), (std::vector<float>{2, 20}));
  // One weight per row applies to both of that row's cells. The weighted means are (1 + 3 * 3) / 4
  // = 2.5 and (10 + 3 * 30) / 4 = 25.
  d.weights = std::vector<float>{1, 3};
  const auto g = grads(loss, {0, 0, 0, 0}, d);
  EXPECT_EQ(g[2].hess, 3.0f);
  EXPECT_EQ(g[3].hess, 3.0f);
  EXPECT_EQ(loss.base_margins_info(d.info()), (std::vector<float>{2.5f, 25}));
  // The plain entry point forms the same view from its arguments.
  std::vector<GradPair> out(4);
  loss.gradient(std::vector<float>{0, 0, 0, 0}, d.labels, d.w(), out);
  EXPECT_EQ(out, g);
  // Weights that do not fit the rows: all-zero gradients.
  d.weights = std::vector<float>{1, 3, 5};
  // Three weights for two rows leave every cell at a default-constructed GradPair.
  EXPECT_EQ(grads(loss, {1, 1, 1, 1}, d), std::vector<GradPair>(4));
}

TEST(MultiTarget, ChecksAndDelegation) {
  const auto loss = squared(3);
  Data two{{0, 0, 0, 0}};
  two.n_targets = 2;
  // The label column count must equal the wrapped target count.
  EXPECT_EQ(error_of(loss.validate_info(two.info())), "invalid labels: 2 label columns but the objective models 3");
  Data unlabelled;
  unlabelled.has_labels = false;
  // Missing labels are counted as one column and refused against three.
  EXPECT_EQ(error_of(loss.validate_info(unlabelled.info())),
            "invalid labels: 1 label columns but the objective models 3");
  // The inner label check runs over every cell.
  const MultiTarget logistic(std::make_unique<LogisticLoss>(LogisticKind::BinaryLogistic), 2);
  // The inner logistic check sees every cell, so the single label 2 in the second row is enough to
  // refuse.
  Data bad{{0, 1, 2, 1}};
  bad.n_targets = 2;
  EXPECT_EQ(error_of(logistic.validate_info(bad.info())), "invalid labels: outside the objective's valid domain");
  // A layout error of the weights, unchanged.
  bad.labels = {0, 1, 1, 1};
  bad.weights = std::vector<float>{1};
  data::MetaInfo info = bad.info();
  EXPECT_EQ(error_of(logistic.validate_info(info)), "invalid weights: 1 weights for 2 rows");
  EXPECT_EQ(logistic.name(), "binary:logistic");
  EXPECT_EQ(logistic.n_outputs(), 2u);
  EXPECT_EQ(metric::EvalMetric::of_default(logistic.default_metric()).name(), "logloss");
  // Name, output count, metric and transforms delegate to the inner loss applied cell by cell. For
  // example, logit(0.25) = ln(1/3).
  EXPECT_EQ(transformed(&Loss::pred_transform, logistic, {0, 0}), (std::vector<float>{0.5f, 0.5f}));
  EXPECT_FLOAT_EQ(transformed(&Loss::probs_to_margins, logistic, {0.25f})[0], std::log(1.0f / 3.0f));
  // The base score check is the inner one, so logistic's refusal of 1.0 carries over.
  EXPECT_FALSE(logistic.validate_base_score(1.0));
  // Never a pointwise loss or structure gradients, whatever the inner loss offers.
  EXPECT_FALSE(logistic.pointwise_loss());
  EXPECT_FALSE(loss.split_gradient(0, {}));
  // For squared error the hessian is constant, and the wrapper reports it.
  EXPECT_TRUE(loss.const_hess());
}

}  // namespace
}  // namespace kelvara::objective
