/*
 * Divides the canvas into bands and turns pointer positions, levels and settings into keys,
 * velocities, painted sizes and short texts. The functions work from their arguments and keep no
 * state. The only order is one of data: slot_rect and pedal_rect need the Bands from main_bands,
 * and the hit test and velocity need the KeyboardLayout from keyboard_layout.
 */
#include "melvark/window/gui/screen_layout.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "melvark/window/app.h"

namespace melvark::gui {

namespace {
constexpr float kHostShift = 54;      // the height of the file row a plug-in host does without
constexpr float kMidiOutReserve = 150;
constexpr float kPedalWidth = 112;
constexpr float kPedalGap = 14;
}  // namespace

// Bands above the lists are measured from the top edge and those below from the bottom, so the
// lists take what is left: 246 to 856 of 992 points, or 192 to 802 of 938 in a host, 610 either
// way.
Bands main_bands(Rect c, bool host) {
  Bands b;
  b.canvas = c;
  b.host = host;
  b.shift = host ? kHostShift : 0;
  b.inner_width = c.right - c.left - 16;
  const float x0 = c.left, y0 = c.top, X1 = c.right, Y1 = c.bottom, D = b.shift;
  b.header = {x0, y0, X1, y0 + 34};
  b.stats_y = y0 + 50;
  b.pieces_y = y0 + 70;
  if (!host) {
    b.file_row = {x0 + 8, y0 + 88, X1 - 8, y0 + 112};
    b.timeline = {x0 + 464, y0 + 88, X1 - 364, y0 + 134};
    b.button_row = {x0 + 8, y0 + 142, X1 - 8, y0 + 168};
  } else {
    b.button_row = {x0 + 8, y0 + 88, X1 - 8, y0 + 114};
  }
  b.sliders_switch = {X1 - 348, y0 + 88, X1 - 8, y0 + 112};
  b.slot_strip = {x0 + 8, y0 + 176 - D, X1 - 8, y0 + 238 - D};
  if (!host) b.midi_out = {X1 - 158, b.slot_strip.top, X1 - 8, b.slot_strip.bottom};
  b.lists = {x0 + 8, y0 + 246 - D, X1 - 8, Y1 - 136};
  b.information = {x0 + 8, Y1 - 136, X1 - 8, Y1 - 106};
  b.status = {x0 + 8, Y1 - 106, X1 - 8, Y1 - 88};
  // The 126 is the pedal gap and column together. At 1600 points wide the quotient is just over
  // 28, so the cap holds, and keys and pedals, centred as one block, run from 9 to 1591.
  const float kw = std::min((b.inner_width - 126) / kWhiteKeys, 28.0f);
  const float KW = kWhiteKeys * kw;
  const float kx0 = (x0 + X1) / 2 - (kPedalGap + KW + kPedalWidth) / 2;
  b.keyboard = {kx0, Y1 - 88, kx0 + KW, Y1 - 4};
  b.pedals_left = kx0 + KW + kPedalGap;
  return b;
}

Rect slot_rect(const Bands& b, int slot) {
  // The -8 gives back the gap after the last slot, which nothing follows in a host. On a
  // 1600-point canvas slots are 390 wide there, against 350.5 beside the MIDI-out box.
  const float reserve = b.host ? -8 : kMidiOutReserve;
  const float S = (b.inner_width - reserve - 32) / 4;
  const float x = b.canvas.left + 8 + slot * (S + 8);
  return {x, b.slot_strip.top, x + S, b.slot_strip.bottom};
}

Rect pedal_rect(const Bands& b, int pedal) {
  const float t = b.keyboard.top + 28.0f * pedal;
  return {b.pedals_left, t, b.pedals_left + kPedalWidth, t + 28};
}

// ---- Keyboard --------------------------------------------------------------------------------

bool is_white_key(int key) {
  switch (key % 12) {
    case 0: case 2: case 4: case 5: case 7: case 9: case 11: return true;
    default: return false;
  }
}

namespace {
// The number of white keys below a key, counted from A0.
int white_index(int key) {
  int n = 0;
  for (int k = kLowestKey; k < key; ++k) n += is_white_key(k);
  return n;
}
}  // namespace

KeyboardLayout keyboard_layout(Rect r) {
  KeyboardLayout l;
  l.white = std::min(r.width() / kWhiteKeys, 28.0f);
  l.left = r.centre_x() - 26 * l.white;
  l.right = l.left + kWhiteKeys * l.white;
  l.top = r.top;
  l.bottom = r.bottom;
  return l;
}

Rect KeyboardLayout::key(int k) const {
  if (is_white_key(k)) {
    const float x = left + white_index(k) * white;
    return {x, top, x + white - 1, bottom};
  }
  // A black key sits on the boundary after the white key below it.
  const float xb = left + (white_index(k - 1) + 1) * white - 0.3f * white;
  return {xb, top, xb + 0.6f * white, black_bottom()};
}

std::optional<int> KeyboardLayout::key_at(Point p) const {
  if (p.x < left || p.x > right || p.y < top || p.y > bottom) return std::nullopt;
  if (p.y <= black_bottom()) {
    for (int k = kLowestKey; k <= kHighestKey; ++k) {
      if (is_white_key(k)) continue;
      const Rect r = key(k);
      if (r.left <= p.x && p.x <= r.right) return k;
    }
  }
  // A point on the right edge would give 52, hence the limit. It also guarantees that the search
  // below ends, at key 108 at the latest.
  const int j = std::min(static_cast<int>(std::floor((p.x - left) / white)), kWhiteKeys - 1);
  int k = kLowestKey;
  for (int seen = -1;; ++k) {
    seen += is_white_key(k);
    if (seen == j && is_white_key(k)) break;
  }
  return k;
}

int KeyboardLayout::velocity(int k, float y) const {
  // A black key is shorter, so its own length is the scale; halfway down either kind gives 62.
  const float h = is_white_key(k) ? height() : 0.62f * height();
  const double depth = std::clamp((y - top) / h, 0.0f, 1.0f);
  return static_cast<int>(std::lround(depth * 116 + 4));
}

// ---- Meters ----------------------------------------------------------------------------------

float meter_fraction(float level) {
  if (level <= 1e-6f) return 0;
  return std::clamp((20 * std::log10(level) + 60) / 60, 0.0f, 1.0f);
}

MeterSegments meter_segments(float mx, float level) {
  const float f = meter_fraction(level);
  MeterSegments s;
  // The meter is 440 wide, and 352 and 418 are its 0.8 and 0.95 marks, or -12 and -3 dB. At -6 dB
  // green is full, accent reaches 396 and red is empty.
  s.green_right = mx + 440 * std::min(f, 0.8f);
  s.accent_left = mx + 352;
  s.accent_right = std::min(f, 0.95f) > 0.8f ? mx + 440 * std::min(f, 0.95f) : s.accent_left;
  s.red_left = mx + 418;
  s.red_right = f > 0.95f ? mx + 440 * f : s.red_left;
  return s;
}

std::string meter_readout(float hold) {
  double db = hold <= 1e-6f ? -99.9 : 20 * std::log10(static_cast<double>(hold));
  if (db <= -99.9) db = -99.9;
  return fmt::format("{:.1f} dB", db);
}

// ---- Timeline --------------------------------------------------------------------------------

std::vector<Bar> activity_bars(std::span<const float> profile, float usable_width) {
  std::vector<Bar> bars;
  const std::size_t N = profile.size();
  const int n = static_cast<int>(std::floor(usable_width / 3));
  if (N == 0 || n <= 0) return bars;
  float peak = 1e-9f;
  for (float v : profile) peak = std::max(peak, v);
  for (int i = 0; i < n; ++i) {
    const std::size_t a = N * i / n;
    // Each bar reads at least one value, even when the profile has fewer values than there are
    // bars: 2 values over 4 bars are read as 0, 0, 1, 1.
    const std::size_t b = std::min(N, std::max(N * (i + 1) / n, a + 1));
    float m = 0;
    for (std::size_t j = a; j < b; ++j) m = std::max(m, profile[j]);
    // The square root lifts quiet passages: a quarter of the peak stands 19 high. Silent stretches
    // get no bar, so the index carries the position.
    if (m / peak > 0) bars.push_back({i, std::max(2.0f, 38 * std::sqrt(m / peak))});
  }
  return bars;
}

// ---- Texts -----------------------------------------------------------------------------------

std::string render_caption(std::optional<uint32_t> thousandths) {
  if (!thousandths) return "Render to audio";
  return fmt::format("Rendering {:.0f}% (stop)", std::min<uint32_t>(*thousandths, 1000) / 10.0);
}

std::string video_caption(std::optional<uint32_t> thousandths) {
  if (!thousandths) return "Make video\u2026";
  // Whole-number division makes 999 read 99%, so 100% appears only from 1000 up.
  return fmt::format("Making video {}%\u2026", std::min<uint32_t>(*thousandths, 1000) / 10);
}

std::string render_piece(uint32_t thousandths) {
  return fmt::format("rendering to audio {:.0f}%", std::min<uint32_t>(thousandths, 1000) / 10.0);
}

std::string files_caption(const FileLevel& level, const FileEnding& ending) {
  return fmt::format("Files: {}, {}\u2026", level.name(), ending.name());
}

std::string info_number(double v) {
  const double a = std::abs(v);
  // The format is chosen before rounding, so 9.999 gives 10.00 and 99.96 gives 100.0.
  if (a >= 100 || (v == std::floor(v) && a >= 10)) return fmt::format("{:.0f}", v);
  if (a >= 10) return fmt::format("{:.1f}", v);
  return fmt::format("{:.2f}", v);
}

std::string layer_summary(bool on, float level_db, uint16_t channels, int octave, float delay_ms) {
  const bool unchanged = level_db == 0 && channels == 0xFFFF && octave == 0 && delay_ms == 0;
  // A slot that is off but has a changed setting still gets a line; one that is on and unchanged
  // gives "0 dB".
  if (!on && unchanged) return {};
  std::string s = level_db == 0 ? std::string("0") : fmt::format("{:+.0f}", level_db);
  s += " dB";
  if (channels != 0xFFFF) s += fmt::format(", ch {}", live::channels_label(channels));
  if (octave != 0) s += fmt::format(", {:+} oct", octave);
  if (delay_ms > 0) s += fmt::format(", +{:.0f} ms", delay_ms);
  return s;
}

float light_brightness(double t_s, bool heard) {
  // The light is out after 0.15 s and, being squared, drops fastest at first: at 0.075 s a heard
  // note gives 0.25, another 0.125. Negative times count as zero.
  const double fade = std::clamp(1 - std::max(t_s, 0.0) / 0.15, 0.0, 1.0);
  return static_cast<float>((heard ? 1.0 : 0.5) * fade * fade);
}

}  // namespace melvark::gui
