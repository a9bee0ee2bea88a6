// One LightGBM tree block as a `RegTree`: internal node k stays node k and
// leaf j becomes node (leaves - 1) + j; LightGBM's rule (a value at most the
// threshold goes left, three ways to treat missing values) becomes the
// engine's (a value below the split condition goes left, missing values take
// the default direction); categorical bitsets become category lists; linear
// leaves are read into the compressed-row form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "model/io/lightgbm/text.hpp"
#include "tree/regtree.hpp"

namespace kelvara::model::lightgbm {

// The tree of one block in a model of `n_features` features; plain messages
// that the importer prefixes with the tree.
Read<tree::RegTree> convert_tree(const TreeFields& fields, std::uint64_t n_features);

// The node index of child reference `c` in a tree of `internal` internal
// nodes and `leaves` leaves.
Read<std::uint32_t> node_id(std::int64_t c, std::uint64_t internal, std::uint64_t leaves);

// The engine form of a numeric split: values below `condition` go left.
struct NumericSplit {
  float condition = 0.0f;
  bool default_left = false;
  bool swapped = false;  // the node's children are exchanged
};
// `missing_type` 0 (none: missing reads as 0), 1 (zero and missing take the
// default) or 2 (NaN takes the default).
Read<NumericSplit> numeric_split(std::uint32_t missing_type, bool default_left, double threshold);

// The categorical splits of one tree: set s owns bitset words
// boundaries[s] .. boundaries[s + 1] - 1; bit b of word w is category 32w + b.
class CategorySets {
 public:
  static Read<CategorySets> read(const TreeFields& fields);
  // Appends the categories of the set `threshold` names to `categories` and
  // points the node's range at them; each set serves one split.
  Check expand_into(tree::Node& node, std::vector<std::uint32_t>& categories, double threshold);

 private:
  std::vector<std::uint64_t> boundaries_;
  std::vector<std::uint32_t> words_;
  std::vector<bool> used_;
};

// The linear models of the leaves: empty ranges at internal nodes.
Read<tree::LinearLeaves> linear_leaves(const TreeFields& fields, std::uint64_t internal, std::uint64_t leaves,
                                       std::uint64_t n_features);

}  // namespace kelvara::model::lightgbm
