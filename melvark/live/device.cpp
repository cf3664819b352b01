/*
 * Gives each output mode a pair of functions, one that tells the rate and one that opens the
 * output, and implements the output that needs no device. The two `backend_for` overloads split
 * the modes: Shared and Exclusive are built on a sound system, Silent and Host without one. The
 * silent output drives its `Pull` from its own thread, paced by the steady clock. Its destructor
 * has to wake that thread before joining it, since it may be resting inside the `Pull`.
 */
#include "melvark/live/device.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "melvark-core/cast.h"
#include "melvark/live/exclusive.h"
#include "melvark/live/shared_out.h"
#include "melvark/platform/audio_device.h"
#include "melvark/platform/threads.h"

namespace melvark {

namespace {

class SilentOutput final : public Output {
 public:
  SilentOutput(std::shared_ptr<Pull> pull, double rate) : pull_(std::move(pull)), rate_(rate) {
    // This comes before the thread starts, so the pull has been told before the first call of
    // `rest`.
    pull_->output_rests();
    thread_ = std::thread([this] { run(); });
  }
  ~SilentOutput() override {
    // The flag is set before `end_rest`, so a woken thread finds it and leaves the loop. The other
    // way round it could go back to rest and leave `join` waiting.
    stop_.store(true, std::memory_order_release);
    pull_->end_rest();
    thread_.join();
  }
  const std::string& label() const override { return label_; }

 private:
  static constexpr std::size_t kTickFrames = 480;

  void run() {
    platform::set_thread_name("melvark-silent");
    platform::raise_this_thread(platform::ThreadPriority::TimeCritical);
    std::vector<float> buffer(2 * kTickFrames, 0.0f);
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t k = 1; !stop_.load(std::memory_order_acquire); ++k) {
      (*pull_)(buffer, 2);
      // While nothing sounds it sleeps until something is sent; the pace starts again from the
      // moment it wakes, with a pull at once.
      if (pull_->rest(stop_)) {
        t0 = std::chrono::steady_clock::now();
        // The loop's `++k` makes this 1, so the pull after the next one is due a single tick after
        // waking.
        k = 0;
        continue;
      }
      // Worked out from `k` and the start, so rounding does not add up: at 48000 Hz tick 3 is due
      // 1440 / 48000 s, or 30 ms, after `t0`.
      const double due_s = static_cast<double>(kTickFrames * k) / rate_;
      const auto due = t0 + std::chrono::nanoseconds(saturate_cast<int64_t>(due_s * 1e9));
      std::this_thread::sleep_until(due);  // returns at once when the moment has passed
    }
  }

  std::shared_ptr<Pull> pull_;
  double rate_;
  std::string label_ = "silent output";
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Output> open_silent(std::shared_ptr<Pull> pull, double rate) {
  return std::make_unique<SilentOutput>(std::move(pull), rate);
}

OutputBackend backend_for(OutputMode mode) {
  OutputBackend backend;
  if (mode == OutputMode::Silent) {
    backend.rate = [] { return Result<double>(48000.0); };
    backend.open = [](std::shared_ptr<Pull> pull, double rate,
                      std::shared_ptr<Stats>) -> Result<std::unique_ptr<Output>> {
      return open_silent(std::move(pull), rate);
    };
    return backend;
  }
  if (mode == OutputMode::Shared || mode == OutputMode::Exclusive) {
    return backend_for(mode, platform::audio_system());
  }
  // Host mode has no output of its own: the host pulls.
  backend.rate = []() -> Result<double> { return fail("no audio output device"); };
  backend.open = [](std::shared_ptr<Pull>, double,
                    std::shared_ptr<Stats>) -> Result<std::unique_ptr<Output>> {
    return fail("the sound output could not be opened");
  };
  return backend;
}

OutputBackend backend_for(OutputMode mode, platform::AudioSystem& system) {
  // The test is the exact opposite of the one in the other overload, so the two cannot call each
  // other in a circle.
  if (mode != OutputMode::Shared && mode != OutputMode::Exclusive) return backend_for(mode);
  OutputBackend backend;
  if (mode == OutputMode::Shared) {
    // The functions hold the sound system by reference, so it must outlive the backend.
    backend.rate = [&system] { return shared_rate(system); };
    backend.open = [&system](std::shared_ptr<Pull> pull, double rate,
                             std::shared_ptr<Stats> stats) -> Result<std::unique_ptr<Output>> {
      return SharedOut::keep(system, std::move(pull), rate, std::move(stats));
    };
  } else {
    backend.rate = [&system] { return exclusive_rate(system); };
    backend.open = [&system](std::shared_ptr<Pull> pull, double rate,
                             std::shared_ptr<Stats> stats) -> Result<std::unique_ptr<Output>> {
      return ExclusiveOut::start(system, std::move(pull), saturate_cast<uint32_t>(rate),
                                 std::move(stats));
    };
  }
  return backend;
}

}  // namespace melvark
