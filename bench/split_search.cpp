// Split search speed on wide sparse nodes (run by hand: build with
// -DKELVARA_BENCH=ON, then ./split_search [threads [rows [runs]]]). 2,000 numeric features of
// 256 bins, a node of `rows` rows with 90% of its cells missing, as deep nodes
// of a sparse set: the node search (fast scans) against the exact scan of every
// candidate of every feature, on one thread and on `threads`. Both pick the same
// split; no peer exposes a split search on its own.
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <vector>

#include "common.hpp"
#include "data/quantile.hpp"
#include "pool/pool.hpp"
#include "tree/builder/histogram/search.hpp"
#include "tree/builder/numeric_scan.hpp"

using namespace kelvara;
using namespace kelvara::tree;
using namespace kelvara::tree::builder;

int main(int argc, char** argv) {
  const std::size_t threads = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : pool::current_threads();
  const std::uint32_t features = 2000, bins = 256;
  data::HistCuts cuts;
  cuts.cut_ptrs = {0};
  for (std::uint32_t f = 0; f < features; ++f) {
    for (std::uint32_t b = 0; b < bins; ++b) cuts.cut_values.push_back(0.5f * static_cast<float>(b + 1));
    cuts.cut_ptrs.push_back(static_cast<std::uint32_t>(cuts.cut_values.size()));
    cuts.feature_types.push_back(0);
  }
  BuilderSettings config;
  config.weights = {1.0, 0.0, 0.0, 1.0};
  const histogram::SearchSettings st{histogram::SplitMode::Plain, 0.0, 0, &config, nullptr};
  std::vector<std::uint32_t> all(features);
  std::iota(all.begin(), all.end(), 0u);
  const FeatureSet set(all);
  std::printf("%8s %12s %12s %12s %8s\n", "rows", "exact ms", "fast ms@1", "fast ms@N", "exact/fast@1");
  std::vector<std::uint64_t> node_rows = {80000, 5000, 600};
  if (argc > 2) node_rows = {std::strtoull(argv[2], nullptr, 10)};
  const int runs = argc > 3 ? std::atoi(argv[3]) : 9;
  for (const std::uint64_t rows : node_rows) {
    std::mt19937 gen(7);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> unit;
    std::vector<GradStats> hist(cuts.cut_values.size());
    GradStats sums;
    for (std::uint64_t r = 0; r < rows; ++r) {
      const double g = normal(gen), h = 0.25;
      sums += GradStats{g, h};
      for (std::uint32_t f = 0; f < features; ++f) {
        if (unit(gen) < 0.9) continue;
        hist[cuts.cut_ptrs[f] + static_cast<std::uint32_t>(unit(gen) * bins)] += GradStats{g + 0.01 * f, h};
      }
    }
    const histogram::NodeContext ctx{sums, {}, 0, rows, 0.0, 0};
    const float parent = node_score(config.weights, sums, {});
    const SplitScorer scorer{&config.weights, {}, parent, 0};
    float sink = 0.0f;
    const double exact = bench::best_ms(runs, [&] {
      for (std::uint32_t f = 0; f < features; ++f) {
        const auto cells = std::span<const GradStats>(hist).subspan(cuts.cut_ptrs[f], bins);
        const NumericScan s = scan_batched(cells, cuts.cut_ptrs[f], false, scorer, sums);
        if (const auto* found = std::get_if<ScanFound>(&s)) sink += found->gain;
      }
    });
    const auto fast_on = [&](std::size_t n) {
      return bench::best_ms(runs, [&] {
        pool::with_threads(n, [&] {
          sink += static_cast<float>(histogram::evaluate(st, cuts, false, hist, set, {}, ctx).gain);
          return 0;
        });
      });
    };
    const double one = fast_on(1), many = fast_on(threads);
    std::printf("%8llu %12.2f %12.2f %12.2f %8.2f   (%zu threads)\n", static_cast<unsigned long long>(rows), exact, one,
                many, exact / one, threads);
    if (sink == 12345.0f) std::printf(" ");
  }
  return 0;
}
