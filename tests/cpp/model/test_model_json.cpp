/*
 * Tests the native JSON codec: json::encode writes a pretty, ordered document and json::decode
 * reads it back into a BoostedModel. The helpers wrap both so that a test edits an
 * nlohmann::ordered_json copy of a written document and reads the result, comparing it with
 * expect_identical or with the reader's message. The cases cover exact number round trips, member
 * order and unknown members, the positional array form, defaults, per-field refusals with line and
 * column, nesting limits, lists of models and random corruption. Everything rests on one
 * invariant: whatever passes the structural check and is written must read back identical.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/io/json/document.hpp"
#include "model/io/json/tokens.hpp"
#include "model_container_support.hpp"
#include "saved_model_fixtures.hpp"

namespace kelvara::model {
namespace {

using testing::Bytes;
using testing::bytes_of;
using testing::expect_identical;
using testing::fmt_error;
using testing::scalar_model;
// Keeps the members in the order the writer put them, so that edits change
// only what they name.
using Doc = nlohmann::ordered_json;

// A failed encode is reported as a test failure and yields an empty string, which the later reads
// then refuse.
std::string text_of(const BoostedModel& m) {
  auto bytes = json::encode(m);
  EXPECT_TRUE(bytes) << bytes.error().display();
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}
Doc doc_of(const BoostedModel& m) { return Doc::parse(text_of(m)); }

Result<BoostedModel> load_text(std::string_view text) { return json::decode(bytes_of(text)); }
// Dumping with an indent of 2 gives the pretty layout, so the line and column in errors match the
// writer's own output.
Result<BoostedModel> load(const Doc& doc) { return load_text(doc.dump(2)); }

// The reader's message of a JSON error, without its position.
template <class R>
std::string json_message(const R& result) {
  // "accepted" stands for a successful read, so a test can compare success and refusal messages
  // with one EXPECT_EQ.
  if (result) return "accepted";
  const auto* e = result.error().template get<error::Json>();
  if (!e) return "not a JSON error: " + result.error().display();
  return e->message;
}

// One tree whose root splits on feature 1 at 0.5, giving nodes 0, 1 and 2; the last node's leaf
// value is -0.0 so that the writer must keep the sign, and best_iteration 0 is written as 0 rather
// than null.
BoostedModel tiny_model() {
  BoostedModel m;
  m.n_features = 2;
  m.base_score = {0.1f};
  tree::RegTree t = tree::RegTree::single_leaf(0.0f, 2.0f);
  t.expand(0, tree::NodeSplit::numeric(1, true, 0.5f), 1.0f, 1.0f, -0.0f, 1.0f);
  m.set_trees({t});
  m.best_iteration = 0;
  return m;
}

TEST(ModelJson, WritesThePrettyDocument) {
  const std::string text = text_of(tiny_model());
  // Shortest f32 text (0.1, not the digits of its f64 widening), whole
  // values with a fraction, negative zero kept, empty lists as [].
  const char* kNode2 = "        {\n"
                       "          \"split_feature\": 0,\n"
                       "          \"split_cond\": 0.0,\n"
                       "          \"default_left\": true,\n"
                       "          \"left\": -1,\n"
                       "          \"right\": -1,\n"
                       "          \"leaf_value\": -0.0,\n"
                       "          \"sum_hess\": 1.0,\n"
                       "          \"split_gain\": 0.0,\n"
                       "          \"is_categorical\": false,\n"
                       "          \"cat_begin\": 0,\n"
                       "          \"cat_end\": 0\n"
                       "        }\n"
                       "      ],\n"
                       "      \"categories\": [],\n"
                       "      \"size_leaf_vector\": 0,\n"
                       "      \"leaf_vectors\": [],\n"
                       "      \"linear\": null\n"
                       "    }\n"
                       "  ],\n"
                       "  \"base_score\": [\n"
                       "    0.1\n"
                       "  ],\n"
                       "  \"objective\": \"reg:squarederror\",\n"
                       "  \"objective_params\": {\n"
                       "    \"scale_pos_weight\": 1.0,\n"
                       "    \"max_delta_step\": 0.0,\n"
                       "    \"tweedie_variance_power\": 1.5,\n"
                       "    \"huber_slope\": 1.0,\n"
                       "    \"lambdarank_num_pair_per_sample\": 32,\n"
                       "    \"quantile_alpha\": [],\n"
                       "    \"expectile_alpha\": [],\n"
                       "    \"aft_loss_distribution\": \"normal\",\n"
                       "    \"aft_loss_distribution_scale\": 1.0,\n"
                       "    \"dist_gradient\": \"fisher\",\n"
                       "    \"dist_split_direction\": \"random\",\n"
                       "    \"distribution\": null\n"
                       "  },\n"
                       "  \"num_class\": 0,\n"
                       "  \"n_outputs\": 1,\n"
                       "  \"n_targets\": 1,\n"
                       "  \"n_features\": 2,\n"
                       "  \"best_iteration\": 0,\n"
                       "  \"tree_weights\": [],\n"
                       "  \"num_parallel_tree\": 1,\n"
                       "  \"linear\": null,\n"
                       "  \"shrinkage\": null,\n"
                       "  \"boulevard\": null,\n"
                       "  \"ebm\": null\n"
                       "}";
  // Only the opening and the tail after the root's children are pinned; the tail holds the last
  // node with its -0.0 leaf and every model-level member in the writer's order.
  EXPECT_TRUE(text.starts_with("{\n  \"trees\": [\n    {\n      \"nodes\": [\n        {\n")) << text;
  EXPECT_TRUE(text.ends_with(kNode2)) << text;
}

TEST(ModelJson, NumbersReadBackBitForBitAtTheirWidth) {
  const float f32s[] = {0.1f,
                        -0.0f,
                        1e20f,
                        16777216.0f,
                        3.4028235e38f,
                        -3.4028235e38f,
                        std::numeric_limits<float>::denorm_min(),
                        std::numeric_limits<float>::min(),
                        1.0f / 3.0f,
                        123456792.0f};
  const double f64s[] = {0.1, -0.0, 5e-324, 1.7976931348623157e308, 1.0 / 3.0, 1e16, 2.2250738585072014e-308};
  // A fixed seed keeps the random bit patterns the same on every run.
  std::mt19937 gen(5);
  BoostedModel m = scalar_model(1);
  tree::RegTree t = tree::RegTree::single_leaf(0.0f, 1.0f);
  std::vector<float> leaves(std::begin(f32s), std::end(f32s));
  for (int i = 0; i < 200; ++i) {
    // Random finite bit patterns of every magnitude.
    float x = std::bit_cast<float>(static_cast<std::uint32_t>(gen()));
    if (std::isfinite(x)) leaves.push_back(x);
  }
  std::vector<double> coeffs(std::begin(f64s), std::end(f64s));
  for (int i = 0; i < 200; ++i) {
    // Two 32-bit draws are joined into one 64-bit pattern, so doubles cover the full exponent and
    // mantissa range.
    const std::uint64_t bits = (std::uint64_t{gen()} << 32) | gen();
    double x = std::bit_cast<double>(bits);
    if (std::isfinite(x)) coeffs.push_back(x);
  }
  // One leaf value per tree, and the f64 values as a linear leaf's terms.
  std::vector<tree::RegTree> trees;
  for (float v : leaves) trees.push_back(tree::RegTree::single_leaf(v, 1.0f));
  // The first tree gets a linear leaf whose terms all use feature 0 and carry the f64 values as
  // coefficients, so every double passes through the writer at double width while the leaves test
  // float width.
  trees[0].linear = tree::LinearLeaves{{0, static_cast<std::uint32_t>(coeffs.size())},
                                       {coeffs[0]},
                                       std::vector<std::uint32_t>(coeffs.size(), 0),
                                       coeffs};
  m.set_trees(std::move(trees));
  // Checking the structure first keeps a bad fixture from being reported as a codec fault.
  ASSERT_TRUE(m.validate_structure()) << m.validate_structure().error().display();
  auto back = load_text(text_of(m));
  ASSERT_TRUE(back) << back.error().display();
  expect_identical(m, *back);
}

TEST(ModelJson, ReadsMembersInAnyOrderAndSkipsUnknownOnes) {
  const BoostedModel m = testing::ebm_model();
  const Doc written = doc_of(m);
  // Every object's members reversed, and an extra member of any shape added
  // to the model, a tree and a node.
  std::function<Doc(const Doc&)> reversed = [&](const Doc& d) -> Doc {
    if (d.is_array()) {
      Doc out = Doc::array();
      for (const Doc& e : d) out.push_back(reversed(e));
      return out;
    }
    if (!d.is_object()) return d;
    Doc out = Doc::object();
    std::vector<std::string> keys;
    for (const auto& [k, v] : d.items()) keys.push_back(k);
    // ordered_json keeps insertion order, so inserting the keys from last to first stores the
    // object reversed.
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) out[*it] = reversed(d[*it]);
    return out;
  };
  Doc doc = reversed(written);
  // The unknown member holds its own "trees" key, which the reader must skip with the rest of that
  // value instead of taking it for the model's trees.
  doc["comment"] = Doc::parse(R"({"a": [1, {"b": null}], "trees": "not these"})");
  doc["trees"][0]["comment"] = "x";
  // The ebm fixture has at least two trees, so this adds an unknown member inside a node of the
  // second one.
  doc["trees"][1]["nodes"][0]["comment"] = Doc::array({1.5, true});
  auto back = load(doc);
  ASSERT_TRUE(back) << back.error().display();
  expect_identical(m, *back);
}

// One refusal case: a description, an edit applied to a copy of the written document, and the
// message expected.
struct Refusal {
  const char* what;
  std::function<void(Doc&)> edit;
  std::string message;  // the reader's message, without the position
};

TEST(ModelJson, RefusesMalformedDocumentsWithTheReadersMessages) {
  const Doc base = doc_of(tiny_model());
  // The first case has an empty message and is skipped by the loop; duplicate keys are tested on
  // raw text after it.
  const Refusal cases[] = {
      {"a node member twice", [](Doc&) {}, ""},  // replaced below: ordered_json cannot hold a key twice
      {"a node with only its leaf value",
       [](Doc& d) { d["trees"][0]["nodes"][1] = Doc::parse(R"({"leaf_value": 1.0})"); },
       "missing field `split_feature`"},
      {"left of 2^31", [](Doc& d) { d["trees"][0]["nodes"][0]["left"] = 2147483648u; },
       "invalid value: integer `2147483648`, expected an integer in [-2^31, 2^31)"},
      {"right below -2^31", [](Doc& d) { d["trees"][0]["nodes"][0]["right"] = -2147483649ll; },
       "invalid value: integer `-2147483649`, expected an integer in [-2^31, 2^31)"},
      {"a class count with a fraction", [](Doc& d) { d["num_class"] = 2.0; },
       "invalid type: floating point `2.0`, expected a non-negative integer"},
      {"a negative feature count", [](Doc& d) { d["n_features"] = -1; },
       "invalid value: integer `-1`, expected a non-negative integer"},
      {"a category beyond u32", [](Doc& d) { d["trees"][0]["categories"] = Doc::array({4294967296u}); },
       "invalid value: integer `4294967296`, expected a non-negative integer below 2^32"},
      {"leaf vectors null", [](Doc& d) { d["trees"][0]["leaf_vectors"] = nullptr; },
       "invalid type: null, expected a sequence"},
      {"a null threshold", [](Doc& d) { d["trees"][0]["nodes"][0]["split_cond"] = nullptr; },
       "invalid type: null, expected a number"},
      {"a null intercept", [](Doc& d) { d["base_score"][0] = nullptr; }, "invalid type: null, expected a number"},
      {"a null objective-parameter value", [](Doc& d) { d["objective_params"]["huber_slope"] = nullptr; },
       "invalid type: null, expected a number"},
      {"a string for a node", [](Doc& d) { d["trees"][0]["nodes"][0] = "x"; },
       "invalid type: string \"x\", expected struct Node"},
      {"a number for the model", [](Doc& d) { d = 5; },
       "invalid type: integer `5`, expected struct UncheckedBoostedModel"},
      {"a text flag", [](Doc& d) { d["trees"][0]["nodes"][0]["default_left"] = "yes"; },
       "invalid type: string \"yes\", expected a boolean"},
      {"no top-level linear", [](Doc& d) { d.erase("linear"); }, "missing field `linear`"},
      {"no tree linear", [](Doc& d) { d["trees"][0].erase("linear"); }, "missing field `linear`"},
      {"no trees", [](Doc& d) { d.erase("trees"); }, "missing field `trees`"},
      {"objective parameters null", [](Doc& d) { d["objective_params"] = nullptr; },
       "invalid type: null, expected struct PartialStoredObjectiveParams"},
      {"an unknown gradient kind", [](Doc& d) { d["objective_params"]["dist_gradient"] = "fast"; },
       "unknown variant `fast`, expected one of `fisher`, `hessian`, `natural`"},
      {"a family in capitals", [](Doc& d) { d["objective_params"]["distribution"] = "Normal"; },
       "unknown variant `Normal`, expected one of `normal`, `log_normal`, `gamma`, `poisson`, `negative_binomial`"},
      {"a choice as a map with a value", [](Doc& d) { d["objective_params"]["dist_gradient"] = {{"fisher", 1}}; },
       "invalid type: integer `1`, expected unit"},
      {"a negative pair count", [](Doc& d) { d["objective_params"]["lambdarank_num_pair_per_sample"] = -3; },
       "invalid value: integer `-3`, expected a non-negative integer"},
      {"an 11-element model",
       [](Doc& d) {
         Doc a = Doc::array();
         for (const auto& [k, v] : d.items()) a.push_back(v);
         // The positional form keeps the first 11 values of the model's 15 members; the message
         // says 11 is too short, while 12 is accepted further down.
         a.erase(a.begin() + 11, a.end());
         d = a;
       },
       "invalid length 11, expected struct UncheckedBoostedModel with 15 elements"},
      {"a 16-element model",
       [](Doc& d) {
         Doc a = Doc::array();
         for (const auto& [k, v] : d.items()) a.push_back(v);
         // A 16th value is refused as trailing characters rather than as a wrong length.
         a.push_back(nullptr);
         d = a;
       },
       "trailing characters"},
      {"a 4-element tree",
       [](Doc& d) {
         Doc& t = d["trees"][0];
         // The tree as an array of four values, dropping its last two members, which the 6-member
         // tree record does not take.
         t = Doc::array({t["nodes"], t["categories"], t["size_leaf_vector"], t["leaf_vectors"]});
       },
       "invalid length 4, expected struct UncheckedRegTree with 6 elements"},
  };
  for (const Refusal& c : cases) {
    // Cases whose message is empty stand for checks done elsewhere in this test.
    if (c.message.empty()) continue;
    Doc doc = base;
    c.edit(doc);
    EXPECT_EQ(json_message(load(doc)), c.message) << c.what;
  }

  // A member twice, in a node and in the objective parameters.
  std::string text = base.dump(2);
  const std::string left = "\"left\": 1,";
  text.replace(text.find(left), left.size(), left + " \"left\": 1,");
  EXPECT_EQ(json_message(load_text(text)), "duplicate field `left`");
  text = base.dump(2);
  const std::string slope = "\"huber_slope\": 1.0,";
  text.replace(text.find(slope), slope.size(), slope + " \"huber_slope\": 2.0,");
  EXPECT_EQ(json_message(load_text(text)), "duplicate field `huber_slope`");
}

TEST(ModelJson, ErrorsCarryTheLineAndColumnReached) {
  const std::string text = text_of(tiny_model());
  // White space after the model is allowed.
  EXPECT_EQ(load_text(text + " \n\t\r").has_value(), true);
  const auto trailing = load_text(text + "\n  x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(
      trailing.error().display(),
      "trailing characters at line " + std::to_string(std::count(text.begin(), text.end(), '\n') + 2) + " column 3");
  // A second JSON value after the model is refused the same way as stray text.
  EXPECT_EQ(json_message(load_text(text + "{}")), "trailing characters");

  const auto bad = load_text("{\n  \"trees\": [\n    7\n  ]\n}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), error::Kind::Json);
  // The 7 stands on the third line behind four spaces, so the error reports column 5.
  EXPECT_EQ(bad.error().display(), "invalid type: integer `7`, expected struct UncheckedRegTree at line 3 column 5");
  // Syntax errors come from the JSON reader, with their own description.
  const auto cut = load_text("{\"trees\": [");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), error::Kind::Json);
  EXPECT_NE(json_message(cut).find("syntax error"), std::string::npos) << json_message(cut);
  // An empty input is a syntax error from the reader, not a missing model.
  EXPECT_NE(json_message(load_text("")).find("unexpected end of input"), std::string::npos);
  // Strings must be UTF-8.
  EXPECT_NE(json_message(load_text("{\"objective\": \"\xC3\x28\"}")).find("UTF-8"), std::string::npos);
}

TEST(ModelJson, FillsWhatTheDocumentLeavesOut) {
  const Doc base = doc_of(tiny_model());
  const auto accepted = [](const Doc& doc) {
    auto m = load(doc);
    EXPECT_TRUE(m) << m.error().display();
    return m ? *m : BoostedModel();
  };

  Doc doc = base;
  doc.erase("best_iteration");
  doc.erase("shrinkage");
  doc.erase("boulevard");
  doc.erase("ebm");
  // For a single-output model, a tree that leaves out its leaf width reads as width 0.
  doc["trees"][0].erase("size_leaf_vector");
  doc["trees"][0].erase("leaf_vectors");
  BoostedModel m = accepted(doc);
  EXPECT_EQ(m.best_iteration, std::nullopt);
  EXPECT_EQ(m.trees()[0].size_leaf_vector, 0u);
  // null for the best iteration reads the same as leaving it out.
  doc["best_iteration"] = nullptr;
  EXPECT_EQ(accepted(doc).best_iteration, std::nullopt);

  // Integers where floats belong.
  doc = base;
  // An integer stands in for a float and is widened, here to 3.0f.
  doc["trees"][0]["nodes"][1]["leaf_value"] = 3;
  EXPECT_EQ(accepted(doc).trees()[0].nodes[1].leaf_value, 3.0f);

  // A 12-element array is the model without its three records.
  Doc positional = Doc::array();
  for (const auto& [k, v] : base.items()) positional.push_back(v);
  // tiny_model has no shrinkage, boulevard or ebm records, so dropping them still gives an
  // identical model.
  positional.erase(positional.begin() + 12, positional.end());
  expect_identical(accepted(positional), tiny_model());

  // Objective parameters: absent or empty take the name's defaults; an extra
  // member is skipped.
  doc = base;
  doc["objective"] = "count:poisson";
  doc.erase("objective_params");
  // With no parameters, count:poisson takes its own default max_delta_step of 0.7, not the 0.0
  // written for tiny_model.
  EXPECT_EQ(accepted(doc).max_delta_step, 0.7);
  doc["objective_params"] = Doc::object();
  EXPECT_EQ(accepted(doc).max_delta_step, 0.7);
  doc["objective"] = "reg:gamma";
  doc["objective_params"] = Doc::parse(R"({"future": {"x": [1]}})");
  // The unknown member inside the parameters is skipped, and reg:gamma's default max_delta_step of
  // 0.0 applies.
  EXPECT_EQ(accepted(doc).max_delta_step, 0.0);
}

TEST(ModelJson, PositionalArraysHoldTheMembersInTheWritersOrder) {
  // Every object but the objective parameters turned into the array of its
  // values, in the order the writer wrote them.
  std::function<Doc(const Doc&, bool)> positional = [&](const Doc& d, bool keep) -> Doc {
    if (d.is_array()) {
      Doc out = Doc::array();
      for (const Doc& e : d) out.push_back(positional(e, false));
      return out;
    }
    if (!d.is_object()) return d;
    Doc out = keep ? Doc::object() : Doc::array();
    for (const auto& [k, v] : d.items()) {
      Doc value = positional(v, k == "objective_params");
      if (keep) {
        out[k] = value;
      } else {
        out.push_back(value);
      }
    }
    return out;
  };
  // Every saved-model fixture is tried, so each record kind is read in positional form at least
  // once.
  for (const testing::Named& c : testing::saved_models()) {
    const BoostedModel m = c.make();
    auto back = load(positional(doc_of(m), false));
    ASSERT_TRUE(back) << c.what << ": " << back.error().display();
    expect_identical(m, *back);
  }
}

TEST(ModelJson, StoredObjectiveRules) {
  const Doc base = doc_of(tiny_model());
  // Builds a document with the given objective, parameters and output count; for several outputs
  // it copies the one tree per output and writes two intercepts, matching the 2-output calls
  // below.
  const auto with = [&](std::string_view objective, const char* params, std::uint64_t outputs = 1) {
    Doc doc = base;
    doc["objective"] = objective;
    doc["objective_params"] = Doc::parse(params);
    doc["n_outputs"] = outputs;
    if (outputs > 1) {
      Doc tree = doc["trees"][0];
      doc["trees"] = Doc::array();
      for (std::uint64_t o = 0; o < outputs; ++o) doc["trees"].push_back(tree);
      doc["base_score"] = Doc::array({0.0, 0.0});
    }
    return load(doc);
  };
  // Empty parameters for dist:gamma take the family from the objective's name.
  auto gamma = with("dist:gamma", "{}", 2);
  ASSERT_TRUE(gamma) << gamma.error().display();
  EXPECT_EQ(gamma->objective.family(), objective::DistFamily::Gamma);
  // An explicit null distribution contradicts the family named by dist:gamma and is refused as a
  // format error.
  EXPECT_EQ(testing::format_message(with("dist:gamma", R"({"distribution": null})", 2)),
            fmt_error("objective parameters name distribution None for objective `dist:gamma`"));
  // A distribution stated for an objective that takes none is refused as well.
  EXPECT_EQ(testing::format_message(with("reg:squarederror", R"({"distribution": "normal"})")),
            fmt_error("objective parameters name distribution Some(Normal) for objective `reg:squarederror`"));

  // The gradient choice written as a map with a null value reads as the unit variant natural; a
  // map with any other value is refused, as in the refusal table.
  auto cyclic = with("dist:normal", R"({"dist_split_direction": "cyclic", "dist_gradient": {"natural": null}})", 2);
  ASSERT_TRUE(cyclic) << cyclic.error().display();
  const auto* dist = cyclic->objective.objective()->get<objective::DistObjective>();
  EXPECT_EQ(dist->split_direction, objective::DistSplitDirection::Cyclic);
  EXPECT_EQ(dist->gradient, objective::DistGradient::Natural);
  // The model read here writes a document that reads back.
  EXPECT_EQ(json_message(load_text(text_of(*cyclic))), "accepted");

  auto random = with("dist:normal", R"({"dist_split_direction": "random"})", 2);
  ASSERT_TRUE(random);
  // The direction "random" is stored as no split direction at all.
  EXPECT_EQ(random->objective.objective()->get<objective::DistObjective>()->split_direction, std::nullopt);
}

TEST(ModelJson, UnstatedLeafWidthOfAMultiOutputModel) {
  // One round of three outputs gives three scalar trees, each of which must state its leaf width.
  Doc doc = doc_of(scalar_model(1, 3));
  doc["trees"][1].erase("size_leaf_vector");
  EXPECT_EQ(testing::format_message(load(doc)),
            fmt_error("tree 1 of a 3-output model does not state size_leaf_vector"));
  // null for the width is refused with the same message as leaving it out.
  doc["trees"][1]["size_leaf_vector"] = nullptr;
  EXPECT_EQ(testing::format_message(load(doc)),
            fmt_error("tree 1 of a 3-output model does not state size_leaf_vector"));
}

TEST(ModelJson, BoulevardTruncationZeroOrNullMeansNone) {
  BoostedModel m = scalar_model(2);
  // The fifth value, 3.5, is the truncation checked below.
  m.boulevard = model::BoulevardInfo{0.25, 0.5, 0.75, 2.0, 3.5, 7, false};
  const Doc base = doc_of(m);
  EXPECT_EQ(base["boulevard"]["truncation"], 3.5);
  // Integer zero, negative zero and null all read as no truncation, and no truncation is written
  // back as null.
  for (const Doc& truncation : {Doc(0), Doc(-0.0), Doc(nullptr)}) {
    Doc doc = base;
    doc["boulevard"]["truncation"] = truncation;
    auto back = load(doc);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(back->boulevard->truncation, std::nullopt) << truncation.dump();
    EXPECT_EQ(doc_of(*back)["boulevard"]["truncation"], nullptr);
  }
}

TEST(ModelJson, NonFiniteValuesAreRefusedAtSaveNamingTheField) {
  // A JSON number holds no NaN or infinity, and no field of a model that
  // passes the structural check may hold one: saving refuses, so that every
  // document written reads back.
  const auto refusal = [](const std::function<void(BoostedModel&)>& edit) {
    BoostedModel m = scalar_model(2);
    edit(m);
    return testing::format_message(json::encode(m));
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(refusal([&](BoostedModel& m) { m.trees_mut()[1].nodes[2].leaf_value = nan; }),
            fmt_error("`trees[1].nodes[2].leaf_value` is NaN, which native JSON cannot hold"));
  EXPECT_EQ(refusal([&](BoostedModel& m) { m.trees_mut()[0].nodes[0].split_cond = inf; }),
            fmt_error("`trees[0].nodes[0].split_cond` is inf, which native JSON cannot hold"));
  EXPECT_EQ(refusal([&](BoostedModel& m) { m.base_score[0] = -inf; }),
            fmt_error("`base_score[0]` is -inf, which native JSON cannot hold"));
  EXPECT_EQ(refusal([&](BoostedModel& m) { m.max_delta_step = std::nan(""); }),
            fmt_error("`objective_params.max_delta_step` is NaN, which native JSON cannot hold"));
  EXPECT_EQ(refusal([&](BoostedModel& m) {
              m.boulevard = model::BoulevardInfo{};
              m.boulevard->truncation = std::numeric_limits<double>::infinity();
            }),
            fmt_error("`boulevard.truncation` is inf, which native JSON cannot hold"));
  EXPECT_EQ(refusal([&](BoostedModel& m) {
              // The NaN sits in the linear leaf's coefficient list, and the path names its index
              // in that list.
              m.trees_mut()[0].linear = tree::LinearLeaves{{0, 0, 1, 1}, {0, 0, 0}, {0}, {nan}};
            }),
            fmt_error("`trees[0].linear.coeffs[0]` is NaN, which native JSON cannot hold"));
  // The same models save in the binary format, which stores every bit.
  BoostedModel m = scalar_model(2);
  m.trees_mut()[1].nodes[2].leaf_value = nan;
  // The binary format keeps the NaN leaf, so sealing its sections succeeds where JSON refused.
  EXPECT_TRUE(kNative.seal(*native::sections(m)));
}

TEST(ModelJson, NestingDeeperThanTheLimitIsRefused) {
  // An unknown member's value nests inside the model object (one level).
  const std::string text = text_of(tiny_model());
  // Opens the model object with an unknown member holding depth nested arrays; substr(1) drops the
  // model's own opening brace so the member comes first.
  const auto nested = [&](std::size_t depth) {
    std::string deep(depth, '[');
    deep += std::string(depth, ']');
    return "{\"deep\": " + deep + "," + text.substr(1);
  };
  // The model object adds one level, so kMaxDepth - 1 arrays reach the limit exactly and one more
  // exceeds it.
  EXPECT_EQ(json_message(load_text(nested(json::kMaxDepth - 1))), "accepted");
  EXPECT_EQ(json_message(load_text(nested(json::kMaxDepth))), "recursion limit exceeded");

  // A million brackets are refused cleanly: at the top, as no model; under
  // an unknown member, at the limit, without walking the rest.
  const std::string million(1'000'000, '[');
  EXPECT_EQ(load_text(million).error().kind(), error::Kind::Json);
  const auto refused = load_text("{\"deep\": " + million);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "recursion limit exceeded at line 1 column 136");
  // Reading tokens stops soon after the limit, so far fewer than 200 tokens are made from a
  // million brackets.
  EXPECT_LT(json::Tokens::read(bytes_of(million)).size(), 200u);
  // An object needs a key, so the second brace already fails as a syntax error and the message
  // starts with it.
  EXPECT_EQ(json_message(load_text(std::string(1'000'000, '{'))).find("syntax error"), 0u);
}

// A document holding a "models" member, as generator files nest them.
Bytes models_document(std::span<const BoostedModel> models) {
  // Writes an object with a "kind" member and then the models member, so the list is read from
  // inside a record as a caller would.
  json::PrettyWriter w;
  w.begin_object();
  w.key("kind");
  w.string("test");
  json::write_models_member(w, models);
  w.end_object();
  return *std::move(w).take();
}

Result<std::vector<BoostedModel>> read_models_document(const Bytes& bytes) {
  const json::Tokens tokens = json::Tokens::read(bytes);
  json::Reader r(tokens);
  static constexpr std::string_view kMembers[] = {"models"};
  std::vector<BoostedModel> out;
  // A one-member record shape that accepts only the object form; an error from read_models ends
  // the record and is returned.
  KV_CHECK(r.record(json::Shape{"Test", kMembers, 1, json::kObjectOnly}, [&](std::size_t) -> Status {
    out = KV_TRY(json::read_models(r));
    return {};
  }));
  // finish refuses anything left after the record.
  KV_CHECK(r.finish());
  return out;
}

TEST(ModelJson, ModelListsRoundTripAndStopAtTheFirstBadModel) {
  const std::vector<BoostedModel> models = {scalar_model(2), testing::ebm_model(), tiny_model()};
  auto back = read_models_document(models_document(models));
  ASSERT_TRUE(back) << back.error().display();
  ASSERT_EQ(back->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) expect_identical(models[i], (*back)[i]);
  // An empty list writes and reads back as an empty list.
  EXPECT_TRUE(read_models_document(models_document({})).value().empty());

  // The third model fails its structural check: a JSON error with the check's
  // message where that model ends, and no list.
  std::vector<BoostedModel> bad = models;
  // A feature count of zero fails the third model's structural check.
  bad[2].n_features = 0;
  const Bytes document = models_document(bad);
  const auto refused = read_models_document(document);
  ASSERT_FALSE(refused);
  EXPECT_EQ(json_message(refused), "model format error: model has an invalid feature count");
  const std::string text(document.begin(), document.end());
  const auto lines = std::count(text.begin(), text.end(), '\n');
  // The third model's closing brace stands two lines above the document's last line, behind four
  // spaces of indent, hence line count minus one and column 5.
  EXPECT_EQ(refused.error().display(), "model format error: model has an invalid feature count at line " +
                                           std::to_string(lines - 1) + " column 5");
}

// Random edits of the documents of every kind of model: each read is a clean
// refusal, or a checked model that writes and reads back exactly.
TEST(ModelJson, CorruptedDocumentsFailCleanlyOrRoundTrip) {
  std::vector<std::string> documents;
  for (const testing::Named& n : testing::saved_models()) documents.push_back(text_of(n.make()));
  // A fixed seed makes every run try the same 3000 corruptions.
  std::mt19937_64 gen(20261215);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(gen() % n); };
  // Edits drawn from JSON's own characters often keep the text parseable, so reads get past the
  // syntax checks into the model checks.
  constexpr std::string_view kAlphabet = "{}[],:\"-+.eE0123456789 \n\tnulltruefalse\\";
  std::size_t models = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text = documents[pick(documents.size())];
    const int edits = 1 + static_cast<int>(pick(3));
    // Up to three edits; the loop stops early once truncation or erasure leaves the text empty.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = pick(text.size());
      // Edits replace a byte with a JSON character or a random byte, erase up to 40 bytes, insert
      // a copy of up to 60 bytes from elsewhere, or cut the text at the chosen place.
      switch (pick(5)) {
        case 0: text[at] = kAlphabet[pick(kAlphabet.size())]; break;
        case 1: text[at] = static_cast<char>(gen()); break;
        case 2: text.erase(at, 1 + pick(40)); break;
        case 3: text.insert(at, text.substr(pick(text.size()), pick(60))); break;
        default: text.resize(at); break;
      }
    }
    const auto read = load_text(text);
    if (!read) {
      const auto kind = read.error().kind();
      // A refusal must be a JSON or malformed-model error, never some other kind.
      EXPECT_TRUE(kind == error::Kind::Json || kind == error::Kind::MalformedModel) << read.error().display();
      continue;
    }
    ++models;
    // Any model the reader accepts must pass the structural check and write a document that reads
    // back identical.
    ASSERT_TRUE(read->validate_structure());
    const auto again = load_text(text_of(*read));
    ASSERT_TRUE(again) << again.error().display();
    expect_identical(*read, *again);
  }
  EXPECT_GT(models, 0u);  // some edits (a changed digit) still read
}

}  // namespace
}  // namespace kelvara::model
