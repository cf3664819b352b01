// The console tool's `render` command: one MIDI file to one FLAC or WAV file with the
// instrument's sound, its loudness treated and reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "melvark-core/result.h"
#include "melvark-core/stream/engine.h"
#include "melvark/sound.h"

namespace CLI {
class App;
}

namespace melvark {

struct RenderArgs {
  std::string input;
  std::string output;  // ".flac" in any case writes FLAC, anything else WAV
  SoundArgs sound;
  bool legacy = false;
  std::size_t threads = kOfflineThreads;
  uint32_t rate = 48000;
  Format format = Format::F32;
  std::optional<uint8_t> channel;  // 1..16
  std::optional<float> band_level_db;
  double max_tail = 15;             // seconds
  std::optional<double> normalize;  // dBFS
  std::optional<double> loudness;   // LUFS
  std::optional<std::string> report;
  std::optional<std::string> load_report;

  // Declares the options on the `render` subcommand, the sound options after --output.
  static void augment_args(CLI::App& command);
  static Result<RenderArgs> from_arg_matches_mut(const CLI::App& command);
};

// A failed render: exit code 1 when it could not be set up, 2 when an output could not be
// written.
struct RenderFailure {
  uint8_t exit_code = 1;
  std::string message;
};

// Warnings, the levelling line and (with --verbose) the summary go to `err`.
std::optional<RenderFailure> render_with(RenderArgs args, std::ostream& err);

}  // namespace melvark
