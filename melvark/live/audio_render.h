// Render to audio, without the App: the open MIDI file rendered offline with the heard layers
// into a levelled, numbered FLAC file in the recordings folder, on a thread its owner joins.
// Also the file names it makes, and the seam through which the window hands videos to the maker.
//
// Lifecycle of a render, in call order:
//   AudioRenderThread::start(order, build, progress, stop, deliver)
//       the thread renders (progress 0..1000, stop looked at once per block), finishes, levels,
//       writes and hands exactly one result to `deliver`
//   ~AudioRenderThread / join     sets the stop flag and waits; a render stopped while it
//                                 renders writes nothing, one already writing finishes its file
//
// Files: `write_flac` writes through a part file renamed into place, so a render never leaves a
// partial FLAC file behind, whether it fails, is stopped, or the window closes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "melvark-core/loudness.h"
#include "melvark-core/midi.h"
#include "melvark-core/result.h"
#include "melvark-core/stream/layers.h"
#include "melvark/live/midi_in.h"
#include "melvark/live/part_render.h"
#include "melvark/live/time_text.h"
#include "melvark/recipe.h"

namespace melvark {

namespace live {

// One more than the largest number n of the entries "{base}_{n}[.ext]" in `folder` (any kind, any
// extension, leading zeros or a "+" allowed, n an unsigned 32-bit decimal), or 1. A folder that
// cannot be listed counts as empty.
uint32_t numbered(const std::filesystem::path& folder, std::string_view base);

// The note ", without {} (muted or not soloed)" naming the slots that are on but not heard, in
// letter order joined with " and "; empty when every slot that is on is heard. While the other
// preset is heard in a comparison, every slot that is on is left out.
std::string left_out_note(const std::array<bool, 4>& on, const std::array<bool, 4>& mute,
                          const std::array<bool, 4>& solo, bool hearing_other);

}  // namespace live

// The velocity a window curve gives a note-on velocity v > 0 (the keyboard's velocity table).
uint8_t curve_velocity(const Touch& touch, uint8_t v);
// Maps every note-on with a velocity above 0 through the curve, when there is one that shapes
// every note.
void shape_velocities(Performance& song, const std::optional<Touch>& touch);

// Fills `mix` with one engine per heard layer at its slot, the room and the slots on, and mutes
// a layer that is there only for its room. The error is the builder's.
Status fill_heard_mix(LayerMix& mix, const HeardLayers& heard, const EngineSpec& spec, double rate,
                      const LayerBuild& build);

// Everything a render to audio reads, copied when it starts.
struct AudioOrder {
  std::string midi_path;
  std::filesystem::path recordings;
  HeardLayers heard;
  std::optional<Touch> touch;
  EngineSpec spec;
  double rate = 48000;
  FileLevel level = FileLevel::loudness_target(-14);
  FileEnding ending;
  std::string base;      // "{file word of the MIDI stem}_{file word of the preset}"
  std::string left_out;  // live::left_out_note
};

struct AudioWritten {
  std::string message;
  std::filesystem::path path;
};

inline constexpr std::string_view kRenderStopped = "The render was stopped. Nothing was written.";

// Renders, levels and writes the file; the message and the file, or the error text.
Result<AudioWritten> render_audio(const AudioOrder& order, const LayerBuild& build,
                                  std::atomic<uint32_t>& progress, const std::atomic<bool>& stop);

// The render's own thread. Whoever holds it joins it: dropping it stops the render and waits.
class AudioRenderThread {
 public:
  using Deliver = std::function<void(Result<AudioWritten>)>;

  AudioRenderThread() = default;
  ~AudioRenderThread() { join(); }
  AudioRenderThread(const AudioRenderThread&) = delete;
  AudioRenderThread& operator=(const AudioRenderThread&) = delete;

  // Runs `render_audio` and hands its result to `deliver`. Fails with the system's text when no
  // thread can be started; nothing runs then and `deliver` is never called.
  Status start(AudioOrder order, LayerBuild build, std::shared_ptr<std::atomic<uint32_t>> progress,
               std::shared_ptr<std::atomic<bool>> stop, Deliver deliver);
  // Sets the stop flag and waits for the thread; nothing when none runs.
  void join();

 private:
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

// ---- videos from the window ---------------------------------------------------------------------

// What a video from the window is made of, copied when it starts. The sound is the heard layers
// filled into a `LayerMix` with `fill_heard_mix` at the maker's rate.
struct VideoOrder {
  std::string midi_path;  // whole and local, checked
  std::string title;      // empty: the maker's title of the file name
  std::filesystem::path folder;
  HeardLayers heard;
  EngineSpec spec;
  std::optional<Touch> touch;
};

struct VideoDone {
  std::filesystem::path path;
  double length_s = 0;
  double seconds_taken = 0;
  bool software = false;  // the hardware encoder failed and the software one made it
};

// One video being made on a worker of its own. Dropping a job that still runs cancels it and
// waits for its worker.
class VideoJob {
 public:
  static constexpr uint32_t kNoEstimate = 0xFFFFFFFFu;
  virtual ~VideoJob() = default;
  virtual uint32_t permille() const = 0;
  virtual uint32_t seconds_left() const = 0;  // kNoEstimate until the maker has one
  virtual void cancel() = 0;
  // Never waits: nothing while it runs, then its video or its error text, once.
  virtual std::optional<Result<VideoDone>> poll() = 0;
};

// The video's sound, for the maker's sound factory: called with a rate, the heard layers built
// with `EngineSpec::build` into a `LayerMix`, or the builder's error text.
std::function<Result<std::unique_ptr<Engine>>(double)> heard_sound(HeardLayers heard, EngineSpec spec);

// Starts a video; the error is the system's text when no worker can be started.
using VideoStarter = std::function<Result<std::unique_ptr<VideoJob>>(VideoOrder)>;

namespace live {
// None when `path` names an existing, local MIDI file by its whole path (".mid" or ".midi" in any
// case), else the refusal that says why.
std::optional<std::string> video_midi_refused(const std::string& path);
// "{m}:{ss} left" from the seconds left, or estimated from the elapsed time once 20 thousandths
// are done; empty when there is no estimate yet.
std::string video_time_left(uint32_t permille, uint32_t seconds_left, double elapsed_s);
}  // namespace live

}  // namespace melvark
