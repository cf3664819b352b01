// The window application's idle tick, printed as figures: the App runs the silent player with
// nothing to build, measure or answer, as it does between a player's notes, and the tick is timed
// over many frames. The tick runs once per frame on the window thread, so its cost comes out of
// the frame's budget of 33 ms.
// Usage: app_tick_bench [ticks]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "melvark/window/app.h"

namespace {

using namespace melvark;
using std::chrono::steady_clock;

// The first engine is built for real; builds and measurements after it answer at once, so the
// ticks measured are idle ones.
class Instant final : public EngineBuilder {
 public:
  Result<std::unique_ptr<Engine>> build_now(const Params& params, const EngineSpec& spec,
                                            double rate) override {
    return spec.build(params, rate);
  }
  void start(BuildOrder, OneShot<BuildResult>::Sender reply) override {
    reply.send(fail("not built here"));
  }
  void measure(MeasureOrder order, OneShot<OwnRange>::Sender reply) override {
    reply.send(OwnRange{std::move(order.params), 0.0});
  }
};

}  // namespace

int main(int argc, char** argv) {
  const long ticks = argc > 1 ? std::max(1L, std::atol(argv[1])) : 200000;
  LiveArgs args;
  args.silent = true;
  args.osc_in = 0;
  args.settings = std::filesystem::temp_directory_path() / "app_tick_bench" / "settings.json";
  AppSeams seams;
  seams.builder = std::make_shared<Instant>();
  auto started = App::create(args, seams);
  if (!started) {
    std::fprintf(stderr, "error: %s\n", started.error().c_str());
    return 1;
  }
  App& app = **started;
  for (int i = 0; i < 10; ++i) app.tick();  // the own range arrives; from here on nothing is due

  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(ticks));
  for (long i = 0; i < ticks; ++i) {
    const auto t0 = steady_clock::now();
    app.tick();
    us.push_back(std::chrono::duration<double, std::micro>(steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double u : us) sum += u;
  auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
  std::printf("idle tick over %ld ticks: mean %.3f us, median %.3f us, p99 %.3f us, max %.1f us\n",
              ticks, sum / static_cast<double>(us.size()), at(0.5), at(0.99), us.back());
  std::filesystem::remove_all(args.settings->parent_path());
  return 0;
}
