// The method and fit-configuration rules, the regressor rule, and the JSON
// form of methods.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "diffusion/method_json.hpp"
#include "diffusion/regressor.hpp"
#include "diffusion_fixtures.hpp"

namespace kelvara::diffusion {
namespace {

using namespace testing;

// A double NaN to feed the `LogNoiseNormal` mean check.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(DiffusionMethod, ValidationTable) {
  // Shared by every schedule whose bounds pass but whose derived quantities overflow or underflow
  // on the time range.
  const std::string schedule = "invalid parameter `sde`: the schedule's noise scale or drift is zero or overflows on "
                               "[1e-5, 1]";
  struct Case {
    Method method;
    std::string expected;
  };
  const Case cases[] = {
      {ve(), "ok"},
      {edm_default(), "ok"},
      {score(VarianceExploding{0.0, 20.0}), "invalid parameter `sde`: must be > 0, got 0"},
      {score(VarianceExploding{1.0, 1.0}), "invalid parameter `sde`: the minimum (1) must be below the maximum (1)"},
      // The bounds pass, but sigma_max / sigma_min overflows.
      {score(VarianceExploding{1e-300, 1e300}), schedule},
      {score(VariancePreserving{0.1, 20.0}), "ok"},
      {score(SubVariancePreserving{0.1, 20.0}), "ok"},
      // Subnormal bounds pass the bounds check; B(1e-5) underflows to 0.
      {score(VariancePreserving{1e-320, 2e-320}), schedule},
      // The square of sigma_data underflows to 0 and is shown.
      {score(VarianceExploding{0.01, 20.0}, Edm{1e-200}), "invalid parameter `sigma_data`: must be > 0, got 0"},
      {score(VarianceExploding{0.01, 20.0}, Edm{-1.0}), "invalid parameter `sigma_data`: must be > 0, got -1"},
      {score(VarianceExploding{0.01, 20.0}, NoisePrediction{}, false, TimeSampling{LogNoiseNormal{-1.2, 0.0}}),
       "invalid parameter `time_sampling`: must be > 0, got 0"},
      {score(VarianceExploding{0.01, 20.0}, NoisePrediction{}, false, TimeSampling{LogNoiseNormal{kNaN, 1.0}}),
       "invalid parameter `time_sampling`: mean must be finite, got NaN"},
      {flow(LinearPath{}), "ok"},
      {flow(TrigonometricPath{}), "ok"},
      {vp_flow_heun(), "ok"},
      {flow(VariancePreservingPath{20.0, 0.1}),
       "invalid parameter `path`: the minimum (20) must be below the maximum (0.1)"},
      {flow(VariancePreservingPath{1e-320, 2e-320}),
       "invalid parameter `path`: the path's noise scale or velocity is zero or overflows on [1e-5, 1]"},
  };
  for (const Case& c : cases) {
    // Labels any failing case with the method's JSON form.
    SCOPED_TRACE(method_json(c.method));
    EXPECT_EQ(error_of(c.method.validate()), c.expected);
  }
}

TEST(DiffusionParams, ValidationTable) {
  // Copies the preset and applies one change, so that each case differs from a valid baseline in
  // one setting.
  const auto with = [](auto change) {
    DiffusionParams p = DiffusionParams::treeffuser();
    change(p);
    return p;
  };
  // A squared-error objective with a chosen `scale_pos_weight`; any weight other than 1 is
  // refused.
  const auto squared = [](double weight) {
    return training::testing::params({{"objective", "reg:squarederror"}, {"scale_pos_weight", weight}});
  };
  // Common prefix; each case appends the objective found and, when it is not 1, the weight.
  const std::string regressed = "the diffusion targets are regressed with squared error: objective must be "
                                "`reg:squarederror` with `scale_pos_weight = 1`, got ";
  struct Case {
    DiffusionParams params;
    std::string expected;
  };
  // `eval_fraction` lies in the open interval (0, 1), so 0 and 1 fail and 0.5 passes. `folds` must
  // be at least 2.
  const Case cases[] = {
      {DiffusionParams::treeffuser(), "ok"},
      {with([](DiffusionParams& p) { p.early_stopping->eval_fraction = 0.0; }),
       "invalid parameter `early_stopping.eval_fraction`: must be in (0, 1), got 0"},
      {with([](DiffusionParams& p) { p.early_stopping->eval_fraction = 1.0; }),
       "invalid parameter `early_stopping.eval_fraction`: must be in (0, 1), got 1"},
      {with([](DiffusionParams& p) { p.early_stopping->eval_fraction = 0.5; }), "ok"},
      {with([](DiffusionParams& p) { p.residualizer = ResidualizerParams{1, p.training, 10}; }),
       "invalid parameter `residualizer.folds`: must be at least 2, got 1"},
      {with([](DiffusionParams& p) { p.residualizer = ResidualizerParams{2, p.training, 10}; }), "ok"},
      {with([&](DiffusionParams& p) { p.training = squared(2.0); }),
       "invalid parameter `training`: " + regressed + "`reg:squarederror` with `scale_pos_weight = 2`"},
      {with([&](DiffusionParams& p) {
         // The residualizer's training is checked on its own, and its errors carry the
         // `residualizer.training` path.
         p.residualizer = ResidualizerParams{2, training::testing::params({{"objective", "reg:absoluteerror"}}), 10};
       }),
       "invalid parameter `residualizer.training`: " + regressed + "`reg:absoluteerror`"},
      {with([](DiffusionParams& p) { p.training.process_type = false; }),
       "invalid parameter `training`: the diffusion GBDTs are trained from scratch: process_type must be `default`, "
       "not `update` (refresh)"},
      // The method comes first.
      {with([](DiffusionParams& p) {
         // Both settings are invalid, and the expected message is the method's.
         p.method = score(VarianceExploding{0.0, 1.0});
         p.early_stopping->eval_fraction = 2.0;
       }),
       "invalid parameter `sde`: must be > 0, got 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.params.validate()), c.expected);
}

TEST(DiffusionRegressor, CheckNamesTheModelAndItsShape) {
  model::BoostedModel m;
  m.n_features = 3;
  m.n_outputs = 1;
  // Uses 3 features and 1 output. The message shows that a default model reports
  // `reg:squarederror`.
  EXPECT_TRUE(check_regressor("regressor", m, 3, 1));
  // The error names the model by the caller's label and shows the expected shape beside the actual
  // one.
  EXPECT_EQ(error_of(check_regressor("forest GBDT", m, 4, 1)),
            "model format error: the forest GBDT must be a reg:squarederror model (scale_pos_weight 1) with 4 "
            "features and 1 outputs, got `reg:squarederror` with 3 and 1");
}

TEST(DiffusionMethodJson, CompactTextRoundTrips) {
  // Output is compact, with keys in a fixed order and whole numbers written with a decimal, such
  // as 20.0.
  EXPECT_EQ(
      method_json(edm_default()),
      R"({"score":{"sde":{"variance_exploding":{"sigma_min":0.01,"sigma_max":20.0}},"parameterization":{"edm":)"
      R"({"sigma_data":1.0}},"noise_level_feature":true,"time_sampling":{"log_noise_normal":{"mean":-1.2,"std":1.2}}}})");
  EXPECT_EQ(method_json(vp_flow_heun()),
            R"({"flow_matching":{"path":{"variance_preserving":{"beta_min":0.1,"beta_max":20.0}},"time_sampling":)"
            R"({"log_noise_normal":{"mean":-1.2,"std":1.2}},"solver":"heun"}})");
  for (const Method& m : {ve(), edm_default(), vp_flow_heun(), flow(LinearPath{}), flow(TrigonometricPath{}),
                          score(SubVariancePreserving{0.1, 20.0}, Edm{0.5})}) {
    // Parsing the JSON and writing it out again must reproduce the text exactly.
    auto back = parse_method(method_json(m));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(method_json(*back), method_json(m));
  }
}

TEST(DiffusionMethodJson, ReadingForms) {
  const std::string ve_noise = method_json(ve());
  struct Case {
    std::string text;
    std::string expected;  // the method read back, or the error
  };
  // Accepted forms read back to the canonical text, and refusals report a line and column.
  const Case cases[] = {
      // Unit variants as maps to null, records as arrays, keys in any order, unknown keys skipped.
      {R"({"score": {"time_sampling": {"uniform": null}, "extra": [1, {"x": 2}], "parameterization": "noise",
          "sde": {"variance_exploding": [0.01, 20.0]}, "noise_level_feature": false}})",
       ve_noise},
      {R"({"score": [{"variance_exploding": {"sigma_min": 0.01, "sigma_max": 20}}, "noise", false, "uniform"]})",
       ve_noise},
      {R"("score")", "`score` takes settings: write {\"score\": {...}} at line 1 column 7"},
      {R"({"score": {"sde": "variance_exploding"}})",
       "`variance_exploding` takes settings: write {\"variance_exploding\": {...}} at line 1 column 38"},
      {R"({"flow_matching": {"path": "linear", "time_sampling": "log_noise_normal", "solver": "euler"}})",
       "`log_noise_normal` takes settings: write {\"log_noise_normal\": {...}} at line 1 column 72"},
      {R"({"flow_matching": {"path": "linear", "path": "linear", "time_sampling": "uniform", "solver": "euler"}})",
       "repeated setting `path` at line 1 column 43"},
      {R"({"flow_matching": {"path": "linear", "solver": "euler"}})",
       "missing setting `time_sampling` at line 1 column 55"},
      {R"({"flow_matching": {"path": "curved", "time_sampling": "uniform", "solver": "euler"}})",
       "unknown name `curved`, expected one of `linear`, `trigonometric`, `variance_preserving` at line 1 column 35"},
      {R"({"score": {}, "flow_matching": {}})", "missing setting `sde` at line 1 column 12"},
      {ve_noise + "  x", "trailing characters at line 1 column " + std::to_string(ve_noise.size() + 3)},
      // A million brackets under a skipped key are refused at the 128th level.
      {R"({"score": {"extra": )" + std::string(1'000'000, '['), "recursion limit exceeded at line 1 column 146"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    auto m = parse_method(c.text);
    // Compares either the re-serialised method or the error text with the expectation.
    EXPECT_EQ(m ? method_json(*m) : m.error().display(), c.expected);
  }
}

}  // namespace
}  // namespace kelvara::diffusion
