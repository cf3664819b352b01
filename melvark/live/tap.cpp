/*
 * Copies the live stereo samples into a 32-bit float WAV file on a thread of its own. tap_start
 * decides whether there is a tap at all; start then opens the file, sizes the ring and launches
 * the writer loop. The destructor sets stop_, but the loop looks at it only after an empty read,
 * so what the ring still holds is written before the header is completed.
 */
#include "melvark/live/tap.h"

#include <chrono>
#include <cstdio>
#include <vector>

#include "melvark-core/cast.h"
#include "melvark-core/platform/env.h"
#include "melvark-core/formats/wav.h"
#include "melvark/platform/system.h"
#include "melvark/platform/threads.h"

namespace melvark {

namespace {
constexpr auto kTapNap = std::chrono::milliseconds(20);
constexpr auto kRefreshEvery = std::chrono::seconds(1);
constexpr std::size_t kChunk = 8192;  // samples taken from the ring at a time
}  // namespace

struct Tap::Writer {
  wav::Writer file;
};

std::unique_ptr<Tap> Tap::start(const std::string& path, double rate) {
  const uint32_t file_rate = saturate_cast<uint32_t>(rate);
  auto file = wav::Writer::create_in_place(path, 2, file_rate, wav::SampleFormat::F32);
  if (!file) {
    std::fprintf(stderr, "the tap %s: %s\n", path.c_str(), file.error().c_str());
    return nullptr;
  }
  // The constructor is private, so make_unique could not call it.
  std::unique_ptr<Tap> tap(new Tap());
  // Four seconds of stereo: the writer naps 20 ms at a time, so this covers any write stall
  // far longer than that.
  tap->ring_ = std::make_shared<SampleRing>(8 * static_cast<std::size_t>(file_rate));
  tap->writer_ = std::make_unique<Writer>(Writer{std::move(*file)});
  // A plain pointer is enough here: the Tap stays at one heap address, and its destructor joins
  // the thread before any member goes.
  tap->thread_ = std::thread([t = tap.get()] {
    platform::set_thread_name("melvark-tap");
    std::vector<float> chunk(kChunk);
    auto refreshed = std::chrono::steady_clock::now();
    for (;;) {
      // Rounds the count down to an even number so that only whole stereo pairs are written: 7
      // becomes 6.
      const std::size_t n = t->ring_->read(chunk) & ~std::size_t{1};
      if (n > 0) (void)t->writer_->file.write({chunk.data(), n});  // a failed write loses it
      if (n == 0) {
        if (t->stop_.load(std::memory_order_acquire)) break;
        std::this_thread::sleep_for(kTapNap);
      }
      if (std::chrono::steady_clock::now() - refreshed >= kRefreshEvery) {
        (void)t->writer_->file.refresh();
        refreshed = std::chrono::steady_clock::now();
      }
    }
    (void)t->writer_->file.finish();
  });
  return tap;
}

Tap::~Tap() {
  stop_.store(true, std::memory_order_release);
  thread_.join();
}

std::unique_ptr<Tap> tap_start(OutputMode mode, double rate) {
  if (mode != OutputMode::Shared && mode != OutputMode::Exclusive) return nullptr;
  const std::optional<std::string> path = platform::env("MELVARK_TAP_WAV");
  if (!path || path->empty()) return nullptr;
  return Tap::start(*path, rate);
}

}  // namespace melvark
