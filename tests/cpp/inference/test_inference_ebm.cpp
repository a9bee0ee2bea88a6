// Boulevard EBM inference: prediction norms and cell standard errors against
// a dense computation of the stages' kernels (every round's P_r from each
// row's leaves, explicit inverses), the Nystrom solve approaching it, cell
// routing, the cover check, the refusals and the clamping of norms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <regex>
#include <sstream>
#include <vector>

#include "inference/ebm/ebm_inference.hpp"
#include "inference_fixtures.hpp"
#include "linalg/linalg.hpp"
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
using Matrix = std::vector<double>;  // row-major

// A Boulevard EBM over noisy_regression rows; `pairs` pair terms.
model::BoostedModel boulevard_ebm(const data::DMatrix& d, std::uint64_t rounds, std::uint64_t pairs,
                                  nlohmann::json extra = {}) {
  nlohmann::json flat = {
      {"booster", "ebm"}, {"ebm_boulevard", true}, {"ebm_interactions", pairs}, {"max_depth", 2}, {"eta", 0.5},
      {"subsample", 0.8}, {"lambda", 1.5}};
  for (const auto& [k, v] : extra.items()) flat[k] = v;
  auto m = training::train(training::testing::params(flat), d, rounds);
  EXPECT_TRUE(m) << (m ? "" : m.error().display());
  return m ? *std::move(m) : model::BoostedModel{};
}

// (A + rho I)^-1 by Gauss-Jordan elimination with partial pivoting.
Matrix inverse(Matrix a, std::size_t n, double rho) {
  for (std::size_t i = 0; i < n; ++i) a[i * n + i] += rho;
  Matrix inv(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) inv[i * n + i] = 1.0;
  for (std::size_t c = 0; c < n; ++c) {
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
      a[c * n + j] /= d;
      inv[c * n + j] /= d;
    }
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

// (G + lambda I)^-1 on the span of the positive semidefinite G, zero on its
// null space (where G's eigenvalues are below 1e-9 of its largest), through
// G's eigenvectors by cyclic Jacobi rotations: right for every lambda >= 0,
// where the plain inverse of G + lambda I grows as 1/lambda.
Matrix span_inverse(Matrix g, std::size_t n, double lambda) {
  Matrix v(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) v[i * n + i] = 1.0;
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0.0, all = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) (i == j ? all : off) += g[i * n + j] * g[i * n + j];
    }
    if (off <= 1e-30 * (all + off)) break;
    for (std::size_t p = 0; p < n; ++p) {
      for (std::size_t q = p + 1; q < n; ++q) {
        if (g[p * n + q] == 0.0) continue;
        const double theta = (g[q * n + q] - g[p * n + p]) / (2.0 * g[p * n + q]);
        const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
        for (std::size_t k = 0; k < n; ++k) {  // G J
          const double a = g[k * n + p], b = g[k * n + q];
          g[k * n + p] = c * a - s * b;
          g[k * n + q] = s * a + c * b;
        }
        for (std::size_t k = 0; k < n; ++k) {  // J^T G J
          const double a = g[p * n + k], b = g[q * n + k];
          g[p * n + k] = c * a - s * b;
          g[q * n + k] = s * a + c * b;
        }
        for (std::size_t k = 0; k < n; ++k) {
          const double a = v[k * n + p], b = v[k * n + q];
          v[k * n + p] = c * a - s * b;
          v[k * n + q] = s * a + c * b;
        }
      }
    }
  }
  double largest = 0.0;
  for (std::size_t i = 0; i < n; ++i) largest = std::max(largest, g[i * n + i]);
  Matrix out(n * n, 0.0);
  for (std::size_t e = 0; e < n; ++e) {
    const double value = g[e * n + e];
    if (value <= 1e-9 * largest) continue;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) out[i * n + j] += v[i * n + e] * v[j * n + e] / (value + lambda);
    }
  }
  return out;
}

// At lambda 0 a round keeps the leaves that greedy pivoting finds independent
// (which leaves its projection as it is) and fits on them alone: G's inverse
// over those leaves, zero at the others.
Matrix kept_inverse(const Matrix& g, std::size_t n) {
  const std::vector<std::size_t> kept = linalg::pivoted_cholesky(g, n).pivots;
  const std::size_t k = kept.size();
  Matrix block(k * k);
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < k; ++j) block[i * k + j] = g[kept[i] * n + kept[j]];
  }
  const Matrix inv = inverse(block, k, 0.0);
  Matrix out(n * n, 0.0);
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < k; ++j) out[kept[i] * n + kept[j]] = inv[i * k + j];
  }
  return out;
}

// a (p x r) times b (r x k).
Matrix times(const Matrix& a, const Matrix& b, std::size_t p, std::size_t r, std::size_t k) {
  Matrix out(p * k, 0.0);
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t l = 0; l < r; ++l) {
      const double f = a[i * r + l];
      for (std::size_t j = 0; j < k; ++j) out[i * k + j] += f * b[l * k + j];
    }
  }
  return out;
}

Matrix transposed(const Matrix& a, std::size_t p, std::size_t k) {
  Matrix out(p * k);
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t j = 0; j < k; ++j) out[j * p + i] = a[i * k + j];
  }
  return out;
}

// One stage straight from every row's leaves: per round r, L_r the centred
// leaf indicators of the round's trees over the training rows and
// H_r = L_r^T L_r + lambda I; K = (1/R) sum L_r H_r^-1 L_r^T, and a query's
// column (1/R) sum L_r H_r^-1 l_r(x), of all its leaves and of each term's.
// H_r^-1 is taken on L_r^T L_r's span: every use multiplies it by L_r on one
// side, which maps the rest to zero. At lambda 0 it is the inverse on the
// leaves that the round's fit keeps.
struct DenseStage {
  Matrix kernel;                     // N x N
  Matrix columns;                    // Q x N
  std::vector<Matrix> term_columns;  // per term of the stage: Q x N
};

DenseStage dense_stage(const model::BoostedModel& m, const kelvara::model::Stage& stage, const model::LeafArray& tl,
                       const model::LeafArray& ql) {
  const std::size_t n = tl.rows, q = ql.rows, terms = stage.term_end - stage.term_begin;
  const double lambda = m.ebm->boulevard->reg_lambda;
  const double share = 1.0 / static_cast<double>(stage.rounds);
  DenseStage out{Matrix(n * n, 0.0), Matrix(q * n, 0.0), std::vector<Matrix>(terms, Matrix(q * n, 0.0))};
  for (std::size_t r = 0; r < stage.rounds; ++r) {
    // The round's leaves, tree after tree in node order.
    std::vector<std::vector<std::size_t>> number(terms);
    std::vector<std::size_t> first(terms + 1, 0);
    for (std::size_t k = 0; k < terms; ++k) {
      const RegTree& tree = m.trees()[stage.tree_begin + r * terms + k];
      number[k].assign(tree.nodes.size(), 0);
      std::size_t leaves = 0;
      for (std::size_t j = 0; j < tree.nodes.size(); ++j) {
        if (tree.nodes[j].is_leaf()) number[k][j] = leaves++;
      }
      first[k + 1] = first[k] + leaves;
    }
    const std::size_t d = first[terms], tree0 = stage.tree_begin + r * terms;
    // The indicators of every term's leaves, or of term `only`'s, less the
    // leaves' shares of the training rows.
    std::vector<double> shares(d, 0.0);
    const auto centred = [&](const model::LeafArray& la, std::size_t only) {
      Matrix z(la.rows * d, 0.0);
      for (std::size_t i = 0; i < la.rows; ++i) {
        for (std::size_t k = 0; k < terms; ++k) {
          if (only < terms && k != only) continue;
          z[i * d + first[k] + number[k][la.ids[i * la.trees + tree0 + k]]] = 1.0;
          for (std::size_t a = first[k]; a < first[k + 1]; ++a) z[i * d + a] -= shares[a];
        }
      }
      return z;
    };
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t k = 0; k < terms; ++k) {
        shares[first[k] + number[k][tl.ids[i * tl.trees + tree0 + k]]] += 1.0 / static_cast<double>(n);
      }
    }
    const Matrix l = centred(tl, terms);
    const Matrix lt = transposed(l, n, d);
    // G = L^T L from the leaves' whole-number co-counts, in the round fit's
    // own arithmetic: at lambda 0 its pivots, near ties included, are the fit's.
    std::vector<double> counts(d, 0.0);
    Matrix g(d * d, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t k = 0; k < terms; ++k) {
        const std::size_t a = first[k] + number[k][tl.ids[i * tl.trees + tree0 + k]];
        counts[a] += 1.0;
        for (std::size_t k2 = 0; k2 < terms; ++k2)
          g[a * d + first[k2] + number[k2][tl.ids[i * tl.trees + tree0 + k2]]] += 1.0;
      }
    }
    for (std::size_t a = 0; a < d; ++a) {
      for (std::size_t b = 0; b < d; ++b) g[a * d + b] -= counts[a] * counts[b] / static_cast<double>(n);
    }
    const Matrix hinv = lambda > 0.0 ? span_inverse(g, d, lambda) : kept_inverse(g, d);
    const Matrix lh = times(l, hinv, n, d, d);  // N x D
    const Matrix p = times(lh, lt, n, d, n);
    for (std::size_t i = 0; i < n * n; ++i) out.kernel[i] += share * p[i];
    const Matrix lht = transposed(lh, n, d);
    const auto add_columns = [&](Matrix& into, std::size_t only) {
      const Matrix c = times(centred(ql, only), lht, q, d, n);
      for (std::size_t i = 0; i < q * n; ++i) into[i] += share * c[i];
    };
    add_columns(out.columns, terms);
    for (std::size_t k = 0; k < terms; ++k) add_columns(out.term_columns[k], k);
  }
  return out;
}

// The dense reference of the whole inference over `query`.
struct DenseReference {
  std::vector<double> norms;                     // per query row
  std::vector<std::vector<double>> term_errors;  // per term, per query row
};

DenseReference dense_reference(const model::BoostedModel& m, const data::DMatrix& train, const data::DMatrix& query,
                               double noise_variance) {
  const double eta = m.ebm->boulevard->learning_rate, rho = 1.0 / eta, s = (1.0 + eta) / eta;
  const std::size_t n = train.n_rows(), q = query.n_rows();
  const model::LeafArray tl = *predict_leaf_all(m, train);
  const model::LeafArray ql = *predict_leaf_all(m, query);
  const std::vector<kelvara::model::Stage> stages = *m.ebm->stages();
  std::vector<DenseStage> dense;
  std::vector<Matrix> solved;  // (K_g + rho I)^-1
  for (const auto& stage : stages) {
    dense.push_back(dense_stage(m, stage, tl, ql));
    solved.push_back(inverse(dense.back().kernel, n, rho));
  }
  const auto solve = [&](std::size_t g, const Matrix& columns, std::size_t r) {
    const Matrix column(columns.begin() + static_cast<std::ptrdiff_t>(r * n),
                        columns.begin() + static_cast<std::ptrdiff_t>((r + 1) * n));
    return times(solved[g], column, n, n, 1);
  };
  // F(v) = v - s (K_0 + rho I)^-1 K_0 v.
  const auto carry = [&](Matrix v) {
    const Matrix z = times(solved[0], times(dense[0].kernel, v, n, n, 1), n, n, 1);
    for (std::size_t j = 0; j < n; ++j) v[j] -= s * z[j];
    return v;
  };
  DenseReference out{std::vector<double>(q), std::vector<std::vector<double>>(m.ebm->terms.size())};
  for (std::size_t r = 0; r < q; ++r) {
    std::vector<double> total(n, 0.0);
    for (std::size_t g = 0; g < stages.size(); ++g) {
      Matrix u = solve(g, dense[g].columns, r);
      if (g > 0) u = carry(u);
      for (std::size_t j = 0; j < n; ++j) total[j] += u[j];
      for (std::size_t t = stages[g].term_begin; t < stages[g].term_end; ++t) {
        Matrix ut = solve(g, dense[g].term_columns[t - stages[g].term_begin], r);
        if (g > 0) ut = carry(ut);
        double sq = 0.0;
        for (const double v : ut) sq += v * v;
        out.term_errors[t].push_back(s * std::sqrt(noise_variance * sq));
      }
    }
    double sq = 0.0;
    for (const double v : total) sq += v * v;
    out.norms[r] = 1.0 / static_cast<double>(n) + s * s * sq;
  }
  return out;
}

double worst_relative(std::span<const double> got, std::span<const double> want) {
  double worst = 0.0;
  for (std::size_t i = 0; i < got.size(); ++i)
    worst = std::max(worst, std::fabs(got[i] - want[i]) / std::fabs(want[i]));
  return worst;
}

void expect_relative(std::span<const double> got, std::span<const double> want, double tolerance,
                     const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], tolerance * std::fabs(want[i])) << what << " at " << i;
  }
}

// A model of one term over two features, from hand-made trees.
model::BoostedModel one_term_model(std::vector<RegTree> trees, std::vector<std::uint32_t> features) {
  model::BoostedModel m;
  m.base_score = {0.0f};
  m.n_features = 2;
  std::vector<std::uint32_t> tree_terms;
  for (RegTree& t : trees) {
    m.push_tree_weighted(std::move(t), 1.0f);
    tree_terms.push_back(0);
  }
  m.ebm = kelvara::model::EbmInfo{{features}, tree_terms, {0.0}, kelvara::model::EbmBoulevard{}};
  return m;
}

data::DMatrix two_columns(std::vector<float> values) {
  const std::uint64_t rows = values.size() / 2;
  return training::testing::labelled(std::move(values), rows, 2, std::vector<float>(rows, 0.0f));
}

// A single leaf's centred indicator is zero: its rounds map every residual
// to zero, so predictions weigh the labels by the intercept's 1/N alone.
TEST(TermPart, ATermOfSingleLeavesContributesNothing) {
  const model::BoostedModel m =
      one_term_model({RegTree::single_leaf(0.5f, 0.0f), RegTree::single_leaf(-0.5f, 0.0f)}, {0});
  const data::DMatrix train = two_columns({1, 0, 2, 0, 3, 0, 4, 0, 5, 0});
  for (const std::uint64_t landmarks : {0u, 3u}) {
    const auto inf = EbmInference::fit(m, train, NoiseVariance{NoiseVariance::Known{1.0}}, landmarks, 1);
    ASSERT_TRUE(inf) << shown(inf);
    const std::vector<double> norms = *inf->prediction_norms(train);
    const std::vector<double> errors = *inf->term_standard_errors(0, train);
    for (const double v : norms) EXPECT_NEAR(v, 0.2, 1e-15);
    for (const double v : errors) EXPECT_EQ(v, 0.0);
  }
}

// Cells are routed by a representative point: slot 0 of a numeric axis as
// -infinity, the unseen slot of a categorical axis as the smallest code that
// is not a category, the missing slot by the default direction.
TEST(TermPart, CellsReachTheLeavesOfTheirRepresentatives) {
  const auto numeric = [](float threshold, bool default_left) {
    RegTree t = RegTree::single_leaf(0.0f, 0.0f);
    t.expand(0, NodeSplit::numeric(0, default_left, threshold), 1.0f, 0.0f, -1.0f, 0.0f);
    return t;
  };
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
  cases.push_back({"slot 1 as the first threshold", {numeric(-5.0f, false), numeric(2.0f, false)}, 1, {false, true}});
  cases.push_back({"missing to the default", {numeric(-5.0f, true), numeric(2.0f, false)}, 3, {true, false}});
  // Codes [0, 1, 3]: the unseen slot 3 is code 2, in no left set here.
  cases.push_back({"unseen of [0, 1, 3] as 2", {categorical({0, 3}), categorical({1})}, 3, {false, false}});
  cases.push_back({"category 3 of [0, 1, 3]", {categorical({0, 3}), categorical({1})}, 2, {true, false}});
  // Codes [0, 1, 2]: the unseen slot 3 is code 3.
  cases.push_back({"unseen of [0, 1, 2] as 3", {categorical({0, 2}), categorical({1})}, 3, {false, false}});
  const data::DMatrix train = two_columns({0, 0});
  for (Case& c : cases) {
    const model::BoostedModel m = one_term_model(std::move(c.trees), {0});
    auto part = TermPart::build(m, *m.ebm, 0, train);
    ASSERT_TRUE(part) << c.name << ": " << shown(part);
    for (std::size_t t = 0; t < c.left.size(); ++t) {
      const std::uint32_t leaf = part->leaf_of_cell(t, c.cell);
      EXPECT_EQ(part->grid().leaves[leaf].node, c.left[t] ? 1u : 2u) << c.name << " tree " << t;
    }
  }
}

// Covers are 32-bit floats: above 2^24 rows a cover can round above the
// exact count of the rows that reach the leaf, which still covers it.
TEST(TermPart, CoversAreComparedAtTheirOwnPrecision) {
  const std::uint64_t rows = 16777219;  // rounds up to 16777220 as a 32-bit float
  const model::BoostedModel m = one_term_model({RegTree::single_leaf(0.0f, static_cast<float>(rows))}, {0});
  const data::DMatrix train = *data::DMatrix::from_dense_vec(std::vector<float>(rows, 0.0f), rows, 1);
  ASSERT_GT(static_cast<double>(static_cast<float>(rows)), static_cast<double>(rows));
  EXPECT_EQ(shown(TermPart::build(m, *m.ebm, 0, train)), "ok");
}

TEST(TermPart, RowsOtherThanTheTrainingRowsFailTheCoverCheck) {
  const data::DMatrix train = noisy_regression(300, 22);
  const model::BoostedModel m = boulevard_ebm(train, 4, 2);
  const auto& train_x = std::get<data::DenseStorage>(train.storage()).values;
  std::vector<float> half_x(train_x.begin(), train_x.end());
  half_x.resize(150 * 4);
  std::vector<float> half_y(train.labels()->begin(), train.labels()->begin() + 150);
  const data::DMatrix half = training::testing::labelled(half_x, 150, 4, half_y);
  const std::regex main_term(
      "invalid train: a leaf of term \\[\\d\\] was grown on \\d+ rows but only \\d+ of these rows reach it: pass the "
      "rows the model was trained on");
  const std::string error = shown(EbmInference::fit(m, half, NoiseVariance{NoiseVariance::Known{1.0}}, 0, 0));
  EXPECT_TRUE(std::regex_match(error, main_term)) << error;
  const std::size_t pair = m.ebm->terms.size() - 1;
  const std::string pair_error = shown(TermPart::build(m, *m.ebm, pair, half));
  EXPECT_TRUE(std::regex_match(pair_error, std::regex("invalid train: a leaf of term \\[\\d, \\d\\] .*")))
      << pair_error;
}

// The exact solve's prediction norms and term standard errors over `query`
// against the dense reference, within a relative `tolerance`.
void expect_dense_answer(const model::BoostedModel& m, const data::DMatrix& train, const data::DMatrix& query,
                         double tolerance, const std::string& what) {
  const double noise = 0.3;
  const DenseReference want = dense_reference(m, train, query, noise);
  auto exact = EbmInference::fit(m, train, NoiseVariance{NoiseVariance::Known{noise}}, 0, 0);
  ASSERT_TRUE(exact) << what << ": " << shown(exact);
  expect_relative(*exact->prediction_norms(query), want.norms, tolerance, what);
  for (std::size_t t = 0; t < m.ebm->terms.size(); ++t) {
    expect_relative(*exact->term_standard_errors(t, query), want.term_errors[t], tolerance,
                    what + ", term " + std::to_string(t));
  }
}

// Both stages, two learning rates and two penalties, each stage solved on its
// basis (the main terms on their cells, the pairs on their leaves) or, with
// more basis vectors than rows, on the rows.
TEST(EbmInference, NormsAndCellErrorsEqualADenseComputation) {
  const data::DMatrix query = unlabelled(30, 24);
  struct Case {
    std::uint64_t rows, rounds, pairs;
    double eta, lambda;
  };
  for (const Case c :
       {Case{160, 6, 0, 0.5, 1.5}, Case{160, 6, 2, 0.3, 1.0}, Case{160, 6, 2, 1.0, 0.1}, Case{50, 30, 2, 0.5, 1.0}}) {
    const data::DMatrix train = noisy_regression(c.rows, 23);
    const model::BoostedModel m = boulevard_ebm(train, c.rounds, c.pairs, {{"eta", c.eta}, {"lambda", c.lambda}});
    ASSERT_EQ(m.ebm->stages()->size(), c.pairs == 0 ? 1u : 2u);
    expect_dense_answer(
        m, train, query, 1e-10,
        std::to_string(c.rows) + " rows, " + std::to_string(c.pairs) + " pairs, eta " + std::to_string(c.eta));
  }
}

// A centred tree's leaves always sum to zero, so each round's H_r = L_r^T L_r
// + lambda I has an inverse of size 1/lambda that no row reaches; with copies
// of a feature, leaves of different trees can cancel too. Every ridge down to
// 0 gives the dense answer, on one stage and on two.
TEST(EbmInference, EveryRidgeDownToZeroGivesTheDenseAnswer) {
  const data::DMatrix query = unlabelled(30, 24);
  const data::DMatrix plain = noisy_regression(160, 23);
  // Feature 1 a copy of feature 0.
  const auto& values = std::get<data::DenseStorage>(plain.storage()).values;
  std::vector<float> copied(values.begin(), values.end());
  for (std::size_t r = 0; r < 160; ++r) copied[r * 4 + 1] = copied[r * 4];
  const data::DMatrix copies = training::testing::labelled(copied, 160, 4, *plain.labels());
  for (const double lambda : {0.0, 1e-14, 1e-9, 1e-7, 1e-5, 1e-3, 1.0}) {
    for (const std::uint64_t pairs : {0u, 2u}) {
      for (const data::DMatrix* train : {&plain, &copies}) {
        const model::BoostedModel m = boulevard_ebm(*train, 6, pairs, {{"lambda", lambda}});
        expect_dense_answer(m, *train, query, 1e-9,
                            "lambda " + (std::ostringstream() << lambda).str() + ", " + std::to_string(pairs) +
                                " pairs" + (train == &copies ? ", a copied feature" : ""));
      }
    }
  }
}

// Landmarks choose a Nystrom solve, which comes nearer the exact one as they
// grow and meets it once every training row is a candidate.
TEST(EbmInference, NystromApproachesTheExactSolve) {
  const data::DMatrix train = noisy_regression(300, 33);
  const data::DMatrix query = unlabelled(40, 34);
  const model::BoostedModel m = boulevard_ebm(train, 8, 2);
  const NoiseVariance known{NoiseVariance::Known{1.0}};
  const std::vector<double> exact = *EbmInference::fit(m, train, known, 0, 0)->prediction_norms(query);
  std::vector<double> errors;
  for (const std::uint64_t landmarks : {10u, 60u, 300u}) {
    auto nystrom = EbmInference::fit(m, train, known, landmarks, 5);
    ASSERT_TRUE(nystrom) << shown(nystrom);
    errors.push_back(worst_relative(*nystrom->prediction_norms(query), exact));
  }
  EXPECT_GT(errors[0], errors[1]);
  EXPECT_GT(errors[1], errors[2]);
  EXPECT_LT(errors[2], 1e-6);
  EXPECT_EQ(shown(EbmInference::fit(m, noisy_regression(9000, 35), known, 9000, 5)).substr(0, 70),
            "invalid parameter `solver`: the Nystrom solver picks its landmarks amo");
}

TEST(EbmInference, IntervalsBandsAndTheirRefusals) {
  const data::DMatrix train = noisy_regression(200, 25);
  const data::DMatrix query = unlabelled(30, 26);
  const model::BoostedModel m = boulevard_ebm(train, 5, 2);
  const EbmInference inf = *EbmInference::fit(m, train, NoiseVariance{NoiseVariance::Training{}}, 0, 0);
  const double alpha = 0.1;
  const double z = objective::special::norm_ppf(1.0 - alpha / 2.0);
  const Intervals conf = *inf.confidence_intervals(query, alpha);
  const Intervals pred = *inf.prediction_intervals(query, alpha);
  const std::vector<double> norms = *inf.prediction_norms(query);
  for (std::size_t r = 0; r < query.n_rows(); ++r) {
    const double hc = (conf[r].second - conf[r].first) / 2.0;
    const double hp = (pred[r].second - pred[r].first) / 2.0;
    EXPECT_NEAR(hc, z * std::sqrt(inf.noise_variance() * norms[r]), 1e-5 * hc);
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
  EXPECT_EQ(bands.standard_errors, *inf.cell_standard_errors(pair, cells));
  // Many cells go through the term's basis at once, a few one by one.
  for (std::size_t c = 0; c < cells.size(); c += 7) {
    const double one = inf.cell_standard_errors(pair, std::vector<std::size_t>{c})->front();
    EXPECT_NEAR(one, bands.standard_errors[c], 1e-10 * one) << c;
  }
  for (std::size_t c = 0; c < cells.size(); ++c) {
    EXPECT_DOUBLE_EQ(bands.lower[c], shape.values[c] - z * bands.standard_errors[c]);
    EXPECT_DOUBLE_EQ(bands.upper[c], shape.values[c] + z * bands.standard_errors[c]);
  }

  model::BoostedModel classic = m;
  classic.ebm->boulevard.reset();
  const std::size_t terms = m.ebm->terms.size();
  const NoiseVariance known{NoiseVariance::Known{1.0}};
  EXPECT_EQ(shown(EbmInference::fit(classic, train, known, 0, 0)),
            "incompatible model for `model`: not a Boulevard EBM: train it with `booster = ebm` and `ebm_boulevard`");
  EXPECT_EQ(shown(EbmInference::fit(testing::boulevard(train, 2), train, known, 0, 0)),
            "incompatible model for `model`: not a Boulevard EBM: train it with `booster = ebm` and `ebm_boulevard`");
  const std::string out_of_range =
      "incompatible model for `term`: the model has " + std::to_string(terms) + " terms, got " + std::to_string(terms);
  EXPECT_EQ(shown(inf.term_bands(terms, 0.1)), out_of_range);
  EXPECT_EQ(shown(inf.term_standard_errors(terms, query)), out_of_range);
  EXPECT_EQ(shown(inf.term_bands(0, 0.0)), "invalid parameter `alpha`: must be in (0, 1), got 0");
  EXPECT_EQ(shown(inf.confidence_intervals(query, 1.0)), "invalid parameter `alpha`: must be in (0, 1), got 1");
  EXPECT_EQ(shown(inf.cell_standard_errors(0, std::vector<std::size_t>{1u << 30})).substr(0, 30),
            "invalid parameter `cells`: cel");
  // The data checks of every query.
  data::DMatrix copy = testing::features_of(query);
  const data::DMatrix weighted = *std::move(copy).with_weights(std::vector<float>(30, 2.0f));
  const std::string unequal =
      "invalid data: row weights other than 1 are not supported: Boulevard inference assumes equal noise per row";
  EXPECT_EQ(shown(inf.prediction_norms(weighted)), unequal);
  EXPECT_EQ(shown(inf.term_standard_errors(0, weighted)), unequal);
  EXPECT_EQ(shown(inf.prediction_intervals(weighted, 0.1)), unequal);
}

// No row cap (the solve never forms an N x N matrix); the grid cap bounds
// every term's grid and the basis cap the exact solve's matrices, both before
// they are allocated.
TEST(EbmInference, HasNoRowCapAndInheritsTheGridCap) {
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
      node = chain.expand(node, NodeSplit::numeric(f, true, static_cast<float>(k)), 0.5f, 0.0f, 0.25f, 0.0f).second;
    }
  }
  const model::BoostedModel wide = one_term_model({chain}, {0, 1});
  EXPECT_EQ(shown(EbmInference::fit(wide, two_columns({0, 0}), known, 0, 0)),
            "incompatible model for `term`: term 0 has a 4202 x 4202 grid, more than 16777216 cells");

  // One feature cut 9,000 times (9,001 leaves, 9,002 cells) over 9,000 rows:
  // fewer rows than basis vectors, still more than the exact solve takes.
  RegTree long_chain = RegTree::single_leaf(0.0f, 0.0f);
  node = 0;
  for (int k = 0; k < 9000; ++k) {
    node = long_chain.expand(node, NodeSplit::numeric(0, true, static_cast<float>(k)), 0.5f, 0.0f, 0.25f, 0.0f).second;
  }
  const model::BoostedModel deep = one_term_model({long_chain}, {0});
  EXPECT_EQ(shown(EbmInference::fit(deep, two_columns(std::vector<float>(18000, 0.0f)), known, 0, 0)),
            "invalid parameter `landmarks`: the exact solve works on the training rows or on the terms' cells and "
            "leaves, whichever are fewer per stage: 9000 here, at most 8192; pass a count of landmark rows for a "
            "Nystrom solve");
}

TEST(EbmInference, ResultsDoNotDependOnTheThreadCount) {
  const data::DMatrix train = noisy_regression(1500, 27);
  const data::DMatrix query = unlabelled(100, 28);
  const model::BoostedModel m = boulevard_ebm(train, 4, 2);
  for (const std::uint64_t landmarks : {0u, 64u}) {
    std::vector<std::vector<double>> results;
    for (const std::size_t threads : {1u, 8u}) {
      results.push_back(pool::testing::on_threads(threads, [&] {
        const EbmInference inf = *EbmInference::fit(m, train, NoiseVariance{NoiseVariance::Training{}}, landmarks, 3);
        std::vector<double> out = *inf.prediction_norms(query);
        const std::vector<double> bands = inf.term_bands(m.ebm->terms.size() - 1, 0.2)->standard_errors;
        out.insert(out.end(), bands.begin(), bands.end());
        return out;
      }));
    }
    EXPECT_EQ(results[0], results[1]) << landmarks << " landmarks";
  }
}

// A norm a hair below 0 through rounding, or NaN from a degenerate solve,
// gives a zero standard error and a zero-width confidence interval.
TEST(InferenceIntervals, NormsBelowZeroOrNaNCountAsZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const double norm : {-1e-18, nan}) {
    EXPECT_EQ(standard_error(2.0, norm), 0.0) << norm;
    const std::vector<float> preds = {1.5f};
    const std::vector<double> norms = {norm};
    const Intervals conf = normal_intervals(IntervalFamily::Confidence, preds, norms, 2.0, 0.1);
    EXPECT_EQ(conf[0], std::make_pair(1.5, 1.5)) << norm;
    const Intervals pred = normal_intervals(IntervalFamily::Prediction, preds, norms, 2.0, 0.1);
    const double half = objective::special::norm_ppf(0.95) * std::sqrt(2.0);
    EXPECT_NEAR(pred[0].second - 1.5, half, 1e-12) << norm;
  }
  EXPECT_EQ(standard_error(4.0, 0.25), 1.0);
}

}  // namespace
}  // namespace kelvara::inference
