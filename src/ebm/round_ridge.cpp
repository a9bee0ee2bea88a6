/*
 * Refits the leaf values of one round's trees jointly by ridge regression, treating each row's
 * leaves as indicator columns. leaf_sums accumulates their Gram matrix, leaf counts and residual
 * sums. RoundRidge::make centres the Gram matrix, adds lambda and factors it. coefficients solves
 * for one beta per leaf, and round_leaf_values shifts each tree's values to a zero row mean.
 * fit_round runs these steps in order, writes the values into the trees and returns each row's
 * summed output. StageSum collects those outputs across rounds and adds them, scaled, to margins.
 */
#include "ebm/round_ridge.hpp"

#include <oneapi/tbb/enumerable_thread_specific.h>

#include <algorithm>
#include <optional>

#include "error/alloc.hpp"
#include "error/invariant.hpp"
#include "linalg/inverse.hpp"
#include "linalg/linalg.hpp"
#include "pool/pool.hpp"

namespace kelvara::ebm {
namespace {

constexpr std::size_t kRowChunk = 4096;

}  // namespace

std::vector<std::uint32_t> leaf_numbers(const tree::RegTree& tree) {
  // Leaves are numbered 0, 1, ... in node order; every other node gets kNotLeaf.
  std::vector<std::uint32_t> out(tree.nodes.size(), kNotLeaf);
  std::uint32_t next = 0;
  for (std::size_t j = 0; j < tree.nodes.size(); ++j) {
    if (tree.nodes[j].is_leaf()) out[j] = next++;
  }
  return out;
}

Result<LeafSums> leaf_sums(const RoundRows& rows, std::span<const double> residuals, const pool::StopCheck& stop) try {
  const std::size_t t = rows.trees(), d = rows.n_leaves(), n = rows.rows();
  // Empty residuals are allowed: then only the Gram matrix and the counts are built.
  if (!residuals.empty() && residuals.size() != n) error::broken_invariant("leaf_sums: one residual per row");
  LeafSums out;
  out.gram.assign(d * d, 0.0);
  out.counts.assign(d, 0.0);
  // Each worker counts into its own upper triangle: whole numbers below 2^53,
  // so the workers' sums add up to the same values in any order.
  tbb::enumerable_thread_specific<std::vector<double>> local([d] { return std::vector<double>(d * d, 0.0); });
  const bool with_residuals = !residuals.empty();
  const std::size_t stride = d + 1;
  // Residual sums get one slot of d leaf sums plus a total per row chunk. They are added in chunk
  // order afterwards, so the floating-point result does not depend on which thread ran which
  // chunk.
  std::vector<double> chunk_sums(with_residuals ? pool::chunk_count(n, kRowChunk) * stride : 0, 0.0);
  const bool done = pool::for_chunks_until(n, kRowChunk, 2 * kRowChunk, stop, [&](std::size_t b, std::size_t e) {
    std::vector<double>& gram = local.local();
    double* sums = with_residuals ? chunk_sums.data() + (b / kRowChunk) * stride : nullptr;
    for (std::size_t i = b; i < e; ++i) {
      const std::uint32_t* leaf = rows.leaves.data() + i * t;
      for (std::size_t k = 0; k < t; ++k) {
        const std::size_t a = leaf[k];
        // A row's leaf in tree k must have a global number within [offsets[k], offsets[k+1]).
        if (a < rows.offsets[k] || a >= rows.offsets[k + 1]) error::broken_invariant("a row's leaf outside its tree");
        double* row = gram.data() + a * d;
        row[a] += 1.0;
        // Only the upper triangle is counted. Later trees hold larger leaf numbers, and two leaves
        // of one tree never share a row. For example, leaves 1 and 4 increment [1][1], [1][4] and
        // [4][4].
        for (std::size_t l = k + 1; l < t; ++l) row[leaf[l]] += 1.0;
      }
      if (sums != nullptr) {
        const double r = residuals[i];
        for (std::size_t k = 0; k < t; ++k) sums[leaf[k]] += r;
        sums[d] += r;
      }
    }
  });
  // A stop request fails the call before any merging.
  if (!done) return fail(pool::stopped());
  for (const std::vector<double>& gram : local) {
    for (std::size_t k = 0; k < d * d; ++k) out.gram[k] += gram[k];
  }
  for (std::size_t a = 0; a < d; ++a) {
    // The diagonal counts the rows in each leaf. The lower triangle is then mirrored from the
    // upper.
    out.counts[a] = out.gram[a * d + a];
    for (std::size_t b = a + 1; b < d; ++b) out.gram[b * d + a] = out.gram[a * d + b];
  }
  if (with_residuals) {
    out.residuals.assign(d, 0.0);
    for (std::size_t c = 0; c * stride < chunk_sums.size(); ++c) {
      for (std::size_t a = 0; a < d; ++a) out.residuals[a] += chunk_sums[c * stride + a];
      out.total += chunk_sums[c * stride + d];
    }
  }
  return out;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<RoundRidge> RoundRidge::make(const LeafSums& sums, std::size_t n_rows, double lambda) try {
  const std::size_t d = sums.counts.size();
  RoundRidge out;
  out.n_leaves_ = d;
  out.n_rows_ = n_rows;
  out.lambda_ = lambda;
  const double n = static_cast<double>(n_rows);
  std::vector<double> g(d * d);
  for (std::size_t a = 0; a < d; ++a) {
    // Centres the indicators: G[a][b] - c_a*c_b/n. For example, with n = 4, a leaf holding 2 rows
    // gets a diagonal of 2 - 4/4 = 1.
    for (std::size_t b = 0; b < d; ++b) g[a * d + b] = sums.gram[a * d + b] - sums.counts[a] * sums.counts[b] / n;
  }
  std::vector<double> h = g;
  for (std::size_t a = 0; a < d; ++a) h[a * d + a] += lambda;
  // With lambda > 0, a plain Cholesky factorization that succeeds keeps identity pivots and the
  // centred Gram matrix for inverse(). Otherwise the pivoted factorization is used, and gram_
  // stays empty.
  if (lambda > 0.0) {
    std::vector<double> factor = h;
    if (linalg::cholesky_in_place(factor, d) == linalg::Factored::Ok) {
      out.pivots_.resize(d);
      for (std::size_t a = 0; a < d; ++a) out.pivots_[a] = a;
      out.factor_ = std::move(factor);
      out.gram_ = std::move(g);
      return out;
    }
  }
  linalg::PivotedCholesky pivoted = linalg::pivoted_cholesky(h, d);
  out.pivots_ = std::move(pivoted.pivots);
  out.factor_ = std::move(pivoted.factor);
  return out;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

void RoundRidge::solve(std::span<double> block, std::size_t k) const {
  const std::size_t p = pivots_.size();
  // Solves the p-sized system for k right-hand sides: a forward triangular solve, then a backward
  // one.
  linalg::forward_solve(factor_, p, block, k);
  linalg::backward_solve(factor_, p, block, k);
}

std::vector<double> RoundRidge::coefficients(const LeafSums& sums) const {
  const std::size_t p = pivots_.size();
  // The right-hand side is each leaf's residual sum centred by the mean residual, r_a - c_a*mean,
  // in pivot order. leaf_sums must have been given residuals.
  const double mean = sums.total / static_cast<double>(n_rows_);
  std::vector<double> x(p);
  for (std::size_t k = 0; k < p; ++k) {
    const std::size_t a = pivots_[k];
    x[k] = sums.residuals[a] - sums.counts[a] * mean;
  }
  solve(x, 1);
  std::vector<double> beta(n_leaves_, 0.0);
  // Leaves that are not among the pivots keep a coefficient of 0.
  for (std::size_t k = 0; k < p; ++k) beta[pivots_[k]] = x[k];
  return beta;
}

Result<std::vector<double>> RoundRidge::inverse() const try {
  const std::size_t p = pivots_.size(), d = n_leaves_;
  // A non-empty gram_ marks the plain-Cholesky path. That path inverts through span_inverse and
  // reports failure against lambda.
  if (!gram_.empty()) {
    std::optional<std::vector<double>> out = linalg::span_inverse(gram_, d, lambda_);
    if (!out) {
      return fail(error::invalid_parameter(
          "lambda", "a round's ridge system is not numerically positive definite on its leaves' span"));
    }
    return *std::move(out);
  }
  std::vector<double> x(p * p, 0.0);
  for (std::size_t k = 0; k < p; ++k) x[k * p + k] = 1.0;
  // Solves the identity's columns, then scatters the result by pivots into a d x d matrix, with
  // zeros on leaves outside the pivots.
  solve(x, p);
  std::vector<double> out(d * d, 0.0);
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t j = 0; j < p; ++j) out[pivots_[i] * d + pivots_[j]] = x[i * p + j];
  }
  return out;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

std::vector<float> round_leaf_values(const RoundRows& rows, const LeafSums& sums, std::span<const double> beta) {
  const double n = static_cast<double>(rows.rows());
  std::vector<float> values(rows.n_leaves());
  for (std::size_t k = 0; k < rows.trees(); ++k) {
    double sum = 0.0;
    for (std::size_t a = rows.offsets[k]; a < rows.offsets[k + 1]; ++a) sum += sums.counts[a] * beta[a];
    const double mean = sum / n;
    // Subtracts each tree's row-weighted mean so that the tree averages zero over the rows. For
    // example, counts 3 and 1 (n = 4) with betas 1 and 5 give mean 2, so the values are -1 and 3.
    for (std::size_t a = rows.offsets[k]; a < rows.offsets[k + 1]; ++a) values[a] = static_cast<float>(beta[a] - mean);
  }
  return values;
}

RoundLeaves round_leaves(std::span<const tree::RegTree> trees) {
  RoundLeaves out;
  out.offsets.push_back(0);
  for (const tree::RegTree& tree : trees) {
    std::vector<std::uint32_t> numbers = leaf_numbers(tree);
    const auto first = static_cast<std::uint32_t>(out.offsets.back());
    std::size_t count = 0;
    for (std::uint32_t& v : numbers) {
      if (v == kNotLeaf) continue;
      // Shifts tree-local numbers by the leaves of earlier trees. offsets[k] is then tree k's
      // first global leaf, and offsets.back() is the total.
      v += first;
      ++count;
    }
    out.numbers.push_back(std::move(numbers));
    out.offsets.push_back(out.offsets.back() + count);
  }
  return out;
}

Result<std::vector<double>> fit_round(std::span<tree::RegTree> trees, const RoundLeaves& leaves,
                                      std::span<const std::uint32_t> row_leaves, std::span<const double> residuals,
                                      double lambda, const pool::StopCheck& stop) try {
  const RoundRows rows{row_leaves, leaves.offsets};
  const LeafSums sums = KV_TRY(leaf_sums(rows, residuals, stop));
  const RoundRidge ridge = KV_TRY(RoundRidge::make(sums, rows.rows(), lambda));
  const std::vector<float> values = round_leaf_values(rows, sums, ridge.coefficients(sums));
  for (std::size_t k = 0; k < trees.size(); ++k) {
    std::vector<tree::Node>& nodes = trees[k].nodes;
    for (std::size_t j = 0; j < nodes.size(); ++j) {
      // Only leaf nodes take a refitted value.
      if (leaves.numbers[k][j] != kNotLeaf) nodes[j].leaf_value = values[leaves.numbers[k][j]];
    }
  }
  const std::size_t t = rows.trees();
  std::vector<double> out(rows.rows(), 0.0);
  pool::for_chunks(out.size(), kRowChunk, 2 * kRowChunk, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      // row_leaves holds each row's t global leaf numbers, one tree after another.
      for (std::size_t k = 0; k < t; ++k) out[i] += values[row_leaves[i * t + k]];
    }
  });
  return out;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

std::vector<float> StageSum::add(std::span<const double> outputs) {
  // Adds each output into the running per-row sum and returns the outputs as floats.
  if (outputs.size() != sum_.size()) error::broken_invariant("StageSum::add: one output per row");
  std::vector<float> out(outputs.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    sum_[i] += outputs[i];
    out[i] = static_cast<float>(outputs[i]);
  }
  return out;
}

float StageSum::finish(double eta, std::uint64_t rounds, std::span<double> margins) const {
  if (margins.size() != sum_.size()) error::broken_invariant("StageSum::finish: one margin per row");
  // A round count of 0 is treated as 1. For example, eta = 0.5 and 3 rounds give a factor of 0.5,
  // which scales the summed outputs into the margins.
  const double factor = (1.0 + eta) / static_cast<double>(std::max<std::uint64_t>(rounds, 1));
  for (std::size_t i = 0; i < margins.size(); ++i) margins[i] += factor * sum_[i];
  return static_cast<float>(factor);
}

}  // namespace kelvara::ebm
