// Margins of several iteration prefixes in one pass over the trees: the
// running margins are extended prefix by prefix and copied out at each end.
#include <algorithm>

#include "error/invariant.hpp"
#include "model/model.hpp"
#include "model/predict/checks.hpp"
#include "model/predict/predict.hpp"

namespace kelvara::model {

// Prefix ends must not decrease and must not pass the iteration count, or an invariant breaks. One
// rows x n_outputs block is appended per end.
Result<std::vector<float>> prefix_margins(const BoostedModel& model, const data::DMatrix& data,
                                          std::span<const std::size_t> ends) {
  KV_CHECK(check_prediction_data(model, data));
  if (model.linear) error::broken_invariant("prefix margins of a model with a linear booster");
  const std::size_t T = model.trees_per_iteration();
  const std::size_t iterations = model.num_boost_rounds();
  for (std::size_t i = 0; i < ends.size(); ++i) {
    if (ends[i] > iterations || (i > 0 && ends[i] < ends[i - 1])) {
      error::broken_invariant("prefix ends must not decrease nor pass the model's iterations");
    }
  }
  // Values per prefix block: rows x n_outputs.
  const std::size_t block = static_cast<std::size_t>(data.n_rows()) * model.n_outputs;
  std::vector<float> result;
  result.reserve(ends.size() * block);
  std::size_t previous = 0;

  if (!model.shrinkage) {
    std::vector<float> running = initial_margins(model.base_score, data);
    // Explicit weights are checked against the full model once, since an end may reach the last
    // iteration.
    if (model.tree_weights.is_explicit() && model.tree_weights.values().size() < iterations * T) {
      error::broken_invariant("tree index beyond the model's tree weights");
    }
    const TreeWeightFn weight = [&model](std::size_t j) { return model.tree_weights.weight(j); };
    for (std::size_t end : ends) {
      // Only the trees between the previous end and this one are added. With T = 2 and ends {2,
      // 5}, trees 0..3 are added first and then 4..9. A repeated end adds nothing and copies the
      // same block again.
      accumulate_forest(model, data, previous * T, end * T, weight, running);
      result.insert(result.end(), running.begin(), running.end());
      previous = end;
    }
    return result;
  }

  const Shrinkage& record = *model.shrinkage;
  // Without base margins, the running margins start from the record's base_score and are rescaled
  // along with the trees.
  if (!data.base_margin()) {
    std::vector<float> running = initial_margins(record.base_score, data);
    for (std::size_t end : ends) {
      shrink_and_add(model, record.factors, data, running, previous, end);
      result.insert(result.end(), running.begin(), running.end());
      previous = end;
    }
    return result;
  }
  // The tree part is shrunk from zeros; the base margins join each block
  // afterwards and are never rescaled.
  std::vector<float> running(static_cast<std::size_t>(data.n_rows()) * record.base_score.size(), 0.0f);
  // Base margins or the record's base_score, added to each copied block; the running tree part
  // itself never includes them.
  const std::vector<float> init = initial_margins(record.base_score, data);
  for (std::size_t end : ends) {
    shrink_and_add(model, record.factors, data, running, previous, end);
    const std::size_t at = result.size();
    result.insert(result.end(), running.begin(), running.end());
    // Only the appended copy is shifted by init; running stays pure tree margins for the next
    // rescale.
    for (std::size_t i = 0; i < std::min(init.size(), running.size()); ++i) {
      result[at + i] = init[i] + result[at + i];
    }
    previous = end;
  }
  return result;
}

}  // namespace kelvara::model
