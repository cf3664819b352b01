// The Windows console's input records as the listening screen takes them: keys by their virtual
// key code or their character, the mouse's presses, drags and releases from the buttons held,
// and what gives nothing. (Wine's terminal console sends no mouse records, so these are the
// mouse's only test under Wine.)
#include <windows.h>

#include <gtest/gtest.h>

#include "melvark/cli/platform/console_input_windows.h"

namespace melvark::compare {
namespace {

INPUT_RECORD key_record(WORD vk, wchar_t ch, bool down = true, DWORD control = 0) {
  INPUT_RECORD r{};
  r.EventType = KEY_EVENT;
  r.Event.KeyEvent.bKeyDown = down;
  r.Event.KeyEvent.wRepeatCount = 1;
  r.Event.KeyEvent.wVirtualKeyCode = vk;
  r.Event.KeyEvent.uChar.UnicodeChar = ch;
  r.Event.KeyEvent.dwControlKeyState = control;
  return r;
}

INPUT_RECORD mouse_record(SHORT x, SHORT y, DWORD buttons, DWORD flags = 0) {
  INPUT_RECORD r{};
  r.EventType = MOUSE_EVENT;
  r.Event.MouseEvent.dwMousePosition = {x, y};
  r.Event.MouseEvent.dwButtonState = buttons;
  r.Event.MouseEvent.dwEventFlags = flags;
  return r;
}

TEST(ConsoleInputWindows, KeysByCodeOrCharacter) {
  struct Case {
    const char* what;
    INPUT_RECORD record;
    Key::Code code;
    char32_t ch;
  };
  const Case cases[] = {
      {"left", key_record(VK_LEFT, 0), Key::Code::Left, 0},
      {"right", key_record(VK_RIGHT, 0), Key::Code::Right, 0},
      {"up", key_record(VK_UP, 0), Key::Code::Up, 0},
      {"down", key_record(VK_DOWN, 0), Key::Code::Down, 0},
      {"page up", key_record(VK_PRIOR, 0), Key::Code::PageUp, 0},
      {"page down", key_record(VK_NEXT, 0), Key::Code::PageDown, 0},
      {"home", key_record(VK_HOME, 0), Key::Code::Home, 0},
      {"enter", key_record(VK_RETURN, L'\r'), Key::Code::Enter, 0},
      // Windows' console gives Esc its character, Wine's terminal console none.
      {"esc", key_record(VK_ESCAPE, 0x1B), Key::Code::Esc, 0},
      {"esc without its character", key_record(VK_ESCAPE, 0), Key::Code::Esc, 0},
      {"tab", key_record(VK_TAB, L'\t'), Key::Code::Tab, 0},
      {"shift+tab", key_record(VK_TAB, L'\t', true, SHIFT_PRESSED), Key::Code::BackTab, 0},
      {"q", key_record('Q', L'q'), Key::Code::Char, U'q'},
      {"upper-case Q stays upper case", key_record('Q', L'Q', true, SHIFT_PRESSED),
       Key::Code::Char, U'Q'},
      {"space", key_record(VK_SPACE, L' '), Key::Code::Char, U' '},
      {"comma", key_record(VK_OEM_COMMA, L','), Key::Code::Char, U','},
      {"digit", key_record('7', L'7'), Key::Code::Char, U'7'},
      // Raw input: Ctrl+C is a key, its letter.
      {"ctrl+c", key_record('C', 3, true, LEFT_CTRL_PRESSED), Key::Code::Char, U'c'},
      {"é", key_record(0, L'\u00e9'), Key::Code::Char, U'\u00e9'},
      {"backspace", key_record(VK_BACK, 8), Key::Code::Other, 0},
      {"f5", key_record(VK_F5, 0), Key::Code::Other, 0},
      {"half a surrogate pair", key_record(0, 0xD83C), Key::Code::Other, 0},
  };
  for (const Case& c : cases) {
    DWORD buttons = 0;
    const std::optional<Input> input = console_input(c.record, buttons);
    ASSERT_TRUE(input.has_value()) << c.what;
    const Key* key = std::get_if<Key>(&*input);
    ASSERT_NE(key, nullptr) << c.what;
    EXPECT_EQ(key->code, c.code) << c.what;
    EXPECT_EQ(key->ch, c.ch) << c.what;
  }
}

TEST(ConsoleInputWindows, ReleasesModifiersAndOtherRecordsGiveNothing) {
  INPUT_RECORD focus{};
  focus.EventType = FOCUS_EVENT;
  const INPUT_RECORD records[] = {
      key_record('Q', L'q', false),               // a release
      key_record(VK_SHIFT, 0, true, SHIFT_PRESSED),  // a modifier alone
      key_record(VK_CONTROL, 0, true, LEFT_CTRL_PRESSED),
      key_record(VK_MENU, 0, true, LEFT_ALT_PRESSED),
      focus,
  };
  for (const INPUT_RECORD& r : records) {
    DWORD buttons = 0;
    EXPECT_FALSE(console_input(r, buttons).has_value()) << r.EventType;
  }
  INPUT_RECORD size{};
  size.EventType = WINDOW_BUFFER_SIZE_EVENT;
  DWORD buttons = 0;
  const std::optional<Input> resized = console_input(size, buttons);
  ASSERT_TRUE(resized.has_value());
  EXPECT_TRUE(std::holds_alternative<Resize>(*resized));
}

// A click and drag on the timeline as the console reports it, record after record: each record
// carries the buttons held, so a press and a release are told from the buttons before.
TEST(ConsoleInputWindows, MousePressDragAndRelease) {
  constexpr DWORD kLeft = FROM_LEFT_1ST_BUTTON_PRESSED;
  constexpr DWORD kRight = RIGHTMOST_BUTTON_PRESSED;
  struct Step {
    const char* what;
    INPUT_RECORD record;
    bool gives;
    Mouse::Kind kind;
    bool left;
  };
  const Step steps[] = {
      {"a move with no button", mouse_record(3, 5, 0, MOUSE_MOVED), false, {}, false},
      {"left down", mouse_record(3, 5, kLeft), true, Mouse::Kind::Down, true},
      {"dragged", mouse_record(9, 5, kLeft, MOUSE_MOVED), true, Mouse::Kind::Drag, true},
      {"dragged off the row", mouse_record(300, 20, kLeft, MOUSE_MOVED), true, Mouse::Kind::Drag,
       true},
      {"left up", mouse_record(300, 20, 0), true, Mouse::Kind::Up, false},
      {"right down", mouse_record(4, 4, kRight), true, Mouse::Kind::Down, false},
      {"left down while right is held", mouse_record(4, 4, kRight | kLeft), true,
       Mouse::Kind::Down, true},
      {"right up, left still held", mouse_record(4, 4, kLeft), true, Mouse::Kind::Up, false},
      {"left up", mouse_record(4, 4, 0), true, Mouse::Kind::Up, false},
      {"a double click's second press", mouse_record(4, 4, kLeft, DOUBLE_CLICK), true,
       Mouse::Kind::Down, true},
      // The wheel's turn sits in the high word of the button state: neither a press nor a
      // release, and the left button stays held.
      {"wheel", mouse_record(4, 4, 0x00780000 | kLeft, MOUSE_WHEELED), true, Mouse::Kind::Other,
       false},
      {"still dragging after the wheel", mouse_record(5, 4, kLeft, MOUSE_MOVED), true,
       Mouse::Kind::Drag, true},
  };
  DWORD buttons = 0;
  for (const Step& s : steps) {
    const std::optional<Input> input = console_input(s.record, buttons);
    ASSERT_EQ(input.has_value(), s.gives) << s.what;
    if (!s.gives) continue;
    const Mouse* mouse = std::get_if<Mouse>(&*input);
    ASSERT_NE(mouse, nullptr) << s.what;
    EXPECT_EQ(mouse->kind, s.kind) << s.what;
    if (s.kind == Mouse::Kind::Down || s.kind == Mouse::Kind::Drag) {
      EXPECT_EQ(mouse->left, s.left) << s.what;
    }
    EXPECT_EQ(mouse->column, static_cast<uint16_t>(s.record.Event.MouseEvent.dwMousePosition.X))
        << s.what;
    EXPECT_EQ(mouse->row, static_cast<uint16_t>(s.record.Event.MouseEvent.dwMousePosition.Y))
        << s.what;
  }
}

}  // namespace
}  // namespace melvark::compare
