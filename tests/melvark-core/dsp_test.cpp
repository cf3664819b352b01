/*
 * Pins down the reverb's tables, its settings and its plain impulse-response generator. The list
 * of types and the table of rooms are joined by the character number, which then travels as a
 * parameter through Params into a ReverbSpec, and the settings tests follow it there. The
 * generator tests build a ReverbSpec directly with character 0, so they depend on neither table.
 * They check length, energy, silence, spikes and roughness, not stored samples, so a new random
 * sequence need not break them as long as these properties hold.
 */
#include "melvark-core/dsp.h"

#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "melvark-core/params.h"

namespace melvark {
namespace {

// ---------------------------------------------------------------------------------------------
// Reverb types

TEST(ReverbTypes, OffFirstThenRoomsInDisplayOrder) {
  const auto& types = dsp::reverb_types();
  // Fatal on purpose: the loop below indexes the 29 expected names by the table's own size.
  ASSERT_EQ(types.size(), 29u);
  const char* expected[] = {
      "Off",          "Ambience",     "Practice Room", "Small Room",  "Living Room",
      "Wood Room",    "Studio",       "Live Room",     "Salon",       "Jazz Club",
      "Banquet Hall", "Chamber",      "Scoring Stage", "Chamber Hall", "Opera House",
      "Shoebox Hall", "Concert Hall", "Modern Hall",   "Bright Hall", "Dark Hall",
      "Large Hall",   "School Gym",   "Chapel",        "Church",      "Cathedral",
      "Cavern",       "Stadium",      "Plate",         "Dark Plate"};
  for (std::size_t i = 0; i < types.size(); ++i) EXPECT_EQ(types[i].name, expected[i]) << i;

  const ReverbType& off = types[0];
  EXPECT_EQ(off.description, "no reverb");
  EXPECT_EQ(off.amount, 0.0);
  // The other five are the parameters' own defaults.
  Params defaults;
  EXPECT_EQ(off.decay_s, defaults.get("reverb_decay"));
  EXPECT_EQ(off.size, defaults.get("reverb_size"));
  EXPECT_EQ(off.predelay_ms, defaults.get("reverb_predelay"));
  EXPECT_EQ(off.brightness, defaults.get("reverb_brightness"));
  EXPECT_EQ(off.character, defaults.get("reverb_character"));
}

TEST(ReverbTypes, CharacterIsThePlaceInTheRoomTableNotOnScreen) {
  struct Case {
    const char* name;
    double character;
  };
  const Case cases[] = {{"Ambience", 1},     {"Chamber", 10},  {"Concert Hall", 15},
                        {"Large Hall", 19},  {"Chapel", 20},   {"Plate", 23},
                        {"Dark Plate", 24},  {"School Gym", 25}, {"Banquet Hall", 26},
                        {"Stadium", 27},     {"Cavern", 28}};
  const auto& types = dsp::reverb_types();
  for (const Case& c : cases) {
    auto it = std::find_if(types.begin(), types.end(),
                           [&](const ReverbType& t) { return t.name == c.name; });
    ASSERT_NE(it, types.end()) << c.name;
    EXPECT_EQ(it->character, c.character) << c.name;
  }
  // Every room row mirrors its room-table record, and every character appears once.
  std::set<double> seen;
  // Starts at 1 because row 0 is Off, whose character stands for no type of its own and has no
  // matching room to compare.
  for (std::size_t i = 1; i < types.size(); ++i) {
    const ReverbType& t = types[i];
    const RoomShape* room = dsp::room_shape(static_cast<uint32_t>(t.character));
    ASSERT_NE(room, nullptr) << t.name;
    EXPECT_EQ(room->name, t.name);
    EXPECT_EQ(room->description, t.description);
    EXPECT_EQ(room->amount, t.amount);
    EXPECT_EQ(room->decay_s, t.decay_s);
    EXPECT_EQ(room->size, t.size);
    EXPECT_EQ(room->predelay_ms, t.predelay_ms);
    EXPECT_EQ(room->brightness, t.brightness);
    // A room with amount 0 would give no ReverbSpec at all and so sound the same as Off.
    EXPECT_GT(t.amount, 0.0) << t.name;
    seen.insert(t.character);
  }
  // 28 rows giving 28 distinct values means no two types share a character.
  EXPECT_EQ(seen.size(), 28u);
}

TEST(ReverbTypes, RoomShapesByCharacter) {
  // Both ends of the range: characters start at 1, and 28 is the last with a room, so 0 and 29
  // give a null pointer.
  EXPECT_EQ(dsp::room_shape(0), nullptr);
  EXPECT_EQ(dsp::room_shape(29), nullptr);
  ASSERT_EQ(dsp::room_table().size(), 28u);
  const RoomShape* stadium = dsp::room_shape(27);
  ASSERT_NE(stadium, nullptr);
  EXPECT_EQ(stadium->name, "Stadium");
  EXPECT_TRUE(stadium->open_air);
  EXPECT_EQ(stadium->volume_factor, 40.0);
  for (uint32_t c : {23u, 24u}) EXPECT_TRUE(dsp::room_shape(c)->plate) << c;
  int plates = 0, open = 0;
  for (const RoomShape& r : dsp::room_table()) {
    plates += r.plate;
    open += r.open_air;
  }
  // With the lookups above, these totals leave 23 and 24 as the only plates and 27 as the only
  // open-air room.
  EXPECT_EQ(plates, 2);
  EXPECT_EQ(open, 1);
  const RoomShape* cavern = dsp::room_shape(28);
  EXPECT_EQ(cavern->bass_ratio, 1.3);
  EXPECT_EQ(cavern->low_cut_hz, 65.0);
}

// ---------------------------------------------------------------------------------------------
// Reverb settings

Params with_reverb(double amount, double character = 15, double predelay_ms = 12) {
  // These are EXPECTs because ASSERT cannot be used in a function that returns a value; a rejected
  // setting is reported, and p is still returned without it. The predelay is given in milliseconds
  // here, while the spec holds seconds.
  Params p;
  EXPECT_TRUE(p.set("reverb_amount", amount).ok());
  EXPECT_TRUE(p.set("reverb_character", character).ok());
  EXPECT_TRUE(p.set("reverb_predelay", predelay_ms).ok());
  return p;
}

TEST(ReverbSpec, AbsentWhenAmountIsZero) {
  // The other settings are far from zero, so the missing spec shows that the amount alone decides.
  Params p = with_reverb(0.0, 3, 40);
  ASSERT_TRUE(p.set("reverb_decay", 5).ok());
  EXPECT_FALSE(ReverbSpec::from_params(p).has_value());
  EXPECT_FALSE(ReverbSpec::from_params(Params{}).has_value());
  // The alias `room` reaches the same setting.
  ASSERT_TRUE(p.set("room", 1e-9).ok());
  auto spec = ReverbSpec::from_params(p);
  ASSERT_TRUE(spec.has_value());
  // There is no threshold above zero: even 1e-9 makes a spec, and it is carried over unrounded.
  EXPECT_EQ(spec->amount, 1e-9);
  EXPECT_EQ(spec->decay, 5.0);
}

TEST(ReverbSpec, CharacterRoundsHalfAwayFromZero) {
  struct Case {
    double value;
    uint32_t character;
  };
  // The halves tell the rounding rules apart: rounding to even would turn 0.5 into 0 and 14.5 into
  // 14. The last two rows show that values beyond the room table are rounded but not clamped.
  const Case cases[] = {{0, 0}, {0.49, 0}, {0.5, 1}, {14.5, 15}, {14.49, 14},
                        {28.6, 29}, {64, 64}};
  for (const Case& c : cases) {
    auto spec = ReverbSpec::from_params(with_reverb(0.3, c.value));
    ASSERT_TRUE(spec.has_value());
    EXPECT_EQ(spec->character, c.character) << c.value;
  }
  // 29 has no room shape: the room model falls back to the plain generator.
  EXPECT_EQ(dsp::room_shape(29), nullptr);
}

TEST(ReverbSpec, PredelayInSecondsAndDebugText) {
  auto spec = ReverbSpec::from_params(with_reverb(0.3, 15, 12));
  ASSERT_TRUE(spec.has_value());
  // Compared exactly, so the conversion must land on the double nearest to 0.012, as 12 / 1000
  // does.
  EXPECT_EQ(spec->predelay, 0.012);

  // Concert Hall's settings, set as a choice of that type would set them.
  Params p;
  for (const ReverbType& t : dsp::reverb_types()) {
    // If no row had this name, p would keep the default amount, which gives no spec, and the
    // has_value check below would fail.
    if (t.name != "Concert Hall") continue;
    ASSERT_TRUE(p.set("reverb_amount", t.amount).ok());
    ASSERT_TRUE(p.set("reverb_decay", t.decay_s).ok());
    ASSERT_TRUE(p.set("reverb_size", t.size).ok());
    ASSERT_TRUE(p.set("reverb_predelay", t.predelay_ms).ok());
    ASSERT_TRUE(p.set("reverb_brightness", t.brightness).ok());
    ASSERT_TRUE(p.set("reverb_character", t.character).ok());
  }
  auto hall = ReverbSpec::from_params(p);
  ASSERT_TRUE(hall.has_value());
  EXPECT_EQ(hall->debug_text(),
            "ReverbSpec { amount: 0.3, decay: 2.3, size: 0.85, predelay: 0.022, "
            "brightness: 0.45, character: 15 }");

  // The fields are amount, decay, size, predelay in seconds, brightness and character. The values
  // bring out the number formats: whole doubles keep their ".0", a very small one turns to
  // exponent form, and the integer character has no decimals.
  ReverbSpec odd{1.0, 10.0, 0.0, 0.00005, 1.0, 0};
  EXPECT_EQ(odd.debug_text(),
            "ReverbSpec { amount: 1.0, decay: 10.0, size: 0.0, predelay: 5e-5, brightness: 1.0, "
            "character: 0 }");
}

// ---------------------------------------------------------------------------------------------
// Plain reverb generator

double energy(const std::vector<double>& x) {
  double e = 0;
  for (double v : x) e += v * v;
  return e;
}

TEST(ReverbIr, LengthFollowsDecayAndIsCappedAtSixSeconds) {
  struct Case {
    double decay, size, predelay, fs;
    std::size_t samples;
  };
  // The first two rows go over the cap: 1.1 × 10 = 11 s, and 1.1 × 5.5 = 6.05 s before the other
  // terms are added. In the third, size 0 removes its term and leaves 1.1 + 0.0003 + 0.014.
  const Case cases[] = {
      // trunc(min(1.1 D + P + 0.076 S + 0.014, 6) fs) + 1
      {10.0, 0.5, 0.012, 48000, 6 * 48000 + 1},
      {5.5, 1.0, 0.08, 44100, 6 * 44100 + 1},
      {1.0, 0.0, 0.0003, 1000, 1114 + 1},   // 1.1143 s
      {0.2, 0.5, 0.0005, 1000, 272 + 1},    // 0.22 + 0.0005 + 0.052 s
  };
  for (const Case& c : cases) {
    ReverbSpec spec{0.3, c.decay, c.size, c.predelay, 0.5, 0};
    auto ir = spec.ir(c.fs, 7);
    EXPECT_EQ(ir.size(), c.samples) << c.decay;
    EXPECT_NEAR(energy(ir), 1.0, 1e-12);
  }
}

TEST(ReverbIr, SilentUntilThePredelayHasPassed) {
  const double fs = 48000;
  ReverbSpec spec{0.3, 1.0, 0.5, 0.05, 0.5, 0};
  auto ir = spec.ir(fs, 1);
  // The earliest tap comes 2 ms after the predelay: 0.052 s at 48 kHz is about sample 2496. The
  // cast truncates, so a rounding error can only shorten the stretch that must be silent.
  const std::size_t first_tap = static_cast<std::size_t>((0.002 + 0.05) * fs);
  for (std::size_t i = 0; i < first_tap; ++i) ASSERT_EQ(ir[i], 0.0) << i;
  double early = 0;
  // The window of 4800 samples is 0.1 s, well inside a response of more than 1.1 s.
  for (std::size_t i = first_tap; i < first_tap + 4800; ++i) early += ir[i] * ir[i];
  EXPECT_GT(early, 0.0);
}

// Early taps stand out as single-sample spikes above a tail that, at a high sample rate, moves
// only a little from one sample to the next.
int count_spikes(const std::vector<double>& x) {
  // A spike must differ from both neighbours by more than a quarter of the peak. In 0, 1, 0, 0
  // only the 1 counts, since the 0 after it differs on one side only. Two equal taps side by side
  // would count as none, and the first and last samples are not examined.
  double peak = 0;
  for (double v : x) peak = std::max(peak, std::fabs(v));
  int spikes = 0;
  for (std::size_t i = 1; i + 1 < x.size(); ++i) {
    double t = 0.25 * peak;
    if (std::fabs(x[i] - x[i - 1]) > t && std::fabs(x[i] - x[i + 1]) > t) ++spikes;
  }
  return spikes;
}

TEST(ReverbIr, EarlyTapCountGrowsWithSize) {
  struct Case {
    double size;
    int taps;
  };
  // The counts follow 8 + 16 × size at these three points.
  for (Case c : {Case{0.0, 8}, Case{0.5, 16}, Case{1.0, 24}}) {
    ReverbSpec spec{0.3, 0.2, c.size, 0.0, 1.0, 0};
    // At 1 MHz the taps are also unlikely to fall on adjacent samples, which would spoil the
    // count. The short decay keeps even the largest case to about 0.31 s, or 310,000 samples.
    EXPECT_EQ(count_spikes(spec.ir(1e6, 3)), c.taps) << c.size;
  }
}

TEST(ReverbIr, SeedsChangeTheResponseNotItsLengthOrEnergy) {
  ReverbSpec spec{0.3, 1.6, 0.5, 0.012, 0.5, 0};
  auto a = spec.ir(48000, 1);
  auto b = spec.ir(48000, 2);
  auto a2 = spec.ir(48000, 1);
  // Whole vectors are compared, so the same seed must repeat every sample exactly.
  EXPECT_EQ(a, a2);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_NE(a, b);
  EXPECT_NEAR(energy(a), 1.0, 1e-12);
  EXPECT_NEAR(energy(b), 1.0, 1e-12);
}

TEST(ReverbIr, BrighterTailsKeepMoreHighs) {
  // Squared first differences over squares, past the early taps: a crude high-frequency share.
  auto roughness = [](const std::vector<double>& x) {
    // Starts 0.2 s in at 48 kHz. A constant signal would score 0 and one alternating between +1
    // and -1 would score 4; dividing by the energy takes the tail's loudness out of the
    // comparison.
    double d = 0, e = 0;
    for (std::size_t i = 9600; i < x.size(); ++i) {
      d += (x[i] - x[i - 1]) * (x[i] - x[i - 1]);
      e += x[i] * x[i];
    }
    return d / e;
  };
  ReverbSpec dark{0.3, 2.0, 0.5, 0.0, 0.0, 0};
  ReverbSpec bright{0.3, 2.0, 0.5, 0.0, 1.0, 0};
  // Both use seed 5, so brightness is the only input that differs.
  EXPECT_GT(roughness(bright.ir(48000, 5)), 2.0 * roughness(dark.ir(48000, 5)));
}

}  // namespace
}  // namespace melvark
