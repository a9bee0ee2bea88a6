// Honest refits: structures kept, leaves and covers from the new rows, the
// recursion replayed, and what is refused.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ebm/term_values.hpp"
#include "inference/boulevard/boulevard_inference.hpp"
#include "inference/ebm/ebm_inference.hpp"
#include "inference/honest_refit.hpp"
#include "inference_fixtures.hpp"
#include "model/predict/predict.hpp"
#include "rng/tags.hpp"
#include "thread_fixtures.hpp"
#include "training/boulevard/recursion.hpp"

namespace kelvara::inference {
namespace {

using testing::boulevard;
using testing::noisy_regression;
using testing::shown;

// One configuration uses dropout with truncation, the other parallel trees with eta 1. Both must
// refit without changing a single split.
TEST(HonestRefit, KeepsEveryStructureAndCountsTheRefitRowsAsCovers) {
  const data::DMatrix train = noisy_regression(300, 1);
  const data::DMatrix values = noisy_regression(170, 2);
  for (const nlohmann::json& extra : {nlohmann::json{{"boulevard_dropout", 0.3}, {"boulevard_truncation", 2.0}},
                                      nlohmann::json{{"num_parallel_tree", 3}, {"eta", 1.0}}}) {
    const model::BoostedModel m = boulevard(train, 6, extra);
    auto refit = honest_refit(m, values);
    ASSERT_TRUE(refit) << shown(refit);
    ASSERT_EQ(refit->trees().size(), m.trees().size());
    auto leaves = predict_leaf_all(*refit, values);
    ASSERT_TRUE(leaves);
    bool changed = false;
    for (std::size_t t = 0; t < m.trees().size(); ++t) {
      const auto& before = m.trees()[t].nodes;
      const auto& after = refit->trees()[t].nodes;
      ASSERT_EQ(before.size(), after.size());
      std::vector<float> reached(after.size(), 0.0f);
      // Counted as floats so they can be compared exactly with the float covers.
      for (std::size_t i = 0; i < values.n_rows(); ++i) reached[leaves->ids[i * leaves->trees + t]] += 1.0f;
      for (std::size_t j = 0; j < after.size(); ++j) {
        EXPECT_EQ(after[j].left, before[j].left);
        EXPECT_EQ(after[j].right, before[j].right);
        EXPECT_EQ(after[j].split_feature, before[j].split_feature);
        EXPECT_EQ(after[j].split_cond, before[j].split_cond);
        if (after[j].is_leaf()) {
          // Each leaf's cover becomes the number of refit rows that reach it, not the count from
          // training.
          EXPECT_EQ(after[j].sum_hess, reached[j]);
          // At least one leaf value must move, or the refit would only have copied the model.
          changed = changed || after[j].leaf_value != before[j].leaf_value;
        }
      }
      // Every refit row passes through the root, so its cover is the full 170.
      EXPECT_EQ(after[0].sum_hess, 170.0f);
    }
    EXPECT_TRUE(changed);
    EXPECT_EQ(refit->boulevard, m.boulevard);
    // The refitted model's inference runs over the refit rows, the original's does not.
    const NoiseVariance noise{NoiseVariance::Training{}};
    EXPECT_TRUE(BoulevardInference::fit(*refit, values, noise, KernelSolver{}));
    // The original model's covers were counted on the 300 training rows, so its inference is
    // expected to be refused on these 170.
    EXPECT_FALSE(BoulevardInference::fit(m, values, noise, KernelSolver{}));
  }
}

// Without sampling or dropout a refit on the training rows replays the
// training rounds: the same leaves up to the rounding of 32-bit gradients.
TEST(HonestRefit, ARefitOnTheTrainingRowsReplaysTheTraining) {
  const data::DMatrix train = noisy_regression(250, 3);
  for (const nlohmann::json& extra : {nlohmann::json{{"subsample", 1.0}, {"eta", 0.6}},
                                      nlohmann::json{{"subsample", 1.0}, {"eta", 1.0}, {"num_parallel_tree", 2}},
                                      nlohmann::json{{"subsample", 1.0}, {"boulevard_truncation", 0.3}}}) {
    const model::BoostedModel m = boulevard(train, 8, extra);
    auto refit = honest_refit(m, train);
    ASSERT_TRUE(refit) << shown(refit);
    auto a = predict_margin(m, train, std::nullopt);
    auto b = predict_margin(*refit, train, std::nullopt);
    ASSERT_TRUE(a && b);
    // The 1e-4 tolerance absorbs the rounding of 32-bit gradients; predictions must otherwise
    // match the trained model.
    for (std::size_t i = 0; i < train.n_rows(); ++i) EXPECT_NEAR(a->values[i], b->values[i], 1e-4) << extra.dump();
  }
}

TEST(HonestRefit, TheInterceptFollowsTheRecord) {
  const data::DMatrix train = noisy_regression(200, 4);
  const data::DMatrix values = noisy_regression(90, 5);
  double sum = 0.0;
  // Summed in double so that the float conversion at the end gives the exact expected intercept.
  for (float y : *values.labels()) sum += y;
  const model::BoostedModel from_labels = boulevard(train, 3);
  const model::BoostedModel fixed = boulevard(train, 3, {{"base_score", 0.75}});
  auto a = honest_refit(from_labels, values);
  auto b = honest_refit(fixed, values);
  ASSERT_TRUE(a && b);
  // A model whose intercept came from its labels gets the mean of the refit labels. A model with a
  // fixed base_score keeps that value.
  EXPECT_EQ(a->base_score, std::vector<float>{static_cast<float>(sum / 90.0)});
  EXPECT_EQ(b->base_score, std::vector<float>{0.75f});
}

TEST(HonestRefit, RefitsAreReproducibleAtAnyThreadCount) {
  const data::DMatrix train = noisy_regression(3000, 6);
  const data::DMatrix values = noisy_regression(5000, 7);
  const model::BoostedModel m = boulevard(train, 5, {{"boulevard_dropout", 0.2}, {"subsample", 0.6}});
  std::vector<std::vector<std::uint8_t>> bytes;
  // Two single-thread runs and one eight-thread run. Dropout and subsampling must draw the same
  // values whatever the scheduling, so the serialised bytes must be identical.
  for (std::size_t threads : {1u, 1u, 8u}) {
    auto r = pool::testing::on_threads(threads, [&] { return honest_refit(m, values); });
    ASSERT_TRUE(r);
    bytes.push_back(training::testing::native_bytes(*r));
  }
  EXPECT_EQ(bytes[0], bytes[1]);
  EXPECT_EQ(bytes[0], bytes[2]);
}

TEST(HonestRefit, LeavesBeyondF32AreRefused) {
  // One round with eta 1 on a split at x0 = 0 that separates the halves.
  const std::size_t n = 40;
  std::vector<float> x(n);
  std::vector<float> y(n);
  std::vector<float> huge(n);
  for (std::size_t i = 0; i < n; ++i) {
    const bool low = i < n / 2;
    // x is negative for the first half and positive for the second, so a depth-1 tree splits them
    // at 0.
    x[i] = low ? -1.0f - static_cast<float>(i) : 1.0f + static_cast<float>(i);
    y[i] = low ? -1.0f : 1.0f;
    // Labels of ±3e38 lie close to the largest float, so the refitted leaf values cannot be held
    // in 32 bits.
    huge[i] = low ? -3e38f : 3e38f;
  }
  const data::DMatrix train = training::testing::labelled(x, n, 1, y);
  const model::BoostedModel m =
      training::train(training::testing::params({{"booster", "boulevard"}, {"eta", 1.0}, {"max_depth", 1}}), train, 1)
          .value();
  // A root and two leaves: the split separated the halves.
  ASSERT_EQ(m.trees().at(0).nodes.size(), 3u);
  EXPECT_EQ(shown(honest_refit(m, training::testing::labelled(x, n, 1, y))), "ok");
  EXPECT_EQ(shown(honest_refit(m, training::testing::labelled(x, n, 1, huge))),
            "invalid values: the refitted leaves overflow 32-bit floats");
}

TEST(HonestRefit, RefusesModelsAndRowsItCannotRefit) {
  const data::DMatrix train = noisy_regression(100, 8);
  const model::BoostedModel m = boulevard(train, 2);
  model::BoostedModel plain = m;
  // Without its Boulevard record the model no longer counts as a Boulevard fit.
  plain.boulevard.reset();
  model::BoostedModel classic_ebm = plain;
  // An EBM record alone does not make a model Boulevard, so it is refused with the same message.
  classic_ebm.ebm = kelvara::model::EbmInfo{};
  const data::DMatrix bare = testing::features_of(train);
  data::DMatrix copy = train;
  // Every row weight is 0.5, which the refit refuses because Boulevard inference assumes equal
  // noise per row.
  auto weighted = std::move(copy).with_weights(std::vector<float>(100, 0.5f));
  ASSERT_TRUE(weighted);
  struct Case {
    const model::BoostedModel* model;
    const data::DMatrix* values;
    std::string outcome;
  };
  const std::string not_boulevard =
      "incompatible model for `model`: not a Boulevard fit: train it with `booster = boulevard` (or `booster = ebm` "
      "with `ebm_boulevard`)";
  const std::vector<Case> cases = {
      {&plain, &train, not_boulevard},
      {&classic_ebm, &train, not_boulevard},
      {&m, &bare, "invalid values: needs labels"},
      {&m, &*weighted,
       "invalid values: row weights other than 1 are not supported: Boulevard inference assumes equal noise per row"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(honest_refit(*c.model, *c.values)), c.outcome);
}

// Builds a Boulevard EBM from the defaults below, with any keys in extra overriding them. If
// training fails, it records a test failure and returns an empty model.
model::BoostedModel boulevard_ebm(const data::DMatrix& d, std::uint64_t rounds, nlohmann::json extra = {}) {
  nlohmann::json flat = {{"booster", "ebm"}, {"ebm_boulevard", true}, {"ebm_interactions", 2}, {"max_depth", 2},
                         {"eta", 0.5},       {"subsample", 0.7},      {"lambda", 1.5}};
  for (const auto& [k, v] : extra.items()) flat[k] = v;
  auto m = training::train(training::testing::params(flat), d, rounds);
  EXPECT_TRUE(m) << (m ? "" : m.error().display());
  return m ? *std::move(m) : model::BoostedModel{};
}

// A Boulevard EBM refit keeps every structure, centres every term tree over
// the refit rows, counts those rows as covers, takes their mean as the
// intercept and their term means, and its inference runs over them.
TEST(HonestRefit, BoulevardEbmsKeepTheirStructuresWithCentredTermTrees) {
  const data::DMatrix train = noisy_regression(300, 31);
  const data::DMatrix values = noisy_regression(180, 32);
  const model::BoostedModel m = boulevard_ebm(train, 5);
  auto refit = honest_refit(m, values);
  ASSERT_TRUE(refit) << shown(refit);
  ASSERT_EQ(refit->trees().size(), m.trees().size());
  const model::LeafArray leaves = *predict_leaf_all(*refit, values);
  const std::size_t n = values.n_rows();
  for (std::size_t t = 0; t < m.trees().size(); ++t) {
    const auto& before = m.trees()[t].nodes;
    const auto& after = refit->trees()[t].nodes;
    ASSERT_EQ(before.size(), after.size());
    std::vector<float> reached(after.size(), 0.0f);
    double sum = 0.0, scale = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      // Reads each row's leaf from the refitted model. The mean of these leaf values over the
      // refit rows must be near zero, scaled by the largest leaf magnitude.
      const std::uint32_t node = leaves.ids[i * leaves.trees + t];
      reached[node] += 1.0f;
      sum += after[node].leaf_value;
      scale = std::max(scale, static_cast<double>(std::fabs(after[node].leaf_value)));
    }
    EXPECT_LE(std::fabs(sum / static_cast<double>(n)), 1e-6 * scale) << "tree " << t;
    for (std::size_t j = 0; j < after.size(); ++j) {
      EXPECT_EQ(after[j].left, before[j].left);
      EXPECT_EQ(after[j].split_feature, before[j].split_feature);
      EXPECT_EQ(after[j].split_cond, before[j].split_cond);
      if (after[j].is_leaf()) EXPECT_EQ(after[j].sum_hess, reached[j]) << "tree " << t << " node " << j;
    }
    EXPECT_EQ(after[0].sum_hess, static_cast<float>(n));
  }
  double label_sum = 0.0;
  for (float y : *values.labels()) label_sum += y;
  EXPECT_EQ(refit->base_score, std::vector<float>{static_cast<float>(label_sum / static_cast<double>(n))});
  // Terms and the Boulevard record are kept, while term means are recomputed on the refit rows and
  // so differ from the original.
  EXPECT_EQ(refit->ebm->terms, m.ebm->terms);
  EXPECT_EQ(refit->ebm->boulevard, m.ebm->boulevard);
  EXPECT_EQ(refit->ebm->term_means, *kelvara::ebm::term_means_on(*refit->ebm, refit->trees(), values));
  EXPECT_NE(refit->ebm->term_means, m.ebm->term_means);
  const NoiseVariance noise{NoiseVariance::Training{}};
  EXPECT_EQ(shown(EbmInference::fit(*refit, values, noise, 0, 0)), "ok");
  EXPECT_NE(shown(EbmInference::fit(m, values, noise, 0, 0)), "ok");

  // Round 0 sets the first stage's trees together to the ridge fit of the
  // labels less their mean on every refit row's centred leaf indicators, then
  // scales them by (1 + eta) / rounds: solved here by plain elimination.
  const std::size_t terms = m.ebm->stages()->front().term_end;
  // first[k] is where tree k's leaf columns start, and number[k][j] is leaf j's ordinal within its
  // tree. Trees with 3 and 4 leaves give first = {0, 3, 7} and d = 7.
  std::vector<std::size_t> first{0};
  std::vector<std::vector<std::size_t>> number(terms);
  for (std::size_t k = 0; k < terms; ++k) {
    const auto& nodes = m.trees()[k].nodes;
    number[k].assign(nodes.size(), 0);
    std::size_t count = 0;
    for (std::size_t j = 0; j < nodes.size(); ++j) {
      if (nodes[j].is_leaf()) number[k][j] = count++;
    }
    first.push_back(first.back() + count);
  }
  const std::size_t d = first.back();
  const double mean = label_sum / static_cast<double>(n);
  std::vector<double> z(n * d, 0.0), shares(d, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    // Each row gets one indicator per tree, in the column of the leaf it reaches.
    for (std::size_t k = 0; k < terms; ++k) z[i * d + first[k] + number[k][leaves.ids[i * leaves.trees + k]]] = 1.0;
  }
  // shares holds the fraction of rows reaching each leaf column. Subtracting it centres every
  // column over the refit rows.
  for (std::size_t i = 0; i < n * d; ++i) shares[i % d] += z[i] / static_cast<double>(n);
  for (std::size_t i = 0; i < n * d; ++i) z[i] -= shares[i % d];
  // An augmented system of d rows and d + 1 columns. The last column is L^T e, with e the labels
  // less their mean.
  std::vector<double> a(d * (d + 1), 0.0);  // [L^T L + 1.5 I | L^T e]
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t u = 0; u < d; ++u) {
      for (std::size_t v = 0; v < d; ++v) a[u * (d + 1) + v] += z[i * d + u] * z[i * d + v];
      a[u * (d + 1) + d] += z[i * d + u] * ((*values.labels())[i] - mean);
    }
  }
  // 1.5 is the lambda set in boulevard_ebm.
  for (std::size_t u = 0; u < d; ++u) a[u * (d + 1) + u] += 1.5;
  // Gauss-Jordan elimination without pivoting. The matrix is Z^T Z plus a positive ridge, so every
  // pivot stays positive. Once done the matrix is diagonal, and each coefficient is a[l][d] /
  // a[l][l].
  for (std::size_t c = 0; c < d; ++c) {
    for (std::size_t r = 0; r < d; ++r) {
      if (r == c) continue;
      const double f = a[r * (d + 1) + c] / a[c * (d + 1) + c];
      for (std::size_t j = c; j <= d; ++j) a[r * (d + 1) + j] -= f * a[c * (d + 1) + j];
    }
  }
  for (std::size_t k = 0; k < terms; ++k) {
    double centre = 0.0;
    // The share-weighted mean of tree k's coefficients. Subtracting it makes the tree average zero
    // over the refit rows.
    for (std::size_t l = first[k]; l < first[k + 1]; ++l) centre += shares[l] * a[l * (d + 1) + d] / a[l * (d + 1) + l];
    const auto& nodes = refit->trees()[k].nodes;
    for (std::size_t j = 0; j < nodes.size(); ++j) {
      if (!nodes[j].is_leaf()) continue;
      const std::size_t l = first[k] + number[k][j];
      const double beta = a[l * (d + 1) + d] / a[l * (d + 1) + l];
      // (1 + eta) / rounds = (1 + 0.5) / 5 = 0.3.
      EXPECT_NEAR(nodes[j].leaf_value, (beta - centre) * 1.5 / 5.0, 1e-6) << "tree " << k << " node " << j;
    }
  }
}

// Every round fits its leaves on every row (the row samples only shape the
// trees), so a refit on the training rows replays the training: the same
// margins up to 32-bit rounding.
TEST(HonestRefit, ABoulevardEbmRefitOnItsTrainingRowsReplaysTheTraining) {
  const data::DMatrix train = noisy_regression(250, 33);
  const model::BoostedModel m = boulevard_ebm(train, 6);
  auto refit = honest_refit(m, train);
  ASSERT_TRUE(refit) << shown(refit);
  const auto a = predict_margin(m, train, std::nullopt);
  const auto b = predict_margin(*refit, train, std::nullopt);
  ASSERT_TRUE(a && b);
  // Every round fits its leaves on every row, so the refit replays training up to float rounding.
  for (std::size_t i = 0; i < train.n_rows(); ++i) EXPECT_NEAR(a->values[i], b->values[i], 1e-4) << i;
}

TEST(HonestRefit, BoulevardEbmRefitsAreReproducibleAtAnyThreadCount) {
  const data::DMatrix train = noisy_regression(2000, 34);
  const data::DMatrix values = noisy_regression(3000, 35);
  const model::BoostedModel m = boulevard_ebm(train, 3);
  std::vector<std::vector<std::uint8_t>> bytes;
  for (std::size_t threads : {1u, 1u, 8u}) {
    // One, one and eight threads must serialise the refit to identical bytes.
    auto r = pool::testing::on_threads(threads, [&] { return honest_refit(m, values); });
    ASSERT_TRUE(r);
    bytes.push_back(training::testing::native_bytes(*r));
  }
  EXPECT_EQ(bytes[0], bytes[1]);
  EXPECT_EQ(bytes[0], bytes[2]);
}

TEST(HonestRefit, RowSamplesDrawOneUniformPerRowAndNeverComeBackEmpty) {
  const std::size_t n = 50;
  // Every row without a draw.
  rng::Rng all(1);
  // A rate of 1.0 keeps every row without drawing, so the generator is left in its initial state.
  EXPECT_EQ(row_sample(all, n, 1.0), std::vector<std::uint8_t>(n, 1));
  EXPECT_EQ(all, rng::Rng(1));
  // One uniform per row in order.
  rng::Rng half(2);
  rng::Rng draws(2);
  const std::vector<std::uint8_t> kept = row_sample(half, n, 0.5);
  // Row i is kept exactly when the i-th uniform is below the rate. Matching end states show
  // exactly one draw per row.
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(kept[i], draws.next_f64() < 0.5 ? 1 : 0) << i;
  EXPECT_EQ(half, draws);
  // Nothing kept by the draws: one row, drawn uniformly after them.
  rng::Rng none(3);
  rng::Rng after(3);
  // Each draw advances the generator by one 64-bit value. At a rate of 1e-300 all n draws reject,
  // and the fallback row is then drawn.
  for (std::size_t i = 0; i < n; ++i) after.next_u64();
  const std::vector<std::uint8_t> one = row_sample(none, n, 1e-300);
  std::vector<std::uint8_t> expected(n, 0);
  // The single fallback row comes from a uniform draw below n, taken after the n per-row draws.
  expected[after.below(n)] = 1;
  EXPECT_EQ(one, expected);
}

}  // namespace
}  // namespace kelvara::inference
