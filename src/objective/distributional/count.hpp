// The walk over the support of a count distribution in blocks of integers,
// and what is computed over it: the CRPS of a count distribution, the
// negative binomial's Fisher information for its size and its size score.
#pragma once

#include <optional>
#include <utility>

#include "objective/distributional/family.hpp"

namespace kelvara::objective {

// Ratio pmf(h + 1)/pmf(h) of a count distribution at a real position h.
double count_ratio(const Dist& dist, double h);

struct CountBlock {
  double start;
  double width;
  double mass;
  double next_width;
  double log_increment;  // change of the log pmf from this block's centre to the next's
};

// Blocks are single integers until the walk passes about 2000; then a
// thousandth of the position wide, never beyond a width that exceeds 1 only
// when the standard deviation exceeds 50000/24.
class CountBlocks {
 public:
  // Positioned at the first block; none for a continuous family.
  static std::optional<CountBlocks> make(const Dist& dist);

  CountBlock step();

  double mean() const { return mean_; }
  double max_width() const { return max_width_; }
  // Start of the next block.
  double start() const { return start_; }

 private:
  explicit CountBlocks(const Dist& dist) : dist_(dist) {}

  Dist dist_;
  double mean_ = 0.0;
  double max_width_ = 1.0;
  double start_ = 0.0;
  double width_ = 1.0;
  double log_prob_ = 0.0;
};

// CRPS of a Poisson or negative binomial distribution at y.
double count_crps(const Dist& dist, double y);

// Σ_{y >= 0} P(Y > y)/(r + y)² − μ/(r·(μ + r)) for Y ~ NB(μ, r): the size's
// Fisher information divided by r².
double nb_size_information(double mu, double r);

// (score, part): the derivative in r of the negative binomial log probability
// of y, and its logarithmic portion.
std::pair<double, double> nb_size_score(double mu, double r, double y);

}  // namespace kelvara::objective
