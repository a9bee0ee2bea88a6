/*
 * Decides whether a gbtree model can be refreshed under the given parameters. Model shape is
 * checked first, then the parameters, then the requested round count. The first failure found is
 * returned.
 */
#include "training/continuation.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kelvara::training {

namespace {

KelvaraError incompatible(std::string_view what, std::string message) {
  return error::IncompatibleModel{what, std::move(message)};
}

// The parameters with every setting a refresh does not apply (the key list's
// Reset rows) put back to its default; the symmetric policy counts as
// depthwise, the others stay.
config::TrainingParams without_growth_options(const config::TrainingParams& p) {
  // Default-constructed parameters supply the value that each Reset key is put back to.
  const config::TrainingParams defaults;
  config::TrainingParams r = p;
#define KELVARA_REFRESH_RESET(key, kind, fallback, scope, group, member, online, refresh) \
  KELVARA_TRAINING_KEY_RESET_##refresh(r.member = defaults.member;)
  KELVARA_TRAINING_KEYS(KELVARA_REFRESH_RESET)
#undef KELVARA_REFRESH_RESET
  if (r.grow_policy == config::GrowPolicy::Symmetric) r.grow_policy = config::GrowPolicy::Depthwise;
  return r;
}

}  // namespace

Status check_update(const model::BoostedModel& model, const config::TrainingParams& params,
                    std::uint64_t num_boost_round) {
  if (!std::holds_alternative<config::Gbtree>(params.booster)) {
    return fail(error::invalid_parameter("process_type", "`update` refreshes gbtree models only (booster=gbtree)"));
  }
  const auto& trees = model.trees();
  if (!trees.empty()) {
    if (model.is_vector_leaf()) {
      return fail(incompatible("process_type", "`update` cannot refresh vector-leaf trees (`multi_output_tree`)"));
    }
    // DART weights block a refresh only when they are explicit and at least one differs from 1.
    if (model.tree_weights.is_explicit() &&
        std::ranges::any_of(model.tree_weights.values(), [](float w) { return w != 1.0f; })) {
      return fail(incompatible("process_type", "`update` cannot refresh a model with DART tree weights"));
    }
  }
  if (std::ranges::any_of(params.monotone_constraints,
                          [](config::Monotone m) { return m != config::Monotone::None; })) {
    return fail(error::invalid_parameter("monotone_constraints",
                                         "are not supported by the refresh updater (`process_type=update`)"));
  }
  if (std::ranges::any_of(trees, [](const tree::RegTree& t) { return t.linear.has_value(); })) {
    return fail(incompatible("process_type", "`update` cannot refresh linear-leaf trees (`linear_tree`)"));
  }
  // Compares the request with its own copy that has the Reset settings put back, so any such
  // setting changed from its default is reported under `process_type`.
  KV_CHECK(params.refuse_changes_from(without_growth_options(params), "process_type",
                                      "`update` keeps the existing splits and refreshes them from every row, so it "
                                      "applies no sampling, growth, or split-search options"));
  // An empty model can refresh nothing, so any positive round count fails. A 10-round model asked
  // for 12 fails with "12 exceeds the 10 iterations".
  const std::uint64_t iterations = trees.empty() ? 0 : model.num_boost_rounds();
  if (num_boost_round > iterations) {
    return fail(incompatible("num_boost_round", fmt::format("{} exceeds the {} iterations `process_type=update` can "
                                                            "refresh",
                                                            num_boost_round, iterations)));
  }
  return {};
}

}  // namespace kelvara::training
