/*
 * Checks MIDI reading, writing and bounded file loading against expectations that do not depend on
 * the code under test. Byte helpers (vlq inside track inside cat) assemble input files, which go
 * through midi::parse or midi::read_tracks and are compared with literal events or error texts.
 * Writing is checked the other way round, with midi::to_smf output compared to literal bytes, then
 * parsed back, then handed to midicsv and mido. The written files use 480 ticks per quarter at
 * 500000 µs per quarter, so the factor 960 that recurs in the expectations is ticks per second.
 */
#include "melvark-core/formats/midi.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "melvark-core/rng.h"
#include "test_util.h"

namespace melvark {

// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads have to sit in the
// event types' own namespace; moved into the unnamed namespace below, they would no longer be
// found and failures would print raw bytes. The channel is widened to int so that it prints as a
// number and not as a character.
void PrintTo(const EventKind& kind, std::ostream* os) { *os << describe(kind); }
void PrintTo(const TimedEvent& e, std::ostream* os) {
  *os << "{" << e.time_s << " s, ch " << int{e.channel} << ", " << describe(e.kind) << "}";
}

namespace {

using Bytes = std::vector<std::uint8_t>;
using K = EventKind;

// --- A small hand-rolled file builder, independent of the writer under test. ---

Bytes vlq(std::uint32_t v) {
  // MIDI variable-length quantity: seven bits per byte, most significant group first, high bit set
  // on every byte but the last. The last byte is made first and the higher groups are put in front
  // of it. vlq(960) starts with 0x40, then 960 >> 7 = 7 puts 0x87 in front, giving 87 40. Zero
  // still yields one byte, 00.
  Bytes out{static_cast<std::uint8_t>(v & 0x7F)};
  while (v >>= 7) out.insert(out.begin(), static_cast<std::uint8_t>(0x80 | (v & 0x7F)));
  return out;
}

// Joins byte runs in the order given, so a case can mix literal bytes with computed ones such as
// vlq and tempo.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Lays out four tag characters, a 32-bit big-endian length and the body. The length is taken from
// the body, so it is correct by construction; cases that need a false length spell out the eight
// header bytes by hand.
Bytes chunk(const char* tag, const Bytes& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  Bytes out = {static_cast<std::uint8_t>(tag[0]), static_cast<std::uint8_t>(tag[1]), static_cast<std::uint8_t>(tag[2]),
               static_cast<std::uint8_t>(tag[3]), static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The result is 14 bytes long: 8 of chunk header and three big-endian 16-bit words. The byte
// positions in the expected error texts rest on this: the first track chunk starts at byte 14 and
// its events at byte 22.
Bytes header(std::uint16_t format, std::uint16_t tracks, std::uint16_t division) {
  return chunk("MThd", {static_cast<std::uint8_t>(format >> 8), static_cast<std::uint8_t>(format),
                        static_cast<std::uint8_t>(tracks >> 8), static_cast<std::uint8_t>(tracks),
                        static_cast<std::uint8_t>(division >> 8), static_cast<std::uint8_t>(division)});
}

// End of Track with its own delta time of 0, so it falls on the tick of the event before it.
const Bytes kEnd = {0x00, 0xFF, 0x2F, 0x00};
// Adds End of Track to the events. Cases that need a track without one, or with bytes after it,
// call chunk("MTrk", ...) directly.
Bytes track(const Bytes& events) { return chunk("MTrk", cat({events, kEnd})); }
// Gives the tempo event without a delta time, which the caller has to put in front. The value is
// microseconds per quarter note in three big-endian bytes, so 500000 becomes 07 A1 20 and anything
// above 0xFFFFFF would lose its top bits.
Bytes tempo(std::uint32_t us) {
  return {0xFF, 0x51, 0x03, static_cast<std::uint8_t>(us >> 16), static_cast<std::uint8_t>(us >> 8),
          static_cast<std::uint8_t>(us)};
}
// Timecode division word: negative frame rate in the high byte, ticks per frame in the low byte.
std::uint16_t timecode(int fps, int ticks_per_frame) {
  // The negative rate sets the top bit of the word, which is what marks a timecode division. For
  // 25 fps and 40 ticks, -25 becomes 0xE7 and the word 0xE728. The ticks must fit in the low byte,
  // or they would spill into the rate.
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(-fps) << 8) | ticks_per_frame);
}

Bytes read_file(const std::string& name) {
  std::ifstream in(std::string(MELVARK_TEST_DATA_DIR) + "/midi/" + name, std::ios::binary);
  // A non-fatal check, because ASSERT needs a function returning void. If the file cannot be
  // opened, the failure is recorded with its name and the caller gets an empty vector.
  EXPECT_TRUE(in) << name;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Compares kind, channel and time position by position, so the order of simultaneous events counts
// too. A failing ASSERT leaves only this helper; the calling test carries on.
void expect_events(const std::vector<TimedEvent>& actual, const std::vector<TimedEvent>& expected) {
  // Sizes have to match before the loop, which indexes both lists with the same i. On a mismatch
  // the whole actual list is printed.
  ASSERT_EQ(actual.size(), expected.size()) << ::testing::PrintToString(actual);
  for (std::size_t i = 0; i < actual.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "event " << i);
    EXPECT_EQ(actual[i].kind, expected[i].kind);
    EXPECT_EQ(actual[i].channel, expected[i].channel);
    // The times are sums of tick lengths in floating point, so exact equality would be too strict.
    // 1e-9 s is still far below one tick of the files used here.
    EXPECT_NEAR(actual[i].time_s, expected[i].time_s, 1e-9);
  }
}

// --- Reading ---

struct ParseCase {
  const char* name;
  Bytes file;
  // Channel filter handed to parse; an empty optional lets all channels through.
  std::optional<std::uint8_t> channel;
  std::vector<TimedEvent> events;
  // Counts events on the chosen channels that were understood but have no event kind here, such as
  // pitch bend or controller 7.
  std::uint64_t ignored = 0;
  // Counts sounding notes whose key lies outside 21..108. Note offs outside that range are left
  // out of the list without being counted.
  std::uint64_t dropped = 0;
};

// Each row is a whole file with the events and counters it must give. Without a tempo event, 960
// ticks at 480 per quarter are two quarters of 0.5 s, so 1.0 s. In the two-track tempo row,
// division 96 puts tick 96 at 1.0 s under the 1 s tempo, and the next 96 ticks take 0.25 s under
// the new one, giving 1.25 s.
TEST(MidiParse, TableOfFiles) {
  // With a timecode division the tick rate is frames times ticks: 25 x 40 gives 1000 per second,
  // so tick 1000 is 1.0 s whatever the tempo event says. Rate code 29 stands for about 29.97
  // frames per second, so 2997 ticks at 100 per frame end just short of 1 s. In the channel filter
  // row the skipped events still advance the clock: three deltas of 480 ticks put the note off at
  // 1.5 s.
  const std::vector<ParseCase> cases = {
      {"no tempo event plays at 120 bpm",
       cat({header(0, 1, 480), track(cat({{0x00, 0x90, 60, 100}, vlq(960), {0x80, 60, 0}}))}),
       {},
       {{0.0, 0, K::NoteOn(60, 100)}, {1.0, 0, K::NoteOff(60)}}},
      {"tempo in the first track governs the second from its tick on",
       cat({header(1, 2, 96), track(cat({{0x00}, tempo(1000000), {0x60}, tempo(250000)})),
            track({0x60, 0x90, 60, 1, 0x60, 0x90, 62, 1})}),
       {},
       {{1.0, 0, K::NoteOn(60, 1)}, {1.25, 0, K::NoteOn(62, 1)}}},
      {"tempo change governs the gaps after its own tick only",
       cat({header(0, 1, 480), track(cat({vlq(480), {0x90, 60, 64, 0x00}, tempo(1000000), vlq(480), {0x80, 60, 0}}))}),
       {},
       {{0.5, 0, K::NoteOn(60, 64)}, {1.5, 0, K::NoteOff(60)}}},
      {"same tick in two tracks comes out in track order",
       cat({header(1, 2, 480), track({0x10, 0x91, 70, 5}), track({0x10, 0x92, 71, 6})}),
       {},
       {{1.0 / 60, 1, K::NoteOn(70, 5)}, {1.0 / 60, 2, K::NoteOn(71, 6)}}},
      {"timecode 25 fps x 40 ticks is 1 ms per tick and ignores tempo",
       cat({header(0, 1, timecode(25, 40)), track(cat({{0x00}, tempo(100000), vlq(1000), {0x90, 60, 100}}))}),
       {},
       {{1.0, 0, K::NoteOn(60, 100)}}},
      {"timecode 24 fps", cat({header(0, 1, timecode(24, 10)), track(cat({vlq(240), {0x90, 60, 1}}))}), {},
       {{1.0, 0, K::NoteOn(60, 1)}}},
      {"timecode 30 fps", cat({header(0, 1, timecode(30, 4)), track(cat({vlq(120), {0x90, 60, 1}}))}), {},
       {{1.0, 0, K::NoteOn(60, 1)}}},
      {"timecode 29.97 fps (drop frame)",
       cat({header(0, 1, timecode(29, 100)), track(cat({vlq(2997), {0x90, 60, 1}}))}),
       {},
       {{2997.0 / (100 * 29.970027923583984), 0, K::NoteOn(60, 1)}}},
      {"velocity 0 is a note off; out of range it is passed over, uncounted",
       cat({header(0, 1, 480), track({0x00, 0x90, 60, 0, 0x00, 0x90, 110, 0, 0x00, 0x80, 5, 64})}),
       {},
       {{0.0, 0, K::NoteOff(60)}}},
      {"sounding note outside A0..C8 is dropped and counted; edges are kept",
       cat({header(0, 1, 480),
            track({0x00, 0x90, 110, 100, 0x00, 0x90, 20, 1, 0x00, 0x90, 21, 1, 0x00, 0x90, 108, 127, 0x00, 0x90, 109, 1})}),
       {},
       {{0.0, 0, K::NoteOn(21, 1)}, {0.0, 0, K::NoteOn(108, 127)}},
       0,
       3},
      {"pedals and controllers 1 and 11 are kept, the rest counted as ignored",
       cat({header(0, 1, 480),
            track({0x00, 0xB3, 64, 127, 0x00, 0xB3, 66, 1, 0x00, 0xB3, 67, 0, 0x00, 0xB3, 1, 20, 0x00, 0xB3, 11, 30,
                   0x00, 0xB3, 7, 100, 0x00, 0xE3, 0, 64, 0x00, 0xC3, 5, 0x00, 0xD3, 9, 0x00, 0xA3, 60, 9})}),
       {},
       {{0.0, 3, K::Sustain(127)},
        {0.0, 3, K::Sostenuto(1)},
        {0.0, 3, K::Soft(0)},
        {0.0, 3, K::Control(1, 20)},
        {0.0, 3, K::Control(11, 30)}},
       5},
      {"release velocity of a note off is not kept",
       cat({header(0, 1, 480), track({0x00, 0x8F, 60, 99})}),
       {},
       {{0.0, 15, K::NoteOff(60)}}},
      {"channel filter passes other channels over uncounted but keeps their time",
       cat({header(0, 1, 480),
            track(cat({vlq(480), {0x91, 60, 100}, vlq(480), {0xB1, 7, 1}, {0x00, 0x91, 110, 1}, vlq(480), {0x80, 60, 0}}))}),
       std::uint8_t{0},
       {{1.5, 0, K::NoteOff(60)}}},
      {"running status, also across a meta event and a system-exclusive event",
       cat({header(0, 1, 480),
            track({0x00, 0x90, 60, 100, 0x00, 62, 90, 0x00, 0xFF, 0x01, 0x02, 'h', 'i', 0x00, 64, 80, 0x00, 0xF0, 0x02,
                   0x7E, 0xF7, 0x00, 60, 0, 0x00, 0xB0, 64, 127, 0x00, 1, 5})}),
       {},
       {{0.0, 0, K::NoteOn(60, 100)},
        {0.0, 0, K::NoteOn(62, 90)},
        {0.0, 0, K::NoteOn(64, 80)},
        {0.0, 0, K::NoteOff(60)},
        {0.0, 0, K::Sustain(127)},
        {0.0, 0, K::Control(1, 5)}}},
      {"running status of one-data-byte messages",
       cat({header(0, 1, 480), track({0x00, 0xC0, 1, 0x00, 2, 0x00, 3})}),
       {},
       {},
       3},
      {"unknown chunks are skipped and bytes after End of Track are not events",
       cat({header(0, 1, 480), chunk("XFIH", {1, 2, 3}), chunk("MTrk", cat({{0x00, 0x90, 60, 1}, kEnd, {0x00, 0x90, 61, 1}}))}),
       {},
       {{0.0, 0, K::NoteOn(60, 1)}}},
      {"a track without End of Track ends with its chunk",
       cat({header(0, 1, 480), chunk("MTrk", {0x00, 0x90, 60, 1})}),
       {},
       {{0.0, 0, K::NoteOn(60, 1)}}},
      {"a longer header keeps its first six bytes' meaning",
       cat({chunk("MThd", {0, 0, 0, 1, 0x01, 0xE0, 0xAA, 0xBB}), track({0x00, 0x90, 60, 1})}),
       {},
       {{0.0, 0, K::NoteOn(60, 1)}}},
      {"format 2 tracks are merged like the others", cat({header(2, 2, 480), track({0x00, 0x90, 60, 1}), track({0x00, 0x90, 61, 1})}),
       {}, {{0.0, 0, K::NoteOn(60, 1)}, {0.0, 0, K::NoteOn(61, 1)}}},
      {"no tracks", header(1, 0, 480), {}, {}},
      {"largest delta time", cat({header(0, 1, 480), track(cat({vlq(0x0FFFFFFF), {0x90, 60, 1}}))}), {},
       {{0x0FFFFFFF / 960.0, 0, K::NoteOn(60, 1)}}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Performance> p = midi::parse(c.file, c.channel);
    // Fatal, since the lines below read through p, which holds no performance after an error. It
    // also ends the table at the first row that fails to parse.
    ASSERT_TRUE(p.ok()) << p.error();
    expect_events(p->events, c.events);
    EXPECT_EQ(p->ignored, c.ignored);
    EXPECT_EQ(p->dropped, c.dropped);
  }
}

struct BadCase {
  const char* name;
  Bytes file;
  // Only a part of the message; the test looks for it anywhere in the error text.
  const char* reason;
};

// Each row carries one kind of damage and the words that must name it. Positions count from the
// start of the file: 14 header bytes and 8 of chunk header put the first delta time at byte 22, so
// the five-byte delta is reported there, while a missing status byte after a one-byte delta is
// reported at byte 23.
TEST(MidiParse, MalformedFilesGiveAReason) {
  // A valid track for the rows whose fault lies elsewhere, so that the track cannot be the reason
  // for the error.
  const Bytes good_track = track({0x00, 0x90, 60, 1});
  const std::vector<BadCase> cases = {
      {"empty", {}, "no MThd header"},
      {"another format", {'R', 'I', 'F', 'F', 0, 0, 0, 4, 'W', 'A', 'V', 'E'}, "no MThd header"},
      {"header cut", {'M', 'T', 'h', 'd', 0, 0, 0}, "header chunk is truncated"},
      {"header body cut", {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1}, "header chunk is truncated"},
      {"header too short", cat({chunk("MThd", {0, 0, 0, 1, 1}), good_track}), "header chunk of 5 bytes is too short"},
      {"format 3", cat({header(3, 1, 480), good_track}), "unknown format 3"},
      {"zero division", cat({header(0, 1, 0), good_track}), "division of 0 ticks per quarter note"},
      {"frame rate 26", cat({header(0, 1, timecode(26, 40)), good_track}), "unknown timecode frame rate code -26"},
      {"zero ticks per frame", cat({header(0, 1, timecode(25, 0)), good_track}), "0 ticks per frame"},
      {"missing track", cat({header(1, 2, 480), good_track}), "file ends before track 2 of 2"},
      {"chunk header cut", cat({header(0, 1, 480), {'M', 'T', 'r', 'k', 0}}), "chunk header at byte 14 is truncated"},
      {"huge declared chunk", cat({header(0, 1, 480), {'M', 'T', 'r', 'k', 0xFF, 0xFF, 0xFF, 0xFF, 0x00}}),
       "chunk at byte 14 declares 4294967295 bytes but only 1 remain"},
      {"huge declared unknown chunk", cat({header(0, 1, 480), {'J', 'U', 'N', 'K', 0x7F, 0xFF, 0xFF, 0xFF}}),
       "declares 2147483647 bytes"},
      {"five-byte delta", cat({header(0, 1, 480), chunk("MTrk", {0x81, 0x80, 0x80, 0x80, 0x00, 0x90, 60, 1})}),
       "track 1: delta time is longer than four bytes (byte 22)"},
      {"delta cut", cat({header(0, 1, 480), chunk("MTrk", {0x00, 0x90, 60, 1, 0x81})}), "delta time runs past the end"},
      {"delta without event", cat({header(0, 1, 480), chunk("MTrk", {0x00, 0x90, 60, 1, 0x05})}),
       "track ends after a delta time"},
      {"running status first", cat({header(0, 1, 480), chunk("MTrk", {0x00, 60, 1})}),
       "running status without an earlier status byte (byte 23)"},
      {"system real-time byte", cat({header(0, 1, 480), chunk("MTrk", {0x00, 0xF8})}), "unexpected status byte 0xF8"},
      {"data byte above 127", cat({header(0, 1, 480), chunk("MTrk", {0x00, 0x90, 60, 0x80})}), "data byte above 127"},
      {"channel message cut", cat({header(0, 1, 480), chunk("MTrk", {0x00, 0x90, 60})}),
       "channel message runs past the end"},
      {"meta type cut", cat({header(0, 1, 480), chunk("MTrk", {0x00, 0xFF})}), "meta event runs past the end"},
      {"meta length cut", cat({header(0, 1, 480), chunk("MTrk", {0x00, 0xFF, 0x01, 0x85})}),
       "meta event length runs past the end"},
      {"meta data cut", cat({header(0, 1, 480), chunk("MTrk", {0x00, 0xFF, 0x01, 0x05, 'a'})}),
       "meta event runs past the end"},
      {"huge meta length", cat({header(0, 1, 480), chunk("MTrk", {0x00, 0xFF, 0x01, 0xFF, 0xFF, 0xFF, 0x7F})}),
       "meta event runs past the end"},
      {"sysex cut", cat({header(0, 1, 480), chunk("MTrk", {0x00, 0xF0, 0x05, 1, 2})}),
       "system-exclusive event runs past the end"},
      {"short tempo", cat({header(0, 1, 480), track({0x00, 0xFF, 0x51, 0x02, 0x07, 0xA1})}), "tempo event of 2 bytes"},
      {"damage in a later track", cat({header(1, 2, 480), good_track, chunk("MTrk", {0x00, 0xF4})}),
       "track 2: unexpected status byte 0xF4"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Performance> p = midi::parse(c.file);
    // Fatal, because error() is only meaningful for a failed result. A file that parses by mistake
    // stops the table here, with the row's name in the trace.
    ASSERT_FALSE(p.ok());
    // Every failure from parse has the same opening words, whichever layer found the fault; the
    // specific reason follows them.
    EXPECT_THAT(p.error(), ::testing::StartsWith("invalid MIDI file: "));
    EXPECT_THAT(p.error(), ::testing::HasSubstr(c.reason));
  }
}

// The track-level reading keeps what `parse` drops: per-track ticks, every key, End of Track
// events and the SMPTE division, and its faults come without the "invalid MIDI file" framing.
TEST(MidiReadTracks, KeepsTracksAsTheFileHoldsThem) {
  // The first track holds a tempo event plus the End of Track added by track(). The second is
  // built with chunk() because it needs its own End of Track at a later tick and two stray bytes
  // behind it.
  const Bytes file = cat({header(1, 2, timecode(25, 40)), track({0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}),
                          chunk("MTrk", {0x10, 0x95, 5, 9, 0x20, 5, 0, 0x30, 0xFF, 0x2F, 0x00, 0x00, 0x90})});
  Result<midi::FileContent> read = midi::read_tracks(file);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->format, 1);
  EXPECT_TRUE(read->smpte());
  // Fatal, as the lines below index both tracks; the same holds for the event counts checked
  // before each track is indexed.
  ASSERT_EQ(read->tracks.size(), 2u);
  using T = midi::FileEvent::Type;
  ASSERT_EQ(read->tracks[0].size(), 2u);
  EXPECT_EQ(read->tracks[0][0].type, T::Tempo);
  EXPECT_EQ(read->tracks[0][0].tempo_us, 500000u);
  EXPECT_EQ(read->tracks[0][1].type, T::EndOfTrack);
  // Key 5 is kept; running status is resolved; bytes after End of Track are not events.
  ASSERT_EQ(read->tracks[1].size(), 3u);
  EXPECT_EQ(read->tracks[1][0].tick, 0x10u);
  EXPECT_EQ(read->tracks[1][0].status, 0x95);
  EXPECT_EQ(read->tracks[1][0].data1, 5);
  // Ticks are running totals within a track, not deltas: 0x10 + 0x20 = 0x30 here, and another 0x30
  // puts End of Track at 0x60.
  EXPECT_EQ(read->tracks[1][1].tick, 0x30u);
  EXPECT_EQ(read->tracks[1][1].status, 0x95);
  // Velocity 0 stays a note-on message with status 0x95 at this level; turning it into a note off
  // is left to parse.
  EXPECT_EQ(read->tracks[1][1].data2, 0);
  EXPECT_EQ(read->tracks[1][2].type, T::EndOfTrack);
  EXPECT_EQ(read->tracks[1][2].tick, 0x60u);

  const Result<midi::FileContent> bad = midi::read_tracks(cat({header(0, 1, 480), chunk("MTrk", {0x00, 0xF4})}));
  ASSERT_FALSE(bad.ok());
  // Compared in full, to show that the "invalid MIDI file" prefix is absent. Byte 23 is the status
  // byte: 14 of header, 8 of chunk header and one of delta time come before it.
  EXPECT_EQ(bad.error(), "track 1: unexpected status byte 0xF4 (byte 23)");
}

TEST(MidiParse, EveryTruncationFailsCleanly) {
  for (const char* name : {"tempo_format1.mid", "format2_mido.mid", "smpte_25fps.mid"}) {
    const Bytes whole = read_file(name);
    // The whole file has to parse first; otherwise the failures of its prefixes would say nothing
    // about truncation.
    ASSERT_TRUE(midi::parse(whole).ok()) << name;
    // Runs through every proper prefix, from the empty file to the one lacking just its last byte.
    // None may parse, not even one cut exactly between two chunks.
    for (std::size_t n = 0; n < whole.size(); ++n) {
      const Bytes prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));  // exact size for ASan
      Result<Performance> p = midi::parse(prefix);
      ASSERT_FALSE(p.ok()) << name << " cut at " << n;
      EXPECT_THAT(p.error(), ::testing::StartsWith("invalid MIDI file: "));
    }
  }
}

TEST(MidiParse, DamagedBytesNeverCrash) {
  // Every single-byte damage of a real file either parses or fails with the file error.
  const Bytes whole = read_file("tempo_format1.mid");
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // The values sit at the edges of what a byte can mean in a track: the smallest and largest
    // data bytes, the smallest status byte, a system-exclusive start and a meta event start. In a
    // length field they also produce very small and very large sizes.
    for (std::uint8_t value : {0x00, 0x01, 0x7F, 0x80, 0xF0, 0xFF}) {
      Bytes damaged = whole;
      damaged[i] = value;
      Result<Performance> p = midi::parse(damaged);
      // Damage that only changes a note or a velocity leaves a valid file, so success is accepted
      // and its content is not checked. The test relies on reaching the end of both loops.
      if (!p.ok()) {
        EXPECT_THAT(p.error(), ::testing::StartsWith("invalid MIDI file: ")) << i;
      }
    }
  }
}

// Fixtures written by csvmidi and mido; the expected times were worked out by hand and agree with
// mido's own playback times.
TEST(MidiParse, FilesFromOtherWriters) {
  {
    SCOPED_TRACE("format 1 with a tempo map (csvmidi)");
    Result<Performance> p = midi::parse(read_file("tempo_format1.mid"));
    ASSERT_TRUE(p.ok()) << p.error();
    expect_events(p->events, {{0.0, 0, K::NoteOn(60, 100)},
                              {0.5, 0, K::NoteOff(60)},
                              {1.0, 0, K::NoteOn(62, 90)},
                              {1.0, 1, K::NoteOn(64, 80)},
                              {1.125, 0, K::NoteOff(62)},
                              {1.25, 0, K::Sustain(127)},
                              {1.25 + 8 * 0.5 / 96, 1, K::Soft(127)},
                              {1.25 + 8 * 0.5 / 96, 1, K::Sostenuto(127)},
                              {1.25 + 58 * 0.5 / 96, 1, K::Control(11, 50)},
                              {1.75, 0, K::NoteOn(21, 64)},
                              {2.25, 0, K::Sustain(0)},
                              {2.75, 0, K::Control(1, 10)}});
    // Both counters cover all channels here; with the filter below they must be 0, because events
    // on other channels are passed over before they are counted.
    EXPECT_EQ(p->ignored, 3u);
    EXPECT_EQ(p->dropped, 1u);
    EXPECT_EQ(p->note_count(), 4u);

    // Four of the twelve events above are on channel 1: the note on for key 64, both pedals and
    // controller 11.
    Result<Performance> only1 = midi::parse(read_file("tempo_format1.mid"), std::uint8_t{1});
    ASSERT_TRUE(only1.ok());
    EXPECT_EQ(only1->events.size(), 4u);
    EXPECT_EQ(only1->ignored, 0u);
    EXPECT_EQ(only1->dropped, 0u);
  }
  {
    SCOPED_TRACE("timecode division (csvmidi)");
    Result<Performance> p = midi::parse(read_file("smpte_25fps.mid"));
    ASSERT_TRUE(p.ok()) << p.error();
    expect_events(p->events, {{1.0, 0, K::NoteOn(60, 100)}, {1.5, 0, K::NoteOff(60)}});
  }
  {
    SCOPED_TRACE("format 2 with running status (mido)");
    Result<Performance> p = midi::parse(read_file("format2_mido.mid"));
    ASSERT_TRUE(p.ok()) << p.error();
    // Both tempo events sit at tick 0; the second track's (1 s per quarter) wins for all tracks.
    expect_events(p->events, {{0.0, 0, K::NoteOn(60, 100)},
                              {0.0, 0, K::NoteOn(64, 100)},
                              {0.5, 3, K::NoteOn(67, 70)},
                              {1.0, 0, K::NoteOff(60)},
                              {1.0, 0, K::NoteOff(64)},
                              {1.5, 3, K::NoteOff(67)}});
  }
}

// --- Writing ---

// Ticks and messages of a written file, read back by the byte builder's own rules.
std::vector<std::uint32_t> ticks_of(const std::vector<TimedEvent>& events) {
  std::vector<std::uint32_t> out;
  // Turns seconds back into ticks of the writer's grid, so 0.5 s becomes 480. Rounding absorbs the
  // floating-point error of the time, which truncation would turn into a tick too few. The cast
  // needs times from 0 up to about 4.47 million seconds, where 32-bit ticks end.
  for (const TimedEvent& e : events) out.push_back(static_cast<std::uint32_t>(std::llround(e.time_s * 960.0)));
  return out;
}

TEST(MidiWrite, EmptyListGivesTempoAndEndOfTrackOnly) {
  // Format 0, one track, division 0x01E0 = 480, then a tempo of 0x07A120 = 500000 µs at tick 0.
  // The other writing cases expect the same frame around their events.
  const Bytes expected = cat({{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0},
                              chunk("MTrk", {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x2F, 0x00})});
  EXPECT_EQ(midi::to_smf({}), expected);
}

TEST(MidiWrite, MessagesAndTicks) {
  struct Case {
    const char* name;
    std::vector<TimedEvent> in;
    Bytes track_events;  // between the tempo event and End of Track
  };
  // Special times for the ordering and clamping rows. NaN compares false with everything, so a
  // plain less-than would not give the sort a valid order.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Ticks are round(time x 960): 0.0001 s is 0.096 and goes to tick 0, and 1.5 ticks become 2.
  // Velocity 0 has to be raised to 1, or a reader would take the note on for a note off. Channel
  // 17 is masked to 1 and controller 200 to 72, while keys and values stop at 127. In the NaN row
  // the last note would be tick 0, but it follows tick 960 and so gets a delta of 0.
  const std::vector<Case> cases = {
      {"negative and tiny times go to tick 0",
       {{-0.3, 0, K::NoteOn(60, 10)}, {0.0001, 0, K::NoteOff(60)}},
       {0x00, 0x90, 60, 10, 0x00, 0x80, 60, 0}},
      {"later time given first is ordered; equal times keep list order",
       {{1.0, 0, K::NoteOn(62, 1)}, {0.5, 0, K::NoteOn(60, 1)}, {0.5, 1, K::NoteOn(61, 1)}},
       cat({vlq(480), {0x90, 60, 1, 0x00, 0x91, 61, 1}, vlq(480), {0x90, 62, 1}})},
      {"half a tick rounds away from zero", {{1.5 / 960, 0, K::Sustain(1)}}, {0x02, 0xB0, 64, 1}},
      {"velocity 0 is written as 1; Volume leaves no trace",
       {{0.0, 0, K::Volume(-6.0f)}, {0.0, 0, K::NoteOn(60, 0)}, {1.0, 0, K::Volume(3.0f)}},
       {0x00, 0x90, 60, 1}},
      {"out-of-range values are clamped, channel and controller masked",
       {{0.0, 17, K::NoteOn(200, 200)},
        {0.0, 0x2F, K::NoteOff(128)},
        {0.0, 2, K::Sustain(255)},
        {0.0, 2, K::Sostenuto(128)},
        {0.0, 2, K::Soft(127)},
        {0.0, 2, K::Control(200, 130)}},
       {0x00, 0x91, 127, 127, 0x00, 0x8F, 127, 0, 0x00, 0xB2, 64, 127, 0x00, 0xB2, 66, 127, 0x00, 0xB2, 67, 127,
        0x00, 0xB2, 72, 127}},
      {"total order of doubles: -NaN first, +NaN last; NaN is tick 0 but ticks never go back",
       {{nan, 0, K::NoteOn(60, 1)}, {1.0, 0, K::NoteOn(61, 1)}, {-nan, 0, K::NoteOn(62, 1)}, {-inf, 0, K::NoteOn(63, 1)}},
       cat({{0x00, 0x90, 62, 1, 0x00, 0x90, 63, 1}, vlq(960), {0x90, 61, 1, 0x00, 0x90, 60, 1}})},
      {"a gap longer than 28 bits is bridged with empty text events",
       {{0.0, 0, K::NoteOn(60, 1)}, {300000.0, 0, K::NoteOff(60)}},
       cat({{0x00, 0x90, 60, 1}, vlq(0x0FFFFFFF), {0xFF, 0x01, 0x00}, vlq(288000000 - 0x0FFFFFFF), {0x80, 60, 0}})},
      {"infinity clamps to the largest 32-bit tick",
       {{inf, 0, K::NoteOn(60, 1)}},
       [] {
         Bytes b;
         // A delta time holds at most 28 bits, so the largest 32-bit tick needs a chain of
         // bridges. 4294967295 is 16 x 268435455 + 15: the loop adds sixteen empty text events and
         // leaves 15 as the delta of the note itself.
         std::uint32_t left = 0xFFFFFFFF;
         while (left > 0x0FFFFFFF) {
           b = cat({b, vlq(0x0FFFFFFF), {0xFF, 0x01, 0x00}});
           left -= 0x0FFFFFFF;
         }
         return cat({b, vlq(left), {0x90, 60, 1}});
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built from literal bytes and chunk() rather than from the writer, so the comparison also
    // covers the chunk length and the End of Track.
    const Bytes expected = cat({{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0},
                                chunk("MTrk", cat({{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}, c.track_events, kEnd}))});
    EXPECT_EQ(midi::to_smf(c.in), expected);
  }
}

// Makes only events that survive writing and reading unchanged, so tests can demand equality.
// Volume is left out because it is not written. Times are in no particular order, which leaves the
// sorting to the writer.
std::vector<TimedEvent> random_playable_events(std::uint64_t seed, std::size_t count, double span_s) {
  Rng rng(seed);
  std::vector<TimedEvent> out;
  for (std::size_t i = 0; i < count; ++i) {
    const auto ch = static_cast<std::uint8_t>(rng.next() % 16);
    // Keys run from 21 to 108, the range parse keeps; a note on outside it would be dropped and
    // the lists would differ in length.
    const auto key = static_cast<std::uint8_t>(21 + rng.next() % 88);
    const auto value = static_cast<std::uint8_t>(rng.next() % 128);
    K kind;
    switch (rng.next() % 7) {
      // Maps the value to 1..127. Velocity 0 would be written as 1 and so would not read back
      // equal.
      case 0: kind = K::NoteOn(key, static_cast<std::uint8_t>(1 + value % 127)); break;
      case 1: kind = K::NoteOff(key); break;
      case 2: kind = K::Sustain(value); break;
      case 3: kind = K::Sostenuto(value); break;
      case 4: kind = K::Soft(value); break;
      // Controllers 1 and 11 are the two that parse keeps as Control events; others would only
      // raise the ignored count.
      case 5: kind = K::Control(rng.next() % 2 ? 1 : 11, value); break;
      default: kind = K::NoteOn(key, 127); break;
    }
    // Some events share a time exactly, to check that ties keep their order.
    const double t = i > 0 && rng.next() % 5 == 0 ? out.back().time_s : rng.uniform() * span_s;
    out.push_back({t, ch, kind});
  }
  return out;
}

TEST(MidiRoundTrip, WrittenEventsReadBackToTheTick) {
  const std::vector<TimedEvent> events = random_playable_events(7, 3000, 600.0);
  // Expected: stable time order, times on the 1/960 s grid.
  std::vector<TimedEvent> expected = events;
  std::stable_sort(expected.begin(), expected.end(),
                   [](const TimedEvent& a, const TimedEvent& b) { return a.time_s < b.time_s; });
  // Rounding has to follow the sort. Times 0.5004 and 0.5001 both land on tick 480, and the writer
  // puts 0.5001 first; had they been rounded before sorting, they would tie and stay in list
  // order.
  for (TimedEvent& e : expected) e.time_s = std::round(e.time_s * 960.0) / 960.0;

  Result<Performance> first = midi::parse(midi::to_smf(events));
  ASSERT_TRUE(first.ok()) << first.error();
  expect_events(first->events, expected);
  // Demands the exact tick as well, where the comparison above allows a small difference in
  // seconds.
  EXPECT_EQ(ticks_of(first->events), ticks_of(expected));

  // parse -> to_smf -> parse keeps every event and tick.
  Result<Performance> second = midi::parse(midi::to_smf(first->events));
  ASSERT_TRUE(second.ok()) << second.error();
  ASSERT_EQ(second->events.size(), first->events.size());
  for (std::size_t i = 0; i < first->events.size(); ++i) {
    EXPECT_EQ(second->events[i].kind, first->events[i].kind);
    EXPECT_EQ(second->events[i].channel, first->events[i].channel);
  }
  // Compares ticks and not seconds, so the second pass must land on the same grid points.
  EXPECT_EQ(ticks_of(second->events), ticks_of(first->events));
}

TEST(MidiRoundTrip, FixturesKeepEveryEventAndTick) {
  for (const char* name : {"tempo_format1.mid", "format2_mido.mid", "smpte_25fps.mid"}) {
    SCOPED_TRACE(name);
    Result<Performance> first = midi::parse(read_file(name));
    ASSERT_TRUE(first.ok());
    // The fixture's own tempo map and division are gone after this step: the writer sees only
    // seconds and places them on its 1/960 s grid. That is why ticks on that grid are compared,
    // and not the ticks of the source file.
    Result<Performance> second = midi::parse(midi::to_smf(first->events));
    ASSERT_TRUE(second.ok());
    ASSERT_EQ(second->events.size(), first->events.size());
    for (std::size_t i = 0; i < first->events.size(); ++i) {
      EXPECT_EQ(second->events[i].kind, first->events[i].kind);
      EXPECT_EQ(second->events[i].channel, first->events[i].channel);
    }
    EXPECT_EQ(ticks_of(second->events), ticks_of(first->events));
  }
}

TEST(MidiRoundTrip, LongGapsKeepTheirTicks) {
  // 300000 s is 288000000 ticks, which needs one bridge over the 28-bit limit; the step to 4000000
  // s is 3551999520 ticks and needs thirteen. The last tick, 3840000000, still fits in 32 bits. As
  // the lists are compared whole, the bridging text events must not show up as events.
  const std::vector<TimedEvent> events = {{0.0, 0, K::NoteOn(60, 1)},
                                          {300000.0, 0, K::NoteOff(60)},
                                          {300000.5, 0, K::NoteOn(61, 1)},
                                          {4000000.0, 0, K::NoteOff(61)}};
  Result<Performance> p = midi::parse(midi::to_smf(events));
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(ticks_of(p->events), ticks_of(events));
}

// --- Independent readers ---

struct TempFile {
  std::string path;
  explicit TempFile(const Bytes& bytes) {
    path = (std::filesystem::temp_directory_path() / ("melvark_midi_test_" + std::to_string(::getpid()) + ".mid")).string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // any program opens the path.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
  }
  ~TempFile() { std::filesystem::remove(path); }
};

// Runs a shell command and returns what it wrote to standard output. The result is empty if the
// pipe cannot be opened or the command ends with a non-zero status, so partial output of a failed
// tool is not compared.
std::optional<std::string> run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // Called only after reading to the end of the output; it waits for the command and yields its
  // exit status.
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

// Asks the shell whether the tool can be run, by name or by full path, so that tests can skip
// where it is missing.
bool have(const char* tool) { return std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) == 0; }

// midicsv's line for one event, with its absolute tick.
std::string csv_line(std::uint32_t tick, const TimedEvent& e) {
  const int ch = e.channel & 0x0F;
  const K& k = e.kind;
  switch (k.kind()) {
    case K::Kind::NoteOn: return fmt::format("1, {}, Note_on_c, {}, {}, {}", tick, ch, k.key(), k.velocity());
    case K::Kind::NoteOff: return fmt::format("1, {}, Note_off_c, {}, {}, 0", tick, ch, k.key());
    case K::Kind::Sustain: return fmt::format("1, {}, Control_c, {}, 64, {}", tick, ch, k.value());
    case K::Kind::Sostenuto: return fmt::format("1, {}, Control_c, {}, 66, {}", tick, ch, k.value());
    case K::Kind::Soft: return fmt::format("1, {}, Control_c, {}, 67, {}", tick, ch, k.value());
    case K::Kind::Control: return fmt::format("1, {}, Control_c, {}, {}, {}", tick, ch, k.controller(), k.value());
    // Volume has no counterpart in the file, so there is no line for it; the empty string is
    // returned instead.
    case K::Kind::Volume: break;
  }
  return "";
}

TEST(MidiInterop, MidicsvReadsWhatWeWrite) {
  if (!have("midicsv")) GTEST_SKIP() << "midicsv is not installed";
  // The random events end within 30 s, so the one added at 300000 s sorts last and makes the only
  // long gap.
  std::vector<TimedEvent> events = random_playable_events(11, 400, 30.0);
  events.push_back({300000.0, 4, K::NoteOff(60)});  // a bridged long gap
  TempFile file(midi::to_smf(events));
  const std::optional<std::string> csv = run("midicsv " + file.path);
  ASSERT_TRUE(csv) << "midicsv failed";

  std::vector<TimedEvent> sorted = events;
  std::stable_sort(sorted.begin(), sorted.end(), [](const TimedEvent& a, const TimedEvent& b) { return a.time_s < b.time_s; });
  std::vector<std::string> expected = {"0, 0, Header, 0, 1, 480", "1, 0, Start_track", "1, 0, Tempo, 500000"};
  const std::vector<std::uint32_t> ticks = ticks_of(sorted);
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // The bridge stands 0x0FFFFFFF ticks after the second-to-last event, just before the last one.
    // One is enough: the gap is at most 288000000 ticks, less than twice 268435455.
    if (i + 1 == sorted.size()) expected.push_back(fmt::format("1, {}, Text_t, \"\"", ticks[i - 1] + 0x0FFFFFFF));
    expected.push_back(csv_line(ticks[i], sorted[i]));
  }
  // End of Track has a delta of 0, so midicsv shows it at the tick of the last event.
  expected.push_back(fmt::format("1, {}, End_track", ticks.back()));
  expected.push_back("0, 0, End_of_file");

  std::vector<std::string> lines;
  std::istringstream in(*csv);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Compares the complete listing, so an extra, missing or reordered record fails as well as a
  // wrong value.
  EXPECT_EQ(lines, expected);
}

// The script adds up each message's time before it filters out meta messages; otherwise the time
// carried by a skipped message would be lost to all later ones. The written events are notes and
// controllers, all three bytes long, so each output line is a time and three numbers.
TEST(MidiInterop, MidoReadsWhatWeWrite) {
  if (!have("/usr/bin/python3") || std::system("/usr/bin/python3 -c 'import mido' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-mido is not installed";
  }
  const std::vector<TimedEvent> events = random_playable_events(13, 200, 20.0);
  TempFile file(midi::to_smf(events));
  // mido plays the file and prints each message's time in seconds.
  const std::optional<std::string> out = run(
      "/usr/bin/python3 -c \"import mido,sys\nt=0\nfor m in mido.MidiFile(sys.argv[1]):\n t+=m.time\n"
      " if not m.is_meta: print('%.9f %s' % (t, ' '.join(map(str, m.bytes()))))\" " +
      file.path);
  ASSERT_TRUE(out) << "mido failed";

  std::vector<TimedEvent> sorted = events;
  std::stable_sort(sorted.begin(), sorted.end(), [](const TimedEvent& a, const TimedEvent& b) { return a.time_s < b.time_s; });
  std::istringstream in(*out);
  // Walks the output in step with the sorted events; mido must keep the order of events that share
  // a tick.
  for (const TimedEvent& e : sorted) {
    double t = 0;
    int status = 0, d1 = 0, d2 = 0;
    ASSERT_TRUE(in >> t >> status >> d1 >> d2);
    // mido adds up its own floating-point times and the script prints nine decimals, so the
    // tolerance is wider than in parse checks. One tick is about 0.00104 s, so an event one tick
    // off still fails.
    EXPECT_NEAR(t, std::round(e.time_s * 960.0) / 960.0, 1e-6);
    EXPECT_EQ(status & 0x0F, e.channel);
    switch (e.kind.kind()) {
      case K::Kind::NoteOn: EXPECT_EQ(status & 0xF0, 0x90); EXPECT_EQ(d1, e.kind.key()); EXPECT_EQ(d2, e.kind.velocity()); break;
      case K::Kind::NoteOff: EXPECT_EQ(status & 0xF0, 0x80); EXPECT_EQ(d1, e.kind.key()); break;
      case K::Kind::Sustain: EXPECT_EQ(d1, 64); EXPECT_EQ(d2, e.kind.value()); break;
      case K::Kind::Sostenuto: EXPECT_EQ(d1, 66); EXPECT_EQ(d2, e.kind.value()); break;
      case K::Kind::Soft: EXPECT_EQ(d1, 67); EXPECT_EQ(d2, e.kind.value()); break;
      case K::Kind::Control: EXPECT_EQ(d1, e.kind.controller()); EXPECT_EQ(d2, e.kind.value()); break;
      case K::Kind::Volume: break;
    }
  }
  std::string rest;
  // After the last expected event the stream must be used up.
  EXPECT_FALSE(in >> rest) << "mido read more events than were written";
}

// --- The event type ---

TEST(EventKind, NumbersAndAccessors) {
  // Pins the number of each kind from 0 to 6, so reordering the kinds makes this test fail.
  EXPECT_EQ(K::NoteOn(60, 100).index(), 0);
  EXPECT_EQ(K::NoteOff(60).index(), 1);
  EXPECT_EQ(K::Sustain(1).index(), 2);
  EXPECT_EQ(K::Sostenuto(1).index(), 3);
  EXPECT_EQ(K::Soft(1).index(), 4);
  EXPECT_EQ(K::Control(1, 2).index(), 5);
  EXPECT_EQ(K::Volume(-3.5f).index(), 6);
  EXPECT_EQ(K::Control(11, 7).controller(), 11);
  EXPECT_EQ(K::Control(11, 7).value(), 7);
  EXPECT_EQ(K::Soft(90).value(), 90);
  EXPECT_EQ(K::Volume(-3.5f).level_db(), -3.5f);
  // Pedal makers serve as value-to-event functions.
  K (*maker)(std::uint8_t) = &K::Sustain;
  EXPECT_EQ(maker(127), K::Sustain(127));
  // The same value under two kinds must not compare equal; the kind is part of the comparison.
  EXPECT_NE(K::Sustain(5), K::Sostenuto(5));
  EXPECT_EQ(describe(K::NoteOn(60, 100)), "NoteOn(60, 100)");
  EXPECT_EQ(describe(K::Volume(-6.0f)), "Volume(-6)");
}

TEST(MidiReadFile, ARegularFileOfBoundedSizeOnly) {
  testing::TempDir dir;
  const Bytes song = midi::to_smf(std::vector<TimedEvent>{{0.0, 0, K::NoteOn(60, 90)}});
  const std::string ok = dir.file("ok.mid");
  testing::write_file(ok, song);
  Result<Bytes> read = midi::read_file(ok);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, song);
  // Exactly at the limit is read; one byte more is refused before any is read.
  const std::string largest = dir.file("largest.mid");
  testing::write_file(largest, song);
  // truncate extends the short file with zero bytes up to the limit, without the test writing them
  // all. Loading does not parse, so the padding after the song does not matter.
  ASSERT_EQ(::truncate(largest.c_str(), static_cast<off_t>(midi::kMaxFileBytes)), 0);
  Result<Bytes> whole = midi::read_file(largest);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->size(), midi::kMaxFileBytes);
  const std::string huge = dir.file("huge.mid");
  testing::write_file(huge, song);
  ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(midi::kMaxFileBytes) + 1), 0);
  // A device would be read without end, a FIFO without a writer would wait for ever.
  const std::string fifo = dir.file("pipe.mid");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Pairs of path and exact reason. A directory and a missing file give the system's wording,
  // while the device and the FIFO get the reader's own.
  const std::pair<std::string, std::string> refused[] = {
      {huge, "larger than 64 MB"},
      {"/dev/zero", "not a regular file"},
      {fifo, "not a regular file"},
      {dir.path().string(), "Is a directory"},
      {dir.file("missing.mid"), "No such file or directory"},
  };
  for (const auto& [path, why] : refused) {
    Result<Bytes> r = midi::read_file(path);
    ASSERT_FALSE(r) << path;
    // Compares the whole text, so the reason must come without a prefix or the path.
    EXPECT_EQ(r.error(), why) << path;
  }
}

}  // namespace
}  // namespace melvark
