// The live player's costs at 48 kHz, printed as figures:
// - the render thread's time per second of audio with 64 piano notes held by the sustain pedal
//   at Regular quality, rendered in 128-frame pieces as a live player with a 20 ms delay does,
//   and the worst single block of the run (30 s; `--seconds N` to shorten);
// - the time from a note-on pushed into a silent-mode player to its first sound at the output
//   (the first sample above -80 dBFS), which should be the lead and no more.
//
// Usage: live_bench [--seconds N] [--notes N]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "melvark-core/base/params.h"
#include "melvark-core/stream/sound_thread.h"
#include "melvark-core/stream/synth.h"
#include "melvark/live/player.h"
#include "melvark/platform/threads.h"

namespace melvark {
namespace {

using steady = std::chrono::steady_clock;
constexpr double kRate = 48000.0;

std::unique_ptr<Engine> piano() {
  Params params;
  (void)params.set("restrike", 1.0);
  return std::make_unique<SynthEngine>(params, kRate, QualityLevel::Regular, 1);
}

// Drives a Renderer directly on this thread, without a player or an output, so the times hold
// rendering alone. Sustain goes down at frame 0 and no note-off follows, which keeps the struck
// notes ringing while the load is measured.
void render_load(double seconds) {
  auto events = std::make_shared<EventChannel>(kEventCapacity);
  auto cmds = std::make_shared<CommandChannel>(kCommandCapacity);
  auto stats = std::make_shared<Stats>();
  Renderer renderer(piano(), events, cmds, kRate, stats, std::make_shared<Keys>(), Recorder(kRate), true);
  renderer.schedule(0, 0, pack(EventKind::Sustain(127)));
  for (int i = 0; i < 64; ++i) {
    // 37 shares no factor with 88, so the 64 keys are all different (21, 58, 95, 44, ...) and no
    // note strikes a key already held.
    const auto key = static_cast<uint8_t>(21 + (i * 37) % 88);
    const auto velocity = static_cast<uint8_t>(60 + (i * 13) % 50);
    // 480 frames are 10 ms, so the last note starts at frame 30240, 0.63 s in; blocks before that
    // carry fewer notes.
    renderer.schedule(static_cast<uint64_t>(i) * 480, 0, pack(EventKind::NoteOn(key, velocity)));
  }
  // The tails of held notes can decay into denormal floats, which many CPUs handle slowly; this
  // object lives to the end of the function and so covers the whole loop.
  DenormalsOff denormals;
  const auto blocks = static_cast<uint64_t>(seconds * kRate / kPieceFrames);
  double total_s = 0, worst_s = 0, worst_wall_s = 0;
  uint64_t worst_at = 0;
  const std::clock_t cpu0 = std::clock();
  for (uint64_t b = 0; b < blocks; ++b) {
    const auto t0 = steady::now();
    // CPU time leaves out the moments when the system runs something else, while wall time
    // includes them, so the two worst figures may come from different blocks.
    const auto c0 = platform::this_thread_cpu_ns();
    renderer.take();
    renderer.render(kPieceFrames);
    renderer.done(kPieceFrames);
    const double took = static_cast<double>(platform::this_thread_cpu_ns() - c0) * 1e-9;
    worst_wall_s = std::max(worst_wall_s, std::chrono::duration<double>(steady::now() - t0).count());
    total_s += took;
    if (took > worst_s) {
      worst_s = took;
      worst_at = b;
    }
  }
  const double cpu_s = static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
  const double audio_s = static_cast<double>(blocks * kPieceFrames) / kRate;
  const double block_s = kPieceFrames / kRate;
  std::printf("64 held piano notes, Regular, 128-frame pieces, %.1f s of audio\n", audio_s);
  std::printf("  render thread CPU: %.1f ms per second of audio (load %.1f %%)\n", 1000 * total_s / audio_s,
              100 * total_s / audio_s);
  std::printf("  process CPU, all threads: %.1f ms per second of audio\n", 1000 * cpu_s / audio_s);
  // A block of 128 frames lasts 2.667 ms, so 0.8 ms of CPU in it is a 30 % load.
  std::printf("  worst block, render thread CPU: %.3f ms of %.3f ms (load %.0f %%) at %.2f s\n",
              1000 * worst_s, 1000 * block_s, 100 * worst_s / block_s,
              static_cast<double>(worst_at) * block_s);
  std::printf("  worst block, wall clock (preemption included): %.3f ms\n", 1000 * worst_wall_s);
  std::printf("  voices at the end: %llu\n", static_cast<unsigned long long>(stats->voices.load()));
}

// Passes everything through and notes the first loud frame from a given frame on.
class FirstSound final : public Engine {
 public:
  explicit FirstSound(std::unique_ptr<Engine> inner) : inner_(std::move(inner)) {}
  void event(uint32_t offset, uint64_t packed) override { inner_->event(offset, packed); }
  void event_on(uint32_t offset, uint8_t channel, uint64_t packed) override {
    inner_->event_on(offset, channel, packed);
  }
  // Only the left channel is examined, and just its first kBlockFrames samples, so the span must
  // hold at least that many.
  void process(std::span<float> left, std::span<float> right) override {
    inner_->process(left, right);
    look(left.first(kBlockFrames));
  }
  bool pieces() const override { return inner_->pieces(); }
  void process_piece(std::span<float> left, std::span<float> right) override {
    inner_->process_piece(left, right);
    look(left);
  }
  bool idle() const override { return inner_->idle(); }
  uint32_t active_voices() const override { return inner_->active_voices(); }
  void prefetch_on(uint8_t channel, uint8_t key, uint8_t velocity) override {
    inner_->prefetch_on(channel, key, velocity);
  }
  void forget_announced() override { inner_->forget_announced(); }

  // Means both that no watch is set and that nothing was heard yet: no real frame number reaches
  // it, so the comparison in look() fails until a stamp is stored.
  static constexpr uint64_t kNone = ~uint64_t{0};
  // Atomic because look() runs on the thread that renders, while note_latency() arms the watch and
  // polls the results from its own.
  std::atomic<uint64_t> watch_from{kNone};
  std::atomic<uint64_t> first_loud{kNone};
  std::atomic<bool> quiet{false};

 private:
  void look(std::span<const float> samples) {
    float peak = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const float a = std::fabs(samples[i]);
      peak = std::max(peak, a);
      const uint64_t from = watch_from.load(std::memory_order_relaxed);
      if (a > 1e-4f && frame_ + i >= from && first_loud.load(std::memory_order_relaxed) == kNone) {
        first_loud.store(frame_ + i, std::memory_order_release);
      }
    }
    // 1e-5 is -100 dBFS, 20 dB under the -80 dBFS trigger, which leaves a margin between the last
    // note's tail and what counts as the next note's sound.
    quiet.store(peak < 1e-5f, std::memory_order_release);
    frame_ += samples.size();
  }
  std::unique_ptr<Engine> inner_;
  uint64_t frame_ = 0;
};

void note_latency(int notes) {
  auto owned = std::make_unique<FirstSound>(piano());
  // Taken before the move: the object keeps its address while the player owns it.
  FirstSound& watch = *owned;
  auto started = Player::start(std::move(owned), 0.02, OutputMode::Silent, 0);
  if (!started) {
    std::printf("player: %s\n", started.error().c_str());
    return;
  }
  Player& p = **started;
  std::vector<double> ms;
  for (int n = 0; n < notes; ++n) {
    // One 5 s deadline covers both the wait for silence and the wait for sound, so neither can
    // hang the run.
    const auto give_up = steady::now() + std::chrono::seconds(5);
    while (!watch.quiet.load() && steady::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto pushed = steady::now();
    const uint64_t stamp = p.stamp();
    // The watch is armed before the event is sent, and from the event's own stamp, so the note
    // cannot sound unseen and older frames do not count.
    watch.first_loud.store(FirstSound::kNone);
    watch.watch_from.store(stamp);
    p.events->send({stamp, 0, EventKind::NoteOn(static_cast<uint8_t>(48 + n % 24), 100)});
    uint64_t frame = FirstSound::kNone;
    while (steady::now() < give_up) {
      frame = watch.first_loud.load(std::memory_order_acquire);
      // A loud frame is noted when it is rendered, ahead of the output; the note counts as heard
      // once the player's clock has passed that frame.
      if (frame != FirstSound::kNone && p.clock->frames.load() > frame) break;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ms.push_back(std::chrono::duration<double, std::milli>(steady::now() - pushed).count());
    p.events->send({p.stamp(), 0, EventKind::NoteOff(static_cast<uint8_t>(48 + n % 24))});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::sort(ms.begin(), ms.end());
  std::printf("note-on to first sound at the silent output (%d notes, lead %.1f ms, ticks of 10 ms)\n",
              notes, 1000.0 * static_cast<double>(p.delay) / kRate);
  std::printf("  min %.1f ms, median %.1f ms, max %.1f ms; underruns %llu\n", ms.front(),
              ms[ms.size() / 2], ms.back(), static_cast<unsigned long long>(p.stats->underruns.load()));
}

}  // namespace
}  // namespace melvark

int main(int argc, char** argv) {
  double seconds = 30;
  int notes = 20;
  // Options come in pairs of name and value; unknown pairs and a last name without a value are
  // passed over.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--notes") == 0) notes = std::atoi(argv[i + 1]);
  }
  melvark::render_load(seconds);
  // At least one note, so the list of times is not empty when its first and last are read.
  melvark::note_latency(std::max(notes, 1));
  return 0;
}
