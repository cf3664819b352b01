// What the window's application state and the video maker pass each other. The application
// layer cannot link the maker, so the window program hands it down as `VideoSeams`
// (make::window_seams); tests give fakes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "melvark-core/result.h"
#include "melvark-core/stream/engine.h"
#include "melvark/video_choices.h"
#include "melvark/video_progress.h"

namespace melvark {

// What the video maker needs to make one video from the window.
struct VideoOrder {
  std::filesystem::path midi;
  std::filesystem::path videos_folder;
  std::string title;
  std::string made_with;  // "Made with Corvane", or with Tarquel
  hand::Choices choices;
  std::function<Result<std::unique_ptr<Engine>>(double rate)> sound;
};

// A finished video as the maker reports it.
struct VideoMade {
  std::filesystem::path path;
  double length_s = 0;
  double seconds_taken = 0;
  bool software = false;  // the hardware encoder failed and the software one made it
};

struct VideoSeams {
  hand::PictureCheck allowed;  // none: every picture is allowed
  std::function<std::string(const std::filesystem::path&)> title_of;  // none: the file's stem
  std::function<std::optional<double>(const std::filesystem::path&)> song_length;
  // Why the MIDI file cannot be used; none: any regular file will do.
  std::function<std::optional<std::string>(const std::filesystem::path&)> midi_refused;
  // Runs on the worker thread to the video's end; none: videos cannot be made here.
  std::function<Result<VideoMade>(VideoOrder, VideoProgress&)> make;
};

}  // namespace melvark
