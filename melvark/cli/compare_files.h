// The listening comparison before anything sounds: which files the command's paths stand for,
// how their names sort them into pieces and versions, the MIDI file beside a piece's renders,
// and the loading of one piece with its versions' loudness matched.
//
// Call order: collect(paths) -> group(files) -> add_midi_out(sets, ...) -> load(set, rate, match),
// once per piece as the listener moves to it. All of it runs on the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "melvark-core/result.h"
#include "melvark-core/stream/engine.h"
#include "melvark/cli/clips.h"

namespace melvark::compare {

struct Version {
  std::string label;  // what the screen shows
  std::string path;
  bool operator==(const Version&) const = default;
};

// One piece and its versions, in display order.
struct Set {
  std::string name;  // the key the file names share, or "files"
  std::vector<Version> versions;
  // Set only when the piece got a "MIDI out" version: then that version is the last one and
  // carries this same path.
  std::optional<std::string> midi;
};

// One piece, decoded and ready to play.
struct Loaded {
  std::vector<std::vector<float>> overviews;  // per version, kOverviewColumns levels
  std::unique_ptr<Engine> engine;             // a ClipEngine
  clips::ClipControl control;
  std::vector<double> gains_db;  // per version, the level change matching applied
};

// Columns of a version's level overview along the piece.
inline constexpr std::size_t kOverviewColumns = 600;
// Versions are matched to this A-weighted level before the common peak scaling.
inline constexpr double kMatchTargetDb = -26.0;
// A matching gain is never above this: a near-silent or noise-only version would otherwise get
// a huge gain whose peaks push every real version far down in the common peak scaling.
inline constexpr double kMaxMatchGainDb = 40.0;
// The loudest peak among the matched versions: -1 dBFS.
inline constexpr double kMatchedPeak = 0.8912509381337456;
// The player's volume while comparing. The live chain plays a volume of 0 dB at +6 dB into its
// limiter (ceiling 0.891); the versions are already at their level (matched, or as in the
// files), so the volume takes that gain back and the matched peak stays at the ceiling: the
// limiter never changes the differences being compared.
inline constexpr float kCompareVolumeDb = -6.0f - 0.0025f;

// ---- File names ---------------------------------------------------------------------------------

// The last component of a path, its extension (the text after the last "."; none for names
// without a "." past their first character, and for ".."), and its stem (the name less the
// extension and its dot) as text, invalid UTF-8 replaced by U+FFFD.
std::optional<std::string> extension_of(std::string_view path);
std::string stem_of(std::string_view path);

// A folder entry that is a regular file (links followed) with one of these extensions, any
// ASCII case.
bool is_audio_file(const std::string& path);  // wav, flac
bool is_midi_file(const std::string& path);   // mid, midi

// The stem split at "_" into words: with at least three words, the first word that is all ASCII
// digits among the second to the last but one is the number; the words before it are the piece
// key and "{number} {the words after it}" the version label. None when the name does not fit.
struct NameSplit {
  std::string key;
  std::string label;
  bool operator==(const NameSplit&) const = default;
};
std::optional<NameSplit> split_name(std::string_view path);

// ---- Pieces -------------------------------------------------------------------------------------

// Folders contribute their audio files sorted by path, named files are taken whatever their
// extension. Errors: "{}: {}" (a folder that cannot be listed), "{}: not found", "give at least
// two audio files (or a folder holding them)".
Result<std::vector<std::string>> collect(const std::vector<std::string>& paths);

// Pieces by the name split, in the order their keys first appear, versions in file order. When
// any file does not fit or any piece would have fewer than two versions, one piece "files" holds
// every file labelled by its stem.
std::vector<Set> group(const std::vector<std::string>& files);

// The MIDI file in the folder of the piece's first version: the one whose stem is the piece's
// name (ASCII case ignored), else the only MIDI file there when the piece is alone in that folder
// (`alone_in_folder`: no other piece's first version lies there), else none.
std::optional<std::string> find_midi(const Set& set, bool alone_in_folder = true);

// Gives every piece with a MIDI file (find_midi, each piece told whether another piece shares its
// folder) a last version "{n} MIDI out" when one of `port_names`
// contains `midi_out` (both lower-cased). The status text to start the screen with: empty, or
// why no piece got one although some have a MIDI file.
std::string add_midi_out(std::vector<Set>& sets, std::string_view midi_out,
                         const std::vector<std::string>& port_names);

// ---- Loading ------------------------------------------------------------------------------------

// Decodes the piece's audio versions at `rate` and, with `match`, brings each to the same
// A-weighted level (each gain at most kMaxMatchGainDb), then scales all alike so that the
// loudest peak is kMatchedPeak. A "MIDI out" version gets a silent clip. The first file that
// cannot be read ends the load with its reader's text; "{name}: an audio file is empty" when a
// version has no frames.
Result<Loaded> load(const Set& set, double rate, bool match);

// "{minutes}:{seconds:04.1}" of a frame count at `rate`, as in "1:04.2".
std::string clock_text(uint64_t frames, double rate);

}  // namespace melvark::compare
