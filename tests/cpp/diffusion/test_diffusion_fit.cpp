// Fitting: the refusals, the size of the noised set, the residualizer's
// folds, determinism across runs and thread counts, and the model check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diffusion/file.hpp"
#include "diffusion_fixtures.hpp"
#include "thread_fixtures.hpp"

namespace kelvara::diffusion {
namespace {

using namespace testing;

// Each case fits the model and compares the error text, where "ok" means the fit succeeded. The
// order of cases pins the order of the checks.
TEST(DiffusionFit, Refusals) {
  const data::DMatrix data = linear_data(100);
  // Changes a copy, so each case starts from the same unchanged 100 rows.
  const auto with = [&](auto change) {
    data::DMatrix d = data;
    return change(std::move(d));
  };
  const std::vector<float> ones(100, 1.0f);
  DiffusionParams residualized = quick(ve());
  // Five folds with two more fit settings; this model is the one refused on 79 rows below.
  residualized.residualizer = ResidualizerParams{5, residualized.training, 2};
  DiffusionParams many_folds = residualized;
  // 301 folds against 300 rows is one fold more than there are rows.
  many_folds.residualizer->folds = 301;
  DiffusionParams hold_all = quick(ve());
  // Even 0.99 of 100 rows is accepted, as the last case checks.
  hold_all.early_stopping->eval_fraction = 0.99;
  struct Case {
    DiffusionParams params;
    data::DMatrix data;
    std::string expected;
  };
  const Case cases[] = {
      // Weights are refused before the labels are looked at.
      {quick(ve()), *features(std::vector<float>(100, 1.0f), 100, 1).with_weights(ones),
       "invalid weights: diffusion models do not support instance weights"},
      {quick(ve()), *with([&](data::DMatrix d) { return std::move(d).with_base_margin(ones); }),
       "invalid base_margin: diffusion models do not support base margins"},
      {quick(ve()), features(std::vector<float>(100, 1.0f), 100, 1),
       "invalid labels: fitting a diffusion model needs labels"},
      {quick(ve()), linear_data(1), "invalid data: fitting a diffusion model needs at least 2 rows"},
      {residualized, linear_data(79),
       "invalid data: cross-fitted residualization needs at least 80 rows, got 79; set `residualizer` to `None`"},
      // More folds than rows, as the fold makers refuse them.
      {many_folds, linear_data(300),
       "invalid parameter `residualizer.folds`: more folds than rows (301 folds, 300 rows)"},
      // 5 rows hold out none: the empty held-out set is refused after the training set.
      {quick(ve()), linear_data(5),
       "invalid data: `early_stopping.eval_fraction` holds out none of 5 rows, leaving none to evaluate on"},
      {hold_all, linear_data(100), "ok"},
  };
  // SCOPED_TRACE tags any failure with the message that case expects.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const auto m = DiffusionModel::fit(c.params, c.data);
    EXPECT_EQ(error_of(m), c.expected);
  }
}

// With squared error every noised example has a hessian of 1, so the first tree's root cover of
// 27000 is the size of the noised training set.
TEST(DiffusionFit, TreeffuserPresetTrainsOnTheNoisedSetOfTheKeptRows) {
  DiffusionParams p = DiffusionParams::treeffuser();
  p.num_boost_round = 2;
  const DiffusionModel m = fitted(p, linear_data(1000, 2));
  // Squared error gives every example a hessian of 1: the root's cover counts them.
  ASSERT_FALSE(m.regressor.trees().empty());
  EXPECT_EQ(m.regressor.trees()[0].nodes[0].sum_hess, 27000.0f);
  // The regressor sees the noised target, the two data features and the time column, which is the
  // layout built by TrainingSet.
  EXPECT_EQ(m.regressor.n_features, 2u + 1u + 1u);
  // This preset fits without a residualizer.
  EXPECT_FALSE(m.residualizer);
}

TEST(DiffusionFit, ResidualizerFoldsAndStandardisation) {
  DiffusionParams p = quick(edm_default());
  p.residualizer = ResidualizerParams{5, DiffusionParams::preset_regressor(), 3};
  const DiffusionModel m = fitted(p, linear_data(120));
  ASSERT_TRUE(m.residualizer);
  // The number of fold models is capped by the rows: 120 / 40 = 3, which is below the 5 folds
  // asked for.
  EXPECT_EQ(m.residualizer->models.size(), 3u);  // min(5, 120 / 40)
  // The fold models take only the data's single feature.
  EXPECT_EQ(m.residualizer->models[0].n_features, 1u);
  // A constant label column has scale 1.
  std::vector<float> x(100), y(200);
  for (std::size_t r = 0; r < 100; ++r) {
    x[r] = static_cast<float>(r);
    y[2 * r] = 3.0f;
    y[2 * r + 1] = static_cast<float>(r);
  }
  const DiffusionModel constant = fitted(quick(ve()), training::testing::labelled(x, 100, 1, y, 2));
  // The mean is 3 and the scale falls back to 1 rather than 0, which keeps the positive-scale rule
  // of the model check.
  EXPECT_EQ(constant.target_mean[0], 3.0);
  EXPECT_EQ(constant.target_scale[0], 1.0);
}

TEST(DiffusionFit, SameSeedSameModelOnAnyThreadCount) {
  DiffusionParams p = quick(vp_flow_heun());
  p.residualizer = ResidualizerParams{2, DiffusionParams::preset_regressor(), 3};
  const data::DMatrix data = linear_data(200, 3, 2);
  // Sets the shared p.seed before every fit, so each call is independent of the order of the
  // calls.
  const auto bytes = [&](std::size_t threads, std::uint64_t seed) {
    p.seed = seed;
    return pool::testing::on_threads(threads, [&] { return *fitted(p, data).encode(model::DiffusionFormat::Binary); });
  };
  const auto one = bytes(1, 0);
  // Identical encoded bytes on one and on eight threads, while a different seed changes them.
  EXPECT_EQ(one, bytes(8, 0));
  EXPECT_NE(one, bytes(1, 1));
}

// Each case breaks one field of a copy of a valid model and reads the error from validate; the
// empty change is the baseline that passes.
TEST(DiffusionModelCheck, LoadedModelsAreChecked) {
  DiffusionParams p = quick(ve());
  p.residualizer = ResidualizerParams{2, DiffusionParams::preset_regressor(), 2};
  const DiffusionModel good = fitted(p, linear_data(100));
  const auto broken = [&](auto change) {
    DiffusionModel m = good;
    change(m);
    return error_of(m.validate());
  };
  EXPECT_EQ(broken([](DiffusionModel&) {}), "ok");
  // The regressor must take 3 columns for this model, so a count of 2 is refused with both values
  // named.
  EXPECT_EQ(broken([](DiffusionModel& m) { m.regressor.n_features = 2; }),
            "model format error: the regressor must be a reg:squarederror model (scale_pos_weight 1) with 3 features "
            "and 1 outputs, got `reg:squarederror` with 2 and 1");
  // The model was fitted with two fold models, so removing one leaves fewer than the minimum of
  // two.
  EXPECT_EQ(broken([](DiffusionModel& m) { m.residualizer->models.pop_back(); }),
            "model format error: the residualizer needs at least two fold models");
  // A zero scale is refused like a non-finite center.
  EXPECT_EQ(broken([](DiffusionModel& m) { m.residualizer->scale[0] = 0.0; }),
            "model format error: the residualizer needs 1 finite centers and positive scales");
  // A second scale for a single output breaks the length rule.
  EXPECT_EQ(broken([](DiffusionModel& m) { m.target_scale.push_back(1.0); }),
            "model format error: the label standardization needs 1 finite means and positive scales");
  // A VE method whose minimum is above its maximum fails the same parameter check as at fit time.
  EXPECT_EQ(broken([](DiffusionModel& m) { m.method = score(VarianceExploding{2.0, 1.0}); }),
            "model format error: invalid parameter `sde`: the minimum (2) must be below the maximum (1)");
}

}  // namespace
}  // namespace kelvara::diffusion
