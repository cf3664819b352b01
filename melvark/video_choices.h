// The choices of a song video: what the Make-video box remembers between runs in `video.json`
// (beside the settings, in "Quorline" of the application-data folder), and the checks of the
// choices that the composing program sends with a video request.
//
// Index
//   ThemeName, hand::Way, hand::NoteColour, hand::Kept    the values of a record
//   hand::Choices   read (never fails), keep (merges with the file), keep_for_picture, bring_back
//   hand::choices_file, hand::load_choices   where the file lies; reading it for the box
//   hand::hex_colour, on_off, folder_sent, choices_sent   checks of sent values
//
// The file is shared by every running copy: each store re-reads it and lays only this copy's own
// per-picture news over what is there, keeps top-level keys it does not know, and replaces the
// file whole through a part file and a rename. The per-picture memory is bounded: past
// kMaxPictures entries the least recently set go.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "melvark-core/formats/json.h"
#include "melvark-core/result.h"

namespace melvark {

// The colour theme of a video; the order is the index of the painter's colour sets.
enum class ThemeName : std::uint8_t { Ambrell = 0, Warm = 1, Light = 2 };

namespace hand {

using Colour = std::array<std::uint8_t, 3>;  // red, green, blue

// How a note colour was chosen.
enum class Way : std::uint8_t { Eyedropper = 0, Picker = 1, Theme = 2 };

struct NoteColour {
  Way way = Way::Theme;
  Colour colour{};
  friend bool operator==(const NoteColour&, const NoteColour&) = default;
};

// What is remembered for one background picture.
struct Kept {
  std::int64_t position_tall = 500;  // 0..1000
  std::int64_t position_wide = 500;
  Colour colour{};
  Way way = Way::Eyedropper;
  // When it was last set, counting up across stores ("used" in the file); the least recent go
  // first when the memory is full. 0: never stamped (an older file's entry).
  std::uint64_t used = 0;
  friend bool operator==(const Kept&, const Kept&) = default;
};

// Entries of the per-picture memory kept in the file at most.
inline constexpr std::size_t kMaxPictures = 200;

struct Choices {
  std::uint64_t version = 1;
  std::string second;  // the line under the title
  ThemeName theme = ThemeName::Ambrell;
  bool tag = true;
  bool card = true;
  bool bar = true;
  bool landscape = false;
  std::optional<std::filesystem::path> picture;
  std::optional<NoteColour> note;  // none, or the way Theme: the theme's own colours
  std::map<std::string, Kept> colours;
  // In memory only: the current picture's crop positions, and the keys of `colours` this record
  // set itself since it was read.
  std::int64_t position_tall = 500;
  std::int64_t position_wide = 500;
  std::set<std::string> touched;

  // A record from a JSON object; what cannot be read gives way to the defaults, value by value.
  static Choices read(const Json& object);
  // The ten stored keys as JSON; fails when the picture's path is not Unicode text.
  Result<Json> to_json() const;
  // Stores the record in `file`, merged with what the file holds now (see the header). None
  // stores nothing. The error is for the status line; nothing is retried.
  Status keep(const std::optional<std::filesystem::path>& file) const;
  // Remembers the current picture's note colour and crop positions.
  void keep_for_picture();
  // The current picture's remembered note colour and positions, or none and 500.
  void bring_back();
  // The crop position of the current shape, 0..1000.
  std::int64_t position() const { return landscape ? position_wide : position_tall; }

  friend bool operator==(const Choices&, const Choices&) = default;
};

// A picture path as the key of the per-picture memory: its text, with each sequence that is not
// valid UTF-8 replaced by U+FFFD.
std::string picture_key(const std::filesystem::path& picture);

// "video.json" in "Quorline" of the application-data folder; none when there is no such folder.
std::optional<std::filesystem::path> choices_file();

// What the Make-video box opens with: the file's record (the defaults when there is none), its
// per-picture values brought back, a note colour of the file itself kept. `problem` says why a
// file that is there could not be used ("{file}: {why}"), for the status line.
struct Loaded {
  Choices choices;
  std::optional<std::string> problem;
};
Loaded load_choices(const std::optional<std::filesystem::path>& file);

// The whole text as the file holds it: indented JSON, keys in byte order, no final line break.
std::string choices_text(const Json& object);

// "#RRGGBB" exactly (digits of either case): the colour; anything else none.
std::optional<Colour> hex_colour(std::string_view text);
// The eight on/off words in any ASCII case, or the message quoting the text.
Result<bool> on_off(std::string_view text);
// The videos folder sent: false the program's own, true the composing program's; or the message.
Result<bool> folder_sent(const std::optional<std::string>& text);

// What a video request sends; each left out when not given.
struct Sent {
  std::optional<std::string> second_line = std::nullopt;
  std::optional<std::string> colours = std::nullopt;
  std::optional<std::string> shape = std::nullopt;
  std::optional<bool> tag = std::nullopt;
  std::optional<bool> end_card = std::nullopt;
  std::optional<bool> progress_bar = std::nullopt;
  std::optional<std::string> picture = std::nullopt;
  std::optional<std::string> note_colour = std::nullopt;
  std::optional<std::int64_t> picture_position = std::nullopt;
};
// Why a picture may not be used (the backdrop's check), none when it may.
using PictureCheck = std::function<std::optional<std::string>(const std::string&)>;
// The sent values checked and completed into a record, or the first refusal's message.
Result<Choices> choices_sent(Sent sent, const PictureCheck& allowed);

// A text's first `count` Unicode scalar values (a broken sequence counts as one).
std::string first_chars(std::string_view text, std::size_t count);
// A position limited to 0..1000.
std::int64_t clamp_position(std::int64_t position);

}  // namespace hand
}  // namespace melvark
