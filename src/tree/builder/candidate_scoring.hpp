// Reference: Geurts, Ernst & Wehenkel 2006, Extremely Randomized Trees, Section 2; path smoothing as in LightGBM.
// Candidate scoring of the smoothed search mode for one feature: exact candidates with optional
// path smoothing of the children's outputs, random thresholds and the
// gradient-over-hessian categorical sweep.
// Internal to `tree`: callers grow trees through tree/builder/grower.hpp.
#pragma once

#include <cstdint>
#include <span>
#include <variant>

#include "rng/rng.hpp"
#include "tree/builder/categorical.hpp"
#include "tree/builder/settings.hpp"
#include "tree/builder/split.hpp"
#include "tree/builder/split_record.hpp"
#include "tree/constraints.hpp"
#include "tree/gain.hpp"

namespace kelvara::tree::builder::scoring {

struct SmoothedScore {
  bool valid = false;
  double gain = 0.0;
  double left_weight = 0.0;
  double right_weight = 0.0;
};

// Path smoothing of one node: children's outputs are pulled towards the node's
// own output, the more the fewer rows they hold.
struct Smoothed {
  double path_smooth = 0.0;
  double count = 0.0;
  double parent_output = 0.0;
  double count_per_hess = 0.0;
  double parent_score = 0.0;

  // The node's smoothing with its own smoothed score (0 for a node too light to split).
  static Smoothed make(const WeightParams& p, double path_smooth, std::uint64_t n_rows, double weight,
                       const GradStats& sums);

  SmoothedScore score(const WeightParams& p, std::int8_t monotone, double gl, double hl, double gr, double hr,
                      double lower, double upper) const;
};

// The unsmoothed node score of the search: 0 without hessian.
float plain_parent_score(const WeightParams& p, const GradStats& sums, const Bounds& bounds);

// One feature of one node.
struct Candidate {
  const WeightParams* weights = nullptr;
  std::variant<float, Smoothed> scoring;  // the plain parent score, or the smoothing
  GradStats total;
  Bounds bounds;
  std::uint32_t feature = 0;
  std::int8_t monotone = 0;
  bool any_monotone = false;  // some feature of the configuration is constrained

  // Scores one numeric candidate and offers it to the node's best.
  void offer_numeric(BestSplit& best, const SplitCondition& condition, const GradStats& left, const GradStats& right,
                     bool default_left) const;

  // The sweep over prefixes of the non-empty categories ordered by g / (h + lambda);
  // with a generator, one random prefix.
  void categorical(BestSplit& best, std::span<const CategoryEntry> bins, rng::Rng* random) const;
};

// The offer rule shared by every numeric candidate: infinite gains are ignored;
// a greater gain (as f32), or an equal one on a lower feature, replaces the best.
bool offer_split(BestSplit& best, float gain, const SplitCondition& condition, const GradStats& left,
                 const GradStats& right, double left_weight, double right_weight, std::uint32_t feature,
                 bool default_left);

}  // namespace kelvara::tree::builder::scoring
