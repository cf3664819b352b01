// The window application's song videos with a fake maker: the news a composing program hears
// over real UDP (started, progress, done, busy, failed, cancelled), and the Make-video box's
// stages and hand-off.
#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app_fakes.h"
#include "melvark/live/osc_peer.h"
#include "melvark/window/window_args.h"

namespace melvark {
namespace {

using namespace std::chrono_literals;
using osc::Arg;

// Works until told how to end; a cancel ends it with the maker's cancel message.
struct FakeMaker {
  enum End { Waiting, Done, Broken };
  std::atomic<int> end{Waiting};
  std::atomic<bool> working{false};
  std::atomic<bool> sound_built{false};

  std::function<Result<VideoMade>(VideoOrder, VideoProgress&)> fn() {
    return [this](VideoOrder order, VideoProgress& progress) -> Result<VideoMade> {
      sound_built = static_cast<bool>(order.sound(48000));
      progress.permille.store(150);
      working = true;
      while (end == Waiting) {
        if (progress.cancel.load()) return fail(std::string(kVideoCancelled));
        std::this_thread::sleep_for(2ms);
      }
      if (end == Broken) return fail("The encoder broke.");
      return VideoMade{order.videos_folder / (order.title + ".mp4"), 62.5, 3.4, false};
    };
  }
  void wait_working() const {
    for (int i = 0; i < 2000 && !working; ++i) std::this_thread::sleep_for(1ms);
  }
};

struct Videos : ::testing::Test {
  testing::AppRig rig;
  FakeMaker maker;  // outlives the App, whose end cancels a running video
  std::unique_ptr<App> app;
  testing::OscPeer peer;
  std::string midi;

  void SetUp() override {
    Result<std::unique_ptr<App>> made = rig.start_listening();
    ASSERT_TRUE(made) << made.error();
    app = std::move(made).value();
    ASSERT_TRUE(app->osc) << app->status;
    app->video_seams.make = maker.fn();
    app->video_choices_file = rig.dir.path() / "Quorline" / "video.json";
    midi = rig.dir.file("song.mid");
    testing::write_file(midi, testing::one_note_file());
  }

  // The next news as (word, number, text).
  std::tuple<std::string, int32_t, std::string> news() {
    std::optional<osc::Message> m = peer.answer(*app);
    if (!m || m->address != "/mk/video" || m->args.size() != 3) return {"(none)", -1, ""};
    return {m->args[0].s, m->args[1].i, m->args[2].s};
  }
  using News = std::tuple<std::string, int32_t, std::string>;

  void ask(std::vector<Arg> args) { peer.send(app->osc->port(), "/mk/make_video", args); }
};

TEST_F(Videos, AnAskedVideoSaysStartedProgressBusyAndDone) {
  ask({Arg::text(midi), Arg::text("Night Song"), Arg::text("ballad")});
  EXPECT_EQ(news(), (News{"started", 0, ""}));
  EXPECT_EQ(app->status.rfind("Making a video for Tarquel", 0), 0u) << app->status;
  maker.wait_working();
  EXPECT_TRUE(maker.sound_built) << "the heard layers make the video's sound";
  // No estimate from the worker: 150 permille after 30 s leaves ceil(30 * 850 / 150) s.
  rig.clock.advance(30s);
  EXPECT_EQ(news(), (News{"progress", 15, "2:50 left"}));
  EXPECT_EQ(app->status, "Making a video for Tarquel: 15%, 2:50 left. Make video stops it.");
  // A second request while one is made.
  ask({Arg::text(midi)});
  EXPECT_EQ(news(), (News{"busy", 0, ""}));
  // Make video in the window meanwhile: the asker shows the progress, no box opens here.
  app->make_video();
  EXPECT_EQ(app->status, "A video is being made for Tarquel; Tarquel shows how far it is.");
  EXPECT_FALSE(app->video_dialog);
  EXPECT_FALSE(app->dialog);
  maker.end = FakeMaker::Done;
  const std::string path = (app->own_folder() / "videos" / "Night Song.mp4").string();
  EXPECT_EQ(news(), (News{"done", 100, path}));
  EXPECT_EQ(app->status, "Saved the video " + path + " (1:03, made in 3 s).");
  ASSERT_TRUE(app->saved);
  EXPECT_EQ(app->saved->shown(app->status), app->saved->path);
  EXPECT_FALSE(app->saved->shown(app->status + "."));
  EXPECT_FALSE(app->video);
}

// A video asked for on the command line starts at the first tick; it is the composing program's
// only when it came with a reply port.
TEST_F(Videos, ACommandLineVideoSaysWhomItIsMadeFor) {
  struct Case {
    std::optional<uint16_t> reply_port;
    std::string said;
  };
  const Case cases[] = {
      {std::nullopt, "Making the video."},
      {testing::free_udp_port(), "Making a video for Tarquel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    MakeVideoArgs args;
    args.make_video = std::filesystem::path(midi);
    args.title = "Night Song";
    args.reply_port = c.reply_port;
    app->video_request = request_from_args(args, app->video_seams);
    ASSERT_TRUE(app->video_request);
    app->tick();
    ASSERT_TRUE(app->video) << app->status;
    EXPECT_EQ(app->status.rfind(c.said, 0), 0u) << app->status;
    app->video->progress().cancel.store(true);
    for (int i = 0; i < 2000 && app->video; ++i) {
      app->tick();
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(app->video);
  }
}

// The maker takes whole paths only: a file opened by a relative path is named whole.
TEST_F(Videos, MakeVideoNamesAFileOpenedByARelativePathWhole) {
  const std::filesystem::path started_in = std::filesystem::current_path();
  std::filesystem::current_path(rig.dir.path());
  app->file.emplace();
  app->file->path = "song.mid";
  app->make_video();
  std::filesystem::current_path(started_in);
  ASSERT_TRUE(app->video_dialog) << app->status;
  const std::filesystem::path& asked = app->video_dialog->request.midi;
  EXPECT_TRUE(asked.is_absolute()) << asked;
  EXPECT_TRUE(std::filesystem::equivalent(asked, midi)) << asked;
}

TEST_F(Videos, RefusalsAndBrokenVideosSayFailed) {
  struct Case {
    const char* name;
    std::vector<Arg> args;
    std::string text;
  };
  const Case cases[] = {
      {"no such MIDI file", {Arg::text(rig.dir.file("none.mid"))},
       "That isn't a MIDI file Corvane can open: " + rig.dir.file("none.mid") + "."},
      {"colours that do not exist",
       {Arg::text(midi), Arg::text(""), Arg::text(""), Arg::text(""), Arg::text("blue")},
       "The video's colors must be Ambrell, Warm or Light, not “blue”."},
      {"a folder that does not exist",
       {Arg::text(midi), Arg::text(""), Arg::text(""), Arg::text(""), Arg::text(""), Arg::text(""),
        Arg::integer(1), Arg::integer(1), Arg::text("Documents")},
       "The video's folder must be tarquel or corvane, not “documents”."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ask(c.args);
    EXPECT_EQ(news(), (News{"failed", 0, c.text}));
    EXPECT_EQ(app->status, c.text);
  }
  // The maker's own failure comes after "started".
  ask({Arg::text(midi)});
  EXPECT_EQ(news(), (News{"started", 0, ""}));
  maker.wait_working();
  maker.end = FakeMaker::Broken;
  EXPECT_EQ(news(), (News{"failed", 0, "The encoder broke."}));
  // Nothing heard: no video starts.
  app->slot_mute[0] = true;
  ask({Arg::text(midi)});
  EXPECT_EQ(news(), (News{"failed", 0,
                          "Nothing is heard: every layer is muted, so there's no sound for a video."}));
}

TEST_F(Videos, ACancelledVideoSaysCancelledNeverFailed) {
  ask({Arg::text(midi)});
  EXPECT_EQ(news(), (News{"started", 0, ""}));
  maker.wait_working();
  peer.send(app->osc->port(), "/mk/cancel_video", {});
  EXPECT_EQ(news(), (News{"cancelled", 0, ""}));
  EXPECT_EQ(app->status, kVideoCancelled);
  // A video still running when the window closes is cancelled, and its asker hears so.
  ask({Arg::text(midi)});
  EXPECT_EQ(news(), (News{"started", 0, ""}));
  maker.wait_working();
  app.reset();
  std::optional<osc::Message> last;
  testing::AppRig other;
  // No App to tick any more: read the socket through a fresh App-less wait.
  Result<std::unique_ptr<App>> quiet = other.start(other.args());
  ASSERT_TRUE(quiet);
  last = peer.answer(**quiet, 2s);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->args[0].s, "cancelled");
}

TEST_F(Videos, TheBoxStoresItsChoicesMakesAndShowsTheSavedVideo) {
  app->make_video();
  EXPECT_EQ(app->status,
            "Open a MIDI file first. Make video then makes a video of it with the sound as it is.");
  EXPECT_FALSE(app->video_dialog);
  app->file.emplace();
  app->file->path = midi;
  app->make_video();
  ASSERT_TRUE(app->video_dialog);
  EXPECT_TRUE(std::holds_alternative<stage::Choosing>(app->video_dialog->stage));
  EXPECT_EQ(app->video_dialog->title, "song");
  // A second box while one is open: busy, said in the status line.
  app->make_video();
  EXPECT_EQ(app->status, "A video is already being made. Make video shows how far it is.");

  app->video_dialog->choices.theme = ThemeName::Light;
  app->video_box(0);
  ASSERT_TRUE(app->video_dialog);
  EXPECT_TRUE(std::holds_alternative<stage::Making>(app->video_dialog->stage));
  EXPECT_EQ(app->status, "Making the video.");
  EXPECT_EQ(hand::load_choices(app->video_choices_file).choices.theme, ThemeName::Light)
      << "Make stores the choices";
  maker.wait_working();
  rig.clock.advance(30s);
  app->tick();
  EXPECT_EQ(std::get<stage::Making>(app->video_dialog->stage).percent, 15u);
  EXPECT_EQ(std::get<stage::Making>(app->video_dialog->stage).left, "2:50 left");

  // Closed while making: kept aside, and Make video brings the same box back.
  app->video_box(3);
  EXPECT_FALSE(app->video_dialog);
  app->make_video();
  ASSERT_TRUE(app->video_dialog);
  EXPECT_TRUE(std::holds_alternative<stage::Making>(app->video_dialog->stage));

  maker.end = FakeMaker::Done;
  for (int i = 0; i < 2000 && app->video; ++i) {
    app->tick();
    std::this_thread::sleep_for(1ms);
  }
  const auto* saved = std::get_if<stage::Saved>(&app->video_dialog->stage);
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(saved->text, app->status);
  app->video_box(4);
  EXPECT_EQ(rig.spawned.back(), saved->path.string());
  app->video_box(0);  // Make belongs to the first stage only
  EXPECT_FALSE(app->video);
  app->video_box(3);
  EXPECT_FALSE(app->video_dialog);
}

TEST_F(Videos, AFailureToStoreTheChoicesIsSaidOnce) {
  testing::write_file(rig.dir.file("blocker"), {1});
  app->video_choices_file = rig.dir.path() / "blocker" / "video.json";
  app->file.emplace();
  app->file->path = midi;
  app->status.clear();
  for (int i = 0; i < 2; ++i) {
    app->make_video();
    app->video_box(1);  // Cancel stores the choices
    EXPECT_FALSE(app->video_dialog);
  }
  const std::string said = "The video choices could not be stored: ";
  EXPECT_NE(app->status.find(said), std::string::npos) << app->status;
  EXPECT_EQ(app->status.find(said), app->status.rfind(said)) << app->status;
}

TEST_F(Videos, ADamagedChoicesFileOpensTheBoxWithDefaultsAndSaysWhy) {
  std::filesystem::create_directories(app->video_choices_file->parent_path());
  std::ofstream(*app->video_choices_file) << "{\"theme\": ";
  app->file.emplace();
  app->file->path = midi;
  app->make_video();
  ASSERT_TRUE(app->video_dialog);
  EXPECT_EQ(app->video_dialog->choices, hand::Choices{});
  EXPECT_NE(app->status.find(app->video_choices_file->string()), std::string::npos) << app->status;
}

}  // namespace
}  // namespace melvark
