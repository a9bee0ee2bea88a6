// XGBoost learner documents: models written by the real XGBoost load and
// predict as XGBoost did, in JSON and UBJSON alike; exports read back; the
// document rules and refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include <fmt/format.h>

#include "config/json_text.hpp"
#include "model/io/codec.hpp"
#include "model/io/json/tokens.hpp"
#include "model/io/xgboost/document.hpp"
#include "model/io/xgboost/objective_block.hpp"
#include "model/predict/predict.hpp"
#include "model/shrinkage.hpp"
#include "model_fixtures.hpp"
#include "peer_fixtures.hpp"

namespace kelvara::model::xgboost {
namespace {

using testing::PeerCase;

// Loads a fixture trained by XGBoost from the xgboost/ folder: the .ubj file when ubjson is true,
// the .json text otherwise.
Result<BoostedModel> load(std::string_view name, bool ubjson) {
  if (ubjson) return import_xgboost_ubjson(testing::read_bytes(std::string("xgboost/") + std::string(name) + ".ubj"));
  return import_xgboost_json(testing::read_text(std::string("xgboost/") + std::string(name) + ".json"));
}

// The JSON export returns bytes, while the JSON import takes text, so round trips pass through
// this.
std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A parse failure is recorded as a test failure and an empty Json is returned, so the caller goes
// on and fails on the missing members.
Json parse(std::string_view text) {
  auto v = config::read_json(text);
  EXPECT_TRUE(v) << v.error().display();
  return v ? *v : Json();
}

// "loaded" or the error's display text, so a table compares both outcomes with one EXPECT_EQ.
std::string load_error(const Json& doc) {
  auto m = model_from_value(doc);
  return m ? std::string("loaded") : m.error().display();
}

// The export-side twin of load_error.
std::string export_error(const BoostedModel& m) {
  auto v = model_to_value(m);
  return v ? std::string("exported") : v.error().display();
}

// Every model the real XGBoost trained predicts its margins, values, leaves
// and SHAP contributions from both of its forms, and again (leaf ids too)
// after our export.
TEST(XgboostDocumentFixtures, PredictAsXgboost) {
  const Json manifest = parse(testing::read_text("xgboost/cases.json"));
  // A floor on the case count, so an empty or truncated manifest cannot pass by running no cases.
  ASSERT_GE(manifest["cases"].size(), 16u);
  for (const auto& [name, entry] : manifest["cases"].items()) {
    const PeerCase c = testing::peer_case(entry);
    // Every case is read from both of the files XGBoost wrote for it.
    for (const bool ubjson : {false, true}) {
      const std::string what = name + (ubjson ? " (ubj)" : " (json)");
      auto model = load(name, ubjson);
      ASSERT_TRUE(model) << what << ": " << model.error().display();
      testing::expect_predicts_as_peer(*model, c, what);
      // XGBoost's leaf ids are node ids in its tree order, which is ours.
      auto leaves = predict_leaf_all(*model, c.matrix());
      ASSERT_TRUE(leaves);
      // The count of trees behind the leaf ids must match XGBoost's before the ids are compared
      // one by one.
      ASSERT_EQ(leaves->trees, c.trees) << what;
      for (std::size_t i = 0; i < c.leaf.size(); ++i) {
        // The expected ids are signed 64-bit, so ours are cast to compare without a sign or width
        // mismatch.
        EXPECT_EQ(static_cast<std::int64_t>(leaves->ids[i]), c.leaf[i]) << what << " leaf " << i;
      }
      // Written by us in either form and read back, it predicts the same.
      for (const bool again_ubjson : {false, true}) {
        // Each form read is written back in each form, four round trips in all per case.
        auto bytes = again_ubjson ? export_xgboost_ubjson(*model) : export_xgboost_json(*model);
        ASSERT_TRUE(bytes) << what << ": " << bytes.error().display();
        auto back = again_ubjson ? import_xgboost_ubjson(*bytes) : import_xgboost_json(text_of(*bytes));
        ASSERT_TRUE(back) << what << ": " << back.error().display();
        auto a = predict_margin(*model, c.matrix(), std::nullopt);
        auto b = predict_margin(*back, c.matrix(), std::nullopt);
        ASSERT_TRUE(a && b);
        // The margins must be identical, not just close: the export is expected to keep every leaf
        // value bit for bit.
        EXPECT_EQ(a->values, b->values) << what;
        // XGBoost's trees are written with their own node ids.
        auto back_leaves = predict_leaf_all(*back, c.matrix());
        ASSERT_TRUE(back_leaves);
        EXPECT_EQ(back_leaves->ids, leaves->ids) << what;
        // The objective, intercepts and parallel tree count must also survive the export, not just
        // the predictions.
        EXPECT_EQ(back->objective, model->objective) << what;
        EXPECT_EQ(back->base_score, model->base_score) << what;
        EXPECT_EQ(back->num_parallel_tree, model->num_parallel_tree) << what;
      }
    }
  }
}

// Details of the fixtures that the predictions alone would not show.
TEST(XgboostDocumentFixtures, LayoutAndObjectives) {
  // Loaded from JSON only; the fixtures test above already covers both forms for prediction.
  auto quantiles = load("quantile_three", false);
  ASSERT_TRUE(quantiles) << quantiles.error().display();
  EXPECT_EQ(quantiles->n_outputs, 3u);
  EXPECT_EQ(quantiles->n_targets, 1u);  // XGBoost writes num_target 3
  EXPECT_EQ(quantiles->objective.name(), "reg:quantileerror");

  auto parallel = load("multi_parallel", true);
  ASSERT_TRUE(parallel);
  // Two trees per class in each iteration, with 3 classes giving 3 outputs.
  EXPECT_EQ(parallel->num_parallel_tree, 2u);
  EXPECT_EQ(parallel->n_outputs, 3u);
  EXPECT_EQ(parallel->num_class, 3u);

  auto vector_leaf = load("vector_leaf", false);
  ASSERT_TRUE(vector_leaf);
  EXPECT_TRUE(vector_leaf->is_vector_leaf());
  EXPECT_EQ(vector_leaf->n_targets, 2u);

  auto poisson = load("count_poisson", false);
  ASSERT_TRUE(poisson);
  // Stored as a double but read from f32 text, so it is compared at float precision.
  EXPECT_EQ(static_cast<float>(poisson->max_delta_step), 0.7f);  // XGBoost writes f32 text

  auto aft = load("survival_aft", true);
  ASSERT_TRUE(aft);
  const auto* params = aft->objective.objective()->get<objective::Aft>();
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(params->distribution, objective::AftDistribution::Logistic);
  // Compared at float precision, for the same reason as max_delta_step above.
  EXPECT_EQ(static_cast<float>(params->scale), 1.2f);

  auto deep = load("depth12", false);
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->trees().front().nodes.size(), 25u);  // a chain of 12 splits
}

// The smallest document that loads: no trees, no objective, and num_feature and base_score written
// as strings, as XGBoost writes its parameters.
constexpr const char* kMinimal = R"({"learner":{"gradient_booster":{"model":{"trees":[],"tree_info":[]}},)"
                                 R"("learner_model_param":{"num_feature":"3","base_score":"[0.5]"}}})";

TEST(XgboostDocumentRead, MinimalDocument) {
  auto m = import_xgboost_json(kMinimal);
  ASSERT_TRUE(m) << m.error().display();
  // Without an objective block the model gets reg:squarederror.
  EXPECT_EQ(m->objective.name(), "reg:squarederror");
  EXPECT_EQ(m->n_outputs, 1u);
  EXPECT_EQ(m->n_targets, 1u);
  EXPECT_EQ(m->n_features, 3u);
  EXPECT_EQ(m->base_score, std::vector<float>{0.5f});
  EXPECT_TRUE(m->trees().empty());
  // Nothing sets best_iteration or tree weights, so both are left unset.
  EXPECT_FALSE(m->best_iteration);
  EXPECT_FALSE(m->tree_weights.is_explicit());
}

// The same nesting limit as the native JSON reader: 127 arrays and objects
// (the document's own object counts as one).
TEST(XgboostDocumentRead, NestingLimitOfTheNativeReader) {
  const std::string minimal = kMinimal;
  // Prepends a "deep" member made of depth-1 nested arrays; together with the document's own
  // object that makes depth levels. substr(1) drops minimal's opening brace so the member joins
  // the same object.
  const auto nested = [&](std::size_t depth) {
    return "{\"deep\": " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "," + minimal.substr(1);
  };
  EXPECT_TRUE(import_xgboost_json(nested(json::kMaxDepth)));
  // One level past the limit. The prefix {"deep": takes 9 columns, so the 127th '[' stands at
  // column 136, where the error points.
  auto refused = import_xgboost_json(nested(json::kMaxDepth + 1));
  ASSERT_FALSE(refused);
  // Too much nesting is a JSON error, not a model format error.
  EXPECT_EQ(refused.error().kind(), error::Kind::Json);
  EXPECT_EQ(refused.error().display(), "recursion limit exceeded at line 1 column 136");
}

// A two-iteration 3-class softprob document with two trees per class.
BoostedModel softprob_parallel() {
  // The expected document below has 12 trees: 2 iterations of 3 classes with 2 trees each.
  BoostedModel m = testing::scalar_model(2, 3, 2, 3);
  m.objective = testing::objective_named("multi:softprob", 3);
  m.num_class = 3;
  m.n_targets = 1;
  m.base_score = {0.1f, 0.2f, 0.3f};
  // Checked here, so the tests built on it start from a model that is known to be valid.
  EXPECT_TRUE(m.validate_structure());
  return m;
}

// Each row copies one of two base documents, applies one edit and expects the full refusal text.
TEST(XgboostDocumentRead, Refusals) {
  const Json minimal = parse(kMinimal);
  // The parallel base is our own export, so its tree_info, iteration_indptr and gbtree_model_param
  // are present to be broken.
  const Json parallel = *model_to_value(softprob_parallel());
  struct Case {
    const char* what;
    const Json* base;
    std::function<void(Json&)> edit;
    std::string message;
  };
  // These accessors return references into the copy being edited, so the edits go straight into
  // the document that is loaded.
  const auto learner = [](Json& d) -> Json& { return d["learner"]; };
  const auto params = [&](Json& d) -> Json& { return learner(d)["learner_model_param"]; };
  const auto ensemble = [&](Json& d) -> Json& { return learner(d)["gradient_booster"]["model"]; };
  const std::vector<Case> cases = {
      {"no learner", &minimal, [](Json& d) { d = Json::array(); }, "missing `learner`"},
      {"no booster", &minimal, [&](Json& d) { learner(d).erase("gradient_booster"); }, "missing `gradient_booster`"},
      {"dart", &minimal, [&](Json& d) { learner(d)["gradient_booster"]["name"] = "dart"; },
       "unsupported gradient_booster `dart`: only `gbtree` is supported"},
      {"name not a string", &minimal, [&](Json& d) { learner(d)["gradient_booster"]["name"] = 1; }, "invalid `name` 1"},
      {"booster not an object", &minimal, [&](Json& d) { learner(d)["gradient_booster"] = "gbtree"; },
       "missing `model`"},
      {"no params", &minimal, [&](Json& d) { learner(d).erase("learner_model_param"); },
       "missing `learner_model_param`"},
      {"no base_score", &minimal, [&](Json& d) { params(d).erase("base_score"); }, "missing/invalid `base_score`"},
      {"numeric base_score", &minimal, [&](Json& d) { params(d)["base_score"] = 0.5; }, "missing/invalid `base_score`"},
      {"no tree_info", &minimal, [&](Json& d) { ensemble(d).erase("tree_info"); }, "missing `tree_info`"},
      {"no trees", &minimal, [&](Json& d) { ensemble(d).erase("trees"); }, "missing `model.trees` array"},
      {"no num_feature", &minimal, [&](Json& d) { params(d).erase("num_feature"); }, "missing/invalid `num_feature`"},
      {"num_feature -1", &minimal, [&](Json& d) { params(d)["num_feature"] = "-1"; }, "missing/invalid `num_feature`"},
      {"num_feature 1.5", &minimal, [&](Json& d) { params(d)["num_feature"] = "1.5"; },
       "missing/invalid `num_feature`"},
      {"num_class x", &minimal, [&](Json& d) { params(d)["num_class"] = "x"; }, "invalid `num_class` \"x\""},
      {"objective not an object", &minimal, [&](Json& d) { learner(d)["objective"] = "reg:squarederror"; },
       "`objective` is not an object: \"reg:squarederror\""},
      {"extension objective", &minimal, [&](Json& d) { learner(d)["objective"] = {{"name", "rank:xendcg"}}; },
       "objective `rank:xendcg` is a kelvara extension that XGBoost models cannot carry; save the model in the "
       "native binary or JSON format"},
      {"one target only", &minimal,
       [&](Json& d) {
         // reg:gamma supports one target per row, so two targets are refused, and the message
         // names the parameter that was read.
         params(d)["num_target"] = "2";
         learner(d)["objective"] = {{"name", "reg:gamma"}};
       },
       "`num_target` 2: invalid labels: objective `reg:gamma` supports one target per row, got 2"},
      {"num_target mismatch", &minimal,
       [&](Json& d) {
         // Two quantiles give 2 outputs, so num_target 3 contradicts the objective.
         params(d)["num_target"] = "3";
         learner(d)["objective"] = {{"name", "reg:quantileerror"},
                                    {"quantile_loss_param", {{"quantile_alpha", "[0.25,0.75]"}}}};
       },
       "`num_target` 3 does not match the 2 outputs of objective `reg:quantileerror`"},
      {"two entries for three outputs", &parallel, [&](Json& d) { params(d)["base_score"] = "[0.1,0.2]"; },
       "`base_score` has 2 entries for 3 outputs"},
      {"tree_info length", &parallel, [&](Json& d) { ensemble(d)["tree_info"].erase(0); },
       "`tree_info` has 11 entries for 12 trees"},
      {"tree_info group", &parallel, [&](Json& d) { ensemble(d)["tree_info"][0] = 3; },
       "`tree_info` group 3 out of range for 3 outputs"},
      {"num_parallel_tree 0", &parallel, [&](Json& d) { ensemble(d)["gbtree_model_param"]["num_parallel_tree"] = "0"; },
       "invalid `num_parallel_tree`"},
      {"num_parallel_tree 1.5", &parallel,
       [&](Json& d) { ensemble(d)["gbtree_model_param"]["num_parallel_tree"] = 1.5; }, "invalid `num_parallel_tree`"},
      // The iteration layout would make it 2; the claim is refused, not replaced.
      {"num_parallel_tree 10^12", &parallel,
       [&](Json& d) { ensemble(d)["gbtree_model_param"]["num_parallel_tree"] = "1000000000000"; },
       "`num_parallel_tree` must be in [1, 65536], got 1000000000000"},
      {"num_feature 2^64 - 1", &minimal, [&](Json& d) { params(d)["num_feature"] = "18446744073709551615"; },
       "`n_features` must be <= 4294967296 (feature ids are 32-bit), got 18446744073709551615"},
      {"indptr not ending at the tree count", &parallel, [&](Json& d) { ensemble(d)["iteration_indptr"] = {0, 6}; },
       "`iteration_indptr` must run monotonically from 0 to the number of trees"},
      {"indptr decreasing", &parallel, [&](Json& d) { ensemble(d)["iteration_indptr"] = {0, 7, 6, 12}; },
       "`iteration_indptr` must run monotonically from 0 to the number of trees"},
      {"indptr with an empty iteration", &parallel, [&](Json& d) { ensemble(d)["iteration_indptr"] = {0, 6, 6, 12}; },
       "iteration 1: outputs have unequal or varying tree counts; layout is not representable"},
      {"unequal buckets", &parallel, [&](Json& d) { ensemble(d)["tree_info"][1] = 1; },
       "iteration 0: outputs have unequal or varying tree counts; layout is not representable"},
      {"varying iterations", &parallel, [&](Json& d) { ensemble(d)["iteration_indptr"] = {0, 3, 12}; },
       "iteration 0: outputs have unequal or varying tree counts; layout is not representable"},
      {"partial iterations", &parallel,
       [&](Json& d) {
         // Without iteration_indptr the layout comes from num_parallel_tree: 5 trees times 3
         // outputs is 15, and 12 trees do not divide into it.
         ensemble(d).erase("iteration_indptr");
         ensemble(d)["gbtree_model_param"]["num_parallel_tree"] = "5";
       },
       "12 trees do not form whole iterations of 15 (num_parallel_tree × outputs)"},
      {"weight_drop not an array", &parallel, [&](Json& d) { ensemble(d)["weight_drop"] = 1; },
       "`weight_drop` is not an array"},
      {"weight_drop length", &parallel, [&](Json& d) { ensemble(d)["weight_drop"] = {1.0}; },
       "`weight_drop` has 1 entries for 12 trees"},
      {"a tree's error", &parallel, [&](Json& d) { ensemble(d)["trees"][4].erase("split_indices"); },
       "tree 4: model format error: missing `split_indices`"},
      {"no trees, two bounds", &minimal, [&](Json& d) { ensemble(d)["iteration_indptr"] = {0, 0}; },
       "`iteration_indptr` contains an empty iteration"},
  };
  for (const auto& c : cases) {
    // A fresh copy per row; the base documents are never edited.
    Json doc = *c.base;
    c.edit(doc);
    EXPECT_EQ(load_error(doc), "model format error: " + c.message) << c.what;
  }
  // Fewer trees than outputs, with no whole-iteration rule in the way.
  Json doc = parallel;
  ensemble(doc)["trees"] = Json::array({ensemble(doc)["trees"][0], ensemble(doc)["trees"][1]});
  ensemble(doc)["tree_info"] = {0, 1};
  ensemble(doc)["iteration_indptr"] = {0, 2};
  EXPECT_EQ(load_error(doc), "model format error: 2 trees cannot hold one iteration of 3 outputs");
}

// Trees that keep the slots of pruned nodes (tree 0 of the exact_gamma case:
// nodes 5 to 8, unreachable leaves) load only as far as "num_deleted" counts
// exactly those leaves; any other unreachable node is refused, naming the rule.
TEST(XgboostDocumentRead, PrunedSlotRefusals) {
  // The unedited tree 0 has 11 nodes, of which nodes 5 to 8 are the 4 pruned leaves.
  const Json pruned = parse(testing::read_text("xgboost/exact_gamma.json"));
  const Json vector_leaf = parse(testing::read_text("xgboost/vector_leaf.json"));
  struct Case {
    const char* what;
    const Json* base;
    std::function<void(Json&)> edit;
    std::string message;  // after "model format error: "
  };
  // Reaches tree 0 of the edited copy; each use looks up the path again.
  const auto tree0 = [](Json& d) -> Json& { return d["learner"]["gradient_booster"]["model"]["trees"][0]; };
  const auto deleted = [&](Json& d) -> Json& { return tree0(d)["tree_param"]["num_deleted"]; };
  const std::string invalid = "tree 0 contains invalid nodes: ";
  // The refusal text for a num_deleted value that is not a count below 11, shown as the document
  // holds it (quoted when it is a string).
  const auto bad_count = [](std::string_view shown) {
    return fmt::format("tree 0: model format error: `num_deleted` {} is not a count of fewer than the tree's 11 nodes",
                       shown);
  };
  const std::vector<Case> cases = {
      {"count 0", &pruned, [&](Json& d) { deleted(d) = "0"; }, invalid + "node 5 is unreachable from the root"},
      {"count absent", &pruned, [&](Json& d) { tree0(d)["tree_param"].erase("num_deleted"); },
       invalid + "node 5 is unreachable from the root"},
      {"count one high", &pruned, [&](Json& d) { deleted(d) = "5"; },
       invalid + "the tree records 5 pruned nodes, but 4 nodes are unreachable from the root"},
      {"count one low", &pruned, [&](Json& d) { deleted(d) = 3; },
       invalid + "the tree records 3 pruned nodes, but 4 nodes are unreachable from the root"},
      {"unreachable split", &pruned,
       [&](Json& d) {
         // Node 5 becomes a split on feature 0 with children 7 and 8, so it is still unreachable
         // but no longer a leaf, and cannot count as pruned.
         tree0(d)["left_children"][5] = 7;
         tree0(d)["right_children"][5] = 8;
         tree0(d)["split_indices"][5] = 0;
       },
       invalid + "node 5 is unreachable from the root and is not a pruned leaf"},
      {"pruned slot given a second parent", &pruned, [&](Json& d) { tree0(d)["right_children"][1] = 2; },
       invalid + "node 2 has two parents"},
      {"count as text", &pruned, [&](Json& d) { deleted(d) = "x"; }, bad_count("\"x\"")},
      {"negative count", &pruned, [&](Json& d) { deleted(d) = "-1"; }, bad_count("\"-1\"")},
      {"fractional count", &pruned, [&](Json& d) { deleted(d) = 1.5; }, bad_count("1.5")},
      {"count of every node", &pruned, [&](Json& d) { deleted(d) = "11"; }, bad_count("\"11\"")},
      {"vector-leaf tree", &vector_leaf, [&](Json& d) { deleted(d) = "1"; },
       "tree 0: model format error: a vector-leaf tree records pruned nodes"},
  };
  // The unedited fixture must load, so each refusal below comes from its edit.
  ASSERT_EQ(load_error(pruned), "loaded");
  for (const auto& c : cases) {
    Json doc = *c.base;
    c.edit(doc);
    EXPECT_EQ(load_error(doc), "model format error: " + c.message) << c.what;
  }
}

// The export writes pruned slots as XGBoost does: counted in "num_deleted",
// marked by their split index, each naming a node as its parent.
TEST(XgboostDocumentWrite, PrunedSlots) {
  auto model = load("exact_gamma", true);
  ASSERT_TRUE(model) << model.error().display();
  // The 4 pruned slots of tree 0 are kept as nodes, not dropped.
  EXPECT_EQ(model->trees()[0].num_deleted, 4u);
  auto doc = model_to_value(*model);
  ASSERT_TRUE(doc) << doc.error().display();
  const Json& tree = (*doc)["learner"]["gradient_booster"]["model"]["trees"][0];
  EXPECT_EQ(tree["tree_param"]["num_deleted"], "4");
  EXPECT_EQ(tree["tree_param"]["num_nodes"], "11");
  for (std::size_t i = 5; i <= 8; ++i) {
    // Each pruned slot is written with the split index 2147483647, the largest int32, no children,
    // and node 0 as its parent.
    EXPECT_EQ(tree["split_indices"][i], 2147483647) << i;
    EXPECT_EQ(tree["left_children"][i], -1) << i;
    EXPECT_EQ(tree["right_children"][i], -1) << i;
    EXPECT_EQ(tree["parents"][i], 0) << i;
  }
  // The native formats keep them too, and with them XGBoost's leaf ids.
  const PeerCase c = testing::peer_case(parse(testing::read_text("xgboost/cases.json"))["cases"]["exact_gamma"]);
  // Encoding to the native formats and decoding again keeps the slots, so XGBoost's leaf ids still
  // match the fixture.
  for (const ModelFormat format : {ModelFormat::Binary, ModelFormat::Json}) {
    auto bytes = kelvara::model::encode(*model, format);
    ASSERT_TRUE(bytes) << bytes.error().display();
    auto back = kelvara::model::decode(*bytes, format);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(back->trees()[0].num_deleted, 4u);
    auto leaves = predict_leaf_all(*back, c.matrix());
    ASSERT_TRUE(leaves);
    ASSERT_EQ(leaves->ids.size(), c.leaf.size());
    for (std::size_t i = 0; i < c.leaf.size(); ++i) EXPECT_EQ(static_cast<std::int64_t>(leaves->ids[i]), c.leaf[i]);
  }
  // A model without pruned slots says so.
  auto plain = load("binary_logistic", false);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*model_to_value(*plain))["learner"]["gradient_booster"]["model"]["trees"][0]["tree_param"]["num_deleted"],
            "0");
}

TEST(XgboostDocumentRead, AcceptedForms) {
  const Json minimal = parse(kMinimal);
  // num_feature may be a numeric string, a number, an integral float string or a boolean; true
  // counts as 1.
  for (const Json& n : {Json("7"), Json(7), Json("7.0"), Json(true)}) {
    Json doc = minimal;
    doc["learner"]["learner_model_param"]["num_feature"] = n;
    auto m = model_from_value(doc);
    ASSERT_TRUE(m) << n.dump() << ": " << m.error().display();
    EXPECT_EQ(m->n_features, n.is_boolean() ? 1u : 7u);
  }
  // Without a name the booster is a gbtree; without trees "iteration_indptr"
  // may hold the single 0.
  Json doc = minimal;
  // A document with no trees may list the single bound 0 in iteration_indptr.
  doc["learner"]["gradient_booster"]["model"]["iteration_indptr"] = {0};
  EXPECT_TRUE(model_from_value(doc));
  // One base-score entry serves every output.
  BoostedModel three = softprob_parallel();
  Json parallel = *model_to_value(three);
  // A single entry is spread over all 3 outputs.
  parallel["learner"]["learner_model_param"]["base_score"] = "[0.5]";
  auto m = model_from_value(parallel);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->base_score, std::vector<float>(3, 0.5f));
  // With "iteration_indptr" present, "num_parallel_tree" is read and checked,
  // but the layout comes from the iterations.
  parallel["learner"]["gradient_booster"]["model"]["gbtree_model_param"]["num_parallel_tree"] = "1";
  m = model_from_value(parallel);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->num_parallel_tree, 2u);
}

TEST(XgboostDocumentWrite, Refusals) {
  const std::string hint = "; save the model in the native binary or JSON format";
  // A tree-less model turned into gblinear by giving it linear weights.
  BoostedModel linear = testing::scalar_model(0);
  linear.linear = LinearModel{{0.0f, 0.0f, 0.0f}, {0.0f}};
  EXPECT_EQ(export_error(linear), "model format error: XGBoost model export does not support gblinear models");

  BoostedModel linear_leaves = testing::scalar_model(1);
  // A linear-leaf tree has no XGBoost form, so the export refuses it and points to the native
  // formats.
  linear_leaves.trees_mut()[0].linear = tree::LinearLeaves{{0, 0, 0, 0}, {0.0, 1.0, 2.0}, {}, {}};
  EXPECT_EQ(export_error(linear_leaves),
            "model format error: XGBoost model export cannot represent linear-leaf trees (`linear_tree`)" + hint);

  // Records the document has no place for are refused, not dropped.
  BoostedModel boulevard = testing::scalar_model(2);
  boulevard.boulevard = model::BoulevardInfo{};
  EXPECT_EQ(export_error(boulevard),
            "model format error: XGBoost model export cannot carry the Boulevard record" + hint);
  BoostedModel ebm = testing::scalar_model(2);
  ebm.ebm = model::EbmInfo{};
  EXPECT_EQ(export_error(ebm), "model format error: XGBoost model export cannot carry the EBM record" + hint);

  // These objectives exist only here, so the export refuses them with the same hint as the records
  // above.
  for (const char* name : {"dist:normal", "rank:xendcg"}) {
    BoostedModel m = testing::scalar_model(1);
    m.objective = testing::objective_named(name);
    EXPECT_EQ(export_error(m), std::string("model format error: objective `") + name +
                                   "` is a kelvara extension that XGBoost models cannot carry" + hint);
  }
  BoostedModel custom = testing::scalar_model(1);
  custom.objective = ModelObjective(NamedLoss{"my_loss"});
  // A named custom loss has no XGBoost name at all; this message carries no format hint.
  EXPECT_EQ(export_error(custom), "model format error: objective `my_loss` has no XGBoost equivalent; cannot export");

  // num_class 2 on a non-multiclass objective has no XGBoost equivalent either.
  BoostedModel classes = testing::scalar_model(1, 2);
  classes.num_class = 2;
  EXPECT_EQ(export_error(classes),
            "model format error: `num_class` 2 with objective `reg:squarederror` has no XGBoost equivalent; cannot "
            "export");
}

// Values a document cannot carry back are refused on export, in JSON and
// UBJSON alike: a leaf that overflows f32 once its tree weight is folded in
// (JSON would write null), and a category code XGBoost cannot load.
TEST(XgboostDocumentWrite, RefusesValuesNoReaderTakesBack) {
  const std::string hint = "; save the model in the native binary or JSON format";
  // Expects the same refusal from both writers. It returns "exported" if either one wrote a
  // document, so the caller's comparison fails and shows it.
  const auto both_refuse = [](const BoostedModel& m) {
    auto json = export_xgboost_json(m);
    auto ubjson = export_xgboost_ubjson(m);
    EXPECT_FALSE(ubjson);
    if (json || ubjson) return std::string("exported");
    EXPECT_EQ(json.error().display(), ubjson.error().display());
    return json.error().display();
  };
  const float big = std::numeric_limits<float>::max();
  BoostedModel overflow = testing::scalar_model(2);
  // Leaf 2 of tree 1 holds the largest float, so any weight above 1 pushes it past what a float
  // can hold once folded in.
  overflow.trees_mut()[1].nodes[2].leaf_value = big;
  // A weight of 2 on tree 1 doubles that leaf; the model is still valid, as the assert below
  // shows, and only the export refuses it.
  overflow.tree_weights = TreeWeights({1.0f, 2.0f});
  ASSERT_TRUE(overflow.validate_structure());
  EXPECT_EQ(both_refuse(overflow),
            "model format error: XGBoost model export folds tree weights into the leaves, and leaf 2 of tree 1 "
            "times its weight 2 overflows a 32-bit float" +
                hint);
  // With weight 0.5 the folded leaf halves and fits, so the document is written and reads back.
  overflow.tree_weights = TreeWeights({1.0f, 0.5f});
  EXPECT_TRUE(import_xgboost_json(text_of(*export_xgboost_json(overflow))));

  struct Case {
    std::uint32_t code;
    const char* outcome;
  };
  // 2^31 - 1 is the largest code that is exported; 2^31 and 2^32 - 1 are refused.
  const Case cases[] = {
      {2147483647u, "exported"},
      {2147483648u, "model format error: XGBoost model export cannot represent category 2147483648 (tree 0, node 0): "
                    "XGBoost reads categories below 2^31"},
      {4294967295u, "model format error: XGBoost model export cannot represent category 4294967295 (tree 0, node 0): "
                    "XGBoost reads categories below 2^31"},
  };
  for (const Case& c : cases) {
    BoostedModel m = testing::scalar_model(0);
    m.n_features = 3;
    const std::uint32_t codes[] = {1, c.code};
    tree::RegTree t = tree::RegTree::single_leaf(0, 1);
    // A categorical split on feature 2 holding code 1 and the code under test.
    t.expand(0, tree::NodeSplit::categorical(2, false, codes), 1.0f, 0.5f, -1.0f, 0.5f);
    m.set_trees({t});
    ASSERT_TRUE(m.validate_structure()) << c.code;
    if (std::string(c.outcome) == "exported") {
      // A code that is accepted must survive a UBJSON round trip unchanged.
      auto back = import_xgboost_ubjson(*export_xgboost_ubjson(m));
      ASSERT_TRUE(back) << back.error().display();
      EXPECT_EQ(back->trees()[0].categories, t.categories);
    } else {
      EXPECT_EQ(both_refuse(m), c.outcome + hint) << c.code;
    }
  }
}

TEST(XgboostDocumentWrite, LogisticInterceptIsAProbability) {
  BoostedModel m = testing::scalar_model(1);
  m.objective = testing::objective_named("binary:logistic");
  // A margin of 0. The document stores the logistic intercept as a probability, so it is written
  // as sigmoid(0) = 0.5 and read back as margin 0.
  m.base_score = {0.0f};
  const Json doc = *model_to_value(m);
  EXPECT_EQ(doc["learner"]["learner_model_param"]["base_score"], "[0.5]");
  // boost_from_average "0" goes with the written intercept.
  EXPECT_EQ(doc["learner"]["learner_model_param"]["boost_from_average"], "0");
  auto back = model_from_value(doc);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->base_score, std::vector<float>{0.0f});
}

TEST(XgboostDocumentWrite, IterationLayout) {
  const BoostedModel m = softprob_parallel();
  const Json doc = *model_to_value(m);
  const Json& ensemble = doc["learner"]["gradient_booster"]["model"];
  // Within each iteration, trees are listed by output group, with the 2 parallel trees of each
  // group next to each other.
  EXPECT_EQ(ensemble["tree_info"], Json({0, 0, 1, 1, 2, 2, 0, 0, 1, 1, 2, 2}));
  EXPECT_EQ(ensemble["iteration_indptr"], Json({0, 6, 12}));
  // Both parameters are written as strings: 2 parallel trees, 12 trees in all.
  EXPECT_EQ(ensemble["gbtree_model_param"], Json({{"num_parallel_tree", "2"}, {"num_trees", "12"}}));
  EXPECT_EQ(doc["learner"]["learner_model_param"]["num_target"], "1");
  EXPECT_EQ(doc["learner"]["learner_model_param"]["num_class"], "3");
  EXPECT_EQ(doc["version"], Json({3, 4, 2}));
  // All weights are 1, so no weight_drop is written.
  EXPECT_FALSE(ensemble.contains("weight_drop"));

  // Listed in another group order inside each iteration (2, 0, 1), the trees
  // read back into the same model order.
  Json shuffled = doc;
  Json& target = shuffled["learner"]["gradient_booster"]["model"];
  target["trees"] = Json::array();
  target["tree_info"] = Json::array();
  for (const std::size_t it : {0u, 1u}) {
    for (const std::size_t group : {2u, 0u, 1u}) {
      for (const std::size_t p : {0u, 1u}) {
        // it * 6 + group * 2 + p picks tree p of a group in an iteration; iteration 1, group 2, p
        // 1 is tree 11.
        target["trees"].push_back(ensemble["trees"][it * 6 + group * 2 + p]);
        target["tree_info"].push_back(group);
      }
    }
  }
  auto back = model_from_value(shuffled);
  ASSERT_TRUE(back) << back.error().display();
  ASSERT_EQ(back->trees().size(), m.trees().size());
  for (std::size_t t = 0; t < m.trees().size(); ++t) {
    // Leaf 1 identifies each tree, so equal values show that every tree came back to its own
    // position in the model.
    EXPECT_EQ(back->trees()[t].nodes[1].leaf_value, m.trees()[t].nodes[1].leaf_value) << t;
  }
  EXPECT_EQ(back->num_parallel_tree, 2u);
}

TEST(XgboostDocumentWrite, VectorLeafLayout) {
  BoostedModel m = testing::scalar_model(0, 2, 2);
  std::vector<tree::RegTree> trees;
  for (int t = 0; t < 4; ++t) {
    tree::RegTree tree = tree::RegTree::single_leaf(0.0f, 1.0f, 2);
    // Each tree gets its own leaf vector, so a tree put back in the wrong place would show in the
    // comparison below.
    tree.leaf_vectors = {static_cast<float>(t), -static_cast<float>(t)};
    trees.push_back(std::move(tree));
  }
  m.set_trees(std::move(trees));
  ASSERT_TRUE(m.validate_structure());
  const Json doc = *model_to_value(m);
  const Json& ensemble = doc["learner"]["gradient_booster"]["model"];
  // One vector-leaf tree covers every output, so each tree is in group 0.
  EXPECT_EQ(ensemble["tree_info"], Json({0, 0, 0, 0}));
  // Two trees per iteration, read back as num_parallel_tree 2.
  EXPECT_EQ(ensemble["iteration_indptr"], Json({0, 2, 4}));
  EXPECT_EQ(doc["learner"]["learner_model_param"]["num_target"], "2");
  auto back = model_from_value(doc);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_TRUE(back->is_vector_leaf());
  EXPECT_EQ(back->num_parallel_tree, 2u);
  EXPECT_EQ(back->trees()[3].leaf_vectors, m.trees()[3].leaf_vectors);
}

TEST(XgboostDocumentWrite, BestIterationTruncates) {
  BoostedModel m = testing::scalar_model(3, 1, 2);
  m.best_iteration = 1;
  ASSERT_TRUE(m.validate_structure());
  // The export keeps only the trees up to best_iteration, so the read-back has 4 trees and no
  // best_iteration.
  auto back = model_from_value(*model_to_value(m));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_FALSE(back->best_iteration);
  ASSERT_EQ(back->trees().size(), 4u);
  for (std::size_t t = 0; t < 4; ++t) EXPECT_EQ(back->trees()[t].nodes[1].leaf_value, m.trees()[t].nodes[1].leaf_value);
}

// XGBoost predicts a gbtree document's trees at weight 1, "weight_drop" or
// not: weights, and the shrinkage factors they hold, go into the leaves.
TEST(XgboostDocumentWrite, TreeWeightsGoIntoTheLeaves) {
  // Two rows of three features, alternating 0 and 1, to reach both sides of the fixture's splits.
  const data::DMatrix x = testing::dense({0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f}, 2, 3);
  BoostedModel weighted = testing::scalar_model(3);
  weighted.tree_weights = TreeWeights({1.0f, 0.5f, 0.25f});

  BoostedModel shrunk = testing::scalar_model(3);
  // Built as the shrink helper in the validate tests does: the record holds 0.5 and the factors,
  // and the model takes the scales and intercepts derived from them.
  shrunk.shrinkage = Shrinkage{{1.0, 0.5, 0.25}, {0.5f}};
  const ShrinkageScaling scaling = shrunk.shrinkage->scaling(3, 1);
  shrunk.tree_weights = TreeWeights(scaling.scales);
  shrunk.base_score = scaling.intercepts;
  ASSERT_TRUE(shrunk.validate_structure());

  for (const BoostedModel* m : {&weighted, &shrunk}) {
    const Json doc = *model_to_value(*m);
    EXPECT_FALSE(doc["learner"]["gradient_booster"]["model"].contains("weight_drop"));
    auto back = model_from_value(doc);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_FALSE(back->tree_weights.is_explicit());
    EXPECT_FALSE(back->shrinkage);
    for (std::size_t t = 0; t < 3; ++t) {
      // Each read-back leaf equals the original leaf times its tree's weight, folded in at export.
      EXPECT_EQ(back->trees()[t].nodes[1].leaf_value, m->trees()[t].nodes[1].leaf_value * m->tree_weights.weight(t));
    }
    // Folding weights into leaves changes the float rounding, so margins are compared close, not
    // exact.
    testing::expect_f32_close(predict_margin(*back, x, std::nullopt)->values,
                              predict_margin(*m, x, std::nullopt)->values, 4.0f, "margins");
  }

  // Weights of 1.0 change nothing.
  BoostedModel unit = testing::scalar_model(2);
  unit.tree_weights = TreeWeights({1.0f, 1.0f});
  // Unit weights give a document identical to that of an unweighted model.
  EXPECT_EQ(*model_to_value(unit), *model_to_value(testing::scalar_model(2)));
}

// Documents of other producers may carry "weight_drop": read as tree
// weights, entry by document position.
TEST(XgboostDocumentRead, WeightDrop) {
  Json doc = *model_to_value(softprob_parallel());
  Json& ensemble = doc["learner"]["gradient_booster"]["model"];
  ensemble["weight_drop"] = Json::array();
  // Odd trees get the string "0.5" and even trees the number 1.0, so both forms are read.
  for (int t = 0; t < 12; ++t) ensemble["weight_drop"].push_back(t % 2 ? Json("0.5") : Json(1.0));
  // true is read as 1, the same value the entry had before.
  ensemble["weight_drop"][2] = true;
  auto m = model_from_value(doc);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->tree_weights.values(), (std::vector<float>{1, 0.5, 1, 0.5, 1, 0.5, 1, 0.5, 1, 0.5, 1, 0.5}));
  // null is refused, not read as zero or skipped.
  ensemble["weight_drop"][3] = nullptr;  // how JSON writes a NaN
  EXPECT_EQ(load_error(doc), "model format error: `weight_drop` contains a non-numeric entry");
  // An empty weight_drop means all weights are 1, so none are kept.
  ensemble["weight_drop"] = Json::array();
  EXPECT_FALSE(model_from_value(doc)->tree_weights.is_explicit());
}

TEST(XgboostDocumentWrite, TextAndTypedArrays) {
  BoostedModel m = testing::scalar_model(1);
  auto text = export_xgboost_json(m);
  ASSERT_TRUE(text);
  const std::string json = text_of(*text);
  // The JSON text is indented two spaces, with the learner's attributes first.
  EXPECT_TRUE(json.starts_with("{\n  \"learner\": {\n    \"attributes\": {},")) << json.substr(0, 60);
  // The text ends at the closing brace, with no trailing newline.
  EXPECT_NE(json.back(), '\n');

  const Json tree = parse(json)["learner"]["gradient_booster"]["model"]["trees"][0];
  // Typed array element types are chosen per key, some from values in the same tree.
  EXPECT_EQ(xgboost_typed_array("split_indices", tree), ubjson::ElementType::I32);
  Json wide = tree;
  wide["tree_param"]["num_feature"] = "2147483648";
  // A feature count past the int32 range widens split_indices to 64-bit.
  EXPECT_EQ(xgboost_typed_array("split_indices", wide), ubjson::ElementType::I64);
  EXPECT_EQ(xgboost_typed_array("default_left", tree), ubjson::ElementType::U8);
  EXPECT_EQ(xgboost_typed_array("split_type", tree), ubjson::ElementType::U8);
  EXPECT_EQ(xgboost_typed_array("categories_sizes", tree), ubjson::ElementType::I64);
  EXPECT_EQ(xgboost_typed_array("sum_hessian", tree), ubjson::ElementType::F32);
  // These keys get no typed array.
  for (const char* key : {"tree_info", "iteration_indptr", "weight_drop", "version"}) {
    EXPECT_EQ(xgboost_typed_array(key, tree), std::nullopt) << key;
  }
  // For values the type depends on a sibling member: with offsets present it is I8, with type 12
  // it is I16, and with type 17 there is none.
  EXPECT_EQ(xgboost_typed_array("values", Json{{"offsets", Json::array()}}), ubjson::ElementType::I8);
  EXPECT_EQ(xgboost_typed_array("values", Json{{"type", 12}}), ubjson::ElementType::I16);
  EXPECT_EQ(xgboost_typed_array("values", Json{{"type", 17}}), std::nullopt);

  // The encoded "split_indices" column is a typed array of 32-bit integers.
  auto ubj = export_xgboost_ubjson(m);
  ASSERT_TRUE(ubj);
  const std::string bytes = text_of(*ubj);
  // In UBJSON, [$l# opens an int32 typed array with a count. The explicit lengths (13 key
  // characters plus 4 markers) are needed because the search string is built from a literal.
  EXPECT_NE(bytes.find(std::string("split_indices[$l#", 17)), std::string::npos);
  EXPECT_NE(bytes.find(std::string("default_left[$U#", 16)), std::string::npos);

  // A NaN in a float column is null in JSON, and no f32 in UBJSON.
  BoostedModel nan_gain = testing::scalar_model(1);
  // A NaN gain in node 0 of tree 0, used to compare how the two writers treat it.
  nan_gain.trees_mut()[0].nodes[0].split_gain = std::numeric_limits<float>::quiet_NaN();
  auto nan_json = export_xgboost_json(nan_gain);
  ASSERT_TRUE(nan_json);
  EXPECT_TRUE(
      parse(text_of(*nan_json))["learner"]["gradient_booster"]["model"]["trees"][0]["loss_changes"][0].is_null());
  auto nan_ubj = export_xgboost_ubjson(nan_gain);
  ASSERT_FALSE(nan_ubj);
  EXPECT_EQ(nan_ubj.error().display(),
            "model format error: UBJSON: `loss_changes[0]` = null does not fit a F32 typed array");
}

TEST(XgboostDocumentRead, UbjsonFraming) {
  auto ubj = export_xgboost_ubjson(testing::scalar_model(1));
  ASSERT_TRUE(ubj);
  std::vector<std::uint8_t> padded;
  padded.reserve(ubj->size() + 6);
  // Three leading and two trailing no-op 'N' bytes around a valid document are accepted.
  padded.assign(3, 'N');
  padded.insert(padded.end(), ubj->begin(), ubj->end());
  padded.insert(padded.end(), 2, 'N');
  EXPECT_TRUE(import_xgboost_ubjson(padded));
  const std::vector<std::uint8_t> noops(4, 'N');
  // Only no-ops gives no value; the error points to byte 4, past the end of the four bytes.
  EXPECT_EQ(import_xgboost_ubjson(noops).error().display(),
            "model format error: UBJSON at byte 4: unexpected end of input");
  // A 'Z' after the value is a real trailing value; the error points to its index, the last byte.
  padded.push_back('Z');
  EXPECT_EQ(import_xgboost_ubjson(padded).error().display(),
            fmt::format("model format error: UBJSON at byte {}: trailing bytes after the top-level value",
                        padded.size() - 1));
}

// A key repeated inside an object keeps its first value in JSON text, as the
// UBJSON reader does, so one document reads the same in both forms.
TEST(XgboostDocumentRead, DuplicateKeysKeepTheFirstValue) {
  // Each repeated member appears twice, the first holding the values expected below; the second
  // "learner" is an empty object.
  const std::string text =
      R"({"learner":{"gradient_booster":{"model":{"trees":[],"tree_info":[]}},)"
      R"("learner_model_param":{"num_feature":"3","base_score":"[0.5]","num_feature":"9",)"
      R"("base_score":"[0.25]"},"objective":{"name":"binary:logistic"},"objective":{"name":"reg:gamma"}},)"
      R"("learner":{}})";
  auto from_json = import_xgboost_json(text);
  ASSERT_TRUE(from_json) << from_json.error().display();
  EXPECT_EQ(from_json->n_features, 3u);
  EXPECT_EQ(from_json->objective.name(), "binary:logistic");
  // The first objective, binary:logistic, takes the intercept 0.5 as a probability, so the kept
  // first base_score reads as margin 0.
  EXPECT_EQ(from_json->base_score, std::vector<float>{0.0f});

  // The same members in UBJSON, written by hand in document order.
  std::vector<std::uint8_t> ubj;
  // A key is 'U', one length byte and its characters, so keys here must be shorter than 256 bytes.
  const auto key = [&ubj](std::string_view k) {
    ubj.push_back('U');
    ubj.push_back(static_cast<std::uint8_t>(k.size()));
    ubj.insert(ubj.end(), k.begin(), k.end());
  };
  // A string value is 'S' followed by the same length-prefixed form as a key.
  const auto str = [&](std::string_view s) {
    ubj.push_back('S');
    key(s);
  };
  const auto open = [&ubj] { ubj.push_back('{'); };
  const auto close = [&ubj] { ubj.push_back('}'); };
  open();
  key("learner");
  open();
  // The comma operator only strings the calls together on one line; they run left to right as
  // listed.
  key("gradient_booster"), open(), key("model"), open(), key("trees"), ubj.push_back('['), ubj.push_back(']');
  key("tree_info"), ubj.push_back('['), ubj.push_back(']'), close(), close();
  key("learner_model_param"), open(), key("num_feature"), str("3"), key("base_score"), str("[0.5]");
  key("num_feature"), str("9"), key("base_score"), str("[0.25]"), close();
  key("objective"), open(), key("name"), str("binary:logistic"), close();
  key("objective"), open(), key("name"), str("reg:gamma"), close();
  close();
  key("learner"), open(), close();
  close();
  auto from_ubj = import_xgboost_ubjson(ubj);
  ASSERT_TRUE(from_ubj) << from_ubj.error().display();
  EXPECT_EQ(from_ubj->n_features, from_json->n_features);
  EXPECT_EQ(from_ubj->objective, from_json->objective);
  EXPECT_EQ(from_ubj->base_score, from_json->base_score);
}

// Random edits of the document members around the trees (the trees have
// their own such test): every outcome is a checked model or a model-format
// error.
TEST(XgboostDocumentRead, CorruptedDocumentsNeverCrash) {
  // A fixed seed, so a failing edit sequence can be replayed.
  std::mt19937_64 rng(20261215);
  std::vector<Json> seeds;
  for (const char* name : {"multi_parallel", "vector_leaf", "quantile_three", "categorical"}) {
    seeds.push_back(parse(testing::read_text(std::string("xgboost/") + name + ".json")));
  }
  seeds.push_back(*model_to_value(softprob_parallel()));
  // Values chosen to probe the checks: counts that match the fixtures' layouts, a float too large
  // for a count, strings that look like parameters, and wrong types.
  const Json values[] = {-1,
                         0,
                         1,
                         2,
                         3,
                         6,
                         12,
                         4294967295.0,
                         1e300,
                         0.5,
                         "1",
                         "[0.5]",
                         "[]",
                         "x",
                         true,
                         nullptr,
                         Json::array(),
                         Json::array({0, 6}),
                         Json::object(),
                         "gbtree",
                         "dart",
                         "multi:softprob"};
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::size_t loaded = 0;
  for (int iter = 0; iter < 2000; ++iter) {
    Json doc = seeds[pick(seeds.size())];
    const Json::json_pointer targets[] = {Json::json_pointer("/learner/learner_model_param"),
                                          Json::json_pointer("/learner/gradient_booster/model"),
                                          Json::json_pointer("/learner/gradient_booster/model/gbtree_model_param"),
                                          Json::json_pointer("/learner/objective"), Json::json_pointer("/learner")};
    // One or two edits per document.
    for (int e = 0, edits = 1 + static_cast<int>(pick(2)); e < edits; ++e) {
      // Looked up again for each edit: an earlier one may have replaced it.
      const Json::json_pointer& path = targets[pick(std::size(targets))];
      // An earlier edit may have removed or replaced the path, so each edit checks that the path
      // is still there.
      if (!doc.contains(path)) continue;
      Json& object = doc.at(path);
      if (!object.is_object() || object.empty()) continue;
      auto it = object.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(pick(object.size())));
      // The trees array loses one random tree instead of being replaced, to test the layout rules
      // without touching tree contents.
      if (it.key() == "trees") {
        if (!it->empty()) it->erase(pick(it->size()));
      } else if (it->is_array() && !it->empty() && pick(2)) {
        (*it)[pick(it->size())] = values[pick(std::size(values))];
      } else if (pick(4) == 0) {
        object.erase(it);
      } else {
        *it = values[pick(std::size(values))];
      }
    }
    auto m = model_from_value(doc);
    if (!m) {
      // A refusal must be a model format error; any other kind fails the test.
      EXPECT_EQ(m.error().kind(), error::Kind::MalformedModel) << m.error().display();
      continue;
    }
    ++loaded;
    // Every model that loads must also pass the full structure check.
    EXPECT_TRUE(m->validate_structure());
  }
  // A floor on successful loads, so the edits do not end up testing only refusals.
  EXPECT_GT(loaded, 50u);
}

}  // namespace
}  // namespace kelvara::model::xgboost
