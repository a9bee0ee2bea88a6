// Reference: Shi, Li & Li 2019, Gradient Boosting With Piece-Wise Linear Regression Trees (IJCAI).
#include "tree/linear_fit.hpp"

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "error/invariant.hpp"
#include "pool/pool.hpp"
#include "simd/normal_equations.hpp"

namespace kelvara::tree::linear_fit {

namespace {

// Coefficients at or below the smallest magnitude an f32 model keeps are dropped.
constexpr double kSmallestCoefficient = static_cast<double>(1e-35f);

// Rows gathered before the normal-equation kernel sums them.
constexpr std::size_t kBlockRows = 256;

// A feature index beyond `feature_types` counts as numeric.
bool flagged_categorical(std::span<const std::uint8_t> types, std::uint32_t f) {
  return f < types.size() && (types[f] & data::kCategorical) != 0;
}

// Solves M w = rhs (d x d, row-major) in place by Gaussian elimination with
// complete pivoting; nothing when a pivot is negligible against the first one.
std::optional<std::vector<double>> solve(std::vector<double>& m, std::vector<double>& rhs, std::size_t d) {
  // `column[i]` names the unknown now held in column i; column swaps reorder it so the result can
  // be put back in order at the end.
  std::vector<std::size_t> column(d);
  std::iota(column.begin(), column.end(), std::size_t{0});
  const auto at = [&](std::size_t i, std::size_t j) -> double& { return m[i * d + j]; };
  double reference = 0.0;
  for (std::size_t p = 0; p < d; ++p) {
    std::size_t pr = p, pc = p;
    double best = -1.0;
    for (std::size_t i = p; i < d; ++i) {
      for (std::size_t j = p; j < d; ++j) {
        const double v = std::fabs(at(i, j));
        if (v > best) best = v, pr = i, pc = j;
      }
    }
    // The first step's pivot is the largest magnitude in the whole matrix and sets the scale: with
    // d = 3 and that value 10, each later pivot must exceed 10 x 3 x 2^-52, about 6.7e-15.
    if (p == 0) reference = best;
    // Also fails on NaN and on an all-zero matrix.
    if (!(best > reference * 0x1p-52 * static_cast<double>(d))) return std::nullopt;
    if (pr != p) {
      for (std::size_t j = 0; j < d; ++j) std::swap(at(pr, j), at(p, j));
      std::swap(rhs[pr], rhs[p]);
    }
    if (pc != p) {
      for (std::size_t i = 0; i < d; ++i) std::swap(at(i, pc), at(i, p));
      std::swap(column[pc], column[p]);
    }
    // Rows below the pivot are cleared column by column, leaving an upper-triangular matrix for
    // the back substitution.
    for (std::size_t r = p + 1; r < d; ++r) {
      const double u = at(r, p) / at(p, p);
      if (u == 0.0) continue;
      for (std::size_t j = p; j < d; ++j) at(r, j) -= u * at(p, j);
      rhs[r] -= u * rhs[p];
    }
  }
  std::vector<double> x(d);
  for (std::size_t i = d; i-- > 0;) {
    double s = rhs[i];
    for (std::size_t j = i + 1; j < d; ++j) s -= at(i, j) * x[j];
    x[i] = s / at(i, i);
  }
  std::vector<double> w(d);
  // Undoes the column permutation: x[i] solved for the unknown that started in column column[i].
  for (std::size_t i = 0; i < d; ++i) w[column[i]] = x[i];
  return w;
}

}  // namespace

// Depth-first from node 0; each stack entry carries the sorted path list of its node, the left
// child getting a copy and the right child the moved original. Only leaves store their list, so
// internal nodes stay empty.
std::vector<std::vector<std::uint32_t>> path_features(std::span<const Node> nodes,
                                                      std::span<const std::uint8_t> feature_types) {
  std::vector<std::vector<std::uint32_t>> out(nodes.size());
  if (nodes.empty()) return out;
  std::vector<std::pair<std::size_t, std::vector<std::uint32_t>>> stack;
  stack.emplace_back(0, std::vector<std::uint32_t>{});
  while (!stack.empty()) {
    auto [n, list] = std::move(stack.back());
    stack.pop_back();
    if (n >= nodes.size()) error::broken_invariant("tree child index outside the node array");
    const Node& node = nodes[n];
    if (node.is_leaf()) {
      out[n] = std::move(list);
      continue;
    }
    if (!node.is_categorical && !flagged_categorical(feature_types, node.split_feature)) {
      const auto it = std::ranges::lower_bound(list, node.split_feature);
      // Sorted insert without duplicates: {2, 7} with a split on 5 becomes {2, 5, 7}, and a second
      // split on 7 leaves it unchanged.
      if (it == list.end() || *it != node.split_feature) list.insert(it, node.split_feature);
    }
    if (node.left < 0 || node.right < 0) error::broken_invariant("tree child index outside the node array");
    stack.emplace_back(static_cast<std::size_t>(node.left), list);
    stack.emplace_back(static_cast<std::size_t>(node.right), std::move(list));
  }
  return out;
}

std::optional<LeafFit> fit_leaf(std::span<const std::uint32_t> features, std::span<const std::uint32_t> rows,
                                const data::DMatrix& data, std::span<const GradPair> gpair, double linear_lambda) {
  const std::size_t k = features.size();
  // The unknowns are one coefficient per path feature, then the intercept last: k = 2 gives d = 3
  // and a packed upper triangle of 6 entries.
  const std::size_t d = k + 1;
  std::vector<double> upper(d * (d + 1) / 2, 0.0);  // packed row by row
  std::vector<double> b(d, 0.0);
  // Rows used are gathered a block at a time (design vectors, gradients and
  // hessians widened to f64) and summed by the vector kernel, row after row.
  const std::size_t block = std::min<std::size_t>(kBlockRows, rows.size());
  // With no rows the block is 0 and the buffers are empty; the loop then never runs and `used`
  // stays 0.
  std::vector<double> z(block * d, 1.0), g(block), h(block);
  std::size_t used = 0, held = 0;
  // Hands over only the `held` filled rows, then empties the buffers for reuse; `used` counts the
  // rows that entered the sums.
  const auto flush = [&] {
    simd::add_normal_equations(d, std::span<const double>(z).first(held * d), std::span<const double>(g).first(held),
                               std::span<const double>(h).first(held), upper, b);
    used += held;
    held = 0;
  };
  for (const std::uint32_t r : rows) {
    if (r >= gpair.size()) error::broken_invariant("row index beyond the gradient pairs");
    double* zr = z.data() + held * d;
    bool present = true;
    for (std::size_t j = 0; j < k && present; ++j) {
      const std::optional<float> x = data.get(r, features[j]);
      if (x) {
        zr[j] = static_cast<double>(*x);
      } else {
        present = false;
      }
    }
    // A row missing any path feature is dropped: `held` is not advanced, so the next row
    // overwrites its partly filled slot.
    if (!present) continue;
    zr[k] = 1.0;
    g[held] = static_cast<double>(gpair[r].grad);
    h[held] = static_cast<double>(gpair[r].hess);
    if (++held == block) flush();
  }
  if (held != 0) flush();
  // At least d rows must enter the sums; with k = 2 path features a leaf needs 3 usable rows.
  if (used <= k) return std::nullopt;

  std::vector<double> m(d * d);
  std::size_t at = 0;
  for (std::size_t j = 0; j < d; ++j) {
    // Unpacks the triangle in the order it was packed (row j, columns j upward) and mirrors each
    // value into the lower half.
    for (std::size_t l = j; l < d; ++l, ++at) m[j * d + l] = m[l * d + j] = upper[at];
  }
  for (std::size_t j = 0; j < k; ++j) m[j * d + j] += linear_lambda;  // the intercept is not regularised
  std::vector<double> rhs(d);
  // The right-hand side is negated, so the solution is w = -M^-1 b, the regularised Newton step.
  for (std::size_t j = 0; j < d; ++j) rhs[j] = -b[j];
  const std::optional<std::vector<double>> w = solve(m, rhs, d);
  if (!w || !std::ranges::all_of(*w, [](double v) { return std::isfinite(v); })) return std::nullopt;

  LeafFit fit;
  fit.intercept = (*w)[k];
  for (std::size_t j = 0; j < k; ++j) {
    // Coefficients too small to survive as f32 are dropped; the intercept is kept whatever its
    // size.
    if (std::fabs((*w)[j]) > kSmallestCoefficient) fit.terms.emplace_back(features[j], (*w)[j]);
  }
  return fit;
}

// An internal node returns a default LeafFit, intercept 0 and no terms, which gives it an empty
// range in the compressed rows.
LeafFit fit_leaf_members(const RegTree& tree, std::size_t n, std::span<const std::uint32_t> features,
                         std::span<const std::uint32_t> rows, const data::DMatrix& data,
                         std::span<const GradPair> gpair, double linear_lambda) {
  if (n >= tree.nodes.size()) error::broken_invariant("linear leaf of a node outside the tree");
  const Node& node = tree.nodes[n];
  if (!node.is_leaf()) return {};
  if (auto fit = fit_leaf(features, rows, data, gpair, linear_lambda)) return std::move(*fit);
  return LeafFit{static_cast<double>(node.leaf_value), {}};
}

void fit_linear_leaves(RegTree& tree, const data::DMatrix& data, std::span<const GradPair> gpair, double linear_lambda,
                       std::optional<std::span<const LeafRows>> leaf_rows, std::span<const std::uint32_t> row_set) {
  const std::size_t n = tree.nodes.size();
  // A tree of one node, or none, gets no linear leaves at all.
  if (n <= 1) return;
  std::vector<std::vector<std::uint32_t>> members(n);
  if (leaf_rows) {
    for (const LeafRows& leaf : *leaf_rows) {
      if (leaf.node >= n) error::broken_invariant("leaf rows name a node outside the tree");
      // Rows from several LeafRows entries naming the same node are concatenated in the order
      // given.
      members[leaf.node].insert(members[leaf.node].end(), leaf.rows.begin(), leaf.rows.end());
    }
  } else {
    std::vector<std::uint32_t> leaf_of(row_set.size());
    // Each row's leaf is stored at the row's own position and then gathered serially, so each
    // member list follows `row_set` order however the chunks ran.
    pool::for_chunks(row_set.size(), kRouteTaskRows, 0, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const std::uint32_t r = row_set[i];
        leaf_of[i] = static_cast<std::uint32_t>(tree.walk([&](std::uint32_t f) { return data.get(r, f); }));
      }
    });
    for (std::size_t i = 0; i < row_set.size(); ++i) members[leaf_of[i]].push_back(row_set[i]);
  }
  const std::vector<std::vector<std::uint32_t>> paths = path_features(tree.nodes, data.column_kinds());

  std::vector<LeafFit> fits(n);
  // Each task writes only fits[i]; every other input is only read.
  tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
    fits[i] = fit_leaf_members(tree, i, paths[i], members[i], data, gpair, linear_lambda);
  });

  // Builds the compressed rows: with node 0 internal, node 1 holding 2 terms and node 2 holding 1,
  // the offsets become {0, 0, 2, 3}.
  LinearLeaves lin;
  lin.offsets.reserve(n + 1);
  lin.intercepts.reserve(n);
  lin.offsets.push_back(0);
  for (const LeafFit& fit : fits) {
    lin.intercepts.push_back(fit.intercept);
    for (const auto& [feature, coeff] : fit.terms) {
      lin.features.push_back(feature);
      lin.coeffs.push_back(coeff);
    }
    // Checked before the cast to 32 bits, which would otherwise wrap.
    if (lin.features.size() > 0xFFFFFFFFu) error::broken_invariant("linear leaves outgrow their 32-bit offsets");
    lin.offsets.push_back(static_cast<std::uint32_t>(lin.features.size()));
  }
  tree.linear = std::move(lin);
}

}  // namespace kelvara::tree::linear_fit
