// The note model. `Model::note` turns one strike of one key into a `NoteSpec` by running the
// stages of a `NoteBuilder`, once each, in this order:
//   quantities -> spectrum -> lookup_measured -> correct_measured (ten corrections)
//   -> form_amplitudes -> lay_strings -> attack
// Every random draw comes from its own seeded stream in a fixed order, so the same arguments
// always give the same numbers.
//
// The steps, each in its own file, in the order they run:
//   model_note.cpp         Model::note and step 1, the per-note quantities (NoteBuilder::quantities)
//   note_spectrum.cpp      steps 2 and 3: the hammer through the model's cache, the rule partials
//   note_measured.cpp      step 4: the measured partials looked up and blended
//   note_corrections.cpp   step 5: the corrections of the measured values (ten in order)
//   note_amplitudes.cpp    step 6: the amplitudes from the rule, the hammer and the measured levels
//   note_strings.cpp       step 7: the strings, the records of the partial list, phantom partials
//   note_attack.cpp        steps 8 and 9: transient and ping partials, attack and assembly
//   note_builder.h         the working state they share
#include "melvark-core/model/model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

#include "melvark-core/model/note_builder.h"
#include "melvark-core/model/regulate.h"
#include "melvark-core/model/ring.h"
#include "melvark-core/model/tonematch.h"
#include "melvark-core/base/portable_math.h"

namespace melvark {

namespace {

namespace curves = model::curves;
using midi::kLowestKey;  // key index 0
using model::check_key_index;
using note_build::kLn1000;

}  // namespace

NoteSpec Model::note(std::uint8_t key, std::uint8_t velocity, bool soft, const NoteQuality& quality,
                     std::uint64_t seed) const {
  return build_note(key, velocity, soft, quality, seed, true, {});
}

NoteSpec Model::note(std::uint8_t key, std::uint8_t velocity, bool soft, const NoteQuality& quality,
                     std::uint64_t seed, AttackResidual reuse) const {
  return build_note(key, velocity, soft, quality, seed, true, std::move(reuse));
}

NoteSpec Model::note_without_residual(std::uint8_t key, std::uint8_t velocity, bool soft,
                                      const NoteQuality& quality, std::uint64_t seed) const {
  return build_note(key, velocity, soft, quality, seed, false, {});
}

NoteSpec Model::build_note(std::uint8_t key, std::uint8_t velocity, bool soft,
                           const NoteQuality& quality, std::uint64_t seed, bool residual,
                           AttackResidual reuse) const {
  check_key_index(static_cast<std::uint8_t>(key - kLowestKey));
  NoteBuilder b(*this, key, soft, quality, seed);
  b.render_residual = residual;
  b.residual_storage = std::move(reuse);
  b.quantities(velocity);
  b.spectrum();
  b.lookup_measured();
  b.correct_measured();
  b.form_amplitudes();
  b.lay_strings();
  b.attack();
  return std::move(b.spec);
}

// ---------------------------------------------------------------------------------------------
// Step 1: the per-note quantities.

void NoteBuilder::quantities(std::uint8_t velocity) {
  const double curve = m.value(kVelocityCurve);
  double vel = velocity;
  if (!(curve == 0)) {
    vel = std::round(127.0 * pmath::pow(vel / 127.0, pmath::exp2(-curve)));
    vel = std::clamp(vel, 1.0, 127.0);
  }
  v = static_cast<unsigned>(vel);
  vn = vel / 127.0;

  f0 = model.fundamental(k);
  inharm = model.inharmonicity_of(k);
  rule_hammer = model.hammer(k, vn, soft);
  fmax = std::min(0.45 * model.sample_rate_, 20000.0);

  tm = p.value(kToneMatch);
  ring_factor = 1;
  if (tm >= 0.5 && RingTable::grands() != nullptr) {
    ring_factor = pmath::pow(1.0 / 0.45, std::clamp(p.value(kRingModel), 0.0, 1.0));
  }
  ring_factor *= std::max(p.value(kSustain), 0.01);

  const double size_factor =
      1.0 - 0.45 * (1.0 - p.value(kSize)) * std::clamp(1.0 - kx / 60.0, 0.0, 1.0);
  sigma_ring = kLn1000 / (size_factor * model::rule_ring_time(kx) * ring_factor);

  static constexpr std::array<std::pair<double, double>, 4> kHfByRegister = {
      {{0, 0.3}, {45, 0.5}, {72, 1.0}, {87, 1.0}}};
  c_hf = (1.0 + p.value(kHfRegister) * (curves::linear(kHfByRegister, kx) - 1.0)) * 4.5e-7 /
         ring_factor / p.value(kHfSustain);

  hf_ceiling = p.value(kHfCeiling);
  double a = 0, b = 0;
  if (hf_ceiling > 0) {
    const std::array<std::pair<double, double>, 2> fall = {
        {{51, hf_ceiling}, {63, std::min(hf_ceiling, 1500.0)}}};
    f_c = curves::linear(fall, kx);
    const double u = std::clamp((kx - 24.0) / 9.0, 0.0, 1.0);
    const double w = std::clamp((kx - 51.0) / 12.0, 0.0, 1.0);
    a = (1.0 - w) * u;
    b = w;
  } else {
    f_c = 0;
  }
  static constexpr std::array<std::pair<double, double>, 6> kGr = {
      {{0, 0.16}, {10, 0.16}, {30, 0.43}, {50, 1.0}, {72, 0.53}, {87, 0.53}}};
  static constexpr std::array<std::pair<double, double>, 6> kGm = {
      {{0, 1.0}, {10, 1.0}, {30, 0.9}, {50, 0.55}, {72, 0.45}, {87, 0.45}}};
  const double gr = curves::linear(kGr, kx);
  const double g = gr + m.value(kDecayRegister) * (curves::linear(kGm, kx) - gr);
  kp = (0.8 * a + 1.0) * (0.6 * b + 1.0) * g * (p.value(kPromptRatio) - 1.0) + 1.0;
  q = 0.5 * a + 0.5 * b;

  static constexpr std::array<std::pair<double, double>, 6> kAfterOpen = {
      {{0, 12.4}, {10, 12.4}, {30, -2.3}, {50, 0}, {72, 3.1}, {87, 3.1}}};
  static constexpr std::array<std::pair<double, double>, 6> kAfterCeiling = {
      {{0, 12.4}, {10, 12.4}, {30, -2.3}, {50, 0}, {72, -13}, {87, -13}}};
  const double e =
      hf_ceiling > 0 ? curves::linear(kAfterCeiling, kx) : curves::linear(kAfterOpen, kx);
  ag = pmath::pow(10.0, (p.value(kAftersound) + e) / 20.0);

  d = model::damper_strength(p, k);

  const double vel_f = static_cast<double>(v);
  double l = 1;
  if (tm > 0) {
    if (const ToneMatch* table = ToneMatch::c5()) {
      l = pmath::pow(10.0, table->level(key, vel_f) * tm / 20.0);
    }
  }
  double g_top = 0;
  if (tm >= 0.5) {
    if (p.value(kRegulationModel) < 0.5) {
      const Regulation* reg = Regulation::built_in();
      const double db = reg != nullptr ? reg->db(key, vel_f) : 0.0;
      l *= pmath::pow(10.0, p.value(kRegulation) * db / 20.0);
    }
    const Regulation* top = Regulation::top_level();
    g_top = p.value(kTrebleFall) * (top != nullptr ? top->db(key, vel_f) : 0.0);
  }
  level = pmath::pow(10.0, g_top / 20.0) * l;

  note_gain = pmath::pow(10.0, m.value(kDynamicRange) * (pmath::pow(vel_f / 127.0, 0.8) - 1.0) / 20.0) *
              level * model.gains_[k];
  if (soft) note_gain *= 1.0 - 0.4 * p.value(kUnaCorda);

  voiced = tm >= 0.5 && Voicing::c5() != nullptr;
  bell = voiced ? p.value(kBell) : 0.0;

  strings_own = strings_of_key(k);
  strings = std::min(strings_own, quality.max_strings);

  // The strike exponent only matters on a voiced note, so the strike tables are read only there.
  if (voiced) {
    double s;
    if (p.value(kPromptModel) >= 1.5) {
      s = 3.0;
    } else {
      const Regulation* s1t = Regulation::strike();
      const Regulation* s2t = Regulation::strike_evened();
      const double s1 = s1t != nullptr ? s1t->db(key, vel_f) : 0.0;
      const double s2 = s2t != nullptr ? s2t->db(key, vel_f) : 0.0;
      s = s1 + (s2 - s1) * p.value(kEvenKeys);
    }
    st = s * p.value(kStrike);
  } else {
    st = 0;
  }
  sf = pmath::exp2(st / 4.0);

  bc = std::min(bell, 1.0);
  const double beat = p.value(kBeating) * (1.0 - bc);
  const double tmo =
      std::clamp((static_cast<double>(key) - 72.0) * p.value(kTrebleMotion) / 24.0, 0.0, 1.0);
  depth = beat + std::max(1.0 - beat, 0.0) * tmo;

  irregularity = p.value(kIrregularity);
  ps = (1.0 - 0.75 * std::clamp((kx - 48.0) / 39.0, 0.0, 1.0)) * p.value(kPhaseScatter);

  const std::uint64_t key_bits = static_cast<std::uint64_t>(k + 1) << 24;
  const bool key_phases = p.value(kKeyPhases) >= 0.5;
  const std::uint64_t phase_base = key_phases ? key_bits ^ model.seed_ : note_seed;
  std::uint64_t character = 0;
  ca = 0;
  if (key_phases) {
    const model::CharacterShare share = model::character_share(p.value(kSeed), p.value(kCharacter));
    character = share.seed * 0x9e3779b97f4a7c15ULL;
    ca = share.share;
  }
  phase_rng = Rng(phase_base ^ 0x5ca77e12ULL);
  strand_rng = Rng(key_bits ^ model.seed_ ^ character ^ 0x5ca77e12ULL);
}

}  // namespace melvark
