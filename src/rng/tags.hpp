// Fixed per-use tags mixed into seeds, so that different uses of one seed draw
// unrelated values. Several read as ASCII text in hexadecimal.
#pragma once

#include <cstdint>

namespace kelvara::rng::tag {

// Boosting loop's row sampling and DART's dropout generator while dropout is active.
inline constexpr std::uint64_t kDart = 0xDA27;
// Boulevard training rounds, and the rounds of an honest refit.
inline constexpr std::uint64_t kBoulevard = 0xB007E7;
inline constexpr std::uint64_t kHonestRefit = 0x10E57;
// Landmark subsets of Boulevard and EBM inference ("NYST").
inline constexpr std::uint64_t kLandmarks = 0x4E595354;
// EBM outer bags (with the bag index times gamma).
inline constexpr std::uint64_t kEbmBags = 0xEBBA6;
// EBM cyclic boosting rounds (with two indexes times gamma).
inline constexpr std::uint64_t kEbmCycles = 0xEB0C7C;
// Boulevard EBM stages (with the stage number).
inline constexpr std::uint64_t kEbmBoulevard = 0xEBB007E7;
// Langevin noise on the structure gradients ("SGLB_str") and on leaf values ("SGLB_lef").
inline constexpr std::uint64_t kLangevinStructure = 0x53474C425F737472;
inline constexpr std::uint64_t kLangevinLeaves = 0x53474C425F6C6566;
// Stochastic rounding of quantised gradients ("grad_qnt") and hessians ("hess_qnt").
inline constexpr std::uint64_t kRoundGradients = 0x677261645F716E74;
inline constexpr std::uint64_t kRoundHessians = 0x686573735F716E74;
// XE-NDCG gains ("xendcg").
inline constexpr std::uint64_t kXendcg = 0x78656E646367;
// Conditional diffusion model: the fit's three generators and the sampler's row keys.
inline constexpr std::uint64_t kDiffusionFit1 = 0x5EED0001;
inline constexpr std::uint64_t kDiffusionFit2 = 0x5EED0002;
inline constexpr std::uint64_t kDiffusionFit3 = 0x5EED0003;
inline constexpr std::uint64_t kDiffusionSampler = 0x5EED0004;
// Forest generator: the fit's noise, and the sampler's keyed draws: the prior,
// the reverse-SDE step noise, the re-noising of observed cells, the RePaint
// forward noise and the class draws.
inline constexpr std::uint64_t kForestFit = 0xF0E50001;
inline constexpr std::uint64_t kForestPrior = 0xF0E50002;
inline constexpr std::uint64_t kForestStepNoise = 0xF0E50003;
inline constexpr std::uint64_t kForestObservedNoise = 0xF0E50004;
inline constexpr std::uint64_t kForestRepaintNoise = 0xF0E50005;
inline constexpr std::uint64_t kForestClasses = 0xF0E50006;

}  // namespace kelvara::rng::tag
