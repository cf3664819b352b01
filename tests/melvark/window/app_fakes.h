// Stand-ins for the App's seams: devices that can be told to refuse a mode, an engine builder
// that finishes builds when a test says so, and a clock that moves only when told.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "melvark/window/app.h"
#include "melvark/live/device.h"
#include "melvark/live/osc_peer.h"
#include "test_util.h"

namespace melvark::testing {

// Renders silence and never holds a voice.
class QuietEngine final : public Engine {
 public:
  explicit QuietEngine(int id = 0) : id(id) {}
  void event(uint32_t, uint64_t) override {}
  void process(std::span<float> left, std::span<float> right) override {
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
  }
  bool idle() const override { return true; }
  uint32_t active_voices() const override { return 0; }
  int id;
};

// A device that pulls 480 frames every 10 ms, except while `held` is set: a device whose
// callbacks stall. The live clock runs on by the wall clock meanwhile and steps back at the first
// pull after the stall, which comes at once; the pace starts again from it.
class StallingOutput final : public Output {
 public:
  StallingOutput(std::shared_ptr<Pull> pull, std::shared_ptr<std::atomic<bool>> held)
      : pull_(std::move(pull)), held_(std::move(held)), thread_([this] { run(); }) {}
  ~StallingOutput() override {
    stop_.store(true);
    thread_.join();
  }
  const std::string& label() const override { return label_; }

 private:
  void run() {
    std::vector<float> buffer(2 * 480, 0.0f);
    while (!stop_.load()) {
      if (!held_->load()) (*pull_)(buffer, 2);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::shared_ptr<Pull> pull_;
  std::shared_ptr<std::atomic<bool>> held_;
  std::string label_ = "stalling output";
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: it starts once the rest is set
};

// Every mode plays through the silent output at the rate given for it (through a stalling one
// when `stall` is given); a mode in `refuse` fails to start with `reason`, one in `no_rate` fails
// to tell its rate.
struct FakeDevices {
  std::map<OutputMode, double> rates{{OutputMode::Shared, 48000},
                                     {OutputMode::Exclusive, 48000},
                                     {OutputMode::Silent, 48000}};
  std::set<OutputMode> refuse;
  std::set<OutputMode> no_rate;
  std::string reason = "the device is busy";
  std::shared_ptr<std::atomic<bool>> stall;
  // Every start asked for, in order: (mode, delay asked).
  std::vector<std::pair<OutputMode, double>> starts;
  int releases = 0;

  PlayerFactory factory() {
    PlayerFactory f;
    f.rate = [this](OutputMode mode, uint32_t host_rate) -> Result<double> {
      if (mode == OutputMode::Host) return static_cast<double>(host_rate);
      if (no_rate.count(mode)) return fail(reason);
      return rates.at(mode);
    };
    f.start = [this](std::unique_ptr<Engine> engine, double delay_s, OutputMode mode,
                     uint32_t host_rate) -> Result<std::unique_ptr<Player>> {
      starts.emplace_back(mode, delay_s);
      if (refuse.count(mode)) return fail(reason);
      if (mode == OutputMode::Host) return Player::start(std::move(engine), delay_s, mode, host_rate);
      const double rate = rates.at(mode);
      OutputBackend backend;
      backend.rate = [rate] { return Result<double>(rate); };
      backend.open = [stall = stall](std::shared_ptr<Pull> pull, double at,
                                     std::shared_ptr<Stats>) -> Result<std::unique_ptr<Output>> {
        if (stall) {
          return std::unique_ptr<Output>(std::make_unique<StallingOutput>(std::move(pull), stall));
        }
        return open_silent(std::move(pull), at);
      };
      return Player::start(std::move(engine), delay_s, mode, host_rate, &backend);
    };
    f.release = [this](Player&) { ++releases; };
    return f;
  }
};

// Builds wait until the test finishes them; measurements likewise.
class FakeBuilder final : public EngineBuilder {
 public:
  struct Pending {
    BuildOrder order;
    std::optional<OneShot<BuildResult>::Sender> reply;
  };
  struct Measuring {
    MeasureOrder order;
    std::optional<OneShot<OwnRange>::Sender> reply;
  };

  Result<std::unique_ptr<Engine>> build_now(const Params&, const EngineSpec&, double) override {
    return std::unique_ptr<Engine>(std::make_unique<QuietEngine>());
  }
  void start(BuildOrder order, OneShot<BuildResult>::Sender reply) override {
    builds.push_back({std::move(order), std::move(reply)});
    if (finish_at_once) finish(builds.size() - 1);
  }
  void measure(MeasureOrder order, OneShot<OwnRange>::Sender reply) override {
    measures.push_back({std::move(order), std::move(reply)});
  }

  // Finishes build i with an engine, or with `error` when given.
  void finish(std::size_t i, std::optional<std::string> error = std::nullopt) {
    auto& reply = builds.at(i).reply;
    if (error) {
      reply->send(fail(*error));
    } else {
      reply->send(Built{std::make_unique<QuietEngine>(static_cast<int>(i)), 1.0});
    }
    reply.reset();
  }
  // The build thread ended without a word.
  void abandon(std::size_t i) { builds.at(i).reply.reset(); }
  void finish_measure(std::size_t i, double range_db) {
    auto& m = measures.at(i);
    m.reply->send(OwnRange{m.order.params, range_db});
    m.reply.reset();
  }
  std::vector<std::size_t> places() const {
    std::vector<std::size_t> out;
    for (const Pending& p : builds) out.push_back(p.order.place);
    return out;
  }

  std::vector<Pending> builds;
  std::vector<Measuring> measures;
  // Builds finish as they start, for code that waits for them (start-up's kept preset, the
  // host's text).
  bool finish_at_once = false;
};

// A clock that moves only when told.
struct FakeClock {
  std::shared_ptr<SteadyClock::time_point> at =
      std::make_shared<SteadyClock::time_point>(SteadyClock::now());
  std::function<SteadyClock::time_point()> fn() const {
    return [at = at] { return *at; };
  }
  void advance(std::chrono::nanoseconds by) { *at += by; }
};

// A silent App on fake devices with a fake builder and clock; the settings file lies in its own
// temporary folder.
struct AppRig {
  TempDir dir;
  FakeDevices devices;
  std::shared_ptr<FakeBuilder> builder = std::make_shared<FakeBuilder>();
  FakeClock clock;
  std::vector<std::string> spawned;

  std::filesystem::path settings() const { return dir.path() / "Quorline" / "Corvane" / "settings.json"; }

  LiveArgs args(OutputMode mode = OutputMode::Silent) const {
    LiveArgs a;
    a.silent = mode == OutputMode::Silent;
    a.exclusive = mode == OutputMode::Exclusive;
    a.osc_in = 0;  // tests run side by side: no fixed port
    a.settings = settings();
    return a;
  }

  AppSeams seams() {
    AppSeams s;
    s.players = devices.factory();
    s.builder = builder;
    s.spawn = [this](std::string_view what) -> Status {
      spawned.emplace_back(what);
      return {};
    };
    s.now = clock.fn();
    return s;
  }

  Result<std::unique_ptr<App>> start(const LiveArgs& a) { return App::create(a, seams()); }

  // An App with its OSC link open on a free port and its user folder in the rig's folder, its
  // sounds built by `builder` (the rig's own when none is given).
  Result<std::unique_ptr<App>> start_listening(std::shared_ptr<EngineBuilder> builder = nullptr) {
    LiveArgs a = args();
    a.osc_in = free_udp_port();
    a.home = dir.path() / "home";
    AppSeams s = seams();
    if (builder) s.builder = std::move(builder);
    return App::create(a, s);
  }
};

// Silence at a slow pace, so that a render of it is still running when a test acts on it.
class SlowEngine final : public Engine {
 public:
  void event(uint32_t, uint64_t) override {}
  void process(std::span<float> left, std::span<float> right) override {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
  }
  bool idle() const override { return false; }
  uint32_t active_voices() const override { return 0; }
};

// Slot builds finish at once; the engines built on the spot (renders) are slow ones when `slow` is
// set, and wait while the gate is shut.
class GatedBuilder final : public EngineBuilder {
 public:
  Result<std::unique_ptr<Engine>> build_now(const Params&, const EngineSpec&, double) override {
    std::unique_lock lock(mutex_);
    ++asked_;
    wake_.notify_all();
    wake_.wait(lock, [&] { return open_; });
    if (slow) return std::unique_ptr<Engine>(std::make_unique<SlowEngine>());
    return std::unique_ptr<Engine>(std::make_unique<QuietEngine>());
  }
  void start(BuildOrder, OneShot<BuildResult>::Sender reply) override {
    reply.send(Built{std::make_unique<QuietEngine>(), 0});
  }
  void measure(MeasureOrder order, OneShot<OwnRange>::Sender reply) override {
    reply.send(OwnRange{std::move(order.params), 30});
  }
  void shut() {
    std::lock_guard lock(mutex_);
    open_ = false;
    asked_ = 0;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    wake_.notify_all();
  }
  // Waits until a render has asked for an engine.
  void wait_asked() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return asked_ > 0; });
  }
  std::atomic<bool> slow{false};

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool open_ = true;
  int asked_ = 0;
};

// `params` with the hammers' hardness set to `value`.
inline Params with_hardness(Params params, double value) {
  EXPECT_TRUE(params.set("hardness", value));
  return params;
}

// `params` with the hardness moved by `delta`, down where up would pass its top.
inline Params nudged(Params params, double delta) {
  const double value = params.get("hardness");
  EXPECT_TRUE(params.set("hardness", value + delta <= 1.0 ? value + delta : value - delta));
  return params;
}

// Four slots' flags from their letters: "AC" sets the first and the third.
inline std::array<bool, 4> flags(const char* on) {
  std::array<bool, 4> out{};
  for (const char* c = on; *c; ++c) out[static_cast<std::size_t>(*c - 'A')] = true;
  return out;
}

}  // namespace melvark::testing
