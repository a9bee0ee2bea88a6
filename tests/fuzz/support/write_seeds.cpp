// Writes the seed corpora of the fuzz targets with the system's own writers
// (and the small XGBoost and LightGBM files the tests already hold): run as
//   build/py/fuzz_write_seeds tests/fuzz/corpus
// (`make fuzz-seeds`) after a writer changes. Every seed is a valid input, so
// fuzzing starts from the deep paths of each reader.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "config/json_shape_fixtures.hpp"
#include "config/json_text.hpp"
#include "config/xgboost/parse.hpp"
#include "diffusion/diffusion_fixtures.hpp"
#include "diffusion/file.hpp"
#include "diffusion/forest/file.hpp"
#include "diffusion/generator_fixtures.hpp"
#include "model/forest_fixtures.hpp"
#include "model/io/codec.hpp"
#include "model/io/json/document.hpp"
#include "model/io/model_list.hpp"
#include "model/io/native.hpp"
#include "model/io/ubjson.hpp"
#include "model/io/xgboost/document.hpp"
#include "model/io/xgboost/tree.hpp"
#include "model/model_fixtures.hpp"
#include "model/saved_model_fixtures.hpp"
#include "model/xgboost_ubjson_fixture.inc"

namespace {

using namespace kelvara;
using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;

std::filesystem::path root;

// Each target gets its own folder under root, created with any missing parents on first use. A
// file of the same name is replaced, because an output stream opened without append mode
// truncates.
void write(std::string_view target, std::string_view name, const Bytes& bytes) {
  const auto folder = root / target;
  std::filesystem::create_directories(folder);
  std::ofstream(folder / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
// The text overload copies the characters as bytes, with no terminator, so a seed holds exactly
// the text.
void write(std::string_view target, std::string_view name, std::string_view text) {
  write(target, name, Bytes(text.begin(), text.end()));
}

// Unwraps a Result or prints its error and exits with status 1, so no seed is ever written from a
// failed encoding. Files that earlier writers wrote stay on disk.
template <class T>
T must(Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "seed writer: %s\n", r.error().display().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

// Frames the native sections without sealing them. The result starts with the native magic, so the
// native_model target can also read it with its checksum rewritten.
Bytes raw_frame(const model::BoostedModel& m) {
  Bytes out;
  model::kNative.frame_into(must(model::native::sections(m)), out);
  return out;
}

// The encoder callback gives arrays under the keys "f32", "u8" and "i32" a typed element marker.
// Every other key gets nullopt and is encoded without a type. Any encoding failure ends the run
// with status 1.
Bytes ubjson_of(const json& value) {
  model::ubjson::Encoder encoder([](std::string_view key, const json&) -> std::optional<model::ubjson::ElementType> {
    if (key == "f32") return model::ubjson::ElementType::F32;
    if (key == "u8") return model::ubjson::ElementType::U8;
    if (key == "i32") return model::ubjson::ElementType::I32;
    return std::nullopt;
  });
  if (!encoder.value(value)) std::exit(1);
  return encoder.take_output();
}

// The models every writable format must carry, named for file names.
std::vector<std::pair<std::string, model::BoostedModel>> models() {
  std::vector<std::pair<std::string, model::BoostedModel>> out;
  // Spaces and commas in a case name become hyphens so the name can serve as a file name, e.g. "a
  // b,c" becomes "a-b-c".
  for (const kelvara::testing::Named& c : kelvara::testing::saved_models()) {
    std::string name = c.what;
    for (char& ch : name) {
      if (ch == ' ' || ch == ',') ch = '-';
    }
    out.emplace_back(std::move(name), c.make());
  }
  return out;
}

void native_seeds() {
  for (const auto& [name, m] : models()) {
    // Only models that pass the structural check are written, since the native_model target
    // round-trips and predicts only such models. A failing model ends the run instead of seeding a
    // shallow path.
    if (!m.validate_structure()) {
      std::fprintf(stderr, "seed model %s fails the check\n", name.c_str());
      std::exit(1);
    }
    // Two seeds per model: the unsealed frame (".raw") and the sealed output of kNative.seal
    // (".zst").
    write("native_model", name + ".raw", raw_frame(m));
    write("native_model", name + ".zst", must(model::kNative.seal(must(model::native::sections(m)))));
  }
}

void model_list_seeds() {
  const auto all = models();
  // Builds the model_list target's input: one count byte, one 32-bit little-endian length per
  // frame, then the concatenated frames. The target keeps only the low four bits of the count, so
  // every list written here has at most 15 members.
  auto list_input = [](const model::ModelList& list) {
    Bytes out{static_cast<std::uint8_t>(list.lengths.size())};
    for (std::uint64_t len : list.lengths) model::put_le<std::uint32_t>(out, static_cast<std::uint32_t>(len));
    out.insert(out.end(), list.data.begin(), list.data.end());
    return out;
  };
  // The indices 0, 1 and 2 assume saved_models() yields at least three cases.
  const std::vector<model::BoostedModel> pair = {all[0].second, kelvara::testing::ebm_model()};
  write("model_list", "scalar-and-ebm", list_input(must(model::write_models(pair))));
  const std::vector<model::BoostedModel> one = {all[2].second};
  write("model_list", "vector-leaves", list_input(must(model::write_models(one))));
  // An empty ModelList gives a one-byte input holding the count 0.
  write("model_list", "empty", list_input(model::ModelList{}));
  // A compressed model inside a list.
  model::ModelList packed;
  // The single member is a sealed model, and its one length is the full size of the sealed bytes.
  packed.data = must(model::kNative.seal(must(model::native::sections(all[1].second))));
  packed.lengths = {packed.data.size()};
  write("model_list", "compressed-member", list_input(packed));
}

void ubjson_seeds() {
  write("ubjson", "xgboost-model", Bytes(std::begin(kXgboostUbj), std::end(kXgboostUbj)));
  // The integers straddle UBJSON's width boundaries, so the encoder must choose different integer
  // markers. 127 fits int8, 128 needs uint8, -129 needs int16, 70000 needs int32 and -3000000000
  // needs int64. The last string is non-ASCII UTF-8.
  write("ubjson", "scalars",
        ubjson_of(
            json::array({nullptr, true, false, 127, 128, -129, 70000, -3000000000LL, 0.5, 0.1, "text", "\xC3\xA4"})));
  write("ubjson", "typed-arrays", ubjson_of(json{{"f32", {1.5, -0.25, 3}}, {"u8", {0, 255}}, {"i32", {-1, 7}}}));
  write("ubjson", "nested", ubjson_of(json{{"a", {{"b", json::array({json::array({1}), json::object()})}}}}));
  // Uncounted containers with no-op markers, a char and a high-precision number.
  write("ubjson", "uncounted",
        Bytes{'N', '[', 'N', 'C', 'A', 'H', 'i', 3, '1', 'e', '3', '{', 'i', 1, 'k', 'T', 'N', '}', ']'});
}

void xgboost_tree_seeds() {
  // The first byte is a flags byte. Bit 0 selects UBJSON (1) or JSON text (0), and n_outputs - 1
  // sits one bit up. For example, three outputs give 4 for the text form and 5 for the UBJSON
  // form.
  auto both_forms = [](std::string_view name, const json& tree, std::size_t n_outputs) {
    const auto flags = static_cast<std::uint8_t>((n_outputs - 1) << 1);
    const std::string text = tree.dump();
    Bytes as_text{flags};
    as_text.insert(as_text.end(), text.begin(), text.end());
    write("xgboost_tree", std::string(name) + ".json", as_text);
    Bytes as_ubjson{static_cast<std::uint8_t>(flags | 1)};
    const Bytes body = ubjson_of(tree);
    as_ubjson.insert(as_ubjson.end(), body.begin(), body.end());
    write("xgboost_tree", std::string(name) + ".ubj", as_ubjson);
  };
  const json peer = must(config::read_json(kXgboostJson));
  // The trees of the embedded XGBoost JSON document sit at learner.gradient_booster.model.trees.
  // Each of them is seeded as a single-output tree.
  const json& trees = peer["learner"]["gradient_booster"]["model"]["trees"];
  for (std::size_t k = 0; k < trees.size(); ++k) both_forms("xgboost-tree-" + std::to_string(k), trees[k], 1);
  for (const auto& [name, m] : models()) {
    // Only the first tree of each saved model is seeded. Models with no trees, or whose first tree
    // is linear, are skipped because they have no tree object to export.
    if (m.trees().empty() || m.trees().front().linear) continue;
    const std::size_t n_outputs = m.is_vector_leaf() ? m.n_outputs : 1;
    both_forms(name, model::xgboost::tree_to_json(0, m.trees().front(), m.n_features), n_outputs);
  }
}

Bytes file_bytes(const std::filesystem::path& path) {
  // Reads the whole file as bytes.
  std::ifstream in(path, std::ios::binary);
  return Bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Peer files of the tests, then our own exports: the first byte says UBJSON (1) or JSON text (0).
void xgboost_document_seeds() {
  auto with_form = [](bool ubjson, const Bytes& body) {
    // Prefixes the form byte that the xgboost_document target reads: 1 for UBJSON and 0 for JSON
    // text.
    Bytes out{static_cast<std::uint8_t>(ubjson ? 1 : 0)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  const std::filesystem::path peers = std::filesystem::path(KELVARA_TEST_DATA) / "xgboost";
  for (const auto& entry : std::filesystem::directory_iterator(peers)) {
    const std::string ext = entry.path().extension().string();
    // Only regular .json and .ubj files are taken, and any file whose stem is "cases" is skipped.
    if (!entry.is_regular_file() || (ext != ".json" && ext != ".ubj") || entry.path().stem() == "cases") continue;
    write("xgboost_document", "xgboost-" + entry.path().filename().string(),
          with_form(ext == ".ubj", file_bytes(entry.path())));
  }
  for (const auto& [name, m] : models()) {
    // A model that a format cannot express simply gets no seed in that form, so an export failure
    // is not fatal here.
    if (auto json = model::xgboost::export_xgboost_json(m))
      write("xgboost_document", name + ".json", with_form(false, *json));
    if (auto ubj = model::xgboost::export_xgboost_ubjson(m))
      write("xgboost_document", name + ".ubj", with_form(true, *ubj));
  }
}

// JSON texts that strain the reader (many members in one container,
// containers nested near the limit, keys that repeat): on their own, and as
// the attributes of a model that loads.
void json_shape_seeds() {
  const auto as_text = [](std::string_view text) {
    // The leading 0 marks JSON text, as with_form does for the document seeds.
    Bytes seed{0};
    seed.insert(seed.end(), text.begin(), text.end());
    return seed;
  };
  const std::string_view model = kXgboostJson;
  constexpr std::string_view kAttributes = R"({"learner":{"attributes":{})";
  // The splice below needs the embedded model to begin with exactly this prefix, so any other
  // start ends the run.
  if (!model.starts_with(kAttributes)) std::exit(1);
  for (const auto& [shape, name] : kelvara::testing::json_shapes()) {
    const std::string text = kelvara::testing::shaped_json(shape, 8 << 10, 5).text;
    write("xgboost_document", "shape-" + std::string(name) + ".json", as_text(text));
    // Drops the final "{}" of the prefix and puts the shaped text in its place as the attributes
    // value. The rest of the model then follows unchanged from just past the original empty
    // object.
    std::string inside = std::string(kAttributes.substr(0, kAttributes.size() - 2)) + text;
    inside += model.substr(kAttributes.size());
    // The spliced document must import, so every in-model seed is known to load. If it does not,
    // the run stops.
    must(model::xgboost::import_xgboost_json(inside));
    write("xgboost_document", "shape-" + std::string(name) + "-in-model.json", as_text(inside));
  }
}

// LightGBM texts are read only: the peer files of the tests.
void lightgbm_text_seeds() {
  const std::filesystem::path peers = std::filesystem::path(KELVARA_TEST_DATA) / "lightgbm";
  for (const auto& entry : std::filesystem::directory_iterator(peers)) {
    // Only .txt files are taken.
    if (entry.path().extension() != ".txt") continue;
    write("lightgbm_text", "lightgbm-" + entry.path().filename().string(), file_bytes(entry.path()));
  }
}

void json_document_seeds() {
  // One native JSON document per saved model. Any encoding failure ends the run.
  for (const auto& [name, m] : models()) write("json_document", name + ".json", must(model::json::encode(m)));
}

// One of each format: our encodings and the peers' files.
void detected_model_seeds() {
  for (const auto& [name, m] : models()) {
    for (model::ModelFormat f : model::kModelFormats) {
      // The file extension is the format's name, and formats that cannot encode a model are
      // skipped.
      if (auto bytes = model::encode(m, f))
        write("detected_model", name + "." + std::string(model::name_of(f)), *bytes);
    }
  }
  for (const char* peer : {"xgboost/binary_logistic.json", "xgboost/multi_softprob.ubj", "lightgbm/categorical.txt",
                           "lightgbm/multiclass.txt"}) {
    std::string name = peer;
    // Slashes become hyphens, e.g. "lightgbm/multiclass.txt" becomes
    // "peer-lightgbm-multiclass.txt".
    std::replace(name.begin(), name.end(), '/', '-');
    write("detected_model", "peer-" + name, file_bytes(std::filesystem::path(KELVARA_TEST_DATA) / peer));
  }
}

void params_seeds() {
  // Each text is a JSON object, because the params_json target ignores any input that is not an
  // object. Several of them use alias keys or string-encoded constraint lists.
  const std::pair<const char*, const char*> texts[] = {
      {"basic", R"j({"eta": 0.1, "max_depth": 3, "seed": 7})j"},
      {"classification",
       R"j({"objective": "binary:logistic", "eval_metric": ["auc", "logloss"], "scale_pos_weight": 2})j"},
      {"multiclass", R"j({"objective": "multi:softprob", "num_class": 3, "eval_metric": "mlogloss"})j"},
      {"dart", R"j({"booster": "dart", "rate_drop": 0.1, "skip_drop": 0.5, "one_drop": true})j"},
      {"gblinear", R"j({"booster": "gblinear", "lambda": 1.0, "alpha": 0.5})j"},
      {"constraints", R"j({"monotone_constraints": "(1,0,-1)", "interaction_constraints": "[[0, 1], [2]]"})j"},
      {"quantiles", R"j({"objective": "reg:quantileerror", "quantile_alpha": [0.1, 0.5, 0.9]})j"},
      {"lossguide", R"j({"tree_method": "hist", "grow_policy": "lossguide", "max_leaves": 16, "max_bin": 64})j"},
      {"aliases", R"j({"learning_rate": 0.3, "min_split_loss": 1, "reg_lambda": 2, "random_state": 1, "n_jobs": 2})j"},
      {"ranking", R"j({"objective": "rank:ndcg", "eval_metric": "ndcg@5", "lambdarank_num_pair_per_sample": 4})j"},
      {"survival", R"j({"objective": "survival:aft", "aft_loss_distribution": "logistic"})j"},
      {"sampling",
       R"j({"subsample": 0.5, "colsample_bytree": 0.8, "colsample_bylevel": 0.9, "sampling_method": "uniform"})j"},
  };
  for (const auto& [name, text] : texts) write("params_json", name, std::string_view(text));
  // Every key at its default, as the export writes it.
  auto flat = must(config::xgboost::flat_from("params", json::object()));
  const config::TrainingParams defaults = must(std::move(flat).assemble());
  write("params_json", "exported-defaults", must(defaults.to_xgboost()).dump());
}

// Small fitted models of each kind: binary files as raw frames (so that
// edits reach the sections past the checksum) and JSON documents.
void diffusion_seeds() {
  using namespace diffusion::testing;
  diffusion::DiffusionParams residualized = quick(edm_default(), 2);
  residualized.residualizer = diffusion::ResidualizerParams{2, diffusion::DiffusionParams::preset_regressor(), 2};
  residualized.n_repeats = 2;
  const std::pair<const char*, diffusion::DiffusionParams> kinds[] = {
      {"score-noise", quick(ve(), 2)},
      {"score-edm-residualized", residualized},
      {"flow-heun", quick(vp_flow_heun(), 2)},
  };
  for (const auto& [name, params] : kinds) {
    // Each kind is fitted on the same linear_data set. A fit failure stops the run through must.
    const diffusion::DiffusionModel m = must(diffusion::DiffusionModel::fit(params, linear_data(80, 2, 2)));
    const Bytes sealed = must(m.encode(model::DiffusionFormat::Binary));
    // The sealed binary is unpacked to its raw frame before writing. This way the diffusion_file
    // target's checksum rewrite applies, and edits reach the sections.
    const auto raw = must(model::unpack(sealed));
    write("diffusion_file", std::string(name) + ".bin", Bytes(raw.bytes().begin(), raw.bytes().end()));
    write("diffusion_file", std::string(name) + ".json", must(m.encode(model::DiffusionFormat::Json)));
  }
}

// Small forest generators: diffusion with classes and joint regressors, flow
// with per-slot regressors; raw binary frames and JSON documents.
void forest_seeds() {
  namespace forest = diffusion::forest;
  using namespace forest::testing;
  // Two columns, one continuous and one categorical, shared by both forest generators.
  const std::vector<forest::ColumnKind> kinds = {forest::ColumnKind::Continuous, forest::ColumnKind::Categorical};
  const std::pair<const char*, forest::ForestModel> models[] = {
      {"diffusion-classes",
       must(forest::ForestModel::fit(with_kinds(quick(vp(), 2, 1, 2), kinds), mixed(40, 2, 0, true)))},
      {"flow-per-slot", must(forest::ForestModel::fit(with_kinds(quick(flow(), 2, 1, 2), kinds), mixed(40, 2, 1)))},
  };
  for (const auto& [name, m] : models) {
    const Bytes sealed = must(m.encode(model::DiffusionFormat::Binary));
    // As with the diffusion seeds, the .bin seed is the unpacked raw frame, not the sealed bytes.
    const auto raw = must(model::unpack(sealed));
    write("forest_file", std::string(name) + ".bin", Bytes(raw.bytes().begin(), raw.bytes().end()));
    write("forest_file", std::string(name) + ".json", must(m.encode(model::DiffusionFormat::Json)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument, the corpus root, is required. Anything else prints the usage line and
  // exits with status 2.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_ROOT\n", argv[0]);
    return 2;
  }
  // root must be set before any writer runs, since write() joins every path to it.
  root = argv[1];
  // The writers run in a fixed order and each fills its own target folders. A must() failure
  // partway leaves the folders of the earlier writers already written.
  native_seeds();
  model_list_seeds();
  ubjson_seeds();
  xgboost_tree_seeds();
  xgboost_document_seeds();
  json_shape_seeds();
  lightgbm_text_seeds();
  json_document_seeds();
  detected_model_seeds();
  params_seeds();
  diffusion_seeds();
  forest_seeds();
  return 0;
}
