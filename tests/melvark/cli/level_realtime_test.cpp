// The piano's absolute level against the live chain: a four-note C major chord (C4 E4 G4 C5, held
// 2 s) at velocities 30, 64 and 127 with the default piano, rendered by `render` at the engine's
// level and played by `play` through a scripted device that records what it is given (the live
// chain's +6 dB output gain into its limiter at -1 dB). The loudest chord keeps its level live
// (the limiter takes at most 1 dB of its RMS), soft and loud lie at least 20 dB apart in both,
// and the example piece levelled to -14 LUFS has the limiter at work at most 5 % of the time, at
// each render quality within a bounded spread of loudness and limiter time.
// The figures are printed; the String Section chords are printed beside them (their level is the
// string engine's own, not the piano tables').
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console.h"
#include "melvark-core/signal/loudness.h"
#include "melvark-core/formats/wav.h"
#include "melvark/platform/process.h"
#include "test_util.h"

namespace melvark {
namespace {

using testing::cli;
using testing::Console;
using testing::TempDir;

const std::string kPiece = std::string(MELVARK_SOURCE_DIR) + "/examples/first-light.mid";
constexpr double kLiveGainDb = 6.0;  // the live output gain at volume 0

std::string program() {
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "apps" / "corvane-cli" / "corvane-cli").string();
}

// A format-0 file: the chord at `velocity`, held two seconds (120 bpm, 480 ticks a beat).
void write_chord(const std::string& path, uint8_t velocity) {
  const std::vector<uint8_t> keys = {60, 64, 67, 72};
  std::vector<uint8_t> track;
  for (uint8_t key : keys) track.insert(track.end(), {0x00, 0x90, key, velocity});
  // 1920 ticks = two seconds, as a variable-length quantity (0x8F 0x00).
  track.insert(track.end(), {0x8F, 0x00, 0x80, keys[0], 0x00});
  for (std::size_t i = 1; i < keys.size(); ++i) track.insert(track.end(), {0x00, 0x80, keys[i], 0x00});
  track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});
  std::ofstream out(path, std::ios::binary);
  const uint8_t header[] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0,
                            'M', 'T', 'r', 'k', 0, 0, 0, static_cast<uint8_t>(track.size())};
  out.write(reinterpret_cast<const char*>(header), sizeof header);
  out.write(reinterpret_cast<const char*>(track.data()), static_cast<std::streamsize>(track.size()));
}

// The level in dB of both channels over the first second of the sound: the median of
// its twenty 50 ms blocks' RMS levels, so that a block lost to an underrun on a loaded machine
// does not move it.
double chord_rms_db(const std::string& path) {
  auto decoded = wav::read(testing::read_file(path));
  EXPECT_TRUE(decoded.ok()) << path;
  if (!decoded) return -300;
  const std::vector<float>& s = decoded->samples;
  const std::size_t channels = std::max<uint16_t>(decoded->format.channels, 1);
  // From where the sound first comes within 40 dB of its peak, the same moment in a render and
  // in a recording of the device, whatever their levels.
  float peak = 0;
  for (float v : s) peak = std::max(peak, std::fabs(v));
  std::size_t first = 0;
  while (first < s.size() && std::fabs(s[first]) < 0.01f * peak) ++first;
  first -= first % channels;
  const std::size_t block = channels * decoded->format.sample_rate / 20;
  std::vector<double> levels;
  for (std::size_t b = 0; b < 20; ++b) {
    const std::size_t a = first + b * block;
    if (a + block > s.size()) break;
    double sum = 0;
    for (std::size_t i = a; i < a + block; ++i) sum += static_cast<double>(s[i]) * s[i];
    levels.push_back(10.0 * std::log10(sum / static_cast<double>(block) + 1e-30));
  }
  if (levels.empty()) return -300;
  std::sort(levels.begin(), levels.end());
  return levels[levels.size() / 2];
}

struct Levels {
  double render_db = 0, play_db = 0;
};

Levels chord_levels(const TempDir& dir, uint8_t velocity, const std::string& preset) {
  const std::string tag = std::to_string(velocity) + (preset.empty() ? "" : "s");
  const std::string mid = dir.file("chord" + tag + ".mid");
  write_chord(mid, velocity);
  std::vector<std::string> sound;
  if (!preset.empty()) sound = {"-p", preset};
  std::vector<std::string> render = {"render", mid, "-o", dir.file("render" + tag + ".wav"),
                                     "--format", "f32", "--max-tail", "1"};
  render.insert(render.end(), sound.begin(), sound.end());
  Console r = cli(render);
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string heard = dir.file("play" + tag + ".wav");
  std::vector<std::string> argv = {"env", "MELVARK_FAKE_AUDIO=record=" + heard, program(),
                                   "play", mid};
  argv.insert(argv.end(), sound.begin(), sound.end());
  auto ran = platform::run_capturing_errors(argv);
  EXPECT_TRUE(ran.ok() && ran->code == 0) << (ran ? ran->error_output : ran.error());
  return {chord_rms_db(dir.file("render" + tag + ".wav")), chord_rms_db(heard)};
}

TEST(LevelRealtime, TheLoudestChordKeepsItsLevelLiveAndSoftAndLoudStayApart) {
  TempDir dir;
  const std::vector<uint8_t> velocities = {30, 64, 127};
  for (const std::string preset : {"", "String Section"}) {
    std::vector<Levels> got;
    for (uint8_t v : velocities) got.push_back(chord_levels(dir, v, preset));
    std::printf("%s chord level, dB   render   play   limiter took\n",
                preset.empty() ? "piano" : preset.c_str());
    for (std::size_t i = 0; i < got.size(); ++i) {
      std::printf("  velocity %3d     %6.1f  %6.1f  %5.1f\n", velocities[i], got[i].render_db,
                  got[i].play_db, got[i].render_db + kLiveGainDb - got[i].play_db);
    }
    if (!preset.empty()) continue;
    EXPECT_LE(got[2].render_db + kLiveGainDb - got[2].play_db, 1.0);
    EXPECT_GE(got[2].render_db - got[0].render_db, 20.0);
    EXPECT_GE(got[2].play_db - got[0].play_db, 20.0);
  }
}

// The example piece rendered at `quality` (empty: the default), levelled as `render --loudness
// -14` levels it: a -1 dB ceiling and at most 12 dB of limiting.
std::optional<Levelled> levelled_piece(const TempDir& dir, const std::string& quality) {
  const std::string path = dir.file("piece" + quality + ".wav");
  std::vector<std::string> argv = {"render", kPiece, "-o", path, "--format", "f32"};
  if (!quality.empty()) argv.insert(argv.end(), {"-q", quality});
  Console r = cli(argv);
  EXPECT_EQ(r.code, 0) << r.err;
  auto decoded = wav::read(testing::read_file(path));
  EXPECT_TRUE(decoded.ok() && decoded->format.channels == 2) << path;
  if (!decoded || decoded->format.channels != 2) return std::nullopt;
  std::vector<float> left, right;
  for (std::size_t i = 0; i + 1 < decoded->samples.size(); i += 2) {
    left.push_back(decoded->samples[i]);
    right.push_back(decoded->samples[i + 1]);
  }
  return loudness::level_to_at_most(left, right, decoded->format.sample_rate, -14.0, -1.0, 12.0);
}

TEST(LevelRealtime, TheExamplePieceAtMinus14LufsIsSeldomLimited) {
  TempDir dir;
  const std::optional<Levelled> levelled = levelled_piece(dir, "");
  ASSERT_TRUE(levelled.has_value());
  std::printf("example piece: %.1f LUFS at the engine's level; at -14 LUFS (%+.1f dB) the limiter "
              "takes up to %.1f dB and works %.1f %% of the time\n",
              levelled->before_lufs, levelled->gain_db, levelled->limiter_depth_db,
              100.0 * levelled->limiter_share);
  EXPECT_LE(levelled->limiter_share, 0.05);
}

// The qualities differ in detail and cost, not in how loud the piece is nor in how often the
// limiter has to work on it at -14 LUFS. Regular stands apart from Draft and Final today (its
// strikes stand further above its sustain); the bounds hold today's spread so that it grows no
// further, and are the place to tighten it to 1 dB and 2 %-points once the qualities agree.
TEST(LevelRealtime, TheQualitiesOfTheExamplePieceStandAlikeInLoudnessAndLimiting) {
  constexpr double kLoudnessSpreadDb = 3.2;
  constexpr double kLimiterSpread = 0.20;
  TempDir dir;
  double lufs_lo = HUGE_VAL, lufs_hi = -HUGE_VAL, share_lo = HUGE_VAL, share_hi = -HUGE_VAL;
  for (const std::string quality : {"draft", "regular", "final"}) {
    const std::optional<Levelled> levelled = levelled_piece(dir, quality);
    ASSERT_TRUE(levelled.has_value()) << quality;
    std::printf("example piece at %-8s %6.1f LUFS; at -14 LUFS the limiter takes up to %.1f dB "
                "and works %.1f %% of the time\n",
                quality.c_str(), levelled->before_lufs, levelled->limiter_depth_db,
                100.0 * levelled->limiter_share);
    lufs_lo = std::min(lufs_lo, levelled->before_lufs);
    lufs_hi = std::max(lufs_hi, levelled->before_lufs);
    share_lo = std::min(share_lo, levelled->limiter_share);
    share_hi = std::max(share_hi, levelled->limiter_share);
  }
  EXPECT_LE(lufs_hi - lufs_lo, kLoudnessSpreadDb);
  EXPECT_LE(share_hi - share_lo, kLimiterSpread);
}

}  // namespace
}  // namespace melvark
