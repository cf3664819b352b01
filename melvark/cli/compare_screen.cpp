/*
 * Turns drawn frames, keys and mouse events into changes of a shared control block that the clip
 * engine plays from. The screen writes the version, pause, origin and seek cells and reads the
 * playhead back, so the sound never waits for the drawing. run_screen drives it: draw, then a
 * requested piece change, then one input. draw also records where the clickable regions lie, and
 * mouse relies on those of the last frame. A change of piece swaps engine, control, overviews and
 * gains together, then restarts the MIDI sender for the new piece.
 */
#include "melvark/cli/compare_screen.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "melvark-core/cast.h"
#include "melvark-core/platform/fileio.h"
#include "melvark-core/platform/paths.h"
#include "melvark-core/formats/utf8.h"

namespace melvark::compare {

// Adjacent literals without a comma between them join into one string, so the array holds exactly
// four lines; a stray comma would make it five and fail to compile.
const char* const kHelpLines[4] = {
    " 1-9 or ← →   switch version            click / drag the timeline   set the origin and play "
    "from it",
    " ↑ ↓          another piece             o   origin here      c   clear the origin",
    " Space        pause / resume            Enter   play from the origin again",
    " , .          back / forward 5 s        m   mark this spot (written to compare_marks.txt)     "
    "q   quit",
};
// Kept apart from the other help because draw adds it only for a piece that has a MIDI version.
const char* const kMidiHelpLine =
    " 0            MIDI out: the piece's MIDI goes to the MIDI port from the same spot (held notes "
    "start at their next strike)";

namespace {

// The timeline's width in cells, whatever the terminal's.
constexpr uint16_t kTimelineMin = 20;
constexpr uint16_t kTimelineMax = 240;
// The overview's level scale: this many dB below the loudest cell of any version.
constexpr double kTimelineRangeDb = 48.0;

const Style kPlain{};
const Style kBold{{}, {}, true};
const Style kGrey{kDarkGrey, {}, false};
const Style kSelectedVersion{kBlack, kGreen, true};
const Style kOtherVersion{kWhite, Colour::rgb(50, 54, 66), false};
const Style kWave{kCyan, Colour::rgb(30, 34, 44), false};
const Style kPlayheadCell{kWhite, kBlue, false};
const Style kOriginCell{kBlack, kYellow, false};


// A path as it fits in `room` cells beside `rest`: whole where it fits, else its file name after
// "…/", so that what follows it (the match gain, the port) stays on a narrow terminal.
std::string fitted_path(const std::string& path, std::size_t room, std::string_view rest) {
  // Counted in characters, not bytes, since names may hold multi-byte UTF-8.
  if (char_count(path) + char_count(rest) <= room) return path;
  const std::string name = platform::text_of(platform::path_of(path).filename());
  // A bare file name has no folder to drop, so the "…/" would only lengthen it; a path without a
  // final name is kept whole too.
  return name.empty() || name == path ? path : "…/" + name;
}

// A region from column `x`, cut so that it ends within the 16-bit cell range.
Rect region(std::size_t x, uint16_t row, std::size_t width) {
  constexpr std::size_t kMax = std::numeric_limits<uint16_t>::max();
  const std::size_t left = std::min(x, kMax);
  // Both values saturate instead of wrapping: x = 65530 with width 10 gives a width of 5, so the
  // region ends at 65535.
  return Rect{static_cast<uint16_t>(left), row, static_cast<uint16_t>(std::min(width, kMax - left)),
              1};
}

// The UTF-8 text of one character.
std::string utf8(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

// Text in the style of the last span is joined to it, so a timeline of up to 240 cells becomes a
// handful of spans rather than one for each cell.
void add(Line& line, std::string text, Style style) {
  if (!line.empty() && line.back().style == style) {
    line.back().text += text;
  } else {
    line.push_back(Span{std::move(text), style});
  }
}

std::string trimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The label as the versions row shows it: numbered labels as they are, others after their number.
std::string version_text(const std::string& label, std::size_t j) {
  // `j` counts from 0 and the keys from 1. At j = 1 the label "2 soft" is shown as it is, while
  // "soft" becomes "2 soft".
  const std::string number = std::to_string(j + 1);
  if (!label.empty() && label[0] >= '0' && label[0] <= '9' && label.starts_with(number)) {
    return fmt::format(" {} ", label);
  }
  return fmt::format(" {} {} ", number, label);
}

}  // namespace

// `play` keeps the address of `player`, so the Player must outlive the link and whatever copies
// that function.
PlayerLink player_link(Player& player) {
  PlayerLink link;
  link.device = player.device;
  link.queued = [stats = player.stats, clock = player.clock]() -> uint64_t {
    const uint64_t rendered = stats->rendered.load(std::memory_order_relaxed);
    const uint64_t heard = clock->live();
    // Frames rendered but not yet heard: 48000 rendered and 45600 heard leave 2400. The two
    // counters are read one after the other, so the heard one may come out ahead; the unsigned
    // difference would then wrap to a huge number, hence the 0.
    return rendered > heard ? rendered - heard : 0;
  };
  link.play = [p = &player](std::unique_ptr<Engine> engine) {
    p->switch_engine(std::move(engine));
  };
  return link;
}

bool Rect::contains(uint16_t column, uint16_t row) const {
  // The lower bounds are tested first, so the differences are never negative. The far edges are
  // outside: x = 2 with width 20 covers columns 2 to 21.
  return column >= x && row >= y && column - x < width && row - y < height;
}

// Only the control, overviews and gains are taken from `first`. An engine still inside it is
// destroyed with the argument, so the caller has to move it out beforehand. No MIDI port is opened
// here; that is start_midi's work.
ListeningScreen::ListeningScreen(std::vector<Set> sets_in, Loaded first, PlayerLink player,
                                 double rate_hz, bool match,
                                 std::optional<std::string> midi_out_part, std::string status_text)
    : sets(std::move(sets_in)),
      overviews(std::move(first.overviews)),
      gains_db(std::move(first.gains_db)),
      status(std::move(status_text)),
      midi_out(std::move(midi_out_part)),
      control(std::move(first.control)),
      rate(rate_hz),
      matched(match),
      player_(std::move(player)) {}

// The sender goes first, before any other member is destroyed, whatever order the members are
// declared in.
ListeningScreen::~ListeningScreen() { midi_link.reset(); }

// The frame being heard, not the one being rendered: the playhead runs ahead by the queued frames,
// so these are taken off.
uint64_t ListeningScreen::position() const {
  const uint64_t queued = player_.queued ? player_.queued() : 0;
  // Playback repeats over the piece plus its gap; the minimum of 1 keeps the modulo below from
  // dividing by zero.
  const uint64_t loop = std::max<uint64_t>(control.length + control.gap, 1);
  const uint64_t playhead = control->playhead.load(std::memory_order_acquire) % loop;
  const uint64_t back = queued % loop;
  // Stepping back may cross the start of the loop. With length 1000, gap 200, playhead 50 and 100
  // queued, the result is 50 + 1200 - 100 = 1150, which lies in the gap and is reported as 1000,
  // the end.
  const uint64_t p = playhead >= back ? playhead - back : playhead + loop - back;
  return std::min(p, control.length);
}

uint64_t ListeningScreen::jump(double seconds) {
  const double last = control.length > 0 ? static_cast<double>(control.length - 1) : 0.0;
  // Moves from the position heard and stops at both ends: at 48000 Hz, 5 s back from frame 96000
  // would be -144000 and becomes 0. The clamp comes before the conversion because the target frame
  // is unsigned.
  const double t = std::clamp(seconds * rate + static_cast<double>(position()), 0.0, last);
  const uint64_t target = saturate_cast<uint64_t>(t);
  control->seek.store(target, std::memory_order_release);
  return target;
}

void ListeningScreen::select(uint64_t k) {
  // A digit key beyond the last version lands here and changes nothing.
  if (k >= sets[piece].versions.size()) return;
  version = k;
  // `version` is what the screen shows, `selected` what the engine and the MIDI position function
  // read; both have to change together.
  control->selected.store(k, std::memory_order_release);
}

bool ListeningScreen::midi_version_selected() const {
  const Set& set = sets[piece];
  // Relies on add_midi_out appending the MIDI version last and setting `midi` along with it.
  return set.midi && !set.versions.empty() && version == set.versions.size() - 1;
}

void ListeningScreen::mark() {
  const Set& set = sets[piece];
  const uint64_t origin = control->origin.load(std::memory_order_acquire);
  // A set origin is the spot being compared, so it is marked in preference to the moving position.
  const uint64_t t = origin != clips::kNone ? origin : position();
  std::filesystem::path folder = set.versions.empty()
                                     ? std::filesystem::path()
                                     : platform::path_of(set.versions[0].path).parent_path();
  // The marks lie beside the piece's first version; a bare file name has an empty parent, and the
  // marks then go to the current directory.
  const std::string file = platform::text_of(
      folder.empty() ? std::filesystem::path(kMarksFile) : folder / kMarksFile);
  const std::string heard = version < set.versions.size() ? set.versions[version].label : "";
  const std::string line =
      fmt::format("{}  at {}  (heard: {})\n", set.name, clock_text(t, rate), heard);

  // Append mode keeps the earlier marks, and binary mode writes the newline unchanged on each
  // platform.
  std::FILE* out = open_stream(file, "ab");
  if (!out) {
    status = fmt::format("could not write the mark: {}", std::strerror(errno));
    return;
  }
  const bool written = std::fwrite(line.data(), 1, line.size(), out) == line.size();
  // Saved at once, because fclose below may overwrite errno.
  const int write_error = errno;
  // Closed even after a short write, so the stream is not leaked. The result counts, since
  // buffered data may be written, and fail, only at this point.
  const bool closed = std::fclose(out) == 0;
  if (!written || !closed) {
    status =
        fmt::format("could not write the mark: {}", std::strerror(written ? errno : write_error));
    return;
  }
  // draw picks green by the word "marked" at the start, so the two texts must stay in step.
  status = fmt::format("marked: {}", trimmed(line));
}

void ListeningScreen::start_midi() {
  midi_link.reset();  // its sender silences the port
  const Set& set = sets[piece];
  if (!set.midi || !midi_out) return;
  // The song is read before the port is opened, so an unreadable file leaves the port alone. After
  // either failure midi_link stays empty and draw shows "(not connected)".
  Result<Song> song = Song::load(*set.midi);
  if (!song) {
    status = fmt::format("no MIDI out: {}", song.error());
    return;
  }
  Result<Connected> port = connect(*midi_out);
  if (!port) {
    status = fmt::format("no MIDI out: {}", port.error());
    return;
  }
  // The song follows the position heard, and only while its version is chosen and playing;
  // the clip engine meanwhile plays that version's silent clip.
  const uint64_t midi_version = set.versions.size() - 1;
  // Captures this piece's own values instead of `this`, so the function keeps to the piece it was
  // made for even once `control` is replaced.
  PositionFn position = [cells = control.cells, length = control.length, gap = control.gap,
                         rate = rate, queued = player_.queued,
                         midi_version]() -> std::optional<double> {
    if (cells->selected.load(std::memory_order_acquire) != midi_version ||
        cells->paused.load(std::memory_order_acquire)) {
      return std::nullopt;
    }
    const uint64_t loop = std::max<uint64_t>(length + gap, 1);
    const uint64_t playhead = cells->playhead.load(std::memory_order_acquire) % loop;
    const uint64_t back = (queued ? queued() : 0) % loop;
    const uint64_t p = playhead >= back ? playhead - back : playhead + loop - back;
    // In the gap between repeats there is no song position; position() reports the end of the
    // piece there instead.
    if (p >= length) return std::nullopt;
    return static_cast<double>(p) / rate;
  };
  std::unique_ptr<Sender> sender = Sender::start(
      std::move(*song), std::make_unique<PortSink>(std::move(port->port)), std::move(position));
  midi_link = MidiLink{std::move(sender), port->name};
}

void ListeningScreen::switch_to(uint64_t i) {
  if (i >= sets.size()) return;
  // Loaded before anything is changed, so a piece that fails to load leaves the current one
  // playing and on screen, with the reason in the status.
  Result<Loaded> loaded = load(sets[i], rate, matched);
  if (!loaded) {
    status = loaded.error();
    return;
  }
  // The outgoing engine falls silent at once; the player fades to the new one.
  control->paused.store(true, std::memory_order_release);
  if (player_.play) player_.play(std::move(loaded->engine));
  piece = i;
  // The same version number is kept where the new piece has it: the fifth version becomes the
  // third in a piece of three. A successful load implies at least one version, so the subtraction
  // cannot wrap.
  version = std::min<uint64_t>(version, sets[i].versions.size() - 1);
  loaded->control->selected.store(version, std::memory_order_release);
  control = std::move(loaded->control);
  overviews = std::move(loaded->overviews);
  gains_db = std::move(loaded->gains_db);
  // Cleared before start_midi, which may leave a message of its own.
  status.clear();
  start_midi();
}

// ---- Drawing ------------------------------------------------------------------------------------

std::vector<Line> ListeningScreen::draw(Rect area) {
  // Clickable regions are rebuilt with each frame, so a click is judged by what was last drawn.
  hits.clear();
  timeline.reset();
  std::vector<Line> lines;
  // Gives the row of the line about to be added, so a region must be taken before its line is
  // pushed.
  const auto row = [&]() { return static_cast<uint16_t>(area.y + lines.size()); };
  const Set& set = sets[piece];
  // Read once, so that the playhead cell and the clock text of one frame agree.
  const uint64_t heard = position();
  const bool paused = control->paused.load(std::memory_order_acquire);
  const uint64_t origin = control->origin.load(std::memory_order_acquire);

  // Title.
  {
    Line line;
    add(line, " corvane-cli compare ", kBold);
    add(line,
        fmt::format("  {}   {}", matched ? "loudness matched" : "levels as in the files",
                    player_.device),
        kGrey);
    lines.push_back(std::move(line));
    lines.emplace_back();
  }

  // Pieces, when there is more than one.
  if (sets.size() > 1) {
    for (std::size_t i = 0; i < sets.size(); ++i) {
      const bool current = i == piece;
      const std::string text = fmt::format(" {} {} ", current ? "▶" : " ", sets[i].name);
      // The region starts one column in, past the leading blank, and is measured in characters
      // because "▶" takes three bytes.
      hits.emplace_back(region(std::size_t{area.x} + 1, row(), char_count(text)),
                        Hit{Hit::Kind::Piece, i});
      Line line;
      add(line, " ", kPlain);
      add(line, text, current ? kBold : kGrey);
      lines.push_back(std::move(line));
    }
    lines.emplace_back();
  }

  // Versions.
  {
    Line line;
    add(line, " ", kPlain);
    // Follows the text added below: 1 for the leading blank, then each label and its two blanks. A
    // label of 7 cells starts at 1 and the next at 10; if the spacing changes in one place only,
    // clicks miss their labels.
    std::size_t c = 1;
    for (std::size_t j = 0; j < set.versions.size(); ++j) {
      const std::string text = version_text(set.versions[j].label, j);
      const std::size_t count = char_count(text);
      hits.emplace_back(region(area.x + c, row(), count), Hit{Hit::Kind::Version, j});
      add(line, text, j == version ? kSelectedVersion : kOtherVersion);
      add(line, "  ", kPlain);
      c += count + 2;
    }
    lines.push_back(std::move(line));
  }

  // What the selected version is.
  {
    Line line;
    // One cell goes to the leading blank; a zero width is caught before the unsigned subtraction.
    const std::size_t room = area.width > 0 ? area.width - 1u : 0u;
    if (midi_version_selected()) {
      const std::string rest =
          fmt::format(" sent to {}: the instrument listening there plays (its level is its own)",
                      midi_link ? midi_link->port : std::string("(not connected)"));
      add(line, " " + fitted_path(*set.midi, room, rest) + rest, kGrey);
    } else {
      const std::string path = version < set.versions.size() ? set.versions[version].path : "";
      const double gain = version < gains_db.size() ? gains_db[version] : 0.0;
      const std::string rest =
          matched ? fmt::format("   ({:+.1f} dB to match)", gain) : std::string();
      add(line, " " + fitted_path(path, room, rest) + rest, kGrey);
    }
    lines.push_back(std::move(line));
    lines.emplace_back();
  }

  // Timeline: each cell the loudest overview column under it, on a 48 dB scale.
  {
    // Leaves two columns on each side. A terminal too narrow for that still gets 20 cells.
    const uint16_t inner = area.width >= 4 ? static_cast<uint16_t>(area.width - 4) : 0;
    const uint16_t w = std::clamp(inner, kTimelineMin, kTimelineMax);
    timeline = region(std::size_t{area.x} + 2, row(), w);
    static const std::vector<float> kNoOverview;
    const std::vector<float>& o =
        overviews.empty() ? kNoOverview
                          : overviews[std::min<std::size_t>(version, overviews.size() - 1)];
    const std::size_t n = o.size();
    // Taken over all versions, so a quieter one is drawn lower and switching shows the difference.
    // The small starting value avoids dividing by zero when everything is silent.
    double loudest = 1e-9;
    for (const std::vector<float>& each : overviews) {
      for (float v : each) {
        if (v > loudest) loudest = v;
      }
    }
    const uint64_t span = std::max<uint64_t>(control.length, 1);
    // Maps frame 0 to the first cell and the full length to the last: with w = 100, frame 500 of
    // 1000 gives 49.5, rounded to cell 50.
    const auto cell_of = [&](uint64_t frame) {
      const double at =
          std::round(static_cast<double>(frame) / static_cast<double>(span) * (w - 1));
      return std::min<uint64_t>(saturate_cast<uint64_t>(at), w - 1u);
    };
    const uint64_t playhead_cell = cell_of(heard);
    const bool has_origin = origin != clips::kNone;
    const uint64_t origin_cell = has_origin ? cell_of(origin) : 0;
    Line line;
    add(line, "  ", kPlain);
    for (std::size_t c = 0; c < w; ++c) {
      const std::size_t start = c * n / w;
      // With 600 columns in 240 cells, cell 0 covers columns 0 and 1, and cell 1 covers 2 to 4.
      // `start + 1` gives a cell at least one column when the overview has fewer columns than
      // cells; with no overview the range is empty and the cell blank.
      const std::size_t end = std::min(std::max((c + 1) * n / w, start + 1), n);
      double v = 0;
      for (std::size_t i = start; i < end; ++i) {
        if (o[i] > v) v = o[i];
      }
      // The floor of 1e-6 turns silence into -120 dB rather than minus infinity.
      const double db = 20.0 * std::log10(std::max(v / loudest, 1e-6));
      // Height in eighths of a cell: 0 dB gives 8, -24 dB gives 4, and -48 dB or less gives 0.
      const int h = static_cast<int>(
          std::round(8.0 * std::clamp((db + kTimelineRangeDb) / kTimelineRangeDb, 0.0, 1.0)));
      Style style = kWave;
      // The origin wins where it shares a cell with the playhead.
      if (has_origin && c == origin_cell) {
        style = kOriginCell;
      } else if (c == playhead_cell) {
        style = kPlayheadCell;
      }
      // U+2581 to U+2588 are the blocks from one eighth to full height. Height 0 needs its own
      // case, because U+2580 is the upper half block.
      add(line, h == 0 ? std::string(" ") : utf8(0x2580 + h), style);
    }
    lines.push_back(std::move(line));
  }

  // Time, pause and origin.
  {
    Line line;
    add(line,
        fmt::format("  {} / {}", clock_text(heard, rate),
                    clock_text(std::max<uint64_t>(control.length, 1), rate)),
        kBold);
    if (paused) add(line, "   paused", Style{kYellow, {}, false});
    add(line,
        origin != clips::kNone
            ? fmt::format("   origin at {}: switching jumps back there", clock_text(origin, rate))
            : std::string("   no origin: switching keeps the position"),
        kGrey);
    lines.push_back(std::move(line));
    lines.emplace_back();
  }

  for (const char* help : kHelpLines) lines.push_back(Line{Span{help, kGrey}});
  if (set.midi) lines.push_back(Line{Span{kMidiHelpLine, kGrey}});

  // Visible because run_screen draws once between the request and the load, which blocks the loop.
  if (pending && *pending < sets.size()) {
    lines.emplace_back();
    lines.push_back(
        Line{Span{fmt::format(" loading {} ...", sets[*pending].name), Style{kYellow, {}, false}}});
  }
  if (!status.empty()) {
    lines.emplace_back();
    lines.push_back(Line{Span{fmt::format(" {}", status),
                              Style{status.starts_with("marked") ? kGreen : kRed, {}, false}}});
  }
  return lines;
}

// ---- Keys and the mouse -------------------------------------------------------------------------

void ListeningScreen::handle(const Input& input) {
  if (const Key* k = std::get_if<Key>(&input)) {
    key(*k);
  } else if (const Mouse* m = std::get_if<Mouse>(&input)) {
    mouse(*m);
  }
}

void ListeningScreen::key(const Key& k) {
  const uint64_t versions = sets[piece].versions.size();
  const uint64_t pieces = sets.size();
  const auto ask_piece = [&](uint64_t i) {
    // Only notes the wish; run_screen does the loading. With a single piece the wrapped index is
    // the current one, so nothing happens.
    if (i != piece) pending = i;
  };
  const uint64_t last_sound = control.length > 0 ? control.length - 1 : 0;
  switch (k.code) {
    case Key::Code::Left:
    case Key::Code::BackTab:
      // Adding `versions` first keeps the unsigned value from going below zero: from version 0 of
      // 3, (0 + 3 - 1) % 3 is 2.
      if (versions > 0) select((version + versions - 1) % versions);
      return;
    case Key::Code::Right:
    case Key::Code::Tab:
      if (versions > 0) select((version + 1) % versions);
      return;
    case Key::Code::Up:
    case Key::Code::PageUp:
      ask_piece((piece + pieces - 1) % pieces);
      return;
    case Key::Code::Down:
    case Key::Code::PageDown:
      ask_piece((piece + 1) % pieces);
      return;
    case Key::Code::Home:
      // Goes to the very start even with an origin set, and leaves a paused piece paused.
      control->seek.store(0, std::memory_order_release);
      return;
    case Key::Code::Enter:
      break;
    case Key::Code::Esc:
      quit = true;
      return;
    case Key::Code::Char:
      break;
    case Key::Code::Other:
      return;
  }
  // Enter is treated as the letter r, so both keys share one case below.
  const char32_t c = k.code == Key::Code::Enter ? U'r' : k.ch;
  if (c >= U'1' && c <= U'9') {
    select(c - U'1');
    return;
  }
  switch (c) {
    case U'r': {
      control->paused.store(false, std::memory_order_release);
      const uint64_t origin = control->origin.load(std::memory_order_acquire);
      // An origin past the last frame is pulled back to it; without an origin, playing starts at
      // 0.
      control->seek.store(origin != clips::kNone ? std::min(origin, last_sound) : 0,
                          std::memory_order_release);
      return;
    }
    case U' ':
      control->paused.store(!control->paused.load(std::memory_order_acquire),
                            std::memory_order_release);
      return;
    case U',':
      jump(-5.0);
      return;
    case U'.':
      jump(5.0);
      return;
    case U'o': {
      // An empty piece has no frame that could be an origin.
      if (control.length == 0) {
        control->origin.store(clips::kNone, std::memory_order_release);
        return;
      }
      // position() returns the length itself during the gap, one past the last frame, hence the
      // limit.
      const uint64_t t = std::min(position(), last_sound);
      control->origin.store(t, std::memory_order_release);
      // The playhead is ahead of what is heard, so it is sent back to the spot the listener chose.
      control->seek.store(t, std::memory_order_release);
      return;
    }
    case U'c':
      control->origin.store(clips::kNone, std::memory_order_release);
      return;
    case U'm':
      mark();
      return;
    case U'0':
      if (sets[piece].midi && versions > 0) select(versions - 1);
      return;
    case U'q':
      quit = true;
      return;
    default:
      return;
  }
}

void ListeningScreen::origin_from_column(uint16_t column) {
  if (!timeline) return;
  if (control.length == 0) {
    control->origin.store(clips::kNone, std::memory_order_release);
    return;
  }
  // A drag may leave the timeline sideways: columns to its left count as its start, and the limit
  // of 1.0 below holds those to its right at the end.
  const double offset = column > timeline->x ? column - timeline->x : 0;
  // The first cell is 0 and the last 1. With x = 2 and width 101, column 52 gives 50 / 100 = 0.5,
  // the middle of the piece. The minimum width of 2 avoids a division by zero.
  const double f = std::min(offset / (std::max<uint16_t>(timeline->width, 2) - 1), 1.0);
  const uint64_t last = control.length - 1;
  const uint64_t t = std::min(saturate_cast<uint64_t>(static_cast<double>(last) * f), last);
  control->origin.store(t, std::memory_order_release);
  control->seek.store(t, std::memory_order_release);
}

void ListeningScreen::mouse(const Mouse& m) {
  switch (m.kind) {
    case Mouse::Kind::Down:
      if (!m.left) return;
      if (timeline && timeline->contains(m.column, m.row)) {
        // Only a press on the timeline starts a drag, so moving the button-down mouse across it
        // from elsewhere does not set the origin. Once started, the drag goes on even when the
        // pointer leaves the timeline's row.
        dragging = true;
        control->paused.store(false, std::memory_order_release);
        origin_from_column(m.column);
        return;
      }
      for (const auto& [rect, hit] : hits) {
        if (!rect.contains(m.column, m.row)) continue;
        if (hit.kind == Hit::Kind::Version) {
          select(hit.index);
        } else if (hit.index != piece) {
          // A version switches at once, but a piece must be decoded first, so it is only requested
          // here.
          pending = hit.index;
        }
        return;
      }
      return;
    case Mouse::Kind::Drag:
      if (!m.left || !dragging || !timeline) return;
      control->paused.store(false, std::memory_order_release);
      origin_from_column(m.column);
      return;
    case Mouse::Kind::Up:
      dragging = false;
      return;
    case Mouse::Kind::Other:
      return;
  }
}

Status run_screen(ListeningScreen& app, Terminal& terminal) {
  for (;;) {
    const Rect area = terminal.area();
    if (Status drawn = terminal.draw(app.draw(area), area); !drawn) return drawn;
    // Handled after the drawing, so the "loading" line is on screen while switch_to decodes. The
    // request is cleared first, so a failed load is not tried again on the next round.
    if (app.pending) {
      const uint64_t i = *app.pending;
      app.pending.reset();
      app.switch_to(i);
    }
    // Waiting at most 50 ms keeps the playhead moving and a stop request noticed when no input
    // comes.
    Result<std::optional<Input>> input = terminal.poll(std::chrono::milliseconds(50));
    if (!input) return std::move(input).take_error();
    if (*input) app.handle(**input);
    // Quitting and a stop request both end the loop as a success; only a drawing or input failure
    // returns an error.
    if (app.quit || terminal.stop_requested()) return {};
  }
}

}  // namespace melvark::compare
