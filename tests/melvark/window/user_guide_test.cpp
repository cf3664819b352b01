/*
 * Follows the user guide from the environment to the screen: a folder is chosen from MELVARK_HOME
 * or the program's own path, help/index.html is looked for in it, and its path goes to an opener
 * whose failure becomes a sentence for the user. The early tests pass the folder inputs and the
 * opener as arguments; the later ones change the real environment through EnvScope and read it
 * back through the same functions. One more test compares the guide in the source tree with the
 * table behind the Help box.
 */
#include "melvark/window/user_guide.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "melvark/desktop.h"
#include "melvark/window/help_rows.h"
#include "test_util.h"

namespace melvark::live {
namespace {

using testing::EnvScope;

namespace fs = std::filesystem;
using Opt = std::optional<std::string>;

// Makes the parent folders first, since an ofstream creates files but not folders. An existing
// file is replaced. The stream is a temporary, so the file is closed, with its text written out,
// before the function returns.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that can't be opened reads as an empty string, not as an error.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ProgramFolder, FromHomeVariableOrOwnFile) {
  struct Case {
    const char* name;
    bool host;
    // No value means the variable is unset, "" that it is set but empty; both must lead to the
    // program's own file.
    Opt home;
    std::optional<fs::path> own;
    std::optional<fs::path> want;
  };
  const fs::path exe = "/opt/corvane/Corvane";
  const fs::path module = "/usr/lib/vst3/Corvane.vst3/Contents/x86_64-linux/Corvane.so";
  // Outside a host the folder is the parent of the own file. In a host the own file is the module,
  // so the path goes up from Contents/x86_64-linux to Contents and down into Resources. A bare
  // name has an empty parent, which must come out as no folder, not as the working folder.
  const Case cases[] = {
      {"home wins", false, "/srv/corvane", exe, fs::path("/srv/corvane")},
      {"home wins in a host", true, "/srv/corvane", module, fs::path("/srv/corvane")},
      {"empty home counts as unset", false, "", exe, fs::path("/opt/corvane")},
      {"the program's folder", false, std::nullopt, exe, fs::path("/opt/corvane")},
      {"the bundle's resources", true, std::nullopt, module,
       fs::path("/usr/lib/vst3/Corvane.vst3/Contents/Resources")},
      {"no own file", false, std::nullopt, std::nullopt, std::nullopt},
      {"no own file in a host", true, "", std::nullopt, std::nullopt},
      {"a bare name has no folder", false, std::nullopt, fs::path("Corvane"), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(program_folder(c.host, c.home, c.own), c.want) << c.name;
  }
}

TEST(FindGuide, AFileInHelpOnly) {
  testing::TempDir dir;
  const fs::path with = dir.path() / "with";
  write_text(with / "help" / "index.html", "<html></html>");
  const fs::path folder_named_like_it = dir.path() / "folder";
  // Makes index.html itself a folder, so a check that merely asks whether the path exists would
  // accept it.
  fs::create_directories(folder_named_like_it / "help" / "index.html");
  const fs::path linked = dir.path() / "linked";
  fs::create_directories(linked / "help");
  fs::create_symlink(with / "help" / "index.html", linked / "help" / "index.html");
  const fs::path dangling = dir.path() / "dangling";
  fs::create_directories(dangling / "help");
  // Making a link doesn't need its target: the entry is there, but following it leads nowhere.
  fs::create_symlink(dir.path() / "nowhere.html", dangling / "help" / "index.html");
  const fs::path empty = dir.path() / "empty";
  fs::create_directories(empty);

  struct Case {
    const char* name;
    std::optional<fs::path> folder;
    bool found;
    std::string reason;
  };
  const Case cases[] = {
      {"guide there", with, true, ""},
      {"a link to the guide", linked, true, ""},
      {"a folder named index.html", folder_named_like_it, false,
       "no help/index.html in " + folder_named_like_it.string()},
      {"a link to nothing", dangling, false, "no help/index.html in " + dangling.string()},
      {"nothing there", empty, false, "no help/index.html in " + empty.string()},
      {"no folder", std::nullopt, false, "no installed Corvane was found"},
  };
  for (const Case& c : cases) {
    const GuideFound found = find_guide(c.folder);
    EXPECT_EQ(found.guide.has_value(), c.found) << c.name;
    if (c.found) {
      // The path stays the one below the folder asked for: for the linked case it is
      // linked/help/index.html, not the file the link points to.
      EXPECT_EQ(*found.guide, *c.folder / "help" / "index.html") << c.name;
    }
    EXPECT_EQ(found.reason, c.reason) << c.name;
  }
}

TEST(OpenGuide, OpensThePathOrSaysWhy) {
  testing::TempDir dir;
  write_text(dir.path() / "help" / "index.html", "<html></html>");
  const std::string guide = (dir.path() / "help" / "index.html").string();

  std::vector<std::string> opened;
  // Builds an opener that records what it is asked to open and gives a fixed answer. The answer is
  // captured by copy because this parameter is gone by the time the opener runs; the list is
  // captured by reference so the test sees the entries.
  const auto opener = [&](Status answer) {
    return [&opened, answer](std::string_view what) {
      opened.emplace_back(what);
      return answer;
    };
  };

  // No text back means success: there is nothing to tell the user.
  EXPECT_EQ(open_guide_in(dir.path(), opener(Status{})), std::nullopt);
  EXPECT_EQ(opened, std::vector<std::string>{guide});

  opened.clear();
  // The refusal ends in three dots, and the sentence must join on cleanly: "exit code 3)..."
  // becomes "exit code 3). It's at" and the path.
  const Status refused = fail("the desktop could not open {} (xdg-open exit code 3)...", guide);
  EXPECT_EQ(open_guide_in(dir.path(), opener(refused)),
            "Can't open the user guide: the desktop could not open " + guide +
                " (xdg-open exit code 3). It's at " + guide);

  // Without a guide nothing is opened: there is no other place to send the user.
  opened.clear();
  EXPECT_EQ(open_guide_in(dir.path() / "elsewhere", opener(Status{})),
            "The user guide isn't installed beside Corvane (no help/index.html in " +
                (dir.path() / "elsewhere").string() + ").");
  EXPECT_EQ(open_guide_in(std::nullopt, opener(Status{})),
            "The user guide isn't installed beside Corvane (no installed Corvane was found).");
  EXPECT_TRUE(opened.empty());
}

TEST(OpenGuide, FolderFromThisProcess) {
  EnvScope env;
  testing::TempDir dir;
  // This folder exists but holds no guide, so the reason below also shows that the search doesn't
  // move on to the program's own folder.
  env.set("MELVARK_HOME", dir.path().string());
  EXPECT_EQ(program_folder(false), dir.path());
  EXPECT_EQ(program_folder(true), dir.path());
  EXPECT_EQ(find_guide(program_folder(false)).reason,
            "no help/index.html in " + dir.path().string());

  // Unset (or empty): the folder of the running program, where the build put a copy of the guide.
  const fs::path exe_folder = fs::read_symlink("/proc/self/exe").parent_path();
  for (bool set_empty : {false, true}) {
    if (set_empty) env.set("MELVARK_HOME", "");
    else env.unset("MELVARK_HOME");
    EXPECT_EQ(program_folder(false), exe_folder);
    const GuideFound found = find_guide(program_folder(false));
    ASSERT_TRUE(found.guide) << found.reason;
    // Compares contents, not paths, so an outdated copy beside the test program fails.
    EXPECT_EQ(read_text(*found.guide), read_text(fs::path(MELVARK_SOURCE_DIR) / "help" / "index.html"));
  }
}

// The desktop's opener runs xdg-open from PATH with the guide's path as its only argument.
TEST(OpenGuide, RunsXdgOpenWithTheGuidesPath) {
  testing::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  const fs::path record = dir.path() / "args";
  // The space shows that the path reaches xdg-open as one argument and isn't split into words.
  const fs::path home = dir.path() / "home with space";
  write_text(home / "help" / "index.html", "<html></html>");
  const std::string guide = (home / "help" / "index.html").string();

  EnvScope env;
  // Copied into a string before PATH changes, since getenv's pointer may not survive that.
  const Opt path = std::getenv("PATH") ? Opt(std::getenv("PATH")) : std::nullopt;
  // The stub's folder goes first so it is found before a real xdg-open; the rest stays because the
  // stub itself needs mv. Without an old PATH no colon is added, as an empty entry would mean the
  // working folder.
  env.set("PATH", bin.string() + (path ? ":" + *path : ""));
  env.set("MELVARK_HOME", home.string());
  env.set("STUB_RECORD", record.string());

  for (int code : {0, 3}) {
    // Otherwise the check for exit code 3 could pass on the record left by exit code 0.
    fs::remove(record);
    // The stub writes the number of its arguments, then each on its own line, so one argument
    // gives "1", then the path. It writes beside the record and renames, so the record never
    // appears half written.
    write_text(bin / "xdg-open", "#!/bin/sh\n"
                                 "printf '%s\\n' \"$#\" \"$@\" > \"$STUB_RECORD.part\"\n"
                                 "mv \"$STUB_RECORD.part\" \"$STUB_RECORD\"\n"
                                 "exit " + std::to_string(code) + "\n");
    // A newly written file isn't executable, and the stub has to be run as a program.
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);

    const std::optional<std::string> said = open_guide(false, desktop::open);
    if (code == 0) {
      EXPECT_EQ(said, std::nullopt);
    } else {
      EXPECT_EQ(said, "Can't open the user guide: no program is set up to open HTML files such as " +
                          guide + " (xdg-open exit code 3). It's at " + guide);
    }
    // The opener returns once xdg-open has ended, so its record is complete.
    EXPECT_EQ(read_text(record), "1\n" + guide + "\n") << code;
  }
}

// The guide's key table says what the Help box says.
TEST(GuideText, KeyTableMatchesTheHelpTable) {
  const std::string page = read_text(fs::path(MELVARK_SOURCE_DIR) / "help" / "index.html");
  // A missing page reads as empty, and an empty page would pass the searches for addresses at the
  // end.
  ASSERT_FALSE(page.empty());
  // Puts table text into the form it has in HTML. It goes through the source once, character by
  // character, so the "&" of an "&lt;" just written isn't escaped again.
  const auto escaped = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      if (c == '&') out += "&amp;";
      else if (c == '<') out += "&lt;";
      else if (c == '>') out += "&gt;";
      else out += c;
    }
    return out;
  };
  for (const HelpRow& row : HELP_TABLE) {
    // The three cells must follow each other with exactly this markup and no space between, so a
    // change to the page's table layout has to be made here too.
    const std::string cells = "<td class=\"key\">" + escaped(row.key) + "</td><td>" +
                              escaped(row.what) + "</td><td class=\"where\">" +
                              escaped(row.where) + "</td>";
    EXPECT_NE(page.find(cells), std::string::npos) << row.what;
  }
  // Self-contained: no addresses outside the page.
  EXPECT_EQ(page.find("http"), std::string::npos);
  EXPECT_EQ(page.find("mailto"), std::string::npos);
  EXPECT_EQ(page.find("@"), std::string::npos);
}

}  // namespace
}  // namespace melvark::live
