// The node numbering XGBoost relies on when it reads a tree object: it walks
// to a split's right child at its left child's id + 1.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvara::testing {

// Each split node's children are some id and the next one, both naming it as
// their parent; every node but the root and the pruned slots (split index
// 2^31 - 1) is the child of exactly one split.
inline void expect_xgboost_numbering(const nlohmann::json& tree, const std::string& what) {
  const nlohmann::json& left = tree["left_children"];
  const nlohmann::json& right = tree["right_children"];
  const nlohmann::json& parents = tree["parents"];
  const auto n = static_cast<std::int64_t>(left.size());
  std::vector<int> times_a_child(left.size(), 0);
  for (std::size_t i = 0; i < left.size(); ++i) {
    const std::int64_t l = left[i].get<std::int64_t>();
    if (l == -1) continue;
    EXPECT_EQ(right[i].get<std::int64_t>(), l + 1) << what << ": node " << i;
    for (const std::int64_t child : {l, l + 1}) {
      if (child < 0 || child >= n) {
        ADD_FAILURE() << what << ": node " << i << " has child " << child;
        continue;
      }
      ++times_a_child[static_cast<std::size_t>(child)];
      EXPECT_EQ(parents[static_cast<std::size_t>(child)].get<std::int64_t>(), static_cast<std::int64_t>(i))
          << what << ": node " << child;
    }
  }
  const nlohmann::json& features = tree["split_indices"];
  for (std::size_t i = 0; i < times_a_child.size(); ++i) {
    const bool pruned = features[i].get<std::int64_t>() == 2147483647;
    EXPECT_EQ(times_a_child[i], i == 0 || pruned ? 0 : 1) << what << ": node " << i;
  }
}

// Breadth first on top of that: the split nodes, in id order, have the
// children 1 and 2, 3 and 4, and so on.
inline void expect_breadth_first(const nlohmann::json& tree, const std::string& what) {
  expect_xgboost_numbering(tree, what);
  const nlohmann::json& left = tree["left_children"];
  std::int64_t next = 1;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (left[i].get<std::int64_t>() == -1) continue;
    EXPECT_EQ(left[i].get<std::int64_t>(), next) << what << ": node " << i;
    next += 2;
  }
}

}  // namespace kelvara::testing
