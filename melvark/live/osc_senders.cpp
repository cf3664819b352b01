#include "melvark/live/osc_senders.h"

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
  return true;
}

SenderGate::SenderGate(HandOver hand_over, LinkState& counts, Check check)
    : hand_over_(std::move(hand_over)), counts_(counts), check_(std::move(check)) {
  if (!check_) {
    check_ = [](const UdpAddress& from) {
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
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool SenderGate::submit(Ask ask, const UdpAddress& from) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || waiting_.size() >= kWaiting) return false;
    waiting_.push_back({std::move(ask), from});
  }
  cv_.notify_one();
  return true;
}

void SenderGate::run() {
  platform::set_thread_name("sender check");
  for (;;) {
    Waiting next;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    if (!check_(next.from)) {
      counts_.others.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    counts_.count_handed_over(hand_over_(next.ask, next.from));
  }
}

}  // namespace melvark
