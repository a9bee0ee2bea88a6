// XGBoost tree records and the value readers under them. The first byte
// chooses the form of the rest (bit 0: UBJSON, else JSON text) and the
// model's output count (bits 1-2, plus one); the rest is one tree object. A
// tree that reads and passes the tree check predicts a row, writes back and
// reads to a tree that writes the same.
#include <cstdint>
#include <string_view>

#include "config/json_text.hpp"
#include "model/io/ubjson.hpp"
#include "model/io/xgboost/parse.hpp"
#include "model/io/xgboost/tree.hpp"
#include "support/expect.hpp"

using namespace kelvara;
using model::xgboost::Json;

namespace {

Result<Json> document(bool ubjson, std::span<const std::uint8_t> bytes) {
  if (!ubjson) return config::read_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  model::ubjson::Decoder d(bytes);
  const std::uint8_t marker = KV_TRY(d.byte());
  return d.value_of(marker, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool ubjson = (data[0] & 1) != 0;
  const std::size_t n_outputs = 1 + ((data[0] >> 1) & 3);
  auto doc = document(ubjson, {data + 1, size - 1});
  if (!doc) return 0;

  // The scalar readers on whatever the members hold.
  (void)model::xgboost::count_param(*doc, "id", 0);
  if (doc->is_object() && doc->contains("tree_param")) {
    (void)model::xgboost::count_param((*doc)["tree_param"], "num_nodes", 1);
  }

  auto tree = model::xgboost::tree_from_json(*doc, n_outputs);
  if (!tree) {
    (void)tree.error().display();
    return 0;
  }
  constexpr std::size_t kFeatures = 8;
  if (!tree->is_valid_for_features(kFeatures)) return 0;
  const float row[kFeatures] = {0.5f, 2.0f, 1.0f, 0.0f, -1.0f, 3.0f, 7.0f, 1.0f};
  (void)tree->predict_row(std::span<const float>(row));
  const Json written = model::xgboost::tree_to_json(0, *tree, kFeatures);
  auto again = model::xgboost::tree_from_json(written, n_outputs);
  fuzz::expect(again.has_value(), "a written tree reads back");
  fuzz::expect(model::xgboost::tree_to_json(0, *again, kFeatures) == written, "write, read, write gives the same");
  return 0;
}
