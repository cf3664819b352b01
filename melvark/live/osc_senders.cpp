/*
 * Checks who sent a request before it is carried out, on a separate thread so that the receive
 * thread need not wait for the look-up. submit queues the request with its sender's address; run
 * takes them one by one, counts those that fail the check and passes the others to the hand-over
 * function.
 */
#include "melvark/live/osc_senders.h"

#include <optional>
#include <system_error>

#include "melvark/live/osc_receive.h"
#include "melvark-core/platform/thread.h"

namespace melvark {

namespace {

// Requests come one at a time from a composing program; a burst past this is dropped and counted.
constexpr std::size_t kWaiting = 64;

}  // namespace

bool needs_same_user(Ask::Kind kind) {
  switch (kind) {
    case Ask::Kind::MakeVideo:
    case Ask::Kind::CancelVideo:
    case Ask::Kind::PictureColor:
    case Ask::Kind::Render:
    case Ask::Kind::Preset:
    case Ask::Kind::Channels:
    case Ask::Kind::Space:
    case Ask::Kind::Limiting:
      return true;
    case Ask::Kind::Midi:
    case Ask::Kind::AllNotesOff:
    case Ask::Kind::Ping:
    case Ask::Kind::Level:
    case Ask::Kind::Ignored:
      return false;
  }
  // There is no default case, so a value outside the listed kinds ends here and is checked.
  return true;
}

// The counts are kept by reference and must outlive the gate.
SenderGate::SenderGate(HandOver hand_over, LinkState& counts, Check check)
    : hand_over_(std::move(hand_over)),
      counts_(counts),
      check_(std::move(check)),
      waiting_(kWaiting) {
  if (!check_) {
    check_ = [](const UdpAddress& from) {
      // Any answer other than kThisUser refuses the request.
      return platform::udp_sender_owner(from) == platform::SenderOwner::kThisUser;
    };
  }
}

Result<std::unique_ptr<SenderGate>> SenderGate::start(HandOver hand_over, LinkState& counts,
                                                      Check check) {
  std::unique_ptr<SenderGate> gate(new SenderGate(std::move(hand_over), counts, std::move(check)));
  try {
    gate->thread_ = std::thread([g = gate.get()] { g->run(); });
  } catch (const std::system_error& e) {
    return fail("cannot start the OSC sender check: {}", e.code().message());
  }
  return gate;
}

SenderGate::~SenderGate() {
  waiting_.close();
  // The thread is not joinable when start failed to create it.
  if (thread_.joinable()) thread_.join();
}

bool SenderGate::submit(Ask ask, const UdpAddress& from) {
  return waiting_.push({std::move(ask), from});
}

void SenderGate::run() {
  platform::set_thread_name("sender check");
  while (std::optional<Waiting> next = waiting_.take()) {
    if (!check_(next->from)) {
      counts_.others.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // The hand-over runs on this thread, so a slow one delays the requests queued behind it.
    counts_.count_handed_over(hand_over_(next->ask, next->from));
  }
}

}  // namespace melvark
