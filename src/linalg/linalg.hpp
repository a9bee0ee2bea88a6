// Dense linear algebra of the kernel-ridge solvers: Cholesky factorisation
// (blocked, and greedy diagonally pivoted), triangular solves with many
// right-hand sides and block products. Matrices are square, row-major 64-bit
// floats with entry (i, j) at i x n + j; a lower-triangular factor lives in
// the lower triangle and nothing above the diagonal is ever read or written.
//
// Every entry of a Cholesky factor is one fixed chain of fused multiply-adds
// in ascending inner index, whatever the blocking, the vector width or the
// thread count:
//
//   acc = A(i, j);  for l = 0 .. j-1: acc = fma(-L(i, l), L(j, l), acc)
//   L(j, j) = sqrt(acc)        L(i, j) = acc / L(j, j)   (i > j)
//
// so the blocked factorisation equals `cholesky_reference` bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pool/stop.hpp"

namespace kelvara::linalg {

enum class Factored : std::uint8_t { Ok, NotPositiveDefinite, Stopped };

// The instruction sets the inner loops are built for. Every one gives the
// same bits; `Generic` (scalar, with the C library's fma) runs anywhere.
enum class VectorIsa : std::uint8_t { Avx512, Avx2, Generic };

// The sets this machine runs, best first; the plain entry points use the first.
std::vector<VectorIsa> available_isas();

// Blocked right-looking Cholesky (panels of 64 columns, the trailing lower
// triangle updated in parallel tiles): replaces the lower triangle of the
// n x n matrix `a` by L with A = L L^T, reading only the lower triangle. A
// pivot that is not finite and > 0 stops it with NotPositiveDefinite, leaving
// the contents unspecified. `a` holds at least n x n values.
Factored cholesky_in_place(std::span<double> a, std::size_t n);
Factored cholesky_in_place(std::span<double> a, std::size_t n, VectorIsa isa);
// As above, asking `stop` before every panel: a stop ends it with Stopped,
// the contents unspecified.
Factored cholesky_in_place(std::span<double> a, std::size_t n, const pool::StopCheck& stop);

// The unblocked, sequential factorisation of the same chains: the oracle of
// the blocked one.
Factored cholesky_reference(std::span<double> a, std::size_t n);

// A Cholesky factor of the rows and columns `pivots` of a symmetric matrix, in
// that order: r x r, row-major, lower triangle.
struct PivotedCholesky {
  std::vector<std::size_t> pivots;
  std::vector<double> factor;
  bool stopped = false;  // a stop ended it: the factor is no result
};

// Greedy diagonal pivoting: each step takes the largest remaining diagonal
// (the first among equals) while it is finite and above 1e-10 x the largest
// finite diagonal entry. Never fails; a matrix without a usable diagonal gives
// no pivots. Costs O(n r^2) time and O(n r) memory for r pivots. `stop` is
// asked before every step.
PivotedCholesky pivoted_cholesky(std::span<const double> a, std::size_t n, const pool::StopCheck& stop = {});

// Overwrites the n x k row-major block `x` with the solution of L X = B.
// Zero entries of L are skipped. Wide blocks are solved in parallel blocks of
// columns (the same bits: each column is solved on its own).
void forward_solve(std::span<const double> l, std::size_t n, std::span<double> x, std::size_t k);
void forward_solve(std::span<const double> l, std::size_t n, std::span<double> x, std::size_t k, VectorIsa isa);

// Overwrites the n x k row-major block `x` with the solution of L^T X = B.
void backward_solve(std::span<const double> l, std::size_t n, std::span<double> x, std::size_t k);
void backward_solve(std::span<const double> l, std::size_t n, std::span<double> x, std::size_t k, VectorIsa isa);

// y += a x (one fused multiply-add per entry), vectorised.
void add_scaled(std::span<double> y, std::span<const double> x, double a);

// C -= A B for the row-major blocks A (p x r), B (r x k) and C (p x k), in
// register tiles; each entry is one chain of fused multiply-adds in
// ascending inner index:
//
//   acc = C(i, t);  for l = 0 .. r-1: acc = fma(-A(i, l), B(l, t), acc)
void subtract_product(std::span<const double> a, std::span<const double> b, std::span<double> c, std::size_t p,
                      std::size_t r, std::size_t k);
void subtract_product(std::span<const double> a, std::span<const double> b, std::span<double> c, std::size_t p,
                      std::size_t r, std::size_t k, VectorIsa isa);

// C = A B for the row-major blocks A (p x r), B (r x k) and C (p x k), with
// blocks of C's rows in parallel: each entry is subtract_product's chain
// from zero, negated, so C does not depend on the thread count.
void multiply(std::span<const double> a, std::span<const double> b, std::span<double> c, std::size_t p, std::size_t r,
              std::size_t k);

// The transpose of the rows x cols row-major block `a`.
std::vector<double> transpose(std::span<const double> a, std::size_t rows, std::size_t cols);

// A B as a new p x k block, by `multiply`.
std::vector<double> product(std::span<const double> a, std::span<const double> b, std::size_t p, std::size_t r,
                            std::size_t k);

// The block [r0, r1) x [c0, c1) of the row-major matrix `a` with `cols` columns.
std::vector<double> block(std::span<const double> a, std::size_t cols, std::size_t r0, std::size_t r1, std::size_t c0,
                          std::size_t c1);

// Copies the lower triangle's transpose into the upper triangle, so that the
// backward solve can read rows of L^T.
void mirror_lower(std::span<double> a, std::size_t n);

// backward_solve of a factor mirrored by mirror_lower, reading its upper
// triangle: the same result bit for bit, without storing each row of the
// block once per row above it.
void backward_solve_mirrored(std::span<const double> a, std::size_t n, std::span<double> x, std::size_t k);
void backward_solve_mirrored(std::span<const double> a, std::size_t n, std::span<double> x, std::size_t k,
                             VectorIsa isa);

}  // namespace kelvara::linalg
