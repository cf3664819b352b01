// The window's Render to audio on a silent App: the refusals, a render taken by the tick into the
// status line and the Render-to-audio box, a stop that writes nothing, and the window closing
// mid-render (and mid part render) leaving no file.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app_fakes.h"
#include "melvark/window/audio_render.h"
#include "melvark/live/osc_peer.h"

namespace melvark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using osc::Arg;

// Every entry under a folder, part files included.
std::vector<std::string> entries_under(const fs::path& folder) {
  // A folder that does not exist ends the walk at once and gives an empty list, so an empty result
  // means no files whether or not the folder was made. Sorting is needed because directory order
  // is unspecified.
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out.push_back(fs::relative(it->path(), folder).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The test shares the builder with the App, so it can hold back or slow the builds while a render
// runs. app is declared last and is therefore destroyed before the builder and the rig.
struct Renders : ::testing::Test {
  testing::AppRig rig;
  std::shared_ptr<testing::GatedBuilder> builder = std::make_shared<testing::GatedBuilder>();
  std::unique_ptr<App> app;
  std::string midi;

  void SetUp() override {
    Result<std::unique_ptr<App>> made = rig.start_listening(builder);
    ASSERT_TRUE(made) << made.error();
    app = std::move(made).value();
    // The accent, comma, dot and spaces are there for the output name, which is derived from this
    // one.
    midi = rig.dir.file("Évora, Op. 2.mid");
    testing::write_file(midi, testing::one_note_file(0.5));
  }

  // Ticks until the render's result has been taken.
  void finish_render() {
    // The result is only taken inside tick, so waiting without ticking would never end. The limit
    // turns a stuck render into a failure. The assertion leaves only this helper, and the calling
    // test goes on.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (app->rendering && std::chrono::steady_clock::now() < end) {
      app->tick();
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(app->rendering) << "the render did not end";
  }
};

TEST_F(Renders, RefusedWithoutAFileOrWithEverySlotMuted) {
  app->render_file();
  EXPECT_EQ(app->status, "Open a MIDI file first. Render to audio then writes it as audio with the sound as it is.");
  app->load_file(midi, false);
  ASSERT_TRUE(app->file) << app->status;
  app->slot_mute[0] = true;
  app->render_file();
  EXPECT_EQ(app->status, "Nothing is heard: every layer is muted, so there's nothing to render.");
  EXPECT_FALSE(app->rendering);
  // A refusal must come before the recordings folder is created.
  EXPECT_FALSE(fs::exists(app->recordings));
}

TEST_F(Renders, ARenderIsTakenIntoTheStatusLineAndTheBox) {
  app->load_file(midi, false);
  ASSERT_TRUE(app->file) << app->status;
  app->preset_name = "Grand, bright";
  app->render_file();
  EXPECT_EQ(app->status, "Rendering the file to audio. Press Render again to stop it.");
  ASSERT_TRUE(app->rendering);
  finish_render();
  // Commas and dots are dropped and spaces become underscores: "Évora, Op. 2" and "Grand, bright"
  // give Évora_Op_2_Grand_bright, followed by a number.
  const fs::path written = app->recordings / "Évora_Op_2_Grand_bright_001.flac";
  EXPECT_TRUE(app->status.starts_with("Rendered Évora_Op_2_Grand_bright_001.flac in the recordings folder (0:0"))
      << app->status;
  const RenderBox* box = app->dialog ? std::get_if<RenderBox>(&*app->dialog) : nullptr;
  ASSERT_TRUE(box);
  EXPECT_EQ(box->message, app->status);
  EXPECT_EQ(box->path, written);
  // The exact list also shows that no part file was left beside the finished one.
  EXPECT_EQ(entries_under(app->recordings), std::vector<std::string>{written.filename().string()});
}

TEST_F(Renders, RenderAgainStopsItAndNothingIsWritten) {
  app->load_file(midi, false);
  ASSERT_TRUE(app->file) << app->status;
  // The gate is shut before the render starts, and wait_asked returns once a build has been asked
  // for. The stop therefore arrives while the render is held, not before it began or after it
  // ended.
  builder->shut();
  app->render_file();
  builder->wait_asked();
  app->render_file();
  EXPECT_EQ(app->status, "Stopping the render.");
  // A third press while stopping neither starts a new render nor takes back the stop.
  app->render_file();
  EXPECT_EQ(app->status, "Stopping the render.");
  // Opened before waiting, since the held render could not end otherwise.
  builder->open();
  finish_render();
  EXPECT_EQ(app->status, "The render was stopped. Nothing was written.");
  EXPECT_FALSE(app->dialog);
  EXPECT_FALSE(fs::exists(app->recordings));

  // The next Render starts afresh.
  app->render_file();
  EXPECT_TRUE(app->rendering);
  finish_render();
  EXPECT_TRUE(app->status.starts_with("Rendered ")) << app->status;
}

TEST_F(Renders, ClosingTheWindowMidRenderLeavesNoFile) {
  // A far longer note than the one from SetUp, together with the slow builder, keeps the render
  // running when the window closes.
  testing::write_file(midi, testing::one_note_file(600));
  app->load_file(midi, false);
  ASSERT_TRUE(app->file) << app->status;
  builder->slow = true;
  app->render_file();
  ASSERT_TRUE(app->rendering);
  // Progress and the folder path are copied out because both are read after the App is gone.
  const auto progress = app->rendering->progress;
  while (progress->load() == 0) std::this_thread::sleep_for(1ms);
  const fs::path recordings = app->recordings;
  app.reset();
  EXPECT_LT(progress->load(), 1000u);
  EXPECT_TRUE(entries_under(recordings).empty());
}

TEST_F(Renders, ClosingTheWindowMidPartRenderLeavesNoFile) {
  ASSERT_TRUE(app->osc);
  testing::write_file(midi, testing::one_note_file(600));
  builder->slow = true;
  const std::string out = rig.dir.file("part.wav");
  testing::OscPeer peer;
  // A part render is asked for over OSC, so it only begins once a tick has handled the message.
  // That is why the loop below ticks until the busy flag is set.
  peer.send(app->osc->port(), "/mk/render", {Arg::text(midi), Arg::text(out), Arg::integer(3)});
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!app->part_render_busy->load() && std::chrono::steady_clock::now() < end) {
    app->tick();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(app->part_render_busy->load());
  // Gives the part render time to get under way before the window closes.
  std::this_thread::sleep_for(50ms);
  app.reset();
  for (const std::string& name : entries_under(rig.dir.path())) {
    // Looks for the name anywhere in the entry, so a part file with something added to its name is
    // caught too.
    EXPECT_EQ(name.find("part.wav"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace melvark
