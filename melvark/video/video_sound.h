// A song video's sound: the instrument's own performance of the MIDI file, rendered offline at
// 48 kHz, fitted to the video's exact length, faded at the end, levelled to -14 LUFS (true peak
// held to kCeilingDb) and turned into dithered 16-bit stereo for the AAC encoder. Also the
// progress record that the sound and the encoder share with whoever shows the video's progress.
//
// Memory: the sound is held once, as two 32-bit float channels of exactly the video's length
// (about 23 MB a minute). The render's blocks go straight into them (no 64-bit copy), and the
// 16-bit values are made slice by slice as the AAC encoder takes them (no 16-bit copy); the dither
// runs in the same order either way, so the values are the ones a whole 16-bit copy would hold.
// The video keeps only the coded sound (about 1.4 MB a minute): the channels go once it is coded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "melvark-core/signal/loudness.h"
#include "melvark-core/result.h"
#include "melvark-core/stream/engine.h"
#include "melvark/video_progress.h"

namespace melvark {

// Makes the video's engine once, for the sample rate given, or says why it cannot; the engine
// comes with the threads it is to render on.
using SoundFactory = std::function<Result<std::unique_ptr<Engine>>(double sample_rate)>;

// The player's velocity curve as the video reads it (the live layer's curve, handed down as its
// ends and its shape).
struct VelocityCurve {
  uint8_t softest = 1;
  uint8_t loudest = 127;
  bool all_sources = false;             // only a curve meant for every source shapes a video
  std::function<double(double)> curve;  // 0..1 to 0..1; none is the straight line
};

// Levelled stereo that gives out dithered 16-bit values in order, left before right. Triangular
// dither from one xorshift32 generator seeded with 625341585 carried across the whole sound, so
// the same sound always gives the same values.
class DitheredStereo {
 public:
  static constexpr uint32_t kSeed = 625341585u;

  DitheredStereo() = default;
  // Both channels are cut to the shorter one's length.
  DitheredStereo(std::vector<float> left, std::vector<float> right);

  std::size_t frames() const { return left_.size(); }
  std::size_t values() const { return 2 * left_.size(); }
  std::size_t taken() const { return 2 * next_; }  // values given out so far

  // Fills `out` (an even number of values) with the next stereo frames; returns how many values
  // were written, fewer at the end of the sound.
  std::size_t take(std::span<int16_t> out);
  // Back to the first value, the dither restarted: the same values again.
  void rewind() {
    next_ = 0;
    state_ = kSeed;
  }

  // Multiplies every sample by `gain`.
  void scale(float gain);

  const std::vector<float>& left() const { return left_; }
  const std::vector<float>& right() const { return right_; }

 private:
  int16_t quantise(float value);

  std::vector<float> left_, right_;
  std::size_t next_ = 0;  // the next frame to give out
  uint32_t state_ = kSeed;
};

struct VideoSound {
  DitheredStereo pcm;
  std::string level_report;  // the loudness step's one line, as levelled before encoding
  // The levelling's figures (none for silence): the maker restates them with the true peak of
  // the sound as a player decodes it.
  std::optional<Levelled> levelled;
};

namespace make {

inline constexpr uint32_t kSoundRate = 48000;
inline constexpr double kRenderMarginS = 0.1;      // rendered past the video's end, then cut
inline constexpr std::size_t kFadeFrames = 57600;  // 1.2 s: the end never stops abruptly
inline constexpr double kTargetLufs = -14.0;
// The true peak the video's sound keeps as a player decodes it. The sound is levelled to it;
// AAC rebuilds a waveform whose peaks may pass the original's, most on loud attacks, so the
// maker then lowers the sound by what a trial encoding shows it needs.
inline constexpr double kCeilingDb = -1.0;
// The most the limiter may take off the peaks, as for the console's levelled files.
inline constexpr double kLimitDb = 12.0;

// round(length_s x 48000), halves away from zero; 0 for a negative or not-a-number length.
std::size_t sound_frames(double length_s);

// The video's sound: reads the MIDI bytes (the reader's message on failure, and the factory is
// then never called), shapes the velocities by `curve` when it is meant for every source, makes
// the engine with `factory` at 48 kHz (its message on failure), renders with progress 0 to 250
// permille and cancel, then fits, fades, levels and readies the dither. Touches no file.
Result<VideoSound> sound(std::span<const uint8_t> midi_bytes, SoundFactory factory,
                         const std::optional<VelocityCurve>& curve, double length_s,
                         VideoProgress& progress);

// The velocity a curve gives a note-on of velocity `v` (1..127); 0 stays 0.
uint8_t shaped_velocity(const VelocityCurve& curve, uint8_t v);

}  // namespace make
}  // namespace melvark
