/*
 * Runs small standard programs to check how a child's end is told to the caller. Waiting calls
 * give the exit code in their result, and launch() hands it to a callback later. A program that
 * cannot start is an error, while one that ends with a nonzero code is still a successful run.
 */
#include "melvark/platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace melvark::platform {
namespace {

TEST(Run, GivesTheExitCode) {
  struct Case {
    std::vector<std::string> argv;
    int code;
  };
  // In the kill case $$ is the shell's own process number, so the program dies of signal 15 and
  // the code is 128 + 15 = 143.
  const Case cases[] = {
      {{"true"}, 0},
      {{"false"}, 1},
      {{"sh", "-c", "exit 7"}, 7},
      {{"sh", "-c", "kill -TERM $$"}, 128 + 15},
      // The argument vector reaches the program word for word, with no shell in between.
      {{"test", "a b;c", "=", "a b;c"}, 0},
      {{"test", "$HOME", "=", "$HOME"}, 0},
  };
  for (const Case& c : cases) {
    Result<int> r = run(c.argv);
    ASSERT_TRUE(r.ok()) << c.argv[0];
    EXPECT_EQ(*r, c.code) << c.argv.back();
  }
}

TEST(Run, AMissingProgramCannotStart) {
  Result<int> r = run({"melvark-no-such-program"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cannot start melvark-no-such-program: No such file or directory");
  EXPECT_FALSE(run({}).ok());
  EXPECT_FALSE(launch({"melvark-no-such-program"}).ok());
}

TEST(Run, CollectsStandardErrorWhenAsked) {
  Result<Finished> r = run_capturing_errors({"sh", "-c", "echo out; echo 'no display' >&2; exit 1"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->code, 1);
  EXPECT_EQ(r->error_output, "no display\n");
  EXPECT_FALSE(run_capturing_errors({"melvark-no-such-program"}).ok());
}

TEST(Launch, ReportsTheExitCodeWhenTheProgramEnds) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> codes;
  for (const char* script : {"exit 0", "sleep 0.2; exit 3"}) {
    ASSERT_TRUE(launch({"sh", "-c", script}, [&](int code) {
                  std::lock_guard lock(m);
                  codes.push_back(code);
                  // Notified with the lock held, so the test cannot wake, return and destroy cv
                  // while this call still uses it.
                  cv.notify_all();
                }).ok());
  }
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return codes.size() == 2; }));
  // The second program starts without waiting for the first to end, so no order is promised.
  EXPECT_THAT(codes, ::testing::UnorderedElementsAre(0, 3));
}

TEST(OnPath, FindsExecutablesOnly) {
  EXPECT_TRUE(on_path("sh"));
  EXPECT_TRUE(on_path("/bin/sh"));
  EXPECT_FALSE(on_path("melvark-no-such-program"));
  // An existing file without execute permission does not count.
  EXPECT_FALSE(on_path("/etc/passwd"));
  EXPECT_FALSE(on_path(""));
}

}  // namespace
}  // namespace melvark::platform
