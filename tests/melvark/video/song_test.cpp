/*
 * Checks how Song::read turns the bytes of a MIDI file into timed notes, a length and a
 * hand-colour flag, and how title_of makes a title from a path. Small builders assemble the files
 * in memory: message helpers fill the events of a track, and the finished tracks are joined behind
 * a header. One test compares the readings with times worked out by hand, and another pins the
 * refusal messages. The mido test has a Python script write a random file, then compares both
 * readings of it note by note.
 */
#include "melvark/video/song.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_util.h"

namespace melvark::song {

// gtest finds this by argument-dependent lookup, which doesn't search the unnamed namespace, so it
// has to stand outside it. The byte-sized fields are widened to int because a stream would print
// them as characters.
void PrintTo(const Note& n, std::ostream* os) {
  *os << "{" << n.start_s << ".." << n.end_s << " key " << int{n.key} << " ch " << int{n.channel}
      << " vel " << int{n.velocity} << "}";
}

namespace {

using Bytes = std::vector<std::uint8_t>;

// --- A small file builder: events are (delta ticks, message bytes). ---

Bytes vlq(std::uint32_t v) {
  // The lowest seven bits go last with the top bit clear, which marks the end; higher groups are
  // put in front with the top bit set. 480 is 3 * 128 + 96, so it becomes 83 60 (hex). 0 still
  // gives one byte, 00.
  Bytes out{static_cast<std::uint8_t>(v & 0x7F)};
  while (v >>= 7) out.insert(out.begin(), static_cast<std::uint8_t>(0x80 | (v & 0x7F)));
  return out;
}

struct Ev {
  // Counted from the event before it in the same track, not from the start of the song. Events at
  // one tick are written with delta 0.
  std::uint32_t delta;
  Bytes message;
};

// The tag must have at least four characters, as four are copied without a check. The length
// counts the body alone, not the eight bytes of tag and length.
Bytes chunk(const char* tag, const Bytes& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  Bytes out(tag, tag + 4);
  // Highest byte first, as MIDI files store their numbers: a body of 6 bytes gives 00 00 00 06.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A track ends with End of Track `end_delta` ticks after its last event.
Bytes track(std::initializer_list<Ev> events, std::uint32_t end_delta = 0) {
  Bytes body;
  for (const Ev& e : events) {
    // Each message is written with its own status byte, so these files never use running status.
    const Bytes d = vlq(e.delta);
    body.insert(body.end(), d.begin(), d.end());
    body.insert(body.end(), e.message.begin(), e.message.end());
  }
  const Bytes d = vlq(end_delta);
  body.insert(body.end(), d.begin(), d.end());
  body.insert(body.end(), {0xFF, 0x2F, 0x00});
  return chunk("MTrk", body);
}

// Builds a format 1 file, whose tracks play together from tick 0. The header takes 14 bytes (4
// tag, 4 length, 6 body), which puts the division at bytes 12 and 13; RefusalsNameTheFault
// overwrites it there. An empty list of tracks is allowed and gives the header alone.
Bytes file(std::uint16_t division, std::initializer_list<Bytes> tracks) {
  const auto n = static_cast<std::uint16_t>(tracks.size());
  Bytes out = chunk(
      "MThd", {0, 1, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n),
               static_cast<std::uint8_t>(division >> 8), static_cast<std::uint8_t>(division)});
  for (const Bytes& t : tracks) out.insert(out.end(), t.begin(), t.end());
  return out;
}

// The channel shares a byte with the message kind, so it must be 0 to 15; a larger one would
// change the kind.
Bytes on(int ch, int key, int vel) {
  return {static_cast<std::uint8_t>(0x90 | ch), static_cast<std::uint8_t>(key),
          static_cast<std::uint8_t>(vel)};
}
// The 64 is a release velocity. The expected notes carry the velocity of their note-on, so it must
// not show up in a result.
Bytes off(int ch, int key) {
  return {static_cast<std::uint8_t>(0x80 | ch), static_cast<std::uint8_t>(key), 64};
}
// Microseconds a quarter note in three bytes, highest first: 500000 is 07 A1 20, or 120 beats a
// minute. Anything above FF FF FF would lose its top bits.
Bytes tempo(std::uint32_t us) {
  return {0xFF,
          0x51,
          0x03,
          static_cast<std::uint8_t>(us >> 16),
          static_cast<std::uint8_t>(us >> 8),
          static_cast<std::uint8_t>(us)};
}
const Bytes kSustainOn = {0xB0, 64, 127};

struct ReadCase {
  const char* name;
  Bytes bytes;
  std::vector<Note> notes;
  // The length of the whole song, which can lie after the last note's end.
  double end_s;
  // Cases that leave this out still check that the flag stays off.
  bool hand_colours = false;
};

// Seconds are ticks / 480 * tempo. In the tempo case 960 ticks at 500000 take 1.0 s, and the next
// 480 at 250000 take 0.25 s, so the first note runs from 1.0 to 1.25; the change sits in one track
// and times the notes of the other. In the late end case 480 + 480 + 960 ticks are four quarter
// notes, so 2.0 s.
TEST(SongRead, NoteTables) {
  // 480 ticks a quarter note; 120 beats a minute until a tempo event says otherwise.
  const ReadCase cases[] = {
      {"without tempo events a quarter note lasts half a second",
       file(480, {track({{480, on(0, 60, 100)}, {480, off(0, 60)}})}),
       {{0.5, 1.0, 60, 0, 100}},
       1.0},
      {"a tempo change at a note's tick times that note; later notes count from the change",
       file(480, {track({{0, tempo(500000)}, {960, tempo(250000)}}), track({{960, on(0, 60, 90)},
                                                                            {480, off(0, 60)},
                                                                            {480, on(0, 62, 80)},
                                                                            {240, off(0, 62)}})}),
       {{1.0, 1.25, 60, 0, 90}, {1.5, 1.625, 62, 0, 80}},
       1.625},
      {"a note-on of velocity 0 ends a note as a note-off does",
       file(480, {track({{0, on(3, 70, 50)}, {240, on(3, 70, 0)}})}),
       {{0.0, 0.25, 70, 3, 50}},
       0.25},
      {"a second note-on before the release forgets the first",
       file(480, {track({{0, on(0, 64, 40)}, {480, on(0, 64, 90)}, {480, off(0, 64)}})}),
       {{0.5, 1.0, 64, 0, 90}},
       1.0},
      {"a note never released gives no bar; a stray note-off is ignored",
       file(
           480,
           {track({{0, off(0, 40)}, {0, on(0, 50, 70)}, {480, on(0, 52, 70)}, {480, off(0, 52)}})}),
       {{0.5, 1.0, 52, 0, 70}},
       1.0},
      {"a note released on its own tick has equal start and end",
       file(480, {track({{240, on(1, 30, 10)}, {0, off(1, 30)}})}),
       {{0.25, 0.25, 30, 1, 10}},
       0.25},
      {"notes of one start time keep track order, then file order",
       file(480, {track({{0, on(0, 64, 1)}, {0, on(0, 62, 2)}, {480, off(0, 62)}, {0, off(0, 64)}}),
                  track({{0, on(1, 50, 3)}, {240, off(1, 50)}})}),
       {{0.0, 0.5, 64, 0, 1}, {0.0, 0.5, 62, 0, 2}, {0.0, 0.25, 50, 1, 3}},
       0.5},
      {"every channel and keys outside the piano are kept",
       file(
           480,
           {track({{0, on(15, 5, 20)}, {0, on(0, 127, 30)}, {480, off(15, 5)}, {0, off(0, 127)}})}),
       {{0.0, 0.5, 5, 15, 20}, {0.0, 0.5, 127, 0, 30}},
       0.5},
      {"a late end of track makes the song longer than its last note; controllers only pass time",
       file(480, {track({{0, on(0, 60, 100)}, {480, off(0, 60)}, {480, kSustainOn}}, 960)}),
       {{0.0, 0.5, 60, 0, 100}},
       2.0},
      {"a note on channel 10 (from 0) sets the hand colours",
       file(480, {track({{0, on(10, 60, 100)}, {480, off(10, 60)}})}),
       {{0.0, 0.5, 60, 10, 100}},
       0.5,
       true},
      {"channel 12 sets them too",
       file(480, {track({{0, on(12, 61, 100)}, {480, off(12, 61)}})}),
       {{0.0, 0.5, 61, 12, 100}},
       0.5,
       true},
      {"channels 9 and 13 do not",
       file(480,
            {track(
                {{0, on(9, 61, 100)}, {0, on(13, 62, 100)}, {480, off(9, 61)}, {0, off(13, 62)}})}),
       {{0.0, 0.5, 61, 9, 100}, {0.0, 0.5, 62, 13, 100}},
       0.5,
       false},
      {"a file without events has length 0", file(96, {}), {}, 0.0},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Song> song = Song::read(c.bytes);
    ASSERT_TRUE(song.ok()) << song.error();
    // Fatal on a mismatch, because the loop below indexes both lists by the expected count.
    ASSERT_EQ(song->notes.size(), c.notes.size()) << ::testing::PrintToString(song->notes);
    for (std::size_t i = 0; i < c.notes.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_NEAR(song->notes[i].start_s, c.notes[i].start_s, 1e-12);
      EXPECT_NEAR(song->notes[i].end_s, c.notes[i].end_s, 1e-12);
      EXPECT_EQ(song->notes[i].key, c.notes[i].key);
      EXPECT_EQ(song->notes[i].channel, c.notes[i].channel);
      EXPECT_EQ(song->notes[i].velocity, c.notes[i].velocity);
    }
    EXPECT_NEAR(song->end_s, c.end_s, 1e-12);
    EXPECT_EQ(song->hand_colours, c.hand_colours);
    // The range is the 88 piano keys in every case, even those with keys 5 and 127, so it doesn't
    // follow the notes.
    EXPECT_EQ(song->lowest_key, 21);
    EXPECT_EQ(song->highest_key, 108);
  }
}

TEST(SongRead, RefusalsNameTheFault) {
  Bytes smpte = file(480, {track({{0, on(0, 60, 100)}, {10, off(0, 60)}})});
  // A set top bit in the first division byte selects SMPTE timing. E7 is -25 as a signed byte, and
  // the next byte gives the ticks in each frame. The rest of the file stays valid, so the timing
  // is the sole reason to refuse it.
  smpte[12] = 0xE7;  // -25 frames a second
  smpte[13] = 40;
  Bytes damaged_smpte = smpte;
  // Drops FF 2F 00 while the track's stated length still counts them, so the chunk runs past the
  // end of the data.
  damaged_smpte.resize(damaged_smpte.size() - 3);  // the track's last event is cut off
  const struct {
    const char* name;
    Bytes bytes;
    const char* message;
  } cases[] = {
      {"not a MIDI file",
       {'R', 'I', 'F', 'F', 0, 0, 0, 0},
       "This isn't a MIDI file that can be read (not a Standard MIDI File (no MThd header))."},
      {"SMPTE timing", smpte,
       "This MIDI file counts its time in film frames (SMPTE), which Make video doesn't read."},
  };
  for (const auto& c : cases) {
    const Result<Song> song = Song::read(c.bytes);
    ASSERT_FALSE(song.ok()) << c.name;
    EXPECT_EQ(song.error(), c.message) << c.name;
  }
  // A damaged file with SMPTE timing is refused for the damage first.
  const Result<Song> damaged = Song::read(damaged_smpte);
  ASSERT_FALSE(damaged.ok());
  // Byte 14 is where the track chunk starts, straight after the header.
  EXPECT_THAT(damaged.error(),
              ::testing::StartsWith("This isn't a MIDI file that can be read (chunk at byte 14 "));
}

// mido, an independent reader, times the same random multi-track file with tempo changes.
TEST(SongRead, TimesAgreeWithMido) {
  // Debian's interpreter: python3-mido is installed for it.
  if (std::system("/usr/bin/python3 -c 'import mido' >/dev/null 2>&1") != 0) {
    // Any non-zero status ends up here, a missing interpreter included.
    GTEST_SKIP() << "python3-mido is missing";
  }
  testing::TempDir dir;
  const std::string path = dir.file("song.mid");
  // The fixed seed keeps the song the same from run to run. Tempo changes sit in a track of their
  // own, so the notes of the other two depend on merging. Each note is released at least one tick
  // after it starts and before the next in its track, so a channel never holds two at once. Output
  // is one line a note (start, end, key, channel), then the end time.
  const std::string script = R"(
import mido, random, sys
random.seed(7)
f = mido.MidiFile(type=1, ticks_per_beat=384)
t0 = mido.MidiTrack(); f.tracks.append(t0)
for _ in range(6):
    t0.append(mido.MetaMessage('set_tempo', tempo=random.randint(250000, 1500000), time=random.randint(0, 900)))
for ch in (0, 10):
    tr = mido.MidiTrack(); f.tracks.append(tr)
    for _ in range(40):
        key = random.randint(20, 110)
        tr.append(mido.Message('note_on', channel=ch, note=key, velocity=random.randint(1, 127), time=random.randint(0, 300)))
        tr.append(mido.Message('note_off', channel=ch, note=key, time=random.randint(1, 300)))
f.save(sys.argv[1])
now = 0.0
starts = {}
for msg in mido.MidiFile(sys.argv[1]):
    now += msg.time
    if msg.type == 'note_on':
        starts[(msg.channel, msg.note)] = now
    elif msg.type == 'note_off':
        print('%.9f %.9f %d %d' % (starts.pop((msg.channel, msg.note)), now, msg.note, msg.channel))
print('end %.9f' % now)
)";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before Python opens it.
  std::ofstream(dir.file("make.py")) << script;
  int status = 0;
  const std::string out =
      testing::run("/usr/bin/python3 " + dir.file("make.py") + " " + path, &status);
  ASSERT_EQ(status, 0) << out;

  std::ifstream in(path, std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(in)), {});
  const Result<Song> song = Song::read(bytes);
  ASSERT_TRUE(song.ok()) << song.error();

  std::istringstream lines(out);
  std::vector<Note> expected;
  std::string word;
  double end_s = 0;
  // Read as a word first, since a line starts with either a start time or "end".
  while (lines >> word) {
    if (word == "end") {
      lines >> end_s;
      break;
    }
    Note n;
    // Read as int because >> into a byte would take a single character. The script prints no
    // velocity, so none is compared.
    int key = 0, channel = 0;
    n.start_s = std::stod(word);
    lines >> n.end_s >> key >> channel;
    n.key = static_cast<std::uint8_t>(key);
    n.channel = static_cast<std::uint8_t>(channel);
    expected.push_back(n);
  }
  ASSERT_EQ(song->notes.size(), expected.size());
  // Compare as sets keyed by (channel, key, start): mido lists notes in release order.
  std::stable_sort(expected.begin(), expected.end(),
                   [](const Note& a, const Note& b) { return a.start_s < b.start_s; });
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    // Wider than in NoteTables, as the script's times are rounded to nine decimals.
    EXPECT_NEAR(song->notes[i].start_s, expected[i].start_s, 1e-6);
    EXPECT_NEAR(song->notes[i].end_s, expected[i].end_s, 1e-6);
    EXPECT_EQ(song->notes[i].key, expected[i].key);
    EXPECT_EQ(song->notes[i].channel, expected[i].channel);
  }
  EXPECT_NEAR(song->end_s, end_s, 1e-6);
  // The second note track plays on channel 10, one of those that set the flag.
  EXPECT_TRUE(song->hand_colours);
}

// The folder and the last extension go, runs of underscores and white space become one space, and
// both ends are trimmed. A leading dot doesn't start an extension, so ".hidden" stays whole, and a
// path ending in a slash has no title. A byte that isn't valid UTF-8 becomes U+FFFD, the bytes EF
// BF BD.
TEST(SongTitle, FromFileNames) {
  const struct {
    std::string path;
    std::string title;
  } cases[] = {
      {"/songs/my__first_song.mid", "my first song"},
      {"take.2.mid", "take.2"},
      {"/", ""},
      {"/songs/", ""},
      {"  spaced\t_out_ .mid", "spaced out"},
      {"/a/.hidden", ".hidden"},
      {"/a/..", ".."},
      {"noext", "noext"},
      {std::string("bad\xff") + "name.mid", "bad\xef\xbf\xbdname"},
  };
  for (const auto& c : cases) EXPECT_EQ(title_of(c.path), c.title) << c.path;
}

}  // namespace
}  // namespace melvark::song
