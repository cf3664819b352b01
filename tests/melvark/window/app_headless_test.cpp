// The window application without a window: the real silent player and real engine builds, driven
// by ticks as the frame loop drives it.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "melvark-core/stream/sound_thread.h"
#include "melvark/desktop.h"
#include "melvark/window/app.h"
#include "melvark/live/diagnostics.h"
#include "melvark/window/settings.h"
#include "melvark/version.h"
#include "test_util.h"

namespace melvark {
namespace {

using namespace std::chrono_literals;

TEST(AppHeadless, FirstRunInSilentModeTicksAndWritesItsStartValues) {
  testing::TempDir dir;
  LiveArgs args;
  args.silent = true;
  args.osc_in = 0;
  args.settings = dir.path() / "Quorline" / "Corvane" / "settings.json";
  auto started = App::create(args);
  ASSERT_TRUE(started) << started.error();
  App& app = **started;
  EXPECT_EQ(app.preset_name, "String Section");
  EXPECT_EQ(app.output, OutputMode::Silent);
  EXPECT_EQ(app.player->device, "silent output");
  EXPECT_DOUBLE_EQ(app.delay, 0.02);
  EXPECT_DOUBLE_EQ(app.dynamics, 18);
  EXPECT_EQ(live::setting(*args.settings, "sliders"), "2");
  EXPECT_EQ(live::settings_object(*args.settings), (Json{{"sliders", "2"}, {"version", 1}}));

  // A slider change as the sliders make one: the edited slot is rebuilt 250 ms later.
  app.rebuild_at = app.now() + 250ms;
  for (int frame = 0; frame < 60; ++frame) {
    ++app.frames;
    app.tick();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(app.rebuild_at);
  EXPECT_TRUE(std::isfinite(app.meters[0]) && std::isfinite(app.meters[1]));
  EXPECT_EQ(app.player->clock->rate, 48000);
  EXPECT_GT(app.player->clock->frames.load(), 0u) << "the silent output keeps time";
  EXPECT_FALSE(app.quit);
  // The rebuilt engine arrives silently; nothing else was said.
  const auto give_up = SteadyClock::now() + 60s;
  while (!app.pending_builds.empty() && SteadyClock::now() < give_up) {
    app.tick();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(app.pending_builds.empty());
  EXPECT_EQ(app.status, "");
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs awk on `path` and gives its standard output.
std::string awk(const std::string& program, const std::string& path) {
  const std::string out = path + ".awk";
  const std::string command = "awk -F'\t' '" + program + "' '" + path + "' > '" + out + "'";
  if (std::system(command.c_str()) != 0) return "awk failed";
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The statistics log and the details report of a silent App, checked from outside: the log by
// awk, the report line by line against its layout.
TEST(AppHeadless, StatisticsLogAndDetailsReportFromTheRunningPlayer) {
  testing::TempDir dir;
  const std::string log_path = dir.file("stats.tsv");
  for (const char* name : {"MELVARK_TEST_NO_KEYS", "MELVARK_TEST_NO_REDRAW", "MELVARK_MEASURE"}) {
    ::unsetenv(name);
  }
  ::setenv("MELVARK_STATS_LOG", log_path.c_str(), 1);
  LiveArgs args;
  args.silent = true;
  args.osc_in = 0;
  args.settings = dir.path() / "settings.json";
  auto started = App::create(args);
  ::unsetenv("MELVARK_STATS_LOG");
  ASSERT_TRUE(started) << started.error();
  App& app = **started;
  EXPECT_TRUE(measuring()) << "a statistics log measures the parts";

  // The header is there before the first report.
  EXPECT_EQ(awk("{ print NR \": \" NF }", log_path), "1: 36\n");

  // The player reports about once a second of sound: two and a half seconds give two reports
  // (a sanitized build on a loaded machine may start its sound later: up to 15 s for the first).
  const auto start = SteadyClock::now();
  while (SteadyClock::now() < start + 2500ms ||
         (app.diag.history().empty() && SteadyClock::now() < start + 15s)) {
    ++app.frames;
    app.tick();
    std::this_thread::sleep_for(10ms);
  }
  const std::size_t rows = app.diag.history().size();
  ASSERT_GE(rows, 1u) << "no report reached the App";

  // Every line has 36 fields; the header names the first and last columns; the rows' playing
  // time grows; a measured run logs the parts' loads as numbers.
  EXPECT_EQ(awk("NF != 36 { print \"line \" NR \" has \" NF \" fields\" }", log_path), "");
  EXPECT_EQ(awk("END { print NR }", log_path), std::to_string(rows + 1) + "\n");
  EXPECT_EQ(awk("NR == 1 { print $1, $36 }", log_path), "time_s busiest_note_ring_ms\n");
  EXPECT_EQ(awk("NR > 1 && !($1 > last) { print \"time stands at line \" NR } NR > 1 { last = $1 }",
                log_path),
            "");
  EXPECT_EQ(awk("NR > 1 && $12 !~ /^[0-9]+\\.[0-9][0-9]$/ { print $12 }", log_path), "");
  EXPECT_NE(app.diag.history().back().find(" | window "), std::string::npos);
  EXPECT_EQ(app.diag.history().back().find("parts not measured"), std::string::npos);

  // The details report: the program, the system, how the sound is played, the links, the sound,
  // the counts, then the history under its heading.
  const std::vector<std::string> lines = lines_of(app.details());
  const std::vector<std::string> head = {
      "Standalone",
      "Output: Silent, silent output, 48000 Hz",
      "Delay: 20 ms, played at 20 ms (the sound device takes 10 ms at a go)",
      "MIDI in: none",
      "OSC: off",
      "Preset: String Section",
      "Layers on: 1 of 4",
  };
  ASSERT_GE(lines.size(), 2 + head.size() + 3 + rows);
  // The build id is there when the build was configured from a git checkout.
  EXPECT_EQ(lines[0], std::string("Corvane ") + kVersion);
  EXPECT_EQ(lines[1], desktop::system_version());
  for (std::size_t i = 0; i < head.size(); ++i) EXPECT_EQ(lines[2 + i], head[i]);
  std::size_t at = 2 + head.size();
  EXPECT_EQ(lines[at++].rfind("Dynamic range: 18 dB", 0), 0u) << lines[at - 1];
  EXPECT_EQ(lines[at++], fmt::format("Since start: {} dropouts, {} late notes",
                                     app.player->stats->underruns.load(),
                                     app.player->stats->late.load()));
  // A busy machine may have left the silent output short while nothing sounded: a quiet gap,
  // told on a line of its own.
  if (const uint64_t quiet = app.player->stats->quiet_gaps.load(); quiet > 0) {
    EXPECT_EQ(lines[at++].rfind(
                  fmt::format("Gaps in silence, with no sound to play (not dropouts): {}, ", quiet), 0),
              0u)
        << lines[at - 1];
  }
  EXPECT_EQ(lines[at++], fmt::format("The last {} seconds, second by second (the sound's time; "
                                     "each part's share of a core):",
                                     rows));
  ASSERT_EQ(lines.size(), at + rows);
  for (std::size_t i = 0; i < rows; ++i) EXPECT_EQ(lines[at + i], app.diag.history()[i]);

  // Unsaved changes mark the preset line.
  const double hardness = app.params.get("hardness");
  ASSERT_TRUE(app.params.set("hardness", hardness > 0.5 ? hardness - 0.1 : hardness + 0.1));
  EXPECT_NE(app.details().find("\nPreset: String Section *\n"), std::string::npos);
  set_measuring(false);
}

}  // namespace
}  // namespace melvark
