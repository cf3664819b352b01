// The boxes the commands open, and the OK of the open box. What each list offers is built in
// `live/dialogs`; here the App's state picks the rows and the preselection, and OK acts on the
// chosen row's key.
//
// Index
//   open_dialog       the eleven boxes opened by a command
//   confirm_dialog    taking the box, then by box: lists (by kind), the question, the rest
//   list answers      one function per list kind that needs more than a line
#include <algorithm>

#include <fmt/format.h>

#include "melvark-core/signal/dsp.h"
#include "melvark-core/render/selections.h"
#include "melvark-core/formats/utf8.h"
#include "melvark/file_dialogs.h"
#include "melvark/window/app.h"
#include "melvark/live/midi_in.h"
#include "melvark/live/osc_replies.h"
#include "melvark/window/settings.h"
#include "melvark/window/window_presets.h"

namespace melvark {
namespace {

// The six reverb sliders in the order a reverb type's values are set.
constexpr std::array<std::string_view, 6> kReverbSliders{
    "reverb_amount",     "reverb_decay",      "reverb_size",
    "reverb_predelay",   "reverb_brightness", "reverb_character"};

const ReverbType* reverb_named(std::string_view name) {
  for (const ReverbType& type : dsp::reverb_types()) {
    if (type.name == name) return &type;
  }
  return nullptr;
}

std::optional<Shape> shape_named(std::string_view name) {
  for (std::size_t i = 0; i < live::VELOCITY_CURVES.size(); ++i) {
    if (live::VELOCITY_CURVES[i].name == name) return static_cast<Shape>(i);
  }
  return std::nullopt;
}

// The curve a shape chosen from the list makes of the present one. Light and Heavy share the
// amount, so moving between them keeps it; from any other shape they start at half strength.
Touch with_shape(const Touch& present, Shape shape) {
  Touch next = present;
  next.shape = shape;
  const auto light_or_heavy = [](Shape s) { return s == Shape::Light || s == Shape::Heavy; };
  if (light_or_heavy(shape) && !light_or_heavy(present.shape)) next.amount = 0.5;
  if (shape == Shape::Custom) next.points = present.as_drawn();
  return next;
}

std::optional<FileLevel> level_named(std::string_view name) {
  if (name == live::FILE_LEVELS[0].name) return FileLevel::loudness_target(-14);
  if (name == live::FILE_LEVELS[1].name) return FileLevel::loudness_target(-16);
  if (name == live::FILE_LEVELS[2].name) return FileLevel::loudness_target(-18);
  if (name == live::FILE_LEVELS[3].name) return FileLevel::peak();
  if (name == live::FILE_LEVELS[4].name) return FileLevel::engine_level();
  return std::nullopt;
}

const live::FileRow* row_named(std::span<const live::FileRow> rows, std::string_view name) {
  for (const live::FileRow& row : rows) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

}  // namespace

// ---- opening ----------------------------------------------------------------------------------

void App::open_dialog(ActionKind kind, uint64_t payload) {
  switch (kind) {
    case ActionKind::Presets:
      dialog = live::presets_box(preset_items(), preset_name);
      return;
    case ActionKind::SavePreset:
      dialog = live::save_preset_box(preset_name);
      return;
    case ActionKind::MidiIn: {
      std::optional<std::string> connected;
      if (midi_input) connected = midi_input->name;
      dialog = live::midi_inputs_box(midi_ports(), connected);
      return;
    }
    case ActionKind::Output:
      dialog = live::outputs_box(output == OutputMode::Exclusive);
      return;
    case ActionKind::OpenFile:
      dialog = live::midi_files_box(home);
      return;
    case ActionKind::Help:
      dialog = live::help_box();
      return;
    case ActionKind::ReverbType:
      {
        const std::optional<std::string_view> type = reverb_type();
        dialog = live::reverb_types_box(type ? std::optional<std::string>(*type) : std::nullopt);
      }
      return;
    case ActionKind::VelocityCurve:
      dialog = live::velocity_curves_box(static_cast<std::size_t>(touch.shape));
      return;
    case ActionKind::Files:
      dialog = live::files_box(file_level, file_ending.kind == FileEnding::kRingOut);
      return;
    case ActionKind::List: {
      std::variant<ListBox, std::string> box = live::choices_box(static_cast<std::size_t>(payload), params);
      if (std::string* refused = std::get_if<std::string>(&box)) {
        dialog.reset();
        status = std::move(*refused);
      } else {
        dialog = std::move(std::get<ListBox>(box));
      }
      return;
    }
    case ActionKind::Compare:
      dialog = live::compare_box(preset_items());
      return;
    default:
      dialog.reset();
      return;
  }
}

// ---- confirming -------------------------------------------------------------------------------

void App::confirm_dialog() {
  if (!dialog) return;

  if (ListBox* open = std::get_if<ListBox>(&*dialog)) {
    // Headings cannot be chosen: the box stays as it is.
    if (open->selected < open->rows.size() && live::is_heading(open->rows[open->selected].first)) return;
    ListBox box = std::move(*open);
    dialog.reset();
    if (box.selected >= box.rows.size()) return;
    const std::string key = box.rows[box.selected].first;
    switch (box.kind) {
      case ListKind::Presets:
        preset_row_chosen(key);
        return;
      case ListKind::MidiInputs:
        if (settings) live::keep_setting(*settings, "midi_in", key);
        wanted_input.reset();
        if (!key.empty()) {
          connect_midi(key);
        } else {
          midi_input.reset();
          load_touch("");
          status = "MIDI input closed.";
        }
        return;
      case ListKind::Outputs:
        set_output(key == "exclusive" ? OutputMode::Exclusive : OutputMode::Shared);
        return;
      case ListKind::MidiFiles:
        if (key == "browse") {
          // One chooser at a time: a second "browse" only points at the open one.
          if (std::optional<std::string> missing = dialogs::chooser_missing_text();
              !file_choice && missing) {
            status = std::move(*missing);
            return;
          }
          if (!file_choice) {
            std::optional<std::filesystem::path> folder;
            if (settings) {
              if (std::optional<std::string> kept = live::setting(*settings, "midi_folder")) folder = *kept;
            }
            std::optional<std::filesystem::path> current_file;
            if (file) current_file = file->path;
            file_choice.emplace(dialogs::midi_file(folder, current_file));
          }
          status = "Choose a MIDI file in the window that opened.";
        } else {
          load_file(key, false);
        }
        return;
      case ListKind::ReverbTypes: {
        const ReverbType* type = reverb_named(key);
        if (!type) return;
        push_undo();
        const double values[] = {type->amount,      type->decay_s,    type->size,
                                 type->predelay_ms, type->brightness, type->character};
        for (std::size_t i = 0; i < kReverbSliders.size(); ++i) {
          (void)params.set(kReverbSliders[i], values[i]);  // a refused value is left as it was
        }
        rebuild_at = now();
        status = fmt::format("Reverb: {}.", type->name);
        return;
      }
      case ListKind::VelocityCurves: {
        const std::optional<Shape> shape = shape_named(key);
        if (!shape) return;
        set_touch(with_shape(touch, *shape));
        status = fmt::format("Velocity curve: {}.", key);
        return;
      }
      case ListKind::Files:
        if (std::optional<FileLevel> level = level_named(key)) {
          file_level = *level;
          const live::FileRow& row = *row_named(live::FILE_LEVELS, key);
          status = fmt::format("Files: {} ({}).", row.name, row.description);
        } else if (const live::FileRow* ending = row_named(live::FILE_ENDINGS, key)) {
          file_ending.kind = ending->name == "ring out" ? FileEnding::kRingOut : FileEnding::kFadeOut;
          status = fmt::format("Files: {} ({}).", ending->name, ending->description);
        }
        return;
      case ListKind::Choices: {
        const auto& lists = selections::all();
        const Selector& list = *lists.at(std::min<std::size_t>(box.selector, lists.size() - 1));
        const Selection* choice = list.find(key);
        if (!choice) return;
        push_undo();
        list.apply(*choice, params);
        rebuild_at = now();
        status = fmt::format("{}: {}. It set {}; Undo takes it back.", list.name, choice->name,
                             fmt::join(list.groups, ", "));
        return;
      }
      case ListKind::Help:
        return;
      case ListKind::CompareWith:
        start_compare(key);
        return;
      case ListKind::MidiOutPorts:
        midi_out_port = key;
        if (settings) live::keep_setting(*settings, "midi_out", key);
        if (midi_out_on) {
          if (Result<std::string> reopened = reopen_midi_out()) {
            midi_out_lost = false;
            status = fmt::format("MIDI out: sending to {}.", *reopened);
          } else {
            set_midi_out(false);
            status = live::cannot_send(midi_out_port, reopened.error());
          }
        } else if (file || osc) {
          set_midi_out(true);
        } else {
          status = fmt::format(
              "MIDI out will send to “{}”. Open a MIDI file, then MIDI out sends its notes there.",
              midi_out_port);
        }
        return;
    }
    return;
  }

  // Boxes whose OK does nothing, or whose state stays for their own buttons, are put back as
  // they are; the Make-video box's OK is its Make button while its choices are still edited.
  if (std::holds_alternative<LayerBox>(*dialog) || std::holds_alternative<CompareBox>(*dialog) ||
      std::holds_alternative<RenderBox>(*dialog)) {
    return;
  }
  if (std::holds_alternative<VideoDialog>(*dialog)) {
    video_box(0);
    return;
  }

  Dialog taken = std::move(*dialog);
  dialog.reset();
  if (TextBox* box = std::get_if<TextBox>(&taken)) {
    save_preset(std::move(*box));
  } else if (QuestionBox* question = std::get_if<QuestionBox>(&taken)) {
    if (std::holds_alternative<live::ThenQuit>(question->then)) {
      quit = true;
    } else if (auto* open = std::get_if<live::ThenOpenPreset>(&question->then)) {
      open_preset(open->id);
    } else if (auto* remove = std::get_if<live::ThenDeletePreset>(&question->then)) {
      delete_preset_file(remove->path, remove->name);
    }
  }
  // The curve editor and the About box just close; the curve edits stay as made.
}

// ---- the file chooser's answer ----------------------------------------------------------------

void App::take_file_choice() {
  if (!file_choice) return;
  std::optional<std::optional<std::filesystem::path>> answer = file_choice->poll();
  if (!answer) return;
  file_choice.reset();
  if (!*answer) {
    status = "No file chosen.";
    return;
  }
  const std::filesystem::path chosen = std::move(**answer);
  if (settings) live::keep_setting(*settings, "midi_folder", lossy_utf8(chosen.parent_path().string()));
  load_file(chosen.string(), false);
}

void App::take_late_failures() {
  std::vector<std::string> texts;
  {
    std::lock_guard lock(late_failures->mutex);
    texts.swap(late_failures->texts);
  }
  if (texts.empty()) return;
  // The newest failure, as a sentence of its own.
  std::string said = std::move(texts.back());
  if (!said.empty() && said.front() >= 'a' && said.front() <= 'z')
    said.front() = static_cast<char>(said.front() - 'a' + 'A');
  if (!said.ends_with('.')) said += '.';
  status = std::move(said);
}

}  // namespace melvark
