// Fitting a forest generator: the table is described, encoded and scaled to
// [-1, 1]; one matrix of standard normal noise is drawn for duplicate_k
// copies of every row; and each unit of work (class, noise level, and the
// encoded slot when cells are missing) trains one regressor on its noised
// copies through the trainer. Units share the noise: unit (c, i) sees copy k
// of row j as alpha(t_i) x_j + sigma(t_i) z_(k n + j) and learns z (diffusion)
// or x_j - z (the flow's velocity).
//
// Before any training the size of every unit is counted from the encoded
// matrix, so an empty unit, one too large for 32-bit row ids, or more units
// than the memory holds the regressors of, is refused up front, in list
// order; the units then run on the caller's pool, as many at once as the
// threads each asks for and the memory they hold allow, and a failure
// reports the failing unit of lowest index whatever the schedule.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "diffusion/features.hpp"
#include "diffusion/forest/model.hpp"
#include "diffusion/forest/units.hpp"
#include "diffusion/process.hpp"
#include "error/alloc.hpp"
#include "pool/pool.hpp"
#include "rng/rng.hpp"
#include "rng/splitmix.hpp"
#include "rng/tags.hpp"

namespace kelvara::diffusion::forest {
namespace {

// The encoded training table: n rows x w slots, scaled, NaN missing.
struct Table {
  std::vector<double> x;
  std::size_t n = 0;
  std::size_t w = 0;
};

// Rows with at least one observed cell, as 64-bit values.
std::vector<double> kept_rows(std::span<const float> dense, std::size_t n_cols, std::vector<std::size_t>& kept) {
  const std::size_t rows = n_cols == 0 ? 0 : dense.size() / n_cols;
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = dense.data() + r * n_cols;
    if (std::any_of(row, row + n_cols, [](float v) { return !std::isnan(v); })) kept.push_back(r);
  }
  std::vector<double> table(kept.size() * n_cols);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    for (std::size_t j = 0; j < n_cols; ++j) table[i * n_cols + j] = dense[kept[i] * n_cols + j];
  }
  return table;
}

// Per slot: the observed range, a range that is not positive read as 1.
std::vector<Scale> fit_scales(const Table& t) {
  std::vector<Scale> scales(t.w);
  for (std::size_t s = 0; s < t.w; ++s) {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    for (std::size_t r = 0; r < t.n; ++r) {
      const double v = t.x[r * t.w + s];
      if (std::isnan(v)) continue;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    const double range = hi - lo;
    scales[s] = Scale{lo, range > 0.0 ? range : 1.0};
  }
  return scales;
}

// The standard normals of copy k, row j at rows k n + j, drawn in order.
void draw_noise(std::uint64_t seed, std::span<double> noise) {
  rng::Rng gen(rng::splitmix64(seed ^ rng::tag::kForestFit));
  std::optional<double> spare;
  for (double& z : noise) z = gen.standard_normal(spare);
}

}  // namespace

Result<ForestModel> ForestModel::fit(const ForestParams& params, const data::DMatrix& data,
                                     const pool::StopCheck& stop) try {
  KV_CHECK(params.validate());
  KV_CHECK(refuse_metadata(data));
  const std::size_t n_cols = static_cast<std::size_t>(data.n_cols());
  std::vector<ColumnKind> kinds(n_cols, ColumnKind::Continuous);
  if (params.column_kinds) {
    if (params.column_kinds->size() != n_cols) {
      return fail(error::DimensionMismatch{"column_kinds", n_cols, params.column_kinds->size()});
    }
    kinds = *params.column_kinds;
  }

  std::vector<std::size_t> kept;
  std::vector<double> raw;
  {
    const std::vector<float> dense = KV_TRY(dense_features(data));
    raw = kept_rows(dense, n_cols, kept);
  }
  if (kept.empty()) return fail(error::invalid_data("data", "every row is entirely missing"));

  ForestModel out;
  out.method = params.method;
  out.n_t = params.n_t;
  out.columns = KV_TRY(describe_columns(kinds, raw, n_cols));
  Table table;
  table.n = kept.size();
  table.w = *encoded_width(out.columns);  // at most one slot per observed value
  if (table.w == 0) {
    return fail(error::invalid_data("data", "every column is a single-category categorical: nothing to model"));
  }
  std::uint64_t cells = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(table.n), static_cast<std::uint64_t>(table.w), &cells)) {
    cells = std::numeric_limits<std::uint64_t>::max();
  }
  table.x = KV_TRY(process::zeros<double>(cells, "data"));
  for (std::size_t r = 0; r < table.n; ++r) {
    encode_row<double>(out.columns, std::span<const double>(raw).subspan(r * n_cols, n_cols),
                       std::span<double>(table.x).subspan(r * table.w, table.w));
  }
  std::vector<double>().swap(raw);
  out.scales = fit_scales(table);
  bool missing = false;
  for (std::size_t r = 0; r < table.n; ++r) {
    for (std::size_t s = 0; s < table.w; ++s) {
      double& v = table.x[r * table.w + s];
      v = out.scales[s].apply(v);
      missing = missing || std::isnan(v);
    }
  }
  out.per_output = missing;

  // Classes: the distinct labels of the kept rows and each row's position.
  std::vector<std::size_t> class_of(table.n, 0);
  if (data.labels()) {
    const std::vector<float>& labels = *data.labels();
    std::vector<double> values(table.n);
    for (std::size_t r = 0; r < table.n; ++r) values[r] = labels[kept[r]];
    out.classes = values;
    std::ranges::sort(out.classes, total_less);
    out.classes.erase(std::unique(out.classes.begin(), out.classes.end()), out.classes.end());
    std::vector<std::uint64_t> counts(out.classes.size(), 0);
    for (std::size_t r = 0; r < table.n; ++r) {
      const auto at = std::ranges::lower_bound(out.classes, values[r]);
      class_of[r] = static_cast<std::size_t>(at - out.classes.begin());
      ++counts[class_of[r]];
    }
    out.class_probs.resize(out.classes.size());
    for (std::size_t c = 0; c < counts.size(); ++c) {
      out.class_probs[c] = static_cast<double>(counts[c]) / static_cast<double>(table.n);
    }
  }

  const std::uint64_t memory = error::usable_memory();
  const UnitPlan plan = KV_TRY(UnitPlan::make(params, table.x, table.n, table.w, class_of,
                                              std::max<std::size_t>(out.classes.size(), 1), out.per_output, memory));
  std::vector<double> noise = KV_TRY(process::zeros<double>(plan.noise_values(), "duplicate_k"));
  draw_noise(params.seed, noise);

  // Units in flight: the threads each unit's private pool takes, and half
  // the machine's memory less what the fit already holds.
  const std::uint64_t held = (noise.size() + table.x.size()) * sizeof(double);
  const std::size_t limit =
      units_at_once(pool::current_threads(), params.training.nthread, memory, held, plan.largest_unit_bytes());
  const UnitInputs inputs{params, table.x, table.n, table.w, noise, class_of};
  std::vector<model::BoostedModel> trained = KV_TRY(run_units<model::BoostedModel>(
      plan.size(), limit, stop, [&](std::size_t u) { return train_unit(plan, inputs, u, stop); }));
  out.models = std::move(trained);
  KV_CHECK(out.validate());
  return out;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace kelvara::diffusion::forest
