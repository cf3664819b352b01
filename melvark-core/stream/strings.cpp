// The string section engine, in file order, public face first:
//
//   kSections, fold_key, level_db  the section table, key folding and level corrections
//   body_ir                        each family's body impulse responses
//   StringsEngine()                bodies, player records, equaliser and room, all made here
//   event .. take_room             the engine interface
//   run                            one block or piece: events at their frames, finished players
//                                  and notes dropped, buses through the bodies, mute, equaliser,
//                                  room and output gain
//   apply .. note_on               events: note off, sustain, controllers, and a note on shared
//                                  out among the section's players
//   legato                         a held note gliding to a new key
//   start_player                   a player's whole starting state, from its note and section row
//   render, render_player          expression smoothing; each player's waveguide, sample by sample
//
// Call flow of a block: process or process_piece -> run -> apply -> note_on -> start_player,
// then run -> render -> render_player.
#include "melvark-core/stream/strings.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include "melvark-core/cast.h"
#include "melvark-core/data/strings_levels.h"
#include "melvark-core/signal/dsp.h"
#include "melvark-core/base/fatal.h"
#include "melvark-core/base/params.h"
#include "melvark-core/stream/room.h"
#include "melvark-core/stream/sound_thread.h"
#include "melvark-core/base/portable_math.h"

namespace melvark {
namespace strings {

// Row order matters: `note_on` picks rows by number, from 0 for the highest keys to 4 for the
// lowest.
const std::array<Section, 5> kSections = {{
    {"first violins", -0.62f, 0.22f, 1.0f, 0.9f, 1.0f, 1.2f, 4.0f, 0.7f, 55, 96, 0},
    {"second violins", -0.22f, 0.20f, 1.0f, 0.9f, 1.0f, 1.2f, 4.0f, 0.7f, 55, 96, 0},
    {"violas", 0.18f, 0.18f, 0.85f, 0.9f, 0.92f, 1.0f, 1.5f, 0.8f, 48, 84, 1},
    {"cellos", 0.48f, 0.18f, 0.85f, 0.6f, 0.88f, 0.8f, -1.5f, 1.0f, 36, 72, 2},
    {"basses", 0.70f, 0.14f, 0.7f, 0.25f, 0.8f, 0.7f, -3.5f, 1.0f, 28, 55, 3},
}};

// Moves a key by octaves into the section's range, keeping its note name: with a lowest key of 55,
// key 40 becomes 52, then 64. Each range in the table spans more than an octave, so the second
// loop cannot push a key out at the bottom.
std::uint8_t fold_key(std::uint8_t key, const Section& section) {
  unsigned k = key;
  while (k < section.lowest_key) k += 12;
  while (k > section.highest_key) k -= 12;
  return static_cast<std::uint8_t>(k);
}

// Looks up the correction in dB for one table, family and key. Each index is clamped, so values
// beyond the tables get the nearest entry instead of reading outside.
double level_db(unsigned table, unsigned family, unsigned key) {
  // Must keep the numbering of `level_table`: the `Style` value for 0 to 3, then 4 for a soloist.
  static constexpr std::array<const LevelRows*, 5> kTables = {
      &kArcoLevels, &kPizzicatoLevels, &kTremoloLevels, &kSpiccatoLevels, &kSoloLevels};
  const LevelRows& rows = *kTables[std::min(table, 4u)];
  family = std::min(family, 3u);
  const unsigned first = kLevelFirstKey[family];
  const unsigned last = kLevelLastKey[family];
  // Clamping before the subtraction keeps the unsigned index from wrapping for keys below the
  // first.
  const unsigned i = std::clamp(key, first, last) - first;
  switch (family) {
    case 0:
      return rows.violin[i];
    case 1:
      return rows.viola[i];
    case 2:
      return rows.cello[i];
    default:
      return rows.bass[i];
  }
}

namespace {

constexpr uint64_t kGolden = Rng::kGolden;

// The SplitMix64 finaliser of x, as a uniform in [0, 1) from its top 53 bits.
double unit(uint64_t x) {
  uint64_t z = x;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  // A double holds 53 bits exactly, so the largest result is just under 1 and never rounds up to
  // it.
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

// Draw j of the stream whose state is x, and the normal deviate of draws j..j+3.
double draw(uint64_t x, uint64_t j) { return unit(x + j * kGolden); }
double deviate(uint64_t x, uint64_t j) {
  return (draw(x, j) + draw(x, j + 1) + draw(x, j + 2) + draw(x, j + 3)) * 1.732 - 3.464;
}

// Third-octave body level curves (dB), bands centred at 100 * 2^(k/3) Hz.
constexpr double kBodyCurve[4][22] = {
    {-1.5, -1.6, -2.0, -2.3, -1.8, 1.5, 7.0, 12.1, 14.5, 15.0, 15.0,
     14.8, 14.1, 12.9, 11.4, 9.0, 6.5, 4.5, 2.7, 1.5, 1.3, 1.7},
    {-38.1, -38.6, -35.4, -25.4, -13.1, -6.1, -4.1, -3.4, -3.7, -6.4, -10.9,
     -15.0, -17.2, -17.8, -18.3, -19.6, -21.6, -24.0, -25.9, -26.1, -24.2, -22.1},
    {15.0, 15.0, 14.1, 12.8, 12.6, 12.6, 11.2, 8.8, 6.5, 3.9, 0.4,
     -3.4, -5.9, -6.7, -6.7, -7.4, -8.9, -9.5, -8.1, -4.6, -0.4, 2.6},
    {-4.2, -4.1, -5.2, -8.5, -12.3, -14.3, -15.3, -18.2, -22.7, -25.2, -24.1,
     -21.9, -22.5, -26.0, -29.9, -31.5, -29.8, -26.2, -22.2, -18.6, -15.2, -13.0},
};
// Scales frequencies that `body_ir` states for family 0: the signature modes, the start of the
// dense modes and the low cut.
constexpr double kFamilyScale[4] = {1.0, 0.84, 0.38, 0.24};
constexpr double kBridgeHillHz[4] = {2600, 2100, 1500, 900};

struct SignatureMode {
  double freq, q, level_db;
};
// Frequencies are given before the family scale, and levels are added to those of `body_curve`.
constexpr SignatureMode kSignature[5] = {
    {275, 14, 0}, {405, 28, -7}, {470, 24, 2}, {540, 24, 3}, {700, 26, -2}};

// Interpolates linearly between bands and holds the end values outside them. At 200 Hz, b is 3, so
// the result is exactly entry 3.
double body_curve(unsigned s, double f) {
  const double b = std::min(21.0, std::max(0.0, 3.0 * pmath::log2(f / 100.0)));
  // Stops at 20 so that k + 1 stays inside the 22 entries; at b = 21, t becomes 1 and the last
  // entry is returned.
  const auto k = std::min<std::size_t>(20, static_cast<std::size_t>(std::floor(b)));
  const double t = b - static_cast<double>(k);
  return (1.0 - t) * kBodyCurve[s][k] + t * kBodyCurve[s][k + 1];
}

Partial body_mode(double f, double q, double level_db, double phase) {
  // The amplitude decay rate of a resonance with this q: 275 Hz at q 14 gives about 61.7 per
  // second. The amplitude is multiplied by it because a decaying partial's spectral peak goes as
  // amplitude over rate, so `level_db` sets the peak's height whatever the q.
  const double rate = kPi * f / q;
  return Partial{f, pmath::pow(10.0, level_db / 20.0) * rate / 400.0, rate, 0.0, phase};
}

}  // namespace

// Makes one channel's body response for family s and voicing v; e is 0 for left and 1 for right.
// It lists a few strong named modes and a dense random series above them, sums them into a
// response, cuts the lows and normalises the energy. The draws come from fixed streams, so the
// same arguments give the same body.
std::vector<float> body_ir(unsigned s, double sr, unsigned e, unsigned v) {
  s = std::min(s, 3u);
  const uint64_t su = s, vu = v, eu = e;
  const double F = kFamilyScale[s];
  const double hill = kBridgeHillHz[s];
  // S, and H which continues it, depend on family and voicing alone, so both channels share what
  // is drawn from them. D takes in e as well, so its draws differ between left and right.
  uint64_t S = ((vu << 24) + (su << 8)) ^ 0x9e3779b9cf9d22d3ULL;
  uint64_t D = ((0x9e3779b92e947c14ULL | (su << 8)) ^ (vu << 24)) | ((eu << 16) + 0x10000);
  // Equals the value D has for e = 0, which lets the right channel replay the left channel's phase
  // draws.
  uint64_t P = ((su << 8) + 0x9e3779b92e947c14ULL + 0x10000) ^ (vu << 24);

  std::vector<Partial> modes;
  for (const SignatureMode& m : kSignature) {
    // Each mode reads draws 1 to 13: four each for frequency, q and level, and one for the sign.
    // The step at the end of the loop must match that number.
    const double f = (1.0 + 0.03 * deviate(S, 1)) * F * m.freq;
    if (f < 0.45 * sr) {
      const double q = m.q * std::max(0.5, 1.0 + 0.15 * deviate(S, 5));
      const double level = body_curve(s, f) + m.level_db + 2.0 * deviate(S, 9);
      modes.push_back(body_mode(f, q, level, draw(S, 13) < 0.5 ? kPi : 0.0));
    }
    S += 13 * kGolden;  // consumed whether kept or not, so every rate draws alike
  }

  // Carries on where the signature modes stopped, so the dense modes repeat none of their draws.
  uint64_t H = S;
  const double limit = std::min(0.45 * sr, 12000.0);
  double f = 760.0 * F;
  if (f < limit) {
    for (;;) {
      // A reference, so the advance below moves the chosen stream itself. Modes that start below 4
      // kHz are the same in both channels; higher ones are drawn per channel, which sets the two
      // apart in the treble.
      uint64_t& C = f < 4000.0 ? H : D;
      const double m = std::max(1.0, std::sqrt(f / (1000.0 * F)));
      // Moves up by 0.5 to 1.5 steps of 1/(8m) octave, so about 8m modes fall in an octave, and
      // more as the frequency rises. The exponent is always positive, so f grows and the loop
      // ends.
      const double fn = f * pmath::exp2((draw(C, 1) + 0.5) / (8.0 * m));
      const double q = 35.0 + 25.0 * draw(C, 2);
      // Twice an exponential deviate, whose square root is a Rayleigh amplitude. The floor of 1e-9
      // keeps the logarithm finite when the draw is 0.
      const double r = -2.0 * pmath::log(std::max(draw(C, 3), 1e-9));
      double phase = draw(C, 4) < 0.5 ? kPi : 0.0;
      C += 4 * kGolden;
      const double octave = pmath::log2(fn / hill);
      // Adds a bump of up to 7 dB around the bridge hill and a slope of 12 dB per octave from
      // twice its frequency, then the random amplitude in dB.
      const double level = body_curve(s, fn) + 7.0 * pmath::exp(-2.0 * octave * octave) -
                           (fn > 2.0 * hill ? 12.0 * pmath::log2(fn / (2.0 * hill)) : 0.0) - 6.0 +
                           20.0 * pmath::log10(0.8 * std::sqrt(r));
      // The chance that a mode's phase is drawn anew: 0 up to 1 kHz, 1 from 4 kHz.
      const double w = std::min(1.0, std::max(0.0, (fn - 1000.0) / 3000.0));
      if (e == 0 || fn >= 4000.0) {
        if (w > draw(D, 1)) {
          phase = draw(D, 2) < 0.5 ? kPi : 0.0;
          D += 2 * kGolden;
        } else {
          D += kGolden;
        }
      } else {
        // P repeats the draws the left channel made from D, so the same modes are chosen and a
        // gives the same sign. The draw from D then turns the phase a quarter cycle either way
        // from the left channel's. P must advance by two or one just as D does there, or the
        // channels lose step.
        if (w > draw(P, 1)) {
          const double a = draw(P, 2);
          const double b = draw(D, 1);
          phase = (a < 0.5 ? kPi : 0.0) + (b < 0.5 ? kPi / 2 : -kPi / 2);
          P += 2 * kGolden;
          D += kGolden;
        } else {
          P += kGolden;
        }
      }
      // The last mode may lie beyond `limit`; it is kept as long as it stays clear of the Nyquist
      // frequency.
      if (fn < 0.45 * sr) modes.push_back(body_mode(fn, q, level, phase));
      f = fn;
      if (fn >= limit) break;
    }
  }

  // 0.35 s of response, 16800 samples at 48 kHz.
  const auto n = static_cast<std::size_t>(std::floor(0.35 * sr));
  std::vector<double> ir = dsp::modal_ir_cached(modes, n, sr);

  // Coefficient of a one-pole high-pass at 206.25 Hz times the family scale. The four passes below
  // apply it in series, for a slope of about 24 dB per octave.
  const double c = pmath::exp(-2.0 * kPi * 206.25 * F / sr);
  double x_prev = 0.0, y_prev = 0.0;
  for (int pass = 0; pass < 4; ++pass) {
    for (double& x : ir) {
      const double y = (y_prev + x - x_prev) * c;
      x_prev = x;
      y_prev = y;
      x = y;
    }
  }
  double energy = 0.0;
  for (double x : ir) energy += x * x;
  // Brings the energy to 48000 / sr. A sampled filter with the same gain at twice the rate has
  // half the sum of squares, so the body is equally loud at any rate. An all-zero response keeps
  // its scale instead of dividing by zero.
  const double scale = (energy > 0.0 ? 1.0 / std::sqrt(energy) : 1.0) * std::sqrt(48000.0 / sr);
  std::vector<float> out(ir.size());
  for (std::size_t i = 0; i < ir.size(); ++i) out[i] = static_cast<float>(ir[i] * scale);
  return out;
}

}  // namespace strings

using strings::kSections;
using strings::Note;
using strings::Player;
using strings::PlayerState;
using strings::Section;
using strings::Style;

namespace {

constexpr uint64_t kGolden = Rng::kGolden;
constexpr std::size_t kBlock = kBlockFrames;
constexpr uint64_t kEngineStream = 0x9e3779b9218d6c20ULL;
// Room for every key of every channel held at once, plus notes that only still ring.
constexpr std::size_t kNoteCapacity = strings::kChannels * 128 + strings::kPlayerRecords;
// Events that can queue before a run without the vector having to grow.
constexpr std::size_t kPendingCapacity = 8192;

}  // namespace

StringsEngine::StringsEngine(const Params& given, double sample_rate, QualityLevel /*quality*/,
                             uint64_t seed)
    : sample_rate_(sample_rate), seed_(seed), rng_(Rng::from_state(seed ^ kEngineStream)) {
  const Params params = given.resolved();
  const double sr = sample_rate;
  solo_ = params.value(kStrSolo) >= 0.5;

  // The bodies and the room depend on nothing of one another: they are built side by side on the
  // data-parallel pool, each into a place of its own, so the engine does not depend on how many
  // threads the pool has. On a first start they are computed, not read from the disk cache, and
  // the sound comes the sooner.
  constexpr std::size_t kFamilies = 4, kVoicings = 3;
  static_assert(kFamilies * kVoicings * 2 == strings::kBuses * 2);
  // Optional so that each task can construct its convolvers in place. Bus b fills only entries 2b
  // and 2b + 1, so the tasks need no lock.
  std::array<std::optional<Convolver>, kFamilies * kVoicings * 2> bodies;
  std::optional<Room> room;
  tbb::parallel_invoke(
      [&] {
        tbb::parallel_for(std::size_t{0}, kFamilies * kVoicings, [&](std::size_t bus) {
          // The inverse of the bus number in `start_player`: bus 7 is family 2, voicing 1.
          const auto s = static_cast<unsigned>(bus / kVoicings);
          const auto v = static_cast<unsigned>(bus % kVoicings);
          const std::vector<float> left = strings::body_ir(s, sr, 0, v);
          std::vector<float> right = strings::body_ir(s, sr, 1, v);
          if (solo_) {
            // The soloist sounds from the middle with little spread.
            const std::size_t n = std::min(left.size(), right.size());
            right.resize(n);
            double e_left = 0.0, e_right = 0.0;
            for (std::size_t i = 0; i < left.size(); ++i) e_left += double(left[i]) * left[i];
            for (std::size_t i = 0; i < n; ++i) {
              // 0.81 and 0.1936 sum to about 1, so the energy hardly changes when the two
              // responses are unrelated, while the right channel becomes mostly the left one.
              right[i] = static_cast<float>(0.9 * left[i] + 0.44 * right[i]);
              e_right += double(right[i]) * right[i];
            }
            // Matches the right channel's energy to the left's, so that the soloist does not lean
            // to one side. The floor avoids a division by zero.
            const double scale = std::sqrt(e_left / std::max(e_right, 1e-30));
            for (float& x : right) x = static_cast<float>(x * scale);
          }
          bodies[2 * bus].emplace(left, kBlock);
          bodies[2 * bus + 1].emplace(right, kBlock);
        });
      },
      [&] { room = Room::from_params(params, sr, seed); });
  bodies_.reserve(bodies.size());
  // `parallel_invoke` returns only when both branches are done, so each entry is filled by now.
  for (std::optional<Convolver>& body : bodies) bodies_.push_back(std::move(*body));

  const double gain_db = params.output_gain_db();
  players_ = static_cast<float>(params.value(kStrPlayers));
  detune_ = static_cast<float>(params.value(kStrDetune));
  timing_s_ = static_cast<float>(params.value(kStrTiming) / 1000.0);
  vibrato_ = static_cast<float>(params.value(kStrVibrato));
  vibrato_rate_ = static_cast<float>(params.value(kStrVibratoRate));
  force_ = static_cast<float>(params.value(kStrForce));
  position_ = static_cast<float>(params.value(kStrPosition));
  attack_ = static_cast<float>(params.value(kStrAttack));
  release_ = static_cast<float>(params.value(kStrRelease));
  noise_ = static_cast<float>(params.value(kStrNoise));
  mute_ = static_cast<float>(params.value(kStrMute));
  tremolo_rate_ = static_cast<float>(params.value(kStrTremoloRate));
  // The power of 48000 / sr keeps the filter's cut-off in hertz fixed. A brightness of 0.5 gives
  // 0.55 at 48 kHz and about 0.742 at 96 kHz, both near 4567 Hz.
  bright_loss_ = static_cast<float>(pmath::pow(0.75 - 0.4 * params.value(kStrBright), 48000.0 / sr));
  const double dynamics = params.value(kDynamics);
  // A dynamics value of zero or less falls back on the general range. The line below takes 4 dB
  // off and keeps at least 6: 30 gives 26, 8 gives 6.
  const double range = dynamics > 0.0 ? dynamics : params.value(kDynamicRange);
  dyn_range_ = static_cast<float>(std::max(range - 4.0, 6.0));
  const long style = std::lround(params.value(kStrStyle));
  // A value outside the four styles falls back to arco, so the cast yields a style the switches
  // know.
  style_ = style >= 0 && style <= 3 ? static_cast<Style>(style) : Style::Arco;
  // Modes as `note_on` reads them: 0 chooses among all rows by key, 1 to 5 fix the row one below
  // the mode, 10 chooses between rows 3 and 4, and 11 among rows 0 to 2.
  switch (std::lround(params.value(kStrSection))) {
    case 1: section_mode_ = 1; break;
    case 2: section_mode_ = 3; break;
    case 3: section_mode_ = 4; break;
    case 4: section_mode_ = 5; break;
    case 5: section_mode_ = 10; break;
    case 6: section_mode_ = 11; break;
    default: section_mode_ = 0; break;
  }

  // Every record is made here; the sound thread only reuses them.
  records_.resize(strings::kPlayerRecords);
  pool_.reserve(strings::kPlayerRecords);
  // Pushed in reverse so that record 0 is at the back and is taken first.
  for (std::size_t i = strings::kPlayerRecords; i-- > 0;) pool_.push_back(static_cast<uint16_t>(i));
  active_.reserve(strings::kPlayerRecords);
  notes_.reserve(kNoteCapacity);
  chord_.reserve(kNoteCapacity);
  pending_.reserve(kPendingCapacity);
  applying_.reserve(kPendingCapacity);

  for (auto& bus : buses_) bus.assign(kBlock, 0.0f);
  scratch_left_.assign(kBlock, 0.0f);
  scratch_right_.assign(kBlock, 0.0f);
  expr_frames_.assign(strings::kChannels * kBlock, 1.0f);
  expr_target_.fill(1.0f);
  expr_smooth_.fill(1.0f);

  eq_ = Eq::from_params(params, sr);
  if (room) room_ = std::make_shared<Room>(std::move(*room));
  room_key_ = room::key(params, sr, seed);

  // One-pole coefficient for 2 kHz, used by both stages of the mute filter in `run`.
  mute_coef_ = static_cast<float>(pmath::exp(-kTwoPi * 2000.0 / sr));
  out_gain_ = static_cast<float>(pmath::pow(10.0, gain_db / 20.0) * 0.08);
}

StringsEngine::~StringsEngine() = default;

void StringsEngine::event(uint32_t offset, uint64_t packed) { event_on(offset, 0, packed); }

void StringsEngine::event_on(uint32_t offset, uint8_t channel, uint64_t packed) {
  // Offsets past the block are moved to its last frame. The event waits here until the next run,
  // which limits the offset again if the piece is shorter.
  pending_.push_back(Pending{std::min<uint64_t>(offset, kBlock - 1), channel, packed});
}

void StringsEngine::process(std::span<float> left, std::span<float> right) {
  if (left.size() < kBlock || right.size() < kBlock) fatal("strings: block buffer too short");
  run(left.data(), right.data(), kBlock, false);
}

void StringsEngine::process_piece(std::span<float> left, std::span<float> right) {
  if (left.empty()) return;  // the queued events wait for a piece that has frames
  // At most one block is rendered per call; frames past it stay as they were.
  const std::size_t n = std::min(left.size(), kBlock);
  if (right.size() < n) fatal("strings: right buffer shorter than the piece");
  run(left.data(), right.data(), n, true);
}

// The bodies and the room go on sounding after the last player has gone, so all three have to be
// finished.
bool StringsEngine::idle() const {
  if (!active_.empty()) return false;
  for (const Convolver& c : bodies_) {
    if (c.busy()) return false;
  }
  return room_ == nullptr || !room_->busy();
}

// Hands over the room together with the output gain, which comes after the room in the chain. From
// then on `run` leaves out both, so whoever takes them must apply them. The flag is set even when
// there is no room, since the gain moves all the same.
std::optional<TakenRoom> StringsEngine::take_room() {
  room_taken_ = true;
  return TakenRoom{room_key_, std::move(room_), out_gain_};
}

// Renders n frames, at most a block. Players add into the buses between events, then each bus
// passes through its pair of body convolvers and the sum goes through mute, equaliser, room and
// gain.
void StringsEngine::run(float* left, float* right, std::size_t n, bool piece) {
  // Decaying strings and filters sink into the denormal range, where arithmetic can be very slow.
  DenormalsOff denormals_off;

  for (auto& bus : buses_) std::fill_n(bus.data(), n, 0.0f);

  // Equal offsets keep their order of arrival. The list is short and mostly in order already,
  // and an insertion sort needs no scratch memory.
  std::swap(pending_, applying_);
  for (std::size_t i = 1; i < applying_.size(); ++i) {
    const Pending e = applying_[i];
    std::size_t j = i;
    while (j > 0 && applying_[j - 1].offset > e.offset) {
      applying_[j] = applying_[j - 1];
      --j;
    }
    applying_[j] = e;
  }

  std::size_t p = 0;
  // Splits the rendering at the events: with events at 100 and 300 in a block of 1024, it renders
  // 0 to 100, 100 to 300 and 300 to 1024, applying each event between the parts.
  for (const Pending& e : applying_) {
    // An event queued for a frame beyond a short piece takes effect on its last frame.
    const std::size_t offset = std::min<std::size_t>(e.offset, n - 1);
    if (offset > p) {
      render(p, offset);
      p = offset;
    }
    // The event's frame counted from the engine's start, which `note_on` compares with the start
    // of earlier notes.
    now_ = rendered_ + offset;
    apply(e.channel, e.packed);
  }
  // Clearing keeps the capacity, which the next swap hands back to `pending_`.
  applying_.clear();
  render(p, n);
  rendered_ += n;

  const double four_seconds = 4.0 * sample_rate_;
  for (std::size_t i = 0; i < active_.size();) {
    const Player& pl = records_[active_[i]];
    // A fade below a thousandth is under -60 dB.
    const bool faded = pl.stolen && pl.fade < 0.001f;
    const bool ended = (pl.released || (pl.self_ending && pl.pulse_left == 0)) &&
                       static_cast<double>(pl.since_release) > four_seconds;
    if (faded || ended) {
      // The index stays put, because the removal moves the last player into this place.
      remove_active(i);
    } else {
      ++i;
    }
  }
  // Runs after the players are removed, so a note goes in the same call as its last player. A held
  // or pedalled note stays even without players, so that its note off still finds it.
  std::erase_if(notes_, [this](const Note& note) {
    return !note.held && !note.sustained && !note_has_players(note.id);
  });

  std::fill_n(left, n, 0.0f);
  std::fill_n(right, n, 0.0f);
  // Every body runs in each call, even with a silent bus, since its response may still be ringing.
  for (std::size_t k = 0; k < strings::kBuses; ++k) {
    const std::span<const float> in_left(buses_[2 * k].data(), n);
    const std::span<const float> in_right(buses_[2 * k + 1].data(), n);
    const std::span<float> out_left(scratch_left_.data(), n);
    const std::span<float> out_right(scratch_right_.data(), n);
    if (piece) {
      bodies_[2 * k].process_chunk(in_left, out_left);
      bodies_[2 * k + 1].process_chunk(in_right, out_right);
    } else {
      bodies_[2 * k].process(in_left, out_left);
      bodies_[2 * k + 1].process(in_right, out_right);
    }
    for (std::size_t j = 0; j < n; ++j) {
      left[j] += scratch_left_[j];
      right[j] += scratch_right_[j];
    }
  }

  // Two one-pole low-passes in series per channel. The signal moves towards their output by up to
  // 80 % and gets up to 35 % quieter: at full mute, a fifth of the dry sound plus four fifths of
  // the dark one, times 0.65.
  if (mute_ > 0.0f) {
    const float a = 1.0f - mute_coef_;
    float* channels[2] = {left, right};
    for (std::size_t ch = 0; ch < 2; ++ch) {
      float s1 = mute_state_[2 * ch];
      float s2 = mute_state_[2 * ch + 1];
      float* x = channels[ch];
      for (std::size_t j = 0; j < n; ++j) {
        s1 += (x[j] - s1) * a;
        s2 += (s1 - s2) * a;
        x[j] = (x[j] + (s2 - x[j]) * 0.8f * mute_) * (1.0f - 0.35f * mute_);
      }
      mute_state_[2 * ch] = s1;
      mute_state_[2 * ch + 1] = s2;
    }
  }

  if (eq_) eq_->process(std::span<float>(left, n), std::span<float>(right, n));
  if (room_) room_->run(std::span<float>(left, n), std::span<float>(right, n), piece);
  // Once the room is taken, the gain belongs to its new owner and must not be applied twice.
  if (!room_taken_) {
    for (std::size_t j = 0; j < n; ++j) {
      left[j] *= out_gain_;
      right[j] *= out_gain_;
    }
  }
}

void StringsEngine::apply(uint8_t channel, uint64_t packed) {
  const PackedEvent e = decode(packed);
  switch (e.kind) {
    case EventKind::Kind::NoteOn:
      // By MIDI convention, a note on with velocity 0 is a note off.
      if (e.velocity() == 0) {
        note_off(channel, e.key());
      } else {
        note_on(channel, e.key(), e.velocity());
      }
      break;
    case EventKind::Kind::NoteOff:
      note_off(channel, e.key());
      break;
    case EventKind::Kind::Sustain:
      sustain(channel, e.pedal());
      break;
    case EventKind::Kind::Control:
      controller(channel, e.controller(), e.controller_value());
      break;
    default:
      break;  // sostenuto, soft pedal and channel level do not reach the string section
  }
}

// Only marks the players; `render_player` does the dying away. Callers clear the note's own flags.
void StringsEngine::release_note(uint64_t id) {
  for (uint16_t r : active_) {
    if (records_[r].note_id == id) records_[r].released = true;
  }
}

bool StringsEngine::note_has_players(uint64_t id) const {
  for (uint16_t r : active_) {
    if (records_[r].note_id == id) return true;
  }
  return false;
}

unsigned StringsEngine::level_table() const {
  // A soloist uses one table whatever the style.
  return solo_ ? 4u : static_cast<unsigned>(style_);
}

// Fills the gap with the last entry, so removal costs the same anywhere but changes the order of
// `active_`. The record number goes back to the pool.
void StringsEngine::remove_active(std::size_t i) {
  pool_.push_back(active_[i]);
  active_[i] = active_.back();
  active_.pop_back();
}

// Takes a free record if there is one, otherwise ends a sounding player at once. It gives none
// only when no player is fading and no pedalled note has one.
std::optional<uint16_t> StringsEngine::take_record() {
  if (!pool_.empty()) {
    const uint16_t r = pool_.back();
    pool_.pop_back();
    return r;
  }
  // Every record sounds: cut short the quietest of those already fading out.
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < active_.size(); ++i) {
    const Player& pl = records_[active_[i]];
    if (pl.stolen && (!best || pl.fade < records_[active_[*best]].fade)) best = i;
  }
  // None fades: the pedal holds every record. A new note is not left silent for want of one (the
  // sound thread makes none): a player of the oldest note the pedal alone still holds stops, one
  // among many. Players of keys held down are never taken.
  for (auto n = notes_.begin(); !best && n != notes_.end(); ++n) {
    if (!n->sustained) continue;
    for (std::size_t i = 0; i < active_.size(); ++i) {
      if (records_[active_[i]].note_id == n->id) {
        best = i;
        break;
      }
    }
  }
  if (!best) return std::nullopt;
  const uint16_t r = active_[*best];
  // Removal puts the record on top of the pool; the pop takes it off again, so that it is not
  // handed out twice.
  remove_active(*best);
  pool_.pop_back();
  return r;
}

void StringsEngine::note_off(uint8_t channel, uint8_t key) {
  const bool pedal = sustain_[channel & 0x0F];
  for (Note& note : notes_) {
    // Compares the key that sounds now. After a legato step the note carries the new key, so
    // letting go of the old one matches nothing and the note plays on.
    if (note.channel != channel || note.key != key || !note.held) continue;
    note.held = false;
    if (pedal) {
      note.sustained = true;
    } else {
      release_note(note.id);
    }
  }
}

void StringsEngine::sustain(uint8_t channel, uint8_t value) {
  // Values from 64 count as down. Pressing the pedal does not bring back notes already released.
  const bool down = value >= 64;
  sustain_[channel & 0x0F] = down;
  if (down) return;
  for (Note& note : notes_) {
    // A sustained note's key is already up, so lifting the pedal ends it; notes whose keys are
    // down play on.
    if (note.channel != channel || !note.sustained) continue;
    note.sustained = false;
    release_note(note.id);
  }
}

void StringsEngine::controller(uint8_t channel, uint8_t number, uint8_t value) {
  const float w = static_cast<float>(value) / 127.0f;
  if (number == 1) {
    // Remembered per channel, so that later notes take their dynamic from here instead of from
    // their velocity.
    cc1_[channel & 0x0F] = w;
    // The same curve as in `start_player`: full wheel gives 0.4, and a wheel at zero with a 26 dB
    // range gives about 0.02.
    const float target = 0.4f * pmath::pow(10.0f, -dyn_range_ * (1.0f - w) / 20.0f);
    for (const Note& note : notes_) {
      if (note.channel != channel) continue;
      for (uint16_t r : active_) {
        Player& pl = records_[r];
        if (pl.note_id != note.id) continue;
        pl.dynamic = w;
        pl.bright = pl.bright_base * (0.35f + 0.65f * w);
        // A plucked string keeps its bow at rest, so that it still dies away by itself.
        if (!pl.self_ending) pl.speed_target = target;
      }
    }
  } else if (number == 11) {
    // Squared, so that the middle of the controller is soft: 64 gives about 0.25. `render` smooths
    // the way there.
    expr_target_[channel & 0x0F] = w * w;
  }
}

// Starts a note or bends a held one to the new key. It first releases a note already on this key,
// then tries legato, and otherwise picks a section, shares its players among the chord, fades
// released players past the cap and starts the new ones.
void StringsEngine::note_on(uint8_t channel, uint8_t key, uint8_t velocity) {
  const uint64_t now = now_;
  bool retriggered = false;
  for (Note& note : notes_) {
    if (note.channel != channel || note.key != key || !(note.held || note.sustained)) continue;
    note.held = false;
    note.sustained = false;
    // Striking a sounding key again ends the old note and also rules out legato, so the note gets
    // a fresh attack.
    release_note(note.id);
    retriggered = true;
  }

  // Notes within 30 ms of one another, 1440 frames at 48 kHz, count as a chord.
  const auto window = static_cast<uint64_t>(0.03 * sample_rate_);

  if (!retriggered && (style_ == Style::Arco || style_ == Style::Tremolo)) {
    bool recent = false;
    std::size_t held = 0, candidates = 0;
    Note* nearest = nullptr;
    int nearest_distance = 0;
    for (Note& note : notes_) {
      if (note.channel != channel || !note.held) continue;
      // A note that already moved on this very frame is taken: when two held notes change to two
      // new keys at once, each new key gets a note of its own.
      const bool stepped_now = note.legato_at == now;
      // A held note this young means that a chord is being struck, so the new key joins it rather
      // than bending it.
      if (!stepped_now && now - note.start < window) recent = true;
      ++held;
      if (note.key == key || stepped_now) continue;
      // With rows chosen by key, a section that cannot reach down to the new key is no candidate,
      // since folding would put the note an octave too high.
      if (section_mode_ == 0 && kSections[note.section].lowest_key > key) continue;
      ++candidates;
      const int distance = std::abs(int(note.key) - int(key));
      // The strict comparison keeps the earlier note in the list when two are equally far.
      if (!nearest || distance < nearest_distance) {
        nearest = &note;
        nearest_distance = distance;
      }
    }
    if (!recent && nearest) {
      // A single held note glides over any distance; with several held, only a step of up to 19
      // semitones does.
      const bool lone = candidates == 1 && held == 1;
      if (lone || nearest_distance <= 19) {
        legato(*nearest, key);
        // No new note or player is made: the held note goes on under its own id.
        return;
      }
    }
  }

  unsigned row;
  switch (section_mode_) {
    case 0:
      row = key >= 69 ? 0 : key >= 60 ? 1 : key >= 48 ? 2 : key >= 36 ? 3 : 4;
      break;
    case 10:
      row = key >= 36 ? 3 : 4;
      break;
    case 11:
      row = key >= 69 ? 0 : key >= 60 ? 1 : 2;
      break;
    default:
      // Mode 3 is row 2, and so on. The cap keeps the index inside the table.
      row = std::min<unsigned>(section_mode_ - 1u, 4u);
      break;
  }
  const Section& section = kSections[row];
  const uint8_t folded = strings::fold_key(key, section);
  const uint64_t id = next_id_++;
  // Stores the key as played, which note off must match; the players get the folded one.
  notes_.push_back(Note{std::nullopt, id, now, row, true, false, channel, key});

  unsigned count = 1;
  if (!solo_) {
    // Even a small player setting leaves at least one player.
    count = static_cast<unsigned>(std::max(1L, std::lround(players_ * section.players)));
    // The other notes of a chord share the section with this one.
    chord_.clear();
    for (const Note& note : notes_) {
      if (note.id != id && note.held && now - note.start < window) chord_.push_back(note.id);
    }
    auto in_chord = [this](uint64_t note_id) {
      return std::find(chord_.begin(), chord_.end(), note_id) != chord_.end();
    };
    std::size_t busy = 0;
    for (uint16_t r : active_) {
      const Player& pl = records_[r];
      // Counts players still bowing notes outside the chord; they are not available to it.
      if (!pl.released && !pl.stolen && !in_chord(pl.note_id)) ++busy;
    }
    // Tested first, because the unsigned difference would wrap.
    const std::size_t free =
        busy >= strings::kSectionPlayers ? 0 : strings::kSectionPlayers - busy;
    // Each note of the chord gets an equal part of the free players, but at least two: with 16
    // free and two other chord notes, 16 / 3 gives 5.
    const std::size_t share = std::max<std::size_t>(2, free / (chord_.size() + 1));
    count = static_cast<unsigned>(std::min<std::size_t>(count, share));
    // A fade with a time constant of 7 ms, short but without a click.
    const float fast_fade = static_cast<float>(pmath::exp(-1.0 / (0.007 * sample_rate_)));
    for (uint64_t other : chord_) {
      std::size_t live = 0;
      for (uint16_t r : active_) {
        const Player& pl = records_[r];
        if (pl.note_id == other && !pl.released && !pl.stolen) ++live;
      }
      if (live <= share) continue;
      // Players add up in power, so fewer of them must each be louder by the root of the ratio:
      // going from 8 to 4 lifts the rest by about 1.41.
      const float lift = std::sqrt(static_cast<float>(live) / static_cast<float>(share));
      std::size_t kept = 0;
      for (uint16_t r : active_) {
        Player& pl = records_[r];
        if (pl.note_id != other || pl.released || pl.stolen) continue;
        if (kept < share) {
          // Level and target rise together, or the level would drift back to the old target.
          pl.level *= lift;
          pl.level_target *= lift;
          ++kept;
        } else {
          pl.stolen = true;
          pl.fade_coef = fast_fade;
        }
      }
    }
  }

  // Cap of sounding players: released players fade out to make room, the longest released first.
  // A player whose key or pedal still holds its note is never cut: past the cap a note still
  // gets its count, and only the records' end (kPlayerRecords) can leave a player out.
  {
    const float fast_fade = static_cast<float>(pmath::exp(-1.0 / (0.007 * sample_rate_)));
    std::size_t not_stolen = 0;
    for (uint16_t r : active_) not_stolen += records_[r].stolen ? 0 : 1;
    while (count + not_stolen > strings::kMaxPlayers) {
      Player* oldest = nullptr;
      for (uint16_t r : active_) {
        Player& pl = records_[r];
        if (!pl.released || pl.stolen) continue;
        // Among equally long released players, the last one in the list is taken.
        if (!oldest || pl.since_release >= oldest->since_release) oldest = &pl;
      }
      // Nobody released is left to fade, so the cap gives way.
      if (!oldest) break;
      oldest->stolen = true;
      oldest->fade_coef = fast_fade;
      --not_stolen;
    }
  }

  const std::optional<float> cc1 = cc1_[channel & 0x0F];
  // Once the channel has sent controller 1, it sets the dynamic; velocity still shapes the attack.
  const float dynamic = cc1 ? *cc1 : static_cast<float>(velocity) / 127.0f;
  const uint64_t z = rng_.next();
  for (unsigned i = 0; i < count; ++i) {
    // One draw per note picks the first voicing and the players then take the three in turn, so a
    // section spreads evenly over them.
    const unsigned variant = solo_ ? 0u : static_cast<unsigned>((z + i) % 3);
    start_player(id, channel, folded, velocity, dynamic, row, i, count, variant);
  }
}

// Bends a sounding note to a new key. The id stays, so the same players go on without a new
// attack, each gliding at its own pace while `render_player` moves pitch and level to the targets
// set here.
void StringsEngine::legato(Note& note, uint8_t key) {
  const Section& section = kSections[note.section];
  const uint8_t old_folded = strings::fold_key(note.key, section);
  const uint8_t new_folded = strings::fold_key(key, section);
  note.key = key;
  // A fresh start makes this note count as recent for the chord test.
  note.start = now_;
  note.legato_at = now_;
  const unsigned table = level_table();
  const float ratio = static_cast<float>(
      pmath::pow(10.0, (strings::level_db(table, section.family, new_folded) -
                      strings::level_db(table, section.family, old_folded)) / 20.0));
  // Equal temperament from key 69 at 440 Hz: key 81 gives 880.
  const auto freq = static_cast<float>(440.0 * pmath::exp2((new_folded - 69.0) / 12.0));
  for (uint16_t r : active_) {
    Player& pl = records_[r];
    if (pl.note_id != note.id) continue;
    pl.freq_target = freq;
    // Multiplying keeps the player's own level draw and its share of the section.
    pl.level_target *= ratio;
    const double u = pl.rng.uniform();
    // A time constant of 15 to 45 ms, drawn per player so that they do not slide as one.
    pl.glide = static_cast<float>(1.0 - pmath::exp(-1.0 / ((0.015 + 0.03 * u) * sample_rate_)));
  }
}

namespace strings {
namespace {

// Loss coefficient of a one-pole bridge filter with cut-off `cutoff_hz` at the string rate.
double loss_coefficient(double cutoff_hz, double sample_rate, double oversample) {
  const double string_rate = sample_rate * oversample;
  // The cut-off is held to 0.45 of the string rate, below its Nyquist frequency.
  return pmath::exp(-kTwoPi * std::min(0.45 * string_rate, cutoff_hz) / string_rate);
}

// Phase delay in string steps of the loss filter with coefficient c at frequency f.
double loss_phase_delay(double c, double f, double sample_rate, double oversample) {
  const double w = kTwoPi * f / (sample_rate * oversample);
  // The angle is the phase lag of the filter (1 - c) / (1 - c z^-1) at w, and dividing by w turns
  // it into steps. `render_player` takes this off the loop length, or the filter would flatten the
  // pitch. f must not be zero.
  return pmath::atan2(c * pmath::sin(w), 1.0 - c * pmath::cos(w)) / w;
}

}  // namespace
}  // namespace strings

namespace {

uint32_t frames(double x) { return saturate_cast<uint32_t>(std::floor(x)); }

}  // namespace

// Fills a record with all that `render_player` needs. Random values are read by fixed draw
// numbers, not in running order, so a new draw must take an unused number or the others change.
void StringsEngine::start_player(uint64_t note_id, uint8_t channel, uint8_t key, uint8_t velocity,
                                 float dynamic, unsigned row, unsigned index, unsigned count,
                                 unsigned variant) {
  const std::optional<uint16_t> record = take_record();
  if (!record) return;  // every record sounds and none is fading: the player is left out
  Player& p = records_[*record];
  // Assigns the state part alone, which resets it cheaply; the long delay lines outside it keep
  // old samples until step 1 clears what matters.
  static_cast<PlayerState&>(p) = PlayerState{};

  const Section& R = kSections[row];
  const double sr = sample_rate_;
  const double k = key;
  const double f = 440.0 * pmath::exp2((k - 69.0) / 12.0);
  const double vel = velocity / 127.0;
  const double d = dynamic;

  // The player's own stream; the set-up reads fixed draws of it.
  const uint64_t s =
      rng_.next() ^ (note_id * kGolden) ^ (uint64_t{index} << 40) ^ seed_ ^ kGolden;
  auto us = [s](uint64_t j) { return strings::unit(s + j * kGolden); };
  auto gs = [&us](uint64_t j) { return (us(j) + us(j + 1) + us(j + 2) + us(j + 3)) * 1.732 - 3.464; };
  const bool first_of_section = !solo_ && index == 0;
  // `gs(1)` and `gs(5)` use draws 1 to 8 of s. Other players read one more, the entry delay
  // `ub(0)`; the first of a section comes in at once and skips it.
  const uint64_t b = s + (first_of_section ? 8 : 9) * kGolden;
  auto ub = [b](uint64_t j) { return strings::unit(b + j * kGolden); };
  auto gb = [&ub](uint64_t j) { return (ub(j) + ub(j + 1) + ub(j + 2) + ub(j + 3)) * 1.732 - 3.464; };

  const double bow_speed = 0.4 * pmath::pow(10.0, -dyn_range_ * (1.0 - d) / 20.0);
  // Turns the stored coefficient back into a cut-off in hertz.
  const double bright_hz = -pmath::log(double(bright_loss_)) * sr / kTwoPi;
  // String steps per output sample. Rounding up keeps at least 160 steps in a period, or 480 for a
  // soloist, until the limit is reached: 440 Hz at 48 kHz takes 2 steps in a section and 5 solo.
  unsigned n = solo_ ? std::min(24u, static_cast<unsigned>(std::ceil(480.0 * f / sr)))
                     : std::min(8u, static_cast<unsigned>(std::ceil(160.0 * f / sr)));
  n = std::max(n, 1u);
  const double N = n;
  // Below about 326 Hz the cut-off falls in step with the pitch, at 14 times f for a brightness of
  // 4570 Hz. It never goes under 6 f, so the lower harmonics survive.
  const double bowed_cutoff = std::max(std::min(bright_hz, 14.0 * f * bright_hz / 4570.0), 6.0 * f);
  const double plucked_cutoff =
      std::min(4.0 * bright_hz, 80.0 * f * pmath::pow(std::min(2.0, std::max(f / 130.8, 1.0)), 0.27) *
                                    bright_hz / 4570.0);
  // Harder notes speak sooner: velocity 0.6 leaves the time as set, 1.0 makes it a quarter and 0.2
  // four times as long.
  const double attack_s = attack_ * R.attack * pmath::exp2(5.0 * (0.6 - vel));
  const double bite = solo_ ? 0.0 : 0.6 * vel * vel * pmath::pow(std::min(f / 262.0, 1.0), 3.0);
  const double touch = 0.85 * vel * vel + 0.15;
  // Together m1 and m2 mark a middle register: their product is 1 from key 50 to 68 and falls to 0
  // at 44 and 74.
  const double m1 = std::clamp((74.0 - k) / 6.0, 0.0, 1.0);
  const double m2 = std::clamp((k - 44.0) / 6.0, 0.0, 1.0);
  // Starts 18 semitones above the section's lowest key and takes up to 40 % off the bow force over
  // the next 18.
  const double t_force = std::clamp((k - R.lowest_key - 18.0) / 18.0, 0.0, 1.0);
  const double force_factor = R.force * (1.0 - 0.4 * t_force);

  // 1. Only the part of the lines this note reads first is cleared.
  const std::size_t used = frames(3.0 * sr * N / f) + 16;
  // Writing starts at position 0 and reads look back, so the first reads wrap to the end of the
  // lines. Three periods and a margin are cleared there: 670 samples for 440 Hz at 48 kHz with two
  // steps.
  const std::size_t clear = std::min(used, strings::kLineLength);
  std::fill(p.line_a.end() - clear, p.line_a.end(), 0.0f);
  std::fill(p.line_b.end() - clear, p.line_b.end(), 0.0f);
  p.pos = 0;
  p.note_id = note_id;
  p.channel = channel & 0x0F;
  // Must agree with the order in which the constructor builds the bodies.
  p.bus = 3 * R.family + variant;

  // 2. Pitch.
  p.freq = p.freq_target = static_cast<float>(f);
  p.glide = 0.0f;
  // In cents, as `render_player` adds it to the vibrato before turning both into a pitch ratio.
  p.tuning = static_cast<float>(solo_ ? std::clamp(gs(1), -1.5, 1.5) * 1.5
                                      : std::clamp(gs(1), -2.5, 2.5) * detune_);

  // 3. String rate and bridge loss.
  p.oversample = n;
  const double loss = strings::loss_coefficient(bowed_cutoff, sr, N);
  p.loss = static_cast<float>(loss);
  p.loss_delay = static_cast<float>(strings::loss_phase_delay(loss, f, sr, N));
  if (n > 1) {
    // Four sections of an 8th-order Butterworth low-pass at 0.42 of the output rate.
    static constexpr double kQ[4] = {1.0196, 1.2026, 1.8, 5.1258};
    const double w0 = kTwoPi * 0.42 / N;
    for (std::size_t i = 0; i < 4; ++i) {
      // `kQ` holds twice the Q of each section, so the usual factor of 2 in alpha is already in
      // it.
      const double alpha = pmath::sin(w0) / kQ[i];
      const double a0 = 1.0 + alpha;
      const double cw = pmath::cos(w0);
      auto& q = p.decim[i];
      q.b0 = q.b2 = static_cast<float>((1.0 - cw) / (2.0 * a0));
      q.b1 = static_cast<float>((1.0 - cw) / a0);
      q.a1 = static_cast<float>(-2.0 * cw / a0);
      q.a2 = static_cast<float>((1.0 - alpha) / a0);
      q.s1 = q.s2 = 0.0f;
    }
  }

  // 4. Tone.
  p.tilt_coef = static_cast<float>(1.0 - pmath::exp(-kTwoPi * 1500.0 / sr));
  p.bright = static_cast<float>(0.35 + 0.65 * d);
  p.bright_base = 1.0f;
  p.hp_coef = 0.0f;

  // 5. Bow position.
  p.position_factor = static_cast<float>(1.0 + 0.1 * std::clamp(gs(5), -2.0, 2.0));

  // 6. Entry: the first player of a section on the note's frame, the others spread after it.
  if (solo_) {
    p.delay = frames(ub(0) * 0.015 * sr);
  } else if (index > 0) {
    p.delay = frames(ub(0) * timing_s_ * sr);
  }

  // 7. Bow.
  p.direction = ub(1) < 0.5 ? 1.0f : -1.0f;
  p.dynamic = static_cast<float>(d);
  p.speed = static_cast<float>(0.03 * bow_speed);
  p.speed_target = static_cast<float>(bow_speed);
  p.ramping = true;
  p.bite = static_cast<float>(bite);
  // After the attack, speed changes follow with a time constant of 30 ms.
  p.follow = static_cast<float>(1.0 - pmath::exp(-1.0 / (0.03 * sr)));

  // 8. Vibrato and the first bow change.
  const double phi = kTwoPi * ub(14);
  // Vibrato is a point turning on the unit circle, so each sample needs four products instead of a
  // sine. A random start keeps the players out of step.
  p.vib_phase = {static_cast<float>(pmath::cos(phi)), static_cast<float>(pmath::sin(phi))};
  p.vib_depth = static_cast<float>((0.6 + 0.8 * ub(15)) * vibrato_ * 16.0 * R.vib_depth *
                                   (solo_ ? strings::kSoloistVibrato : 1.0));
  p.vib_wait = frames((0.12 + 0.3 * ub(16)) * sr);
  // The first bow change comes after 2 to 5.5 s.
  p.stroke_wait = frames((2.0 + 3.5 * ub(17)) * sr);

  // 9. Place and the player's own factors.
  double centre = 0.0, spread = 0.5;
  if (solo_) {
    // With several sections a player sits around its section's place; a section on its own spreads
    // about the centre, and a soloist stands in the middle.
    spread = 0.0;
  } else if (section_mode_ == 0 || section_mode_ == 10 || section_mode_ == 11) {
    centre = R.pan;
    spread = R.spread;
  }
  const double pan = std::clamp(centre + spread * (2.0 * ub(18) - 1.0), -1.0, 1.0);
  const double rate = std::clamp(1.0 + 0.08 * gb(10), 0.8, 1.2);
  const double rel = std::clamp(1.0 + 0.3 * gb(6), 0.5, 1.6);
  const double att = std::clamp(1.0 + 0.25 * gb(2), 0.5, 1.6);

  // 10. The bow comes up from 3 % to full speed in t seconds.
  const double t = std::max(1.37 * std::max(0.004, att * attack_s), std::min(24.0 / f, 0.3));
  // 3.506558 is the natural logarithm of 1 / 0.03, so this factor reaches full speed after t * sr
  // samples. t allows low notes up to 24 periods to settle, with that allowance capped at 0.3 s.
  p.ramp = static_cast<float>(pmath::exp(3.506558 / (t * sr)));

  // 11-13.
  p.release_coef = static_cast<float>(1.0 - pmath::exp(-1.0 / (std::max(0.01, rel * release_) * sr)));
  const double vib_step = rate * vibrato_rate_ * R.vib_rate * kTwoPi / sr;
  p.vib_step = static_cast<float>(vib_step);
  p.vib_turn = {static_cast<float>(pmath::cos(vib_step)), static_cast<float>(pmath::sin(vib_step))};
  p.vib_scale = 1.0f;
  p.vib_irregular = 1.0f;
  p.vib_floor = 0.5f;
  // Equal-power panning: -1 is left only, and 0 gives both sides 0.707, so the power is the same
  // anywhere.
  p.gain_left = static_cast<float>(pmath::cos((pan + 1.0) * std::numbers::pi / 4.0));
  p.gain_right = static_cast<float>(pmath::sin((pan + 1.0) * std::numbers::pi / 4.0));

  // 14. Level.
  const double sigma = solo_ ? 0.6 : 1.5;
  // The random part is limited to two deviations: 3 dB either way for section players, 1.2 dB for
  // a soloist.
  const double level_db = strings::level_db(level_table(), R.family, std::min(key, uint8_t{127})) +
                          R.level_db + sigma * std::clamp(gb(19), -2.0, 2.0);
  // Divided by the root of the count because players add up in power, so the note is about as loud
  // with few as with many.
  p.level = p.level_target =
      static_cast<float>(pmath::pow(10.0, level_db / 20.0) / std::sqrt(double(count)));

  // 15.
  p.held_loss = loop_loss_;
  p.extra_delay = 0.0f;
  p.force_factor = static_cast<float>(force_factor);
  // The loop goes round f times a second, so this factor loses 60 dB in half a second: about 0.871
  // at 100 Hz. The cap of 0.9653 takes over near 391 Hz.
  p.release_loss = static_cast<float>(std::min(0.9653, pmath::pow(10.0, -3.0 / (0.5 * f))));
  p.stroke_len = frames(0.07 * sr);
  p.jitter_scale = 1.0f;
  p.fade = 1.0f;
  p.fade_coef = 1.0f;

  // 16. The style.
  uint64_t stream_at = b + 22 * kGolden;
  switch (style_) {
    case Style::Arco:
      break;
    case Style::Pizzicato: {
      const double a = std::clamp((0.79 - vel) / 0.47, 0.0, 1.5);
      const double dd = std::clamp((k - 58.0) / 4.0, 0.0, 1.0);
      const double e = std::min(0.7, 0.57 * a * (1.0 - dd) + (0.45 + 0.12 * a) * dd);
      // The loss per round for a 60 dB decay of 1.6 s at 440 Hz, longer for low notes and
      // shortened by e in the middle register.
      const double gp = std::min(
          0.985, pmath::pow(10.0, -3.0 / (1.6 * pmath::pow(440.0 / f, 0.25) * (1.0 - m1 * m2 * e) * f)));
      double pulse = N * pmath::pow(std::min(523.0 / f, 1.0), 0.75) *
                     std::sqrt(std::max(262.0 / f, 1.0)) * (0.0012 - 0.0004 * vel) * sr;
      uint32_t pulse_len = frames(pulse);
      // The pulse is a raised cosine that starts at zero: two steps give 0 and then the peak,
      // while a single step would give nothing.
      if (pulse_len < 3) pulse_len = 2;
      // Bow force is proportional to speed, so a resting bow leaves the string free and only the
      // pulse excites it.
      p.speed = p.speed_target = 0.0f;
      p.ramping = false;
      p.bite = 0.0f;
      // Stops bow changes, keeps controller 1 from moving the bow, and lets the player end when it
      // has gone quiet.
      p.self_ending = true;
      p.pulse_len = p.pulse_left = pulse_len;
      p.pulse_amp = static_cast<float>(touch * 2.5);
      p.fixed_position = 0.35f * p.position_factor;
      const double pluck_loss = strings::loss_coefficient(plucked_cutoff, sr, N);
      p.loss = static_cast<float>(pluck_loss);
      p.loss_delay = static_cast<float>(strings::loss_phase_delay(pluck_loss, f, sr, N));
      p.held_loss = static_cast<float>(gp);
      p.release_loss = static_cast<float>(std::min(gp, pmath::pow(10.0, -3.0 / (0.4 * f))));
      // 100 ms of noise that decays with a time constant of 20 ms.
      p.burst_left = frames(0.1 * sr);
      p.burst_env = 1.0f;
      p.burst_decay = static_cast<float>(pmath::exp(-1.0 / (0.02 * sr)));
      p.burst_level = static_cast<float>(pmath::pow(std::min(262.0 / f, 1.0), 0.75) * touch * 25.0 *
                                         pmath::pow(10.0, -0.65 * m1 * m2));
      // Two low-passes at 5 kHz and 1.5 kHz; their difference is the noise between the two.
      p.burst_coef = {static_cast<float>(1.0 - pmath::exp(-kTwoPi * 5000.0 / sr)),
                      static_cast<float>(1.0 - pmath::exp(-kTwoPi * 1500.0 / sr))};
      p.vib_depth *= 0.3f;
      break;
    }
    case Style::Tremolo: {
      const double period = 1.0 / ((0.9 + 0.2 * ub(23)) * tremolo_rate_);
      p.stroke_period = static_cast<float>(period);
      // A turn of the bow takes at most 70 ms and at most 45 % of the period, so fast tremolo
      // still has time between turns.
      p.stroke_len = frames(std::min(0.45 * period, 0.07) * sr);
      // A random place in the first period keeps the players from turning together.
      p.stroke_wait = frames(ub(24) * period * sr);
      p.position_factor *= 1.2f;
      p.force_factor *= 0.7f;
      p.bright_base = 0.6f;
      p.bright = static_cast<float>(0.6 * (0.35 + 0.65 * d));
      p.hp_coef = static_cast<float>(1.0 - pmath::exp(-kTwoPi * 0.8 * f / sr));
      p.vib_depth *= 0.6f;
      stream_at = b + 24 * kGolden;
      break;
    }
    case Style::Spiccato: {
      // Full speed within 12 ms, in place of the usual attack.
      p.ramp = static_cast<float>(pmath::exp(3.506558 / (0.012 * sr)));
      p.bite = static_cast<float>(pmath::pow(std::min(f / 262.0, 1.0), 2.0) * (0.7 * vel + 0.3) * 0.8);
      // The bow leaves the string by itself after 90 to 140 ms, even with the key still down.
      p.auto_release = frames((0.09 + 0.05 * ub(23)) * sr);
      p.release_coef = static_cast<float>(1.0 - pmath::exp(-1.0 / (0.012 * sr)));
      p.release_loss = static_cast<float>(
          std::min(0.985, pmath::pow(10.0, -3.0 / (0.96 * pmath::pow(440.0 / f, 0.25) * f))));
      // Used once the bow has left, so that the string rings on with the cut-off of a plucked one.
      p.lift_loss = static_cast<float>(strings::loss_coefficient(plucked_cutoff, sr, N));
      p.stroke_wait = UINT32_MAX;  // a bounced stroke never changes bow
      p.vib_depth = 0.0f;
      p.hp_coef = static_cast<float>(1.0 - pmath::exp(-kTwoPi * 0.8 * f / sr));
      stream_at = b + 23 * kGolden;
      break;
    }
  }
  // The set-up has read draws up to 22 of b. Tremolo and spiccato read one or two more and move
  // the start on, so the running generator does not repeat them.
  p.rng = Rng::from_state(stream_at);

  // 17.
  active_.push_back(*record);
}

// Renders the frames from `start` to `end`, with no event between them, for all players.
void StringsEngine::render(std::size_t start, std::size_t end) {
  if (end <= start) return;
  const auto a = static_cast<float>(1.0 - pmath::exp(-1.0 / (0.01 * sample_rate_)));
  // All channels are smoothed, sounding or not, so a player that joins later does not hear an old
  // expression change still under way.
  for (std::size_t h = 0; h < strings::kChannels; ++h) {
    float smooth = expr_smooth_[h];
    const float target = expr_target_[h];
    float* frames_out = expr_frames_.data() + h * kBlock;
    for (std::size_t j = start; j < end; ++j) {
      smooth += (target - smooth) * a;
      frames_out[j] = smooth;
    }
    expr_smooth_[h] = smooth;
  }
  for (uint16_t r : active_) {
    Player& p = records_[r];
    render_player(p, expr_frames_.data() + std::size_t{p.channel} * kBlock, start, end);
  }
}

namespace {

// A 4-point cubic Lagrange read at pos - d (d >= 2), exact at whole positions. The delay holds
// for a whole output sample, so its taps are worked out once and read at every string step.
struct Tap {
  uint32_t back;  // whole steps back from the write position to the first of the four samples
  float c[4];

  // For d = 5.25, `back` is 7 and x is 0.75: the four samples are 7 to 4 steps back and the read
  // point lies three quarters of the way from 6 to 5. At d = 2 exactly, the last tap falls on the
  // slot not yet written, but its weight is 0.
  explicit Tap(float d) {
    const auto steps = static_cast<uint32_t>(d);  // the floor: d is positive
    const float frac = d - static_cast<float>(steps);
    // Samples at t-1 .. t+2 around t = pos - d, with x the fraction of t above its floor.
    back = steps + 1;
    float x = 0.0f;
    if (frac > 0.0f) {
      back += 1;
      x = 1.0f - frac;
    }
    const float xm1 = x + 1.0f, xp1 = x - 1.0f, xp2 = x - 2.0f;
    c[0] = -x * xp1 * xp2 * (1.0f / 6.0f);
    c[1] = xm1 * xp1 * xp2 * 0.5f;
    c[2] = -xm1 * x * xp2 * 0.5f;
    c[3] = xm1 * x * xp1 * (1.0f / 6.0f);
  }

  float read(const float* line, uint32_t pos) const {
    constexpr uint32_t kMask = strings::kLineLength - 1;
    // May wrap below zero; masking gives the right slot since the line length is a power of two.
    const uint32_t i = pos - back;
    return c[0] * line[i & kMask] + c[1] * line[(i + 1) & kMask] +
           c[2] * line[(i + 2) & kMask] + c[3] * line[(i + 3) & kMask];
  }
};

// Transposed direct form II with two states. `s1` must be updated first, as it needs the old `s2`.
inline float biquad(PlayerState::Biquad& q, float x) {
  const float y = q.b0 * x + q.s1;
  q.s1 = q.b1 * x - q.a1 * y + q.s2;
  q.s2 = q.b2 * x - q.a2 * y;
  return y;
}

}  // namespace

// Runs one string as two delay lines that meet at the bow, one leading to the bridge and one to
// the nut. For each output sample it moves the bow and the pitch, then takes `oversample` string
// steps, solving the friction at the bow in each, and shapes the last step's output into the two
// bus channels.
void StringsEngine::render_player(Player& p, const float* expression, std::size_t start,
                                  std::size_t end) {
  constexpr float kFriction = 0.8f;  // friction at rest: the sticking limit
  constexpr float kV0 = 0.02f;
  constexpr uint32_t kMask = strings::kLineLength - 1;
  const auto sr = static_cast<float>(sample_rate_);
  const auto n = p.oversample;
  const auto N = static_cast<float>(n);
  float* bus_left = buses_[2 * p.bus].data();
  float* bus_right = buses_[2 * p.bus + 1].data();
  float* line_a = p.line_a.data();
  float* line_b = p.line_b.data();
  const float release_span = 0.1f * sr;
  const float env_div = 0.02f * sr;
  const float quiet_limit = 0.05f * sr;
  const auto lift_fade = static_cast<float>(pmath::exp(-1.0 / (0.002 * sample_rate_)));

  // The string's state lives in locals for the call: the line writes could otherwise alias it.
  uint32_t pos = p.pos;
  float bridge = p.bridge;
  float excess = p.excess;
  float since_period = p.since_period;
  float period = p.period;
  float tune = p.tune;
  bool slipping = p.slipping;
  std::array<PlayerState::Biquad, 4> decim = p.decim;

  for (std::size_t j = start; j < end; ++j) {
    // 1. Waiting to come in.
    if (p.delay > 0) {
      --p.delay;
      // Nothing else moves while a player waits, so its attack, vibrato and stroke timers all
      // count from its entry.
      continue;
    }

    // 2. Bow speed.
    if (p.released) {
      p.speed += (0.0f - p.speed) * p.release_coef;
    } else if (p.ramping) {
      p.speed *= p.ramp;
      if (p.speed >= p.speed_target) {
        p.speed = p.speed_target;
        p.ramping = false;
      }
    } else {
      p.speed += (p.speed_target - p.speed) * p.follow;
    }

    // 3-4. Bite and slow wander of bow speed and force.
    p.bite *= 0.9997f;
    // A new target comes about once in 500 samples and is approached slowly, so speed and force
    // wander instead of jumping.
    if (p.rng.uniform() < 0.002) {
      p.jitter_target[0] = static_cast<float>(0.04 * p.rng.normal()) * p.jitter_scale;
      p.jitter_target[1] =
          static_cast<float>(0.05 * p.rng.normal()) * std::min(p.jitter_scale, 1.5f);
    }
    p.jitter[0] += (p.jitter_target[0] - p.jitter[0]) * 0.0004f;
    p.jitter[1] += (p.jitter_target[1] - p.jitter[1]) * 0.0004f;

    // 5. A bounced stroke lifts by itself.
    if (p.auto_release > 0 && --p.auto_release == 0) {
      p.released = true;
      p.speed = p.speed_target = 0.0f;
      if (p.lift_loss > 0.0f) p.loss = p.lift_loss;
    }

    // 6. Bow changes; one under way finishes even after the bow has left.
    if (p.stroke_left == 0 && !p.released && !p.self_ending) {
      if (p.stroke_wait > 0) {
        --p.stroke_wait;
      } else {
        p.stroke_left = std::max<uint32_t>(p.stroke_len, 1);
      }
    }
    float direction = p.direction;
    if (p.stroke_left > 0) {
      const float len = static_cast<float>(std::max<uint32_t>(p.stroke_len, 1));
      // Runs in a line from the old direction through zero almost to the opposite one; the sign
      // flips as the counter ends, so the next sample carries on from there.
      direction = (2.0f * static_cast<float>(p.stroke_left) / len - 1.0f) * p.direction;
      if (--p.stroke_left == 0) {
        p.direction = -p.direction;
        const double u = p.rng.uniform();
        // Without a period this is an ordinary long bow, 2.5 to 5.5 s to the next change. In
        // tremolo the turn itself is taken off the period, so strokes keep the set rate.
        const double gap_s = p.stroke_period == 0.0f
                                 ? 3.0 * u + 2.5
                                 : (0.9 + 0.2 * u) * p.stroke_period - p.stroke_len / sample_rate_;
        p.stroke_wait = frames(std::max(0.0, gap_s) * sample_rate_);
      }
    }

    // 7-9. Bow position, velocity and hair noise.
    const float beta = p.fixed_position > 0.0f
                           ? p.fixed_position
                           : (0.135f - 0.05f * p.dynamic) * position_ * p.position_factor;
    // At negative direction the bow pulls the other way; the bow force below uses the absolute
    // value.
    const float bow_velocity = direction * (1.0f + p.jitter[0]) * p.speed;
    p.rosin += (static_cast<float>(2.0 * p.rng.uniform() - 1.0) - p.rosin) * 0.3f;

    // 10. Glide to a legato step's pitch.
    if (p.freq != p.freq_target) {
      const float old = p.freq;
      // A power of the remaining ratio makes equal steps in pitch rather than in hertz.
      float next = old * pmath::pow(p.freq_target / old, p.glide);
      // Ends the glide when rounding stops it or the rest is under 0.0001 Hz; otherwise this
      // branch would run for ever.
      if (next == old || std::fabs(next - p.freq_target) < 1e-4f) next = p.freq_target;
      p.freq = next;
      // The tuning correction is a length, so it scales with the period.
      tune *= old / next;
      p.loss_delay = static_cast<float>(
          strings::loss_phase_delay(p.loss, p.freq, sample_rate_, static_cast<double>(n)));
    }

    // 11. Vibrato: each half cycle draws its own rate and depth.
    {
      const float c = p.vib_phase[0], s = p.vib_phase[1];
      float nc = c * p.vib_turn[0] - s * p.vib_turn[1];
      float ns = s * p.vib_turn[0] + c * p.vib_turn[1];
      // The sine changes sign twice a cycle, which marks the half cycles.
      if ((ns >= 0.0f) != (s >= 0.0f)) {
        // Keeps the phasor on the unit circle against rounding over long notes.
        const float norm = 1.0f / std::sqrt(nc * nc + ns * ns);
        nc *= norm;
        ns *= norm;
        const double rate_factor = std::clamp(1.0 + 0.12 * p.rng.normal() * p.vib_irregular, 0.6, 1.4);
        const double depth_factor =
            std::clamp(1.0 + 0.35 * p.rng.normal() * p.vib_irregular, 0.2, 2.0);
        p.vib_scale = static_cast<float>(depth_factor);
        const double step = rate_factor * p.vib_step;
        p.vib_turn = {static_cast<float>(pmath::cos(step)), static_cast<float>(pmath::sin(step))};
      }
      p.vib_phase = {nc, ns};
      if (p.vib_wait > 0) {
        --p.vib_wait;
      } else if (!p.released) {
        // A soft player keeps the floor's share of the depth and a loud one reaches 1.05. The
        // change below is slow, so vibrato grows in after its wait; after release it stays as it
        // is.
        const float depth =
            (p.dynamic * (1.05f - p.vib_floor) + p.vib_floor) * p.vib_depth * p.vib_scale;
        p.vib_now += (depth - p.vib_now) * 0.0004f;
      }
    }

    // 12. Loop length at this sample's pitch.
    const float x = (p.vib_phase[1] * p.vib_now + p.tuning) * 0.0005776227f;
    // 0.0005776227 is ln 2 / 1200, so x is the logarithm of the ratio and this is its exponential
    // to second order: 100 cents give 1.05943.
    const float f_now = p.freq * (1.0f + x + x * x * 0.5f);
    const float P = sr * N / f_now;
    // The loop's length in steps: the wanted period less the bridge filter's own delay, plus the
    // measured correction.
    const float D = P - p.loss_delay + p.extra_delay + tune;
    // The bow divides the loop at beta. Both parts are kept at 2 or more, which the interpolated
    // read needs.
    const float d1 = std::max(beta * D, 2.2f);
    const float d2 = std::max(D - d1, 2.0f);

    // 13. Bridge reflection, moving to its release value over 100 ms.
    float reflect = p.held_loss;
    if (p.released) {
      reflect = p.held_loss + (p.release_loss - p.held_loss) *
                                  std::min(1.0f, static_cast<float>(p.since_release) / release_span);
    }

    // 14. Bow force.
    const float F = (1.0f + p.bite) * (1.0f + p.jitter[1]) *
                    (std::max(std::fabs(direction), 0.25f) * (1.0f + p.jitter[0]) * p.speed) /
                    (0.45f * beta) * force_ * p.force_factor;
    // Noise from the bow hair moves the force while slipping; the sticking limit below uses the
    // plain F.
    const float M = (1.0f + 0.5f * p.rosin * noise_) * F;

    // 15. The string steps.
    const Tap tap_a(d1), tap_b(d2);
    const float c = p.loss;
    const float limit = kFriction * F;
    // The correction may reach 1 % of the period or 4 output samples, whichever is more.
    const float tune_limit = std::max(0.01f * P, 4.0f * N);
    float s_out = 0.0f;
    for (uint32_t step = 0; step < n; ++step) {
      const float A = tap_a.read(line_a, pos);
      const float B = tap_b.read(line_b, pos);
      // The loss at the bridge: a one-pole low-pass, so high partials die sooner.
      bridge = c * bridge + (1.0f - c) * A;
      // Both ends reflect with the sign turned; the nut loses only a thousandth.
      const float xb = -reflect * bridge;
      const float xn = -0.999f * B;
      // How much faster the bow moves than the string would without it. Friction has to make up
      // this difference for the two to stick.
      const float w = bow_velocity - (xb + xn);

      // Friction at the bow: stick while the string can follow it, slip past the limit.
      const float aw = std::fabs(w);
      const float e = aw - limit;
      const bool change = F > 0.0f && (slipping ? e <= 0.0f : e > 0.0f);
      float phi = 1.0f;
      if ((e > 0.0f) != (excess > 0.0f)) {
        // How much of this step lies after the crossing, from a straight line between the two
        // excesses: -1 then 3 crosses after a quarter, so phi is 0.75. This gives the period to a
        // fraction of a step.
        phi = 1.0f - std::clamp(excess / (excess - e), 0.0f, 1.0f);
      }
      excess = e;
      since_period = std::min(since_period + 1.0f, 1e6f);
      if (change) {
        if (e > 0.0f) {
          // Slipping begins: the count up to the crossing is one stick-slip period.
          period = since_period - phi;
        } else if (since_period - phi - period >= 1.0f) {
          // Tunes the loop until the measured stick-slip period equals the wanted one.
          if (std::fabs(period / P - 1.0f) < 0.06f) {
            tune = std::clamp(tune + (P - period) / (0.3f * f_now), -tune_limit, tune_limit);
          }
          // Counts on from the start of this slip rather than from now, so that the next period
          // includes the slip itself.
          since_period -= period;
        }
      }
      slipping = F > 0.0f && e > 0.0f;
      float delta = 0.0f;
      if (F > 0.0f) {
        if (!slipping && !change) {
          // Sticking: the string takes on the bow's velocity exactly.
          delta = w;
        } else {
          // Solves for the slip speed rho at which the string's pull, `aw` - rho, equals the
          // friction M (0.8 kV0 + 0.35 rho) / (kV0 + rho). Friction thus falls from 0.8 at rest
          // towards 0.35 at speed, which is what keeps the stick-slip motion alive. Where there is
          // no real root, the discriminant is held at zero.
          const float a = kV0 - aw + 0.35f * M;
          const float disc = std::max(0.0f, a * a - 4.0f * kV0 * (kFriction * M - aw));
          const float rho = std::max(0.0f, (std::sqrt(disc) - a) * 0.5f);
          const float sign = w > 0.0f ? 1.0f : (w < 0.0f ? -1.0f : 0.0f);
          // In a step that changes state, the slip counts only for its part of the step, which
          // softens the corner and lessens aliasing.
          const float share = change ? (slipping ? phi : 1.0f - phi) : 1.0f;
          delta = w - sign * rho * share;
        }
      }
      if (p.pulse_left > 0) {
        const float progress =
            static_cast<float>(p.pulse_len - p.pulse_left) / static_cast<float>(p.pulse_len);
        // Rises from zero to twice the amplitude and back, so the pluck starts without a jump.
        delta += (1.0f - pmath::cos(static_cast<float>(kTwoPi) * progress)) * p.pulse_amp;
        --p.pulse_left;
      }
      // Waves cross at the bow: what came from the nut goes on to the bridge and the reverse, each
      // with the bow's push added.
      line_a[pos] = xn + delta;
      line_b[pos] = xb + delta;
      pos = (pos + 1) & kMask;

      float out = A;
      if (n > 1) {
        // The filter must see every string step, though only the last result is kept as the output
        // sample.
        out = biquad(decim[0], out);
        out = biquad(decim[1], out);
        out = biquad(decim[2], out);
        out = biquad(decim[3], out);
      }
      s_out = out;
    }
    // 16. Tone.
    p.tilt += (s_out - p.tilt) * p.tilt_coef;
    // Keeps what lies below about 1.5 kHz and scales the rest by `bright`.
    float y = p.tilt + (s_out - p.tilt) * p.bright;

    // 17. Pluck noise.
    if (p.burst_left > 0) {
      const auto u = static_cast<float>(p.rng.uniform());
      p.burst[0] += ((2.0f * u - 1.0f) - p.burst[0]) * p.burst_coef[0];
      p.burst[1] += (p.burst[0] - p.burst[1]) * p.burst_coef[1];
      y += (p.burst[0] - p.burst[1]) * p.burst_level * p.burst_env;
      p.burst_env *= p.burst_decay;
      --p.burst_left;
    }

    // 18-19. Level, expression and the high-pass of the short strokes.
    p.level += (p.level_target - p.level) * 0.002f;
    y = expression[j] * p.level * y;
    if (p.hp_coef > 0.0f) {
      // Each stage takes its own low-passed copy off the signal and hands the rest to the next.
      for (float& z : p.hp) {
        z += (y - z) * p.hp_coef;
        y -= z;
      }
    }

    // 20-21.
    if (p.released) ++p.since_release;
    if (p.stolen) {
      p.fade *= p.fade_coef;
      y *= p.fade;
    }

    // 22. A released or plucked player that has gone quiet fades out.
    const float magnitude = std::fabs(y);
    p.peak = std::max(p.peak, magnitude);
    p.env += (magnitude - p.env) / env_div;
    // Taken once, at the first sample after release; the floor of 1e-9 keeps it from staying zero
    // and being taken again.
    if (p.released && p.release_level == 0.0f) p.release_level = std::max(p.env, 1e-9f);
    // About 70 dB below the level at release, or below the peak for a string not yet released.
    const float threshold = std::max(0.00032f * (p.released ? p.release_level : p.peak), 1e-6f);
    p.quiet = magnitude < threshold ? p.quiet + 1 : 0;
    // 50 ms without a single louder sample; a short dip between swings of the wave does not count.
    if (static_cast<float>(p.quiet) > quiet_limit && !p.stolen &&
        (p.released || (p.self_ending && p.pulse_left == 0))) {
      // Uses the same fade as a stolen player, here with a time constant of 2 ms, so `run` drops
      // it in the same way.
      p.stolen = true;
      p.fade_coef = lift_fade;
    }

    // 23.
    bus_left[j] += p.gain_left * y;
    bus_right[j] += p.gain_right * y;
  }
  p.pos = pos;
  p.bridge = bridge;
  p.excess = excess;
  p.since_period = since_period;
  p.period = period;
  p.tune = tune;
  p.slipping = slipping;
  p.decim = decim;
}

}  // namespace melvark
