#include "training/cv/fold.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "error/alloc.hpp"
#include "error/number.hpp"
#include "rng/rng.hpp"

namespace kelvara::training::cv::fold {

namespace {

std::vector<std::uint64_t> iota_rows(std::uint64_t begin, std::uint64_t end) {
  std::vector<std::uint64_t> rows(end > begin ? end - begin : 0);
  std::iota(rows.begin(), rows.end(), begin);
  return rows;
}

// Fold f tests every nfold-th row of the shuffled order from position f and
// trains on the other folds' rows in fold order.
std::vector<Fold> dealt_folds(std::uint64_t n, std::uint64_t nfold, std::uint64_t seed) {
  std::vector<std::uint64_t> order = iota_rows(0, n);
  rng::Rng(seed).shuffle(order);
  std::vector<std::vector<std::uint64_t>> buckets(nfold);
  for (std::uint64_t j = 0; j < n; ++j) buckets[j % nfold].push_back(order[j]);
  std::vector<Fold> folds(nfold);
  for (std::uint64_t f = 0; f < nfold; ++f) {
    Fold& fold = folds[f];
    fold.train_rows.reserve(n - buckets[f].size());
    for (std::uint64_t b = 0; b < nfold; ++b) {
      if (b != f) fold.train_rows.insert(fold.train_rows.end(), buckets[b].begin(), buckets[b].end());
    }
    fold.test_rows = buckets[f];
  }
  return folds;
}

// Split i tests the block of `block` rows from n - (n_splits - i) block and
// trains on the rows before it but the last `gap`.
std::vector<Fold> chained_folds(std::uint64_t n, std::uint64_t n_splits, std::uint64_t gap, std::uint64_t block) {
  std::vector<Fold> folds(n_splits);
  for (std::uint64_t i = 0; i < n_splits; ++i) {
    const std::uint64_t start = n - (n_splits - i) * block;
    folds[i].test_rows = iota_rows(start, start + block);
    folds[i].train_rows = iota_rows(0, start - gap);
  }
  return folds;
}

// `make()`, whose folds hold `indices` row indices of the caller's `n_rows`
// rows, `what` naming the folds ("3 folds"). A count no buffer can hold, or
// more than this process may take, is refused before anything is allocated,
// and an allocation the machine cannot give now is out of memory; all name
// `n_rows`.
template <class Make>
Result<std::vector<Fold>> made(unsigned __int128 indices, std::uint64_t n, std::string_view what, Make&& make) {
  if (indices > std::vector<std::uint64_t>().max_size()) {
    return fail(error::invalid_parameter("n_rows", fmt::format("{} rows in {} do not fit in memory", n, what)));
  }
  KV_CHECK(error::check_table_bytes("n_rows", fmt::format("{} rows in {}", n, what),
                                    static_cast<std::uint64_t>(indices), sizeof(std::uint64_t)));
  try {
    return make();
  } catch (...) {
    return error::out_of_memory_or_rethrow("n_rows", static_cast<std::uint64_t>(indices));
  }
}

}  // namespace

Result<std::vector<Fold>> Fold::k_fold(std::uint64_t n, std::uint64_t nfold, std::uint64_t seed) {
  if (nfold < 2) return fail(error::invalid_parameter("nfold", "must be >= 2"));
  if (n == 0) return fail(error::invalid_parameter("n_rows", "must be at least 1"));
  if (n < nfold) return fail(error::invalid_parameter("nfold", "more folds than rows"));
  // The shuffled order, its deal and the n indices of every fold.
  const auto indices = static_cast<unsigned __int128>(n) * (static_cast<unsigned __int128>(nfold) + 2);
  return made(indices, n, fmt::format("{} folds", nfold), [&] { return dealt_folds(n, nfold, seed); });
}

Result<std::vector<Fold>> Fold::forward_chaining(std::uint64_t n, std::uint64_t n_splits, std::uint64_t gap) {
  if (n_splits == 0) return fail(error::invalid_parameter("n_splits", "must be >= 1"));
  if (n == 0) return fail(error::invalid_parameter("n_rows", "must be at least 1"));
  if (n_splits >= n) {
    return fail(error::invalid_parameter("n_splits", fmt::format("{} rows do not fill {} + 1 blocks", n, n_splits)));
  }
  const std::uint64_t block = n / (n_splits + 1);
  const std::uint64_t first_test = n - n_splits * block;
  if (gap >= first_test) {
    return fail(
        error::invalid_parameter("gap", fmt::format("a gap of {} rows leaves the first fold no training rows", gap)));
  }
  // Each split's block and the rows before it but the gap; the starts
  // n - (n_splits - i) block sum to n_splits n - block n_splits (n_splits + 1) / 2.
  using U = unsigned __int128;
  const U starts = U{n_splits} * n - U{block} * (n_splits + 1) * n_splits / 2;
  const U indices = U{n_splits} * block + starts - U{n_splits} * gap;
  const std::string splits = fmt::format("{} split{}", n_splits, n_splits == 1 ? "" : "s");
  return made(indices, n, splits, [&] { return chained_folds(n, n_splits, gap, block); });
}

Result<std::vector<Fold>> Fold::purged_forward(std::span<const std::int64_t> decision_at,
                                               std::span<const std::int64_t> label_end, double validation_fraction,
                                               std::uint64_t blocks, std::uint64_t min_train) try {
  const std::size_t n = decision_at.size();
  if (n == 0) return fail(error::invalid_parameter("decision_at", "need at least one row, got none"));
  if (n != label_end.size()) {
    return fail(error::invalid_parameter(
        "label_end", fmt::format("need one label end per decision time ({}), got {}", n, label_end.size())));
  }
  if (!(validation_fraction > 0.0 && validation_fraction < 1.0)) {
    return fail(error::invalid_parameter(
        "validation_fraction", fmt::format("must be in (0, 1), got {}", error::format_number(validation_fraction))));
  }
  if (blocks == 0) return fail(error::invalid_parameter("blocks", "must be at least 1"));
  for (std::size_t r = 0; r < n; ++r) {
    if (label_end[r] < decision_at[r]) {
      return fail(error::invalid_parameter("label_end", fmt::format("row {}'s label ends before its decision", r)));
    }
  }
  std::vector<std::int64_t> times(decision_at.begin(), decision_at.end());
  std::ranges::sort(times);
  times.erase(std::unique(times.begin(), times.end()), times.end());
  const std::size_t a = times.size();

  // The first test start, moved later until enough rows end their labels
  // before it. Rows in the order in which a later start admits them: by label
  // end, and at one label end those decided earlier first (a row whose label
  // ends at the start trains only when it was decided before it).
  const auto at_start = [&](std::size_t r) { return decision_at[r] == label_end[r] ? 1 : 0; };
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::stable_sort(order, [&](std::size_t x, std::size_t y) {
    if (label_end[x] != label_end[y]) return label_end[x] < label_end[y];
    return at_start(x) < at_start(y);
  });
  const auto trains_before = [&](std::size_t r, std::int64_t start) {
    return label_end[r] < start || (label_end[r] == start && decision_at[r] < label_end[r]);
  };
  std::size_t i = std::min(static_cast<std::size_t>((1.0 - validation_fraction) * static_cast<double>(a)), a - 1);
  std::size_t admitted = 0;
  for (;;) {
    while (admitted < n && trains_before(order[admitted], times[i])) ++admitted;
    if (admitted >= min_train) break;
    ++i;
    if (a - i < blocks) {
      return fail(error::invalid_parameter(
          "min_train",
          fmt::format("no test start leaves {} purged training rows and {} test decision times", min_train, blocks)));
    }
  }
  const std::size_t tail = a - i;
  if (tail < blocks) {
    return fail(error::invalid_parameter(
        "blocks",
        fmt::format("{} test blocks need {} distinct decision times; the tail has {}", blocks, blocks, tail)));
  }

  std::vector<std::int64_t> starts(blocks);
  for (std::uint64_t l = 0; l < blocks; ++l) {
    const auto offset = static_cast<unsigned __int128>(tail) * l / blocks;
    starts[l] = times[i + static_cast<std::size_t>(offset)];
  }
  std::vector<Fold> folds(blocks);
  for (std::uint64_t l = 0; l < blocks; ++l) {
    const bool last = l + 1 == blocks;
    const std::int64_t g = starts[l];
    Fold& fold = folds[l];
    for (std::size_t r = 0; r < n; ++r) {
      if (decision_at[r] >= g && (last || decision_at[r] < starts[l + 1])) fold.test_rows.push_back(r);
      if (decision_at[r] < g && label_end[r] <= g) fold.train_rows.push_back(r);
    }
    if (fold.train_rows.empty() || fold.test_rows.empty()) {
      // Only the first block can, and only with min_train 0.
      return fail(
          error::invalid_parameter("min_train", fmt::format("test block {} leaves no training or test rows", l)));
    }
  }
  return folds;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace kelvara::training::cv::fold
