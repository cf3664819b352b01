#include "melvark-core/stream/offline.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

#include "melvark-core/cast.h"

namespace melvark {

namespace {
// Note-ons are announced to the engine this many frames before the block they start in, as live
// play announces them, so an engine with look-ahead workers prepares them on other cores while
// this thread renders the blocks before.
constexpr uint64_t kAnnounceFrames = 16 * kBlockFrames;
// At most this many announced note-ons wait for their block: under the engine's own queue (128),
// so none is refused and the numbering of the later ones stays right.
constexpr uint64_t kMostAnnounced = 96;
}  // namespace

uint64_t offline_frames(std::span<const OfflineEvent> events, double sample_rate, double tail_s) {
  const double last = events.empty() ? 0.0 : events.back().time_s;
  const uint64_t total = saturate_cast<uint64_t>(std::ceil((last + tail_s) * sample_rate));
  return total == std::numeric_limits<uint64_t>::max() ? total : total + 1;
}

void render_offline_into(Engine& engine, std::span<const OfflineEvent> events, double sample_rate,
                         double tail_s, std::vector<uint64_t>* timing,
                         const std::function<bool(double)>& progress, const BlockSink& sink) {
  const double last = events.empty() ? 0.0 : events.back().time_s;
  const uint64_t most = offline_frames(events, sample_rate, tail_s);
  const uint64_t end = saturate_cast<uint64_t>(std::ceil(last * sample_rate));
  // The engine's sound comes `latency` frames after its events: its first `latency` frames are
  // left out and as many more rendered at the end (after an early stop too), so that the render
  // keeps to its events' frames and has the length it would have without the latency. `start`
  // counts the engine's frames; `stop` is where they end.
  const uint64_t latency = engine.latency();
  uint64_t stop = most > std::numeric_limits<uint64_t>::max() - latency ? most : most + latency;
  bool stopping = false;
  std::vector<float> left(kBlockFrames, 0.0f), right(kBlockFrames, 0.0f);

  std::size_t next = 0;
  uint64_t start = 0;
  std::size_t next_announced = 0;
  uint64_t announced = 0;   // note-ons announced so far
  uint64_t delivered = 0;   // note-ons delivered so far
  while (true) {
    // The prepared notes are the same notes the engine would build at their frame (same key,
    // velocity and note number), so announcing changes when a note is built, never what.
    while (next_announced < events.size() && announced - delivered < kMostAnnounced) {
      const OfflineEvent& e = events[next_announced];
      const uint64_t frame = saturate_cast<uint64_t>(std::round(e.time_s * sample_rate));
      if (frame >= start + kBlockFrames + kAnnounceFrames) break;
      const PackedEvent packed = decode(e.packed);
      if (packed.kind == EventKind::Kind::NoteOn) {
        engine.prefetch_on(e.channel, packed.key(), packed.velocity());
        ++announced;
      }
      ++next_announced;
    }

    uint32_t note_ons = 0;
    while (next < events.size()) {
      const OfflineEvent& e = events[next];
      const uint64_t frame = saturate_cast<uint64_t>(std::round(e.time_s * sample_rate));
      if (frame >= start + kBlockFrames) break;
      const uint32_t offset = frame > start ? static_cast<uint32_t>(frame - start) : 0;
      engine.event_on(offset, e.channel, e.packed);
      if (decode(e.packed).kind == EventKind::Kind::NoteOn) ++note_ons;  // velocity 0 too
      ++next;
    }
    delivered += note_ons;
    // The frames after this block that no event reaches: the engine may render ahead into them.
    uint64_t quiet = ~uint64_t{0};
    if (next < events.size()) {
      const uint64_t frame = saturate_cast<uint64_t>(std::round(events[next].time_s * sample_rate));
      quiet = frame - (start + kBlockFrames);  // the loop above left only later frames
    }
    engine.quiet_after(quiet);

    const auto t0 = std::chrono::steady_clock::now();
    engine.process(left, right);
    const auto t1 = std::chrono::steady_clock::now();
    if (timing) {
      const float seconds = std::chrono::duration<float>(t1 - t0).count();
      const float load = seconds / (static_cast<float>(kBlockFrames) / static_cast<float>(sample_rate));
      uint64_t word = std::bit_cast<uint32_t>(load);
      word |= static_cast<uint64_t>(std::min<uint32_t>(note_ons, 0xFFFF)) << 32;
      word |= static_cast<uint64_t>(std::min<uint32_t>(engine.active_voices(), 0xFFFF)) << 48;
      timing->push_back(word);
    }
    // The render never runs past `most` frames.
    const std::size_t keep =
        static_cast<std::size_t>(std::min<uint64_t>(kBlockFrames, stop - start));
    const std::size_t skip =
        static_cast<std::size_t>(std::min<uint64_t>(keep, latency > start ? latency - start : 0));
    if (skip < keep) {
      sink(std::span<const float>(left).subspan(skip, keep - skip),
           std::span<const float>(right).subspan(skip, keep - skip));
    }
    start += kBlockFrames;

    if (stopping) {
      if (start >= stop) break;
      continue;
    }
    if (next == events.size() && start > end && engine.idle()) {
      if (latency == 0 || start >= stop) break;
      // The frames the engine still owes the block that stopped it.
      stop = std::min(stop, start + latency);
      stopping = true;
      continue;
    }
    const double fraction =
        std::min(static_cast<double>(start) / static_cast<double>(std::max<uint64_t>(end, 1)), 1.0);
    const bool go_on = progress(fraction);
    if (!(start < stop && go_on)) break;
  }
}

Stereo64 render_offline_watched(Engine& engine, std::span<const OfflineEvent> events,
                                double sample_rate, double tail_s, std::vector<uint64_t>* timing,
                                const std::function<bool(double)>& progress) {
  const uint64_t most = offline_frames(events, sample_rate, tail_s);
  Stereo64 out;
  out.left.reserve(static_cast<std::size_t>(most));
  out.right.reserve(static_cast<std::size_t>(most));
  render_offline_into(engine, events, sample_rate, tail_s, timing, progress,
                      [&](std::span<const float> left, std::span<const float> right) {
                        out.left.insert(out.left.end(), left.begin(), left.end());
                        out.right.insert(out.right.end(), right.begin(), right.end());
                      });
  return out;
}

Stereo64 render_offline_timed(Engine& engine, std::span<const OfflineEvent> events,
                              double sample_rate, double tail_s, std::vector<uint64_t>* timing) {
  return render_offline_watched(engine, events, sample_rate, tail_s, timing,
                                [](double) { return true; });
}

std::vector<OfflineEvent> offline_events(const Performance& performance) {
  std::vector<OfflineEvent> out;
  out.reserve(performance.events.size());
  for (const TimedEvent& e : performance.events) {
    out.push_back({pack(e.kind), e.time_s, e.channel});
  }
  return out;
}

Rendered package(Stereo64 channels, double shortest_s, uint64_t notes, uint64_t oscillators,
                 uint32_t sample_rate) {
  const std::size_t n = std::min(channels.left.size(), channels.right.size());
  return render::finish(std::move(channels.left), std::move(channels.right), 1.0, shortest_s, n,
                        notes, oscillators, sample_rate);
}

Rendered render_offline_finished(Engine& engine, std::span<const OfflineEvent> events,
                                 uint32_t sample_rate, double tail_s, std::vector<uint64_t>* timing,
                                 uint64_t notes, platform::SpilledSound* into) {
  const double rate = static_cast<double>(sample_rate);
  const uint64_t most = offline_frames(events, rate, tail_s);
  if (most > std::numeric_limits<std::size_t>::max() / (2 * sizeof(float))) throw std::bad_alloc();
  render::Finisher finisher =
      into ? render::Finisher(1.0, sample_rate, static_cast<std::size_t>(most), *into)
           : render::Finisher(1.0, sample_rate, static_cast<std::size_t>(most));
  render_offline_into(
      engine, events, rate, tail_s, timing, [](double) { return true; },
      [&](std::span<const float> left, std::span<const float> right) {
        finisher.add(left, right);
      });
  const double last_s = events.empty() ? 0.0 : events.back().time_s;
  return std::move(finisher).finish(last_s, notes, 0);
}

}  // namespace melvark
