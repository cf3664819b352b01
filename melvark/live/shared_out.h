// Shared-mode output: the default device, shared with other programs through the sound
// server. One keeper thread per player owns the device stream: it builds it, answers the
// player's start once, drops a stream that reports an error or whose callbacks stop for more
// than a second, and while no stream plays it pulls silence at real-time pace (so the clock,
// the renderer and every event source run on) and builds the stream again every half second.
//
// Lifecycle, in call order:
//   shared_rate(system)          the default device's rate (the engine is built for it)
//   SharedOut::keep(...)         starts the keeper; returns once the first stream plays, with
//                                the device's name, or with the first build's error
//   ~SharedOut                   sets the keeper's stop flag and joins it (the keeper sees it
//                                within one look at its stream, 50 ms); the keeper closes the
//                                stream (joining the device's thread) before it ends
#pragma once

#include <memory>
#include <string>

#include "melvark-core/result.h"
#include "melvark/live/output.h"
#include "melvark/platform/audio_device.h"

namespace melvark {

// The default device's rate, or why it cannot be read ("no audio output device", ...).
Result<double> shared_rate(platform::AudioSystem& system);

// The texts of failed device calls in shared mode, by the stage that failed.
enum class SharedStage { Format, Build };
std::string shared_error_text(const platform::DeviceError& error, SharedStage stage,
                              const std::string& name);

class SharedOut final : public Output {
 public:
  static Result<std::unique_ptr<Output>> keep(platform::AudioSystem& system,
                                              std::shared_ptr<Pull> pull, double rate,
                                              std::shared_ptr<Stats> stats);
  ~SharedOut() override;
  const std::string& label() const override { return label_; }

  struct Keeper;

 private:
  SharedOut() = default;
  std::string label_;
  std::unique_ptr<Keeper> keeper_;
};

}  // namespace melvark
