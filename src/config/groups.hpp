// Option groups of a training configuration: each builder checks its own
// fields and yields the settings that the configuration carries for the group.
#pragma once

#include <cstdint>
#include <optional>

#include "config/enums.hpp"
#include "error/error.hpp"

namespace kelvara::config {

// DART dropout settings.
struct Dart {
  double rate_drop = 0.0;
  double skip_drop = 0.0;
  bool one_drop = false;
};

// Fields named after the flat keys, as Dart's are.
struct DartBuilder {
  double rate_drop = 0.0;
  double skip_drop = 0.0;
  bool one_drop = false;
  Result<Dart> build() const;
};

// Boulevard boosting; no truncation when absent.
struct Boulevard {
  double dropout = 0.0;
  std::optional<double> truncation;
};

// Fields named after the flat keys.
struct BoulevardBuilder {
  double boulevard_dropout = 0.0;
  std::optional<double> boulevard_truncation;
  // The builder that builds `b` again.
  static BoulevardBuilder of(const Boulevard& b);
  Result<Boulevard> build() const;
};

// Explainable boosting machine; early stopping is off when the rounds are 0.
struct Ebm {
  std::uint64_t interactions = 0;
  std::uint64_t outer_bags = 1;
  double bag_fraction = 1.0;
  std::uint64_t early_stopping_rounds = 0;
  double early_stopping_tolerance = 1e-5;
  bool boulevard = false;
};

// Fields named after the flat keys.
struct EbmBuilder {
  static constexpr std::uint64_t kMaxOuterBags = 1024;
  std::uint64_t ebm_interactions = 0;
  std::uint64_t ebm_outer_bags = 1;
  double ebm_bag_fraction = 1.0;
  std::uint64_t ebm_early_stopping_rounds = 0;
  double ebm_early_stopping_tolerance = 1e-5;
  bool ebm_boulevard = false;
  // The builder that builds `e` again.
  static EbmBuilder of(const Ebm& e);
  Result<Ebm> build() const;
};

// Model shrinkage per round.
struct ModelShrink {
  double rate = 0.0;
  ModelShrinkMode mode = ModelShrinkMode::Constant;
  static Result<ModelShrink> make(ModelShrinkMode mode, double rate);
};

// Class-balanced bagging for binary labels.
struct BalancedBagging {
  double pos_bagging_fraction = 1.0;
  double neg_bagging_fraction = 1.0;
  static Result<BalancedBagging> make(double pos, double neg);
};

}  // namespace kelvara::config
