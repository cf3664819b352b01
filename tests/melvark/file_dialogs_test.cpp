// The file and colour dialogs with a stand-in dialog program first on PATH, which records its
// arguments and prints what a test tells it to, and the MIDI dialog's start folder and title.
#include "melvark/file_dialogs.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test_util.h"

namespace melvark::dialogs {
namespace {

namespace fs = std::filesystem;
using melvark::testing::TempDir;

// A zenity that writes its arguments, one a line, to "args" beside it, prints the text of
// "answer" and exits with the code in "code".
class StubZenity {
 public:
  // The stub's folder goes in front of the old PATH instead of replacing it: a lookup of zenity
  // finds the script first, while the script still finds dirname and cat in the old folders. The
  // mode 0755 is needed for the script to be run at all.
  StubZenity() {
    const fs::path script = dir_.path() / "zenity";
    put(script,
        "#!/bin/sh\n"
        "here=$(dirname \"$0\")\n"
        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$here/args\"\n"
        "cat \"$here/answer\"\n"
        "exit $(cat \"$here/code\")\n");
    ::chmod(script.c_str(), 0755);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
  }
  ~StubZenity() { ::setenv("PATH", old_path_.c_str(), 1); }

  // Must be called before each dialog is opened, because the script reads both files while it
  // runs. The text is printed as it stands, so a case that wants a line end has to include it.
  void answers(const std::string& printed, int code) {
    put(dir_.path() / "answer", printed);
    put(dir_.path() / "code", std::to_string(code));
  }
  // Call this once the reply has come. The script writes "args" before it prints its answer, and
  // each run overwrites the file, so it holds the arguments of the latest dialog only.
  std::string args() const {
    auto bytes = melvark::testing::read_file((dir_.path() / "args").string());
    return std::string(bytes.begin(), bytes.end());
  }

 private:
  static void put(const fs::path& path, const std::string& text) {
    melvark::testing::write_file(path.string(), std::vector<uint8_t>(text.begin(), text.end()));
  }
  TempDir dir_;
  std::string old_path_;
};

// Polls every 5 ms, 2000 times at most, so it gives up after about ten seconds. The outer optional
// of poll() says whether an answer has come and the inner one is the answer itself. A timeout
// returns the same nullopt as a cancelled dialog, and only the added failure tells them apart.
template <class T>
std::optional<T> wait_for(DialogReply<T>& reply) {
  for (int i = 0; i < 2000; ++i) {
    if (std::optional<std::optional<T>> got = reply.poll()) return *got;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "no answer";
  return std::nullopt;
}

TEST(FileDialogs, FileAnswersComeFromTheDialogProgram) {
  StubZenity zenity;
  Kind kind;
  kind.folder = fs::path("/music/songs");
  kind.filters = {{"MIDI files", "*.mid;*.midi"}, {"All files", "*.*"}};
  kind.title = "Open MIDI";
  struct Case {
    std::string printed;
    int code;
    std::optional<fs::path> want;
  };
  // A path counts only with exit code 0 and some text before the line end: "/x.mid" with code 5
  // gives none. The line end is cut off, but the space inside "a b.mid" stays.
  const Case cases[] = {
      {"/music/songs/a b.mid\n", 0, fs::path("/music/songs/a b.mid")},
      {"", 1, std::nullopt},     // cancelled
      {"\n", 0, std::nullopt},   // nothing chosen
      {"/x.mid\n", 5, std::nullopt},
  };
  for (const Case& c : cases) {
    zenity.answers(c.printed, c.code);
    DialogReply<fs::path> reply = open_box(kind);
    EXPECT_EQ(wait_for(reply), c.want) << c.printed;
    // The start folder gets a trailing slash, so that zenity opens the folder itself and does not
    // select it in its parent. The patterns' semicolons become spaces, and "*.*" becomes "*",
    // since "*.*" would miss names without a dot here.
    EXPECT_EQ(zenity.args(),
              "--file-selection\n--title=Open MIDI\n--filename=/music/songs/\n"
              "--file-filter=MIDI files | *.mid *.midi\n--file-filter=All files | *\n");
  }
}

TEST(FileDialogs, ColourStartsOnTheInitialColourAndReadsEveryPrintedForm) {
  StubZenity zenity;
  struct Case {
    const char* printed;
    int code;
    std::optional<Rgb> want;
  };
  // The alpha of the rgba form is dropped, and hex pairs are read as bytes, so 80 gives 128. A
  // part above 255, a missing part, a colour name or a non-zero exit code each give no colour.
  const Case cases[] = {
      {"rgb(255,0,0)\n", 0, Rgb{255, 0, 0}},
      {"rgba(1,2,3,0.5)\n", 0, Rgb{1, 2, 3}},
      {"#00ff80\n", 0, Rgb{0, 255, 128}},
      {"rgb(256,0,0)\n", 0, std::nullopt},
      {"rgb(1,2)\n", 0, std::nullopt},
      {"green\n", 0, std::nullopt},
      {"rgb(255,0,0)\n", 1, std::nullopt},
  };
  for (const Case& c : cases) {
    zenity.answers(c.printed, c.code);
    DialogReply<Rgb> reply = colour(Rgb{0, 128, 255});
    EXPECT_EQ(wait_for(reply), c.want) << c.printed;
    EXPECT_EQ(zenity.args(), "--color-selection\n--color=rgb(0,128,255)\n");
  }
}

TEST(FileDialogs, AMissingDialogProgramAnswersNone) {
  const char* path = std::getenv("PATH");
  const std::string old = path ? path : "";
  // With an empty folder as the whole PATH, no dialog program can be found through it.
  TempDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  DialogReply<fs::path> reply = open_box(Kind{});
  ::setenv("PATH", old.c_str(), 1);
  EXPECT_EQ(wait_for(reply), std::nullopt);
}

TEST(FileDialogs, NewestSongsIsTheLargestWholeNumber) {
  struct Case {
    std::vector<std::string> folders;
    std::vector<std::string> files;
    std::optional<std::string> want;
  };
  // Names compare as numbers, not as text, by which "3" would come after "12". A plus sign is
  // accepted and kept in the returned name, and "007" counts as 7. A minus sign, trailing letters
  // or a value past 32 bits rule a name out: 4294967295 is the largest taken, 4294967296 is
  // ignored.
  const Case cases[] = {
      {{"3", "12", "notes", "007"}, {}, "12"},
      {{"+12", "5"}, {}, "+12"},
      {{"-3", "12a", "4294967296", "4294967295"}, {}, "4294967295"},
      {{"notes"}, {"99"}, std::nullopt},  // a file is no song
      {{}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const std::string& f : c.folders) fs::create_directories(dir.path() / f);
    for (const std::string& f : c.files) melvark::testing::write_file((dir.path() / f).string(), {});
    std::optional<fs::path> got = newest_songs(dir.path());
    EXPECT_EQ(got ? std::optional(got->filename().string()) : std::nullopt, c.want);
  }
  EXPECT_EQ(newest_songs("/no/such/folder"), std::nullopt);
}

TEST(FileDialogs, MidiDialogStartsInTheNewestSongAndNamesIt) {
  TempDir dir;
  const fs::path archive = dir.path() / "Documents" / "Tarquel" / "midi_archive";
  // user_dirs stays empty, so Documents is expected directly under home, which is where the
  // archive path above points.
  desktop::FolderEnv env;
  env.home = dir.path().string();
  env.current_folder = (dir.path() / "cwd").string();
  const fs::path songs = dir.path() / "songs";
  fs::create_directories(songs);
  const fs::path remembered_outside = dir.path() / "mine";
  fs::create_directories(remembered_outside);

  // No archive yet.
  Kind k = midi_kind(std::nullopt, songs / "tune.mid", env);
  EXPECT_EQ(k.folder, songs);
  EXPECT_EQ(k.title, "Open MIDI");
  EXPECT_TRUE(k.places.empty());
  // Windows' dialog remembers the MIDI requests' size and folder under this one identifier.
  EXPECT_EQ(k.client_guid, "{6B1F3C2E-8D4A-4F6B-9E21-5A7C0D3B9F41}");
  // Neither the remembered folder nor the file's folder exists, so the current folder is the last
  // resort. It was never created either, which shows that it is returned without a check.
  k = midi_kind(dir.path() / "gone", dir.path() / "gone" / "x.mid", env);
  EXPECT_EQ(k.folder, fs::path(env.current_folder));

  // An archive that holds no numbered folder is itself the start folder, and the title then names
  // no song.
  fs::create_directories(archive / "notes");
  k = midi_kind(std::nullopt, std::nullopt, env);
  EXPECT_EQ(k.folder, archive);
  EXPECT_EQ(k.title, "Open MIDI: Tarquel songs");

  // The largest number is taken at two levels: 12 beats 3 and 007, then 2 beats 1 inside it,
  // giving 12/2.
  for (const char* f : {"3", "12/1", "12/2", "007"}) fs::create_directories(archive / f);
  k = midi_kind(std::nullopt, std::nullopt, env);
  EXPECT_EQ(k.folder, archive / "12" / "2");
  EXPECT_EQ(k.title, "Open MIDI: Tarquel songs, " + (fs::path("12") / "2").string());
  EXPECT_EQ(k.places, (std::vector<fs::path>{archive}));
  EXPECT_EQ(k.filters.front(), (std::pair<std::string, std::string>{"MIDI files", "*.mid;*.midi"}));

  // An existing remembered folder wins over the newest song, and the title loses its song part
  // because the folder lies outside the archive.
  k = midi_kind(remembered_outside, std::nullopt, env);
  EXPECT_EQ(k.folder, remembered_outside);
  EXPECT_EQ(k.title, "Open MIDI");
  EXPECT_EQ(k.places, (std::vector<fs::path>{archive})) << "the archive is still offered";
}

TEST(FileDialogs, PicturesComeFromTheUserDirs) {
  desktop::FolderEnv env;
  env.home = "/home/u";
  EXPECT_EQ(desktop::known_folder(desktop::KnownFolder::Pictures, env), fs::path("/home/u/Pictures"));
  // Entries here override the default names under home, and $HOME in them is replaced by env.home,
  // not by the home of the user running the test.
  env.user_dirs = "XDG_PICTURES_DIR=\"$HOME/Bilder\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
  EXPECT_EQ(desktop::known_folder(desktop::KnownFolder::Pictures, env), fs::path("/home/u/Bilder"));
  EXPECT_EQ(desktop::known_folder(desktop::KnownFolder::Documents, env), fs::path("/home/u/Dokumente"));
}

}  // namespace
}  // namespace melvark::dialogs
