// The weights of a Boulevard EBM term's cell values from a basis of the
// term's columns, against one solve per cell: every term of models of a few
// shapes, both bases; the same bits at any thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "inference/cell_weights.hpp"
#include "inference/ebm_inference.hpp"
#include "inference_fixtures.hpp"
#include "thread_fixtures.hpp"

namespace kelvara::inference {
namespace {

using testing::shown;

// One training setup: its data, parameters layered over boulevard_ebm's defaults, and the number
// of boosting rounds.
struct Shape {
  const char* name;
  data::DMatrix train;
  nlohmann::json params;
  std::uint64_t rounds;
};

// Trains a Boulevard EBM with pair terms, depth-2 trees, eta 0.5 and subsample 0.8, where each key
// of params overrides a default. A failed training marks the test failed and returns an empty
// model.
model::BoostedModel boulevard_ebm(const data::DMatrix& train, const nlohmann::json& params, std::uint64_t rounds) {
  nlohmann::json flat = {{"booster", "ebm"}, {"ebm_boulevard", true}, {"ebm_interactions", 2}, {"max_depth", 2},
                         {"eta", 0.5},       {"subsample", 0.8}};
  for (const auto& [k, v] : params.items()) flat[k] = v;
  auto m = training::train(training::testing::params(flat), train, rounds);
  EXPECT_TRUE(m) << (m ? "" : m.error().display());
  return m ? *std::move(m) : model::BoostedModel{};
}

// Three shapes chosen so that, between them, each basis kind ends up the smaller one for some
// term.
std::vector<Shape> shapes() {
  using training::testing::Task;
  std::vector<Shape> out;
  out.push_back({"few rounds", testing::noisy_regression(200, 41), {}, 6});
  // Deeper trees trained longer: main terms with more leaves than cells.
  out.push_back({"deep and long", testing::noisy_regression(300, 42), {{"max_depth", 3}, {"lambda", 3.0}}, 30});
  // Missing values fill the grids' missing slots; a small eta carries the
  // pairs' weights through the first stage with a large s.
  out.push_back({"missing values, small eta", training::testing::synthetic(250, 4, 43, Task::Regression, 0.15),
                 {{"eta", 0.1}, {"ebm_interactions", 3}},
                 8});
  return out;
}

// Every cell index of the part, 0 to cells - 1, so the norms cover the whole term.
std::vector<std::size_t> every_cell(const TermPart& part) {
  std::vector<std::size_t> cells(part.cells());
  for (std::size_t c = 0; c < cells.size(); ++c) cells[c] = c;
  return cells;
}

// For each term of each shape, norms through a basis of either kind must match one solve per cell
// within a relative 1e-9. The basis make picks by itself must be no larger than either kind, and
// across all shapes each kind must be picked at least once.
TEST(CellWeights, BasesGiveTheNormsOfASolvePerCell) {
  bool leaves_smaller = false, cells_smaller = false;
  for (const Shape& shape : shapes()) {
    const model::BoostedModel m = boulevard_ebm(shape.train, shape.params, shape.rounds);
    ASSERT_EQ(m.ebm->stages()->size(), 2u) << shape.name;
    const auto inf = EbmInference::fit(m, shape.train, {NoiseVariance::Training{}}, 0, 7);
    ASSERT_TRUE(inf) << shown(inf);
    for (std::size_t t = 0; t < m.ebm->terms.size(); ++t) {
      const std::string what = std::string(shape.name) + ", term " + std::to_string(t);
      const TermWeights weights = *inf->term_weights(t);
      // The first-stage pointer is set exactly for terms over two features.
      EXPECT_EQ(weights.first != nullptr, m.ebm->terms[t].size() == 2) << what;
      const std::vector<std::size_t> cells = every_cell(*weights.part);
      const std::vector<double> want = *weight_norms_by_solves(weights, cells);
      const TermBasis smaller = *TermBasis::make(*weights.part);
      (smaller.kind() == TermBasis::Kind::Leaves ? leaves_smaller : cells_smaller) = true;
      for (const auto kind : {TermBasis::Kind::Leaves, TermBasis::Kind::Cells}) {
        const TermBasis basis = *TermBasis::make(*weights.part, kind);
        EXPECT_LE(smaller.size(), basis.size()) << what;
        const auto got = weight_norms_by_basis(weights, basis, cells);
        ASSERT_TRUE(got) << shown(got);
        double worst = 0.0;
        for (std::size_t c = 0; c < cells.size(); ++c) {
          // The error is taken relative to the larger magnitude, and cells where both values are
          // zero are skipped instead of dividing by zero.
          const double scale = std::max(std::fabs(want[c]), std::fabs((*got)[c]));
          if (scale > 0.0) worst = std::max(worst, std::fabs((*got)[c] - want[c]) / scale);
        }
        EXPECT_LE(worst, 1e-9) << what << (kind == TermBasis::Kind::Leaves ? " by leaves" : " by cells");
      }
    }
  }
  EXPECT_TRUE(leaves_smaller && cells_smaller) << "each basis is the smaller for some term";
}

// Every term's band standard errors, concatenated, must be identical bit for bit on one thread and
// on five.
TEST(CellWeights, BandsDoNotDependOnTheThreadCount) {
  const data::DMatrix train = testing::noisy_regression(700, 44);
  const model::BoostedModel m = boulevard_ebm(train, {}, 5);
  std::vector<std::vector<double>> results;
  for (const std::size_t threads : {1u, 5u}) {
    results.push_back(pool::testing::on_threads(threads, [&] {
      const EbmInference inf = *EbmInference::fit(m, train, {NoiseVariance::Training{}}, 0, 3);
      std::vector<double> out;
      for (std::size_t t = 0; t < m.ebm->terms.size(); ++t) {
        const std::vector<double> se = inf.term_bands(t, 0.1)->standard_errors;
        out.insert(out.end(), se.begin(), se.end());
      }
      return out;
    }));
  }
  EXPECT_EQ(results[0], results[1]);
}

}  // namespace
}  // namespace kelvara::inference
