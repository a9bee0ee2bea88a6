// LambdaMART and XE-NDCG: hand-computed gradients of small queries, the query
// weights and their normalisation, the label and query checks, and results that
// do not depend on the thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "metric/factory.hpp"
#include "objective/ranking.hpp"
#include "objective/xendcg.hpp"
#include "rng/splitmix.hpp"
#include "thread_fixtures.hpp"

namespace kelvara::objective {
namespace {

// Runs gradient_grouped on the given rows and returns one pair per margin. With no groups pointer,
// the loss receives nullptr; with no weights, it receives a default Weights, which the grouped and
// ungrouped tests treat as unweighted.
std::vector<GradPair> run(const Loss& loss, const std::vector<float>& margins, const std::vector<float>& labels,
                          const data::GroupInfo* groups = nullptr, const std::vector<float>* weights = nullptr) {
  // Prefilled with (9, 9) so that any row the loss leaves unwritten shows up as a mismatch, even
  // in tests that expect all-zero pairs.
  std::vector<GradPair> out(margins.size(), GradPair{9.0f, 9.0f});
  Weights w;
  // The span only views the caller's vector, so that vector must outlive the gradient_grouped call
  // below.
  if (weights) w = std::span<const float>(*weights);
  loss.gradient_grouped(margins, labels, w, groups, out);
  return out;
}

// Compares grad and hess separately within tol, tagging each failure with its row. The size check
// is an ASSERT so the loop never indexes past the shorter vector.
void expect_pairs(const std::vector<GradPair>& got, const std::vector<GradPair>& want, float tol = 1e-6f) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].grad, want[i].grad, tol) << "row " << i;
    EXPECT_NEAR(got[i].hess, want[i].hess, tol) << "row " << i;
  }
}

// Sizes {1, 3} give one query of row 0 and one query of rows 1 to 3.
data::GroupInfo groups_of(std::vector<std::uint64_t> sizes) { return data::GroupInfo::from_sizes(sizes); }

TEST(LambdaMart, HandComputedQueries) {
  const LambdaMart pairwise(32, LambdaTarget::Pairwise);
  // Equal margins: sigma = 1/2, every pair gives lambda -1/2 and eta 1/2.
  expect_pairs(run(pairwise, {0, 0}, {1, 0}), {{-0.5f, 0.5f}, {0.5f, 0.5f}});
  // Three pairs, S = 3, so everything is scaled by log2(4)/3 = 2/3.
  expect_pairs(run(pairwise, {0, 0, 0}, {2, 1, 0}), {{-2.f / 3, 2.f / 3}, {0, 2.f / 3}, {2.f / 3, 2.f / 3}});
  // Only the top position pairs: S = 2, scale log2(3)/2.
  const float v = static_cast<float>(std::log2(3.0) / 2.0);
  // Row 0 takes part in both of the pairs allowed by the cutoff of 1, so it collects v, twice the
  // v/2 that each lower row receives.
  expect_pairs(run(LambdaMart(1, LambdaTarget::Pairwise), {0, 0, 0}, {2, 1, 0}),
               {{-v, v}, {v / 2, v / 2}, {v / 2, v / 2}});
  // Distinct margins divide by |s_h - s_l| + 0.01, even for the pairwise target;
  // the more relevant row is ranked second here.
  expect_pairs(run(pairwise, {1, 0}, {0, 1}), {{0.6456959f, 0.34730875f}, {-0.6456959f, 0.34730875f}});
  // NDCG: delta = 1 - 1/log2(3), ideal DCG 1.
  expect_pairs(run(LambdaMart(32, LambdaTarget::Ndcg), {0, 0}, {1, 0}),
               {{-0.22659822f, 0.22659822f}, {0.22659822f, 0.22659822f}});
  // MAP: the relevant row is second; swapping raises AP from 1/2 to 1, so delta = 1/2.
  const float m = static_cast<float>(0.25 * std::log2(1.5) / 0.5);
  expect_pairs(run(LambdaMart(32, LambdaTarget::Map), {0, 0}, {0, 1}), {{m, m}, {-m, m}});
}

TEST(LambdaMart, QueriesWithoutPairsStayZero) {
  const LambdaMart loss(32, LambdaTarget::Ndcg);
  // Neither query has a pair of rows with different labels. The expected zeros, rather than the
  // (9, 9) prefill, show that the loss still writes such rows.
  const auto g = groups_of({1, 3});
  // A one-row query and a query whose labels are all equal.
  expect_pairs(run(loss, {0.5f, 1, 2, 3}, {3, 2, 2, 2}, &g), std::vector<GradPair>(4));
}

TEST(LambdaMart, QueryWeightsAreNormalisedToMeanOne) {
  const LambdaMart loss(32, LambdaTarget::Pairwise);
  const auto g = groups_of({2, 2});
  const std::vector<float> margins{0, 0, 0, 0}, labels{1, 0, 1, 0};
  const std::vector<float> equal{2, 2, 2, 2}, unequal{1, 1, 3, 3}, zero{0, 0, 0, 0};
  // Each query weighs 2, and normalising to mean one makes the factor 1. The result matches the
  // unweighted two-row query in HandComputedQueries.
  expect_pairs(run(loss, margins, labels, &g, &equal), {{-0.5f, 0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}, {0.5f, 0.5f}});
  // Factor 2 / 4: the first query is scaled by 1 x 0.5, the second by 3 x 0.5.
  expect_pairs(run(loss, margins, labels, &g, &unequal),
               {{-0.25f, 0.25f}, {0.25f, 0.25f}, {-0.75f, 0.75f}, {0.75f, 0.75f}});
  // All-zero weights must still give exact zeros for every row.
  expect_pairs(run(loss, margins, labels, &g, &zero), std::vector<GradPair>(4));
}

TEST(LambdaMart, GradientTreatsAllRowsAsOneQuery) {
  const LambdaMart loss(32, LambdaTarget::Pairwise);
  std::vector<GradPair> out(3);
  // No groups are passed, so the three rows form one query, and the result equals the three-row
  // pairwise case in HandComputedQueries.
  loss.gradient(std::vector<float>{0, 0, 0}, std::vector<float>{2, 1, 0}, std::nullopt, out);
  expect_pairs(out, {{-2.f / 3, 2.f / 3}, {0, 2.f / 3}, {2.f / 3, 2.f / 3}});
}

TEST(LambdaMart, DefaultMetricTakesThePairCutoff) {
  // Pairwise and NDCG targets report ndcg at the pair cutoff given to the constructor, MAP reports
  // map at it, and Xendcg reports ndcg with no cutoff.
  EXPECT_EQ(metric::EvalMetric::of_default(LambdaMart(8, LambdaTarget::Pairwise).default_metric()).name(), "ndcg@8");
  EXPECT_EQ(metric::EvalMetric::of_default(LambdaMart(32, LambdaTarget::Ndcg).default_metric()).name(), "ndcg@32");
  EXPECT_EQ(metric::EvalMetric::of_default(LambdaMart(32, LambdaTarget::Map).default_metric()).name(), "map@32");
  EXPECT_EQ(LambdaMart(32, LambdaTarget::Map).name(), "rank:map");
  EXPECT_EQ(metric::EvalMetric::of_default(Xendcg(1).default_metric()).name(), "ndcg");
}

// One validate_info scenario, with the expected outcome and, on refusal, the InvalidData field and
// message.
struct MetaCase {
  const char* what;
  std::vector<float> labels;
  std::vector<float> weights;  // empty: none
  bool with_groups;
  // Query boundary offsets. For example, {0, 2, 3} is one query of rows 0 and 1 followed by one
  // query of row 2.
  std::vector<std::uint64_t> offsets;
  const char* error_what;  // nullptr: accepted
  const char* message;
};

// Rebuilds a MetaInfo for each case from spans over the case's vectors. The GroupInfo lives only
// for one loop pass, and info points at it for that pass only.
void check_cases(const Loss& loss, const std::vector<MetaCase>& cases) {
  for (const auto& c : cases) {
    data::GroupInfo groups{c.offsets};
    data::MetaInfo info;
    info.n_rows = c.labels.size();
    info.labels = std::span<const float>(c.labels);
    if (!c.weights.empty()) info.weights = std::span<const float>(c.weights);
    if (c.with_groups) info.groups = &groups;
    const Status s = loss.validate_info(info);
    if (c.error_what == nullptr) {
      // The streamed text is built only when the expectation fails, so error() is read only when s
      // holds an error.
      EXPECT_TRUE(s.has_value()) << loss.name() << " " << c.what << ": " << s.error().display();
      continue;
    }
    ASSERT_FALSE(s.has_value()) << loss.name() << " " << c.what;
    // get returns null when the error is of another kind; the ASSERT below stops the case before
    // that pointer is dereferenced.
    const auto* e = s.error().get<error::InvalidData>();
    ASSERT_NE(e, nullptr) << c.what;
    EXPECT_EQ(e->what, c.error_what) << c.what;
    EXPECT_EQ(e->message, c.message) << c.what;
  }
}

constexpr const char* kDomain = "outside the objective's valid domain";

// Each case breaks at most the rule its name gives, except "labels before groups", which has bad
// labels and no groups and still expects the labels error. That case shows the label check runs
// first. For the NDCG target, labels from 0 to 31 pass, while 31.5 and -1 fail.
TEST(LambdaMart, ValidationRefusesLabelsAndQueriesInOrder) {
  check_cases(LambdaMart(32, LambdaTarget::Ndcg),
              {{"31 is the top grade", {31, 0}, {}, true, {0, 2}, nullptr, nullptr},
               {"31.5", {31.5f, 0}, {}, true, {0, 2}, "labels", kDomain},
               {"-1", {-1, 0}, {}, true, {0, 2}, "labels", kDomain},
               {"labels before groups", {-1, 0}, {}, false, {}, "labels", kDomain},
               {"no groups", {1, 0}, {}, false, {}, "group_sizes", "ranking objectives require query groups"},
               {"empty group",
                {1, 0},
                {},
                true,
                {0, 0, 2},
                "group_sizes",
                "query groups are not non-empty consecutive row ranges covering the 2 rows"},
               {"short groups",
                {1, 0},
                {},
                true,
                {0, 1},
                "group_sizes",
                "query groups are not non-empty consecutive row ranges covering the 2 rows"},
               {"weights vary in a query",
                {1, 0, 2},
                {1, 1, 2},
                true,
                {0, 3},
                "weights",
                "ranking objectives require one constant weight per query group"},
               {"weights constant per query", {1, 0, 2}, {1, 1, 2}, true, {0, 2, 3}, nullptr, nullptr}});
  // Pairwise and MAP accept 100 and the fractional 0.5 but refuse negatives, so only the NDCG
  // target holds labels to its 0..31 integers.
  for (auto target : {LambdaTarget::Pairwise, LambdaTarget::Map}) {
    check_cases(LambdaMart(32, target), {{"100", {100, 0}, {}, true, {0, 2}, nullptr, nullptr},
                                         {"fractional", {0.5f, 0}, {}, true, {0, 2}, nullptr, nullptr},
                                         {"-0.5", {-0.5f, 0}, {}, true, {0, 2}, "labels", kDomain}});
  }
  // Two label columns.
  const std::vector<float> labels{1, 0, 1, 0};
  // Four labels over two rows with n_targets 2 give two label columns; the one query covers both
  // rows, so only the column count is at fault.
  data::GroupInfo groups{{0, 2}};
  data::MetaInfo info;
  info.n_rows = 2;
  info.labels = std::span<const float>(labels);
  info.n_targets = 2;
  info.groups = &groups;
  const Status s = LambdaMart(32, LambdaTarget::Ndcg).validate_info(info);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().get<error::InvalidData>()->message, "2 label columns but the objective models 1");
}

// Many queries of mixed sizes with random margins and graded labels.
struct RankingData {
  // Parallel per-row vectors, with groups built from the drawn query sizes.
  std::vector<float> margins, labels, weights;
  data::GroupInfo groups;
};

// Seeded with 7, so every call with the same count yields the same data. Each query has 1 to 60
// rows. Its weight is constant within the query, cycling 0.5, 1.5, 2.5 (q = 4 gives 1.5), so the
// constant-weight rule holds. Labels are integers 0 to 4, inside every objective's accepted range.
RankingData ranking_data(std::size_t queries) {
  RankingData d;
  rng::SplitMixSequence draws(7);
  std::vector<std::uint64_t> sizes;
  for (std::size_t q = 0; q < queries; ++q) {
    const std::size_t n = 1 + draws.next() % 60;
    sizes.push_back(n);
    const float w = 0.5f + static_cast<float>(q % 3);
    for (std::size_t i = 0; i < n; ++i) {
      // Maps the unit draw onto margins between -2 and 2 by scaling by 4 and shifting by -2.
      d.margins.push_back(static_cast<float>(rng::unit_f64(draws.next()) * 4.0 - 2.0));
      d.labels.push_back(static_cast<float>(draws.next() % 5));
      d.weights.push_back(w);
    }
  }
  d.groups = data::GroupInfo::from_sizes(sizes);
  return d;
}

// Each loss runs at iteration 3 under one thread and then under four, and the pairs must match
// exactly. The inequality against all zeros keeps the test from passing on two untouched vectors.
TEST(RankingLosses, ResultsDoNotDependOnTheThreadCount) {
  const RankingData d = ranking_data(400);
  data::MetaInfo info;
  info.n_rows = d.margins.size();
  info.labels = std::span<const float>(d.labels);
  info.weights = std::span<const float>(d.weights);
  info.groups = &d.groups;
  const LambdaMart ndcg(8, LambdaTarget::Ndcg), map(32, LambdaTarget::Map);
  const Xendcg xendcg(42);
  for (const Loss* loss :
       {static_cast<const Loss*>(&ndcg), static_cast<const Loss*>(&map), static_cast<const Loss*>(&xendcg)}) {
    ASSERT_TRUE(loss->validate_info(info).has_value());
    std::vector<GradPair> one(d.margins.size()), four(d.margins.size());
    pool::testing::on_threads(1, [&] { loss->gradient_info_at(d.margins, info, 3, one); });
    pool::testing::on_threads(4, [&] { loss->gradient_info_at(d.margins, info, 3, four); });
    EXPECT_EQ(one, four) << loss->name();
    EXPECT_NE(one, std::vector<GradPair>(d.margins.size())) << loss->name();
  }
}

// The gain draw by its definition: a hash chain over (seed, tag, iteration,
// query), then the (position + 1)-th value of that key's SplitMix64 sequence.
float expected_draw(std::uint64_t seed, std::uint64_t t, std::uint64_t q, std::uint64_t position) {
  // Each step folds one more key part into the hash, in the fixed order seed, tag, iteration,
  // query.
  std::uint64_t h = rng::splitmix64(seed);
  h = rng::splitmix64(h ^ 0x78656E646367ULL);
  h = rng::splitmix64(h ^ t);
  h = rng::splitmix64(h ^ q);
  // Adds position + 1 multiples of the SplitMix64 step constant to the key and mixes the sum,
  // taking the value after that many steps without stepping through the earlier ones.
  const std::uint64_t word = rng::mix64(h + (position + 1) * 0x9E3779B97F4A7C15ULL);
  // Keeps the top 24 bits, which a float holds exactly. The largest value is (2^24 - 1) / 2^24, so
  // the draw lies in [0, 1).
  return static_cast<float>(word >> 40) * 0x1p-24f;
}

TEST(Xendcg, EqualMarginsGiveTheCrossEntropyGradient) {
  // Two rows sharing the top margin: rho = 1/2 each; the higher orders cancel and
  // the gradient is rho - phi / G with phi = 2^y - u.
  const std::uint64_t seed = 11;
  const Xendcg loss(seed);
  const auto out = run(loss, {0, 0}, {1, 0});
  // run passes no iteration, and the expected values assume iteration 0 and query 0.
  const double u0 = expected_draw(seed, 0, 0, 0), u1 = expected_draw(seed, 0, 0, 1);
  EXPECT_FLOAT_EQ(xendcg::gain_draw(seed, 0, 0, 1), static_cast<float>(u1));
  // G sums phi over the query: label 1 gives 2 - u0 and label 0 gives 1 - u1.
  const double total = (2.0 - u0) + (1.0 - u1);
  EXPECT_NEAR(out[0].grad, 0.5 - (2.0 - u0) / total, 1e-7);
  EXPECT_NEAR(out[1].grad, 0.5 - (1.0 - u1) / total, 1e-7);
  // The hessian is rho times its complement: 1/2 times 1/2.
  EXPECT_FLOAT_EQ(out[0].hess, 0.25f);
  EXPECT_FLOAT_EQ(out[1].hess, 0.25f);
}

// The three-order gradient of one query, straight from its definition.
std::vector<GradPair> reference_query(std::uint64_t seed, std::uint64_t t, std::uint64_t q, const std::vector<float>& s,
                                      const std::vector<float>& y) {
  const std::size_t n = s.size();
  float m = s[0];
  for (float x : s) m = std::max(m, x);
  std::vector<double> e(n), rho(n), bar(n), phi(n);
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) total += e[i] = std::exp(double(s[i]) - double(m));
  double gains = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    rho[i] = e[i] / total;
    double others = 0.0;
    for (std::size_t j = 0; j < n; ++j)
      if (j != i) others += e[j];
    // bar sums the other rows' weights instead of taking 1 - rho, so it keeps its precision when
    // rho is close to 1.
    bar[i] = others / total;
    gains += phi[i] = std::exp2(double(y[i])) - expected_draw(seed, t, q, i);
  }
  std::vector<GradPair> out(n);
  bool first = false;
  // When any bar falls below 2^-23, only the first-order gradient is used, and the code never
  // divides by that small bar.
  for (double b : bar) first = first || b < 0x1p-23;
  if (first) {
    for (std::size_t i = 0; i < n; ++i) out[i] = {float(rho[i] - phi[i] / gains), float(rho[i] * bar[i])};
    return out;
  }
  std::vector<double> p(n);
  double l1 = 0.0, l2 = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double tau = rho[i] - phi[i] / gains;
    out[i].grad = float(tau);
    l1 += p[i] = tau / bar[i];
  }
  std::vector<double> p2(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The second-order term for row i is rho_i times the sum of p over the other rows, since l1 -
    // p_i removes the row's own share.
    const double tau = rho[i] * (l1 - p[i]);
    out[i].grad += float(tau);
    l2 += p2[i] = tau / bar[i];
  }
  for (std::size_t i = 0; i < n; ++i) {
    out[i].grad += float(rho[i] * (l2 - p2[i]));
    out[i].hess = float(rho[i] * bar[i]);
  }
  return out;
}

TEST(Xendcg, FirstOrderOnlyWhenAProbabilityNearlySaturates) {
  const Xendcg loss(5);
  // 1 - rho of the top row is about e^-gap: below 2^-23 at 16, above at 15 (with
  // two rows both routes agree; with three at moderate margins they differ).
  for (const auto& s : {std::vector<float>{16, 0}, std::vector<float>{15, 0}, std::vector<float>{17, 0, 0},
                        std::vector<float>{16, 0, 0}, std::vector<float>{1, 0, -1}}) {
    const std::vector<float> y{2, 0, 1};
    // Labels are cut to the row count, so two-row cases use {2, 0} and three-row cases use {2, 0,
    // 1}.
    const std::vector<float> labels(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(s.size()));
    // The tolerance of 2e-7 allows for float rounding differences between the loss and the double
    // reference.
    expect_pairs(run(loss, s, labels), reference_query(5, 0, 0, s, labels), 2e-7f);
  }
}

TEST(Xendcg, DrawsVaryWithIterationSeedAndQueryOnly) {
  const RankingData d = ranking_data(30);
  data::MetaInfo info;
  info.n_rows = d.margins.size();
  info.labels = std::span<const float>(d.labels);
  info.groups = &d.groups;
  const std::size_t n = d.margins.size();
  std::vector<GradPair> plain(n), at0(n), at1(n), other_seed(n), again(n);
  // gradient_info must give the same pairs as gradient_info_at with iteration 0.
  Xendcg(3).gradient_info(d.margins, info, plain);
  Xendcg(3).gradient_info_at(d.margins, info, 0, at0);
  Xendcg(3).gradient_info_at(d.margins, info, 1, at1);
  Xendcg(4).gradient_info_at(d.margins, info, 1, other_seed);
  Xendcg(3).gradient_info_at(d.margins, info, 1, again);
  EXPECT_EQ(plain, at0);
  EXPECT_NE(at0, at1);
  EXPECT_NE(at1, other_seed);
  EXPECT_EQ(at1, again);
  // The loop checks that every draw, up to iteration 1000, lies in [0, 1) and equals the reference
  // chain for query 2.
  for (std::uint64_t t : {0u, 1u, 1000u}) {
    for (std::uint64_t i = 0; i < 50; ++i) {
      const float u = xendcg::gain_draw(9, t, 2, i);
      EXPECT_TRUE(u >= 0.0f && u < 1.0f);
      EXPECT_EQ(u, expected_draw(9, t, 2, i));
    }
  }
}

TEST(Xendcg, SingleRowsWeightsAndLabels) {
  const Xendcg loss(1);
  const auto singles = groups_of({1, 1, 1});
  // A one-row query gets (0, 0) on every row, whatever its margin or label.
  expect_pairs(run(loss, {1, 2, 3}, {1, 0, 1}, &singles), std::vector<GradPair>(3));
  const auto g = groups_of({3});
  const std::vector<float> twos{2, 2, 2};
  const auto plain = run(loss, {0.5f, 0, -1}, {3, 0, 1}, &g);
  // A single query of constant weight 2 doubles grad and hess exactly. Unlike LambdaMart, where
  // equal weights 2 normalise to mean one, the weight here is not rescaled.
  const auto doubled = run(loss, {0.5f, 0, -1}, {3, 0, 1}, &g, &twos);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(doubled[i].grad, 2 * plain[i].grad);
    EXPECT_EQ(doubled[i].hess, 2 * plain[i].hess);
  }
  // Xendcg accepts integer labels from 0 to 31 and refuses 2.5, -1 and 32, and it also requires
  // query groups.
  check_cases(loss, {{"0 and 31", {0, 31}, {}, true, {0, 2}, nullptr, nullptr},
                     {"2.5", {2.5f, 0}, {}, true, {0, 2}, "labels", kDomain},
                     {"-1", {-1, 0}, {}, true, {0, 2}, "labels", kDomain},
                     {"32", {32, 0}, {}, true, {0, 2}, "labels", kDomain},
                     {"no groups", {1, 0}, {}, false, {}, "group_sizes", "ranking objectives require query groups"}});
}

}  // namespace
}  // namespace kelvara::objective
