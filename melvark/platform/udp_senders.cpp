// The listener's memory of senders found to be this user's: the same on every system, over the
// system's own `udp_sender_owner`.
#include <algorithm>

#include "melvark/platform/udp.h"

namespace melvark::platform {

bool SameUserSenders::allowed(const UdpAddress& from) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    std::erase_if(known_, [&](const Known& k) { return k.until <= now; });
    for (const Known& k : known_) {
      if (k.address == from) return true;
    }
  }
  if (udp_sender_owner(from) != SenderOwner::kThisUser) return false;
  std::lock_guard lock(mutex_);
  // A link has a peer or two; many different ports at once are not worth remembering.
  constexpr std::size_t kMostKnown = 32;
  if (known_.size() < kMostKnown) known_.push_back({from, now + remember_});
  return true;
}

}  // namespace melvark::platform
