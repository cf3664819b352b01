/*
 * Checks how the loudness of piano strikes becomes a table of 128 levels, one per velocity, and
 * how such tables and the 88 by 5 law rows are kept. Tests without the fixture cover the pure
 * steps: hash, key text, anchor table and strike levels. Tests with it go through the disk: they
 * build a key, get the path that belongs to it, plant good or damaged bytes there, and then see
 * whether memory, the file or a new computation answered. The memory maps outlive a single test,
 * so tests that need a miss use keys not used elsewhere.
 */
#include "melvark-core/stream/dynamics.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "melvark-core/base/params.h"
#include "melvark-core/stream/synth.h"

namespace melvark {
namespace {

namespace fs = std::filesystem;

// Every test runs with its own temporary folder, so cache files never meet the user's.
class DynamicsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    // Copied before the setenv below, which may invalidate the pointer that getenv returned.
    if (old) saved_ = old;
    // Tells an unset TMPDIR from one set to an empty string; saved_ is empty in both cases, and
    // TearDown has to restore them differently.
    had_ = old != nullptr;
    // Built while TMPDIR still has its old value, so the folder lies inside the usual temporary
    // directory. Process id and test name keep test programs that run side by side apart.
    dir_ = fs::temp_directory_path() /
           ("melvark-dynamics-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that crashed may have left a folder of the same name; its cache files would answer in
    // place of the planted ones.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (had_) {
      ::setenv("TMPDIR", saved_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(dir_);
  }

  // Reads the bytes unformatted, so line feeds and zero bytes survive. A file that cannot be
  // opened gives an empty vector, which makes the caller's comparison fail.
  static std::vector<std::byte> bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> chars((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::byte> out(chars.size());
    std::memcpy(out.data(), chars.data(), chars.size());
    return out;
  }
  // Truncates first, so a short case leaves no tail of a longer one before it. The data is flushed
  // when the stream is destroyed at return, before the caller reads it. The parent folder must
  // exist, as an ofstream creates none.
  static void write(const fs::path& file, const std::vector<std::byte>& data) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  // A straight line from -scale at velocity 0 up to 0 at velocity 127, so read_file accepts it.
  // With scale 33, entry 100 is -33 * 27 / 127, about -7.02.
  static Levels fake(double scale) {
    Levels t{};
    for (std::size_t v = 0; v < t.size(); ++v) t[v] = -scale * double(127 - v) / 127.0;
    return t;
  }

  fs::path dir_;
  std::string saved_;
  bool had_ = false;
};

// Only a view: the string behind it must outlive the span.
std::span<const std::byte> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

TEST(SipHashTest, MatchesTheReferenceSipHash13WithZeroKeys) {
  // Values from CPython's own SipHash-1-3 of bytes, run with PYTHONHASHSEED=0 (zero keys).
  struct Case {
    std::string text;
    uint64_t hash;
  };
  // Built one char at a time because it starts with a zero byte, which would end a string literal
  // read as a C string.
  std::string all;
  for (int i = 0; i < 64; ++i) all += static_cast<char>(i);
  // SipHash takes 8-byte words and then a last word with the remaining bytes and the length. The
  // lengths 1, 7, 8, 15, 43 and 64 give no full word, one or several, with remainders of 1, 7, 0,
  // 7, 3 and 0 bytes.
  const Case cases[] = {
      {"x", 0xd141bba7fdc215a3ULL},
      {"abcdefg", 0x6db12aae9070f506ULL},
      {"abcdefgh", 0x3f7b849c0b8e35eaULL},
      {"abcdefghijklmno", 0x1fd27a29b0e9dc7aULL},
      {"The quick brown fox jumps over the lazy dog", 0x8df676d3d00c451eULL},
      {all, 0x75e05fd5bbc870c6ULL},
  };
  for (const Case& c : cases) EXPECT_EQ(dynamics::siphash13(text_bytes(c.text)), c.hash) << c.text;
}

TEST(DynamicsKeyTest, OnlyParametersThatShapeTheMeasurementChangeTheKey) {
  Params base;
  Params louder = base;
  for (auto [name, value] : {std::pair{"dynamics", 30.0}, {"reverb_amount", 0.6}, {"gain", 3.0},
                             {"eq_1k", -4.0}, {"presence", 5.0}, {"space_level", -2.0}}) {
    ASSERT_TRUE(louder.set(name, value).ok()) << name;
  }
  // The defaults stand for one fixed measurement, so that each check below varies a single
  // argument. Every set goes through reset first, which is what makes base and louder agree.
  const auto key = [](const Params& p, double sr = 48000, QualityLevel q = QualityLevel::Final,
                      uint64_t seed = 7) {
    return dynamics::key_text(dynamics::reset(p), sr, q, seed);
  };
  EXPECT_EQ(key(base), key(louder));
  EXPECT_EQ(louder.get("dynamics"), 30.0);  // the caller's set is left alone

  const std::string k = key(base);
  // The key is the parameter text, rate, quality and seed joined by bars. A whole rate is printed
  // without decimals, while 44100.5 keeps its fraction, so close rates do not share a table.
  EXPECT_TRUE(k.starts_with(base.debug_text() + "|")) << k;
  EXPECT_TRUE(k.ends_with("|48000|Final|7")) << k;
  EXPECT_TRUE(key(base, 44100.5, QualityLevel::Draft, 0).ends_with("|44100.5|Draft|0"));

  Params harder = base;
  // x * 0.5 + 0.1 equals x only at 0.2, so with any other default the new value really differs
  // from the old one.
  ASSERT_TRUE(harder.set("hardness", base.get("hardness") * 0.5 + 0.1).ok());
  EXPECT_NE(key(harder), k);
  Params curved = base;
  // One point off zero in a curve must be enough to change the key.
  ASSERT_TRUE(curved.set_curve("strike", {0, 0, 0.1, 0, 0, 0, 0, 0}).ok());
  EXPECT_NE(key(curved), k);
  EXPECT_NE(key(base, 44100), k);
  EXPECT_NE(key(base, 48000, QualityLevel::Regular), k);
  EXPECT_NE(key(base, 48000, QualityLevel::Final, 8), k);
}

TEST(DynamicsKeyTest, FileHashCoversKeyProgramSizeAndTime) {
  const uint64_t h = dynamics::file_hash("k", 1000, 2000);
  EXPECT_NE(dynamics::file_hash("k", 1001, 2000), h);
  EXPECT_NE(dynamics::file_hash("k", 1000, 2001), h);
  EXPECT_NE(dynamics::file_hash("K", 1000, 2000), h);
  // The byte stream: key, 0xFF, size and time little-endian, "1.0.0", 0xFF.
  std::vector<std::byte> stream;
  for (char c : std::string_view("k")) stream.push_back(std::byte(c));
  // 0xFF does not occur in UTF-8 text, so it marks the end of the key clearly before the binary
  // numbers start.
  stream.push_back(std::byte{0xFF});
  for (uint64_t v : {uint64_t{1000}, uint64_t{2000}}) {
    // The conversion to a byte keeps the low eight bits of the shifted value: 1000 is 0x3E8 and
    // gives E8, 03 and six zero bytes.
    for (int i = 0; i < 8; ++i) stream.push_back(std::byte(v >> (8 * i)));
  }
  for (char c : std::string_view("1.0.0")) stream.push_back(std::byte(c));
  stream.push_back(std::byte{0xFF});
  EXPECT_EQ(dynamics::siphash13(stream), h);
}

TEST_F(DynamicsTest, KeptFileLivesInThePrivateFolderUnderItsHash) {
  const auto file = dynamics::kept_file("some key");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->parent_path(), dir_ / "melvark-dynamics");
  const std::string name = file->filename().string();
  // Sixteen hex digits hold the 64-bit hash, and ".levels" adds seven characters. A hash with
  // leading zeros must be padded to keep this length.
  ASSERT_EQ(name.size(), 16u + 7u) << name;
  EXPECT_TRUE(name.ends_with(".levels"));
  // The first character that is no lowercase hex digit has to be the dot at index 16.
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 16u);
  // The same key must lead to the same path each time, or a later run could not find what an
  // earlier one wrote.
  EXPECT_EQ(dynamics::kept_file("some key"), file);
  EXPECT_NE(dynamics::kept_file("other key"), file);
}

TEST_F(DynamicsTest, CacheFileIsValidOnlyWithItsKeyAndExactSize) {
  const std::string key = "Params { values: [1.0] }|48000|Final|1";
  const Levels t = fake(33);
  const auto content = dynamics::file_content(key, t);
  // After the key come one line feed and 128 doubles of 8 bytes: 1 + 1024 = 1025.
  ASSERT_EQ(content.size(), key.size() + 1025);
  EXPECT_EQ(content[key.size()], std::byte{'\n'});
  double last;
  // The key's length decides where the doubles start, so they may be unaligned; memcpy reads them
  // at any offset.
  std::memcpy(&last, content.data() + content.size() - 8, 8);
  EXPECT_EQ(last, t[127]);

  const fs::path file = dir_ / "a.levels";
  write(file, content);
  EXPECT_EQ(dynamics::read_file(file, key), t);

  struct Case {
    const char* name;
    std::vector<std::byte> data;
    std::string key;
  };
  auto longer = content;
  longer.push_back(std::byte{0});
  auto shorter = content;
  shorter.pop_back();
  // Has the same size as the valid content, so only comparing the key text can reject it.
  auto other = dynamics::file_content("Params { values: [2.0] }|48000|Final|1", t);
  // Damaged values: a table no measurement makes is measured anew, never played.
  auto with = [&](std::size_t v, double value) {
    // Changes one entry but keeps key and size right, so that the check of the values has to
    // reject it. For instance 0.0 at velocity 100 stands above entry 101, which is about -6.76.
    Levels bad = t;
    bad[v] = value;
    return dynamics::file_content(key, bad);
  };
  // A key shorter by one character no longer fits the file's size. A key with a line feed is
  // refused even though its content was built for it, because the line feed ends the key in the
  // file.
  const Case cases[] = {
      {"a NaN", with(40, std::numeric_limits<double>::quiet_NaN()), key},
      {"an infinity", with(0, -std::numeric_limits<double>::infinity()), key},
      {"far below the floor", with(0, -1e300), key},
      {"falling with velocity", with(100, 0.0), key},
      {"not 0 at velocity 127", with(127, -1.0), key},
      {"one byte longer", longer, key},
      {"one byte shorter", shorter, key},
      {"another key of the same length", other, key},
      {"key is a prefix", content, key.substr(0, key.size() - 1)},
      {"key with a line feed", dynamics::file_content("a\nb", t), "a\nb"},
  };
  for (const Case& c : cases) {
    write(file, c.data);
    EXPECT_FALSE(dynamics::read_file(file, c.key)) << c.name;
  }
  // A missing file is an ordinary miss and gives no value.
  EXPECT_FALSE(dynamics::read_file(dir_ / "missing.levels", key));
}

// Rises by 0.25 per key and 6 per velocity step. With scale 40 it runs from -40 to -40 + 21.75 +
// 24 = 5.75; these values are exact in binary, so tests may compare them with ==.
dynamics::LawRows fake_law(double scale) {
  dynamics::LawRows law{};
  for (std::size_t k = 0; k < law.size(); ++k) {
    for (std::size_t j = 0; j < 5; ++j) law[k][j] = -scale + 0.25 * double(k) + 6.0 * double(j);
  }
  return law;
}

TEST_F(DynamicsTest, LawFileIsValidOnlyWithItsKeyExactSizeAndFiniteLevels) {
  const std::string key = "law|Params { values: [1.0] }|48000|Regular|1|1";
  const dynamics::LawRows law = fake_law(40);
  const auto content = dynamics::law_file_content(key, law);
  ASSERT_EQ(content.size(), key.size() + 1 + 88 * 5 * 8);
  double first;
  std::memcpy(&first, content.data() + key.size() + 1, 8);
  EXPECT_EQ(first, law[0][0]);  // key by key, velocity by velocity

  const fs::path file = dir_ / "a.law";
  write(file, content);
  // The rows reach above 0 and do not end at 0, so the rules for the table of levels do not apply
  // to a law; its values need only be finite.
  EXPECT_EQ(dynamics::read_law_file(file, key), law);

  auto longer = content;
  longer.push_back(std::byte{0});
  auto shorter = content;
  shorter.pop_back();
  auto with = [&](std::size_t k, std::size_t j, double value) {
    dynamics::LawRows bad = law;
    bad[k][j] = value;
    return dynamics::law_file_content(key, bad);
  };
  const struct {
    const char* name;
    std::vector<std::byte> data;
    std::string key;
  } cases[] = {
      {"a NaN", with(87, 4, std::numeric_limits<double>::quiet_NaN()), key},
      {"an infinity", with(3, 0, std::numeric_limits<double>::infinity()), key},
      {"one byte longer", longer, key},
      {"one byte shorter", shorter, key},
      {"another key",
       dynamics::law_file_content("law|Params { values: [2.0] }|48000|Regular|1|1", law), key},
      {"key with a line feed", dynamics::law_file_content("a\nb", law), "a\nb"},
  };
  for (const auto& c : cases) {
    write(file, c.data);
    EXPECT_FALSE(dynamics::read_law_file(file, c.key)) << c.name;
  }
  // The law's file sits beside the levels' under its own extension.
  const auto levels_file = dynamics::kept_file(key);
  const auto law_file = dynamics::kept_law_file(key);
  ASSERT_TRUE(levels_file && law_file);
  EXPECT_EQ(law_file->parent_path(), levels_file->parent_path());
  EXPECT_EQ(law_file->stem(), levels_file->stem());
  EXPECT_EQ(law_file->extension(), ".law");
}

TEST_F(DynamicsTest, LawIsComputedOnceThenComesFromMemoryOrItsFile) {
  // Makes the keys below unlike those of other tests, whose laws may still be in memory.
  const std::string tag = std::to_string(::getpid()) + "|" +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name();
  int computed = 0;
  const auto compute = [&] {
    ++computed;
    return fake_law(30);
  };

  // Nothing kept: computed, written whole, and kept in memory.
  const std::string key = "law|computed|" + tag;
  const std::size_t before = dynamics::laws_in_memory();
  const auto first = dynamics::kept_law(key, compute);
  EXPECT_EQ(computed, 1);
  EXPECT_EQ(*first, fake_law(30));
  EXPECT_EQ(dynamics::laws_in_memory(), std::min(before + 1, dynamics::kMemoryEntries));
  const auto file = dynamics::kept_law_file(key);
  ASSERT_TRUE(file);
  EXPECT_EQ(bytes_of(*file), dynamics::law_file_content(key, fake_law(30)));
  // With the file gone only memory can answer the next call, and the equal pointers show that the
  // kept object itself is shared.
  fs::remove(*file);
  EXPECT_EQ(dynamics::kept_law(key, compute).get(), first.get());
  EXPECT_EQ(computed, 1);

  // A valid file answers without a computation; a damaged one is computed and replaced.
  const std::string planted = "law|planted|" + tag;
  // The planted law has scale 12 and compute gives 30, so the answer itself shows where it came
  // from.
  write(*dynamics::kept_law_file(planted), dynamics::law_file_content(planted, fake_law(12)));
  EXPECT_EQ(*dynamics::kept_law(planted, compute), fake_law(12));
  EXPECT_EQ(computed, 1);

  const std::string damaged = "law|damaged|" + tag;
  auto bad = dynamics::law_file_content(damaged, fake_law(12));
  bad.pop_back();
  write(*dynamics::kept_law_file(damaged), bad);
  EXPECT_EQ(*dynamics::kept_law(damaged, compute), fake_law(30));
  EXPECT_EQ(computed, 2);
  EXPECT_EQ(dynamics::read_law_file(*dynamics::kept_law_file(damaged), damaged), fake_law(30));
}

TEST(DynamicsTableTest, AnchorsAreRelativeToTheHardestStrikeAndInterpolated) {
  // Three keys with different overall levels; their means relative to velocity 127 are m.
  const std::array<double, 9> m = {-40, -32, -26, -20, -15, -10, -6, -2, 0};
  std::array<std::array<double, 9>, 3> rows{};
  const double offsets[] = {-12, -20, -31};
  const double spread[] = {-3, 1, 2};  // per-key deviations that average out
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t j = 0; j < 9; ++j) {
      // The last column gets no spread because each row is measured against it. For the first
      // anchor the rows give -43, -39 and -38 relative to their own last value, and the mean is
      // -40.
      rows[r][j] = offsets[r] + m[j] + (j < 8 ? spread[r] : 0);
    }
  }
  const Levels t = dynamics::table(rows);
  struct Case {
    int velocity;
    double level;
  };
  // The anchors sit at velocities 1, 12, 24, 40, 56, 72, 88, 108 and 127, with straight lines
  // between them. Velocity 6 is 5/11 of the way from 1 to 12, so its level is -40 + 8 * 5 / 11,
  // about -36.36.
  const Case cases[] = {
      {0, -40},  {1, -40},   {12, -32}, {24, -26}, {40, -20},          {56, -15},
      {72, -10}, {88, -6},   {108, -2}, {127, 0},  {6, -40 + 8 * 5.0 / 11},
      {32, -23}, {117, -2 + 2 * 9.0 / 19}, {64, -12.5},
  };
  for (const Case& c : cases) EXPECT_NEAR(t[c.velocity], c.level, 1e-12) << c.velocity;
  EXPECT_EQ(t[127], 0.0);
  EXPECT_EQ(t[0], t[1]);
}

TEST(DynamicsTableTest, TableNeverFallsEvenWhenTheMeansDo) {
  // Means -30, -35 (louder anchor below a softer one), NaN, -20, ... : made non-decreasing from
  // the top, NaN giving way to its neighbour.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The single row ends in 0, so its means are the values themselves. Going down from 127, each
  // anchor becomes the smaller of itself and the one above: 0, -8, -8, -12, -12, -20, -25, -35,
  // -35.
  const std::array<double, 9> row = {-30, -35, -25, -20, nan, -12, -5, -8, 0};
  const std::array<std::array<double, 9>, 1> rows = {row};
  const Levels t = dynamics::table(rows);
  EXPECT_EQ(t[108], -8);  // -5 above -8 is lowered to -8
  EXPECT_EQ(t[88], -8);
  EXPECT_EQ(t[72], -12);
  EXPECT_EQ(t[56], -12);  // NaN takes the anchor above it
  EXPECT_EQ(t[40], -20);
  EXPECT_EQ(t[24], -25);
  EXPECT_EQ(t[12], -35);
  EXPECT_EQ(t[1], -35);  // -30 above -35 lowered
  EXPECT_EQ(t[0], -35);
  for (std::size_t v = 1; v < 128; ++v) EXPECT_LE(t[v - 1], t[v]) << v;
  EXPECT_EQ(t[127], 0);
}

TEST(DynamicsTableTest, StrikeLevelIsTheLoudestWindowAfterTheStrike) {
  constexpr double kRate = 1000;  // window 400, hop 10, span 600 samples; strikes every 800
  std::vector<double> power(9 * 800, 0.0);
  // Strike 0: power 1 throughout. Strike 1: a burst of 200 samples at 100 (the best window
  // holds all of it: mean 0.5). Strike 2: a burst after its 600-sample span (not seen).
  for (std::size_t i = 0; i < 800; ++i) power[i] = 1.0;
  // Strike 1 begins at sample 800, so the window from there to 1200 holds the whole burst: 200 of
  // 400 samples at power 1, a mean of 0.5 or about -3.01 dB.
  for (std::size_t i = 900; i < 1100; ++i) power[i] = 1.0;
  for (std::size_t i = 1600 + 650; i < 2400; ++i) power[i] = 4.0;
  // Strike 3: a NaN late in its span leaves the earlier maximum.
  for (std::size_t i = 2400; i < 2800; ++i) power[i] = 0.01;
  // Only a window starting at 200 reaches offset 590 within the span; those starting at 0 to 190
  // stay free of the NaN, and the first gives 0.01, or -20 dB.
  power[2400 + 590] = std::numeric_limits<double>::quiet_NaN();
  const auto levels = dynamics::strike_levels(power, kRate);
  EXPECT_NEAR(levels[0], 0.0, 1e-12);
  EXPECT_NEAR(levels[1], 10 * std::log10(0.5), 1e-12);
  EXPECT_NEAR(levels[2], -300.0, 1e-9);  // silence: 1e-30
  EXPECT_NEAR(levels[3], -20.0, 1e-9);
  // A strike whose span has no room for a window is -300 even if it sounds.
  std::vector<double> cut(8 * 800 + 399, 1.0);
  EXPECT_EQ(dynamics::strike_levels(cut, kRate)[8], -300.0);
  // Strike 8 begins at sample 6400. With 400 samples left exactly one window fits, where 399 were
  // one too few.
  std::vector<double> fits(8 * 800 + 400, 1.0);
  EXPECT_NEAR(dynamics::strike_levels(fits, kRate)[8], 0.0, 1e-12);
}

TEST_F(DynamicsTest, LevelsComeFromAValidCacheFileAndThenFromMemory) {
  Params p;
  ASSERT_TRUE(p.set("dynamics", 20).ok());
  const double sr = 44100;
  // Built from the reset parameters although p has dynamics at 20: levels finds the planted file
  // only if it resets the set in the same way.
  const std::string key =
      dynamics::key_text(dynamics::reset(p), sr, QualityLevel::Draft, 123456);
  const auto file = dynamics::kept_file(key);
  ASSERT_TRUE(file);
  const Levels planted = fake(17);
  write(*file, dynamics::file_content(key, planted));

  const auto first = dynamics::levels(p, sr, QualityLevel::Draft, 123456);
  EXPECT_EQ(*first, planted);  // no measurement: the file answered
  fs::remove(*file);
  const auto again = dynamics::levels(p, sr, QualityLevel::Draft, 123456);
  EXPECT_EQ(again.get(), first.get());  // the memory map answered
  // An answer from memory does not write the file again.
  EXPECT_FALSE(fs::exists(*file));
}

TEST_F(DynamicsTest, MemoryMapEmptiesWhenA65thKeyArrives) {
  Params p;
  // Planting a file for each key spares a measurement per entry while the map fills.
  const auto plant = [&](uint64_t seed) {
    const std::string key = dynamics::key_text(p, 8000, QualityLevel::Draft, seed);
    const auto file = dynamics::kept_file(key);
    ASSERT_TRUE(file);
    // The scale runs from 1 to 50 and differs between neighbouring seeds, so a table returned for
    // the wrong seed would show.
    write(*file, dynamics::file_content(key, fake(double(seed % 50 + 1))));
  };
  uint64_t seed = 9000;
  // Fill the map to its 64 entries (other tests may have left some).
  while (dynamics::kept_in_memory() < dynamics::kMemoryEntries) {
    plant(seed);
    // The seed moves on only after both plant and levels have used it; each round thus adds one
    // new key and the loop ends.
    dynamics::levels(p, 8000, QualityLevel::Draft, seed++);
  }
  EXPECT_EQ(dynamics::kept_in_memory(), 64u);
  plant(seed);
  const auto t = dynamics::levels(p, 8000, QualityLevel::Draft, seed);
  EXPECT_EQ(*t, fake(double(seed % 50 + 1)));
  // The full map is emptied before the new table goes in, so the newcomer is its only entry.
  EXPECT_EQ(dynamics::kept_in_memory(), 1u);
}

TEST_F(DynamicsTest, MeasuredLevelsAreWrittenToTheCacheAndOverwriteABadFile) {
  Params p;
  const double sr = 24000;
  const uint64_t seed = 77;
  const std::string key = dynamics::key_text(p, sr, QualityLevel::Draft, seed);
  const auto file = dynamics::kept_file(key);
  ASSERT_TRUE(file);
  // A planted file one byte too long is ignored and replaced.
  auto bad = dynamics::file_content(key, fake(5));
  bad.push_back(std::byte{0});
  write(*file, bad);

  // Neither memory nor a valid file has this key, so this call really measures.
  const auto t = dynamics::levels(p, sr, QualityLevel::Draft, seed);
  const Levels& l = *t;
  EXPECT_EQ(l[127], 0.0);
  EXPECT_EQ(l[0], l[1]);
  for (std::size_t v = 1; v < 128; ++v) ASSERT_LE(l[v - 1], l[v]) << v;
  // A piano's own range between the softest and the hardest strike: tens of dB.
  EXPECT_LT(l[1], -15.0);
  EXPECT_GT(l[1], -80.0);
  EXPECT_LT(l[64], -3.0);

  const auto written = bytes_of(*file);
  EXPECT_EQ(written.size(), key.size() + 1025);
  EXPECT_EQ(dynamics::read_file(*file, key), l);
  // No temporary part file is left behind.
  std::size_t files = 0;
  // The fixture's folder is private to this test, so anything beyond the one cache file would come
  // from the write itself.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(file->parent_path())) ++files;
  EXPECT_EQ(files, 1u);

  // The same measurement again gives the same table (it is deterministic).
  EXPECT_EQ(dynamics::measure(p, sr, QualityLevel::Draft, seed), l);

  // With the engine's velocity gains from these levels, velocity 1 sounds the asked 40 dB below
  // velocity 127.
  const auto gains = synth::velocity_gains(l, 40);
  // The gains supply what the measured range lacks. If l[1] were -30, gains[1] / gains[127] would
  // have to be about 0.316, which is -10 dB, to reach -40.
  EXPECT_NEAR(l[1] + 20 * std::log10(gains[1] / gains[127]), -40.0, 1e-3);
}

}  // namespace
}  // namespace melvark
