// The room stage: convolves a stereo stream with the room's responses and mixes the result into
// it in place, block by block or piece by piece, and knows when its tail has rung out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "melvark-core/signal/fft.h"
#include "melvark-core/stream/conv.h"

namespace melvark {

class Params;

class Room {
 public:
  static constexpr std::size_t kBlockFrames = 1024;
  // Output below this magnitude (about -110 dBFS) counts as quiet.
  static constexpr float kQuietLevel = 3.16e-6f;

  // None when the reverb is off. May take long when the responses have to be generated, so
  // engines build rooms away from the sound thread.
  static std::optional<Room> from_params(const Params& params, double sample_rate, uint64_t seed);

  // Adds the room to `left` and `right` in place. Without `piece` one whole block of 1024 frames
  // (both buffers must hold that many); with it every frame of `left`, in chunks of at most 1024
  // (`right` must hold as many). Never allocates.
  void run(std::span<float> left, std::span<float> right, bool piece);

  // True while any convolver still holds sound.
  bool busy() const;

  bool asleep() const { return asleep_; }
  float wet_gain() const { return wet_gain_; }
  // Silent input needed before a quiet output may end the tail.
  uint64_t ring_length() const { return ring_length_; }
  uint64_t min_quiet() const { return min_quiet_; }
  uint64_t quiet_input() const { return quiet_input_; }
  uint64_t quiet_output() const { return quiet_output_; }
  std::size_t convolver_count() const { return convolvers_.size(); }
  // Transforms and products computed by all convolvers so far.
  ConvWork work() const;

 private:
  Room(std::vector<Convolver> convolvers, uint64_t min_quiet, uint64_t ring_length,
       float wet_gain);

  AlignedVec<float> wet_left_;
  AlignedVec<float> wet_right_;
  AlignedVec<float> cross_;
  // Two (left, right) or four (left->left, left->right, right->left, right->right).
  std::vector<Convolver> convolvers_;
  uint64_t quiet_input_ = 0;
  uint64_t quiet_output_ = 0;
  uint64_t min_quiet_;
  uint64_t ring_length_;
  float dry_gain_ = 1.0f;
  float wet_gain_;
  bool asleep_ = false;
};

namespace room {

// Text that identifies the room of these settings: "off" without reverb, else the reverb
// settings' debug text, the sample rate and the seed. Only compared within one run.
std::string key(const Params& params, double sample_rate, uint64_t seed);

// The point of `response` after which a quiet stretch of output can be trusted to be the end of
// the tail: a multiple of 1024 samples, reaching past any quiet stretch that sound follows.
std::size_t guard(std::span<const float> response, uint64_t min_quiet);

}  // namespace room
}  // namespace melvark
