// The OSC link's timing, printed as figures:
// - route lateness: 10,000 timed notes due 0.5 to 5 s ahead, handed to the MIDI route directly, and
// the
//   same sent as time-tagged bundles over UDP through the whole link, each delivered to a sink
//   that records when it arrived (target p99 under 2 ms);
// - time to close a link, woken by its stop message and by shutting its socket down.
// Usage: osc_link_bench [notes]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "melvark/live/osc_listener.h"
#include "melvark/live/osc_route.h"

namespace {

using namespace melvark;
using namespace std::chrono_literals;
using std::chrono::steady_clock;

// Records the arrival of message k (its index in the two data bytes) at slot k.
class Stamps final : public Sink {
 public:
  explicit Stamps(std::vector<steady_clock::time_point>& arrived, std::mutex& mutex)
      : arrived_(arrived), mutex_(mutex) {}
  void send(const Message& m) override {
    if ((m[0] & 0xF0) != 0x90) return;  // the closing messages
    const std::size_t k = std::size_t{m[1]} << 7 | m[2];
    std::lock_guard lock(mutex_);
    if (k < arrived_.size()) arrived_[k] = steady_clock::now();
  }

 private:
  std::vector<steady_clock::time_point>& arrived_;
  std::mutex& mutex_;
};

Message note(std::size_t k) {
  return {0x90, static_cast<uint8_t>(k >> 7 & 0x7F), static_cast<uint8_t>(k & 0x7F)};
}

void report(const char* what, std::vector<steady_clock::time_point> due,
            const std::vector<steady_clock::time_point>& arrived) {
  std::vector<double> late_ms;
  std::size_t missing = 0;
  for (std::size_t k = 0; k < due.size(); ++k) {
    if (arrived[k] == steady_clock::time_point{}) {
      ++missing;
      continue;
    }
    late_ms.push_back(std::chrono::duration<double, std::milli>(arrived[k] - due[k]).count());
  }
  std::sort(late_ms.begin(), late_ms.end());
  const auto at = [&](double q) {
    return late_ms.empty() ? 0.0 : late_ms[std::size_t(q * double(late_ms.size() - 1))];
  };
  std::printf(
      "%-28s %zu notes: lateness p50 %.3f ms, p99 %.3f ms, max %.3f ms, earliest %.3f ms, missing "
      "%zu\n",
      what, due.size(), at(0.5), at(0.99), late_ms.empty() ? 0.0 : late_ms.back(),
      late_ms.empty() ? 0.0 : late_ms.front(), missing);
}

std::vector<double> offsets_s(std::size_t n) {
  std::mt19937 rng(11);
  // From 0.5 s on, so every note is sent before it is due.
  std::uniform_real_distribution<double> spread(0.5, 5.0);
  std::vector<double> out(n);
  for (double& o : out) o = spread(rng);
  return out;
}

void route_alone(std::size_t n) {
  std::vector<steady_clock::time_point> arrived(n), due(n);
  std::mutex mutex;
  const std::vector<double> offsets = offsets_s(n);
  LiveOut out;
  out.route(std::make_unique<Stamps>(arrived, mutex));
  const auto t0 = steady_clock::now();
  for (std::size_t k = 0; k < n; ++k) {
    due[k] = t0 + std::chrono::duration_cast<steady_clock::duration>(
                      std::chrono::duration<double>(offsets[k]));
    while (!out.send(due[k], note(k))) std::this_thread::yield();
  }
  std::this_thread::sleep_for(5.2s);
  out.route(nullptr);
  std::lock_guard lock(mutex);
  report("route alone", due, arrived);
}

void through_the_link(std::size_t n) {
  std::vector<steady_clock::time_point> arrived(n), due(n);
  std::mutex mutex;
  const std::vector<double> offsets = offsets_s(n);
  PlayerLinks player{std::make_shared<EventChannel>(16), std::make_shared<CommandChannel>(16),
                     std::make_shared<Clock>(48000.0, false), std::make_shared<Velocities>(), 0,
                     std::make_shared<Stats>()};
  Result<std::unique_ptr<OscIn>> link = open_link(player, 0, "Corvane");
  if (!link) {
    std::printf("cannot open a link: %s\n", link.error().c_str());
    return;
  }
  (*link)->route(std::make_unique<Stamps>(arrived, mutex));
  platform::UdpSocket sender = platform::UdpSocket::bind_loopback(0).value();
  const platform::UdpAddress to = platform::UdpAddress::loopback((*link)->port());
  // One reading of both clocks maps a time tag to the steady clock.
  const auto t0 = steady_clock::now();
  const double t0_ntp = osc::now_ntp_seconds();
  for (std::size_t k = 0; k < n; ++k) {
    due[k] = t0 + std::chrono::duration_cast<steady_clock::duration>(
                      std::chrono::duration<double>(offsets[k]));
    const Message m = note(k);
    const std::vector<uint8_t> datagram =
        osc::bundle(osc::tag_of_seconds(t0_ntp + offsets[k]),
                    std::vector<std::vector<uint8_t>>{osc::encode(
                        "/mk/note_on",
                        {osc::Arg::integer(m[1]), osc::Arg::integer(m[2]), osc::Arg::integer(1)})});
    sender.send_to(datagram, to);
    if (k % 64 == 63) std::this_thread::sleep_for(1ms);  // a composing program's pace, not a flood
  }
  std::this_thread::sleep_for(5.3s);
  std::printf("link counted %llu messages, %llu dropped\n",
              static_cast<unsigned long long>((*link)->messages()),
              static_cast<unsigned long long>((*link)->dropped()));
  link->reset();
  std::lock_guard lock(mutex);
  report("through the link (UDP)", due, arrived);
}

void closing(bool by_message) {
  PlayerLinks player{std::make_shared<EventChannel>(16), std::make_shared<CommandChannel>(16),
                     std::make_shared<Clock>(48000.0, false), std::make_shared<Velocities>(), 0,
                     std::make_shared<Stats>()};
  std::vector<double> ms;
  for (int i = 0; i < 50; ++i) {
    ListenOptions options;
    options.wake_by_message = by_message;
    Result<std::unique_ptr<OscIn>> link = open_link(player, 0, "Corvane", options);
    if (!link) return;
    std::this_thread::sleep_for(5ms);  // the receive thread is blocked in its receive
    const auto t0 = steady_clock::now();
    link->reset();
    ms.push_back(std::chrono::duration<double, std::milli>(steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("close a link (%s): median %.3f ms, max %.3f ms over %zu closes\n",
              by_message ? "stop message" : "socket shut down", ms[ms.size() / 2], ms.back(),
              ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  if (n == 0 || n > 16384) {
    std::fprintf(stderr, "notes: 1 to 16384\n");
    return 2;
  }
  route_alone(n);
  through_the_link(n);
  closing(true);
  closing(false);
  return 0;
}
