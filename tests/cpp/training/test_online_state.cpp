// The lock of an online model's state: only ever tried, poisoned by a fault
// while held, and a row count that readers on other threads see change only
// when an update commits. Run under TSan to check the unlocked reads; oneTBB
// is not instrumented, so reports from inside its tasks need `race:libtbb.so`
// suppressed.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "online_fixtures.hpp"
#include "online_state.hpp"

namespace kelvara::python::online {
namespace {

using training::online::testing::online;
using training::online::testing::params;
using training::online::testing::rows_of;

State make_state() {
  return State(online(params({{"max_depth", 2}}), rows_of(50, 3, 1), 2, training::online::OnlineParams::exact()));
}

TEST(OnlineState, HeldStateRefusesEveryOtherAttemptAndAFaultPoisonsIt) {
  State state = make_state();
  {
    auto held = state.try_hold();
    ASSERT_TRUE(held);
    // The holder's own thread is refused as well (an update's callback).
    EXPECT_EQ(state.try_hold().error(), Refusal::Busy);
    std::thread other([&] { EXPECT_EQ(state.try_hold().error(), Refusal::Busy); });
    other.join();
  }
  EXPECT_TRUE(state.try_hold());
  try {
    auto held = state.try_hold();
    throw std::logic_error("fault while holding the state");
  } catch (const std::logic_error&) {
  }
  EXPECT_EQ(state.try_hold().error(), Refusal::Poisoned);
  EXPECT_EQ(state.try_hold().error(), Refusal::Poisoned);
  EXPECT_EQ(state.num_row(), 50u);
}

TEST(OnlineState, ReadersSeeTheRowCountOfACommittedUpdateOnly) {
  State state = make_state();
  std::atomic<bool> done{false};
  std::vector<std::uint64_t> seen;
  std::thread reader([&] {
    while (!done.load()) {
      seen.push_back(state.num_row());
      if (auto held = state.try_hold()) seen.push_back(held->model().data().n_rows());
    }
  });
  const data::DMatrix added = rows_of(1, 3, 2);
  for (int i = 0; i < 20; ++i) {
    for (;;) {
      auto held = state.try_hold();
      if (!held) continue;
      training::RoundHook hook = training::online::testing::go_on();
      training::online::CommitGate gate = training::online::testing::gate(training::online::GateAnswer::Commit);
      ASSERT_TRUE(held->model().update_with_commit(&added, {}, hook, gate));
      held->publish_num_row();
      break;
    }
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(state.num_row(), 70u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  for (const std::uint64_t n : seen) EXPECT_TRUE(n >= 50 && n <= 70) << n;
}

}  // namespace
}  // namespace kelvara::python::online
