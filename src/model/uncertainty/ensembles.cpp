// Virtual ensembles: the models made of the first iterations of the second
// half of training, each member's margins copied out of one pass over the trees.
#include <fmt/format.h>

#include <limits>

#include "model/model.hpp"
#include "model/predict/predict.hpp"
#include "model/uncertainty/uncertainty.hpp"

namespace kelvara::model {

// Gives the iteration counts at which count members are cut, or refuses models whose leading trees
// do not form a model of fewer rounds, as well as count == 0 and models too short for the count.
Result<std::vector<std::size_t>> virtual_ensemble_iterations(const BoostedModel& model, std::size_t count) {
  if (model.linear) {
    return fail(error::IncompatibleModel{"model",
                                         "gblinear models have no boosting iterations to form virtual ensembles from"});
  }
  if (model.ebm) {
    return fail(error::IncompatibleModel{"model",
                                         "an EBM's trees are ordered by bag, stage, and term, so its iteration "
                                         "prefixes are not the models of fewer rounds"});
  }
  if (model.boulevard) {
    return fail(error::IncompatibleModel{
        "model", "a Boulevard model's leaves carry its average over every round, so its iteration prefixes are not the "
                 "models of fewer rounds; its variance comes from `BoulevardInference`"});
  }
  if (count == 0) return fail(error::invalid_parameter("virtual_ensembles_count", "must be at least 1"));

  // rounds counts whole iterations of the trees in use.
  const std::size_t rounds = model.effective_num_trees() / model.trees_per_iteration();
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // Testing count > max/2 first means 2 * count is evaluated only when it cannot wrap.
  const bool overflows = count > kMax / 2;
  if (overflows || 2 * count > rounds) {
    return fail(error::IncompatibleModel{
        "virtual_ensembles_count",
        fmt::format("{} virtual ensembles need a model of at least {} iterations, this one has {}", count,
                    overflows ? kMax : 2 * count, rounds)});
  }
  // Members step by s iterations and end at the whole model in use, so all lie
  // in the second half of training.
  const std::size_t step = rounds / (2 * count);
  std::vector<std::size_t> out(count);
  // Every member is step iterations apart and the last is always rounds. For example, rounds = 10
  // and count = 2 give step 2 and members 8 and 10, while rounds = 7 and count = 3 give step 1 and
  // members 5, 6 and 7.
  for (std::size_t i = 1; i <= count; ++i) out[i - 1] = rounds - step * count + step * i;
  return out;
}

// All members' margins come from prefix_margins in one pass, and each member's block is then
// transformed on its own.
Result<VirtualEnsembles> predict_virtual_ensembles(const BoostedModel& model, const data::DMatrix& data,
                                                   std::size_t count) {
  VirtualEnsembles out;
  out.iterations = KV_TRY(virtual_ensemble_iterations(model, count));
  out.margins = KV_TRY(prefix_margins(model, data, out.iterations));
  out.rows = static_cast<std::size_t>(data.n_rows());
  out.n_outputs = model.n_outputs;
  out.width = model.n_outputs;

  const std::size_t block = out.rows * model.n_outputs;
  // A scratch copy keeps out.margins untransformed, since the transform works in place.
  std::vector<float> member(block);
  for (std::size_t i = 0; i < count; ++i) {
    std::copy_n(out.margins.begin() + static_cast<std::ptrdiff_t>(i * block), block, member.begin());
    // The transform can narrow each row, for example to one class index, so only the first rows *
    // width values are kept.
    out.width =
        transform_margins_in_place(model.objective, model.n_targets, member, model.n_outputs, model.max_delta_step);
    // The reserve waits for the first member, because width is known only after a transform.
    if (i == 0) out.predictions.reserve(count * out.rows * out.width);
    out.predictions.insert(out.predictions.end(), member.begin(),
                           member.begin() + static_cast<std::ptrdiff_t>(out.rows * out.width));
  }
  return out;
}

}  // namespace kelvara::model
