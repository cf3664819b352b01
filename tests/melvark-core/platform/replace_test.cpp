#include "melvark-core/platform/replace.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "test_util.h"

namespace melvark::platform {
namespace {

using testing::TempDir;

std::span<const std::byte> bytes_of(const std::string& text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

std::string text_of(const std::filesystem::path& file) {
  const std::vector<uint8_t> b = testing::read_file(file.string());
  return std::string(b.begin(), b.end());
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

unsigned mode_of(const std::filesystem::path& file) {
  struct stat st {};
  ::stat(file.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(PartPath, BesideTheTargetAndNeverTheSameTwice) {
  const std::string a = part_path("/some/folder/x.wav");
  const std::string b = part_path("/some/folder/x.wav");
  EXPECT_NE(a, b);
  const std::regex form("/some/folder/x\\.wav\\." + std::to_string(::getpid()) + "-[0-9]+\\.part");
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
}

TEST(WriteReplacing, ReplacesWholeWithTheModeOfEachKind) {
  TempDir dir;
  const mode_t old_mask = ::umask(022);
  struct Case {
    PartFile how;
    unsigned mode;
  };
  for (const Case c : {Case{PartFile::kOrdinary, 0644}, Case{PartFile::kExclusive, 0600}}) {
    const auto target = dir.path() / "t.bin";
    std::filesystem::remove(target);
    for (const std::string text : {"first", "", "third and longer"}) {
      Status s = write_replacing(target, dir.path() / "t.part", bytes_of(text), c.how);
      ASSERT_TRUE(s.ok()) << s.error();
      EXPECT_EQ(text_of(target), text);
      EXPECT_EQ(mode_of(target), c.mode);
      EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"t.bin"});
    }
  }
  ::umask(old_mask);
}

TEST(WriteReplacing, AnExclusivePartNeverWritesThroughWhatIsThere) {
  TempDir dir;
  const auto target = dir.path() / "cache.bin";
  const auto part = dir.path() / "cache.tmp";
  const auto victim = dir.path() / "victim";
  std::ofstream(victim) << "keep me";
  std::ofstream(target) << "old";

  for (bool as_link : {true, false}) {
    std::filesystem::remove(part);
    if (as_link) {
      std::filesystem::create_symlink(victim, part);
    } else {
      std::ofstream(part) << "someone else's";
    }
    Status s = write_replacing(target, part, bytes_of("new"), PartFile::kExclusive);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "File exists");
    EXPECT_EQ(text_of(victim), "keep me");
    EXPECT_EQ(text_of(target), "old");
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(part)));  // not ours
  }

  // An ordinary part file left by an earlier crash is simply written over.
  std::filesystem::remove(part);
  std::ofstream(part) << "stale and longer than the new text";
  ASSERT_TRUE(write_replacing(target, part, bytes_of("new"), PartFile::kOrdinary).ok());
  EXPECT_EQ(text_of(target), "new");
}

// Writes fail with "File too large" beyond `bytes` while this lives (root ignores permissions,
// so this is how a test makes a write fail half-way).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_signal_);
  }

 private:
  rlimit old_{};
  void (*old_signal_)(int) = nullptr;
};

TEST(WriteReplacing, FailuresGiveTheSystemsTextAndLeaveNoPart) {
  TempDir dir;
  const auto target = dir.path() / "t.json";
  std::ofstream(target) << "old";
  const std::string large(100000, 'x');
  for (PartFile how : {PartFile::kOrdinary, PartFile::kExclusive}) {
    {
      FileSizeLimit limit(4096);
      Status s = write_replacing(target, dir.path() / "t.part", bytes_of(large), how);
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), "File too large");
    }
    EXPECT_EQ(text_of(target), "old");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"t.json"});

    // A folder in the target's place cannot be replaced: the part file goes.
    std::filesystem::create_directory(dir.path() / "folder");
    Status s = write_replacing(dir.path() / "folder", dir.path() / "f.part", bytes_of("x"), how);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Is a directory");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"t.json", "folder"}));
    std::filesystem::remove(dir.path() / "folder");

    Status missing = write_replacing(dir.path() / "no/such/t", dir.path() / "no/such/t.part",
                                     bytes_of("x"), how);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory");
  }
}

TEST(ReplaceWith, RenamesOrRemovesThePart) {
  TempDir dir;
  const auto part = dir.path() / "a.part";
  std::ofstream(part) << "new";
  ASSERT_TRUE(replace_with(part, dir.path() / "a").ok());
  EXPECT_EQ(text_of(dir.path() / "a"), "new");

  std::ofstream(part) << "new";
  Status s = replace_with(part, dir.path() / "no/such/a");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "No such file or directory");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"a"});
}

}  // namespace
}  // namespace melvark::platform
