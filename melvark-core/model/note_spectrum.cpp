// Steps 2 and 3 of the note: the felt hammer's strike through the model's cache (the strike runs
// once per key, curved velocity, soft pedal and partial count), the rule partials' frequencies
// and amplitudes, and their blend with the hammer's.
#include "melvark-core/model/note_builder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "melvark-core/model/hammer.h"
#include "melvark-core/base/portable_math.h"

namespace melvark {

namespace {

namespace curves = model::curves;

}  // namespace

// The fields are packed into separate bit ranges, then mixed so that key and velocity, which sit
// in the high bits, also affect the low ones. An overlap from a huge partial limit would cost only
// a collision.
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

// The lock is not held during a strike, so two notes may both miss and strike the same key. The
// later list replaces the earlier one, and a note holding the earlier keeps its own pointer.
void Model::store_hammer(const CacheKey& key, std::shared_ptr<const HammerList> list) const {
  std::lock_guard lock(cache_mutex_);
  cache_.insert_or_assign(key, std::move(list));
}

std::size_t Model::hammer_cache_size() const {
  std::lock_guard lock(cache_mutex_);
  return cache_.size();
}

// Appends to freqs, which must start empty because index i stands for partial i + 1 in each list
// that follows. The rule amplitudes come before the strike, which is scaled to their energy.
void NoteBuilder::spectrum() {
  for (unsigned n = 1; n <= quality.max_partials; ++n) {
    const double nn = n;
    // Stiffness stretches the series: with inharm 0.0004 the tenth partial lies at about 10.2
    // times f0, not 10. Frequencies rise with n, so the first one above fmax ends the list.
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
        // q chooses what kp multiplies: at 1 the ring loss alone, at 0 the ring and frequency
        // losses together. lay_strings builds its rule prompt rate the same way.
        input.decays.push_back((l + sigma_ring * kp) * q + (sigma_ring + l) * kp * (1.0 - q));
      }
      input.fundamental = f0;
      input.key = k;
      input.position = p.value(kStrikePosition);
      const double una_corda = p.value(kUnaCorda);
      // The soft pedal takes one string away from the hammer, but only from k 8 up.
      input.strings = strings_own - ((soft && una_corda > 0 && k > 7) ? 1 : 0);
      // The speed grows geometrically from 0.4 at vn 0 to 4.8 at vn 1.
      input.speed = 0.4 * pmath::pow(12.0, vn);
      // A hardness of 0.5 is neutral; 0 gives a tenth of the stiffness and 1 gives ten times. The
      // soft pedal at full una corda then leaves 40 percent of it.
      input.stiffness = pmath::pow(10.0, 2.0 * (p.value(kHardness) - 0.5));
      if (soft) input.stiffness *= 1.0 - 0.6 * una_corda;
      input.exponent_add = p.value(kVelocityBrightness) - 0.6;
      input.mass_scale = 1;
      const hammer::StrikeResult result =
          hammer::strike_with(input, model.sample_rate_, model.kernel_);

      // Exponents for f / f0 by key position: positive ones lift the upper partials, negative ones
      // dull them. At 87 the value -3.8 leaves a partial at twice f0 about 7 percent of its
      // amplitude.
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
        // The divisor thins the bass: it halves a partial at 70 Hz, leaves a fifth at 35 Hz and
        // hardly touches one at 700 Hz.
        const double a =
            pmath::pow(f / f0, tilt) * result.amplitudes[i] / ((70.0 / f) * (70.0 / f) + 1.0);
        list->emplace_back(a, result.phases[i]);
        e_ham += a * a;
      }
      for (double r : rule_amps) e_rule += r * r;
      // Matching the sums of squares lets the blend change the tone colour without changing the
      // overall energy.
      const double scale = e_ham > 0 ? std::sqrt(e_rule / e_ham) : 0.0;
      for (auto& entry : *list) entry.first *= scale;
      // A strike that ran away numerically (a stiff felt on the shortest strings at a low sample
      // rate) leaves no usable modes: the note keeps the rule amplitudes and phases instead.
      const bool finite =
          std::isfinite(e_ham) && std::all_of(list->begin(), list->end(), [](const auto& entry) {
            return std::isfinite(entry.first) && std::isfinite(entry.second);
          });
      // The emptied list is still stored, so a failed strike is not run again for this cache key;
      // the size test in the last loop then picks the rule values.
      if (!finite) list->clear();
      struck = list;
      model.store_hammer(cache_key, struck);
    }
  }

  hw = p.value(kBuildModel) >= 0.5 ? std::sqrt(std::max(p.value(kHammerWeight), 0.1)) : 1.0;
  // At key 21 this is 5 ms for vn 0 and 3 ms for vn 1, and it halves every 32 keys upward.
  contact_s = (1.25 - 0.5 * vn) * 0.004 * pmath::exp2(-(static_cast<double>(key) - 21.0) / 32.0);

  amps.resize(count);
  phases.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double r = rule_amps[i];
    if (struck && i < struck->size()) {
      const auto [ha, hp] = (*struck)[i];
      // A weighted geometric mean: at hammer_model 0.5, amplitudes 0.04 and 0.01 give 0.02. The
      // floors keep the logarithm finite for a silent partial. The rule has phase 0, so the
      // hammer's phase is simply scaled.
      amps[i] = pmath::exp(hammer_model * pmath::log(std::max(ha, 1e-30)) +
                         (1.0 - hammer_model) * pmath::log(std::max(r, 1e-30)));
      phases[i] = hammer_model * hp;
    } else {
      amps[i] = r;
      phases[i] = 0;
    }
  }
}

}  // namespace melvark
