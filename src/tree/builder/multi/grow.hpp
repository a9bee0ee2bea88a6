// The growth state of one multi-output tree as far as its split search reads it:
// the per-node sums, weights, scores and monotone bounds, and the joint search
// of a node over its features. Every node carries K outputs; node n's values
// sit at n*K .. n*K + K - 1.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/quantile.hpp"
#include "tree/builder/multi/candidate.hpp"
#include "tree/builder/settings.hpp"
#include "tree/gain.hpp"
#include "tree/sampler.hpp"

namespace kelvara::tree::builder::multi {

// The interaction path of a node and the features its children may use, as
// `BuilderConfig::next_allowed` returns them.
using InteractionState = std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>;

enum class Direction : std::uint8_t { Forward, Backward };

// From this many rows on, a node's features are searched as parallel tasks.
inline constexpr std::uint64_t kParallelSearchRows = 0x4000;

struct Grow {
  const BuilderConfig* config = nullptr;
  const data::HistCuts* cuts = nullptr;  // of the binned index
  std::uint32_t n_outputs = 1;           // K

  std::vector<GradStats> node_sums;  // K per node
  std::vector<float> node_weights;   // K per node
  std::vector<double> node_scores;   // one per node
  // K per node; both empty unless some feature has a monotone sign.
  std::vector<float> lower;
  std::vector<float> upper;

  bool has_bounds() const { return !lower.empty(); }

  // Output k's regularised weight for sums (g, h) at node n, within its bounds.
  float weight(std::uint64_t n, std::uint32_t k, double g, double h) const;
  // The best single weight for both sides together, each carrying its own
  // lambda and alpha; used when the children's monotone order fails.
  float common_weight(std::uint64_t n, std::uint32_t k, const GradStats& left, const GradStats& right) const;
  // Node n's score from its sums and stored weights.
  double node_score(std::uint64_t n) const;
  // The joint score of two sides summed over the outputs; minus infinity when
  // either side's mean hessian per output is too small.
  double split_gain(std::uint64_t n, std::int8_t monotone, std::span<const GradStats> left,
                    std::span<const GradStats> right) const;

  // Scans feature f's bins [b0, b1) of `hist` (K cells per bin) and offers
  // every threshold to `best`. The forward scan (missing rows right) returns
  // whether the node has rows missing f; the backward scan (missing rows left)
  // returns false and should only run when the forward one found some.
  bool enumerate_numeric(std::span<const GradStats> hist, std::uint64_t n, std::uint32_t b0, std::uint32_t b1,
                         std::uint32_t f, Direction direction, Candidate& best) const;
  // Categorical feature f: one category against the rest for up to three
  // categories, else prefixes of the categories sorted by their weights.
  void enumerate_partition(std::span<const GradStats> hist, std::uint64_t n, std::uint32_t b0, std::uint32_t b1,
                           std::uint32_t f, Candidate& best) const;

  // Node n's best split over its features (those the interaction state allows).
  Candidate evaluate(std::uint64_t n, std::span<const GradStats> hist, const FeatureSet& features,
                     const InteractionState* interaction, std::uint64_t n_rows) const;

 private:
  Candidate search_feature(std::span<const GradStats> hist, std::uint64_t n, std::uint32_t f) const;
  void check_node(std::uint64_t n) const;
  float bounded(std::uint64_t n, std::uint32_t k, float w) const;
};

}  // namespace kelvara::tree::builder::multi
