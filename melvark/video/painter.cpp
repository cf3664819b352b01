/*
 * Paints the pictures of a song video: falling note bars above a keyboard, between a title strip
 * and a bottom strip. `Painter::make` does the slow work once, such as the text, the background
 * picture, the end card, the key positions and the bar colours, and stores the results.
 * `Painter::scene` then builds a frame by copying the stored background and drawing over it from
 * back to front, so that later layers hide what reaches under them. It is const and works from the
 * time and the stored state, so frames may be painted in any order.
 */
#include "melvark/video/painter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "melvark/video/video_icons.h"
#include "melvark/video/video_text.h"

namespace melvark {

// clang-format off
const VideoLayout kTallLayout = {
    .width = 1080, .height = 1920, .margin = 72, .title_height = 312, .fade_end = 400,
    .second_size = 34, .second_baseline = 290, .bar_top = 330, .bar_bottom = 336,
    .note_top = 300, .hit_line = 1500, .keyboard_height = 115, .look_ahead_s = 2.6,
    .bottom_top = 1670, .tag_size = 32, .tag_baseline = 1742, .web_size = 32, .web_baseline = 1790,
    .icon_size = 150, .icon_top = 560, .card_made_with_size = 40, .card_made_with_baseline = 830,
    .card_web_size = 54, .card_web_baseline = 1040,
    .halo_x = 540, .halo_y = 806, .halo_radius_x = 700, .halo_radius_y = 600,
    .title_max = 84, .title_min = 56, .title_baseline = 236,
    .card_name_max = 64, .card_name_min = 44, .card_name_baseline = 910, .one_line_bottom = false};

// The rows of a layout have to keep their order. Here the keyboard ends at 750 + 180 = 930 and its
// lower band at 933, above the bottom strip at 980; the title strip must end above the hit line,
// because `note_area` subtracts the two as unsigned numbers.
const VideoLayout kWideLayout = {
    .width = 1920, .height = 1080, .margin = 96, .title_height = 190, .fade_end = 240,
    .second_size = 30, .second_baseline = 158, .bar_top = 186, .bar_bottom = 192,
    .note_top = 200, .hit_line = 750, .keyboard_height = 180, .look_ahead_s = 2.0,
    .bottom_top = 980, .tag_size = 28, .tag_baseline = 1034, .web_size = 28, .web_baseline = 1034,
    .icon_size = 130, .icon_top = 250, .card_made_with_size = 36, .card_made_with_baseline = 480,
    .card_web_size = 48, .card_web_baseline = 670,
    .halo_x = 960, .halo_y = 480, .halo_radius_x = 900, .halo_radius_y = 520,
    .title_max = 64, .title_min = 44, .title_baseline = 112,
    .card_name_max = 60, .card_name_min = 44, .card_name_baseline = 556, .one_line_bottom = true};

namespace {

// `theme_of` uses the `ThemeName` value as the index into this table, so the rows must stand in
// the enumerators' order. The first row also serves for a value outside the table.
const Theme kThemes[] = {
    // Ambrell ("Dark")
    {.background = {15, 17, 21}, .octave_line = {30, 34, 42}, .hit_band = {42, 47, 58},
     .keyboard_base = {15, 17, 21}, .white_key = {232, 234, 238}, .black_key = {24, 26, 32},
     .channel10_note = {255, 150, 20}, .channel11_note = {60, 210, 90}, .note = {70, 150, 255},
     .title = {233, 235, 240}, .second_line = {164, 171, 184}, .progress_track = {42, 47, 58},
     .progress_fill = {70, 150, 255}, .web_address = {70, 150, 255}, .halo = {70, 150, 255},
     .halo_strength = 0.16, .velocity_floor = 0.55},
    // Warm
    {.background = {21, 17, 15}, .octave_line = {38, 31, 27}, .hit_band = {58, 47, 40},
     .keyboard_base = {21, 17, 15}, .white_key = {185, 171, 153}, .black_key = {28, 22, 19},
     .channel10_note = {255, 122, 89}, .channel11_note = {255, 194, 75}, .note = {244, 241, 234},
     .title = {244, 241, 234}, .second_line = {185, 171, 156}, .progress_track = {58, 47, 40},
     .progress_fill = {255, 194, 75}, .web_address = {255, 194, 75}, .halo = {255, 122, 89},
     .halo_strength = 0.14, .velocity_floor = 0.55},
    // Light
    {.background = {233, 236, 240}, .octave_line = {211, 216, 223}, .hit_band = {58, 63, 74},
     .keyboard_base = {95, 102, 114}, .white_key = {255, 255, 255}, .black_key = {31, 34, 40},
     .channel10_note = {194, 90, 0}, .channel11_note = {19, 138, 58}, .note = {31, 90, 214},
     .title = {17, 20, 24}, .second_line = {75, 82, 96}, .progress_track = {207, 212, 220},
     .progress_fill = {31, 90, 214}, .web_address = {31, 90, 214}, .halo = {31, 90, 214},
     .halo_strength = 0.10, .velocity_floor = 0.75},
};
// clang-format on

// Notes stay drawn this long after their end, so a short note is seen to land.
constexpr double kLinger_s = 0.05;
// A bar never reaches higher than this far above the note top; the title strip hides the rest.
constexpr double kBarOverhang = 40;
constexpr double kBarRadius = 6;
constexpr double kBarInset = 2;           // pixels between a bar and its key's edges
constexpr double kBlackKeyShare = 0.64;   // of a white key's width
constexpr double kBlackKeyLength = 0.62;  // of the keyboard's height
constexpr double kProgressRadius = 3;
constexpr int kHitBandAbove = 4, kHitBandBelow = 3;  // rows
// Steps of strength from the halo's centre to its edge.
constexpr int kHaloRings = 60;
constexpr double kIconGap = 36;
// The trailing space belongs to the prefix, so that cutting it off leaves the bare product name
// for the end card.
constexpr std::string_view kMadeWithPrefix = "Made with ";
constexpr std::string_view kSeparator = "  \u00b7  ";

// Ties to even, as rectangle corners, key columns and blend weights round.
double round_even(double v) { return std::nearbyint(v); }

// Counts from C, as MIDI key numbers do: key 60 gives 0, a white C, and key 61 gives 1, the black
// key next to it.
bool is_black(int key) {
  switch (key % 12) {
    case 1:
    case 3:
    case 6:
    case 8:
    case 10:
      return true;
    default:
      return false;
  }
}

// (weight × to + (255 − weight) × v + 127) div 255 for each channel.
void blend(std::uint8_t* px, Rgb to, unsigned weight) {
  // Adding 127 makes the division round to the nearest value: weight 128 from 0 toward 255 gives
  // 32,767 / 255 = 128. Weight 0 keeps the pixel and 255 replaces it exactly; a larger weight
  // would wrap the unsigned subtraction.
  const unsigned c[3] = {to.r, to.g, to.b};
  for (int i = 0; i < 3; ++i)
    px[i] = static_cast<std::uint8_t>((weight * c[i] + (255 - weight) * px[i] + 127) / 255);
}

// Fills columns [x0, x1] of rows [y0, y1], all inclusive, clipped to the picture.
void fill(Picture& p, long x0, long x1, long y0, long y1, Rgb colour) {
  // The corners are signed, so a shape may start left of or above the picture. They have to be
  // clipped before the conversion to `std::size_t` below.
  x0 = std::max(x0, 0L);
  y0 = std::max(y0, 0L);
  x1 = std::min(x1, static_cast<long>(p.width) - 1);
  y1 = std::min(y1, static_cast<long>(p.height) - 1);
  // Turned-round edges count as an empty shape; a very narrow white key can produce them once its
  // gaps are taken off.
  if (x1 < x0 || y1 < y0) return;
  for (long y = y0; y <= y1; ++y) {
    std::uint8_t* px =
        &p.pixels[(static_cast<std::size_t>(y) * p.width + static_cast<std::size_t>(x0)) * 3];
    for (long x = x0; x <= x1; ++x, px += 3) {
      px[0] = colour.r;
      px[1] = colour.g;
      px[2] = colour.b;
    }
  }
}

std::string unreadable(const std::filesystem::path& path) {
  return fmt::format("The background picture {} couldn't be read. Choose a JPEG or PNG photo.",
                     path.filename().string());
}

// Lays an ellipse of colour over the card in 60 rings that weaken outwards. The weights come from
// a table, so the power is computed once per ring and not once per pixel.
void draw_halo(Picture& card, const VideoLayout& layout, const Theme& theme) {
  unsigned weights[kHaloRings + 1];
  for (int k = 1; k <= kHaloRings; ++k) {
    // At strength 0.16, ring 30 gets 0.5 to the power 1.5, times 0.16 x 255, which is 14.4 and
    // rounds to 14. Ring 60 gets 0.
    weights[k] = static_cast<unsigned>(round_even(
        std::pow(1.0 - static_cast<double>(k) / kHaloRings, 1.5) * theme.halo_strength * 255.0));
  }
  for (std::size_t r = 0; r < card.height; ++r) {
    const double dy = (static_cast<double>(r) - layout.halo_y) / layout.halo_radius_y;
    for (std::size_t c = 0; c < card.width; ++c) {
      const double dx = (static_cast<double>(c) - layout.halo_x) / layout.halo_radius_x;
      // The exact centre would be ring 0, which has no weight in the table, so it counts as ring
      // 1.
      const double k = std::max(std::ceil(std::sqrt(dx * dx + dy * dy) * kHaloRings), 1.0);
      // Outside the ellipse. The test has to come before `k` is used as an index.
      if (k > kHaloRings) continue;
      const unsigned a = weights[static_cast<int>(k)];
      if (a != 0) blend(&card.pixels[(r * card.width + c) * 3], theme.halo, a);
    }
  }
}

Status draw_icons(Picture& card, const VideoLayout& layout, std::string_view product) {
  std::vector<std::string_view> keys;
  if (product.find("Tarquel") != std::string_view::npos) keys.push_back("tarquel");
  keys.push_back("corvane");
  const double size = static_cast<double>(layout.icon_size);
  const double n = static_cast<double>(keys.size());
  // Centres the row of icons with its gaps: two icons of 150 in a frame of 1080 start at (1080 -
  // 336) / 2 = 372, a single one at 465.
  double x = (static_cast<double>(card.width) - (n * size + (n - 1) * kIconGap)) / 2;
  for (std::string_view key : keys) {
    Result<Icon> icon = product_icon(key, layout.icon_size);
    if (!icon) return std::move(icon).take_error();
    // Each icon's left edge is rounded from the exact position, so rounding does not add up along
    // the row.
    const long left = static_cast<long>(round_even(x));
    for (std::size_t iy = 0; iy < icon->size; ++iy) {
      const std::size_t cy = layout.icon_top + iy;
      if (cy >= card.height) break;
      for (std::size_t ix = 0; ix < icon->size; ++ix) {
        const long cx = left + static_cast<long>(ix);
        if (cx < 0 || cx >= static_cast<long>(card.width)) continue;
        const std::uint8_t* src = &icon->rgba[(iy * icon->size + ix) * 4];
        std::uint8_t* dst = &card.pixels[(cy * card.width + static_cast<std::size_t>(cx)) * 3];
        // The icon's colours are multiplied by its alpha here, so they are taken as not yet
        // multiplied. The rounding is that of `blend`.
        const unsigned alpha = src[3];
        for (int i = 0; i < 3; ++i)
          dst[i] = static_cast<std::uint8_t>((src[i] * alpha + dst[i] * (255 - alpha) + 127) / 255);
      }
    }
    x += kIconGap + size;
  }
  return {};
}

}  // namespace

std::string_view theme_label(ThemeName theme) {
  switch (theme) {
    case ThemeName::Ambrell:
      return "Dark";
    case ThemeName::Warm:
      return "Warm";
    case ThemeName::Light:
      return "Light";
  }
  // Reached for a value that is no enumerator; the label then agrees with the theme `theme_of`
  // falls back to.
  return "Dark";
}

const Theme& theme_of(ThemeName theme) {
  const auto index = static_cast<std::size_t>(theme);
  return kThemes[index < std::size(kThemes) ? index : 0];
}

// A fixed colour from the look wins over everything. Channels 10 and 11 have their own colours
// just when the song asks for hand colours; otherwise their notes look like the others.
Rgb Painter::undimmed(const song::Note& note) const {
  if (look_.note_colour) return *look_.note_colour;
  if (song_.hand_colours && note.channel == 10) return theme_->channel10_note;
  if (song_.hand_colours && note.channel == 11) return theme_->channel11_note;
  return theme_->note;
}

NoteArea note_area(bool landscape) {
  const VideoLayout& L = landscape ? kWideLayout : kTallLayout;
  const auto hit_row = static_cast<std::size_t>(round_even(L.hit_line));
  // 1500 - 312 = 1188 rows in the tall layout and 750 - 190 = 560 in the wide one. `make` asks for
  // a background picture of this same size.
  return {L.width, hit_row - L.title_height};
}

Result<Painter> Painter::make(song::Song song, Look look, const CoverPicture& cover) {
  Painter p;
  p.layout_ = look.landscape ? &kWideLayout : &kTallLayout;
  p.theme_ = &theme_of(look.theme);
  const VideoLayout& L = *p.layout_;
  const Theme& T = *p.theme_;
  const double width = static_cast<double>(L.width);

  // The fonts live only as long as this call. All text is drawn into stored pictures here, and
  // `scene` needs none.
  Result<Fonts> made_fonts = Fonts::make();
  if (!made_fonts) return std::move(made_fonts).take_error();
  const Fonts& fonts = *made_fonts;

  // Key geometry: white keys side by side across the frame, each black key centred on the
  // boundary between its white neighbours.
  const int low = song.lowest_key, high = song.highest_key;
  int whites = 0;
  for (int k = low; k <= high; ++k) whites += !is_black(k);
  // A range without a white key would divide by zero, so its width becomes 0.
  const double w = whites > 0 ? width / whites : 0;
  int white_index = 0;
  for (int k = low; k <= high; ++k) {
    if (!is_black(k)) p.keys_[k] = {white_index++ * w, w};
  }
  // A second pass, because a black key is placed from the white key to its left. With white keys
  // 100 wide and that neighbour at 200, the boundary is at 300, and the black key starts at 268
  // and is 64 wide.
  for (int k = low; k <= high; ++k) {
    if (is_black(k) && k > 0)
      p.keys_[k] = {p.keys_[k - 1].x + w - kBlackKeyShare / 2 * w, kBlackKeyShare * w};
  }
  // Chosen so that a note's lower edge is at the note top exactly `look_ahead_s` before it sounds:
  // 1200 pixels in 2.6 s, about 462 a second, in the tall layout.
  p.pixels_per_second_ = (L.hit_line - L.note_top) / L.look_ahead_s;

  // Background with the picture in the note area, then the octave lines over it.
  p.background_ = Picture::make(L.width, L.height, T.background);
  const auto hit_row = static_cast<std::size_t>(round_even(L.hit_line));
  if (look.picture) {
    if (!cover) return fail(unreadable(look.picture->path));
    const std::size_t area_height = note_area(look.landscape).height;
    Result<std::vector<std::uint8_t>> pixels =
        cover(look.picture->path, L.width, area_height, look.picture->position, look.picture->look,
              T.background);
    if (!pixels) return std::move(pixels).take_error();
    // The copy below trusts this length, so any other size is refused rather than written past the
    // note area or left short of it.
    if (pixels->size() != L.width * area_height * 3) return fail(unreadable(look.picture->path));
    std::memcpy(&p.background_.pixels[L.title_height * L.width * 3], pixels->data(),
                pixels->size());
  }
  // Starts above the lowest key, since a line there would lie on the frame's left edge. The others
  // mark each C with two columns, one on either side of the key boundary.
  for (int k = low + 1; k <= high; ++k) {
    if (k % 12 != 0) continue;
    const long x = static_cast<long>(round_even(p.keys_[k].x));
    fill(p.background_, x - 1, x, static_cast<long>(L.note_top), static_cast<long>(hit_row),
         T.octave_line);
  }

  // Title strip.
  p.title_strip_ = Picture::make(L.width, L.title_height, T.background);
  // Leaves the margin free on both sides; the title, the second line and the card's product name
  // are all fitted to this width.
  const float text_width = static_cast<float>(width - 2 * L.margin);
  const auto margin = static_cast<float>(L.margin);
  const Fonts::Fitted title =
      fonts.fit(look.title, Fonts::Weight::ExtraBold, L.title_max, L.title_min, text_width);
  fonts.draw(p.title_strip_, title.text, Fonts::Weight::ExtraBold, title.size, margin,
             L.title_baseline, false, T.title);
  if (!look.second_line.empty()) {
    const Fonts::Fitted second = fonts.fit(look.second_line, Fonts::Weight::SemiBold, L.second_size,
                                           L.second_size, text_width);
    fonts.draw(p.title_strip_, second.text, Fonts::Weight::SemiBold, second.size, margin,
               L.second_baseline, false, T.second_line);
  }

  // Bottom strip, drawn on a whole frame so that baselines stay frame rows, then cut.
  Picture bottom = Picture::make(L.width, L.height, T.background);
  const auto middle = static_cast<float>(width / 2);
  if (look.tag) {
    if (L.one_line_bottom) {
      // The separator is part of the first text, so it takes that text's colour and its width
      // counts when the line is centred.
      const std::string first =
          kWebAddress.empty() ? look.made_with : look.made_with + std::string(kSeparator);
      const float first_width = fonts.width(first, Fonts::Weight::SemiBold, L.tag_size);
      const float web_width = fonts.width(kWebAddress, Fonts::Weight::ExtraBold, L.web_size);
      // The two texts differ in weight and colour and are drawn apart, so their widths are added
      // and the pair is centred as one line.
      const float start = (static_cast<float>(width) - first_width - web_width) / 2;
      fonts.draw(bottom, first, Fonts::Weight::SemiBold, L.tag_size, start, L.tag_baseline, false,
                 T.second_line);
      fonts.draw(bottom, kWebAddress, Fonts::Weight::ExtraBold, L.web_size, start + first_width,
                 L.web_baseline, false, T.web_address);
    } else {
      fonts.draw(bottom, look.made_with, Fonts::Weight::SemiBold, L.tag_size, middle,
                 L.tag_baseline, true, T.second_line);
      fonts.draw(bottom, kWebAddress, Fonts::Weight::ExtraBold, L.web_size, middle, L.web_baseline,
                 true, T.web_address);
    }
  }
  // Keeps the rows from `bottom_top` to the frame's end, 250 of them in the tall layout. `scene`
  // copies them back to the same place. Without a tag they are plain background.
  p.bottom_strip_.assign(
      bottom.pixels.begin() + static_cast<std::ptrdiff_t>(L.bottom_top * L.width * 3),
      bottom.pixels.end());

  // End card: halo, icons, "Made with", the product's name and the web address.
  p.end_card_ = Picture::make(L.width, L.height, T.background);
  draw_halo(p.end_card_, L, T);
  // A view into `look.made_with`, so `look` must not be moved from until the card is finished.
  std::string_view product = look.made_with;
  if (product.starts_with(kMadeWithPrefix)) product.remove_prefix(kMadeWithPrefix.size());
  if (Status s = draw_icons(p.end_card_, L, product); !s) return std::move(s).take_error();
  fonts.draw(p.end_card_, "Made with", Fonts::Weight::SemiBold, L.card_made_with_size, middle,
             L.card_made_with_baseline, true, T.second_line);
  const Fonts::Fitted name =
      fonts.fit(product, Fonts::Weight::ExtraBold, L.card_name_max, L.card_name_min, text_width);
  fonts.draw(p.end_card_, name.text, Fonts::Weight::ExtraBold, name.size, middle,
             L.card_name_baseline, true, T.title);
  if (!kWebAddress.empty())
    fonts.draw(p.end_card_, kWebAddress, Fonts::Weight::ExtraBold, L.card_web_size, middle,
               L.card_web_baseline, true, T.web_address);

  // Moved only now, because the code above still reads both parameters; `undimmed` below reads the
  // members, so the bar colours have to come after this.
  p.song_ = std::move(song);
  p.look_ = std::move(look);
  // Bar colours: the background moved toward the note's colour by a share that grows with the
  // velocity, so soft notes look dimmer; a fixed note colour is drawn as it is.
  p.bar_colours_.reserve(p.song_.notes.size());
  // One colour is added for each note, in the notes' order, since `scene` looks it up by the
  // note's index.
  for (const song::Note& note : p.song_.notes) {
    const Rgb base = p.undimmed(note);
    if (p.look_.note_colour) {
      p.bar_colours_.push_back(base);
      continue;
    }
    // Runs from the theme's floor at velocity 0 to 1 at 127. Velocity 64 with a floor of 0.55
    // gives 0.777, which takes a red of 15 toward 70 as far as 58.
    const double f = note.velocity * (1.0 - T.velocity_floor) / 127.0 + T.velocity_floor;
    const auto toward = [&](std::uint8_t from, std::uint8_t to) {
      return static_cast<std::uint8_t>(std::clamp(round_even(from + (to - from) * f), 0.0, 255.0));
    };
    p.bar_colours_.push_back({toward(T.background.r, base.r), toward(T.background.g, base.g),
                              toward(T.background.b, base.b)});
  }
  return p;
}

void Painter::scene(double t, Picture& canvas) const {
  const VideoLayout& L = *layout_;
  const Theme& T = *theme_;
  // A canvas that already fits is reused without a new allocation. The copy below needs both pixel
  // buffers to have the same length.
  if (canvas.width != L.width || canvas.height != L.height ||
      canvas.pixels.size() != background_.pixels.size()) {
    canvas = Picture::make(L.width, L.height, T.background);
  }
  // Covers the whole canvas, so nothing of an earlier frame shows through.
  std::memcpy(canvas.pixels.data(), background_.pixels.data(), background_.pixels.size());

  // Falling notes.
  std::array<std::optional<Rgb>, 128> lit{};
  for (std::size_t i = 0; i < song_.notes.size(); ++i) {
    const song::Note& note = song_.notes[i];
    // Keys outside the song's range have no position in `keys_`.
    if (note.key < song_.lowest_key || note.key > song_.highest_key) continue;
    // The end is not included, so a note that stops at 2.0 s no longer lights its key when t is
    // 2.0. If several notes hold one key, the last in the list gives the colour, undimmed by
    // velocity.
    if (note.start_s <= t && t < note.end_s) lit[note.key] = undimmed(note);
    if (note.end_s < t - kLinger_s || note.start_s > t + L.look_ahead_s) continue;
    // Time runs upwards from the hit line, so a note's end is its top edge. In the tall layout a
    // note from 1 s to 1.5 s ahead spans about rows 808 to 1038. The top stops at row 260, which
    // the title strip covers later.
    const double top =
        std::max(L.note_top - kBarOverhang, L.hit_line - (note.end_s - t) * pixels_per_second_);
    const double bottom =
        std::min(L.hit_line, L.hit_line - (note.start_s - t) * pixels_per_second_);
    // After the limits a bar may have no height left, as with a note of no length.
    if (!(top < bottom)) continue;
    const Key& key = keys_[note.key];
    canvas.rounded(key.x + kBarInset, top, key.x + key.width - kBarInset, bottom, kBarRadius,
                   bar_colours_[i]);
  }

  // Keyboard: base, hit bands, white keys with 2-pixel gaps, then black keys over them.
  const long top = static_cast<long>(round_even(L.hit_line));
  const long bottom = static_cast<long>(round_even(L.hit_line + L.keyboard_height));
  const long right = static_cast<long>(L.width) - 1;
  fill(canvas, 0, right, top, bottom, T.keyboard_base);
  // Drawn after the notes, so the four rows above the hit line hide the lower ends of the bars.
  fill(canvas, 0, right, top - kHitBandAbove, top - 1, T.hit_band);
  fill(canvas, 0, right, bottom + 1, bottom + kHitBandBelow, T.hit_band);
  for (int k = song_.lowest_key; k <= song_.highest_key; ++k) {
    if (is_black(k)) continue;
    // A key from 100 to 200 fills columns 101 to 198 and the next begins at 201, which leaves 199
    // and 200 in the base colour as the gap.
    const long x0 = static_cast<long>(round_even(keys_[k].x)) + 1;
    const long x1 = static_cast<long>(round_even(keys_[k].x + keys_[k].width)) - 2;
    fill(canvas, x0, x1, top, bottom, lit[k].value_or(T.white_key));
  }
  const long black_rows = static_cast<long>(round_even(L.keyboard_height * kBlackKeyLength));
  // A separate pass after the white keys, because each black key overlaps its neighbours and would
  // otherwise be painted over.
  for (int k = song_.lowest_key; k <= song_.highest_key; ++k) {
    if (!is_black(k)) continue;
    // Both rounded edge columns are the key's; its length is black_rows rows.
    const long x0 = static_cast<long>(round_even(keys_[k].x));
    const long x1 = static_cast<long>(round_even(keys_[k].x + keys_[k].width));
    fill(canvas, x0, x1, top, top + black_rows - 1, lit[k].value_or(T.black_key));
  }

  // Title strip, then the fade under it toward the background.
  std::memcpy(canvas.pixels.data(), title_strip_.pixels.data(), title_strip_.pixels.size());
  const double fade_rows = static_cast<double>(L.fade_end - L.title_height);
  for (std::size_t y = L.title_height; y < L.fade_end && y < L.height; ++y) {
    // In the tall layout the fade has 88 rows: row 312 gets 255, pure background, row 356 gets 128
    // and row 399 gets 3. Bars and background picture thus emerge gradually from under the strip.
    const auto a =
        static_cast<unsigned>(round_even(static_cast<double>(L.fade_end - y) * 255.0 / fade_rows));
    std::uint8_t* row = &canvas.pixels[y * L.width * 3];
    for (std::size_t x = 0; x < L.width; ++x) blend(row + x * 3, T.background, a);
  }

  // Has to follow the strip and the fade: the bar lies inside the fade in the tall layout and
  // across the strip's lower edge in the wide one, and would be covered or dimmed.
  if (look_.bar) {
    const double w = static_cast<double>(L.width);
    canvas.rounded(L.margin, L.bar_top, w - L.margin, L.bar_bottom, kProgressRadius,
                   T.progress_track);
    // The lower limit on the length avoids a division by zero for a song that ends at 0, and the
    // clamp keeps the bar full for times after the song's end.
    const double fraction = std::clamp(t / std::max(song_.end_s, 1e-9), 0.0, 1.0);
    if (fraction > 0) {
      // Grows from the left margin over the track: halfway through the song, the tall layout's
      // fill ends at 72 + 936 / 2 = 540.
      canvas.rounded(L.margin, L.bar_top, L.margin + (w - 2 * L.margin) * fraction, L.bar_bottom,
                     kProgressRadius, T.progress_fill);
    }
  }

  // The rows go back to where `make` cut them out and replace whatever was drawn there.
  std::memcpy(&canvas.pixels[L.bottom_top * L.width * 3], bottom_strip_.data(),
              bottom_strip_.size());
}

}  // namespace melvark
