/*
 * Checks the float ordering and sorting helpers, then the weighted quantile sketch built on them.
 * `ordered_key` and `sort_values` must put floats in one total order in which -NaN < -inf < -0 <
 * +0 < NaN, and the comparison and radix paths must agree with `std::stable_sort` over
 * `total_less`. The sketch tests cover several layers. `limit_size` and the cut read-out come
 * first, then the `Summary` operations `set_prune` and `set_combine`, whose inputs are built by
 * `ranks` with exact rank bounds. Last come streaming `push` against one sorted `push_sorted`
 * batch, with rank bounds checked against exact counts over 200,000 values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "data/sketch.hpp"
#include "data/sort.hpp"

namespace kelvara::data {
namespace {

using sketch::Entry;

// Wraps the out-parameter form of `cut_values` so that a test can compare cuts in one expression.
std::vector<float> cuts_of(WQSketch& s) {
  std::vector<float> out;
  s.cut_values(out);
  return out;
}

// Compares bit patterns rather than floats, so that -0.0f and 0.0f count as different and a NaN
// equals itself. Plain float `EXPECT_EQ` would get both of these wrong.
std::vector<std::uint32_t> bits_of(const std::vector<float>& v) {
  std::vector<std::uint32_t> out;
  for (float x : v) out.push_back(std::bit_cast<std::uint32_t>(x));
  return out;
}

TEST(Sort, OrderedKeyIsTotalOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The list must be strictly ascending under the key: -0 sorts before +0, and NaN with the sign
  // bit set sorts below -inf.
  const std::vector<float> ascending{-nan, -inf, -1.0f, -0.0f, 0.0f, 1e-30f, 1.0f, inf, nan};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    // Streams the index so that a failure names the pair that broke the order.
    EXPECT_LT(ordered_key(ascending[i]), ordered_key(ascending[i + 1])) << i;
  }
  // The round trip must be bit-exact, including the NaN sign and the sign of zero.
  for (float v : ascending)
    EXPECT_EQ(std::bit_cast<std::uint32_t>(from_ordered_key(ordered_key(v))), std::bit_cast<std::uint32_t>(v));
}

TEST(Sort, SortValuesSignedZeroAndNan) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> v{nan, 0.0f, inf, -0.0f, -3.0f};
  SortScratch scratch;
  sort_values(v, scratch);
  // The expected order puts -0 before +0 and NaN last, the same total order that `ordered_key`
  // gives.
  EXPECT_EQ(bits_of(v), bits_of({-3.0f, -0.0f, 0.0f, inf, nan}));
}

// The comparison path (below 2,048 values) and the radix path give the same order.
TEST(Sort, EverySizePathAgrees) {
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> pick(-50, 50);
  // 2047 and 2048 sit on either side of the path switch, and 2 and 20/21 probe the small cases.
  for (std::size_t n : {2u, 20u, 21u, 2047u, 2048u, 5000u}) {
    std::vector<float> v(n);
    for (float& x : v) {
      const int k = pick(gen);
      // Zero draws become -0 or +0 at random, so both signed zeros appear. The other draws take at
      // most 100 multiples of 0.37, so every size of 20 or more has many duplicates.
      x = k == 0 ? (gen() % 2 ? -0.0f : 0.0f) : static_cast<float>(k) * 0.37f;
    }
    std::vector<float> expected = v;
    std::stable_sort(expected.begin(), expected.end(), total_less);
    SortScratch scratch;
    sort_values(v, scratch);
    EXPECT_EQ(bits_of(v), bits_of(expected)) << n;
  }
}

TEST(Sort, RadixCarriesPayloadStably) {
  std::vector<WeightedValue> pairs, scratch;
  std::vector<std::uint32_t> counters;
  // The 13 keys `(i*7)%13` each repeat about 230 times, and the weight is the insertion index. A
  // stable sort keeps the weights rising within each key, so the weight check catches any
  // reordering.
  for (int i = 0; i < 3000; ++i) pairs.push_back({static_cast<float>((i * 7) % 13), static_cast<float>(i)});
  std::vector<WeightedValue> expected = pairs;
  std::stable_sort(expected.begin(), expected.end(),
                   [](const WeightedValue& a, const WeightedValue& b) { return a.value < b.value; });
  // The key function projects each pair onto the ordered key of its value. `scratch` and
  // `counters` are working buffers.
  radix_sort(pairs, scratch, counters, [](const WeightedValue& p) { return ordered_key(p.value); });
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    ASSERT_EQ(pairs[i].value, expected[i].value);
    ASSERT_EQ(pairs[i].weight, expected[i].weight);
  }
}

TEST(Sketch, LimitSize) {
  struct Case {
    std::uint64_t n, max_size, limit;
  };
  // Per this table, n = 0 clamps up to 1, n up to max_size gives n itself, and larger n give
  // limits above max_size (513 for 1000, 4097 for 1e6).
  for (const Case& c : {Case{0, 256, 1}, Case{1, 256, 1}, Case{100, 256, 100}, Case{256, 256, 256},
                        Case{1000, 256, 513}, Case{1000000, 256, 4097}}) {
    EXPECT_EQ(limit_size(c.n, c.max_size), c.limit) << c.n;
  }
}

TEST(Sketch, ExactCutRules) {
  WQSketch three(256, limit_size(3, 256), true);
  for (float v : {3.0f, 1.0f, 2.0f}) three.push(v, 1.0f);
  // For 1, 2 and 3 the cuts start at 2 rather than 1. The last cut lies past the maximum by |max|
  // + 1e-5, here 3 + 3.00001.
  EXPECT_EQ(cuts_of(three), (std::vector<float>{2.0f, 3.0f, 3.0f + (3.0f + 1e-5f)}));

  WQSketch empty(256, limit_size(0, 256), true);
  // An empty sketch still yields one cut, 1e-5.
  EXPECT_EQ(cuts_of(empty), (std::vector<float>{1e-5f}));

  for (float v : {-2.5f, 0.0f, 7.0f}) {
    WQSketch one(256, limit_size(4, 256), true);
    for (int i = 0; i < 4; ++i) one.push(v, 1.0f);
    // Four copies of one value collapse to the single closing cut v + |v| + 1e-5. For example,
    // -2.5 gives -2.5 + 2.50001, just above zero.
    EXPECT_EQ(cuts_of(one), (std::vector<float>{v + (std::fabs(v) + 1e-5f)})) << v;
  }

  // More summary entries than max_size: rank selection. 1..10 prune to the
  // limit 9 (2 drops out); the ranks 5, 10 and 15 pick 3, 6 and 8.
  WQSketch ranked(4, limit_size(10, 4), true);
  for (int i = 1; i <= 10; ++i) ranked.push(static_cast<float>(i), 1.0f);
  // The closing cut is 10 + 10.00001.
  EXPECT_EQ(cuts_of(ranked), (std::vector<float>{3.0f, 6.0f, 8.0f, 10.0f + (10.0f + 1e-5f)}));
}

TEST(Sketch, ZeroWeightIsIgnored) {
  WQSketch s(256, 10, false);
  // A zero weight is neither counted by `pushed` nor queued.
  s.push(1.0f, 0.0f);
  EXPECT_EQ(s.pushed(), 0u);
  EXPECT_TRUE(s.queue().empty());
  s.push(1.0f, 2.0f);
  s.push(1.0f, 0.5f);  // equal neighbours share one queue slot
  EXPECT_EQ(s.pushed(), 2u);
  ASSERT_EQ(s.queue().size(), 1u);
  // The queued weights 2 and 0.5 add to 2.5.
  EXPECT_EQ(s.queue()[0].weight, 2.5f);
}

// Builds an exact summary from ascending values, as {rmin, rmax, wmin, value}: the weight before
// the entry, the weight through it, and its own weight. For example, {{1,1},{2,2}} gives {0,1,1,1}
// and {1,3,2,2}.
Summary ranks(const std::vector<std::pair<float, float>>& value_weight) {
  Summary s;
  float total = 0;
  for (auto [v, w] : value_weight) {
    s.push_back({total, total + w, w, v});
    total += w;
  }
  return s;
}

TEST(Sketch, PruneKeepsEnds) {
  Summary s = ranks({{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}), buf;
  Summary two = s;
  // Pruning to 2 keeps exactly the first and last entries. The cases below show 1 keeps only the
  // first, 0 empties, a size of 5 or more changes nothing, and 3 adds the middle entry.
  set_prune(two, 2, buf);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], s[0]);
  EXPECT_EQ(two[1], s[4]);
  Summary one = s;
  set_prune(one, 1, buf);
  EXPECT_EQ(one, Summary{s[0]});
  Summary none = s;
  set_prune(none, 0, buf);
  EXPECT_TRUE(none.empty());
  Summary same = s;
  set_prune(same, 5, buf);
  EXPECT_EQ(same, s);
  Summary three = s;
  set_prune(three, 3, buf);
  EXPECT_EQ(three, (Summary{s[0], s[2], s[4]}));
}

TEST(Sketch, CombineSumsSharedValue) {
  // Here a is {0,1,1,1},{1,3,2,2} and b is {0,3,3,2},{3,4,1,5}. The value 2 occurs in both
  // summaries and must come out as one entry.
  Summary a = ranks({{1, 1}, {2, 2}}), b = ranks({{2, 3}, {5, 1}}), scratch;
  set_combine(a, b, scratch);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0], (Entry{0, 1, 1, 1}));
  EXPECT_EQ(a[1], (Entry{1, 6, 5, 2}));  // rmin 1 + 0, rmax 3 + 3, wmin 2 + 3
  EXPECT_EQ(a[2], (Entry{6, 7, 1, 5}));  // rmin 3 + b's 3, rmax 4 + a's last rmax 3

  Summary empty, other = b;
  // Combining into an empty summary yields b, and combining an empty summary in leaves the target
  // unchanged.
  set_combine(empty, b, scratch);
  EXPECT_EQ(empty, b);
  set_combine(other, Summary{}, scratch);
  EXPECT_EQ(other, b);
}

// Summaries over random integer data: exact rank sums, realistic shapes.
Summary random_summary(std::mt19937& gen, std::size_t n, int range, int offset) {
  std::map<int, float> weights;
  std::uniform_int_distribution<int> value(0, range), weight(1, 4);
  while (weights.size() < n) weights[value(gen) + offset] += static_cast<float>(weight(gen));
  std::vector<std::pair<float, float>> vw;
  // Halving keeps every key an exact float. The map's ascending order gives `ranks` the sorted
  // input it needs.
  for (auto [v, w] : weights) vw.emplace_back(static_cast<float>(v) * 0.5f, w);
  return ranks(vw);
}

// The split merge of large summaries equals the single merge bit for bit.
TEST(Sketch, SplitMergeEqualsSingleMerge) {
  std::mt19937 gen(11);
  struct Case {
    std::size_t na, nb;
    int offset_b;
  };
  // Overlapping, b entirely above a's middle, b entirely below, small sides.
  for (const Case& c : {Case{300, 400, 0}, Case{256, 256, 0}, Case{600, 300, 5000}, Case{300, 600, -5000},
                        Case{1000, 1000, 37}, Case{255, 900, 0}}) {
    const Summary a0 = random_summary(gen, c.na, 3000, 0);
    const Summary b = random_summary(gen, c.nb, 3000, c.offset_b);
    Summary split = a0, single = a0, s1, s2;
    set_combine(split, b, s1);
    set_combine_single(single, b, s2);
    ASSERT_EQ(split, single) << c.na << " " << c.nb;
    // The merged size must equal the count of distinct values over both inputs, so each shared
    // value merges into one entry.
    ASSERT_EQ(split.size(), [&] {
      std::vector<float> v;
      for (const auto& e : a0) v.push_back(e.value);
      for (const auto& e : b) v.push_back(e.value);
      std::sort(v.begin(), v.end());
      return static_cast<std::size_t>(std::unique(v.begin(), v.end()) - v.begin());
    }());
  }
}

// Rank bounds of every summary bracket the true ranks (integer weights keep
// every sum exact), and the cuts split the weight evenly.
TEST(Sketch, RankGuarantees) {
  std::mt19937 gen(3);
  // Quarter steps up to 12500 and weights 1 to 3 keep every value and every rank sum exact in
  // float and double.
  const std::size_t n = 200000;
  const std::uint64_t max_bin = 64;
  std::vector<float> values(n), weights(n);
  std::uniform_int_distribution<int> pick(0, 50000), w(1, 3);
  for (std::size_t i = 0; i < n; ++i) {
    values[i] = static_cast<float>(pick(gen)) * 0.25f;
    weights[i] = static_cast<float>(w(gen));
  }
  // Exact weight below and up to each value, for unit and for the given weights.
  const auto exact_ranks = [&](bool unit) {
    std::map<float, double> exact;
    for (std::size_t i = 0; i < n; ++i) exact[values[i]] += unit ? 1.0 : weights[i];
    std::map<float, std::pair<double, double>> out;
    double running = 0;
    for (auto [v, wt] : exact) {
      out[v] = {running, running + wt};
      running += wt;
    }
    return std::pair{out, running};
  };

  for (bool unit : {true, false}) {
    WQSketch s(max_bin, limit_size(n, max_bin), unit);
    for (std::size_t i = 0; i < n; ++i) s.push(values[i], unit ? 1.0f : weights[i]);
    // Flushes the queue so that the levels hold every pushed value before they are read.
    s.flush_queue();
    // Merge the levels as the cut read-out does and check each stage's bounds.
    Summary merged, scratch;
    for (const Summary& level : s.levels()) {
      set_combine(merged, level, scratch);
      set_prune(merged, s.limit(), scratch);
    }
    ASSERT_FALSE(merged.empty());
    const auto [below_upto, total] = exact_ranks(unit);
    for (const Entry& e : merged) {
      const auto [below, upto] = below_upto.at(e.value);
      // Each bound must bracket the truth: rmin at most the weight below, rmax at least the weight
      // up to the value, and wmin at most the value's own weight.
      EXPECT_LE(e.rmin, below);
      EXPECT_GE(e.rmax, upto);
      EXPECT_LE(e.wmin, upto - below);
    }
    // The total is exact because every weight is an integer.
    EXPECT_EQ(merged.back().rmax, total);
    // Each bin holds at most a small multiple of its share of the weight.
    std::vector<float> cuts;
    s.cut_values(cuts);
    EXPECT_EQ(cuts.size(), max_bin);
    // Exactly max_bin cuts, strictly increasing.
    EXPECT_TRUE(std::is_sorted(cuts.begin(), cuts.end()) && std::adjacent_find(cuts.begin(), cuts.end()) == cuts.end());
    std::vector<double> bin_weight(cuts.size(), 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      // The bin is the count of cuts at or below the value, clamped so that values past the last
      // cut land in the last bin.
      const auto k = static_cast<std::size_t>(std::upper_bound(cuts.begin(), cuts.end(), values[i]) - cuts.begin());
      bin_weight[std::min(k, cuts.size() - 1)] += unit ? 1.0 : weights[i];
    }
    const double share = total / static_cast<double>(max_bin);
    // With 64 bins, each bin may hold at most twice total/64.
    for (double bw : bin_weight) EXPECT_LE(bw, 2.0 * share);
  }
}

TEST(Sketch, PushSortedRankSelection) {
  const std::uint64_t max_size = 8;
  std::vector<WeightedValue> batch;
  for (int i = 0; i < 100; ++i) batch.push_back({static_cast<float>(i), 1.0f});
  // Uses max_size 8 and limit 1000, fed with 0..99 at unit weight.
  WQSketch s(max_size, 1000, false);
  s.push_sorted(batch);
  EXPECT_EQ(s.pushed(), 100u);
  // One sorted batch yields a single level.
  ASSERT_EQ(s.levels().size(), 1u);
  const Summary& level = s.levels()[0];
  // Up to max_size goal picks plus the closing last value.
  EXPECT_LE(level.size(), max_size + 1);
  EXPECT_EQ(level.front().value, 0.0f);
  EXPECT_EQ(level.back().value, 99.0f);
  EXPECT_EQ(level.back().rmax, 100.0f);
  for (std::size_t i = 1; i < level.size(); ++i) EXPECT_LT(level[i - 1].value, level[i].value);
  // The goals 12.5, 25, 37.5, ... pick the first run reaching each; the last value closes.
  std::vector<float> picked;
  for (const Entry& e : level) picked.push_back(e.value);
  // The goals are multiples of 100/8 = 12.5. Goal 12.5 picks 12, whose rmax of 13 reaches it,
  // while 11 stops at 12. Goal 37.5 picks 37, whose rmax is 38.
  EXPECT_EQ(picked, (std::vector<float>{0, 12, 24, 37, 49, 62, 74, 87, 99}));
  EXPECT_EQ(level[3], (Entry{37, 38, 1, 37}));

  // Few distinct values: one entry per value, zero weights included.
  WQSketch few(max_size, 1000, false);
  // Value 1 appears twice, with weights 1 and 2, and value 2 has weight 0.
  const std::vector<WeightedValue> small{{1, 1}, {1, 2}, {2, 0}, {3, 1}};
  few.push_sorted(small);
  EXPECT_EQ(few.pushed(), 3u);
  // Zero weight is not counted by `pushed` (3 of 4), yet value 2 still gets an entry with wmin 0
  // and rmin = rmax = 3. The two 1s merge into weight 3.
  EXPECT_EQ(few.levels()[0], (Summary{{0, 3, 3, 1}, {3, 3, 0, 2}, {3, 4, 1, 3}}));
}

// Streaming and one sorted batch of the same unit-weight data give the same cuts
// while everything fits in one summary.
TEST(Sketch, BatchMatchesStreamingOnSmallData) {
  std::vector<WeightedValue> batch;
  WQSketch stream(256, limit_size(50, 256), true);
  for (int i = 0; i < 50; ++i) {
    // Produces 23 distinct values from 0 to 22, each pushed two or three times.
    const float v = static_cast<float>((i * 17) % 23);
    stream.push(v, 1.0f);
    batch.push_back({v, 1.0f});
  }
  // `push_sorted` takes ascending input, so the batch is sorted first.
  std::stable_sort(batch.begin(), batch.end(),
                   [](const WeightedValue& a, const WeightedValue& b) { return a.value < b.value; });
  WQSketch batched(256, limit_size(50, 256), false);
  batched.push_sorted(batch);
  // The sketches differ in the third constructor argument (`true` for streaming, `false` for the
  // batch), yet the cuts must match.
  EXPECT_EQ(cuts_of(stream), cuts_of(batched));
}

}  // namespace
}  // namespace kelvara::data
