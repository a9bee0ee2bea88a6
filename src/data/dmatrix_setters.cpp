// The meta-vector setters of DMatrix. Each checks its input completely before
// it replaces the field, so a failing setter never leaves a half-set matrix.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "data/dmatrix.hpp"
#include "error/alloc.hpp"
#include "error/number.hpp"

namespace kelvara::data {
namespace {

// Negative zero counts as non-negative; NaN does not.
bool finite_non_negative(float v) { return std::isfinite(v) && v >= 0.0f; }
// An empty span passes, so callers pair this with a length check and `any_positive`.
bool all_finite_non_negative(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), finite_non_negative);
}
// Returns false for an empty span; -0.0 and NaN are not positive.
bool any_positive(std::span<const float> values) {
  return std::any_of(values.begin(), values.end(), [](float v) { return v > 0.0f; });
}

// Category codes are whole numbers in [0, 2^32); -0.0 is the code 0.
bool valid_category(float v) { return v >= 0.0f && v < 4294967296.0f && std::trunc(v) == v; }

// The feature and offending value that the error message reports.
struct BadCategory {
  std::uint64_t feature;
  float value;
};

// The lowest categorical feature holding an invalid code, with the code of
// its lowest such row. Rows are visited in order, so the first hit per
// feature is its lowest row; a smaller feature found later replaces it.
// `categorical` ascends.
std::optional<BadCategory> find_bad_category(const DMatrix& m, std::span<const std::uint32_t> categorical) {
  std::optional<BadCategory> found;
  if (categorical.empty()) return found;
  // Missing cells are skipped before the code test. A NaN under the NaN marker passes, but under a
  // finite marker NaN fails `valid_category`, as do 2.5, -1 and 4294967296.
  auto visit = [&](std::uint64_t feature, float value) {
    if (is_missing(value, m.missing()) || valid_category(value)) return;
    if (!found || feature < found->feature) found = BadCategory{feature, value};
  };
  if (const auto* dense = std::get_if<DenseStorage>(&m.storage())) {
    for (std::uint64_t r = 0; r < m.n_rows(); ++r) {
      const float* row = dense->values.data() + r * m.n_cols();
      // Only the listed columns are read in each dense row. Rows form the outer loop, so a later
      // row can still produce a smaller feature.
      for (std::uint64_t j : categorical) visit(j, row[j]);
    }
  } else {
    const auto& csr = std::get<CsrStorage>(m.storage());
    for (std::uint64_t r = 0; r < m.n_rows(); ++r) {
      for (std::uint64_t k = csr.indptr[r]; k < csr.indptr[r + 1]; ++k) {
        // Each stored entry's column is looked up in the ascending list; columns that are not
        // categorical are ignored.
        if (std::ranges::binary_search(categorical, csr.indices[k])) visit(csr.indices[k], csr.values[k]);
      }
    }
  }
  return found;
}

std::vector<float> copy_of(std::span<const float> values) { return {values.begin(), values.end()}; }

}  // namespace

// The checks run in order: length, then finite and non-negative, then at least one positive value.
// {0, 0} passes the first two and fails the last.
Result<DMatrix> DMatrix::with_weights(std::span<const float> weights) && try {
  if (weights.size() != n_rows_) return fail(error::DimensionMismatch{"weights", n_rows_, weights.size()});
  if (!all_finite_non_negative(weights)) {
    return fail(error::invalid_data("weights", "weights must be finite and non-negative"));
  }
  if (!any_positive(weights)) return fail(error::invalid_data("weights", "at least one weight must be positive"));
  weights_ = copy_of(weights);
  // The setter takes `*this` as an rvalue and moves it into the result, so the caller's object is
  // left moved-from on success. On failure, the setter returns before the move.
  return std::move(*this);
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<DMatrix> DMatrix::with_base_margin(std::span<const float> margins) && try {
  // A margin width of k per row needs k × n_rows values. With 4 rows, 12 margins mean 3 per row,
  // and 10 are refused.
  if (margins.empty() || margins.size() % n_rows_ != 0) {
    return fail(error::invalid_data("base_margin", "length must be a non-zero multiple of n_rows"));
  }
  if (!std::all_of(margins.begin(), margins.end(), [](float v) { return std::isfinite(v); })) {
    return fail(error::invalid_data("base_margin", "all margins must be finite"));
  }
  base_margin_ = copy_of(margins);
  return std::move(*this);
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<DMatrix> DMatrix::with_group_sizes(std::span<const std::uint64_t> sizes) && try {
  // An empty list is refused, and so is any size of 0, because every group must contain a row.
  if (sizes.empty() || std::find(sizes.begin(), sizes.end(), 0) != sizes.end()) {
    return fail(error::invalid_data("group_sizes", "groups must be non-empty and every group must contain a row"));
  }
  std::uint64_t sum = 0;
  for (std::uint64_t size : sizes) {
    // Tests against the remaining headroom before adding, so the sum never wraps. A size larger
    // than 2^64 - 1 - sum is refused.
    if (size > std::numeric_limits<std::uint64_t>::max() - sum) {
      return fail(error::invalid_data(
          "group_sizes", fmt::format("the sizes must sum to the row count ({}); their sum exceeds 2^64", n_rows_)));
    }
    sum += size;
  }
  if (sum != n_rows_) return fail(error::DimensionMismatch{"group sizes sum", n_rows_, sum});
  groups_ = GroupInfo::from_sizes(sizes);
  return std::move(*this);
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

// Only NaN is refused; infinite bounds pass. Both vectors are replaced together, keeping the
// invariant that both are present or both are absent.
Result<DMatrix> DMatrix::with_label_bounds(std::span<const float> lower, std::span<const float> upper) && try {
  if (lower.size() != n_rows_) return fail(error::DimensionMismatch{"label_lower_bound", n_rows_, lower.size()});
  if (upper.size() != lower.size()) {
    return fail(error::DimensionMismatch{"label_upper_bound", lower.size(), upper.size()});
  }
  auto has_nan = [](std::span<const float> v) {
    return std::any_of(v.begin(), v.end(), [](float x) { return std::isnan(x); });
  };
  if (has_nan(lower)) return fail(error::invalid_data("label_lower_bound", "label bounds must not be NaN"));
  if (has_nan(upper)) return fail(error::invalid_data("label_upper_bound", "label bounds must not be NaN"));
  label_lower_ = copy_of(lower);
  label_upper_ = copy_of(upper);
  return std::move(*this);
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<DMatrix> DMatrix::with_label_matrix(std::span<const float> labels, std::uint64_t n_targets) && try {
  if (n_targets == 0) return fail(error::invalid_data("labels", "n_targets must be at least 1"));
  // Refuses rows × targets that would wrap before the product is formed.
  if (n_rows_ > std::numeric_limits<std::uint64_t>::max() / n_targets) {
    return fail(
        error::invalid_data("labels", fmt::format("{} rows of {} targets exceed 2^64 labels", n_rows_, n_targets)));
  }
  // Labels hold `n_targets` values per row; `select_rows` gathers them in that width. For example,
  // 3 rows with 2 targets need 6 labels.
  const std::uint64_t expected = n_rows_ * n_targets;
  if (labels.size() != expected) return fail(error::DimensionMismatch{"labels", expected, labels.size()});
  if (!std::all_of(labels.begin(), labels.end(), [](float v) { return std::isfinite(v); })) {
    return fail(error::invalid_data("labels", "all labels must be finite"));
  }
  labels_ = copy_of(labels);
  // `n_targets_` changes only after the labels are accepted, so it always matches `labels_`.
  n_targets_ = n_targets;
  return std::move(*this);
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<DMatrix> DMatrix::with_feature_types(std::span<const std::uint8_t> types) && try {
  if (types.size() != n_cols_) return fail(error::DimensionMismatch{"feature_types length", n_cols_, types.size()});
  // Only the two kinds exist; any other byte would be read as numeric by some
  // consumers and as categorical by others.
  std::vector<std::uint64_t> categorical;
  // Turns the per-column bytes into a list of categorical column ids. For example, {0, 1, 0, 1}
  // becomes {1, 3}.
  for (std::size_t j = 0; j < types.size(); ++j) {
    if (types[j] != kNumeric && types[j] != kCategorical) {
      return fail(error::invalid_data(
          "feature_types",
          fmt::format("feature {} has type {}; expected 0 (numeric) or 1 (categorical)", j, unsigned{types[j]})));
    }
    if (types[j] == kCategorical) categorical.push_back(j);
  }
  // Delegates so that the category-code scan and the list normalisation happen in one place.
  return std::move(*this).with_categorical(categorical);
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<DMatrix> DMatrix::with_categorical(std::span<const std::uint64_t> columns) && try {
  std::vector<std::uint32_t> ids;
  ids.reserve(columns.size());
  for (const std::uint64_t column : columns) {
    // Out-of-range ids are refused in the caller's order, before sorting, so the reported column
    // is the first bad one listed.
    if (column >= n_cols_) {
      return fail(error::invalid_data(
          "feature_types", fmt::format("categorical column {} is out of range for {} columns", column, n_cols_)));
    }
    // Because column < n_cols ≤ 2^32, the narrowing keeps the value.
    ids.push_back(static_cast<std::uint32_t>(column));  // below n_cols <= 2^32
  }
  std::ranges::sort(ids);
  // Sort plus unique makes the list ascending with no repeats, so {5, 2, 5} becomes {2, 5}.
  // `find_bad_category` and the binary searches depend on this order.
  ids.erase(std::ranges::unique(ids).begin(), ids.end());
  // The new list is checked against the current cells before it is stored; an empty list clears
  // every column back to numeric.
  if (auto bad = find_bad_category(*this, ids)) {
    return fail(error::invalid_data(
        "categorical feature",
        fmt::format("feature {} contains invalid category value {}", bad->feature, error::format_number(bad->value))));
  }
  categorical_ = std::move(ids);
  return std::move(*this);
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<DMatrix> DMatrix::with_group_weights(std::span<const float> group_weights) && try {
  // Group ranges are needed to spread the weights, so group sizes must be attached first.
  if (!groups_) return fail(error::invalid_data("group_weights", "attach group sizes first"));
  const std::size_t n_groups = groups_->num_groups();
  if (group_weights.size() != n_groups) {
    return fail(error::DimensionMismatch{"group_weights length", n_groups, group_weights.size()});
  }
  if (!all_finite_non_negative(group_weights) || !any_positive(group_weights)) {
    return fail(error::invalid_data("group_weights",
                                    "weights must be finite and non-negative with at least one positive value"));
  }
  // Starts zero-filled; every row is then overwritten, because the group sizes sum to the row
  // count.
  std::vector<float> rows(n_rows_);
  for (std::size_t g = 0; g < n_groups; ++g) {
    // Each group's weight fills its row range. For example, sizes {2, 3} with weights {0.5, 2}
    // give rows {0.5, 0.5, 2, 2, 2}. This replaces any row weights set earlier.
    const auto [begin, end] = groups_->range(g);
    std::fill(rows.begin() + static_cast<std::ptrdiff_t>(begin), rows.begin() + static_cast<std::ptrdiff_t>(end),
              group_weights[g]);
  }
  weights_ = std::move(rows);
  return std::move(*this);
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<DMatrix> DMatrix::with_feature_weights(std::span<const float> weights) && try {
  // The same three checks as row weights, but one value per column.
  if (weights.size() != n_cols_) return fail(error::DimensionMismatch{"feature_weights", n_cols_, weights.size()});
  if (!all_finite_non_negative(weights)) {
    return fail(error::invalid_data("feature_weights", "feature weights must be finite and non-negative"));
  }
  if (!any_positive(weights)) {
    return fail(error::invalid_data("feature_weights", "at least one feature weight must be positive"));
  }
  feature_weights_ = copy_of(weights);
  return std::move(*this);
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace kelvara::data
