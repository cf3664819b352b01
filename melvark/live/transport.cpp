/*
 * Streams a song's events to the live renderer from a background thread, each stamped with the
 * clock sample at which it is due. Transport and its thread meet in a shared State of atomics:
 * seek stores a target, the thread's next pass turns it into a new origin, and position is worked
 * out from the clock and that origin. The thread naps while the next event is early and retries it
 * when the queue is full. play_file makes a single pass without jumps, and activity_profile only
 * reads the song to build its table.
 */
#include "melvark/live/transport.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include "melvark-core/cast.h"
#include "melvark/live/player.h"
#include "melvark/platform/threads.h"

namespace melvark {

namespace {

// How much sooner than the player's delay a streamed file's events are sent.
constexpr double kFileSendAheadS = 0.1;
constexpr auto kTransportNap = std::chrono::milliseconds(2);
// Time for the panic to reach the engines before a jump's first events.
constexpr auto kPanicSettle = std::chrono::milliseconds(30);

int64_t round_signed(double x) { return saturate_cast<int64_t>(std::round(x)); }

// Counts above INT64_MAX are held there, since a plain cast would turn them negative.
int64_t as_signed(uint64_t x) { return x > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(x); }

// A sum can overflow only when both operands have the same sign, so the sign of b alone tells
// which limit to return.
int64_t add_saturating(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

void raise_streaming_thread(const char* name) {
  platform::set_thread_name(name);
  platform::raise_this_thread(platform::ThreadPriority::Highest);
}

}  // namespace

PlayerLinks PlayerLinks::of(const Player& player) {
  return {player.events, player.cmds, player.clock, player.velocities, player.delay, player.stats};
}

// The play state that the Transport copies and the song thread share. origin is the clock sample
// at which song sample 0 sounds, and goes negative after a jump further into the song than the
// clock has run. base is the lowest song sample position() may report. In target and frozen, kNone
// means no jump is pending and no position is frozen.
struct Transport::State {
  std::atomic<int64_t> origin{0};
  std::atomic<uint64_t> target{kNone};
  std::atomic<int64_t> base{0};
  std::atomic<bool> plays{true};
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::atomic<uint64_t> frozen{kNone};
  std::shared_ptr<Clock> clock;
  double length_s = 0;
  std::thread thread;

  // The flag must be set before the join, or the thread would go on looping. An idle state has no
  // thread, hence the joinable test.
  ~State() {
    stop.store(true, std::memory_order_release);
    if (thread.joinable()) thread.join();
  }
};

namespace {

// The body of the song thread, with its own copy of the events. They must be in time order: jump()
// searches them by halves, and the last one gives the song's end.
struct TransportRun {
  Transport::State* state;  // outlives the thread: its destructor joins it
  PlayerLinks links;
  std::vector<TimedEvent> events;
  double rate;
  int64_t end;  // song sample of the last event

  int64_t song_frame(std::size_t i) const { return round_signed(events[i].time_s * rate); }

  // Moves the song to sample b and sets a to the next event to send. With the clock at 48000, a
  // delay of 480 and b = 96000, c is 48480 and the origin becomes -47520, so an event at song
  // sample 96000 falls due at 48480.
  void jump(uint64_t b, std::size_t& a) {
    Transport::State& s = *state;
    links.cmds->send(Cmd::panic());  // a closed queue: the jump goes on
    std::this_thread::sleep_for(kPanicSettle);
    const uint64_t c = links.clock->live() + links.delay;
    s.origin.store(as_signed(c) - as_signed(b), std::memory_order_release);
    s.base.store(as_signed(b), std::memory_order_release);
    // Binary search for the first event at or after b. It rounds times as song_frame does, so an
    // event exactly on the jump's point is still played.
    const auto first = std::partition_point(events.begin(), events.end(), [&](const TimedEvent& e) {
      return round_signed(e.time_s * rate) < as_signed(b);
    });
    a = static_cast<std::size_t>(first - events.begin());
    if (s.plays.load(std::memory_order_acquire)) {
      // The last value of each pedal on each channel before the jump's point.
      std::array<std::array<std::optional<EventKind>, 3>, 16> pedals{};
      for (std::size_t i = 0; i < a; ++i) {
        const EventKind& k = events[i].kind;
        const int slot = k.kind() == EventKind::Kind::Sustain     ? 0
                         : k.kind() == EventKind::Kind::Sostenuto ? 1
                         : k.kind() == EventKind::Kind::Soft      ? 2
                                                                  : -1;
        // Later events overwrite earlier ones, so each slot ends with the value in force at the
        // jump. A pedal that was not used before that point stays empty and sends nothing.
        if (slot >= 0) pedals[events[i].channel % 16][slot] = k;
      }
      for (uint8_t ch = 0; ch < 16; ++ch) {
        for (const auto& pedal : pedals[ch]) {
          if (pedal) links.events->send({c, ch, *pedal});
        }
      }
    }
    s.done.store(false, std::memory_order_release);
    uint64_t expected = b;
    // Clears the target only if it is still b. A seek made during the jump has stored another
    // value, which stays for the next pass. Because origin and base are stored first, a reader
    // that sees the target gone finds the new position, not the old one.
    s.target.compare_exchange_strong(expected, Transport::kNone, std::memory_order_acq_rel);
  }

  void operator()() {
    raise_streaming_thread("melvark-song");
    Transport::State& s = *state;
    std::size_t a = 0;
    while (!s.stop.load(std::memory_order_acquire)) {
      if (const uint64_t b = s.target.load(std::memory_order_acquire); b != Transport::kNone) jump(b, a);
      const int64_t e = as_signed(links.clock->live());
      const int64_t origin = s.origin.load(std::memory_order_acquire);
      if (a >= events.size()) {
        // The last event was sent ahead of its time, so the song is done only when the clock
        // reaches its due sample. The loop keeps running afterwards, so a later seek can start the
        // song again.
        if (e >= add_saturating(origin, end)) {
          // The live clock can step back after this, by as much as a pull came late: the
          // floor keeps a played-out file at its end, so whoever sees it done sees the end too.
          s.base.store(e - origin, std::memory_order_release);
          s.done.store(true, std::memory_order_release);
        }
        std::this_thread::sleep_for(kTransportNap);
        continue;
      }
      const int64_t due = add_saturating(origin, song_frame(a));
      // An event goes out once the clock plus the delay reaches its due sample: with a delay of
      // 480, one due at 48480 is sent from clock 48000 on.
      if (add_saturating(e, as_signed(links.delay)) < due) {
        std::this_thread::sleep_for(kTransportNap);
        continue;
      }
      if (s.plays.load(std::memory_order_acquire)) {
        EventKind kind = events[a].kind;
        // A NoteOn with velocity 0 is a release in MIDI, so its velocity is left unshaped.
        if (kind.kind() == EventKind::Kind::NoteOn && kind.velocity() != 0 &&
            links.velocities->all.load(std::memory_order_relaxed)) {
          kind = EventKind::NoteOn(kind.key(), links.velocities->shape(kind.velocity() & 0x7F));
        }
        const LiveEvent live{due > 0 ? static_cast<uint64_t>(due) : 0, events[a].channel, kind};
        if (!links.events->send(live)) {
          // A closed queue ends the thread. A full one leaves a unchanged, so the same event is
          // tried again, after the loop has looked at stop and target.
          if (links.events->closed()) break;
          std::this_thread::sleep_for(kTransportNap);  // full: the renderer will make room
          continue;
        }
      }
      // Reached with plays cleared as well: due events are passed over unsent, which keeps the
      // song's place for when sending resumes.
      ++a;
    }
    s.done.store(true, std::memory_order_release);
  }
};

}  // namespace

Transport Transport::start(const PlayerLinks& links, const Performance& song) {
  auto state = std::make_shared<State>();
  const double rate = links.clock->rate;
  const double length = song.events.empty() ? 0.0 : song.events.back().time_s;
  state->origin = as_signed(links.clock->live() + links.delay);
  state->clock = links.clock;
  state->length_s = length;
  // The run holds a plain pointer to the state. A shared one would keep the state alive from its
  // own thread, and the destructor that stops that thread would not run when the last copy goes.
  TransportRun run{state.get(), links, song.events, rate, saturate_cast<int64_t>(length * rate)};
  state->thread = std::thread(std::move(run));
  return Transport(std::move(state), length, true);
}

Transport Transport::start(Player& player, const Performance& song) {
  return start(PlayerLinks::of(player), song);
}

Transport Transport::idle(std::shared_ptr<Clock> clock, double length_s) {
  auto state = std::make_shared<State>();
  state->origin = as_signed(clock->live());
  state->stop = true;
  state->done = true;
  // Zero is a real position here, unlike kNone, so position() answers 0 without looking at the
  // clock.
  state->frozen = 0;
  state->clock = std::move(clock);
  state->length_s = length_s;
  return Transport(std::move(state), length_s, false);
}

void Transport::seek(double seconds) {
  // The argument order matters: std::max returns its first argument when the comparison fails, so
  // a NaN becomes 0. In a song of 200 s, -3 gives 0 and 500 gives 200.
  const double s = std::min(length_s_, std::max(0.0, seconds));
  state_->target.store(saturate_cast<uint64_t>(s * state_->clock->rate), std::memory_order_release);
}

void Transport::stop() {
  // The position is taken while frozen is still kNone, because position() returns the frozen value
  // first. With a jump pending, the jump's target is what gets frozen.
  if (state_->frozen.load(std::memory_order_acquire) == kNone) {
    const double p = position() * state_->clock->rate;
    state_->frozen.store(saturate_cast<uint64_t>(std::round(p)), std::memory_order_release);
  }
  state_->stop.store(true, std::memory_order_release);
}

double Transport::position() const {
  const double rate = state_->clock->rate;
  if (const uint64_t f = state_->frozen.load(std::memory_order_acquire); f != kNone) {
    return static_cast<double>(f) / rate;
  }
  if (const uint64_t t = state_->target.load(std::memory_order_acquire); t != kNone) {
    return static_cast<double>(t) / rate;
  }
  // Just after the start the origin lies ahead of the clock, so this is negative and base holds
  // the position at 0. At 48000 samples a second, a clock of 96000 and an origin of 48000 give 1
  // s.
  const int64_t since = as_signed(state_->clock->live()) - state_->origin.load(std::memory_order_acquire);
  const int64_t p = std::max(since, state_->base.load(std::memory_order_acquire));
  return std::clamp(static_cast<double>(p) / rate, 0.0, length_s_);
}

bool Transport::done() const { return state_->done.load(std::memory_order_acquire); }
bool Transport::stopped() const {
  return state_->stop.load(std::memory_order_acquire) || done();
}
bool Transport::plays() const { return state_->plays.load(std::memory_order_acquire); }
void Transport::set_plays(bool plays) { state_->plays.store(plays, std::memory_order_release); }

Streaming::~Streaming() {
  // A moved-from Streaming has a null stop_ and no joinable thread, so destroying it does nothing.
  if (stop_) stop_->store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
}

Streaming play_file(const PlayerLinks& links, const Performance& song, std::shared_ptr<std::atomic<bool>> stop,
                    std::shared_ptr<std::atomic<bool>> done) {
  const double rate = links.clock->rate;
  const uint64_t start = links.delay + links.clock->live();
  const double last = song.events.empty() ? 0.0 : song.events.back().time_s;
  const uint64_t end = start + saturate_cast<uint64_t>(last * rate);

  // A file never jumps, so its events may go out a little before the renderer needs them: each
  // still sounds at its due time, and a streaming thread woken late on a busy machine does not
  // make it late.
  const uint64_t ahead = links.delay + saturate_cast<uint64_t>(std::round(kFileSendAheadS * rate));
  std::thread thread([links, events = song.events, start, rate, ahead, stop, done] {
    raise_streaming_thread("melvark-stream");
    for (const TimedEvent& e : events) {
      const uint64_t due = start + saturate_cast<uint64_t>(std::round(e.time_s * rate));
      bool stopped = false;
      for (;;) {
        // At 48000 samples a second, ahead is the delay plus 4800 samples.
        if (links.clock->live() + ahead >= due) {
          // A send refused by an open queue falls through to the stop test and the nap, then tries
          // the same event again.
          if (links.events->send({due, e.channel, e.kind})) break;
          if (links.events->closed()) {
            stopped = true;
            break;
          }
        }
        if (stop->load(std::memory_order_acquire)) {
          stopped = true;
          break;
        }
        std::this_thread::sleep_for(kTransportNap);
      }
      if (stopped) break;
    }
    done->store(true, std::memory_order_release);
  });
  return Streaming(std::move(stop), std::move(thread), end);
}

std::vector<float> activity_profile(const Performance& song) {
  std::vector<float> profile(kProfileSlices, 0.0f);
  // The floor of 1 ms keeps slice() from dividing by zero for an empty song or one whose events
  // are all at time 0.
  const double length = std::max(song.events.empty() ? 0.0 : song.events.back().time_s, 0.001);
  // In a song of 120 s, t = 30 gives 30 / 120 * 600 = slice 150. The very end gives 600 and is
  // held to 599. The cap at 1e9 comes before the cast because converting a double too large for
  // the integer type is undefined.
  auto slice = [&](double t) -> std::size_t {
    const double x = std::floor(t / length * static_cast<double>(kProfileSlices));
    if (!(x > 0)) return 0;  // negative, or no number
    return std::min(static_cast<std::size_t>(std::min(x, 1e9)), kProfileSlices - 1);
  };
  enum class State : uint8_t { Off, Held, Sustained };
  struct Note {
    double onset = 0;
    float weight = 0;
    State state = State::Off;
  };
  std::array<Note, 128> notes{};
  bool sustain = false;  // one pedal for the whole file: the profile is a rough picture
  // Both end slices count, and the end is never taken before the onset, so even the shortest note
  // marks one slice.
  auto add = [&](const Note& n, double end) {
    for (std::size_t i = slice(n.onset), last = slice(std::max(n.onset, end)); i <= last; ++i) {
      profile[i] += n.weight;
    }
  };
  for (const TimedEvent& e : song.events) {
    const EventKind& k = e.kind;
    switch (k.kind()) {
      case EventKind::Kind::NoteOn: {
        Note& n = notes[k.key() & 0x7F];
        if (n.state != State::Off) add(n, e.time_s);
        const float v = static_cast<float>(k.velocity());
        // Squaring favours hard strokes: velocity 100 weighs 10000, four times velocity 50.
        n = {e.time_s, v * v, State::Held};
        break;
      }
      case EventKind::Kind::NoteOff: {
        Note& n = notes[k.key() & 0x7F];
        if (!sustain) {
          if (n.state != State::Off) add(n, e.time_s);
          n.state = State::Off;
        } else if (n.state == State::Held) {
          n.state = State::Sustained;
        }
        break;
      }
      case EventKind::Kind::Sustain:
        // Values 0 to 63 mean pedal up. Only notes whose keys were already released end here; held
        // ones go on until their own NoteOff.
        if (k.value() <= 63) {
          for (Note& n : notes) {
            if (n.state != State::Sustained) continue;
            add(n, e.time_s);
            n.state = State::Off;
          }
          sustain = false;
        } else {
          sustain = true;
        }
        break;
      default: break;
    }
  }
  // Notes without a release are counted up to the last event.
  for (const Note& n : notes) {
    if (n.state != State::Off) add(n, length);
  }
  return profile;
}

}  // namespace melvark
