// Loss-guided growth on several workers builds children ahead of their turn:
// in batches over the best candidates, and down a run of children that keep
// beating the rest, within a leaf budget. On one worker it is the plain loop,
// one split at a time. Both must grow the same trees, with and without a leaf
// budget, large trees whose window fills and small ones whose budget runs out
// while speculating, under constraints that shape the children's bounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "thread_fixtures.hpp"
#include "training/multi_round.hpp"
#include "training_fixtures.hpp"

namespace kelvara::training {
namespace {

using testing::params;
using testing::shown;
using testing::synthetic;
using testing::Task;

Result<TrainResult> train(const nlohmann::json& flat, const data::DMatrix& d, std::uint64_t rounds) {
  const config::TrainingParams p = params(flat);  // the trainer borrows it
  return Trainer(p, d, rounds).train();
}

TEST(LossguideSpeculation, SameTreesAsTheOneWorkerLoop) {
  const data::DMatrix binary = synthetic(30000, 8, 71, Task::Binary, 0.1);
  const data::DMatrix regression = synthetic(30000, 8, 72, Task::Regression, 0.0);
  const nlohmann::json small_children = {{"min_child_weight", 0.0}, {"reg_lambda", 0.1}};
  struct Case {
    std::string name;
    nlohmann::json flat;
    const data::DMatrix* data;
  };
  const std::vector<Case> cases = {
      {"255 leaves, binary, missing cells",
       {{"objective", "binary:logistic"}, {"max_leaves", 255}, {"max_depth", 0}},
       &binary},
      {"255 leaves, regression", {{"max_leaves", 255}, {"max_depth", 0}}, &regression},
      {"budget spent while speculating", {{"max_leaves", 37}, {"max_depth", 0}}, &regression},
      {"depth bound only", {{"max_leaves", 0}, {"max_depth", 7}}, &regression},
      {"leaf and depth bounds", {{"objective", "binary:logistic"}, {"max_leaves", 100}, {"max_depth", 6}}, &binary},
      {"monotone",
       {{"max_leaves", 120}, {"max_depth", 0}, {"monotone_constraints", "(1,-1,0,0,0,0,0,0)"}},
       &regression},
      {"interaction constraints",
       {{"max_leaves", 120}, {"max_depth", 0}, {"interaction_constraints", "[[0, 1], [2, 3, 4]]"}},
       &regression},
  };
  for (const Case& c : cases) {
    nlohmann::json flat = c.flat;
    flat["grow_policy"] = "lossguide";
    flat.update(small_children);
    std::vector<std::vector<std::uint8_t>> bytes;
    for (const std::uint64_t threads : {1, 3, 8}) {
      flat["nthread"] = threads;
      const auto r = pool::testing::on_threads(threads, [&] { return train(flat, *c.data, 3); });
      ASSERT_TRUE(r) << c.name << ": " << shown(r);
      bytes.push_back(testing::native_bytes(r->model));
    }
    EXPECT_EQ(bytes[0], bytes[1]) << c.name << " on 3 workers";
    EXPECT_EQ(bytes[0], bytes[2]) << c.name << " on 8 workers";
  }
}

}  // namespace
}  // namespace kelvara::training
