// XGBoost's node numbering. XGBoost reaches a split node's right child at its
// left child's id plus one, whatever the document's "right_children" say, and
// numbers the nodes breadth first. Trees of other origins (LightGBM's internal
// nodes before its leaves, loss-guided growth in expansion order) and our
// categorical splits, whose children trade places in the document, are
// renumbered before they are written:
//
//        0                 a categorical split at 0 lists its categories
//      /   \               left here and right in the document, so its
//     1     2              document-left child (our `right`) takes id 1
//    / \   / \             and our `left` id 2; each level follows the
//   3   4 5   6            order of the level above.
#pragma once

#include "tree/regtree.hpp"

namespace kelvara::model::xgboost {

// The same tree with its nodes in XGBoost's order: breadth first, each split
// node's document-left child right before its document-right child. Split
// directions, category sets and leaf vectors move with their nodes; the tree
// must form one tree (every node reachable once from the root) and carry no
// linear leaves.
tree::RegTree in_xgboost_order(const tree::RegTree& tree);

}  // namespace kelvara::model::xgboost
