// melvark-core/formats/: the files and texts the engine reads and writes: MIDI files (midi),
// WAV files (wav), audio files of any kind read back (audio), JSON (json) and UTF-8 text (utf8).
// It may use base/, platform/ and the root records; it knows nothing of the piano's model, the
// signal blocks or the streams.
//
// MIDI-level events, the parsed form of a MIDI file, and reading and writing Standard MIDI Files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "melvark-core/result.h"

namespace melvark {

// One MIDI-level event without time or channel. The kind numbers are fixed: engines pack them
// into their event words and other modules rely on them.
class EventKind {
 public:
  enum class Kind : std::uint8_t {
    NoteOn = 0,     // key, velocity
    NoteOff = 1,    // key; no release velocity is kept
    Sustain = 2,    // pedal value (controller 64)
    Sostenuto = 3,  // pedal value (controller 66)
    Soft = 4,       // pedal value (controller 67)
    Control = 5,    // controller number, value
    Volume = 6,     // channel level in dB; never read from or written to a file
  };

  // Makers, one per kind. Pedal makers take the raw controller value (no up/down decision), so
  // `&EventKind::Sustain` serves as a value-to-event function.
  static constexpr EventKind NoteOn(std::uint8_t key, std::uint8_t velocity) {
    return EventKind(Kind::NoteOn, key, velocity, 0.0f);
  }
  static constexpr EventKind NoteOff(std::uint8_t key) { return EventKind(Kind::NoteOff, key, 0, 0.0f); }
  static constexpr EventKind Sustain(std::uint8_t value) { return EventKind(Kind::Sustain, value, 0, 0.0f); }
  static constexpr EventKind Sostenuto(std::uint8_t value) {
    return EventKind(Kind::Sostenuto, value, 0, 0.0f);
  }
  static constexpr EventKind Soft(std::uint8_t value) { return EventKind(Kind::Soft, value, 0, 0.0f); }
  static constexpr EventKind Control(std::uint8_t controller, std::uint8_t value) {
    return EventKind(Kind::Control, controller, value, 0.0f);
  }
  static constexpr EventKind Volume(float level_db) { return EventKind(Kind::Volume, 0, 0, level_db); }

  constexpr EventKind() = default;  // NoteOff of key 0: a harmless placeholder

  constexpr Kind kind() const { return kind_; }
  // The kind's number (0 note on … 6 volume).
  constexpr std::uint8_t index() const { return static_cast<std::uint8_t>(kind_); }
  // Key of NoteOn and NoteOff.
  constexpr std::uint8_t key() const { return data1_; }
  // Velocity of NoteOn.
  constexpr std::uint8_t velocity() const { return data2_; }
  // Controller number of Control.
  constexpr std::uint8_t controller() const { return data1_; }
  // Pedal value of Sustain, Sostenuto and Soft; controller value of Control.
  constexpr std::uint8_t value() const { return kind_ == Kind::Control ? data2_ : data1_; }
  // Level of Volume.
  constexpr float level_db() const { return level_db_; }

  // The two data bytes as they sit in a packed engine event: key / pedal value / controller
  // number, then velocity / controller value (0 where the kind has none).
  constexpr std::uint8_t data1() const { return data1_; }
  constexpr std::uint8_t data2() const { return data2_; }

  friend constexpr bool operator==(const EventKind&, const EventKind&) = default;

 private:
  constexpr EventKind(Kind kind, std::uint8_t data1, std::uint8_t data2, float level_db)
      : kind_(kind), data1_(data1), data2_(data2), level_db_(level_db) {}

  Kind kind_ = Kind::NoteOff;
  std::uint8_t data1_ = 0;
  std::uint8_t data2_ = 0;
  float level_db_ = 0.0f;
};

// A short text such as "NoteOn(60, 100)", for messages and test output.
std::string describe(const EventKind& event);

// An event with its time and MIDI channel (0..15), as files and takes carry them.
struct TimedEvent {
  double time_s = 0.0;
  std::uint8_t channel = 0;
  EventKind kind;

  friend bool operator==(const TimedEvent&, const TimedEvent&) = default;
};

// A MIDI file as the system plays it.
struct Performance {
  // Every kept event in non-decreasing time order. Note keys lie in 21..108; a NoteOn has a
  // velocity of 1 or more; there is no Volume event.
  std::vector<TimedEvent> events;
  // Channel messages the instrument does not play (other controllers, program changes, pitch
  // bends, aftertouch, channel pressure).
  std::uint64_t ignored = 0;
  // Sounding note-ons whose key lies outside A0..C8.
  std::uint64_t dropped = 0;

  std::size_t note_count() const;
  // The time of the last event, 0 for none: where a render's tail begins.
  double last_event_s() const { return events.empty() ? 0.0 : events.back().time_s; }
};

namespace midi {

// Lowest and highest key the instrument plays (A0, C8).
inline constexpr std::uint8_t kLowestKey = 21;
inline constexpr std::uint8_t kHighestKey = 108;
// Resolution of written files.
inline constexpr std::uint16_t kWrittenTicksPerQuarter = 480;

// The largest MIDI file read: a long piano piece with every pedal move is well under 1 MB, and a
// file past this is no song (a device, a mislabelled recording) that would only fill memory.
inline constexpr std::size_t kMaxFileBytes = std::size_t{64} << 20;

// The bytes of a MIDI file: a regular file (links followed) of at most kMaxFileBytes. A FIFO,
// device or folder is refused before a byte is read, so neither waits nor reads without end:
// "not a regular file", "larger than 64 MB" or the system's text. Callers add the path.
Result<std::vector<std::uint8_t>> read_file(const std::string& path);

// Reads a whole Standard MIDI File (format 0, 1 or 2). `channel` (0..15), when given, keeps only
// channel messages on that channel; the others still advance time. Fails with
// "invalid MIDI file: {reason}" on a malformed or truncated file.
Result<Performance> parse(std::span<const std::uint8_t> bytes, std::optional<std::uint8_t> channel = {});

// A Standard MIDI File as its chunks hold it, for readers that keep more than `parse` does.
struct FileEvent {
  enum class Type : std::uint8_t { Channel, Tempo, EndOfTrack, Other };
  std::uint64_t tick = 0;      // from the start of its own track
  Type type = Type::Other;
  std::uint32_t tempo_us = 0;  // Tempo: microseconds per quarter note
  std::uint8_t status = 0;     // Channel: message type and channel (running status resolved)
  std::uint8_t data1 = 0;      // Channel: first data byte
  std::uint8_t data2 = 0;      // Channel: second data byte, 0 for one-byte messages
};

struct FileContent {
  std::uint16_t format = 0;
  // The header's division word: ticks per quarter note, or SMPTE timing when bit 15 is set.
  std::uint16_t division = 0;
  bool smpte() const { return (division & 0x8000) != 0; }
  // One list per track chunk, in file order; each list in the track's order, its End of Track
  // event (when the track has one) last.
  std::vector<std::vector<FileEvent>> tracks;
};

// Reads the header and every track of a Standard MIDI File. Fails with the description of the
// fault alone ("track 2: meta event runs past the end of the track (byte 40)"); callers frame it.
Result<FileContent> read_tracks(std::span<const std::uint8_t> bytes);

// Writes events (in any order) as a format-0 file at 480 ticks per quarter note and 120 beats per
// minute, so one tick is 1/960 s. Volume events are left out. Never fails.
std::vector<std::uint8_t> to_smf(std::span<const TimedEvent> events);

}  // namespace midi
}  // namespace melvark
