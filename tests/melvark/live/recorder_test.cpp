/*
 * Drives a `Recorder` without a device: `Rig` feeds it commands, events and blocks of constant
 * level on the test's thread, and reads back what it sends over the `RecordLink`. A take goes from
 * armed to capturing at a note-on, which sends the second before it as `Start`; audio blocks and
 * events follow until `End`. `now` is the frame the next block begins at, so the order of `play`
 * and `block` calls sets each event's time. Tests that need a stalled writer or a bare count of
 * allocations call the recorder directly, since the rig's own helpers drain.
 */
#include "melvark/live/recorder.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "alloc_count.h"
#include "melvark-core/stream/engine.h"

namespace melvark {
namespace {

// A recorder at 1000 Hz (one second is 1000 frames) with a take writer that drains every
// message after each block and hands the buffers back, as the window's writer does.
struct Rig {
  static constexpr double kRate = 1000.0;

  struct Event {
    uint64_t frames;
    uint8_t channel;
    EventKind kind;
  };

  // With `attach` false no reader ever exists, and `drain` then does nothing.
  explicit Rig(bool attach = true) {
    if (attach) reader.emplace(link);
  }

  void arm(std::optional<double> auto_stop_s = std::nullopt) { recorder.command(auto_stop_s, true, stats); }
  void stop() {
    recorder.command(std::nullopt, false, stats);
    drain();
  }
  // `at` may lie ahead of `now`, as for an event due inside the next block; left out, the event
  // falls on the next block's first frame.
  void play(EventKind kind, uint8_t channel = 0, std::optional<uint64_t> at = std::nullopt) {
    recorder.event(at.value_or(now), now, channel, pack(kind), stats);
    drain();
  }
  // One block of `len` frames at `level`, then the writer drains.
  void block(std::size_t len, float level) {
    // The right channel is the negated left, so swapped or wrongly interleaved channels show in
    // the samples.
    const std::vector<float> left(len, level), right(len, -level);
    recorder.capture(left, right, stats);
    now += len;
    drain();
  }
  // Rounds up to whole blocks: 250 frames at a `len` of 100 would play 300.
  void blocks(uint64_t frames, float level, std::size_t len = 100) {
    for (uint64_t done = 0; done < frames; done += len) block(len, level);
  }
  void drain() {
    if (!reader) return;
    Rec rec;
    while (reader->receive(rec)) {
      switch (rec.kind) {
        case Rec::Kind::Start:
          ++starts;
          // Copied before `recycle` moves the buffer away. The pre-roll goes into `audio` too, so
          // `audio` is the whole take.
          start = rec.audio;
          audio.insert(audio.end(), rec.audio.begin(), rec.audio.end());
          break;
        case Rec::Kind::Audio: audio.insert(audio.end(), rec.audio.begin(), rec.audio.end()); break;
        case Rec::Kind::Event: events.push_back({rec.frames, rec.channel, unpack(rec.packed)}); break;
        case Rec::Kind::End: cut = rec.frames; break;
      }
      // Without this the recorder would run out of buffers and end the take, as the test of a
      // writer that falls behind shows.
      reader->recycle(std::move(rec));
      rec = Rec{};
    }
  }
  // 0 is off, 1 armed, 2 capturing.
  uint8_t state() const { return stats.record.load(); }

  std::shared_ptr<RecordLink> link = std::make_shared<RecordLink>(kRate);
  std::optional<RecordReader> reader;
  // Must stay below `link`: members are initialised in the order declared, and this one takes the
  // pointer.
  Recorder recorder{kRate, link};
  Stats stats;
  uint64_t now = 0;
  int starts = 0;
  std::vector<float> start, audio;
  std::vector<Event> events;
  // Frames to drop from the take's end, 0 to keep it whole; empty until `End` has come.
  std::optional<uint64_t> cut;
};

TEST(Recorder, ArmedBrieflyStillStartsWithOneSecondOfPreRoll) {
  Rig rig;
  rig.blocks(5000, 0.5f);  // heard before arming: not kept
  rig.arm();
  EXPECT_EQ(rig.state(), 1);
  rig.blocks(300, 0.25f);
  rig.play(EventKind::NoteOn(60, 90));
  EXPECT_EQ(rig.state(), 2);
  ASSERT_EQ(rig.starts, 1);
  // 1000 frames of two interleaved samples. Only 300 frames were heard while armed, so 700 frames,
  // or 1400 samples, are filled with zeros.
  ASSERT_EQ(rig.start.size(), 2000u);
  for (std::size_t i = 0; i < 1400; ++i) ASSERT_EQ(rig.start[i], 0.0f) << i;  // 0.7 s of zeros
  for (std::size_t f = 700; f < 1000; ++f) {
    ASSERT_EQ(rig.start[2 * f], 0.25f) << f;  // then the 0.3 s heard
    ASSERT_EQ(rig.start[2 * f + 1], -0.25f) << f;
  }
}

TEST(Recorder, PreRollKeepsOnlyTheLastSecond) {
  Rig rig;
  rig.arm();
  rig.blocks(1500, 0.1f);
  rig.blocks(1000, 0.2f);
  rig.play(EventKind::NoteOn(60, 90));
  ASSERT_EQ(rig.start.size(), 2000u);
  // Of the 2500 frames heard, the last 1000 are all at 0.2; a pre-roll reaching further back would
  // begin at 0.1.
  EXPECT_EQ(rig.start.front(), 0.2f);
  EXPECT_EQ(rig.start.back(), -0.2f);
}

TEST(Recorder, PedalStatesComeFirstThenTheNoteAtOneSecondOrLater) {
  Rig rig;
  rig.play(EventKind::Sustain(100), 3);
  rig.play(EventKind::Soft(40), 1);
  rig.blocks(2000, 0.1f);
  rig.arm();
  rig.blocks(500, 0.1f);
  rig.play(EventKind::NoteOn(64, 80), 3, rig.now + 20);
  rig.block(100, 0.1f);
  // The pedals were set before arming, yet the take opens with their states, by channel and not by
  // arrival: channel 1 before channel 3.
  ASSERT_EQ(rig.events.size(), 3u);
  EXPECT_EQ(rig.events[0].frames, 0u);
  EXPECT_EQ(rig.events[0].channel, 1);
  EXPECT_EQ(rig.events[0].kind, EventKind::Soft(40));
  EXPECT_EQ(rig.events[1].frames, 0u);
  EXPECT_EQ(rig.events[1].channel, 3);
  EXPECT_EQ(rig.events[1].kind, EventKind::Sustain(100));
  // The note is due at 2520 and the block it starts the capture in begins at 2500, so the take's
  // frame 0 is 1500 and the note lands at 1020.
  EXPECT_EQ(rig.events[2].frames, 1020u);
  EXPECT_EQ(rig.events[2].kind, EventKind::NoteOn(64, 80));
}

// The player's first second: the capture's start lies before frame 0, and event times still
// count from it.
TEST(Recorder, CaptureInThePlayersFirstSecondKeepsEventTimes) {
  Rig rig;
  rig.arm();
  rig.blocks(200, 0.1f);
  rig.play(EventKind::NoteOn(60, 90));
  rig.blocks(300, 0.1f);
  rig.play(EventKind::NoteOff(60));
  rig.drain();
  ASSERT_EQ(rig.events.size(), 2u);
  // The take begins at 200 - 1000 = -800, so the events at 200 and 500 become 1000 and 1300. A
  // start held at 0 would give 200 and 500.
  EXPECT_EQ(rig.events[0].frames, 1000u);
  EXPECT_EQ(rig.events[1].frames, 1300u);
}

TEST(Recorder, HeldKeysAreFollowedOutsideCaptures) {
  Rig rig;
  rig.play(EventKind::NoteOn(50, 70));  // before the capture
  rig.arm();
  rig.block(100, 0.1f);
  rig.play(EventKind::NoteOn(60, 90));
  rig.play(EventKind::NoteOff(50));  // captured without its note on
  rig.play(EventKind::NoteOff(72));  // never down: not captured
  rig.play(EventKind::Volume(-6.0f));
  rig.play(EventKind::Control(1, 30));
  rig.drain();
  // The note-on of 60, the note-off of 50 and the controller; the volume change is left out.
  ASSERT_EQ(rig.events.size(), 3u);
  EXPECT_EQ(rig.events[1].kind, EventKind::NoteOff(50));
  EXPECT_EQ(rig.events[2].kind, EventKind::Control(1, 30));
  rig.recorder.clear_held();  // panic
  rig.play(EventKind::NoteOff(60));
  rig.drain();
  EXPECT_EQ(rig.events.size(), 3u);
}

// How a capture ends, from the note that started it (at 0.1 s into the capture's blocks).
TEST(Recorder, EndingsTable) {
  struct Case {
    const char* what;
    std::optional<double> auto_stop_s;
    int stops;           // stops sent 1 s after the note
    bool hold;           // the key stays down
    float level;         // of every block after the note
    uint64_t ends_after; // frames of blocks after the note until Rec::End
    // Expected `Rec::End` value: 3000 silent frames with 1500 kept leaves 1500 to drop.
    uint64_t cut;
  };
  // The hour counts the second of pre-roll, hence 3600 * 1000 - 1000 frames after the note.
  const Case cases[] = {
      {"quiet for 3 s ends, keeping 1.5 s of it", std::nullopt, 0, false, 0.0f, 3000, 1500},
      {"just above quiet goes on to the hour", std::nullopt, 0, false, 3.3e-5f, 3600 * 1000 - 1000, 0},
      {"a held key keeps a silent capture going to the hour", std::nullopt, 0, true, 0.0f, 3600 * 1000 - 1000, 0},
      {"auto-stop 8 s after the last event", 8.0, 0, false, 0.1f, 8000, 0},
      {"auto-stop waits for the key", 8.0, 0, true, 0.1f, 3600 * 1000 - 1000, 0},
      {"one stop: 4 s of tail", std::nullopt, 1, false, 0.1f, 5000, 0},
      {"two stops: at once", std::nullopt, 2, false, 0.1f, 1000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.arm(c.auto_stop_s);
    rig.blocks(500, 0.1f);
    rig.play(EventKind::NoteOn(60, 90));
    if (!c.hold) rig.play(EventKind::NoteOff(60));
    uint64_t after = 0;
    // The bound lies past the hour, so a capture that fails to end fails the test instead of
    // hanging it.
    while (rig.state() == 2 && after < 3700 * 1000) {
      if (after == 1000) {
        for (int i = 0; i < c.stops; ++i) rig.stop();
        // Two stops end the take without another block; going on would add 1000 frames to `after`
        // that were not captured.
        if (rig.state() != 2) break;
      }
      rig.block(1000, c.level);
      after += 1000;
    }
    EXPECT_EQ(after, c.ends_after);
    ASSERT_TRUE(rig.cut.has_value());
    EXPECT_EQ(*rig.cut, c.cut);
    // The count includes the pre-roll and is not reduced by the cut: the quiet case captures 4000
    // frames although 1500 are to be dropped.
    EXPECT_EQ(rig.stats.captured.load(), 1000 + after);
    EXPECT_EQ(rig.audio.size(), 2 * (1000 + after));
  }
}

TEST(Recorder, ArmWhileCapturingIsIgnoredAndStopWhileArmedTurnsOff) {
  Rig rig;
  rig.arm();
  rig.stop();
  EXPECT_EQ(rig.state(), 0);
  rig.arm();
  rig.play(EventKind::NoteOn(60, 90));
  // Must neither send a second `Start` nor put the recorder back to armed.
  rig.arm();
  EXPECT_EQ(rig.state(), 2);
  EXPECT_EQ(rig.starts, 1);
}

TEST(Recorder, CaptureStopsAndSaysSoWhenTheWriterIsGone) {
  {
    Rig rig(false);  // nobody ever attached
    rig.arm();
    rig.play(EventKind::NoteOn(60, 90));
    EXPECT_EQ(rig.state(), 0);
    EXPECT_EQ(rig.link->fault(), RecordFault::WriterGone);
  }
  Rig rig;
  rig.arm();
  rig.play(EventKind::NoteOn(60, 90));
  rig.block(100, 0.1f);
  rig.reader.reset();  // the window closed its writer
  rig.block(100, 0.1f);
  EXPECT_EQ(rig.state(), 0);
  EXPECT_EQ(rig.link->fault(), RecordFault::WriterGone);
  EXPECT_STRNE(record_fault_text(rig.link->fault()), "");
  rig.arm();  // a new arm clears the fault
  // No writer is attached here either: arming alone does not raise the fault again.
  EXPECT_EQ(rig.link->fault(), RecordFault::None);
}

TEST(Recorder, CaptureStopsWhenTheWriterFallsBehind) {
  Rig rig;
  rig.arm();
  rig.play(EventKind::NoteOn(60, 90));
  const std::vector<float> block(100, 0.1f);
  std::size_t blocks = 0;
  while (rig.state() == 2 && blocks < 10 * RecordLink::kBlockBuffers) {
    // Calls the recorder itself because `Rig::block` would drain and hand the buffers back.
    rig.recorder.capture(block, block, rig.stats);  // nobody drains
    ++blocks;
  }
  EXPECT_EQ(rig.state(), 0);
  // Each block takes one buffer, and the one that finds none left ends the capture.
  EXPECT_EQ(blocks, RecordLink::kBlockBuffers + 1);
  EXPECT_EQ(rig.link->fault(), RecordFault::WriterBehind);
  // What reached the writer is whole and in order.
  rig.drain();
  // The pre-roll's 2000 samples, then 200 for each block that got a buffer; the block that failed
  // adds nothing.
  EXPECT_EQ(rig.audio.size(), 2000 + 200 * RecordLink::kBlockBuffers);
}

TEST(Recorder, NothingIsAllocatedPerBlock) {
  Rig rig;
  const std::vector<float> block(1024, 0.1f);
  Recorder& r = rig.recorder;
  r.command(std::nullopt, true, rig.stats);
  r.capture(block, block, rig.stats);
  AllocationCount count;
  r.capture(block, block, rig.stats);
  r.event(2048, 2048, 0, pack(EventKind::Sustain(90)), rig.stats);
  r.event(2048, 2048, 0, pack(EventKind::NoteOn(60, 90)), rig.stats);  // starts the capture
  // Nothing drains in this loop, so the link's buffers must hold all 200 blocks.
  for (uint64_t i = 0; i < 200; ++i) {
    r.event(3072 + i, 3072, 0, pack(EventKind::NoteOn(static_cast<uint8_t>(21 + i % 80), 60)), rig.stats);
    r.capture(block, block, rig.stats);
  }
  // The first stop begins the tail and the second ends it, so ending a take is counted as well.
  r.command(std::nullopt, false, rig.stats);
  r.command(std::nullopt, false, rig.stats);
  // Read before `drain`, whose growing vectors allocate.
  EXPECT_EQ(count.count(), 0u);
  EXPECT_EQ(rig.state(), 0);
  rig.drain();
  EXPECT_EQ(rig.audio.size(), 2 * (1000 + 200 * 1024));
}

}  // namespace
}  // namespace melvark
