/*
 * Plays a MIDI file on an output port in time with a song position. Song turns the parsed file
 * into timed three-byte messages, and Sender runs a thread that feeds the current position to a
 * Follower. The Follower sends what is due through a Sink and remembers the notes and controls it
 * has sent, so that a jump, a missing position or a stop can undo them. run_send loads a song,
 * connects a port and drives the position from a steady clock until the end or a key press.
 */
#include "melvark/live/midi_out.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ostream>

#include <fmt/format.h>

#include "melvark-core/platform/fileio.h"
#include "melvark-core/base/numtext.h"
#include "melvark-core/formats/utf8.h"
#include "melvark/platform/threads.h"

namespace melvark {

namespace {

bool is_pedal_change(const Message& m) {
  return (m[0] & 0xF0) == 0xB0 && (m[1] == 64 || m[1] == 66 || m[1] == 67);
}

std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<double> read_number(std::string_view text) {
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

void PortSink::send(const Message& message) { port_->send_raw(message); }

void Shaped::send(const Message& message) {
  Message m = message;
  // A velocity of 0 is left alone because it means a note-off. The flag is read for each note-on,
  // so a change applies from the next one.
  if ((m[0] & 0xF0) == 0x90 && m[2] > 0 && velocities_->all.load(std::memory_order_relaxed)) {
    m[2] = velocities_->shape(m[2] & 0x7F);
  }
  port_->send_raw(m);
}

Song Song::from(const Performance& performance) {
  Song song;
  song.messages.reserve(performance.events.size());
  for (const TimedEvent& e : performance.events) {
    const auto ch = static_cast<uint8_t>(e.channel & 0x0F);
    const EventKind& k = e.kind;
    Message m{};
    switch (k.kind()) {
      case EventKind::Kind::NoteOn:
        m = {static_cast<uint8_t>(0x90 | ch), k.key(), std::clamp<uint8_t>(k.velocity(), 1, 127)};
        break;
      case EventKind::Kind::NoteOff: m = {static_cast<uint8_t>(0x80 | ch), k.key(), 0}; break;
      case EventKind::Kind::Sustain: m = {static_cast<uint8_t>(0xB0 | ch), 64, k.value()}; break;
      case EventKind::Kind::Sostenuto: m = {static_cast<uint8_t>(0xB0 | ch), 66, k.value()}; break;
      case EventKind::Kind::Soft: m = {static_cast<uint8_t>(0xB0 | ch), 67, k.value()}; break;
      case EventKind::Kind::Control:
        m = {static_cast<uint8_t>(0xB0 | ch), k.controller(), k.value()};
        break;
      case EventKind::Kind::Volume: continue;
    }
    song.messages.push_back({e.time_s, m});
  }
  return song;
}

Result<Song> Song::load(const std::string& path) {
  Result<std::vector<uint8_t>> bytes = midi::read_file(path);
  if (!bytes) return fail("{}: {}", path, bytes.error());
  Result<Performance> performance = midi::parse(*bytes);
  if (!performance) return fail("{}: {}", path, performance.error());
  return from(*performance);
}

// Only changes strictly before `t` count, and first_at starts at the first message not before it,
// so a pedal change exactly at `t` is sent once, by normal stepping. The early break relies on
// time order. 16 channels of three pedals keep `last` to at most 48 entries.
std::vector<Message> Song::pedals_at(double t) const {
  std::vector<Message> last;
  for (const Timed& timed : messages) {
    if (!(timed.time_s < t)) break;
    const Message& m = timed.message;
    if (!is_pedal_change(m)) continue;
    auto seen = std::find_if(last.begin(), last.end(),
                             [&](const Message& p) { return p[0] == m[0] && p[1] == m[1]; });
    if (seen == last.end()) {
      last.push_back(m);
    } else {
      (*seen)[2] = m[2];
    }
  }
  return last;
}

std::size_t Song::first_at(double t) const {
  const auto it = std::partition_point(messages.begin(), messages.end(),
                                       [&](const Timed& m) { return m.time_s < t; });
  return static_cast<std::size_t>(it - messages.begin());
}

void Follower::step(std::optional<double> position, double now) {
  if (position && locked_) {
    // Where the clock would be had it run on at normal speed. With the clock at 10.000, 0.001 s
    // gone and a position of 10.021, h is 10.001, the gap is 0.020, and the slew adds 0.005 of it
    // to give 10.0011.
    double h = clock_ + (now - last_time_);
    if (std::fabs(*position - h) <= kJumpS) {
      h += (*position - h) * kSlew;
      // Sends all messages that have come due since the last step. next_ only moves forward here,
      // so a clock slewed back a little repeats nothing.
      while (next_ < song_.messages.size() && song_.messages[next_].time_s <= h) {
        send(song_.messages[next_].message);
        ++next_;
      }
      clock_ = h;
      last_time_ = now;
      return;
    }
    silence();  // a jump: start watching the new position at once
  }
  if (position) {
    // The position is compared with the first sample of the steady run, which is not renewed at
    // each step, so slow drift adds up and restarts the wait. A candidate of 5.0 at time 1.0
    // followed by 5.07 at 1.07 matches, and 0.07 s is past the 0.06 s needed, so it locks.
    if (waiting_ && std::fabs(*position - (candidate_position_ + now - candidate_time_)) <= kSteadyS) {
      if (now - candidate_time_ < kLockAfterS) return;
      waiting_ = false;
      // Pedals are restored before any note goes out. Notes struck before the position are not, so
      // playing resumes with the next note-on.
      for (const Message& pedal : song_.pedals_at(*position)) send(pedal);
      next_ = song_.first_at(*position);
      clock_ = *position;
      last_time_ = now;
      locked_ = true;
      return;
    }
    waiting_ = true;
    candidate_position_ = *position;
    candidate_time_ = now;
    return;
  }
  if (locked_) silence();
  waiting_ = false;
}

void Follower::send(const Message& m) {
  const uint8_t kind = m[0] & 0xF0;
  if (kind == 0x80) {
    // Matches by channel and key, since the stored status is the note-on's. One note-off removes
    // one entry, so a key struck twice without a release is held twice.
    auto it = std::find_if(held_notes_.begin(), held_notes_.end(), [&](const auto& n) {
      return (n.first & 0x0F) == (m[0] & 0x0F) && n.second == m[1];
    });
    if (it != held_notes_.end()) {
      *it = held_notes_.back();
      held_notes_.pop_back();
    }
  } else if (kind == 0x90) {
    held_notes_.emplace_back(m[0], m[1]);
  } else {
    // A control counts as held once sent, even at value 0, and is listed once per channel and
    // controller.
    const std::pair<uint8_t, uint8_t> pair{m[0], m[1]};
    if (std::find(held_controls_.begin(), held_controls_.end(), pair) == held_controls_.end()) {
      held_controls_.push_back(pair);
    }
  }
  sink_->send(m);
}

// Clearing the lists makes a second call in a row send nothing. clock_ and next_ keep their old
// values until the next lock sets them.
void Follower::silence() {
  for (const auto& [status, key] : held_notes_) {
    sink_->send({static_cast<uint8_t>(0x80 | (status & 0x0F)), key, 0});
  }
  for (const auto& [status, data1] : held_controls_) sink_->send({status, data1, 0});
  held_notes_.clear();
  held_controls_.clear();
  locked_ = false;
}

std::unique_ptr<Sender> Sender::start(Song song, std::unique_ptr<Sink> sink, PositionFn position) {
  std::unique_ptr<Sender> sender(new Sender());
  // The thread reads the stop flag by pointer, which holds because the Sender sits on the heap and
  // its destructor joins before the flag goes. `position` is called on this thread, so it has to
  // be callable from there.
  sender->thread_ = std::thread([stop = &sender->stop_, song = std::move(song), sink = std::move(sink),
                                 position = std::move(position)]() mutable {
    platform::set_thread_name("melvark-midiout");
    platform::raise_this_thread(platform::ThreadPriority::Highest);
    Follower follower(std::move(song), std::move(sink));
    const auto started = std::chrono::steady_clock::now();
    while (!stop->load(std::memory_order_acquire)) {
      const std::optional<double> at = position();
      const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      follower.step(at, now);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    follower.silence();
  });
  return sender;
}

Sender::~Sender() {
  stop_.store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> ports() { return platform::midi_output_ports(); }

Result<Connected> connect(std::string_view part) {
  const std::vector<std::string> names = ports();
  const std::string wanted = lower_case(part);
  std::vector<std::string> keys;
  keys.reserve(names.size());
  for (const std::string& name : names) keys.push_back(lower_case(platform::port_base_name(name)));

  std::optional<std::size_t> chosen;
  // A full match anywhere in the list wins over an earlier partial one: with ports "Synth 2" and
  // "Synth", `synth` picks the second. The next loop runs only if none was found.
  for (std::size_t i = 0; i < keys.size() && !chosen; ++i) {
    if (keys[i] == wanted) chosen = i;
  }
  for (std::size_t i = 0; i < keys.size() && !chosen; ++i) {
    if (keys[i].find(wanted) != std::string::npos) chosen = i;
  }
  if (!chosen) {
    // The default port is said for what it is where the user may never have heard of it.
    const std::string_view note = part == platform::default_output_port()
                                      ? std::string_view(platform::default_output_port_note())
                                      : std::string_view();
    const std::string after = note.empty() ? "" : fmt::format("; {}", note);
    if (names.empty()) {
      return fail("no MIDI output port matching '{}' (this machine has none){}", part, after);
    }
    return fail("no MIDI output port matching '{}' (there are: {}){}", part, fmt::join(names, ", "),
                after);
  }
  const std::string& name = names[*chosen];
  auto port = platform::open_midi_output(name);
  if (!port) return fail("cannot open MIDI output '{}': {}", name, port.error());
  return Connected{std::move(*port), name};
}

std::optional<double> parse_time(std::string_view text) {
  // Splits at the last colon, so "1:35.5" gives 1 * 60 + 35.5 = 95.5, and "1:02:03" fails because
  // "1:02" is no number.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return read_number(trim(text));
  const auto minutes = read_number(trim(text.substr(0, colon)));
  const auto seconds = read_number(trim(text.substr(colon + 1)));
  if (!minutes || !seconds) return std::nullopt;
  return *minutes * 60.0 + *seconds;
}

Status run_send(const SendArgs& args, std::ostream& out, std::ostream& err, KeyWait& keys) {
  if (args.list) {
    const std::vector<std::string> names = ports();
    for (const std::string& name : names) out << name << '\n';
    out.flush();
    // Said on the side, so that the list itself stays exactly the port names.
    if (names.empty()) err << "no MIDI output ports found\n";
    return {};
  }
  const std::optional<double> from = parse_time(args.from);
  if (!from) return fail("--from: cannot read '{}' as a time", args.from);
  Result<Song> song = Song::load(args.input);
  if (!song) return std::move(song).take_error();
  const double last = song->messages.empty() ? 0.0 : song->messages.back().time_s;
  const double end = last + 0.5;
  Result<Connected> connected = connect(args.port);
  if (!connected) return std::move(connected).take_error();

  // The length to the millisecond, the sender's tick: the sum of a file's tempo steps carries
  // binary noise ("27.857114999999986") that no one reads.
  err << fmt::format("sending {} to {} from {:.1f} s ({} s long); any key stops\n", args.input,
                     connected->name, *from, plain_number(std::round(last * 1000.0) / 1000.0));
  err.flush();

  // The song starts 0.2 s before the asked time, so the first notes are not cut.
  const double offset = *from - 0.2;
  const auto started = std::chrono::steady_clock::now();
  // Captures by value and reads only the steady clock, so the sender's thread and the loop below
  // can both call it. With `from` at 10 it starts at 9.8, the follower locks near 9.86, and the
  // messages at 10 are still ahead.
  const auto position = [started, offset] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() + offset;
  };
  std::unique_ptr<Sender> sender =
      Sender::start(std::move(*song), std::make_unique<PortSink>(std::move(connected->port)),
                    [position]() -> std::optional<double> { return position(); });

  // The sender is already running, so on failure it is stopped before returning, which silences
  // the port.
  if (Status raw = keys.enter_raw(); !raw) {
    sender.reset();
    return raw;
  }
  // Each pass waits up to 50 ms for a key, which also paces the loop.
  while (position() < end) {
    if (keys.key_pressed(std::chrono::milliseconds(50))) break;
  }
  keys.leave_raw();
  sender.reset();  // the port receives its note-offs and control resets
  return {};
}

}  // namespace melvark
