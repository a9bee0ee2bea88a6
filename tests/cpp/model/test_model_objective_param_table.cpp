// The one table of objective parameters drives the flat keys, the stored
// record, the native sections and the XGBoost blocks: these tests hold the
// records to each other rather than to a copy of the table.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "config/json_text.hpp"
#include "model/io/native.hpp"
#include "model/io/xgboost/objective_block.hpp"
#include "model/objective/stored_objective.hpp"
#include "objective/objective.hpp"
#include "objective/param_table.hpp"

namespace kelvara::model {
namespace {

using objective::ObjectiveParts;

// Every parameter away from its default; levels on the f32 grid so that the
// XGBoost text (f32 alpha lists) gives them back exactly.
ObjectiveParts unusual_parts() {
  ObjectiveParts parts;
  parts.num_class = 3;
  parts.scale_pos_weight = 2.5;
  parts.tweedie_variance_power = 1.25;
  parts.huber_slope = 0.5;
  parts.lambdarank_num_pair_per_sample = 7;
  parts.quantile_alpha = {0.25, 0.75};
  parts.expectile_alpha = {0.125};
  parts.aft_loss_distribution = objective::AftDistribution::Extreme;
  parts.aft_loss_distribution_scale = 2.0;
  parts.dist_gradient = objective::DistGradient::Hessian;
  parts.dist_split_direction = objective::DistSplitDirection::All;
  return parts;
}

TEST(ObjectiveParamTable, StoredAndFlatNamesComeFromOneList) {
  // The stored record holds the objective's own parameters (all flat keys but
  // the class count, which models keep as a field of their own) and the two
  // kept beside it, in file order.
  std::vector<std::string_view> flat;
  for (const auto& row : objective::OBJECTIVE_PARAMS) {
    if (row.key != "num_class") flat.push_back(row.key);
  }
  std::vector<std::string_view> stored_own;
  for (std::string_view name : kStoredObjectiveParamNames) {
    if (name != "max_delta_step" && name != "distribution") stored_own.push_back(name);
  }
  EXPECT_EQ(stored_own, flat);
  EXPECT_EQ(kStoredObjectiveParamNames[1], "max_delta_step");
  EXPECT_EQ(kStoredObjectiveParamNames.back(), "distribution");
  for (std::string_view name : kStoredObjectiveParamNames) {
    EXPECT_TRUE(is_native_section("objective." + std::string(name))) << name;
  }
}

TEST(ObjectiveParamTable, XgboostBlocksCarryEveryObjectiveTheyCanBack) {
  // Every objective an XGBoost document may carry, with every parameter set
  // away from its default, reads back from its block as the same objective.
  for (std::string_view name : objective::kBuiltInObjectiveNames) {
    if (name == "rank:xendcg") continue;  // refused by the document writer
    SCOPED_TRACE(name);
    auto made = objective::Objective::from_parts(name, unusual_parts());
    ASSERT_TRUE(made && *made);
    const ModelObjective objective(**made);
    const double max_delta_step = name == "count:poisson" ? 0.5 : 0.0;
    const auto doc = xgboost::objective_to_json(objective, max_delta_step);
    auto stored = xgboost::objective_params_from_json(name, &doc);
    ASSERT_TRUE(stored) << stored.error().display();
    EXPECT_EQ(*stored, StoredObjectiveParams::of(objective, max_delta_step)) << doc.dump();
    auto back = ModelObjective::from_stored(name, *stored, objective.is_multiclass() ? 3 : 0);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, objective) << doc.dump();
  }
}

TEST(ObjectiveParamTable, XgboostBlocksAreReadRealsFirstThenCountsListsAndChoices) {
  // Two faults in one object: the one of the earlier group is reported.
  const auto first_fault = [](const char* object) {
    auto doc = config::read_json(object);
    EXPECT_TRUE(doc);
    auto read = xgboost::objective_params_from_json("survival:aft", &*doc);
    return read ? std::string("accepted") : read.error().display();
  };
  EXPECT_EQ(first_fault(R"({"aft_loss_param":{"aft_loss_distribution_scale":"x"},)"
                        R"("lambdarank_param":{"lambdarank_num_pair_per_sample":"x"}})"),
            "model format error: invalid `aft_loss_distribution_scale` \"x\"");
  EXPECT_EQ(first_fault(R"({"aft_loss_param":{"aft_loss_distribution":"x"},)"
                        R"("expectile_loss_param":{"expectile_alpha":"x"}})"),
            "model format error: invalid `expectile_alpha` \"x\"");
  EXPECT_EQ(first_fault(R"({"quantile_loss_param":{"quantile_alpha":"x"},)"
                        R"("lambdarank_param":{"lambdarank_num_pair_per_sample":"x"}})"),
            "model format error: invalid `lambdarank_num_pair_per_sample` \"x\"");
}

}  // namespace
}  // namespace kelvara::model
