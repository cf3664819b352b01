/*
 * Turns the player's once-a-second report into text: a line for the history, a tab-separated row
 * for the log, and a longer report that ends with the history. The caller takes a waiting report
 * with `take_report` and hands it to `Diagnostics::step`, which reads the counters, subtracts the
 * marks of the step before and gives one `DiagInput` to both the line and the row. Both go through
 * the stage table by index, so its order binds them. Separately, `OutputWatch` compares the
 * output's state and loss count with what it saw last, to tell when the output goes or comes back.
 */
#include "melvark/live/diagnostics.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <system_error>
#include <utility>

#include "melvark-core/platform/env.h"
#include "melvark/version.h"

namespace melvark {

namespace {

// The rendering stages in report order: the name the line shows and the time in a `Parts`.
struct Stage {
  std::string_view name;
  uint64_t Parts::*ns;
};
// The order is relied on by index: `stats_log_row` writes 0 to 5, then the limiter, then 6 and 7,
// and `kHelpers` points at entry 7. Moving or inserting a stage means changing those ranges and
// `kColumns` with it.
constexpr std::array<Stage, 11> kStages{{
    {"strings", &Parts::voices_ns},
    {"sympathetic", &Parts::resonance_ns},
    {"body", &Parts::body_ns},
    {"mics", &Parts::mics_ns},
    {"eq", &Parts::eq_ns},
    {"room", &Parts::room_ns},
    {"note starts", &Parts::note_starts_ns},
    {"helpers", &Parts::helpers_ns},
    {"starts: waiting", &Parts::note_wait_ns},
    {"starts: worked out here", &Parts::note_here_ns},
    {"starts: ringing strings", &Parts::note_ring_ns},
}};
// The busiest piece's helper time is neither shown nor logged.
constexpr std::size_t kHelpers = 7;

// A part that may still be ringing; `tails_of` names it when its count is not 0.
struct Tail {
  std::string_view name;
  uint64_t Parts::*count;
};
constexpr std::array<Tail, 3> kTails{{
    {"body", &Parts::body_tail},
    {"mics", &Parts::mic_tail},
    {"room", &Parts::rooms_ringing},
}};

// Each name stands at the position where `stats_log_row` pushes its field. Nothing checks that the
// two orders agree, so a column has to be added or moved in both places.
constexpr std::array<std::string_view, kStatsLogColumns> kColumns{
    "time_s",
    "load_pct",
    "busiest_piece_pct",
    "voices",
    "dropouts",
    "underrun_at_ms",
    "late_notes",
    "limiter_db",
    "retired_engines",
    "window_fps",
    "process_cpu_pct",
    "voices_load",
    "resonance_load",
    "body_load",
    "mics_load",
    "eq_load",
    "room_load",
    "limiter_load",
    "note_starts_load",
    "helpers_load",
    "partials",
    "resonance_partials",
    "tails",
    "busiest_frames",
    "busiest_segments",
    "busiest_note_starts",
    "busiest_voices_ms",
    "busiest_resonance_ms",
    "busiest_body_ms",
    "busiest_mics_ms",
    "busiest_eq_ms",
    "busiest_room_ms",
    "busiest_note_starts_ms",
    "busiest_note_wait_ms",
    "busiest_note_here_ms",
    "busiest_note_ring_ms",
};
// An array given too few names fills the rest with empty ones, so looking at the last is enough to
// catch a gap. Too many names do not compile.
static_assert(!kColumns.back().empty(), "a column name is missing");

// Nanoseconds of work as a percentage of one core over the period.
double core_pct(uint64_t ns, double period_s) {
  // The floor on the period keeps a report of zero length from dividing by zero. For example,
  // 20,000,000 ns of work over 1 s is 2 percent.
  return static_cast<double>(ns) * 1e-9 / std::max(period_s, 1e-9) * 100.0;
}

double ms_of(uint64_t ns) { return static_cast<double>(ns) * 1e-6; }

// With the body and the room ringing and "," as the separator this gives "body,room". The word
// "none" keeps the log's column from being empty.
std::string tails_of(const Parts& parts, std::string_view separator) {
  std::string out;
  for (const Tail& t : kTails) {
    if (parts.*t.count == 0) continue;
    if (!out.empty()) out += separator;
    out += t.name;
  }
  return out.empty() ? std::string("none") : out;
}

// The figures the line and the row share.
struct Figures {
  double time_s;
  double elapsed_s;
  double window_fps;
  double cpu_pct;
  std::vector<double> dropout_ms;
};

Figures figures_of(const DiagInput& in) {
  Figures f;
  f.time_s = static_cast<double>(in.frames_played) / in.rate;
  // At least 1 ms, so that the two divisions below stay finite when two steps fall on the same
  // moment.
  f.elapsed_s = std::max(in.elapsed_s, 0.001);
  f.window_fps = static_cast<double>(in.window_frames) / f.elapsed_s;
  // Processor time adds up over all threads, so this can pass 100: 1.5 s used in 1 s is 150
  // percent of a core.
  f.cpu_pct = in.cpu_s / f.elapsed_s * 100.0;
  f.dropout_ms.reserve(in.dropout_frames.size());
  for (uint64_t frame : in.dropout_frames)
    f.dropout_ms.push_back(static_cast<double>(frame) / in.rate * 1000.0);
  return f;
}

// Engines still ringing out: those beyond the slots that are on (one at least).
uint64_t retired_engines(uint64_t engines, unsigned slots_on) {
  // The comparison below comes before the subtraction because the counts are unsigned and would
  // wrap. 3 engines with 2 slots on give 1; 1 engine with no slot on gives 0, as one is always
  // counted live.
  const uint64_t live = std::max(1u, slots_on);
  return engines > live ? engines - live : 0;
}

std::string report_text(const Second& r) {
  const Parts& p = r.parts;
  std::string out = fmt::format(
      "load {:.1f}%, busiest piece {:.0f}% of its time, limiting {:.1f} dB | ",
      static_cast<double>(r.load_permille) / 10.0, r.busiest_load * 100.0, r.max_reduction);
  // Without measuring, the stage times and counts are left out of the line. `stats_log_row` has no
  // such branch: its rows need the same number of fields every time.
  if (!r.measuring) return out + "parts not measured";

  for (std::size_t i = 0; i < kStages.size(); ++i) {
    if (i > 0) out += ", ";
    fmt::format_to(std::back_inserter(out), "{} {:.2f}", kStages[i].name,
                   core_pct(p.*kStages[i].ns, r.seconds));
  }
  fmt::format_to(std::back_inserter(out),
                 ", limiter {:.2f} (% of a core) | voices {}, partials {}, sympathetic {}, "
                 "engines {}, notes started {} ({} not ready ahead) | tails: {}",
                 core_pct(r.gain_ns, r.seconds), p.voices, p.partials, p.resonance_partials,
                 r.most_engines, p.note_starts, p.not_ready, tails_of(p, ", "));

  // With 0 frames there is no busiest piece to describe, and the line ends with the tails.
  if (r.busiest_frames != 0) {
    const Parts& b = r.busiest_parts;
    fmt::format_to(std::back_inserter(out),
                   " | busiest piece ({} frames): {} segments, {} note starts, {} voices, "
                   "{} partials, {} sympathetic; ",
                   r.busiest_frames, b.segments, b.note_starts, b.voices, b.partials,
                   b.resonance_partials);
    // A flag rather than a test of the index, so the commas stay right wherever the skipped stage
    // stands in the table.
    bool first = true;
    for (std::size_t i = 0; i < kStages.size(); ++i) {
      if (i == kHelpers) continue;
      if (!first) out += ", ";
      first = false;
      fmt::format_to(std::back_inserter(out), "{} {:.2f}", kStages[i].name,
                     ms_of(b.*kStages[i].ns));
    }
    out += " (ms)";
  }
  return out;
}

}  // namespace

std::string stats_log_header() {
  std::string out;
  for (std::string_view name : kColumns) {
    if (!out.empty()) out += '\t';
    out += name;
  }
  return out;
}

std::string stats_log_row(const DiagInput& in) {
  const Second& r = in.report;
  const Parts& p = r.parts;
  const Parts& b = r.busiest_parts;
  const Figures f = figures_of(in);

  // Several positions share one column, so they are joined by ";" and not by the TAB that parts
  // the fields. Without dropouts the field is empty but still pushed, which keeps the later
  // columns in place.
  std::string underruns;
  for (double ms : f.dropout_ms) {
    if (!underruns.empty()) underruns += ';';
    fmt::format_to(std::back_inserter(underruns), "{:.1f}", ms);
  }

  std::vector<std::string> fields;
  fields.reserve(kStatsLogColumns);
  fields.push_back(fmt::format("{:.3f}", f.time_s));
  fields.push_back(fmt::format("{:.1f}", static_cast<double>(r.load_permille) / 10.0));
  fields.push_back(fmt::format("{:.1f}", r.busiest_load * 100.0));
  fields.push_back(fmt::format("{}", p.voices));
  fields.push_back(fmt::format("{}", in.dropouts));
  fields.push_back(std::move(underruns));
  fields.push_back(fmt::format("{}", in.late_notes));
  fields.push_back(fmt::format("{:.1f}", r.max_reduction));
  fields.push_back(fmt::format("{}", retired_engines(r.most_engines, in.slots_on)));
  fields.push_back(fmt::format("{:.0f}", f.window_fps));
  fields.push_back(fmt::format("{:.1f}", f.cpu_pct));
  // strings .. room, then the limiter, then note starts and helpers
  for (std::size_t i = 0; i < 6; ++i)
    fields.push_back(fmt::format("{:.2f}", core_pct(p.*kStages[i].ns, r.seconds)));
  // The limiter's time is kept in the report itself and not in `Parts`, so it has no entry in
  // `kStages` and splits the loop in two.
  fields.push_back(fmt::format("{:.2f}", core_pct(r.gain_ns, r.seconds)));
  for (std::size_t i = 6; i < 8; ++i)
    fields.push_back(fmt::format("{:.2f}", core_pct(p.*kStages[i].ns, r.seconds)));
  fields.push_back(fmt::format("{}", p.partials));
  fields.push_back(fmt::format("{}", p.resonance_partials));
  fields.push_back(tails_of(p, ","));
  fields.push_back(fmt::format("{}", r.busiest_frames));
  fields.push_back(fmt::format("{}", b.segments));
  fields.push_back(fmt::format("{}", b.note_starts));
  // Ten of the eleven stages are written here, and they fill the last ten of the 36 columns.
  for (std::size_t i = 0; i < kStages.size(); ++i) {
    if (i == kHelpers) continue;
    fields.push_back(fmt::format("{:.3f}", ms_of(b.*kStages[i].ns)));
  }

  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += '\t';
    out += fields[i];
  }
  return out;
}

// The dropout part is added only when there were dropouts. At 48000 Hz, positions 72000 and 96000
// end the line with " | dropouts at 1500, 2000 ms".
std::string history_line(const DiagInput& in) {
  const Figures f = figures_of(in);
  std::string dropouts;
  if (!f.dropout_ms.empty()) {
    dropouts = " | dropouts at ";
    for (std::size_t i = 0; i < f.dropout_ms.size(); ++i) {
      if (i > 0) dropouts += ", ";
      fmt::format_to(std::back_inserter(dropouts), "{:.0f}", f.dropout_ms[i]);
    }
    dropouts += " ms";
  }
  return fmt::format("{:7.1f} s  {} | window {:.0f} drawings a second, Corvane {:.1f}% of a core{}",
                     f.time_s, report_text(in.report), f.window_fps, f.cpu_pct, dropouts);
}

void push_history(std::deque<std::string>& history, std::string line) {
  history.push_back(std::move(line));
  while (history.size() > kHistoryLines) history.pop_front();
}

void start_stats_log(const std::filesystem::path& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  // A missing file sets `error` and an empty one has size 0; both go on to get the header. A file
  // with content is left alone, so a new run adds its rows below the old ones.
  if (!error && size > 0) return;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << stats_log_header() << '\n';
}

void append_stats_log(const std::filesystem::path& path, std::string_view row) {
  // The file is opened and closed for each row, so a row is handed to the system at once and does
  // not wait in a buffer for the next. Binary mode keeps the line end a single "\n" on every
  // platform.
  std::ofstream out(path, std::ios::binary | std::ios::app);
  if (!out) return;
  out << row << '\n';
}

std::optional<Second> take_report(Stats& stats) {
  // Taking the report and emptying the slot happen under one lock, so a report stored by another
  // thread that holds it cannot be cleared unread between the two.
  std::lock_guard lock(stats.second_lock);
  return std::exchange(stats.second, std::nullopt);
}

// Copying and clearing share one lock, so a position added under that lock is handed out once and
// not lost between the two steps.
std::vector<uint64_t> take_dropout_frames(Stats& stats) {
  std::vector<uint64_t> taken;
  std::lock_guard lock(stats.dropouts_lock);
  // The list keeps its reserved room: the device callback appends into it without allocating.
  taken.assign(stats.dropouts.begin(), stats.dropouts.end());
  stats.dropouts.clear();
  return taken;
}

// `frames_at_` starts at 0, so the first step counts the window's drawings from the counter's
// beginning.
Diagnostics::Diagnostics(std::optional<std::filesystem::path> stats_log, SteadyTime now,
                         double cpu_s)
    : stats_log_(std::move(stats_log)), at_(now), cpu_at_(cpu_s) {}

void Diagnostics::step(const Second& report, Stats& stats, const Clock& clock,
                       uint64_t window_frames, unsigned slots_on, SteadyTime now, double cpu_s) {
  DiagInput in;
  in.report = report;
  // A host-driven player has no device callbacks to count; its clock counts what it rendered.
  in.frames_played = clock.host ? clock.frames.load(std::memory_order_relaxed)
                                : stats.frames.load(std::memory_order_relaxed);
  in.dropouts = stats.underruns.load(std::memory_order_relaxed);
  in.late_notes = stats.late.load(std::memory_order_relaxed);
  // This empties the list, so it is done once here and the result serves both the line and the
  // row.
  in.dropout_frames = take_dropout_frames(stats);
  in.rate = clock.rate;
  in.elapsed_s = now > at_ ? std::chrono::duration<double>(now - at_).count() : 0.0;
  // Unsigned, so the window's counter must not run backwards between steps: a smaller value would
  // wrap to a huge count.
  in.window_frames = window_frames - frames_at_;
  in.cpu_s = cpu_s - cpu_at_;
  in.slots_on = slots_on;

  std::string line = history_line(in);
  // The marks move only after the differences are in `in`. If the counter goes from 1000 to 1060
  // in one second, this step shows 60 drawings a second and the next one measures from 1060.
  at_ = now;
  cpu_at_ = cpu_s;
  frames_at_ = window_frames;
  if (stats_log_) append_stats_log(*stats_log_, stats_log_row(in));
  push_history(history_, std::move(line));
}

// ---- The details report -------------------------------------------------------------------------

namespace {

std::string_view mode_name(OutputMode mode) {
  switch (mode) {
    case OutputMode::Shared:
      return "Shared";
    case OutputMode::Exclusive:
      return "Exclusive";
    case OutputMode::Silent:
      return "Silent";
    case OutputMode::Host:
      return "Host";
  }
  // Reached only by a value outside the four named modes.
  return "Shared";
}

double frames_ms(uint64_t frames, double rate) {
  return static_cast<double>(frames) / rate * 1000.0;
}

}  // namespace

OutputWatch::Change OutputWatch::step(Stats& stats, SteadyTime now) {
  // Any state other than Playing counts as away.
  const bool away = stats.output.load(std::memory_order_relaxed) != static_cast<uint8_t>(OutputState::Playing);
  const uint64_t losses = stats.output_losses.load(std::memory_order_relaxed);
  // Another player's statistics are told by their address. Its loss count becomes the new base, so
  // earlier losses are not announced, but an output that is away right now is still reported as
  // Lost below.
  if (&stats != watched_) {
    watched_ = &stats;
    away_ = false;
    losses_ = losses;
  }
  // Compared before `losses_` is updated. The update happens at every step, so further losses
  // while the output is away are used up and do not show as LostAndBack after its return.
  const bool lost_again = losses != losses_;
  losses_ = losses;
  if (away && !away_) {
    away_ = true;
    since_ = now;
    return Change::Lost;
  }
  if (!away && away_) {
    away_ = false;
    away_s_ = std::chrono::duration<double>(now - since_).count();
    return Change::Back;
  }
  // The output plays at both steps but the count has moved, so the loss fell between them. Its
  // length was not seen and is given as 0.
  if (!away && lost_again) {
    away_s_ = 0;
    return Change::LostAndBack;
  }
  return Change::None;
}

std::string output_status_text(OutputWatch::Change change, const std::string& problem) {
  switch (change) {
    case OutputWatch::Change::None: return "";
    case OutputWatch::Change::Lost:
      return fmt::format("The sound output was lost ({}). Corvane tries it again every half second.",
                         problem.empty() ? "the device went away" : problem);
    case OutputWatch::Change::Back: return "The sound output is back.";
    case OutputWatch::Change::LostAndBack: return "The sound output was lost for a moment and is back.";
  }
  return "";
}

std::string osc_dropped_text(uint64_t messages, uint64_t ignored, uint64_t dropped) {
  return fmt::format("OSC messages {} (ignored {}, dropped {}): they came faster than they could be taken.",
                     messages, ignored, dropped);
}

// Gathers the lines first and joins them at the end, so each part can be left out without minding
// the line ends. Details of the device, MIDI and OSC appear only outside Host mode.
std::string details_report(const DetailsInput& in, const std::deque<std::string>& history) {
  std::vector<std::string> lines;
  lines.emplace_back(std::string("Corvane ") + kVersion);
  for (std::string& warning : older_library_warnings()) lines.push_back(std::move(warning));
  lines.push_back(in.system);
  if (in.output != OutputMode::Host) {
    lines.emplace_back("Standalone");
    lines.push_back(
        fmt::format("Output: {}, {}, {:.0f} Hz", mode_name(in.output), in.device, in.rate));
    if (in.device_block_frames) {
      lines.push_back(fmt::format(
          "Delay: {:.0f} ms, played at {:.0f} ms (the sound device takes {:.0f} ms at a go)",
          in.delay_s * 1000.0, frames_ms(in.lead_frames, in.rate),
          frames_ms(*in.device_block_frames, in.rate)));
    } else {
      lines.push_back(fmt::format("Delay: {:.0f} ms", in.delay_s * 1000.0));
    }
    if (in.device_queue_frames != 0) {
      const double queued_ms = frames_ms(in.device_queue_frames, in.rate);
      std::string grown;
      // Both conditions are needed: the first keeps the difference below from being negative, the
      // second gives the text a cause to name. At 48000 Hz a queue of 960 frames over a target of
      // 480 after one dropout reads ", 10 ms more than its least after 1 dropout".
      if (in.device_queue_frames > in.device_queue_target_frames && in.device_queue_grown_by != 0) {
        grown = fmt::format(", {:.0f} ms more than its least after {} dropout{}",
                            queued_ms - frames_ms(in.device_queue_target_frames, in.rate),
                            in.device_queue_grown_by, in.device_queue_grown_by == 1 ? "" : "s");
      }
      // The latency is the lead actually played at plus the queue, not the delay asked for: 1440
      // and 960 frames at 48000 Hz make 30 + 20 = 50 ms.
      lines.push_back(fmt::format(
          "Latency: {:.0f} ms from an event to its sound (the delay, and {:.0f} ms queued in the "
          "sound device{})",
          frames_ms(in.lead_frames, in.rate) + queued_ms, queued_ms, grown));
    }
    lines.push_back(fmt::format("MIDI in: {}", in.midi_input ? *in.midi_input : "none"));
    if (!in.osc_port) {
      lines.emplace_back("OSC: off");
    } else if (in.osc_counts) {
      // The names follow the order of the array: carried out, ignored, dropped, other users. The
      // last is shown only when it is not 0.
      const auto& [messages, ignored, dropped, others] = *in.osc_counts;
      lines.push_back(fmt::format("OSC: port {}, messages {} (ignored {}, dropped {}{})", *in.osc_port,
                                  messages, ignored, dropped,
                                  others ? fmt::format(", other users {}", others) : std::string()));
    } else {
      lines.push_back(fmt::format("OSC: port {}", *in.osc_port));
    }
  } else if (in.host_name) {
    lines.push_back(fmt::format("Plugin (VST3) in {}", *in.host_name));
  } else {
    lines.push_back(
        fmt::format("Plugin (VST3) in a host that did not give its name, {:.0f} Hz", in.rate));
  }
  lines.push_back(fmt::format("Preset: {}{}", in.preset_name, in.unsaved ? " *" : ""));
  lines.push_back(fmt::format("Layers on: {} of 4", in.slots_on));
  lines.push_back(fmt::format("Dynamic range: {}", in.dynamics_said));
  lines.push_back(
      fmt::format("Since start: {} dropouts, {} late notes", in.dropouts, in.late_notes));
  if (in.quiet_gaps != 0) {
    lines.push_back(fmt::format("Gaps in silence, with no sound to play (not dropouts): {}, {:.1f} s in all",
                                in.quiet_gaps, in.quiet_gap_s));
  }
  if (in.refused != 0) {
    lines.push_back(fmt::format("Events refused, with no room to wait for their time: {}", in.refused));
  }
  // The total above is never reset; this line gives what came after the base. 12 dropouts with a
  // base of 10 show 2, and a base above the total shows 0 instead of wrapping.
  if (in.dropout_base != 0) {
    lines.push_back(fmt::format("Since the count was set back to 0: {} dropouts",
                                in.dropouts > in.dropout_base ? in.dropouts - in.dropout_base : 0));
  }
  if (!in.test_switches.empty())
    lines.push_back(fmt::format("Test switches on: {}", fmt::join(in.test_switches, ", ")));
  // One history line is taken as one second, so the heading uses the number of lines.
  if (!history.empty()) {
    lines.push_back(fmt::format(
        "The last {} seconds, second by second (the sound's time; each part's share of a core):",
        history.size()));
    lines.insert(lines.end(), history.begin(), history.end());
  }

  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::vector<std::string> test_switches_on(const EnvReader& env) {
  std::vector<std::string> on;
  for (std::string_view name : {"MELVARK_TEST_NO_KEYS", "MELVARK_TEST_NO_REDRAW"}) {
    const std::optional<std::string> value = env(name);
    if (value && *value == "1") on.emplace_back(name);
  }
  return on;
}

std::vector<std::string> test_switches_on() {
  // Passing a reader picks the overload with a parameter, so this does not call itself.
  return test_switches_on([](std::string_view name) { return platform::env(name); });
}

}  // namespace melvark
