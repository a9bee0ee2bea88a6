/*
 * Writes a list of trees as column sections and reads them back. `write_tree_sections` emits one
 * count per tree, then each node field for all nodes in tree order, then categories, leaf vectors,
 * the linear-leaf records of only those trees that have them, and the deleted-slot counts when any
 * are non-zero. `read_trees` sums `tree.node_count` into the total node count, requires each
 * per-node section to hold exactly that many values and each per-tree section one value per tree,
 * then walks the trees in order, slicing node columns at a running offset and drawing the
 * variable-length arrays from cursors. Every cursor must end exactly at its section's end, so
 * values left over after the last tree are refused.
 */
#include "model/io/native_tree.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <ranges>

#include "error/alloc.hpp"
#include "error/invariant.hpp"

namespace kelvara::model::native {
namespace {

using tree::Node;
using tree::RegTree;

// Stops through `broken_invariant` instead of returning an error: the caller of
// `write_tree_sections` has already checked that the totals stay below 2^32, and each per-tree
// count is at most its total.
template <class T>
std::uint32_t narrow_count(T n) {
  if (n > std::numeric_limits<std::uint32_t>::max()) error::broken_invariant("tree sections past 32-bit counts");
  return static_cast<std::uint32_t>(n);
}

// One section holding a node field of every node, tree after tree.
template <class F>
void node_field(Writer& out, std::string_view name, std::span<const RegTree> trees, F field) {
  // Joins the node vectors in tree order, so value k of the section is node i of tree t, where k
  // is the node count of all earlier trees plus i; `read_trees` cuts the columns apart by the same
  // running offset.
  out.array(name, trees | std::views::transform([](const RegTree& t) -> const std::vector<Node>& { return t.nodes; }) |
                      std::views::join | std::views::transform(field));
}

// One section concatenating an array of every tree (or every linear record).
template <class Range, class F>
void joined(Writer& out, std::string_view name, Range&& owners, F array_of) {
  // No per-owner lengths are written here; the reader gets them from other sections, such as
  // `tree.category_count`, the leaf-vector size times the node count, and the linear offsets.
  out.array(name, owners | std::views::transform(array_of) | std::views::join);
}

}  // namespace

void write_tree_sections(Writer& out, std::span<const RegTree> trees) {
  // One u32 per tree. The reader sums these to get the length that every `node.*` section must
  // have, and the tree boundaries inside those sections.
  out.array("tree.node_count",
            trees | std::views::transform([](const RegTree& t) { return narrow_count(t.num_nodes()); }));
  node_field(out, "node.split_feature", trees, [](const Node& n) { return n.split_feature; });
  node_field(out, "node.split_cond", trees, [](const Node& n) { return n.split_cond; });
  node_field(out, "node.left", trees, [](const Node& n) { return n.left; });
  node_field(out, "node.right", trees, [](const Node& n) { return n.right; });
  node_field(out, "node.leaf_value", trees, [](const Node& n) { return n.leaf_value; });
  node_field(out, "node.sum_hess", trees, [](const Node& n) { return n.sum_hess; });
  node_field(out, "node.split_gain", trees, [](const Node& n) { return n.split_gain; });
  node_field(out, "node.cat_begin", trees, [](const Node& n) { return n.cat_begin; });
  node_field(out, "node.cat_end", trees, [](const Node& n) { return n.cat_end; });
  // Bit 0 is `default_left` and bit 1 is `is_categorical`. For example, a categorical node that
  // defaults left stores 3. The reader refuses any byte above 3.
  node_field(out, "node.flags", trees, [](const Node& n) {
    return static_cast<std::uint8_t>((n.default_left ? 1 : 0) | (n.is_categorical ? 2 : 0));
  });

  out.array("tree.category_count",
            trees | std::views::transform([](const RegTree& t) { return narrow_count(t.categories.size()); }));
  joined(out, "tree.categories", trees,
         [](const RegTree& t) -> const std::vector<std::uint32_t>& { return t.categories; });
  // The reader takes this size times the tree's node count from `tree.leaf_vectors`. For example,
  // a size of 3 and 5 nodes gives 15 floats.
  out.array("tree.size_leaf_vector",
            trees | std::views::transform([](const RegTree& t) { return narrow_count(t.size_leaf_vector); }));
  joined(out, "tree.leaf_vectors", trees, [](const RegTree& t) -> const std::vector<float>& { return t.leaf_vectors; });
  // One byte per tree, 0 or 1. The reader uses it to decide whether the tree draws records from
  // the `leaf_linear.*` cursors.
  out.array("tree.has_linear", trees | std::views::transform([](const RegTree& t) {
                                 return static_cast<std::uint8_t>(t.linear ? 1 : 0);
                               }));

  // Only trees that have linear leaves appear in this view, so the `leaf_linear.*` sections hold
  // records for those trees only, in tree order.
  auto linear = trees | std::views::filter([](const RegTree& t) { return t.linear.has_value(); }) |
                std::views::transform([](const RegTree& t) -> const tree::LinearLeaves& { return *t.linear; });
  // Each linear tree contributes its node count plus one offsets. The reader takes the last of
  // them as the length of that tree's features and coeffs.
  joined(out, "leaf_linear.offsets", linear,
         [](const tree::LinearLeaves& l) -> const std::vector<std::uint32_t>& { return l.offsets; });
  joined(out, "leaf_linear.intercepts", linear,
         [](const tree::LinearLeaves& l) -> const std::vector<double>& { return l.intercepts; });
  joined(out, "leaf_linear.features", linear,
         [](const tree::LinearLeaves& l) -> const std::vector<std::uint32_t>& { return l.features; });
  joined(out, "leaf_linear.coeffs", linear,
         [](const tree::LinearLeaves& l) -> const std::vector<double>& { return l.coeffs; });
  // Required: a reader that does not know pruned slots must not take the
  // file for one without them.
  if (std::ranges::any_of(trees, [](const RegTree& t) { return t.num_deleted != 0; })) {
    // One u32 per tree, zeros included, so the reader can index it by tree.
    out.array(kDeletedSection,
              trees | std::views::transform([](const RegTree& t) { return narrow_count(t.num_deleted); }));
  }
}

// The catch clause turns an allocation failure during the reads below into an error result through
// `out_of_memory_or_rethrow`.
Result<std::vector<RegTree>> read_trees(const Sections& s) try {
  // Every tree needs a node, so a tree without one is refused, with the
  // structural check's words, before any per-tree memory exists: otherwise
  // a few bytes of zeros stand for millions of empty trees.
  const LeValues<std::uint32_t> node_count = KV_TRY(s.values<std::uint32_t>("tree.node_count"));
  const std::size_t t_count = node_count.size();
  std::uint64_t n = 0;
  for (std::size_t t = 0; t < t_count; ++t) {
    const std::uint32_t c = node_count[t];
    if (c == 0) return fail(format_error(fmt::format("tree {} contains invalid nodes: the tree has no nodes", t)));
    // The sum is kept in 64 bits with an overflow check, so `n` is the exact total node count used
    // as the required length of every per-node section.
    if (__builtin_add_overflow(n, std::uint64_t{c}, &n)) return fail(format_error("section lengths overflow"));
  }

  // The node fields are read where the frame holds them: each value is
  // decoded once, into its node.
  const auto split_feature = KV_TRY(s.values_exact<std::uint32_t>("node.split_feature", n));
  const auto split_cond = KV_TRY(s.values_exact<float>("node.split_cond", n));
  const auto left = KV_TRY(s.values_exact<std::int32_t>("node.left", n));
  const auto right = KV_TRY(s.values_exact<std::int32_t>("node.right", n));
  const auto leaf_value = KV_TRY(s.values_exact<float>("node.leaf_value", n));
  const auto sum_hess = KV_TRY(s.values_exact<float>("node.sum_hess", n));
  const auto split_gain = KV_TRY(s.values_exact<float>("node.split_gain", n));
  const auto cat_begin = KV_TRY(s.values_exact<std::uint32_t>("node.cat_begin", n));
  const auto cat_end = KV_TRY(s.values_exact<std::uint32_t>("node.cat_end", n));
  // Flags are one raw byte per node, so the length is checked in bytes.
  const ByteView flags = KV_TRY(s.bytes_exact("node.flags", n));

  const auto category_count = KV_TRY(s.values_exact<std::uint32_t>("tree.category_count", t_count));
  const auto size_leaf_vector = KV_TRY(s.values_exact<std::uint32_t>("tree.size_leaf_vector", t_count));
  const ByteView has_linear = KV_TRY(s.bytes_exact("tree.has_linear", t_count));
  LeValues<std::uint32_t> num_deleted;
  // When the section is absent, `num_deleted` stays empty, and the loop leaves each tree's
  // `num_deleted` as `RegTree` constructs it.
  if (s.has(kDeletedSection)) num_deleted = KV_TRY(s.values_exact<std::uint32_t>(kDeletedSection, t_count));

  // Only bits 0 and 1 are defined. A byte of 0x05, for example, is reported as holding undefined
  // bits 0x04. The check runs before any tree is built.
  for (std::uint8_t f : flags) {
    if (f > 3) {
      return fail(
          format_error(fmt::format("`node.flags` holds undefined bits 0x{:02x}", static_cast<unsigned>(f & 0xFCu))));
    }
  }
  // The lengths of these concatenated arrays follow only from the per-tree records, so the cursors
  // draw from them tree by tree and check their ends after the loop.
  Cursor<std::uint32_t> categories(KV_TRY(s.values<std::uint32_t>("tree.categories")), "tree.categories");
  Cursor<float> leaf_vectors(KV_TRY(s.values<float>("tree.leaf_vectors")), "tree.leaf_vectors");
  // Each byte must be exactly 0 or 1, because the loop below compares it with 1.
  for (std::uint8_t h : has_linear) {
    if (h > 1) {
      return fail(format_error(fmt::format("`tree.has_linear` holds {}, not 0 or 1", static_cast<unsigned>(h))));
    }
  }
  Cursor<std::uint32_t> offsets(KV_TRY(s.values<std::uint32_t>("leaf_linear.offsets")), "leaf_linear.offsets");
  Cursor<double> intercepts(KV_TRY(s.values<double>("leaf_linear.intercepts")), "leaf_linear.intercepts");
  Cursor<std::uint32_t> features(KV_TRY(s.values<std::uint32_t>("leaf_linear.features")), "leaf_linear.features");
  Cursor<double> coeffs(KV_TRY(s.values<double>("leaf_linear.coeffs")), "leaf_linear.coeffs");

  // Each tree holds at least one node, so the per-node arrays bound the count.
  std::vector<RegTree> trees;
  trees.reserve(t_count);
  std::size_t b = 0;  // the tree's first entry in the per-node arrays; all N of them are in memory
  for (std::size_t t = 0; t < t_count; ++t) {
    const std::size_t c = node_count[t];
    RegTree tree;
    // The nodes are sized first and then filled field by field from column entry `b + i`.
    tree.nodes.resize(c);
    for (std::size_t i = 0; i < c; ++i) {
      const std::size_t k = b + i;
      Node& node = tree.nodes[i];
      node.split_feature = split_feature[k];
      node.split_cond = split_cond[k];
      node.left = left[k];
      node.right = right[k];
      node.leaf_value = leaf_value[k];
      node.sum_hess = sum_hess[k];
      node.split_gain = split_gain[k];
      node.cat_begin = cat_begin[k];
      node.cat_end = cat_end[k];
      // This undoes the writer's flag packing. Since all bytes were checked to be at most 3,
      // nothing else is in them.
      node.default_left = (flags[k] & 1) != 0;
      node.is_categorical = (flags[k] & 2) != 0;
    }
    if (has_linear[t] == 1) {
      tree::LinearLeaves lin;
      // The count `c + 1` is formed in 64 bits, so it cannot wrap. It is at least 1, so `back()`
      // has an element. For example, a 3-node tree takes 4 offsets such as [0,2,2,5], giving m = 5
      // features and 5 coeffs. The offsets are not checked to rise here.
      lin.offsets = KV_TRY(offsets.take(std::uint64_t{c} + 1));
      const std::uint64_t m = lin.offsets.back();
      // One intercept per node of this tree.
      lin.intercepts = KV_TRY(intercepts.take(c));
      lin.features = KV_TRY(features.take(m));
      lin.coeffs = KV_TRY(coeffs.take(m));
      tree.linear = std::move(lin);
    }
    tree.categories = KV_TRY(categories.take(category_count[t]));
    // Both factors are below 2^32, so the 64-bit product cannot wrap. The cursor refuses a product
    // larger than what is left in the section.
    tree.leaf_vectors = KV_TRY(leaf_vectors.take(std::uint64_t{size_leaf_vector[t]} * c));
    tree.size_leaf_vector = size_leaf_vector[t];
    if (num_deleted.size() != 0) tree.num_deleted = num_deleted[t];
    trees.push_back(std::move(tree));
    // The next tree's nodes start right after this tree's `c` entries in every per-node column.
    b += c;
  }

  // Values left in a concatenated section after the last tree are refused. For example, 10
  // category values when the per-tree counts sum to 8 fail here.
  KV_CHECK(categories.expect_end());
  KV_CHECK(leaf_vectors.expect_end());
  KV_CHECK(offsets.expect_end());
  KV_CHECK(intercepts.expect_end());
  KV_CHECK(features.expect_end());
  KV_CHECK(coeffs.expect_end());
  return trees;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace kelvara::model::native
