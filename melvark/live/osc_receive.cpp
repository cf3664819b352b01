/*
 * Turns datagrams into engine events, routed MIDI, replies and queued asks. run_receive_loop
 * blocks on the socket and passes each datagram to Receiver::datagram, which decodes it, stamps
 * every message and reads it into an Ask. Requests that need a sender check go to the gate, which
 * calls request later from its own thread; the rest run at once through carry_out. Both ways end
 * in a flag saying whether everything was taken, and the counters follow from it.
 */
#include "melvark/live/osc_receive.h"

#include <algorithm>
#include <chrono>

#include "melvark-core/cast.h"
#include "melvark/live/midi_in.h"
#include "melvark/live/player.h"
#include "melvark/platform/threads.h"

namespace melvark {

namespace {

// The largest offset a time tag may give; a tag further ahead plays at once.
constexpr double kLongestOffsetS = 3600.0;
// One receive buffer, as large as a datagram can be.
constexpr std::size_t kBufferBytes = 65536;
// Long enough that a lasting fault costs next to nothing, short enough to notice its end.
constexpr auto kLongestBackOff = std::chrono::milliseconds(100);

}  // namespace

std::chrono::milliseconds receive_back_off(int errors_in_a_row) {
  if (errors_in_a_row <= 1) return std::chrono::milliseconds(0);
  // The inner limit keeps the shift small however long the fault lasts. The 2nd error gives 1 << 0
  // = 1 ms, the 8th 64 ms, and from the 9th on 128 is cut to 100 ms.
  return std::min(std::chrono::milliseconds(1 << std::min(errors_in_a_row - 2, 7)), kLongestBackOff);
}

double tag_offset_s(std::optional<uint64_t> time, double now_ntp_s) {
  if (!time) return 0.0;
  const double d = osc::tag_seconds(*time) - now_ntp_s;
  // A tag 2.5 s ahead gives 2.5; one 3601 s ahead or already past gives 0, so the message plays at
  // once instead of being lost.
  return d >= 0.0 && d <= kLongestOffsetS ? d : 0.0;
}

void Receiver::datagram(std::span<const uint8_t> bytes, const UdpAddress& from) {
  // Every message of a datagram is stamped from the same moment.
  const uint64_t position = player_.clock->arrival();
  messages_.clear();
  osc::element(bytes, std::nullopt, messages_, 0);
  for (osc::Message& message : messages_) {
    const double offset_s = tag_offset_s(message.time, osc::now_ntp_seconds());
    // Seconds become frames at the player's rate: 0.5 s at 48000 is 24000 frames.
    const uint64_t offset_frames = saturate_cast<uint64_t>(offset_s * player_.clock->rate);
    const SteadyTime due = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(offset_s));
    Ask ask = read_ask(message);
    // Stamps wrap, as every live stamp does.
    const uint64_t sample_time = player_.delay + position + offset_frames;
    // An ask the gate accepts is not counted here, since the gate counts it once its sender is
    // known; counting it here too would count it twice.
    if (gate_ && needs_same_user(ask.kind)) {
      if (!gate_->submit(std::move(ask), from)) state_.dropped.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // carry_out may move the contents out of ask, so only its kind is read afterwards.
    const bool taken = carry_out(ask, message, sample_time, due, from);
    if (ask.kind == Ask::Kind::Ignored) {
      state_.ignored.fetch_add(1, std::memory_order_relaxed);
    } else if (ask.kind != Ask::Kind::Ping) {
      state_.count_handed_over(taken);
    }
  }
}

bool Receiver::midi(const Ask& ask, uint64_t sample_time, SteadyTime due) {
  Velocities& map = *player_.velocities;
  const bool shape_all = map.all.load(std::memory_order_relaxed);
  // The channel fills the low four bits, which are 0 in midi[0]: 0x90 on channel index 3 becomes
  // 0x93. An index above 15 would spill into the message type.
  const uint8_t status = static_cast<uint8_t>(ask.midi[0] | ask.channel);
  if (state_.live.routing()) {
    Message bytes{status, ask.midi[1], ask.midi[2]};
    // A note on with velocity 0 means note off in MIDI, so it passes unshaped, here and in the
    // player branch below.
    if (ask.midi[0] == 0x90 && bytes[2] > 0 && shape_all) bytes[2] = map.shape(bytes[2]);
    return state_.live.send(due, bytes);
  }
  const uint8_t raw[3] = {status, ask.midi[1], ask.midi[2]};
  bool taken = true;
  for (EventKind event : parse_midi(raw)) {
    if (event.kind() == EventKind::Kind::NoteOn && event.velocity() > 0 && shape_all) {
      event = EventKind::NoteOn(event.key(), map.shape(event.velocity()));
    }
    // The send stands before the && so that it still runs after an earlier event was refused.
    taken = player_.events->send({sample_time, ask.channel, event}) && taken;
  }
  return taken;
}

bool Receiver::carry_out(Ask& ask, osc::Message& message, uint64_t sample_time, SteadyTime due,
                         const UdpAddress& from) {
  switch (ask.kind) {
    case Ask::Kind::Midi:
      return midi(ask, sample_time, due);
    case Ask::Kind::AllNotesOff: {
      // The panic command carries no stamp, so a time tag on the message delays only the routed
      // form below.
      if (!state_.live.routing()) return player_.cmds->send(Cmd::panic());
      bool taken = true;
      for (uint8_t channel = 0; channel < 16; ++channel) {
        // Controller 123 is MIDI's All Notes Off. A refused channel does not stop the loop, so the
        // remaining ones are still silenced.
        taken = state_.live.send(due, {static_cast<uint8_t>(0xB0 | channel), 123, 0}) && taken;
      }
      return taken;
    }
    case Ask::Kind::Level:
      // Goes to the player even while a route is in force.
      return player_.events->send({sample_time, ask.channel, EventKind::Volume(ask.level_db)});
    case Ask::Kind::Ping: {
      std::vector<osc::Arg> args{osc::Arg::integer(11), osc::Arg::text(name_)};
      args.insert(args.end(), message.args.begin(), message.args.end());
      socket_.send_to(osc::encode("/mk/pong", args), from);
      return true;
    }
    case Ask::Kind::Limiting:
    case Ask::Kind::PictureColor:
    case Ask::Kind::MakeVideo:
    case Ask::Kind::CancelVideo:
    case Ask::Kind::Render:
    case Ask::Kind::Preset:
    case Ask::Kind::Channels:
    case Ask::Kind::Space:
      return request(ask, from);
    case Ask::Kind::Ignored:
      return true;
  }
  return true;
}

// Uses only state_ and pictures_, never the decode buffer messages_, because the gate's thread may
// be here while the receive thread is inside datagram.
bool Receiver::request(Ask& ask, const UdpAddress& from) {
  switch (ask.kind) {
    case Ask::Kind::Limiting:
      state_.limiting_to.set(ask.on ? std::optional<UdpAddress>(from) : std::nullopt);
      return true;
    case Ask::Kind::PictureColor:
      return pictures_.submit(std::move(ask.args), from);
    case Ask::Kind::MakeVideo:
      return state_.asks.video.push({std::move(ask.args), false, from});
    case Ask::Kind::CancelVideo:
      // A cancel shares the queue with the make asks, so the window meets them in the order they
      // were queued.
      return state_.asks.video.push({{}, true, from});
    case Ask::Kind::Render:
      return state_.asks.render.push(render_ask(ask.args, from));
    case Ask::Kind::Preset:
      return state_.asks.preset.push({std::move(ask.name), ask.channel, ask.force, from});
    case Ask::Kind::Channels:
      return state_.asks.channels.push({std::move(ask.numbers), from});
    case Ask::Kind::Space:
      // Reads name without a test, so a Space ask must carry one.
      return state_.asks.space.push({std::move(*ask.name), from});
    default:
      return true;
  }
}

void run_receive_loop(Receiver& receiver, UdpSocket& socket, const StopSignal& stop) {
  platform::raise_this_thread(platform::ThreadPriority::Events);
  std::vector<uint8_t> buffer(kBufferBytes);
  int errors_in_a_row = 0;
  // Taken as a baseline, so only datagrams lost after this point are added to the dropped count.
  uint32_t overflowed = socket.overflowed();
  while (!stop.raised()) {
    UdpAddress from;
    const Result<std::size_t> got = socket.receive(buffer, from);
    if (!got) {
      // A lasting fault (the socket gone bad) must not spin a high-priority thread.
      errors_in_a_row = std::min(errors_in_a_row + 1, 64);
      if (const auto wait = receive_back_off(errors_in_a_row); wait.count() > 0) stop.wait_for(wait);
      continue;
    }
    errors_in_a_row = 0;
    // Each datagram the system dropped held one message at least (a bundle's count is unknown).
    receiver.dropped_unread(socket.overflowed() - overflowed);
    overflowed = socket.overflowed();
    if (stop.raised()) break;  // the closing link's wake-up, left unread
    receiver.datagram(std::span(buffer).first(*got), from);
  }
}

}  // namespace melvark
