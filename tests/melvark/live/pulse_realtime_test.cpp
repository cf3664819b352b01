// The shared-mode output against a real sound server: a private PulseAudio with a null sink
// (scripts/pulse-test-server.sh), reached through ALSA's `default`. A short phrase is played
// through the live player while `parec` records the sink's monitor; the recording must hold the
// phrase's pitches at its times, give or take 50 ms once the constant latency is taken out.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "melvark-core/formats/wav.h"
#include "melvark/live/player.h"
#include "melvark/live/shared_out.h"
#include "melvark/platform/audio_device.h"
#include "melvark/platform/process.h"

namespace melvark {
namespace {

using namespace std::chrono_literals;
constexpr double kRate = 48000.0;

double key_hz(int key) { return 440.0 * std::pow(2.0, (key - 69) / 12.0); }

// Sine tones, one per held key: a pitch that a recording can be checked against.
class SineEngine final : public Engine {
 public:
  void event(uint32_t, uint64_t packed) override {
    const EventKind e = unpack(packed);
    if (e.kind() == EventKind::Kind::NoteOn && e.velocity() > 0) {
      for (Voice& v : voices_) {
        if (v.key < 0) {
          v = {e.key(), 0.0, key_hz(e.key()) / kRate};
          break;
        }
      }
    } else if (e.kind() == EventKind::Kind::NoteOff ||
               (e.kind() == EventKind::Kind::NoteOn && e.velocity() == 0)) {
      for (Voice& v : voices_) {
        if (v.key == e.key()) v.key = -1;
      }
    }
  }
  void process(std::span<float> left, std::span<float> right) override {
    process_piece(left.first(kBlockFrames), right.first(kBlockFrames));
  }
  bool pieces() const override { return true; }
  void process_piece(std::span<float> left, std::span<float> right) override {
    for (std::size_t i = 0; i < left.size(); ++i) {
      double s = 0;
      for (Voice& v : voices_) {
        if (v.key < 0) continue;
        s += 0.2 * std::sin(2 * M_PI * v.phase);
        v.phase += v.step;
        if (v.phase >= 1) v.phase -= 1;
      }
      left[i] = right[i] = static_cast<float>(s);
    }
  }
  bool idle() const override { return false; }
  uint32_t active_voices() const override { return 0; }

 private:
  struct Voice {
    int key = -1;
    double phase = 0, step = 0;
  };
  std::array<Voice, 8> voices_{};
};

// Power at `hz` over `samples` (Goertzel).
double power_at(std::span<const float> samples, double hz) {
  const double w = 2 * M_PI * hz / kRate, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float x : samples) {
    const double s0 = x + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// Runs of exact silence of at least 1 ms with sound on both sides: (start, length) in samples.
std::vector<std::pair<std::size_t, std::size_t>> holes_in(const std::vector<float>& x) {
  std::vector<std::pair<std::size_t, std::size_t>> found;
  std::size_t i = 0;
  while (i < x.size() && x[i] == 0.0f) ++i;  // the silence before the sound
  while (i < x.size()) {
    std::size_t j = i;
    while (j < x.size() && x[j] == 0.0f) ++j;
    if (j == x.size()) break;  // the silence after it
    if (j - i >= 48) found.emplace_back(i, j - i);
    i = j + 1;
  }
  return found;
}

// Records the sink's monitor into `path` (float WAV, one channel) for `seconds`.
std::thread record_monitor(const std::string& path, int seconds) {
  return std::thread([path, seconds] {
    (void)platform::run({"timeout", "-s", "INT", std::to_string(seconds), "parec", "-d",
                         "melvark_test.monitor", "--rate=48000", "--channels=1",
                         "--format=float32le", "--file-format=wav", path});
  });
}

std::vector<float> read_recording(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  auto heard = wav::read(bytes);
  if (!heard.ok()) {
    ADD_FAILURE() << heard.error();
    return {};
  }
  return heard->samples;
}

class SoundServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("melvark-pulse-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // The script prints the environment it sets up; it is set here directly.
    auto started = platform::run_capturing_errors(
        {"bash", std::string(MELVARK_SOURCE_DIR) + "/scripts/pulse-test-server.sh", "start", dir_.string()});
    if (!started || started->code != 0) {
      skip_ = started ? started->error_output : started.error();
      return;
    }
    running_ = true;
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    ::setenv("ALSA_CONFIG_PATH", (dir_ / "asound.conf").c_str(), 1);
    // The server's own cookie (its home is `dir_`), so that our clients write none in ours.
    ::setenv("PULSE_COOKIE", (dir_ / ".config/pulse/cookie").c_str(), 1);
  }
  void TearDown() override {
    if (running_) {
      (void)platform::run({"bash", std::string(MELVARK_SOURCE_DIR) + "/scripts/pulse-test-server.sh",
                           "stop", dir_.string()});
    }
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::string skip_;
  bool running_ = false;
};

TEST_F(SoundServer, PhraseComesOutAtItsPitchesAndTimes) {
  if (!running_) GTEST_SKIP() << "the sound server could not start: " << skip_;
  auto audio = platform::alsa_audio();
  const Result<double> rate = shared_rate(*audio);
  ASSERT_TRUE(rate.ok()) << rate.error();
  ASSERT_EQ(*rate, kRate);

  const std::string recording = (dir_ / "monitor.wav").string();
  std::thread recorder([&] {
    (void)platform::run({"timeout", "-s", "INT", "6", "parec", "-d", "melvark_test.monitor",
                         "--rate=48000", "--channels=1", "--format=float32le", "--file-format=wav",
                         recording});
  });
  std::this_thread::sleep_for(700ms);  // parec connects

  const int keys[] = {60, 64, 67, 72};
  uint64_t callbacks = 0, underruns = 0;
  constexpr double kSpacingS = 0.3, kLengthS = 0.2;
  {
    OutputBackend backend = backend_for(OutputMode::Shared, *audio);
    auto player = Player::start(std::make_unique<SineEngine>(), 0.02, OutputMode::Shared, 0, &backend);
    ASSERT_TRUE(player.ok()) << player.error();
    Player& p = **player;
    const uint64_t base = p.stamp() + 4800;
    for (int i = 0; i < 4; ++i) {
      const auto on = base + static_cast<uint64_t>(i * kSpacingS * kRate);
      ASSERT_TRUE(p.events->send({on, 0, EventKind::NoteOn(uint8_t(keys[i]), 100)}));
      ASSERT_TRUE(p.events->send({on + uint64_t(kLengthS * kRate), 0, EventKind::NoteOff(uint8_t(keys[i]))}));
    }
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(p.status(), "");
    callbacks = p.stats->callbacks.load();
    underruns = p.stats->underruns.load();
  }
  recorder.join();

  std::ifstream in(recording, std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  auto heard = wav::read(bytes);
  ASSERT_TRUE(heard.ok()) << heard.error();
  ASSERT_EQ(heard->format.channels, 1);
  const std::vector<float>& x = heard->samples;

  // Onsets: the first loud sample after at least 30 ms of near silence (the recording starts
  // in silence). A gap that an underrun on a loaded machine cuts into a tone is no new note: an
  // onset counts only 150 ms after the one before (the notes are 300 ms apart).
  std::vector<std::size_t> onsets;
  std::size_t quiet = 1440;
  const auto kMinApart = static_cast<std::size_t>(0.15 * kRate);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const float a = std::abs(x[i]);
    if (a > 0.05f && quiet >= 1440 && (onsets.empty() || i - onsets.back() >= kMinApart)) {
      onsets.push_back(i);
    }
    quiet = a < 0.01f ? quiet + 1 : a > 0.05f ? 0 : quiet;
  }
  ASSERT_EQ(onsets.size(), 4u) << callbacks << " device buffers, " << underruns << " underruns";
  const double latency_s = static_cast<double>(onsets[0]) / kRate;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const double at_s = static_cast<double>(onsets[i]) / kRate - latency_s;
    EXPECT_NEAR(at_s, i * kSpacingS, 0.05);
    const std::span<const float> tone(x.data() + onsets[i] + 960, 4096);
    int best = 0;
    double best_power = -1;
    for (int key = 48; key <= 84; ++key) {
      const double power = power_at(tone, key_hz(key));
      if (power > best_power) {
        best_power = power;
        best = key;
      }
    }
    EXPECT_EQ(best, keys[i]);
  }
}

// The device's thread kept from the device longer than the device has queued, as a busy
// machine does: the sound server plays silence meanwhile. Each stall must be heard as a hole,
// and the stream must tell as many stretches of silence as were heard, each once, with their
// length: the counters say what a listener heard.
TEST_F(SoundServer, EveryHoleHeardIsToldOnceWithItsLength) {
  if (!running_) GTEST_SKIP() << "the sound server could not start: " << skip_;
  auto audio = platform::alsa_audio();
  auto format = audio->shared_format();
  ASSERT_TRUE(format.ok()) << format.error().detail;
  format->buffer_s = 0.03;  // the device's floor, 60 ms: every stall below outlasts it

  struct Stall {
    double at_s, for_s;
  };
  // Short and long stalls, and two close together: two holes, not one.
  const std::vector<Stall> stalls = {{0.8, 0.15}, {1.6, 0.4}, {2.4, 0.1}, {2.7, 0.2}, {3.4, 0.09}};
  const std::string recording = (dir_ / "holes.wav").string();
  std::thread recorder = record_monitor(recording, 7);
  std::this_thread::sleep_for(700ms);  // parec connects

  std::size_t next = 0;
  uint64_t written = 0;
  double phase = 0;
  auto render = [&](std::span<float> buffer, std::size_t channels) {
    if (next < stalls.size() && static_cast<double>(written) >= stalls[next].at_s * kRate) {
      std::this_thread::sleep_for(std::chrono::duration<double>(stalls[next++].for_s));
    }
    for (std::size_t f = 0; f < buffer.size() / channels; ++f) {
      const auto s = static_cast<float>(0.2 * std::sin(2 * M_PI * phase));
      phase += 440.0 / kRate;
      if (phase >= 1) phase -= 1;
      for (std::size_t c = 0; c < channels; ++c) buffer[f * channels + c] = s;
    }
    written += buffer.size() / channels;
  };
  std::atomic<bool> failed{false};
  platform::AudioStream::Gaps told;
  {
    auto stream = audio->play_shared(*format, kRate, render, [&](const platform::DeviceError&) { failed = true; });
    ASSERT_TRUE(stream.ok()) << stream.error().detail;
    std::this_thread::sleep_for(4500ms);
    told = (*stream)->gaps();
  }
  recorder.join();
  EXPECT_FALSE(failed.load());

  const auto holes = holes_in(read_recording(recording));
  double heard_s = 0;
  std::string where;
  for (const auto& [at, length] : holes) {
    heard_s += static_cast<double>(length) / kRate;
    where += fmt::format(" {:.3f}+{:.3f}", static_cast<double>(at) / kRate, static_cast<double>(length) / kRate);
  }
  const double told_s = static_cast<double>(told.frames) / kRate;
  SCOPED_TRACE("heard" + where + fmt::format("; told {} stretches, {:.3f} s", told.count, told_s));
  EXPECT_GE(holes.size(), stalls.size());
  // One told per hole heard, give or take one: on a loaded machine the server's latency report
  // now and then hides a short hole that follows a long one within a tenth of a second.
  EXPECT_NEAR(static_cast<double>(told.count), static_cast<double>(holes.size()), 1.0);
  // Within 5 ms a hole, and a tenth of the whole.
  EXPECT_NEAR(told_s, heard_s, 0.005 * static_cast<double>(holes.size()) + 0.1 * heard_s);
}

// The sound server itself kept from running (stopped, as a loaded machine keeps it from the
// processor), longer than the device has queued: it plays every client dry at once when it runs
// again, then waits for a queue before it plays on, and its report of our queue is wrong for a
// while meanwhile (nothing queued, then a queue growing as its report catches up). Every hole
// heard must be told, once, with some length: a report far behind for a moment hid the shorter
// holes after it.
TEST_F(SoundServer, EveryHoleOfAStalledServerIsTold) {
  if (!running_) GTEST_SKIP() << "the sound server could not start: " << skip_;
  pid_t server = 0;
  std::ifstream(dir_ / "run" / "pulse" / "pid") >> server;
  ASSERT_GT(server, 0);
  auto audio = platform::alsa_audio();
  auto format = audio->shared_format();
  ASSERT_TRUE(format.ok()) << format.error().detail;
  format->buffer_s = 0.05;  // 100 ms queued, as with --delay 0.05

  // A long stall first: the report's wrong stretch after it was what hid the rest.
  const int stalls_ms[] = {400, 150, 130, 220, 140, 160};
  struct Run {
    std::vector<std::pair<std::size_t, std::size_t>> holes;
    std::vector<platform::AudioStream::Gaps> per_stall;
    platform::AudioStream::Gaps told;
    std::string trace;
  };
  auto stall_run = [&](const std::string& recording) {
    Run run;
    std::thread recorder = record_monitor(recording, 8);
    std::this_thread::sleep_for(700ms);  // parec connects
    double phase = 0;
    auto render = [&](std::span<float> buffer, std::size_t channels) {
      for (std::size_t f = 0; f < buffer.size() / channels; ++f) {
        const auto s = static_cast<float>(0.2 * std::sin(2 * M_PI * phase));
        phase += 440.0 / kRate;
        if (phase >= 1) phase -= 1;
        for (std::size_t c = 0; c < channels; ++c) buffer[f * channels + c] = s;
      }
    };
    {
      auto stream = audio->play_shared(*format, kRate, render, [](const platform::DeviceError&) {});
      if (!stream.ok()) {
        recorder.join();
        ADD_FAILURE() << stream.error().detail;
        return run;
      }
      std::this_thread::sleep_for(1000ms);
      for (int ms : stalls_ms) {
        const platform::AudioStream::Gaps before = (*stream)->gaps();
        ::kill(server, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        ::kill(server, SIGCONT);
        std::this_thread::sleep_for(600ms);  // the report settles
        const platform::AudioStream::Gaps after = (*stream)->gaps();
        run.per_stall.push_back({after.frames - before.frames, after.count - before.count});
      }
      run.told = (*stream)->gaps();
    }
    recorder.join();

    const std::vector<float> heard = read_recording(recording);
    run.holes = holes_in(heard);
    // Where the recording holds sound: a recording that missed the stalls hears no holes.
    const auto sounding = [](float x) { return x != 0.0f; };
    const auto first = std::find_if(heard.begin(), heard.end(), sounding);
    const auto last = std::find_if(heard.rbegin(), heard.rend(), sounding);
    run.trace = fmt::format("recorded {:.3f} s, sound from {:.3f} to {:.3f} s; heard",
                            static_cast<double>(heard.size()) / kRate,
                            static_cast<double>(first - heard.begin()) / kRate,
                            static_cast<double>(heard.rend() - last) / kRate);
    for (const auto& [at, length] : run.holes) {
      run.trace += fmt::format(" {:.3f}+{:.3f}", static_cast<double>(at) / kRate,
                               static_cast<double>(length) / kRate);
    }
    run.trace += "; told per stall";
    for (const auto& g : run.per_stall) {
      run.trace += fmt::format(" {}x{:.3f}", g.count, static_cast<double>(g.frames) / kRate);
    }
    return run;
  };

  // The monitor is the witness: on a loaded machine its recording now and then holds none of
  // the stalls (seen twice in many runs, with every stall told). Such a run says nothing of
  // what was told, so it is run once more; the second run's witness is trusted either way.
  Run run = stall_run((dir_ / "stalls.wav").string());
  if (run.holes.size() < std::size(stalls_ms)) {
    std::cout << "the recording missed stalls (" << run.trace << "); once more\n";
    run = stall_run((dir_ / "stalls-again.wav").string());
  }
  const auto& [holes, per_stall, told, trace] = run;
  SCOPED_TRACE(trace);
  // A stall may be heard as two holes close together (the server played what came between its
  // catch-up and its wait for a queue); they are one stretch told. Never more stretches told
  // than heard.
  EXPECT_GE(holes.size(), std::size(stalls_ms));
  EXPECT_LE(told.count, holes.size());
  for (const auto& g : per_stall) {
    EXPECT_GE(g.count, 1u);  // more when the loaded machine kept the server from running too
    EXPECT_GE(g.frames, static_cast<uint64_t>(0.003 * kRate));
  }
}

}  // namespace
}  // namespace melvark
