// Models that every writable format must carry exactly (one per kind of
// content), and the helpers that compare two models bit for bit through their
// native sections.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <random>
#include <string_view>
#include <vector>

#include "forest_fixtures.hpp"
#include "model/io/native.hpp"
#include "model/model.hpp"
#include "model/objective/loss_outputs.hpp"
#include "model_container_support.hpp"
#include "model_fixtures.hpp"
#include "objective/distributional/family.hpp"
#include "objective/objective.hpp"

namespace kelvara::testing {

using model::BoostedModel;
using model::kNative;
using model::LinearModel;
using model::ModelObjective;
using model::NamedLoss;
using model::Section;
using model::Shrinkage;
using model::ShrinkageScaling;
using model::TreeWeights;
using model::Writer;
namespace native = model::native;

// Builds a built-in objective from its name and parameters. A failed lookup or build is recorded
// as a test failure labelled with the name, and the result is then used as if it had succeeded, so
// callers pass only names that objective::Objective::from_parts knows.
inline ModelObjective built_in(std::string_view name, objective::ObjectiveParts parts = {}) {
  auto made = objective::Objective::from_parts(name, parts);
  EXPECT_TRUE(made && *made) << name;
  return ModelObjective(**made);
}

// Splits a model into the sections the native writer would store. An encoding error is reported
// with its display text.
inline std::vector<Section> section_list(const BoostedModel& m) {
  auto w = native::sections(m);
  EXPECT_TRUE(w) << w.error().display();
  return std::move(*w).take();
}

// A raw native frame of exactly these sections.
inline Bytes frame_of(const std::vector<Section>& list) {
  // Sections are pushed in list order with their required flag, so the frame's bytes depend on the
  // section order as well as on the payloads.
  Writer w;
  for (const Section& s : list) w.push(s.name, s.required, s.payload);
  Bytes out;
  // The pushed sections are framed under the native container spec and appended to out.
  kNative.frame_into(std::move(w), out);
  return out;
}

// Gives each model one byte string that holds everything the native writer stores, so two models
// can be compared bit for bit.
inline Bytes raw_frame(const BoostedModel& m) { return frame_of(section_list(m)); }

// Tree weights, linear booster and records compare by value; the trees and
// every float go through the writer, whose output is bit for bit.
inline void expect_identical(const BoostedModel& a, const BoostedModel& b) {
  EXPECT_EQ(a.objective, b.objective);
  // Compared by bit pattern: 0.0 == -0.0 holds for doubles, so a plain equality check would miss a
  // lost sign or a changed NaN payload.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(a.max_delta_step), std::bit_cast<std::uint64_t>(b.max_delta_step));
  EXPECT_EQ(a.num_class, b.num_class);
  EXPECT_EQ(a.n_outputs, b.n_outputs);
  EXPECT_EQ(a.n_targets, b.n_targets);
  EXPECT_EQ(a.n_features, b.n_features);
  EXPECT_EQ(a.num_parallel_tree, b.num_parallel_tree);
  EXPECT_EQ(a.best_iteration, b.best_iteration);
  EXPECT_EQ(a.tree_weights, b.tree_weights);
  EXPECT_EQ(a.linear, b.linear);
  EXPECT_EQ(a.shrinkage, b.shrinkage);
  EXPECT_EQ(a.boulevard, b.boulevard);
  EXPECT_EQ(a.ebm, b.ebm);
  // Checking the tree count first makes a missing tree show as a count mismatch rather than only
  // as an opaque difference in the frame bytes.
  EXPECT_EQ(a.trees().size(), b.trees().size());
  // The trees and every float not compared above are checked here: equal frames mean the writer
  // emitted the same bytes for both models.
  EXPECT_EQ(raw_frame(a), raw_frame(b));
}

inline tree::RegTree linear_leaf_stump() {
  tree::RegTree t = testing::stump(1, 0.5f, -0.25f);
  // The -0.0 among the values checks that the sign of a zero survives a round trip.
  t.linear = tree::LinearLeaves{{0, 0, 2, 3}, {0.0, 1.5, -2.0}, {0, 2, 1}, {0.25, -0.0, 3.0}};
  return t;
}

inline BoostedModel ebm_model() {
  BoostedModel m;
  m.n_features = 4;
  m.base_score = {0.125f};
  const std::uint32_t codes[] = {1, 3};
  tree::RegTree a = tree::RegTree::single_leaf(0, 1);
  // One tree splits numerically and the other splits on the category codes in codes, so both kinds
  // of split reach the EBM writer.
  a.expand(0, tree::NodeSplit::numeric(0, true, 0.5f), 0.25f, 0.5f, -0.25f, 0.5f);
  tree::RegTree b = tree::RegTree::single_leaf(0, 1);
  b.expand(0, tree::NodeSplit::categorical(2, false, codes), 1.0f, 0.5f, -1.0f, 0.5f);
  m.set_trees({a, b});
  // The EBM record carries its own nested Boulevard settings, and expect_identical compares that
  // record by value.
  m.ebm = model::EbmInfo{{{0}, {2}}, {0, 1}, {0.5, -0.75}, model::EbmBoulevard{0.5, 0.75, 2.0}};
  return m;
}

// Pairs a label with a model-building function, so each use of a case builds a fresh model and
// failures name the case.
struct Named {
  const char* what;
  std::function<BoostedModel()> make;
};

inline std::vector<Named> saved_models() {
  return {
      {"plain scalar model", [] { return scalar_model(2); }},
      {"two outputs, weighted trees, best iteration",
       [] {
         BoostedModel m = scalar_model(3, 2, 2);
         // The weights mix signs, fractions and -0.0, so any rounding or sign loss by the writer
         // shows in the frame.
         m.tree_weights = TreeWeights(
             std::vector<float>{1.0f, 0.5f, 0.25f, 2.0f, 1.0f, -0.0f, 3.0f, 0.125f, 1.0f, 1.0f, 0.75f, 0.5f});
         m.best_iteration = 1;
         return m;
       }},
      {"vector leaves with categorical splits",
       [] {
         // The fixed seed makes the random model the same on every run, so a failure reproduces.
         std::mt19937 gen(11);
         testing::TreeShape shape;
         shape.categorical = {true, false, true};
         shape.leaf_vector = 3;
         return testing::random_model(gen, 4, shape, 3);
       }},
      {"linear leaves",
       [] {
         BoostedModel m = scalar_model(1);
         m.set_trees({linear_leaf_stump(), testing::stump(0, 1.0f, 2.0f)});
         return m;
       }},
      {"linear booster",
       [] {
         BoostedModel m = scalar_model(0, 2);
         // The tiny value and the -0.0 check that linear weights are stored exactly, sign of zero
         // included.
         m.linear = LinearModel{{0.5f, -1.0f, 0.0f, 2.5f, -0.0f, 1e-30f}, {0.25f, -0.5f}};
         return m;
       }},
      {"shrinkage",
       [] {
         BoostedModel m = scalar_model(3);
         m.shrinkage = Shrinkage{{1.0, 0.5, 0.75}, m.base_score};
         // The weights and intercepts stored in the model are the ones derived from the shrinkage
         // record itself, so the record and the values it derives agree.
         const ShrinkageScaling s = m.shrinkage->scaling(3, 1);
         m.tree_weights = TreeWeights(s.scales);
         m.base_score = s.intercepts;
         return m;
       }},
      {"Boulevard with truncation",
       [] {
         BoostedModel m = scalar_model(2);
         m.boulevard = model::BoulevardInfo{0.25, 0.5, 0.75, 2.0, 3.5, 0xFEEDFACECAFEBEEFull, false};
         return m;
       }},
      {"Boulevard without truncation",
       [] {
         BoostedModel m = scalar_model(2);
         // std::nullopt checks that an absent optional reads back as absent rather than as a
         // value. The truncating case above sets 3.5 in that field.
         m.boulevard = model::BoulevardInfo{0.0, 1.0, 1.0, 0.0, std::nullopt, 7, true};
         return m;
       }},
      {"EBM with Boulevard settings", [] { return ebm_model(); }},
      {"named custom loss",
       [] {
         BoostedModel m = scalar_model(1);
         // A NamedLoss carries only a name, so this case checks that a loss the objective table
         // does not know survives saving.
         m.objective = ModelObjective(NamedLoss{"my_loss"});
         return m;
       }},
      {"quantile levels",
       [] {
         objective::ObjectiveParts parts;
         parts.quantile_alpha = {0.1, 0.5, 0.9};
         // Three outputs for the single target, one per quantile level set in parts.
         BoostedModel m = scalar_model(1, 3);
         m.n_targets = 1;
         m.objective = built_in("reg:quantileerror", parts);
         return m;
       }},
      {"distributional objective with its settings",
       [] {
         objective::ObjectiveParts parts;
         parts.dist_gradient = objective::DistGradient::Natural;
         parts.dist_split_direction = objective::DistSplitDirection::Cyclic;
         BoostedModel m = scalar_model(1, 2);
         m.n_targets = 1;
         m.objective = built_in("dist:gamma", parts);
         return m;
       }},
      {"Poisson step bound",
       [] {
         BoostedModel m = scalar_model(1);
         m.objective = built_in("count:poisson");
         // The same step bound that objective_models pairs with count:poisson.
         m.max_delta_step = 0.7;
         return m;
       }},
  };
}

// One model per objective name (every built-in objective, every
// distribution family and a user loss), every objective parameter away from
// its default, with as many outputs as the objective's loss has.
inline std::vector<Named> objective_models() {
  // All names share one parameter set. Each objective reads only the parameters it uses.
  objective::ObjectiveParts parts;
  parts.num_class = 3;
  parts.scale_pos_weight = 2.5;
  parts.tweedie_variance_power = 1.25;
  parts.huber_slope = 0.5;
  parts.lambdarank_num_pair_per_sample = 7;
  parts.quantile_alpha = {0.1, 0.5, 0.9};
  parts.expectile_alpha = {0.3};
  parts.aft_loss_distribution = objective::AftDistribution::Logistic;
  parts.aft_loss_distribution_scale = 2.0;
  parts.dist_gradient = objective::DistGradient::Natural;
  parts.dist_split_direction = objective::DistSplitDirection::Cyclic;
  std::vector<std::string_view> names(objective::kBuiltInObjectiveNames.begin(),
                                      objective::kBuiltInObjectiveNames.end());
  names.insert(names.end(), objective::kDistObjectiveNames.begin(), objective::kDistObjectiveNames.end());
  std::vector<Named> out;
  for (std::string_view name : names) {
    // name.data() is used as the label, so the label points into the name tables themselves.
    out.push_back({name.data(), [name, parts] {
                     const ModelObjective objective = built_in(name, parts);
                     // Poisson's own step bound; any other bound travels as given.
                     const double step = name == "count:poisson" ? 0.7 : 0.5;
                     // The loss is asked how many outputs it has for one target and this step
                     // bound. If that fails, the failure is recorded and the model falls back to
                     // one output so the case still builds.
                     const auto outputs = model::rebuilt_loss_outputs(*objective.objective(), 1, step);
                     EXPECT_TRUE(outputs) << name;
                     BoostedModel m = scalar_model(2, outputs ? *outputs : 1);
                     m.n_targets = 1;
                     // num_class is 3, matching parts.num_class, only for multiclass objectives;
                     // all others keep 0.
                     m.num_class = objective.is_multiclass() ? 3 : 0;
                     m.objective = objective;
                     m.max_delta_step = step;
                     return m;
                   }});
  }
  out.push_back({"user loss", [] {
                   BoostedModel m = scalar_model(2);
                   m.objective = ModelObjective(NamedLoss{"my_loss"});
                   return m;
                 }});
  return out;
}

}  // namespace kelvara::testing
