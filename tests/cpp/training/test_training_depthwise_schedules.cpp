// Depth-wise growth has two schedules: untimed, each split of a level runs its
// partition, child histograms and child searches as one task; timed phase by
// phase, each phase runs over the whole level before the next starts. Both
// must grow the same trees on any number of workers, including the levels
// whose children stay leaves (their histograms are dropped once searched).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "thread_fixtures.hpp"
#include "training/api.hpp"
#include "training_fixtures.hpp"

namespace kelvara::training {
namespace {

using testing::params;
using testing::shown;
using testing::synthetic;
using testing::Task;

TEST(DepthwiseSchedules, TimedAndUntimedGrowTheSameTrees) {
  const data::DMatrix binary = synthetic(30000, 8, 81, Task::Binary, 0.1);
  const data::DMatrix regression = synthetic(30000, 8, 82, Task::Regression, 0.0);
  struct Case {
    std::string name;
    nlohmann::json flat;
    const data::DMatrix* data;
  };
  const std::vector<Case> cases = {
      {"depth 8, binary, missing cells", {{"objective", "binary:logistic"}, {"max_depth", 8}}, &binary},
      {"depth 6, column draws by level and node",
       {{"max_depth", 6}, {"colsample_bylevel", 0.7}, {"colsample_bynode", 0.8}, {"seed", 5}},
       &regression},
      {"monotone", {{"max_depth", 7}, {"monotone_constraints", "(1,-1,0,0,0,0,0,0)"}}, &regression},
      {"interaction constraints", {{"max_depth", 7}, {"interaction_constraints", "[[0, 1], [2, 3, 4]]"}}, &regression},
      {"quantised gradients",
       {{"objective", "binary:logistic"}, {"max_depth", 6}, {"use_quantized_grad", true}},
       &binary},
  };
  for (const Case& c : cases) {
    nlohmann::json flat = c.flat;
    flat["grow_policy"] = "depthwise";
    std::vector<std::uint8_t> first;
    for (const std::uint64_t threads : {1, 3, 8}) {
      flat["nthread"] = threads;
      for (const bool timed : {false, true}) {
        const config::TrainingParams p = params(flat);
        PhaseTimes times;
        const auto r = pool::testing::on_threads(threads, [&] {
          Trainer trainer(p, *c.data, 3);
          if (timed) trainer.time_phases(&times);
          return std::move(trainer).train();
        });
        ASSERT_TRUE(r) << c.name << ": " << shown(r);
        const std::vector<std::uint8_t> bytes = testing::native_bytes(r->model);
        if (first.empty()) {
          first = bytes;
          continue;
        }
        EXPECT_EQ(bytes, first) << c.name << " on " << threads << " workers, " << (timed ? "timed" : "untimed");
      }
    }
  }
}

}  // namespace
}  // namespace kelvara::training
