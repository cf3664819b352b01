/*
 * Checks the 64-bit word in which events travel to an engine, the sums of engine statistics, and
 * the adapter that lets an engine rendering whole blocks serve pieces. Events are packed, then
 * read back both as named fields and as the original event. The adapter tests wrap a FakeEngine,
 * which writes its block number into every frame, so the output shows which inner block a frame
 * came from.
 */
#include "melvark-core/stream/engine.h"

#include <memory>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "fake_engine.h"

namespace melvark {
namespace {

using testing::FakeEngine;
using Kind = EventKind::Kind;

TEST(PackedEvent, LayoutAndRoundTrip) {
  // The lowest byte is the kind, the next two hold the data. A note-on has kind 0, so key 60 at
  // velocity 100 is 100 * 65536 + 60 * 256.
  EXPECT_EQ(pack(EventKind::Sustain(127)), 127u * 256u + 2u);
  EXPECT_EQ(pack(EventKind::NoteOn(60, 100)), 100u * 65536u + 60u * 256u);
  EXPECT_EQ(pack(EventKind::NoteOff(21)), 21u * 256u + 1u);
  EXPECT_EQ(pack(EventKind::Control(1, 64)), 64u * 65536u + 1u * 256u + 5u);
  // The low half holds nothing but the kind, so the level lies in the upper 32 bits.
  EXPECT_EQ(pack(EventKind::Volume(-6.0f)) & 0xFFFFFFFFu, 6u);
  const EventKind all[] = {EventKind::NoteOn(108, 1),  EventKind::NoteOff(21),
                           EventKind::Sustain(64),     EventKind::Sostenuto(0),
                           EventKind::Soft(127),       EventKind::Control(11, 3),
                           EventKind::Volume(-12.5f)};
  for (const EventKind& e : all) EXPECT_EQ(unpack(pack(e)), e) << describe(e);
}

// The decoder's named fields against the event's own accessors, for every kind.
TEST(PackedEvent, DecodeNamesEveryField) {
  struct Case {
    EventKind event;
    uint8_t data1, data2;
    float level_db;
    bool starts_note;
  };
  const Case cases[] = {
      {EventKind::NoteOn(60, 100), 60, 100, 0.0f, true},
      {EventKind::NoteOn(60, 0), 60, 0, 0.0f, false},  // velocity 0 is a note-off
      {EventKind::NoteOff(108), 108, 0, 0.0f, false},
      {EventKind::Sustain(127), 127, 0, 0.0f, false},
      {EventKind::Sostenuto(64), 64, 0, 0.0f, false},
      {EventKind::Soft(1), 1, 0, 0.0f, false},
      {EventKind::Control(11, 90), 11, 90, 0.0f, false},  // a second byte is no velocity here
      {EventKind::Volume(-12.5f), 0, 0, -12.5f, false},
  };
  for (const Case& c : cases) {
    const PackedEvent e = decode(pack(c.event));
    EXPECT_EQ(e.kind, c.event.kind()) << describe(c.event);
    EXPECT_EQ(e.data1, c.data1) << describe(c.event);
    EXPECT_EQ(e.data2, c.data2) << describe(c.event);
    EXPECT_EQ(e.level_db, c.level_db) << describe(c.event);
    EXPECT_EQ(e.starts_note(), c.starts_note) << describe(c.event);
  }
  const PackedEvent control = decode(pack(EventKind::Control(11, 90)));
  EXPECT_EQ(control.controller(), 11);
  EXPECT_EQ(control.controller_value(), 90);
  const PackedEvent note = decode(pack(EventKind::NoteOn(61, 7)));
  EXPECT_EQ(note.key(), 61);
  EXPECT_EQ(note.velocity(), 7);
  EXPECT_EQ(decode(pack(EventKind::Soft(33))).pedal(), 33);
}

// decode passes the kind number through unchecked, so code that switches on it needs a default;
// unpack turns the same word into a volume event.
TEST(PackedEvent, UnknownKindReachesTheDefaultAndReadsAsVolume) {
  const uint64_t word = 7u | (uint64_t{60} << 8);
  EXPECT_EQ(static_cast<unsigned>(decode(word).kind), 7u);
  EXPECT_FALSE(decode(word).starts_note());
  EXPECT_EQ(unpack(word).kind(), Kind::Volume);
}

// The decoder runs on the sound thread: it stays a constexpr function of the word alone.
static_assert(decode(pack(EventKind::NoteOn(60, 100))).velocity() == 100);
static_assert(unpack(pack(EventKind::Control(1, 2))) == EventKind::Control(1, 2));

TEST(PartsAdd, SumsAllButPiecesWhichTakesTheMaximum) {
  Parts a, b;
  a.pieces = 3;
  b.pieces = 5;
  a.voices_ns = 10;
  b.voices_ns = 5;
  a.engines = 1;
  b.engines = 1;
  a.add(b);
  // Pieces take the larger of 3 and 5, since engines that render the same pieces side by side
  // would otherwise count them twice.
  EXPECT_EQ(a.pieces, 5u);
  EXPECT_EQ(a.voices_ns, 15u);
  EXPECT_EQ(a.engines, 2u);
}

TEST(InBlocks, PiecesDrawOnWholeBlocks) {
  auto inner = std::make_unique<FakeEngine>();
  FakeEngine* raw = inner.get();
  InBlocks adapter(std::move(inner));
  EXPECT_TRUE(adapter.pieces());
  std::vector<float> l(1000), r(1000);
  // Eight pieces of 128 use up one block of 1024 frames; only the ninth makes the adapter render
  // another.
  for (int i = 0; i < 8; ++i) adapter.process_piece(std::span(l).first(128), std::span(r).first(128));
  EXPECT_EQ(raw->blocks, 1);
  adapter.process_piece(std::span(l).first(128), std::span(r).first(128));
  EXPECT_EQ(raw->blocks, 2);

  InBlocks fresh(std::make_unique<FakeEngine>());
  fresh.process_piece(std::span(l).first(100), std::span(r).first(100));
  fresh.process_piece(l, r);  // frames 100..1099 span the first and second inner blocks
  // The second piece starts at frame 100, so index 923 is frame 1023, the last of block 0, and
  // index 924 is the first of block 1.
  EXPECT_EQ(l[923], 0.0f);
  EXPECT_EQ(l[924], 1.0f);

  // The frames left in the current block are already rendered, so the event lands at offset 0 of
  // the next inner block. Its channel must survive the detour.
  fresh.event_on(500, 9, pack(EventKind::NoteOn(60, 1)));
  auto& seen = static_cast<FakeEngine&>(fresh.inner()).seen;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].offset, 0u);
  EXPECT_EQ(seen[0].channel, 9);
}

TEST(InBlocksDeathTest, WholeBlockEngineRefusesPieces) {
  FakeEngine e;
  std::vector<float> l(128), r(128);
  // The default process_piece ends the process, so a caller has to ask pieces() first or wrap the
  // engine.
  EXPECT_DEATH(e.process_piece(l, r), "not implemented: this engine renders whole blocks");
}

}  // namespace
}  // namespace melvark
