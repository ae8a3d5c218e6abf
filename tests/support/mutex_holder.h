// Other processes that hold, or abandon, one of the add-on's cross-process
// mutexes (CPluginMutex), as another browser busy with the same file does.
// The child is this test program itself (see VELOXA_TEST_CHILD).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/process.h"
#include "support/test_support.h"

namespace veloxa::testing {

// Usage:
//   MutexHolder holder;
//   ASSERT_TRUE(holder.Hold(PLUGIN_MUTEX_SETTINGS_FILE, PLUGIN_MUTEX_BASE_SETTINGS_FILE));
//   ...  // this process now finds the mutex busy
//   ASSERT_TRUE(holder.Release());
class MutexHolder {
 public:
  MutexHolder() = default;
  // Lets a child that still holds the mutex go and waits for it to end.
  ~MutexHolder();
  MutexHolder(const MutexHolder&) = delete;
  MutexHolder& operator=(const MutexHolder&) = delete;

  // Starts a child process that takes the mutex of `suffix` (with the error
  // base `error_base`) and returns once it holds it. Call once.
  ::testing::AssertionResult Hold(const std::wstring& suffix, int32_t error_base);
  // Lets the child give the mutex up and waits until it ended with code 0.
  ::testing::AssertionResult Release();

 private:
  TempFolder signals_;
  platform::ChildProcess child_;
  bool started_ = false;
  bool released_ = false;
};

// Runs a child process that takes the mutex of `suffix` and ends without
// giving it up, as a browser that crashed while writing. Succeeds once the
// child ended with code 0 (it held the mutex).
::testing::AssertionResult AbandonMutexInChild(const std::wstring& suffix, int32_t error_base);

}  // namespace veloxa::testing
