// Every built-in metric gives the same bits on one and on eight threads, over
// inputs large enough for each parallel path (sorts from 32768 values, ranking
// groups from 4096 rows, interval rows from 16384, distribution scores always).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "metric_test_support.hpp"
#include "thread_fixtures.hpp"

namespace kelvara::metric {
namespace {

using namespace testing;
using K = MetricKind;

// 50000 rows exceeds every parallel threshold listed above.
constexpr std::size_t kRows = 50000;

// Fixed seeds make the data reproducible; both thread counts read this same object.
struct Data {
  std::vector<float> binary, times, lower, upper, weights;
  data::GroupInfo groups;

  Data() : binary(kRows), times(kRows), lower(kRows), upper(kRows), weights(kRows) {
    std::mt19937 gen(17);
    std::bernoulli_distribution coin(0.3);
    std::uniform_real_distribution<float> u(0.5f, 2.0f);
    for (std::size_t i = 0; i < kRows; ++i) {
      binary[i] = coin(gen) ? 1.0f : 0.0f;
      // Times run from 1 to 997 with a random sign.
      times[i] = static_cast<float>(i % 997 + 1) * (coin(gen) ? 1.0f : -1.0f);
      lower[i] = static_cast<float>(i % 13) * 0.5f;
      // Every fifth row is right-open, with an infinite upper bound.
      upper[i] = i % 5 == 0 ? kInff : lower[i] + u(gen);
      weights[i] = u(gen);
    }
    // Many small groups, then one group large enough for the parallel sort.
    std::vector<std::uint64_t> sizes;
    // The 17000 rows before the last group are split into groups of size 1, 2, …, 150, repeating,
    // with the final one clipped to what remains. The closing group of 33000 rows is above the
    // 32768-value sort threshold.
    std::uint64_t left = kRows - 33000;
    for (std::uint64_t s = 1; left > 0; s = s % 150 + 1) {
      sizes.push_back(std::min(s, left));
      left -= sizes.back();
    }
    sizes.push_back(33000);
    groups = data::GroupInfo::from_sizes(sizes);
  }

  // Cox gets the signed times as labels; every other kind gets binary labels. Bounds are attached
  // only for the two interval metrics, and groups are attached for all.
  data::MetaInfo info(K kind, bool weighted) const {
    data::MetaInfo m;
    m.n_rows = kRows;
    m.labels = std::span<const float>(kind == K::CoxNLogLik ? times : binary);
    if (weighted) m.weights = std::span<const float>(weights);
    if (kind == K::AftNLogLik || kind == K::IntervalRegressionAccuracy)
      m.label_bounds = data::LabelBounds{lower, upper};
    m.groups = &groups;
    return m;
  }
};

// Dividing levels 1 to 200 by 201 gives values in (0, 1) with many ties. Interval metrics rescale
// these to roughly (-1, 2).
std::vector<float> predictions(std::size_t n, K kind) {
  std::mt19937 gen(23);
  std::uniform_int_distribution<int> level(1, 200);
  std::vector<float> p(n);
  // Coarse values so that ties are common.
  for (auto& v : p) v = static_cast<float>(level(gen)) / 201.0f;
  if (kind == K::AftNLogLik || kind == K::IntervalRegressionAccuracy)
    for (auto& v : p) v = v * 3 - 1;
  return p;
}

TEST(MetricThreads, OneAndEightThreadsAgree) {
  const Data data;
  std::vector<EvalMetric> specs;
  // Adds every kind that has a default spec; kinds that need parameters are added explicitly
  // below.
  for (std::size_t tag = 0; tag < kMetricNames.size(); ++tag) {
    if (auto spec = EvalMetric::of(static_cast<K>(tag))) specs.push_back(*spec);
  }
  specs.push_back(EvalMetric::mphe(0.5));
  specs.push_back(EvalMetric::tweedie(1.3));
  for (K kind : {K::Ndcg, K::Map, K::Pre}) specs.push_back(*EvalMetric::ranking(kind, 10));
  specs.push_back(EvalMetric::quantile({0.2, 0.8}));
  specs.push_back(EvalMetric::expectile({0.3}));
  specs.push_back(EvalMetric::aft(objective::AftDistribution::Logistic, 1.5));
  specs.push_back(EvalMetric::nll(objective::DistFamily::Normal));
  specs.push_back(EvalMetric::nll(objective::DistFamily::NegativeBinomial));
  specs.push_back(EvalMetric::crps(objective::DistFamily::Poisson));
  specs.push_back(EvalMetric::crps(objective::DistFamily::Gamma));

  for (const auto& spec : specs) {
    const auto metric = build(spec, 3);
    for (bool weighted : {false, true}) {
      const auto info = data.info(spec.kind(), weighted);
      // Multi-column metrics need rows × width predictions; width falls back to 1 when the metric
      // reports none.
      const auto width = metric->prediction_width(info).value_or(1);
      const auto p = predictions(kRows * width, spec.kind());
      const double one = pool::testing::on_threads(1, [&] { return metric->eval_info(p, info); });
      const double eight = pool::testing::on_threads(8, [&] { return metric->eval_info(p, info); });
      EXPECT_FALSE(std::isnan(one)) << spec.name();
      // Comparing bit patterns catches even last-bit or signed-zero differences; the NaN check
      // above keeps two NaNs from passing as a match.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(one), std::bit_cast<std::uint64_t>(eight))
          << spec.name() << (weighted ? " weighted: " : ": ") << one << " vs " << eight;
    }
  }
}

}  // namespace
}  // namespace kelvara::metric
