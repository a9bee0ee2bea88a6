// Row subsets of a boosting iteration against the independent model of the
// draws in training_sampling_reference.py: uniform subsampling, balanced
// bagging, query bagging, the never-empty rule and the generator's
// consumption, which the round's later draws depend on.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "training/row_sampling.hpp"
#include "training_fixtures.hpp"

namespace kelvara::training {
namespace {

using testing::params;
using Rows = std::vector<std::uint32_t>;

Rows every_row(std::size_t n) {
  Rows rows(n);
  std::iota(rows.begin(), rows.end(), std::uint32_t{0});
  return rows;
}

TEST(RowSampling, UniformSubsetsFollowTheRoundGenerator) {
  const auto p = params({{"subsample", 0.3}, {"num_parallel_tree", 3}});
  const Rows all = every_row(20);
  rng::Rng rng(12345);
  const RowSubsets subsets = iteration_row_subsets(p, false, {}, all, rng);
  const std::vector<Rows> expected = {{1, 2, 3, 4, 6, 10, 11, 12}, {4, 9, 10, 14}, {0, 6, 9, 10}};
  EXPECT_EQ(subsets.drawn, expected);
  // One uniform draw per row and subset, nothing more.
  EXPECT_EQ(rng.next_u64(), 0x2C24FF6EF60CE45BULL);

  // The approximate method asks for one subset shared by the parallel trees.
  rng::Rng shared_rng(12345);
  const RowSubsets shared = iteration_row_subsets(p, true, {}, all, shared_rng);
  ASSERT_EQ(shared.drawn.size(), 1u);
  EXPECT_EQ(shared.drawn[0], expected[0]);
}

TEST(RowSampling, EveryRowLeavesTheGeneratorUntouched) {
  const Rows all = every_row(20);
  for (const nlohmann::json& flat : {nlohmann::json{{"subsample", 1.0}},
                                     nlohmann::json{{"sampling_method", "gradient_based"}, {"subsample", 0.5}}}) {
    rng::Rng rng(12345);
    EXPECT_TRUE(iteration_row_subsets(params(flat), false, {}, all, rng).all()) << flat.dump();
    EXPECT_EQ(rng, rng::Rng(12345)) << flat.dump();
  }
  // Gradient-based sampling draws its own samples: sample_rows keeps every row.
  rng::Rng rng(3);
  EXPECT_EQ(sample_rows(5, params({{"sampling_method", "gradient_based"}, {"subsample", 0.5}}), {}, rng), every_row(5));
  EXPECT_EQ(rng, rng::Rng(3));
}

// With seed 1 none of the five draws falls below 0.02: the subset is the one
// row a bounded draw over 5 chooses.
TEST(RowSampling, AnEmptyDrawKeepsOneUniformlyChosenRow) {
  rng::Rng rng(1);
  EXPECT_EQ(sample_rows(5, params({{"subsample", 0.02}}), {}, rng), Rows{2});
  EXPECT_EQ(rng.next_u64(), 0xFCA3C79508F41507ULL);
}

// Every third row is labelled 1: they are kept below 0.9, the others below 0.25.
TEST(RowSampling, BalancedBaggingKeepsEachClassByItsOwnFraction) {
  std::vector<float> labels(16);
  for (std::size_t j = 0; j < labels.size(); ++j) labels[j] = j % 3 == 0 ? 1.0f : 0.0f;
  const LabelView view{labels, 6, nullptr};
  const auto p =
      params({{"objective", "binary:logistic"}, {"pos_bagging_fraction", 0.9}, {"neg_bagging_fraction", 0.25}});
  rng::Rng rng(777);
  const RowSubsets subsets = iteration_row_subsets(p, false, view, every_row(16), rng);
  ASSERT_EQ(subsets.drawn.size(), 1u);
  EXPECT_EQ(subsets.drawn[0], (Rows{0, 9, 11, 12, 15}));
  EXPECT_EQ(rng.next_u64(), 0xF8B1774A050E3BE7ULL);
}

TEST(RowSampling, QueryBaggingKeepsWholeGroups) {
  data::GroupInfo groups;
  groups.offsets = {0, 3, 5, 9, 10, 14};
  const LabelView view{{}, 0, &groups};
  const Rows all = every_row(14);
  rng::Rng rng(99);
  const auto p =
      params({{"objective", "rank:ndcg"}, {"bagging_by_query", true}, {"subsample", 0.5}, {"num_parallel_tree", 2}});
  const RowSubsets subsets = iteration_row_subsets(p, false, view, all, rng);
  const std::vector<Rows> expected = {{0, 1, 2, 5, 6, 7, 8, 9}, {3, 4}};
  EXPECT_EQ(subsets.drawn, expected);
  EXPECT_EQ(rng.next_u64(), 0x7A4DC39ADF6FF1E7ULL);

  // No group falls below 0.05 with seed 1: a bounded draw over the 5 groups
  // keeps group 2 (rows 5 to 8).
  rng::Rng none(1);
  const auto sparse = params({{"objective", "rank:ndcg"}, {"bagging_by_query", true}, {"subsample", 0.05}});
  EXPECT_EQ(iteration_row_subsets(sparse, true, view, all, none).drawn, std::vector<Rows>{(Rows{5, 6, 7, 8})});
  EXPECT_EQ(none.next_u64(), 0xFCA3C79508F41507ULL);
}

// End to end: a subsample too small to keep any row still grows every tree on
// one row, and query bagging trains a ranking model.
TEST(RowSampling, TrainingRunsOnTinyAndGroupedSubsets) {
  const data::DMatrix d = testing::synthetic(30, 3, 5, testing::Task::Regression);
  auto tiny = Trainer(params({{"subsample", 0.001}, {"max_depth", 2}}), d, 3).train();
  ASSERT_TRUE(tiny) << testing::shown(tiny);
  ASSERT_EQ(tiny->model.trees().size(), 3u);
  // Squared error: a hessian of 1 per row, so the root's cover counts the rows.
  for (const tree::RegTree& t : tiny->model.trees()) EXPECT_EQ(t.nodes[0].sum_hess, 1.0f);

  std::vector<std::uint64_t> sizes = {10, 10, 10};
  data::DMatrix ranked = *testing::synthetic(30, 3, 6, testing::Task::Classes3).with_group_sizes(sizes);
  auto grouped =
      Trainer(params({{"objective", "rank:ndcg"}, {"bagging_by_query", true}, {"subsample", 0.5}}), ranked, 3).train();
  ASSERT_TRUE(grouped) << testing::shown(grouped);
  EXPECT_EQ(grouped->model.trees().size(), 3u);
}

}  // namespace
}  // namespace kelvara::training
