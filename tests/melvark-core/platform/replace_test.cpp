/*
 * Exercises how a file is replaced whole: new bytes go into a part file beside the target, which
 * is then renamed over it, so a failed write leaves the old content standing. The tests follow
 * that path from naming the part file, through writing, renaming and failing, to clearing parts
 * left by processes that have ended or been interrupted. They work on real files in a fresh
 * temporary folder and judge results mostly by the names and bytes left there. Some tests change
 * state that belongs to the whole process, such as the umask, the file size limit, a signal action
 * or the current folder, and put it back or do so in a forked child.
 */
#include "melvark-core/platform/replace.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test_util.h"

namespace melvark::platform {
namespace {

using testing::TempDir;

// A view, not a copy: the string must outlive its use. A temporary passed inside a call is fine,
// since it lives until the whole expression ends.
std::span<const std::byte> bytes_of(const std::string& text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

std::string text_of(const std::filesystem::path& file) {
  const std::vector<uint8_t> b = testing::read_file(file.string());
  return std::string(b.begin(), b.end());
}

// Lists one level only, folders and links included. A set makes the comparison independent of the
// order in which the system returns entries, and a leftover part file shows up as an extra name.
std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

// Follows links, and keeps just the nine permission bits: a regular file's 0100644 becomes 0644.
unsigned mode_of(const std::filesystem::path& file) {
  struct stat st {};
  ::stat(file.c_str(), &st);
  return st.st_mode & 0777;
}

// Both calls share target and process, so the number after the process id is the one place where
// the two names can differ.
TEST(PartPath, BesideTheTargetAndNeverTheSameTwice) {
  const std::string a = part_path("/some/folder/x.wav");
  const std::string b = part_path("/some/folder/x.wav");
  EXPECT_NE(a, b);
  // The dot in the target name is escaped, and regex_match must cover the whole string, so extra
  // text before or after the form fails too.
  const std::regex form("/some/folder/x\\.wav\\." + std::to_string(::getpid()) + "-[0-9]+\\.part");
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
}

// Declared ahead because the next test needs it before its definition further down.
pid_t dead_pid();

TEST(PartPath, ALongNameIsCutSoThePartFileFits) {
  const std::string folder = "/some/folder/";
  const std::string accented = "\xC3\xA9";  // one character, two bytes
  struct Case {
    std::string name;
    std::string stem;
  };
  // The two accented cases sit on either side of the limit. With one byte left, the two-byte
  // character would overrun by one, so it is dropped whole and the stem ends one byte short. With
  // two bytes left it fits exactly and just the "x" goes.
  const Case cases[] = {
      {std::string(kLongestPartStem, 'a'), std::string(kLongestPartStem, 'a')},
      {std::string(255, 'b'), std::string(kLongestPartStem, 'b')},
      // A character is never cut in two.
      {std::string(kLongestPartStem - 1, 'c') + accented + "x",
       std::string(kLongestPartStem - 1, 'c')},
      {std::string(kLongestPartStem - 2, 'd') + accented + "x",
       std::string(kLongestPartStem - 2, 'd') + accented},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(part_stem(c.name), c.stem) << c.name.size();
    const std::string part = part_path(folder + c.name);
    // rfind from position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(part.rfind(folder + c.stem + "." + std::to_string(::getpid()) + "-", 0), 0u);
    // 255 bytes is the usual Linux limit for one name, not for the path, so the folder is taken
    // off first.
    EXPECT_LE(part.size() - folder.size(), 255u);
  }
  // Written and replaced whole under the longest name; a dead writer's part file goes too.
  TempDir dir;
  const std::filesystem::path target = dir.path() / std::string(255, 'e');
  // Built from the cut stem, because a part file of a 255-byte target never carries the full name.
  // Cleaning up has to shorten the target's name in the same way to recognise it.
  const std::string stale =
      part_stem(target.filename()) + "." + std::to_string(dead_pid()) + "-0.part";
  std::ofstream(dir.path() / stale) << "x";
  ASSERT_TRUE(write_replacing(target, part_path(target), bytes_of("new"), PartFile::kOrdinary));
  EXPECT_EQ(text_of(target), "new");
  remove_stale_parts(target.string());
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{target.filename()});
}

// Only names of this target's part files give an owner; anything else, however close, is not
// ours to remove.
TEST(PartOwner, ReadFromThePartFileNameAlone) {
  struct Case {
    const char* entry;
    uint32_t owner;
  };
  // An owner of 0 means the name is not a part file of this target. The number after the dash may
  // be absent along with its dash, but a dash with nothing after it is refused.
  const Case cases[] = {
      {"song.flac.4711.part", 4711},
      {"song.flac.4711-0.part", 4711},
      {"song.flac.999999999-12.part", 999999999},
      {"song.flac.1000000000-0.part", 0},  // more digits than a process id is read with
      {"song.flac.part", 0},
      {"song.flac..part", 0},
      {"song.flac.-3.part", 0},
      {"song.flac.4711-.part", 0},
      {"song.flac.47x1-0.part", 0},
      {"song.flac.4711-0.partial", 0},
      {"song.flac.4711-0.part.flac", 0},
      {"song.flacX4711-0.part", 0},
      {"other.flac.4711-0.part", 0},
      {"song.flac", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(part_owner(c.entry, "song.flac"), c.owner) << c.entry;
}

// The rule is a function of plain numbers, so root and foreign owners can be tried without
// creating such files or running as root.
TEST(MayFollowLink, TheKernelsRuleForSharedFolders) {
  constexpr unsigned kMe = 1000, kOther = 1001, kRoot = 0;
  struct Case {
    unsigned folder_mode;
    unsigned folder_owner;
    unsigned link_owner;
    unsigned follower;
    bool follows;
  };
  // Modes are given as stat reports them, with the file type included. What counts is the sticky
  // bit together with write permission for others: 01733 has both, 01775 lacks the write bit and
  // 00777 the sticky one.
  const Case cases[] = {
      // Sticky and writable by all, as /tmp: only the follower's link or the folder owner's.
      {S_IFDIR | 01777, kRoot, kOther, kMe, false},
      {S_IFDIR | 01777, kRoot, kMe, kMe, true},
      {S_IFDIR | 01777, kRoot, kRoot, kMe, true},
      {S_IFDIR | 01777, kOther, kOther, kMe, true},
      {S_IFDIR | 01777, kMe, kOther, kRoot, false},  // root is held to it as well
      {S_IFDIR | 01733, kRoot, kOther, kMe, false},  // not readable by all: still shared
      // Either bit missing: any link.
      {S_IFDIR | 00777, kRoot, kOther, kMe, true},
      {S_IFDIR | 01775, kRoot, kOther, kMe, true},
      {S_IFDIR | 00755, kOther, kOther, kMe, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(may_follow_link(c.folder_mode, c.folder_owner, c.link_owner, c.follower), c.follows)
        << std::oct << c.folder_mode << std::dec << " folder " << c.folder_owner << " link "
        << c.link_owner << " follower " << c.follower;
  }
}

TEST(WriteReplacing, ReplacesWholeWithTheModeOfEachKind) {
  TempDir dir;
  // Fixed so that the expected modes do not depend on the caller's environment: 0666 under mask
  // 022 gives 0644, while 0600 has no bits for it to clear.
  const mode_t old_mask = ::umask(022);
  struct Case {
    PartFile how;
    unsigned mode;
  };
  for (const Case c : {Case{PartFile::kOrdinary, 0644}, Case{PartFile::kExclusive, 0600}}) {
    const auto target = dir.path() / "t.bin";
    // The first write of each kind therefore creates the target and the next two replace it. The
    // texts shrink to nothing and then grow, so remains of an earlier content would show.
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
    // Removes the link itself, not the victim. Without this, the second round would open the link
    // left by the first and write into the victim.
    std::filesystem::remove(part);
    if (as_link) {
      std::filesystem::create_symlink(victim, part);
    } else {
      std::ofstream(part) << "someone else's";
    }
    Status s = write_replacing(target, part, bytes_of("new"), PartFile::kExclusive);
    ASSERT_FALSE(s.ok());
    // Exclusive creation fails on an existing name even when that name is a link, so the link is
    // never followed.
    EXPECT_EQ(s.error(), "File exists");
    EXPECT_EQ(text_of(victim), "keep me");
    EXPECT_EQ(text_of(target), "old");
    // symlink_status looks at the entry itself instead of what a link leads to.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(part)));  // not ours
  }

  // An ordinary part file left by an earlier crash is simply written over.
  std::filesystem::remove(part);
  // Longer than the new text on purpose: if the old part were not emptied first, its tail would
  // end up in the target.
  std::ofstream(part) << "stale and longer than the new text";
  ASSERT_TRUE(write_replacing(target, part, bytes_of("new"), PartFile::kOrdinary).ok());
  EXPECT_EQ(text_of(target), "new");
}

// Writes fail with "File too large" beyond `bytes` while this lives (root ignores permissions,
// so this is how a test makes a write fail half-way).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // By default SIGXFSZ ends the process. Ignored, it lets the write return an error instead.
    old_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    // Just the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // one again without privileges.
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // The limit is lifted before the signal action comes back, so there is no moment when the low
  // limit meets the default action.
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
      // The inner scope lifts the limit before the checks that follow. 100000 bytes against 4096
      // makes the write fail after part of it could already have reached the disk.
      FileSizeLimit limit(4096);
      Status s = write_replacing(target, dir.path() / "t.part", bytes_of(large), how);
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), "File too large");
    }
    EXPECT_EQ(text_of(target), "old");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"t.json"});

    // A folder in the target's place cannot be replaced: the part file goes.
    std::filesystem::create_directory(dir.path() / "folder");
    // Here the write itself succeeds and the rename fails, since a file cannot be renamed over a
    // folder.
    Status s = write_replacing(dir.path() / "folder", dir.path() / "f.part", bytes_of("x"), how);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Is a directory");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"t.json", "folder"}));
    // The second round expects to find t.json alone and creates the folder again.
    std::filesystem::remove(dir.path() / "folder");

    // The part file's own folder is missing, so this fails before a byte is written.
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

  // A second part for a rename that must fail: the part is removed, while "a" from the first
  // rename stays.
  std::ofstream(part) << "new";
  Status s = replace_with(part, dir.path() / "no/such/a");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "No such file or directory");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"a"});
}

// The id of a process that has ended (and been reaped), so no process runs with it.
pid_t dead_pid() {
  // The child leaves through _exit so that it does not run exit handlers or flush buffers copied
  // from the parent. Until waitpid has reaped it, its id would still count as existing.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST(PlaceOutput, FollowsLinksAndWritesDevicesInPlace) {
  TempDir dir;
  const std::filesystem::path d = dir.path();
  std::filesystem::create_directory(d / "store");
  std::ofstream(d / "store/real.wav") << "old";
  // A relative link is read from the folder that holds it, not from the current one. So "chain"
  // leads to "rel", and that to store/real.wav under the temporary folder.
  std::filesystem::create_symlink("store/real.wav", d / "rel");
  std::filesystem::create_symlink(d / "store/real.wav", d / "abs");
  std::filesystem::create_symlink("rel", d / "chain");
  // The link's target does not exist yet; the output still belongs there, and the link is not to
  // be replaced by a file.
  std::filesystem::create_symlink("store/new.wav", d / "dangling");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string target;
    bool in_place;
  };
  const std::string real = (d / "store/real.wav").string();
  const Case cases[] = {
      {real, real, false},
      {(d / "missing.wav").string(), (d / "missing.wav").string(), false},
      {(d / "rel").string(), (d / "store/real.wav").string(), false},
      {(d / "abs").string(), real, false},
      {(d / "chain").string(), (d / "store/real.wav").string(), false},
      {(d / "dangling").string(), (d / "store/new.wav").string(), false},
      {(d / "fifo").string(), (d / "fifo").string(), true},
      {"/dev/null", "/dev/null", true},
  };
  for (const Case& c : cases) {
    const OutputPlace place = place_output(c.path);
    EXPECT_EQ(place.target, c.target) << c.path;
    EXPECT_EQ(place.in_place, c.in_place) << c.path;
  }
}

TEST(WriteInPlace, WritesIntoAFifoAndADeviceWithoutReplacingThem) {
  TempDir dir;
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string text(200000, 'a');  // more than a pipe holds
  std::string got;
  // Opening a fifo for writing normally waits for a reader, and a full pipe waits for one to drain
  // it, so reading needs its own thread. The reader finishes when the writer closes its end.
  std::thread reader([&] {
    std::ifstream in(fifo, std::ios::binary);
    got.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  });
  Status s = write_in_place(fifo, bytes_of(text));
  // Joined before any assertion can return, because destroying a thread that is still joinable
  // ends the program. The join also makes it sound to read `got` here.
  reader.join();
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(got, text);
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"fifo"});

  ASSERT_TRUE(write_in_place("/dev/null", bytes_of("x")).ok());
  ASSERT_EQ(::lstat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));

  // Nothing is created where nothing was.
  EXPECT_EQ(write_in_place(dir.path() / "gone", bytes_of("x")).error(),
            "No such file or directory");
}

TEST(SameFile, ByInodeWhenBothExistElseByPath) {
  TempDir dir;
  const std::filesystem::path d = dir.path();
  std::ofstream(d / "a") << "a";
  std::ofstream(d / "b") << "b";
  std::filesystem::create_symlink("a", d / "link");
  std::filesystem::create_hard_link(d / "a", d / "hard");
  std::filesystem::create_directory(d / "sub");
  struct Case {
    std::filesystem::path x, y;
    bool same;
  };
  // Links and hard links reach the same inode as "a". "new" does not exist, so its paths are
  // compared after tidying: sub/.././new becomes new. When just one side exists, the two differ.
  const Case cases[] = {
      {d / "a", d / "a", true},        {d / "a", d / "link", true},
      {d / "a", d / "hard", true},     {d / "a", d / "sub/../a", true},
      {d / "a", d / "b", false},       {d / "new", d / "sub/.././new", true},
      {d / "new", d / "other", false}, {d / "new", d / "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_file(c.x.string(), c.y.string()), c.same) << c.x << " " << c.y;
  }
  // A relative name against its absolute form.
  const auto here = std::filesystem::current_path();
  // The current folder belongs to the whole process, so it is put back right after the one check
  // that needs it.
  std::filesystem::current_path(d);
  EXPECT_TRUE(same_file("./new", (d / "new").string()));
  std::filesystem::current_path(here);
}

TEST(RemoveStaleParts, OnlyOursOfProcessesThatAreGone) {
  TempDir dir;
  const std::filesystem::path d = dir.path();
  const std::string dead = std::to_string(dead_pid());
  const std::string mine = std::to_string(::getpid());
  const std::string parent = std::to_string(::getppid());
  struct Case {
    std::string name;
    bool removed;
  };
  // A part goes when its name has this target's form and its process no longer runs. The parent's
  // id stands for another live process, and the dead id appears in several kept names to show that
  // a dead owner alone is not enough.
  const Case cases[] = {
      {"t.wav." + dead + "-0.part", true},
      {"t.wav." + dead + "-17.part", true},
      {"t.wav." + dead + ".part", true},
      {"t.wav." + mine + "-3.part", false},      // this process may be writing it
      {"t.wav." + parent + "-0.part", false},    // a process that runs
      {"other.wav." + dead + "-0.part", false},  // another target's
      {"t.wav.x" + dead + "-0.part", false},
      {"t.wav." + dead + "-0.part.keep", false},
      {"t.wav", false},
  };
  for (const Case& c : cases) std::ofstream(d / c.name) << "x";
  // The name fits in every respect, so just the entry's type can spare it.
  std::filesystem::create_symlink(d / "t.wav", d / ("t.wav." + dead + "-9.part"));
  remove_stale_parts((d / "t.wav").string());
  for (const Case& c : cases) EXPECT_EQ(std::filesystem::exists(d / c.name), !c.removed) << c.name;
  EXPECT_TRUE(
      std::filesystem::is_symlink(d / ("t.wav." + dead + "-9.part")));  // not a file of ours

  // prepare_output does it for the file a link names.
  std::ofstream(d / ("t.wav." + dead + "-1.part")) << "x";
  std::filesystem::create_symlink("t.wav", d / "link.wav");
  // The stale part carries the name of t.wav, so it is found only if the link is resolved before
  // the cleaning.
  EXPECT_EQ(prepare_output((d / "link.wav").string()).target, (d / "t.wav").string());
  EXPECT_FALSE(std::filesystem::exists(d / ("t.wav." + dead + "-1.part")));
}

// Forks a child that runs `body` and returns its wait status.
template <typename Body>
int in_child(Body&& body) {
  // Whatever `body` changes, such as limits or signal actions, ends with the child. Test
  // assertions made there would not reach the parent, so the outcome travels as the exit code.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

TEST(PartRegistry, AnInterruptRemovesTheLivePartFilesAndEndsBySignal) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    TempDir dir;
    // The names need not have the form part_path gives: what is removed depends on the registered
    // paths.
    const auto part = dir.path() / "out.wav.1-0.part";
    const auto done = dir.path() / "done.part";  // registered and then let go: not removed
    // The child sends one byte once both files are registered. Without that wait the signal could
    // arrive before there was anything to clean up.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      for (auto& [name, keep] : {std::pair{part, true}, std::pair{done, false}}) {
        std::ofstream(name) << "half";
        register_part(name.string());
        if (!keep) unregister_part(name.string());
      }
      (void)!::write(ready[1], "r", 1);
      // Keeps the child alive until the signal ends it; it has no other way out.
      for (;;) ::pause();
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ::kill(child, sig);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Cleaning up must not turn the interrupt into a normal exit: whoever waits for the process
    // should still see which signal ended it.
    ASSERT_TRUE(WIFSIGNALED(status)) << sig;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_FALSE(std::filesystem::exists(part)) << sig;
    EXPECT_TRUE(std::filesystem::exists(done)) << sig;
  }
}

TEST(PartRegistry, AFileSizeLimitIsAWriteErrorNotAKill) {
  TempDir dir;
  const auto target = dir.path() / "t.json";
  const int status = in_child([&] {
    // Unlike FileSizeLimit, this leaves the default action in place, so the write survives only if
    // the code under test deals with the signal itself.
    std::signal(SIGXFSZ, SIG_DFL);  // as a fresh process has it
    rlimit lim{4096, RLIM_INFINITY};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    lim.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    Status s = write_replacing(target, part_path(target.string()),
                               bytes_of(std::string(100000, 'x')), PartFile::kOrdinary);
    // Exit code 0 stands for the expected error; success or another error text gives 1.
    return !s.ok() && s.error() == "File too large" ? 0 : 1;
  });
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Neither a target nor a part file is left behind by the failed write.
  EXPECT_TRUE(names_in(dir.path()).empty());
}

}  // namespace
}  // namespace melvark::platform
