/*
 * Checks the path of a preset from sound to text to file and back: the JSON text, the file name
 * made from a typed name, the ids of the list and of kept settings, the list rows and stepping
 * order, saving and deleting, and the text a plug-in host keeps. The written format is pinned by
 * golden texts, which are compared byte for byte and then read back. Tests that touch the disk
 * work in a TempDir of their own, and two fixtures hold the folder they share. Most rules are
 * tables of cases run by one loop, so a new rule usually means a new row. Tests with built-in
 * presets take names and counts from built_ins() and need at least three of them.
 */
#include "melvark/window/window_presets.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "test_util.h"

namespace melvark::live {
namespace {

namespace fs = std::filesystem;
using melvark::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// The sound of the golden files: a whole value, one that needs all seventeen digits, a large
// whole value, and a per-key curve.
Params golden_sound() {
  // Starts from the default values, so the golden text also records the defaults of the parameters
  // not set here. The checks are EXPECT because ASSERT can only be used in a function that returns
  // void.
  Params p;
  EXPECT_TRUE(p.set(kTuning, 442).ok());
  // As a double the sum is 0.30000000000000004, not 0.3. A writer that rounds to fewer digits
  // would change the text and also break the comparison after reading back.
  EXPECT_TRUE(p.set(kWidth, 0.1 + 0.2).ok());
  EXPECT_TRUE(p.set(kSeed, 1e12).ok());
  // The same key then appears twice in the text: its eight bars under "curves" and its plain
  // value, still 0.5, under "params".
  EXPECT_TRUE(p.set_curve(kHardness, CurveBars{0.1, -0.05, 0, 0, 0, 0, 0, 0.25}).ok());
  return p;
}

// Keys are in byte order, whole values carry ".0", and no newline follows the last brace.
// Parameters at their default are written out too, so a new parameter or a changed default must be
// entered here as well.
constexpr std::string_view kSingleGolden = R"({
  "base": "default",
  "curves": {
    "hardness": [
      0.1,
      -0.05,
      0.0,
      0.0,
      0.0,
      0.0,
      0.0,
      0.25
    ]
  },
  "params": {
    "aftersound": -21.99,
    "age": 0.0,
    "attack": 0.75,
    "attack_len": 0.3,
    "attractor": 1.0,
    "bass_taper": 0.6,
    "beat_model": 1.0,
    "beating": 0.5,
    "bell": 0.4,
    "between_keys": 3.0,
    "body": 0.45,
    "body_low": 0.0,
    "body_ring": 1.0,
    "build_model": 1.0,
    "character": 25.0,
    "damper": 1.0,
    "damper_drop": 11.0,
    "damper_scale": 1.0,
    "decay_register": 1.0,
    "dynamic_range": 25.0,
    "dynamics": 0.0,
    "engine": 0.0,
    "eq_125": 0.0,
    "eq_1k": 0.0,
    "eq_250": 0.0,
    "eq_2k": 0.0,
    "eq_4k": 0.0,
    "eq_500": 0.0,
    "eq_63": 0.0,
    "eq_8k": 0.0,
    "even_keys": 1.0,
    "even_tone": 1.0,
    "gain": 0.7,
    "hammer_model": 1.0,
    "hammer_noise": 0.5,
    "hammer_weight": 1.0,
    "hardness": 0.5,
    "hardness_model": 1.0,
    "hf_ceiling": 4500.0,
    "hf_register": 1.0,
    "hf_sustain": 1.0,
    "impact": 0.5,
    "irregularity": 0.6,
    "key_phases": 1.0,
    "key_variation": 1.0,
    "knock": 0.35,
    "measured_strike": 1.0,
    "mic_ambient": 0.0,
    "mic_inside": 0.0,
    "mic_player": 0.0,
    "mic_side": 1.0,
    "mic_width": 1.0,
    "model_mix": 0.0,
    "movement_model": 1.0,
    "onset": 1.0,
    "phantom": 0.2,
    "phase_scatter": 0.8,
    "piano_level": 0.0,
    "ping": 0.5,
    "polarization": 2.0,
    "presence": 0.0,
    "prompt_model": 2.0,
    "prompt_ratio": 5.0,
    "purity": 0.6,
    "purity_model": 1.0,
    "rattle": 0.0,
    "regulation": 1.0,
    "regulation_model": 1.0,
    "release_cutoff": -34.0,
    "residual": 1.0,
    "resonance": 0.65,
    "resonance_mix": 1.0,
    "resonance_model": 1.0,
    "resonance_tone": 0.35,
    "resonance_wash": 0.2,
    "restrike": 0.0,
    "reverb_amount": 0.0,
    "reverb_brightness": 0.5,
    "reverb_character": 15.0,
    "reverb_decay": 1.6,
    "reverb_predelay": 12.0,
    "reverb_size": 0.5,
    "ring_even": 1.0,
    "ring_model": 1.0,
    "ring_tone": 1.0,
    "seed": 1000000000000.0,
    "seed_depth": 1.0,
    "seed_knobs": 0.0,
    "seed_range": 1.0,
    "seed_spread": 1.0,
    "seed_texture": 1.0,
    "size": 1.0,
    "soft_model": 1.0,
    "soundboard": 0.5,
    "space_level": 0.0,
    "stereo_low": 0.35,
    "stereo_spread": 1.0,
    "str_attack": 0.08,
    "str_bright": 0.5,
    "str_detune": 6.0,
    "str_force": 0.65,
    "str_mute": 0.0,
    "str_noise": 0.1,
    "str_players": 4.0,
    "str_position": 1.0,
    "str_release": 0.25,
    "str_section": 0.0,
    "str_solo": 0.0,
    "str_style": 0.0,
    "str_timing": 22.0,
    "str_tremolo_rate": 12.0,
    "str_vibrato": 1.0,
    "str_vibrato_rate": 5.6,
    "stretch": 1.0,
    "strike": 1.2,
    "strike_level": 0.0,
    "strike_position": 0.12,
    "string_ring": 0.4,
    "style_level": 0.0,
    "sustain": 0.45,
    "template": 0.0,
    "tone": 0.5,
    "tone_match": 1.0,
    "top_balance": 1.0,
    "top_dampers": 1.0,
    "top_decay": 1.0,
    "transient": 0.8,
    "treble_fall": 1.0,
    "treble_motion": 0.25,
    "treble_taper": 1.0,
    "tuning": 442.0,
    "tuning_model": 1.0,
    "una_corda": 0.5,
    "unison": 1.5,
    "unison_register": 1.0,
    "unison_strike": 0.0,
    "variation": 20.0,
    "variation_seed": 0.0,
    "velocity_brightness": 0.8,
    "velocity_curve": -0.6,
    "width": 0.30000000000000004
  }
})";

// The layered golden file, its sounds' "curves" and "params" written as in the single file one
// level deeper (they are substituted below, so the 141 values are spelled out once).
constexpr std::string_view kLayeredGolden = R"({
  "base": "default",
  "layers": [
    {
      "base": "default",
      "channels": "all",
      "curves": @CURVES@,
      "delay": 12.5,
      "level": -3.5,
      "octave": 0,
      "params": @PARAMS@,
      "slot": "A"
    },
    {
      "base": "default",
      "channels": [
        1,
        10
      ],
      "delay": null,
      "level": 0.10000000149011612,
      "octave": -2,
      "params": @PARAMS@,
      "slot": "C"
    },
    {
      "base": "default",
      "channels": [],
      "delay": 250.0,
      "level": 12.0,
      "octave": 3,
      "params": @PARAMS@,
      "slot": "D"
    }
  ],
  "room": "C"
})";

// The value of a top-level key of the single golden file, moved `deeper` spaces to the right.
std::string golden_block(std::string_view key, std::size_t deeper) {
  // The newline and exactly two spaces tie the search to a top-level key; nested keys are indented
  // further. The key must be present in the golden text, as the result of the search is used
  // unchecked.
  const std::string opening = "\n  \"" + std::string(key) + "\": ";
  const std::size_t from = kSingleGolden.find(opening) + opening.size();
  // The block ends at the first closing brace indented by two spaces. The 4 is the length of that
  // mark (newline, two spaces, brace), so the brace is included but the comma after it is not; the
  // layered text has its own comma there.
  const std::size_t to = kSingleGolden.find("\n  }", from) + 4;
  std::string block(kSingleGolden.substr(from, to - from));
  std::string out;
  for (char c : block) {
    out += c;
    // Only lines after a newline are moved, because the first one continues the line that already
    // holds the key. In the layered text these keys stand at six spaces instead of two, which is
    // why the callers pass 4.
    if (c == '\n') out.append(deeper, ' ');
  }
  return out;
}

std::string replaced_all(std::string text, std::string_view mark, const std::string& with) {
  // The search goes on behind the inserted text, so a mark that occurs inside the replacement is
  // not replaced again.
  for (std::size_t at = text.find(mark); at != std::string::npos;
       at = text.find(mark, at + with.size()))
    text.replace(at, mark.size(), with);
  return text;
}

std::string read_text(const fs::path& path) {
  // Binary mode keeps the bytes as they are on disk, with no newline translation. A file that
  // cannot be opened gives an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& path, std::string_view text) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // text can be read on the next line. An existing file is emptied first.
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  // A directory iterator promises no order, so the names are sorted by byte to let tests compare
  // them with ElementsAre. Capitals come first: "Keep.json" stands before "keep.json". Subfolders
  // are listed by name but not entered.
  std::sort(names.begin(), names.end());
  return names;
}

// Root ignores permissions, so a read-only folder proves nothing when run as root.
bool permissions_hold() { return ::geteuid() != 0; }

TEST(PresetFileText, SingleSoundIsWrittenByteForByteAndReadsBackTheSameSound) {
  const Params sound = golden_sound();
  const std::string text = preset_file_text(sound_json(sound));
  EXPECT_EQ(text, kSingleGolden);

  Result<PresetLayers> back = preset_layers(text, "golden", "default");
  // Has to be an ASSERT, because the lines below look into the result, which holds a value only on
  // success.
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_EQ(back->layers.size(), 1u);
  EXPECT_FALSE(back->layered);
  // Compares whole sounds, so a digit lost from the width or a curve bar that is dropped shows up
  // here even if the text looked right.
  EXPECT_EQ(back->layers[0].params, sound) << "every value must read back exactly";
}

TEST(PresetFileText, LayeredPresetIsWrittenByteForByte) {
  // Same sound with its one curve set back to zeros. The golden text has no "curves" key for the
  // two layers that use it: a curve of zeros is left out, not written as eight times 0.0.
  Params plain_curves = golden_sound();
  ASSERT_TRUE(plain_curves.set_curve(kHardness, CurveBars{}).ok());
  // Each layer covers another set of written forms. Slots 0, 2 and 3 become "A", "C" and "D". The
  // channel bits 0xFFFF become "all", 0x0000 an empty array, and 0x0201, with bits 0 and 9 set,
  // the channels 1 and 10. A NaN delay is written as null, since JSON has no NaN. The level 0.1f
  // appears as 0.10000000149011612, the double nearest to what the 32-bit float holds.
  const std::vector<SavedSlot> slots = {
      {0, LayerSpec{-3.5f, 12.5f, 0xFFFF, 0}, golden_sound()},
      {2, LayerSpec{0.1f, std::numeric_limits<float>::quiet_NaN(), 0x0201, -2}, plain_curves},
      {3, LayerSpec{12.0f, 250.0f, 0x0000, 3}, plain_curves},
  };
  const std::string expected =
      replaced_all(replaced_all(std::string(kLayeredGolden), "@CURVES@", golden_block("curves", 4)),
                   "@PARAMS@", golden_block("params", 4));
  // The 2 is a slot index, not a position among the saved layers: it is written as "room": "C",
  // and C is the second layer here.
  const std::string text = preset_file_text(layered_json(slots, 2));
  EXPECT_EQ(text, expected);

  Result<PresetLayers> back = preset_layers(text, "golden", "default");
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_TRUE(back->layered);
  ASSERT_EQ(back->layers.size(), 3u);
  // Position and slot differ on purpose: slot B is unused, so the layer at position 1 belongs to
  // slot 2. A reader that numbered layers by position would fail here.
  EXPECT_EQ(back->layers[1].slot, 2);
  EXPECT_EQ(back->layers[1].channels, 0x0201);
  EXPECT_EQ(back->layers[1].octave, -2);
  EXPECT_TRUE(back->layers[1].room);
  EXPECT_EQ(back->layers[0].params, golden_sound());
}

TEST(PresetFileName, KeepsNamesValidOnEverySystem) {
  struct Case {
    std::string_view name;
    std::string_view file;
  };
  // Forbidden characters are dropped, not replaced, so "Grand: Bright" keeps its one space. Spaces
  // at both ends and dots at the end are trimmed even when they alternate, as in " prn . ". Device
  // names are looked for last, in any case and only as the whole name: "nul.." is first cut to
  // "nul" and then becomes "nul preset", while "con.txt" and "com10" stay.
  const Case cases[] = {
      {"My Piano", "My Piano"},
      {"Grand: Bright", "Grand Bright"},
      {"a\\b/c:d*e?f\"g<h>i|j", "abcdefghij"},
      {"Tab\there\x7f", "Tabhere"},
      {"x\xC2\x85y\xC2\x9F", "xy"},  // controls of the second range
      {"\xC3\xA9tude \xE2\x80\x94 soft",
       "\xC3\xA9tude \xE2\x80\x94 soft"},  // other characters stay
      {"Name. . .", "Name"},
      {"  padded  ", "padded"},
      {"\xE3\x80\x80wide\xC2\xA0", "wide"},  // ideographic and no-break spaces
      {"con", "con preset"},
      {"CON", "CON preset"},
      {"Aux", "Aux preset"},
      {"nul..", "nul preset"},
      {" prn . ", "prn preset"},
      {"com0", "com0 preset"},
      {"Lpt9", "Lpt9 preset"},
      {"c:o:n", "con preset"},  // a device once the colons are dropped
      {"CONSOLE", "CONSOLE"},
      {"com10", "com10"},
      {"con.txt", "con.txt"},
      {"lpt", "lpt"},
      {"COM\xC2\xB9", "COM\xC2\xB9"},
  };
  for (const Case& c : cases) EXPECT_EQ(preset_file_name(c.name), c.file) << c.name;
}

TEST(PresetNameTyped, TrimsAndRefusesEmptyLongAndWordlessNames) {
  const std::string kEmpty = "Type a name for the preset first.";
  // Split into two literals because a hex escape takes in all hex digits that follow: "\x93100"
  // would be read as one escape instead of the last byte of the dash and the number 100.
  const std::string kBad =
      "Give the preset a name of 1\xE2\x80\x93"
      "100 characters with a letter or a number in it.";
  struct Case {
    std::string typed;
    std::string name_or_message;
    bool ok;
  };
  // Trimming comes before the other checks. A name of blanks alone therefore gets the "type a
  // name" message and not the one about letters, and 100 letters with two spaces on each side, 104
  // characters as typed, are accepted.
  const Case cases[] = {
      {"  Warm Hall \t", "Warm Hall", true},
      {"", kEmpty, false},
      {"   ", kEmpty, false},
      {"\xE3\x80\x80\xC2\xA0", kEmpty, false},
      {"!!! ...", kBad, false},
      {"\xE2\x80\x94", kBad, false},
      {"\xC3\xA9", "\xC3\xA9", true},  // a letter outside ASCII
      {"7", "7", true},
      {std::string(100, 'a'), std::string(100, 'a'), true},
      {std::string(101, 'a'), kBad, false},
      {"  " + std::string(100, 'a') + "  ", std::string(100, 'a'), true},
  };
  for (const Case& c : cases) {
    Result<std::string> got = preset_name_typed(c.typed);
    ASSERT_EQ(got.ok(), c.ok) << c.typed;
    // One column serves both outcomes: the trimmed name on success, the message on refusal. The
    // ASSERT above makes sure the right one of the two is read.
    EXPECT_EQ(got.ok() ? *got : got.error(), c.name_or_message) << c.typed;
  }
  // Characters, not bytes, are counted: 100 two-byte letters are a good name.
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "\xC3\xA9";
  EXPECT_TRUE(preset_name_typed(accents).ok());
  // The string before was 200 bytes but 100 characters; one more letter makes 101 and is refused.
  EXPECT_FALSE(preset_name_typed(accents + "\xC3\xA9").ok());
}

// Two forms of id are in play. The list numbers a built-in by its index, "set:0", while a kept id
// carries its name, so it still finds the preset when the order of the built-ins changes.
TEST(PresetIds, KeptAndListIdsRoundTrip) {
  const std::span<const BuiltIn> list = built_ins();
  // With three or more entries, the first, the second and the last one used below are three
  // different presets.
  ASSERT_GE(list.size(), 3u);
  struct Case {
    std::string list_id;
    std::string kept_id;
  };
  const Case cases[] = {
      {"set:0", "set:" + list[0].name},
      {"set:1", "set:" + list[1].name},
      {fmt::format("set:{}", list.size() - 1), "set:" + list.back().name},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kept_preset_id(c.list_id), c.kept_id);
    EXPECT_EQ(list_preset_id(c.kept_id), c.list_id) << c.kept_id;
  }
  // Going there and back for each index also proves that the names are unique: with a name used
  // twice, the lookup by name could return only one of the two indices, and the other would fail
  // here.
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string id = fmt::format("set:{}", i);
    EXPECT_EQ(list_preset_id(kept_preset_id(id)), id)
        << "two built-ins share the name " << list[i].name;
  }
  // A "+" is read; anything else that is no index in range stays as it was.
  EXPECT_EQ(kept_preset_id("set:+1"), "set:" + list[1].name);
  // 18446744073709551616 is 2 to the power of 64, one more than a 64-bit index can hold. It must
  // be left alone and not wrap round to preset 0.
  for (std::string id :
       {fmt::format("set:{}", list.size()), std::string("set:-1"), std::string("set:"),
        std::string("set:1a"), std::string("set:18446744073709551616"),
        std::string("builtin:default"), std::string("file:/no/such.json"), std::string("")})
    EXPECT_EQ(kept_preset_id(id), id);

  // Kept ids that name nothing there any more.
  std::string lower_case_name = "set:" + list[0].name;
  // Names of built-ins are compared exactly, so the lower-case form must not be found. The check
  // needs a first built-in with a capital letter in its name. The cast to unsigned char is
  // required because std::tolower is undefined for negative values.
  for (char& c : lower_case_name)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Forms that look right but belong elsewhere are refused too: "Session Player" is a shown name
  // and not an id, and "set:0" is a list id, whose "0" is taken as a name when it is read as a
  // kept id.
  for (const std::string& kept : {std::string("builtin:Bright"), std::string("builtin:"),
                                  std::string("builtin:Session Player"),
                                  std::string("set:No Such Preset"), lower_case_name,
                                  std::string("set:0"), std::string("file:/no/such/file.json")})
    EXPECT_EQ(list_preset_id(kept), std::nullopt) << kept;

  // The piano presets are kept by their own id and come back as it, across restarts too.
  for (const params::PresetInfo& info : params::presets()) {
    const std::string id = fmt::format("builtin:{}", info.name);
    EXPECT_EQ(kept_preset_id(id), id);
    EXPECT_EQ(list_preset_id(id), id);
  }
}

TEST(PresetIds, FileIdsAreKeptOnlyForExistingPlainFiles) {
  TempDir dir;
  const fs::path file = dir.path() / "Mine.json";
  write_text(file, "{}");
  fs::create_directory(dir.path() / "Folder.json");
  // The link points to a good preset file, so its refusal shows that the link itself is looked at
  // and not what it leads to.
  fs::create_symlink(file, dir.path() / "Link.json");
  struct Case {
    std::string kept;
    bool listed;
  };
  // An id that is accepted comes back unchanged, with or without "file:" in front. The folder and
  // the link end in ".json" as well, so the extension alone is not enough.
  const Case cases[] = {
      {"file:" + file.string(), true},
      {file.string(), true},
      {"file:" + (dir.path() / "Folder.json").string(), false},
      {"file:" + (dir.path() / "Link.json").string(), false},
      {"file:" + (dir.path() / "Gone.json").string(), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(list_preset_id(c.kept), c.listed ? std::optional(c.kept) : std::nullopt) << c.kept;
}

TEST(PresetIds, DisplayNames) {
  const std::span<const BuiltIn> list = built_ins();
  struct Case {
    std::string id;
    std::string name;
  };
  // None of these files need to exist, as the name comes from the id's text alone. Only the last
  // extension is cut, so "b.tar.json" gives "b.tar", and a name that is nothing but ".json" is
  // kept whole. A "set:" id without a matching built-in shows the text behind the colon. Bytes
  // that are not valid UTF-8 become U+FFFD, the three bytes EF BF BD.
  const Case cases[] = {
      {"builtin:default", "Session Player"},
      {"builtin:Bright", "Bright"},
      {"set:0", list[0].name},
      {"set:+2", list[2].name},
      {"set:999", "999"},
      {"set:abc", "abc"},
      {"file:/a/b/My Sound.json", "My Sound"},
      {"/a/b/Bare.json", "Bare"},
      {"file:/a/b.tar.json", "b.tar"},
      {"file:/a/.json", ".json"},
      {"file:/a/noext", "noext"},
      {"file:/a/", ""},
      {"file:", ""},
      {"file:/a/\xFF.json", "\xEF\xBF\xBD"},
      {"file:/a/\xE2\x82.json", "\xEF\xBF\xBD"},  // a cut-off character is one replacement
  };
  for (const Case& c : cases) EXPECT_EQ(preset_name_of(c.id), c.name) << c.id;
}

// An own presets folder with presets of every listed and unlisted kind.
class OwnPresets : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = own_presets_folder(dir.path());
    // Creating the subfolder also creates the presets folder above it, which the writes below rely
    // on.
    fs::create_directories(folder / "sub");
    // Of these only "A.json", "B.json" and "b.json" belong in the list. The others fail by an
    // extension in capitals, by having no name before it, by another extension or by lying in a
    // subfolder. "b.json" and "B.json" are two files only on a file system that tells case apart.
    for (const char* name :
         {"b.json", "B.json", "A.json", "x.JSON", ".json", "note.txt", "sub/inner.json"})
      write_text(folder / name, "{\"params\": {}}");
    // The contents from here on separate the cases of the layer count: three layers, an empty
    // array, an object in place of the array, and text that is not valid JSON.
    write_text(folder / "layers.json", R"({"layers": [{}, {}, {}], "room": "B"})");
    write_text(folder / "none.json", R"({"layers": []})");
    write_text(folder / "odd.json", R"({"layers": {"slot": "A"}})");
    write_text(folder / "broken.json", R"({"layers": [)");
  }
  std::string path_of(const char* name) const { return (folder / name).string(); }

  TempDir dir;
  fs::path folder;
};

TEST_F(OwnPresets, FilesAreTheJsonFilesInByteOrder) {
  std::vector<std::string> names;
  // The function is given the folder above and finds the presets folder in it by itself, hence the
  // check of the parent path.
  for (const fs::path& p : preset_files(dir.path())) {
    EXPECT_EQ(p.parent_path(), folder);
    names.push_back(p.filename().string());
  }
  // "broken.json" is listed although it cannot be parsed: being listed depends on the name, not on
  // the content.
  EXPECT_THAT(names, ElementsAre("A.json", "B.json", "b.json", "broken.json", "layers.json",
                                 "none.json", "odd.json"));
  // Here the presets folder does not even exist; that gives an empty list and no failure.
  TempDir empty;
  EXPECT_TRUE(preset_files(empty.path()).empty());
}

TEST_F(OwnPresets, LayersAreCountedOnlyForALayersArray) {
  EXPECT_EQ(layers_in(path_of("layers.json")), 3u);
  // An empty array counts as 0, which is not the same as no count. The list row then says "0
  // layers", while a file without a layers array shows no number.
  EXPECT_EQ(layers_in(path_of("none.json")), 0u);
  EXPECT_EQ(layers_in(path_of("odd.json")), std::nullopt);
  EXPECT_EQ(layers_in(path_of("broken.json")), std::nullopt);
  EXPECT_EQ(layers_in(path_of("A.json")), std::nullopt);
  EXPECT_EQ(layers_in(path_of("gone.json")), std::nullopt);
}

TEST_F(OwnPresets, ListRowsArePianosThenBuiltInsUnderTheirFamiliesThenOwnPresets) {
  const std::vector<ListRow> rows = preset_items(dir.path());
  const std::span<const BuiltIn> list = built_ins();
  const std::span<const params::PresetInfo> pianos = params::presets();
  // Guards the loop over the pianos below, which reads rows up to the index pianos.size() without
  // further checks.
  ASSERT_GT(rows.size(), pianos.size());
  EXPECT_EQ(rows[0], (ListRow{"heading:Piano", "Piano"}));
  // Spelled out once by hand, because the loop below takes the expected names from
  // preset_name_of() and so could not notice a wrong one. A tab parts the name from the
  // description.
  EXPECT_EQ(rows[1], (ListRow{"builtin:default", "Session Player\t" + std::string(pianos[0].description)}));
  // Index of the next row to compare. It moves on past each piano, family heading and built-in, so
  // what lies behind it at the end must be the own presets.
  std::size_t at = 1;
  for (const params::PresetInfo& info : pianos) {
    EXPECT_EQ(rows[at++], (ListRow{fmt::format("builtin:{}", info.name),
                                   preset_name_of(fmt::format("builtin:{}", info.name)) + "\t" +
                                       std::string(info.description)}));
  }
  std::string family;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // A heading is expected wherever the family differs from that of the preset before. Built-ins
    // of one family must therefore stand together in the list, or its heading comes up again.
    if (list[i].family != family) {
      family = list[i].family;
      ASSERT_LT(at, rows.size());
      EXPECT_EQ(rows[at++], (ListRow{"heading:" + family, family}));
    }
    ASSERT_LT(at, rows.size());
    EXPECT_EQ(rows[at++],
              (ListRow{fmt::format("set:{}", i), list[i].name + "\t" + list[i].description}));
  }
  // Takes the rows up to the very end, so a surplus row after the last own preset fails as well.
  const std::vector<ListRow> own(rows.begin() + static_cast<std::ptrdiff_t>(at), rows.end());
  EXPECT_THAT(
      own,
      ElementsAre(ListRow{"heading:saved", "Your presets"},
                  ListRow{"file:" + path_of("A.json"), "A\tYour saved preset."},
                  ListRow{"file:" + path_of("B.json"), "B\tYour saved preset."},
                  ListRow{"file:" + path_of("b.json"), "b\tYour saved preset."},
                  ListRow{"file:" + path_of("broken.json"), "broken\tYour saved preset."},
                  ListRow{"file:" + path_of("layers.json"), "layers\tYour saved preset, 3 layers."},
                  ListRow{"file:" + path_of("none.json"), "none\tYour saved preset, 0 layers."},
                  ListRow{"file:" + path_of("odd.json"), "odd\tYour saved preset."}));

  // The stepping order holds the same presets in the same sequence but without headings: first the
  // n pianos, then the built-ins, then the 7 own files. That puts the first built-in at index n
  // and "A.json" at n + list.size().
  const std::vector<PresetEntry> order = preset_order(dir.path());
  const std::size_t n = pianos.size();
  ASSERT_EQ(order.size(), n + list.size() + 7);
  EXPECT_EQ(order.front(), (PresetEntry{"builtin:default", "Session Player"}));
  EXPECT_EQ(order[n], (PresetEntry{"set:0", list[0].name}));
  EXPECT_EQ(order[n + list.size()], (PresetEntry{"file:" + path_of("A.json"), "A"}));
  EXPECT_EQ(order.back(), (PresetEntry{"file:" + path_of("odd.json"), "odd"}));

  TempDir empty;
  for (const ListRow& row : preset_items(empty.path()))
    EXPECT_NE(row.key, "heading:saved") << "no own presets, no heading for them";
}

TEST(PresetList, HeadingsAreKnownByTheirKeyNotTheirText) {
  // The first heading has the same text as the preset below it, and the last row has "heading:"
  // inside its path and its name. Only a key that begins with "heading:" marks a heading.
  const std::vector<ListRow> rows = {
      {"heading:Warm", "Warm"},
      {"set:0", "Warm\tA warm sound"},
      {"file:/p/heading:x.json", "heading:x\tYour saved preset."},
  };
  EXPECT_EQ(row_of_preset(rows, "Warm"), 1u);
  EXPECT_EQ(row_of_preset(rows, "heading:x"), 2u);
  EXPECT_EQ(row_of_preset(rows, "Nothing"), 1u) << "else the first row that is no heading";
  EXPECT_EQ(letter_jump(rows, 1, U'h'), 2u);
  EXPECT_EQ(letter_jump(rows, 2, U'w'), 1u) << "the heading \"Warm\" is passed over";
}

TEST(PresetList, TypedLetterMovesToTheNextRowStartingWithIt) {
  // The mark before a name may be "(•) ", "( ) " or both, and at most one of each is passed over,
  // in that order. "(•) ( ) Xylo" is thus found under x. "( ) (•) Yarn" loses only its "( ) ",
  // still begins with a bracket and is not found under y.
  const std::vector<ListRow> rows = {
      {"heading:Strings", "Strings"},
      {"set:0", "String Section\t."},
      {"set:1", "Soft Strings\t."},
      {"set:2", "(\xE2\x80\xA2) Solo Violin\t."},
      {"set:3", "( ) Epic Strings\t."},
      {"set:4", "\xC3\x89lan\t."},
      {"set:5", "(\xE2\x80\xA2) ( ) Xylo\t."},
      {"set:6", "( ) (\xE2\x80\xA2) Yarn\t."},
  };
  struct Case {
    std::size_t selection;
    char32_t typed;
    std::size_t expected;
  };
  // The search visits the rows after the selection, wraps round and comes to the selected row
  // last. From row 3 with "s", rows 4 to 7 begin with E, É, X and a bracket, row 0 is a heading,
  // and row 1, "String Section", is the answer.
  const Case cases[] = {
      {1, U's', 2},       // starts after the selected row
      {2, U's', 3},       // a "(•) " mark is passed over
      {3, U's', 1},       // wraps round past the heading
      {1, U'E', 4},       // upper case typed, "( ) " mark passed over
      {1, U'\u00C9', 5},  // case mapping beyond ASCII
      {1, U'\u00E9', 5},  // the same typed in lower case
      {1, U'x', 6},       // "(•) " then "( ) "
      {1, U'y', 1},       // "( ) " is not taken before "(•) "
      {5, U'\u00E9', 5},  // only the selected row starts with it: it stays
      {1, U'z', 1},       // none: the selection stays
  };
  // The letter is printed as a number because C++20 deletes the output of a char32_t to a narrow
  // stream.
  for (const Case& c : cases)
    EXPECT_EQ(letter_jump(rows, c.selection, c.typed), c.expected)
        << "from " << c.selection << " typing " << static_cast<uint32_t>(c.typed);
  EXPECT_EQ(letter_jump({}, 0, U'a'), 0u);
}

TEST(PresetStep, StepsThroughTheOrderWithoutWrappingRound) {
  // "Beta" occurs twice, as a built-in and as an own file, so a name alone cannot always tell
  // where the user stands.
  const std::vector<PresetEntry> order = {{"set:0", "Alpha"},
                                          {"set:1", "Beta"},
                                          {"file:/p/Beta.json", "Beta"},
                                          {"file:/p/Gamma.json", "Gamma"}};
  using Opened = std::optional<PresetEntry>;
  struct Case {
    Opened opened;
    std::string name;
    bool forward;
    std::optional<std::string> expected;
  };
  const Opened own_beta = PresetEntry{"file:/p/Beta.json", "Beta"};
  // The place in the order is found by the opened id, but only if that entry's name is still the
  // name of the edited sound and the id is in the order. Otherwise the first entry with that name
  // counts. For own_beta with "Beta" the place is 2, so back gives "set:1"; with "Alpha" the id is
  // ignored, the place is 0 and forward gives "set:1". A name that is not found gives the first
  // entry going forward and the last one going back.
  const Case cases[] = {
      {{}, "Alpha", true, "set:1"},
      {{}, "Alpha", false, std::nullopt},
      {{}, "Gamma", true, std::nullopt},
      {{}, "Gamma", false, "file:/p/Beta.json"},
      {{}, "Beta", true, "file:/p/Beta.json"},         // by name: the first Beta
      {own_beta, "Beta", true, "file:/p/Gamma.json"},  // the opened id tells the two apart
      {own_beta, "Beta", false, "set:1"},
      {own_beta, "Alpha", true, "set:1"},  // the opened preset is no longer the edited sound
      {PresetEntry{"file:/gone.json", "Beta"}, "Beta", true, "file:/p/Beta.json"},
      {{}, "beta", true, "set:0"},  // names compare exactly: not found, forward gives the first
      {{}, "Unknown", false, "file:/p/Gamma.json"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(preset_step(order, c.opened, c.name, c.forward), c.expected)
        << c.name << (c.forward ? " forward" : " back");
  // With nothing to step to, even the rule for unknown names, which would give the first entry,
  // must return nothing.
  EXPECT_EQ(preset_step({}, std::nullopt, "Alpha", true), std::nullopt);
}

TEST(ResolvePreset, ReadsEachKindOfId) {
  Result<ResolvedPreset> session = resolve_preset("builtin:default");
  ASSERT_TRUE(session.ok()) << session.error();
  EXPECT_EQ(session->name, "Session Player");
  EXPECT_FALSE(session->layers.layered);
  ASSERT_EQ(session->layers.layers.size(), 1u);
  EXPECT_EQ(session->layers.layers[0].params, player_preset("default").value());

  // The plus sign is read as part of the number here too, just as in kept_preset_id() and
  // preset_name_of().
  Result<ResolvedPreset> first = resolve_preset("set:+0");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->name, built_ins()[0].name);
  EXPECT_EQ(first->layers.layers[0].params,
            preset_layers(built_ins()[0].text, "", "default").value().layers[0].params);

  TempDir dir;
  const fs::path layered = dir.path() / "Two Layers.json";
  // The file is made by the real writer, so this also covers the way from a saved layered preset
  // back to its layers. Its shown name comes from the file name, as the text holds none.
  write_text(layered, preset_file_text(layered_json(
                          std::vector<SavedSlot>{{0, {}, golden_sound()}, {1, {}, Params()}}, 1)));
  Result<ResolvedPreset> file = resolve_preset("file:" + layered.string());
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ(file->name, "Two Layers");
  EXPECT_TRUE(file->layers.layered);
  EXPECT_EQ(file->layers.layers.size(), 2u);

  // The error of the piano lookup must be passed on word for word.
  EXPECT_EQ(resolve_preset("builtin:nope").error(), player_preset("nope").error());
  // A "set:" index past the end is read as a path, and fails as a file that cannot be read.
  const std::string past_end = fmt::format("set:{}", built_ins().size());
  ASSERT_FALSE(resolve_preset(past_end).ok());
  EXPECT_THAT(resolve_preset(past_end).error(), StartsWith("cannot read preset file " + past_end));
}

class SavePreset : public ::testing::Test {
 protected:
  // Gives the path only and creates nothing, so tests that place files there themselves must first
  // make the folder. The first test below leaves it missing to show that saving creates it.
  fs::path presets() const { return own_presets_folder(dir.path()); }
  TempDir dir;
};

TEST_F(SavePreset, ANewNameMakesTheFolderAndOneFile) {
  Result<fs::path> saved =
      save_preset_file(dir.path(), "Grand: Bright", "{\"a\": 1}", std::nullopt);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(*saved, presets() / "Grand Bright.json");
  EXPECT_EQ(read_text(*saved), "{\"a\": 1}");
  // The whole folder is compared and not just the new file, so a temporary file left behind by the
  // write would be noticed.
  EXPECT_THAT(names_in(presets()), ElementsAre("Grand Bright.json")) << "no part file is left";
}

TEST_F(SavePreset, OverwritingAndCaseOnlyRenamesLeaveOneFile) {
  struct Case {
    const char* old_file;
    const char* name;
    const char* new_file;
  };
  // The three rows are the same file again, a name that differs only in case, and a device name.
  // For "con" the file name is "con preset", which must find "CON preset.json" and end up as the
  // only file of the two.
  const Case cases[] = {
      {"Warm Hall.json", "Warm Hall", "Warm Hall.json"},
      {"warm hall.json", "Warm Hall", "Warm Hall.json"},
      {"CON preset.json", "con", "con preset.json"},
  };
  for (const Case& c : cases) {
    // Each case begins with an empty folder; a "Warm Hall.json" left from the row before would
    // otherwise be a second match for the next one. "Other.json" is there to show that saving
    // leaves unrelated presets alone.
    fs::remove_all(presets());
    fs::create_directories(presets());
    write_text(presets() / c.old_file, "old");
    write_text(presets() / "Other.json", "other");
    // Looks the name up without regard to case and returns the file as it is spelled on disk.
    // Saving needs that spelling to know which old file to replace. In the first row old and new
    // path are equal, and the file just written must survive the removal of the old one.
    const std::optional<fs::path> existing = own_preset_named(dir.path(), preset_file_name(c.name));
    ASSERT_EQ(existing, presets() / c.old_file) << c.name;
    Result<fs::path> saved = save_preset_file(dir.path(), c.name, "new", existing);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(*saved, presets() / c.new_file);
    EXPECT_EQ(read_text(*saved), "new");
    EXPECT_THAT(names_in(presets()), UnorderedElementsAre(c.new_file, "Other.json")) << c.name;
  }
}

TEST_F(SavePreset, AFailedWriteKeepsTheOldPreset) {
  // Overwriting "keep.json" with the name "Keep", whose file's place is taken by a folder: the
  // write fails, and the old preset must still be there (it is removed only after a good write).
  fs::create_directories(presets() / "Keep.json");
  write_text(presets() / "keep.json", "old");
  Result<fs::path> failed = save_preset_file(dir.path(), "Keep", "new", presets() / "keep.json");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "The preset could not be saved: it is a folder.");
  EXPECT_EQ(read_text(presets() / "keep.json"), "old");
  // Both entries are still there and nothing else is, so the failed write has cleaned up after
  // itself.
  EXPECT_THAT(names_in(presets()), ElementsAre("Keep.json", "keep.json"));
}

TEST_F(SavePreset, AFailedWriteInAReadOnlyFolderKeepsTheOldPreset) {
  if (!permissions_hold()) GTEST_SKIP() << "running as root, which ignores permissions";
  fs::create_directories(presets());
  write_text(presets() / "Keep.json", "old");
  // Read and execute rights let the folder be listed and entered, but no file can be created,
  // renamed or removed in it.
  fs::permissions(presets(), fs::perms::owner_read | fs::perms::owner_exec);
  Result<fs::path> failed = save_preset_file(dir.path(), "Keep", "new", presets() / "Keep.json");
  // Rights are given back before the first ASSERT, which may leave the test early and would
  // otherwise leave a locked folder behind.
  fs::permissions(presets(), fs::perms::owner_all);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "The preset could not be saved: Permission denied.");
  EXPECT_EQ(read_text(presets() / "Keep.json"), "old");
  EXPECT_THAT(names_in(presets()), ElementsAre("Keep.json"));
}

TEST(SavedMessage, NamesTheSavedLayers) {
  struct Case {
    std::vector<std::size_t> slots;
    std::string message;
  };
  // Slots are indices, so 0 is A and 3 is D. Letters are named from two layers upward; with none
  // or one the message is that of a plain preset. Commas part the letters except before the last,
  // which follows "and".
  const Case cases[] = {
      {{}, "Preset saved: Warm."},
      {{1}, "Preset saved: Warm."},
      {{0, 2}, "Preset saved: Warm (layers A and C)."},
      {{0, 1, 3}, "Preset saved: Warm (layers A, B and D)."},
      {{0, 1, 2, 3}, "Preset saved: Warm (layers A, B, C and D)."},
  };
  for (const Case& c : cases) EXPECT_EQ(saved_message("Warm", c.slots), c.message);
}

TEST_F(SavePreset, DeletingMovesIntoTheDeletedFolderAndNeverReplacesAnEarlierOne) {
  // The same name is saved and deleted three times. Each save finds "Warm.json" free again because
  // the deletion before has moved it away, so no existing file is passed.
  for (const char* text : {"first", "second", "third"}) {
    Result<fs::path> saved = save_preset_file(dir.path(), "Warm", text, std::nullopt);
    ASSERT_TRUE(saved.ok()) << saved.error();
    Result<fs::path> moved = delete_preset_file(dir.path(), *saved, "Warm");
    ASSERT_TRUE(moved.ok()) << moved.error();
    EXPECT_FALSE(fs::exists(*saved));
  }
  const fs::path deleted = deleted_presets_folder(dir.path());
  // The first deleted file keeps its plain name and later ones count from _2. The texts checked
  // below show that the earliest file was not overwritten by a later one.
  EXPECT_THAT(names_in(deleted), ElementsAre("Warm.json", "Warm_2.json", "Warm_3.json"));
  EXPECT_EQ(read_text(deleted / "Warm.json"), "first");
  EXPECT_EQ(read_text(deleted / "Warm_3.json"), "third");
  // The folder for deleted presets lies inside the presets folder. It stays out of the list
  // because preset_files() does not look into subfolders.
  EXPECT_THAT(names_in(presets()), ElementsAre("deleted"));
  EXPECT_TRUE(preset_files(dir.path()).empty()) << "deleted presets are not listed";
  EXPECT_EQ(deleted_message("Warm"), "Preset deleted: Warm.");
}

TEST_F(SavePreset, AFailedDeletionLeavesThePresetInPlace) {
  Result<fs::path> saved = save_preset_file(dir.path(), "Warm", "kept", std::nullopt);
  ASSERT_TRUE(saved.ok()) << saved.error();
  // A plain file stands where the folder has to be, so the folder cannot be made and the move
  // fails before the preset is touched. The save above must come first, as it creates the folder
  // this file is written into.
  write_text(deleted_presets_folder(dir.path()), "a file where the folder should be");
  Result<fs::path> moved = delete_preset_file(dir.path(), *saved, "Warm");
  ASSERT_FALSE(moved.ok());
  EXPECT_THAT(moved.error(), StartsWith("The preset Warm could not be deleted: "));
  // The reason comes from outside and may bring its own full stop, so the sentence must not end in
  // two.
  EXPECT_FALSE(moved.error().ends_with("..")) << moved.error();
  EXPECT_EQ(read_text(*saved), "kept");

  Result<fs::path> missing = delete_preset_file(dir.path(), presets() / "Gone.json", "Gone");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error(), StartsWith("The preset Gone could not be deleted: "));
}

// A plug-in host's kept text: a layered preset with the window's own keys beside it.
std::string host_text(std::string_view extra) {
  // Doubled braces are literal braces for fmt; the single pair after "room" takes the extra keys.
  // These follow a finished value, so the extra text must be empty or begin with a comma.
  return fmt::format(
      R"({{"base": "default", "layers": [{{"slot": "A"}}, {{"slot": "B", "octave": -1}}],
    "room": "B"{}}})",
      extra);
}

TEST(HostText, AFullTextRestoresEveryKey) {
  Touch heavy;
  heavy.shape = Shape::Heavy;
  heavy.amount = 0.75;
  heavy.softest = 5;
  heavy.loudest = 120;
  // The touch is stored in the form its own text() gives, so comparing it with `heavy` below tests
  // writing and reading together. The values differ from those used when a key is missing, so a
  // key that was ignored would show.
  const std::string text = host_text(fmt::format(
      R"(, "volume": -6.5, "dynamics": 30, "touch": "{}", "sliders": 1)", heavy.text()));
  Result<HostText> got = read_host_text(text);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_TRUE(got->layers.layered);
  ASSERT_EQ(got->layers.layers.size(), 2u);
  EXPECT_EQ(got->layers.layers[1].octave, -1);
  EXPECT_TRUE(got->layers.layers[1].room);
  EXPECT_EQ(got->volume_db, -6.5f);
  EXPECT_EQ(got->dynamics_db, 30.0);
  EXPECT_EQ(got->touch, heavy);
  EXPECT_EQ(got->sliders, 1);
}

TEST(HostText, EachKeyFallsBackOnItsOwn) {
  struct Case {
    std::string extra;
    float volume_db;
    double dynamics_db;
    int sliders;
  };
  // The first row gives the values for missing keys: 0 dB, 18 dB and 3 sliders. Volume is held
  // within -18 and 18, but 1e300 is not finite as a float and falls back to 0 instead of to the
  // limit. For dynamics, 0 stays 0 and -5 becomes 0, while 3 is raised to 6 and 100 lowered to 60.
  // Sliders are not limited but replaced: 0, 4 and even 2.0, which is no JSON integer, give 3.
  const Case cases[] = {
      {"", 0.0f, 18.0, 3},
      {R"(, "volume": 40)", 18.0f, 18.0, 3},
      {R"(, "volume": -40)", -18.0f, 18.0, 3},
      {R"(, "volume": 3.25)", 3.25f, 18.0, 3},
      {R"(, "volume": "loud")", 0.0f, 18.0, 3},
      {R"(, "volume": 1e300)", 0.0f, 18.0, 3},  // infinite as a 32-bit float
      {R"(, "dynamics": 24)", 0.0f, 24.0, 3},
      {R"(, "dynamics": 3)", 0.0f, 6.0, 3},
      {R"(, "dynamics": 100)", 0.0f, 60.0, 3},
      {R"(, "dynamics": 0)", 0.0f, 0.0, 3},
      {R"(, "dynamics": -5)", 0.0f, 0.0, 3},
      {R"(, "dynamics": "wide")", 0.0f, 18.0, 3},
      {R"(, "sliders": 2)", 0.0f, 18.0, 2},
      {R"(, "sliders": 2.0)", 0.0f, 18.0, 3},
      {R"(, "sliders": 0)", 0.0f, 18.0, 3},
      {R"(, "sliders": 4)", 0.0f, 18.0, 3},
      {R"(, "sliders": -1)", 0.0f, 18.0, 3},
      {R"(, "sliders": "2")", 0.0f, 18.0, 3},
  };
  for (const Case& c : cases) {
    Result<HostText> got = read_host_text(host_text(c.extra));
    // A bad value for one of the window's keys must not cost the user the sound, so reading
    // succeeds in all of these cases.
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->volume_db, c.volume_db) << c.extra;
    EXPECT_EQ(got->dynamics_db, c.dynamics_db) << c.extra;
    EXPECT_EQ(got->sliders, c.sliders) << c.extra;
    EXPECT_EQ(got->touch, Touch{}) << c.extra;
  }
  Result<HostText> bad_touch = read_host_text(host_text(R"(, "touch": "wobbly 2")"));
  ASSERT_TRUE(bad_touch.ok());
  EXPECT_EQ(bad_touch->touch, Touch{});
}

TEST(HostText, AnUnreadablePresetGivesTheReadersError) {
  // Valid JSON with a usable volume still fails, since without layers there is no sound to
  // restore. Only the preset part can make the reading fail.
  Result<HostText> empty = read_host_text(R"({"layers": [], "volume": 3})");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "piano kept by the host: no layers in it");
  Result<HostText> broken = read_host_text("{\"layers\": [");
  ASSERT_FALSE(broken.ok());
  // Just the beginning is compared, because the rest is the JSON parser's own wording.
  EXPECT_THAT(broken.error(), StartsWith("invalid piano kept by the host: "));
}

}  // namespace
}  // namespace melvark::live
