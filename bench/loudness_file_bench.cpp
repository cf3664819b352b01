// The `loudness` command on a 10-minute stereo file (48 kHz, 24-bit FLAC and 32-bit float WAV)
// against libebur128 reading the same file: time per run and peak memory of the process that
// measures (each run in a child process of its own, reported as the counter peak_MB).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <ebur128.h>

#include "melvark-core/formats/audio.h"
#include "melvark/cli/listing.h"

namespace {

const std::string& file(bool flac) {
  static const std::string folder = [] {
    const std::string f = (std::filesystem::temp_directory_path() / "melvark-loudness-bench").string();
    std::filesystem::create_directories(f);
    return f;
  }();
  static const std::string wav = folder + "/ten-minutes.wav";
  static const std::string fl = folder + "/ten-minutes.flac";
  if (!std::filesystem::exists(flac ? fl : wav)) {
    const std::string cmd = "sox -D -n -r 48000 -c 2 " +
                            std::string(flac ? "-b 24 " + fl : "-e floating-point -b 32 " + wav) +
                            " synth 600 pinknoise tremolo 2 80 vol 0.3";
    if (std::system(cmd.c_str()) != 0) std::fputs("sox failed\n", stderr);
  }
  return flac ? fl : wav;
}

// Runs `measure` in a child and gives its peak resident memory in MB.
double child_peak_mb(const std::function<void()>& measure) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    measure();
    std::_Exit(0);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void ours(const std::string& path) {
  std::ostringstream out;
  melvark::LoudnessArgs args;
  args.files = {path};
  (void)melvark::measure_loudness(args, out);
}

// libebur128 as its own tools use it: the file decoded in blocks, integrated loudness and true
// peak.
void ebur128_of(const std::string& path) {
  ebur128_state* st = nullptr;
  const melvark::audio::BlockSink sink{
      [&](uint32_t rate) {
        if (st) ebur128_destroy(&st);
        st = ebur128_init(2, rate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
      },
      [&](std::span<const float> l, std::span<const float> r) {
        static thread_local std::vector<float> frames;
        frames.resize(2 * l.size());
        for (std::size_t i = 0; i < l.size(); ++i) {
          frames[2 * i] = l[i];
          frames[2 * i + 1] = r[i];
        }
        ebur128_add_frames_float(st, frames.data(), l.size());
      }};
  (void)melvark::audio::stream(path, sink);
  double lufs = 0, peak = 0;
  ebur128_loudness_global(st, &lufs);
  ebur128_true_peak(st, 0, &peak);
  benchmark::DoNotOptimize(lufs + peak);
  ebur128_destroy(&st);
}

void BM_LoudnessCommand(benchmark::State& state) {
  const std::string& path = file(state.range(0) != 0);
  double peak = 0;
  for (auto _ : state) peak = child_peak_mb([&] { ours(path); });
  state.counters["peak_MB"] = peak;
}
BENCHMARK(BM_LoudnessCommand)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Libebur128(benchmark::State& state) {
  const std::string& path = file(state.range(0) != 0);
  double peak = 0;
  for (auto _ : state) peak = child_peak_mb([&] { ebur128_of(path); });
  state.counters["peak_MB"] = peak;
}
BENCHMARK(BM_Libebur128)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
