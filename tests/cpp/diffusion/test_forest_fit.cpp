// Forest-generator fitting: classes and the regressor layout, the refusals
// in their order, each unit's training set, how many units run at once, the
// failure reported whatever the schedule, and models equal on any pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "diffusion/forest/file.hpp"
#include "diffusion/forest/units.hpp"
#include "generator_fixtures.hpp"
#include "thread_fixtures.hpp"

namespace kelvara::diffusion::forest {
namespace {

using namespace testing;

TEST(ForestFit, ClassesSharesAndRegressorLayout) {
  const std::vector<float> complete = {1, 5, 2, 6, 3, 7, 4, 9};
  const std::vector<float> one_missing = {1, 5, kNaN, 6, 3, 7, 4, 9};
  struct Case {
    const char* name;
    data::DMatrix data;
    std::vector<double> classes;
    std::vector<double> class_probs;
    bool per_output;
    std::size_t models;   // with 3 levels
    std::size_t outputs;  // of every regressor
  };
  const Case cases[] = {
      {"unlabelled", table(complete, 2), {}, {}, false, 3, 2},
      {"labelled", table(complete, 2, std::vector<float>{2, 0, 2, 2}), {0, 2}, {0.25, 0.75}, false, 6, 2},
      {"one missing cell", table(one_missing, 2), {}, {}, true, 6, 1},
      // A row with no observed cell is dropped, its label with it.
      {"an empty row",
       table({1, 5, 2, 6, 3, 7, 4, 9, kNaN, kNaN}, 2, std::vector<float>{2, 0, 2, 2, 5}),
       {0, 2},
       {0.25, 0.75},
       false,
       6,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ForestModel m = fitted(quick(vp()), c.data);
    EXPECT_EQ(m.classes, c.classes);
    EXPECT_EQ(m.class_probs, c.class_probs);
    EXPECT_EQ(m.per_output, c.per_output);
    ASSERT_EQ(m.models.size(), c.models);
    for (const model::BoostedModel& r : m.models) {
      EXPECT_EQ(r.n_features, 2u);
      EXPECT_EQ(r.n_outputs, c.outputs);
    }
  }
}

TEST(ForestFit, RefusalsInTheirOrder) {
  const std::vector<float> ones(4, 1.0f);
  ForestParams three_kinds = with_kinds(quick(flow()), std::vector<ColumnKind>(3, ColumnKind::Continuous));
  ForestParams categorical = with_kinds(quick(flow()), {ColumnKind::Categorical, ColumnKind::Categorical});
  // 3 rows in one unit of 3 x duplicate_k rows.
  ForestParams wide = quick(flow());
  wide.duplicate_k = (std::uint64_t{1} << 32) / 3 + 1;
  ForestParams overflowing = quick(flow());
  overflowing.duplicate_k = std::uint64_t{1} << 63;
  struct Case {
    ForestParams params;
    data::DMatrix data;
    std::string expected;
  };
  const Case cases[] = {
      // The configuration before the data.
      {quick(vp(0.0, 8.0)), *table(ones, 1).with_weights(ones), "invalid parameter `method`: must be > 0, got 0"},
      {quick(flow()), *table(ones, 1).with_weights(ones),
       "invalid weights: forest models do not support instance weights"},
      {three_kinds, table({kNaN, kNaN}, 2), "dimension mismatch: column_kinds (expected 2, got 3)"},
      {quick(flow()), table({kNaN, kNaN, kNaN, kNaN}, 2), "invalid data: every row is entirely missing"},
      {quick(flow()), table({1, kNaN, 2, kNaN}, 2), "invalid data: column 1 has no observed value"},
      {categorical, table({4, 1, 4, 1}, 2),
       "invalid data: every column is a single-category categorical: nothing to model"},
      {overflowing, table({1, 2, 3}, 1),
       "invalid parameter `duplicate_k`: 9223372036854775808 copies of 3 rows of 1 columns exceed 2^64 values"},
      {wide, table({1, 2, 3}, 1),
       "invalid parameter `duplicate_k`: a regressor would train on 4294967298 rows; training takes fewer than "
       "4294967296 rows"},
      // Class 0 misses slot 1 and class 1 slot 0: the first unit in list order is named.
      {quick(flow()), table({1, kNaN, 2, kNaN, kNaN, 3, kNaN, 4}, 2, std::vector<float>{0, 0, 1, 1}),
       "invalid data: class 0 has no observed value in encoded column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(error_of(ForestModel::fit(c.params, c.data)), c.expected);
  }
}

TEST(ForestFit, UnitTrainingSetsTakeEveryCopyOfTheirRows) {
  const double nan = std::nan("");
  const ForestParams flow_params = quick(flow(), 3, 2);
  const ForestParams vp_params = quick(vp(), 3, 2);
  // Three rows of two slots; row 1 misses slot 0. Noise row k n + j.
  const std::vector<double> x = {0.5, -0.5, nan, 1.0, 0.25, 0.75};
  const std::vector<double> noise = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.1, 1.2};
  const std::vector<std::size_t> class_of = {0, 1, 0};
  struct Case {
    const ForestParams* params;
    Unit unit;
    std::vector<std::size_t> rows;  // (copy, row) pairs flattened: copy * 3 + row
  };
  const Case cases[] = {
      {&flow_params, Unit{0, 1, std::nullopt, 4}, {0, 2, 3, 5}},
      {&vp_params, Unit{0, 2, std::nullopt, 4}, {0, 2, 3, 5}},
      {&vp_params, Unit{1, 0, 1, 2}, {1, 4}},
      {&flow_params, Unit{1, 2, 1, 2}, {1, 4}},
  };
  for (const Case& c : cases) {
    const UnitInputs in{*c.params, x, 3, 2, noise, class_of};
    const auto set = unit_training_set(c.unit, in);
    ASSERT_TRUE(set) << set.error().display();
    const Noising q = c.params->method.at(c.params->n_t.time(c.unit.level));
    const std::size_t width = c.unit.slot ? 1 : 2;
    ASSERT_EQ(set->n_rows(), c.rows.size());
    ASSERT_EQ(set->n_targets(), width);
    for (std::size_t e = 0; e < c.rows.size(); ++e) {
      const std::size_t j = c.rows[e] % 3;
      for (std::size_t s = 0; s < 2; ++s) {
        const double z = noise[c.rows[e] * 2 + s];
        const float expected = static_cast<float>(q.alpha * x[j * 2 + s] + q.sigma * z);
        const std::optional<float> got = set->get(e, s);
        if (std::isnan(expected)) {
          EXPECT_FALSE(got);  // missing cells stay missing
        } else {
          EXPECT_EQ(got, expected);
        }
        if (c.unit.slot && s != *c.unit.slot) continue;
        const double target = c.params->method.is_flow() ? x[j * 2 + s] - z : z;
        EXPECT_EQ((*set->labels())[e * width + (c.unit.slot ? 0 : s)], static_cast<float>(target));
      }
    }
  }
}

TEST(ForestFit, UnitsAtOnce) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  struct Case {
    std::size_t threads;
    std::uint64_t nthread, memory, held, unit;
    std::size_t expected;
  };
  const Case cases[] = {
      {8, 0, 0, 0, kGiB, 8},             // every thread trains a unit
      {8, 2, 0, 0, kGiB, 4},             // private pools of 2 share the 8 threads
      {8, 3, 0, 0, kGiB, 2},
      {8, 16, 0, 0, kGiB, 1},
      {8, 0, 16 * kGiB, kGiB, kGiB, 7},  // (8 GiB - 1 GiB) / 1 GiB
      {8, 2, 16 * kGiB, 6 * kGiB, kGiB, 2},
      {8, 0, 16 * kGiB, 9 * kGiB, kGiB, 1},  // the fit alone holds more than half
      {1, 0, 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(units_at_once(c.threads, c.nthread, c.memory, c.held, c.unit), c.expected)
        << c.threads << " threads, nthread " << c.nthread << ", held " << c.held / kGiB;
  }
}

// The regressors of 1000 levels take more than 100 kB at the least, so that
// memory refuses them before anything trains; unknown memory bounds nothing.
TEST(ForestFit, AModelTheMemoryCannotHoldIsRefusedUpFront) {
  const ForestParams levels = quick(flow(), 1000);
  const std::vector<double> x = {0.5, -0.5};
  const std::vector<std::size_t> class_of = {0, 0};
  const auto plan = [&](std::uint64_t memory) { return UnitPlan::make(levels, x, 2, 1, class_of, 1, false, memory); };
  const std::string refused = error_of(plan(100'000));
  EXPECT_TRUE(refused.starts_with("invalid parameter `n_t`: the model would hold 1000 regressors of 3 rounds; 100000 "
                                  "bytes of memory hold at most "))
      << refused;
  EXPECT_TRUE(plan(0));
  EXPECT_TRUE(plan(std::uint64_t{1} << 40));
  // The fit asks before it draws any noise: the machine's memory holds no
  // 2^62 regressors.
  const std::string fit = error_of(ForestModel::fit(quick(flow(), std::uint64_t{1} << 62), table({1, 2, 3}, 1)));
  EXPECT_TRUE(fit.starts_with("invalid parameter `n_t`: the model would hold 4611686018427387904 regressors")) << fit;
}

// One regressor of 10^12 rounds holds more than 100 MB; the 1000 regressors
// fit at fewer rounds, which the refusal names.
TEST(ForestFit, RoundsNoRegressorCanHoldAreRefusedByName) {
  const ForestParams rounds = quick(flow(), 1000, 2, 1'000'000'000'000);
  const std::vector<double> x = {0.5, -0.5};
  const std::vector<std::size_t> class_of = {0, 0};
  const std::string refused = error_of(UnitPlan::make(rounds, x, 2, 1, class_of, 1, false, 100'000'000));
  EXPECT_TRUE(refused.starts_with("invalid parameter `num_boost_round`: one regressor of 1000000000000 rounds holds "
                                  "at least "))
      << refused;
  EXPECT_TRUE(refused.find("more than the 100000000 bytes of memory; the model's 1000 regressors fit in it at up "
                           "to ") != std::string::npos)
      << refused;
  // Memory that holds no regressor at any count of rounds is the levels' fault.
  EXPECT_TRUE(
      error_of(UnitPlan::make(rounds, x, 2, 1, class_of, 1, false, 1000))
          .starts_with(
              "invalid parameter `n_t`: the model would hold 1000 regressors of 1000000000000 rounds; 1000 bytes of memory "
              "hold at most 0"));
}

// Units 4, 7 and 9 fail, 9 first in time and 4 last: unit 4's error comes
// back, at any cap and pool size, and at most `limit` units run at once.
TEST(ForestFit, RunUnitsReportsTheLowestFailingUnit) {
  using namespace std::chrono_literals;
  for (std::size_t threads : {1, 2, 6}) {
    for (std::size_t limit : {1, 3, 8}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, limit " + std::to_string(limit));
      std::atomic<int> running{0}, most{0};
      const auto result = pool::testing::on_threads(threads, [&] {
        return run_units<int>(12, limit, {}, [&](std::size_t u) -> Result<int> {
          const int now = running.fetch_add(1) + 1;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          std::this_thread::sleep_for(u == 4 ? 30ms : u == 7 ? 10ms : u == 9 ? 0ms : 2ms);
          running.fetch_sub(1);
          if (u == 4 || u == 7 || u == 9) return fail(error::invalid_data("data", "unit " + std::to_string(u)));
          return static_cast<int>(u);
        });
      });
      EXPECT_EQ(error_of(result), "invalid data: unit 4");
      EXPECT_LE(static_cast<std::size_t>(most.load()), limit);
    }
  }
  const auto all = run_units<int>(5, 2, {}, [](std::size_t u) -> Result<int> { return static_cast<int>(u * u); });
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<int>{0, 1, 4, 9, 16}));
}

TEST(ForestFit, NoUnitStartsAfterAFailure) {
  std::atomic<std::size_t> started{0};
  const auto result = run_units<int>(10, 1, {}, [&](std::size_t u) -> Result<int> {
    started.fetch_add(1);
    if (u == 3) return fail(error::invalid_data("data", "unit 3"));
    return 0;
  });
  EXPECT_EQ(error_of(result), "invalid data: unit 3");
  EXPECT_EQ(started.load(), 4u);
}

// The noise is drawn once, in order; every unit trains the same way on any
// pool and with private pools: the models are byte-identical.
TEST(ForestFit, SameModelsOnAnyPool) {
  for (const bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "per slot" : "joint");
    const data::DMatrix data = mixed(200, 5, missing ? 1 : 0, true);
    const ForestParams params = with_kinds(quick(vp(), 4, 3, 4), {ColumnKind::Continuous, ColumnKind::Categorical});
    ForestParams private_pools = params;
    private_pools.training.nthread = 2;
    const auto bytes = [&](const ForestParams& p, std::size_t threads) {
      const ForestModel m = pool::testing::on_threads(threads, [&] { return fitted(p, data); });
      return *m.encode(model::DiffusionFormat::Binary);
    };
    const auto one = bytes(params, 1);
    EXPECT_EQ(bytes(params, 4), one);
    EXPECT_EQ(bytes(private_pools, 4), one);
    ForestParams reseeded = params;
    reseeded.seed = 1;
    EXPECT_NE(bytes(reseeded, 4), one);
  }
}

}  // namespace
}  // namespace kelvara::diffusion::forest
