// Weighted quantile sketch of one feature: summaries whose entries carry rank
// bounds, kept in levels that are merged and pruned, fed from a sorted queue or
// one pre-sorted batch, and read out once as histogram cut values.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kelvara::data {

namespace sketch {

// One summary entry: rank bounds of `value` and its own weight.
struct Entry {
  float rmin;   // lower bound of the weight of the values below `value`
  float rmax;   // upper bound of the weight of the values up to and including `value`
  float wmin;   // weight of `value` itself
  float value;

  friend bool operator==(const Entry&, const Entry&) = default;
};

}  // namespace sketch

// Entries in strictly increasing value order.
using Summary = std::vector<sketch::Entry>;

struct WeightedValue {
  float value;
  float weight;
};

// The per-level entry limit for n values and a maximum bin count.
std::uint64_t limit_size(std::uint64_t n, std::uint64_t max_size);

// Prunes `summary` to at most `size` entries chosen at evenly spaced ranks;
// `buffer` receives the old storage.
void set_prune(Summary& summary, std::size_t size, Summary& buffer);

// `a` becomes the merge of a and b; `scratch` receives a's old storage. Large
// summaries are merged in two halves, which gives the result of one merge.
void set_combine(Summary& a, const Summary& b, Summary& scratch);

// The same merge without the split: the reference for the split path.
void set_combine_single(Summary& a, const Summary& b, Summary& scratch);

// State of one merge of summaries a and b into an output buffer.
struct MergeCursor {
  std::uint64_t a_pos = 0;
  std::uint64_t b_pos = 0;
  std::uint64_t out_pos = 0;
  float a_prev_rmin = 0.0f;  // rmin + wmin of the last entry taken from a
  float b_prev_rmin = 0.0f;

  // Merges up to the end positions, then copies the tails (a's first), whose rank
  // bounds take the entry just beyond each exhausted range into account.
  void finish(const Summary& a, const Summary& b, std::size_t a_end, std::size_t b_end, sketch::Entry* out);
};

// Buffers a sketch borrows from the cut builder's per-worker scratch.
struct SketchBuffers {
  std::vector<WeightedValue> queue;
  std::vector<WeightedValue> pairs;  // radix scratch of the queue
  std::vector<std::uint32_t> keys;
  std::vector<std::uint32_t> key_scratch;
  std::vector<std::uint32_t> counters;
};

class WQSketch {
 public:
  WQSketch(std::uint64_t max_size, std::uint64_t limit, bool unit_weights, SketchBuffers buffers = {});

  // Queues one weighted value; a weight of 0 is ignored.
  void push(float value, float weight) {
    if (weight == 0.0f) return;
    ++pushed_;
    if (!buf_.queue.empty() && buf_.queue.back().value == value) {
      buf_.queue.back().weight += weight;
      return;
    }
    if (buf_.queue.size() >= 2 * limit_) flush_queue();
    buf_.queue.push_back({value, weight});
  }

  // Summarises one batch of pairs sorted by value.
  void push_sorted(std::span<const WeightedValue> sorted);
  // Sorts and summarises the queue, then merges the summary into the levels.
  void flush_queue();
  // Merges `temp` into the levels.
  void push_summary();
  // Appends the feature's cut values; the sketch is spent afterwards.
  void cut_values(std::vector<float>& out);

  // Hands the borrowed buffers back (emptied).
  SketchBuffers take_buffers();

  std::uint64_t pushed() const { return pushed_; }
  std::uint64_t limit() const { return limit_; }
  const std::vector<Summary>& levels() const { return levels_; }
  const std::vector<WeightedValue>& queue() const { return buf_.queue; }

 private:
  void summarise_sorted_pairs(const std::vector<WeightedValue>& pairs);

  SketchBuffers buf_;
  std::vector<Summary> levels_;
  Summary temp_;
  Summary scratch_;
  std::uint64_t max_size_;
  std::uint64_t limit_;
  std::uint64_t pushed_ = 0;
  bool unit_weights_;
};

}  // namespace kelvara::data
