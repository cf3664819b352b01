// The offline render loop: a performance's events fed to an engine block by block, as fast as it
// renders, into double-precision channels that become a finished render.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "melvark-core/midi.h"
#include "melvark-core/render.h"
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

// Renders `events` (in time order) and `tail_s` after the last one, stopping early once the
// engine is idle after the last event. `timing`, when given, gets one word per block: the
// block's load as a float in bits 0-31, note-ons delivered in 32-47, active voices in 48-63.
// `progress` gets the fraction done and answers whether to go on.
Stereo64 render_offline_watched(Engine& engine, std::span<const OfflineEvent> events,
                                double sample_rate, double tail_s, std::vector<uint64_t>* timing,
                                const std::function<bool(double)>& progress);
Stereo64 render_offline_timed(Engine& engine, std::span<const OfflineEvent> events,
                              double sample_rate, double tail_s, std::vector<uint64_t>* timing);

// The events of a performance in the offline render loop's form.
std::vector<OfflineEvent> offline_events(const Performance& performance);

Rendered package(Stereo64 channels, double shortest_s, uint64_t notes, uint64_t oscillators,
                 uint32_t sample_rate);

}  // namespace melvark
