// The multi-output tree builder against a brute-force grower written from the
// growth rules: every node's histogram summed straight from its rows, its split
// found by the written-out joint search, a plain queue, the expansion with its
// monotone repair and bounds, and the leaf vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "config/params.hpp"
#include "hist_fixtures.hpp"
#include "multi_fixtures.hpp"
#include "thread_fixtures.hpp"
#include "training/builder_settings.hpp"
#include "tree/builder/multi/grow.hpp"
#include "tree/builder/split.hpp"
#include "tree_fixtures.hpp"

namespace kelvara::tree::builder::multi {
namespace {

using kelvara::tree::testing::expect_same_tree;
using kelvara::tree::testing::index_of;
using testing::Fixture;
using testing::Ref;

// The lowest and highest floats serve as a node's open lower and upper weight bounds, so a fresh
// bound never clamps a weight.
constexpr float kLowest = std::numeric_limits<float>::lowest();
constexpr float kHighest = std::numeric_limits<float>::max();

// Scans row r's stored bins and returns the first that lies in feature f's range [cut_ptrs[f],
// cut_ptrs[f+1]); a row that stores no bin of f gets nullopt, which the partition in expand treats
// as a missing value.
std::optional<std::uint32_t> bin_or_missing(const data::GHistIndex& ix, std::uint32_t r, std::uint32_t f) {
  for (std::uint64_t k = ix.row_ptr[r]; k < ix.row_ptr[r + 1]; ++k) {
    if (ix.index[k] >= ix.cuts.cut_ptrs[f] && ix.index[k] < ix.cuts.cut_ptrs[f + 1]) return ix.index[k];
  }
  return std::nullopt;
}

// Both the builder under test and the reference grower return this pair, so expect_same can
// compare trees and per-leaf row lists field by field.
struct Grown {
  RegTree tree;
  std::vector<LeafRows> leaves;
};

// Growth as the rules state it, with a batch cap of `cap` nodes per depth.
class ReferenceGrower {
 public:
  // K_ is the number of split outputs. bounded_ is set only when some monotone entry is nonzero;
  // while it is false, weights are never clamped to node bounds and search passes no bounds to the
  // joint search.
  ReferenceGrower(const data::GHistIndex& ix, const BuilderSettings& cfg, const MultiGradients& g, std::size_t cap)
      : ix_(ix), cfg_(cfg), g_(g), K_(g.split_outputs), cap_(cap) {
    bounded_ = std::ranges::any_of(cfg.monotone, [](std::int8_t s) { return s != 0; });
  }

  // Sums each output's gradients over the given rows for the root, and uses the total hessian over
  // all outputs as the root cover. The leaf width is K_ unless separate leaf gradients are
  // present. Every per-node array starts with the single root entry and is indexed by node id.
  Grown grow(std::span<const std::uint32_t> rows, ColumnSampler& sampler) {
    std::vector<GradStats> root(K_);
    for (const std::uint32_t r : rows) {
      // Split gradients are row-major, so output k of row r sits at r*K_+k.
      for (std::uint32_t k = 0; k < K_; ++k) root[k].add(g_.split[r * K_ + k]);
    }
    float cover = 0.0f;
    for (const GradStats& s : root) cover += static_cast<float>(s.sum_hess);
    const std::uint32_t k_leaf = g_.leaf.empty() ? K_ : g_.leaf_outputs;
    // Leaves start at zero here; their real vectors are written once growth ends.
    tree_ = RegTree::single_leaf(0.0f, cover, k_leaf);
    lower_.assign(1, std::vector<float>(K_, kLowest));
    upper_.assign(1, std::vector<float>(K_, kHighest));
    sums_ = {root};
    weights_.assign(1, std::vector<float>(K_));
    for (std::uint32_t k = 0; k < K_; ++k) weights_[0][k] = weight(0, root[k], cfg_.weights.alpha, cfg_.weights.lambda);
    scores_ = {score(0)};
    std::vector<Open> queue;
    // The root searches before anything else, using the sampler's depth-0 draw. The builder and
    // this grower each own an identically seeded sampler, so their draws stay equal only if both
    // make them in the same order.
    queue.push_back(Open{{rows.begin(), rows.end()}, 0, 0, 0, std::nullopt, {}});
    queue[0].best = search(queue[0], sampler.sample(0));
    std::vector<LeafRows> leaves;
    std::uint64_t num_leaves = 1;
    const std::uint64_t max_depth = cfg_.growth.max_depth, max_leaves = cfg_.growth.max_leaves;
    // A node may split when its gain exceeds 1e-6 and reaches gamma, and when neither the depth
    // limit nor the leaf limit is hit, with zero meaning no limit. Because `>=` is used, a gain
    // exactly equal to gamma still splits. num_leaves is captured by reference, so each acceptance
    // in a batch tightens the check for the next entry.
    const auto may_split = [&](const Open& e) {
      return e.best.gain > 1e-6f && e.best.gain >= static_cast<float>(cfg_.growth.gamma) &&
             (max_depth == 0 || e.depth != max_depth) && (max_leaves == 0 || num_leaves != max_leaves);
    };
    for (;;) {
      // The batch.
      std::vector<Open> batch;
      // Best-first growth takes exactly one node per pass: the highest gain, with ties going to
      // the smaller order key and then to the earlier queue position.
      if (!queue.empty() && cfg_.growth.kind == config::GrowPolicy::Lossguide) {
        std::size_t at = 0;
        for (std::size_t i = 1; i < queue.size(); ++i) {
          if (queue[i].best.gain > queue[at].best.gain ||
              (queue[i].best.gain == queue[at].best.gain && queue[i].order < queue[at].order)) {
            at = i;
          }
        }
        Open e = std::move(queue[at]);
        queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(at));
        if (may_split(e)) {
          // Splitting turns one leaf into two, so the leaf count rises by one at acceptance,
          // before the children exist.
          ++num_leaves;
          batch.push_back(std::move(e));
        } else {
          // A node that may not split becomes a leaf carrying its rows, and it is never searched
          // again.
          leaves.push_back({std::move(e.rows), static_cast<std::uint32_t>(e.node)});
        }
      } else if (!queue.empty()) {
        // Level growth sorts by order key, with the stable sort keeping siblings, which share one
        // key, in the order they were pushed. The front node's depth sets the batch. The loop
        // stops at a node of another depth or at cap_, and any nodes of that depth left over wait
        // for the next pass.
        std::ranges::stable_sort(queue, {}, &Open::order);
        const std::uint64_t d = queue.front().depth;
        while (!queue.empty() && queue.front().depth == d && batch.size() < cap_) {
          Open e = std::move(queue.front());
          queue.erase(queue.begin());
          if (may_split(e)) {
            ++num_leaves;
            batch.push_back(std::move(e));
          } else {
            leaves.push_back({std::move(e.rows), static_cast<std::uint32_t>(e.node)});
          }
        }
      }
      // An empty batch ends growth even when deeper nodes are still queued; those become leaves
      // below, which is what the batch-cap test relies on.
      if (batch.empty()) break;
      // Expansion in batch order, then the feature draws, then the searches.
      std::vector<std::pair<Open, Open>> children;
      std::vector<bool> searched;
      for (Open& e : batch) {
        // num_leaves already counts every acceptance in this batch, so the leaf limit checked
        // inside expand sees the whole batch.
        auto [a, b, s] = expand(std::move(e), num_leaves);
        children.emplace_back(std::move(a), std::move(b));
        searched.push_back(s);
      }
      for (std::size_t i = 0; i < children.size(); ++i) {
        auto& [a, b] = children[i];
        // Children that cannot split again because of depth or leaf limits become leaves at once
        // and consume no sampler draws.
        if (!searched[i]) {
          leaves.push_back({std::move(a.rows), static_cast<std::uint32_t>(a.node)});
          leaves.push_back({std::move(b.rows), static_cast<std::uint32_t>(b.node)});
          continue;
        }
        const FeatureSet fa = sampler.sample(static_cast<std::uint32_t>(a.depth));
        const FeatureSet fb = sampler.sample(static_cast<std::uint32_t>(b.depth));
        a.best = search(a, fa);
        b.best = search(b, fb);
      }
      for (std::size_t i = 0; i < children.size(); ++i) {
        if (!searched[i]) continue;
        for (Open* c : {&children[i].first, &children[i].second}) {
          // Only a child with a gain of at most 1e-6 is settled here. Gamma and the limits are
          // checked later, when the child is taken from the queue.
          if (c->best.gain > 1e-6f) {
            queue.push_back(std::move(*c));
          } else {
            leaves.push_back({std::move(c->rows), static_cast<std::uint32_t>(c->node)});
          }
        }
      }
    }
    for (Open& e : queue) leaves.push_back({std::move(e.rows), static_cast<std::uint32_t>(e.node)});
    // Sorting by node id gives the leaf list the order that expect_leaf_rows checks and that
    // expect_same compares entry by entry.
    std::ranges::sort(leaves, {}, &LeafRows::node);
    for (const LeafRows& leaf : leaves) {
      // Leaf vectors are node-major with k_leaf entries per node.
      float* out = tree_.leaf_vectors.data() + leaf.node * k_leaf;
      // Without leaf gradients, a leaf takes the weights fixed when its parent expanded, including
      // any clamping to bounds and any monotone repair.
      if (g_.leaf.empty()) {
        for (std::uint32_t k = 0; k < K_; ++k) out[k] = weights_[leaf.node][k];
        continue;
      }
      // With leaf gradients, each of the k_leaf outputs takes the clipped weight of that output's
      // leaf-gradient sums over the leaf's rows, with no bounds applied. A leaf whose hessian sum
      // is zero gets 0.
      for (std::uint32_t k = 0; k < k_leaf; ++k) {
        GradStats s;
        for (const std::uint32_t r : leaf.rows) s.add(g_.leaf[r * k_leaf + k]);
        out[k] = s.sum_hess > 0.0 ? static_cast<float>(clipped_weight(cfg_.weights, s.sum_grad, s.sum_hess)) : 0.0f;
      }
    }
    return {std::move(tree_), std::move(leaves)};
  }

 private:
  // A node awaiting a search or a split. Both siblings take the smaller of their two node ids as
  // their order key. interaction is empty at the root, and search then filters no features. best
  // holds the node's search result.
  struct Open {
    RowIds rows;
    std::uint64_t node = 0, order = 0, depth = 0;
    std::optional<InteractionState> interaction;
    Candidate best;
  };

  // The delta-clipped soft-thresholded weight within node n's bounds.
  float weight(std::uint64_t n, const GradStats& s, double alpha, double lambda, std::uint32_t k = 0) const {
    // alpha and lambda can be overridden so that the monotone repair can pass doubled values. When
    // bounded_ is set, the weight is clamped to node n's bounds for output k; for example, a
    // weight of 0.7 under an upper bound of 0.5 gives 0.5. A zero hessian gives 0 before any
    // clamping.
    WeightParams p = cfg_.weights;
    p.alpha = alpha;
    p.lambda = lambda;
    const float w = s.sum_hess > 0.0 ? static_cast<float>(clipped_weight(p, s.sum_grad, s.sum_hess)) : 0.0f;
    if (!bounded_) return w;
    if (w < lower_[n][k]) return lower_[n][k];
    return std::min(w, upper_[n][k]);
  }

  // Returns the negated sum over outputs of 2α|w| + 2Gw + (H+λ)w². For example, with G=-4, H=3,
  // λ=1, α=0 and w=1, the term is -8+4 = -4, so the score is 4: weights that fit the gradients
  // better raise it.
  double score(std::uint64_t n) const {
    const WeightParams& p = cfg_.weights;
    double out = 0.0;
    for (std::uint32_t k = 0; k < K_; ++k) {
      const float w = weights_[n][k];
      const GradStats& s = sums_[n][k];
      out -= 2.0 * p.alpha * static_cast<double>(std::fabs(w)) +
             (2.0 * s.sum_grad * static_cast<double>(w) + (s.sum_hess + p.lambda) * static_cast<double>(w * w));
    }
    return out;
  }

  Candidate search(const Open& e, const FeatureSet& features) const {
    // Builds the joint-search input from scratch for this node: the cuts, the settings, the node's
    // sums, weights and score, the bounds only when bounded_ is set, and a histogram summed
    // straight from the node's rows.
    Fixture fx;
    fx.cuts = ix_.cuts;
    fx.config = cfg_;
    fx.grow.n_outputs = K_;
    fx.grow.node_sums = sums_[e.node];
    fx.grow.node_weights = weights_[e.node];
    fx.grow.node_scores = {scores_[e.node]};
    if (bounded_) {
      fx.grow.lower = lower_[e.node];
      fx.grow.upper = upper_[e.node];
    }
    // The histogram is bin-major with K_ outputs per bin, covering every bin of every feature, so
    // each stored bin of each row adds its K_ gradients.
    fx.hist.assign(ix_.cuts.total_bins() * K_, GradStats{});
    for (const std::uint32_t r : e.rows) {
      for (std::uint64_t i = ix_.row_ptr[r]; i < ix_.row_ptr[r + 1]; ++i) {
        for (std::uint32_t k = 0; k < K_; ++k) fx.hist[ix_.index[i] * K_ + k].add(g_.split[r * K_ + k]);
      }
    }
    std::vector<std::uint32_t> feats;
    for (const std::uint32_t f : features) {
      // With interaction state present, only features found in its sorted second member are
      // searched. binary_search needs that list to be sorted.
      if (!e.interaction || std::ranges::binary_search(e.interaction->second, f)) feats.push_back(f);
    }
    return Ref{fx, K_}.search(feats);
  }

  // Applies a candidate to node n. It computes child weights, writes the split into the tree,
  // gives the children sums, weights, bounds and scores, partitions the rows, and reports whether
  // the children may be searched at all.
  std::tuple<Open, Open, bool> expand(Open e, std::uint64_t num_leaves) {
    const std::uint64_t n = e.node;
    const Candidate& c = e.best;
    const std::int8_t s = cfg_.monotone_of(c.feature);
    std::vector<float> wa(K_), wb(K_);
    for (std::uint32_t k = 0; k < K_; ++k) {
      wa[k] = weight(n, c.left[k], cfg_.weights.alpha, cfg_.weights.lambda, k);
      wb[k] = weight(n, c.right[k], cfg_.weights.alpha, cfg_.weights.lambda, k);
      // When an increasing (s>0) or decreasing (s<0) feature yields child weights in the wrong
      // order for an output, both children take one weight from the combined sums with doubled
      // alpha and lambda. The negated comparisons also send NaN weights to this repair.
      if (bounded_ && ((s > 0 && !(wb[k] >= wa[k])) || (s < 0 && !(wb[k] <= wa[k])))) {
        wa[k] = wb[k] = weight(n, c.left[k] + c.right[k], 2 * cfg_.weights.alpha, 2 * cfg_.weights.lambda, k);
      }
    }
    // The children can be searched only if their depth e.depth+1 stays below max_depth and the
    // leaf count stays below max_leaves. For example, with max_depth 1 the root's children have
    // 0+1 < 1 false, so a stump's children become leaves without a search.
    const bool searched = (cfg_.growth.max_depth == 0 || e.depth + 1 < cfg_.growth.max_depth) &&
                          (cfg_.growth.max_leaves == 0 || num_leaves < cfg_.growth.max_leaves);
    // ha and hb are the hessian totals over all outputs of the candidate's left and right sums.
    double ha = 0.0, hb = 0.0;
    for (std::uint32_t k = 0; k < K_; ++k) ha += c.left[k].sum_hess, hb += c.right[k].sum_hess;
    // A categorical candidate lists its right side, which the tree sends left. The default
    // direction is therefore flipped, so that missing values still go where the candidate counted
    // them, and the child covers are swapped to match.
    const auto* cats = std::get_if<SplitCategories>(&c.condition);
    const bool dl = cats ? !c.default_left : c.default_left;
    float threshold = kMissingOnlyThreshold;
    // A bin condition takes the cut value at its bin as the threshold; any other numeric condition
    // keeps kMissingOnlyThreshold.
    if (const auto* b = std::get_if<SplitBin>(&c.condition)) threshold = ix_.cuts.cut_values[b->bin];
    const NodeSplit split =
        cats ? NodeSplit::categorical(c.feature, dl, cats->codes) : NodeSplit::numeric(c.feature, dl, threshold);
    const auto [l, r] =
        tree_.expand(n, split, 0.0f, static_cast<float>(cats ? hb : ha), 0.0f, static_cast<float>(cats ? ha : hb));
    // The parent's cover is rewritten as the hessian total over all outputs, and its gain is
    // recorded.
    tree_.nodes[n].sum_hess = static_cast<float>(ha + hb);
    tree_.nodes[n].split_gain = c.gain;
    // a is the child that receives the candidate's left sums: the tree's right child for a
    // categorical split and its left child otherwise.
    const std::uint64_t a = cats ? r : l, b = cats ? l : r;
    // The per-node arrays grow to the tree's node count so that the new child ids can index them.
    for (auto* v : {&sums_, &sums_}) v->resize(tree_.nodes.size());
    weights_.resize(tree_.nodes.size());
    lower_.resize(tree_.nodes.size());
    upper_.resize(tree_.nodes.size());
    scores_.resize(tree_.nodes.size());
    sums_[a] = c.left, sums_[b] = c.right;
    weights_[a] = wa, weights_[b] = wb;
    // Both children inherit the parent's bounds. For a monotone feature, the midpoint of the child
    // weights then separates them. For example, wa=-1 and wb=3 give mid=1, and an increasing
    // feature caps a at 1 and floors b at 1. After a repair, wa equals wb, so the bounds meet at
    // that common weight.
    lower_[a] = lower_[b] = lower_[n];
    upper_[a] = upper_[b] = upper_[n];
    for (std::uint32_t k = 0; k < K_; ++k) {
      const float mid = wa[k] + (wb[k] - wa[k]) * 0.5f;
      if (s > 0) upper_[a][k] = mid, lower_[b][k] = mid;
      if (s < 0) lower_[a][k] = mid, upper_[b][k] = mid;
    }
    // Scores come last because score reads the children's weights and sums that were just written.
    scores_[a] = score(a);
    scores_[b] = score(b);
    // Rows go where the tree sends them: listed categories and values up to
    // the threshold left, missing values by the tree's default direction.
    RowIds left_rows, right_rows;
    // A row missing the feature takes the default direction. A categorical row goes left when its
    // bin's category code is listed. A numeric row goes left when its bin is at most the split
    // bin, and under a non-bin condition every present value goes right.
    for (const std::uint32_t row : e.rows) {
      const auto bin = bin_or_missing(ix_, row, c.feature);
      bool left = dl;
      if (bin && cats) {
        left = std::ranges::find(cats->codes, category_code(ix_.cuts.cut_values[*bin])) != cats->codes.end();
      } else if (bin) {
        const auto* sb = std::get_if<SplitBin>(&c.condition);
        left = sb != nullptr && *bin <= sb->bin;
      }
      (left ? left_rows : right_rows).push_back(row);
    }
    std::optional<InteractionState> next;
    // Both children share the state that next_allowed returns for the parent's state and the split
    // feature; if it returns nothing, they carry none.
    if (auto step = cfg_.next_allowed(e.interaction ? std::optional(e.interaction->first) : std::nullopt, c.feature)) {
      next = std::move(*step);
    }
    // For a categorical split, the rows the tree sends right are the candidate's left side, so a
    // and b are swapped with their row lists to match.
    Open oa{cats ? std::move(right_rows) : std::move(left_rows), a, std::min(a, b), e.depth + 1, next, {}};
    Open ob{cats ? std::move(left_rows) : std::move(right_rows), b, std::max(a, b), e.depth + 1, next, {}};
    return {std::move(oa), std::move(ob), searched};
  }

  // ix_ and cfg_ are references and must outlive the grower. The gradients are held by value.
  const data::GHistIndex& ix_;
  const BuilderSettings& cfg_;
  MultiGradients g_;
  std::uint32_t K_;
  std::size_t cap_;
  bool bounded_ = false;
  RegTree tree_;
  // These per-node arrays are indexed by node id and then by output: the split-gradient sums, the
  // weights, the lower and upper bounds, and the scores.
  std::vector<std::vector<GradStats>> sums_;
  std::vector<std::vector<float>> weights_, lower_, upper_;
  std::vector<double> scores_;
};

// Five features: numeric ones with missing cells, a categorical one of three
// categories (one against the rest) and one of six (sorted partitions).
data::Matrix features(std::uint64_t rows, std::uint32_t seed, double missing = 0.1) {
  // Column 0 holds integers 0–9, column 1 halves 0–5.5 that are never missing, column 2 categories
  // 1–3, column 3 categories 0–5, and column 4 integers 0–7. Each of columns 0, 2, 3 and 4 goes
  // missing with probability `missing`.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unit;
  std::vector<float> v(rows * 5);
  for (std::uint64_t r = 0; r < rows; ++r) {
    v[r * 5 + 0] = static_cast<float>(gen() % 10);
    v[r * 5 + 1] = static_cast<float>(gen() % 12) * 0.5f;
    v[r * 5 + 2] = static_cast<float>(gen() % 3 + 1);
    v[r * 5 + 3] = static_cast<float>(gen() % 6);
    v[r * 5 + 4] = static_cast<float>(gen() % 8);
    for (const int f : {0, 2, 3, 4}) {
      if (unit(gen) < missing) v[r * 5 + f] = data::kNaN;
    }
  }
  data::Matrix m = data::dense_matrix(rows, 5, std::move(v));
  // A type of 1 marks columns 2 and 3 as categorical.
  m.types = {0, 0, 1, 1, 0};
  return m;
}

// A signal per output from features 0, 2 and 3 (missing cells pulling their
// own way) with integer noise: 3-output squared-error gradients, all integers.
std::vector<GradPair> regression_grads(const data::Matrix& m, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<GradPair> g(m.rows * 3);
  for (std::uint64_t r = 0; r < m.rows; ++r) {
    const float* x = &m.dense[r * 5];
    // For example, a row with x0=6, x2=2 and x3=4 gives a=4, b=-4 and c=6 (since 4%3==1), so the
    // signals are 0, 2 and 2 before noise in [-2, 2]; hessians are 1–3.
    const int a = std::isnan(x[0]) ? 7 : (x[0] > 4 ? 4 : -3);
    const int c = std::isnan(x[3]) ? -5 : (static_cast<int>(x[3]) % 3 == 1 ? 6 : -2);
    const int b = std::isnan(x[2]) ? 2 : (x[2] == 2.0f ? -4 : 1);
    for (int k = 0; k < 3; ++k) {
      const int signal = k == 0 ? a + b : (k == 1 ? c - a : b + c);
      g[r * 3 + k] = {static_cast<float>(signal + static_cast<int>(gen() % 5) - 2), static_cast<float>(gen() % 3 + 1)};
    }
  }
  return g;
}

// The softmax gradients of four classes at random margins, labels following
// features 0 and 3, rounded to 1/64 (hessians at least 1/64) so every sum is exact.
std::vector<GradPair> softprob_grads(const data::Matrix& m, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal;
  std::vector<GradPair> g(m.rows * 4);
  const auto grid = [](double v) { return static_cast<float>(std::round(v * 64.0) / 64.0); };
  for (std::uint64_t r = 0; r < m.rows; ++r) {
    const float* x = &m.dense[r * 5];
    // Missing x3 gives class 3; otherwise the class is (x3 + [x0>5]) mod 4. For example, x3=5 and
    // x0=7 give 2. A missing x0 compares false and adds nothing.
    const int label = std::isnan(x[3]) ? 3 : (static_cast<int>(x[3]) + (x[0] > 5 ? 1 : 0)) % 4;
    double z[4], total = 0.0;
    for (int k = 0; k < 4; ++k) total += (z[k] = std::exp(0.5 * normal(gen)));
    for (int k = 0; k < 4; ++k) {
      const double p = z[k] / total;
      // The gradient is p minus the one-hot label, and the hessian is 2p(1-p), floored at 1/64 so
      // that no hessian rounds to zero.
      g[r * 4 + k] = {grid(p - (k == label ? 1.0 : 0.0)), std::max(grid(2.0 * p * (1.0 - p)), 1.0f / 64.0f)};
    }
  }
  return g;
}

// The settings each test varies. The defaults give depthwise growth to depth 4 with no leaf cap,
// no gamma, lambda 1 and a per-node sampling rate of 1.
struct Shape {
  config::GrowPolicy policy = config::GrowPolicy::Depthwise;
  std::uint64_t max_depth = 4;
  std::uint64_t max_leaves = 0;
  double gamma = 0.0;
  double min_child_weight = 1.0;
  double max_delta_step = 0.0;
  double alpha = 0.0;
  double lambda = 1.0;
  double bynode = 1.0;
  std::vector<config::Monotone> monotone = {};
  std::vector<std::vector<std::uint32_t>> interaction = {};
};

BuilderSettings config_of(const Shape& s) {
  config::TrainingParams p;
  p.grow_policy = s.policy;
  p.max_depth = s.max_depth;
  p.max_leaves = s.max_leaves;
  p.gamma = s.gamma;
  p.min_child_weight = s.min_child_weight;
  p.alpha = s.alpha;
  p.lambda = s.lambda;
  // max_delta_step is set only when positive; otherwise the parameters keep their own default.
  if (s.max_delta_step > 0.0) p.max_delta_step = config::MaxDeltaStep::bounded(s.max_delta_step);
  p.monotone_constraints = s.monotone;
  p.interaction_constraints = s.interaction;
  return training::builder_settings(p);
}

// Five features and a fixed seed of 13, so the builder and the reference, each with its own
// sampler, see the same draws as long as they draw in the same order.
ColumnSampler sampler_of(const Shape& s) { return ColumnSampler(5, std::nullopt, 13, 1.0, 1.0, s.bynode); }

Grown build(const BuilderSettings& cfg, const Shape& s, const data::GHistIndex& ix, const MultiGradients& g,
            std::span<const std::uint32_t> rows, std::size_t cap = kMaxBatch) {
  // Drives the builder under test: it is configured with pointers to the settings, cuts and index,
  // then started on the rows and run with the same sampler.
  ColumnSampler sampler = sampler_of(s);
  Grow grow;
  grow.config = &cfg;
  grow.cuts = &ix.cuts;
  grow.n_outputs = g.split_outputs;
  grow.index = &ix;
  grow.gradients = g;
  grow.max_batch = cap;
  grow.start(rows, sampler);
  grow.run(sampler);
  return {std::move(grow.tree), std::move(grow.leaves)};
}

Grown reference(const BuilderSettings& cfg, const Shape& s, const data::GHistIndex& ix, const MultiGradients& g,
                std::span<const std::uint32_t> rows, std::size_t cap = kMaxBatch) {
  ColumnSampler sampler = sampler_of(s);
  return ReferenceGrower(ix, cfg, g, cap).grow(rows, sampler);
}

// Compares the tree structure, then the leaf vector width and values exactly, then the leaf lists
// entry by entry. The size is asserted first so that indexing stays within both lists.
void expect_same(const Grown& got, const Grown& want, const std::string& what) {
  expect_same_tree(got.tree, want.tree, what);
  EXPECT_EQ(got.tree.size_leaf_vector, want.tree.size_leaf_vector) << what;
  EXPECT_EQ(got.tree.leaf_vectors, want.tree.leaf_vectors) << what;
  ASSERT_EQ(got.leaves.size(), want.leaves.size()) << what;
  for (std::size_t i = 0; i < got.leaves.size(); ++i) {
    EXPECT_EQ(got.leaves[i].node, want.leaves[i].node) << what;
    EXPECT_EQ(got.leaves[i].rows, want.leaves[i].rows) << what;
  }
}

// The builder's tree for `shape`, checked against the brute-force grower.
Grown checked(const Shape& shape, const data::GHistIndex& ix, const MultiGradients& g,
              std::span<const std::uint32_t> rows, const std::string& what, std::size_t cap = kMaxBatch) {
  // The builder and the reference use the same settings object and shape, so any difference comes
  // from growth alone.
  const BuilderSettings cfg = config_of(shape);
  Grown got = build(cfg, shape, ix, g, rows, cap);
  expect_same(got, reference(cfg, shape, ix, g, rows, cap), what);
  return got;
}

// Leaves are sorted by node, hold every row of the subset once, and each row
// walks to its own leaf on its raw values.
void expect_leaf_rows(const Grown& g, const data::Matrix& m, std::span<const std::uint32_t> rows,
                      const std::string& what) {
  // Rows are collected across all leaves. Sorting both lists and comparing them shows that every
  // row of the subset appears exactly once, because a duplicate or a lost row changes the sorted
  // list.
  std::vector<std::uint32_t> seen;
  for (std::size_t i = 0; i < g.leaves.size(); ++i) {
    const LeafRows& leaf = g.leaves[i];
    if (i > 0) {
      EXPECT_LT(g.leaves[i - 1].node, leaf.node) << what;
    }
    for (const std::uint32_t r : leaf.rows) {
      seen.push_back(r);
      const auto x = std::span<const float>(m.dense).subspan(r * m.cols, m.cols);
      // Each row walks the tree on its raw dense values, missing cells included, and must reach
      // the leaf that lists it.
      ASSERT_EQ(g.tree.walk(DenseRow{x}), leaf.node) << what << " row " << r;
    }
  }
  std::vector<std::uint32_t> subset(rows.begin(), rows.end());
  std::ranges::sort(seen);
  std::ranges::sort(subset);
  EXPECT_EQ(seen, subset) << what;
}

std::size_t categorical_nodes(const RegTree& t) {
  std::size_t n = 0;
  // Counts only inner nodes that split on a category.
  for (const Node& node : t.nodes) n += !node.is_leaf() && node.is_categorical ? 1 : 0;
  return n;
}

TEST(MultiTreeBuilder, MatchesBruteForceGrower) {
  using M = config::Monotone;
  // Ten shapes run against each of two gradient sets, giving twenty compared trees. The shapes
  // cover limits, gamma, alpha, delta clipping, child weight, monotone bounds, interaction sets
  // and node sampling.
  const std::vector<std::pair<std::string, Shape>> shapes = {
      {"depthwise", {}},
      {"stump", {.max_depth = 1}},
      {"two leaves", {.max_depth = 0, .max_leaves = 2}},
      {"lossguide", {.policy = config::GrowPolicy::Lossguide, .max_depth = 0, .max_leaves = 12}},
      {"lossguide with depth", {.policy = config::GrowPolicy::Lossguide, .max_depth = 3, .max_leaves = 30}},
      {"gamma, alpha, delta clip", {.max_depth = 5, .gamma = 3.0, .max_delta_step = 0.4, .alpha = 0.5}},
      {"heavy children", {.max_depth = 0, .min_child_weight = 25.0}},
      {"monotone", {.max_depth = 5, .monotone = {M::Increasing, M::Decreasing, M::None, M::None, M::Increasing}}},
      {"interaction constraints", {.max_depth = 4, .interaction = {{0, 3}, {1, 2, 4}}}},
      {"sampled node features", {.max_depth = 4, .bynode = 0.6}},
  };
  const data::Matrix m = features(600, 4);
  const data::GHistIndex ix = index_of(m);
  const auto rows = kelvara::tree::testing::scattered_rows(m.rows);
  const auto reg = regression_grads(m, 5);
  const auto soft = softprob_grads(m, 6);
  std::size_t with_categories = 0;
  // Neither set has separate leaf gradients, so leaf vectors come from the split outputs' weights.
  for (const auto& [task, grads] : {std::pair{std::string("3-output regression"), MultiGradients{reg, 3, {}, 0}},
                                    std::pair{std::string("4-class softprob"), MultiGradients{soft, 4, {}, 0}}}) {
    for (const auto& [name, shape] : shapes) {
      const std::string what = task + ", " + name;
      const Grown got = checked(shape, ix, grads, rows, what);
      expect_leaf_rows(got, m, rows, what);
      with_categories += categorical_nodes(got.tree) > 0 ? 1 : 0;
      if (shape.max_leaves != 0) {
        // The leaf count is checked only for shapes that set a leaf cap.
        EXPECT_LE(got.leaves.size(), shape.max_leaves) << what;
      }
    }
  }
  // At least five of the twenty runs must contain a categorical split, so that the flipped
  // categorical path is exercised.
  EXPECT_GT(with_categories, 4u) << "the fixture should split on its categorical features";
}

// A categorical split lists the candidate's right side, which the tree sends
// left: the tree's left child holds the right side's sums, and missing
// categories go where the candidate counted them.
TEST(MultiTreeBuilder, CategoricalSplitsFlipTheirSides) {
  // Feature 3 alone: category 2 pulls every output down, missing cells up.
  const std::uint64_t n = 90;
  std::vector<float> v(n * 5, 0.0f);
  std::vector<GradPair> g(n * 2);
  for (std::uint64_t r = 0; r < n; ++r) {
    // For example, row 2 has category 2 and gradient 8, while row 18 has r%9==0, so it is missing
    // with gradient -6. All other columns stay 0.
    const int c = static_cast<int>(r % 6);
    v[r * 5 + 3] = r % 9 == 0 ? data::kNaN : static_cast<float>(c);
    const bool down = v[r * 5 + 3] == 2.0f, missing = r % 9 == 0;
    for (int k = 0; k < 2; ++k) g[r * 2 + k] = {down ? 8.0f : (missing ? -6.0f : -1.0f), 1.0f};
  }
  data::Matrix m = data::dense_matrix(n, 5, std::move(v));
  m.types = {0, 0, 1, 1, 0};
  const data::GHistIndex ix = index_of(m);
  const auto rows = kelvara::tree::testing::all_rows(n);
  // A depth of 1 allows a single split, so the tree must have exactly three nodes.
  const Grown got = checked({.max_depth = 1}, ix, {g, 2, {}, 0}, rows, "one categorical split");
  ASSERT_EQ(got.tree.nodes.size(), 3u);
  const Node& root = got.tree.nodes[0];
  ASSERT_TRUE(root.is_categorical);
  EXPECT_EQ(root.split_feature, 3u);
  // The listed side is category 2 (positive gradients: negative weights).
  const std::vector<std::uint32_t> listed(got.tree.categories.begin() + root.cat_begin,
                                          got.tree.categories.begin() + root.cat_end);
  // Whichever tree child holds category 2 must have a negative first leaf value, since its
  // gradients are +8.
  const auto down_side = listed == std::vector<std::uint32_t>{2} ? root.left : root.right;
  EXPECT_LT(got.tree.leaf_vector(down_side)[0], 0.0f);
  // Missing categories sit with the upward rows.
  const std::vector<float> absent = {0.0f, 0.0f, 0.0f, data::kNaN, 0.0f};
  // A row with feature 3 missing must walk away from the category-2 side, landing with the -6
  // rows.
  EXPECT_NE(got.tree.walk(DenseRow{absent}), static_cast<std::size_t>(down_side));
  expect_leaf_rows(got, m, rows, "one categorical split");
}

// Leaf vectors from separate leaf gradients: the tree grows on two reduced
// outputs and its leaves take four values, unbounded.
TEST(MultiTreeBuilder, LeafGradientsGiveTheLeafVectors) {
  const data::Matrix m = features(400, 8);
  const data::GHistIndex ix = index_of(m);
  const auto soft = softprob_grads(m, 9);
  std::vector<GradPair> reduced(m.rows * 2);
  for (std::uint64_t r = 0; r < m.rows; ++r) {
    // The two reduced split outputs combine class gradients with unit hessians, while the four
    // class gradients are passed as leaf gradients.
    reduced[r * 2] = {soft[r * 4].grad + soft[r * 4 + 1].grad, 1.0f};
    reduced[r * 2 + 1] = {soft[r * 4 + 2].grad - soft[r * 4 + 3].grad, 1.0f};
  }
  const auto rows = kelvara::tree::testing::all_rows(m.rows);
  const MultiGradients grads{reduced, 2, soft, 4};
  const Grown got = checked({.max_depth = 3, .max_delta_step = 0.3}, ix, grads, rows, "leaf gradients");
  EXPECT_EQ(got.tree.size_leaf_vector, 4u);
  ASSERT_GT(got.tree.nodes.size(), 3u);
  // A root without a usable split: the tree is one leaf holding the leaf-gradient weights.
  const Shape flat{.max_depth = 3, .min_child_weight = 1e9};
  const BuilderSettings flat_cfg = config_of(flat);
  const Grown leaf = build(flat_cfg, flat, ix, grads, rows);
  ASSERT_EQ(leaf.tree.nodes.size(), 1u);
  for (std::uint32_t k = 0; k < 4; ++k) {
    GradStats s;
    for (const std::uint32_t r : rows) s.add(soft[r * 4 + k]);
    EXPECT_EQ(leaf.tree.leaf_vector(0)[k],
              static_cast<float>(clipped_weight(flat_cfg.weights, s.sum_grad, s.sum_hess)));
  }
}

// A gain exactly at gamma is taken; one just above it is not.
TEST(MultiTreeBuilder, GammaBoundary) {
  const data::Matrix m = features(300, 10);
  const data::GHistIndex ix = index_of(m);
  const auto reg = regression_grads(m, 11);
  const auto rows = kelvara::tree::testing::all_rows(m.rows);
  const MultiGradients grads{reg, 3, {}, 0};
  const Shape stump{.max_depth = 1};
  const Grown split = build(config_of(stump), stump, ix, grads, rows);
  ASSERT_EQ(split.tree.nodes.size(), 3u);
  // The stump's own gain then becomes gamma: at that exact value it still splits, and at the next
  // float above it the tree stays a single leaf.
  const float gain = split.tree.nodes[0].split_gain;
  const Shape at{.max_depth = 1, .gamma = gain};
  EXPECT_EQ(build(config_of(at), at, ix, grads, rows).tree.nodes.size(), 3u);
  const Shape above{.max_depth = 1, .gamma = std::nextafter(gain, 1e30f)};
  EXPECT_EQ(build(config_of(above), above, ix, grads, rows).tree.nodes.size(), 1u);
}

// With an increasing constraint, children whose weights come out in the wrong
// order share the common weight, and their bounds meet there.
TEST(MultiTreeBuilder, MonotoneRepairGivesTheCommonWeight) {
  // Output 0 falls along feature 0 while output 1 rises: a split on feature 0
  // suits output 1, so output 0's children are repaired.
  const std::uint64_t n = 200;
  std::vector<float> v(n * 5, 0.0f);
  std::vector<GradPair> g(n * 2);
  for (std::uint64_t r = 0; r < n; ++r) {
    v[r * 5] = static_cast<float>(r % 10);
    const bool high = r % 10 >= 5;
    // Rows with r%10 >= 5 give output 0 gradient +1, so its weight falls along feature 0, and
    // output 1 gradient -6, so its weight rises. With feature 0 constrained to increase, output
    // 0's two leaves must be equal and output 1's must increase.
    g[r * 2] = {high ? 1.0f : -1.0f, 1.0f};
    g[r * 2 + 1] = {high ? -6.0f : 6.0f, 1.0f};
  }
  data::Matrix m = data::dense_matrix(n, 5, std::move(v));
  m.types = {0, 0, 0, 0, 0};
  const data::GHistIndex ix = index_of(m);
  const Grown got = checked({.max_depth = 1, .monotone = {config::Monotone::Increasing}}, ix, {g, 2, {}, 0},
                            kelvara::tree::testing::all_rows(n), "monotone repair");
  ASSERT_EQ(got.tree.nodes.size(), 3u);
  const auto left = got.tree.leaf_vector(1), right = got.tree.leaf_vector(2);
  EXPECT_EQ(left[0], right[0]);
  EXPECT_LT(left[1], right[1]);
}

// Best-first growth between equal gains takes the node of the smaller order
// key: the root's two children mirror each other, and with three leaves the
// first one (node 1) is split.
TEST(MultiTreeBuilder, LossguideTiesGoToTheSmallerOrderKey) {
  const std::uint64_t n = 64;
  std::vector<float> v(n * 5, 0.0f);
  std::vector<GradPair> g(n * 2);
  for (std::uint64_t r = 0; r < n; ++r) {
    const bool upper = r >= n / 2, odd = r % 2 == 1;
    v[r * 5] = upper ? 1.0f : 0.0f;
    v[r * 5 + 1] = odd ? 1.0f : 0.0f;
    // Upper-half rows get ±10 and parity adds ±3, so the lower half mirrors the upper with its
    // signs flipped, and output 1 is output 0 negated; the root's two children therefore tie on
    // gain.
    const float grad = (upper ? 10.0f : -10.0f) + (odd == upper ? 3.0f : -3.0f);
    g[r * 2] = {grad, 1.0f};
    g[r * 2 + 1] = {-grad, 1.0f};
  }
  data::Matrix m = data::dense_matrix(n, 5, std::move(v));
  m.types = {0, 0, 0, 0, 0};
  const data::GHistIndex ix = index_of(m);
  const auto rows = kelvara::tree::testing::all_rows(n);
  // With three leaves, one tied child is split. Siblings share the order key min(1,2)=1, so the
  // tie falls to queue position, where node 1 was pushed first.
  const Grown got = checked({.policy = config::GrowPolicy::Lossguide, .max_depth = 0, .max_leaves = 3}, ix,
                            {g, 2, {}, 0}, rows, "mirrored halves");
  ASSERT_EQ(got.tree.nodes.size(), 5u);
  EXPECT_FALSE(got.tree.nodes[1].is_leaf());
  EXPECT_TRUE(got.tree.nodes[2].is_leaf());
}

// Level growth splits at most 256 nodes of a depth at once. With a small cap,
// a later batch of the depth in which no node may be split (their gains below
// gamma) ends the growth, deeper queued nodes included; an uncapped depth
// would have gone on.
TEST(MultiTreeBuilder, BatchCapPerDepth) {
  EXPECT_EQ(kMaxBatch, 256u);
  EXPECT_EQ(Grow{}.max_batch, kMaxBatch);
  // Feature 0 halves the rows; features 1 and 4 split both halves the same
  // way with large gains; feature 3's noise pays only in the first half.
  const std::uint64_t n = 1024;
  std::vector<float> v(n * 5, 0.0f);
  std::vector<GradPair> g(n * 2);
  std::mt19937 gen(3);
  // Feature 0 marks the second half (±200), feature 1 adds ±60, feature 4 adds ±20, and feature
  // 2's value decides noise of ±3 in the first half and ±0.25 in the second.
  for (std::uint64_t r = 0; r < n; ++r) {
    const bool second = r >= n / 2;
    const int a = static_cast<int>(gen() % 2), b = static_cast<int>(gen() % 2), c = static_cast<int>(gen() % 4);
    v[r * 5] = second ? 1.0f : 0.0f;
    v[r * 5 + 1] = static_cast<float>(a);
    v[r * 5 + 4] = static_cast<float>(b);
    v[r * 5 + 2] = static_cast<float>(c);
    const float noise = static_cast<float>(c % 2 == 0 ? 1 : -1) * (second ? 0.25f : 3.0f);
    for (int k = 0; k < 2; ++k) {
      g[r * 2 + k] = {(second ? 200.0f : -200.0f) + (a ? 60.0f : -60.0f) + (b ? 20.0f : -20.0f) + noise, 1.0f};
    }
  }
  data::Matrix m = data::dense_matrix(n, 5, std::move(v));
  m.types = {0, 0, 0, 0, 0};
  const data::GHistIndex ix = index_of(m);
  // Without lambda a split of equal gradients gains nothing, so the noise
  // alone decides the third depth.
  const Shape shape{.max_depth = 0, .gamma = 30.0, .lambda = 0.0};
  const BuilderSettings cfg = config_of(shape);
  const auto rows = kelvara::tree::testing::all_rows(n);
  const MultiGradients grads{g, 2, {}, 0};
  // A cap of 4 splits the depth's nodes in batches of at most four; a batch where none passes
  // gamma ends growth, so the capped tree must be smaller than the one with an effectively
  // unlimited cap of 1<<20.
  const Grown capped = build(cfg, shape, ix, grads, rows, 4);
  expect_same(capped, reference(cfg, shape, ix, grads, rows, 4), "cap 4");
  const Grown whole = reference(cfg, shape, ix, grads, rows, 1 << 20);
  EXPECT_LT(capped.tree.nodes.size(), whole.tree.nodes.size());
  // The default cap of 256 must match the uncapped reference, since no depth here reaches 256
  // nodes.
  expect_same(build(cfg, shape, ix, grads, rows), whole, "cap 256");
}

// Large enough for the parallel histogram walk over a dense feature-major
// copy, the parallel feature searches, the paired child searches and the map
// over a batch; both growth orders.
TEST(MultiTreeBuilder, SameTreeOnOneAndEightThreads) {
  for (const double missing : {0.0, 0.1}) {
    const data::Matrix m = features(40000, 21, missing);
    const data::GHistIndex ix = index_of(m);
    // Fractional gradients: any change of summation order would show.
    auto grads3 = regression_grads(m, 22);
    // Scaling by 0.731 and 0.37 and adding multiples of 0.001 makes the gradients fractional, so
    // float sums depend on their order.
    for (std::size_t i = 0; i < grads3.size(); ++i) {
      grads3[i] = {grads3[i].grad * 0.731f + 0.001f * static_cast<float>(i % 7), grads3[i].hess * 0.37f};
    }
    const auto rows = kelvara::tree::testing::scattered_rows(m.rows);
    for (const auto& [name, shape] : std::vector<std::pair<std::string, Shape>>{
             {"depthwise", {.max_depth = 8, .min_child_weight = 0.0, .bynode = 0.8}},
             {"lossguide", {.policy = config::GrowPolicy::Lossguide, .max_depth = 0, .max_leaves = 40}}}) {
      const BuilderSettings cfg = config_of(shape);
      const MultiGradients grads{grads3, 3, {}, 0};
      const auto run = [&] {
        ColumnSampler sampler = sampler_of(shape);
        return MultiTreeBuilder(cfg).build(ix, grads, rows, sampler);
      };
      // The same build runs on one and on eight threads, each with a freshly seeded sampler, and
      // must give identical trees and leaves.
      const auto one = pool::testing::on_threads(1, run);
      const auto eight = pool::testing::on_threads(8, run);
      const std::string what = name + " missing " + std::to_string(missing);
      expect_same({one.first, one.second}, {eight.first, eight.second}, what);
      // More than 40 nodes ensures the comparison covers a deep tree.
      EXPECT_GT(one.first.nodes.size(), 40u) << what;
    }
  }
}

// Without missing cells the compact layout grows the wide layout's tree, on
// one, three and eight threads.
TEST(MultiTreeBuilder, CompactLayoutGrowsTheWideLayoutsTree) {
  const data::Matrix m = features(40000, 23, 0.0);
  const data::GHistIndex wide = index_of(m);
  // The same matrix is indexed twice, once in the default layout and once in the compact layout,
  // with cuts built from the view with 256 passed in.
  const data::GHistIndex compact =
      data::GHistIndex::from_view(m.view(), *data::HistCuts::from_view(m.view(), 256), data::IndexLayout::Compact);
  ASSERT_TRUE(compact.is_compact());
  ASSERT_FALSE(compact.compact_columns.empty());  // wide histograms read its feature-major bytes
  auto grads3 = regression_grads(m, 24);
  for (std::size_t i = 0; i < grads3.size(); ++i) {
    grads3[i] = {grads3[i].grad * 0.731f + 0.001f * static_cast<float>(i % 7), grads3[i].hess * 0.37f};
  }
  const auto rows = kelvara::tree::testing::scattered_rows(m.rows);
  const Shape shape{.max_depth = 8, .min_child_weight = 0.0};
  const BuilderSettings cfg = config_of(shape);
  const MultiGradients grads{grads3, 3, {}, 0};
  // At each thread count, the compact index must grow exactly the wide index's tree and leaves.
  for (const std::size_t threads : {1, 3, 8}) {
    const auto want = pool::testing::on_threads(threads, [&] { return build(cfg, shape, wide, grads, rows); });
    const auto got = pool::testing::on_threads(threads, [&] { return build(cfg, shape, compact, grads, rows); });
    expect_same(got, want, std::to_string(threads) + " threads");
    EXPECT_GT(got.tree.nodes.size(), 40u);
  }
}

}  // namespace
}  // namespace kelvara::tree::builder::multi
