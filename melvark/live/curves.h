// Editing a slider's per-key curve: eight bars at C1..C8, each an offset from the slider's value,
// kept so that every bar's value stays within the slider's range. Single bars move in curve steps;
// whole sets of bars (a drag, the box's Flat and shift buttons) come in as values. The curve
// editor box keeps a snapshot taken when it opened, so Cancel can put everything back.
#pragma once

#include "melvark-core/params.h"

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

// The box's Flat button: all eight bars at their mean, rounded to the slider's value-text
// decimals and kept in range.
CurveBars flattened_values(ParamId id, const CurveBars& values);
// The box's down and up buttons: every bar moved by `by`, the move shortened so that no bar
// leaves the range.
CurveBars shifted_values(ParamId id, const CurveBars& values, double by);

}  // namespace melvark::live
