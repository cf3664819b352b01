// Step 6 of the note: the partials' amplitudes from the rule, the hammer and the corrected
// measured levels, with the hardness compensation and the tone match, kept at the rule's
// energy.
#include "melvark-core/model/note_builder.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "melvark-core/model/tonematch.h"
#include "melvark-core/base/portable_math.h"

namespace melvark {

// Reshapes amps in place from the rule hammer's values. With measured levels, each partial moves
// toward its target by tm and the list is scaled back to the rule's energy, adjusted for hardness;
// without them, only the c5 tone curve is applied, at unchanged energy. The starting energy must
// be taken before amps is written, and freqs and meas must match amps index for index.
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
    // With the hardness model on, the tilt stays at 0.1, which is what hardness 0.55 gives in the
    // other branch; hardness then acts through the compensation instead.
    const double y = p.value(kHardnessModel) >= 0.5 ? 2.0 * (0.55 - 0.5) : 2.0 * (hardness - 0.5);
    for (std::size_t i = 0; i < count; ++i) {
      const double ratio = freqs[i] / f0;
      double target =
          meas[i] ? pmath::pow(10.0, meas[i]->amp_db / 20.0) * pmath::pow(std::max(ratio, 1.0), y)
                  : 1e-9;
      if (even != nullptr) target *= pmath::pow(10.0, even->at(curve, ratio) * even_tone / 20.0);
      // A geometric blend: tm = 1 gives the target, tm = 0 keeps the rule's amplitude. The 1e-30
      // floor keeps the logarithm finite for a silent partial.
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
        // The exponent 0.25 undoes half the energy change in decibels; 0.5 would undo it all. If
        // the tilt quadruples the energy, the scale is 0.707 and the energy ends at twice its old
        // value.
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

}  // namespace melvark
