// How far a song video is, shared between the thread that makes it and whoever shows its
// progress (the console tool, the window). Kept below the video maker so that the window's
// application state can hold one without linking the maker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace melvark {

// Shared between the video maker's thread and its owner without a lock: the maker writes the
// permille and the seconds left and reads the cancel flag, the owner the other way round.
// Relaxed order is enough: nothing else is published through these fields.
struct VideoProgress {
  static constexpr uint32_t kNoEstimate = 0xFFFFFFFFu;

  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // The sound's 0-250 plus 750 times the share of frames done; 1000 when in place.
  std::atomic<uint32_t> permille{0};
  std::atomic<uint32_t> seconds_left{kNoEstimate};
  std::atomic<bool> cancel{false};
};

inline constexpr std::string_view kVideoCancelled = "The video was cancelled. Nothing was saved.";

}  // namespace melvark
