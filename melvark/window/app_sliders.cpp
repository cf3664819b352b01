// The App's sound editing beyond slots and presets: sliders with their undo list and resets, Vary
// and Randomize, per-key curves, the output mode and delay (each through a player restart), the
// velocity curve, the dynamic range, the reverb type and the Piano, Style and Space lists. The
// rules themselves live in the App-free modules (sliders, vary, curves, playing_rules,
// sound_names); this file keeps the App's side: the edited sound, the rebuild debounce, the
// status line and the settings.
//
// Index
//   sliders           set_knob_to, nudge, adjust, visible, set_sliders, resets, undo, eq, fine
//   chance            vary, randomize, roll, new_character, new_variation
//   curves            open_curve, set_curve_bar, put_curve_values, cancel_curve, curve_flat
//   output            set_output, set_delay, set_touch, pick_velocity_curve
//   dynamics          step_dynamics, dynamics_said
//   reverb and lists  reverb_type, selections, pick_reverb_type, pick_list_choice
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "melvark-core/base/fatal.h"
#include "melvark-core/render/selections.h"
#include "melvark-core/stream/dynamics.h"
#include "melvark/window/app.h"
#include "melvark/window/settings.h"
#include "melvark/platform/device_words.h"

namespace melvark {
namespace {

// The debounce of a slider change: a drag rebuilds once it pauses.
constexpr auto kSliderSettle = std::chrono::milliseconds(250);
// Vary and Randomize are single presses: a shorter wait.
constexpr auto kRollSettle = std::chrono::milliseconds(100);

// Lower-case names, made to stand mid-sentence in the status line, as in "The output is still
// shared".
std::string_view lower_mode_name(OutputMode mode) {
  switch (mode) {
    case OutputMode::Shared: return "shared";
    case OutputMode::Exclusive: return "exclusive";
    case OutputMode::Silent: return "silent";
    case OutputMode::Host: return "host";
  }
  // Reached only when `mode` holds a value outside the enumerators; the switch has no default.
  return "shared";
}

double ms(double seconds) { return seconds * 1000.0; }

}  // namespace

// ---- sliders ----------------------------------------------------------------------------------

// A slider change is the user's next step: the engine it brings empties the status line.
void App::slider_moved() {
  // Each move pushes the deadline out again: moves at 0, 100 and 200 ms leave the rebuild due at
  // 450 ms.
  rebuild_at = now() + kSliderSettle;
  action_said.clear();
}

void App::set_knob_to(ParamId id, double value, bool fine_step) {
  // Only a change that `live::set_knob_to` reports moves the deadline, so a call that reports none
  // starts no rebuild and leaves `action_said` alone.
  if (live::set_knob_to(params, id, value, fine_step)) slider_moved();
}

void App::nudge(double steps) {
  const std::optional<ParamId> id = selected_slider();
  if (!id) return;
  if (live::nudge(params, *id, steps)) slider_moved();
}

void App::adjust(double fraction) {
  const std::optional<ParamId> id = selected_slider();
  if (!id) return;
  if (live::adjust(params, *id, fraction)) slider_moved();
}

// Worked out afresh on each call from the slider level and whether the sound plays strings.
// `selected` is an index into this list, so it can point at another slider when either of them
// changes.
std::vector<ParamId> App::visible() const { return live::visible(sliders, live::plays_strings(params)); }

std::optional<ParamId> App::selected_slider() const { return live::selected(visible(), selected); }

void App::set_sliders(uint8_t level) {
  const uint8_t l = live::sliders_level(level);
  // Read before `sliders` changes: the same index may mean another slider in the new list, so the
  // selection is carried over by id.
  const std::optional<ParamId> was = selected_slider();
  sliders = l;
  selected = live::reselect(was, visible());
  if (settings) live::keep_setting(*settings, "sliders", fmt::format("{}", l));
  status = live::sliders_level_message(l);
}

void App::sliders_step() { set_sliders(live::next_sliders_level(sliders)); }

void App::reset_slider() {
  const std::optional<ParamId> id = selected_slider();
  if (!id) return;
  // Takes the preset's value through the debounced path of a slider move. No undo entry is pushed
  // here, unlike in the two resets below.
  set_knob_to(*id, preset_params.value(*id), false);
}

void App::reset_sound() {
  // The entry has to hold the sound as it was, so it is pushed before the reset overwrites
  // `params`.
  push_undo();
  live::reset_sound_knobs(params, preset_params);
  rebuild_at = now();
  status = fmt::format("The sound sliders are back to the preset {}. Undo takes them back.", preset_name);
}

void App::reset_all() {
  push_undo();
  // The whole `Params` is copied, per-key curves included, where `reset_sound` leaves the choice
  // of sliders to `live::reset_sound_knobs`.
  params = preset_params;
  rebuild_at = now();
  status = fmt::format("All sliders are back to the preset {}. Undo takes them back.", preset_name);
}

void App::undo_step() {
  // A kept layout goes before the undo list, which this branch leaves untouched. `push_undo` drops
  // the layout, so it is here only while no undo entry has been pushed since it was kept.
  if (layout) {
    // Moved out and cleared first, so `restore_layout` runs with the member already empty.
    live::Layout kept = std::move(*layout);
    layout.reset();
    restore_layout(std::move(kept));
    status = "The slots and layers are back as they were before the layered preset.";
    return;
  }
  if (undo.empty()) {
    status = "Nothing to undo.";
    return;
  }
  // The present sound is overwritten and not kept, so there is no redo. With three entries the
  // newest becomes the sound and the message is given the two that remain.
  params = std::move(undo.back());
  undo.pop_back();
  rebuild_at = now();
  status = live::undo_message(undo.size());
}

void App::eq_flat() {
  // Returning before `push_undo` keeps an entry off the list that would take nothing back.
  if (live::eq_is_flat(params)) return;
  push_undo();
  live::flatten_eq(params);
  rebuild_at = now();
  status = "The equalizer is flat.";
}

void App::toggle_fine() {
  fine = !fine;
  status = fine ? "Fine mode: the wheel and the arrows move one fine step. Fine turns it off."
                : "Fine mode is off.";
}

// ---- chance -----------------------------------------------------------------------------------

void App::vary() {
  // Rolls around the sound as it is now, so repeated presses can wander further from the preset.
  // `randomize` starts from the preset's values each time and does not build on the last roll.
  push_undo();
  roll(params.values(), live::kVary);
  status = "The sound is varied slightly. Undo takes it back.";
}

void App::randomize() {
  push_undo();
  roll(preset_params.values(), live::kRandomize);
  status = fmt::format("Randomized around the preset {}. Undo takes it back.", preset_name);
}

void App::roll(const std::array<double, kParamCount>& base, live::Spread spread) {
  // A copy: `base` may be the edited sound's own values, which the roll overwrites.
  const std::array<double, kParamCount> from = base;
  // The generator is seeded from the clock on each press, so a roll is not meant to repeat; Undo
  // is the way back to an earlier sound.
  Rng rng = live::clock_rng(live::kRollMix);
  live::roll(params, from, spread, rng);
  rebuild_at = now() + kRollSettle;
}

void App::new_character() {
  Rng rng = live::clock_rng(live::kRollMix);
  const uint64_t seed = live::draw_seed(rng);
  // Pushed once the seed is drawn but before it is put into `params`, so Undo brings back the
  // earlier character.
  push_undo();
  live::new_character(params, seed);
  rebuild_at = now() + kSliderSettle;
  status = live::new_character_message(seed, params);
}

void App::new_variation() {
  // Read before the new variation goes in; the message names it beside the variation drawn below.
  const uint64_t seed = live::character_seed(params);
  Rng rng = live::clock_rng(live::kVariationMix);
  const uint64_t variation = live::draw_seed(rng);
  push_undo();
  live::new_variation(params, variation);
  rebuild_at = now() + kSliderSettle;
  status = live::variation_message(variation, seed, params);
}

// ---- curves -----------------------------------------------------------------------------------

void App::open_curve(ParamId id) {
  // Must come before the undo entry and the box: a slider without curves leaves no trace of the
  // attempt.
  if (!live::takes_curve(id)) return;
  const std::vector<ParamId> shown = visible();
  // The slider may be hidden at the present level. The selection then stays where it was and the
  // box opens all the same.
  if (auto at = std::find(shown.begin(), shown.end(), id); at != shown.end()) {
    selected = static_cast<std::size_t>(at - shown.begin());
  }
  // One entry stands for the whole edit in the box: `set_curve_bar`, `put_curve_values` and
  // `curve_flat` push none of their own. `cancel_curve` relies on this when it pops a single
  // entry.
  push_undo();
  curve_before = live::curve_snapshot(params, id);
  dialog = CurveBox{3, id};
}

// Null both when no box is open and when another kind of box is. The pointer reaches into `dialog`
// and dies when that is reset.
CurveBox* App::curve_box() { return dialog ? std::get_if<CurveBox>(&*dialog) : nullptr; }

CurveBars App::curve_values(ParamId id) const { return live::curve_values(params, id); }

void App::set_curve_bar(ParamId id, std::size_t bar, double offset) {
  const live::CurveEdit edit = live::set_curve_bar(params, id, bar, offset);
  // Nothing moves on Unchanged. Changed also sets the rebuild, while a refused edit still moves
  // the box's chosen bar below.
  if (edit == live::CurveEdit::Unchanged) return;
  if (edit == live::CurveEdit::Changed) rebuild_at = now() + kSliderSettle;
  // Clamped to the last bar: with eight bars, a `bar` of 12 chooses index 7.
  if (CurveBox* box = curve_box()) box->bar = std::min<std::size_t>(bar, kCurveBars - 1);
}

void App::put_curve_values(ParamId id, const CurveBars& values) {
  if (live::put_curve_values(params, id, values) == live::CurveEdit::Changed) {
    rebuild_at = now() + kSliderSettle;
  }
}

void App::cancel_curve() {
  const CurveBox* box = curve_box();
  // Without a curve box or a snapshot there is nothing to restore, so whatever box is open just
  // closes and the undo list is left alone.
  if (!box || !curve_before) {
    dialog.reset();
    return;
  }
  // Copied out before the reset, which destroys the box that `box` points to.
  const ParamId id = box->slider;
  dialog.reset();
  if (live::restore_curve(params, id, *curve_before) == live::CurveEdit::Changed) rebuild_at = now();
  curve_before.reset();
  // The entry pushed at opening: nothing of the edit is left to take back.
  if (!undo.empty()) undo.pop_back();
  status = fmt::format("{}: its curve is back as it was.", live::label(id));
}

void App::curve_flat() {
  const CurveBox* box = curve_box();
  if (!box) return;
  const ParamId id = box->slider;
  // Every outcome but Refused goes on to a rebuild. The box stays open and the snapshot stays, so
  // the flattening can still be cancelled.
  if (live::flat_curve(params, id) == live::CurveEdit::Refused) return;
  rebuild_at = now();
  status = fmt::format("{}: no curve. It is the same on every key.", live::label(id));
}

// ---- output, delay and the velocity curve -----------------------------------------------------

namespace {

// A restart closes the open MIDI file; the status line says so after what it tells.
constexpr std::string_view kFileClosed = " The file was closed: open it again to play it.";

}  // namespace

void App::set_output(OutputMode mode) {
  if (mode == output) return;
  // The delay is fitted to the new mode first, because the restart takes both together.
  const double start_at = live::delay_for_output(delay, mode);
  // Noted before the restart, which may close the file. The extra sentence is added only if a file
  // was open before and is gone after.
  const bool had_file = file.has_value();
  Result<std::optional<std::string>> restarted = restart(start_at, mode, host_rate);
  const std::string closed = had_file && !file ? std::string(kFileClosed) : std::string();
  if (!restarted) {
    // The note about the file belongs here too: a restart that fails may already have closed it.
    status = restarted.error() + closed;
    return;
  }
  set_output_said(mode, *restarted);
  status += closed;
}

void App::set_output_said(OutputMode mode, const std::optional<std::string>& restarted) {
  // The outcome is judged by `output`, the mode now in effect, and not by the mode asked for: a
  // restart may succeed and still land elsewhere.
  if (restarted || output != mode) {
    status = fmt::format("The output is still {}: {}.", lower_mode_name(output),
                         without_full_stops(restarted.value_or("")));
    return;
  }
  if (mode == OutputMode::Exclusive) {
    // Kept only once the mode has taken effect, so a refused one is not written to the settings.
    if (settings) live::keep_setting(*settings, "output", "exclusive");
    status = fmt::format("Output: {}, for Corvane alone. No other program sounds on it meanwhile.", player->device);
  } else {
    if (settings) live::keep_setting(*settings, "output", "shared");
    status = fmt::format("Output: {}, shared with other programs.", player->device);
  }
}

void App::set_delay(double seconds) {
  const double wanted = live::delay_step(seconds, output);
  // Compared within a billionth of a second, so rounding in `delay_step` does not cause a restart
  // that changes nothing.
  if (std::fabs(wanted - delay) <= 1e-9) return;
  const bool had_file = file.has_value();
  // The mode before the restart, for `set_delay_said` to notice when the player came back in
  // another one.
  const OutputMode was = output;
  Result<std::optional<std::string>> restarted = restart(wanted, output, host_rate);
  const std::string closed = had_file && !file ? std::string(kFileClosed) : std::string();
  if (!restarted) {
    status = restarted.error() + closed;
    return;
  }
  set_delay_said(was, *restarted);
  status += closed;
}

void App::set_delay_said(OutputMode was, const std::optional<std::string>& restarted) {
  if (restarted || output != was) {
    status = fmt::format("Delay {:.0f} ms. Corvane now plays through {}: {}.", ms(delay),
                         platform::mixer_words(), without_full_stops(restarted.value_or("")));
    return;
  }
  // Reached only when the output mode held; after a move to another mode the delay is not written.
  if (settings) live::keep_setting(*settings, "delay", live::delay_setting_text(delay));
  const double rate = player->clock->rate;
  // Here the player runs with a longer delay than asked. Both figures are sample counts turned
  // into time by the rate: 960 at 48000 per second is 20 ms.
  if (player->raised) {
    status = fmt::format(
        "{} takes {:.0f} ms of sound at a time, so Corvane plays {:.0f} ms after the keys here instead "
        "of {:.0f} (no dropouts).",
        player->device, ms(static_cast<double>(player->raised->first) / rate),
        ms(static_cast<double>(player->delay) / rate), ms(delay));
    return;
  }
  status = fmt::format("Delay {:.0f} ms.{}", ms(delay), live::delay_note(delay, player->small_blocks, output));
}

void App::set_touch(const Touch& curve) {
  // Refills the table the player already holds, so a new curve needs neither a restart nor an
  // engine build.
  fill_velocities(*player->velocities, curve);
  // Must run before `touch` is overwritten, or the comparison would find no change. The key
  // carries the keyboard's name, so each keyboard has its own curve.
  if (!(curve == touch) && settings) live::keep_setting(*settings, "touch:" + touch_keyboard, curve.text());
  touch = curve;
}

void App::pick_velocity_curve(std::string_view row) {
  static constexpr std::array<std::pair<std::string_view, Shape>, 5> kRows{{
      {"Linear", Shape::Linear},
      {"Light", Shape::Light},
      {"Heavy", Shape::Heavy},
      {"Fixed", Shape::Fixed},
      {"Custom", Shape::Custom},
  }};
  // Names must match exactly, capitals included. An unknown row changes neither the curve nor the
  // status line.
  for (const auto& [name, shape] : kRows) {
    if (name != row) continue;
    set_touch(live::with_shape(touch, shape));
    status = fmt::format("Velocity curve: {}.", name);
    return;
  }
}

// ---- dynamic range ----------------------------------------------------------------------------

void App::step_dynamics(bool up) {
  // `own_range` pairs a sound with its measured range. It is measured again only when the sound
  // has changed since, so repeated steps on one sound measure once.
  if (!own_range || !(own_range->first == params)) {
    // Measured here, holding the frame: the step must start from the sound's own range.
    const MeasureOrder order{params, player->clock->rate, engine_spec.quality, engine_spec.seed};
    const double range =
        measure_now ? measure_now(order)
                    : -(*dynamics::levels(order.params, order.rate, order.quality, order.seed))[1];
    own_range = OwnRange{params, range};
  }
  const double v = live::step_dynamics(dynamics, own_range->second, up);
  dynamics = v;
  engine_spec.dynamics = v;
  if (settings) live::keep_setting(*settings, "dynamics", fmt::format("{}", v));
  // `engine_spec` is shared by the slots and the compared preset, so they all need new engines,
  // not just the edited slot. These builds are ordered at once, without the debounce.
  build_sounding_slots();
  status = fmt::format("Dynamic range: {}.", dynamics_said());
}

std::string App::dynamics_said() const {
  std::optional<double> own;
  // A range measured for an earlier sound is not passed on; after an edit the wording has to do
  // without it.
  if (own_range && own_range->first == params) own = own_range->second;
  return live::dynamics_said(dynamics, own);
}

// ---- reverb type and the Piano, Style and Space lists -----------------------------------------

std::optional<std::string_view> App::reverb_type() const { return live::reverb_type(params); }

const live::ListNames& App::selections() { return list_names.names(params); }

void App::pick_reverb_type(std::string_view name) {
  // Tried on a copy, so a name that is refused returns with the sound and the undo list untouched.
  Params picked = params;
  if (!live::apply_reverb_type(picked, name)) return;
  push_undo();
  params = std::move(picked);
  rebuild_at = now();
  status = live::reverb_type_message(name);
}

void App::pick_list_choice(std::size_t list, std::string_view name) {
  const auto& lists = selections::all();
  if (list >= lists.size()) return;
  const Selector& chosen = *lists[list];
  const Selection* choice = chosen.find(name);
  // Both lookups come before `push_undo`, so an unknown list or name leaves no entry behind.
  if (!choice) return;
  push_undo();
  chosen.apply(*choice, params);
  rebuild_at = now();
  status = live::list_choice_message(chosen, choice->name);
}

}  // namespace melvark
