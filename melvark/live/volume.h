// The volume watcher: follows the system's volume and mute of a card whose exclusive stream
// has no volume control acting on it, and publishes the gain the exclusive output applies.
// Lifecycle: made with a stream (its first pass runs at once), dropped with it (joined).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "melvark/platform/audio_device.h"

namespace melvark {

// The gain for one pass of reads, each of which may have failed: 0 when muted, 0 when the
// slider is at 0 or below, else the level in dB as a gain of at most 1; `current` when nothing
// could be read.
float volume_gain(std::optional<bool> muted, std::optional<float> scalar,
                  std::optional<float> level_db, float current);

class VolumeWatcher {
 public:
  // Without a `Master` control the gain becomes 1 and no thread starts: a card without one
  // plays at full level, never silence. A first pass that reads nothing gives 1 as well.
  VolumeWatcher(platform::AudioSystem& system, const std::string& device_id,
                std::shared_ptr<std::atomic<float>> gain);
  ~VolumeWatcher();
  VolumeWatcher(const VolumeWatcher&) = delete;
  VolumeWatcher& operator=(const VolumeWatcher&) = delete;

 private:
  platform::TimeSource& time_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace melvark
