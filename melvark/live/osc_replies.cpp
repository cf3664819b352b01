/*
 * Makes the OSC answers that would otherwise hold up the receive loop. The report thread wakes
 * each period, takes the limiter reduction out of the shared Stats, lets LimitingReport decide
 * whether it deserves a message and sends it to the current Subscriber. Picture requests go from
 * submit through a bounded list to the workers, which reply to each asker from a new socket.
 * StopSignal and Subscriber hold the state that other threads may change while the report thread
 * runs, each behind its own mutex.
 */
#include "melvark/live/osc_replies.h"

#include <cmath>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "melvark-core/platform/fileio.h"
#include "melvark-core/platform/thread.h"
#include "melvark-core/formats/utf8.h"

namespace melvark {

namespace {

constexpr auto kReportPeriod = std::chrono::milliseconds(100);
}  // namespace

void StopSignal::raise() {
  {
    // The flag is atomic but still changes under the mutex: otherwise it could be raised between a
    // waiter's test and its sleep, and that waiter would miss the notification.
    std::lock_guard lock(mutex_);
    raised_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

bool StopSignal::wait_for(std::chrono::nanoseconds period) const {
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping too, so a signal already raised returns true at once.
  return cv_.wait_for(lock, period, [&] { return raised(); });
}

void Subscriber::set(std::optional<UdpAddress> to) {
  std::lock_guard lock(mutex_);
  to_ = to;
}

std::optional<UdpAddress> Subscriber::get() const {
  std::lock_guard lock(mutex_);
  // A copy, so the caller sends without holding the mutex.
  return to_;
}

void send_from_fresh_socket(std::span<const uint8_t> bytes, const UdpAddress& to) {
  Result<UdpSocket> socket = UdpSocket::bind_loopback(0);
  if (socket) socket->send_to(bytes, to);
}

std::optional<float> LimitingReport::period(float reduction_db, bool subscribed) {
  if (!subscribed) {
    was_limiting_ = false;
    return std::nullopt;
  }
  const float r = std::round(reduction_db * 10.0f) / 10.0f;  // halves away from zero
  const bool limiting = r >= 0.1f;
  // One report follows the last limiting period, so the subscriber sees the value fall: reductions
  // of 0.26, 0.04 and 0.04 give 0.3, 0.0 and then nothing.
  const bool send = limiting || was_limiting_;
  was_limiting_ = limiting;
  if (!send) return std::nullopt;
  return r;
}

void run_limiting_report(const StopSignal& stop, Stats& stats, const Subscriber& subscriber,
                         UdpSocket& socket, const std::string& name) {
  platform::set_thread_name("limiting report");
  LimitingReport report;
  while (!stop.raised()) {
    if (stop.wait_for(kReportPeriod)) break;
    // Taken every period, listened to or not, so each period starts afresh.
    const float reduction = stats.limiting_osc.exchange(0.0f, std::memory_order_relaxed);
    const std::optional<UdpAddress> to = subscriber.get();
    // A value comes back only when `to` was set, and the same copy is used for the send, so the
    // dereference holds even if the subscription ends meanwhile.
    if (const std::optional<float> r = report.period(reduction, to.has_value())) {
      const osc::Arg args[] = {osc::Arg::real(*r), osc::Arg::text(name)};
      socket.send_to(osc::encode("/mk/limiting_db", args), *to);
    }
  }
}

namespace {

class NoPictures final : public PictureReader {
 public:
  Result<std::array<uint8_t, 3>> vivid_colour(const std::string& path) override {
    return fail(
        "The background picture {} couldn't be read: this version of the program cannot read "
        "pictures yet.",
        path);
  }
};

}  // namespace

std::shared_ptr<PictureReader> no_picture_reader() { return std::make_shared<NoPictures>(); }

std::string colour_text(const std::array<uint8_t, 3>& rgb) {
  // Padding keeps two digits per channel: {0, 10, 255} gives #000AFF.
  return fmt::format("#{:02X}{:02X}{:02X}", rgb[0], rgb[1], rgb[2]);
}

void answer_picture(PictureReader& reader, std::span<const osc::Arg> args, const UdpAddress& from) {
  const std::string path =
      !args.empty() && args[0].kind == osc::Arg::Kind::Str ? args[0].s : std::string();
  const Result<std::array<uint8_t, 3>> colour = reader.vivid_colour(path);
  const osc::Arg answer[] = {osc::Arg::text(colour ? "color" : "failed"),
                             osc::Arg::text(colour ? colour_text(*colour) : colour.error())};
  send_from_fresh_socket(osc::encode("/mk/picture_color", answer), from);
}

Result<std::unique_ptr<PicturePool>> PicturePool::start(std::shared_ptr<PictureReader> reader) {
  // The workers keep a raw pointer to the pool, which stays valid because moving the unique_ptr
  // out does not move the object.
  std::unique_ptr<PicturePool> pool(new PicturePool(std::move(reader)));
  try {
    for (std::size_t i = 0; i < kWorkers; ++i)
      pool->workers_.emplace_back([p = pool.get()] { p->work(); });
  } catch (const std::system_error& e) {
    return fail(e.code().message());  // the destructor joins the workers already started
  }
  return pool;
}

PicturePool::~PicturePool() {
  // Closing comes before joining, since a worker may be blocked in take.
  waiting_.close();
  for (std::thread& t : workers_) t.join();
}

bool PicturePool::submit(std::vector<osc::Arg> args, const UdpAddress& from) {
  // Named in the answer when the request is refused.
  const std::string path =
      !args.empty() && args[0].kind == osc::Arg::Kind::Str ? args[0].s : std::string();
  // The push takes the arguments away, so the path had to be copied before it.
  if (waiting_.push({std::move(args), from})) return true;
  const osc::Arg answer[] = {
      osc::Arg::text("failed"),
      osc::Arg::text(
          fmt::format("The background picture {} wasn't read: too many pictures are being read "
                      "at once. Ask again in a moment.",
                      path))};
  send_from_fresh_socket(osc::encode("/mk/picture_color", answer), from);
  return false;
}

void PicturePool::work() {
  platform::set_thread_name("picture colour");
  while (std::optional<Request> request = waiting_.take()) {
    // The workers share one reader, so vivid_colour can run on several threads at once.
    answer_picture(*reader_, request->args, request->from);
  }
}

}  // namespace melvark
