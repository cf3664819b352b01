// Strand voices: a note's partials grouped into 20 strands whose gains and pitches the key's
// coupling and a slow random movement steer, once every 512 frames of the voice's life.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "melvark-core/model/model.h"
#include "melvark-core/rng.h"
#include "melvark-core/stream/synth.h"
#include "melvark-core/base/portable_math.h"

namespace melvark {

namespace {

// Frames of one strand tick.
constexpr uint64_t kTick = 512;

}  // namespace

// One non-zero weight is enough even with `rattle` at 0: the weights drive the slow movement,
// `rattle` the fast one.
bool synth::strands_move(const Model& model, double rattle) {
  const std::array<double, kStrandCount>& weights = model.strands().grains;
  return rattle != 0 ||
         std::any_of(weights.begin(), weights.end(), [](double m) { return m != 0; });
}

void SynthEngine::setup_strands(Voice& v, uint8_t velocity, const PreparedNote& note,
                                uint64_t note_seed) {
  const std::array<double, kStrandCount>& weights = model_->strands().grains;
  if (context_->moves) {
    for (std::size_t j = 0; j < kStrandCount; ++j) v.strand_weights[j] = {0.05 * weights[j], weights[j]};
    // Velocity 127 with `rattle_` at 1 gives weights of 0.35 in gain and 8 cents in pitch;
    // velocity 64 with 0.5 gives about 0.088 and 2 cents.
    const double strength = velocity / 127.0 * rattle_;
    v.amp_weight = strength * 0.35;
    v.cents_weight = strength * 8.0;
    // The movement advances once per tick.
    const double tick_rate = sr_ / static_cast<double>(kTick);
    v.slow_pole = pmath::exp(-kTwoPi * 6.0 / tick_rate);
    v.fast_pole = pmath::exp(-kTwoPi * 40.0 / tick_rate);
    const double p = v.slow_pole;
    const double q = v.fast_pole;
    // The scales undo the level that smoothing takes away, so unit-variance noise through two
    // poles p, or one pole q, settles at unit variance again. At 48000 Hz there are 93.75 ticks a
    // second: p is about 0.669, q 0.069 and fast_scale 1.07.
    v.slow_scale =
        std::sqrt(pmath::pow(1 - p * p, 3) / ((1 + p * p) * pmath::pow(1 - p, 4)));
    v.fast_scale = std::sqrt((1 + q) / (1 - q));
    v.motion_rng = note_seed ^ 0x9e3779b925049c15ULL;
    v.strand_mode = 1;
  } else {
    v.motion_rng = 0x9e3779b925049c15ULL;
    // Mode 0 has coupling only, mode 1 has movement plus any coupling, and mode 2 has neither, so
    // it needs no strand frequencies.
    v.strand_mode = v.interaction ? 0 : 2;
  }
  if (v.strand_mode == 2) return;
  v.strand_freqs.fill(0.0);
  const std::size_t count = std::min(v.oscs.size(), note.spec.strands.size());
  for (std::size_t i = 0; i < count; ++i) {
    const uint8_t s = note.spec.strands[i];
    // The strand's first partial with a non-zero frequency sets where its pitch offset is
    // measured; a strand without one stays at 0 and its step never turns.
    if (s < kStrandCount && v.strand_freqs[s] == 0.0) v.strand_freqs[s] = note.spec.partials[i].freq;
  }
}

namespace {

// One tick of a strand voice: the strands' energies through the coupling and the movement give
// each strand the gain and pitch offset it reaches at the end of the tick, `frames_left` away.
void strand_tick(Voice& v, uint64_t first, uint64_t frames_left, double sample_rate) {
  std::array<double, kStrandCount> energies{};
  for (const Osc& o : v.oscs) {
    if (o.strand < kStrandCount) energies[o.strand] += std::norm(o.phasor);
  }
  // Dividing by the square of the gain already applied keeps the steering from feeding back into
  // itself: a gain of 0.5 leaves a quarter of the energy, and dividing by 0.25 restores it.
  for (std::size_t k = 0; k < kStrandCount; ++k) {
    energies[k] /= v.strand_norms[k] * v.strand_norms[k];
  }
  StrandGains g;
  g.gains.fill(1.0);
  g.cents.fill(0.0);
  if (v.interaction) {
    g = v.interaction->at(static_cast<double>(first + frames_left) / sample_rate, energies);
  }
  if (v.strand_mode == 1) {
    double total = 0;
    for (double e : energies) total += e;
    if (v.ref_energy == 0) v.ref_energy = std::max(total, 1e-30);
    // The fast movement fades with the note: at 1/16 of the reference energy lambda is 0.5. It
    // stays at 1 if the energy rises above the reference.
    const double lambda = pmath::pow(std::min(std::max(total / v.ref_energy, 0.0), 1.0), 0.25);
    Rng rng = Rng::from_state(v.motion_rng);
    const double s = v.slow_pole;
    const double f = v.fast_pole;
    for (std::size_t k = 0; k < kStrandCount; ++k) {
      // Separate statements fix the order of the draws, and each strand takes four whatever its
      // weights, so changing one weight leaves the other strands' noise alone.
      const double n1 = rng.normal();
      const double n2 = rng.normal();
      const double n3 = rng.normal();
      const double n4 = rng.normal();
      StrandMotion& m = v.strand_motion[k];
      m.a1 = s * m.a1 + (1 - s) * n1;
      m.b1 = s * m.b1 + (1 - s) * n2;
      m.a2 = s * m.a2 + (1 - s) * m.a1;
      m.b2 = s * m.b2 + (1 - s) * m.b1;
      m.c = f * m.c + (1 - f) * n3;
      m.e = f * m.e + (1 - f) * n4;
      const auto [amp, cents] = v.strand_weights[k];
      // The floor keeps the movement's factor positive; the gain later becomes the divisor in
      // strand_norms.
      g.gains[k] = std::max(v.amp_weight * lambda * v.fast_scale * m.c +
                                (amp * v.slow_scale * m.a2 + 1),
                            0.05) *
                   g.gains[k];
      g.cents[k] = g.cents[k] + m.e * (v.cents_weight * lambda * v.fast_scale) +
                   cents * v.slow_scale * m.b2;
    }
    v.motion_rng = rng.state();
  }
  const double power = 1.0 / static_cast<double>(frames_left);
  for (std::size_t k = 0; k < kStrandCount; ++k) {
    const double theta =
        (pmath::exp2(g.cents[k] / 1200.0) - 1.0) * kTwoPi * v.strand_freqs[k] / sample_rate;
    // The per-frame factor compounds to the whole change at the tick's end: from 1 to 0.5 over 512
    // frames it is about 0.99865.
    const double rho = pmath::pow(g.gains[k] / v.strand_norms[k], power);
    v.strand_steps[k] = Complex(rho * pmath::cos(theta), rho * pmath::sin(theta));
  }
  v.strand_gains = g.gains;
  v.started = 1;
}

// A span too short for the piece, such as an empty one, comes back empty instead of being cut out
// of range.
OscTargets sub(const OscTargets& t, std::size_t from, std::size_t frames) {
  const auto part = [&](std::span<float> s) {
    return s.size() >= from + frames ? s.subspan(from, frames) : std::span<float>{};
  };
  return {part(t.left), part(t.right), part(t.left_only), part(t.right_only), part(t.feed)};
}

}  // namespace

// Pieces end at ticks of the voice's age, not of the block: 700 frames at age 300 render as 212
// and 488. The age itself is left unchanged.
void SynthEngine::render_strands(Voice& v, double d, std::size_t n, const OscTargets& out) {
  for (std::size_t q = 0; q < n;) {
    const uint64_t first = v.age + q;
    const uint64_t left_in_tick = kTick - first % kTick;
    const std::size_t m = static_cast<std::size_t>(std::min<uint64_t>(n - q, left_in_tick));
    if (first % kTick == 0 || v.started == 0) strand_tick(v, first, left_in_tick, sr_);
    // A finished tick takes the target gain exactly, so rounding does not build up; a partial
    // piece advances by the step's magnitude to the power m.
    if (m == left_in_tick) {
      v.strand_norms = v.strand_gains;
    } else {
      for (std::size_t k = 0; k < kStrandCount; ++k) {
        const Complex w = v.strand_steps[k];
        v.strand_norms[k] *= pmath::pow(pmath::hypot(w.real(), w.imag()), static_cast<double>(m));
      }
    }
    if (!render_planned(v.strand_plan, v.oscs, OscSet::kStranded, d, m, v.stereo, sub(out, q, m),
                        v.strand_steps)) {
      render_oscs(v.oscs, OscSet::kStranded, d, m, v.stereo, sub(out, q, m), v.strand_steps);
    }
    // The next tick weighs the strands by their phasors.
    store_phasors(v.strand_plan, v.oscs);
    q += m;
  }
  // Oscillators outside the strands have no ticks to follow, so one pass covers the whole block.
  if (!render_planned(v.plan, v.oscs, OscSet::kUnattached, d, n, v.stereo, out)) {
    render_oscs(v.oscs, OscSet::kUnattached, d, n, v.stereo, out);
  }
  store_phasors(v.plan, v.oscs);  // pruned from the list
}

}  // namespace melvark
