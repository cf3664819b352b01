// Part renders for the composing program: a MIDI file rendered with the window's heard layers on
// a thread of its own, one at a time, written as a 32-bit float WAV file and answered over OSC.
//
// Lifecycle, in call order:
//   PartRenderThread::start(order, build, busy)   busy must already be set by the caller; the
//                                                 thread renders, writes, clears busy, answers
//   PartRenderThread::start again                 joins the finished thread first
//   ~PartRenderThread                             asks a running render to stop and joins it
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "melvark-core/result.h"
#include "melvark-core/stream/engine.h"
#include "melvark/live/midi_in.h"
#include "melvark/live/osc_asks.h"
#include "melvark/presets.h"
#include "melvark/recipe.h"

namespace melvark {

// The slots that are heard, as layers, with the room they play in.
struct HeardLayers {
  std::vector<LayerPreset> layers;  // in slot order
  std::size_t room_slot = 0;
  uint8_t room_mask = 0;   // the slots on, when two or more are; else 0
  bool room_only = false;  // the last layer is there only for its room, and plays silent
};

// Everything a part render reads, copied when it starts.
struct PartOrder {
  RenderAsk ask;
  HeardLayers heard;
  std::optional<Touch> touch;
  EngineSpec spec;
  double rate = 48000;
};

// Makes one layer's engine (the window's engine builder; tests give cheap engines).
using LayerBuild = std::function<Result<std::unique_ptr<Engine>>(const Params&, const EngineSpec&, double)>;

// Renders and writes the part; the message of a "done" answer, or the text of an "error" one.
// `cancel` stops the render between blocks (the window closing).
Result<std::string> render_part(const PartOrder& order, const LayerBuild& build,
                                const std::atomic<bool>& cancel);

// "12.3" or "12": the seconds rounded half away from zero to one decimal, shortest form.
std::string part_seconds(double seconds);

// The one part-render thread of the window.
class PartRenderThread {
 public:
  PartRenderThread() = default;
  ~PartRenderThread();
  PartRenderThread(const PartRenderThread&) = delete;
  PartRenderThread& operator=(const PartRenderThread&) = delete;

  // Runs `render_part`, clears `busy`, then answers the ask "done" or "error".
  void start(PartOrder order, LayerBuild build, std::shared_ptr<std::atomic<bool>> busy);

 private:
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace melvark
