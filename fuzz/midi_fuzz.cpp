// libFuzzer target for the MIDI file reader and writer. Any input must parse or fail with the
// file error; a parsed file must survive a write and a second read with every event intact.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "melvark-core/formats/midi.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "midi_fuzz: %s\n", what);
  std::abort();
}

// Reads the input as raw events (8 bytes of time, channel, kind, two data bytes, level) and checks
// that whatever the writer is given, the file it writes reads back with the expected counts.
void check_writer(std::span<const std::uint8_t> bytes) {
  using namespace melvark;
  constexpr std::size_t kRecord = 14;
  std::vector<TimedEvent> events;
  std::size_t kept = 0, ignored = 0, dropped = 0;
  for (std::size_t at = 0; at + kRecord <= bytes.size(); at += kRecord) {
    const std::uint8_t* r = bytes.data() + at;
    double time_s;
    std::memcpy(&time_s, r, sizeof time_s);
    float level_db;
    std::memcpy(&level_db, r + 10, sizeof level_db);
    const std::uint8_t d1 = r[10], d2 = r[11];
    EventKind kind;
    const auto in_range = [](std::uint8_t key) {
      const std::uint8_t k = key > 127 ? 127 : key;
      return k >= midi::kLowestKey && k <= midi::kHighestKey;
    };
    switch (r[9] % 7) {
      case 0:
        kind = EventKind::NoteOn(d1, d2);
        in_range(d1) ? ++kept : ++dropped;
        break;
      case 1:
        kind = EventKind::NoteOff(d1);
        if (in_range(d1)) ++kept;
        break;
      case 2: kind = EventKind::Sustain(d1); ++kept; break;
      case 3: kind = EventKind::Sostenuto(d1); ++kept; break;
      case 4: kind = EventKind::Soft(d1); ++kept; break;
      case 5:
        kind = EventKind::Control(d1, d2);
        switch (d1 & 0x7F) {
          case 1: case 11: case 64: case 66: case 67: ++kept; break;  // pedal numbers read back as pedals
          default: ++ignored; break;
        }
        break;
      default: kind = EventKind::Volume(level_db); break;
    }
    events.push_back(TimedEvent{time_s, r[8], kind});
  }
  Result<Performance> back = midi::parse(midi::to_smf(events));
  if (!back.ok()) fault("written file does not read back");
  if (back->events.size() != kept || back->ignored != ignored || back->dropped != dropped) {
    fault("written events read back with other counts");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace melvark;
  const std::span<const std::uint8_t> bytes(data, size);
  // The last byte, when it is not part of a valid file, picks a channel filter half the time.
  std::optional<std::uint8_t> channel;
  if (size > 0 && (data[size - 1] & 0x10)) channel = static_cast<std::uint8_t>(data[size - 1] & 0x0F);

  check_writer(bytes);

  Result<Performance> first = midi::parse(bytes, channel);
  if (!first.ok()) {
    if (first.error().rfind("invalid MIDI file: ", 0) != 0) fault("error without the file prefix");
    return 0;
  }
  double previous_s = 0.0;
  for (const TimedEvent& e : first->events) {
    if (!(e.time_s >= previous_s) || !std::isfinite(e.time_s)) fault("times out of order or not finite");
    previous_s = e.time_s;
    const auto kind = e.kind.kind();
    if (kind == EventKind::Kind::Volume) fault("volume event from a file");
    if ((kind == EventKind::Kind::NoteOn || kind == EventKind::Kind::NoteOff) &&
        (e.kind.key() < midi::kLowestKey || e.kind.key() > midi::kHighestKey)) {
      fault("key outside A0..C8");
    }
    if (kind == EventKind::Kind::NoteOn && e.kind.velocity() == 0) fault("note on with velocity 0");
    if (channel && e.channel != *channel) fault("channel filter leaked");
  }

  Result<Performance> second = midi::parse(midi::to_smf(first->events));
  if (!second.ok()) fault("written file does not read back");
  if (second->events.size() != first->events.size()) fault("event count changed in a round trip");
  for (std::size_t i = 0; i < first->events.size(); ++i) {
    const TimedEvent& a = first->events[i];
    const TimedEvent& b = second->events[i];
    if (a.kind != b.kind || a.channel != b.channel) fault("event changed in a round trip");
    // Below the writer's clamp (2^32 - 1 ticks), every time lands on its nearest tick.
    const double tick = std::round(a.time_s * 960.0);
    if (tick < 4294967295.0 && std::fabs(b.time_s * 960.0 - tick) > 1e-6 * std::max(1.0, tick)) {
      fault("time moved off its tick in a round trip");
    }
  }
  if (second->ignored != 0 || second->dropped != 0) fault("written file has unplayable events");
  return 0;
}
