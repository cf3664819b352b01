// Key takes: what was played on the keyboard, kept as events, played back through the instrument
// (or the thru port) once or round and round while the sound changes.
//
// Lifecycle, in call order:
//   KeyTake::arm                  from now on every played event is kept with its sample time
//   KeyTake::played               the MIDI input callback and the on-screen keys, per event
//   KeyTake::finish -> Take       the kept events from the first sounding note on
//   play(TakePlay) -> Playing     a thread plays the take against the player's clock
//   ~Playing                      stops the thread (releasing what it holds) and joins it
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "melvark-core/formats/midi.h"
#include "melvark/live/midi_out.h"
#include "melvark/live/player_state.h"
#include "melvark/live/renderer.h"

namespace melvark {

// A recorded take: events at seconds from its start, in time order, and its length in seconds.
struct Take {
  std::vector<std::pair<double, EventKind>> events;
  double length_s = 0;
};

class KeyTake {
 public:
  using Kept = std::vector<std::pair<uint64_t, EventKind>>;

  // Keeps the event while a take is recorded; channel levels are never kept.
  void played(uint64_t time, const EventKind& event);
  bool recording() const;
  // Starts a take with an empty list.
  void arm();
  // Ends the take: the kept events, none when no take was recorded.
  std::optional<Kept> take_out();

 private:
  mutable std::mutex mutex_;
  std::optional<Kept> kept_;
};

// Builds a take from kept events and the time recording stopped (live sample time plus delay):
// none without a sounding note on. It starts at the first sounding note on, with the pedals then
// down at time 0, and ends at least 0.05 s later with releases of the keys and pedals still held.
std::optional<Take> make_take(const KeyTake::Kept& kept, uint64_t stopped, double rate);

// What a playback thread needs.
struct TakePlay {
  std::shared_ptr<EventChannel> events;
  std::shared_ptr<ThruPort> thru;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<const Take> take;
  std::shared_ptr<std::atomic<uint8_t>> channel;  // read again at every event
  std::shared_ptr<std::atomic<bool>> loop;        // read at the end of each pass
  std::shared_ptr<std::atomic<bool>> done;        // set when the thread ends
  uint64_t delay = 0;
};

// A running playback. Dropping it stops the thread and joins it.
class Playing {
 public:
  explicit Playing(TakePlay play);
  ~Playing();
  Playing(const Playing&) = delete;
  Playing& operator=(const Playing&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::unique_ptr<Playing> play(TakePlay play);

}  // namespace melvark
