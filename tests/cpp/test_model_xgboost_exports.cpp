// Models this library writes for XGBoost, kept as files: the exporter must
// still write them byte for byte, and our predictions for their rows are
// recorded beside them. tests/tools/check_xgboost_exports.py loads the same
// files into the real XGBoost and compares its predictions with ours.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "config/json_text.hpp"
#include "model/io/lightgbm/import.hpp"
#include "model/io/xgboost/document.hpp"
#include "model/predict/predict.hpp"
#include "model/shrinkage.hpp"
#include "model_fixtures.hpp"
#include "peer_fixtures.hpp"

namespace kelvara::model::xgboost {
namespace {

// One export case: the file name, whose extension picks JSON or UBJSON, the model to write, and
// its input rows flattened row by row with n_cols values per row.
struct ExportCase {
  std::string file;  // under tests/data/xgboost/exports
  BoostedModel model;
  std::vector<float> rows;
  std::size_t n_cols = 0;
};

// Pairs a model with the rows and column count that the peer's manifest records under the given
// case name, so the export is checked against the same inputs the peer case used.
ExportCase with_rows(std::string file, BoostedModel model, std::string_view manifest, std::string_view name) {
  const auto cases = config::read_json(testing::read_text(manifest));
  EXPECT_TRUE(cases);
  const testing::PeerCase c = testing::peer_case((*cases)["cases"][std::string(name)]);
  return {std::move(file), std::move(model), c.rows, c.n_cols};
}

// Imports an XGBoost fixture; on failure it records a test failure and returns a default model, so
// export_cases still builds every case.
BoostedModel imported_xgboost(std::string_view name) {
  auto m = import_xgboost_json(testing::read_text("xgboost/" + std::string(name) + ".json"));
  EXPECT_TRUE(m) << name;
  return m ? std::move(*m) : BoostedModel();
}

// Same as imported_xgboost but reads a LightGBM text model, which the test then writes back in
// XGBoost form.
BoostedModel imported_lightgbm(std::string_view name) {
  auto m = lightgbm::import_lightgbm_text(testing::read_text("lightgbm/" + std::string(name) + ".txt"));
  EXPECT_TRUE(m) << name;
  return m ? std::move(*m) : BoostedModel();
}

std::vector<ExportCase> export_cases() {
  std::vector<ExportCase> out;
  // Models of the other peer, and of XGBoost itself, written back.
  for (const auto& [name, form] : {std::pair{"categorical", ".json"}, {"multiclass", ".ubj"}, {"binary", ".json"},
                                   {"missing_zero", ".ubj"}}) {
    // The name joins the source peer, the case name and the extension; the extension alone decides
    // which exporter runs below.
    out.push_back(with_rows(std::string("lightgbm_") + name + form, imported_lightgbm(name), "lightgbm/cases.json",
                            name));
  }
  for (const auto& [name, form] : {std::pair{"multi_parallel", ".ubj"}, {"vector_leaf", ".json"},
                                   {"quantile_three", ".ubj"}, {"survival_aft", ".json"}, {"count_poisson", ".ubj"},
                                   {"categorical", ".json"}, {"rank_ndcg", ".ubj"}}) {
    out.push_back(with_rows(std::string("xgboost_") + name + form, imported_xgboost(name), "xgboost/cases.json",
                            name));
  }
  // Hand-built layouts: a best iteration, shrinkage and tree weights folded
  // into the leaves, a zero logistic margin.
  const std::vector<float> rows = {0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.25f, 0.75f, std::numeric_limits<float>::quiet_NaN()};
  BoostedModel best = testing::scalar_model(3, 1, 2);
  best.best_iteration = 1;
  out.push_back({"best_iteration.json", std::move(best), rows, 3});

  BoostedModel shrunk = testing::scalar_model(3);
  shrunk.shrinkage = Shrinkage{{1.0, 0.5, 0.25}, {0.5f}};
  // Scaling the three trees gives per-tree scales and intercepts; storing them as tree weights and
  // base score puts the shrinkage into the model the exporter writes.
  const ShrinkageScaling scaling = shrunk.shrinkage->scaling(3, 1);
  shrunk.tree_weights = TreeWeights(scaling.scales);
  shrunk.base_score = scaling.intercepts;
  out.push_back({"shrunk.ubj", std::move(shrunk), rows, 3});

  BoostedModel weighted = testing::scalar_model(3);
  weighted.tree_weights = TreeWeights({1.0f, 0.5f, 0.25f});
  out.push_back({"weighted.json", std::move(weighted), rows, 3});

  BoostedModel logistic = testing::scalar_model(2);
  logistic.objective = testing::objective_named("binary:logistic");
  // A zero base score makes the logistic margin start at zero, so the exported intercept is
  // checked at that edge.
  logistic.base_score = {0.0f};
  out.push_back({"logistic.json", std::move(logistic), rows, 3});
  return out;
}

// JSON has no NaN, so missing values become null; each float is widened to double for storage.
nlohmann::json f32_json(std::span<const float> values) {
  nlohmann::json out = nlohmann::json::array();
  for (const float v : values) out.push_back(std::isnan(v) ? nlohmann::json(nullptr) : nlohmann::json(static_cast<double>(v)));
  return out;
}

TEST(XgboostExports, MatchCommittedFiles) {
  const std::string dir = "xgboost/exports/";
  const std::filesystem::path fresh = std::filesystem::path(::testing::TempDir()) / "kelvara_xgboost_exports";
  const auto committed_manifest = config::read_json(testing::read_text(dir + "cases.json"));
  nlohmann::json manifest = nlohmann::json::object();
  // With no readable committed manifest the test cannot match, so it starts as failed and writes a
  // full fresh set.
  bool same = committed_manifest.has_value();
  for (ExportCase& c : export_cases()) {
    ASSERT_TRUE(c.model.validate_structure()) << c.file;
    const bool ubjson = c.file.ends_with(".ubj");
    auto bytes = ubjson ? export_xgboost_ubjson(c.model) : export_xgboost_json(c.model);
    ASSERT_TRUE(bytes) << c.file << ": " << bytes.error().display();
    // The row count is the flat length over the columns, for example 9 / 3 = 3 for the hand-built
    // cases.
    const data::DMatrix x = *data::DMatrix::from_dense_vec(c.rows, c.rows.size() / c.n_cols, c.n_cols);
    auto margins = c.model.predict_margin(x, std::nullopt);
    ASSERT_TRUE(margins);
    // Turns raw margins into the objective's output values, such as probabilities for
    // binary:logistic, which is what the manifest's "value" records.
    const PredictionArray values =
        transform_model_margins(c.model.objective, c.model.n_targets, *margins, c.model.max_delta_step);
    nlohmann::json rows = nlohmann::json::array();
    // Steps by n_cols so each slice is one row of the flat buffer.
    for (std::size_t r = 0; r < c.rows.size(); r += c.n_cols) {
      rows.push_back(f32_json(std::span<const float>(c.rows).subspan(r, c.n_cols)));
    }
    nlohmann::json entry = {{"rows", rows}, {"margin", f32_json(margins->values)}, {"value", f32_json(values.values)}};
    // A case differs if its bytes or its manifest entry differ; only differing exports are written
    // to the temp directory.
    if (*bytes != testing::read_bytes(dir + c.file) ||
        !(committed_manifest && config::same_json((*committed_manifest)[c.file], entry))) {
      same = false;
      std::filesystem::create_directories(fresh);
      std::ofstream(fresh / c.file, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    }
    // Read back, an export predicts what the model did.
    auto back = ubjson ? import_xgboost_ubjson(*bytes) : import_xgboost_json(std::string(bytes->begin(), bytes->end()));
    ASSERT_TRUE(back) << c.file << ": " << back.error().display();
    // The reimported model must give the original margins within the tolerance passed here,
    // checked whether or not the bytes matched.
    testing::expect_f32_close(back->predict_margin(x, std::nullopt)->values, margins->values, 4.0f, c.file);
    // Every case goes into the manifest, changed or not, so the fresh cases.json is complete and
    // can replace the committed one whole.
    manifest[c.file] = std::move(entry);
  }
  // The manifest is written once after all cases, so one run reports every difference instead of
  // stopping at the first.
  if (!same) {
    std::filesystem::create_directories(fresh);
    std::ofstream(fresh / "cases.json") << manifest.dump(1) << "\n";
    FAIL() << "the exports differ from tests/data/xgboost/exports; if the change is meant, copy " << fresh.string()
           << "/* there and run tests/tools/check_xgboost_exports.py";
  }
}

}  // namespace
}  // namespace kelvara::model::xgboost
