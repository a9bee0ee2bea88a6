// Time and peak memory of building histogram cuts and the binned index of a
// dense float32 matrix.
//   bench_quantile ROWS COLS [MAX_BIN [THREADS [REPEATS [DATA_FILE]]]]
// DATA_FILE holds ROWS x COLS little-endian float32 values, row-major; without
// it the matrix is drawn from a fixed seed. Prints one "result" line that
// bench/bench_quantile.py reads.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "data/dmatrix.hpp"
#include "data/ghist_index.hpp"
#include "data/quantile.hpp"
#include "pool/pool.hpp"

using namespace kelvara;

namespace {

// ru_maxrss is the highest resident size the process has reached so far, in KiB on Linux, so
// dividing by 1024 gives MiB. It never falls, so a later reading is always at least an earlier
// one.
double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Seed 2024 fixes the draws, so every run without DATA_FILE times the same standard-normal matrix
// of rows * cols values.
std::vector<float> synthetic(std::uint64_t rows, std::uint64_t cols) {
  std::vector<float> values(rows * cols);
  std::mt19937_64 gen(2024);
  std::normal_distribution<float> normal;
  for (float& v : values) v = normal(gen);
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ROWS COLS [MAX_BIN [THREADS [REPEATS [DATA_FILE]]]]\n", argv[0]);
    return 2;
  }
  // strtoull yields 0 for text that is not a number, so a bad ROWS or COLS reaches the matrix
  // constructor as zero rather than failing here.
  const std::uint64_t rows = std::strtoull(argv[1], nullptr, 10);
  const std::uint64_t cols = std::strtoull(argv[2], nullptr, 10);
  const std::uint64_t max_bin = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 256;
  const std::size_t threads = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 0;
  const int repeats = argc > 5 ? std::atoi(argv[5]) : 3;

  std::vector<float> values;
  // The buffer is sized first so that exactly rows * cols * 4 bytes are requested. A shorter file
  // leaves the stream failed and exits with 1; any bytes past that count are never read.
  if (argc > 6) {
    values.resize(rows * cols);
    std::ifstream in(argv[6], std::ios::binary);
    in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
    if (!in) {
      std::fprintf(stderr, "cannot read %llu values from %s\n", static_cast<unsigned long long>(values.size()),
                   argv[6]);
      return 1;
    }
  } else {
    values = synthetic(rows, cols);
  }
  // This is taken before the move on the next line, which leaves values empty.
  const double data_mib = static_cast<double>(values.size() * sizeof(float)) / (1024.0 * 1024.0);
  auto built = data::DMatrix::from_dense_vec(std::move(values), rows, cols);
  if (!built) {
    std::fprintf(stderr, "matrix refused: %s\n", built.error().display().c_str());
    return 1;
  }
  const data::DMatrix matrix = std::move(*built);
  // Read after the data is loaded and wrapped, so the later difference shows only how far building
  // cuts and the index push the peak above this level.
  const double rss_before = peak_rss_mib();

  // Each phase keeps its own minimum, and the total is the minimum of per-repeat sums, so it can
  // exceed best_cuts + best_index. For example, repeats of (1.0 s, 2.0 s) and (1.2 s, 1.7 s) give
  // 1.0, 1.7 and a total of 3.0. With REPEATS of 0 or less the loop never runs and all three stay
  // at 1e300.
  double best_cuts = 1e300, best_index = 1e300, best_total = 1e300;
  std::uint64_t total_bins = 0, n_ids = 0;
  bool has_columns = false;
  for (int rep = 0; rep < repeats; ++rep) {
    pool::with_threads(threads, [&] {
      const auto t0 = std::chrono::steady_clock::now();
      auto cuts = data::HistCuts::from_dmatrix(matrix, max_bin);
      const auto t1 = std::chrono::steady_clock::now();
      if (!cuts) {
        std::fprintf(stderr, "cuts failed: %s\n", cuts.error().display().c_str());
        // The lambda cannot return from main, so a failure ends the process directly.
        std::exit(1);
      }
      total_bins = cuts->total_bins();
      // The cuts are moved into the index, so each repeat builds its cuts from scratch.
      const data::GHistIndex index = data::GHistIndex::from_dmatrix(matrix, std::move(*cuts));
      const auto t2 = std::chrono::steady_clock::now();
      n_ids = index.index.size();
      has_columns = index.columns.has_value();
      const double c = std::chrono::duration<double>(t1 - t0).count();
      const double i = std::chrono::duration<double>(t2 - t1).count();
      best_cuts = std::min(best_cuts, c);
      best_index = std::min(best_index, i);
      best_total = std::min(best_total, c + i);
    });
  }
  const double peak = peak_rss_mib();
  // When THREADS is 0, the report shows pool::current_threads() in its place.
  std::printf("kelvara %llux%llu max_bin %llu threads %zu: cuts %.3f s, index %.3f s, total %.3f s (best of %d); "
              "%llu bins, %llu ids, feature-major copy %s\n",
              static_cast<unsigned long long>(rows), static_cast<unsigned long long>(cols),
              static_cast<unsigned long long>(max_bin), threads == 0 ? pool::current_threads() : threads, best_cuts,
              best_index, best_total, repeats, static_cast<unsigned long long>(total_bins),
              static_cast<unsigned long long>(n_ids), has_columns ? "yes" : "no");
  std::printf("kelvara memory: data %.0f MiB, peak RSS %.0f MiB (%.0f MiB above the loaded data)\n", data_mib, peak,
              peak - rss_before);
  // Only the best total and the final peak go on this line; the per-phase times appear only in the
  // line above.
  std::printf("result total=%.6f peak_mib=%.1f\n", best_total, peak);
  return 0;
}
