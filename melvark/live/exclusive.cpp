/*
 * Feeds one card from a thread that is in one of two states: with an open stream it pulls, scales
 * and converts a period per wake; without one it pulls and discards sound while it waits to open
 * the card again. The first open differs, since its result answers the promise given to the thread
 * and a failure there ends it. Gain arrives through a shared atomic, the output's state leaves
 * through `Stats`, and the stop flag ends either state.
 */
#include "melvark/live/exclusive.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "melvark/live/volume.h"
#include "melvark/platform/device_words.h"
#include "melvark/platform/threads.h"

namespace melvark {

namespace {

using platform::DeviceError;
using platform::DeviceFault;
using platform::Nanos;
using platform::PcmFormat;
using std::chrono::milliseconds;

constexpr auto kWaitLimit = milliseconds(500);
constexpr auto kSilentPass = milliseconds(10);
constexpr auto kReopenAfter = milliseconds(500);
// The first wakes of a stream come irregularly while the card fills; lateness counts after them.
constexpr uint64_t kSettlingWakes = 21;

// Zero maps to itself, so a generator must be seeded with something else; from a nonzero state
// zero is never reached.
uint32_t xorshift(uint32_t& x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

double rounded(double x) { return std::round(x); }  // half away from zero

int32_t to_int(float s, double scale, double low, double high) {
  if (std::isnan(s)) return 0;
  return static_cast<int32_t>(std::clamp(rounded(static_cast<double>(s) * scale), low, high));
}

}  // namespace

const char* format_name(PcmFormat format) {
  switch (format) {
    case PcmFormat::F32: return "32-bit float";
    case PcmFormat::S32: return "32 bits";
    case PcmFormat::S24In32:
    case PcmFormat::S24Packed: return "24 bits";
    case PcmFormat::S16: return "16 bits, dithered";
  }
  return "";
}

// `out` must hold 4 bytes per sample, 3 for S24Packed and 2 for S16. Wider values go through
// memcpy, so it needs no alignment.
void write_pcm(std::span<const float> samples, PcmFormat format, std::span<std::byte> out,
               Dither& dither) {
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  for (std::size_t m = 0; m < samples.size(); ++m) {
    const float s = samples[m];
    switch (format) {
      case PcmFormat::F32: {
        const float v = std::isnan(s) ? 0.0f : s;
        std::memcpy(p + 4 * m, &v, 4);
        break;
      }
      case PcmFormat::S32: {
        const int32_t v = to_int(s, 2147483648.0, -2147483648.0, 2147483647.0);
        std::memcpy(p + 4 * m, &v, 4);
        break;
      }
      case PcmFormat::S24In32: {
        const int32_t v = to_int(s, 8388608.0, -8388608.0, 8388607.0);
        // The 24 bits sit in the top three bytes above a zero byte: -1 is stored as 0xFFFFFF00.
        const uint32_t shifted = static_cast<uint32_t>(v) << 8;
        std::memcpy(p + 4 * m, &shifted, 4);
        break;
      }
      case PcmFormat::S24Packed: {
        const auto v = static_cast<uint32_t>(to_int(s, 8388608.0, -8388608.0, 8388607.0));
        // Lowest byte first: -2 is written as FE FF FF.
        p[3 * m] = static_cast<unsigned char>(v);
        p[3 * m + 1] = static_cast<unsigned char>(v >> 8);
        p[3 * m + 2] = static_cast<unsigned char>(v >> 16);
        break;
      }
      case PcmFormat::S16: {
        // Even indexes are left and odd ones right, so `samples` must begin with a left sample.
        uint32_t& x = (m & 1) ? dither.right : dither.left;
        const float r1 = static_cast<float>(xorshift(x));
        const float r2 = static_cast<float>(xorshift(x));
        constexpr float kTwoToMinus32 = 1.0f / 4294967296.0f;
        const float clean = std::isnan(s) ? 0.0f : s;
        // The difference of two uniform draws has the triangular spread. With draws of 0.75 and
        // 0.25 and a sample of 0.5 the sum is 16384.5, which rounds to 16385. The clamp follows
        // the dither, since noise can push a full-scale sample out of range.
        const float value = std::round(r1 * kTwoToMinus32 - r2 * kTwoToMinus32 + clean * 32768.0f);
        const auto v = static_cast<int16_t>(std::clamp(value, -32768.0f, 32767.0f));
        std::memcpy(p + 2 * m, &v, 2);
        break;
      }
    }
  }
}

std::string exclusive_error_text(const DeviceError& error, const std::string& name, uint32_t rate) {
  switch (error.fault) {
    case DeviceFault::Absent: return "no audio output device";
    case DeviceFault::Unsupported: return fmt::format("{}: does not take {} Hz in exclusive mode", name, rate);
    case DeviceFault::Busy: return platform::device_busy_text(name);
    case DeviceFault::Denied: return platform::device_denied_text(name);
    case DeviceFault::Gone:
    case DeviceFault::Invalid:
    case DeviceFault::Other: break;
  }
  return fmt::format("{}: exclusive mode failed ({})", name, error.detail);
}

Result<double> exclusive_rate(platform::AudioSystem& system) {
  auto device = system.exclusive_device();
  if (!device) return fail(exclusive_error_text(device.error(), "", 0));
  for (uint32_t rate : {device->preferred_rate, 48000u, 44100u, 96000u}) {
    if (system.finest(rate)) return static_cast<double>(rate);
  }
  return fail("{}: no stereo format taken in exclusive mode", device->name);
}

struct ExclusiveOut::Runner {
  Runner(platform::AudioSystem& system, std::shared_ptr<Pull> pull, uint32_t rate,
         std::shared_ptr<Stats> stats)
      : system(system), time(system.time()), pull(std::move(pull)), rate(rate),
        stats(std::move(stats)) {}

  // Held by reference, so the audio system must outlive the thread.
  platform::AudioSystem& system;
  platform::TimeSource& time;
  std::shared_ptr<Pull> pull;
  const uint32_t rate;
  std::shared_ptr<Stats> stats;
  std::atomic<bool> stop{false};
  std::thread thread;
  Dither dither;

  struct Opened {
    std::unique_ptr<platform::ExclusiveStream> stream;
    std::string name;
    std::string id;
  };
  // The card, or the error text; `moved` tells a card that no longer takes the player's rate.
  Result<Opened> open(bool& moved, uint64_t& device_rate) {
    auto device = system.exclusive_device();
    if (!device) return fail(exclusive_error_text(device.error(), "", rate));
    auto stream = system.open_exclusive(rate);
    if (!stream) {
      // Only a refused rate counts as moved, and only when the card prefers another: with the
      // player at 44100 and the card at 48000, the caller gets true and 48000. A refusal at the
      // card's own preferred rate is an ordinary failure.
      moved = stream.error().fault == DeviceFault::Unsupported && device->preferred_rate != rate;
      device_rate = device->preferred_rate;
      return fail(exclusive_error_text(stream.error(), device->name, rate));
    }
    return Opened{std::move(*stream), device->name, device->id};
  }

  // Plays one stream until it fails or the stop flag is set.
  void play(platform::ExclusiveStream& stream, const std::string& device_id) {
    const uint32_t frames = stream.buffer_frames();
    // With soft volume the gain starts at 0, so nothing sounds at full level before the watcher
    // has supplied one.
    auto gain = std::make_shared<std::atomic<float>>(stream.soft_volume() ? 0.0f : 1.0f);
    std::optional<VolumeWatcher> watcher;
    if (stream.soft_volume()) watcher.emplace(system, device_id, gain);
    std::vector<float> scratch(2 * std::size_t{frames});
    float g0 = gain->load(std::memory_order_relaxed);
    // Two periods in nanoseconds: 480 frames at 48000 Hz give 20 ms.
    const Nanos late(static_cast<int64_t>(2e9 * frames / rate));

    // This buffer is handed over before any sound has been pulled, so it must hold silence, which
    // is zero bytes in each format write_pcm handles.
    std::span<std::byte> first = stream.buffer();
    std::fill(first.begin(), first.end(), std::byte{0});
    if (!stream.start() || stop.load(std::memory_order_acquire)) return;
    uint64_t wakes = 0;
    Nanos previous = time.now();
    for (;;) {
      // A false result gives no reason; run() tells a stop from a lost card by the flag.
      if (!stream.wait(kWaitLimit, stop)) return;
      const Nanos now = time.now();
      // The increment stands first in the condition so that each wake is counted, whether or not
      // the rest is evaluated.
      if (wakes++ >= kSettlingWakes && now - previous > late &&
          stats->counting.load(std::memory_order_relaxed)) {
        stats->underruns.fetch_add(1, std::memory_order_relaxed);
      }
      previous = now;
      (*pull)(scratch, 2);
      const float g1 = gain->load(std::memory_order_relaxed);
      // The ramp ends one step short of g1, where the next period starts. From 0 to 1 over 4
      // frames the gains are 0, 0.25, 0.5 and 0.75.
      const float step = (g1 - g0) / static_cast<float>(frames);
      for (uint32_t k = 0; k < frames; ++k) {
        const float g = g0 + static_cast<float>(k) * step;
        scratch[2 * k] *= g;
        scratch[2 * k + 1] *= g;
      }
      g0 = g1;
      write_pcm(scratch, stream.format(), stream.buffer(), dither);
      if (!stream.release() || stop.load(std::memory_order_acquire)) return;
    }
  }

  void note(bool ok, bool moved, uint64_t device_rate, std::string problem) {
    stats->device_rate.store(moved ? device_rate : 0, std::memory_order_relaxed);
    const OutputState state = ok ? OutputState::Playing : moved ? OutputState::Moved : OutputState::Away;
    stats->output.store(static_cast<uint8_t>(state), std::memory_order_relaxed);
    stats->set_output_problem(std::move(problem));
  }

  void run(std::promise<Result<std::string>> reply) {
    platform::set_thread_name("melvark-exclusive");
    bool moved = false;
    uint64_t device_rate = 0;
    Result<Opened> first = open(moved, device_rate);
    if (!first) {
      reply.set_value(fail(first.error()));
      return;
    }
    const double period_ms = static_cast<double>(first->stream->buffer_frames()) * 1000.0 / rate;
    reply.set_value(fmt::format("{} (exclusive: {} ms at a time, {})", first->name, period_ms,
                                format_name(first->stream->format())));
    platform::raise_this_thread(platform::ThreadPriority::ProAudio);

    std::optional<Opened> current(std::move(*first));
    // rate / 100 frames last as long as kSilentPass: 441 stereo frames at 44100 Hz.
    std::vector<float> silence(2 * std::size_t{rate / 100}, 0.0f);
    Nanos lost_at = time.now();
    while (!stop.load(std::memory_order_acquire)) {
      if (current) {
        play(*current->stream, current->id);
        current.reset();
        lost_at = time.now();
        // A stop also ends play() and must not be counted as a loss.
        if (stop.load(std::memory_order_acquire)) break;
        stats->output_losses.fetch_add(1, std::memory_order_relaxed);
        note(false, false, 0, "the audio device stopped asking for sound");
        continue;
      }
      (*pull)(silence, 2);
      time.sleep_for(kSilentPass, stop);
      if (time.now() - lost_at <= kReopenAfter) continue;
      // Reset before the attempt, so that a failed open waits out kReopenAfter again instead of
      // being repeated on the next pass.
      lost_at = time.now();
      Result<Opened> again = open(moved, device_rate);
      if (again) {
        current.emplace(std::move(*again));
        note(true, false, 0, "");
      } else {
        note(false, moved, device_rate, again.error());
      }
    }
  }
};

Result<std::unique_ptr<Output>> ExclusiveOut::start(platform::AudioSystem& system,
                                                    std::shared_ptr<Pull> pull, uint32_t rate,
                                                    std::shared_ptr<Stats> stats) {
  std::unique_ptr<ExclusiveOut> out(new ExclusiveOut());
  out->runner_ = std::make_unique<Runner>(system, std::move(pull), rate, std::move(stats));
  Result<std::string> label = start_output_thread(*out->runner_);
  if (!label) {
    // Destroying a joinable std::thread ends the program, so the thread must have been joined by
    // now. With runner_ empty the destructor skips its own stop.
    out->runner_.reset();
    return fail(label.error());
  }
  out->label_ = std::move(*label);
  return std::unique_ptr<Output>(std::move(out));
}

ExclusiveOut::~ExclusiveOut() {
  if (runner_) stop_output_thread(*runner_);
}

}  // namespace melvark
