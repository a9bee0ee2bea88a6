// Idea: bound and rescore, an approximate f32 pass prunes the candidates an exact pass scores.
// The best threshold on one numeric feature of a node, from the feature's
// histogram cells: an exact scan scoring every candidate, and a fast scan that
// scores the distinct candidates approximately in f32 and rescores exactly only
// those that could still be the best. Both return the same answer.
// Internal to `tree`: callers grow trees through tree/builder/grower.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "tree/builder/split.hpp"
#include "tree/builder/split_record.hpp"
#include "tree/gain.hpp"

namespace kelvara::tree::builder {

// No candidate had a finite gain.
struct NoSplit {
  friend bool operator==(const NoSplit&, const NoSplit&) = default;
};
// The best candidate: the first with the largest finite gain.
struct ScanFound {
  float gain = 0.0f;
  GradStats left;
  GradStats right;
  bool default_left = false;
  SplitCondition condition = MissingOnly{};  // SplitBin or MissingOnly
  friend bool operator==(const ScanFound&, const ScanFound&) = default;
};
// A candidate's gain was NaN: the caller rescans with the scalar scorer.
struct NanGain {
  friend bool operator==(const NanGain&, const NanGain&) = default;
};
using NumericScan = std::variant<NoSplit, ScanFound, NanGain>;

inline constexpr std::size_t kScanScratchLen = 2048;
// The fast scan covers features of up to this many bins (2n scratch entries):
// up to `max_bin` 1024, as EBM terms often use (about 92 KiB of scratch pairs
// per thread).
inline constexpr std::size_t kFastScanMaxBins = kScanScratchLen / 2;

// The fast scan of a feature of n bins keeps the candidates whose bin moves
// the running sums (all of them where nearly every bin does), nf forward and
// nb backward ones:
//
//   index:  0          nf          n          n+nb        2n
//   sums:   [ forward  | unused    | backward | unused    ]
//   gains:  the approximate gain of each, same layout
//   at:     each one's bin (forward: the last bin on the left; backward: the
//           first bin on the right), unless every candidate is kept
struct ScanScratch {
  std::array<GradStats, kScanScratchLen> sums{};
  std::array<float, kScanScratchLen> gains{};
  std::array<std::uint16_t, kScanScratchLen> at{};
  std::array<std::uint16_t, kFastScanMaxBins> moving{};  // the bins that move the sums, ascending
  bool dense_hint = true;  // whether the last feature scanned had nearly every bin moving (speed only)
};

struct ScanScratchPair {
  ScanScratch first;
  ScanScratch second;
};

// The calling thread's scratch pair for the length of a scope, or a temporary
// pair when the thread's own is already leased.
class ScanScratchLease {
 public:
  ScanScratchLease();
  ~ScanScratchLease();
  ScanScratchLease(const ScanScratchLease&) = delete;
  ScanScratchLease& operator=(const ScanScratchLease&) = delete;

  ScanScratch& first() { return pair_->first; }
  ScanScratch& second() { return pair_->second; }

 private:
  ScanScratchPair* pair_ = nullptr;
  std::unique_ptr<ScanScratchPair> temporary_;
  bool* in_use_ = nullptr;
};

// One numeric feature of one node: its cells, the node's scorer and sums
// (missing rows included), its first global bin and whether the binned data
// has no missing cell at all.
struct NumericInput {
  std::span<const GradStats> bins;
  const SplitScorer* scorer = nullptr;
  std::uint64_t first_bin = 0;
  GradStats total;
  bool no_missing = false;

  // The fast scan where it applies and decides, else the exact one.
  NumericScan scan(ScanScratch& scratch) const;
  // Whether the fast scan applies: small, unconstrained, plain L2.
  bool fast_path_applies() const;
};

// Exact scan of every candidate; callers pass at least 2 bins.
NumericScan scan_batched(std::span<const GradStats> bins, std::uint64_t first_bin, bool no_missing,
                         const SplitScorer& scorer, const GradStats& total);

// Fast scan of at most kFastScanMaxBins bins where fast_path_applies. Absent:
// undecided (a gain was NaN or too large to bound), scan_batched answers.
std::optional<NumericScan> scan_filtered(std::span<const GradStats> bins, std::uint64_t first_bin, bool no_missing,
                                         const SplitScorer& scorer, const GradStats& total, ScanScratch& scratch);

// The fast scan's f32 gains of candidates [0, count) of scratch.sums: below n
// the sums are the left side, from n on the right side (the backward pass).
// Each gain is (gl^2/dl + gr^2/dr) - parent in f32 from the sides' f64 sums,
// -inf where a side's hessian fails min_child_weight (or is not positive
// without it). Returns the largest gain and whether any gain is NaN or +inf.
struct FilterGains {
  float top = 0.0f;
  bool unusable = false;
};
FilterGains filter_gains(ScanScratch& scratch, std::size_t n, std::size_t count, const GradStats& total, double lambda,
                         double min_child_weight, float parent);
// The same, one candidate at a time: the oracle of the four-lane path.
FilterGains filter_gains_reference(ScanScratch& scratch, std::size_t n, std::size_t count, const GradStats& total,
                                   double lambda, double min_child_weight, float parent);

}  // namespace kelvara::tree::builder
