// The output tap: a WAV copy of everything the live player hands to the device, for looking
// at the live output. The pull copies each device buffer's stereo into the tap ring, dropping
// what does not fit; the writer thread empties the ring into the file and, once a second,
// makes the file's header valid for what has been written, so the file can be read while it
// grows.
//
// Lifecycle, in call order:
//   tap_start(mode, rate)   reads MELVARK_TAP_WAV; shared and exclusive mode only
//   pull.tap(tap->ring())   before the output starts
//   ~Tap                    after the output has stopped: writes what is left, completes the
//                           header and joins the writer
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "melvark/live/device.h"
#include "melvark/live/queues.h"

namespace melvark {

class Tap {
 public:
  // Creates the file (replacing one of that name) and starts the writer. A file that cannot be
  // created prints "the tap {}: {}" on standard error and gives no tap.
  static std::unique_ptr<Tap> start(const std::string& path, double rate);
  ~Tap();
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;

  const std::shared_ptr<SampleRing>& ring() const { return ring_; }

  struct Writer;

 private:
  Tap() = default;
  std::shared_ptr<SampleRing> ring_;
  std::unique_ptr<Writer> writer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The tap MELVARK_TAP_WAV asks for, in shared and exclusive mode; none otherwise.
std::unique_ptr<Tap> tap_start(OutputMode mode, double rate);

}  // namespace melvark
