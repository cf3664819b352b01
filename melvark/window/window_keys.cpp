/*
 * Turns key presses and pasted text into changes to the application in two steps. `key` looks at
 * what is open and asks the main screen's function or the open box's function for a `KeyCall`, and
 * `carry_out` then performs that call on the `App`. Small moves such as a selected row, a text
 * cursor or a grid column are made at once through references, and such a press returns an empty
 * call. The deciding functions for the main screen, lists, text, layers and curves take plain
 * values and not the `App`, which is joined on near the end. Commands reach the application
 * through the hooks of a `KeyRunner`, and a hook left empty makes its call do nothing.
 */
#include "melvark/window/window_keys.h"

#include <algorithm>
#include <string>
#include <type_traits>
#include <variant>

#include "melvark/window/app.h"
#include "melvark/window/curves.h"
#include "melvark/window/dialogs.h"
#include "melvark/window/help_rows.h"
#include "melvark/live/sliders.h"
#include "melvark-core/formats/utf8.h"

namespace melvark {

namespace {

// Rows a Page Up or Page Down moves by.
constexpr std::size_t kPageRows = 10;
// Bars of a per-key curve, and what the step is multiplied by without Shift or fine mode.
constexpr std::size_t kLastBar = kCurveBars - 1;
constexpr double kCoarseCurveSteps = 5;
// Left and Right without Shift move a slider by this fraction of its range.
constexpr double kAdjustFraction = 0.05;
// The layer box's channel grid: two rows of eight.
constexpr std::size_t kGridRow = 5;
// Rows 5 and 6 hold the channels and columns run from 0 to 7, so the last cell is (6 - 5) * 8 + 7
// = 15, counted from zero.
constexpr std::size_t kLastRow = 6;
constexpr std::size_t kLastColumn = 7;

KeyCall slot_action(ActionKind kind, std::size_t slot) { return KeyCall::run(Action::slot(kind, slot)); }

// Reads `rows[i]` without a bounds check, so `i` must be below `rows.size()`; `list_key` returns
// on an empty list before it gets here.
bool is_heading(const std::vector<std::pair<std::string, std::string>>& rows, std::size_t i) {
  return rows[i].first.starts_with(live::kHeadingPrefix);
}



}  // namespace

// There is no default case, so a compiler that warns about unhandled enumerators points at a new
// `KeyDo` without a name. The "?" below the switch answers for a value outside the enumerators.
std::string_view key_do_name(KeyDo what) {
  switch (what) {
    case KeyDo::Nothing: return "Nothing";
    case KeyDo::Run: return "Run";
    case KeyDo::Confirm: return "Confirm";
    case KeyDo::Close: return "Close";
    case KeyDo::Nudge: return "Nudge";
    case KeyDo::Adjust: return "Adjust";
    case KeyDo::OpenCurve: return "OpenCurve";
    case KeyDo::ToggleLayer: return "ToggleLayer";
    case KeyDo::LayerEdit: return "LayerEdit";
    case KeyDo::EndCompare: return "EndCompare";
    case KeyDo::PresetByLetter: return "PresetByLetter";
    case KeyDo::SetCurveBar: return "SetCurveBar";
    case KeyDo::CancelCurve: return "CancelCurve";
    case KeyDo::VideoBox: return "VideoBox";
  }
  return "?";
}

// ---- Main screen -----------------------------------------------------------------------------

KeyCall main_key(const MainKeys& s, KeyCode code, uint8_t mods, std::size_t& selected,
                 std::string& status) {
  const bool shift = mods & kShift;
  const bool ctrl = mods & kCtrl;
  const bool alt = mods & kAlt;
  // The quit keys run the Quit command, which asks first when something is unsaved; a host
  // closes its own windows.
  const KeyCall quit = s.host ? KeyCall{} : KeyCall::run(ActionKind::Quit);

  // Keys that are not characters are settled in this switch and return. `Char` alone breaks out of
  // it, to the character table below.
  switch (kind_of(code)) {
    case KeyKind::Enter: return KeyCall::run(ActionKind::PlayFromStart);
    case KeyKind::Left:
    case KeyKind::Right: {
      const double sign = kind_of(code) == KeyKind::Left ? -1 : 1;
      // With Shift or in fine mode the amount is one whole step, +1 or -1. Otherwise it is a share
      // of the slider's range, +0.05 or -0.05. The two go to different hooks, so `what` has to be
      // set before the amount is worked out from it.
      KeyCall c = KeyCall::of(shift || s.fine ? KeyDo::Nudge : KeyDo::Adjust);
      c.amount = sign * (c.what == KeyDo::Nudge ? 1 : kAdjustFraction);
      return c;
    }
    case KeyKind::Up:
      if (selected > 0) --selected;
      return {};
    case KeyKind::Down:
      // The zero test comes first because `visible - 1` is unsigned and would wrap to a huge
      // number. The minimum also pulls back a row left over from a longer list: with 3 sliders
      // visible and row 7 selected, Down gives min(8, 2) = 2.
      selected = s.visible == 0 ? 0 : std::min(selected + 1, s.visible - 1);
      return {};
    case KeyKind::PageUp: return alt ? KeyCall::run(ActionKind::PreviousPreset) : KeyCall{};
    case KeyKind::PageDown: return alt ? KeyCall::run(ActionKind::NextPreset) : KeyCall{};
    case KeyKind::Function:
      switch (function_number(code)) {
        case 1: return KeyCall::run(ActionKind::Help);
        // F5 and F6 send the same PlayStop command, divided by `file_playing`: F5 sends it only
        // when no file is playing and F6 only when one is. At any moment just one of the two acts.
        case 2: return KeyCall::run(ActionKind::SlidersStep);
        case 5: return s.file_playing ? KeyCall{} : KeyCall::run(ActionKind::PlayStop);
        case 6: return s.file_playing ? KeyCall::run(ActionKind::PlayStop) : KeyCall{};
        default: return {};
      }
    // Plain Escape does nothing on the main screen; only Ctrl+Escape leads to the quit command,
    // and not in a host.
    case KeyKind::Escape: return ctrl ? quit : KeyCall{};
    case KeyKind::Char: break;
    default: return {};
  }

  const char32_t c = char_of(code);
  switch (c) {
    case U' ': return KeyCall::run(ActionKind::PlayStop);
    // Shift with a digit can arrive as the digit plus the Shift flag or as the symbol printed on
    // that key, so both forms are handled, here and in the cases below. Slots count from zero: '3'
    // gives 3 - 1 = slot 2.
    case U'1':
    case U'2':
    case U'3':
    case U'4':
      return slot_action(shift ? ActionKind::CopyToSlot : ActionKind::EditSlot, c - U'1');
    case U'!': return slot_action(ActionKind::CopyToSlot, 0);
    case U'@': return slot_action(ActionKind::CopyToSlot, 1);
    // Shift+2 on UK and German keyboards. Without the Shift flag the character is ignored.
    case U'"': return shift ? slot_action(ActionKind::CopyToSlot, 1) : KeyCall{};
    // '#' is Shift+3 on a US keyboard and the pound sign is Shift+3 on a UK one.
    case U'#':
    case U'\u00A3': return slot_action(ActionKind::CopyToSlot, 2);
    // Shift+3 on a German keyboard, but a key of its own without Shift on some others, such as the
    // Swedish one. The Shift flag tells the two apart.
    case U'\u00A7': return shift ? slot_action(ActionKind::CopyToSlot, 2) : KeyCall{};
    case U'$': return slot_action(ActionKind::CopyToSlot, 3);
    case U'5': return KeyCall::run(ActionKind::MidiOut);
    case U'%': return KeyCall::run(ActionKind::MidiOutPort);
    case U'+':
    case U'=': return KeyCall::run(ActionKind::VolumeUp);
    case U'-': return KeyCall::run(ActionKind::VolumeDown);
    case U',': return KeyCall::run(Action::jump(-5));
    case U'.': return KeyCall::run(Action::jump(5));
    case U'[': return KeyCall::run(ActionKind::DelayShorter);
    case U']': return KeyCall::run(ActionKind::DelayLonger);
    case U'?':
    case U'h': return KeyCall::run(ActionKind::Help);
    case U'a': return KeyCall::run(Action::list(2));
    case U'b': return KeyCall::run(ActionKind::Mute);
    case U'c': return ctrl ? quit : KeyCall::run(ActionKind::ClearStart);
    case U'd': return KeyCall::run(ActionKind::Randomize);
    case U'f': return KeyCall::run(ActionKind::Fine);
    case U'g': return KeyCall::run(ActionKind::Generate);
    case U'i': return KeyCall::run(Action::list(0));
    // `k` and `l` act on the slot being edited, which `main_keys_of` takes from `app.current`.
    case U'k': return slot_action(ActionKind::LayerSettings, s.edited_slot);
    case U'l': return slot_action(ActionKind::ToggleLayer, s.edited_slot);
    case U'm': return KeyCall::run(ActionKind::MidiIn);
    case U'n': return KeyCall::run(ActionKind::Files);
    case U'o': return KeyCall::run(ActionKind::OpenFile);
    case U'O': return KeyCall::run(ActionKind::Output);
    case U'p': return KeyCall::run(ActionKind::Presets);
    case U'P': return KeyCall::run(ActionKind::DeletePreset);
    // Ctrl+Q shares the quit call with Ctrl+C and Ctrl+Escape; a bare `q` does nothing, so a slip
    // of the finger cannot quit.
    case U'q': return ctrl ? quit : KeyCall{};
    case U'r': return KeyCall::run(ctrl ? ActionKind::ResetAll : ActionKind::ResetSlider);
    case U'R': return KeyCall::run(ActionKind::ResetSound);
    case U's': return KeyCall::run(ActionKind::SavePreset);
    case U't': return KeyCall::run(ActionKind::Variation);
    case U'u': return KeyCall::run(ActionKind::Undo);
    case U'v': return KeyCall::run(ActionKind::Vary);
    case U'w': return KeyCall::run(ActionKind::Render);
    case U'W': return KeyCall::run(ActionKind::MakeVideo);
    case U'x': return KeyCall::run(ActionKind::AllNotesOff);
    case U'y': return KeyCall::run(Action::list(1));
    case U'z': return KeyCall::run(ActionKind::Record);
    case U'~':
      // The curve editor opens only for a selected slider that takes a curve. With no slider
      // selected, or one without a curve, the reason goes to the status line and no call is made.
      if (s.selected_slider && live::takes_curve(*s.selected_slider)) {
        KeyCall call = KeyCall::of(KeyDo::OpenCurve);
        call.slider = *s.selected_slider;
        return call;
      }
      status = live::no_curve_message();
      return {};
    default: return {};
  }
}

// ---- List box --------------------------------------------------------------------------------

KeyCall list_key(const std::vector<std::pair<std::string, std::string>>& rows, bool help,
                 KeyCode code, uint8_t mods, std::size_t& selected) {
  (void)mods;
  const std::size_t n = rows.size();
  const std::size_t last = n == 0 ? 0 : n - 1;
  // `moved` is the row aimed at and `direction` is the way to go on from it when it turns out to
  // be a heading. The cases that break out of the switch set both.
  std::optional<std::size_t> moved;
  int direction = 0;
  switch (kind_of(code)) {
    case KeyKind::Enter: return KeyCall::of(KeyDo::Confirm);
    case KeyKind::Escape: return KeyCall::run(ActionKind::Cancel);
    case KeyKind::Up:
      moved = selected > 0 ? selected - 1 : 0;
      direction = -1;
      break;
    case KeyKind::Down:
      moved = std::min(selected + 1, last);
      direction = 1;
      break;
    case KeyKind::PageUp:
      // The comparison keeps the unsigned subtraction from wrapping: row 12 goes to 2, while row 7
      // goes to 0.
      moved = selected > kPageRows ? selected - kPageRows : 0;
      direction = -1;
      break;
    case KeyKind::PageDown:
      moved = std::min(selected + kPageRows, last);
      direction = 1;
      break;
    case KeyKind::Home:
      // When no row can be selected the old row stays; the same holds for End.
      if (auto first = live::first_selectable(rows)) selected = *first;
      return {};
    case KeyKind::End:
      if (auto end = live::last_selectable(rows)) selected = *end;
      return {};
    case KeyKind::Char: {
      const char32_t c = char_of(code);
      if (c == U' ') return KeyCall::of(KeyDo::Confirm);
      // In the help list letters do not search: `a` opens About and other characters are ignored.
      // In the other lists a letter or digit is passed on to `preset_by_letter`.
      if (help) return c == U'a' ? KeyCall::run(ActionKind::About) : KeyCall{};
      if (!letter_or_digit(c)) return {};
      KeyCall call = KeyCall::of(KeyDo::PresetByLetter);
      call.typed = c;
      return call;
    }
    default: return {};
  }
  // Has to come before the heading walk, which reads `rows[i]` and would read past the end of an
  // empty list.
  if (n == 0) {
    selected = 0;
    return {};
  }
  // Past headings in the direction moved; running off the list on headings keeps the old row.
  std::size_t i = *moved;
  while (is_heading(rows, i)) {
    if ((direction < 0 && i == 0) || (direction > 0 && i == last)) return {};
    i = direction < 0 ? i - 1 : i + 1;
  }
  // Reached only on a row that is not a heading. With rows heading, A, B and A selected, Up aims
  // at row 0, finds a heading at the edge and returns above, so A stays selected.
  selected = i;
  return {};
}

// ---- Text entry ------------------------------------------------------------------------------

KeyCall text_key(std::string& text, std::size_t& cursor, bool asking, KeyCode code, uint8_t mods) {
  const KeyKind kind = kind_of(code);
  // While a question is pending in the box only Enter and Escape count, so the text being asked
  // about cannot change under the question.
  if (asking) {
    if (kind == KeyKind::Enter) return KeyCall::of(KeyDo::Confirm);
    if (kind == KeyKind::Escape) return KeyCall::run(ActionKind::Cancel);
    return {};
  }
  // The cursor counts characters, not bytes, and `byte_after_chars` turns it into a byte offset
  // wherever the string is cut. It is clamped first because the caller may hold a cursor beyond a
  // text that has since become shorter.
  const std::size_t n = char_count(text);
  cursor = std::min(cursor, n);
  switch (kind) {
    case KeyKind::Backspace:
      if (cursor > 0) {
        // Erases from the start of the character before the cursor to the cursor's own byte
        // offset. In "aé" with the cursor at 2 that is from byte 1 to byte 3, so both bytes of the
        // é go and the UTF-8 stays whole.
        const std::size_t from = byte_after_chars(text, cursor - 1);
        text.erase(from, byte_after_chars(text, cursor) - from);
        --cursor;
      }
      return {};
    case KeyKind::Delete:
      // Takes the character after the cursor, so the cursor keeps its place; at the end of the
      // text there is nothing to take.
      if (cursor < n) {
        const std::size_t from = byte_after_chars(text, cursor);
        text.erase(from, byte_after_chars(text, cursor + 1) - from);
      }
      return {};
    case KeyKind::Left:
      if (cursor > 0) --cursor;
      return {};
    case KeyKind::Right:
      cursor = std::min(cursor + 1, n);
      return {};
    case KeyKind::Home: cursor = 0; return {};
    case KeyKind::End: cursor = n; return {};
    case KeyKind::Enter: return KeyCall::of(KeyDo::Confirm);
    // Closes the box directly in `carry_out`. Escape during a pending question, above, runs the
    // Cancel command through the runner instead.
    case KeyKind::Escape: return KeyCall::of(KeyDo::Close);
    case KeyKind::Char: {
      // Surrogates (D800 to DFFF) and values above 10FFFF are not Unicode characters that UTF-8
      // can carry, so they are refused along with control characters.
      const char32_t c = char_of(code);
      // A character with Ctrl is a command (Ctrl+Q, Ctrl+R, Ctrl+C), never typed text.
      if (is_control(c) || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || (mods & kCtrl)) return {};
      // One character may add up to four bytes, yet the cursor moves on by one because it counts
      // characters.
      std::string bytes;
      append_utf8(bytes, c);
      text.insert(byte_after_chars(text, cursor), bytes);
      ++cursor;
      return {};
    }
    default: return {};
  }
}

// Adds select-all to `text_key`, which knows nothing of `all_selected`. The keys that act on a
// selection are handled here; the rest are passed on. While `armed` has a value the selection is
// left alone and the key goes straight to the pending question.
KeyCall text_box_key(live::TextBox& box, KeyCode code, uint8_t mods) {
  const bool asking = box.armed.has_value();
  const KeyKind kind = kind_of(code);
  if (!asking && kind == KeyKind::Char && (mods & kCtrl) && char_of(code) == U'a') {
    // An empty text gives no selection, so `all_selected` is true only when there is something to
    // replace.
    box.all_selected = !box.text.empty();
    box.cursor = char_count(box.text);
    return {};
  }
  if (box.all_selected && !asking) {
    switch (kind) {
      case KeyKind::Backspace:
      case KeyKind::Delete:
        box.text.clear();
        box.cursor = 0;
        box.all_selected = false;
        return {};
      // Left and Home drop the selection and put the cursor at the start; Right and End put it at
      // the end. The text itself is not changed.
      case KeyKind::Left:
      case KeyKind::Home:
        box.cursor = 0;
        box.all_selected = false;
        return {};
      case KeyKind::Right:
      case KeyKind::End:
        box.cursor = char_count(box.text);
        box.all_selected = false;
        return {};
      case KeyKind::Char: {
        const char32_t c = char_of(code);
        // Only a character that would be typed replaces the selection.
        if (is_control(c) || (mods & kCtrl)) return {};
        // The character is first typed into an empty string. If `text_key` refuses it, for
        // instance a surrogate, the string stays empty and the selected text survives; otherwise
        // the result replaces the whole text and brings its cursor with it.
        std::string text;
        std::size_t cursor = 0;
        text_key(text, cursor, false, code, mods);
        if (text.empty()) return {};
        box.text = std::move(text);
        box.cursor = cursor;
        box.all_selected = false;
        return {};
      }
      // Enter, Escape and other keys fall through to `text_key` with the selection still set.
      default: break;
    }
  }
  return text_key(box.text, box.cursor, asking, code, mods);
}

void paste_into_text_box(live::TextBox& box, std::string_view text) {
  // As with typing, a paste may not change the text while a question about it is pending.
  if (box.armed) return;
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const std::size_t first = text.find_first_not_of(kSpace);
  // Checked before the selection is cleared, so pasting nothing but white space leaves both the
  // text and the selection as they were.
  if (first == std::string_view::npos) return;
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  // The selection has to be emptied here because `text_key` would insert beside it. Control
  // characters inside the paste are skipped one by one, so a line break between two words joins
  // them.
  if (box.all_selected) {
    box.text.clear();
    box.cursor = 0;
    box.all_selected = false;
  }
  // Typing each character inserts it at the cursor and moves the cursor on.
  for (char32_t c : code_points(text, Repair::kLatin1))
    if (!is_control(c)) text_key(box.text, box.cursor, false, char_key(c), 0);
}

// ---- Layer settings --------------------------------------------------------------------------

KeyCall layer_key(std::size_t& slot, std::size_t& row, std::size_t& column, KeyCode code,
                  uint8_t mods) {
  (void)mods;
  // The edit kind and the change are packed into the small integers of `KeyCall`; `carry_out`
  // casts the kind back. The largest change sent is channel 15, well within `int8_t`.
  auto edit = [](LayerEditKind kind, int change) {
    KeyCall c = KeyCall::of(KeyDo::LayerEdit);
    c.kind = static_cast<uint8_t>(kind);
    c.change = static_cast<int8_t>(change);
    return c;
  };
  auto toggle = [&] {
    KeyCall c = KeyCall::of(KeyDo::ToggleLayer);
    c.slot = slot;
    return c;
  };
  const KeyKind kind = kind_of(code);
  // Zero for keys that are not characters, so the comparisons with `c` below cannot match them.
  const char32_t c = kind == KeyKind::Char ? char_of(code) : 0;
  // What Enter and Space do depends on the row: row 0 toggles the layer, row 4 sends AllChannels
  // and the grid rows send the channel under the cursor. Row 6, column 3 gives (6 - 5) * 8 + 3 =
  // 11, counted from zero. On rows 1 to 3 Enter sends a Close edit and Space does nothing.
  if (kind == KeyKind::Enter || c == U' ') {
    if (row == 0) return toggle();
    if (row >= kGridRow)
      return edit(LayerEditKind::Channel, static_cast<int>((row - kGridRow) * 8 + column));
    if (row == 4) return edit(LayerEditKind::AllChannels, 0);
    return kind == KeyKind::Enter ? edit(LayerEditKind::Close, 0) : KeyCall{};
  }
  switch (kind) {
    case KeyKind::Left:
    case KeyKind::Right: {
      const int change = kind == KeyKind::Left ? -1 : 1;
      if (row == 0) return toggle();
      // Rows 1 to 3 are Level, Octave and Delay, in the order of their edit kinds.
      if (row < kGridRow) return edit(static_cast<LayerEditKind>(row), change);
      // In the grid the arrows only move the column, which stops at 0 and 7; the channel is not
      // touched until Enter or Space.
      if (change < 0 && column > 0) --column;
      if (change > 0 && column < kLastColumn) ++column;
      return {};
    }
    case KeyKind::Up:
      if (row > 0) --row;
      return {};
    case KeyKind::Down:
      // From the first grid row or below the answer is the last row, so 4 goes to 5, 5 to 6, and 6
      // stays.
      row = row >= kGridRow ? kLastRow : row + 1;
      return {};
    case KeyKind::Escape: return KeyCall::of(KeyDo::Close);
    case KeyKind::Char:
      // Switches the box to another slot while keeping the row and column, so the same setting can
      // be compared across layers.
      if (c >= U'1' && c <= U'4') {
        slot = c - U'1';
        return {};
      }
      if (c == U'l') return toggle();
      if (c == U'k' || c == U'q') return KeyCall::of(KeyDo::Close);
      return {};
    default: return {};
  }
}

// ---- Curve editor ----------------------------------------------------------------------------

KeyCall curve_key(ParamId id, const CurveBars& offsets, bool fine, KeyCode code, uint8_t mods,
                  std::size_t& bar) {
  // `bar` indexes `offsets` below, so it is brought into range before anything else uses it.
  bar = std::min(bar, kLastBar);
  // The `||` binds tighter than the `?:`, so either Shift or fine mode gives the single step. If
  // the slider's curve step were 0.5, a plain arrow would move the bar by 2.5.
  const double step = live::curve_step(id) * ((mods & kShift) || fine ? 1 : kCoarseCurveSteps);
  switch (kind_of(code)) {
    case KeyKind::Left:
      if (bar > 0) --bar;
      return {};
    case KeyKind::Right:
      if (bar < kLastBar) ++bar;
      return {};
    case KeyKind::Up:
    case KeyKind::Down: {
      KeyCall c = KeyCall::of(KeyDo::SetCurveBar);
      c.slider = id;
      c.bar = bar;
      // The amount is the bar's new offset, not the change: a bar at 2 with a step of 2.5 sends
      // 4.5 for Up and -0.5 for Down. No limit is applied here.
      c.amount = offsets[bar] + (kind_of(code) == KeyKind::Up ? step : -step);
      return c;
    }
    case KeyKind::Backspace:
    case KeyKind::Delete: return KeyCall::run(ActionKind::CurveFlat);
    // Each bar change was already sent when its key was pressed, so Enter has only to close the
    // box. Escape goes through its own hook instead of a plain close.
    case KeyKind::Enter: return KeyCall::of(KeyDo::Close);
    case KeyKind::Escape: return KeyCall::of(KeyDo::CancelCurve);
    case KeyKind::Char:
      return char_of(code) == U'f' ? KeyCall::run(ActionKind::CurveFlat) : KeyCall{};
    default: return {};
  }
}

// ---- Boxes answered by keys ------------------------------------------------------------------

KeyCall box_key(SimpleBox box, bool video_choosing, KeyCode code, uint8_t mods) {
  (void)mods;
  const KeyKind kind = kind_of(code);
  const bool enter = kind == KeyKind::Enter;
  const bool escape = kind == KeyKind::Escape;
  switch (box) {
    case SimpleBox::About: return enter || escape ? KeyCall::of(KeyDo::Close) : KeyCall{};
    case SimpleBox::Compare:
      // Ending a comparison goes through `end_compare` and not the plain Close, which would only
      // remove the box.
      if (enter || escape) return KeyCall::of(KeyDo::EndCompare);
      if (kind == KeyKind::Tab) return KeyCall::run(ActionKind::CompareSwitch);
      if (kind == KeyKind::Char && char_of(code) == U' ') return KeyCall::run(ActionKind::PlayStop);
      return {};
    case SimpleBox::Question:
      if (enter) return KeyCall::of(KeyDo::Confirm);
      return escape ? KeyCall::of(KeyDo::Close) : KeyCall{};
    case SimpleBox::Video: {
      // The call's `kind` tells the video hook which key was pressed and when: 1 for Escape while
      // choosing, 3 for Escape at other times, and the field's default for Enter while choosing.
      // Enter at other times does nothing.
      KeyCall c = KeyCall::of(KeyDo::VideoBox);
      if (enter && video_choosing) return c;
      if (!escape) return {};
      c.kind = video_choosing ? 1 : 3;
      return c;
    }
    // Enter is ignored here; only Escape closes the box.
    case SimpleBox::Render: return escape ? KeyCall::of(KeyDo::Close) : KeyCall{};
  }
  return {};
}

// ---- Joined to the application ---------------------------------------------------------------

namespace {

// Copies what `main_key` needs out of the `App`, so that function can run without one.
MainKeys main_keys_of(const App& app) {
  MainKeys s;
  s.host = app.output == OutputMode::Host;
  s.fine = app.fine;
  // Playing means that a file is open, has a transport and the transport is not done; the first
  // two tests guard the pointers read after them.
  s.file_playing = app.file && app.file->transport && !app.file->transport->done();
  // `app.selected` is a position among the sliders now visible, not among all of them, so the
  // slider is looked up in this filtered list.
  const std::vector<ParamId> shown = live::visible(app.sliders, live::plays_strings(app.params));
  s.visible = shown.size();
  s.selected_slider = live::selected(shown, app.selected);
  s.edited_slot = app.current;
  return s;
}

// One open box, by its kind in the box model.
template <class Box>
KeyCall box_key_of(App& app, Box& box, KeyCode code, uint8_t mods) {
  // The branch is chosen at compile time because each box type has different fields; the branches
  // for other types are discarded and need not compile for this one.
  if constexpr (std::is_same_v<Box, ListBox>) {
    return list_key(box.rows, box.kind == live::ListKind::Help, code, mods, box.selected);
  } else if constexpr (std::is_same_v<Box, TextBox>) {
    return text_box_key(box, code, mods);
  } else if constexpr (std::is_same_v<Box, LayerBox>) {
    return layer_key(box.slot, box.row, box.column, code, mods);
  } else if constexpr (std::is_same_v<Box, CurveBox>) {
    const ParamId id = box.slider;
    // The offsets are read from the current parameters at each press, so repeated arrows build on
    // the value last set.
    return curve_key(id, live::curve_offsets(app.params, id), app.fine, code, mods, box.bar);
  } else if constexpr (std::is_same_v<Box, QuestionBox>) {
    return box_key(SimpleBox::Question, false, code, mods);
  } else if constexpr (std::is_same_v<Box, RenderBox>) {
    return box_key(SimpleBox::Render, false, code, mods);
  } else if constexpr (std::is_same_v<Box, VideoDialog>) {
    // Arrows, Home and End are kept for the position slider, which takes them when it has the
    // focus in the next frame.
    if (app.video_dialog && app.video_box_editing()) {
      // Presses add up until the drawing takes them: two Right and one Left before the next frame
      // leave `steps` at 1. An empty call is returned, so `carry_out` has nothing to do for them.
      SliderKeys& keys = app.video_dialog->slider_keys;
      switch (kind_of(code)) {
        case KeyKind::Left:
        case KeyKind::Up: --keys.steps; return KeyCall{};
        case KeyKind::Right:
        case KeyKind::Down: ++keys.steps; return KeyCall{};
        case KeyKind::Home: keys.home = true; return KeyCall{};
        case KeyKind::End: keys.end = true; return KeyCall{};
        default: break;
      }
    }
    return box_key(SimpleBox::Video, app.video_box_editing(), code, mods);
  } else if constexpr (std::is_same_v<Box, AboutBox>) {
    return box_key(SimpleBox::About, false, code, mods);
  } else {
    // A box type added to the model without a branch above stops the build here instead of being
    // treated as a comparison.
    static_assert(std::is_same_v<Box, CompareBox>);
    return box_key(SimpleBox::Compare, false, code, mods);
  }
}


template <class Box>
void paste_into(Box& box, std::string_view text) {
  // Compiles to nothing for the other box types, which lets `paste` visit whatever box is open.
  if constexpr (std::is_same_v<Box, TextBox>) paste_into_text_box(box, text);
}

// The Quit question.
template <class Box>
bool asks_to_quit(const Box& box) {
  if constexpr (std::is_same_v<Box, QuestionBox>) {
    return std::holds_alternative<live::ThenQuit>(box.then);
  } else {
    return false;
  }
}

}  // namespace

bool video_box_open(const App& app) {
  if (!app.dialog) return false;
  return std::holds_alternative<VideoDialog>(*app.dialog);
}

void paste(App& app, std::string_view text) {
  if (app.dialog) std::visit([&](auto& box) { paste_into(box, text); }, *app.dialog);
}

// A runner that can do no more than quit: the hooks not set here stay empty and `carry_out` skips
// them. Calls that `carry_out` makes on the `App` directly, such as Close or ToggleLayer, still
// work with it.
KeyRunner quit_runner() {
  KeyRunner r;
  r.run_action = [](App& app, const Action& a) {
    if (a.kind == ActionKind::Quit && app.output != OutputMode::Host) app.quit_command();
  };
  r.confirm_dialog = [](App& app) {
    // Confirms only a question whose follow-up is quitting; Enter in another box has no effect.
    // The box is reset after the visit has returned, so it is not destroyed while the visitor
    // still refers to it.
    if (app.dialog && std::visit([](const auto& box) { return asks_to_quit(box); }, *app.dialog)) {
      app.dialog.reset();
      app.quit = true;
    }
  };
  return r;
}

// Fills each hook that `carry_out` tests, passing every call on to the `App` method that does the
// work.
KeyRunner app_runner() {
  KeyRunner r;
  r.run_action = [](App& a, const Action& x) { a.run_action(x); };
  r.confirm_dialog = [](App& a) { a.confirm_dialog(); };
  r.nudge = [](App& a, double steps) { a.nudge(steps); };
  r.adjust = [](App& a, double fraction) { a.adjust(fraction); };
  r.open_curve = [](App& a, ParamId slider) { a.open_curve(slider); };
  r.set_curve_bar = [](App& a, ParamId slider, std::size_t bar, double offset) {
    a.set_curve_bar(slider, bar, offset);
  };
  r.cancel_curve = [](App& a) { a.cancel_curve(); };
  r.video_box = [](App& a, uint8_t kind) { a.video_box(kind); };
  return r;
}

// Decides but does not carry out: the caller passes the result to `carry_out`. Selection, status,
// cursor and slider keys may already have changed by then. Keeping the steps apart also lets
// `carry_out` close the dialog after the visit here has ended.
KeyCall key(App& app, KeyCode code, uint8_t mods) {
  if (!app.dialog) return main_key(main_keys_of(app), code, mods, app.selected, app.status);
  return std::visit([&](auto& box) { return box_key_of(app, box, code, mods); }, *app.dialog);
}

// Calls with a hook check that it is set, since an empty `std::function` throws when called. The
// remaining calls go to the `App` whatever runner is given.
void carry_out(App& app, const KeyCall& call, const KeyRunner& runner) {
  switch (call.what) {
    case KeyDo::Nothing: return;
    case KeyDo::Run:
      if (runner.run_action) runner.run_action(app, call.action);
      return;
    case KeyDo::Confirm:
      if (runner.confirm_dialog) runner.confirm_dialog(app);
      return;
    case KeyDo::Close: app.dialog.reset(); return;
    case KeyDo::Nudge:
      if (runner.nudge) runner.nudge(app, call.amount);
      return;
    case KeyDo::Adjust:
      if (runner.adjust) runner.adjust(app, call.amount);
      return;
    case KeyDo::OpenCurve:
      if (runner.open_curve) runner.open_curve(app, call.slider);
      return;
    case KeyDo::ToggleLayer: app.toggle_layer(call.slot); return;
    case KeyDo::LayerEdit:
      app.layer_edit(static_cast<LayerEditKind>(call.kind), call.change);
      return;
    case KeyDo::EndCompare: app.end_compare(); return;
    case KeyDo::PresetByLetter: app.preset_by_letter(call.typed); return;
    case KeyDo::SetCurveBar:
      if (runner.set_curve_bar) runner.set_curve_bar(app, call.slider, call.bar, call.amount);
      return;
    case KeyDo::CancelCurve:
      if (runner.cancel_curve) runner.cancel_curve(app);
      return;
    case KeyDo::VideoBox:
      if (runner.video_box) runner.video_box(app, call.kind);
      return;
  }
}

}  // namespace melvark
