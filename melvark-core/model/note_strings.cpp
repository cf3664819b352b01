// Step 7 of the note: its spectrum laid out on the key's strings. For each string and partial a
// record of the partial list with its frequency (detune, strand, beating), amplitude, two-stage
// decay, damper rate and phase; the loudness kept when the strike and bell reshape the decays;
// then the phantom partials. A key's unison set-up is kept by the model.
#include "melvark-core/model/note_builder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "melvark-core/model/strands.h"
#include "melvark-core/base/portable_math.h"

namespace melvark {

namespace {

namespace curves = model::curves;
using note_build::kLn1000;

// At zero the quotient would be 0 / 0, so the limit is returned.
double sinc(double x) { return x == 0 ? 1.0 : pmath::sin(x) / x; }

// exp(t ln a + (1 - t) ln b) with both floored: measured and rule values meet in the log domain.
double log_blend(double measured, double rule, double t, double floor) {
  // At t 0.5, values 8 and 2 give 4. The floor must be above zero, or a zero input would reach the
  // logarithm.
  return pmath::exp(t * pmath::log(std::max(measured, floor)) +
                  (1.0 - t) * pmath::log(std::max(rule, floor)));
}

// The level of the strings after the first relative to it, with the factor that makes the squared
// gains sum to one. Three strings at share 0.5 get a normaliser of 0.816: 0.667 for the first and
// 0.167 for each other.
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
  // Compares each field, so anything new that the kept set-up comes to depend on must become a
  // field here, or a note could be served a stale one.
  bool operator==(const UnisonInputs&) const = default;
};

// What the phantom partials need of a string-0 partial; an amplitude of 0 marks one that is not
// there.
struct Kept {
  double freq = 0;
  double amp = 0;
  double decay = 0;
};

}  // namespace

struct Model::KeyUnison {
  UnisonInputs inputs;
  std::array<double, 3> u0{};
  std::vector<MovementRecord> movement;  // empty without movement
  // The unison shares above 600 Hz: one per partial with movement records, else one for all.
  std::vector<double> high_shares;
};

// One slot per key index, null until the first note of that key. The returned pointer stays valid
// after keep_unison replaces the slot.
std::shared_ptr<const Model::KeyUnison> Model::kept_unison(std::size_t key_index) const {
  std::lock_guard lock(unison_mutex_);
  return unisons_[key_index];
}

void Model::keep_unison(std::size_t key_index, std::shared_ptr<const KeyUnison> unison) const {
  std::lock_guard lock(unison_mutex_);
  unisons_[key_index] = std::move(unison);
}

// Needs freqs, amps and phases from spectrum and meas from lookup_measured. Each record pushes
// once to spec.partials, spec.strands and spec.voices, so the three stay aligned by index. The
// order of the random draws is part of the result: moving one changes the phases and detunings
// that follow.
void NoteBuilder::lay_strings() {
  const std::size_t count = freqs.size();
  const double n = strings;
  const double sl = pmath::pow(10.0, p.value(kStrikeLevel) / 20.0);
  const double u0_share = voiced ? depth : 1.0;
  const double us = 1.0 - std::clamp(p.value(kUnisonStrike), 0.0, 1.0);
  // Ramps from 0 at key 74 to 1 at key 80, so key 77 gets half of the treble shortening applied
  // further down.
  const double td = p.value(kTopDecay) >= 0.5
                        ? std::clamp((static_cast<double>(key) - 74.0) / 6.0, 0.0, 1.0)
                        : 0.0;

  // This equals coh in the phase step once f reaches 600 Hz, where hq / 2 is kPi * ps. That is why
  // shares above 600 Hz can be worked out once and kept.
  const double coherence = sinc(kPi * ps) * sinc(kPi * ps);
  const UnisonInputs inputs{strings, count, depth, u0_share,
                            voiced && p.value(kMovementModel) >= 0.5 && strings > 1, coherence,
                            ps > 0 && strings > 1 && strings < 4};
  std::shared_ptr<const Model::KeyUnison> key_unison = model.kept_unison(k);
  // Any differing input rebuilds the whole set-up and replaces the kept one. The finished object
  // is only shared as const, so notes can read it without the lock.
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
  // A rate of kLn1000 / T falls by 60 dB in T seconds. The ceiling on the prompt rate is 60 dB in
  // 0.12 s for sf up to 1, shortening to 0.08 s from sf 1.5.
  const double fu = kLn1000 / std::max(0.12 / std::max(sf, 1.0), 0.08);
  const double dr = kLn1000 * d / 0.9;
  // The damper's rate doubles by 6000 Hz, and is zero when d is zero.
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
  // Two records per string and partial with extra partials, else one. The 40 covers the phantoms,
  // which are at most 39, for sums 2 to 40.
  spec.partials.reserve(strings * count * (extra ? 2 : 1) + 2 * count + 40);
  spec.strands.reserve(spec.partials.capacity());
  spec.voices.reserve(spec.partials.capacity());
  double e_plain = 0, e_built = 0;

  // The energy of a decaying partial over its first second: the integral of (a * exp(-rate * t))
  // squared. The floor on the rate avoids a division by zero.
  auto unit_energy = [](double a, double rate) {
    return a * a * (1.0 - pmath::exp(-2.0 * rate)) / (2.0 * std::max(rate, 1e-9));
  };

  for (unsigned s = 0; s < strings; ++s) {
    const double r_s = pmath::exp2(cents[s] / 1200.0);
    // The squares of the gains over all strings add up to one, so the number of strings does not
    // change the note's energy.
    const double string_gain =
        voiced ? (s == 0 ? 1.0 : depth) / std::sqrt((n - 1.0) * depth * depth + 1.0)
               : 1.0 / std::sqrt(n);
    // Seeded from the string, key and model but not the note, so a key beats the same way each
    // time it is struck.
    Rng beat_rng((static_cast<std::uint64_t>(s) << 20) ^ (static_cast<std::uint64_t>(k + 1) << 32) ^
                 model.seed_ ^ 0xbea75eedULL);

    for (std::size_t j = 0; j < count; ++j) {
      // Both draws come before the loudness test below, so a skipped partial does not shift the
      // beating of later ones.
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
        // The clamp keeps the strand's effect on the decay rates between a quarter and four times.
        kappa = pmath::exp2(std::clamp(1.5 * motion.decay_exp, -2.0, 2.0));
      }

      const double fj = freqs[j];
      double f = fj * r_s * pmath::exp2(o_c / 1200.0);
      if (br > 0 && s > 0) {
        const double g0 = pmath::exp2((o_c + cents[0]) / 1200.0);
        const double diff = cents[s] - cents[0];
        // Strings tuned apart keep their direction; equal ones get a side from the draw.
        const double side = diff > 0 ? 1.0 : diff < 0 ? -1.0 : (u_side < 0.5 ? -1.0 : 1.0);
        const double w = (u_width + 0.5) * br;
        // The beat only widens a detuning. With w at 0.7 Hz a string 0.2 Hz away moves out to 0.7,
        // while one already 1 Hz away stays.
        if (w > std::abs(f - fj * g0)) f = fj * g0 + w * side;
      }

      const std::optional<Measured>& mj = meas[j];
      double ez = kp;
      // The soundboard's unevenness goes only to partials without measured values. A board value
      // of 1 changes neither the level nor the prompt factor.
      if (irregularity > 0 && !mj) {
        const double board =
            std::clamp(model.soundboard().at(pmath::log2(std::max(f, 25.0))), 0.15, 5.0);
        x *= pmath::pow(board, 0.7 * irregularity);
        ez = pmath::pow(board, 1.6 * irregularity) * (kp - 1.0) + 1.0;
      }

      // With a ceiling the loss stops growing as the square of f: it is half the plain value at
      // the ceiling and levels off at c_hf times the ceiling squared. The slow stage does the same
      // with f_c.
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
        // Each octave above f0 divides the decay rate by the square root of hf_sustain, so 4
        // halves it per octave and 1 does nothing.
        const double ii = pmath::pow(xr, 0.5 * pmath::log2(hf_sustain));
        // The bell pivots on twice f0, where the factor is 1. With bell 1 the fundamental rings
        // twice as long and a partial at four times f0 half as long.
        const double ij = pmath::pow(2.0 / xr, bell);
        const double fe = ii * ring_factor * ij;
        const double slow_m = std::max(sm / fe, sigma_ring / (1.5 * pmath::exp2(bell))) * kappa;
        const double pr = prompt_param * km / 9.8;
        const double ft = sm / (ii * (pm >= 1.5 ? 1.0 : ring_factor)) * kappa;
        const double base = pm >= 0.5 ? ft : std::max(ij, 1.0) * slow_m;
        // The bound by slow_m comes last, so the prompt stage never decays more slowly than the
        // slow one, even when that passes the ceiling fu.
        const double prompt_m =
            std::max(std::min(std::clamp(sf * pr, 1.0, 120.0) * base, fu), slow_m);
        // An aftersound of -20 leaves the measured level alone, and st lowers it only beyond 6.
        // With am at -15 and st at 10 the result is -19 dB; it never rises above 0.
        const double after_m = std::min(aftersound + am + 20.0 - std::max(st - 6.0, 0.0), 0.0);
        ls = log_blend(slow_m, rs, tm, 1e-9);
        lp = log_blend(prompt_m, rp, tm, 1e-9);
        rho = log_blend(pmath::pow(10.0, after_m / 20.0), ag, tm, 1e-9);
        if (plain_pair) {
          // The same pair without bell, st and sf. It never reaches a record and serves only as
          // the loudness reference for e_plain.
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
        // The effect grows from 4000 Hz to full at 5000 Hz. At 4500 Hz with td 1, h is 0.5: the
        // slow rate is at least 1.5, the prompt rate at least 3.3 and the after level at most
        // -12.5 dB.
        const double h = std::min((f - 4000.0) / 1000.0, 1.0) * td;
        ls = std::max(ls, 3.0 * h);
        lp = std::max(lp, 6.6 * h);
        rho = std::min(rho, pmath::pow(10.0, -25.0 * h / 20.0));
      }
      if (!own_plain) {
        // Without a plain pair of its own a partial adds the same energy to both sums, so it pulls
        // the loudness scale towards 1.
        lp_pl = lp, ls_pl = ls, rho_pl = rho;
      }

      // A measured level covers both stages together, so it is split to keep ap squared plus as
      // squared equal to x squared: rho 0.75 gives 0.8 x and 0.6 x. A rule level is already the
      // prompt stage's.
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
        // The phase spread grows in proportion to frequency up to 600 Hz and stays at 2 * kPi * ps
        // above it.
        const double hq = std::min(f / 600.0, 1.0) * 2.0 * kPi * ps;
        std::pair<double, double> pair;
        // With even_pairs the other strings reuse the first string's draws. If that string was
        // skipped as too quiet there is no pair to reuse, and a new one is drawn.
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
            // The list is filled whenever this line can be reached: ps is above 0, s above 0 and
            // strings below 4, the same conditions that set inputs.high_shares.
            unison = key_unison->high_shares[movement.empty() ? 0 : j];
          } else {
            const double coh = hq <= 1e-9 ? 1.0 : sinc(hq / 2.0) * sinc(hq / 2.0);
            unison = model::unison_share(start[1], start[2], strings, share, coh);
          }
          phase += unison * us * start[s];
        }
      }

      // Dividing by g undoes the string's share, so phantoms start from the whole partial's level.
      // The cap of 1.8 matters for small gains: 0.5 would give 2.
      if (s == 0) kept[j] = Kept{f, std::min(1.0 / g, 1.8) * ap, lp};

      const std::uint8_t strand_byte = j < kStrandCount ? static_cast<std::uint8_t>(j) : kNoStrand;
      const double damp = damped(f);
      if (extra) {
        const double delta = polarization / 0.69 * (u_detune - 0.5) * 4e-4 * (1.0 - bc);
        spec.partials.push_back({f, sl * ap, lp, damp, phase});
        spec.strands.push_back(strand_byte);
        // Odd voices carry the prompt stage and even ones the slow stage: string 0 gets 1 and 2,
        // string 1 gets 3 and 4. The strike level sl goes to the prompt record only.
        spec.voices.push_back(static_cast<std::uint8_t>(2 * s + 1));
        spec.partials.push_back({o_hz + f * (1.0 + delta), as, ls, damp, phase + u_offset});
        spec.strands.push_back(strand_byte);
        spec.voices.push_back(static_cast<std::uint8_t>(2 * s + 2));
      } else {
        // One record has to stand for both stages, so the prompt factor enters as its square root:
        // an ez of 4 counts as 2.
        const double sez = std::sqrt(ez);
        const double rate = ((sez - 1.0) * sigma_ring * kappa + rf) * q + sez * rf * (1.0 - q);
        spec.partials.push_back({f, ap, rate, damp, phase});
        spec.strands.push_back(strand_byte);
        spec.voices.push_back(static_cast<std::uint8_t>(2 * s + 1));
      }

      if (plain_pair) {
        e_built += unit_energy(ap, lp) + unit_energy(rho * ap, ls);
        // The plain pair is given the same total power at the onset as the built one, so the two
        // sums differ only through decay.
        const double a_pl = std::sqrt((1.0 + rho * rho) / (1.0 + rho_pl * rho_pl)) * ap;
        e_plain += unit_energy(a_pl, lp_pl) + unit_energy(rho_pl * a_pl, ls_pl);
      }
    }
  }

  // Strike and bell reshape the decays; the note keeps the loudness of its plain decays.
  if (plain_pair && e_built > 0) {
    // The root turns an energy ratio into an amplitude factor. This runs before the phantoms are
    // added, so they are not scaled.
    const double scale = std::clamp(std::sqrt(e_plain / e_built), 0.6, 2.5);
    for (Partial& rec : spec.partials) rec.amp *= scale;
  }

  // Phantom partials: sums of pairs of string-0 partials, one pair per sum.
  if (extra) {
    // Phantoms fade out towards kx 60 and are strongest at v 127, where the velocity factor is 1.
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
        // The two partials are as close as possible: sum 7 takes 3 and 4, and sum 8 takes partial
        // 4 twice, giving double its frequency.
        const unsigned i = sum / 2;
        const unsigned j = sum - i;
        const Kept a = kept_at(i);
        const Kept b = kept_at(j);
        if (a.amp == 0 || b.amp == 0) continue;
        const double f = a.freq + b.freq;
        const double amp = std::sqrt(a.amp * b.amp) * g;
        // Written as a negated comparison so that an amplitude that is not a number is dropped
        // too.
        if (f > fmax || !(amp >= 1e-7)) continue;
        const double u = note_rng.uniform();
        // The decay is the smaller rate plus the mean of both: 2 and 4 give 5.
        spec.partials.push_back({f, amp, std::min(a.decay, b.decay) + (a.decay + b.decay) / 2.0,
                                 damped(f), 2.0 * kPi * u});
        spec.strands.push_back(kNoStrand);
        // Voice 0 belongs to no string, since the strings' voices start at 1.
        spec.voices.push_back(0);
      }
    }
  }
}

}  // namespace melvark
