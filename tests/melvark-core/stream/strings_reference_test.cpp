// A string player worked out apart from the engine, from the player's formulas written out once
// more here (set-up by style and section, the random draws' map, and the waveguide sample by
// sample with its friction law), and held to the engine's player field by field: a slip in any
// formula, a draw taken out of turn or a factor left out shows here at once.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "melvark-core/base/params.h"
#include "melvark-core/base/portable_math.h"
#include "melvark-core/stream/strings.h"
#include "strings_params.h"

namespace melvark {
namespace {

constexpr double kSampleRate = 48000.0;
// The step between successive SplitMix64 states. Adding j times this to a state reaches draw j
// directly, without taking the ones before it.
constexpr uint64_t kG = 0x9e3779b97f4a7c15ULL;

// The SplitMix64 output function. It changes no state, so the same input gives the same draw
// wherever it is called.
uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}
// Keeps the top 53 bits, which a double holds exactly, and scales them into 0 up to but not
// including 1. No step is added here, so unit_of(state + kG) equals the first u() of a stream
// starting at that state.
double unit_of(uint64_t x) { return static_cast<double>(mix(x) >> 11) * 0x1.0p-53; }

// A SplitMix64 stream whose state is `state`: each draw adds the golden step first.
struct Stream {
  uint64_t state;
  uint64_t next() { return mix(state += kG); }
  double u() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // An approximate normal draw that uses up four uniforms. Their sum has mean 2 and deviation
  // about 0.577, so the scale and shift bring it to mean 0 and deviation 1, within about 3.464
  // either way.
  double g() {
    double s = 0.0;
    for (int i = 0; i < 4; ++i) s += u();
    return s * 1.732 - 3.464;
  }
};

// The section table's columns the player uses.
struct Row {
  // Pan runs from -1 at the left to 1 at the right. The family picks the output bus and the level
  // table column, and the first two rows share family 0.
  double pan, spread, players, vib_depth, vib_rate, attack, level_db, force;
  unsigned lowest, family;
};
constexpr Row kRows[5] = {{-0.62, 0.22, 1.0, 0.9, 1.0, 1.2, 4.0, 0.7, 55, 0},
                          {-0.22, 0.20, 1.0, 0.9, 1.0, 1.2, 4.0, 0.7, 55, 0},
                          {0.18, 0.18, 0.85, 0.9, 0.92, 1.0, 1.5, 0.8, 48, 1},
                          {0.48, 0.18, 0.85, 0.6, 0.88, 0.8, -1.5, 1.0, 36, 2},
                          {0.70, 0.14, 0.7, 0.25, 0.8, 0.7, -3.5, 1.0, 28, 3}};

// The engine's settings, each stored as the 32-bit float its record holds.
struct Settings {
  float detune, timing, vibrato, vibrato_rate, force, position, attack, release, noise,
      tremolo_rate, bright_loss, dyn_range;
  int style, section_mode;
  bool solo;
  uint64_t seed;
};

Settings settings_of(const Params& given, uint64_t seed) {
  const Params p = given.resolved();
  Settings s{};
  s.detune = float(p.value(kStrDetune));
  s.timing = float(p.value(kStrTiming) / 1000.0);
  s.vibrato = float(p.value(kStrVibrato));
  s.vibrato_rate = float(p.value(kStrVibratoRate));
  s.force = float(p.value(kStrForce));
  s.position = float(p.value(kStrPosition));
  s.attack = float(p.value(kStrAttack));
  s.release = float(p.value(kStrRelease));
  s.noise = float(p.value(kStrNoise));
  s.tremolo_rate = float(p.value(kStrTremoloRate));
  // This is a one-pole coefficient, so a brighter setting gives a smaller value and less damping:
  // a brightness of 0.5 gives 0.55 at 48 kHz, where the exponent is 1.
  s.bright_loss = float(std::pow(0.75 - 0.4 * p.value(kStrBright), 48000.0 / kSampleRate));
  // A dynamics setting above zero takes the place of the dynamic range. Four is then taken off and
  // 6 is the floor, so 20 gives 16 while 8 gives 6.
  const double d = p.value(kDynamics) > 0.0 ? p.value(kDynamics) : p.value(kDynamicRange);
  s.dyn_range = float(std::max(d - 4.0, 6.0));
  s.style = int(std::lround(p.value(kStrStyle)));
  // str_section 0..6: the whole orchestra, violins, violas, cellos, basses, low and high strings.
  constexpr int kSectionMode[7] = {0, 1, 3, 4, 5, 10, 11};
  // The clamp after rounding keeps the index inside the table. A section setting of 2 becomes mode
  // 3, and only modes 0, 10 and 11 later take their seats from the section table.
  s.section_mode = kSectionMode[std::clamp<long>(std::lround(p.value(kStrSection)), 0, 6)];
  s.solo = p.value(kStrSolo) >= 0.5;
  s.seed = seed;
  return s;
}

// Transposed direct form II. With its default coefficients it passes its input through unchanged.
struct Biquad {
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0, s1 = 0, s2 = 0;
  double run(double x) {
    const double y = b0 * x + s1;
    s1 = b1 * x - a1 * y + s2;
    s2 = b2 * x - a2 * y;
    return y;
  }
};

// One player, its fields as the record keeps them.
struct RefPlayer {
  // The length is a power of two so that positions wrap with a mask of 8191. Line a carries the
  // wave from the bow to the bridge, and line b the one towards the other end.
  std::vector<double> a = std::vector<double>(8192, 0.0), b = std::vector<double>(8192, 0.0);
  unsigned pos = 0, bus = 0, n = 1;
  Biquad decim[4];
  double vib_phase[2]{}, vib_turn[2]{}, jitter[2]{}, jitter_target[2]{}, burst_coef[2]{},
      burst[2]{};
  // Besides the set-up values, this block holds state carried from one inner step to the next:
  // excess, since_period, period and tune belong to the friction law and the loop tuning.
  double gain_left = 0, gain_right = 0, bridge = 0, loss = 0, tilt = 0, tilt_coef = 0, bright = 0,
         bright_base = 1, hp[3]{}, hp_coef = 0, freq = 0, freq_target = 0, glide = 0, tuning = 0,
         loss_delay = 0, position_factor = 1, speed = 0, speed_target = 0, direction = 1,
         dynamic = 0, bite = 0, follow = 0, ramp = 1, release_coef = 0, release_loss = 0, peak = 0,
         env = 0, release_level = 0, fade = 1, fade_coef = 1, vib_depth = 0, vib_now = 0,
         vib_step = 0, vib_scale = 1, vib_irregular = 1, vib_floor = 0.5, jitter_scale = 1,
         stroke_period = 0, pulse_amp = 0, fixed_position = 0, burst_env = 0, burst_decay = 0,
         burst_level = 0, lift_loss = 0, held_loss = 0.985, extra_delay = 0, force_factor = 1,
         level = 0, level_target = 0, rosin = 0, since_period = 0, excess = 0, period = 0, tune = 0;
  // Most of these count down in output samples, but pulse_left counts oversampled steps because it
  // falls inside the inner loop.
  uint32_t delay = 0, since_release = 0, quiet = 0, vib_wait = 0, stroke_wait = 0, stroke_left = 0,
           stroke_len = 0, auto_release = 0, pulse_left = 0, pulse_len = 0, burst_left = 0;
  bool ramping = false, released = false, stolen = false, self_ending = false, slipping = false;
  Stream rng{0};
};

// Turns a cutoff x in Hz into the feedback coefficient of a one-pole low-pass running at n times
// the sample rate. The cutoff is held to 0.45 of that rate. For example, 1000 Hz at n = 1 gives
// about 0.877.
double cutoff_coef(double x, double n) {
  return std::exp(-2 * kPi * std::min(0.45 * kSampleRate * n, x) / (kSampleRate * n));
}
// The delay in oversampled steps that the one-pole filter adds at frequency f. The loop is
// shortened by this amount, or else the loss filter would flatten the pitch. The frequency must be
// above zero.
double phase_delay(double c, double f, double n) {
  const double w = 2 * kPi * f / (kSampleRate * n);
  return std::atan2(c * std::sin(w), 1 - c * std::cos(w)) / w;
}
// The argument must be non-negative and fit in 32 bits, since converting any other double to
// unsigned is undefined.
uint32_t floor_u(double x) { return static_cast<uint32_t>(std::floor(x)); }

// Player i of `count` on folded key k of section row r, note id 0, engine seed `seed`;
// `player_seed` is the engine stream's output for it and `variant` its body variant.
RefPlayer start(const Settings& e, unsigned r, unsigned k, unsigned v, unsigned i, unsigned count,
                uint64_t player_seed, unsigned variant) {
  const Row& R = kRows[r];
  // Equal temperament with key 69 at 440 Hz, so key 57 gives 220.
  const double f = 440.0 * std::pow(2.0, (double(k) - 69.0) / 12.0);
  const double vel = v / 127.0, d = vel, sr = kSampleRate;
  // The player index is moved up to bit 40 and mixed in, so players of one note begin from
  // different states. The term multiplied by 0 stands for note id 0.
  const uint64_t s = player_seed ^ (0 * kG) ^ (uint64_t{i} << 40) ^ e.seed ^ kG;
  auto us = [s](uint64_t j) { return unit_of(s + j * kG); };
  auto gs = [&](uint64_t j) { return (us(j) + us(j + 1) + us(j + 2) + us(j + 3)) * 1.732 - 3.464; };
  // Draws 1 to 8 from s go to tuning and bow position. The first player of a section has no start
  // delay and so takes no draw for it, which is why its base sits one step earlier and all its
  // later draws move up by one.
  const uint64_t b = s + ((!e.solo && i == 0) ? 8 : 9) * kG;
  auto ub = [b](uint64_t j) { return unit_of(b + j * kG); };
  auto gb = [&](uint64_t j) { return (ub(j) + ub(j + 1) + ub(j + 2) + ub(j + 3)) * 1.732 - 3.464; };

  // The target bow speed is 0.4 at full velocity and falls by dyn_range dB towards velocity 0.
  // With a range of 16 and velocity 64 it is about 0.16.
  const double L = 0.4 * std::pow(10.0, -e.dyn_range * (1 - d) / 20);
  // Undoes the one-pole formula to get the cutoff in Hz back from the coefficient: 0.55 gives
  // about 4567 Hz.
  const double bw = -std::log(double(e.bright_loss)) * sr / (2 * kPi);
  // Oversampling grows with pitch, and a soloist gets three times the rate before rounding. At 440
  // Hz a section player runs ceil(1.47) = 2 steps per sample and a soloist ceil(4.4) = 5.
  double N =
      e.solo ? std::min(24.0, std::ceil(480 * f / sr)) : std::min(8.0, std::ceil(160 * f / sr));
  if (N == 0) N = 1;
  const double fb = std::max(std::min(bw, 14 * f * bw / 4570), 6 * f);
  const double fp = std::min(
      4 * bw, 80 * f * std::pow(std::min(2.0, std::max(f / 130.8, 1.0)), 0.27) * bw / 4570);
  // The attack time doubles for every 0.2 that velocity lies below 0.6 and halves for every 0.2
  // above it.
  const double ta = e.attack * R.attack * std::pow(2.0, 5 * (0.6 - vel));
  const double bite = e.solo ? 0.0 : 0.6 * vel * vel * std::pow(std::min(f / 262, 1.0), 3);
  // The pluck's length is counted in oversampled steps, hence the factor N. It is cut to a whole
  // number, and anything under 3 becomes 2, so later divisions by it are sound.
  double T = N * std::pow(std::min(523 / f, 1.0), 0.75) * std::sqrt(std::max(262 / f, 1.0)) *
             (0.0012 - 0.0004 * vel) * sr;
  T = std::trunc(T);
  if (T < 3) T = 2;
  // The product of the two is 1 from key 50 to 68 and falls to 0 at keys 44 and 74, so it marks
  // the middle of the keyboard.
  const double m1 = std::min(1.0, std::max(0.0, (74.0 - k) / 6)),
               m2 = std::min(1.0, std::max(0.0, (k - 44.0) / 6));
  const double noise_level = std::pow(std::min(262 / f, 1.0), 0.75) * (0.85 * vel * vel + 0.15) *
                             25 * std::pow(10.0, -0.65 * m1 * m2);
  const double a = std::min(1.5, std::max(0.0, (0.79 - vel) / 0.47)),
               dd = std::min(1.0, std::max(0.0, (k - 58.0) / 4));
  const double ee = std::min(0.7, 0.57 * a * (1 - dd) + (0.45 + 0.12 * a) * dd);
  // The gain per trip round the loop that loses 60 dB over a chosen time: 10^(-3 / (time x f))
  // applied once a period. The cap of 0.985 limits how long high notes may ring.
  const double gp = std::min(
      0.985, std::pow(10.0, -3 / (1.6 * std::pow(440 / f, 0.25) * (1 - m1 * m2 * ee) * f)));
  // Zero up to 18 semitones above the section's lowest key and 1 from 36 above. For violins, whose
  // lowest is 55, it rises from key 73 to 91, and it later lowers the bow force by up to 40 %.
  const double t_high = std::min(1.0, std::max(0.0, (double(k) - R.lowest - 18) / 18));

  RefPlayer p;
  p.n = unsigned(N);
  p.bus = 3 * R.family + variant;
  p.freq = p.freq_target = f;
  // Tuning is in cents. A soloist stays within 2.25 cents whatever the detune setting, while a
  // section player may drift by 2.5 times that setting.
  p.tuning = e.solo ? std::clamp(gs(1), -1.5, 1.5) * 1.5 : std::clamp(gs(1), -2.5, 2.5) * e.detune;
  p.loss = cutoff_coef(fb, N);
  p.loss_delay = phase_delay(p.loss, f, N);
  if (N > 1) {
    const double w0 = 2 * kPi * 0.42 / N;
    // Together the four sections form an eighth-order Butterworth low-pass at 0.42 of the output
    // rate. The table holds twice each section's Q, so the usual factor of 2 is absent from the
    // line for al.
    const double qs[4] = {1.0196, 1.2026, 1.8, 5.1258};
    for (int q = 0; q < 4; ++q) {
      const double al = std::sin(w0) / qs[q];
      p.decim[q].b0 = p.decim[q].b2 = (1 - std::cos(w0)) / (2 * (1 + al));
      p.decim[q].b1 = (1 - std::cos(w0)) / (1 + al);
      p.decim[q].a1 = -2 * std::cos(w0) / (1 + al);
      p.decim[q].a2 = (1 - al) / (1 + al);
    }
  }
  p.tilt_coef = 1 - std::exp(-2 * kPi * 1500 / sr);
  // At full velocity this is 1 and the tone filter passes the string unchanged. At lower
  // velocities the part above roughly 1500 Hz is turned down, to 0.35 at the least.
  p.bright = 0.35 + 0.65 * d;
  p.position_factor = 1 + 0.1 * std::clamp(gs(5), -2.0, 2.0);
  // A soloist enters up to 15 ms late, the first section player at once, and the others up to the
  // timing setting late.
  p.delay = e.solo ? floor_u(ub(0) * 0.015 * sr) : i == 0 ? 0 : floor_u(ub(0) * e.timing * sr);
  p.direction = ub(1) < 0.5 ? 1 : -1;
  p.dynamic = d;
  // The speed starts at 3 % of its target and grows by a constant factor. The constant 3.506558
  // used for ramp below is ln(1 / 0.03), so the target is reached after exactly t seconds.
  p.speed = 0.03 * L;
  p.speed_target = L;
  p.ramping = true;
  p.bite = bite;
  p.follow = 1 - std::exp(-1 / (0.03 * sr));
  // The vibrato phase is kept as a cosine and sine pair that is rotated every sample, which needs
  // no trigonometric call per sample.
  const double phi = 2 * kPi * ub(14);
  p.vib_phase[0] = std::cos(phi);
  p.vib_phase[1] = std::sin(phi);
  // The soloist's wider vibrato: 1.5 times a section player's.
  p.vib_depth = (0.6 + 0.8 * ub(15)) * e.vibrato * 16 * R.vib_depth * (e.solo ? 1.5 : 1.0);
  p.vib_wait = floor_u((0.12 + 0.3 * ub(16)) * sr);
  p.stroke_wait = floor_u((2 + 3.5 * ub(17)) * sr);
  // A single section spreads its players up to 0.5 either side of the centre, the whole-orchestra
  // modes use the section's own seat and width, and a soloist sits in the middle.
  double centre = 0, spread = 0.5;
  if (e.solo)
    spread = 0;
  else if (e.section_mode == 0 || e.section_mode == 10 || e.section_mode == 11)
    centre = R.pan, spread = R.spread;
  const double pan = std::clamp(centre + spread * (2 * ub(18) - 1), -1.0, 1.0);
  // The draw number is written out for each value, so the order of these lines has no effect on
  // the numbers. Each normal draw covers four: 10 to 13 here, then 6 to 9 and 2 to 5.
  const double rate = std::clamp(1 + 0.08 * gb(10), 0.8, 1.2);
  const double rel = std::clamp(1 + 0.3 * gb(6), 0.5, 1.6);
  const double att = std::clamp(1 + 0.25 * gb(2), 0.5, 1.6);
  // The attack lasts at least 24 periods or 0.3 s, whichever is shorter, so a low string has time
  // to start. At 440 Hz that floor is about 55 ms.
  const double t = std::max(1.37 * std::max(0.004, att * ta), std::min(24 / f, 0.3));
  p.ramp = std::exp(3.506558 / (t * sr));
  p.release_coef = 1 - std::exp(-1 / (std::max(0.01, rel * e.release) * sr));
  p.vib_step = rate * e.vibrato_rate * R.vib_rate * 2 * kPi / sr;
  p.vib_turn[0] = std::cos(p.vib_step);
  p.vib_turn[1] = std::sin(p.vib_step);
  // Equal-power panning: the squares of the two gains add up to 1, and a centred player gets about
  // 0.707 on both sides.
  p.gain_left = std::cos((pan + 1) * kPi / 4);
  p.gain_right = std::sin((pan + 1) * kPi / 4);
  const unsigned table = e.solo ? 4u : unsigned(e.style);
  const double sigma = e.solo ? 0.6 : 1.5;
  // Decibel terms are added and then turned into a gain. Dividing by the root of the player count
  // keeps the power of uncorrelated players steady, so four of them play at half gain each.
  p.level = p.level_target = std::pow(10.0, (strings::level_db(table, R.family, std::min(k, 127u)) +
                                             R.level_db + sigma * std::clamp(gb(19), -2.0, 2.0)) /
                                                20) /
                             std::sqrt(double(count));
  p.force_factor = R.force * (1 - 0.4 * t_high);
  p.release_loss = std::min(0.9653, std::pow(10.0, -3 / (0.5 * f)));
  p.stroke_len = floor_u(0.07 * sr);
  // The shared set-up takes draws up to 22, the last one from gb(19). A style that draws more must
  // move this on, or its playing would repeat numbers already used.
  uint64_t continue_at = b + 22 * kG;
  switch (e.style) {
    case 1:
      // With no bow speed the friction force stays 0, so the pulse alone sets the string going.
      // Marking the player self-ending also keeps bow strokes from starting.
      p.speed = p.speed_target = 0;
      p.ramping = false;
      p.bite = 0;
      p.self_ending = true;
      p.pulse_len = p.pulse_left = uint32_t(T);
      p.pulse_amp = (0.85 * vel * vel + 0.15) * 2.5;
      p.fixed_position = 0.35 * p.position_factor;
      p.loss = cutoff_coef(fp, N);
      // The loss coefficient has just been replaced, so its delay has to be worked out again for
      // the string to stay in tune.
      p.loss_delay = phase_delay(p.loss, f, N);
      p.held_loss = gp;
      p.release_loss = std::min(gp, std::pow(10.0, -3 / (0.4 * f)));
      p.burst_left = floor_u(0.1 * sr);
      p.burst_env = 1;
      p.burst_decay = std::exp(-1 / (0.02 * sr));
      p.burst_level = noise_level;
      // The difference of these two low-passes, at 5000 and 1500 Hz, leaves a band of noise
      // between them for the pluck's attack.
      p.burst_coef[0] = 1 - std::exp(-2 * kPi * 5000 / sr);
      p.burst_coef[1] = 1 - std::exp(-2 * kPi * 1500 / sr);
      p.vib_depth *= 0.3;
      break;
    case 2: {
      // The stroke period varies by 10 % either way around the tremolo rate, so the players do not
      // move in step.
      const double P = 1 / ((0.9 + 0.2 * ub(23)) * e.tremolo_rate);
      p.stroke_period = P;
      p.stroke_len = floor_u(std::min(0.45 * P, 0.07) * sr);
      // The first stroke falls at a random point within one period, which spreads the section's
      // strokes from the outset.
      p.stroke_wait = floor_u(ub(24) * P * sr);
      p.position_factor *= 1.2;
      p.force_factor *= 0.7;
      p.bright_base = 0.6;
      p.bright = 0.6 * (0.35 + 0.65 * d);
      p.hp_coef = 1 - std::exp(-2 * kPi * 0.8 * f / sr);
      p.vib_depth *= 0.6;
      continue_at = b + 24 * kG;
      break;
    }
    case 3:
      p.ramp = std::exp(3.506558 / (0.012 * sr));
      p.bite = std::pow(std::min(f / 262, 1.0), 2) * (0.7 * vel + 0.3) * 0.8;
      // The bow lifts by itself 90 to 140 ms after the player's start, with no note-off needed.
      p.auto_release = floor_u((0.09 + 0.05 * ub(23)) * sr);
      p.release_coef = 1 - std::exp(-1 / (0.012 * sr));
      p.release_loss = std::min(0.985, std::pow(10.0, -3 / (0.96 * std::pow(440 / f, 0.25) * f)));
      p.lift_loss = cutoff_coef(fp, N);
      // The largest count, about a day at 48 kHz, so in practice no change of bow comes before the
      // note ends.
      p.stroke_wait = UINT32_MAX;
      p.vib_depth = 0;
      p.hp_coef = 1 - std::exp(-2 * kPi * 0.8 * f / sr);
      continue_at = b + 23 * kG;
      break;
    default:
      break;
  }
  p.rng.state = continue_at;
  return p;
}

// 4-point Lagrange read of a line at pos - d.
double read(const std::vector<double>& line, unsigned pos, double d) {
  // The position may go negative and still wrap, because the mask acts on a signed integer. With
  // pos 3 and d 10.25, t is -7.25, its floor is -8 and the fraction 0.75, so the four points read
  // are 8183 to 8186.
  const double t = double(pos) - d;
  const double fl = std::floor(t);
  const double x = t - fl;
  const auto at = [&](int o) { return line[size_t((int64_t(fl) + o) & 8191)]; };
  return -x * (x - 1) * (x - 2) / 6 * at(-1) + (x + 1) * (x - 1) * (x - 2) / 2 * at(0) -
         (x + 1) * x * (x - 2) / 2 * at(1) + (x + 1) * x * (x - 1) / 6 * at(2);
}

// One output sample of a player (expression 1); returns its output.
double step(RefPlayer& p, const Settings& e) {
  const double sr = kSampleRate;
  // A waiting player returns before any draw, so its random stream stays still until it starts.
  if (p.delay > 0) {
    --p.delay;
    return 0.0;
  }
  if (p.released)
    p.speed += (0 - p.speed) * p.release_coef;
  else if (p.ramping) {
    p.speed *= p.ramp;
    // The ramp is cut off at the target, because its last factor usually overshoots.
    if (p.speed >= p.speed_target) p.speed = p.speed_target, p.ramping = false;
  } else
    p.speed += (p.speed_target - p.speed) * p.follow;
  p.bite *= 0.9997;
  // This draw is taken every sample whether or not it hits. A hit comes about every 500 samples
  // and takes eight more draws for the two new targets.
  if (p.rng.u() < 0.002) {
    p.jitter_target[0] = 0.04 * p.rng.g() * p.jitter_scale;
    p.jitter_target[1] = 0.05 * p.rng.g() * std::min(p.jitter_scale, 1.5);
  }
  for (int j = 0; j < 2; ++j) p.jitter[j] += (p.jitter_target[j] - p.jitter[j]) * 0.0004;
  // A count of 0 means no self-release, so the first test must come before the decrement to keep
  // an unsigned zero from wrapping.
  if (p.auto_release > 0 && --p.auto_release == 0) {
    p.released = true;
    p.speed = p.speed_target = 0;
    if (p.lift_loss > 0) p.loss = p.lift_loss;
  }
  double dir = p.direction;
  if (p.stroke_left == 0 && !p.released && !p.self_ending) {
    if (p.stroke_wait > 0)
      --p.stroke_wait;
    else
      p.stroke_left = std::max(p.stroke_len, 1u);
  }
  if (p.stroke_left > 0) {
    // The stroke runs in a straight line from full speed one way to nearly full speed the other.
    // With a length of 3360 the factor is 1 at the start, 0 at 1680 left and about -0.999 at 1
    // left.
    dir = (2.0 * p.stroke_left / std::max(p.stroke_len, 1u) - 1) * p.direction;
    if (--p.stroke_left == 0) {
      // The ramp has ended on the opposite sign, so flipping the direction here lets the next
      // sample go on without a jump.
      p.direction = -p.direction;
      const double u = p.rng.u();
      // Sustained notes wait 2.5 to 5.5 s between strokes. In tremolo the stroke's own length is
      // taken off, so the time from one start to the next stays at 0.9 to 1.1 periods.
      const double gap = p.stroke_period == 0
                             ? 3 * u + 2.5
                             : (0.9 + 0.2 * u) * p.stroke_period - p.stroke_len / sr;
      p.stroke_wait = floor_u(std::max(0.0, gap) * sr);
    }
  }
  // The bow's place as a fraction of the string. A louder player bows nearer the bridge, at 0.085
  // against 0.135 for the softest, before the setting and the player's own factor.
  const double beta = p.fixed_position > 0
                          ? p.fixed_position
                          : (0.135 - 0.05 * p.dynamic) * e.position * p.position_factor;
  const double V = dir * (1 + p.jitter[0]) * p.speed;
  // The draw for bow noise comes after any stroke draw and before the vibrato's. Changing that
  // order would hand every later value a different number.
  p.rosin += ((2 * p.rng.u() - 1) - p.rosin) * 0.3;
  // Both old values are kept because the sine's update still needs the cosine from before the
  // rotation.
  const double c0 = p.vib_phase[0], s0 = p.vib_phase[1];
  p.vib_phase[0] = c0 * p.vib_turn[0] - s0 * p.vib_turn[1];
  p.vib_phase[1] = s0 * p.vib_turn[0] + c0 * p.vib_turn[1];
  // The sine changes sign twice a cycle, and each time a fresh rate and depth are drawn, the rate
  // first. Changing depth at the zero crossing causes no jump in pitch.
  if ((p.vib_phase[1] >= 0) != (s0 >= 0)) {
    const double rf = std::clamp(1 + 0.12 * p.rng.g() * p.vib_irregular, 0.6, 1.4);
    const double df = std::clamp(1 + 0.35 * p.rng.g() * p.vib_irregular, 0.2, 2.0);
    p.vib_scale = df;
    p.vib_turn[0] = std::cos(rf * p.vib_step);
    p.vib_turn[1] = std::sin(rf * p.vib_step);
  }
  // Vibrato fades in after the wait and, once the note is released, keeps the depth it had.
  if (p.vib_wait > 0)
    --p.vib_wait;
  else if (!p.released)
    p.vib_now +=
        ((p.dynamic * (1.05 - p.vib_floor) + p.vib_floor) * p.vib_depth * p.vib_scale - p.vib_now) *
        0.0004;
  // The factor is ln 2 / 1200, which turns cents into an exponent, and the next line takes the
  // first terms of its series. At 100 cents that gives 1.05943 against an exact 1.05946.
  const double x = (p.vib_phase[1] * p.vib_now + p.tuning) * 0.0005776227;
  const double fn = p.freq * (1 + x + x * x / 2);
  const double N = p.n;
  const double P = sr * N / fn;
  const double D = P - p.loss_delay + p.extra_delay + p.tune;
  // The two parts of the loop lie either side of the bow. The lower limits keep the four-point
  // read off the slot at pos, which this step has not written yet. At a delay of exactly 2 that
  // slot has zero weight.
  const double d1 = std::max(beta * D, 2.2), d2 = std::max(D - d1, 2.0);
  double r = p.held_loss;
  if (p.released)
    r = p.held_loss + (p.release_loss - p.held_loss) * std::min(1.0, p.since_release / (0.1 * sr));
  // The force follows the bow speed and rises as the bow nears the bridge. Holding the stroke
  // factor at 0.25 or more keeps a grip on the string while the bow turns round.
  const double F = (1 + p.bite) * (1 + p.jitter[1]) *
                   (std::max(std::fabs(dir), 0.25) * (1 + p.jitter[0]) * p.speed) / (0.45 * beta) *
                   e.force * p.force_factor;
  const double M = (1 + 0.5 * p.rosin * e.noise) * F;
  double s = 0;
  for (unsigned i = 0; i < p.n; ++i) {
    // Both reads must come before the writes at pos further down, since the two lines are updated
    // in place.
    const double A = read(p.a, p.pos, d1), B = read(p.b, p.pos, d2);
    p.bridge = p.loss * p.bridge + (1 - p.loss) * A;
    // Both ends reflect with the sign turned over. The bridge loses what its filter and r take
    // away, and the other end a fixed 0.1 %.
    const double xb = -r * p.bridge, xn = -0.999 * B;
    // The speed the string would have to gain to move with the bow. Adding all of it makes the
    // string stick.
    const double w = V - (xb + xn);
    // The friction law.
    const double ex = std::fabs(w) - 0.8 * F;
    // The string starts to slip when the needed speed exceeds 0.8 F and sticks again once it falls
    // back to that limit. Without force there is no change of state.
    const bool change = F > 0 && (p.slipping ? ex <= 0 : ex > 0);
    double ph = 1;
    // Interpolates where in the step the limit was crossed and keeps the share of the step after
    // it. Going from -0.1 to 0.3 crosses a quarter of the way in, so ph is 0.75.
    if ((ex > 0) != (p.excess > 0))
      ph = 1 - std::min(1.0, std::max(0.0, p.excess / (p.excess - ex)));
    p.excess = ex;
    p.since_period = std::min(p.since_period + 1, 1e6);
    // The start of a slip is timed to a fraction of a step. Since the count was last set back to
    // the previous slip's start, this is the length of one full cycle.
    if (change && ex > 0) p.period = p.since_period - ph;
    if (change && ex <= 0 && p.since_period - ph - p.period >= 1) {
      // Only cycles within 6 % of the wanted period adjust the tuning, so a double slip or a rough
      // start cannot drag the loop length away.
      if (std::fabs(p.period / P - 1) < 0.06) {
        const double lim = std::max(0.01 * P, 4 * N);
        // Each cycle corrects a share of 1 / (0.3 fn) of the error, so the pitch settles over
        // about 0.3 s. The limit bounds the total correction.
        p.tune = std::clamp(p.tune + (P - p.period) / (0.3 * fn), -lim, lim);
      }
      p.since_period -= p.period;
    }
    p.slipping = F > 0 && ex > 0;
    double delta = 0;
    if (F > 0) {
      // Friction falls from 0.8 M at rest towards 0.35 M as the slip gets faster, and is halfway
      // there at 0.02. Setting it equal to the string's change gives a quadratic in the slip speed
      // rho, solved here for its larger root. The inner limit covers the case of no real root.
      const double aa = 0.02 - std::fabs(w) + 0.35 * M;
      const double rho = std::max(
          0.0, (std::sqrt(std::max(0.0, aa * aa - 4 * 0.02 * (0.8 * M - std::fabs(w)))) - aa) / 2);
      const double sg = w > 0 ? 1 : w < 0 ? -1 : 0;
      // In a step where the state changes, slipping counts only for its share of the step, which
      // smooths the timing of the corner. A step spent sticking takes all of w.
      if (change)
        delta = w - sg * rho * (p.slipping ? ph : 1 - ph);
      else
        delta = p.slipping ? w - sg * rho : w;
    }
    // The pluck is one raised cosine, starting at 0 and reaching twice pulse_amp halfway through,
    // so it begins without a click.
    if (p.pulse_left > 0) {
      delta +=
          (1 - std::cos(2 * kPi * double(p.pulse_len - p.pulse_left) / p.pulse_len)) * p.pulse_amp;
      --p.pulse_left;
    }
    p.a[p.pos] = xn + delta;
    p.b[p.pos] = xb + delta;
    p.pos = (p.pos + 1) & 8191;
    s = A;
    // The filters must run on every inner step, though only the last result is kept. That is what
    // reduces the oversampled string to one output sample.
    if (p.n > 1)
      for (Biquad& q : p.decim) s = q.run(s);
  }
  p.tilt += (s - p.tilt) * p.tilt_coef;
  double y = p.tilt + (s - p.tilt) * p.bright;
  // The burst's draw is the last of the sample, after the rosin, jitter, stroke and vibrato draws.
  if (p.burst_left > 0) {
    const double u = p.rng.u();
    p.burst[0] += ((2 * u - 1) - p.burst[0]) * p.burst_coef[0];
    p.burst[1] += (p.burst[0] - p.burst[1]) * p.burst_coef[1];
    y += (p.burst[0] - p.burst[1]) * p.burst_level * p.burst_env;
    p.burst_env *= p.burst_decay;
    --p.burst_left;
  }
  p.level += (p.level_target - p.level) * 0.002;
  y = p.level * y;
  // Three one-pole high-passes in a row, each taking its own low-passed part off the signal before
  // the next one sees it.
  if (p.hp_coef > 0)
    for (double& z : p.hp) z += (y - z) * p.hp_coef, y -= z;
  return y;
}

using testing::with;

struct Case {
  const char* what;
  Params params;
  // The row indexes the section table and folded is the key after moving it into the section's
  // range: key 40 for violas, whose lowest is 48, plays as 52. The count is checked against the
  // engine.
  unsigned key, velocity, row, folded, count;
};

std::vector<Case> cases() {
  return {
      {"solo violin", with({{"str_solo", 1}, {"str_section", 1}}), 74, 80, 0, 74, 1},
      {"whole orchestra", with({}), 76, 100, 0, 76, 4},
      {"violas low on the keyboard", with({{"str_section", 2}, {"str_players", 6}}), 40, 64, 2, 52,
       5},
      {"pizzicato cellos", with({{"str_style", 1}, {"str_section", 3}}), 50, 90, 3, 50, 3},
      {"tremolo violins", with({{"str_style", 2}, {"str_section", 1}}), 81, 70, 0, 81, 4},
      {"spiccato basses", with({{"str_style", 3}, {"str_section", 4}}), 40, 110, 4, 40, 3},
      {"solo bass", with({{"str_solo", 1}, {"str_section", 4}, {"str_vibrato", 1.7}}), 31, 120, 4,
       31, 1},
  };
}

// Every player of the case's note worked out apart, in the engine's order of start.
std::vector<RefPlayer> reference_players(const Case& c, uint64_t seed) {
  const Settings e = settings_of(c.params, seed);
  Stream engine{seed ^ 0x9e3779b9218d6c20ULL};
  // One draw is taken for the note before any player's, even for a soloist, who does not use it.
  // Leaving it out would shift all the player seeds.
  const uint64_t z = engine.next();
  std::vector<RefPlayer> out;
  for (unsigned i = 0; i < c.count; ++i) {
    // Neighbouring players get different body variants in turn, starting from a random one.
    const unsigned variant = e.solo ? 0 : unsigned((z + i) % 3);
    out.push_back(start(e, c.row, c.folded, c.velocity, i, c.count, engine.next(), variant));
  }
  return out;
}

// The tolerance is relative but stops shrinking below a reference of 1e-3, so values near zero are
// not held to an impossible margin.
void expect_close(double engine, double reference, double rel, const char* name) {
  EXPECT_NEAR(engine, reference, rel * std::max(1e-3, std::fabs(reference))) << name;
}

// The engine's player against the reference after the same frames.
void compare(const strings::Player& q, const RefPlayer& p, double rel) {
  // Counters, flags and the stream state must match exactly, as whole numbers carry no rounding.
  // The stream state would show even one draw too many.
  EXPECT_EQ(q.bus, p.bus);
  EXPECT_EQ(q.oversample, p.n);
  EXPECT_EQ(q.delay, p.delay);
  EXPECT_EQ(q.vib_wait, p.vib_wait);
  EXPECT_EQ(q.stroke_wait, p.stroke_wait);
  EXPECT_EQ(q.stroke_len, p.stroke_len);
  EXPECT_EQ(q.auto_release, p.auto_release);
  EXPECT_EQ(q.pulse_len, p.pulse_len);
  EXPECT_EQ(q.pulse_left, p.pulse_left);
  EXPECT_EQ(q.burst_left, p.burst_left);
  EXPECT_EQ(q.self_ending, p.self_ending);
  EXPECT_EQ(q.ramping, p.ramping);
  EXPECT_EQ(q.released, p.released);
  EXPECT_EQ(q.rng.state(), p.rng.state) << "the player's stream is where its draws left it";
  const std::pair<double, double> fields[] = {{q.freq, p.freq},
                                              {q.tuning, p.tuning},
                                              {q.loss, p.loss},
                                              {q.loss_delay, p.loss_delay},
                                              {q.tilt_coef, p.tilt_coef},
                                              {q.bright, p.bright},
                                              {q.bright_base, p.bright_base},
                                              {q.hp_coef, p.hp_coef},
                                              {q.position_factor, p.position_factor},
                                              {q.direction, p.direction},
                                              {q.dynamic, p.dynamic},
                                              {q.speed, p.speed},
                                              {q.speed_target, p.speed_target},
                                              {q.bite, p.bite},
                                              {q.follow, p.follow},
                                              {q.release_coef, p.release_coef},
                                              {q.release_loss, p.release_loss},
                                              {q.vib_depth, p.vib_depth},
                                              {q.vib_now, p.vib_now},
                                              {q.vib_step, p.vib_step},
                                              {q.vib_scale, p.vib_scale},
                                              {q.vib_phase[0], p.vib_phase[0]},
                                              {q.vib_phase[1], p.vib_phase[1]},
                                              {q.gain_left, p.gain_left},
                                              {q.gain_right, p.gain_right},
                                              {q.level, p.level},
                                              {q.level_target, p.level_target},
                                              {q.held_loss, p.held_loss},
                                              {q.force_factor, p.force_factor},
                                              {q.stroke_period, p.stroke_period},
                                              {q.pulse_amp, p.pulse_amp},
                                              {q.fixed_position, p.fixed_position},
                                              {q.burst_level, p.burst_level},
                                              {q.burst_decay, p.burst_decay},
                                              {q.burst_coef[0], p.burst_coef[0]},
                                              {q.lift_loss, p.lift_loss},
                                              {q.jitter[0], p.jitter[0]},
                                              {q.jitter[1], p.jitter[1]},
                                              {q.tune, p.tune}};
  const char* names[] = {"freq",          "tuning",         "loss",
                         "loss_delay",    "tilt_coef",      "bright",
                         "bright_base",   "hp_coef",        "position_factor",
                         "direction",     "dynamic",        "speed",
                         "speed_target",  "bite",           "follow",
                         "release_coef",  "release_loss",   "vib_depth",
                         "vib_now",       "vib_step",       "vib_scale",
                         "vib_phase cos", "vib_phase sin",  "gain_left",
                         "gain_right",    "level",          "level_target",
                         "held_loss",     "force_factor",   "stroke_period",
                         "pulse_amp",     "fixed_position", "burst_level",
                         "burst_decay",   "burst_coef",     "lift_loss",
                         "jitter speed",  "jitter force",   "tune"};
  // Catches a field added without its name. The order of the two lists still has to be kept the
  // same by hand.
  static_assert(std::size(fields) == std::size(names));
  for (std::size_t i = 0; i < std::size(fields); ++i)
    expect_close(fields[i].first, fields[i].second, rel, names[i]);
  // The start ramp's factor lies within 0.1 % of 1: its float holds its growth to about 1e-4.
  expect_close(q.ramp - 1.0, p.ramp - 1.0, std::max(rel, 3e-4), "ramp");
}

// One frame after the note-on every player holds the set-up the formulas give.
TEST(StringsReference, EveryPlayersSetUpFollowsTheFormulas) {
  for (const Case& c : cases()) {
    for (const uint64_t seed : {1ULL, 987654321ULL}) {
      SCOPED_TRACE(::testing::Message() << c.what << ", seed " << seed);
      StringsEngine engine(c.params, kSampleRate, QualityLevel::Final, seed);
      engine.event_on(0, 0, pack(EventKind::NoteOn(uint8_t(c.key), uint8_t(c.velocity))));
      std::vector<float> l(1), r(1);
      engine.process_piece(l, r);
      std::vector<RefPlayer> ref = reference_players(c, seed);
      const Settings e = settings_of(c.params, seed);
      // The reference has to take one step as well, because the engine has already played a frame
      // by the time it is compared.
      for (RefPlayer& p : ref) step(p, e);
      ASSERT_EQ(engine.active_count(), ref.size());
      for (std::size_t i = 0; i < ref.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "player " << i);
        compare(engine.active_player(i), ref[i], 2e-6);
      }
    }
  }
}

// A soloist bowing, a cellist plucking and a bassist bowing, sample by sample: the string's two
// lines, its loop tuning, its tone filter and the draws of its stream stay with the formulas'.
TEST(StringsReference, APlayersStringFollowsTheFormulas) {
  // (case, frames): the float engine and this double reference part ways once a stick-slip
  // decision falls the other way, after some 0.15 s on a violin and sooner on a low string that
  // takes one step a sample; within that the two agree to float precision.
  for (const auto& [c_index, frames] :
       {std::pair<std::size_t, std::size_t>{0, 4800}, {3, 4800}, {6, 2400}}) {
    // Copied, because the list that cases() returns is gone at the end of this statement.
    const Case c = cases()[c_index];
    SCOPED_TRACE(c.what);
    StringsEngine engine(c.params, kSampleRate, QualityLevel::Final, 1);
    engine.event_on(0, 0, pack(EventKind::NoteOn(uint8_t(c.key), uint8_t(c.velocity))));
    std::vector<float> l(1024), r(1024);
    std::vector<RefPlayer> ref = reference_players(c, 1);
    const Settings e = settings_of(c.params, 1);
    for (std::size_t done = 0; done < frames;) {
      // The engine is fed at most 1024 frames at a time, so 4800 frames go in as four full pieces
      // and one of 704.
      const std::size_t n = std::min<std::size_t>(1024, frames - done);
      engine.process_piece(std::span<float>(l.data(), n), std::span<float>(r.data(), n));
      done += n;
    }
    double peak = 0.0;
    for (std::size_t j = 0; j < frames; ++j) {
      // Every player is stepped for the peak, though only the first is compared below.
      for (RefPlayer& p : ref) peak = std::max(peak, std::fabs(step(p, e)));
    }
    ASSERT_GT(peak, 1e-4) << "the reference player sounds";
    const strings::Player& q = engine.active_player(0);
    const RefPlayer& p = ref[0];
    compare(q, p, 2e-3);
    // A stick-slip decision can fall the other way on a rounding's difference at a single step:
    // the lines are held as a whole (the RMS of their difference), the state that carries the
    // string's pitch and tone sample by sample.
    double line_peak = 0.0, line_power = 0.0, diff_power = 0.0;
    for (std::size_t i = 0; i < 8192; ++i) {
      line_peak = std::max({line_peak, std::fabs(p.a[i]), std::fabs(p.b[i])});
      line_power += p.a[i] * p.a[i] + p.b[i] * p.b[i];
      // Both lines start at index 0 and wrap alike, so equal indices hold the same moment as long
      // as the write positions agree, which is checked below.
      const double da = q.line_a[i] - p.a[i], db = q.line_b[i] - p.b[i];
      diff_power += da * da + db * db;
    }
    EXPECT_GT(line_peak, 0.0);
    EXPECT_LT(std::sqrt(diff_power / line_power), 1e-3) << "the lines' difference against them";
    EXPECT_EQ(q.pos, p.pos);
    // Both filter states follow waves in the lines, so their margin widens with the lines' peak
    // once that exceeds 1.
    expect_close(q.tilt, p.tilt, 2e-3 * std::max(1.0, line_peak), "tilt");
    expect_close(q.bridge, p.bridge, 2e-3 * std::max(1.0, line_peak), "bridge");
  }
}

}  // namespace
}  // namespace melvark
