/*
 * Checks the descending argsort and group-range helpers that ranking metrics rely on, then the
 * Metric base class's default eval_info, validate_info and prediction_width through a Probe
 * subclass that records what reaches eval. Argsort must order ties by position, place a positive
 * NaN above +inf and a negative NaN below -inf, treat signed zeros as equal, and give the same
 * order on 1 and 8 threads; top-k must be a prefix of the full order. Group ranges fall back to
 * one range over all rows unless the bounds are nondecreasing and end at the row count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "data/argsort.hpp"
#include "data/group_ranges.hpp"
#include "metric/metric.hpp"
#include "thread_fixtures.hpp"

namespace kelvara::metric {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

TEST(Argsort, OrderOfTiesAndNaN) {
  const std::vector<float> values{1.0f, kNaN, 3.0f, 3.0f, -kNaN};
  // Expected order: the positive NaN, the two 3s by position, 1, then the negative NaN last.
  EXPECT_EQ(data::argsort_desc(values), (std::vector<std::size_t>{1, 2, 3, 0, 4}));
  // Signed zeros tie, so each order keeps input positions.
  EXPECT_EQ(data::argsort_desc(std::vector<float>{-0.0f, 0.0f}), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(data::argsort_desc(std::vector<float>{0.0f, -0.0f}), (std::vector<std::size_t>{0, 1}));
  // A positive NaN ranks above +inf, a negative one below -inf.
  EXPECT_EQ(data::argsort_desc(std::vector<float>{-kInf, -kNaN, kInf, kNaN, -1e-45f, 1e-45f}),
            (std::vector<std::size_t>{3, 2, 5, 4, 0, 1}));
  // NaNs compare by their bits: a larger payload ranks higher among positive NaNs.
  const float nan_big = std::bit_cast<float>(0x7fc00001u);
  const float neg_nan_big = std::bit_cast<float>(0xffc00001u);
  // Among negative NaNs the larger payload ranks lower, mirroring the positive side.
  EXPECT_EQ(data::argsort_desc(std::vector<float>{kNaN, nan_big, -kNaN, neg_nan_big}),
            (std::vector<std::size_t>{1, 0, 2, 3}));
  EXPECT_TRUE(data::argsort_desc(std::vector<float>{}).empty());
}

TEST(Argsort, ByAccessorReadsAColumn) {
  // Column 1 of a 3x2 row-major matrix.
  const std::vector<float> m{0, 5, 0, 7, 0, 5};
  // Column values are 5, 7, 5: the 7 first, then the tied 5s by row.
  EXPECT_EQ(data::argsort_desc_by(3, [&](std::size_t i) { return m[i * 2 + 1]; }), (std::vector<std::size_t>{1, 0, 2}));
}

// Many ties, NaNs of both signs and signed zeros, over sizes that straddle the
// parallel threshold and the run width.
std::vector<float> tricky_values(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> pick(0, 19);
  std::vector<float> v(n);
  for (auto& x : v) {
    const int k = pick(gen);
    // k 0 and 1 give NaNs of each sign, 2 and 3 signed zeros, and 4..19 map through k % 7 - 3 to
    // whole numbers in -3..3, so most values tie.
    x = k == 0 ? kNaN : k == 1 ? -kNaN : k == 2 ? -0.0f : k == 3 ? 0.0f : static_cast<float>(k % 7) - 3.0f;
  }
  return v;
}

TEST(Argsort, ParallelEqualsSequentialAtOneAndEightThreads) {
  for (std::size_t n : {std::size_t{32767}, std::size_t{32768}, std::size_t{100001}}) {
    const auto values = tricky_values(n, static_cast<unsigned>(n));
    std::vector<data::KeyedPosition> reference(n);
    for (std::size_t i = 0; i < n; ++i) reference[i] = {data::descending_key(values[i]), i};
    data::sort_keyed_desc_sequential(reference);
    std::vector<std::size_t> expected(n);
    for (std::size_t i = 0; i < n; ++i) expected[i] = reference[i].position;
    for (std::size_t threads : {1, 8}) {
      const auto got = pool::testing::on_threads(threads, [&] { return data::argsort_desc(values); });
      EXPECT_EQ(got, expected) << n << " values on " << threads << " threads";
    }
  }
}

TEST(Argsort, TopKIsThePrefixOfTheFullOrder) {
  for (std::size_t n : {std::size_t{0}, std::size_t{5}, std::size_t{300}, std::size_t{5000}}) {
    const auto values = tricky_values(n, static_cast<unsigned>(n) + 1);
    const auto full = data::argsort_desc(values);
    // k past n (n + 3) must clamp to n, as the size check requires.
    for (std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{10}, n / 2, n, n + 3}) {
      const auto top = data::argsort_desc_top(values, k);
      ASSERT_EQ(top.size(), std::min(k, n));
      EXPECT_TRUE(std::equal(top.begin(), top.end(), full.begin())) << n << " values, k " << k;
    }
  }
}

TEST(GroupRanges, WellFormedGroupsOrAllRows) {
  using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  data::GroupInfo g{{0, 0, 3, 3, 5}};
  // Repeated bounds 0,0 and 3,3 make empty groups, which are dropped.
  EXPECT_EQ(data::group_ranges(5, &g), (Ranges{{0, 3}, {3, 5}}));
  data::GroupInfo short_of_rows{{0, 3}};
  EXPECT_EQ(data::group_ranges(5, &short_of_rows), (Ranges{{0, 5}}));
  data::GroupInfo unordered{{0, 4, 2, 5}};
  EXPECT_EQ(data::group_ranges(5, &unordered), (Ranges{{0, 5}}));
  data::GroupInfo no_bounds{{}};
  EXPECT_EQ(data::group_ranges(5, &no_bounds), (Ranges{{0, 5}}));
  EXPECT_EQ(data::group_ranges(5, nullptr), (Ranges{{0, 5}}));
  EXPECT_EQ(data::group_ranges(0, nullptr), Ranges{});
}

// Records what the default operations hand to eval.
class Probe final : public Metric {
 public:
  // These are mutable because eval is const yet records its inputs.
  mutable std::vector<float> seen_weights;
  mutable bool weighted = false;
  mutable std::size_t seen_labels = 0;
  mutable const data::GroupInfo* seen_groups = nullptr;

  std::string_view name() const override { return "probe"; }
  bool maximize() const override { return false; }
  double eval(std::span<const float> p, std::span<const float> l, Weights w) const override {
    seen_labels = l.size();
    weighted = w.has_value();
    seen_weights = w ? std::vector<float>(w->begin(), w->end()) : std::vector<float>{};
    // Returning the prediction count lets tests see that eval ran and on how many values.
    return static_cast<double>(p.size());
  }
  double eval_grouped(std::span<const float> p, std::span<const float> l, Weights w,
                      const data::GroupInfo* g) const override {
    seen_groups = g;
    // Records the group pointer, then defers to the default so its handling is what gets tested.
    return Metric::eval_grouped(p, l, w, g);
  }
};

TEST(MetricDefaults, EvalInfoPassesCellWeightsForLabelMatrices) {
  Probe m;
  const std::vector<float> labels{1, 2, 3, 4, 5, 6};
  const std::vector<float> weights{2, 3};
  const std::vector<float> preds(6, 0.0f);
  data::GroupInfo groups{{0, 2}};
  data::MetaInfo info{.n_rows = 2, .labels = labels, .n_targets = 3, .weights = weights, .groups = &groups};
  EXPECT_EQ(m.eval_info(preds, info), 6.0);
  // Two row weights over three label columns expand to one weight per cell.
  EXPECT_EQ(m.seen_weights, (std::vector<float>{2, 2, 2, 3, 3, 3}));
  // With three targets the groups are not passed on.
  EXPECT_EQ(m.seen_groups, nullptr);

  info.n_rows = 6;
  info.n_targets = 1;
  info.weights = std::span<const float>(preds);
  EXPECT_EQ(m.eval_info(preds, info), 6.0);
  // With one target the group pointer reaches eval_grouped unchanged.
  EXPECT_EQ(m.seen_groups, &groups);
  EXPECT_EQ(m.seen_weights.size(), 6u);

  // Labels without weights: no weights at all, not a vector of ones.
  info.n_rows = 2;
  info.n_targets = 3;
  info.weights.reset();
  m.eval_info(preds, info);
  EXPECT_FALSE(m.weighted);

  // A broken layout gives NaN, never an error.
  info.n_targets = 2;
  // Two rows times two targets is 4, but there are 6 labels.
  EXPECT_TRUE(std::isnan(m.eval_info(preds, info)));
  // No labels: an empty label slice.
  data::MetaInfo unlabeled{.n_rows = 3};
  EXPECT_EQ(m.eval_info(preds, unlabeled), 6.0);
  // eval still runs, returning the prediction count 6 with zero labels.
  EXPECT_EQ(m.seen_labels, 0u);
}

TEST(MetricDefaults, ValidateInfoNeedsLabelsWhenThereAreRows) {
  Probe m;
  data::MetaInfo empty{};
  EXPECT_TRUE(m.validate_info(empty));
  data::MetaInfo unlabeled{.n_rows = 3};
  auto r = m.validate_info(unlabeled);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::InvalidData);
  EXPECT_EQ(r.error().display(), "invalid labels: missing; metric `probe` needs labels");
  const std::vector<float> labels{1, 2, 3, 4, 5, 6};
  data::MetaInfo labeled{.n_rows = 3, .labels = labels, .n_targets = 2};
  EXPECT_TRUE(m.validate_info(labeled));
  // Width follows n_targets when labels are present and is 1 without them.
  EXPECT_EQ(m.prediction_width(labeled), 2u);
  EXPECT_EQ(m.prediction_width(unlabeled), 1u);
  EXPECT_TRUE(m.supports_label_matrix());
}

}  // namespace
}  // namespace kelvara::metric
