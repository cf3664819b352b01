/*
 * Polls a card's volume control on a background thread and publishes the result as a gain in a
 * shared atomic. Each pass refreshes the control, lets volume_gain reduce the readings to one
 * number, then sleeps on the time source until the next pass or the stop.
 */
#include "melvark/live/volume.h"

#include <algorithm>
#include <cmath>

#include "melvark/platform/threads.h"

namespace melvark {

namespace {
constexpr auto kPass = std::chrono::milliseconds(30);
}

float volume_gain(std::optional<bool> muted, std::optional<float> scalar,
                  std::optional<float> level_db, float current) {
  if (muted && *muted) return 0.0f;
  if (scalar && *scalar <= 0.0f) return 0.0f;
  // A level of -20 dB gives 0.1, and +6 dB is held to 1.
  if (level_db) return std::min(std::pow(10.0f, *level_db / 20.0f), 1.0f);
  return current;
}

VolumeWatcher::VolumeWatcher(platform::AudioSystem& system, const std::string& device_id,
                             std::shared_ptr<std::atomic<float>> gain)
    : time_(system.time()) {
  std::unique_ptr<platform::VolumeControl> control = system.volume(device_id);
  if (!control) {
    gain->store(1.0f, std::memory_order_relaxed);
    return;
  }
  time_.thread_starts();
  thread_ = std::thread([this, control = std::move(control), gain = std::move(gain)] {
    platform::set_thread_name("melvark-volume");
    for (bool first = true; !stop_.load(std::memory_order_acquire); first = false) {
      control->refresh();
      // The first pass ignores whatever the shared gain held before.
      const float current = first ? 1.0f : gain->load(std::memory_order_relaxed);
      gain->store(volume_gain(control->muted(), control->scalar(), control->level_db(), current),
                  std::memory_order_relaxed);
      time_.sleep_for(kPass, stop_);
    }
    time_.thread_ends();
  });
}

VolumeWatcher::~VolumeWatcher() {
  if (!thread_.joinable()) return;
  stop_.store(true, std::memory_order_release);
  // The flag is set before the poke, so a thread woken by it finds the stop.
  time_.poke();
  thread_.join();
}

}  // namespace melvark
