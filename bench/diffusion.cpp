// Diffusion-model fit and sampling cost (run by hand: build with
// -DKELVARA_BENCH=ON, then ./diffusion [threads...]). The treeffuser preset
// fits 10,000 rows x 8 features; the fit's time is split into building the
// noised sets and training. Sampling 1,000 rows x 100 draws x 50 steps is
// timed beside the prediction it needs: 50 batch predictions of the same
// 100,000 draw rows by the fitted regressor, whole and in the sampler's
// chunks of draws. Prints, per thread count, the set-building share of
// the fit and sampling time / prediction time.
//
// The side-by-side comparison with the treeffuser package (fit time, sampling
// time, held-out CRPS) is bench/diffusion_peer.py.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "common.hpp"
#include "data/dmatrix.hpp"
#include "diffusion/model.hpp"
#include "diffusion/sample.hpp"
#include "model/predict/predict.hpp"
#include "pool/pool.hpp"

using namespace kelvara;

namespace {

constexpr std::size_t kRows = 10'000;
constexpr std::size_t kFeatures = 8;
constexpr std::size_t kSampleRows = 1'000;
constexpr std::size_t kDraws = 100;

// y = sin(x0) + x1 x2 + (0.3 + 0.5 |x3|) e, with e a mixture of two normals.
data::DMatrix synthetic(std::size_t rows, unsigned seed, bool labelled) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal;
  std::bernoulli_distribution coin(0.3);
  std::vector<float> x(rows * kFeatures), y(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = x.data() + r * kFeatures;
    for (std::size_t c = 0; c < kFeatures; ++c) row[c] = normal(gen);
    const float noise = coin(gen) ? 1.5f + 0.5f * normal(gen) : normal(gen);
    y[r] = std::sin(row[0]) + row[1] * row[2] + (0.3f + 0.5f * std::fabs(row[3])) * noise;
  }
  data::DMatrix m = *data::DMatrix::from_dense_vec(std::move(x), rows, kFeatures);
  return labelled ? *std::move(m).with_label_matrix(y, 1) : std::move(m);
}

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

void run(std::size_t threads) {
  const data::DMatrix train = synthetic(kRows, 1, true);
  const data::DMatrix rows = synthetic(kSampleRows, 2, false);
  const diffusion::DiffusionParams params = diffusion::DiffusionParams::treeffuser();
  pool::with_threads(threads, [&] {
    diffusion::FitTimes times;
    diffusion::DiffusionModel model;
    const double fit = bench::best_seconds(1, [&] {
      auto m = diffusion::DiffusionModel::fit(params, train, &times);
      if (!m) {
        std::fprintf(stderr, "fit failed: %s\n", m.error().display().c_str());
        std::exit(1);
      }
      model = *std::move(m);
    });
    // The same draw rows as one batch of the regressor's input width.
    const std::size_t width = kFeatures + 1 + model.method.extra_columns();
    std::vector<float> batch(kSampleRows * kDraws * width);
    std::mt19937 gen(3);
    std::normal_distribution<float> normal;
    for (float& v : batch) v = normal(gen);
    const data::DMatrix draws = *data::DMatrix::from_dense_vec(std::move(batch), kSampleRows * kDraws, width);
    // The same rows cut into the sampler's chunks: the cost of chunking alone.
    std::vector<data::DMatrix> chunks;
    for (std::uint64_t first = 0; first < draws.n_rows(); first += diffusion::sample::kChunkDraws) {
      std::vector<std::uint64_t> ids;
      for (std::uint64_t r = first; r < std::min<std::uint64_t>(draws.n_rows(), first + diffusion::sample::kChunkDraws);
           ++r) {
        ids.push_back(r);
      }
      chunks.push_back(*draws.select_rows(ids));
    }
    // Taken in turns, best of three each, so that a change of the machine's
    // load between the two hits both.
    double sample = 1e300, predict = 1e300, chunked = 1e300;
    for (int run = 0; run < 3; ++run) {
      chunked = std::min(chunked, bench::best_seconds(1, [&] {
                           for (std::uint64_t k = 0; k < model.n_steps; ++k) {
                             for (const data::DMatrix& c : chunks) {
                               if (!predict_margin(model.regressor, c, std::nullopt)) std::exit(1);
                             }
                           }
                         }));
      sample = std::min(sample, bench::best_seconds(1, [&] {
                          if (!model.sample(rows, kDraws, 0)) std::exit(1);
                        }));
      predict = std::min(predict, bench::best_seconds(1, [&] {
                           for (std::uint64_t k = 0; k < model.n_steps; ++k) {
                             if (!predict_margin(model.regressor, draws, std::nullopt)) std::exit(1);
                           }
                         }));
    }
    std::printf("%7zu | %7.2f s | %7.3f s (%4.1f%%) | %7.2f s | %5zu | %8.2f s | %8.2f s | %5.3f | %8.2f s | %5.3f\n",
                threads, fit, seconds(times.noising), 100.0 * seconds(times.noising) / fit, seconds(times.training),
                model.regressor.trees().size(), sample, predict, sample / predict, chunked, sample / chunked);
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> threads;
  for (int i = 1; i < argc; ++i) threads.push_back(static_cast<std::size_t>(std::atoi(argv[i])));
  if (threads.empty()) threads = {1, 8};
  std::printf("treeffuser preset, %zu x %zu; sampling %zu rows x %zu draws x 50 steps\n", kRows, kFeatures, kSampleRows,
              kDraws);
  std::printf("threads |     fit | set building (share) | training | trees | sampling | 50 predictions | "
              "sampling / prediction | the same in chunks | sampling / chunked prediction\n");
  for (std::size_t t : threads) run(t);
}
