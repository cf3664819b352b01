// The OSC receive loop: the body of the link's receive thread. It takes every datagram that
// arrives on the link's socket, decodes it, reads each message into an `Ask` and carries it out
// at once:
//   notes, pedals, controllers  engine events for the player, stamped in sample time; while the
//                               MIDI route is in force, timed three-byte messages for the route
//   levels                      a channel-volume event (never routed)
//   all notes off               the panic command (routed: all notes off on all 16 channels)
//   ping                        "/mk/pong" 11, program name, the ping's own arguments, from the
//                               link's socket
//   limiting                    the report's subscriber set or cleared
//   picture colour              handed to the picture pool
//   render, video, preset, channels, space   queued for the window application
//
// Stamp of an event: the player's sample position at reception (read once per datagram) + the
// output delay + the message's own time-tag offset when it lies 0 to 3600 s ahead. A routed
// message is due at reception plus that offset, with no delay.
//
// Counters: an ask that was carried out whole counts in `messages`; one the table does not know
// in `ignored`; one whose event, command or ask found its queue full or its receiver gone (a
// stopped player) in `dropped`; a request from another user's program in `others` (the requests
// go through a `SenderGate`, osc_senders.h, when the receiver has one). Pings count nowhere.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "melvark/live/osc_asks.h"
#include "melvark/live/osc_replies.h"
#include "melvark/live/osc_route.h"
#include "melvark/live/osc_senders.h"
#include "melvark/live/player_state.h"
#include "melvark/live/renderer.h"
#include "melvark/live/transport.h"
#include "melvark/osc.h"
#include "melvark/platform/udp.h"

namespace melvark {

class Player;

// What the link's threads and its owner share.
struct LinkState {
  StopSignal stop;
  std::atomic<uint64_t> messages{0};
  std::atomic<uint64_t> ignored{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> others{0};  // requests from another user's programs, dropped
  LiveOut live;
  Subscriber limiting_to;
  AskQueues asks;

  // Counts an ask that was handed over: in `messages` when everything it sent was taken, else
  // in `dropped`. The receive thread and the sender check count alike through it.
  void count_handed_over(bool taken) {
    (taken ? messages : dropped).fetch_add(1, std::memory_order_relaxed);
  }
};

// The offset in seconds of a message's time tag from `now_ntp_s` (seconds since 1900): the
// difference when it lies 0 to 3600 s ahead, else 0 (past, too far, or no time).
double tag_offset_s(std::optional<uint64_t> time, double now_ntp_s);

// Carries out datagrams. One per receive thread; it keeps no state between datagrams.
class Receiver {
 public:
  // `socket` answers pings; `pictures` takes picture requests.
  Receiver(PlayerLinks player, LinkState& state, UdpSocket& socket, std::string name,
           PicturePool& pictures)
      : player_(std::move(player)),
        state_(state),
        socket_(socket),
        name_(std::move(name)),
        pictures_(pictures) {}

  // From now on requests go through `gate`, which checks their sender before it hands them to
  // `request`; without a gate they are carried out at once.
  void check_senders(SenderGate* gate) { gate_ = gate; }

  // One datagram from `from`.
  void datagram(std::span<const uint8_t> bytes, const UdpAddress& from);
  // Messages lost before they were read (the system's receive buffer was full): dropped.
  void dropped_unread(uint64_t n) { state_.dropped.fetch_add(n, std::memory_order_relaxed); }

  // Carries out a request (`needs_same_user`); true when everything it sent was taken. Safe to
  // call from another thread than `datagram`'s.
  bool request(Ask& ask, const UdpAddress& from);

 private:
  // True when everything the ask sent was taken.
  bool carry_out(Ask& ask, osc::Message& message, uint64_t sample_time, SteadyTime due,
                 const UdpAddress& from);
  bool midi(const Ask& ask, uint64_t sample_time, SteadyTime due);

  PlayerLinks player_;
  LinkState& state_;
  UdpSocket& socket_;
  std::string name_;
  PicturePool& pictures_;
  SenderGate* gate_ = nullptr;
  std::vector<osc::Message> messages_;
};

// The wait after the n-th receive error in a row: none after the first, then 1 ms doubling up to
// 100 ms.
std::chrono::milliseconds receive_back_off(int errors_in_a_row);

// The receive thread's body: receives on `socket` until `state.stop` is raised and a datagram
// (or the socket's shutting down) wakes it. A receive error is passed over; errors one after
// another are waited out, from 1 ms doubling to 100 ms, so a lasting fault does not spin.
void run_receive_loop(Receiver& receiver, UdpSocket& socket, const StopSignal& stop);

}  // namespace melvark
