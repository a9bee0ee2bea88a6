// The schedule quantities shared by the noised training set and the sampler:
// signal and noise scales, drift and squared diffusion of the three score
// SDEs (Song et al., "Score-Based Generative Modeling through Stochastic
// Differential Equations", 2021, section 3.4), and the coefficients of the
// flow-matching probability paths (Lipman et al., "Flow Matching for
// Generative Modeling", 2023, section 4) with their time derivatives.
#pragma once

#include "diffusion/method.hpp"

namespace kelvara::diffusion {

inline constexpr double kHalfPi = 1.5707963267948966;

// x_t = alpha y + sigma e; the reverse process uses drift f (a multiple of
// x) and the squared diffusion g2.
struct SdeAt {
  double alpha = 1.0;
  double sigma = 0.0;
  double drift = 0.0;
  double g2 = 0.0;
};
SdeAt sde_at(const Sde& sde, double t);
// sigma(t) alone (the log-noise grid needs nothing else).
double sde_sigma(const Sde& sde, double t);

// x_t = a y + s e; the velocity target is da y + ds e.
struct PathAt {
  double a = 0.0;
  double s = 0.0;
  double da = 0.0;
  double ds = 0.0;
};
PathAt path_at(const FlowPath& path, double t);
// ln s(t) as the log-noise grid tabulates it.
double path_log_scale(const FlowPath& path, double t);

}  // namespace kelvara::diffusion
