// Broken internal invariants: conditions that validated inputs rule out. They are
// thrown, never returned, and the binding layer turns them into its
// internal-fault exception.
#pragma once

#include <stdexcept>
#include <string>

namespace kelvara::error {

[[noreturn]] inline void broken_invariant(const std::string& message) { throw std::logic_error(message); }

}  // namespace kelvara::error
