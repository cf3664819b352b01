// A scriptable sound device for tests, behind the same interface as ALSA. Its threads keep time
// by a `TimeSource` (a `ManualTime` in tests), and it records what it receives.
//
// Script: words "key=value" separated by spaces or commas inside a value list:
//   name=Fake           the device's name                     (default "Fake Device")
//   rate=48000          the shared rate, and the exclusive one unless `rates` says otherwise
//   rates=48000,96000   rates exclusive mode takes
//   channels=2          1 to 8
//   block=480           frames per device buffer (callback or period)
//   format=f32          shared mode's sample format: f32, i16, i32, ...
//   formats=f32,s32,s24in32,s24,s16   formats exclusive mode takes
//   fail=busy           every open fails: absent, busy, denied, unsupported, invalid, other
//   unplug=2000 replug=3000          milliseconds on the device's clock (from its making)
//   replug_rate=44100   the rate once plugged in again
//   stall=199.5:1001    after the last callback at or before 199.5 ms, the next comes 1001 ms on
//   master=1 hw_volume=1 volume_db=0 scalar=1 mute=0 mute_at=ms   the card's `Master` control
//   record=out.wav      every stream's samples, appended, written as 32-bit float WAV when a
//                       stream closes (the console tool's end-to-end tests read it)
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "melvark-core/result.h"
#include "melvark/platform/audio_device.h"

namespace melvark::platform {

struct FakeScript {
  std::string name = "Fake Device";
  double rate = 48000;
  std::vector<uint32_t> rates;  // empty: `rate` alone
  std::size_t channels = 2;
  std::size_t block = 480;
  std::string format = "f32";
  std::vector<PcmFormat> formats{std::begin(kPcmFormats), std::end(kPcmFormats)};
  std::optional<DeviceFault> fail;
  std::optional<double> unplug_ms, replug_ms, replug_rate;
  std::optional<std::pair<double, double>> stall;  // (at ms, for ms)
  bool master = true;
  bool hw_volume = true;
  float volume_db = 0;
  float scalar = 1;
  bool mute = false;
  std::optional<double> mute_at_ms;
  std::string record;
};

// Errors: "bad fake audio script: {}" naming the word.
Result<FakeScript> parse_fake_script(std::string_view text);

// What the device received and did, on its own clock.
struct FakeLog {
  struct Block {
    Nanos at{0};
    std::size_t first = 0;   // index of its first sample in `samples`
    std::size_t frames = 0;
  };
  std::vector<Nanos> opened;      // streams started, shared or exclusive
  std::size_t failed_opens = 0;
  std::vector<Nanos> closed;
  std::vector<Block> blocks;
  std::size_t channels = 0;       // of the samples (exclusive: 2)
  std::vector<float> samples;     // interleaved; integer formats scaled by 2^-(bits-1)
  std::vector<int32_t> codes;     // exclusive mode: the integer codes written (empty for float)
};

class FakeAudio final : public AudioSystem {
 public:
  FakeAudio(FakeScript script, TimeSource& time);
  ~FakeAudio() override;

  TimeSource& time() override { return time_; }
  DeviceResult<SharedFormat> shared_format() override;
  DeviceResult<std::unique_ptr<AudioStream>> play_shared(const SharedFormat& format, double rate,
                                                         RenderCallback render,
                                                         ErrorCallback error) override;
  DeviceResult<ExclusiveDevice> exclusive_device() override;
  std::optional<PcmFormat> finest(uint32_t rate) override;
  DeviceResult<std::unique_ptr<ExclusiveStream>> open_exclusive(uint32_t rate) override;
  std::unique_ptr<VolumeControl> volume(const std::string& device_id) override;

  // A copy of the log so far.
  FakeLog log();
  const FakeScript& script() const { return script_; }
  Nanos epoch() const { return epoch_; }

  // For the device's own streams.
  struct State;

 private:
  FakeScript script_;
  TimeSource& time_;
  Nanos epoch_;
  std::shared_ptr<State> state_;
};

// The process's fake from MELVARK_FAKE_AUDIO, on the steady clock. A script that does not parse
// is reported on standard error and gives a device that is absent.
std::unique_ptr<AudioSystem> fake_audio_from_env(std::string_view script);

}  // namespace melvark::platform
