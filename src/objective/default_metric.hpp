// The metric a loss is evaluated by when no metric is configured. The loss names
// it here, with the parameters it fixes; the metric layer turns it into an
// evaluation metric (metric::EvalMetric::of_default), so losses never depend on
// the metrics themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "objective/distributional/family.hpp"
#include "objective/enums.hpp"

namespace kelvara::objective {

class DefaultMetric {
 public:
  struct Plain {  // a metric without parameters, by its base name
    std::string_view name;
    friend bool operator==(const Plain&, const Plain&) = default;
  };
  struct HuberSlope {  // "mphe"
    double slope;
    friend bool operator==(const HuberSlope&, const HuberSlope&) = default;
  };
  struct TweediePower {  // "tweedie-nloglik"
    double rho;
    friend bool operator==(const TweediePower&, const TweediePower&) = default;
  };
  struct Ranking {  // "ndcg" or "map" (map = true)
    bool map;
    std::optional<std::uint64_t> cutoff;
    friend bool operator==(const Ranking&, const Ranking&) = default;
  };
  struct Levels {  // "quantile", or "expectile" (expectile = true)
    bool expectile;
    std::vector<double> levels;
    friend bool operator==(const Levels&, const Levels&) = default;
  };
  struct Aft {  // "aft-nloglik" with scale 1
    AftDistribution distribution;
    friend bool operator==(const Aft&, const Aft&) = default;
  };
  struct Nll {  // "nll" of a distribution family
    DistFamily family;
    friend bool operator==(const Nll&, const Nll&) = default;
  };
  using Choice = std::variant<Plain, HuberSlope, TweediePower, Ranking, Levels, Aft, Nll>;

  // `name` must be a metric without parameters ("rmse", "logloss", "cox-nloglik", ...).
  static DefaultMetric plain(std::string_view name) { return DefaultMetric{Plain{name}}; }
  static DefaultMetric mphe(double slope) { return DefaultMetric{HuberSlope{slope}}; }
  static DefaultMetric tweedie(double rho) { return DefaultMetric{TweediePower{rho}}; }
  static DefaultMetric ndcg(std::optional<std::uint64_t> cutoff) { return DefaultMetric{Ranking{false, cutoff}}; }
  static DefaultMetric map(std::optional<std::uint64_t> cutoff) { return DefaultMetric{Ranking{true, cutoff}}; }
  static DefaultMetric quantile(std::vector<double> levels) { return DefaultMetric{Levels{false, std::move(levels)}}; }
  static DefaultMetric expectile(std::vector<double> levels) { return DefaultMetric{Levels{true, std::move(levels)}}; }
  static DefaultMetric aft(AftDistribution distribution) { return DefaultMetric{Aft{distribution}}; }
  static DefaultMetric nll(DistFamily family) { return DefaultMetric{Nll{family}}; }

  const Choice& choice() const { return choice_; }
  friend bool operator==(const DefaultMetric&, const DefaultMetric&) = default;

 private:
  explicit DefaultMetric(Choice choice) : choice_(std::move(choice)) {}
  Choice choice_;
};

}  // namespace kelvara::objective
