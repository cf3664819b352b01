// The Windows console's input records as the listening screen takes them. Windows build only.
#pragma once

#include <windows.h>

#include <optional>

#include "melvark/cli/compare_screen.h"

namespace melvark::compare {

// One record: a key press or repeat (a release, and a modifier key pressed alone, give none); a
// mouse press, a move with a button held (a drag), a release, or the wheel (a move with no button
// held gives none, as a terminal reports only drags); a new console size. `buttons` carries the
// mouse buttons held from one record to the next (0 at first). A control letter arrives as its
// letter (raw input: Ctrl+C is the key c). Cells are the record's own, counted from 0.
std::optional<Input> console_input(const INPUT_RECORD& record, DWORD& buttons);

}  // namespace melvark::compare
