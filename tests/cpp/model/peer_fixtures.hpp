// Model files written by the real XGBoost and LightGBM packages (under
// tests/data, made by the scripts in tests/tools) and the predictions the
// peers made for a few rows, with the comparison "within f32 rounding".
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "data/dmatrix.hpp"
#include "model/model.hpp"
#include "model/predict/predict.hpp"
#include "model/shap/shap.hpp"

namespace kelvara::testing {

inline std::string data_path(std::string_view relative) {
  return std::string(KELVARA_TEST_DATA_DIR) + "/" + std::string(relative);
}

inline std::vector<std::uint8_t> read_bytes(std::string_view relative) {
  std::ifstream in(data_path(relative), std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << data_path(relative);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string read_text(std::string_view relative) {
  const auto bytes = read_bytes(relative);
  return std::string(bytes.begin(), bytes.end());
}

// One case of a manifest: the rows (null cells missing) and what the peer
// predicted for them, row-major.
struct PeerCase {
  std::vector<float> rows;
  std::size_t n_rows = 0;
  std::size_t n_cols = 0;
  std::vector<float> margin;
  std::vector<float> value;
  std::vector<std::int64_t> leaf;  // rows x trees, in the peer's tree order
  std::size_t trees = 0;
  std::vector<float> contrib;      // empty where the peer computes none
  std::vector<float> interact;     // SHAP interactions, where recorded

  data::DMatrix matrix() const { return *data::DMatrix::from_dense_vec(rows, n_rows, n_cols); }
};

// null is NaN, "inf" and "-inf" the infinities.
inline std::vector<float> f32_values(const nlohmann::json& list) {
  std::vector<float> out;
  for (const auto& v : list) {
    if (v.is_null()) {
      out.push_back(std::numeric_limits<float>::quiet_NaN());
    } else if (v.is_string()) {
      out.push_back(v == "-inf" ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity());
    } else {
      out.push_back(static_cast<float>(v.get<double>()));
    }
  }
  return out;
}

inline PeerCase peer_case(const nlohmann::json& entry) {
  PeerCase c;
  c.n_rows = entry["rows"].size();
  c.n_cols = entry["rows"][0].size();
  for (const auto& row : entry["rows"]) {
    const auto values = f32_values(row);
    c.rows.insert(c.rows.end(), values.begin(), values.end());
  }
  c.margin = f32_values(entry["margin"]);
  c.value = f32_values(entry["value"]);
  c.leaf = entry["leaf"].get<std::vector<std::int64_t>>();
  c.trees = entry["trees"].get<std::size_t>();
  if (entry.contains("contrib")) c.contrib = f32_values(entry["contrib"]);
  if (entry.contains("interact")) c.interact = f32_values(entry["interact"]);
  return c;
}

// Equal up to the rounding of sums of f32 terms of about this size: both
// sides add the same f32 values, possibly in another order or precision.
inline void expect_f32_close(std::span<const float> actual, std::span<const float> expected, float scale,
                             const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    const float a = actual[i], e = expected[i];
    if (std::isnan(e)) {
      EXPECT_TRUE(std::isnan(a)) << what << " [" << i << "]";
      continue;
    }
    const float tol = 8.0f * std::numeric_limits<float>::epsilon() * std::max({std::fabs(e), scale, 1.0f});
    EXPECT_NEAR(a, e, tol) << what << " [" << i << "]";
  }
}

// Margins, values, SHAP contributions and interactions of `model` against the peer's.
inline void expect_predicts_as_peer(const model::BoostedModel& model, const PeerCase& c, const std::string& what) {
  const data::DMatrix x = c.matrix();
  auto margins = predict_margin(model, x, std::nullopt);
  ASSERT_TRUE(margins) << what << ": " << margins.error().display();
  expect_f32_close(margins->values, c.margin, 1.0f, what + " margin");
  const model::PredictionArray values =
      model::transform_model_margins(model.objective, model.n_targets, *margins, model.max_delta_step);
  expect_f32_close(values.values, c.value, 1.0f, what + " value");
  if (c.contrib.empty()) return;
  auto contribs = predict_contribs(model, x, std::nullopt);
  ASSERT_TRUE(contribs) << what << ": " << contribs.error().display();
  // SHAP sums over tree paths in another order than the peers do.
  float scale = 1.0f;
  for (const float v : c.contrib) scale = std::max(scale, std::fabs(v));
  expect_f32_close(contribs->values, c.contrib, 4.0f * scale, what + " contrib");
  if (c.interact.empty()) return;
  auto interactions = predict_interactions(model, x, std::nullopt);
  ASSERT_TRUE(interactions) << what << ": " << interactions.error().display();
  for (const float v : c.interact) scale = std::max(scale, std::fabs(v));
  expect_f32_close(interactions->values, c.interact, 4.0f * scale, what + " interactions");
}

}  // namespace kelvara::testing
