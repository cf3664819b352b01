// The window application's answers to what the composing program asks over OSC: the preset list
// and preset choices, MIDI channels for the layers, the band's room, part renders, and videos.
// The tick takes at most one ask of each kind per frame; every ask is answered, refusals too.
//
// Index
//   take_*_ask       one ask from its queue of the OSC link
//   render_answer    starts a part render, or answers "busy" / "error"
//   channels_answer  channels for the layers, adding and removing slots
//   space_answer     the Space choice in every slot
//   preset_answer    the preset list, or a preset for the program or one channel's layers
//   video_answer     a make-video ask to open_video (app_video.cpp), or a cancellation
//
// Answers that replace edited sounds keep them on the Undo lists and say so: a remote program
// must not throw away the user's unsaved work without a trace.
#include <algorithm>
#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "melvark-core/render/selections.h"
#include "melvark-core/formats/utf8.h"
#include "melvark/window/app.h"
#include "melvark/live/osc_replies.h"
#include "melvark/window/settings.h"
#include "melvark/window/window_presets.h"

namespace melvark {
namespace {

// Said after an answer that replaced unsaved edits.
constexpr std::string_view kUndoNote = " Undo brings back the edits it replaced.";

// The answer goes to the address that came with the ask, as one encoded OSC message from a fresh
// socket, so it needs nothing from the `osc` link that the ask arrived on.
void reply(const UdpAddress& to, std::string_view address, std::span<const osc::Arg> args) {
  send_from_fresh_socket(osc::encode(address, args), to);
}

// Slot 0 is A and slot 3 is D, in the texts for the status line and the asker.
char letter(std::size_t slot) { return static_cast<char>('A' + slot); }

// The oldest entry goes when an undo list is longer.
constexpr std::size_t kUndoEntries = 50;

// Call this before the slot's sound is overwritten, since it stores `params` as they stand. It
// suits only slots other than the current one, whose live sound and Undo list are the App's own
// `params` and `undo`, kept by `push_undo`. The 51st entry pushes out the first.
void push_slot_undo(Slot& slot) {
  slot.undo.push_back(slot.params);
  if (slot.undo.size() > kUndoEntries) slot.undo.erase(slot.undo.begin());
}

}  // namespace

// ---- taking asks ------------------------------------------------------------------------------

void App::take_video_ask() {
  // Without an OSC link there is no queue to read. The other take functions start with the same
  // test.
  if (!osc) return;
  if (std::optional<VideoAsk> ask = osc->asks().video.take()) video_answer(*ask);
}

void App::take_render_ask() {
  if (!osc) return;
  if (std::optional<RenderAsk> ask = osc->asks().render.take()) render_answer(*ask);
}

void App::take_channels_ask() {
  if (!osc) return;
  if (std::optional<ChannelsAsk> ask = osc->asks().channels.take()) channels_answer(*ask);
}

void App::take_space_ask() {
  if (!osc) return;
  if (std::optional<SpaceAsk> ask = osc->asks().space.take()) space_answer(*ask);
}

void App::take_preset_ask() {
  if (!osc) return;
  if (std::optional<PresetAsk> ask = osc->asks().preset.take()) preset_answer(*ask);
}

// ---- videos -----------------------------------------------------------------------------------

void App::video_answer(const VideoAsk& ask) {
  // A cancellation stops the running video, whose end sends "cancelled"; with none it does nothing.
  if (ask.cancel) {
    if (video) video->progress().cancel.store(true);
    return;
  }
  open_video(request_from_osc(ask.args, ask.reply, video_seams));
}

// ---- part renders -----------------------------------------------------------------------------

void App::render_answer(const RenderAsk& ask) {
  // The same flag is set below and handed to `part_render.start`, so an ask that comes while it is
  // set is refused before any state is touched.
  if (part_render_busy->load()) {
    ask.answer("busy", "Corvane is rendering another part.");
    return;
  }
  HeardLayers heard = heard_layers();
  // Tested before the status and the busy flag change, so a refusal here leaves both as they were.
  if (heard.layers.empty()) {
    ask.answer("error", "Nothing is heard in Corvane: every layer is muted.");
    return;
  }
  status = fmt::format("Rendering {} for Tarquel.",
                       lossy_utf8(std::filesystem::path(ask.midi).filename().string()));
  // An ask without a rate of its own is rendered at the rate of the player's clock.
  const double rate = ask.rate ? *ask.rate : player->clock->rate;
  // Set before the start, so that no moment exists in which the render has begun and the flag
  // still reads free.
  part_render_busy->store(true);
  // The closure holds its own copy of `builder_` and not `this`, so the render can build engines
  // without reaching into the App.
  LayerBuild build = [builder = builder_](const Params& p, const EngineSpec& spec, double at_rate) {
    return builder->build_now(p, spec, at_rate);
  };
  part_render.start(PartOrder{ask, std::move(heard), touch, engine_spec, rate}, std::move(build),
                    part_render_busy);
}

// ---- channels ---------------------------------------------------------------------------------

void App::channels_answer(const ChannelsAsk& ask) {
  const std::vector<int64_t>& asked = ask.channels;
  // Refusals and successes share one address and one text argument. The asker can tell them apart
  // only by the words, and each refusal begins with "Nothing changed".
  auto answer = [&](const std::string& text) {
    const osc::Arg args[] = {osc::Arg::text(text)};
    reply(ask.reply, "/mk/channels_set", args);
  };
  // The mask below relies on this range: 17 would give 1 << 16, which 16 bits cut to 0, a layer
  // that hears no channel. `all_of` is true for an empty list, so emptiness is tested separately.
  const bool in_range = std::all_of(asked.begin(), asked.end(), [](int64_t c) { return c >= 0 && c <= 16; });
  if (asked.empty() || !in_range) {
    answer(fmt::format(
        "Nothing changed: the channels asked for ([{}]) are not one to {} channels, each 1 to 16 (0: all).",
        fmt::join(asked, ", "), 4));
    return;
  }
  // With at most four channels, the search for a free slot further down finds one: it runs only
  // when fewer slots are on than channels were asked for.
  if (asked.size() > 4) {
    answer(fmt::format("Nothing changed: Corvane has {} slots, and {} channels were asked for.", 4, asked.size()));
    return;
  }

  // Channels go to the sounding slots in slot order, not by letter. With A and C on and channels
  // 1, 2, 3 asked for, A gets 1, C gets 2, and B, the first free slot, is added for 3.
  std::vector<std::size_t> on;
  for (std::size_t s = 0; s < 4; ++s) {
    if (slot_on[s]) on.push_back(s);
  }
  std::vector<std::string> items;
  bool replaced_edits = false;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const int64_t c = asked[i];
    const std::string channel = c == 0 ? std::string("all channels") : fmt::format("channel {}", c);
    // Bit c - 1 stands for channel c: channel 1 gives 0x0001, channel 10 gives 0x0200, and 0 sets
    // all sixteen bits.
    const uint16_t mask = c == 0 ? uint16_t{0xFFFF} : static_cast<uint16_t>(1u << (c - 1));
    std::size_t s = 0;
    if (i < on.size()) {
      s = on[i];
      items.push_back(fmt::format("layer {} (slot {}, {}) on {}", i + 1, letter(s),
                                  s == current ? preset_name : slots[s].preset_name, channel));
    } else {
      s = static_cast<std::size_t>(std::find(slot_on.begin(), slot_on.end(), false) - slot_on.begin());
      const std::size_t source = on.front();
      // The current slot's sound lives in the App's own members, so its entry in `slots` is not
      // the one to copy. The copy is taken by value before anything is written, and its Undo list
      // is not used.
      const Slot copied = source == current ? Slot{params, preset_params, preset_name, {}} : slots[source];
      // A slot taken for a new layer may hold edits of its own: they stay on its Undo list.
      const bool had_edits = slot_changed(s);
      replaced_edits = replaced_edits || had_edits;
      if (s == current) {
        // Without edits the list is emptied, because its entries belong to the sound that is being
        // replaced. The branch for other slots does the same by leaving `kept` empty.
        if (had_edits) {
          push_undo();
        } else {
          undo.clear();
        }
        params = copied.params;
        preset_params = copied.preset_params;
        preset_name = copied.preset_name;
      } else {
        std::vector<Params> kept;
        if (had_edits) {
          push_slot_undo(slots[s]);
          // The list must be moved out first: the assignment below replaces the whole slot, its
          // Undo list included.
          kept = std::move(slots[s].undo);
        }
        slots[s] = Slot{copied.params, copied.preset_params, copied.preset_name, std::move(kept)};
      }
      // The new layer takes over all of the source's layer settings; only the channels are then
      // overwritten, after this branch.
      layer_specs[s] = layer_specs[source];
      slot_on[s] = true;
      start_build_slot(s);
      sync_layers();
      // `on` and `slot_on` grow together, so the next search skips this slot and the loop after
      // this one counts it among the layers.
      on.push_back(s);
      items.push_back(fmt::format("layer {} (slot {}, added: {}, as slot {}) on {}", i + 1, letter(s),
                                  copied.preset_name, letter(source), channel));
      // Marks the slot as added by an ask and remembers the channels it was given. Slots that were
      // already on get no such mark.
      osc_channels[s] = mask;
    }
    layer_specs[s].channels = mask;
    // The function passed to the player captures this copy and the slot number by value, so it
    // does not refer to the App's `layer_specs`.
    const LayerSpec spec = layer_specs[s];
    player->layers([s, spec](LayerMix& mix) { mix.mix(s, spec); });
  }
  // Layers beyond the asked ones are turned off only if an ask added them and their channels are
  // still those given then. If {1, 2} added B on channel 2, then {1} turns B off; had B's mask
  // changed since, it would stay on, as does a slot that was on before any ask.
  for (std::size_t k = asked.size(); k < on.size(); ++k) {
    const std::size_t s = on[k];
    if (osc_channels[s] && *osc_channels[s] == layer_specs[s].channels) {
      slot_on[s] = false;
      sync_layers();
      osc_channels[s].reset();
      items.push_back(fmt::format("slot {} (added before by Tarquel) turned off", letter(s)));
    }
  }
  layered = false;

  std::string joined = fmt::format("{}", fmt::join(items, "; "));
  // The first item begins with "layer 1", since at least one channel was asked for. Dropping its
  // first letter and writing "L" makes the list a sentence.
  const std::string text = fmt::format("L{}.", joined.substr(1));
  status = fmt::format("Tarquel set the channels: {}", text);
  // The note goes only to the window's status line; the asker gets the text without it.
  if (replaced_edits) status += kUndoNote;
  keep_status = true;
  answer(text);
}

// ---- space ------------------------------------------------------------------------------------

void App::space_answer(const SpaceAsk& ask) {
  const Selector& spaces = selections::space();
  // The result points into the selector's own list, which lets `in_force` below compare choices by
  // address.
  const Selection* choice = spaces.find(ask.name);
  if (!choice) {
    std::vector<std::string_view> names;
    for (const Selection& s : spaces.choices) names.push_back(s.name);
    const osc::Arg args[] = {
        osc::Arg::text(ask.name),
        osc::Arg::text(fmt::format("Corvane has no space called \"{}\"; its spaces: {}.", ask.name,
                                   fmt::join(names, ", ")))};
    reply(ask.reply, "/mk/space_error", args);
    return;
  }
  auto in_force = [&](const Params& p) { return spaces.current(p) == choice; };
  // When each sound already has this room, nothing is pushed to Undo or rebuilt, yet the ask is
  // still answered with "/mk/space_set". Repeating an ask therefore costs the user no Undo
  // entries.
  bool everywhere = in_force(params) && in_force(preset_params);
  for (const Slot& slot : slots) everywhere = everywhere && in_force(slot.params) && in_force(slot.preset_params);
  if (!everywhere) {
    // The room replaces slider values the user may have set: each slot keeps them on its Undo list.
    if (!in_force(params)) push_undo();
    spaces.apply(*choice, params);
    // The preset side gets the room as well, so that a sound and the preset it is compared with
    // agree on it.
    spaces.apply(*choice, preset_params);
    for (std::size_t s = 0; s < 4; ++s) {
      if (s != current && !in_force(slots[s].params)) push_slot_undo(slots[s]);
      // This includes the current slot's stored entry, though its live sound is in `params`. Left
      // out, it would keep `everywhere` false, and each repeated ask would rebuild again.
      spaces.apply(*choice, slots[s].params);
      spaces.apply(*choice, slots[s].preset_params);
    }
    // The builds start right here, so a rebuild still waiting for its time is dropped.
    rebuild_at.reset();
    build_sounding_slots();
    status = fmt::format("Tarquel set the band's room: {}. Undo takes it back.", choice->name);
    keep_status = true;
  }
  const osc::Arg args[] = {osc::Arg::text(std::string(choice->name))};
  reply(ask.reply, "/mk/space_set", args);
}

// ---- presets ----------------------------------------------------------------------------------

void App::preset_answer(const PresetAsk& ask) {
  std::vector<std::size_t> targets;
  // Channel 0 means the whole program. Any other channel picks the sounding slots whose mask has
  // its bit, so channel 3 tests bit 2, and a layer on all channels is always among them.
  if (ask.channel == 0) {
    targets.push_back(current);
  } else {
    for (std::size_t s = 0; s < 4; ++s) {
      if (slot_on[s] && (layer_specs[s].channels >> (ask.channel - 1)) & 1u) targets.push_back(s);
    }
  }
  auto name_of = [&](std::size_t s) -> const std::string& { return s == current ? preset_name : slots[s].preset_name; };
  auto error = [&](const std::string& asked, const std::string& message) {
    const osc::Arg args[] = {osc::Arg::text(asked), osc::Arg::text(message)};
    reply(ask.reply, "/mk/preset_error", args);
  };

  if (!ask.name) {
    std::string current_id;
    if (!targets.empty()) {
      const std::size_t t = targets.front();
      // Presets can share a name, so the id remembered from the last choice is preferred while its
      // name still fits. Otherwise the first entry of that name in the list order is taken.
      if (t == current && listed && listed->second == name_of(t)) {
        current_id = listed->first;
      } else {
        for (const live::PresetEntry& entry : live::preset_order(home)) {
          if (entry.name == name_of(t)) {
            current_id = entry.id;
            break;
          }
        }
      }
      // The id stays empty when no layer listens on the channel or no listed preset has the slot's
      // name.
      if (!current_id.empty()) current_id = live::kept_preset_id(current_id);
    }
    // The same tests decide below whether a choice is refused as "unsaved", so this flag tells the
    // asker in advance whether it would need `force`.
    bool changed_now = false;
    if (ask.channel == 0) {
      changed_now = unsaved();
    } else {
      changed_now = std::any_of(targets.begin(), targets.end(), [&](std::size_t s) { return slot_changed(s); });
    }
    // The reply is flat: the present id and the changed flag, then id, name and family for each
    // preset. Five presets make 2 + 3 * 5 = 17 arguments.
    std::vector<osc::Arg> args = {osc::Arg::text(current_id), osc::Arg::integer(changed_now ? 1 : 0)};
    for (const live::PianoPreset& piano : live::piano_presets()) {
      args.push_back(osc::Arg::text(piano.id));
      args.push_back(osc::Arg::text(piano.name));
      args.push_back(osc::Arg::text(std::string(live::kPianoFamily)));
    }
    for (const BuiltIn& b : built_ins()) {
      // Presets with several layers are left out for a single channel, because choosing one there
      // is refused below. One that cannot be read stays in the list.
      if (ask.channel != 0) {
        Result<PresetLayers> read = preset_layers(b.text, b.name, "default");
        if (read && read->layered) continue;
      }
      args.push_back(osc::Arg::text("set:" + b.name));
      args.push_back(osc::Arg::text(b.name));
      args.push_back(osc::Arg::text(b.family));
    }
    for (const std::filesystem::path& path : live::preset_files(home)) {
      if (ask.channel != 0 && live::layers_in(path)) continue;
      args.push_back(osc::Arg::text(lossy_utf8("file:" + path.string())));
      args.push_back(osc::Arg::text(lossy_utf8(path.stem().string())));
      args.push_back(osc::Arg::text("Your presets"));
    }
    reply(ask.reply, "/mk/presets_list", args);
    return;
  }

  const std::string& asked = *ask.name;
  const std::optional<std::string> kept = live::list_preset_id(asked);
  if (!kept) {
    error(asked, fmt::format("Corvane has no preset {}.", live::preset_name_of(asked)));
    return;
  }
  // The preset is read in full before any slot is touched, so one that fails to load leaves the
  // present sound alone.
  Result<live::ResolvedPreset> chosen = live::resolve_preset(*kept);
  if (!chosen) {
    const std::string name = live::preset_name_of(*kept);
    std::fprintf(stderr, "%s\n", fmt::format("preset {}: {}", name, chosen.error()).c_str());
    error(asked, live::preset_refused(name, chosen.error()));
    return;
  }
  // Both references point into `chosen`, which lives to the end of this function. The first layer
  // is the whole sound when the preset is not layered, the only case in which `put` runs.
  const Params& sound = chosen->layers.layers.front().params;
  const std::string& name = chosen->name;

  // Puts the chosen sound into a slot; edits it held stay on its Undo list.
  bool replaced_edits = false;
  auto put = [&](std::size_t s) {
    // Asked before the slot is overwritten; afterwards the edits could no longer be detected.
    const bool had_edits = slot_changed(s);
    replaced_edits = replaced_edits || had_edits;
    if (s == current) {
      if (had_edits) push_undo();
      params = sound;
      preset_params = sound;
      preset_name = name;
      // `listed` describes the current slot only, so a choice for another slot leaves it alone.
      listed = std::pair(*kept, name);
    } else {
      std::vector<Params> kept_undo;
      if (had_edits) {
        push_slot_undo(slots[s]);
        kept_undo = std::move(slots[s].undo);
      }
      slots[s] = Slot{sound, sound, name, std::move(kept_undo)};
    }
    start_build_slot(s);
  };

  if (ask.channel != 0) {
    if (chosen->layers.layered) {
      error(asked, fmt::format("{} has several layers: it is for the whole program, not one layer.", name));
      return;
    }
    if (targets.empty()) {
      error(asked, fmt::format("No layer of Corvane listens on channel {}.", ask.channel));
      return;
    }
    // All targets are checked before the first is written: one edited layer refuses the choice for
    // the whole channel, so it is never half applied.
    const bool changes = std::any_of(targets.begin(), targets.end(), [&](std::size_t s) { return slot_changed(s); });
    if (!ask.force && changes) {
      // The message is this bare word and not a sentence. The same ask with `force` set passes
      // this test.
      error(asked, "unsaved");
      return;
    }
    std::vector<char> letters;
    for (std::size_t s : targets) {
      put(s);
      letters.push_back(letter(s));
    }
    layered = false;
    status = fmt::format("Tarquel chose {} for channel {} (slot {}).", name, ask.channel, fmt::join(letters, ", "));
  } else {
    if (!ask.force && unsaved()) {
      error(asked, "unsaved");
      return;
    }
    if (chosen->layers.layered) {
      // `unsaved` has to be read before `load_layers` replaces the sounds it looks at.
      replaced_edits = unsaved();
      if (replaced_edits) push_undo();
      load_layers(chosen->layers.layers, name);
      listed = std::pair(*kept, name);
    } else {
      put(current);
      layered = false;
    }
    // Only a choice for the whole program is written to the settings; one for a single channel is
    // not.
    if (settings) live::keep_setting(*settings, "preset", live::kept_preset_id(*kept));
    status = fmt::format("Tarquel chose the preset {}.", name);
  }
  if (replaced_edits) status += kUndoNote;
  keep_status = true;
  // The id goes back exactly as it was asked for, with the name it resolved to, so the asker can
  // match the answer to its ask.
  const osc::Arg args[] = {osc::Arg::text(asked), osc::Arg::text(name), osc::Arg::integer(ask.channel)};
  reply(ask.reply, "/mk/preset_set", args);
}

}  // namespace melvark
