/*
 * Checks how a video's choices are read from JSON, kept in a file, remembered per picture and
 * built from sent values. The reading tests go from text through parse to Choices::read and
 * compare whole records; the storing tests run Choices::keep into a temporary folder and then
 * parse the file again. The per-picture memory joins the two: keep_for_picture notes the current
 * colour and positions under the current picture, bring_back restores them, and keep merges them
 * with what the file already holds. The global operator new is replaced for the whole program, and
 * one test takes the difference of its counter around a single read.
 */
#include "melvark/video_choices.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>

#include "melvark-core/platform/fileio.h"
#include "test_util.h"

// Every allocation of this test program is counted: reading a record must do no work for keys
// it does not know, which a count shows where a timing would not.
namespace {
// Atomic, so that allocations on several threads are counted without a lock. The absolute value
// means little, since start-up and gtest allocate too; use the difference between two readings.
std::atomic<std::size_t> g_allocations{0};
}  // namespace

// The pair below is malloc and free, as gcc cannot see through the replacement.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Replaces the global operator, so strings, vectors and maps with the standard allocator are
// counted as well. The library's default array form calls this one, while the form for
// over-aligned types does not pass through here.
void* operator new(std::size_t n) {
  // Relaxed order is enough because the number alone matters: no other memory is published through
  // this counter.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here, while operator new has to
  // give a non-null pointer even for size 0. So a request for 0 bytes asks malloc for 1.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  // Callers of this form never test for null, so a failed malloc has to become an exception.
  throw std::bad_alloc();
}
// Has to be free because the operator above takes its memory from malloc. Deleting null is fine,
// as free ignores it.
void operator delete(void* p) noexcept { std::free(p); }
// The sized form, which the compiler may call when it knows the size. The size is dropped, as free
// does not need it.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace melvark::hand {
namespace {

using testing::TempDir;

// For texts that are meant to be valid: the result is unwrapped without a look at its error. Tests
// of damaged text go through load_choices or keep instead.
Json parse(const std::string& text) { return parse_json_strict(text).value(); }

std::string slurp(const std::string& path) { return read_file(path).value(); }

// The stream is a temporary, so it is flushed and closed at the end of the statement and the next
// line already sees the full text. An existing file is cut to nothing first.
void put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Builds a copy that has itself remembered a picture, as opposed to one that only holds an entry
// in colours. Picture, note and position are set before keep_for_picture because that call takes
// the values of the moment; position_wide keeps its default.
Choices with_picture(const std::string& picture, Colour colour, int64_t tall) {
  Choices c;
  c.picture = picture;
  c.note = NoteColour{Way::Picker, colour};
  c.position_tall = tall;
  c.keep_for_picture();
  return c;
}

// ---- Reading --------------------------------------------------------------------------------

TEST(VideoChoicesRead, OneBadValueCostsOnlyItself) {
  // The whole record is compared, so a field that the expected record leaves alone must come out
  // of the reading with its default.
  struct Case {
    const char* json;
    Choices want;
  };
  Choices dark_untagged;
  dark_untagged.tag = false;
  dark_untagged.picture = "/p/a.jpg";
  // The position 1234.6 lies above the range and is limited to 1000, and -3 is limited to 0. The
  // entry of /p/nocolour.jpg has no colour and is dropped without harming its neighbour.
  dark_untagged.colours["/p/a.jpg"] = Kept{1000, 0, {1, 2, 3}, Way::Picker};
  Choices v2;
  // Whole versions from 0 up are kept as they stand, so 2 and 0 survive the reading, whereas 2.5
  // and -1 fall back to the default.
  v2.version = 2;
  Choices v0;
  v0.version = 0;
  Choices warm_light;
  warm_light.theme = ThemeName::Light;
  warm_light.landscape = true;
  warm_light.second = "live";
  // The same input holds "bar":"yes", which is no boolean: bar keeps its default while the members
  // around it are read. The unknown "extra" inside the note is passed over too.
  warm_light.note = NoteColour{Way::Eyedropper, {9, 8, 7}};
  Choices half;
  // The 500 comes from "left", which is no number. The 0 comes from -0.5, which rounds to -1 and
  // is then limited to 0.
  half.colours["/q"] = Kept{500, 0, {0, 0, 0}, Way::Theme};
  const Case cases[] = {
      {"{}", Choices{}},
      {R"({"theme":"Dark","tag":false,"picture":"/p/a.jpg","future":[1],
           "colours":{"/p/a.jpg":{"way":"Picker","colour":[1,2,3],"position_tall":1234.6,"position_wide":-3},
                      "/p/nocolour.jpg":{"way":"Picker"}}})",
       dark_untagged},
      {R"({"version":2})", v2},
      {R"({"version":0})", v0},
      {R"({"version":2.5})", Choices{}},
      {R"({"version":-1})", Choices{}},
      {R"({"theme":"Light","landscape":true,"second":"live","bar":"yes",
           "note":{"way":"Eyedropper","colour":[9,8,7],"extra":1}})",
       warm_light},
      // Positions: halves away from zero, then limited; what is no number gives 500.
      {R"({"colours":{"/q":{"way":"Theme","colour":[0,0,0],"position_tall":"left","position_wide":-0.5}}})",
       half},
      // Colours of two, four or with 256 make their member unreadable, and "note" too.
      {R"({"note":{"way":"Picker","colour":[1,2]},
           "colours":{"/a":{"way":"Picker","colour":[1,2,3,4]},"/b":{"way":"Picker","colour":[256,0,0]}}})",
       Choices{}},
  };
  for (const Case& c : cases) EXPECT_EQ(Choices::read(parse(c.json)), c.want) << c.json;
  // 499.5 lies exactly halfway and goes to 500; cutting off the fraction would give 499.
  EXPECT_EQ(Choices::read(parse(R"({"colours":{"/x":{"way":"Theme","colour":[0,0,0],
                                   "position_tall":499.5}}})")).colours.at("/x").position_tall,
            500);
}

// Unknown keys by the thousand, and a bad value that the reading must step past: the record is
// read in one look at its ten keys, whatever else the object holds.
TEST(VideoChoicesRead, UnknownKeysCostNothing) {
  // The known part is the same for each size, so a difference between two readings can come from
  // the unknown keys alone.
  const auto object_with = [](std::size_t unknown) {
    Json o = parse(R"({"theme":"Dark","tag":false,"picture":"/p/a.jpg",
                      "colours":{"/p/a.jpg":{"way":"Picker","colour":[1,2,3]}}})");
    // Each unknown value is an array with a text inside, so copying even one of them would
    // allocate and show in the count.
    for (std::size_t i = 0; i < unknown; ++i)
      o["unknown " + std::to_string(i)] = Json::array({i, "a value with some text in it", i});
    return o;
  };
  // The object is built beforehand, so the two counter readings enclose just the read and the
  // assignment. The record goes out through a reference because the test compares the records as
  // well as the counts.
  const auto allocations_reading = [](const Json& object, Choices& out) {
    const std::size_t before = g_allocations.load();
    out = Choices::read(object);
    return g_allocations.load() - before;
  };
  Choices few_read, many_read;
  const Json few = object_with(10);
  // One allocation for each unknown key would add 7990 over the object with 10 of them, far beyond
  // the slack of 10 allowed below.
  const Json many = object_with(8000);
  const std::size_t with_few = allocations_reading(few, few_read);
  const std::size_t with_many = allocations_reading(many, many_read);
  EXPECT_EQ(many_read, few_read);
  // Two records of plain defaults would be equal too. The false tag and the one remembered picture
  // show that the known keys were really read.
  EXPECT_FALSE(many_read.tag);
  EXPECT_EQ(many_read.colours.size(), 1u);
  EXPECT_LE(with_many, with_few + 10)
      << "work for each unknown key: " << with_few << " with 10, " << with_many << " with 8000";
}

// The file is read only when it is a regular file of a sane size: a FIFO would block the window.
TEST(VideoChoicesLoad, OnlyARegularFileOfBoundedSizeIsRead) {
  TempDir dir;
  const std::string fifo = dir.file("fifo.json");
  // Opening a FIFO to read waits until somebody opens it to write, and nobody does here. A loader
  // that opened it in the plain way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = dir.file("huge.json");
  // 5 << 20 is 5,242,880 bytes of x inside valid JSON, so the size is the one reason to refuse
  // this file.
  put(huge, "{\"second\":\"" + std::string(5 << 20, 'x') + "\"}");
  for (const std::string& file : {fifo, huge}) {
    const Loaded l = load_choices(std::filesystem::path(file));
    EXPECT_EQ(l.choices, Choices{}) << file;
    ASSERT_TRUE(l.problem) << file;
    // rfind with position 0 can match at the very start only, so a result of 0 means that the
    // problem begins with the file's path.
    EXPECT_EQ(l.problem->rfind(file + ": ", 0), 0u) << *l.problem;
  }
  // Keeping over a file too large to be ours replaces it with this record.
  Choices c;
  c.second = "mine";
  ASSERT_TRUE(c.keep(std::filesystem::path(huge)));
  EXPECT_EQ(Choices::read(parse(slurp(huge))).second, "mine");
}

// ---- The per-picture memory ---------------------------------------------------------------

TEST(VideoChoicesPictures, KeptOnlyWithAPictureAndAColourAndBroughtBack) {
  Choices c;
  c.keep_for_picture();
  c.picture = "/p/a.jpg";
  // The first call had neither picture nor colour and this one has a picture alone. An entry needs
  // both, so colours is still empty afterwards.
  c.keep_for_picture();
  EXPECT_TRUE(c.colours.empty()) << "a picture without a note colour remembers nothing";
  c.note = NoteColour{Way::Eyedropper, {10, 20, 30}};
  c.position_tall = 120;
  c.position_wide = 880;
  c.keep_for_picture();
  ASSERT_EQ(c.colours.count("/p/a.jpg"), 1u);
  // touched names the pictures this copy remembered itself. Entries that merely came from a file
  // are not in it, and the storing table below shows that such an entry is not written back.
  EXPECT_EQ(c.touched, std::set<std::string>{"/p/a.jpg"});

  // This picture has no entry, so bring_back has to clear the note and return to 500; otherwise
  // a.jpg's colour and its 120 would leak into b.jpg.
  c.picture = "/p/b.jpg";
  c.bring_back();
  EXPECT_FALSE(c.note);
  EXPECT_EQ(c.position_tall, 500);
  c.picture = "/p/a.jpg";
  c.bring_back();
  EXPECT_EQ(c.note, (NoteColour{Way::Eyedropper, {10, 20, 30}}));
  EXPECT_EQ(c.position_tall, 120);
  EXPECT_EQ(c.position_wide, 880);
  // Having no picture counts like having an unknown one: the note goes and the positions return to
  // 500.
  c.picture.reset();
  c.bring_back();
  EXPECT_FALSE(c.note);
  EXPECT_EQ(c.position_wide, 500);
}

// ---- Storing: the merge table ---------------------------------------------------------------

TEST(VideoChoicesKeep, TwoCopiesUnknownKeysAndDamagedFiles) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // the file's text before the store; none: no file
    // A plain function pointer, which a lambda without captures converts to. Each case builds its
    // own record when it runs.
    Choices (*mine)();
    // Compared as a list, so the order counts: P stands before Q although Q was in the file first.
    std::vector<std::string> pictures;  // the file's per-picture keys after the store
    // Compared with the dumped value, so 1 has to be stored as a number; a text would dump with
    // quotes around it.
    std::string version;
    std::vector<std::string> also;      // texts the stored file must hold
  };
  // The cases fix the merge rule. This copy's own settings win, so the file's "Warm" gives way to
  // the theme of a record that never set one; per-picture entries are joined key by key; unknown
  // keys stay. None of this happens when the file is damaged or holds no object, as it is then
  // written over.
  const Case cases[] = {
      {"no file: written whole", std::nullopt,
       [] { return with_picture("/p/P.jpg", {1, 2, 3}, 100); }, {"/p/P.jpg"}, "1", {}},
      {"another copy stored Q meanwhile: both stay",
       R"({"colours":{"/p/Q.jpg":{"way":"Picker","colour":[4,5,6]}},"theme":"Warm"})",
       [] { return with_picture("/p/P.jpg", {1, 2, 3}, 100); }, {"/p/P.jpg", "/p/Q.jpg"}, "1",
       {R"("theme": "Ambrell")"}},
      {"an entry this copy only read, gone from the file, is not written back",
       R"({"colours":{}})",
       [] {
         // The entry is put into colours directly, without keep_for_picture, so it looks like one
         // read earlier. Writing it back would revive a picture that another copy has removed
         // since.
         Choices c;
         c.colours["/p/old.jpg"] = Kept{};
         return c;
       },
       {}, "1", {}},
      {"unknown keys survive, and unreadable entries of the file stay",
       R"({"future":{"a":[1,2]},"version":2,"colours":{"/p/R.jpg":{"colour":[1,2,3]}}})",
       [] { return Choices{}; }, {"/p/R.jpg"}, "2", {R"("future": {)"}},
      {"the same picture remembered here replaces the file's unreadable entry",
       R"({"colours":{"/p/P.jpg":{"colour":[1,2,3]}}})",
       [] { return with_picture("/p/P.jpg", {7, 7, 7}, 10); }, {"/p/P.jpg"}, "1",
       {R"("way": "Picker")"}},
      {"a stored version 0 becomes 1", R"({"version":0})", [] { return Choices{}; }, {}, "1", {}},
      {"a damaged file is written over without merging", "{\"colours\": {\"/p/Q.jpg\"",
       [] { return with_picture("/p/P.jpg", {1, 2, 3}, 100); }, {"/p/P.jpg"}, "1", {}},
      {"a file that is no object is written over", "[1, 2]", [] { return Choices{}; }, {}, "1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.file("Quorline/video.json");
    // Writing a file does not create its folder, so the folder has to exist before the earlier
    // text is put there.
    std::filesystem::create_directories(dir.path() / "Quorline");
    if (c.before) put(file, *c.before);
    ASSERT_TRUE(c.mine().keep(std::filesystem::path(file)));
    const std::string text = slurp(file);
    Result<Json> stored = parse_json_strict(text);
    ASSERT_TRUE(stored) << text;
    std::vector<std::string> pictures;
    for (const auto& [key, value] : (*stored)["colours"].items()) pictures.push_back(key);
    EXPECT_EQ(pictures, c.pictures);
    EXPECT_EQ((*stored)["version"].dump(), c.version);
    for (const std::string& part : c.also) EXPECT_NE(text.find(part), std::string::npos) << part;
    EXPECT_NE(text.back(), '\n');
    // The top-level keys always stand in byte order, the ten known ones always there.
    std::vector<std::string> keys;
    for (const auto& [key, value] : stored->items()) keys.push_back(key);
    for (const char* key : {"bar", "card", "colours", "landscape", "note", "picture", "second",
                            "tag", "theme", "version"})
      EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
    // Offset 4 is the brace, the line break and two spaces, at 0 to 3, followed by the opening
    // quote of the first key.
    EXPECT_EQ(text.find("\"bar\""), 4u) << "two spaces of indentation, bar first";
    EXPECT_FALSE(std::filesystem::exists(file + ".part"));
  }
}

// Stores five pictures more than the memory holds and expects the size to stop at kMaxPictures,
// with the first picture gone and the last one there.
TEST(VideoChoicesKeep, ThePerPictureMemoryIsBoundedOldestFirst) {
  TempDir dir;
  const std::filesystem::path file = dir.file("video.json");
  // One copy remembers more pictures than the memory holds, one store at a time.
  Choices c;
  for (std::size_t i = 0; i < kMaxPictures + 5; ++i) {
    c.picture = "/p/" + std::to_string(1000 + i) + ".jpg";
    c.note = NoteColour{Way::Picker, {1, 1, 1}};
    c.keep_for_picture();
    // Stored on each round, so the limit is passed one picture at a time and the age of the
    // entries has to survive from store to store.
    ASSERT_TRUE(c.keep(file));
  }
  Json stored = parse(slurp(file.string()));
  EXPECT_EQ(stored["colours"].size(), kMaxPictures);
  EXPECT_FALSE(stored["colours"].contains("/p/1000.jpg")) << "the oldest went first";
  // The loop ends at index kMaxPictures + 5 - 1, hence the + 4 in the newest name.
  EXPECT_TRUE(stored["colours"].contains("/p/" + std::to_string(1000 + kMaxPictures + 4) + ".jpg"));
  // What a fresh copy reads back is bounded too.
  EXPECT_EQ(load_choices(file).choices.colours.size(), kMaxPictures);
}

TEST(VideoChoicesKeep, FailuresAreReportedAndKeepTheOldFile) {
  TempDir dir;
  // A non-Unicode picture path: nothing is stored.
  const std::string file = dir.file("video.json");
  put(file, R"({"second":"old"})");
  Choices c;
  // The byte FF occurs in no UTF-8 text, so this path cannot become a JSON string. The dot after
  // it also ends the hex escape, which would otherwise swallow further hex digits.
  c.picture = std::string("/p/\xff.jpg");
  Status s = c.keep(std::filesystem::path(file));
  EXPECT_FALSE(s);
  // Compared byte for byte. A successful store would have written an indented record with ten
  // keys, so even a harmless rewrite would show.
  EXPECT_EQ(slurp(file), R"({"second":"old"})");
  // The folder cannot be made: an error naming no success.
  put(dir.file("blocker"), "x");
  // The blocker is a regular file, so no folder can be made under that name, whatever rights the
  // user running the test has.
  EXPECT_FALSE(Choices{}.keep(std::filesystem::path(dir.file("blocker/video.json"))));
  // No folder to keep the file in: nothing to do, nothing to report.
  EXPECT_TRUE(Choices{}.keep(std::nullopt));
}

TEST(VideoChoicesLoad, DamagedFilesGiveTheDefaultsAndSaySo) {
  TempDir dir;
  const std::string file = dir.file("video.json");
  // Nothing has been stored yet, which is the normal state before the first store, so the defaults
  // come without a problem.
  Loaded none = load_choices(std::filesystem::path(file));
  EXPECT_EQ(none.choices, Choices{});
  EXPECT_FALSE(none.problem) << "a missing file is no problem";
  // A text cut short, valid JSON that is no object, and an otherwise valid object behind a UTF-8
  // byte order mark. The three are refused alike.
  for (const char* text : {"{\"theme\":", "[1]", "\xEF\xBB\xBF{}"}) {
    put(file, text);
    Loaded l = load_choices(std::filesystem::path(file));
    EXPECT_EQ(l.choices, Choices{}) << text;
    ASSERT_TRUE(l.problem) << text;
    EXPECT_EQ(l.problem->rfind(file + ": ", 0), 0u) << *l.problem;
  }
  // The file's own note colour stays; the positions come from the picture's memory.
  put(file, R"({"picture":"/p/a.jpg","note":{"way":"Picker","colour":[1,2,3]},
               "colours":{"/p/a.jpg":{"way":"Eyedropper","colour":[9,9,9],"position_tall":70}}})");
  // Loading differs from bring_back here: the position 70 comes from the picture's entry, but the
  // note stays at the file's 1, 2, 3 and does not become the entry's 9, 9, 9.
  Loaded l = load_choices(std::filesystem::path(file));
  EXPECT_EQ(l.choices.note, (NoteColour{Way::Picker, {1, 2, 3}}));
  EXPECT_EQ(l.choices.position_tall, 70);
}

TEST(VideoChoicesFile, LiesInQuorlineOfTheConfigFolder) {
  TempDir dir;
  // The environment belongs to the whole process, so the variable is removed again before the
  // folder goes. The check in between is an EXPECT, which lets the test reach that line after a
  // failure.
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  EXPECT_EQ(choices_file(), dir.path() / "Quorline" / "video.json");
  unsetenv("XDG_CONFIG_HOME");
}

// ---- Sent values ----------------------------------------------------------------------------

TEST(VideoChoicesSent, ChecksEachValueAndSaysTheFirstRefusal) {
  // Gives the text of a refusal, or nothing when the picture is allowed. choices_sent passes that
  // text on unchanged.
  const PictureCheck allowed = [](const std::string& p) -> std::optional<std::string> {
    if (p.starts_with("//")) return "The background picture can't be on the network.";
    return std::nullopt;
  };
  struct Case {
    const char* name;
    Sent sent;
    std::string error;  // empty: accepted
  };
  // Designated initializers must follow the order in which the fields are declared, so the order
  // written here says nothing about the order of checking. In the last case colours stands first,
  // yet the picture's refusal is the one reported.
  const Case cases[] = {
      {"nothing", {}, ""},
      {"a network picture", {.picture = "//server/a.jpg"}, "The background picture can't be on the network."},
      {"a bad note colour even without a picture", {.note_colour = "1A2B3C"},
       "The video's note color must be colors or #RRGGBB, not “1A2B3C”."},
      {"colours with a space", {.colours = " warm"},
       "The video's colors must be Ambrell, Warm or Light, not “ warm”."},
      {"the shape quoted lower-cased", {.shape = "Wide"},
       "The video's shape must be vertical or landscape, not “wide”."},
      {"the picture is checked before the colours", {.colours = "x", .picture = "//s/a.jpg"},
       "The background picture can't be on the network."},
  };
  for (const Case& c : cases) {
    Result<Choices> got = choices_sent(c.sent, allowed);
    // Success is turned into an empty text, so one comparison serves accepted and refused values
    // alike.
    EXPECT_EQ(got ? std::string() : got.error(), c.error) << c.name;
  }
  Result<Choices> got = choices_sent({.colours = "DARK", .shape = "Landscape", .tag = false,
                                      .picture = "/p/a.jpg", .note_colour = "#1A2b3C",
                                      .picture_position = -20},
                                     allowed);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->theme, ThemeName::Ambrell);
  EXPECT_TRUE(got->landscape);
  EXPECT_FALSE(got->tag);
  EXPECT_TRUE(got->card);
  // Hex digits of either case are taken: 1A is 16 + 10 = 26, 2b is 32 + 11 = 43 and 3C is 48 + 12
  // = 60.
  EXPECT_EQ(got->note, (NoteColour{Way::Picker, {26, 43, 60}}));
  // One position is sent, and the landscape shape makes it the wide one. -20 is limited to 0 while
  // the tall position keeps its 500.
  EXPECT_EQ(got->position_wide, 0);
  EXPECT_EQ(got->position_tall, 500);
  EXPECT_FALSE(choices_sent({.note_colour = "#1A2b3C"}, allowed)->note) << "no picture, no colour";
  EXPECT_EQ(choices_sent({.picture = "/p/a.jpg", .note_colour = "COLORS"}, allowed)->note->way,
            Way::Theme);
  // A second line that is too long is cut to 200 characters and not refused.
  EXPECT_EQ(choices_sent({.second_line = std::string(201, 'x')}, allowed)->second.size(), 200u);
}

// The words are matched without regard to case. An empty text is an error for on_off, whereas
// folder_sent takes empty or absent as false, and its refusal quotes the word lower-cased.
TEST(VideoChoicesSent, WordsOfOnOffFolderAndHexColour) {
  for (const char* on : {"On", "1", "TRUE", "yes"}) EXPECT_TRUE(*on_off(on)) << on;
  for (const char* off : {"off", "0", "No", "false"}) EXPECT_FALSE(*on_off(off)) << off;
  EXPECT_EQ(on_off("maybe").error(),
            "The video's --tag, --end-card and --progress-bar take on or off, not “maybe”.");
  EXPECT_FALSE(on_off(""));
  EXPECT_TRUE(*folder_sent("TARQUEL"));
  EXPECT_FALSE(*folder_sent(""));
  EXPECT_FALSE(*folder_sent(std::nullopt));
  EXPECT_FALSE(*folder_sent("Melvark"));
  EXPECT_EQ(folder_sent("Documents").error(),
            "The video's folder must be tarquel or corvane, not “documents”.");
  EXPECT_EQ(hex_colour("#ff8800"), (Colour{255, 136, 0}));
  // Five digits, no #, a space in front, a G that is no hex digit, and seven digits: exactly # and
  // six hex digits are accepted.
  for (const char* bad : {"#1A2B3", "1A2B3C", " #112233", "#11223G", "#1122334"})
    EXPECT_FALSE(hex_colour(bad)) << bad;
}

}  // namespace
}  // namespace melvark::hand
