// The OSC link: one UDP socket on 127.0.0.1, the receive thread (osc_receive.h), the "limiting
// report" thread and the "picture colour" pool (osc_replies.h), and the timed MIDI route
// (osc_route.h). `OscIn` owns all of it; every thread it starts is joined when it closes.
//
// Lifecycle, in call order:
//   osc::listen(player, port, name)   binds 127.0.0.1:port (0: the system chooses), starts the
//                                     threads; "port {} is in use by another program" or
//                                     "port {} cannot be opened ({})" when it cannot bind
//   while open, from the owner:       port(), messages(), ignored(), dropped(), others(), route(sink),
//                                     asks() (the window application takes one of each kind per
//                                     frame; the console tool leaves them queued)
//   ~OscIn                            ends the route (its thread silences the sink and is joined),
//                                     raises the stop flag, wakes the receive thread with
//                                     "/mk/stop" sent to its own port (shutting the socket down
//                                     when that cannot be sent), joins the receive thread, the
//                                     report thread and the picture pool, and drops the asks
//                                     still queued, unanswered
//
// A link may outlive its player: what it sends to a stopped player counts as dropped. Requests
// are taken from this user's programs only (osc_senders.h); others count in `others`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "melvark-core/result.h"
#include "melvark/live/midi_out.h"
#include "melvark/live/osc_asks.h"
#include "melvark/live/osc_receive.h"
#include "melvark/live/osc_replies.h"
#include "melvark/platform/udp.h"

namespace melvark {

class Player;

struct ListenOptions {
  // Reads pictures for "/mk/picture_color"; none: every request is answered "failed".
  std::shared_ptr<PictureReader> pictures;
  // False closes the link by shutting its socket down alone, as it does when the wake-up cannot
  // be sent (for tests of that road).
  bool wake_by_message = true;
  // Tells whether a request's sender is this user's program; none: the system's socket table.
  SenderGate::Check check_sender{};
};

class OscIn {
 public:
  ~OscIn();
  OscIn(const OscIn&) = delete;
  OscIn& operator=(const OscIn&) = delete;

  // The port the link listens on (the one the system chose for port 0).
  uint16_t port() const { return port_; }
  uint64_t messages() const { return state_->messages.load(std::memory_order_relaxed); }
  uint64_t ignored() const { return state_->ignored.load(std::memory_order_relaxed); }
  // Asks that found their queue full or their receiver gone, and routed messages with no room.
  uint64_t dropped() const {
    return state_->dropped.load(std::memory_order_relaxed) + state_->live.dropped();
  }
  // Requests from another user's programs (or from a socket closed before it could be looked
  // up), dropped unanswered.
  uint64_t others() const { return state_->others.load(std::memory_order_relaxed); }
  // The console tool's status: "OSC messages {} (ignored {})   ", with ", dropped {}" inside
  // the brackets once any was dropped and ", other users {}" once any came from another user.
  std::string counts_text() const;

  // Starts, replaces or (without a sink) ends the timed MIDI route.
  void route(std::unique_ptr<Sink> sink) { state_->live.route(std::move(sink)); }
  bool routing() const { return state_->live.routing(); }

  AskQueues& asks() { return state_->asks; }

 private:
  friend Result<std::unique_ptr<OscIn>> open_link(const PlayerLinks&, uint16_t, std::string,
                                                  ListenOptions);
  OscIn() = default;

  std::unique_ptr<LinkState> state_;
  std::unique_ptr<UdpSocket> socket_;         // the receive thread's; answers pings
  std::unique_ptr<UdpSocket> report_socket_;  // a second handle, for the limiting report
  std::unique_ptr<PicturePool> pictures_;
  std::unique_ptr<Receiver> receiver_;
  std::unique_ptr<SenderGate> gate_;  // hands requests to `receiver_` from its own thread
  std::thread receive_thread_;
  std::thread report_thread_;
  uint16_t port_ = 0;
  bool wake_by_message_ = true;
};

// Opens the link on the parts of a player.
Result<std::unique_ptr<OscIn>> open_link(const PlayerLinks& player, uint16_t port, std::string name,
                                         ListenOptions options = {});

namespace osc {

// Opens the OSC link on a running player; `name` goes into the replies ("Corvane"). Dropping the
// result closes the link. This is what `play --osc-in PORT` and the window application call.
Result<std::unique_ptr<OscIn>> listen(Player& player, uint16_t port, std::string name,
                                      ListenOptions options = {});

}  // namespace osc

}  // namespace melvark
