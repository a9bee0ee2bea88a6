// Configurations, tables and small fitted models for the forest-generator
// tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "data/dmatrix.hpp"
#include "diffusion/forest/model.hpp"
#include "diffusion/forest/params.hpp"

namespace kelvara::diffusion::forest::testing {

inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

inline ForestMethod flow() { return ForestMethod{Flow{}}; }
inline ForestMethod vp(double lo = 0.1, double hi = 8.0) { return ForestMethod{VpDiffusion{lo, hi}}; }

// The preset cut to a few levels, copies and shallow rounds, so fits stay quick.
inline ForestParams quick(ForestMethod method, std::uint64_t levels = 3, std::uint64_t copies = 2,
                          std::uint64_t rounds = 3) {
  ForestParams p = ForestParams::forest_flow();
  p.method = method;
  p.n_t = *NoiseLevels::try_from(levels);
  p.duplicate_k = copies;
  p.num_boost_round = rounds;
  p.training.max_depth = 3;
  return p;
}

// rows x cols values (NaN missing), with a label column when given.
inline data::DMatrix table(std::vector<float> values, std::uint64_t cols,
                           std::optional<std::vector<float>> labels = std::nullopt) {
  const std::uint64_t rows = values.size() / cols;
  auto m = data::DMatrix::from_dense_vec(std::move(values), rows, cols);
  EXPECT_TRUE(m) << m.error().display();
  if (labels) m = std::move(*m).with_label_matrix(*labels, 1);
  EXPECT_TRUE(m) << m.error().display();
  return *std::move(m);
}

// A normal column (mean 1, deviation 2) and a column of categories 0, 1, 2
// with shares 0.2, 0.3, 0.5; `missing` of every 10 rows miss their normal
// cell. Labels, when asked for, are 0 and 1 alternately.
inline data::DMatrix mixed(std::size_t rows, std::uint32_t seed = 3, std::size_t missing = 0, bool labelled = false) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal(1.0f, 2.0f);
  std::discrete_distribution<int> category({0.2, 0.3, 0.5});
  std::vector<float> x(rows * 2), y(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    x[r * 2] = r % 10 < missing ? kNaN : normal(gen);
    x[r * 2 + 1] = static_cast<float>(category(gen));
    y[r] = static_cast<float>(r % 2);
  }
  return table(std::move(x), 2, labelled ? std::optional(y) : std::nullopt);
}

inline ForestParams with_kinds(ForestParams p, std::vector<ColumnKind> kinds) {
  p.column_kinds = std::move(kinds);
  return p;
}

inline ForestModel fitted(const ForestParams& params, const data::DMatrix& data) {
  auto m = ForestModel::fit(params, data);
  EXPECT_TRUE(m) << m.error().display();
  return m ? *std::move(m) : ForestModel{};
}

template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("ok") : r.error().display();
}
inline std::string error_of(const Status& s) { return s ? std::string("ok") : s.error().display(); }

}  // namespace kelvara::diffusion::forest::testing
