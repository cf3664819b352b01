// Keyboard takes and recorded takes through the App, on a silent player. Recorded takes are fed
// by recorders of the test's own on the player's record link, so every message is exact.
#include <chrono>
#include <cmath>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "melvark/window/app.h"
#include "melvark/window/app_fakes.h"
#include "melvark/live/recorder.h"

namespace melvark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using K = EventKind;
using testing::AppRig;

struct TakeRig : AppRig {
  std::unique_ptr<App> app;
  TakeRig() {
    auto started = start(args());
    EXPECT_TRUE(started) << started.error();
    app = std::move(started).value();
    app->recordings = dir.path() / "recordings";
  }
  App& a() { return *app; }

  std::vector<fs::path> written(const std::string& extension) const {
    std::vector<fs::path> out;
    if (!fs::exists(app->recordings)) return out;
    for (const auto& entry : fs::directory_iterator(app->recordings)) {
      if (entry.path().extension() == extension) out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Waits (at most 5 s) for the player's record state.
  bool record_state(uint8_t want) const {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (app->player->stats->record.load() != want) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

// A recorder of the test's own on the App's player's record link, with statistics of its own so
// that the player's recorder stays off.
struct FakeRecording {
  explicit FakeRecording(App& app) : recorder(app.player->clock->rate, app.player->records) {}

  // Arms, plays a note at frame 0 (the take starts), then `blocks` blocks of a tone.
  void start(uint8_t key, int blocks) {
    recorder.command(std::nullopt, true, stats);
    recorder.event(0, 0, 0, pack(K::NoteOn(key, 90)), stats);
    play(blocks);
  }
  void play(int blocks) {
    std::vector<float> left(kBlockFrames), right(kBlockFrames);
    for (int b = 0; b < blocks; ++b) {
      for (std::size_t i = 0; i < kBlockFrames; ++i) left[i] = right[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
      recorder.capture(left, right, stats);
    }
  }
  // Two stops: the second ends the take at once.
  void stop() {
    recorder.command(std::nullopt, false, stats);
    recorder.command(std::nullopt, false, stats);
  }

  Stats stats;
  Recorder recorder;
};

TEST(AppRecord, ButtonSaysWhatItDoesByTheEnding) {
  struct Case {
    FileEnding::Kind ending;
    const char* ready;
  };
  const Case cases[] = {
      {FileEnding::kRingOut,
       "Record is ready. The first note starts the take, and it ends by itself when the sound has died. Press "
       "Record again to switch it off."},
      {FileEnding::kFadeOut,
       "Record is ready. The first note starts the take, and it ends by itself when the sound has died, or "
       "faded out 8 s after the last note. Press Record again to switch it off."},
  };
  TakeRig rig;
  App& a = rig.a();
  for (const Case& c : cases) {
    a.file_ending.kind = c.ending;
    a.record();
    EXPECT_EQ(a.status, c.ready);
    ASSERT_TRUE(rig.record_state(1));
    // Pressed again before any note: off, and nothing is written.
    a.record();
    EXPECT_EQ(a.status, "Record is off.");
    ASSERT_TRUE(rig.record_state(0));
  }
  a.collect_takes(true);
  EXPECT_FALSE(fs::exists(a.recordings));
}

TEST(AppRecord, TakeIsCollectedAndWrittenOnASaveThread) {
  TakeRig rig;
  App& a = rig.a();
  a.record();  // attaches the App's end of the record link
  FakeRecording rec(a);
  rec.start(60, 40);
  a.collect_takes(false);
  EXPECT_EQ(a.status, "Recording. It ends by itself when the sound has died; Record ends it now.");
  ASSERT_TRUE(a.open_take);
  EXPECT_EQ(a.open_take->audio.frames(), 48000u + 40 * kBlockFrames);  // the pre-roll, then the blocks
  ASSERT_EQ(a.open_take->events.size(), 1u);
  EXPECT_EQ(a.open_take->events[0].frame, 48000u);

  rec.stop();
  a.collect_takes(false);
  EXPECT_FALSE(a.open_take);
  EXPECT_EQ(a.status, "Writing the take.");
  a.wait_for_take_saves();
  EXPECT_TRUE(a.take_saves.empty());
  EXPECT_TRUE(std::regex_match(a.status, std::regex("Recorded \\d{4}-\\d\\d-\\d\\d_\\d{6}_1_notes\\.flac and its MIDI "
                                                    "file in the recordings folder \\(0:01\\.9, 1 note.*\\)\\. .*\\.")))
      << a.status;
  EXPECT_EQ(rig.written(".flac").size(), 1u);
  EXPECT_EQ(rig.written(".mid").size(), 1u);
}

TEST(AppRecord, StartingANewTakeSavesTheOpenOne) {
  TakeRig rig;
  App& a = rig.a();
  a.record();
  // The first recorder's end never arrives (as when the player stopped it for a full channel);
  // a second recorder on the same link starts the next take.
  FakeRecording first(a);
  first.start(60, 10);
  a.collect_takes(false);
  ASSERT_TRUE(a.open_take);
  FakeRecording second(a);
  second.start(62, 10);
  a.collect_takes(false);
  ASSERT_TRUE(a.open_take);
  EXPECT_EQ(a.open_take->events.size(), 1u);
  EXPECT_EQ(a.take_saves.size(), 1u) << "the first take is being written";
  second.stop();
  a.collect_takes(false);
  a.wait_for_take_saves();
  EXPECT_EQ(rig.written(".flac").size(), 2u);
  EXPECT_EQ(rig.written(".mid").size(), 2u);
}

TEST(AppRecord, ATakeThePlayerStoppedForASlowWriterIsSavedAsFarAsItCame) {
  TakeRig rig;
  App& a = rig.a();
  a.record();
  FakeRecording rec(a);
  rec.start(60, static_cast<int>(RecordLink::kBlockBuffers) + 10);  // more blocks than buffers lent
  ASSERT_EQ(rec.stats.record.load(), 0) << "the capture stopped";
  a.collect_takes(false);
  EXPECT_FALSE(a.open_take);
  EXPECT_EQ(a.status, "record: recording stopped: saving the take fell behind");
  a.wait_for_take_saves();
  EXPECT_EQ(a.status.rfind("Recorded ", 0), 0u) << a.status;
  EXPECT_EQ(rig.written(".flac").size(), 1u);
}

TEST(AppRecord, CollectingWithWaitWritesTheOpenTakeAtOnce) {
  TakeRig rig;
  App& a = rig.a();
  a.record();
  FakeRecording rec(a);
  rec.start(60, 5);
  a.collect_takes(true);
  EXPECT_FALSE(a.open_take);
  EXPECT_TRUE(a.take_saves.empty());
  EXPECT_EQ(a.status.rfind("Recorded ", 0), 0u) << a.status;
  EXPECT_EQ(rig.written(".flac").size(), 1u);

  // A take that cannot be written says so in one sentence.
  a.recordings = rig.written(".flac").at(0) / "sub";
  rec.stop();
  a.collect_takes(false);
  FakeRecording again(a);
  again.start(61, 5);
  a.collect_takes(true);
  EXPECT_EQ(a.status, "The take could not be saved: the recordings folder could not be made: Not a directory.")
      << a.status;
}

TEST(AppRecord, ARestartWritesTheTakeInProgressBeforeThePlayerGoes) {
  TakeRig rig;
  App& a = rig.a();
  a.record();
  FakeRecording rec(a);
  rec.start(60, 5);
  const std::shared_ptr<RecordLink> old_link = a.player->records;
  ASSERT_TRUE(a.restart(0.05, OutputMode::Silent, 0));
  EXPECT_FALSE(a.open_take);
  EXPECT_EQ(rig.written(".flac").size(), 1u);
  a.collect_takes(false);
  EXPECT_FALSE(a.take_reader) << "the old player's link is let go";
  a.record();
  EXPECT_EQ(a.take_reader_link, a.player->records);
  EXPECT_NE(a.take_reader_link, old_link);
}

// ---- keyboard takes -------------------------------------------------------------------------------

TEST(AppKeyTake, ScreenKeysReachTheTakeAndASecondPressReleasesTheFirst) {
  TakeRig rig;
  App& a = rig.a();
  a.player->take->arm();
  a.hold_key_at(true, 60, 100);
  a.hold_key_at(true, 64, 0);  // velocity 0 plays as 1
  ASSERT_EQ(a.released_screen_keys.size(), 1u);
  a.hold_key_at(false, 0, 0);
  a.hold_key_at(true, 60, 200);  // pressed again: no longer drawn as released; 200 plays as 127
  EXPECT_EQ(a.screen_key, std::optional<uint8_t>(60));
  const std::optional<KeyTake::Kept> kept = a.player->take->take_out();
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 5u);
  EXPECT_EQ((*kept)[0].second, K::NoteOn(60, 100));
  EXPECT_EQ((*kept)[1].second, K::NoteOff(60));
  EXPECT_EQ((*kept)[2].second, K::NoteOn(64, 1));
  EXPECT_EQ((*kept)[1].first, (*kept)[2].first) << "the release and the next press sound together";
  EXPECT_EQ((*kept)[3].second, K::NoteOff(64));
  EXPECT_EQ((*kept)[4].second, K::NoteOn(60, 127));
  ASSERT_EQ(a.released_screen_keys.size(), 1u);
  EXPECT_EQ(a.released_screen_keys[0], std::make_pair(uint8_t{64}, (*kept)[3].first));
}

TEST(AppKeyTake, VelocityMapShapesScreenKeysOnlyWhenItShapesAllSources) {
  TakeRig rig;
  App& a = rig.a();
  a.player->velocities->table[120].store(99);
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all);
    a.player->velocities->all.store(all);
    a.player->velocities->last.store(0);
    a.player->take->arm();
    a.hold_key_at(true, 60, 120);
    a.hold_key_at(false, 0, 0);
    const auto kept = a.player->take->take_out();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->front().second, K::NoteOn(60, all ? 99 : 120));
    EXPECT_EQ(a.player->velocities->last.load(), all ? (99u | (120u << 8) | (1u << 16)) : 0u);
  }
}

TEST(AppKeyTake, RecordPlayLoopAndTheKeptTake) {
  TakeRig rig;
  App& a = rig.a();
  a.take_play();
  EXPECT_EQ(a.status, "No take yet: Rec, play a few keys, then Stop.");

  a.take_record();
  EXPECT_EQ(a.status, "Recording the keyboard: play, then Stop. It starts at the first note.");
  a.take_record();
  EXPECT_EQ(a.status, "Nothing was played: the take before is kept.");

  a.take_record();
  a.hold_key_at(true, 60, 90);
  a.hold_key_at(false, 0, 0);
  a.take_record();
  EXPECT_TRUE(std::regex_match(a.status, std::regex("Took 1 note, \\d+\\.\\d s: Play plays it\\."))) << a.status;
  const std::shared_ptr<const Take> first = a.kept_take;
  ASSERT_TRUE(first);

  // A new take that plays nothing keeps the one before.
  a.take_record();
  EXPECT_EQ(a.kept_take, first);
  a.take_record();
  EXPECT_EQ(a.kept_take, first);

  a.flip_take_loop();
  EXPECT_EQ(a.status, "Loop on: Play plays the keyboard's take round and round.");
  a.take_record();
  a.hold_key_at(true, 62, 90);
  a.hold_key_at(true, 64, 90);
  // Play during a recording keeps the take and plays it.
  a.take_play();
  EXPECT_NE(a.kept_take, first);
  EXPECT_TRUE(std::regex_match(a.status, std::regex("Playing 2 notes, \\d+\\.\\d s, round and round\\."))) << a.status;
  EXPECT_TRUE(a.take_playback);
  // Starting a recording stops the playback.
  a.take_record();
  EXPECT_FALSE(a.take_playback);
  a.take_record();
  a.take_play();
  ASSERT_TRUE(a.take_playback);
  a.take_play();
  EXPECT_EQ(a.status, "The keyboard's take stopped.");
  EXPECT_FALSE(a.take_playback);
  a.flip_take_loop();
  EXPECT_EQ(a.status, "Loop off: Play plays the keyboard's take once.");
  a.hold_key_at(false, 0, 0);
}

// Inside a host the player's clock moves only when the host renders, and nothing drains the
// event channel: screen keys and take lengths can be checked to the frame.
struct HostTakeRig : AppRig {
  std::unique_ptr<App> app;
  HostTakeRig() {
    LiveArgs host = args();
    host.silent = false;
    host.host_rate = 44100;
    host.delay = 0.01;
    auto started = start(host);
    EXPECT_TRUE(started) << started.error();
    app = std::move(started).value();
    app->player->clock->frames.store(44100);
  }
  void advance(uint64_t frames) { app->player->clock->frames.fetch_add(frames); }
  std::vector<LiveEvent> sent() {
    std::vector<LiveEvent> out;
    LiveEvent e;
    while (app->player->events->receive(e)) out.push_back(e);
    return out;
  }
};

struct FakePort final : platform::MidiOutput {
  explicit FakePort(std::shared_ptr<std::vector<std::vector<uint8_t>>> got) : got(std::move(got)) {}
  bool send_raw(std::span<const uint8_t> bytes) override {
    got->emplace_back(bytes.begin(), bytes.end());
    return true;
  }
  std::shared_ptr<std::vector<std::vector<uint8_t>>> got;
};

TEST(AppKeyTake, LengthsAndScreenKeysToTheFrame) {
  HostTakeRig rig;
  App& a = *rig.app;
  const uint64_t delay = a.player->delay;
  ASSERT_EQ(delay, 441u);
  a.layer_specs[a.current].channels = 0x0030;  // channels 5 and 6: the take plays on 5

  a.take_record();
  a.hold_key_at(true, 60, 100);
  rig.advance(17640);  // 0.4 s
  a.hold_key_at(false, 0, 0);
  a.take_record();
  EXPECT_EQ(a.status, "Took 1 note, 0.4 s: Play plays it.");
  const std::vector<LiveEvent> sent = rig.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].time, 44100 + delay);
  EXPECT_EQ(sent[0].channel, 4);
  EXPECT_EQ(sent[0].kind, K::NoteOn(60, 100));
  EXPECT_EQ(sent[1].time, 44100 + 17640 + delay);
  EXPECT_EQ(sent[1].kind, K::NoteOff(60));
  ASSERT_EQ(a.released_screen_keys.size(), 1u);
  EXPECT_EQ(a.released_screen_keys[0], std::make_pair(uint8_t{60}, 44100 + 17640 + delay));

  // Stopped 10 ms after its only note, with the key still down: 0.05 s, the key released at the end.
  a.flip_take_loop();
  a.take_record();
  a.hold_key_at(true, 62, 80);
  rig.advance(441);
  a.take_record();
  EXPECT_EQ(a.status, "Took 1 note, 0.1 s: Play plays it, round and round.");
  ASSERT_TRUE(a.kept_take);
  EXPECT_DOUBLE_EQ(a.kept_take->length_s, 0.05);
  ASSERT_EQ(a.kept_take->events.size(), 2u);
  EXPECT_EQ(a.kept_take->events[1], std::make_pair(0.05, K::NoteOff(62)));
  a.hold_key_at(false, 0, 0);
  rig.sent();

  // With a thru port open the screen keys go there alone, on MIDI channel 1.
  auto got = std::make_shared<std::vector<std::vector<uint8_t>>>();
  {
    std::lock_guard lock(a.thru->mutex);
    a.thru->port = std::make_unique<FakePort>(got);
  }
  a.hold_key_at(true, 64, 120);
  a.hold_key_at(true, 65, 110);
  a.hold_key_at(false, 0, 0);
  EXPECT_EQ(*got, (std::vector<std::vector<uint8_t>>{
                      {0x90, 64, 120}, {0x80, 64, 0}, {0x90, 65, 110}, {0x80, 65, 0}}));
  EXPECT_TRUE(rig.sent().empty());
}

}  // namespace
}  // namespace melvark
