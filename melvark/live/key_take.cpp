/*
 * Records played events under a mutex, turns them into a take timed in seconds, and plays that
 * take from a thread of its own. Playback turns the seconds back into sample times on the player's
 * clock, waits for each and sends the event to the thru port or the player. Both recording and
 * playback track held keys and pedals, so that neither the end of a take nor a stop leaves a note
 * hanging.
 */
#include "melvark/live/key_take.h"

#include <algorithm>
#include <bitset>
#include <chrono>
#include <cmath>

#include "melvark-core/cast.h"
#include "melvark/platform/threads.h"

namespace melvark {

namespace {

// Pedal slot of an event: 0 sustain, 1 sostenuto, 2 soft, -1 none.
int pedal_slot(const EventKind& e) {
  switch (e.kind()) {
    case EventKind::Kind::Sustain: return 0;
    case EventKind::Kind::Sostenuto: return 1;
    case EventKind::Kind::Soft: return 2;
    default: return -1;
  }
}

EventKind pedal_event(int slot, uint8_t value) {
  return slot == 0 ? EventKind::Sustain(value) : slot == 1 ? EventKind::Sostenuto(value) : EventKind::Soft(value);
}

// A note-on with velocity 0 is a release in MIDI, so it does not count as sounding.
bool sounding_on(const EventKind& e) { return e.kind() == EventKind::Kind::NoteOn && e.velocity() > 0; }

uint64_t frames_at(double seconds, double rate) {
  const double x = seconds * rate;
  // The comparison is also false for NaN, which therefore gives frame 0 like negative times do.
  return x > 0 ? saturate_cast<uint64_t>(std::round(x)) : 0;
}

constexpr auto kTakeNap = std::chrono::milliseconds(2);

}  // namespace

void KeyTake::played(uint64_t time, const EventKind& event) {
  if (event.kind() == EventKind::Kind::Volume) return;
  std::lock_guard lock(mutex_);
  // An empty optional means no recording, while an empty list means armed with nothing played yet.
  if (kept_) kept_->emplace_back(time, event);
}

bool KeyTake::recording() const {
  std::lock_guard lock(mutex_);
  return kept_.has_value();
}

void KeyTake::arm() {
  std::lock_guard lock(mutex_);
  kept_.emplace();
}

std::optional<KeyTake::Kept> KeyTake::take_out() {
  std::lock_guard lock(mutex_);
  std::optional<Kept> out = std::move(kept_);
  // A moved-from optional still counts as holding a value; without the reset recording() would
  // stay true.
  kept_.reset();
  return out;
}

std::optional<Take> make_take(const KeyTake::Kept& kept, uint64_t stopped, double rate) {
  const auto first = std::find_if(kept.begin(), kept.end(), [](const auto& k) { return sounding_on(k.second); });
  if (first == kept.end()) return std::nullopt;
  const uint64_t a = first->first;
  Take take;
  // The signed cast handles a stop that comes before the first note's time: 480 frames early at
  // 48000 Hz gives -0.01 s, which is raised to 0.05.
  take.length_s = std::max(static_cast<double>(static_cast<int64_t>(stopped - a)) / rate, 0.05);

  std::array<uint8_t, 3> pedals{};
  // Of the events before the first note only each pedal's last value survives.
  for (auto it = kept.begin(); it != first; ++it) {
    if (const int slot = pedal_slot(it->second); slot >= 0) pedals[slot] = it->second.value();
  }
  for (int slot = 0; slot < 3; ++slot) {
    if (pedals[slot] != 0) take.events.emplace_back(0.0, pedal_event(slot, pedals[slot]));
  }
  std::bitset<128> held;
  for (auto it = first; it != kept.end(); ++it) {
    const auto& [t, e] = *it;
    // The test keeps the unsigned subtraction from wrapping when an event is stamped earlier than
    // the first note. Events past the stop are pulled back to the take's end, so the releases
    // added below still come last.
    const double at = t > a ? static_cast<double>(t - a) / rate : 0.0;
    take.events.emplace_back(std::min(at, take.length_s), e);
    if (sounding_on(e)) {
      held.set(e.key() % 128);
    } else if (e.kind() == EventKind::Kind::NoteOn || e.kind() == EventKind::Kind::NoteOff) {
      held.reset(e.key() % 128);
    } else if (const int slot = pedal_slot(e); slot >= 0) {
      pedals[slot] = e.value();
    }
  }
  for (uint8_t key = 0; key < 128; ++key) {
    if (held[key]) take.events.emplace_back(take.length_s, EventKind::NoteOff(key));
  }
  for (int slot = 0; slot < 3; ++slot) {
    if (pedals[slot] != 0) take.events.emplace_back(take.length_s, pedal_event(slot, 0));
  }
  return take;
}

namespace {

// Sends one event at `t` on channel `c`: to the thru port when one is there (notes and pedals
// only), else to the player.
void deliver(const TakePlay& p, uint64_t t, uint8_t c, const EventKind& e) {
  // The lock is held through the send so that the port cannot be swapped meanwhile by others using
  // this mutex. With a port present nothing reaches the player, not even the kinds that make no
  // message.
  std::unique_lock lock(p.thru->mutex);
  if (p.thru->port) {
    // A MIDI status byte has four bits for the channel: channel 2 makes a note-on 0x92.
    const auto ch = static_cast<uint8_t>(c & 0x0F);
    std::optional<Message> m;
    switch (e.kind()) {
      case EventKind::Kind::NoteOn: m = Message{static_cast<uint8_t>(0x90 | ch), e.key(), e.velocity()}; break;
      case EventKind::Kind::NoteOff: m = Message{static_cast<uint8_t>(0x80 | ch), e.key(), 0}; break;
      case EventKind::Kind::Sustain: m = Message{static_cast<uint8_t>(0xB0 | ch), 64, e.value()}; break;
      case EventKind::Kind::Sostenuto: m = Message{static_cast<uint8_t>(0xB0 | ch), 66, e.value()}; break;
      case EventKind::Kind::Soft: m = Message{static_cast<uint8_t>(0xB0 | ch), 67, e.value()}; break;
      case EventKind::Kind::Control:
      case EventKind::Kind::Volume: break;
    }
    if (m) p.thru->port->send_raw(*m);
    return;
  }
  lock.unlock();
  p.events->send({t, c, e});
}

// Waits until the live time plus the delay reaches `target`; false when stopped first.
bool wait_for(const TakePlay& p, uint64_t target, const std::atomic<bool>& stop) {
  for (;;) {
    // Time is tested before the stop flag, so an event already due is still delivered.
    if (p.clock->live() + p.delay >= target) return true;
    if (stop.load(std::memory_order_acquire)) return false;
    std::this_thread::sleep_for(kTakeNap);
  }
}

void run(const TakePlay& p, const std::atomic<bool>& stop) {
  platform::set_thread_name("melvark-take");
  platform::raise_this_thread(platform::ThreadPriority::Highest);
  const double rate = p.clock->rate;
  std::bitset<128> sounding;
  std::array<uint8_t, 3> pedals{};
  uint64_t start = p.clock->live() + p.delay;
  bool going = true;
  while (going) {
    for (const auto& [t, e] : p.take->events) {
      // Targets count from the start of the pass, so rounding does not add up from event to event.
      // The player gets the target as the event's time, which hides the lateness of the naps.
      const uint64_t target = start + frames_at(t, rate);
      if (!wait_for(p, target, stop)) {
        going = false;
        break;
      }
      if (sounding_on(e)) {
        sounding.set(e.key() % 128);
      } else if (e.kind() == EventKind::Kind::NoteOn || e.kind() == EventKind::Kind::NoteOff) {
        sounding.reset(e.key() % 128);
      } else if (const int slot = pedal_slot(e); slot >= 0) {
        pedals[slot] = e.value();
      }
      deliver(p, target, p.channel->load(std::memory_order_relaxed), e);
    }
    if (!going) break;
    // The next pass starts exactly one length later, not when the thread wakes: a 2.5 s take at
    // 48000 Hz moves the start by 120000 frames.
    start += frames_at(p.take->length_s, rate);
    if (!wait_for(p, start, stop)) break;
    going = p.loop->load(std::memory_order_acquire);
  }
  // Reached after a stop as well as a finished pass; it releases whatever the events sent so far
  // have left down.
  const uint64_t t = p.clock->live() + p.delay;
  const uint8_t c = p.channel->load(std::memory_order_relaxed);
  for (uint8_t key = 0; key < 128; ++key) {
    if (sounding[key]) deliver(p, t, c, EventKind::NoteOff(key));
  }
  for (int slot = 0; slot < 3; ++slot) {
    if (pedals[slot] != 0) deliver(p, t, c, pedal_event(slot, 0));
  }
  p.done->store(true, std::memory_order_release);
}

}  // namespace

// stop_ is declared before thread_, so it is initialised before the thread can read it. The lambda
// owns the TakePlay and keeps its shared objects alive.
Playing::Playing(TakePlay play)
    : thread_([this, p = std::move(play)] { run(p, stop_); }) {}

Playing::~Playing() {
  stop_.store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<Playing> play(TakePlay p) { return std::make_unique<Playing>(std::move(p)); }

}  // namespace melvark
