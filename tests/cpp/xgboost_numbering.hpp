// The node numbering XGBoost relies on when it reads a tree object: it walks
// to a split's right child at its left child's id + 1, so the nodes must be
// numbered breadth first with every right child right after its left child.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace kelvara::testing {

// next = 1; each split node, in id order, has the children next and next + 1
// (and is their parent), and the leaves close the count.
inline void expect_xgboost_numbering(const nlohmann::json& tree, const std::string& what) {
  const nlohmann::json& left = tree["left_children"];
  const nlohmann::json& right = tree["right_children"];
  const nlohmann::json& parents = tree["parents"];
  std::int64_t next = 1;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (left[i].get<std::int64_t>() == -1) continue;
    EXPECT_EQ(left[i].get<std::int64_t>(), next) << what << ": node " << i;
    EXPECT_EQ(right[i].get<std::int64_t>(), next + 1) << what << ": node " << i;
    for (const std::int64_t child : {next, next + 1}) {
      if (child < static_cast<std::int64_t>(parents.size())) {
        EXPECT_EQ(parents[static_cast<std::size_t>(child)].get<std::int64_t>(), static_cast<std::int64_t>(i))
            << what << ": node " << child;
      }
    }
    next += 2;
  }
  EXPECT_EQ(next, static_cast<std::int64_t>(left.size())) << what;
}

}  // namespace kelvara::testing
