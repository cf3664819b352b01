/*
 * Checks how the `video` command turns down bad values and bad outputs: each case runs it through
 * cli(), expects exit code 2 and compares the error text. Several cases hold two bad values at
 * once, so the message that comes out shows which check runs first. The folder or the files at
 * risk are examined afterwards to show that a refusal wrote nothing. Tests that aim an output at
 * an input work on copies in a temporary folder, so the example song is never the target.
 */
#include "melvark/cli/video_cmd.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "console.h"
#include "test_util.h"

namespace melvark {
namespace {

using testing::cli;
using testing::TempDir;

// A real song, so that a refusal in these cases comes from another argument.
const std::string kScale = std::string(MELVARK_SOURCE_DIR) + "/examples/scale.mid";

TEST(VideoCommand, RefusedValuesEndWithTwoAndTheirMessage) {
  TempDir dir;
  const std::string missing_midi = dir.file("nothing.mid");
  const std::string missing_picture = dir.file("nothing.png");
  struct Case {
    std::vector<std::string> words;  // after "video"
    std::string err;                 // the whole standard error; a trailing "…" matches a prefix
  };
  // Order is the point of many rows. "DARK" gets past the theme check, as its error is about the
  // MIDI file, while "dark " with a trailing space does not. "sepia" goes unnoticed without a
  // picture, so the note color is reported; with a picture it is reported before the missing
  // picture file is. A quote or backslash in a refused theme is escaped in the message.
  const Case cases[] = {
      // The theme comes first: the MIDI file is not looked at yet.
      {{missing_midi, "--theme", "blue"}, "error: no theme \"blue\": ambrell, warm or light\n"},
      {{missing_midi, "--theme", "dark "}, "error: no theme \"dark \": ambrell, warm or light\n"},
      {{missing_midi, "--theme", "a\"b\\"}, "error: no theme \"a\\\"b\\\\\": ambrell, warm or light\n"},
      {{missing_midi, "--theme", "DARK"}, "error: That isn't a MIDI file Corvane can open: …"},
      // The picture look is looked at only with a picture.
      {{kScale, "--picture-look", "sepia", "--note-color", "red"},
       "error: The video's note color must be colors or #RRGGBB, not “red”.\n"},
      {{kScale, "--picture", missing_picture, "--picture-look", "sepia"},
       "error: no picture look \"sepia\": as-is, dimmed or blurred\n"},
      {{kScale, "--note-color", "#1A2B3"},
       "error: The video's note color must be colors or #RRGGBB, not “#1A2B3”.\n"},
      {{kScale, "-o", ""}, "error: cannot make an empty path absolute\n"},
      // No note colour given: the picture's own is taken, and its failure ends the command.
      {{kScale, "--picture", missing_picture}, "error: …"},
      {{kScale, "--preset", "no such preset", "-o", dir.file("x.mp4")}, "error: …"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = {"video"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const testing::Console got = cli(words);
    // The trace holds what the command really said, so it can be set only after the run.
    SCOPED_TRACE(got.err);
    EXPECT_EQ(got.code, 2);
    EXPECT_EQ(got.out, "");
    if (c.err.ends_with("…")) {
      // The ellipsis is one character but several bytes in UTF-8, so its string size is taken off,
      // not 1. "error: …" thus leaves "error: ", which accepts whatever reason follows.
      const std::string prefix = c.err.substr(0, c.err.size() - std::string("…").size());
      // Searching backwards from position 0 can match only at the start, so this means "begins
      // with" and does not scan the rest.
      EXPECT_EQ(got.err.rfind(prefix, 0), 0u);
    } else {
      EXPECT_EQ(got.err, c.err);
    }
  }
  // dir.file() has only made up names here, so anything found in the folder, such as x.mp4 or a
  // half-written file, came from the command.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "nothing is written on a refusal";
  // The parser's own refusals end with 2 too.
  EXPECT_EQ(cli({"video", kScale, "--picture-position", "left"}).code, 2);
  EXPECT_EQ(cli({"video"}).code, 2);
}

// Outputs are checked before any work: one that would replace an input, or that names a folder
// or a device, ends the command at once and nothing is written.
TEST(VideoCommand, OutputsThatCannotTakeTheVideoAreRefusedFirst) {
  TempDir dir;
  const std::string song = dir.file("s.mid");
  std::filesystem::copy_file(kScale, song);
  const std::string picture = dir.file("p.png");
  const std::string preset = dir.file("p.json");
  // Neither file needs to be a usable picture or preset: the outputs must be refused before the
  // contents matter.
  testing::write_file(picture, {'x'});
  testing::write_file(preset, {'{', '}'});
  std::filesystem::create_directory(dir.file("videos"));
  // A second name for the song. The cases must recognize the same file behind this link and behind
  // "./s.mid", where comparing the paths as text would see a difference.
  std::filesystem::create_symlink(song, dir.file("link.mid"));
  // Lists each entry with its size, sorted because a directory is walked in no fixed order. A
  // folder counts as 0, and the link is listed with the size of the song it points to.
  const auto snapshot = [&] {
    std::vector<std::pair<std::string, std::uintmax_t>> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
      std::error_code ec;
      files.emplace_back(e.path().string(), e.is_regular_file() ? e.file_size(ec) : 0);
    }
    std::sort(files.begin(), files.end());
    return files;
  };
  // Taken after the inputs are all in place, so a later difference can only come from the
  // commands.
  const auto before = snapshot();
  struct Case {
    std::vector<std::string> words;  // after "video"
    std::string err;
  };
  // The messages repeat the output as it was given: "./s.mid" keeps its dot, and the link is named
  // instead of its target.
  const Case cases[] = {
      {{song, "-o", song},
       "error: -o " + song + " is the MIDI file itself; it would be overwritten\n"},
      {{song, "-o", dir.file("./s.mid")},
       "error: -o " + dir.file("./s.mid") + " is the MIDI file itself; it would be overwritten\n"},
      {{song, "-o", dir.file("link.mid")},
       "error: -o " + dir.file("link.mid") + " is the MIDI file itself; it would be overwritten\n"},
      {{song, "--picture", picture, "--note-color", "colors", "-o", picture},
       "error: -o " + picture + " is the picture itself; it would be overwritten\n"},
      {{song, "--preset-file", preset, "-o", preset},
       "error: -o " + preset + " is the preset file itself; it would be overwritten\n"},
      {{song, "-o", dir.file("videos")},
       "error: cannot write " + dir.file("videos") + ": it is a folder\n"},
      {{song, "-o", "/dev/null"}, "error: cannot write /dev/null: it is not a regular file\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = {"video"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const testing::Console got = cli(words);
    EXPECT_EQ(got.code, 2) << c.err;
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
  }
  EXPECT_EQ(snapshot(), before) << "no input replaced, nothing made";
  struct stat st {};
  // lstat looks at the name itself, so a regular file or a link put in place of the device would
  // show. Run as root, a command that moved its finished file onto this path could really replace
  // it.
  ASSERT_EQ(::lstat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// Another user's link or file in a folder open to all is refused with its reason before any
// work, as the render command refuses it, not with the system's bare "Operation not permitted".
TEST(VideoCommand, AnotherUsersLinkOrFileInASharedFolderIsRefusedWithItsReason) {
  // Giving files away with chown takes privileges that an ordinary user lacks.
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
  constexpr uid_t kOther = 65534;  // nobody
  TempDir dir;
  const std::string song = dir.file("s.mid");
  std::filesystem::copy_file(kScale, song);
  const std::string shared = dir.file("shared");
  std::filesystem::create_directory(shared);
  // Sticky and writable by all, like the usual /tmp. The mode is set separately because the
  // process's umask can remove bits when the folder is created.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  // Lies outside the shared folder and belongs to the test's own user: it is what would be
  // overwritten if the link were followed.
  const std::string precious = dir.file("precious.mp4");
  testing::write_file(precious, {'k', 'e', 'e', 'p'});
  const std::string link = shared + "/video.mp4";
  std::filesystem::create_symlink(precious, link);
  // Changes the owner of the link itself. chown would follow it, giving away precious.mp4 and
  // leaving the link with its old owner.
  ASSERT_EQ(::lchown(link.c_str(), kOther, kOther), 0);
  const std::string taken = shared + "/taken.mp4";
  testing::write_file(taken, {'t'});
  ASSERT_EQ(::chown(taken.c_str(), kOther, kOther), 0);
  struct Case {
    std::string out;
    std::string why;
  };
  const Case cases[] = {
      {link, " is a symbolic link of another user in a folder open to all; it is not followed"},
      {taken, " is a file of another user in a folder open to all; it is not replaced"},
  };
  for (const Case& c : cases) {
    const testing::Console got = cli({"video", song, "-o", c.out});
    EXPECT_EQ(got.code, 2) << c.out;
    // The path appears twice: once after "cannot write", and again as the first words of the
    // reason.
    EXPECT_EQ(got.err, "error: cannot write " + c.out + ": " + c.out + c.why + "\n");
  }
  EXPECT_EQ(testing::read_file(precious), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
  EXPECT_EQ(testing::read_file(taken), (std::vector<uint8_t>{'t'}));
}

}  // namespace
}  // namespace melvark
