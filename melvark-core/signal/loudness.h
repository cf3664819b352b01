// Loudness after ITU-R BS.1770, true peak, levelling of finished sound for a file, and the
// stereo look-ahead limiter that levelling and the live player both run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace melvark {

// Keeps a stereo stream under a linear ceiling: the sound is delayed by `look` frames (5 ms) and
// the gain is lowered early enough that every frame leaves at or below the ceiling.
class Limiter {
 public:
  // The plain limiter, as levelling runs it.
  static Limiter with_ceiling(double sample_rate, float ceiling);
  // The live player's limiter (ceiling 0.891) with its slow leveller, which makes it recover at
  // 5 dB per second after sustained limiting.
  static Limiter live(double sample_rate);

  // Applies the input gain ramped from `start_gain` to `end_gain` across the block (the end
  // gain is reached at the first frame of the next block), then limits, in place. `right` must
  // be at least as long as `left`. Returns the smallest gain applied (1 for an empty block).
  // Allocates nothing; flush-to-zero and denormals-are-zero hold for the length of the call.
  float process(std::span<float> left, std::span<float> right, float start_gain, float end_gain);

  // Runs the limiter over a whole stereo sound and `look()` frames of silence after it, `chunk`
  // frames at a time at the steady input gain `gain`, and hands each chunk's smallest gain and its
  // output, delay taken off, to `each`: the output of frames [first, first + length) of the sound
  // (the delay's own silence is not handed on, and a channel shorter than the other is padded
  // with silence). Each chunk of the sound is read before its output is handed on, and the
  // output never lands past what has been read, so `each` may write it back in place.
  using ChunkOut = std::function<void(float smallest, std::size_t first,
                                      std::span<const float> left, std::span<const float> right)>;
  void run_over(std::span<const float> left, std::span<const float> right, std::size_t chunk,
                float gain, const ChunkOut& each);
  // `run_over` for a sound of `frames` frames that lies elsewhere: `fill` puts the frames from
  // `first` on into both spans, silence past a channel's end.
  using ChunkIn = std::function<void(std::size_t first, std::span<float> left,
                                     std::span<float> right)>;
  void run_from(std::size_t frames, const ChunkIn& fill, std::size_t chunk, float gain,
                const ChunkOut& each);

  // The delay in frames.
  std::size_t look() const { return look_; }
  float ceiling() const { return ceiling_; }

 private:
  Limiter(double sample_rate, float ceiling);

  std::size_t look_;
  std::vector<float> delay_;      // interleaved left, right; `look_` frames
  std::vector<float> gain_ring_;  // the gains chosen for the last `look_` frames
  double gain_sum_;
  std::size_t position_ = 0;
  std::size_t hold_ = 0;
  float ceiling_;
  float target_ = 1.0f;
  float release_coef_;
  float level_db_ = 0.0f;
  float level_coef_ = 0.0f;
  float level_step_db_ = 0.0f;
};

// The outcome of levelling to a loudness target.
struct Levelled {
  double before_lufs = 0;
  double after_lufs = 0;
  double true_peak_db = 0;
  double gain_db = 0;
  double limiter_depth_db = 0;  // the most the limiter took off, >= 0
  double limiter_share = 0;     // fraction of 256-frame chunks in which the limiter worked
  bool target_missed = false;   // the target lies beyond the gain cap

  std::string says() const;
};

// Stereo sound levelled where it lies (in a file, say), read and written back piece by piece.
// `read` puts the frames from `first` on into both spans (of one length), silence past a
// channel's end; `write` overwrites frames from `first` on, each span already cut to its
// channel's length.
struct SoundAt {
  std::size_t left_frames = 0;
  std::size_t right_frames = 0;
  std::function<void(std::size_t first, std::span<float> left, std::span<float> right)> read;
  std::function<void(std::size_t first, std::span<const float> left,
                     std::span<const float> right)>
      write;
};

namespace loudness {

// The loudness a sound can be brought to and measured at afterwards: what lies under the absolute
// gate (-70 LUFS) measures as silence, and with its peaks held under -1 dB no music gets much
// louder than 0 LUFS.
inline constexpr double kQuietestTargetLufs = -69.0;
inline constexpr double kLoudestTargetLufs = 0.0;
// The refusal of a target outside that range given to `option` ("--to"); none inside it.
std::optional<std::string> target_refusal(std::string_view option, double target_lufs);

// Integrated loudness in LUFS (K-weighting, 400 ms blocks on a 100 ms hop, absolute gate -70
// LUFS, relative gate -10 LU); minus infinity for silence or less than 400 ms.
double integrated(std::span<const float> left, std::span<const float> right, double sample_rate);

// `integrated` of sound handed in piece by piece (pieces of any length, both channels alike):
// it keeps the two K-weighting filters and one energy per 100 ms hop, never the samples, and
// gives exactly what `integrated` gives for the whole.
class Integrator {
 public:
  explicit Integrator(double sample_rate);
  void add(std::span<const float> left, std::span<const float> right);
  double lufs() const;

 private:
  struct Weighting;
  std::shared_ptr<Weighting> weighting_;  // both channels' filters
  std::size_t hop_ = 0;
  std::size_t in_hop_ = 0;  // samples of the current hop so far
  double sum_left_ = 0.0, sum_right_ = 0.0;
  std::array<double, 3> last_hops_{};  // the three hops before the current one
  std::size_t hops_ = 0;
  std::vector<double> block_power_;  // mean square of each 400 ms block
};

// The largest sample magnitude (a NaN is passed over): the first pass of a true-peak
// measurement of sound too long to hold.
float sample_peak(std::span<const float> x);

// `true_peak_db` of sound handed in piece by piece, given each channel's `sample_peak` over the
// whole from a first pass. It keeps 15 samples of each channel. The interpolation runs where the
// running peak is not already 1.5 times both neighbours, as in `true_peak_db`; since the right
// channel cannot start from the left one's final peak, a few more places may be interpolated, so
// the result differs only where `true_peak_db` passes over an intersample peak higher than any
// it found.
class TruePeak {
 public:
  TruePeak(float left_sample_peak, float right_sample_peak);
  void add(std::span<const float> left, std::span<const float> right);
  double db() const;

 private:
  struct Channel {
    float peak = 0.0f;
    std::vector<float> work;  // the last 15 samples, then the piece being scanned
    void add(std::span<const float> x);
  };
  Channel left_, right_;
};

// True peak in dB by 4-times oversampling; minus infinity for silence.
double true_peak_db(std::span<const float> left, std::span<const float> right);

// Per sample of the shorter channel, the sum of the squares of both K-weighted channels.
std::vector<double> k_weighted_power(std::span<const double> left, std::span<const double> right,
                                     double sample_rate);

// Levels the sound to `target_lufs` without letting its true peak pass `ceiling_db`, limiting at
// most about `limit_db` off the peaks. None (and the sound unchanged) when the loudness cannot be
// measured. The sound is levelled where it lies: each trial gain is measured as the limited sound
// streams past, and only the chosen one is written, so no second copy of the sound is held.
std::optional<Levelled> level_to_at_most(std::vector<float>& left, std::vector<float>& right,
                                         double sample_rate, double target_lufs,
                                         double ceiling_db, double limit_db);
// The same for sound that lies elsewhere, with the same result to the bit: it is read several
// times over, and written once.
std::optional<Levelled> level_to_at_most(const SoundAt& sound, double sample_rate,
                                         double target_lufs, double ceiling_db, double limit_db);
std::optional<Levelled> level_to(std::vector<float>& left, std::vector<float>& right,
                                 double sample_rate, double target_lufs, double ceiling_db);

// Fades out the end of sound that is still sounding where it was cut; true when it faded.
bool fade_out_if_sounding(std::span<float> left, std::span<float> right, double sample_rate,
                          double seconds);

}  // namespace loudness

// How a written audio file is levelled.
class FileLevel {
 public:
  enum class Kind : std::uint8_t { kLoudnessTarget, kPeak, kEngineLevel };

  static FileLevel loudness_target(double lufs) { return FileLevel(Kind::kLoudnessTarget, lufs); }
  static FileLevel peak() { return FileLevel(Kind::kPeak, 0); }
  static FileLevel engine_level() { return FileLevel(Kind::kEngineLevel, 0); }
  // The choice of that name in the list of choices, if any.
  static std::optional<FileLevel> from_name(std::string_view name);

  Kind kind() const { return kind_; }
  // The target of a loudness-target level (0 otherwise).
  double target_lufs() const { return target_lufs_; }

  // The name in the list of choices; "custom" for any other loudness target.
  std::string_view name() const;
  // Levels the sound and returns a one-line report.
  std::string apply(std::vector<float>& left, std::vector<float>& right, double sample_rate) const;

  friend bool operator==(const FileLevel&, const FileLevel&) = default;

 private:
  FileLevel(Kind kind, double target_lufs) : kind_(kind), target_lufs_(target_lufs) {}

  Kind kind_;
  double target_lufs_;
};

struct FileLevelChoice {
  FileLevel level;
  std::string_view name;
  std::string_view description;
};

// The file level choices in the order they are offered.
std::span<const FileLevelChoice> file_level_choices();

// How a written file ends; what that does to its length is up to the writer.
struct FileEnding {
  enum Kind : std::uint8_t { kFadeOut, kRingOut };
  Kind kind = kFadeOut;

  std::string_view name() const { return kind == kFadeOut ? "fade out" : "ring out"; }
  friend bool operator==(const FileEnding&, const FileEnding&) = default;
};

}  // namespace melvark
