// The plug-in's `process` cost at 48 kHz, printed as figures: the time per 1024-frame block with
// 64 notes held by the sustain pedal, through the built bundle as a host calls it, beside a
// player of the default piano driven directly in this process (the engine's figure). The plug-in
// plays its hosted window application, whose sound is a layer mix of the start-up preset at the
// application's dynamic range, so the difference is the plug-in's overhead and that mix.
//
// Usage: vst_bench [--blocks N] [--notes N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "melvark-vst/fake_host.h"
#include "melvark/live/player.h"
#include "melvark/sound.h"

namespace melvark {
namespace {

using steady = std::chrono::steady_clock;
constexpr double kRate = 48000.0;
constexpr int kFrames = 1024;
constexpr int kWarmBlocks = 8;  // past the attacks and the first allocations

struct Figures {
  double mean_us = 0, median_us = 0, p99_us = 0, max_us = 0;
};

Figures summarise(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  Figures f;
  for (double u : us) f.mean_us += u / static_cast<double>(us.size());
  f.median_us = us[us.size() / 2];
  f.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  f.max_us = us.back();
  return f;
}

void print(const char* what, const Figures& f) {
  const double block_us = 1e6 * kFrames / kRate;
  std::printf("%-34s mean %8.1f us  median %8.1f us  p99 %8.1f us  max %8.1f us  (%.1f%% of real time)\n",
              what, f.mean_us, f.median_us, f.p99_us, f.max_us, 100.0 * f.mean_us / block_us);
}

double since_us(steady::time_point t0) {
  return std::chrono::duration<double, std::micro>(steady::now() - t0).count();
}

// Through the bundle: the host's process call with events and a sustain point.
Figures through_plugin(int blocks, int notes) {
  testing::Bundle bundle(MELVARK_VST_MODULE);
  if (!bundle.loaded()) {
    std::fprintf(stderr, "cannot load the bundle: %s\n", bundle.error().c_str());
    std::exit(1);
  }
  testing::Instance plugin(bundle);
  if (!plugin.ready() || !plugin.start(kRate, kFrames)) {
    std::fprintf(stderr, "the plug-in did not start\n");
    std::exit(1);
  }
  testing::Block block(2, kFrames);
  std::vector<double> us;
  for (int b = 0; b < kWarmBlocks + blocks; ++b) {
    testing::FakeEvents events;
    testing::FakeChanges changes;
    if (b == 0) {
      changes.point(0, 0, 1.0);
      for (int n = 0; n < notes; ++n) events.note_on(n % 16, 0, static_cast<int16_t>(21 + n % 88), 0.7f);
    }
    const auto t0 = steady::now();
    block.run(*plugin.processor, &events, &changes);
    if (b >= kWarmBlocks) us.push_back(since_us(t0));
  }
  return summarise(us);
}

// The same player's host side, called directly.
Figures direct(int blocks, int notes) {
  Result<SoundSelection> selection = SoundSelection::read(SoundArgs{});
  Result<Params> params = selection ? selection->player_params() : Result<Params>(fail("no selection"));
  Result<std::unique_ptr<Engine>> engine =
      params ? selection->engine(*params, kRate) : Result<std::unique_ptr<Engine>>(fail("no params"));
  if (!engine) {
    std::fprintf(stderr, "%s\n", engine.error().c_str());
    std::exit(1);
  }
  auto player = Player::start(std::move(engine).value(), 0.01, OutputMode::Host, 48000);
  if (!player) {
    std::fprintf(stderr, "%s\n", player.error().c_str());
    std::exit(1);
  }
  Player& p = **player;
  std::vector<float> left(kFrames), right(kFrames);
  std::vector<double> us;
  for (int b = 0; b < kWarmBlocks + blocks; ++b) {
    auto lock = p.lock_host();
    const auto t0 = steady::now();
    if (b == 0) {
      for (uint8_t ch = 0; ch < 16; ++ch) p.host().event(0, ch, pack(EventKind::Sustain(127)));
      for (int n = 0; n < notes; ++n) {
        p.host().event(0, 0, pack(EventKind::NoteOn(static_cast<uint8_t>(21 + n % 88), 89)));
      }
    }
    p.host().render(left, right);
    if (b >= kWarmBlocks) us.push_back(since_us(t0));
  }
  return summarise(us);
}

}  // namespace
}  // namespace melvark

int main(int argc, char** argv) {
  int blocks = 400;
  int notes = 64;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--blocks")) blocks = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--notes")) notes = std::max(0, std::atoi(argv[i + 1]));
  }
  std::printf("%d notes held, %d blocks of %d frames at 48 kHz (a block is %.1f us)\n", notes, blocks,
              melvark::kFrames, 1e6 * melvark::kFrames / melvark::kRate);
  melvark::print("engine (host side, direct)", melvark::direct(blocks, notes));
  melvark::print("plug-in process (through bundle)", melvark::through_plugin(blocks, notes));
  return 0;
}
