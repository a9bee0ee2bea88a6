/*
 * Readies the training data once per run for the chosen tree method and grows trees on it.
 * `Prepared::make` first runs the method's refusals, then picks the data kind, the leaf shape and
 * the grower, and either sorts the columns now (exact), bins them now (hist) or leaves binning
 * until hessians exist (approx). `build_tree_with` builds a `DataView` from whichever variant is
 * held and hands a `TreeRequest` to the grower. For the approximate kind the index is built on
 * first use through an `IndexCell`, so concurrent trees sharing a cell bin once;
 * `fill_approx_cache` can fill the run-wide cell ahead of time.
 */
#include "training/prepare.hpp"

#include <algorithm>

#include "error/invariant.hpp"
#include "training/builder_settings.hpp"

namespace kelvara::training {

namespace {

using config::GrowPolicy;
using config::TreeMethod;

bool has_categorical(const data::DMatrix& m) { return !m.categorical_columns().empty(); }

// With no weights vector at all, no row counts as zero-weighted, so the result is false.
bool has_zero_weight(const data::DMatrix& m) {
  const auto& w = m.weights();
  return w && std::ranges::any_of(*w, [](float x) { return x == 0.0f; });
}

}  // namespace

// Exact has its own refusals and returns before the checks below, which apply only to the hist and
// approx methods.
Status check_tree_method(const config::TrainingParams& params, const data::DMatrix& dtrain) {
  if (params.tree_method == TreeMethod::Exact) {
    // Gradient-based sampling is refused only when `subsample` is below 1.0; at 1.0 no sampling
    // happens, so the combination passes.
    if (params.sampling_method == config::SamplingMethod::GradientBased && params.subsample < 1.0) {
      return fail(error::invalid_parameter(
          "sampling_method", "`gradient_based` sampling requires `tree_method=hist` or `approx`; `exact` supports only "
                             "`uniform`"));
    }
    if (params.grow_policy == GrowPolicy::Lossguide) {
      return fail(error::invalid_parameter("grow_policy", "`lossguide` growth requires `tree_method=hist`"));
    }
    if (params.grow_policy == GrowPolicy::Symmetric) {
      return fail(
          error::invalid_parameter("grow_policy", "`symmetric` growth requires `tree_method=hist` or `approx`"));
    }
    return {};
  }
  if (params.grow_policy == GrowPolicy::Symmetric && has_categorical(dtrain)) {
    return fail(error::invalid_parameter("grow_policy", "`symmetric` growth does not support categorical features"));
  }
  // Every method except Approx is refused on the Metal device here.
  if (params.tree_method != TreeMethod::Approx && params.device == config::Device::Metal) {
    return fail(error::invalid_parameter("device", "`metal` requires building with the `metal` feature on macOS"));
  }
  return {};
}

Result<data::GHistIndex> approx_index(std::uint64_t max_bin, const data::DMatrix& dtrain,
                                      std::span<const GradPair> gpair, bool shared) {
  // The `shared` flag reaches the cut builder inverted.
  data::HistCuts cuts = KV_TRY(data::HistCuts::from_dmatrix_hessians(dtrain, max_bin, gpair, !shared));
  return data::GHistIndex::from_dmatrix(dtrain, std::move(cuts));
}

Result<Prepared> Prepared::make(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                const objective::Loss& loss) {
  using tree::builder::DataKind;
  using tree::builder::LeafOutputs;
  // Constant hessians let one approximate index serve the whole run instead of one per round and
  // output.
  const bool shared = loss.const_hess();
  KV_CHECK(check_tree_method(params, dtrain));
  const DataKind data = training::data_kind(params);
  // Vector leaves need all three conditions: a two-output loss on approx data, or
  // `MultiOutputTree` with one output, still gets scalar leaves.
  const bool vector = params.multi_strategy == config::MultiStrategy::MultiOutputTree && loss.n_outputs() >= 2 &&
                      data == DataKind::Hist;
  const LeafOutputs outputs = vector ? LeafOutputs::Vector : LeafOutputs::Scalar;
  auto grower = tree::builder::make_grower(data, outputs, builder_settings(params));
  switch (data) {
    case DataKind::Exact:
      return Result<Prepared>(std::in_place, ExactData{tree::builder::SortedColumns::from_dmatrix(dtrain)},
                              std::move(grower), outputs, params.max_bin);
    case DataKind::Approx: {
      // No binning here: the approximate index depends on hessians, which exist only once
      // gradients are computed.
      ApproxData approx;
      approx.shared = shared;
      return Result<Prepared>(std::in_place, std::move(approx), std::move(grower), outputs, params.max_bin);
    }
    case DataKind::Hist: break;
  }
  // Hist cuts come from the feature values alone, so this index is built once and reused by every
  // tree.
  data::HistCuts cuts = KV_TRY(data::HistCuts::from_dmatrix(dtrain, params.max_bin));
  // Tree boosters take one byte per cell where the matrix has no missing cell
  // and every feature at most 256 bins (the wide ids otherwise): a smaller
  // index, as fast. The other boosters read the wide row-wise ids themselves.
  const bool trees =
      std::holds_alternative<config::Gbtree>(params.booster) || std::holds_alternative<config::Dart>(params.booster);
  const data::IndexLayout layout = trees ? data::IndexLayout::Compact : data::IndexLayout::Wide;
  return Result<Prepared>(std::in_place,
                          HistData{data::GHistIndex::from_dmatrix(dtrain, std::move(cuts), layout),
                                   &tree::hist::kCpuBackend, !has_zero_weight(dtrain)},
                          std::move(grower), outputs, params.max_bin);
}

bool Prepared::approx_shared() const {
  const auto* approx = std::get_if<ApproxData>(&kind_);
  return approx != nullptr && approx->shared;
}

Status Prepared::fill_approx_cache(const data::DMatrix& dtrain, std::span<const GradPair> gpair) const {
  const auto* approx = std::get_if<ApproxData>(&kind_);
  if (approx == nullptr) return {};
  // The cell builds at most once, so a later `build_tree` on shared data reuses this index; a
  // failed build is also cached and reported again by every later reader.
  const auto& built = approx->cell->get_or_build([&] { return approx_index(max_bin_, dtrain, gpair, true); });
  if (!built) return fail(built.error());
  return {};
}

tree::builder::DataKind Prepared::data_kind() const {
  // The hist test is only reached when the data are not exact, so a false `is_hist` here means
  // approx.
  if (std::holds_alternative<ExactData>(kind_)) return tree::builder::DataKind::Exact;
  return is_hist() ? tree::builder::DataKind::Hist : tree::builder::DataKind::Approx;
}

Result<GrownTree> Prepared::build_tree(const data::DMatrix& dtrain, const TreeInputs& inputs,
                                       tree::ColumnSampler sampler, tree::ReuseSet* reuse, std::uint64_t seed,
                                       bool collect_leaf_rows, tree::builder::GrowthTimes* times) const {
  return build_tree_with(*grower_, dtrain, inputs, std::move(sampler), reuse, seed, collect_leaf_rows, times);
}

Result<GrownTree> Prepared::build_tree_with(const tree::builder::TreeGrower& grower, const data::DMatrix& dtrain,
                                            const TreeInputs& inputs, tree::ColumnSampler sampler,
                                            tree::ReuseSet* reuse, std::uint64_t seed, bool collect_leaf_rows,
                                            tree::builder::GrowthTimes* times) const {
  tree::builder::DataView view;
  // Holds a per-tree index when there is no cell to keep one; it is declared at function scope
  // because `view.index` points into it until `grow` returns.
  std::optional<Result<data::GHistIndex>> own;
  if (const auto* exact = std::get_if<ExactData>(&kind_)) {
    view.matrix = &dtrain;
    view.columns = &exact->columns;
  } else if (const auto* hist = std::get_if<HistData>(&kind_)) {
    view.index = &hist->index;
    view.backend = hist->backend;
  } else {
    // The approximate method bins by this tree's hessians: once per run when
    // they are constant, once per output and round when its trees share them.
    const auto& approx = std::get<ApproxData>(kind_);
    const Result<data::GHistIndex>* index = nullptr;
    // Shared data use the run-wide cell, an output cell is shared by that output's trees in the
    // round, and otherwise this tree bins alone.
    if (approx.shared) {
      index = &approx.cell->get_or_build([&] { return approx_index(max_bin_, dtrain, inputs.gpair, true); });
    } else if (inputs.output_cell != nullptr) {
      index = &inputs.output_cell->get_or_build([&] { return approx_index(max_bin_, dtrain, inputs.gpair, false); });
    } else {
      own.emplace(approx_index(max_bin_, dtrain, inputs.gpair, false));
      index = &*own;
    }
    // A failed index build is the only way this method fails.
    if (!*index) return fail(index->error());
    view.index = &**index;
  }
  const tree::builder::TreeRequest request{.gradients = tree::builder::TreeGradients::scalar(inputs.gpair),
                                           .rows = inputs.rows,
                                           .sampler = &sampler,
                                           .reuse = reuse,
                                           .seed = seed,
                                           .want_leaf_rows = collect_leaf_rows,
                                           .times = times};
  GrownTree grown = grower.grow(view, request);
  // The tree is recorded only after it is fully grown.
  if (reuse != nullptr) reuse->record_tree(grown.tree);
  return grown;
}

GrownTree Prepared::build_vector_tree(const tree::builder::TreeGradients& gradients,
                                      std::span<const std::uint32_t> rows, tree::ColumnSampler sampler,
                                      tree::builder::GrowthTimes* times) const {
  const auto* hist = std::get_if<HistData>(&kind_);
  // Only hist data with vector leaves chosen in `make` can grow this kind of tree.
  if (hist == nullptr || !vector_leaves()) error::broken_invariant("a vector-leaf tree without its histogram grower");
  const tree::builder::TreeRequest request{
      .gradients = gradients, .rows = rows, .sampler = &sampler, .want_leaf_rows = true, .times = times};
  return grower_->grow(tree::builder::DataView{.index = &hist->index, .backend = hist->backend}, request);
}

}  // namespace kelvara::training
