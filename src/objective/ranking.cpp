#include "objective/ranking.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "data/argsort.hpp"
#include "data/group_ranges.hpp"

namespace kelvara::objective {
namespace ranking {

Status validate_query_layout(const data::MetaInfo& info) {
  KV_CHECK(info.check_layout());
  if (info.labels && info.n_targets != 1) return fail(label_columns_mismatch(info.n_targets, 1));
  return {};
}

Status validate_query_groups_and_weights(const data::MetaInfo& info) {
  if (info.groups == nullptr) {
    return fail(error::invalid_data("group_sizes", "ranking objectives require query groups"));
  }
  const auto& b = info.groups->offsets;
  bool consecutive = !b.empty() && b.front() == 0 && b.back() == info.n_rows;
  for (std::size_t i = 0; consecutive && i + 1 < b.size(); ++i) consecutive = b[i] < b[i + 1];
  if (!consecutive) {
    return fail(error::invalid_data(
        "group_sizes",
        fmt::format("query groups are not non-empty consecutive row ranges covering the {} rows", info.n_rows)));
  }
  if (info.weights) {
    const std::span<const float> w = *info.weights;
    for (std::size_t g = 0; g + 1 < b.size(); ++g) {
      for (std::uint64_t r = b[g] + 1; r < b[g + 1]; ++r) {
        if (w[r] != w[b[g]]) {
          return fail(error::invalid_data("weights", "ranking objectives require one constant weight per query group"));
        }
      }
    }
  }
  return {};
}

}  // namespace ranking

namespace {

// 2^floor(y) - 1 on unsigned 32-bit integers: the label truncated (saturating;
// NaN and negatives give 0), the shift taken modulo 32.
std::uint32_t ndcg_gain(float y) {
  std::uint32_t k = 0;
  if (y >= 4294967296.0f) {
    k = std::numeric_limits<std::uint32_t>::max();
  } else if (y >= 1.0f) {
    k = static_cast<std::uint32_t>(y);
  }
  return (std::uint32_t{1} << (k & 31u)) - 1u;
}

// Per-task scratch, reused across the queries of a task.
struct LambdaScratch {
  std::vector<data::KeyedPosition> order;
  std::vector<double> discounts;  // grows to the longest query met; depends on the position only
  std::vector<double> gains;      // by position
  std::vector<float> sorted_labels;
  std::vector<double> rel_prefix;
  std::vector<double> acc_prefix;
  std::vector<float> margins;  // by position
  std::vector<float> labels;   // by position
  std::vector<GradPair> sums;  // by position

  void ensure_discounts(std::size_t n) {
    for (std::size_t r = discounts.size(); r < n; ++r)
      discounts.push_back(1.0 / std::log2(static_cast<double>(r) + 2.0));
  }
};

// exp's argument is capped below the 32-bit overflow.
constexpr float kMaxExpArg = 88.7f;

// The metric's context over the ranked positions of a query of n rows: for
// NDCG, each position's gain and the inverse of the ideal DCG over the best
// `top`; for MAP, the prefix sums of the labels and of the labels over their
// ranks. Returns the inverse ideal DCG (0 but for NDCG).
double metric_context(LambdaTarget target, std::size_t top, LambdaScratch& scratch, const float* y, std::size_t n) {
  const auto row = [&](std::size_t position) { return scratch.order[position].position; };
  double inv_ideal_dcg = 0.0;
  if (target == LambdaTarget::Ndcg) {
    scratch.ensure_discounts(n);
    scratch.gains.resize(n);
    for (std::size_t r = 0; r < n; ++r) scratch.gains[r] = static_cast<double>(ndcg_gain(y[row(r)]));
    auto& sorted = scratch.sorted_labels;
    sorted.assign(y, y + n);
    // The largest `top` labels, descending in the total order; only the values matter.
    std::partial_sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(top), sorted.end(),
                      [](float a, float b) { return data::descending_key(a) > data::descending_key(b); });
    double ideal = 0.0;
    for (std::size_t r = 0; r < top; ++r) ideal += scratch.discounts[r] * static_cast<double>(ndcg_gain(sorted[r]));
    inv_ideal_dcg = ideal == 0.0 ? 0.0 : 1.0 / ideal;
  } else if (target == LambdaTarget::Map) {
    scratch.rel_prefix.resize(n);
    scratch.acc_prefix.resize(n);
    double rel = 0.0;
    double acc = 0.0;
    for (std::size_t r = 0; r < n; ++r) {
      const double label = y[row(r)];
      rel += label;
      acc += label / static_cast<double>(r + 1);
      scratch.rel_prefix[r] = rel;
      scratch.acc_prefix[r] = acc;
    }
  }
  return inv_ideal_dcg;
}

// Pairs every position among the `top` with every lower one of a different
// label, adding each pair's gradient and hessian to the two positions' sums
// in scratch.sums; `spread`: the margins are not all equal. Returns the sum
// of -2 lambda over the pairs.
double accumulate_pairs(LambdaTarget target, std::size_t top, std::size_t n, bool spread, double inv_ideal_dcg,
                        LambdaScratch& scratch) {
  const double* discounts = scratch.discounts.data();
  const double* gains = scratch.gains.data();
  const double* C = scratch.rel_prefix.data();
  const double* P = scratch.acc_prefix.data();
  const float* sp = scratch.margins.data();
  const float* yp = scratch.labels.data();
  GradPair* acc = scratch.sums.data();
  double lambda_sum = 0.0;
  for (std::size_t i = 0; i < top; ++i) {
    const float yi = yp[i];
    const float si = sp[i];
    GradPair own = acc[i];
    for (std::size_t j = i + 1; j < n; ++j) {
      const float yj = yp[j];
      if (yi == yj) continue;
      const bool i_high = yi > yj;
      const float diff = i_high ? si - sp[j] : sp[j] - si;
      const float e = std::exp(std::min(-diff, kMaxExpArg));
      const double sigma = static_cast<double>(1.0f / (1.0f + e));

      double delta = 1.0;
      if (target == LambdaTarget::Ndcg) {
        const double g_h = i_high ? gains[i] : gains[j];
        const double g_l = i_high ? gains[j] : gains[i];
        const double d_h = i_high ? discounts[i] : discounts[j];
        const double d_l = i_high ? discounts[j] : discounts[i];
        delta = std::fabs(inv_ideal_dcg * ((g_h * d_h + g_l * d_l) - (g_l * d_h + g_h * d_l)));
      } else if (target == LambdaTarget::Map) {
        // Positions a = i < b = j.
        const double a1 = static_cast<double>(i + 1);
        const double b1 = static_cast<double>(j + 1);
        const double between = P[j - 1] - P[i];
        const double d = yi < yj ? C[j] / b1 - (C[i] + 1.0) / a1 - between : C[i] / a1 - C[j] / b1 + between;
        delta = std::fabs(d / C[n - 1]);
      }
      if (spread) delta /= static_cast<double>(std::fabs(diff)) + 0.01;

      const float lambda = static_cast<float>((sigma - 1.0) * delta);
      const float eta = static_cast<float>(std::max(sigma * (1.0 - sigma), 1e-16) * delta * 2.0);
      if (i_high) {
        own.grad += lambda;
        acc[j].grad -= lambda;
      } else {
        acc[j].grad += lambda;
        own.grad -= lambda;
      }
      own.hess += eta;
      acc[j].hess += eta;
      lambda_sum -= 2.0 * static_cast<double>(lambda);
    }
    acc[i] = own;
  }
  return lambda_sum;
}

void lambda_query(LambdaTarget target, std::uint64_t pairs, LambdaScratch& scratch, const float* s, const float* y,
                  GradPair* out, std::size_t n, float query_weight, float factor) {
  if (n <= 1) return;
  auto& order = scratch.order;
  order.resize(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = {data::descending_key(s[i]), i};
  data::sort_keyed_desc(order);
  const auto row = [&](std::size_t position) { return order[position].position; };
  const float s_max = s[row(0)];
  const float s_min = s[row(n - 1)];
  const bool spread = s_max != s_min;
  const std::size_t top = static_cast<std::size_t>(std::min<std::uint64_t>(pairs, n));
  const double inv_ideal_dcg = metric_context(target, top, scratch, y, n);

  // Margins, labels and sums in position order, so the pair loop runs over
  // contiguous memory; each position's sums are added in the same order as they
  // would be in place.
  auto& sp = scratch.margins;
  auto& yp = scratch.labels;
  auto& acc = scratch.sums;
  sp.resize(n);
  yp.resize(n);
  acc.assign(n, GradPair{});
  for (std::size_t p = 0; p < n; ++p) {
    sp[p] = s[row(p)];
    yp[p] = y[row(p)];
  }
  const double lambda_sum = accumulate_pairs(target, top, n, spread, inv_ideal_dcg, scratch);

  float scale = 1.0f;
  if (lambda_sum > 0.0) {
    const double v = std::log2(1.0 + lambda_sum) / lambda_sum;
    if (v != 1.0) scale = static_cast<float>(v);
  }
  for (std::size_t p = 0; p < n; ++p) {
    GradPair g = acc[p];
    if (scale != 1.0f) {
      g.grad *= scale;
      g.hess *= scale;
    }
    out[row(p)] = {g.grad * query_weight * factor, g.hess * query_weight * factor};
  }
}

}  // namespace

std::string_view LambdaMart::name() const {
  switch (target_) {
    case LambdaTarget::Pairwise: return "rank:pairwise";
    case LambdaTarget::Ndcg: return "rank:ndcg";
    case LambdaTarget::Map: return "rank:map";
  }
  return "rank:pairwise";
}

void LambdaMart::gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                          std::span<GradPair> out) const {
  gradient_grouped(margins, labels, weights, nullptr, out);
}

void LambdaMart::gradient_grouped(std::span<const float> margins, std::span<const float> labels, Weights weights,
                                  const data::GroupInfo* groups, std::span<GradPair> out) const {
  std::fill(out.begin(), out.end(), GradPair{});
  const std::size_t rows = std::min(margins.size(), out.size());
  if (!ranking::covers_rows(rows, labels, weights)) return;
  const auto ranges = data::group_ranges(rows, groups);

  // Query weights and the factor that keeps their mean at 1.
  std::vector<float> query_weights(ranges.size(), 1.0f);
  float factor = 1.0f;
  if (weights) {
    double total = 0.0;
    for (std::size_t q = 0; q < ranges.size(); ++q) {
      query_weights[q] = (*weights)[ranges[q].first];
      total += static_cast<double>(query_weights[q]);
    }
    factor = total == 0.0 ? 0.0f : static_cast<float>(static_cast<double>(ranges.size()) / total);
  }

  const LambdaTarget target = target_;
  const std::uint64_t pairs = pairs_;
  ranking::for_each_query<LambdaScratch>(ranges, out.size(),
                                         [&](LambdaScratch& scratch, std::size_t q, std::uint64_t b, std::uint64_t e) {
                                           lambda_query(target, pairs, scratch, margins.data() + b, labels.data() + b,
                                                        out.data() + b, e - b, query_weights[q], factor);
                                         });
}

Status LambdaMart::validate_info(const data::MetaInfo& info) const {
  if (target_ == LambdaTarget::Ndcg) {
    return ranking::validate_queries(info, [](float y) { return y >= 0.0f && y <= 31.0f; });
  }
  return ranking::validate_queries(info, [](float y) { return y >= 0.0f; });
}

DefaultMetric LambdaMart::default_metric() const {
  return target_ == LambdaTarget::Map ? DefaultMetric::map(pairs_) : DefaultMetric::ndcg(pairs_);
}

}  // namespace kelvara::objective
