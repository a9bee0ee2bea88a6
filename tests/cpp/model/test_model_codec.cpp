/*
 * Tests the model codec's encode, decode and format detection. A binary save must be a zstd frame
 * around a checksummed native container, and corrupt or unsupported inputs must be refused with
 * fixed messages. LightGBM is load-only, and peer text formats must be valid UTF-8. Real XGBoost
 * and LightGBM files and every fixture model go through encode, detect_format and decode, then
 * expect_identical, which compares the models through their native section frames.
 */
#include <gtest/gtest.h>

#include <xxhash.h>
#include <zstd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "model/io/codec.hpp"
#include "model/io/container.hpp"
#include "model/io/le_bytes.hpp"
#include "model/io/sections.hpp"
#include "model/objective/stored_objective.hpp"
#include "model_container_support.hpp"
#include "peer_fixtures.hpp"
#include "saved_model_fixtures.hpp"

namespace kelvara::model {
namespace {

using testing::Bytes;
using testing::bytes_of;
using testing::expect_identical;
using testing::fmt_error;
using testing::format_message;
using testing::Named;
using testing::scalar_model;

// Records any encoding error and returns empty bytes instead, so the test moves on to a decode
// failure rather than dereferencing an error.
Bytes saved(const BoostedModel& m, ModelFormat format) {
  auto bytes = encode(m, format);
  EXPECT_TRUE(bytes) << bytes.error().display();
  return bytes ? *bytes : Bytes{};
}

// The frame inside a zstd-compressed save, decompressed by zstd itself.
Bytes decompressed(const Bytes& packed) {
  // The size is taken from the frame header. zstd's unknown and error size results are huge
  // values, so they fail this 1 MiB bound; fixture models are small.
  const unsigned long long size = ZSTD_getFrameContentSize(packed.data(), packed.size());
  EXPECT_LT(size, 1u << 20);
  Bytes out(static_cast<std::size_t>(size));
  // ZSTD_decompress returns the number of bytes written, so equality shows the frame filled the
  // buffer exactly.
  EXPECT_EQ(ZSTD_decompress(out.data(), out.size(), packed.data(), packed.size()), out.size());
  return out;
}

TEST(ModelCodec, BinaryIsAZstdFrameOfTheChecksummedNativeContainer) {
  const BoostedModel m = scalar_model(2);
  const Bytes packed = saved(m, ModelFormat::Binary);
  ASSERT_GE(packed.size(), 4u);
  EXPECT_EQ(Bytes(packed.begin(), packed.begin() + 4), (Bytes{0x28, 0xB5, 0x2F, 0xFD}));

  const Bytes frame = decompressed(packed);
  ASSERT_GE(frame.size(), 13u);
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 5), (Bytes{0x4B, 0x56, 0x4D, 0x00, 0x03}));
  // The last 8 bytes hold the little-endian XXH64 (seed 0) of everything before them. The 13-byte
  // minimum is the 5-byte prefix checked above plus this checksum.
  const std::size_t body = frame.size() - 8;
  EXPECT_EQ(get_le<std::uint64_t>(frame.data() + body), XXH64(frame.data(), body, 0));

  const ByteView table = *section_table(frame, kNative);
  const auto sections = Sections::parse(table, is_native_section);
  ASSERT_TRUE(sections);
  // The writer section records the library version that wrote the frame.
  EXPECT_EQ(*sections->str("model.writer"), "kelvara 0.2.0");

  // The raw frame, as the reader also accepts it, and the compressed save.
  for (const Bytes& stored : {packed, frame}) {
    auto back = decode(stored, ModelFormat::Binary);
    ASSERT_TRUE(back) << back.error().display();
    expect_identical(m, *back);
  }
}

TEST(ModelCodec, BinaryRefusalsCarryTheirMessages) {
  const Bytes frame = decompressed(saved(scalar_model(1), ModelFormat::Binary));
  const auto load = [](const Bytes& bytes) { return format_message(decode(bytes, ModelFormat::Binary)); };

  Bytes flipped = frame;
  // This byte sits just before the 8-byte checksum, so the header stays valid and only the
  // checksum check can fire.
  flipped[frame.size() - 9] ^= 0x01;  // the last payload byte
  EXPECT_EQ(load(flipped), fmt_error("native model checksum mismatch"));

  Bytes version = frame;
  // Changing this byte also breaks the checksum, yet the version message is what comes back, so
  // the version is checked before the checksum.
  version[4] = 4;
  EXPECT_EQ(load(version), fmt_error("unsupported native model version 4"));

  // The magic alone is reported as truncated, not as a bad header.
  EXPECT_EQ(load(bytes_of(std::string_view("KVM\0", 4))), fmt_error("truncated native model"));

  const Bytes packed = saved(scalar_model(1), ModelFormat::Binary);
  // Cutting three bytes leaves a zstd frame without its end.
  EXPECT_EQ(load(Bytes(packed.begin(), packed.end() - 3)), fmt_error("zstd: incomplete frame"));
  // 2^28 + 1 zeros compress to a few kilobytes, whose expansion allowance is 2^27 bytes, so the
  // frame is refused.
  EXPECT_EQ(load(testing::zstd_zeros((std::size_t{1} << 28) + 1)), fmt_error("zstd frame expands too far"));

  // An older magic gets its own message naming an export route, instead of a generic header error.
  EXPECT_EQ(load(bytes_of(std::string_view("TNW\0 an old model", 17))),
            fmt_error("a native model from kelvara 0.1.x, which 0.2.0 and later cannot read (export it with 0.1.1's "
                      "`save_xgboost_json` and load that)"));
}

TEST(ModelCodec, LightgbmIsImportOnly) {
  // Saving is refused as an invalid parameter, not as a format error, because the requested
  // format, not the data, is what is wrong.
  const auto saved_as = encode(scalar_model(1), ModelFormat::Lightgbm);
  ASSERT_FALSE(saved_as);
  EXPECT_EQ(saved_as.error().kind(), error::Kind::InvalidParameter);
  EXPECT_EQ(saved_as.error().display(),
            "invalid parameter `format`: LightGBM text is an import-only format: LightGBM models load, but do not "
            "save");
}

TEST(ModelCodec, PeerTextFormatsMustBeUtf8) {
  // 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte, so the bad sequence
  // starts at index 1.
  EXPECT_EQ(format_message(decode(Bytes{'{', 0xC3, 0x28, '}'}, ModelFormat::XgboostJson)),
            fmt_error("`xgboost-json` model is not UTF-8: invalid utf-8 sequence of 1 bytes from index 1"));
  // \xE2 opens a three-byte sequence that ends after two bytes, at index 5, right after "tree\n".
  EXPECT_EQ(format_message(decode(bytes_of("tree\n\xE2\x82"), ModelFormat::Lightgbm)),
            fmt_error("`lightgbm` model is not UTF-8: incomplete utf-8 byte sequence from index 5"));
}

TEST(ModelCodec, PeerFilesAreDetectedLoadedAndKeptExactlyInTheNativeFormats) {
  // Files the real XGBoost and LightGBM wrote: detected by their bytes, read
  // by format, and carried bit for bit by both native formats (imported
  // thresholds and leaf values included).
  std::vector<std::pair<std::string, ModelFormat>> files;
  for (const char* name : {"binary_logistic", "categorical", "count_poisson", "multi_softprob", "quantile_three",
                           "rank_ndcg", "survival_aft", "vector_leaf"}) {
    files.emplace_back(std::string("xgboost/") + name + ".json", ModelFormat::XgboostJson);
    files.emplace_back(std::string("xgboost/") + name + ".ubj", ModelFormat::XgboostUbjson);
  }
  for (const char* name : {"binary", "categorical", "linear_tree", "multiclass", "regression", "top_of_range"}) {
    files.emplace_back(std::string("lightgbm/") + name + ".txt", ModelFormat::Lightgbm);
  }
  for (const auto& [file, format] : files) {
    SCOPED_TRACE(file);
    const Bytes bytes = testing::read_bytes(file);
    // detect_format judges by the bytes alone; the file extension plays no part.
    EXPECT_EQ(detect_format(bytes), format);
    auto model = decode(bytes, format);
    ASSERT_TRUE(model) << model.error().display();
    for (ModelFormat native : {ModelFormat::Binary, ModelFormat::Json}) {
      auto back = decode(saved(*model, native), native);
      ASSERT_TRUE(back) << back.error().display();
      expect_identical(*model, *back);
    }
    if (format != ModelFormat::Lightgbm) {
      // Written again in its own format, the model reads back the same.
      auto again = decode(saved(*model, format), format);
      ASSERT_TRUE(again) << again.error().display();
      // Equal binary saves mean the model re-read from its own format matches the first read bit
      // for bit.
      EXPECT_EQ(saved(*again, ModelFormat::Binary), saved(*model, ModelFormat::Binary));
    }
  }
}

TEST(ModelCodec, EveryObjectiveAndKindOfModelRoundTripsExactly) {
  std::vector<Named> models = testing::objective_models();
  for (Named& n : testing::saved_models()) models.push_back(std::move(n));
  for (const Named& c : models) {
    SCOPED_TRACE(c.what);
    const BoostedModel m = c.make();
    // Every fixture must pass the structural check first, because decode refuses any model that
    // the check refuses.
    ASSERT_TRUE(m.validate_structure()) << m.validate_structure().error().display();
    for (ModelFormat format : {ModelFormat::Binary, ModelFormat::Json}) {
      SCOPED_TRACE(name_of(format));
      const Bytes bytes = saved(m, format);
      EXPECT_EQ(detect_format(bytes), format);
      auto back = decode(bytes, format);
      ASSERT_TRUE(back) << back.error().display();
      expect_identical(m, *back);
      // The objective's stored parameters, taken together with the step bound, must also match
      // after reading.
      EXPECT_EQ(StoredObjectiveParams::of(back->objective, back->max_delta_step),
                StoredObjectiveParams::of(m.objective, m.max_delta_step));
    }
  }
}

TEST(ModelCodec, LoadedModelsPassTheStructuralCheck) {
  // A model the check refuses saves in both formats (the writers judge no
  // values) but loads in neither.
  BoostedModel broken = scalar_model(1);
  // A feature count of 0 passes both writers but fails the structural check when the model is
  // read.
  broken.n_features = 0;
  for (ModelFormat format : {ModelFormat::Binary, ModelFormat::Json}) {
    EXPECT_EQ(format_message(decode(saved(broken, format), format)), fmt_error("model has an invalid feature count"))
        << name_of(format);
  }
}

}  // namespace
}  // namespace kelvara::model
