// Blocked right-looking Cholesky (Golub and Van Loan, Matrix Computations,
// 4th ed., section 4.2.9): per panel of 64 columns, factor the diagonal
// block, solve the rows below against it, then subtract the panel's outer
// product from the trailing lower triangle. The trailing update runs in
// register tiles over a packed copy of the panel, as GEMM kernels do (Goto
// and van de Geijn, "Anatomy of high-performance matrix multiplication",
// 2008). Greedy pivoted Cholesky for Nystrom landmarks: Harbrecht, Peters and
// Schneider, "On the low-rank approximation by the pivoted Cholesky
// decomposition", 2012.
#include "linalg/linalg.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "error/invariant.hpp"
#include "pool/pool.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kelvara::linalg {
namespace {

// Columns per panel: each panel's diagonal block is factored, the rows below it solved, then the
// trailing triangle updated; the dt buffer and the packed panel are sized by it.
constexpr std::size_t kPanel = 64;
// Rows per task of the strip solves and of the trailing update's blocks, and
// columns per block (a multiple of every tile width).
constexpr std::size_t kSolveStrips = 2;
// kBlockCols is twice kBlockRows, so each column block spans exactly two row blocks; 192 divides
// by the tile widths 4 x 1, 2 x 4 and 3 x 8.
constexpr std::size_t kBlockRows = 96;
constexpr std::size_t kBlockCols = 192;
// The packed panel is padded with zero rows to this multiple, so a tile's
// column vectors never read past it.
constexpr std::size_t kPackRows = 24;

// One instruction set's inner loops as function pointers, so the set is chosen at run time per
// call; each namespace below fills one table from the same included kernel source.
struct Kernels {
  bool (*factor_diagonal)(double*, std::size_t, std::size_t, std::size_t);
  void (*solve_strips)(double*, std::size_t, std::size_t, std::size_t, std::size_t, const double*, double*, std::size_t,
                       std::size_t);
  void (*update_block)(double*, std::size_t, const double*, std::size_t, std::size_t, std::size_t, std::size_t,
                       std::size_t, std::size_t);
  void (*forward_rows)(const double*, std::size_t, double*, std::size_t);
  void (*backward_rows)(const double*, std::size_t, double*, std::size_t);
  void (*backward_rows_upper)(const double*, std::size_t, double*, std::size_t);
  void (*add_scaled)(double*, const double*, double, std::size_t);
  void (*subtract_product)(const double*, std::size_t, const double*, double*, std::size_t, std::size_t);
};

namespace generic {
#define KV_LINALG_TARGET
// Scalar operations in the vector interface the kernel source expects: one lane, so its loops run
// one double at a time, with kRows and kVecs setting the register tile's shape.
struct Ops {
  using V = double;
  static constexpr std::size_t kLanes = 1;
  static constexpr std::size_t kRows = 4;
  static constexpr std::size_t kVecs = 4;
  static V load(const double* p) { return *p; }
  static void store(double* p, V v) { *p = v; }
  static V splat(double s) { return s; }
  // A single rounding of c - a x b, as the vector fnmadd instructions do, which is what lets every
  // set produce the same bits.
  static V fnmadd(V a, V b, V c) { return __builtin_fma(-a, b, c); }
  static V div(V a, V b) { return a / b; }
};
#include "linalg/linalg_kernels.inc"
#undef KV_LINALG_TARGET
// The included source compiled under this namespace's Ops and target attribute, so these names
// resolve to this set's code.
constexpr Kernels kKernels{&factor_diagonal, &solve_strips,        &update_block, &forward_rows,
                           &backward_rows,   &backward_rows_upper, &add_scaled,   &subtract_product};
}  // namespace generic

#if defined(__x86_64__)
namespace avx512 {
// Only these functions are compiled for AVX-512F, so the rest of the binary still runs on machines
// without it; callers reach them through a set that supported() accepted.
#define KV_LINALG_TARGET __attribute__((target("avx512f")))
struct Ops {
  using V = __m512d;
  static constexpr std::size_t kLanes = 8;
  // 8 rows by 3 vectors of 8 lanes gives the 24-column tile width that kPackRows pads to.
  static constexpr std::size_t kRows = 8;
  static constexpr std::size_t kVecs = 3;
  KV_LINALG_TARGET static V load(const double* p) { return _mm512_loadu_pd(p); }
  KV_LINALG_TARGET static void store(double* p, V v) { _mm512_storeu_pd(p, v); }
  KV_LINALG_TARGET static V splat(double s) { return _mm512_set1_pd(s); }
  KV_LINALG_TARGET static V fnmadd(V a, V b, V c) { return _mm512_fnmadd_pd(a, b, c); }
  KV_LINALG_TARGET static V div(V a, V b) { return _mm512_div_pd(a, b); }
};
#include "linalg/linalg_kernels.inc"
#undef KV_LINALG_TARGET
constexpr Kernels kKernels{&factor_diagonal, &solve_strips,        &update_block, &forward_rows,
                           &backward_rows,   &backward_rows_upper, &add_scaled,   &subtract_product};
}  // namespace avx512

namespace avx2 {
#define KV_LINALG_TARGET __attribute__((target("avx2,fma")))
struct Ops {
  using V = __m256d;
  static constexpr std::size_t kLanes = 4;
  static constexpr std::size_t kRows = 4;
  // 4 rows by 2 vectors of 4 lanes: an 8-column tile, which divides both kPackRows and kBlockCols.
  static constexpr std::size_t kVecs = 2;
  KV_LINALG_TARGET static V load(const double* p) { return _mm256_loadu_pd(p); }
  KV_LINALG_TARGET static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
  KV_LINALG_TARGET static V splat(double s) { return _mm256_set1_pd(s); }
  KV_LINALG_TARGET static V fnmadd(V a, V b, V c) { return _mm256_fnmadd_pd(a, b, c); }
  KV_LINALG_TARGET static V div(V a, V b) { return _mm256_div_pd(a, b); }
};
#include "linalg/linalg_kernels.inc"
#undef KV_LINALG_TARGET
constexpr Kernels kKernels{&factor_diagonal, &solve_strips,        &update_block, &forward_rows,
                           &backward_rows,   &backward_rows_upper, &add_scaled,   &subtract_product};
}  // namespace avx2
#endif

// Maps a set to its table without asking the CPU; a set not built for this architecture falls back
// to the scalar table.
const Kernels& kernels_for(VectorIsa isa) {
  switch (isa) {
#if defined(__x86_64__)
    case VectorIsa::Avx512: return avx512::kKernels;
    case VectorIsa::Avx2: return avx2::kKernels;
#endif
    default: return generic::kKernels;
  }
}

// __builtin_cpu_supports asks the running CPU, not the compiler flags; AVX2 also needs FMA because
// the kernels use fused multiply-add. Off x86 the vector sets fall into the default and report
// false.
bool supported(VectorIsa isa) {
  switch (isa) {
#if defined(__x86_64__)
    case VectorIsa::Avx512: return __builtin_cpu_supports("avx512f");
    case VectorIsa::Avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#endif
    case VectorIsa::Generic: return true;
    default: return false;
  }
}

// Found once; the machine does not change while the process runs.
VectorIsa best_isa() {
  // Generic is always supported, so the list is never empty and front() is valid; the static is
  // initialised once even with concurrent callers.
  static const VectorIsa best = available_isas().front();
  return best;
}

// An explicitly requested set the CPU lacks becomes an invariant failure instead of an illegal
// instruction inside a kernel.
const Kernels& checked_kernels(VectorIsa isa) {
  if (!supported(isa)) error::broken_invariant("linear algebra asked for an instruction set this machine lacks");
  return kernels_for(isa);
}

void check_square(std::span<const double> a, std::size_t n, const char* what) {
  // Compares n with size / n rather than size with n x n, so a huge n cannot overflow the product;
  // for integers size / n < n exactly when size < n x n.
  if (n != 0 && (n > a.size() / n))
    error::broken_invariant(std::string(what) + ": the matrix holds fewer than n x n values");
}

void check_block(std::size_t n, std::span<const double> x, std::size_t k) {
  // The same division test as check_square, for an n x k block.
  if (k != 0 && n > x.size() / k) error::broken_invariant("triangular solve: the block holds fewer than n x k values");
}

// One panel's trailing update: every (row block, column block) pair at or
// below the diagonal is one task; each entry belongs to exactly one task.
void update_trailing(const Kernels& k, double* a, std::size_t n, const double* packed, std::size_t w, std::size_t f) {
  // m rows remain below the panel; block indices count from row and column f.
  const std::size_t m = n - f;
  const std::size_t row_blocks = pool::chunk_count(m, kBlockRows);
  std::vector<std::pair<std::size_t, std::size_t>> tasks;
  for (std::size_t rb = 0; rb < row_blocks; ++rb) {
    // A column block is kept only if its first column, cb x kBlockCols, is at or before the row
    // block's last row, so blocks wholly above the diagonal never become tasks. With m = 300 the
    // row blocks end at 95, 191, 287 and 299 and get 1, 1, 2 and 2 column blocks: six tasks.
    const std::size_t last_row = std::min(m, (rb + 1) * kBlockRows) - 1;
    for (std::size_t cb = 0; cb * kBlockCols <= last_row; ++cb) tasks.emplace_back(rb, cb);
  }
  const auto run = [&](std::size_t t) {
    const auto [rb, cb] = tasks[t];
    const std::size_t r0 = f + rb * kBlockRows;
    const std::size_t r1 = std::min(n, r0 + kBlockRows);
    const std::size_t q0 = f + cb * kBlockCols;
    const std::size_t q1 = std::min(n, q0 + kBlockCols);
    k.update_block(a, n, packed, w, f, r0, r1, q0, q1);
  };
  // With one task or one thread, TBB is skipped; the blocks are disjoint, so the order of running
  // them does not change the result.
  if (tasks.size() == 1 || pool::current_threads() < 2) {
    for (std::size_t t = 0; t < tasks.size(); ++t) run(t);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, tasks.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t t = r.begin(); t != r.end(); ++t) run(t);
  });
}

// Factors panel by panel. Within a panel, the diagonal factorisation, the strip solves and the
// trailing update must run in this order, because each reads what the previous step wrote.
Factored blocked_cholesky(std::span<double> span, std::size_t n, const Kernels& k, const pool::StopCheck& stop) {
  check_square(span, n, "cholesky_in_place");
  if (n == 0) return Factored::Ok;
  double* a = span.data();
  // dt receives the factored diagonal block transposed, dt[j x 64 + i] = L(c + i, c + j) for i >=
  // j, so each of the block's columns is contiguous.
  std::vector<double> dt(kPanel * kPanel);
  // The first panel leaves the most trailing rows, n - 64, so sizing the packed panel for it
  // covers every later panel; with n <= 64 there is no trailing update and the buffer stays empty.
  const std::size_t first_trailing = n > kPanel ? n - kPanel : 0;
  std::vector<double> packed(pool::chunk_count(first_trailing, kPackRows) * kPackRows * kPanel);
  for (std::size_t c = 0; c < n; c += kPanel) {
    // Asked once per panel, so a stop waits for at most one panel's work.
    if (stop()) return Factored::Stopped;
    const std::size_t f = std::min(n, c + kPanel);
    const std::size_t w = f - c;
    if (!k.factor_diagonal(a, n, c, w)) return Factored::NotPositiveDefinite;
    // The last panel has no rows below it to solve or update.
    if (f == n) break;
    for (std::size_t j = 0; j < w; ++j) {
      for (std::size_t i = j; i < w; ++i) dt[j * kPanel + i] = a[(c + i) * n + c + j];
    }
    const std::size_t m = n - f;
    // Strips are 8 rows. The padding rows past the strips, up to the next multiple of 24, must
    // read as zero, and the buffer can still hold an earlier, taller panel's rows there. With m =
    // 100, 13 strips cover 104 rows and padding reaches 120, so rows 104 to 119 are zeroed.
    const std::size_t strips = pool::chunk_count(m, 8);
    const std::size_t padded = pool::chunk_count(m, kPackRows) * kPackRows;
    std::fill(packed.begin() + static_cast<std::ptrdiff_t>(strips * 8 * w),
              packed.begin() + static_cast<std::ptrdiff_t>(padded * w), 0.0);
    // Strips are handed out kSolveStrips at a time; each strip reads the diagonal block only
    // through dt.
    pool::for_chunks(strips, kSolveStrips, 2 * kSolveStrips, [&](std::size_t s0, std::size_t s1) {
      k.solve_strips(a, n, c, w, f, dt.data(), packed.data(), s0, s1);
    });
    update_trailing(k, a, n, packed.data(), w, f);
  }
  return Factored::Ok;
}

}  // namespace

std::vector<VectorIsa> available_isas() {
  std::vector<VectorIsa> out;
  for (VectorIsa isa : {VectorIsa::Avx512, VectorIsa::Avx2, VectorIsa::Generic}) {
    if (supported(isa)) out.push_back(isa);
  }
  return out;
}

Factored cholesky_in_place(std::span<double> a, std::size_t n) { return cholesky_in_place(a, n, best_isa()); }

Factored cholesky_in_place(std::span<double> a, std::size_t n, VectorIsa isa) {
  return blocked_cholesky(a, n, checked_kernels(isa), {});
}

Factored cholesky_in_place(std::span<double> a, std::size_t n, const pool::StopCheck& stop) {
  return blocked_cholesky(a, n, checked_kernels(best_isa()), stop);
}

// Works column by column, each entry one ascending fma chain. For A = [[4, 2], [2, 5]]: L(0,0) =
// 2, L(1,0) = 2 / 2 = 1, then 5 - 1 x 1 = 4 gives L(1,1) = 2.
Factored cholesky_reference(std::span<double> span, std::size_t n) {
  check_square(span, n, "cholesky_reference");
  double* a = span.data();
  for (std::size_t j = 0; j < n; ++j) {
    double* rj = a + j * n;
    double d = rj[j];
    for (std::size_t l = 0; l < j; ++l) d = std::fma(-rj[l], rj[l], d);
    // The negated test also rejects NaN, which compares false with everything.
    if (!(d > 0.0 && std::isfinite(d))) return Factored::NotPositiveDefinite;
    rj[j] = std::sqrt(d);
    for (std::size_t i = j + 1; i < n; ++i) {
      double* ri = a + i * n;
      double v = ri[j];
      for (std::size_t l = 0; l < j; ++l) v = std::fma(-ri[l], rj[l], v);
      ri[j] = v / rj[j];
    }
  }
  return Factored::Ok;
}

// d holds the diagonal of what remains after the taken pivots and chooses each next pivot; columns
// exist only for taken pivots, so memory grows with the rank, not with n squared.
PivotedCholesky pivoted_cholesky(std::span<const double> a, std::size_t n, const pool::StopCheck& stop) {
  check_square(a, n, "pivoted_cholesky");
  std::vector<double> d(n);
  double largest = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    d[i] = a[i * n + i];
    if (std::isfinite(d[i]) && d[i] > largest) largest = d[i];
  }
  // Non-finite diagonals are left out of the scale; if no diagonal is finite and positive, tol is
  // 0 and the strict v > tol still refuses zero.
  const double tol = 1e-10 * largest;
  std::vector<std::size_t> perm(n);
  for (std::size_t i = 0; i < n; ++i) perm[i] = i;
  // Column k of the work factor holds W(i, k) at position i (rows in the
  // current order of `perm`); only the columns of taken pivots exist.
  std::vector<std::vector<double>> cols;
  for (std::size_t k = 0; k < n; ++k) {
    if (stop()) return PivotedCholesky{{}, {}, true};
    std::size_t best = n;
    for (std::size_t p = k; p < n; ++p) {
      const double v = d[perm[p]];
      // The strict > keeps the first of equal diagonals. With A = diag(1, 4), the first step takes
      // index 1, so the pivots come out as {1, 0}.
      if (v > tol && std::isfinite(v) && (best == n || v > d[perm[best]])) best = p;
    }
    // No remaining diagonal above tol: the rank as read here is reached, and the pivots so far are
    // the result.
    if (best == n) break;
    std::swap(perm[k], perm[best]);
    // Earlier columns are stored by position in perm's order, so their entries swap with perm to
    // keep rows aligned.
    for (auto& col : cols) std::swap(col[k], col[best]);
    std::vector<double> col(n, 0.0);
    const double pivot = std::sqrt(d[perm[k]]);
    col[k] = pivot;
    const std::size_t pk = perm[k];
    // Entry i is (A(perm[i], pk) minus the sum over earlier columns of W(i, l) W(k, l)) / pivot;
    // positions before k stay zero, which keeps the factor lower triangular.
    const auto fill = [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) col[i] = a[perm[i] * n + pk];
      for (const auto& prev : cols) {
        const double wk = prev[k];
        for (std::size_t i = b; i < e; ++i) col[i] -= prev[i] * wk;
      }
      for (std::size_t i = b; i < e; ++i) col[i] /= pivot;
    };
    // Rows below k depend only on finished columns, so they are filled in parallel chunks of 64.
    pool::for_chunks(n - (k + 1), 64, 128, [&](std::size_t b, std::size_t e) { fill(k + 1 + b, k + 1 + e); });
    // Downdates the remaining diagonal by the new column's squares, so the next choice sees what
    // is left.
    for (std::size_t i = k + 1; i < n; ++i) d[perm[i]] -= col[i] * col[i];
    cols.push_back(std::move(col));
  }
  PivotedCholesky out;
  const std::size_t r = cols.size();
  out.pivots.assign(perm.begin(), perm.begin() + static_cast<std::ptrdiff_t>(r));
  out.factor.assign(r * r, 0.0);
  // Row j of the r x r factor is position j of each taken column; positions 0 to r - 1 hold the
  // pivot rows in the order taken.
  for (std::size_t j = 0; j < r; ++j) {
    for (std::size_t l = 0; l <= j; ++l) out.factor[j * r + l] = cols[l][j];
  }
  return out;
}

namespace {

// Right-hand sides per task of the triangular solves.
constexpr std::size_t kSolveColumns = 64;

// Runs `rows` (a solve of the n x w block it is given) over blocks of at most
// kSolveColumns of the k columns of x, in parallel: every column's chain is
// its own, so the blocks give the bits of one call.
template <class Rows>
void solve_by_columns(std::size_t n, std::span<double> x, std::size_t k, Rows&& rows) {
  // A block no wider than kSolveColumns is solved in place, with no copy.
  if (k <= kSolveColumns) {
    rows(x.data(), k);
    return;
  }
  // Each task copies its columns into a contiguous n x w block, solves it and copies the result
  // back; tasks touch disjoint columns of x.
  pool::for_chunks(k, kSolveColumns, 2 * kSolveColumns, [&](std::size_t c0, std::size_t c1) {
    const std::size_t w = c1 - c0;
    std::vector<double> block(n * w);
    for (std::size_t i = 0; i < n; ++i) std::copy_n(&x[i * k + c0], w, &block[i * w]);
    rows(block.data(), w);
    for (std::size_t i = 0; i < n; ++i) std::copy_n(&block[i * w], w, &x[i * k + c0]);
  });
}

}  // namespace

void forward_solve(std::span<const double> l, std::size_t n, std::span<double> x, std::size_t k) {
  forward_solve(l, n, x, k, best_isa());
}

void forward_solve(std::span<const double> l, std::size_t n, std::span<double> x, std::size_t k, VectorIsa isa) {
  check_square(l, n, "forward_solve");
  check_block(n, x, k);
  if (n == 0 || k == 0) return;
  const Kernels& kernels = checked_kernels(isa);
  solve_by_columns(n, x, k, [&](double* block, std::size_t w) { kernels.forward_rows(l.data(), n, block, w); });
}

void backward_solve(std::span<const double> l, std::size_t n, std::span<double> x, std::size_t k) {
  backward_solve(l, n, x, k, best_isa());
}

void backward_solve(std::span<const double> l, std::size_t n, std::span<double> x, std::size_t k, VectorIsa isa) {
  check_square(l, n, "backward_solve");
  check_block(n, x, k);
  if (n == 0 || k == 0) return;
  const Kernels& kernels = checked_kernels(isa);
  solve_by_columns(n, x, k, [&](double* block, std::size_t w) { kernels.backward_rows(l.data(), n, block, w); });
}

void add_scaled(std::span<double> y, std::span<const double> x, double a) {
  // x may be longer than y; only y.size() entries of it are read.
  if (x.size() < y.size()) error::broken_invariant("add_scaled: x is shorter than y");
  kernels_for(best_isa()).add_scaled(y.data(), x.data(), a, y.size());
}

void subtract_product(std::span<const double> a, std::span<const double> b, std::span<double> c, std::size_t p,
                      std::size_t r, std::size_t k) {
  subtract_product(a, b, c, p, r, k, best_isa());
}

void subtract_product(std::span<const double> a, std::span<const double> b, std::span<double> c, std::size_t p,
                      std::size_t r, std::size_t k, VectorIsa isa) {
  if (a.size() < p * r || b.size() < r * k || c.size() < p * k) {
    error::broken_invariant("subtract_product: a block is shorter than its shape");
  }
  if (p == 0 || k == 0) return;
  checked_kernels(isa).subtract_product(a.data(), r, b.data(), c.data(), p, k);
}

void multiply(std::span<const double> a, std::span<const double> b, std::span<double> c, std::size_t p, std::size_t r,
              std::size_t k) {
  if (a.size() < p * r || b.size() < r * k || c.size() < p * k) {
    error::broken_invariant("multiply: a block is shorter than its shape");
  }
  // Each task owns rows [i0, i1) of C: it zeroes them, subtracts A's matching rows times B, then
  // negates. Negation is exact, so each entry is the ascending chain of products.
  constexpr std::size_t kRows = 32;
  pool::for_chunks(p, kRows, 2 * kRows, [&](std::size_t i0, std::size_t i1) {
    const std::span<double> block = c.subspan(i0 * k, (i1 - i0) * k);
    std::fill(block.begin(), block.end(), 0.0);
    subtract_product(a.subspan(i0 * r, (i1 - i0) * r), b, block, i1 - i0, r, k);
    for (double& v : block) v = -v;
  });
}

std::vector<double> transpose(std::span<const double> a, std::size_t rows, std::size_t cols) {
  if (a.size() < rows * cols) error::broken_invariant("transpose: the block is shorter than its shape");
  std::vector<double> out(rows * cols);
  // Parallel over tiles of 32 source columns; each task writes whole rows of out, so no two tasks
  // share an output entry.
  constexpr std::size_t kTile = 32;
  pool::for_chunks(cols, kTile, 2 * kTile, [&](std::size_t j0, std::size_t j1) {
    for (std::size_t i = 0; i < rows; ++i) {
      for (std::size_t j = j0; j < j1; ++j) out[j * rows + i] = a[i * cols + j];
    }
  });
  return out;
}

std::vector<double> product(std::span<const double> a, std::span<const double> b, std::size_t p, std::size_t r,
                            std::size_t k) {
  std::vector<double> c(p * k);
  multiply(a, b, c, p, r, k);
  return c;
}

std::vector<double> block(std::span<const double> a, std::size_t cols, std::size_t r0, std::size_t r1, std::size_t c0,
                          std::size_t c1) {
  // Enough values for r1 full rows is all the size check needs, since c1 <= cols keeps every
  // copied run inside its row.
  if (r0 > r1 || c0 > c1 || c1 > cols || a.size() < r1 * cols) {
    error::broken_invariant("block: the block lies outside the matrix");
  }
  std::vector<double> out((r1 - r0) * (c1 - c0));
  for (std::size_t i = r0; i < r1; ++i) {
    std::copy_n(a.begin() + static_cast<std::ptrdiff_t>(i * cols + c0), c1 - c0,
                out.begin() + static_cast<std::ptrdiff_t>((i - r0) * (c1 - c0)));
  }
  return out;
}

void mirror_lower(std::span<double> a, std::size_t n) {
  check_square(a, n, "mirror_lower");
  // Each task writes the upper-triangle entries of its rows j and reads only the lower triangle,
  // so no task writes what another reads.
  pool::for_chunks(n, 64, 128, [&](std::size_t b, std::size_t e) {
    for (std::size_t j = b; j < e; ++j) {
      for (std::size_t i = j + 1; i < n; ++i) a[j * n + i] = a[i * n + j];
    }
  });
}

void backward_solve_mirrored(std::span<const double> a, std::size_t n, std::span<double> x, std::size_t k) {
  backward_solve_mirrored(a, n, x, k, best_isa());
}

void backward_solve_mirrored(std::span<const double> a, std::size_t n, std::span<double> x, std::size_t k,
                             VectorIsa isa) {
  check_square(a, n, "backward_solve_mirrored");
  check_block(n, x, k);
  if (n == 0 || k == 0) return;
  const Kernels& kernels = checked_kernels(isa);
  // The mirrored kernel reads the upper triangle in the layout mirror_lower produced.
  solve_by_columns(n, x, k, [&](double* block, std::size_t w) { kernels.backward_rows_upper(a.data(), n, block, w); });
}

}  // namespace kelvara::linalg
