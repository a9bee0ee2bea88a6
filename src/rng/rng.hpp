// The seeded sequential generator: xoshiro256++ over four 64-bit words, seeded
// through SplitMix64. A plain value owned by one operation; never shared between
// threads (parallel loops seed one per block or use the stateless draws).
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <ranges>
#include <span>
#include <utility>

#include "rng/splitmix.hpp"

namespace kelvara::rng {

class Rng {
 public:
  // The state is the first four values of the seed's SplitMix64 sequence; it is
  // never all zero, since mix64 is a bijection and its four inputs differ.
  constexpr explicit Rng(std::uint64_t seed)
      : s_{mix64(seed + 1 * kGamma), mix64(seed + 2 * kGamma), mix64(seed + 3 * kGamma), mix64(seed + 4 * kGamma)} {}

  // A generator at a given raw state (to check against published xoshiro outputs).
  static constexpr Rng from_state(const std::array<std::uint64_t, 4>& s) {
    Rng r(0);
    r.s_ = s;
    return r;
  }
  constexpr const std::array<std::uint64_t, 4>& state() const { return s_; }

  constexpr std::uint64_t next_u64() {
    const std::uint64_t result = std::rotl(s_[0] + s_[3], 23) + s_[0];
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = std::rotl(s_[3], 45);
    return result;
  }

  constexpr double next_f64() { return unit_f64(next_u64()); }
  constexpr float next_f32() { return unit_f32(next_u64()); }

  // Exactly uniform in [0, n) by multiply-high with rejection; divides only when the
  // first product's low word falls below n. n = 0 returns 0 after one word.
  constexpr std::uint64_t below(std::uint64_t n) {
    unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * n;
    std::uint64_t lo = static_cast<std::uint64_t>(m);
    if (lo < n) {
      const std::uint64_t threshold = (0 - n) % n;
      while (lo < threshold) {
        m = static_cast<unsigned __int128>(next_u64()) * n;
        lo = static_cast<std::uint64_t>(m);
      }
    }
    return static_cast<std::uint64_t>(m >> 64);
  }

  // True when next_f64 < p: p = 1 always, p = 0 (or NaN) never; one word either way.
  constexpr bool bernoulli(double p) { return next_f64() < p; }

  // Box-Muller with one cached value: two words on every second call, none on the others.
  double standard_normal(std::optional<double>& spare) {
    if (spare) {
      const double z = *spare;
      spare.reset();
      return z;
    }
    const double u1 = next_f64();
    const double u2 = next_f64();
    const double r = std::sqrt(-2.0 * std::log(1.0 - u1));
    const double theta = kTwoPi * u2;
    spare = r * std::sin(theta);
    return r * std::cos(theta);
  }

  // Unbiased Fisher-Yates from the end over a contiguous range (vector, span, array);
  // bounds len, len - 1, ..., 2 in that order. Ranges of 0 or 1 items draw nothing.
  template <std::ranges::contiguous_range R>
  constexpr void shuffle(R&& range) {
    std::span items(range);
    for (std::size_t i = items.size(); i > 1; --i) {
      const auto j = static_cast<std::size_t>(below(i));
      using std::swap;
      swap(items[i - 1], items[j]);
    }
  }

  // A child generator seeded from the parent's next word.
  constexpr Rng fork() { return Rng(next_u64()); }

  friend constexpr bool operator==(const Rng&, const Rng&) = default;

 private:
  std::array<std::uint64_t, 4> s_;
};

}  // namespace kelvara::rng
