// Prediction throughput of the compact forest (run by hand: build with
// -DKELVARA_BENCH=ON, then ./predict_forest [threads]). A 500-tree forest of
// random complete depth-8 trees over 28 features predicts 1,000,000 rows in one
// batch, then batches of 1,000, of 100 rows and of 1 row, each batch building its own
// data matrix from a raw row-major array as a caller would. Prints rows per
// second, and the speed-up over the row-by-row reference path.
//
// The ratio against XGBoost's `inplace_predict` on one model trained by
// XGBoost is printed by bench/predict_peer.py.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "common.hpp"
#include "data/dmatrix.hpp"
#include "model/model.hpp"
#include "model/predict/predict.hpp"
#include "model/predict/reference.hpp"
#include "pool/pool.hpp"
#include "tree/compact.hpp"
#include "tree/regtree.hpp"

using namespace kelvara;

using kelvara::bench::best_seconds;

namespace {

constexpr std::size_t kFeatures = 28;
constexpr std::size_t kTrees = 500;
constexpr std::size_t kDepth = 8;
constexpr std::size_t kRows = 1'000'000;

tree::RegTree complete_tree(std::mt19937& gen) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<std::uint32_t> feature(0, kFeatures - 1);
  tree::RegTree t = tree::RegTree::single_leaf(0.0f, 1.0f);
  std::vector<std::size_t> level{0};
  for (std::size_t d = 0; d < kDepth; ++d) {
    std::vector<std::size_t> next;
    for (std::size_t n : level) {
      const auto split = tree::NodeSplit::numeric(feature(gen), gen() % 2 == 0, normal(gen));
      const auto [l, r] = t.expand(n, split, 0.01f * normal(gen), 1.0f, 0.01f * normal(gen), 1.0f);
      next.push_back(l);
      next.push_back(r);
    }
    level = std::move(next);
  }
  return t;
}

volatile float sink;

void report(const char* what, std::size_t rows, double seconds) {
  std::printf("%-34s %12.0f rows/s   (%.3f s for %zu rows)\n", what, static_cast<double>(rows) / seconds, seconds,
              rows);
}

// Predicts `rows` rows of `values` in batches of `batch` rows, each through a
// data matrix built from its slice.
void predict_batches(const model::BoostedModel& m, const std::vector<float>& values, std::size_t rows,
                     std::size_t batch) {
  for (std::size_t start = 0; start < rows; start += batch) {
    const std::size_t n = std::min(batch, rows - start);
    std::vector<float> slice(values.begin() + static_cast<std::ptrdiff_t>(start * kFeatures),
                             values.begin() + static_cast<std::ptrdiff_t>((start + n) * kFeatures));
    const auto d = data::DMatrix::from_dense_vec(std::move(slice), n, kFeatures);
    sink = predict_margin(m, *d, std::nullopt)->values[0];
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t threads = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 0;
  std::mt19937 gen(42);
  model::BoostedModel m;
  m.n_features = kFeatures;
  m.base_score = {0.5f};
  std::vector<tree::RegTree> trees;
  for (std::size_t t = 0; t < kTrees; ++t) trees.push_back(complete_tree(gen));
  m.set_trees(std::move(trees));
  if (!m.validate_structure()) return 1;

  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::bernoulli_distribution missing(0.05);
  std::vector<float> values(kRows * kFeatures);
  for (float& v : values) v = missing(gen) ? std::numeric_limits<float>::quiet_NaN() : normal(gen);
  const auto all = *data::DMatrix::from_dense_vec(values, kRows, kFeatures);

  pool::with_threads(threads, [&] {
    std::printf("%zu trees of depth %zu, %zu features, %zu threads\n", kTrees, kDepth, kFeatures,
                pool::current_threads());
    const double build = best_seconds(1, [&] { sink = static_cast<float>(m.compact_forest()->nodes.size()); });
    std::printf("%-34s %12.3f ms\n", "compact forest build", build * 1e3);

    const double batch = best_seconds(5, [&] { sink = predict_margin(m, all, std::nullopt)->values[0]; });
    report("batch of 1,000,000 rows", kRows, batch);
    report("batches of 1,000 rows", 200'000, best_seconds(3, [&] { predict_batches(m, values, 200'000, 1000); }));
    report("batches of 100 rows", 200'000, best_seconds(3, [&] { predict_batches(m, values, 200'000, 100); }));
    report("batches of 1 row", 20'000, best_seconds(3, [&] { predict_batches(m, values, 20'000, 1); }));

    const std::size_t ref_rows = 20'000;
    const auto few = *data::DMatrix::from_dense_vec(
        std::vector<float>(values.begin(), values.begin() + ref_rows * kFeatures), ref_rows, kFeatures);
    const double ref = best_seconds(
        1, [&] { sink = model::reference::margins(m, few, 0, kTrees, [](std::size_t) { return 1.0f; })[0]; });
    report("row-by-row reference (1 thread)", ref_rows, ref);
    std::printf("batch speed-up over the reference: %.1fx\n", (ref / ref_rows) / (batch / kRows));
  });
  return 0;
}
