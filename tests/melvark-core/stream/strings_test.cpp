#include "melvark-core/stream/strings.h"

#include <atomic>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <new>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "melvark-core/signal/fft.h"
#include "melvark-core/base/params.h"
#include "melvark-core/stream/room.h"

#include "alloc_count.h"
#include "strings_params.h"

namespace melvark {
namespace {

constexpr double kRate = 48000.0;
constexpr std::size_t kB = kBlockFrames;

using strings::Style;

uint64_t on(uint8_t key, uint8_t velocity) { return pack(EventKind::NoteOn(key, velocity)); }
uint64_t off(uint8_t key) { return pack(EventKind::NoteOff(key)); }
uint64_t cc(uint8_t number, uint8_t value) { return pack(EventKind::Control(number, value)); }
uint64_t pedal(uint8_t value) { return pack(EventKind::Sustain(value)); }

using testing::with;

std::unique_ptr<StringsEngine> make(const Params& p, uint64_t seed = 1, double rate = kRate) {
  return std::make_unique<StringsEngine>(p, rate, QualityLevel::Final, seed);
}

struct Out {
  std::vector<float> left, right;
};

// Renders `blocks` whole blocks and appends them.
void render(StringsEngine& e, std::size_t blocks, Out& out) {
  std::vector<float> l(kB), r(kB);
  for (std::size_t b = 0; b < blocks; ++b) {
    e.process(l, r);
    out.left.insert(out.left.end(), l.begin(), l.end());
    out.right.insert(out.right.end(), r.begin(), r.end());
  }
}

Out render(StringsEngine& e, std::size_t blocks) {
  Out out;
  render(e, blocks, out);
  return out;
}

std::size_t blocks_for(double seconds) { return static_cast<std::size_t>(seconds * kRate / kB) + 1; }

double rms(const Out& o, std::size_t from, std::size_t to) {
  double s = 0.0;
  for (std::size_t i = from; i < to; ++i) {
    s += double(o.left[i]) * o.left[i] + double(o.right[i]) * o.right[i];
  }
  return std::sqrt(s / double(2 * (to - from)));
}

double db(double x) { return 20.0 * std::log10(std::max(x, 1e-20)); }

// Players still sounding (not faded out to make room), and of those not yet released.
struct PlayerCount {
  std::size_t sounding = 0, fresh = 0;
};
PlayerCount players_of(const StringsEngine& e) {
  PlayerCount count;
  for (std::size_t i = 0; i < e.active_count(); ++i) {
    const strings::Player& p = e.active_player(i);
    count.sounding += !p.stolen;
    count.fresh += !p.released;
  }
  return count;
}

TEST(StringsConstruction, ReadsChoicesFromParameters) {
  struct Case {
    double section;
    uint8_t mode;
  };
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{2, 3}, Case{2.4, 3}, Case{2.5, 4}, Case{3, 4},
                       Case{4, 5}, Case{5, 10}, Case{6, 11}}) {
    EXPECT_EQ(make(with({{"str_section", c.section}}))->section_mode(), c.mode) << c.section;
  }
  struct StyleCase {
    double value;
    Style style;
  };
  for (const StyleCase c : {StyleCase{0, Style::Arco}, StyleCase{1.4, Style::Pizzicato},
                            StyleCase{2, Style::Tremolo}, StyleCase{2.6, Style::Spiccato}}) {
    EXPECT_EQ(make(with({{"str_style", c.value}}))->style(), c.style) << c.value;
  }
  struct RangeCase {
    double dynamics, dynamic_range, expected_db;
  };
  for (const RangeCase c : {RangeCase{0, 25, 21}, RangeCase{8, 25, 6}, RangeCase{30, 25, 26},
                            RangeCase{0, 12, 8}}) {
    EXPECT_FLOAT_EQ(make(with({{"dynamics", c.dynamics}, {"dynamic_range", c.dynamic_range}}))
                        ->dyn_range_db(),
                    c.expected_db);
  }
}

TEST(StringsConstruction, EqualiserRoomAndGain) {
  auto plain = make(with({}));
  EXPECT_FALSE(plain->has_eq());
  EXPECT_FALSE(plain->has_room());
  EXPECT_EQ(plain->room_key(), "off");
  Params p = with({{"gain", -6.0}});
  EXPECT_NEAR(make(p)->out_gain(), std::pow(10.0, p.output_gain_db() / 20.0) * 0.08, 1e-7);
  EXPECT_TRUE(make(with({{"eq_1k", 3.0}}))->has_eq());
}

// The bodies and the room are built side by side on the data-parallel pool: an engine built with
// one thread there sounds, sample for sample, as one built with the whole pool.
TEST(StringsConstruction, BuiltOnOneThreadOrTheWholePoolSoundsTheSame) {
  struct Case {
    double solo, room;
  };
  for (const Case c : {Case{0, 0}, Case{0, 0.3}, Case{1, 0.3}}) {
    SCOPED_TRACE(::testing::Message() << "solo " << c.solo << ", room " << c.room);
    const Params p = with({{"str_solo", c.solo}, {"reverb_amount", c.room}});
    std::unique_ptr<StringsEngine> serial;
    tbb::task_arena one(1);
    one.execute([&] { serial = make(p, 7); });
    std::unique_ptr<StringsEngine> pooled = make(p, 7);
    EXPECT_EQ(serial->has_room(), c.room > 0);
    for (StringsEngine* e : {serial.get(), pooled.get()}) {
      e->event(0, on(48, 100));
      e->event(5, on(67, 80));
    }
    const Out a = render(*serial, blocks_for(0.4));
    const Out b = render(*pooled, blocks_for(0.4));
    EXPECT_GT(rms(a, 0, a.left.size()), 0.0);
    EXPECT_EQ(a.left, b.left);
    EXPECT_EQ(a.right, b.right);
  }
}

TEST(StringsBody, LengthEnergyAndSides) {
  for (double rate : {44100.0, 48000.0, 96000.0}) {
    for (unsigned s = 0; s < 4; ++s) {
      const std::vector<float> left = strings::body_ir(s, rate, 0, s % 3);
      const std::vector<float> right = strings::body_ir(s, rate, 1, s % 3);
      ASSERT_EQ(left.size(), static_cast<std::size_t>(std::floor(0.35 * rate)));
      double el = 0, er = 0, cross = 0;
      for (std::size_t i = 0; i < left.size(); ++i) {
        el += double(left[i]) * left[i];
        er += double(right[i]) * right[i];
        cross += double(left[i]) * right[i];
      }
      EXPECT_NEAR(el, 48000.0 / rate, 1e-4);
      EXPECT_NEAR(er, 48000.0 / rate, 1e-4);
      // The sides share their low modes and differ above.
      const double correlation = cross / std::sqrt(el * er);
      EXPECT_GT(correlation, 0.05) << s << " at " << rate;
      EXPECT_LT(correlation, 0.999) << s << " at " << rate;
    }
  }
  EXPECT_EQ(strings::body_ir(2, kRate, 0, 1), strings::body_ir(2, kRate, 0, 1));
  EXPECT_NE(strings::body_ir(2, kRate, 0, 1), strings::body_ir(2, kRate, 0, 2));
}

TEST(StringsLevels, GivenRowsAndHeldEnds) {
  // Arco violin: measured over 55..96, held beyond.
  EXPECT_DOUBLE_EQ(strings::level_db(0, 0, 40), 4.6);
  EXPECT_DOUBLE_EQ(strings::level_db(0, 0, 55), 4.6);
  EXPECT_DOUBLE_EQ(strings::level_db(0, 0, 59), 3.1);
  EXPECT_DOUBLE_EQ(strings::level_db(0, 0, 95), -3.9);
  EXPECT_DOUBLE_EQ(strings::level_db(0, 0, 127), 2.9);
  struct End {
    unsigned table, family;
    double first, last;
  };
  for (const End e : {End{0, 1, 0.7, 4.2}, End{1, 2, -0.8, -0.2}, End{3, 3, -7.1, 8.8},
                      End{4, 3, -1.0, -3.5}}) {
    EXPECT_DOUBLE_EQ(strings::level_db(e.table, e.family, 0), e.first);
    EXPECT_DOUBLE_EQ(strings::level_db(e.table, e.family, 127), e.last);
  }
  EXPECT_DOUBLE_EQ(strings::level_db(2, 2, 50), 0.0);  // not measured yet
}

TEST(StringsFold, KeysFoldIntoTheirSection) {
  EXPECT_EQ(strings::fold_key(40, strings::kSections[0]), 64);
  EXPECT_EQ(strings::fold_key(30, strings::kSections[4]), 30);
  EXPECT_EQ(strings::fold_key(20, strings::kSections[4]), 32);
  EXPECT_EQ(strings::fold_key(127, strings::kSections[0]), 91);
  EXPECT_EQ(strings::fold_key(0, strings::kSections[3]), 36);
}

TEST(StringsEvents, TakeEffectOnTheirFrame) {
  // Pieces run the bodies' first partition directly: nothing at all comes before the note.
  auto piece = make(with({{"str_timing", 0.0}}));
  piece->event_on(300, 0, on(69, 100));
  std::vector<float> l(kB), r(kB);
  piece->process_piece(l, r);
  for (std::size_t i = 0; i < 300; ++i) ASSERT_EQ(l[i], 0.0f) << i;
  bool sound = false;
  for (std::size_t i = 300; i < 400; ++i) sound = sound || l[i] != 0.0f;
  EXPECT_TRUE(sound);
  ASSERT_EQ(piece->notes().size(), 1u);
  EXPECT_EQ(piece->notes()[0].start, 300u);

  // Whole blocks go through the transforms, which leave only rounding before the note.
  auto block = make(with({{"str_timing", 0.0}}));
  block->event_on(300, 0, on(69, 100));
  const Out out = render(*block, 1);
  float before = 0, after = 0;
  for (std::size_t i = 0; i < kB; ++i) {
    (i < 300 ? before : after) = std::max(i < 300 ? before : after, std::fabs(out.left[i]));
  }
  EXPECT_GT(after, 0.0f);
  EXPECT_LT(before, 1e-5f * after);
}

TEST(StringsEvents, SortedByOffsetAndClampedToThePiece) {
  auto e = make(with({}));
  e->event_on(500, 0, on(72, 90));
  e->event_on(200, 0, on(60, 90));
  e->event_on(200, 0, on(64, 90));  // same offset: after key 60
  std::vector<float> l(kB), r(kB);
  e->process(l, r);
  ASSERT_EQ(e->notes().size(), 3u);
  EXPECT_EQ(e->notes()[0].key, 60);
  EXPECT_EQ(e->notes()[1].key, 64);
  EXPECT_EQ(e->notes()[2].key, 72);
  EXPECT_EQ(e->notes()[2].start, 500u);

  auto piece = make(with({}));
  piece->event_on(1000, 0, on(60, 90));
  std::vector<float> pl(128), pr(128);
  piece->process_piece(pl, pr);
  ASSERT_EQ(piece->notes().size(), 1u);
  EXPECT_EQ(piece->notes()[0].start, 127u);
}

TEST(StringsEvents, ZeroFramePieceKeepsItsEvents) {
  auto e = make(with({}));
  e->event_on(10, 0, on(60, 90));
  std::vector<float> none;
  e->process_piece(std::span<float>(none), std::span<float>(none));
  EXPECT_TRUE(e->notes().empty());
  EXPECT_EQ(e->rendered(), 0u);
  std::vector<float> l(64), r(64);
  e->process_piece(l, r);
  ASSERT_EQ(e->notes().size(), 1u);
  EXPECT_EQ(e->notes()[0].start, 10u);
}

// Whole blocks and pieces of any length give the same sound.
TEST(StringsEvents, PiecesMatchBlocks) {
  const Params p = with({{"str_style", 2.0}});
  auto blocks = make(p, 7);
  auto pieces = make(p, 7);
  blocks->event_on(100, 0, on(62, 100));
  pieces->event_on(100, 0, on(62, 100));
  const Out whole = render(*blocks, 4);
  Out cut;
  std::vector<float> l(kB), r(kB);
  const std::size_t sizes[] = {128, 100, 300, 496};
  std::size_t done = 0, k = 0;
  while (done < 4 * kB) {
    const std::size_t n = std::min(sizes[k++ % 4], 4 * kB - done);
    // A piece must not straddle the body convolvers' blocks differently; pieces of any size do.
    pieces->process_piece(std::span<float>(l.data(), n), std::span<float>(r.data(), n));
    cut.left.insert(cut.left.end(), l.begin(), l.begin() + n);
    cut.right.insert(cut.right.end(), r.begin(), r.begin() + n);
    done += n;
  }
  ASSERT_EQ(cut.left.size(), whole.left.size());
  double diff = 0, ref = 0;
  for (std::size_t i = 0; i < whole.left.size(); ++i) {
    diff = std::max(diff, double(std::fabs(cut.left[i] - whole.left[i])));
    ref = std::max(ref, double(std::fabs(whole.left[i])));
  }
  EXPECT_GT(ref, 0.0);
  EXPECT_LT(diff, 1e-4 * ref);
}

// The period of the strongest repetition with a lag near `expected` samples, refined between
// samples by a parabola through the correlation peak.
double measured_period(const std::vector<float>& x, std::size_t from, std::size_t n,
                       double expected) {
  auto correlation = [&](std::size_t lag) {
    double c = 0, e0 = 0, e1 = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      c += double(x[i]) * x[i + lag];
      e0 += double(x[i]) * x[i];
      e1 += double(x[i + lag]) * x[i + lag];
    }
    return c / std::sqrt(e0 * e1);
  };
  const auto lo = static_cast<std::size_t>(expected / 1.4);
  const auto hi = static_cast<std::size_t>(expected * 1.4);
  std::size_t best = lo;
  double best_c = -2;
  for (std::size_t lag = lo; lag <= hi; ++lag) {
    const double c = correlation(lag);
    if (c > best_c) {
      best_c = c;
      best = lag;
    }
  }
  const double a = correlation(best - 1), b = best_c, c = correlation(best + 1);
  return double(best) + 0.5 * (a - c) / (a - 2 * b + c);
}

// Bowed and plucked strings sound at their keys' pitch: the bow's stick-slip period and the
// string's own period agree.
TEST(StringsPitch, NotesSoundAtTheirKeys) {
  struct Case {
    double style, section;
    uint8_t key;
  };
  for (const Case c : {Case{0, 4, 33}, Case{0, 3, 45}, Case{0, 2, 57}, Case{0, 1, 69},
                       Case{0, 1, 88}, Case{1, 3, 48}, Case{1, 1, 76}, Case{2, 1, 64}}) {
    auto e = make(with({{"str_players", 1.0}, {"str_vibrato", 0.0}, {"str_detune", 0.0},
                        {"str_style", c.style}, {"str_section", c.section}}));
    e->event_on(0, 0, on(c.key, 100));
    const Out out = render(*e, blocks_for(1.2));
    const double f = 440.0 * std::exp2((c.key - 69.0) / 12.0);
    const std::size_t from = c.style == 1 ? 4800 : 24000;  // plucks are measured early
    const double period = measured_period(out.left, from, 8192, kRate / f);
    const double cents = 1200.0 * std::log2(kRate / period / f);
    EXPECT_LT(std::fabs(cents), 8.0) << "style " << c.style << " key " << int(c.key);
  }
}

// Where a held note sounds, in cents from its key's pitch class (any octave, so a folded key reads
// alike): the power-weighted mean offset of the spectrum within 50 cents of each harmonic below
// 5 kHz, over `n` frames from `from`, so several detuned players read as the pitch they blend to.
double spectral_pitch_cents(const Out& o, std::size_t from, std::size_t n, uint8_t key) {
  constexpr std::size_t kSize = std::size_t{1} << 19;
  AlignedVec<double> in(kSize, 0.0);
  AlignedVec<std::complex<double>> spectrum(kSize / 2 + 1);
  for (std::size_t i = 0; i < n; ++i) {
    const double hann =
        0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (double(i) + 0.5) / double(n));
    in[i] = hann * (double(o.left[from + i]) + double(o.right[from + i]));
  }
  shared_real_fft<double>(kSize).forward(in.data(), spectrum.data());
  const double bin_hz = kRate / double(kSize);
  const double pitch_class_hz = 440.0 * std::exp2((key - 69.0) / 12.0);
  double power = 0, weighted = 0;
  for (int odd = 1; odd <= 9; odd += 2) {
    for (int octave = -4; octave <= 6; ++octave) {
      const double centre = pitch_class_hz * odd * std::exp2(octave);
      if (centre < 30.0 || centre > 5000.0) continue;
      const auto lo = static_cast<std::size_t>(centre * std::exp2(-50.0 / 1200.0) / bin_hz);
      const auto hi = static_cast<std::size_t>(centre * std::exp2(50.0 / 1200.0) / bin_hz);
      for (std::size_t b = lo; b <= hi; ++b) {
        const double p = std::norm(spectrum[b]);
        power += p;
        weighted += p * 1200.0 * std::log2(double(b) * bin_hz / centre);
      }
    }
  }
  return weighted / power;
}

// A section's players spread around the note's pitch, not below or above it: on average over
// notes that draw their own players (a few keys, a few seeds), each section sounds where it sounds
// with its players in unison. One note leans a few cents with its own players' draws (each tuned
// on its own, a few players' mean is rarely 0); a biased spread moves every note the same way.
TEST(StringsPitch, ASectionSoundsWhereItsPlayersInUnisonSound) {
  const std::vector<uint8_t> keys = {43, 57, 69, 76};
  const std::vector<uint64_t> seeds = {1, 2, 3, 4, 5, 6, 7, 8};
  const auto pitch = [](double section, double detune, uint8_t key, uint64_t seed) {
    auto e = make(with({{"str_section", section}, {"str_detune", detune}}), seed);
    e->event_on(0, 0, on(key, 90));
    const Out out = render(*e, blocks_for(2.0));
    const auto second = static_cast<std::size_t>(kRate);
    return spectral_pitch_cents(out, second, second, key);
  };
  for (const double section : {0.0, 1.0, 3.0}) {
    double offset = 0;
    for (const uint8_t key : keys) {
      for (const uint64_t seed : seeds) {
        const double unison = pitch(section, 0, key, seed);
        const double spread = pitch(section, 6, key, seed);
        offset += (spread - unison) / double(keys.size() * seeds.size());
      }
    }
    EXPECT_LT(std::fabs(offset), 2.0) << "section " << section;
  }
}

TEST(StringsEnvelope, ArcoSustainsWhileHeldAndEndsAfterRelease) {
  auto e = make(with({}));
  e->event_on(0, 0, on(67, 100));
  const Out held = render(*e, blocks_for(3.0));
  const std::size_t s = static_cast<std::size_t>(kRate);
  const double early = rms(held, s / 2, s);
  const double late = rms(held, 5 * s / 2, 3 * s);
  EXPECT_GT(early, 1e-4);
  EXPECT_NEAR(db(late), db(early), 6.0);
  EXPECT_EQ(e->active_voices(), 4u);

  e->event_on(0, 0, off(67));
  const Out after = render(*e, blocks_for(6.0));
  EXPECT_EQ(e->active_voices(), 0u);
  EXPECT_TRUE(e->notes().empty());
  EXPECT_LT(rms(after, after.left.size() - kB, after.left.size()), early * 1e-3);
}

TEST(StringsEnvelope, PizzicatoEndsByItselfWhileHeld) {
  auto e = make(with({{"str_style", 1.0}}));
  e->event_on(0, 0, on(62, 110));
  const Out out = render(*e, blocks_for(0.3));
  const double attack = rms(out, 0, out.left.size());
  EXPECT_GT(attack, 1e-4);
  Out rest = render(*e, blocks_for(6.0));
  EXPECT_EQ(e->active_voices(), 0u);
  ASSERT_EQ(e->notes().size(), 1u);
  EXPECT_TRUE(e->notes()[0].held);
  EXPECT_LT(rms(rest, rest.left.size() - kB, rest.left.size()), attack * 1e-3);
  render(*e, blocks_for(1.0));
  EXPECT_TRUE(e->idle());
}

// Controller 1 moves a plucked note's dynamic and brightness, never its bow.
TEST(StringsEnvelope, PizzicatoUnderControllerOneStillEnds) {
  auto e = make(with({{"str_style", 1.0}}));
  e->event_on(0, 0, on(60, 100));
  for (int i = 0; i < 60; ++i) {
    e->event_on(0, 0, cc(1, static_cast<uint8_t>(i % 2 ? 127 : 40)));
    render(*e, blocks_for(0.1));
    for (std::size_t k = 0; k < e->active_count(); ++k) {
      ASSERT_EQ(e->active_player(k).speed_target, 0.0f);
    }
  }
  EXPECT_EQ(e->active_voices(), 0u);
}

// Level changes per window of 4 ms: how far the largest single step goes, and the whole change.
struct Steps {
  double largest_drop_db;
  double total_db;
};

Steps level_steps(const Out& out, std::size_t from, std::size_t settle) {
  constexpr std::size_t kWindow = 192;
  double largest = 0.0;
  double before = rms(out, from - kWindow, from);
  const double start = before;
  for (std::size_t i = from; i + kWindow <= settle; i += kWindow) {
    const double now = rms(out, i, i + kWindow);
    largest = std::max(largest, db(before) - db(now));
    before = now;
  }
  return {largest, db(rms(out, settle - 4 * kWindow, settle)) - db(start)};
}

TEST(StringsDynamics, ControllerOneAndExpressionChangeLevelSmoothly) {
  struct Case {
    uint8_t controller;
    double least_drop_db;
  };
  for (const Case c : {Case{1, 8.0}, Case{11, 15.0}}) {
    auto e = make(with({{"str_players", 1.0}, {"str_vibrato", 0.0}}), 3);
    e->event_on(0, 0, on(69, 100));
    e->event_on(0, 0, cc(c.controller, 127));
    Out out = render(*e, blocks_for(1.0));
    const std::size_t change = out.left.size();
    e->event_on(0, 0, cc(c.controller, 30));
    render(*e, blocks_for(1.0), out);
    const Steps steps = level_steps(out, change, out.left.size());
    EXPECT_LT(steps.largest_drop_db, 8.0) << int(c.controller);
    EXPECT_LT(steps.total_db, -c.least_drop_db) << int(c.controller);
  }
}

TEST(StringsDynamics, ControllerOneSetsTheDynamicOfLaterNotesOnItsChannel) {
  auto e = make(with({}));
  e->event_on(0, 3, cc(1, 64));
  e->event_on(0, 3, on(60, 127));
  e->event_on(0, 4, on(62, 127));
  render(*e, 1);
  for (std::size_t i = 0; i < e->active_count(); ++i) {
    const strings::Player& p = e->active_player(i);
    const float expected = p.note_id == e->notes()[0].id ? 64.0f / 127.0f : 1.0f;
    EXPECT_FLOAT_EQ(p.dynamic, expected);
  }
}

TEST(StringsNotes, SectionChoiceAndFolding) {
  struct Case {
    double section;
    uint8_t key;
    unsigned row;
    uint8_t folded;
  };
  for (const Case c : {Case{0, 60, 1, 60}, Case{0, 59, 2, 59}, Case{0, 30, 4, 30},
                       Case{0, 69, 0, 69}, Case{1, 40, 0, 64}, Case{5, 40, 3, 40},
                       Case{6, 59, 2, 59}, Case{4, 70, 4, 46}}) {
    auto e = make(with({{"str_section", c.section}}));
    e->event_on(0, 0, on(c.key, 100));
    render(*e, 1);
    ASSERT_EQ(e->notes().size(), 1u);
    EXPECT_EQ(e->notes()[0].section, c.row) << c.section << " " << int(c.key);
    EXPECT_EQ(e->notes()[0].key, c.key);
    ASSERT_GT(e->active_count(), 0u);
    EXPECT_FLOAT_EQ(e->active_player(0).freq,
                    static_cast<float>(440.0 * std::exp2((c.folded - 69.0) / 12.0)));
  }
}

TEST(StringsNotes, LegatoStepsAndItsLimits) {
  auto glide = make(with({}));
  glide->event_on(0, 0, on(60, 100));
  render(*glide, 2);  // longer than 30 ms
  glide->event_on(0, 0, on(84, 100));
  render(*glide, 1);
  ASSERT_EQ(glide->notes().size(), 1u);
  EXPECT_EQ(glide->notes()[0].key, 84);
  EXPECT_TRUE(glide->notes()[0].legato_at.has_value());
  for (std::size_t i = 0; i < glide->active_count(); ++i) {
    EXPECT_FLOAT_EQ(glide->active_player(i).freq_target,
                    static_cast<float>(440.0 * std::exp2(15.0 / 12.0)));
  }
  render(*glide, blocks_for(1.0));
  EXPECT_EQ(glide->active_player(0).freq, glide->active_player(0).freq_target);

  struct Case {
    const char* name;
    double style;
    std::vector<uint8_t> held;
    uint8_t key;
  };
  for (const Case& c : {Case{"two held, 20 above the nearer", 0, {60, 64}, 84},
                        Case{"below the held note's section", 0, {60}, 36},
                        Case{"pizzicato", 1, {60}, 62}, Case{"spiccato", 3, {60}, 62}}) {
    auto e = make(with({{"str_style", c.style}}));
    for (uint8_t k : c.held) e->event_on(0, 0, on(k, 100));
    render(*e, 2);
    e->event_on(0, 0, on(c.key, 100));
    render(*e, 1);
    std::size_t notes = 0;
    for (const strings::Note& n : e->notes()) notes += n.held;
    EXPECT_EQ(notes, c.held.size() + 1) << c.name;
  }

  // Within 30 ms of the last note there is no legato: a chord.
  auto chord = make(with({}));
  chord->event_on(0, 0, on(60, 100));
  chord->event_on(500, 0, on(64, 100));
  render(*chord, 1);
  EXPECT_EQ(chord->notes().size(), 2u);
}

TEST(StringsNotes, RetriggerReleasesTheEarlierNote) {
  auto e = make(with({}));
  e->event_on(0, 0, on(60, 100));
  render(*e, 2);
  e->event_on(0, 0, on(60, 100));
  render(*e, 1);
  ASSERT_EQ(e->notes().size(), 2u);
  EXPECT_FALSE(e->notes()[0].held);
  EXPECT_TRUE(e->notes()[1].held);
  for (std::size_t i = 0; i < e->active_count(); ++i) {
    const strings::Player& p = e->active_player(i);
    EXPECT_EQ(p.released, p.note_id == e->notes()[0].id);
  }
}

TEST(StringsNotes, SustainHoldsReleasedKeys) {
  auto e = make(with({}));
  e->event_on(0, 0, on(60, 100));
  e->event_on(10, 0, pedal(127));
  e->event_on(20, 0, off(60));
  render(*e, 1);
  ASSERT_EQ(e->notes().size(), 1u);
  EXPECT_TRUE(e->notes()[0].sustained);
  for (std::size_t i = 0; i < e->active_count(); ++i) EXPECT_FALSE(e->active_player(i).released);

  // Key down again under the pedal: the sustained note is released, a new one starts.
  e->event_on(0, 0, on(60, 100));
  render(*e, 1);
  ASSERT_EQ(e->notes().size(), 2u);
  EXPECT_FALSE(e->notes()[0].sustained);
  e->event_on(0, 0, off(60));
  e->event_on(0, 0, pedal(0));
  render(*e, 1);
  for (std::size_t i = 0; i < e->active_count(); ++i) EXPECT_TRUE(e->active_player(i).released);
}

TEST(StringsPlayers, SetUpByStyleAndSection) {
  // String steps per sample.
  struct Over {
    double solo, section;
    uint8_t key;
    uint32_t n;
  };
  for (const Over c : {Over{0, 1, 69, 2}, Over{0, 1, 96, 7}, Over{1, 1, 96, 21},
                       Over{0, 1, 50, 1}, Over{0, 3, 60, 1}, Over{1, 4, 43, 1},
                       Over{1, 4, 44, 2}}) {
    auto e = make(with({{"str_solo", c.solo}, {"str_section", c.section}}));
    e->event_on(0, 0, on(c.key, 100));
    render(*e, 1);
    ASSERT_GT(e->active_count(), 0u);
    EXPECT_EQ(e->active_player(0).oversample, c.n) << int(c.key) << " solo " << c.solo;
  }

  // Four players each have half a lone player's level; the first player draws alike in both.
  auto one = make(with({{"str_players", 1.0}}), 9);
  auto four = make(with({{"str_players", 4.0}}), 9);
  one->event_on(0, 0, on(76, 100));
  four->event_on(0, 0, on(76, 100));
  render(*one, 1);
  render(*four, 1);
  ASSERT_EQ(four->active_count(), 4u);
  EXPECT_FLOAT_EQ(four->active_player(0).level_target, one->active_player(0).level_target / 2);

  // Pizzicato: no bow, a third of the arco vibrato depth.
  auto pizz = make(with({{"str_style", 1.0}, {"str_players", 1.0}}), 9);
  pizz->event_on(0, 0, on(76, 100));
  render(*pizz, 1);
  EXPECT_EQ(pizz->active_player(0).speed_target, 0.0f);
  EXPECT_TRUE(pizz->active_player(0).self_ending);
  EXPECT_FLOAT_EQ(pizz->active_player(0).vib_depth, one->active_player(0).vib_depth * 0.3f);

  auto spic = make(with({{"str_style", 3.0}}));
  spic->event_on(0, 0, on(76, 100));
  render(*spic, 1);
  EXPECT_EQ(spic->active_player(0).vib_depth, 0.0f);
  EXPECT_GE(spic->active_player(0).stroke_wait, UINT32_MAX - kB);  // no bow change ever

  // Violins alone: pans within 0.5 of the centre; bass players sound through basses' bodies.
  auto violins = make(with({{"str_section", 1.0}, {"str_players", 8.0}}));
  for (uint8_t k : {60, 72, 84}) violins->event_on(0, 0, on(k, 100));
  render(*violins, 1);
  for (std::size_t i = 0; i < violins->active_count(); ++i) {
    const strings::Player& p = violins->active_player(i);
    const double pan = std::atan2(p.gain_right, p.gain_left) * 4.0 / std::numbers::pi - 1.0;
    EXPECT_LE(std::fabs(pan), 0.5 + 1e-6);
    EXPECT_LT(p.bus, 3u);
  }
  auto basses = make(with({{"str_section", 4.0}, {"str_players", 8.0}}));
  basses->event_on(0, 0, on(40, 100));
  render(*basses, 1);
  for (std::size_t i = 0; i < basses->active_count(); ++i) {
    EXPECT_GE(basses->active_player(i).bus, 9u);
  }
}

// A section note's players spread around its pitch: their tunings average zero and keep their
// spread; one player and the soloist keep their own draw.
// Each player keeps its own tuning, drawn around the note's pitch: within 2.5 spreads of it in a
// section (1.5 x 1.5 cents for the soloist), the players of a note apart from each other, and
// over many notes their mean near the pitch.
TEST(StringsPlayers, EachPlayerKeepsItsOwnTuning) {
  struct Case {
    double players, detune, solo;
    uint64_t seed;
    uint8_t key;
  };
  for (const Case c : {Case{4, 6, 0, 1, 69}, Case{8, 12, 0, 1, 40}, Case{3, 6, 0, 77, 60},
                       Case{2, 20, 0, 5, 84}, Case{1, 6, 0, 1, 69}, Case{4, 6, 1, 1, 69}}) {
    SCOPED_TRACE(::testing::Message() << c.players << " players, detune " << c.detune
                                      << ", solo " << c.solo << ", seed " << c.seed);
    auto e = make(with({{"str_players", c.players}, {"str_detune", c.detune}, {"str_solo", c.solo}}),
                  c.seed);
    const double bound = c.solo == 1 ? 2.25 : 2.5 * c.detune;
    // Notes one after another, each with its own players' draws.
    double sum = 0.0;
    std::size_t players = 0;
    for (int n = 0; n < 40; ++n) {
      e->event_on(0, 0, on(c.key, 100));
      render(*e, 1);
      e->event_on(0, 0, off(c.key));
      render(*e, 1);
      double lowest = 1e9, highest = -1e9;
      for (std::size_t i = 0; i < e->active_count(); ++i) {
        const strings::Player& p = e->active_player(i);
        if (p.note_id != e->notes().back().id) continue;
        ASSERT_LE(std::fabs(p.tuning), bound);
        lowest = std::min(lowest, double(p.tuning));
        highest = std::max(highest, double(p.tuning));
        sum += p.tuning;
        ++players;
      }
      if (c.players >= 2 && c.solo == 0) {
        EXPECT_GT(highest - lowest, 0.0) << "players of one note in tune with each other";
      }
    }
    ASSERT_GE(players, 40u);
    // The deviates are sums of four uniforms: a spread of about 1 each, so the mean of n players
    // lies within about 3 / sqrt(n) spreads of the pitch.
    const double spread = c.solo == 1 ? 1.5 : c.detune;
    EXPECT_LT(std::fabs(sum / double(players)), 3.0 * spread / std::sqrt(double(players)));
  }
}

TEST(StringsPlayers, EntriesFollowTiming) {
  auto together = make(with({{"str_timing", 0.0}, {"str_players", 8.0}}));
  together->event_on(0, 0, on(72, 100));
  std::vector<float> l(1), r(1);
  together->process_piece(l, r);
  for (std::size_t i = 0; i < together->active_count(); ++i) {
    EXPECT_EQ(together->active_player(i).delay, 0u);
  }

  // A waiting player changes nothing but its count.
  auto spread = make(with({{"str_timing", 80.0}, {"str_players", 8.0}}));
  spread->event_on(0, 0, on(72, 100));
  spread->process_piece(l, r);
  EXPECT_EQ(spread->active_player(0).delay, 0u);
  std::vector<strings::Player> before;
  for (std::size_t i = 0; i < spread->active_count(); ++i) before.push_back(spread->active_player(i));
  std::vector<float> pl(100), pr(100);
  spread->process_piece(pl, pr);
  std::size_t waiting = 0;
  for (std::size_t i = 1; i < before.size(); ++i) {
    const strings::Player& was = before[i];
    const strings::Player& is = spread->active_player(i);
    if (was.delay <= 100) continue;
    ++waiting;
    EXPECT_EQ(is.delay, was.delay - 100);
    EXPECT_EQ(is.rng.state(), was.rng.state());
    EXPECT_EQ(is.speed, was.speed);
    EXPECT_EQ(is.pos, was.pos);
    EXPECT_EQ(is.vib_phase, was.vib_phase);
  }
  EXPECT_GT(waiting, 0u);
}

TEST(StringsPlayers, SpiccatoLiftsByItself) {
  auto e = make(with({{"str_style", 3.0}, {"str_players", 8.0}, {"str_timing", 0.0}}));
  e->event_on(0, 0, on(67, 100));
  std::vector<float> l(48), r(48);  // 1 ms pieces
  std::vector<int> lifted(e->active_count() + 8, -1);
  for (int ms = 0; ms < 200; ++ms) {
    e->process_piece(l, r);
    for (std::size_t i = 0; i < e->active_count(); ++i) {
      if (e->active_player(i).released && lifted[i] < 0) lifted[i] = ms + 1;
    }
  }
  ASSERT_GT(e->active_count(), 0u);
  for (std::size_t i = 0; i < e->active_count(); ++i) {
    EXPECT_GE(lifted[i], 90);
    EXPECT_LE(lifted[i], 141);
  }
  EXPECT_TRUE(e->notes()[0].held);
}

TEST(StringsPlayers, BowChangesOfAHeldNote) {
  auto e = make(with({{"str_players", 1.0}}), 5);
  e->event_on(0, 0, on(64, 100));
  std::vector<float> l(kB), r(kB);
  std::vector<double> flips;
  float direction = 0;
  for (std::size_t b = 0; b < blocks_for(14.0); ++b) {
    e->process(l, r);
    if (b == 0) direction = e->active_player(0).direction;
    if (e->active_player(0).direction != direction) {
      direction = e->active_player(0).direction;
      flips.push_back(double((b + 1) * kB) / kRate);
    }
  }
  ASSERT_GE(flips.size(), 2u);
  const double block_s = kB / kRate;
  EXPECT_GE(flips[0], 2.07 - block_s);
  EXPECT_LE(flips[0], 5.57 + block_s);
  for (std::size_t i = 1; i < flips.size(); ++i) {
    EXPECT_GE(flips[i] - flips[i - 1], 2.57 - block_s);
    EXPECT_LE(flips[i] - flips[i - 1], 5.57 + block_s);
  }
}

// Keys below 28 are the basses' and never glide, so one channel holds many separate notes.
TEST(StringsPlayers, ChordSharesTheSection) {
  auto e = make(with({{"str_players", 8.0}}));
  // Fifteen held notes, each alone, take 90 players (6 a bass note).
  for (uint8_t k = 0; k < 15; ++k) {
    e->event_on(0, 1, on(k, 100));
    render(*e, 2);
  }
  ASSERT_EQ(e->active_count(), 90u);
  e->event_on(0, 0, on(20, 100));
  e->event_on(1, 0, on(21, 100));
  e->event_on(2, 0, on(22, 100));
  render(*e, 1);
  const auto notes = e->notes();
  ASSERT_EQ(notes.size(), 18u);
  // The second note gets 3 of the 6 free players, the third 2; the earlier ones give way.
  for (std::size_t n = 15; n < 18; ++n) {
    std::size_t live = 0;
    for (std::size_t i = 0; i < e->active_count(); ++i) {
      const strings::Player& p = e->active_player(i);
      live += p.note_id == notes[n].id && !p.stolen && !p.released;
    }
    EXPECT_EQ(live, 2u) << n;
  }
}

TEST(StringsPlayers, CapOfSoundingPlayers) {
  auto e = make(with({{"str_players", 8.0}}));
  std::vector<float> l(kB), r(kB);
  // Held notes struck apart (6 players a bass note) are never stolen. Once 96 sound, each new
  // note gets the section's least share of two players, also past the cap: only held keys
  // pass it, and no note is left silent.
  for (int n = 0; n < 50; ++n) {
    e->event_on(0, static_cast<uint8_t>(n / 25), on(static_cast<uint8_t>(n % 25), 100));
    e->process(l, r);
    e->process(l, r);
    ASSERT_EQ(e->active_count(), n < 16 ? 6u * (n + 1) : 96u + 2u * (n - 15)) << n;
  }
  for (std::size_t i = 0; i < e->active_count(); ++i) EXPECT_FALSE(e->active_player(i).stolen);

  // Released players make room for a new note, the longest released first.
  for (int n = 0; n < 50; ++n) {
    e->event_on(0, static_cast<uint8_t>(n / 25), off(static_cast<uint8_t>(n % 25)));
  }
  e->process(l, r);
  e->event_on(0, 5, on(70, 100));
  e->process(l, r);
  const auto [sounding, fresh] = players_of(*e);
  EXPECT_LE(sounding, strings::kMaxPlayers);
  EXPECT_EQ(fresh, 8u);
}

// A chromatic run under the sustain pedal: the pedal holds every note's players, and none of
// them is cut to make room, past the cap too; every new note gets its own count (two, the
// section's least share, once 96 sound). Once every record sounds, a new note takes the records
// of the oldest notes the pedal holds, never those of a key held down. Once the pedal lifts, the
// cap makes room again from the released players, the longest released first.
TEST(StringsPlayers, UnderTheSustainPedalNoHeldPlayerIsCut) {
  auto e = make(with({}));  // four players a note, three for violas, cellos and basses
  std::vector<float> l(kB), r(kB);
  e->event_on(0, 0, pedal(127));
  // Held down throughout, on a channel of its own so that the run does not glide from it: its
  // players are never taken.
  e->event_on(0, 1, on(19, 90));
  e->process(l, r);
  e->process(l, r);
  const uint64_t held_id = e->notes().back().id;
  for (int n = 0; n < 90; ++n) {
    const auto key = static_cast<uint8_t>(20 + n);
    e->event_on(0, 0, on(key, 90));
    e->event_on(600, 0, off(key));
    e->process(l, r);
    e->process(l, r);
    const uint64_t id = e->notes().back().id;
    std::size_t mine = 0, held = 0;
    for (std::size_t i = 0; i < e->active_count(); ++i) {
      const strings::Player& p = e->active_player(i);
      ASSERT_FALSE(p.stolen) << "key " << int(key);
      mine += p.note_id == id;
      held += p.note_id == held_id;
    }
    ASSERT_LE(e->active_count(), strings::kPlayerRecords);
    ASSERT_EQ(held, 3u) << "key " << int(key);
    ASSERT_GE(mine, 2u) << "key " << int(key);
    ASSERT_LE(mine, key >= 60 ? 4u : 3u) << "key " << int(key);
    if (n < 29) {  // 90 players: the section's 96 not yet full
      ASSERT_EQ(mine, key >= 60 ? 4u : 3u) << "key " << int(key);
    }
  }
  ASSERT_EQ(e->active_count(), strings::kPlayerRecords) << "the pedal holds every record";

  e->event_on(0, 1, off(19));
  e->event_on(0, 0, pedal(0));
  e->process(l, r);
  e->event_on(0, 0, on(100, 90));
  e->process(l, r);
  const auto [sounding, fresh] = players_of(*e);
  EXPECT_LE(sounding, strings::kMaxPlayers);
  EXPECT_EQ(fresh, 4u);
}

// Every sound-thread call of a running engine, blocks and pieces, with all kinds of events.
TEST(StringsRealTime, ProcessAllocatesNothing) {
  for (double style : {0.0, 1.0, 2.0, 3.0}) {
    auto e = make(with({{"str_style", style}, {"str_mute", 0.5}, {"eq_1k", 4.0}}));
    std::vector<float> l(kB), r(kB);
    e->process(l, r);
    AllocationCount allocations;
    for (int round = 0; round < 3; ++round) {
      for (uint8_t k = 40; k < 90; k += 3) {
        e->event_on(k % 7, static_cast<uint8_t>(k % 3), on(k, static_cast<uint8_t>(40 + k)));
      }
      e->event_on(100, 0, cc(1, 30));
      e->event_on(120, 1, cc(11, 90));
      e->event_on(130, 2, pedal(127));
      e->process(l, r);
      e->event_on(0, 0, on(70, 100));  // a legato step
      for (uint8_t k = 40; k < 90; k += 3) e->event_on(500, static_cast<uint8_t>(k % 3), off(k));
      e->event_on(600, 2, pedal(0));
      e->process(l, r);
      for (int i = 0; i < 40; ++i) e->process(l, r);
    }
    EXPECT_EQ(allocations.count(), 0u) << style;
  }
  // Pieces.
  auto e = make(with({}));
  std::vector<float> l(128), r(128);
  e->process_piece(l, r);
  AllocationCount allocations;
  for (int i = 0; i < 400; ++i) {
    if (i % 20 == 0) e->event_on(5, 0, on(static_cast<uint8_t>(50 + i / 20), 90));
    if (i % 20 == 10) e->event_on(70, 0, off(static_cast<uint8_t>(50 + i / 20)));
    e->process_piece(l, r);
  }
  EXPECT_EQ(allocations.count(), 0u);
}

double side_correlation(const Out& o) {
  double lr = 0, ll = 0, rr = 0;
  for (std::size_t i = 0; i < o.left.size(); ++i) {
    lr += double(o.left[i]) * o.right[i];
    ll += double(o.left[i]) * o.left[i];
    rr += double(o.right[i]) * o.right[i];
  }
  return lr / std::sqrt(ll * rr);
}

// High content against level: the RMS of the first difference over the RMS.
double edge(const std::vector<float>& x) {
  double d = 0, s = 0;
  for (std::size_t i = 1; i < x.size(); ++i) {
    d += double(x[i] - x[i - 1]) * (x[i] - x[i - 1]);
    s += double(x[i]) * x[i];
  }
  return std::sqrt(d / s);
}

TEST(StringsTone, SoloistSoundsFromTheMiddleAndTheMuteDarkens) {
  auto solo = make(with({{"str_solo", 1.0}}), 2);
  auto section = make(with({{"str_section", 1.0}, {"str_players", 1.0}}), 2);
  for (auto* e : {solo.get(), section.get()}) e->event_on(0, 0, on(72, 100));
  const double solo_width = side_correlation(render(*solo, blocks_for(1.0)));
  const double section_width = side_correlation(render(*section, blocks_for(1.0)));
  EXPECT_GT(solo_width, 0.8);
  EXPECT_GT(solo_width, section_width + 0.1);

  auto open = make(with({}), 6);
  auto muted = make(with({{"str_mute", 1.0}}), 6);
  for (auto* e : {open.get(), muted.get()}) e->event_on(0, 0, on(76, 100));
  const Out a = render(*open, blocks_for(1.0));
  const Out b = render(*muted, blocks_for(1.0));
  EXPECT_LT(rms(b, 0, b.left.size()), 0.8 * rms(a, 0, a.left.size()));
  EXPECT_LT(edge(b.left), 0.8 * edge(a.left));
}

Out performance(const Params& p, uint64_t seed) {
  auto e = make(p, seed);
  e->event_on(0, 0, on(55, 90));
  e->event_on(300, 0, on(62, 70));
  e->event_on(700, 1, on(74, 110));
  Out out = render(*e, 20);
  e->event_on(0, 0, cc(1, 50));
  e->event_on(10, 0, on(67, 80));
  e->event_on(20, 0, off(55));
  render(*e, 20, out);
  e->event_on(0, 0, off(62));
  e->event_on(0, 1, off(74));
  render(*e, 20, out);
  return out;
}

TEST(StringsDeterminism, SameSeedSameSoundOtherSeedOtherSound) {
  const Params p = with({{"str_style", 2.0}});
  const Out a = performance(p, 11);
  const Out b = performance(p, 11);
  const Out c = performance(p, 12);
  EXPECT_EQ(a.left, b.left);
  EXPECT_EQ(a.right, b.right);
  EXPECT_NE(a.left, c.left);
}

TEST(StringsSafety, NoNanAtTheEndsOfEveryRange) {
  struct Case {
    const char* name;
    std::initializer_list<std::pair<const char*, double>> values;
  };
  const Case cases[] = {
      {"arco defaults", {}},
      {"hard and near the bridge", {{"str_force", 0.95}, {"str_position", 0.6}, {"str_noise", 1.0},
                                    {"str_bright", 1.0}, {"str_detune", 20.0}}},
      {"light and far", {{"str_force", 0.3}, {"str_position", 1.5}, {"str_bright", 0.0},
                         {"str_vibrato", 2.0}, {"str_attack", 0.01}, {"str_release", 0.03}}},
      {"pizzicato muted", {{"str_style", 1.0}, {"str_mute", 1.0}}},
      {"tremolo fast", {{"str_style", 2.0}, {"str_tremolo_rate", 20.0}}},
      {"spiccato", {{"str_style", 3.0}, {"str_players", 8.0}}},
      {"soloist", {{"str_solo", 1.0}, {"str_vibrato", 2.0}}},
      {"wide dynamics", {{"dynamics", 60.0}}},
  };
  for (const Case& c : cases) {
    auto e = make(with(c.values));
    for (uint8_t k : {21, 28, 40, 55, 69, 96, 108, 127}) e->event_on(0, 0, on(k, 127));
    e->event_on(0, 1, on(0, 1));
    Out out = render(*e, 30);
    e->event_on(0, 0, cc(1, 0));
    e->event_on(0, 0, on(60, 127));  // legato where the style allows it
    render(*e, 30, out);
    e->event_on(0, 0, cc(1, 127));
    for (uint8_t k : {21, 28, 40, 55, 60, 69, 96, 108, 127}) e->event_on(0, 0, off(k));
    render(*e, 30, out);
    float peak = 0;
    for (std::size_t i = 0; i < out.left.size(); ++i) {
      ASSERT_TRUE(std::isfinite(out.left[i]) && std::isfinite(out.right[i])) << c.name << " " << i;
      peak = std::max({peak, std::fabs(out.left[i]), std::fabs(out.right[i])});
    }
    EXPECT_GT(peak, 0.0f) << c.name;
    EXPECT_LT(peak, 8.0f) << c.name;
  }
}

TEST(StringsRoom, TakenRoomLeavesTheDrySoundWithoutGain) {
  const Params wet = with({{"reverb_amount", 0.3}});
  const Params dry = with({});
  auto taken = make(wet, 4);
  auto plain = make(dry, 4);
  ASSERT_TRUE(taken->has_room());
  const std::optional<TakenRoom> room = taken->take_room();
  ASSERT_TRUE(room.has_value());
  EXPECT_NE(room->room, nullptr);
  EXPECT_EQ(room->key, room::key(wet.resolved(), kRate, 4));
  EXPECT_FLOAT_EQ(room->gain, plain->out_gain());
  EXPECT_FALSE(taken->has_room());

  for (auto* e : {taken.get(), plain.get()}) e->event_on(0, 0, on(65, 100));
  const Out a = render(*taken, 3);
  const Out b = render(*plain, 3);
  for (std::size_t i = 0; i < a.left.size(); ++i) {
    ASSERT_EQ(a.left[i] * plain->out_gain(), b.left[i]) << i;
  }
  const std::optional<TakenRoom> again = taken->take_room();
  EXPECT_EQ(again->room, nullptr);
}

}  // namespace
}  // namespace melvark
