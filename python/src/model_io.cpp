// Only the native binary container is wired so far; the other formats are
// refused by name until their readers and writers are in the core.
#include "model_io.hpp"

#include <fmt/format.h>

#include "model/io/native.hpp"

namespace kelvara::python {
namespace {

using model::ModelFormat;

constexpr std::uint32_t kZstdMagic = 0xFD2FB528u;

std::uint32_t le_u32(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

KelvaraError not_available(ModelFormat format) {
  return error::invalid_parameter("format",
                                  fmt::format("the `{}` format is not available in this build", model::name_of(format)));
}

}  // namespace

std::optional<ModelFormat> detect_model_format(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return std::nullopt;
  const std::uint32_t head = le_u32(bytes);
  if (head == kZstdMagic || head == model::kNative.magic) return ModelFormat::Binary;
  return std::nullopt;
}

Result<model::BoostedModel> decode_model(std::span<const std::uint8_t> bytes, ModelFormat format) {
  if (format != ModelFormat::Binary) return fail(not_available(format));
  model::BoostedModel model = KV_TRY(model::native::read(bytes));
  KV_CHECK(model.validate_structure());
  return model;
}

Result<std::vector<std::uint8_t>> encode_model(const model::BoostedModel& model, ModelFormat format) {
  if (format == ModelFormat::Lightgbm) {
    return fail(error::invalid_parameter(
        "format", "LightGBM text is an import-only format: LightGBM models load, but do not save"));
  }
  if (format != ModelFormat::Binary) return fail(not_available(format));
  return model::kNative.seal(KV_TRY(model::native::sections(model)));
}

}  // namespace kelvara::python
