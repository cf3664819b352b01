/*
 * Checks the desktop services: choosing folders, opening files and addresses, message boxes, the
 * clipboard, the fault box and the system's name. Folder rules are tested with a hand-filled
 * FolderEnv, and one test sets real variables for the calls that read the process's own
 * environment. Tests that start programs use StubPrograms: stub() writes a shell script into the
 * only folder on PATH, the code under test runs it, and calls() waits for the argument records it
 * leaves. The late-failure sink and the clipboard writer stay set between calls, so the tests that
 * set them clear them at the end.
 */
#include "melvark/desktop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "test_util.h"

namespace melvark::desktop {
namespace {

using testing::EnvScope;

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Opt = std::optional<std::string>;

// One environment and what must come of it. documents and app_data are empty when known_folder
// finds none; user is where the user's files go, and fallback is where they go when no Documents
// folder is known.
struct FolderCase {
  const char* what;
  FolderEnv env;
  Opt documents;
  Opt app_data;
  std::string user;
  std::string fallback;
  // True in exactly those rows where user and fallback are the same folder.
  bool note;
};

TEST(Folders, ResolvedFromTheEnvironment) {
  auto env = [](Opt home, Opt account, Opt config, Opt data, Opt user_dirs) {
    FolderEnv e;
    e.home = home;
    e.account_home = account;
    e.xdg_config_home = config;
    e.xdg_data_home = data;
    e.user_dirs = user_dirs;
    // A fixed current folder makes the last resort easy to see: without a home or a data folder,
    // the result is /work/Quorline/Corvane.
    e.current_folder = "/work";
    return e;
  };
  // A variable that is not set, as opposed to one set to an empty string; the empty HOME row shows
  // that both lead to the account's home.
  const Opt none;
  // In the "last one counts" row, $HOME/Old is read first, then the indented second line replaces
  // it, so documents is /data/docs and user /data/docs/Corvane. Values that are neither absolute
  // nor under $HOME are skipped, and a longer key such as XDG_DOCUMENTS_DIR_X is not the documents
  // key. The fallback never follows Documents: it comes from the data folder, else from
  // .local/share under home, else from the current folder.
  const FolderCase cases[] = {
      {"plain home", env("/home/u", none, none, none, none), "/home/u/Documents", "/home/u/.config",
       "/home/u/Documents/Corvane", "/home/u/.local/share/Quorline/Corvane", false},
      {"user-dirs under home",
       env("/home/u", none, none, none, "# made by xdg-user-dirs\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"),
       "/home/u/Dokumente", "/home/u/.config", "/home/u/Dokumente/Corvane",
       "/home/u/.local/share/Quorline/Corvane", false},
      {"user-dirs absolute, last one counts",
       env("/home/u", none, none, none,
           "XDG_DOCUMENTS_DIR=\"$HOME/Old\"\n  XDG_DOCUMENTS_DIR=\"/data/docs\"\nXDG_MUSIC_DIR=\"/m\"\n"),
       "/data/docs", "/home/u/.config", "/data/docs/Corvane", "/home/u/.local/share/Quorline/Corvane",
       false},
      {"user-dirs with escapes", env("/home/u", none, none, none, "XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\"\""),
       "/home/u/My \"Docs\"", "/home/u/.config", "/home/u/My \"Docs\"/Corvane",
       "/home/u/.local/share/Quorline/Corvane", false},
      {"user-dirs naming home itself", env("/home/u", none, none, none, "XDG_DOCUMENTS_DIR=\"$HOME/\""),
       "/home/u", "/home/u/.config", "/home/u/Corvane", "/home/u/.local/share/Quorline/Corvane", false},
      {"user-dirs relative or odd values are ignored",
       env("/home/u", none, none, none, "XDG_DOCUMENTS_DIR=\"docs\"\nXDG_DOCUMENTS_DIR_X=\"/x\"\n"),
       "/home/u/Documents", "/home/u/.config", "/home/u/Documents/Corvane",
       "/home/u/.local/share/Quorline/Corvane", false},
      {"$HOMEX is not $HOME", env("/home/u", none, none, none, "XDG_DOCUMENTS_DIR=\"$HOMEX/d\""),
       "/home/u/Documents", "/home/u/.config", "/home/u/Documents/Corvane",
       "/home/u/.local/share/Quorline/Corvane", false},
      {"XDG folders", env("/home/u", none, "/cfg", "/data", none), "/home/u/Documents", "/cfg",
       "/home/u/Documents/Corvane", "/data/Quorline/Corvane", false},
      {"relative XDG folders are ignored", env("/home/u", none, "cfg", "data", none),
       "/home/u/Documents", "/home/u/.config", "/home/u/Documents/Corvane",
       "/home/u/.local/share/Quorline/Corvane", false},
      {"empty HOME: the account's home", env("", "/home/acct", none, none, none),
       "/home/acct/Documents", "/home/acct/.config", "/home/acct/Documents/Corvane",
       "/home/acct/.local/share/Quorline/Corvane", false},
      {"no home, XDG data", env(none, none, "/cfg", "/data", none), none, "/cfg",
       "/data/Quorline/Corvane", "/data/Quorline/Corvane", true},
      {"no home, absolute user-dirs", env(none, none, "/cfg", none, "XDG_DOCUMENTS_DIR=\"/docs\""),
       "/docs", "/cfg", "/docs/Corvane", "/work/Quorline/Corvane", false},
      {"no home, $HOME user-dirs", env(none, none, "/cfg", none, "XDG_DOCUMENTS_DIR=\"$HOME/d\""),
       none, "/cfg", "/work/Quorline/Corvane", "/work/Quorline/Corvane", true},
      {"nothing at all", env(none, none, none, none, none), none, none, "/work/Quorline/Corvane",
       "/work/Quorline/Corvane", true},
  };
  for (const FolderCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto documents = known_folder(KnownFolder::Documents, c.env);
    const auto app_data = known_folder(KnownFolder::AppData, c.env);
    // Compared as text, since comparing paths would let a doubled slash pass unnoticed.
    EXPECT_EQ(documents ? Opt(documents->string()) : none, c.documents);
    EXPECT_EQ(app_data ? Opt(app_data->string()) : none, c.app_data);
    const fs::path user = user_folder(c.env);
    EXPECT_EQ(user.string(), c.user);
    EXPECT_EQ(fallback_folder(c.env).string(), c.fallback);
    EXPECT_EQ(fallback_note(user, c.env).has_value(), c.note);
    // A folder other than the fallback gets no note, even in an environment that has no Documents
    // folder.
    EXPECT_FALSE(fallback_note("/elsewhere/Corvane", c.env));
    // The user's files never land in the temporary folder.
    EXPECT_THAT(user.string(), ::testing::Not(StartsWith("/tmp")));
  }
}

TEST(Folders, FallbackNoteNamesTheFolder) {
  FolderEnv env;
  // With a data folder and no home, Documents cannot be worked out, so user_folder() gives the
  // fallback and the note has a reason to appear.
  env.xdg_data_home = "/data";
  const fs::path user = user_folder(env);
  EXPECT_EQ(fallback_note(user, env),
            "The system didn't name your Documents folder, so your presets and recordings are "
            "kept in /data/Quorline/Corvane.");
  // Compared part by part, not letter by letter.
  EXPECT_TRUE(fallback_note("/data//Quorline/Corvane", env));
}

TEST(Folders, TemporaryFolder) {
  FolderEnv env;
  EXPECT_EQ(temp_folder(env), "/tmp");
  // An empty variable counts like one that is not set.
  env.tmpdir = "";
  EXPECT_EQ(temp_folder(env), "/tmp");
  env.tmpdir = "/scratch";
  EXPECT_EQ(temp_folder(env), "/scratch");
}

// Makes missing parent folders and replaces earlier content. The stream is a temporary that closes
// at the end of its statement, so the file is complete on return, which matters for scripts that
// are run right afterwards.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(Folders, ThisProcessReadsItsUserDirsFile) {
  testing::TempDir dir;
  EnvScope scope;
  scope.set("HOME", (dir.path() / "home").string());
  scope.set("XDG_CONFIG_HOME", (dir.path() / "cfg").string());
  // A value from the machine would otherwise decide the fallback folder, which is expected under
  // the home set above.
  scope.unset("XDG_DATA_HOME");
  // The file is looked for in the config folder, while the $HOME inside it stands for the home set
  // above; the two are kept apart here to show that.
  write_text(dir.path() / "cfg" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
  EXPECT_EQ(known_folder(KnownFolder::Documents), dir.path() / "home" / "Papers");
  EXPECT_EQ(user_folder(), dir.path() / "home" / "Papers" / "Corvane");
  // Application data goes under the config folder and ends at Quorline, while the fallback lies
  // under the data folder and adds Corvane.
  EXPECT_EQ(app_data_folder(), dir.path() / "cfg" / "Quorline");
  EXPECT_EQ(fallback_folder(), dir.path() / "home" / ".local" / "share" / "Quorline" / "Corvane");
  EXPECT_FALSE(fallback_note(user_folder()));
}

TEST(HomeFolder, HoldsPresetsOrListeningTests) {
  testing::TempDir dir;
  const fs::path root = dir.path();
  struct Case {
    const char* name;
    std::vector<const char*> folders;
    std::vector<const char*> files;
    bool home;
  };
  // Either folder is enough, but it has to be a folder: a file called "presets" neither counts nor
  // spoils a folder that has tests/listen.
  const Case cases[] = {
      {"presets folder", {"presets"}, {}, true},
      {"presets file", {}, {"presets"}, false},
      {"listening tests", {"tests/listen"}, {}, true},
      {"listen file", {"tests"}, {"tests/listen"}, false},
      {"presets file but listening tests", {"tests/listen"}, {"presets"}, true},
      {"empty", {}, {}, false},
  };
  for (const Case& c : cases) {
    // The case's name doubles as its folder's name. The link test below depends on this, as it
    // points into the folder of the "presets folder" case.
    const fs::path folder = root / c.name;
    fs::create_directories(folder);
    for (const char* f : c.folders) fs::create_directories(folder / f);
    for (const char* f : c.files) write_text(folder / f, "x");
    EXPECT_EQ(is_home_folder(folder), c.home) << c.name;
  }
  // Links are followed.
  const fs::path linked = root / "linked";
  fs::create_directories(linked);
  fs::create_directory_symlink(root / "presets folder" / "presets", linked / "presets");
  EXPECT_TRUE(is_home_folder(linked));
}

// Stub desktop programs on PATH that record their arguments, NUL-separated, one file per call.
class StubPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = dir_.path() / "bin";
    records_ = dir_.path() / "records";
    fs::create_directories(bin_);
    fs::create_directories(records_);
    // Only the stubs: a desktop program installed on the machine must not answer instead.
    scope_.set("PATH", bin_.string());
    // The scripts inherit this variable and learn from it where to leave their records.
    scope_.set("STUB_RECORDS", records_.string());
  }

  // Writes a script that records its arguments, prints error_output to standard error and ends
  // with exit_code. Calling it again for the same name replaces the script, which is how a test
  // changes the exit code; earlier records stay. error_output lands between single quotes in the
  // script, so it must not contain one.
  void stub(const std::string& name, int exit_code = 0, const std::string& error_output = "") {
    const fs::path script = bin_ / name;
    // $$ is the script's process number, giving concurrent calls separate files. A NUL ends each
    // argument because it is the one byte an argument cannot hold, so spaces and line breaks
    // survive. The record is written as .part and then renamed, so a reader never meets half of
    // it; mv needs its full path because PATH holds only the stubs. The record is made before the
    // exit, so failing calls are recorded too.
    write_text(script, "#!/bin/sh\n"
                       "out=\"$STUB_RECORDS/" + name + ".$$\"\n"
                       "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$out.part\"\n"
                       "/bin/mv \"$out.part\" \"$out\"\n"
                       "printf '%s' '" + error_output + "' >&2\n"
                       "exit " + std::to_string(exit_code) + "\n");
    fs::permissions(script, fs::perms::owner_all);
  }

  // The argument lists of the calls of `name` so far, waiting for at least `count`.
  std::vector<std::vector<std::string>> calls(const std::string& name, std::size_t count) {
    // The limit keeps a call that never comes from hanging the test. On timeout the records found
    // so far are returned, and the caller's matcher reports what is lacking. With a count of 0 the
    // first look is returned at once.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::vector<std::string>> out;
    while (true) {
      // Each round reads the whole folder again, so the records of the previous round must go or
      // calls would be counted twice.
      out.clear();
      for (const auto& entry : fs::directory_iterator(records_)) {
        const std::string file = entry.path().filename().string();
        // The dot after the name keeps out programs whose names merely begin the same way; .part
        // files are still being written.
        if (!file.starts_with(name + ".") || file.ends_with(".part")) continue;
        const std::vector<uint8_t> bytes = testing::read_file(entry.path().string());
        std::vector<std::string> args;
        std::string arg;
        // The bytes "a NUL b NUL" become the arguments a and b, a lone NUL is one empty argument,
        // and an empty file is a call without arguments. Calls come back in directory order, not
        // in the order they were made.
        for (uint8_t b : bytes) {
          if (b == 0) {
            args.push_back(arg);
            arg.clear();
          } else {
            arg += static_cast<char>(b);
          }
        }
        out.push_back(args);
      }
      if (out.size() >= count || std::chrono::steady_clock::now() > give_up) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  testing::TempDir dir_;
  EnvScope scope_;
  fs::path bin_;
  fs::path records_;
};

TEST_F(StubPrograms, ShowInFolderOpensTheFolderHoldingAFile) {
  stub("xdg-open");
  const fs::path folder = dir_.path() / "takes";
  write_text(folder / "take 1.flac", "x");
  ASSERT_TRUE(show_in_folder(folder / "take 1.flac").ok());
  EXPECT_THAT(calls("xdg-open", 1), ElementsAre(ElementsAre(folder.string())));
}

TEST_F(StubPrograms, ShowInFolderOpensAFolderItselfAndMakesPathsAbsolute) {
  stub("xdg-open");
  const fs::path folder = dir_.path() / "presets";
  fs::create_directories(folder);
  const fs::path saved = fs::current_path();
  fs::current_path(dir_.path());
  const Status shown = show_in_folder("presets");
  // The current folder belongs to the whole process, so it is restored before the assertion below
  // can leave the test.
  fs::current_path(saved);
  ASSERT_TRUE(shown.ok()) << shown.error();
  EXPECT_THAT(calls("xdg-open", 1), ElementsAre(ElementsAre(folder.string())));
}

TEST_F(StubPrograms, ShowInFolderRefusesWhatIsNotThere) {
  // Installed although it must not run: a launch would then leave a record for the last check to
  // find.
  stub("xdg-open");
  const fs::path gone = dir_.path() / "gone.flac";
  Status s = show_in_folder(gone);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), gone.string() + " isn't there any more.");
  s = show_in_folder("");
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error(), StartsWith(": "));
  EXPECT_TRUE(calls("xdg-open", 0).empty());
}

TEST_F(StubPrograms, OpenHandsTheTextOverAsOneArgument) {
  stub("xdg-open");
  // The space, & and $HOME would be split or expanded by a shell; arriving unchanged as one
  // argument shows that none comes between.
  ASSERT_TRUE(open("https://example.org/a b?c=1&d=$HOME").ok());
  // A leading dash would be read as an option, so the path is handed over as ./-help.html.
  ASSERT_TRUE(open("-help.html").ok());
  EXPECT_THAT(calls("xdg-open", 2),
              ::testing::UnorderedElementsAre(ElementsAre("https://example.org/a b?c=1&d=$HOME"),
                                              ElementsAre("./-help.html")));
}

TEST_F(StubPrograms, AFailingXdgOpenIsAFailure) {
  // xdg-open's own codes: 2 for a file that is not there, 3 for no program to open it.
  const fs::path folder = dir_.path() / "takes";
  write_text(folder / "take 1.flac", "x");
  // The same code 3 is worded by what was to be opened: a file by its type, a folder by the file
  // manager, a web address by the browser. Each message still ends with the exit code.
  stub("xdg-open", 3);
  Status s = open("notes.txt");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "no program is set up to open TXT files such as notes.txt (xdg-open exit code 3)");
  s = show_in_folder(folder / "take 1.flac");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "no file manager is set up to show folders, so " + folder.string() +
                           " could not be shown (xdg-open exit code 3)");
  stub("xdg-open", 2);
  s = show_in_folder(folder / "take 1.flac");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), folder.string() + " isn't there any more (xdg-open exit code 2)");
  stub("xdg-open", 3);
  s = open("https://example.org/guide");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "no web browser is set up to open https://example.org/guide (xdg-open exit code 3)");
  stub("xdg-open", 4);
  s = open("take 1.flac");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "the program set up for take 1.flac could not open it (xdg-open exit code 4)");
  stub("xdg-open", 1);
  s = open("notes.txt");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "the desktop could not open notes.txt (xdg-open exit code 1)");
  // Six openings failed and six calls were recorded: each one reached xdg-open once, with no
  // second attempt.
  EXPECT_EQ(calls("xdg-open", 6).size(), 6u);
}

TEST_F(StubPrograms, OpenWithoutXdgOpen) {
  // No stub was made, so the only folder on PATH is empty and the program cannot be found.
  const Status s = open("notes.txt");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(),
            "the desktop could not open notes.txt (xdg-open is missing: install the package "
            "xdg-utils)");
}

// A window hands later failures to a sink: opening returns while xdg-open still runs, and its
// failure arrives afterwards, worded as a failure that came in time would be.
TEST_F(StubPrograms, WithALateFailureSinkOpeningNeverWaits) {
  // The script runs until this file exists, so the test decides when xdg-open may fail.
  const fs::path gate = dir_.path() / "gate";
  const fs::path script = bin_ / "xdg-open";
  write_text(script,
             "#!/bin/sh\nwhile [ ! -e '" + gate.string() + "' ]; do sleep 0.01; done\nexit 3\n");
  fs::permissions(script, fs::perms::owner_all);
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> late;
  // The sink may be called from another thread, hence the lock around the list. It holds
  // references to m, cv and late, so it has to be cleared before they go out of scope.
  set_late_failure_sink([&](std::string text) {
    std::lock_guard lock(m);
    late.push_back(std::move(text));
    cv.notify_all();
  });
  // xdg-open cannot end before the gate opens, so a return here is one that did not wait.
  EXPECT_TRUE(open("notes.txt").ok());
  write_text(gate, "");
  {
    std::unique_lock lock(m);
    // The condition is tested before waiting, so a failure that arrived between opening the gate
    // and taking the lock is not missed.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return !late.empty(); }));
    EXPECT_EQ(
        late,
        (std::vector<std::string>{
            "no program is set up to open TXT files such as notes.txt (xdg-open exit code 3)"}));
  }
  set_late_failure_sink({});
  // Without the sink a failure in time is the call's own again.
  fs::remove(script);
  stub("xdg-open", 3);
  EXPECT_FALSE(open("notes.txt").ok());
}

TEST_F(StubPrograms, SayShowsAZenityBoxWithTheTextAsItIs) {
  scope_.set("DISPLAY", ":99");
  // Closing the box otherwise than with OK is no failure.
  stub("zenity", 1, "Gtk-Message: some theme note\n");
  ::testing::internal::CaptureStderr();
  // The text holds single backslashes. zenity interprets backslash sequences in --text, so they
  // must arrive doubled, or \n in C:\no would become a line break. The real line break goes
  // through as it is, and --no-markup keeps <b> visible.
  say("Corvane", "C:\\no\\markup <b>here</b>\nsecond line");
  // Neither the stub's theme note nor a fallback message may reach standard error, because the box
  // was shown.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_THAT(calls("zenity", 1),
              ElementsAre(ElementsAre("--info", "--no-markup", "--title=Corvane",
                                      "--text=C:\\\\no\\\\markup <b>here</b>\nsecond line")));
}

TEST_F(StubPrograms, SayFallsBackToStandardError) {
  struct Case {
    const char* what;
    bool display;
    bool zenity;
    int zenity_exit;
    const char* zenity_errors;
  };
  // Exit code 1 alone does not decide: it was an ordinary closing in the test above and is a
  // failure here, where zenity's error output says that the display cannot be opened. "no display"
  // has to stay first, since its check that zenity was not called looks at records which later
  // cases add to.
  const Case cases[] = {
      {"no display", false, true, 0, ""},
      {"no zenity", true, false, 0, ""},
      {"zenity fails", true, true, 255, ""},
      {"display out of reach", true, true, 1, "Gtk-WARNING **: cannot open display: :99\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous round may have left a stub behind; removing one that is not there is no error.
    fs::remove(bin_ / "zenity");
    if (c.zenity) stub("zenity", c.zenity_exit, c.zenity_errors);
    if (c.display) scope_.set("DISPLAY", ":99");
    else scope_.unset("DISPLAY");
    // A Wayland session on the machine would otherwise count as a display and spoil the case
    // without one.
    scope_.unset("WAYLAND_DISPLAY");
    ::testing::internal::CaptureStderr();
    say("Corvane stopped", "boom");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Corvane stopped: boom\n");
    if (!c.display) {
      EXPECT_TRUE(calls("zenity", 0).empty());
    }
  }
}

TEST(Clipboard, GoesThroughTheWindowsWriter) {
  // Starts from no writer, the state in which copying has to fail with a reason.
  set_clipboard_writer({});
  Status s = copy("x");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "the clipboard: no window to hold it");

  std::string got;
  set_clipboard_writer([&](std::string_view text) -> Status {
    got = std::string(text);
    return {};
  });
  EXPECT_TRUE(copy("first\nsecond").ok());
  EXPECT_EQ(got, "first\nsecond");
  // A writer's own failure reaches the caller of copy() word for word.
  set_clipboard_writer([](std::string_view) -> Status { return fail("the clipboard: busy"); });
  EXPECT_EQ(copy("x").error(), "the clipboard: busy");
  // The first writer referred to a local string; leaving with no writer set means nothing of this
  // test can be called later.
  set_clipboard_writer({});
}

TEST(FaultBox, ShowsTheFaultThenEnds) {
  // In this style the child process runs the test program afresh, so threads started by earlier
  // tests cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in the child, so the removed variables and the installed handler do not affect
  // other tests. Without a display the message goes to standard error, which is where EXPECT_DEATH
  // looks for it.
  EXPECT_DEATH(
      {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        install_fault_box();
        try {
          throw std::runtime_error("the take list broke");
        } catch (...) {
          // Called inside the catch block, while the exception is still the current one, so the
          // handler can read its text.
          std::terminate();
        }
      },
      "Corvane stopped: the take list broke");
}

TEST(SystemVersion, FromOsReleaseAndKernel) {
  struct Case {
    Opt os_release;
    const char* expected;
  };
  // PRETTY_NAME is taken first, then NAME with VERSION if there is one, then plain "Linux"; an
  // empty PRETTY_NAME counts as none. Values may be in double quotes, single quotes or bare, and
  // \" inside double quotes becomes a quote.
  const Case cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64 x86_64"},
      {"NAME=Fedora\nVERSION=\"39 (Workstation Edition)\"\n",
       "Fedora 39 (Workstation Edition), Linux 6.1.0-18-amd64 x86_64"},
      {"NAME='Arch Linux'\n", "Arch Linux, Linux 6.1.0-18-amd64 x86_64"},
      {"# nothing useful\nPRETTY_NAME=\"\"\n", "Linux, Linux 6.1.0-18-amd64 x86_64"},
      {"PRETTY_NAME=\"Say \\\"hi\\\"\"", "Say \"hi\", Linux 6.1.0-18-amd64 x86_64"},
      {std::nullopt, "Linux, Linux 6.1.0-18-amd64 x86_64"},
  };
  for (const Case& c : cases) {
    // The view points into the table's own string, which outlives the call.
    const std::optional<std::string_view> text =
        c.os_release ? std::optional<std::string_view>(*c.os_release) : std::nullopt;
    EXPECT_EQ(system_version(text, "Linux", "6.1.0-18-amd64", "x86_64"), c.expected);
  }
  // With all kernel fields empty, the comma and the second half disappear as well.
  EXPECT_EQ(system_version(std::nullopt, "", "", ""), "Linux");
  // The real machine's text cannot be known in advance, so only the joint between distribution and
  // kernel is checked.
  EXPECT_THAT(system_version(), HasSubstr(", Linux "));
}

}  // namespace
}  // namespace melvark::desktop
