/*
 * Converts between Standard MIDI File bytes and timed performance events. Reading goes in two
 * stages: the chunks are split and each track is decoded into raw events at absolute ticks, then
 * the tracks are merged by tick, ticks become seconds under the tempo in force, and the channel
 * messages an instrument uses are mapped to event kinds. Writing goes the other way into a single
 * track at a fixed tempo, where one second is 960 ticks. Damaged input ends in a message, and no
 * partial result is returned.
 */
#include "melvark-core/formats/midi.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>

#include "melvark-core/platform/fileio.h"

namespace melvark {

std::string describe(const EventKind& event) {
  switch (event.kind()) {
    case EventKind::Kind::NoteOn:
      return fmt::format("NoteOn({}, {})", event.key(), event.velocity());
    case EventKind::Kind::NoteOff:
      return fmt::format("NoteOff({})", event.key());
    case EventKind::Kind::Sustain:
      return fmt::format("Sustain({})", event.value());
    case EventKind::Kind::Sostenuto:
      return fmt::format("Sostenuto({})", event.value());
    case EventKind::Kind::Soft:
      return fmt::format("Soft({})", event.value());
    case EventKind::Kind::Control:
      return fmt::format("Control({}, {})", event.controller(), event.value());
    case EventKind::Kind::Volume:
      return fmt::format("Volume({})", event.level_db());
  }
  // Reached only by a kind that has no case above.
  return "EventKind(?)";
}

// Counts the notes that were kept; those parse left out for their key are in dropped instead.
std::size_t Performance::note_count() const {
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const TimedEvent& e) {
    return e.kind.kind() == EventKind::Kind::NoteOn;
  }));
}

namespace midi {
namespace {

// Largest value of a variable-length quantity (four bytes of seven bits).
constexpr std::uint32_t kMaxQuantity = (1u << 28) - 1;
constexpr std::uint8_t kMetaEvent = 0xFF;
constexpr std::uint8_t kMetaText = 0x01;
constexpr std::uint8_t kMetaEndOfTrack = 0x2F;
constexpr std::uint8_t kMetaSetTempo = 0x51;
// Microseconds per quarter note. With the 480 ticks per quarter in to_smf's header this makes the
// 960 ticks per second that written_tick uses, so the three values have to change together.
constexpr std::uint32_t kWrittenTempoUs = 500000;

// read_tracks gives bare reasons; parse adds this prefix to them.
Error invalid(const std::string& reason) { return fail("invalid MIDI file: {}", reason); }

// The caller must have checked that four bytes are there. Each byte is widened before its shift,
// since a byte of 0x80 or more shifted by 24 would not fit a signed int.
std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint16_t read_be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Reads the events of one track chunk's body. Every step consumes at least one byte and every
// length is checked against the bytes left, so a damaged track ends in a message, never in a
// read past its end.
class TrackReader {
 public:
  // file_offset is where the body starts in the whole file, so that messages can name a position a
  // hex viewer shows.
  TrackReader(std::span<const std::uint8_t> body, std::size_t file_offset, int track_number)
      : body_(body), file_offset_(file_offset), track_number_(track_number) {}

  // Appends the track's events to out with absolute ticks, which never decrease within a track. On
  // an error, out keeps what came before it; read_tracks then discards the whole file.
  Status read_into(std::vector<FileEvent>& out) {
    // 64 bits, because many deltas of up to 28 bits each can add up past 32 bits.
    std::uint64_t tick = 0;
    std::uint8_t running_status = 0;  // 0: none yet
    while (pos_ < body_.size()) {
      std::uint32_t delta = 0;
      if (Status s = read_quantity(delta, "delta time"); !s) return s;
      tick += delta;
      // Guarantees the byte that is read as the status next.
      if (pos_ >= body_.size()) return error("track ends after a delta time, without its event");
      const std::size_t event_start = pos_;
      std::uint8_t status = body_[pos_];
      if (status < 0x80) {
        // Running status: the byte is the first data byte of a message like the previous one.
        if (running_status == 0) return error_at(event_start, "running status without an earlier status byte");
        // The position is not advanced, so the byte is read again below as data1. After 90 3C 40,
        // the bytes 00 3E 40 are a delta of 0 and a second note on for key 3E.
        status = running_status;
      } else {
        ++pos_;
      }

      FileEvent event;
      event.tick = tick;
      // 0xFF has to be tested before the general case for 0xF0 and above, which refuses the
      // status.
      if (status == kMetaEvent) {
        std::uint8_t type = 0;
        std::span<const std::uint8_t> data;
        if (Status s = read_meta(type, data); !s) return s;
        if (type == kMetaEndOfTrack) {  // bytes after the end of a track are not events
          event.type = FileEvent::Type::EndOfTrack;
          out.push_back(event);
          return {};
        }
        if (type == kMetaSetTempo) {
          // The tempo is a 24-bit number, high byte first: 07 A1 20 is 500000 microseconds per
          // quarter note. Bytes beyond the third are passed over.
          if (data.size() < 3) return error_at(event_start, fmt::format("tempo event of {} bytes", data.size()));
          event.type = FileEvent::Type::Tempo;
          event.tempo_us = (std::uint32_t{data[0]} << 16) | (std::uint32_t{data[1]} << 8) | data[2];
        }
        // Meta and system-exclusive events leave the running status as it was: files that
        // repeat a channel message across them are common and unambiguous.
      } else if (status == 0xF0 || status == 0xF7) {
        std::uint32_t length = 0;
        if (Status s = read_quantity(length, "system-exclusive length"); !s) return s;
        // Compared with the bytes left, not added to the position, so a huge length cannot wrap
        // around; pos_ is at most the body's size.
        if (length > body_.size() - pos_) return error_at(event_start, "system-exclusive event runs past the end of the track");
        pos_ += length;
      } else if (status >= 0xF0) {
        // System common and real-time messages, such as 0xF8, belong to a live connection and have
        // no place in a file.
        return error_at(event_start, fmt::format("unexpected status byte 0x{:02X}", status));
      } else {
        // Program change (0xC0) and channel pressure (0xD0) carry one data byte, the other channel
        // messages two. For the short ones data2 is set to 0.
        const std::size_t data_bytes = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
        if (data_bytes > body_.size() - pos_) return error_at(event_start, "channel message runs past the end of the track");
        event.type = FileEvent::Type::Channel;
        event.status = status;
        event.data1 = body_[pos_];
        event.data2 = data_bytes == 2 ? body_[pos_ + 1] : 0;
        // Data bytes have a clear top bit. A set one is a status byte in the wrong place, which
        // means the track has lost its alignment.
        if (event.data1 > 0x7F || event.data2 > 0x7F) {
          return error_at(event_start, fmt::format("channel message 0x{:02X} has a data byte above 127", status));
        }
        pos_ += data_bytes;
        // Set after the checks and by channel messages alone, so a later running status repeats a
        // complete message.
        running_status = status;
      }
      out.push_back(event);
    }
    // A track without End of Track is accepted when it ends between events.
    return {};
  }

 private:
  // Seven bits a byte, highest group first, with the top bit set on every byte but the last. 81 48
  // gives (1 << 7) | 72 = 200. Four bytes yield at most 28 bits, so the shift loses nothing.
  Status read_quantity(std::uint32_t& value, const char* what) {
    const std::size_t start = pos_;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= body_.size()) return error_at(start, fmt::format("{} runs past the end of the track", what));
      const std::uint8_t byte = body_[pos_++];
      value = (value << 7) | (byte & 0x7F);
      if ((byte & 0x80) == 0) return {};
    }
    return error_at(start, fmt::format("{} is longer than four bytes", what));
  }

  Status read_meta(std::uint8_t& type, std::span<const std::uint8_t>& data) {
    // The 0xFF is already consumed; stepping back one byte makes messages point to the start of
    // the event.
    const std::size_t start = pos_ - 1;
    if (pos_ >= body_.size()) return error_at(start, "meta event runs past the end of the track");
    type = body_[pos_++];
    std::uint32_t length = 0;
    if (Status s = read_quantity(length, "meta event length"); !s) return s;
    if (length > body_.size() - pos_) return error_at(start, "meta event runs past the end of the track");
    // A view into the track's bytes, not a copy.
    data = body_.subspan(pos_, length);
    pos_ += length;
    return {};
  }

  Error error(const std::string& what) const { return error_at(pos_, what); }
  Error error_at(std::size_t pos, const std::string& what) const {
    return fail("track {}: {} (byte {})", track_number_, what, file_offset_ + pos);
  }

  std::span<const std::uint8_t> body_;
  std::size_t file_offset_;
  int track_number_;
  // Next unread byte of the body; shared by all the readers here and never past the end.
  std::size_t pos_ = 0;
};

// The channel-message mapping; returns the event to keep, if any, and counts the rest.
std::optional<EventKind> map_channel_message(const FileEvent& raw, Performance& out) {
  const std::uint8_t type = raw.status & 0xF0;
  // A note outside the keyboard is counted once, at its note on; its note off vanishes without a
  // count, so dropped is a number of notes and not of messages.
  const bool in_range = raw.data1 >= kLowestKey && raw.data1 <= kHighestKey;
  switch (type) {
    case 0x90:
      if (raw.data2 > 0) {
        if (in_range) return EventKind::NoteOn(raw.data1, raw.data2);
        ++out.dropped;
        return std::nullopt;
      }
      [[fallthrough]];  // a note on with velocity 0 is a note off
    case 0x80:
      if (in_range) return EventKind::NoteOff(raw.data1);
      return std::nullopt;
    case 0xB0:
      // The three pedals get kinds of their own, while controllers 1 and 11 keep their number. Any
      // other, channel volume (7) included, is counted as ignored.
      switch (raw.data1) {
        case 64:
          return EventKind::Sustain(raw.data2);
        case 66:
          return EventKind::Sostenuto(raw.data2);
        case 67:
          return EventKind::Soft(raw.data2);
        case 1:
        case 11:
          return EventKind::Control(raw.data1, raw.data2);
        default:
          ++out.ignored;
          return std::nullopt;
      }
    default:  // polyphonic aftertouch, program change, channel pressure, pitch bend
      ++out.ignored;
      return std::nullopt;
  }
}

// Collects seven-bit groups from the low end, then writes them in reverse with the top bit on all
// but the last: 200 becomes 81 48. The value must not exceed kMaxQuantity, as bits above the
// fourth group are cut off. Zero still writes one byte.
void append_quantity(std::vector<std::uint8_t>& out, std::uint32_t value) {
  std::uint8_t bytes[4];
  int n = 0;
  do {
    bytes[n++] = static_cast<std::uint8_t>(value & 0x7F);
    value >>= 7;
  } while (value != 0 && n < 4);
  while (n > 1) out.push_back(static_cast<std::uint8_t>(bytes[--n] | 0x80));
  out.push_back(bytes[0]);
}

void append_be32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Key for the total order of doubles: -NaN < -inf < … < -0 < +0 < … < +inf < +NaN.
std::int64_t total_order_key(double x) {
  const auto bits = std::bit_cast<std::int64_t>(x);
  // For a negative number this flips every bit but the sign, so that a larger magnitude sorts
  // lower: -2 comes before -1. Positive numbers stay as they are.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

std::uint32_t written_tick(double time_s) {
  // Written as a negation so that NaN also lands on tick 0, along with zero and negative times.
  if (!(time_s > 0.0)) return 0;
  const double ticks = std::round(time_s * 960.0);
  // Infinity and very late times are capped first, because converting a double that does not fit
  // the integer is undefined.
  if (ticks >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(ticks);
}

}  // namespace

// Checks the header, then walks the chunks until the declared number of tracks has been read;
// whatever follows the last one is not looked at. Each size is tested before the bytes it covers
// are read.
Result<FileContent> read_tracks(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4 || std::memcmp(bytes.data(), "MThd", 4) != 0) {
    return fail("not a Standard MIDI File (no MThd header)");
  }
  if (bytes.size() < 8) return fail("header chunk is truncated");
  const std::uint32_t header_length = read_be32(bytes.data() + 4);
  // A longer header is accepted: the first six bytes are used, and the chunk walk starts after its
  // declared length.
  if (header_length < 6) return fail("header chunk of {} bytes is too short", header_length);
  if (header_length > bytes.size() - 8) return fail("header chunk is truncated");
  const std::uint8_t* header = bytes.data() + 8;
  FileContent file;
  file.format = read_be16(header);
  const std::uint16_t track_count = read_be16(header + 2);
  file.division = read_be16(header + 4);
  if (file.format > 2) return fail("unknown format {}", file.format);
  if (!file.smpte()) {
    if (file.division == 0) return fail("division of 0 ticks per quarter note");
  } else {
    // In timecode files the high byte is the negative frame rate and the low byte the ticks per
    // frame: E7 28 means 25 frames per second and 40 ticks per frame.
    const int frame_code = static_cast<std::int8_t>(file.division >> 8);
    if (frame_code != -24 && frame_code != -25 && frame_code != -29 && frame_code != -30) {
      return fail("unknown timecode frame rate code {}", frame_code);
    }
    if ((file.division & 0xFF) == 0) return fail("timecode division of 0 ticks per frame");
  }

  std::size_t pos = 8 + std::size_t{header_length};
  // Only track chunks advance the count, but every pass moves pos by at least the 8 header bytes,
  // so the walk ends even in a file full of foreign chunks.
  for (int track = 1; track <= track_count;) {
    if (pos == bytes.size()) return fail("file ends before track {} of {}", track, track_count);
    if (bytes.size() - pos < 8) return fail("chunk header at byte {} is truncated", pos);
    const bool is_track = std::memcmp(bytes.data() + pos, "MTrk", 4) == 0;
    const std::uint32_t length = read_be32(bytes.data() + pos + 4);
    const std::size_t body_start = pos + 8;
    if (length > bytes.size() - body_start) {
      return fail("chunk at byte {} declares {} bytes but only {} remain", pos, length, bytes.size() - body_start);
    }
    if (is_track) {  // chunks of other types are skipped, as the format asks of readers
      TrackReader reader(bytes.subspan(body_start, length), body_start, track);
      if (Status s = reader.read_into(file.tracks.emplace_back()); !s) return std::move(s).take_error();
      ++track;
    }
    pos = body_start + length;
  }
  return file;
}

Result<std::vector<std::uint8_t>> read_file(const std::string& path) {
  return read_regular_file_bytes(path, kMaxFileBytes);
}

// Without a channel, all sixteen are taken. With one, messages on the others are passed over
// before mapping, so they appear neither in events nor in the dropped and ignored counts.
Result<Performance> parse(std::span<const std::uint8_t> bytes, std::optional<std::uint8_t> channel) {
  Result<FileContent> file = read_tracks(bytes);
  if (!file) return invalid(file.error());
  const std::uint16_t division = file->division;
  const bool metrical = !file->smpte();
  double seconds_per_tick = 0.0;
  if (metrical) {
    // The tempo until the first tempo event is 500000 microseconds, half a second, per quarter
    // note. A division of 480 makes a tick about 1.04 ms.
    seconds_per_tick = 0.5 / division;
  } else {
    double frames_per_s = 30.0;
    switch (static_cast<std::int8_t>(division >> 8)) {
      case -24: frames_per_s = 24.0; break;
      case -25: frames_per_s = 25.0; break;
      case -29: frames_per_s = 29.970027923583984; break;  // drop frame
      default: break;                                      // -30; read_tracks refuses the others
    }
    // At 25 frames per second and 40 ticks per frame, a tick is 1 ms.
    seconds_per_tick = 1.0 / ((division & 0xFF) * frames_per_s);
  }

  // Every track's events in file order; a stable sort by tick then gives the merged order (same
  // tick: track order, then file order within a track).
  std::vector<FileEvent> raw;
  for (std::vector<FileEvent>& track : file->tracks) raw.insert(raw.end(), track.begin(), track.end());
  std::stable_sort(raw.begin(), raw.end(), [](const FileEvent& a, const FileEvent& b) { return a.tick < b.tick; });

  Performance out;
  double time_s = 0.0;
  std::uint64_t previous_tick = 0;
  for (const FileEvent& event : raw) {
    // Every event advances the clock before a tempo change takes effect, so a tempo governs
    // the gaps after its own tick.
    time_s += static_cast<double>(event.tick - previous_tick) * seconds_per_tick;
    // The merged list is sorted, so the unsigned difference above cannot wrap.
    previous_tick = event.tick;
    if (event.type == FileEvent::Type::Tempo) {
      // Timecode ticks have a fixed length, so there a tempo event changes nothing. Otherwise,
      // with a division of 480 and a change to 250000 at tick 480, tick 480 is at 0.5 s and tick
      // 960 at 0.75 s.
      if (metrical) seconds_per_tick = (event.tempo_us / 1000000.0) / division;
      continue;
    }
    if (event.type != FileEvent::Type::Channel) continue;
    const std::uint8_t event_channel = event.status & 0x0F;
    // Comes after the clock has advanced: events left out here still carry time for those that
    // follow.
    if (channel && event_channel != *channel) continue;
    if (std::optional<EventKind> kind = map_channel_message(event, out)) {
      out.events.push_back(TimedEvent{time_s, event_channel, *kind});
    }
  }
  return out;
}

// Sorts indexes rather than events, so the input stays untouched, and events of equal time keep
// their given order.
std::vector<std::uint8_t> to_smf(std::span<const TimedEvent> events) {
  std::vector<std::size_t> order(events.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // A plain comparison of times would break the sort's ordering rules as soon as one of them is
  // NaN.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return total_order_key(events[a].time_s) < total_order_key(events[b].time_s);
  });

  std::vector<std::uint8_t> track;
  track.reserve(16 + events.size() * 4);
  const std::uint8_t tempo[] = {0x00, kMetaEvent, kMetaSetTempo, 0x03, (kWrittenTempoUs >> 16) & 0xFF,
                                (kWrittenTempoUs >> 8) & 0xFF, kWrittenTempoUs & 0xFF};
  track.insert(track.end(), std::begin(tempo), std::end(tempo));

  std::uint32_t previous_tick = 0;
  for (std::size_t index : order) {
    const TimedEvent& event = events[index];
    const EventKind& kind = event.kind;
    std::uint8_t message[3];
    const std::uint8_t ch = event.channel & 0x0F;
    switch (kind.kind()) {
      case EventKind::Kind::Volume:
        // Volume has no message here. It leaves before the tick is worked out, so the next event's
        // delta still counts from the last one written.
        continue;
      case EventKind::Kind::NoteOn:
        message[0] = 0x90 | ch;
        message[1] = std::min<std::uint8_t>(kind.key(), 127);
        // Velocity 0 would turn the message into a note off.
        message[2] = std::clamp<std::uint8_t>(kind.velocity(), 1, 127);
        break;
      case EventKind::Kind::NoteOff:
        message[0] = 0x80 | ch;
        message[1] = std::min<std::uint8_t>(kind.key(), 127);
        message[2] = 0;
        break;
      case EventKind::Kind::Sustain:
      case EventKind::Kind::Sostenuto:
      case EventKind::Kind::Soft:
        message[0] = 0xB0 | ch;
        message[1] = kind.kind() == EventKind::Kind::Sustain ? 64 : kind.kind() == EventKind::Kind::Sostenuto ? 66 : 67;
        message[2] = std::min<std::uint8_t>(kind.value(), 127);
        break;
      case EventKind::Kind::Control:
        message[0] = 0xB0 | ch;
        // The controller number is masked while values are capped: 200 becomes controller 72, but
        // a value of 200 becomes 127.
        message[1] = kind.controller() & 0x7F;
        message[2] = std::min<std::uint8_t>(kind.value(), 127);
        break;
      default:
        continue;
    }
    // Sorted times give rising ticks except for a positive NaN, which sorts last but converts to
    // 0. The maximum places it at the previous tick and keeps the delta from wrapping.
    const std::uint32_t tick = std::max(written_tick(event.time_s), previous_tick);
    std::uint32_t delta = tick - previous_tick;
    previous_tick = tick;
    // A delta time holds at most 28 bits; a longer gap is bridged with empty text events, which
    // every reader passes over, so each event keeps its exact tick.
    while (delta > kMaxQuantity) {
      // A gap of 300000000 ticks becomes one filler after 268435455 ticks and a remaining delta of
      // 31564545.
      append_quantity(track, kMaxQuantity);
      track.insert(track.end(), {kMetaEvent, kMetaText, 0x00});
      delta -= kMaxQuantity;
    }
    append_quantity(track, delta);
    // Every kind written is a three-byte message with its status byte repeated; running status is
    // not used.
    track.insert(track.end(), std::begin(message), std::end(message));
  }
  track.insert(track.end(), {0x00, kMetaEvent, kMetaEndOfTrack, 0x00});

  // The chunk's length field has 32 bits and could not hold a larger size.
  if (track.size() > std::numeric_limits<std::uint32_t>::max()) {
    std::fputs("writing to memory\n", stderr);
    std::abort();
  }
  std::vector<std::uint8_t> file;
  // 14 bytes of header chunk and 8 of track chunk header.
  file.reserve(22 + track.size());
  // A six-byte header body: format 0, one track, and 0x01E0 = 480 ticks per quarter note.
  const std::uint8_t header[] = {'M', 'T', 'h', 'd', 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x01, 0x01, 0xE0};
  file.insert(file.end(), std::begin(header), std::end(header));
  file.insert(file.end(), {'M', 'T', 'r', 'k'});
  append_be32(file, static_cast<std::uint32_t>(track.size()));
  file.insert(file.end(), track.begin(), track.end());
  return file;
}

}  // namespace midi
}  // namespace melvark
