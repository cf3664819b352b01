// The window application's diagnostics: the once-a-second line built from the live player's
// report, the statistics log that gets the same figures as 36 tab-separated columns, and the
// details report a user pastes into a fault report. Nothing here is shown on the screen.
//
// Call flow, on the window thread:
//   start_stats_log(path)             at start-up, when a statistics log is named: its header
//   Diagnostics diag(log, now, cpu)   the marks the first step measures from
//   every frame:
//     report = take_report(stats)     one lock and one check; none most of the time
//     diag.step(*report, ...)         when one waited: the line into the history, the log row
//   details_report(input, history)    on "Copy details"
//
// The text functions are pure, so they are tested on fixed records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "melvark/live/device.h"
#include "melvark/live/player_state.h"

namespace melvark {

// ---- The per-second step ------------------------------------------------------------------------

// Four minutes of per-second lines are kept for the details report.
inline constexpr std::size_t kHistoryLines = 240;
inline constexpr std::size_t kStatsLogColumns = 36;

// What one step works from: the player's report and what was read beside it.
struct DiagInput {
  Second report;
  uint64_t frames_played = 0;            // since the player started
  uint64_t dropouts = 0;                 // since the player started
  uint64_t late_notes = 0;               // since the player started
  std::vector<uint64_t> dropout_frames;  // dropout positions taken in this step
  double rate = 48000;                   // Hz
  double elapsed_s = 0;                  // since the previous step; taken as at least 0.001
  uint64_t window_frames = 0;            // window drawings since the previous step
  double cpu_s = 0;                      // processor seconds the process used since then
  unsigned slots_on = 0;
};

// The 36 column names joined by TAB, without the line end.
std::string stats_log_header();
// The 36 fields of one report joined by TAB, without the line end.
std::string stats_log_row(const DiagInput& in);
// The line kept in the history for one report.
std::string history_line(const DiagInput& in);
// Appends `line`, dropping the oldest lines beyond kHistoryLines.
void push_history(std::deque<std::string>& history, std::string line);

// Writes the header line to `path`, replacing the file, when it is missing or empty. Failures
// are ignored: a log that cannot be written must not stop the application.
void start_stats_log(const std::filesystem::path& path);
// Opens `path` for appending (creating it), writes `row` and "\n", closes it. A row that cannot
// be written is lost without a word.
void append_stats_log(const std::filesystem::path& path, std::string_view row);

// The waiting report, leaving the slot empty; none when there is none.
std::optional<Second> take_report(Stats& stats);
// The dropout positions recorded since the last call, leaving the list empty.
std::vector<uint64_t> take_dropout_frames(Stats& stats);

// The diagnostics fields of the window application: the log, the history and the marks of the
// previous step that the next one measures from.
class Diagnostics {
 public:
  // `now` and `cpu_s` (the process's processor seconds, 0 when unknown) are the start-up marks.
  Diagnostics(std::optional<std::filesystem::path> stats_log, SteadyTime now, double cpu_s);

  // One step for a report taken from `stats`: takes the dropout positions, reads the counters,
  // pushes the line and appends the log row. `window_frames` is the window's frame counter,
  // `cpu_s` the process's processor seconds now (0 when unknown).
  void step(const Second& report, Stats& stats, const Clock& clock, uint64_t window_frames,
            unsigned slots_on, SteadyTime now, double cpu_s);

  const std::deque<std::string>& history() const { return history_; }
  const std::optional<std::filesystem::path>& stats_log() const { return stats_log_; }

 private:
  std::optional<std::filesystem::path> stats_log_;
  std::deque<std::string> history_;
  SteadyTime at_;
  double cpu_at_ = 0;
  uint64_t frames_at_ = 0;
};

// ---- The details report -------------------------------------------------------------------------

// What the details report tells, read from the application and its player.
struct DetailsInput {
  std::string system;  // one line naming the operating system and its kernel
  OutputMode output = OutputMode::Shared;
  double delay_s = 0;  // the delay asked for
  std::optional<std::string> host_name;
  std::string device;                           // the output device's name
  uint64_t lead_frames = 0;                     // the delay the player really plays at
  std::optional<uint64_t> device_block_frames;  // once measured
  // A device that keeps a queue of its own beyond the delay: what it keeps now and the least
  // it keeps, in frames, and the dropouts that made it keep more.
  uint64_t device_queue_frames = 0;
  uint64_t device_queue_target_frames = 0;
  uint64_t device_queue_grown_by = 0;
  double rate = 48000;                          // Hz
  std::optional<std::string> midi_input;        // the open MIDI input's port name
  std::optional<uint16_t> osc_port;             // the running OSC link's port
  // Its messages carried out, ignored, dropped (their queue full or the player gone) and the
  // requests from other users' programs, dropped unanswered.
  std::optional<std::array<uint64_t, 4>> osc_counts;
  std::string preset_name;
  bool unsaved = false;
  unsigned slots_on = 0;
  std::string dynamics_said;               // the dynamic range as the screen shows it
  uint64_t dropouts = 0;                   // since the player started
  uint64_t late_notes = 0;                 // since the player started
  uint64_t refused = 0;                    // events with no room to wait for their time
  uint64_t quiet_gaps = 0;                 // gaps in silence, not dropouts
  double quiet_gap_s = 0;                  // their total length
  uint64_t dropout_base = 0;               // the count at which the shown count was set back to 0
  std::vector<std::string> test_switches;  // names of the test switches that are on
};

// Follows the device output through the player's statistics, for the console tool's and the
// window's messages: `step` tells once when the output was lost (its keeper found the stream
// broken or stalled) and once when it plays again, also for a loss shorter than a step. The
// keeper writes the state; the watch only reads it, on the owner's thread.
class OutputWatch {
 public:
  enum class Change { None, Lost, Back, LostAndBack };
  Change step(Stats& stats, SteadyTime now);
  // Seconds the output was away, for Back and LostAndBack.
  double away_s() const { return away_s_; }
  bool away() const { return away_; }

 private:
  const Stats* watched_ = nullptr;  // a new player's statistics start the watch afresh
  bool away_ = false;
  uint64_t losses_ = 0;
  SteadyTime since_{};
  double away_s_ = 0;
};

// The window's status line when the output was lost or came back; empty for no change.
std::string output_status_text(OutputWatch::Change change, const std::string& problem);

// The window's status line when OSC messages were dropped.
std::string osc_dropped_text(uint64_t messages, uint64_t ignored, uint64_t dropped);

// The report's lines joined by "\n", with no line end after the last.
std::string details_report(const DetailsInput& in, const std::deque<std::string>& history);

// Reads one environment variable: its value, or none when it is not set.
using EnvReader = std::function<std::optional<std::string>(std::string_view)>;
// The names of the test switches set to exactly "1", in the report's order.
std::vector<std::string> test_switches_on(const EnvReader& env);
// The same from the process's environment.
std::vector<std::string> test_switches_on();

}  // namespace melvark
