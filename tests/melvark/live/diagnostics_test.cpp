/*
 * Checks the text that the live diagnostics produce: the tab-separated statistics log, the
 * one-line history of each second, and the details report. Two builders, sample_input and
 * sample_details, give a complete input; table tests change a few fields of a fresh copy and
 * compare the whole text or one column. The later log tests drive Diagnostics::step with made-up
 * times, running totals and a Stats object, so rates can be worked out by hand without waiting.
 * Tests that write files use the LogFolder fixture, which gives them a folder of their own.
 */
#include "melvark/live/diagnostics.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "melvark/version.h"

namespace melvark {
namespace {

// Unlike plain getline splitting, this keeps an empty last field, so columns can be counted
// exactly. An empty text gives no fields at all, not one empty field.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(text);
  while (std::getline(in, field, separator)) out.push_back(field);
  // getline stops without reporting the empty field after a final separator: "a\t" would give one
  // field where a reader of columns expects two.
  if (!text.empty() && text.back() == separator) out.emplace_back();
  return out;
}

// A measured report in which every figure differs, so a column or a stage read from the wrong
// place shows. Period 1 s, so a "% of a core" figure is nanoseconds ÷ 1e7.
DiagInput sample_input() {
  // The figures at the ends of the lines below are what the log prints after rounding. For
  // example, 123'456'789 ns of a 1 s period is 12.3457 % and is printed as 12.35. Changing an
  // input here means changing the expected texts of several tests.
  DiagInput in;
  Second& r = in.report;
  r.parts.voices_ns = 12'345'678;       // 1.23 %
  r.parts.resonance_ns = 4'000'000;     // 0.40
  r.parts.body_ns = 5'000'000;          // 0.50
  r.parts.mics_ns = 999'999;            // 0.10
  r.parts.eq_ns = 10'000'000;           // 1.00
  r.parts.room_ns = 123'456'789;        // 12.35
  r.parts.note_starts_ns = 30'000'000;  // 3.00
  r.parts.helpers_ns = 70'000'000;      // 7.00
  r.parts.note_wait_ns = 1'500'000;     // 0.15
  r.parts.note_here_ns = 2'600'000;     // 0.26
  r.parts.note_ring_ns = 37'000'000;    // 3.70
  r.parts.voices = 12;
  r.parts.partials = 340;
  r.parts.resonance_partials = 56;
  r.parts.body_tail = 0;
  // A tail is named when its count is not zero. With no body tail, this 2 and the 1 for the rooms
  // give "mics,room" in the log and "mics, room" in the history line.
  r.parts.mic_tail = 2;
  r.parts.rooms_ringing = 1;
  r.parts.note_starts = 7;
  r.parts.not_ready = 1;
  r.gain_ns = 2'600'000;  // limiter 0.26
  // The log's retired_engines is this figure less the slots that are on: 3 - 1 = 2.
  r.most_engines = 3;
  // Thousandths, so 1234 is printed as 123.4 %: a load above 100 % must not be cut off.
  r.load_permille = 1234;
  r.seconds = 1.0;
  // A fraction of the piece's own time. The log prints it as 45.7 and the history line rounds it
  // further, to 46%.
  r.busiest_load = 0.4567;
  Parts& b = r.busiest_parts;
  b.voices_ns = 1'234'567;     // ms 1.235
  b.resonance_ns = 444'000;    // 0.444
  b.body_ns = 250'000;         // 0.250
  b.mics_ns = 1'000;           // 0.001
  b.eq_ns = 55'555;            // 0.056
  b.room_ns = 2'000'000;       // 2.000
  b.note_starts_ns = 300'000;  // 0.300
  // Large on purpose: if the busiest piece's helpers were printed, or another column read this
  // field, the figure could not be missed.
  b.helpers_ns = 999'999'999;  // never shown
  b.note_wait_ns = 10'000;     // 0.010
  b.note_here_ns = 20'000;     // 0.020
  b.note_ring_ns = 30'000;     // 0.030
  b.voices = 9;
  b.partials = 210;
  b.resonance_partials = 33;
  b.segments = 4;
  b.note_starts = 2;
  r.busiest_frames = 128;
  r.max_reduction = 4.56f;
  // The history line gives its stages only when this is set; otherwise it says "parts not
  // measured". The log writes its columns either way.
  r.measuring = true;
  in.frames_played = 100'000;  // 2.083 s at 48 kHz
  in.dropouts = 3;
  in.late_notes = 5;
  in.rate = 48000;
  in.elapsed_s = 2.0;
  // Drawings and processor time are divided by elapsed_s, not by the report's own period: 120 /
  // 2.0 = 60 a second, and 0.25 / 2.0 = 12.5 %.
  in.window_frames = 120;  // 60 a second
  in.cpu_s = 0.25;         // 12.5 % of a core
  in.slots_on = 1;
  return in;
}

// The order is spelled out here because a log may be appended to by a later run: a moved column
// would leave its new rows under the wrong names of an older header.
TEST(StatsLog, HeaderNamesTheThirtySixColumnsInOrder) {
  const std::vector<std::string> expected = {"time_s",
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
                                             "busiest_note_ring_ms"};
  const std::string header = stats_log_header();
  // The header comes without its line end; the code that writes the file adds it.
  EXPECT_EQ(header.find('\n'), std::string::npos);
  EXPECT_EQ(split(header, '\t'), expected);
  // Ties the constant to the list, so a column added to one and not the other fails here.
  EXPECT_EQ(expected.size(), kStatsLogColumns);
}

TEST(StatsLog, RowWritesEachFigureInItsColumn) {
  DiagInput in = sample_input();
  // Frames become milliseconds at the input's rate: 4800 / 48 = 100.0 and 1234 / 48 = 25.7. They
  // share one field, joined by a semicolon, in the order given, so the number of columns does not
  // depend on how many dropouts there were.
  in.dropout_frames = {4800, 1234};
  // The whole second's three parts of the note starts (0.15, 0.26 and 3.70) have no column here
  // and show only in the history line; the busiest piece does have columns for its own three.
  const std::vector<std::string> expected = {
      "2.083", "123.4", "45.7", "12", "3", "100.0;25.7", "5", "4.6", "2", "60", "12.5",
      // strings .. room, the limiter, note starts, helpers: % of a core
      "1.23", "0.40", "0.50", "0.10", "1.00", "12.35", "0.26", "3.00", "7.00", "340", "56",
      "mics,room", "128", "4", "2",
      // the busiest piece in ms, helpers left out
      "1.235", "0.444", "0.250", "0.001", "0.056", "2.000", "0.300", "0.010", "0.020", "0.030"};
  EXPECT_EQ(split(stats_log_row(in), '\t'), expected);
}

TEST(StatsLog, EdgeRows) {
  // Column indexes, from 0.
  constexpr std::size_t kUnderruns = 5, kRetired = 8, kStrings = 11, kTails = 22,
                        kBusiestFrames = 23, kBusiestStrings = 26;
  // Each case changes one thing in a fresh sample and looks at one column. The changes are plain
  // function pointers, so the lambdas cannot capture anything.
  struct Case {
    const char* what;
    void (*change)(DiagInput&);
    std::size_t column;
    std::string value;
  };
  const Case cases[] = {
      {"no dropouts leave the field empty", [](DiagInput&) {}, kUnderruns, ""},
      {"no slot on counts as one",
       [](DiagInput& in) {
         // Slots on are raised to at least one before they are subtracted: 1 - 1 = 0, not 1.
         in.slots_on = 0;
         in.report.most_engines = 1;
       },
       kRetired, "0"},
      {"more slots on than engines is never negative",
       [](DiagInput& in) {
         // 1 - 2 would go below zero, so the result is held at 0.
         in.slots_on = 2;
         in.report.most_engines = 1;
       },
       kRetired, "0"},
      {"engines beyond the slots on ring out",
       [](DiagInput& in) {
         // The same floor of one slot applies with more engines running: 3 - 1 = 2.
         in.slots_on = 0;
         in.report.most_engines = 3;
       },
       kRetired, "2"},
      {"all slots on",
       [](DiagInput& in) {
         in.slots_on = 4;
         in.report.most_engines = 5;
       },
       kRetired, "1"},
      {"no tails",
       [](DiagInput& in) { in.report.parts.mic_tail = in.report.parts.rooms_ringing = 0; }, kTails,
       "none"},
      {"all tails", [](DiagInput& in) { in.report.parts.body_tail = 1; }, kTails, "body,mics,room"},
      {"a period of nothing is taken as 1 ns",
       [](DiagInput& in) {
         // The floor of 1 ns keeps the division from being by zero: 1 ns of work in a 1 ns period
         // reads as 100.00.
         in.report.seconds = 0;
         in.report.parts.voices_ns = 1;
       },
       kStrings, "100.00"},
      {"no busiest piece still logs its columns",
       [](DiagInput& in) { in.report.busiest_frames = 0; }, kBusiestStrings, "1.235"},
      {"no busiest piece", [](DiagInput& in) { in.report.busiest_frames = 0; }, kBusiestFrames,
       "0"},
  };
  for (const Case& c : cases) {
    DiagInput in = sample_input();
    c.change(in);
    const std::string row = stats_log_row(in);
    const std::vector<std::string> fields = split(row, '\t');
    // Must stop the case on failure, since the next line indexes the fields by column.
    ASSERT_EQ(fields.size(), kStatsLogColumns) << c.what;
    EXPECT_EQ(fields[c.column], c.value) << c.what;
    // The empty field is also looked for in the raw row, as two tabs side by side, so the check
    // does not rest on split alone.
    if (c.column == kUnderruns && c.value.empty()) {
      EXPECT_NE(row.find("\t\t"), std::string::npos) << c.what;
    }
  }
}

TEST(HistoryLine, ReadsAsTheReportSays) {
  // The time is padded to seven characters so that lines stay aligned: "    2.1" here and "
  // 3600.1" in the last case are equally wide.
  const std::string head =
      "    2.1 s  load 123.4%, busiest piece 46% of its time, limiting 4.6 dB | ";
  // The same shares of a core as in the log, to two decimals, plus the three parts of the note
  // starts that the log leaves out for the whole second.
  const std::string stages =
      "strings 1.23, sympathetic 0.40, body 0.50, mics 0.10, eq 1.00, room 12.35, note starts "
      "3.00, "
      "helpers 7.00, starts: waiting 0.15, starts: worked out here 0.26, starts: ringing strings "
      "3.70, "
      "limiter 0.26 (% of a core) | voices 12, partials 340, sympathetic 56, engines 3, "
      "notes started 7 (1 not ready ahead) | tails: ";
  // Milliseconds to two decimals where the log has three, so 1.234567 reads 1.23 here and 1.235
  // there, and the 0.001 of the microphones becomes 0.00. The helpers are left out here as well.
  const std::string busiest =
      " | busiest piece (128 frames): 4 segments, 2 note starts, 9 voices, 210 partials, "
      "33 sympathetic; strings 1.23, sympathetic 0.44, body 0.25, mics 0.00, eq 0.06, room 2.00, "
      "note starts 0.30, starts: waiting 0.01, starts: worked out here 0.02, "
      "starts: ringing strings 0.03 (ms)";
  const std::string window = " | window 60 drawings a second, Corvane 12.5% of a core";
  struct Case {
    const char* what;
    void (*change)(DiagInput&);
    std::string line;
  };
  // Without measuring, the busiest piece's section goes too, even though its frame count is still
  // 128. The window part stays in each case.
  const Case cases[] = {
      {"measured, with its busiest piece", [](DiagInput&) {},
       head + stages + "mics, room" + busiest + window},
      {"not measured", [](DiagInput& in) { in.report.measuring = false; },
       head + "parts not measured" + window},
      {"no busiest piece, no tails, two dropouts",
       [](DiagInput& in) {
         // Either condition alone drops a section: no frames, no busiest piece.
         in.report.busiest_frames = 0;
         in.report.parts.mic_tail = in.report.parts.rooms_ringing = 0;
         // History lines round dropouts to whole milliseconds and join them with a comma: 25.7
         // becomes 26.
         in.dropout_frames = {4800, 1234};
       },
       head + stages + "none" + window + " | dropouts at 100, 26 ms"},
      {"an hour in, a step that came at once",
       [](DiagInput& in) {
         in.report.measuring = false;
         // 3600 s and another 4800 frames, which are 0.1 s. The product still fits an int.
         in.frames_played = 3600 * 48000 + 4800;
         in.elapsed_s = 0;  // taken as 1 ms
         // Over the 1 ms floor, one drawing reads as 1000 a second, and 0.0005 s of processor time
         // as 50.0 %.
         in.window_frames = 1;
         in.cpu_s = 0.0005;
       },
       " 3600.1 s  load 123.4%, busiest piece 46% of its time, limiting 4.6 dB | parts not measured"
       " | window 1000 drawings a second, Corvane 50.0% of a core"},
  };
  for (const Case& c : cases) {
    DiagInput in = sample_input();
    c.change(in);
    EXPECT_EQ(history_line(in), c.line) << c.what;
  }
}

TEST(History, KeepsTheLastFourMinutes) {
  std::deque<std::string> history;
  // One line more than the limit, so exactly the oldest must fall out, leaving 2 to 241. At one
  // line a second, 240 lines are four minutes.
  for (int i = 1; i <= 241; ++i) push_history(history, std::to_string(i));
  ASSERT_EQ(history.size(), kHistoryLines);
  EXPECT_EQ(history.front(), "2");
  EXPECT_EQ(history.back(), "241");
}

TEST(Stats, ReportsAndDropoutsAreTakenOnce) {
  Stats stats;
  // With no report waiting the result is empty, so a caller can ask at any time.
  EXPECT_FALSE(take_report(stats));
  stats.second = sample_input().report;
  stats.dropouts = {10, 20};
  const std::optional<Second> report = take_report(stats);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->load_permille, 1234u);
  // Taking a report also clears it, so the same second cannot be logged twice.
  EXPECT_FALSE(take_report(stats));
  EXPECT_EQ(take_dropout_frames(stats), (std::vector<uint64_t>{10, 20}));
  EXPECT_TRUE(take_dropout_frames(stats).empty());
  // Handing the list over must leave a new one with its room already reserved, so that adding up
  // to that many dropouts afterwards does not allocate.
  EXPECT_GE(stats.dropouts.capacity(), Stats::kDropoutCapacity);
}

// A folder of its own under $TMPDIR, removed at the end.
class LogFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test programs running at the same time out of each
    // other's folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("melvark-diag-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are used again, so a run that was cut short may have left a folder of this name
    // with rows in it.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  // GoogleTest calls this after a failed ASSERT too, so a failing test does not leave its folder
  // behind.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs `command` through the shell and gives its standard output.
  static std::string shell(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    // A shell that cannot be started gives an empty text, which the caller's comparison then
    // reports as a failure.
    if (!pipe) return out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
    return out;
  }

  std::filesystem::path dir_;
};

TEST_F(LogFolder, LogHasOneHeaderAndThirtySixFieldsOnEveryLine) {
  const std::filesystem::path log = dir_ / "stats.tsv";
  const auto t0 = std::chrono::steady_clock::now();
  Stats stats;
  Clock clock(48000, false);

  // Two runs of the application on the same log: the second must not write its header again.
  uint64_t window_frames = 0;
  for (int run = 0; run < 2; ++run) {
    // Called before each run's rows, as an application start would do. The second call finds a
    // file with rows and must leave it as it is.
    start_stats_log(log);
    Diagnostics diag(log, t0, 0.0);
    for (int i = 1; i <= 3; ++i) {
      Second report = sample_input().report;
      // The second step has no busiest piece and the third is not measured: neither may change the
      // number of fields.
      report.busiest_frames = i == 2 ? 0 : 256;
      report.measuring = i != 3;
      // Frames are a running total, so each step adds one second of sound at 48 kHz and the first
      // row's time is 1.000.
      stats.frames += 48000;
      // Set for one step only. That step takes them out of stats, which is why the third row's
      // field is empty again.
      if (i == 2) stats.dropouts = {1000, 2000};
      window_frames += 30;
      diag.step(report, stats, clock, window_frames, 1, t0 + std::chrono::seconds(i), 0.1 * i);
    }
    EXPECT_EQ(diag.history().size(), 3u);
  }

  // awk reads the file as an outside tool would. It counts lines without exactly 36 fields, and
  // headers found anywhere but on the first line.
  const std::string summary = shell(
      "awk -F'\\t' 'NF != 36 { bad++ } /^time_s\\t/ { header++; if (NR != 1) late++ } "
      "END { printf \"lines %d header %d late %d bad %d\", NR, header, late, bad }' " +
      log.string());
  // One header and two runs of three rows make seven lines.
  EXPECT_EQ(summary, "lines 7 header 1 late 0 bad 0");

  std::ifstream in(log, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(text.empty());
  // awk also accepts a last line without its line end, so that is checked here; without it the
  // next run's first row would be joined to this one.
  EXPECT_EQ(text.back(), '\n');
  const std::vector<std::string> lines = split(text, '\n');
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1].substr(0, lines[1].find('\t')), "1.000");
  // The second row carries the dropouts taken in its step, at 48 kHz.
  EXPECT_EQ(split(lines[2], '\t')[5], "20.8;41.7");
  EXPECT_EQ(split(lines[3], '\t')[5], "");
}

TEST_F(LogFolder, StartingTheLogKeepsAFileThatHasRows) {
  // A file that exists but is empty still needs its header; one with any content is left alone,
  // whatever that content is.
  const std::filesystem::path empty = dir_ / "empty.tsv", kept = dir_ / "kept.tsv";
  { std::ofstream(empty, std::ios::binary); }
  { std::ofstream(kept, std::ios::binary) << "earlier row\n"; }
  start_stats_log(empty);
  start_stats_log(kept);
  start_stats_log(dir_ / "missing" / "log.tsv");  // cannot be written: nothing happens
  const auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  EXPECT_EQ(read(empty), stats_log_header() + "\n");
  EXPECT_EQ(read(kept), "earlier row\n");
  // The missing folder must not be created as a side effect of trying to write.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

TEST_F(LogFolder, AnUnwritableLogLosesRowsAndKeepsTheHistory) {
  const auto t0 = std::chrono::steady_clock::now();
  Stats stats;
  Clock clock(48000, false);
  // The log cannot be opened because its folder does not exist. Steps must neither throw nor skip
  // the history line, which does not depend on the file.
  Diagnostics diag(dir_ / "missing" / "log.tsv", t0, 0.0);
  for (int i = 1; i <= 3; ++i)
    diag.step(sample_input().report, stats, clock, 0, 1, t0 + std::chrono::seconds(i), 0);
  EXPECT_EQ(diag.history().size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

TEST(Diagnostics, EachStepMeasuresFromThePreviousOne) {
  const auto t0 = std::chrono::steady_clock::now();
  Stats stats;
  // At 1000 frames a second a frame is one millisecond, so frame counts can be read directly as
  // times: 2000 frames are 2.0 s and the dropout at frame 1500 is at 1500 ms.
  Clock clock(1000, false);
  Diagnostics diag(std::nullopt, t0, 1.0);  // one processor second spent before start-up
  Second report = sample_input().report;
  // Shortens the lines to the parts that depend on the steps.
  report.measuring = false;

  stats.frames = 2000;
  stats.underruns = 1;
  stats.dropouts = {1500};
  // Measured from the constructor's values: 100 drawings in 2 s are 50 a second, and 1.5 - 1.0 =
  // 0.5 s of processor time is 25.0 %.
  diag.step(report, stats, clock, 100, 1, t0 + std::chrono::seconds(2), 1.5);
  stats.frames = 3000;
  // Drawings and processor time are totals; the step subtracts the previous one's: 130 - 100 = 30
  // drawings and 2.5 - 1.5 = 1.0 s, in one second.
  diag.step(report, stats, clock, 130, 1, t0 + std::chrono::seconds(3), 2.5);
  // A clock that went back counts as 1 ms.
  diag.step(report, stats, clock, 131, 1, t0, 2.5);

  ASSERT_EQ(diag.history().size(), 3u);
  // Starts at the window part, leaving out the figures that are the same in each step. If that
  // part were missing, substr would throw and the test would fail.
  const auto tail = [](const std::string& line) { return line.substr(line.find(" | window")); };
  EXPECT_EQ(diag.history()[0].substr(0, 10), "    2.0 s ");
  EXPECT_EQ(tail(diag.history()[0]),
            " | window 50 drawings a second, Corvane 25.0% of a core | dropouts at 1500 ms");
  EXPECT_EQ(tail(diag.history()[1]), " | window 30 drawings a second, Corvane 100.0% of a core");
  // The time went from 3 s back to 0, so the 1 ms floor applies: one drawing gives 1000 a second,
  // and no new processor time gives 0.0 %.
  EXPECT_EQ(tail(diag.history()[2]), " | window 1000 drawings a second, Corvane 0.0% of a core");
}

// ---- The details report -------------------------------------------------------------------------

DetailsInput sample_details() {
  // A standalone player with its links all present. The cases reset or replace fields from here,
  // so a new default changes the expected reports of many of them.
  DetailsInput in;
  in.system = "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64 x86_64";
  in.output = OutputMode::Shared;
  in.delay_s = 0.02;
  in.device = "default";
  // More than the 20 ms asked for, which is why the report says "played at 30 ms".
  in.lead_frames = 1440;          // 30 ms
  in.device_block_frames = 1024;  // 21 ms
  in.rate = 48000;
  in.midi_input = "Midi Through Port-0";
  in.osc_port = 9325;
  in.preset_name = "String Section";
  in.slots_on = 1;
  in.dynamics_said = "18 dB";
  in.dropouts = 7;
  in.late_notes = 2;
  return in;
}

TEST(Details, LinesInTheirOrder) {
  // Built from kVersion so that a new version number does not break the expected texts.
  const std::string top = std::string("Corvane ") + kVersion + "\n" +
                          "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64 x86_64\n";
  struct Case {
    const char* what;
    void (*change)(DetailsInput&);
    std::deque<std::string> history;
    std::string report;
  };
  // The whole report is compared, so a line that shows up without its cause fails as well. With no
  // history the heading is left out, and no report ends in a line end.
  const Case cases[] = {
      {"standalone, everything known",
       [](DetailsInput&) {},
       {"    1.0 s  first", "    2.0 s  second"},
       top +
           "Standalone\n"
           "Output: Shared, default, 48000 Hz\n"
           "Delay: 20 ms, played at 30 ms (the sound device takes 21 ms at a go)\n"
           "MIDI in: Midi Through Port-0\n"
           "OSC: port 9325\n"
           "Preset: String Section\n"
           "Layers on: 1 of 4\n"
           "Dynamic range: 18 dB\n"
           "Since start: 7 dropouts, 2 late notes\n"
           "The last 2 seconds, second by second (the sound's time; each part's share of a core):\n"
           "    1.0 s  first\n"
           "    2.0 s  second"},
      {"nothing linked yet, unsaved, a count set back, test switches",
       [](DetailsInput& in) {
         in.output = OutputMode::Exclusive;
         in.delay_s = 0.015;
         // Without a known block size the delay line gives just the delay asked for, although the
         // lead is still set.
         in.device_block_frames.reset();
         in.midi_input.reset();
         in.osc_port.reset();
         in.unsaved = true;
         in.slots_on = 3;
         // The total stays and a second line counts from the base: 7 - 5 = 2.
         in.dropout_base = 5;
         in.test_switches = {"MELVARK_TEST_NO_KEYS", "MELVARK_TEST_NO_REDRAW"};
       },
       {},
       top + "Standalone\n"
             "Output: Exclusive, default, 48000 Hz\n"
             "Delay: 15 ms\n"
             "MIDI in: none\n"
             "OSC: off\n"
             "Preset: String Section *\n"
             "Layers on: 3 of 4\n"
             "Dynamic range: 18 dB\n"
             "Since start: 7 dropouts, 2 late notes\n"
             "Since the count was set back to 0: 2 dropouts\n"
             "Test switches on: MELVARK_TEST_NO_KEYS, MELVARK_TEST_NO_REDRAW"},
      {"a count set back beyond the player's",
       [](DetailsInput& in) {
         in.output = OutputMode::Silent;
         // A base above the total must give 0; an unsigned 7 - 9 would wrap to a huge number.
         in.dropout_base = 9;
         in.test_switches = {"MELVARK_TEST_NO_REDRAW"};
       },
       {},
       top + "Standalone\n"
             "Output: Silent, default, 48000 Hz\n"
             "Delay: 20 ms, played at 30 ms (the sound device takes 21 ms at a go)\n"
             "MIDI in: Midi Through Port-0\n"
             "OSC: port 9325\n"
             "Preset: String Section\n"
             "Layers on: 1 of 4\n"
             "Dynamic range: 18 dB\n"
             "Since start: 7 dropouts, 2 late notes\n"
             "Since the count was set back to 0: 0 dropouts\n"
             "Test switches on: MELVARK_TEST_NO_REDRAW"},
      {"the OSC link's counts and refused events",
       [](DetailsInput& in) {
         // Four different numbers, so a swapped pair shows: messages, ignored, dropped, other
         // users.
         in.osc_counts = {{12, 3, 40, 2}};
         in.refused = 20416;
       },
       {},
       top + "Standalone\n"
             "Output: Shared, default, 48000 Hz\n"
             "Delay: 20 ms, played at 30 ms (the sound device takes 21 ms at a go)\n"
             "MIDI in: Midi Through Port-0\n"
             "OSC: port 9325, messages 12 (ignored 3, dropped 40, other users 2)\n"
             "Preset: String Section\n"
             "Layers on: 1 of 4\n"
             "Dynamic range: 18 dB\n"
             "Since start: 7 dropouts, 2 late notes\n"
             "Events refused, with no room to wait for their time: 20416"},
      {"the device's gaps in silence, kept apart from the dropouts",
       [](DetailsInput& in) {
         in.quiet_gaps = 4;
         // Rounded to one decimal: 0.0625 s reads as 0.1 s.
         in.quiet_gap_s = 0.0625;
       },
       {},
       top + "Standalone\n"
             "Output: Shared, default, 48000 Hz\n"
             "Delay: 20 ms, played at 30 ms (the sound device takes 21 ms at a go)\n"
             "MIDI in: Midi Through Port-0\n"
             "OSC: port 9325\n"
             "Preset: String Section\n"
             "Layers on: 1 of 4\n"
             "Dynamic range: 18 dB\n"
             "Since start: 7 dropouts, 2 late notes\n"
             "Gaps in silence, with no sound to play (not dropouts): 4, 0.1 s in all"},
      {"a device that keeps a queue of its own: the latency it adds",
       [](DetailsInput& in) {
         // At 48 kHz the lead is 20 ms and the queue 12 ms, which add up to the 32 ms of the
         // latency line. The queue is at its target, so nothing is said of growth.
         in.lead_frames = 960;
         in.device_block_frames = 480;
         in.device_queue_frames = 576;
         in.device_queue_target_frames = 576;
       },
       {},
       top + "Standalone\n"
             "Output: Shared, default, 48000 Hz\n"
             "Delay: 20 ms, played at 20 ms (the sound device takes 10 ms at a go)\n"
             "Latency: 32 ms from an event to its sound (the delay, and 12 ms queued in the sound device)\n"
             "MIDI in: Midi Through Port-0\n"
             "OSC: port 9325\n"
             "Preset: String Section\n"
             "Layers on: 1 of 4\n"
             "Dynamic range: 18 dB\n"
             "Since start: 7 dropouts, 2 late notes"},
      {"that queue grown after dropouts",
       [](DetailsInput& in) {
         in.lead_frames = 960;
         in.device_block_frames = 480;
         // 1536 frames are 32 ms, 20 ms above the target's 12 ms, and the latency becomes 20 + 32
         // = 52 ms.
         in.device_queue_frames = 1536;
         in.device_queue_target_frames = 576;
         in.device_queue_grown_by = 2;
       },
       {},
       top + "Standalone\n"
             "Output: Shared, default, 48000 Hz\n"
             "Delay: 20 ms, played at 20 ms (the sound device takes 10 ms at a go)\n"
             "Latency: 52 ms from an event to its sound (the delay, and 32 ms queued in the sound "
             "device, 20 ms more than its least after 2 dropouts)\n"
             "MIDI in: Midi Through Port-0\n"
             "OSC: port 9325\n"
             "Preset: String Section\n"
             "Layers on: 1 of 4\n"
             "Dynamic range: 18 dB\n"
             "Since start: 7 dropouts, 2 late notes"},
      {"in a host that named itself",
       [](DetailsInput& in) {
         // In a host the output, delay, MIDI and OSC lines are left out, although the sample still
         // has values for them.
         in.output = OutputMode::Host;
         in.host_name = "Bitwig Studio";
       },
       {"    1.0 s  first"},
       top +
           "Plugin (VST3) in Bitwig Studio\n"
           "Preset: String Section\n"
           "Layers on: 1 of 4\n"
           "Dynamic range: 18 dB\n"
           "Since start: 7 dropouts, 2 late notes\n"
           "The last 1 seconds, second by second (the sound's time; each part's share of a core):\n"
           "    1.0 s  first"},
      {"in a host that did not",
       [](DetailsInput& in) {
         in.output = OutputMode::Host;
         in.rate = 44100;
       },
       {},
       top + "Plugin (VST3) in a host that did not give its name, 44100 Hz\n"
             "Preset: String Section\n"
             "Layers on: 1 of 4\n"
             "Dynamic range: 18 dB\n"
             "Since start: 7 dropouts, 2 late notes"},
  };
  for (const Case& c : cases) {
    DetailsInput in = sample_details();
    c.change(in);
    const std::string report = details_report(in, c.history);
    // Line by line first, so a failure names the line.
    const std::vector<std::string> got = split(report, '\n'), want = split(c.report, '\n');
    // Stops at the shorter list to stay within both. A missing or extra line is caught by the
    // whole comparison after the loop.
    for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i)
      EXPECT_EQ(got[i], want[i]) << c.what << ", line " << i + 1;
    EXPECT_EQ(report, c.report) << c.what;
  }
}

TEST(Details, AFullHistoryFollowsItsHeading) {
  std::deque<std::string> history;
  for (int i = 0; i < 300; ++i) push_history(history, "line " + std::to_string(i));
  const std::vector<std::string> lines = split(details_report(sample_details(), history), '\n');
  // Twelve lines come before the history: two at the top, nine about the player, and the heading
  // at index 11.
  ASSERT_EQ(lines.size(), 12u + kHistoryLines);
  EXPECT_EQ(
      lines[11],
      "The last 240 seconds, second by second (the sound's time; each part's share of a core):");
  EXPECT_EQ(lines[12], "line 60");
  EXPECT_EQ(lines.back(), "line 299");
}

TEST(Details, TestSwitchesCountOnlyWhenExactlyOne) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> on;
  };
  // Only the exact text "1" turns a switch on: "true", "01", an empty value and a "1" with a space
  // after it all leave it off.
  const Case cases[] = {
      {{}, {}},
      {{{"MELVARK_TEST_NO_KEYS", "1"}}, {"MELVARK_TEST_NO_KEYS"}},
      {{{"MELVARK_TEST_NO_REDRAW", "1"}, {"MELVARK_TEST_NO_KEYS", "1"}},
       {"MELVARK_TEST_NO_KEYS", "MELVARK_TEST_NO_REDRAW"}},
      {{{"MELVARK_TEST_NO_KEYS", "true"}, {"MELVARK_TEST_NO_REDRAW", "1 "}}, {}},
      {{{"MELVARK_TEST_NO_KEYS", ""}, {"MELVARK_TEST_NO_REDRAW", "01"}}, {}},
  };
  for (const Case& c : cases) {
    // Stands in for the process's environment, so the test neither changes it nor depends on it.
    // An unset name gives nullopt, which is kept apart from a name set to an empty value.
    const auto env = [&](std::string_view name) -> std::optional<std::string> {
      const auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(test_switches_on(env), c.on);
  }
}

}  // namespace
}  // namespace melvark
