// Online updates (run by hand: build with -DKELVARA_BENCH=ON, then
// ./online [rows] [trees]). 1,000,000 synthetic binary rows x 28 dense
// features, binary:logistic, 200 trees of depth 6 over 256 bins. On 1 thread
// and on 8: the approximate mode's cache build (time and size), then updates
// that add 100, 1,000 and 10,000 rows and, separately, delete as many, in the
// exact and the approximate mode (tolerance 0.5): time, report and the
// update's extra peak resident memory (peak during the update less the
// resident size before it). The exact retrain's time over the approximate
// update's is printed as "exact / approx" (above 1: the approximate update is
// faster). Each approximate change runs twice and its faster run is shown.
#include <malloc.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common.hpp"
#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "objective/objective.hpp"
#include "pool/pool.hpp"
#include "training/api.hpp"
#include "training/online/online_model.hpp"

using namespace kelvara;
using training::online::GateAnswer;
using training::online::OnlineModel;
using training::online::OnlineParams;
using training::online::UpdateReport;

namespace {

constexpr std::size_t kCols = 28;

// Physics-like features (normal, uniform, coarse) and a logistic label of a
// nonlinear score.
std::pair<std::vector<float>, std::vector<float>> higgs_like(std::size_t rows, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<float> normal;
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> x(rows * kCols), y(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = x.data() + r * kCols;
    for (std::size_t c = 0; c < kCols; ++c) {
      if (c % 7 == 3) {
        row[c] = std::floor(unit(gen) * 8.0f);
      } else if (c % 2 == 0) {
        row[c] = normal(gen);
      } else {
        row[c] = unit(gen) * 4.0f - 2.0f;
      }
    }
    const float s = row[0] - 0.5f * row[1] + row[2] * row[4] + std::sin(3.0f * row[5]) + 0.25f * row[3] -
                    0.3f * row[6] * row[6] + 0.2f * row[kCols - 1];
    y[r] = unit(gen) < 1.0f / (1.0f + std::exp(-s)) ? 1.0f : 0.0f;
  }
  return {std::move(x), std::move(y)};
}

data::DMatrix matrix(std::vector<float> x, std::vector<float> y) {
  const std::size_t rows = y.size();
  auto m = data::DMatrix::from_dense_vec(std::move(x), rows, kCols);
  return *std::move(*m).with_label_matrix(y, 1);
}

// `n` new rows whose values all lie inside the cuts (the approximate mode
// keeps its bins fixed): drawn like the training rows, keeping those that fit.
data::DMatrix added_rows(std::size_t n, unsigned seed, const data::HistCuts& cuts) {
  std::vector<float> x, y;
  unsigned s = seed;
  while (y.size() < n) {
    auto [cx, cy] = higgs_like(n, s++);
    for (std::size_t r = 0; r < cy.size() && y.size() < n; ++r) {
      bool fits = true;
      for (std::size_t c = 0; c < kCols; ++c) fits = fits && cx[r * kCols + c] < cuts.feature_cuts(c).back();
      if (!fits) continue;
      x.insert(x.end(), cx.begin() + static_cast<std::ptrdiff_t>(r * kCols),
               cx.begin() + static_cast<std::ptrdiff_t>((r + 1) * kCols));
      y.push_back(cy[r]);
    }
  }
  return matrix(std::move(x), std::move(y));
}

long status_kib(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return 0;
}

// Runs fn and gives its time (s) and the extra peak resident memory (MiB).
template <class Fn>
std::pair<double, double> measured(Fn&& fn) {
  malloc_trim(0);
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
  }
  const long before = status_kib("VmRSS");
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {seconds, static_cast<double>(status_kib("VmHWM") - before) / 1024.0};
}

double cache_mib(const OnlineModel& m) {
  std::size_t bytes = 0;
  for (const auto& tree : m.cache()->trees) {
    for (const auto& node : tree.nodes) bytes += node.histogram.size() * sizeof(tree::GradStats);
    bytes += tree.gradients.size() * sizeof(GradPair);
  }
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

struct Row {
  explicit Row(std::string what) : change(std::move(what)) {}
  std::string change;
  double seconds = 0.0;
  UpdateReport report;
  double extra_mib = 0.0;
};

// Adds n rows, then deletes n rows spread over the data, for n = 100, 1,000
// and 10,000; each pair `repeats` times, keeping the fastest of each change
// (the machine is shared: the fastest run is the one least disturbed).
std::vector<Row> run_updates(OnlineModel& m, const data::HistCuts& cuts, int repeats) {
  std::vector<Row> rows;
  training::RoundHook go_on = [](const training::RoundEval&) { return training::RoundControl::Continue; };
  training::online::CommitGate commit = [] { return GateAnswer::Commit; };
  const auto timed = [&](Row& best, const data::DMatrix* additions, const std::vector<std::uint64_t>& deletions) {
    std::optional<Result<UpdateReport>> r;
    Row run(best.change);
    std::tie(run.seconds, run.extra_mib) =
        measured([&] { r = m.update_with_commit(additions, deletions, go_on, commit); });
    if (!*r) {
      std::fprintf(stderr, "update failed: %s\n", r->error().display().c_str());
      std::exit(1);
    }
    run.report = **r;
    if (best.seconds == 0.0 || run.seconds < best.seconds) best = run;
  };
  for (const std::size_t n : {100u, 1000u, 10000u}) {
    Row add("add " + std::to_string(n)), del("delete " + std::to_string(n));
    for (int k = 0; k < repeats; ++k) {
      const data::DMatrix added = added_rows(n, 1000 + static_cast<unsigned>(n) + 7 * k, cuts);
      timed(add, &added, {});
      std::vector<std::uint64_t> deletions;
      const std::uint64_t stride = m.data().n_rows() / n;
      for (std::size_t j = 0; j < n; ++j) deletions.push_back(j * stride + stride / 2);
      timed(del, nullptr, deletions);
    }
    rows.push_back(add);
    rows.push_back(del);
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // lines appear as the cases finish
  const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::uint64_t trees = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200;
  auto [x, y] = higgs_like(rows, 7);
  const data::DMatrix d = matrix(std::move(x), std::move(y));
  config::TrainingParams p;
  p.objective = **objective::Objective::from_parts("binary:logistic", objective::ObjectiveParts{});
  p.max_depth = 6;
  p.max_bin = 256;
  std::printf("online updates: %zu rows x %zu features, binary:logistic, %llu trees of depth 6, max_bin 256\n", rows,
              kCols, static_cast<unsigned long long>(trees));
  std::printf("(a shared machine: other builds ran at the same time)\n\n");
  for (const std::size_t threads : {1u, 8u}) {
    pool::with_threads(threads, [&] {
      model::BoostedModel trained = *training::train(p, d, trees);
      double build_seconds = 0.0, build_mib = 0.0;
      std::optional<OnlineModel> approx;
      std::tie(build_seconds, build_mib) =
          measured([&] { approx.emplace(*OnlineModel::from_model(trained, p, d, *OnlineParams::approximate(0.5))); });
      const data::HistCuts cuts = approx->cache()->cuts;
      const double cache = cache_mib(*approx);
      const double data_mib = static_cast<double>(rows * (kCols + 1) * 4) / (1024.0 * 1024.0);
      std::printf("%zu thread(s): cache build %.2f s, cache %.0f MiB (peak during build +%.0f MiB), data %.0f MiB\n",
                  threads, build_seconds, cache, build_mib, data_mib);
      const std::vector<Row> fast = run_updates(*approx, cuts, 2);
      approx.reset();
      OnlineModel exact = *OnlineModel::from_model(trained, p, d, OnlineParams::exact());
      const std::vector<Row> slow = run_updates(exact, cuts, 1);
      std::printf("  %-13s | %-9s %-26s %10s | %-9s %-26s %10s | %14s\n", "change", "exact s", "report", "extra MiB",
                  "approx s", "report", "extra MiB", "exact / approx");
      for (std::size_t i = 0; i < fast.size(); ++i) {
        const auto shown = [](const UpdateReport& r) {
          return "(" + std::to_string(r.kept_nodes) + ", " + std::to_string(r.regrown) + ", " +
                 std::to_string(r.touched_rows) + ")";
        };
        std::printf("  %-13s | %9.3f %-26s %10.0f | %9.3f %-26s %10.0f | %14.1f\n", fast[i].change.c_str(),
                    slow[i].seconds, shown(slow[i].report).c_str(), slow[i].extra_mib, fast[i].seconds,
                    shown(fast[i].report).c_str(), fast[i].extra_mib, slow[i].seconds / fast[i].seconds);
      }
      std::printf("  extra peak allowed for an approximate update: 20%% of cache + data = %.0f MiB\n\n",
                  0.2 * (cache + data_mib));
    });
  }
  return 0;
}
