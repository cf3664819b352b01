// The window's renders of the open MIDI file: Render to audio (its start, its stop and the tick's
// step that takes its result). Part renders asked over OSC start in app_asks.cpp; their thread is
// `PartRenderThread`; videos are app_video.cpp's.
//
// Index
//   render_file          the Render action: stop a running render, or check and start one
//   take_render_result   the result into the status line and the Render-to-audio box
//
// Every worker here is joined by whoever holds it: `Rendering` stops and waits when dropped, so the window closing mid-render leaves no partial file behind.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "melvark-core/formats/utf8.h"
#include "melvark/window/app.h"
#include "melvark/window/audio_render.h"
#include "melvark/live/osc_replies.h"

namespace melvark {
namespace {

// The first bytes of the text of a render the user stopped, shown unchanged.
constexpr std::string_view kStoppedPrefix = "The render was stopped";

}  // namespace

// ---- Render to audio --------------------------------------------------------------------------

void App::render_file() {
  if (rendering) {
    rendering->stop->store(true);
    status = "Stopping the render.";
    return;
  }
  if (!file) {
    status = "Open a MIDI file first. Render to audio then writes it as audio with the sound as it is.";
    return;
  }
  HeardLayers heard = heard_layers();
  if (heard.layers.empty()) {
    status = "Nothing is heard: every layer is muted, so there's nothing to render.";
    return;
  }

  AudioOrder order;
  order.midi_path = file->path;
  order.recordings = recordings;
  order.heard = std::move(heard);
  order.touch = touch;
  order.spec = engine_spec;
  order.rate = player->clock->rate;
  order.level = file_level;
  order.ending = file_ending;
  order.left_out = live::left_out_note(slot_on, slot_mute, slot_solo, compare && compare->hearing_other);
  const std::string stem = lossy_utf8(std::filesystem::path(file->path).stem().string());
  order.base = fmt::format("{}_{}", live::file_word(stem), live::file_word(preset_name));

  auto [sender, receiver] = OneShot<Result<AudioWritten>>::make();
  auto progress = std::make_shared<std::atomic<uint32_t>>(0);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto thread = std::make_unique<AudioRenderThread>();
  // The sender is move-only and the thread's callable must be copyable: it rides in a box.
  auto box = std::make_shared<OneShot<Result<AudioWritten>>::Sender>(std::move(sender));
  LayerBuild build = [builder = builder_](const Params& p, const EngineSpec& spec, double at_rate) {
    return builder->build_now(p, spec, at_rate);
  };
  Status started = thread->start(std::move(order), std::move(build), progress, stop,
                                 [box](Result<AudioWritten> result) { box->send(std::move(result)); });
  if (!started) {
    // No thread, no result ever: nothing is kept that would wait for one.
    status = fmt::format("The render failed: {}.", without_full_stops(started.error()));
    return;
  }
  rendering = Rendering{std::move(receiver), std::move(progress), std::move(stop), std::move(thread)};
  status = "Rendering the file to audio. Press Render again to stop it.";
}

void App::take_render_result() {
  if (!rendering) return;
  std::optional<Result<AudioWritten>> result;
  switch (rendering->result.poll(result)) {
    case OneShot<Result<AudioWritten>>::Poll::Empty:
      return;
    case OneShot<Result<AudioWritten>>::Poll::Closed:
      status = "The render failed.";
      break;
    case OneShot<Result<AudioWritten>>::Poll::Value:
      if (!*result) {
        const std::string& error = result->error();
        status = error.rfind(kStoppedPrefix, 0) == 0
                     ? error
                     : fmt::format("The render failed: {}.", without_full_stops(error));
      } else {
        if (!dialog) dialog = RenderBox{(*result)->path, (*result)->message};
        status = (*result)->message;
      }
      break;
  }
  // The thread has sent its result and is ending: the join does not wait long.
  rendering.reset();
}

}  // namespace melvark
