// Boulevard EBM inference: the term kernel against a kernel built from every
// row's leaves, cell routing, the cover check, prediction norms and cell
// standard errors against a dense computation with explicit inverses, the
// refusals and the clamping of norms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <regex>
#include <vector>

#include "inference/ebm_inference.hpp"
#include "inference_fixtures.hpp"
#include "model/predict/predict.hpp"
#include "objective/distributional/special.hpp"
#include "thread_fixtures.hpp"

namespace kelvara::inference {
namespace {

using testing::noisy_regression;
using testing::shown;
using testing::unlabelled;
using tree::NodeSplit;
using tree::RegTree;
using Matrix = std::vector<double>;  // n x n, row-major

// A Boulevard EBM over noisy_regression rows; `pairs` pair terms.
model::BoostedModel boulevard_ebm(const data::DMatrix& d, std::uint64_t rounds, std::uint64_t pairs,
                                  nlohmann::json extra = {}) {
  // Defaults for the Boulevard EBM: depth-2 trees, eta 0.5, subsample 0.8 and lambda 1.5, with
  // `pairs` pair terms; each key of `extra` overrides one of them.
  nlohmann::json flat = {{"booster", "ebm"}, {"ebm_boulevard", true}, {"ebm_interactions", pairs},
                         {"max_depth", 2},   {"eta", 0.5},            {"subsample", 0.8},
                         {"lambda", 1.5}};
  for (const auto& [k, v] : extra.items()) flat[k] = v;
  auto m = training::train(training::testing::params(flat), d, rounds);
  EXPECT_TRUE(m) << (m ? "" : m.error().display());
  return m ? *std::move(m) : model::BoostedModel{};
}

// The constant added to a leaf's training row count in the kernel weight: lambda over the
// subsample rate. With the defaults that is 1.5 / 0.8 = 1.875.
double k1_of(const model::BoostedModel& m) {
  return m.ebm->boulevard->reg_lambda / m.ebm->boulevard->subsample;
}

// The leaf co-membership kernel of term t between the rows of `a` and `b`,
// straight from each row's leaf in each of the term's trees, with leaf
// weights from the rows of `train_leaves`.
Matrix brute_term_kernel(const model::BoostedModel& m, std::size_t t, const model::LeafArray& train_leaves,
                         const model::LeafArray& a, const model::LeafArray& b) {
  // Collects the indices of the trees that belong to term t, in model order.
  std::vector<std::size_t> own;
  for (std::size_t j = 0; j < m.ebm->tree_terms.size(); ++j) {
    if (m.ebm->tree_terms[j] == t) own.push_back(j);
  }
  Matrix k(a.rows * b.rows, 0.0);
  for (const std::size_t tree : own) {
    std::vector<double> counts(m.trees()[tree].nodes.size(), 0.0);
    // Counts training rows per leaf of this tree. Leaf ids are stored row-major, with `trees`
    // entries per row.
    for (std::size_t i = 0; i < train_leaves.rows; ++i) counts[train_leaves.ids[i * train_leaves.trees + tree]] += 1.0;
    for (std::size_t i = 0; i < a.rows; ++i) {
      const std::uint32_t leaf = a.ids[i * a.trees + tree];
      // A row's weight for its leaf is 1 / ((k1 + count) * number of the term's trees), so the
      // term kernel averages over its trees; a leaf no training row reaches gets 0. For example,
      // k1 = 1.875, 10 rows and 6 trees give 1 / (11.875 * 6) = 0.01404.
      const double w = counts[leaf] > 0 ? 1.0 / ((k1_of(m) + counts[leaf]) * static_cast<double>(own.size())) : 0.0;
      for (std::size_t j = 0; j < b.rows; ++j) {
        // The entry grows only when both rows share the leaf, and the weight depends on the leaf
        // alone, so with a = b the result is symmetric.
        if (b.ids[j * b.trees + tree] == leaf) k[i * b.rows + j] += w;
      }
    }
  }
  return k;
}

// What a dense computation needs of one stage: its centred training kernel
// and its query columns, term by term and summed.
struct DenseStage {
  Matrix kernel;                      // N x N, centred
  std::vector<Matrix> term_kernels;   // per term of the stage: N x N, centred
  std::vector<Matrix> term_columns;   // per term of the stage: Q x N, centred
  Matrix columns;                     // Q x N, their sum
};

// Builds, term by term, the doubly centred training kernel and the query columns centred against
// the same training means, and sums both over the stage's terms. Leaves come from predicting every
// tree on the training and query matrices.
DenseStage dense_stage(const model::BoostedModel& m, const kelvara::model::Stage& stage, const data::DMatrix& train,
                       const data::DMatrix& query) {
  const model::LeafArray tl = *predict_leaf_all(m, train);
  const model::LeafArray ql = *predict_leaf_all(m, query);
  const std::size_t n = tl.rows, q = ql.rows;
  DenseStage out{Matrix(n * n, 0.0), {}, {}, Matrix(q * n, 0.0)};
  for (std::size_t t = stage.term_begin; t < stage.term_end; ++t) {
    const Matrix kt = brute_term_kernel(m, t, tl, tl, tl);
    const Matrix ct = brute_term_kernel(m, t, tl, ql, tl);
    // Column means of K_t. K_t is symmetric, so these are also its row means, and the centring
    // below uses them for both.
    std::vector<double> means(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) means[j] += kt[i * n + j] / static_cast<double>(n);
    }
    double grand = 0.0;
    // The grand mean is the mean of the column means.
    for (double v : means) grand += v / static_cast<double>(n);
    Matrix centred(n * n);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        // Double centring, K - row mean - column mean + grand mean, makes every row and column sum
        // to zero, which the TermKernel test checks on the fitted kernel.
        centred[i * n + j] = kt[i * n + j] - means[i] - means[j] + grand;
        out.kernel[i * n + j] += centred[i * n + j];
      }
    }
    out.term_kernels.push_back(std::move(centred));
    Matrix column(q * n);
    for (std::size_t r = 0; r < q; ++r) {
      double mean = 0.0;
      // A query row is first shifted by the training column means and then by its own mean of the
      // result, so each centred query row sums to zero.
      for (std::size_t j = 0; j < n; ++j) mean += (ct[r * n + j] - means[j]) / static_cast<double>(n);
      for (std::size_t j = 0; j < n; ++j) {
        column[r * n + j] = ct[r * n + j] - means[j] - mean;
        out.columns[r * n + j] += column[r * n + j];
      }
    }
    out.term_columns.push_back(std::move(column));
  }
  return out;
}

// (K + rho I)^-1 by Gauss-Jordan elimination with partial pivoting.
Matrix inverse(Matrix a, std::size_t n, double rho) {
  // Adds rho to the diagonal first; the only caller passes 0 and inverts the matrix as given. `a`
  // is a copy and is consumed by the elimination.
  for (std::size_t i = 0; i < n; ++i) a[i * n + i] += rho;
  Matrix inv(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) inv[i * n + i] = 1.0;
  for (std::size_t c = 0; c < n; ++c) {
    // Partial pivoting: the row with the largest magnitude in column c, at or below c, is swapped
    // into place.
    std::size_t p = c;
    for (std::size_t r = c + 1; r < n; ++r) {
      if (std::fabs(a[r * n + c]) > std::fabs(a[p * n + c])) p = r;
    }
    for (std::size_t j = 0; j < n; ++j) {
      std::swap(a[c * n + j], a[p * n + j]);
      std::swap(inv[c * n + j], inv[p * n + j]);
    }
    const double d = a[c * n + c];
    for (std::size_t j = 0; j < n; ++j) {
      // Scales the pivot row so a[c][c] becomes 1. Every row operation is repeated on inv, which
      // ends as the inverse once a reaches the identity.
      a[c * n + j] /= d;
      inv[c * n + j] /= d;
    }
    // Clears column c in every other row, above and below the pivot; rows already zero there are
    // skipped.
    for (std::size_t r = 0; r < n; ++r) {
      if (r == c || a[r * n + c] == 0.0) continue;
      const double f = a[r * n + c];
      for (std::size_t j = 0; j < n; ++j) {
        a[r * n + j] -= f * a[c * n + j];
        inv[r * n + j] -= f * inv[c * n + j];
      }
    }
  }
  return inv;
}

// Dense product of an n x n row-major matrix with a length-n vector.
std::vector<double> times(const Matrix& a, std::size_t n, std::span<const double> v) {
  std::vector<double> out(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) out[i] += a[i * n + j] * v[j];
  }
  return out;
}

// The dense reference of the whole inference over `query`.
struct DenseReference {
  std::vector<double> norms;                      // per query row
  std::vector<std::vector<double>> term_errors;   // per term, per query row
};

// Row-major n x n product in i, k, j order, so the inner loop walks rows of b and of out
// contiguously.
Matrix product(const Matrix& a, const Matrix& b, std::size_t n) {
  Matrix out(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < n; ++k) {
      const double f = a[i * n + k];
      for (std::size_t j = 0; j < n; ++j) out[i * n + j] += f * b[k * n + j];
    }
  }
  return out;
}

Matrix identity(std::size_t n) {
  Matrix out(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) out[i * n + i] = 1.0;
  return out;
}

// Per stage, with B_t = I - K_t: the products B_1 ... B_t (prefixes[t], the
// identity first), S^T = I - B_1 ... B_T and (I + eta S^T)^-1.
struct DenseSweep {
  std::vector<Matrix> prefixes;
  Matrix swept;
  Matrix inverse;
};

DenseSweep dense_sweep(const DenseStage& stage, std::size_t n, double eta) {
  // The prefix list starts with the identity, so the first term of a stage sees no earlier sweep.
  DenseSweep out{{identity(n)}, {}, {}};
  for (const Matrix& k : stage.term_kernels) {
    Matrix b = identity(n);
    for (std::size_t i = 0; i < n * n; ++i) b[i] -= k[i];
    // Each B_t multiplies on the right in term order, so the last prefix is the whole sweep of the
    // stage.
    out.prefixes.push_back(product(out.prefixes.back(), b, n));
  }
  out.swept = identity(n);
  for (std::size_t i = 0; i < n * n; ++i) out.swept[i] -= out.prefixes.back()[i];
  Matrix a = identity(n);
  for (std::size_t i = 0; i < n * n; ++i) a[i] += eta * out.swept[i];
  // Inverts I + eta S^T as it is, with a ridge of 0.
  out.inverse = inverse(a, n, 0.0);
  return out;
}

// Chains the per-stage pieces into each query row's prediction norm and per-term standard errors.
// s = (1 + eta) / eta scales the weights; with eta 0.5, s = 3.
DenseReference dense_reference(const model::BoostedModel& m, const data::DMatrix& train, const data::DMatrix& query,
                               double noise_variance) {
  const double eta = m.ebm->boulevard->learning_rate;
  const double s = (1.0 + eta) / eta;
  const std::size_t n = train.n_rows(), q = query.n_rows();
  const std::vector<kelvara::model::Stage> stages = *m.ebm->stages();
  std::vector<DenseStage> dense;
  std::vector<DenseSweep> sweeps;
  for (const auto& stage : stages) {
    dense.push_back(dense_stage(m, stage, train, query));
    sweeps.push_back(dense_sweep(dense.back(), n, eta));
  }
  // u = eta (I + eta S^T)^-1 v.
  const auto solve = [&](std::size_t g, std::span<const double> v) {
    // g selects which stage's inverse applies; the eta factor is applied after the product.
    std::vector<double> u = times(sweeps[g].inverse, n, v);
    for (double& x : u) x *= eta;
    return u;
  };
  // F(v) = v - s eta (I + eta S_0^T)^-1 S_0^T v.
  const auto carry = [&](std::vector<double> v) {
    // z already carries eta from solve, so subtracting s * z gives F(v) as written above. Only
    // stage 0's sweep enters F.
    const std::vector<double> z = solve(0, times(sweeps[0].swept, n, v));
    for (std::size_t j = 0; j < n; ++j) v[j] -= s * z[j];
    return v;
  };
  // A column of the term at position p of stage g: B_1 ... B_p, solve, F.
  const auto weights = [&](std::size_t g, std::size_t p, std::span<const double> column) {
    std::vector<double> u = solve(g, times(sweeps[g].prefixes[p], n, column));
    // Stage 0's weights are used as solved; only later stages pass through F.
    return g == 0 ? u : carry(u);
  };
  DenseReference out{std::vector<double>(q), std::vector<std::vector<double>>(m.ebm->terms.size())};
  for (std::size_t r = 0; r < q; ++r) {
    std::vector<double> total(n, 0.0);
    for (std::size_t g = 0; g < stages.size(); ++g) {
      for (std::size_t t = stages[g].term_begin; t < stages[g].term_end; ++t) {
        const Matrix& c = dense[g].term_columns[t - stages[g].term_begin];
        // Row r of the term's centred query columns: n entries viewed in place in the Q x N
        // matrix.
        const std::vector<double> ut = weights(g, t - stages[g].term_begin, std::span<const double>(c).subspan(r * n, n));
        double sq = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
          // total sums every term's weight vector for this row, across all stages, for the
          // prediction norm. sq holds only this term's squared length.
          total[j] += ut[j];
          sq += ut[j] * ut[j];
        }
        // Term standard error is s * sqrt(sigma^2 * |u_t|^2), one entry per query row in row
        // order.
        out.term_errors[t].push_back(s * std::sqrt(noise_variance * sq));
      }
    }
    double sq = 0.0;
    for (double v : total) sq += v * v;
    // The norm is a constant 1 / n plus s^2 times the squared length of the summed weights. With n
    // = 200 the constant is 0.005.
    out.norms[r] = 1.0 / static_cast<double>(n) + s * s * sq;
  }
  return out;
}

// Element-wise relative comparison. The tolerance scales with |want|, so an expected 0 must be met
// exactly.
void expect_relative(std::span<const double> got, std::span<const double> want, double tolerance,
                     const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], tolerance * std::fabs(want[i])) << what << " at " << i;
  }
}

// For each stage, this test checks four things. Each term's product through cell sums must match
// the brute kernel times a random vector. The assembled kernel's dense form must match the summed
// centred reference. Its rows and columns must sum to zero. add_row must add into a shorter
// output.
TEST(TermKernel, RowsAndProductsEqualTheKernelOfEveryRowsLeaves) {
  const data::DMatrix train = noisy_regression(150, 21);
  const model::BoostedModel m = boulevard_ebm(train, 6, 2);
  const model::LeafArray leaves = *predict_leaf_all(m, train);
  const std::size_t n = train.n_rows();
  std::mt19937 gen(3);
  std::normal_distribution<double> normal;
  const std::vector<kelvara::model::Stage> stages = *m.ebm->stages();
  for (const kelvara::model::Stage& stage : stages) {
    std::vector<TermPart> parts;
    for (std::size_t t = stage.term_begin; t < stage.term_end; ++t) {
      auto part = TermPart::build(m, *m.ebm, t, train, k1_of(m));
      ASSERT_TRUE(part) << shown(part);
      // K_t v from per-cell sums equals the brute-force product.
      const Matrix kt = brute_term_kernel(m, t, leaves, leaves, leaves);
      std::vector<double> v(n);
      for (double& x : v) x = normal(gen);
      std::vector<double> sums(part->cells());
      // K_t v takes two steps: cell_sums reduces v to one sum per cell, and add_cell_sums_product
      // spreads them back onto rows, adding into `product`, which starts at zero.
      part->cell_sums(v, sums);
      std::vector<double> product(n, 0.0);
      TermScratch scratch;
      part->add_cell_sums_product(sums, scratch, product);
      expect_relative(product, times(kt, n, v), 1e-12, "K_t v of term " + std::to_string(t));
      parts.push_back(*std::move(part));
    }
    // make takes ownership of the stage's parts; n is the training row count.
    auto kernel = TermKernel::make(std::move(parts), n);
    ASSERT_TRUE(kernel);
    // dense_stage with the training rows as the query gives the summed centred training kernel.
    const DenseStage reference = dense_stage(m, stage, train, train);
    const Matrix k = *kernel->dense();
    std::vector<double> column_sums(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      double row_sum = 0.0;
      for (std::size_t j = 0; j < n; ++j) {
        ASSERT_NEAR(k[i * n + j], reference.kernel[i * n + j], 1e-14) << i << ", " << j;
        row_sum += k[i * n + j];
        column_sums[j] += k[i * n + j];
      }
      EXPECT_NEAR(row_sum, 0.0, 1e-13);
    }
    for (double c : column_sums) EXPECT_NEAR(c, 0.0, 1e-13);
    // add_row adds into what is there, only below the output's length.
    std::vector<double> part_row(n / 2, 1.0);
    kernel->add_row(7, part_row);
    // Each of the first n / 2 entries is its starting 1 plus row 7's kernel value.
    for (std::size_t j = 0; j < n / 2; ++j) EXPECT_NEAR(part_row[j], 1.0 + k[7 * n + j], 1e-14);
  }
}

// A model of one term over two features, from hand-made trees.
model::BoostedModel one_term_model(std::vector<RegTree> trees, std::vector<std::uint32_t> features) {
  model::BoostedModel m;
  m.base_score = {0.0f};
  m.n_features = 2;
  std::vector<std::uint32_t> tree_terms;
  for (RegTree& t : trees) {
    // Each tree is pushed with weight 1 and assigned to term 0.
    m.push_tree_weighted(std::move(t), 1.0f);
    tree_terms.push_back(0);
  }
  // One term over `features`; the Boulevard settings are default-constructed.
  m.ebm = kelvara::model::EbmInfo{{features}, tree_terms, {0.0}, kelvara::model::EbmBoulevard{}};
  return m;
}

data::DMatrix two_columns(std::vector<float> values) {
  // Two values per row; the labels are all zero, since only the leaves matter here.
  const std::uint64_t rows = values.size() / 2;
  return training::testing::labelled(std::move(values), rows, 2, std::vector<float>(rows, 0.0f));
}

// Single-leaf trees put every row in the same leaf, so each term kernel entry is the same
// constant. Double centring removes a constant matrix entirely, leaving zeros within 1e-17.
TEST(TermKernel, ATermOfSingleLeavesContributesNothing) {
  const model::BoostedModel m =
      one_term_model({RegTree::single_leaf(0.5f, 0.0f), RegTree::single_leaf(-0.5f, 0.0f)}, {0});
  const data::DMatrix train = two_columns({1, 0, 2, 0, 3, 0, 4, 0, 5, 0});
  auto part = TermPart::build(m, *m.ebm, 0, train, 1.0);
  ASSERT_TRUE(part) << shown(part);
  std::vector<TermPart> parts;
  parts.push_back(*std::move(part));
  const TermKernel kernel = *TermKernel::make(std::move(parts), 5);
  const Matrix k = *kernel.dense();
  for (double v : k) EXPECT_NEAR(v, 0.0, 1e-17);
}

// Cells are routed by a representative point: slot 0 of a numeric axis as
// -infinity, the unseen slot of a categorical axis as the smallest code that
// is not a category, the missing slot by the default direction.
TEST(TermKernel, CellsReachTheLeavesOfTheirRepresentatives) {
  // A single split on feature 0. The leaf checks below take node 1 as the left child and node 2 as
  // the right.
  const auto numeric = [](float threshold, bool default_left) {
    RegTree t = RegTree::single_leaf(0.0f, 0.0f);
    t.expand(0, NodeSplit::numeric(0, default_left, threshold), 1.0f, 0.0f, -1.0f, 0.0f);
    return t;
  };
  // Codes listed in `left` go left. The default direction is right, which the categorical cases do
  // not rely on.
  const auto categorical = [](std::vector<std::uint32_t> left) {
    RegTree t = RegTree::single_leaf(0.0f, 0.0f);
    t.expand(0, NodeSplit::categorical(0, false, left), 1.0f, 0.0f, -1.0f, 0.0f);
    return t;
  };
  struct Case {
    const char* name;
    std::vector<RegTree> trees;
    std::size_t cell;
    std::vector<bool> left;  // per tree: does the cell reach the left leaf
  };
  std::vector<Case> cases;
  // Thresholds -5 and 2: slots (-inf, -5), [-5, 2), [2, inf), missing.
  cases.push_back({"slot 0 as -infinity", {numeric(-5.0f, false), numeric(2.0f, false)}, 0, {true, true}});
  // Slot 1 is represented by -5, which is not below the first threshold, so it goes right there
  // and left at threshold 2.
  cases.push_back({"slot 1 as the first threshold", {numeric(-5.0f, false), numeric(2.0f, false)}, 1, {false, true}});
  // The missing cell, index 3, follows each tree's default direction: left in the first tree and
  // right in the second.
  cases.push_back({"missing to the default", {numeric(-5.0f, true), numeric(2.0f, false)}, 3, {true, false}});
  // Codes [0, 1, 3]: the unseen slot 3 is code 2, in no left set here.
  cases.push_back({"unseen of [0, 1, 3] as 2", {categorical({0, 3}), categorical({1})}, 3, {false, false}});
  // Cell 2 holds code 3, which the first tree's left set contains.
  cases.push_back({"category 3 of [0, 1, 3]", {categorical({0, 3}), categorical({1})}, 2, {true, false}});
  // Codes [0, 1, 2]: the unseen slot 3 is code 3.
  cases.push_back({"unseen of [0, 1, 2] as 3", {categorical({0, 2}), categorical({1})}, 3, {false, false}});
  // One row of two zeros is all the build needs, since the cases test only routing.
  const data::DMatrix train = two_columns({0, 0});
  for (Case& c : cases) {
    const model::BoostedModel m = one_term_model(std::move(c.trees), {0});
    auto part = TermPart::build(m, *m.ebm, 0, train, 1.0);
    ASSERT_TRUE(part) << c.name << ": " << shown(part);
    for (std::size_t t = 0; t < c.left.size(); ++t) {
      const std::uint32_t leaf = part->leaf_of_cell(t, c.cell);
      // leaf_of_cell returns an index into the grid's leaves; its node field names the tree node
      // reached.
      EXPECT_EQ(part->grid().leaves[leaf].node, c.left[t] ? 1u : 2u) << c.name << " tree " << t;
    }
  }
}

// Covers are 32-bit floats: above 2^24 rows a cover can round above the
// exact count of the rows that reach the leaf, which still covers it.
TEST(TermKernel, CoversAreComparedAtTheirOwnPrecision) {
  const std::uint64_t rows = 16777219;  // rounds up to 16777220 as a 32-bit float
  // The leaf's cover is the row count stored as a float, which exceeds the exact count. The build
  // must accept it as covering.
  const model::BoostedModel m = one_term_model({RegTree::single_leaf(0.0f, static_cast<float>(rows))}, {0});
  const data::DMatrix train = *data::DMatrix::from_dense_vec(std::vector<float>(rows, 0.0f), rows, 1);
  // Guards the premise: the float cover really is above the row count.
  ASSERT_GT(static_cast<double>(static_cast<float>(rows)), static_cast<double>(rows));
  EXPECT_EQ(shown(TermPart::build(m, *m.ebm, 0, train, 1.0)), "ok");
}

// Passing only the first half of the training rows leaves leaves reached by fewer rows than they
// were grown on. Fit refuses this with a message naming the term, and TermPart::build does the
// same for the last term, a pair.
TEST(TermKernel, RowsOtherThanTheTrainingRowsFailTheCoverCheck) {
  const data::DMatrix train = noisy_regression(300, 22);
  const model::BoostedModel m = boulevard_ebm(train, 4, 2);
  const auto& train_x = std::get<data::DenseStorage>(train.storage()).values;
  std::vector<float> half_x(train_x.begin(), train_x.end());
  // Keeps the first 150 rows of four features each, with their labels.
  half_x.resize(150 * 4);
  std::vector<float> half_y(train.labels()->begin(), train.labels()->begin() + 150);
  const data::DMatrix half = training::testing::labelled(half_x, 150, 4, half_y);
  const std::regex main_term(
      "invalid train: a leaf of term \\[\\d\\] was grown on \\d+ rows but only \\d+ of these rows reach it: pass the "
      "rows the model was trained on");
  const std::string error = shown(EbmInference::fit(m, half, NoiseVariance{NoiseVariance::Known{1.0}}, 0, 0));
  EXPECT_TRUE(std::regex_match(error, main_term)) << error;
  // The last term is a pair; the pattern only requires two indices in its name.
  const std::size_t pair = m.ebm->terms.size() - 1;
  const std::string pair_error = shown(TermPart::build(m, *m.ebm, pair, half, k1_of(m)));
  EXPECT_TRUE(std::regex_match(pair_error, std::regex("invalid train: a leaf of term \\[\\d, \\d\\] .*")))
      << pair_error;
}

// For no pairs (one stage) and two pairs (two stages), the fitted norms and term errors must match
// the dense reference within 1e-9 relative. Landmark settings must give exactly the same norms.
TEST(EbmInference, NormsAndCellErrorsEqualADenseComputation) {
  const data::DMatrix train = noisy_regression(200, 23);
  const data::DMatrix query = unlabelled(40, 24);
  const double noise = 0.3;
  for (const std::uint64_t pairs : {0u, 2u}) {
    const model::BoostedModel m = boulevard_ebm(train, 6, pairs);
    ASSERT_EQ(m.ebm->stages()->size(), pairs == 0 ? 1u : 2u);
    const DenseReference want = dense_reference(m, train, query, noise);
    auto exact = EbmInference::fit(m, train, NoiseVariance{NoiseVariance::Known{noise}}, 0, 0);
    ASSERT_TRUE(exact) << shown(exact);
    const std::string what = std::to_string(pairs) + " pairs";
    expect_relative(*exact->prediction_norms(query), want.norms, 1e-9, what);
    for (std::size_t t = 0; t < m.ebm->terms.size(); ++t) {
      expect_relative(*exact->term_standard_errors(t, query), want.term_errors[t], 1e-9,
                      what + ", term " + std::to_string(t));
    }
    // Landmarks choose a Boulevard model's solver; an EBM's solve is exact either way.
    auto landmarks = EbmInference::fit(m, train, NoiseVariance{NoiseVariance::Known{noise}}, 50, 9);
    ASSERT_TRUE(landmarks) << shown(landmarks);
    // EXPECT_EQ on doubles demands identical bits, not closeness.
    EXPECT_EQ(*landmarks->prediction_norms(query), *exact->prediction_norms(query)) << what;
  }
}

// GMRES solves each stage's system as the contraction, its simple reference,
// does, for small and large learning rates.
TEST(EbmInference, GmresAgreesWithTheContraction) {
  const data::DMatrix train = noisy_regression(300, 31);
  for (const double eta : {0.05, 0.5, 1.0}) {
    const model::BoostedModel m = boulevard_ebm(train, 8, 2, {{"eta", eta}});
    const EbmInference inf = *EbmInference::fit(m, train, NoiseVariance{NoiseVariance::Known{1.0}}, 0, 0);
    for (const ebm::Stage& stage : inf.stages()) {
      const std::size_t n = stage.kernel.n_rows(), k = 3;
      std::mt19937_64 gen(7);
      std::normal_distribution<double> normal;
      std::vector<double> vectors(k * n);
      for (double& v : vectors) v = normal(gen);
      // Each vector is shifted to mean zero, into the space the centred kernels act on, whose rows
      // and columns sum to zero.
      for (std::size_t i = 0; i < k; ++i) {
        double mean = 0.0;
        for (std::size_t j = 0; j < n; ++j) mean += vectors[i * n + j] / static_cast<double>(n);
        for (std::size_t j = 0; j < n; ++j) vectors[i * n + j] -= mean;
      }
      // Both solvers work in place; want keeps a copy for the contraction.
      std::vector<double> want = vectors;
      solve_vectors_by_contraction(stage, want, k);
      solve_vectors(stage, vectors, k);
      double diff = 0.0, norm = 0.0;
      for (std::size_t i = 0; i < k * n; ++i) {
        diff += (vectors[i] - want[i]) * (vectors[i] - want[i]);
        norm += want[i] * want[i];
      }
      // Compares the overall 2-norm of the difference against 1e-10 of the reference's norm.
      EXPECT_LE(std::sqrt(diff), 1e-10 * std::sqrt(norm)) << "eta " << eta;
    }
  }
}

TEST(EbmInference, IntervalsBandsAndTheirRefusals) {
  const data::DMatrix train = noisy_regression(200, 25);
  const data::DMatrix query = unlabelled(30, 26);
  const model::BoostedModel m = boulevard_ebm(train, 5, 2);
  const EbmInference inf = *EbmInference::fit(m, train, NoiseVariance{NoiseVariance::Training{}}, 0, 0);
  const double alpha = 0.1;
  // A two-sided interval: alpha 0.1 gives the 0.95 quantile, about 1.645.
  const double z = objective::special::norm_ppf(1.0 - alpha / 2.0);
  const Intervals conf = *inf.confidence_intervals(query, alpha);
  const Intervals pred = *inf.prediction_intervals(query, alpha);
  const std::vector<double> norms = *inf.prediction_norms(query);
  for (std::size_t r = 0; r < query.n_rows(); ++r) {
    const double hc = (conf[r].second - conf[r].first) / 2.0;
    const double hp = (pred[r].second - pred[r].first) / 2.0;
    // The confidence half-width is z * sqrt(sigma^2 * norm).
    EXPECT_NEAR(hc, z * std::sqrt(inf.noise_variance() * norms[r]), 1e-5 * hc);
    // The prediction interval adds the noise itself, so the squared half-widths differ by z^2 *
    // sigma^2.
    EXPECT_NEAR(hp * hp - hc * hc, z * z * inf.noise_variance(), 1e-4 * hp * hp);
  }
  // Bands: the shape of the term with value -/+ z se in every cell.
  const std::size_t pair = m.ebm->terms.size() - 1;
  const TermBands bands = *inf.term_bands(pair, alpha);
  const kelvara::ebm::TermShape shape = *kelvara::ebm::term_shape(m, pair);
  EXPECT_EQ(bands.shape.values, shape.values);
  ASSERT_EQ(bands.standard_errors.size(), shape.values.size());
  std::vector<std::size_t> cells(shape.values.size());
  for (std::size_t c = 0; c < cells.size(); ++c) cells[c] = c;
  // Bands reuse cell_standard_errors over every cell, bit for bit.
  EXPECT_EQ(bands.standard_errors, *inf.cell_standard_errors(pair, cells));
  for (std::size_t c = 0; c < cells.size(); ++c) {
    EXPECT_DOUBLE_EQ(bands.lower[c], shape.values[c] - z * bands.standard_errors[c]);
    EXPECT_DOUBLE_EQ(bands.upper[c], shape.values[c] + z * bands.standard_errors[c]);
  }

  model::BoostedModel classic = m;
  // Dropping the Boulevard settings leaves a classic EBM, refused with the same message as a
  // Boulevard model that is not an EBM.
  classic.ebm->boulevard.reset();
  const std::size_t terms = m.ebm->terms.size();
  const NoiseVariance known{NoiseVariance::Known{1.0}};
  EXPECT_EQ(shown(EbmInference::fit(classic, train, known, 0, 0)),
            "incompatible model for `model`: not a Boulevard EBM: train it with `booster = ebm` and `ebm_boulevard`");
  EXPECT_EQ(shown(EbmInference::fit(testing::boulevard(train, 2), train, known, 0, 0)),
            "incompatible model for `model`: not a Boulevard EBM: train it with `booster = ebm` and `ebm_boulevard`");
  // A term index equal to the term count is the first one out of range.
  const std::string out_of_range =
      "incompatible model for `term`: the model has " + std::to_string(terms) + " terms, got " + std::to_string(terms);
  EXPECT_EQ(shown(inf.term_bands(terms, 0.1)), out_of_range);
  EXPECT_EQ(shown(inf.term_standard_errors(terms, query)), out_of_range);
  EXPECT_EQ(shown(inf.term_bands(0, 0.0)), "invalid parameter `alpha`: must be in (0, 1), got 0");
  EXPECT_EQ(shown(inf.confidence_intervals(query, 1.0)), "invalid parameter `alpha`: must be in (0, 1), got 1");
  // Only the first 30 characters of the cell refusal are compared.
  EXPECT_EQ(shown(inf.cell_standard_errors(0, std::vector<std::size_t>{1u << 30})).substr(0, 30),
            "invalid parameter `cells`: cel");
  // The data checks of every query.
  data::DMatrix copy = testing::features_of(query);
  // Weights of 2 on every row are refused by each query method.
  const data::DMatrix weighted = *std::move(copy).with_weights(std::vector<float>(30, 2.0f));
  const std::string unequal =
      "invalid data: row weights other than 1 are not supported: Boulevard inference assumes equal noise per row";
  EXPECT_EQ(shown(inf.prediction_norms(weighted)), unequal);
  EXPECT_EQ(shown(inf.term_standard_errors(0, weighted)), unequal);
  EXPECT_EQ(shown(inf.prediction_intervals(weighted, 0.1)), unequal);
}

// No row cap (the solve never forms an N x N matrix), and the grid cap bounds
// every term's scratch before a cell is allocated.
TEST(EbmInference, HasNoRowCapAndInheritsTheGridCap) {
  // 8200 training rows with one round and one pair still fit and give finite, positive norms.
  const data::DMatrix train = noisy_regression(8200, 29);
  const model::BoostedModel m = boulevard_ebm(train, 1, 1);
  const NoiseVariance known{NoiseVariance::Known{1.0}};
  const auto fitted = EbmInference::fit(m, train, known, 0, 0);
  ASSERT_TRUE(fitted) << shown(fitted);
  const auto norms = fitted->prediction_norms(unlabelled(3, 30));
  ASSERT_TRUE(norms) << shown(norms);
  for (const double v : *norms) EXPECT_TRUE(std::isfinite(v) && v > 0.0) << v;

  RegTree chain = RegTree::single_leaf(0.0f, 0.0f);
  std::size_t node = 0;
  for (int f = 0; f < 2; ++f) {
    for (int k = 0; k < 4200; ++k) {
      // Each expansion continues from the node in .second of expand's result, adding 4200 distinct
      // thresholds on each feature. That makes 4201 value slots plus the missing slot, 4202 per
      // axis, and 4202^2 = 17,656,804 cells, above the cap of 16,777,216.
      node = chain.expand(node, NodeSplit::numeric(f, true, static_cast<float>(k)), 0.5f, 0.0f, 0.25f, 0.0f).second;
    }
  }
  const model::BoostedModel wide = one_term_model({chain}, {0, 1});
  EXPECT_EQ(shown(EbmInference::fit(wide, two_columns({0, 0}), known, 0, 0)),
            "incompatible model for `term`: term 0 has a 4202 x 4202 grid, more than 16777216 cells");
}

// Norms and the last term's band errors must be identical bit for bit on one and on eight threads,
// with landmarks requested.
TEST(EbmInference, ResultsDoNotDependOnTheThreadCount) {
  const data::DMatrix train = noisy_regression(1500, 27);
  const data::DMatrix query = unlabelled(100, 28);
  const model::BoostedModel m = boulevard_ebm(train, 4, 2);
  std::vector<std::vector<double>> results;
  for (const std::size_t threads : {1u, 8u}) {
    results.push_back(pool::testing::on_threads(threads, [&] {
      const EbmInference inf = *EbmInference::fit(m, train, NoiseVariance{NoiseVariance::Training{}}, 64, 3);
      std::vector<double> out = *inf.prediction_norms(query);
      const std::vector<double> bands = inf.term_bands(m.ebm->terms.size() - 1, 0.2)->standard_errors;
      out.insert(out.end(), bands.begin(), bands.end());
      return out;
    }));
  }
  EXPECT_EQ(results[0], results[1]);
}

// A norm a hair below 0 through rounding, or NaN from a degenerate solve,
// gives a zero standard error and a zero-width confidence interval.
TEST(InferenceIntervals, NormsBelowZeroOrNaNCountAsZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const double norm : {-1e-18, nan}) {
    // A negative or NaN norm gives a standard error of exactly 0, not NaN.
    EXPECT_EQ(standard_error(2.0, norm), 0.0) << norm;
    const std::vector<float> preds = {1.5f};
    const std::vector<double> norms = {norm};
    const Intervals conf = normal_intervals(IntervalFamily::Confidence, preds, norms, 2.0, 0.1);
    // With a zero standard error, the confidence interval collapses to the prediction itself.
    EXPECT_EQ(conf[0], std::make_pair(1.5, 1.5)) << norm;
    const Intervals pred = normal_intervals(IntervalFamily::Prediction, preds, norms, 2.0, 0.1);
    // The prediction half-width then comes from the noise variance 2 alone: z * sqrt(2).
    const double half = objective::special::norm_ppf(0.95) * std::sqrt(2.0);
    EXPECT_NEAR(pred[0].second - 1.5, half, 1e-12) << norm;
  }
  // standard_error is sqrt(sigma^2 * norm): 4 * 0.25 = 1, whose root is 1.
  EXPECT_EQ(standard_error(4.0, 0.25), 1.0);
}

}  // namespace
}  // namespace kelvara::inference
