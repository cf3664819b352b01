// The offline render loop: a performance's events fed to an engine block by block, as fast as it
// renders, into double-precision channels that become a finished render.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "melvark-core/formats/midi.h"
#include "melvark-core/render/render.h"
#include "melvark-core/stream/engine.h"

namespace melvark {

// One event of an offline render: the packed event, its time and its MIDI channel.
struct OfflineEvent {
  uint64_t packed = 0;
  double time_s = 0;
  uint8_t channel = 0;
};

struct Stereo64 {
  std::vector<double> left;
  std::vector<double> right;
};

// The most frames an offline render of `events` with `tail_s` after the last one gives:
// ceil((last event time + tail) x rate) + 1, saturating.
uint64_t offline_frames(std::span<const OfflineEvent> events, double sample_rate, double tail_s);

// Each rendered block as it leaves the loop (both channels the same length; the last one cut at
// the render's end).
using BlockSink = std::function<void(std::span<const float> left, std::span<const float> right)>;

// The loop itself: renders `events` (in time order) and `tail_s` after the last one, stopping
// early once the engine is idle after the last event, and hands each block to `sink`, holding
// none of them.
void render_offline_into(Engine& engine, std::span<const OfflineEvent> events, double sample_rate,
                         double tail_s, std::vector<uint64_t>* timing,
                         const std::function<bool(double)>& progress, const BlockSink& sink);

// `render_offline_into` collected into two 64-bit channels. `timing`, when given, gets one word per
// block: the block's load as a float in bits 0-31, note-ons delivered in 32-47, active voices in
// 48-63. `progress` gets the fraction done and answers whether to go on.
Stereo64 render_offline_watched(Engine& engine, std::span<const OfflineEvent> events,
                                double sample_rate, double tail_s, std::vector<uint64_t>* timing,
                                const std::function<bool(double)>& progress);
Stereo64 render_offline_timed(Engine& engine, std::span<const OfflineEvent> events,
                              double sample_rate, double tail_s, std::vector<uint64_t>* timing);

// The events of a performance in the offline render loop's form.
std::vector<OfflineEvent> offline_events(const Performance& performance);

Rendered package(Stereo64 channels, double shortest_s, uint64_t notes, uint64_t oscillators,
                 uint32_t sample_rate);

// `render_offline_timed` and `package` in one, holding nothing but the finished 32-bit channels
// (room for `offline_frames` of them is taken first: std::bad_alloc when it cannot be had). The
// shortest length is the last event's time. With `into`, the finished frames go there instead
// and the render's channels stay empty (render::Finisher).
Rendered render_offline_finished(Engine& engine, std::span<const OfflineEvent> events,
                                 uint32_t sample_rate, double tail_s, std::vector<uint64_t>* timing,
                                 uint64_t notes, platform::SpilledSound* into = nullptr);

}  // namespace melvark
