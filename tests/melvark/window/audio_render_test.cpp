// Render to audio without the App: file names and numbering, the notes of its message, the
// velocity curve, a real render of a small MIDI file checked by `flac -t`,
// and a stop or a dropped thread leaving nothing behind.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app_fakes.h"
#include "melvark-core/stream/offline.h"
#include "melvark/window/audio_render.h"
#include "melvark/live/osc_peer.h"
#include "test_util.h"

namespace melvark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Parent folders are made first, so a nested path works in an empty temporary folder. The single
// byte is only filler, since the tests using this look at names and at whether a file is in the
// way.
void touch_file(const fs::path& path) {
  fs::create_directories(path.parent_path());
  testing::write_file(path.string(), {'x'});
}

// Sorted because a directory iterator promises no order, so the result can be compared with a
// fixed list. With the error_code overloads, a folder that can't be opened gives an empty list
// instead of an exception.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Builds the engine the order's own spec describes, for the test whose file is checked by the flac
// tool.
LayerBuild real_build() {
  return [](const Params& p, const EngineSpec& spec, double rate) { return spec.build(p, rate); };
}
// Ignores sound, spec and rate and can't fail at building, so a render gets past that step to the
// one under test.
LayerBuild quiet_build() {
  return [](const Params&, const EngineSpec&, double) -> Result<std::unique_ptr<Engine>> {
    return std::unique_ptr<Engine>(std::make_unique<testing::QuietEngine>());
  };
}
LayerBuild slow_build() {
  return [](const Params&, const EngineSpec&, double) -> Result<std::unique_ptr<Engine>> {
    return std::unique_ptr<Engine>(std::make_unique<testing::SlowEngine>());
  };
}

// The recordings folder is only named here, not created: later tests check whether render_audio
// made it. One default layer is heard, and Draft quality applies to every order that real_build
// renders.
AudioOrder order_for(const testing::TempDir& dir, std::string midi) {
  AudioOrder order;
  order.midi_path = std::move(midi);
  order.recordings = dir.path() / "home" / "recordings";
  order.heard.layers.push_back(LayerPreset{});
  order.spec.quality = QualityLevel::Draft;
  order.base = "scale_Grand";
  return order;
}

TEST(FileNames, WordsAndNumbers) {
  struct Word {
    std::string name, word;
  };
  // A run of punctuation and spaces becomes one underscore: ", " and ". " in the first name each
  // give a single "_". Hyphens, underscores and non-ASCII letters stay, and a name with nothing
  // left becomes "untitled".
  for (const Word& c : {Word{"Évora, Op. 2", "Évora_Op_2"}, Word{"?!.,", "untitled"}, Word{"", "untitled"},
                        Word{"my-song_two 3", "my-song_two_3"}, Word{"Ωδή στη χαρά", "Ωδή_στη_χαρά"}}) {
    EXPECT_EQ(live::file_word(c.name), c.word) << c.name;
  }

  struct Numbering {
    std::vector<std::string> entries;  // a trailing "/" makes a folder
    uint32_t next;
  };
  // The next number is one above the highest found, so gaps aren't filled: 1 and 7 give 8. The
  // extension doesn't matter, and folders count too. The whole rest of the stem must be a number
  // that fits: 5000000000 is beyond uint32_t and is passed over, leaving 1.
  for (const Numbering& c : std::vector<Numbering>{
           {{}, 1},
           {{"b_001.flac", "b_007.mid"}, 8},
           {{"b_1200.flac", "b_003.flac"}, 1201},
           {{"b_7"}, 8},
           {{"b_+41.txt"}, 42},
           {{"b_12/"}, 13},
           {{"b_x.flac", "other_9.flac", "b_9a.flac", "b_.flac", "b_-3.flac", "bb_50.flac", "b_5000000000.flac"}, 1},
           {{"b_4.flac.part", "b_002.tar.gz"}, 1},  // stems "b_4.flac" and "b_002.tar" are no numbers
       }) {
    testing::TempDir dir;
    for (const std::string& e : c.entries) {
      if (e.back() == '/') {
        fs::create_directories(dir.path() / e);
      } else {
        touch_file(dir.path() / e);
      }
    }
    EXPECT_EQ(live::numbered(dir.path(), "b"), c.next) << ::testing::PrintToString(c.entries);
  }
  testing::TempDir dir;
  // A missing folder counts like an empty one, as on the first render, when the folder has yet to
  // be made.
  EXPECT_EQ(live::numbered(dir.path() / "missing", "b"), 1u);
}

TEST(RenderNotes, SlotsLeftOut) {
  struct Case {
    std::array<bool, 4> on, mute, solo;
    bool hearing_other;
    std::string note;
  };
  const std::array<bool, 4> no{};
  // Only slots that are on can be named. In the third case B and D are soloed; A and C are on
  // without solo, so they are left out, while D is off and goes unmentioned. In the last case
  // nothing is muted or soloed, yet hearing_other alone leaves out both slots that are on.
  for (const Case& c : {Case{{true, false, false, false}, no, no, false, ""},
                        Case{{true, true, false, true}, {false, true, false, false}, no, false,
                             ", without B (muted or not soloed)"},
                        Case{{true, true, true, false}, no, {false, true, false, true}, false,
                             ", without A and C (muted or not soloed)"},
                        Case{{true, false, true, false}, no, no, true, ", without A and C (muted or not soloed)"}}) {
    EXPECT_EQ(live::left_out_note(c.on, c.mute, c.solo, c.hearing_other), c.note);
  }
}

TEST(RenderNotes, CurveShapesNoteOnsOnlyWhenItShapesEveryNote) {
  // With the ends held to 1 and 127 the curve maps each velocity to itself, which is what the loop
  // checks.
  Touch touch;
  touch.softest = 0;  // counts as 1
  touch.loudest = 200;  // counts as 127
  for (uint8_t v : {1, 64, 127}) EXPECT_EQ(curve_velocity(touch, v), v);
  // Velocities 1 to 127 now spread over 40 to 100. 64 is the exact middle because (64 - 1) / (127
  // - 1) is 0.5.
  touch.softest = 40;
  touch.loudest = 100;
  EXPECT_EQ(curve_velocity(touch, 1), 40);
  EXPECT_EQ(curve_velocity(touch, 127), 100);
  EXPECT_EQ(curve_velocity(touch, 64), 70);  // half way: 0.5 x 60 + 40

  Performance song;
  song.events.push_back(TimedEvent{0.0, 0, EventKind::NoteOn(60, 1)});
  // In MIDI a note-on with velocity 0 means note-off. It has to stay 0 even with the curve on, as
  // raising it to 40 would strike the key again instead of releasing it.
  song.events.push_back(TimedEvent{0.1, 0, EventKind::NoteOn(60, 0)});
  // shape_velocities edits the events in place, so the run without touch.all gets its own copy and
  // the second run starts from unshaped velocities.
  Performance untouched = song;
  shape_velocities(untouched, touch);
  EXPECT_EQ(untouched.events[0].kind.velocity(), 1);
  touch.all = true;
  shape_velocities(song, touch);
  EXPECT_EQ(song.events[0].kind.velocity(), 40);
  EXPECT_EQ(song.events[1].kind.velocity(), 0);
}

TEST(RenderToAudio, WritesANumberedFlacThatFlacAccepts) {
  testing::TempDir dir;
  const std::string midi = std::string(MELVARK_SOURCE_DIR) + "/examples/scale.mid";
  AudioOrder order = order_for(dir, midi);
  order.rate = 44100;
  std::atomic<uint32_t> progress{0};
  std::atomic<bool> stop{false};
  Result<AudioWritten> first = render_audio(order, real_build(), progress, stop);
  ASSERT_TRUE(first) << first.error();
  // Progress counts in thousandths, so a finished render stands at exactly 1000.
  EXPECT_EQ(progress.load(), 1000u);
  EXPECT_EQ(first->path, order.recordings / "scale_Grand_001.flac");
  EXPECT_TRUE(first->message.starts_with("Rendered scale_Grand_001.flac in the recordings folder (0:"))
      << first->message;
  EXPECT_TRUE(first->message.ends_with(" s.")) << first->message;
  EXPECT_NE(first->message.find("). "), std::string::npos) << first->message;
  // Without the flac tool installed these checks are skipped and the rest of the test still runs.
  if (testing::have_tool("flac")) {
    int status = -1;
    const std::string out = testing::run("flac -t -s '" + first->path.string() + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    const std::string info = testing::run("metaflac --show-sample-rate --show-channels --show-bps '" +
                                          first->path.string() + "'");
    EXPECT_EQ(info, "44100\n2\n24\n");
  }

  // The next render of the same base takes the next number; two heard layers are named.
  LayerPreset second_layer;
  second_layer.slot = 1;
  order.heard.layers.push_back(second_layer);
  order.left_out = ", without C (muted or not soloed)";
  Result<AudioWritten> second = render_audio(order, real_build(), progress, stop);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->path.filename(), "scale_Grand_002.flac");
  EXPECT_NE(second->message.find(", 2 layers, without C (muted or not soloed)"), std::string::npos) << second->message;
  // The exact list also shows that no temporary file stays beside the two renders.
  EXPECT_EQ(names_in(order.recordings), (std::vector<std::string>{"scale_Grand_001.flac", "scale_Grand_002.flac"}));
}

TEST(RenderToAudio, FailuresAndAStopWriteNothing) {
  testing::TempDir dir;
  const std::string midi = dir.file("a.mid");
  testing::write_file(midi, testing::one_note_file(0.5));
  std::atomic<uint32_t> progress{0};

  // The stop flag is already set when the render begins, so the result is the stop message and not
  // a file.
  std::atomic<bool> stopped{true};
  Result<AudioWritten> stop = render_audio(order_for(dir, midi), slow_build(), progress, stopped);
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error(), kRenderStopped);

  // Stays false for the remaining renders, so each failure below comes from its own cause and not
  // from a stop.
  std::atomic<bool> go{false};
  const LayerBuild broken = [](const Params&, const EngineSpec&, double) -> Result<std::unique_ptr<Engine>> {
    return fail("dynamics out of range");
  };
  Result<AudioWritten> unbuilt = render_audio(order_for(dir, midi), broken, progress, go);
  ASSERT_FALSE(unbuilt);
  EXPECT_EQ(unbuilt.error(), "dynamics out of range");
  Result<AudioWritten> unread = render_audio(order_for(dir, dir.file("none.mid")), slow_build(), progress, go);
  EXPECT_FALSE(unread);

  // The folder is made only when everything before it went well.
  EXPECT_FALSE(fs::exists(dir.path() / "home" / "recordings"));

  // A recordings "folder" that is a file.
  touch_file(dir.path() / "home" / "recordings");
  // The quiet engine lets the render succeed up to making the folder, which fails because a plain
  // file has that name.
  Result<AudioWritten> no_folder = render_audio(order_for(dir, midi), quiet_build(), progress, go);
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(no_folder.error().starts_with("the recordings folder could not be made: ")) << no_folder.error();
}

TEST(RenderToAudio, ADroppedThreadStopsAndLeavesNothing) {
  testing::TempDir dir;
  const std::string midi = dir.file("long.mid");
  // The note is made very long so the render is still under way when the thread object is dropped.
  testing::write_file(midi, testing::one_note_file(600));
  AudioOrder order = order_for(dir, midi);
  auto progress = std::make_shared<std::atomic<uint32_t>>(0);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto results = std::make_shared<std::vector<std::string>>();
  {
    // The inner scope ends the thread object while it renders, after the wait for nonzero progress
    // has shown that work began. Its destructor must set the stop flag and wait for the callback,
    // because results is read right after the scope without a lock.
    AudioRenderThread thread;
    ASSERT_TRUE(thread.start(order, slow_build(), progress, stop, [results](Result<AudioWritten> r) {
      results->push_back(r ? r->message : r.error());
    }));
    while (progress->load() == 0) std::this_thread::sleep_for(1ms);
  }
  // Nothing in the test sets this flag, so a true value comes from dropping the thread.
  EXPECT_TRUE(stop->load());
  EXPECT_EQ(*results, std::vector<std::string>{std::string(kRenderStopped)});
  EXPECT_LT(progress->load(), 1000u);
  EXPECT_FALSE(fs::exists(order.recordings));
}

}  // namespace
}  // namespace melvark
