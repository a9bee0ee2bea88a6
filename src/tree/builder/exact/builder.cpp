// Reference: Chen & Guestrin 2016 (XGBoost), Algorithm 1 (exact greedy) and Algorithm 3 (sparsity-aware).
#include "tree/builder/exact/builder.hpp"

#include <algorithm>
#include <utility>

#include "error/invariant.hpp"
#include "pool/pool.hpp"
#include "tree/builder/exact/level_scan.hpp"
#include "tree/builder/leaves.hpp"

namespace kelvara::tree::builder::exact {

namespace {

// Below this many data rows scans and row routing stay on the calling thread.
constexpr std::uint64_t kParallelRows = 4096;

// A chunk's best replaces the merged one only when it is a real split and wins
// under the offer rule; chunks come in feature order.
void merge_best(BestSplit& into, BestSplit&& from) {
  const float g = static_cast<float>(from.gain);
  if (!(g > 0.0f && std::isfinite(g))) return;
  const float current = static_cast<float>(into.gain);
  if (g > current || (g >= current && from.feature < into.feature)) into = std::move(from);
}

NodeSplit node_split(const BestSplit& b) {
  if (const auto* v = std::get_if<SplitValue>(&b.condition)) {
    return NodeSplit::numeric(b.feature, b.default_left, v->threshold);
  }
  if (const auto* c = std::get_if<SplitCategories>(&b.condition)) {
    return NodeSplit::categorical(b.feature, b.default_left, c->codes);
  }
  error::broken_invariant("an exact split without a threshold or category list");
}

}  // namespace

// One tree grown level by level: every row's node, the tree and its per-node
// records, and the open nodes of the level being grown.
struct ExactTreeBuilder::Growth {
  Growth(const BuilderSettings& c, const SortedColumns& cols, const data::DMatrix& m, std::span<const GradPair> g)
      : config(c),
        columns(cols),
        matrix(m),
        gpair(g),
        n_rows(m.n_rows()),
        threads(pool::current_threads()),
        kinds(m.column_kinds()) {}

  const BuilderSettings& config;
  const SortedColumns& columns;
  const data::DMatrix& matrix;
  std::span<const GradPair> gpair;
  std::uint64_t n_rows = 0;
  std::size_t threads = 1;
  std::vector<std::uint8_t> kinds;  // one kind byte per column; empty: all numeric

  std::vector<std::int32_t> row_node;        // the node of each row; -1 outside the tree
  std::vector<std::uint32_t> row_position;   // the open position of each row's node, or kNotOpen
  RegTree tree;
  std::vector<GradStats> stats;
  std::vector<Bounds> bounds;
  std::vector<Path> paths;
  std::vector<std::uint32_t> frontier;  // the open nodes

  // The root over the subset's rows.
  void start(std::span<const std::uint32_t> subset) {
    row_node.assign(n_rows, -1);
    for (const std::uint32_t r : subset) {
      if (r >= n_rows) error::broken_invariant("a subset row outside the data");
      row_node[r] = 0;
    }
    const GradStats root = sum_rows(gpair, subset);
    tree = RegTree::single_leaf(0.0f, static_cast<float>(root.sum_hess));
    stats = {root};
    bounds = {Bounds{}};
    paths.assign(1, Path{});
    frontier = {0};
    row_position.assign(n_rows, kNotOpen);
  }

  // The open nodes' own scores, and every row's open position.
  std::vector<float> open_level() {
    std::vector<float> scores(frontier.size());
    std::vector<std::uint32_t> node_position(tree.nodes.size(), kNotOpen);
    for (std::size_t i = 0; i < frontier.size(); ++i) {
      const std::uint32_t node = frontier[i];
      scores[i] = stats[node].sum_hess > 0.0 ? node_score(config.weights, stats[node], bounds[node]) : 0.0f;
      node_position[node] = static_cast<std::uint32_t>(i);
    }
    for (std::uint64_t r = 0; r < n_rows; ++r) {
      row_position[r] = row_node[r] >= 0 ? node_position[static_cast<std::size_t>(row_node[r])] : kNotOpen;
    }
    return scores;
  }

  // Every open node's best split over the level's features; features in
  // parallel chunks on large data, merged in feature order.
  std::vector<BestSplit> search_level(const FeatureSet& features, std::span<const float> scores,
                                      const ReuseSet* reuse) const {
    const LevelScan level{config, config.weights, columns, kinds,    gpair,  row_position,
                          stats,  bounds,         paths,   frontier, scores, reuse};
    std::vector<BestSplit> best(frontier.size());
    const std::span<const std::uint32_t> fs = features.features();
    if (n_rows < kParallelRows || fs.size() < 2 || threads < 2) {
      for (const std::uint32_t f : fs) level.scan_feature(f, best);
      return best;
    }
    const std::size_t chunk = std::max<std::size_t>(1, (fs.size() + threads - 1) / threads);
    auto parts = pool::map_chunks<std::vector<BestSplit>>(fs.size(), chunk, 0, [&](std::size_t b, std::size_t e) {
      std::vector<BestSplit> part(frontier.size());
      for (std::size_t k = b; k < e; ++k) level.scan_feature(fs[k], part);
      return part;
    });
    for (auto& part : parts) {
      for (std::size_t i = 0; i < best.size(); ++i) merge_best(best[i], std::move(part[i]));
    }
    return best;
  }

  // Applies the splits the policy takes, in level order; the children open
  // the next level.
  std::vector<std::uint32_t> split_level(std::span<const BestSplit> best, std::optional<ReuseSet>& reuse) {
    std::vector<std::uint32_t> next;
    for (std::size_t i = 0; i < frontier.size(); ++i) {
      const std::uint32_t node = frontier[i];
      const BestSplit& b = best[i];
      if (!config.growth.takes(b.gain, b.left.sum_hess, b.right.sum_hess)) continue;
      const NodeSplit split = node_split(b);
      const auto [left_bounds, right_bounds] =
          child_bounds(bounds[node], b.left_weight, b.right_weight, config.monotone_of(b.feature), b.upper_left());
      const auto [l, r] =
          tree.expand(node, split, static_cast<float>(b.left_weight), static_cast<float>(b.left.sum_hess),
                      static_cast<float>(b.right_weight), static_cast<float>(b.right.sum_hess));
      tree.nodes[node].split_gain = static_cast<float>(b.gain);
      if (reuse) {
        if (const auto* v = std::get_if<SplitValue>(&b.condition)) {
          reuse->record_threshold(b.feature, v->threshold);
        } else {
          reuse->record_categories(b.feature, std::get<SplitCategories>(b.condition).codes);
        }
      }
      stats.push_back(b.left);
      stats.push_back(b.right);
      bounds.push_back(left_bounds);
      bounds.push_back(right_bounds);
      const std::optional<std::vector<std::uint32_t>> parent_path =
          paths[node] ? std::optional(paths[node]->first) : std::nullopt;
      Path child = config.next_allowed(parent_path, b.feature);
      paths.push_back(child);
      paths.push_back(std::move(child));
      next.push_back(l);
      next.push_back(r);
    }
    return next;
  }

  // Moves every row of a node split on this level to its child.
  void route_rows() {
    const auto route = [&](std::size_t b, std::size_t e) {
      for (std::size_t r = b; r < e; ++r) {
        const std::int32_t n = row_node[r];
        if (n < 0) continue;
        const Node& nd = tree.nodes[static_cast<std::size_t>(n)];
        if (nd.is_leaf()) continue;
        const std::optional<float> x = matrix.get(r, nd.split_feature);
        row_node[r] = RegTree::goes_left(tree.categories, nd, x) ? nd.left : nd.right;
      }
    };
    if (n_rows < kParallelRows || threads < 2) {
      route(0, n_rows);
    } else {
      const std::size_t block = std::max<std::size_t>(kParallelRows, (n_rows + threads - 1) / threads);
      pool::for_chunks(n_rows, block, 0, route);
    }
  }

  // Each leaf's rows, leaves ordered by their smallest row.
  std::vector<LeafRows> leaf_rows() const {
    std::vector<LeafRows> out;
    std::vector<std::uint32_t> entry_of(tree.nodes.size(), kNotOpen);
    for (std::uint64_t r = 0; r < n_rows; ++r) {
      const std::int32_t n = row_node[r];
      if (n < 0) continue;
      std::uint32_t& e = entry_of[static_cast<std::size_t>(n)];
      if (e == kNotOpen) {
        e = static_cast<std::uint32_t>(out.size());
        out.push_back(LeafRows{{}, static_cast<std::uint32_t>(n)});
      }
      out[e].rows.push_back(static_cast<std::uint32_t>(r));
    }
    return out;
  }
};

ExactTree ExactTreeBuilder::build_inner(const SortedColumns& columns, const data::DMatrix& matrix,
                                        std::span<const GradPair> gpair, std::span<const std::uint32_t> subset,
                                        ColumnSampler& sampler, bool want_leaf_rows) {
  if (columns.n_rows != matrix.n_rows()) error::broken_invariant("sorted columns of another data matrix");
  Growth g(config_, columns, matrix, gpair);
  g.start(subset);
  for (std::uint64_t d = 0; !g.frontier.empty() && config_.growth.depth_allows(d); ++d) {
    const FeatureSet features = sampler.sample(static_cast<std::uint32_t>(d));
    const std::vector<float> scores = g.open_level();
    const std::vector<BestSplit> best = g.search_level(features, scores, reuse_ ? &*reuse_ : nullptr);
    std::vector<std::uint32_t> next = g.split_level(best, reuse_);
    if (!next.empty()) g.route_rows();
    g.frontier = std::move(next);
  }
  finalize_leaf_values(g.tree.nodes, g.stats, g.bounds, config_.weights);
  std::vector<LeafRows> leaves;
  if (want_leaf_rows) leaves = g.leaf_rows();
  return ExactTree{std::move(g.tree), std::move(leaves)};
}

GrownTree ExactGrower::grow(const DataView& data, const TreeRequest& request) const {
  if (data.columns == nullptr || data.matrix == nullptr) error::broken_invariant("exact growth without sorted columns");
  std::optional<ReuseSet> own;
  if (request.reuse != nullptr) own = *request.reuse;
  ExactTreeBuilder builder(settings_, std::move(own));
  return builder.build_inner(*data.columns, *data.matrix, request.gradients.split, request.rows, *request.sampler,
                             request.want_leaf_rows);
}

}  // namespace kelvara::tree::builder::exact
