#include <gtest/gtest.h>

#include <cmath>

#include "metric/quantile.hpp"
#include "metric_test_support.hpp"

namespace kelvara::metric {
namespace {

using namespace testing;

TEST(LevelMetrics, PinballAndExpectileTerms) {
  EXPECT_FLOAT_EQ(pinball_loss(0.9f, 10, 8), 1.8f);
  EXPECT_FLOAT_EQ(pinball_loss(0.9f, 10, 12), 0.2f);
  EXPECT_FLOAT_EQ(expectile_loss(0.9f, 10, 8), 3.6f);
  EXPECT_FLOAT_EQ(expectile_loss(0.9f, 10, 12), 0.4f);
  EXPECT_TRUE(std::isnan(pinball_loss(0.5f, 1, kNaNf)));
  EXPECT_TRUE(std::isnan(expectile_loss(0.5f, kNaNf, 1)));
  const QuantileError q({0.9f});
  EXPECT_NEAR(q.eval(std::vector<float>{8, 12}, std::vector<float>{10, 10}, {}), 1.0, 1e-6);
  EXPECT_NEAR(
      ExpectileError({0.9f}).eval(std::vector<float>{8, 12}, std::vector<float>{10, 10}, w(std::vector<float>{1, 3})),
      (3.6 + 3 * 0.4) / 4, 1e-6);
}

TEST(LevelMetrics, LevelMajorLayoutAndSizes) {
  const QuantileError q({0.1f, 0.9f});
  // One label column, two levels: two predictions per row, the first level first.
  const std::vector<float> y{10};
  EXPECT_NEAR(q.eval(std::vector<float>{8, 12}, y, {}), (0.1 * 2 + 0.1 * 2) / 2, 1e-6);
  EXPECT_NEAR(q.eval(std::vector<float>{12, 8}, y, {}), (0.9 * 2 + 0.9 * 2) / 2, 1e-6);
  EXPECT_TRUE(std::isnan(q.eval(std::vector<float>{8, 12, 9}, y, {})));
  // Two label columns, two levels: (level 1: column 1, column 2; level 2: column 1, column 2),
  // and each row counts four cells.
  const std::vector<float> labels{10, 20};
  const std::vector<float> weights{2};
  const std::vector<float> p{10, 18, 10, 21};
  // Cells: 0, 0.1*2 = 0.2, 0, 0.1*1 = 0.1 (0.9 level predicts above the label).
  EXPECT_NEAR(q.eval_info(p, meta(labels, 2, &weights)), 2 * (0.2 + 0.1) / (2 * 4), 1e-6);
  EXPECT_EQ(q.prediction_width(meta(labels, 2)), 4u);
  data::MetaInfo unlabeled;
  unlabeled.n_rows = 1;
  EXPECT_EQ(q.prediction_width(unlabeled), 2u);
  // No labels, no rows, ragged labels, wrong weights: NaN.
  EXPECT_TRUE(std::isnan(q.eval_info(p, unlabeled)));
  EXPECT_TRUE(std::isnan(q.eval({}, {}, {})));
  auto ragged = meta(labels, 2);
  ragged.n_rows = 3;
  EXPECT_TRUE(std::isnan(q.eval_info(p, ragged)));
  const std::vector<float> two_weights{1, 1};
  EXPECT_TRUE(std::isnan(q.eval_info(p, meta(labels, 2, &two_weights))));
  // Zero weights: 0.
  const std::vector<float> zero{0};
  EXPECT_EQ(q.eval_info(p, meta(labels, 2, &zero)), 0.0);
}

TEST(LevelMetrics, ManyLabelColumnsMatchTheOneColumnSum) {
  // Ten label columns (the eight-wide inner loop) against each column scored alone.
  const ExpectileError e({0.2f, 0.7f});
  std::vector<float> labels(30), p(60);
  for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = static_cast<float>(i % 7);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<float>((i * 5) % 11) * 0.5f;
  double sum = 0;
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t j = 0; j < 2; ++j)
      for (std::size_t t = 0; t < 10; ++t)
        sum += expectile_loss(j == 0 ? 0.2f : 0.7f, labels[r * 10 + t], p[r * 20 + j * 10 + t]);
  EXPECT_NEAR(e.eval_info(p, meta(labels, 10)), sum / 60, 1e-12);
}

}  // namespace
}  // namespace kelvara::metric
