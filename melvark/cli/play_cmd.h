// The console tool's `play` command: one engine played live through the shared output, the
// sound card alone or nothing, fed at once from a MIDI file (streamed as if it arrived live), a
// MIDI input port and, once it is part of this build, the OSC link.
//
// A run, in call order:
//   --list                      the MIDI inputs on standard output; nothing is opened
//   rate, sound, engine         for the chosen output mode
//   Player::start, volume       then the ready line
//   connect_midi                with --midi-in: kept until the end
//   OSC link                    with --osc-in: kept until the end
//   play_file                   with FILE: the file streams on a thread of its own
//   status loop                 a status line on standard error once a second, until the
//                               duration is played, the file has played out and died away, or
//                               Ctrl+C
//   close                       the closing line; the file, the MIDI input and the player are
//                               released in reverse order (on a failure as well)
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "melvark-core/result.h"
#include "melvark/live/device.h"
#include "melvark/live/osc_replies.h"
#include "melvark/live/player_state.h"
#include "melvark/sound.h"

namespace CLI {
class App;
}

namespace melvark {

struct PlayArgs {
  std::optional<std::string> file;     // MIDI file to stream
  std::optional<std::string> midi_in;  // part of an input port's name, any case
  std::optional<uint16_t> osc_in;      // UDP port on this machine
  bool list = false;
  double delay_s = 0.02;  // the player's output delay
  std::optional<double> duration_s;
  float volume_db = 0;
  bool silent = false;
  bool exclusive = false;
  SoundArgs sound;

  // Declares the nine options on the `play` subcommand, then the sound options.
  static void augment_args(CLI::App& command);
  static Result<PlayArgs> from_arg_matches_mut(const CLI::App& command);
};

// Silent when --silent is given (it wins over --exclusive), else exclusive, else shared.
OutputMode play_mode(const PlayArgs& args);

// --duration as frames at `rate`, truncated toward zero; a negative or not-a-number product is
// 0, one of 2^64 or more the largest count.
uint64_t duration_frames(double duration_s, double rate);

// Decides at each status tick whether the run is over: the duration has been played, or (with
// a file) the file has been sent, the output is past its last event plus the player's delay,
// and the output has had no voices and no sample of 1e-5 or more for more than 2 s of ticks.
class StopRule {
 public:
  static constexpr float kQuietPeak = 1e-5f;

  // `limit` from `duration_frames`; `music_end` the sample time of the file's last event plus
  // the player's delay (none without a file: then only the duration ends a run).
  StopRule(std::optional<uint64_t> limit, std::optional<uint64_t> music_end)
      : limit_(limit), music_end_(music_end) {}

  // `frames`: the output's frames so far; `file_done`: the file's last event has been sent.
  // Takes the peaks out of `stats` only when the file has played out.
  bool stops(uint64_t frames, bool file_done, Stats& stats, SteadyTime now);

 private:
  std::optional<uint64_t> limit_;
  std::optional<uint64_t> music_end_;
  std::optional<SteadyTime> quiet_since_;
};

// Runs the command on the calling thread: the port list on `out`; the ready, listening, status
// and closing lines on `err`. Ctrl+C while it plays ends the run as a success (the status line
// is ended, nothing more is printed). A failure is returned, not printed.
// `pictures` answers the OSC link's picture-colour requests (none: each is answered "failed").
Status play_live(PlayArgs args, std::ostream& out, std::ostream& err,
                 std::shared_ptr<PictureReader> pictures = nullptr);

}  // namespace melvark
