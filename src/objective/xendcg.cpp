/*
 * Per-query gradients of the XE-NDCG ranking loss. Within one query, scores become softmax
 * probabilities rho with complements rho_bar, and labels become random gains 2^y - u. Each u comes
 * from a SplitMix sequence keyed by seed, iteration and query index. The gradient is rho minus the
 * normalised gains, plus two correction terms unless some probability is too close to 1.
 * query_gradients zeroes the output, splits rows by group ranges and runs one_query per query with
 * per-task scratch; gradient and gradient_grouped use iteration 0.
 */
#include "objective/xendcg.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "data/group_ranges.hpp"
#include "objective/ranking.hpp"
#include "rng/splitmix.hpp"
#include "rng/tags.hpp"

namespace kelvara::objective {
namespace xendcg {
namespace {

// The same seed, iteration and query always give the same key, so the gain draws are reproducible.
std::uint64_t query_key(std::uint64_t seed, std::uint64_t iteration, std::uint64_t query) {
  return rng::hash_chain(seed, {rng::tag::kXendcg, iteration, query});
}

}  // namespace

float gain_draw(std::uint64_t seed, std::uint64_t iteration, std::uint64_t query, std::uint64_t position) {
  // Returns the draw at index position + 1 of the query's sequence.
  return rng::unit_f32(rng::SplitMixSequence(query_key(seed, iteration, query)).at(position + 1));
}

namespace {

// Below this complement of a row's probability the higher orders lose accuracy.
constexpr double kFirstOrderOnly = 0x1p-23;

// Per-task scratch, reused across the queries of a task.
struct Scratch {
  std::vector<double> rho;
  std::vector<double> rho_bar;
  std::vector<double> phi;
};

void one_query(Scratch& scratch, std::uint64_t key, const float* s, const float* y, const float* w, GradPair* out,
               std::size_t n) {
  // Queries of 0 or 1 row keep the zero pairs written by query_gradients.
  if (n < 2) return;
  // If every score is NaN, m stays -inf.
  float m = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < n; ++i)
    if (s[i] > m) m = s[i];  // NaN never compares greater

  auto& rho = scratch.rho;
  auto& rho_bar = scratch.rho_bar;
  auto& phi = scratch.phi;
  rho.resize(n);
  rho_bar.resize(n);
  phi.resize(n);

  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // Subtracting the maximum keeps exp from overflowing, and it gives the top row exactly 1.
    rho[i] = std::exp(static_cast<double>(s[i]) - static_cast<double>(m));
    total += rho[i];
  }
  // top is the first row holding the maximum, and at_top counts the rows tied there.
  std::size_t top = n;
  std::size_t at_top = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] == m) {
      if (top == n) top = i;
      ++at_top;
    }
  }
  // rho_bar is 1 minus the softmax probability.
  for (std::size_t i = 0; i < n; ++i) rho_bar[i] = (total - rho[i]) / total;
  if (at_top == 1) {
    // A dominant row's complement from the others' sum, free of cancellation.
    double others = 0.0;
    for (std::size_t i = 0; i < n; ++i)
      if (i != top) others += rho[i];
    // For scores (0, -40), total rounds to 1, so (total - rho)/total gives 0 for row 0. The
    // others' sum gives about 4.2e-18 instead.
    rho_bar[top] = others / total;
  }
  for (std::size_t i = 0; i < n; ++i) rho[i] /= total;

  rng::SplitMixSequence draws(key);
  double gain_total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const float u = rng::unit_f32(draws.next());
    // The gain is 2^y minus a unit draw, so y = 3 with u = 0.25 gives 7.75. Draws are taken in row
    // order from the query's sequence.
    phi[i] = std::exp2(static_cast<double>(y[i])) - static_cast<double>(u);
    gain_total += phi[i];
  }
  gain_total = std::fmax(gain_total, 1e-15);  // fmax also turns a NaN sum into the floor
  const double inv = 1.0 / gain_total;

  // If any complement is below 2^-23, the higher-order terms are dropped for the whole query.
  const bool first_order = std::any_of(rho_bar.begin(), rho_bar.begin() + static_cast<std::ptrdiff_t>(n),
                                       [](double v) { return v < kFirstOrderOnly; });
  if (first_order) {
    for (std::size_t i = 0; i < n; ++i) {
      // grad = rho - phi/sum(phi) and hess = rho(1 - rho).
      out[i].grad = static_cast<float>(rho[i] - inv * phi[i]);
      out[i].hess = static_cast<float>(rho[i] * rho_bar[i]);
    }
  } else {
    // phi is overwritten by the intermediate terms p_i.
    double l1 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      // First term tau1 = rho - normalised gain. The ratios p = tau1/rho_bar are summed into l1.
      const double tau = rho[i] - phi[i] * inv;
      out[i].grad = static_cast<float>(tau);
      phi[i] = tau / rho_bar[i];
      l1 += phi[i];
    }
    double l2 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      // Second term tau2_i = rho_i (l1 - p_i). The new p = tau2/rho_bar are summed into l2, and a
      // third term rho_i (l2 - p_i) follows.
      const double tau = rho[i] * (l1 - phi[i]);
      out[i].grad = out[i].grad + static_cast<float>(tau);
      phi[i] = tau / rho_bar[i];
      l2 += phi[i];
    }
    for (std::size_t i = 0; i < n; ++i) {
      out[i].grad = out[i].grad + static_cast<float>(rho[i] * (l2 - phi[i]));
      out[i].hess = static_cast<float>(rho[i] * rho_bar[i]);
    }
  }
  // Weights scale both the gradient and the hessian of every row in the query.
  if (w != nullptr) {
    for (std::size_t i = 0; i < n; ++i) {
      out[i].grad = out[i].grad * w[i];
      out[i].hess = w[i] * out[i].hess;
    }
  }
}

}  // namespace
}  // namespace xendcg

void Xendcg::query_gradients(std::span<const float> margins, std::span<const float> labels, Weights weights,
                             const data::GroupInfo* groups, std::uint64_t iteration, std::span<GradPair> out) const {
  // Zeroed first, so a failed coverage check, or a query too short to score, leaves zero pairs.
  std::fill(out.begin(), out.end(), GradPair{});
  const std::size_t rows = std::min(margins.size(), out.size());
  if (!ranking::covers_rows(rows, labels, weights)) return;
  const auto ranges = data::group_ranges(rows, groups);
  const std::uint64_t seed = seed_;
  const float* w = weights ? weights->data() : nullptr;
  ranking::for_each_query<xendcg::Scratch>(
      ranges, out.size(), [&](xendcg::Scratch& scratch, std::size_t q, std::uint64_t b, std::uint64_t e) {
        // Each query sees pointers offset to its first row b and a length of e - b.
        xendcg::one_query(scratch, xendcg::query_key(seed, iteration, q), margins.data() + b, labels.data() + b,
                          w == nullptr ? nullptr : w + b, out.data() + b, e - b);
      });
}

void Xendcg::gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                      std::span<GradPair> out) const {
  // Ungrouped input is ranked with iteration 0.
  query_gradients(margins, labels, weights, nullptr, 0, out);
}

void Xendcg::gradient_grouped(std::span<const float> margins, std::span<const float> labels, Weights weights,
                              const data::GroupInfo* groups, std::span<GradPair> out) const {
  query_gradients(margins, labels, weights, groups, 0, out);
}

void Xendcg::gradient_info_at(std::span<const float> margins, const data::MetaInfo& info, std::uint64_t iteration,
                              std::span<GradPair> out) const {
  query_gradients(margins, labels_of(info), info.weights, info.groups, iteration, out);
}

Status Xendcg::validate_info(const data::MetaInfo& info) const {
  // Labels must be integers in [0, 31], so each gain 2^y is at most 2^31.
  return ranking::validate_queries(info, [](float y) { return y >= 0.0f && y <= 31.0f && y == std::trunc(y); });
}

DefaultMetric Xendcg::default_metric() const { return DefaultMetric::ndcg(std::nullopt); }

}  // namespace kelvara::objective
