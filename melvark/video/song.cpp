/*
 * Turns MIDI bytes into timed notes in one walk over the merged events, and derives a title from a
 * path. `Song::read` carries the current tempo and a table of open notes, by channel and key,
 * through the walk. A release moves its open note to a list that is finally put into start order;
 * a note with no release is dropped.
 */
#include "melvark/video/song.h"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>

#include "melvark-core/formats/midi.h"
#include "melvark-core/platform/paths.h"
#include "melvark-core/formats/utf8.h"
#include "melvark/video/video_text.h"

namespace melvark::song {
namespace {

constexpr double kStartTempoUs = 500000.0;

// Key for the total order of doubles, so that sorting never meets an unordered pair.
std::int64_t total_order_key(double x) {
  const auto bits = std::bit_cast<std::int64_t>(x);
  // For a negative x the mask is every bit but the sign, so larger magnitudes get smaller keys;
  // otherwise it is 0. Thus -0.0 gets key -1, just below 0 for +0.0.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

struct Open {
  double start_s = 0.0;
  std::uint8_t velocity = 0;
  std::uint64_t number = 0;  // counts note-ons in the order of the walk
};

struct Numbered {
  Note note;
  std::uint64_t number = 0;
};

}  // namespace

Result<Song> Song::read(std::span<const std::uint8_t> bytes) {
  Result<midi::FileContent> file = midi::read_tracks(bytes);
  if (!file) return fail("This isn't a MIDI file that can be read ({}).", file.error());
  if (file->smpte()) {
    return fail(
        "This MIDI file counts its time in film frames (SMPTE), which Make video doesn't read.");
  }
  const double ticks_per_quarter = file->division;

  // Merge the tracks: concatenated in track order, then a stable sort by tick keeps track order
  // and file order among events of one tick.
  std::vector<midi::FileEvent> events;
  for (const std::vector<midi::FileEvent>& track : file->tracks)
    events.insert(events.end(), track.begin(), track.end());
  std::stable_sort(
      events.begin(), events.end(),
      [](const midi::FileEvent& a, const midi::FileEvent& b) { return a.tick < b.tick; });

  double tempo_us = kStartTempoUs;
  std::uint64_t tempo_tick = 0;
  double tempo_time_s = 0.0;
  double time_s = 0.0;
  std::uint64_t note_ons = 0;
  std::array<std::array<std::optional<Open>, 128>, 16> open{};
  std::vector<Numbered> done;

  for (const midi::FileEvent& event : events) {
    // Time counts from the last tempo change, which the sort keeps at or before this tick. With
    // 480 ticks a quarter, tick 960 at 500000 is 1.0 s; if the tempo becomes 250000 there, tick
    // 1440 is 1.0 + 0.25 s.
    time_s =
        static_cast<double>(event.tick - tempo_tick) * tempo_us / 1000000.0 / ticks_per_quarter +
        tempo_time_s;
    if (event.type == midi::FileEvent::Type::Tempo) {
      tempo_us = event.tempo_us;
      tempo_tick = event.tick;
      tempo_time_s = time_s;
      continue;
    }
    if (event.type != midi::FileEvent::Type::Channel) continue;
    const std::uint8_t type = event.status & 0xF0;
    const std::uint8_t channel = event.status & 0x0F;
    std::optional<Open>& slot = open[channel][event.data1 & 0x7F];
    // A note-on with velocity 0 falls through to the release branch; a release without an open
    // note does nothing.
    if (type == 0x90 && event.data2 > 0) {
      slot = Open{time_s, event.data2, note_ons++};  // an unfinished earlier note is forgotten
    } else if ((type == 0x80 || type == 0x90) && slot) {
      done.push_back(
          {Note{slot->start_s, time_s, event.data1, channel, slot->velocity}, slot->number});
      slot.reset();
    }
  }

  // `done` is in order of release, so the note-on number has to restore the order of notes that
  // start together.
  std::stable_sort(done.begin(), done.end(), [](const Numbered& a, const Numbered& b) {
    const std::int64_t ka = total_order_key(a.note.start_s), kb = total_order_key(b.note.start_s);
    return ka != kb ? ka < kb : a.number < b.number;
  });
  Song song;
  song.notes.reserve(done.size());
  for (const Numbered& n : done) {
    song.notes.push_back(n.note);
    if (n.note.channel >= 10 && n.note.channel <= 12) song.hand_colours = true;
  }
  song.end_s = events.empty() ? 0.0 : time_s;
  return song;
}

std::string title_of(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  if (name.empty()) return {};
  // stem() keeps ".name" and ".." whole and drops only the last extension.
  const std::u32string stem = code_points(platform::text_of(name.stem()));
  std::u32string title;
  bool pending_space = false;
  for (char32_t c : stem) {
    if (c == U'_') c = U' ';
    if (white_space(c)) {
      // The space is only marked as due and written before the next visible character, so "_a__b_"
      // gives "a b".
      pending_space = !title.empty();
      continue;
    }
    if (pending_space) title.push_back(U' ');
    pending_space = false;
    title.push_back(c);
  }
  return utf8_of(title);
}

}  // namespace melvark::song
