#include "melvark/cli/compare_terminal.h"

#include <algorithm>
#include <array>
#include <climits>
#include <clocale>
#include <cstdio>

#include <fmt/format.h>

#include "melvark-core/platform/env.h"
#include "melvark-core/formats/utf8.h"
#include "melvark/platform/terminal_guard.h"

// ncurses' function-like macros (clear, erase, timeout, ...) would rewrite ordinary names.
#define NCURSES_NOMACROS 1
#define NCURSES_WIDECHAR 1
#include <curses.h>

namespace melvark::compare {
namespace {

// xterm's button-event mouse mode: presses, releases, and moves while a button is held. ncurses
// itself asks only for presses and releases.
constexpr const char* kDragReportsOn = "\033[?1002h";
constexpr const char* kMouseReportsOff = "\033[?1002l\033[?1006l\033[?1000l";
// How long a lone Esc waits for the rest of an escape sequence; ncurses' default is a second.
constexpr int kEscDelayMs = 25;

// xterm's default palette, for matching RGB colours to a palette and palette entries to RGB.
// clang-format off
constexpr std::array<std::array<uint8_t, 3>, 16> kPalette = {{
    {0, 0, 0}, {205, 0, 0}, {0, 205, 0}, {205, 205, 0}, {0, 0, 238}, {205, 0, 205},
    {0, 205, 205}, {229, 229, 229}, {127, 127, 127}, {255, 0, 0}, {0, 255, 0}, {255, 255, 0},
    {92, 92, 255}, {255, 0, 255}, {0, 255, 255}, {255, 255, 255},
}};
// clang-format on

int distance(std::array<uint8_t, 3> a, std::array<uint8_t, 3> b) {
  int d = 0;
  for (int i = 0; i < 3; ++i) d += (a[i] - b[i]) * (a[i] - b[i]);
  return d;
}

int nearest_in_palette(std::array<uint8_t, 3> rgb, int entries) {
  int best = 0;
  for (int i = 1; i < entries; ++i) {
    if (distance(rgb, kPalette[i]) < distance(rgb, kPalette[best])) best = i;
  }
  return best;
}

// The nearest of xterm's 256 colours: the 6×6×6 cube or the grey ramp.
int nearest_of_256(std::array<uint8_t, 3> rgb) {
  constexpr std::array<int, 6> kLevels = {0, 95, 135, 175, 215, 255};
  const auto level = [&](int v) {
    int best = 0;
    for (int i = 1; i < 6; ++i) {
      if (std::abs(v - kLevels[i]) < std::abs(v - kLevels[best])) best = i;
    }
    return best;
  };
  const int r = level(rgb[0]), g = level(rgb[1]), b = level(rgb[2]);
  const int cube = 16 + 36 * r + 6 * g + b;
  const std::array<uint8_t, 3> cube_rgb = {static_cast<uint8_t>(kLevels[r]),
                                           static_cast<uint8_t>(kLevels[g]),
                                           static_cast<uint8_t>(kLevels[b])};
  const int mean = (rgb[0] + rgb[1] + rgb[2]) / 3;
  const int step = std::clamp((mean - 8 + 5) / 10, 0, 23);
  const uint8_t grey_level = static_cast<uint8_t>(8 + 10 * step);
  const std::array<uint8_t, 3> grey_rgb = {grey_level, grey_level, grey_level};
  return distance(rgb, grey_rgb) < distance(rgb, cube_rgb) ? 232 + step : cube;
}

// The terminal entry to open: a "-direct" one of the same family when COLORTERM says the
// terminal shows true colour but its own entry does not.
std::string direct_entry(const std::string& term) {
  const std::string colourterm = platform::env("COLORTERM").value_or("");
  if (colourterm != "truecolor" && colourterm != "24bit") return {};
  if (term.empty() || term.ends_with("-direct")) return {};
  return term.substr(0, term.find('-')) + "-direct";
}


}  // namespace

struct ConsoleTerminal::State {
  std::unique_ptr<platform::TerminalGuard> guard;
  SCREEN* screen = nullptr;
  int colours = 0;  // 0 without colour, else the terminal's count

  // The terminal's number for a colour, -1 for its default.
  int colour_number(const Colour& c) const {
    if (c.kind == Colour::Kind::Default || colours == 0) return -1;
    const std::array<uint8_t, 3> rgb = c.kind == Colour::Kind::Rgb
                                           ? std::array<uint8_t, 3>{c.r, c.g, c.b}
                                           : kPalette[c.index & 15];
    if (colours >= 0x1000000) {
      // Direct colour: numbers below 8 are the terminal's own palette, the rest RGB.
      if (c.kind == Colour::Kind::Palette && c.index < 8) return c.index;
      return std::max((rgb[0] << 16) | (rgb[1] << 8) | rgb[2], 8);
    }
    if (c.kind == Colour::Kind::Palette && c.index < colours) return c.index;
    if (colours >= 256) return nearest_of_256(rgb);
    return nearest_in_palette(rgb, std::min(colours, 16));
  }

  cchar_t cell(char32_t ch, const Style& style) const {
    attr_t attrs = style.bold ? A_BOLD : A_NORMAL;
    int pair = 0;
    if (colours > 0) {
      const int fg = colour_number(style.fg), bg = colour_number(style.bg);
      if (fg != -1 || bg != -1) pair = std::max(alloc_pair(fg, bg), 0);
    } else if (style.bg.kind != Colour::Kind::Default) {
      attrs |= A_REVERSE;  // a highlighted cell stays visible without colours
    }
    wchar_t text[2] = {static_cast<wchar_t>(ch), L'\0'};
    cchar_t out{};
    setcchar(&out, text, attrs, static_cast<short>(std::min(pair, SHRT_MAX)), &pair);
    return out;
  }

  void give_back() {
    if (!screen) return;
    putp(kMouseReportsOff);
    mousemask(0, nullptr);
    endwin();
    delscreen(screen);
    screen = nullptr;
  }
};

ConsoleTerminal::ConsoleTerminal(std::unique_ptr<State> state) : state_(std::move(state)) {}

ConsoleTerminal::~ConsoleTerminal() {
  state_->give_back();
  state_->guard.reset();
}

Result<std::unique_ptr<ConsoleTerminal>> ConsoleTerminal::open() {
  auto state = std::make_unique<State>();
  Result<std::unique_ptr<platform::TerminalGuard>> guard = platform::TerminalGuard::arm();
  if (!guard) return std::move(guard).take_error();
  state->guard = std::move(*guard);

  std::setlocale(LC_CTYPE, "");  // wide characters as UTF-8
  const std::string term = platform::env("TERM").value_or("");
  const std::string direct = direct_entry(term);
  if (!direct.empty()) state->screen = newterm(direct.c_str(), stdout, stdin);
  if (!state->screen) state->screen = newterm(term.empty() ? nullptr : term.c_str(), stdout, stdin);
  if (!state->screen) {
    return fail("cannot open the terminal '{}': ncurses does not know it", term);
  }
  set_term(state->screen);

  std::string restore;
  for (const char* capability : {"rmkx", "sgr0", "cnorm", "rmcup"}) {
    const char* bytes = tigetstr(capability);
    if (bytes && bytes != reinterpret_cast<char*>(-1)) restore += bytes;
  }
  state->guard->set_restore(std::string(kMouseReportsOff) + restore);

  raw();
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  set_escdelay(kEscDelayMs);
  curs_set(0);
  if (has_colors() && start_color() == OK) {
    use_default_colors();
    state->colours = COLORS;
  }
  mousemask(ALL_MOUSE_EVENTS | REPORT_MOUSE_POSITION, nullptr);
  mouseinterval(0);  // presses and releases as they come, never held back to make clicks
  putp(kDragReportsOn);
  std::fflush(stdout);
  return std::unique_ptr<ConsoleTerminal>(new ConsoleTerminal(std::move(state)));
}

int ConsoleTerminal::stop_signal() const { return state_->guard->stop_signal(); }

Rect ConsoleTerminal::area() {
  const int width = std::clamp(getmaxx(stdscr), 0, 65535);
  const int height = std::clamp(getmaxy(stdscr), 0, 65535);
  return Rect{0, 0, static_cast<uint16_t>(width), static_cast<uint16_t>(height)};
}

Status ConsoleTerminal::draw(const std::vector<Line>& lines, Rect area) {
  werase(stdscr);
  std::vector<cchar_t> row;
  for (std::size_t r = 0; r < lines.size() && r < area.height; ++r) {
    row.clear();
    for (const Span& span : lines[r]) {
      for (char32_t ch : code_points(span.text)) {
        if (row.size() >= area.width) break;
        row.push_back(state_->cell(ch, span.style));
      }
    }
    if (!row.empty()) {
      mvwadd_wchnstr(stdscr, static_cast<int>(area.y + r), area.x, row.data(),
                     static_cast<int>(row.size()));
    }
  }
  if (wrefresh(stdscr) == ERR) return fail("cannot draw the screen");
  return {};
}

Result<std::optional<Input>> ConsoleTerminal::poll(std::chrono::milliseconds wait) {
  wtimeout(stdscr, static_cast<int>(wait.count()));
  wint_t ch = 0;
  const int got = wget_wch(stdscr, &ch);
  if (got == ERR) return std::optional<Input>();  // no event within the wait, or a signal
  if (got == KEY_CODE_YES) {
    Key key;
    switch (ch) {
      case KEY_LEFT:
        key.code = Key::Code::Left;
        break;
      case KEY_RIGHT:
        key.code = Key::Code::Right;
        break;
      case KEY_UP:
        key.code = Key::Code::Up;
        break;
      case KEY_DOWN:
        key.code = Key::Code::Down;
        break;
      case KEY_PPAGE:
        key.code = Key::Code::PageUp;
        break;
      case KEY_NPAGE:
        key.code = Key::Code::PageDown;
        break;
      case KEY_HOME:
        key.code = Key::Code::Home;
        break;
      case KEY_BTAB:
        key.code = Key::Code::BackTab;
        break;
      case KEY_ENTER:
        key.code = Key::Code::Enter;
        break;
      case KEY_RESIZE:
        return std::optional<Input>(Resize{});
      case KEY_MOUSE: {
        MEVENT event{};
        if (getmouse(&event) != OK) return std::optional<Input>();
        Mouse mouse;
        mouse.column = static_cast<uint16_t>(std::clamp(event.x, 0, 65535));
        mouse.row = static_cast<uint16_t>(std::clamp(event.y, 0, 65535));
        const mmask_t b = event.bstate;
        if (b & (BUTTON1_RELEASED | BUTTON2_RELEASED | BUTTON3_RELEASED)) {
          mouse.kind = Mouse::Kind::Up;
        } else if (b & REPORT_MOUSE_POSITION) {
          // Button-event mode reports moves only while a button is held.
          mouse.kind = Mouse::Kind::Drag;
          mouse.left = (b & (BUTTON2_PRESSED | BUTTON3_PRESSED)) == 0;
        } else if (b & (BUTTON1_PRESSED | BUTTON2_PRESSED | BUTTON3_PRESSED)) {
          mouse.kind = Mouse::Kind::Down;
          mouse.left = (b & BUTTON1_PRESSED) != 0;
        }
        return std::optional<Input>(mouse);
      }
      default:
        break;
    }
    return std::optional<Input>(key);
  }
  Key key;
  if (ch == 27) {
    key.code = Key::Code::Esc;
  } else if (ch == '\t') {
    key.code = Key::Code::Tab;
  } else if (ch == '\r' || ch == '\n') {
    key.code = Key::Code::Enter;
  } else if (ch >= 1 && ch <= 26 && ch != 8) {
    // A control letter in raw mode: the letter with Ctrl held, and modifiers are not looked at.
    key.code = Key::Code::Char;
    key.ch = U'a' + (ch - 1);
  } else if (ch >= 32 && ch != 127) {
    key.code = Key::Code::Char;
    key.ch = static_cast<char32_t>(ch);
  }
  return std::optional<Input>(key);
}

}  // namespace melvark::compare
