// The window's presets without the application object: preset ids and their names, the rows and
// order of the preset list, resolving an id, stepping and the typed-letter jump, the saved-file
// names, what a saved preset file holds, saving and deleting own presets, and reading the text a
// plug-in host kept. The application calls these with its own state; nothing here holds any.
//
// Preset ids, as the window holds them ("list ids"):
//   "builtin:" + name     a core piano preset
//   "set:" + index        the built-in preset at that place of `built_ins()`, from 0
//   "file:" + path        a preset file (an id without these prefixes, or a "set:" id whose
//                         index does not read or is past the end, is a path as a whole)
// The settings file and the remote control carry "kept ids", in which a built-in is named by its
// name ("set:String Section"), so the choice survives a change of the built-ins' order.
//
// Own presets are the files "*.json" (extension in lower case) of the folder "presets" in the user
// folder, in byte order of their paths; deleted ones go to its folder "deleted".
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "melvark-core/formats/json.h"
#include "melvark-core/base/params.h"
#include "melvark-core/result.h"
#include "melvark-core/stream/layers.h"
#include "melvark/live/midi_in.h"
#include "melvark/presets.h"

namespace melvark::live {

// ---- Ids and names

// The list id of a kept id, or none: "builtin:" + the name of a core piano preset is itself
// (another "builtin:" id gives none); "set:" + name gives "set:" + the
// index of the first built-in of exactly that name (none without one); any other id is itself
// when its path (after "file:", or the whole id) names an existing entry that is neither a folder
// nor a symbolic link, else none. Reads the file system for file ids.
std::optional<std::string> list_preset_id(std::string_view kept_id);

// The kept id of a list id: "set:" with a valid index becomes "set:" + that built-in's name;
// every other id is returned unchanged.
std::string kept_preset_id(std::string_view list_id);

// The name shown for an id: "builtin:default" is "Session Player", another "builtin:" id its
// text after the prefix; "set:" with a valid index the built-in's name, with another index the
// text after "set:"; anything else the stem of its path, bytes that are not UTF-8 replaced by
// U+FFFD (empty when the path has no file name).
std::string preset_name_of(std::string_view id);

// ---- Own presets and the list

// "presets" in the user folder, and "deleted" in that.
std::filesystem::path own_presets_folder(const std::filesystem::path& user_folder);
std::filesystem::path deleted_presets_folder(const std::filesystem::path& user_folder);

// The own preset files: entries of the own presets folder whose extension is exactly "json" (a
// name that starts with its only dot has none), sorted by the bytes of their paths. A folder
// that cannot be listed gives none; sub-folders are not searched.
std::vector<std::filesystem::path> preset_files(const std::filesystem::path& user_folder);

// The number of elements of the top-level "layers" array of a preset file, or none when it
// cannot be read or parsed or holds no such array.
std::optional<std::size_t> layers_in(const std::filesystem::path& path);

// The core piano presets as the window offers them, ahead of the built-ins, in their listing
// order: ("builtin:" + name, display name, description), all of the family "Piano".
inline constexpr std::string_view kPianoFamily = "Piano";
struct PianoPreset {
  std::string id;
  std::string name;
  std::string description;
};
std::vector<PianoPreset> piano_presets();

// One row of a list box: its key and the text shown. Rows whose key begins with "heading:" are
// headings, whatever their text says.
struct ListRow {
  std::string key;
  std::string text;
  bool operator==(const ListRow&) const = default;
};
bool is_heading(std::string_view key);

// The preset list: the piano presets under the heading ("heading:Piano", "Piano") as
// ("builtin:" + name, "{display name}\t{description}"), then the built-ins ("set:{}" with their
// index, "{name}\t{description}") each family under a heading row ("heading:" + family, the
// family), then, when there are own
// presets, the heading ("heading:saved", "Your presets") and one row per own preset ("file:" +
// path, "{stem}\tYour saved preset." or "{stem}\tYour saved preset, {} layers.").
std::vector<ListRow> preset_items(const std::filesystem::path& user_folder);

// A preset in list order: its list id and its name.
struct PresetEntry {
  std::string id;
  std::string name;
  bool operator==(const PresetEntry&) const = default;
};
// Every piano preset ("builtin:" + name, display name), every built-in ("set:" + index, name),
// then every own preset ("file:" + path, stem).
std::vector<PresetEntry> preset_order(const std::filesystem::path& user_folder);

// The row the preset list opens on: the first non-heading row whose text before its tab equals
// `name`, else the first non-heading row (0 when there is none).
std::size_t row_of_preset(std::span<const ListRow> rows, std::string_view name);

// The selection after typing `typed` in an open list: the first row after `selection` (wrapping
// round, ending on the selection itself) that is no heading and whose text, less any leading
// "(•) " and then "( ) " marks, begins with `typed` (both lower-cased). `selection` when none
// does.
std::size_t letter_jump(std::span<const ListRow> rows, std::size_t selection, char32_t typed);

// The preset one step forward or back from the edited sound's. The edited sound is found by the
// opened preset's id when `opened` is set and its name equals `edited_name`, else (or when that
// id is not in `order`) by the first entry named `edited_name`. Found: the neighbour, none past
// either end. Not found: forward gives the first entry, back the last; none for an empty order.
std::optional<std::string> preset_step(std::span<const PresetEntry> order,
                                       const std::optional<PresetEntry>& opened,
                                       std::string_view edited_name, bool forward);

// An id read into its layers and display name: "builtin:" through `player_preset` (one layer,
// not layered), "set:" + index through `preset_layers` of the built-in's text (labelled by its
// name), anything else through `load_preset_layers`; all with the base "default". Errors are the
// readers' own texts.
// The status line for a preset that could not be opened, from the reader's error: "Can't open
// the preset “{name}”: " and what is wrong in words ("the value of str_vibrato, -5, is outside 0
// to 2."), or "the file is damaged or was made by another version of Corvane." when the error
// says nothing a musician could act on.
std::string preset_refused(std::string_view name, std::string_view error);

struct ResolvedPreset {
  PresetLayers layers;
  std::string name;
};
Result<ResolvedPreset> resolve_preset(std::string_view id);

// ---- What a saved preset file holds

// One slot that is on, as the window saves it.
struct SavedSlot {
  std::size_t slot = 0;  // 0..3 for A..D
  LayerSpec spec;
  Params params;
};

// The layer object of a slot: "base", "channels" ("all" for every channel, else the channel
// numbers 1..16 ascending), "curves" when there are any, "delay" and "level" (the 32-bit values
// widened), "octave", "params" (all of them) and "slot" (its letter). The plug-in's state writer
// makes its layers with it too.
Json layer_json(std::size_t slot, const LayerSpec& spec, const Params& params);

// A layered preset of the slots that are on, in slot order: "base", "layers" and "room" (the
// letter of `room_slot`).
Json layered_json(std::span<const SavedSlot> slots, std::size_t room_slot);

// ---- Saving and deleting

// The file stem for a preset name, kept valid on Windows too so that presets can be shared:
// control characters (U+0000..U+001F, U+007F..U+009F) and \ / : * ? " < > | dropped, trailing
// dots and spaces removed, white space trimmed at both ends, and " preset" appended to a device
// name (CON, PRN, AUX, NUL, COM0..COM9, LPT0..LPT9 in any case).
std::string preset_file_name(std::string_view name);

// The name typed into the save box, trimmed of white space at both ends, or the status line that
// refuses it (the box stays open): "Type a name for the preset first." for an empty name; "Give
// the preset a name of 1–100 characters with a letter or a number in it." for one of more than
// 100 characters or one without a letter or digit.
Result<std::string> preset_name_typed(std::string_view typed);

// The first own preset whose stem equals `stem` with both lower-cased, or none.
std::optional<std::filesystem::path> own_preset_named(const std::filesystem::path& user_folder,
                                                      std::string_view stem);

// Saves a preset text as "{preset_file_name(name)}.json" in the own presets folder (created
// when missing) and gives the written file's path. `replaced` is the own preset being
// overwritten, when the user confirmed it (`own_preset_named`); it may differ from the new file in
// the case of its name. The text goes to a part file that is then renamed over the target, and
// the replaced file is removed only once the new one is in place, so a failed write keeps the
// old preset whole and leaves no part file. Error: the status line "The preset could not be
// saved: {}." with the system's text.
Result<std::filesystem::path> save_preset_file(
    const std::filesystem::path& user_folder, std::string_view name, std::string_view text,
    const std::optional<std::filesystem::path>& replaced);

// The status line after a save: "Preset saved: {}." for one sound, "Preset saved: {} (layers {}
// and {})." for a layered one, given the letters of the saved slots.
std::string saved_message(std::string_view name, std::span<const std::size_t> saved_slots);

// Moves an own preset file into the deleted-presets folder (created when missing) as
// "{name}.json", or "{name}_2.json", "{name}_3.json" … when that is taken; an earlier deleted
// file is never replaced. Gives the file's new path, or the status line "The preset {} could not
// be deleted: {}.". On a failure the file stays where it was.
Result<std::filesystem::path> delete_preset_file(const std::filesystem::path& user_folder,
                                                 const std::filesystem::path& path,
                                                 std::string_view name);

// "Preset deleted: {}."
std::string deleted_message(std::string_view name);

// ---- The plug-in host's kept text

// What a host's kept text restores: the layers of a layered preset (read under the label "piano
// kept by the host", base "default") and the volume, dynamic range, velocity curve and sliders
// level kept beside them, each its default when missing or unusable.
struct HostText {
  PresetLayers layers;
  float volume_db = 0.0f;     // -18..18
  double dynamics_db = 18.0;  // 0 for the instrument's own range, else 6..60
  Touch touch;
  int sliders = 3;  // 1 Hidden, 2 Mix & touch, 3 All
};
// Errors are the layered preset reader's text; nothing else fails.
Result<HostText> read_host_text(std::string_view text);

// ---- Text helpers the messages need

// `text` without its trailing full stops, for an error placed inside a sentence.
std::string without_full_stops(std::string_view text);

// 'A'..'D' for slots 0..3.
char slot_letter(std::size_t slot);

}  // namespace melvark::live
