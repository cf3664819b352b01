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

#include "melvark-core/signal/dsp.h"
#include "melvark/desktop.h"
#include "melvark/window/app.h"
#include "melvark/window/user_guide.h"
#include "melvark/window/settings.h"
#include "melvark/live/sliders.h"

namespace melvark {
namespace {

// The volume range of the - and + keys, in dB.
constexpr float kVolumeMin = -18.0f;
constexpr float kVolumeMax = 18.0f;
// How far the delay keys move the delay.
constexpr double kDelayStep_s = 0.005;


// A parameter of the fixed tables; a name outside them is a programming error.
double param(const Params& sound, std::string_view name) {
  if (!Params::index(name)) {
    std::fprintf(stderr, "unknown param %.*s\n", static_cast<int>(name.size()), name.data());
    std::abort();
  }
  return sound.get(name);
}

// A seed as a whole number: negative and no number give 0, past the largest the largest.
uint64_t seed_of(double value) {
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(value);
}

// One SplitMix64 step from the wall clock mixed with `mix`, as a nine-digit seed.
uint64_t clock_draw(uint64_t mix) {
  Rng rng = live::clock_rng(mix);
  return live::draw_seed(rng);
}

}  // namespace

void App::run_action(Action action) {
  // What the action says stays on the line until the next thing is said or a slider moves.
  struct NoteSaid {
    App& app;
    std::string before;
    ~NoteSaid() {
      if (!app.status.empty() && app.status != before) app.action_said = app.status;
    }
  } note_said{*this, status};
  const ActionKind kind = action.kind;
  if (output == OutputMode::Host && ignored_in_host(kind)) return;
  if (opens_box(kind)) {
    open_dialog(kind, action.index);
    return;
  }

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
      set_delay(delay - kDelayStep_s);
      return;
    case ActionKind::DelayLonger:
      set_delay(delay + kDelayStep_s);
      return;

    // ---- sound editing ----
    case ActionKind::ResetSlider:
      reset_slider();
      return;
    case ActionKind::ResetSound:
      reset_sound();
      return;
    case ActionKind::ResetAll:
      reset_all();
      return;
    case ActionKind::EqFlat:
      eq_flat();
      return;
    case ActionKind::CurveFlat:
      curve_flat();
      return;
    case ActionKind::Vary:
      vary();
      return;
    case ActionKind::Randomize:
      randomize();
      return;
    case ActionKind::Generate: {
      const uint64_t seed = clock_draw(live::kRollMix);
      push_undo();
      set_knob_to(kSeed, static_cast<double>(seed), false);
      set_knob_to(kVariationSeed, 0, false);
      set_knob_to(kTemplate, 0, false);
      set_knob_to(kSeedKnobs, 0, false);
      status = fmt::format("New character {} at strength {:.0f}. Save a preset to keep it.", seed,
                           std::round(param(params, "character")));
      return;
    }
    case ActionKind::Variation: {
      const uint64_t seed = seed_of(param(params, "seed"));
      const uint64_t variation = clock_draw(live::kVariationMix);
      push_undo();
      set_knob_to(kVariationSeed, static_cast<double>(variation), false);
      const double w = param(params, "variation");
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
      undo_step();
      return;
    // ---- playing ----
    case ActionKind::PlayStop:
      if (!play_stop()) open_dialog(ActionKind::OpenFile, 0);
      return;
    case ActionKind::PlayFromStart:
      play_from_start();
      return;
    case ActionKind::ClearStart:
      clear_start();
      return;
    case ActionKind::Jump:
      jump(action.seconds);
      return;
    case ActionKind::AllNotesOff:
      player->panic();
      status = "All notes off.";
      return;
    case ActionKind::KeyTakeLoop:
      flip_take_loop();
      return;
    case ActionKind::MidiOut:
      if (midi_out_on) {
        set_midi_out(false);
      } else if (!file && !osc) {
        set_midi_out(true);
      } else if (midi_out_connected()) {
        set_midi_out(true);
      } else {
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
      volume = std::clamp(volume + (kind == ActionKind::VolumeUp ? 1.0f : -1.0f), kVolumeMin, kVolumeMax);
      player->stats->volume.store(volume);
      if (settings)
        live::keep_setting(*settings, "volume",
                           fmt::format("{:.0f}", volume == 0.0f ? 0.0f : volume));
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
      toggle_fine();
      return;
    case ActionKind::EditSlot: {
      const bool out_was_on = midi_out_on;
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
      if (!saved || !saved->shown(status)) return;
      const std::filesystem::path path = saved->path;
      if (Status shown = desktop::show_in_folder(path); !shown) {
        // The error is a sentence of its own: its full stop gives way to the one here.
        status = fmt::format("{}. The video is {}.", without_full_stops(shown.error()), path.string());
      }
      return;
    }
    case ActionKind::Quit:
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
      const AboutBox* about = dialog ? std::get_if<AboutBox>(&*dialog) : nullptr;
      dialog = AboutBox{true, about && about->credits};
      return;
    }
    case ActionKind::Cancel:
      if (!dialog) return;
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

std::vector<live::ShownHelpRow> App::help_rows() const {
  return live::help_rows(output == OutputMode::Host, live::plays_strings(params));
}

void App::open_guide() {
  if (std::optional<std::string> said =
          live::open_guide(output == OutputMode::Host, [this](std::string_view what) { return spawn(what); })) {
    status = std::move(*said);
  }
  run_action(ActionKind::Cancel);
}

// ---- least forms ------------------------------------------------------------------------------
// Each does what the commands rely on to the App's state and status line; the files of the
// takes, renders and videos bring their whole behaviour.


bool App::video_box_editing() const {
  return video_dialog && std::holds_alternative<stage::Choosing>(video_dialog->stage);
}

}  // namespace melvark
