// The long calls of the generators and of inference under a stop check: a
// check that never fires changes no result, and one that fires, from the
// first ask or only at the last, ends the call with the stopped error.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "diffusion/diffusion_fixtures.hpp"
#include "diffusion/forest/model.hpp"
#include "diffusion/forest/units.hpp"
#include "diffusion/generator_fixtures.hpp"
#include "diffusion/model.hpp"
#include "inference/boulevard/boulevard_inference.hpp"
#include "inference/ebm/ebm_inference.hpp"
#include "inference/honest_refit.hpp"
#include "inference/inference_fixtures.hpp"
#include "model/io/codec.hpp"
#include "pool/stop.hpp"
#include "thread_fixtures.hpp"

namespace kelvara {
namespace {

using diffusion::DiffusionModel;
using diffusion::forest::ForestModel;
using inference::BoulevardInference;
using inference::EbmInference;
using inference::KernelSolver;
using inference::NoiseVariance;
using pool::StopCheck;

// A stop check that counts its asks and answers true from ask `fire_at` on
// (never for 0).
class Asks {
 public:
  // A fire_at of 0 builds a check that never fires.
  explicit Asks(std::size_t fire_at) : fire_at_(fire_at) {}
  StopCheck check() {
    // fetch_add returns the prior count, so adding 1 gives this ask's 1-based number. With fire_at
    // 3, the first two asks answer false and every ask from the third on answers true. With
    // fire_at 0, the && stops before anything is counted.
    return StopCheck([this] { return fire_at_ != 0 && asked_.fetch_add(1) + 1 >= fire_at_; });
  }
  StopCheck counter() {
    // Counts every ask and, through the comma, always answers false.
    return StopCheck([this] { return asked_.fetch_add(1), false; });
  }
  std::size_t asked() const { return asked_.load(); }

 private:
  std::size_t fire_at_;
  // Atomic because the calls run on three threads and may ask from several at once.
  std::atomic<std::size_t> asked_{0};
};

// Raw bytes make the comparison exact, down to the sign of zero.
template <class T>
std::string bytes_of(std::span<const T> v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size_bytes());
}
// Views the intervals as contiguous (double, double) pairs.
std::string bytes_of(const inference::Intervals& v) { return bytes_of(std::span<const std::pair<double, double>>(v)); }

// What a call gives, as bytes; its error's text when it fails.
using Call = std::function<Result<std::string>(const StopCheck&)>;

// Passes an error through unchanged; otherwise the binary encoding of the model is the text to
// compare.
template <class T>
Result<std::string> encoded(const Result<T>& r) {
  if (!r) return fail(r.error());
  return bytes_of(std::span<const std::uint8_t>(KV_TRY(r->encode(model::DiffusionFormat::Binary))));
}

// Does the same for a boosted model, through model::encode.
Result<std::string> model_bytes(const Result<model::BoostedModel>& r) {
  if (!r) return fail(r.error());
  return bytes_of(std::span<const std::uint8_t>(KV_TRY(model::encode(*r, model::ModelFormat::Binary))));
}

// A training failure is recorded as a test failure, and an empty model is returned in its place.
model::BoostedModel boulevard_ebm(const data::DMatrix& d) {
  auto m = training::train(training::testing::params({{"booster", "ebm"},
                                                      {"ebm_boulevard", true},
                                                      {"ebm_interactions", 1},
                                                      {"max_depth", 2},
                                                      {"eta", 0.5},
                                                      {"subsample", 0.8}}),
                           d, 6);
  EXPECT_TRUE(m) << (m ? "" : m.error().display());
  return m ? *std::move(m) : model::BoostedModel{};
}

TEST(StopChecks, ANeverFiringCheckChangesNothingAndAFiringOneEndsTheCall) {
  namespace gen = diffusion::forest::testing;
  namespace dif = diffusion::testing;
  const data::DMatrix table = gen::mixed(60, 3, 0, true);
  const data::DMatrix holes = gen::mixed(30, 4, 3, true);
  const diffusion::forest::ForestParams flow = gen::quick(gen::flow(), 3, 2, 3);
  const ForestModel vp = gen::fitted(gen::quick(gen::vp(), 4, 2, 3), table);
  const std::vector<float> labels = {1.0f, 0.0f, 1.0f};

  diffusion::DiffusionParams residualized = dif::quick(dif::ve(), 4);
  // Gives the score model a residualizer, so DiffusionModel::fit also runs that part under the
  // check.
  residualized.residualizer = diffusion::ResidualizerParams{2, diffusion::DiffusionParams::preset_regressor(), 3};
  const data::DMatrix labelled = dif::linear_data(100);
  const DiffusionModel score = dif::fitted(residualized, labelled);
  const data::DMatrix given = dif::features({-1.0f, 0.0f, 1.5f}, 3, 1);

  const data::DMatrix train = inference::testing::noisy_regression(120, 1);
  const data::DMatrix hold = inference::testing::noisy_regression(40, 2);
  const data::DMatrix query = inference::testing::unlabelled(70, 3);  // three blocks of rows
  const model::BoostedModel boulevard = inference::testing::boulevard(train, 5);
  const model::BoostedModel ebm = boulevard_ebm(train);
  const BoulevardInference exact =
      *BoulevardInference::fit(boulevard, train, {NoiseVariance::Holdout{&hold}}, {KernelSolver::Exact{}});
  const EbmInference terms = *EbmInference::fit(ebm, train, {NoiseVariance::Training{}}, 0, 0);
  const EbmInference landmarks = *EbmInference::fit(ebm, train, {NoiseVariance::Training{}}, 25, 3);
  // Index of the last term, used below as the pair term, while term 0 serves as a main term.
  const std::size_t pair = ebm.ebm->terms.size() - 1;

  // The fitted inputs above are built once without a check, and only the call in each entry runs
  // under one.
  const std::vector<std::pair<const char*, Call>> calls = {
      {"ForestModel::fit", [&](const StopCheck& s) { return encoded(ForestModel::fit(flow, table, s)); }},
      {"ForestModel::sample",
       [&](const StopCheck& s) -> Result<std::string> { return bytes_of<float>(KV_TRY(vp.sample(40, 1, s)).rows); }},
      {"ForestModel::sample_for_labels",
       [&](const StopCheck& s) -> Result<std::string> {
         return bytes_of<float>(KV_TRY(vp.sample_for_labels(labels, 1, s)).rows);
       }},
      {"ForestModel::impute",
       [&](const StopCheck& s) -> Result<std::string> {
         const diffusion::forest::ImputeOptions repaint{diffusion::forest::Repaint{2, 0.5}, 5};
         return bytes_of<float>(KV_TRY(vp.impute(holes, 2, repaint, s)).values);
       }},
      {"DiffusionModel::fit",
       [&](const StopCheck& s) { return encoded(DiffusionModel::fit(residualized, labelled, nullptr, s)); }},
      {"DiffusionModel::sample",
       [&](const StopCheck& s) -> Result<std::string> {
         return bytes_of<float>(KV_TRY(score.sample(given, 7, 2, std::nullopt, s)).values);
       }},
      {"BoulevardInference::fit (exact)",
       [&](const StopCheck& s) -> Result<std::string> {
         const BoulevardInference fitted =
             KV_TRY(BoulevardInference::fit(boulevard, train, {NoiseVariance::Training{}}, {KernelSolver::Exact{}}, s));
         return bytes_of<double>(KV_TRY(fitted.weight_norms(query)));
       }},
      {"BoulevardInference::fit (Nystrom)",
       [&](const StopCheck& s) -> Result<std::string> {
         const BoulevardInference fitted = KV_TRY(
             BoulevardInference::fit(boulevard, train, {NoiseVariance::Training{}}, {KernelSolver::Nystrom{30, 4}}, s));
         return bytes_of<double>(KV_TRY(fitted.weight_norms(query)));
       }},
      {"BoulevardInference::calibrated_prediction_intervals",
       [&](const StopCheck& s) -> Result<std::string> {
         return bytes_of(KV_TRY(exact.calibrated_prediction_intervals(query, 0.1, s)));
       }},
      {"EbmInference::fit (Nystrom)",
       [&](const StopCheck& s) -> Result<std::string> {
         const EbmInference fitted = KV_TRY(EbmInference::fit(ebm, train, {NoiseVariance::Training{}}, 25, 3, s));
         return bytes_of<double>(KV_TRY(fitted.prediction_norms(query)));
       }},
      {"EbmInference::prediction_intervals",
       [&](const StopCheck& s) -> Result<std::string> {
         return bytes_of(KV_TRY(terms.prediction_intervals(query, 0.1, s)));
       }},
      {"EbmInference::term_bands",
       [&](const StopCheck& s) -> Result<std::string> {
         return bytes_of<double>(KV_TRY(terms.term_bands(pair, 0.1, s)).standard_errors);
       }},
      {"EbmInference::term_bands (Nystrom, main term)",
       [&](const StopCheck& s) -> Result<std::string> {
         return bytes_of<double>(KV_TRY(landmarks.term_bands(0, 0.1, s)).standard_errors);
       }},
      {"EbmInference::term_bands (Nystrom, pair)",
       [&](const StopCheck& s) -> Result<std::string> {
         return bytes_of<double>(KV_TRY(landmarks.term_bands(pair, 0.1, s)).standard_errors);
       }},
      {"EbmInference::term_standard_errors",
       [&](const StopCheck& s) -> Result<std::string> {
         return bytes_of<double>(KV_TRY(terms.term_standard_errors(pair, query, s)));
       }},
      {"honest_refit (Boulevard)",
       [&](const StopCheck& s) { return model_bytes(inference::honest_refit(boulevard, hold, s)); }},
      {"honest_refit (EBM)", [&](const StopCheck& s) { return model_bytes(inference::honest_refit(ebm, hold, s)); }},
  };
  // Every call stopped by its check must report exactly this text.
  const std::string stopped = pool::stopped().display();
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    // The reference run, under a default StopCheck.
    const Result<std::string> plain = pool::testing::on_threads(3, [&] { return call(StopCheck{}); });
    ASSERT_TRUE(plain) << plain.error().display();
    Asks counted(0);
    const Result<std::string> checked = pool::testing::on_threads(3, [&] { return call(counted.counter()); });
    ASSERT_TRUE(checked) << checked.error().display();
    // Asking the check without it firing must leave the bytes unchanged.
    EXPECT_TRUE(*checked == *plain) << "a check that never fired changed the result";
    // A call that never asks would make the fired runs below meaningless.
    ASSERT_GT(counted.asked(), 0u);
    // Firing at the first ask and at the last ask of the counting run covers both ends. The last
    // case relies on a run asking as many times as the counting run did.
    for (const std::size_t fire_at : {std::size_t{1}, counted.asked()}) {
      Asks asks(fire_at);
      const auto r = pool::testing::on_threads(3, [&] { return call(asks.check()); });
      // A success is mapped to "ok", so a call that ran past its check fails with a readable
      // difference.
      EXPECT_EQ(r ? std::string("ok") : r.error().display(), stopped) << "fired at ask " << fire_at;
    }
  }
}

// A stop starts no other unit and is what the run reports, over the failure
// of any unit: here the unit that sees it come fails, the lowest to fail.
TEST(StopChecks, AStoppedForestFitReportsTheStopOverAnyUnitsFailure) {
  // The same check, run under both limits.
  for (const std::size_t limit : {1, 3}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    std::atomic<std::size_t> started{0};
    // The stop fires once three units have started.
    const StopCheck stop([&] { return started.load() >= 3; });
    const auto result = pool::testing::on_threads(4, [&] {
      return diffusion::forest::run_units<int>(12, limit, stop, [&](std::size_t u) -> Result<int> {
        started.fetch_add(1);
        // Unit 2 fails on its own, yet the run must still report the stop.
        if (u == 2) return fail(error::invalid_data("data", "unit 2"));
        return static_cast<int>(u);
      });
    });
    EXPECT_EQ(result ? std::string("ok") : result.error().display(), pool::stopped().display());
    // The stop keeps at least one of the 12 units from starting.
    EXPECT_LT(started.load(), 12u);
  }
}

}  // namespace
}  // namespace kelvara
