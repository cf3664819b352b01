// The video maker: one song video from a job, start to finish. Reads the song, checks that this
// system can encode, prepares the videos folder and sweeps our stale part files, builds the frame
// painter (with the background picture), checks the free space, picks a free file name, renders
// the sound, encodes (hardware first when allowed, one software retry), moves the MP4 index to
// the front and renames the result into place. Progress and cancel go through the shared
// `VideoProgress`; the outcome is a `Made` or one English message for the user.
//
// Call flow of make::make:
//   read MIDI -> song::Song::read -> notes? -> encoders_present -> folder -> sweep_part_files
//   -> Painter::make (backdrop::cover) -> length -> free space -> unused name -> NAME.mp4.part
//   -> on the sound's thread: make::sound -> trial codings (sound_as_decoded) -> SoundHandOff
//      and at the same time: encode_retrying (pictures set aside in NAME.mp4.part2 until the
//      sound comes) -> join -> mp4::index_first into NAME.mp4.part2 -> NAME.mp4
//
// Files: only the two part files of the video and the final file are ever written. Whatever the
// outcome, neither part file is left behind (an ending signal removes them too, and the part
// files of a run killed outright go with the next run's sweep); an existing file is never
// replaced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "melvark-core/result.h"
#include "melvark/video/backdrop.h"
#include "melvark/video/painter.h"
#include "melvark/video/video_sound.h"

namespace melvark {

// Everything one video needs; the maker owns it for the whole run.
struct Job {
  // When set and hardware is allowed, the hardware attempt stops at this frame, as if the
  // hardware had failed: the way to try the software retry on purpose. Unset in real use.
  std::optional<uint64_t> test_frame;
  std::filesystem::path midi_path;
  std::filesystem::path videos_folder;
  // The player's velocity curve; whether it shapes the video is the sound's decision.
  std::optional<VelocityCurve> velocity_curve;
  SoundFactory sound_factory;  // called once, with 48000
  Look look;                   // the maker reads its title (file name) and card (length)
  // The look's picture already read and decoded (the console's, after taking its colour from
  // it), so that it is not decoded again; none: the painter reads the picture's file.
  std::shared_ptr<const backdrop::Source> picture;
  bool hardware_allowed = true;
  // Fails the encoder check as if no encoder were there (tests of that message).
  bool no_encoder_test = false;
  int encoder_threads = 0;  // 0 lets the encoder choose
};

// A finished video.
struct Made {
  std::filesystem::path path;  // the final MP4 file
  std::string level_report;    // the sound's loudness line
  double length_s = 0;         // the song's end and the tail
  double seconds_taken = 0;    // wall time of make::make
  bool software = false;       // the hardware attempt failed and the software encoder made it
};

// Owns the path of one part file and deletes it when let go, ignoring errors. While it lives,
// an ending signal (SIGINT, SIGTERM, SIGHUP) deletes the file too before the process ends.
class Unfinished {
 public:
  explicit Unfinished(std::filesystem::path path);
  ~Unfinished();
  Unfinished(const Unfinished&) = delete;
  Unfinished& operator=(const Unfinished&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

namespace make {

inline constexpr std::string_view kNoNotesText =
    "This MIDI file has no notes, so there's nothing to make a video of.";

// Bytes a video of `length_s` seconds needs free while it is made: its pictures (30 a second)
// and its sound at the encoders' average rates, 1.2 times over for an encoder that overshoots,
// twice (the part file and its copy with the index in front), plus 1,000,000 for the boxes.
uint64_t space_needed(double length_s);

// The bytes free for this user on the volume holding `path`; none when that cannot be asked.
std::optional<uint64_t> free_space(const std::filesystem::path& path);

// The longest title part of a video's file name, in bytes. A file name holds at most 255 bytes;
// the date, a number, ".mp4" and the part file's ".part2" take up to 45 more.
inline constexpr std::size_t kTitleNameBytes = 200;

// The title as a file name: spaces become "_", Unicode letters and digits, "-" and "_" stay,
// everything else goes, and the characters past kTitleNameBytes bytes; nothing left gives
// "video".
std::string clean_title(std::string_view title);

// The first free name of "{clean title}_{YYYY-MM-DD}.mp4", then "..._2.mp4", "..._3.mp4" ...
// inside `folder`, with `date` (the local date when not given) as "YYYY-MM-DD". A name is taken
// when anything is there, or when its part files are (another run is making it).
std::filesystem::path unused(const std::filesystem::path& folder, std::string_view title,
                             std::optional<std::string> date = std::nullopt);

// None when `path` names an existing local MIDI file (".mid" or ".midi" in any case), else the
// console tool's refusal naming it, with `product` as the program that cannot open it.
std::optional<std::string> midi_refused(const std::string& path, std::string_view product);

// Makes the video; blocks until it is done, failed or cancelled.
Result<Made> make(Job job, VideoProgress& progress);

}  // namespace make
}  // namespace melvark
