// Split-conformal and conformalized-quantile calibration and intervals on
// hand-built models whose predictions are known exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "conformal/band.hpp"
#include "conformal/quantile_regression.hpp"
#include "conformal/rounding.hpp"
#include "conformal/split.hpp"
#include "model/model_fixtures.hpp"

namespace kelvara::conformal {
namespace {

using model::BoostedModel;
using testing::objective_named;
using testing::stump;

// Expected bound of an infinite interval. Infinity compares equal to itself, so exact checks work.
constexpr float kInfF = std::numeric_limits<float>::infinity();

// One feature; rows with x = 0 get `left`, rows with x = 1 get `right` per output.
BoostedModel model_of(std::vector<std::pair<float, float>> leaves,
                      model::ModelObjective objective = model::ModelObjective()) {
  // Base scores of zero make each output equal its stump's leaf, so every prediction below is an
  // exact leaf value.
  BoostedModel m;
  m.objective = std::move(objective);
  // There is one output and one target per leaf pair. A single pair gives the single-output model
  // split conformal needs, and two pairs give the two-output model the refusal tests use.
  m.n_outputs = leaves.size();
  m.n_targets = leaves.size();
  m.n_features = 1;
  m.base_score.assign(leaves.size(), 0.0f);
  std::vector<tree::RegTree> trees;
  // Trees follow the order of the pairs, so output k reads pair k.
  for (const auto& [l, r] : leaves) trees.push_back(stump(0, l, r));
  m.set_trees(std::move(trees));
  return m;
}

// Rows at x = 0 unless `xs` says otherwise, with one label each.
data::DMatrix labelled(std::vector<float> labels, std::vector<float> xs = {},
                       std::optional<std::vector<float>> weights = std::nullopt) {
  // With no `xs`, every row has x = 0 and is predicted by the left leaf.
  if (xs.empty()) xs.assign(labels.size(), 0.0f);
  const std::size_t rows = xs.size();
  auto d = *data::DMatrix::from_dense_vec(std::move(xs), rows, 1);
  // The target count is labels per row. Two labels over one x give a 2-column label matrix, which
  // the refusal test uses. std::max keeps the divisor non-zero when there are no rows.
  if (!labels.empty()) d = *std::move(d).with_label_matrix(labels, labels.size() / std::max<std::size_t>(rows, 1));
  // Weights are attached only when given, so plain calibration sets carry none.
  if (weights) d = *std::move(d).with_weights(*weights);
  return d;
}

// Rows for prediction only, with no labels.
data::DMatrix unlabelled(std::vector<float> xs) {
  const std::size_t rows = xs.size();
  return *data::DMatrix::from_dense_vec(std::move(xs), rows, 1);
}

template <class R>
std::string text(const R& r) {
  // Success maps to "ok" and failure to the error's display text, so one EXPECT_EQ checks both the
  // outcome and the exact message.
  return r ? std::string("ok") : r.error().display();
}

// The half width should be the score at rank ceil((1 - alpha)(n + 1)) of the sorted absolute
// residuals, or infinity when that rank exceeds n.
TEST(SplitConformal, HalfWidthIsTheScoreOfTheConformalRank) {
  const BoostedModel m = model_of({{1.0f, 3.0f}});  // predicts 1 at x = 0
  struct Case {
    std::vector<float> labels;
    double alpha;
    double half_width;
  };
  // With prediction 1, the nine scores are 0.5, 0.25, 2, 0.125, 0.5, 0, 1, 1, 0.25. Alpha 0.1
  // gives rank ceil(0.9 x 10) = 9, the largest, which is 2. Eight rows give ceil(0.9 x 9) = 9 > 8,
  // hence infinity. Three rows at alpha 0.5 give rank ceil(0.5 x 4) = 2.
  const Case cases[] = {
      {{1.5f, 0.75f, 3.0f, 1.125f, 0.5f, 1.0f, 2.0f, 0.0f, 1.25f}, 0.1, 2.0},  // 9 rows: the largest
      {{1.5f, 0.75f, 3.0f, 1.125f, 0.5f, 1.0f, 2.0f, 0.0f}, 0.1, std::numeric_limits<double>::infinity()},
      {{1.5f, 0.0f, 1.25f}, 0.5, 0.5},  // second smallest of 0.5, 1, 0.25
  };
  for (const Case& c : cases) {
    const auto sc = SplitConformal::calibrate(m, labelled(c.labels), c.alpha);
    ASSERT_TRUE(sc) << text(sc);
    // Exact equality holds because every score here is a binary fraction that both f32 and f64
    // hold.
    EXPECT_EQ(sc->half_width(), c.half_width) << c.labels.size();
    EXPECT_EQ(sc->n_calibration(), c.labels.size());
  }
}

TEST(SplitConformal, IntervalsAroundEachPrediction) {
  const BoostedModel m = model_of({{1.0f, 3.0f}});
  const auto sc = SplitConformal::calibrate(m, labelled({1.5f, 0.0f, 1.25f}), 0.5);
  // Half width 0.5 around predictions 1 and 3, laid out as lower then upper for each row in turn.
  EXPECT_EQ(*sc->predict_interval(unlabelled({0.0f, 1.0f})), (std::vector<float>{0.5f, 1.5f, 2.5f, 3.5f}));

  // A half width that is not an f32 distance gives bounds rounded outward.
  const auto narrow = SplitConformal::calibrate(m, labelled({1.1f}), 0.5);
  // One row at alpha 0.5 gives rank ceil(0.5 x 2) = 1, so the half width is that row's only score,
  // computed in f64 from the f32 label.
  const double hw = narrow->half_width();
  EXPECT_EQ(hw, static_cast<double>(1.1f) - 1.0);
  // Around the prediction 3 the f64 bounds fall between f32 values.
  const auto iv = *narrow->predict_interval(unlabelled({1.0f}));
  EXPECT_EQ(iv[0], lower_bound_f32(3.0 - hw));
  EXPECT_EQ(iv[1], upper_bound_f32(hw + 3.0));
  // The strict checks show that 3 - hw and 3 + hw are not f32 values, so each bound really moved
  // outward.
  EXPECT_LT(static_cast<double>(iv[0]), 3.0 - hw);
  EXPECT_GT(static_cast<double>(iv[1]), hw + 3.0);

  // Too few rows for alpha: infinite intervals.
  const auto wide = SplitConformal::calibrate(m, labelled({1.0f, 2.0f}), 0.1);
  // Two rows at alpha 0.1 give rank ceil(0.9 x 3) = 3 > 2. That is an infinite half width, and
  // bounds of minus and plus f32 infinity.
  EXPECT_EQ(*wide->predict_interval(unlabelled({0.0f})), (std::vector<float>{-kInfF, kInfF}));
  // The feature count is still checked when the width is infinite.
  EXPECT_EQ(text(wide->predict_interval(*data::DMatrix::from_dense_vec({0.0f, 0.0f}, 1, 2))),
            "dimension mismatch: prediction feature count (expected 1, got 2)");
}

TEST(SplitConformal, UniformWeightsAreIgnoredOthersRefused) {
  const BoostedModel m = model_of({{1.0f, 3.0f}});
  const std::vector<float> labels{1.5f, 0.0f, 1.25f};
  const auto plain = SplitConformal::calibrate(m, labelled(labels), 0.5);
  // Weights of 2 on every row act like no weights and give the unweighted half width.
  const auto weighted = SplitConformal::calibrate(m, labelled(labels, {}, std::vector<float>{2.0f, 2.0f, 2.0f}), 0.5);
  ASSERT_TRUE(weighted);
  EXPECT_EQ(weighted->half_width(), plain->half_width());
  // Non-uniform weights are refused rather than used to weight the rank.
  EXPECT_EQ(text(SplitConformal::calibrate(m, labelled(labels, {}, std::vector<float>{1.0f, 1.0f, 2.0f}), 0.5)),
            "invalid weights: conformal calibration does not support non-uniform instance weights");
}

// Each call clears the problems that earlier calls reported, so the messages pin the order of
// checks: alpha, rows, labels present, one label column, one output, then finite predictions.
TEST(SplitConformal, RefusalsInOrder) {
  const BoostedModel one = model_of({{1.0f, 3.0f}});
  const BoostedModel two = model_of({{1.0f, 3.0f}, {0.0f, 0.0f}});
  const auto nan = std::numeric_limits<double>::quiet_NaN();
  // Built through the constructor because from_dense_vec refuses zero rows.
  const data::DMatrix empty(0, 1, data::DenseStorage{});
  const auto alpha_text = [](std::string_view got) {
    return "invalid parameter `alpha`: miscoverage level must be in (0, 1), got " + std::string(got);
  };
  // The two-output model and the empty set are both wrong here, yet alpha is reported first. Both
  // ends of the range are excluded, and NaN is refused and printed as "NaN".
  EXPECT_EQ(text(SplitConformal::calibrate(two, empty, 0.0)), alpha_text("0"));
  EXPECT_EQ(text(SplitConformal::calibrate(two, empty, 1.0)), alpha_text("1"));
  EXPECT_EQ(text(SplitConformal::calibrate(two, empty, -0.5)), alpha_text("-0.5"));
  EXPECT_EQ(text(SplitConformal::calibrate(two, empty, nan)), alpha_text("NaN"));
  // With a valid alpha, the empty set is the next refusal.
  EXPECT_EQ(text(SplitConformal::calibrate(two, empty, 0.1)), "empty dataset: conformal calibration set has no rows");
  EXPECT_EQ(text(SplitConformal::calibrate(two, unlabelled({0.0f}), 0.1)),
            "invalid labels: missing; the conformal calibration set has no labels");
  // Two labels on a single row make a 2-column label matrix.
  EXPECT_EQ(text(SplitConformal::calibrate(two, labelled({1.0f, 2.0f}, {0.0f}), 0.1)),
            "invalid labels: conformal calibration needs one label per row, got a 2-column label matrix");
  // A proper one-label set leaves only the output count to refuse.
  EXPECT_EQ(text(SplitConformal::calibrate(two, labelled({1.0f}), 0.1)),
            "incompatible model for `model`: expected a single-output model, got 2 outputs");
  // Row 1 has x = 1, so it predicts the right leaf, infinity. The message names that prediction by
  // its row index.
  EXPECT_EQ(text(SplitConformal::calibrate(model_of({{1.0f, kInfF}}), labelled({1.0f, 1.0f}, {0.0f, 1.0f}), 0.1)),
            "incompatible model for `model`: prediction 1 is not finite (inf)");
  // The one-output model with one row at alpha 0.5 passes every check.
  EXPECT_EQ(text(SplitConformal::calibrate(one, labelled({1.0f}), 0.5)), "ok");
}

// A band is a lower and an upper prediction. A label's score is how far it lies outside the band,
// negative inside, and the correction is added on both sides.
TEST(ConformalizedQuantile, CorrectionWidensOrNarrowsTheBand) {
  const BoostedModel lower = model_of({{0.0f, 10.0f}});
  const BoostedModel upper = model_of({{2.0f, 12.0f}});
  const QuantileBand band = QuantileBand::two_models(lower, upper);
  // The lower model gives 0 at x = 0 and 10 at x = 1, the upper gives 2 and 12, and each row
  // yields lower then upper.
  EXPECT_EQ(*band.predict(unlabelled({0.0f, 1.0f})), (std::vector<float>{0.0f, 2.0f, 10.0f, 12.0f}));

  // Scores -1, 0.5, 0.5: the second smallest widens the band by 0.5.
  const auto wider = ConformalizedQuantile::calibrate_band(band, labelled({1.0f, 2.5f, -0.5f}), 0.5);
  ASSERT_TRUE(wider) << text(wider);
  // Three rows at alpha 0.5 give rank ceil(0.5 x 4) = 2, so the correction is the second smallest
  // score.
  EXPECT_EQ(wider->correction(), 0.5);
  EXPECT_EQ(wider->n_calibration(), 3u);
  // Each side moves out by 0.5: (0, 2) becomes (-0.5, 2.5), and (10, 12) becomes (9.5, 12.5).
  EXPECT_EQ(*wider->predict_interval(unlabelled({0.0f, 1.0f})), (std::vector<float>{-0.5f, 2.5f, 9.5f, 12.5f}));

  // A band wider than needed: scores -1, -0.5, -0.5 narrow it.
  const auto narrower = ConformalizedQuantile::calibrate_band(band, labelled({1.0f, 1.5f, 0.5f}), 0.5);
  // A negative correction moves both sides inward, so (0, 2) becomes (0.5, 1.5).
  EXPECT_EQ(narrower->correction(), -0.5);
  EXPECT_EQ(*narrower->predict_interval(unlabelled({0.0f})), (std::vector<float>{0.5f, 1.5f}));
}

TEST(ConformalizedQuantile, TooFewRowsStillValidateTheBand) {
  const BoostedModel lower = model_of({{0.0f, 10.0f}});
  const BoostedModel two = model_of({{2.0f, 12.0f}, {0.0f, 0.0f}});
  // Three rows at alpha 0.1 give rank ceil(0.9 x 4) = 4 > 3, so the correction is infinite. The
  // same model on both sides is accepted.
  const auto infinite =
      ConformalizedQuantile::calibrate_band(QuantileBand::two_models(lower, lower), labelled({1.0f, 2.0f, 3.0f}), 0.1);
  ASSERT_TRUE(infinite);
  EXPECT_EQ(infinite->correction(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(*infinite->predict_interval(unlabelled({0.0f, 1.0f})), (std::vector<float>{-kInfF, kInfF, -kInfF, kInfF}));
  // Even with an infinite correction, prediction still checks the feature count, and calibration
  // still checks each band model's output count.
  EXPECT_EQ(text(infinite->predict_interval(*data::DMatrix::from_dense_vec({0.0f, 0.0f}, 1, 2))),
            "dimension mismatch: prediction feature count (expected 1, got 2)");
  EXPECT_EQ(text(ConformalizedQuantile::calibrate_band(QuantileBand::two_models(lower, two),
                                                       labelled({1.0f, 2.0f, 3.0f}), 0.1)),
            "incompatible model for `model`: expected a single-output model, got 2 outputs");
}

TEST(ConformalizedQuantile, TwoOutputsOfOneModel) {
  // At x = 0 the three outputs are 0.5, 1.5 and 2.5.
  const BoostedModel m = model_of({{0.5f, 0.0f}, {1.5f, 0.0f}, {2.5f, 0.0f}});
  const data::DMatrix cal = labelled({1.0f, 3.0f, 0.0f});
  // Each index is checked against the output count and is named by its own parameter.
  EXPECT_EQ(text(ConformalizedQuantile::calibrate_outputs(m, 3, 0, cal, 0.5)),
            "incompatible model for `lower_output`: output index 3 is out of range for a model with 3 outputs");
  EXPECT_EQ(text(ConformalizedQuantile::calibrate_outputs(m, 0, 5, cal, 0.5)),
            "incompatible model for `upper_output`: output index 5 is out of range for a model with 3 outputs");
  EXPECT_EQ(text(ConformalizedQuantile::calibrate_outputs(m, 1, 1, cal, 0.5)),
            "invalid parameter `upper_output`: must differ from lower_output");
  // Index checks come before the alpha check.
  EXPECT_EQ(text(ConformalizedQuantile::calibrate_outputs(m, 1, 1, cal, 2.0)),
            "invalid parameter `upper_output`: must differ from lower_output");

  // Band (0.5, 2.5): scores -0.5, 0.5, 0.5, correction 0.5.
  const auto cqr = ConformalizedQuantile::calibrate_outputs(m, 0, 2, cal, 0.5);
  ASSERT_TRUE(cqr) << text(cqr);
  EXPECT_EQ(cqr->correction(), 0.5);
  // Scores follow max(lower - y, y - upper). The corrected interval is (0.5 - 0.5, 2.5 + 0.5) =
  // (0, 3).
  EXPECT_EQ(*cqr->predict_interval(unlabelled({0.0f})), (std::vector<float>{0.0f, 3.0f}));
  // An inverted band is allowed.
  EXPECT_EQ(*QuantileBand::two_outputs(m, 2, 0).predict(unlabelled({0.0f})), (std::vector<float>{2.5f, 0.5f}));

  // Class indices are one value per row, not one per output.
  const BoostedModel softmax = [&] {
    BoostedModel s = model_of({{0.5f, 0.0f}, {1.5f, 0.0f}, {2.5f, 0.0f}}, objective_named("multi:softmax", 3));
    s.n_targets = 1;
    return s;
  }();
  // The refusal names both counts: three outputs against one value per row.
  EXPECT_EQ(text(ConformalizedQuantile::calibrate_outputs(softmax, 0, 2, cal, 0.5)),
            "incompatible model for `model`: predictions must have one value per output (3), got 1 per row");
}

TEST(ConformalizedQuantile, QuantilesOfADistributionalModel) {
  BoostedModel normal = model_of({{1.0f, 0.0f}, {0.0f, 0.0f}}, objective_named("dist:normal"));
  normal.n_targets = 1;
  const QuantileBand band = QuantileBand::distribution_levels(normal, 0.05, 0.95);
  // This is the distribution the band is expected to read from the outputs. Its quantiles, rounded
  // outward to f32, are the expected bounds.
  const objective::Dist d{objective::DistFamily::Normal, 1.0, 1.0};
  const auto bounds = *band.predict(unlabelled({0.0f}));
  // The lower bound rounds down and the upper rounds up, so the f32 band holds the f64 quantiles.
  EXPECT_EQ(bounds, (std::vector<float>{lower_bound_f32(d.quantile(0.05)), upper_bound_f32(d.quantile(0.95))}));
  EXPECT_LE(bounds[0], d.quantile(0.05));
  EXPECT_GE(bounds[1], d.quantile(0.95));

  // exp(1000 + ...) overflows: the first bound is refused.
  BoostedModel lognormal = model_of({{1000.0f, 0.0f}, {0.0f, 0.0f}}, objective_named("dist:lognormal"));
  lognormal.n_targets = 1;
  EXPECT_EQ(text(QuantileBand::distribution_levels(lognormal, 0.05, 0.95).predict(unlabelled({0.0f}))),
            "incompatible model for `model`: prediction 0 is not finite (inf)");
  // The default objective is `reg:squarederror`, which check refuses before any prediction because
  // it yields no distribution.
  EXPECT_EQ(text(QuantileBand::distribution_levels(model_of({{1.0f, 0.0f}}), 0.05, 0.95).check(unlabelled({0.0f}))),
            "incompatible model for `objective`: `reg:squarederror` does not predict distributions; train with a "
            "`dist:*` objective");
}

}  // namespace
}  // namespace kelvara::conformal
