// Per-call cost of the metrics evaluated after every boosting round, on 10^6
// predictions (run by hand: build with -DKELVARA_BENCH=ON, then ./metrics). auc
// scores one label column; ndcg@10 scores 10^4 query groups of 100 rows. Prints
// the best of several calls on one thread and on the machine's threads, one line
// per metric ("name threads ms"), which bench/metrics_peer.py compares with XGBoost.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "common.hpp"
#include "metric/factory.hpp"
#include "pool/pool.hpp"

using namespace kelvara;

using kelvara::bench::best_ms;

namespace {

constexpr std::size_t kN = 1'000'000;
constexpr std::size_t kGroup = 100;
constexpr int kRuns = 10;

volatile double sink;

}  // namespace

int main() {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::uniform_int_distribution<int> grade(0, 4);
  std::vector<float> preds(kN), binary(kN), graded(kN);
  for (std::size_t i = 0; i < kN; ++i) {
    preds[i] = u(gen);
    binary[i] = preds[i] + u(gen) > 1.0f ? 1.0f : 0.0f;
    graded[i] = static_cast<float>(grade(gen));
  }
  const auto groups = data::GroupInfo::from_sizes(std::vector<std::uint64_t>(kN / kGroup, kGroup));

  const auto auc = *metric::EvalMetric::of(metric::MetricKind::Auc)->build(1);
  const auto ndcg = *metric::EvalMetric::ranking(metric::MetricKind::Ndcg, 10)->build(1);
  data::MetaInfo auc_info;
  auc_info.n_rows = kN;
  auc_info.labels = std::span<const float>(binary);
  data::MetaInfo ndcg_info = auc_info;
  ndcg_info.labels = std::span<const float>(graded);
  ndcg_info.groups = &groups;

  const std::size_t all = std::max(1u, std::thread::hardware_concurrency());
  std::printf("# %zu predictions, best of %d calls\n", kN, kRuns);
  for (std::size_t threads : {std::size_t{1}, all}) {
    const double a =
        pool::with_threads(threads, [&] { return best_ms(kRuns, [&] { sink = auc->eval_info(preds, auc_info); }); });
    std::printf("auc %zu %.3f\n", threads, a);
    const double n =
        pool::with_threads(threads, [&] { return best_ms(kRuns, [&] { sink = ndcg->eval_info(preds, ndcg_info); }); });
    std::printf("ndcg@10 %zu %.3f\n", threads, n);
  }
  return 0;
}
