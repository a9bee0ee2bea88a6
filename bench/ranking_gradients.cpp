// Ranking-loss gradients on 10^6 rows in queries of 100 (run by hand: build with
// -DKELVARA_BENCH=ON, then ./ranking_gradients [threads]). LambdaMART pairs each of
// the top 32 positions with every lower row of another grade (about 3000 pairs per
// query); XE-NDCG is linear per query. Prints the best of several runs on one
// thread and on the given pool size (default: every core), and the speed-up.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "objective/ranking.hpp"
#include "objective/xendcg.hpp"
#include "pool/pool.hpp"

using namespace kelvara;
using objective::GradPair;

namespace {

constexpr std::size_t kRows = 1'000'000;
constexpr std::size_t kQuery = 100;
constexpr int kRuns = 7;

template <class Fn>
double best_ms(Fn&& fn) {
  double best = 1e300;
  for (int r = 0; r < kRuns; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t threads =
      argc > 1 ? std::strtoul(argv[1], nullptr, 10) : std::max(1u, std::thread::hardware_concurrency());
  std::mt19937 gen(1);
  std::normal_distribution<float> margin(0.0f, 1.0f);
  std::uniform_int_distribution<int> grade(0, 4);
  std::vector<float> margins(kRows), labels(kRows);
  for (auto& m : margins) m = margin(gen);
  for (auto& y : labels) y = static_cast<float>(grade(gen));
  std::vector<std::uint64_t> sizes(kRows / kQuery, kQuery);
  const data::GroupInfo groups = data::GroupInfo::from_sizes(sizes);
  data::MetaInfo info;
  info.n_rows = kRows;
  info.labels = std::span<const float>(labels);
  info.groups = &groups;
  std::vector<GradPair> out(kRows);

  const objective::LambdaMart pairwise(32, objective::LambdaTarget::Pairwise);
  const objective::LambdaMart ndcg(32, objective::LambdaTarget::Ndcg);
  const objective::LambdaMart map(32, objective::LambdaTarget::Map);
  const objective::Xendcg xendcg(7);
  const objective::Loss* losses[] = {&pairwise, &ndcg, &map, &xendcg};

  std::printf("%zu rows in queries of %zu, best of %d runs; 1 thread vs %zu threads\n", kRows, kQuery, kRuns, threads);
  for (const objective::Loss* loss : losses) {
    const auto run = [&] { loss->gradient_info_at(margins, info, 1, out); };
    const double one = pool::with_threads(1, [&] { return best_ms(run); });
    const double many = pool::with_threads(threads, [&] { return best_ms(run); });
    std::printf("%-14s 1 thread %9.2f ms   %2zu threads %8.2f ms   speed-up %5.2fx   %6.1f Mrows/s\n",
                std::string(loss->name()).c_str(), one, threads, many, one / many, kRows / many / 1e3);
  }
  return 0;
}
