// The enumerations of a training configuration, each read and written by its
// serialised name (a JSON string) in declaration order.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "objective/enum_names.hpp"
#include "tree/builder/growth_policy.hpp"

namespace kelvara::config {

// Each enumeration below is paired with a name table further down whose positions follow its
// declaration order. Cpu is at index 0 and Metal at index 1, so reordering or inserting an
// enumerator shifts which name each value reads and writes as.
enum class Device : std::uint8_t { Cpu, Metal };
enum class TreeMethod : std::uint8_t { Auto, Exact, Approx, Hist };
// The growth policies are the tree builders' own vocabulary.
using GrowPolicy = tree::builder::GrowPolicy;
// The flat form also writes these as 0, 1 and -1.
enum class Monotone : std::uint8_t { None, Increasing, Decreasing };
enum class SamplingMethod : std::uint8_t { Uniform, GradientBased };
enum class MultiStrategy : std::uint8_t { OneOutputPerTree, MultiOutputTree };
enum class ModelShrinkMode : std::uint8_t { Constant, Decreasing };

// Only the flat form has these two; the reader maps them onto the configuration.
enum class FlatBooster : std::uint8_t { Gbtree, Dart, Gblinear, Boulevard, Ebm };
// Update is the flat `process_type=update`, the refresh of existing trees.
enum class FlatProcess : std::uint8_t { Default, Update };

// An enumerator's underlying value indexes its name, so each array's size must equal the
// enumerator count. A new enumerator needs its name at the same position, or it is written as a
// neighbour's name.
inline constexpr std::array<std::string_view, 2> kDeviceNames{"cpu", "metal"};
inline constexpr std::array<std::string_view, 4> kTreeMethodNames{"auto", "exact", "approx", "hist"};
// The grow policy names are the tree builders' table itself, so both places read and write the
// same strings.
inline constexpr const auto& kGrowPolicyNames = tree::builder::kGrowPolicyNames;
inline constexpr std::array<std::string_view, 3> kMonotoneNames{"none", "increasing", "decreasing"};
inline constexpr std::array<std::string_view, 2> kSamplingMethodNames{"uniform", "gradient_based"};
inline constexpr std::array<std::string_view, 2> kMultiStrategyNames{"one_output_per_tree", "multi_output_tree"};
inline constexpr std::array<std::string_view, 2> kModelShrinkModeNames{"constant", "decreasing"};
inline constexpr std::array<std::string_view, 5> kFlatBoosterNames{"gbtree", "dart", "gblinear", "boulevard", "ebm"};
inline constexpr std::array<std::string_view, 2> kFlatProcessNames{"default", "update"};

}  // namespace kelvara::config

namespace kelvara::objective {

// These specialisations live in kelvara::objective, where the kNames variable template is
// declared. They bind each configuration enum to its table, which is what lets the objective::name
// and parse_name brought into kelvara::config below handle these types.
template <>
inline constexpr std::span<const std::string_view> kNames<config::Device> = config::kDeviceNames;
template <>
inline constexpr std::span<const std::string_view> kNames<config::TreeMethod> = config::kTreeMethodNames;
template <>
inline constexpr std::span<const std::string_view> kNames<config::GrowPolicy> = config::kGrowPolicyNames;
template <>
inline constexpr std::span<const std::string_view> kNames<config::Monotone> = config::kMonotoneNames;
template <>
inline constexpr std::span<const std::string_view> kNames<config::SamplingMethod> = config::kSamplingMethodNames;
template <>
inline constexpr std::span<const std::string_view> kNames<config::MultiStrategy> = config::kMultiStrategyNames;
template <>
inline constexpr std::span<const std::string_view> kNames<config::ModelShrinkMode> = config::kModelShrinkModeNames;
template <>
inline constexpr std::span<const std::string_view> kNames<config::FlatBooster> = config::kFlatBoosterNames;
template <>
inline constexpr std::span<const std::string_view> kNames<config::FlatProcess> = config::kFlatProcessNames;

}  // namespace kelvara::objective

namespace kelvara::config {
using objective::name;
using objective::parse_name;
}  // namespace kelvara::config
