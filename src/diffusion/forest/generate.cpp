// Sampling rows (of drawn or given classes) and imputing missing cells with
// a fitted forest generator; the level-by-level integration is the Sampler's.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "diffusion/features.hpp"
#include "diffusion/forest/sampler.hpp"
#include "diffusion/process.hpp"
#include "diffusion/step_limit.hpp"
#include "error/alloc.hpp"
#include "error/number.hpp"
#include "rng/splitmix.hpp"
#include "rng/tags.hpp"

namespace kelvara::diffusion::forest {
namespace {

// Each label's class position: its exact value among the classes.
Result<std::vector<std::size_t>> class_indices(const ForestModel& model, std::span<const float> labels) {
  // Conditioning on labels needs the class list that only a labelled fit stores.
  if (model.classes.empty()) {
    return fail(error::IncompatibleModel{"labels", "the model was fitted without class labels"});
  }
  std::vector<std::size_t> positions(labels.size());
  for (std::size_t r = 0; r < labels.size(); ++r) {
    const double label = labels[r];
    // Matching is exact under the total order: the float label is widened to double, and -0 does
    // not match a class of +0.
    const std::optional<std::size_t> at = find_total(model.classes, label);
    if (!at) {
      return fail(
          error::invalid_data("labels", fmt::format("label {} was not a training class", error::format_number(label))));
    }
    positions[r] = *at;
  }
  return positions;
}

// The values of a synthetic table of n rows, refused by `n_rows` before
// anything is sized by them when this process could not hold them.
Result<std::uint64_t> table_cells(const ForestModel& model, std::uint64_t n) {
  // Rows times columns as a float table. Overflow passes nullopt, which check_table_bytes reports
  // as too large before anything is allocated.
  const std::uint64_t columns = model.columns.size();
  std::uint64_t cells = 0;
  const bool overflow = __builtin_mul_overflow(n, columns, &cells);
  KV_CHECK(error::check_table_bytes("n_rows", fmt::format("{} rows of {} columns", n, columns),
                                    overflow ? std::nullopt : std::optional(cells), sizeof(float)));
  return cells;
}

// Generates one row per position and decodes the rows.
Result<Synthetic> sample_classes(const ForestModel& model, std::span<const std::size_t> positions, std::uint64_t seed,
                                 const pool::StopCheck& stop) {
  const std::uint64_t n_cols = model.columns.size();
  const std::uint64_t cells = KV_TRY(table_cells(model, positions.size()));
  Synthetic out;
  out.rows = KV_TRY(process::zeros<float>(cells, "n_rows"));
  out.n_columns = static_cast<std::size_t>(n_cols);
  // One Sampler serves every row, each with the class at its position.
  Sampler sampler = KV_TRY(Sampler::make(model, positions, seed, stop));
  const std::vector<double> x =
      model.method.is_flow() ? KV_TRY(sampler.flow()) : KV_TRY(sampler.reverse_sde({}, 1, model.n_t.count()));
  KV_CHECK(model.decode_rows(x, out.rows));
  // Labels are returned only for class-conditional models, as the float form of each row's class
  // value.
  if (!model.classes.empty()) {
    std::vector<float> labels(positions.size());
    for (std::size_t r = 0; r < positions.size(); ++r) labels[r] = static_cast<float>(model.classes[positions[r]]);
    out.labels = std::move(labels);
  }
  return out;
}

}  // namespace

Result<Synthetic> ForestModel::sample(std::uint64_t n, std::uint64_t seed, const pool::StopCheck& stop) const try {
  // Zero rows are refused before any sizing.
  if (n == 0) return fail(error::invalid_parameter("n_rows", "must be at least 1"));
  // The table size is checked before the n positions are allocated, so a huge n fails as n_rows
  // rather than as an allocation.
  KV_CHECK(table_cells(*this, n));
  // Without classes every row stays at position 0.
  std::vector<std::size_t> positions = KV_TRY(process::zeros<std::size_t>(n, "n_rows"));
  if (!classes.empty()) {
    // The first class whose running share exceeds a uniform draw.
    std::vector<double> running(class_probs.size());
    double sum = 0.0;
    // Cumulative shares: probs {0.2, 0.5, 0.3} give running {0.2, 0.7, 1.0}. A draw of 0.65 has
    // its first strictly larger entry at index 1. A draw at or above the last sum, which rounding
    // can leave below 1, reaches end and takes the last class.
    for (std::size_t c = 0; c < class_probs.size(); ++c) running[c] = sum += class_probs[c];
    // A stream tagged apart from the sampler's, indexed by g + 1, so row g's class depends only on
    // seed and g.
    const rng::SplitMixSequence draws(rng::splitmix64(seed ^ rng::tag::kForestClasses));
    for (std::uint64_t g = 0; g < n; ++g) {
      const double u = rng::unit_f64(draws.at(g + 1));
      const auto at = std::ranges::upper_bound(running, u);
      positions[g] = at == running.end() ? running.size() - 1 : static_cast<std::size_t>(at - running.begin());
    }
  }
  return sample_classes(*this, positions, seed, stop);
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<Synthetic> ForestModel::sample_for_labels(std::span<const float> labels, std::uint64_t seed,
                                                 const pool::StopCheck& stop) const try {
  if (labels.empty()) return fail(error::invalid_parameter("labels", "must be at least 1"));
  const std::vector<std::size_t> positions = KV_TRY(class_indices(*this, labels));
  return sample_classes(*this, positions, seed, stop);
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<Imputations> ForestModel::impute(const data::DMatrix& data, std::uint64_t n_imputations,
                                        const ImputeOptions& options, const pool::StopCheck& stop) const try {
  // Only diffusion can condition on observed cells, so flow models are refused first.
  if (method.is_flow()) {
    return fail(error::IncompatibleModel{
        "impute",
        "imputation needs a forest diffusion model (method {\"diffusion\": ...}, as in preset \"forest_diffusion\"); "
        "this one uses flow matching, which cannot condition on the observed entries"});
  }
  if (n_imputations == 0) return fail(error::invalid_parameter("n_imputations", "must be at least 1"));
  const std::uint64_t levels = n_t.count();
  std::uint64_t resample = 1, jump = levels;
  if (options.repaint) {
    const double j = options.repaint->jump;
    // Written as a negation so that NaN also fails.
    if (!(j > 0.0 && j <= 1.0)) {
      return fail(error::invalid_parameter("repaint.jump", "must be in (0, 1], got " + error::format_number(j)));
    }
    // jump is ceil(j · levels), at least 1; for example, j = 0.25 with 50 levels gives ceil(12.5)
    // = 13. Without repaint, resample stays 1 and jump covers all levels.
    jump = std::max<std::uint64_t>(static_cast<std::uint64_t>(std::ceil(j * static_cast<double>(levels))), 1);
    resample = options.repaint->resample;
    KV_CHECK(check_step_count("repaint.resample", resample));
  }
  const std::size_t n_cols = columns.size();
  if (data.n_cols() != n_cols) return fail(error::DimensionMismatch{"imputation column count", n_cols, data.n_cols()});
  KV_CHECK(refuse_metadata(data));

  const std::size_t n = static_cast<std::size_t>(data.n_rows());
  std::vector<std::size_t> positions;
  if (!classes.empty()) {
    if (!data.labels()) {
      return fail(
          error::invalid_data("labels", "a class-conditional model imputes rows of known class: attach labels"));
    }
    positions = KV_TRY(class_indices(*this, *data.labels()));
  } else {
    // Unlabelled models treat every row as position 0.
    positions.assign(n, 0);
  }

  // The observed cells, encoded and scaled; NaN where missing.
  const std::vector<float> dense = KV_TRY(dense_features(data));
  const std::size_t w = width();
  std::uint64_t cells = 0;
  // Saturating on overflow makes zeros refuse the size rather than allocate a wrapped one.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(w), &cells)) {
    cells = std::numeric_limits<std::uint64_t>::max();
  }
  std::vector<double> observed = KV_TRY(process::zeros<double>(cells, "data"));
  for (std::size_t r = 0; r < n; ++r) {
    const std::span<const float> row(dense.data() + r * n_cols, n_cols);
    for (std::size_t j = 0; j < n_cols; ++j) {
      const double v = row[j];
      // An unseen category is refused here, because encode_row would silently encode it like the
      // first category.
      if (columns[j].kind != ColumnKind::Categorical || std::isnan(v) || find_total(columns[j].categories, v)) continue;
      return fail(error::invalid_data(
          "data", fmt::format("column {} has category {}, unseen in training", j, error::format_number(v))));
    }
    double* slots = observed.data() + r * w;
    encode_row<float>(columns, row, std::span<double>(slots, w));
    // The training scales are applied; NaN stays NaN, marking the cell for the sampler to fill.
    for (std::size_t s = 0; s < w; ++s) slots[s] = scales[s].apply(slots[s]);
  }

  // Refused by `n_imputations` before the table is sized, as samples are.
  const std::uint64_t total =
      error::saturating_product(error::saturating_product(n_imputations, n), static_cast<std::uint64_t>(n_cols));
  // A saturated total means overflow and is passed as nullopt so the check refuses it.
  KV_CHECK(error::check_table_bytes(
      "n_imputations", fmt::format("{} imputations of {} rows of {} columns", n_imputations, n, n_cols),
      total == std::numeric_limits<std::uint64_t>::max() ? std::nullopt : std::optional(total), sizeof(float)));
  Imputations out;
  out.values = KV_TRY(process::try_filled(total));
  out.n_imputations = static_cast<std::size_t>(n_imputations);
  out.rows = n;
  out.columns = n_cols;

  // Built once and reseeded per imputation, so the class positions are set up only once.
  Sampler sampler = KV_TRY(Sampler::make(*this, positions, options.seed, stop));
  const std::size_t block = n * n_cols;
  for (std::uint64_t m = 0; m < n_imputations; ++m) {
    // Each imputation's seed mixes m with options.seed, so imputation m is reproducible on its
    // own.
    sampler.set_seed(rng::splitmix64(rng::splitmix64(m) ^ options.seed));
    const std::vector<double> x = KV_TRY(sampler.reverse_sde(observed, resample, jump));
    const std::span<float> table = std::span<float>(out.values).subspan(static_cast<std::size_t>(m) * block, block);
    KV_CHECK(decode_rows(x, table));
    // Observed cells come back as given: decoding would round them and clamp
    // them to the training range.
    for (std::size_t e = 0; e < block; ++e) {
      // dense and the block share the row-major n × n_cols layout, so e indexes the same cell in
      // both.
      if (!std::isnan(dense[e])) table[e] = dense[e];
    }
  }
  return out;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace kelvara::diffusion::forest
