// The key-display queue: the renderer tells, ahead of the sound, which keys, pedals and layer
// slots change and when; the window asks what is heard at the live sample time and lights that.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "melvark/live/queues.h"

namespace melvark {

// Entry codes besides keys 0..127 (value 1 down, 0 up).
inline constexpr uint8_t kKeySustain = 200;  // 200..202: sustain, sostenuto, soft; value 0..127
inline constexpr uint8_t kKeySlotMark = 210;  // 210..213: layer slot 0..3 got a note-on
inline constexpr uint8_t kKeyClear = 255;     // every key and pedal up (panic)

struct KeyEntry {
  uint64_t time = 0;  // sample time on the player's clock
  uint8_t code = 0;
  uint8_t value = 0;
};

// What is heard at one moment.
struct KeysNow {
  std::bitset<128> down;
  std::array<uint8_t, 3> pedals{};                  // sustain, sostenuto, soft
  std::array<std::optional<uint64_t>, 4> marks{};  // last note-on time of slots 0..3
};

// While set, nothing enters any `Keys` (for running without the keyboard display).
void set_keys_off(bool off);
bool keys_off();

class Keys {
 public:
  static constexpr std::size_t kCapacity = 16384;

  Keys();

  // Producer (the renderer): never waits, never allocates. An entry that does not fit is lost
  // and the next reader forgets what it holds, so a lost key-up cannot leave a key lit.
  void send(const KeyEntry& entry);

  // Reader (the window): the state at sample time `t`. Entries later than `t` stay pending, so a
  // key lights when it is heard, not when it was rendered.
  KeysNow at(uint64_t t);

 private:
  Channel<KeyEntry> ring_;
  std::atomic<bool> missed_{false};
  std::mutex reader_;  // guards the members below
  std::deque<KeyEntry> pending_;
  KeysNow heard_;
};

}  // namespace melvark
