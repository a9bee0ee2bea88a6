// The JSON reader's handling of repeated keys.
#include <gtest/gtest.h>

#include "config/json_text.hpp"

namespace kelvara::config {
namespace {

TEST(JsonText, RepeatedKeys) {
  // Each object keeps its own keys: siblings in an array, nested objects and
  // the value of a dropped member do not see each other's keys.
  const std::string text =
      R"({"a":1,"list":[{"k":1,"k":2},{"k":3}],"o":{"a":{"x":1,"x":2},"a":{"y":1}},"a":{"a":9,"a":8}})";
  auto first = read_json(text, kMaxJsonDepth, DuplicateKeys::KeepFirst);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, nlohmann::json::parse(R"({"a":1,"list":[{"k":1},{"k":3}],"o":{"a":{"x":1}}})"));

  auto last = read_json(text);
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["a"], nlohmann::json::parse(R"({"a":8})"));

  // Syntax errors and trailing text are refused either way.
  for (const char* bad : {R"({"a":1,"a":})", R"({"a":1} x)"}) {
    auto r = read_json(bad, kMaxJsonDepth, DuplicateKeys::KeepFirst);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), error::Kind::Json) << bad;
  }
}

}  // namespace
}  // namespace kelvara::config
