// Gradient computation through the loss interface for 10^6 rows (run by hand: build
// with -DKELVARA_BENCH=ON, then ./loss_gradients). Squared error, logistic and a
// 10-class softmax, weighted, and the ranking losses on queries of 100 rows with
// grades 0 to 4 (LambdaMART pairs each of the top 32 positions with every lower row
// of another grade, about 3000 pairs per query), on one thread and on every thread
// of the machine; prints the best of several runs as rows per second and the
// parallel speed-up.
#include <oneapi/tbb/info.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "common.hpp"
#include "objective/classification.hpp"
#include "objective/multiclass.hpp"
#include "objective/ranking.hpp"
#include "objective/regression.hpp"
#include "objective/xendcg.hpp"
#include "pool/pool.hpp"

using namespace kelvara;

using kelvara::bench::best_seconds;
using kelvara::bench::uniform;

namespace {

constexpr std::size_t kRows = 1'000'000;
constexpr int kRuns = 15;

void run(const char* name, const objective::Loss& loss, const std::vector<float>& labels,
         const std::vector<float>& weights, std::size_t threads, const data::GroupInfo* groups = nullptr) {
  const std::size_t n = loss.n_outputs();
  const auto margins = uniform(kRows * n, -4.0f, 4.0f, 11);
  std::vector<GradPair> out(kRows * n);
  data::MetaInfo info;
  info.n_rows = kRows;
  info.labels = std::span<const float>(labels);
  info.weights = std::span<const float>(weights);
  info.groups = groups;
  const auto timed = [&](std::size_t t) {
    return pool::with_threads(
        t, [&] { return best_seconds(kRuns, [&] { loss.gradient_info_at(margins, info, 0, out); }); });
  };
  const double one = timed(1), all = timed(threads);
  std::printf("%-24s 1 thread %8.1f M rows/s   %2zu threads %8.1f M rows/s   speed-up %5.2fx\n", name,
              kRows / one / 1e6, threads, kRows / all / 1e6, one / all);
}

}  // namespace

int main() {
  const auto threads = static_cast<std::size_t>(std::max(1, tbb::info::default_concurrency()));
  const auto weights = uniform(kRows, 0.5f, 1.5f, 1);
  const auto real = uniform(kRows, -3.0f, 3.0f, 2);
  std::vector<float> binary(kRows), classes(kRows);
  std::mt19937 gen(3);
  for (std::size_t i = 0; i < kRows; ++i) {
    binary[i] = static_cast<float>(gen() % 2);
    classes[i] = static_cast<float>(gen() % 10);
  }
  std::printf("%zu rows, weighted, best of %d runs\n", kRows, kRuns);
  run("reg:squarederror", objective::SquaredError(), real, weights, threads);
  run("binary:logistic", objective::LogisticLoss(objective::LogisticKind::BinaryLogistic), binary, weights, threads);
  run("multi:softprob (K = 10)", objective::Softmax(10, true), classes, weights, threads);

  // Ranking: queries of 100 rows, one weight per query.
  constexpr std::size_t kQuery = 100;
  const std::vector<std::uint64_t> sizes(kRows / kQuery, kQuery);
  const data::GroupInfo groups = data::GroupInfo::from_sizes(sizes);
  std::vector<float> grades(kRows), query_weights(kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    grades[i] = static_cast<float>(gen() % 5);
    query_weights[i] = weights[i / kQuery * kQuery];
  }
  using objective::LambdaMart;
  using objective::LambdaTarget;
  run("rank:pairwise (q = 100)", LambdaMart(32, LambdaTarget::Pairwise), grades, query_weights, threads, &groups);
  run("rank:ndcg (q = 100)", LambdaMart(32, LambdaTarget::Ndcg), grades, query_weights, threads, &groups);
  run("rank:map (q = 100)", LambdaMart(32, LambdaTarget::Map), grades, query_weights, threads, &groups);
  run("rank:xendcg (q = 100)", objective::Xendcg(7), grades, query_weights, threads, &groups);
  return 0;
}
