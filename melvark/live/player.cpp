// Index: output_rate and the lead rules; the render-ahead thread; Player::start (host mode,
// then device modes); the player's commands; teardown.
#include "melvark/live/player.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "melvark-core/cast.h"
#include "melvark-core/stream/sound_thread.h"
#include "melvark/platform/threads.h"

namespace melvark {

namespace {

using std::chrono::steady_clock;

// The ring holds the lead twice over plus this many samples (about 0.25 s of stereo at 48 kHz),
// so the renderer is never held back by the ring itself.
constexpr uint64_t kRingSlack = 24576;
// Longest lead kept: 10 s at any rate is plenty for any device and keeps the ring's size sane.
constexpr double kMaxLeadS = 10.0;
// Reclaimer queue: engines and closures leave a few at a time.
constexpr std::size_t kReclaimCapacity = 256;

// While playing, the render-ahead thread looks at the ring at least this often, whatever the
// output's wake-ups: a pull's notification can come between its look and its wait and be lost.
constexpr std::chrono::microseconds kPlayingWait{2000};
// While resting, the longest it sleeps: a device that stopped pulling needs nothing meanwhile.
constexpr std::chrono::microseconds kLongestRest{100000};

// While the renderer rests, each pull still wakes the thread, which tops the ring up with cheap
// silence; the time-out only covers a lost notification. It fires once the ring, `ahead` frames
// past the output, is down to half of the device's largest pull: a lost wake-up then still
// leaves the pull after next enough to play, and the next pull normally comes first.
std::chrono::microseconds rest_wait(uint64_t rendered, uint64_t played, uint64_t largest_pull,
                                    double rate) {
  const double ahead = rendered > played ? static_cast<double>(rendered - played) : 0.0;
  const double spare = ahead - static_cast<double>(largest_pull) / 2.0;
  const auto wait = std::chrono::microseconds(static_cast<int64_t>(std::max(spare, 0.0) / rate * 1e6));
  return std::clamp(wait, kPlayingWait, kLongestRest);
}

// Renders blocks ahead of the output until `stop` is found set at the end of a turn, staying the
// lead less a margin ahead of the frames the output has taken.
void render_ahead(std::unique_ptr<Renderer> renderer, std::shared_ptr<SampleRing> ring,
                  std::shared_ptr<Clock> clock, std::shared_ptr<WakeSignal> wake,
                  const std::atomic<bool>& stop, uint64_t lead) {
  platform::set_thread_name("melvark-render");
  platform::raise_this_thread(platform::ThreadPriority::ProAudio);
  DenormalsOff denormals;

  const bool small = renderer->small_blocks();
  const std::size_t h = small ? kPieceFrames : kBlockFrames;
  const uint64_t margin = small ? 128 : 512;  // keeps a block's worth of slack for the device
  const uint64_t ahead_of_output = lead > margin ? lead - margin : 0;
  Stats& stats = renderer->stats();
  std::vector<float> interleaved(2 * kBlockFrames);

  uint64_t skipped = 0;  // of the clock's skipped frames, those the timeline has moved on by
  uint64_t silent_run = 0;  // frames of exact silence written last, one after another
  while (!stop.load(std::memory_order_acquire)) {
    if (const uint64_t s = clock->skipped.load(std::memory_order_acquire); s != skipped) {
      renderer->skip(s - skipped);
      skipped = s;
    }
    const uint32_t bell = wake->bell->rings();  // all that was sent before it is taken now
    renderer->take();
    wake->resting.store(renderer->resting(), std::memory_order_relaxed);
    const uint64_t limit = std::max<uint64_t>(clock->frames.load(std::memory_order_acquire) + ahead_of_output, h);
    if (renderer->rendered() + h > limit || ring->free() < 2 * h) {
      if (stats.callbacks.load(std::memory_order_relaxed) >= 5) {
        stats.counting.store(true, std::memory_order_relaxed);
      }
      // At rest with the ring topped up, no take running and no statistics log measuring each
      // second, the silent output may sleep until something is sent; it wakes this thread as it
      // wakes.
      const bool quiet = renderer->resting() && stats.record.load(std::memory_order_relaxed) == 0 &&
                         !measuring();
      wake->quiet.store(quiet ? uint64_t{bell} + 1 : 0, std::memory_order_release);
      // Only once underruns count: before, the clock waits for the first rendered frames and
      // the silence the device plays meanwhile is no part of the timeline.
      // And only once all the ring holds is silence: the limiter's look-ahead still gives out
      // the end of a note after the engines went quiet, and a sleeping renderer's ring waits.
      if (quiet && stats.counting.load(std::memory_order_relaxed) &&
          silent_run >= ring->available() / 2 && !wake->output_rests.load(std::memory_order_acquire)) {
        // Nothing to render until something is sent: sleep on the bell, the output playing
        // silence meanwhile. Announced before the last look at the bell, so a send after it
        // ends the wait; the stop rings the bell too.
        wake->asleep.store(WakeSignal::kAsleep, std::memory_order_release);
        stats.load.store(0, std::memory_order_relaxed);  // it renders nothing meanwhile
        if (wake->bell->rings() == bell && !stop.load(std::memory_order_acquire)) wake->bell->wait(bell);
        const uint64_t played = wake->asleep.exchange(0, std::memory_order_acq_rel) & ~WakeSignal::kAsleep;
        renderer->skip(played);
        continue;
      }
      const auto wait = renderer->resting()
                            ? rest_wait(renderer->rendered(), clock->frames.load(std::memory_order_acquire),
                                        stats.largest_block.load(std::memory_order_relaxed), clock->rate)
                            : kPlayingWait;
      std::unique_lock lock(wake->mutex);
      // Looked at under the lock, so the stop's notification and the silent output's waking
      // cannot slip in before the wait.
      const auto woken = [&] {
        return stop.load(std::memory_order_acquire) || !wake->parked.load(std::memory_order_acquire);
      };
      if (stop.load(std::memory_order_acquire)) continue;
      if (wake->parked.load(std::memory_order_acquire)) {
        wake->cv.wait(lock, woken);
      } else {
        wake->cv.wait_for(lock, wait);
      }
      continue;
    }
    renderer->render(h);
    const auto left = renderer->left(h);
    const auto right = renderer->right(h);
    for (std::size_t i = 0; i < h; ++i) {
      interleaved[2 * i] = left[i];
      interleaved[2 * i + 1] = right[i];
    }
    // Only the output frees places, so the room seen above is still there.
    ring->write({interleaved.data(), 2 * h});
    const bool silence = std::all_of(interleaved.begin(), interleaved.begin() + static_cast<std::ptrdiff_t>(2 * h),
                                     [](float x) { return x == 0.0f; });
    silent_run = silence ? silent_run + h : 0;
    renderer->done(h);
  }
  // The renderer and its engines end here, on this thread, as the thread ends.
}

}  // namespace

Result<double> output_rate(OutputMode mode, uint32_t host_rate) {
  switch (mode) {
    case OutputMode::Silent: return 48000.0;
    case OutputMode::Host: return static_cast<double>(host_rate);
    case OutputMode::Shared:
    case OutputMode::Exclusive: break;
  }
  return backend_for(mode).rate();
}

void raise_sound_thread() { platform::raise_this_thread(platform::ThreadPriority::Highest); }

double lead_minimum_s(OutputMode mode, bool small_blocks) {
  if (!small_blocks) return 0.045;
  switch (mode) {
    case OutputMode::Shared: return 0.02;
    case OutputMode::Exclusive: return 0.015;
    case OutputMode::Silent: return 0.02;
    case OutputMode::Host: return 0.0;
  }
  return 0.045;
}

uint64_t lead_frames(double delay_s, double minimum_s, double rate) {
  const double seconds = std::min(std::max(minimum_s, delay_s), kMaxLeadS);  // NaN: the minimum
  return saturate_cast<uint64_t>(seconds * rate);
}

Lead raise_lead(uint64_t lead, double minimum_s, double rate, uint64_t largest_block) {
  const uint64_t p = saturate_cast<uint64_t>(std::round(0.01 * rate));
  if (largest_block <= p) return {lead, std::nullopt};
  const uint64_t u = saturate_cast<uint64_t>(minimum_s * rate);
  const uint64_t wanted = largest_block + (u > p ? u - p : 0);
  const uint64_t target = std::min(lead + 8192, std::max(lead, wanted));
  Lead out{target, std::nullopt};
  if (target > lead) out.raised = std::make_pair(largest_block, lead);
  return out;
}

Result<std::unique_ptr<Player>> Player::start(std::unique_ptr<Engine> engine, double delay_s,
                                              OutputMode mode, uint32_t host_rate,
                                              const OutputBackend* backend) {
  on_sound_thread_start(&raise_sound_thread);  // the first player of the process wins

  const OutputBackend chosen = backend ? *backend : backend_for(mode);
  Result<double> rate_or = backend && mode != OutputMode::Host ? chosen.rate()
                                                               : output_rate(mode, host_rate);
  if (!rate_or) return std::move(rate_or).take_error();
  const double rate = *rate_or;

  std::unique_ptr<Player> player(new Player());
  Player& p = *player;
  p.mode = mode;
  p.small_blocks = delay_s < 0.06 && engine->pieces();
  const double minimum_s = lead_minimum_s(mode, p.small_blocks);
  const uint64_t lead = lead_frames(delay_s, minimum_s, rate);
  p.clock = std::make_shared<Clock>(rate, mode == OutputMode::Host);
  p.stats = std::make_shared<Stats>();
  p.keys = std::make_shared<Keys>();
  p.velocities = std::make_shared<Velocities>();
  p.take = std::make_shared<KeyTake>();
  p.records = std::make_shared<RecordLink>(rate);
  p.events = std::make_shared<EventChannel>(kEventCapacity);
  p.cmds = std::make_shared<CommandChannel>(kCommandCapacity);
  p.reclaimer_ = std::make_unique<Reclaimer>(kReclaimCapacity);

  if (mode == OutputMode::Host) {
    if (!engine->pieces()) engine = std::make_unique<InBlocks>(std::move(engine));
    auto renderer = std::make_unique<Renderer>(std::move(engine), p.events, p.cmds, rate, p.stats,
                                               p.keys, Recorder(rate, p.records), true,
                                               p.reclaimer_.get());
    p.delay = saturate_cast<uint64_t>(std::round(std::max(delay_s, 0.0) * rate));
    renderer->set_lead(p.delay);
    p.small_blocks = true;
    p.device = "the host";
    p.host_ = std::make_unique<HostRender>(std::move(renderer), p.clock, p.velocities, p.delay);
    return player;
  }

  auto ring = std::make_shared<SampleRing>(2 * lead + kRingSlack);
  p.wake_ = std::make_shared<WakeSignal>();
  p.events->ring_on_send(p.wake_->bell);  // a sleeping silent output wakes to what is sent
  p.cmds->ring_on_send(p.wake_->bell);
  auto pull = std::make_shared<Pull>(ring, p.stats, p.clock, p.wake_);
  pull->set_lead(lead, minimum_s);
  p.tap_ = tap_start(mode, rate);
  if (p.tap_) pull->tap(p.tap_->ring());
  auto opened = chosen.open(pull, rate, p.stats);
  if (!opened) return std::move(opened).take_error();
  p.output_ = std::move(*opened);
  p.pull_ = std::move(pull);
  p.device = p.output_->label();

  // Let the output settle and show its block size.
  const auto t0 = steady_clock::now();
  while (p.stats->callbacks.load() <= 5 && steady_clock::now() - t0 < std::chrono::milliseconds(400)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const Lead raised = raise_lead(lead, minimum_s, rate, p.stats->largest_block.load());
  p.raised = raised.raised;
  p.delay = raised.frames;

  auto renderer = std::make_unique<Renderer>(std::move(engine), p.events, p.cmds, rate, p.stats,
                                             p.keys, Recorder(rate, p.records), p.small_blocks,
                                             p.reclaimer_.get());
  renderer->set_lead(p.delay);
  renderer->bound_note_ons(true);
  p.render_thread_ = std::thread(render_ahead, std::move(renderer), std::move(ring), p.clock,
                                 p.wake_, std::cref(p.stop_), p.delay);
  return player;
}

Player::~Player() {
  stop_.store(true, std::memory_order_release);
  if (wake_) {
    wake_->bell->ring();  // a render-ahead thread asleep on it
    // A resting render-ahead thread sleeps up to a tenth of a second: wake it. Taking the lock
    // puts the flag either before its look or after it has begun to wait.
    { std::lock_guard lock(wake_->mutex); }
    wake_->cv.notify_all();
  }
  if (render_thread_.joinable()) render_thread_.join();
  output_.reset();
  tap_.reset();
  host_.reset();
  reclaimer_.reset();
}

void Player::catch_up() {
  if (!wake_ || !wake_->parked.load(std::memory_order_acquire)) return;
  wake_->bell->ring();
  for (int i = 0; i < 50 && wake_->parked.load(std::memory_order_acquire); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Player::release_output() {
  if (released_ || (mode != OutputMode::Shared && mode != OutputMode::Exclusive) || !output_) return;
  // The old output's thread is joined here, so the pull has one caller at a time.
  output_.reset();
  output_ = open_silent(pull_, clock->rate);
  released_ = true;
}

void Player::layers(LayerChange change) { cmds->send(Cmd::change_layers(std::move(change))); }

void Player::panic() { cmds->send(Cmd::panic()); }

void Player::switch_engine(std::unique_ptr<Engine> engine) {
  cmds->send(Cmd::switch_to(std::move(engine), small_blocks));
}

}  // namespace melvark
