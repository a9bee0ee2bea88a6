// Dense linear algebra: the blocked Cholesky against its unblocked oracle on
// every instruction set and thread count, the pivoted factorisation's
// choices, and the triangular solves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "linalg/inverse.hpp"
#include "linalg/linalg.hpp"
#include "thread_fixtures.hpp"

namespace kelvara::linalg {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A symmetric positive definite matrix: B B^T / rank + I, B normal.
std::vector<double> spd(std::size_t n, std::size_t rank, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal;
  std::vector<double> b(n * rank);
  for (double& v : b) v = normal(gen);
  std::vector<double> a(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double s = 0.0;
      for (std::size_t l = 0; l < rank; ++l) s += b[i * rank + l] * b[j * rank + l];
      a[i * n + j] = a[j * n + i] = s / static_cast<double>(rank) + (i == j ? 1.0 : 0.0);
    }
  }
  return a;
}

std::string isa_name(VectorIsa isa) {
  switch (isa) {
    case VectorIsa::Avx512: return "avx512";
    case VectorIsa::Avx2: return "avx2";
    case VectorIsa::Generic: return "generic";
  }
  return "?";
}

// The lower triangles are equal bit for bit.
bool same_lower(const std::vector<double>& a, const std::vector<double>& b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (std::memcmp(&a[i * n], &b[i * n], (i + 1) * sizeof(double)) != 0) return false;
  }
  return true;
}

TEST(InferenceLinalg, CholeskyFactorsOrRefusesSmallMatrices) {
  struct Case {
    std::vector<double> a;
    std::size_t n;
    bool ok;
    std::vector<double> lower;  // expected lower triangle, row by row
  };
  const std::vector<Case> cases = {
      {{4.0}, 1, true, {2.0}},
      {{0.0}, 1, false, {}},
      {{-1.0}, 1, false, {}},
      {{kNan}, 1, false, {}},
      {{kInf}, 1, false, {}},
      {{1.0, 1.0, 1.0, 1.0}, 2, false, {}},  // the second pivot is exactly 0
      {{4.0, 99.0, 2.0, 10.0}, 2, true, {2.0, 1.0, 3.0}},  // the upper triangle is never read
      {{}, 0, true, {}},
  };
  for (const Case& c : cases) {
    for (VectorIsa isa : available_isas()) {
      std::vector<double> a = c.a;
      const Factored f = cholesky_in_place(a, c.n, isa);
      EXPECT_EQ(f == Factored::Ok, c.ok) << c.n << " " << isa_name(isa);
      if (!c.ok) continue;
      std::size_t k = 0;
      for (std::size_t i = 0; i < c.n; ++i) {
        for (std::size_t j = 0; j <= i; ++j) EXPECT_EQ(a[i * c.n + j], c.lower[k++]);
      }
      if (c.n == 2) EXPECT_EQ(a[1], 99.0);
    }
  }
}

TEST(InferenceLinalg, BlockedCholeskyEqualsTheUnblockedOracleOnEveryInstructionSetAndThreadCount) {
  // 100 spans two panels; 333 has partial panels, strips and tiles at every edge.
  for (std::size_t n : {100u, 333u}) {
    const std::vector<double> a = spd(n, 20, static_cast<unsigned>(n));
    std::vector<double> oracle = a;
    ASSERT_EQ(cholesky_reference(oracle, n), Factored::Ok);
    for (VectorIsa isa : available_isas()) {
      for (std::size_t threads : {1u, 8u}) {
        std::vector<double> l = a;
        const Factored f = pool::testing::on_threads(threads, [&] { return cholesky_in_place(l, n, isa); });
        ASSERT_EQ(f, Factored::Ok);
        EXPECT_TRUE(same_lower(l, oracle, n)) << n << " " << isa_name(isa) << " " << threads;
        for (std::size_t i = 0; i < n; ++i) {
          for (std::size_t j = i + 1; j < n; ++j) ASSERT_EQ(l[i * n + j], a[i * n + j]) << "upper triangle written";
        }
      }
    }
    // And it is a factor: L L^T reproduces A.
    double worst = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j <= i; ++j) {
        double s = 0.0;
        for (std::size_t l = 0; l <= j; ++l) s += oracle[i * n + l] * oracle[j * n + l];
        worst = std::max(worst, std::fabs(s - a[i * n + j]));
      }
    }
    EXPECT_LT(worst, 1e-12) << n;
  }
}

TEST(InferenceLinalg, AMatrixThatIsNotPositiveDefiniteFailsInALaterPanel) {
  const std::size_t n = 150;
  std::vector<double> a = spd(n, 10, 4);
  a[140 * n + 140] = -5.0;
  for (VectorIsa isa : available_isas()) {
    std::vector<double> l = a;
    EXPECT_EQ(cholesky_in_place(l, n, isa), Factored::NotPositiveDefinite) << isa_name(isa);
  }
}

TEST(InferenceLinalg, PivotedCholeskyTakesTheLargestRemainingDiagonal) {
  struct Case {
    std::vector<double> a;
    std::size_t n;
    std::vector<std::size_t> pivots;
  };
  const std::vector<Case> cases = {
      {{1, 1, 1, 1}, 2, {0}},                              // the second diagonal falls to 0
      {{1, 0, 0, 0, 1, 0, 0, 0, 1}, 3, {0, 1, 2}},         // ties go to the first position
      {{1, 0, 0, 0, 5, 0, 0, 0, 5}, 3, {1, 2, 0}},
      {{0, 0, 0, 0}, 2, {}},
      {{}, 0, {}},
      {{kNan, 0, 0, 2}, 2, {1}},  // a NaN diagonal is never a pivot
  };
  for (const Case& c : cases) {
    const PivotedCholesky p = pivoted_cholesky(c.a, c.n);
    EXPECT_EQ(p.pivots, c.pivots) << c.n;
    EXPECT_EQ(p.factor.size(), c.pivots.size() * c.pivots.size());
  }
  // The factor is the Cholesky factor of the pivoted block.
  const std::size_t n = 40;
  const std::vector<double> a = spd(n, 6, 9);
  const PivotedCholesky p = pivoted_cholesky(a, n);
  const std::size_t r = p.pivots.size();
  ASSERT_EQ(r, n);
  for (std::size_t i = 0; i < r; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double s = 0.0;
      for (std::size_t l = 0; l <= j; ++l) s += p.factor[i * r + l] * p.factor[j * r + l];
      EXPECT_NEAR(s, a[p.pivots[i] * n + p.pivots[j]], 1e-12);
    }
  }
  // A kernel of low rank yields as many pivots as it has directions.
  const std::vector<double> low = [&] {
    std::vector<double> m(n * n);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) m[i * n + j] = (i % 3 == j % 3) ? 1.0 : 0.0;
    }
    return m;
  }();
  EXPECT_EQ(pivoted_cholesky(low, n).pivots.size(), 3u);
}

TEST(InferenceLinalg, ForwardThenBackwardSolvesTheSystemForEveryColumn) {
  const std::size_t n = 130;
  const std::vector<double> a = spd(n, 30, 12);
  std::vector<double> l = a;
  ASSERT_EQ(cholesky_in_place(l, n), Factored::Ok);
  std::vector<double> mirrored = l;
  mirror_lower(mirrored, n);
  for (std::size_t k : {1u, 5u, 32u, 37u, 150u}) {
    std::mt19937 gen(static_cast<unsigned>(k));
    std::normal_distribution<double> normal;
    std::vector<double> b(n * k);
    for (double& v : b) v = normal(gen);
    std::vector<std::vector<double>> solved;
    for (VectorIsa isa : available_isas()) {
      std::vector<double> x = b;
      forward_solve(l, n, x, k, isa);
      std::vector<double> y = x;
      backward_solve(l, n, x, k, isa);
      backward_solve_mirrored(mirrored, n, y, k, isa);
      solved.push_back(x);
      solved.push_back(y);
    }
    for (const auto& x : solved) EXPECT_EQ(x, solved.front()) << "instruction sets or layouts differ at k " << k;
    const std::vector<double>& x = solved.front();
    // Wide blocks are solved in parallel blocks of columns: every column as
    // when it is solved alone.
    for (std::size_t c = 0; c < k; c += 13) {
      std::vector<double> one(n);
      for (std::size_t i = 0; i < n; ++i) one[i] = b[i * k + c];
      forward_solve(l, n, one, 1);
      backward_solve(l, n, one, 1);
      for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(one[i], x[i * k + c]) << "column " << c << " of " << k;
    }
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t c = 0; c < k; ++c) {
        double s = 0.0;
        for (std::size_t j = 0; j < n; ++j) s += a[i * n + j] * x[j * k + c];
        EXPECT_NEAR(s, b[i * k + c], 1e-10);
      }
    }
  }
}

// Block products against the chain each entry is defined by, on every
// instruction set, over shapes with and without edge tiles.
TEST(InferenceLinalg, BlockProductsEqualTheirChainsOnEveryInstructionSet) {
  struct Shape {
    std::size_t p, r, k;
  };
  for (const Shape s : {Shape{1, 1, 1}, Shape{8, 5, 24}, Shape{9, 7, 25}, Shape{17, 40, 70}, Shape{3, 0, 5}}) {
    std::mt19937 gen(static_cast<unsigned>(s.p * 1000 + s.k));
    std::normal_distribution<double> normal;
    std::vector<double> a(s.p * s.r), b(s.r * s.k), c(s.p * s.k);
    for (auto* v : {&a, &b, &c}) {
      for (double& x : *v) x = normal(gen);
    }
    std::vector<double> want = c;
    for (std::size_t i = 0; i < s.p; ++i) {
      for (std::size_t t = 0; t < s.k; ++t) {
        double acc = want[i * s.k + t];
        for (std::size_t l = 0; l < s.r; ++l) acc = std::fma(-a[i * s.r + l], b[l * s.k + t], acc);
        want[i * s.k + t] = acc;
      }
    }
    for (VectorIsa isa : available_isas()) {
      std::vector<double> got = c;
      subtract_product(a, b, got, s.p, s.r, s.k, isa);
      EXPECT_EQ(got, want) << isa_name(isa) << " at " << s.p << " x " << s.r << " x " << s.k;
    }
  }
}

// A = B B^T of rank 3 in 8 dimensions: the span inverse solves
// (A + lambda I) x = b for b in A's span and maps A's null space to zero at
// every lambda, where (A + lambda I)^-1 itself reaches 1/lambda there.
TEST(InferenceLinalg, SpanInverseInvertsOnTheSpanAndVanishesOffIt) {
  constexpr std::size_t n = 8, k = 3;
  std::mt19937 gen(7);
  std::normal_distribution<double> normal;
  std::vector<double> b(n * k), w(n);
  for (double& v : b) v = normal(gen);
  for (double& v : w) v = normal(gen);
  const std::vector<double> a = product(b, transpose(b, n, k), n, k, n);
  // w less its part in B's span: a null vector of A.
  const std::vector<double> bt = transpose(b, n, k);
  const std::vector<double> coef = product(*spd_inverse(product(bt, b, k, n, k), k), product(bt, w, k, n, 1), k, k, 1);
  const std::vector<double> in_span = product(b, coef, n, k, 1);
  for (std::size_t i = 0; i < n; ++i) w[i] -= in_span[i];
  for (const double lambda : {0.0, 1e-14, 1e-6, 1.0}) {
    const std::vector<double> inv = *span_inverse(a, n, lambda);
    std::vector<double> shifted = a;
    for (std::size_t i = 0; i < n; ++i) shifted[i * n + i] += lambda;
    const std::vector<double> back = product(shifted, product(inv, b, n, n, k), n, n, k);
    for (std::size_t i = 0; i < n * k; ++i) EXPECT_NEAR(back[i], b[i], 1e-9 * std::fabs(b[i]) + 1e-12) << lambda;
    for (const double v : product(inv, w, n, n, 1)) EXPECT_NEAR(v, 0.0, 1e-9) << lambda;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) EXPECT_EQ(inv[i * n + j], inv[j * n + i]);
    }
  }
  EXPECT_EQ(*span_inverse(std::vector<double>(n * n, 0.0), n, 1.0), std::vector<double>(n * n, 0.0));
}

}  // namespace
}  // namespace kelvara::linalg
