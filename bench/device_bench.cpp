// The shared-mode output against a real sound server, printed as figures:
// - round-trip latency: from a note-on sent as soon as the player's delay allows (its default
//   lead, 20 ms) to the sound arriving at the server's monitor, read live from `parec`;
// - underruns over a run of 64 held piano notes at Regular quality (60 s; `--seconds N`).
//
// Needs a sound server with a sink "melvark_test" that ALSA's `default` reaches:
//   d=$(mktemp -d); eval "$(scripts/pulse-test-server.sh start $d)"; build/bench/device_bench
//   scripts/pulse-test-server.sh stop $d
//
// Usage: device_bench [--seconds N] [--notes N]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "melvark-core/base/params.h"
#include "melvark-core/stream/synth.h"
#include "melvark/live/player.h"
#include "melvark/live/shared_out.h"

// Takes two measurements one after the other through the same audio system, each with a player of
// its own. In the first, a step sent through the player leaves by the sound server, comes back
// through a `parec` child process and is timed by a reader thread; send and arrival are read from
// the same steady clock, so their difference is the latency. The main thread and that reader share
// two atomic time points. The second plays the real piano engine for a while and then prints the
// player's own counters.
extern char** environ;

namespace melvark {
namespace {

using steady = std::chrono::steady_clock;
constexpr double kRate = 48000.0;

// A step to 0.3 while a key is held: its onset is unmistakable at the monitor.
class StepEngine final : public Engine {
 public:
  void event(uint32_t, uint64_t packed) override {
    const EventKind e = unpack(packed);
    // One flag serves all keys, and a note-on with velocity 0 counts as a release.
    if (e.kind() == EventKind::Kind::NoteOn) held_ = e.velocity() > 0;
    if (e.kind() == EventKind::Kind::NoteOff) held_ = false;
  }
  void process(std::span<float> left, std::span<float> right) override {
    process_piece(left.first(kBlockFrames), right.first(kBlockFrames));
  }
  bool pieces() const override { return true; }
  void process_piece(std::span<float> left, std::span<float> right) override {
    // The level is constant over a piece, and `event` ignores its first argument, so a step begins
    // at a piece's first frame.
    std::fill(left.begin(), left.end(), held_ ? 0.3f : 0.0f);
    std::fill(right.begin(), right.end(), held_ ? 0.3f : 0.0f);
  }
  bool idle() const override { return false; }
  uint32_t active_voices() const override { return held_ ? 1 : 0; }

 private:
  bool held_ = false;
};

// `parec` on the monitor, its raw samples read on a thread as they arrive; the arrival time of
// the first loud sample after a given moment is noted.
class Monitor {
 public:
  // If the pipe cannot be made, `pid_` and `fd_` stay -1: `ok()` is false and the destructor has
  // nothing to undo.
  Monitor() {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const char* argv[] = {"parec", "-d", "melvark_test.monitor", "--raw", "--rate=48000",
                          "--channels=1", "--format=float32le", "--latency-msec=2", nullptr};
    if (posix_spawnp(&pid_, "parec", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end: while it stayed open, `read` would not report the end
    // of the stream after `parec` exits, and the destructor's join would hang.
    close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] {
      std::vector<float> chunk(256);
      for (;;) {
        const ssize_t n = read(fd_, chunk.data(), chunk.size() * sizeof(float));
        if (n <= 0) return;
        // One time serves the whole chunk, at most 256 samples or 5.3 ms of sound.
        const auto now = steady::now();
        for (ssize_t i = 0; i < n / 4; ++i) {
          if (std::fabs(chunk[static_cast<std::size_t>(i)]) > 0.05f && now > watch_from_.load() &&
              heard_.load() == steady::time_point{}) {
            heard_.store(now);
          }
        }
      }
    });
  }
  ~Monitor() {
    // Order matters: ending `parec` closes the pipe's write end, which lets the reader's `read`
    // return and the thread finish; the descriptor is closed only after the join.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return pid_ > 0; }
  void watch(steady::time_point from) {
    heard_.store({});
    watch_from_.store(from);
  }
  steady::time_point heard() const { return heard_.load(); }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  // At the maximum no arrival is later, so nothing counts before the first `watch`.
  std::atomic<steady::time_point> watch_from_{steady::time_point::max()};
  // The clock's zero time point stands for "nothing heard yet".
  std::atomic<steady::time_point> heard_{};
};

void round_trip(platform::AudioSystem& audio, int notes) {
  Monitor monitor;
  if (!monitor.ok()) {
    std::printf("parec could not start\n");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Declared before the player, which is given its address, so that it is destroyed after it.
  OutputBackend backend = backend_for(OutputMode::Shared, audio);
  auto started = Player::start(std::make_unique<StepEngine>(), 0.02, OutputMode::Shared, 0, &backend);
  if (!started) {
    std::printf("player: %s\n", started.error().c_str());
    return;
  }
  Player& p = **started;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<double> ms;
  for (int n = 0; n < notes; ++n) {
    const auto sent = steady::now();
    // Armed before the note is sent, so that the onset cannot arrive unwatched.
    monitor.watch(sent);
    p.events->send({p.stamp(), 0, EventKind::NoteOn(60, 100)});
    const auto give_up = sent + std::chrono::seconds(2);
    // The polling interval does not blur the result, since the reader thread took the arrival
    // time. A note unheard after two seconds is left out of the figures.
    while (monitor.heard() == steady::time_point{} && steady::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (monitor.heard() != steady::time_point{}) {
      ms.push_back(std::chrono::duration<double, std::milli>(monitor.heard() - sent).count());
    }
    p.events->send({p.stamp(), 0, EventKind::NoteOff(60)});
    // The old step must fade from the buffers first, or its remainder would pass for the next
    // note's onset.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::sort(ms.begin(), ms.end());
  std::printf("note-on to sound at the monitor, shared mode, lead %llu frames (%.1f ms), device %s\n",
              static_cast<unsigned long long>(p.delay), 1000.0 * static_cast<double>(p.delay) / kRate,
              p.device.c_str());
  if (ms.empty()) {
    std::printf("  nothing heard\n");
    return;
  }
  std::printf("  %zu notes: median %.1f ms, best %.1f ms, worst %.1f ms\n", ms.size(), ms[ms.size() / 2],
              ms.front(), ms.back());
}

void held_notes(platform::AudioSystem& audio, double seconds, int notes) {
  Params params;
  (void)params.set("restrike", 1.0);
  OutputBackend backend = backend_for(OutputMode::Shared, audio);
  auto started = Player::start(std::make_unique<SynthEngine>(params, kRate, QualityLevel::Regular, 1), 0.02,
                               OutputMode::Shared, 0, &backend);
  if (!started) {
    std::printf("player: %s\n", started.error().c_str());
    return;
  }
  Player& p = **started;
  const uint64_t t0 = p.stamp();
  // The pedal goes down at the first note's stamp, and no note-off follows.
  p.events->send({t0, 0, EventKind::Sustain(127)});
  for (int i = 0; i < notes; ++i) {
    // 37 and 88 share no factor, so the first 88 notes take different keys within 21 to 108: 21,
    // 58, 95, 44 and so on.
    const auto key = static_cast<uint8_t>(21 + (i * 37) % 88);
    const auto velocity = static_cast<uint8_t>(60 + (i * 13) % 50);
    // Stamps lie 480 frames (10 ms) apart, so 64 notes have all begun after 0.63 s.
    p.events->send({t0 + static_cast<uint64_t>(i) * 480, 0, EventKind::NoteOn(key, velocity)});
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  std::printf("%d held piano notes, Regular, shared mode, %.0f s, lead %llu frames\n", notes, seconds,
              static_cast<unsigned long long>(p.delay));
  std::printf("  underruns %llu, late events %llu, device buffers %llu (largest %llu frames), voices %llu\n",
              static_cast<unsigned long long>(p.stats->underruns.load()),
              static_cast<unsigned long long>(p.stats->late.load()),
              static_cast<unsigned long long>(p.stats->callbacks.load()),
              static_cast<unsigned long long>(p.stats->largest_block.load()),
              static_cast<unsigned long long>(p.stats->voices.load()));
  std::printf("  output: %s\n", p.status().empty() ? "playing" : p.status().c_str());
}

}  // namespace
}  // namespace melvark

int main(int argc, char** argv) {
  double seconds = 60;
  int notes = 64;
  // Options are read in pairs: a last word without a value is ignored, as is an unknown pair.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--notes") == 0) notes = std::atoi(argv[i + 1]);
  }
  auto audio = melvark::platform::alsa_audio();
  // The 20 notes here are fixed; `--notes` sets only the held ones.
  melvark::round_trip(*audio, 20);
  melvark::held_notes(*audio, seconds, notes);
}
