/*
 * Finds, lists, opens, saves and deletes presets by text ids that start with "builtin:", "set:" or
 * "file:"; an id with none of these prefixes is taken as a path. A "set:" id has two forms, an
 * index into `built_ins()` for lists and a name for keeping, and `list_preset_id` and
 * `kept_preset_id` convert between them. The user's files are read from the folder on each call,
 * so rows and stepping order follow what is on disk. Saving writes the new file before the old one
 * goes, and deleting moves the file into a subfolder. No state is held between calls.
 */
#include "melvark/window/window_presets.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <regex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "melvark-core/formats/utf8.h"
#include "melvark-core/platform/fileio.h"
#include "melvark-core/platform/paths.h"
#include "melvark-core/platform/replace.h"
#include "melvark/files.h"
#include "melvark/window/help_rows.h"

namespace melvark::live {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBuiltinPrefix = "builtin:";
constexpr std::string_view kSetPrefix = "set:";
constexpr std::string_view kFilePrefix = "file:";
// Handed to the preset readers as the base and written as "base" by `layered_json`, so saved files
// name the same base that built-in and host texts are read with.
constexpr std::string_view kBase = "default";

// Preset files are a few kilobytes; the same cap as the preset reader's keeps a device or a huge
// file from being read whole just to count its layers.
constexpr std::size_t kMaxPresetBytes = std::size_t{16} << 20;

// The longest preset name the save box takes, in characters.
constexpr std::size_t kMaxNameChars = 100;

// ---- UTF-8

std::span<const char32_t> trimmed(std::span<const char32_t> cps) {
  // Both loops stop where the ends meet, so text of white space alone gives an empty span. The
  // result points into the caller's characters, which must outlive it.
  std::size_t from = 0, to = cps.size();
  while (from < to && white_space(cps[from])) ++from;
  while (to > from && white_space(cps[to - 1])) --to;
  return cps.subspan(from, to - from);
}

// ---- Ids

// An unsigned decimal: an optional "+", then only digits, at least one, no overflow.
std::optional<uint64_t> parse_index(std::string_view text) {
  // One plus sign goes at most: "+7" gives 7, while "++7" fails the digit check and "+" alone is
  // refused as empty.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still be too large: 18446744073709551616, one past the 64-bit maximum, sets
  // `ec` and is refused rather than wrapped.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The built-in a "set:" id names by a valid index, or null.
const BuiltIn* built_in_of(std::string_view id) {
  // Null covers three cases: another kind of id, text after the prefix that is no number, and an
  // index at or past the end of the list. Callers use it to tell an index from a name.
  if (!id.starts_with(kSetPrefix)) return nullptr;
  const std::optional<uint64_t> index = parse_index(id.substr(kSetPrefix.size()));
  const std::span<const BuiltIn> list = built_ins();
  if (!index || *index >= list.size()) return nullptr;
  return &list[static_cast<std::size_t>(*index)];
}

// The path an id names as a file: the text after "file:", or the whole id.
std::string_view path_of(std::string_view id) {
  return id.starts_with(kFilePrefix) ? id.substr(kFilePrefix.size()) : id;
}

// The file name less its last extension (a name that starts with its only dot keeps it), as
// text; empty when the path has no file name.
std::string stem_text(const fs::path& path) {
  // The stem goes through `lossy_utf8` because a file name need not be valid UTF-8, while the rows
  // and messages built from it are text.
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return {};
  return lossy_utf8(platform::text_of(name.stem()));
}

// ---- Files

std::string system_text(const std::error_code& ec) { return ec.message(); }

}  // namespace

// Turns a kept id into the form the list uses, or nothing when the preset it names is gone. For
// "set:" the name is looked up and replaced by its present index, so a kept id still finds its
// preset after the built-ins change order.
std::optional<std::string> list_preset_id(std::string_view kept_id) {
  if (kept_id.starts_with(kBuiltinPrefix)) {
    const std::string_view name = kept_id.substr(kBuiltinPrefix.size());
    for (const params::PresetInfo& info : params::presets())
      if (info.name == name) return std::string(kept_id);
    return std::nullopt;
  }
  if (kept_id.starts_with(kSetPrefix)) {
    const std::string_view name = kept_id.substr(kSetPrefix.size());
    const std::span<const BuiltIn> list = built_ins();
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i].name == name) return fmt::format("set:{}", i);
    return std::nullopt;
  }
  std::error_code ec;
  // `symlink_status` looks at the entry itself and does not follow it, which is what lets the next
  // test refuse a symbolic link even when it leads to a good file.
  const fs::file_status status = fs::symlink_status(fs::path(path_of(kept_id)), ec);
  if (ec || !fs::exists(status) || fs::is_directory(status) || fs::is_symlink(status))
    return std::nullopt;
  // The id goes back as it came, so a bare path stays without "file:".
  return std::string(kept_id);
}

// The reverse of `list_preset_id` for built-ins: "set:" with a valid index becomes "set:" with
// that preset's name. An id of another kind, or with an index out of range, is returned unchanged.
std::string kept_preset_id(std::string_view list_id) {
  if (const BuiltIn* b = built_in_of(list_id)) return "set:" + b->name;
  return std::string(list_id);
}

// Takes both forms of a "set:" id: a valid index gives the built-in's name, and other text after
// the prefix is itself the name. A file is named by its stem, without opening it.
std::string preset_name_of(std::string_view id) {
  if (id.starts_with(kBuiltinPrefix)) {
    const std::string_view name = id.substr(kBuiltinPrefix.size());
    return name == "default" ? std::string("Session Player") : std::string(name);
  }
  if (id.starts_with(kSetPrefix)) {
    if (const BuiltIn* b = built_in_of(id)) return b->name;
    return std::string(id.substr(kSetPrefix.size()));
  }
  return stem_text(fs::path(path_of(id)));
}

fs::path own_presets_folder(const fs::path& user_folder) { return user_folder / "presets"; }

fs::path deleted_presets_folder(const fs::path& user_folder) {
  return own_presets_folder(user_folder) / "deleted";
}

// A folder that is missing or can't be opened sets `ec` at once and gives an empty list; an error
// part way keeps the files found so far. The extension must match in case, so "a.JSON" is left
// out.
std::vector<fs::path> preset_files(const fs::path& user_folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(own_presets_folder(user_folder), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // `extension` gives none for a name that starts with its only dot (".json").
    if (it->path().filename().extension() == ".json") out.push_back(it->path());
  }
  // Directory order is unspecified, so sorting is what keeps rows and stepping the same from call
  // to call. The comparison is of raw path values, not alphabetical: "Zed.json" comes before
  // "abc.json".
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return out;
}

// Counts the entries of "layers" without checking them, so a number here does not mean that the
// preset opens. Nothing comes back for a file that can't be read, is too big, is not a JSON object
// or has no such array; `preset_items` then leaves the count out.
std::optional<std::size_t> layers_in(const fs::path& path) {
  Result<std::string> text = read_regular_file(path.string(), kMaxPresetBytes);
  if (!text) return std::nullopt;
  Result<Json> doc = parse_json_strict(*text, RepeatedKeys::kLaterCounts);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto it = doc->find("layers");
  if (it == doc->end() || !it->is_array()) return std::nullopt;
  return it->size();
}

std::vector<PianoPreset> piano_presets() {
  std::vector<PianoPreset> out;
  for (const params::PresetInfo& info : params::presets()) {
    std::string id = fmt::format("builtin:{}", info.name);
    // The name is worked out from `id` before the next line moves `id` away; the two must stay in
    // this order.
    std::string name = preset_name_of(id);
    out.push_back({std::move(id), std::move(name), std::string(info.description)});
  }
  return out;
}

// Heading rows share the list with presets but open nothing, so `row_of_preset` and `letter_jump`
// use this to pass over them.
bool is_heading(std::string_view key) { return key.starts_with(kHeadingPrefix); }

// Builds rows whose key is a preset id or a heading and whose text is name, tab, description. The
// presets come in the same sequence as in `preset_order`; a change to one needs the same change in
// the other, or stepping and the list disagree.
std::vector<ListRow> preset_items(const fs::path& user_folder) {
  std::vector<ListRow> rows;
  rows.push_back({fmt::format("heading:{}", kPianoFamily), std::string(kPianoFamily)});
  for (PianoPreset& piano : piano_presets())
    rows.push_back({std::move(piano.id), fmt::format("{}\t{}", piano.name, piano.description)});
  std::string family;
  const std::span<const BuiltIn> list = built_ins();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const BuiltIn& b = list[i];
    // A heading is added where the family differs from that of the entry before, so each family's
    // built-ins must stand together in the list; a family split in two would get two headings.
    if (b.family != family) {
      family = b.family;
      rows.push_back({fmt::format("heading:{}", family), family});
    }
    rows.push_back({fmt::format("set:{}", i), fmt::format("{}\t{}", b.name, b.description)});
  }
  const std::vector<fs::path> own = preset_files(user_folder);
  // Returning here keeps "Your presets" from standing as a heading with no rows under it.
  if (own.empty()) return rows;
  rows.push_back({"heading:saved", "Your presets"});
  for (const fs::path& path : own) {
    // Opens and parses each saved file every time the rows are built, which `preset_order` avoids.
    const std::optional<std::size_t> layers = layers_in(path);
    const std::string description = layers ? fmt::format("Your saved preset, {} layers.", *layers)
                                           : std::string("Your saved preset.");
    rows.push_back({"file:" + path.string(), fmt::format("{}\t{}", stem_text(path), description)});
  }
  return rows;
}

// The presets without headings or descriptions, as `preset_step` walks them. Its ids are list ids,
// with an index after "set:".
std::vector<PresetEntry> preset_order(const fs::path& user_folder) {
  std::vector<PresetEntry> order;
  for (PianoPreset& piano : piano_presets()) order.push_back({std::move(piano.id), std::move(piano.name)});
  const std::span<const BuiltIn> list = built_ins();
  for (std::size_t i = 0; i < list.size(); ++i)
    order.push_back({fmt::format("set:{}", i), list[i].name});
  for (const fs::path& path : preset_files(user_folder))
    order.push_back({"file:" + path.string(), stem_text(path)});
  return order;
}

// Finds the row whose text up to the tab equals the name, taking the first of several. With no
// match it gives the first row that is not a heading, and 0 when there is none, so an empty list
// also yields 0 and the caller must check before indexing.
std::size_t row_of_preset(std::span<const ListRow> rows, std::string_view name) {
  std::optional<std::size_t> first;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (is_heading(rows[i].key)) continue;
    if (!first) first = i;
    const std::string_view text = rows[i].text;
    // Without a tab `find` gives `npos`, and `substr` then takes the whole text as the name.
    if (text.substr(0, text.find('\t')) == name) return i;
  }
  return first.value_or(0);
}

// Goes to the next row that starts with the typed character in either case, so repeating a letter
// cycles through its rows. With no match the selection stays.
std::size_t letter_jump(std::span<const ListRow> rows, std::size_t selection, char32_t typed) {
  const std::size_t n = rows.size();
  if (n == 0) return selection;
  const char32_t wanted = lower_case(typed);
  for (std::size_t step = 1; step <= n; ++step) {
    // The search begins one row past the selection and ends on it: with 5 rows and selection 3 it
    // visits 4, 0, 1, 2, 3. Taking the selection modulo `n` first keeps one left over from a
    // longer list in range.
    const std::size_t at = (selection % n + step) % n;
    if (is_heading(rows[at].key)) continue;
    // A row may begin with a choice mark, which has to go before the first letter is compared. The
    // filled mark is 6 bytes, as its bullet takes 3 in UTF-8; the empty one is 4.
    std::string_view text = rows[at].text;
    while (text.starts_with("(\xE2\x80\xA2) ")) text.remove_prefix(6);
    while (text.starts_with("( ) ")) text.remove_prefix(4);
    if (text.empty()) continue;
    if (lower_case(read_utf8(text).cp) == wanted) return at;
  }
  return selection;
}

// Gives the id of the neighbour of the present preset. The opened id is tried first because two
// presets may share a name, but just while the edited name still equals the opened one; after
// that, or if the id is gone from the order, the first entry with the edited name counts.
std::optional<std::string> preset_step(std::span<const PresetEntry> order,
                                       const std::optional<PresetEntry>& opened,
                                       std::string_view edited_name, bool forward) {
  auto find = [&](auto matches) -> std::optional<std::size_t> {
    const auto it = std::find_if(order.begin(), order.end(), matches);
    if (it == order.end()) return std::nullopt;
    return static_cast<std::size_t>(it - order.begin());
  };
  std::optional<std::size_t> at;
  if (opened && opened->name == edited_name)
    at = find([&](const PresetEntry& e) { return e.id == opened->id; });
  if (!at) at = find([&](const PresetEntry& e) { return e.name == edited_name; });
  if (!at) {
    if (order.empty()) return std::nullopt;
    // A sound that is not in the order enters it at the near end: forward gives the first preset,
    // backward the last.
    return forward ? order.front().id : order.back().id;
  }
  // There is no wrap at the ends: of 3 presets, forward from index 2 gives nothing, and so does
  // backward from index 0.
  if (forward) return *at + 1 < order.size() ? std::optional(order[*at + 1].id) : std::nullopt;
  return *at > 0 ? std::optional(order[*at - 1].id) : std::nullopt;
}

// Rewrites a reader's error as a sentence for the user by matching its wording, so the patterns
// must change along with those messages. An error with the text "layer 2: parameter 'x' = 9 out of
// range [0, 5]" after a comma and space becomes "in layer 2, the value of x, 9, is outside 0 to
// 5."
std::string preset_refused(std::string_view name, std::string_view error) {
  // The matches in `m` point into this string, so it must be a named copy that lives until the
  // last `m[...]` is read.
  const std::string text(error);
  std::smatch m;
  // "…, layer 2: …" names the layer at fault.
  std::string layer;
  // The number is copied out into `layer` here because the searches below reuse `m`.
  if (std::regex_search(text, m, std::regex(R"(, layer (\d+): )"))) layer = fmt::format("in layer {}, ", m[1].str());
  std::string why;
  if (std::regex_search(text, m, std::regex(R"(parameter '([^']+)' = (\S+) out of range \[([^,\]]+), ([^\]]+)\])"))) {
    why = fmt::format("the value of {}, {}, is outside {} to {}.", m[1].str(), m[2].str(), m[3].str(), m[4].str());
  } else if (std::regex_search(text, m, std::regex(R"(unknown parameter '([^']+)')"))) {
    why = fmt::format("it sets “{}”, which this version of Corvane does not know.", m[1].str());
  } else if (std::regex_search(text, m, std::regex(R"('([^']+)' must be a number)"))) {
    why = fmt::format("the value of {} is not a number.", m[1].str());
  } else if (std::regex_search(text, m, std::regex(R"(the curve of '([^']+)' must be (\d+) numbers)"))) {
    why = fmt::format("the curve of {} must be {} numbers.", m[1].str(), m[2].str());
  } else if (std::regex_search(text, m, std::regex(R"(^cannot read preset file .*: ([^:]+)$)"))) {
    // The pattern takes what follows the last colon as the reason. Its own full stop is removed
    // since the sentence puts one after the bracket, and the layer goes because the fault is with
    // the whole file.
    why = fmt::format("the file cannot be read ({}).", without_full_stops(m[1].str()));
    layer.clear();
  } else {
    why = "the file is damaged or was made by another version of Corvane.";
    layer.clear();
  }
  return fmt::format("Can't open the preset “{}”: {}{}", name, layer, why);
}

// Expects a list id. A "set:" id that carries a name is not found by `built_in_of` and would go on
// to be loaded as a path, so a kept id has to pass through `list_preset_id` first.
Result<ResolvedPreset> resolve_preset(std::string_view id) {
  if (id.starts_with(kBuiltinPrefix)) {
    Result<Params> params = player_preset(id.substr(kBuiltinPrefix.size()));
    if (!params) return std::move(params).take_error();
    PresetLayers layers;
    // A "builtin:" preset is a single set of parameters, so it is wrapped as one layer, and that
    // layer is the one marked for the room.
    layers.layers.push_back(LayerPreset{.params = std::move(params).value(), .room = true});
    return ResolvedPreset{std::move(layers), preset_name_of(id)};
  }
  if (const BuiltIn* b = built_in_of(id)) {
    Result<PresetLayers> layers = preset_layers(b->text, b->name, kBase);
    if (!layers) return std::move(layers).take_error();
    return ResolvedPreset{std::move(layers).value(), b->name};
  }
  Result<PresetLayers> layers = load_preset_layers(std::string(path_of(id)), kBase);
  if (!layers) return std::move(layers).take_error();
  return ResolvedPreset{std::move(layers).value(), preset_name_of(id)};
}

Json layer_json(std::size_t slot, const LayerSpec& spec, const Params& params) {
  Json layer = sound_json(params);
  // All 16 bits set is written as the word "all"; any other mask becomes a list of channel numbers
  // from 1. For example 0x0201 has bits 0 and 9 and gives [1, 10], and an empty mask gives an
  // empty list.
  if (spec.channels == 0xFFFF) {
    layer["channels"] = "all";
  } else {
    Json channels = Json::array();
    for (int n = 0; n < 16; ++n)
      if (spec.channels & (1u << n)) channels.push_back(n + 1);
    layer["channels"] = std::move(channels);
  }
  layer["delay"] = static_cast<double>(spec.delay_ms);
  layer["level"] = static_cast<double>(spec.level_db);
  layer["octave"] = static_cast<int>(spec.octave);
  // The letter is made a string first, because the JSON library would store a bare `char` as a
  // number.
  layer["slot"] = std::string(1, slot_letter(slot));
  return layer;
}

Json layered_json(std::span<const SavedSlot> slots, std::size_t room_slot) {
  Json layers = Json::array();
  for (const SavedSlot& s : slots) layers.push_back(layer_json(s.slot, s.spec, s.params));
  Json doc = Json::object();
  doc["base"] = std::string(kBase);
  doc["layers"] = std::move(layers);
  doc["room"] = std::string(1, slot_letter(room_slot));
  return doc;
}

// Turns a preset name into a file name without its extension: "a/b: c." loses the slash, the colon
// and the last dot and becomes "ab c". A name of nothing but dropped characters comes out empty;
// the letter or digit that `preset_name_typed` asks for prevents that.
std::string preset_file_name(std::string_view name) {
  std::vector<char32_t> cps;
  for (char32_t cp : code_points(name)) {
    const bool control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
    if (control || std::u32string_view(U"\\/:*?\"<>|").find(cp) != std::u32string_view::npos)
      continue;
    cps.push_back(cp);
  }
  while (!cps.empty() && (cps.back() == '.' || cps.back() == ' ')) cps.pop_back();
  std::string out = utf8_of(trimmed(cps));

  // Windows opens these as devices whatever the extension, so such a preset could not be shared.
  static constexpr std::array<std::string_view, 4> kDevices = {"CON", "PRN", "AUX", "NUL"};
  // The upper-case copy serves the comparison alone, so "con" becomes "con preset" with its case
  // kept. The numbered test wants exactly four characters: "COM1" is changed, "COM10" is not.
  std::string upper = out;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const bool numbered = upper.size() == 4 &&
                        (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '0' &&
                        upper[3] <= '9';
  if (numbered || std::find(kDevices.begin(), kDevices.end(), upper) != kDevices.end())
    out += " preset";
  return out;
}

Result<std::string> preset_name_typed(std::string_view typed) {
  // `name` is a view into this string, so the characters need a variable that lasts to the return.
  const std::u32string cps = code_points(typed);
  const std::span<const char32_t> name = trimmed(cps);
  if (name.empty()) return fail("Type a name for the preset first.");
  // The length is counted in code points after trimming, not in bytes, so accented letters do not
  // shorten the limit.
  if (name.size() > kMaxNameChars || std::none_of(name.begin(), name.end(), letter_or_digit))
    return fail(
        "Give the preset a name of 1\xE2\x80\x93"
        "100 characters with a letter or a number in it.");
  return utf8_of(name);
}

// Compares whole stems without regard to case, so "Warm" finds "warm.json". Saved files carry the
// form `preset_file_name` leaves, so a typed "A:B" has to be looked up as "AB".
std::optional<fs::path> own_preset_named(const fs::path& user_folder, std::string_view stem) {
  const std::string wanted = lower_case(stem);
  for (const fs::path& path : preset_files(user_folder))
    if (lower_case(stem_text(path)) == wanted) return path;
  return std::nullopt;
}

// Writes the preset under its file name, then removes `replaced` if that is a different file, as
// when the new name differs from the old in case. It does not ask about an existing target;
// `own_preset_named` lets a caller find one beforehand.
Result<fs::path> save_preset_file(const fs::path& user_folder, std::string_view name,
                                  std::string_view text, const std::optional<fs::path>& replaced) {
  const fs::path folder = own_presets_folder(user_folder);
  std::error_code ec;
  fs::create_directories(folder, ec);  // a failure shows in the write
  const fs::path target = folder / (preset_file_name(name) + ".json");
  // On a file system that ignores case the replaced file may be the target itself.
  const bool remove_replaced =
      replaced && !platform::same_file(replaced->string(), target.string());
  // A failed write returns before the removal below, so the replaced preset is still there.
  if (Status s = write_replacing(target.string(), std::span<const char>(text.data(), text.size()));
      !s)
    return fail("The preset could not be saved: {}.", without_full_stops(s.error()));
  // Only now that the new file is whole may the old one go; should that fail, both are listed.
  if (remove_replaced) fs::remove(*replaced, ec);
  return target;
}

std::string saved_message(std::string_view name, std::span<const std::size_t> saved_slots) {
  if (saved_slots.size() < 2) return fmt::format("Preset saved: {}.", name);
  std::string first;
  // Stops one short of the end, since the last letter follows "and": slots 0, 2, 3 give "A, C"
  // here and "layers A, C and D" in the message.
  for (std::size_t i = 0; i + 1 < saved_slots.size(); ++i) {
    if (i > 0) first += ", ";
    first += slot_letter(saved_slots[i]);
  }
  return fmt::format("Preset saved: {} (layers {} and {}).", name, first,
                     slot_letter(saved_slots.back()));
}

// Moves the preset into the deleted folder and returns its new place. A taken name gets a number
// from 2 up: "Warm.json", then "Warm_2.json", "Warm_3.json".
Result<fs::path> delete_preset_file(const fs::path& user_folder, const fs::path& path,
                                    std::string_view name) {
  auto failed = [&](const std::error_code& ec) {
    return fail("The preset {} could not be deleted: {}.", name,
                without_full_stops(system_text(ec)));
  };
  const fs::path folder = deleted_presets_folder(user_folder);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return failed(ec);

  // The name is the file's stem in another case; anything that could leave the folder is not.
  std::string base(name);
  if (base.empty() || base == "." || base == ".." || base.find('/') != std::string::npos)
    base = path.stem().string();
  for (uint64_t n = 1;; ++n) {
    const fs::path place = folder / (n == 1 ? base + ".json" : fmt::format("{}_{}.json", base, n));
    // Looking at the entry itself means that a symbolic link with a missing target also counts as
    // a taken name.
    if (fs::exists(fs::symlink_status(place, ec))) continue;
    // A hard link refuses a name that appeared since the look above, so an earlier deleted
    // preset is never replaced; file systems without links get a plain rename.
    fs::create_hard_link(path, place, ec);
    if (ec == std::errc::file_exists) continue;
    if (!ec) {
      fs::remove(path, ec);
      if (!ec) return place;
      // When the original can't be removed, the new link is taken back so that the preset is not
      // left in both places. The second error variable keeps the first failure for the message.
      std::error_code ignored;
      fs::remove(place, ignored);
      return failed(ec);
    }
    fs::rename(path, place, ec);
    if (ec) return failed(ec);
    return place;
  }
}

std::string deleted_message(std::string_view name) {
  return fmt::format("Preset deleted: {}.", name);
}

// The layers decide whether the text is accepted at all. The other members are optional: one that
// is missing or of the wrong type leaves the value `HostText` starts with.
Result<HostText> read_host_text(std::string_view text) {
  Result<PresetLayers> layers = preset_layers(text, "piano kept by the host", kBase);
  if (!layers) return std::move(layers).take_error();
  HostText out;
  out.layers = std::move(layers).value();

  Result<Json> doc = parse_json_strict(text, RepeatedKeys::kLaterCounts);
  auto member = [&](const char* key) -> const Json* {
    if (!doc || !doc->is_object()) return nullptr;
    const auto it = doc->find(key);
    return it == doc->end() ? nullptr : &*it;
  };
  if (const Json* v = member("volume"); v && v->is_number()) {
    const auto volume = static_cast<float>(v->get<double>());
    // Limited to 18 dB either way, so 25 becomes 18; a value that is not finite becomes 0.
    out.volume_db = std::isfinite(volume) ? std::clamp(volume, -18.0f, 18.0f) : 0.0f;
  }
  if (const Json* v = member("dynamics"); v && v->is_number()) {
    // Zero is a setting of its own and is kept, with negative numbers counted as zero. Other
    // values are brought into 6 to 60, so 3 becomes 6 and 80 becomes 60.
    const double range = v->get<double>();
    out.dynamics_db = !std::isfinite(range) ? 18.0
                      : range <= 0          ? 0.0
                                            : std::clamp(range, 6.0, 60.0);
  }
  if (const Json* v = member("touch"); v && v->is_string())
    out.touch = Touch::from_text(v->get_ref<const std::string&>()).value_or(Touch{});
  // Only a whole number written without a fraction counts: 2.0 is not the level 2.
  if (const Json* v = member("sliders"); v && v->is_number_unsigned()) {
    const uint64_t level = v->get<uint64_t>();
    if (level >= 1 && level <= 3) out.sliders = static_cast<int>(level);
  }
  return out;
}

// Removes every full stop at the end, not just one, because the messages that take in a system
// text add their own.
std::string without_full_stops(std::string_view text) {
  while (text.ends_with('.')) text.remove_suffix(1);
  return std::string(text);
}

char slot_letter(std::size_t slot) {
  // Slots 0 to 3 give A to D, and a higher slot also gives D, so the letter identifies a slot just
  // within that range.
  return static_cast<char>('A' + std::min<std::size_t>(slot, 3));
}

}  // namespace melvark::live
