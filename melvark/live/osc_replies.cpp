#include "melvark/live/osc_replies.h"

#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "melvark-core/platform/fileio.h"
#include "melvark-core/platform/thread.h"

namespace melvark {

namespace {

constexpr auto kReportPeriod = std::chrono::milliseconds(100);
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the longest start of a UTF-8 sequence at `s[0]` (at least 1): the bytes that one
// U+FFFD stands for, as Unicode recommends ("maximal subpart").
std::size_t maximal_subpart(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  std::size_t want = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    want = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    want = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    want = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t n = 1;
  while (n < want && n < s.size()) {
    const unsigned char c = b(n);
    const bool ok = n == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) break;
    ++n;
  }
  return n;
}

}  // namespace

void StopSignal::raise() {
  {
    std::lock_guard lock(mutex_);
    raised_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

bool StopSignal::wait_for(std::chrono::nanoseconds period) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, period, [&] { return raised(); });
}

void Subscriber::set(std::optional<UdpAddress> to) {
  std::lock_guard lock(mutex_);
  to_ = to;
}

std::optional<UdpAddress> Subscriber::get() const {
  std::lock_guard lock(mutex_);
  return to_;
}

void send_from_fresh_socket(std::span<const uint8_t> bytes, const UdpAddress& to) {
  Result<UdpSocket> socket = UdpSocket::bind_loopback(0);
  if (socket) socket->send_to(bytes, to);
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::optional<std::size_t> fault = utf8_fault(text);
    if (!fault) {
      out += text;
      break;
    }
    out += text.substr(0, *fault);
    out += kReplacement;
    text.remove_prefix(*fault + maximal_subpart(text.substr(*fault)));
  }
  return out;
}

std::optional<float> LimitingReport::period(float reduction_db, bool subscribed) {
  if (!subscribed) {
    was_limiting_ = false;
    return std::nullopt;
  }
  const float r = std::round(reduction_db * 10.0f) / 10.0f;  // halves away from zero
  const bool limiting = r >= 0.1f;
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
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    waiting_.clear();
  }
  cv_.notify_all();
  for (std::thread& t : workers_) t.join();
}

bool PicturePool::submit(std::vector<osc::Arg> args, const UdpAddress& from) {
  {
    std::lock_guard lock(mutex_);
    if (waiting_.size() < kWaiting) {
      waiting_.push_back({std::move(args), from});
      cv_.notify_one();
      return true;
    }
  }
  const std::string path =
      !args.empty() && args[0].kind == osc::Arg::Kind::Str ? args[0].s : std::string();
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
  for (;;) {
    Request request;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return closing_ || !waiting_.empty(); });
      if (closing_) return;
      request = std::move(waiting_.front());
      waiting_.pop_front();
    }
    answer_picture(*reader_, request.args, request.from);
  }
}

}  // namespace melvark
