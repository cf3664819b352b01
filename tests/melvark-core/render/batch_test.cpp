/*
 * Tests the renderer from its smallest step to the whole: events are scanned into notes and damper
 * changes, the changes are cut into segments for a note, a note with its segments becomes a voice,
 * and voices become a finished stereo render. The early steps are compared with written-out lists
 * or with a formula evaluated afresh for each frame. The whole renders are compared with a mix
 * rebuilt from the note model, or with a second render that must match to the bit or within a
 * small tolerance. An environment registered before the tests run turns the disk cache off for
 * them.
 */
#include "melvark-core/render/batch.h"

#include <tbb/task_arena.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "melvark-core/model/model.h"

namespace melvark {
namespace {

using render::DamperChange;
using render::DamperSegment;
using render::Note;

// The soundboard's responses would otherwise be written to the shared disk cache.
class NoCache : public ::testing::Environment {
 public:
  // The last argument overwrites a value inherited from the shell.
  void SetUp() override { ::setenv("MELVARK_NO_CACHE", "1", 1); }
};
// Initialising this constant registers the environment ahead of the test run. GoogleTest takes
// ownership of the object and deletes it, so nothing here may.
const auto* const kNoCache = ::testing::AddGlobalTestEnvironment(new NoCache);

// Frame counts written in the whole-render cases are at this rate: 2.0 s is 32000 frames. The
// voice tests use 8000 instead.
constexpr uint32_t kRate = 16000;

// The event's own order is time, channel, kind; here the channel comes last so that most cases can
// leave it out.
TimedEvent at(double t, EventKind kind, uint8_t channel = 0) { return {t, channel, kind}; }

Performance performance(std::vector<TimedEvent> events) {
  Performance p;
  p.events = std::move(events);
  return p;
}

// Body, soundboard and room off and unity output level: what is left is the mixed voices and
// the strike pulses, scaled by 0.08.
Params dry_params() {
  Params p;
  for (auto [name, value] :
       {std::pair{"body", 0.0}, {"soundboard", 0.0}, {"reverb_amount", 0.0}, {"gain", 0.0}}) {
    EXPECT_TRUE(p.set(name, value)) << name;
  }
  return p;
}

// Compares bits, not values, so 0.0 and -0.0 count as different. The sizes are checked first,
// which keeps memcmp from reading past the shorter render.
bool same_samples(const Rendered& a, const Rendered& b) {
  return a.left.size() == b.left.size() && a.right.size() == b.right.size() &&
         std::memcmp(a.left.data(), b.left.data(), a.left.size() * sizeof(float)) == 0 &&
         std::memcmp(a.right.data(), b.right.data(), a.right.size() * sizeof(float)) == 0;
}

// ---- Event scan --------------------------------------------------------------------------------

TEST(BatchScan, KeysPedalsAndDampers) {
  using EK = EventKind;
  struct Case {
    const char* name;
    std::vector<TimedEvent> events;
    std::vector<Note> notes;
    std::vector<DamperChange> key60;  // damper changes of MIDI key 60
    std::vector<DamperChange> key64;
    // The flag reads differently here: true means the pedal is down, whereas in the key lists true
    // means the damper lies on the string. Pressing the pedal at 0 therefore gives {0, true} here
    // and {0, false} for a key.
    std::vector<DamperChange> sustain;
    std::size_t all_changes;  // over all 88 keys
  };
  // A controller value of 64 or more is down and 63 is up. Key 60 struck at 0 and 1 needs two
  // releases, so its damper falls at 3 and the extra release at 4 adds nothing. The sostenuto
  // pressed at 1 holds key 60 until 6, but key 64, struck at 2, is damped by its own release at 4.
  // Events at the same time act in list order, as with the soft pedal and the note at 0.
  const Case cases[] = {
      {"no events", {}, {}, {}, {}, {}, 0},
      {"press and release",
       {at(0.5, EK::NoteOn(60, 90)), at(1.0, EK::NoteOff(60))},
       {{0.5, 60, 90, false}},
       {{0.5, false}, {1.0, true}},
       {},
       {},
       2},
      {"every channel counts",
       {at(0.5, EK::NoteOn(60, 90), 3), at(1.0, EK::NoteOff(60), 9)},
       {{0.5, 60, 90, false}},
       {{0.5, false}, {1.0, true}},
       {},
       {},
       2},
      {"a second strike keeps the damper up until the last release",
       {at(0, EK::NoteOn(60, 90)), at(1, EK::NoteOn(60, 70)), at(2, EK::NoteOff(60)),
        at(3, EK::NoteOff(60)), at(4, EK::NoteOff(60))},
       {{0, 60, 90, false}, {1, 60, 70, false}},
       {{0, false}, {3, true}},
       {},
       {},
       2},
      {"sustain holds every damper off the strings; repeats change nothing",
       {at(0, EK::Sustain(100)), at(0.5, EK::Sustain(64)), at(1, EK::NoteOn(60, 90)),
        at(2, EK::NoteOff(60)), at(3, EK::Sustain(63)), at(4, EK::Sustain(0))},
       {{1, 60, 90, false}},
       {{0, false}, {3, true}},
       {{0, false}, {3, true}},
       {{0, true}, {3, false}},
       2 * 88},
      {"sostenuto catches the held key only",
       {at(0, EK::NoteOn(60, 90)), at(1, EK::Sostenuto(127)), at(2, EK::NoteOn(64, 80)),
        at(3, EK::NoteOff(60)), at(4, EK::NoteOff(64)), at(5, EK::Sostenuto(100)),
        at(6, EK::Sostenuto(10))},
       {{0, 60, 90, false}, {2, 64, 80, false}},
       {{0, false}, {6, true}},
       {{2, false}, {4, true}},
       {},
       4},
      {"soft pedal marks the notes struck while it is down; controllers are ignored",
       {at(0, EK::Soft(64)), at(0, EK::NoteOn(60, 90)), at(1, EK::Control(1, 127)),
        at(1, EK::Soft(63)), at(1, EK::NoteOn(64, 80))},
       {{0, 60, 90, true}, {1, 64, 80, false}},
       {{0, false}},
       {{1, false}},
       {},
       2},
  };
  for (const Case& c : cases) {
    const render::EventScan scan = render::scan_events(c.events);
    EXPECT_EQ(scan.notes, c.notes) << c.name;
    // The damper lists start at MIDI key 21, so key 60 is entry 39 and key 64 is entry 43.
    EXPECT_EQ(scan.dampers[60 - 21], c.key60) << c.name;
    EXPECT_EQ(scan.dampers[64 - 21], c.key64) << c.name;
    EXPECT_EQ(scan.sustain, c.sustain) << c.name;
    // The sum over the whole keyboard catches a stray change on a key that the two lists above do
    // not look at.
    std::size_t changes = 0;
    for (const auto& list : scan.dampers) changes += list.size();
    EXPECT_EQ(changes, c.all_changes) << c.name;
  }
}

TEST(BatchScan, DamperSegmentsWithinTheWindow) {
  // Changes carry times in the piece, segments carry times from the note's start. A note at 1 s
  // with a change at 3 s is split at 2 s.
  struct Case {
    const char* name;
    std::vector<DamperChange> changes;
    double note_time, window;
    std::vector<DamperSegment> segments;
  };
  // Segments cover the window from 0 to its end without gaps, and the first one starts undamped.
  // That is why a change to undamped at 2 s makes no split, and why a zero window still yields one
  // empty segment, which leaves a last segment to read the end from.
  const Case cases[] = {
      {"no changes", {}, 1, 5, {{0, 5, false}}},
      {"the note's own start is passed over",
       {{1, false}, {3, true}},
       1,
       5,
       {{0, 2, false}, {2, 5, true}}},
      {"release, press, release",
       {{0, false}, {2, true}, {2.5, false}, {4, true}},
       0,
       10,
       {{0, 2, false}, {2, 2.5, true}, {2.5, 4, false}, {4, 10, true}}},
      {"a change at or past the window's end is left out",
       {{0, false}, {5, true}, {7, false}},
       0,
       5,
       {{0, 5, false}}},
      {"a repeated state does not split",
       {{2, false}, {3, true}},
       0,
       5,
       {{0, 3, false}, {3, 5, true}}},
      {"zero window", {{1, true}}, 1, 0, {{0, 0, false}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render::damper_segments(c.changes, c.note_time, c.window), c.segments) << c.name;
  }
}

// ---- One voice ---------------------------------------------------------------------------------

// A partial's exact value at frame i over the given segments, or 0 once it has ended.
double exact_partial(const Partial& p, std::span<const DamperSegment> segs, double r,
                     std::size_t i) {
  // Works in logarithms so that decay is a subtraction. The absolute value is needed because a
  // negative amplitude only turns the phase. The segments must not be empty, as the last one gives
  // the end of the window.
  double log_amp = std::log(std::fabs(p.amp));
  double end = segs.back().end;
  for (const DamperSegment& s : segs) {
    const double rate = p.decay + (s.damped ? p.damped : 0);
    // The level would pass 1e-6, or -120 dB, inside this segment, so the crossing is solved for.
    // With amplitude 0.5 and decay 4 that is 13.1224 / 4 = 3.2806 s. A partial with rate 0 that
    // starts above the floor does not get here, so there is no division by zero.
    if (log_amp - (s.end - s.start) * rate < std::log(1e-6)) {
      end = s.start + (log_amp - std::log(1e-6)) / rate;
      break;
    }
    log_amp -= (s.end - s.start) * rate;
  }
  // The end is rounded up to a frame, and that frame is already silent: 3.2806 s at 8000 Hz gives
  // 26245, so frame 26244 is the last to sound.
  if (static_cast<double>(i) >= std::ceil(end * r)) return 0;
  // The level follows whole frames: a segment starts at its rounded frame.
  double decayed = 0;
  for (const DamperSegment& s : segs) {
    const double from = std::round(s.start * r), to = std::round(s.end * r);
    // The clamp gives 0 for a segment not yet reached and its full length for one already passed,
    // so the loop adds up the decay without finding the current segment first.
    const double frames = std::clamp(static_cast<double>(i) - from, 0.0, to - from);
    decayed += frames * (p.decay + (s.damped ? p.damped : 0)) / r;
  }
  // The phase runs from the note's start straight through, so a damper change alters how fast the
  // level falls but makes no jump in the wave.
  return p.amp * std::exp(-decayed) *
         std::sin(2 * std::numbers::pi * p.freq * static_cast<double>(i) / r + p.phase);
}

TEST(BatchVoice, PartialsDecayTheirWayAndEndBelowMinus120Db) {
  const double r = 8000;
  struct Case {
    const char* name;
    std::vector<Partial> partials;
    std::vector<DamperSegment> segments;
    // Zero means that the length is not checked, as for the case with many partials.
    std::size_t frames;  // ceil(end * r) + 1
  };
  // The lifted case by hand: the first three segments use up 0.125 + 0.875 + 0.5 = 1.5 of 13.8155,
  // and the remaining 12.3155 at 3.5 per second takes 3.5187 s. The end is 5.0187 s, or frame
  // 40150, and one frame more makes 40151.
  const Case cases[] = {
      // ln(0.5 / 1e-6) / 4 = 3.2806 s
      {"one partial to -120 dB", {{440, 0.5, 4, 0, 0.3}}, {{0, 10, false}}, 26246},
      {"a negative amplitude rings as long", {{440, -0.5, 4, 0, 0.3}}, {{0, 10, false}}, 26246},
      {"cut by the window", {{220, 1, 0.5, 0, 1}}, {{0, 2, false}}, 16001},
      // ln(1e6) = 13.8155: 2 s at 1/s, then 11.8155 / 11 = 1.0741 s damped
      {"the damper shortens it", {{330, 1, 1, 10, 0}}, {{0, 2, false}, {2, 8, true}}, 24595},
      {"damped, lifted, damped",
       {{100, 1, 0.5, 3, 0.7}},
       {{0, 0.25, false}, {0.25, 0.5, true}, {0.5, 1.5, false}, {1.5, 6, true}},
       40151},
      {"many partials, each its own end",
       [] {
         // Signs, decays, damping and phases all vary with k, and some partials have no extra
         // damping at all. The count of 21 is a multiple of neither 4 nor 8, so a kernel working
         // in groups of that size has some left over.
         std::vector<Partial> many;
         for (int k = 0; k < 21; ++k) {
           many.push_back({100.0 + 37.0 * k, (k % 3 == 1 ? -1.0 : 1.0) / (1 + k), 1.0 + 0.7 * k,
                           2.0 * (k % 4), 0.1 * k});
         }
         return many;
       }(),
       {{0, 0.6, false}, {0.6, 1.3, true}, {1.3, 9, false}},
       0},
      {"no partials", {}, {{0, 3, false}}, 1},
      {"no window: one frame", {{440, 0.5, 4, 0, 0.3}}, {{0, 0, false}}, 1},
  };
  for (const Case& c : cases) {
    NoteSpec spec;
    spec.partials = c.partials;
    const std::vector<float> voice = render::render_voice(spec, c.segments, r, 1);
    if (c.frames) {
      EXPECT_EQ(voice.size(), c.frames) << c.name;
    }
    double peak = 0, worst = 0;
    for (std::size_t i = 0; i < voice.size(); ++i) {
      double want = 0;
      // The reference is computed from scratch for each frame, so it gathers no error from one
      // frame to the next as a running oscillator would.
      for (const Partial& p : c.partials) want += exact_partial(p, c.segments, r, i);
      peak = std::max(peak, std::fabs(want));
      worst = std::max(worst, std::fabs(voice[i] - want));
    }
    // The bound scales with the loudest expected sample but not below a peak of 1, which also
    // covers the voice without partials, whose peak is 0.
    EXPECT_LE(worst, 1e-6 * std::max(peak, 1.0)) << c.name;
  }
}

TEST(BatchVoice, FadeInAttackNoiseAndResidual) {
  const double r = 8000;
  const std::vector<DamperSegment> open = {{0, 2, false}};
  NoteSpec plain;
  // Frequency 0, no decay and phase pi / 2 make a sine that stays at 1. Whatever departs from 1 in
  // the voices below comes from the stage under test.
  plain.partials = {{0.0, 1.0, 0.0, 0.0, std::numbers::pi / 2}};  // a constant 1 for 2 s
  const std::vector<float> flat = render::render_voice(plain, open, r, 1);
  ASSERT_EQ(flat.size(), 16001u);
  EXPECT_NEAR(flat[1000], 1.0, 1e-6);

  NoteSpec faded = plain;
  faded.rise = 0.01;    // 80 frames of raised cosine
  faded.onset = 0.002;  // 7 time constants: 112 frames
  const std::vector<float> shaped = render::render_voice(faded, open, r, 1);
  // The frames sit on both sides of the two cut-offs. The attack is still 0.00097 short of 1 at
  // frame 111 and must be exactly finished at 112, far outside the tolerance. At frame 40 the fade
  // is 0.5 and the attack 0.918, and the two multiply.
  for (std::size_t i : {0, 1, 40, 79, 80, 100, 111, 112, 500}) {
    const double fade = i < 80 ? 0.5 - 0.5 * std::cos(std::numbers::pi * i / 80.0) : 1.0;
    const double attack = i < 112 ? 1.0 - std::exp(-(i / (r * 0.002))) : 1.0;
    EXPECT_NEAR(shaped[i], fade * attack, 1e-6) << "frame " << i;
  }

  NoteSpec noisy = plain;
  noisy.noise = ContactNoise{0.5, 1000, 0.01};  // 8 time constants: 640 frames
  const std::vector<float> a = render::render_voice(noisy, open, r, 7);
  const std::vector<float> b = render::render_voice(noisy, open, r, 7);
  const std::vector<float> c = render::render_voice(noisy, open, r, 8);
  EXPECT_EQ(a, b) << "the note seed fixes the noise";
  EXPECT_NE(a, c) << "another note seed, other noise";
  EXPECT_EQ(a[0], flat[0]) << "the noise ramps in from 0";
  // Different seeds giving different samples does not show how much noise there is. The summed
  // squares of the difference from the plain voice do.
  double noise_energy = 0;
  for (std::size_t i = 1; i < 640; ++i) noise_energy += (a[i] - flat[i]) * (a[i] - flat[i]);
  EXPECT_GT(noise_energy, 1e-3);
  // One time constant is 80 frames, so from frame 640 on the voice must equal the plain one
  // exactly, not just nearly.
  for (std::size_t i = 640; i < a.size(); ++i) {
    ASSERT_EQ(a[i], flat[i]) << "noise past 8 time constants";
  }

  // A window of length 0 silences the partial from frame 0, so what comes out is the residual
  // alone, and its five samples set the length instead of the usual single frame.
  NoteSpec residual;
  residual.partials = {{440, 0.5, 4, 0, 0.3}};
  residual.residual = AttackResidual{{0.25f, -0.5f, 0.75f, 1.0f, 2.0f}, std::nullopt};
  const std::vector<DamperSegment> none = {{0, 0, false}};
  EXPECT_EQ(render::render_voice(residual, none, r, 1),
            (std::vector<float>{0.25f, -0.5f, 0.75f, 1.0f, 2.0f}))
      << "without a window only the residual lengthens the voice";
  // In a 2 s window the residual fits inside the voice and leaves its length alone. It is added
  // sample by sample: frame 3 gains its 1.0, and frame 5, just past its end, is unchanged.
  const std::vector<float> with = render::render_voice(residual, open, r, 1);
  residual.residual.reset();
  const std::vector<float> without = render::render_voice(residual, open, r, 1);
  ASSERT_EQ(with.size(), without.size());
  EXPECT_FLOAT_EQ(with[3], without[3] + 1.0f);
  EXPECT_EQ(with[5], without[5]);
}

// Exact equality is asked for, not a tolerance, so the processor a render runs on may not show in
// its samples. The keys reach from the lowest to the highest, and the segments damp the strings
// and lift the dampers again.
TEST(BatchVoice, BothKernelsGiveTheSameSamples) {
  if (render::best_voice_kernel() != render::VoiceKernel::Avx2) GTEST_SKIP() << "no AVX2 here";
  const Model model(Params{}, kRate, 3);
  const std::vector<DamperSegment> segments = {{0, 0.4, false}, {0.4, 0.9, true}, {0.9, 3, false}};
  for (uint8_t key : {21, 45, 60, 88, 108}) {
    const NoteSpec spec = model.note(key, 100, false, kFinalNote, key);
    EXPECT_EQ(render::render_voice(spec, segments, kRate, 1, render::VoiceKernel::Portable),
              render::render_voice(spec, segments, kRate, 1, render::VoiceKernel::Avx2))
        << int{key};
  }
}

// ---- Whole renders ------------------------------------------------------------------------------

TEST(BatchRender, LengthsOfSilenceAndSound) {
  using EK = EventKind;
  struct Case {
    const char* name;
    std::vector<TimedEvent> events;
    double tail;
    // The upper bound is the last event plus the tail, in frames, plus one: (1.0 + 0.5) * 16000 +
    // 1 = 24001. The lower bound is the last event itself. With no events the tail adds nothing
    // and the render is empty.
    std::size_t min_frames, max_frames;
    uint64_t notes;
  };
  const Case cases[] = {
      {"no events", {}, 3, 0, 0, 0},
      {"pedals only keep the time up to the last event",
       {at(0.25, EK::Sustain(127)), at(1.5, EK::Sostenuto(127)), at(2.0, EK::Sustain(0))},
       5,
       32000,
       32000,
       0},
      {"a note is cut no later than the tail",
       {at(0.0, EK::NoteOn(40, 100)), at(1.0, EK::NoteOff(40))},
       0.5,
       16000,
       24001,
       1},
      {"a note rings into the tail, the body and room on top",
       {at(0.0, EK::NoteOn(60, 100)), at(0.1, EK::Control(1, 3))},
       20,
       1600,
       321601,
       1},
      {"a lone controller long after the note keeps the silence up to it",
       {at(0.0, EK::NoteOn(60, 100)), at(0.5, EK::NoteOff(60)), at(200.0, EK::Control(1, 3))},
       2,
       3200000,
       3200000,
       1},
  };
  Params params;
  ASSERT_TRUE(params.set("reverb_amount", 0.4));
  for (const Case& c : cases) {
    const Rendered r =
        render::render(performance(c.events), params, {c.tail, 3, kRate, QualityLevel::Regular});
    EXPECT_GE(r.left.size(), c.min_frames) << c.name;
    EXPECT_LE(r.left.size(), c.max_frames) << c.name;
    EXPECT_EQ(r.right.size(), r.left.size()) << c.name;
    EXPECT_EQ(r.notes, c.notes) << c.name;
    EXPECT_EQ(r.sample_rate, kRate) << c.name;
    EXPECT_DOUBLE_EQ(r.duration_seconds, static_cast<double>(r.left.size()) / kRate) << c.name;
    if (c.notes == 0) {
      EXPECT_EQ(r.oscillators, 0u) << c.name;
      // A silent render, even one without frames, reports its peak as minus infinity.
      EXPECT_EQ(r.peak_dbfs, -std::numeric_limits<double>::infinity()) << c.name;
    } else {
      EXPECT_GT(r.oscillators, 10u) << c.name;
      EXPECT_GT(r.peak_dbfs, -60.0) << c.name;
    }
  }
}

// With body, soundboard and room off, the render is the voices panned and summed plus the strike
// pulses: rebuilt here from the note model with the note seeds written out.
TEST(BatchRender, NotesAreTheModelsStrikesWithTheirSeedsPansAndPulses) {
  using EK = EventKind;
  const Params params = dry_params();
  const uint64_t seed = 1;
  const std::vector<TimedEvent> events = {
      at(0.0, EK::NoteOn(60, 90)),  at(0.1, EK::NoteOn(40, 70)), at(0.15, EK::Soft(127)),
      at(0.2, EK::NoteOn(84, 110)), at(0.5, EK::NoteOff(60)),    at(0.7, EK::NoteOff(84)),
      at(0.9, EK::NoteOff(40)),
  };
  // The last event is at 0.9 s, so the piece may run to 1.2 s and the buffers below hold 19200 + 1
  // frames.
  const double tail = 0.3, total = tail + events.back().time_s;
  const Rendered got =
      render::render(performance(events), params, {tail, seed, kRate, QualityLevel::Draft});

  const Model model(params, kRate, seed);
  struct Expect {
    double time;
    uint8_t key, velocity;
    bool soft;
    uint64_t seed;
    double release;
  };
  // The seeds count up in the order of the strikes. The third note alone is soft, as the pedal
  // goes down at 0.15 s, between the second strike and the third. The last column is the time in
  // the piece at which the key is released.
  const Expect notes[] = {
      {0.0, 60, 90, false, 0x100000001b3ULL + 0, 0.5},
      {0.1, 40, 70, false, 0x100000001b3ULL + 1, 0.9},
      {0.2, 84, 110, true, 0x100000001b3ULL + 2, 0.7},
  };
  const std::size_t n = static_cast<std::size_t>(std::ceil(total * kRate)) + 1;
  std::vector<double> left(n, 0.0), right(n, 0.0);
  uint64_t oscillators = 0;
  for (const Expect& e : notes) {
    const NoteSpec spec = model.note(e.key, e.velocity, e.soft, kDraftNote, e.seed);
    oscillators += spec.partials.size();
    // The window runs from the strike to the end of the piece, so a later note gets a shorter one:
    // 1.2 s for key 60 and 1.0 s for key 84. The release is moved to the note's own time in the
    // same way.
    const double window = total - e.time;
    const std::vector<DamperSegment> segs = {{0, e.release - e.time, false},
                                             {e.release - e.time, window, true}};
    const std::vector<float> voice = render::render_voice(spec, segs, kRate, e.seed);
    const std::size_t start = static_cast<std::size_t>(std::round(e.time * kRate));
    // Maps pan -0.5 to 0.5 onto a quarter circle, which keeps the summed power of both sides
    // constant. The factor sqrt(2) makes a centred note come out at 1 on each side, since cos(pi /
    // 4) * sqrt(2) = 1.
    const double angle = (spec.pan + 0.5) * std::numbers::pi / 2;
    for (std::size_t j = 0; j < voice.size() && start + j < n; ++j) {
      left[start + j] += std::sqrt(2.0) * std::cos(angle) * voice[j];
      right[start + j] += std::sqrt(2.0) * std::sin(angle) * voice[j];
    }
    // The strike pulse is half a sine of at least 2 frames. It starts with the note and goes to
    // both sides at the same level, so pan does not act on it.
    const std::size_t m = std::max<std::size_t>(2, std::llround(spec.knock_time * kRate));
    for (std::size_t j = 0; j < m; ++j) {
      const double pulse = 0.15 * spec.knock_level * std::sin(std::numbers::pi * j / m);
      left[start + j] += pulse;
      right[start + j] += pulse;
    }
  }
  EXPECT_EQ(got.notes, 3u);
  EXPECT_EQ(got.oscillators, oscillators);
  // The render may end before the full window once the sound has died away, but not before the
  // last event at 0.9 s. The comparison below covers the frames it did return.
  ASSERT_GT(got.left.size(), 0.9 * kRate);
  ASSERT_LE(got.left.size(), n);
  double peak = 0, worst = 0;
  for (std::size_t i = 0; i < got.left.size(); ++i) {
    peak = std::max(peak, std::fabs(0.08 * left[i]));
    worst = std::max({worst, std::fabs(got.left[i] - 0.08 * left[i]),
                      std::fabs(got.right[i] - 0.08 * right[i])});
  }
  // Without this, two silent results would pass the comparison.
  EXPECT_GT(peak, 1e-3);
  EXPECT_LE(worst, 1e-6 * peak);
}

// Performances that leave every damper the same way render the same samples. Every list ends
// with a controller at 3 s so that all have the same length.
TEST(BatchRender, PedalsActOnDampersAsKeysWould) {
  using EK = EventKind;
  const auto end = at(3.0, EK::Control(1, 0));
  const std::vector<TimedEvent> held = {at(0, EK::NoteOn(48, 100)), at(0, EK::NoteOn(55, 90)), end};
  const std::vector<TimedEvent> released = {at(0, EK::NoteOn(48, 100)), at(0, EK::NoteOn(55, 90)),
                                            at(0.5, EK::NoteOff(48)), at(0.5, EK::NoteOff(55)),
                                            end};
  struct Case {
    const char* name;
    std::vector<TimedEvent> events;
    // Points at one of the two lists above, and the loop compares the address to choose the
    // matching render.
    const std::vector<TimedEvent>* same_as;
  };
  // Both keys are struck at 0 and released at 0.5. A pedal that is down at the release leaves the
  // dampers up, as if the keys were held. In the third case the sostenuto stands before the
  // strikes in the list, at the same time, and so finds no key to catch.
  const Case cases[] = {
      {"sustain down keeps released keys ringing",
       {at(0, EK::NoteOn(48, 100)), at(0, EK::NoteOn(55, 90)), at(0.2, EK::Sustain(127)),
        at(0.5, EK::NoteOff(48)), at(0.5, EK::NoteOff(55)), end},
       &held},
      {"sostenuto keeps the keys held when it went down",
       {at(0, EK::NoteOn(48, 100)), at(0, EK::NoteOn(55, 90)), at(0.2, EK::Sostenuto(127)),
        at(0.5, EK::NoteOff(48)), at(0.5, EK::NoteOff(55)), end},
       &held},
      {"keys pressed after the sostenuto went down are not caught",
       {at(0, EK::Sostenuto(127)), at(0, EK::NoteOn(48, 100)), at(0, EK::NoteOn(55, 90)),
        at(0.5, EK::NoteOff(48)), at(0.5, EK::NoteOff(55)), end},
       &released},
      {"a pedal lifted before the release leaves the dampers to the keys",
       {at(0, EK::NoteOn(48, 100)), at(0, EK::NoteOn(55, 90)), at(0.1, EK::Sustain(127)),
        at(0.2, EK::Sostenuto(127)), at(0.3, EK::Sustain(0)), at(0.4, EK::Sostenuto(0)),
        at(0.5, EK::NoteOff(48)), at(0.5, EK::NoteOff(55)), end},
       &released},
  };
  const Params params;
  const RenderSpec spec{1, 9, kRate, QualityLevel::Draft};
  const Rendered rendered_held = render::render(performance(held), params, spec);
  const Rendered rendered_released = render::render(performance(released), params, spec);
  // If holding and releasing sounded the same, the comparisons below would prove nothing, so the
  // test stops here.
  ASSERT_FALSE(same_samples(rendered_held, rendered_released));
  for (const Case& c : cases) {
    const Rendered r = render::render(performance(c.events), params, spec);
    EXPECT_TRUE(same_samples(r, c.same_as == &held ? rendered_held : rendered_released)) << c.name;
  }
}

// The tail of 90 s would allow a render of 90.5 s, so neither the window nor the release ends the
// note: the sustain pedal goes down first and is never lifted. The limit of 60 s at 8000 Hz is
// 480000 frames plus one.
TEST(BatchRender, NoNoteRingsPastSixtySeconds) {
  using EK = EventKind;
  Params params = dry_params();
  ASSERT_TRUE(params.set("sustain", 2.5));  // key 40 would ring for about two minutes
  ASSERT_TRUE(params.set("gain", 12));      // and stay above the cut at -90 dBFS
  ASSERT_TRUE(params.set("piano_level", 12));
  const Rendered r = render::render(
      performance({at(0, EK::Sustain(127)), at(0, EK::NoteOn(40, 100)), at(0.5, EK::NoteOff(40))}),
      params, {90, 5, 8000, QualityLevel::Draft});
  // The lower bound shows that the note was still sounding near the limit; a note that had died
  // away early would pass the upper bound too.
  EXPECT_GT(r.duration_seconds, 59.0);
  EXPECT_LE(r.left.size(), 60u * 8000u + 1u);
}

// The two sets of knobs differ in resonance and string_ring alone. Draft and regular renders must
// ignore both to the last bit, and the final quality must not.
TEST(BatchRender, SympatheticStringsOnlyInTheFinalQuality) {
  using EK = EventKind;
  const Performance piece = performance({at(0, EK::NoteOn(60, 100)), at(0, EK::NoteOn(67, 90)),
                                         at(0.3, EK::NoteOff(60)), at(0.4, EK::NoteOff(67))});
  Params quiet_strings;
  ASSERT_TRUE(quiet_strings.set("resonance", 0));
  ASSERT_TRUE(quiet_strings.set("string_ring", 0));
  Params ringing_strings = quiet_strings;
  ASSERT_TRUE(ringing_strings.set("resonance", 1));
  ASSERT_TRUE(ringing_strings.set("string_ring", 1));
  for (QualityLevel q : {QualityLevel::Draft, QualityLevel::Regular}) {
    const RenderSpec spec{0.5, 2, kRate, q};
    EXPECT_TRUE(same_samples(render::render(piece, quiet_strings, spec),
                             render::render(piece, ringing_strings, spec)))
        << quality_text(q);
  }
  const RenderSpec final_spec{0.5, 2, kRate, QualityLevel::Final};
  const Rendered quiet = render::render(piece, quiet_strings, final_spec);
  const Rendered ringing = render::render(piece, ringing_strings, final_spec);
  EXPECT_FALSE(same_samples(quiet, ringing));
  EXPECT_EQ(quiet.oscillators, ringing.oscillators) << "string partials are not counted";
}

// The macro knobs reach everything once: the same render as their expansion with the macros at
// rest.
TEST(BatchRender, MacroKnobsActOnce) {
  using EK = EventKind;
  Params with_macros;
  ASSERT_TRUE(with_macros.set("tone", 0.8));
  ASSERT_TRUE(with_macros.set("resonance_mix", 0.6));
  // The expansion already carries the macros' effect in the other knobs. The two macros are then
  // put back to rest, or rendering would apply them a second time.
  Params expanded = with_macros.resolved();
  ASSERT_TRUE(expanded.set("tone", 0.5));
  ASSERT_TRUE(expanded.set("resonance_mix", 1.0));
  // Guards against an expansion that changes nothing, for which two equal renders would say
  // little.
  ASSERT_NE(expanded, Params{});
  const Performance piece = performance(
      {at(0, EK::NoteOn(57, 100)), at(0.2, EK::NoteOn(76, 80)), at(0.6, EK::NoteOff(57))});
  for (QualityLevel q : {QualityLevel::Regular, QualityLevel::Final}) {
    const RenderSpec spec{0.5, 4, kRate, q};
    EXPECT_TRUE(same_samples(render::render(piece, with_macros, spec),
                             render::render(piece, expanded, spec)))
        << quality_text(q);
  }
}

// Body, soundboard and room are the same wherever a note falls in a long piece: a note at 64 s,
// whose sound crosses the frame 2^20 where the whole-piece stages take their second slice,
// sounds as the same note at the start.
TEST(BatchRender, TimeDoesNotChangeTheStages) {
  using EK = EventKind;
  // The later note starts at frame 64 * 16000 = 1024000, and frame 2^20 = 1048576 comes 1.536 s
  // into it. The early render has to be longer than 2 s for its copy to reach across that frame.
  Params params;
  ASSERT_TRUE(params.set("reverb_amount", 0.5));  // a room: both sides reach both microphones
  ASSERT_TRUE(params.set("eq_250", -5));
  const RenderSpec spec{6, 21, kRate, QualityLevel::Draft};
  const Rendered early = render::render(
      performance({at(0, EK::NoteOn(52, 110)), at(1, EK::NoteOff(52))}), params, spec);
  // Each piece has a single strike and the same seed, so the two notes differ in their time and
  // nothing else.
  const Rendered late = render::render(
      performance({at(64, EK::NoteOn(52, 110)), at(65, EK::NoteOff(52))}), params, spec);
  const std::size_t shift = 64 * kRate;
  ASSERT_GT(early.left.size(), 2u * kRate);  // past 65.536 s in the late one
  ASSERT_EQ(late.left.size(), shift + early.left.size());
  // Turns the reported peak from decibels back into a sample level, so that the tolerance follows
  // the loudness of the note.
  const double peak = std::pow(10.0, early.peak_dbfs / 20.0);
  double worst = 0;  // before the note, only the transforms' rounding
  for (std::size_t i = 0; i < shift; ++i) {
    worst = std::max({worst, std::fabs(double{late.left[i]}), std::fabs(double{late.right[i]})});
  }
  for (std::size_t i = 0; i < early.left.size(); ++i) {
    worst = std::max({worst, std::fabs(double{late.left[shift + i]} - early.left[i]),
                      std::fabs(double{late.right[shift + i]} - early.right[i])});
  }
  EXPECT_LE(worst, 1e-6 * peak);
}

// The pool's size changes nothing, with the plain reverb (two responses), a room (four) and the
// sympathetic strings. More notes than one chunk, overlapping chunk edges.
TEST(BatchRender, SameSamplesWhateverThePoolSize) {
  using EK = EventKind;
  // The pedal stays down until 1.7 s, after the last strike at 1.58 s, so the notes keep ringing
  // over one another though each key is released after 0.01 s. That release comes before the next
  // strike 0.02 s on, which keeps the list in time order. As 7 and 60 share no factor, the first
  // 60 strikes hit 60 different keys from 36 to 95.
  std::vector<TimedEvent> events = {at(0, EK::Sustain(127))};
  for (int i = 0; i < 80; ++i) {
    const double t = 0.02 * i;
    const auto key = static_cast<uint8_t>(36 + (i * 7) % 60);
    events.push_back(at(t, EK::NoteOn(key, static_cast<uint8_t>(40 + i))));
    events.push_back(at(t + 0.01, EK::NoteOff(key)));
  }
  events.push_back(at(1.7, EK::Sustain(0)));
  const Performance piece = performance(events);
  struct Case {
    const char* name;
    QualityLevel quality;
    double reverb_character;
  };
  const Case cases[] = {
      {"plain reverb", QualityLevel::Regular, 0},
      {"room", QualityLevel::Final, 15},
  };
  for (const Case& c : cases) {
    Params params;
    ASSERT_TRUE(params.set("reverb_amount", 0.3));
    ASSERT_TRUE(params.set("reverb_character", c.reverb_character));
    ASSERT_TRUE(params.set("eq_2k", 4));
    const RenderSpec spec{0.5, 11, kRate, c.quality};
    Rendered one, many;
    // An arena limits how many threads may work on the render: one here, up to eight in the next.
    // execute() returns when the work is done, so both results are complete before they are
    // compared.
    tbb::task_arena(1).execute([&] { one = render::render(piece, params, spec); });
    tbb::task_arena(8).execute([&] { many = render::render(piece, params, spec); });
    // Two empty or silent renders would also be equal, so the count of notes and the level are
    // checked first.
    EXPECT_EQ(one.notes, 80u) << c.name;
    EXPECT_GT(one.peak_dbfs, -60.0) << c.name;
    EXPECT_TRUE(same_samples(one, many)) << c.name;
  }
}

}  // namespace
}  // namespace melvark
