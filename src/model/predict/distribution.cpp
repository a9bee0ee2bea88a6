// The distribution each row's margins describe, for dist:* models.
#include <fmt/format.h>

#include "model/model.hpp"
#include "model/predict/predict.hpp"
#include "objective/distributional/family.hpp"

namespace kelvara::model {

// Non-dist objectives are refused before any margin is computed; otherwise the margins of the
// resolved range are read back k values per row, and each row becomes one Dist of the model's
// family.
Result<std::vector<objective::Dist>> predict_distribution(const BoostedModel& model, const data::DMatrix& data,
                                                          const std::optional<Iterations>& iterations) {
  using objective::DistFamily;
  const std::optional<DistFamily> family = model.objective.family();
  if (!family) {
    return fail(error::IncompatibleModel{
        "objective",
        fmt::format("`{}` does not predict distributions; train with a `dist:*` objective", model.objective.name())});
  }
  const PredictionArray margins = KV_TRY(predict_margin(model, data, iterations));
  // Poisson carries one margin per row and every other family two, so rows is the total margin
  // count divided by k.
  const std::size_t k = *family == DistFamily::Poisson ? 1 : 2;
  const std::size_t rows = margins.values.size() / k;
  std::vector<objective::Dist> out(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    const double m0 = margins.values[r * k];
    objective::Dist& d = out[r];
    d.family = *family;
    switch (*family) {
      case DistFamily::Normal:
      case DistFamily::LogNormal:
        // For Normal and LogNormal the first margin is used as it stands and the second goes
        // through exp_margin.
        d.p1 = m0;
        d.p2 = objective::exp_margin(margins.values[r * k + 1]);
        break;
      case DistFamily::Poisson:
        d.p1 = objective::exp_margin(m0);
        // Poisson has no second parameter, so p2 is set to zero.
        d.p2 = 0.0;
        break;
      case DistFamily::Gamma:
      case DistFamily::NegativeBinomial:
        d.p1 = objective::exp_margin(m0);
        d.p2 = objective::exp_margin(margins.values[r * k + 1]);
        break;
    }
  }
  return out;
}

}  // namespace kelvara::model
