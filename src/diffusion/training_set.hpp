// The noised training set of a diffusion or flow-matching fit: every source
// row copied n_repeats times, each copy at a random time t with a standard
// normal noise per target, as one regression problem (the denoising score
// matching of Vincent, "A Connection Between Score Matching and Denoising
// Autoencoders", 2011, section 4.2; flow matching's conditional velocity of
// Lipman et al., 2023, section 4) whose inputs the sampler reproduces.
//
// One example's columns (the layout of every regressor input):
//
//   | x_t (n_outputs) | features (n_features, NaN missing) | t | ln sigma(t) |
//                                                               ^ score models
//                                                                 with the noise
//                                                                 level feature
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "data/dmatrix.hpp"
#include "diffusion/method.hpp"
#include "error/error.hpp"
#include "rng/rng.hpp"

namespace kelvara::diffusion {

// The generator of one use (SplitMix64(seed ^ tag) as its seed) with its
// Box-Muller cache: the held-out set built after the training set continues
// the same draws.
class NoiseStream {
 public:
  NoiseStream(std::uint64_t seed, std::uint64_t tag) : rng_(rng::splitmix64(seed ^ tag)) {}

  double uniform() { return rng_.next_f64(); }
  double normal() { return rng_.standard_normal(spare_); }
  std::uint64_t below(std::uint64_t n) { return rng_.below(n); }

 private:
  rng::Rng rng_;
  std::optional<double> spare_;
};

// The 1024-point time grid of log-noise-normal sampling and ln of the noise
// scale at each point (ascending: every noise scale grows with t).
struct LogNoiseGrid {
  static constexpr std::size_t kSize = 1024;
  std::array<double, kSize> times;
  std::array<double, kSize> log_scales;

  static LogNoiseGrid of(const Method& method);
};

// The time whose ln noise scale is x, linear between grid points.
double interpolate(double x, const LogNoiseGrid& grid);

// The source of the examples: rows x n_features features and rows x
// n_outputs targets, row-major, and the source matrix's feature kinds (empty
// while every feature is numeric).
struct NoisingSource {
  std::span<const float> features;
  std::span<const std::uint8_t> feature_types;
  std::span<const double> targets;
  std::size_t n_features = 0;
  std::size_t n_outputs = 0;
};

struct TrainingSet {
  // The examples of `rows` (source row indices), repeat-major, with their
  // regression targets as the label matrix. All times are drawn before any
  // noise. Size refusals are keyed `n_repeats`; no rows is the empty-data
  // error of the data matrix.
  static Result<data::DMatrix> build(const Method& method, const NoisingSource& source,
                                     std::span<const std::uint64_t> rows, std::uint64_t n_repeats, NoiseStream& stream);
};

}  // namespace kelvara::diffusion
