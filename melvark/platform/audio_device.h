// Sound devices behind a small interface of our own, so the live player's outputs do not depend
// on the sound system: ALSA here, and a scriptable fake for tests. The fake is chosen for the
// whole process when MELVARK_FAKE_AUDIO holds a script (see fake_audio.h), so the console tool
// can be tested end to end without a sound card.
//
// Shared mode, in call order:
//   shared_format()             the default device's own configuration (rate, channels, format)
//   play_shared(...)            opens and starts a stream: a thread of the device's calls `render`
//                               once per device buffer; `error` reports a broken stream once;
//                               `gaps()` tells the silence the device played meanwhile
//   ~AudioStream                stops the stream and joins its thread
// Exclusive mode, in call order:
//   exclusive_device()          the default card: its name and id
//   finest(rate)                the first sample format of PcmFormat's order the card takes
//   open_exclusive(rate)        opens the card alone at its smallest period (64 frames or more)
//   start(), then per period:   wait(), buffer(), fill it, release()
//   ~ExclusiveStream            stops the card
// Volume: volume(id) reads the card's `Master` control; none when the card has no such control.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "melvark/platform/audio_time.h"

namespace melvark::platform {

// Why a device call failed. `detail` is the sound system's own text.
enum class DeviceFault : uint8_t {
  Absent,       // no device at all
  Gone,         // the device went away (unplugged)
  Busy,         // another program holds it
  Denied,       // the system does not let this program open it
  Unsupported,  // the format, rate or configuration is not taken
  Invalid,      // the device refused an argument
  Other,
};
struct DeviceError {
  DeviceFault fault = DeviceFault::Other;
  std::string detail;
};

template <class T>
class DeviceResult {
 public:
  DeviceResult(T value) : state_(std::move(value)) {}
  DeviceResult(DeviceError error) : state_(std::move(error)) {}
  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& operator*() { return std::get<0>(state_); }
  T* operator->() { return &std::get<0>(state_); }
  const DeviceError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, DeviceError> state_;
};

// Sample formats, finest first: the order in which exclusive mode tries them. S24In32 is 24
// significant bits left-justified in 32 (ALSA's S32_LE with 24 significant bits).
enum class PcmFormat : uint8_t { F32 = 0, S32 = 1, S24In32 = 2, S24Packed = 3, S16 = 4 };
constexpr PcmFormat kPcmFormats[] = {PcmFormat::F32, PcmFormat::S32, PcmFormat::S24In32,
                                     PcmFormat::S24Packed, PcmFormat::S16};
std::size_t pcm_bytes(PcmFormat format);  // bytes per sample

// The shared default device's configuration.
struct SharedFormat {
  std::string name;  // empty when it cannot be read
  double rate = 0;
  std::size_t channels = 2;
  bool is_float = true;
  std::string sample_format;  // short name: "f32", "i16", "i32", "u8", ...
  // The frames the device takes at a go from a stream that asks no size of its own; 0 where the
  // stream keeps no queue of its own size (it then queues as `buffer_s` asks).
  uint64_t block_frames = 0;
  // Set by the caller of play_shared: the sound the stream should keep queued in the device, in
  // seconds (the player's lead); the stream keeps at least its own floor. 0: the floor.
  double buffer_s = 0;
  // Set by the caller instead, where `block_frames` was told: the frames to keep queued at
  // first (the stream keeps at least one of the device's periods); `keep_queued` changes it.
  uint64_t queue_frames = 0;
  // Set by the caller too, when it can tell: the frames it has ready for `render` now. A stream
  // refilling a device that ran low waits for them rather than play silence while the device
  // still has sound queued. Called on the device's thread; real-time safe.
  std::function<std::size_t()> ready;
  // Set by the caller too, when it can tell: whether the player rests (nothing sounds, nothing
  // is due and nothing is rendered), so that the silence it gives meanwhile may be queued in
  // fewer, larger writes. Called on the device's thread; real-time safe.
  std::function<bool()> resting;
};

// Called on the device's thread with one device buffer (interleaved, `channels` wide) to fill.
// Real-time: it must neither wait nor allocate.
using RenderCallback = std::function<void(std::span<float> buffer, std::size_t channels)>;
using ErrorCallback = std::function<void(const DeviceError& error)>;

class AudioStream {
 public:
  virtual ~AudioStream() = default;
  // Silence the device (or its sound server) played because our sound came too late, since the
  // stream started: its length in frames and in how many stretches. Zero where it cannot be told.
  struct Gaps {
    uint64_t frames = 0;
    uint64_t count = 0;
  };
  virtual Gaps gaps() const { return {}; }
  // Streams that keep a queue of their own size (`SharedFormat::block_frames`): the frames to
  // keep queued from now on. More is queued at once; less by a little at a time, so that what
  // the device plays stays whole and the player's clock never stalls long. Any thread.
  virtual void keep_queued(uint64_t frames) { static_cast<void>(frames); }
  // The frames such a stream keeps queued now; 0 for others.
  virtual uint64_t queued_frames() const { return 0; }
};

struct ExclusiveDevice {
  std::string name;  // the card's name; empty when it cannot be read
  std::string id;    // handed to volume()
  uint32_t preferred_rate = 48000;  // the rate the card's default configuration runs at
};

class ExclusiveStream {
 public:
  virtual ~ExclusiveStream() = default;
  virtual uint32_t buffer_frames() const = 0;  // stereo frames filled per period
  virtual PcmFormat format() const = 0;
  // The card has no volume control of its own that acts on this stream, so the program applies
  // the system's volume itself.
  virtual bool soft_volume() const = 0;
  // Hands the first period (the buffer as it stands) to the card and starts it.
  virtual bool start() = 0;
  // Waits until the card wants the next period; false on a time-out, a failure or `stop`.
  virtual bool wait(Nanos timeout, const std::atomic<bool>& stop) = 0;
  // The next period's bytes, buffer_frames × 2 samples in format().
  virtual std::span<std::byte> buffer() = 0;
  virtual bool release() = 0;
};

// The system's volume of one card. Each read may fail on its own.
class VolumeControl {
 public:
  virtual ~VolumeControl() = default;
  virtual void refresh() {}  // takes in changes made since the last reads
  virtual std::optional<bool> muted() = 0;
  virtual std::optional<float> scalar() = 0;   // 0 … 1, as a volume slider shows it
  virtual std::optional<float> level_db() = 0;
};

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  virtual TimeSource& time() = 0;

  virtual DeviceResult<SharedFormat> shared_format() = 0;
  virtual DeviceResult<std::unique_ptr<AudioStream>> play_shared(const SharedFormat& format,
                                                                 double rate,
                                                                 RenderCallback render,
                                                                 ErrorCallback error) = 0;

  virtual DeviceResult<ExclusiveDevice> exclusive_device() = 0;
  virtual std::optional<PcmFormat> finest(uint32_t rate) = 0;
  virtual DeviceResult<std::unique_ptr<ExclusiveStream>> open_exclusive(uint32_t rate) = 0;

  // None when the card has no `Master` control or it cannot be reached.
  virtual std::unique_ptr<VolumeControl> volume(const std::string& device_id) = 0;
};

// ALSA: shared mode on the `default` PCM in 32-bit float, driven by a thread of ours; exclusive
// mode on the default card's `hw` device, woken through its poll descriptors.
std::unique_ptr<AudioSystem> alsa_audio();

// The system's own sound: ALSA on Linux, WASAPI on Windows.
std::unique_ptr<AudioSystem> native_audio();

// The process's sound system: the fake described by MELVARK_FAKE_AUDIO when that is set and
// not empty (a bad script is reported on standard error and gives a fake with no device), else
// the system's own. Made on first use; lives until the process ends.
AudioSystem& audio_system();

}  // namespace melvark::platform
