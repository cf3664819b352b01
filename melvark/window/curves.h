// Editing a slider's per-key curve: eight bars at C1..C8, each an offset from the slider's value,
// kept so that every bar's value stays within the slider's range. Single bars move in curve steps;
// whole sets of bars (a drag, the box's Flat and shift buttons) come in as values. The curve
// editor box keeps a snapshot taken when it opened, so Cancel can put everything back.
#pragma once

#include "melvark-core/base/params.h"

namespace melvark::live {

// Only `knock`, `strike`, `damper`, `sustain`, `hardness`, `aftersound` and
// `velocity_brightness` take a curve.
bool takes_curve(ParamId id);

// The step of a bar: the slider's nudge step, but never finer than 0.01.
double curve_step(ParamId id);

// The eight offsets, zeros without a curve.
CurveBars curve_offsets(const Params& sound, ParamId id);
// The eight bar values: the slider's value plus each offset, clamped to the range.
CurveBars curve_values(const Params& sound, ParamId id);

// What an edit did. `Unchanged`: nothing moved and no rebuild is due. `Refused`: the table
// refused the curve and the sound stayed as it was.
enum class CurveEdit { Changed, Unchanged, Refused };

// Sets one bar's offset (`bar` 0..7), rounded to whole curve steps and clamped so that the bar
// stays in range; an offset within 1e-12 of the present one changes nothing.
CurveEdit set_curve_bar(Params& sound, ParamId id, std::size_t bar, double offset);

// Sets all eight bars as values (each clamped to the range). Eight equal values move the slider
// to that value and remove the curve; otherwise the slider's value stays and the offsets follow.
CurveEdit put_curve_values(Params& sound, ParamId id, const CurveBars& values);

// Removes the curve; the slider's value stays.
CurveEdit flat_curve(Params& sound, ParamId id);

// The curve and the value as they were when the editor opened.
struct CurveSnapshot {
  CurveBars offsets;
  double value;
};
CurveSnapshot curve_snapshot(const Params& sound, ParamId id);
// Puts the snapshot back; `Unchanged` when the sound already held it.
CurveEdit restore_curve(Params& sound, ParamId id, const CurveSnapshot& saved);

// ---- The curve editor box's arithmetic, on values (not offsets) --------------------------------
//
// The box works on a slider's range alone, so these take the range rather than a slider.

struct CurveRange {
  double minimum = 0, maximum = 1;
};
CurveRange curve_range(ParamId id);

// The box's base step: 10^floor(log10((maximum - minimum) / 100)), never under 0.01 (0.01 for a
// range of 1, 0.1 for a range of 24). Equal to `curve_step` for the curve sliders.
double base_step(CurveRange range);
// The decimals a step is written with: ceil(-log10(step)), at least 0.
int step_decimals(double step);
// A value put on whole steps (halves away from zero), then cut to the step's decimals so that
// 44 x 0.01 stores 0.44, and kept in range.
double on_step(double value, double step, CurveRange range);

// Flat: all eight bars at their mean, on the base step and in range.
CurveBars flat_bars(CurveRange range, const CurveBars& values);
// The down and up buttons: every bar moved by `by`, the move shortened so that no bar leaves the
// range and the curve keeps its shape.
CurveBars shifted_bars(CurveRange range, const CurveBars& values, double by);
// One bar set to `value` on the base step and in range; the other seven as they were.
CurveBars with_bar(CurveRange range, const CurveBars& values, std::size_t bar, double value);

// The same for a slider.
CurveBars flattened_values(ParamId id, const CurveBars& values);
CurveBars shifted_values(ParamId id, const CurveBars& values, double by);

}  // namespace melvark::live
