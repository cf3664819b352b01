// Key handling: every key of the main screen, of each kind of box and of Host mode, as tables of
// key -> what the application is asked to do and which of its fields change; then the same keys
// through a silent App.
#include "melvark/window/window_keys.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "melvark/window/app.h"
#include "melvark/window/app_fakes.h"
#include "melvark/window/dialogs.h"
#include "melvark/window/help_rows.h"

namespace melvark {
namespace {

// These keys carry neither a character nor a number, so the code is the kind alone. Modifiers
// travel beside the code in a separate argument, which lets one constant serve for the plain key
// and for the same key with Shift, Ctrl or Alt.
constexpr KeyCode kEnter = key_code(KeyKind::Enter);
constexpr KeyCode kEscape = key_code(KeyKind::Escape);
constexpr KeyCode kLeft = key_code(KeyKind::Left);
constexpr KeyCode kRight = key_code(KeyKind::Right);
constexpr KeyCode kUp = key_code(KeyKind::Up);
constexpr KeyCode kDown = key_code(KeyKind::Down);
constexpr KeyCode kHome = key_code(KeyKind::Home);
constexpr KeyCode kEnd = key_code(KeyKind::End);
constexpr KeyCode kPageUp = key_code(KeyKind::PageUp);
constexpr KeyCode kPageDown = key_code(KeyKind::PageDown);
constexpr KeyCode kTab = key_code(KeyKind::Tab);
constexpr KeyCode kBackspace = key_code(KeyKind::Backspace);
constexpr KeyCode kDelete = key_code(KeyKind::Delete);

// The parameter is an Action, yet the tables mostly pass a bare ActionKind, which converts on the
// way in. Only actions that need an argument, such as a list number or a jump in seconds, are
// built through their own factory first.
KeyCall run(Action a) { return KeyCall::run(a); }
KeyCall slot(ActionKind k, std::size_t s) { return KeyCall::run(Action::slot(k, s)); }
KeyCall does(KeyDo what) { return KeyCall::of(what); }
// Sets only the amount on top of the plain call. The unit depends on what is asked: the main
// screen expects Adjust with 0.05 for a plain arrow and Nudge with 1 for an arrow with Shift, and
// the sign gives the direction.
KeyCall nudge(double amount, KeyDo what) {
  KeyCall c = KeyCall::of(what);
  c.amount = amount;
  return c;
}

// Makes failed comparisons readable. A Run call is told apart by its action, so only the action's
// name, index and seconds are printed; for the other calls the action is left out and the call's
// own fields are shown instead.
std::string text_of(const KeyCall& c) {
  if (c.what == KeyDo::Run)
    return fmt::format("Run {} index {} seconds {}", action_name(c.action.kind), c.action.index,
                       c.action.seconds);
  return fmt::format("{} amount {} slot {} kind {} change {} slider '{}' bar {}",
                     key_do_name(c.what), c.amount, c.slot, c.kind, c.change, c.slider.row, c.bar);
}

std::string key_text(KeyCode code, uint8_t mods) {
  if (kind_of(code) == KeyKind::Char)
    return fmt::format("char U+{:04X} mods {}", static_cast<uint32_t>(char_of(code)), mods);
  return fmt::format("code {} mods {}", code, mods);
}

// Pins the numeric layout that the key functions must agree on. The kind sits in the low byte, a
// function key's number in the byte above it, and a character in the upper 32 bits: F5 is 14 + 5 *
// 256 = 1294, and 'a' is 15 plus 97 shifted up by 32.
TEST(KeyCodes, AsTheFrameLoopProducesThem) {
  EXPECT_EQ(key_code(KeyKind::Backspace), 0u);
  EXPECT_EQ(key_code(KeyKind::Tab), 10u);
  EXPECT_EQ(key_code(KeyKind::Delete), 12u);
  EXPECT_EQ(key_code(KeyKind::Escape), 17u);
  EXPECT_EQ(function_key(1), 270u);
  EXPECT_EQ(function_key(2), 526u);
  EXPECT_EQ(function_key(5), 1294u);
  EXPECT_EQ(function_key(6), 1550u);
  EXPECT_EQ(char_key(U'a'), 15u + (97ull << 32));
  // A character beyond ASCII must survive the round trip through the upper half of the code,
  // because text entry and the list letters take the character back out of it.
  EXPECT_EQ(char_of(char_key(U'\u00E9')), U'\u00E9');
  EXPECT_EQ(function_number(function_key(6)), 6u);
}

// ---- Main screen ----------------------------------------------------------------------------

struct MainCase {
  KeyCode code;
  uint8_t mods;
  KeyCall want;
};

// Holds the keys that leave the selected slider and the status line alone. Up, Down and the tilde
// change one of those, so they have their own tests below, as do fine mode, a playing file and
// Host mode.
TEST(MainKeys, EveryKeyOfTheMainScreen) {
  MainKeys s;
  s.visible = 10;
  // The layer keys act on the slot being edited, not on a fixed one. With 2 here, 'k' and 'l' must
  // come back with slot 2, while the digit keys name their own slot: '1' gives 0 and '4' gives 3.
  s.edited_slot = 2;
  const KeyCall nothing;
  // Shift with a digit yields a different character on different keyboard layouts, so several
  // characters lead to one slot: '#', the pound sign and the section sign with Shift each copy to
  // slot 2. Without Shift, the double quote and the section sign ask for nothing, so the modifier
  // matters as well as the character.
  const std::vector<MainCase> cases = {
      {kEnter, 0, run(ActionKind::PlayFromStart)},
      {kLeft, 0, nudge(-0.05, KeyDo::Adjust)},
      {kRight, 0, nudge(0.05, KeyDo::Adjust)},
      {kLeft, kShift, nudge(-1, KeyDo::Nudge)},
      {kRight, kShift, nudge(1, KeyDo::Nudge)},
      {kPageUp, 0, nothing},
      {kPageDown, 0, nothing},
      {kPageUp, kAlt, run(ActionKind::PreviousPreset)},
      {kPageDown, kAlt, run(ActionKind::NextPreset)},
      {function_key(1), 0, run(ActionKind::Help)},
      {function_key(2), 0, run(ActionKind::SlidersStep)},
      {function_key(5), 0, run(ActionKind::PlayStop)},
      {function_key(6), 0, nothing},
      {function_key(3), 0, nothing},
      {kEscape, 0, nothing},
      {kEscape, kCtrl, run(ActionKind::Quit)},
      {kBackspace, 0, nothing},
      {kHome, 0, nothing},
      {kEnd, 0, nothing},
      {kTab, 0, nothing},
      {kDelete, 0, nothing},
      {char_key(U' '), 0, run(ActionKind::PlayStop)},
      {char_key(U'1'), 0, slot(ActionKind::EditSlot, 0)},
      {char_key(U'2'), 0, slot(ActionKind::EditSlot, 1)},
      {char_key(U'3'), 0, slot(ActionKind::EditSlot, 2)},
      {char_key(U'4'), 0, slot(ActionKind::EditSlot, 3)},
      {char_key(U'1'), kShift, slot(ActionKind::CopyToSlot, 0)},
      {char_key(U'4'), kShift, slot(ActionKind::CopyToSlot, 3)},
      {char_key(U'!'), kShift, slot(ActionKind::CopyToSlot, 0)},
      {char_key(U'@'), kShift, slot(ActionKind::CopyToSlot, 1)},
      {char_key(U'"'), kShift, slot(ActionKind::CopyToSlot, 1)},
      {char_key(U'"'), 0, nothing},
      {char_key(U'#'), kShift, slot(ActionKind::CopyToSlot, 2)},
      {char_key(U'\u00A3'), kShift, slot(ActionKind::CopyToSlot, 2)},
      {char_key(U'\u00A7'), kShift, slot(ActionKind::CopyToSlot, 2)},
      {char_key(U'\u00A7'), 0, nothing},
      {char_key(U'$'), kShift, slot(ActionKind::CopyToSlot, 3)},
      {char_key(U'5'), 0, run(ActionKind::MidiOut)},
      {char_key(U'%'), kShift, run(ActionKind::MidiOutPort)},
      {char_key(U'+'), kShift, run(ActionKind::VolumeUp)},
      {char_key(U'='), 0, run(ActionKind::VolumeUp)},
      {char_key(U'-'), 0, run(ActionKind::VolumeDown)},
      {char_key(U','), 0, run(Action::jump(-5))},
      {char_key(U'.'), 0, run(Action::jump(5))},
      {char_key(U'['), 0, run(ActionKind::DelayShorter)},
      {char_key(U']'), 0, run(ActionKind::DelayLonger)},
      {char_key(U'?'), kShift, run(ActionKind::Help)},
      {char_key(U'h'), 0, run(ActionKind::Help)},
      {char_key(U'a'), 0, run(Action::list(2))},
      {char_key(U'b'), 0, run(ActionKind::Mute)},
      {char_key(U'c'), 0, run(ActionKind::ClearStart)},
      {char_key(U'c'), kCtrl, run(ActionKind::Quit)},
      {char_key(U'd'), 0, run(ActionKind::Randomize)},
      {char_key(U'f'), 0, run(ActionKind::Fine)},
      {char_key(U'g'), 0, run(ActionKind::Generate)},
      {char_key(U'i'), 0, run(Action::list(0))},
      {char_key(U'k'), 0, slot(ActionKind::LayerSettings, 2)},
      {char_key(U'l'), 0, slot(ActionKind::ToggleLayer, 2)},
      {char_key(U'm'), 0, run(ActionKind::MidiIn)},
      {char_key(U'n'), 0, run(ActionKind::Files)},
      {char_key(U'o'), 0, run(ActionKind::OpenFile)},
      {char_key(U'O'), kShift, run(ActionKind::Output)},
      {char_key(U'p'), 0, run(ActionKind::Presets)},
      {char_key(U'P'), kShift, run(ActionKind::DeletePreset)},
      {char_key(U'q'), 0, nothing},
      {char_key(U'q'), kCtrl, run(ActionKind::Quit)},
      {char_key(U'r'), 0, run(ActionKind::ResetSlider)},
      {char_key(U'r'), kCtrl, run(ActionKind::ResetAll)},
      {char_key(U'R'), kShift, run(ActionKind::ResetSound)},
      {char_key(U's'), 0, run(ActionKind::SavePreset)},
      {char_key(U't'), 0, run(ActionKind::Variation)},
      {char_key(U'u'), 0, run(ActionKind::Undo)},
      {char_key(U'v'), 0, run(ActionKind::Vary)},
      {char_key(U'w'), 0, run(ActionKind::Render)},
      {char_key(U'W'), kShift, run(ActionKind::MakeVideo)},
      {char_key(U'x'), 0, run(ActionKind::AllNotesOff)},
      {char_key(U'y'), 0, run(Action::list(1))},
      {char_key(U'z'), 0, run(ActionKind::Record)},
      // Upper case is another character; unknown characters do nothing.
      {char_key(U'S'), kShift, nothing},
      {char_key(U'e'), 0, nothing},
      {char_key(U'j'), 0, nothing},
      {char_key(U'\u00E9'), 0, nothing},
      {char_key(U'6'), 0, nothing},
  };
  for (const MainCase& c : cases) {
    SCOPED_TRACE(key_text(c.code, c.mods));
    // Both are set afresh for each key, to values that differ from the defaults. A key that reset
    // the selection to 0 or emptied the status would therefore be caught by the two checks at the
    // end of the loop.
    std::size_t selected = 4;
    std::string status = "before";
    const KeyCall got = main_key(s, c.code, c.mods, selected, status);
    EXPECT_EQ(got, c.want) << text_of(got) << " wanted " << text_of(c.want);
    EXPECT_EQ(selected, 4u);
    EXPECT_EQ(status, "before");
  }
}

TEST(MainKeys, FineModeFilesAndHostMode) {
  std::size_t selected = 0;
  std::string status;
  MainKeys fine;
  // Fine mode turns the plain arrows into the same single-step Nudge that Shift gives in normal
  // mode, in place of the Adjust by 0.05.
  fine.fine = true;
  EXPECT_EQ(main_key(fine, kLeft, 0, selected, status), nudge(-1, KeyDo::Nudge));
  EXPECT_EQ(main_key(fine, kRight, 0, selected, status), nudge(1, KeyDo::Nudge));

  // A playing file: F5 does nothing, F6 stops it.
  MainKeys playing;
  // The two function keys swap roles with this flag. In the table above no file plays, so F5 asks
  // for PlayStop and F6 for nothing; here it is the other way round.
  playing.file_playing = true;
  EXPECT_EQ(main_key(playing, function_key(5), 0, selected, status), KeyCall{});
  EXPECT_EQ(main_key(playing, function_key(6), 0, selected, status), run(ActionKind::PlayStop));

  // Inside a host the three quit keys do nothing at all; the other keys still name their
  // actions (the application's runner ignores those a host does not allow).
  MainKeys host;
  host.host = true;
  for (const auto& [code, mods] : std::vector<std::pair<KeyCode, uint8_t>>{
           {kEscape, kCtrl}, {char_key(U'q'), kCtrl}, {char_key(U'c'), kCtrl}}) {
    SCOPED_TRACE(key_text(code, mods));
    EXPECT_EQ(main_key(host, code, mods, selected, status), KeyCall{});
  }
  // Host mode must filter by key and modifier together. 'c' is a quit key only with Ctrl, so plain
  // 'c' still clears the start, and Ctrl with a letter that does not quit still gets through.
  EXPECT_EQ(main_key(host, char_key(U'c'), 0, selected, status), run(ActionKind::ClearStart));
  EXPECT_EQ(main_key(host, char_key(U'r'), kCtrl, selected, status), run(ActionKind::ResetAll));
}

// The selection is an index into the visible sliders, whose number can shrink while the index
// stays behind. Each move has to end inside the list: with 10 visible, Down from 9 stays at 9 and
// Down from 12 lands on 9. With none visible the index becomes 0.
TEST(MainKeys, UpAndDownMoveTheSelectedSliderWithinTheVisibleOnes) {
  struct Case {
    std::size_t visible, from;
    KeyCode code;
    std::size_t to;
  };
  const Case cases[] = {
      {10, 0, kUp, 0}, {10, 3, kUp, 2}, {10, 3, kDown, 4}, {10, 9, kDown, 9},
      {10, 12, kDown, 9},  // a stale index comes back into the list
      {0, 0, kDown, 0},    {0, 5, kDown, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} visible, from {}, code {}", c.visible, c.from, c.code));
    MainKeys s;
    s.visible = c.visible;
    std::size_t selected = c.from;
    std::string status;
    // Moving changes the caller's index through the reference and asks the application for
    // nothing, so an empty call is the right answer even when the selection did move.
    EXPECT_EQ(main_key(s, c.code, 0, selected, status), KeyCall{});
    EXPECT_EQ(selected, c.to);
  }
}

// The tilde has two outcomes, and only one of them writes the status. For a slider in kCurveParams
// the call carries that slider and the status must be left as it was; otherwise the call is empty
// and the status is replaced by the explanation.
TEST(MainKeys, TheTildeOpensTheCurveEditorOrSaysWhichSlidersTakeOne) {
  std::size_t selected = 0;
  for (ParamId id : kCurveParams) {
    MainKeys s;
    s.selected_slider = id;
    std::string status = "kept";
    KeyCall want = does(KeyDo::OpenCurve);
    want.slider = id;
    EXPECT_EQ(main_key(s, char_key(U'~'), kShift, selected, status), want);
    EXPECT_EQ(status, "kept");
  }
  // The expected sentence is joined from the same label list the application offers, so adding a
  // slider that takes a curve or renaming one does not break this test. The wording around the
  // list is fixed here.
  const std::string told =
      "This slider takes no curve along the keyboard. Those that do: " +
      fmt::format("{}", fmt::join(live::curve_slider_labels(), ", ")) + ".";
  // Two ways of having no curve to open: a slider that takes none, and no slider selected at all.
  // Both must give the same message, and the second must not read the empty optional.
  for (std::optional<ParamId> id : {std::optional<ParamId>(kSize), std::optional<ParamId>()}) {
    MainKeys s;
    s.selected_slider = id;
    std::string status = "replaced";
    EXPECT_EQ(main_key(s, char_key(U'~'), kShift, selected, status), KeyCall{});
    EXPECT_EQ(status, told);
  }
}

// ---- List boxes -----------------------------------------------------------------------------

using Rows = std::vector<std::pair<std::string, std::string>>;

// The generated ids start with "row", not "heading:", so each row can be selected and the paging
// cases can be worked out by plain arithmetic.
Rows numbered(std::size_t n) {
  Rows rows;
  for (std::size_t i = 0; i < n; ++i) rows.push_back({fmt::format("row{}", i), fmt::format("Row {}", i)});
  return rows;
}

// A row whose id starts with "heading:" cannot be selected. A move passes over it, and when no
// selectable row remains in that direction the selection stays where it was: Up from A at 1 finds
// only the heading at 0 and keeps 1.
TEST(ListKeys, MovingSkipsHeadingsAndStopsAtTheEnds) {
  // heading, A, B, heading, C
  const Rows headed = {{"heading:one", "One"}, {"a", "A"}, {"b", "B"}, {"heading:two", "Two"}, {"c", "C"}};
  const Rows only_headings = {{"heading:x", "X"}, {"heading:y", "Y"}};
  struct Case {
    const char* what;
    // A reference, so the row lists must be named variables that outlive the table. A temporary
    // such as numbered(25) written directly into a case would be gone before the loop reads it.
    const Rows& rows;
    std::size_t from;
    KeyCode code;
    std::size_t to;
  };
  const Rows twenty_five = numbered(25);
  const Rows empty;
  // A page is ten rows, cut off at the ends: Page Down goes from 3 to 13 but from 20 only to 24,
  // and Page Up from 7 to 0. If the cut-off target is a heading with nothing selectable beyond it,
  // as for Page Up from C, the selection does not move. An empty list turns a stale 3 into 0.
  const Case cases[] = {
      {"Up from C skips the heading", headed, 4, kUp, 2},
      {"Up from A stays on A", headed, 1, kUp, 1},
      {"Down from B skips to C", headed, 2, kDown, 4},
      {"Down from C stays", headed, 4, kDown, 4},
      {"Page Up from C runs off on the heading", headed, 4, kPageUp, 4},
      {"Page Down from A", headed, 1, kPageDown, 4},
      {"Home", headed, 4, kHome, 1},
      {"End", headed, 1, kEnd, 4},
      {"Page Down from 20 of 25", twenty_five, 20, kPageDown, 24},
      {"Page Down from 3 of 25", twenty_five, 3, kPageDown, 13},
      {"Page Up from 13 of 25", twenty_five, 13, kPageUp, 3},
      {"Page Up from 7 of 25", twenty_five, 7, kPageUp, 0},
      {"Up from 0", twenty_five, 0, kUp, 0},
      {"Down in an empty list", empty, 3, kDown, 0},
      {"Page Down in an empty list", empty, 3, kPageDown, 0},
      {"Home with only headings", only_headings, 1, kHome, 1},
      {"End with only headings", only_headings, 0, kEnd, 0},
      {"Down with only headings", only_headings, 0, kDown, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The help flag changes what letters mean, not how the selection moves, so each movement is
    // run both ways with the same expected result.
    for (bool help : {false, true}) {
      std::size_t selected = c.from;
      EXPECT_EQ(list_key(c.rows, help, c.code, 0, selected), KeyCall{});
      EXPECT_EQ(selected, c.to);
    }
  }
}

// In an ordinary list a letter or digit is handed on exactly as typed, so 'k' and 'K' are
// different answers. Letters outside ASCII count too, but the multiplication sign U+00D7 does not,
// although its code lies among accented letters. The help list takes only a lower-case 'a'.
TEST(ListKeys, AnswersAndLetters) {
  const Rows rows = numbered(5);
  auto letter = [](char32_t c) {
    KeyCall call = does(KeyDo::PresetByLetter);
    call.typed = c;
    return call;
  };
  struct Case {
    bool help;
    KeyCode code;
    KeyCall want;
  };
  const Case cases[] = {
      {false, kEnter, does(KeyDo::Confirm)},
      {false, char_key(U' '), does(KeyDo::Confirm)},
      {false, kEscape, run(ActionKind::Cancel)},
      {false, char_key(U'k'), letter(U'k')},
      {false, char_key(U'K'), letter(U'K')},
      {false, char_key(U'7'), letter(U'7')},
      {false, char_key(U'\u00E9'), letter(U'\u00E9')},
      {false, char_key(U'\u0416'), letter(U'\u0416')},  // Cyrillic
      {false, char_key(U'-'), KeyCall{}},
      {false, char_key(U'\u00D7'), KeyCall{}},
      {false, kTab, KeyCall{}},
      {false, kBackspace, KeyCall{}},
      {true, kEnter, does(KeyDo::Confirm)},
      {true, char_key(U' '), does(KeyDo::Confirm)},
      {true, kEscape, run(ActionKind::Cancel)},
      {true, char_key(U'a'), run(ActionKind::About)},
      {true, char_key(U'b'), KeyCall{}},
      {true, char_key(U'A'), KeyCall{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("help {} {}", c.help, key_text(c.code, 0)));
    std::size_t selected = 2;
    const KeyCall got = list_key(rows, c.help, c.code, 0, selected);
    EXPECT_EQ(got, c.want) << text_of(got);
    // The letter is only reported in the call. Looking up the row that belongs to it is left to
    // whoever carries the call out, so the selection must still be 2 here.
    EXPECT_EQ(selected, 2u);
  }
}

// ---- Text entry -----------------------------------------------------------------------------

TEST(TextKeys, TypingEditsAtTheCursorInCharacters) {
  struct Case {
    const char* what;
    std::string text;
    // Counts characters, not bytes. After the accented letter is added to "Hall" the cursor is 5
    // although the UTF-8 text is 6 bytes long, so an edit has to translate the cursor to a byte
    // position or it would split a multi-byte character.
    std::size_t cursor;
    std::vector<std::pair<KeyCode, uint8_t>> keys;
    std::string want_text;
    std::size_t want_cursor;
  };
  // The four-byte case shows the translation at work. From "x" with the cursor at 1, the character
  // goes in and the cursor becomes 2; Left brings it back to 1, in front of the whole character,
  // and 'y' is inserted there, giving a final cursor of 2. A cursor of 9 in "ab" is first cut to
  // 2, so Backspace removes the 'b'.
  const std::vector<Case> cases = {
      {"é inserted", "Hall", 4, {{char_key(U'\u00E9'), 0}}, "Hall\u00E9", 5},
      {"inserted mid-text", "Hl", 1, {{char_key(U'a'), kShift}}, "Hal", 2},
      {"control character", "Hall", 4, {{char_key(U'\t'), 0}, {char_key(0x7F), 0}, {char_key(0x85), 0}}, "Hall", 4},
      {"Ctrl with a letter types nothing", "Hall", 4, {{char_key(U'r'), kCtrl}}, "Hall", 4},
      {"Home then Delete", "Grand", 5, {{kHome, 0}, {kDelete, 0}}, "rand", 0},
      {"Delete at the end", "Grand", 5, {{kDelete, 0}}, "Grand", 5},
      {"Backspace after a two-byte letter", "Caf\u00E9", 4, {{kBackspace, 0}}, "Caf", 3},
      {"Backspace at the start", "Grand", 0, {{kBackspace, 0}}, "Grand", 0},
      {"Left, Right within the text", "ab", 1, {{kLeft, 0}, {kLeft, 0}, {kRight, 0}, {kRight, 0}, {kRight, 0}}, "ab", 2},
      {"a cursor past the end is limited first", "ab", 9, {{kBackspace, 0}}, "a", 1},
      {"End", "Grand", 1, {{kEnd, 0}, {char_key(U'!'), 0}}, "Grand!", 6},
      {"a four-byte character", "x", 1, {{char_key(U'\U0001F3B9'), 0}, {kLeft, 0}, {char_key(U'y'), 0}}, "xy\U0001F3B9", 2},
      {"Tab and Page keys do nothing", "x", 1, {{kTab, 0}, {kPageUp, 0}, {kUp, 0}}, "x", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = c.text;
    std::size_t cursor = c.cursor;
    // The keys of a case are applied in turn to the same text and cursor. The false says that no
    // overwrite question is open. Edits show only through the references, so each key answers with
    // an empty call.
    for (const auto& [code, mods] : c.keys) EXPECT_EQ(text_key(text, cursor, false, code, mods), KeyCall{});
    EXPECT_EQ(text, c.want_text);
    EXPECT_EQ(cursor, c.want_cursor);
  }
}

// The save box opens with its name selected, so that what is typed or pasted replaces it; Ctrl+A
// selects it again.
TEST(TextKeys, TheSelectedNameIsReplacedByWhatIsTypedOrPasted) {
  struct Case {
    const char* what;
    std::vector<std::pair<KeyCode, uint8_t>> keys;
    // Empty optional means that the case does not paste at all, which is different from pasting an
    // empty string. A paste is applied after the keys of the case.
    std::optional<std::string> pasted;
    std::string want_text;
    std::size_t want_cursor;
    bool still_selected;
  };
  // The selection is dropped by the first edit or cursor move, so only the first character typed
  // replaces the name: 'N' leaves "N" and 'o' is then added to make "No". Keys that do nothing,
  // such as Tab or Ctrl with 'r', must keep it. Pasted text loses its surrounding spaces and line
  // break, leaving 12 characters.
  const std::vector<Case> cases = {
      {"typed", {{char_key(U'N'), kShift}, {char_key(U'o'), 0}}, std::nullopt, "No", 2, false},
      {"pasted", {}, "  Evening Keys \n", "Evening Keys", 12, false},
      {"Backspace clears", {{kBackspace, 0}}, std::nullopt, "", 0, false},
      {"Delete clears", {{kDelete, 0}}, std::nullopt, "", 0, false},
      {"Home keeps it, cursor first", {{kHome, 0}, {char_key(U'A'), 0}}, std::nullopt, "ANight Keys", 1, false},
      {"Right keeps it, cursor last", {{kRight, 0}, {char_key(U'!'), 0}}, std::nullopt, "Night Keys!", 11, false},
      {"Ctrl+letter types nothing", {{char_key(U'r'), kCtrl}}, std::nullopt, "Night Keys", 10, true},
      {"Ctrl+A after moving selects again", {{kLeft, 0}, {char_key(U'a'), kCtrl}, {char_key(U'x'), 0}}, std::nullopt, "x", 1, false},
      {"Tab leaves it selected", {{kTab, 0}}, std::nullopt, "Night Keys", 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    live::TextBox box = live::save_preset_box("Night Keys");
    EXPECT_TRUE(box.all_selected);
    for (const auto& [code, mods] : c.keys) EXPECT_EQ(text_box_key(box, code, mods), KeyCall{});
    if (c.pasted) paste_into_text_box(box, *c.pasted);
    EXPECT_EQ(box.text, c.want_text);
    EXPECT_EQ(box.cursor, c.want_cursor);
    EXPECT_EQ(box.all_selected, c.still_selected);
  }
  // An empty name has nothing to select; while the box asks to overwrite, nothing changes.
  EXPECT_FALSE(live::save_preset_box("").all_selected);
  live::TextBox asking = live::save_preset_box("Mine");
  // A name in this field puts the box into its overwrite question. The name being confirmed must
  // not change under the question, so typing and pasting are both ignored until it is answered,
  // while Enter still confirms.
  asking.armed = "Mine";
  EXPECT_EQ(text_box_key(asking, char_key(U'x'), 0), KeyCall{});
  paste_into_text_box(asking, "Other");
  EXPECT_EQ(asking.text, "Mine");
  EXPECT_EQ(text_box_key(asking, kEnter, 0), does(KeyDo::Confirm));
}

TEST(TextKeys, EnterConfirmsEscapeClosesAndTheOverwriteQuestionTakesOnlyThose) {
  std::string text = "Hall";
  std::size_t cursor = 4;
  EXPECT_EQ(text_key(text, cursor, false, kEnter, 0), does(KeyDo::Confirm));
  EXPECT_EQ(text_key(text, cursor, false, kEscape, 0), does(KeyDo::Close));
  EXPECT_EQ(text_key(text, cursor, true, kEnter, 0), does(KeyDo::Confirm));
  // Escape means different things in the two states. While typing it closes the box; while the
  // overwrite question is open it is handed to the Cancel action instead, so the two calls must
  // stay distinct.
  EXPECT_EQ(text_key(text, cursor, true, kEscape, 0), run(ActionKind::Cancel));
  for (KeyCode code : {char_key(U'x'), kBackspace, kDelete, kHome, kLeft}) {
    EXPECT_EQ(text_key(text, cursor, true, code, 0), KeyCall{});
  }
  EXPECT_EQ(text, "Hall");
  EXPECT_EQ(cursor, 4u);
}

// ---- Layer settings -------------------------------------------------------------------------

TEST(LayerKeys, RowsColumnsAndEdits) {
  // The meaning of the change depends on the kind. For kinds 1 to 4 it is a step of -1 or +1, with
  // 0 for Enter or Space on row 4; for kind 5 it is a channel counted from 0; kind 6 comes with 0.
  auto edit = [](uint8_t kind, int8_t change) {
    KeyCall c = does(KeyDo::LayerEdit);
    c.kind = kind;
    c.change = change;
    return c;
  };
  auto toggle = [](std::size_t s) {
    KeyCall c = does(KeyDo::ToggleLayer);
    c.slot = s;
    return c;
  };
  struct Case {
    std::size_t row, column;
    KeyCode code;
    KeyCall want;
    std::size_t slot, to_row, to_column;
  };
  // Rows 5 and 6 form one grid of 16 channels, eight to a row, so the channel is (row - 5) * 8 +
  // column: row 6, column 3 gives 11. There Left and Right move the column within 0 to 7 and ask
  // for nothing, while on rows 1 to 4 they change a value. Up and Down keep the column and stop at
  // rows 0 and 6.
  const std::vector<Case> cases = {
      {0, 0, kEnter, toggle(1), 1, 0, 0},
      {0, 0, char_key(U' '), toggle(1), 1, 0, 0},
      {0, 0, kLeft, toggle(1), 1, 0, 0},
      {0, 0, kRight, toggle(1), 1, 0, 0},
      {1, 0, kLeft, edit(1, -1), 1, 1, 0},
      {2, 0, kRight, edit(2, 1), 1, 2, 0},
      {3, 0, kLeft, edit(3, -1), 1, 3, 0},
      {4, 0, kRight, edit(4, 1), 1, 4, 0},
      {1, 0, kEnter, edit(6, 0), 1, 1, 0},
      {3, 0, kEnter, edit(6, 0), 1, 3, 0},
      {2, 0, char_key(U' '), KeyCall{}, 1, 2, 0},
      {4, 0, kEnter, edit(4, 0), 1, 4, 0},
      {4, 0, char_key(U' '), edit(4, 0), 1, 4, 0},
      {5, 7, kRight, KeyCall{}, 1, 5, 7},
      {5, 7, kEnter, edit(5, 7), 1, 5, 7},  // channel 8
      {6, 0, kEnter, edit(5, 8), 1, 6, 0},  // channel 9
      {6, 3, char_key(U' '), edit(5, 11), 1, 6, 3},
      {6, 0, kLeft, KeyCall{}, 1, 6, 0},
      {5, 3, kLeft, KeyCall{}, 1, 5, 2},
      {0, 0, kUp, KeyCall{}, 1, 0, 0},
      {3, 0, kUp, KeyCall{}, 1, 2, 0},
      {4, 0, kDown, KeyCall{}, 1, 5, 0},
      {5, 2, kDown, KeyCall{}, 1, 6, 2},
      {6, 2, kDown, KeyCall{}, 1, 6, 2},
      {2, 0, char_key(U'3'), KeyCall{}, 2, 2, 0},
      {2, 0, char_key(U'1'), KeyCall{}, 0, 2, 0},
      {2, 0, char_key(U'l'), toggle(1), 1, 2, 0},
      {2, 0, char_key(U'k'), does(KeyDo::Close), 1, 2, 0},
      {2, 0, char_key(U'q'), does(KeyDo::Close), 1, 2, 0},
      {2, 0, kEscape, does(KeyDo::Close), 1, 2, 0},
      {2, 0, char_key(U'x'), KeyCall{}, 1, 2, 0},
      {2, 0, kTab, KeyCall{}, 1, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("row {} column {} {}", c.row, c.column, key_text(c.code, 0)));
    // The slot starts at 1 in each case, which is why the toggles expect slot 1. A digit changes
    // this variable without asking for anything: '3' makes it 2 and '1' makes it 0, and the row
    // stays put.
    std::size_t s = 1, row = c.row, column = c.column;
    const KeyCall got = layer_key(s, row, column, c.code, 0);
    EXPECT_EQ(got, c.want) << text_of(got);
    EXPECT_EQ(s, c.slot);
    EXPECT_EQ(row, c.to_row);
    EXPECT_EQ(column, c.to_column);
  }
}

// ---- Curve editor ---------------------------------------------------------------------------

TEST(CurveKeys, BarsStepsAndAnswers) {
  CurveBars offsets{};
  // Only bar 3 starts away from zero, which shows that the step is added to the bar's present
  // offset and that the result is the new offset, not the difference: Up on bar 3 gives 0.1 + 5 *
  // 0.01 = 0.15, while on bar 0 it gives 0.05.
  offsets[3] = 0.1;
  auto set = [](std::size_t bar, double offset) {
    KeyCall c = does(KeyDo::SetCurveBar);
    c.slider = kHardness;
    c.bar = bar;
    c.amount = offset;
    return c;
  };
  struct Case {
    std::size_t bar;
    KeyCode code;
    uint8_t mods;
    bool fine;
    KeyCall want;
    std::size_t to_bar;
  };
  // hardness runs from 0 to 1: a curve step of 0.01, five of them without Shift or fine mode.
  const std::vector<Case> cases = {
      {3, kUp, 0, false, set(3, 0.15), 3},
      {3, kDown, 0, false, set(3, 0.05), 3},
      {3, kUp, kShift, false, set(3, 0.11), 3},
      {3, kDown, 0, true, set(3, 0.09), 3},
      {0, kUp, 0, false, set(0, 0.05), 0},
      {0, kLeft, 0, false, KeyCall{}, 0},
      {3, kLeft, 0, false, KeyCall{}, 2},
      {7, kRight, 0, false, KeyCall{}, 7},
      {3, kRight, 0, false, KeyCall{}, 4},
      {3, kBackspace, 0, false, run(ActionKind::CurveFlat), 3},
      {3, kDelete, 0, false, run(ActionKind::CurveFlat), 3},
      {3, char_key(U'f'), 0, false, run(ActionKind::CurveFlat), 3},
      {3, kEnter, 0, false, does(KeyDo::Close), 3},
      {3, kEscape, 0, false, does(KeyDo::CancelCurve), 3},
      {3, char_key(U'g'), 0, false, KeyCall{}, 3},
      {3, kHome, 0, false, KeyCall{}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("bar {} {} fine {}", c.bar, key_text(c.code, c.mods), c.fine));
    std::size_t bar = c.bar;
    // The same offsets are used for the whole table, so the call must only report the new value.
    // If it stored 0.15 for the first case, the next one would answer 0.10 instead of 0.05.
    const KeyCall got = curve_key(kHardness, offsets, c.fine, c.code, c.mods, bar);
    // The fields are compared one by one because the amount is a sum of decimal fractions that
    // binary floating point cannot hold exactly. Comparing the whole call would demand bit-for-bit
    // equality.
    EXPECT_EQ(got.what, c.want.what) << text_of(got);
    EXPECT_EQ(got.action, c.want.action);
    EXPECT_EQ(got.slider, c.want.slider);
    EXPECT_EQ(got.bar, c.want.bar);
    EXPECT_NEAR(got.amount, c.want.amount, 1e-12);
    EXPECT_EQ(bar, c.to_bar);
  }
}

// ---- Boxes answered by keys -----------------------------------------------------------------

TEST(BoxKeys, AboutCompareQuestionVideoAndRender) {
  // For the video box the kind tells the presses apart: 0 is Enter and 1 is Escape while choices
  // are being edited, and 3 is Escape when they are not. Enter outside choosing asks for nothing.
  auto video = [](uint8_t kind) {
    KeyCall c = does(KeyDo::VideoBox);
    c.kind = kind;
    return c;
  };
  struct Case {
    SimpleBox box;
    bool choosing;
    KeyCode code;
    KeyCall want;
  };
  // Each box answers only its own few keys. Space is ignored by About but plays or stops in
  // Compare, 'y' does not answer a question, and a render can be left with Escape but not with
  // Enter.
  const std::vector<Case> cases = {
      {SimpleBox::About, false, kEnter, does(KeyDo::Close)},
      {SimpleBox::About, false, kEscape, does(KeyDo::Close)},
      {SimpleBox::About, false, char_key(U' '), KeyCall{}},
      {SimpleBox::Compare, false, kEnter, does(KeyDo::EndCompare)},
      {SimpleBox::Compare, false, kEscape, does(KeyDo::EndCompare)},
      {SimpleBox::Compare, false, kTab, run(ActionKind::CompareSwitch)},
      {SimpleBox::Compare, false, char_key(U' '), run(ActionKind::PlayStop)},
      {SimpleBox::Compare, false, char_key(U'v'), KeyCall{}},
      {SimpleBox::Question, false, kEnter, does(KeyDo::Confirm)},
      {SimpleBox::Question, false, kEscape, does(KeyDo::Close)},
      {SimpleBox::Question, false, char_key(U'y'), KeyCall{}},
      {SimpleBox::Video, true, kEnter, video(0)},
      {SimpleBox::Video, false, kEnter, KeyCall{}},
      {SimpleBox::Video, true, kEscape, video(1)},
      {SimpleBox::Video, false, kEscape, video(3)},
      {SimpleBox::Video, true, char_key(U' '), KeyCall{}},
      {SimpleBox::Render, false, kEscape, does(KeyDo::Close)},
      {SimpleBox::Render, false, kEnter, KeyCall{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("box {} choosing {} {}", static_cast<int>(c.box), c.choosing,
                             key_text(c.code, 0)));
    const KeyCall got = box_key(c.box, c.choosing, c.code, 0);
    EXPECT_EQ(got, c.want) << text_of(got);
  }
}

// ---- Through the application ----------------------------------------------------------------

struct KeysRig : testing::AppRig {
  std::unique_ptr<App> app;
  std::vector<Action> ran;
  int confirmed = 0;
  KeyRunner runner;
  KeysRig() {
    auto started = start(args());
    // EXPECT and not ASSERT, because the fatal GoogleTest macros return from the function they
    // stand in with an expression, which a constructor does not allow.
    EXPECT_TRUE(started) << started.error();
    app = std::move(started).value();
    runner.run_action = [this](App&, const Action& a) { ran.push_back(a); };
    runner.confirm_dialog = [this](App&) { ++confirmed; };
  }
  // Goes through both halves of the path: key() turns the press into a call using the open box or
  // the main screen, and carry_out() applies it, passing actions and confirmations to the runner.
  void press(KeyCode code, uint8_t mods = 0) { carry_out(*app, key(*app, code, mods), runner); }
};

TEST(AppKeys, TheMainScreenReadsTheApplication) {
  KeysRig rig;
  App& app = *rig.app;
  // The current layer is what the main screen receives as its edited slot, so 'l' must ask to
  // toggle slot 3.
  app.current = 3;
  app.sliders = live::kSlidersAll;
  app.selected = 0;
  rig.press(char_key(U'l'));
  rig.press(kEscape, kCtrl);
  rig.press(char_key(U'c'), kCtrl);
  rig.press(char_key(U'q'), kCtrl);
  ASSERT_EQ(rig.ran.size(), 4u);
  EXPECT_EQ(rig.ran[0], Action::slot(ActionKind::ToggleLayer, 3));
  for (int i = 1; i < 4; ++i) EXPECT_EQ(rig.ran[i], Action(ActionKind::Quit));
  EXPECT_FALSE(app.quit) << "the quit keys only ask the Quit command";

  const std::size_t shown = live::visible(app.sliders, live::plays_strings(app.params)).size();
  // The checks below subtract up to 2 from an unsigned count, which would wrap round for a shorter
  // list. ASSERT stops the test before that can happen.
  ASSERT_GT(shown, 2u);
  // Presses past the end on purpose. From 0, shown - 1 presses reach the last slider and the other
  // four must have no effect, so with 3 sliders six presses still end at 2.
  for (std::size_t i = 0; i < shown + 3; ++i) rig.press(kDown);
  EXPECT_EQ(app.selected, shown - 1);
  rig.press(kUp);
  EXPECT_EQ(app.selected, shown - 2);
  // Hiding the sliders while one near the end is selected leaves a stale index. The next key press
  // has to bring it to 0, as in the case with none visible above.
  app.sliders = live::kSlidersHidden;
  rig.press(kDown);
  EXPECT_EQ(app.selected, 0u);

  // Inside a host the quit keys ask nothing.
  rig.ran.clear();
  app.output = OutputMode::Host;
  rig.press(kEscape, kCtrl);
  rig.press(char_key(U'c'), kCtrl);
  rig.press(char_key(U'q'), kCtrl);
  EXPECT_TRUE(rig.ran.empty());
  EXPECT_FALSE(app.dialog);
}

TEST(AppKeys, EachOpenBoxTakesItsKeys) {
  KeysRig rig;
  App& app = *rig.app;

  // The help list: a opens About; a letter in another list jumps.
  ListBox help;
  help.rows = live::help_list_rows();
  // The kind decides how letters are read. With the help kind 'a' asks for About; in an ordinary
  // list the same key would be a jump by letter. The cast goes through decltype because the
  // field's type is not live::ListKind itself.
  help.kind = static_cast<decltype(help.kind)>(live::ListKind::Help);
  app.dialog = help;
  rig.press(kDown);
  EXPECT_EQ(std::get<ListBox>(*app.dialog).selected, 1u);
  rig.press(char_key(U'a'));
  ASSERT_EQ(rig.ran.size(), 1u);
  EXPECT_EQ(rig.ran[0], Action(ActionKind::About));
  rig.press(char_key(U' '));
  EXPECT_EQ(rig.confirmed, 1);

  // The text box edits the application's own record.
  TextBox name;
  name.text = "Hall";
  name.cursor = 4;
  // Stores a copy, so the local box no longer takes part. The results have to be read back out of
  // app.dialog, as the two std::get checks do.
  app.dialog = name;
  rig.press(char_key(U'\u00E9'));
  rig.press(kHome);
  rig.press(kDelete);
  EXPECT_EQ(std::get<TextBox>(*app.dialog).text, "all\u00E9");
  EXPECT_EQ(std::get<TextBox>(*app.dialog).cursor, 0u);
  rig.press(kEscape);
  EXPECT_FALSE(app.dialog);

  // The layer box stores its new row and column.
  app.dialog = LayerBox{2, 5, 6};
  rig.press(kRight);
  rig.press(kRight);
  rig.press(kDown);
  rig.press(char_key(U'4'));
  // Refers into the open dialog, so it is valid only while the box stays open. The checks must
  // come before 'k', which closes the box and destroys the record.
  const LayerBox& layer = std::get<LayerBox>(*app.dialog);
  EXPECT_EQ(layer.slot, 3u);
  EXPECT_EQ(layer.row, 6);
  EXPECT_EQ(layer.column, 7);
  rig.press(char_key(U'k'));
  EXPECT_FALSE(app.dialog);

  // The Quit question: Escape closes it, Enter confirms.
  app.ask_quit();
  rig.press(char_key(U'y'));
  EXPECT_TRUE(app.dialog);
  // The recording runner counts the confirmation but does not quit or close the question. That is
  // why the box is still there for the Escape that follows and why app.quit stays false.
  rig.press(kEnter);
  EXPECT_EQ(rig.confirmed, 2);
  rig.press(kEscape);
  EXPECT_FALSE(app.dialog);
  EXPECT_FALSE(app.quit);

  // The Make-video box with no choices being edited (its video runs or ended): Escape closes it.
  std::vector<uint8_t> presses;
  rig.runner.video_box = [&](App&, uint8_t kind) { presses.push_back(kind); };
  app.dialog = VideoDialog{};
  rig.press(kEscape);
  EXPECT_EQ(presses, std::vector<uint8_t>{3});

  // Keys with a box open never reach the main screen.
  rig.ran.clear();
  app.dialog = CompareBox{};
  // On the main screen 'z' would ask to record. The Compare box has no use for it, so it must
  // vanish, leaving the switch from Tab as the only recorded action.
  rig.press(char_key(U'z'));
  rig.press(kTab);
  ASSERT_EQ(rig.ran.size(), 1u);
  EXPECT_EQ(rig.ran[0], Action(ActionKind::CompareSwitch));
}

TEST(AppKeys, TheApplicationsRunnerQuitsAsTheQuitCommandDoes) {
  // Nothing unsaved: Quit closes at once.
  {
    // Uses the application's own runner in place of the recording one, so the action really runs.
    // The rig lives in an inner block and is gone before the second one starts its App.
    KeysRig rig;
    carry_out(*rig.app, key(*rig.app, kEscape, kCtrl), app_runner());
    EXPECT_TRUE(rig.app->quit);
  }
  // Unsaved: Ctrl+C asks; the question's OK quits, Escape only closes the question.
  KeysRig rig;
  App& app = *rig.app;
  // Picks the value on the far side of the middle, so the parameter is sure to change whatever it
  // starts at: 0.7 becomes 0.1, and 0.3 or exactly 0.5 becomes 0.9. Setting the value it already
  // had would not make the sound unsaved.
  ASSERT_TRUE(app.params.set("hardness", app.params.get("hardness") > 0.5 ? 0.1 : 0.9));
  ASSERT_TRUE(app.unsaved());
  const KeyRunner runner = app_runner();
  carry_out(app, key(app, char_key(U'c'), kCtrl), runner);
  EXPECT_FALSE(app.quit);
  ASSERT_TRUE(app.dialog);
  carry_out(app, key(app, kEscape, 0), runner);
  EXPECT_FALSE(app.dialog);
  EXPECT_FALSE(app.quit);
  // Escape left the change unsaved, so asking again with the other quit key brings the question
  // back. Enter then reaches the runner's confirmation, and that is the step that sets quit.
  carry_out(app, key(app, char_key(U'q'), kCtrl), runner);
  carry_out(app, key(app, kEnter, 0), runner);
  EXPECT_TRUE(app.quit);
}

}  // namespace
}  // namespace melvark
