// The listening screen end to end: the built program in a tmux pane with the fake sound device
// and fake MIDI ports, driven by keys and xterm mouse reports, read back with capture-pane; and
// the terminal as it was before, however the program ended.
//
// The last screen is kept as text and with its colours (ANSI) in the tests' temporary folder,
// compare-screen.txt and compare-screen.ansi, and drawn to compare-screen.png when PIL is there.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "melvark-core/formats/midi.h"
#include "melvark-core/formats/wav.h"
#include "test_util.h"

namespace melvark {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A tmux server of its own, with one 120 × 36 pane running sh. Its socket is named, not placed in
// the test's folder: a socket's path has a limit of about 100 bytes that a deep checkout passes.
class Tmux {
 public:
  Tmux() : socket_("corvane-test-" + std::to_string(::getpid()) + "-" + std::to_string(next_++)) {
    tmux("-f /dev/null new-session -d -x 120 -y 36 -e PS1='$ ' sh");
    tmux("set-option -g status off");
  }
  ~Tmux() { tmux("kill-server"); }

  std::string tmux(const std::string& args) const {
    return testing::run("tmux -L " + quoted(socket_) + " " + args + " 2>&1");
  }
  void type(const std::string& line) const {
    tmux("send-keys -l " + quoted(line));
    tmux("send-keys Enter");
  }
  void keys(const std::string& names) const { tmux("send-keys " + names); }
  // Bytes as the terminal would send them (a mouse report), in one write, then a pause as
  // between a person's press and release (ncurses drops reports that arrive in one read).
  void bytes(const std::string& raw) const {
    std::string hex;
    for (unsigned char c : raw) hex += fmt_hex(c) + " ";
    tmux("send-keys -H " + hex);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
  }
  std::string screen(bool colours = false) const {
    return tmux(std::string("capture-pane -p") + (colours ? " -e" : ""));
  }
  std::string flag(const std::string& name) const {
    std::string v = tmux("display-message -p '#{" + name + "}'");
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
    return v;
  }
  // Waits until the pane shows `text`; false after 15 s.
  bool wait_for(const std::string& text) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  static std::string fmt_hex(unsigned char c) {
    const char* digits = "0123456789abcdef";
    return {digits[c >> 4], digits[c & 15]};
  }
  static inline int next_ = 0;
  std::string socket_;
};

// An SGR (1006) mouse report, cells counted from 0.
std::string mouse(int button, int column, int row, bool release = false) {
  return "\x1b[<" + std::to_string(button) + ";" + std::to_string(column + 1) + ";" +
         std::to_string(row + 1) + (release ? "m" : "M");
}

void write_tone(const std::string& path, float amplitude, double seconds) {
  std::vector<float> x(static_cast<std::size_t>(seconds * 48000));
  for (std::size_t i = 0; i < x.size(); ++i) {
    // A tone that swells and fades, so the overview has a shape.
    const double envelope = 0.2 + 0.8 * std::abs(std::sin(3.14159 * 2.0 * i / x.size()));
    x[i] = static_cast<float>(amplitude * envelope * std::sin(2 * 3.14159265 * 440.0 * i / 48000));
  }
  ASSERT_TRUE(wav::write_stereo(path, x, x, 48000, wav::SampleFormat::F32));
}

class CompareInTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_tool("tmux")) GTEST_SKIP() << "tmux is not installed";
    write_tone(dir_.file("piece_1_bright.wav"), 0.5f, 3.0);
    write_tone(dir_.file("piece_2_quiet.wav"), 0.25f, 3.0);
    const std::vector<TimedEvent> song = {{0.0, 0, EventKind::NoteOn(60, 90)},
                                          {1.0, 0, EventKind::NoteOff(60)}};
    testing::write_file(dir_.file("piece.mid"), midi::to_smf(song));
    tmux_ = std::make_unique<Tmux>();
    tmux_->type("ulimit -c 0; stty -g > " + quoted(dir_.file("mode-before")));
  }

  // Starts the program in the pane; its exit code is printed as "EXIT=n" when it ends.
  void start(const std::string& environment = "TERM=xterm-256color",
             const std::string& audio = "name=Fake rate=48000") {
    tmux_->type(environment + " MELVARK_FAKE_AUDIO=" + quoted(audio) +
                " MELVARK_FAKE_MIDI='out=Midi Through:Midi Through Port-0 14:0' " +
                quoted(MELVARK_CLI_PROGRAM) + " compare " + quoted(dir_.path().string()) +
                "; echo EXIT=$?");
    ASSERT_TRUE(tmux_->wait_for(" corvane-cli compare ")) << tmux_->screen();
  }

  // The terminal as before: main screen, no mouse reports, the same mode.
  void expect_restored(const std::string& exit) {
    ASSERT_TRUE(tmux_->wait_for(exit)) << tmux_->screen();
    EXPECT_EQ(tmux_->flag("alternate_on"), "0");
    EXPECT_EQ(tmux_->flag("mouse_any_flag"), "0");
    EXPECT_EQ(tmux_->flag("mouse_button_flag"), "0");
    EXPECT_EQ(tmux_->flag("mouse_sgr_flag"), "0");
    EXPECT_EQ(tmux_->flag("cursor_flag"), "1");
    tmux_->type("stty -g > " + quoted(dir_.file("mode-after")) + "; echo MODE-$((1+1))");
    ASSERT_TRUE(tmux_->wait_for("MODE-2"));
    EXPECT_EQ(testing::read_file(dir_.file("mode-before")),
              testing::read_file(dir_.file("mode-after")));
  }

  std::string program_pid() const {
    const std::string shell = tmux_->flag("pane_pid");
    std::string pid = testing::run("pgrep -P " + shell);
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
    return pid;
  }

  TempDir dir_;
  std::unique_ptr<Tmux> tmux_;
};

// The versions play at the level they were matched to: the live chain's +6 dB output gain would
// drive the loudest version into the limiter, which would squeeze the 12 dB between its loud and
// quiet halves that the listener is comparing.
TEST_F(CompareInTmux, MatchedVersionsPlayUnlimited) {
  std::vector<float> x(3 * 48000);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double amplitude = i < x.size() / 2 ? 0.5 : 0.125;
    x[i] = static_cast<float>(amplitude * std::sin(2 * 3.14159265 * 440.0 * i / 48000));
  }
  ASSERT_TRUE(wav::write_stereo(dir_.file("piece_1_bright.wav"), x, x, 48000,
                                wav::SampleFormat::F32));
  const std::string recording = dir_.file("device.wav");
  start("TERM=xterm-256color", "name=Fake rate=48000 record=" + recording);
  ASSERT_TRUE(tmux_->wait_for("  1 bright    2 quiet    3 MIDI out\n")) << tmux_->screen();
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  tmux_->keys("q");
  expect_restored("EXIT=0");

  auto heard = wav::read(testing::read_file(recording));
  ASSERT_TRUE(heard.ok()) << heard.error();
  const std::vector<float>& s = heard->samples;  // stereo, interleaved
  std::size_t first = 0;
  while (first < s.size() && std::fabs(s[first]) < 0.01f) ++first;
  first -= first % 2;
  const auto rms_db = [&](double from_s, double to_s) {
    const std::size_t a = first + 2 * static_cast<std::size_t>(from_s * 48000);
    const std::size_t b = std::min(s.size(), first + 2 * static_cast<std::size_t>(to_s * 48000));
    double sum = 0;
    for (std::size_t i = a; i < b; ++i) sum += static_cast<double>(s[i]) * s[i];
    return 10.0 * std::log10(sum / static_cast<double>(std::max<std::size_t>(b - a, 1)) + 1e-30);
  };
  ASSERT_GT(s.size(), first + 2 * 3 * 48000) << "the device recorded too little";
  float peak = 0;
  for (float v : s) peak = std::max(peak, std::fabs(v));
  // The loudest matched peak is -1 dBFS and leaves at the limiter's ceiling.
  EXPECT_NEAR(20.0 * std::log10(peak), -1.0, 0.1);
  EXPECT_NEAR(rms_db(0.3, 1.3) - rms_db(1.7, 2.7), 20.0 * std::log10(4.0), 0.3);
}

TEST_F(CompareInTmux, KeysMouseMarksAndQuitting) {
  start();
  const Tmux& t = *tmux_;
  // The MIDI file beside the renders gives a third version sent to the fake through port.
  EXPECT_TRUE(t.wait_for("  1 bright    2 quiet    3 MIDI out\n")) << t.screen();
  EXPECT_NE(t.screen().find("(+"), std::string::npos);
  t.keys("2");
  ASSERT_TRUE(t.wait_for("piece_2_quiet.wav   (+")) << t.screen();
  // Row 5 is the timeline, from column 2: a click on its first cell sets the origin at 0.
  t.bytes(mouse(0, 2, 5));
  t.bytes(mouse(0, 2, 5, true));
  ASSERT_TRUE(t.wait_for("origin at 0:00.0: switching jumps back there")) << t.screen();
  // Dragged past the row's end: the origin holds at the end of the sound.
  t.bytes(mouse(0, 40, 5));
  t.bytes(mouse(32, 300, 20));
  t.bytes(mouse(0, 300, 20, true));
  ASSERT_TRUE(t.wait_for("origin at 0:03.0: switching jumps back there")) << t.screen();
  t.keys("m");
  ASSERT_TRUE(t.wait_for(" marked: piece  at 0:03.0  (heard: 2 quiet)")) << t.screen();
  std::ifstream marks(dir_.file("compare_marks.txt"));
  std::string line;
  std::getline(marks, line);
  EXPECT_EQ(line, "piece  at 0:03.0  (heard: 2 quiet)");
  // Ctrl+C is the key c in raw mode: it clears the origin and the run goes on.
  t.keys("C-c");
  ASSERT_TRUE(t.wait_for("no origin: switching keeps the position")) << t.screen();
  t.keys("3");
  ASSERT_TRUE(t.wait_for("piece.mid sent to Midi Through:Midi Through Port-0 14:0:")) << t.screen();
  t.keys("Space");
  ASSERT_TRUE(t.wait_for("   paused")) << t.screen();
  t.keys("1");
  t.keys("o");
  ASSERT_TRUE(t.wait_for("origin at 0:")) << t.screen();

  // The screen as the lead sees it, kept for a look.
  const fs::path shots = fs::temp_directory_path();
  std::ofstream(shots / "compare-screen.txt") << t.screen();
  std::ofstream(shots / "compare-screen.ansi") << t.screen(true);
  const std::string drawer = std::string(MELVARK_SOURCE_DIR) + "/tests/tools/ansi_to_png.py";
  // Debian's interpreter first: PIL comes from its package.
  const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  if (std::system((python + " -c 'import PIL' 2>/dev/null").c_str()) == 0) {
    EXPECT_EQ(std::system((python + " " + quoted(drawer) + " " +
                           quoted((shots / "compare-screen.ansi").string()) + " " +
                           quoted((shots / "compare-screen.png").string()))
                              .c_str()),
              0);
  }

  t.keys("q");
  expect_restored("EXIT=0");
}

TEST_F(CompareInTmux, EscapeAndStopSignalsGiveTheTerminalBack) {
  start();
  tmux_->keys("Escape");
  expect_restored("EXIT=0");

  // SIGTERM: the loop ends the usual way, then the process dies of the signal.
  tmux_->type("clear");
  start();
  const std::string pid = program_pid();
  ASSERT_FALSE(pid.empty());
  testing::run("kill -TERM " + pid);
  expect_restored("EXIT=143");

  // A fatal error (abort): the terminal comes back at once.
  tmux_->type("clear");
  start();
  const std::string fatal = program_pid();
  ASSERT_FALSE(fatal.empty());
  testing::run("kill -ABRT " + fatal);
  expect_restored("EXIT=134");
}

TEST_F(CompareInTmux, TrueColourWhereTheTerminalShowsIt) {
  if (testing::run("infocmp xterm-direct >/dev/null 2>&1 && echo yes").empty()) {
    GTEST_SKIP() << "no xterm-direct terminal entry (ncurses-term)";
  }
  start("TERM=xterm-256color COLORTERM=truecolor");
  ASSERT_TRUE(tmux_->wait_for("  1 bright "));
  // The unselected versions' background, RGB (50, 54, 66), reaches the terminal as it is.
  EXPECT_NE(tmux_->screen(true).find("48;2;50;54;66"), std::string::npos) << tmux_->screen(true);
  std::ofstream(fs::temp_directory_path() / "compare-screen-truecolour.ansi")
      << tmux_->screen(true);
  tmux_->keys("q");
  expect_restored("EXIT=0");
}

}  // namespace
}  // namespace melvark
