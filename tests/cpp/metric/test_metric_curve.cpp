#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "metric/curve.hpp"
#include "metric_test_support.hpp"

namespace kelvara::metric {
namespace {

using namespace testing;

// Pairwise definition: the share of (positive, negative) pairs ordered right,
// ties counting half.
double auc_by_pairs(const std::vector<float>& p, const std::vector<float>& y) {
  double good = 0, pairs = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (!(y[i] > 0.5f)) continue;
    for (std::size_t j = 0; j < p.size(); ++j) {
      if (y[j] > 0.5f) continue;
      pairs += 1;
      good += p[i] > p[j] ? 1.0 : p[i] == p[j] ? 0.5 : 0.0;
    }
  }
  return pairs > 0 ? good / pairs : 0.5;
}

TEST(Auc, HandComputedValuesAndOneClassColumns) {
  Auc auc;
  const std::vector<float> p{0.1f, 0.4f, 0.35f, 0.8f};
  const std::vector<float> y{0, 0, 1, 1};
  EXPECT_DOUBLE_EQ(auc.eval(p, y, {}), 0.75);
  EXPECT_DOUBLE_EQ(auc.eval(std::vector<float>(4, 0.3f), y, {}), 0.5);
  EXPECT_DOUBLE_EQ(auc.eval(p, std::vector<float>(4, 1), {}), 0.5);
  EXPECT_DOUBLE_EQ(auc.eval(p, std::vector<float>(4, 0), {}), 0.5);
  EXPECT_DOUBLE_EQ(auc.eval({}, {}, {}), 0.5);
  // Weights of the right length change nothing; another length gives NaN.
  EXPECT_DOUBLE_EQ(auc.eval(p, y, w(std::vector<float>{5, 0, 1, 2})), 0.75);
  EXPECT_TRUE(std::isnan(auc.eval(p, y, w(std::vector<float>{1, 1}))));
  EXPECT_TRUE(std::isnan(auc.eval(p, std::vector<float>{0, 1}, {})));
  // A positive NaN ranks above everything, a negative one below; -0 ties +0.
  EXPECT_DOUBLE_EQ(auc.eval(std::vector<float>{kInff, kNaNf}, std::vector<float>{0, 1}, {}), 1.0);
  EXPECT_DOUBLE_EQ(auc.eval(std::vector<float>{-kInff, -kNaNf}, std::vector<float>{0, 1}, {}), 0.0);
  EXPECT_DOUBLE_EQ(auc.eval(std::vector<float>{0.0f, -0.0f}, std::vector<float>{0, 1}, {}), 0.5);
  // NaN labels are negative.
  EXPECT_DOUBLE_EQ(auc.eval(std::vector<float>{0.2f, 0.9f}, std::vector<float>{kNaNf, 1}, {}), 1.0);
  EXPECT_TRUE(auc.maximize());
}

TEST(Auc, RanksAgreeWithPairCountingOnTiedData) {
  std::mt19937 gen(5);
  std::uniform_int_distribution<int> level(0, 9);
  std::bernoulli_distribution coin(0.4);
  for (std::size_t n : {7u, 300u}) {
    std::vector<float> p(n), y(n);
    for (std::size_t i = 0; i < n; ++i) {
      p[i] = static_cast<float>(level(gen)) / 10;
      y[i] = coin(gen) ? 1.0f : 0.0f;
    }
    EXPECT_NEAR(Auc().eval(p, y, {}), auc_by_pairs(p, y), 1e-12);
  }
}

TEST(AucPr, HandComputedSweep) {
  AucPr pr;
  const std::vector<float> p{0.9f, 0.8f, 0.7f};
  const std::vector<float> y{1, 0, 1};
  EXPECT_DOUBLE_EQ(pr.eval(p, y, {}), 19.0 / 24.0);
  // Weight 2 on the last row: recall steps 1/3 then 2/3 of the positive weight.
  const double weighted = (1.0 / 3) * 1.0 + (2.0 / 3) * (0.75 + 0.5) / 2;
  EXPECT_DOUBLE_EQ(pr.eval(p, y, w(std::vector<float>{1, 1, 2})), weighted);
  // Tied predictions form one step.
  EXPECT_DOUBLE_EQ(pr.eval(std::vector<float>{0.5f, 0.5f}, std::vector<float>{1, 0}, {}), 0.5);
  EXPECT_EQ(pr.eval(p, std::vector<float>(3, 0), {}), 0.0);
  EXPECT_EQ(pr.eval(p, std::vector<float>(3, 1), {}), 0.0);
  EXPECT_EQ(pr.eval(p, y, w(std::vector<float>(3, 0))), 0.0);
  EXPECT_EQ(pr.eval({}, {}, {}), 0.0);
  EXPECT_TRUE(std::isnan(pr.eval(p, y, w(std::vector<float>{1, 1}))));
}

TEST(CurveMetrics, LabelColumnsAreAveraged) {
  // Two label columns; column 0 is the auc case above, column 1 is ordered perfectly.
  const std::vector<float> p{0.1f, 0.9f, 0.4f, 0.8f, 0.35f, 0.2f, 0.8f, 0.1f};
  const std::vector<float> y{0, 1, 0, 1, 1, 0, 1, 0};
  EXPECT_DOUBLE_EQ(Auc().eval_info(p, meta(y, 2)), (0.75 + 1.0) / 2);
  const std::vector<float> wt{1, 1, 1, 1};
  const double col0 = AucPr().eval(std::vector<float>{0.1f, 0.4f, 0.35f, 0.8f}, std::vector<float>{0, 0, 1, 1}, {});
  EXPECT_DOUBLE_EQ(AucPr().eval_info(p, meta(y, 2, &wt)), (col0 + 1.0) / 2);
  // A weight count that does not match the rows makes the average NaN.
  const std::vector<float> three{1, 1, 1};
  EXPECT_TRUE(std::isnan(AucPr().eval_info(p, meta(y, 2, &three))));
  EXPECT_TRUE(std::isnan(Auc().eval_info(p, meta(y, 2, &three))));
  // One column: predictions must match the labels.
  EXPECT_TRUE(std::isnan(Auc().eval_info(std::vector<float>{0.1f}, meta(y))));
  data::MetaInfo unlabeled;
  EXPECT_EQ(Auc().eval_info({}, unlabeled), 0.5);
  EXPECT_TRUE(std::isnan(Auc().eval_info(std::vector<float>{0.1f}, unlabeled)));

  const std::vector<float> values{0, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ((ColumnView{values, 1, 3}.size()), 2u);
  EXPECT_EQ((ColumnView{values, 0, 3}.size()), 3u);
  EXPECT_EQ((ColumnView{values, 7, 3}.size()), 0u);
  EXPECT_EQ((ColumnView{values, 2, 3}[1]), 5.0f);
}

}  // namespace
}  // namespace kelvara::metric
