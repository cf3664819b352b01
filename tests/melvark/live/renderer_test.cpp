#include "melvark/live/renderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "alloc_count.h"
#include "melvark-core/stream/layers.h"
#include "melvark/live/player.h"
#include "melvark/live/probe.h"

namespace melvark {
namespace {

using testing::Probe;
using testing::ProbeLog;

// A renderer at 1000 Hz (so seconds are round frame counts and the limiter's look-ahead is 5
// frames) over a probe playing 0.1, driven block by block on the test's thread.
struct Rig {
  static constexpr double kRate = 1000.0;

  explicit Rig(bool small = true, Reclaimer* reclaimer = nullptr, float volume_db = -6.0f)
      : small(small) {
    stats->volume = volume_db;  // -6 dB: output gain 1
    renderer = std::make_unique<Renderer>(std::make_unique<Probe>(first, 0.1f), events, cmds, kRate,
                                          stats, keys, Recorder(kRate), small, reclaimer);
  }
  void send(uint64_t time, EventKind kind, uint8_t channel = 0) {
    ASSERT_TRUE(events->send({time, channel, kind}));
  }
  void command(Cmd cmd) { ASSERT_TRUE(cmds->send(std::move(cmd))); }
  void block(std::size_t len = 128) {
    renderer->take();
    renderer->render(len);
    renderer->done(len);
  }
  // Renders until `frame` is the next to render, ending on it exactly.
  void advance_to(uint64_t frame) {
    while (renderer->rendered() < frame) block(std::min<uint64_t>(128, frame - renderer->rendered()));
  }
  std::shared_ptr<ProbeLog> switch_engine(float level = 0.0f) {
    auto log = std::make_shared<ProbeLog>();
    command(Cmd::switch_to(std::make_unique<Probe>(log, level), small));
    return log;
  }

  bool small;
  std::shared_ptr<EventChannel> events = std::make_shared<EventChannel>(256);
  std::shared_ptr<CommandChannel> cmds = std::make_shared<CommandChannel>(16);
  std::shared_ptr<Stats> stats = std::make_shared<Stats>();
  std::shared_ptr<Keys> keys = std::make_shared<Keys>();
  std::shared_ptr<ProbeLog> first = std::make_shared<ProbeLog>();
  std::unique_ptr<Renderer> renderer;
};

std::vector<ProbeLog::Event> of_kind(const ProbeLog& log, EventKind::Kind kind) {
  std::vector<ProbeLog::Event> out;
  for (const auto& e : log.events) {
    if (unpack(e.packed).kind() == kind) out.push_back(e);
  }
  return out;
}

TEST(Renderer, EventsReachTheEngineAtTheirFrame) {
  Rig rig;
  rig.block();
  rig.block();  // now = 256, block 2 covers 256..383
  struct Case {
    uint64_t time;
    uint8_t key;
    uint64_t block;
    uint32_t offset;
  };
  const Case cases[] = {
      {300, 30, 2, 44},  // inside the block
      {100, 31, 2, 0},   // already past: at the block's start, counted late
      {383, 32, 2, 127},  // the block's last frame
      {384, 33, 3, 0},   // exactly now + len waits for the next block
      {400, 34, 3, 16},  // ties keep the order of scheduling
      {400, 35, 3, 16},
      {400, 36, 3, 16},
  };
  for (const Case& c : cases) rig.send(c.time, EventKind::NoteOn(c.key, 90));
  rig.block();
  rig.block();

  const auto on = of_kind(*rig.first, EventKind::Kind::NoteOn);
  ASSERT_EQ(on.size(), std::size(cases));
  // Delivered in (time, order) order: 31, 30, 32, 33, 34, 35, 36.
  const uint8_t order[] = {31, 30, 32, 33, 34, 35, 36};
  for (std::size_t i = 0; i < on.size(); ++i) {
    const Case& c = *std::find_if(std::begin(cases), std::end(cases),
                                  [&](const Case& x) { return x.key == order[i]; });
    SCOPED_TRACE(int(c.key));
    EXPECT_EQ(unpack(on[i].packed).key(), c.key);
    EXPECT_EQ(on[i].block, c.block);
    EXPECT_EQ(on[i].offset, c.offset);
  }
  EXPECT_EQ(rig.stats->late.load(), 1u);
  EXPECT_EQ(rig.first->prefetched.size(), std::size(cases));  // announced when scheduled
}

TEST(Renderer, SwitchBringsTheNewEngineUpAndNoteOffsReachTheFadingOne) {
  Rig rig;
  rig.send(10, EventKind::NoteOn(60, 100));
  rig.send(20, EventKind::Sustain(100), 3);
  rig.send(30, EventKind::Volume(-6.0f), 2);
  rig.send(40, EventKind::Soft(0), 3);  // a zero pedal is not sent to the newcomer
  rig.block();
  auto second = rig.switch_engine();
  rig.send(300, EventKind::NoteOn(62, 100));
  rig.send(310, EventKind::NoteOff(60));
  rig.send(320, EventKind::NoteOff(62));
  rig.block();
  rig.advance_to(400);

  // The newcomer's first events, at offset 0 and before anything later: the pedal, the level.
  ASSERT_GE(second->events.size(), 4u);
  EXPECT_EQ(unpack(second->events[0].packed), EventKind::Sustain(100));
  EXPECT_EQ(second->events[0].channel, 3);
  EXPECT_EQ(unpack(second->events[1].packed), EventKind::Volume(-6.0f));
  EXPECT_EQ(second->events[1].channel, 2);
  EXPECT_EQ(second->events[0].offset + second->events[1].offset, 0u);
  // Note-ons go to the newest engine only, note-offs to both.
  EXPECT_EQ(of_kind(*second, EventKind::Kind::NoteOn).size(), 1u);
  EXPECT_EQ(of_kind(*rig.first, EventKind::Kind::NoteOn).size(), 1u);  // only key 60
  EXPECT_EQ(of_kind(*rig.first, EventKind::Kind::NoteOff).size(), 2u);
  EXPECT_EQ(of_kind(*second, EventKind::Kind::NoteOff).size(), 2u);

  ASSERT_EQ(rig.renderer->fades().size(), 1u);
  EXPECT_EQ(rig.renderer->fades()[0].end, 128u + 6000u);
  EXPECT_EQ(rig.renderer->fades()[0].length, 4000u);
}

TEST(Renderer, FadingEngineHoldsTwoSecondsThenFallsAndLeaves) {
  Rig rig;
  rig.advance_to(1000);
  rig.switch_engine();  // silent newcomer: the output is the old engine's 0.1 × its fade gain
  struct Case {
    uint64_t at;
    float gain;
  };
  // The limiter delays by 5 frames: sample 5 of a block is the block's first frame.
  for (const Case c : {Case{1000, 1.0f}, Case{3000, 1.0f}, Case{5000, 0.5f}, Case{6000, 0.25f}}) {
    rig.advance_to(c.at);
    rig.block();
    EXPECT_NEAR(rig.renderer->left(128)[5], 0.1f * c.gain, 1e-6f) << c.at;
  }
  rig.advance_to(7000);
  EXPECT_EQ(rig.renderer->engine_count(), 2u);
  rig.block();  // starts at 7000, the fade's end
  rig.block();
  EXPECT_EQ(rig.renderer->engine_count(), 1u);
  EXPECT_TRUE(rig.first->destroyed);
}

TEST(Renderer, IdleFadingEngineLeavesAtOnce) {
  Rig rig;
  rig.block();
  rig.switch_engine();
  rig.block();
  EXPECT_EQ(rig.renderer->engine_count(), 2u);
  static_cast<Probe&>(rig.renderer->engine(0)).idle_ = true;
  rig.block();
  EXPECT_EQ(rig.renderer->engine_count(), 1u);
  EXPECT_EQ(rig.stats->fading.load(), 0u);
}

TEST(Renderer, ThirdSwitchHurriesTheOldestFade) {
  struct Case {
    uint64_t second, third;  // frames of the second and third switch (the first is at 0)
    Renderer::Fade hurried;
  };
  const Case cases[] = {
      // Still at full level: silent 0.25 s after the third switch.
      {1000, 2000, {2000 + 250, 250}},
      // A quarter of the way from silence: silent within a quarter of 0.25 s.
      {3000, 5000, {5000 + 62, 250}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.third);
    Rig rig;
    rig.switch_engine();
    rig.advance_to(c.second);
    rig.switch_engine();
    rig.advance_to(c.third);
    rig.switch_engine();
    rig.block(1);
    const auto fades = rig.renderer->fades();
    ASSERT_EQ(fades.size(), 3u);
    EXPECT_EQ(fades[0].end, c.hurried.end);
    EXPECT_EQ(fades[0].length, c.hurried.length);
    EXPECT_EQ(fades[1].end, c.second + 6000);  // the two most recent keep their pace
    EXPECT_EQ(fades[2].end, c.third + 6000);
    rig.advance_to(c.hurried.end - 1);
    rig.block(1);
    EXPECT_EQ(rig.renderer->engine_count(), 4u);  // still ringing in its last frame
    rig.block(1);
    EXPECT_EQ(rig.renderer->engine_count(), 3u);
    EXPECT_TRUE(rig.first->destroyed);
  }
}

TEST(Renderer, PanicReleasesEverythingAndDropsScheduledEvents) {
  Rig rig;
  rig.send(5, EventKind::Volume(-12.0f), 4);
  rig.send(6, EventKind::NoteOn(60, 100));
  rig.block();
  auto second = rig.switch_engine();
  rig.send(1000, EventKind::NoteOn(64, 100));  // far ahead: never played
  rig.block();
  rig.command(Cmd::panic());
  rig.block();
  rig.advance_to(1200);

  for (ProbeLog* log : {rig.first.get(), second.get()}) {
    std::vector<uint64_t> plain;
    for (const auto& e : log->events) {
      if (e.plain) plain.push_back(e.packed);
    }
    ASSERT_EQ(plain.size(), 88u + 3u);
    EXPECT_EQ(unpack(plain.front()), EventKind::NoteOff(21));
    EXPECT_EQ(unpack(plain[87]), EventKind::NoteOff(108));
    EXPECT_EQ(unpack(plain[88]), EventKind::Sustain(0));
    EXPECT_EQ(unpack(plain[90]), EventKind::Soft(0));
    EXPECT_EQ(log->forgot, 1);
  }
  EXPECT_EQ(of_kind(*second, EventKind::Kind::NoteOn).size(), 0u);
  EXPECT_EQ(rig.renderer->scheduled(), 0u);
  EXPECT_TRUE(rig.keys->at(256).down.none());
  EXPECT_TRUE(rig.keys->at(200).down.test(60) == false);
  EXPECT_EQ(rig.stats->channel_levels[4].load(), -12.0f);  // levels stay
  auto third = rig.switch_engine();
  rig.block();
  EXPECT_EQ(unpack(third->events.at(0).packed), EventKind::Volume(-12.0f));
}

TEST(Renderer, LayerClosureRunsOnlyOnALayerMixAndIsFreedEitherWay) {
  auto token = std::make_shared<int>(0);
  {
    Rig rig;  // a plain engine: the closure is dropped unrun
    bool ran = false;
    rig.command(Cmd::change_layers([&ran, token](LayerMix&) { ran = true; }));
    rig.block();
    EXPECT_FALSE(ran);
    EXPECT_EQ(token.use_count(), 1);
  }
  {
    Rig rig;
    rig.switch_engine();
    rig.command(Cmd::switch_to(std::make_unique<LayerMix>(Rig::kRate), rig.small));
    bool ran = false;
    rig.command(Cmd::change_layers([&ran, token](LayerMix&) { ran = true; }));
    rig.block();
    EXPECT_TRUE(ran);
    EXPECT_EQ(token.use_count(), 1);
  }
}

TEST(Renderer, LeavingEnginesAndClosuresAreFreedOffTheRenderingThread) {
  Reclaimer reclaimer;
  auto token = std::make_shared<int>(0);
  Rig rig(true, &reclaimer);
  rig.command(Cmd::change_layers([token](LayerMix&) {}));
  rig.switch_engine();
  rig.block();
  static_cast<Probe&>(rig.renderer->engine(0)).idle_ = true;
  rig.block();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((!rig.first->destroyed || token.use_count() > 1) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(rig.first->destroyed);
  EXPECT_NE(rig.first->destroyed_on, std::this_thread::get_id());
  EXPECT_EQ(token.use_count(), 1);
}

TEST(Renderer, VolumeAndPlainEngineChannelLevelRampAcrossOneBlock) {
  Rig rig(true, nullptr, 0.0f);  // 0 dB plays at +6 dB
  rig.block();
  const float g6 = 1.9952623f;
  EXPECT_NEAR(rig.renderer->left(128)[100], 0.1f * g6, 1e-6f);
  rig.send(128, EventKind::Volume(-6.0206f), 9);  // any channel: half the level
  rig.block();
  // Output sample i is input frame i − 5; the level ramps from 1 to 0.5 across the block.
  for (std::size_t i : {5u, 69u, 127u}) {
    const float ramp = 1.0f - 0.5f * static_cast<float>(i - 5) / 128.0f;
    EXPECT_NEAR(rig.renderer->left(128)[i], 0.1f * g6 * ramp, 1e-5f) << i;
  }
  rig.block();
  EXPECT_NEAR(rig.renderer->right(128)[50], 0.1f * g6 * 0.5f, 1e-5f);
  EXPECT_EQ(rig.stats->channel_levels[9].load(), -6.0206f);
}

TEST(Renderer, KeysShowWhatTheLayersHear) {
  Rig rig;
  auto layer_log = std::make_shared<ProbeLog>();
  auto mix = std::make_unique<LayerMix>(Rig::kRate);
  LayerSpec spec;
  spec.channels = 0b01;  // slot 2 hears channel 0 only
  mix->set(2, std::make_unique<Probe>(layer_log, 0.0f), spec);
  rig.command(Cmd::switch_to(std::move(mix), rig.small));
  rig.send(10, EventKind::NoteOn(60, 100), 0);
  rig.send(11, EventKind::NoteOn(62, 100), 1);  // unheard: not shown
  rig.send(12, EventKind::Sustain(70), 1);      // unheard pedal: not shown
  rig.send(13, EventKind::Sustain(0), 1);       // a zero pedal is always shown
  rig.send(14, EventKind::Soft(50), 0);
  rig.send(20, EventKind::NoteOff(60), 0);
  rig.block();
  KeysNow now = rig.keys->at(15);
  EXPECT_TRUE(now.down.test(60));
  EXPECT_FALSE(now.down.test(62));
  EXPECT_EQ(now.marks[2], 10u);
  EXPECT_FALSE(now.marks[0].has_value());
  EXPECT_EQ(now.pedals[0], 0);
  EXPECT_EQ(now.pedals[2], 50);
  EXPECT_FALSE(rig.keys->at(20).down.test(60));
}

// Senders wrap whole-block engines for a renderer of small pieces; the rendering thread only
// moves the engine in.
TEST(Renderer, SwitchesAreWrappedBySendersAndAllocateNothingWhenApplied) {
  struct Case {
    bool small;
    bool pieces;
    bool wrapped;
  };
  const Case cases[] = {
      {true, false, true}, {true, true, false}, {false, false, false}, {false, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "small " << c.small << ", pieces " << c.pieces);
    Rig rig(c.small);
    auto log = std::make_shared<ProbeLog>();
    log->pieces.reserve(16);
    rig.first->pieces.reserve(16);
    Cmd cmd = Cmd::switch_to(std::make_unique<Probe>(log, 0.0f, c.pieces), c.small);
    EXPECT_EQ(dynamic_cast<InBlocks*>(cmd.engine.get()) != nullptr, c.wrapped);
    rig.command(std::move(cmd));
    ThreadAllocationCount count;
    rig.block();
    EXPECT_EQ(count.count(), 0u);
    ASSERT_EQ(rig.renderer->engine_count(), 2u);
    EXPECT_EQ(log->pieces.size(), 1u);
  }
}

// The player is a sender: a whole-block engine switched in reaches the host side wrapped.
TEST(Renderer, PlayerSwitchReachesTheHostSideWrapped) {
  auto first = std::make_shared<ProbeLog>();
  auto player = Player::start(std::make_unique<Probe>(first, 0.1f), 0.0, OutputMode::Host, 48000);
  ASSERT_TRUE(player.ok()) << player.error();
  Player& p = **player;
  ASSERT_TRUE(p.small_blocks);
  auto log = std::make_shared<ProbeLog>();
  log->pieces.reserve(16);
  first->pieces.reserve(16);
  p.switch_engine(std::make_unique<Probe>(log, 0.2f, false));
  std::vector<float> left(300), right(300);
  auto lock = p.lock_host();
  ThreadAllocationCount count;
  p.host().render(left, right);
  EXPECT_EQ(count.count(), 0u);
  Renderer& renderer = p.host().renderer();
  ASSERT_EQ(renderer.engine_count(), 2u);
  EXPECT_NE(dynamic_cast<InBlocks*>(&renderer.engine(1)), nullptr);
  EXPECT_EQ(log->pieces, (std::vector<std::size_t>{1024}));
}

// Wrapping on the rendering thread would allocate there: an engine that arrives unwrapped is a
// sender's mistake, stopped where it shows.
TEST(RendererDeathTest, UnwrappedWholeBlockEngineOnTheRenderingThreadIsAProgrammingError) {
  Rig rig;
  auto log = std::make_shared<ProbeLog>();
  // Sent as if for a renderer of whole blocks.
  rig.command(Cmd::switch_to(std::make_unique<Probe>(log, 0.0f, false), false));
#ifndef NDEBUG
  EXPECT_DEATH(rig.block(), "a whole-block engine reached the rendering thread unwrapped");
#else
  rig.block();  // refused: the engine playing plays on
  EXPECT_EQ(rig.renderer->engine_count(), 1u);
  EXPECT_TRUE(log->destroyed);
#endif
}

// An engine whose every sample says which frame it is, so a captured stretch shows exactly
// which frames it holds (the values are exact in single precision).
class FrameRamp final : public Engine {
 public:
  static float at(uint64_t frame) { return static_cast<float>(frame) / 4096.0f; }
  void event(uint32_t, uint64_t) override {}
  void process(std::span<float> left, std::span<float> right) override {
    process_piece(left.first(kBlockFrames), right.first(kBlockFrames));
  }
  bool pieces() const override { return true; }
  void process_piece(std::span<float> left, std::span<float> right) override {
    for (std::size_t i = 0; i < left.size(); ++i, ++frame_) {
      left[i] = at(frame_);
      right[i] = -at(frame_);
    }
  }
  bool idle() const override { return false; }
  uint32_t active_voices() const override { return 0; }

 private:
  uint64_t frame_ = 0;
};

// A take armed and stopped through the command channel, with the take writer draining after
// every block as the window's does.
TEST(Renderer, RecordThroughTheCommandChannelCapturesTheFramesPlayed) {
  struct Case {
    const char* what;
    std::optional<double> auto_stop_s;
    bool stop_twice_at_1536;
    uint64_t audio_end;  // first player frame not captured
  };
  const Case cases[] = {
      {"two stops end it at once", std::nullopt, true, 1536},
      // The last event (the note-off at 1300) is in the block 1280..1407; 0.5 s of blocks after it.
      {"auto-stop 0.5 s after the last event", 0.5, false, 1792},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    constexpr double kRate = 1000.0;
    auto events = std::make_shared<EventChannel>(256);
    auto cmds = std::make_shared<CommandChannel>(16);
    auto stats = std::make_shared<Stats>();
    auto link = std::make_shared<RecordLink>(kRate);
    RecordReader writer(link);
    Renderer renderer(std::make_unique<FrameRamp>(), events, cmds, kRate, stats,
                      std::make_shared<Keys>(), Recorder(kRate, link), true);
    std::vector<float> start, audio;
    std::vector<std::pair<uint64_t, EventKind>> taken;
    std::optional<uint64_t> cut;
    auto block = [&] {
      renderer.take();
      renderer.render(128);
      renderer.done(128);
      Rec rec;
      while (writer.receive(rec)) {
        switch (rec.kind) {
          case Rec::Kind::Start:
            start = rec.audio;
            break;
          case Rec::Kind::Audio:
            audio.insert(audio.end(), rec.audio.begin(), rec.audio.end());
            break;
          case Rec::Kind::Event:
            taken.emplace_back(rec.frames, unpack(rec.packed));
            break;
          case Rec::Kind::End:
            cut = rec.frames;
            break;
        }
        writer.recycle(std::move(rec));
        rec = Rec{};
      }
    };

    while (renderer.rendered() < 384) block();  // heard before arming: not in the take
    ASSERT_TRUE(cmds->send(Cmd::record(c.auto_stop_s, true)));
    block();
    EXPECT_EQ(stats->record.load(), 1);
    ASSERT_TRUE(events->send({1100, 0, EventKind::NoteOn(60, 90)}));
    ASSERT_TRUE(events->send({1300, 0, EventKind::NoteOff(60)}));
    while (stats->record.load() != 0 && renderer.rendered() < 4000) {
      if (c.stop_twice_at_1536 && renderer.rendered() == 1536) {
        ASSERT_TRUE(cmds->send(Cmd::record(std::nullopt, false)));  // a 4 s tail...
        ASSERT_TRUE(cmds->send(Cmd::record(std::nullopt, false)));  // ...cut short by the second
      }
      block();
    }
    ASSERT_EQ(stats->record.load(), 0);
    EXPECT_EQ(link->fault(), RecordFault::None);
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(*cut, 0u);

    // The capture began with the block of the note (1024..1151): the second before it holds
    // 360 frames not heard while armed, then frames 384..1023.
    ASSERT_EQ(start.size(), 2000u);
    for (std::size_t f = 0; f < 1000; ++f) {
      const float expected = f < 360 ? 0.0f : FrameRamp::at(f + 24);
      ASSERT_EQ(start[2 * f], expected) << f;
      ASSERT_EQ(start[2 * f + 1], -expected) << f;
    }
    ASSERT_EQ(audio.size(), 2 * (c.audio_end - 1024));
    for (uint64_t f = 1024; f < c.audio_end; ++f) {
      ASSERT_EQ(audio[2 * (f - 1024)], FrameRamp::at(f)) << f;
      ASSERT_EQ(audio[2 * (f - 1024) + 1], -FrameRamp::at(f)) << f;
    }
    EXPECT_EQ(stats->captured.load(), 1000 + (c.audio_end - 1024));
    // Event frames count from the take's first frame, player frame 24.
    const std::vector<std::pair<uint64_t, EventKind>> expected = {{1076, EventKind::NoteOn(60, 90)},
                                                                  {1276, EventKind::NoteOff(60)}};
    EXPECT_EQ(taken, expected);
  }
}

}  // namespace
}  // namespace melvark

namespace melvark {
namespace {

// Events timed far ahead wait apart from the schedule: they still sound at their frames, the
// ones beyond room are refused and counted, and a full wait for later never holds up an event
// due now. At 1000 Hz, with no lead, "far" is a second or more ahead.
TEST(Renderer, FarAheadEventsWaitApartAndOverflowIsRefused) {
  Rig rig;
  for (std::size_t i = 0; i < Renderer::kLaterCapacity + 5; ++i) {
    rig.renderer->schedule(5000 + i % 3, 0, pack(EventKind::NoteOn(30, 100)));
  }
  EXPECT_EQ(rig.stats->refused.load(), 5u);
  EXPECT_EQ(rig.first->prefetched.size(), 0u);  // announced only as they come near
  rig.send(10, EventKind::NoteOn(60, 100));
  rig.block();
  auto ons = of_kind(*rig.first, EventKind::Kind::NoteOn);
  ASSERT_EQ(ons.size(), 1u);
  EXPECT_EQ(unpack(ons[0].packed).key(), 60);
  EXPECT_EQ(ons[0].offset, 10u);

  rig.advance_to(4500);
  rig.send(4999, EventKind::NoteOn(62, 100));
  rig.advance_to(4992);
  rig.block(128);  // 4992 .. 5119
  ons = of_kind(*rig.first, EventKind::Kind::NoteOn);
  ASSERT_GE(ons.size(), 3u);
  EXPECT_EQ(unpack(ons[1].packed).key(), 62);
  EXPECT_EQ(ons[1].offset, 7u);
  EXPECT_EQ(unpack(ons[2].packed).key(), 30);
  EXPECT_EQ(ons[2].offset, 8u);
  // The rest came forward as room allowed, keeping a quarter of the schedule for the present.
  EXPECT_EQ(rig.stats->late.load(), 0u);
  EXPECT_GT(rig.renderer->scheduled(), 0u);
  EXPECT_EQ(rig.stats->refused.load(), 5u);
}

// The output played frames that were never rendered: the timeline moves on by as much, so the
// events due meanwhile play at once and count as late, and the next ones keep their frames.
TEST(Renderer, SkippedFramesMakeTheirEventsLateAndLeaveLaterOnesOnTime) {
  Rig rig;
  rig.block();  // 0 .. 127
  rig.send(150, EventKind::NoteOn(60, 100));
  rig.send(300, EventKind::NoteOn(62, 100));
  rig.send(420, EventKind::NoteOn(64, 100));
  rig.renderer->skip(256);  // 128 .. 383 were played as silence
  rig.block();              // 384 .. 511
  const auto ons = of_kind(*rig.first, EventKind::Kind::NoteOn);
  ASSERT_EQ(ons.size(), 3u);
  EXPECT_EQ(ons[0].offset, 0u);
  EXPECT_EQ(ons[1].offset, 0u);
  EXPECT_EQ(ons[2].offset, 36u);
  EXPECT_EQ(rig.stats->late.load(), 2u);
  EXPECT_EQ(rig.stats->rendered.load(), 512u);
}

// An idle engine whose block came out exactly silent is not called again until an event or a
// command comes; the blocks go on (silence through gain and limiter) and the timeline with them.
// A sounding or busy engine never rests.
TEST(Renderer, RestsOnlyOnSilenceFromAnIdleEngine) {
  struct Case {
    const char* name;
    float level;
    bool idle;
    bool rests;
    bool shared_wake = false;
  };
  const Case cases[] = {
      {"idle and silent", 0.0f, true, true},
      {"busy though silent", 0.0f, false, false},
      {"idle but sounding", 0.1f, true, false},
      // A paused clip player is idle, but its screen resumes it without an event.
      {"idle, woken through shared state", 0.0f, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto log = std::make_shared<ProbeLog>();
    auto probe = std::make_unique<Probe>(log, c.level);
    probe->idle_ = c.idle;
    probe->shared_wake_ = c.shared_wake;
    rig.renderer.reset();  // it closes the channels it was given
    rig.events = std::make_shared<EventChannel>(256);
    rig.cmds = std::make_shared<CommandChannel>(16);
    rig.renderer = std::make_unique<Renderer>(std::move(probe), rig.events, rig.cmds, Rig::kRate,
                                              rig.stats, rig.keys, Recorder(Rig::kRate), true);
    for (int i = 0; i < 5; ++i) rig.block();
    EXPECT_EQ(rig.renderer->resting(), c.rests);
    EXPECT_EQ(log->pieces.size(), c.rests ? 1u : 5u);
    EXPECT_EQ(rig.stats->rendered.load(), 640u);
  }
}

// Whatever reaches a resting renderer wakes it before the block it is due in: an event sounds at
// its exact frame, and a command (which may change what the engine would play) is followed by a
// block from the engine.
TEST(Renderer, AnEventOrCommandWakesARestingRendererOnTime) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> send;
    std::size_t blocks_awake;  // an event keeps the engine called until its block has played
  };
  const Case cases[] = {
      {"note on", [](Rig& r) { r.send(r.renderer->rendered() + 200, EventKind::NoteOn(60, 90)); }, 2},
      {"channel level",
       [](Rig& r) { r.send(r.renderer->rendered() + 200, EventKind::Volume(-3.0f)); }, 2},
      {"layer change", [](Rig& r) { r.command(Cmd::change_layers([](LayerMix&) {})); }, 1},
      {"panic", [](Rig& r) { r.command(Cmd::panic()); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto log = std::make_shared<ProbeLog>();
    auto probe = std::make_unique<Probe>(log, 0.0f);
    probe->idle_ = true;
    rig.renderer.reset();  // it closes the channels it was given
    rig.events = std::make_shared<EventChannel>(256);
    rig.cmds = std::make_shared<CommandChannel>(16);
    rig.renderer = std::make_unique<Renderer>(std::move(probe), rig.events, rig.cmds, Rig::kRate,
                                              rig.stats, rig.keys, Recorder(Rig::kRate), true);
    for (int i = 0; i < 3; ++i) rig.block();
    ASSERT_TRUE(rig.renderer->resting());
    const std::size_t called = log->pieces.size();
    const uint64_t at = rig.renderer->rendered();
    c.send(rig);
    rig.block();
    rig.block();
    rig.block();
    EXPECT_EQ(log->pieces.size(), called + c.blocks_awake);  // then resting again
    EXPECT_TRUE(rig.renderer->resting());
    for (const auto& e : log->events) {
      if (unpack(e.packed).kind() == EventKind::Kind::NoteOn ||
          unpack(e.packed).kind() == EventKind::Kind::Volume) {
        // Due at `at` + 200: in the second block after the send, 72 frames in.
        EXPECT_EQ(e.offset, at + 200 - (at + 128));
        EXPECT_EQ(e.block, called + 1);
      }
    }
    EXPECT_EQ(rig.stats->late.load(), 0u);
  }
}

// A flood of note-ons due at once, each followed by its note-off, then a note well after it.
// Playing ahead of a device, a block hands over at most its share of note-ons (the note-offs
// pass with them), the rest follow in order in the next blocks, and the note after the flood
// keeps its frame; a host's renderer hands everything over in the block it is due in.
TEST(Renderer, ANoteOnFloodIsRationedOnlyAheadOfADevice) {
  constexpr std::size_t kFlood = 200;
  const std::size_t share = Renderer::kOnsPer128;
  for (const bool bounded : {true, false}) {
    SCOPED_TRACE(bounded ? "ahead of a device" : "host");
    Rig rig;
    rig.renderer->bound_note_ons(bounded);
    for (std::size_t i = 0; i < kFlood; ++i) {
      const auto key = static_cast<uint8_t>(21 + i % 88);
      rig.renderer->schedule(10, 0, pack(EventKind::NoteOn(key, 100)));
      rig.renderer->schedule(10, 0, pack(EventKind::NoteOff(key)));
    }
    rig.renderer->schedule(1000, 0, pack(EventKind::NoteOn(108, 1)));
    rig.advance_to(1024);

    const auto ons = of_kind(*rig.first, EventKind::Kind::NoteOn);
    const auto offs = of_kind(*rig.first, EventKind::Kind::NoteOff);
    ASSERT_EQ(ons.size(), kFlood + 1);
    ASSERT_EQ(offs.size(), kFlood);
    std::vector<std::size_t> per_block(8, 0);
    for (std::size_t i = 0; i < kFlood; ++i) {
      EXPECT_EQ(unpack(ons[i].packed).key(), 21 + i % 88) << i;  // in order
      EXPECT_EQ(offs[i].block, ons[i].block) << i;                 // each note-off with its note-on
      ++per_block[ons[i].block];
    }
    for (std::size_t b = 0; b < per_block.size(); ++b) {
      const std::size_t expected = bounded ? std::min(share, kFlood - std::min(kFlood, b * share)) : (b == 0 ? kFlood : 0);
      EXPECT_EQ(per_block[b], expected) << "block " << b;
    }
    EXPECT_EQ(rig.stats->late.load(), bounded ? 2 * (kFlood - share) : 0u);
    EXPECT_EQ(rig.stats->refused.load(), 0u);
    EXPECT_EQ(unpack(ons.back().packed).key(), 108);
    EXPECT_EQ(ons.back().block, 7u);
    EXPECT_EQ(ons.back().offset, 1000u - 896u);
  }
}

// Note-offs, pedals, controllers and levels are cheap: however many are due, ahead of a device
// they all pass in the block they are due in (all notes off sent on every channel, say).
TEST(Renderer, CheapEventsAreNeverRationed) {
  Rig rig;
  rig.renderer->bound_note_ons(true);
  std::size_t sent = 0;
  for (uint8_t ch = 0; ch < 16; ++ch) {
    for (uint8_t key = 21; key <= 108; ++key, ++sent) rig.renderer->schedule(5, ch, pack(EventKind::NoteOff(key)));
    for (const EventKind e : {EventKind::Sustain(0), EventKind::Control(123, 0), EventKind::Volume(-3.0f)}) {
      rig.renderer->schedule(5, ch, pack(e));
      ++sent;
    }
  }
  rig.block();
  EXPECT_EQ(rig.first->events.size(), sent);
  for (const auto& e : rig.first->events) EXPECT_EQ(e.offset, 5u);
}

// A flood through the event channel: at most kOnsAhead note-ons wait in the schedule and the
// rest in the channel; once they wait there, a note-on that could only sound more than kStaleS
// after its time is refused and counted, while every note-off still comes, after its note-on
// when that sounded. A panic drops what waits.
TEST(Renderer, AFloodWaitingInTheChannelDropsOnlyStaleNoteOns) {
  constexpr std::size_t kPairs = 100;
  Rig rig;
  rig.renderer->bound_note_ons(true);
  for (std::size_t i = 0; i < kPairs; ++i) {
    const auto key = static_cast<uint8_t>(21 + i % 88);
    rig.send(0, EventKind::NoteOn(key, 90));
    rig.send(0, EventKind::NoteOff(key));
  }
  rig.renderer->take();
  EXPECT_EQ(rig.renderer->scheduled(), 2 * Renderer::kOnsAhead);  // kOnsAhead pairs
  rig.renderer->render(128);
  rig.renderer->done(128);
  rig.block();  // 128 frames on: the note-ons still in the channel are too late to sound
  rig.advance_to(1024);

  const auto ons = of_kind(*rig.first, EventKind::Kind::NoteOn);
  const auto offs = of_kind(*rig.first, EventKind::Kind::NoteOff);
  EXPECT_EQ(ons.size(), Renderer::kOnsAhead);
  EXPECT_EQ(rig.stats->refused.load(), kPairs - Renderer::kOnsAhead);
  ASSERT_EQ(offs.size(), kPairs);
  for (std::size_t i = 0; i < ons.size(); ++i) {
    EXPECT_EQ(unpack(ons[i].packed).key(), 21 + i % 88);
    EXPECT_LE(ons[i].block, offs[i].block);
  }

  // A later flood, then a panic before it is taken: nothing of it sounds.
  for (std::size_t i = 0; i < kPairs; ++i) rig.send(2000, EventKind::NoteOn(60, 90));
  rig.renderer->take();
  rig.command(Cmd::panic());
  rig.advance_to(3072);
  EXPECT_EQ(of_kind(*rig.first, EventKind::Kind::NoteOn).size(), Renderer::kOnsAhead);
}

// While a flood waits, a key struck again within kRestrikeS of its last note-on on that channel
// is refused; the same key later, another key, and every note-off still come.
TEST(Renderer, AFloodRefusesAKeyStruckAgainTooSoon) {
  Rig rig;
  rig.renderer->bound_note_ons(true);
  const auto soon = static_cast<uint64_t>(Renderer::kRestrikeS * Rig::kRate);
  for (uint8_t key = 21; key < 21 + Renderer::kOnsAhead; ++key) rig.send(0, EventKind::NoteOn(key, 90));
  rig.send(10, EventKind::NoteOn(21, 90));        // waits in the channel: the flood begins
  rig.send(soon - 1, EventKind::NoteOn(21, 90));  // again too soon
  rig.send(soon, EventKind::NoteOn(21, 90));      // late enough
  rig.send(10, EventKind::NoteOn(100, 90));
  rig.send(soon + 20, EventKind::NoteOff(21));
  while (rig.renderer->rendered() < 512) rig.block(16);

  const auto ons = of_kind(*rig.first, EventKind::Kind::NoteOn);
  EXPECT_EQ(rig.stats->refused.load(), 2u);
  ASSERT_EQ(ons.size(), Renderer::kOnsAhead + 2);
  EXPECT_EQ(unpack(ons[Renderer::kOnsAhead].packed).key(), 100);
  EXPECT_EQ(unpack(ons[Renderer::kOnsAhead + 1].packed).key(), 21);
  EXPECT_EQ(of_kind(*rig.first, EventKind::Kind::NoteOff).size(), 1u);
}

// While a flood waits, a note-on of a key whose last note-on still waits in the schedule is
// refused, however far apart their times: a flood that strikes a few keys over and over then
// holds a few places, and a note on another key still sounds.
TEST(Renderer, AFloodRefusesAKeyWhoseLastNoteOnStillWaits) {
  Rig rig;
  rig.renderer->bound_note_ons(true);
  for (uint64_t i = 0; i < Renderer::kOnsAhead; ++i) {
    rig.send(500 + i, EventKind::NoteOn(static_cast<uint8_t>(21 + i % 4), 90));
  }
  rig.send(700, EventKind::NoteOn(21, 90));   // waits in the channel: the flood begins
  rig.send(700, EventKind::NoteOn(100, 90));  // another key
  rig.advance_to(1024);

  const auto ons = of_kind(*rig.first, EventKind::Kind::NoteOn);
  EXPECT_EQ(rig.stats->refused.load(), 1u);
  ASSERT_EQ(ons.size(), Renderer::kOnsAhead + 1);
  EXPECT_EQ(unpack(ons.back().packed).key(), 100);
  EXPECT_EQ(ons.back().block * 128 + ons.back().offset, 700u);  // on time
}

// A flood on one channel, with each note-off, a pedal after it on its channel, and a note on
// another channel due among the flood's waiting note-ons: that note passes them and sounds at
// its frame, while the flood's channel keeps its order (every note-off with or after its note-on,
// the pedal after them all) and only its events come late.
TEST(Renderer, ANoteBesideAFloodPassesItsWaitingNoteOns) {
  Rig rig;
  rig.renderer->bound_note_ons(true);
  constexpr std::size_t kFlood = 60;  // fewer than wait in the schedule
  for (std::size_t i = 0; i < kFlood; ++i) {
    const auto key = static_cast<uint8_t>(21 + i);
    rig.send(10, EventKind::NoteOn(key, 90), 1);
    rig.send(10, EventKind::NoteOff(key), 1);
  }
  rig.send(50, EventKind::Sustain(127), 1);
  rig.send(50, EventKind::NoteOn(100, 90), 0);
  rig.send(60, EventKind::NoteOff(100), 0);
  // A second note beside the flood, later in the same block: it too sounds at its time.
  rig.send(70, EventKind::NoteOn(108, 90), 2);
  rig.advance_to(512);

  std::vector<ProbeLog::Event> flood, beside, after;
  for (const auto& e : rig.first->events) (e.channel == 1 ? flood : e.channel == 0 ? beside : after).push_back(e);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].block * 128 + after[0].offset, 70u);
  ASSERT_EQ(beside.size(), 2u);
  EXPECT_EQ(beside[0].block * 128 + beside[0].offset, 50u);  // on time, in the flood's first block
  EXPECT_EQ(beside[1].block * 128 + beside[1].offset, 60u);
  ASSERT_EQ(flood.size(), 2 * kFlood + 1);
  EXPECT_GT(flood[2 * kFlood - 1].block, 0u);  // the flood was rationed
  for (std::size_t i = 0; i < kFlood; ++i) {
    EXPECT_EQ(unpack(flood[2 * i].packed), EventKind::NoteOn(static_cast<uint8_t>(21 + i), 90)) << i;
    EXPECT_EQ(unpack(flood[2 * i + 1].packed), EventKind::NoteOff(static_cast<uint8_t>(21 + i))) << i;
  }
  EXPECT_EQ(unpack(flood.back().packed), EventKind::Sustain(127));
  EXPECT_EQ(rig.stats->refused.load(), 0u);
  EXPECT_EQ(rig.stats->late.load(), 2 * (kFlood - Renderer::kOnsPer128) + 1);
}

// Note-ons due faster than blocks hand them over are a flood at once, before the schedule fills:
// a key struck again while its last note-on still waits is refused then too.
TEST(Renderer, NoteOnsBeyondABlocksShareAreAFlood) {
  Rig rig;
  rig.renderer->bound_note_ons(true);
  const std::size_t over = Renderer::kOnsPer128 * 16 / 128 + 8;  // fewer than fill the schedule
  ASSERT_LT(over, Renderer::kOnsAhead);
  for (std::size_t i = 0; i < over; ++i) rig.send(0, EventKind::NoteOn(static_cast<uint8_t>(21 + i), 90));
  rig.block(16);  // hands over its share; the rest wait
  const auto last = static_cast<uint8_t>(21 + over - 1);
  rig.send(100, EventKind::NoteOn(last, 90));  // its note-on at 0 still waits
  rig.send(100, EventKind::NoteOn(100, 90));
  rig.advance_to(256);
  EXPECT_EQ(rig.stats->refused.load(), 1u);
  EXPECT_EQ(of_kind(*rig.first, EventKind::Kind::NoteOn).size(), over + 1);
}

// While a flood waits, a block that took more than kFloodLoad of its time leaves the engine
// owing time, and the next block hands over no note-on of the flood (a note-on may prepare its
// note on this thread); once paid off, the note-ons go on, late but not refused. A note on
// another channel sounds at its frame all the same. 8000 Hz and blocks of 64 ms, the slow one
// 50 ms, so that the machine's own load cannot pass for the engine's.
TEST(Renderer, AFloodWaitsWhileTheEngineOwesTime) {
  constexpr double kRate = 8000.0;
  constexpr std::size_t kLen = 512;
  for (const bool slow : {false, true}) {
    SCOPED_TRACE(slow ? "after a slow block" : "quick blocks");
    auto log = std::make_shared<ProbeLog>();
    auto events = std::make_shared<EventChannel>(256);
    auto stats = std::make_shared<Stats>();
    stats->volume = -6.0f;
    Renderer renderer(std::make_unique<Probe>(log, 0.1f), events, std::make_shared<CommandChannel>(16),
                      kRate, stats, std::make_shared<Keys>(), Recorder(kRate), true);
    renderer.bound_note_ons(true);
    // More note-ons than wait in the schedule, all due inside the second block.
    for (uint8_t key = 21; key <= 108; ++key) ASSERT_TRUE(events->send({kLen + 10, 0, EventKind::NoteOn(key, 90)}));
    ASSERT_TRUE(events->send({kLen + 20, 1, EventKind::NoteOn(100, 90)}));
    std::vector<std::size_t> per_block;
    for (std::size_t b = 0; b < 3; ++b) {
      log->slow = std::chrono::milliseconds(slow && b == 0 ? 50 : 0);
      std::size_t before = 0;
      for (const auto& e : of_kind(*log, EventKind::Kind::NoteOn)) before += e.channel == 0;
      renderer.take();
      renderer.render(kLen);
      renderer.done(kLen);
      std::size_t after = 0;
      for (const auto& e : of_kind(*log, EventKind::Kind::NoteOn)) after += e.channel == 0;
      per_block.push_back(after - before);
    }
    const auto ons = of_kind(*log, EventKind::Kind::NoteOn);
    const auto beside = std::find_if(ons.begin(), ons.end(), [](const ProbeLog::Event& e) { return e.channel == 1; });
    ASSERT_NE(beside, ons.end());
    EXPECT_EQ(beside->block * kLen + beside->offset, kLen + 20);
    const std::size_t share = Renderer::kOnsPer128 * kLen / 128;
    const std::vector<std::size_t> expected =
        slow ? std::vector<std::size_t>{0, 0, Renderer::kOnsAhead} : std::vector<std::size_t>{0, Renderer::kOnsAhead, 88 - Renderer::kOnsAhead};
    EXPECT_GE(share, Renderer::kOnsAhead);
    EXPECT_EQ(per_block, expected);
    EXPECT_EQ(stats->refused.load(), 0u);
  }
}

}  // namespace
}  // namespace melvark
