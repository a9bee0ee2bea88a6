/*
 * Walks the support of a Poisson or negative binomial distribution in blocks of consecutive
 * integers. Each block carries a mass taken from the log pmf at its centre. CountBlocks::make
 * starts the walk 12 standard deviations below the mean, clamped at 0. Each step advances the log
 * pmf by the log ratio of neighbouring probabilities over the gap between block centres, instead
 * of evaluating the pmf again. count_crps runs the walk twice from the same start: first on a
 * copy, to fix the block count and total mass, then to score. It finishes with a geometric tail.
 * nb_size_information sums over the same walk.
 */
#include "objective/distributional/count.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "error/invariant.hpp"
#include "objective/distributional/special.hpp"

namespace kelvara::objective {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Caps every walk loop at this many blocks.
constexpr int kMaxBlocks = 100000;

// Example: start 0 gives floor(0.001) = 0, which is raised to 1. Start 5000 gives 5, which is then
// capped at max_width.
double block_width(double start, double max_width) {
  return std::min(std::max(std::floor((start + 1.0) * 0.001), 1.0), max_width);
}

// Mass beyond a block if the pmf kept falling at the block's rate; +inf when it does not fall.
double geometric_tail(const CountBlock& b) {
  // rho is the per-block decay, rescaled from this block's width to the next one's. Example: mass
  // 0.1 with rho 0.5 gives 0.1·0.5/0.5 = 0.1.
  const double rho = (b.next_width / b.width) * std::exp(b.log_increment);
  return rho < 1.0 ? b.mass * rho / (1.0 - rho) : kInf;
}

// The sum 1² + … + j²; for example, sum_squares(3) = 14.
double sum_squares(double j) { return j * (j + 1.0) * (2.0 * j + 1.0) / 6.0; }

// ∫ (F(t) − 1{t >= y})² dt over one block whose mass is spread evenly over its
// w integers; F0 is the cdf below the block and o the mass per integer.
double block_score(double y, double s, double w, double f0, double o) {
  const double m0 = 1.0 - f0;
  // There are three cases. When y is before the block, every step uses 1 − F. When y is past the
  // block, every step uses F. When y is inside, the sum splits at the integer v below y, and the
  // fraction f weights the step that contains y.
  if (y <= s) {
    if (w <= 0.0) return 0.0;
    return w * m0 * m0 - w * (w + 1.0) * m0 * o + o * o * sum_squares(w);
  }
  if (y >= s + w) {
    if (w <= 0.0) return 0.0;
    return w * f0 * f0 + w * (w + 1.0) * f0 * o + o * o * sum_squares(w);
  }
  const double v = std::floor(y - s);
  const double f = y - s - v;
  const double d = f0 + (v + 1.0) * o;
  double out = (1.0 - d) * (1.0 - d) * (1.0 - f) + d * d * f;
  if (v > 0.0) out += o * o * sum_squares(v) + f0 * f0 * v + v * (v + 1.0) * f0 * o;
  if (w > v + 1.0) {
    out += m0 * m0 * (w - v - 1.0) - m0 * o * (w + v + 2.0) * (w - v - 1.0) +
           o * o * (sum_squares(w) - sum_squares(v + 1.0));
  }
  return out;
}

}  // namespace

double count_ratio(const Dist& dist, double h) {
  switch (dist.family) {
    case DistFamily::Poisson: return dist.p1 / (h + 1.0);
    case DistFamily::NegativeBinomial: {
      const double mu = dist.p1;
      const double r = dist.p2;
      return mu * ((h + r) / (h + 1.0)) / (mu + r);
    }
    default: error::broken_invariant("count_ratio on a continuous family");
  }
}

std::optional<CountBlocks> CountBlocks::make(const Dist& dist) {
  if (!is_count(dist.family)) return std::nullopt;
  CountBlocks walk(dist);
  const auto [mean, sd] = dist.mean_sd();
  walk.mean_ = mean;
  walk.max_width_ = std::max(std::ceil(24.0 * sd / 50000.0), 1.0);
  // Clamped at 0 because counts are non-negative, so a small mean starts the walk at zero.
  walk.start_ = std::max(std::floor(mean - 12.0 * sd), 0.0);
  walk.width_ = block_width(walk.start_, walk.max_width_);
  // This is the log pmf at the first block's centre; for a width-1 block, the centre is its start.
  walk.log_prob_ = dist.log_prob(walk.start_ + (walk.width_ - 1.0) / 2.0);
  return walk;
}

CountBlock CountBlocks::step() {
  const double s = start_;
  const double w = width_;
  const double next = block_width(s + w, max_width_);
  constexpr double kHalfMax = 8.988465674311579e307;
  // e is the distance between this block's centre and the next one's. Each width is halved before
  // adding when either exceeds kHalfMax, so their sum cannot overflow.
  const double e = (w > kHalfMax || next > kHalfMax) ? w / 2.0 + next / 2.0 : (w + next) / 2.0;
  // h is the midpoint between the two centres, where the pmf ratio is evaluated. Example: w = next
  // = 1 at s = 3 gives e = 1 and h = 3, so the increment is ln(pmf(4)/pmf(3)).
  const double h = s + (w - 1.0) / 2.0 + (e - 1.0) / 2.0;
  const double increment = e * std::log(count_ratio(dist_, h));
  // Block mass is width times the pmf at the centre, treating the pmf as flat across the block.
  const CountBlock block{s, w, w * std::exp(log_prob_), next, increment};
  start_ = s + w;
  width_ = next;
  log_prob_ += increment;
  return block;
}

double count_crps(const Dist& dist, double y) {
  auto walk = CountBlocks::make(dist);
  if (!walk) return kNaN;
  const double mean = walk->mean();

  // Mass pass on a copy: how many blocks to take, their total mass and the tail share.
  auto probe = *walk;
  double total = 0.0;
  double tail = kInf;
  int n = 0;
  while (n < kMaxBlocks) {
    const CountBlock b = probe.step();
    ++n;
    tail = geometric_tail(b);
    total += b.mass;
    // Stops once the walk is past the mean and the estimated tail is below 1e-12 of the mass so
    // far. n is kept so the score pass takes exactly the same blocks.
    if (mean < b.start + b.width && tail < total * 1e-12) break;
  }
  double tail_share = 0.0;
  if (std::isfinite(tail)) {
    // Adding the tail makes cumulative/total a cdf over everything. An infinite tail is dropped
    // and leaves tail_share at 0.
    total += tail;
    tail_share = std::clamp(tail / total, 0.0, 1.0);
  }

  // Score pass: F is 0 below the first block.
  double crps = std::max(walk->start() - y, 0.0);
  double cumulative = 0.0;
  for (int i = 0; i < n; ++i) {
    const CountBlock b = walk->step();
    const double f0 = cumulative / total;
    // o spreads the block's normalised mass over its integers, clamped so that rounding cannot
    // push F past 1.
    const double o = (std::min((cumulative + b.mass) / total, 1.0) - f0) / b.width;
    crps += block_score(y, b.start, b.width, f0, o);
    cumulative += b.mass;
  }

  // Geometric tail beyond the walk's end.
  const double end = walk->start();
  double rho = count_ratio(dist, end);
  // A ratio of 1 or more, or NaN, becomes 0. The tail then adds exactly y − end when y is past the
  // walk, and nothing otherwise.
  if (!(rho < 1.0)) rho = 0.0;
  const double t = tail_share;
  const double delta = y - end;
  if (delta <= 0.0) {
    // Every tail integer here has indicator 1, and the remaining mass decays by rho per integer,
    // so the squares sum as a series in rho².
    crps += t * t * rho * rho / (1.0 - rho * rho);
  } else {
    const double p = std::floor(delta);
    const double f = delta - p;
    const double r1 = t * std::pow(rho, p + 1.0);
    crps += r1 * r1 * (1.0 - f) +
            (p - 2.0 * t * rho * (1.0 - std::pow(rho, p)) / (1.0 - rho) +
             t * t * rho * rho * (1.0 - std::pow(rho, 2.0 * p)) / (1.0 - rho * rho) + (1.0 - r1) * (1.0 - r1) * f) +
            t * t * std::pow(rho, 2.0 * (p + 2.0)) / (1.0 - rho * rho);
  }
  return crps;
}

double nb_size_information(double mu, double r) {
  auto walk = CountBlocks::make(Dist{DistFamily::NegativeBinomial, mu, r});
  if (!walk) return kNaN;
  const double tail_term = mu / (r * (mu + r));
  // When the maximum width is 1, every block is a single integer and the series is summed term by
  // term. Otherwise a mass-weighted average over wide blocks is used, with (w² − 1)/12 as the
  // variance of each block's integers about its centre.
  if (walk->max_width() <= 1.0) {
    // Below the walk's start P(Y > y) is 1: those terms sum to ψ′(r) − ψ′(r + s0).
    const double s0 = walk->start();
    double g = s0 > 0.0 ? special::trigamma(r) - special::trigamma(r + s0) : 0.0;
    double c = 0.0;
    double survival = 1.0;
    double y = s0;
    bool done = false;
    for (int i = 0; i < kMaxBlocks; ++i) {
      const CountBlock b = walk->step();
      y = b.start;
      c = std::min(c + b.mass, 1.0);
      survival = std::max(1.0 - c, 0.0);
      g += survival / ((r + y) * (r + y));
      // Stops once the walk is past the mean and less than 1e-12 of the mass remains above y.
      if (mu <= y && survival < 1e-12) {
        done = true;
        break;
      }
    }
    if (!done) {
      const double rho = count_ratio(Dist{DistFamily::NegativeBinomial, mu, r}, walk->start());
      // If the block cap was reached, the remaining survival terms are closed as a geometric
      // series at the ratio where the walk ended.
      if (rho < 1.0) g += survival * rho / (1.0 - rho) / ((r + y) * (r + y));
    }
    return g - tail_term;
  }
  double a = 0.0;
  double mass = 0.0;
  const double spread = (mu + r) * (mu + r);
  for (int i = 0; i < kMaxBlocks; ++i) {
    const CountBlock b = walk->step();
    const double centre = b.start + (b.width - 1.0) / 2.0;
    const double t = r + centre;
    a += b.mass * (((b.width * b.width - 1.0) / 12.0 + (centre - mu) * (centre - mu)) / (spread * t) +
                   special::trigamma_minus_inv(t));
    mass += b.mass;
    if (mu < b.start + b.width && geometric_tail(b) < 1e-12 * mass) break;
  }
  return special::trigamma_minus_inv(r) - a / mass;
}

std::pair<double, double> nb_size_score(double mu, double r, double y) {
  const double d = (y - mu) / (mu + r);
  // 1 + d equals (r + y)/(μ + r). Near d = −1, the direct ratio avoids the cancellation in 1 + d;
  // elsewhere log1p keeps precision near d = 0.
  const double e = d < -0.5 ? std::log((r + y) / (mu + r)) : std::log1p(d);
  // part = ln(1 + d) − d is never positive and is zero at y = μ.
  const double part = e - d;
  const double score = part + (special::digamma_minus_log(r + y) - special::digamma_minus_log(r));
  return {score, part};
}

}  // namespace kelvara::objective
