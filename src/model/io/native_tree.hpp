// The trees of a native binary model: each node field is one section holding
// that field for every node of every tree, tree after tree, with per-tree
// sections that say where one tree ends and the next begins.
#pragma once

#include <fmt/format.h>

#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "model/io/sections.hpp"
#include "tree/regtree.hpp"

namespace kelvara::model::native {

// The twenty tree sections in the order they are written; all are required.
inline constexpr std::array<std::string_view, 20> kTreeSections = {
    "tree.node_count",     "node.split_feature",     "node.split_cond",      "node.left",
    "node.right",          "node.leaf_value",        "node.sum_hess",        "node.split_gain",
    "node.cat_begin",      "node.cat_end",           "node.flags",           "tree.category_count",
    "tree.categories",     "tree.size_leaf_vector",  "tree.leaf_vectors",    "tree.has_linear",
    "leaf_linear.offsets", "leaf_linear.intercepts", "leaf_linear.features", "leaf_linear.coeffs",
};

// The pruned slots of each tree (u32 per tree), written after the others only
// when some tree records any, so every other model keeps its bytes.
inline constexpr std::string_view kDeletedSection = "tree.num_deleted";

// Appends the tree sections of `trees`. The caller has checked that trees,
// nodes and category entries each stay below 2^32 in total.
void write_tree_sections(Writer& out, std::span<const tree::RegTree> trees);

// Cuts the concatenated node and tree arrays back into trees. Only the
// division into trees is checked here; child indices, category ranges and
// leaf sizes are the structural check's business.
Result<std::vector<tree::RegTree>> read_trees(const Sections& sections);

// A read position in one concatenated array, named by its section for
// messages. Positions are checked in 64 bits, so a hostile count cannot wrap.
template <LeScalar T>
class Cursor {
 public:
  Cursor(LeValues<T> values, std::string_view section) : values_(values), section_(section) {}

  // The next `count` values, decoded; fails when fewer are left.
  Result<std::vector<T>> take(std::uint64_t count) {
    std::uint64_t end = 0;
    if (__builtin_add_overflow(std::uint64_t{pos_}, count, &end) || end > values_.size()) return fail(wrong_length());
    std::vector<T> out(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = values_[pos_ + i];
    pos_ = static_cast<std::size_t>(end);
    return out;
  }

  Status expect_end() const {
    if (pos_ != values_.size()) return fail(wrong_length());
    return {};
  }

 private:
  KelvaraError wrong_length() const { return format_error(fmt::format("section `{}` has the wrong length", section_)); }

  LeValues<T> values_;
  std::size_t pos_ = 0;
  std::string_view section_;
};

}  // namespace kelvara::model::native
