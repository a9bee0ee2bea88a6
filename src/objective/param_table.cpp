#include "objective/param_table.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

namespace kelvara::objective {
namespace {

using K = ObjectiveKind;
using Json = nlohmann::json;

template <K... kinds>
bool one_of(const Objective& o) {
  return ((o.kind() == kinds) || ...);
}

// A non-finite f64 has no JSON number: it is written as null.
Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

}  // namespace

const std::array<ObjectiveParam, 11> OBJECTIVE_PARAMS{{
    {"num_class", "`multi:softmax` and `multi:softprob`", one_of<K::MultiSoftmax, K::MultiSoftprob>,
     [](const ObjectiveParts& p) -> std::optional<Json> { return Json(p.num_class); }},
    {"scale_pos_weight",
     "`reg:squarederror`, `reg:gamma`, `reg:logistic`, `binary:logistic`, and `binary:logitraw`",
     one_of<K::RegSquaredError, K::RegLogistic, K::BinaryLogistic, K::BinaryLogitRaw, K::RegGamma>,
     [](const ObjectiveParts& p) -> std::optional<Json> { return number(p.scale_pos_weight); }},
    {"tweedie_variance_power", "`reg:tweedie`", one_of<K::RegTweedie>,
     [](const ObjectiveParts& p) -> std::optional<Json> { return number(p.tweedie_variance_power); }},
    {"huber_slope", "`reg:pseudohubererror` and the `mphe` metric", one_of<K::RegPseudoHuberError>,
     [](const ObjectiveParts& p) -> std::optional<Json> { return number(p.huber_slope); }},
    {"lambdarank_num_pair_per_sample", "the `rank:*` objectives", one_of<K::RankPairwise, K::RankNdcg, K::RankMap>,
     [](const ObjectiveParts& p) -> std::optional<Json> { return Json(p.lambdarank_num_pair_per_sample); }},
    {"quantile_alpha", "`reg:quantileerror` and the `quantile` metric", one_of<K::RegQuantileError>,
     [](const ObjectiveParts& p) -> std::optional<Json> { return spec::json(p.quantile_alpha); }},
    {"expectile_alpha", "`reg:expectileerror` and the `expectile` metric", one_of<K::RegExpectileError>,
     [](const ObjectiveParts& p) -> std::optional<Json> { return spec::json(p.expectile_alpha); }},
    {"aft_loss_distribution", "`survival:aft` and the `aft-nloglik` metric", one_of<K::SurvivalAft>,
     [](const ObjectiveParts& p) -> std::optional<Json> { return Json(std::string(name(p.aft_loss_distribution))); }},
    {"aft_loss_distribution_scale", "`survival:aft` and the `aft-nloglik` metric", one_of<K::SurvivalAft>,
     [](const ObjectiveParts& p) -> std::optional<Json> { return number(p.aft_loss_distribution_scale); }},
    {"dist_gradient", "the `dist:*` objectives", one_of<K::Dist>,
     [](const ObjectiveParts& p) -> std::optional<Json> { return Json(std::string(name(p.dist_gradient))); }},
    {"dist_split_direction", "the `dist:*` objectives", one_of<K::Dist>,
     [](const ObjectiveParts& p) -> std::optional<Json> {
       if (!p.dist_split_direction) return std::nullopt;
       return Json(std::string(name(*p.dist_split_direction)));
     }},
}};

}  // namespace kelvara::objective
