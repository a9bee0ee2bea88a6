// Data, models and state snapshots for the online-model tests.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "training/online/online_model.hpp"
#include "training_fixtures.hpp"

namespace kelvara::training::online::testing {

using training::testing::labelled;
using training::testing::params;

// Rows of `cols` normal features (a fraction `missing` of them NaN) with a
// noisy linear label of the first three; the same seed gives the same rows.
inline data::DMatrix rows_of(std::uint64_t rows, std::uint64_t cols, std::uint32_t seed, double missing = 0.0,
                             float scale = 1.0f) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<float> x(rows * cols), y(rows);
  for (std::uint64_t r = 0; r < rows; ++r) {
    float s = 0.0f;
    for (std::uint64_t c = 0; c < cols; ++c) {
      const float v = scale * normal(gen);
      x[r * cols + c] = unit(gen) < missing ? NAN : v;
      if (c < 3) s += (c == 1 ? -0.5f : 1.0f) * v;
    }
    y[r] = s + 0.2f * normal(gen);
  }
  return labelled(std::move(x), rows, cols, std::move(y));
}

// The same rows in compressed sparse form (missing cells left out).
inline data::DMatrix sparse_of(const data::DMatrix& dense) {
  std::vector<std::uint64_t> indptr{0};
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
  for (std::uint64_t r = 0; r < dense.n_rows(); ++r) {
    for (std::uint32_t c = 0; c < dense.n_cols(); ++c) {
      if (const auto v = dense.get(r, c)) {
        indices.push_back(c);
        values.push_back(*v);
      }
    }
    indptr.push_back(values.size());
  }
  auto m = data::DMatrix::from_csr(std::move(indptr), std::move(indices), std::move(values), dense.n_cols());
  EXPECT_TRUE(m);
  auto with = std::move(*m).with_label_matrix(*dense.labels(), 1);
  EXPECT_TRUE(with);
  return *std::move(with);
}

inline OnlineParams approximate(double tolerance) { return *OnlineParams::approximate(tolerance); }

// Trains `rounds` rounds and keeps the model online.
inline OnlineModel online(const config::TrainingParams& p, const data::DMatrix& d, std::uint64_t rounds,
                          OnlineParams mode) {
  auto trained = Trainer(p, d, rounds).train();
  EXPECT_TRUE(trained) << training::testing::shown(trained);
  auto made = OnlineModel::from_model(std::move(trained->model), p, d, mode);
  EXPECT_TRUE(made) << (made ? "" : made.error().display());
  return *std::move(made);
}

// Everything an update may change, byte for byte: the model's native bytes,
// the data's cells and labels, and every number of the cache.
struct Snapshot {
  std::vector<std::uint8_t> model;
  std::vector<float> cells;
  std::vector<float> labels;
  std::vector<double> cache;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

inline Snapshot snapshot(const OnlineModel& m) {
  Snapshot s;
  s.model = training::testing::native_bytes(m.model());
  const data::DMatrix& d = m.data();
  for (std::uint64_t r = 0; r < d.n_rows(); ++r) {
    for (std::uint32_t c = 0; c < d.n_cols(); ++c) s.cells.push_back(d.get(r, c).value_or(-12345.0f));
  }
  s.labels = *d.labels();
  if (const auto& cache = m.cache()) {
    s.cache.push_back(cache->dense ? 1.0 : 0.0);
    for (const auto& tree : cache->trees) {
      s.cache.push_back(static_cast<double>(tree.nodes.size()));
      for (const auto& node : tree.nodes) {
        s.cache.push_back(node.stats.sum_grad);
        s.cache.push_back(node.stats.sum_hess);
        s.cache.push_back(static_cast<double>(node.histogram.size()));
        for (const auto& cell : node.histogram) {
          s.cache.push_back(cell.sum_grad);
          s.cache.push_back(cell.sum_hess);
        }
      }
      s.cache.push_back(static_cast<double>(tree.gradients.size()));
      for (const GradPair& g : tree.gradients) {
        s.cache.push_back(g.grad);
        s.cache.push_back(g.hess);
      }
    }
  }
  return s;
}

// Callbacks that never stop and a gate that always commits (or aborts).
inline RoundHook go_on() {
  return [](const RoundEval&) { return RoundControl::Continue; };
}
inline CommitGate gate(GateAnswer answer) {
  return [answer] { return answer; };
}

inline std::string shown(const Result<UpdateReport>& r) {
  return r ? fmt::format("({}, {}, {})", r->kept_nodes, r->regrown, r->touched_rows) : r.error().display();
}

}  // namespace kelvara::training::online::testing
