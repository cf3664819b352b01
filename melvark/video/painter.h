// The frame painter of a song video: notes fall as rounded bars onto a lit 88-key keyboard under
// a title strip, with an optional progress bar, a "Made with" strip along the bottom and an end
// card. Two shapes (tall 1080 x 1920 for phones, wide 1920 x 1080), each with a fixed layout, and
// three colour themes.
//
// Lifecycle, in call order:
//   Painter::make(song, look, cover)  once per video: prepares everything that does not move
//                                     (background with picture and octave lines, title strip,
//                                     bottom strip, end card, key geometry)
//   Painter::scene(t, canvas)         once per frame: copies the still layers and draws the notes,
//                                     the keyboard, the fade and the progress bar; no text work
//   end_card()                        blended in by the encoder after the song
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "melvark-core/result.h"
#include "melvark/video/picture.h"
#include "melvark/video/song.h"
#include "melvark/video_choices.h"

namespace melvark {

// The colour theme (melvark/video_choices.h); users see Ambrell as "Dark".
std::string_view theme_label(ThemeName theme);

// The web address shown in the bottom strip and on the end card. We publish none, so the videos
// carry only the "Made with" line; a real address drops in here and shows in both places.
inline constexpr std::string_view kWebAddress = "";

// A background picture behind the falling notes.
struct BackdropChoice {
  std::filesystem::path path;
  double position = 0.5;  // crop position, 0 (left or top edge) .. 1 (right or bottom edge)
  std::uint8_t look = 0;  // 0 as-is, 1 dimmed, 2 blurred and dimmed
};

// What the painter is asked to draw.
struct Look {
  std::string title;
  std::string second_line;  // drawn under the title when not empty
  std::string made_with = "Made with Corvane";
  std::optional<BackdropChoice> picture;
  std::optional<Rgb> note_colour;  // replaces the theme's note colours
  bool tag = true;                 // "Made with" line and web address in the bottom strip
  bool card = true;                // the video ends with the end card
  bool bar = true;                 // progress bar under the title
  bool landscape = false;          // wide shape instead of tall
  ThemeName theme = ThemeName::Ambrell;
};

// The fixed geometry of one shape. y values are rows from the top, x values columns from the
// left; a baseline is the row of a text's baseline; sizes are em sizes in pixels.
struct VideoLayout {
  std::size_t width, height;
  double margin;             // left and right margin of the title, bar and fitted texts
  std::size_t title_height;  // rows 0 up to here are the title strip
  std::size_t fade_end;      // the fade under the title strip ends here
  float second_size, second_baseline;
  double bar_top, bar_bottom;
  double note_top;  // notes first show here; octave lines start here
  double hit_line;  // the keyboard's top row
  double keyboard_height;
  double look_ahead_s;     // time a note takes from the note top to the hit line
  std::size_t bottom_top;  // the bottom strip covers this row to the last
  float tag_size, tag_baseline;
  float web_size, web_baseline;
  std::size_t icon_size, icon_top;
  float card_made_with_size, card_made_with_baseline;
  float card_web_size, card_web_baseline;
  double halo_x, halo_y, halo_radius_x, halo_radius_y;
  float title_max, title_min, title_baseline;
  float card_name_max, card_name_min, card_name_baseline;
  bool one_line_bottom;  // "Made with" line and web address on one line
};

extern const VideoLayout kTallLayout;  // 1080 x 1920
extern const VideoLayout kWideLayout;  // 1920 x 1080

// The note area that a background picture covers, from the title strip down to the hit line:
// 1080 x 1188 tall, 1920 x 560 wide.
struct NoteArea {
  std::size_t width = 0, height = 0;
};
NoteArea note_area(bool landscape);

struct Theme {
  Rgb background, octave_line, hit_band, keyboard_base, white_key, black_key;
  Rgb channel10_note, channel11_note, note;
  Rgb title, second_line, progress_track, progress_fill, web_address, halo;
  double halo_strength;
  double velocity_floor;  // share of the note colour that a velocity of 0 would keep
};

const Theme& theme_of(ThemeName theme);

// Turns the chosen picture into exactly width x height RGB24 pixels laid over the background
// colour (the note area of a video), or a message naming the picture. The video maker passes
// the backdrop module's cover here.
using CoverPicture = std::function<Result<std::vector<std::uint8_t>>(
    const std::filesystem::path& path, std::size_t width, std::size_t height, double position,
    std::uint8_t look, Rgb background)>;

class Painter {
 public:
  struct Key {
    double x = 0, width = 0;  // pixels; 0, 0 outside the song's key range
  };

  // Fails only with the picture's message from `cover` (or, with a picture and no `cover`, the
  // unreadable-picture message), or when a built-in face or icon cannot be had.
  static Result<Painter> make(song::Song song, Look look, const CoverPicture& cover = {});

  std::size_t width() const { return layout_->width; }
  std::size_t height() const { return layout_->height; }
  double song_end_s() const { return song_.end_s; }
  bool card() const { return look_.card; }
  const Picture& end_card() const { return end_card_; }
  const VideoLayout& layout() const { return *layout_; }
  const std::array<Key, 128>& keys() const { return keys_; }
  double pixels_per_second() const { return pixels_per_second_; }

  // Paints the frame at t seconds; every pixel is written, so any earlier content is gone. A
  // canvas of another size is remade at the frame's size first.
  void scene(double t, Picture& canvas) const;

 private:
  Painter() = default;
  Rgb undimmed(const song::Note& note) const;

  song::Song song_;
  Look look_;
  Picture background_;
  Picture title_strip_;
  std::vector<std::uint8_t> bottom_strip_;  // rows bottom_top .. height - 1
  Picture end_card_;
  const VideoLayout* layout_ = nullptr;
  const Theme* theme_ = nullptr;
  std::array<Key, 128> keys_{};
  double pixels_per_second_ = 0;
  std::vector<Rgb> bar_colours_;  // one per note of the song, velocity applied
};

}  // namespace melvark
