// The shared and exclusive outputs, the volume watcher and the tap, against the fake device on
// a virtual clock: each test moves the clock a millisecond at a time and lets the render-ahead
// thread catch up in between, so gaps, time-outs and reopenings happen at exact moments.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "melvark-core/formats/wav.h"
#include "melvark/live/exclusive.h"
#include "melvark/live/player.h"
#include "melvark/live/probe.h"
#include "melvark/live/shared_out.h"
#include "melvark/live/volume.h"
#include "melvark/platform/fake_audio.h"

namespace melvark {
namespace {

using namespace std::chrono_literals;
using platform::FakeAudio;
using platform::FakeLog;
using platform::ManualTime;
using testing::Probe;
using testing::ProbeLog;

constexpr float kLevel = 0.1f;  // what the probe engine plays (the renderer's gain comes on top)

platform::FakeScript script(const std::string& text) {
  auto parsed = platform::parse_fake_script(text);
  EXPECT_TRUE(parsed.ok()) << parsed.error();
  return parsed.ok() ? *parsed : platform::FakeScript{};
}

// A fake device on a virtual clock and the player on it. Members end in reverse order: the
// player first, then the device, then the clock.
struct Rig {
  explicit Rig(const std::string& text) : audio(script(text), time) {}

  Status start(OutputMode mode, double delay_s = 0.02, float level = kLevel) {
    OutputBackend backend = backend_for(mode, audio);
    std::atomic<bool> done{false};
    std::string error;
    std::thread starter([&] {
      auto started = Player::start(std::make_unique<Probe>(std::make_shared<ProbeLog>(), level),
                                   delay_s, mode, 0, &backend);
      if (started) {
        player = std::move(*started);
      } else {
        error = started.error();
      }
      done = true;
    });
    // The clock moves only once the output's thread is there, so its start is time 0, and only
    // until the player has seen the device buffers it waits for (six pulls; exclusive mode's
    // first buffer is its silent start), so the start takes as little device time as it can.
    while (!done) {
      if (time.threads() > 0 && audio.log().blocks.size() < 7) {
        time.advance(1ms);
      } else {
        std::this_thread::yield();
      }
    }
    starter.join();
    if (!player) return fail(error);
    return {};
  }

  // Moves the clock to `ms` after the device's making, letting the renderer keep its lead.
  void run_to(double ms) {
    const auto end = platform::Nanos(static_cast<int64_t>(ms * 1e6));
    while (time.now() < end) {
      time.advance(1ms);
      const auto until = std::chrono::steady_clock::now() + 1s;
      const Stats& stats = *player->stats;
      while (stats.rendered.load() + 256 <= player->clock->frames.load() + player->delay &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
    }
  }

  ManualTime time;
  FakeAudio audio;
  std::unique_ptr<Player> player;
};

// The first block at or after `from_ms` with sound in it, in milliseconds; -1 when none.
double first_sound_ms(const FakeLog& log, double from_ms) {
  for (const auto& block : log.blocks) {
    const double at = static_cast<double>(block.at.count()) * 1e-6;
    if (at < from_ms) continue;
    for (std::size_t i = 0; i < block.frames * log.channels; ++i) {
      if (log.samples[block.first + i] != 0.0f) return at;
    }
  }
  return -1;
}

TEST(DeviceOpen, FailuresGiveTheirTexts) {
  struct Case {
    const char* script;
    OutputMode mode;
    const char* error;
  };
  const Case cases[] = {
      {"fail=absent", OutputMode::Shared, "no audio output device"},
      {"fail=absent", OutputMode::Exclusive, "no audio output device"},
      {"name=Card fail=busy", OutputMode::Shared, "Card: in use by another program"},
      {"name=Card fail=busy", OutputMode::Exclusive, "Card: in use by another program"},
      {"name=Card fail=denied", OutputMode::Exclusive,
       "Card: the system does not let this program take the device for itself (no permission to open it)"},
      {"name=Card fail=other", OutputMode::Exclusive, "Card: exclusive mode failed (Input/output error)"},
      {"name=Card fail=other", OutputMode::Shared, "A backend-specific error has occurred: Input/output error"},
      {"fail=unsupported", OutputMode::Shared, "The requested stream configuration is not supported by the device."},
      {"fail=invalid", OutputMode::Shared, "The requested device does not support this capability (invalid argument)"},
      {"format=i16", OutputMode::Shared, "unsupported output sample format i16"},
      {"name=Card formats=", OutputMode::Exclusive, "Card: no stereo format taken in exclusive mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.script << " mode " << int(c.mode));
    Rig rig(c.script);
    const Status started = rig.start(c.mode);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), c.error);
    EXPECT_EQ(rig.time.threads(), 0u);  // the output's thread has ended
  }
}

TEST(DeviceOpen, RatesTheDeviceDoesNotRunAt) {
  // Shared mode asks for the player's rate; a device at another rate refuses.
  ManualTime time;
  FakeAudio audio(script("name=Speakers rate=44100"), time);
  auto stats = std::make_shared<Stats>();
  auto pull = std::make_shared<Pull>(std::make_shared<SampleRing>(4096), stats,
                                     std::make_shared<Clock>(48000.0, false), std::make_shared<WakeSignal>());
  auto shared = SharedOut::keep(audio, pull, 48000.0, stats);
  ASSERT_FALSE(shared.ok());
  EXPECT_EQ(shared.error(), "Speakers plays at 44100 Hz, not 48000");
  auto exclusive = ExclusiveOut::start(audio, pull, 48000, stats);
  ASSERT_FALSE(exclusive.ok());
  EXPECT_EQ(exclusive.error(), "Speakers: does not take 48000 Hz in exclusive mode");

  // The exclusive probe takes the card's own rate first, then 48000, 44100, 96000.
  FakeAudio only48(script("rate=44100 rates=48000"), time);
  EXPECT_EQ(*exclusive_rate(only48), 48000.0);
  FakeAudio only96(script("rate=44100 rates=96000,44100"), time);
  EXPECT_EQ(*exclusive_rate(only96), 44100.0);
  EXPECT_EQ(*shared_rate(only96), 44100.0);
}

TEST(SharedOutput, LargeBlocksRaiseTheLeadAndEveryChannelIsFilled) {
  Rig rig("block=1056 channels=6");
  ASSERT_TRUE(rig.start(OutputMode::Shared).ok());
  Player& p = *rig.player;
  EXPECT_EQ(p.device, "Fake Device");
  EXPECT_EQ(p.delay, 1536u);
  EXPECT_EQ(p.raised, (std::pair<uint64_t, uint64_t>{1056, 960}));
  rig.run_to(300);
  const FakeLog log = rig.audio.log();
  ASSERT_EQ(log.channels, 6u);
  const auto& last = log.blocks.back();
  for (std::size_t f = 0; f < last.frames; ++f) {
    const float* frame = &log.samples[last.first + 6 * f];
    EXPECT_GT(frame[0], kLevel);
    EXPECT_EQ(frame[1], frame[0]);
    for (int c = 2; c < 6; ++c) EXPECT_EQ(frame[c], 0.0f);
  }
  EXPECT_EQ(p.stats->underruns.load(), 0u);
}

TEST(SharedOutput, UnplugIsToldThroughTheStatusAndSoundComesBackSoonAfterTheReplug) {
  Rig rig("unplug=300 replug=1234");
  ASSERT_TRUE(rig.start(OutputMode::Shared).ok());
  Player& p = *rig.player;
  ::testing::internal::CaptureStderr();
  rig.run_to(400);
  // The stream's own error, before the first rebuild replaces it.
  EXPECT_EQ(p.status(), "The requested device is no longer available. For example, it has been unplugged.");
  rig.run_to(1000);
  EXPECT_EQ(p.stats->output.load(), uint8_t(OutputState::Away));
  EXPECT_EQ(p.status(), "no audio output device");
  const uint64_t frames_away = p.clock->frames.load();
  rig.run_to(2500);
  // Nothing printed by the output itself: the play command and the window say it, once.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const FakeLog log = rig.audio.log();
  ASSERT_EQ(log.opened.size(), 2u);
  const double back = first_sound_ms(log, 1234);
  EXPECT_GE(back, 1234);
  EXPECT_LE(back, 1234 + 500);
  EXPECT_EQ(p.stats->output.load(), uint8_t(OutputState::Playing));
  EXPECT_EQ(p.status(), "");
  EXPECT_EQ(p.stats->output_losses.load(), 1u);
  // While the device was away the clock kept running on silent pulls.
  EXPECT_GE(frames_away, 48u * 850);
}

TEST(SharedOutput, DeviceBackAtAnotherRateIsReportedNotHidden) {
  Rig rig("name=Speakers unplug=300 replug=600 replug_rate=44100");
  ASSERT_TRUE(rig.start(OutputMode::Shared).ok());
  ::testing::internal::CaptureStderr();
  rig.run_to(1500);
  ::testing::internal::GetCapturedStderr();
  Player& p = *rig.player;
  EXPECT_EQ(p.stats->output.load(), uint8_t(OutputState::Moved));
  EXPECT_EQ(p.stats->device_rate.load(), 44100u);
  EXPECT_EQ(p.status(), "Speakers plays at 44100 Hz, not 48000");
  EXPECT_EQ(rig.audio.log().opened.size(), 1u);
}

TEST(SharedOutput, CallbackGapOfOneSecondIsKeptAndLongerIsDropped) {
  // 72 frames are 1.5 ms: the last callback before the stall comes at 199.5 ms, between two of
  // the keeper's looks (every 50 ms), which find the gap at 1200 ms.
  for (const auto& [stall_ms, dropped] : {std::pair{1000, false}, std::pair{1001, true}}) {
    SCOPED_TRACE(stall_ms);
    Rig rig("block=72 stall=199.5:" + std::to_string(stall_ms));
    ASSERT_TRUE(rig.start(OutputMode::Shared).ok());
    ::testing::internal::CaptureStderr();
    rig.run_to(2000);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // a stall prints nothing
    const FakeLog log = rig.audio.log();
    ASSERT_FALSE(log.opened.empty());
    EXPECT_EQ(log.opened[0].count(), 0);
    if (dropped) {
      ASSERT_EQ(log.closed.size(), 1u);
      EXPECT_EQ(log.closed[0], 1200ms);
      ASSERT_EQ(log.opened.size(), 2u);
      EXPECT_EQ(log.opened[1], 1700ms);  // half a second of silent pulls, then built again
    } else {
      EXPECT_EQ(log.opened.size(), 1u);
      EXPECT_TRUE(log.closed.empty());
    }
  }
}

TEST(ExclusiveOutput, SampleConversion) {
  using platform::PcmFormat;
  struct Case {
    float sample;
    PcmFormat format;
    std::vector<uint8_t> bytes;  // little-endian
  };
  const Case cases[] = {
      {0.5f, PcmFormat::F32, {0x00, 0x00, 0x00, 0x3F}},
      {NAN, PcmFormat::F32, {0x00, 0x00, 0x00, 0x00}},
      {0.5f, PcmFormat::S32, {0x00, 0x00, 0x00, 0x40}},
      {1.0f, PcmFormat::S32, {0xFF, 0xFF, 0xFF, 0x7F}},  // clamped
      {-1.0f, PcmFormat::S32, {0x00, 0x00, 0x00, 0x80}},
      {0.5f, PcmFormat::S24In32, {0x00, 0x00, 0x00, 0x40}},  // 24 bits, left-justified
      {-1.5f / 8388608.0f, PcmFormat::S24In32, {0x00, 0xFE, 0xFF, 0xFF}},  // -1.5 steps: -2
      {1.0f, PcmFormat::S24In32, {0x00, 0xFF, 0xFF, 0x7F}},
      {0.5f, PcmFormat::S24Packed, {0x00, 0x00, 0x40}},
      {-1.0f, PcmFormat::S24Packed, {0x00, 0x00, 0x80}},
      {NAN, PcmFormat::S24Packed, {0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sample << " as " << int(c.format));
    std::vector<std::byte> out(c.bytes.size());
    Dither dither;
    const float samples[1] = {c.sample};
    write_pcm(samples, c.format, out, dither);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(uint8_t(out[i]), c.bytes[i]) << i;
  }
  // 16 bits: the dither moves a sample by at most one step either way, and not always.
  std::vector<float> half(2000, 0.5f);
  std::vector<std::byte> out(2 * half.size());
  Dither dither;
  write_pcm(half, PcmFormat::S16, out, dither);
  std::set<int> codes;
  for (std::size_t i = 0; i < half.size(); ++i) {
    codes.insert(int16_t(uint16_t(out[2 * i]) | uint16_t(uint16_t(out[2 * i + 1]) << 8)));
  }
  EXPECT_EQ(codes, (std::set<int>{16383, 16384, 16385}));
}

TEST(ExclusiveOutput, FinestFormatTakenAndDescribed) {
  const std::pair<const char*, const char*> cases[] = {
      {"f32,s16", "Fake Device (exclusive: 10 ms at a time, 32-bit float)"},
      {"s16,s32", "Fake Device (exclusive: 10 ms at a time, 32 bits)"},
      {"s24in32,s24", "Fake Device (exclusive: 10 ms at a time, 24 bits)"},
      {"s24", "Fake Device (exclusive: 10 ms at a time, 24 bits)"},
      {"s16", "Fake Device (exclusive: 10 ms at a time, 16 bits, dithered)"},
  };
  for (const auto& [formats, description] : cases) {
    SCOPED_TRACE(formats);
    Rig rig(std::string("formats=") + formats);
    ASSERT_TRUE(rig.start(OutputMode::Exclusive).ok());
    EXPECT_EQ(rig.player->device, description);
    rig.run_to(200);
    const FakeLog log = rig.audio.log();
    const auto& last = log.blocks.back();
    for (std::size_t i = 0; i < 2 * last.frames; ++i) {
      EXPECT_GT(log.samples[last.first + i], kLevel);
    }
    EXPECT_EQ(rig.player->stats->underruns.load(), 0u);
  }
  Rig odd("block=441 rate=44100");
  ASSERT_TRUE(odd.start(OutputMode::Exclusive).ok());
  EXPECT_EQ(odd.player->device, "Fake Device (exclusive: 10 ms at a time, 32-bit float)");
  Rig odder("block=128 rate=44100");
  ASSERT_TRUE(odder.start(OutputMode::Exclusive).ok());
  EXPECT_EQ(odder.player->device, "Fake Device (exclusive: 2.9024943310657596 ms at a time, 32-bit float)");
}

TEST(ExclusiveOutput, DitheredSilenceStaysWithinOneStep) {
  Rig rig("formats=s16");
  ASSERT_TRUE(rig.start(OutputMode::Exclusive, 0.02, 0.0f).ok());
  rig.run_to(300);
  const FakeLog log = rig.audio.log();
  std::set<int32_t> seen(log.codes.begin(), log.codes.end());
  EXPECT_EQ(seen, (std::set<int32_t>{-1, 0, 1}));
}

TEST(ExclusiveOutput, UnpluggedCardTimesOutAndPlaysAgainAfterItReturns) {
  Rig rig("unplug=300 replug=1300");
  ASSERT_TRUE(rig.start(OutputMode::Exclusive).ok());
  ::testing::internal::CaptureStderr();
  rig.run_to(2500);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // a lost card is not an error
  const FakeLog log = rig.audio.log();
  ASSERT_EQ(log.opened.size(), 2u);
  EXPECT_LE(log.closed[0], 300ms + 510ms);  // the wait's 500 ms time-out
  const double back = first_sound_ms(log, 1300);
  EXPECT_GE(back, 1300);
  EXPECT_LE(back, 1300 + 520);
  // The clock stands only while the wait runs out (half a second), then runs on silent pulls.
  EXPECT_GE(rig.player->clock->frames.load(), 48u * 1850);
}

TEST(VolumeWatcher, GainFollowsTheCardsControl) {
  EXPECT_EQ(volume_gain(true, 1.0f, 0.0f, 0.7f), 0.0f);
  EXPECT_EQ(volume_gain(false, 0.0f, -10.0f, 0.7f), 0.0f);
  EXPECT_FLOAT_EQ(volume_gain(false, 0.3f, -6.0f, 0.7f), std::pow(10.0f, -6.0f / 20.0f));
  EXPECT_EQ(volume_gain(false, 1.0f, 3.0f, 0.7f), 1.0f);
  EXPECT_EQ(volume_gain(std::nullopt, std::nullopt, std::nullopt, 0.7f), 0.7f);

  // Exclusive output on a card without a volume of its own: the level in dB, not the slider.
  // The same sound reaches a card with a volume of its own unscaled; runs on the virtual clock
  // are alike to the frame.
  Rig plain("volume_db=-12");
  ASSERT_TRUE(plain.start(OutputMode::Exclusive).ok());
  plain.run_to(300);
  const FakeLog full = plain.audio.log();
  Rig rig("hw_volume=0 volume_db=-12 scalar=0.8 mute_at=400");
  ASSERT_TRUE(rig.start(OutputMode::Exclusive).ok());
  rig.run_to(300);
  FakeLog log = rig.audio.log();
  ASSERT_EQ(log.blocks.back().at, full.blocks.back().at);
  EXPECT_NEAR(log.samples[log.blocks.back().first] / full.samples[full.blocks.back().first],
              std::pow(10.0f, -12.0f / 20.0f), 1e-5);
  rig.run_to(400 + 30 + 10 + 1);  // muted: the watcher's next pass plus one buffer
  log = rig.audio.log();
  EXPECT_EQ(log.samples[log.blocks.back().first + 1], 0.0f);

  // A card without a `Master` control plays at full gain, never silence.
  ManualTime time;
  FakeAudio bare(script("master=0"), time);
  auto gain = std::make_shared<std::atomic<float>>(0.0f);
  { VolumeWatcher watcher(bare, "fake", gain); }
  EXPECT_EQ(gain->load(), 1.0f);
}

TEST(OutputTap, CopiesWhatTheDeviceGetsAndIsReadableWhilePlaying) {
  const auto dir = std::filesystem::temp_directory_path() / ("melvark-tap-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "tap.wav").string();
  ::setenv("MELVARK_TAP_WAV", path.c_str(), 1);
  {
    Rig rig("");
    ASSERT_TRUE(rig.start(OutputMode::Shared).ok());
    rig.run_to(500);
    // The writer refreshes the header once a second of real time: read until it has (a loaded
    // or sanitised run may take longer than the second).
    const auto read_tap = [&] {
      std::ifstream in(path, std::ios::binary);
      const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
      return wav::read(bytes);
    };
    std::this_thread::sleep_for(1200ms);
    auto mid = read_tap();
    for (int tries = 0; tries < 40 && !(mid.ok() && !mid->samples.empty()); ++tries) {
      std::this_thread::sleep_for(100ms);
      mid = read_tap();
    }
    ASSERT_TRUE(mid.ok()) << mid.error();
    EXPECT_EQ(mid->format.channels, 2);
    EXPECT_EQ(mid->format.sample_rate, 48000u);
    EXPECT_TRUE(mid->format.is_float);
    EXPECT_GT(mid->samples.size(), 0u);
    rig.player.reset();
    // Dropping the player joins the writer, which completes the file with every frame played.
    const FakeLog log = rig.audio.log();
    std::ifstream again(path, std::ios::binary);
    const std::vector<uint8_t> done{std::istreambuf_iterator<char>(again), {}};
    auto whole = wav::read(done);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(whole->samples, log.samples);
  }
  // No tap in silent mode; a tap that cannot be made is one line and the player plays on.
  {
    std::filesystem::remove(path);
    auto player = Player::start(std::make_unique<Probe>(std::make_shared<ProbeLog>(), kLevel), 0.02,
                                OutputMode::Silent, 0);
    ASSERT_TRUE(player.ok());
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  const std::string missing = (dir / "no" / "tap.wav").string();
  ::setenv("MELVARK_TAP_WAV", missing.c_str(), 1);
  ::testing::internal::CaptureStderr();
  {
    Rig rig("");
    EXPECT_TRUE(rig.start(OutputMode::Shared).ok());
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "the tap " + missing + ": No such file or directory\n");
  ::unsetenv("MELVARK_TAP_WAV");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace melvark

namespace melvark {
namespace {

TEST(FakeScript, ParsesItsWordsAndNamesABadOne) {
  auto parsed = platform::parse_fake_script("name=Card rate=44100 channels=6 block=1056 formats=s24,s16 "
                                            "fail=busy unplug=2000 replug=3000.5 stall=199.5:1001 master=0");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->name, "Card");
  EXPECT_EQ(parsed->rate, 44100);
  EXPECT_EQ(parsed->channels, 6u);
  EXPECT_EQ(parsed->block, 1056u);
  EXPECT_EQ(parsed->formats, (std::vector<platform::PcmFormat>{platform::PcmFormat::S24Packed,
                                                              platform::PcmFormat::S16}));
  EXPECT_EQ(parsed->fail, platform::DeviceFault::Busy);
  EXPECT_EQ(parsed->replug_ms, 3000.5);
  EXPECT_EQ(parsed->stall, (std::pair<double, double>{199.5, 1001}));
  EXPECT_FALSE(parsed->master);
  for (const char* bad : {"rate=fast", "channels=9", "stall=5", "fail=maybe", "loud", "colour=red"}) {
    auto failed = platform::parse_fake_script(bad);
    ASSERT_FALSE(failed.ok()) << bad;
    EXPECT_EQ(failed.error(), std::string("bad fake audio script: ") + bad);
  }
}

// The process's sound system is chosen once, on first use; this is this program's first use.
TEST(FakeScript, EnvironmentChoosesTheFakeForTheWholeProcess) {
  ::setenv("MELVARK_FAKE_AUDIO", "name=Env rate=44100", 1);
  EXPECT_EQ(*output_rate(OutputMode::Shared, 0), 44100.0);
  EXPECT_EQ(*output_rate(OutputMode::Exclusive, 0), 44100.0);
  auto player = Player::start(std::make_unique<Probe>(std::make_shared<ProbeLog>(), kLevel), 0.02,
                              OutputMode::Shared, 0);
  ASSERT_TRUE(player.ok()) << player.error();
  EXPECT_EQ((*player)->device, "Env");
  ::unsetenv("MELVARK_FAKE_AUDIO");
}

}  // namespace
}  // namespace melvark
