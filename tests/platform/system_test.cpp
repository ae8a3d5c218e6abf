/*
 * Checks process and thread ids, the clock, the date, the system version, the executable's path
 * and environment variables on the running machine. Expected values come from a second source,
 * such as the C library's time, or are loose bounds where the machine decides. The tests share no
 * state of their own.
 */
#include "platform/system.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "platform/text.h"

namespace veloxa::platform {
namespace {

TEST(SystemTest, ProcessAndThreadIds) {
  EXPECT_NE(CurrentProcessId(), 0u);
  EXPECT_EQ(CurrentProcessId(), CurrentProcessId());
  const uint32_t main_thread = CurrentThreadId();
  // Starting from the main thread's id makes the test fail if the new thread stores nothing.
  uint32_t other_thread = main_thread;
  std::thread([&] { other_thread = CurrentThreadId(); }).join();
  EXPECT_NE(other_thread, main_thread);
}

TEST(SystemTest, TickCountAdvances) {
  const uint64_t start = TickCount();
  SleepMilliseconds(60);
  const uint64_t elapsed = TickCount() - start;
  // Coarse timers (Wine's among them) may count a little short.
  EXPECT_GE(elapsed, 30u);
  EXPECT_LT(elapsed, 5000u);
}

TEST(SystemTest, UtcDateIsToday) {
  const Date before = CurrentUtcDate();
  const std::time_t now = std::time(nullptr);
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions in the comparison below.
  const std::tm* parts = std::gmtime(&now);
  const Date after = CurrentUtcDate();
  // Midnight may pass between the calls; one of them matches.
  auto matches = [&](const Date& d) {
    return d.year == parts->tm_year + 1900 && d.month == parts->tm_mon + 1 &&
           d.day == parts->tm_mday;
  };
  EXPECT_TRUE(matches(before) || matches(after));
}

TEST(SystemTest, OsVersionAndExecutable) {
  const OsVersion version = GetOsVersion();
#ifdef _WIN32
  EXPECT_GE(version.major, 5u);
  const std::wstring expected_tail = L"platform_tests.exe";
#else
  EXPECT_GE(version.major, 2u);
  const std::wstring expected_tail = L"platform_tests";
#endif
  const std::wstring path = ExecutablePath();
  // A path shorter than the tail would make the unsigned subtraction below wrap.
  ASSERT_GE(path.size(), expected_tail.size());
  EXPECT_EQ(AsciiLower(path.substr(path.size() - expected_tail.size())), expected_tail)
      << WideToUtf8(path);
}

TEST(SystemTest, EnvironmentSetReadAndRemove) {
  SetEnvironmentValue(L"VELOXA_TEST_VALUE", L"caf\u00e9 42");
  EXPECT_EQ(GetEnvironmentValue(L"VELOXA_TEST_VALUE"), L"caf\u00e9 42");
  // Setting an empty value is how a variable is removed; reading it then gives an empty string.
  SetEnvironmentValue(L"VELOXA_TEST_VALUE", L"");
  EXPECT_EQ(GetEnvironmentValue(L"VELOXA_TEST_VALUE"), L"");
}

}  // namespace
}  // namespace veloxa::platform
