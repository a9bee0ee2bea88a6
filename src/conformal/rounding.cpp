/*
 * Computes directed roundings. difference_up uses a two-sum to recover the exact rounding error of
 * a - b, and moves the result up one ulp when that error is positive. The scores are built from
 * it, and the f32 narrowings step outward one ulp whenever the cast rounded inward.
 */
#include "conformal/rounding.hpp"

#include <cmath>
#include <limits>

namespace kelvara::conformal {

double difference_up(double a, double b) {
  const double d = a - b;
  if (!std::isfinite(d)) return d;
  // Two-sum of a and -b: d + err is the exact difference.
  const double nb = -b;
  const double bv = d - a;
  const double err = (a - (d - bv)) + (nb - bv);
  // For example, a = 1 and b = -1e-20 give d = 1 and err = 1e-20 > 0, so the result is 1 + 2^-52.
  return err > 0.0 ? std::nextafter(d, std::numeric_limits<double>::infinity()) : d;
}

double absolute_score(float y, float v) {
  const double yy = y;
  const double vv = v;
  return std::fmax(difference_up(yy, vv), difference_up(vv, yy));
}

double band_score(float y, float lo, float hi) {
  const double yy = y;
  return std::fmax(difference_up(lo, yy), difference_up(yy, hi));
}

float lower_bound_f32(double x) {
  const float f = static_cast<float>(x);
  return static_cast<double>(f) > x ? std::nextafter(f, -std::numeric_limits<float>::infinity()) : f;
}

float upper_bound_f32(double x) {
  const float f = static_cast<float>(x);
  return static_cast<double>(f) < x ? std::nextafter(f, std::numeric_limits<float>::infinity()) : f;
}

}  // namespace kelvara::conformal
