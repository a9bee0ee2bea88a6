/*
 * Checks the section table codec: a body is a little-endian 32-bit count, then one header per
 * section (a length byte, the name, a flags byte, its payload length), then the payloads in header
 * order, then any trailing rest. Sections::parse keeps sections whose names the predicate accepts,
 * skips unknown ones whose low flag bit is clear, refuses the others, and hands out views into the
 * body. Typed readers then check length, value size and UTF-8, and Writer builds the section list
 * in the other direction. Every refusal must be a model-format error with a fixed message.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "model/io/sections.hpp"
#include "model_container_support.hpp"

namespace kelvara::model {
namespace {

using testing::Bytes;
using testing::fmt_error;
using testing::format_message;
using testing::put_header;

// Also accepts "v", so three names count as known.
bool known_ab(std::string_view name) { return name == "a" || name == "b" || name == "v"; }

// Writes only the count; tests then append hand-made header bytes to build cut or broken tables.
Bytes body_with(std::uint32_t count, const Bytes& headers_and_payloads) {
  Bytes body;
  put_le<std::uint32_t>(body, count);
  body.insert(body.end(), headers_and_payloads.begin(), headers_and_payloads.end());
  return body;
}

// One header per (name, flags, payload), then the payloads in order.
struct Raw {
  std::string name;
  std::uint8_t flags;
  Bytes payload;
};
// The count comes from raws.size(), and rest lands after the last payload as the trailing bytes
// that parse returns.
Bytes table(const std::vector<Raw>& raws, const Bytes& rest = {}) {
  Bytes body;
  put_le<std::uint32_t>(body, static_cast<std::uint32_t>(raws.size()));
  for (const Raw& r : raws) put_header(body, r.name, r.flags, r.payload.size());
  for (const Raw& r : raws) body.insert(body.end(), r.payload.begin(), r.payload.end());
  body.insert(body.end(), rest.begin(), rest.end());
  return body;
}

TEST(SectionsParse, MalformedTablesAreRefused) {
  Bytes cut_name = body_with(1, {});
  // Name length 5, but only one name byte follows.
  cut_name.push_back(5);
  cut_name.push_back('a');
  Bytes cut_length = body_with(1, {});
  put_header(cut_length, "a", 1, 0);
  // Dropping the last byte cuts the payload length, which is the last field of a header.
  cut_length.pop_back();
  // Length byte 1 and name 'a', then nothing where the flags byte belongs.
  Bytes no_flags = body_with(1, {1, 'a'});
  Bytes long_payload = body_with(1, {});
  put_header(long_payload, "a", 1, 4);
  long_payload.insert(long_payload.end(), {1, 2, 3});
  Bytes huge_payload = body_with(1, {});
  // The maximum 64-bit length must still read as truncated rather than wrapping past the end of
  // the body.
  put_header(huge_payload, "a", 1, std::numeric_limits<std::uint64_t>::max());
  Bytes two_counted_one_present = table({{"a", 1, {}}});
  // Byte 0 is the low byte of the little-endian count, so the table now claims two sections while
  // holding one header.
  two_counted_one_present[0] = 2;
  Bytes bad_utf8_unknown = body_with(1, {});
  put_header(bad_utf8_unknown, "\xff", 0, 0);
  Bytes overlong_unknown = body_with(1, {});
  put_header(overlong_unknown, "\xc0\xaf", 0, 0);

  struct Case {
    const char* label;
    Bytes body;
    const char* message;
  };
  const Case cases[] = {
      {"empty", {}, "truncated data"},
      {"3 bytes", {0, 0, 0}, "truncated data"},
      {"count past headers", two_counted_one_present, "truncated data"},
      {"no header byte", body_with(1, {}), "truncated data"},
      {"name cut", cut_name, "truncated data"},
      {"flags cut", no_flags, "truncated data"},
      {"length cut", cut_length, "truncated data"},
      {"payload past end", long_payload, "truncated data"},
      {"payload length 2^64-1", huge_payload, "truncated data"},
      {"name not utf-8", bad_utf8_unknown, "section name is not UTF-8"},
      {"overlong name", overlong_unknown, "section name is not UTF-8"},
      {"known twice", table({{"a", 0, {1}}, {"a", 1, {}}}), "section `a` appears twice"},
      {"unknown required", table({{"zz", 1, {}}}), "the data needs section `zz`, which this version cannot read"},
      {"unknown odd flags", table({{"zz", 0xff, {}}}), "the data needs section `zz`, which this version cannot read"},
      // Header problems come before payload problems.
      {"header after bad payload",
       [] {
         // Count 2; the first header claims 100 payload bytes that never appear, and the second
         // has a name that is not UTF-8; the name error is the one reported.
         Bytes b = body_with(2, {});
         put_header(b, "a", 1, 100);
         put_header(b, "\xfe", 0, 0);
         return b;
       }(),
       "section name is not UTF-8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_message(Sections::parse(c.body, known_ab)), fmt_error(c.message)) << c.label;
  }
}

TEST(SectionsParse, KeepsKnownSkipsOptionalUnknownAndReturnsRest) {
  const Bytes zero = {0, 0, 0, 0};
  // A zero count parses to no sections and no rest.
  auto empty = Sections::parse(zero, known_ab);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has("a"));
  EXPECT_TRUE(empty->rest().empty());

  // The unknown zz appears twice, with flags 0 and 2, and is skipped both times, since duplicates
  // are refused only for known names; 7, 7 is the rest.
  const Bytes body = table({{"zz", 0, {9, 9}}, {"a", 1, {}}, {"zz", 2, {8}}, {"b", 0, {1, 2, 3}}}, {7, 7});
  auto s = Sections::parse(body, known_ab);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_TRUE(s->has("a"));  // present with an empty payload
  EXPECT_TRUE(s->has("b"));
  EXPECT_FALSE(s->has("zz"));
  EXPECT_EQ(format_message(s->bytes("zz")), fmt_error("missing section `zz`"));
  EXPECT_EQ(format_message(s->bytes("v")), fmt_error("missing section `v`"));
  const ByteView b = *s->bytes("b");
  EXPECT_EQ(Bytes(b.begin(), b.end()), (Bytes{1, 2, 3}));
  // Views into the body, nothing copied.
  EXPECT_EQ(b.data(), body.data() + body.size() - 5);
  EXPECT_EQ(Bytes(s->rest().begin(), s->rest().end()), (Bytes{7, 7}));
}

TEST(SectionsRead, SingleValues) {
  Bytes eight;
  // -0.0 has only its sign bit set, so read as u64 it is 0x8000000000000000.
  put_le<double>(eight, -0.0);
  // With 7 and 9 bytes, the single-value readers refuse: each needs exactly eight.
  const Bytes body = table({{"a", 1, eight}, {"b", 1, Bytes(7, 0)}, {"v", 1, Bytes(9, 0)}});
  auto s = Sections::parse(body, known_ab);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->u64("a"), 0x8000000000000000ull);
  EXPECT_EQ(*s->usize("a"), 0x8000000000000000ull);
  EXPECT_TRUE(std::signbit(*s->f64("a")));
  for (const char* name : {"b", "v"}) {
    const std::string msg = fmt_error(std::string("section `") + name + "` is not one value");
    EXPECT_EQ(format_message(s->u64(name)), msg);
    EXPECT_EQ(format_message(s->usize(name)), msg);
    EXPECT_EQ(format_message(s->f64(name)), msg);
  }
}

TEST(SectionsRead, ArraysAndLengths) {
  Bytes floats;
  for (float f : {1.5f, -0.0f, std::bit_cast<float>(0x7fc01234u)}) put_le<float>(floats, f);
  const Bytes body = table({{"a", 1, floats}, {"b", 1, Bytes(10, 1)}, {"v", 1, {}}});
  auto s = Sections::parse(body, known_ab);
  ASSERT_TRUE(s);

  // Three floats from twelve bytes; bits are compared so that -0.0 and the NaN are checked
  // exactly.
  const auto f = s->array<float>("a");
  ASSERT_TRUE(f);
  ASSERT_EQ(f->size(), 3u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>((*f)[1]), 0x80000000u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>((*f)[2]), 0x7fc01234u);  // NaN payload kept
  EXPECT_TRUE(s->array_exact<float>("a", 3));
  EXPECT_EQ(s->array<std::uint8_t>("b")->size(), 10u);
  // An empty payload is a valid empty array of any element type.
  EXPECT_EQ(s->array<std::uint64_t>("v")->size(), 0u);

  const std::string wrong = fmt_error("section `a` has the wrong length");
  // Twelve bytes do not match two floats, four floats, or two int32 values (eight bytes).
  EXPECT_EQ(format_message(s->array_exact<float>("a", 2)), wrong);
  EXPECT_EQ(format_message(s->array_exact<float>("a", 4)), wrong);
  EXPECT_EQ(format_message(s->array_exact<std::int32_t>("a", 2)), wrong);
  // 2^62 x 4 wraps to 0 in 64 bits; the overflow must not match an empty payload.
  EXPECT_EQ(format_message(s->array_exact<float>("v", std::uint64_t{1} << 62)),
            fmt_error("section `v` has the wrong length"));
  // 2^61 x 8 also wraps to 0, here in bytes_exact with an explicit value size.
  EXPECT_EQ(format_message(s->bytes_exact("v", std::uint64_t{1} << 61, 8)),
            fmt_error("section `v` has the wrong length"));
  EXPECT_TRUE(s->bytes_exact("b", 10));
  EXPECT_EQ(format_message(s->array<float>("b")), fmt_error("section `b` is not a whole number of values"));
  EXPECT_EQ(format_message(s->array<std::uint32_t>("zz")), fmt_error("missing section `zz`"));
}

TEST(SectionsRead, Text) {
  // Valid inputs include the empty string and two-, three- and four-byte sequences; str must
  // return each unchanged.
  const char* valid[] = {"gbtree \xc3\xa9", "", "\xf0\x9f\x98\x80", "\xed\x9f\xbf", "\xf4\x8f\xbf\xbf"};
  const char* invalid[] = {
      "\xe2\x82",          // cut short
      "\x80",              // lone continuation byte
      "\xc1\xbf",          // overlong two-byte form
      "\xe0\x80\xaf",      // overlong three-byte form
      "\xed\xa0\x80",      // surrogate
      "\xf4\x90\x80\x80",  // past U+10FFFF
      "a\xff"
      "b",
  };
  for (const char* text : valid) {
    const Bytes body = table({{"a", 1, testing::bytes_of(text)}});
    auto s = Sections::parse(body, known_ab);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s->str("a"), text);
  }
  for (const char* text : invalid) {
    const Bytes body = table({{"a", 1, testing::bytes_of(text)}});
    auto s = Sections::parse(body, known_ab);
    ASSERT_TRUE(s);
    // Each invalid text is refused with the section's name, even when valid bytes surround the bad
    // one.
    EXPECT_EQ(format_message(s->str("a")), fmt_error("section `a` is not UTF-8")) << text;
  }
}

TEST(SectionsErrors, Helpers) {
  EXPECT_EQ(format_error("bad thing").display(), fmt_error("bad thing"));
  EXPECT_EQ(unknown_value("noise", "pink").display(), fmt_error("unknown `noise` value `pink`"));
}

TEST(SectionsWriter, WritesLittleEndianValuesInOrder) {
  Writer w;
  // Two u32 values become eight little-endian bytes; the second appears reversed as 4 3 2 1.
  w.array("a", std::vector<std::uint32_t>{1, 0x01020304});
  w.push("opt", false, {5});
  const std::vector<int> sizes = {3, 4};
  w.array("b", sizes | std::views::transform([](int n) { return static_cast<std::uint64_t>(n); }));
  const auto& list = w.sections();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "a");
  EXPECT_TRUE(list[0].required);
  EXPECT_EQ(list[0].payload, (Bytes{1, 0, 0, 0, 4, 3, 2, 1}));
  EXPECT_FALSE(list[1].required);
  // Two u64 values take 16 bytes, and byte 8 is the low byte of the second value, 4.
  EXPECT_EQ(list[2].payload.size(), 16u);
  EXPECT_EQ(list[2].payload[8], 4);
}

// Random bodies and mutations of a valid one never crash the parser or the
// readers; every refusal is a model-format error.
TEST(SectionsParse, RandomBodiesFailCleanly) {
  Bytes u32s;
  for (std::uint32_t i = 0; i < 6; ++i) put_le<std::uint32_t>(u32s, i);
  const Bytes valid =
      table({{"a", 1, u32s}, {"zz", 0, {1, 2}}, {"b", 1, testing::bytes_of("text")}, {"v", 0, Bytes(8, 3)}});
  // A fixed seed, so every run tries the same 4000 bodies.
  std::mt19937_64 gen(20261214);
  for (int round = 0; round < 4000; ++round) {
    Bytes body = valid;
    // Rounds cycle through four mutations: flip one bit, truncate, overwrite one byte, or build a
    // fresh body of up to 47 bytes, mostly below 12 so that counts and lengths sometimes stay
    // small enough to parse.
    switch (round % 4) {
      case 0: body[gen() % body.size()] ^= static_cast<std::uint8_t>(1u << (gen() % 8)); break;
      case 1: body.resize(gen() % body.size()); break;
      case 2: body[gen() % body.size()] = static_cast<std::uint8_t>(gen()); break;
      default:
        body.resize(gen() % 48);
        for (auto& b : body) b = static_cast<std::uint8_t>(gen() % 4 == 0 ? gen() : gen() % 12);
    }
    auto s = Sections::parse(body, known_ab);
    if (!s) {
      EXPECT_EQ(s.error().kind(), error::Kind::MalformedModel);
      continue;
    }
    // A reader may refuse, but only with a model-format error.
    auto expect_clean = [](const auto& r) {
      if (!r) {
        EXPECT_EQ(r.error().kind(), error::Kind::MalformedModel);
      }
    };
    for (const char* name : {"a", "b", "v", "zz"}) {
      expect_clean(s->array<std::uint32_t>(name));
      expect_clean(s->str(name));
      expect_clean(s->u64(name));
      // Shifting a random 64-bit value right by up to 63 bits spreads lengths from tiny to huge,
      // including ones whose byte count overflows.
      expect_clean(s->array_exact<double>(name, gen() >> (gen() % 64)));
    }
  }
}

}  // namespace
}  // namespace kelvara::model
