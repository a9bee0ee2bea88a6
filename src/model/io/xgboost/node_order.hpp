// XGBoost's node numbering. XGBoost reaches a split node's right child at its
// left child's id plus one, whatever the document's "right_children" say. Its
// own trees keep that rule however they grow (level by level, or loss-guided
// in expansion order): a split's two children are always numbered as a pair.
// Trees that keep it are written with their own ids, so leaf ids survive an
// export. Trees that break it are renumbered breadth first before they are
// written: LightGBM's (internal nodes before leaves) and those with our
// categorical splits, whose children trade places in the document:
//
//        0                 a categorical split at 0 lists its categories
//      /   \               left here and right in the document, so its
//     1     2              document-left child (our `right`) takes id 1
//    / \   / \             and our `left` id 2; each level follows the
//   3   4 5   6            order of the level above.
#pragma once

#include "tree/regtree.hpp"

namespace kelvara::model::xgboost {

// Whether every split node's document-right child is its document-left
// child's id + 1 (XGBoost walks the tree as it stands).
bool keeps_xgboost_numbering(const tree::RegTree& tree);

// The tree as the export numbers it: unchanged when it keeps XGBoost's
// numbering, otherwise breadth first, each split node's document-left child
// right before its document-right child. Split directions, category sets and
// leaf vectors move with their nodes; the tree must form one tree (every node
// but its pruned slots reachable once from the root) and carry no linear
// leaves. A renumbered tree drops its pruned slots; a kept one keeps them.
tree::RegTree in_xgboost_order(const tree::RegTree& tree);

}  // namespace kelvara::model::xgboost
