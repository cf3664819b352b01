// The silent player under pressure, in real time: a flood of OSC notes timed far ahead must not
// hold up what is played now, and an underrun must cost only the notes due in it, counted as
// late, with the clock keeping the output's time afterwards. Runs for seconds: labelled slow.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "melvark/live/osc_listener.h"
#include "melvark/live/player.h"
#include "melvark/live/transport.h"
#include "melvark/osc.h"
#include "melvark/platform/udp.h"

namespace melvark {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// Counts the note-ons that reach it, per key, where a test can read them while it plays; stalls
// the rendering thread once when asked, as a busy machine would.
struct Heard {
  std::array<std::atomic<int>, 128> ons{};
  std::atomic<int> stall_ms{0};
};

class Listener final : public Engine {
 public:
  explicit Listener(std::shared_ptr<Heard> heard) : heard_(std::move(heard)) {}
  void event(uint32_t, uint64_t packed) override {
    const EventKind e = unpack(packed);
    if (e.kind() == EventKind::Kind::NoteOn && e.velocity() > 0) heard_->ons[e.key() % 128]++;
  }
  void process(std::span<float> left, std::span<float> right) override {
    process_piece(left.first(kBlockFrames), right.first(kBlockFrames));
  }
  bool pieces() const override { return true; }
  void process_piece(std::span<float> left, std::span<float> right) override {
    if (const int ms = heard_->stall_ms.exchange(0); ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
  }
  bool idle() const override { return false; }
  uint32_t active_voices() const override { return 0; }

 private:
  std::shared_ptr<Heard> heard_;
};

// Waits up to `limit` for `key` to have been heard.
bool heard_within(const Heard& heard, uint8_t key, std::chrono::milliseconds limit) {
  const auto until = steady_clock::now() + limit;
  while (heard.ons[key].load() == 0) {
    if (steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(PlayerPressure, FarTimedOscFloodLeavesKeyboardAndFileOnTime) {
  auto heard = std::make_shared<Heard>();
  auto started = Player::start(std::make_unique<Listener>(heard), 0.02, OutputMode::Silent, 0);
  ASSERT_TRUE(started.ok()) << started.error();
  Player& p = **started;
  auto link = osc::listen(p, 0, "Corvane");
  ASSERT_TRUE(link.ok()) << link.error();
  OscIn& osc = **link;

  // 16 bundles of 2,300 note-ons (key 30) timed 3,000 s ahead: more than the event channel and
  // the schedule hold together.
  auto sender = platform::UdpSocket::bind_loopback(0);
  ASSERT_TRUE(sender.ok());
  const std::vector<uint8_t> note = osc::encode("/mk/note_on", {osc::Arg::integer(30), osc::Arg::integer(100)});
  const std::vector<std::vector<uint8_t>> notes(2300, note);
  const uint64_t tag = osc::tag_of_seconds(osc::now_ntp_seconds() + 3000.0);
  const std::vector<uint8_t> bundle = osc::bundle(tag, notes);
  ASSERT_LE(bundle.size(), 65507u);
  constexpr uint64_t kFlood = 16 * 2300;
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(sender->send_to(bundle, platform::UdpAddress::loopback(osc.port())));
    // Paced, so the socket's receive buffer never overflows.
    const auto until = steady_clock::now() + 5s;
    while (osc.messages() + osc.dropped() < static_cast<uint64_t>(i + 1) * 2300 &&
           steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
  }
  ASSERT_EQ(osc.messages() + osc.dropped(), kFlood);
  // Everything the schedule of later events could not hold was refused and counted.
  const auto until = steady_clock::now() + 2s;
  while (p.stats->refused.load() < kFlood - Renderer::kLaterCapacity && steady_clock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(p.stats->refused.load(), kFlood - Renderer::kLaterCapacity);
  EXPECT_EQ(osc.dropped(), 0u);
  EXPECT_EQ(heard->ons[30].load(), 0);

  // A keyboard note, stamped as MIDI input stamps it.
  ASSERT_TRUE(p.events->send({p.stamp(), 0, EventKind::NoteOn(60, 100)}));
  EXPECT_TRUE(heard_within(*heard, 60, 1000ms));
  // A live OSC note.
  ASSERT_TRUE(sender->send_to(osc::encode("/mk/note_on", {osc::Arg::integer(62), osc::Arg::integer(90)}),
                              platform::UdpAddress::loopback(osc.port())));
  EXPECT_TRUE(heard_within(*heard, 62, 1000ms));
  // A file streamed into the same player.
  Performance song;
  song.events = {{0.05, 0, EventKind::NoteOn(64, 80)}, {0.1, 0, EventKind::NoteOff(64)}};
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    Streaming streaming = play_file(PlayerLinks::of(p), song, stop, done);
    EXPECT_TRUE(heard_within(*heard, 64, 1000ms));
    const auto end = steady_clock::now() + 2s;
    while (!done->load() && steady_clock::now() < end) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(done->load());
  }
  link->reset();
}

// Frames the output has asked for that the clock has not counted.
int64_t unheard(const Player& p) {
  const uint64_t clock = p.clock->frames.load();
  return static_cast<int64_t>(p.stats->frames.load()) - static_cast<int64_t>(clock);
}

TEST(PlayerPressure, UnderrunCountsItsNotesLateAndTheClockKeepsTheOutputsTime) {
  auto heard = std::make_shared<Heard>();
  auto started = Player::start(std::make_unique<Listener>(heard), 0.02, OutputMode::Silent, 0);
  ASSERT_TRUE(started.ok()) << started.error();
  Player& p = **started;
  const auto settled = steady_clock::now() + 2s;
  while (!p.stats->counting.load() && steady_clock::now() < settled) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(p.stats->counting.load());
  std::this_thread::sleep_for(100ms);
  // Frames the output asked for but the clock did not count: those before the first rendered
  // frames. From here on the two move together, underruns or not.
  const int64_t behind = unheard(p);

  // Notes every 10 ms over the next 0.6 s; the rendering thread stalls for 200 ms among them.
  const uint64_t first = p.stamp() + 4800;
  constexpr int kNotes = 60;
  for (int i = 0; i < kNotes; ++i) {
    ASSERT_TRUE(p.events->send({first + static_cast<uint64_t>(i) * 480, 0, EventKind::NoteOn(uint8_t(21 + i), 100)}));
  }
  std::this_thread::sleep_for(250ms);
  heard->stall_ms = 200;
  std::this_thread::sleep_for(900ms);

  int notes = 0;
  for (int i = 0; i < kNotes; ++i) notes += heard->ons[21 + i].load();
  EXPECT_EQ(notes, kNotes);
  EXPECT_GE(p.stats->underruns.load(), 1u);
  // About 18 notes fell due while nothing was rendered; they sounded late, and say so.
  EXPECT_GE(p.stats->late.load(), 10u);
  // The clock carries no slip: it has counted every frame the output played since (give or
  // take the one pull that may lie between the two readings).
  EXPECT_NEAR(static_cast<double>(unheard(p)), static_cast<double>(behind), 960.0);
  EXPECT_GE(p.clock->skipped.load(), 4800u);
}

}  // namespace
}  // namespace melvark
