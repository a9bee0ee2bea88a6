// Shared helpers of the metric tests: metric objects by parsed name and meta
// views over test vectors.
#pragma once

#include <gtest/gtest.h>

#include <limits>
#include <span>
#include <vector>

#include "metric/factory.hpp"
#include "metric/metric.hpp"

namespace kelvara::metric::testing {

inline constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
inline constexpr float kInff = std::numeric_limits<float>::infinity();

inline MetricPtr build(const EvalMetric& parsed, std::uint64_t n_outputs = 1) {
  auto m = parsed.build(n_outputs);
  EXPECT_TRUE(m) << parsed.name() << ": " << (m ? "" : m.error().display());
  return m ? std::move(*m) : nullptr;
}

inline MetricPtr build(MetricKind kind, std::uint64_t n_outputs = 1) { return build(*EvalMetric::of(kind), n_outputs); }

inline MetricPtr ranking(MetricKind kind, std::optional<std::uint64_t> cutoff = std::nullopt) {
  return build(*EvalMetric::ranking(kind, cutoff));
}

// A meta view of rows x targets labels (borrowing the vectors).
inline data::MetaInfo meta(const std::vector<float>& labels, std::uint64_t targets = 1,
                           const std::vector<float>* weights = nullptr) {
  data::MetaInfo info;
  info.n_rows = targets == 0 ? 0 : labels.size() / targets;
  info.labels = std::span<const float>(labels);
  info.n_targets = targets;
  if (weights) info.weights = std::span<const float>(*weights);
  return info;
}

inline Weights w(const std::vector<float>& values) { return std::span<const float>(values); }

}  // namespace kelvara::metric::testing
