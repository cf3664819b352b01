/*
 * Drives the compare screen through its keys, mouse, drawing, marks, run loop and MIDI link, and
 * checks what each leaves behind. Most tests build a ListeningScreen over silent clips and a fake
 * player, send input, then read the screen's fields or the atomic cells in its control, which the
 * engine shares. Drawing comes before mouse input, because draw records the regions that clicks
 * are matched against. The loop tests write real WAV files, load them and feed run_screen from a
 * scripted terminal; one of them plays through a live player thread.
 */
#include "melvark/cli/compare_screen.h"

#include <atomic>
#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "melvark-core/formats/midi.h"
#include "melvark-core/formats/wav.h"
#include "melvark/platform/midi_ports.h"
#include "test_util.h"

namespace melvark::compare {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The tests' WAV files are written at this rate too, so a file of 2400 frames still counts 2400
// once loaded.
constexpr double kRate = 48000;
constexpr uint64_t kLength = 10 * 48000;  // 10 s of sound

// Joins the spans and drops their styles, so a line's wording can be checked apart from how it is
// split and coloured.
std::string text_of(const Line& line) {
  std::string s;
  for (const Span& span : line) s += span.text;
  return s;
}

// The style of the character at `column` of a line.
Style style_at(const Line& line, std::size_t column) {
  std::size_t c = 0;
  for (const Span& span : line) {
    for (std::size_t i = 0; i < span.text.size(); ++i) {
      // UTF-8 continuation bytes have the form 10xxxxxx and add no column: "█" is three bytes but
      // counts once.
      if ((static_cast<uint8_t>(span.text[i]) & 0xC0) == 0x80) continue;
      if (c++ == column) return span.style;
    }
  }
  // Marks the test as failed without stopping it, so a default style still has to be returned.
  ADD_FAILURE() << "no column " << column;
  return {};
}

// The character at `column`, as UTF-8.
std::string char_at(const Line& line, std::size_t column) {
  const std::string s = text_of(line);
  std::size_t c = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<uint8_t>(s[i]) & 0xC0) == 0x80) continue;
    if (c++ == column) {
      // Counts the lead byte and then the continuation bytes after it, so substr takes the whole
      // character and never a part of one.
      std::size_t n = 1;
      while (i + n < s.size() && (static_cast<uint8_t>(s[i + n]) & 0xC0) == 0x80) ++n;
      return s.substr(i, n);
    }
  }
  // A column past the end gives an empty string and, unlike style_at, records no failure of its
  // own.
  return "";
}

// Builds a loaded piece without reading files. The clips hold 16 zero samples per channel while
// control claims `length` frames, so positions in these tests come from control and not from the
// clips.
Loaded silent_piece(std::size_t versions, uint64_t length = kLength) {
  Loaded loaded;
  loaded.control.length = length;
  loaded.control.gap = 24000;
  std::vector<clips::Clip> clips(versions,
                                 clips::Clip{std::vector<float>(16), std::vector<float>(16)});
  // The engine gets a copy of control, and copies point at the same cells: what a test stores
  // through one is seen through the other.
  loaded.engine = std::make_unique<clips::ClipEngine>(std::move(clips), loaded.control);
  for (std::size_t k = 0; k < versions; ++k) {
    loaded.overviews.emplace_back(kOverviewColumns, 0.5f);
    // Gives each version its own gain: 1.5, -2.25 and -6 dB for three versions. The first is the
    // "+1.5 dB" the drawing tests expect.
    loaded.gains_db.push_back(1.5 - 3.75 * static_cast<double>(k));
  }
  return loaded;
}

// Paths are numbered from 1 whatever the labels say: piece("nocturne", {"1 ref", "2 soft"}) gives
// a/nocturne_1.wav and a/nocturne_2.wav. The set has no MIDI file unless a test adds one.
Set piece(const std::string& name, std::vector<std::string> labels,
          const std::string& folder = "a") {
  Set set{name, {}, std::nullopt};
  for (std::size_t i = 0; i < labels.size(); ++i) {
    set.versions.push_back({labels[i], folder + "/" + name + "_" + std::to_string(i + 1) + ".wav"});
  }
  return set;
}

// Stands in for the player: a test sets the queued frame count by hand, and engines handed over
// are kept in a list instead of being played. Both sit behind shared pointers that the link's
// functions copy, so a link stays valid even if the FakePlayer is moved or gone.
struct FakePlayer {
  std::shared_ptr<std::atomic<uint64_t>> queued = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::vector<std::unique_ptr<Engine>>> engines =
      std::make_shared<std::vector<std::unique_ptr<Engine>>>();

  PlayerLink link() const {
    PlayerLink l;
    l.device = "Fake Device";
    l.queued = [q = queued] { return q->load(); };
    l.play = [e = engines](std::unique_ptr<Engine> engine) { e->push_back(std::move(engine)); };
    return l;
  }
};

// The screen under test with shortcuts for input and for reading the shared cells. `player` must
// be declared before `app`, since members are built in that order and app's initialiser calls
// player.link().
struct Screen {
  FakePlayer player;
  ListeningScreen app;

  // `versions` sizes the loaded piece and is not derived from the sets, so a test that draws or
  // selects must pass a number that fits its labels.
  explicit Screen(std::vector<Set> sets, std::size_t versions = 3, bool matched = true)
      : app(std::move(sets), silent_piece(versions), player.link(), kRate, matched, std::nullopt,
            "") {}
  // The engine has played to `frame` and nothing is queued.
  void at(uint64_t frame) { app.control->playhead.store(frame); }
  // The area starts at row 0, so an index into the returned lines is also the screen row to click.
  std::vector<Line> draw(uint16_t width = 104) { return app.draw(Rect{0, 0, width, 40}); }
  void key(char32_t c) { app.handle(Key{Key::Code::Char, c}); }
  void key(Key::Code code) { app.handle(Key{code, 0}); }
  void mouse(Mouse::Kind kind, uint16_t column, uint16_t row, bool left = true) {
    app.handle(Mouse{kind, left, column, row});
  }
  uint64_t selected() const { return app.control->selected.load(); }
  uint64_t origin() const { return app.control->origin.load(); }
  uint64_t seek() const { return app.control->seek.load(); }
  bool paused() const { return app.control->paused.load(); }
};

Screen one_piece() { return Screen({piece("nocturne", {"1 ref", "2 soft", "3 take"})}); }

TEST(CompareKeys, VersionsSwitchAndWrap) {
  Screen s = one_piece();
  s.key(U'2');
  EXPECT_EQ(s.app.version, 1u);
  EXPECT_EQ(s.selected(), 1u);
  s.key(U'7');  // only three versions
  EXPECT_EQ(s.selected(), 1u);
  // From version 1, Right goes to 2 and Tab wraps to 0, so the one check below covers both keys.
  s.key(Key::Code::Right);
  s.key(Key::Code::Tab);
  EXPECT_EQ(s.selected(), 0u);  // past the last goes to the first
  s.key(Key::Code::Left);
  EXPECT_EQ(s.selected(), 2u);
  s.key(Key::Code::BackTab);
  EXPECT_EQ(s.selected(), 1u);
  // The screen's own version and the cell the engine reads must agree after any mix of switches.
  EXPECT_EQ(s.app.version, s.selected());
  s.key(U'0');  // no MIDI file: nothing
  EXPECT_EQ(s.selected(), 1u);
}

// Piece keys only leave a request in `pending`; the loading happens later, in the run loop. With a
// single piece there is nowhere to go and no request is made.
TEST(CompareKeys, PiecesAreAskedForAndWrap) {
  Screen single = one_piece();
  single.key(Key::Code::Down);
  single.key(Key::Code::Up);
  EXPECT_FALSE(single.app.pending);

  Screen two({piece("a", {"1 x", "2 y"}), piece("b", {"1 x", "2 y"}), piece("c", {"1 x", "2 y"})});
  two.key(Key::Code::Up);
  EXPECT_EQ(two.app.pending, 2u);
  // Steps count from the current piece, which is still 0, and not from the pending one: PageDown
  // gives 0 + 1 = 1, where a step on from the pending 2 would have wrapped to 0.
  two.key(Key::Code::PageDown);
  EXPECT_EQ(two.app.pending, 1u);
  two.key(Key::Code::PageUp);
  EXPECT_EQ(two.app.pending, 2u);
}

// Each case sends its keys in order from 4 s and checks only the final state. Nothing consumes the
// seek cell here, so it holds the last position asked for, or kNone if no key asked for one.
TEST(CompareKeys, TransportOriginAndQuitting) {
  struct Case {
    const char* what;
    std::vector<Key> keys;
    uint64_t origin, seek;
    bool paused, quit;
  };
  const Key space{Key::Code::Char, U' '};
  const Key enter{Key::Code::Enter, 0};
  const auto ch = [](char32_t c) { return Key{Key::Code::Char, c}; };
  // 4 s is 192000 frames. Forward 5 s lands at 432000, still inside the 480000 of sound, while
  // back 5 s would fall below zero and is held at 0.
  const uint64_t at = 4 * 48000;  // heard now
  const Case cases[] = {
      {"space pauses", {space}, clips::kNone, clips::kNone, true, false},
      {"space again resumes", {space, space}, clips::kNone, clips::kNone, false, false},
      {"home goes to the start and keeps a pause",
       {space, {Key::Code::Home, 0}},
       clips::kNone,
       0,
       true,
       false},
      {"enter without an origin plays from the start",
       {space, enter},
       clips::kNone,
       0,
       false,
       false},
      {"o sets the origin here", {ch(U'o')}, at, at, false, false},
      {"r plays from the origin again", {ch(U'o'), space, ch(U'r')}, at, at, false, false},
      {"c then enter plays from the start",
       {ch(U'o'), ch(U'c'), enter},
       clips::kNone,
       0,
       false,
       false},
      {"forward 5 s", {ch(U'.')}, clips::kNone, at + 5 * 48000, false, false},
      {"back 5 s", {ch(U',')}, clips::kNone, 0, false, false},
      {"upper case does nothing",
       {ch(U'O'), ch(U'Q'), ch(U'R'), ch(U'M'), ch(U'C')},
       clips::kNone,
       clips::kNone,
       false,
       false},
      {"q quits", {ch(U'q')}, clips::kNone, clips::kNone, false, true},
      {"Esc quits", {{Key::Code::Esc, 0}}, clips::kNone, clips::kNone, false, true},
      {"other keys do nothing",
       {ch(U'x'), {Key::Code::Other, 0}},
       clips::kNone,
       clips::kNone,
       false,
       false},
  };
  for (const Case& c : cases) {
    // A fresh screen for each case, since origin, pause and seek would otherwise carry over.
    Screen s = one_piece();
    s.at(at);
    for (const Key& k : c.keys) s.app.handle(k);
    EXPECT_EQ(s.origin(), c.origin) << c.what;
    EXPECT_EQ(s.seek(), c.seek) << c.what;
    EXPECT_EQ(s.paused(), c.paused) << c.what;
    EXPECT_EQ(s.app.quit, c.quit) << c.what;
  }
}

TEST(CompareKeys, JumpsStayWithinTheSound) {
  Screen s = one_piece();
  s.at(kLength - 48000);
  // 432000 + 240000 = 672000 lies past the end, so the jump stops at 479999, the last frame. jump
  // returns the same target it stores in the seek cell.
  EXPECT_EQ(s.app.jump(5.0), kLength - 1);
  EXPECT_EQ(s.seek(), kLength - 1);
  EXPECT_EQ(s.app.jump(-100.0), 0u);
}

TEST(ComparePosition, ThePlayheadLessWhatIsQueuedWithinTheLoop) {
  Screen s = one_piece();
  s.at(48000);
  *s.player.queued = 4800;
  // 48000 frames rendered less 4800 still queued leaves 43200, the frame being heard now.
  EXPECT_EQ(s.app.position(), 43200u);
  // Fewer frames played than queued: the position lies back in the previous loop's gap.
  s.at(100);
  // 100 - 4800 = -4700 wraps round the loop of 480000 + 24000 frames to 499300. That is in the gap
  // after the sound, where the position is held at the sound's length.
  EXPECT_EQ(s.app.position(), kLength);
  s.at(kLength + 5000);  // in the gap
  *s.player.queued = 0;
  EXPECT_EQ(s.app.position(), kLength);
}

TEST(CompareScreen, LinesForOnePiece) {
  Screen s = one_piece();
  s.at(64 * 48000 / 10);  // 6.4 s
  const std::vector<Line> lines = s.draw();
  ASSERT_GE(lines.size(), 12u);
  EXPECT_EQ(text_of(lines[0]), " corvane-cli compare   loudness matched   Fake Device");
  EXPECT_TRUE(style_at(lines[0], 1).bold);
  EXPECT_EQ(style_at(lines[0], 25).fg, kDarkGrey);
  EXPECT_EQ(text_of(lines[1]), "");
  // No pieces list with one piece: the versions come next.
  EXPECT_EQ(text_of(lines[2]), "  1 ref    2 soft    3 take   ");
  // Column 1 is the padding space before "1 ref": the highlight covers the padding too, which is
  // also the area that can be clicked.
  EXPECT_EQ(style_at(lines[2], 1), (Style{kBlack, kGreen, true}));
  EXPECT_EQ(style_at(lines[2], 10), (Style{kWhite, Colour::rgb(50, 54, 66), false}));
  EXPECT_EQ(text_of(lines[3]), " a/nocturne_1.wav   (+1.5 dB to match)");
  EXPECT_EQ(text_of(lines[4]), "");
  EXPECT_EQ(text_of(lines[6]), "  0:06.4 / 0:10.0   no origin: switching keeps the position");
  EXPECT_EQ(text_of(lines[7]), "");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(text_of(lines[8 + i]), kHelpLines[i]);
  EXPECT_EQ(text_of(lines[8]),
            " 1-9 or ← →   switch version            click / drag the timeline   set the origin "
            "and play from it");
  // Title, blank, versions, path, blank, timeline, time, blank and four help lines make 12.
  EXPECT_EQ(lines.size(), 12u);  // no MIDI help, nothing pending, no status

  // Regions: each version from column 1, as wide as its text, then two spaces between.
  ASSERT_EQ(s.app.hits.size(), 3u);
  EXPECT_EQ(s.app.hits[0].first, (Rect{1, 2, 7, 1}));
  EXPECT_EQ(s.app.hits[1].first, (Rect{10, 2, 8, 1}));
  EXPECT_EQ(s.app.hits[2].first, (Rect{20, 2, 8, 1}));
  // A width of 104 less two columns on each side leaves 100 cells.
  EXPECT_EQ(s.app.timeline, (Rect{2, 5, 100, 1}));
  // On a terminal too narrow for the whole path the file's name stays, with the gain after it.
  EXPECT_EQ(text_of(s.draw(36)[3]), " …/nocturne_1.wav   (+1.5 dB to match)");
  EXPECT_EQ(text_of(s.draw(39)[3]), " a/nocturne_1.wav   (+1.5 dB to match)");
}

TEST(CompareScreen, PiecesLabelsAndLevelsAsInTheFiles) {
  FakePlayer player;
  ListeningScreen app({piece("a", {"10 x", "a_1"}), piece("b", {"2 y", "2 z"})}, silent_piece(2),
                      player.link(), kRate, false, std::nullopt, "");
  app.select(1);
  const std::vector<Line> lines = app.draw(Rect{0, 3, 80, 40});
  EXPECT_EQ(text_of(lines[0]), " corvane-cli compare   levels as in the files   Fake Device");
  EXPECT_EQ(text_of(lines[2]), "  ▶ a ");
  EXPECT_EQ(text_of(lines[3]), "    b ");
  EXPECT_EQ(style_at(lines[2], 2), (Style{{}, {}, true}));
  EXPECT_EQ(style_at(lines[3], 2).fg, kDarkGrey);
  EXPECT_EQ(text_of(lines[4]), "");
  // A label not starting with its own number gets the number in front; "10 x" starts with 1.
  EXPECT_EQ(text_of(lines[5]), "  10 x    2 a_1   ");
  EXPECT_EQ(text_of(lines[6]), " a/a_2.wav");  // no gain without matching
  // Two pieces come first, then two versions, in the order they are drawn.
  ASSERT_EQ(app.hits.size(), 4u);
  EXPECT_EQ(app.hits[0].first, (Rect{1, 5, 5, 1}));  // piece a, from the area's top row 3
  EXPECT_EQ(app.hits[0].second.kind, Hit::Kind::Piece);
  EXPECT_EQ(app.hits[2].first, (Rect{1, 8, 6, 1}));
  EXPECT_EQ(app.hits[3].first, (Rect{9, 8, 7, 1}));
}

TEST(CompareScreen, TimelineLevelsPlayheadAndOrigin) {
  Screen s = one_piece();
  // Version 0: full level in its first half, -24 dB in the third quarter, -60 dB after.
  std::vector<float>& o = s.app.overviews[0];
  // 0.0630957 is 10^(-24/20), or -24 dB, which is halfway up a 48 dB scale; 0.001 is -60 dB and
  // falls below it.
  for (std::size_t i = 0; i < o.size(); ++i) o[i] = i < 300 ? 1.0f : i < 450 ? 0.0630957f : 0.001f;
  s.at(kLength / 2);
  s.app.control->origin.store(kLength - 1);
  std::vector<Line> lines = s.draw(104);  // 100 cells
  const Line& row = lines[5];
  EXPECT_EQ(text_of(row).substr(0, 2), "  ");
  EXPECT_EQ(char_at(row, 2), "█");
  EXPECT_EQ(char_at(row, 2 + 60), "▄");  // -24 dB: half height
  EXPECT_EQ(char_at(row, 2 + 90), " ");  // below the 48 dB scale
  EXPECT_EQ(style_at(row, 2), (Style{kCyan, Colour::rgb(30, 34, 44), false}));
  EXPECT_EQ(style_at(row, 2 + 50), (Style{kWhite, kBlue, false}));    // the playhead
  EXPECT_EQ(style_at(row, 2 + 99), (Style{kBlack, kYellow, false}));  // the origin
  // The origin is at frame 479999, or 9.99998 s, which reads 0:10.0 when shown to a tenth.
  EXPECT_EQ(text_of(lines[6]), "  0:05.0 / 0:10.0   origin at 0:10.0: switching jumps back there");
  // The origin wins over the playhead in one cell.
  s.app.control->origin.store(kLength / 2);
  lines = s.draw(104);
  EXPECT_EQ(style_at(lines[5], 2 + 50), (Style{kBlack, kYellow, false}));
  // The timeline is 20 to 240 cells whatever the terminal's width.
  s.draw(10);
  // 10 - 4 = 6 cells would be too few and becomes 20; 1000 - 4 = 996 below is held at 240.
  EXPECT_EQ(s.app.timeline->width, 20);
  s.draw(1000);
  EXPECT_EQ(s.app.timeline->width, 240);
}

TEST(CompareScreen, PausedPendingAndStatusLines) {
  Screen s({piece("a", {"1 x", "2 y"}), piece("b", {"1 x", "2 y"})}, 2);
  s.key(U' ');
  s.app.pending = 1;
  s.app.status = "marked: a  at 0:00.0  (heard: 1 x)";
  std::vector<Line> lines = s.draw();
  const std::size_t n = lines.size();
  EXPECT_EQ(text_of(lines[9]),
            "  0:00.0 / 0:10.0   paused   no origin: switching keeps the position");
  EXPECT_EQ(style_at(lines[9], 20).fg, kYellow);
  // Counted from the end, so these checks do not depend on the number of help lines above.
  EXPECT_EQ(text_of(lines[n - 4]), "");
  EXPECT_EQ(text_of(lines[n - 3]), " loading b ...");
  EXPECT_EQ(style_at(lines[n - 3], 1).fg, kYellow);
  EXPECT_EQ(text_of(lines[n - 1]), " marked: a  at 0:00.0  (heard: 1 x)");
  EXPECT_EQ(style_at(lines[n - 1], 1).fg, kGreen);
  // Only the status text changes between the two draws, so the line's colour must follow from its
  // wording: green for a mark, red for this message.
  s.app.status = "no MIDI out: nothing";
  lines = s.draw();
  EXPECT_EQ(style_at(lines.back(), 1).fg, kRed);
}

TEST(CompareMouse, TimelineClicksAndDrags) {
  Screen s = one_piece();
  s.key(U' ');  // paused: a click plays again
  // Mouse events are matched against the timeline recorded by the last draw; without this draw the
  // clicks below would find nothing.
  s.draw(104);  // the timeline: columns 2 to 101 on row 5
  s.mouse(Mouse::Kind::Down, 2, 5);
  EXPECT_TRUE(s.app.dragging);
  EXPECT_FALSE(s.paused());
  EXPECT_EQ(s.origin(), 0u);
  EXPECT_EQ(s.seek(), 0u);
  // Once a drag has begun the row no longer matters and the column is clamped to the timeline.
  s.mouse(Mouse::Kind::Drag, 500, 30);  // past the end, off the row: held at the end
  EXPECT_EQ(s.origin(), kLength - 1);
  s.mouse(Mouse::Kind::Drag, 0, 5);  // before the start
  EXPECT_EQ(s.origin(), 0u);
  s.mouse(Mouse::Kind::Up, 0, 0);
  EXPECT_FALSE(s.app.dragging);
  s.mouse(Mouse::Kind::Drag, 50, 5);  // no longer dragging
  EXPECT_EQ(s.origin(), 0u);
  s.mouse(Mouse::Kind::Down, 101, 5);
  EXPECT_EQ(s.origin(), kLength - 1);
  s.mouse(Mouse::Kind::Down, 51, 5, false);  // another button does nothing
  EXPECT_EQ(s.origin(), kLength - 1);
  // (x - x0) / (w - 1) of the sound, truncated.
  s.mouse(Mouse::Kind::Down, 35, 5);
  // Column 35 is cell 33 of 0 to 99: 479999 * 33 / 99 = 159999.67, cut to 159999.
  EXPECT_EQ(s.origin(), static_cast<uint64_t>((kLength - 1) * (33.0 / 99.0)));
}

TEST(CompareMouse, ClicksOnVersionsAndPieces) {
  Screen s({piece("a", {"1 x", "2 y"}), piece("b", {"1 x", "2 y"})}, 2);
  s.draw();  // pieces on rows 2 and 3, versions on row 5
  // " 1 x " covers columns 1 to 5 and " 2 y " columns 8 to 12, so this hits the last column of the
  // second version.
  s.mouse(Mouse::Kind::Down, 12, 5);
  EXPECT_EQ(s.selected(), 1u);
  s.mouse(Mouse::Kind::Down, 2, 2);  // the current piece
  EXPECT_FALSE(s.app.pending);
  // Another piece is only asked for, as with the keys; the current one stays until the loop
  // switches.
  s.mouse(Mouse::Kind::Down, 2, 3);
  EXPECT_EQ(s.app.pending, 1u);
  s.mouse(Mouse::Kind::Down, 60, 0);  // nowhere
  EXPECT_EQ(s.selected(), 1u);
}

// Reads the whole file; one that cannot be opened gives an empty string, which then fails the
// comparison in the test.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(CompareMarks, AppendedBesideThePieceInTheirLineFormat) {
  TempDir dir;
  Screen s({piece("nocturne", {"1 ref", "2 soft"}, dir.path().string())}, 2);
  // 249600 frames, or 5.2 s. With no origin set, the mark takes the position being heard.
  s.at(5 * 48000 + 9600);
  s.key(U'm');
  s.key(U'2');
  // Once an origin is set the mark names it instead of the position: 48000 frames is 0:01.0,
  // though the playhead is still at 5.2 s.
  s.app.control->origin.store(48000);
  s.key(U'm');
  EXPECT_EQ(read_text(dir.path() / "compare_marks.txt"),
            "nocturne  at 0:05.2  (heard: 1 ref)\nnocturne  at 0:01.0  (heard: 2 soft)\n");
  EXPECT_EQ(s.app.status, "marked: nocturne  at 0:01.0  (heard: 2 soft)");

  // A bare file name: the current folder.
  TempDir here;
  testing::InFolder in(here.path());
  Screen bare({Set{"x", {{"1 a", "x_1_a.wav"}, {"2 b", "x_2_b.wav"}}, std::nullopt}}, 2);
  bare.key(U'm');
  EXPECT_EQ(read_text(here.path() / "compare_marks.txt"), "x  at 0:00.0  (heard: 1 a)\n");

  // The folder does not exist and is not created, so the failure ends up in the status line.
  Screen nowhere({piece("y", {"1 a", "2 b"}, (here.path() / "missing").string())}, 2);
  nowhere.key(U'm');
  EXPECT_EQ(nowhere.app.status, "could not write the mark: No such file or directory");
}

void write_wav(const std::string& path, float amplitude, std::size_t frames) {
  std::vector<float> x(frames);
  for (std::size_t i = 0; i < frames; ++i)
    x[i] = amplitude * static_cast<float>(std::sin(0.05 * i));
  // A failed ASSERT leaves only this helper, not the test that called it; the same samples go to
  // both channels.
  ASSERT_TRUE(wav::write_stereo(path, x, x, 48000, wav::SampleFormat::F32));
}

// A terminal that hands out scripted events, then q.
class ScriptedTerminal final : public Terminal {
 public:
  // Each entry is an input, an empty optional for a wait that ran out, or an error, so a test can
  // script all three.
  std::deque<Result<std::optional<Input>>> events;
  std::vector<std::vector<Line>> frames;
  bool fail_draw = false;
  bool stop = false;

  Rect area() override { return Rect{0, 0, 100, 30}; }
  Status draw(const std::vector<Line>& lines, Rect) override {
    if (fail_draw) return fail("cannot draw the screen");
    frames.push_back(lines);
    return {};
  }
  Result<std::optional<Input>> poll(std::chrono::milliseconds) override {
    // With the script used up every poll answers q, so a loop that handles its input always comes
    // to an end.
    if (events.empty()) return std::optional<Input>(Key{Key::Code::Char, U'q'});
    Result<std::optional<Input>> next = std::move(events.front());
    events.pop_front();
    return next;
  }
  bool stop_requested() const override { return stop; }
};

TEST(CompareLoop, SwitchesPiecesBetweenDrawsAndEnds) {
  TempDir dir;
  for (const char* name : {"a_1_x.wav", "a_2_y.wav", "b_1_x.wav", "b_2_y.wav"}) {
    write_wav(dir.file(name), 0.3f, 4800);
  }
  // Half as long as the other b files: the piece's length is expected to be that of its shortest
  // version, 2400 frames.
  write_wav(dir.file("b_3_z.wav"), 0.3f, 2400);
  std::vector<Set> sets =
      group({dir.file("a_1_x.wav"), dir.file("a_2_y.wav"), dir.file("b_1_x.wav"),
             dir.file("b_2_y.wav"), dir.file("b_3_z.wav")});
  // These files are never written, so loading this piece has to fail.
  sets.push_back(Set{"gone",
                     {{"1 a", dir.file("gone_1_a.wav")}, {"2 b", dir.file("gone_2_b.wav")}},
                     std::nullopt});
  FakePlayer player;
  Result<Loaded> first = load(sets[0], kRate, true);
  ASSERT_TRUE(first);
  ListeningScreen app(sets, std::move(*first), player.link(), kRate, true, std::nullopt, "");
  // Keeps a handle on the first piece's cells, as app.control is replaced by the switch and the
  // old pause flag could not be read afterwards.
  const clips::ClipControl before = app.control;
  app.select(1);

  ScriptedTerminal terminal;
  terminal.events.push_back(std::optional<Input>(Key{Key::Code::Down, 0}));
  terminal.events.push_back(std::optional<Input>());  // nothing within the wait
  ASSERT_TRUE(run_screen(app, terminal));
  EXPECT_TRUE(app.quit);
  EXPECT_EQ(app.piece, 1u);
  EXPECT_EQ(app.version, 1u);  // kept, as the new piece has it
  EXPECT_EQ(app.control->selected.load(), 1u);
  EXPECT_EQ(app.control.length, 2400u);
  EXPECT_TRUE(before->paused.load());  // the outgoing engine fell silent at once
  // Only the switch hands an engine to the player through the link; the first piece's engine does
  // not pass that way.
  ASSERT_EQ(player.engines->size(), 1u);
  ASSERT_EQ(terminal.frames.size(), 3u);
  EXPECT_EQ(text_of(terminal.frames[1].back()), " loading b ...");  // drawn once, then loaded

  // A piece that fails to load leaves the current one playing and says why.
  app.quit = false;
  app.select(2);
  terminal.events.push_back(std::optional<Input>(Key{Key::Code::Down, 0}));
  ASSERT_TRUE(run_screen(app, terminal));
  EXPECT_EQ(app.piece, 1u);
  // rfind from position 0 is a prefix test: the message must begin with the path, and the system's
  // wording after it is left open.
  EXPECT_EQ(app.status.rfind(dir.file("gone_1_a.wav") + ": ", 0), 0u) << app.status;
  EXPECT_EQ(player.engines->size(), 1u);
}

// The engine on the player's render-ahead thread, the screen on this one: the position moves,
// a version switch and a piece switch reach the sound thread through the shared cells and the
// player's command channel.
TEST(CompareLoop, PlaysThroughTheLivePlayer) {
  TempDir dir;
  for (const char* name : {"a_1_x.wav", "a_2_y.wav", "b_1_x.wav", "b_2_y.wav"}) {
    write_wav(dir.file(name), 0.3f, 96000);
  }
  const std::vector<Set> sets = group(
      {dir.file("a_1_x.wav"), dir.file("a_2_y.wav"), dir.file("b_1_x.wav"), dir.file("b_2_y.wav")});
  Result<Loaded> first = load(sets[0], kRate, true);
  ASSERT_TRUE(first);
  // The player takes the engine alone; the control, overviews and gains stay in `first` and go to
  // the screen below.
  Result<std::unique_ptr<Player>> player =
      Player::start(std::move(first->engine), 0.1, OutputMode::Silent, 0);
  ASSERT_TRUE(player) << player.error();
  {
    // The inner scope destroys the screen, whose link refers to the player, before the player is
    // reset.
    ListeningScreen app(sets, std::move(*first), player_link(**player), kRate, true, std::nullopt,
                        "");
    const auto wait_until = [](auto done) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!done() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // Asks once more after the deadline, so a condition met during the last sleep still counts.
      return done();
    };
    EXPECT_TRUE(wait_until([&] { return app.position() > 4800; }));
    app.handle(Key{Key::Code::Char, U'2'});
    app.handle(Key{Key::Code::Char, U'.'});
    // The sound thread sets the cell back to kNone once it has taken the seek, which shows that
    // the request arrived.
    EXPECT_TRUE(wait_until([&] { return app.control->seek.load() == clips::kNone; }));
    app.switch_to(1);
    ASSERT_EQ(app.piece, 1u);
    // app.control now belongs to the new piece, so the playhead is read afresh and must move on by
    // 4800 frames, 0.1 s, from there.
    const uint64_t start = app.control->playhead.load();
    EXPECT_TRUE(wait_until([&] { return app.control->playhead.load() > start + 4800; }));
    EXPECT_EQ(app.control->selected.load(), 1u);
    EXPECT_EQ(app.draw(Rect{0, 0, 100, 30})[0].back().text, "  loudness matched   silent output");
  }
  player->reset();
}

TEST(CompareLoop, FailuresAndStopSignalsEndIt) {
  Screen s = one_piece();
  ScriptedTerminal broken;
  broken.fail_draw = true;
  Status drawn = run_screen(s.app, broken);
  ASSERT_FALSE(drawn);
  EXPECT_EQ(drawn.error(), "cannot draw the screen");

  ScriptedTerminal unreadable;
  unreadable.events.push_back(fail("cannot read the terminal"));
  Status read = run_screen(s.app, unreadable);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "cannot read the terminal");

  ScriptedTerminal stopped;
  stopped.stop = true;
  // An empty wait is queued because an exhausted script answers q, which would set quit and hide
  // that the stop request ended the loop.
  stopped.events.push_back(std::optional<Input>());
  EXPECT_TRUE(run_screen(s.app, stopped));
  EXPECT_FALSE(s.app.quit);
  EXPECT_EQ(stopped.frames.size(), 1u);
}

TEST(CompareMidi, TheMidiVersionGoesToItsPort) {
  platform::FakeMidi::Setup ports;
  // Two ports, so the tests show that "midi through" picks the right one by part of its name,
  // whatever the case.
  ports.outputs = {"Synth 20:0", "Midi Through:Midi Through Port-0 14:0"};
  platform::FakeMidi::install(ports);
  TempDir dir;
  const std::vector<TimedEvent> events = {{0.0, 0, EventKind::NoteOn(60, 90)},
                                          {0.5, 0, EventKind::NoteOff(60)}};
  testing::write_file(dir.file("w.mid"), midi::to_smf(events));
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // start_midi reads it.
  std::ofstream(dir.file("bad.mid")) << "not MIDI";

  Set set = piece("w", {"1 a", "2 b"}, dir.path().string());
  // The MIDI version is an ordinary last entry in the list, and `midi` names the same file;
  // silent_piece(3) has to count it too.
  set.versions.push_back({"3 MIDI out", dir.file("w.mid")});
  set.midi = dir.file("w.mid");
  FakePlayer player;
  ListeningScreen app({set}, silent_piece(3), player.link(), kRate, true, "midi through", "");
  app.start_midi();
  ASSERT_TRUE(app.midi_link) << app.status;
  EXPECT_EQ(app.midi_link->port, "Midi Through:Midi Through Port-0 14:0");
  // With a MIDI file present, 0 selects its version, here index 2; without one the key does
  // nothing.
  app.handle(Key{Key::Code::Char, U'0'});
  EXPECT_EQ(app.version, 2u);
  std::vector<Line> lines = app.draw(Rect{0, 0, 200, 40});
  EXPECT_EQ(text_of(lines[3]), " " + dir.file("w.mid") +
                                   " sent to Midi Through:Midi Through Port-0 14:0: the instrument "
                                   "listening there plays (its level is its own)");
  // The MIDI help follows the four usual help lines, which take rows 8 to 11.
  EXPECT_EQ(text_of(lines[12]), kMidiHelpLine);

  ListeningScreen unmatched({set}, silent_piece(3), player.link(), kRate, true, "nothing", "");
  unmatched.start_midi();
  EXPECT_FALSE(unmatched.midi_link);
  EXPECT_EQ(unmatched.status,
            "no MIDI out: no MIDI output port matching 'nothing' (there are: Synth 20:0, Midi "
            "Through:Midi Through Port-0 14:0)");
  // The version can still be selected without a link, and its line then says that it is not
  // connected.
  unmatched.select(2);
  lines = unmatched.draw(Rect{0, 0, 200, 40});
  EXPECT_NE(text_of(lines[3]).find(" sent to (not connected): "), std::string::npos);

  set.midi = dir.file("bad.mid");
  set.versions.back().path = dir.file("bad.mid");
  ListeningScreen bad({set}, silent_piece(3), player.link(), kRate, true, "midi through", "");
  bad.start_midi();
  EXPECT_FALSE(bad.midi_link);
  // The message names the file it could not read.
  EXPECT_EQ(bad.status.rfind("no MIDI out: " + dir.file("bad.mid") + ": invalid MIDI file", 0), 0u)
      << bad.status;

  // Without a MIDI file, or with --no-midi, there is no link and nothing to say.
  ListeningScreen none({piece("v", {"1 a", "2 b"})}, silent_piece(2), player.link(), kRate, true,
                       "midi", "");
  none.start_midi();
  EXPECT_FALSE(none.midi_link);
  EXPECT_EQ(none.status, "");
}

}  // namespace
}  // namespace melvark::compare
