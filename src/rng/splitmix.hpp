// Stateless draws: the SplitMix64 finaliser, word-to-real conversions and the
// keyed sequences used inside parallel loops. Every value is a pure function of
// its key and position, so it does not depend on how work is split among threads.
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>

namespace kelvara::rng {

// Golden-ratio increment of the SplitMix64 state; also spreads bag and block indexes.
inline constexpr std::uint64_t kGamma = 0x9E3779B97F4A7C15ULL;
// 32-bit golden constant, multiplied as a 64-bit number to spread round indexes.
inline constexpr std::uint64_t kGamma32 = 0x9E3779B9ULL;

inline constexpr double kTwoPi = 6.283185307179586;

// The SplitMix64 finaliser.
constexpr std::uint64_t mix64(std::uint64_t z) {
  z ^= z >> 30;
  z *= 0xBF58476D1CE4E5B9ULL;
  z ^= z >> 27;
  z *= 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return z;
}

// The first output of a SplitMix64 generator whose state is x.
constexpr std::uint64_t splitmix64(std::uint64_t x) { return mix64(x + kGamma); }

// A real in [0, 1) from the top 53 bits.
constexpr double unit_f64(std::uint64_t w) { return static_cast<double>(w >> 11) * 0x1p-53; }

// A real in (0, 1] from the top 53 bits; its logarithm is always finite.
constexpr double unit_f64_open(std::uint64_t w) { return static_cast<double>((w >> 11) + 1) * 0x1p-53; }

// A 32-bit real in [0, 1) from the top 24 bits.
constexpr float unit_f32(std::uint64_t w) { return static_cast<float>(w >> 40) * 0x1p-24f; }

// The SplitMix64 sequence of a key: mix64(key + m * gamma) for m = 1, 2, 3, ...
class SplitMixSequence {
 public:
  constexpr explicit SplitMixSequence(std::uint64_t key) : key_(key) {}

  // The value at position m (m >= 1), without moving the sequence.
  constexpr std::uint64_t at(std::uint64_t m) const { return mix64(key_ + m * kGamma); }

  constexpr std::uint64_t next() { return at(++drawn_); }

  constexpr std::uint64_t key() const { return key_; }

 private:
  std::uint64_t key_;
  std::uint64_t drawn_ = 0;
};

// A standard normal deviate from two consecutive sequence values (cosine branch only).
inline double stateless_normal(std::uint64_t w1, std::uint64_t w2) {
  return std::sqrt(-2.0 * std::log(1.0 - unit_f64(w1))) * std::cos(kTwoPi * unit_f64(w2));
}

// The same with both uniforms in (0, 1], as the Langevin noise draws them.
inline double stateless_normal_open(std::uint64_t w1, std::uint64_t w2) {
  return std::sqrt(-2.0 * std::log(unit_f64_open(w1))) * std::cos(kTwoPi * unit_f64_open(w2));
}

// Hash chain: h = splitmix64(seed), then h = splitmix64(h ^ x) for each part in turn
// (the use's tag first, then its counters).
constexpr std::uint64_t hash_chain(std::uint64_t seed, std::initializer_list<std::uint64_t> parts) {
  std::uint64_t h = splitmix64(seed);
  for (std::uint64_t x : parts) h = splitmix64(h ^ x);
  return h;
}

// Key shared by all rows of one use; each row's sequence is keyed by row_sequence_key.
constexpr std::uint64_t row_key(std::uint64_t seed, std::uint64_t tag) { return splitmix64(seed ^ tag); }
constexpr std::uint64_t row_sequence_key(std::uint64_t key, std::uint64_t row) { return splitmix64(row ^ key); }

// Keys of the stochastic rounding of quantised gradients: the finaliser alone.
constexpr std::uint64_t rounding_key(std::uint64_t x, std::uint64_t tag) { return mix64(x ^ tag); }

// Seeds of per-round, per-bag and per-block generators.
constexpr std::uint64_t round_seed(std::uint64_t seed, std::uint64_t tag, std::uint64_t round) {
  return seed ^ tag ^ (round * kGamma32);
}
constexpr std::uint64_t bag_seed(std::uint64_t seed, std::uint64_t tag, std::uint64_t bag) {
  return seed ^ tag ^ (bag * kGamma);
}
constexpr std::uint64_t block_seed(std::uint64_t base, std::uint64_t block) { return base ^ ((block + 1) * kGamma); }

}  // namespace kelvara::rng
