/*
 * Turns each error alternative into the message the user sees and builds errors from common
 * inputs. `Display` is a visitor with one overload per alternative of `Repr`, and `display()` runs
 * it and then escapes bytes that are not UTF-8, because messages quote pieces of the input.
 * `io_kind_of` maps an `errno` value to an `IoKind`, and `from_errno` pairs that kind with the
 * `strerror` text, prefixed by an optional context. `in_dataset` fills the dataset name of an
 * `InvalidData` error only while it is unset, so when calls are nested the innermost name stays.
 */
#include "error/error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "error/utf8.hpp"

namespace kelvara::error {
namespace {

// `std::visit` needs an overload here for every alternative of `KelvaraError::Repr`, so adding an
// alternative without one stops the build.
struct Display {
  std::string operator()(const DimensionMismatch& e) const {
    return fmt::format("dimension mismatch: {} (expected {}, got {})", e.what, e.expected, e.got);
  }
  std::string operator()(const InvalidParameter& e) const {
    return fmt::format("invalid parameter `{}`: {}", e.name, e.message);
  }
  std::string operator()(const InvalidData& e) const {
    // The dataset is set only through `in_dataset`, e.g. "invalid label in dataset `train`: ...";
    // without it the "in dataset" part is dropped.
    if (e.dataset) return fmt::format("invalid {} in dataset `{}`: {}", e.what, *e.dataset, e.message);
    return fmt::format("invalid {}: {}", e.what, e.message);
  }
  std::string operator()(const IncompatibleModel& e) const {
    return fmt::format("incompatible model for `{}`: {}", e.what, e.message);
  }
  std::string operator()(const EmptyDataset& e) const { return fmt::format("empty dataset: {}", e.what); }
  std::string operator()(const FeatureOutOfBounds& e) const {
    return fmt::format("feature index {} out of bounds (num_features = {})", e.index, e.num_features);
  }
  std::string operator()(const UnknownName& e) const {
    if (e.suggestion) return fmt::format("unknown {} `{}` (did you mean `{}`?)", e.kind, e.name, *e.suggestion);
    return fmt::format("unknown {} `{}`", e.kind, e.name);
  }
  std::string operator()(const ParseError& e) const {
    return fmt::format("parse error at line {}: {}", e.line, e.message);
  }
  std::string operator()(const MalformedModel& e) const { return fmt::format("model format error: {}", e.message); }
  std::string operator()(const GpuBackend& e) const { return fmt::format("GPU backend error: {}", e.message); }
  // An `Io` message is already complete text (from `from_errno`: the `strerror` text with its
  // optional context), so no prefix is added.
  std::string operator()(const Io& e) const { return e.message; }
  std::string operator()(const Json& e) const {
    if (e.line == 0) return e.message;
    return fmt::format("{} at line {} column {}", e.message, e.line, e.column);
  }
  std::string operator()(const Diverged& e) const { return fmt::format("training diverged: {}", e.message); }
};

// Any `errno` value without a case of its own, such as `EBADF`, maps to `Other`.
IoKind io_kind_of(int err) {
  switch (err) {
    case ENOENT: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case EPIPE: return IoKind::BrokenPipe;
    case EEXIST: return IoKind::AlreadyExists;
    case EAGAIN: return IoKind::WouldBlock;
    case ENOTDIR: return IoKind::NotADirectory;
    case EISDIR: return IoKind::IsADirectory;
    case ETIMEDOUT: return IoKind::TimedOut;
    case EINTR: return IoKind::Interrupted;
    case ENOMEM: return IoKind::OutOfMemory;
    default: return IoKind::Other;
  }
}

}  // namespace

// Messages quote pieces of the input, which need not be UTF-8.
std::string KelvaraError::display() const { return escape_invalid_utf8(std::visit(Display{}, repr_)); }

KelvaraError invalid_data(std::string_view what, std::string_view message) {
  // The dataset starts unset so that a later `in_dataset` can name it.
  return InvalidData{what, std::string(message), std::nullopt};
}

KelvaraError model_format(std::string_view message) { return MalformedModel{std::string(message)}; }

KelvaraError invalid_parameter(std::string_view name, std::string message) {
  return InvalidParameter{name, std::move(message)};
}

KelvaraError in_dataset(KelvaraError error, std::string_view dataset) {
  // Only an `InvalidData` error with no dataset yet gets the name. Other kinds, and errors already
  // named by an inner call, come back unchanged.
  if (auto* data = std::get_if<InvalidData>(&error.repr()); data && !data->dataset) {
    data->dataset = std::string(dataset);
  }
  return error;
}

KelvaraError from_errno(int err, std::string_view context) {
  std::string text = std::strerror(err);
  // An empty context leaves the bare `strerror` text. Otherwise the result reads "{context}:
  // {strerror text}".
  if (!context.empty()) text = fmt::format("{}: {}", context, text);
  return Io{io_kind_of(err), std::move(text)};
}

}  // namespace kelvara::error
