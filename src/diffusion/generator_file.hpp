// A generator's model file in either encoding: the sectioned binary container
// and the pretty-printed JSON document. Only what a generator kind stores
// differs between kinds. `Kind` names its model and container:
//
//   using Model;                                  // validate() is the model check
//   static constexpr ContainerHeader kHeader;    // magic, version, display name
//   // The section names the binary reader knows, the writer's first.
//   static constexpr std::array<std::string_view, N> kSections;
//
// and the kind's file defines, in its model's namespace (found by argument),
// then instantiates GeneratorFile<Kind>:
//
//   // The sections after the writer's; returns what the reader builds in
//   // memory from them (the embedded models), which draws on the allowance.
//   Result<std::uint64_t> write_sections(model::Writer&, const Model&);
//   Result<Model> read_sections(const model::Sections&, model::ReadBudget&, std::type_identity<Model>);
//   // The document's members, and its record before the model check.
//   void write_members(model::json::PrettyWriter&, const Model&);
//   Result<Model> read_record(model::json::Reader&, std::type_identity<Model>);
//
// Every model read back has passed the model check. Every zstd frame of a
// binary file (the embedded models' included) inflates within the one
// allowance of the input's size.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "error/alloc.hpp"
#include "error/error.hpp"
#include "model/io/container.hpp"
#include "model/io/generator_format.hpp"
#include "model/io/json/pretty.hpp"
#include "model/io/json/reader.hpp"
#include "model/io/json/tokens.hpp"
#include "model/io/le_bytes.hpp"
#include "model/io/sections.hpp"

namespace kelvara::diffusion {

inline constexpr std::string_view kGeneratorWriter = "kelvara 0.2.0";

// A kind's container: the magic (the four file bytes read as one
// little-endian word), the version, and the name every message gives it.
struct ContainerHeader {
  std::uint32_t magic;
  std::uint8_t version;
  std::string_view display_name;
};

template <class Kind>
struct GeneratorFile {
  using Model = typename Kind::Model;
  // True for the section names the binary reader knows.
  static bool known_section(std::string_view name) {
    return std::ranges::find(Kind::kSections, name) != Kind::kSections.end();
  }
  static constexpr model::ContainerSpec kContainer{Kind::kHeader.magic, Kind::kHeader.version,
                                                   Kind::kHeader.display_name, known_section};

  // The sealed container.
  static Result<std::vector<std::uint8_t>> write(const Model& model);
  static Result<Model> read(model::ByteView bytes);
  // The JSON document, two-space indentation, keys in field order.
  static Result<std::vector<std::uint8_t>> write_document(const Model& model);
  // One document object and nothing but blanks after it; every refusal is a
  // JSON error with a position.
  static Result<Model> read_document(std::span<const std::uint8_t> bytes);

  // The model stored in `bytes` of `format`, and the model as bytes of `format`.
  static Result<Model> decode(std::span<const std::uint8_t> bytes, model::DiffusionFormat format) {
    return format == model::DiffusionFormat::Binary ? read(bytes) : read_document(bytes);
  }
  static Result<std::vector<std::uint8_t>> encode(const Model& model, model::DiffusionFormat format) {
    return format == model::DiffusionFormat::Binary ? write(model) : write_document(model);
  }
};

// Section payloads shared by the kinds.
namespace section {

inline std::vector<std::uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

template <model::LeScalar T>
std::vector<std::uint8_t> scalar(T v) {
  std::vector<std::uint8_t> out;
  model::put_le<T>(out, v);
  return out;
}

}  // namespace section

// A JSON list of numbers at the reader's position.
inline Result<std::vector<double>> json_numbers(model::json::Reader& r) {
  return r.list<double>([&r] { return r.f64(); });
}

template <class Kind>
Result<std::vector<std::uint8_t>> GeneratorFile<Kind>::write(const Model& m) try {
  model::Writer w;
  w.push(Kind::kSections.front(), false, section::text(kGeneratorWriter));
  const std::uint64_t built = KV_TRY(write_sections(w, m));
  return kContainer.seal(std::move(w), built);
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

template <class Kind>
auto GeneratorFile<Kind>::read(model::ByteView bytes) -> Result<Model> try {
  model::ReadBudget budget = model::ReadBudget::for_input(bytes.size());
  const model::Unpacked unpacked = KV_TRY(model::unpack(bytes, budget));
  const model::ByteView body = KV_TRY(model::section_table(unpacked.bytes(), kContainer));
  const model::Sections s = KV_TRY(model::Sections::parse(body, kContainer.known));
  if (!s.rest().empty()) {
    return fail(model::format_error(fmt::format("{} unexpected bytes after the last section", s.rest().size())));
  }
  Model m = KV_TRY(read_sections(s, budget, std::type_identity<Model>{}));
  KV_CHECK(m.validate());
  return m;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

template <class Kind>
Result<std::vector<std::uint8_t>> GeneratorFile<Kind>::write_document(const Model& m) try {
  model::json::PrettyWriter w;
  w.begin_object();
  write_members(w, m);
  w.end_object();
  return std::move(w).take();
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

template <class Kind>
auto GeneratorFile<Kind>::read_document(std::span<const std::uint8_t> bytes) -> Result<Model> try {
  const model::json::Tokens tokens = model::json::Tokens::read(bytes);
  model::json::Reader r(tokens);
  Model m = KV_TRY(read_record(r, std::type_identity<Model>{}));
  KV_CHECK(r.finish());
  if (auto ok = m.validate(); !ok) return fail(r.error(ok.error().display()));
  return m;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace kelvara::diffusion
