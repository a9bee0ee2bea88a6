// A once-built, resettable cache cell for the model's prediction form of its
// trees. Concurrent first users wait for one build and then share it; copies
// start empty, so a copied model never sees another model's trees.
#pragma once

#include <memory>
#include <mutex>

namespace kelvara::model {

template <class T>
class OnceCache {
 public:
  OnceCache() = default;
  OnceCache(const OnceCache&) {}
  OnceCache(OnceCache&&) noexcept {}
  OnceCache& operator=(const OnceCache&) {
    reset();
    return *this;
  }
  OnceCache& operator=(OnceCache&&) noexcept {
    reset();
    return *this;
  }

  // The cached value, built by `build()` on first use. A build that throws
  // leaves the cell empty, so a later call builds again.
  template <class Build>
  std::shared_ptr<const T> get_or_build(Build&& build) const {
    std::lock_guard lock(mutex_);
    if (!value_) value_ = std::make_shared<const T>(build());
    return value_;
  }

  bool is_built() const {
    std::lock_guard lock(mutex_);
    return value_ != nullptr;
  }

  void reset() {
    std::lock_guard lock(mutex_);
    value_.reset();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const T> value_;
};

}  // namespace kelvara::model
