// Models this library writes for XGBoost, kept as files: the exporter must
// still write them byte for byte, in XGBoost's node numbering, and our
// predictions for their rows (margins, values, contributions, leaf ids before
// the export and the trees it renumbers) are recorded beside them.
// tests/tools/check_xgboost_exports.py loads the same files into the real
// XGBoost and compares its predictions with ours, on the recorded rows and on
// rows drawn around every split.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "config/json_text.hpp"
#include "model/io/lightgbm/import.hpp"
#include "model/io/xgboost/document.hpp"
#include "model/io/xgboost/node_order.hpp"
#include "model/predict/predict.hpp"
#include "model/shap/shap.hpp"
#include "model/shrinkage.hpp"
#include "model_fixtures.hpp"
#include "peer_fixtures.hpp"
#include "rng/splitmix.hpp"
#include "training/api.hpp"
#include "training_fixtures.hpp"
#include "xgboost_numbering.hpp"

namespace kelvara::model::xgboost {
namespace {

struct ExportCase {
  std::string file;  // under tests/data/xgboost/exports
  BoostedModel model;
  std::vector<float> rows;
  std::size_t n_cols = 0;
  std::vector<std::int64_t> xgboost_leaf;  // XGBoost's leaf ids, for its own models
  bool keeps_ids = false;                  // no tree is renumbered on export
};

ExportCase with_rows(std::string file, BoostedModel model, std::string_view manifest, std::string_view name) {
  const auto cases = config::read_json(testing::read_text(manifest));
  EXPECT_TRUE(cases);
  const testing::PeerCase c = testing::peer_case((*cases)["cases"][std::string(name)]);
  const bool from_xgboost = manifest.starts_with("xgboost/");
  return {std::move(file), std::move(model), c.rows, c.n_cols, from_xgboost ? c.leaf : std::vector<std::int64_t>(),
          from_xgboost};
}

BoostedModel imported_xgboost(std::string_view name) {
  auto m = import_xgboost_json(testing::read_text("xgboost/" + std::string(name) + ".json"));
  EXPECT_TRUE(m) << name;
  return m ? std::move(*m) : BoostedModel();
}

BoostedModel imported_lightgbm(std::string_view name) {
  auto m = lightgbm::import_lightgbm_text(testing::read_text("lightgbm/" + std::string(name) + ".txt"));
  EXPECT_TRUE(m) << name;
  return m ? std::move(*m) : BoostedModel();
}

// 3,000 rows of four columns: 0, 1 and 3 uniform in [-1, 1) with about one
// cell in twenty missing, 2 a category of 20 (typed categorical, or plain
// numbers). The label follows the category's membership in {1, 4, 6, 9, 13, 17}
// and columns 0 and 1.
data::DMatrix four_columns(bool categorical) {
  constexpr std::size_t n = 3000, cols = 4;
  std::vector<float> x(n * cols), y(n);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      const std::uint64_t w = rng::splitmix64(r * cols + c);
      float v = c == 2 ? static_cast<float>(w % 20) : 2.0f * rng::unit_f32(w) - 1.0f;
      if (c != 2 && rng::mix64(w) % 20 == 0) v = std::numeric_limits<float>::quiet_NaN();
      x[r * cols + c] = v;
    }
    const float code = x[r * cols + 2];
    const bool listed = code == 1 || code == 4 || code == 6 || code == 9 || code == 13 || code == 17;
    const float x0 = std::isnan(x[r * cols]) ? 0.0f : x[r * cols];
    const float x1 = std::isnan(x[r * cols + 1]) ? 0.0f : x[r * cols + 1];
    y[r] = (listed ? 2.0f : -1.0f) + x0 - 0.5f * x1 * x1;
  }
  data::DMatrix d = training::testing::labelled(std::move(x), n, cols, std::move(y));
  if (!categorical) return d;
  return *std::move(d).with_feature_types(std::vector<std::uint8_t>{0, 0, data::kCategorical, 0});
}

// A model of our own trainer on four_columns, with its first 12 rows.
ExportCase trained(std::string file, const nlohmann::json& flat, std::uint64_t rounds, bool categorical = true) {
  const data::DMatrix d = four_columns(categorical);
  const config::TrainingParams p = training::testing::params(flat);
  auto r = training::Trainer(p, d, rounds).train();
  EXPECT_TRUE(r) << file << ": " << (r ? "" : r.error().display());
  std::vector<float> rows;
  for (std::size_t i = 0; i < 12; ++i) {
    for (std::size_t c = 0; c < 4; ++c) rows.push_back(d.get(i, c).value_or(std::numeric_limits<float>::quiet_NaN()));
  }
  return {std::move(file), r ? std::move(r->model) : BoostedModel(), std::move(rows), 4};
}

std::vector<ExportCase> export_cases() {
  std::vector<ExportCase> out;
  // Models of the other peer, and of XGBoost itself, written back.
  for (const auto& [name, form] : {std::pair{"categorical", ".json"},
                                   {"multiclass", ".ubj"},
                                   {"binary", ".json"},
                                   {"missing_zero", ".ubj"},
                                   {"many_leaves", ".ubj"}}) {
    out.push_back(
        with_rows(std::string("lightgbm_") + name + form, imported_lightgbm(name), "lightgbm/cases.json", name));
  }
  for (const auto& [name, form] : {std::pair{"multi_parallel", ".ubj"},
                                   {"vector_leaf", ".json"},
                                   {"quantile_three", ".ubj"},
                                   {"survival_aft", ".json"},
                                   {"count_poisson", ".ubj"},
                                   {"categorical", ".json"},
                                   {"rank_ndcg", ".ubj"},
                                   {"lossguide", ".json"},
                                   {"exact_gamma", ".json"},
                                   {"pruned_update", ".ubj"}}) {
    out.push_back(with_rows(std::string("xgboost_") + name + form, imported_xgboost(name), "xgboost/cases.json", name));
  }
  // Our own trees: categorical splits, whose children trade places in the
  // document (renumbered), and loss-guided growth, which numbers nodes as it
  // expands them (kept where no split is categorical).
  const nlohmann::json lossguide = {
      {"grow_policy", "lossguide"}, {"max_leaves", 12}, {"max_depth", 0}, {"tree_method", "hist"}, {"eta", 0.5}};
  out.push_back(trained("trained_categorical.json", {{"max_depth", 2}, {"tree_method", "hist"}}, 1));
  out.push_back(trained("trained_lossguide.ubj", lossguide, 4));
  out.push_back(trained("trained_lossguide_numeric.json", lossguide, 3, false));
  out.back().keeps_ids = true;
  // Hand-built layouts: a best iteration, shrinkage and tree weights folded
  // into the leaves, a zero logistic margin.
  const std::vector<float> rows = {
      0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.25f, 0.75f, std::numeric_limits<float>::quiet_NaN()};
  BoostedModel best = testing::scalar_model(3, 1, 2);
  best.best_iteration = 1;
  out.push_back({"best_iteration.json", std::move(best), rows, 3});

  BoostedModel shrunk = testing::scalar_model(3);
  shrunk.shrinkage = Shrinkage{{1.0, 0.5, 0.25}, {0.5f}};
  const ShrinkageScaling scaling = shrunk.shrinkage->scaling(3, 1);
  shrunk.tree_weights = TreeWeights(scaling.scales);
  shrunk.base_score = scaling.intercepts;
  out.push_back({"shrunk.ubj", std::move(shrunk), rows, 3});

  BoostedModel weighted = testing::scalar_model(3);
  weighted.tree_weights = TreeWeights({1.0f, 0.5f, 0.25f});
  out.push_back({"weighted.json", std::move(weighted), rows, 3});

  BoostedModel logistic = testing::scalar_model(2);
  logistic.objective = testing::objective_named("binary:logistic");
  logistic.base_score = {0.0f};
  out.push_back({"logistic.json", std::move(logistic), rows, 3});
  return out;
}

nlohmann::json f32_json(std::span<const float> values) {
  nlohmann::json out = nlohmann::json::array();
  for (const float v : values)
    out.push_back(std::isnan(v) ? nlohmann::json(nullptr) : nlohmann::json(static_cast<double>(v)));
  return out;
}

// Leaf ids (rows x trees) before and after an export: equal in every tree
// but those renumbered, where each old id maps to one new id and back.
void expect_same_leaves(const LeafArray& before, const LeafArray& after, std::span<const std::size_t> renumbered,
                        const std::string& what) {
  ASSERT_EQ(before.trees, after.trees) << what;
  ASSERT_EQ(before.ids.size(), after.ids.size()) << what;
  for (std::size_t t = 0; t < before.trees; ++t) {
    const bool kept = std::ranges::find(renumbered, t) == renumbered.end();
    std::map<std::uint32_t, std::uint32_t> new_of_old, old_of_new;
    for (std::size_t r = 0; r < before.rows; ++r) {
      const std::uint32_t old_id = before.ids[r * before.trees + t], new_id = after.ids[r * after.trees + t];
      const std::string where = what + " tree " + std::to_string(t) + " row " + std::to_string(r);
      if (kept) EXPECT_EQ(new_id, old_id) << where;
      EXPECT_EQ(new_of_old.emplace(old_id, new_id).first->second, new_id) << where;
      EXPECT_EQ(old_of_new.emplace(new_id, old_id).first->second, old_id) << where;
    }
  }
}

TEST(XgboostExports, MatchCommittedFiles) {
  const std::string dir = "xgboost/exports/";
  const std::filesystem::path fresh = std::filesystem::path(::testing::TempDir()) / "kelvara_xgboost_exports";
  const auto committed_manifest = config::read_json(testing::read_text(dir + "cases.json"));
  nlohmann::json manifest = nlohmann::json::object();
  bool same = committed_manifest.has_value();
  for (ExportCase& c : export_cases()) {
    ASSERT_TRUE(c.model.validate_structure()) << c.file;
    const bool ubjson = c.file.ends_with(".ubj");
    auto bytes = ubjson ? export_xgboost_ubjson(c.model) : export_xgboost_json(c.model);
    ASSERT_TRUE(bytes) << c.file << ": " << bytes.error().display();
    const data::DMatrix x = *data::DMatrix::from_dense_vec(c.rows, c.rows.size() / c.n_cols, c.n_cols);
    auto margins = predict_margin(c.model, x, std::nullopt);
    ASSERT_TRUE(margins);
    const PredictionArray values =
        transform_model_margins(c.model.objective, c.model.n_targets, *margins, c.model.max_delta_step);
    nlohmann::json rows = nlohmann::json::array();
    for (std::size_t r = 0; r < c.rows.size(); r += c.n_cols) {
      rows.push_back(f32_json(std::span<const float>(c.rows).subspan(r, c.n_cols)));
    }
    // Leaf ids of the model as it stands (XGBoost's own for its models), and
    // the trees the export has to renumber.
    auto leaves = predict_leaf(c.model, x, std::nullopt);
    ASSERT_TRUE(leaves) << c.file;
    if (!c.xgboost_leaf.empty()) {
      EXPECT_EQ(std::vector<std::int64_t>(leaves->ids.begin(), leaves->ids.end()), c.xgboost_leaf) << c.file;
    }
    std::vector<std::size_t> renumbered;
    for (std::size_t t = 0; t < leaves->trees; ++t) {
      if (!keeps_xgboost_numbering(c.model.trees()[t])) renumbered.push_back(t);
    }
    if (c.keeps_ids) EXPECT_TRUE(renumbered.empty()) << c.file;
    nlohmann::json entry = {{"rows", rows},
                            {"margin", f32_json(margins->values)},
                            {"value", f32_json(values.values)},
                            {"leaf", leaves->ids},
                            {"renumbered", renumbered}};
    auto contribs = predict_contribs(c.model, x, std::nullopt);
    if (contribs) entry["contrib"] = f32_json(contribs->values);
    if (*bytes != testing::read_bytes(dir + c.file) ||
        !(committed_manifest && config::same_json((*committed_manifest)[c.file], entry))) {
      same = false;
      std::filesystem::create_directories(fresh);
      std::ofstream(fresh / c.file, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    }
    // Read back, an export predicts what the model did, with the same leaf ids
    // in every tree it kept and one new id per old one in those it renumbered.
    auto back = ubjson ? import_xgboost_ubjson(*bytes) : import_xgboost_json(std::string(bytes->begin(), bytes->end()));
    ASSERT_TRUE(back) << c.file << ": " << back.error().display();
    testing::expect_f32_close(predict_margin(*back, x, std::nullopt)->values, margins->values, 4.0f, c.file);
    auto back_leaves = predict_leaf(*back, x, std::nullopt);
    ASSERT_TRUE(back_leaves) << c.file;
    expect_same_leaves(*leaves, *back_leaves, renumbered, c.file);
    if (contribs) {
      auto back_contribs = predict_contribs(*back, x, std::nullopt);
      ASSERT_TRUE(back_contribs) << c.file;
      float scale = 1.0f;
      for (const float v : contribs->values) scale = std::max(scale, std::fabs(v));
      testing::expect_f32_close(back_contribs->values, contribs->values, 4.0f * scale, c.file + " contrib");
    }
    // Every tree of the document is in XGBoost's numbering.
    auto text = export_xgboost_json(c.model);
    ASSERT_TRUE(text);
    const auto document =
        config::read_json(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
    ASSERT_TRUE(document);
    const nlohmann::json& trees = (*document)["learner"]["gradient_booster"]["model"]["trees"];
    for (std::size_t t = 0; t < trees.size(); ++t) {
      testing::expect_xgboost_numbering(trees[t], c.file + " tree " + std::to_string(t));
    }
    manifest[c.file] = std::move(entry);
  }
  if (!same) {
    std::filesystem::create_directories(fresh);
    std::ofstream(fresh / "cases.json") << manifest.dump(1) << "\n";
    FAIL() << "the exports differ from tests/data/xgboost/exports; if the change is meant, copy " << fresh.string()
           << "/* there and run tests/tools/check_xgboost_exports.py";
  }
}

}  // namespace
}  // namespace kelvara::model::xgboost
