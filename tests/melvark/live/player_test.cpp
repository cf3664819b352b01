/*
 * Checks how a player picks its lead, which rate and output each mode gets, and how it gives up
 * its device and its threads. The lead arithmetic is tested on plain functions; the other tests
 * start whole players around a Probe engine, whose shared log outlives the player and shows what
 * reached the engine. Where a device is needed, an OutputBackend supplies either a thread that
 * pulls frames or a fake card that refuses conflicting opens. Assigning an error to the Result
 * that holds a player destroys the player, after which a test can compare the thread count with
 * the one taken before the start.
 */
#include "melvark/live/player.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "melvark/live/probe.h"
#include "melvark/live/threads.h"
#include "melvark/platform/fake_audio.h"
#include "test_util.h"

namespace melvark {
namespace {

using testing::Probe;
using testing::ProbeLog;
using testing::thread_count;
using testing::threads_back_to;

// Each row goes through two steps: lead_frames turns the asked delay into frames, no lower than
// the mode's minimum and no higher than 10 s, then raise_lead adds what the device's largest block
// has beyond 480 frames. For 481 frames that is 960 + 1 = 961; for 100000 the addition stops at
// 8192.
TEST(PlayerLead, MinimumsAndDeviceRaises) {
  struct Case {
    OutputMode mode;
    bool small;
    double delay_s;
    uint64_t largest_block;
    uint64_t lead;                               // before the raise
    uint64_t delay;                              // after it
    // The largest block and the lead before the raise, in that order; empty when the lead stayed
    // as it was.
    std::optional<std::pair<uint64_t, uint64_t>> raised;
  };
  const Case cases[] = {
      // A device taking 1056 frames: 1056 + (960 − 480), 32 ms.
      {OutputMode::Shared, true, 0.02, 1056, 960, 1536, std::pair<uint64_t, uint64_t>{1056, 960}},
      {OutputMode::Shared, true, 0.02, 480, 960, 960, std::nullopt},  // exactly 10 ms: no raise
      {OutputMode::Shared, true, 0.02, 481, 960, 961, std::pair<uint64_t, uint64_t>{481, 960}},
      {OutputMode::Shared, true, 0.02, 100000, 960, 960 + 8192, std::pair<uint64_t, uint64_t>{100000, 960}},
      {OutputMode::Exclusive, true, 0.005, 0, 720, 720, std::nullopt},  // below the minimum
      {OutputMode::Silent, true, 0.0, 480, 960, 960, std::nullopt},
      {OutputMode::Silent, false, 0.0, 480, 2160, 2160, std::nullopt},   // whole blocks: 0.045 s
      {OutputMode::Exclusive, false, 0.1, 0, 4800, 4800, std::nullopt},
      {OutputMode::Shared, false, 1e300, 0, 480000, 480000, std::nullopt},  // cut to 10 s
      {OutputMode::Shared, false, std::nan(""), 0, 2160, 2160, std::nullopt},
  };
  // The minimum depends on both the mode and the block size: with small blocks an exclusive output
  // gets by with 720 frames where a shared one needs 960. A delay that is not a number ends at the
  // minimum too, 2160 frames for whole blocks.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.mode) << " " << c.delay_s << " " << c.largest_block);
    const double minimum = lead_minimum_s(c.mode, c.small);
    const uint64_t lead = lead_frames(c.delay_s, minimum, 48000.0);
    EXPECT_EQ(lead, c.lead);
    const Lead raised = raise_lead(lead, minimum, 48000.0, c.largest_block);
    EXPECT_EQ(raised.frames, c.delay);
    EXPECT_EQ(raised.raised, c.raised);
  }
  // Host mode has no floor, so a delay of zero stays zero.
  EXPECT_EQ(lead_minimum_s(OutputMode::Host, true), 0.0);
}

// Silent mode brings its own rate and disregards the 0 passed in, while host mode takes the rate
// it is given.
TEST(Player, RatesOfTheModes) {
  EXPECT_EQ(*output_rate(OutputMode::Silent, 0), 48000.0);
  EXPECT_EQ(*output_rate(OutputMode::Host, 44100), 44100.0);
  // ALSA's default may lead to PulseAudio's plug-in, whose client, given no runtime folder,
  // leaves a link in ~/.config/pulse and a folder in the temporary folder: give it one of ours.
  // A test sound server named in the environment (another test's) would be a device: hide it.
  const testing::TempDir runtime;
  // Copies the value, because the pointer from getenv may not survive the setenv and unsetenv
  // calls below. An empty optional means the variable was not set, which differs from set but
  // empty.
  const auto saved_env = [](const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const std::optional<std::string> saved_runtime = saved_env("XDG_RUNTIME_DIR");
  const std::optional<std::string> saved_server = saved_env("PULSE_SERVER");
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  ::unsetenv("PULSE_SERVER");
  // The result is kept and checked only after the environment is restored: a failing ASSERT
  // returns from the test at once and would leave the changed variables to later tests in this
  // process.
  const auto shared = Player::start(std::make_unique<Probe>(std::make_shared<ProbeLog>(), 0.0f),
                                    0.02, OutputMode::Shared, 0);
  if (saved_runtime) ::setenv("XDG_RUNTIME_DIR", saved_runtime->c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
  // Needs no else branch: the variable was already removed above, so one that was absent before is
  // still absent.
  if (saved_server) ::setenv("PULSE_SERVER", saved_server->c_str(), 1);
  ASSERT_FALSE(shared.ok());  // this machine has no sound card
  EXPECT_EQ(shared.error(), "no audio output device");
}

TEST(Player, HostModeStartsNoOutputAndKeepsTheAskedDelay) {
  // Zero shows that no minimum is applied in host mode; 0.0201 s at 44100 Hz shows the rounding to
  // whole frames.
  for (double delay_s : {0.0, 0.0201}) {
    auto log = std::make_shared<ProbeLog>();
    auto player = Player::start(std::make_unique<Probe>(log, 0.0f, false), delay_s, OutputMode::Host, 44100);
    ASSERT_TRUE(player.ok());
    Player& p = **player;
    EXPECT_EQ(p.device, "the host");
    EXPECT_EQ(p.delay, delay_s == 0.0 ? 0u : 886u);  // 886.41 rounded
    EXPECT_TRUE(p.small_blocks);
    std::vector<float> left(300), right(300);
    auto lock = p.lock_host();
    p.host().render(left, right);
    // The host asks for 300 frames, yet the engine is called once for a full 1024. The clock below
    // counts the 300 frames handed out, not those rendered.
    EXPECT_EQ(log->pieces, (std::vector<std::size_t>{1024}));  // a whole-block engine, wrapped
    EXPECT_EQ(p.clock->live(), 300u);
  }
}

// A device that takes `block` frames every `period`, from a thread of its own.
class FakeOutput final : public Output {
 public:
  // The thread holds its own copy of the shared pointer to the pull, and makes its first pull at
  // once, before any sleep.
  FakeOutput(std::shared_ptr<Pull> pull, std::size_t block, std::chrono::milliseconds period)
      : thread_([this, pull, block, period] {
          std::vector<float> buffer(6 * block);  // a six-channel device
          while (!stop_) {
            (*pull)(buffer, 6);
            std::this_thread::sleep_for(period);
          }
        }) {}
  // The thread's loop reads stop_ through this object, so it must be joined before the members go.
  // The join can take up to one period, as the flag is looked at only between sleeps.
  ~FakeOutput() override {
    stop_ = true;
    thread_.join();
  }
  const std::string& label() const override { return label_; }

 private:
  std::atomic<bool> stop_{false};
  std::string label_ = "fake device";
  // Declared last so that it is constructed last: the thread starts running in the constructor and
  // reads stop_ straight away.
  std::thread thread_;
};

TEST(Player, LargeDeviceBlocksRaiseTheLeadAndDroppingJoinsEveryThread) {
  // Taken before the player exists, as the number the process must return to after the player is
  // dropped and again after the failed start.
  const std::size_t before = thread_count();
  OutputBackend backend;
  backend.rate = [] { return Result<double>(48000.0); };
  backend.open = [](std::shared_ptr<Pull> pull, double,
                    std::shared_ptr<Stats>) -> Result<std::unique_ptr<Output>> {
    return std::unique_ptr<Output>(std::make_unique<FakeOutput>(pull, 1056, std::chrono::milliseconds(5)));
  };
  {
    // The inner scope destroys the player at its closing brace, so the thread count after it no
    // longer includes the player's threads.
    auto player = Player::start(std::make_unique<Probe>(std::make_shared<ProbeLog>(), 0.0f), 0.02,
                                OutputMode::Shared, 0, &backend);
    ASSERT_TRUE(player.ok()) << player.error();
    Player& p = **player;
    EXPECT_EQ(p.device, "fake device");
    EXPECT_EQ(p.delay, 1536u);
    EXPECT_EQ(p.raised, (std::pair<uint64_t, uint64_t>{1056, 960}));
    EXPECT_GE(thread_count(), before + 3);  // output, render-ahead, reclaimer
  }
  EXPECT_TRUE(threads_back_to(before)) << thread_count() << " threads, " << before << " before";

  // An output that cannot open must make the whole start fail with the backend's own message, and
  // leave no thread behind.
  backend.open = [](std::shared_ptr<Pull>, double, std::shared_ptr<Stats>) -> Result<std::unique_ptr<Output>> {
    return fail("fake device: busy");
  };
  auto failed = Player::start(std::make_unique<Probe>(std::make_shared<ProbeLog>(), 0.0f), 0.02,
                              OutputMode::Shared, 0, &backend);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "fake device: busy");
  EXPECT_TRUE(threads_back_to(before)) << thread_count() << " threads, " << before << " before";
}

TEST(Player, SilentOutputPlaysEventsAtTheirStampAndStopsCleanly) {
  const std::size_t before = thread_count();
  auto log = std::make_shared<ProbeLog>();
  auto player = Player::start(std::make_unique<Probe>(log, 0.5f), 0.02, OutputMode::Silent, 0);
  ASSERT_TRUE(player.ok());
  Player& p = **player;
  EXPECT_EQ(p.device, "silent output");
  EXPECT_EQ(p.delay, 960u);
  EXPECT_FALSE(p.raised.has_value());
  // 480 frames is exactly the size that needs no raise, which is why the delay above stays at 960.
  EXPECT_EQ(p.stats->largest_block.load(), 480u);

  const uint64_t stamp = p.stamp() + 4800;  // 0.1 s later than it could sound
  ASSERT_TRUE(p.events->send({stamp, 0, EventKind::NoteOn(60, 100)}));
  // Two blocks later the event has been taken into the schedule (a panic taken in the same
  // turn as the event would come first and miss it).
  const uint64_t sent_at = p.stats->rendered.load();
  // One deadline covers both waits below, so the test spends about 2 s in them at most; the
  // EXPECT_GE after them turns a timeout into a failure.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (p.stats->rendered.load() < sent_at + 256 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  p.panic();
  // Rendering has to pass the stamp before the player is dropped; otherwise a missing note-on
  // would only mean that its frame had not been reached.
  while (p.stats->rendered.load() < stamp + 256 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(p.stats->rendered.load(), stamp + 256);
  // Destroys the player before the log is read, so no render thread is still writing to it.
  player = fail("dropped");
  EXPECT_TRUE(threads_back_to(before)) << thread_count() << " threads, " << before << " before";
  // The panic came after the event was sent but before its frame: the note never played.
  EXPECT_EQ(log->forgot, 1);
  // The prefetch of key 60 shows that the note had reached the schedule, so its missing note-on
  // below is the panic's doing and not a lost event.
  EXPECT_TRUE(log->prefetched == std::vector<uint8_t>{60});
  for (const auto& e : log->events) EXPECT_NE(unpack(e.packed).kind(), EventKind::Kind::NoteOn);
  EXPECT_TRUE(log->destroyed);
}

// One card as a card is in exclusive mode: a stream taken in exclusive mode holds it alone, and
// exclusive mode cannot have it while any stream plays on it. Refused opens say "busy".
class OneCard final : public platform::AudioSystem {
 public:
  // Keeps only a reference, so the card must outlive this object.
  explicit OneCard(platform::FakeAudio& card) : card_(card) {}

  platform::TimeSource& time() override { return card_.time(); }
  platform::DeviceResult<platform::SharedFormat> shared_format() override { return card_.shared_format(); }
  platform::DeviceResult<std::unique_ptr<platform::AudioStream>> play_shared(
      const platform::SharedFormat& format, double rate, platform::RenderCallback render,
      platform::ErrorCallback error) override {
    // Only an exclusive stream stands in the way; several shared streams may play side by side.
    if (exclusive_ > 0) return busy();
    auto stream = card_.play_shared(format, rate, std::move(render), std::move(error));
    // A failed open returns before the wrapper is made, so it never counts as a stream on the
    // card.
    if (!stream) return stream.error();
    return std::unique_ptr<platform::AudioStream>(std::make_unique<Held>(std::move(*stream), shared_));
  }
  platform::DeviceResult<platform::ExclusiveDevice> exclusive_device() override {
    return card_.exclusive_device();
  }
  std::optional<platform::PcmFormat> finest(uint32_t rate) override { return card_.finest(rate); }
  platform::DeviceResult<std::unique_ptr<platform::ExclusiveStream>> open_exclusive(uint32_t rate) override {
    // Refused here, before the card is asked, so a refused open does not appear in the card's log
    // of opened streams.
    if (exclusive_ > 0 || shared_ > 0) return busy();
    auto stream = card_.open_exclusive(rate);
    if (!stream) return stream.error();
    return std::unique_ptr<platform::ExclusiveStream>(
        std::make_unique<HeldAlone>(std::move(*stream), exclusive_));
  }
  std::unique_ptr<platform::VolumeControl> volume(const std::string& id) override {
    return card_.volume(id);
  }

 private:
  static platform::DeviceError busy() {
    return {platform::DeviceFault::Busy, "Device or resource busy"};
  }
  // Counts a shared stream for as long as it lives, by raising the count on construction and
  // lowering it on destruction.
  struct Held final : platform::AudioStream {
    Held(std::unique_ptr<platform::AudioStream> inner, std::atomic<int>& count)
        : inner(std::move(inner)), count(count) {
      ++count;
    }
    ~Held() override {
      // Closes the real stream before lowering the count; the other way round, the card would look
      // free while its stream was still open.
      inner.reset();
      --count;
    }
    std::unique_ptr<platform::AudioStream> inner;
    std::atomic<int>& count;
  };
  // The exclusive counterpart of Held, with the same order on closing; the calls in between go
  // straight to the wrapped stream.
  struct HeldAlone final : platform::ExclusiveStream {
    HeldAlone(std::unique_ptr<platform::ExclusiveStream> inner, std::atomic<int>& count)
        : inner(std::move(inner)), count(count) {
      ++count;
    }
    ~HeldAlone() override {
      inner.reset();
      --count;
    }
    uint32_t buffer_frames() const override { return inner->buffer_frames(); }
    platform::PcmFormat format() const override { return inner->format(); }
    bool soft_volume() const override { return inner->soft_volume(); }
    bool start() override { return inner->start(); }
    bool wait(platform::Nanos timeout, const std::atomic<bool>& stop) override {
      return inner->wait(timeout, stop);
    }
    std::span<std::byte> buffer() override { return inner->buffer(); }
    bool release() override { return inner->release(); }
    std::unique_ptr<platform::ExclusiveStream> inner;
    std::atomic<int>& count;
  };

  platform::FakeAudio& card_;
  // Numbers of live wrapped streams. The wrappers refer to these counters, so this object must
  // outlive every stream it hands out.
  std::atomic<int> shared_{0};
  std::atomic<int> exclusive_{0};
};

// Waits (at most 5 s) until `counter` has moved `by` past where it stands now.
bool moves_on(const std::atomic<uint64_t>& counter, uint64_t by) {
  // Progress counts from the moment of the call, so frames from before it cannot satisfy the wait.
  // The counter is read once more at the end, which makes a timeout return false.
  const uint64_t from = counter.load();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (counter.load() < from + by && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return counter.load() >= from + by;
}

// Plays one card through a handover: a first player takes it, a second is refused, the first
// releases its output, and the second then gets the card while the first still runs.
TEST(Player, ReleasedOutputLetsTheCardGoAndThePlayerPlaysOnUnheard) {
  for (OutputMode first : {OutputMode::Exclusive, OutputMode::Shared}) {
    SCOPED_TRACE(first == OutputMode::Exclusive ? "exclusive, then exclusive" : "shared, then exclusive");
    const std::size_t before = thread_count();
    auto script = platform::parse_fake_script("name=Card");
    ASSERT_TRUE(script.ok());
    platform::FakeAudio card(*script, platform::real_time());
    // Declared before the backends and players that use it, so it is destroyed after them even
    // when an ASSERT leaves the loop body early.
    OneCard one(card);
    const OutputBackend first_backend = backend_for(first, one);
    const OutputBackend exclusive = backend_for(OutputMode::Exclusive, one);
    auto start = [](const OutputBackend& backend, OutputMode mode) {
      return Player::start(std::make_unique<Probe>(std::make_shared<ProbeLog>(), 0.1f), 0.02, mode, 0,
                           &backend);
    };

    auto old = start(first_backend, first);
    ASSERT_TRUE(old.ok()) << old.error();
    Player& p = **old;
    EXPECT_FALSE(start(exclusive, OutputMode::Exclusive).ok()) << "the card is taken";
    // The refused start closed nothing, so the single closed stream counted after the release
    // belongs to the first player.
    ASSERT_EQ(card.log().closed.size(), 0u);

    p.release_output();
    EXPECT_TRUE(p.output_released());
    EXPECT_EQ(card.log().closed.size(), 1u) << "the card's stream closed";
    // Taken after the release, so a single further block reaching the card would show up as a
    // difference.
    const std::size_t blocks = card.log().blocks.size();
    // Its render-ahead thread and clock go on; nothing more reaches the card.
    EXPECT_TRUE(moves_on(p.stats->rendered, 4800));
    EXPECT_TRUE(moves_on(p.clock->frames, 4800));
    EXPECT_EQ(card.log().blocks.size(), blocks);
    EXPECT_EQ(p.mode, first);
    p.release_output();  // once is enough; again does nothing

    auto next = start(exclusive, OutputMode::Exclusive);
    ASSERT_TRUE(next.ok()) << next.error();
    // Two opens, not three: the refused attempt never got as far as the card.
    EXPECT_EQ(card.log().opened.size(), 2u);
    old = fail("dropped");
    // Still one, which also shows that the second release_output call closed nothing more.
    EXPECT_EQ(card.log().closed.size(), 1u) << "the old player had nothing of the card left";
    next = fail("dropped");
    EXPECT_EQ(card.log().closed.size(), 2u);
    EXPECT_TRUE(threads_back_to(before)) << thread_count() << " threads, " << before << " before";
  }
}

// These modes hold no device to give back, so release_output has no effect and output_released
// stays false.
TEST(Player, ReleaseLeavesSilentAndHostPlayersAsTheyAre) {
  for (OutputMode mode : {OutputMode::Silent, OutputMode::Host}) {
    auto player = Player::start(std::make_unique<Probe>(std::make_shared<ProbeLog>(), 0.0f), 0.02,
                                mode, 48000);
    ASSERT_TRUE(player.ok()) << player.error();
    (*player)->release_output();
    EXPECT_FALSE((*player)->output_released());
  }
}

}  // namespace
}  // namespace melvark
