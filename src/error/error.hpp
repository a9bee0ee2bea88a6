// The one error type of the core library and the Result alias every fallible
// operation returns.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kelvara::error {

// Kinds of operating-system input/output errors, as the Python side maps them.
enum class IoKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  TimedOut,
  Interrupted,
  OutOfMemory,
  Other,
};

struct DimensionMismatch {
  std::string_view what;
  std::uint64_t expected;
  std::uint64_t got;
};
struct InvalidParameter {
  std::string_view name;
  std::string message;
};
struct InvalidData {
  std::string_view what;
  std::string message;
  std::optional<std::string> dataset;
};
struct IncompatibleModel {
  std::string_view what;
  std::string message;
};
struct EmptyDataset {
  std::string_view what;
};
struct FeatureOutOfBounds {
  std::uint64_t index;
  std::uint64_t num_features;
};
struct UnknownName {
  std::string_view kind;
  std::string name;
  std::optional<std::string_view> suggestion;
};
struct ParseError {
  std::uint64_t line;
  std::string message;
};
struct MalformedModel {
  std::string message;
};
struct GpuBackend {
  std::string message;
};
struct Io {
  IoKind kind;
  std::string message;
};
struct Json {
  std::string message;
  std::uint64_t line;
  std::uint64_t column;
};
// A training run whose numbers left the finite range: the round and the usual
// causes are in the message.
struct Diverged {
  std::string message;
};

// Order matters: the index of each alternative is the kind's number.
enum class Kind : std::uint8_t {
  DimensionMismatch,
  InvalidParameter,
  InvalidData,
  IncompatibleModel,
  EmptyDataset,
  FeatureOutOfBounds,
  UnknownName,
  ParseError,
  MalformedModel,
  GpuBackend,
  Io,
  Json,
  Diverged,
};

class KelvaraError {
 public:
  using Repr =
      std::variant<DimensionMismatch, InvalidParameter, InvalidData, IncompatibleModel, EmptyDataset,
                   FeatureOutOfBounds, UnknownName, ParseError, MalformedModel, GpuBackend, Io, Json, Diverged>;

  template <class T>
    requires std::is_constructible_v<Repr, T&&>
  KelvaraError(T&& value) : repr_(std::forward<T>(value)) {}  // NOLINT: implicit by design

  Kind kind() const { return static_cast<Kind>(repr_.index()); }
  const Repr& repr() const { return repr_; }
  Repr& repr() { return repr_; }

  template <class T>
  const T* get() const {
    return std::get_if<T>(&repr_);
  }

  // The message that reaches the user; always valid UTF-8 (bytes of the input
  // that are not are written as \xNN).
  std::string display() const;

  friend bool operator==(const KelvaraError& a, const KelvaraError& b) {
    return a.display() == b.display() && a.kind() == b.kind();
  }

 private:
  Repr repr_;
};

template <class T>
using Result = std::expected<T, KelvaraError>;
using Status = std::expected<void, KelvaraError>;

inline std::unexpected<KelvaraError> fail(KelvaraError e) { return std::unexpected(std::move(e)); }

KelvaraError invalid_data(std::string_view what, std::string_view message);
KelvaraError model_format(std::string_view message);
KelvaraError invalid_parameter(std::string_view name, std::string message);
// Names the data set in an unnamed InvalidData error; the innermost naming wins.
KelvaraError in_dataset(KelvaraError error, std::string_view dataset);
KelvaraError from_errno(int err, std::string_view context = {});

}  // namespace kelvara::error

namespace kelvara {
using error::fail;
using error::KelvaraError;
using error::Result;
using error::Status;
}  // namespace kelvara

// Propagates the error of an expression yielding Result/Status; evaluates to its value.
#define KV_TRY(expr)                                                                  \
  ({                                                                                  \
    auto&& kv_try_result_ = (expr);                                                   \
    if (!kv_try_result_) return ::std::unexpected(std::move(kv_try_result_).error()); \
    std::move(kv_try_result_).value();                                                \
  })
#define KV_CHECK(expr)                                                                    \
  do {                                                                                    \
    auto&& kv_check_result_ = (expr);                                                     \
    if (!kv_check_result_) return ::std::unexpected(std::move(kv_check_result_).error()); \
  } while (0)
