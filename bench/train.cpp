// Training speed (run by hand: build with -DKELVARA_BENCH=ON, then
// ./train [rows] [rounds] [growth rounds]). 1,000,000 synthetic binary rows x
// 28 dense features, binary:logistic, 100 rounds of depth-8 trees over 256
// bins, on 1 thread and on 8; prints the time per tree split into gradients,
// histograms, split search, partitioning and margin updates, and the histogram
// build's rate against the memory traffic it needs. Then, with 20 rounds each
// on the same features: loss-guided growth to 255 leaves (binary:logistic)
// and depth-8 multi-output trees over 3 outputs (multi:softprob, 3 classes),
// their time per tree on 1 and 8 threads and the most memory the multi-output
// builder's node histograms held at once.
#include <oneapi/tbb/global_control.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include "common.hpp"
#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "objective/objective.hpp"
#include "pool/pool.hpp"
#include "training/api.hpp"
#include "training/phases.hpp"

using namespace kelvara;

namespace {

// Features: normal, uniform and a few coarse ones (few distinct values), like
// physics data; the label is drawn from a logistic model of a nonlinear score,
// or (with `classes` 3) is the score's tercile band shifted by noise.
data::DMatrix higgs_like(std::size_t rows, std::size_t cols, unsigned seed, int classes = 2) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<float> normal;
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> x(rows * cols);
  std::vector<float> y(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = x.data() + r * cols;
    for (std::size_t c = 0; c < cols; ++c) {
      if (c % 7 == 3) {
        row[c] = std::floor(unit(gen) * 8.0f);
      } else if (c % 2 == 0) {
        row[c] = normal(gen);
      } else {
        row[c] = unit(gen) * 4.0f - 2.0f;
      }
    }
    const float s = row[0] - 0.5f * row[1] + row[2] * row[4] + std::sin(3.0f * row[5]) + 0.25f * row[3] -
                    0.3f * row[6] * row[6] + 0.2f * row[cols - 1];
    if (classes == 2) {
      y[r] = unit(gen) < 1.0f / (1.0f + std::exp(-s)) ? 1.0f : 0.0f;
    } else {
      const float t = s + 0.5f * (unit(gen) - 0.5f);
      y[r] = t < -0.5f ? 0.0f : (t < 0.8f ? 1.0f : 2.0f);
    }
  }
  auto m = data::DMatrix::from_dense_vec(std::move(x), rows, cols);
  if (!m) std::exit(1);
  auto labelled = std::move(*m).with_label_matrix(y, 1);
  if (!labelled) std::exit(1);
  return std::move(*labelled);
}

struct Timed {
  double seconds = 0.0;
  training::PhaseTimes phases;
  std::size_t trees = 0;
};

config::TrainingParams base_params(const char* objective) {
  config::TrainingParams p;
  objective::ObjectiveParts parts;
  if (std::string_view(objective) == "multi:softprob") parts.num_class = 3;
  p.objective = **objective::Objective::from_parts(objective, parts);
  p.max_depth = 8;
  p.max_bin = 256;
  p.eta = 0.1;
  p.tree_method = config::TreeMethod::Hist;
  return p;
}

Timed train(const data::DMatrix& d, config::TrainingParams p, std::uint64_t threads, std::uint64_t rounds) {
  p.nthread = threads;
  Timed out;
  training::Trainer trainer(p, d, rounds);
  trainer.time_phases(&out.phases);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = std::move(trainer).train();
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().display().c_str());
    std::exit(1);
  }
  out.trees = r->model.trees().size();
  return out;
}

Timed train(const data::DMatrix& d, std::uint64_t threads, std::uint64_t rounds) {
  return train(d, base_params("binary:logistic"), threads, rounds);
}

// Time per tree (data preparation left out) on 1 and 8 threads.
void report_growth(const char* label, const data::DMatrix& d, const config::TrainingParams& p, std::uint64_t rounds) {
  const Timed one = train(d, p, 1, rounds);
  const Timed eight = train(d, p, 8, rounds);
  const auto per_tree = [](const Timed& t) {
    return 1e3 * (t.seconds - t.phases.prepare) / static_cast<double>(t.trees);
  };
  std::printf("%-42s per tree: 1 thread %8.1f ms, 8 threads %8.1f ms (x%.2f); %zu trees\n", label, per_tree(one),
              per_tree(eight), per_tree(one) / per_tree(eight), one.trees);
  const double peak = std::max(one.phases.growth.peak_histogram_bytes, eight.phases.growth.peak_histogram_bytes);
  if (peak > 0.0) {
    std::printf("%-42s peak node histograms held at once: %.1f MiB\n", "", peak / (1024.0 * 1024.0));
  }
}

void report(const char* label, const Timed& t) {
  const double per = 1e3 / static_cast<double>(t.trees);
  const training::PhaseTimes& p = t.phases;
  const double rest = t.seconds - p.prepare - p.total();
  std::printf("%-10s %7.2f s (data preparation %.2f s) | per tree %7.1f ms: gradients %6.2f  histograms %6.2f  "
              "split search %6.2f  partitioning %6.2f  margins %6.2f  rest %5.2f\n",
              label, t.seconds, p.prepare, (t.seconds - p.prepare) * per, p.gradients * per, p.growth.histograms * per,
              p.growth.split_search * per, p.growth.partitioning * per, p.margins * per, rest * per);
}

// The rate at which `threads` workers read a buffer of `bytes` sequentially
// (fixed 1 MiB chunks summed in parallel): the bandwidth a histogram build
// could at best read its input at.
double read_bandwidth(std::size_t bytes, std::uint64_t threads) {
  std::vector<std::uint64_t> buffer(bytes / 8, 1);
  std::uint64_t sink = 0;
  const double seconds = pool::with_threads(threads, [&] {
    return bench::best_seconds(5, [&] {
      const auto sums = pool::map_chunks<std::uint64_t>(buffer.size(), 1 << 17, 0, [&](std::size_t b, std::size_t e) {
        std::uint64_t s = 0;
        for (std::size_t i = b; i < e; ++i) s += buffer[i];
        return s;
      });
      for (const std::uint64_t v : sums) sink += v;
    });
  });
  if (sink == 0) std::printf(" ");
  return static_cast<double>(buffer.size() * 8) / seconds / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
  const std::uint64_t rounds = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100;
  const std::size_t cols = 28;
  // Eight workers even on a smaller machine (the figures then show it).
  tbb::global_control allow(tbb::global_control::max_allowed_parallelism, 8);
  const data::DMatrix d = higgs_like(rows, cols, 1);
  std::printf("%zu rows x %zu features, binary:logistic, %llu rounds, depth 8, 256 bins; %zu hardware threads\n", rows,
              cols, static_cast<unsigned long long>(rounds),
              static_cast<std::size_t>(std::thread::hardware_concurrency()));
  const Timed one = train(d, 1, rounds);
  report("1 thread", one);
  const Timed eight = train(d, 8, rounds);
  report("8 threads", eight);
  std::printf("speed-up 8 / 1 threads: x%.2f (per tree x%.2f)\n", one.seconds / eight.seconds,
              (one.seconds - one.phases.prepare) / (eight.seconds - eight.phases.prepare));

  // What the histogram builds read (each built row's bin ids, gradient pair and
  // row index) per second of histogram time, against plain sequential reads.
  const auto rate = [](const Timed& t) {
    const auto& g = t.phases.growth;
    return g.histograms > 0.0 ? g.histogram_bytes / g.histograms / 1e9 : 0.0;
  };
  const std::size_t probe = rows * cols * 2 + rows * 8;
  const double bw1 = read_bandwidth(probe, 1), bw8 = read_bandwidth(probe, 8);
  std::printf("histogram input read: 1 thread %.2f GB/s (%.0f%% of %.1f GB/s sequential reads), "
              "8 threads %.2f GB/s (%.0f%% of %.1f GB/s)\n",
              rate(one), 100.0 * rate(one) / bw1, bw1, rate(eight), 100.0 * rate(eight) / bw8, bw8);

  const std::uint64_t growth_rounds = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 20;
  config::TrainingParams lossguide = base_params("binary:logistic");
  lossguide.grow_policy = config::GrowPolicy::Lossguide;
  lossguide.max_leaves = 255;
  lossguide.max_depth = 0;
  report_growth("loss-guided, 255 leaves, binary:logistic", d, lossguide, growth_rounds);
  const data::DMatrix classes = higgs_like(rows, cols, 1, 3);
  config::TrainingParams multi = base_params("multi:softprob");
  multi.multi_strategy = config::MultiStrategy::MultiOutputTree;
  report_growth("multi-output, 3 outputs, depth 8", classes, multi, growth_rounds);
  // For scale: one node's multi-output histogram at most.
  std::printf("%-42s (one node's histogram: at most %llu bins x 3 outputs x 16 bytes = %.1f KiB)\n", "",
              static_cast<unsigned long long>(cols * 256), static_cast<double>(cols * 256 * 3 * 16) / 1024.0);
  return 0;
}
