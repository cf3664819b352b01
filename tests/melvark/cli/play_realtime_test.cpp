// The `play` command in real time, as a user runs it: the example piece played silently, through
// a scripted device that records what it is given, through a real sound server (a private
// PulseAudio whose null sink's monitor is recorded), from a fake keyboard port, and stopped with
// Ctrl+C, in this process and in a terminal (tmux). What the device or the server received is
// measured with libebur128 against the same piece rendered offline by `render`.
#include <ebur128.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "console.h"
#include "melvark-core/formats/midi.h"
#include "melvark-core/formats/wav.h"
#include "melvark/cli/cli.h"
#include "melvark/platform/process.h"
#include "melvark/live/osc_replies.h"
#include "melvark/osc.h"
#include "melvark/video/picture_colour.h"
#include "melvark/platform/udp.h"
#include "../video/picture_files.h"
#include "test_util.h"

namespace melvark {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using testing::cli;
using testing::Console;
using testing::TempDir;

const std::string kPiece = std::string(MELVARK_SOURCE_DIR) + "/examples/first-light.mid";
// The band-level render plays the live limiter at volume 0 and comes back 6 dB (x 0.5011872)
// below what the live output plays.
const double kLiveOverBandLevelDb = -20.0 * std::log10(0.5011872);

// The console tool this build made, beside the tests' folder.
std::string program() {
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "apps" / "corvane-cli" / "corvane-cli").string();
}

// Runs the console tool with `env` ("NAME=value") added to the environment.
platform::Finished run_program(const std::vector<std::string>& env,
                               const std::vector<std::string>& words) {
  std::vector<std::string> argv = {"env"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(program());
  argv.insert(argv.end(), words.begin(), words.end());
  auto ran = platform::run_capturing_errors(argv);
  EXPECT_TRUE(ran.ok()) << ran.error();
  return ran ? *ran : platform::Finished{-1, ""};
}

wav::Decoded read_wav(const std::string& path) {
  auto decoded = wav::read(testing::read_file(path));
  EXPECT_TRUE(decoded.ok()) << path << ": " << decoded.error();
  return decoded ? *decoded : wav::Decoded{};
}

// Integrated loudness (BS.1770, libebur128) of interleaved samples.
double lufs(const wav::Decoded& audio) {
  ebur128_state* st = ebur128_init(audio.format.channels, audio.format.sample_rate, EBUR128_MODE_I);
  ebur128_add_frames_float(st, audio.samples.data(),
                           audio.samples.size() / std::max<uint16_t>(audio.format.channels, 1));
  double value = -HUGE_VAL;
  ebur128_loudness_global(st, &value);
  ebur128_destroy(&st);
  return value;
}

// The piece rendered offline with the same preset, levelled as the live output levels it.
double offline_live_lufs(const TempDir& dir) {
  const std::string path = dir.file("offline.wav");
  Console r = cli({"render", kPiece, "-o", path, "--band-level-db", "0"});
  EXPECT_EQ(r.code, 0) << r.err;
  return lufs(read_wav(path)) + kLiveOverBandLevelDb;
}

// Seconds of the frame where the sound first reaches `level` and where it last does.
struct Span {
  double first_s = -1, last_s = -1;
};
Span loud_span(const wav::Decoded& audio, float level) {
  const std::size_t channels = std::max<uint16_t>(audio.format.channels, 1);
  const double rate = audio.format.sample_rate;
  Span span;
  for (std::size_t i = 0; i < audio.samples.size(); ++i) {
    if (std::fabs(audio.samples[i]) < level) continue;
    const double at_s = static_cast<double>(i / channels) / rate;
    if (span.first_s < 0) span.first_s = at_s;
    span.last_s = at_s;
  }
  return span;
}

// The status lines of a run's standard error (each begins with "\r"), as the seconds they show.
std::vector<std::string> status_lines(const std::string& err) {
  std::vector<std::string> lines;
  std::size_t at = err.find('\r');
  while (at != std::string::npos) {
    const std::size_t next = err.find_first_of("\r\n", at + 1);
    lines.push_back(err.substr(at + 1, next == std::string::npos ? next : next - at - 1));
    at = next == std::string::npos ? next : err.find('\r', next);
  }
  return lines;
}

double shown_seconds(const std::string& line) { return std::strtod(line.c_str(), nullptr); }

// "done: {}s played, ..." -> the seconds.
double played_seconds(const std::string& err) {
  const std::size_t at = err.find("\ndone: ");
  return at == std::string::npos ? -1.0 : std::strtod(err.c_str() + at + 7, nullptr);
}

double last_event_s() {
  auto song = midi::parse(testing::read_file(kPiece));
  EXPECT_TRUE(song.ok());
  return song && !song->events.empty() ? song->events.back().time_s : 0.0;
}

TEST(PlayRealtime, SilentPieceShowsItsStatusEverySecondAndEndsByItself) {
  const auto start = steady_clock::now();
  Console r = cli({"play", kPiece, "--silent"});
  const double wall_s = std::chrono::duration<double>(steady_clock::now() - start).count();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.empty());
  EXPECT_TRUE(r.err.starts_with("engine ready in ")) << r.err;
  EXPECT_NE(r.err.find("; output silent output at 48000 Hz; delay 0.02s\n"), std::string::npos);

  const std::vector<std::string> lines = status_lines(r.err);
  ASSERT_GE(lines.size(), 25u) << r.err;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_NE(lines[i].find("% of real time  underruns "), std::string::npos);
    // A loaded machine may starve even the silent output; the line then tells the silence.
    EXPECT_TRUE(std::regex_search(lines[i], std::regex("  late events 0   (silence \\d+\\.\\d\\ds   )?$")));
    // The output's clock, shown in tenths, moves about a second from line to line (less when
    // a loaded machine starves the output).
    const double step = shown_seconds(lines[i]) - (i ? shown_seconds(lines[i - 1]) : 0.0);
    EXPECT_GT(step, 0.75);
    EXPECT_LT(step, 1.35);
  }
  const double played_s = played_seconds(r.err);
  EXPECT_TRUE(std::regex_search(r.err, std::regex(", late events 0(, silence \\d+\\.\\d\\ds)?\n$"))) << r.err;
  // Past the last note, and not long after: the run ended by itself.
  EXPECT_GT(played_s, last_event_s() + 3.0);
  EXPECT_LT(played_s, last_event_s() + 12.0);
  EXPECT_NEAR(played_s, shown_seconds(lines.back()), 0.051);
  EXPECT_LT(wall_s, played_s + 5.0);  // the engine's build, and nothing hangs at the end
}

// Through the shared output of a scripted device that keeps what it is given: the recording
// holds the piece at the level the offline render has after the live levelling, and the run
// stops three quiet ticks (more than 2 s) after the last sound of 1e-5 or more.
TEST(PlayRealtime, DeviceGetsThePieceAndTheRunStopsAfterItDies) {
  TempDir dir;
  const std::string recording = dir.file("device.wav");
  auto ran =
      run_program({"MELVARK_FAKE_AUDIO=name=Recorder record=" + recording}, {"play", kPiece});
  ASSERT_EQ(ran.code, 0) << ran.error_output;
  EXPECT_NE(ran.error_output.find("; output Recorder at 48000 Hz; delay 0.02s\n"),
            std::string::npos)
      << ran.error_output;
  // Late events and underruns come from a loaded machine as much as from the player; the silent
  // run above holds the player to none, these only show them.
  std::printf("%s", ran.error_output.substr(ran.error_output.find("\ndone: ") + 1).c_str());

  const wav::Decoded heard = read_wav(recording);
  ASSERT_EQ(heard.format.channels, 2);
  const Span sound = loud_span(heard, 1e-5f);
  ASSERT_GT(sound.last_s, last_event_s());
  // On the device's own time (the clock skips the silence of underruns, the device does not).
  const double recorded_s = static_cast<double>(heard.samples.size() / 2) / 48000.0;
  std::printf("stopped %.2f s after the last sound of 1e-5 or more\n", recorded_s - sound.last_s);
  EXPECT_GT(recorded_s - sound.last_s, 2.0);
  // Three ticks at most, and a loaded machine's late tick and drain on top.
  EXPECT_LT(recorded_s - sound.last_s, 4.5);

  const double live = lufs(heard), offline = offline_live_lufs(dir);
  std::printf("device recording %.2f LUFS, offline render levelled as live %.2f LUFS: %+.2f LU\n",
              live, offline, live - offline);
  EXPECT_NEAR(live, offline, 1.0);
}

TEST(PlayRealtime, ZeroDurationStopsAtTheFirstTick) {
  Console r = cli({"play", kPiece, "--silent", "-q", "draft", "--duration", "0"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(status_lines(r.err).size(), 1u) << r.err;
  EXPECT_NEAR(played_seconds(r.err), 1.0, 0.15) << r.err;
}

TEST(PlayRealtime, CtrlCEndsTheRunAsASuccessAtOnce) {
  std::promise<steady_clock::time_point> pressed;
  std::thread key([&] {
    // Pressed once the command catches the key and a status line or so has been shown.
    const auto until = steady_clock::now() + 30s;
    for (struct sigaction now{}; steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
      ::sigaction(SIGINT, nullptr, &now);
      if (now.sa_handler != SIG_DFL) break;
    }
    std::this_thread::sleep_for(1200ms);
    pressed.set_value(steady_clock::now());
    std::raise(SIGINT);
  });
  Console r = cli({"play", kPiece, "--silent", "-q", "draft"});
  const auto ended = steady_clock::now();
  key.join();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_LT(std::chrono::duration<double>(ended - pressed.get_future().get()).count(), 0.5);
  // The status line is ended and nothing else is said.
  EXPECT_EQ(status_lines(r.err).size(), 1u) << r.err;
  EXPECT_TRUE(r.err.ends_with("late events 0   \n")) << r.err;
  EXPECT_EQ(r.err.find("done:"), std::string::npos);
  // Ctrl+C is the system's again once the command has ended.
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

// A keyboard port (the fake MIDI backend) plays middle C from 0.5 s to 1.5 s after it opens.
TEST(PlayRealtime, KeyboardPortPlaysThroughTheDevice) {
  TempDir dir;
  const std::string script = dir.file("keys.txt"), recording = dir.file("device.wav");
  std::ofstream(script) << "0.5 90 3C 64\n1.5 80 3C 00\n";
  auto ran =
      run_program({"MELVARK_FAKE_MIDI=in=Midi Through:Port 0 14:0|Fake Keys 20:0;script=" + script,
                   "MELVARK_FAKE_AUDIO=record=" + recording},
                  {"play", "--midi-in", "fake KEYS", "--duration", "3", "-q", "draft"});
  ASSERT_EQ(ran.code, 0) << ran.error_output;
  EXPECT_NE(ran.error_output.find("\nlistening on MIDI input 'Fake Keys 20:0'\n"),
            std::string::npos)
      << ran.error_output;
  const std::vector<std::string> lines = status_lines(ran.error_output);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].find("voices   0"), std::string::npos) << lines[0];  // the key is down

  const wav::Decoded heard = read_wav(recording);
  const Span note = loud_span(heard, 1e-3f);
  EXPECT_GE(note.first_s, 0.5);
  EXPECT_LT(note.first_s, 1.0);
  EXPECT_GT(loud_span(heard, 0.02f).first_s, 0.0);  // a real note, not a whisper
}

// Notes sent by liblo's `oscsend` to `--osc-in` sound through the device, and the status line
// counts them.
TEST(PlayRealtime, OscNotesPlayThroughTheDevice) {
  if (!testing::have_tool("oscsend")) GTEST_SKIP() << "oscsend is not installed (liblo-tools)";
  TempDir dir;
  const std::string recording = dir.file("device.wav");
  uint16_t port = 0;
  {
    Result<platform::UdpSocket> probe = platform::UdpSocket::bind_loopback(0);
    ASSERT_TRUE(probe) << probe.error();
    port = *probe->local_port();
  }
  std::thread sender([&] {
    // Sent once the command holds the port.
    const auto until = steady_clock::now() + 30s;
    while (!testing::udp_port_bound(port) && steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    const std::string to = "oscsend 127.0.0.1 " + std::to_string(port);
    testing::run(to + " /mk/note_on ii 60 100");
    std::this_thread::sleep_for(800ms);
    testing::run(to + " /mk/note_off i 60");
  });
  auto ran = run_program({"MELVARK_FAKE_AUDIO=record=" + recording},
                         {"play", "--osc-in", std::to_string(port), "--duration", "3", "-q",
                          "draft"});
  sender.join();
  ASSERT_EQ(ran.code, 0) << ran.error_output;
  EXPECT_NE(ran.error_output.find("\nlistening for OSC on 127.0.0.1:" + std::to_string(port) +
                                  "\n"),
            std::string::npos)
      << ran.error_output;
  EXPECT_NE(ran.error_output.find("OSC messages 2 (ignored 0)   "), std::string::npos)
      << ran.error_output;
  EXPECT_GT(loud_span(read_wav(recording), 0.02f).first_s, 0.0);  // the note was heard
}

// The program hands its picture reader down to `play --osc-in`: picture-colour requests are
// answered with a PNG's and a JPEG's colour, and a missing file with the picture check's words.
TEST(PlayRealtime, OscPictureColourIsReadFromThePicture) {
  TempDir dir;
  const std::string png = dir.file("orange.png"), jpeg = dir.file("blue.jpg"),
                    missing = dir.file("missing.png");
  testing::write_file(png, testing::png_bytes(testing::Image(40, 24, {255, 128, 0, 255})));
  testing::write_file(jpeg, testing::jpeg_bytes(testing::Image(40, 24, {0, 64, 255, 255})));
  uint16_t port = 0;
  {
    Result<platform::UdpSocket> probe = platform::UdpSocket::bind_loopback(0);
    ASSERT_TRUE(probe) << probe.error();
    port = *probe->local_port();
  }
  std::vector<std::vector<std::string>> answers;
  std::thread asker([&] {
    const auto until = steady_clock::now() + 30s;
    while (!testing::udp_port_bound(port) && steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    Result<platform::UdpSocket> peer = platform::UdpSocket::bind_loopback(0);
    if (!peer) return;
    for (const std::string& path : {png, jpeg, missing}) {
      peer->send_to(osc::encode("/mk/picture_color", {osc::Arg::text(path)}),
                    platform::UdpAddress::loopback(port));
      std::vector<std::string> words;
      if (peer->wait_readable(5000ms)) {
        std::vector<uint8_t> buffer(65536);
        platform::UdpAddress from;
        if (Result<std::size_t> got = peer->receive(buffer, from)) {
          buffer.resize(*got);
          for (const osc::Message& m : osc::decode(buffer)) {
            words.push_back(m.address);
            for (const osc::Arg& arg : m.args) words.push_back(arg.s);
          }
        }
      }
      answers.push_back(words);
    }
  });
  auto ran = run_program({}, {"play", "--silent", "--osc-in", std::to_string(port), "--duration",
                              "3", "-q", "draft"});
  asker.join();
  ASSERT_EQ(ran.code, 0) << ran.error_output;
  ASSERT_EQ(answers.size(), 3u);
  const std::string paths[] = {png, jpeg};
  for (std::size_t i = 0; i < 2; ++i) {
    // The colour the video layer reads from the same picture.
    const Result<Rgb> colour = palette::picture_colour(paths[i]);
    ASSERT_TRUE(colour.ok()) << colour.error();
    EXPECT_EQ(answers[i], (std::vector<std::string>{"/mk/picture_color", "color",
                                                    colour_text({colour->r, colour->g, colour->b})}));
  }
  ASSERT_EQ(answers[2].size(), 3u);
  EXPECT_EQ(answers[2][1], "failed");
  EXPECT_NE(answers[2][2].find("missing.png"), std::string::npos) << answers[2][2];
}

// A private tmux server with one shell, driven by keys.
class Terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_tool("tmux"))
      GTEST_SKIP() << "tmux is not installed (scripts/setup.sh --test)";
    socket_ = dir_.file("tmux.sock");
    ASSERT_EQ(tmux({"new-session", "-d", "-x", "200", "-y", "30", "bash --norc --noprofile"}), 0);
    running_ = true;
  }
  void TearDown() override {
    if (running_) (void)tmux({"kill-server"});
  }
  int tmux(std::vector<std::string> words) {
    words.insert(words.begin(), {"tmux", "-S", socket_});
    auto ran = platform::run(words);
    return ran ? *ran : -1;
  }
  std::string screen() { return testing::run("tmux -S '" + socket_ + "' capture-pane -p -t 0"); }
  std::string text_of(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Waits up to `limit` for `path` to hold a whole line.
  bool wait_for_line(const std::string& path, std::chrono::milliseconds limit) {
    const auto until = steady_clock::now() + limit;
    while (steady_clock::now() < until) {
      if (text_of(path).ends_with("\n")) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  TempDir dir_;
  std::string socket_;
  bool running_ = false;
};

TEST_F(Terminal, CtrlCExitsZeroWithinHalfASecondAndLeavesTheTerminalAsItWas) {
  const std::string before = dir_.file("before"), after = dir_.file("after"),
                    code = dir_.file("code");
  const std::string line = "stty -g > " + before + "; " + program() + " play " + kPiece +
                           " --silent; echo $? > " + code + "; stty -g > " + after;
  ASSERT_EQ(tmux({"send-keys", "-t", "0", "-l", line}), 0);
  ASSERT_EQ(tmux({"send-keys", "-t", "0", "Enter"}), 0);
  const auto until = steady_clock::now() + 20s;
  while (screen().find("late events") == std::string::npos && steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(screen().find("late events"), std::string::npos) << screen();
  std::this_thread::sleep_for(300ms);

  const auto pressed = steady_clock::now();
  ASSERT_EQ(tmux({"send-keys", "-t", "0", "C-c"}), 0);
  ASSERT_TRUE(wait_for_line(code, 5000ms)) << screen();
  const double stop_s = std::chrono::duration<double>(steady_clock::now() - pressed).count();
  std::printf("Ctrl+C to the end of the process: %.3f s\n", stop_s);
  EXPECT_LT(stop_s, 0.5);
  EXPECT_EQ(text_of(code), "0\n");
  ASSERT_TRUE(wait_for_line(after, 5000ms));
  EXPECT_EQ(text_of(after), text_of(before));  // the terminal's settings as they were

  // The status line was ended: the shell's prompt is on a line of its own, and no closing line.
  std::this_thread::sleep_for(200ms);
  const std::string shown = screen();
  EXPECT_EQ(shown.find("done:"), std::string::npos) << shown;
  std::vector<std::string> rows;
  std::istringstream in(shown);
  for (std::string row; std::getline(in, row);) {
    if (!row.empty()) rows.push_back(row);
  }
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().find("late events"), std::string::npos) << shown;
}

// A real, time-keeping shared output: a private PulseAudio with a null sink, reached through
// ALSA's `default` (scripts/pulse-test-server.sh), its monitor recorded with parec.
class SoundServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = platform::run_capturing_errors(
        {"bash", std::string(MELVARK_SOURCE_DIR) + "/scripts/pulse-test-server.sh", "start",
         dir_.path().string()});
    if (!started || started->code != 0) {
      GTEST_SKIP() << "the sound server could not start: "
                   << (started ? started->error_output : started.error());
    }
    running_ = true;
    env_ = {"XDG_RUNTIME_DIR=" + (dir_.path() / "run").string(),
            "ALSA_CONFIG_PATH=" + (dir_.path() / "asound.conf").string()};
  }
  void TearDown() override {
    if (recorder_ > 0) stop_recording();
    if (running_) {
      (void)platform::run({"bash",
                           std::string(MELVARK_SOURCE_DIR) + "/scripts/pulse-test-server.sh",
                           "stop", dir_.path().string()});
    }
  }
  // Records the sink's monitor into `path` until stop_recording().
  void record(const std::string& path) {
    const std::string pid_file = dir_.file("parec.pid");
    std::string command = "echo $$ > " + pid_file +
                          "; exec parec -d melvark_test.monitor --rate=48000 --channels=2 "
                          "--format=float32le --file-format=wav " +
                          path;
    std::vector<std::string> argv = {"env"};
    argv.insert(argv.end(), env_.begin(), env_.end());
    argv.insert(argv.end(), {"sh", "-c", command});
    ASSERT_TRUE(platform::launch(argv, [this](int) { recorder_done_.set_value(); }).ok());
    for (int i = 0; i < 200 && text_pid(pid_file) <= 0; ++i) std::this_thread::sleep_for(10ms);
    recorder_ = text_pid(pid_file);
    ASSERT_GT(recorder_, 0);
    std::this_thread::sleep_for(700ms);  // parec connects
  }
  void stop_recording() {
    ::kill(recorder_, SIGINT);
    recorder_done_.get_future().wait_for(10s);
    recorder_ = 0;
  }
  static pid_t text_pid(const std::string& path) {
    std::ifstream in(path);
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
  }

  TempDir dir_;
  std::vector<std::string> env_;
  bool running_ = false;
  pid_t recorder_ = 0;
  std::promise<void> recorder_done_;
};

// The server stopped while `play` runs and started again: the loss and the return are said on
// standard error and the status line, and the run goes on to its end. The output is named as
// the server's, not as ALSA's "default".
TEST_F(SoundServer, LostServerIsSaidAndItsReturnToo) {
  const std::string script = std::string(MELVARK_SOURCE_DIR) + "/scripts/pulse-test-server.sh";
  env_.push_back("PULSE_COOKIE=" + (dir_.path() / ".config/pulse/cookie").string());
  platform::Finished ran{-1, ""};
  std::thread player([&] {
    ran = run_program(env_, {"play", "--osc-in", "0", "--duration", "10", "-q", "draft"});
  });
  std::this_thread::sleep_for(3s);
  auto stopped = platform::run({"bash", script, "stop", dir_.path().string()});
  std::this_thread::sleep_for(2s);
  auto again = platform::run_capturing_errors({"bash", script, "start", dir_.path().string()});
  player.join();
  ASSERT_TRUE(stopped && *stopped == 0);
  ASSERT_TRUE(again && again->code == 0) << (again ? again->error_output : again.error());
  ASSERT_EQ(ran.code, 0) << ran.error_output;
  const std::string& err = ran.error_output;
  EXPECT_NE(err.find("; output PulseAudio's default sink at 48000 Hz; delay 0.02s\n"), std::string::npos)
      << err;
  // Said once each, in plain words.
  const std::size_t lost = err.find("\nthe sound server went away; trying again every half second\n");
  const std::size_t back = err.find("\nthe sound is back after ");
  ASSERT_NE(lost, std::string::npos) << err;
  ASSERT_NE(back, std::string::npos) << err;
  EXPECT_LT(lost, back);
  EXPECT_EQ(err.find("went away", err.find('\n', lost + 1)), std::string::npos) << err;
  EXPECT_EQ(err.find("audio error"), std::string::npos) << err;
  EXPECT_EQ(err.find("backend-specific"), std::string::npos) << err;
  // While it was away the status line said so, and not after it came back.
  const std::string between = err.substr(lost, back - lost);
  EXPECT_NE(between.find("output lost   "), std::string::npos) << err;
  EXPECT_EQ(err.find("output lost   ", back), std::string::npos) << err;
  EXPECT_NE(err.find("\ndone: "), std::string::npos);
}

TEST_F(SoundServer, PieceThroughTheServerIsAsLoudAsItsOfflineRender) {
  const std::string recording = dir_.file("monitor.wav");
  record(recording);
  auto ran = run_program(env_, {"play", kPiece});
  stop_recording();
  ASSERT_EQ(ran.code, 0) << ran.error_output;
  EXPECT_NE(ran.error_output.find(" at 48000 Hz; delay 0.02s\n"), std::string::npos)
      << ran.error_output;
  EXPECT_EQ(ran.error_output.find("silent output"), std::string::npos);
  // Late events and underruns come from a loaded machine as much as from the player; the silent
  // run above holds the player to none, these only show them.
  std::printf("%s", ran.error_output.substr(ran.error_output.find("\ndone: ") + 1).c_str());

  const wav::Decoded heard = read_wav(recording);
  ASSERT_EQ(heard.format.sample_rate, 48000u);
  const Span sound = loud_span(heard, 1e-3f);
  EXPECT_GT(sound.last_s - sound.first_s, last_event_s() - 0.5);  // the whole piece
  const double live = lufs(heard), offline = offline_live_lufs(dir_);
  std::printf("server monitor %.2f LUFS, offline render levelled as live %.2f LUFS: %+.2f LU\n",
              live, offline, live - offline);
  EXPECT_NEAR(live, offline, 1.0);
}

}  // namespace
}  // namespace melvark
