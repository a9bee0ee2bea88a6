// The validated, typed training configuration. Switches that enable a group
// of settings are optional records, so a setting of a disabled group cannot
// exist. Immutable once built; a change is a changed copy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/enums.hpp"
#include "config/groups.hpp"
#include "config/key_list.hpp"
#include "error/error.hpp"
#include "metric/factory.hpp"
#include "objective/objective.hpp"

namespace kelvara::config {

// The most trees a forest of one output and iteration may hold
// (`num_parallel_tree`), in parameters and in the models they train.
inline constexpr std::uint64_t kMaxParallelTrees = 65536;

struct Gbtree {};
struct Gblinear {};

// The boosting variant with its own settings; alternatives in flat-name order.
using BoosterKind = std::variant<Gbtree, Dart, Gblinear, Boulevard, Ebm>;

// The flat name of a booster ("gbtree", "dart", ...).
std::string_view booster_name(const BoosterKind& booster);

// Bound on a leaf's step: the objective's default, none, or a bound above 0.
class MaxDeltaStep {
 public:
  enum class Kind : std::uint8_t { Default, Unbounded, Bounded };

  static MaxDeltaStep by_default() { return {Kind::Default, 0.0}; }
  static MaxDeltaStep unbounded() { return {Kind::Unbounded, 0.0}; }
  static MaxDeltaStep bounded(double bound) { return {Kind::Bounded, bound}; }

  Kind kind() const { return kind_; }
  // Meaningful only when Bounded.
  double bound() const { return bound_; }

 private:
  MaxDeltaStep(Kind kind, double bound) : kind_(kind), bound_(bound) {}
  Kind kind_ = Kind::Default;
  double bound_ = 0.0;
};

// Gradients quantised to integers before histogram building.
struct QuantizedGrad {
  std::uint64_t num_grad_quant_bins = 4;
  bool stochastic_rounding = true;
  bool quant_train_renew_leaf = false;
};

// Langevin (SGLB) boosting; an absent temperature means kDefaultTemperature.
struct Langevin {
  static constexpr double kDefaultTemperature = 10000.0;
  std::optional<double> diffusion_temperature;
};

struct TrainingParams {
  // The plain keys of the training key list (config/key_list.hpp), each its
  // own member at its default: nthread, seed, device, base_score, the tree
  // settings from eta to sampling_method, multi_strategy, path_smooth, the
  // reuse penalties (0 turns each off) and posterior_sampling.
#define KELVARA_TRAINING_PLAIN_MEMBER(key, kind, fallback, scope, ...) \
  KELVARA_TRAINING_KEY_PLAIN_##scope(kind::type key = fallback;)
  KELVARA_TRAINING_KEYS(KELVARA_TRAINING_PLAIN_MEMBER)
#undef KELVARA_TRAINING_PLAIN_MEMBER

  BoosterKind booster = Gbtree{};
  objective::Objective objective;
  std::vector<metric::EvalMetric> eval_metric;
  MaxDeltaStep max_delta_step = MaxDeltaStep::by_default();

  // sampling
  std::optional<BalancedBagging> balanced_bagging;
  // The fraction of queries kept each round.
  std::optional<double> bagging_by_query;

  // Present: refresh existing trees; the value is `refresh_leaf`.
  std::optional<bool> process_type;
  // Present: extremely randomised splits; the value is `extra_seed`.
  std::optional<std::uint64_t> extra_trees;
  // Present: linear leaves; the value is `linear_lambda`.
  std::optional<double> linear_tree;
  std::optional<QuantizedGrad> use_quantized_grad;

  // Langevin boosting and model shrinkage
  std::optional<Langevin> langevin;
  std::optional<ModelShrink> model_shrink;

  // Langevin boosting is on with the record or with posterior sampling.
  bool langevin_on() const { return langevin.has_value() || posterior_sampling; }

  // Checks the whole record in a fixed order; the first failing rule reports.
  Status validate() const;

  // The step bound of leaf weights: the objective's default when none is
  // configured (0.7 for count:poisson), 0 for none, or the configured bound.
  double resolved_max_delta_step() const;

  // The objective's loss for `n_targets` label columns per row, with the resolved
  // maximum delta step and, for multi-output trees, the seed as split seed
  // (config/loss.cpp).
  Result<std::shared_ptr<const objective::Loss>> loss(std::uint64_t n_targets) const;

  // Lists the settings in which this record differs from `reference` as an
  // error for `key`; nothing when they agree.
  Status refuse_changes_from(const TrainingParams& reference, std::string_view key, std::string_view reason) const;

  // The flat XGBoost-style form: keys in ascending byte order.
  Result<nlohmann::json> to_xgboost() const;
};

// Boulevard and the Boulevard EBM need unweighted squared error; `context`
// names the setting that imposes the rule.
Status unweighted_squared_error(const objective::Objective& objective, std::string_view context);

}  // namespace kelvara::config
