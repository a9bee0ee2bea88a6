// Consumption rules and ranges of the draws, and the stateless keyed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "rng/rng.hpp"
#include "rng/tags.hpp"

namespace kelvara::rng {
namespace {

// Number of words a call consumed, found by replaying a twin generator.
template <class Fn>
int words_used(std::uint64_t seed, Fn&& call) {
  Rng g(seed), twin(seed);
  call(g);
  for (int used = 0; used < 64; ++used) {
    if (twin == g) return used;
    twin.next_u64();
  }
  return -1;
}

TEST(Below, OneAndPowersOfTwo) {
  Rng g(11);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(g.below(1), 0u);
  EXPECT_EQ(words_used(3, [](Rng& r) { r.below(1); }), 1);
  for (std::uint64_t n : {2ULL, 8ULL, 1ULL << 40, 1ULL << 63}) {
    // A power of two never rejects: the result is the word's top bits.
    Rng a(17), b(17);
    for (int i = 0; i < 200; ++i) {
      const std::uint64_t x = b.next_u64();
      ASSERT_EQ(a.below(n), static_cast<std::uint64_t>((static_cast<unsigned __int128>(x) * n) >> 64));
    }
    EXPECT_EQ(a, b);
  }
  Rng c(4);
  for (int i = 0; i < 1000; ++i) EXPECT_LT(c.below(7), 7u);
}

TEST(Shuffle, DrawCounts) {
  std::vector<int> empty, one{5}, two{1, 2}, five{0, 1, 2, 3, 4};
  EXPECT_EQ(words_used(9, [&](Rng& r) { r.shuffle(empty); }), 0);
  EXPECT_EQ(words_used(9, [&](Rng& r) { r.shuffle(one); }), 0);
  EXPECT_EQ(one, std::vector<int>{5});
  // Two items: exactly one below(2), which swaps when it returns 0.
  Rng probe(9);
  const bool swapped = probe.below(2) == 0;
  EXPECT_EQ(words_used(9, [&](Rng& r) { r.shuffle(two); }), 1);
  EXPECT_EQ(two, swapped ? (std::vector<int>{2, 1}) : (std::vector<int>{1, 2}));
  // Bounds 5, 4, 3, 2 in that order.
  Rng replay(13);
  std::vector<int> expect = five;
  for (std::size_t i = expect.size() - 1; i >= 1; --i) std::swap(expect[i], expect[replay.below(i + 1)]);
  Rng(13).shuffle(five);
  EXPECT_EQ(five, expect);
  // The same procedure on 32-bit and 64-bit ids.
  std::vector<std::uint32_t> ids32{0, 1, 2, 3, 4};
  std::vector<std::uint64_t> ids64{0, 1, 2, 3, 4};
  Rng(13).shuffle(ids32);
  Rng(13).shuffle(ids64);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(ids32[i], ids64[i]);
}

TEST(StandardNormal, SpareCycle) {
  Rng g(21);
  std::optional<double> spare;
  Rng before = g;
  const double z0 = g.standard_normal(spare);
  ASSERT_TRUE(spare.has_value());
  Rng after_first = g;
  before.next_u64();
  before.next_u64();
  EXPECT_EQ(before, after_first);  // two words on the first call
  const double kept = *spare;
  EXPECT_EQ(g.standard_normal(spare), kept);  // none on the second
  EXPECT_FALSE(spare.has_value());
  EXPECT_EQ(g, after_first);
  // Both values from the same pair: r cos and r sin of one angle.
  Rng h(21);
  const double u1 = h.next_f64(), u2 = h.next_f64();
  const double r = std::sqrt(-2.0 * std::log(1.0 - u1));
  EXPECT_EQ(z0, r * std::cos(kTwoPi * u2));
  EXPECT_EQ(kept, r * std::sin(kTwoPi * u2));
}

TEST(Bernoulli, EndpointsAndUniforms) {
  Rng g(31);
  for (int i = 0; i < 2000; ++i) {
    EXPECT_TRUE(g.bernoulli(1.0));
    EXPECT_FALSE(g.bernoulli(0.0));
  }
  EXPECT_EQ(words_used(1, [](Rng& r) { r.bernoulli(0.0); }), 1);
  // The word extremes fix the ranges of the conversions.
  EXPECT_EQ(unit_f64(0), 0.0);
  EXPECT_EQ(unit_f64(~0ULL), 1.0 - 0x1p-53);
  EXPECT_EQ(unit_f64_open(0), 0x1p-53);
  EXPECT_EQ(unit_f64_open(~0ULL), 1.0);
  EXPECT_EQ(unit_f32(0), 0.0f);
  EXPECT_EQ(unit_f32(~0ULL), 1.0f - 0x1p-24f);
  EXPECT_EQ(unit_f32(1ULL << 40), 0x1p-24f);
  EXPECT_EQ(Rng(8).next_f32(), unit_f32(Rng(8).next_u64()));
}

TEST(Stateless, SequencesAndKeys) {
  SplitMixSequence seq(77);
  EXPECT_EQ(seq.next(), splitmix64(77));
  EXPECT_EQ(seq.next(), mix64(77 + 2 * kGamma));
  EXPECT_EQ(seq.at(7), mix64(77 + 7 * kGamma));
  // Rng seeding and a key's sequence agree on the first four values.
  SplitMixSequence s2(123);
  const auto st = Rng(123).state();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s2.next(), st[i]);

  EXPECT_EQ(hash_chain(5, {}), splitmix64(5));
  EXPECT_EQ(hash_chain(5, {tag::kXendcg, 3, 9}),
            splitmix64(splitmix64(splitmix64(splitmix64(5) ^ tag::kXendcg) ^ 3) ^ 9));
  EXPECT_EQ(row_sequence_key(row_key(5, tag::kForestPrior), 12), splitmix64(12 ^ splitmix64(5 ^ tag::kForestPrior)));
  EXPECT_EQ(rounding_key(5, tag::kRoundGradients), mix64(5 ^ tag::kRoundGradients));
  EXPECT_EQ(round_seed(5, tag::kDart, 3), 5 ^ tag::kDart ^ (3 * 0x9E3779B9ULL));
  EXPECT_EQ(bag_seed(5, tag::kEbmBags, 3), 5 ^ tag::kEbmBags ^ (3 * kGamma));
  EXPECT_EQ(block_seed(5, 0), 5 ^ kGamma);
}

TEST(Stateless, NormalForms) {
  // Word 0 gives u = 0 (closed form) or u = 2^-53 (open form): both logarithms finite.
  EXPECT_EQ(stateless_normal(0, 0), 0.0);
  EXPECT_TRUE(std::isfinite(stateless_normal_open(0, 0)));
  EXPECT_DOUBLE_EQ(stateless_normal_open(~0ULL, 0), 0.0);
  const std::uint64_t w1 = 0x0123456789ABCDEFULL, w2 = 0xFEDCBA9876543210ULL;
  EXPECT_EQ(stateless_normal(w1, w2), std::sqrt(-2.0 * std::log(1.0 - unit_f64(w1))) * std::cos(kTwoPi * unit_f64(w2)));
  // Large sample moments as a sanity check of both forms.
  SplitMixSequence seq(1);
  double sum = 0, sum_sq = 0;
  const int n = 100000;
  for (int i = 0; i < n; ++i) {
    const double z = stateless_normal_open(seq.next(), seq.next());
    sum += z;
    sum_sq += z * z;
  }
  EXPECT_NEAR(sum / n, 0.0, 0.02);
  EXPECT_NEAR(sum_sq / n, 1.0, 0.02);
}

}  // namespace
}  // namespace kelvara::rng
