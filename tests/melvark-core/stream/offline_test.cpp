#include "melvark-core/stream/offline.h"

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

}  // namespace
}  // namespace melvark
