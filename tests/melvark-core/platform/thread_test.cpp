#include "melvark-core/platform/thread.h"

#include <pthread.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace melvark::platform {
namespace {

// The name the system holds for a thread that named itself `name`.
std::string name_seen(std::string_view name) {
  std::string seen;
  std::thread t([&] {
    set_thread_name(name);
    char buffer[64] = {};
    if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) == 0) seen = buffer;
  });
  t.join();
  return seen;
}

TEST(SetThreadName, KeepsTheFirst15Bytes) {
  struct Case {
    std::string_view name;
    std::string seen;
  };
  const Case cases[] = {
      {"melvark layer 0", "melvark layer 0"},  // exactly 15 bytes
      {"melvark layer 12", "melvark layer 1"},
      {"a much longer name than fits", "a much longer n"},
      {"short", "short"},
      {std::string_view("cut here|not this", 8), "cut here"},  // a view, not zero-terminated
  };
  for (const Case& c : cases) EXPECT_EQ(name_seen(c.name), c.seen) << c.name;
}

}  // namespace
}  // namespace melvark::platform
