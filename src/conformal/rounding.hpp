// Directed roundings that keep conformal coverage under floating point: scores
// are never below the exact differences, and interval bounds never inside the
// exact f64 bounds.
#pragma once

namespace kelvara::conformal {

// a - b rounded up: the f64 difference, moved up one unit in the last place
// when the exact difference is above it (0 becomes the smallest positive
// subnormal). Infinities and NaN stay.
double difference_up(double a, double b);

// Split-conformal score of label y and prediction v: the larger of y - v and
// v - y, each rounded up (a NaN operand is ignored).
double absolute_score(float y, float v);

// Conformalized-quantile score of label y and band (lo, hi): the larger of
// lo - y and y - hi, each rounded up; negative when y lies well inside.
double band_score(float y, float lo, float hi);

// f64 bounds narrowed to f32 outward: a lower bound never above, an upper
// bound never below the f64 value. Infinities and NaN stay.
float lower_bound_f32(double x);
float upper_bound_f32(double x);

}  // namespace kelvara::conformal
