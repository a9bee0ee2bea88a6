// The settings in which two configurations differ, for the checks that let a
// model continue or update only under the settings it was proven sound for.
#include <fmt/format.h>

#include <algorithm>

#include "config/params.hpp"

namespace kelvara::config {
namespace {

// Reals compare with ==, so a NaN never matches (std::optional compares its
// values the same way).
template <class T>
bool same(const T& a, const T& b) {
  return a == b;
}

bool same(const BoosterKind& a, const BoosterKind& b) {
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<Dart>(&a)) {
    const auto& y = std::get<Dart>(b);
    return x->rate_drop == y.rate_drop && x->skip_drop == y.skip_drop && x->one_drop == y.one_drop;
  }
  if (const auto* x = std::get_if<Boulevard>(&a)) {
    const auto& y = std::get<Boulevard>(b);
    return x->dropout == y.dropout && x->truncation == y.truncation;
  }
  if (const auto* x = std::get_if<Ebm>(&a)) {
    const auto& y = std::get<Ebm>(b);
    // The tolerance is meaningful only while early stopping is on.
    return x->boulevard == y.boulevard && x->interactions == y.interactions && x->outer_bags == y.outer_bags &&
           x->bag_fraction == y.bag_fraction && x->early_stopping_rounds == y.early_stopping_rounds &&
           (x->early_stopping_rounds == 0 || x->early_stopping_tolerance == y.early_stopping_tolerance);
  }
  return true;
}

bool same(const MaxDeltaStep& a, const MaxDeltaStep& b) {
  return a.kind() == b.kind() && (a.kind() != MaxDeltaStep::Kind::Bounded || a.bound() == b.bound());
}

bool same(const std::optional<QuantizedGrad>& a, const std::optional<QuantizedGrad>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->num_grad_quant_bins == b->num_grad_quant_bins && a->stochastic_rounding == b->stochastic_rounding &&
                a->quant_train_renew_leaf == b->quant_train_renew_leaf);
}

bool same(const std::optional<Langevin>& a, const std::optional<Langevin>& b) {
  return a.has_value() == b.has_value() && (!a || a->diffusion_temperature == b->diffusion_temperature);
}

bool same(const std::optional<ModelShrink>& a, const std::optional<ModelShrink>& b) {
  return a.has_value() == b.has_value() && (!a || (a->mode == b->mode && a->rate == b->rate));
}

// What the check compares of a key: its member, but each bagging fraction on
// its own, an absent balanced bagging counting as the fractions 1 and 1.
template <class T>
const T& compared(const T& member, std::string_view) {
  return member;
}
double compared(const std::optional<BalancedBagging>& b, std::string_view key) {
  if (!b) return 1.0;
  return key == "pos_bagging_fraction" ? b->pos_bagging_fraction : b->neg_bagging_fraction;
}

}  // namespace

Status TrainingParams::refuse_changes_from(const TrainingParams& reference, std::string_view key,
                                           std::string_view reason) const {
  const TrainingParams& a = *this;
  const TrainingParams& b = reference;
  std::vector<std::string_view> differ;
  auto note = [&differ](bool equal, std::string_view name) {
    if (!equal) differ.push_back(name);
  };
#define KELVARA_NOTE_CHANGE(key, kind, fallback, scope, group, member, ...) \
  KELVARA_TRAINING_KEY_NAMED_##scope(note(same(compared(a.member, #key), compared(b.member, #key)), #key);)
  KELVARA_TRAINING_KEYS(KELVARA_NOTE_CHANGE)
#undef KELVARA_NOTE_CHANGE
  if (differ.empty()) return {};
  std::sort(differ.begin(), differ.end());
  std::string keys;
  for (std::size_t i = 0; i < differ.size(); ++i) {
    if (i) keys += ", ";
    keys += fmt::format("`{}`", differ[i]);
  }
  return fail(error::invalid_parameter(key, fmt::format("{}; leave {} at the default", reason, keys)));
}

}  // namespace kelvara::config
