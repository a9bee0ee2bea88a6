// SHAP contribution throughput (run by hand: build with -DKELVARA_BENCH=ON,
// then ./shap [threads]). 100 complete depth-6 trees over 28 features with
// random covers explain 10,000 rows (contributions) and 1,000 rows
// (interactions), on one thread and on the requested pool. Prints rows per
// second; the ratio against XGBoost's pred_contribs on one model trained by
// XGBoost is printed by bench/predict_peer.py.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "common.hpp"
#include "data/dmatrix.hpp"
#include "model/model.hpp"
#include "model/shap/shap.hpp"
#include "pool/pool.hpp"
#include "tree/regtree.hpp"

using namespace kelvara;

namespace {

// Interaction values cover every pair of features for each row, so that case runs on a tenth of
// the rows that contributions use.
constexpr std::size_t kFeatures = 28;
constexpr std::size_t kTrees = 100;
constexpr std::size_t kDepth = 6;
constexpr std::size_t kRows = 10'000;
constexpr std::size_t kInteractionRows = 1'000;

// Grows a complete tree one level at a time: each node of the current level is split, and the two
// children returned by expand form the next level. Depth 6 gives 64 leaves. Each split uses a
// random feature, a random flag and a normal threshold, and each child gets a small leaf value and
// a cover drawn from 1 to 100.
tree::RegTree complete_tree(std::mt19937& gen) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_real_distribution<float> cover(1.0f, 100.0f);
  std::uniform_int_distribution<std::uint32_t> feature(0, kFeatures - 1);
  tree::RegTree t = tree::RegTree::single_leaf(0.0f, 1.0f);
  std::vector<std::size_t> level{0};
  for (std::size_t d = 0; d < kDepth; ++d) {
    std::vector<std::size_t> next;
    for (std::size_t n : level) {
      const auto split = tree::NodeSplit::numeric(feature(gen), gen() % 2 == 0, normal(gen));
      const auto [l, r] = t.expand(n, split, 0.01f * normal(gen), cover(gen), 0.01f * normal(gen), cover(gen));
      next.push_back(l);
      next.push_back(r);
    }
    level = std::move(next);
  }
  // Parents cover their children.
  for (std::size_t n = t.nodes.size(); n-- > 0;) {
    tree::Node& node = t.nodes[n];
    if (!node.is_leaf()) node.sum_hess = t.nodes[node.left].sum_hess + t.nodes[node.right].sum_hess;
  }
  return t;
}

// Storing each result here keeps the timed call from being optimised away.
volatile float sink;

void report(const char* what, std::size_t rows, double seconds) {
  std::printf("%-38s %12.0f rows/s   (%.3f s for %zu rows)\n", what, static_cast<double>(rows) / seconds, seconds,
              rows);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t threads = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : pool::current_threads();
  std::mt19937 gen(42);
  model::BoostedModel m;
  m.n_features = kFeatures;
  m.base_score = {0.5f};
  std::vector<tree::RegTree> trees;
  for (std::size_t t = 0; t < kTrees; ++t) trees.push_back(complete_tree(gen));
  m.set_trees(std::move(trees));
  // Inputs are uniform in [-2, 2] and the two sets use different seeds, so the normal thresholds
  // send rows down both branches.
  const data::DMatrix rows =
      *data::DMatrix::from_dense_vec(bench::uniform(kRows * kFeatures, -2.0f, 2.0f, 7), kRows, kFeatures);
  const data::DMatrix few = *data::DMatrix::from_dense_vec(bench::uniform(kInteractionRows * kFeatures, -2.0f, 2.0f, 8),
                                                           kInteractionRows, kFeatures);

  // If `threads` is 1, the same case runs twice.
  for (const std::size_t n : {std::size_t{1}, threads}) {
    char label[64];
    std::snprintf(label, sizeof label, "contributions, %zu thread(s)", n);
    // The pool is entered inside the timed lambda, so its setup counts in each of the three runs.
    // Only the first value is read.
    report(label, kRows, bench::best_seconds(3, [&] {
             pool::with_threads(n, [&] { sink = predict_contribs(m, rows, std::nullopt)->values[0]; });
           }));
    std::snprintf(label, sizeof label, "interactions, %zu thread(s)", n);
    report(label, kInteractionRows, bench::best_seconds(3, [&] {
             pool::with_threads(n, [&] { sink = predict_interactions(m, few, std::nullopt)->values[0]; });
           }));
  }
  return 0;
}
