#include "training/dart.hpp"

#include "error/invariant.hpp"

namespace kelvara::training {

bool dropout_active(const config::TrainingParams& params) {
  const auto* dart = std::get_if<config::Dart>(&params.booster);
  return dart != nullptr && (dart->rate_drop > 0.0 || dart->skip_drop > 0.0 || dart->one_drop);
}

rng::Rng round_rng(const config::TrainingParams& params, std::uint64_t iteration) {
  const std::uint64_t salt = dropout_active(params) ? kDropoutSalt : 0;
  return rng::Rng(salt ^ params.seed ^ (iteration * std::uint64_t{0x9E3779B9u}));
}

RoundStart round_gradients(const config::TrainingParams& params, const objective::Loss& loss,
                           const data::MetaInfo& info, const model::BoostedModel& model, std::uint64_t iteration,
                           std::span<const float> margins, std::span<GradPair> out) {
  RoundStart start{round_rng(params, iteration), std::nullopt};
  // The drop draws would come here, before any other use of the generator.
  if (dropout_active(params) && !model.trees().empty()) {
    error::broken_invariant("DART dropout is refused before training starts");
  }
  loss.gradient_info_at(margins, info, iteration, out);
  return start;
}

}  // namespace kelvara::training
