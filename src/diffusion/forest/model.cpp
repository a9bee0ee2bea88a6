/*
 * Implements the structural check that every fitted or loaded forest model must pass, plus row
 * decoding, which delegates to the column codec. validate runs its checks in a fixed order and
 * stops at the first failure, returning a model_format error: the method, the columns, the scales
 * against the encoded width, the classes, the regressor count, and then each regressor's shape.
 */
#include "diffusion/forest/model.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "diffusion/regressor.hpp"

namespace kelvara::diffusion::forest {
namespace {

// Finite and the same value after a round trip through a 32-bit float.
bool exact_f32(double v) {
  // The magnitude is checked before the float cast, so an out-of-range value never reaches the
  // conversion; 0.5 passes, while 0.1 fails because the float nearest to it is a different double.
  return std::isfinite(v) && std::fabs(v) <= std::numeric_limits<float>::max() &&
         static_cast<double>(static_cast<float>(v)) == v;
}

bool strictly_increasing(std::span<const double> v) {
  for (std::size_t i = 1; i < v.size(); ++i) {
    // Written as !(a < b), so equal neighbours and NaN both fail; empty and single-element spans
    // pass.
    if (!(v[i - 1] < v[i])) return false;
  }
  return true;
}

bool valid_column(const Column& c) {
  if (!strictly_increasing(c.categories) || !exact_f32(c.min) || !(c.max >= c.min) || !exact_f32(c.max)) return false;
  for (double v : c.categories) {
    if (!exact_f32(v)) return false;
  }
  // A categorical column must list categories, and any other kind must list none.
  return (c.kind == ColumnKind::Categorical) == !c.categories.empty();
}

}  // namespace

Status ForestModel::validate() const {
  if (auto ok = method.validate(); !ok) return fail(error::model_format(ok.error().display()));
  if (columns.empty()) return fail(error::model_format("a forest model needs a column"));
  const std::optional<std::size_t> w = encoded_width(columns);
  // When encoded_width yields nothing, width becomes the largest size_t, so the scale-count
  // comparison reports and refuses it.
  const std::size_t width = w.value_or(std::numeric_limits<std::size_t>::max());
  if (width == 0 || width != scales.size()) {
    return fail(error::model_format(fmt::format("{} scales for {} encoded columns", scales.size(), width)));
  }
  for (const Column& c : columns) {
    if (!valid_column(c)) return fail(error::model_format("a column's range or categories are invalid"));
  }
  for (const Scale& s : scales) {
    if (!std::isfinite(s.min) || !std::isfinite(s.range) || !(s.range > 0.0)) {
      return fail(error::model_format("an encoded column's scale is invalid"));
    }
  }
  // class_probs need only be finite and non-negative, with no rule on their sum; empty classes
  // with empty probabilities pass.
  bool classes_ok = strictly_increasing(classes) && class_probs.size() == classes.size();
  for (double c : classes) classes_ok = classes_ok && exact_f32(c);
  for (double p : class_probs) classes_ok = classes_ok && std::isfinite(p) && p >= 0.0;
  if (!classes_ok) return fail(error::model_format("the classes are invalid"));

  // The expected count is max(classes, 1) * n_t * (per_output ? width : 1); for 3 classes, 50
  // levels and width 4 with per_output, that is 600.
  const std::uint64_t per_level = per_output ? width : 1;
  std::uint64_t expected = 0;
  const bool overflow = __builtin_mul_overflow(std::max<std::uint64_t>(classes.size(), 1), n_t.count(), &expected) ||
                        __builtin_mul_overflow(expected, per_level, &expected);
  if (overflow || expected != models.size()) {
    return fail(error::model_format(
        fmt::format("{} GBDTs, expected one per class, level{}", models.size(), per_output ? " and column" : "")));
  }
  for (const model::BoostedModel& m : models) {
    // Each regressor is checked with width and an output count of 1 for per-slot regressors or
    // width for joint ones.
    KV_CHECK(check_regressor("forest GBDT", m, width, per_output ? 1 : width));
  }
  return {};
}

Status ForestModel::decode_rows(std::span<const double> x, std::span<float> out) const {
  return forest::decode_rows(columns, scales, x, out);
}

}  // namespace kelvara::diffusion::forest
