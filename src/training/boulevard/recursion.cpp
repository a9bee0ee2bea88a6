/*
 * Holds the state of the Boulevard recursion: one running per-row sum of raw tree outputs for each
 * position, plus each round's outputs when dropout is on. `step` builds the round's offsets from
 * those sums, calls the caller's fit and checks the shape of its outputs. Only then does it add
 * the outputs to the sums and count the round. Per-row loops run in parallel over fixed chunks
 * through the pool, and each round draws from a generator derived from the seed, the stream and
 * the round index.
 */
#include "training/boulevard/recursion.hpp"

#include <algorithm>

#include "error/alloc.hpp"
#include "error/invariant.hpp"
#include "pool/pool.hpp"

namespace kelvara::training::boulevard {
namespace {

// Offsets are computed in parallel over fixed chunks of rows.
constexpr std::size_t kOffsetChunk = 4096;

// The clamp is symmetric, and with no truncation the value passes through unchanged.
double clamp(double v, const std::optional<double>& truncation) {
  if (!truncation) return v;
  return std::clamp(v, -*truncation, *truncation);
}

template <class Fn>
void for_rows(std::size_t n, Fn&& fn) {
  // `fn` receives half-open row ranges [lo, hi) cut from chunks of `kOffsetChunk` rows.
  pool::for_chunks(n, kOffsetChunk, 2 * kOffsetChunk, std::forward<Fn>(fn));
}

// A fit that returns the wrong shape is reported as a broken invariant instead of causing
// out-of-range reads in `step`.
void check_outputs(const std::vector<std::vector<float>>& outputs, std::size_t trees, std::size_t n) {
  if (outputs.size() != trees) error::broken_invariant("a Boulevard round fit returned the wrong number of trees");
  for (const auto& o : outputs) {
    if (o.size() != n) error::broken_invariant("a Boulevard round fit returned outputs of the wrong length");
  }
}

}  // namespace

// `sums_` starts as `positions` vectors of `n_rows` zeros.
Recursion::Recursion(const RecursionSettings& settings, std::size_t n_rows)
    : settings_(settings), n_rows_(n_rows), sums_(settings.positions, std::vector<double>(n_rows, 0.0)) {}

// The function try block turns an allocation failure while building `sums_` into the out-of-memory
// error.
Result<Recursion> Recursion::make(const RecursionSettings& settings, std::size_t n_rows) try {
  if (settings.positions == 0) error::broken_invariant("a Boulevard recursion without positions");
  return Recursion(settings, n_rows);
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

rng::Rng Recursion::round_rng(const RecursionSettings& settings, std::uint64_t round) {
  // Round 0 uses seed ^ stream unchanged, and each later round xors in its own multiple of the
  // constant.
  return rng::Rng(settings.seed ^ settings.stream ^ (round * 0x9E3779B9ULL));
}

std::vector<double> Recursion::dropout_offset(rng::Rng& rng) const {
  const std::uint64_t b = rounds_;
  std::vector<double> offset(n_rows_, 0.0);
  // Before any round the offset is all zeros and no uniform is drawn.
  if (b == 0) return offset;
  // For example, learning rate 0.5 after 4 rounds gives a scale of 0.125 on the summed outputs.
  const double scale = settings_.learning_rate / static_cast<double>(b);
  const std::vector<double>& sum = sums_[0];
  const auto& truncation = settings_.truncation;
  // Without dropout the offset comes straight from the position-0 sums.
  if (settings_.dropout <= 0.0) {
    for_rows(n_rows_, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) offset[i] = clamp(scale * sum[i], truncation);
    });
    return offset;
  }
  std::vector<std::size_t> kept;
  std::vector<std::size_t> dropped;
  for (std::uint64_t r = 0; r < b; ++r) {
    const double u = rng.next_f64();
    // A round with no stored outputs still uses up its draw, so the generator advances by exactly
    // `b` draws, but that round is neither kept nor dropped.
    if (r >= history_.size()) continue;
    (u >= settings_.dropout ? kept : dropped).push_back(r);
  }
  // The smaller set is walked: with 10 rounds and 3 dropped, the code subtracts 3 rounds from the
  // total rather than adding 7.
  const bool from_kept = kept.size() <= dropped.size();
  for_rows(n_rows_, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      double acc = 0.0;
      if (from_kept) {
        for (std::size_t r : kept) acc += history_[r][i];
      } else {
        acc = sum[i];
        for (std::size_t r : dropped) acc -= history_[r][i];
      }
      // The scale still divides by all `b` rounds, dropped ones included.
      offset[i] = clamp(scale * acc, truncation);
    }
  });
  return offset;
}

Status Recursion::step(const RoundFit& fit) try {
  const std::uint64_t b = rounds_;
  const std::size_t k_count = settings_.positions;
  const std::size_t n = n_rows_;
  rng::Rng rng = round_rng(settings_, b);
  const auto& truncation = settings_.truncation;
  std::vector<std::vector<float>> outputs;

  // With one position the generator moves on from the dropout draws into the fit.
  if (k_count == 1) {
    std::vector<std::vector<double>> offsets;
    offsets.push_back(dropout_offset(rng));
    outputs = KV_TRY(fit(offsets, rng, b, 0));
    check_outputs(outputs, 1, n);
  } else if (b == 0) {
    // A sequential pass: position k fits on the outputs of positions before it.
    std::vector<double> acc(n, 0.0);
    // Position 0 fits at a zero offset, and each later position fits at the clamped sum of the
    // outputs before it, passing round 0 and its own position.
    for (std::size_t k = 0; k < k_count; ++k) {
      std::vector<std::vector<double>> offsets(1, std::vector<double>(n));
      for_rows(n, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) offsets[0][i] = clamp(acc[i], truncation);
      });
      std::vector<std::vector<float>> one = KV_TRY(fit(offsets, rng, 0, k));
      check_outputs(one, 1, n);
      // The running sum itself is never clamped; only the offset built from it is.
      for (std::size_t i = 0; i < n; ++i) acc[i] += one[0][i];
      outputs.push_back(std::move(one[0]));
    }
  } else {
    // For example, with K = 3, b = 2 and row sums 4, 6 and 10, position 0 gets (6 + 10) / 2 = 8.
    // All positions are fitted in one call that starts at position 0, and no learning rate is
    // applied.
    const double inv = 1.0 / static_cast<double>(b);
    std::vector<std::vector<double>> offsets(k_count, std::vector<double>(n));
    for_rows(n, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t k = 0; k < k_count; ++k) {
        for (std::size_t i = lo; i < hi; ++i) {
          double others = 0.0;
          for (std::size_t j = 0; j < k_count; ++j) {
            if (j != k) others += sums_[j][i];
          }
          offsets[k][i] = clamp(inv * others, truncation);
        }
      }
    });
    outputs = KV_TRY(fit(offsets, rng, b, 0));
    check_outputs(outputs, k_count, n);
  }

  // The sums change only after every fit of the round has succeeded, so a failed fit leaves them
  // untouched.
  for (std::size_t k = 0; k < k_count; ++k) {
    std::vector<double>& sum = sums_[k];
    const std::vector<float>& out = outputs[k];
    for_rows(n, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) sum[i] += out[i];
    });
  }
  // Outputs are stored only for single-position recursions with dropout, the only case
  // `dropout_offset` reads them.
  if (k_count == 1 && settings_.dropout > 0.0) history_.push_back(std::move(outputs[0]));
  // The round is counted last, after everything else has succeeded.
  ++rounds_;
  return {};
} catch (...) {
  // Allocation failures during the round become the out-of-memory error.
  return error::out_of_memory_or_rethrow();
}

}  // namespace kelvara::training::boulevard
