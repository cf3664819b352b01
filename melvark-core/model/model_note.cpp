// The note model. `Model::note` turns one strike of one key into a `NoteSpec` by running the
// stages of a `NoteBuilder`, once each, in this order:
//   quantities -> spectrum -> lookup_measured -> correct_measured (steps 1 to 10)
//   -> form_amplitudes -> lay_strings -> attack
// Every random draw comes from its own seeded stream in a fixed order, so the same arguments
// always give the same numbers.
//
// Index of this file:
// [SECTION] NoteBuilder and Model::note
// [SECTION] Per-note quantities                NoteBuilder::quantities
// [SECTION] Hammer and rule partials           NoteBuilder::spectrum, the model's hammer cache
// [SECTION] Measured partials                  NoteBuilder::lookup_measured
// [SECTION] Corrections of the measured values NoteBuilder::correct_measured, steps 1 to 10
// [SECTION] Amplitudes                         NoteBuilder::form_amplitudes
// [SECTION] Strings                            NoteBuilder::lay_strings
// [SECTION] Attack and assembly                NoteBuilder::attack
#include "melvark-core/model/model.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <vector>

#include "melvark-core/formats/midi.h"
#include "melvark-core/model/ping.h"
#include "melvark-core/model/regulate.h"
#include "melvark-core/model/residual.h"
#include "melvark-core/model/ring.h"
#include "melvark-core/rng.h"
#include "melvark-core/model/tonematch.h"
#include "melvark-core/model/voicing.h"
#include "melvark-core/base/portable_math.h"

namespace melvark {

namespace {

namespace curves = model::curves;
using midi::kLowestKey;  // key index 0
using model::check_key_index;

constexpr double kPi = std::numbers::pi;

constexpr double kLn1000 = 6.9078;  // ln(1000): a rate r falls 60 dB in 6.9078 / r seconds

double sinc(double x) { return x == 0 ? 1.0 : pmath::sin(x) / x; }

// exp(t ln a + (1 - t) ln b) with both floored: measured and rule values meet in the log domain.
double log_blend(double measured, double rule, double t, double floor) {
  return pmath::exp(t * pmath::log(std::max(measured, floor)) +
                  (1.0 - t) * pmath::log(std::max(rule, floor)));
}

Measured blend(const Measured& a, const Measured& b, double t, bool blend_level) {
  Measured m = a;
  if (blend_level) m.amp_db = a.amp_db + t * (b.amp_db - a.amp_db);
  m.sigma_after = measured::geometric(a.sigma_after, b.sigma_after, t);
  m.prompt_ratio = measured::geometric(a.prompt_ratio, b.prompt_ratio, t);
  m.after_db = a.after_db + t * (b.after_db - a.after_db);
  return m;
}

// The median of a short list; an even count takes the mean of the two middle values, or the
// upper one.
double median(std::vector<double> values, bool upper_of_even) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  return upper_of_even ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// Mean of exp(-c t) over t in [0, 1].
double unit_mean(double c) { return std::abs(c) < 1e-12 ? 1.0 : -pmath::expm1(-c) / c; }

const NoteData* every_key_entry(const Voicing& table, std::uint8_t key) {
  const auto it = std::lower_bound(table.notes.begin(), table.notes.end(), key,
                                   [](const auto& note, std::uint8_t k) { return note.first < k; });
  if (it == table.notes.end() || it->first != key) return nullptr;
  return &it->second;
}

// The four voicing tables a note may read, chosen by `between_keys` and `top_balance`.
struct VoicingSet {
  const Voicing* (*base)();
  const Voicing* (*top)();
  const Voicing* (*base_evened)();
  const Voicing* (*top_evened)();
};

VoicingSet voicing_set(double between_keys, double top_balance) {
  if (between_keys >= 0.5 && between_keys < 2.5) {
    return {&Voicing::c5_clean, &Voicing::c5_top_clean, &Voicing::c5_clean_evened,
            &Voicing::c5_top_clean_evened};
  }
  if (top_balance >= 0.5) {
    return {&Voicing::c5, &Voicing::c5_top_b, &Voicing::c5_evened, &Voicing::c5_top_b_evened};
  }
  return {&Voicing::c5, &Voicing::c5_top, &Voicing::c5_evened, &Voicing::c5_top_evened};
}

struct MovementRecord {
  double share = 0;
  double normaliser = 1;
  std::array<double, 3> start{};
};

// What a key's unison is worked out from; a kept one serves only a note that asks the same.
struct UnisonInputs {
  unsigned strings = 1;
  std::size_t count = 0;
  double depth = 0;
  double u0_share = 0;
  bool movement = false;
  double coherence = 1;         // the note's own, which sets the shares above 600 Hz
  bool high_shares = false;     // whether the notes read them
  bool operator==(const UnisonInputs&) const = default;
};

struct Kept {
  double freq = 0;
  double amp = 0;
  double decay = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// [SECTION] NoteBuilder and Model::note

struct Model::KeyUnison {
  UnisonInputs inputs;
  std::array<double, 3> u0{};
  std::vector<MovementRecord> movement;  // empty without movement
  // The unison shares above 600 Hz: one per partial with movement records, else one for all.
  std::vector<double> high_shares;
};

// The working state of one `Model::note` call.
struct NoteBuilder {
  const Model& model;
  const Params& m;  // the model's resolved set
  const Params& p;  // the key's own set
  const NoteQuality quality;
  const std::uint64_t note_seed;
  const std::uint8_t key;
  const std::size_t k;
  const double kx;  // key index as a float
  const bool soft;
  bool render_residual = true;  // false: the residual's share is worked out, its noise not made
  AttackResidual residual_storage;  // buffers the residual's noise is written into

  // Per-note quantities.
  unsigned v = 0;  // curved velocity
  double vn = 0;
  double f0 = 0, inharm = 0;
  RuleHammer rule_hammer;
  double fmax = 0;
  double ring_factor = 1;
  double sigma_ring = 0;
  double c_hf = 0;
  double hf_ceiling = 0;
  double f_c = 0;
  double kp = 1, q = 0;
  double ag = 1;
  double d = 0;
  double tm = 0;
  double level = 1;  // Lv
  double note_gain = 1;
  bool voiced = false;
  double bell = 0;
  unsigned strings_own = 1;
  unsigned strings = 1;
  double st = 0, sf = 1;
  double bc = 0;
  double depth = 0;
  double irregularity = 0;
  double ps = 0;
  double ca = 0;
  Rng phase_rng{0};
  Rng strand_rng{0};

  // Spectrum.
  std::vector<double> freqs;
  std::vector<double> rule_amps;  // the rule hammer's amplitudes, kept for the transients
  std::vector<double> amps;
  std::vector<double> phases;
  std::vector<std::optional<Measured>> meas;
  bool measured = false;
  const Voicing* every = nullptr;
  const NoteData* every_entry = nullptr;
  double hw = 1;
  double contact_s = 0;  // Ta

  NoteSpec spec;

  NoteBuilder(const Model& model, std::uint8_t key, bool soft, const NoteQuality& quality,
              std::uint64_t seed)
      : model(model),
        m(model.params_),
        p(model.key_params(static_cast<std::uint8_t>(key - kLowestKey))),
        quality(quality),
        note_seed(seed),
        key(key),
        k(static_cast<std::uint8_t>(key - kLowestKey)),
        kx(static_cast<double>(k)),
        soft(soft) {}

  double loss(double f) const {
    const double l = c_hf * f * f;
    return f_c > 0 ? l / (1.0 + (f / f_c) * (f / f_c)) : l;
  }

  void quantities(std::uint8_t velocity);
  void spectrum();
  void lookup_measured();
  void correct_measured();
  void form_amplitudes();
  void lay_strings();
  void attack();
};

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
// [SECTION] Per-note quantities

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

// ---------------------------------------------------------------------------------------------
// [SECTION] Hammer and rule partials

std::size_t Model::CacheKeyHash::operator()(const CacheKey& k) const {
  std::uint64_t x = (static_cast<std::uint64_t>(k.key_index) << 40) ^
                    (static_cast<std::uint64_t>(k.velocity) << 32) ^
                    (static_cast<std::uint64_t>(k.soft) << 31) ^ k.max_partials;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return static_cast<std::size_t>(x);
}

std::shared_ptr<const Model::HammerList> Model::cached_hammer(const CacheKey& key) const {
  std::lock_guard lock(cache_mutex_);
  auto it = cache_.find(key);
  return it == cache_.end() ? nullptr : it->second;
}

void Model::store_hammer(const CacheKey& key, std::shared_ptr<const HammerList> list) const {
  std::lock_guard lock(cache_mutex_);
  cache_.insert_or_assign(key, std::move(list));
}

std::shared_ptr<const Model::MeasuredList> Model::cached_measured(const CacheKey& key) const {
  std::lock_guard lock(measured_mutex_);
  auto it = measured_.find(key);
  return it == measured_.end() ? nullptr : it->second;
}

void Model::store_measured(const CacheKey& key, std::shared_ptr<const MeasuredList> list) const {
  std::lock_guard lock(measured_mutex_);
  if (measured_.size() >= kMaxMeasuredLists && !measured_.contains(key)) {
    measured_.erase(measured_.begin());
  }
  measured_.insert_or_assign(key, std::move(list));
}

std::size_t Model::measured_cache_size() const {
  std::lock_guard lock(measured_mutex_);
  return measured_.size();
}

std::size_t Model::hammer_cache_size() const {
  std::lock_guard lock(cache_mutex_);
  return cache_.size();
}

std::shared_ptr<const Model::KeyUnison> Model::kept_unison(std::size_t key_index) const {
  std::lock_guard lock(unison_mutex_);
  return unisons_[key_index];
}

void Model::keep_unison(std::size_t key_index, std::shared_ptr<const KeyUnison> unison) const {
  std::lock_guard lock(unison_mutex_);
  unisons_[key_index] = std::move(unison);
}

void NoteBuilder::spectrum() {
  for (unsigned n = 1; n <= quality.max_partials; ++n) {
    const double nn = n;
    const double f = nn * f0 * std::sqrt(1.0 + inharm * nn * nn);
    if (f > fmax) break;
    freqs.push_back(f);
  }
  const std::size_t count = freqs.size();
  rule_amps.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    rule_amps[i] = model.excitation(static_cast<unsigned>(i + 1), freqs[i], rule_hammer).amplitude;
  }

  std::shared_ptr<const Model::HammerList> struck;
  const double hammer_model = p.value(kHammerModel);
  if (hammer_model > 0) {
    const Model::CacheKey cache_key{static_cast<std::uint32_t>(k), static_cast<std::uint8_t>(v),
                                    soft, quality.max_partials};
    struck = model.cached_hammer(cache_key);
    if (!struck) {
      hammer::StrikeInput input;
      input.freqs = freqs;
      input.decays.reserve(count);
      for (double f : freqs) {
        const double l = loss(f);
        input.decays.push_back((l + sigma_ring * kp) * q + (sigma_ring + l) * kp * (1.0 - q));
      }
      input.fundamental = f0;
      input.key = k;
      input.position = p.value(kStrikePosition);
      const double una_corda = p.value(kUnaCorda);
      input.strings = strings_own - ((soft && una_corda > 0 && k > 7) ? 1 : 0);
      input.speed = 0.4 * pmath::pow(12.0, vn);
      input.stiffness = pmath::pow(10.0, 2.0 * (p.value(kHardness) - 0.5));
      if (soft) input.stiffness *= 1.0 - 0.6 * una_corda;
      input.exponent_add = p.value(kVelocityBrightness) - 0.6;
      input.mass_scale = 1;
      const hammer::StrikeResult result =
          hammer::strike_with(input, model.sample_rate_, model.kernel_);

      static constexpr std::array<std::pair<double, double>, 6> kTilt = {
          {{0, 0.8}, {30, 0.383}, {36, 0.21}, {50, 0}, {60, -0.676}, {87, -3.8}}};
      double tilt = curves::linear(kTilt, kx);
      if (hf_ceiling > 0) tilt += 0.6 * std::clamp((kx - 50.0) / 37.0, 0.0, 1.0);

      auto list = std::make_shared<Model::HammerList>();
      list->reserve(result.amplitudes.size());
      double e_rule = 0;
      double e_ham = 0;
      for (std::size_t i = 0; i < result.amplitudes.size(); ++i) {
        const double f = freqs[i];
        const double a =
            pmath::pow(f / f0, tilt) * result.amplitudes[i] / ((70.0 / f) * (70.0 / f) + 1.0);
        list->emplace_back(a, result.phases[i]);
        e_ham += a * a;
      }
      for (double r : rule_amps) e_rule += r * r;
      const double scale = e_ham > 0 ? std::sqrt(e_rule / e_ham) : 0.0;
      for (auto& entry : *list) entry.first *= scale;
      // A strike that ran away numerically (a stiff felt on the shortest strings at a low sample
      // rate) leaves no usable modes: the note keeps the rule amplitudes and phases instead.
      const bool finite =
          std::isfinite(e_ham) && std::all_of(list->begin(), list->end(), [](const auto& entry) {
            return std::isfinite(entry.first) && std::isfinite(entry.second);
          });
      if (!finite) list->clear();
      struck = list;
      model.store_hammer(cache_key, struck);
    }
  }

  hw = p.value(kBuildModel) >= 0.5 ? std::sqrt(std::max(p.value(kHammerWeight), 0.1)) : 1.0;
  contact_s = (1.25 - 0.5 * vn) * 0.004 * pmath::exp2(-(static_cast<double>(key) - 21.0) / 32.0);

  amps.resize(count);
  phases.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double r = rule_amps[i];
    if (struck && i < struck->size()) {
      const auto [ha, hp] = (*struck)[i];
      amps[i] = pmath::exp(hammer_model * pmath::log(std::max(ha, 1e-30)) +
                         (1.0 - hammer_model) * pmath::log(std::max(r, 1e-30)));
      phases[i] = hammer_model * hp;
    } else {
      amps[i] = r;
      phases[i] = 0;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Measured partials

void NoteBuilder::lookup_measured() {
  const std::size_t count = freqs.size();
  meas.assign(count, std::nullopt);
  if (tm == 0) return;

  const double between = p.value(kBetweenKeys);
  if (between >= 2.5) {
    if (const Voicing* table = Voicing::every_key()) {
      if (const NoteData* entry = every_key_entry(*table, key)) {
        every = table;
        every_entry = entry;
      }
    }
  }
  const VoicingSet set = voicing_set(between, p.value(kTopBalance));
  const Voicing* base = every_entry != nullptr ? nullptr : set.base();
  if (every_entry == nullptr && base == nullptr) return;

  // The lists depend only on the key, the curved velocity and the partials' count (their
  // frequencies are the key's), so a note finds them kept after the first of its kind.
  const Model::CacheKey cache_key{static_cast<std::uint32_t>(k), static_cast<std::uint8_t>(v),
                                  false, quality.max_partials};
  if (std::shared_ptr<const Model::MeasuredList> kept = model.cached_measured(cache_key)) {
    if (kept->size() == count) {
      meas = *kept;
      measured = std::any_of(meas.begin(), meas.end(), [](const auto& x) { return x.has_value(); });
      return;
    }
  }

  const bool nearest_mode = every_entry == nullptr && between >= 1.5 && between < 2.5;
  const double vel = static_cast<double>(v);
  auto look = [&](const Voicing* table, unsigned n, double f) -> std::optional<Measured> {
    if (!nearest_mode) return table->partial(key, vel, n, f);
    std::uint8_t nearest = table->notes.front().first;
    int best = 1 << 30;
    for (const auto& [note_key, data] : table->notes) {
      const int dist = std::abs(static_cast<int>(note_key) - static_cast<int>(key));
      if (dist < best) best = dist, nearest = note_key;
    }
    const double r = pmath::exp2((static_cast<double>(key) - static_cast<double>(nearest)) / 12.0);
    std::optional<Measured> answer = table->partial(nearest, vel, n, f / r);
    if (answer) answer->sigma_after *= r;
    return answer;
  };

  const double ek = std::clamp(p.value(kEvenKeys), 0.0, 1.0);
  const double tf = p.value(kTrebleFall);
  const Voicing* base_ev = (every_entry == nullptr && ek > 0) ? set.base_evened() : nullptr;
  const Voicing* top = (every_entry == nullptr && tf > 0) ? set.top() : nullptr;
  const Voicing* top_ev = (top != nullptr && ek > 0) ? set.top_evened() : nullptr;

  // A table and its evened form, blended by ek (the level always from the plain table).
  auto pair_answer = [&](const Voicing* plain, const Voicing* evened, unsigned n,
                         double f) -> std::optional<Measured> {
    if (ek == 0 || evened == nullptr) return look(plain, n, f);
    if (ek >= 1) return look(evened, n, f);
    std::optional<Measured> a = look(plain, n, f);
    std::optional<Measured> b = look(evened, n, f);
    if (a && b) return blend(*a, *b, ek, false);
    return a;
  };

  for (std::size_t i = 0; i < count; ++i) {
    const unsigned n = static_cast<unsigned>(i + 1);
    const double f = freqs[i];
    std::optional<Measured> base_answer;
    if (every_entry != nullptr) {
      const std::optional<double> amp =
          Voicing::amp(every_entry->amp_db, every->velocities, vel, n);
      const std::optional<Decay> decay = Voicing::decay_at(*every_entry, every->velocities, vel, f);
      if (amp && decay) {
        base_answer = Measured{*amp, decay->sigma_after, decay->prompt_ratio, decay->after_db};
      }
      meas[i] = base_answer;
      continue;
    }
    base_answer = pair_answer(base, base_ev, n, f);
    if (top == nullptr) {
      meas[i] = base_answer;
      continue;
    }
    const std::optional<Measured> top_answer = pair_answer(top, top_ev, n, f);
    if (base_answer && top_answer) {
      meas[i] = blend(*base_answer, *top_answer, tf, true);
    } else {
      meas[i] = tf < 0.5 ? base_answer : top_answer;
    }
  }
  measured = std::any_of(meas.begin(), meas.end(), [](const auto& x) { return x.has_value(); });
  model.store_measured(cache_key, std::make_shared<const Model::MeasuredList>(meas));
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Corrections of the measured values

namespace {

// A measured partial this far under the note's strongest one is read too close to the
// recording's noise for its decay to be a string's: the purity fit leaves it out, and so does
// the holding of slow rates to the neighbours (on the top keys such a partial, its decay fitted
// to noise, held the fundamental's ring at several times its own rate).
constexpr double kHeldUnderDb = 40.0;
// Heard neighbours a slow rate is held to: with two, the upper of the two middle values is the
// faster neighbour alone, which held a treble fundamental to an octave's rate above it.
constexpr std::size_t kHeldNeighbours = 3;

double strongest_db(const std::vector<std::optional<Measured>>& meas) {
  double top_db = -HUGE_VAL;
  for (const auto& m : meas) {
    if (m) top_db = std::max(top_db, m->amp_db);
  }
  return top_db;
}

// The values `value` reads from the measured partials up to three places either side of c
// whose level reaches `floor_db`.
template <typename Value>
std::vector<double> neighbours(const std::vector<std::optional<Measured>>& copy, std::size_t c,
                               double floor_db, Value value) {
  std::vector<double> out;
  const std::size_t lo = c >= 3 ? c - 3 : 0;
  const std::size_t hi = std::min(copy.size() - 1, c + 3);
  for (std::size_t j = lo; j <= hi; ++j) {
    if (j != c && copy[j] && copy[j]->amp_db >= floor_db) out.push_back(value(*copy[j]));
  }
  return out;
}

// 1. Ring evening against the neighbouring keys of the every-key table.
void even_ring(NoteBuilder& b) {
  if (b.p.value(kRingEven) < 0.5 || b.every_entry == nullptr) return;
  const Voicing* every = b.every;
  const std::uint8_t key = b.key;
  const double vel = static_cast<double>(b.v);
  const std::vector<double>& freqs = b.freqs;
  std::vector<std::optional<Measured>>& meas = b.meas;
  const std::size_t count = meas.size();
  const std::span<const double> vels = every->velocities;
  const std::size_t layers = vels.size();
  const std::size_t pos = measured::upper_bound_count(vels, vel);
  std::size_t lower, upper;
  if (layers == 0 || pos == 0) {
    lower = upper = 0;
  } else if (pos == layers) {
    lower = upper = layers - 1;
  } else {
    lower = pos - 1, upper = pos;
  }
  const double weight = lower == upper ? 0.0 : (vel - vels[lower]) / (vels[upper] - vels[lower]);
  auto has_level = [](const NoteData& note, std::size_t layer, unsigned n) {
    return layer < note.amp_db.size() && n <= note.amp_db[layer].size() &&
           note.amp_db[layer][n - 1].has_value();
  };
  for (std::size_t i = 0; i < count; ++i) {
    if (!meas[i]) continue;
    const unsigned n = static_cast<unsigned>(i + 1);
    std::vector<double> rates;
    for (const int offset : {-2, -1, 1, 2}) {
      const int other = static_cast<int>(key) + offset;
      if (other < 0 || other > 255) continue;
      const NoteData* note = every_key_entry(*every, static_cast<std::uint8_t>(other));
      if (note == nullptr) continue;
      if (!has_level(*note, lower, n) && !has_level(*note, upper, n)) continue;
      const double f = freqs[i] * pmath::exp2(static_cast<double>(offset) / 12.0);
      const std::optional<Decay> lo = Voicing::decay_layer(*note, lower, f);
      const std::optional<Decay> hi = lower == upper ? lo : Voicing::decay_layer(*note, upper, f);
      std::optional<Decay> decay;
      if (lo && hi) {
        decay = Decay{measured::geometric(lo->sigma_after, hi->sigma_after, weight),
                      measured::geometric(lo->prompt_ratio, hi->prompt_ratio, weight),
                      lo->after_db + weight * (hi->after_db - lo->after_db)};
      } else {
        decay = lo ? lo : hi;
      }
      if (decay) rates.push_back(decay->sigma_after * decay->prompt_ratio);
    }
    Measured& own = *meas[i];
    if (rates.size() >= 3 && own.sigma_after > 0) {
      const double mid = median(rates, false);
      const double rate = own.sigma_after * own.prompt_ratio;
      if (rate < mid / 2.5 || rate > 2.5 * mid) {
        own.prompt_ratio = std::max(mid / own.sigma_after, 1.0);
      }
    }
  }
}

// 2. Soft touch.
void soft_touch(NoteBuilder& b) {
  if (b.p.value(kSoftModel) < 0.5) return;
  const std::uint8_t key = b.key;
  const double vel = static_cast<double>(b.v);
  std::vector<std::optional<Measured>>& meas = b.meas;
  const std::size_t count = meas.size();
  if (const voicing::Touch* touch = voicing::Touch::table()) {
    for (std::size_t i = 0; i < count; ++i) {
      if (meas[i]) meas[i]->amp_db += touch->db(key, vel, static_cast<std::uint32_t>(i + 1));
    }
  }
}

// 3. The slow stage from the ring tables.
void slow_stage(NoteBuilder& b) {
  const Params& p = b.p;
  const double rm = std::clamp(p.value(kRingModel), 0.0, 1.0);
  if (rm <= 0) return;
  const std::uint8_t key = b.key;
  const double vel = static_cast<double>(b.v);
  std::vector<std::optional<Measured>>& meas = b.meas;
  const std::size_t count = meas.size();
  const RingTable* table = nullptr;
  if (p.value(kRingEven) >= 0.5) table = RingTable::grands_b();
  if (table == nullptr) table = RingTable::grands();
  if (table != nullptr) {
    const double ad = table->after_db(key, vel);
    double w = 1;
    for (std::size_t i = 0; i < count; ++i) {
      if (!meas[i]) continue;
      Measured& x = *meas[i];
      const std::optional<double> s = table->sigma(key, vel, static_cast<std::uint32_t>(i + 1));
      if (s && x.sigma_after > 0) w = pmath::pow(*s / x.sigma_after, rm);
      const double pr = x.sigma_after * x.prompt_ratio;
      const double slow = std::isnan(pr) ? x.sigma_after * w : std::min(x.sigma_after * w, pr);
      // A zero slow rate has no ratio to keep; the prompt ratio stays as it was.
      if (slow > 0) x.prompt_ratio = pr / slow;
      x.sigma_after = slow;
      x.after_db += ad * rm;
    }
  }
}

// 4. Ring tone.
void ring_tone(NoteBuilder& b) {
  const double rt = std::clamp(b.p.value(kRingTone), 0.0, 1.0);
  if (rt <= 0) return;
  const std::uint8_t key = b.key;
  std::vector<std::optional<Measured>>& meas = b.meas;
  const std::size_t count = meas.size();
  if (const RingTone* tone = RingTone::table()) {
    for (std::size_t i = 0; i < count; ++i) {
      if (meas[i]) meas[i]->after_db += std::min(tone->at(key, i), 0.0) * rt;
    }
  }
}

// 5. Build knobs: size, strike point, hammer weight.
void build_knobs(NoteBuilder& b) {
  const Params& p = b.p;
  if (p.value(kBuildModel) < 0.5) return;
  const std::uint8_t key = b.key;
  const std::vector<double>& freqs = b.freqs;
  const double hw = b.hw;
  const double contact_s = b.contact_s;
  std::vector<std::optional<Measured>>& meas = b.meas;
  const std::size_t count = meas.size();
  const double z = p.value(kSize);
  const double kk = static_cast<double>(key);
  static constexpr std::array<std::pair<double, double>, 7> kC1 = {
      {{21, 1.0}, {46, 1.0}, {54, 0.6}, {60, 0.4}, {72, 0.3}, {84, 0.27}, {108, 0.3}}};
  static constexpr std::array<std::pair<double, double>, 6> kC2 = {
      {{21, -4.5}, {30, -7.0}, {40, -8.5}, {45, -5.0}, {49, 0}, {108, 0}}};
  static constexpr std::array<std::pair<double, double>, 5> kDepth = {
      {{21, 0.85}, {36, 0.75}, {48, 0.5}, {54, 0.4}, {108, 0.3}}};
  const double c1 = curves::linear(kC1, kk);
  const double c2 = curves::linear(kC2, kk);
  double ring_mult, fund_db;
  if (z <= 1) {
    ring_mult = pmath::pow(c1, 1.0 - z);
    fund_db = (1.0 - z) * c2;
  } else {
    ring_mult = pmath::pow(c1, -0.6 * (z - 1.0));
    fund_db = -(z - 1.0) * c2;
  }
  const double hd = 20.0 * curves::linear(kDepth, kk);
  const double x0 = p.value(kStrikePosition);
  std::vector<double> change(count, 0.0);
  double e0 = 0, e1 = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!meas[i]) continue;
    const double nn = static_cast<double>(i + 1);
    double h1 = 0;
    if (x0 != 0.12) {
      h1 = std::clamp(hd * pmath::log10(std::max(std::abs(pmath::sin(nn * kPi * x0)), 0.1) /
                                      std::max(std::abs(pmath::sin(nn * kPi * 0.12)), 0.1)),
                      -14.0, 14.0);
    }
    double h0 = 0;
    if (hw != 1) {
      const double x = 2.0 * freqs[i] * contact_s;
      h0 = std::clamp(20.0 * pmath::log10((x * x + 1.0) / ((hw * x) * (hw * x) + 1.0)), -12.0, 12.0);
    }
    change[i] = h1 + h0;
    e0 += pmath::pow(10.0, meas[i]->amp_db / 10.0);
    e1 += pmath::pow(10.0, (meas[i]->amp_db + change[i]) / 10.0);
  }
  const double kept_db = 10.0 * pmath::log10(e0 / std::max(e1, 1e-30));
  for (std::size_t i = 0; i < count; ++i) {
    if (!meas[i]) continue;
    meas[i]->sigma_after /= ring_mult;
    meas[i]->amp_db += change[i] + kept_db;
    if (i == 0) meas[i]->amp_db += fund_db;
  }
}

// 6. Ring floor.
void ring_floor(NoteBuilder& b) {
  const double pm = b.p.value(kPromptModel);
  const std::vector<double>& freqs = b.freqs;
  std::vector<std::optional<Measured>>& meas = b.meas;
  const std::size_t count = meas.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (!meas[i]) continue;
    Measured& x = *meas[i];
    const double floor = (b.loss(freqs[i]) + b.sigma_ring) * b.ring_factor / 3.0;
    if (x.sigma_after < floor) {
      if (pm >= 0.5) x.prompt_ratio = std::max(x.sigma_after * x.prompt_ratio / floor, 1.0);
      x.sigma_after = floor;
    }
  }
}

// 7. Each partial's slow rate held to at least half its neighbours' median.
void hold_slow_rates(NoteBuilder& b) {
  const double pm = b.p.value(kPromptModel);
  std::vector<std::optional<Measured>>& meas = b.meas;
  const std::size_t count = meas.size();
  const auto copy = meas;
  const double floor_db = strongest_db(copy) - kHeldUnderDb;
  for (std::size_t c = 0; c < count; ++c) {
    if (!meas[c]) continue;
    const std::vector<double> around =
        neighbours(copy, c, floor_db, [](const Measured& x) { return x.sigma_after; });
    if (around.size() < kHeldNeighbours) continue;
    const double half = median(around, true) / 2.0;
    Measured& x = *meas[c];
    if (x.sigma_after < half) {
      if (pm >= 0.5) x.prompt_ratio = std::max(x.sigma_after * x.prompt_ratio / half, 1.0);
      x.sigma_after = half;
    }
  }
}

// 8. Each partial's first fall held within a factor of two of its neighbours' median.
void hold_first_falls(NoteBuilder& b) {
  if (b.p.value(kPromptModel) < 0.5) return;
  std::vector<std::optional<Measured>>& meas = b.meas;
  const std::size_t count = meas.size();
  const auto copy = meas;
  for (std::size_t c = 0; c < count; ++c) {
    if (!meas[c]) continue;
    const std::vector<double> around = neighbours(
        copy, c, -HUGE_VAL, [](const Measured& x) { return x.sigma_after * x.prompt_ratio; });
    if (around.size() < 2) continue;
    const double mid = median(around, true);
    Measured& x = *meas[c];
    const double held = std::clamp(x.sigma_after * x.prompt_ratio, mid / 2.0, 2.0 * mid);
    x.prompt_ratio = std::max(held / x.sigma_after, 1.0);
  }
}

// 9. Purity: the partials of the note evened against each other.
void even_partials(NoteBuilder& b) {
  const Params& p = b.p;
  const double purity = p.value(kPurity);
  const double pu = purity + b.bell * (1.0 - purity);
  if (pu <= 0) return;
  const std::vector<double>& freqs = b.freqs;
  const double f0 = b.f0;
  std::vector<std::optional<Measured>>& meas = b.meas;
  const std::size_t count = meas.size();
  if (p.value(kPurityModel) >= 0.5) {
    std::vector<double> x(count);
    for (std::size_t i = 0; i < count; ++i) x[i] = pmath::log2(std::max(freqs[i] / f0, 1.0));
    const double threshold = strongest_db(meas) - kHeldUnderDb;
    std::vector<bool> fitted(count, false);
    for (std::size_t i = 0; i < count; ++i) fitted[i] = meas[i] && meas[i]->amp_db >= threshold;
    for (int feature = 0; feature < 4; ++feature) {
      auto get = [&](const Measured& mm) {
        switch (feature) {
          case 0:
            return mm.amp_db;
          case 1:
            return pmath::log(std::max(mm.sigma_after, 1e-9));
          case 2:
            return pmath::log(std::max(mm.prompt_ratio, 1e-9));
          default:
            return mm.after_db;
        }
      };
      auto set = [&](Measured& mm, double y) {
        switch (feature) {
          case 0:
            mm.amp_db = y;
            break;
          case 1:
            mm.sigma_after = pmath::exp(y);
            break;
          case 2:
            mm.prompt_ratio = pmath::exp(y);
            break;
          default:
            mm.after_db = y;
            break;
        }
      };
      std::vector<double> y(count, 0.0);
      double sx = 0, sy = 0;
      std::size_t used = 0;
      for (std::size_t i = 1; i < count; ++i) {
        if (!fitted[i]) continue;
        y[i] = get(*meas[i]);
        sx += x[i];
        sy += y[i];
        ++used;
      }
      const double mx = used > 0 ? sx / static_cast<double>(used) : 0.0;
      const double my = used > 0 ? sy / static_cast<double>(used) : 0.0;
      double sxx = 0, sxy = 0;
      for (std::size_t i = 1; i < count; ++i) {
        if (!fitted[i]) continue;
        sxx += (x[i] - mx) * (x[i] - mx);
        sxy += (x[i] - mx) * (y[i] - my);
      }
      const double slope = (used >= 3 && sxx > 1e-9) ? sxy / sxx : 0.0;
      std::vector<std::optional<double>> residual(count);
      for (std::size_t i = 1; i < count; ++i) {
        if (fitted[i]) residual[i] = y[i] - (my + slope * (x[i] - mx));
      }
      if (count > 0 && fitted[0]) residual[0] = 0.0;
      static constexpr std::array<double, 5> kWeights = {1, 2, 3, 2, 1};
      for (std::size_t i = 1; i < count; ++i) {
        if (!residual[i]) continue;
        double sum = 0, wsum = 0;
        for (int o = -2; o <= 2; ++o) {
          const std::ptrdiff_t j = static_cast<std::ptrdiff_t>(i) + o;
          if (j < 0 || j >= static_cast<std::ptrdiff_t>(count) || !residual[j]) continue;
          sum += kWeights[o + 2] * *residual[j];
          wsum += kWeights[o + 2];
        }
        const double smoothed = sum / wsum;
        set(*meas[i], y[i] + pu * (smoothed - *residual[i]));
      }
    }
  } else {
    const auto copy = meas;
    const double reduce = std::clamp((static_cast<double>(count) - 12.0) / 12.0, 0.0, 1.0);
    static constexpr std::array<double, 5> kWeights = {1, 2, 3, 2, 1};
    for (std::size_t i = 0; i < count; ++i) {
      if (!meas[i]) continue;
      double wsum = 0, amp = 0, ls = 0, lp = 0, after = 0;
      for (int o = -2; o <= 2; ++o) {
        const std::ptrdiff_t j = static_cast<std::ptrdiff_t>(i) + o;
        if (j < 0 || j >= static_cast<std::ptrdiff_t>(count) || !copy[j]) continue;
        double w = kWeights[o + 2];
        if ((i == 0 && o != 0) || (i == 1 && j == 3)) w *= reduce;
        wsum += w;
        amp += w * copy[j]->amp_db;
        ls += w * pmath::log(copy[j]->sigma_after);
        lp += w * pmath::log(copy[j]->prompt_ratio);
        after += w * copy[j]->after_db;
      }
      Measured& xm = *meas[i];
      xm.amp_db += pu * (amp / wsum - xm.amp_db);
      xm.sigma_after = measured::geometric(xm.sigma_after, pmath::exp(ls / wsum), pu);
      xm.prompt_ratio = measured::geometric(xm.prompt_ratio, pmath::exp(lp / wsum), pu);
      xm.after_db += pu * (after / wsum - xm.after_db);
    }
  }
}

// 10. The seed's character.
void seed_voice(NoteBuilder& b) {
  const voice::Voice& character = b.model.voice();
  if (character.depth() == 0) return;
  const std::size_t k = b.k;
  const std::vector<double>& freqs = b.freqs;
  std::vector<std::optional<Measured>>& meas = b.meas;
  const std::size_t count = meas.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (!meas[i]) continue;
    const double f = freqs[i];
    meas[i]->amp_db += character.level_db(k, static_cast<unsigned>(i + 1), f);
    meas[i]->sigma_after /= character.ring(f);
    meas[i]->after_db += character.bloom_db(f);
  }
}

}  // namespace

// The steps in order; each reads the note's state and changes only its measured values.
void NoteBuilder::correct_measured() {
  if (!measured) return;
  even_ring(*this);
  soft_touch(*this);
  slow_stage(*this);
  ring_tone(*this);
  build_knobs(*this);
  ring_floor(*this);
  hold_slow_rates(*this);
  hold_first_falls(*this);
  even_partials(*this);
  seed_voice(*this);
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Amplitudes
// From the rule, the hammer and the measured levels.

void NoteBuilder::form_amplitudes() {
  const std::size_t count = amps.size();
  auto energy = [&] {
    double e = 0;
    for (double a : amps) e += a * a;
    return e;
  };
  const double vel = static_cast<double>(v);
  if (measured) {
    double e_rule = energy();
    const double hardness = p.value(kHardness);
    const bool compensate = p.value(kHardnessModel) >= 0.5 && hardness != 0.55;
    if (compensate) e_rule *= model.hardness_compensation(k, v, soft, hardness);
    std::vector<double> curve;
    const double even_tone = p.value(kEvenTone);
    bool with_curve = false;
    if (every_entry == nullptr && even_tone > 0) {
      if (const ToneMatch* even = ToneMatch::even()) {
        curve = even->curve(key, vel);
        with_curve = true;
      }
    }
    const ToneMatch* even = with_curve ? ToneMatch::even() : nullptr;
    const double y = p.value(kHardnessModel) >= 0.5 ? 2.0 * (0.55 - 0.5) : 2.0 * (hardness - 0.5);
    for (std::size_t i = 0; i < count; ++i) {
      const double ratio = freqs[i] / f0;
      double target =
          meas[i] ? pmath::pow(10.0, meas[i]->amp_db / 20.0) * pmath::pow(std::max(ratio, 1.0), y)
                  : 1e-9;
      if (even != nullptr) target *= pmath::pow(10.0, even->at(curve, ratio) * even_tone / 20.0);
      amps[i] = pmath::exp(tm * pmath::log(target) + (1.0 - tm) * pmath::log(std::max(amps[i], 1e-30)));
    }
    const double sum = energy();
    if (sum > 0) {
      const double scale = std::sqrt(e_rule / sum);
      for (double& a : amps) a *= scale;
    }
    if (compensate) {
      const double before = energy();
      for (std::size_t i = 0; i < count; ++i) {
        amps[i] *= pmath::pow(pmath::pow(std::max(freqs[i] / f0, 1.0), 2.0 * (hardness - 0.55)), tm);
      }
      const double after = energy();
      if (after > 0) {
        const double scale = pmath::pow(before / after, 0.25);
        for (double& a : amps) a *= scale;
      }
    }
  } else if (tm > 0) {
    if (const ToneMatch* table = ToneMatch::c5()) {
      const std::vector<double> curve = table->curve(key, vel);
      const double before = energy();
      for (std::size_t i = 0; i < count; ++i) {
        amps[i] *= pmath::pow(10.0, table->at(curve, freqs[i] / f0) * tm / 20.0);
      }
      const double after = energy();
      if (after > 0) {
        const double scale = std::sqrt(before / after);
        for (double& a : amps) a *= scale;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Strings
// The records of the partial list.

void NoteBuilder::lay_strings() {
  const std::size_t count = freqs.size();
  const double n = strings;
  const double sl = pmath::pow(10.0, p.value(kStrikeLevel) / 20.0);
  const double u0_share = voiced ? depth : 1.0;
  const double us = 1.0 - std::clamp(p.value(kUnisonStrike), 0.0, 1.0);
  const double td = p.value(kTopDecay) >= 0.5
                        ? std::clamp((static_cast<double>(key) - 74.0) / 6.0, 0.0, 1.0)
                        : 0.0;

  const double coherence = sinc(kPi * ps) * sinc(kPi * ps);
  const UnisonInputs inputs{strings, count, depth, u0_share,
                            voiced && p.value(kMovementModel) >= 0.5 && strings > 1, coherence,
                            ps > 0 && strings > 1 && strings < 4};
  std::shared_ptr<const Model::KeyUnison> key_unison = model.kept_unison(k);
  if (!key_unison || key_unison->inputs != inputs) {
    auto made = std::make_shared<Model::KeyUnison>();
    made->inputs = inputs;
    made->u0 = model::unison_start(strings, u0_share);
    if (inputs.movement) {
      made->movement.resize(count);
      for (std::size_t j = 0; j < count; ++j) {
        const double share = model::movement_share(k, static_cast<unsigned>(j + 1));
        const double b = std::clamp(depth * share, 0.0, 1.0);
        made->movement[j] = {b, 1.0 / std::sqrt((n - 1.0) * b * b + 1.0),
                             model::unison_start(strings, b)};
      }
    }
    // Above 600 Hz a partial's share depends on its movement record alone (or on nothing
    // without them).
    if (inputs.high_shares) {
      if (made->movement.empty()) {
        made->high_shares.push_back(
            model::unison_share(made->u0[1], made->u0[2], strings, u0_share, coherence));
      } else {
        for (const MovementRecord& r : made->movement) {
          made->high_shares.push_back(
              model::unison_share(r.start[1], r.start[2], strings, r.share, coherence));
        }
      }
    }
    key_unison = std::move(made);
    model.keep_unison(k, key_unison);
  }
  const std::array<double, 3>& u0 = key_unison->u0;
  const std::vector<MovementRecord>& movement = key_unison->movement;

  static constexpr std::array<std::pair<double, double>, 6> kBeatRegister = {
      {{0, 0.35}, {15, 0.35}, {27, 0.5}, {39, 0.8}, {51, 1.2}, {87, 1.2}}};
  const double br = std::clamp(p.value(kBeatModel), 0.0, 1.0) * curves::linear(kBeatRegister, kx) *
                    p.value(kUnison) / 1.5;
  const double fu = kLn1000 / std::max(0.12 / std::max(sf, 1.0), 0.08);
  const double dr = kLn1000 * d / 0.9;
  auto damped = [&](double f) { return d > 0 ? (1.0 + f / 6000.0) * dr : 0.0; };

  const double hf_sustain = p.value(kHfSustain);
  const double prompt_param = p.value(kPromptRatio);
  const double pm = p.value(kPromptModel);
  const double aftersound = p.value(kAftersound);
  const double polarization = p.value(kPolarization);
  const bool even_pairs = p.value(kEvenKeys) >= 0.5;
  const bool plain_pair = st != 0 || bell > 0;
  const bool extra = quality.extra_partials;
  const Strands& strands = model.strands();
  const bool strand_moves = strands.strength != 0;
  const std::vector<double>& cents = model.detunes_[k];

  Rng note_rng(note_seed);
  std::vector<std::optional<std::pair<double, double>>> first_pairs(count);
  std::vector<std::optional<Kept>> kept(count);
  spec.partials.reserve(strings * count * (extra ? 2 : 1) + 2 * count + 40);
  spec.strands.reserve(spec.partials.capacity());
  spec.voices.reserve(spec.partials.capacity());
  double e_plain = 0, e_built = 0;

  auto unit_energy = [](double a, double rate) {
    return a * a * (1.0 - pmath::exp(-2.0 * rate)) / (2.0 * std::max(rate, 1e-9));
  };

  for (unsigned s = 0; s < strings; ++s) {
    const double r_s = pmath::exp2(cents[s] / 1200.0);
    const double string_gain =
        voiced ? (s == 0 ? 1.0 : depth) / std::sqrt((n - 1.0) * depth * depth + 1.0)
               : 1.0 / std::sqrt(n);
    Rng beat_rng((static_cast<std::uint64_t>(s) << 20) ^ (static_cast<std::uint64_t>(k + 1) << 32) ^
                 model.seed_ ^ 0xbea75eedULL);

    for (std::size_t j = 0; j < count; ++j) {
      const double u_width = beat_rng.uniform();
      const double u_side = beat_rng.uniform();

      const double g = movement.empty()
                           ? string_gain
                           : movement[j].normaliser * (s > 0 ? movement[j].share : 1.0);
      double x = amps[j] * note_gain * g;
      if (x < 1e-7) continue;

      double o_hz = 0, o_c = 0, theta = 0, kappa = 1;
      if (j < kStrandCount && strand_moves) {
        const Motion motion = strands.motion(j);
        o_hz = motion.offset_hz;
        o_c = motion.offset_cents;
        theta = strands.phase_angle(k, j);
        kappa = pmath::exp2(std::clamp(1.5 * motion.decay_exp, -2.0, 2.0));
      }

      const double fj = freqs[j];
      double f = fj * r_s * pmath::exp2(o_c / 1200.0);
      if (br > 0 && s > 0) {
        const double g0 = pmath::exp2((o_c + cents[0]) / 1200.0);
        const double diff = cents[s] - cents[0];
        const double side = diff > 0 ? 1.0 : diff < 0 ? -1.0 : (u_side < 0.5 ? -1.0 : 1.0);
        const double w = (u_width + 0.5) * br;
        if (w > std::abs(f - fj * g0)) f = fj * g0 + w * side;
      }

      const std::optional<Measured>& mj = meas[j];
      double ez = kp;
      if (irregularity > 0 && !mj) {
        const double board =
            std::clamp(model.soundboard().at(pmath::log2(std::max(f, 25.0))), 0.15, 5.0);
        x *= pmath::pow(board, 0.7 * irregularity);
        ez = pmath::pow(board, 1.6 * irregularity) * (kp - 1.0) + 1.0;
      }

      const double l1 = hf_ceiling > 0 ? c_hf * f * f / (1.0 + (f / hf_ceiling) * (f / hf_ceiling))
                                       : c_hf * f * f;
      const double l2 = f_c > 0 ? c_hf * f * f / (1.0 + (f / f_c) * (f / f_c)) : c_hf * f * f;
      const double rf = (l1 + sigma_ring) * kappa;
      const double rs = (l2 + sigma_ring) * kappa;
      const double rp = ((ez - 1.0) * sigma_ring * kappa + rf) * q + ez * rf * (1.0 - q);

      double lp = rp, ls = rs, rho = ag;
      double lp_pl = 0, ls_pl = 0, rho_pl = 0;
      bool own_plain = false;
      if (mj) {
        const double sm = mj->sigma_after, km = mj->prompt_ratio, am = mj->after_db;
        const double xr = std::max(f / f0, 1.0);
        const double ii = pmath::pow(xr, 0.5 * pmath::log2(hf_sustain));
        const double ij = pmath::pow(2.0 / xr, bell);
        const double fe = ii * ring_factor * ij;
        const double slow_m = std::max(sm / fe, sigma_ring / (1.5 * pmath::exp2(bell))) * kappa;
        const double pr = prompt_param * km / 9.8;
        const double ft = sm / (ii * (pm >= 1.5 ? 1.0 : ring_factor)) * kappa;
        const double base = pm >= 0.5 ? ft : std::max(ij, 1.0) * slow_m;
        const double prompt_m =
            std::max(std::min(std::clamp(sf * pr, 1.0, 120.0) * base, fu), slow_m);
        const double after_m = std::min(aftersound + am + 20.0 - std::max(st - 6.0, 0.0), 0.0);
        ls = log_blend(slow_m, rs, tm, 1e-9);
        lp = log_blend(prompt_m, rp, tm, 1e-9);
        rho = log_blend(pmath::pow(10.0, after_m / 20.0), ag, tm, 1e-9);
        if (plain_pair) {
          const double slow_pl = std::max(sm / (ii * ring_factor), sigma_ring / 1.5) * kappa;
          const double prompt_pl = std::max(
              slow_pl, std::min(std::clamp(pr, 1.0, 40.0) * (pm >= 0.5 ? ft : slow_pl), 23.026));
          const double after_pl = std::min(aftersound + am + 20.0, 0.0);
          ls_pl = log_blend(slow_pl, rs, tm, 1e-9);
          lp_pl = log_blend(prompt_pl, rp, tm, 1e-9);
          rho_pl = log_blend(pmath::pow(10.0, after_pl / 20.0), ag, tm, 1e-9);
          own_plain = true;
        }
      }

      if (td > 0 && f > 4000.0) {
        const double h = std::min((f - 4000.0) / 1000.0, 1.0) * td;
        ls = std::max(ls, 3.0 * h);
        lp = std::max(lp, 6.6 * h);
        rho = std::min(rho, pmath::pow(10.0, -25.0 * h / 20.0));
      }
      if (!own_plain) {
        lp_pl = lp, ls_pl = ls, rho_pl = rho;
      }

      const double ap = mj ? x / std::sqrt(1.0 + rho * rho) : x;
      const double as = rho * ap;

      const double jitter = note_rng.uniform();
      double u_detune = 0, u_offset = 0;
      if (extra) {
        u_detune = note_rng.uniform();
        u_offset = note_rng.uniform();
      }

      double phase = 0.2 * jitter + phases[j] + theta;
      if (ps > 0) {
        const double hq = std::min(f / 600.0, 1.0) * 2.0 * kPi * ps;
        std::pair<double, double> pair;
        if (s > 0 && even_pairs && first_pairs[j]) {
          pair = *first_pairs[j];
        } else {
          pair = {phase_rng.uniform(), strand_rng.uniform()};
          if (s == 0) first_pairs[j] = pair;
        }
        phase += (pair.first + (pair.second - pair.first) * ca) * hq;
        if (s > 0 && strings < 4) {
          const std::array<double, 3>& start = movement.empty() ? u0 : movement[j].start;
          const double share = movement.empty() ? u0_share : movement[j].share;
          double unison;
          if (f >= 600.0) {
            unison = key_unison->high_shares[movement.empty() ? 0 : j];
          } else {
            const double coh = hq <= 1e-9 ? 1.0 : sinc(hq / 2.0) * sinc(hq / 2.0);
            unison = model::unison_share(start[1], start[2], strings, share, coh);
          }
          phase += unison * us * start[s];
        }
      }

      if (s == 0) kept[j] = Kept{f, std::min(1.0 / g, 1.8) * ap, lp};

      const std::uint8_t strand_byte = j < kStrandCount ? static_cast<std::uint8_t>(j) : kNoStrand;
      const double damp = damped(f);
      if (extra) {
        const double delta = polarization / 0.69 * (u_detune - 0.5) * 4e-4 * (1.0 - bc);
        spec.partials.push_back({f, sl * ap, lp, damp, phase});
        spec.strands.push_back(strand_byte);
        spec.voices.push_back(static_cast<std::uint8_t>(2 * s + 1));
        spec.partials.push_back({o_hz + f * (1.0 + delta), as, ls, damp, phase + u_offset});
        spec.strands.push_back(strand_byte);
        spec.voices.push_back(static_cast<std::uint8_t>(2 * s + 2));
      } else {
        const double sez = std::sqrt(ez);
        const double rate = ((sez - 1.0) * sigma_ring * kappa + rf) * q + sez * rf * (1.0 - q);
        spec.partials.push_back({f, ap, rate, damp, phase});
        spec.strands.push_back(strand_byte);
        spec.voices.push_back(static_cast<std::uint8_t>(2 * s + 1));
      }

      if (plain_pair) {
        e_built += unit_energy(ap, lp) + unit_energy(rho * ap, ls);
        const double a_pl = std::sqrt((1.0 + rho * rho) / (1.0 + rho_pl * rho_pl)) * ap;
        e_plain += unit_energy(a_pl, lp_pl) + unit_energy(rho_pl * a_pl, ls_pl);
      }
    }
  }

  // Strike and bell reshape the decays; the note keeps the loudness of its plain decays.
  if (plain_pair && e_built > 0) {
    const double scale = std::clamp(std::sqrt(e_plain / e_built), 0.6, 2.5);
    for (Partial& rec : spec.partials) rec.amp *= scale;
  }

  // Phantom partials: sums of pairs of string-0 partials, one pair per sum.
  if (extra) {
    const double g = (1.0 - bc) * std::max(1.0 - kx / 60.0, 0.0) * p.value(kPhantom) *
                     pmath::pow(10.0, (pmath::pow(static_cast<double>(v) / 127.0, 0.8) - 1.0) *
                                        m.value(kDynamicRange) / 20.0);
    if (g > 0 && quality.max_partials > 0) {
      const unsigned top = 2 * std::min(quality.max_partials, 20u);
      auto kept_at = [&](unsigned number) -> Kept {
        if (number == 0 || number > kept.size() || !kept[number - 1]) return {};
        return *kept[number - 1];
      };
      for (unsigned sum = 2; sum <= top; ++sum) {
        const unsigned i = sum / 2;
        const unsigned j = sum - i;
        const Kept a = kept_at(i);
        const Kept b = kept_at(j);
        if (a.amp == 0 || b.amp == 0) continue;
        const double f = a.freq + b.freq;
        const double amp = std::sqrt(a.amp * b.amp) * g;
        if (f > fmax || !(amp >= 1e-7)) continue;
        const double u = note_rng.uniform();
        spec.partials.push_back({f, amp, std::min(a.decay, b.decay) + (a.decay + b.decay) / 2.0,
                                 damped(f), 2.0 * kPi * u});
        spec.strands.push_back(kNoStrand);
        spec.voices.push_back(0);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Attack and assembly

void NoteBuilder::attack() {
  const double vel = static_cast<double>(v);
  const double x87 = kx / 87.0;
  const double dr = kLn1000 * d / 0.9;
  auto damped = [&](double f) { return d > 0 ? (1.0 + f / 6000.0) * dr : 0.0; };

  // 1. Transient partials: what a brighter hammer would add, decaying fast.
  const double transient = p.value(kTransient);
  if (transient > 0) {
    double weight = std::clamp(1.0 - std::abs(kx - 45.0) / 45.0, 0.2, 1.0);
    if (hf_ceiling > 0) {
      const double u = std::clamp((kx - 24.0) / 9.0, 0.0, 1.0);
      const double w = std::clamp((kx - 51.0) / 12.0, 0.0, 1.0);
      weight *= 1.0 - u * (1.0 - w);
    }
    const double rate = kLn1000 / (0.12 - 0.08 * x87);
    RuleHammer bright = rule_hammer;
    bright.cutoff_hz *= 1.6;
    bright.exponent = std::max(bright.exponent - 0.4, 1.6);
    Rng rng(note_seed ^ 0x7a451e47ULL);
    for (std::size_t i = 0; i < freqs.size(); ++i) {
      const unsigned n = static_cast<unsigned>(i + 1);
      const double f = freqs[i];
      const double amp = std::max(model.excitation(n, f, bright).amplitude - rule_amps[i], 0.0) *
                         note_gain * transient * vn * weight;
      if (amp >= 1e-7) spec.partials.push_back({f, amp, rate, 0.0, 0.6 * rng.uniform()});
    }
  }

  // 2. Ping partials: the measured early ring of the high partials.
  const double ping = p.value(kPing);
  if (ping > 0 && measured) {
    if (const Ping* table = Ping::c5()) {
      double gd = 0;
      for (const Partial& rec : spec.partials) {
        const double l = rec.decay;
        gd += rec.amp * rec.amp * (pmath::exp(-0.3 * l) - pmath::exp(-2.0 * l)) /
              (1.7 * std::max(l, 1e-9));
      }
      std::vector<double> candidates;
      const double g0 = pmath::exp2(model.detunes_[k][0] / 1200.0);
      auto partial_freq = [&](unsigned n) {
        const double nn = n;
        return nn * f0 * std::sqrt(1.0 + inharm * nn * nn);
      };
      if (quality.max_partials > 4 && partial_freq(5) * g0 <= fmax) {
        for (unsigned n = 5; n <= quality.max_partials; ++n) {
          const double f = partial_freq(n) * g0;
          if (f > fmax) break;
          candidates.push_back(f);
        }
      }
      Rng rng(note_seed ^ 0x91160001ULL);
      for (const Ping::Band& band : table->at(key, vel)) {
        std::size_t c = 0;
        for (double f : candidates) c += (band.low_hz <= f && f < band.high_hz) ? 1 : 0;
        const double lvl =
            std::sqrt(band.power * gd / static_cast<double>(std::max<std::size_t>(c, 1))) * ping;
        if (!(lvl >= 1e-7)) continue;
        for (double f : candidates) {
          if (!(band.low_hz <= f && f < band.high_hz)) continue;
          spec.partials.push_back({f, lvl, kLn1000 / band.time_s, damped(f), 0.2 * rng.uniform()});
        }
      }
    }
  }

  // 3. Byte lists to full length; the strands' swells must not change the note's energy.
  spec.strands.resize(spec.partials.size(), kNoStrand);
  spec.voices.resize(spec.partials.size(), 0);
  const Strands& strands = model.strands();
  if (strands.strength != 0) {
    const StrandSwells swells = strands.swell(k, f0);
    std::array<double, kStrandCount> kappa{};
    for (std::size_t j = 0; j < kStrandCount; ++j) {
      kappa[j] = pmath::exp2(std::clamp(1.5 * strands.motion(j).decay_exp, -2.0, 2.0));
    }
    double e_mod = 0, e_plain = 0;
    for (std::size_t i = 0; i < spec.partials.size(); ++i) {
      const Partial& rec = spec.partials[i];
      const std::uint8_t byte = spec.strands[i];
      const double sd = byte < kStrandCount ? swells[byte].depth : 0.0;
      const double tau = byte < kStrandCount ? swells[byte].time_s : 0.1;
      const double kp_ = byte < kStrandCount ? kappa[byte] : 1.0;
      const double l2 = 2.0 * rec.decay;
      const double a2 = rec.amp * rec.amp;
      e_mod += a2 * (unit_mean(l2) + 2.0 * sd * unit_mean(l2 + 1.0 / tau) +
                     sd * sd * unit_mean(l2 + 2.0 / tau));
      e_plain += a2 * unit_mean(l2 / kp_);
    }
    if (e_mod > 0) {
      const double scale = std::sqrt(e_plain / e_mod);
      for (Partial& rec : spec.partials) rec.amp *= scale;
    }
  }

  // 4. Knock and rise.
  const double dyn =
      pmath::pow(10.0, (pmath::pow(vel / 127.0, 0.8) - 1.0) * m.value(kDynamicRange) / 20.0);
  const double knock = p.value(kKnock);
  const double hardness = p.value(kHardness);
  const double attack_param = p.value(kAttack);
  const double onset_param = p.value(kOnset);
  const double knock_base = (0.8 - 0.4 * x87) * knock * dyn * std::sqrt(vn);
  const double rise_base = (1.4 - 0.8 * hardness) * (1.3 - 0.6 * vn) * (0.004 - 0.0025 * x87);
  const double ms = std::clamp(p.value(kMeasuredStrike), 0.0, 1.0);
  static constexpr std::array<std::pair<double, double>, 5> kKnockTime = {
      {{0, 0.017}, {27, 0.015}, {39, 0.011}, {51, 0.009}, {87, 0.008}}};
  const double hk = curves::linear(kKnockTime, kx);
  const double rise = (1.0 - 0.85 * attack_param * vn) * rise_base;
  static constexpr std::array<std::pair<double, double>, 6> kOnsetByKey = {
      {{24, 0.8}, {36, 0.5}, {48, 0.4}, {60, 0.6}, {78, 0.63}, {88, 1.0}}};
  const double ob = curves::linear(kOnsetByKey, static_cast<double>(key));
  spec.onset = pmath::pow(ob, ms) * pmath::exp2(-2.0 * (attack_param - 0.5)) * (1.25 - 0.4 * vn) * hk /
               1.22 * onset_param;
  spec.rise = rise * (1.0 - onset_param);

  // 5. Contact noise, before the residual takes its share.
  const double hammer_noise = p.value(kHammerNoise);
  double noise_level = 0;
  ContactNoise noise;
  if (hammer_noise > 0) {
    noise_level =
        pmath::pow(vn, 3.5) * level * (2.6 * pmath::pow(x87, 1.3) + 0.12) * 1.97 * hammer_noise * dyn;
    noise.band =
        std::min((0.6 * hardness + 0.7) * (1.6 * vn * vn + 0.5) * (1.6 * f0 + 900.0), 9000.0);
    noise.time = (1.0 - vn) * 0.008 + 0.003;
  }

  // 6 and 7. Impact, contact and knock.
  const double kk = static_cast<double>(key);
  const double fi = std::clamp((kk - 60.0) / 12.0, 0.0, 1.0);
  const double ci = std::max((kk - 78.0) / 11.0, 0.0);
  spec.impact_level = pmath::exp2(ci) * p.value(kImpact) * 5.5 * fi;
  spec.contact = contact_s * hw;
  const double knock_span = rise_base * hw;
  const double overlap = pmath::pow(std::min(spec.contact / knock_span, 1.0), fi * ms);
  spec.knock_level = knock_base * pmath::exp2(ci * ms) / overlap;
  spec.knock_time = knock_span * overlap;
  const double by_contact = 1.5 * spec.contact;
  const double by_pitch = 1.0 / (0.3 * kPi * f0);
  spec.impact_time = std::isnan(by_contact) ? by_pitch : std::max(by_contact, by_pitch);

  // 8 and 9. The measured attack residual.
  const double share = std::clamp((kx - 40.0) / 12.0, 0.0, 1.0) * p.value(kResidual);
  double residual_share = 0;
  if (share > 0) {
    if (const Residual* table = Residual::c5()) {
      residual_share = share;
      if (render_residual) {
        double sum = 0;
        for (const Partial& rec : spec.partials) {
          const double r = 2.0 * std::max(rec.decay, 1e-6);
          sum += rec.amp * rec.amp * 0.5 * (pmath::exp(-0.05 * r) - pmath::exp(-0.5 * r)) / (0.45 * r);
        }
        const double hs = std::sqrt(sum);
        const double low = 1.25 * share * knock;
        const double high = share * hammer_noise * (1.0 - 0.8 * ms * fi) / 0.3;
        Residual::Signals signals;
        signals.first = std::move(residual_storage.first);
        if (residual_storage.second) signals.second = std::move(*residual_storage.second);
        table->render_into(signals, key, vel, hs, low, high, model.sample_rate_, note_seed,
                           p.value(kStereoSpread));
        AttackResidual res;
        res.first = std::move(signals.first);
        if (!signals.second.empty()) res.second = std::move(signals.second);
        spec.residual = std::move(res);
      }
    }
  }

  // 10. The contact noise gives way to the residual only where a residual sounds.
  noise.level = noise_level * (1.0 - residual_share);
  if (hammer_noise > 0 && noise.level > 0) spec.noise = noise;

  spec.pan = (x87 - 0.5) * p.value(kWidth);
  spec.damper = d;
}

}  // namespace melvark
