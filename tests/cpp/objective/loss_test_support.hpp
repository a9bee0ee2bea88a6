// Shared helpers of the loss tests: a meta view over owned vectors, gradients at
// given margins, error texts, and runs on pools of a chosen size.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data/meta.hpp"
#include "objective/loss.hpp"
#include "thread_fixtures.hpp"

namespace kelvara::objective::testing {

// Owns the vectors a MetaInfo borrows.
struct Data {
  Data() = default;
  Data(std::vector<float> y, std::optional<std::vector<float>> w = std::nullopt)
      : labels(std::move(y)), weights(std::move(w)) {}

  std::vector<float> labels;
  std::optional<std::vector<float>> weights;
  std::uint64_t n_targets = 1;
  bool has_labels = true;

  data::MetaInfo info() const {
    data::MetaInfo m;
    m.n_targets = n_targets;
    if (has_labels) {
      m.labels = std::span<const float>(labels);
      m.n_rows = labels.size() / n_targets;
    } else {
      m.n_rows = weights ? weights->size() : 0;
    }
    if (weights) m.weights = std::span<const float>(*weights);
    return m;
  }
  Weights w() const { return weights ? Weights(std::span<const float>(*weights)) : std::nullopt; }
};

inline std::vector<GradPair> grads(const Loss& loss, const std::vector<float>& margins, const Data& d) {
  std::vector<GradPair> out(margins.size(), GradPair{-7.0f, -7.0f});
  loss.gradient_info(margins, d.info(), out);
  return out;
}

inline std::vector<GradPair> grads_on(std::size_t threads, const Loss& loss, const std::vector<float>& margins,
                                      const Data& d) {
  return pool::testing::on_threads(threads, [&] { return grads(loss, margins, d); });
}

inline std::string error_of(const Status& s) { return s ? std::string() : s.error().display(); }

inline std::vector<float> transformed(void (Loss::*op)(std::span<float>) const, const Loss& loss,
                                      std::vector<float> values) {
  (loss.*op)(values);
  return values;
}

// Bit patterns, so that NaN == NaN and -0 != +0 in comparisons.
inline std::vector<std::uint64_t> bits(const std::vector<GradPair>& g) {
  std::vector<std::uint64_t> out;
  for (const auto& c : g) out.push_back(std::bit_cast<std::uint64_t>(c));
  return out;
}

}  // namespace kelvara::objective::testing
