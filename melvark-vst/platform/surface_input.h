// The input an editor window gathers between frames, the same on every system: the keys the
// editor passes on to the window application, and one queued event.
#pragma once

#include <cstdint>

namespace melvark::vst::platform {

// The keys the editor passes on; every other key is left alone. R comes only with Ctrl held.
enum class SurfaceKey : uint8_t {
  Backspace,
  Tab,
  Enter,
  Escape,
  PageUp,
  PageDown,
  End,
  Home,
  Left,
  Up,
  Right,
  Down,
  Delete,
  F1,
  F2,
  R,
};

// One input event, positions in window pixels.
struct SurfaceInput {
  enum class Type : uint8_t { Move, Button, Wheel, Leave, Key, Text };
  Type type = Type::Move;
  int x = 0, y = 0;       // Move, Button
  int button = 0;         // Button: 0 primary, 1 secondary, 2 middle
  bool pressed = false;   // Button, Key
  float notches = 0;      // Wheel: positive away from the user
  SurfaceKey key{};       // Key
  uint8_t mods = 0;       // Key: Shift 1, Ctrl 2, Alt 4 held at the event
  char32_t character = 0; // Text: a printable character
};

}  // namespace melvark::vst::platform
