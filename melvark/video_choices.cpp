/*
 * Holds the user's choices for a video: reads them from JSON, writes them back, and builds them
 * from values sent as text. Each picture has a remembered note colour and crop positions, kept in
 * a map under a key made from its path. Setting a picture's memory marks its key as touched, and
 * saving merges the touched entries into what the file holds at that moment, so other entries and
 * unknown members survive. Stamps that grow with each change decide which pictures are forgotten
 * first.
 */
#include "melvark/video_choices.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "melvark-core/platform/fileio.h"
#include "melvark-core/platform/paths.h"
#include "melvark/desktop.h"
#include "melvark/files.h"
#include "melvark-core/formats/utf8.h"

namespace melvark::hand {
namespace {

namespace fs = std::filesystem;

// Far above a real file: kMaxPictures entries with long picture paths hold well under 1 MB. A
// larger file, a FIFO or a device is not read (a FIFO would block the window).
constexpr std::size_t kMaxChoicesBytes = 4 << 20;

// A text's index is cast to and from its enum value, so both lists must keep the order of their
// enums.
constexpr std::array<std::string_view, 3> kThemeTexts = {"Ambrell", "Warm", "Light"};
constexpr std::array<std::string_view, 3> kWayTexts = {"Eyedropper", "Picker", "Theme"};

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // Bytes outside A to Z stay as they are, so UTF-8 text is not damaged.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}


std::optional<Way> way_from(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  for (std::size_t i = 0; i < kWayTexts.size(); ++i)
    if (value.get_ref<const std::string&>() == kWayTexts[i]) return static_cast<Way>(i);
  return std::nullopt;
}

std::optional<Colour> colour_from(const Json& value) {
  if (!value.is_array() || value.size() != 3) return std::nullopt;
  Colour c{};
  for (std::size_t i = 0; i < 3; ++i) {
    // The range is checked on the 64-bit value: narrowed first, 300 would wrap to 44. Negative
    // numbers and fractions are refused by their type.
    if (!value[i].is_number_unsigned() || value[i].get<uint64_t>() > 255) return std::nullopt;
    c[i] = static_cast<uint8_t>(value[i].get<uint64_t>());
  }
  return c;
}

// "way" and "colour" both readable; other members are ignored.
std::optional<NoteColour> note_from(const Json& value) {
  if (!value.is_object() || !value.contains("way") || !value.contains("colour")) return std::nullopt;
  std::optional<Way> way = way_from(value["way"]);
  std::optional<Colour> colour = colour_from(value["colour"]);
  if (!way || !colour) return std::nullopt;
  return NoteColour{*way, *colour};
}

// Any number rounded (halves away from zero) and limited; anything else 500.
int64_t position_from(const Json& object, const char* key) {
  if (!object.contains(key) || !object[key].is_number()) return 500;
  const double v = object[key].get<double>();
  if (std::isnan(v)) return 500;
  // Limiting comes before the cast, since casting a double that int64_t cannot hold is undefined.
  // 612.5 gives 613, and 1e300 gives 1000.
  return clamp_position(static_cast<int64_t>(std::clamp(std::round(v), -1e9, 1e9)));
}

std::optional<Kept> kept_from(const Json& value) {
  std::optional<NoteColour> note = note_from(value);
  // An entry without a readable way and colour is given up whole, while an unreadable position
  // costs just itself and becomes 500.
  if (!note) return std::nullopt;
  Kept kept;
  kept.way = note->way;
  kept.colour = note->colour;
  kept.position_tall = position_from(value, "position_tall");
  kept.position_wide = position_from(value, "position_wide");
  if (value.contains("used") && value["used"].is_number_unsigned()) kept.used = value["used"].get<uint64_t>();
  return kept;
}

Json colour_json(const Colour& c) { return Json::array({c[0], c[1], c[2]}); }

Json kept_json(const Kept& kept) {
  Json out = Json::object();
  out["colour"] = colour_json(kept.colour);
  out["position_tall"] = kept.position_tall;
  out["position_wide"] = kept.position_wide;
  // A zero stamp is left out of the file, and a missing stamp counts as 0 when the oldest entries
  // are dropped.
  if (kept.used != 0) out["used"] = kept.used;
  out["way"] = std::string(kWayTexts[static_cast<std::size_t>(kept.way)]);
  return out;
}

// The member `key` of an object, none when absent.
const Json* member(const Json& object, const char* key) {
  // The pointer looks into the object itself, so it is good as long as the object lives and the
  // member is not removed.
  const auto at = object.find(key);
  return at == object.end() ? nullptr : &*at;
}

uint64_t newest_stamp(const std::map<std::string, Kept>& colours) {
  uint64_t newest = 0;
  for (const auto& [key, kept] : colours) newest = std::max(newest, kept.used);
  return newest;
}

// Drops the least recently set members of a "colours" object (unstamped ones first, then by
// key) until it holds at most kMaxPictures.
void bound(Json& colours) {
  if (!colours.is_object() || colours.size() <= kMaxPictures) return;
  std::vector<std::pair<uint64_t, std::string>> ages;
  // Works on the raw JSON, so entries that cannot be read as a picture's memory count towards the
  // limit too.
  for (const auto& [key, value] : colours.items()) {
    uint64_t used = 0;
    if (value.is_object() && value.contains("used") && value["used"].is_number_unsigned())
      used = value["used"].get<uint64_t>();
    ages.emplace_back(used, key);
  }
  // Pairs compare by stamp first and then by key, which puts the oldest at the front.
  std::sort(ages.begin(), ages.end());
  // Adding on the left avoids an unsigned subtraction. With three entries too many, i runs over 0,
  // 1 and 2.
  for (std::size_t i = 0; i + kMaxPictures < ages.size(); ++i) colours.erase(ages[i].second);
}

}  // namespace

int64_t clamp_position(int64_t position) { return std::clamp<int64_t>(position, 0, 1000); }

std::string first_chars(std::string_view text, std::size_t count) {
  return std::string(text.substr(0, byte_after_chars(text, count)));
}

std::string picture_key(const fs::path& picture) {
  // Storing and looking up a picture's memory must both use this key, or the memory would not be
  // found again.
  return lossy_per_byte(platform::text_of(picture));
}

Choices Choices::read(const Json& object) {
  // The crop positions in use are not among the keys read here; `bring_back` sets them from the
  // picture's entry in "colours".
  Choices c;
  if (!object.is_object()) return c;
  // One look at each of the ten keys: a value that does not read keeps its default and costs
  // only itself; keys this system does not know are never visited.
  if (const Json* v = member(object, "version"); v && v->is_number_unsigned())
    c.version = v->get<uint64_t>();
  if (const Json* v = member(object, "second"); v && v->is_string())
    c.second = v->get<std::string>();
  if (const Json* v = member(object, "theme"); v && v->is_string()) {
    const auto at =
        std::find(kThemeTexts.begin(), kThemeTexts.end(), v->get_ref<const std::string&>());
    if (at != kThemeTexts.end()) c.theme = static_cast<ThemeName>(at - kThemeTexts.begin());
  }
  for (auto [key, flag] : {std::pair{"tag", &c.tag}, std::pair{"card", &c.card},
                           std::pair{"bar", &c.bar}, std::pair{"landscape", &c.landscape}}) {
    if (const Json* v = member(object, key); v && v->is_boolean()) *flag = v->get<bool>();
  }
  if (const Json* v = member(object, "picture"); v && v->is_string())
    c.picture = fs::path(v->get<std::string>());
  if (const Json* v = member(object, "note"); v && !v->is_null()) c.note = note_from(*v);
  if (const Json* v = member(object, "colours"); v && v->is_object()) {
    for (const auto& [key, value] : v->items()) {
      // An entry that does not read is left out of the map, but `keep` copies it back from the
      // file's JSON.
      if (std::optional<Kept> kept = kept_from(value)) c.colours[key] = *kept;
    }
  }
  return c;
}

Result<Json> Choices::to_json() const {
  Json out = Json::object();
  out["bar"] = bar;
  out["card"] = card;
  Json colours_json = Json::object();
  for (const auto& [key, kept] : colours) colours_json[key] = kept_json(kept);
  out["colours"] = std::move(colours_json);
  out["landscape"] = landscape;
  if (note) {
    Json n = Json::object();
    n["colour"] = colour_json(note->colour);
    n["way"] = std::string(kWayTexts[static_cast<std::size_t>(note->way)]);
    out["note"] = std::move(n);
  } else {
    out["note"] = nullptr;
  }
  if (picture) {
    // JSON text must be Unicode, and a path altered to fit would no longer name the same file, so
    // such a path is an error.
    if (!valid_utf8(platform::text_of(*picture)))
      return fail("the picture's path {} isn't Unicode text",
                  lossy_per_byte(platform::text_of(*picture)));
    out["picture"] = platform::text_of(*picture);
  } else {
    out["picture"] = nullptr;
  }
  out["second"] = second;
  out["tag"] = tag;
  out["theme"] = std::string(kThemeTexts[static_cast<std::size_t>(theme)]);
  out["version"] = version;
  return out;
}

std::string choices_text(const Json& object) {
  // Two spaces of indent, and characters beyond ASCII written as they are. Bytes that are not
  // valid UTF-8 become the replacement character, where the strict setting would throw; the second
  // line reaches this point unchecked.
  return object.dump(2, ' ', false, Json::error_handler_t::replace);
}

Status Choices::keep(const std::optional<fs::path>& file) const {
  // With nowhere to save, there is nothing to do and that counts as success.
  if (!file) return {};
  // Stays empty when the file is missing, unreadable or not an object; this copy's own colours are
  // then written as they are.
  std::optional<Json> stored;
  if (Result<std::string> text = read_regular_file(file->string(), kMaxChoicesBytes)) {
    if (Result<Json> parsed = parse_json_strict(*text, RepeatedKeys::kLaterCounts);
        parsed && parsed->is_object())
      stored = std::move(parsed).value();
  }
  Choices copy = *this;
  if (stored) {
    // The file's memory replaces this copy's, so entries another window saved since loading are
    // kept and this copy's older view of them is not written over them.
    copy.colours = Choices::read(*stored).colours;
    // This copy's own news goes over the file's memory, stamped after everything there.
    uint64_t stamp = newest_stamp(copy.colours);
    for (const std::string& key : touched) {
      const auto mine = colours.find(key);
      // A touched key without an entry has nothing to save.
      if (mine == colours.end()) continue;
      Kept kept = mine->second;
      // If the newest stamp in the file is 7, two touched entries get 8 and 9, whatever stamps
      // they had here.
      kept.used = ++stamp;
      copy.colours[key] = kept;
    }
  }
  Result<Json> written = copy.to_json();
  if (!written) return std::move(written).take_error();
  Json object = std::move(written).value();
  if (stored) {
    const Json& version = stored->contains("version") ? (*stored)["version"] : Json();
    // The file's own version is kept, not this copy's; a missing, unreadable or zero version
    // becomes 1.
    uint64_t v = version.is_number_unsigned() ? version.get<uint64_t>() : 1;
    object["version"] = v == 0 ? 1 : v;
    // Brings back the entries that did not read as a picture's memory. Keys already present are
    // skipped, so the fresh values stay.
    if (stored->contains("colours") && (*stored)["colours"].is_object())
      for (const auto& [key, value] : (*stored)["colours"].items())
        if (!object["colours"].contains(key)) object["colours"][key] = value;
    // Members this code does not know are carried over, while those written by `to_json` win over
    // the file's.
    for (const auto& [key, value] : stored->items())
      if (!object.contains(key)) object[key] = value;
  }
  // Comes after both merges, since they can push the number of entries past the limit. The entries
  // just touched carry the highest stamps and so are dropped last.
  bound(object["colours"]);
  const std::string text = choices_text(object);
  return write_whole(file->string(), std::span<const char>(text.data(), text.size()));
}

void Choices::keep_for_picture() {
  // Without a note there is no colour to remember, so a picture's earlier entry stays as it was.
  if (!picture || !note) return;
  const std::string key = picture_key(*picture);
  colours[key] = Kept{position_tall, position_wide, note->colour, note->way,
                      newest_stamp(colours) + 1};
  // `keep` writes just the touched entries over the file's, so without this mark the change would
  // be lost when the file already holds choices.
  touched.insert(key);
}

void Choices::bring_back() {
  if (picture) {
    // Replaces the current note and both positions by the picture's memory. With no picture or no
    // memory, the note is cleared and both positions go to the middle, 500.
    const auto at = colours.find(picture_key(*picture));
    if (at != colours.end()) {
      note = NoteColour{at->second.way, at->second.colour};
      position_tall = at->second.position_tall;
      position_wide = at->second.position_wide;
      return;
    }
  }
  note.reset();
  position_tall = 500;
  position_wide = 500;
}

std::optional<fs::path> choices_file() {
  std::optional<fs::path> folder = desktop::app_data_folder();
  if (!folder) return std::nullopt;
  return *folder / "video.json";
}

Loaded load_choices(const std::optional<fs::path>& file) {
  Loaded out;
  if (file) {
    std::error_code ec;
    // A file that does not exist is no problem to report: the defaults stand.
    const bool there = fs::exists(*file, ec);
    if (there) {
      Result<std::string> text = read_regular_file(file->string(), kMaxChoicesBytes);
      if (!text) {
        out.problem = fmt::format("{}: {}", file->string(), text.error());
      } else if (Result<Json> parsed = parse_json_strict(*text, RepeatedKeys::kLaterCounts); !parsed) {
        out.problem = fmt::format("{}: {}", file->string(), parsed.error());
      } else if (!parsed->is_object()) {
        out.problem = fmt::format("{}: the video choices are not a JSON object", file->string());
      } else {
        out.choices = Choices::read(*parsed);
      }
    }
  }
  // `bring_back` overwrites or clears the note, so the file's own note is set aside and put back.
  // The positions still come from the picture's memory, and so does the note when the file has
  // none.
  const std::optional<NoteColour> own = out.choices.note;
  out.choices.bring_back();
  if (own) out.choices.note = own;
  return out;
}

std::optional<Colour> hex_colour(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Colour c{};
  // Each pair of digits is one channel: "#1E90ff" gives 30, 144 and 255.
  for (std::size_t i = 0; i < 3; ++i) {
    const int hi = digit(text[1 + 2 * i]);
    const int lo = digit(text[2 + 2 * i]);
    if (hi < 0 || lo < 0) return std::nullopt;
    c[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return c;
}

Result<bool> on_off(std::string_view text) {
  // Compared in lower case, so "ON" and "Yes" are taken, while the message quotes the text as it
  // came.
  const std::string word = lower_ascii(text);
  for (std::string_view on : {"on", "1", "yes", "true"})
    if (word == on) return true;
  for (std::string_view off : {"off", "0", "no", "false"})
    if (word == off) return false;
  return fail("The video's --tag, --end-card and --progress-bar take on or off, not “{}”.", text);
}

Result<bool> folder_sent(const std::optional<std::string>& text) {
  // Nothing sent means the same as "corvane" or "melvark".
  if (!text || text->empty()) return false;
  const std::string word = lower_ascii(*text);
  if (word == "corvane" || word == "melvark") return false;
  if (word == "tarquel") return true;
  return fail("The video's folder must be tarquel or corvane, not “{}”.", word);
}

Result<Choices> choices_sent(Sent sent, const PictureCheck& allowed) {
  std::optional<fs::path> picture;
  if (sent.picture && !sent.picture->empty()) {
    // The check runs before the path is stored, and without a check any path is taken.
    if (allowed)
      if (std::optional<std::string> refusal = allowed(*sent.picture)) return fail(*refusal);
    picture = fs::path(*sent.picture);
  }
  NoteColour note{Way::Theme, {0, 0, 0}};
  // Absent, empty and "colors" in any case leave the note on the theme's way; anything else must
  // be a hex colour.
  if (sent.note_colour && !sent.note_colour->empty() && lower_ascii(*sent.note_colour) != "colors") {
    std::optional<Colour> colour = hex_colour(*sent.note_colour);
    if (!colour)
      return fail("The video's note color must be colors or #RRGGBB, not “{}”.", *sent.note_colour);
    note = NoteColour{Way::Picker, *colour};
  }
  // "dark" is a second word for Ambrell, which is also the theme when none is sent.
  ThemeName theme = ThemeName::Ambrell;
  if (sent.colours && !sent.colours->empty()) {
    const std::string word = lower_ascii(*sent.colours);
    if (word == "ambrell" || word == "dark") {
      theme = ThemeName::Ambrell;
    } else if (word == "warm") {
      theme = ThemeName::Warm;
    } else if (word == "light") {
      theme = ThemeName::Light;
    } else {
      return fail("The video's colors must be Ambrell, Warm or Light, not “{}”.", *sent.colours);
    }
  }
  // Vertical is the shape when none is sent, so "vertical" needs no action beyond being accepted.
  bool landscape = false;
  if (sent.shape && !sent.shape->empty()) {
    const std::string word = lower_ascii(*sent.shape);
    if (word == "landscape") {
      landscape = true;
    } else if (word != "vertical") {
      return fail("The video's shape must be vertical or landscape, not “{}”.", word);
    }
  }
  Choices c;
  // The limit of 200 is in characters, not bytes.
  c.second = sent.second_line ? first_chars(*sent.second_line, 200) : std::string();
  c.theme = theme;
  c.landscape = landscape;
  c.tag = sent.tag.value_or(true);
  c.card = sent.end_card.value_or(true);
  c.bar = sent.progress_bar.value_or(true);
  c.picture = picture;
  // The note is stored just with a picture, though a wrong colour was refused above even without
  // one.
  if (picture) c.note = note;
  // One position is sent and it goes to the crop of the chosen shape; 1200 becomes 1000, and the
  // other shape's position keeps its default.
  const int64_t position = sent.picture_position ? clamp_position(*sent.picture_position) : 500;
  (landscape ? c.position_wide : c.position_tall) = position;
  return c;
}

}  // namespace melvark::hand
