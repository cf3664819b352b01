// A MIDI file's notes as a song video draws them: one bar per note with its start and end in
// seconds, every channel and every key kept, controllers dropped. The instrument's own reading
// (midi::parse) serves the video's sound; this one serves its pictures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "melvark-core/result.h"

namespace melvark::song {

struct Note {
  double start_s = 0.0;
  double end_s = 0.0;         // never before start_s; equal for a note released on its own tick
  std::uint8_t key = 0;       // 0..127, not limited to the piano's keys
  std::uint8_t channel = 0;   // 0..15
  std::uint8_t velocity = 1;  // 1..127

  friend bool operator==(const Note&, const Note&) = default;
};

struct Song {
  // Sorted by start time; notes that start together keep the order of their note-ons in the
  // merged event stream (track order, then file order).
  std::vector<Note> notes;
  // Time of the last event of any kind (note off, controller, end of track); 0 without events.
  double end_s = 0.0;
  // Some note lies on channel 10, 11 or 12 (counted from 0): the painter colours by hand.
  bool hand_colours = false;
  // Every video shows the 88 keys A0..C8, whatever the notes use.
  std::uint8_t lowest_key = 21;
  std::uint8_t highest_key = 108;

  // Reads the whole content of a MIDI file. Fails with "This isn't a MIDI file that can be read
  // ({})." (the reader's description of the fault) or, for SMPTE timing, "This MIDI file counts
  // its time in film frames (SMPTE), which Make video doesn't read." A file without notes is a
  // song without notes.
  static Result<Song> read(std::span<const std::uint8_t> bytes);
};

// The default video title of a MIDI file: its name without the last extension, invalid UTF-8
// replaced by U+FFFD, underscores as spaces, white space collapsed ("my__first_song.mid" gives
// "my first song"). Empty for a path without a file name.
std::string title_of(const std::filesystem::path& path);

}  // namespace melvark::song
