#include "melvark-core/stream/engine.h"

#include <xmmintrin.h>

#include <cmath>

#include <gtest/gtest.h>

namespace melvark {
namespace {

// Records what reaches it; each processed block is filled with its block number, and every
// queued event writes 1000 + kind at its frame.
class FakeEngine : public Engine {
 public:
  struct Seen {
    uint32_t offset;
    uint8_t channel;
    uint64_t packed;
    int block;
  };
  std::vector<Seen> seen;
  int blocks = 0;
  bool always_idle = true;

  void event(uint32_t offset, uint64_t packed) override { seen.push_back({offset, 255, packed, blocks}); }
  void event_on(uint32_t offset, uint8_t channel, uint64_t packed) override {
    seen.push_back({offset, channel, packed, blocks});
  }
  void process(std::span<float> left, std::span<float> right) override {
    for (std::size_t i = 0; i < kBlockFrames; ++i) left[i] = right[i] = static_cast<float>(blocks);
    for (const Seen& s : seen) {
      if (s.block == blocks) left[std::min<uint32_t>(s.offset, 1023)] = 1000.0f + packed_kind(s.packed);
    }
    ++blocks;
  }
  bool idle() const override { return always_idle; }
  uint32_t active_voices() const override { return 7; }
};

TEST(PackedEvent, LayoutAndRoundTrip) {
  EXPECT_EQ(pack(EventKind::Sustain(127)), 127u * 256u + 2u);
  EXPECT_EQ(pack(EventKind::NoteOn(60, 100)), 100u * 65536u + 60u * 256u);
  EXPECT_EQ(pack(EventKind::NoteOff(21)), 21u * 256u + 1u);
  EXPECT_EQ(pack(EventKind::Control(1, 64)), 64u * 65536u + 1u * 256u + 5u);
  EXPECT_EQ(pack(EventKind::Volume(-6.0f)) & 0xFFFFFFFFu, 6u);
  const EventKind all[] = {EventKind::NoteOn(108, 1),  EventKind::NoteOff(21),
                           EventKind::Sustain(64),     EventKind::Sostenuto(0),
                           EventKind::Soft(127),       EventKind::Control(11, 3),
                           EventKind::Volume(-12.5f)};
  for (const EventKind& e : all) EXPECT_EQ(unpack(pack(e)), e) << describe(e);
}

TEST(PartsAdd, SumsAllButPiecesWhichTakesTheMaximum) {
  Parts a, b;
  a.pieces = 3;
  b.pieces = 5;
  a.voices_ns = 10;
  b.voices_ns = 5;
  a.engines = 1;
  b.engines = 1;
  a.add(b);
  EXPECT_EQ(a.pieces, 5u);
  EXPECT_EQ(a.voices_ns, 15u);
  EXPECT_EQ(a.engines, 2u);
}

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

TEST(InBlocks, PiecesDrawOnWholeBlocks) {
  auto inner = std::make_unique<FakeEngine>();
  FakeEngine* raw = inner.get();
  InBlocks adapter(std::move(inner));
  EXPECT_TRUE(adapter.pieces());
  std::vector<float> l(1000), r(1000);
  for (int i = 0; i < 8; ++i) adapter.process_piece(std::span(l).first(128), std::span(r).first(128));
  EXPECT_EQ(raw->blocks, 1);
  adapter.process_piece(std::span(l).first(128), std::span(r).first(128));
  EXPECT_EQ(raw->blocks, 2);

  InBlocks fresh(std::make_unique<FakeEngine>());
  fresh.process_piece(std::span(l).first(100), std::span(r).first(100));
  fresh.process_piece(l, r);  // frames 100..1099 span the first and second inner blocks
  EXPECT_EQ(l[923], 0.0f);
  EXPECT_EQ(l[924], 1.0f);

  fresh.event_on(500, 9, pack(EventKind::NoteOn(60, 1)));
  auto& seen = static_cast<FakeEngine&>(fresh.inner()).seen;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].offset, 0u);
  EXPECT_EQ(seen[0].channel, 9);
}

TEST(InBlocksDeathTest, WholeBlockEngineRefusesPieces) {
  FakeEngine e;
  std::vector<float> l(128), r(128);
  EXPECT_DEATH(e.process_piece(l, r), "not implemented: this engine renders whole blocks");
}

int g_first = 0;
void first_hook() { g_first = 1; }
void second_hook() { g_first = 2; }

TEST(Switches, StartHookIsSetOnceAndDenormalsModeIsRestored) {
  on_sound_thread_start(first_hook);
  on_sound_thread_start(second_hook);
  run_sound_thread_start();
  EXPECT_EQ(g_first, 1);

  const unsigned before = _mm_getcsr();
  {
    DenormalsOff guard;
    EXPECT_EQ(_mm_getcsr() & 0x8040u, 0x8040u);
    volatile float tiny = 1e-38f;
    volatile float r = tiny * 1e-5f;
    EXPECT_EQ(r, 0.0f);
  }
  EXPECT_EQ(_mm_getcsr(), before);
}

}  // namespace
}  // namespace melvark
