// The listening screen of the comparison: the state of a running comparison (`ListeningScreen`),
// the lines one pass draws with their click regions, what keys and the mouse do, and the loop. The
// terminal sits behind `Terminal` and the live player behind `PlayerLink`, so tests drive the
// screen with neither.
//
// One pass of the loop, on the main thread:
//   draw(area), terminal.draw   the whole screen, every pass: the playhead moves ~20 times a second
//   a pending piece: switch_to  loaded between two draws; the player sounds the old one meanwhile
//   terminal.poll(50 ms)        a key or a mouse report goes to handle()
//   quit or a stop signal       the loop ends
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "melvark-core/result.h"
#include "melvark-core/stream/engine.h"
#include "melvark/cli/clips.h"
#include "melvark/cli/compare_files.h"
#include "melvark/live/midi_out.h"
#include "melvark/live/player.h"

namespace melvark::compare {

// ---- What the screen shows ----------------------------------------------------------------------

// The terminal's default colour, an entry of its 16-colour palette, or an RGB colour.
struct Colour {
  enum class Kind : uint8_t { Default, Palette, Rgb };
  Kind kind = Kind::Default;
  uint8_t index = 0;  // Palette
  uint8_t r = 0, g = 0, b = 0;

  static constexpr Colour palette(uint8_t i) { return {Kind::Palette, i, 0, 0, 0}; }
  static constexpr Colour rgb(uint8_t r, uint8_t g, uint8_t b) { return {Kind::Rgb, 0, r, g, b}; }
  bool operator==(const Colour&) const = default;
};

inline constexpr Colour kBlack = Colour::palette(0);
inline constexpr Colour kRed = Colour::palette(1);
inline constexpr Colour kGreen = Colour::palette(2);
inline constexpr Colour kYellow = Colour::palette(3);
inline constexpr Colour kBlue = Colour::palette(4);
inline constexpr Colour kCyan = Colour::palette(6);
inline constexpr Colour kDarkGrey = Colour::palette(8);
inline constexpr Colour kWhite = Colour::palette(15);

struct Style {
  Colour fg, bg;
  bool bold = false;
  bool operator==(const Style&) const = default;
};

struct Span {
  std::string text;  // UTF-8; every character the screen uses is one cell wide
  Style style;
};
using Line = std::vector<Span>;

// Terminal cells.
struct Rect {
  uint16_t x = 0, y = 0, width = 0, height = 0;
  bool contains(uint16_t column, uint16_t row) const;
  bool operator==(const Rect&) const = default;
};

// A clickable region's meaning.
struct Hit {
  enum class Kind : uint8_t { Piece, Version };
  Kind kind = Kind::Version;
  uint64_t index = 0;
};

// ---- What the terminal reports ------------------------------------------------------------------

struct Key {
  enum class Code : uint8_t {
    Char,
    Enter,
    Esc,
    Tab,
    BackTab,
    Left,
    Right,
    Up,
    Down,
    PageUp,
    PageDown,
    Home,
    Other
  };
  Code code = Code::Other;
  char32_t ch = 0;  // Char: the character, a control letter (Ctrl+C) as its letter
};

struct Mouse {
  enum class Kind : uint8_t { Down, Drag, Up, Other };
  Kind kind = Kind::Other;
  bool left = false;  // Down and Drag: the left button
  uint16_t column = 0, row = 0;
};

struct Resize {};

using Input = std::variant<Key, Mouse, Resize>;

// A full-screen terminal. Its owner restores the terminal when it is dropped.
class Terminal {
 public:
  virtual ~Terminal() = default;
  // The area to draw in: the whole terminal, as it is now.
  virtual Rect area() = 0;
  // Shows `lines` from the area's top row, left-aligned; what does not fit is cut off.
  virtual Status draw(const std::vector<Line>& lines, Rect area) = 0;
  // Waits up to `wait` for an event; none when none came.
  virtual Result<std::optional<Input>> poll(std::chrono::milliseconds wait) = 0;
  // True once the process was asked to stop (SIGINT, SIGTERM, SIGHUP): the loop ends as with q.
  virtual bool stop_requested() const { return false; }
};

// ---- The comparison -----------------------------------------------------------------------------

// What the screen needs of the live player.
struct PlayerLink {
  std::string device;  // the output's label
  // Frames rendered but not heard yet; called from the main and the MIDI sender thread.
  std::function<uint64_t()> queued;
  // Hands the player a new engine, which it fades to (dropped when the hand-over fails).
  std::function<void(std::unique_ptr<Engine>)> play;
};

// The link to a running live player, which must outlive the link's users.
PlayerLink player_link(Player& player);

// The help lines, in dark grey, and the one for pieces with a MIDI file.
extern const char* const kHelpLines[4];
extern const char* const kMidiHelpLine;
inline constexpr const char* kMarksFile = "compare_marks.txt";

class ListeningScreen {
 public:
  // `first` is the first piece loaded; its engine is already playing.
  ListeningScreen(std::vector<Set> sets, Loaded first, PlayerLink player, double rate, bool matched,
                  std::optional<std::string> midi_out, std::string status);
  ~ListeningScreen();  // stops the MIDI sender first, which silences its port
  ListeningScreen(const ListeningScreen&) = delete;
  ListeningScreen& operator=(const ListeningScreen&) = delete;

  // The frame being heard: the playhead less what is still on its way to the device, within the
  // loop of `length + gap` frames; `length` during the gap.
  uint64_t position() const;
  // Seeks `seconds` from the position heard, within the sound; returns the target frame.
  uint64_t jump(double seconds);
  // Selects version `k` when the piece has it.
  void select(uint64_t k);
  // Appends the marked spot to the marks file beside the piece; reports in `status`.
  void mark();
  // (Re)starts the current piece's MIDI sending; reports failures in `status`.
  void start_midi();
  // Loads piece `i` and hands its engine to the player; a failure goes to `status` and the
  // current piece plays on.
  void switch_to(uint64_t i);

  // The screen in `area`; rebuilds `hits` and `timeline`.
  std::vector<Line> draw(Rect area);
  void handle(const Input& input);

  // The state, read by tests.
  std::optional<uint64_t> pending;  // a piece asked for, loaded at the next pass
  std::vector<Set> sets;
  std::vector<std::vector<float>> overviews;
  std::vector<double> gains_db;
  std::vector<std::pair<Rect, Hit>> hits;
  std::string status;
  std::optional<std::string> midi_out;
  struct MidiLink {
    std::unique_ptr<Sender> sender;
    std::string port;  // its full name
  };
  std::optional<MidiLink> midi_link;
  clips::ClipControl control;
  uint64_t piece = 0;
  uint64_t version = 0;  // equals control->selected after every change from here
  double rate = 48000;
  std::optional<Rect> timeline;
  bool matched = true;
  bool dragging = false;
  bool quit = false;

 private:
  void key(const Key& key);
  void mouse(const Mouse& mouse);
  void origin_from_column(uint16_t column);
  bool midi_version_selected() const;

  PlayerLink player_;
};

// The passes until q, Esc, a stop request or a failure (of drawing or of reading the terminal).
Status run_screen(ListeningScreen& app, Terminal& terminal);

}  // namespace melvark::compare
