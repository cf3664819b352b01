// The window's commands: `App::run_action` carries out one `Action` at once on the window
// thread. Most commands hand over to one App operation; the sound-editing ones, playing, the
// output level and the boxes' Cancel are decided here.
//
// Index
//   run_action        host filter, then one case per member
//   sound editing     reset_sound, new_character, new_variation, undo_step
//   playing           play_stop, midi_out_toggle
//   boxes             cancel, copy_details
//   least forms       window-sound operations other files complete (end of file)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "melvark-core/dsp.h"
#include "melvark/desktop.h"
#include "melvark/live/app.h"
#include "melvark/live/user_guide.h"
#include "melvark/live/settings.h"
#include "melvark/live/sliders.h"

namespace melvark {
namespace {

// How long set_knob_to waits after a slider change. Each further change moves rebuild_at on again,
// so a run of quick changes ends in one deadline; commands that replace many values at once set
// rebuild_at to now() instead.
constexpr auto kRebuildAfter = std::chrono::milliseconds(250);
// The volume range of the - and + keys, in dB.
constexpr float kVolumeMin = -18.0f;
// Both ends can be reached: from 18 the + key stays at 18, from -18 the - key stays at -18.
constexpr float kVolumeMax = 18.0f;
// How far the delay keys move the delay.
constexpr double kDelayStep_s = 0.005;

// The slider groups Reset sound restores: the instrument's own, never the mix, the room, the
// equalizer, touch or the character.
constexpr std::array<std::string_view, 6> kPianoSoundGroups{"Build",   "Hammer",  "Strike",
                                                            "Strings", "Sustain", "Body & ring"};
// Matched by exact text against the group names of live::groups, so a group renamed there drops
// out of Reset sound without any error.
constexpr std::array<std::string_view, 7> kStringSoundGroups{
    "Section", "Ensemble", "Playing", "Bow", "Tone", "Vibrato", "Start & end"};

// EqFlat reads these through `param`, which aborts on a name missing from the parameter table, so
// the two must be kept in step.
constexpr std::array<std::string_view, 8> kEqSliders{"eq_63", "eq_125", "eq_250", "eq_500",
                                                     "eq_1k", "eq_2k",  "eq_4k",  "eq_8k"};

// False without a file, for a file that has no transport, and for a stopped one. Where it returns
// true the caller may therefore use file->transport without checking it again, as PlayStop and
// PlayFromStart do.
bool file_playing(const std::optional<FilePlay>& file) {
  return file && file->transport && !file->transport->stopped();
}

// A parameter of the fixed tables; a name outside them is a programming error.
double param(const Params& sound, std::string_view name) {
  // Checked before the read so that a misspelt name stops the program with a message instead of
  // passing as a value.
  if (!Params::index(name)) {
    std::fprintf(stderr, "unknown param %.*s\n", static_cast<int>(name.size()), name.data());
    std::abort();
  }
  return sound.get(name);
}

// A seed as a whole number: negative and no number give 0, past the largest the largest.
uint64_t seed_of(double value) {
  // Written as a negated comparison because every comparison with NaN is false: NaN lands here
  // together with zero and the negatives.
  if (!(value > 0)) return 0;
  // As a double this literal rounds to 2^64, one more than the largest uint64_t. Converting a
  // double that large is undefined, so everything from there up is caught before the cast.
  if (value >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(value);
}

// One SplitMix64 step from the wall clock mixed with `mix`, as a nine-digit seed.
uint64_t clock_draw(uint64_t mix) {
  Rng rng = live::clock_rng(mix);
  return live::draw_seed(rng);
}

}  // namespace

// Filters in a fixed order: commands the host mode ignores, then those that open a box, then the
// switch. PlayFromStart and open_guide call it again for a second command, so a case must leave
// the state consistent before it does so.
void App::run_action(Action action) {
  const ActionKind kind = action.kind;
  // Leaves before any state or status line changes, so an ignored command has no effect at all.
  if (output == OutputMode::Host && ignored_in_host(kind)) return;
  if (opens_box(kind)) {
    open_dialog(kind, action.index);
    return;
  }

  // Every case returns by itself and there is no default, which lets a compiler's switch warning
  // point out an ActionKind that has no case.
  switch (kind) {
    case ActionKind::OscOn:
      osc_now();
      return;
    case ActionKind::KeyTakeRecord:
      take_record();
      return;
    case ActionKind::KeyTakePlay:
      take_play();
      return;
    case ActionKind::DeletePreset:
      delete_preset();
      return;
    case ActionKind::PreviousPreset:
      step_preset(Step::Previous);
      return;
    case ActionKind::NextPreset:
      step_preset(Step::Next);
      return;
    case ActionKind::DynamicsDown:
      step_dynamics(false);
      return;
    case ActionKind::DynamicsUp:
      step_dynamics(true);
      return;
    case ActionKind::Sliders:
      set_sliders(action.level);
      return;
    case ActionKind::SlidersStep:
      // Steps round 1, 2, 3: level 1 gives 1 % 3 + 1 = 2, level 2 gives 3, and level 3 gives 0 + 1
      // = 1.
      set_sliders(static_cast<uint8_t>(sliders % 3 + 1));
      return;
    case ActionKind::MidiOutPort:
      choose_midi_out();
      return;
    case ActionKind::Render:
      render_file();
      return;
    case ActionKind::MakeVideo:
      make_video();
      return;
    case ActionKind::Record:
      record();
      return;
    case ActionKind::ToggleLayer:
      toggle_layer(action.index);
      return;
    case ActionKind::LayerEdit:
      layer_edit(action.edit.kind, action.edit.change);
      return;
    case ActionKind::Solo:
      solo_or_mute(action.index, true);
      return;
    case ActionKind::MuteSlot:
      solo_or_mute(action.index, false);
      return;
    case ActionKind::UseRoom:
      use_room(action.index);
      return;
    case ActionKind::CopyToSlot:
      copy_to_slot(action.index);
      return;
    case ActionKind::Ok:
      confirm_dialog();
      return;
    case ActionKind::DelayShorter:
      // set_delay rounds and limits the result; at the shortest delay the clamped value equals the
      // present one, and the key does nothing.
      set_delay(delay - kDelayStep_s);
      return;
    case ActionKind::DelayLonger:
      set_delay(delay + kDelayStep_s);
      return;

    // ---- sound editing ----
    case ActionKind::ResetSlider: {
      const std::optional<std::string> name = selected_slider();
      if (name) set_knob_to(*name, param(preset_params, *name), false);
      return;
    }
    case ActionKind::ResetSound: {
      // Has to come before the first change to params, since Undo puts back exactly what was
      // pushed.
      push_undo();
      // The engine is stored as a number, 0.5 and above meaning strings. It is read from the
      // present sound, not the preset, so the groups restored are those of the instrument now set.
      const bool strings = param(params, "engine") >= 0.5;
      for (const live::SliderGroup& group : live::groups(strings)) {
        const bool restored =
            strings ? std::find(kStringSoundGroups.begin(), kStringSoundGroups.end(), group.name) !=
                          kStringSoundGroups.end()
                    : std::find(kPianoSoundGroups.begin(), kPianoSoundGroups.end(), group.name) !=
                          kPianoSoundGroups.end();
        if (!restored) continue;
        for (ParamId id : group.sliders) (void)params.set(id, preset_params.value(id));
      }
      rebuild_at = now();
      status = fmt::format("The sound sliders are back to the preset {}. Undo takes them back.", preset_name);
      return;
    }
    case ActionKind::ResetAll:
      push_undo();
      params = preset_params;
      rebuild_at = now();
      status = fmt::format("All sliders are back to the preset {}. Undo takes them back.", preset_name);
      return;
    case ActionKind::EqFlat: {
      // Bands within 1e-9 of zero count as flat. An equalizer that is flat already leaves early,
      // so no undo step is spent on a change nobody could hear.
      const bool flat = std::all_of(kEqSliders.begin(), kEqSliders.end(),
                                    [&](std::string_view band) { return std::abs(param(params, band)) <= 1e-9; });
      if (flat) return;
      push_undo();
      for (std::string_view band : kEqSliders) (void)params.set(band, 0.0);
      rebuild_at = now();
      status = "The equalizer is flat.";
      return;
    }
    case ActionKind::CurveFlat: {
      // Works only while a curve box is open, as the box names the slider. Nothing is pushed for
      // Undo here: open_curve has already done that and taken the snapshot that Cancel restores.
      const CurveBox* box = dialog ? std::get_if<CurveBox>(&*dialog) : nullptr;
      if (!box) return;
      if (!params.set_curve(box->slider, CurveBars{})) return;
      rebuild_at = now();
      status = fmt::format("{}: no curve. It is the same on every key.", live::label(box->slider));
      return;
    }
    case ActionKind::Vary:
      push_undo();
      // Passes a copy because roll writes into params while it reads its centre; handed params
      // itself, the two would be one object. The centre is the present sound, so repeated presses
      // can wander away from the preset.
      roll(Params(params), live::kVary);
      status = "The sound is varied slightly. Undo takes it back.";
      return;
    case ActionKind::Randomize:
      push_undo();
      // The centre is the preset, not the present sound, so repeated presses stay around the
      // preset instead of adding up.
      roll(Params(preset_params), live::kRandomize);
      status = fmt::format("Randomized around the preset {}. Undo takes it back.", preset_name);
      return;
    case ActionKind::Generate: {
      // The seed has at most nine digits, far below 2^53, so the parameter's double holds it
      // exactly and the message shows the same number. Variation seed, template and seed_knobs go
      // to 0 so that nothing of the former character stays mixed in; the strength is left alone
      // and only reported.
      const uint64_t seed = clock_draw(live::kRollMix);
      push_undo();
      set_knob_to("seed", static_cast<double>(seed), false);
      set_knob_to("variation_seed", 0, false);
      set_knob_to("template", 0, false);
      set_knob_to("seed_knobs", 0, false);
      status = fmt::format("New character {} at strength {:.0f}. Save a preset to keep it.", seed,
                           std::round(param(params, "character")));
      return;
    }
    case ActionKind::Variation: {
      const uint64_t seed = seed_of(param(params, "seed"));
      // Only the variation seed changes; the seed itself stays, and the message names both.
      const uint64_t variation = clock_draw(live::kVariationMix);
      push_undo();
      set_knob_to("variation_seed", static_cast<double>(variation), false);
      const double w = param(params, "variation");
      // Names the first reason the new variation can't be heard. With variation at 0 it points to
      // that slider. With variation 40, a seed, and both character and seed_knobs at 0 it points
      // to Strength. With character at 50 it reports the variation "at 40".
      if (w == 0) {
        status = fmt::format(
            "Variation {} of seed {}. The Variation slider is at 0: turn it up to hear it.", variation, seed);
      } else if (seed != 0 && param(params, "character") == 0 && param(params, "seed_knobs") == 0) {
        status = fmt::format(
            "Variation {} of seed {}. Strength is at 0, so neither the character nor its variation "
            "sounds: turn it up.",
            variation, seed);
      } else {
        status = fmt::format(
            "Variation {} of seed {} at {:.0f}. The Variation slider sets how much of it is heard.",
            variation, seed, std::round(w));
      }
      return;
    }
    case ActionKind::Undo:
      // A kept layout goes before the undo steps, which stay untouched for the next press. It is
      // moved out and cleared before restore_layout runs, so it serves once.
      if (layout) {
        live::Layout kept = std::move(*layout);
        layout.reset();
        restore_layout(std::move(kept));
        status = "The slots and layers are back as they were before the layered preset.";
      } else if (undo.empty()) {
        status = "Nothing to undo.";
      } else {
        // Moved out before pop_back, which destroys the element. The message then counts the steps
        // still left.
        params = std::move(undo.back());
        undo.pop_back();
        rebuild_at = now();
        status = live::undo_message(undo.size());
      }
      return;

    // ---- playing ----
    case ActionKind::PlayStop:
      if (!file) {
        open_dialog(ActionKind::OpenFile, 0);
      } else if (!file_playing(file)) {
        // MIDI out, path and start point are noted before load_file, because they are needed once
        // the file has been loaded anew. If loading fails, the error is shown and neither the
        // start point nor MIDI out is put back.
        const bool out_was_on = midi_out_on;
        const std::string path = file->path;
        const std::optional<double> start = file->start_s;
        if (Status loaded = load_file(path, true); !loaded) {
          status = loaded.error();
          return;
        }
        // Also moves the transport to the start point; with none set it only clears the field.
        set_origin(start);
        if (out_was_on) set_midi_out(true);
      } else {
        // Both are needed: stopping the transport ends the flow of notes, and panic silences those
        // still sounding.
        set_midi_out(false);
        file->transport->stop();
        player->panic();
        status = "Stopped. Play starts again from the start point, or from the beginning.";
      }
      return;
    case ActionKind::PlayFromStart:
      // Without a file this does nothing, where PlayStop would open the file box.
      if (!file) return;
      if (!file_playing(file)) {
        // A stopped file goes through PlayStop, which loads it again and seeks to its start point
        // by way of set_origin.
        run_action(ActionKind::PlayStop);
      } else {
        file->transport->seek(file->start_s.value_or(0.0));
      }
      return;
    case ActionKind::ClearStart:
      if (file) file->start_s.reset();
      return;
    case ActionKind::Jump:
      // With no file at all control falls through to jump_file, which returns at once, so the hint
      // appears only for a stopped file.
      if (file && !file_playing(file)) {
        status = "The file is stopped. Play it, then , and . move 5 seconds back or on.";
      } else {
        jump_file(action.seconds);
      }
      return;
    case ActionKind::AllNotesOff:
      player->panic();
      status = "All notes off.";
      return;
    case ActionKind::KeyTakeLoop: {
      const bool on = !take_loop->load();
      take_loop->store(on);
      status = on ? "Loop on: Play plays the keyboard's take round and round."
                  : "Loop off: Play plays the keyboard's take once.";
      return;
    }
    case ActionKind::MidiOut:
      // A press turns MIDI out off if it is on. Otherwise it goes on directly when there is
      // neither a file nor OSC, or when the port is connected; in the remaining case the port has
      // to be chosen first.
      if (midi_out_on) {
        set_midi_out(false);
      } else if (!file && !osc) {
        set_midi_out(true);
      } else if (midi_out_connected()) {
        set_midi_out(true);
      } else {
        // Copied so that the message names the port that was missing, even if choosing changes
        // midi_out_port. It is shown only when a box is open afterwards and a port had been set.
        const std::string port = midi_out_port;
        choose_midi_out();
        if (!port.empty() && dialog) {
          status = fmt::format("The MIDI port “{}” isn't connected. Choose another.", port);
        }
      }
      return;

    // ---- output, slots and view ----
    case ActionKind::VolumeDown:
    case ActionKind::VolumeUp:
      // One dB a press, held within the range: 17 up gives 18, and another press stays at 18.
      volume = std::clamp(volume + (kind == ActionKind::VolumeUp ? 1.0f : -1.0f), kVolumeMin, kVolumeMax);
      player->stats->volume.store(volume);
      // "+0" rather than "-0" when the sum lands on negative zero.
      status = fmt::format("Volume {:+.0f} dB.", volume == 0.0f ? 0.0f : volume);
      return;
    case ActionKind::Mute:
      muted = !muted;
      // While MIDI out plays a song the instrument stays silent, muted or not.
      player->stats->mute.store(muted || midi_out_on);
      status = muted ? "Muted. Corvane is still playing; Mute again unmutes it." : "Unmuted.";
      return;
    case ActionKind::Fine:
      fine = !fine;
      status = fine ? "Fine mode: the wheel and the arrows move one fine step. Fine turns it off."
                    : "Fine mode is off.";
      return;
    case ActionKind::EditSlot: {
      const bool out_was_on = midi_out_on;
      // Noted before switch_slot, since `current` may be another slot afterwards. The song goes
      // back to its start point only when the slot really changed and MIDI out was off beforehand;
      // picking the slot already being edited leaves the song where it is.
      const std::size_t was = current;
      set_midi_out(false);
      const bool moved = switch_slot(action.index);
      if (action.index != was && !out_was_on && moved) to_origin();
      return;
    }
    case ActionKind::LayerSettings:
      dialog = LayerBox{action.index, 0, 0};
      return;
    case ActionKind::ShowSaved: {
      // `saved` pairs a path with the status message that announced it. The command works only
      // while that message still stands, so it never opens the folder of a file the window no
      // longer mentions.
      if (!saved || saved->second != status) return;
      const std::filesystem::path path = saved->first;
      if (Status shown = desktop::show_in_folder(path); !shown) {
        // The error is a sentence of its own: its full stop gives way to the one here.
        status = fmt::format("{}. The video is {}.", without_full_stops(shown.error()), path.string());
      }
      return;
    }
    case ActionKind::Quit:
      // Unsaved work brings up the question first, except in host mode, where the window quits
      // without asking.
      if (unsaved() && output != OutputMode::Host) {
        ask_quit();
      } else {
        quit = true;
      }
      return;

    // ---- boxes ----
    case ActionKind::About:
      dialog = AboutBox{false, false};
      return;
    case ActionKind::CopyDetails: {
      if (Status copied = desktop::copy(details()); !copied) {
        status = fmt::format("The details could not be copied: {}.", without_full_stops(copied.error()));
        return;
      }
      // `about` points into `dialog`. The new box is built in full before the assignment replaces
      // the old one, so reading `credits` there is still valid; the flag is carried over and stays
      // false if another box was open.
      const AboutBox* about = dialog ? std::get_if<AboutBox>(&*dialog) : nullptr;
      dialog = AboutBox{true, about && about->credits};
      return;
    }
    case ActionKind::Cancel:
      if (!dialog) return;
      // What Cancel does depends on the box: a curve is put back, a comparison ends, and the list
      // opened from a running comparison returns to it. A text box that is armed is only disarmed,
      // so a second Cancel is needed to close it. Other boxes just close.
      if (std::holds_alternative<CurveBox>(*dialog)) {
        cancel_curve();
      } else if (const ListBox* list = std::get_if<ListBox>(&*dialog);
                 list && list->kind == ListKind::CompareWith && compare) {
        dialog = CompareBox{};
      } else if (TextBox* text = std::get_if<TextBox>(&*dialog)) {
        if (text->armed) {
          text->armed.reset();
        } else {
          dialog.reset();
        }
      } else if (std::holds_alternative<CompareBox>(*dialog)) {
        end_compare();
      } else if (std::holds_alternative<VideoDialog>(*dialog)) {
        video_box(video_box_editing() ? 1 : 3);
      } else {
        dialog.reset();
      }
      return;
    case ActionKind::CompareSwitch:
      // Asks for the side not heard now; without a comparison the argument is false.
      compare_hear(compare && !compare->hearing_other);
      return;

    // Opened above through `open_dialog`.
    case ActionKind::Presets:
    case ActionKind::SavePreset:
    case ActionKind::MidiIn:
    case ActionKind::Output:
    case ActionKind::OpenFile:
    case ActionKind::Help:
    case ActionKind::ReverbType:
    case ActionKind::VelocityCurve:
    case ActionKind::List:
    case ActionKind::Files:
    case ActionKind::Compare:
      return;
  }
}

// ---- help and the guide -----------------------------------------------------------------------

std::vector<live::ShownHelpRow> App::help_rows() const { return live::help_rows(output == OutputMode::Host); }

// Closes the open box through Cancel whether or not there was something to say; with no box open
// Cancel returns at once.
void App::open_guide() {
  if (std::optional<std::string> said =
          live::open_guide(output == OutputMode::Host, [this](std::string_view what) { return spawn(what); })) {
    status = std::move(*said);
  }
  run_action(ActionKind::Cancel);
}

// Looks only among the sliders shown at this level for this instrument, so a hidden slider is
// never returned. None when nothing shown is selected.
std::optional<std::string> App::selected_slider() const {
  const std::vector<ParamId> shown = live::visible(sliders, live::plays_strings(params));
  const std::optional<ParamId> id = live::selected(shown, selected);
  if (!id) return std::nullopt;
  return std::string(kParamTable[id->row].name);
}

// ---- least forms ------------------------------------------------------------------------------
// Each does what the commands rely on to the App's state and status line; the files of the
// sliders, output, curves, playing files, takes, renders and videos bring their whole behaviour.

void App::set_knob_to(std::string_view name, double value, bool fine_step) {
  if (live::set_knob_to(params, live::slider_id(name), value, fine_step)) rebuild_at = now() + kRebuildAfter;
}

// Draws from a generator freshly seeded from the clock, so two presses give different sounds.
// `around` must not be params itself, which is written here. The caller pushes the undo step.
void App::roll(const Params& around, live::Spread spread) {
  Rng rng = live::clock_rng(live::kRollMix);
  live::roll(params, around.values(), spread, rng);
  rebuild_at = now();
}

// A range of 0 or below counts as unset and starts from 18 dB: up gives 19, down 17. The result
// stays within 6 to 60.
void App::step_dynamics(bool up) {
  const double base = dynamics > 0 ? dynamics : 18.0;
  dynamics = std::clamp(base + (up ? 1.0 : -1.0), 6.0, 60.0);
  // Set before the builds below are started, so that they find the new range.
  engine_spec.dynamics = dynamics;
  if (settings) live::keep_setting(*settings, "dynamics", fmt::format("{}", dynamics));
  // Slots 0 to 3 are rebuilt only when on; index 4 belongs to the comparison and is rebuilt only
  // while one is open.
  for (std::size_t s = 0; s < 4; ++s) {
    if (slot_on[s]) start_build_slot(s);
  }
  if (compare) start_build_slot(4);
  status = fmt::format("Dynamic range: {:.0f} dB.", dynamics);
}

// The level goes through live::sliders_level first, and that result, not the argument, is what is
// stored, saved and announced.
void App::set_sliders(uint8_t level) {
  sliders = live::sliders_level(level);
  if (settings) live::keep_setting(*settings, "sliders", fmt::format("{}", sliders));
  status = live::sliders_level_message(sliders);
}

// Rounds to steps of 1/200 s, so 0.023 becomes round(4.6) / 200 = 0.025, then limits it: at least
// 15 ms in exclusive mode, 0 in a host, 20 ms otherwise, and at most 2 s.
void App::set_delay(double delay_s) {
  const double floor_s = output == OutputMode::Exclusive ? 0.015 : output == OutputMode::Host ? 0.0 : 0.02;
  const double wanted = std::clamp(std::round(delay_s * 200.0) / 200.0, floor_s, 2.0);
  if (std::abs(wanted - delay) < 1e-9) return;
  // The audio restarts with the wanted delay before anything is saved, so a failure keeps the
  // earlier setting and shows only the error. Setting and message read `delay` as it stands after
  // the restart.
  Result<std::optional<std::string>> restarted = restart(wanted, output, host_rate);
  if (!restarted) {
    status = restarted.error();
    return;
  }
  if (settings) live::keep_setting(*settings, "delay", fmt::format("{:.3f}", delay));
  status = fmt::format("Delay {:.0f} ms.", delay * 1000.0);
}

// Raises a delay too short for the new mode: 15 ms in exclusive becomes 20 ms when shared. A
// longer delay is kept.
void App::set_output(OutputMode mode) {
  if (mode == output) return;
  const double floor_s = mode == OutputMode::Exclusive ? 0.015 : 0.02;
  Result<std::optional<std::string>> restarted = restart(std::max(delay, floor_s), mode, host_rate);
  if (!restarted) {
    status = restarted.error();
    return;
  }
  // Taken from `output` after the restart rather than from `mode`, so the setting and the message
  // follow the state that resulted.
  const bool exclusive = output == OutputMode::Exclusive;
  if (settings) live::keep_setting(*settings, "output", exclusive ? "exclusive" : "shared");
  status = exclusive
               ? fmt::format("Output: {}, for Corvane alone. No other program sounds on it meanwhile.", player->device)
               : fmt::format("Output: {}, shared with other programs.", player->device);
}

// The curve is compared with the old `touch` before that is overwritten, so only a real change is
// saved. Settings are kept under a key of their own for each keyboard.
void App::set_touch(const Touch& curve) {
  fill_velocities(*player->velocities, curve);
  if (settings && !(curve == touch)) live::keep_setting(*settings, "touch:" + touch_keyboard, curve.text());
  touch = curve;
}

// Finds the type by comparing six parameters exactly, so moving one of those sliders at all gives
// none. The values and names are paired by position and must keep the same order. The first match
// in the table wins.
std::optional<std::string> App::reverb_type() const {
  for (const ReverbType& type : dsp::reverb_types()) {
    const double values[] = {type.amount,      type.decay_s,    type.size,
                             type.predelay_ms, type.brightness, type.character};
    const char* names[] = {"reverb_amount",   "reverb_decay",      "reverb_size",
                           "reverb_predelay", "reverb_brightness", "reverb_character"};
    bool same = true;
    for (std::size_t i = 0; i < 6 && same; ++i) same = params.get(names[i]) == values[i];
    if (same) return std::string(type.name);
  }
  return std::nullopt;
}

// Takes the snapshot before the box opens, while the curve is still unchanged; cancel_curve
// depends on it.
void App::open_curve(std::string_view name) {
  push_undo();
  curve_before = live::curve_snapshot(params, live::slider_id(name));
  dialog = CurveBox{3, std::string(name)};
}

void App::cancel_curve() {
  const CurveBox* box = dialog ? std::get_if<CurveBox>(&*dialog) : nullptr;
  if (!box) return;
  // A copy, because `box` points into `dialog`, which is reset before the name is used in the
  // message.
  const std::string name = box->slider;
  if (curve_before &&
      live::restore_curve(params, live::slider_id(name), *curve_before) == live::CurveEdit::Changed) {
    rebuild_at = now();
  }
  curve_before.reset();
  dialog.reset();
  status = fmt::format("{}: its curve is back as it was.", live::label(name));
}

// Without a start point the song stays where it is rather than going to the beginning.
void App::to_origin() {
  if (file && file->start_s && file->transport) file->transport->seek(*file->start_s);
}

// Sets the start point and moves there. A point past the end is pulled back: 200 s in a song of
// 180 s becomes 180. Passing none clears the point without moving the song.
void App::set_origin(std::optional<double> start_s) {
  if (!file) return;
  if (!start_s) {
    file->start_s.reset();
    return;
  }
  const double length = file->transport ? file->transport->length() : 0.0;
  file->start_s = std::clamp(*start_s, 0.0, length);
  if (file->transport) file->transport->seek(*file->start_s);
}

// Limits the target to the song: 5 seconds back from 3 s goes to 0, and a jump past the end stops
// at the end.
void App::jump_file(double seconds) {
  if (!file || !file->transport) return;
  Transport& transport = *file->transport;
  transport.seek(std::clamp(transport.position() + seconds, 0.0, transport.length()));
}

void App::take_record() { status = "Recording a take from the keyboard isn't ready in this build."; }
void App::take_play() { status = "Playing the keyboard's take isn't ready in this build."; }
void App::record() { status = "Recording isn't ready in this build."; }

void App::render_file() {
  status = file ? "Render to audio isn't ready in this build."
                : "Open a MIDI file first: Render to audio renders the open file.";
}

void App::make_video() {
  status = file ? "Making videos isn't ready in this build."
                : "Open a MIDI file first: Make video makes a video of the open file.";
}

// Being true, it makes Cancel send press 1 to video_box, which closes the box.
bool App::video_box_editing() const { return true; }

void App::video_box(uint8_t press) {
  // Without the video code no video is ever running: Cancel and Close close the box.
  if (press == 1 || press == 3) dialog.reset();
}

}  // namespace melvark
