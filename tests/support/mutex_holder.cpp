#include "support/mutex_holder.h"

#include <string>
#include <vector>

#include "persistence/plugin_mutex.h"
#include "platform/files.h"

namespace veloxa::testing {
namespace {

// How long a child holds the mutex at most when its parent never lets it go.
constexpr uint32_t kLongestHoldMs = 120000;
// How long the parent waits for a child to end.
constexpr uint32_t kChildEndMs = 30000;

int32_t ErrorBase(const std::wstring& text) {
  return static_cast<int32_t>(std::stol(text));
}

::testing::AssertionResult EndedWithZero(platform::ChildProcess* child, const char* what) {
  uint32_t exit_code = 99;
  if (!child->Wait(kChildEndMs, &exit_code)) {
    return ::testing::AssertionFailure() << what << ": the child did not end";
  }
  if (exit_code != 0) {
    return ::testing::AssertionFailure() << what << ": the child ended with " << exit_code;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

// Holds the mutex of args[0] (error base args[1]), creates the file args[2]
// once it does, and gives it up when the file args[3] appears.
VELOXA_TEST_CHILD(hold_plugin_mutex) {
  CPluginMutex mutex(args.at(0), ErrorBase(args.at(1)));
  if (!mutex.IsLocked()) return 1;
  if (platform::WriteWholeFile(args.at(2), "held") != 0) return 2;
  return WaitForFile(args.at(3), kLongestHoldMs) ? 0 : 3;
}

// Takes the mutex of args[0] (error base args[1]) and ends without giving it
// up.
VELOXA_TEST_CHILD(abandon_plugin_mutex) {
  auto* mutex = new CPluginMutex(args.at(0), ErrorBase(args.at(1)));  // never released
  return mutex->IsLocked() ? 0 : 1;
}

MutexHolder::~MutexHolder() {
  if (started_ && !released_) {
    platform::WriteWholeFile(signals_.File(L"release"), "");
    uint32_t exit_code = 0;
    child_.Wait(kChildEndMs, &exit_code);
  }
}

::testing::AssertionResult MutexHolder::Hold(const std::wstring& suffix, int32_t error_base) {
  const uint32_t error = StartChild(
      "hold_plugin_mutex",
      {suffix, std::to_wstring(error_base), signals_.File(L"held"), signals_.File(L"release")},
      &child_);
  if (error != 0) {
    return ::testing::AssertionFailure() << "the child did not start (error " << error << ")";
  }
  started_ = true;
  if (!WaitForFile(signals_.File(L"held"))) {
    return ::testing::AssertionFailure() << "the child never held the mutex";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult MutexHolder::Release() {
  if (!started_) return ::testing::AssertionFailure() << "no child holds the mutex";
  released_ = true;
  const uint32_t error = platform::WriteWholeFile(signals_.File(L"release"), "");
  if (error != 0) {
    return ::testing::AssertionFailure() << "the child could not be told (error " << error << ")";
  }
  return EndedWithZero(&child_, "releasing the mutex");
}

::testing::AssertionResult AbandonMutexInChild(const std::wstring& suffix, int32_t error_base) {
  platform::ChildProcess child;
  const uint32_t error =
      StartChild("abandon_plugin_mutex", {suffix, std::to_wstring(error_base)}, &child);
  if (error != 0) {
    return ::testing::AssertionFailure() << "the child did not start (error " << error << ")";
  }
  return EndedWithZero(&child, "abandoning the mutex");
}

}  // namespace veloxa::testing
