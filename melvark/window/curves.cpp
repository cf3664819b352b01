/*
 * Edits a slider's curve in a `Params` and does the arithmetic for the editor box. The sound
 * stores offsets while the box works on values: `curve_values` gives the bars, the box functions
 * return changed copies, and `put_curve_values` turns those back into offsets. Edits read the
 * present curve through `curve_offsets`, so a missing curve and eight zeros look alike. A
 * `curve_snapshot` has to be taken before the first edit for `restore_curve` to undo them all.
 */
#include "melvark/window/curves.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "melvark-core/base/fatal.h"
#include "melvark/live/sliders.h"

namespace melvark::live {
namespace {

const ParamSpec& curve_row(ParamId id) {
  const ParamSpec& row = kParamTable[id.row];
  // `std::clamp` is undefined when its low bound is above its high one, so the row is checked
  // before its range is used.
  if (row.min > row.max) fatal(fmt::format("slider {}: min above max", row.name));
  return row;
}

}  // namespace

bool takes_curve(ParamId id) {
  return std::find(kCurveParams.begin(), kCurveParams.end(), id) != kCurveParams.end();
}

double curve_step(ParamId id) { return std::max(0.01, nudge_step(id)); }

CurveBars curve_offsets(const Params& sound, ParamId id) {
  return sound.curve(id).value_or(CurveBars{});
}

CurveBars curve_values(const Params& sound, ParamId id) {
  const ParamSpec& row = curve_row(id);
  const double value = sound.value(id);
  CurveBars out = curve_offsets(sound, id);
  // Only the returned copy is clamped: value 0.9 with offset 0.3 in a range of 0..1 shows 1.0, and
  // the stored offset stays 0.3.
  for (double& bar : out) bar = std::clamp(value + bar, row.min, row.max);
  return out;
}

CurveEdit set_curve_bar(Params& sound, ParamId id, std::size_t bar, double offset) {
  if (bar >= kCurveBars) fatal(fmt::format("curve bar {} of {}", bar, kCurveBars));
  const ParamSpec& row = curve_row(id);
  // Rounding comes before the clamp, so a bar at the end of the range may lie off the step. With
  // value 0.8, range 0..1 and step 0.01, an offset of 0.257 rounds to 0.26 and is cut to 0.2.
  const double step = curve_step(id);
  const double value = sound.value(id);
  // The clamp works on the offset: the bar's value, not the offset, must stay in range.
  const double wanted =
      std::clamp(std::round(offset / step) * step, row.min - value, row.max - value);
  CurveBars bars = curve_offsets(sound, id);
  // Written as a negated `>=` so that a NaN offset, which fails every comparison, also counts as
  // unchanged and is not stored.
  if (!(std::fabs(wanted - bars[bar]) >= 1e-12)) return CurveEdit::Unchanged;
  bars[bar] = wanted;
  return sound.set_curve(id, bars).ok() ? CurveEdit::Changed : CurveEdit::Refused;
}

CurveEdit put_curve_values(Params& sound, ParamId id, const CurveBars& values) {
  const ParamSpec& row = curve_row(id);
  CurveBars v = values;
  for (double& x : v) x = std::clamp(x, row.min, row.max);
  // `std::clamp` brings infinities to the ends of the range but lets NaN through, so NaN is looked
  // for here, before the sound is touched.
  if (std::any_of(v.begin(), v.end(), [](double x) { return std::isnan(x); })) {
    return CurveEdit::Refused;
  }
  const Params before = sound;
  const bool same_everywhere =
      std::all_of(v.begin(), v.end(), [&](double x) { return std::fabs(x - v[0]) <= 1e-9; });
  if (same_everywhere) {
    if (!sound.set(id, v[0]).ok()) return CurveEdit::Refused;
    (void)sound.set_curve(id, CurveBars{});  // zeros are always taken
  } else {
    const double value = sound.value(id);
    CurveBars offsets;
    // The slider does not move in this branch: at value 0.5, a bar of 0.7 is stored as an offset
    // of 0.2.
    for (std::size_t i = 0; i < kCurveBars; ++i) offsets[i] = v[i] - value;
    if (!sound.set_curve(id, offsets).ok()) return CurveEdit::Refused;
  }
  const bool same = sound.value(id) == before.value(id) && sound.curve(id) == before.curve(id);
  return same ? CurveEdit::Unchanged : CurveEdit::Changed;
}

CurveEdit flat_curve(Params& sound, ParamId id) {
  if (!sound.set_curve(id, CurveBars{}).ok()) return CurveEdit::Refused;
  return CurveEdit::Changed;
}

CurveSnapshot curve_snapshot(const Params& sound, ParamId id) {
  return {curve_offsets(sound, id), sound.value(id)};
}

CurveEdit restore_curve(Params& sound, ParamId id, const CurveSnapshot& saved) {
  if (curve_offsets(sound, id) == saved.offsets && sound.value(id) == saved.value) {
    return CurveEdit::Unchanged;
  }
  // The value and the curve are written separately, so the copy puts the sound back if the second
  // is refused after the first was taken.
  const Params before = sound;
  if (!sound.set(id, saved.value).ok() || !sound.set_curve(id, saved.offsets).ok()) {
    sound = before;
    return CurveEdit::Refused;
  }
  return CurveEdit::Changed;
}

CurveRange curve_range(ParamId id) {
  const ParamSpec& row = curve_row(id);
  return {row.min, row.max};
}

double base_step(CurveRange range) {
  const double span = range.maximum - range.minimum;
  // The negated test also catches NaN. A span of 0 would have no finite logarithm.
  if (!(span > 0)) return 1.0;
  return std::max(0.01, std::pow(10.0, std::floor(std::log10(span / 100.0))));
}

int step_decimals(double step) {
  // The small slack absorbs rounding in `log10`: a result just above 2 for a step of 0.01 must not
  // become 3 decimals. A step of 10 gives -1, raised to 0.
  return std::max(0, static_cast<int>(std::ceil(-std::log10(step) - 1e-9)));
}

double on_step(double value, double step, CurveRange range) {
  // std::round takes halves away from zero. Whole steps of a power of ten are not exact in
  // binary, so the product is cut to the step's decimals as well.
  const double scale = std::pow(10.0, step_decimals(step));
  const double stepped = std::round(std::round(value / step) * step * scale) / scale;
  // Clamped last, so an end of the range that lies off the step can be reached: with step 0.1 and
  // maximum 2.45, 2.47 becomes 2.5 and then 2.45.
  return std::clamp(stepped, range.minimum, range.maximum);
}

CurveBars flat_bars(CurveRange range, const CurveBars& values) {
  double sum = 0;
  for (double x : values) sum += x;
  CurveBars out;
  out.fill(on_step(sum / kCurveBars, base_step(range), range));
  return out;
}

CurveBars shifted_bars(CurveRange range, const CurveBars& values, double by) {
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  // Bars already outside the range do not let the others move further out.
  const double down = std::min(0.0, range.minimum - *low);
  const double up = std::max(0.0, range.maximum - *high);
  // With range 0..1 and bars from 0.3 to 0.9, a move of 0.25 is cut to 0.1 for every bar. The
  // moved bars are not put on steps.
  const double d = std::clamp(by, down, up);
  CurveBars out = values;
  for (double& x : out) x += d;
  return out;
}

CurveBars with_bar(CurveRange range, const CurveBars& values, std::size_t bar, double value) {
  if (bar >= kCurveBars) fatal(fmt::format("curve bar {} of {}", bar, kCurveBars));
  CurveBars out = values;
  out[bar] = on_step(value, base_step(range), range);
  return out;
}

// Like `shifted_values`, this returns new bars only; the sound changes when they go to
// `put_curve_values`.
CurveBars flattened_values(ParamId id, const CurveBars& values) {
  return flat_bars(curve_range(id), values);
}

CurveBars shifted_values(ParamId id, const CurveBars& values, double by) {
  return shifted_bars(curve_range(id), values, by);
}

}  // namespace melvark::live
