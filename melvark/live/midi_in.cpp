/*
 * Turns raw MIDI input into engine events and shapes note-on velocities on the way. The connect
 * functions pick a port by name and give the open input a MidiLink, whose shared pointers keep the
 * callback's state alive. For each message, deliver shapes the velocity first, so the key take and
 * the receiver see the same value, then passes the message either to the thru port or to the event
 * queue. Touch evaluates a velocity curve and converts it to and from one line of text.
 */
#include "melvark/live/midi_in.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "melvark-core/formats/utf8.h"
#include "melvark/live/player.h"

namespace melvark {

namespace {

bool in_range(uint8_t key) { return key >= midi::kLowestKey && key <= midi::kHighestKey; }

// The words are views into `text`, so they stay valid only as long as its characters do.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::optional<double> read_float(std::string_view word) {
  // std::from_chars takes no leading plus, so one is dropped here: "+0.5" reads as 0.5, while
  // "+-1" keeps its plus and fails.
  if (word.size() > 1 && word.front() == '+' && word[1] != '-' && word[1] != '+') word.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (word.empty() || ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

std::optional<uint8_t> read_velocity(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (word.empty() || ec != std::errc() || end != word.data() + word.size() || value > 255) return std::nullopt;
  if (value < 1 || value > 127) return std::nullopt;
  return static_cast<uint8_t>(value);
}

bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

std::vector<EventKind> parse_midi(std::span<const uint8_t> bytes) {
  std::vector<EventKind> out;
  if (bytes.empty()) return out;
  const uint8_t status = bytes[0];
  // Missing data bytes read as 0, so a note-on cut to two bytes becomes a note-off.
  const uint8_t data1 = bytes.size() > 1 ? bytes[1] : 0;
  const uint8_t data2 = bytes.size() > 2 ? bytes[2] : 0;
  switch (status & 0xF0) {
    case 0x90:
      if (in_range(data1)) out.push_back(data2 > 0 ? EventKind::NoteOn(data1, data2) : EventKind::NoteOff(data1));
      break;
    case 0x80:
      if (in_range(data1)) out.push_back(EventKind::NoteOff(data1));
      break;
    case 0xB0:
      switch (data1) {
        case 64: out.push_back(EventKind::Sustain(data2)); break;
        case 66: out.push_back(EventKind::Sostenuto(data2)); break;
        case 67: out.push_back(EventKind::Soft(data2)); break;
        case 1:
        case 11: out.push_back(EventKind::Control(data1, data2)); break;
        case 120:
        case 123:
          out.reserve(91);
          for (uint8_t key = midi::kLowestKey; key <= midi::kHighestKey; ++key) out.push_back(EventKind::NoteOff(key));
          out.push_back(EventKind::Sustain(0));
          out.push_back(EventKind::Sostenuto(0));
          out.push_back(EventKind::Soft(0));
          break;
        default: break;
      }
      break;
    default: break;
  }
  return out;
}

const char* shape_name(Shape shape) {
  switch (shape) {
    case Shape::Linear: return "Linear";
    case Shape::Light: return "Light";
    case Shape::Heavy: return "Heavy";
    case Shape::Fixed: return "Fixed";
    case Shape::Custom: return "Custom";
  }
  return "Linear";
}

double Touch::curve(double x) const {
  x = std::clamp(x, 0.0, 1.0);  // NaN stays NaN and falls through as 0 below
  if (std::isnan(x)) x = 0.0;
  const double a = std::clamp(amount, 0.0, 1.0);
  switch (shape) {
    case Shape::Linear: return x;
    // The exponent runs from 1 at amount 0 to 1/4 at amount 1. At 0.5 it is 1/2, which lifts x =
    // 0.25 to 0.5; Heavy uses the reciprocal, 2, and lowers it to 0.0625.
    case Shape::Light: return std::pow(x, std::exp2(-2.0 * a));
    case Shape::Heavy: return std::pow(x, std::exp2(2.0 * a));
    case Shape::Fixed: return 1.0;
    case Shape::Custom: {
      const double at = x * 8.0;
      // At x = 0.3, `at` is 2.4, so k is 3 and f is 0.4: the result lies 0.4 of the way from
      // points[1] to points[2], 0.3 with the default points. At x = 0 the ceiling is 0, and the
      // lower bound of 1 keeps points[k - 1] inside the array.
      const int k = std::clamp(static_cast<int>(std::ceil(at)), 1, 8);  // x in ((k-1)/8, k/8]
      const double left = k == 1 ? 0.0 : points[k - 2];
      const double right = points[k - 1];
      const double f = at - (k - 1);
      return std::clamp(left + (right - left) * f, 0.0, 1.0);
    }
  }
  return x;
}

// Samples the curve at the same eight places where Custom has its points, so the result can serve
// as Custom points for another shape.
std::array<double, 8> Touch::as_drawn() const {
  std::array<double, 8> drawn{};
  for (int k = 0; k < 8; ++k) drawn[k] = curve((k + 1) / 8.0);
  return drawn;
}

std::string Touch::text() const {
  std::string name = shape_name(shape);
  std::transform(name.begin(), name.end(), name.begin(), [](char c) { return static_cast<char>(c | 0x20); });
  std::string drawn;
  for (double p : points) {
    if (!drawn.empty()) drawn += ' ';
    drawn += fmt::format("{:.4f}", p);
  }
  return fmt::format("{} {:.3f} {} {} {}{}", name, amount, softest, loudest, drawn, all ? " all" : "");
}

std::optional<Touch> Touch::from_text(std::string_view text) {
  const std::vector<std::string_view> words = words_of(text);
  // Shape, amount, two velocities and eight points make 12 words; `all` is an optional 13th.
  if (words.size() < 12) return std::nullopt;
  Touch touch;
  static constexpr Shape kShapes[] = {Shape::Linear, Shape::Light, Shape::Heavy, Shape::Fixed, Shape::Custom};
  bool named = false;
  for (Shape s : kShapes) {
    if (equal_ascii_nocase(words[0], shape_name(s))) {
      touch.shape = s;
      named = true;
    }
  }
  if (!named) return std::nullopt;
  const auto amount = read_float(words[1]);
  // An infinite amount fails the whole text, whereas an infinite point below is clamped to 0 or 1
  // and a NaN point becomes 0.
  if (!amount || !std::isfinite(*amount)) return std::nullopt;
  touch.amount = std::clamp(*amount, 0.0, 1.0);
  const auto softest = read_velocity(words[2]);
  const auto loudest = read_velocity(words[3]);
  if (!softest || !loudest) return std::nullopt;
  touch.softest = *softest;
  touch.loudest = *loudest;
  for (std::size_t k = 0; k < 8; ++k) {
    const auto p = read_float(words[4 + k]);
    if (!p) return std::nullopt;
    touch.points[k] = std::isnan(*p) ? 0.0 : std::clamp(*p, 0.0, 1.0);
  }
  touch.all = words.size() > 12 && words[12] == "all";
  return touch;
}

void MidiLink::deliver(std::span<const uint8_t> message) const {
  std::array<uint8_t, 3> shaped{};
  std::span<const uint8_t> bytes = message;
  // A note-on of velocity 0 means a note-off and has to stay one, so it is not shaped. The result
  // needs its own array because `message` is read-only.
  if (message.size() == 3 && (message[0] & 0xF0) == 0x90 && message[2] > 0) {
    shaped = {message[0], message[1], velocities->shape(message[2] & 0x7F)};
    bytes = shaped;
  }
  {
    // The mutex is held through the send, so no other holder of the lock can close or switch the
    // port midway. Returning inside this block keeps the message from the engine.
    std::unique_lock lock(thru->mutex);
    if (thru->port && thru->on) {
      const uint64_t t = clock->arrival() + delay;
      for (const EventKind& e : parse_midi(bytes)) take->played(t, e);
      // The bytes go out whole, so messages that parse_midi ignores, such as pitch bend, still
      // reach the port.
      thru->port->send_raw(bytes);
      return;
    }
  }
  const uint64_t t = clock->arrival() + delay;  // wraps, as every stamp does
  const uint8_t channel = bytes.empty() ? 0 : bytes[0] & 0x0F;
  for (const EventKind& e : parse_midi(bytes)) {
    take->played(t, e);
    events->send({t, channel, e});  // a closed or full queue drops it
  }
}

std::vector<std::string> midi_ports() { return platform::midi_input_ports(); }

Result<MidiConnection> connect_midi_link(MidiLink link, std::string_view part) {
  const std::vector<std::string> names = midi_ports();
  const std::string wanted = lower_case(part);
  const auto found = std::find_if(names.begin(), names.end(), [&](const std::string& name) {
    return lower_case(platform::port_base_name(name)).find(wanted) != std::string::npos;
  });
  if (found == names.end()) return fail("no MIDI input matching '{}'", part);
  auto input = platform::open_midi_input(
      *found, [link = std::move(link)](std::span<const uint8_t> message) { link.deliver(message); });
  if (!input) return fail("cannot open MIDI input '{}': {}", *found, input.error());
  return MidiConnection{std::move(*input), *found};
}

Result<MidiConnection> connect_midi_thru(Player& player, std::string_view part, std::shared_ptr<ThruPort> thru) {
  // The delay is copied as a number, so a later change to the player's delay does not reach an
  // open connection.
  return connect_midi_link({player.events, player.velocities, std::move(thru), player.take, player.clock, player.delay},
                           part);
}

Result<MidiConnection> connect_midi(Player& player, std::string_view part) {
  // This ThruPort has no port and no other owner, so deliver takes the engine path for every
  // message.
  return connect_midi_thru(player, part, std::make_shared<ThruPort>());
}

}  // namespace melvark
