// Histogram build speed (run by hand: build with -DKELVARA_BENCH=ON, then
// ./hist_build [threads]). 1,000,000 rows x 28 dense features at 256 bins:
// the root histogram (one consecutive run of rows), a scattered half of the
// rows (a child after a split), the same half with no feature-major copy (row
// blocks), a scattered sixteenth (a deeper node) and the quantised root
// histogram, in the wide and in the compact (one byte per cell) layout; each
// on one thread and on
// `threads` (default: all). No peer exposes a histogram build on its own, so
// only kelvara's own figures and the thread speed-up are printed.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "common.hpp"
#include "data/dmatrix.hpp"
#include "data/ghist_index.hpp"
#include "pool/pool.hpp"
#include "tree/hist/hist.hpp"
#include "tree/hist/quantized.hpp"

using namespace kelvara;

int main(int argc, char** argv) {
  const std::size_t threads = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : pool::current_threads();
  const std::size_t rows = 1000000, cols = 28;
  const std::vector<float> values = bench::uniform(rows * cols, -1.0f, 1.0f, 1);
  auto m = data::DMatrix::from_dense_with_missing(values, rows, cols, std::numeric_limits<float>::quiet_NaN());
  if (!m) return 1;
  auto cuts = data::HistCuts::from_dmatrix(*m, 256);
  if (!cuts) return 1;
  const data::GHistIndex compact = data::GHistIndex::from_dmatrix(*m, *cuts, data::IndexLayout::Compact);
  const data::GHistIndex index = data::GHistIndex::from_dmatrix(*m, std::move(*cuts));
  data::GHistIndex no_copy = index;
  no_copy.columns.reset();

  std::mt19937 gen(2);
  std::normal_distribution<float> normal;
  std::vector<GradPair> g(rows);
  for (auto& p : g) p = {normal(gen), std::fabs(normal(gen))};
  std::vector<std::uint32_t> all(rows), half, sixteenth;
  for (std::uint32_t r = 0; r < rows; ++r) {
    all[r] = r;
    if (gen() % 2 == 0) half.push_back(r);
    if (gen() % 16 == 0) sixteenth.push_back(r);
  }
  std::vector<tree::GradStats> h(index.cuts.total_bins());
  const auto q = tree::hist::QuantizedGradients::quantize(g, 16, true, 3);

  struct Case {
    const char* name;
    const data::GHistIndex* index;
    const std::vector<std::uint32_t>* rows;
    bool quantised;
  };
  const Case cases[] = {{"root (run)", &index, &all, false},
                        {"half (scattered)", &index, &half, false},
                        {"half, no column copy", &no_copy, &half, false},
                        {"1/16 (scattered)", &index, &sixteenth, false},
                        {"root, quantised", &index, &all, true},
                        {"compact: root (run)", &compact, &all, false},
                        {"compact: half", &compact, &half, false},
                        {"compact: 1/16", &compact, &sixteenth, false},
                        {"compact: root, quantised", &compact, &all, true}};
  std::printf("%zu rows x %zu features, %llu bins; 1 thread vs %zu threads\n", rows, cols,
              static_cast<unsigned long long>(index.cuts.total_bins()), threads);
  for (const auto& c : cases) {
    const auto run = [&] {
      if (c.quantised) {
        const auto qh = q.build(*c.index, *c.rows);
        (void)qh;
      } else {
        tree::hist::kCpuBackend.build(*c.index, *c.rows, g, h);
      }
    };
    const double one = pool::with_threads(1, [&] { return bench::best_ms(5, run); });
    const double many = pool::with_threads(threads, [&] { return bench::best_ms(5, run); });
    std::printf("%-24s %8.2f ms  %8.2f ms  x%.2f\n", c.name, one, many, one / many);
  }
  return 0;
}
