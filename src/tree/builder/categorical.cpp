// Reference: Fisher 1958, On Grouping for Maximum Homogeneity: categories sorted by their optimal weight.
#include "tree/builder/categorical.hpp"

#include <algorithm>
#include <numeric>
#include <optional>
#include <vector>

namespace kelvara::tree::builder {

namespace {

// One scored candidate: R is the set's side, L the other one.
struct Scored {
  // gain is f32 with any penalty already taken off; r is the set's side as passed to the scorer.
  float gain = 0.0f;
  SplitScore score;
  GradStats l;
  GradStats r;
  bool default_left = false;
};

// The best of one sweep direction (or of one-vs-rest): the first candidate with
// the largest finite penalised gain above 0.
struct Kept {
  std::optional<Scored> cand;
  std::size_t tag = 0;  // which set: the caller's own index

  // Non-finite gains never count. The first kept gain must exceed 0, and later ones must be
  // strictly greater, so among equal gains the earliest is kept with its tag.
  void consider(const Scored& s, std::size_t t) {
    if (!std::isfinite(s.gain)) return;
    if (cand ? !(s.gain > cand->gain) : !(s.gain > 0.0f)) return;
    cand = s;
    tag = t;
  }
};

std::optional<Scored> score(const SplitScorer& scorer, const GradStats& l, const GradStats& r, bool default_left,
                            const CategoricalPenalty* penalty, std::uint32_t feature,
                            std::span<const std::uint32_t> codes) {
  // The set is scored as the right child; a penalty object subtracts its price for this feature
  // and code list.
  const SplitScore s = scorer.loss_chg(l.sum_grad, l.sum_hess, r.sum_grad, r.sum_hess);
  if (s.valid == 0) return std::nullopt;
  float gain = s.gain;
  if (penalty != nullptr) gain -= static_cast<float>(penalty->categorical_penalty(feature, codes));
  return Scored{gain, s, l, r, default_left};
}

// Offers a kept candidate to the node's best; the set goes left.
void offer(BestSplit& best, const Scored& s, std::vector<std::uint32_t> set, std::uint32_t feature) {
  // Since the set goes left, its side r becomes best.left and the two weights swap; codes are
  // sorted first, and ties go to the lower feature.
  if (std::isinf(s.gain)) return;
  const float current = static_cast<float>(best.gain);
  if (!(s.gain > current || (s.gain == current && feature < best.feature))) return;
  std::sort(set.begin(), set.end());
  best.condition = SplitCategories{std::move(set)};
  best.gain = static_cast<double>(s.gain);
  best.left = s.r;
  best.right = s.l;
  best.left_weight = static_cast<double>(s.score.right_weight);
  best.right_weight = static_cast<double>(s.score.left_weight);
  best.feature = feature;
  best.default_left = s.default_left;
  best.flags = kUpperLeft;
}

void one_vs_rest(BestSplit& best, std::span<const CategoryEntry> entries, const SplitScorer& scorer,
                 std::uint32_t feature, const CategoricalPenalty* penalty, const GradStats& node_sums) {
  GradStats present;
  for (const CategoryEntry& e : entries) present += e.stats;
  // Missing rows are the node's sums minus all categories', e.g. node hessian 10 over categories
  // holding 7 leaves 3.
  const GradStats missing = node_sums - present;
  Kept kept;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const CategoryEntry& e = entries[i];
    const std::span<const std::uint32_t> code(&e.code, 1);
    // Each category is tried alone, once with the missing rows on the other side (default right)
    // and once joined by them (default left).
    if (auto s = score(scorer, node_sums - e.stats, e.stats, false, penalty, feature, code)) kept.consider(*s, i);
    const GradStats with_missing = e.stats + missing;
    if (auto s = score(scorer, node_sums - with_missing, with_missing, true, penalty, feature, code)) {
      kept.consider(*s, i);
    }
  }
  if (kept.cand) offer(best, *kept.cand, {entries[kept.tag].code}, feature);
}

void sorted_sweep(BestSplit& best, std::span<const CategoryEntry> entries, const SplitScorer& scorer,
                  std::uint32_t feature, const CategoricalPenalty* penalty, const GradStats& node_sums) {
  const WeightParams& p = *scorer.weights;
  const std::size_t n = entries.size();
  std::vector<float> keys(n);
  for (std::size_t i = 0; i < n; ++i) {
    const GradStats& s = entries[i].stats;
    // Categories whose hessian is not positive or is below min_child_weight get key 0 and sort
    // among zero-weight ones.
    keys[i] = s.sum_hess > 0.0 && s.sum_hess >= p.min_child_weight
                  ? static_cast<float>(clipped_weight(p, s.sum_grad, s.sum_hess))
                  : 0.0f;
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<std::uint32_t> codes(n);
  for (std::size_t i = 0; i < n; ++i) codes[i] = entries[order[i]].code;
  const std::span<const std::uint32_t> sorted_codes(codes);
  // Each direction tries at most 63 positions: with 100 categories the ascending pass scores sets
  // of size 1 to 63 and the descending pass sets of size 99 down to 37.
  const std::size_t m = std::min(n, kMaxSweepPositions);

  // Ascending: the k lowest-key categories alone on the set's side.
  Kept up;
  GradStats set_sum;
  for (std::size_t k = 1; k < m; ++k) {
    set_sum += entries[order[k - 1]].stats;
    // Missing rows lie outside set_sum and go right, so default_left is false; the tag is the
    // prefix length.
    if (auto s = score(scorer, node_sums - set_sum, set_sum, false, penalty, feature, sorted_codes.first(k))) {
      up.consider(*s, k);
    }
  }
  if (up.cand) offer(best, *up.cand, std::vector<std::uint32_t>(codes.begin(), codes.begin() + up.tag), feature);

  // Descending: the j highest-key categories leave; the rest and the missing rows form the set's side.
  Kept down;
  GradStats top;
  for (std::size_t j = 1; j < m; ++j) {
    top += entries[order[n - j]].stats;
    // Here the set is the node minus the top j categories, missing rows included, hence
    // default_left true; n - j is again a prefix length of `codes`.
    if (auto s = score(scorer, top, node_sums - top, true, penalty, feature, sorted_codes.first(n - j))) {
      down.consider(*s, n - j);
    }
  }
  // Each direction's winner is offered on its own, so the descending one can still replace the
  // ascending one.
  if (down.cand) {
    offer(best, *down.cand, std::vector<std::uint32_t>(codes.begin(), codes.begin() + down.tag), feature);
  }
}

}  // namespace

void sweep_categorical(BestSplit& best, std::span<const CategoryEntry> entries, const SplitScorer& scorer,
                       std::uint32_t feature, const CategoricalPenalty* penalty, const GradStats& node_sums) {
  if (entries.size() < kOneVsRestBelow) {
    one_vs_rest(best, entries, scorer, feature, penalty, node_sums);
  } else {
    sorted_sweep(best, entries, scorer, feature, penalty, node_sums);
  }
}

}  // namespace kelvara::tree::builder
