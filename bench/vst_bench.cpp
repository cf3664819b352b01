// The plug-in's `process` cost at 48 kHz, printed as figures: the time per 1024-frame block with
// 64 notes held by the sustain pedal, through the built bundle as a host calls it, beside the
// engine's figure: the same sound driven directly through a player's host side in this process.
//
// The plug-in plays its hosted window application, which starts on the window program's own
// start-up sound ("String Section", a string orchestra, at final quality in a one-layer mix), not
// on the engine's default piano. So the fair engine figure is that same application's player
// driven directly, with the very events the plug-in hands it (notes on channels 0 to 15, the
// sustain pedal on all 16 channels); the difference to the plug-in's line is the plug-in's own
// overhead. The default piano's figure stays beside them for reference, and the bench checks that
// the direct run and the plug-in render the same samples.
//
// Each figure is given as wall time and as the thread's CPU time: the machine is shared, and CPU
// time is what a loaded machine distorts least. The two sounds run alternately block by block,
// so that a change of load meets both alike.
//
// Usage: vst_bench [--blocks N] [--notes N]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "melvark-core/stream/sound_thread.h"
#include "melvark-vst/fake_host.h"
#include "melvark/window/app.h"
#include "melvark/live/player.h"
#include "melvark/window/window_args.h"
#include "melvark/sound.h"

namespace melvark {
namespace {

using steady = std::chrono::steady_clock;
constexpr double kRate = 48000.0;
constexpr int kFrames = 1024;
constexpr int kWarmBlocks = 8;  // past the attacks and the first allocations
constexpr float kVelocity = 0.7f;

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

void print(const char* what, const char* clock, const Figures& f) {
  const double block_us = 1e6 * kFrames / kRate;
  std::printf("%-40s %-4s mean %8.1f us  median %8.1f us  p99 %8.1f us  max %8.1f us  (%.1f%% of real time)\n",
              what, clock, f.mean_us, f.median_us, f.p99_us, f.max_us, 100.0 * f.mean_us / block_us);
}

double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

// One sound under test: renders block b (0 is the block with the notes and the pedal) into
// left and right, kFrames each.
struct Runner {
  const char* name;
  std::function<void(int b, float* left, float* right)> block;
  std::vector<double> wall = {}, cpu = {};
  std::vector<float> left = {}, right = {};  // the blocks of the latest round
};

// The events of the first block, as the plug-in turns them into engine events: a note-on of
// velocity 0.7 becomes 89; the sustain point becomes sustain 127 on all 16 channels, after the
// notes.
void first_block(HostRender& host, int notes) {
  const auto velocity = static_cast<uint8_t>(std::lround(kVelocity * 127.0));
  for (int n = 0; n < notes; ++n) {
    host.event(0, static_cast<uint8_t>(n % 16), pack(EventKind::NoteOn(static_cast<uint8_t>(21 + n % 88), velocity)));
  }
  for (uint8_t ch = 0; ch < 16; ++ch) host.event(0, ch, pack(EventKind::Sustain(127)));
}

// A player's host side called directly, on the sound-thread settings the plug-in's process uses.
void render_direct(Player& p, int b, int notes, float* left, float* right) {
  DenormalsOff denormals;
  auto lock = p.lock_host();
  if (b == 0) first_block(p.host(), notes);
  p.host().render({left, kFrames}, {right, kFrames});
}

// The window application as the plug-in starts it: the same command line, host mode at 48 kHz.
std::unique_ptr<App> hosted_app() {
  WindowParse parsed = parse_window_args({"Corvane", "--delay", "0.01", "--osc-in", "0"});
  if (!parsed.args) die(parsed.err);
  LiveArgs args = std::move(parsed.args->live);
  args.host_rate = static_cast<uint32_t>(kRate);
  Result<std::unique_ptr<App>> app = App::create(args);
  if (!app) die(app.error());
  if (!(*app)->player) die("the application has no player");
  return std::move(app).value();
}

// The engine's default piano in a player of its own.
std::unique_ptr<Player> default_piano() {
  Result<SoundSelection> selection = SoundSelection::read(SoundArgs{});
  if (!selection) die(selection.error());
  Result<Params> params = selection->player_params();
  if (!params) die(params.error());
  Result<std::unique_ptr<Engine>> engine = selection->engine(*params, kRate);
  if (!engine) die(engine.error());
  auto player = Player::start(std::move(engine).value(), 0.01, OutputMode::Host, static_cast<uint32_t>(kRate));
  if (!player) die(player.error());
  return std::move(player).value();
}

// Runs the runners in turn, a round of kRound blocks each, for all blocks, timing the blocks past
// the warm-up; `after_round` sees each round's blocks (from block `first`, `count` of them). Rounds
// keep each sound's data warm in the caches, as a host's steady playing does, while a change of
// the machine's load still meets every runner alike.
constexpr int kRound = 16;

void run(std::vector<Runner*> runners, int blocks, const std::function<void(int first, int count)>& after_round) {
  const int total = kWarmBlocks + blocks;
  for (Runner* r : runners) {
    r->left.assign(std::size_t{kRound} * kFrames, 0.0f);
    r->right.assign(std::size_t{kRound} * kFrames, 0.0f);
  }
  for (int first = 0; first < total; first += kRound) {
    const int count = std::min(kRound, total - first);
    for (Runner* r : runners) {
      for (int k = 0; k < count; ++k) {
        const std::size_t at = static_cast<std::size_t>(k) * kFrames;
        const double c0 = thread_cpu_us();
        const auto t0 = steady::now();
        r->block(first + k, r->left.data() + at, r->right.data() + at);
        const double wall = std::chrono::duration<double, std::micro>(steady::now() - t0).count();
        const double cpu = thread_cpu_us() - c0;
        if (first + k >= kWarmBlocks) {
          r->wall.push_back(wall);
          r->cpu.push_back(cpu);
        }
      }
    }
    after_round(first, count);
  }
}

}  // namespace
}  // namespace melvark

int main(int argc, char** argv) {
  using namespace melvark;
  int blocks = 400;
  int notes = 64;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--blocks")) blocks = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--notes")) notes = std::max(0, std::atoi(argv[i + 1]));
  }
  std::printf("%d notes held, %d blocks of %d frames at 48 kHz (a block is %.1f us)\n", notes, blocks, kFrames,
              1e6 * kFrames / kRate);

  // The default piano first, on its own: it is only the reference.
  {
    std::unique_ptr<Player> piano = default_piano();
    Runner r{"default piano, host side direct", [&](int b, float* l, float* rr) { render_direct(*piano, b, notes, l, rr); }};
    run({&r}, blocks, [](int, int) {});
    print(r.name, "wall", summarise(r.wall));
    print(r.name, "cpu", summarise(r.cpu));
  }

  testing::Bundle bundle(MELVARK_VST_MODULE);
  if (!bundle.loaded()) die("cannot load the bundle: " + bundle.error());
  testing::Instance plugin(bundle);
  if (!plugin.ready() || !plugin.start(kRate, kFrames)) die("the plug-in did not start");
  testing::Block host_block(2, kFrames);
  std::unique_ptr<App> app = hosted_app();

  Runner engine{"start-up sound, host side direct", [&](int b, float* l, float* r) {
                  render_direct(*app->player, b, notes, l, r);
                }};
  // The host's buffers are the runner's own, block by block.
  Runner through{"plug-in process (through bundle)", [&](int b, float* l, float* r) {
                   host_block.pointers = {l, r};
                   host_block.bus.channelBuffers32 = host_block.pointers.data();
                   testing::FakeEvents events;
                   testing::FakeChanges changes;
                   if (b == 0) {
                     for (int n = 0; n < notes; ++n) {
                       events.note_on(0, static_cast<int16_t>(n % 16), static_cast<int16_t>(21 + n % 88), kVelocity);
                     }
                     changes.point(0, 0, 1.0);
                   }
                   host_block.run(*plugin.processor, &events, &changes);
                 }};

  // Alternate round by round, checking that both render the same samples.
  double largest_difference = 0, peak = 0;
  run({&engine, &through}, blocks, [&](int, int count) {
    const std::size_t n = static_cast<std::size_t>(count) * kFrames;
    for (std::size_t i = 0; i < n; ++i) {
      largest_difference = std::max<double>(largest_difference, std::fabs(through.left[i] - engine.left[i]));
      largest_difference = std::max<double>(largest_difference, std::fabs(through.right[i] - engine.right[i]));
      peak = std::max<double>(peak, std::fabs(through.left[i]));
    }
  });
  const Figures engine_wall = summarise(engine.wall), engine_cpu = summarise(engine.cpu);
  const Figures plugin_wall = summarise(through.wall), plugin_cpu = summarise(through.cpu);
  print(engine.name, "wall", engine_wall);
  print(through.name, "wall", plugin_wall);
  print(engine.name, "cpu", engine_cpu);
  print(through.name, "cpu", plugin_cpu);
  std::printf("plug-in overhead: %+.1f us wall, %+.1f us cpu per block (mean)\n",
              plugin_wall.mean_us - engine_wall.mean_us, plugin_cpu.mean_us - engine_cpu.mean_us);
  std::printf("largest sample difference plug-in vs direct: %g (peak %g)\n", largest_difference, peak);
  return 0;
}
