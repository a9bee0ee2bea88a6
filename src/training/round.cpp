// Reference: Friedman 2001, Greedy Function Approximation: A Gradient Boosting Machine.
#include "training/round.hpp"

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <optional>

#include "error/invariant.hpp"
#include "pool/pool.hpp"
#include "training/finite_round.hpp"
#include "training/multi_round.hpp"
#include "training/sampling.hpp"
#include "training/train.hpp"
#include "tree/linear_fit.hpp"

namespace kelvara::training {

namespace {

// The slots in output-major order with their rows and flags.
std::vector<TreeSlot> lay_out(const RoundInputs& in) {
  const config::TrainingParams& p = *in.params;
  const std::size_t per_output = p.num_parallel_tree;
  const std::size_t n_rows = in.dtrain->n_rows();
  const bool sampled = gradient_based(p);
  const bool linear = p.linear_tree.has_value();
  std::vector<TreeSlot> slots(in.n_outputs * per_output);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    TreeSlot& s = slots[i];
    // Slots are output-major, so slot i is output i / per_output and tree i % per_output; with 2
    // outputs and num_parallel_tree 3, slot 4 is output 1, tree 1.
    s.output = i / per_output;
    s.tree = i % per_output;
    const auto& drawn = in.subsets->drawn;
    // With no subsets drawn, every slot grows on all rows. Otherwise tree t of each output takes
    // subset t modulo their number, so one shared subset serves every tree of every output.
    s.rows = drawn.empty() ? in.all_rows : std::span<const std::uint32_t>(drawn[s.tree % drawn.size()]);
    // The approximate method never collects leaf rows and never updates margins from them.
    if (in.prepared->is_approx()) continue;  // both flags stay false
    bool collect = false;
    // Leaf rows are collected for linear fitting only with histogram data that has no zero weights
    // and only when linear trees are on.
    if (const auto* hist = std::get_if<HistData>(&in.prepared->kind())) collect = linear && hist->no_zero_weights;
    // Margins may come from leaf rows only when all of these hold: no DART drop is pending, the
    // slot covers every row, there is no gradient-based sampling (which changes rows and gradients
    // later), and linear leaves, if any, have their rows collected.
    s.margins_from_leaf_rows = !in.dropped && s.rows.size() == n_rows && !sampled && (!linear || collect);
    // Rows are collected when linear fitting needs them, when the margins are read from them, or
    // when Langevin renewal reads them.
    s.collect_leaf_rows = collect || s.margins_from_leaf_rows || in.langevin != nullptr;
  }
  return slots;
}

// The tree seed stays 0 unless quantised gradients draw one.
struct SlotSeeds {
  std::uint64_t sampler = 0;
  std::uint64_t tree = 0;
};

// The sampler seed, then the tree seed when quantised gradients use one.
SlotSeeds draw_seeds(const RoundInputs& in) {
  SlotSeeds s;
  // Each call takes one or two values from the round generator, so the order of calls fixes every
  // later draw.
  s.sampler = in.rng->next_u64();
  if (in.params->use_quantized_grad) s.tree = in.rng->next_u64();
  return s;
}

tree::ColumnSampler make_sampler(const RoundInputs& in, std::uint64_t seed) {
  return column_sampler(*in.params, *in.dtrain, seed);
}

IndexCell* cell_of(const RoundInputs& in, std::size_t output) {
  // When cells is not empty it holds one cell per output, as grow_scalar_trees builds it.
  return in.cells.empty() ? nullptr : in.cells[output].get();
}

Result<std::vector<SlotTree>> grow_parallel(const RoundInputs& in, const std::vector<TreeSlot>& slots) {
  const std::size_t rows = in.dtrain->n_rows();
  std::vector<SlotSeeds> seeds(slots.size());
  std::vector<std::optional<tree::ColumnSampler>> samplers(slots.size());
  // All seeds and samplers are drawn here, one slot after another in slot order, before any
  // parallel work. The generator sequence therefore matches slot order and does not depend on
  // thread scheduling.
  for (std::size_t i = 0; i < slots.size(); ++i) {
    seeds[i] = draw_seeds(in);
    samplers[i].emplace(make_sampler(in, seeds[i].sampler));
  }
  std::vector<GradPair> gathered;
  // The gradients are made output-major once, so each output's pairs are one contiguous run. For
  // output k, output_pairs takes the rows elements starting at k x rows. With one output, the
  // round's buffer is used as it stands.
  if (in.n_outputs > 1) gathered = gather_outputs(in.gradients, in.n_outputs);
  const auto output_pairs = [&](std::size_t k) {
    return in.n_outputs > 1 ? std::span<const GradPair>(gathered).subspan(k * rows, rows) : in.gradients;
  };
  // The run-wide index is built before the trees start, so none waits for
  // another; from output 0's pairs, as the first tree would build it.
  if (in.prepared->approx_shared()) KV_CHECK(in.prepared->fill_approx_cache(*in.dtrain, output_pairs(0)));
  // Each output's index is requested here, serially and with that output's own pairs. A failure
  // ends the round before any tree starts.
  for (std::size_t k = 0; k < in.cells.size(); ++k) {
    const auto& built =
        in.cells[k]->get_or_build([&] { return approx_index(in.params->max_bin, *in.dtrain, output_pairs(k), false); });
    if (!built) return fail(built.error());
  }
  // Each parallel task writes only its own element, so no locking is needed. An empty optional
  // afterwards means a task did not run.
  std::vector<std::optional<Result<SlotTree>>> grown(slots.size());
  tbb::parallel_for(std::size_t{0}, slots.size(), [&](std::size_t i) {
    const TreeSlot& slot = slots[i];
    const TreeInputs inputs{output_pairs(slot.output), slot.rows, cell_of(in, slot.output)};
    // Each sampler is moved out of its own slot, and the reuse set is null because grow_round
    // takes this path only without one. Per-phase times are not passed, since the whole parallel
    // phase is timed by the caller.
    grown[i].emplace(grow_sampled_tree(in, slot, inputs, std::move(*samplers[i]), seeds[i].tree, nullptr));
  });
  std::vector<SlotTree> out;
  out.reserve(slots.size());
  for (auto& g : grown) {
    if (!g) error::broken_invariant("a parallel slot left no tree");
    // Errors are reported in slot order: the lowest failing slot wins, whatever finished first.
    if (!*g) return fail(std::move(*g).error());
    out.push_back(std::move(**g));
  }
  return out;
}

Result<std::vector<SlotTree>> grow_sequential(const RoundInputs& in, const std::vector<TreeSlot>& slots) {
  const std::size_t rows = in.dtrain->n_rows();
  const std::size_t n = in.n_outputs;
  const bool sampled = gradient_based(*in.params);
  // With the approximate method the trees of one output share its sample.
  const bool share_sample = in.prepared->is_approx();
  std::optional<GradientSample> sample;
  std::vector<SlotTree> out;
  out.reserve(slots.size());
  for (const TreeSlot& slot : slots) {
    std::span<const GradPair> pairs = in.gradients;
    if (n > 1) {
      std::vector<GradPair>& scratch = *in.scratch;
      scratch.resize(rows);
      // Gradients are row-major, rows x n. With n = 3, output 2 of row 5 is element 5 x 3 + 2 =
      // 17. The scratch buffer is overwritten for every slot.
      for (std::size_t r = 0; r < rows; ++r) scratch[r] = in.gradients[r * n + slot.output];
      pairs = scratch;
    }
    // This trims a single-output span to rows pairs; a multi-output scratch already has that
    // length.
    pairs = pairs.first(rows);
    std::span<const std::uint32_t> slot_rows = slot.rows;
    if (sampled) {
      if (!share_sample || slot.tree == 0)
        sample = KV_TRY(gradient_based_sample(pairs, 1, *in.rng, in.params->subsample));
      if (sample) {
        pairs = sample->gradients;
        slot_rows = sample->rows;
      }
    }
    // Seeds are drawn after any sample, so per slot the generator yields the sample draws, then
    // the sampler seed, then the tree seed.
    const SlotSeeds seeds = draw_seeds(in);
    const TreeInputs inputs{pairs, slot_rows, cell_of(in, slot.output)};
    out.push_back(KV_TRY(
        grow_sampled_tree(in, slot, inputs, make_sampler(in, seeds.sampler), seeds.tree, in.reuse, in.growth_times)));
  }
  return out;
}

}  // namespace

tree::ColumnSampler column_sampler(const config::TrainingParams& p, const data::DMatrix& dtrain, std::uint64_t seed) {
  std::optional<std::span<const float>> weights;
  // Feature weights are passed only when the matrix carries them.
  if (const auto& fw = dtrain.feature_weights()) weights = std::span<const float>(*fw);
  return tree::ColumnSampler(static_cast<std::uint32_t>(dtrain.n_cols()), weights, seed, p.colsample_bytree,
                             p.colsample_bylevel, p.colsample_bynode);
}

std::vector<GradPair> gather_outputs(std::span<const GradPair> gradients, std::size_t n_outputs) {
  if (n_outputs == 0) error::broken_invariant("gathering zero outputs");
  // The row count is the integer quotient. With 2 rows and 3 outputs, input order r0k0 r0k1 r0k2
  // r1k0 … becomes out[k x 2 + r]. Each k writes a disjoint block, so parallel copies never
  // overlap.
  const std::size_t rows = gradients.size() / n_outputs;
  std::vector<GradPair> out(rows * n_outputs);
  const auto copy = [&](std::size_t k) {
    GradPair* dst = out.data() + k * rows;
    for (std::size_t r = 0; r < rows; ++r) dst[r] = gradients[r * n_outputs + k];
  };
  if (n_outputs > 1 && pool::current_threads() >= 2) {
    tbb::parallel_for(std::size_t{0}, n_outputs, copy);
  } else {
    for (std::size_t k = 0; k < n_outputs; ++k) copy(k);
  }
  return out;
}

Result<SlotTree> grow_sampled_tree(const RoundInputs& in, const TreeSlot& slot, const TreeInputs& inputs,
                                   tree::ColumnSampler sampler, std::uint64_t seed, tree::ReuseSet* reuse,
                                   tree::builder::GrowthTimes* times) {
  const config::TrainingParams& p = *in.params;
  // A gradient-based sample that kept no row leaves nothing to grow on (a
  // builder would divide by empty sums): the tree is a single leaf of 0.
  if (inputs.rows.empty()) return SlotTree{tree::RegTree::single_leaf(0.0f, 0.0f), {}, slot.output, false};
  GrownTree grown = KV_TRY(
      in.prepared->build_tree(*in.dtrain, inputs, std::move(sampler), reuse, seed, slot.collect_leaf_rows, times));
  if (in.langevin != nullptr) {
    const Langevin::RenewInputs renew{in.dtrain,
                                      in.clean_gradients,
                                      inputs.rows,
                                      grown.leaf_rows,
                                      in.n_outputs,
                                      in.iteration,
                                      p.num_parallel_tree * slot.output + slot.tree};
    // The leaves are renewed before linear fitting and scaling, so both of those steps act on the
    // renewed values.
    in.langevin->renew_leaves(grown.tree, false, slot.output, renew);
  }
  // Linear leaves from the second iteration of a model on: the first trees keep
  // constant leaves.
  if (p.linear_tree && in.iteration > 0 && grown.tree.nodes.size() > 1) {
    std::optional<std::span<const tree::LeafRows>> members;
    if (!grown.leaf_rows.empty()) members = grown.leaf_rows;
    tree::linear_fit::fit_linear_leaves(grown.tree, *in.dtrain, inputs.gpair, *p.linear_tree, members, inputs.rows);
  }
  // Scaling comes last, so linear coefficients and renewed leaves are scaled as well. With eta 0.3
  // and 3 parallel trees, every leaf is multiplied by 0.1.
  grown.tree.scale_leaves(leaf_factor(p.eta, p.num_parallel_tree));
  return SlotTree{std::move(grown.tree), std::move(grown.leaf_rows), slot.output, slot.margins_from_leaf_rows};
}

Result<std::vector<SlotTree>> grow_round(const RoundInputs& in) {
  const std::vector<TreeSlot> slots = lay_out(in);
  // The parallel path needs at least two slots, at least two threads, no reuse set (the sequential
  // path passes it), and no gradient-based sampling, whose draws must follow slot order.
  const bool parallel =
      slots.size() >= 2 && in.reuse == nullptr && !gradient_based(*in.params) && pool::current_threads() >= 2;
  if (!parallel) return grow_sequential(in, slots);
  // The clock times the whole parallel growth as one phase when timing is on.
  tree::builder::PhaseClock clock(in.growth_times != nullptr ? &in.growth_times->parallel_trees : nullptr);
  return grow_parallel(in, slots);
}

float leaf_factor(double eta, std::uint64_t num_parallel_tree) {
  return static_cast<float>(eta) / static_cast<float>(num_parallel_tree);
}

namespace {

// The one-output trees of a round: the approximate method's per-output
// indexes when its trees share an output's hessians, then the slots.
Result<std::vector<SlotTree>> grow_scalar_trees(const RoundContext& run, std::uint64_t iteration,
                                                std::span<const GradPair> gradients, std::span<const GradPair> grown_on,
                                                const RowSubsets& subsets, RoundStart& start) {
  const Prepared& prepared = *run.prepared;
  std::vector<std::unique_ptr<IndexCell>> cells;
  // Per-output cells are made only for the approximate method without a run-wide index, and only
  // when an output has two or more trees to share them. The cells are owned here and outlive
  // grow_round, which returns before they are destroyed.
  if (prepared.is_approx() && !prepared.approx_shared() && run.params->num_parallel_tree >= 2) {
    for (std::size_t k = 0; k < run.loss->n_outputs(); ++k) cells.push_back(std::make_unique<IndexCell>());
  }
  // The trees grow on the split gradients, possibly noisy. The round's own gradients are kept as
  // the noise-free ones for Langevin renewal.
  const RoundInputs inputs{.params = run.params,
                           .dtrain = run.dtrain,
                           .prepared = run.prepared,
                           .gradients = grown_on,
                           .clean_gradients = gradients,
                           .n_outputs = run.loss->n_outputs(),
                           .iteration = iteration,
                           .all_rows = run.all_rows,
                           .subsets = &subsets,
                           .rng = &start.rng,
                           .reuse = run.reuse,
                           .dropped = start.drop.has_value(),
                           .langevin = run.langevin,
                           .cells = cells,
                           .scratch = run.scratch,
                           .growth_times = run.growth_times};
  return grow_round(inputs);
}

}  // namespace

Status boost_round(const RoundContext& run, std::uint64_t iteration, std::span<const GradPair> gradients,
                   RoundStart& start, MarginCaches& caches, model::BoostedModel& model) {
  const config::TrainingParams& p = *run.params;
  const std::size_t rows = run.dtrain->n_rows();
  const std::size_t n = run.loss->n_outputs();
  const bool vector = run.prepared->vector_leaves();

  // The gradients that choose the splits: the loss's reduced ones, which only
  // vector-leaf trees can use, else the round's own.
  tree::builder::TreeGradients split{gradients, static_cast<std::uint32_t>(n), {}, 0};
  const std::optional<objective::SplitGradient> reduced = run.loss->split_gradient(iteration, gradients);
  if (reduced && !vector) return fail(reduced_split_gradients());
  if (reduced) {
    const std::uint64_t t = reduced->per_row;
    // With 1000 rows and 2 reduced targets per row, 2000 pairs are expected. The reported
    // expectation uses at least one target, so t = 0 reports 1000.
    if (t == 0 || reduced->gradients.size() != rows * t) {
      return fail(error::DimensionMismatch{"split gradient length (n_rows * split n_targets)",
                                           rows * std::max<std::uint64_t>(t, 1), reduced->gradients.size()});
    }
    if (std::ranges::any_of(p.monotone_constraints, [](config::Monotone m) { return m != config::Monotone::None; })) {
      return fail(error::invalid_parameter("monotone_constraints",
                                           "monotone constraints are not supported with reduced split gradients"));
    }
    // Splits are chosen on the reduced t targets, while the full n-output gradients travel
    // alongside.
    split = {reduced->gradients, static_cast<std::uint32_t>(t), gradients, static_cast<std::uint32_t>(n)};
  }
  // The weight is fixed before the trees grow, and every tree of the round gets it.
  const float weight = new_tree_weight(start.drop, p.eta);
  if (run.langevin != nullptr) {
    // Noise goes onto whichever split gradients were chosen, reduced or not.
    split.split = Langevin::structure_gradients(run.langevin->seed, split.split, iteration, *run.structure,
                                                run.langevin->noise_scale);
  }
  // The approximate method asks for one shared subset for all parallel trees.
  const RowSubsets subsets = iteration_row_subsets(p, run.prepared->is_approx(), *run.labels, run.all_rows, start.rng);
  std::vector<SlotTree> trees =
      vector ? KV_TRY(grow_vector_trees(run, iteration, gradients, split, reduced.has_value(), subsets, start.rng))
             : KV_TRY(grow_scalar_trees(run, iteration, gradients, split.split, subsets, start));
  // Every tree is checked before any is added, so a failed check leaves the caches and the model
  // unchanged.
  for (const SlotTree& slot : trees) KV_CHECK(check_round_tree(iteration, slot.tree));

  for (SlotTree& slot : trees) {
    // Without a drop, margins are updated tree by tree, reading leaf rows only when the slot
    // allows it. With a drop, finish_dart handles the caches once every tree is in the model.
    if (!start.drop) {
      tree::builder::PhaseClock clock(run.margin_seconds);
      std::optional<std::span<const LeafRows>> leaf_rows;
      if (slot.margins_from_leaf_rows) leaf_rows = std::span<const LeafRows>(slot.leaf_rows);
      caches.add_tree(slot.tree, vector, slot.output, leaf_rows);
    }
    model.push_tree_weighted(std::move(slot.tree), weight);
  }
  if (start.drop) {
    tree::builder::PhaseClock clock(run.margin_seconds);
    finish_dart(model, *start.drop, caches, p.eta);
  }
  return {};
}

}  // namespace kelvara::training
