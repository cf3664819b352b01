// The renderer's take recorder. Here it follows what a new engine must be brought up to: the
// keys down and the three pedal values of every MIDI channel. Capturing takes plugs in here.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <span>

namespace melvark {

class Recorder {
 public:
  explicit Recorder(double sample_rate) : rate_(sample_rate) {}

  // Every event the renderer plays, with its stamped time and the block's start.
  void event(uint64_t time, uint64_t now, uint8_t channel, uint64_t packed);
  // The mix of one block before the output gain; real-time safe.
  void capture(std::span<const float> left, std::span<const float> right);
  // Arms (`arm`) or stops a capture, optionally stopping by itself after `auto_stop_s`.
  void command(std::optional<double> auto_stop_s, bool arm);

  // Pedal `which` (0 sustain, 1 sostenuto, 2 soft) of `channel` as last played.
  uint8_t pedal(uint8_t channel, int which) const { return pedals_[channel % 16][which]; }
  bool held(uint8_t channel, uint8_t key) const { return held_[channel % 16][key % 128]; }
  // Panic: every key up, every pedal 0.
  void clear_held();

  double sample_rate() const { return rate_; }

 private:
  double rate_;
  std::array<std::bitset<128>, 16> held_{};
  std::array<std::array<uint8_t, 3>, 16> pedals_{};
};

}  // namespace melvark
