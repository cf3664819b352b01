// The render-ahead thread rests while nothing sounds, rendering nothing while the device plays
// silence, and is woken by what comes: notes sent at any moment of its sleep still sound at their
// stamps, whole, and their last frames (held in the limiter's look-ahead when the engine went
// quiet) are played before it sleeps again. Runs for seconds: labelled slow.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "melvark-core/signal/loudness.h"
#include "melvark/live/player.h"

namespace melvark {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr double kRate = 48000.0;
constexpr float kLevel = 0.01f;  // far below the limiter's ceiling, even at the output's +6 dB

// Silent until a note on, plays a constant from its frame to the note off's, and is idle again.
class Onset final : public Engine {
 public:
  explicit Onset(std::atomic<uint64_t>& calls) : calls_(calls) {}
  void event(uint32_t offset, uint64_t packed) override { event_on(offset, 0, packed); }
  void event_on(uint32_t offset, uint8_t, uint64_t packed) override {
    const auto kind = unpack(packed).kind();
    if (kind == EventKind::Kind::NoteOn) on_at_ = offset;
    if (kind == EventKind::Kind::NoteOff) off_at_ = offset;
  }
  void process(std::span<float> left, std::span<float> right) override {
    process_piece(left.first(kBlockFrames), right.first(kBlockFrames));
  }
  bool pieces() const override { return true; }
  void process_piece(std::span<float> left, std::span<float> right) override {
    calls_.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < left.size(); ++i) {
      if (on_at_ == i) sounding_ = true;
      if (off_at_ == i) sounding_ = false;
      left[i] = right[i] = sounding_ ? kLevel : 0.0f;
    }
    on_at_.reset();
    off_at_.reset();
  }
  bool idle() const override { return !sounding_ && !on_at_; }
  uint32_t active_voices() const override { return sounding_ ? 1 : 0; }

 private:
  std::atomic<uint64_t>& calls_;
  std::optional<uint32_t> on_at_, off_at_;
  bool sounding_ = false;
};

// What the device played: the left channel, frame by frame from the first pull.
struct Tape {
  std::vector<float> left = std::vector<float>(static_cast<std::size_t>(kRate * 30));
  std::atomic<uint64_t> frames{0};
};

// A device taking 480 frames every 10 ms on the clock (no drift), onto a tape.
class Recording final : public Output {
 public:
  static constexpr std::size_t kBlock = 480;

  Recording(std::shared_ptr<Pull> pull, std::shared_ptr<Tape> tape)
      : thread_([this, pull, tape] {
          std::vector<float> buffer(2 * kBlock);
          const auto t0 = steady_clock::now();
          for (uint64_t k = 1; !stop_; ++k) {
            (*pull)(buffer, 2);
            const uint64_t at = tape->frames.load();
            for (std::size_t i = 0; i < kBlock && at + i < tape->left.size(); ++i)
              tape->left[at + i] = buffer[2 * i];
            tape->frames.store(at + kBlock);
            std::this_thread::sleep_until(t0 + milliseconds(10 * k));
          }
        }) {}
  ~Recording() override {
    stop_ = true;
    thread_.join();
  }
  const std::string& label() const override { return label_; }

 private:
  std::atomic<bool> stop_{false};
  std::string label_ = "recording";
  std::thread thread_;
};

// Waits (at most 5 s) until the engine has not been called for 100 ms while the output went on
// (the device played on; the render-ahead thread may render nothing at all meanwhile).
bool wait_for_rest(const std::atomic<uint64_t>& calls, const Tape& tape) {
  const auto give_up = steady_clock::now() + std::chrono::seconds(5);
  while (steady_clock::now() < give_up) {
    const uint64_t c0 = calls.load(), f0 = tape.frames.load();
    std::this_thread::sleep_for(milliseconds(100));
    if (calls.load() == c0 && tape.frames.load() > f0 + 2400) return true;
  }
  return false;
}

TEST(PlayerRest, NotesSentWhileTheThreadRestsSoundAtTheirStampsWhole) {
  std::atomic<uint64_t> calls{0};
  auto tape = std::make_shared<Tape>();
  OutputBackend backend;
  backend.rate = [] { return Result<double>(kRate); };
  backend.open = [tape](std::shared_ptr<Pull> pull, double,
                        std::shared_ptr<Stats>) -> Result<std::unique_ptr<Output>> {
    return std::unique_ptr<Output>(std::make_unique<Recording>(std::move(pull), tape));
  };
  // A 50 ms lead, small pieces as in the window program: room for a busy machine's scheduling.
  auto player = Player::start(std::make_unique<Onset>(calls), 0.05, OutputMode::Shared, 0, &backend);
  ASSERT_TRUE(player.ok()) << player.error();
  Player& p = **player;
  ASSERT_TRUE(p.small_blocks);

  constexpr uint64_t kNoteFrames = 480;
  std::vector<uint64_t> stamps;
  for (int round = 0; round < 12; ++round) {
    ASSERT_TRUE(wait_for_rest(calls, *tape)) << "the engine was still called, round " << round;
    // Asleep: the render-ahead thread renders nothing at all, not even silence.
    const uint64_t rendered = p.stats->rendered.load();
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(p.stats->rendered.load(), rendered) << "silence still rendered at rest, round " << round;
    // Sent at a different moment of the output's 10 ms period each time.
    std::this_thread::sleep_for(std::chrono::microseconds(830 * round));
    const uint64_t stamp = p.stamp();
    ASSERT_TRUE(p.events->send({stamp, 0, EventKind::NoteOn(60, 100)}));
    ASSERT_TRUE(p.events->send({stamp + kNoteFrames, 0, EventKind::NoteOff(60)}));
    stamps.push_back(stamp);
  }
  const auto give_up = steady_clock::now() + std::chrono::seconds(5);
  while (tape->frames.load() < stamps.back() + 9600 && steady_clock::now() < give_up)
    std::this_thread::sleep_for(milliseconds(5));
  const uint64_t underruns = p.stats->underruns.load();
  const uint64_t late = p.stats->late.load();
  player = fail("stopped");  // the output's thread is joined: the tape is ours to read
  std::vector<float>& played = tape->left;
  played.resize(std::min<uint64_t>(tape->frames.load(), played.size()));
  if (underruns > 0) GTEST_SKIP() << underruns << " underruns: this machine was too busy to tell";
  EXPECT_EQ(late, 0u);

  // The tape counts from the first pull, the clock from the first rendered frame taken: without
  // underruns the two stay a fixed start-up distance apart, and the limiter's look-ahead delays
  // every frame alike. So every note must start the same distance after its stamp, whole.
  const std::size_t look = Limiter::live(kRate).look();
  const float heard = kLevel * output_gain(0.0f);
  const auto first_sound = [&](uint64_t from) {
    return static_cast<uint64_t>(std::find_if(played.begin() + static_cast<std::ptrdiff_t>(from), played.end(),
                                              [](float x) { return x != 0.0f; }) -
                                 played.begin());
  };
  ASSERT_LT(stamps[0], played.size());
  const uint64_t distance = first_sound(stamps[0]) - stamps[0];
  EXPECT_GE(distance, look);
  EXPECT_LE(distance, look + static_cast<uint64_t>(0.4 * kRate));  // the output's settling at most
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    SCOPED_TRACE(i);
    const uint64_t from = stamps[i] + distance;
    ASSERT_LT(from + kNoteFrames, played.size());
    EXPECT_EQ(first_sound(i == 0 ? stamps[0] : stamps[i - 1] + distance + kNoteFrames), from);
    EXPECT_NEAR(played[from], heard, 1e-6f);
    EXPECT_NEAR(played[from + kNoteFrames - 1], heard, 1e-6f);
    EXPECT_EQ(played[from + kNoteFrames], 0.0f);
    const auto sounding = std::count_if(played.begin() + static_cast<std::ptrdiff_t>(from),
                                        played.begin() + static_cast<std::ptrdiff_t>(from + kNoteFrames),
                                        [](float x) { return x != 0.0f; });
    EXPECT_EQ(sounding, static_cast<std::ptrdiff_t>(kNoteFrames));
  }
}

}  // namespace
}  // namespace melvark
