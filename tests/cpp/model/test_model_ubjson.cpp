/*
 * Tests the UBJSON codec. Decoder reads a marker byte and then value_of(marker, depth) decodes one
 * value. It handles scalars, high-precision numbers, counted, typed and bracketed containers and
 * no-op markers, and it enforces a nesting limit and count bounds; every failure reports a byte
 * position. Encoder writes the smallest fitting integer marker, 8-byte lengths, counted arrays and
 * key-ordered objects. A Chooser may turn object members into typed arrays whose elements must be
 * exactly representable. Random round trips, corruption fuzzing and an XGBoost fixture compared
 * with its JSON form cover mixed documents.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "config/json_text.hpp"
#include "model/io/ubjson.hpp"

namespace kelvara::model::ubjson {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies exactly the view's bytes, so an embedded NUL or 0xFF survives only when the length passed
// in covers it.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// One value from the start of the input, as a document reader takes it.
Result<Value> decode(const Bytes& input) {
  Decoder d(input);
  // On empty input the marker read itself fails, which is the "byte 0: unexpected end of input"
  // case.
  const std::uint8_t marker = KV_TRY(d.byte());
  return d.value_of(marker, 0);
}

std::string decode_error(const Bytes& input) {
  auto r = decode(input);
  // Prefixes a successful decode with "decoded", so an input that should have failed shows its
  // decoded value in the mismatch.
  return r ? "decoded " + r->dump() : r.error().display();
}

// With a default chooser every container is written untyped.
Result<Bytes> encode(const Value& v, Chooser chooser = {}) {
  Encoder e(std::move(chooser));
  KV_CHECK(e.value(v));
  return e.take_output();
}

// Equal trees with equal number kinds (signed and unsigned apart).
void expect_same_kinds(const Value& a, const Value& b) {
  ASSERT_EQ(a.type(), b.type()) << a.dump() << " vs " << b.dump();
  if (a.is_array() || a.is_object()) {
    ASSERT_EQ(a.size(), b.size());
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (a.is_object()) {
        ASSERT_EQ(ia.key(), ib.key());
      }
      expect_same_kinds(ia.value(), ib.value());
    }
  } else {
    EXPECT_EQ(a, b);
  }
}

// Byte order is big-endian. Signed markers yield unsigned values when non-negative ('i' 5 gives
// uint 5, 'i' 0xFF gives int -1). 'd' floats widen exactly. 'H' text follows JSON number rules:
// "-0" becomes unsigned 0, 2^64 - 1 stays an integer, 2^64 falls back to a double, and 1e-400
// underflows to 0.
TEST(UbjsonDecode, Scalars) {
  struct Case {
    Bytes input;
    Value want;
  };
  const Case cases[] = {
      {{'Z'}, nullptr},
      {{'T'}, true},
      {{'F'}, false},
      {{'i', 0xFF}, std::int64_t{-1}},
      {{'i', 0x05}, std::uint64_t{5}},
      {{'U', 0xFF}, std::uint64_t{255}},
      {{'C', 'A'}, std::uint64_t{65}},
      {{'I', 0x80, 0x00}, std::int64_t{-32768}},
      {{'l', 0x7F, 0xFF, 0xFF, 0xFF}, std::uint64_t{2147483647}},
      {{'L', 0x80, 0, 0, 0, 0, 0, 0, 0}, std::numeric_limits<std::int64_t>::min()},
      {{'d', 0x3F, 0x00, 0x00, 0x00}, 0.5},
      {{'d', 0x3D, 0xCC, 0xCC, 0xCD}, static_cast<double>(0.1f)},
      {{'D', 0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}, 0.1},
      {{'S', 'i', 2, 'h', 'i'}, "hi"},
      {{'S', 'U', 0}, ""},
      {{'S', 'i', 2, 0xC3, 0xA9}, "\xC3\xA9"},
      {{'H', 'i', 2, '-', '7'}, std::int64_t{-7}},
      {{'H', 'i', 2, '-', '0'}, std::uint64_t{0}},
      {bytes("HU\x14"
             "18446744073709551615"),
       std::numeric_limits<std::uint64_t>::max()},
      {bytes("HU\x14"
             "18446744073709551616"),
       18446744073709551616.0},
      {bytes("Hi\x05"
             "2.5e3"),
       2500.0},
      {bytes("Hi\x06"
             "1e-400"),
       0.0},
  };
  for (const auto& c : cases) {
    auto got = decode(c.input);
    ASSERT_TRUE(got) << c.want.dump() << ": " << got.error().display();
    expect_same_kinds(*got, c.want);
  }
}

// A '#' count means elements are read without a closing ']'. '$' removes the per-element marker.
// 'N' no-ops are skipped and do not count toward a count. Object keys carry a length but no 'S',
// and objects come out sorted.
TEST(UbjsonDecode, Containers) {
  struct Case {
    Bytes input;
    const char* want;
  };
  const Case cases[] = {
      // Counted: no closing bracket is read.
      {{'[', '#', 'i', 3, 'i', 1, 'i', 2, 'i', 3}, "[1,2,3]"},
      {{'[', '$', 'i', '#', 'i', 3, 1, 2, 3}, "[1,2,3]"},
      {{'[', '$', 'C', '#', 'U', 2, 'A', 'B'}, "[65,66]"},
      {{'[', '$', 'I', '#', 'i', 2, 0xFF, 0xFE, 0x01, 0x00}, "[-2,256]"},
      {{'[', '$', 'd', '#', 'i', 1, 0x3F, 0x00, 0x00, 0x00}, "[0.5]"},
      {{'[', '#', 'i', 0}, "[]"},
      {{'[', ']'}, "[]"},
      {{'[', 'N', 'T', 'N', 'N', 'Z', 'N', ']'}, "[true,null]"},
      {{'[', '#', 'i', 2, 'N', 'T', 'N', 'F'}, "[true,false]"},
      {{'{', '}'}, "{}"},
      // Members come out in key order; N may stand before keys and the brace.
      {{'{', 'N', 'i', 1, 'b', 'T', 'N', 'i', 1, 'a', 'N', 'F', 'N', '}'}, R"({"a":false,"b":true})"},
      // A repeated key keeps its first value.
      {{'{', 'i', 1, 'a', 'T', 'i', 1, 'a', 'F', '}'}, R"({"a":true})"},
      {{'{', '#', 'i', 2, 'i', 1, 'x', 'i', 7, 'N', 'i', 1, 'y', 'Z'}, R"({"x":7,"y":null})"},
      {{'{', '$', 'U', '#', 'i', 2, 'i', 1, 'x', 200, 'i', 1, 'y', 3}, R"({"x":200,"y":3})"},
      {{'[', '[', ']', '{', 'i', 0, '[', '#', 'i', 0, '}', ']'}, R"([[],{"":[]}])"},
  };
  for (const auto& c : cases) {
    auto got = decode(c.input);
    ASSERT_TRUE(got) << c.want << ": " << got.error().display();
    EXPECT_EQ(got->dump(), c.want);
  }
}

TEST(UbjsonDecode, NestingLimit) {
  auto nested = [](std::size_t n) {
    Bytes b(n, '[');
    b.insert(b.end(), n, ']');
    return b;
  };
  // kMaxDepth (128 in the message) brackets decode. One more fails at byte 129, just after the
  // 129th '[' is read.
  auto deepest = decode(nested(kMaxDepth));
  ASSERT_TRUE(deepest) << deepest.error().display();
  EXPECT_EQ(decode_error(nested(kMaxDepth + 1)),
            "model format error: UBJSON at byte 129: containers nest deeper than 128");
  // A typed container's elements cannot nest further.
  EXPECT_EQ(decode_error({'{', 'i', 1, 'k', '[', '$', '[', '#', 'i', 1}),
            "model format error: UBJSON at byte 7: unsupported typed-container element marker 0x5b");
}

// Positions are the offset after the bytes consumed so far. Lengths must come from integer markers
// ('C' counts as not an integer) and be non-negative. Strings and keys must be valid UTF-8,
// including refusing a surrogate. Non-finite floats are refused, 'H' text must parse strictly and
// stay finite, and a top-level 'N' is an unknown marker.
TEST(UbjsonDecode, Errors) {
  struct Case {
    Bytes input;
    const char* message;
  };
  // The element count is compared with the remaining bytes times the element size. 'l' × 2 needs 8
  // bytes and only 7 remain, and a 'D' count near 2^63 is refused even though its byte size
  // overflows 64 bits.
  const Case cases[] = {
      {{}, "UBJSON at byte 0: unexpected end of input"},
      {{'C'}, "UBJSON at byte 1: unexpected end of input"},
      {{'U'}, "UBJSON at byte 1: unexpected end of input"},
      {{'i'}, "UBJSON at byte 1: needs 1 bytes, only 0 remain"},
      {{'l', 1, 2}, "UBJSON at byte 1: needs 4 bytes, only 2 remain"},
      {{'D', 0, 0, 0}, "UBJSON at byte 1: needs 8 bytes, only 3 remain"},
      {{'S', 'i', 5, 'a', 'b'}, "UBJSON at byte 3: needs 5 bytes, only 2 remain"},
      {{'S', 'L', 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       "UBJSON at byte 10: needs 9223372036854775807 bytes, only 0 remain"},
      {{'S', 'C', 1, 'a'}, "UBJSON at byte 2: length must be an integer, found marker 0x43"},
      {{'S', 'd', 0, 0, 0, 0}, "UBJSON at byte 2: length must be an integer, found marker 0x64"},
      {{'S', 'i', 0xFE}, "UBJSON at byte 3: negative length -2"},
      {{'S', 'i', 2, 'a', 0xFF},
       "UBJSON at byte 5: string is not UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {{'S', 'i', 2, 0xE2, 0x82}, "UBJSON at byte 5: string is not UTF-8: incomplete utf-8 byte sequence from index 0"},
      {{'S', 'i', 3, 0xED, 0xA0, 0x80},
       "UBJSON at byte 6: string is not UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {{'{', 'i', 1, 0xC0, 'T', '}'},
       "UBJSON at byte 4: string is not UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {{'d', 0x7F, 0x80, 0, 0}, "UBJSON at byte 5: non-finite number inf has no JSON representation"},
      {{'D', 0xFF, 0xF0, 0, 0, 0, 0, 0, 0}, "UBJSON at byte 9: non-finite number -inf has no JSON representation"},
      {{'d', 0x7F, 0xC0, 0, 0}, "UBJSON at byte 5: non-finite number NaN has no JSON representation"},
      {bytes("Hi\x03"
             "1.x"),
       "UBJSON at byte 6: invalid high-precision number \"1.x\""},
      {bytes("Hi\x02"
             " 1"),
       "UBJSON at byte 5: invalid high-precision number \" 1\""},
      {bytes("Hi\x02"
             "01"),
       "UBJSON at byte 5: invalid high-precision number \"01\""},
      {bytes("Hi\x05"
             "1e400"),
       "UBJSON at byte 8: invalid high-precision number \"1e400\""},
      {bytes("Hi\x02"
             "a\n"),
       "UBJSON at byte 5: invalid high-precision number \"a\\n\""},
      {{'N'}, "UBJSON at byte 1: unknown marker 0x4e"},
      {{']'}, "UBJSON at byte 1: unknown marker 0x5d"},
      {{'[', 'T', '}'}, "UBJSON at byte 3: unknown marker 0x7d"},
      {{'[', '#', 'i', 1, ']'}, "UBJSON at byte 5: unknown marker 0x5d"},
      {{'[', '$', 'S', '#', 'i', 1}, "UBJSON at byte 3: unsupported typed-container element marker 0x53"},
      {{'[', '$', 'i', ']'}, "UBJSON at byte 3: typed container without a `#` count"},
      {{'[', '$'}, "UBJSON at byte 2: unexpected end of input"},
      {{'[', '$', 'i'}, "UBJSON at byte 3: unexpected end of input"},
      {{'[', '#', 'i', 4, 'T', 'T', 'T'}, "UBJSON at byte 4: count 4 exceeds the 3 remaining bytes"},
      {{'[', '$', 'l', '#', 'i', 2, 0, 0, 0, 0, 0, 0, 0}, "UBJSON at byte 6: count 2 exceeds the 7 remaining bytes"},
      // A count whose byte size overflows 64 bits.
      {{'[', '$', 'D', '#', 'L', 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0},
       "UBJSON at byte 13: count 9223372036854775807 exceeds the 8 remaining bytes"},
      {{'[', '#', 'i', 0xFF}, "UBJSON at byte 4: negative length -1"},
      {{'[', 'T'}, "UBJSON at byte 2: unexpected end of input"},
      {{'[', 'N', 'N'}, "UBJSON at byte 3: unexpected end of input"},
      {{'{', 'i', 1, 'a'}, "UBJSON at byte 4: unexpected end of input"},
      {{'{', 'i', 1, 'a', 'T'}, "UBJSON at byte 5: unexpected end of input"},
      {{'{', 'S', 'i', 1, 'a', 'T', '}'}, "UBJSON at byte 2: length must be an integer, found marker 0x53"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error(c.input), std::string("model format error: ") + c.message);
  }
}

// A count of 2^62 with one byte left is refused right after the count is read, at b.size() - 1,
// for all four container forms.
TEST(UbjsonDecode, HugeCountsReserveNothingBeyondTheInput) {
  // A declared count of 2^62 one-byte elements is refused before any
  // reservation, for arrays and objects, typed or not.
  for (std::uint8_t open : {'[', '{'}) {
    for (bool typed : {false, true}) {
      Bytes b{open};
      if (typed) b.insert(b.end(), {'$', 'U'});
      b.insert(b.end(), {'#', 'L', 0x40, 0, 0, 0, 0, 0, 0, 0, 'T'});
      EXPECT_EQ(decode_error(b), fmt::format("model format error: UBJSON at byte {}: count 4611686018427387904 "
                                             "exceeds the 1 remaining bytes",
                                             b.size() - 1));
    }
  }
}

// Each level's 'l' count equals every byte after its own header, so each count alone passes the
// remaining-bytes check. The innermost array reads all the 'Z' padding, the next level finds
// nothing left, and decoding ends at byte size instead of failing on a count.
TEST(UbjsonDecode, NestedCountsShareOneBound) {
  // Every level claims all the bytes left; the reservations of the open
  // arrays together stay within the input, and the truncated input fails.
  Bytes b;
  const std::size_t size = 1 << 20;
  for (std::size_t level = 0; level < kMaxDepth; ++level) {
    b.insert(b.end(), {'[', '#', 'l'});
    // The 4 subtracted is this level's own count field, which is pushed next.
    const std::size_t left = size - b.size() - 4;
    // Writes left big-endian, most significant byte first.
    for (int k = 3; k >= 0; --k) b.push_back(static_cast<std::uint8_t>(left >> (8 * k)));
  }
  b.resize(size, 'Z');
  EXPECT_EQ(decode_error(b), fmt::format("model format error: UBJSON at byte {}: unexpected end of input", size));
  // Genuine nested counts still decode.
  auto nested = decode({'[', '#', 'i', 2, '[', '#', 'i', 2, 'T', 'F', 'Z'});
  ASSERT_TRUE(nested) << nested.error().display();
  EXPECT_EQ(nested->dump(), "[[true,false],null]");
}

// Integers take the smallest signed marker: 127 uses 'i' and 128 uses 'I'. 'U' is never chosen, so
// 255 also uses 'I'. Floats use 'd' only when f32 holds them exactly (0.5, -0.0), otherwise 'D'.
// String and key lengths are always 'L' with 8 bytes. Arrays are counted with no ']', and objects
// are bracketed and ordered by key bytes.
TEST(UbjsonEncode, Scalars) {
  struct Case {
    Value value;
    Bytes want;
  };
  const Case cases[] = {
      {nullptr, {'Z'}},
      {true, {'T'}},
      {false, {'F'}},
      {127, {'i', 0x7F}},
      {std::uint64_t{127}, {'i', 0x7F}},
      {128, {'I', 0x00, 0x80}},
      {-128, {'i', 0x80}},
      {-129, {'I', 0xFF, 0x7F}},
      {255, {'I', 0x00, 0xFF}},
      {32768, {'l', 0, 0, 0x80, 0}},
      {std::int64_t{-2147483649LL}, {'L', 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF}},
      {std::uint64_t{9223372036854775807ULL}, {'L', 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {0.5, {'d', 0x3F, 0x00, 0x00, 0x00}},
      {-0.0, {'d', 0x80, 0x00, 0x00, 0x00}},
      {0.1, {'D', 0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}},
      {1e300, {'D', 0x7E, 0x37, 0xE4, 0x3C, 0x88, 0x00, 0x75, 0x9C}},
      // Non-finite floats become null, as in the JSON writer.
      {std::numeric_limits<double>::infinity(), {'Z'}},
      {std::numeric_limits<double>::quiet_NaN(), {'Z'}},
      {"hé", {'S', 'L', 0, 0, 0, 0, 0, 0, 0, 3, 'h', 0xC3, 0xA9}},
      {Value::array({1, "a"}), {'[', '#', 'L', 0, 0, 0, 0, 0, 0, 0, 2, 'i', 1, 'S', 'L', 0, 0, 0, 0, 0, 0, 0, 1, 'a'}},
      {Value::object(), {'{', '}'}},
      {Value{{"b", 1}, {"a", nullptr}},
       {'{', 'L', 0, 0, 0, 0, 0, 0, 0, 1, 'a', 'Z', 'L', 0, 0, 0, 0, 0, 0, 0, 1, 'b', 'i', 1, '}'}},
      // Key order is byte order: the byte 0xC3 sorts after every ASCII letter.
      {Value{{"\xC3\xA9", 1}, {"z", 2}},
       {'{', 'L', 0, 0, 0, 0, 0, 0, 0, 1, 'z', 'i', 2, 'L', 0, 0, 0, 0, 0, 0, 0, 2, 0xC3, 0xA9, 'i', 1, '}'}},
  };
  for (const auto& c : cases) {
    auto got = encode(c.value);
    ASSERT_TRUE(got) << c.value.dump() << ": " << got.error().display();
    EXPECT_EQ(*got, c.want) << c.value.dump();
  }
}

// Unsigned values above int64's maximum have no marker, even inside an array. Strings and keys
// must be valid UTF-8.
TEST(UbjsonEncode, Refusals) {
  struct Case {
    Value value;
    const char* message;
  };
  const Case cases[] = {
      {std::uint64_t{1} << 63, "UBJSON: integer 9223372036854775808 exceeds the int64 range"},
      {Value::array({1, std::numeric_limits<std::uint64_t>::max()}),
       "UBJSON: integer 18446744073709551615 exceeds the int64 range"},
      {"a\xFF", "UBJSON: string is not UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {Value{{"\xC3", 1}}, "UBJSON: string is not UTF-8: incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    auto got = encode(c.value);
    // The replace handler lets the invalid UTF-8 in these values be printed, because Value's
    // default dump throws on it.
    ASSERT_FALSE(got) << c.value.dump(-1, ' ', false, Value::error_handler_t::replace);
    EXPECT_EQ(got.error().display(), std::string("model format error: ") + c.message);
  }
}

TEST(UbjsonEncode, TypedArrays) {
  // Builds a chooser that returns the same element type for every member.
  auto always = [](ElementType t) { return [t](std::string_view, const Value&) { return std::optional(t); }; };
  // Common prefix: '{', the 8-byte-length key "k", then '[' and '$'. The element marker, '#', an
  // 8-byte count and the raw elements follow, and the object's '}' ends the document, since a
  // counted array has no ']'.
  const Bytes head{'{', 'L', 0, 0, 0, 0, 0, 0, 0, 1, 'k', '[', '$'};
  auto with_head = [&](std::initializer_list<std::uint8_t> rest) {
    Bytes b = head;
    b.insert(b.end(), rest);
    return b;
  };
  struct Case {
    ElementType type;
    Value elements;
    Bytes want;
  };
  const Case cases[] = {
      {ElementType::F32, {1.5, 2, -3}, with_head({'d',  '#', 'L', 0,    0, 0, 0, 0,    0,    0, 3, 0x3F,
                                                  0xC0, 0,   0,   0x40, 0, 0, 0, 0xC0, 0x40, 0, 0, '}'})},
      {ElementType::F64, {0.1}, with_head({'D', '#',  'L',  0,    0,    0,    0,    0,    0,    0,
                                           1,   0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A, '}'})},
      {ElementType::I8, {-1, 127}, with_head({'i', '#', 'L', 0, 0, 0, 0, 0, 0, 0, 2, 0xFF, 0x7F, '}'})},
      {ElementType::U8, {0, 255}, with_head({'U', '#', 'L', 0, 0, 0, 0, 0, 0, 0, 2, 0x00, 0xFF, '}'})},
      {ElementType::I16, {-2}, with_head({'I', '#', 'L', 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFE, '}'})},
      {ElementType::I32, {-1, 65536}, with_head({'l', '#',  'L',  0,    0,    0, 0, 0, 0, 0,
                                                 2,   0xFF, 0xFF, 0xFF, 0xFF, 0, 1, 0, 0, '}'})},
      {ElementType::I64, Value::array({std::uint64_t{1}}),
       with_head({'L', '#', 'L', 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, '}'})},
      {ElementType::U8, Value::array(), with_head({'U', '#', 'L', 0, 0, 0, 0, 0, 0, 0, 0, '}'})},
  };
  for (const auto& c : cases) {
    const Value doc{{"k", c.elements}};
    auto got = encode(doc, always(c.type));
    ASSERT_TRUE(got) << name(c.type) << ": " << got.error().display();
    EXPECT_EQ(*got, c.want) << name(c.type);
    // Typed arrays read back as the same numbers.
    auto back = decode(*got);
    ASSERT_TRUE(back) << back.error().display();
    // Float arrays decode as doubles, so integers like 2 come back as 2.0 and same_json can
    // differ. Only the integer types must match exactly.
    EXPECT_TRUE(config::same_json(*back, doc) || c.type == ElementType::F32 || c.type == ElementType::F64)
        << back->dump();
  }
}

TEST(UbjsonEncode, TypedArrayRefusals) {
  struct Case {
    ElementType type;
    Value elements;
    const char* message;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Each element must convert exactly. 0.1 and 2^24 + 1 do not fit in f32, and 2^53 + 1 does not
  // fit in f64. Integer types refuse floats, even 1.0, as well as strings and arrays. An infinity
  // prints as null in the message. The path `k[i]` names the bad element.
  const Case cases[] = {
      {ElementType::U8, {1, 256}, "UBJSON: `k[1]` = 256 does not fit a U8 typed array"},
      {ElementType::U8, {-1}, "UBJSON: `k[0]` = -1 does not fit a U8 typed array"},
      {ElementType::F32, {1.5, nullptr}, "UBJSON: `k[1]` = null does not fit a F32 typed array"},
      {ElementType::F32, {0.1}, "UBJSON: `k[0]` = 0.1 does not fit a F32 typed array"},
      {ElementType::F32, {16777217}, "UBJSON: `k[0]` = 16777217 does not fit a F32 typed array"},
      {ElementType::F32, {inf}, "UBJSON: `k[0]` = null does not fit a F32 typed array"},
      {ElementType::F64, Value::array({std::int64_t{9007199254740993}}),
       "UBJSON: `k[0]` = 9007199254740993 does not fit a F64 typed array"},
      {ElementType::I8, {1.0}, "UBJSON: `k[0]` = 1.0 does not fit a I8 typed array"},
      {ElementType::I8, {128}, "UBJSON: `k[0]` = 128 does not fit a I8 typed array"},
      {ElementType::I16, {"1"}, "UBJSON: `k[0]` = \"1\" does not fit a I16 typed array"},
      {ElementType::I32, {2147483648LL}, "UBJSON: `k[0]` = 2147483648 does not fit a I32 typed array"},
      {ElementType::I64, Value::array({std::uint64_t{1} << 63}),
       "UBJSON: `k[0]` = 9223372036854775808 does not fit a I64 typed array"},
      {ElementType::I64, Value::array({Value::array()}), "UBJSON: `k[0]` = [] does not fit a I64 typed array"},
  };
  for (const auto& c : cases) {
    Encoder e([t = c.type](std::string_view, const Value&) { return std::optional(t); });
    auto st = e.value(Value{{"k", c.elements}});
    ASSERT_FALSE(st) << c.message;
    EXPECT_EQ(st.error().display(), std::string("model format error: ") + c.message);
  }
  // 2^63 converts to F32 and back exactly.
  Bytes out;
  // 2^63 is a power of two, so f32 holds it exactly: exponent 63 + 127 = 190, giving 0x5F000000.
  EXPECT_TRUE(push(ElementType::F32, Value(std::uint64_t{1} << 63), out));
  EXPECT_EQ(out, (Bytes{0x5F, 0, 0, 0}));
}

TEST(UbjsonEncode, ChooserSeesMembersOnly) {
  // The chooser is asked per object member, with the key and the holding
  // object; arrays inside arrays and the top level stay untyped.
  std::vector<std::string> asked;
  // The chooser is asked only for array-valued members ("t", "u"); scalar "s" is skipped. The
  // array nested inside "u" and the top-level array never reach it.
  Chooser chooser = [&](std::string_view key, const Value& object) -> std::optional<ElementType> {
    asked.emplace_back(key);
    EXPECT_TRUE(object.contains(key));
    return key == "t" ? std::optional(ElementType::U8) : std::nullopt;
  };
  const Value doc{{"t", {1, 2}}, {"u", Value::array({Value::array({3})})}, {"s", 1}};
  auto got = encode(doc, chooser);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(asked, (std::vector<std::string>{"t", "u"}));
  auto back = decode(*got);
  ASSERT_TRUE(back);
  EXPECT_TRUE(config::same_json(*back, doc));
  auto top = encode(Value::array({1}), chooser);
  ASSERT_TRUE(top);
  // The top-level array is written untyped: a count and a marked 'i' element.
  EXPECT_EQ(*top, (Bytes{'[', '#', 'L', 0, 0, 0, 0, 0, 0, 0, 1, 'i', 1}));
}

// Random trees of every kind, numbers at the edges of each marker's range.
Value random_tree(std::mt19937_64& rng, int depth) {
  // Past depth 4 only the seven scalar kinds are drawn, so the recursion always ends.
  const int kind = static_cast<int>(rng() % (depth > 4 ? 7 : 9));
  auto pick = [&](std::initializer_list<std::int64_t> xs) { return *(xs.begin() + rng() % xs.size()); };
  switch (kind) {
    case 0: return nullptr;
    case 1: return rng() % 2 == 0;
    case 2: {
      const std::int64_t v = pick({0, 1, -1, 127, 128, -128, -129, 255, 256, 32767, 32768, -32768, -32769, 2147483647,
                                   2147483648LL, -2147483648LL, -2147483649LL, std::numeric_limits<std::int64_t>::max(),
                                   std::numeric_limits<std::int64_t>::min()});
      // Non-negative values are made unsigned because that is how the decoder returns them, which
      // lets expect_same_kinds match.
      if (v >= 0) return static_cast<std::uint64_t>(v);
      return v;
    }
    case 3: {
      // These mix values that are exact in f32 and values that are not, plus a subnormal and 2^24
      // + 1, to exercise both 'd' and 'D'.
      const double xs[] = {0.5, -0.0, 0.1, 1e300, -3.25, 5e-324, 16777217.0, 1.0};
      return xs[rng() % 8];
    }
    case 4: {
      const char* xs[] = {"", "a", "h\xC3\xA9", "long text with spaces", "\x00z"};
      const std::size_t i = rng() % 5;
      // The last string holds an embedded NUL, so its length is given as 2 instead of strlen.
      return std::string(xs[i], i == 4 ? 2 : std::strlen(xs[i]));
    }
    case 5:
    // Two kinds map here, which doubles the share of small unsigned integers.
    case 6: return static_cast<std::uint64_t>(rng() % 1000);
    case 7: {
      Value a = Value::array();
      for (int k = static_cast<int>(rng() % 4); k > 0; --k) a.push_back(random_tree(rng, depth + 1));
      return a;
    }
    default: {
      Value o = Value::object();
      for (int k = static_cast<int>(rng() % 4); k > 0; --k)
        o[std::string(1, static_cast<char>('a' + rng() % 6))] = random_tree(rng, depth + 1);
      return o;
    }
  }
}

TEST(UbjsonCodec, RoundTripsUntypedTrees) {
  // A fixed seed makes the 300 trees the same on every run.
  std::mt19937_64 rng(7);
  for (int k = 0; k < 300; ++k) {
    const Value tree = random_tree(rng, 0);
    auto bytes = encode(tree);
    ASSERT_TRUE(bytes) << tree.dump();
    auto back = decode(*bytes);
    ASSERT_TRUE(back) << tree.dump() << ": " << back.error().display();
    expect_same_kinds(*back, tree);
  }
}

TEST(UbjsonCodec, CorruptedInputNeverCrashes) {
  // Flipped, overwritten and truncated bytes of valid documents either decode
  // or fail with a positioned error; any crash or overread shows under ASan.
  std::mt19937_64 rng(20261214);
  auto typed = [](std::string_view key, const Value&) -> std::optional<ElementType> {
    if (key == "f") return ElementType::F32;
    if (key == "n") return ElementType::I32;
    return std::nullopt;
  };
  std::vector<Bytes> seeds;
  for (int k = 0; k < 20; ++k) {
    // The "f" and "n" members become typed F32 and I32 arrays. 70000 needs I32 rather than I16.
    Value doc{{"f", {0.5, 1.5, -2.0}}, {"n", {1, -1, 70000}}, {"rest", random_tree(rng, 1)}};
    seeds.push_back(*encode(doc, typed));
  }
  // A handwritten seed adds a typed U8 array followed by a no-op 'N' before the brace.
  seeds.push_back({'{', 'i', 1, 'a', '[', '$', 'U', '#', 'i', 3, 1, 2, 3, 'N', '}'});
  // Overwrites use marker bytes and edge bytes, to hit the decoder's branches more often than
  // random bytes would.
  const std::string interesting = "[]{}#$NZTFCiUIlLdDSH\x7F\xFF\x80";
  std::size_t decoded = 0;
  for (int k = 0; k < 4000; ++k) {
    Bytes b = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    // Stops editing once the input is empty, because rng() % b.size() would divide by zero.
    for (int e = 0; e < edits && !b.empty(); ++e) {
      const std::size_t at = rng() % b.size();
      // The four edits are a single bit flip, an overwrite with an interesting byte, truncation at
      // that position, and deletion of one byte.
      switch (rng() % 4) {
        case 0: b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
        case 1: b[at] = static_cast<std::uint8_t>(interesting[rng() % interesting.size()]); break;
        case 2: b.resize(at); break;
        default: b.erase(b.begin() + static_cast<std::ptrdiff_t>(at)); break;
      }
    }
    auto r = decode(b);
    if (r) {
      ++decoded;
    } else {
      EXPECT_TRUE(r.error().display().starts_with("model format error: UBJSON at byte ")) << r.error().display();
    }
  }
  // At least one mutant must still decode, so the seeds are not all broken from the start.
  EXPECT_GT(decoded, 0u);
}

#include "xgboost_ubjson_fixture.inc"

// Same tree, numbers compared as XGBoost stores them: integers exactly,
// floats at f32 precision (its JSON prints the shortest f32 digits).
void expect_same_document(const Value& ubj, const Value& json, const std::string& path) {
  // Numbers are compared before types, because the decoded form may hold an integer or a double
  // where the JSON holds the other kind. If either side is a float, both are narrowed to f32.
  if (ubj.is_number() && json.is_number()) {
    if (ubj.is_number_integer() && json.is_number_integer()) {
      EXPECT_TRUE(config::same_json(ubj, json)) << path;
    } else {
      EXPECT_EQ(static_cast<float>(ubj.get<double>()), static_cast<float>(json.get<double>())) << path;
    }
    return;
  }
  ASSERT_EQ(ubj.type(), json.type()) << path;
  if (ubj.is_array() || ubj.is_object()) {
    ASSERT_EQ(ubj.size(), json.size()) << path;
    std::size_t index = 0;
    for (auto a = ubj.begin(), b = json.begin(); a != ubj.end(); ++a, ++b, ++index) {
      if (ubj.is_object()) {
        ASSERT_EQ(a.key(), b.key()) << path;
      }
      // The path collects keys and indices, such as "/learner/…/0", so a failure names the
      // differing member.
      expect_same_document(a.value(), b.value(), path + "/" + (ubj.is_object() ? a.key() : std::to_string(index)));
    }
  } else {
    EXPECT_EQ(ubj, json) << path;
  }
}

TEST(UbjsonDecode, ReadsXgboostModelAsItsJsonForm) {
  const Bytes input(std::begin(kXgboostUbj), std::end(kXgboostUbj));
  Decoder d(input);
  auto ubj = d.value_of(*d.byte(), 0);
  ASSERT_TRUE(ubj) << ubj.error().display();
  // The whole fixture must be consumed, with nothing trailing the single top-level value.
  EXPECT_EQ(d.remaining(), 0u);
  auto json = config::read_json(kXgboostJson);
  ASSERT_TRUE(json) << json.error().display();
  expect_same_document(*ubj, *json, "");
  // Typed arrays came through: the split columns are numbers.
  const Value& tree = (*ubj)["learner"]["gradient_booster"]["model"]["trees"][0];
  EXPECT_EQ(tree["left_children"].size(), 3u);
  EXPECT_EQ(tree["categories"], Value::array({0, 2}));
}

}  // namespace
}  // namespace kelvara::model::ubjson
