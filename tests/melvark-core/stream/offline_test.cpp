#include "melvark-core/stream/offline.h"

#include <algorithm>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "fake_engine.h"

namespace melvark {
namespace {

using testing::FakeEngine;

TEST(RenderOffline, EmptyListWithNoTailGivesOneFrame) {
  FakeEngine e;
  auto out = render_offline_timed(e, {}, 48000, 0.0, nullptr);
  EXPECT_EQ(out.left.size(), 1u);
  EXPECT_EQ(out.right.size(), 1u);
  EXPECT_EQ(e.blocks, 1);
}

TEST(RenderOffline, EventsLandOnTheirFrames) {
  FakeEngine e;
  e.always_idle = false;
  const double rate = 48000;
  std::vector<OfflineEvent> events = {
      {pack(EventKind::NoteOn(60, 90)), 0.0, 3},
      {pack(EventKind::NoteOn(62, 90)), 100.0 / rate, 0},
      {pack(EventKind::NoteOff(60)), 1024.0 / rate, 1},  // exactly the next block's start
      {pack(EventKind::Sustain(127)), 3000.0 / rate, 0},
  };
  std::vector<uint64_t> timing;
  auto out = render_offline_timed(e, events, rate, 0.0, &timing);
  ASSERT_EQ(e.seen.size(), 4u);
  EXPECT_EQ(e.seen[0].offset, 0u);
  EXPECT_EQ(e.seen[0].channel, 3);
  EXPECT_EQ(e.seen[0].block, 0);
  EXPECT_EQ(e.seen[2].offset, 0u);
  EXPECT_EQ(e.seen[2].block, 1);
  EXPECT_EQ(e.seen[3].offset, 3000u - 2048u);
  EXPECT_EQ(out.left[100], 1000.0);
  EXPECT_EQ(out.left[1024], 1001.0);
  EXPECT_EQ(out.left[3000], 1002.0);
  // total = 3000 frames: the render stops at total + 1 frames.
  EXPECT_EQ(out.left.size(), 3001u);
  ASSERT_EQ(timing.size(), 3u);
  EXPECT_EQ((timing[0] >> 32) & 0xFFFF, 2u);  // two note-ons in the first block
  EXPECT_EQ(timing[0] >> 48, 7u);
}

TEST(RenderOffline, VelocityZeroNoteOnsCountAndStoppingEarlyKeepsABlock) {
  FakeEngine e;
  e.always_idle = false;
  std::vector<OfflineEvent> events;
  for (int i = 0; i < 3; ++i) events.push_back({pack(EventKind::NoteOn(60, 0)), 0.0, 0});
  std::vector<uint64_t> timing;
  int calls = 0;
  auto out = render_offline_watched(e, events, 48000, 10.0, &timing, [&](double) {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(out.left.size(), 1024u);
  ASSERT_EQ(timing.size(), 1u);
  EXPECT_EQ((timing[0] >> 32) & 0xFFFF, 3u);
}

TEST(RenderOffline, NegativeTimeIsDeliveredFirstAndIdleEndsTheTail) {
  FakeEngine e;
  std::vector<OfflineEvent> events = {{pack(EventKind::NoteOn(60, 10)), -1.0, 0},
                                      {pack(EventKind::NoteOff(60)), 0.5, 0}};
  auto out = render_offline_timed(e, events, 1000, 100.0, nullptr);
  EXPECT_EQ(e.seen[0].offset, 0u);
  EXPECT_EQ(e.seen[0].block, 0);
  // Idle right after the last event: one block, not 100 s of tail.
  EXPECT_EQ(out.left.size(), 1024u);
}

// Every note-on (velocity 0 too) is announced once, in order, before the block it starts in, and
// never so far ahead that more than 96 wait at once.
TEST(RenderOffline, NoteOnsAreAnnouncedAheadOfTheirBlock) {
  FakeEngine e;
  e.always_idle = false;
  const double rate = 48000;
  std::vector<OfflineEvent> events;
  // 400 note-ons, 8 a block, each with a note-off and a pedal between them.
  for (int i = 0; i < 400; ++i) {
    const double t = i * 128.0 / rate;
    const auto key = static_cast<uint8_t>(21 + i % 88);
    events.push_back({pack(EventKind::NoteOn(key, static_cast<uint8_t>(i % 128))), t,
                      static_cast<uint8_t>(i % 3)});
    events.push_back({pack(EventKind::Sustain(static_cast<uint8_t>(i % 128))), t, 0});
    events.push_back({pack(EventKind::NoteOff(key)), t + 64.0 / rate, 0});
  }
  render_offline_timed(e, events, rate, 0.0, nullptr);

  std::vector<FakeEngine::Seen> note_ons;
  for (const FakeEngine::Seen& s : e.seen) {
    if (decode(s.packed).kind == EventKind::Kind::NoteOn) note_ons.push_back(s);
  }
  ASSERT_EQ(e.announced.size(), note_ons.size());
  for (std::size_t i = 0; i < note_ons.size(); ++i) {
    SCOPED_TRACE(i);
    const FakeEngine::Announced& a = e.announced[i];
    EXPECT_EQ(a.key, decode(note_ons[i].packed).key());
    EXPECT_EQ(a.velocity, decode(note_ons[i].packed).velocity());
    EXPECT_EQ(a.channel, note_ons[i].channel);
    EXPECT_LE(a.block, note_ons[i].block);
  }
  // Waiting at the start of each block: announced up to then, less delivered before it.
  for (int block = 0; block < e.blocks; ++block) {
    const auto announced = std::count_if(e.announced.begin(), e.announced.end(),
                                         [&](const auto& a) { return a.block <= block; });
    const auto delivered = std::count_if(note_ons.begin(), note_ons.end(),
                                         [&](const auto& s) { return s.block < block; });
    EXPECT_LE(announced - delivered, 96) << "block " << block;
  }
  // The first block announces well ahead, not only its own note-ons.
  EXPECT_GT(std::count_if(e.announced.begin(), e.announced.end(),
                          [](const auto& a) { return a.block == 0; }),
            8);
}

// The render finished as it goes holds only its 32-bit sound and gives what rendering whole and
// packaging gives, the shortest length being the last event's time.
TEST(RenderOffline, FinishedAsItGoesGivesWhatThePackageGives) {
  const double rate = 1000;
  struct Case {
    const char* name;
    std::vector<OfflineEvent> events;
    double tail_s;
  };
  const Case cases[] = {
      {"no events", {}, 0.0},
      {"a tail cut at the total", {{pack(EventKind::NoteOn(60, 90)), 0.5, 0}}, 2.2},
      {"a late event keeps the silence before it",
       {{pack(EventKind::NoteOn(60, 90)), 0.0, 0}, {pack(EventKind::Control(1, 3)), 9.0, 0}},
       1.0},
  };
  for (const Case& c : cases) {
    FakeEngine whole_engine, finished_engine;
    whole_engine.always_idle = finished_engine.always_idle = false;
    const Rendered whole =
        package(render_offline_timed(whole_engine, c.events, rate, c.tail_s, nullptr),
                c.events.empty() ? 0.0 : c.events.back().time_s, 7, 0, 1000);
    std::vector<uint64_t> timing;
    const Rendered finished =
        render_offline_finished(finished_engine, c.events, 1000, c.tail_s, &timing, 7);
    EXPECT_EQ(finished.left, whole.left) << c.name;
    EXPECT_EQ(finished.right, whole.right) << c.name;
    EXPECT_EQ(finished.peak_dbfs, whole.peak_dbfs) << c.name;
    EXPECT_EQ(finished.notes, 7u) << c.name;
    EXPECT_EQ(timing.size(), static_cast<std::size_t>(finished_engine.blocks)) << c.name;
    EXPECT_LE(finished.left.size(), offline_frames(c.events, rate, c.tail_s)) << c.name;
  }
}

// FakeEngine's sound `latency` frames late, as from an engine that renders through a delay.
class LateEngine : public FakeEngine {
 public:
  explicit LateEngine(std::size_t latency) : line_(2 * (latency + 1), 0.0f), latency_(latency) {}
  std::size_t latency() const override { return latency_; }
  void process(std::span<float> left, std::span<float> right) override {
    FakeEngine::process(left, right);
    for (std::size_t i = 0; i < kBlockFrames; ++i) {
      line_[2 * at_] = left[i];
      line_[2 * at_ + 1] = right[i];
      at_ = (at_ + 1) % (latency_ + 1);
      left[i] = line_[2 * at_];
      right[i] = line_[2 * at_ + 1];
    }
  }

 private:
  std::vector<float> line_;
  std::size_t latency_;
  std::size_t at_ = 0;
};

// An engine whose sound comes late has its first frames left out and as many more rendered at the
// end: every frame of the render, and its length, are those of the engine without the delay.
TEST(RenderOffline, EventsKeepTheirFramesThroughAnEnginesLatency) {
  const double rate = 48000;
  const std::vector<OfflineEvent> events = {
      {pack(EventKind::NoteOn(60, 90)), 0.0, 0},
      {pack(EventKind::NoteOn(62, 90)), 100.0 / rate, 0},
      {pack(EventKind::NoteOff(60)), 1030.0 / rate, 0},
      {pack(EventKind::Sustain(127)), 3000.0 / rate, 0},
  };
  // Cut at the render's total, and stopped early by an idle engine.
  for (const bool idle : {false, true}) {
    SCOPED_TRACE(idle ? "stopped when idle" : "cut at the total");
    FakeEngine plain;
    plain.always_idle = idle;
    const Stereo64 reference =
        render_offline_timed(plain, events, rate, idle ? 9.0 : 0.05, nullptr);
    EXPECT_EQ(reference.left[1030], 1001.0);
    EXPECT_EQ(reference.left.size(), idle ? 3072u : 5401u);
    for (std::size_t latency : {1u, 271u, 1024u, 1500u}) {
      SCOPED_TRACE(latency);
      LateEngine late(latency);
      late.always_idle = idle;
      const Stereo64 out = render_offline_timed(late, events, rate, idle ? 9.0 : 0.05, nullptr);
      EXPECT_EQ(out.left, reference.left);
      EXPECT_EQ(out.right, reference.right);
    }
  }
}

}  // namespace
}  // namespace melvark
