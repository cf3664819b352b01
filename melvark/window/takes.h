// Recorded takes on their way to disk: the take as the window collects it from the player, its
// trimming, its file names and its writing as a FLAC file with a MIDI file beside it. Nothing
// here knows the App; `save_take` runs on a save thread of its own, or on the window thread
// while the window closes.
//
// Call flow of one take:
//   RecordedTake::audio.append / events.push_back   per message of the player's record channel
//   save_take(take, drop, rate, folder, level)      on a save thread; the take is moved there
//     trim_take                                     the kept frames as left and right, the MIDI
//                                                   events before the cut, the note count
//     fade, level                                   in place, on the one copy of the sound
//     reserve_take_name                             the name taken atomically on disk
//     write_flac, then the MIDI file
//
// Memory: an hour of stereo at 48 kHz is 1.4 GB of floats. The audio is held in fixed chunks
// (growing never copies what is there) and split into left and right chunk by chunk, each chunk
// freed once read, so saving never holds the sound twice; the FLAC writer then encodes straight
// to disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "melvark-core/signal/loudness.h"
#include "melvark-core/formats/midi.h"
#include "melvark-core/result.h"

namespace melvark::live {

// Interleaved stereo audio held in fixed chunks.
class TakeAudio {
 public:
  // 65536 frames a chunk: 1.4 s at 48 kHz, few enough chunks for an hour (2637) and little waste.
  static constexpr std::size_t kChunkFloats = std::size_t{1} << 17;

  void append(std::span<const float> interleaved);
  uint64_t floats() const { return floats_; }
  uint64_t frames() const { return floats_ / 2; }
  // The first `frames` frames (at most those held) as left and right; every chunk is freed as
  // soon as it has been read, and the audio is empty afterwards.
  std::pair<std::vector<float>, std::vector<float>> split(uint64_t frames);

 private:
  std::vector<std::vector<float>> chunks_;
  uint64_t floats_ = 0;
};

// One event of a recorded take: its frame counted from the take's first sample.
struct TakeEvent {
  uint64_t frame = 0;
  uint8_t channel = 0;
  EventKind kind;
};

// A recorded take as collected: the first second is the pre-roll before the first note.
struct RecordedTake {
  TakeAudio audio;
  std::vector<TakeEvent> events;
};

// What is written of a take once its end is dropped.
struct TrimmedTake {
  uint64_t kept = 0;  // frames
  std::vector<float> left;
  std::vector<float> right;
  std::vector<TimedEvent> midi;  // the events before the cut, in seconds
  uint64_t notes = 0;            // every note on of the take, the dropped end included
};

// Keeps all but the last `drop` frames (none when more are dropped than there are).
TrimmedTake trim_take(RecordedTake take, uint64_t drop, double rate);

// "{:04}-{:02}-{:02}_{:02}{:02}{:02}_{}_notes" of the local time of `at` and the note count.
std::string take_base_name(std::chrono::system_clock::time_point at, uint64_t notes);

// True when neither the FLAC path nor the same path ending in ".mid" exists.
bool unused(const std::filesystem::path& flac);

// "{base}.flac", else "{base}_{k}.flac" for k = 2, 3, ...: the first name whose FLAC file and
// MIDI sibling this call could both create empty (O_CREAT|O_EXCL), so takes saved at the same
// moment by other threads or programs never get the same name. The two empty files stand until
// the writer replaces them. Errors are the system's text.
Result<std::filesystem::path> reserve_take_name(const std::filesystem::path& folder, const std::string& base);

// Writes the take as a 24-bit stereo FLAC file and a format-0 MIDI file beside it and gives the
// message for the user, or an error text: "the recordings folder could not be made: {}", the
// FLAC writer's text (nothing written), "its MIDI file could not be written: {}" (the FLAC file
// stays). `at` names the files.
Result<std::string> save_take(RecordedTake take, uint64_t drop, double rate, const std::filesystem::path& folder,
                              const FileLevel& level,
                              std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

// "{} note{}, {:.1} s" of a keyboard take: the note count and its length.
std::string take_summary(std::size_t notes, double length_s);

}  // namespace melvark::live
