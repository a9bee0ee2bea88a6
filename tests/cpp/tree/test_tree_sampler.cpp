// Column sampling: exact draws against the independent model in
// sampler_reference.py, subset sizes, weights, nesting and reproducibility.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "pool/pool.hpp"
#include "rng/rng.hpp"
#include "thread_fixtures.hpp"
#include "tree/sampler.hpp"

namespace kelvara::tree {
namespace {

using Features = std::vector<std::uint32_t>;

// Copies a sampled set into a plain vector, so it can be compared with expected lists however the
// set stores its features.
Features list(const FeatureSet& s) { return Features(s.begin(), s.end()); }

// Requires inner to be strictly ascending: sorted, with no two equal neighbours. Every member must
// also appear in outer, and std::ranges::includes needs outer sorted too, which every caller's
// outer list is.
bool ascending_subset(const Features& inner, const Features& outer) {
  return std::ranges::is_sorted(inner) && std::ranges::adjacent_find(inner) == inner.end() &&
         std::ranges::includes(outer, inner);
}

// Ten features, with tree, level and node fractions of 0.8, 0.5 and 0.5. The tree set keeps 8
// features (0.8 * 10), each level set 4 of those (0.5 * 8), and each node set 2 (0.5 * 4), as the
// expected lists show.
TEST(ColumnSampler, UniformDrawsMatchReference) {
  ColumnSampler s(10, std::nullopt, 42, 0.8, 0.5, 0.5);
  EXPECT_EQ(*s.tree_set(), (Features{0, 1, 3, 4, 5, 6, 7, 9}));
  // Depth 3 before depth 2 creates the empty entry for 2 and fills it on its first use.
  const std::vector<std::pair<std::uint32_t, Features>> calls = {
      {0, {1, 3}}, {1, {0, 7}}, {1, {3, 5}}, {3, {0, 3}}, {2, {6, 9}}};
  for (const auto& [depth, want] : calls) {
    const FeatureSet got = s.sample(depth);
    // With level and node fractions below 1, each node set is a fresh draw and shares no storage.
    EXPECT_FALSE(got.is_shared());
    EXPECT_EQ(list(got), want) << "depth " << depth;
    // Right after depth 3 is sampled, with depth 2 never asked for, the entry for depth 2 exists
    // but is still null.
    if (depth == 3) {
      EXPECT_EQ(s.level_sets()[2], nullptr);
    }
  }
  // Each depth keeps the level set drawn by its first call. Both depth-1 node sets, {0, 7} and {3,
  // 5}, lie inside {0, 3, 5, 7}.
  const std::vector<Features> levels = {{0, 1, 3, 5}, {0, 3, 5, 7}, {1, 6, 7, 9}, {0, 3, 5, 7}};
  ASSERT_EQ(s.level_sets().size(), levels.size());
  for (std::size_t d = 0; d < levels.size(); ++d) EXPECT_EQ(*s.level_sets()[d], levels[d]) << "depth " << d;
  EXPECT_EQ(s.seed(), 42u);
}

TEST(ColumnSampler, WeightedDrawsMatchReference) {
  // Zero weights lose to every positive one; the huge weight always wins.
  const std::vector<float> w = {0.0f, 1.0f, 2.0f, 0.5f, 0.0f, 3.0f, 1e6f, 1.0f};
  {
    // Tree fraction 0.75 keeps 6 of the 8 features. Level fraction 1 keeps all 6. Node fraction
    // 0.5 draws 3 (0.5 * 6).
    ColumnSampler s(8, w, 7, 0.75, 1.0, 0.5);
    EXPECT_EQ(*s.tree_set(), (Features{1, 2, 3, 5, 6, 7}));
    EXPECT_EQ(list(s.sample(0)), (Features{1, 5, 6}));
    EXPECT_EQ(list(s.sample(0)), (Features{5, 6, 7}));
    EXPECT_EQ(list(s.sample(1)), (Features{1, 5, 6}));
    // A level fraction of 1 makes every level set the tree set itself.
    for (const auto& level : s.level_sets()) EXPECT_EQ(level, s.tree_set());
  }
  {
    // Node fraction 1 makes the node set the level set itself, hence shared. That level set holds
    // 3 of the 6 tree features.
    ColumnSampler s(8, w, 7, 0.75, 0.5, 1.0);
    const FeatureSet root = s.sample(0);
    EXPECT_TRUE(root.is_shared());
    EXPECT_EQ(list(root), (Features{1, 5, 6}));
    EXPECT_EQ(list(s.sample(2)), (Features{5, 6, 7}));
    // Depth 1 was never sampled, so its entry stays null while depth 2's is filled.
    EXPECT_EQ(s.level_sets()[1], nullptr);
  }
}

// Draws with seed 3, then reads the generator's next word. Matching the reference's next word
// shows that draw consumed exactly as many words as the reference model does.
TEST(ColumnSamplerDraw, WordUseMatchesReference) {
  const Features cands = {2, 5, 7, 11, 13};
  {
    rng::Rng g(3);
    EXPECT_EQ(draw(g, std::nullopt, cands, 0.5f), (Features{5, 13}));
    EXPECT_EQ(g.next_u64(), 0xA075B61E96972A46ULL);
  }
  {
    // Weighted draws use exactly one word per candidate (the sixth word comes next).
    const std::vector<float> zeros(14, 0.0f);
    rng::Rng g(3);
    EXPECT_EQ(draw(g, zeros, cands, 0.5f), (Features{7, 11}));
    EXPECT_EQ(g.next_u64(), 0x1C774512120FB86BULL);
  }
}

// A fraction of 1 or more, or an empty candidate list, yields nullopt (keep everything). The
// generator must equal a fresh one with the same seed, so it was not advanced.
TEST(ColumnSamplerDraw, KeepsEverythingWithoutUsingTheGenerator) {
  const Features cands = {1, 4, 6};
  const std::vector<float> w = {1, 1, 1, 1, 1, 1, 1};
  struct Case {
    Features cands;
    float fraction;
  };
  for (const Case& c : {Case{cands, 1.0f}, Case{cands, 1.5f}, Case{{}, 0.5f}, Case{{}, 0.0f}}) {
    for (const bool weighted : {false, true}) {
      rng::Rng g(11);
      const auto out = draw(g, weighted ? std::optional<std::span<const float>>(w) : std::nullopt, c.cands, c.fraction);
      EXPECT_FALSE(out.has_value()) << c.fraction;
      EXPECT_EQ(g, rng::Rng(11));
    }
  }
}

// Candidates are 1, 4, 7, ... (3i + 1). The weight list has 3n + 1 entries so that it covers the
// largest id, 3(n - 1) + 1, when weights are looked up by feature id.
TEST(ColumnSamplerDraw, SubsetSizesTruncateTheF32Product) {
  struct Case {
    float fraction;
    std::uint32_t n;
    std::size_t k;
  };
  const Case cases[] = {
      {0.5f, 3, 1},     // 1.5 truncated
      {0.05f, 10, 1},   // 0.5 truncated to 0, raised to 1
      {0.0f, 5, 1},     // nothing would be kept: still one
      {0.8f, 10, 8},     {0.25f, 4, 1},  {0.5f, 1000, 500}, {0.7f, 10, 7},    // 0.7f * 10 rounds up to 7.0f in f32
      {0.999999f, 4, 3}, {0.999f, 1, 1},
  };
  // Each case runs unweighted and weighted. For example, 0.999999f * 4 = 3.999996 truncates to 3,
  // and 0.999f * 1 truncates to 0, which is then raised to 1.
  for (const Case& c : cases) {
    Features cands(c.n);
    for (std::uint32_t i = 0; i < c.n; ++i) cands[i] = 3 * i + 1;
    const std::vector<float> w(3 * c.n + 1, 1.0f);
    for (const bool weighted : {false, true}) {
      rng::Rng g(5);
      const auto out = draw(g, weighted ? std::optional<std::span<const float>>(w) : std::nullopt, cands, c.fraction);
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(out->size(), c.k) << c.fraction << " of " << c.n;
      EXPECT_TRUE(ascending_subset(*out, cands));
    }
  }
}

// Every weight in a run is equal, whether 0, NaN, -2 or 1e-7. Each such run must give the same 3
// features (0.3 * 10) for a given seed. Over 20 seeds, more than 10 distinct sets must appear, so
// the seed still drives the choice.
TEST(ColumnSamplerDraw, DegenerateWeightsAllBecomeTheSmallestWeight) {
  // Zero, NaN and negative weights draw identically, and still vary with the seed.
  const Features cands = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::set<Features> seen;
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    std::optional<Features> first;
    for (const float v : {0.0f, nan, -2.0f, 1e-7f}) {
      const std::vector<float> w(10, v);
      rng::Rng g(seed);
      const auto out = draw(g, w, cands, 0.3f);
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(out->size(), 3u);
      if (!first) first = *out;
      EXPECT_EQ(*out, *first) << "weight " << v << " seed " << seed;
    }
    seen.insert(*first);
  }
  EXPECT_GT(seen.size(), 10u);
}

// 0.5 * 7 = 3.5 truncates to 3 slots. Five features (1, 2, 3, 4, 6) have positive weights, so the
// zero-weight ones are never needed to fill the set.
TEST(ColumnSamplerDraw, WeightsSteerTheChoice) {
  // Feature 3 carries a huge weight, 0 and 5 none: over many seeds 3 is always
  // chosen and 0 and 5 never while positive weights remain to fill the set.
  const std::vector<float> w = {0.0f, 1.0f, 1.0f, 1e6f, 1.0f, 0.0f, 2.0f};
  const Features cands = {0, 1, 2, 3, 4, 5, 6};
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    rng::Rng g(seed);
    const Features out = *draw(g, w, cands, 0.5f);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(std::ranges::binary_search(out, 3u)) << seed;
    EXPECT_FALSE(std::ranges::binary_search(out, 0u) || std::ranges::binary_search(out, 5u)) << seed;
  }
}

// For every seed, weighted and unweighted, the features kept at each stage must be drawn from the
// stage above: node within level within tree.
TEST(ColumnSampler, NodeSetsNestInLevelAndTreeSets) {
  for (std::uint64_t seed = 0; seed < 30; ++seed) {
    const std::vector<float> w = {1, 0, 2, 3, 1, 1, 0.5, 4, 1, 1, 2, 1, 0, 1, 1, 1, 9, 1, 1, 1};
    for (const bool weighted : {false, true}) {
      ColumnSampler s(20, weighted ? std::optional<std::span<const float>>(w) : std::nullopt, seed, 0.7, 0.6, 0.5);
      const Features& tree = *s.tree_set();
      EXPECT_EQ(tree.size(), 14u);
      EXPECT_TRUE(
          ascending_subset(tree, Features{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
      // The sequence goes back to depth 1 after depth 2, checking that a depth's level set
      // survives draws at other depths.
      for (const std::uint32_t depth : {0u, 1u, 1u, 2u, 2u, 2u, 2u, 1u}) {
        const FeatureSet node = s.sample(depth);
        const FeatureList level = s.level_sets()[depth];
        EXPECT_EQ(level->size(), 8u);  // 0.6 * 14 = 8.4
        EXPECT_EQ(node.size(), 4u);    // 0.5 * 8
        EXPECT_TRUE(ascending_subset(*level, tree));
        EXPECT_TRUE(ascending_subset(list(node), *level));
        // Later nodes of a depth share the level set drawn by its first.
        EXPECT_EQ(s.sample(depth).size(), 4u);
        EXPECT_EQ(s.level_sets()[depth], level);
      }
    }
  }
}

// With every fraction at 1, the tree set is all six features. A node set then points at the tree
// set's own storage (same data pointer), and no level sets are stored at all.
TEST(ColumnSampler, FullFractionsShareTheTreeSet) {
  ColumnSampler all(6, std::nullopt, 1, 1.0, 1.0, 1.0);
  EXPECT_EQ(*all.tree_set(), (Features{0, 1, 2, 3, 4, 5}));
  const FeatureSet root = all.sample(4);
  EXPECT_TRUE(root.is_shared());
  EXPECT_EQ(root.features().data(), all.tree_set()->data());
  EXPECT_TRUE(all.level_sets().empty());

  // Tree fraction 0.5 keeps 3 features. Level and node fractions of 1 make the node set reuse the
  // tree set's storage.
  ColumnSampler sub(6, std::nullopt, 1, 0.5, 1.0, 1.0);
  EXPECT_EQ(sub.tree_set()->size(), 3u);
  EXPECT_EQ(sub.sample(2).features().data(), sub.tree_set()->data());
  // Both fractions narrow to f32 before they are compared with 1.
  EXPECT_EQ(ColumnSampler(6, std::nullopt, 1, 1.0, 0.999999999, 0.5).colsample_bylevel(), 1.0f);
}

// With zero features, an empty weight span is accepted, and the tree set and every node set are
// empty at any depth.
TEST(ColumnSampler, NoFeaturesGiveEmptySets) {
  for (const bool weighted : {false, true}) {
    ColumnSampler s(0, weighted ? std::optional<std::span<const float>>(std::span<const float>{}) : std::nullopt, 9,
                    0.5, 0.5, 0.5);
    EXPECT_TRUE(s.tree_set()->empty());
    for (const std::uint32_t d : {0u, 2u, 0u}) EXPECT_TRUE(s.sample(d).empty());
  }
}

// Two weights for three features must throw std::logic_error with exactly this message.
TEST(ColumnSampler, RefusesAWeightListOfTheWrongLength) {
  const std::vector<float> w = {1.0f, 2.0f};
  try {
    ColumnSampler(3, w, 0, 0.5, 1.0, 1.0);
    FAIL() << "expected a broken invariant";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "one feature weight per feature");
  }
}

// Each of 64 chunks builds its own sampler with seed 1000 + b and records its tree set and six
// node sets. map_chunks returns them in chunk order, so the 1-thread and 4-thread results must be
// identical. Chunks 0 and 1 must differ, showing that the seed matters.
TEST(ColumnSampler, SameSeedAndCallsGiveSameSetsOnAnyThreadCount) {
  // One sampler per tree, built on whichever worker runs its chunk.
  const auto run = [](std::size_t threads) {
    return pool::testing::on_threads(threads, [] {
      return pool::map_chunks<std::vector<Features>>(64, 1, 0, [](std::size_t b, std::size_t) {
        ColumnSampler s(30, std::nullopt, 1000 + b, 0.8, 0.7, 0.6);
        std::vector<Features> sets = {*s.tree_set()};
        for (const std::uint32_t d : {0u, 1u, 1u, 2u, 3u, 3u}) sets.push_back(list(s.sample(d)));
        return sets;
      });
    });
  };
  const auto one = run(1);
  EXPECT_EQ(one, run(4));
  EXPECT_NE(one[0], one[1]);
}

}  // namespace
}  // namespace kelvara::tree
