// How much memory writing a recorded take adds to the take itself, and how long it takes.
// A take of N minutes (default 5) of a 48 kHz stereo tone is collected block by block as the
// window collects it, then saved as FLAC + MIDI. Prints the audio held, the peak resident size
// while collecting and while saving, and the saving time. Usage: take_save_bench [minutes] [folder]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "melvark/window/takes.h"

namespace {

// The process's peak resident size in MB (VmHWM), 0 when it cannot be read.
double peak_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace melvark;
  const double minutes = argc > 1 ? std::atof(argv[1]) : 5.0;
  const std::filesystem::path folder =
      argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path() / "take_save_bench";
  const double rate = 48000;
  const std::size_t block_frames = 1024;
  const auto blocks = static_cast<std::size_t>(minutes * 60 * rate / block_frames);

  const double before = peak_mb();
  live::RecordedTake take;
  std::vector<float> block(2 * block_frames);
  uint64_t frame = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    for (std::size_t i = 0; i < block_frames; ++i, ++frame) {
      const auto s = static_cast<float>(0.2 * std::sin(2 * M_PI * 220.0 * static_cast<double>(frame) / rate));
      block[2 * i] = block[2 * i + 1] = s;
    }
    take.audio.append(block);
    if (b % 200 == 0) {
      take.events.push_back({frame, 0, EventKind::NoteOn(60, 80)});
      take.events.push_back({frame + 4800, 0, EventKind::NoteOff(60)});
    }
  }
  const double audio_mb = static_cast<double>(take.audio.floats()) * sizeof(float) / (1024.0 * 1024.0);
  const double collected = peak_mb();

  const auto start = std::chrono::steady_clock::now();
  const Result<std::string> said = live::save_take(std::move(take), 0, rate, folder, FileLevel::peak());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double saved = peak_mb();
  if (!said) {
    std::fprintf(stderr, "error: %s\n", said.error().c_str());
    return 1;
  }
  std::printf("take: %.1f min, %.0f MB of audio held\n", minutes, audio_mb);
  std::printf("peak resident: %.0f MB at start, %.0f MB collected, %.0f MB after saving\n", before, collected, saved);
  std::printf("saving added %.0f MB to the peak (%.2f x the audio); it took %.2f s\n", saved - collected,
              (saved - collected) / audio_mb, seconds);
  std::printf("%s\n", said->c_str());
  std::filesystem::remove_all(folder);
  return 0;
}
