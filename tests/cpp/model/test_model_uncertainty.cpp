// Virtual ensembles and predictive uncertainty: member iteration counts, the
// refusals, and each kind's combination checked against the members' prefix
// margins of small hand-built models.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "forest_fixtures.hpp"
#include "model/predict/predict.hpp"
#include "model/uncertainty/uncertainty.hpp"
#include "model_fixtures.hpp"
#include "thread_fixtures.hpp"

namespace kelvara::model {
namespace {

using testing::objective_named;
using testing::dense;
using testing::scalar_model;
using testing::stump;

// Two rows: one going left in every stump (0.0), one going right (1.0).
data::DMatrix two_rows(std::size_t cols) {
  // Row-major layout: the first `cols` entries form row 0 and stay 0.0, and the entries from index
  // `cols` onward form row 1.
  std::vector<float> v(2 * cols, 0.0f);
  // Only row 1's entries are set to 1.0. With a stump on feature 0, row 0 then takes the left leaf
  // and row 1 the right leaf.
  for (std::size_t c = 0; c < cols; ++c) v[cols + c] = 1.0f;
  return dense(std::move(v), 2, cols);
}

// A model of `iterations` x n_outputs stumps on feature 0 with the given leaves
// per tree (left, right), cycling through `leaves`.
BoostedModel model_of(std::size_t iterations, std::size_t n_outputs, ModelObjective obj,
                      std::vector<std::pair<float, float>> leaves) {
  BoostedModel m;
  m.objective = std::move(obj);
  m.n_outputs = n_outputs;
  m.n_targets = 1;
  m.n_features = 1;
  // A zero base score per output makes every margin the plain sum of the leaves reached, so tests
  // can work out member margins by hand.
  m.base_score.assign(n_outputs, 0.0f);
  std::vector<tree::RegTree> trees;
  // Trees are made iteration by iteration, `n_outputs` to an iteration. When `leaves` has
  // `n_outputs` entries, output k gets the same pair in every iteration; the softmax test's
  // expected margins rely on that.
  for (std::size_t t = 0; t < iterations * n_outputs; ++t) {
    const auto [l, r] = leaves[t % leaves.size()];
    trees.push_back(stump(0, l, r));
  }
  m.set_trees(std::move(trees));
  return m;
}

// The expected lists fit a step of R / (2 * count) with integer division, where R is the number of
// rounds used, and members ending at R, R - step, and so on back. For example, 11 rounds and 2
// members give step 2 and {9, 11}, and 10 rounds and 5 members give step 1.
TEST(VirtualEnsembles, MemberIterationCounts) {
  struct Case {
    std::size_t iterations;
    std::optional<std::size_t> best;
    std::size_t count;
    std::vector<std::size_t> expected;
  };
  const Case cases[] = {
      {10, std::nullopt, 5, {6, 7, 8, 9, 10}},  // step 1
      {11, std::nullopt, 2, {9, 11}},           // step 2: all in the second half
      {4, std::nullopt, 1, {4}},                // step 2, the whole model alone
      {40, 9, 2, {8, 10}},                      // best iteration 9: R = 10
  };
  for (const Case& c : cases) {
    BoostedModel m = scalar_model(c.iterations);
    // A best iteration of 9 makes R equal 10 and not the model's 40 iterations, so the members are
    // {8, 10} with step 10 / 4 = 2.
    m.best_iteration = c.best;
    const auto got = virtual_ensemble_iterations(m, c.count);
    ASSERT_TRUE(got) << c.iterations << " " << c.count;
    EXPECT_EQ(*got, c.expected) << c.iterations << " " << c.count;
  }
  // Two trees per iteration count as one iteration each pair.
  EXPECT_EQ(*virtual_ensemble_iterations(scalar_model(6, 2), 3), (std::vector<std::size_t>{4, 5, 6}));
}

TEST(VirtualEnsembles, RefusesModelsAndCountsInOrder) {
  const auto text = [](const BoostedModel& m, std::size_t k) {
    // Every call here is expected to fail, so `error()` is read without checking for a value
    // first.
    return virtual_ensemble_iterations(m, k).error().display();
  };
  // A model needs at least 2 * count iterations: 6 members need 12, and 10 iterations fall short.
  EXPECT_EQ(text(scalar_model(10), 6),
            "incompatible model for `virtual_ensembles_count`: 6 virtual ensembles need a model of at least 12 "
            "iterations, this one has 10");
  // The required count is shown as the largest size_t rather than as a wrapped 2 * max, so the
  // doubling must saturate instead of overflowing.
  EXPECT_EQ(text(scalar_model(10), std::numeric_limits<std::size_t>::max()),
            "incompatible model for `virtual_ensembles_count`: 18446744073709551615 virtual ensembles need a model of "
            "at least 18446744073709551615 iterations, this one has 10");
  // A count of 0 needs 0 iterations and passes the size check, so it is refused with its own
  // parameter error.
  EXPECT_EQ(text(scalar_model(10), 0), "invalid parameter `virtual_ensembles_count`: must be at least 1");

  // An iteration-free model that carries linear weights is refused because it is linear, not
  // because it has too few iterations.
  BoostedModel linear = scalar_model(0);
  linear.linear = LinearModel{{0.0f, 0.0f, 0.0f, 0.0f}, {0.0f}};
  EXPECT_EQ(
      text(linear, 1),
      "incompatible model for `model`: gblinear models have no boosting iterations to form virtual ensembles from");
  BoostedModel ebm = scalar_model(4);
  ebm.ebm = model::EbmInfo{};
  EXPECT_EQ(text(ebm, 1),
            "incompatible model for `model`: an EBM's trees are ordered by bag, stage, and term, so its iteration "
            "prefixes are not the models of fewer rounds");
  // A Boulevard model is refused before the count is looked at.
  BoostedModel boulevard = scalar_model(4);
  // The count here is 0, yet the Boulevard message appears, so this model-kind check comes before
  // the count check.
  boulevard.boulevard = model::BoulevardInfo{};
  EXPECT_EQ(text(boulevard, 0),
            "incompatible model for `model`: a Boulevard model's leaves carry its average over every round, so its "
            "iteration prefixes are not the models of fewer rounds; its variance comes from "
            "`BoulevardInference`");
  // Data errors of the margin pass come through unchanged.
  EXPECT_EQ(predict_virtual_ensembles(scalar_model(4), dense({0.0f}, 1, 1), 1).error().display(),
            "dimension mismatch: prediction feature count (expected 3, got 1)");
}

TEST(VirtualEnsembles, MembersAreThePrefixModels) {
  // 10 iterations and 4 members give step 10 / 8 = 1 and members {7, 8, 9, 10}. Three leaf pairs
  // make each prefix's margins differ.
  BoostedModel m = model_of(10, 1, objective_named("binary:logistic"), {{0.5f, -0.25f}, {-1.0f, 2.0f}, {0.125f, 0.0f}});
  const data::DMatrix d = two_rows(1);
  const auto ve = predict_virtual_ensembles(m, d, 4);
  ASSERT_TRUE(ve);
  EXPECT_EQ(ve->iterations, (std::vector<std::size_t>{7, 8, 9, 10}));
  EXPECT_EQ(ve->rows, 2u);
  EXPECT_EQ(ve->width, 1u);
  // Margins and predictions are stored member-major: member i's row r sits at i * rows + r.
  ASSERT_EQ(ve->margins.size(), 8u);
  ASSERT_EQ(ve->predictions.size(), 8u);
  for (std::size_t i = 0; i < 4; ++i) {
    // Each member must equal an ordinary prediction over iterations [0, end), compared exactly, so
    // both paths have to add the same trees in the same order.
    const auto margins = predict_margin(m, d, Iterations{Bound::included(0), Bound::excluded(ve->iterations[i])});
    const auto predictions = transform_model_margins(m.objective, 1, *margins, 0.0);
    for (std::size_t r = 0; r < 2; ++r) {
      EXPECT_EQ(ve->margins[i * 2 + r], margins->values[r]);
      EXPECT_EQ(ve->predictions[i * 2 + r], predictions.values[r]);
    }
  }
}

TEST(VirtualEnsembles, SoftmaxPredictionsAreClassIndices) {
  // Three leaf pairs for three outputs: output 0 gets +1 on the left row, output 1 gets +1 on the
  // right row, and output 2 always gets 0.
  const BoostedModel m =
      model_of(4, 3, objective_named("multi:softmax", 3), {{1.0f, 0.0f}, {0.0f, 1.0f}, {0.0f, 0.0f}});
  const auto ve = predict_virtual_ensembles(m, two_rows(1), 2);
  ASSERT_TRUE(ve);
  EXPECT_EQ(ve->n_outputs, 3u);
  // Width is 1 even though there are 3 outputs, because a softmax prediction is one class index
  // per row.
  EXPECT_EQ(ve->width, 1u);
  EXPECT_EQ(ve->margins.size(), 2u * 2 * 3);
  // Members of 3 and 4 iterations; each iteration adds 1 to output 0 of the
  // left row and to output 1 of the right row.
  EXPECT_EQ(ve->iterations, (std::vector<std::size_t>{3, 4}));
  // Laid out as member, then row, then output. Member 3 gives row 0 {3, 0, 0} and row 1 {0, 3, 0};
  // member 4 gives the same with 4.
  EXPECT_EQ(ve->margins, (std::vector<float>{3, 0, 0, 0, 3, 0, 4, 0, 0, 0, 4, 0}));
  // The argmax class for each member is 0 on row 0 and 1 on row 1.
  EXPECT_EQ(ve->predictions, (std::vector<float>{0.0f, 1.0f, 0.0f, 1.0f}));
}

TEST(Uncertainty, RegressionIsTheMeanAndVarianceOfPredictions) {
  // Tree t leaves (t, -t), intercept 0.5, members of 3 and 4 iterations:
  // row 0 gives 3.5 and 6.5, row 1 gives -2.5 and -5.5.
  const BoostedModel m = scalar_model(4, 1, 1, 1);
  const data::DMatrix d = two_rows(1);
  const auto u = predict_uncertainty(m, d, 2);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->mean.width, 1u);
  // Row 0 has mean (3.5 + 6.5) / 2 = 5 and row 1 has (-2.5 - 5.5) / 2 = -4.
  EXPECT_EQ(u->mean.values, (std::vector<double>{5.0, -4.0}));
  // This is the population variance, divided by the member count: (1.5² + 1.5²) / 2 = 2.25 for
  // both rows.
  EXPECT_EQ(u->knowledge.values, (std::vector<double>{2.25, 2.25}));
  // A plain regression objective gives no data or total part; only `knowledge` is filled.
  EXPECT_FALSE(u->data);
  EXPECT_FALSE(u->total);
  // One member: the whole model, no disagreement.
  const auto one = predict_uncertainty(m, d, 1);
  EXPECT_EQ(one->mean.values, (std::vector<double>{6.5, -5.5}));
  EXPECT_EQ(one->knowledge.values, (std::vector<double>{0.0, 0.0}));
}

// Mean and variance of each family by its closed forms, from raw margins.
std::pair<double, double> dist_moments(std::string_view family, const float* m) {
  // Only the exponents of log-scale parameters are clamped to [-30, 30]. The log-normal's location
  // m[0] is used unclamped.
  const auto ex = [](double x) { return std::exp(std::clamp(x, -30.0, 30.0)); };
  // Margin 0 is the mean and margin 1 the log standard deviation, so the variance is exp(m1)².
  if (family == "dist:normal") return {m[0], ex(m[1]) * ex(m[1])};
  if (family == "dist:lognormal") {
    const double s = ex(m[1]);
    // Log-normal mean exp(mu + s²/2) and variance (exp(s²) - 1) * exp(2mu + s²). `expm1` keeps the
    // first factor accurate when s is small.
    return {std::exp(m[0] + s * s / 2), std::expm1(s * s) * std::exp(2 * m[0] + s * s)};
  }
  // A Poisson's mean and variance are both exp(m0).
  return {ex(m[0]), ex(m[0])};  // poisson
}

TEST(Uncertainty, DistributionalSplitsMemberMeansAndVariances) {
  for (const std::string_view family : {"dist:normal", "dist:lognormal", "dist:poisson"}) {
    // Poisson has one output (log rate); the other families have two.
    const std::size_t n = family == "dist:poisson" ? 1 : 2;
    // Row 1's margins pass 30 and are clamped (the log-normal stays finite).
    const float high = family == "dist:lognormal" ? 0.1f : 20.0f;
    const BoostedModel m = model_of(6, n, objective_named(family), {{0.5f, -0.75f}, {-0.25f, high}});
    const data::DMatrix d = two_rows(1);
    const auto u = predict_uncertainty(m, d, 3);
    ASSERT_TRUE(u) << family;
    // 6 iterations and 3 members give step 1, so the members end at 4, 5 and 6.
    const std::vector<std::size_t> ends{4, 5, 6};
    const auto blocks = prefix_margins(m, d, ends);
    for (std::size_t r = 0; r < 2; ++r) {
      double means[3];
      double data = 0.0;
      for (std::size_t i = 0; i < 3; ++i) {
        // The flat block index is member * rows * outputs + row * outputs, with 2 rows and n
        // outputs.
        const auto [mean, var] = dist_moments(family, &(*blocks)[i * 2 * n + r * n]);
        means[i] = mean;
        // Data uncertainty is the average of the members' own variances.
        data += var / 3;
      }
      const double mean = (means[0] + means[1] + means[2]) / 3;
      double knowledge = 0.0;
      // Knowledge uncertainty is the population variance of the members' means.
      for (double x : means) knowledge += (x - mean) * (x - mean) / 3;
      EXPECT_NEAR(u->mean.values[r], mean, 1e-12 * std::fabs(mean)) << family << r;
      EXPECT_NEAR(u->knowledge.values[r], knowledge, 1e-9 * (knowledge + 1e-300)) << family << r;
      EXPECT_NEAR(u->data->values[r], data, 1e-12 * data) << family << r;
      // Total is checked exactly as knowledge plus data, so it must be computed as that very sum.
      EXPECT_EQ(u->total->values[r], u->knowledge.values[r] + u->data->values[r]);
    }
  }
}

double entropy(const std::vector<double>& p) {
  double h = 0.0;
  // Natural log. A zero probability adds 0 instead of producing 0 * log 0 = NaN.
  for (double x : p) h -= x > 0.0 ? x * std::log(x) : 0.0;
  return h;
}

TEST(Uncertainty, BinaryEntropiesAndSaturatedProbabilities) {
  // Row 1 reaches margins above 37: probability exactly 1.0, entropy 0.
  const BoostedModel m = model_of(4, 1, objective_named("binary:logistic"), {{0.5f, 20.0f}, {-1.0f, 20.0f}});
  const data::DMatrix d = two_rows(1);
  const auto u = predict_uncertainty(m, d, 2);
  ASSERT_TRUE(u);
  // 4 iterations and 2 members give step 1 and prefixes ending at 3 and 4.
  const auto blocks = prefix_margins(m, d, std::vector<std::size_t>{3, 4});
  // Index 0 is member 0's row 0 and index 2 is member 1's row 0 (2 rows per member). Row 0's
  // margins are 0.5 - 1 + 0.5 = 0 and then -0.5.
  const double p0 = 1.0 / (std::exp(-static_cast<double>((*blocks)[0])) + 1.0);
  const double p1 = 1.0 / (std::exp(-static_cast<double>((*blocks)[2])) + 1.0);
  // Data uncertainty is the mean entropy of the members' Bernoulli distributions.
  const double data = (entropy({p0, 1 - p0}) + entropy({p1, 1 - p1})) / 2;
  const double mean = (p0 + p1) / 2;
  EXPECT_DOUBLE_EQ(u->mean.values[0], mean);
  EXPECT_DOUBLE_EQ(u->data->values[0], data);
  // Total is the entropy of the averaged probability, and knowledge is what is left after the data
  // part (mutual information).
  EXPECT_DOUBLE_EQ(u->total->values[0], entropy({mean, 1 - mean}));
  EXPECT_DOUBLE_EQ(u->knowledge.values[0], entropy({mean, 1 - mean}) - data);
  // With every member's probability at 1.0, each entropy is exactly 0, and these checks are exact.
  EXPECT_EQ(u->mean.values[1], 1.0);
  EXPECT_EQ(u->data->values[1], 0.0);
  EXPECT_EQ(u->total->values[1], 0.0);
  EXPECT_EQ(u->knowledge.values[1], 0.0);
}

TEST(Uncertainty, MulticlassUsesSoftmaxOfMargins) {
  const BoostedModel m =
      model_of(4, 3, objective_named("multi:softmax", 3), {{1.0f, 0.0f}, {0.0f, 1.0f}, {0.5f, -2.0f}});
  const data::DMatrix d = two_rows(1);
  const auto u = predict_uncertainty(m, d, 2);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->mean.width, 3u);
  // The mean keeps one probability per class, while each uncertainty is a single value per row.
  EXPECT_EQ(u->knowledge.width, 1u);
  const auto blocks = prefix_margins(m, d, std::vector<std::size_t>{3, 4});
  for (std::size_t r = 0; r < 2; ++r) {
    std::vector<double> mean(3, 0.0);
    double data = 0.0;
    for (std::size_t i = 0; i < 2; ++i) {
      // Each member's block holds 2 rows of 3 margins, hence i * 6 + r * 3.
      const float* x = &(*blocks)[i * 6 + r * 3];
      // Softmax without subtracting the maximum, which is fine for margins this small.
      const std::vector<double> e{std::exp(double{x[0]}), std::exp(double{x[1]}), std::exp(double{x[2]})};
      const double z = e[0] + e[1] + e[2];
      std::vector<double> p{e[0] / z, e[1] / z, e[2] / z};
      for (std::size_t c = 0; c < 3; ++c) mean[c] += p[c] / 2;
      data += entropy(p) / 2;
    }
    for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(u->mean.values[r * 3 + c], mean[c], 1e-15) << r << c;
    EXPECT_NEAR(u->data->values[r], data, 1e-14);
    EXPECT_NEAR(u->total->values[r], entropy(mean), 1e-14);
    EXPECT_EQ(u->knowledge.values[r], u->total->values[r] - u->data->values[r]);
  }
}

TEST(Uncertainty, RefusesObjectivesWithoutAnUncertaintyBeforePredicting) {
  BoostedModel m = scalar_model(4);
  // `binary:hinge` gives no probability, so it is refused. The data has 1 column against the
  // model's 3 features, and the objective error still wins.
  m.objective = objective_named("binary:hinge");
  // The data does not fit, but the objective is refused first.
  EXPECT_EQ(predict_uncertainty(m, dense({0.0f}, 1, 1), 1).error().display(),
            "incompatible model for `objective`: uncertainty is defined for regression, `dist:*`, and probabilistic "
            "classification objectives, not `binary:hinge`");
  // A named custom loss is refused the same way, with its own name in the message, even with data
  // that fits.
  m.objective = ModelObjective(NamedLoss{"my_loss"});
  EXPECT_EQ(predict_uncertainty(m, two_rows(3), 1).error().display(),
            "incompatible model for `objective`: uncertainty is defined for regression, `dist:*`, and probabilistic "
            "classification objectives, not `my_loss`");
  // Ensemble errors come through.
  EXPECT_EQ(predict_uncertainty(scalar_model(4), two_rows(3), 3).error().display(),
            "incompatible model for `virtual_ensembles_count`: 3 virtual ensembles need a model of at least 6 "
            "iterations, this one has 4");
}

std::vector<std::uint64_t> bits(const std::vector<double>& v) {
  std::vector<std::uint64_t> out(v.size());
  // Comparing bit patterns makes identical NaNs equal and tells -0.0 from 0.0, which comparing the
  // doubles as numbers would not.
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = std::bit_cast<std::uint64_t>(v[i]);
  return out;
}

// Width and bits of an optional part, absent as width 0 and no values.
std::pair<std::size_t, std::vector<std::uint64_t>> bits(const std::optional<RowValues>& v) {
  // An absent part becomes width 0 with no values, so absent on one side and present on the other
  // never compare equal.
  if (!v) return {0, {}};
  return {v->width, bits(v->values)};
}

// Rows are combined in chunks of 256 that run in parallel from 1024 rows on.
// 3000 rows (the last chunk partial) give the same bits on one and on eight
// workers, and a row there gives what it gives alone, on the sequential path,
// so no chunk reads or writes another's rows.
TEST(Uncertainty, ManyRowsGiveTheSameBitsOnOneAndEightWorkers) {
  struct Case {
    std::string_view objective;
    std::size_t n_outputs;
    // Zero for every objective that is not multiclass.
    std::uint64_t num_class;
  };
  const Case cases[] = {{"reg:squarederror", 1, 0}, {"dist:normal", 2, 0},    {"dist:lognormal", 2, 0},
                        {"dist:gamma", 2, 0},       {"dist:poisson", 1, 0},   {"dist:negbinomial", 2, 0},
                        {"binary:logistic", 1, 0},  {"multi:softprob", 3, 3}, {"multi:softmax", 3, 3}};
  // 3000 rows make 11 full chunks of 256 (2816 rows) plus a partial chunk of 184. 4 members need
  // the minimum of 8 iterations.
  constexpr std::size_t kRows = 3000, kMembers = 4;
  testing::TreeShape shape;
  shape.n_features = 4;
  shape.max_depth = 3;
  // A fixed seed makes the data and models reproducible. The models are drawn from the same
  // generator after the values, so each case gets a different model.
  std::mt19937 gen(21);
  const std::vector<float> values = testing::random_values(gen, kRows, shape);
  const data::DMatrix d = testing::make_matrix(values, kRows, shape.n_features, testing::Layout::DenseNaN);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.objective);
    // 2 * kMembers iterations, each with one tree per output.
    BoostedModel m = testing::random_model(gen, 2 * kMembers * c.n_outputs, shape, c.n_outputs);
    m.objective = objective_named(c.objective, c.num_class);
    m.n_targets = 1;
    const auto run = [&](std::size_t threads) {
      // Both calls run inside a pool of the given size, so the parallel path is taken only when
      // there are 8 workers.
      return pool::testing::on_threads(threads, [&] {
        return std::pair{predict_virtual_ensembles(m, d, kMembers), predict_uncertainty(m, d, kMembers)};
      });
    };
    const auto [ve1, u1] = run(1);
    const auto [ve8, u8] = run(8);
    ASSERT_TRUE(ve1 && ve8 && u1 && u8);
    EXPECT_EQ(ve8->iterations, ve1->iterations);
    EXPECT_EQ(ve8->width, ve1->width);
    EXPECT_EQ(testing::bits_of(ve8->margins), testing::bits_of(ve1->margins));
    EXPECT_EQ(testing::bits_of(ve8->predictions), testing::bits_of(ve1->predictions));
    EXPECT_EQ(u8->mean.width, u1->mean.width);
    EXPECT_EQ(bits(u8->mean.values), bits(u1->mean.values));
    EXPECT_EQ(bits(u8->knowledge.values), bits(u1->knowledge.values));
    EXPECT_EQ(bits(u8->data), bits(u1->data));
    EXPECT_EQ(bits(u8->total), bits(u1->total));
    // This guards `row_of` below, which slices `r * width` values out of each part.
    ASSERT_EQ(u1->mean.values.size(), kRows * u1->mean.width);

    // The rows are the first row, the last row of chunk 0, the first row of chunk 1, a middle row,
    // and the last row of the partial chunk.
    for (const std::size_t r : {std::size_t{0}, std::size_t{255}, std::size_t{256}, std::size_t{1500}, kRows - 1}) {
      SCOPED_TRACE(r);
      const std::vector<float> row(values.begin() + static_cast<std::ptrdiff_t>(r * shape.n_features),
                                   values.begin() + static_cast<std::ptrdiff_t>((r + 1) * shape.n_features));
      const data::DMatrix one_row = testing::make_matrix(row, 1, shape.n_features, testing::Layout::DenseNaN);
      // A single row is far below 1024 rows, so it goes down the sequential path.
      const auto alone = predict_uncertainty(m, one_row, kMembers);
      ASSERT_TRUE(alone);
      const auto row_of = [r](const RowValues& v) {
        return bits(std::vector<double>(v.values.begin() + static_cast<std::ptrdiff_t>(r * v.width),
                                        v.values.begin() + static_cast<std::ptrdiff_t>((r + 1) * v.width)));
      };
      EXPECT_EQ(row_of(u8->mean), bits(alone->mean.values));
      EXPECT_EQ(row_of(u8->knowledge), bits(alone->knowledge.values));
      EXPECT_EQ(u8->data.has_value(), alone->data.has_value());
      // Parts are compared only when present. Regression leaves both data and total absent, and
      // the check above has already matched whether they are present.
      if (u8->data) {
        EXPECT_EQ(row_of(*u8->data), bits(alone->data->values));
        EXPECT_EQ(row_of(*u8->total), bits(alone->total->values));
      }
    }
  }
}

}  // namespace
}  // namespace kelvara::model
