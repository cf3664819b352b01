// The listening screen on the Windows console: the console's virtual-terminal mode draws it
// (the alternate screen, colours as named entries or RGB, the cursor hidden, no line wrap); a
// console without it (or one that takes the mode but shows the sequences as text, as Wine's
// console on a terminal does) gets the same screen in its cells, on a screen buffer of its own,
// in its 16 colours. The console's input records bring keys, the mouse and size changes (raw input: no line editing, no echo,
// Ctrl+C a key; quick edit off so that a click reaches the program). The console's modes and
// standard error are kept by the terminal guard (platform/terminal_guard.h), which gives them
// back on every way out.
#include "melvark/cli/compare_terminal.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "melvark-core/platform/wide_windows.h"
#include "melvark-core/formats/utf8.h"
#include "melvark/cli/platform/console_input_windows.h"
#include "melvark/platform/terminal_guard.h"

namespace melvark::compare {
namespace {

// The alternate screen, the cursor hidden, no wrap at the right edge (a full last row would
// scroll the screen), everything cleared.
constexpr const char* kEnter = "\033[?1049h\033[?25l\033[?7l\033[H\033[2J";
constexpr const char* kLeave = "\033[0m\033[?7h\033[?25h\033[?1049l";

std::optional<Key> key_of(const KEY_EVENT_RECORD& k) {
  if (!k.bKeyDown) return std::nullopt;
  Key key;
  switch (k.wVirtualKeyCode) {
    case VK_LEFT: key.code = Key::Code::Left; return key;
    case VK_RIGHT: key.code = Key::Code::Right; return key;
    case VK_UP: key.code = Key::Code::Up; return key;
    case VK_DOWN: key.code = Key::Code::Down; return key;
    case VK_PRIOR: key.code = Key::Code::PageUp; return key;
    case VK_NEXT: key.code = Key::Code::PageDown; return key;
    case VK_HOME: key.code = Key::Code::Home; return key;
    case VK_RETURN: key.code = Key::Code::Enter; return key;
    case VK_ESCAPE: key.code = Key::Code::Esc; return key;
    case VK_TAB:
      key.code = (k.dwControlKeyState & SHIFT_PRESSED) ? Key::Code::BackTab : Key::Code::Tab;
      return key;
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_CAPITAL:
    case VK_LWIN:
    case VK_RWIN:
      return std::nullopt;
    default:
      break;
  }
  const wchar_t ch = k.uChar.UnicodeChar;
  if (ch >= 1 && ch <= 26 && ch != 8) {
    // A control letter: the letter with Ctrl held, and modifiers are not looked at.
    key.code = Key::Code::Char;
    key.ch = U'a' + (ch - 1);
  } else if (ch >= 32 && ch != 127 && (ch < 0xD800 || ch > 0xDFFF)) {
    key.code = Key::Code::Char;
    key.ch = static_cast<char32_t>(ch);
  }
  return key;
}

std::optional<Mouse> mouse_of(const MOUSE_EVENT_RECORD& m, DWORD& buttons) {
  Mouse mouse;
  mouse.column = static_cast<uint16_t>(std::max<SHORT>(m.dwMousePosition.X, 0));
  mouse.row = static_cast<uint16_t>(std::max<SHORT>(m.dwMousePosition.Y, 0));
  if (m.dwEventFlags & (MOUSE_WHEELED | MOUSE_HWHEELED)) {
    return mouse;  // the wheel's turn is in the high word of the button state: not buttons
  }
  const DWORD now = m.dwButtonState & 0x1F;  // the five buttons
  const DWORD pressed = now & ~buttons;
  const DWORD released = buttons & ~now;
  buttons = now;
  if (m.dwEventFlags & MOUSE_MOVED) {
    if (now == 0) return std::nullopt;
    mouse.kind = Mouse::Kind::Drag;
    mouse.left = (now & FROM_LEFT_1ST_BUTTON_PRESSED) != 0;
  } else if (pressed) {
    mouse.kind = Mouse::Kind::Down;
    mouse.left = (pressed & FROM_LEFT_1ST_BUTTON_PRESSED) != 0;
  } else if (released) {
    mouse.kind = Mouse::Kind::Up;
  }
  return mouse;
}

void add_colour(std::string& sgr, const Colour& c, bool background) {
  switch (c.kind) {
    case Colour::Kind::Default:
      break;
    case Colour::Kind::Palette: {
      const int i = c.index & 15;
      const int base = i < 8 ? (background ? 40 : 30) : (background ? 100 : 90);
      sgr += fmt::format(";{}", base + (i & 7));
      break;
    }
    case Colour::Kind::Rgb:
      sgr += fmt::format(";{};2;{};{};{}", background ? 48 : 38, c.r, c.g, c.b);
      break;
  }
}

std::string sgr_of(const Style& style) {
  std::string sgr = "\033[0";
  if (style.bold) sgr += ";1";
  add_colour(sgr, style.fg, false);
  add_colour(sgr, style.bg, true);
  return sgr + "m";
}

}  // namespace

std::optional<Input> console_input(const INPUT_RECORD& record, DWORD& buttons) {
  switch (record.EventType) {
    case KEY_EVENT:
      if (auto key = key_of(record.Event.KeyEvent)) return Input(*key);
      return std::nullopt;
    case MOUSE_EVENT:
      if (auto mouse = mouse_of(record.Event.MouseEvent, buttons)) return Input(*mouse);
      return std::nullopt;
    case WINDOW_BUFFER_SIZE_EVENT:
      return Input(Resize{});
    default:
      return std::nullopt;  // focus and menu records
  }
}

namespace {

// xterm's palette, in the order of the terminal's colour numbers, for an RGB colour's nearest
// entry where the console keeps its own table unread.
// clang-format off
constexpr COLORREF kAnsiPalette[16] = {
    RGB(0, 0, 0), RGB(205, 0, 0), RGB(0, 205, 0), RGB(205, 205, 0), RGB(0, 0, 238),
    RGB(205, 0, 205), RGB(0, 205, 205), RGB(229, 229, 229), RGB(127, 127, 127), RGB(255, 0, 0),
    RGB(0, 255, 0), RGB(255, 255, 0), RGB(92, 92, 255), RGB(255, 0, 255), RGB(0, 255, 255),
    RGB(255, 255, 255),
};
// clang-format on

// The console's attribute bits (blue 1, green 2, red 4, bright 8) of a terminal colour number
// (red 1, green 2, blue 4, bright 8).
WORD console_bits(int ansi) {
  return static_cast<WORD>(((ansi & 1) << 2) | (ansi & 2) | ((ansi & 4) >> 2) | (ansi & 8));
}

int distance(COLORREF a, COLORREF b) {
  const int dr = GetRValue(a) - GetRValue(b), dg = GetGValue(a) - GetGValue(b),
            db = GetBValue(a) - GetBValue(b);
  return dr * dr + dg * dg + db * db;
}

}  // namespace

struct ConsoleTerminal::State {
  std::unique_ptr<platform::TerminalGuard> guard;
  HANDLE out = nullptr;
  HANDLE in = nullptr;
  // The console reads virtual-terminal sequences. Where it takes the mode but shows the
  // sequences as text (Wine's console on a terminal) or has no such mode, the screen is drawn
  // in the console's cells instead, on a screen buffer of its own, in its 16 colours.
  bool vt = false;
  HANDLE cells_screen = nullptr;
  WORD plain = 0x07;  // the console's own colours, for the default ones
  COLORREF table[16];  // the console's colours, by attribute bits
  std::vector<CHAR_INFO> cells;
  bool taken = false;  // the screen is up
  DWORD buttons = 0;
  SHORT left = 0, top = 0;  // the window's place in the console's buffer, for mouse cells
  std::string frame;

  HANDLE screen() const { return vt ? out : cells_screen; }

  bool write(const std::string& text) const {
    const std::wstring wide = platform::wide_of(text);
    const wchar_t* p = wide.data();
    std::size_t left_to_write = wide.size();
    while (left_to_write > 0) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left_to_write, 1 << 14));
      if (!::WriteConsoleW(out, p, chunk, &written, nullptr) || written == 0) return false;
      p += written;
      left_to_write -= written;
    }
    return true;
  }

  // True when a harmless sequence leaves the cursor where it was; the probe's cells are put
  // back as they were otherwise.
  bool reads_sequences() {
    CONSOLE_SCREEN_BUFFER_INFO before{};
    if (!::GetConsoleScreenBufferInfo(out, &before)) return false;
    wchar_t under[8] = {};
    DWORD got = 0;
    ::ReadConsoleOutputCharacterW(out, under, 4, before.dwCursorPosition, &got);
    if (!write("\033[0m")) return false;
    CONSOLE_SCREEN_BUFFER_INFO after{};
    if (!::GetConsoleScreenBufferInfo(out, &after)) return false;
    if (after.dwCursorPosition.X == before.dwCursorPosition.X &&
        after.dwCursorPosition.Y == before.dwCursorPosition.Y) {
      return true;
    }
    DWORD put = 0;
    ::WriteConsoleOutputCharacterW(out, under, got, before.dwCursorPosition, &put);
    ::SetConsoleCursorPosition(out, before.dwCursorPosition);
    return false;
  }

  WORD attribute(const Style& style) const {
    const auto nearest = [&](const Colour& c, WORD fallback) -> WORD {
      if (c.kind == Colour::Kind::Default) return fallback;
      if (c.kind == Colour::Kind::Palette) return console_bits(c.index & 15);
      const COLORREF want = RGB(c.r, c.g, c.b);
      WORD best = 0;
      for (WORD i = 1; i < 16; ++i) {
        if (distance(want, table[i]) < distance(want, table[best])) best = i;
      }
      return best;
    };
    WORD fg = nearest(style.fg, plain & 0x0F);
    const WORD bg = nearest(style.bg, (plain >> 4) & 0x0F);
    if (style.bold && style.fg.kind == Colour::Kind::Default) fg |= FOREGROUND_INTENSITY;
    return static_cast<WORD>(fg | (bg << 4));
  }

  bool open_cells() {
    CONSOLE_SCREEN_BUFFER_INFOEX info{};
    info.cbSize = sizeof info;
    if (::GetConsoleScreenBufferInfoEx(out, &info)) {
      plain = info.wAttributes & 0xFF;
      for (int i = 0; i < 16; ++i) table[i] = info.ColorTable[i];
    } else {
      for (int i = 0; i < 16; ++i) table[console_bits(i)] = kAnsiPalette[i];
    }
    CONSOLE_SCREEN_BUFFER_INFO window{};
    if (!::GetConsoleScreenBufferInfo(out, &window)) return false;
    cells_screen = ::CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                               CONSOLE_TEXTMODE_BUFFER, nullptr);
    if (cells_screen == INVALID_HANDLE_VALUE) cells_screen = nullptr;
    if (!cells_screen) return false;
    // As large as the window: no scrolling, and the mouse's cells are the screen's.
    const COORD size{static_cast<SHORT>(window.srWindow.Right - window.srWindow.Left + 1),
                     static_cast<SHORT>(window.srWindow.Bottom - window.srWindow.Top + 1)};
    ::SetConsoleScreenBufferSize(cells_screen, size);
    const CONSOLE_CURSOR_INFO hidden{25, FALSE};
    ::SetConsoleCursorInfo(cells_screen, &hidden);
    return ::SetConsoleActiveScreenBuffer(cells_screen) != 0;
  }

  void give_back() {
    if (!taken) return;
    if (vt) {
      write(kLeave);
    } else {
      // The cursor shown again first: a console on a terminal (Wine's) hides and shows the
      // terminal's own cursor as the active buffer's, and would leave it hidden.
      const CONSOLE_CURSOR_INFO shown{25, TRUE};
      ::SetConsoleCursorInfo(cells_screen, &shown);
      ::SetConsoleActiveScreenBuffer(out);
      ::CloseHandle(cells_screen);
      cells_screen = nullptr;
    }
    taken = false;
  }

  Status draw_sequences(const std::vector<Line>& lines, Rect area) {
    std::string& f = frame;
    f.clear();
    for (std::size_t r = 0; r < area.height; ++r) {
      f += fmt::format("\033[{};{}H", area.y + r + 1, area.x + 1);
      if (r < lines.size()) {
        std::size_t count = 0;
        for (const Span& span : lines[r]) {
          if (count >= area.width) break;
          f += sgr_of(span.style);
          for (char32_t ch : code_points(span.text)) {
            if (count >= area.width) break;
            append_utf8(f, ch);
            ++count;
          }
        }
      }
      f += "\033[0m\033[K";  // the rest of the row in the console's own colours
    }
    if (!write(f)) return fail("cannot draw the screen: {}", platform::last_error_text());
    return {};
  }

  Status draw_cells(const std::vector<Line>& lines, Rect area) {
    CHAR_INFO blank{};
    blank.Char.UnicodeChar = L' ';
    blank.Attributes = plain;
    cells.assign(std::size_t{area.width} * area.height, blank);
    for (std::size_t r = 0; r < lines.size() && r < area.height; ++r) {
      std::size_t c = 0;
      for (const Span& span : lines[r]) {
        const WORD attr = attribute(span.style);
        for (char32_t ch : code_points(span.text)) {
          if (c >= area.width) break;
          CHAR_INFO& cell = cells[r * area.width + c++];
          cell.Char.UnicodeChar = ch <= 0xFFFF ? static_cast<wchar_t>(ch) : L'?';
          cell.Attributes = attr;
        }
      }
    }
    SMALL_RECT where{static_cast<SHORT>(area.x), static_cast<SHORT>(area.y),
                     static_cast<SHORT>(area.x + area.width - 1),
                     static_cast<SHORT>(area.y + area.height - 1)};
    if (area.width > 0 && area.height > 0 &&
        !::WriteConsoleOutputW(cells_screen, cells.data(),
                               COORD{static_cast<SHORT>(area.width), static_cast<SHORT>(area.height)},
                               COORD{0, 0}, &where)) {
      return fail("cannot draw the screen: {}", platform::last_error_text());
    }
    return {};
  }
};

ConsoleTerminal::ConsoleTerminal(std::unique_ptr<State> state) : state_(std::move(state)) {}

ConsoleTerminal::~ConsoleTerminal() {
  state_->give_back();
  state_->guard.reset();  // the console's modes and standard error back
}

Result<std::unique_ptr<ConsoleTerminal>> ConsoleTerminal::open() {
  auto state = std::make_unique<State>();
  Result<std::unique_ptr<platform::TerminalGuard>> guard = platform::TerminalGuard::arm();
  if (!guard) return std::move(guard).take_error();
  state->guard = std::move(*guard);
  state->out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  state->in = ::GetStdHandle(STD_INPUT_HANDLE);

  DWORD in_mode = 0, out_mode = 0;
  if (state->in == nullptr || state->in == INVALID_HANDLE_VALUE ||
      !::GetConsoleMode(state->in, &in_mode)) {
    return fail("standard input is not a console");
  }
  if (!::SetConsoleMode(state->in,
                        ENABLE_EXTENDED_FLAGS | ENABLE_MOUSE_INPUT | ENABLE_WINDOW_INPUT)) {
    return fail("cannot take the console's input: {}", platform::last_error_text());
  }
  ::GetConsoleMode(state->out, &out_mode);
  state->vt = ::SetConsoleMode(state->out, out_mode | ENABLE_PROCESSED_OUTPUT |
                                               ENABLE_VIRTUAL_TERMINAL_PROCESSING |
                                               DISABLE_NEWLINE_AUTO_RETURN) &&
              state->reads_sequences();
  if (state->vt) {
    state->guard->set_restore(kLeave);
    state->taken = true;
    if (!state->write(kEnter)) {
      return fail("cannot draw on the console: {}", platform::last_error_text());
    }
  } else {
    ::SetConsoleMode(state->out, out_mode);
    if (!state->open_cells()) {
      return fail("cannot draw on the console: {}", platform::last_error_text());
    }
    state->taken = true;
  }
  return std::unique_ptr<ConsoleTerminal>(new ConsoleTerminal(std::move(state)));
}

int ConsoleTerminal::stop_signal() const { return state_->guard->stop_signal(); }

Rect ConsoleTerminal::area() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(state_->screen(), &info)) return Rect{0, 0, 80, 24};
  state_->left = info.srWindow.Left;
  state_->top = info.srWindow.Top;
  const int width = std::clamp(info.srWindow.Right - info.srWindow.Left + 1, 0, 65535);
  const int height = std::clamp(info.srWindow.Bottom - info.srWindow.Top + 1, 0, 65535);
  return Rect{0, 0, static_cast<uint16_t>(width), static_cast<uint16_t>(height)};
}

Status ConsoleTerminal::draw(const std::vector<Line>& lines, Rect area) {
  return state_->vt ? state_->draw_sequences(lines, area) : state_->draw_cells(lines, area);
}

Result<std::optional<Input>> ConsoleTerminal::poll(std::chrono::milliseconds wait) {
  const ULONGLONG deadline =
      ::GetTickCount64() + static_cast<ULONGLONG>(std::max<long long>(wait.count(), 0));
  for (;;) {
    const ULONGLONG now = ::GetTickCount64();
    const DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    const DWORD woke = ::WaitForSingleObject(state_->in, left);
    if (woke == WAIT_TIMEOUT) return std::optional<Input>();
    if (woke != WAIT_OBJECT_0) {
      return fail("cannot read the console: {}", platform::last_error_text());
    }
    INPUT_RECORD record{};
    DWORD got = 0;
    if (!::ReadConsoleInputW(state_->in, &record, 1, &got)) {
      return fail("cannot read the console: {}", platform::last_error_text());
    }
    if (got == 0) continue;
    std::optional<Input> input = console_input(record, state_->buttons);
    if (!input) {
      if (stop_requested() || left == 0) return std::optional<Input>();
      continue;
    }
    if (auto* mouse = std::get_if<Mouse>(&*input)) {
      mouse->column = static_cast<uint16_t>(std::max(mouse->column - state_->left, 0));
      mouse->row = static_cast<uint16_t>(std::max(mouse->row - state_->top, 0));
    }
    return input;
  }
}

}  // namespace melvark::compare
