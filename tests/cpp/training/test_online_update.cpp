// Online updates: exact retraining, the approximate revisit of the trees with
// the cached statistics, and the commit rule (model, data and cache change
// together or not at all, whatever stops or fails the update).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "alloc_failure.hpp"
#include "online_fixtures.hpp"
#include "thread_fixtures.hpp"
#include "training/online/cache.hpp"
#include "training/online/compose.hpp"
#include "training/online/regrow.hpp"
#include "training/online/update.hpp"

namespace kelvara::training::online {
namespace {

using testing::approximate;
using testing::online;
using testing::params;
using testing::rows_of;
using testing::shown;
using testing::snapshot;
using testing::Snapshot;

// The message returned both for a round hook that stops and for a gate that aborts.
const char* const kInterrupted = "invalid parameter `on_round`: the update was interrupted; nothing changed";

// Runs an update whose hook never stops and whose gate returns the given answer, committing by
// default.
Result<UpdateReport> update(OnlineModel& m, const data::DMatrix* additions, std::vector<std::uint64_t> deletions,
                            GateAnswer answer = GateAnswer::Commit) {
  RoundHook hook = testing::go_on();
  CommitGate gate = testing::gate(answer);
  return m.update_with_commit(additions, deletions, hook, gate);
}

// Total nodes over all trees. The exact no-change and tolerance-one tests compare the report's
// kept_nodes against it.
std::size_t node_count(const model::BoostedModel& m) {
  std::size_t n = 0;
  for (const tree::RegTree& t : m.trees()) n += t.nodes.size();
  return n;
}

std::vector<float> row_cells(const data::DMatrix& d, std::uint64_t r) {
  std::vector<float> out;
  // Missing cells are read as NaN, so rows can be compared as plain float vectors.
  for (std::uint32_t c = 0; c < d.n_cols(); ++c) out.push_back(d.get(r, c).value_or(NAN));
  return out;
}

TEST(OnlineUpdate, ExactUpdateWithoutChangeRetrainsTheSameModel) {
  const data::DMatrix d = rows_of(300, 5, 1);
  OnlineModel m = online(params({{"max_depth", 4}}), d, 6, OnlineParams::exact());
  const Snapshot before = snapshot(m);
  const std::size_t nodes = node_count(m.model());
  // The report reads (kept_nodes, regrown, touched_rows). Here every node is kept, regrown equals
  // the 6 rounds, and all 300 rows are touched, while the snapshot stays byte for byte the same.
  EXPECT_EQ(shown(update(m, nullptr, {})), fmt::format("({}, 6, 300)", nodes));
  EXPECT_EQ(snapshot(m), before);
}

TEST(OnlineUpdate, DeletionsNumberTheCurrentRows) {
  const data::DMatrix d = rows_of(120, 4, 2);
  for (const OnlineParams mode : {OnlineParams::exact(), approximate(0.5)}) {
    OnlineModel m = online(params({{"max_depth", 3}}), d, 4, mode);
    // Each update deletes current row 0. After the first, the old row 1 is row 0, so two updates
    // remove original rows 0 and 1.
    ASSERT_TRUE(update(m, nullptr, {0}));
    ASSERT_TRUE(update(m, nullptr, {0}));
    ASSERT_EQ(m.data().n_rows(), 118u);
    // Row 0 of the second update was row 1 of the original data.
    for (std::uint64_t r = 0; r < 118; ++r) EXPECT_EQ(row_cells(m.data(), r), row_cells(d, r + 2)) << r;
    EXPECT_EQ((*m.data().labels())[0], (*d.labels())[2]);
  }
}

TEST(OnlineUpdate, StopsAndAbortsChangeNothing) {
  const data::DMatrix d = rows_of(200, 4, 3, 0.1);
  const data::DMatrix added = rows_of(5, 4, 4, 0.1, 0.5f);
  struct Case {
    const char* name;
    // Stop at 0 is the first of 5 rounds and 4 the last. 99 never matches, so that case reaches
    // the gate.
    std::uint64_t stop_at;  // the iteration whose callback stops; beyond the rounds: never
    GateAnswer gate;
  };
  const Case cases[] = {{"stop at the first iteration", 0, GateAnswer::Commit},
                        {"stop at the last iteration", 4, GateAnswer::Commit},
                        {"abort at the gate", 99, GateAnswer::Abort}};
  for (const OnlineParams mode : {OnlineParams::exact(), approximate(0.3)}) {
    OnlineModel m = online(params({{"max_depth", 3}}), d, 5, mode);
    const Snapshot before = snapshot(m);
    for (const Case& c : cases) {
      // Records whether the gate was consulted. A stop ends the update before the gate, so only
      // the abort case should set it.
      bool asked = false;
      RoundHook hook = [&](const RoundEval& e) {
        return e.iteration == c.stop_at ? RoundControl::Stop : RoundControl::Continue;
      };
      CommitGate gate = [&] {
        asked = true;
        return c.gate;
      };
      // Every case tries the same change (5 added rows, rows 3 and 7 deleted) and must return
      // kInterrupted.
      EXPECT_EQ(shown(m.update_with_commit(&added, std::vector<std::uint64_t>{3, 7}, hook, gate)), kInterrupted)
          << c.name;
      EXPECT_EQ(asked, c.gate == GateAnswer::Abort) << c.name;
      // After each failed attempt everything must equal the first snapshot, so the cases also
      // cannot disturb one another.
      EXPECT_EQ(snapshot(m), before) << c.name;
    }
    // The same change then commits: 200 - 2 + 5 = 203 rows.
    EXPECT_TRUE(update(m, &added, {3, 7}));
    EXPECT_EQ(m.data().n_rows(), 203u);
  }
}

// ulps between two floats of one sign.
std::int64_t ulps(float a, float b) {
  // The float bits are read as signed integers. For floats of one sign, adjacent floats differ by
  // 1 in this form, so the integer gap counts representable steps.
  std::int32_t x = 0, y = 0;
  std::memcpy(&x, &a, 4);
  std::memcpy(&y, &b, 4);
  // Both values are widened to 64 bits before subtracting, so the difference cannot overflow.
  return std::abs(static_cast<std::int64_t>(x) - static_cast<std::int64_t>(y));
}

TEST(OnlineUpdate, WithToleranceOneEverySplitStaysAndLeavesAreNewtonSteps) {
  const data::DMatrix d = rows_of(400, 5, 5);
  const auto p = params({{"max_depth", 3}, {"eta", 0.3}, {"lambda", 1.5}, {"gamma", 0}});
  OnlineModel m = online(p, d, 4, approximate(1.0));
  const model::BoostedModel old = m.model();
  const data::DMatrix added = rows_of(30, 5, 6, 0.0, 0.5f);
  // 30 rows are added and 4 deleted, including the last row, 399.
  const auto report = update(m, &added, {0, 10, 20, 399});
  ASSERT_TRUE(report) << shown(report);
  // With tolerance 1 every node is kept and none is regrown. touched_rows is 30, the added count.
  EXPECT_EQ(shown(report), fmt::format("({}, 0, 30)", node_count(old)));
  const model::BoostedModel& fresh = m.model();
  // Trees keep their shape node by node: the same left child and, for internal nodes, the same
  // split feature, threshold and missing direction.
  for (std::size_t t = 0; t < old.trees().size(); ++t) {
    const auto& a = old.trees()[t].nodes;
    const auto& b = fresh.trees()[t].nodes;
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t n = 0; n < a.size(); ++n) {
      EXPECT_EQ(a[n].left, b[n].left);
      if (a[n].is_leaf()) continue;
      EXPECT_EQ(a[n].split_feature, b[n].split_feature);
      EXPECT_EQ(a[n].split_cond, b[n].split_cond);
      EXPECT_EQ(a[n].default_left, b[n].default_left);
    }
  }
  // The first tree's leaves from scratch: squared error at the intercept.
  const tree::RegTree& first = fresh.trees()[0];
  const data::DMatrix& now = m.data();
  const float intercept = fresh.base_score[0];
  std::vector<double> g(first.nodes.size(), 0.0), h(first.nodes.size(), 0.0);
  for (std::uint64_t r = 0; r < now.n_rows(); ++r) {
    const std::size_t leaf = first.walk([&](std::uint32_t f) { return now.get(r, f); });
    g[leaf] += static_cast<double>(intercept - (*now.labels())[r]);
    h[leaf] += 1.0;
  }
  // Taken through float like eta below; 1.5 is exact in float, so the value is unchanged.
  const double lambda = static_cast<float>(1.5);
  for (std::size_t n = 0; n < first.nodes.size(); ++n) {
    if (!first.nodes[n].is_leaf()) continue;
    // A Newton step scaled by eta: 0.3 * -G / (H + 1.5). Sums are in double but the result is
    // float, so one ulp of rounding difference is allowed.
    const float expected = static_cast<float>(0.3) * static_cast<float>(-g[n] / (h[n] + lambda));
    EXPECT_LE(ulps(first.nodes[n].leaf_value, expected), 1)
        << n << ": " << first.nodes[n].leaf_value << " vs " << expected;
  }
}

TEST(OnlineUpdate, ARegrownNodeWithoutRowsIsAZeroLeaf) {
  const data::DMatrix d = rows_of(100, 4, 7);
  const data::GHistIndex index = data::GHistIndex::from_dmatrix(d, *data::HistCuts::from_dmatrix(d, 32));
  const std::vector<GradPair> gradients(d.n_rows(), GradPair{1.0f, 1.0f});
  // Growing from an empty row list gives a single node.
  const tree::RegTree grown = update::grow_subtree(params({{"max_depth", 4}}), 2, index, gradients, {});
  ASSERT_EQ(grown.nodes.size(), 1u);
  tree::RegTree into = tree::RegTree::single_leaf(7.0f, 1.0f);
  // Grafting that row-less node over a leaf of value 7 with factor 0.3 leaves one leaf of exactly
  // 0. The old 7 is replaced rather than scaled.
  update::graft(into, 0, grown, 0, 0.3f);
  EXPECT_EQ(into.nodes.size(), 1u);
  EXPECT_EQ(into.nodes[0].leaf_value, 0.0f);
}

// The per-node caches filled per node and feature block (in parallel) equal
// the one-row-at-a-time walk, bit for bit.
TEST(OnlineUpdate, CacheFillMatchesTheRowWalk) {
  // 3000 rows of 20 features, 20% missing, tested both dense and as a sparse copy.
  const data::DMatrix dense = rows_of(3000, 20, 8, 0.2);
  const data::DMatrix sparse = testing::sparse_of(dense);
  const model::BoostedModel model = Trainer(params({{"max_depth", 5}}), dense, 3).train()->model;
  for (const data::DMatrix* d : {&dense, &sparse}) {
    const data::GHistIndex index = data::GHistIndex::from_dmatrix(*d, *data::HistCuts::from_dmatrix(*d, 64));
    std::vector<GradPair> gradients(d->n_rows());
    // Gradients differ by row, so a sum taken in another order could differ in its last bits.
    // Equal results therefore show the same summation order.
    for (std::size_t r = 0; r < gradients.size(); ++r) gradients[r] = {std::sin(0.1f * r), 1.0f + 0.001f * r};
    // Every fifth row left out, as a regrown node's rows would be.
    std::vector<std::uint32_t> rows;
    // Rows with r % 5 == 0 are left out, so 2400 of 3000 remain.
    for (std::uint32_t r = 0; r < d->n_rows(); ++r) {
      if (r % 5 != 0) rows.push_back(r);
    }
    for (const tree::RegTree& tree : model.trees()) {
      // From the root, and from a node below it as a regrow fills its subtree.
      for (const std::uint32_t start : {0u, static_cast<std::uint32_t>(std::max(tree.nodes[0].right, 0))}) {
        std::vector<cache::NodeCache> reference(tree.nodes.size());
        cache::fill_subtree_by_rows(tree, start, rows, gradients, index, *d, reference);
        // on_threads fails the test if the pool cannot really have 8 workers, so the 8-thread run
        // is parallel.
        for (const std::size_t threads : {1u, 8u}) {
          std::vector<cache::NodeCache> filled(tree.nodes.size());
          pool::testing::on_threads(threads,
                                    [&] { cache::fill_subtree(tree, start, rows, gradients, index, *d, filled); });
          for (std::size_t n = 0; n < filled.size(); ++n) {
            // Stats and histograms must equal the serial walk exactly, not within a tolerance.
            EXPECT_EQ(filled[n].stats, reference[n].stats) << n;
            EXPECT_TRUE(filled[n].histogram == reference[n].histogram) << n << " at " << threads << " threads";
          }
        }
      }
    }
  }
}

// 40 features of 64 bins: the revisit scans a node's features in parallel.
TEST(OnlineUpdate, ApproximateUpdateIsTheSameAtAnyThreadCount) {
  const data::DMatrix d = rows_of(2000, 40, 9, 0.05);
  const data::DMatrix added = rows_of(200, 40, 10, 0.05, 0.5f);
  const auto p = params({{"max_depth", 4}, {"max_bin", 64}});
  std::vector<Snapshot> results;
  std::vector<UpdateReport> reports;
  // Training and the update both run inside the pool of each size, so nothing happens outside it.
  for (const std::size_t threads : {1u, 8u}) {
    pool::testing::on_threads(threads, [&] {
      // A tolerance this small keeps a split only while no candidate beats it.
      OnlineModel m = online(p, d, 5, approximate(0.001));
      const auto r = update(m, &added, {1, 2, 3, 500, 1999});
      ASSERT_TRUE(r) << shown(r);
      reports.push_back(*r);
      results.push_back(snapshot(m));
    });
  }
  ASSERT_EQ(reports.size(), 2u);
  // Reports and full snapshots must match between 1 and 8 threads. regrown > 0 shows the revisit
  // really regrew nodes rather than keeping every split.
  EXPECT_EQ(reports[0], reports[1]);
  EXPECT_GT(reports[0].regrown, 0u);
  EXPECT_TRUE(results[0] == results[1]);
}

// Without an L1 term and a step bound the split counts take a plain path;
// the smallest normal alpha sends them through the general one while every
// number stays the same, so the two updates must agree bit for bit.
TEST(OnlineUpdate, PlainCountsAgreeWithTheGeneralScan) {
  const data::DMatrix d = rows_of(1500, 8, 14, 0.1);
  const data::DMatrix added = rows_of(150, 8, 15, 0.1, 0.5f);
  std::vector<Snapshot> results;
  std::vector<UpdateReport> reports;
  // alpha 0 against the smallest normal float. The latter is nonzero, so it takes the general path
  // but changes no number.
  for (const double alpha : {0.0, static_cast<double>(std::numeric_limits<float>::min())}) {
    OnlineModel m = online(params({{"max_depth", 4}, {"alpha", alpha}}), d, 4, approximate(0.001));
    const auto r = update(m, &added, {5, 6, 700});
    ASSERT_TRUE(r) << shown(r);
    reports.push_back(*r);
    results.push_back(snapshot(m));
  }
  EXPECT_EQ(reports[0], reports[1]);
  // Both a regrown and a kept node must occur, so both kinds of work are compared.
  EXPECT_GT(reports[0].regrown, 0u);
  EXPECT_GT(reports[0].kept_nodes, 0u);
  EXPECT_TRUE(results[0] == results[1]);
}

// A long random run of updates, stops, aborts and allocation failures: after
// a call that fails, everything is as before it; after one that commits,
// everything is as on a twin that never saw a failure.
TEST(OnlineUpdate, EveryFailedCallLeavesTheStateAsItWas) {
  // A fixed seed makes the sequence of changes and actions repeat from run to run.
  std::mt19937 gen(11);
  for (const OnlineParams mode : {approximate(0.05), OnlineParams::exact()}) {
    OnlineModel m = online(params({{"max_depth", 3}, {"max_bin", 32}}), rows_of(150, 4, 12, 0.1), 4, mode);
    // The exact mode retrains fully on each step, so it runs fewer steps.
    const int steps = mode.is_approximate() ? 60 : 12;
    int failures = 0, allocation_failures = 0;
    for (int step = 0; step < steps; ++step) {
      std::vector<std::uint64_t> deletions;
      // Up to 3 deletions are drawn among current rows. Duplicates are dropped, so fewer may
      // remain.
      for (std::uint64_t k = gen() % 4; k > 0; --k) {
        const std::uint64_t r = gen() % m.data().n_rows();
        if (std::find(deletions.begin(), deletions.end(), r) == deletions.end()) deletions.push_back(r);
      }
      const std::uint64_t n_added = gen() % 4;
      // The matrix always has at least one row, but it is passed only when n_added is nonzero.
      const data::DMatrix added = rows_of(std::max<std::uint64_t>(n_added, 1), 4, 100 + step, 0.1, 0.3f);
      const data::DMatrix* additions = n_added == 0 ? nullptr : &added;
      const Snapshot before = snapshot(m);
      // The twin takes the same change with no failure first. Its allocation count bounds where a
      // failure can be injected on m, and its result is what a committed update on m must equal.
      OnlineModel twin = m;
      std::int64_t allocations = 0;
      {
        kelvara::testing::AllocationProbe probe;
        const auto r = update(twin, additions, deletions);
        ASSERT_TRUE(r) << shown(r);
        allocations = probe.count();
      }
      // Action 0 injects an allocation failure, 1 stops at a random tree's iteration, 2 aborts at
      // the gate, and 3 commits normally.
      const int action = static_cast<int>(gen() % 4);
      Result<UpdateReport> r = fail(interrupted());
      bool failed_allocation = false;
      if (action == 0) {
        kelvara::testing::AllocationProbe probe(
            static_cast<std::int64_t>(gen() % static_cast<std::uint64_t>(allocations)));
        r = update(m, additions, deletions);
        // The injected failure may not be reached on this call. Then the update must succeed, so
        // only a failure actually hit counts as failed.
        failed_allocation = probe.failed();
      } else if (action == 1) {
        const std::uint64_t at = gen() % m.model().trees().size();
        RoundHook stop = [&](const RoundEval& e) {
          return e.iteration == at ? RoundControl::Stop : RoundControl::Continue;
        };
        CommitGate commit = testing::gate(GateAnswer::Commit);
        r = m.update_with_commit(additions, deletions, stop, commit);
      } else {
        r = update(m, additions, deletions, action == 2 ? GateAnswer::Abort : GateAnswer::Commit);
      }
      const bool should_fail = action == 1 || action == 2 || failed_allocation;
      if (should_fail) {
        ASSERT_FALSE(r) << step;
        if (failed_allocation) {
          EXPECT_EQ(r.error().display(), "out of memory") << step;
        } else {
          EXPECT_EQ(r.error().display(), kInterrupted) << step;
        }
        // Any failed call must leave model, data and cache exactly as they were before it.
        ASSERT_TRUE(snapshot(m) == before) << "step " << step << " action " << action;
        ++failures;
        allocation_failures += failed_allocation ? 1 : 0;
      } else {
        ASSERT_TRUE(r) << shown(r);
        // Any commit must equal the twin's state, so earlier failures leave no trace.
        ASSERT_TRUE(snapshot(m) == snapshot(twin)) << "step " << step;
      }
    }
    // Enough failures, including at least one real allocation failure, must occur for the run to
    // test anything.
    EXPECT_GT(failures, steps / 4);
    EXPECT_GT(allocation_failures, 0);
  }
}

TEST(OnlineUpdate, CacheSizeIsBoundByTheMachinesMemory) {
  // The need may equal the available memory; one byte more is refused with the message below.
  EXPECT_TRUE(cache::check_cache_size(1000, 1000));
  const auto refused = cache::check_cache_size(1001, 1000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "invalid parameter `mode`: the approximate mode's update cache needs 1001 bytes, more than the 1000 bytes "
            "of this machine's memory; use the exact mode (`OnlineParams.exact()`)");
  const data::DMatrix d = rows_of(200, 4, 13);
  const model::BoostedModel model = Trainer(params({{"max_depth", 3}}), d, 3).train()->model;
  std::uint64_t internal = 0;
  for (const tree::RegTree& t : model.trees()) {
    for (const tree::Node& n : t.nodes) internal += n.is_leaf() ? 0 : 1;
  }
  // The expected size is the internal node count times the second argument times 16, plus the tree
  // count (3, one per round) times the third argument times 8.
  EXPECT_EQ(cache::cache_bytes(model, 100, 200), internal * 100 * 16 + 3 * 200 * 8);
  // A count large enough to overflow gives the maximum value instead of a wrapped small one, so
  // the size check still refuses it.
  EXPECT_EQ(cache::cache_bytes(model, std::uint64_t{1} << 62, 200), std::numeric_limits<std::uint64_t>::max());
  // Only a loose sanity bound: the machine must report more than 1 MiB.
  EXPECT_GT(cache::physical_memory(), std::uint64_t{1} << 20);
}

}  // namespace
}  // namespace kelvara::training::online
