#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tree/builder/numeric_scan.hpp"

namespace kelvara::tree::builder {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Brute force: every candidate in order, its sums added up from scratch.
NumericScan reference_scan(const std::vector<GradStats>& bins, std::uint64_t first, bool no_missing,
                           const SplitScorer& scorer, const GradStats& total) {
  const std::size_t n = bins.size();
  const auto sum = [&](std::size_t b, std::size_t e) {
    GradStats s;
    for (std::size_t i = b; i < e; ++i) s += bins[i];
    return s;
  };
  float best = -std::numeric_limits<float>::infinity();
  std::optional<ScanFound> found;
  const auto offer = [&](const GradStats& l, const GradStats& r, bool dl, SplitCondition c) {
    const SplitScore s = scorer.loss_chg(l.sum_grad, l.sum_hess, r.sum_grad, r.sum_hess);
    if (!s.valid) return true;
    if (std::isnan(s.gain)) return false;
    if (std::isfinite(s.gain) && s.gain > best) {
      best = s.gain;
      found = ScanFound{s.gain, l, r, dl, c};
    }
    return true;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const GradStats l = sum(0, i + 1);
    if (!offer(l, total - l, false, SplitBin{static_cast<std::uint32_t>(first + i)})) return NanGain{};
  }
  const GradStats all = sum(0, n);
  if (!no_missing && !(all.sum_grad == total.sum_grad && all.sum_hess == total.sum_hess)) {
    for (std::size_t f = 0; f < n; ++f) {
      GradStats r;  // summed from the last bin down, as the scans do
      for (std::size_t i = n; i-- > n - 1 - f;) r += bins[i];
      const SplitCondition c = f == n - 1 ? SplitCondition{MissingOnly{}}
                                          : SplitCondition{SplitBin{static_cast<std::uint32_t>(first + n - 2 - f)}};
      if (!offer(total - r, r, true, c)) return NanGain{};
    }
  }
  if (found) return *found;
  return NoSplit{};
}

// Equal, and the gain and the sides' sums equal bit for bit (== takes -0 for +0).
void expect_same(const NumericScan& got, const NumericScan& want) {
  EXPECT_EQ(got, want);
  const auto* g = std::get_if<ScanFound>(&got);
  const auto* w = std::get_if<ScanFound>(&want);
  if (g == nullptr || w == nullptr) return;
  const auto bits = [](const ScanFound& f) {
    return std::array<std::uint64_t, 5>{
        std::bit_cast<std::uint32_t>(f.gain), std::bit_cast<std::uint64_t>(f.left.sum_grad),
        std::bit_cast<std::uint64_t>(f.left.sum_hess), std::bit_cast<std::uint64_t>(f.right.sum_grad),
        std::bit_cast<std::uint64_t>(f.right.sum_hess)};
  };
  EXPECT_EQ(bits(*g), bits(*w));
}

std::vector<GradStats> random_bins(std::size_t n, std::uint32_t seed, double empty_fraction) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unit;
  std::vector<GradStats> bins(n);
  for (auto& b : bins) {
    if (unit(gen) < empty_fraction) continue;
    const double count = std::floor(unit(gen) * 20.0) + 1.0;
    b = {static_cast<float>(normal(gen) * count), static_cast<float>(count * (0.25 + unit(gen)))};
  }
  return bins;
}

struct Setting {
  std::string name;
  WeightParams weights;
  Bounds bounds;
  std::int8_t monotone;
  bool fast;
};

TEST(NumericScan, FastExactAndBruteForceAgree) {
  const std::vector<Setting> settings = {
      {"plain", {1.0, 0.0, 0.0, 1.0}, {}, 0, true},
      {"mcw 0.001 lambda 0", {0.0, 0.0, 0.0, 0.001}, {}, 0, true},
      {"lambda 0 mcw 0", {0.0, 0.0, 0.0, 0.0}, {}, 0, false},
      {"L1", {1.0, 2.0, 0.0, 1.0}, {}, 0, false},
      {"delta clip", {1.0, 0.0, 0.3, 1.0}, {}, 0, false},
      {"bounds", {1.0, 0.0, 0.0, 1.0}, {-0.2, 0.3}, 0, false},
      {"increasing", {1.0, 0.0, 0.0, 1.0}, {}, 1, false},
      {"decreasing", {1.0, 0.0, 0.0, 0.5}, {}, -1, false},
  };
  ScanScratch scratch;
  bool fast_decided = false;
  for (const auto& s : settings) {
    for (const std::size_t n : {2, 3, 17, 64, 65, 200, 256, 257, 1024, 1025}) {
      for (const double missing : {0.0, 1.0, -3.0}) {  // gradient of the rows missing the feature
        for (const bool no_missing : {false, true}) {
          if (no_missing && missing != 0.0) continue;
          SCOPED_TRACE(s.name + " n " + std::to_string(n) + " missing " + std::to_string(missing));
          const auto bins = random_bins(n, static_cast<std::uint32_t>(n * 7 + missing * 3), 0.2);
          GradStats total;
          for (const auto& b : bins) total += b;
          if (missing != 0.0) total += GradStats{missing * 4.0, 3.0};
          const float parent = node_score(s.weights, total, s.bounds);
          const SplitScorer scorer{&s.weights, s.bounds, parent, s.monotone};
          const NumericInput in{bins, &scorer, 40, total, no_missing};
          const NumericScan want = reference_scan(bins, 40, no_missing, scorer, total);
          if (s.monotone == 0) {
            ASSERT_TRUE(std::holds_alternative<ScanFound>(want));
          }
          EXPECT_EQ(scan_batched(bins, 40, no_missing, scorer, total), want);
          EXPECT_EQ(in.scan(scratch), want);
          EXPECT_EQ(in.fast_path_applies(), s.fast && n <= kFastScanMaxBins);
          if (!in.fast_path_applies()) continue;
          const auto fast = scan_filtered(bins, 40, no_missing, scorer, total, scratch);
          if (fast) {
            fast_decided = true;
            EXPECT_EQ(*fast, want);
          }
        }
      }
    }
  }
  EXPECT_TRUE(fast_decided);
}

// Sparse cells, as in deep nodes of wide sparse data: the fast scan skips the
// candidates of cells that leave the sums unchanged, so runs of empty cells at
// the start, the end and between, cells of -0 sums, zero hessians and a NaN in
// an otherwise empty feature must all leave its answer the exact scan's.
TEST(NumericScan, SparseCellsAgreeWithTheExactScan) {
  const std::vector<Setting> settings = {
      {"plain", {1.0, 0.0, 0.0, 1.0}, {}, 0, true},
      {"mcw 2", {0.5, 0.0, 0.0, 2.0}, {}, 0, true},
      {"mcw 0.001 lambda 0", {0.0, 0.0, 0.0, 0.001}, {}, 0, true},
      {"increasing", {1.0, 0.0, 0.0, 1.0}, {}, 1, false},
  };
  auto scratch = std::make_unique<ScanScratch>();
  std::mt19937 gen(5);
  std::size_t decided = 0, found = 0;
  for (const auto& s : settings) {
    for (const std::size_t n : {1, 2, 3, 5, 16, 17, 100, 256, 1000}) {
      for (const double empty : {0.5, 0.9, 0.99, 1.0}) {
        for (int variant = 0; variant < 8; ++variant) {
          for (const bool no_missing : {false, true}) {
            SCOPED_TRACE(s.name + " n " + std::to_string(n) + " empty " + std::to_string(empty) + " variant " +
                         std::to_string(variant) + (no_missing ? " no missing" : ""));
            auto bins = random_bins(n, static_cast<std::uint32_t>(gen()), empty);
            // Cells that hold rows yet sum to zero, of either sign.
            if (variant == 1) bins[gen() % n] = {-0.0, -0.0};
            if (variant == 2) bins[gen() % n] = {0.0, -0.0};
            if (variant == 3) bins[gen() % n].sum_hess = 0.0;  // rows of zero hessian
            if (variant == 4) bins.front() = bins.back() = GradStats{};
            if (variant == 5) bins[gen() % n] = {-0.0, 2.0};
            if (variant == 6 && n >= 3) bins[n / 2] = {std::nan(""), 1.0};
            if (variant == 7) bins[gen() % n] = {4.0, 0.0};
            GradStats total;
            for (const auto& b : bins) total += b;
            if (!no_missing) total += GradStats{-2.5, 3.0};
            const float parent = node_score(s.weights, total, s.bounds);
            const SplitScorer scorer{&s.weights, s.bounds, parent, s.monotone};
            const NumericScan want = scan_batched(bins, 7, no_missing, scorer, total);
            EXPECT_EQ(reference_scan(bins, 7, no_missing, scorer, total), want);
            expect_same(NumericInput{bins, &scorer, 7, total, no_missing}.scan(*scratch), want);
            if (!s.fast) continue;
            // Every bin's candidate, or only those of the bins that move the sums.
            for (const bool dense_hint : {true, false}) {
              scratch->dense_hint = dense_hint;
              const auto fast = scan_filtered(bins, 7, no_missing, scorer, total, *scratch);
              if (!fast) continue;
              ++decided;
              found += std::holds_alternative<ScanFound>(want) ? 1 : 0;
              expect_same(*fast, want);
            }
          }
        }
      }
    }
  }
  EXPECT_GT(decided, 500u);
  EXPECT_GT(found, 300u);
}

TEST(NumericScan, EdgeCases) {
  const WeightParams w{1.0, 0.0, 0.0, 1.0};
  const SplitScorer scorer{&w, {}, 0.0f, 0};
  ScanScratch scratch;
  const auto both = [&](const std::vector<GradStats>& bins, const GradStats& total, bool no_missing,
                        const SplitScorer& scorer) {
    const NumericScan exact = scan_batched(bins, 10, no_missing, scorer, total);
    EXPECT_EQ(NumericInput({bins, &scorer, 10, total, no_missing}).scan(scratch), exact);
    EXPECT_EQ(reference_scan(bins, 10, no_missing, scorer, total), exact);
    return exact;
  };
  // Two bins, no missing: the second candidate leaves the right side empty.
  const auto two = both({{-2.0, 2.0}, {3.0, 2.0}}, {1.0, 4.0}, true, scorer);
  ASSERT_TRUE(std::holds_alternative<ScanFound>(two));
  EXPECT_EQ(std::get<ScanFound>(two).condition, SplitCondition{SplitBin{10}});
  EXPECT_FALSE(std::get<ScanFound>(two).default_left);
  // Every row misses the feature: no candidate has two non-empty sides.
  EXPECT_EQ(both({{}, {}, {}}, {5.0, 6.0}, false, scorer), NumericScan{NoSplit{}});
  // Equal gains: the lower forward bin wins (an empty bin repeats the sums).
  const auto tie = both({{-3.0, 2.0}, {0.0, 0.0}, {3.0, 2.0}}, {0.0, 4.0}, true, scorer);
  EXPECT_EQ(std::get<ScanFound>(tie).condition, SplitCondition{SplitBin{10}});
  // Present rows left with missing right, and missing left alone, score the
  // same: the forward candidate wins.
  const auto miss = both({{1.0, 2.0}, {1.0, 2.0}}, {-18.0, 6.0}, false, scorer);
  EXPECT_EQ(std::get<ScanFound>(miss).condition, SplitCondition{SplitBin{11}});
  EXPECT_FALSE(std::get<ScanFound>(miss).default_left);
  EXPECT_EQ(std::get<ScanFound>(miss).right, (GradStats{-20.0, 2.0}));
  // The two mirror each other, so missing-only wins only where a monotone
  // sign rules the forward one out.
  const SplitScorer increasing{&w, {}, 0.0f, 1};
  const auto only = both({{1.0, 2.0}, {-1.0, 2.0}, {1.0, 2.0}}, {21.0, 8.0}, false, increasing);
  EXPECT_EQ(std::get<ScanFound>(only).condition, SplitCondition{MissingOnly{}});
  EXPECT_TRUE(std::get<ScanFound>(only).default_left);
  // Sums differing by rounding alone still run the backward pass.
  const std::vector<GradStats> close = {{-4.0, 2.0}, {1.0, 2.0}, {4.0, 2.0}};
  const GradStats rounded{std::nextafter(1.0, 2.0), 6.0};
  EXPECT_EQ(both(close, rounded, false, scorer), reference_scan(close, 10, false, scorer, rounded));
  // A NaN gradient: both scans answer NanGain.
  EXPECT_EQ(both({{1.0, 2.0}, {std::nan(""), 2.0}, {1.0, 2.0}}, {2.0, 6.0}, true, scorer), NumericScan{NanGain{}});
}

// The four-lane filter gains equal the one-at-a-time ones bit for bit: every
// length around the lane width (both passes, so both tails), hessians at and
// around min_child_weight, negative and zero hessians, and the NaN and
// infinite sums that make a scan unusable.
TEST(FilterGains, FourLanesEqualOneAtATime) {
  std::mt19937_64 gen(17);
  std::uniform_real_distribution<double> grad(-50.0, 50.0), hess(-1.0, 30.0);
  const double specials[] = {0.0, -0.0, 1.0, std::nan(""), kInf, -kInf, 1e-300, 3e38, 1e39};
  auto scratch = std::make_unique<ScanScratch>();
  auto oracle = std::make_unique<ScanScratch>();
  std::size_t unusable_seen = 0, usable_seen = 0;
  for (int round = 0; round < 400; ++round) {
    const std::size_t n = static_cast<std::size_t>(round % 13);
    const std::size_t count = round % 2 == 0 ? n : 2 * n;
    const bool with_specials = round % 5 == 4;
    for (std::size_t k = 0; k < count; ++k) {
      GradStats s{grad(gen), hess(gen)};
      if (with_specials && gen() % 4 == 0) {
        (gen() % 2 ? s.sum_grad : s.sum_hess) = specials[gen() % std::size(specials)];
      }
      if (gen() % 6 == 0) s.sum_hess = 1.0;  // exactly at the bound below
      scratch->sums[k] = oracle->sums[k] = s;
    }
    const GradStats total{grad(gen) * 3.0, 40.0 + hess(gen)};
    for (const double mcw : {0.0, 1.0}) {
      for (const double lambda : {0.0, 1.0}) {
        SCOPED_TRACE("round " + std::to_string(round) + " mcw " + std::to_string(mcw) + " lambda " +
                     std::to_string(lambda));
        const float parent = static_cast<float>(grad(gen));
        const FilterGains got = filter_gains(*scratch, n, count, total, lambda, mcw, parent);
        const FilterGains want = filter_gains_reference(*oracle, n, count, total, lambda, mcw, parent);
        EXPECT_EQ(got.unusable, want.unusable);
        (want.unusable ? unusable_seen : usable_seen)++;
        if (!want.unusable) {
          EXPECT_EQ(got.top, want.top);
        }
        for (std::size_t k = 0; k < count; ++k) {
          EXPECT_EQ(std::bit_cast<std::uint32_t>(scratch->gains[k]), std::bit_cast<std::uint32_t>(oracle->gains[k]))
              << "candidate " << k;
        }
      }
    }
  }
  EXPECT_GT(unusable_seen, 0u);
  EXPECT_GT(usable_seen, 0u);
}

TEST(ScanScratchLease, NestedLeaseGetsItsOwnPair) {
  ScanScratchLease outer;
  ScanScratch* first = &outer.first();
  {
    ScanScratchLease inner;
    EXPECT_NE(&inner.first(), first);
  }
  EXPECT_NE(&outer.second(), first);
  ScanScratch* again = nullptr;
  {
    ScanScratchLease fresh;  // outer still holds the thread's pair
    again = &fresh.first();
  }
  EXPECT_NE(again, first);
}

}  // namespace
}  // namespace kelvara::tree::builder
