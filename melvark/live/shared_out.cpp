#include "melvark/live/shared_out.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "melvark/live/device_queue.h"
#include "melvark/platform/device_words.h"
#include "melvark/platform/threads.h"

namespace melvark {

namespace {

using platform::DeviceError;
using platform::DeviceFault;
using platform::Nanos;
using std::chrono::milliseconds;

constexpr const char* kGone = "The requested device is no longer available. For example, it has been unplugged.";
constexpr auto kStreamCheck = milliseconds(50);
constexpr auto kSilentPass = milliseconds(10);
constexpr auto kRebuildEvery = milliseconds(500);
// A stream whose callbacks stop for longer than this is dropped (exactly this long is kept).
constexpr uint64_t kLongestGapMs = 1000;
// A device that keeps a queue of its own: each dropout adds this much to it, up to the most.
// Steps of 10 ms, a device period, grow no further than the dropouts ask; the most keeps a
// key's sound within a quarter of a second of the key on a machine that is busy throughout.
constexpr double kQueueStepS = 0.01;
constexpr double kQueueMostS = 0.2;

std::string backend_text(const DeviceError& error) {
  return fmt::format("A backend-specific error has occurred: {}", error.detail);
}

// What the device's error callback reports, as the sound library words it.
std::string stream_error_text(const DeviceError& error) {
  return error.fault == DeviceFault::Gone || error.fault == DeviceFault::Absent ? kGone
                                                                                : backend_text(error);
}

}  // namespace

std::string shared_error_text(const DeviceError& error, SharedStage stage, const std::string& name) {
  switch (error.fault) {
    case DeviceFault::Absent:
      return stage == SharedStage::Format ? "no audio output device" : kGone;
    case DeviceFault::Gone: return kGone;
    case DeviceFault::Unsupported:
      return stage == SharedStage::Format
                 ? "The requested stream type is not supported by the device."
                 : "The requested stream configuration is not supported by the device.";
    case DeviceFault::Invalid:
      if (stage == SharedStage::Build) {
        return "The requested device does not support this capability (invalid argument)";
      }
      break;
    case DeviceFault::Busy: return platform::device_busy_text(name);
    case DeviceFault::Denied:
    case DeviceFault::Other: break;
  }
  return backend_text(error);
}

Result<double> shared_rate(platform::AudioSystem& system) {
  auto format = system.shared_format();
  if (!format) return fail(shared_error_text(format.error(), SharedStage::Format, ""));
  return format->rate;
}

struct SharedOut::Keeper {
  Keeper(platform::AudioSystem& system, std::shared_ptr<Pull> pull, double rate,
         std::shared_ptr<Stats> stats)
      : system(system), time(system.time()), pull(std::move(pull)), rate(rate),
        stats(std::move(stats)) {}

  platform::AudioSystem& system;
  platform::TimeSource& time;
  std::shared_ptr<Pull> pull;
  const double rate;
  std::shared_ptr<Stats> stats;
  std::atomic<bool> stop{false};
  std::thread thread;

  Nanos start{0};
  // Whole milliseconds from `start` to the last data callback.
  std::atomic<uint64_t> heartbeat_ms{0};
  // The pull belongs to whoever holds this: a stream's callback or the keeper's silent pass.
  // Neither waits for it: the two never run at once (the keeper pulls only while it holds no
  // stream), so a failed try can only be a programming error, and plays silence.
  std::atomic<bool> pulling{false};
  // The device's own queue, for a device that keeps one (made at the first build).
  std::optional<DeviceQueue> queue;
  uint64_t dropouts_seen = 0;
  uint64_t least_queued = 0;

  // One stream and what its error callback reports.
  struct Broken {
    std::atomic<bool> flag{false};
    std::mutex lock;  // taken by the device's thread once, after it has stopped calling back
    std::string text;
  };

  uint64_t ms_since_start() const {
    const Nanos d = time.now() - start;
    return d.count() > 0 ? static_cast<uint64_t>(d.count() / 1'000'000) : 0;
  }

  void pull_into(std::span<float> buffer, std::size_t channels) {
    if (pulling.exchange(true, std::memory_order_acquire)) {
      std::fill(buffer.begin(), buffer.end(), 0.0f);
      return;
    }
    (*pull)(buffer, channels);
    pulling.store(false, std::memory_order_release);
  }

  // The stream builder: the stream and the device's name, or the error text.
  struct Built {
    std::unique_ptr<platform::AudioStream> stream;
    std::string name;
  };
  Result<Built> build(const std::shared_ptr<Broken>& broken, bool& moved, uint64_t& device_rate) {
    auto format = system.shared_format();
    if (!format) return fail(shared_error_text(format.error(), SharedStage::Format, ""));
    if (!format->is_float) return fail("unsupported output sample format {}", format->sample_format);
    if (format->rate != rate) {
      moved = true;
      device_rate = static_cast<uint64_t>(format->rate);
      return fail("{} plays at {} Hz, not {}", format->name, static_cast<int64_t>(format->rate), rate);
    }
    auto render = [this](std::span<float> buffer, std::size_t channels) {
      heartbeat_ms.store(ms_since_start(), std::memory_order_release);
      pull_into(buffer, channels);
    };
    auto error = [broken](const DeviceError& e) {
      {
        std::lock_guard lock(broken->lock);
        broken->text = stream_error_text(e);
      }
      broken->flag.store(true, std::memory_order_release);
    };
    // The device queues at least the player's lead, so a longer delay buys the device time too.
    format->buffer_s = static_cast<double>(pull->lead()) / rate;
    if (format->block_frames != 0) {
      // A device that takes a queue of our size: as little as makes the events sound when the
      // lead rules say, more after dropouts.
      if (!queue) {
        DeviceQueue::Rule rule;
        rule.target = device_queue_target(pull->lead(), pull->lead_minimum_s(), rate, format->block_frames);
        rule.step = static_cast<uint64_t>(kQueueStepS * rate);
        rule.most = static_cast<uint64_t>(kQueueMostS * rate);
        queue.emplace(rule);
        dropouts_seen = stats->underruns.load(std::memory_order_relaxed);
      }
      format->queue_frames = queue->frames(time.now());
    }
    format->ready = [pull = pull] { return pull->ready_frames(); };
    format->resting = [pull = pull] { return pull->resting(); };
    auto stream = system.play_shared(*format, rate, std::move(render), std::move(error));
    if (!stream) return fail(shared_error_text(stream.error(), SharedStage::Build, format->name));
    return Built{std::move(*stream), format->name};
  }

  // Grows the device's queue for the dropouts heard since the last look, brings it back after a
  // calm minute, and shows what it keeps.
  void follow_queue(platform::AudioStream& stream) {
    const Nanos now = time.now();
    const uint64_t dropouts = stats->underruns.load(std::memory_order_relaxed);
    if (dropouts != dropouts_seen) queue->dropout(now);
    dropouts_seen = dropouts;
    stream.keep_queued(queue->frames(now));
    const uint64_t queued = stream.queued_frames();
    // The least it keeps is the target as the stream holds it (a device period at least): what
    // it keeps while it has not grown.
    if (least_queued == 0 && queue->grown_by() == 0) least_queued = queued;
    stats->device_queue.store(queued, std::memory_order_relaxed);
    stats->device_queue_target.store(std::max(least_queued, queue->target()), std::memory_order_relaxed);
    stats->device_queue_grown_by.store(queue->grown_by(), std::memory_order_relaxed);
  }

  void run(std::promise<Result<std::string>> reply) {
    platform::set_thread_name("melvark-keeper");
    start = time.now();
    heartbeat_ms.store(0);
    auto broken = std::make_shared<Broken>();
    bool moved = false;
    uint64_t device_rate = 0;
    Result<Built> first = build(broken, moved, device_rate);
    if (!first) {
      reply.set_value(fail(first.error()));
      return;
    }
    std::unique_ptr<platform::AudioStream> stream = std::move(first->stream);
    reply.set_value(first->name);
    heartbeat_ms.store(ms_since_start());
    Nanos rebuilt_at = time.now();
    std::vector<float> silence(2 * static_cast<std::size_t>(rate / 100), 0.0f);

    platform::AudioStream::Gaps told;  // of the current stream's gaps, those handed on
    while (!stop.load(std::memory_order_acquire)) {
      if (stream) {
        // A playing stream is looked at in one nap: its checks need nothing sooner, and naps
        // short enough to see a stop at once cost an idle window more than its sound does. The
        // owner's stop waits one check at most.
        time.nap_for(kStreamCheck, stop);
        const platform::AudioStream::Gaps gaps = stream->gaps();
        if (gaps.frames > told.frames || gaps.count > told.count) {
          pull->device_gap(gaps.frames - std::min(gaps.frames, told.frames),
                           gaps.count - std::min(gaps.count, told.count));
          told = gaps;
        }
        if (queue) follow_queue(*stream);
        const uint64_t now_ms = ms_since_start();
        const uint64_t beat = heartbeat_ms.load(std::memory_order_acquire);
        const uint64_t gap = now_ms > beat ? now_ms - beat : 0;
        const bool failed = broken->flag.load(std::memory_order_acquire);
        if (failed || gap > kLongestGapMs) {
          stream.reset();  // joins the device's thread
          // Not printed here: whoever shows the player's state says it once, in its own words.
          rebuilt_at = time.now();
          stats->output_losses.fetch_add(1, std::memory_order_relaxed);
          stats->output.store(static_cast<uint8_t>(OutputState::Away), std::memory_order_relaxed);
          if (failed) {
            std::lock_guard lock(broken->lock);
            stats->set_output_problem(broken->text);
          } else {
            stats->set_output_problem("the audio device stopped asking for sound");
          }
        }
        continue;
      }
      pull_into(silence, 2);
      time.sleep_for(kSilentPass, stop);
      if (time.now() - rebuilt_at < kRebuildEvery) continue;
      rebuilt_at = time.now();
      broken = std::make_shared<Broken>();
      moved = false;
      Result<Built> again = build(broken, moved, device_rate);
      if (again) {
        stream = std::move(again->stream);
        told = {};
        heartbeat_ms.store(ms_since_start());
        stats->device_rate.store(0, std::memory_order_relaxed);
        stats->output.store(static_cast<uint8_t>(OutputState::Playing), std::memory_order_relaxed);
        stats->set_output_problem("");
      } else {
        // Not printed: the player's status and statistics carry it.
        stats->device_rate.store(moved ? device_rate : 0, std::memory_order_relaxed);
        stats->output.store(static_cast<uint8_t>(moved ? OutputState::Moved : OutputState::Away),
                            std::memory_order_relaxed);
        stats->set_output_problem(again.error());
      }
    }
    stream.reset();
  }
};

Result<std::unique_ptr<Output>> SharedOut::keep(platform::AudioSystem& system,
                                                std::shared_ptr<Pull> pull, double rate,
                                                std::shared_ptr<Stats> stats) {
  std::unique_ptr<SharedOut> out(new SharedOut());
  out->keeper_ = std::make_unique<Keeper>(system, std::move(pull), rate, std::move(stats));
  Result<std::string> label = start_output_thread(*out->keeper_);
  if (!label) {
    out->keeper_.reset();
    return fail(label.error());
  }
  out->label_ = std::move(*label);
  return std::unique_ptr<Output>(std::move(out));
}

SharedOut::~SharedOut() {
  if (keeper_) stop_output_thread(*keeper_);
}

}  // namespace melvark
