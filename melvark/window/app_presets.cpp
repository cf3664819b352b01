// Presets from the window: the list and its ids, opening a preset into the edited slot or a
// layered one into the slots, the layout Undo brings back, saving and deleting own presets, the
// kept preset of the settings file, and the state a plug-in host kept.
//
// The rules that need no App (ids, list rows, file names, what a file holds, safe writes) are in
// `window_presets`; this file applies them to the App's slots.
//
// Index
//   list               own_folder, preset_items, preset_order, preset_step, preset_by_id
//   opening            open_preset, step_preset, preset_row_chosen, preset_by_letter,
//                      open_kept_preset, wait_for_builds
//   layered            load_layers, restore_layout
//   saving             preset_json, open_save_box, save_typed, delete_preset, delete_preset_file
//   host text          load_piano_text
#include <algorithm>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "melvark-core/formats/utf8.h"
#include "melvark/desktop.h"
#include "melvark/window/app.h"
#include "melvark/window/settings.h"
#include "melvark/window/window_presets.h"

namespace melvark {
namespace {

// Long enough for the slowest engine build; a slower one is installed on a later frame.
constexpr auto kBuildWait = std::chrono::seconds(30);
// Between ticks while waiting for builds.
constexpr auto kBuildPoll = std::chrono::milliseconds(2);

std::vector<std::pair<std::string, std::string>> as_pairs(const std::vector<live::ListRow>& rows) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(rows.size());
  for (const live::ListRow& row : rows) out.emplace_back(row.key, row.text);
  return out;
}

std::vector<live::ListRow> as_rows(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<live::ListRow> out;
  out.reserve(pairs.size());
  for (const auto& [key, text] : pairs) out.push_back({key, text});
  return out;
}

QuestionBox open_preset_question(const std::string& id) {
  return {"Open preset", live::ThenOpenPreset{id},
          "Open this preset? The changes you have made are not saved."};
}

void keep_preset(const App& a, const std::string& list_id) {
  if (a.settings) live::keep_setting(*a.settings, "preset", live::kept_preset_id(list_id));
}

}  // namespace

// ---- the list ---------------------------------------------------------------------------------

std::filesystem::path App::own_folder() const { return user_dir ? *user_dir : desktop::user_folder(); }

std::vector<std::pair<std::string, std::string>> App::preset_items() const {
  return as_pairs(live::preset_items(own_folder()));
}

std::vector<std::pair<std::string, std::string>> App::preset_order() const {
  std::vector<std::pair<std::string, std::string>> order;
  for (live::PresetEntry& entry : live::preset_order(own_folder())) {
    order.emplace_back(std::move(entry.id), std::move(entry.name));
  }
  return order;
}

std::optional<std::string> App::preset_step(
    const std::vector<std::pair<std::string, std::string>>& order, Step step) const {
  std::vector<live::PresetEntry> entries;
  entries.reserve(order.size());
  for (const auto& [id, name] : order) entries.push_back({id, name});
  std::optional<live::PresetEntry> opened;
  if (listed) opened = live::PresetEntry{listed->first, listed->second};
  return live::preset_step(entries, opened, preset_name, step == Step::Next);
}

Result<App::PresetRead> App::preset_by_id(const std::string& id) const {
  Result<live::ResolvedPreset> read = live::resolve_preset(id);
  if (!read) return std::move(read).take_error();
  return PresetRead{read->layers.layers.front().params, read->name, read->layers.layered};
}

// ---- opening ----------------------------------------------------------------------------------

void App::preset_unreadable(const std::string& id, const std::string& error) {
  const std::string name = live::preset_name_of(id);
  std::fputs(fmt::format("preset {}: {}\n", name, error).c_str(), stderr);
  status = live::preset_refused(name, error);
}

void App::open_preset(const std::string& id) {
  Result<live::ResolvedPreset> read = live::resolve_preset(id);
  if (!read) {
    preset_unreadable(id, read.error());
    return;
  }
  std::string name = read->name;
  if (read->layers.layered) {
    load_layers(std::move(read->layers.layers), name);
    keep_preset(*this, id);
    listed = std::pair(id, std::move(name));
    return;
  }
  if (layered) {
    // The slots held a layered preset: a single sound takes its place alone.
    layered = false;
    for (std::size_t s = 0; s < 4; ++s) {
      if (s == current || !slot_on[s]) continue;
      vacate(s);
      slot_on[s] = false;
    }
    layer_specs.fill(LayerSpec{});
    slot_mute.fill(false);
    slot_solo.fill(false);
    sync_layers();
    push_mix(current);
    push_audible();
  }
  Params& sound = read->layers.layers.front().params;
  preset_params = sound;
  params = std::move(sound);
  preset_name = name;
  rebuild_at = now();
  keep_preset(*this, id);
  listed = std::pair(id, std::move(name));
}

void App::step_preset(Step step) {
  std::optional<std::string> id = preset_step(preset_order(), step);
  if (!id) return;
  step_flags_at.reset();
  if (unsaved()) {
    dialog = open_preset_question(*id);
  } else {
    open_preset(*id);
  }
}

void App::preset_row_chosen(const std::string& key) {
  // Headings are told by their key: a preset may be named like a heading.
  if (live::is_heading(key)) return;
  dialog.reset();
  if (unsaved()) {
    dialog = open_preset_question(key);
  } else {
    open_preset(key);
  }
}

void App::preset_by_letter(char32_t typed) {
  ListBox* box = dialog ? std::get_if<ListBox>(&*dialog) : nullptr;
  if (!box) return;
  box->selected = live::letter_jump(as_rows(box->rows), box->selected, typed);
}

void App::open_kept_preset(const std::string& kept) {
  if (std::optional<std::string> id = live::list_preset_id(kept)) {
    open_preset(*id);
    wait_for_builds();
    return;
  }
  if (kept == "builtin:default") return;
  say(fmt::format("The preset “{}” isn't there any more. Corvane starts on {}.",
                  live::preset_name_of(kept), "String Section"));
}

void App::wait_for_builds() {
  // The steady clock, not the App's: the limit is the user's wait, whatever the seam says.
  const auto until = SteadyClock::now() + kBuildWait;
  tick();
  while ((!pending_builds.empty() || rebuild_at) && SteadyClock::now() < until) {
    std::this_thread::sleep_for(kBuildPoll);
    tick();
  }
}

// ---- layered presets --------------------------------------------------------------------------

void App::load_layers(std::vector<LayerPreset> layers, std::string name) {
  if (layers.empty()) return;
  layout = live::Layout{Slot{params, preset_params, preset_name, undo}, slots, current, layer_specs,
                        room, slot_on};

  std::vector<std::size_t> targets;
  for (const LayerPreset& layer : layers) targets.push_back(std::min<std::size_t>(layer.slot, 3));
  auto targeted = [&](std::size_t s) { return std::find(targets.begin(), targets.end(), s) != targets.end(); };

  std::vector<std::size_t> stale;
  if (layered) {
    for (std::size_t s = 0; s < 4; ++s) {
      if (slot_on[s] && !targeted(s)) stale.push_back(s);
    }
  }

  if (!targeted(current)) {
    slots[current] = Slot{std::move(params), std::move(preset_params), std::move(preset_name), std::move(undo)};
    undo.clear();
    current = targets.front();
    params = slots[current].params;
    preset_params = slots[current].preset_params;
    preset_name = slots[current].preset_name;
    undo = std::move(slots[current].undo);
    slots[current].undo.clear();
  }

  slot_on.fill(false);
  slot_mute.fill(false);
  slot_solo.fill(false);
  room = targets.front();
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (layers[i].room) {
      room = targets[i];
      break;
    }
  }

  for (std::size_t i = 0; i < layers.size(); ++i) {
    const std::size_t s = targets[i];
    LayerPreset& layer = layers[i];
    slot_on[s] = true;
    layer_specs[s] = LayerSpec{layer.level_db, layer.delay_ms, layer.channels, layer.octave};
    if (s == current) {
      preset_params = layer.params;
      params = std::move(layer.params);
      preset_name = name;
      undo.clear();
    } else {
      slots[s] = Slot{layer.params, layer.params, name, {}};
    }
  }
  for (std::size_t s : stale) vacate(s);

  // The room chosen above stays while its slot is on.
  room_flags = slot_on;
  rooms_on_at_push = static_cast<std::size_t>(std::count(slot_on.begin(), slot_on.end(), true));

  rebuild_at.reset();
  build_sounding_slots();
  sync_layers();

  keep_status = true;
  std::string letters;
  for (std::size_t s : targets) {
    if (!letters.empty()) letters += ", ";
    letters += live::slot_letter(s);
  }
  status = fmt::format("Loaded {}: {} layers ({}). Undo brings back the slots as they were.", name,
                       layers.size(), letters);
  layered = true;
}

void App::restore_layout(live::Layout kept) {
  layered = false;
  current = kept.current;
  slots = std::move(kept.slots);
  layer_specs = kept.specs;
  room = kept.room;
  slot_on = kept.on;
  slot_mute.fill(false);
  slot_solo.fill(false);
  room_flags = kept.on;
  rooms_on_at_push = static_cast<std::size_t>(std::count(slot_on.begin(), slot_on.end(), true));
  params = std::move(kept.edited.params);
  preset_params = std::move(kept.edited.preset_params);
  preset_name = std::move(kept.edited.preset_name);
  undo = std::move(kept.edited.undo);
  rebuild_at.reset();
  build_sounding_slots();
  sync_layers();
  keep_status = true;
}

// ---- saving and deleting ----------------------------------------------------------------------

std::pair<Json, std::vector<std::size_t>> App::preset_json() const {
  std::vector<std::size_t> on;
  for (std::size_t s = 0; s < 4; ++s) {
    if (slot_on[s]) on.push_back(s);
  }
  if (on.size() < 2) return {sound_json(params), on};
  std::vector<live::SavedSlot> saved;
  for (std::size_t s : on) saved.push_back({s, layer_specs[s], s == current ? params : slots[s].params});
  return {live::layered_json(saved, room), on};
}

void App::open_save_box() { dialog = live::save_preset_box(preset_name); }

void App::save_typed(std::string_view typed) {
  TextBox* open = dialog ? std::get_if<TextBox>(&*dialog) : nullptr;
  TextBox box = open ? std::move(*open) : live::save_preset_box(preset_name);
  dialog.reset();
  box.text = std::string(typed);
  box.cursor = char_count(box.text);
  save_preset(std::move(box));
}

void App::save_preset(TextBox box) {
  Result<std::string> name = live::preset_name_typed(box.text);
  if (!name) {
    status = name.error();
    box.armed.reset();
    dialog = std::move(box);
    return;
  }
  const std::string stem = live::preset_file_name(*name);
  const std::filesystem::path folder = own_folder();
  // Found whatever its case: on a case-sensitive file system a case-only rename must not leave
  // the old file beside the new one.
  std::optional<std::filesystem::path> existing = live::own_preset_named(folder, stem);
  if (existing && !box.armed) {
    box.armed = *name;
    dialog = std::move(box);
    return;
  }
  auto [json, on] = preset_json();
  // The new file goes in whole (a part file renamed over the target) before the old one goes,
  // so a failed write loses nothing.
  Result<std::filesystem::path> written =
      live::save_preset_file(folder, *name, preset_file_text(json), existing);
  if (!written) {
    status = written.error();
    return;
  }
  const std::string id = "file:" + written->string();
  preset_params = params;
  preset_name = stem;
  if (settings) live::keep_setting(*settings, "preset", id);
  listed = std::pair(id, stem);
  if (on.size() >= 2) {
    for (std::size_t s : on) {
      if (s == current) continue;
      slots[s].preset_params = slots[s].params;
      slots[s].preset_name = stem;
    }
  }
  status = live::saved_message(stem, on);
}

void App::delete_preset() {
  std::optional<std::filesystem::path> found = live::own_preset_named(own_folder(), preset_name);
  if (!found) {
    status = "A built-in preset can't be deleted. Only your own presets can.";
    return;
  }
  dialog = QuestionBox{"Delete", live::ThenDeletePreset{*found, preset_name},
                       fmt::format("Delete the preset “{}”?", preset_name)};
}

void App::delete_preset_file(const std::filesystem::path& path, const std::string& name) {
  Result<std::filesystem::path> moved = live::delete_preset_file(own_folder(), path, name);
  status = moved ? live::deleted_message(name) : moved.error();
}

// ---- the host's kept text ---------------------------------------------------------------------

Status App::load_piano_text(std::string_view text) {
  Result<live::HostText> read = live::read_host_text(text);
  if (!read) return std::move(read).take_error();
  live::HostText& kept = *read;
  load_layers(std::move(kept.layers.layers), "the project's");

  volume = kept.volume_db;
  player->stats->volume.store(volume);
  if (kept.dynamics_db != dynamics) {
    dynamics = kept.dynamics_db;
    engine_spec.dynamics = dynamics;
    build_sounding_slots();
  }
  touch = kept.touch;
  fill_velocities(*player->velocities, touch);
  sliders = static_cast<uint8_t>(kept.sliders);

  // Undo cannot go back past a restore.
  layout.reset();
  wait_for_builds();
  keep_status = false;
  status.clear();
  return {};
}

}  // namespace melvark
