/*
 * Runs real downloads from a local HTTP server into a temporary folder and checks the result code,
 * the bytes of the target file, the progress calls and what is left in the folder. Successful
 * downloads must replace the target exactly. Failed, cancelled, timed out or oversized ones must
 * leave an older target untouched and no other file beside it. The fixture's Download() records
 * progress in calls_, which the tests then inspect, while tests that need no record or pass their
 * own limits call DownloadUrlToFile() directly.
 */
#include "platform/download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/network_limits.h"
#include "platform/system.h"
#include "platform/text.h"
#include "support/http_server.h"
#include "support/test_support.h"

namespace veloxa::platform {
namespace {

using testing::ClosedLocalPort;
using testing::HttpResponse;
using testing::LocalHttpServer;
using testing::TempFolder;

struct ProgressCall {
  uint64_t received;
  uint64_t total;
  uint32_t thread;
};

// A body of every byte value, zero bytes and line ends included, so that any
// text-mode conversion shows.
std::string MakeBody(size_t size) {
  std::string body(size, '\0');
  // Since 7 is odd, each full block of 256 bytes holds every value once, and i / 256 shifts each
  // block by one: byte 0 is 0, byte 256 is 1. A lost or repeated block therefore shows up too, as
  // the pattern only repeats after 65536 bytes.
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return body;
}

class DownloadTest : public ::testing::Test {
 protected:
  // The local server is never reached through a proxy of the environment
  // (libcurl honours no_proxy; the Wine runner removes the proxy variables).
  DownloadTest() : old_no_proxy_(GetEnvironmentValue(L"no_proxy")) {
    SetEnvironmentValue(L"no_proxy", L"127.0.0.1,localhost");
  }
  ~DownloadTest() override { SetEnvironmentValue(L"no_proxy", old_no_proxy_); }

  // Downloads into the target, recording the progress calls; `cancel_after`
  // is the number of calls answered true before one answers false.
  uint32_t Download(const std::wstring& url, int cancel_after = -1) {
    // The call is recorded before the answer is worked out, so the size already includes it. With
    // cancel_after 1 the first call gives 1 <= 1 and goes on, the second gives 2 <= 1 and stops. A
    // negative value never cancels.
    return DownloadUrlToFile(url, target_, [this, cancel_after](uint64_t received, uint64_t total) {
      calls_.push_back({received, total, CurrentThreadId()});
      return cancel_after < 0 || static_cast<int>(calls_.size()) <= cancel_after;
    });
  }

  std::string Target() const {
    std::string bytes;
    EXPECT_EQ(ReadWholeFile(target_, &bytes), 0u);
    return bytes;
  }

  // The names in the folder: a download leaves nothing but its target.
  std::vector<std::string> FolderContents() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
      names.push_back(entry.path().filename().u8string());
    }
    return names;
  }

  // Checks the recorded calls as a series: the same total in each, all made on the thread that
  // started the download, and a received count that may repeat but not fall. Only the last call
  // has to reach the full size.
  void ExpectGrowingProgress(uint64_t size, uint64_t total) const {
    ASSERT_FALSE(calls_.empty());
    for (size_t i = 0; i < calls_.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(calls_[i].total, total);
      EXPECT_EQ(calls_[i].thread, CurrentThreadId());
      if (i > 0) {
        EXPECT_GE(calls_[i].received, calls_[i - 1].received);
      }
    }
    EXPECT_EQ(calls_.back().received, size);
  }

  // Initialised before the constructor body overwrites the variable, so it holds the value the
  // destructor puts back.
  const std::wstring old_no_proxy_;
  TempFolder folder_;
  // Built from folder_, so it has to stay declared after it.
  const std::wstring target_ = folder_.File(L"list.txt");
  LocalHttpServer server_;
  std::vector<ProgressCall> calls_;
};

TEST_F(DownloadTest, ListArrivesByteExactWithProgress) {
  const std::string body = MakeBody(300000);
  // 300000 bytes in pieces of 32768 make ten pieces with pauses between them, which gives progress
  // several chances to be reported before the end.
  server_.Serve("/list.txt", HttpResponse(200, body).Slow(32768, 5));
  ASSERT_EQ(WriteWholeFile(target_, "an older list"), 0u);

  ASSERT_EQ(Download(server_.Url("/list.txt")), kDownloadOk);
  // Comparing inside EXPECT_TRUE keeps a failure from printing both binary bodies in full.
  EXPECT_TRUE(Target() == body) << "the body arrived changed";
  ExpectGrowingProgress(body.size(), body.size());
  EXPECT_GT(calls_.size(), 2u) << "progress is reported while data arrives";
  EXPECT_EQ(FolderContents(), std::vector<std::string>{"list.txt"});
  const auto requests = server_.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/list.txt");
}

TEST_F(DownloadTest, BodyWithoutLengthArrivesWholeWithTotalZero) {
  const std::string body = MakeBody(100000);
  server_.Serve("/nolength.txt", HttpResponse(200, body, /*send_length=*/false).Slow(16384, 5));

  ASSERT_EQ(Download(server_.Url("/nolength.txt")), kDownloadOk);
  EXPECT_TRUE(Target() == body) << "the body arrived changed";
  // Without a length from the server the total is unknown and is reported as 0 in every call, even
  // the last one.
  ExpectGrowingProgress(body.size(), 0);
}

TEST_F(DownloadTest, FollowsRedirection) {
  server_.Serve("/old.txt", HttpResponse(302).Header("Location", "/new.txt"));
  server_.Serve("/new.txt", {200, "moved list\n"});

  ASSERT_EQ(DownloadUrlToFile(server_.Url("/old.txt"), target_), kDownloadOk);
  EXPECT_EQ(Target(), "moved list\n");
}

// Every failure leaves the target as it was and no temporary file behind.
TEST_F(DownloadTest, FailuresKeepTheOldFile) {
  server_.Serve("/error.txt", {500, "server error page\n"});
  server_.Serve("/forbidden.txt", {403, "forbidden\n"});
  server_.Serve("/empty-404.txt", {404, ""});
  server_.Serve("/nolength-404.txt", {404, "not here\n", /*send_length=*/false});
  const std::wstring refused =
      L"http://127.0.0.1:" + std::to_wstring(ClosedLocalPort()) + L"/list.txt";
  struct Case {
    const char* what;
    std::wstring url;
    uint32_t expected;
  } const kCases[] = {
      {"unknown path: 404 with a body", server_.Url("/missing.txt"), kDownloadResourceNotFound},
      {"404 without a body", server_.Url("/empty-404.txt"), kDownloadResourceNotFound},
      {"404 without a length", server_.Url("/nolength-404.txt"), kDownloadResourceNotFound},
      {"403", server_.Url("/forbidden.txt"), kDownloadFailure},
      {"500", server_.Url("/error.txt"), kDownloadFailure},
      // Wine's urlmon does not tell these from other failures.
      {"refused connection", refused, kDownloadFailure},
      {"unresolvable host", L"http://veloxa-test.invalid/list.txt", kDownloadFailure},
      {"not a web address", L"file:///etc/hosts", kDownloadFailure},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Written anew for each case, so that damage done by one failure can't make the next case fail
    // as well.
    ASSERT_EQ(WriteWholeFile(target_, "the old list"), 0u);
    const uint32_t result = Download(c.url);
    EXPECT_EQ(result, c.expected) << std::hex << result;
    EXPECT_EQ(Target(), "the old list");
    EXPECT_EQ(FolderContents(), std::vector<std::string>{"list.txt"});
  }
}

TEST_F(DownloadTest, CancelFromProgressLeavesNoPartialFile) {
  // One mebibyte in pieces of 16384 is 64 pieces at 10 ms, so the body is still arriving when the
  // second progress call says stop.
  server_.Serve("/big.txt", HttpResponse(200, MakeBody(1 << 20)).Slow(16384, 10));
  for (const bool had_old_file : {true, false}) {
    SCOPED_TRACE(had_old_file ? "replacing a file" : "no file before");
    // Download() counts the calls by the size of calls_. With the two calls of the first pass
    // still in it, the second pass would be cancelled at its first call.
    calls_.clear();
    if (had_old_file) {
      ASSERT_EQ(WriteWholeFile(target_, "the old list"), 0u);
    } else {
      RemoveFile(target_);
    }
    EXPECT_EQ(Download(server_.Url("/big.txt"), /*cancel_after=*/1), kDownloadAborted);
    EXPECT_EQ(calls_.size(), 2u) << "no progress after the callback said stop";
    if (had_old_file) {
      EXPECT_EQ(Target(), "the old list");
      EXPECT_EQ(FolderContents(), std::vector<std::string>{"list.txt"});
    } else {
      EXPECT_EQ(FolderContents(), std::vector<std::string>{});
    }
  }
}

// A list host that dribbled one byte every half second held the download for
// as long as it liked, and one that sent an endless body filled the disk.
TEST_F(DownloadTest, ADownloadEndsAtItsDeadlineItsSizeLimitOrItsStop) {
  // 40 bytes at 500 ms: the server needs 20 seconds for the whole body.
  server_.Serve("/dribble.txt", HttpResponse(200, std::string(40, 'a')).Slow(1, 500));
  // The body alone is 65536 bytes, a sixteenth of the 1 << 20 limit used below, so only the
  // endless sending can take the download over it.
  server_.Serve("/endless.txt", HttpResponse(200, MakeBody(65536)).Endless());
  // Says how the stop flag reaches the download: not at all, through the limits passed to the
  // call, or through a StopScope in force on the calling thread.
  enum class Stop { kNone, kOwn, kThreadScope };
  struct Case {
    const char* what;
    const char* path;
    NetworkLimits limits;
    Stop stop;
    uint32_t expected;
  } const kCases[] = {
      {"dribble past the deadline",
       "/dribble.txt",
       {1500, 1 << 20},
       Stop::kNone,
       kDownloadTimedOut},
      {"endless body", "/endless.txt", {60000, 1 << 20}, Stop::kNone, kDownloadTooLarge},
      {"endless list", "/endless.txt", kFilterListLimits, Stop::kNone, kDownloadTooLarge},
      {"stop of the download", "/dribble.txt", {60000, 1 << 20}, Stop::kOwn, kDownloadAborted},
      {"stop of the thread",
       "/dribble.txt",
       {60000, 1 << 20},
       Stop::kThreadScope,
       kDownloadAborted},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(WriteWholeFile(target_, "the old list"), 0u);
    std::atomic<bool> stop{false};
    // A copy, because the cases are const and the flag it may point to lives only for this pass.
    NetworkLimits limits = c.limits;
    if (c.stop == Stop::kOwn) limits.stop = &stop;
    // Cases of the other kinds pass null here, so they can't end through the thread's scope. The
    // flag is declared earlier and so outlives the scope.
    const StopScope scope(c.stop == Stop::kThreadScope ? &stop : nullptr);
    std::thread stopper;
    if (c.stop != Stop::kNone) {
      stopper = std::thread([&stop] {
        // At one byte every 500 ms only a few of the 40 bytes have been sent after 1200 ms, so the
        // stop arrives in the middle of the body.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        stop = true;
      });
    }
    const auto start = std::chrono::steady_clock::now();
    const uint32_t result = DownloadUrlToFile(server_.Url(c.path), target_, {}, limits);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // Joined before any check, since the thread writes to the local flag and destroying a
    // std::thread that is still joinable ends the program. For the same reason no ASSERT, which
    // would return early, may stand between its start and this line.
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(result, c.expected) << std::hex << result;
    std::printf("[ figures  ] %s: ended after %lld ms\n", c.what,
                static_cast<long long>(took.count()));
    // The whole body would take about 20 seconds, so ending within 10 proves that the deadline or
    // the stop cut it short. The endless cases end by size and have no time bound here.
    if (std::string(c.path) == "/dribble.txt") {
      EXPECT_LT(took.count(), 10000) << "the server had not finished sending";
    }
    EXPECT_EQ(Target(), "the old list");
    EXPECT_EQ(FolderContents(), std::vector<std::string>{"list.txt"});
  }
}

}  // namespace
}  // namespace veloxa::platform
