// Playing a MIDI file from the window, headless on the silent player: opening never plays, Play
// and Stop, moving in the file, the start point, the end of the file, files that can't be played,
// and the activity profile the timeline draws.
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "melvark-core/formats/midi.h"
#include "melvark/window/app.h"
#include "melvark/window/app_fakes.h"

namespace melvark {
namespace {

using namespace std::chrono_literals;
using testing::AppRig;

void write_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct FileRig : AppRig {
  std::unique_ptr<App> app;
  std::filesystem::path song;
  explicit FileRig(bool stalling = false) {
    if (stalling) devices.stall = std::make_shared<std::atomic<bool>>(false);
    auto started = start(args());
    EXPECT_TRUE(started) << started.error();
    app = std::move(started).value();
    song = dir.path() / "song.mid";
    // Half a second: a chord with the pedal down, released, then one last note.
    const std::vector<TimedEvent> events = {
        {0.0, 0, EventKind::Sustain(127)},      {0.0, 0, EventKind::NoteOn(60, 90)},
        {0.0, 0, EventKind::NoteOn(64, 80)},    {0.2, 0, EventKind::NoteOff(60)},
        {0.2, 0, EventKind::NoteOff(64)},       {0.3, 0, EventKind::Sustain(0)},
        {0.35, 0, EventKind::NoteOn(67, 70)},   {0.5, 0, EventKind::NoteOff(67)},
    };
    write_bytes(song, midi::to_smf(events));
  }
  App& a() { return *app; }
  const Transport& transport() { return *app->file->transport; }
  // Waits (bounded) until the file's transport reports done.
  bool wait_done() {
    for (int i = 0; i < 1500 && !transport().done(); ++i) std::this_thread::sleep_for(2ms);
    return transport().done();
  }
};

TEST(AppFiles, OpeningNeverPlays) {
  FileRig rig;
  rig.a().load_file(rig.song.string(), false);
  ASSERT_TRUE(rig.a().file);
  EXPECT_EQ(rig.a().status, "Opened song.mid. Click Play (or press Space) to hear it.");
  EXPECT_EQ(rig.transport().position(), 0.0);
  EXPECT_TRUE(rig.transport().done());
  EXPECT_FALSE(rig.transport().started());
  EXPECT_NEAR(rig.transport().length(), 0.5, 1e-3);
  EXPECT_FALSE(rig.a().file->start_s);
  EXPECT_EQ(rig.a().file->profile.size(), kProfileSlices);
  ASSERT_TRUE(rig.a().file->out_song);
  EXPECT_EQ(rig.a().file->out_song->messages.size(), 8u);

  // Only opened: the jump keys explain, and the end of the file is never told.
  rig.a().jump(5);
  EXPECT_EQ(rig.a().status, "The file is stopped. Play it, then , and . move 5 seconds back or on.");
  rig.a().status.clear();
  rig.a().tick();
  EXPECT_EQ(rig.a().status, "");
}

TEST(AppFiles, FilesThatCantBePlayedSayWhyOnce) {
  FileRig rig;
  rig.a().load_file(rig.song.string(), false);
  write_bytes(rig.dir.path() / "bad.mid", {'M', 'T', 'h', 'x', 0, 0});
  struct Case {
    std::string path;
    std::string starts;
  };
  const Case cases[] = {
      {(rig.dir.path() / "bad.mid").string(), "bad.mid can't be played: invalid MIDI file"},
      {(rig.dir.path() / "gone.mid").string(), "gone.mid can't be played: "},
      {rig.dir.path().string(), ""},
  };
  for (const Case& c : cases) {
    rig.a().load_file(c.path, false);
    EXPECT_FALSE(rig.a().file) << "the previous file stays closed";
    EXPECT_TRUE(rig.a().status.starts_with(c.starts)) << rig.a().status;
    EXPECT_TRUE(rig.a().status.find("can't be played: ") != std::string::npos) << rig.a().status;
    EXPECT_TRUE(rig.a().status.ends_with(".")) << rig.a().status;
    EXPECT_FALSE(rig.a().status.ends_with("..")) << rig.a().status;
  }
  EXPECT_FALSE(rig.a().play_stop()) << "without a file Play asks for one";
}

TEST(AppFiles, PlayStopPlayAndTheEndOfTheFile) {
  FileRig rig;
  App& a = rig.a();
  a.load_file(rig.song.string(), false);
  ASSERT_TRUE(a.play_stop());
  EXPECT_EQ(a.status, "Playing song.mid.");
  EXPECT_TRUE(rig.transport().started());
  EXPECT_FALSE(rig.transport().done());

  ASSERT_TRUE(a.play_stop());
  EXPECT_EQ(a.status, "Stopped. Play starts again from the start point, or from the beginning.");
  ASSERT_TRUE(rig.wait_done());
  const double stood = rig.transport().position();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rig.transport().position(), stood) << "a stopped file stands still";

  // Play again from the beginning, to the end: the tick tells it once, into an empty line.
  ASSERT_TRUE(a.play_stop());
  EXPECT_EQ(a.status, "Playing song.mid.");
  EXPECT_FALSE(rig.transport().done());
  a.status.clear();
  ASSERT_TRUE(rig.wait_done());
  EXPECT_NEAR(rig.transport().position(), 0.5, 1e-3);
  a.tick();
  EXPECT_EQ(a.status, "The file has finished.");
  a.status = "Something else.";
  a.tick();
  EXPECT_EQ(a.status, "Something else.");
  a.jump(-5);
  EXPECT_EQ(a.status, "The file is stopped. Play it, then , and . move 5 seconds back or on.");

  a.stop_file();
  EXPECT_FALSE(a.file);
  EXPECT_FALSE(a.midi_out_on);
}

TEST(AppFiles, AFinishedFileStandsAtItsEndThoughTheDeviceStalled) {
  // The device's callbacks stall while the file plays out: the live clock runs on by the wall
  // clock, then steps back at the late pull, after the file was seen done.
  FileRig rig(true);
  App& a = rig.a();
  a.load_file(rig.song.string(), false);
  rig.devices.stall->store(true);
  ASSERT_TRUE(a.play_stop());
  a.status.clear();
  ASSERT_TRUE(rig.wait_done());
  const Stats& stats = *a.player->stats;
  const uint64_t pulls = stats.callbacks.load();
  rig.devices.stall->store(false);
  for (int i = 0; i < 500 && stats.callbacks.load() == pulls; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_GT(stats.callbacks.load(), pulls);
  EXPECT_NEAR(rig.transport().position(), 0.5, 1e-3);
  EXPECT_TRUE(rig.transport().done());
  a.tick();
  EXPECT_EQ(a.status, "The file has finished.");
}

TEST(AppFiles, JumpsAndTheStartPoint) {
  FileRig rig;
  App& a = rig.a();
  a.load_file(rig.song.string(), false);
  a.set_origin(0.2);
  EXPECT_DOUBLE_EQ(*a.file->start_s, 0.2);
  ASSERT_TRUE(a.play_stop());  // plays from the start point
  EXPECT_DOUBLE_EQ(*a.file->start_s, 0.2);
  EXPECT_NEAR(rig.transport().position(), 0.2, 1e-3);

  a.set_origin(9.0);  // held to the file
  EXPECT_NEAR(*a.file->start_s, 0.5, 1e-3);
  a.set_origin(-1.0);
  EXPECT_DOUBLE_EQ(*a.file->start_s, 0.0);
  a.set_origin(0.3);
  a.set_origin(std::nullopt);  // cleared; the position stays
  EXPECT_FALSE(a.file->start_s);
  a.to_origin();  // no start point: nothing

  a.set_origin(0.1);
  a.jump(-5);  // back past the beginning: 0
  EXPECT_NEAR(rig.transport().position(), 0.0, 1e-3);
  a.jump(5);  // on past the end: the end, and done once the sound gets there
  EXPECT_NEAR(rig.transport().position(), 0.5, 1e-3);
  a.to_origin();
  EXPECT_NEAR(rig.transport().position(), 0.1, 1e-3);
  a.play_from_start();
  EXPECT_NEAR(rig.transport().position(), 0.1, 1e-3);
  a.clear_start();
  EXPECT_FALSE(a.file->start_s);
  a.play_from_start();  // no start point: the beginning
  EXPECT_NEAR(rig.transport().position(), 0.0, 1e-3);
  ASSERT_TRUE(rig.wait_done());

  // Opening the file again forgets the start point.
  a.set_origin(0.2);
  a.load_file(rig.song.string(), false);
  EXPECT_FALSE(a.file->start_s);
}

TEST(ActivityProfile, NotesPedalsAndRestrikes) {
  auto on = [](double t, uint8_t key, uint8_t v) { return TimedEvent{t, 0, EventKind::NoteOn(key, v)}; };
  auto off = [](double t, uint8_t key) { return TimedEvent{t, 0, EventKind::NoteOff(key)}; };
  auto pedal = [](double t, uint8_t v) { return TimedEvent{t, 0, EventKind::Sustain(v)}; };
  struct Case {
    const char* what;
    std::vector<TimedEvent> events;
    std::vector<std::pair<std::size_t, float>> slices;  // (slice, sum)
  };
  const Case cases[] = {
      {"a key struck again ends its first note",
       {on(0.0, 60, 10), on(0.5, 60, 2), off(1.0, 60)},
       {{0, 100}, {299, 100}, {300, 104}, {301, 4}, {599, 4}}},
      {"a note released under the pedal sounds until the pedal goes up",
       {pedal(0.0, 127), on(0.0, 60, 3), off(0.1, 60), pedal(0.5, 63), on(1.0, 62, 1)},
       {{0, 9}, {300, 9}, {301, 0}, {598, 0}, {599, 1}}},
      {"a pedal value of 64 holds, 63 lets go; an unended note runs to the end",
       {pedal(0.0, 64), on(0.0, 40, 2), off(0.25, 40), on(0.5, 41, 1), pedal(0.75, 0), off(1.0, 41)},
       {{0, 4}, {299, 4}, {300, 5}, {450, 5}, {451, 1}, {599, 1}}},
      {"no events at all", {}, {{0, 0}, {599, 0}}},
  };
  for (const Case& c : cases) {
    Performance song;
    song.events = c.events;
    const std::vector<float> profile = activity_profile(song);
    ASSERT_EQ(profile.size(), kProfileSlices) << c.what;
    for (const auto& [slice, sum] : c.slices) EXPECT_FLOAT_EQ(profile[slice], sum) << c.what << " slice " << slice;
  }
}

}  // namespace
}  // namespace melvark

namespace melvark {
namespace {

// A new delay or output starts a new player, which closes the open file: the status line says so
// after what it tells of the change, and says nothing of a file when none was open.
TEST(AppFiles, ADelayOrOutputChangeSaysTheFileWasClosed) {
  const std::string closed = " The file was closed: open it again to play it.";
  struct Case {
    const char* what;
    std::function<void(App&)> change, again;
  };
  const Case cases[] = {
      {"delay", [](App& a) { a.set_delay(0.05); }, [](App& a) { a.set_delay(0.1); }},
      {"output", [](App& a) { a.set_output(OutputMode::Shared); },
       [](App& a) { a.set_output(OutputMode::Silent); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileRig rig;
    rig.a().load_file(rig.song.string(), false);
    ASSERT_TRUE(rig.a().file);
    c.change(rig.a());
    EXPECT_FALSE(rig.a().file);
    EXPECT_TRUE(rig.a().status.ends_with(closed)) << rig.a().status;
    EXPECT_FALSE(rig.a().status.starts_with(closed.substr(1))) << "the change is told first";

    rig.a().status.clear();
    c.again(rig.a());  // nothing open now
    EXPECT_FALSE(rig.a().status.empty());
    EXPECT_FALSE(rig.a().status.ends_with(closed)) << rig.a().status;
  }
}

}  // namespace
}  // namespace melvark
