#include "training/prepare.hpp"

#include <algorithm>

#include "error/invariant.hpp"
#include "tree/builder/hist/builder.hpp"

namespace kelvara::training {

namespace {

using config::GrowPolicy;
using config::TreeMethod;

bool has_categorical(const data::DMatrix& m) { return !m.categorical_columns().empty(); }

bool has_zero_weight(const data::DMatrix& m) {
  const auto& w = m.weights();
  return w && std::ranges::any_of(*w, [](float x) { return x == 0.0f; });
}

}  // namespace

Status check_tree_method(const config::TrainingParams& params, const data::DMatrix& dtrain) {
  if (params.tree_method == TreeMethod::Exact) {
    if (params.sampling_method == config::SamplingMethod::GradientBased && params.subsample < 1.0) {
      return fail(error::invalid_parameter(
          "sampling_method", "`gradient_based` sampling requires `tree_method=hist` or `approx`; `exact` supports only "
                             "`uniform`"));
    }
    if (params.grow_policy == GrowPolicy::Lossguide) {
      return fail(error::invalid_parameter("grow_policy", "`lossguide` growth requires `tree_method=hist`"));
    }
    if (params.grow_policy == GrowPolicy::Symmetric) {
      return fail(error::invalid_parameter("grow_policy", "`symmetric` growth requires `tree_method=hist` or `approx`"));
    }
    return {};
  }
  if (params.grow_policy == GrowPolicy::Symmetric && has_categorical(dtrain)) {
    return fail(error::invalid_parameter("grow_policy", "`symmetric` growth does not support categorical features"));
  }
  if (params.tree_method != TreeMethod::Approx && params.device == config::Device::Metal) {
    return fail(error::invalid_parameter("device", "`metal` requires building with the `metal` feature on macOS"));
  }
  return {};
}

Result<data::GHistIndex> approx_index(std::uint64_t max_bin, const data::DMatrix& dtrain,
                                      std::span<const GradPair> gpair, bool shared) {
  data::HistCuts cuts = KV_TRY(data::HistCuts::from_dmatrix_hessians(dtrain, max_bin, gpair, !shared));
  return data::GHistIndex::from_dmatrix(dtrain, std::move(cuts));
}

Result<Prepared> Prepared::make(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                const objective::Loss& loss) {
  const bool shared = loss.const_hess();
  KV_CHECK(check_tree_method(params, dtrain));
  tree::builder::BuilderConfig config = tree::builder::BuilderConfig::make(params);
  switch (params.tree_method) {
    case TreeMethod::Exact:
      return Result<Prepared>(std::in_place, ExactData{tree::builder::exact::SortedColumns::from_dmatrix(dtrain)},
                              std::move(config));
    case TreeMethod::Approx: {
      ApproxData approx;
      approx.shared = shared;
      return Result<Prepared>(std::in_place, std::move(approx), std::move(config));
    }
    case TreeMethod::Auto:
    case TreeMethod::Hist:
      break;
  }
  data::HistCuts cuts = KV_TRY(data::HistCuts::from_dmatrix(dtrain, params.max_bin));
  return Result<Prepared>(std::in_place,
                          HistData{data::GHistIndex::from_dmatrix(dtrain, std::move(cuts)), &tree::hist::kCpuBackend,
                                   !has_zero_weight(dtrain)},
                          std::move(config));
}

bool Prepared::approx_shared() const {
  const auto* approx = std::get_if<ApproxData>(&kind_);
  return approx != nullptr && approx->shared;
}

const data::GHistIndex* Prepared::hist_index() const {
  const auto* hist = std::get_if<HistData>(&kind_);
  return hist ? &hist->index : nullptr;
}

Status Prepared::fill_approx_cache(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                   std::span<const GradPair> gpair) const {
  const auto* approx = std::get_if<ApproxData>(&kind_);
  if (approx == nullptr) return {};
  const auto& built = approx->cell->get_or_build([&] { return approx_index(params.max_bin, dtrain, gpair, true); });
  if (!built) return fail(built.error());
  return {};
}

Result<GrownTree> Prepared::build_tree(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                       const TreeInputs& inputs, tree::ColumnSampler sampler, tree::ReuseSet* reuse,
                                       std::uint64_t seed, bool collect_leaf_rows,
                                       tree::builder::GrowthTimes* times) const {
  GrownTree grown;
  if (const auto* exact = std::get_if<ExactData>(&kind_)) {
    std::optional<tree::ReuseSet> copy;
    if (reuse != nullptr) copy = *reuse;
    tree::builder::exact::ExactTreeBuilder builder(config_, std::move(copy));
    auto built = builder.build_inner(exact->columns, dtrain, inputs.gpair, inputs.rows, sampler, collect_leaf_rows);
    grown.tree = std::move(built.tree);
    if (collect_leaf_rows) grown.leaf_rows = std::move(built.leaf_rows);
  } else if (const auto* hist = std::get_if<HistData>(&kind_)) {
    grown = KV_TRY(grow_hist(hist->index, *hist->backend, inputs, sampler, reuse, seed, collect_leaf_rows, times));
  } else {
    const auto& approx = std::get<ApproxData>(kind_);
    std::optional<Result<data::GHistIndex>> own;
    const Result<data::GHistIndex>* index = nullptr;
    if (approx.shared) {
      index = &approx.cell->get_or_build([&] { return approx_index(params.max_bin, dtrain, inputs.gpair, true); });
    } else if (inputs.output_cell != nullptr) {
      index = &inputs.output_cell->get_or_build(
          [&] { return approx_index(params.max_bin, dtrain, inputs.gpair, false); });
    } else {
      own.emplace(approx_index(params.max_bin, dtrain, inputs.gpair, false));
      index = &*own;
    }
    if (!*index) return fail(index->error());
    grown = KV_TRY(grow_hist(**index, tree::hist::kCpuBackend, inputs, sampler, reuse, seed, collect_leaf_rows, times));
  }
  if (reuse != nullptr) reuse->record_tree(grown.tree);
  return grown;
}

Result<GrownTree> Prepared::grow_hist(const data::GHistIndex& index, const tree::hist::HistogramBackend& backend,
                                      const TreeInputs& inputs, tree::ColumnSampler& sampler,
                                      const tree::ReuseSet* reuse, std::uint64_t seed, bool collect_leaf_rows,
                                      tree::builder::GrowthTimes* times) const {
  std::optional<tree::HistReuse> view;
  if (reuse != nullptr) view.emplace(*reuse, index.cuts);
  tree::builder::hist::HistTreeBuilder builder(config_, std::move(view), backend, seed);
  builder.time_phases(times);
  auto [tree, leaves] = builder.build_inner(index, inputs.gpair, inputs.rows, sampler, collect_leaf_rows);
  GrownTree grown{std::move(tree), {}};
  if (collect_leaf_rows) grown.leaf_rows = std::move(leaves);
  return grown;
}

}  // namespace kelvara::training
