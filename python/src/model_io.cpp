// The readers and writers of each model format, chosen by name. Detection
// from the bytes knows only the native binary container so far.
#include "model_io.hpp"

#include <fmt/format.h>

#include <string_view>

#include "model/io/lightgbm/import.hpp"
#include "model/io/native.hpp"
#include "model/io/utf8.hpp"
#include "model/io/xgboost/document.hpp"

namespace kelvara::python {
namespace {

using model::ModelFormat;

// Read as the first four bytes in little-endian order; a compressed container is accepted as the
// native binary format in the same way as its own magic.
constexpr std::uint32_t kZstdMagic = 0xFD2FB528u;

// Assembles the first four bytes low byte first, so bytes 01 02 03 04 give 0x04030201; the caller
// must pass at least four bytes, as `detect_model_format` ensures.
std::uint32_t le_u32(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// The error names the `format` parameter, so a caller sees which argument picked the unavailable
// format.
KelvaraError not_available(ModelFormat format) {
  return error::invalid_parameter("format",
                                  fmt::format("the `{}` format is not available in this build", model::name_of(format)));
}

// The bytes as text; `kind` names the format in the error.
Result<std::string_view> utf8_text(std::span<const std::uint8_t> bytes, std::string_view kind) {
  // A view over the caller's bytes with no copy, so it must not outlive them; both parsers get it
  // straight away.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // `utf8_fault` gives a description only when the text is not valid UTF-8, and that description
  // is put into the model-format error.
  if (auto fault = model::utf8_fault(text)) {
    return fail(error::model_format(fmt::format("{} model is not UTF-8: {}", kind, *fault)));
  }
  return text;
}

}  // namespace

// Fewer than four bytes can hold no magic, so nothing is detected; text formats are never detected
// and must be named.
std::optional<ModelFormat> detect_model_format(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return std::nullopt;
  const std::uint32_t head = le_u32(bytes);
  if (head == kZstdMagic || head == model::kNative.magic) return ModelFormat::Binary;
  return std::nullopt;
}

Result<model::BoostedModel> decode_model(std::span<const std::uint8_t> bytes, ModelFormat format) {
  switch (format) {
    case ModelFormat::Binary: {
      // The native reader's error is passed on unchanged, and the decoded model then gets a
      // structural check before it is returned.
      model::BoostedModel model = KV_TRY(model::native::read(bytes));
      KV_CHECK(model.validate_structure());
      return model;
    }
    // Both text formats go through the UTF-8 check first, so bad bytes fail with a format error
    // naming the kind before any parsing.
    case ModelFormat::XgboostJson: return model::xgboost::import_xgboost_json(KV_TRY(utf8_text(bytes, "XgboostJson")));
    case ModelFormat::XgboostUbjson: return model::xgboost::import_xgboost_ubjson(bytes);
    case ModelFormat::Lightgbm: return model::lightgbm::import_lightgbm_text(KV_TRY(utf8_text(bytes, "LightgbmText")));
    // `Json` leaves the switch and ends in the not-available error below, as it also does when
    // encoding.
    case ModelFormat::Json: break;
  }
  return fail(not_available(format));
}

Result<std::vector<std::uint8_t>> encode_model(const model::BoostedModel& model, ModelFormat format) {
  switch (format) {
    // The model is split into native sections, and the container seals them into one byte buffer.
    case ModelFormat::Binary: return model::kNative.seal(KV_TRY(model::native::sections(model)));
    case ModelFormat::XgboostJson: return model::xgboost::export_xgboost_json(model);
    case ModelFormat::XgboostUbjson: return model::xgboost::export_xgboost_ubjson(model);
    // LightGBM is read-only here; asking to save in it always fails with this parameter error.
    case ModelFormat::Lightgbm:
      return fail(error::invalid_parameter(
          "format", "LightGBM text is an import-only format: LightGBM models load, but do not save"));
    case ModelFormat::Json: break;
  }
  return fail(not_available(format));
}

}  // namespace kelvara::python
