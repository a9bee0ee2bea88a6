// Every refusal of a training request, with its exact message, and the order
// in which the checks run.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "error/alloc.hpp"
#include "objective/custom.hpp"
#include "training/validate.hpp"
#include "training_fixtures.hpp"

namespace kelvara::training {
namespace {

using testing::labelled;
using testing::params;
using testing::synthetic;
using testing::Task;

// 12 rows x 10 features of distinct values, labels 0/1.
data::DMatrix base(std::uint64_t cols = 10, std::uint64_t targets = 1, std::uint64_t rows = 12) {
  // Each cell takes (i * 7) mod 23 of its flat index, so values run from 0 to 22. For example,
  // cell 3 gets 21 and cell 4 gets 5.
  std::vector<float> x(rows * cols);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i * 7) % 23);
  std::vector<float> y(rows * targets);
  // Label i is i mod 2. With one target the rows alternate 0 and 1, which the binary and
  // balanced-bagging cases need.
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<float>(i % 2);
  // The label vector has rows * targets entries. base(10, 2) therefore carries 24 labels for 12
  // rows, which is what the label-width and multi-target cases rely on.
  return labelled(std::move(x), rows, cols, std::move(y), targets);
}

// Builds a matrix with no labels at all, used wherever a missing-labels refusal is expected; every
// cell is 1.
data::DMatrix unlabelled(std::uint64_t cols = 10, std::uint64_t rows = 12) {
  std::vector<float> x(rows * cols, 1.0f);
  // The result is dereferenced unchecked, since the buffer always holds exactly rows * cols
  // values.
  return *data::DMatrix::from_dense_vec(std::move(x), rows, cols);
}

// Applies a fallible builder to a matrix. If the builder fails, the test records a non-fatal
// failure with the error text and continues with a fresh base(), so the refusal under test still
// runs.
template <class F>
data::DMatrix with(data::DMatrix d, F&& change) {
  auto r = change(std::move(d));
  if (r) return *std::move(r);
  ADD_FAILURE() << r.error().display();
  return base();
}

// Gives each row the weight from w; the caller sizes w to the row count.
data::DMatrix weighted(data::DMatrix d, std::vector<float> w) {
  return with(std::move(d), [&](data::DMatrix m) { return std::move(m).with_weights(w); });
}
// Attaches len zero margins. Callers choose len as rows (12) or rows * outputs (36), or as neither
// (24) to trigger the length refusal.
data::DMatrix margined(data::DMatrix d, std::size_t len) {
  std::vector<float> m(len, 0.0f);
  return with(std::move(d), [&](data::DMatrix x) { return std::move(x).with_base_margin(m); });
}
// One weight of 1 per column, so the only thing any refusal can object to is that feature weights
// are present at all.
data::DMatrix feature_weighted(data::DMatrix d) {
  std::vector<float> w(d.n_cols(), 1.0f);
  return with(std::move(d), [&](data::DMatrix m) { return std::move(m).with_feature_weights(w); });
}
// Only feature 0 is marked categorical; the rest stay numeric.
data::DMatrix categorical(data::DMatrix d) {
  std::vector<std::uint8_t> t(d.n_cols(), data::kNumeric);
  t[0] = data::kCategorical;
  return with(std::move(d), [&](data::DMatrix m) { return std::move(m).with_feature_types(t); });
}

// A model trained on base() with the given flat parameters (two rounds).
model::BoostedModel trained(const nlohmann::json& flat, const data::DMatrix& d) {
  // Two boosting rounds with the flat JSON parsed into parameters.
  const auto p = params(flat);
  auto r = Trainer(p, d, 2).train();
  // Non-fatal, so a failed fixture model still lets the cases that use it run. The
  // default-constructed model returned below then makes their messages differ.
  EXPECT_TRUE(r) << testing::shown(r);
  return r ? std::move(r->model) : model::BoostedModel{};
}

// Aggregate for one training request. The defaulted trailing members let cases stop after dtrain
// or after any later member.
struct Request {
  config::TrainingParams params;
  data::DMatrix dtrain;
  std::vector<std::pair<data::DMatrix, std::string>> evals = {};
  std::optional<std::uint64_t> early_stopping_rounds = {};
  std::optional<model::BoostedModel> init_model = {};
};

// Applies a Request to a two-round Trainer in a fixed order: evaluation sets in list order, then
// early stopping, then the initial model. It returns shown() of the result, which the tests
// compare with either "trained" or the exact error text.
std::string outcome(Request& q) {
  Trainer t(q.params, q.dtrain, 2);
  for (auto& [d, name] : q.evals) t.eval(d, name);
  if (q.early_stopping_rounds) t.early_stopping_rounds(*q.early_stopping_rounds);
  if (q.init_model) t.init_model(*q.init_model);
  return testing::shown(std::move(t).train());
}

// The request is a factory, so each case builds fresh matrices and models when it runs; name is
// streamed only to identify a failing case.
struct Case {
  const char* name;
  std::function<Request()> request;
  std::string expected;
};

// Sets fields of default parameters directly instead of parsing flat JSON through params(). This
// lets values such as eta -1 or the Metal device reach the checks inside train().
config::TrainingParams raw(std::function<void(config::TrainingParams&)> change) {
  config::TrainingParams p;
  change(p);
  return p;
}

// Each case should fail with exactly its message. A case that breaks two rules at once fixes which
// check runs first.
TEST(TrainingRefusals, EveryRequestRefusalWithItsMessage) {
  // Query bagging with subsampling, but base() has no group sizes, so the group refusal fires.
  const nlohmann::json rank = {{"objective", "rank:ndcg"}, {"bagging_by_query", true}, {"subsample", 0.5}};
  const nlohmann::json boulevard = {{"booster", "boulevard"}};
  const nlohmann::json ebm = {{"booster", "ebm"}};
  // For the precedence pairs, early stopping without evals under ebm reports the stopping rule
  // rather than the ebm rule. ebm with evals plus early stopping reports the evals rule. For
  // num_class 2^62 on 12 rows, 2^62 * 12 outputs exceed the 2^60 gradient-pair bound named in the
  // message.
  const std::vector<Case> cases = {
      {"parameters", [] { return Request{raw([](auto& p) { p.eta = -1; }), base()}; },
       "invalid parameter `eta`: must be > 0, got -1"},
      {"multi-output exact",
       [] { return Request{params({{"multi_strategy", "multi_output_tree"}, {"tree_method", "exact"}}), base(10, 2)}; },
       "invalid parameter `multi_strategy`: `multi_output_tree` requires `tree_method=hist` (or `auto`)"},
      {"early stopping without evals", [] { return Request{params({}), base(), {}, 3}; },
       "invalid parameter `early_stopping_rounds`: requires at least one evaluation dataset"},
      {"early stopping without evals comes before the ebm rule", [ebm] { return Request{params(ebm), base(), {}, 3}; },
       "invalid parameter `early_stopping_rounds`: requires at least one evaluation dataset"},
      {"query bagging without groups", [rank] { return Request{params(rank), base()}; },
       "invalid group_sizes: `bagging_by_query` requires query group sizes on the training dataset"},
      {"no labels", [] { return Request{params({}), unlabelled()}; },
       "invalid labels in dataset `dtrain`: missing; the objective needs labels"},
      {"balanced bagging, two label columns",
       [] { return Request{params({{"objective", "binary:logistic"}, {"pos_bagging_fraction", 0.5}}), base(10, 2)}; },
       "invalid labels: balanced bagging requires exactly one label column"},
      {"balanced bagging, a label 0.5",
       [] {
         // Four rows of ten equal features with labels 0, 1, 1, 0.5; only the last label breaks
         // the exactly-0-or-1 rule.
         data::DMatrix d = labelled(std::vector<float>(40, 1.0f), 4, 10, {0, 1, 1, 0.5});
         // One label column and binary:logistic, so the 0.5 label is the only thing left to
         // refuse.
         return Request{params({{"objective", "binary:logistic"}, {"pos_bagging_fraction", 0.5}}), std::move(d)};
       },
       "invalid labels: balanced bagging requires labels exactly 0 or 1"},
      {"eval labels of another width", [] { return Request{params({}), base(), {{base(10, 2), "valid"}}}; },
       "dimension mismatch: labels length (n_rows * training n_targets) (expected 12, got 24)"},
      {"eval without labels", [] { return Request{params({}), base(), {{unlabelled(), "valid"}}}; },
       "invalid labels in dataset `valid`: missing; the objective needs labels"},
      {"eval with 9 features", [] { return Request{params({}), base(), {{base(9), "valid"}}}; },
       "dimension mismatch: dataset feature count (expected 10, got 9)"},
      {"classes no memory can hold",
       [] { return Request{params({{"objective", "multi:softprob"}, {"num_class", std::uint64_t{1} << 62}}), base()}; },
       "invalid parameter `num_class`: 4611686018427387904 outputs for 12 rows can never be held in memory (at most "
       "2^60 gradient pairs)"},
      {"base margin of another length",
       [] { return Request{params({{"objective", "multi:softprob"}, {"num_class", 3}}), margined(base(), 24)}; },
       "dimension mismatch: base_margin length (expected 36, got 24)"},
      {"eval labels outside the loss's domain",
       [] {
         // Two evaluation rows labelled 0 and 2. Training labels are valid 0/1, so only the
         // evaluation label 2 lies outside the binary:logistic domain.
         data::DMatrix bad = labelled(std::vector<float>(20, 1.0f), 2, 10, {0, 2});
         return Request{params({{"objective", "binary:logistic"}}), base(), {{std::move(bad), "valid"}}};
       },
       "invalid labels in dataset `valid`: outside the objective's valid domain"},
      {"a metric without label matrices on two label columns",
       [] { return Request{params({{"eval_metric", "ndcg"}}), base(10, 2), {{base(10, 2), "valid"}}}; },
       "invalid parameter `eval_metric`: metric `ndcg` does not support multi-target labels"},
      {"a metric reading another prediction width",
       [] {
         // Two quantile alphas make the metric read 2 predictions per row, while the default
         // objective gives the model 1 output.
         return Request{params({{"eval_metric", "quantile"}, {"quantile_alpha", nlohmann::json::array({0.1, 0.9})}}),
                        base(),
                        {{base(), "valid"}}};
       },
       "invalid parameter `eval_metric`: metric `quantile` reads 2 prediction(s) per row of dataset `valid`, but the "
       "model has 1 outputs"},
      {"monotone entries beyond the features",
       [] { return Request{raw([](auto& p) { p.monotone_constraints.assign(11, config::Monotone::None); }), base()}; },
       "invalid parameter `monotone_constraints`: contains more entries than the training matrix has features"},
      {"empty interaction group",
       [] { return Request{raw([](auto& p) { p.interaction_constraints = {{0, 1}, {}}; }), base()}; },
       "invalid parameter `interaction_constraints`: constraint groups cannot be empty"},
      {"interaction feature beyond the features",
       [] { return Request{raw([](auto& p) { p.interaction_constraints = {{0, 12}}; }), base()}; },
       "invalid parameter `interaction_constraints`: feature 12 is beyond the training matrix's 10 features"},
      {"gblinear with feature weights",
       [] { return Request{params({{"booster", "gblinear"}}), feature_weighted(base())}; },
       "invalid feature_weights: gblinear does not sample columns"},
      {"update with feature weights",
       [] { return Request{params({{"process_type", "update"}}), feature_weighted(base())}; },
       "invalid feature_weights: `process_type=update` does not sample columns"},
      {"boulevard with early stopping",
       [boulevard] { return Request{params(boulevard), base(), {{base(), "valid"}}, 2}; },
       "invalid parameter `early_stopping_rounds`: `booster = boulevard`: the model averages every round, so it "
       "cannot stop at a best iteration"},
      {"boulevard with row weights",
       [boulevard] { return Request{params(boulevard), weighted(base(), std::vector<float>(12, 2.0f))}; },
       "invalid weights: `booster = boulevard`: row weights other than 1 are not supported"},
      {"boulevard with an eval base margin",
       [boulevard] { return Request{params(boulevard), base(), {{margined(base(), 12), "valid"}}}; },
       "invalid base_margin in dataset `valid`: `booster = boulevard`: base margins are not supported"},
      {"ebm with eval sets", [ebm] { return Request{params(ebm), base(), {{base(), "valid"}}}; },
       "invalid parameter `evals`: `booster = ebm`: eval sets and early stopping are not supported; evaluate the "
       "trained model"},
      {"ebm with eval sets and early stopping", [ebm] { return Request{params(ebm), base(), {{base(), "valid"}}, 3}; },
       "invalid parameter `evals`: `booster = ebm`: eval sets and early stopping are not supported; evaluate the "
       "trained model"},
      {"ebm with several outputs",
       [] { return Request{params({{"booster", "ebm"}, {"objective", "multi:softprob"}, {"num_class", 3}}), base()}; },
       "invalid parameter `objective`: `booster = ebm`: needs a single-output objective, got `multi:softprob`"},
      {"ebm with a base margin", [ebm] { return Request{params(ebm), margined(base(), 12)}; },
       "invalid base_margin: `booster = ebm`: base margins are not supported: the terms and their centering assume "
       "the intercept alone"},
      {"ebm with feature weights", [ebm] { return Request{params(ebm), feature_weighted(base())}; },
       "invalid feature_weights: `booster = ebm` does not sample columns"},
      {"shrinkage with a base margin",
       [] {
         // A 12-value margin matches the rows, so only the shrinkage rule can refuse it.
         return Request{params({{"model_shrink_rate", 0.1}, {"model_shrink_mode", "constant"}}), margined(base(), 12)};
       },
       "invalid base_margin in dataset `dtrain`: model shrinkage (`model_shrink_rate`) is not supported with a "
       "`base_margin`"},
      {"exact with gradient-based sampling",
       [] {
         // A subsample of 0.5 makes gradient-based sampling active, and exact then refuses it.
         return Request{params({{"tree_method", "exact"}, {"sampling_method", "gradient_based"}, {"subsample", 0.5}}),
                        base()};
       },
       "invalid parameter `sampling_method`: `gradient_based` sampling requires `tree_method=hist` or `approx`; "
       "`exact` supports only `uniform`"},
      {"exact with lossguide",
       [] { return Request{params({{"tree_method", "exact"}, {"grow_policy", "lossguide"}}), base()}; },
       "invalid parameter `grow_policy`: `lossguide` growth requires `tree_method=hist`"},
      {"exact with symmetric",
       [] { return Request{params({{"tree_method", "exact"}, {"grow_policy", "symmetric"}}), base()}; },
       "invalid parameter `grow_policy`: `symmetric` growth requires `tree_method=hist` or `approx`"},
      {"symmetric with a categorical feature",
       [] { return Request{params({{"tree_method", "approx"}, {"grow_policy", "symmetric"}}), categorical(base())}; },
       "invalid parameter `grow_policy`: `symmetric` growth does not support categorical features"},
      {"metal", [] { return Request{raw([](auto& p) { p.device = config::Device::Metal; }), base()}; },
       "invalid parameter `device`: `metal` requires building with the `metal` feature on macOS"},
      {"posterior sampling with eta 2 on one row",
       [] { return Request{params({{"posterior_sampling", true}, {"eta", 2}}), base(10, 1, 1)}; },
       "invalid parameter `posterior_sampling`: the shrink coefficient 1 - eta / (2 * rows) must stay positive, got "
       "eta 2 for 1 rows"},
      {"update without a model", [] { return Request{params({{"process_type", "update"}}), base()}; },
       "invalid parameter `process_type`: `update` refreshes an existing model; pass it as `init_model`"},
  };
  // Every case runs even after one fails, because EXPECT_EQ does not abort.
  for (const Case& c : cases) {
    Request q = c.request();
    EXPECT_EQ(outcome(q), c.expected) << c.name;
  }
}

// A tree model and a gblinear model of base(): 10 features, one output.
model::BoostedModel linear_model() {
  // Trains a tree model for its metadata, then drops all trees.
  model::BoostedModel m = trained({}, base()).with_trees({});
  // Ten zero weights, one per feature of base(), and one zero bias for the single output.
  m.linear = model::LinearModel{std::vector<float>(10, 0.0f), {0.0f}};
  return m;
}

TEST(TrainingRefusals, EveryContinuationRefusalWithItsMessage) {
  // The default objective here is reg:squarederror, which the objective-mismatch case names.
  const model::BoostedModel tree_model = trained({{"max_depth", 2}}, base());
  model::BoostedModel broken = tree_model;
  // The copy's first tree gets an infinite root sum_hess. This is the non-finite value that the
  // init-model check reports on node 0 of tree 0.
  broken.trees_mut()[0].nodes[0].sum_hess = std::numeric_limits<float>::infinity();
  // Trained with constant shrinkage, so it must be refused as an init_model.
  const model::BoostedModel shrunk = trained({{"model_shrink_rate", 0.1}, {"model_shrink_mode", "constant"}}, base());
  // Four outputs, one per tree. This drives both the output-count mismatch (3 against 4) and the
  // multi_output_tree mismatch.
  const model::BoostedModel classes4 = trained({{"objective", "multi:softprob"}, {"num_class", 4}}, base());
  // A vector-leaf model: one tree with a three-value leaf vector.
  model::BoostedModel vector_leaf = trained({{"objective", "multi:softprob"}, {"num_class", 3}}, base())
                                        .with_trees({tree::RegTree::single_leaf(0.0f, 1.0f, 3)});
  // The init model is the fifth aggregate member, after empty evals and no early stopping. The
  // lambdas capture the models above by reference, which stays valid because the cases run in this
  // scope.
  const std::vector<Case> cases = {
      {"invalid model", [&] { return Request{params({}), base(), {}, {}, broken}; },
       "model format error: invalid init model: tree 0 contains invalid nodes: node 0 holds a value that is not "
       "finite"},
      {"shrunk model", [&] { return Request{params({}), base(), {}, {}, shrunk}; },
       "incompatible model for `init_model`: a model trained with model shrinkage cannot be trained further"},
      {"shrinking run",
       [&] {
         // A plain tree model, so only the shrinking run itself is refused.
         return Request{
             params({{"model_shrink_rate", 0.1}, {"model_shrink_mode", "constant"}}), base(), {}, {}, tree_model};
       },
       "invalid parameter `model_shrink_rate`: model shrinkage is not supported with continued training"},
      {"boulevard run", [&] { return Request{params({{"booster", "boulevard"}}), base(), {}, {}, tree_model}; },
       "incompatible model for `init_model`: Boulevard models average every round of one run and cannot be trained "
       "further, and `booster = boulevard` cannot continue another model"},
      {"ebm run", [&] { return Request{params({{"booster", "ebm"}}), base(), {}, {}, tree_model}; },
       "incompatible model for `init_model`: EBMs are boosted term by term in one run and cannot be trained further, "
       "and `booster = ebm` cannot continue another model"},
      {"gblinear model with gbtree", [&] { return Request{params({}), base(), {}, {}, linear_model()}; },
       "incompatible model for `booster`: a gblinear model can only be trained further with booster=gblinear"},
      {"tree model with gblinear",
       [&] { return Request{params({{"booster", "gblinear"}}), base(), {}, {}, tree_model}; },
       "incompatible model for `booster`: a tree model cannot be trained further with booster=gblinear"},
      {"another objective",
       [&] { return Request{params({{"objective", "binary:logistic"}}), base(), {}, {}, tree_model}; },
       "incompatible model for `objective`: `binary:logistic` does not match the model's objective "
       "`reg:squarederror`"},
      {"another output count",
       [&] { return Request{params({{"objective", "multi:softprob"}, {"num_class", 3}}), base(), {}, {}, classes4}; },
       "incompatible model for `num_class`: the objective's 3 outputs do not match the model's 4 (num_class 4)"},
      {"another feature count", [&] { return Request{params({}), base(9), {}, {}, tree_model}; },
       "dimension mismatch: continued-training feature count (expected 10, got 9)"},
      {"another forest size", [&] { return Request{params({{"num_parallel_tree", 2}}), base(), {}, {}, tree_model}; },
       "incompatible model for `num_parallel_tree`: 2 does not match the model's num_parallel_tree 1"},
      {"scalar model with multi-output trees",
       [&] {
         // Output counts agree (4 and 4), so the refusal comes only from asking for multi-output
         // trees on a one-output-per-tree model.
         return Request{
             params({{"objective", "multi:softprob"}, {"num_class", 4}, {"multi_strategy", "multi_output_tree"}}),
             base(),
             {},
             {},
             classes4};
       },
       "incompatible model for `multi_strategy`: a one-output-per-tree model cannot be trained further with "
       "`multi_strategy=multi_output_tree`"},
      {"vector-leaf model with one-output trees",
       [&] {
         // The replaced tree has a three-value leaf, while the request keeps the default
         // one-output strategy.
         return Request{params({{"objective", "multi:softprob"}, {"num_class", 3}}), base(), {}, {}, vector_leaf};
       },
       "incompatible model for `multi_strategy`: a vector-leaf model can only be trained further with "
       "`multi_strategy=multi_output_tree`"},
  };
  // Same run-and-compare loop as the request refusals.
  for (const Case& c : cases) {
    Request q = c.request();
    EXPECT_EQ(outcome(q), c.expected) << c.name;
  }
}

// Every booster and growth setting trains.
TEST(TrainingRefusals, EveryBoosterAndGrowthSettingTrains) {
  // One output needs no multi-output tree: the one-output round serves.
  Request one{params({{"multi_strategy", "multi_output_tree"}}), base()};
  // One output with multi_output_tree is not refused.
  EXPECT_EQ(outcome(one), "trained");
  // The growth policies, multi-output trees and linear leaves train.
  const std::vector<nlohmann::json> available = {
      {{"grow_policy", "lossguide"}},
      {{"grow_policy", "symmetric"}},
      {{"objective", "multi:softprob"}, {"num_class", 3}, {"multi_strategy", "multi_output_tree"}},
      {{"linear_tree", true}},
      {{"booster", "ebm"}},
  };
  // Each setting trains two rounds on 12 rows, and the dumped JSON identifies a setting that
  // fails.
  for (const auto& flat : available) {
    Request q{params(flat), base(10, 1, 12)};
    EXPECT_EQ(outcome(q), "trained") << flat.dump();
  }
  // A dart booster without active dropout trains like gbtree.
  Request dart{params({{"booster", "dart"}}), base()};
  // Dart with default parameters.
  EXPECT_EQ(outcome(dart), "trained");
}

// An allocation that fails anywhere in a run, on the calling thread or in a
// private pool, ends it with the out-of-memory error, never an exception.
TEST(TrainingRefusals, AllocationFailureIsTheOutOfMemoryError) {
  // Both std::bad_alloc and std::length_error must map to the same out-of-memory error.
  for (const bool length_error : {false, true}) {
    // The gradient callback always throws, so the first round fails.
    auto loss =
        objective::CustomLoss::make({.name = "hungry",
                                     .default_metric = objective::DefaultMetric::plain("rmse"),
                                     .gradient_fn = [length_error](std::span<const float>, std::span<const float>,
                                                                   objective::Weights, std::span<GradPair>) {
                                       if (length_error) throw std::length_error("vector::_M_default_append");
                                       throw std::bad_alloc();
                                     }});
    ASSERT_TRUE(loss);
    // Thread counts 0, 1 and 4 cover the calling thread and a private pool. The same error is
    // expected for each.
    for (const std::uint64_t threads : {0, 1, 4}) {
      config::TrainingParams p = params({{"nthread", threads}});
      // The custom loss is shared through a pointer to const and installed as the objective.
      p.objective = objective::Objective::custom(std::shared_ptr<const objective::CustomLoss>(*loss));
      auto r = Trainer(p, base(), 2).train();
      ASSERT_FALSE(r) << threads;
      // Both the text and error equality are checked, so a different error showing the same text
      // would still fail.
      EXPECT_EQ(r.error().display(), "out of memory") << threads;
      EXPECT_EQ(r.error(), error::out_of_memory()) << threads;
    }
  }
}

// With early stopping the count of rounds is only a bound: an allocation
// failure once rounds have been added names it and the round reached; one in
// the first round stays the plain out-of-memory error.
TEST(TrainingRefusals, AllocationFailureInALaterRoundNamesTheRoundReached) {
  // Failing on call 1 tests a failure in the first round; failing on call 3 tests one after rounds
  // have been added.
  for (const int failing_call : {1, 3}) {
    // The counter lives behind a shared pointer, so every copy of the callback counts the same
    // calls.
    auto calls = std::make_shared<int>(0);
    auto loss = objective::CustomLoss::make(
        {.name = "hungry_later",
         .default_metric = objective::DefaultMetric::plain("rmse"),
         .gradient_fn = [calls, failing_call](std::span<const float>, std::span<const float>, objective::Weights,
                                              std::span<GradPair> out) {
           // The expected text for call 3 names round 3, so each round here makes one gradient
           // call.
           if (++*calls == failing_call) throw std::bad_alloc();
           // Constant gradient 0.5 and hessian 1 let the rounds before the throw succeed.
           for (auto& g : out) g = {0.5f, 1.0f};
         }});
    ASSERT_TRUE(loss);
    config::TrainingParams p = params({});
    p.objective = objective::Objective::custom(std::shared_ptr<const objective::CustomLoss>(*loss));
    const data::DMatrix train = base();
    const data::DMatrix valid = base();
    // 1000 rounds with early stopping after 100 make the round count only a bound, as the message
    // says "at most 1000".
    Trainer t(p, train, 1000);
    t.eval(valid, "valid");
    t.early_stopping_rounds(100);
    const auto r = std::move(t).train();
    ASSERT_FALSE(r) << failing_call;
    // Both failures carry the Io error of kind OutOfMemory; only the text differs.
    ASSERT_TRUE(r.error().get<error::Io>() != nullptr);
    EXPECT_EQ(r.error().get<error::Io>()->kind, error::IoKind::OutOfMemory);
    EXPECT_EQ(r.error().display(),
              failing_call == 1 ? std::string("out of memory")
                                : "out of memory for `num_boost_round`: round 3 of at most 1000 did not fit in memory; "
                                  "no model of this run is kept");
  }
}

// Rounds whose trees no memory could hold even as one-leaf trees are refused
// by `num_boost_round` with the most rounds that fit, counting the trees a
// round adds; a linear booster's rounds add none. Nothing trains.
TEST(TrainingRefusals, RoundsNoMemoryCouldHoldAreRefusedByNumBoostRound) {
  // Memory budget in bytes passed to the check in place of the process's real limit.
  constexpr std::uint64_t kMemory = 1'000'000;
  // Gives the output count and the trees each round adds; check_round_count receives the output
  // count separately from the parameters.
  struct Case {
    config::TrainingParams params;
    std::uint64_t outputs;
    std::uint64_t trees;  // per round; 0: never refused
  };
  // Three classes with two parallel trees add 6 trees per round. Multi-output trees with two
  // parallel trees add 2 trees, each covering 3 outputs. gblinear adds no trees.
  const std::vector<Case> cases = {
      {params({}), 1, 1},
      {params({{"booster", "dart"}}), 1, 1},
      {params({{"objective", "multi:softprob"}, {"num_class", 3}, {"num_parallel_tree", 2}}), 3, 6},
      {params({{"multi_strategy", "multi_output_tree"}, {"num_parallel_tree", 2}}), 3, 2},
      {params({{"booster", "ebm"}}), 1, 1},
      {params({{"booster", "gblinear"}}), 4, 0},
  };
  for (const Case& c : cases) {
    // most is the largest round count whose one-leaf trees fit kMemory. The test checks the
    // boundary around it: most must pass and most + 1 must fail.
    const std::uint64_t most = most_rounds(c.trees, kMemory);
    SCOPED_TRACE(c.trees);
    if (c.trees == 0) {
      // With no trees per round, even 2^62 rounds are accepted.
      EXPECT_TRUE(check_round_count(c.params, c.outputs, std::uint64_t{1} << 62, kMemory));
      continue;
    }
    // The budget must allow at least one round, or the boundary check means nothing.
    ASSERT_GT(most, 0u);
    EXPECT_TRUE(check_round_count(c.params, c.outputs, most, kMemory));
    const Status refused = check_round_count(c.params, c.outputs, most + 1, kMemory);
    ASSERT_FALSE(refused);
    // The message names most + 1 rounds, the trees per round (singular for 1), their least size,
    // and most itself.
    EXPECT_EQ(
        refused.error().display(),
        fmt::format("invalid parameter `num_boost_round`: {} rounds of {} {} hold at least {} bytes even as "
                    "one-leaf trees; this process may take at most 1000000 bytes, which hold at most {} rounds",
                    most + 1, c.trees, c.trees == 1 ? "tree" : "trees", least_model_bytes(most + 1, c.trees), most));
    // Confirms that the refused size really exceeds the budget.
    EXPECT_GT(least_model_bytes(most + 1, c.trees), kMemory);
  }
  // Unknown memory refuses nothing.
  EXPECT_TRUE(check_round_count(params({}), 1, std::uint64_t{1} << 62, 0));
}

// Output counts that fit the address space but not this process's memory
// are refused by the key that sets them before anything is sized by them:
// 2^40 classes once failed allocating their intercepts.
TEST(TrainingRefusals, OutputsThisProcessCannotHoldAreRefusedByTheirKey) {
  // Without a known usable memory there is no limit to exceed, so nothing would be refused.
  if (error::usable_memory() == 0) GTEST_SKIP() << "the memory of this machine is unknown";
  // 2^40 = 1099511627776 classes. This fits the address space but not any real process.
  const std::uint64_t classes = std::uint64_t{1} << 40;
  Request many{params({{"objective", "multi:softprob"}, {"num_class", classes}}), base()};
  const std::string refused = outcome(many);
  // The bytes are 2^40 outputs * 12 rows * 12 bytes = 158329674399744: 8 bytes of gradient pair
  // and 4 of margin per cell.
  EXPECT_TRUE(refused.starts_with("invalid parameter `num_class`: 1099511627776 outputs for 12 rows need "
                                  "158329674399744 bytes of gradient pairs and margins; this process may take at "
                                  "most "))
      << refused;
  // An evaluation set holds margins alone; a custom objective sets its outputs itself.
  auto loss = objective::CustomLoss::make(
      {.name = "wide",
       .default_metric = objective::DefaultMetric::plain("rmse"),
       .gradient_fn = [](std::span<const float>, std::span<const float>, objective::Weights, std::span<GradPair>) {},
       .n_outputs = classes});
  ASSERT_TRUE(loss);
  config::TrainingParams custom;
  custom.objective = objective::Objective::custom(std::shared_ptr<const objective::CustomLoss>(*loss));
  // With the last argument false, only margins are counted. One row gives 2^40 * 1 * 4 =
  // 4398046511104 bytes, as the expected text shows.
  const Status held = check_output_cells(custom, base(10, 1, 1), classes, false);
  ASSERT_FALSE(held);
  const std::string evals = held.error().display();
  EXPECT_TRUE(evals.starts_with("invalid parameter `objective`: 1099511627776 outputs for 1 rows need 4398046511104 "
                                "bytes of margins; this process may take at most "))
      << evals;
  // Three outputs on 12 rows fit with the last argument true.
  EXPECT_TRUE(check_output_cells(custom, base(), 3, true));
}

// Refusals that need only the request come before the intercepts are
// estimated (and before any binning): a loss whose intercept estimate is not
// finite still gets the tree-method refusal.
TEST(TrainingRefusals, RequestOnlyRefusalsComeBeforeIntercepts) {
  // The infinite base_margin makes the intercept estimate non-finite.
  auto loss = objective::CustomLoss::make(
      {.name = "no_intercept",
       .default_metric = objective::DefaultMetric::plain("rmse"),
       .gradient_fn =
           [](std::span<const float>, std::span<const float>, objective::Weights, std::span<GradPair> out) {
             // Zero gradient and unit hessian; only the intercept matters here.
             for (auto& g : out) g = {0.0f, 1.0f};
           },
       .base_margin = std::numeric_limits<float>::infinity()});
  ASSERT_TRUE(loss);
  config::TrainingParams p;
  p.objective = objective::Objective::custom(std::shared_ptr<const objective::CustomLoss>(*loss));
  Request plain{p, base()};
  // Without other faults, the request reaches the intercept estimate and fails there.
  EXPECT_EQ(outcome(plain), "invalid labels: estimated intercept is not finite ([inf]); check the labels");
  p.tree_method = config::TreeMethod::Exact;
  p.grow_policy = config::GrowPolicy::Lossguide;
  Request refused{p, base()};
  // Exact with lossguide is refused before the intercept is estimated, so the broken intercept is
  // never reached.
  EXPECT_EQ(outcome(refused), "invalid parameter `grow_policy`: `lossguide` growth requires `tree_method=hist`");
  p.tree_method = config::TreeMethod::Hist;
  // With hist, the same loss again fails on the intercept. This shows that the growth refusal, not
  // the loss, decided the previous request.
  Request accepted{p, base()};
  EXPECT_EQ(outcome(accepted), "invalid labels: estimated intercept is not finite ([inf]); check the labels");
}

// validate_training_data takes only parameters and the training matrix, so it can report label and
// parameter rules but never eval or early-stopping rules.
TEST(TrainingRefusals, TrainingDataAloneNeverReportsEvalOrStoppingErrors) {
  EXPECT_TRUE(validate_training_data(params({}), base()));
  EXPECT_EQ(validate_training_data(params({}), unlabelled()).error().display(),
            "invalid labels in dataset `dtrain`: missing; the objective needs labels");
  EXPECT_EQ(validate_training_data(params({{"tree_method", "exact"}, {"grow_policy", "lossguide"}}), base())
                .error()
                .display(),
            "invalid parameter `grow_policy`: `lossguide` growth requires `tree_method=hist`");
}

// A base margin of one value per row is accepted for any output count, as is
// one per row and output.
TEST(TrainingRefusals, BaseMarginOfRowsOrRowsTimesOutputs) {
  const auto p = params({{"objective", "multi:softprob"}, {"num_class", 3}});
  // With 3 classes on 12 rows, 12 is one margin per row and 36 is one per row and output; both
  // train.
  for (std::size_t len : {12, 36}) {
    Request q{p, margined(base(), len)};
    EXPECT_EQ(outcome(q), "trained") << len;
  }
}

TEST(TrainingRefusals, ValidatedModelGuard) {
  // Trained for two rounds, so valid best_iteration values must fall below 2.
  model::BoostedModel m = trained({}, base());
  EXPECT_TRUE(validate_trained_model(m));
  // Out of range for a two-iteration model.
  m.best_iteration = 7;
  EXPECT_EQ(validate_trained_model(m).error().display(),
            "model format error: training produced an invalid model: best_iteration 7 is out of range for 2 "
            "iterations");
}

}  // namespace
}  // namespace kelvara::training

namespace kelvara::training {
namespace {

// Row subsets are 32-bit row ids, so 2^32 training rows would wrap. The
// matrix is declared at that size without a buffer behind it: the check runs
// before anything reads the cells.
TEST(TrainingRefusals, TrainingMatrixOfTwoToThe32Rows) {
  // Declares kMaxTrainingRows rows and one column over empty dense storage. The expected text
  // shows this is 4294967296 = 2^32 rows.
  const data::DMatrix huge(kMaxTrainingRows, 1, data::DenseStorage{});
  const config::TrainingParams p = params({});
  // A single round; the row-count refusal must come before any cell is read.
  const auto r = Trainer(p, huge, 1).train();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "invalid dtrain: the training data has 4294967296 rows; training takes fewer than 4294967296 rows");
}

}  // namespace
}  // namespace kelvara::training
