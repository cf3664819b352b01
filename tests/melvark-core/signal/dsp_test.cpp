/*
 * Checks the signal building blocks: the tables of reverb types and rooms, the reverb settings
 * read from Params, the plain reverb generator, sums of decaying partials with their cache on
 * disk, body responses, and convolution of whole signals. Where a slow or closed form exists, the
 * fast code is held against it: bit for bit for the sum of partials, within a tolerance for the
 * damped sine and the convolution. Noise and partials come from fixed seeds. The cache tests
 * change environment variables of the whole process and put them back, so they must not run beside
 * other tests in the same process.
 */
#include "melvark-core/signal/dsp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "melvark-core/base/params.h"
#include "melvark-core/platform/cachedir.h"
#include "melvark-core/rng.h"
#include "melvark-core/base/portable_math.h"

namespace melvark {
namespace {

// ---------------------------------------------------------------------------------------------
// Reverb types

TEST(ReverbTypes, OffFirstThenRoomsInDisplayOrder) {
  const auto& types = dsp::reverb_types();
  // Fatal, because the loop below uses the size of this table to index the 29 expected names.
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
  // Picking Off therefore puts these settings back where a fresh Params has them, instead of
  // leaving those of the last room.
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
  // The character is a stable number that does not follow the display order: Banquet Hall is shown
  // just before Chamber but has 26 against 10. Reordering the display must leave these numbers
  // alone.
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
  for (std::size_t i = 1; i < types.size(); ++i) {
    const ReverbType& t = types[i];
    // The same settings are held in two tables, one in display order and one looked up by
    // character; a value edited in one has to be edited in the other.
    const RoomShape* room = dsp::room_shape(static_cast<uint32_t>(t.character));
    ASSERT_NE(room, nullptr) << t.name;
    EXPECT_EQ(room->name, t.name);
    EXPECT_EQ(room->description, t.description);
    EXPECT_EQ(room->amount, t.amount);
    EXPECT_EQ(room->decay_s, t.decay_s);
    EXPECT_EQ(room->size, t.size);
    EXPECT_EQ(room->predelay_ms, t.predelay_ms);
    EXPECT_EQ(room->brightness, t.brightness);
    EXPECT_GT(t.amount, 0.0) << t.name;
    seen.insert(t.character);
  }
  // Rows 1 to 28 gave 28 different characters, so none is used twice.
  EXPECT_EQ(seen.size(), 28u);
}

TEST(ReverbTypes, RoomShapesByCharacter) {
  // Characters count from 1: 0 belongs to Off and 29 is one past the end, and both give null
  // instead of a room.
  EXPECT_EQ(dsp::room_shape(0), nullptr);
  EXPECT_EQ(dsp::room_shape(29), nullptr);
  ASSERT_EQ(dsp::room_table().size(), 28u);
  const RoomShape* stadium = dsp::room_shape(27);
  ASSERT_NE(stadium, nullptr);
  EXPECT_EQ(stadium->name, "Stadium");
  EXPECT_TRUE(stadium->open_air);
  EXPECT_EQ(stadium->volume_factor, 40.0);
  for (uint32_t c : {23u, 24u}) EXPECT_TRUE(dsp::room_shape(c)->plate) << c;
  // The totals show that the plates checked above, 23 and 24, are the only two in the table and
  // that Stadium is the only room in the open air.
  int plates = 0, open = 0;
  for (const RoomShape& r : dsp::room_table()) {
    plates += r.plate;
    open += r.open_air;
  }
  EXPECT_EQ(plates, 2);
  EXPECT_EQ(open, 1);
  const RoomShape* cavern = dsp::room_shape(28);
  EXPECT_EQ(cavern->bass_ratio, 1.3);
  EXPECT_EQ(cavern->low_cut_hz, 65.0);
}

// ---------------------------------------------------------------------------------------------
// Reverb settings

Params with_reverb(double amount, double character = 15, double predelay_ms = 12) {
  // Decay, size and brightness stay at their defaults. The checks are EXPECT because a fatal
  // ASSERT can't be used in a function that returns a value.
  Params p;
  EXPECT_TRUE(p.set("reverb_amount", amount).ok());
  EXPECT_TRUE(p.set("reverb_character", character).ok());
  EXPECT_TRUE(p.set("reverb_predelay", predelay_ms).ok());
  return p;
}

TEST(ReverbSpec, AbsentWhenAmountIsZero) {
  // The other reverb settings are far from their defaults here, yet the amount alone decides
  // whether there is a reverb.
  Params p = with_reverb(0.0, 3, 40);
  ASSERT_TRUE(p.set("reverb_decay", 5).ok());
  EXPECT_FALSE(ReverbSpec::from_params(p).has_value());
  EXPECT_FALSE(ReverbSpec::from_params(Params{}).has_value());
  // The alias `room` reaches the same setting.
  ASSERT_TRUE(p.set("room", 1e-9).ok());
  // The test for zero is exact: 1e-9 is inaudible but still gives a spec, and the decay set while
  // the reverb was off comes through unchanged.
  auto spec = ReverbSpec::from_params(p);
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ(spec->amount, 1e-9);
  EXPECT_EQ(spec->decay, 5.0);
}

TEST(ReverbSpec, CharacterRoundsHalfAwayFromZero) {
  struct Case {
    double value;
    uint32_t character;
  };
  // 14.5 tells the rounding rules apart: half away from zero gives 15, half to even would give 14.
  // In the same way 0.5 gives 1 and not 0.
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
  // Params holds milliseconds and the spec holds seconds, so 12 becomes 0.012.
  EXPECT_EQ(spec->predelay, 0.012);

  // Concert Hall's settings, set as a choice of that type would set them.
  Params p;
  for (const ReverbType& t : dsp::reverb_types()) {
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
  // The text is pinned to the character: a whole double keeps its ".0", a tiny one is written as
  // 5e-5, and the character is an integer without a point.
  EXPECT_EQ(hall->debug_text(),
            "ReverbSpec { amount: 0.3, decay: 2.3, size: 0.85, predelay: 0.022, "
            "brightness: 0.45, character: 15 }");

  ReverbSpec odd{1.0, 10.0, 0.0, 0.00005, 1.0, 0};
  EXPECT_EQ(odd.debug_text(),
            "ReverbSpec { amount: 1.0, decay: 10.0, size: 0.0, predelay: 5e-5, brightness: 1.0, "
            "character: 0 }");
}

// ---------------------------------------------------------------------------------------------
// Plain reverb generator

double energy(const std::vector<double>& x) {
  // Sum of squares. The response tests use it to check that a response has been scaled to an
  // energy of 1.
  double e = 0;
  for (double v : x) e += v * v;
  return e;
}

TEST(ReverbIr, LengthFollowsDecayAndIsCappedAtSixSeconds) {
  struct Case {
    double decay, size, predelay, fs;
    std::size_t samples;
  };
  // The first two rows run past the cap: 1.1 times 10 is already 11 s, and 1.1 times 5.5 is 6.05
  // s. In the last two the product is 1114.3 and 272.5 samples, well away from a whole number, so
  // a rounding error can't move the truncated length.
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
  // The first reflection may come 2 ms after the predelay: 0.052 s at 48 kHz is about sample 2496.
  // What lies before must be exactly zero, not merely small.
  const std::size_t first_tap = static_cast<std::size_t>((0.002 + 0.05) * fs);
  for (std::size_t i = 0; i < first_tap; ++i) ASSERT_EQ(ir[i], 0.0) << i;
  double early = 0;
  // 4800 samples are 0.1 s; without this check an entirely silent response would pass the loop
  // above.
  for (std::size_t i = first_tap; i < first_tap + 4800; ++i) early += ir[i] * ir[i];
  EXPECT_GT(early, 0.0);
}

// Early taps stand out as single-sample spikes above a tail that, at a high sample rate, moves
// only a little from one sample to the next.
int count_spikes(const std::vector<double>& x) {
  // A sample counts when it differs from both neighbours by more than a quarter of the largest
  // absolute value. The first and last samples are not looked at, as they lack a neighbour.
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
  // The expected counts follow 8 + 16 * size: 8, 16 and 24.
  for (Case c : {Case{0.0, 8}, Case{0.5, 16}, Case{1.0, 24}}) {
    // The rate of 1 MHz is what makes the count work: the tail then moves slowly from sample to
    // sample while a tap remains a single spike.
    ReverbSpec spec{0.3, 0.2, c.size, 0.0, 1.0, 0};
    EXPECT_EQ(count_spikes(spec.ir(1e6, 3)), c.taps) << c.size;
  }
}

TEST(ReverbIr, SeedsChangeTheResponseNotItsLengthOrEnergy) {
  ReverbSpec spec{0.3, 1.6, 0.5, 0.012, 0.5, 0};
  auto a = spec.ir(48000, 1);
  auto b = spec.ir(48000, 2);
  auto a2 = spec.ir(48000, 1);
  // The same seed must repeat exactly, since a render has to come out the same twice.
  EXPECT_EQ(a, a2);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_NE(a, b);
  EXPECT_NEAR(energy(a), 1.0, 1e-12);
  EXPECT_NEAR(energy(b), 1.0, 1e-12);
}

TEST(ReverbIr, BrighterTailsKeepMoreHighs) {
  // Squared first differences over squares, past the early taps: a crude high-frequency share.
  auto roughness = [](const std::vector<double>& x) {
    // Sample 9600 is 0.2 s at 48 kHz. Dividing by the energy takes the level out, so two responses
    // of different loudness in this stretch can still be compared.
    double d = 0, e = 0;
    for (std::size_t i = 9600; i < x.size(); ++i) {
      d += (x[i] - x[i - 1]) * (x[i] - x[i - 1]);
      e += x[i] * x[i];
    }
    return d / e;
  };
  ReverbSpec dark{0.3, 2.0, 0.5, 0.0, 0.0, 0};
  ReverbSpec bright{0.3, 2.0, 0.5, 0.0, 1.0, 0};
  EXPECT_GT(roughness(bright.ir(48000, 5)), 2.0 * roughness(dark.ir(48000, 5)));
}

// ---------------------------------------------------------------------------------------------
// Modal responses

Partial partial(double freq, double amp, double decay, double phase, double damped = 0.0) {
  // decay is a rate per second, so the amplitude falls as exp(-decay * t); freq is in Hz and phase
  // in radians.
  Partial p;
  p.freq = freq;
  p.amp = amp;
  p.decay = decay;
  p.damped = damped;
  p.phase = phase;
  return p;
}

std::vector<Partial> random_partials(std::size_t count, uint64_t seed) {
  Rng rng(seed);
  std::vector<Partial> out;
  for (std::size_t i = 0; i < count; ++i) {
    // Spreads the frequencies evenly on a logarithmic scale, from 30 Hz to 30 * 600 = 18000 Hz for
    // a uniform value from 0 to 1.
    double f = 30.0 * std::pow(600.0, rng.uniform());
    // Taking 0.2 off makes some of the amplitudes negative, so lists from here hold partials that
    // can stop early as well as ones that never do.
    out.push_back(partial(f, rng.uniform() - 0.2, 40.0 * rng.uniform(), 6.0 * rng.uniform()));
  }
  return out;
}

// The rotation recurrence run one partial after another, the stop test after samples 0, 512,
// 1024, ...: the plainest form of the sum, which the rendering must match bit for bit.
std::vector<double> plain_modal(const std::vector<Partial>& partials, std::size_t n, double fs) {
  std::vector<double> out(n, 0.0);
  for (std::size_t c = 0; c < partials.size(); c += 32) {
    // 32 partials are summed in a buffer of their own before they join the output. Floating-point
    // addition depends on the grouping, so another chunk size would change the last bits and break
    // the exact comparison.
    std::vector<double> buf(n, 0.0);
    for (std::size_t k = c; k < std::min(c + 32, partials.size()); ++k) {
      const Partial& p = partials[k];
      double w = 2.0 * std::numbers::pi * p.freq / fs;
      double rho = pmath::exp(-p.decay / fs);
      // One step turns the phasor by w and shrinks it by rho. The functions come from pmath, as
      // std ones could differ in the last bit.
      double cs = rho * pmath::cos(w), sn = rho * pmath::sin(w);
      double re = p.amp * pmath::cos(p.phase), im = p.amp * pmath::sin(p.phase);
      for (std::size_t i = 0; i < n; ++i) {
        // The imaginary part is added before the first turn, so sample 0 is amp * sin(phase).
        buf[i] += im;
        // The new real part waits in r because the next line still needs the old one.
        double r = cs * re - sn * im;
        im = sn * re + cs * im;
        re = r;
        // The test comes after the sample has been added and the phasor turned. With a negative
        // amplitude the limit is negative and a length can't fall below it; with amplitude 0 it is
        // 0 < 0, so neither stops early.
        if (i % 512 == 0 && pmath::hypot(re, im) < p.amp * 1e-5) break;
      }
    }
    for (std::size_t i = 0; i < n; ++i) out[i] += buf[i];
  }
  return out;
}

TEST(ModalIr, FollowsTheDampedSineFormula) {
  const double fs = 48000;
  // One partial doesn't decay and one starts at a negative phase. The fastest decay, 4 per second,
  // leaves e^-4, about 0.018, after the one second, so the early stop never cuts into this
  // comparison.
  const std::vector<Partial> ps = {partial(441.3, 0.8, 1.5, 0.3), partial(97.0, 0.3, 0.0, 2.0),
                                   partial(3001.0, 0.1, 4.0, -1.0)};
  auto ir = dsp::modal_ir(ps, 48000, fs);
  ASSERT_EQ(ir.size(), 48000u);
  double worst = 0;
  for (std::size_t i = 0; i < ir.size(); ++i) {
    double t = static_cast<double>(i);
    double want = 0;
    for (const Partial& p : ps)
      want += p.amp * std::exp(-p.decay * t / fs) * std::sin(2 * std::numbers::pi * p.freq * t / fs + p.phase);
    worst = std::max(worst, std::fabs(ir[i] - want));
  }
  // The recurrence gathers a small rounding error over 48000 steps, hence a tolerance here instead
  // of equal bits.
  EXPECT_LT(worst, 1e-9);
}

TEST(ModalIr, EmptyInputsAndPartialsThatNeverStop) {
  // No samples give an empty result, while no partials give silence of the full length.
  EXPECT_TRUE(dsp::modal_ir(random_partials(5, 1), 0, 48000).empty());
  EXPECT_EQ(dsp::modal_ir({}, 100, 48000), std::vector<double>(100, 0.0));
  EXPECT_EQ(dsp::modal_ir(std::vector{partial(440, 0.0, 1.0, 1.0)}, 3000, 48000),
            std::vector<double>(3000, 0.0));

  const double fs = 1000;
  const std::size_t n = 4000;
  // 50/s: the phasor falls below 1e-5 of its start after about 230 samples, so a positive
  // amplitude stops at the check after sample 512; a negative one never meets the test.
  auto stops = dsp::modal_ir(std::vector{partial(100, 1.0, 50.0, 0.3)}, n, fs);
  auto runs = dsp::modal_ir(std::vector{partial(100, -1.0, 50.0, 0.3)}, n, fs);
  // Sample 512 is still written because the check follows it; silence starts at 513.
  EXPECT_NE(stops[512], 0.0);
  for (std::size_t i = 513; i < n; ++i) ASSERT_EQ(stops[i], 0.0) << i;
  EXPECT_NE(runs[n - 1], 0.0);
  // Flipping the amplitude flips the sign at each step of the recurrence and rounding is
  // symmetric, so the two agree exactly up to the stop.
  for (std::size_t i = 0; i <= 512; ++i) ASSERT_EQ(runs[i], -stops[i]) << i;

  // No decay: full amplitude to the end.
  auto flat = dsp::modal_ir(std::vector{partial(50, 0.5, 0.0, 0.0)}, n, fs);
  double tail_peak = 0;
  // At 50 Hz and 1000 samples a second a cycle takes 20 samples, so the last 100 hold five full
  // cycles, crests included.
  for (std::size_t i = n - 100; i < n; ++i) tail_peak = std::max(tail_peak, std::fabs(flat[i]));
  EXPECT_NEAR(tail_peak, 0.5, 1e-9);
}

TEST(ModalIr, SameBitsForAnyThreadCount) {
  // 700 partials: 22 chunks, more than one wave of chunk buffers.
  const auto ps = random_partials(700, 9);
  const std::size_t n = 20000;
  std::vector<double> one, eight;
  {
    // The limit lasts as long as this object, so the braces end it before the next one is set.
    tbb::global_control only(tbb::global_control::max_allowed_parallelism, 1);
    one = dsp::modal_ir(ps, n, 44100);
  }
  {
    tbb::global_control many(tbb::global_control::max_allowed_parallelism, 8);
    eight = dsp::modal_ir(ps, n, 44100);
  }
  EXPECT_EQ(one, eight);
  // Equal results for two thread counts could still share a mistake; the serial sum rules that
  // out.
  EXPECT_EQ(one, plain_modal(ps, n, 44100));
  // A list that is not a multiple of the group and chunk sizes.
  const auto odd = random_partials(37, 4);
  EXPECT_EQ(dsp::modal_ir(odd, 5000, 48000), plain_modal(odd, 5000, 48000));
}

TEST(ModalIr, CacheKeyIsFnv1aOverTheLittleEndianFields) {
  // Worked out independently (Python struct.pack and FNV-1a).
  const std::vector<Partial> ps = {partial(440, 1, 2, 0.5, 9.0), partial(1000.5, 0.25, 7, 3)};
  // Cache files are named after this key, so any change to the fields hashed, their order or their
  // width leaves files already on disk unread.
  EXPECT_EQ(dsp::modal_ir_key(ps, 4, 48000), 0x2b10b9473f041b83ULL);
  // `damped` takes no part.
  auto other = ps;
  other[0].damped = 0.0;
  EXPECT_EQ(dsp::modal_ir_key(other, 4, 48000), 0x2b10b9473f041b83ULL);
  EXPECT_NE(dsp::modal_ir_key(ps, 5, 48000), 0x2b10b9473f041b83ULL);
}

// A private temporary folder as $TMPDIR, with MELVARK_NO_CACHE cleared, for each cache test.
class IrCache : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the first fatal check, because GoogleTest runs TearDown even when SetUp fails,
    // and TearDown indexes these entries. The optional keeps an unset variable apart from an empty
    // one, a difference the cache itself acts on.
    for (const char* name : {"TMPDIR", "MELVARK_NO_CACHE"}) {
      const char* v = std::getenv(name);
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char tmpl[] = "/tmp/melvark-dsp-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("TMPDIR", root_.c_str(), 1);
    ::unsetenv("MELVARK_NO_CACHE");
    partials_ = random_partials(40, 3);
    // Computed without the cache, so it can serve as the truth for what the cache returns.
    expected_ = dsp::modal_ir(partials_, kSamples, kRate);
    // 16 hex digits padded with zeros, so names have one length whatever the key.
    name_ = fmt::format("{:016x}.bin", dsp::modal_ir_key(partials_, kSamples, kRate));
  }
  void TearDown() override {
    // Must list the names in the order SetUp saved them, as the values are matched by position.
    const char* names[] = {"TMPDIR", "MELVARK_NO_CACHE"};
    for (int i = 0; i < 2; ++i) {
      if (saved_[i]) ::setenv(names[i], saved_[i]->c_str(), 1);
      else ::unsetenv(names[i]);
    }
    std::filesystem::remove_all(root_);
  }

  std::filesystem::path shared_dir() const { return root_ / "melvark_ir_cache"; }
  // The fallback folder carries the effective user id, so that users sharing one temporary folder
  // get separate ones.
  std::filesystem::path own_dir() const {
    return root_ / ("melvark_ir_cache-" + std::to_string(::geteuid()));
  }
  std::vector<double> cached() const { return dsp::modal_ir_cached(partials_, kSamples, kRate); }

  static void write_doubles(const std::filesystem::path& file, const std::vector<double>& x) {
    // Writes the doubles as they lie in memory, with no header, and empties an existing file
    // first. Tests plant cache files of any length and content with it.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(x.data()), static_cast<std::streamsize>(x.size() * 8));
  }
  static std::vector<double> read_doubles(const std::filesystem::path& file) {
    // The count comes from the file size, so a stored file that is too short or too long shows up
    // as a vector of another length.
    std::vector<double> x(std::filesystem::file_size(file) / 8);
    std::ifstream in(file, std::ios::binary);
    in.read(reinterpret_cast<char*>(x.data()), static_cast<std::streamsize>(x.size() * 8));
    return x;
  }
  std::size_t files_under(const std::filesystem::path& dir) const {
    std::size_t count = 0;
    // Links to folders are not descended into, so a file reached through one is not counted a
    // second time.
    for (auto& e : std::filesystem::recursive_directory_iterator(dir)) count += e.is_regular_file();
    return count;
  }

  static constexpr std::size_t kSamples = 3000;
  static constexpr double kRate = 48000;
  std::filesystem::path root_;
  std::vector<std::optional<std::string>> saved_;
  std::vector<Partial> partials_;
  std::vector<double> expected_;
  std::string name_;
};

TEST_F(IrCache, StoresThenReadsRawDoubles) {
  // The first call finds no folder and has to create it, compute the response and store it; the
  // checks below look at what it left.
  EXPECT_EQ(cached(), expected_);
  const auto file = shared_dir() / name_;
  ASSERT_TRUE(std::filesystem::exists(file));
  // 3000 samples of 8 bytes make 24000 bytes.
  EXPECT_EQ(std::filesystem::file_size(file), kSamples * 8);
  EXPECT_EQ(read_doubles(file), expected_);
  EXPECT_EQ(std::filesystem::status(shared_dir()).permissions(), std::filesystem::perms::owner_all);
  // No temporary file is left behind.
  EXPECT_EQ(files_under(root_), 1u);

  // What is there is what is read: a file of the right size is taken as it stands.
  std::vector<double> planted(kSamples, 0.25);
  write_doubles(file, planted);
  // The constant 0.25 is not the right response, but it is finite and within the sum of the
  // amplitudes, so it comes back. Getting it shows that the file was read and nothing recomputed.
  EXPECT_EQ(cached(), planted);

  // Partials that differ only in `damped` share the file.
  auto damped = partials_;
  for (Partial& p : damped) p.damped = 3.0;
  EXPECT_EQ(dsp::modal_ir_cached(damped, kSamples, kRate), planted);
}

TEST_F(IrCache, DamagedValuesAreRecomputedAndReplaced) {
  // A NaN, an infinity or a value beyond all the partials' amplitudes together is no response
  // of these partials.
  ASSERT_TRUE(std::filesystem::create_directory(shared_dir()));
  // The mode a new folder gets depends on the umask. Setting it to owner-only makes the cache
  // accept the folder, so the planted file is really looked at.
  std::filesystem::permissions(shared_dir(), std::filesystem::perms::owner_all);
  const auto file = shared_dir() / name_;
  // A sample is a sum of sines, so its size can't exceed the sum of the absolute amplitudes. 1.01
  // times that is the closest of the bad values to the limit.
  double total = 0;
  for (const Partial& p : partials_) total += std::fabs(p.amp);
  for (double bad : {std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity(), 1e30, 1.01 * total}) {
    std::vector<double> planted = expected_;
    // One bad value in the middle is enough, so checking just the ends of the file would not pass.
    planted[kSamples / 2] = bad;
    write_doubles(file, planted);
    EXPECT_EQ(cached(), expected_) << bad;
    // The file is repaired as well, so the next run can read it.
    EXPECT_EQ(read_doubles(file), expected_) << bad;
  }
}

TEST_F(IrCache, WrongSizeIsRecomputedAndReplaced) {
  ASSERT_TRUE(std::filesystem::create_directory(shared_dir()));
  std::filesystem::permissions(shared_dir(), std::filesystem::perms::owner_all);
  const auto file = shared_dir() / name_;
  // An empty file, one double short and one double long; the 0.5 values are plausible, so it is
  // the size that gives them away.
  for (std::size_t count : {std::size_t{0}, kSamples - 1, kSamples + 1}) {
    write_doubles(file, std::vector<double>(count, 0.5));
    EXPECT_EQ(cached(), expected_) << count;
    EXPECT_EQ(read_doubles(file), expected_) << count;
  }
}

TEST_F(IrCache, NoCacheVariableEvenEmptyTouchesNothing) {
  ::setenv("MELVARK_NO_CACHE", "", 1);
  // The variable counts by being set, not by its value. The response is still right, and neither
  // folder is created.
  EXPECT_EQ(cached(), expected_);
  EXPECT_FALSE(std::filesystem::exists(shared_dir()));
  EXPECT_FALSE(std::filesystem::exists(own_dir()));

  // A file that would be read otherwise is not read either.
  ASSERT_TRUE(std::filesystem::create_directory(shared_dir()));
  std::filesystem::permissions(shared_dir(), std::filesystem::perms::owner_all);
  write_doubles(shared_dir() / name_, std::vector<double>(kSamples, 0.25));
  // The planted file has the right name, size and folder mode, so without the variable this would
  // return 0.25.
  EXPECT_EQ(cached(), expected_);
}

TEST_F(IrCache, UnsafeSharedFolderFallsBackToThePerUserOne) {
  // A private folder that would be accepted if it were named directly; the link case shows that
  // the link itself is refused, whatever it points to.
  const auto elsewhere = root_ / "elsewhere";
  ASSERT_TRUE(std::filesystem::create_directory(elsewhere));
  std::filesystem::permissions(elsewhere, std::filesystem::perms::owner_all);

  enum class Unsafe { kLink, kOpenMode, kOtherOwner };
  for (Unsafe how : {Unsafe::kLink, Unsafe::kOpenMode, Unsafe::kOtherOwner}) {
    // Both folders go before each case, or the file stored in the fallback by one case would
    // satisfy the check of the next.
    std::filesystem::remove_all(shared_dir());
    std::filesystem::remove_all(own_dir());
    switch (how) {
      case Unsafe::kLink:
        std::filesystem::create_directory_symlink(elsewhere, shared_dir());
        break;
      case Unsafe::kOpenMode:
        std::filesystem::create_directory(shared_dir());
        std::filesystem::permissions(shared_dir(), std::filesystem::perms::all);
        break;
      case Unsafe::kOtherOwner:
        // The continue leaves the switch and goes on with the for loop, so the checks below are
        // skipped for this case.
        if (::geteuid() != 0) continue;  // only root can hand a folder to someone else
        std::filesystem::create_directory(shared_dir());
        std::filesystem::permissions(shared_dir(), std::filesystem::perms::owner_all);
        ASSERT_EQ(::chown(shared_dir().c_str(), 65534, 65534), 0);
        break;
    }
    EXPECT_EQ(cached(), expected_);
    EXPECT_TRUE(std::filesystem::exists(own_dir() / name_)) << static_cast<int>(how);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    // Through the link this would look into the target folder, which the line above has already
    // checked.
    if (how != Unsafe::kLink) {
      EXPECT_TRUE(std::filesystem::is_empty(shared_dir()));
    }
  }
}

TEST_F(IrCache, NoUsableFolderMeansNoCache) {
  const auto elsewhere = root_ / "elsewhere";
  ASSERT_TRUE(std::filesystem::create_directory(elsewhere));
  std::filesystem::create_directory_symlink(elsewhere, shared_dir());
  // The temporary stream closes at the end of the statement, so a finished file occupies the
  // fallback's name and no folder can be made there.
  std::ofstream(own_dir()) << "not a folder";
  // A cache that can't be used costs time, not correctness: the response is computed and returned
  // all the same.
  EXPECT_EQ(cached(), expected_);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  EXPECT_EQ(files_under(root_), 1u);  // the planted file alone
}

TEST_F(IrCache, PlantedTemporaryNameIsNeverFollowed) {
  ASSERT_TRUE(std::filesystem::create_directory(shared_dir()));
  std::filesystem::permissions(shared_dir(), std::filesystem::perms::owner_all);
  const auto victim = root_ / "victim";
  std::ofstream(victim) << "keep me";
  const auto temp = cachedir::temp_name(shared_dir() / name_);
  // The temporary name is the key's 16 digits, ".tmp" and the process id. It can be foreseen,
  // which is why something may already stand there.
  EXPECT_EQ(temp.filename().string(), name_.substr(0, 16) + ".tmp" + std::to_string(::getpid()));
  std::filesystem::create_symlink(victim, temp);

  EXPECT_EQ(cached(), expected_);
  // "keep me" is 7 bytes long; a write through the link would have changed the size.
  EXPECT_EQ(std::filesystem::file_size(victim), 7u);
  // With the temporary name taken the store is given up, yet the caller still got the right
  // response.
  EXPECT_FALSE(std::filesystem::exists(shared_dir() / name_));
  EXPECT_TRUE(std::filesystem::is_symlink(temp));  // not ours to remove

  // A link in place of the cache file itself is not read through either.
  std::filesystem::remove(temp);
  // The target now has the right size and plausible values, so only the link in front of it can be
  // the reason it isn't used.
  write_doubles(victim, std::vector<double>(kSamples, 0.25));
  std::filesystem::create_symlink(victim, shared_dir() / name_);
  EXPECT_EQ(cached(), expected_);
}

// ---------------------------------------------------------------------------------------------
// Body responses

TEST(BodyModes, SpanFromTheSizeEdgeTo6kHz) {
  EXPECT_TRUE(dsp::body_modes(0, 1.0, 1.0, 1.0, 5).empty());
  struct Case {
    double size, f_lo;
  };
  // The larger the body, the lower its modes may start: 105 Hz at size 0, 45 Hz at 1.0 and 28 Hz
  // at 1.5.
  for (Case c : {Case{1.0, 45.0}, Case{0.0, 105.0}, Case{1.5, 28.0}}) {
    auto modes = dsp::body_modes(4000, c.size, 2.0, 0.5, 11);
    ASSERT_EQ(modes.size(), 4000u);
    int below_middle = 0;
    // The geometric mean is the middle of a logarithmic scale: for 45 Hz it is about 520 Hz, where
    // an even spread in Hz would put it near 3000.
    const double middle = std::sqrt(c.f_lo * 6000.0);  // log-uniform: half below
    for (const Partial& m : modes) {
      ASSERT_GE(m.freq, c.f_lo * (1 - 1e-12));
      ASSERT_LE(m.freq, 6000.0 * (1 + 1e-12));
      EXPECT_EQ(m.damped, 0.0);
      ASSERT_GE(m.phase, 0.0);
      ASSERT_LT(m.phase, 2 * std::numbers::pi);
      // Ring time from 2 s at the bottom to 0.2 s at 6 kHz, each within +-30 %.
      const double x = std::log(m.freq / c.f_lo) / std::log(6000.0 / c.f_lo);
      // 6.9078 is ln(1000): a level falling as exp(-decay * t) has dropped by 60 dB after that
      // many time constants.
      const double t60 = 6.9078 / m.decay;
      const double nominal = 2.0 * std::pow(0.1, x);
      ASSERT_GE(t60, 0.7 * nominal * (1 - 1e-9));
      ASSERT_LE(t60, 1.3 * nominal * (1 + 1e-9));
      below_middle += m.freq < middle;
    }
    // The share of 4000 random draws strays by about 0.008, so 0.04 leaves five times that for
    // chance.
    EXPECT_NEAR(below_middle / 4000.0, 0.5, 0.04) << c.size;
  }
}

TEST(BodyIr, LengthAndUnitEnergy) {
  const double fs = 48000;
  struct Case {
    double ring;
    std::size_t samples;
  };
  // At 48 kHz these are 0.6 s, 0.6 s and 6 s: short rings share a minimum length, so 0.1 and 0.3
  // come out equal.
  for (Case c : {Case{0.1, 28800}, Case{0.3, 28800}, Case{3.0, 288000}}) {
    auto ir = dsp::body_ir(fs, 80, 1.0, c.ring, 1.0, 0xb0d1);
    EXPECT_EQ(ir.size(), c.samples) << c.ring;
    EXPECT_NEAR(energy(ir), 1.0, 1e-12);
  }
  // No modes: 0.6 s of silence, left unnormalised.
  EXPECT_EQ(dsp::body_ir(fs, 0, 1.0, 0.2, 1.0, 1), std::vector<double>(28800, 0.0));
}

TEST(BodyIr, SecondSideIsTheSameBodyDecorrelated) {
  const double fs = 24000;
  auto left = dsp::body_ir(fs, 80, 0.8, 0.5, 1.0, 77);
  // Side 0 ignores the spread, and side 1 with a spread of zero or less gives the same samples as
  // side 0. These are exact matches, so a mono body stays truly mono.
  EXPECT_EQ(dsp::body_ir_side(fs, 80, 0.8, 0.5, 1.0, 77, 0, 0.7), left);
  EXPECT_EQ(dsp::body_ir_side(fs, 80, 0.8, 0.5, 1.0, 77, 1, 0.0), left);
  EXPECT_EQ(dsp::body_ir_side(fs, 80, 0.8, 0.5, 1.0, 77, 1, -1.0), left);

  auto right = dsp::body_ir_side(fs, 80, 0.8, 0.5, 1.0, 77, 1, 0.7);
  ASSERT_EQ(right.size(), left.size());
  EXPECT_NEAR(energy(right), 1.0, 1e-12);
  // Both responses have an energy of 1, so the sum of products is already their correlation,
  // between -1 and 1.
  double corr = 0;
  for (std::size_t i = 0; i < left.size(); ++i) corr += left[i] * right[i];
  // Same modes, scattered phases and levels: related, but far from identical.
  EXPECT_LT(corr, 0.9);
  EXPECT_GT(std::fabs(corr), 0.0);
  // A wider spread decorrelates more than a narrow one.
  auto near = dsp::body_ir_side(fs, 80, 0.8, 0.5, 1.0, 77, 1, 0.1);
  double corr_near = 0;
  for (std::size_t i = 0; i < left.size(); ++i) corr_near += left[i] * near[i];
  // The narrow spread must stay above the wide one and above 0.9, so the spread acts as a degree
  // and not as a switch.
  EXPECT_GT(corr_near, corr);
  EXPECT_GT(corr_near, 0.9);
}

// ---------------------------------------------------------------------------------------------
// Whole-signal convolution

std::vector<double> direct_convolution(const std::vector<double>& x, const std::vector<double>& h) {
  // The textbook sum, slow but easy to check by eye. Sizes are unsigned, so two empty inputs would
  // wrap around; the empty cases are tested without it.
  std::vector<double> y(x.size() + h.size() - 1, 0.0);
  for (std::size_t i = 0; i < x.size(); ++i)
    for (std::size_t j = 0; j < h.size(); ++j) y[i + j] += x[i] * h[j];
  return y;
}

std::vector<double> noise(std::size_t n, uint64_t seed) {
  Rng rng(seed);
  std::vector<double> x(n);
  for (double& v : x) v = rng.normal();
  return x;
}

TEST(FftConvolve, MatchesDirectConvolution) {
  // An empty side gives an empty result and not the 9 samples that the length formula n + m - 1
  // would suggest.
  EXPECT_TRUE(dsp::fft_convolve({}, noise(10, 1)).empty());
  EXPECT_TRUE(dsp::fft_convolve(noise(10, 1), {}).empty());
  struct Case {
    std::size_t signal, response;
  };
  // Responses around the transform-size steps (2048 -> N 4096, hop 2049; 2049 -> N 8192), a
  // single-sample response (hop 4096), and signals shorter than one hop.
  const Case cases[] = {{10000, 1}, {9000, 2048}, {9000, 2049}, {3, 3000}, {1, 1}, {4097, 17}};
  for (const Case& c : cases) {
    auto x = noise(c.signal, 2);
    auto h = noise(c.response, 3);
    auto got = dsp::fft_convolve(x, h);
    auto want = direct_convolution(x, h);
    // Fatal, because the loop below reads both vectors up to the length of the first.
    ASSERT_EQ(got.size(), want.size());
    double worst = 0, scale = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      worst = std::max(worst, std::fabs(got[i] - want[i]));
      scale = std::max(scale, std::fabs(want[i]));
    }
    // The error is measured against the largest expected sample, since a transform spreads its
    // rounding error over the block and small samples can't be held to a limit of their own.
    EXPECT_LT(worst, 1e-11 * scale) << c.signal << " x " << c.response;
  }
}

}  // namespace
}  // namespace melvark
