/*
 * Builds one feature's weighted quantile sketch: values reach it either through push, whose queue
 * flush_queue sorts into a summary, or as one sorted batch through push_sorted. Each new summary
 * cascades through the levels in push_summary, which prunes with set_prune and merges with
 * set_combine; MergeCursor does the entry-by-entry merge. cut_values runs once at the end: it
 * flushes the queue, folds every level into one summary pruned to limit_size entries, and reads
 * strictly increasing cuts from it. The sketch shares its scratch vectors with the caller through
 * SketchBuffers.
 */
#include "data/sketch.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "data/sort.hpp"

namespace kelvara::data {

using sketch::Entry;

namespace {

// The smallest positive offset that keeps the upper cut above the largest value.
constexpr float kCutEps = 1e-5f;

// Below 2^24 a unit-weight count is exact in a 32-bit float.
constexpr std::uint64_t kExactCount = 1ull << 24;

// The split merge partitions b with lower_bound on `<`, which NaN values do not follow, so
// summaries holding NaN take the single merge.
bool has_nan(const Summary& s) {
  return std::any_of(s.begin(), s.end(), [](const Entry& e) { return std::isnan(e.value); });
}

// Restores the rank invariants after a merge: rmin and rmax non-decreasing and
// rmax >= rmin + wmin.
void correct_ranks(Entry* e, std::size_t n) {
  if (n == 0) return;
  float max_rmin = e[0].rmin;
  if (e[0].rmax < e[0].rmin + e[0].wmin) e[0].rmax = e[0].rmin + e[0].wmin;
  // Each pass raises rmin to the running maximum, then rmax to the previous rmax and to at least
  // rmin + wmin.
  for (std::size_t i = 1; i < n; ++i) {
    if (e[i].rmin < max_rmin) e[i].rmin = max_rmin;
    max_rmin = e[i].rmin;
    if (e[i].rmax < e[i - 1].rmax) e[i].rmax = e[i - 1].rmax;
    if (e[i].rmax < e[i].rmin + e[i].wmin) e[i].rmax = e[i].rmin + e[i].wmin;
  }
}

void combine(Summary& a, const Summary& b, Summary& scratch, bool allow_split) {
  if (b.empty()) return;
  if (a.empty()) {
    a.assign(b.begin(), b.end());
    return;
  }
  const std::size_t na = a.size(), nb = b.size();
  scratch.resize(na + nb);
  Entry* out = scratch.data();
  std::size_t n = 0;
  // Both halves must exceed 255 entries; smaller merges go straight through one cursor.
  if (allow_split && na > 255 && nb > 255 && !has_nan(a) && !has_nan(b)) {
    // Split at a's middle value: everything of b below it merges with a's lower
    // half, the rest with the upper half, each independent of the other.
    const std::size_t am = na / 2;
    const float pivot = a[am].value;
    const std::size_t bm = static_cast<std::size_t>(
        std::lower_bound(b.begin(), b.end(), pivot, [](const Entry& e, float v) { return e.value < v; }) - b.begin());
    // The lower merge writes from out[0] and, at its tails, bounds ranks with a[am] and b[bm], the
    // entries just beyond its ranges; the upper merge starts at out[am + bm] with the rmin + wmin
    // of a[am - 1] and b[bm - 1], as if the lower half had already been consumed.
    MergeCursor lower;
    lower.finish(a, b, am, bm, out);
    MergeCursor upper{am, bm, am + bm, a[am - 1].rmin + a[am - 1].wmin,
                      bm > 0 ? b[bm - 1].rmin + b[bm - 1].wmin : 0.0f};
    upper.finish(a, b, na, nb, out);
    const std::size_t upper_len = upper.out_pos - (am + bm);
    // Equal values make one entry from two, so the lower half may write fewer than am + bm
    // entries; the upper half is then moved down to close the gap.
    if (lower.out_pos != am + bm) std::memmove(out + lower.out_pos, out + am + bm, upper_len * sizeof(Entry));
    n = lower.out_pos + upper_len;
  } else {
    MergeCursor cursor;
    cursor.finish(a, b, na, nb, out);
    n = cursor.out_pos;
  }
  scratch.resize(n);
  correct_ranks(scratch.data(), n);
  // Rank bounds are repaired before the swap hands a's old storage to scratch.
  a.swap(scratch);
}

}  // namespace

// Example: n = 1000, max_size = 256 gives eps = 1/512; level 1 wants ceil(512) + 1 = 513 entries,
// and 513 >= (999 >> 1) + 1 = 500, so 513 is returned. An empty input still gets one entry.
std::uint64_t limit_size(std::uint64_t n, std::uint64_t max_size) {
  if (n == 0) return 1;
  const double eps = (1.0 / static_cast<double>(std::min(n, max_size))) * 0.5;
  for (unsigned level = 1;; ++level) {
    const double want = std::ceil(static_cast<double>(level) / eps) + 1.0;
    const std::uint64_t size = want >= static_cast<double>(n) ? n : static_cast<std::uint64_t>(want);
    // size * 2^level >= n, without overflow.
    if (level >= 64 || size >= ((n - 1) >> level) + 1) return size;
  }
}

// Zero size empties the summary, a summary within size is untouched, and size 1 keeps only the
// first entry; otherwise the first and last entries are always kept.
void set_prune(Summary& s, std::size_t size, Summary& buffer) {
  const std::size_t n = s.size();
  if (size == 0) {
    s.clear();
    return;
  }
  if (n <= size) return;
  if (size == 1) {
    s.resize(1);
    return;
  }
  // Written out of place: the choice at each step reads the original entries.
  buffer.resize(size);
  const Entry* e = s.data();
  const float begin = e[0].rmax;
  const float range = e[n - 1].rmin - begin;
  std::size_t k = 1, last = 0, out = 0;
  buffer[out++] = e[0];
  for (std::size_t j = 1; j + 1 < size; ++j) {
    // Targets are doubled ranks, so they compare with rmin + rmax sums without halving; e.g. begin
    // 0, range 10, size 3 gives target 10 for the middle rank 5.
    const float target = 2.0f * (begin + range * static_cast<float>(j) / static_cast<float>(size - 1));
    while (k < n - 1 && target >= e[k + 1].rmin + e[k + 1].rmax) ++k;
    if (k == n - 1) break;
    // Picks k or k + 1 by which side of the gap between their rank bounds the target falls; a pick
    // equal to the previous one is skipped, so out never exceeds size.
    const std::size_t pick = target < (e[k + 1].rmax - e[k + 1].wmin) + (e[k].wmin + e[k].rmin) ? k : k + 1;
    if (pick != last) {
      buffer[out++] = e[pick];
      last = pick;
    }
  }
  if (last != n - 1) buffer[out++] = e[n - 1];
  buffer.resize(out);
  s.swap(buffer);
}

// Resumes from the stored positions and previous rmin values, so the split path can call it twice
// on one output buffer.
void MergeCursor::finish(const Summary& a, const Summary& b, std::size_t a_end, std::size_t b_end, Entry* out) {
  std::size_t ia = a_pos, ib = b_pos, o = out_pos;
  float ap = a_prev_rmin, bp = b_prev_rmin;
  while (ia < a_end && ib < b_end) {
    const Entry& x = a[ia];
    const Entry& y = b[ib];
    if (x.value == y.value) {
      out[o++] = {x.rmin + y.rmin, x.rmax + y.rmax, x.wmin + y.wmin, x.value};
      ap = x.rmin + x.wmin;
      bp = y.rmin + y.wmin;
      ++ia;
      ++ib;
    } else if (x.value < y.value) {
      // An entry only in a gains b's weight below it: at least bp and at most y's rmax less y's
      // own weight.
      out[o++] = {x.rmin + bp, x.rmax + (y.rmax - y.wmin), x.wmin, x.value};
      ap = x.rmin + x.wmin;
      ++ia;
    } else {
      out[o++] = {y.rmin + ap, y.rmax + (x.rmax - x.wmin), y.wmin, y.value};
      bp = y.rmin + y.wmin;
      ++ib;
    }
  }
  if (ia < a_end) {
    // Once a's range outruns b's, the bound comes from b's next entry beyond b_end, or from all of
    // b when b is exhausted.
    const float add = b_end < b.size() ? b[b_end].rmax - b[b_end].wmin : b.back().rmax;
    for (; ia < a_end; ++ia) {
      const Entry& x = a[ia];
      out[o++] = {x.rmin + bp, x.rmax + add, x.wmin, x.value};
      ap = x.rmin + x.wmin;
    }
  }
  if (ib < b_end) {
    const float add = a_end < a.size() ? a[a_end].rmax - a[a_end].wmin : a.back().rmax;
    for (; ib < b_end; ++ib) {
      const Entry& y = b[ib];
      out[o++] = {y.rmin + ap, y.rmax + add, y.wmin, y.value};
      bp = y.rmin + y.wmin;
    }
  }
  a_pos = ia;
  b_pos = ib;
  out_pos = o;
  a_prev_rmin = ap;
  b_prev_rmin = bp;
}

void set_combine(Summary& a, const Summary& b, Summary& scratch) { combine(a, b, scratch, true); }

void set_combine_single(Summary& a, const Summary& b, Summary& scratch) { combine(a, b, scratch, false); }

WQSketch::WQSketch(std::uint64_t max_size, std::uint64_t limit, bool unit_weights, SketchBuffers buffers)
    : buf_(std::move(buffers)), max_size_(max_size), limit_(limit), unit_weights_(unit_weights) {
  // Borrowed buffers may arrive with a stale queue.
  buf_.queue.clear();
}

SketchBuffers WQSketch::take_buffers() {
  buf_.queue.clear();
  // The sketch must not be pushed to afterwards: its buffers are gone.
  return std::move(buf_);
}

// Runs of equal values become one entry; e.g. (1,2),(1,3),(4,1) gives {0,5,5,1} and {5,6,1,4}. The
// caller clears temp_ first.
void WQSketch::summarise_sorted_pairs(const std::vector<WeightedValue>& pairs) {
  const std::size_t n = pairs.size();
  float total = 0.0f;
  for (std::size_t i = 0; i < n;) {
    const float v = pairs[i].value;
    float w = pairs[i].weight;
    std::size_t j = i + 1;
    for (; j < n && pairs[j].value == v; ++j) w += pairs[j].weight;
    temp_.push_back({total, total + w, w, v});
    total += w;
    i = j;
  }
}

void WQSketch::flush_queue() {
  auto& q = buf_.queue;
  const std::size_t n = q.size();
  temp_.clear();
  // push merges equal neighbours, so a unit-weight sketch can still hold a weight above 1 and then
  // takes the pair sort below.
  if (unit_weights_ && pushed_ < kExactCount) {
    const bool all_unit = std::all_of(q.begin(), q.end(), [](const WeightedValue& p) { return p.weight == 1.0f; });
    if (all_unit) {
      // Unit weights: only the values matter, so sort bare keys and count runs.
      auto& keys = buf_.keys;
      keys.resize(n);
      for (std::size_t i = 0; i < n; ++i) keys[i] = ordered_key(q[i].value);
      if (n <= kRadixMaxLen) {
        radix_sort(keys, buf_.key_scratch, buf_.counters, [](std::uint32_t k) { return k; });
      } else {
        std::sort(keys.begin(), keys.end());
      }
      float total = 0.0f;
      for (std::size_t i = 0; i < n;) {
        const float v = from_ordered_key(keys[i]);
        std::size_t j = i + 1;
        while (j < n && from_ordered_key(keys[j]) == v) ++j;
        // Run lengths and totals stay exact because fewer than 2^24 values were pushed.
        const float w = static_cast<float>(j - i);
        temp_.push_back({total, total + w, w, v});
        total += w;
        i = j;
      }
      q.clear();
      push_summary();
      return;
    }
    if (n <= kRadixMaxLen) {
      radix_sort(q, buf_.pairs, buf_.counters, [](const WeightedValue& p) { return ordered_key(p.value); });
    } else {
      // Above kRadixMaxLen the pairs are sorted by ordered_key with a stable sort.
      std::stable_sort(q.begin(), q.end(), [](const WeightedValue& x, const WeightedValue& y) {
        return ordered_key(x.value) < ordered_key(y.value);
      });
    }
  } else {
    const auto less = [](const WeightedValue& x, const WeightedValue& y) { return total_less(x.value, y.value); };
    if (n <= 20) {
      insertion_sort(q.data(), q.data() + n, less);
    } else {
      std::sort(q.begin(), q.end(), less);
    }
  }
  summarise_sorted_pairs(q);
  q.clear();
  push_summary();
}

void WQSketch::push_sorted(std::span<const WeightedValue> s) {
  temp_.clear();
  const std::size_t n = s.size();
  if (n == 0) return;
  std::size_t distinct = 0;
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // Zero weights are not counted in pushed_ but still form runs and entries.
    if (s[i].weight != 0.0f) ++pushed_;
    if (i == 0 || s[i].value != s[i - 1].value) ++distinct;
    total += static_cast<double>(s[i].weight);
  }
  double rmin = 0.0, goal = 0.0;
  for (std::size_t i = 0; i < n;) {
    const float v = s[i].value;
    double w = static_cast<double>(s[i].weight);
    std::size_t j = i + 1;
    for (; j < n && s[j].value == v; ++j) w += static_cast<double>(s[j].weight);
    const double rmax = rmin + w;
    const Entry entry{static_cast<float>(rmin), static_cast<float>(rmax), static_cast<float>(w), v};
    // With no more distinct values than max_size_ every run is kept; otherwise a run is kept once
    // its rmax reaches goal.
    if (distinct <= max_size_) {
      temp_.push_back(entry);
    } else if (j == n) {
      // The last run always closes the summary (when it extends it).
      if (temp_.empty() || v > temp_.back().value) temp_.push_back(entry);
    } else if (temp_.size() < max_size_ && rmax >= goal) {
      if (temp_.empty() || v > temp_.back().value) temp_.push_back(entry);
      if (temp_.size() == max_size_) {
        // A full summary sets the goal above any reachable rank, so only the last run can still be
        // added.
        goal = 2.0 * total + static_cast<double>(kCutEps);
      } else {
        // Example: total 100 and max_size 4 give goal 25 after one kept entry, 50 after two.
        goal = static_cast<double>(
            static_cast<float>(total * static_cast<double>(temp_.size()) / static_cast<double>(max_size_)));
      }
    }
    rmin = rmax;
    i = j;
  }
  push_summary();
}

// Works like a binary carry: temp_ is pruned to limit_ and merged with level i; if the result fits
// it stays there, otherwise level i is emptied and the result moves on to level i + 1.
void WQSketch::push_summary() {
  if (levels_.empty()) levels_.emplace_back();
  for (std::size_t i = 0;; ++i) {
    if (i == levels_.size()) levels_.emplace_back();
    set_prune(temp_, limit_, scratch_);
    set_combine(temp_, levels_[i], scratch_);
    levels_[i].clear();
    if (temp_.size() <= limit_) {
      levels_[i].swap(temp_);
      temp_.clear();
      return;
    }
  }
}

void WQSketch::cut_values(std::vector<float>& out) {
  const std::uint64_t d = limit_size(pushed_, max_size_);
  flush_queue();
  Summary& s = temp_;
  s.clear();
  // Each merge is pruned to max(limit_, d) so the running summary stays bounded; the final prune
  // then cuts it to d.
  const std::size_t keep = static_cast<std::size_t>(std::max(limit_, d));
  for (const Summary& level : levels_) {
    set_combine(s, level, scratch_);
    set_prune(s, keep, scratch_);
  }
  set_prune(s, static_cast<std::size_t>(d), scratch_);
  const std::size_t m = s.size();
  if (m == 0) {
    // An empty sketch yields the single cut kCutEps.
    out.push_back(kCutEps);
    return;
  }
  const float first = s[0].value;
  std::size_t l = 1;
  while (l < m && !(s[l].value > first)) ++l;
  if (m > max_size_ && max_size_ >= 2) {
    // Rank selection: one cut near each of max_size - 1 evenly spaced ranks.
    const double total = static_cast<double>(s[m - 1].rmax);
    float last = first;
    std::size_t p = 0;
    for (std::uint64_t i = 1; i < max_size_; ++i) {
      const double r = 2.0 * (total * static_cast<double>(i) / static_cast<double>(max_size_));
      std::size_t k = p;
      // Stopping at m - 2 keeps s[k + 1] inside the summary; scanning resumes from the previous k
      // since targets rise.
      const std::size_t stop = std::max(p, m - 2);
      while (k < stop && r >= static_cast<double>(s[k + 1].rmin + s[k + 1].rmax)) ++k;
      const double split = static_cast<double>((s[k].rmin + s[k].wmin) + (s[k + 1].rmax - s[k + 1].wmin));
      const float candidate = r < split ? s[k].value : s[k + 1].value;
      // A candidate not above the last cut is replaced by the next larger value; when none is
      // left, selection stops.
      if (candidate > last) {
        while (l < m && s[l].value <= candidate) ++l;
        out.push_back(candidate);
        last = candidate;
      } else {
        while (l < m && s[l].value <= last) ++l;
        if (l == m) break;
        out.push_back(s[l].value);
        last = s[l].value;
      }
      p = k;
    }
  } else if (m <= max_size_ && l < m) {
    float last = s[l].value;
    out.push_back(last);
    for (std::size_t i = l + 1; i < m; ++i) {
      if (s[i].value > last) {
        last = s[i].value;
        out.push_back(last);
      }
    }
  }
  const float v = s[m - 1].value;
  // The last cut lies strictly above the largest value: 3 gives 6.00001 and -2 gives 0.00001.
  out.push_back(v + (std::fabs(v) + kCutEps));
}

}  // namespace kelvara::data
