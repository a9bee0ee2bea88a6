// The JSON reader's handling of repeated keys and its faults.
#include <gtest/gtest.h>

#include "config/json_text.hpp"
#include "json_shape_fixtures.hpp"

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

  // Faults are refused either way, in the same words and at the same place,
  // a fault inside a dropped value included.
  for (const char* bad : {R"({"a":1,"a":})", R"({"a":1} x)", R"({"a":1,"a":[{"b":2},}]})", R"({"a":1,"a":1e400})",
                          R"({"a":"\ud800"})", "", R"({"a":[[[[1]]]]})"}) {
    auto r = read_json(bad, 4, DuplicateKeys::KeepFirst);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), error::Kind::Json) << bad;
    EXPECT_EQ(r.error().display(), read_json(bad, 4).error().display()) << bad;
  }
}

// Objects of very many members, arrays of very many objects and many chains
// nested close to the limit keep each object's first member of a key, as
// small documents do.
TEST(JsonText, RepeatedKeysInLargeShapes) {
  for (const auto& [shape, name] : testing::json_shapes()) {
    const testing::ShapedJson doc = testing::shaped_json(shape, 64 << 10, 7);
    auto first = read_json(doc.text, kMaxJsonDepth, DuplicateKeys::KeepFirst);
    ASSERT_TRUE(first) << name << ": " << first.error().display();
    auto expected = read_json(doc.first_kept);
    ASSERT_TRUE(expected) << name << ": " << expected.error().display();
    EXPECT_TRUE(*first == *expected) << name;
    // The repeated members differ from the first ones, so keeping the last
    // reads another document.
    auto last = read_json(doc.text);
    ASSERT_TRUE(last) << name;
    EXPECT_FALSE(*last == *expected) << name;
    // Keeping the last member reads what the library's own parser reads.
    EXPECT_TRUE(*last == nlohmann::json::parse(doc.text)) << name;
  }
}

// Faults in the reader's words, at their place: no library id, and a number
// no double holds said as such.
TEST(JsonText, FaultsSayWhatAndWhere) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {R"({"a": 1e999})", "number out of range: '1e999' at line 1 column 11"},
      {"{\n  \"a\": [1,\n  -1e400]}", "number out of range: '-1e400' at line 3 column 8"},
      {R"({"a": })", "syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal at line 1 "
                     "column 7"},
      {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 "
           "column 1"},
  };
  for (const auto& c : cases) {
    for (const DuplicateKeys keep : {DuplicateKeys::KeepLast, DuplicateKeys::KeepFirst}) {
      auto r = read_json(c.text, kMaxJsonDepth, keep);
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().display(), c.expected) << c.text;
    }
  }
  EXPECT_EQ(parse_error_text("[json.exception.type_error.316] invalid UTF-8 byte at index 1: 0xE9"),
            "invalid UTF-8 byte at index 1: 0xE9");
}

}  // namespace
}  // namespace kelvara::config
