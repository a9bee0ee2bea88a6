// Reference: Shi 2007, Best-first Decision Tree Learning (leaf-wise growth, as in LightGBM).
// Loss-guided growth: the candidate with the largest gain is expanded next until
// the leaf budget is spent. Several workers build the children of the best few
// candidates ahead of their turn; the tree itself changes only here, in pop
// order, so speculation never changes what is grown. The split that spends
// the leaf budget builds no children: they can only stay leaves.
//
// Speculation. When the popped candidate's children are not built yet, one
// batch builds them together with those of the best candidates that follow it
// (the window: the next kWindow candidates by gain, built or not). A built
// child whose gain would place it in that window has its own children built
// within the same task, down to kChain levels, so a run of splits that keep beating
// the rest of the heap does not come back for a new batch at every step:
//
//   heap by gain   e | c1 c2 c3 ... cW | ...        (window: c1..cW)
//   batch          e   c1    c3              (c2 built or in flight)
//   e's task       e -> (l, r); l beats cW -> l -> (ll, lr); ...
//
// Every candidate's children are what its own split gives, whenever and
// wherever they are built, so the tree is the serial loop's.
//
// Flights. The window's builds run in the background, each in a task group of
// its own, while the loop goes on: the popped candidate's children are built
// on the loop's thread, and a candidate whose build is still in flight when
// its turn comes is waited for alone. A batch so never waits for its slowest
// build, and the pool keeps working while the loop takes built pairs.
// Candidates live in the heap behind pointers, so an entry a flight reads
// stays where it is; the loop touches an entry's rows only once its flight
// has landed.
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>

#include "error/invariant.hpp"
#include "pool/pool.hpp"
#include "tree/builder/histogram/builder.hpp"
#include "tree/builder/histogram/heap.hpp"

namespace kelvara::tree::builder::histogram {

namespace {

// The candidates after the popped one whose children a batch builds when not
// built yet, and how many levels down a built child's own children are built
// in the same task. On Higgs (255 leaves) 7 and 2 build about 5% more splits
// than the tree keeps, in about 33 batches a tree; a window of 31 with one
// level built 20% more in 49 to 59 batches, deeper runs or wider windows
// mostly build children the leaf budget never reaches.
constexpr std::uint64_t kWindow = 7;
constexpr std::uint64_t kChain = 2;

struct EntryGain {
  double operator()(const std::unique_ptr<NodeEntry>& e) const { return e->best.gain; }
};
// Behind pointers: a candidate whose children are in flight is read by the
// flight wherever the heap moves it.
using CandidateHeap = GainHeap<std::unique_ptr<NodeEntry>, EntryGain>;

// Whether the children of the best candidates may be built ahead of their
// turn: only when building them reads nothing the earlier splits change (no
// reuse penalties, quantised gradients, scored modes or per-level/node draws),
// and the rows ascend, so a candidate that ends a leaf gets its order back.
// Children sliced from their parent's cells cost too little to build ahead.
bool speculates(const HistogramTreeBuilder& b, const ColumnSampler& sampler) {
  return !b.slices() && !b.has_reuse() && b.split_mode() == SplitMode::Plain && !b.config().quantized &&
         b.rows_ascend() && pool::current_threads() > 1 && sampler.colsample_bylevel() >= 1.0f &&
         sampler.colsample_bynode() >= 1.0f;
}

// The children of one split, built ahead of their parent's turn; each child's
// own children too when they looked likely to be wanted.
struct Grown {
  NodeEntry left;
  NodeEntry right;
  std::unique_ptr<Grown> left_next;
  std::unique_ptr<Grown> right_next;
};

// Whether the candidate is split when its turn comes, leaf budget permitting.
bool splittable(const HistogramTreeBuilder& b, const NodeEntry& c) {
  return b.config().growth.depth_allows(c.depth) && b.takes(c.best);
}

// Hands the histograms of built children, and of theirs, back to the pool.
void give_back(const HistogramTreeBuilder& b, Grown& g) {
  b.drop_histogram(g.left.hist);
  b.drop_histogram(g.right.hist);
  if (g.left_next) give_back(b, *g.left_next);
  if (g.right_next) give_back(b, *g.right_next);
}

// What the tasks of one batch share.
struct Speculation {
  const HistogramTreeBuilder& b;
  const data::GHistIndex& index;
  std::span<const GradPair> gpair;
  const FeatureList& tree_set;
  std::int64_t floor;               // a child beats the window at this total-order gain key or above
  std::atomic<std::int64_t> spare;  // further splits the batch may build beyond its own

  // The split of a candidate that stays where it is (in the heap, or in a built
  // pair): its rows are read from there; its histogram is taken over, since
  // once its children are built nothing reads it again.
  PendingSplit ahead_of_turn(NodeEntry& c) const {
    const auto [lb, rb] = child_bounds(c.bounds, c.best.left_weight, c.best.right_weight,
                                       b.config().monotone_of(c.best.feature), c.best.upper_left());
    NodeEntry head{c.quant, {},     std::move(c.hist), c.best, c.interaction, c.node, c.depth, c.bounds,
                   c.seed,  c.sums, c.weight};
    c.rows_divided = true;
    PendingSplit p(std::move(head), FeatureSet(tree_set), FeatureSet(tree_set),
                   std::pair<std::uint32_t, std::uint32_t>{0, 0}, lb, rb, false);
    p.source = &c;
    return p;
  }

  // Builds a split's children, then those of any child that beats the window.
  Grown grow(PendingSplit p, std::uint64_t chain) {
    if (!p.keep_rows) chain = 0;  // its children keep no rows to build from
    auto [left, right] = b.build_children(index, gpair, std::move(p), false);
    Grown g{std::move(left), std::move(right), nullptr, nullptr};
    if (chain == 0) return g;
    const auto wanted = [&](const NodeEntry& child) {
      return splittable(b, child) && total_order_key(child.best.gain) >= floor &&
             spare.fetch_sub(1, std::memory_order_relaxed) > 0;
    };
    const bool left_next = wanted(g.left), right_next = wanted(g.right);
    const auto follow_left = [&] { g.left_next = std::make_unique<Grown>(grow(ahead_of_turn(g.left), chain - 1)); };
    const auto follow_right = [&] { g.right_next = std::make_unique<Grown>(grow(ahead_of_turn(g.right), chain - 1)); };
    if (left_next && right_next) {
      tbb::parallel_invoke(follow_left, follow_right);
    } else if (left_next) {
      follow_left();
    } else if (right_next) {
      follow_right();
    }
    return g;
  }
};

}  // namespace

// A candidate's children being built in the background; `result` is set once
// the group's task has run, and read only after waiting on the group.
struct Flight {
  tbb::task_group group;
  std::optional<Grown> result;
  std::shared_ptr<Speculation> speculation;  // what the build's runs share
};

namespace {

// One tree's loss-guided growth: the candidates by gain, and the children
// built for some of them ahead of their turn, landed or still in flight. A
// split takes off the window's builds, a candidate's turn lands its flight,
// and what the loop will never read is given back to the pool.
class SpeculationWindow {
 public:
  explicit SpeculationWindow(TreeInProgress& t)
      : b_(t.builder),
        t_(t),
        growth_(b_.config().growth),
        max_leaves_(growth_.max_leaves),
        speculative_(speculates(b_, t.sampler)),
        batch_seconds_(b_.times() != nullptr ? &b_.times()->speculative_batches : nullptr) {}
  SpeculationWindow(const SpeculationWindow&) = delete;
  SpeculationWindow& operator=(const SpeculationWindow&) = delete;
  // Every flight lands before the candidates it reads go away.
  ~SpeculationWindow() {
    for (auto& [node, f] : flights_) f->group.wait();
  }

  // Splits the best candidate until the leaf budget is spent or none is left,
  // recording every final leaf in the store.
  void grow(NodeEntry root);

 private:
  void land(std::size_t node);
  void give_back_built(std::size_t node);
  std::shared_ptr<Speculation> take_off();
  PendingSplit into_tree(NodeEntry& e);
  Grown split(NodeEntry& e);
  void drop_unreachable();
  void give_back_rest();

  HistogramTreeBuilder& b_;
  TreeInProgress& t_;
  const GrowthPolicy& growth_;
  const std::uint64_t max_leaves_;
  const bool speculative_;
  double* const batch_seconds_;
  // Declared before the flights, so that it outlives every build reading it.
  CandidateHeap heap_;
  std::uint64_t leaves_ = 1;
  // Built children by the parent's node; a pair's own built children wait in
  // it until the pair is in the tree and its nodes are numbered.
  std::unordered_map<std::size_t, Grown> cache_;
  // Children still being built, by the parent's node.
  std::unordered_map<std::size_t, std::unique_ptr<Flight>> flights_;
  std::vector<std::int64_t> keys_;  // drop_unreachable's scratch, kept across splits
};

// Waits for a candidate's flight, if any, and moves what it built to the cache.
void SpeculationWindow::land(std::size_t node) {
  const auto at = flights_.find(node);
  if (at == flights_.end()) return;
  {
    PhaseClock clock(batch_seconds_);
    at->second->group.wait();
  }
  if (!at->second->result) error::broken_invariant("a speculative split left no children");
  cache_.emplace(node, std::move(*at->second->result));
  flights_.erase(at);
}

// Hands back the children built ahead for a candidate, if any.
void SpeculationWindow::give_back_built(std::size_t node) {
  if (const auto hit = cache_.find(node); hit != cache_.end()) {
    give_back(b_, hit->second);
    cache_.erase(hit);
  }
}

// Launches the builds of the window's candidates (the best kWindow by gain
// among those the loop would split) that are neither built nor in flight,
// after the popped candidate's split. Returns what the builds share, for the
// popped candidate's own build to share too. (Topping the window up after
// every split kept more builds in flight but ran no faster.)
std::shared_ptr<Speculation> SpeculationWindow::take_off() {
  // The splits left that build children: the one spending the last leaf
  // builds none unless leaf rows are kept.
  const std::uint64_t budget = max_leaves_ == 0                 ? std::numeric_limits<std::uint64_t>::max()
                               : t_.store.leaf_rows.has_value() ? max_leaves_ - leaves_
                                                                : max_leaves_ - leaves_ - 1;
  const std::size_t window = static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, budget - 1));
  std::vector<NodeEntry*> ranked;
  for (const std::unique_ptr<NodeEntry>& c : heap_.items()) {
    if (splittable(b_, *c)) ranked.push_back(c.get());
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const NodeEntry* x, const NodeEntry* y) {
    return total_order_key(x->best.gain) > total_order_key(y->best.gain);
  });
  ranked.resize(std::min(ranked.size(), window));
  // A child beats the window when it outranks the window's last candidate
  // (any child, when the window is not full).
  const std::int64_t floor = ranked.size() < window || ranked.empty() ? std::numeric_limits<std::int64_t>::min()
                                                                      : total_order_key(ranked.back()->best.gain);
  std::erase_if(ranked, [&](const NodeEntry* c) { return cache_.contains(c->node) || flights_.contains(c->node); });
  // Splits the builds may make down the runs: what the leaf budget has left
  // after the popped candidate's split and the window's.
  const std::int64_t spare =
      budget == std::numeric_limits<std::uint64_t>::max()
          ? std::numeric_limits<std::int64_t>::max()
          : (budget - 1 > ranked.size() ? static_cast<std::int64_t>(budget - 1 - ranked.size()) : 0);
  auto s = std::make_shared<Speculation>(b_, t_.index, t_.gpair, t_.sampler.tree_set(), floor, spare);
  for (NodeEntry* c : ranked) {
    auto f = std::make_unique<Flight>();
    f->speculation = s;
    Flight* const at = f.get();
    at->group.run([at, split = std::make_shared<PendingSplit>(s->ahead_of_turn(*c))] {
      at->result.emplace(at->speculation->grow(std::move(*split), kChain));
    });
    flights_.emplace(c->node, std::move(f));
  }
  return s;
}

// Applies the candidate's split to the tree.
PendingSplit SpeculationWindow::into_tree(NodeEntry& e) {
  std::optional<PendingSplit> p =
      b_.prepare_split(t_.tree, t_.store, t_.index.cuts.cut_values, t_.sampler, std::move(e), leaves_ + 1);
  if (!p) error::broken_invariant("loss-guided growth: a split without children");
  return std::move(*p);
}

// Splits a candidate the loop takes, and gives its children: built now, or
// ahead of its turn.
Grown SpeculationWindow::split(NodeEntry& e) {
  if (!speculative_) {
    auto [left, right] = b_.build_children(t_.index, t_.gpair, into_tree(e), true);
    return Grown{std::move(left), std::move(right), nullptr, nullptr};
  }
  if (auto hit = cache_.find(e.node); hit != cache_.end()) {
    // Built ahead of its turn: only the tree changes now.
    Grown children = std::move(hit->second);
    cache_.erase(hit);
    const PendingSplit p = into_tree(e);
    children.left.node = p.children.first;
    children.right.node = p.children.second;
    return children;
  }
  // The popped candidate's split goes into the tree now and its children
  // are built on this thread, once the window's candidates neither built
  // nor in flight have taken off.
  const std::shared_ptr<Speculation> s = take_off();
  PendingSplit first = into_tree(e);
  PhaseClock clock(batch_seconds_);
  return s->grow(std::move(first), kChain);
}

// A candidate's histogram is read only when it is split. One the loop will
// never split gives its histogram (and any children built for it) back at
// once: one that cannot be split, and one below the best `budget` that can,
// where `budget` is the splits the leaf budget has left, since at least that
// many are popped first (a later child only adds to them). Without this a
// tree ends holding about one histogram per leaf.
void SpeculationWindow::drop_unreachable() {
  std::int64_t floor = std::numeric_limits<std::int64_t>::min();
  if (max_leaves_ != 0) {
    const std::uint64_t budget = max_leaves_ - leaves_;
    keys_.clear();
    for (const std::unique_ptr<NodeEntry>& c : heap_.items()) {
      if (splittable(b_, *c)) keys_.push_back(total_order_key(c->best.gain));
    }
    if (budget == 0) {
      floor = std::numeric_limits<std::int64_t>::max();
    } else if (keys_.size() > budget) {
      std::nth_element(keys_.begin(), keys_.begin() + static_cast<std::ptrdiff_t>(budget - 1), keys_.end(),
                       std::greater<>());
      floor = keys_[budget - 1];
    }
  }
  for (const std::unique_ptr<NodeEntry>& c : heap_.items()) {
    // Nothing to give back: no histogram, and no children built ahead (whose
    // build took the histogram over).
    if (c->hist.empty() && !c->rows_divided) continue;
    if (splittable(b_, *c) && total_order_key(c->best.gain) >= floor) continue;
    if (flights_.contains(c->node)) continue;  // its build still reads it
    b_.drop_histogram(c->hist);
    give_back_built(c->node);
  }
}

// Once the loop ends: what was built ahead and never taken goes back to the
// pool too (freed instead, the next tree would take fresh memory for as many
// histograms), and the candidates left become leaves.
void SpeculationWindow::give_back_rest() {
  for (auto& [node, f] : flights_) {
    f->group.wait();
    if (f->result) give_back(b_, *f->result);
  }
  flights_.clear();
  for (auto& [node, g] : cache_) give_back(b_, g);
  cache_.clear();
  std::vector<NodeEntry> rest;
  rest.reserve(heap_.size());
  for (std::unique_ptr<NodeEntry>& e : heap_.items()) {
    b_.drop_histogram(e->hist);
    rest.push_back(std::move(*e));
  }
  t_.store.record_leaves(rest);
}

void SpeculationWindow::grow(NodeEntry root) {
  heap_.push(std::make_unique<NodeEntry>(std::move(root)));
  while (!heap_.empty()) {
    const std::unique_ptr<NodeEntry> popped = heap_.pop();
    NodeEntry& e = *popped;
    land(e.node);
    if (!growth_.leaves_allow(leaves_)) {
      b_.drop_histogram(e.hist);
      t_.store.record_leaf(std::move(e));
      break;
    }
    if (!splittable(b_, e)) {
      give_back_built(e.node);
      b_.drop_histogram(e.hist);
      t_.store.record_leaf(std::move(e));
      continue;
    }
    if (max_leaves_ != 0 && leaves_ + 1 == max_leaves_ && !t_.store.leaf_rows) {
      // The split that spends the leaf budget: its children stay leaves, and
      // with no leaf rows to keep nothing reads their rows or histograms.
      give_back_built(e.node);
      PendingSplit last = into_tree(e);
      b_.drop_histogram(last.entry.hist);
      ++leaves_;
      break;
    }
    Grown children = split(e);
    if (children.left_next) cache_.emplace(children.left.node, std::move(*children.left_next));
    if (children.right_next) cache_.emplace(children.right.node, std::move(*children.right_next));
    heap_.push(std::make_unique<NodeEntry>(std::move(children.left)));
    heap_.push(std::make_unique<NodeEntry>(std::move(children.right)));
    ++leaves_;
    drop_unreachable();
  }
  give_back_rest();
}

}  // namespace

void grow_lossguide(TreeInProgress& t, NodeEntry root) {
  SpeculationWindow window(t);
  window.grow(std::move(root));
}

}  // namespace kelvara::tree::builder::histogram
