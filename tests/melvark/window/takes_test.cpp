/*
 * Checks the way from a recorded take to its files. trim_take cuts the end off audio and events
 * and turns frames into seconds, reserve_take_name claims a free pair of FLAC and MIDI names, and
 * save_take goes from a take to both files and returns the sentence that reports it. The takes are
 * made up so that each result can be worked out: samples that are frame numbers, or events at
 * known times. TakeFiles fixes the time zone and the moment of saving, which makes the file names
 * predictable.
 */
#include "melvark/window/takes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <latch>
#include <set>
#include <sstream>
#include <thread>

#include "test_util.h"

namespace melvark::live {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using K = EventKind;

// Frame i holds (i, -i): exact in floats, so every sample can be traced back to its frame.
RecordedTake counting_take(uint64_t frames, std::size_t block_frames) {
  // Floats hold whole numbers exactly up to 2^24, far above the 150000 frames used here.
  RecordedTake take;
  std::vector<float> block;
  for (uint64_t start = 0; start < frames; start += block_frames) {
    block.clear();
    // The last block may be short: 70000 frames in blocks of 333 end with one of 70.
    for (uint64_t i = start; i < std::min<uint64_t>(frames, start + block_frames); ++i) {
      block.push_back(static_cast<float>(i));
      block.push_back(-static_cast<float>(i));
    }
    take.audio.append(block);
  }
  return take;
}

TEST(TrimTake, KeepsAllButTheDroppedEndAndOnlyTheEventsBeforeIt) {
  constexpr uint64_t n = 150000;  // blocks of 1000 frames straddle the 65536-frame chunks
  const std::vector<TakeEvent> events = {
      {0, 0, K::Sustain(100)}, {1000, 0, K::NoteOn(60, 90)},  {65535, 2, K::NoteOff(60)},
      {65536, 2, K::NoteOn(62, 70)}, {149999, 0, K::NoteOn(64, 50)},
  };
  struct Case {
    uint64_t drop;
    uint64_t kept;
    std::size_t midi_events;
  };
  // An event stays only if its frame is below the kept count. Dropping n - 65536 keeps frames 0 to
  // 65535, so the note-off at 65535 stays and the note at 65536 goes, which leaves 3.
  const Case cases[] = {
      {0, n, 5},          // nothing dropped
      {1, n - 1, 4},      // the last frame's note is cut with it
      {n - 65536, 65536, 3},  // a cut on a chunk's edge
      {n - 1, 1, 1},      // only the first frame: the pedal at 0
      {n, 0, 0},          // everything
      {n + 500, 0, 0},    // more than there is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drop);
    RecordedTake take = counting_take(n, 1000);
    take.events = events;
    // At a rate of 1000 a frame is a millisecond: frame 65535 comes out at 65.535 s.
    const TrimmedTake t = trim_take(std::move(take), c.drop, 1000.0);
    EXPECT_EQ(t.kept, c.kept);
    ASSERT_EQ(t.left.size(), c.kept);
    ASSERT_EQ(t.right.size(), c.kept);
    for (uint64_t i = 0; i < c.kept; ++i) {
      // FAIL leaves the test at the first wrong frame, where an EXPECT for each sample could print
      // many thousands of lines.
      if (t.left[i] != static_cast<float>(i) || t.right[i] != -static_cast<float>(i)) {
        FAIL() << "frame " << i << " is (" << t.left[i] << ", " << t.right[i] << ")";
      }
    }
    EXPECT_EQ(t.notes, 3u) << "the note count takes the dropped end too";
    ASSERT_EQ(t.midi.size(), c.midi_events);
    for (std::size_t i = 0; i < t.midi.size(); ++i) {
      EXPECT_DOUBLE_EQ(t.midi[i].time_s, static_cast<double>(events[i].frame) / 1000.0);
      EXPECT_EQ(t.midi[i].channel, events[i].channel);
      EXPECT_EQ(t.midi[i].kind, events[i].kind);
    }
  }
}

TEST(TrimTake, SplittingEmptiesTheAudio) {
  TakeAudio audio = counting_take(70000, 333).audio;
  EXPECT_EQ(audio.frames(), 70000u);
  const auto [left, right] = audio.split(audio.frames());
  EXPECT_EQ(left.size(), 70000u);
  EXPECT_EQ(right.back(), -69999.0f);
  // The split leaves no samples behind, so anything needed from the audio, like the frame count
  // passed above, has to be read before it.
  EXPECT_EQ(audio.floats(), 0u);
}

// The local time zone is UTC for these tests.
class TakeFiles : public ::testing::Test {
 protected:
  // localtime_r need not look at TZ again by itself, so tzset makes the change count. It holds for
  // the whole process, later tests included.
  void SetUp() override {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }
  static system_clock::time_point at() {
    // The 900 ms show that the name cuts the time to whole seconds: 7.9 s gives 07, not 08.
    return sys_days{year{2026} / 3 / 4} + hours{5} + minutes{6} + seconds{7} + milliseconds{900};
  }
  testing::TempDir dir;
};

TEST_F(TakeFiles, BaseNameIsTheLocalTimeAndTheNoteCount) {
  EXPECT_EQ(take_base_name(at(), 12), "2026-03-04_050607_12_notes");
  // Six hours earlier is 23:06:07 the day before, so the date moves too. The file name says
  // "notes" even for one.
  EXPECT_EQ(take_base_name(at() - hours{6}, 1), "2026-03-03_230607_1_notes");
}

TEST_F(TakeFiles, ReservedNameSkipsEveryTakenFlacOrMidiFile) {
  struct Case {
    std::vector<std::string> there;
    std::string chosen;
  };
  // In the last row b.flac rules out the plain name and b_2.mid rules out number 2, while b_3.txt
  // is neither FLAC nor MIDI and leaves 3 free.
  const Case cases[] = {
      {{}, "b.flac"},
      {{"b.flac"}, "b_2.flac"},
      {{"b.mid"}, "b_2.flac"},  // a free FLAC name whose MIDI sibling exists is not used
      {{"b.flac", "b_2.mid", "b_3.txt"}, "b_3.flac"},
  };
  int folder_number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen);
    // Reserved names stay on disk, so each row needs a folder of its own.
    const fs::path folder = dir.path() / std::to_string(++folder_number);
    fs::create_directories(folder);
    for (const std::string& name : c.there) std::ofstream(folder / name) << "kept";
    const Result<fs::path> got = reserve_take_name(folder, "b");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->filename(), c.chosen);
    // Both names are held on disk until the writer replaces them; nothing there was touched.
    EXPECT_EQ(fs::file_size(*got), 0u);
    EXPECT_EQ(fs::file_size(fs::path(*got).replace_extension("mid")), 0u);
    for (const std::string& name : c.there) EXPECT_EQ(fs::file_size(folder / name), 4u) << name;
  }
}

// Two seconds of a quiet 440 Hz tone from the pre-roll's end, one of silence; notes at 1.0 s
// and 2.8 s, the second inside the end that is dropped.
RecordedTake tone_take(double rate) {
  RecordedTake take;
  std::vector<float> block;
  const auto n = static_cast<uint64_t>(3 * rate);
  for (uint64_t i = 0; i < n; ++i) {
    const double s = i < 2 * rate ? 0.1 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / rate) : 0.0;
    block.push_back(static_cast<float>(s));
    block.push_back(static_cast<float>(s));
  }
  take.audio.append(block);
  take.events = {{0, 0, K::Sustain(127)},
                 {static_cast<uint64_t>(1.0 * rate), 0, K::NoteOn(60, 90)},
                 {static_cast<uint64_t>(1.5 * rate), 3, K::NoteOn(67, 40)},
                 {static_cast<uint64_t>(1.75 * rate), 0, K::NoteOff(60)},
                 {static_cast<uint64_t>(2.8 * rate), 0, K::NoteOn(72, 100)}};
  return take;
}

// Asks the same interpreter that later runs the script, since another python3 might have other
// packages.
bool have_mido() {
  return fs::exists("/usr/bin/python3") && std::system("/usr/bin/python3 -c 'import mido' >/dev/null 2>&1") == 0;
}

TEST_F(TakeFiles, SavedAsFlacAndMidiThatOutsideReadersAccept) {
  const double rate = 48000;
  const fs::path folder = dir.path() / "home" / "recordings";  // made with its parents
  const Result<std::string> said =
      save_take(tone_take(rate), static_cast<uint64_t>(0.5 * rate), rate, folder, FileLevel::peak(), at());
  ASSERT_TRUE(said) << said.error();
  const std::string base = "2026-03-04_050607_3_notes";
  // 3 s less the dropped 0.5 s gives 0:02.5. Name and sentence both say 3 notes, counting the one
  // at 2.8 s, though the MIDI file holds only two. The end is silent, so there is no "faded out".
  const std::string prefix = "Recorded " + base + ".flac and its MIDI file in the recordings folder (0:02.5, 3 notes). ";
  EXPECT_EQ(said->substr(0, prefix.size()), prefix) << *said;
  EXPECT_EQ(said->back(), '.');
  EXPECT_NE(said->substr(said->size() - 2), "..");
  const fs::path flac = folder / (base + ".flac");
  const fs::path mid = folder / (base + ".mid");
  ASSERT_TRUE(fs::exists(flac));
  ASSERT_TRUE(fs::exists(mid));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator{}), 2) << "no part files left";

  if (testing::have_tool("flac")) {
    int status = -1;
    testing::run("flac -t -s " + flac.string() + " 2>&1", &status);
    EXPECT_EQ(status, 0);
  }
  if (testing::have_tool("metaflac")) {
    // 120000 is 2.5 s at 48000 frames a second, counted per channel.
    EXPECT_EQ(testing::run("metaflac --show-sample-rate --show-bps --show-channels --show-total-samples " +
                           flac.string()),
              "48000\n24\n2\n120000\n");
  }

  // Stands last because a skip leaves the test; the checks above have run by then.
  if (!have_mido()) GTEST_SKIP() << "python3-mido is not installed";
  // mido plays the file and prints each message's time in seconds and its bytes.
  const std::string out = testing::run(
      "/usr/bin/python3 -c \"import mido,sys\nt=0\nfor m in mido.MidiFile(sys.argv[1]):\n t+=m.time\n"
      " if not m.is_meta: print('%.6f %s' % (t, ' '.join(map(str, m.bytes()))))\" " +
      mid.string());
  // 147 is note-on, 144, plus channel 3. Note 67 is never released in the take, and no note-off is
  // made up for it at the cut.
  EXPECT_EQ(out,
            "0.000000 176 64 127\n"
            "1.000000 144 60 90\n"
            "1.500000 147 67 40\n"
            "1.750000 128 60 0\n")
      << "the note in the dropped end is not in the MIDI file";
}

TEST_F(TakeFiles, OneNoteSaysNoteWithoutPluralAndFadesASoundingEnd) {
  const double rate = 8000;
  RecordedTake take;
  std::vector<float> block;
  // 16000 frames at 8000 Hz are 2.0 s. The tone runs to the last frame and nothing is dropped, so
  // the end has to be faded.
  for (int i = 0; i < 16000; ++i) {
    const auto s = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * i / rate));
    block.insert(block.end(), {s, s});
  }
  take.audio.append(block);
  take.events = {{8000, 0, K::NoteOn(60, 90)}};
  const Result<std::string> said = save_take(std::move(take), 0, rate, dir.path(), FileLevel::peak(), at());
  ASSERT_TRUE(said) << said.error();
  EXPECT_NE(said->find(".flac and its MIDI file in the recordings folder (0:02.0, 1 note, faded out). "),
            std::string::npos)
      << *said;
}

TEST_F(TakeFiles, TakesSavedAtOnceNeverShareAName) {
  constexpr int kSaves = 8;
  const double rate = 8000;
  // Each slot starts as a failure, so a save that never ran can't pass. Each thread writes only
  // its own slot, which needs no lock.
  std::vector<Result<std::string>> said(kSaves, fail("not run"));
  std::latch start(kSaves);
  {
    // The jthreads join at the end of this block, so the results and the folder are read only
    // after every save is done.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kSaves; ++i) {
      threads.emplace_back([&, i] {
        RecordedTake take = tone_take(rate);
        // The takes are ready before the latch opens, so all eight saves start together and
        // compete for the same name.
        start.arrive_and_wait();
        said[i] = save_take(std::move(take), 0, rate, dir.path(), FileLevel::peak(), at());
      });
    }
  }
  std::set<std::string> flacs;
  for (const auto& s : said) ASSERT_TRUE(s) << s.error();
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.path().extension() == ".flac") {
      flacs.insert(entry.path().filename().string());
      EXPECT_GT(fs::file_size(entry.path()), 1000u);
      // 14 bytes is the length of a MIDI file's header chunk alone; more means that a track
      // follows.
      EXPECT_GT(fs::file_size(fs::path(entry.path()).replace_extension("mid")), 14u);
    }
  }
  // The numbers must run from 2 to 8 without a gap, so a save that loses a name takes the next
  // one.
  std::set<std::string> expected = {"2026-03-04_050607_3_notes.flac"};
  for (int k = 2; k <= kSaves; ++k) expected.insert("2026-03-04_050607_3_notes_" + std::to_string(k) + ".flac");
  EXPECT_EQ(flacs, expected);
}

TEST_F(TakeFiles, FolderThatCannotBeMadeWritesNothing) {
  // A plain file in place of the parent folder stops root as well, which a folder without write
  // permission would not.
  std::ofstream(dir.path() / "file") << "x";
  const Result<std::string> said = save_take(tone_take(8000), 0, 8000, dir.path() / "file" / "recordings",
                                             FileLevel::peak(), at());
  ASSERT_FALSE(said);
  EXPECT_EQ(said.error(), "the recordings folder could not be made: Not a directory");
}

// The length stays in seconds past the minute, as in 61.3 s, where the sentence from save_take has
// the form 0:02.5.
TEST(TakeSummary, CountsAndLength) {
  EXPECT_EQ(take_summary(1, 0.4), "1 note, 0.4 s");
  EXPECT_EQ(take_summary(0, 0.05), "0 notes, 0.1 s");
  EXPECT_EQ(take_summary(12, 61.26), "12 notes, 61.3 s");
}

}  // namespace
}  // namespace melvark::live
