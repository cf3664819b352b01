// The four sound slots played as layers, their background engine builds, and comparing the
// edited sound with another preset.
//
// The App's flags and layer settings are the truth; the running mix is never read back. Each
// operation brings the mix in line by sending one-shot closures over the player's command
// channel, which the render-ahead thread runs in the order sent at a block boundary. Places 0..3
// of the mix play the slots A..D, place 4 the compared preset.
//
// Index
//   helpers            same sound, letters, the edit move
//   audibility         audible, heard, push_audible, push_mix, push_room, sync_layers, heard_layers
//   slots              switch_slot, toggle_layer, solo_or_mute, layer_edit, use_room,
//                      copy_to_slot, vacate, slot_changed, push_undo
//   builds             start_build_slot
//   comparing          compare_panels, start_compare, compare_hear, compare_set, end_compare
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "melvark/window/app.h"
#include "melvark/window/window_presets.h"

namespace melvark {
namespace {

// A slider differs from another when the two values are further apart than this.
constexpr double kSameValue = 1e-9;
// How long after the last slider change the edited slot is rebuilt.
constexpr auto kRebuildAfter = std::chrono::milliseconds(250);

// Every value compared exactly (a NaN differs from everything) and the per-key curves equal in
// number, parameter and bars: whether a playing engine may stand for the other sound.
bool same_sound(const Params& a, const Params& b) {
  for (std::size_t i = 0; i < kParamCount; ++i) {
    if (!(a.value(i) == b.value(i))) return false;
  }
  if (a.curves().size() != b.curves().size()) return false;
  // Curves are matched by position, so the same curves in another order count as different. That
  // errs towards a rebuild, not towards a wrong engine.
  for (std::size_t i = 0; i < a.curves().size(); ++i) {
    if (a.curves()[i].index != b.curves()[i].index) return false;
    for (std::size_t k = 0; k < kCurveBars; ++k) {
      if (!(a.curves()[i].bars[k] == b.curves()[i].bars[k])) return false;
    }
  }
  return true;
}

// Exact comparison, floats included: the slightest difference in level or delay makes
// `switch_slot` build anew.
bool same_spec(const LayerSpec& a, const LayerSpec& b) {
  return a.level_db == b.level_db && a.channels == b.channels && a.octave == b.octave &&
         a.delay_ms == b.delay_ms;
}

char letter(std::size_t slot) { return live::slot_letter(slot); }

// Slots 0 and 2 with " + " between give "A + C"; an empty list gives an empty string.
std::string letters_joined(const std::vector<std::size_t>& slots, std::string_view between) {
  std::string out;
  for (std::size_t s : slots) {
    if (!out.empty()) out += between;
    out += letter(s);
  }
  return out;
}

// The slider's per-key curve, or eight bars of 0 when it has none.
CurveBars bars_or_flat(const Params& sound, ParamId id) {
  std::optional<CurveBars> bars = sound.curve(id);
  return bars ? *bars : CurveBars{};
}

// A slider differs between two sounds by value or by per-key curve.
bool slider_differs(const Params& a, const Params& b, ParamId id) {
  // Written as a negated `<=` so that a NaN counts as a difference; a plain `>` would call it
  // equal.
  if (!(std::abs(a.value(id) - b.value(id)) <= kSameValue)) return true;
  std::optional<CurveBars> ca = a.curve(id);
  std::optional<CurveBars> cb = b.curve(id);
  // Having a curve and having none differ, even when the curve's bars are all 0.
  if (ca.has_value() != cb.has_value()) return true;
  return ca && *ca != *cb;
}

}  // namespace

// ---- channel label ------------------------------------------------------------------------------

namespace live {

// Bit 0 is channel 1. A mask of 0x002F (bits 0 to 3 and 5) gives "1-4,6", 0x0003 gives "1,2", and
// 0 gives an empty string.
std::string channels_label(uint16_t mask) {
  std::string out;
  int n = 0;
  while (n < 16) {
    if (!(mask & (1u << n))) {
      ++n;
      continue;
    }
    int last = n;
    while (last + 1 < 16 && (mask & (1u << (last + 1)))) ++last;
    if (!out.empty()) out += ',';
    // A dash needs three channels or more in a row; two neighbours are listed with a comma.
    if (last - n >= 2) {
      out += fmt::format("{}-{}", n + 1, last + 1);
    } else {
      for (int c = n; c <= last; ++c) {
        // The first channel of a run already had its comma above, so only the later ones add one
        // here.
        if (c > n) out += ',';
        out += fmt::format("{}", c + 1);
      }
    }
    n = last + 1;
  }
  return out;
}

std::vector<SliderGroup> compare_panels(const Params& yours, const Params& theirs) {
  const bool a = plays_strings(yours);
  const bool b = plays_strings(theirs);
  // Two sounds of the same kind share one list of groups. Only a piano compared with strings needs
  // the two lists put together.
  if (a == b) return groups(a);
  std::vector<SliderGroup> all = groups(false);
  // The string section's list ends with four piano groups, which are already in.
  const std::vector<SliderGroup>& strings = groups(true);
  // This count is tied to the order of `groups(true)`: its own groups must come first and number
  // seven, or the insert below takes too few, takes piano groups twice or runs past the end.
  constexpr std::size_t kStringOwnGroups = 7;
  all.insert(all.end(), strings.begin(), strings.begin() + kStringOwnGroups);
  return all;
}

}  // namespace live

// ---- audibility and the mix -------------------------------------------------------------------

bool App::audible(std::size_t slot) const {
  // Hearing the compared preset silences the four slots whatever their flags. After that, mute
  // wins over solo.
  if (compare && compare->hearing_other) return false;
  if (slot_mute[slot]) return false;
  bool any_solo = false;
  // A solo counts only while its slot is on, so a solo left on a slot that is off does not silence
  // the others.
  for (std::size_t s = 0; s < 4; ++s) any_solo = any_solo || (slot_on[s] && slot_solo[s]);
  return !any_solo || slot_solo[slot];
}

// The range check has to come first, as it guards the array reads. `audible` does not ask whether
// the slot itself is on; this does.
bool App::heard(std::size_t slot) const { return slot < 4 && slot_on[slot] && audible(slot); }

void App::push_audible() {
  // Gathered into an array and captured by value, because the closure runs later on the
  // render-ahead thread and must not read the App's flags there.
  std::array<bool, 5> mutes{};
  for (std::size_t s = 0; s < 4; ++s) mutes[s] = !heard(s);
  // Place 4 is the reverse of the rest: with `hearing_other` set, places 0 to 3 are silent and 4
  // sounds; otherwise 4 is silent.
  mutes[4] = !(compare && compare->hearing_other);
  player->layers([mutes](LayerMix& mix) {
    for (std::size_t p = 0; p < mutes.size(); ++p) mix.silence(p, mutes[p]);
  });
  push_room();
}

void App::push_mix(std::size_t slot) {
  // A copy, so a later edit of `layer_specs` cannot change a command already sent.
  const LayerSpec spec = layer_specs[slot];
  player->layers([slot, spec](LayerMix& mix) { mix.mix(slot, spec); });
}

void App::push_room() {
  std::size_t count = 0;
  uint8_t mask = 0;
  for (std::size_t s = 0; s < 4; ++s) {
    if (slot_on[s]) {
      ++count;
      mask = static_cast<uint8_t>(mask | (1u << s));
    }
  }
  // `room_flags` still holds the slots that were on at the last push; it is brought up to date
  // further down, after this has used it.
  const std::size_t count_before =
      static_cast<std::size_t>(std::count(room_flags.begin(), room_flags.end(), true));
  // The room is chosen anew only when layering begins or its slot has gone off. With A and B on in
  // A's room, turning C on keeps A. Turning A off then moves the room to the edited slot if that
  // is on, otherwise to the lowest slot that is.
  if (count >= 2 && !(count_before >= 2 && slot_on[room])) {
    if (slot_on[current]) {
      room = current;
    } else {
      room = static_cast<std::size_t>(std::find(slot_on.begin(), slot_on.end(), true) - slot_on.begin());
    }
  }
  room_flags = slot_on;
  rooms_on_at_push = count;
  const std::size_t room_slot = room;
  // With fewer than two slots on, no room is shared and the mask is 0. A and C on give 0b0101,
  // which is 5.
  const uint8_t room_mask = count >= 2 ? mask : 0;
  player->layers([room_slot, room_mask](LayerMix& mix) {
    mix.room_slot = room_slot;
    mix.room_mask = room_mask;
  });
}

void App::sync_layers() {
  const std::array<bool, 4> on = slot_on;
  const bool comparing = compare.has_value();
  // Hard: a slot turned off lets go of its keys and pedals and only rings out.
  player->layers([on, comparing](LayerMix& mix) {
    // Every slot that is off is retired, not just the one that changed, so the caller need not say
    // which it was. `slot_on` must be up to date before the call.
    for (std::size_t s = 0; s < 4; ++s) {
      if (!on[s]) mix.retire(s, true);
    }
    if (!comparing) mix.retire(4, true);
  });
  push_room();
}

HeardLayers App::heard_layers() const {
  HeardLayers out;
  auto layer_of = [&](std::size_t s) {
    const LayerSpec& spec = layer_specs[s];
    LayerPreset layer;
    // The edited slot's sound lives in `params`; its entry in `slots` may be stale until
    // `move_edit` puts the fields back.
    layer.params = s == current ? params : slots[s].params;
    layer.slot = static_cast<uint8_t>(s);
    layer.level_db = spec.level_db;
    layer.delay_ms = spec.delay_ms;
    layer.channels = spec.channels;
    layer.octave = spec.octave;
    return layer;
  };
  std::size_t count = 0;
  uint8_t mask = 0;
  for (std::size_t s = 0; s < 4; ++s) {
    if (heard(s)) out.layers.push_back(layer_of(s));
    // The mask counts each slot that is on, muted or not, just as `push_room` does, so the render
    // shares the room as the live mix does.
    if (slot_on[s]) {
      ++count;
      mask = static_cast<uint8_t>(mask | (1u << s));
    }
  }
  out.room_slot = room;
  out.room_mask = count >= 2 ? mask : 0;
  if (out.room_mask != 0) {
    const bool has_room = std::any_of(out.layers.begin(), out.layers.end(),
                                      [&](const LayerPreset& l) { return l.slot == room; });
    // The room's slot may be muted while another is heard. With A and B on in A's room and A
    // muted, the layers become B, then A, and `room_only` marks that A is there for its room.
    if (!has_room) {
      out.layers.push_back(layer_of(room));
      out.room_only = true;
    }
  }
  return out;
}

// ---- slots ------------------------------------------------------------------------------------

namespace {

// Editing moves from the edited slot to `to`: the edited fields go back into the array (the undo
// list with them) and take `to`'s. A rebuild that was due belongs to the slot left, so it goes.
void move_edit(App& a, std::size_t to) {
  a.slots[a.current] = Slot{std::move(a.params), std::move(a.preset_params), std::move(a.preset_name),
                            std::move(a.undo)};
  // A moved-from list may still hold anything, so it is emptied before it takes the next slot's
  // entries.
  a.undo.clear();
  Slot& next = a.slots[to];
  // The sound and preset are copied, leaving an older twin in the array. From here on the App's
  // own fields count for this slot.
  a.params = next.params;
  a.preset_params = next.preset_params;
  a.preset_name = next.preset_name;
  a.undo = std::move(next.undo);
  next.undo.clear();
  a.current = to;
  a.rebuild_at.reset();
}

// In ascending order, so the letters in the status line run from A to D.
std::vector<std::size_t> slots_on(const App& a) {
  std::vector<std::size_t> on;
  for (std::size_t s = 0; s < 4; ++s) {
    if (a.slot_on[s]) on.push_back(s);
  }
  return on;
}

}  // namespace

bool App::switch_slot(std::size_t s) {
  const std::size_t e = current;
  if (s == e) return false;
  // When the edited slot is the only one on, the sound follows the edit to the new slot. Otherwise
  // only the sliders move and the mix stays as it is.
  const bool moved = slot_on[e] && slots_on(*this).size() == 1;
  // A build still running for the old slot means the engine in its place is not yet the one
  // ordered, so it cannot simply be handed on.
  const bool building_e = std::any_of(pending_builds.begin(), pending_builds.end(),
                                      [&](const PendingBuild& b) { return b.place == e; });
  move_edit(*this, s);
  if (!moved) {
    status = slot_on[s] ? fmt::format("Editing slot {}.", letter(s))
                        : fmt::format("Editing slot {}. It is off: On in its box turns it on.", letter(s));
    return false;
  }
  slot_on[e] = false;
  slot_on[s] = true;
  // After `move_edit` the old sound is in `slots[e]` and the new one in `params`. If sounds and
  // layer settings are equal, the playing engine moves to the new place and no build is needed.
  const bool rebuild = building_e || !same_sound(slots[e].params, params) ||
                       !same_spec(layer_specs[e], layer_specs[s]);
  if (rebuild) {
    start_build_slot(s);
  } else {
    const LayerSpec spec = layer_specs[s];
    player->layers([e, s, spec](LayerMix& mix) { mix.move_layer(e, s, spec); });
  }
  // Sent on both paths: the on flags have changed, and the new slot may have its own mute.
  push_audible();
  status = fmt::format("Slot {}{}.", letter(s), heard(s) ? "" : " (muted)");
  return true;
}

void App::toggle_layer(std::size_t s) {
  layered = false;
  if (slot_on[s]) {
    std::vector<std::size_t> others;
    for (std::size_t o : slots_on(*this)) {
      if (o != s) others.push_back(o);
    }
    // At least one slot stays on, and `switch_slot` keeps to this too by turning one on as it
    // turns the other off.
    if (others.empty()) {
      status = fmt::format("Slot {} is the only one sounding, so it stays on. Turn another on first.",
                           letter(s));
      return;
    }
    slot_on[s] = false;
    sync_layers();
    // Retiring the slot does not settle the others' mutes: if it was solo, slots it silenced may
    // now be heard.
    push_audible();
    status = fmt::format("Slot {} is off.", letter(s));
    // With one slot left, editing goes to it, so the sliders act on the sound that plays. With A
    // and B on and A edited, turning A off ends in B.
    if (others.size() == 1 && others.front() != current) {
      move_edit(*this, others.front());
      status = fmt::format("Slot {} is off. Editing slot {}, the one that sounds.", letter(s),
                           letter(current));
    }
    return;
  }
  slot_on[s] = true;
  // The flag is set first. The engine is built in the background, so the slot's sound comes in
  // later than this status line.
  start_build_slot(s);
  push_audible();
  status = fmt::format("Slot {} is on ({}). Sounding now: {}.", letter(s),
                       s == current ? preset_name : slots[s].preset_name,
                       letters_joined(slots_on(*this), " + "));
  keep_status = true;
}

void App::solo_or_mute(std::size_t s, bool solo) {
  bool& chosen = solo ? slot_solo[s] : slot_mute[s];
  bool& other = solo ? slot_mute[s] : slot_solo[s];
  chosen = !chosen;
  // Solo and mute exclude each other within a slot: choosing either clears the other.
  other = false;
  push_audible();
  std::vector<std::size_t> heard_now;
  // Asked of all four slots, since one solo can change whether the other three are heard.
  for (std::size_t i = 0; i < 4; ++i) {
    if (heard(i)) heard_now.push_back(i);
  }
  const char* what = solo ? (chosen ? "is solo" : "is no longer solo")
                          : (chosen ? "is muted" : "is no longer muted");
  status = fmt::format("Slot {} {}{}. Heard now: {}.", letter(s), what, slot_on[s] ? "" : " (it is off)",
                       heard_now.empty() ? std::string("nothing") : letters_joined(heard_now, " + "));
}

void App::layer_edit(LayerEditKind kind, int8_t change) {
  const LayerBox* box = dialog ? std::get_if<LayerBox>(&*dialog) : nullptr;
  if (!box) return;
  const std::size_t s = box->slot;
  if (kind == LayerEditKind::Toggle) {
    toggle_layer(s);
    return;
  }
  if (kind == LayerEditKind::Close) {
    dialog.reset();
    return;
  }
  if (kind == LayerEditKind::None) return;
  // Edits go to a copy that is stored after the switch, so a kind the switch does not know stores
  // the settings unchanged.
  LayerSpec spec = layer_specs[s];
  std::string said;
  // Captures `spec` by reference, so when a channel case calls it, it tells the mask after the
  // change.
  auto listens = [&] {
    if (spec.channels == 0xFFFF) return fmt::format("Slot {} listens to all channels.", letter(s));
    const bool several = std::popcount(spec.channels) > 1;
    return fmt::format("Slot {} listens to channel{} {}.", letter(s), several ? "s" : "",
                       live::channels_label(spec.channels));
  };
  switch (kind) {
    case LayerEditKind::Level: {
      // Held between -40 and +12 dB: a step up from 11.5 stops at 12.
      spec.level_db = std::clamp(spec.level_db + static_cast<float>(change), -40.0f, 12.0f);
      said = fmt::format("Slot {} is at {:+} dB in the mix.", letter(s),
                         static_cast<long>(std::lround(spec.level_db)));
      break;
    }
    case LayerEditKind::Octave: {
      // The sum is an int and is clamped before it is narrowed: 3 plus 1 gives 4 and is brought
      // back to 3.
      spec.octave = static_cast<int8_t>(std::clamp(spec.octave + change, -3, 3));
      const int size = std::abs(spec.octave);
      said = spec.octave == 0 ? fmt::format("Slot {} plays at pitch.", letter(s))
                              : fmt::format("Slot {} plays {} octave{} {}.", letter(s), size,
                                            size == 1 ? "" : "s", spec.octave > 0 ? "up" : "down");
      break;
    }
    case LayerEditKind::Delay: {
      // A step is 5 ms, held between 0 and 250. From 3 ms, one step down stops at 0.
      spec.delay_ms = std::clamp(spec.delay_ms + 5.0f * static_cast<float>(change), 0.0f, 250.0f);
      said = spec.delay_ms == 0.0f
                 ? fmt::format("Slot {} plays without delay.", letter(s))
                 : fmt::format("Slot {} plays everything {} ms later.", letter(s),
                               static_cast<long>(std::lround(spec.delay_ms)));
      break;
    }
    case LayerEditKind::AllChannels:
      spec.channels = 0xFFFF;
      said = listens();
      break;
    case LayerEditKind::Channel: {
      // Only the low four bits of `change` count, so the shift stays within the 16 channels.
      const uint16_t bit = static_cast<uint16_t>(1u << (static_cast<uint8_t>(change) & 0x0F));
      // From all channels, a press picks that one alone; pressing the sole channel returns to all.
      // Pressing 2, 5, 2 and 5 from 0xFFFF gives 0x0004, 0x0024, 0x0020 and 0xFFFF. A mask that
      // was not empty therefore never becomes empty.
      if (spec.channels == 0xFFFF) {
        spec.channels = bit;
      } else if (spec.channels == bit) {
        spec.channels = 0xFFFF;
      } else {
        spec.channels = static_cast<uint16_t>(spec.channels ^ bit);
      }
      said = listens();
      break;
    }
    default: break;
  }
  // Stored before `push_mix`, which reads the settings from this array.
  layer_specs[s] = spec;
  layered = false;
  status = std::move(said);
  push_mix(s);
}

void App::use_room(std::size_t s) {
  if (slot_on[s] && slots_on(*this).size() >= 2) {
    // `push_room` keeps this choice because the slot is on and layering was already under way at
    // the last push.
    room = s;
    push_room();
    status = fmt::format("The layers play in slot {}'s room.", letter(s));
  } else {
    status = fmt::format("Slot {}'s room is used once it is on with another slot.", letter(s));
  }
}

void App::copy_to_slot(std::size_t t) {
  if (t == current) return;
  layered = false;
  // The copy starts with an empty undo list, and the target's old sound and undo entries are
  // dropped.
  slots[t] = Slot{params, preset_params, preset_name, {}};
  // A slot that is off needs no engine yet; `toggle_layer` orders one when it is turned on.
  if (slot_on[t]) start_build_slot(t);
  status = fmt::format("Slot {} copied to {}.", letter(current), letter(t));
}

void App::vacate(std::size_t s) {
  constexpr std::string_view kFallback = "String Section";
  std::span<const BuiltIn> list = built_ins();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].name != kFallback) continue;
    // The preset is found by name but asked for by its position: at index 4 the id is "set:4". If
    // the name is missing or the preset cannot be read, the slot stays as it is.
    Result<live::ResolvedPreset> read = live::resolve_preset(fmt::format("set:{}", i));
    if (!read) return;
    const Params& sound = read->layers.layers.front().params;
    // The edited slot's sound lives in the App's fields, so writing to `slots` would be lost at
    // the next `move_edit`. No build is ordered here and no on flag changes.
    if (s == current) {
      params = sound;
      preset_params = sound;
      preset_name = std::string(kFallback);
      undo.clear();
    } else {
      slots[s] = Slot{sound, sound, std::string(kFallback), {}};
    }
    return;
  }
}

bool App::slot_changed(std::size_t s) const {
  // The edited slot is read from the App's fields, since its entry in `slots` may be older.
  const Params& now = s == current ? params : slots[s].params;
  const Params& was = s == current ? preset_params : slots[s].preset_params;
  for (std::size_t i = 0; i < kParamCount; ++i) {
    if (!(std::abs(now.value(i) - was.value(i)) <= kSameValue)) return true;
  }
  return false;
}

// Stores `params` as they are at the call, so callers must call it before they change the sound.
void App::push_undo() {
  live::push_undo(undo, params);
  // A slider change ends the way back to the slots before a layered preset.
  layout.reset();
}

// ---- builds -----------------------------------------------------------------------------------

void App::start_build_slot(std::size_t place) {
  // One build per place at a time, so at most five run; a request meanwhile folds into one more
  // build with the sound of the moment the running one is in.
  for (const PendingBuild& pending : pending_builds) {
    if (pending.place == place) {
      rebuild_again[place] = true;
      return;
    }
  }
  // Place 4 takes the compared preset's sound, the edited slot the live `params`, and any other
  // slot its stored sound.
  const Params& source = place == 4 ? (compare ? compare->params : params)
                         : place == current ? params
                                            : slots[place].params;
  auto [sender, receiver] = OneShot<BuildResult>::make();
  order_build(BuildOrder{place, source, engine_spec, player->clock->rate}, std::move(sender));
  // This entry marks the place as busy: the loop above and `switch_slot` look for it by `place`.
  pending_builds.push_back({place, std::move(receiver), now()});
}

void App::build_sounding_slots() {
  for (std::size_t s = 0; s < 4; ++s) {
    if (slot_on[s]) start_build_slot(s);
  }
  // The compared preset is rebuilt as well, so both sides of a comparison are built from the same
  // engine settings.
  if (compare) start_build_slot(4);
}

// ---- comparing --------------------------------------------------------------------------------

void App::start_compare(const std::string& id) {
  Result<PresetRead> read = preset_by_id(id);
  // Returns before anything is touched, so a comparison already open goes on.
  if (!read) {
    preset_unreadable(id, read.error());
    return;
  }
  Compare next;
  next.params = std::move(read->params);
  next.name = std::move(read->name);
  // A snapshot of the sound at the start. `compare_set` blends from it and not from the live
  // sliders, so moving back and forth does not add up.
  next.yours = params;
  next.your_name = preset_name;
  next.layered = read->layered;
  // Read from the comparison being replaced, so picking another preset while hearing the other
  // side stays on that side.
  next.hearing_other = compare && compare->hearing_other;
  std::vector<std::string_view> shown;
  for (const live::SliderGroup& group : live::compare_panels(next.yours, next.params)) {
    for (ParamId id : group.sliders) {
      const std::string_view name = kParamTable[id.row].name;
      shown.push_back(name);
      if (slider_differs(next.yours, next.params, id)) {
        next.differing.emplace_back(std::string(group.name), std::string(name));
      }
    }
  }
  // Looks through the sliders that no panel shows and stops at the first that differs, as only a
  // yes or no is kept.
  for (std::size_t i = 0; i < kParamCount && !next.hidden_differ; ++i) {
    const std::string_view name = kParamTable[i].name;
    if (std::find(shown.begin(), shown.end(), name) != shown.end()) continue;
    next.hidden_differ = slider_differs(next.yours, next.params, ParamId{i});
  }
  // Must be in place before the build is ordered: `start_build_slot` reads place 4's sound from
  // `compare`.
  compare = std::move(next);
  start_build_slot(4);
  dialog = CompareBox{};
  const std::size_t n = compare->differing.size() + (compare->hidden_differ ? 1 : 0);
  status = fmt::format("Comparing with {}: {} slider{} differ{}. Tab switches between the two.",
                       compare->name, n, n == 1 ? "" : "s", n == 1 ? "s" : "");
}

void App::compare_hear(bool theirs) {
  if (!compare) return;
  // Set before `push_audible`, which works out the five mutes from it. Switching sides changes
  // only mutes and orders no build.
  compare->hearing_other = theirs;
  push_audible();
  status = theirs ? fmt::format("Hearing {}. Tab goes back to yours.", compare->name)
                  : fmt::format("Hearing yours. Tab switches to {}.", compare->name);
}

void App::compare_set(std::string_view slider, double position) {
  if (!compare) return;
  const ParamId id = live::slider_id(slider);
  const double t = std::clamp(position, 0.0, 1.0);
  // One undo entry covers everything taken during a comparison, so a single Undo takes it all
  // back.
  if (!compare->taken) {
    push_undo();
    compare->taken = true;
  }
  // One curve on either side is enough; the side without one counts as eight bars of 0.
  const bool curved = compare->yours.curve(id) || compare->params.curve(id);
  if (curved) {
    const CurveBars yours = bars_or_flat(compare->yours, id);
    const CurveBars theirs = bars_or_flat(compare->params, id);
    CurveBars blend = theirs;
    // At 1 the other preset's bars are used as they are, free of rounding. Between the ends each
    // bar is mixed: 2 and 6 at 0.25 give 3.
    if (t != 1.0) {
      for (std::size_t k = 0; k < kCurveBars; ++k) blend[k] = yours[k] + (theirs[k] - yours[k]) * t;
    }
    (void)params.set_curve(id, blend);  // a blend the sound refuses leaves the curve as it was
  }
  const double yours = compare->yours.value(id);
  const double theirs = compare->params.value(id);
  // At the ends the stored value is set directly, so 0 and 1 give back exactly one side's value.
  // In between, 40 and 80 at 0.5 ask for 60.
  if (t > 0.0 && t < 1.0) {
    live::set_knob_to(params, id, yours + (theirs - yours) * t, false);
  } else {
    (void)params.set(id, t == 0.0 ? yours : theirs);
  }
  rebuild_at = now() + kRebuildAfter;
}

void App::end_compare() {
  if (!compare) return;
  // Taken out so the name and `taken` outlive the reset. `compare` must be empty before
  // `push_audible`, or slots silenced for the other preset would stay silent.
  Compare ended = std::move(*compare);
  compare.reset();
  player->layers([](LayerMix& mix) { mix.retire(4, true); });
  push_audible();
  // Another box may have opened over the comparison; only the comparison's own is closed.
  if (dialog && std::holds_alternative<CompareBox>(*dialog)) dialog.reset();
  status = ended.taken
               ? fmt::format("The sliders taken from {} are kept. Undo takes them back.", ended.name)
               : fmt::format("The comparison with {} is closed.", ended.name);
}

}  // namespace melvark
