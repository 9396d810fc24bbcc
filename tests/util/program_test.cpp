// Process set-up shared by every program: abseil's lock-order tracking is
// off unless asked for. Each case runs in a child process, since the mode is
// process-wide and set once.
#include <cstdlib>

#include <absl/synchronization/mutex.h>
#include <gtest/gtest.h>

#include "util/errors.hpp"
#include "util/program.hpp"

using namespace meterops;

namespace {

// Takes two mutexes in one order, then in the other: no thread ever waits,
// but a lock-order graph sees a cycle.
void invert_lock_order() {
  absl::Mutex a, b;
  {
    absl::MutexLock la(&a);
    absl::MutexLock lb(&b);
  }
  {
    absl::MutexLock lb(&b);
    absl::MutexLock la(&a);
  }
}

int prepared_then_inverted(const char* setting) {
  if (setting) {
    setenv("MEDIATOR_DEBUG_DEADLOCKS", setting, 1);
  } else {
    unsetenv("MEDIATOR_DEBUG_DEADLOCKS");
  }
  util::prepare_process();
  invert_lock_order();
  return 0;
}

}  // namespace

TEST(ProcessSetUp, LockOrderInversionIsNotTrackedByDefault) {
  unsetenv("MEDIATOR_DEBUG_DEADLOCKS");
  if (util::deadlock_detection_kept()) GTEST_SKIP() << "sanitizer builds keep deadlock detection";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* setting : {static_cast<const char*>(nullptr), "0", "false", ""}) {
    SCOPED_TRACE(setting ? setting : "(unset)");
    EXPECT_EXIT(std::exit(prepared_then_inverted(setting)), ::testing::ExitedWithCode(0), "");
  }
}

TEST(ProcessSetUp, DebugSettingKeepsDeadlockDetection) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("MEDIATOR_DEBUG_DEADLOCKS", "1", 1);
  EXPECT_TRUE(util::deadlock_detection_kept());
  unsetenv("MEDIATOR_DEBUG_DEADLOCKS");
  // Debian's abseil reports the inverted order and aborts.
  EXPECT_DEATH(prepared_then_inverted("1"), "[Dd]eadlock");
}

TEST(ProcessSetUp, MalformedDebugSettingNamesTheVariable) {
  setenv("MEDIATOR_DEBUG_DEADLOCKS", "sometimes", 1);
  try {
    util::deadlock_detection_kept();
    ADD_FAILURE() << "accepted 'sometimes'";
  } catch (const util::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("MEDIATOR_DEBUG_DEADLOCKS"), std::string::npos) << e.what();
  }
  unsetenv("MEDIATOR_DEBUG_DEADLOCKS");
}
