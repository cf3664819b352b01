// Encode speed of a song video: 1080 x 1920 frames of moving bars and a tone, H.264 and AAC into
// MP4 through the software encoder with two encoder threads, then the index move. Prints video
// seconds made per wall-clock second, the RGB-to-NV12 conversion's time per frame alone and the
// process's peak memory.
//   video_encode_bench [seconds of video] [threads]     (default 10 s, 2 threads)
//   video_encode_bench sound [seconds]                  the sound of a song that long (default
//       600 s: a note every half second through a stand-in engine) and its peak memory
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "melvark-core/formats/midi.h"
#include "melvark/video/encoder.h"
#include "melvark/video/mp4_index.h"

namespace {

using namespace melvark;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void bars(double t, Picture& p) {
  const std::size_t row = p.width * 3;
  const auto shift = static_cast<std::size_t>(t * 200);
  const Rgb colours[4] = {{230, 60, 40}, {40, 200, 80}, {30, 60, 220}, {240, 240, 240}};
  for (std::size_t x = 0; x < p.width; ++x) p.set(x, 0, colours[((x + shift) / 60) % 4]);
  for (std::size_t y = 1; y < p.height; ++y) {
    std::copy_n(p.pixels.begin(), row, p.pixels.begin() + static_cast<std::ptrdiff_t>(y * row));
  }
  // A moving block, so that the pictures are not only sideways motion.
  const double y0 = std::fmod(t * 400, static_cast<double>(p.height - 200));
  p.rounded(100, y0, 500, y0 + 180, 24, Rgb{250, 200, 60});
}

double peak_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A cheap engine, so that the figure is the sound road's own memory, not an instrument's.
class Hum final : public Engine {
 public:
  void event(uint32_t, uint64_t) override {}
  void process(std::span<float> left, std::span<float> right) override {
    for (std::size_t i = 0; i < left.size(); ++i, ++frame_) {
      left[i] = right[i] = static_cast<float>(0.1 * std::sin(static_cast<double>(frame_) * 0.05));
    }
  }
  bool idle() const override { return false; }
  uint32_t active_voices() const override { return 1; }

 private:
  uint64_t frame_ = 0;
};

int sound_only(double song_s) {
  std::vector<TimedEvent> events;
  for (double t = 0; t < song_s; t += 0.5) {
    events.push_back({t, 0, EventKind::NoteOn(60, 80)});
    events.push_back({t + 0.4, 0, EventKind::NoteOff(60)});
  }
  const std::vector<uint8_t> midi = midi::to_smf(events);
  const double before = peak_mb();
  VideoProgress progress;
  const auto t0 = Clock::now();
  Result<VideoSound> s = make::sound(
      midi,
      [](double) -> Result<std::unique_ptr<Engine>> {
        return std::unique_ptr<Engine>(std::make_unique<Hum>());
      },
      std::nullopt, song_s + make::kTailWithCardS, progress);
  if (!s) {
    std::fprintf(stderr, "sound failed: %s\n", s.error().c_str());
    return 1;
  }
  std::printf(
      "sound of a %.0f s song: %.2f s, %zu frames, held %.1f MB; peak memory %.1f MB (%.1f MB "
      "before)\n",
      song_s, seconds_since(t0), s->pcm.frames(), static_cast<double>(s->pcm.frames()) * 8 / 1e6,
      peak_mb(), before);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "sound")
    return sound_only(argc > 2 ? std::atof(argv[2]) : 600.0);
  const double video_s = argc > 1 ? std::atof(argv[1]) : 10.0;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 2;
  constexpr std::size_t kW = 1080, kH = 1920;

  Picture frame = Picture::make(kW, kH, Rgb{});
  bars(0.37, frame);
  std::vector<uint8_t> nv12(kW * kH * 3 / 2);
  constexpr int kConversions = 200;
  const auto c0 = Clock::now();
  for (int i = 0; i < kConversions; ++i) make::rgb_to_nv12(frame, nv12);
  const double convert_ms = seconds_since(c0) * 1000 / kConversions;

  const double song_end = video_s - make::kTailWithoutCardS;
  const std::size_t sound_frames = make::sound_frames(video_s);
  std::vector<float> l(sound_frames), r(sound_frames);
  for (std::size_t i = 0; i < sound_frames; ++i) {
    l[i] = r[i] =
        static_cast<float>(0.2 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 48000));
  }
  DitheredStereo sound(std::move(l), std::move(r));
  FrameSource frames{kW, kH, song_end, nullptr, bars};

  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  // Named by the process, so that two runs side by side never share a file.
  const std::string stem = "video_encode_bench-" + std::to_string(getpid());
  const std::string part = (dir / (stem + ".mp4.part")).string();
  const std::string moved = (dir / (stem + ".mp4.part2")).string();
  VideoProgress progress;
  const auto t0 = Clock::now();
  const make::Encoded e =
      make::encode(frames, sound, part, {false, std::nullopt, threads}, progress);
  const double encode_s = seconds_since(t0);
  if (e.outcome != make::Encoded::Outcome::Done) {
    std::fprintf(stderr, "encoding failed: %s\n", e.message.c_str());
    return 1;
  }
  const auto m0 = Clock::now();
  const Status s = mp4::index_first(part, moved);
  const double move_s = seconds_since(m0);
  if (!s) {
    std::fprintf(stderr, "index move failed: %s\n", s.error().c_str());
    return 1;
  }
  const auto bytes = std::filesystem::file_size(moved);
  std::filesystem::remove(part);
  std::filesystem::remove(moved);

  std::printf("RGB to NV12, 1080 x 1920:   %.2f ms a frame\n", convert_ms);
  std::printf(
      "encode, %.1f s of video, %d threads: %.2f s wall, %.3f video s per wall s (%.1f frames/s)\n",
      video_s, threads, encode_s, video_s / encode_s, video_s * 30 / encode_s);
  std::printf("index move of %.1f MB: %.3f s\n", static_cast<double>(bytes) / 1e6, move_s);
  std::printf("peak memory: %.1f MB\n", peak_mb());
  return 0;
}
