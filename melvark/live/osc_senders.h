// Requests over the OSC link are taken from this user's programs only. Any local user can send to
// a loopback port, and a request reads or writes the user's files (a render, a video, a picture's
// colour) or changes what the window plays; so each request's sender is looked up in the system's
// table of UDP sockets, and a request from another user's socket, or from one already closed, is
// dropped unanswered and counted in `others`. Notes, pedals, controllers, levels and pings are not
// checked: they touch no file, must keep their timing, and come from short-lived senders too.
//
// The look-up reads files, so it runs on a thread of its own at normal priority, never on the
// receive thread: the receive thread hands each request over here (a full queue drops and counts
// it) and carries out everything else at once.
//
// Lifecycle: SenderGate::start(hand_over, counts) starts the "sender check" thread; submit() from
// the receive thread; the destructor stops the thread and joins it, dropping what is queued.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "melvark-core/result.h"
#include "melvark/live/osc_asks.h"
#include "melvark/live/waiting_list.h"
#include "melvark/platform/udp.h"

namespace melvark {

struct LinkState;

// Whether the kind of ask is a request that only this user's programs may make.
bool needs_same_user(Ask::Kind kind);

class SenderGate {
 public:
  // Carries out a request whose sender passed; true when everything it sent was taken.
  using HandOver = std::function<bool(Ask&, const UdpAddress&)>;
  // Whether a sender is this user's; by default the system's socket table, read anew for every
  // request: a port found to be the user's a moment ago may be another user's by now.
  using Check = std::function<bool(const UdpAddress&)>;

  static Result<std::unique_ptr<SenderGate>> start(HandOver hand_over, LinkState& counts,
                                                   Check check = {});
  ~SenderGate();
  SenderGate(const SenderGate&) = delete;
  SenderGate& operator=(const SenderGate&) = delete;

  // Queues a request; false (nothing queued) when the queue is full.
  bool submit(Ask ask, const UdpAddress& from);

 private:
  SenderGate(HandOver hand_over, LinkState& counts, Check check);
  void run();

  struct Waiting {
    Ask ask;
    UdpAddress from;
  };
  HandOver hand_over_;
  LinkState& counts_;
  Check check_;
  WaitingList<Waiting> waiting_;
  std::thread thread_;
};

}  // namespace melvark
