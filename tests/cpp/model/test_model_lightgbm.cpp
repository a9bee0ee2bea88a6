// LightGBM text import: models trained by the real LightGBM load and predict
// as LightGBM did; the layout, tree, split and objective rules with their
// messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/json_text.hpp"
#include "data/dmatrix.hpp"
#include "model/io/lightgbm/import.hpp"
#include "model/io/lightgbm/objective.hpp"
#include "model/io/lightgbm/tree.hpp"
#include "model/io/xgboost/document.hpp"
#include "model/predict/predict.hpp"
#include "model_fixtures.hpp"
#include "peer_fixtures.hpp"

namespace kelvara::model::lightgbm {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Collapses both outcomes into one string, "imported" on success or the error's display text, so
// each refusal test compares a single value.
std::string import_error(std::string_view text) {
  auto m = import_lightgbm_text(text);
  return m ? std::string("imported") : m.error().display();
}

// One split on feature 0 at `threshold` with leaves 1 and 2.
std::string stump_block(std::size_t index, std::string_view threshold = "0.5", std::string_view decision = "10") {
  // The block ends in "\n\n\n": the last key line plus two blank lines, which is the separator the
  // layout tests trim or count. decision_type 10 sets bit 1 and has missing type (10 >> 2) & 3 =
  // 2; OneTreeExample shows that this sends NaN left.
  return fmt::format(
      "Tree={}\nnum_leaves=2\nnum_cat=0\nsplit_feature=0\nsplit_gain=1\nthreshold={}\ndecision_type={}\n"
      "left_child=-1\nright_child=-2\nleaf_value=1 2\nleaf_weight=3 4\nleaf_count=3 4\ninternal_value=0\n"
      "internal_weight=7\ninternal_count=7\nis_linear=0\nshrinkage=1\n\n\n",
      index, threshold, decision);
}

// Keeps each header part as a separate string, so a refusal case can change or clear exactly one
// part and leave the rest valid.
struct Text {
  std::string version = "version=v4\n";
  std::string num_class = "num_class=1\n";
  std::string per_iteration = "num_tree_per_iteration=1\n";
  std::string objective = "objective=regression\n";
  std::string features = "max_feature_idx=0\nfeature_names=x\nfeature_infos=[0:1]\n";
  std::string extra_header;
  std::vector<std::string> blocks = {stump_block(0)};
  bool sizes = true;
  std::string tail = "end of trees\n\nparameters:\n[boosting: gbdt]\nend of parameters\n";

  // Builds the text in this order: the `tree` first line, the header keys, an optional
  // `tree_sizes` line, a blank line, the tree blocks, then the tail.
  std::string str() const {
    std::string out =
        "tree\n" + version + num_class + per_iteration + "label_index=0\n" + features + objective + extra_header;
    if (sizes) {
      out += "tree_sizes=";
      // Each entry is the byte length of one block including its trailing blank lines, so the
      // sizes always match the blocks. Cases that need wrong sizes turn `sizes` off and write
      // their own line through `extra_header`.
      for (std::size_t i = 0; i < blocks.size(); ++i) out += (i ? " " : "") + std::to_string(blocks[i].size());
      out += "\n";
    }
    // This blank line ends the header before the first `Tree=` block.
    out += "\n";
    for (const auto& b : blocks) out += b;
    return out + tail;
  }
};

// Builds a one-feature dense matrix with one row per value. Rows can hold NaN as the missing
// value.
data::DMatrix column(std::vector<float> values) {
  const std::size_t n = values.size();
  return testing::dense(std::move(values), n, 1);
}

// Every model the real LightGBM trained predicts its raw scores, values,
// leaves and SHAP contributions.
TEST(LightgbmFixtures, PredictAsLightgbm) {
  const auto manifest = config::read_json(testing::read_text("lightgbm/cases.json"));
  ASSERT_TRUE(manifest);
  // Requiring at least nine cases stops an empty or truncated manifest from passing the loop with
  // nothing checked.
  ASSERT_GE((*manifest)["cases"].size(), 9u);
  for (const auto& [name, entry] : (*manifest)["cases"].items()) {
    // The top_of_range rows include infinities, which no data matrix accepts. TopOfRangeThreshold
    // checks that model through the tree directly.
    if (name == "top_of_range") continue;  // below
    const testing::PeerCase c = testing::peer_case(entry);
    auto model = import_lightgbm_text(testing::read_text("lightgbm/" + name + ".txt"));
    ASSERT_TRUE(model) << name << ": " << model.error().display();
    testing::expect_predicts_as_peer(*model, c, name);
    // LightGBM numbers the leaves of each tree; leaf j is our node
    // (leaves - 1) + j.
    auto leaves = predict_leaf_all(*model, c.matrix());
    ASSERT_TRUE(leaves);
    ASSERT_EQ(leaves->trees, c.trees) << name;
    for (std::size_t i = 0; i < c.leaf.size(); ++i) {
      // Leaf ids are stored row by row with c.trees entries per row, so i % c.trees picks the
      // tree. A tree with L leaves has 2L - 1 nodes, so (size - 1) / 2 = L - 1 internal nodes.
      // Example: 5 nodes give 2, and our node 4 is LightGBM leaf 2.
      const std::size_t internal = (model->trees()[i % c.trees].nodes.size() - 1) / 2;
      EXPECT_EQ(static_cast<std::int64_t>(leaves->ids[i] - internal), c.leaf[i]) << name << " leaf " << i;
    }
  }
}

TEST(LightgbmFixtures, LayoutAndObjectives) {
  auto multiclass = import_lightgbm_text(testing::read_text("lightgbm/multiclass.txt"));
  ASSERT_TRUE(multiclass);
  EXPECT_EQ(multiclass->objective.name(), "multi:softprob");
  EXPECT_EQ(multiclass->n_outputs, 3u);
  EXPECT_EQ(multiclass->num_class, 3u);
  // An imported model starts every output from a zero base score, so the margins are the tree sums
  // alone.
  EXPECT_EQ(multiclass->base_score, std::vector<float>(3, 0.0f));
  auto linear = import_lightgbm_text(testing::read_text("lightgbm/linear_tree.txt"));
  ASSERT_TRUE(linear);
  EXPECT_TRUE(linear->trees()[1].linear);
  auto categorical = import_lightgbm_text(testing::read_text("lightgbm/categorical.txt"));
  ASSERT_TRUE(categorical);
  EXPECT_TRUE(categorical->trees()[0].nodes[0].is_categorical);
  // Each missing type reaches its own node form.
  for (const auto& [name, missing_type] : {std::pair{"missing_none", 0}, {"missing_zero", 1}, {"missing_nan", 2}}) {
    const std::string text = testing::read_text(std::string("lightgbm/") + name + ".txt");
    const std::size_t at = text.find("decision_type=");
    ASSERT_NE(at, std::string::npos);
    // The offset 14 skips "decision_type=". std::stoi reads only the first entry, and bits 2 and 3
    // hold the missing type. Example: 8 gives (8 >> 2) & 3 = 2, the NaN type.
    EXPECT_EQ((std::stoi(text.substr(at + 14)) >> 2) & 3, missing_type) << name;
  }
}

// LightGBM sends a value at most the threshold left. With the threshold above
// every finite f32, only +inf goes right, and -inf goes left like every
// other value. No finite split condition holds exactly that: the condition
// is the largest finite f32, which misses only that value itself. (Data
// matrices hold no infinities; rows read by the tree itself may.)
TEST(LightgbmSplits, TopOfRangeThreshold) {
  const auto manifest = config::read_json(testing::read_text("lightgbm/cases.json"));
  ASSERT_TRUE(manifest);
  const testing::PeerCase c = testing::peer_case((*manifest)["cases"]["top_of_range"]);
  auto model = import_lightgbm_text(testing::read_text("lightgbm/top_of_range.txt"));
  ASSERT_TRUE(model) << model.error().display();
  const tree::RegTree& tree = model->trees()[0];
  const tree::Node& root = tree.nodes[0];
  // The swapped node: "below the lowest finite float" with exchanged children
  // and inverted default, so every finite value, FLT_MAX included, and the
  // missing value reach LightGBM's left leaf.
  EXPECT_EQ(root.split_cond, std::numeric_limits<float>::lowest());
  // Node 1 is LightGBM's leaf 0, which is (leaves - 1) + 0. With the children exchanged, every
  // value above the lowest float goes right, into that leaf.
  EXPECT_EQ(root.right, 1);
  // Missing values then also go right, to the same leaf 0 that LightGBM sends them to.
  EXPECT_FALSE(root.default_left);
  // The first fixture row is -inf, so the skip below does remove rows, and those rows are covered
  // by the from_dense_vec check at the end.
  ASSERT_EQ(c.rows.front(), -kInf);
  for (std::size_t r = 0; r < c.rows.size(); ++r) {
    const float x = c.rows[r];
    if (std::isinf(x)) continue;  // refused by every data matrix, checked below
    const float predicted = tree.predict_row(std::span<const float>(&c.rows[r], 1));
    EXPECT_EQ(predicted, c.margin[r]) << "row value " << x;
  }
  EXPECT_EQ(c.margin[3], 1.0f);  // LightGBM sends FLT_MAX left
  // Both infinities are refused when a matrix is built, which is why the loop above skips infinite
  // rows instead of predicting them.
  for (const float inf : {-kInf, kInf}) EXPECT_FALSE(data::DMatrix::from_dense_vec({inf}, 1, 1)) << inf;
}

TEST(LightgbmSplits, NumericSplitConditions) {
  // On failure the lambda returns a default NumericSplit after recording the error, so the field
  // checks that follow still run and report.
  const auto split = [](std::uint32_t type, bool left, double threshold) {
    auto s = numeric_split(type, left, threshold);
    EXPECT_TRUE(s) << threshold << ": " << s.error();
    return s ? *s : NumericSplit{};
  };
  // The condition is the smallest f32 above the threshold. Values at most 0.5 are then exactly the
  // values below 0.50000006.
  EXPECT_EQ(split(2, true, 0.5).condition, std::nextafter(0.5f, 1.0f));
  // 1e-300 lies below every positive f32, so the smallest f32 above it is denorm_min.
  EXPECT_EQ(split(2, false, 1e-300).condition, std::numeric_limits<float>::denorm_min());
  // A threshold between two f32 values: the upper one.
  EXPECT_EQ(split(2, false, 0.1).condition, 0.1f > 0.1 ? 0.1f : std::nextafter(0.1f, 1.0f));
  // For a negative threshold, "just above" means one step toward zero.
  EXPECT_EQ(split(2, false, -1.0).condition, std::nextafter(-1.0f, 0.0f));
  // Missing type none: a missing value behaves as 0.
  EXPECT_FALSE(split(0, true, -0.5).default_left);
  // 0 <= 0.0 sends 0 left, so missing values default left even though the stored flag says right.
  EXPECT_TRUE(split(0, false, 0.0).default_left);
  // Missing type NaN: the stored direction.
  EXPECT_TRUE(split(2, true, -0.5).default_left);
  EXPECT_FALSE(split(2, false, 0.5).default_left);
  // Missing type zero: zeros (|x| <= 1e-35) follow the missing values.
  EXPECT_EQ(split(1, true, -1e-40).condition, std::bit_cast<float>(0x0554AD2Fu));
  // Here zeros go right, so only values below the band's lower edge go left. That is why the
  // condition is negative although the threshold is positive.
  EXPECT_EQ(split(1, false, 0.5e-40).condition, std::bit_cast<float>(0x8554AD2Eu));
  // A threshold outside the band leaves the band on the same side as the missing values, so the
  // plain next-float rule applies.
  EXPECT_EQ(split(1, false, -2.0).condition, std::nextafter(-2.0f, 0.0f));
  // At -1 with zeros sent left, values in (-1, 0) and positive values go right, so the left side
  // is not one interval.
  EXPECT_EQ(numeric_split(1, true, -1.0).error(),
            "zero_as_missing split at -1 sends zeros left while values on both sides of zero go the other way, which "
            "a threshold cannot express");
  EXPECT_EQ(numeric_split(1, false, 1.0).error(),
            "zero_as_missing split at 1 sends zeros right while values on both sides of zero go the other way, which "
            "a threshold cannot express");
  EXPECT_EQ(numeric_split(2, true, std::nan("")).error(), "threshold is NaN");
  // All three values are at or above FLT_MAX, which is the first one written as a double. Only
  // +inf lies above them, so the swapped form is needed.
  for (const double top : {3.4028234663852886e38, 1e300, std::numeric_limits<double>::infinity()}) {
    // The lowest finite float (bit pattern 0xFF7FFFFF) with exchanged children
    // and the default inverted.
    const NumericSplit s = split(2, false, top);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(s.condition), 0xFF7FFFFFu) << top;
    // Stored direction right with missing type NaN becomes left after the inversion that goes with
    // the swap.
    EXPECT_TRUE(s.default_left) << top;
    EXPECT_TRUE(s.swapped) << top;
  }
}

// The one-tree example: 0.5 goes left (1), 0.6 right (2), NaN left; the
// split condition is the f32 just above 0.5, as any format saves it.
TEST(LightgbmImport, OneTreeExample) {
  const std::string text = Text{}.str();
  auto m = import_lightgbm_text(text);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->objective.name(), "reg:squarederror");
  EXPECT_EQ(m->n_features, 1u);
  EXPECT_EQ(m->base_score, std::vector<float>{0.0f});
  auto margins = predict_margin(*m, column({0.5f, 0.6f, kNaN}), std::nullopt);
  ASSERT_TRUE(margins);
  EXPECT_EQ(margins->values, (std::vector<float>{1.0f, 2.0f, 1.0f}));
  // 0.50000006f is the f32 just above 0.5, as derived in NumericSplitConditions.
  EXPECT_EQ(m->trees()[0].nodes[0].split_cond, 0.50000006f);
  EXPECT_EQ(m->trees()[0].nodes[2].sum_hess, 4.0f);
  // Exporting to the XGBoost JSON document must keep the same condition. The check reads it back
  // as a double and narrows it to float.
  auto doc = xgboost::model_to_value(*m);
  ASSERT_TRUE(doc) << doc.error().display();
  const auto& conditions = (*doc)["learner"]["gradient_booster"]["model"]["trees"][0]["split_conditions"];
  EXPECT_EQ(static_cast<float>(conditions[0].get<double>()), 0.50000006f);
}

TEST(LightgbmImport, LayoutRefusals) {
  const std::string prefix = "model format error: LightGBM model: ";
  struct Case {
    const char* what;
    std::function<void(Text&)> edit;
    std::string message;
  };
  // This key is longer than the 64-byte quote limit, so the expected message keeps only its first
  // 64 bytes.
  const std::string long_key(100, 'k');
  // The byte length of one LF stump block, used to write `tree_sizes` values that are deliberately
  // wrong.
  const std::size_t size = stump_block(0).size();
  const std::vector<Case> cases = {
      {"version 3", [](Text& t) { t.version = "version=v3\n"; }, "model version \"v3\" is not LightGBM 4.x's `v4`"},
      {"version with a space", [](Text& t) { t.version = "version=v4 \n"; },
       "model version \"v4 \" is not LightGBM 4.x's `v4`"},
      {"no version", [](Text& t) { t.version.clear(); }, "model version \"(missing)\" is not LightGBM 4.x's `v4`"},
      {"average_output", [](Text& t) { t.extra_header = "average_output\n"; },
       "`average_output` (random forest, `boosting=rf`) models are not supported: LightGBM averages their trees in "
       "predictions but sums them in raw scores and SHAP values, which no single margin can express"},
      {"unknown header", [](Text& t) { t.extra_header = "boosting=gbdt\n"; }, "unknown header line `boosting=gbdt`"},
      {"long unknown header", [&](Text& t) { t.extra_header = long_key + "\n"; },
       "unknown header line `" + long_key.substr(0, 64) + "`"},
      {"repeated header", [](Text& t) { t.extra_header = "num_class=1\n"; }, "duplicate header key `num_class`"},
      {"tree 2 after tree 0", [](Text& t) { t.blocks.push_back(stump_block(2)); }, "expected `Tree=1`, found `Tree=2`"},
      {"no blank line between blocks",
       [](Text& t) {
         t.blocks[0] = stump_block(0);
         // Removing the two trailing newlines puts block 1's `Tree=1` line directly after tree 0's
         // last key, so it is read as a key of tree 0.
         t.blocks[0].resize(t.blocks[0].size() - 2);
         t.blocks.push_back(stump_block(1));
         t.sizes = false;
       },
       "tree 0: unknown key `Tree`"},
      {"malformed block line", [](Text& t) { t.blocks[0].insert(t.blocks[0].find("num_cat"), "oops\n"); },
       "tree 0: malformed line `oops`"},
      {"repeated block key", [](Text& t) { t.blocks[0].insert(t.blocks[0].find("num_cat"), "num_cat=0\n"); },
       "tree 0: duplicate key `num_cat`"},
      {"no end of trees", [](Text& t) { t.tail.clear(); }, "truncated: no `end of trees` line"},
      {"tree_sizes off by one",
       [&](Text& t) {
         t.sizes = false;
         // The generated `tree_sizes` is turned off and replaced by one that is a single byte
         // short.
         t.extra_header = fmt::format("tree_sizes={}\n", size - 1);
       },
       fmt::format("tree 0 spans {} bytes but `tree_sizes` records {}", size, size - 1)},
      {"tree_sizes too long",
       [&](Text& t) {
         t.sizes = false;
         // A second entry is listed for a model that has one tree.
         t.extra_header = fmt::format("tree_sizes={} 5\n", size);
       },
       "`tree_sizes` lists more than the 1 trees"},
      {"tree_sizes too short",
       [](Text& t) {
         t.sizes = false;
         // A list holding only a space names no tree at all.
         t.extra_header = "tree_sizes= \n";
       },
       "`tree_sizes` does not list the 1 trees"},
      {"feature names", [](Text& t) { t.features = "max_feature_idx=1\nfeature_names=x\nfeature_infos=a b\n"; },
       "`feature_names` lists 1 features, `max_feature_idx` implies 2"},
      {"no feature infos", [](Text& t) { t.features = "max_feature_idx=0\nfeature_names=x\n"; },
       "missing header key `feature_infos`"},
      {"max_feature_idx", [](Text& t) { t.features = "max_feature_idx=x\nfeature_names=x\nfeature_infos=a\n"; },
       "invalid `max_feature_idx` value `x`"},
      {"no trees", [](Text& t) { t.blocks.clear(); }, "0 trees do not hold one whole iteration of 1 trees"},
      {"two outputs",
       [](Text& t) {
         t.per_iteration = "num_tree_per_iteration=2\n";
         t.blocks.push_back(stump_block(1));
       },
       "`num_tree_per_iteration` 2 does not match the 1 outputs of objective `regression`"},
      {"tree error", [](Text& t) { t.blocks[0].replace(t.blocks[0].find("leaf_value=1 2"), 14, "leaf_value=1 x"); },
       "tree 0: `leaf_value` holds an invalid entry `x`"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh valid Text, so the only fault in its input is the one its edit
    // makes.
    Text t;
    c.edit(t);
    EXPECT_EQ(import_error(t.str()), prefix + c.message) << c.what;
  }
  // Leading spaces before `tree` and a trailing space after it are not trimmed from the first
  // line, so both texts are refused.
  EXPECT_EQ(import_error("\n  tree\n"), prefix + "not a LightGBM text model (the first line is not `tree`)");
  EXPECT_EQ(import_error("tree \n"), prefix + "not a LightGBM text model (the first line is not `tree`)");
}

TEST(LightgbmImport, LayoutVariants) {
  // Leading blank lines (carriage returns too) and CRLF line ends read as LF.
  Text t;
  t.sizes = false;
  // The text starts with a CR blank line and an LF blank line. The loop then puts a CR before
  // every LF.
  std::string crlf = "\r\n\n";
  for (const char ch : t.str()) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  // On failure, the stream operator prints the import error for diagnosis.
  EXPECT_TRUE(import_lightgbm_text(crlf)) << import_error(crlf);
  Text sized;
  std::string sized_crlf;
  for (const char ch : sized.str()) {
    if (ch == '\n') sized_crlf += '\r';
    sized_crlf += ch;
  }
  const std::string lf_block = stump_block(0);
  // Each block line gains one CR byte, so a block spans its LF size plus its line count. The
  // recorded sizes stay the LF ones.
  const std::size_t lines = static_cast<std::size_t>(std::count(lf_block.begin(), lf_block.end(), '\n'));
  EXPECT_EQ(import_error(sized_crlf),
            fmt::format("model format error: LightGBM model: tree 0 spans {} bytes but `tree_sizes` records {} (the "
                        "file has CRLF line ends; LightGBM writes LF)",
                        lf_block.size() + lines, lf_block.size()));

  // Without num_tree_per_iteration the class count gives the trees per iteration.
  Text multi;
  multi.num_class = "num_class=2\n";
  // With `num_tree_per_iteration` absent, the two blocks form one iteration only if `num_class` 2
  // supplies the count.
  multi.per_iteration.clear();
  multi.objective = "objective=multiclass num_class:2\n";
  multi.blocks = {stump_block(0), stump_block(1)};
  auto m = import_lightgbm_text(multi.str());
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->n_outputs, 2u);
  EXPECT_EQ(m->base_score, std::vector<float>(2, 0.0f));
  // The objective's num_class:2 now contradicts the header's `num_class`, and the header value is
  // named in the message.
  multi.num_class = "num_class=1\n";
  EXPECT_EQ(import_error(multi.str()),
            "model format error: LightGBM model: objective `multiclass num_class:2` does not match `num_class` 1");

  // A quote ends before a character that its 64th byte would cut.
  Text accent;
  // 63 ASCII bytes followed by the two-byte é: a 64-byte cut would split é, so the quote stops
  // after the 63 bytes.
  accent.extra_header = std::string(63, 'a') + "\xc3\xa9" + "\n";
  EXPECT_EQ(import_error(accent.str()),
            "model format error: LightGBM model: unknown header line `" + std::string(63, 'a') + "`");
}

TEST(LightgbmImport, ParameterSection) {
  Text t;
  // The tail has no alpha parameter, so the quantile level falls back to 0.9.
  t.objective = "objective=quantile\n";
  auto m = import_lightgbm_text(t.str());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->objective.objective()->get<objective::Quantiles>()->levels, std::vector<double>{0.9});
  // Parameter lines count only inside the section.
  t.tail = "end of trees\n[alpha: 0.1]\nparameters:\nalpha: 0.2\n[alpha: 0.5]\nend of parameters\n[alpha: 0.7]\n";
  m = import_lightgbm_text(t.str());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->objective.objective()->get<objective::Quantiles>()->levels, std::vector<double>{0.5});
  t.tail = "end of trees\nparameters:\n[alpha: abc]\nend of parameters\n";
  EXPECT_EQ(import_error(t.str()), "model format error: LightGBM model: invalid parameter `alpha` value `abc`");
  t.tail = "end of trees\nparameters:\n[alpha: 1.5]\nend of parameters\n";
  // Only the message prefix is pinned. Out-of-range alpha is reported under the name
  // `quantile_alpha`.
  EXPECT_EQ(import_error(t.str()).find("model format error: LightGBM model: objective `quantile`: invalid parameter "
                                       "`quantile_alpha`"),
            0u)
      << import_error(t.str());
}

TEST(LightgbmObjectives, Mapping) {
  struct Case {
    const char* line;
    std::uint64_t num_class;
    const char* objective;
    std::uint64_t outputs, targets;
  };
  // Each entry gives the objective line, `num_class`, the expected objective name, and the counts
  // of outputs and targets. multiclassova gives three outputs and three targets, while multiclass
  // gives three outputs and one target.
  const Case cases[] = {
      {"regression", 1, "reg:squarederror", 1, 1},
      {"fair", 1, "reg:squarederror", 1, 1},
      {"regression_l1", 1, "reg:absoluteerror", 1, 1},
      {"mape", 1, "reg:absoluteerror", 1, 1},
      {"huber", 1, "reg:pseudohubererror", 1, 1},
      {"quantile", 1, "reg:quantileerror", 1, 1},
      {"poisson", 1, "count:poisson", 1, 1},
      {"gamma", 1, "reg:gamma", 1, 1},
      {"tweedie", 1, "reg:tweedie", 1, 1},
      {"binary sigmoid:1", 1, "binary:logistic", 1, 1},
      {"multiclass num_class:3", 3, "multi:softprob", 3, 1},
      {"multiclassova num_class:3 sigmoid:1", 3, "binary:logistic", 3, 3},
      {"cross_entropy", 1, "reg:logistic", 1, 1},
      {"lambdarank", 1, "rank:ndcg", 1, 1},
      {"rank_xendcg", 1, "rank:ndcg", 1, 1},
  };
  const Parameters none;
  for (const auto& c : cases) {
    auto mapped = map_objective(c.line, c.num_class, none);
    ASSERT_TRUE(mapped) << c.line << ": " << mapped.error().display();
    EXPECT_EQ(mapped->objective.name(), c.objective) << c.line;
    EXPECT_EQ(mapped->n_outputs, c.outputs) << c.line;
    EXPECT_EQ(mapped->n_targets, c.targets) << c.line;
    // Only poisson sets `max_delta_step`, to 0.7. Every other mapping leaves it at 0.
    EXPECT_EQ(mapped->max_delta_step, std::string_view(c.line) == "poisson" ? 0.7 : 0.0) << c.line;
  }
  const Parameters tweedie{{"tweedie_variance_power", "1.2"}};
  // The Tweedie variance power comes from the parameter section, not from the objective line.
  EXPECT_EQ(map_objective("tweedie", 1, tweedie)->objective.get<objective::Tweedie>()->variance_power, 1.2);

  const std::string prefix = "model format error: LightGBM model: ";
  // std::nullopt stands for a model with no objective line. The blank line "   " maps to an empty
  // objective name in the message.
  const std::pair<std::optional<std::string_view>, std::string> refusals[] = {
      {std::nullopt, "the model has no objective (trained with a custom objective); kelvara cannot tell its "
                     "prediction transform"},
      {"regression sqrt", "objective `regression sqrt` uses `reg_sqrt`, whose transform `sign(x) * x^2` no kelvara "
                          "objective applies"},
      {"binary sigmoid:2", "objective `binary sigmoid:2`: `sigmoid` 2 scales the logistic transform, which kelvara's "
                           "logistic objectives fix at 1"},
      {"binary", "objective `binary` has no `sigmoid`"},
      {"binary sigmoid:1 num_class:1", "objective `binary sigmoid:1 num_class:1` with `num_class` 1"},
      {"regression sigmoid:1", "objective `regression sigmoid:1` has an unknown option `sigmoid`"},
      {"regression extra", "objective `regression extra` has an unknown option `extra`"},
      {"regression_l2", "unsupported objective `regression_l2`"},
      {"   ", "unsupported objective ``"},
      {"cross_entropy_lambda", "objective `cross_entropy_lambda` predicts `log(1 + exp(x))`, a transform no kelvara "
                               "objective applies"},
  };
  for (const auto& [line, message] : refusals) {
    auto mapped = map_objective(line, 1, none);
    ASSERT_FALSE(mapped) << message;
    EXPECT_EQ(mapped.error().display(), prefix + message);
  }
  // The objective line's num_class:3 disagrees with the header value 4, which is refused.
  EXPECT_EQ(map_objective("multiclass num_class:3", 4, none).error().display(),
            prefix + "objective `multiclass num_class:3` does not match `num_class` 4");
}

TreeFields fields(const std::string& block) {
  TreeFields out;
  std::size_t start = 0;
  // Splits the block on LF. A last line without LF is still read because end falls back to the
  // block size, and blank lines are skipped.
  while (start < block.size()) {
    const std::size_t end = block.find('\n', start);
    const std::string_view line(block.data() + start, (end == std::string::npos ? block.size() : end) - start);
    if (!line.empty()) {
      // Every line of the test blocks must be accepted. A rejected line fails the test here rather
      // than showing up later as a missing key.
      EXPECT_TRUE(out.add(line)) << line;
    }
    start = end == std::string::npos ? block.size() : end + 1;
  }
  return out;
}

// The default of two features covers kThreeLeaves, which splits on features 0 and 1.
std::string convert_error(const std::string& block, std::uint64_t n_features = 2) {
  auto t = convert_tree(fields(block), n_features);
  return t ? std::string("converted") : t.error();
}

// A three-leaf tree: node 0 splits on feature 1 (categorical, set 0), node 1
// on feature 0.
const std::string kThreeLeaves =
    "num_leaves=3\nnum_cat=1\nsplit_feature=1 0\nthreshold=0 0.25\ndecision_type=1 2\nleft_child=-1 -2\n"
    "right_child=1 -3\nleaf_value=1 2 3\nleaf_count=1 2 3\ninternal_count=6 5\ncat_boundaries=0 1\n"
    "cat_threshold=5\n";

std::string with(std::string block, std::string_view key, std::string_view value) {
  // The key is matched at its first occurrence of "key=". A key must not first appear as the tail
  // of an earlier key: "threshold=" comes before "cat_threshold=" in kThreeLeaves, so it matches
  // the right line.
  const std::size_t at = block.find(std::string(key) + "=");
  const std::size_t end = block.find('\n', at);
  // Replaces only the value up to the line's end, keeping the key and the newline.
  return block.replace(at, end - at, std::string(key) + "=" + std::string(value));
}

TEST(LightgbmTrees, Conversion) {
  auto t = convert_tree(fields(kThreeLeaves), 2);
  ASSERT_TRUE(t) << t.error();
  // Two internal nodes come first, then the three leaves at nodes 2 to 4.
  ASSERT_EQ(t->nodes.size(), 5u);
  // The word 0x5 lists categories 0 and 2, which go left; missing goes right.
  const tree::Node& root = t->nodes[0];
  EXPECT_TRUE(root.is_categorical);
  EXPECT_FALSE(root.default_left);
  EXPECT_EQ(std::vector<std::uint32_t>(t->categories.begin() + root.cat_begin, t->categories.begin() + root.cat_end),
            (std::vector<std::uint32_t>{0, 2}));
  // A negative child reference -1 means leaf 0, which becomes node (3 - 1) + 0 = 2.
  EXPECT_EQ(root.left, 2);   // leaf 0
  EXPECT_EQ(root.right, 1);  // internal node 1
  // The references -2 and -3 are leaves 1 and 2, which are nodes 3 and 4.
  EXPECT_EQ(t->nodes[1].left, 3);
  EXPECT_EQ(t->nodes[1].right, 4);
  // The root's internal_count 6 becomes its sum_hess, and leaf 2's leaf_count 3 becomes the
  // sum_hess of node 4.
  EXPECT_EQ(t->nodes[0].sum_hess, 6.0f);
  EXPECT_EQ(t->nodes[4].leaf_value, 3.0f);
  EXPECT_EQ(t->nodes[4].sum_hess, 3.0f);

  // A one-leaf tree reads no split field.
  auto single = convert_tree(fields("num_leaves=1\nnum_cat=0\nleaf_value=0.25\n"), 1);
  ASSERT_TRUE(single) << single.error();
  ASSERT_EQ(single->nodes.size(), 1u);
  EXPECT_EQ(single->nodes[0].leaf_value, 0.25f);

  struct Case {
    std::string block;
    std::string message;
  };
  const Case cases[] = {
      {"num_cat=0\nleaf_value=1\n", "missing `num_leaves`"},
      {"num_leaves=0\nnum_cat=0\n", "`num_leaves` is 0"},
      {"num_leaves=1\nnum_cat=0\n", "missing `leaf_value`"},
      {"num_leaves=2\nnum_cat=0\nleaf_value=1\n", "`leaf_value` has 1 entries, expected 2"},
      {"num_leaves=1\nleaf_value=1\n", "missing `num_cat`"},
      {with(kThreeLeaves, "leaf_count", "1 -2 3"), "`leaf_count` holds a negative count"},
      {with(kThreeLeaves, "split_feature", "1 2"), "node 1: split feature 2 is out of range"},
      {with(kThreeLeaves, "decision_type", "1 16"), "node 1: unknown decision_type 16"},
      {with(kThreeLeaves, "decision_type", "1 -1"), "node 1: unknown decision_type -1"},
      {with(kThreeLeaves, "decision_type", "1 12"), "node 1: unknown missing type 3"},
      {with(kThreeLeaves, "left_child", "-1 -4"), "node 1: child reference -4 is out of range"},
      {with(kThreeLeaves, "right_child", "2 -3"), "node 0: child reference 2 is out of range"},
      {with(kThreeLeaves, "threshold", "1.5 0.25"), "node 0: categorical threshold 1.5 names no category set"},
      {with(with(kThreeLeaves, "decision_type", "1 1"), "threshold", "0 0"),
       "node 1: category set 0 is used by two splits"},
      {with(kThreeLeaves, "cat_threshold", "0"), "node 0: category set 0 is empty"},
      {with(kThreeLeaves, "cat_boundaries", "1 1"), "`cat_boundaries` does not ascend from 0"},
      {with(kThreeLeaves, "num_cat", "18446744073709551615"), "`num_cat` overflows"},
      {with(kThreeLeaves, "leaf_value", "1 1e39 3"), "leaf 1 value 1000000000000000000000000000000000000000 is not "
                                                     "a finite 32-bit float"},
      {kThreeLeaves + "is_linear=2\n", "`is_linear` is 2"},
  };
  // Each case changes kThreeLeaves in one key, or strips the required keys. Examples:
  // decision_type 12 gives missing type (12 >> 2) & 3 = 3; left_child -4 names leaf 3 of 3;
  // right_child 2 names a third internal node where only two exist.
  for (const auto& c : cases) EXPECT_EQ(convert_error(c.block), c.message) << c.block;
  // Missing type zero with zeros sent left at a negative threshold.
  EXPECT_EQ(convert_error(with(with(kThreeLeaves, "decision_type", "1 6"), "threshold", "0 -1")),
            "node 1: zero_as_missing split at -1 sends zeros left while values on both sides of zero go the other way, "
            "which a threshold cannot express");
  // decision_type 9 is categorical with missing type 2.
  EXPECT_EQ(convert_error(with(kThreeLeaves, "decision_type", "9 2")), "converted");
}

TEST(LightgbmTrees, LinearLeaves) {
  // All term counts 0: the constants alone, no feature or coefficient lists.
  const std::string constants = kThreeLeaves + "is_linear=1\nleaf_const=0.5 1.5 2.5\nnum_features=0 0 0\n";
  auto t = convert_tree(fields(constants), 2);
  ASSERT_TRUE(t) << t.error();
  ASSERT_TRUE(t->linear);
  // offsets has one entry per node plus one. With zero terms everywhere, every range is empty.
  EXPECT_EQ(t->linear->offsets, (std::vector<std::uint32_t>{0, 0, 0, 0, 0, 0}));
  // Internal nodes 0 and 1 get intercept 0. The leaves at nodes 2 to 4 take the leaf_const values
  // in order.
  EXPECT_EQ(t->linear->intercepts, (std::vector<double>{0.0, 0.0, 0.5, 1.5, 2.5}));

  // The term counts 1, 0 and 2 split the three features and coefficients in order: feature 0 with
  // coefficient 2 for leaf 0, nothing for leaf 1, and features 1 and 0 with coefficients -1 and
  // 0.5 for leaf 2. The double spaces are accepted.
  const std::string terms = kThreeLeaves +
                            "is_linear=1\nleaf_const=0.5 1.5 2.5\nnum_features=1 0 2\nleaf_features=0  1 0\n"
                            "leaf_coeff=2  -1 0.5\n";
  t = convert_tree(fields(terms), 2);
  ASSERT_TRUE(t) << t.error();
  // The offsets are running totals over nodes. Node 2 adds one term (0 to 1), node 3 adds none,
  // and node 4 adds two (1 to 3).
  EXPECT_EQ(t->linear->offsets, (std::vector<std::uint32_t>{0, 0, 0, 1, 1, 3}));
  EXPECT_EQ(t->linear->features, (std::vector<std::uint32_t>{0, 1, 0}));
  EXPECT_EQ(t->linear->coeffs, (std::vector<double>{2.0, -1.0, 0.5}));

  // Feature 2 is out of range for the two features passed by convert_error.
  EXPECT_EQ(convert_error(with(terms, "leaf_features", "0 2 0")), "linear leaf feature 2 is out of range");
  EXPECT_EQ(convert_error(with(terms, "leaf_coeff", "2 inf 0.5")), "a linear leaf coefficient is not finite");
  EXPECT_EQ(convert_error(with(terms, "leaf_coeff", "2 1")), "`leaf_coeff` has 2 entries, expected 3");
  // Nonzero term counts require `leaf_features` even when `leaf_coeff` is present.
  EXPECT_EQ(convert_error(kThreeLeaves + "is_linear=1\nnum_features=1 0 0\nleaf_coeff=1\n"), "missing `leaf_features`");
}

// Random edits of real model texts: every outcome is a checked model or a
// model-format error.
TEST(LightgbmImport, CorruptedTextsNeverCrash) {
  // A fixed seed makes every run apply the same edits, so a failure can be reproduced.
  std::mt19937_64 rng(20261214);
  std::vector<std::string> seeds;
  for (const char* name : {"regression", "multiclass", "categorical", "linear_tree", "missing_zero"}) {
    seeds.push_back(testing::read_text(std::string("lightgbm/") + name + ".txt"));
  }
  const std::string tokens[] = {"-1",  "0",   "1",    "2",          "3",
                                "7",   "15",  "16",   "-2",         "1e300",
                                "nan", "inf", "-inf", "4294967296", "18446744073709551615",
                                "x",   "",    " ",    "0.5",        "1 2",
                                "=",   "\r"};
  // Draws an index in [0, n) by taking rng() modulo n.
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::size_t imported = 0;
  for (int iter = 0; iter < 3000; ++iter) {
    std::string text = seeds[pick(seeds.size())];
    // Each text gets one to three edits before import.
    for (int e = 0, edits = 1 + static_cast<int>(pick(3)); e < edits; ++e) {
      const std::size_t at = pick(text.size());
      switch (pick(4)) {
        case 0: {  // replace the value of the line holding `at`
          // If no newline precedes at, rfind returns npos and npos + 1 wraps to 0, the start of
          // the text. The '=' found may belong to a later line.
          const std::size_t eq = text.find('=', text.rfind('\n', at) + 1);
          const std::size_t end = text.find('\n', eq);
          // Edits that find no '=' or no following newline leave the text unchanged.
          if (eq == std::string::npos || end == std::string::npos) break;
          text.replace(eq + 1, end - eq - 1, tokens[pick(std::size(tokens))]);
          break;
        }
        case 1: {  // drop a line
          // Erases from the newline before at up to the next one. This removes one line and keeps
          // a single separator. The first and last lines are never dropped.
          const std::size_t begin = text.rfind('\n', at);
          const std::size_t end = text.find('\n', at);
          if (begin == std::string::npos || end == std::string::npos) break;
          text.erase(begin, end - begin);
          break;
        }
        case 2: text.insert(at, tokens[pick(std::size(tokens))]); break;
        // Removes 1 to 8 bytes. erase clamps the count at the end of the text.
        default: text.erase(at, 1 + pick(8)); break;
      }
    }
    auto m = import_lightgbm_text(text);
    if (!m) {
      // Every refusal must have the malformed-model kind, whatever the edit broke.
      EXPECT_EQ(m.error().kind(), error::Kind::MalformedModel) << m.error().display();
      continue;
    }
    ++imported;
    // An accepted text must still produce a model that passes its own structure check.
    EXPECT_TRUE(m->validate_structure());
  }
  // More than 50 of the 3000 edited texts must import, so the structure check runs on a useful
  // number of models.
  EXPECT_GT(imported, 50u);  // the edits do not all break the text
}

}  // namespace
}  // namespace kelvara::model::lightgbm
