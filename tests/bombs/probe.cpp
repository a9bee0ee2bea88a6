// Builds one hostile input named on the command line, hands it to the reader
// it targets and prints what came back: "refused: {message}" or
// "built: {summary}", between a first line "resident {KiB}" with its resident
// size just before the reader runs and a last line "peak {KiB}" with its peak
// resident size since then. The bombs are built by streaming, so the probe's
// own memory stays small and the difference of the two is the reader's.
//   bomb_probe NAME
#include <fmt/format.h>
#include <xxhash.h>
#include <zstd.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "config/xgboost/schema.hpp"
#include "data/dmatrix.hpp"
#include "diffusion/file.hpp"
#include "diffusion/forest/file.hpp"
#include "model/io/le_bytes.hpp"
#include "model/io/model_list.hpp"
#include "model/io/native.hpp"

namespace {

using namespace kelvara;
using Bytes = std::vector<std::uint8_t>;

// A payload: literal bytes, then `pattern` `repeat` times, then `zeros` zero bytes.
struct Payload {
  Bytes bytes;
  std::uint64_t zeros = 0;
  Bytes pattern;
  std::uint64_t repeat = 0;
  std::uint64_t size() const { return bytes.size() + pattern.size() * repeat + zeros; }
};
struct Section {
  std::string name;
  bool required;
  Payload payload;
};

template <class T>
Payload values(std::initializer_list<T> v) {
  Payload p;
  for (T x : v) model::put_le<T>(p.bytes, x);
  return p;
}
template <class T>
Payload repeated(T v, std::uint64_t n) {
  Payload p;
  model::put_le<T>(p.pattern, v);
  p.repeat = n;
  return p;
}
Payload text(std::string_view s) {
  Payload p;
  p.bytes.assign(s.begin(), s.end());
  return p;
}
Payload zeros(std::uint64_t n) {
  Payload p;
  p.zeros = n;
  return p;
}

// Feeds bytes through XXH64 (the frame's checksum) and a zstd stream.
class Stream {
 public:
  // `window_log` 0 leaves the window to the compression level.
  explicit Stream(std::optional<std::uint64_t> pledged, int window_log = 0)
      : cctx_(ZSTD_createCCtx()), hash_(XXH64_createState()) {
    XXH64_reset(hash_, 0);
    ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_setParameter(cctx_, ZSTD_c_windowLog, window_log);
    if (pledged) {
      ZSTD_CCtx_setPledgedSrcSize(cctx_, *pledged);
    } else {
      ZSTD_CCtx_setParameter(cctx_, ZSTD_c_contentSizeFlag, 0);
    }
  }
  ~Stream() {
    ZSTD_freeCCtx(cctx_);
    XXH64_freeState(hash_);
  }

  void put(const std::uint8_t* p, std::size_t n) {
    XXH64_update(hash_, p, n);
    compress(p, n, ZSTD_e_continue);
  }
  void put(const Bytes& b) { put(b.data(), b.size()); }
  void put_zeros(std::uint64_t n) { put_repeated(Bytes{0}, n); }
  // `pattern` n times, in chunks of about a megabyte.
  void put_repeated(const Bytes& pattern, std::uint64_t n) {
    if (pattern.empty()) return;
    const std::uint64_t per_chunk = std::max<std::uint64_t>(1, (1u << 20) / pattern.size());
    Bytes chunk;
    for (std::uint64_t i = 0; i < std::min(per_chunk, n); ++i)
      chunk.insert(chunk.end(), pattern.begin(), pattern.end());
    while (n > 0) {
      const std::uint64_t k = std::min(n, per_chunk);
      put(chunk.data(), static_cast<std::size_t>(k * pattern.size()));
      n -= k;
    }
  }
  // Appends the checksum of everything put so far (unless `raw`) and ends the stream.
  Bytes finish(bool checksum = true) {
    if (checksum) {
      Bytes tail;
      model::put_le<std::uint64_t>(tail, XXH64_digest(hash_));
      compress(tail.data(), tail.size(), ZSTD_e_continue);
    }
    compress(nullptr, 0, ZSTD_e_end);
    return std::move(out_);
  }

 private:
  void compress(const std::uint8_t* p, std::size_t n, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{p, n, 0};
    Bytes buf(ZSTD_CStreamOutSize());
    for (;;) {
      ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
      const std::size_t left = ZSTD_compressStream2(cctx_, &ob, &in, mode);
      out_.insert(out_.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(ob.pos));
      if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) break;
    }
  }

  ZSTD_CCtx* cctx_;
  XXH64_state_t* hash_;
  Bytes out_;
};

// A native container frame of these sections, compressed as it is streamed.
Bytes native_frame(const std::vector<Section>& sections) {
  Bytes head;
  model::put_le<std::uint32_t>(head, model::kNative.magic);
  head.push_back(model::kNative.version);
  model::put_le<std::uint32_t>(head, static_cast<std::uint32_t>(sections.size()));
  std::uint64_t total = head.size() + 8;
  for (const Section& s : sections) {
    head.push_back(static_cast<std::uint8_t>(s.name.size()));
    head.insert(head.end(), s.name.begin(), s.name.end());
    head.push_back(s.required ? 1 : 0);
    model::put_le<std::uint64_t>(head, s.payload.size());
    total += s.name.size() + 10 + s.payload.size();
  }
  Stream stream(total);
  stream.put(head);
  for (const Section& s : sections) {
    stream.put(s.payload.bytes);
    stream.put_repeated(s.payload.pattern, s.payload.repeat);
    stream.put_zeros(s.payload.zeros);
  }
  return stream.finish();
}

// The sections every model needs, with no trees: a squared-error model of
// one feature and one output.
std::vector<Section> plain_model(std::uint64_t trees) {
  std::vector<Section> out = {
      {"model.objective", true, text("reg:squarederror")},
      {"model.base_score", true, values<float>({0.5f})},
      {"model.num_class", true, values<std::uint64_t>({0})},
      {"model.n_outputs", true, values<std::uint64_t>({1})},
      {"model.n_targets", true, values<std::uint64_t>({1})},
      {"model.n_features", true, values<std::uint64_t>({1})},
      {"model.tree_weights", true, Payload{}},
      {"model.num_parallel_tree", true, values<std::uint64_t>({1})},
      // Every tree of zero nodes: the per-tree sections hold `trees` zeros.
      {"tree.node_count", true, zeros(4 * trees)},
      {"tree.category_count", true, zeros(4 * trees)},
      {"tree.size_leaf_vector", true, zeros(4 * trees)},
      {"tree.has_linear", true, zeros(trees)},
  };
  for (const char* name :
       {"node.split_feature", "node.split_cond", "node.left", "node.right", "node.leaf_value", "node.sum_hess",
        "node.split_gain", "node.cat_begin", "node.cat_end", "node.flags", "tree.categories", "tree.leaf_vectors",
        "leaf_linear.offsets", "leaf_linear.intercepts", "leaf_linear.features", "leaf_linear.coeffs"}) {
    out.push_back({name, true, Payload{}});
  }
  return out;
}

Payload random_bytes(std::size_t n) {
  std::mt19937_64 gen(24);
  Payload p;
  p.bytes.resize(n);
  for (auto& b : p.bytes) b = static_cast<std::uint8_t>(gen());
  return p;
}

// n zero bytes after `lead` (stored as they are), as one zstd frame.
Bytes zstd_zeros(std::uint64_t n, bool declared, const Bytes& lead = {}, int window_log = 0) {
  Stream stream(declared ? std::optional<std::uint64_t>(lead.size() + n) : std::nullopt, window_log);
  stream.put(lead);
  stream.put_zeros(n);
  return stream.finish(false);
}

// `trees` trees of one leaf each, in the plain model.
std::vector<Section> leaf_trees(std::uint64_t trees) {
  std::vector<Section> out = plain_model(0);
  for (Section& s : out) {
    if (s.name == "tree.node_count") s.payload = repeated<std::uint32_t>(1, trees);
    if (s.name == "node.left" || s.name == "node.right") s.payload = repeated<std::int32_t>(-1, trees);
    if (s.name == "node.flags" || s.name == "tree.has_linear") s.payload = zeros(trees);
    if (s.name.starts_with("node.") && s.payload.size() == 0) s.payload = zeros(4 * trees);
    if (s.name == "tree.category_count" || s.name == "tree.size_leaf_vector") s.payload = zeros(4 * trees);
  }
  return out;
}

void report(const Result<model::BoostedModel>& r) {
  if (r) {
    std::printf("built: a model of %zu trees\n", r->trees().size());
  } else {
    std::printf("refused: %s\n", r.error().display().c_str());
  }
}

// The resident size right before the reader runs, printed first, with the
// process's peak reset to it: the memory test subtracts it from the peak
// printed last to get the reader's own.
void resident_note() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);  // resets the peak resident size to the current one
    std::fclose(f);
  }
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  std::printf("resident %ld\n", resident * (sysconf(_SC_PAGESIZE) / 1024));
}

// The peak resident size since the reset, printed last. It belongs to this
// process alone, unlike the peak the parent sees in its rusage, which also
// holds the parent's own when it spawned the probe.
void peak_note() {
  long peak = 0;
  if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "VmHWM: %ld kB", &peak) == 1) break;
    }
    std::fclose(f);
  }
  std::printf("peak %ld\n", peak);
}

void size_note(const Bytes& b) {
  std::fprintf(stderr, "input: %zu bytes\n", b.size());
  resident_note();
}

// The bombs that are one native-model input, or nothing for other names.
std::optional<Bytes> model_bomb(std::string_view bomb) {
  // As many as the 8.3 KB input kept as the fuzz regression native-empty-trees.
  constexpr std::uint64_t kTrees = 20'000'000;
  if (bomb == "native-empty-trees") return native_frame(plain_model(kTrees));
  if (bomb == "native-empty-trees-1mb") {
    // Incompressible padding raises the input to 1 MiB and its inflation
    // limit to 4 GiB.
    auto sections = plain_model(kTrees);
    sections.push_back({"padding", false, random_bytes(1 << 20)});
    return native_frame(sections);
  }
  if (bomb == "ebm-empty-terms") {
    auto sections = plain_model(0);
    sections.push_back({"ebm.term_sizes", false, zeros(4 * 60'000'000ull)});
    sections.push_back({"ebm.term_features", false, Payload{}});
    sections.push_back({"ebm.tree_terms", false, Payload{}});
    sections.push_back({"ebm.term_means", false, Payload{}});
    return native_frame(sections);
  }
  // Single-leaf trees are valid; 50 bytes each in the frame, several times
  // that as objects. 5 million fit in 11.7 KB; 2 million inflate to 100 MB.
  if (bomb == "native-leaf-trees-5m") return native_frame(leaf_trees(5'000'000));
  if (bomb == "native-leaf-trees") return native_frame(leaf_trees(2'000'000));
  if (bomb == "ebm-one-feature-terms") {
    // 16 million one-feature terms: 128 MB of sections in 12 KB.
    constexpr std::uint64_t kTerms = 16'000'000;
    auto sections = plain_model(0);
    sections.push_back({"ebm.term_sizes", false, repeated<std::uint32_t>(1, kTerms)});
    sections.push_back({"ebm.term_features", false, zeros(4 * kTerms)});
    sections.push_back({"ebm.tree_terms", false, Payload{}});
    sections.push_back({"ebm.term_means", false, Payload{}});
    return native_frame(sections);
  }
  if (bomb == "zstd-declared") return zstd_zeros(std::uint64_t{1} << 30, true);
  if (bomb == "zstd-undeclared") return zstd_zeros(std::uint64_t{1} << 30, false);
  // Random bytes ahead of 4 GiB of zeros: just under 1 MiB of input.
  if (bomb == "zstd-undeclared-1mb") return zstd_zeros(std::uint64_t{1} << 32, false, random_bytes(880 << 10).bytes);
  // The widest window a decoder accepts by default (128 MiB).
  if (bomb == "zstd-wide-window") return zstd_zeros(std::uint64_t{1} << 30, false, random_bytes(1 << 20).bytes, 27);
  return std::nullopt;
}

// A raw (uncompressed, so small) diffusion-model frame of one output and one
// feature whose residualizer's model list and regressor are the given bytes.
Bytes diffusion_file(const std::vector<std::uint64_t>& lengths, const Bytes& models, const Bytes& regressor) {
  model::Writer w;
  const auto put = [&](std::string_view name, const Payload& p) { w.push(name, true, p.bytes); };
  put("diffusion.method", text("score"));
  put("score.sde", text("variance_exploding"));
  put("score.sde_min", values<double>({0.01}));
  put("score.sde_max", values<double>({20.0}));
  put("score.parameterization", text("noise"));
  put("score.noise_level_feature", values<std::uint64_t>({0}));
  put("time.sampling", text("uniform"));
  put("diffusion.n_steps", values<std::uint64_t>({1}));
  put("diffusion.n_features", values<std::uint64_t>({1}));
  put("diffusion.n_outputs", values<std::uint64_t>({1}));
  put("target.mean", values<double>({0.0}));
  put("target.scale", values<double>({1.0}));
  put("residual.center", values<double>({0.0}));
  put("residual.scale", values<double>({1.0}));
  w.array("residual.model_lengths", lengths);
  w.push("residual.models", true, models);
  w.push("regressor.model", true, regressor);
  Bytes out;
  diffusion::DiffusionFile::kContainer.frame_into(std::move(w), out);
  return out;
}

void report(const Result<diffusion::DiffusionModel>& r) {
  if (r) {
    std::printf("built: a diffusion model\n");
  } else {
    std::printf("refused: %s\n", r.error().display().c_str());
  }
}

// The diffusion-file bombs, or nothing for other names.
std::optional<Bytes> diffusion_bomb(std::string_view bomb) {
  if (bomb == "diffusion-residual-zeros") {
    // One model of the list made of 12 zstd frames of 40 MiB of zeros each:
    // the fourth declares more than the file's 128 MiB allowance has left.
    Bytes frames;
    for (int i = 0; i < 12; ++i) {
      const Bytes one = zstd_zeros(40ull << 20, true);
      frames.insert(frames.end(), one.begin(), one.end());
    }
    return diffusion_file({frames.size()}, frames, Bytes{});
  }
  if (bomb == "diffusion-nested-frames") {
    // Two residual models and the regressor, each a valid model inflating to
    // 50 MiB of padding: the list and the regressor each within an
    // allowance of their own, together past the file's one allowance.
    auto sections = plain_model(0);
    sections.push_back({"padding", false, zeros(50ull << 20)});
    const Bytes one = native_frame(sections);
    Bytes both = one;
    both.insert(both.end(), one.begin(), one.end());
    return diffusion_file({one.size(), one.size()}, both, one);
  }
  return std::nullopt;
}

void print_outcome(const auto& r, const char* built) {
  if (r) {
    std::printf("built: %s\n", built);
  } else {
    std::printf("refused: %s\n", r.error().display().c_str());
  }
}

// Runs the bomb that is not one native-model input; false for unknown names.
bool run_other(std::string_view bomb) {
  if (bomb == "nested-list") {
    // Two valid models, each inflating to 100 MiB of padding: each within its
    // own limit, together past the list's one allowance.
    auto sections = plain_model(0);
    sections.push_back({"padding", false, zeros(100ull << 20)});
    const Bytes one = native_frame(sections);
    Bytes both = one;
    both.insert(both.end(), one.begin(), one.end());
    size_note(both);
    const std::vector<std::uint64_t> lengths = {one.size(), one.size()};
    auto r = model::read_models(lengths, both, "models.lengths", "models.data");
    print_outcome(r, "2 models");
  } else if (bomb == "csr-four-billion-columns") {
    resident_note();
    auto m = data::DMatrix::from_csr({0, 1}, {3}, {1.0f}, 4'000'000'000ull);
    if (!m) {
      std::printf("refused: %s\n", m.error().display().c_str());
      return true;
    }
    const std::vector<float> label = {2.0f};
    auto copy = data::DMatrix(*m).with_label_matrix(label, 1);
    const std::vector<std::uint64_t> rows = {0, 0};
    auto picked = copy->select_rows(rows);
    std::printf("built: %llu columns, copies of %llu rows\n", static_cast<unsigned long long>(m->n_cols()),
                static_cast<unsigned long long>(picked->n_rows()));
  } else if (bomb == "csr-four-billion-columns-categorical") {
    // The last column categorical: nothing is kept per column.
    resident_note();
    auto m = data::DMatrix::from_csr({0, 1}, {3}, {1.0f}, 4'000'000'000ull);
    const std::vector<std::uint64_t> categorical = {3'999'999'999ull, 3};
    auto typed = std::move(*m).with_categorical(categorical);
    print_outcome(typed,
                  typed ? fmt::format("{} categorical columns", typed->categorical_columns().size()).c_str() : "");
  } else if (bomb == "csr-2^63-columns") {
    resident_note();
    auto m = data::DMatrix::from_csr({0, 1}, {3}, {1.0f}, std::uint64_t{1} << 63);
    print_outcome(m, "");
  } else if (bomb == "parameter-name-1e6") {
    resident_note();
    auto r = config::xgboost::canonical_key(std::string(1'000'000, 'a'));
    std::printf("%s\n", r ? "accepted" : ("refused: " + r.error().display().substr(0, 40)).c_str());
  } else {
    return false;
  }
  return true;
}

// A raw forest-generator frame of one continuous column whose regressors are
// the given model list.
Bytes forest_file(const std::vector<std::uint64_t>& lengths, const Bytes& models) {
  model::Writer w;
  const auto put = [&](std::string_view name, const Payload& p) { w.push(name, true, p.bytes); };
  put("forest.method", text("flow"));
  put("forest.n_t", values<std::uint64_t>({2}));
  put("forest.per_output", values<std::uint64_t>({0}));
  put("columns.kind", values<std::uint8_t>({0}));
  put("columns.min", values<double>({0.0}));
  put("columns.max", values<double>({1.0}));
  put("columns.category_counts", values<std::uint64_t>({0}));
  put("columns.categories", Payload{});
  put("scales.min", values<double>({0.0}));
  put("scales.range", values<double>({1.0}));
  put("classes.values", Payload{});
  put("classes.probs", Payload{});
  w.array("models.lengths", lengths);
  w.push("models.data", true, models);
  Bytes out;
  diffusion::forest::ForestFile::kContainer.frame_into(std::move(w), out);
  return out;
}

// The forest-file bombs, or nothing for other names.
std::optional<Bytes> forest_bomb(std::string_view bomb) {
  if (bomb != "forest-nested-frames") return std::nullopt;
  // Two regressors, each a valid model inflating to 100 MiB of padding: each
  // within an allowance of its own, together past the file's one allowance.
  auto sections = plain_model(0);
  sections.push_back({"padding", false, zeros(100ull << 20)});
  const Bytes one = native_frame(sections);
  Bytes both = one;
  both.insert(both.end(), one.begin(), one.end());
  return forest_file({one.size(), one.size()}, both);
}

}  // namespace

// With a second argument, a native-model bomb is written to that file
// instead (the fuzz target of the native reader replays them).
int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  const std::string_view bomb = argv[1];
  if (auto bytes = model_bomb(bomb)) {
    if (argc == 3) {
      std::FILE* f = std::fopen(argv[2], "wb");
      if (f == nullptr || std::fwrite(bytes->data(), 1, bytes->size(), f) != bytes->size()) return 1;
      std::fclose(f);
      return 0;
    }
    size_note(*bytes);
    report(model::native::read(*bytes));
  } else if (auto file = diffusion_bomb(bomb)) {
    size_note(*file);
    report(diffusion::DiffusionFile::read(*file));
  } else if (auto forest = forest_bomb(bomb)) {
    size_note(*forest);
    print_outcome(diffusion::forest::ForestFile::read(*forest), "a forest model");
  } else if (!run_other(bomb)) {
    std::fprintf(stderr, "unknown bomb %s\n", argv[1]);
    return 2;
  }
  peak_note();
  return 0;
}
