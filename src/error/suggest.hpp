// The close-name suggestion of unknown-name messages: the candidate nearest to
// what the user wrote, offered only when it is close enough to be a slip.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace kelvara::error {

// What one edit is: insertion, deletion or substitution of a character
// (Levenshtein), or also the swap of two neighbours (optimal string
// alignment), so that "lable" is one slip from "label".
enum class Edits : unsigned char { Levenshtein, WithSwaps };

// The candidate at the smallest edit distance from `given` (over Unicode
// characters; a byte that starts no valid UTF-8 sequence counts as one
// character of its own), ties going to the byte-wise smaller name. It is
// offered when the distance is at most max(1, bytes of `given` / 3), else
// nothing. Candidates whose length alone puts them out of reach are skipped,
// so a long unknown name costs one pass over its bytes.
std::optional<std::string_view> closest_name(std::string_view given, std::span<const std::string_view> candidates,
                                             Edits edits = Edits::Levenshtein);

}  // namespace kelvara::error
