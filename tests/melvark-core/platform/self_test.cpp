#include "melvark-core/platform/self.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

namespace melvark::platform {
namespace {

TEST(OwnFile, InAProgramIsTheProgramItself) {
  // The engine library is linked into this test program, so the program holds our code.
  const std::optional<std::filesystem::path> own = own_file();
  ASSERT_TRUE(own.has_value());
  EXPECT_TRUE(own->is_absolute());
  EXPECT_EQ(*own, std::filesystem::read_symlink("/proc/self/exe"));
}

TEST(FileHolding, NamesTheSharedObjectAndNotTheProgram) {
  // What a plug-in sees from inside a host: code in a shared object is named by that object.
  const void* in_libc = ::dlsym(RTLD_DEFAULT, "getpid");
  ASSERT_NE(in_libc, nullptr);
  const std::optional<std::filesystem::path> libc = file_holding(in_libc);
  ASSERT_TRUE(libc.has_value());
  EXPECT_EQ(libc->filename().string().rfind("libc.so", 0), 0u) << *libc;
  EXPECT_NE(*libc, std::filesystem::read_symlink("/proc/self/exe"));

  // Nothing loaded lives on the stack or at address zero.
  int on_stack = 0;
  EXPECT_FALSE(file_holding(&on_stack).has_value());
  EXPECT_FALSE(file_holding(nullptr).has_value());
}

}  // namespace
}  // namespace melvark::platform
