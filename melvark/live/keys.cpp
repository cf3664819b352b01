/*
 * Carries key changes from the renderer through a ring into a pending list, and applies them to
 * the held state once their time has come.
 */
#include "melvark/live/keys.h"

namespace melvark {

namespace {
std::atomic<bool> g_keys_off{false};
}

void set_keys_off(bool off) { g_keys_off.store(off, std::memory_order_relaxed); }
bool keys_off() { return g_keys_off.load(std::memory_order_relaxed); }

Keys::Keys() : ring_(kCapacity) {}

void Keys::send(const KeyEntry& entry) {
  if (keys_off()) return;
  if (!ring_.send(entry)) missed_.store(true, std::memory_order_release);
}

KeysNow Keys::at(uint64_t t) {
  std::lock_guard lock(reader_);
  // After a loss the keys and pedals are forgotten but the slot marks stay. Entries still in the
  // ring are applied as usual.
  if (missed_.exchange(false, std::memory_order_acq_rel)) {
    pending_.clear();
    heard_.down.reset();
    heard_.pedals = {};
  }
  KeyEntry entry;
  while (ring_.receive(entry)) pending_.push_back(entry);
  // Stops at the first later entry, so entries must be sent in time order.
  while (!pending_.empty() && pending_.front().time <= t) {
    const KeyEntry e = pending_.front();
    pending_.pop_front();
    if (e.code == kKeyClear) {
      heard_.down.reset();
      heard_.pedals = {};
    } else if (e.code >= kKeySustain && e.code < kKeySustain + 3) {
      heard_.pedals[e.code - kKeySustain] = e.value;
    } else if (e.code >= kKeySlotMark && e.code < kKeySlotMark + 4) {
      heard_.marks[e.code - kKeySlotMark] = e.time;
    } else if (e.code < 128) {
      heard_.down.set(e.code, e.value != 0);
    }
  }
  return heard_;
}

}  // namespace melvark
