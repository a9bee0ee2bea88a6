// Honest refits: every tree structure of a Boulevard model kept, every leaf
// re-estimated on new labelled rows by replaying the averaging recursion on
// them (Wager and Athey's honesty, "Estimation and inference of heterogeneous
// treatment effects using random forests", JASA 2018: structure
// from one sample, leaf values from another). The refitted model is a linear
// smoother of the new labels, and its inference runs over those rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "model/model.hpp"
#include "pool/stop.hpp"
#include "rng/rng.hpp"
#include "tree/regtree.hpp"

namespace kelvara::inference {

// The refitted copy of `model` (a Boulevard model, or a Boulevard EBM whose
// stages are replayed one after the other with every term tree centred over
// `values`) on the labelled rows `values`; the model is not changed. `stop` is
// asked before every round of the replay and between blocks of rows inside
// each round and in the passes before and after the rounds.
Result<model::BoostedModel> honest_refit(const model::BoostedModel& model, const data::DMatrix& values,
                                         const pool::StopCheck& stop = {});

// One keep flag per row: every row for fraction >= 1 (no draw), else one
// uniform per row in order, kept below the fraction, and one row drawn
// uniformly when none was kept.
std::vector<std::uint8_t> row_sample(rng::Rng& rng, std::size_t n, double fraction);

// Sets every node's cover to the number of rows reaching it, given the node
// each row reaches in each tree (`leaves`, rows x trees). `stop` is asked
// between blocks of rows; once it answers, the stopped error and no cover
// changed.
Status update_covers(std::span<tree::RegTree> trees, std::span<const std::uint32_t> leaves, std::size_t rows,
                     const pool::StopCheck& stop = {});

}  // namespace kelvara::inference
