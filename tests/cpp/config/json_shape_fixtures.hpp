// JSON texts of the shapes that strain a document reader: one container
// holding very many small members, or very many containers nested close to
// the depth limit. Shared by the reader's tests, its fuzz seeds and its
// benchmark.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvara::testing {

enum class JsonShape {
  ManyKeys,      // {"k0":0,"k1":1,...}
  EmptyObjects,  // {"k0":{},"k1":{},...}
  EmptyArrays,   // {"k0":[],"k1":[],...}
  ObjectArray,   // [{"k":0},{"k":1},...]
  DeepNesting,   // {"k0":{"a":{"a":...{}}},...}, each chain 120 objects deep
  RepeatedKey,   // {"k":{},"k":{},...}: one key over and over
};

inline const std::vector<std::pair<JsonShape, std::string_view>>& json_shapes() {
  static const std::vector<std::pair<JsonShape, std::string_view>> all = {
      {JsonShape::ManyKeys, "many-keys"},       {JsonShape::EmptyObjects, "empty-objects"},
      {JsonShape::EmptyArrays, "empty-arrays"}, {JsonShape::ObjectArray, "object-array"},
      {JsonShape::DeepNesting, "deep-nesting"}, {JsonShape::RepeatedKey, "repeated-key"},
  };
  return all;
}

struct ShapedJson {
  std::string text;
  // The same document without the members whose key had already appeared
  // in their object: what keeping each key's first value must read.
  std::string first_kept;
};

// A text of `shape` of at least `bytes` bytes. With `repeat` > 0 every
// repeat-th member is followed by a second member of the same key, whose
// value is a container with repeated keys of its own (for DeepNesting, the
// innermost object of every repeat-th chain also repeats a key).
inline ShapedJson shaped_json(JsonShape shape, std::size_t bytes, std::size_t repeat = 0) {
  constexpr std::size_t kChainDepth = 120;
  constexpr std::string_view kRepeatedValue = R"({"k0":[{"k0":1},{}],"a":{"a":1,"a":2}})";
  ShapedJson out;
  const bool array = shape == JsonShape::ObjectArray;
  const auto both = [&out](std::string_view s) {
    out.text += s;
    out.first_kept += s;
  };
  both(array ? "[" : "{");
  for (std::size_t i = 0; out.text.size() < bytes; ++i) {
    if (shape == JsonShape::RepeatedKey) {
      // Only the first member counts; every later one repeats its key.
      out.text += i == 0 ? R"("k":{})" : R"(,"k":{"k":[{}]})";
      if (i == 0) out.first_kept += R"("k":{})";
      continue;
    }
    if (i > 0) both(",");
    const std::string n = std::to_string(i);
    const bool again = repeat > 0 && i % repeat == 0;
    switch (shape) {
      case JsonShape::ManyKeys: both("\"k" + n + "\":" + n); break;
      case JsonShape::EmptyObjects: both("\"k" + n + "\":{}"); break;
      case JsonShape::EmptyArrays: both("\"k" + n + "\":[]"); break;
      case JsonShape::ObjectArray:
        both("{\"k\":" + n);
        if (again) out.text += ",\"k\":" + std::string(kRepeatedValue);
        both("}");
        continue;
      case JsonShape::DeepNesting:
        both("\"k" + n + "\":");
        for (std::size_t d = 1; d < kChainDepth; ++d) both("{\"a\":");
        out.text += again ? R"({"z":1,"z":{"z":2}})" : "{}";
        out.first_kept += again ? R"({"z":1})" : "{}";
        both(std::string(kChainDepth - 1, '}'));
        break;
      case JsonShape::RepeatedKey: break;
    }
    if (again) out.text += ",\"k" + n + "\":" + std::string(kRepeatedValue);
  }
  both(array ? "]" : "}");
  return out;
}

}  // namespace kelvara::testing
