// Steps 8 and 9 of the note: the transient and ping partials, the byte lists completed and the
// strands' energy kept, then the attack (knock, rise, contact noise, impact, the measured attack
// residual) and the rest of the `NoteSpec`.
#include "melvark-core/model/note_builder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "melvark-core/model/ping.h"
#include "melvark-core/model/residual.h"
#include "melvark-core/model/strands.h"
#include "melvark-core/base/portable_math.h"

namespace melvark {

namespace {

namespace curves = model::curves;
using note_build::kLn1000;

// Mean of exp(-c t) over t in [0, 1].
double unit_mean(double c) { return std::abs(c) < 1e-12 ? 1.0 : -pmath::expm1(-c) / c; }

}  // namespace

// Completes the note's spec from the state the earlier steps left in the builder. It first appends
// short-lived partials to spec.partials, then pads the byte lists and rescales every partial, so
// the residual's level is later measured on the finished list. The knock, rise, impact and contact
// noise are worked out from key, velocity and parameters, and the contact noise is stored last
// because its level depends on the share the residual took.
void NoteBuilder::attack() {
  const double vel = static_cast<double>(v);
  const double x87 = kx / 87.0;
  const double dr = kLn1000 * d / 0.9;
  // The damper's rate grows with frequency, doubling at 6000 Hz, and is zero when d is zero.
  auto damped = [&](double f) { return d > 0 ? (1.0 + f / 6000.0) * dr : 0.0; };

  // 1. Transient partials: what a brighter hammer would add, decaying fast.
  const double transient = p.value(kTransient);
  if (transient > 0) {
    // Peaks at key index 45 and falls evenly to the 0.2 floor, reached at indexes 9 and 81.
    double weight = std::clamp(1.0 - std::abs(kx - 45.0) / 45.0, 0.2, 1.0);
    if (hf_ceiling > 0) {
      const double u = std::clamp((kx - 24.0) / 9.0, 0.0, 1.0);
      const double w = std::clamp((kx - 51.0) / 12.0, 0.0, 1.0);
      // Under a high-frequency ceiling the transients fade out over indexes 24 to 33, are silent
      // up to 51 and return in full by 63.
      weight *= 1.0 - u * (1.0 - w);
    }
    // The time for a 60 dB fall runs from 0.12 s on the lowest key to 0.04 s at index 87.
    const double rate = kLn1000 / (0.12 - 0.08 * x87);
    RuleHammer bright = rule_hammer;
    bright.cutoff_hz *= 1.6;
    bright.exponent = std::max(bright.exponent - 0.4, 1.6);
    Rng rng(note_seed ^ 0x7a451e47ULL);
    for (std::size_t i = 0; i < freqs.size(); ++i) {
      const unsigned n = static_cast<unsigned>(i + 1);
      const double f = freqs[i];
      // Only what the brighter hammer adds beyond the rule's own amplitude counts; a partial it
      // weakens gives zero and is dropped below.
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
        // The mean of exp(-l t) between 0.3 s and 2.0 s, weighted by squared amplitude. The floor
        // on l avoids a division by zero for a partial that does not decay.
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
        // The band's power is split evenly over the c candidates inside it, so four partials each
        // get half the amplitude one alone would. The max only guards the division, since an empty
        // band adds nothing.
        const double lvl =
            std::sqrt(band.power * gd / static_cast<double>(std::max<std::size_t>(c, 1))) * ping;
        // Written as a negated test so that a NaN level is skipped too.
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
  // The partials appended above have no bytes yet; the loop below reads spec.strands by partial
  // index, so the padding has to come first.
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
      // A byte outside the strand range means no swell: depth 0 cancels both swell terms, and the
      // 0.1 s only keeps the divisions by tau valid.
      const double sd = byte < kStrandCount ? swells[byte].depth : 0.0;
      const double tau = byte < kStrandCount ? swells[byte].time_s : 0.1;
      const double kp_ = byte < kStrandCount ? kappa[byte] : 1.0;
      const double l2 = 2.0 * rec.decay;
      const double a2 = rec.amp * rec.amp;
      // The mean energy over the first second of a partial whose amplitude is multiplied by 1 + sd
      // exp(-t / tau); the three terms are that factor squared. The plain energy leaves the swell
      // out and divides the decay rate by the strand's kappa.
      e_mod += a2 * (unit_mean(l2) + 2.0 * sd * unit_mean(l2 + 1.0 / tau) +
                     sd * sd * unit_mean(l2 + 2.0 / tau));
      e_plain += a2 * unit_mean(l2 / kp_);
    }
    if (e_mod > 0) {
      // One scale for all partials keeps their balance, including the transients and pings.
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
  // This table is read by key index, while the onset table below is read by MIDI key number.
  const double hk = curves::linear(kKnockTime, kx);
  const double rise = (1.0 - 0.85 * attack_param * vn) * rise_base;
  static constexpr std::array<std::pair<double, double>, 6> kOnsetByKey = {
      {{24, 0.8}, {36, 0.5}, {48, 0.4}, {60, 0.6}, {78, 0.63}, {88, 1.0}}};
  const double ob = curves::linear(kOnsetByKey, static_cast<double>(key));
  // With ms at 0 the per-key factor becomes 1 and drops out. An attack parameter of 1 halves the
  // onset, 0 doubles it, and 0.5 leaves it alone.
  spec.onset = pmath::pow(ob, ms) * pmath::exp2(-2.0 * (attack_param - 0.5)) * (1.25 - 0.4 * vn) * hk /
               1.22 * onset_param;
  // The rise shrinks as the onset parameter grows and is gone when that reaches 1.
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
  // fi is 0 up to key 60 and 1 from key 72, so the impact is silent at key 60 and below. ci starts
  // above key 78 and doubles the impact level for every 11 keys.
  const double fi = std::clamp((kk - 60.0) / 12.0, 0.0, 1.0);
  const double ci = std::max((kk - 78.0) / 11.0, 0.0);
  spec.impact_level = pmath::exp2(ci) * p.value(kImpact) * 5.5 * fi;
  spec.contact = contact_s * hw;
  const double knock_span = rise_base * hw;
  // When the contact is shorter than the knock, the knock is shortened toward it and raised by the
  // same factor, keeping level times time unchanged. With fi and ms at 1, a contact half as long
  // halves the time and doubles the level; with either at 0, overlap is 1.
  const double overlap = pmath::pow(std::min(spec.contact / knock_span, 1.0), fi * ms);
  spec.knock_level = knock_base * pmath::exp2(ci * ms) / overlap;
  spec.knock_time = knock_span * overlap;
  const double by_contact = 1.5 * spec.contact;
  const double by_pitch = 1.0 / (0.3 * kPi * f0);
  // std::max would return a NaN first argument, so that case is caught before the comparison.
  spec.impact_time = std::isnan(by_contact) ? by_pitch : std::max(by_contact, by_pitch);

  // 8 and 9. The measured attack residual.
  const double share = std::clamp((kx - 40.0) / 12.0, 0.0, 1.0) * p.value(kResidual);
  double residual_share = 0;
  if (share > 0) {
    if (const Residual* table = Residual::c5()) {
      // Set even when no residual is rendered, so the contact noise below comes out at the same
      // level either way.
      residual_share = share;
      if (render_residual) {
        double sum = 0;
        for (const Partial& rec : spec.partials) {
          const double r = 2.0 * std::max(rec.decay, 1e-6);
          // The mean power of a decaying sine between 0.05 s and 0.5 s; the root of the sum is the
          // level handed to the residual.
          sum += rec.amp * rec.amp * 0.5 * (pmath::exp(-0.05 * r) - pmath::exp(-0.5 * r)) / (0.45 * r);
        }
        const double hs = std::sqrt(sum);
        const double low = 1.25 * share * knock;
        const double high = share * hammer_noise * (1.0 - 0.8 * ms * fi) / 0.3;
        Residual::Signals signals;
        // The buffers are moved out of the builder and end up in spec.residual, so the builder no
        // longer holds them afterwards.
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
  // A full residual share brings the level to zero, and the spec then carries no contact noise at
  // all.
  if (hammer_noise > 0 && noise.level > 0) spec.noise = noise;

  // Runs from minus half the width on the lowest key to plus half at index 87.
  spec.pan = (x87 - 0.5) * p.value(kWidth);
  spec.damper = d;
}

}  // namespace melvark
