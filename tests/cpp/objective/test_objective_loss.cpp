// The loss helpers: the Newton step, the weighted label mean, the row-chunked
// driver's chunk boundaries and its agreement with the sequential path, the
// provided behaviours of the interface, the trainer's intercepts and the margin
// transform of predictions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <utility>

#include "error/error.hpp"
#include "loss_test_support.hpp"
#include "objective/absolute.hpp"
#include "objective/classification.hpp"
#include "objective/count.hpp"
#include "objective/custom.hpp"
#include "objective/multi_target.hpp"
#include "objective/multiclass.hpp"
#include "objective/quantile.hpp"
#include "objective/regression.hpp"
#include "objective/transform.hpp"
#include "training/intercepts.hpp"

namespace kelvara::objective {
namespace {

using testing::bits;
using testing::Data;
using testing::error_of;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Each output's step is -G/H over the cells in that output's column, with cells laid out row after
// row. For two outputs, output 0 takes cells {1,1} and {3,1} (G 4, H 2, step -2) and output 1
// takes {2,2} and {4,2} (G 6, H 4, step -1.5), while the fifth cell starts a row it cannot finish.
TEST(FitStump, NewtonStepPerOutput) {
  // Gradients sum to -6 and hessians to 2, so -G/H gives 3.
  EXPECT_EQ(fit_stump(std::vector<GradPair>{{-2, 1}, {-4, 1}}, 1), std::vector<float>{3.0f});
  // A zero hessian sum is floored at 1e-6.
  EXPECT_EQ(fit_stump(std::vector<GradPair>{{0.5f, 0}, {0.5f, 0}}, 1), std::vector<float>{-1000000.0f});
  // Two outputs, five cells: the trailing partial row is ignored.
  EXPECT_EQ(fit_stump(std::vector<GradPair>{{1, 1}, {2, 2}, {3, 1}, {4, 2}, {100, 1}}, 2),
            (std::vector<float>{-2.0f, -1.5f}));
  // A NaN hessian sum counts as 1e-6; a NaN gradient sum gives NaN.
  EXPECT_EQ(fit_stump(std::vector<GradPair>{{1, kNaN}}, 1), std::vector<float>{-1000000.0f});
  // A NaN gradient sum divided by any hessian stays NaN, and NaN never compares equal, so only
  // isnan can check it.
  EXPECT_TRUE(std::isnan(fit_stump(std::vector<GradPair>{{kNaN, 1}}, 1)[0]));
}

TEST(WeightedLabelMean, WeightsAndEmptyCases) {
  // Weighted sum 0*1 + 1*3 = 3 over total weight 4 gives 0.75.
  EXPECT_EQ(weighted_label_mean(Data{{0, 1}, std::vector<float>{1, 3}}.info()), 0.75);
  // Total weight 0 is not positive, so the mean falls back to 0 instead of dividing by zero.
  EXPECT_EQ(weighted_label_mean(Data{{5, 1}, std::vector<float>{0, 0}}.info()), 0.0);
  // Without weights each row counts once: (1 + 2 + 6) / 3 = 3.
  EXPECT_EQ(weighted_label_mean(Data{{1, 2, 6}}.info()), 3.0);
  // An empty meta also gives 0.
  EXPECT_EQ(weighted_label_mean(data::MetaInfo{}), 0.0);
  // A NaN total fails the positivity test.
  EXPECT_EQ(weighted_label_mean(Data{{5}, std::vector<float>{kNaN}}.info()), 0.0);
}

// A layout the loss cannot read yields a one-element NaN intercept rather than an error.
TEST(NewtonIntercept, ImpossibleLayoutsGiveNaN) {
  const SquaredError loss(2.0f);
  data::MetaInfo broken = Data{{0, 1}, std::vector<float>{1, 1}}.info();
  broken.n_rows = 3;  // labels and weights no longer fit
  // Two labels and two weights against three rows cannot be sliced, so the estimate is NaN.
  auto m = newton_intercept(loss, broken);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_TRUE(std::isnan(m[0]));
  // Weights with has_labels false also give NaN.
  Data unlabelled{{}, std::vector<float>{1, 1}};
  unlabelled.has_labels = false;
  EXPECT_TRUE(std::isnan(newton_intercept(loss, unlabelled.info())[0]));
}

// The row ranges the driver hands to its kernel, sorted by start.
std::vector<std::pair<std::size_t, std::size_t>> chunks_of(std::size_t rows, std::size_t threads,
                                                           bool weights_fit = true) {
  // With weights_fit false the weights are one row short of the margins and labels.
  std::vector<float> margins(rows), labels(rows), weights(weights_fit ? rows : rows - 1, 1.0f);
  std::vector<GradPair> out(rows);
  std::vector<std::pair<std::size_t, std::size_t>> seen;
  std::mutex lock;
  // The driver runs with `threads` as its thread count, so the kernel may be called from several
  // threads at once.
  pool::testing::on_threads(threads, [&] {
    rowwise_cells(1, margins, labels, 1, Weights(weights), out, [&](const RowViews& v) {
      // A chunk's first row is its out view's offset in the full buffer; with one output and one
      // label column, the margin and label views must start at that same offset.
      const auto start = static_cast<std::size_t>(v.out.data() - out.data());
      EXPECT_EQ(v.margins.data(), margins.data() + start);
      EXPECT_EQ(v.labels.data(), labels.data() + start);
      // The kernel can run concurrently, so appends to seen are serialised.
      std::lock_guard guard(lock);
      seen.emplace_back(start, start + v.out.size());
    });
  });
  // Chunks finish in any order; sorting by start makes the result comparable.
  std::sort(seen.begin(), seen.end());
  return seen;
}

TEST(RowwiseCells, ChunkBoundaries) {
  using Chunks = std::vector<std::pair<std::size_t, std::size_t>>;
  // In every case below, each chunk but the last spans 8192 rows and the last takes the rest;
  // 16383 rows, one short of two chunks, stay whole even with 4 threads.
  EXPECT_EQ(chunks_of(16383, 4), (Chunks{{0, 16383}}));
  EXPECT_EQ(chunks_of(16384, 2), (Chunks{{0, 8192}, {8192, 16384}}));
  // 20000 rows on 2 threads: 8192 rows, then the remaining 11808.
  EXPECT_EQ(chunks_of(20000, 2), (Chunks{{0, 8192}, {8192, 20000}}));
  EXPECT_EQ(chunks_of(24576, 3), (Chunks{{0, 8192}, {8192, 16384}, {16384, 24576}}));
  // 40000 rows on 4 threads: three chunks of 8192 rows and a last one of 15424.
  EXPECT_EQ(chunks_of(40000, 4), (Chunks{{0, 8192}, {8192, 16384}, {16384, 24576}, {24576, 40000}}));
  // One thread, or weights that do not fit the rows: one sequential pass.
  EXPECT_EQ(chunks_of(24576, 1), (Chunks{{0, 24576}}));
  EXPECT_EQ(chunks_of(24576, 4, false), (Chunks{{0, 24576}}));
}

TEST(RowwiseCells, SlicesLabelsAndWeightsByRows) {
  // Three outputs and two label columns per row: views cut at row boundaries.
  const std::size_t rows = 16384 + 100;
  // 16484 rows on 2 threads give two chunks, so one chunk starts mid-buffer, where each view's
  // offset must scale by its own width per row.
  std::vector<float> margins(rows * 3), labels(rows * 2), weights(rows);
  std::vector<GradPair> out(rows * 3);
  std::mutex lock;
  std::size_t covered = 0;
  pool::testing::on_threads(2, [&] {
    rowwise_cells(3, margins, labels, 2, Weights(weights), out, [&](const RowViews& v) {
      const auto cell = static_cast<std::size_t>(v.out.data() - out.data());
      ASSERT_EQ(cell % 3, 0u);
      // A chunk at cell 24576 would start at row 8192, and its labels at offset 16384; n is the
      // chunk's row count.
      const std::size_t row = cell / 3, n = v.out.size() / 3;
      EXPECT_EQ(v.margins.size(), n * 3);
      EXPECT_EQ(v.labels.data(), labels.data() + row * 2);
      EXPECT_EQ(v.labels.size(), n * 2);
      // Weights were given, so each chunk must receive exactly one weight per row of its own.
      ASSERT_TRUE(v.weights);
      EXPECT_EQ(v.weights->data(), weights.data() + row);
      EXPECT_EQ(v.weights->size(), n);
      std::lock_guard guard(lock);
      covered += n;
    });
  });
  // Chunk row counts must add up to the total rows, so a missing or repeated row changes the sum.
  EXPECT_EQ(covered, rows);
}

// One loss under test, with the label range its validate_info accepts and whether generated labels
// are rounded to whole numbers.
struct Case {
  const char* name;
  std::shared_ptr<const Loss> loss;
  float lo, hi;  // label range
  bool integer_labels;
};

// Gamma starts labels at 1, and the class and count losses start at 0, so every generated label
// passes the check asserted below.
std::vector<Case> every_loss() {
  return {
      {"squared", std::make_shared<SquaredError>(2.0f), -5, 5, false},
      {"squaredlog", std::make_shared<SquaredLogError>(), 0, 5, false},
      {"pseudohuber", std::make_shared<PseudoHuberLoss>(1.5), -5, 5, false},
      {"absolute", std::make_shared<AbsoluteError>(2), -5, 5, false},
      {"quantile", std::make_shared<Quantile>(std::vector<double>{0.1, 0.5, 0.9}), -5, 5, false},
      {"expectile", std::make_shared<Expectile>(std::vector<double>{0.2, 0.8}), -5, 5, false},
      {"logistic", std::make_shared<LogisticLoss>(LogisticKind::BinaryLogistic, 3.0f), 0, 1, true},
      {"hinge", std::make_shared<Hinge>(), 0, 1, true},
      {"softmax3", std::make_shared<Softmax>(3, false), 0, 2, true},
      {"softmax10", std::make_shared<Softmax>(10, true), 0, 9, true},
      {"poisson", std::make_shared<Poisson>(0.7), 0, 5, true},
      {"gamma", std::make_shared<Gamma>(2.0f), 1, 5, true},
      {"tweedie", std::make_shared<TweedieLoss>(1.3), 0, 5, false},
      {"multi-target", std::make_shared<MultiTarget>(std::make_unique<SquaredError>(1.0f), 2), -5, 5, false},
  };
}

TEST(RowwiseCells, ParallelAndSerialAgreeBitForBit) {
  // Three full 8192-row chunks plus 1234 rows, so four threads split the rows into several chunks
  // with a longer last one.
  const std::size_t rows = 3 * 8192 + 1234;
  std::mt19937 gen(7);
  for (const auto& c : every_loss()) {
    const std::size_t n = c.loss->n_outputs();
    // Absolute error and the multi-target wrapper read one label column per output; the others
    // read one label per row.
    const std::size_t columns = c.name == std::string("absolute") || c.name == std::string("multi-target") ? n : 1;
    std::uniform_real_distribution<float> margin(-4, 4), label(c.lo, c.hi), weight(0, 2);
    Data d;
    d.n_targets = columns;
    d.labels.resize(rows * columns);
    // Rounding keeps binary, class and count labels integral.
    for (auto& y : d.labels) y = c.integer_labels ? std::round(label(gen)) : label(gen);
    d.weights.emplace(rows);
    for (auto& w : *d.weights) w = weight(gen);
    (*d.weights)[5] = 0.0f;
    std::vector<float> margins(rows * n);
    for (auto& m : margins) m = margin(gen);
    margins[17] = 95.0f;  // one group off the vector route
    ASSERT_TRUE(c.loss->validate_info(d.info())) << c.name;
    // One thread takes the sequential path and four take the chunked one, with the same seeded
    // data feeding both.
    const auto serial = testing::grads_on(1, *c.loss, margins, d);
    const auto parallel = testing::grads_on(4, *c.loss, margins, d);
    // Bit patterns are compared, not float values, so NaN cells and signed zeros must match too.
    EXPECT_EQ(bits(serial), bits(parallel)) << c.name;
    // Every cell was written.
    EXPECT_TRUE(std::none_of(serial.begin(), serial.end(), [](GradPair g) { return g.grad == -7.0f; })) << c.name;
    // Dropping the weights repeats the comparison on the unweighted path, here with three threads.
    d.weights.reset();
    EXPECT_EQ(bits(testing::grads_on(1, *c.loss, margins, d)), bits(testing::grads_on(3, *c.loss, margins, d)))
        << c.name << " unweighted";
  }
}

// A loss with only the required operations, to see the provided ones.
class Minimal final : public Loss {
 public:
  std::string_view name() const override { return "minimal"; }
  std::uint64_t n_outputs() const override { return 1; }
  void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override {
    // Gradient (p - y) * w and hessian 2w per cell, so the results of Loss's defaults below can be
    // worked by hand.
    elementwise_cells(margins, labels, weights, out,
                      [](float p, float y, float w) { return GradPair{(p - y) * w, 2.0f * w}; });
  }
  objective::DefaultMetric default_metric() const override { return objective::DefaultMetric::plain("mae"); }
  std::optional<objective::UncertaintyKind> uncertainty() const override { return std::nullopt; }
};

TEST(LossInterface, ProvidedBehaviours) {
  const Minimal loss;
  Data d{{1, 2, 6}};
  EXPECT_EQ(loss.base_margins_info(d.info()), std::vector<float>{1.5f});  // -(-9) / 6
  // Without overrides, the loss reports a varying hessian, needs labels, accepts any base_score
  // including NaN, does no gradient splitting and is not pointwise.
  EXPECT_FALSE(loss.const_hess());
  EXPECT_TRUE(loss.requires_labels());
  EXPECT_TRUE(loss.validate_base_score(kNaN));
  EXPECT_TRUE(loss.validate_info(d.info()));
  EXPECT_FALSE(loss.split_gradient(0, {}));
  EXPECT_FALSE(loss.pointwise_loss());
  // Each of the four transforms defaults to leaving values unchanged, so the vector survives all
  // of them.
  std::vector<float> v{-1, 2};
  loss.pred_transform(v);
  loss.eval_transform(v);
  loss.probs_to_margins(v);
  loss.margins_to_probs(v);
  EXPECT_EQ(v, (std::vector<float>{-1, 2}));
  // gradient_info_at ignores the iteration and reads the meta's labels and weights.
  Data w{{1, 2}, std::vector<float>{1, 3}};
  std::vector<GradPair> out(2);
  // With margins 0, row 1 gives (0 - 1) * 1 = -1 with hessian 2, and row 2 gives (0 - 2) * 3 = -6
  // with hessian 6.
  loss.gradient_info_at(std::vector<float>{0, 0}, w.info(), 99, out);
  EXPECT_EQ(out, (std::vector<GradPair>{{-1, 2}, {-6, 6}}));
}

TEST(InitialIntercepts, BaseScoreAndEstimate) {
  const LogisticLoss logistic(LogisticKind::BinaryLogistic);
  Data d{{0, 0, 0, 1}};
  // With no base_score, the label mean 0.25 becomes the logit ln(0.25 / 0.75) = -1.0986.
  auto m = training::initial_intercepts(std::nullopt, logistic, d.info(), 1);
  ASSERT_TRUE(m);
  EXPECT_FLOAT_EQ((*m)[0], -1.0986123f);
  // A base_score of 0.5 maps to logit 0.
  m = training::initial_intercepts(0.5, logistic, d.info(), 1);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, std::vector<float>{-0.0f});
  // The loss's refusal of base_score, unchanged.
  EXPECT_EQ(training::initial_intercepts(1.0, logistic, d.info(), 1).error().display(),
            "invalid parameter `base_score`: is outside the objective's valid output domain");
  // A length other than n.
  EXPECT_EQ(training::initial_intercepts(std::nullopt, logistic, d.info(), 2).error().display(),
            "dimension mismatch: objective base_margins length (expected 2, got 1)");
  // Non-finite estimates: all labels 0 under Poisson give ln 0.
  EXPECT_EQ(training::initial_intercepts(std::nullopt, Poisson(), Data{{0, 0}}.info(), 1).error().display(),
            "invalid labels: estimated intercept is not finite ([-inf]); check the labels");
  // An empty meta gives one NaN per quantile level, reported as non-finite.
  EXPECT_EQ(training::initial_intercepts(std::nullopt, Quantile({0.2, 0.8}), data::MetaInfo{}, 2).error().display(),
            "invalid labels: estimated intercept is not finite ([NaN, NaN]); check the labels");
  // A base score as a mean under a log link, and one for every softmax class.
  m = training::initial_intercepts(0.5, Gamma(), d.info(), 1);
  // Under Gamma's log link, a base_score of 0.5 becomes ln 0.5.
  EXPECT_FLOAT_EQ((*m)[0], -0.6931472f);
  m = training::initial_intercepts(0.5, Softmax(4, true), d.info(), 4);
  // For softmax, the base_score is copied unchanged to each of the four classes.
  EXPECT_EQ(*m, std::vector<float>(4, 0.5f));
}

TEST(TransformMargins, SoftmaxReducesToClassIndex) {
  const Softmax softmax(3, false), softprob(3, true);
  std::vector<float> v{0, 1, 0, 5, 5, 1, 2, 1, 2};  // ties go to the later class
  // Rows {0,1,0}, {5,5,1} and {2,1,2} reduce to classes 1, 1 and 2, and the width drops from 3 to
  // 1.
  EXPECT_EQ(transform_margins_in_place(softmax, v, 3), 1u);
  EXPECT_EQ(std::vector<float>(v.begin(), v.begin() + 3), (std::vector<float>{1, 1, 2}));
  std::vector<float> p{0, 0, 0};
  // Softprob keeps three outputs per row; equal margins give 1/3 each.
  EXPECT_EQ(transform_margins_in_place(softprob, p, 3), 3u);
  EXPECT_FLOAT_EQ(p[0], 1.0f / 3.0f);
  // A buffer shorter than a row stays as it is.
  std::vector<float> short_row{0.25f, 0.75f};
  // The width still drops to 1, but with no full row nothing is written.
  EXPECT_EQ(transform_margins_in_place(softmax, short_row, 3), 1u);
  EXPECT_EQ(short_row, (std::vector<float>{0.25f, 0.75f}));
  // Other losses keep their width.
  std::vector<float> counts{0, 1};
  // Poisson exponentiates each margin in place and keeps width 1.
  EXPECT_EQ(transform_margins_in_place(Poisson(), counts, 1), 1u);
  EXPECT_FLOAT_EQ(counts[1], std::exp(1.0f));
}

}  // namespace
}  // namespace kelvara::objective
