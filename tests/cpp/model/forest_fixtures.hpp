// Random but valid forests and data for the prediction tests: thresholds and
// values share a grid so equality cases occur, some cells are missing, some
// features categorical.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "data/dmatrix.hpp"
#include "model/model.hpp"
#include "tree/regtree.hpp"

namespace kelvara::testing {

inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
inline constexpr float kGrid[] = {-2.0f, -1.0f, -0.5f, -0.0f, 0.0f, 0.5f, 1.0f, 2.0f};

struct TreeShape {
  std::size_t n_features = 6;
  std::size_t max_depth = 5;
  double grow = 0.8;                     // chance that a leaf above max_depth splits
  std::vector<bool> categorical;         // per feature; shorter means numeric
  std::size_t leaf_vector = 0;           // 0: scalar leaves; k >= 2: vector leaves
  std::size_t high_features = 0;         // also split on the last features of a wide matrix
};

inline bool is_cat(const TreeShape& s, std::size_t f) { return f < s.categorical.size() && s.categorical[f]; }

inline tree::RegTree random_tree(std::mt19937& gen, const TreeShape& shape) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_int_distribution<std::size_t> feature(0, shape.n_features - 1);
  std::bernoulli_distribution coin(0.5);
  std::bernoulli_distribution grow(shape.grow);
  tree::RegTree t = tree::RegTree::single_leaf(unit(gen), 1.0f, shape.leaf_vector);
  std::vector<std::pair<std::size_t, std::size_t>> open{{0, 0}};  // (node, depth)
  for (std::size_t i = 0; i < open.size(); ++i) {
    const auto [n, d] = open[i];
    if (d >= shape.max_depth || (d > 0 && !grow(gen))) continue;
    std::size_t f = feature(gen);
    if (shape.high_features > 0 && coin(gen)) f = shape.n_features - 1 - f % shape.high_features;
    tree::NodeSplit split;
    std::vector<std::uint32_t> codes;
    if (is_cat(shape, f)) {
      std::uniform_int_distribution<std::uint32_t> code(0, 9);
      const std::size_t count = 1 + gen() % 4;
      for (std::size_t k = 0; k < count; ++k) codes.push_back(code(gen));
      if (coin(gen)) codes.push_back(0xFFFFFFFFu);
      split = tree::NodeSplit::categorical(static_cast<std::uint32_t>(f), coin(gen), codes);
    } else {
      const float cut = coin(gen) ? kGrid[gen() % std::size(kGrid)] : 2.0f * unit(gen);
      split = tree::NodeSplit::numeric(static_cast<std::uint32_t>(f), coin(gen), cut);
    }
    const auto [l, r] = t.expand(n, split, unit(gen), 1.0f, unit(gen), 1.0f);
    open.emplace_back(l, d + 1);
    open.emplace_back(r, d + 1);
  }
  for (float& v : t.leaf_vectors) v = unit(gen);
  return t;
}

// A valid model of `n_trees` random trees.
inline model::BoostedModel random_model(std::mt19937& gen, std::size_t n_trees, const TreeShape& shape,
                                        std::size_t n_outputs = 1, std::size_t num_parallel_tree = 1) {
  model::BoostedModel m;
  m.n_features = shape.n_features;
  m.n_outputs = n_outputs;
  m.n_targets = n_outputs;
  m.num_parallel_tree = num_parallel_tree;
  for (std::size_t k = 0; k < n_outputs; ++k) m.base_score.push_back(0.25f + 0.5f * static_cast<float>(k));
  std::vector<tree::RegTree> trees;
  for (std::size_t t = 0; t < n_trees; ++t) trees.push_back(random_tree(gen, shape));
  m.set_trees(std::move(trees));
  return m;
}

// rows x n_features values on the thresholds' grid and around it, NaN for a
// missing cell; categorical columns hold codes, negatives, fractions and huge values.
inline std::vector<float> random_values(std::mt19937& gen, std::size_t rows, const TreeShape& shape,
                                        double missing = 0.15) {
  std::uniform_real_distribution<float> wide(-3.0f, 3.0f);
  std::bernoulli_distribution is_missing(missing);
  std::bernoulli_distribution on_grid(0.3);
  const float odd_codes[] = {-1.5f, 3.9f, 5e9f, 4294967295.0f, 0.5f};
  std::vector<float> v(rows * shape.n_features);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t f = 0; f < shape.n_features; ++f) {
      float x;
      if (is_missing(gen)) {
        x = kNaN;
      } else if (is_cat(shape, f)) {
        x = gen() % 5 == 0 ? odd_codes[gen() % std::size(odd_codes)] : static_cast<float>(gen() % 10);
      } else {
        x = on_grid(gen) ? kGrid[gen() % std::size(kGrid)] : wide(gen);
      }
      v[r * shape.n_features + f] = x;
    }
  }
  return v;
}

enum class Layout { DenseNaN, DenseMarker, Sparse };
inline constexpr float kMarker = -999.0f;

// The same cells as a dense matrix with the NaN marker, a dense matrix with
// the marker -999, or compressed sparse rows (missing cells absent, each row's
// entries in a shuffled column order).
inline data::DMatrix make_matrix(const std::vector<float>& values, std::size_t rows, std::size_t cols, Layout layout,
                                 std::uint32_t seed = 7) {
  if (rows == 0) {
    if (layout == Layout::Sparse) return data::DMatrix(0, cols, data::CsrStorage{{0}, {}, {}});
    return data::DMatrix(0, cols, data::DenseStorage{});
  }
  if (layout == Layout::DenseNaN) return *data::DMatrix::from_dense_vec(values, rows, cols);
  if (layout == Layout::DenseMarker) {
    std::vector<float> marked = values;
    for (float& x : marked) {
      if (std::isnan(x)) x = kMarker;
    }
    return *data::DMatrix::from_dense_with_missing(marked, rows, cols, kMarker);
  }
  std::mt19937 gen(seed);
  std::vector<std::uint64_t> indptr{0};
  std::vector<std::uint32_t> indices;
  std::vector<float> vals;
  for (std::size_t r = 0; r < rows; ++r) {
    std::vector<std::uint32_t> cols_here;
    for (std::size_t f = 0; f < cols; ++f) {
      if (!std::isnan(values[r * cols + f])) cols_here.push_back(static_cast<std::uint32_t>(f));
    }
    std::shuffle(cols_here.begin(), cols_here.end(), gen);
    for (std::uint32_t f : cols_here) {
      indices.push_back(f);
      vals.push_back(values[r * cols + f]);
    }
    indptr.push_back(indices.size());
  }
  return *data::DMatrix::from_csr(std::move(indptr), std::move(indices), std::move(vals), cols);
}

}  // namespace kelvara::testing

namespace kelvara::testing {

// A complete symmetric tree: every level splits one random numeric feature at
// one cut with one default direction.
inline tree::RegTree random_symmetric(std::mt19937& gen, std::size_t depth, const TreeShape& shape) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  tree::RegTree t = tree::RegTree::single_leaf(0.0f, 1.0f, shape.leaf_vector);
  std::vector<std::size_t> level{0};
  for (std::size_t l = 0; l < depth; ++l) {
    std::size_t f = gen() % shape.n_features;
    while (is_cat(shape, f)) f = (f + 1) % shape.n_features;
    const auto split =
        tree::NodeSplit::numeric(static_cast<std::uint32_t>(f), gen() % 2 == 0, kGrid[gen() % std::size(kGrid)]);
    std::vector<std::size_t> next;
    for (std::size_t n : level) {
      const auto [a, b] = t.expand(n, split, unit(gen), 1.0f, unit(gen), 1.0f);
      next.push_back(a);
      next.push_back(b);
    }
    level = std::move(next);
  }
  for (float& v : t.leaf_vectors) v = unit(gen);
  return t;
}

inline std::vector<std::uint32_t> bits_of(const std::vector<float>& v) {
  std::vector<std::uint32_t> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = std::bit_cast<std::uint32_t>(v[i]);
  return out;
}

}  // namespace kelvara::testing
