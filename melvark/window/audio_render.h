// Render to audio, without the App: the open MIDI file rendered offline with the heard layers
// into a levelled, numbered FLAC file in the recordings folder, on a thread its owner joins.
// Also the file names it makes.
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

#include "melvark-core/signal/loudness.h"
#include "melvark-core/formats/midi.h"
#include "melvark-core/result.h"
#include "melvark-core/stream/layers.h"
#include "melvark/live/midi_in.h"
#include "melvark/recipe.h"
#include "melvark/window/heard_layers.h"
#include "melvark/window/time_text.h"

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

// A MIDI file's bytes played offline by the heard layers, with `tail_s` after its last event:
// the rendered sound with its notes and last event counted, or the reader's or the builder's
// error. `keep_going` gets the fraction done; false ends the render early (its caller knows why).
Result<Rendered> render_heard(const std::vector<uint8_t>& midi_bytes, const HeardLayers& heard,
                              const EngineSpec& spec, double rate, const std::optional<Touch>& touch,
                              const LayerBuild& build, double tail_s,
                              const std::function<bool(double)>& keep_going);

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

}  // namespace melvark
