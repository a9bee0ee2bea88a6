// Cross-fitted residualization (the cross-fitting of Chernozhukov et al.,
// "Double/debiased machine learning", 2018, section 3): K fold models of the
// standardised labels, each predicting the rows it did not see, so that the
// diffusion learns the residual spread around a conditional mean; the
// residuals are standardised by a winsorised deviation with a MAD fallback.
#pragma once

#include <cstdint>
#include <span>

#include "data/dmatrix.hpp"
#include "diffusion/model.hpp"
#include "diffusion/params.hpp"
#include "error/error.hpp"
#include "pool/stop.hpp"

namespace kelvara::diffusion {

// The fewest rows a residualizer is fitted on (40 per fold, at least 2 folds).
inline constexpr std::uint64_t kResidualizerMinRows = 80;

// Fits the fold models on `data`'s features and the standardised labels `z`
// (rows x n_outputs), then turns `z` into the standardised residuals;
// `stop` is asked after every round of every fold model. Refuses fewer than
// kResidualizerMinRows rows and more folds than rows.
Result<FittedResidualizer> fit_residualizer(const ResidualizerParams& params, const data::DMatrix& data,
                                            std::span<double> z, std::size_t n_outputs, std::uint64_t seed,
                                            const pool::StopCheck& stop = {});

// The interpolated quantile at fraction q of ascending values.
double sorted_quantile(std::span<const double> sorted, double q);

}  // namespace kelvara::diffusion
