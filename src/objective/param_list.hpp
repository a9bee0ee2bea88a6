// Every objective parameter, once: its name, its type and default, where it
// lives, the XGBoost block that carries it and the objectives that read it.
// The records that hold these parameters (the objective's parts, the stored
// record of model files and its partial form) and every reader and writer of
// them (flat keys, native sections, the native JSON object, XGBoost blocks)
// are generated from this list or walk the rows it generates.
#pragma once

// X(field, type, fallback, scope, xgboost_block, objectives, metric, applies_to),
// in the order model files store them:
// - field: the one name of the parameter: the flat key, the key in the JSON
//   object "objective_params", the native section "objective.<field>" and the
//   member of its XGBoost block.
// - type, fallback: the value as model files hold it and its default (types
//   are written as seen from any namespace inside kelvara).
// - scope: where the parameter lives.
//     Own         a parameter of the objective, stored with models;
//     OwnOrUnset  the same, but an objective may leave it unset (an
//                 std::optional in its parts); files store the fallback for
//                 an unset value and read the fallback back as unset;
//     Layout      a parameter of the objective that models keep as their own
//                 field (the class count), not among the stored parameters;
//     Beside      not the objective's: stored with models beside it.
// - xgboost_block: the parameter block of an XGBoost learner document that
//   carries it; "" when none does.
// - objectives: the objective kinds that read it (K names ObjectiveKind where
//   the list is expanded): the flat-key check and the XGBoost writer use them.
// - metric: the metric that reads the flat key too ("" for none), so that the
//   key may go with that metric whatever the objective.
// - applies_to: what reads the key, for the flat-key reader's messages.
#define KELVARA_OBJECTIVE_PARAMS(X)                                                                               \
  X(num_class, std::uint64_t, 0, Layout, "softmax_multiclass_param", (K::MultiSoftmax, K::MultiSoftprob), "",     \
    "`multi:softmax` and `multi:softprob`")                                                                       \
  X(scale_pos_weight, double, 1.0, Own, "reg_loss_param",                                                         \
    (K::RegSquaredError, K::RegLogistic, K::BinaryLogistic, K::BinaryLogitRaw, K::RegGamma), "",                  \
    "`reg:squarederror`, `reg:gamma`, `reg:logistic`, `binary:logistic`, and `binary:logitraw`")                  \
  X(max_delta_step, double, 0.0, Beside, "poisson_regression_param", (K::CountPoisson), "", "")                   \
  X(tweedie_variance_power, double, 1.5, Own, "tweedie_regression_param", (K::RegTweedie), "", "`reg:tweedie`")   \
  X(huber_slope, double, 1.0, Own, "pseudo_huber_param", (K::RegPseudoHuberError), "mphe",                        \
    "`reg:pseudohubererror` and the `mphe` metric")                                                               \
  X(lambdarank_num_pair_per_sample, std::uint64_t, 32, Own, "lambdarank_param",                                   \
    (K::RankPairwise, K::RankNdcg, K::RankMap), "", "the `rank:*` objectives")                                    \
  X(quantile_alpha, std::vector<double>, {}, Own, "quantile_loss_param", (K::RegQuantileError), "quantile",       \
    "`reg:quantileerror` and the `quantile` metric")                                                              \
  X(expectile_alpha, std::vector<double>, {}, Own, "expectile_loss_param", (K::RegExpectileError), "expectile",   \
    "`reg:expectileerror` and the `expectile` metric")                                                            \
  X(aft_loss_distribution, objective::AftDistribution, objective::AftDistribution::Normal, Own, "aft_loss_param", \
    (K::SurvivalAft), "aft-nloglik", "`survival:aft` and the `aft-nloglik` metric")                               \
  X(aft_loss_distribution_scale, double, 1.0, Own, "aft_loss_param", (K::SurvivalAft), "aft-nloglik",             \
    "`survival:aft` and the `aft-nloglik` metric")                                                                \
  X(dist_gradient, objective::DistGradient, objective::DistGradient::Fisher, Own, "", (K::Dist), "",              \
    "the `dist:*` objectives")                                                                                    \
  X(dist_split_direction, objective::DistSplitDirection, objective::DistSplitDirection::Random, OwnOrUnset, "",   \
    (K::Dist), "", "the `dist:*` objectives")                                                                     \
  X(distribution, std::optional<objective::DistFamily>, std::nullopt, Beside, "", (), "", "")

// Expands `then` for the scopes a record holds and nothing for the others:
// KELVARA_OBJECTIVE_PARAM_IN_PARTS_##scope(then) for the objective's parts,
// KELVARA_OBJECTIVE_PARAM_STORED_##scope(then) for the stored record.
#define KELVARA_OBJECTIVE_PARAM_IN_PARTS_Own(...) __VA_ARGS__
#define KELVARA_OBJECTIVE_PARAM_IN_PARTS_OwnOrUnset(...) __VA_ARGS__
#define KELVARA_OBJECTIVE_PARAM_IN_PARTS_Layout(...) __VA_ARGS__
#define KELVARA_OBJECTIVE_PARAM_IN_PARTS_Beside(...)
#define KELVARA_OBJECTIVE_PARAM_STORED_Own(...) __VA_ARGS__
#define KELVARA_OBJECTIVE_PARAM_STORED_OwnOrUnset(...) __VA_ARGS__
#define KELVARA_OBJECTIVE_PARAM_STORED_Layout(...)
#define KELVARA_OBJECTIVE_PARAM_STORED_Beside(...) __VA_ARGS__

// The parameter's type in the objective's parts: optional when it may be unset.
#define KELVARA_OBJECTIVE_PARAM_PART_TYPE_Own(type) type
#define KELVARA_OBJECTIVE_PARAM_PART_TYPE_OwnOrUnset(type) std::optional<type>
#define KELVARA_OBJECTIVE_PARAM_PART_TYPE_Layout(type) type

#define KELVARA_OBJECTIVE_PARAM_UNPACK(...) __VA_ARGS__
