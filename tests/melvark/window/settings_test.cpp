/*
 * Checks a settings file that is one JSON object of texts. A write changes one key, carries the
 * others along and puts the object back with sorted names and a version, while a read gives
 * nullopt for whatever isn't a non-empty text. The tests plant real files in a TempDir and compare
 * the result byte for byte, so the layout counts as much as the content. Damaged files, bytes that
 * aren't UTF-8, paths that can't be written and special files have their own tests.
 */
#include "melvark/window/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "test_util.h"

namespace melvark::live {
namespace {

using melvark::testing::TempDir;

std::string text_of(const std::filesystem::path& path) {
  auto bytes = melvark::testing::read_file(path.string());
  return std::string(bytes.begin(), bytes.end());
}

void put(const std::filesystem::path& path, const std::string& text) {
  melvark::testing::write_file(path.string(), std::vector<uint8_t>(text.begin(), text.end()));
}

TEST(Settings, ReadingGivesOnlyNonEmptyTexts) {
  TempDir dir;
  const auto path = dir.path() / "settings.json";
  struct Case {
    const char* file;  // nullptr: no file
    const char* key;
    std::optional<std::string> want;
  };
  // A missing file, a missing key, an empty text, a number, an array at the top and cut-off JSON
  // all read alike: the caller gets nullopt and can't tell them apart.
  const Case cases[] = {
      {nullptr, "sliders", std::nullopt},
      {R"({"sliders": "2"})", "sliders", "2"},
      {R"({"sliders": ""})", "sliders", std::nullopt},
      {R"({"sliders": 2})", "sliders", std::nullopt},
      {R"({"delay": "0.020"})", "sliders", std::nullopt},
      {R"(["sliders"])", "sliders", std::nullopt},
      {R"({"sliders": "2")", "sliders", std::nullopt},
      {"not json", "sliders", std::nullopt},
      {R"({"touch:Keys 1": "linear 0.500 1 127"})", "touch:Keys 1", "linear 0.500 1 127"},
      // A repeated key: the later one counts rather than the whole file being lost.
      {R"({"midi_in": "a", "midi_in": "b"})", "midi_in", "b"},
  };
  for (const Case& c : cases) {
    // Each row starts without a file, so the nullptr row really has none. Removing a path that
    // doesn't exist is no error.
    std::filesystem::remove(path);
    if (c.file) put(path, c.file);
    EXPECT_EQ(setting(path, c.key), c.want) << (c.file ? c.file : "(no file)") << " / " << c.key;
  }
}

TEST(Settings, FirstWriteCreatesFoldersAndTheExactText) {
  TempDir dir;
  const auto path = dir.path() / "Quorline" / "Corvane" / "settings.json";
  ASSERT_TRUE(write_setting(path, "sliders", "2"));
  // The version is added though the caller never gave one, and it is a number where the settings
  // are texts. No newline follows the last brace.
  EXPECT_EQ(text_of(path), "{\n  \"sliders\": \"2\",\n  \"version\": 1\n}");
  EXPECT_EQ(setting(path, "sliders"), "2");
}

TEST(Settings, WritesKeepUnknownKeysAndSortTheirNames) {
  TempDir dir;
  const auto path = dir.path() / "settings.json";
  put(path, R"({"zeta": {"nested": [1, 2]}, "version": 1, "Alpha": "x", "delay": "0.020"})");
  ASSERT_TRUE(write_setting(path, "delay", "0.050"));
  ASSERT_TRUE(write_setting(path, "dynamics", "24"));
  // delay gets its new value, dynamics is sorted in between delay and version, and the object
  // under zeta, which is no text setting, comes through both writes with only its layout changed.
  EXPECT_EQ(text_of(path),
            "{\n  \"Alpha\": \"x\",\n  \"delay\": \"0.050\",\n  \"dynamics\": \"24\",\n"
            "  \"version\": 1,\n  \"zeta\": {\n    \"nested\": [\n      1,\n      2\n    ]\n  }\n}");
}

TEST(Settings, VersionStaysOnlyWhenAPositiveWholeNumber) {
  TempDir dir;
  const auto path = dir.path() / "settings.json";
  struct Case {
    const char* version;
    const char* want;
  };
  const Case cases[] = {{"3", "3"}, {"0", "1"}, {"-2", "1"}, {"2.5", "1"}, {"\"3\"", "1"}, {"null", "1"}};
  for (const Case& c : cases) {
    put(path, std::string(R"({"version": )") + c.version + "}");
    ASSERT_TRUE(write_setting(path, "sliders", "3"));
    // The newline ends the number. version sorts after sliders and so stands last with no comma,
    // and a 2.5 left in place or a 10 would not match a wanted 1.
    EXPECT_NE(text_of(path).find(std::string("\"version\": ") + c.want + "\n"), std::string::npos)
        << c.version << " gave " << text_of(path);
  }
}

TEST(Settings, DamagedFilesAreReplacedByTheNextWrite) {
  TempDir dir;
  const auto path = dir.path() / "settings.json";
  // Valid JSON that isn't an object, such as the array and 42, is treated as damaged, and so is an
  // object behind a UTF-8 byte order mark: its key a is gone from the result. After such a write
  // the path holds a good file again, so set_aside_damaged has to run before it if the old bytes
  // are to be kept.
  for (const char* damaged : {R"(["a", "b"])", "{\"sliders\": ", "\xEF\xBB\xBF{\"a\": \"b\"}", "42"}) {
    put(path, damaged);
    ASSERT_TRUE(write_setting(path, "midi_out", "Midi Through"));
    EXPECT_EQ(text_of(path), "{\n  \"midi_out\": \"Midi Through\",\n  \"version\": 1\n}") << damaged;
  }
}

TEST(Settings, ADamagedFileIsMovedAsideUnderAFreeName) {
  TempDir dir;
  const auto path = dir.path() / "settings.json";
  const auto aside = [&](const char* suffix) {
    auto p = path;
    p += suffix;
    return p;
  };
  // Fine, missing and unreadable-as-a-file ones stay where they are.
  put(path, "{\"sliders\": \"3\"}");
  // An ok result holding nullopt means there was nothing to move. A move gives the new path, and a
  // failure has an error of its own.
  EXPECT_EQ(set_aside_damaged(path).value(), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(set_aside_damaged(dir.path() / "none.json").value(), std::nullopt);
  std::filesystem::create_directory(dir.path() / "folder.json");
  EXPECT_EQ(set_aside_damaged(dir.path() / "folder.json").value(), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "folder.json"));

  // Damaged ones go aside, each under the next free name, with their bytes unchanged.
  const char* damaged[] = {"garbage \x01\x02", "[1, 2]", ""};
  // The suffix goes after the whole file name, as in settings.json.damaged.2, and numbering starts
  // at 2. The files set aside earlier stay in the folder, which is what pushes the number up. The
  // third one shows that an empty file counts as damaged too.
  const char* names[] = {".damaged", ".damaged.2", ".damaged.3"};
  for (int i = 0; i < 3; ++i) {
    put(path, damaged[i]);
    Result<std::optional<std::filesystem::path>> moved = set_aside_damaged(path);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(*moved, aside(names[i])) << damaged[i];
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(text_of(aside(names[i])), damaged[i]);
  }
}

TEST(Settings, RoundTripOfEveryKeyTheWindowWrites) {
  TempDir dir;
  const auto path = dir.path() / "settings.json";
  const std::pair<const char*, const char*> keys[] = {
      {"sliders", "3"},        {"output", "exclusive"}, {"delay", "0.020"},
      {"dynamics", "0"},       {"preset", "set:String Section"},
      {"midi_in", "Keys “1”"}, {"midi_out", "Midi Through"},
      {"midi_folder", "/home/u/Music"},
      {"touch:Keys “1”", "heavy 0.750 5 120 0.1250 0.2500 0.3750 0.5000 0.6250 0.7500 0.8750 1.0000 all"},
  };
  // Every key is written before the first is read back, so a write that lost an earlier key would
  // show.
  for (auto [key, value] : keys) ASSERT_TRUE(write_setting(path, key, value));
  for (auto [key, value] : keys) EXPECT_EQ(setting(path, key), std::string(value)) << key;
  // Overwriting one key leaves the others alone.
  ASSERT_TRUE(write_setting(path, "sliders", "1"));
  EXPECT_EQ(setting(path, "sliders"), "1");
  EXPECT_EQ(setting(path, "output"), "exclusive");
}

TEST(Settings, TextThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  TempDir dir;
  const auto path = dir.path() / "settings.json";
  ASSERT_TRUE(write_setting(path, "midi_folder", "/music/\xffsongs"));
  // The byte 0xFF never occurs in UTF-8 and comes back as U+FFFD, three bytes long. The write
  // succeeds, but the text read later is not the one handed in.
  EXPECT_EQ(setting(path, "midi_folder"), "/music/\xEF\xBF\xBDsongs");
  ASSERT_TRUE(write_setting(path, "sliders", "3"));
  EXPECT_EQ(setting(path, "sliders"), "3") << "the file stays readable for the next key";
}

TEST(Settings, AFailedWriteIsPrintedOnStandardError) {
  TempDir dir;
  // A file where the folder should be: no user, root included, can write below it.
  put(dir.path() / "blocker", "x");
  const auto path = dir.path() / "blocker" / "settings.json";
  EXPECT_FALSE(write_setting(path, "sliders", "3"));
  ::testing::internal::CaptureStderr();
  // The failure that write_setting returns as a Status ends up here as text on standard error:
  // "settings", the path, a colon and the reason.
  keep_setting(path, "sliders", "3");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // rfind from position 0 can match only at the very start, which makes this a prefix check.
  EXPECT_EQ(err.rfind("settings " + path.string() + ": ", 0), 0u) << err;
  EXPECT_GT(err.size(), ("settings " + path.string() + ": \n").size()) << "the system's text is missing";
  EXPECT_EQ(err.back(), '\n');
  EXPECT_EQ(setting(path, "sliders"), std::nullopt);
}

TEST(Settings, AFifoOrDeviceIsRefusedWithoutBeingOpened) {
  TempDir dir;
  const auto fifo = dir.path() / "settings.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening the FIFO for writing would wait for a reader; the wait here is bounded, and a reader
  // is opened afterwards so that a failing write still ends.
  auto written =
      std::async(std::launch::async, [&] { return write_setting(fifo, "sliders", "3"); });
  const bool ended = written.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!ended) {
    // O_NONBLOCK lets this open return at once, and the stuck writer then has its reader. Without
    // it the test would hang instead of failing, since a future from std::async waits for its task
    // when destroyed. The reader stays open until the write has ended.
    const int unblock = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    written.wait();
    ::close(unblock);
  }
  ASSERT_TRUE(ended) << "the write waited on the FIFO";
  Status s = written.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "not a regular file");
  struct stat st {};
  // lstat looks at the path itself, so this also shows that the FIFO wasn't replaced by a regular
  // file.
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // A device is not written either: a link to /dev/null stays as it is.
  const auto device = dir.path() / "null.json";
  // Making a device node takes special rights; a link to one doesn't.
  std::filesystem::create_symlink("/dev/null", device);
  Status to_device = write_setting(device, "sliders", "3");
  ASSERT_FALSE(to_device);
  EXPECT_EQ(to_device.error(), "not a regular file");
}

}  // namespace
}  // namespace melvark::live
