// The EBM record of a model: the term of every tree, the features of every
// term and the centring of each term's contribution.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "tree/regtree.hpp"

namespace kelvara::model {

class BoostedModel;

// The Boulevard settings of a Boulevard EBM.
struct EbmBoulevard {
  double learning_rate = 1.0;
  double subsample = 1.0;
  double reg_lambda = 1.0;
  friend bool operator==(const EbmBoulevard&, const EbmBoulevard&) = default;
};

// One stage of a Boulevard EBM's trees: the main terms, or the pairs.
struct Stage {
  std::size_t term_begin = 0, term_end = 0;
  std::size_t tree_begin = 0, tree_end = 0;
  std::uint8_t kind = 0;  // 0 main terms, 1 pairs
  std::size_t rounds = 0;
  friend bool operator==(const Stage&, const Stage&) = default;
};

struct EbmInfo {
  std::vector<std::vector<std::uint32_t>> terms;
  std::vector<std::uint32_t> tree_terms;
  std::vector<double> term_means;
  std::optional<EbmBoulevard> boulevard;

  // The record's part of the structural model check.
  Status validate(const BoostedModel& model) const;
  // The stages of a Boulevard EBM's tree list.
  Result<std::vector<Stage>> stages() const;
  // The trees of term `term`, in tree order, over the shorter of `tree_terms`
  // and `trees`.
  std::vector<const tree::RegTree*> term_trees(std::span<const tree::RegTree> trees, std::size_t term) const;

  friend bool operator==(const EbmInfo&, const EbmInfo&) = default;
};

// "invalid EBM record: {rule}" as a model-format error.
KelvaraError invalid_record(std::string_view rule);

}  // namespace kelvara::model
