/*
 * Helpers for forest models' column descriptions: building them from a table, finding a value in
 * sorted categories, computing the encoded width, decoding encoded rows back into values and
 * refusing unsupported input. describe_columns records each column's observed range and, for
 * categorical columns, its distinct values. decode_rows walks columns and scales in step, using
 * one scale per continuous or integer column and one per category beyond the first.
 */
#include "diffusion/forest/columns.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "diffusion/metadata.hpp"
#include "error/alloc.hpp"

namespace kelvara::diffusion::forest {

std::optional<std::size_t> find_total(std::span<const double> sorted, double v) {
  const auto at = std::ranges::lower_bound(sorted, v, total_less);
  // Returns nullopt when no element is found or when the first element not less than v has a
  // different total key.
  if (at == sorted.end() || total_key(*at) != total_key(v)) return std::nullopt;
  return static_cast<std::size_t>(at - sorted.begin());
}

KelvaraError diverged() { return error::invalid_parameter("n_t", "sampling diverged to non-finite values"); }

Result<std::vector<Column>> describe_columns(std::span<const ColumnKind> kinds, std::span<const double> table,
                                             std::size_t n_cols) try {
  // A trailing partial row is dropped; n_cols of 0 gives no rows and no columns.
  const std::size_t rows = n_cols == 0 ? 0 : table.size() / n_cols;
  std::vector<Column> columns;
  columns.reserve(n_cols);
  std::vector<double> values;
  for (std::size_t j = 0; j < n_cols; ++j) {
    values.clear();
    for (std::size_t r = 0; r < rows; ++r) {
      const double v = table[r * n_cols + j];
      // NaN cells count as missing and are left out of both the range and the categories.
      if (!std::isnan(v)) values.push_back(v);
    }
    if (values.empty()) return fail(error::invalid_data("data", fmt::format("column {} has no observed value", j)));
    std::ranges::sort(values, total_less);
    // After the total-order sort, front and back are the column's minimum and maximum.
    Column col{kinds[j], values.front(), values.back(), {}};
    if (col.kind == ColumnKind::Categorical) {
      // Values that compare equal (-0 and +0) are one category.
      const auto last = std::unique(values.begin(), values.end(), [](double a, double b) { return a == b; });
      col.categories.assign(values.begin(), last);
    }
    columns.push_back(std::move(col));
  }
  return columns;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

std::optional<std::size_t> encoded_width(std::span<const Column> columns) {
  std::size_t width = 0;
  for (const Column& col : columns) {
    // nullopt when the summed slot count overflows size_t.
    if (__builtin_add_overflow(width, col.slots(), &width)) return std::nullopt;
  }
  return width;
}

Status decode_rows(std::span<const Column> columns, std::span<const Scale> scales, std::span<const double> x,
                   std::span<float> out) {
  const std::size_t width = scales.size();
  const std::size_t n_cols = columns.size();
  if (width == 0 || n_cols == 0) return {};
  // Only as many rows are decoded as both x and out can hold.
  const std::size_t rows = std::min(x.size() / width, out.size() / n_cols);
  for (std::size_t r = 0; r < rows; ++r) {
    const double* u = x.data() + r * width;
    std::size_t s = 0;
    for (std::size_t j = 0; j < n_cols; ++j) {
      const Column& col = columns[j];
      double v = 0.0;
      if (col.kind == ColumnKind::Continuous) {
        v = scales[s].invert(u[s]);
        ++s;
      } else if (col.kind == ColumnKind::Integer) {
        v = std::nearbyint(scales[s].invert(u[s]));  // half to even in the default rounding mode
        ++s;
      } else if (col.categories.size() >= 2) {
        // Starting best at 0.5 means category k >= 1 wins only with a decoded score above 0.5 and
        // above every earlier one; otherwise category 0 is chosen. Example: scores 0.3 and 0.7 for
        // categories 1 and 2 pick category 2.
        double best = 0.5;
        std::size_t chosen = 0;
        for (std::size_t k = 1; k < col.categories.size(); ++k) {
          const double m = scales[s + k - 1].invert(u[s + k - 1]);
          if (m > best) {
            best = m;
            chosen = k;
          }
        }
        v = col.categories[chosen];
        s += col.categories.size() - 1;
      } else {
        // A categorical column with one category or none takes no slot and decodes to that one
        // value, or to min when there is none.
        v = col.categories.empty() ? col.min : col.categories.front();
      }
      // fmax and fmin drop a NaN operand, so a NaN value becomes `min`.
      v = std::fmin(std::fmax(v, col.min), col.max);
      const float narrowed = to_f32(v);
      // A value that is not finite after to_f32 fails the whole decode as divergence.
      if (!std::isfinite(narrowed)) return fail(diverged());
      out[r * n_cols + j] = narrowed;
    }
  }
  return {};
}

Status refuse_metadata(const data::DMatrix& data) {
  KV_CHECK(diffusion::refuse_metadata(data, "forest"));
  // Forest models take at most a single label column, read as class labels.
  if (data.labels() && data.n_targets() != 1) {
    return fail(error::invalid_data("labels", "forest models do not support label matrices (labels are class labels)"));
  }
  return {};
}

}  // namespace kelvara::diffusion::forest
