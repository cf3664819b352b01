// melvark-core/render/: rendering a whole piece: what every offline render shares (render), the
// whole-piece renderer (batch), what each quality level lets the piano make (quality) and the
// lists of choices a sound is set with (selections). It may use the note model, signal/,
// formats/, base/, platform/ and the root records; only stream/ is above it.
//
// What every offline render shares: the quality level, the finished render, and its last step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace melvark {

namespace platform {
class SpilledSound;
}

enum class QualityLevel : uint8_t { Draft = 0, Regular = 1, Final = 2 };

// "Draft", "Regular", "Final": the form written into cache keys.
std::string_view quality_text(QualityLevel q);

struct Rendered {
  std::vector<float> left;
  std::vector<float> right;
  uint64_t notes = 0;
  uint64_t oscillators = 0;
  double duration_seconds = 0;
  double peak_dbfs = 0;  // minus infinity for silence
  uint32_t sample_rate = 0;
};

namespace render {

// `finish` for sound that arrives piece by piece: each piece is made 32-bit at once and only the
// 32-bit channels are kept, so a render never holds its sound twice over. Room for `most_frames`
// is taken up front (a std::bad_alloc from the constructor means the render cannot be held), so
// growing never copies what is already there. The result is what `finish` gives for the whole.
class Finisher {
 public:
  Finisher(double gain, uint32_t sample_rate, std::size_t most_frames);
  // The 32-bit frames go to `into` as they come, and the finished render's channels stay empty:
  // its sound is what `into` holds, cut to the finished length. Nothing of the piece's length is
  // held in memory. When the disk has no more room, the frames come back into memory (room for
  // `most_frames` then taken as above, std::bad_alloc when it cannot be had) and `into` is
  // abandoned; any other failure of the file is left in `into`.
  Finisher(double gain, uint32_t sample_rate, std::size_t most_frames,
           platform::SpilledSound& into);

  // Both channels alike; frames past `most_frames` are passed over.
  void add(std::span<const double> left, std::span<const double> right);
  void add(std::span<const float> left, std::span<const float> right);
  std::size_t frames() const { return frames_; }

  Rendered finish(double shortest_s, uint64_t notes, uint64_t oscillators) &&;

 private:
  template <typename T>
  void add_frames(std::span<const T> left, std::span<const T> right);
  void take_back();

  double gain_;
  std::size_t most_;
  std::size_t frames_ = 0;
  std::size_t loud_end_ = 0;  // one past the last frame above -90 dBFS
  Rendered r_;
  platform::SpilledSound* into_ = nullptr;
  std::vector<float> left32_, right32_;  // a piece on its way to `into_`
  bool stuck_ = false;                   // the frames could not be taken back from `into_`
  float peak_ = 0.0f;                    // of every frame so far
  float loud_peak_ = 0.0f;               // of the frames before `loud_end_`
};

// Cuts the tail at or below -90 dBFS (never below `shortest_s`), applies the gain, converts to
// 32-bit float and measures the peak. Both channels hold at least `frames` frames.
Rendered finish(std::vector<double> left, std::vector<double> right, double gain,
                double shortest_s, std::size_t frames, uint64_t notes, uint64_t oscillators,
                uint32_t sample_rate);

}  // namespace render
}  // namespace melvark
