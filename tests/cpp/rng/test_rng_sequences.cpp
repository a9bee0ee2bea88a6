// Generator outputs against published test vectors and against the independent
// Python reference in rng_reference.py (which itself reproduces the published vectors).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <numeric>
#include <optional>
#include <vector>

#include "rng/rng.hpp"

namespace kelvara::rng {
namespace {

TEST(SplitMix, PublishedOutputs) {
  // Reference SplitMix64 outputs for seeds 1234567 and 0 (e.g. Rosetta Code).
  SplitMixSequence a(1234567);
  // Each next() call yields the following output of the sequence, so the five values must come out
  // in this exact order.
  for (std::uint64_t want : {6457827717110365317ULL, 3203168211198807973ULL, 9817491932198370423ULL,
                             4593380528125082431ULL, 16408922859458223821ULL})
    EXPECT_EQ(a.next(), want);
  SplitMixSequence b(0);
  for (std::uint64_t want : {0xE220A8397B1DCDAFULL, 0x6E789E6AA1B965F4ULL, 0x06C45D188009454FULL, 0xF88BB8A8724C81ECULL,
                             0x1B39896A51A8749BULL})
    EXPECT_EQ(b.next(), want);
  // The first output of a sequence equals splitmix64 of its seed, so the standalone function and
  // the sequence share one step.
  EXPECT_EQ(splitmix64(0), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(splitmix64(1234567), 6457827717110365317ULL);
  // mix64 alone maps zero to zero, unlike splitmix64(0) above, which is nonzero.
  EXPECT_EQ(mix64(0), 0u);
}

TEST(Xoshiro, PublishedOutputsFromState1234) {
  // Outputs of the reference xoshiro256plusplus.c from the state {1, 2, 3, 4}.
  auto g = Rng::from_state({1, 2, 3, 4});
  for (std::uint64_t want : {41943041ULL, 58720359ULL, 3588806011781223ULL, 3591011842654386ULL, 9228616714210784205ULL,
                             9973669472204895162ULL, 14011001112246962877ULL, 12406186145184390807ULL,
                             15849039046786891736ULL, 10450023813501588000ULL})
    EXPECT_EQ(g.next_u64(), want);
  // From {0, 0, 0, 1} the first output is 1 rotated left by 23.
  auto h = Rng::from_state({0, 0, 0, 1});
  EXPECT_EQ(h.next_u64(), 0x800000u);
  // The second output depends on the state the first call left, so it also checks the state
  // update, not only the output function.
  EXPECT_EQ(h.next_u64(), 0x800011u);
}

TEST(Rng, SeedingIsTheSplitMixSequenceOfTheSeed) {
  // These are the same four words as the first four outputs of SplitMixSequence(0) above, so
  // seeding fills the state from the seed's SplitMix sequence.
  const std::array<std::uint64_t, 4> zero_state{0xE220A8397B1DCDAFULL, 0x6E789E6AA1B965F4ULL, 0x06C45D188009454FULL,
                                                0xF88BB8A8724C81ECULL};
  EXPECT_EQ(Rng(0).state(), zero_state);
  struct Case {
    std::uint64_t seed;
    std::array<std::uint64_t, 5> words;
  };
  // Seeds 0 and all-ones cover both ends of the seed range.
  const Case cases[] = {
      {0,
       {0x53175D61490B23DFULL, 0x61DA6F3DC380D507ULL, 0x5C0FDF91EC9A7BFCULL, 0x02EEBF8C3BBE5E1AULL,
        0x7ECA04EBAF4A5EEAULL}},
      {42,
       {0xD0764D4F4476689FULL, 0x519E4174576F3791ULL, 0xFBE07CFB0C24ED8CULL, 0xB37D9F600CD835B8ULL,
        0xCB231C3874846A73ULL}},
      {~0ULL,
       {0x56CCF8CE948E27B2ULL, 0xE68588432E5A5B90ULL, 0xE3E9B5A48119CA8BULL, 0x460F19495532AE73ULL,
        0xA7D62040EA9263E1ULL}},
  };
  for (const auto& c : cases) {
    Rng g(c.seed);
    for (std::uint64_t want : c.words) EXPECT_EQ(g.next_u64(), want) << "seed " << c.seed;
  }
  Rng a(123), b(123);
  // ASSERT stops at the first mismatch, so the loop reports only where two equally seeded
  // generators first diverge.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(a.next_u64(), b.next_u64());
}

TEST(Rng, BoundedDrawsMatchReference) {
  Rng g(2024);
  std::vector<std::uint64_t> small;
  for (int i = 0; i < 8; ++i) small.push_back(g.below(6));
  // Every value must lie in 0..5, and the order must match the reference draw for draw.
  EXPECT_EQ(small, (std::vector<std::uint64_t>{3, 1, 1, 2, 4, 4, 5, 3}));

  // n = 2^63 + 1 rejects about half of the words, so this exercises the retry loop
  // and the rule that each rejected word still advances the generator.
  Rng r(2024);
  const std::uint64_t n = (1ULL << 63) + 1;
  const std::uint64_t want[] = {0x25BF7763157B357CULL, 0x5FC4B26B491609E2ULL, 0x0C2941A5D9D897E0ULL,
                                0x30F1BCB77E23ADFBULL, 0x688A284E0478EFDBULL, 0x3FAEA0C83806E026ULL};
  for (std::uint64_t w : want) EXPECT_EQ(r.below(n), w);
  const std::array<std::uint64_t, 4> after{0xFBCF1EFD1781F866ULL, 0x8974E3796A4A1F84ULL, 0x00EA339ACB3C1072ULL,
                                           0xA71035C0E22D2AE4ULL};
  // A rejected word advances the state without producing a result, so six results leave the
  // generator more than six words ahead.
  EXPECT_EQ(r.state(), after);
  Rng six_words(2024);
  for (int i = 0; i < 6; ++i) six_words.next_u64();
  // Six raw words reach a different state, which shows that at least one word was drawn and
  // discarded.
  EXPECT_NE(six_words.state(), after) << "no word was rejected; the case no longer tests rejection";
}

TEST(Rng, ShuffleForkAndNormalsMatchReference) {
  std::vector<int> items(10);
  std::iota(items.begin(), items.end(), 0);
  Rng(7).shuffle(items);
  EXPECT_EQ(items, (std::vector<int>{3, 8, 9, 4, 6, 7, 2, 5, 1, 0}));

  Rng parent(5);
  // Only the child's first output is checked; the parent's state after fork() is not compared
  // here.
  EXPECT_EQ(parent.fork().next_u64(), 0x936DBA24C4AEB81EULL);

  Rng g(99);
  std::optional<double> spare;
  const double want[] = {0.19039167062733542, -0.587626660458406, 1.1161845806113588, 0.30964621375768236,
                         -1.4555384264141376};
  // The spare is passed along every call, so the first, third and fifth calls draw a fresh pair
  // and the second and fourth return the kept value.
  for (double w : want) EXPECT_DOUBLE_EQ(g.standard_normal(spare), w);
}

}  // namespace
}  // namespace kelvara::rng
