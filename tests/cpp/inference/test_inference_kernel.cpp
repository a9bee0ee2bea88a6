// The leaf kernel of a Boulevard model (its definition, its cover check) and
// the exact and Nystrom ridge solvers with their size caps.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <vector>

#include "inference/boulevard/boulevard_inference.hpp"
#include "inference/boulevard/leaf_kernel.hpp"
#include "inference/boulevard/ridge_solver.hpp"
#include "inference/inputs.hpp"
#include "inference_fixtures.hpp"
#include "model/predict/predict.hpp"

namespace kelvara::inference {
namespace {

using testing::boulevard;
using testing::noisy_regression;
using testing::shown;

#if defined(__SANITIZE_ADDRESS__)
// Under the sanitizer only the full-size factorisations are skipped; the refusal messages above
// the size caps are still checked.
constexpr bool kSanitized = true;  // the 8192-row systems take minutes under the sanitizer
#else
constexpr bool kSanitized = false;
#endif

// Above 2^24 a 32-bit cover can round above the exact row count; a leaf
// reached by every row it was grown on must still pass.
TEST(InferenceKernel, CoversAreComparedAtTheirOwnPrecision) {
  // One cover check: the number of rows that reached a leaf, the leaf's stored 32-bit cover, and
  // the expected result.
  struct Case {
    std::uint64_t reached;
    float cover;
    bool passes;
  };
  // Below 2^24 every integer is exact in a float, so 16777215 against 16777216 fails as it should.
  // 16777217 rounds down to 16777216 and passes. 16777219 rounds up to 16777220, above the exact
  // count, and passes only because the cover check compares at float precision. A cover of
  // 16777224 is beyond that rounding and fails.
  const std::vector<Case> cases = {
      {50, 50.0f, true},
      {51, 50.0f, true},
      {49, 50.0f, false},
      {16777215, 16777216.0f, false},
      {16777217, static_cast<float>(16777217), true},  // rounds down to 2^24
      {16777219, static_cast<float>(16777219), true},  // rounds up to 16777220
      {16777219, 16777224.0f, false},
  };
  for (const Case& c : cases) EXPECT_EQ(covers_leaf(c.reached, c.cover), c.passes) << c.reached << " " << c.cover;
  // The case an exact comparison gets wrong.
  EXPECT_LT(static_cast<double>(16777219), static_cast<double>(static_cast<float>(16777219)));
}

// Each kernel entry sums, over the trees where rows i and j share a leaf, 1 / ((lambda / 0.8 +
// rows in that leaf) * trees). With lambda 2, a 30-row leaf in a 6-tree model adds 1 / ((2.5 + 30)
// * 6) = 1 / 195.
TEST(InferenceKernel, KernelEntriesSumTheSharedLeavesWeights) {
  const data::DMatrix d = noisy_regression(120, 1);
  const model::BoostedModel m = boulevard(d, 6, {{"lambda", 2.0}});
  auto leaves = predict_leaf_all(m, d);
  ASSERT_TRUE(leaves);
  auto kernel = LeafKernel::build(m, *m.boulevard, *leaves);
  ASSERT_TRUE(kernel) << shown(kernel);
  auto dense = kernel->dense();
  ASSERT_TRUE(dense);
  const std::size_t n = d.n_rows();
  const std::size_t t_count = m.trees().size();
  // Rows per (tree, node), straight from the leaf indices.
  std::vector<std::vector<double>> counts(t_count);
  for (std::size_t t = 0; t < t_count; ++t) {
    counts[t].assign(m.trees()[t].nodes.size(), 0.0);
    for (std::size_t i = 0; i < n; ++i) counts[t][leaves->ids[i * t_count + t]] += 1.0;
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      double expected = 0.0;
      for (std::size_t t = 0; t < t_count; ++t) {
        const std::uint32_t leaf = leaves->ids[i * t_count + t];
        if (leaf != leaves->ids[j * t_count + t]) continue;
        expected += 1.0 / ((2.0 / 0.8 + counts[t][leaf]) * static_cast<double>(t_count));
      }
      // The tolerance is absolute at 1e-15, so the kernel must match this plain double sum almost
      // to the last bit.
      ASSERT_NEAR((*dense)[i * n + j], expected, 1e-15) << i << " " << j;
    }
  }
}

// A gamma of 1e30 blocks every split, so each tree is one leaf holding all 50 rows. With subsample
// 1.0 the expected entry has no 0.8 divisor: 4 trees each add 1 / ((3 + 50) * 4), giving 1 / 53
// everywhere.
TEST(InferenceKernel, SingleLeafTreesGiveAConstantKernel) {
  const data::DMatrix d = noisy_regression(50, 2);
  const model::BoostedModel m = boulevard(d, 4, {{"gamma", 1e30}, {"subsample", 1.0}, {"lambda", 3.0}});
  for (const auto& t : m.trees()) ASSERT_EQ(t.nodes.size(), 1u);
  auto leaves = predict_leaf_all(m, d);
  ASSERT_TRUE(leaves);
  auto kernel = LeafKernel::build(m, *m.boulevard, *leaves);
  ASSERT_TRUE(kernel);
  auto dense = kernel->dense();
  ASSERT_TRUE(dense);
  for (double v : *dense) EXPECT_NEAR(v, 1.0 / (3.0 + 50.0), 1e-15);
  // The kernel is rank one, but adding the ridge of 1.0 leaves a system the exact solver accepts.
  EXPECT_TRUE(RidgeSolver::exact(*kernel, 1.0));
}

// Single-leaf trees grown on all 200 rows give leaf 0 a cover of 200. Only the 100 even rows are
// passed, so they fall short of the cover and the fit is refused before any solve.
TEST(InferenceKernel, RowsOtherThanTheTrainingRowsFailTheCoverCheck) {
  const data::DMatrix d = noisy_regression(200, 3);
  const model::BoostedModel m = boulevard(d, 3, {{"gamma", 1e30}, {"subsample", 1.0}});
  std::vector<std::uint64_t> half(100);
  for (std::uint64_t i = 0; i < 100; ++i) half[i] = 2 * i;
  auto rows = d.select_rows(half);
  ASSERT_TRUE(rows);
  auto fitted = BoulevardInference::fit(m, *rows, NoiseVariance{NoiseVariance::Known{1.0}}, KernelSolver{});
  EXPECT_EQ(shown(fitted),
            "invalid train: leaf 0 of tree 0 was grown on 200 rows but only 100 of these rows reach it: pass the "
            "rows the model was trained on (or refit on)");
}

// K = c everywhere: enough to size the solvers without a model.
class ConstantKernel final : public Kernel {
 public:
  ConstantKernel(std::size_t n, double c) : n_(n), c_(c) {}
  std::size_t n_rows() const override { return n_; }
  // Adds c to every entry and ignores the row index. It accumulates into the caller's buffer
  // rather than overwriting it.
  void add_row(std::size_t, std::span<double> out) const override {
    for (double& v : out) v += c_;
  }

 private:
  std::size_t n_;
  double c_;
};

TEST(InferenceKernel, TheExactSolverFactorsAtMost8192Rows) {
  // 8193 rows is one over the cap, so the solver refuses before factoring anything.
  EXPECT_EQ(shown(RidgeSolver::exact(ConstantKernel(8193, 0.01), 1.0)),
            "invalid parameter `solver`: the exact solver factors at most 8192 rows, got 8193; use "
            "the Nystrom solver on landmark rows");
  if (kSanitized) GTEST_SKIP() << "the 8192-row factorisation is left to the optimised build";
  auto solver = RidgeSolver::exact(ConstantKernel(8192, 0.01), 1.0);
  ASSERT_TRUE(solver) << shown(solver);
  // (c 1 1^T + I)^-1 1 = 1 / (1 + c n).
  std::vector<double> ones(8192, 1.0);
  // Solves in place, overwriting the vector of ones with the solution.
  solver->solve_vectors(ones, 1, 1.0);
  // Every entry is the same by symmetry: 1 / (1 + 81.92) = 1 / 82.92, about 0.01206.
  EXPECT_NEAR(ones[17], 1.0 / (1.0 + 0.01 * 8192), 1e-12);
}

TEST(InferenceKernel, TheNystromSolverPicksAmongAtMost8192CandidateRows) {
  const ConstantKernel k(9000, 0.01);
  const std::string refused =
      "invalid parameter `solver`: the Nystrom solver picks its landmarks among at most 8192 candidate rows, got {}; "
      "use fewer landmarks";
  // An explicit request for 8193 landmarks is reported as 8193. The uint64 maximum below is first
  // limited to the 9000 rows, so the message reports 9000.
  EXPECT_EQ(shown(RidgeSolver::nystrom(k, 1.0, 8193, 0)), fmt::format(fmt::runtime(refused), 8193));
  EXPECT_EQ(shown(RidgeSolver::nystrom(k, 1.0, std::numeric_limits<std::uint64_t>::max(), 0)),
            fmt::format(fmt::runtime(refused), 9000));
  if (kSanitized) GTEST_SKIP() << "the 8192-candidate block is left to the optimised build";
  auto solver = RidgeSolver::nystrom(k, 1.0, 8192, 0);
  ASSERT_TRUE(solver) << shown(solver);
  // A constant kernel has a single direction, so the factor keeps rank 1 whatever the landmark
  // count.
  EXPECT_EQ(std::get<RidgeSolver::NystromFactor>(solver->form()).r, 1u);  // a constant kernel has one direction
}

TEST(InferenceKernel, NystromOverEveryRowIgnoresTheSeedAndMatchesTheExactSolver) {
  const data::DMatrix d = noisy_regression(300, 4);
  const data::DMatrix q = testing::unlabelled(70, 5);
  const model::BoostedModel m = boulevard(d, 20);
  const NoiseVariance noise{NoiseVariance::Known{0.25}};
  auto exact = BoulevardInference::fit(m, d, noise, KernelSolver{});
  // 300 landmarks equals the row count and 100000 exceeds it, so both fits use every row. Their
  // differing seeds must then give identical results.
  auto all_a = BoulevardInference::fit(m, d, noise, KernelSolver{KernelSolver::Nystrom{300, 1}});
  auto all_b = BoulevardInference::fit(m, d, noise, KernelSolver{KernelSolver::Nystrom{100000, 2}});
  ASSERT_TRUE(exact && all_a && all_b) << shown(exact) << shown(all_a) << shown(all_b);
  for (const data::DMatrix* rows : {&d, &q}) {
    auto e = exact->weight_norms(*rows);
    auto a = all_a->weight_norms(*rows);
    auto b = all_b->weight_norms(*rows);
    ASSERT_TRUE(e && a && b);
    // Exact equality: with every row as a landmark, no seed-dependent choice remains.
    EXPECT_EQ(*a, *b);
    // Relative tolerance of 1e-6 of each exact norm, checked on both training and unlabelled rows.
    for (std::size_t i = 0; i < e->size(); ++i) EXPECT_NEAR((*a)[i], (*e)[i], 1e-6 * (*e)[i]) << i;
  }
  // Fewer landmarks than rows: the seed picks them.
  const auto landmarks = [&](std::uint64_t seed) {
    // 40 of the 300 rows, so the seed decides which rows become landmarks.
    auto f = BoulevardInference::fit(m, d, noise, KernelSolver{KernelSolver::Nystrom{40, seed}});
    EXPECT_TRUE(f);
    return std::get<RidgeSolver::NystromFactor>(f->solver().form()).landmarks;
  };
  EXPECT_EQ(landmarks(7), landmarks(7));
  // Different seeds must pick different landmark sets, which shows the seed is used.
  EXPECT_NE(landmarks(7), landmarks(8));
}

}  // namespace
}  // namespace kelvara::inference
