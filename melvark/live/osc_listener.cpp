/*
 * Builds the running link and takes it apart again. open_link gets through the socket steps first,
 * then fills an OscIn piece by piece, later pieces borrowing references to earlier ones, and
 * starts the receive thread last. The destructor raises the stop signal shared through LinkState,
 * wakes the blocked receive and joins the threads. osc::listen only reduces a Player to its
 * PlayerLinks and passes the rest on.
 */
#include "melvark/live/osc_listener.h"

#include <system_error>

#include <fmt/format.h>

#include "melvark-core/base/fatal.h"
#include "melvark/live/player.h"

namespace melvark {

Result<std::unique_ptr<OscIn>> open_link(const PlayerLinks& player, uint16_t port, std::string name,
                                         ListenOptions options) {
  bool in_use = false;
  Result<UdpSocket> bound = UdpSocket::bind_loopback(port, &in_use);
  if (!bound) {
    if (in_use) return fail("port {} is in use by another program", port);
    return fail("port {} cannot be opened ({})", port, bound.error());
  }
  // Receives have no timeout after this, so a quiet link never looks at the stop flag by itself;
  // the destructor has to wake it.
  if (Status s = bound->block_forever(); !s) return std::move(s).take_error();
  const Result<uint16_t> local = bound->local_port();
  if (!local) return fail(local.error());
  Result<UdpSocket> second = bound->clone();
  if (!second) return std::move(second).take_error();

  // The destructor uses state_ without a null check, so the object is made only after the early
  // returns above, and state_ is filled before the next one.
  std::unique_ptr<OscIn> link(new OscIn());
  OscIn& l = *link;
  l.port_ = *local;
  l.wake_by_message_ = options.wake_by_message;
  l.state_ = std::make_unique<LinkState>();
  l.socket_ = std::make_unique<UdpSocket>(std::move(*bound));
  l.report_socket_ = std::make_unique<UdpSocket>(std::move(*second));

  // From here on a failure leaves through ~OscIn, which joins whatever was started.
  try {
    // std::thread copies name, which leaves the original for the receiver to take by move below.
    l.report_thread_ =
        std::thread(run_limiting_report, std::cref(l.state_->stop), std::ref(*player.stats),
                    std::cref(l.state_->limiting_to), std::ref(*l.report_socket_), name);
  } catch (const std::system_error& e) {
    return fail(e.code().message());
  }
  Result<std::unique_ptr<PicturePool>> pool =
      PicturePool::start(options.pictures ? options.pictures : no_picture_reader());
  if (!pool) return std::move(pool).take_error();
  l.pictures_ = std::move(*pool);
  l.receiver_ =
      std::make_unique<Receiver>(player, *l.state_, *l.socket_, std::move(name), *l.pictures_);
  // Started from the owner's thread, so it runs at normal priority, unlike the receive thread.
  Result<std::unique_ptr<SenderGate>> gate = SenderGate::start(
      [r = l.receiver_.get()](Ask& ask, const UdpAddress& from) { return r->request(ask, from); },
      *l.state_, std::move(options.check_sender));
  if (!gate) return std::move(gate).take_error();
  l.gate_ = std::move(*gate);
  // Must come before the receive thread starts: gate_ is a plain pointer, and the thread's start
  // is what makes the write visible to it.
  l.receiver_->check_senders(l.gate_.get());
  try {
    l.receive_thread_ = std::thread(run_receive_loop, std::ref(*l.receiver_), std::ref(*l.socket_),
                                    std::cref(l.state_->stop));
  } catch (const std::system_error& e) {
    fatal(fmt::format("cannot start the OSC receive thread: {}", e.what()));
  }
  return link;
}

OscIn::~OscIn() {
  state_->live.route(nullptr);
  // Raised before the wake-up: a loop woken with the flag still down would handle the message as
  // an ordinary datagram and block again.
  state_->stop.raise();
  if (receive_thread_.joinable()) {
    bool woken = false;
    if (wake_by_message_) {
      if (Result<UdpSocket> waker = UdpSocket::bind_loopback(0)) {
        woken = waker->send_to(osc::encode("/mk/stop", {}), UdpAddress::loopback(port_));
      }
    }
    // Closing always completes: without the wake-up the socket is shut down, which returns the
    // blocked receive at once.
    if (!woken) socket_->shut_down();
    receive_thread_.join();
  }
  gate_.reset();  // before the pictures and the asks it hands requests to
  if (report_thread_.joinable()) report_thread_.join();
  pictures_.reset();
}

// Each counter is read once, so the test and the printed figure agree while the threads keep
// counting. With 12 messages, 3 ignored and 2 dropped it gives "OSC messages 12 (ignored 3,
// dropped 2)" and three spaces.
std::string OscIn::counts_text() const {
  const uint64_t lost = dropped();
  const uint64_t foreign = others();
  std::string inside = fmt::format("ignored {}", ignored());
  if (lost > 0) inside += fmt::format(", dropped {}", lost);
  if (foreign > 0) inside += fmt::format(", other users {}", foreign);
  return fmt::format("OSC messages {} ({})   ", messages(), inside);
}

namespace osc {

Result<std::unique_ptr<OscIn>> listen(Player& player, uint16_t port, std::string name,
                                      ListenOptions options) {
  return open_link(PlayerLinks::of(player), port, std::move(name), std::move(options));
}

}  // namespace osc

}  // namespace melvark
