// Exclusive-mode output: the default card alone, in the finest sample format it takes, at its
// smallest period. One output thread wakes once per period, pulls exactly one period of stereo
// from the output ring, applies the system volume when the card has none of its own (ramped
// over the period), converts to the card's format (with triangular dither at 16 bits) and hands
// it over. A lost card costs silence: the thread keeps the clock running on 10 ms pulls and
// reopens the card every half second.
//
// Lifecycle, in call order:
//   exclusive_rate(system)       the rate probe: the card's own rate, else 48000, 44100, 96000
//   ExclusiveOut::start(...)     opens the card; returns once it plays (its description) or
//                                with the first open's error
//   ~ExclusiveOut                sets the stop flag and joins the thread (and its volume watcher)
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "melvark-core/result.h"
#include "melvark/live/output.h"
#include "melvark/platform/audio_device.h"

namespace melvark {

Result<double> exclusive_rate(platform::AudioSystem& system);

// The text of a failed open, for the card's name and the rate asked for.
std::string exclusive_error_text(const platform::DeviceError& error, const std::string& name,
                                 uint32_t rate);

// "32-bit float", "32 bits", "24 bits", "16 bits, dithered".
const char* format_name(platform::PcmFormat format);

// The dither's two generators, one per channel; they run on across reopened streams.
struct Dither {
  uint32_t left = 0x9E3779B9;
  uint32_t right = 0x7F4A7C15;
};

// Writes interleaved stereo `samples` (already scaled) into `out` in `format`: integers rounded
// half away from zero and clamped, a sample that is not a number as 0; 16 bits with triangular
// dither one step wide on each side.
void write_pcm(std::span<const float> samples, platform::PcmFormat format,
               std::span<std::byte> out, Dither& dither);

class ExclusiveOut final : public Output {
 public:
  static Result<std::unique_ptr<Output>> start(platform::AudioSystem& system,
                                               std::shared_ptr<Pull> pull, uint32_t rate,
                                               std::shared_ptr<Stats> stats);
  ~ExclusiveOut() override;
  const std::string& label() const override { return label_; }

  struct Runner;

 private:
  ExclusiveOut() = default;
  std::string label_;
  std::unique_ptr<Runner> runner_;
};

}  // namespace melvark
