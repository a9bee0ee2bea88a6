#include <gtest/gtest.h>

#include <cmath>

#include "metric/ranking.hpp"
#include "metric_test_support.hpp"

namespace kelvara::metric {
namespace {

using namespace testing;
using K = MetricKind;

TEST(RankingMetrics, OneGroupByHand) {
  const std::vector<float> p{0.9f, 0.1f, 0.5f};
  const std::vector<float> y{1, 2, 0};
  EXPECT_DOUBLE_EQ(ranking(K::Ndcg)->eval(p, y, {}), 0.6885288809404666);
  EXPECT_DOUBLE_EQ(ranking(K::Ndcg)->eval(p, y, {}), 2.5 / (3 + 1 / std::log2(3.0)));
  EXPECT_DOUBLE_EQ(ranking(K::Ndcg, 1)->eval(p, y, {}), 1.0 / 3);

  // Labels (1, 0, 1) in the predicted order.
  const std::vector<float> q{3, 2, 1};
  const std::vector<float> r{1, 0, 1};
  EXPECT_DOUBLE_EQ(ranking(K::Map)->eval(q, r, {}), (1 + 2.0 / 3) / 2);
  EXPECT_DOUBLE_EQ(ranking(K::Map, 2)->eval(q, r, {}), 0.5);
  EXPECT_DOUBLE_EQ(ranking(K::Pre, 2)->eval(q, r, {}), 0.5);
  EXPECT_DOUBLE_EQ(ranking(K::Pre)->eval(q, r, {}), 2.0 / 3);
  // Equal predictions keep row order: the earlier row takes the higher place.
  EXPECT_DOUBLE_EQ(ranking(K::Ndcg)->eval(std::vector<float>{1, 1}, std::vector<float>{0, 1}, {}), 1 / std::log2(3.0));
  EXPECT_DOUBLE_EQ(ranking(K::Map)->eval(std::vector<float>{1, 1}, std::vector<float>{1, 0}, {}), 1.0);
}

TEST(RankingMetrics, GroupsAndTheirWeights) {
  // Group 1 is ordered perfectly, group 2 has no relevant row.
  const std::vector<float> p{0.9f, 0.1f, 0.5f, 0.2f, 0.3f};
  const std::vector<float> y{1, 0, 0, 0, 0};
  data::GroupInfo groups{{0, 2, 5}};
  for (K kind : {K::Ndcg, K::Map}) {
    const auto m = ranking(kind);
    EXPECT_DOUBLE_EQ(m->eval_grouped(p, y, {}, &groups), 0.5) << m->name();
    EXPECT_DOUBLE_EQ(m->eval_info(p,
                                  [&] {
                                    auto info = meta(y);
                                    info.groups = &groups;
                                    return info;
                                  }()),
                     0.5);
    // Only each group's first weight counts; a zero first weight leaves the group out.
    EXPECT_DOUBLE_EQ(m->eval_grouped(p, y, w(std::vector<float>{3, 9, 1, 9, 9}), &groups), 0.75) << m->name();
    EXPECT_DOUBLE_EQ(m->eval_grouped(p, y, w(std::vector<float>{2, 0, 0, 9, 9}), &groups), 1.0) << m->name();
    EXPECT_EQ(m->eval_grouped(p, y, w(std::vector<float>{0, 1, 0, 1, 1}), &groups), 0.0) << m->name();
    // Boundaries that do not end at the row count: all rows form one group.
    data::GroupInfo short_groups{{0, 2, 4}};
    EXPECT_DOUBLE_EQ(m->eval_grouped(p, y, {}, &short_groups), 1.0) << m->name();
  }
  // Precision carries the group weight in its value: (3 * 1/2 + 1 * 0) / 4.
  const auto pre = ranking(K::Pre, 2);
  EXPECT_DOUBLE_EQ(pre->eval_grouped(p, y, w(std::vector<float>{3, 9, 1, 9, 9}), &groups), 0.375);
}

TEST(RankingMetrics, LabelRulesSizesAndEmptyInput) {
  const std::vector<float> p{0.3f, 0.2f};
  for (float bad : {2.0f, 0.5f, kNaNf}) {
    EXPECT_TRUE(std::isnan(ranking(K::Pre)->eval(p, std::vector<float>{bad, 0}, {}))) << bad;
  }
  // Labels within 1e-6 of 0 or 1 count by their value.
  EXPECT_NEAR(ranking(K::Pre)->eval(p, std::vector<float>{1 + 5e-7f, 0}, {}), (1 + 5e-7) / 2, 1e-7);
  // Graded labels are fine for ndcg and map (map counts every label > 0).
  EXPECT_DOUBLE_EQ(ranking(K::Map)->eval(p, std::vector<float>{0, 2}, {}), 0.5);
  EXPECT_GT(ranking(K::Ndcg)->eval(p, std::vector<float>{0.5f, 2}, {}), 0.0);
  for (K kind : {K::Ndcg, K::Map, K::Pre}) {
    const auto m = ranking(kind);
    EXPECT_EQ(m->eval({}, {}, {}), 0.0);
    EXPECT_TRUE(std::isnan(m->eval(p, std::vector<float>{1}, {})));
    EXPECT_TRUE(std::isnan(m->eval(p, std::vector<float>{1, 0}, w(std::vector<float>{1}))));
    EXPECT_TRUE(m->maximize());
    EXPECT_FALSE(m->supports_label_matrix());
    // A group without relevance scores 0.
    EXPECT_EQ(m->eval(p, std::vector<float>{0, 0}, {}), 0.0);
  }
  // Precision is capped at 1, and a NaN mean becomes 1.
  EXPECT_EQ(ranking(K::Pre)->eval(std::vector<float>{1}, std::vector<float>{1}, w(std::vector<float>{kInff})), 1.0);
}

}  // namespace
}  // namespace kelvara::metric
