// Core Audio (WASAPI) behind the sound-device interface. Index: COM helpers and error mapping;
// the default render endpoint; shared mode (the endpoint's mix format, event-driven, a thread of
// ours); exclusive mode (the finest format the endpoint takes, its smallest period); the
// endpoint's volume and mute.
#include <windows.h>
#include <audioclient.h>
#include <endpointvolume.h>
#include <mmdeviceapi.h>
#include <mmsystem.h>
#include <mmreg.h>
#include <ksmedia.h>
#include <propidl.h>
#include <initguid.h>  // PKEY_Device_FriendlyName is defined where it is included
#include <functiondiscoverykeys_devpkey.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "melvark-core/platform/wide_windows.h"
#include "melvark/platform/threads.h"
#include "melvark/platform/wasapi_audio.h"

namespace melvark::platform {

namespace {

// ---- COM ---------------------------------------------------------------------------------

// Every thread that calls Core Audio is in the multithreaded apartment: the process keeps that
// apartment alive from the first call on, and a thread that joined no apartment of its own is an
// implicit member of it. Nothing is kept per thread, so a thread's end has nothing to undo (a
// thread_local object's destructor would run on freed storage: mingw's emulated TLS frees it
// first). A thread that is in a single-threaded apartment already (a window's) stays there:
// Core Audio's objects work from either.
void ensure_com() {
  static const bool kept = [] {
    CO_MTA_USAGE_COOKIE cookie{};
    return SUCCEEDED(::CoIncrementMTAUsage(&cookie));
  }();
  static_cast<void>(kept);
}

// Owns one reference to a COM object.
template <class T>
class Com {
 public:
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  Com(Com&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Com& operator=(Com&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  ~Com() { reset(); }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

std::string hresult_text(HRESULT hr) {
  std::string text = error_text(static_cast<DWORD>(hr));
  const std::string code = fmt::format("0x{:08X}", static_cast<uint32_t>(hr));
  if (text.empty() || text.find(code) != std::string::npos) return code;
  return fmt::format("{} ({})", text, code);
}

DeviceError device_error(HRESULT hr) {
  DeviceFault fault = DeviceFault::Other;
  switch (hr) {
    case E_NOTFOUND: fault = DeviceFault::Absent; break;
    case AUDCLNT_E_DEVICE_INVALIDATED:
    case AUDCLNT_E_SERVICE_NOT_RUNNING: fault = DeviceFault::Gone; break;
    case AUDCLNT_E_DEVICE_IN_USE: fault = DeviceFault::Busy; break;
    case AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED:
    case E_ACCESSDENIED: fault = DeviceFault::Denied; break;
    case AUDCLNT_E_UNSUPPORTED_FORMAT: fault = DeviceFault::Unsupported; break;
    case E_INVALIDARG:
    case E_POINTER: fault = DeviceFault::Invalid; break;
    default: break;
  }
  return {fault, hresult_text(hr)};
}

// ---- the endpoint ------------------------------------------------------------------------

DeviceResult<Com<IMMDeviceEnumerator>> enumerator() {
  ensure_com();
  Com<IMMDeviceEnumerator> e;
  const HRESULT hr = ::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                        __uuidof(IMMDeviceEnumerator), e.put_void());
  if (FAILED(hr)) return device_error(hr);
  return e;
}

// The default render endpoint in the console role; Absent when there is none.
DeviceResult<Com<IMMDevice>> default_device() {
  auto e = enumerator();
  if (!e) return e.error();
  Com<IMMDevice> device;
  const HRESULT hr = (*e)->GetDefaultAudioEndpoint(eRender, eConsole, device.put());
  if (FAILED(hr) || !device) return DeviceError{DeviceFault::Absent, hresult_text(hr)};
  return device;
}

std::string device_name(IMMDevice* device) {
  Com<IPropertyStore> store;
  if (FAILED(device->OpenPropertyStore(STGM_READ, store.put()))) return "";
  PROPVARIANT value;
  ::PropVariantInit(&value);
  std::string name;
  if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR &&
      value.pwszVal != nullptr) {
    name = utf8_of(value.pwszVal);
  }
  ::PropVariantClear(&value);
  return name;
}

std::string device_id(IMMDevice* device) {
  LPWSTR id = nullptr;
  if (FAILED(device->GetId(&id)) || id == nullptr) return "";
  std::string text = utf8_of(id);
  ::CoTaskMemFree(id);
  return text;
}

template <class T>
DeviceResult<Com<T>> activate(IMMDevice* device) {
  Com<T> object;
  const HRESULT hr = device->Activate(__uuidof(T), CLSCTX_ALL, nullptr, object.put_void());
  if (FAILED(hr)) return device_error(hr);
  return object;
}

struct MixFormat {
  WAVEFORMATEX* p = nullptr;
  ~MixFormat() { ::CoTaskMemFree(p); }
};

bool sub_format_is(const WAVEFORMATEX& f, const GUID& kind, WORD tag) {
  if (f.wFormatTag == tag) return true;
  if (f.wFormatTag != WAVE_FORMAT_EXTENSIBLE || f.cbSize < 22) return false;
  return ::IsEqualGUID(reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(f).SubFormat, kind) != 0;
}

// The mix format's sample format, by its short name.
std::string short_format_name(const WAVEFORMATEX& f) {
  if (sub_format_is(f, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, WAVE_FORMAT_IEEE_FLOAT)) {
    return f.wBitsPerSample == 64 ? "f64" : "f32";
  }
  if (sub_format_is(f, KSDATAFORMAT_SUBTYPE_PCM, WAVE_FORMAT_PCM)) {
    switch (f.wBitsPerSample) {
      case 8: return "u8";
      case 16: return "i16";
      case 24: return "i24";
      case 32: return "i32";
      default: break;
    }
  }
  return "unknown";
}

// A thread that waits on a device's event, in slices so that it sees its stop flag.
bool wait_event(HANDLE event, Nanos timeout, const std::atomic<bool>& stop) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (stop.load(std::memory_order_acquire)) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    const DWORD slice = static_cast<DWORD>(std::min<long long>(left.count(), 50));
    const DWORD r = ::WaitForSingleObject(event, slice);
    if (r == WAIT_OBJECT_0) return true;
    if (r != WAIT_TIMEOUT) return false;
    if (left.count() == 0) return false;
  }
}

// While a stream plays, the system's timer runs at 1 ms: the waits of the threads that feed it
// (the render-ahead thread's, the refill's naps) would otherwise last up to a tick of 15.6 ms.
struct FineTimer {
  FineTimer() { ::timeBeginPeriod(1); }
  ~FineTimer() { ::timeEndPeriod(1); }
  FineTimer(const FineTimer&) = delete;
  FineTimer& operator=(const FineTimer&) = delete;
};

struct EventHandle {
  HANDLE h = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EventHandle() = default;
  EventHandle(const EventHandle&) = delete;
  EventHandle& operator=(const EventHandle&) = delete;
  ~EventHandle() {
    if (h) ::CloseHandle(h);
  }
};

// ---- shared mode -------------------------------------------------------------------------

// The shared stream's buffer holds room for the most the player may ask it to keep queued,
// and a period over; what it keeps queued is the player's choice (keep_queued), at least one
// of the device's periods, since the system's mixer takes a period at a time.
constexpr double kSharedRoomS = 0.25;
// Refilling a device that ran low, the nap while the player has no period ready.
constexpr auto kRefillNap = std::chrono::milliseconds(1);

class WasapiSharedStream final : public AudioStream {
 public:
  WasapiSharedStream(Com<IAudioClient> client, Com<IAudioRenderClient> render_client,
                     std::unique_ptr<EventHandle> event, uint32_t buffer_frames,
                     uint32_t period_frames, std::size_t channels, double rate,
                     uint64_t queue_frames, RenderCallback render, ErrorCallback error,
                     std::function<std::size_t()> ready)
      : client_(std::move(client)),
        render_client_(std::move(render_client)),
        event_(std::move(event)),
        buffer_frames_(buffer_frames),
        period_(period_frames),
        channels_(channels),
        rate_(rate),
        asked_(queue_frames),
        kept_(held(queue_frames)),
        render_(std::move(render)),
        error_(std::move(error)),
        ready_(std::move(ready)) {
    shown_.store(kept_, std::memory_order_relaxed);
    thread_ = std::thread([this] { run(); });
  }
  ~WasapiSharedStream() override {
    stop_.store(true, std::memory_order_release);
    ::SetEvent(event_->h);
    thread_.join();
    client_->Stop();
  }

  // The device's own account of what it played comes in steps of its period (the system's mixer
  // takes a period at a time; under Wine its clock moves the same way, a few milliseconds late
  // or early), far coarser than a gap worth telling: so a stretch of unknown length is counted
  // where the buffer is found empty while the stream runs, or where this thread wakes later than
  // what it left queued could last (under Wine the sound server then runs dry while the buffer
  // still looks full).
  Gaps gaps() const override { return {0, dry_.load(std::memory_order_relaxed)}; }

  void keep_queued(uint64_t frames) override { asked_.store(frames, std::memory_order_relaxed); }
  uint64_t queued_frames() const override { return shown_.load(std::memory_order_relaxed); }

 private:
  // What the buffer can keep queued of `frames`: a period at least, and room for a period's
  // write on top.
  uint32_t held(uint64_t frames) const {
    const uint64_t most = buffer_frames_ > 2 * period_ ? buffer_frames_ - period_ : period_;
    return static_cast<uint32_t>(std::clamp<uint64_t>(frames, period_, most));
  }

  // `frames` from the player into the device's buffer; false on a failure (reported).
  bool write(uint32_t frames) {
    BYTE* data = nullptr;
    HRESULT hr = render_client_->GetBuffer(frames, &data);
    if (FAILED(hr)) return failed(hr);
    render_(std::span<float>(reinterpret_cast<float*>(data), std::size_t{frames} * channels_),
            channels_);
    hr = render_client_->ReleaseBuffer(frames, 0);
    if (FAILED(hr)) return failed(hr);
    return true;
  }

  bool failed(HRESULT hr) {
    error_(device_error(hr));
    return false;
  }

  // Follows the player's choice: up at once, down by an eighth of a period a look, so that the
  // pulls pause only briefly while the device plays the excess out.
  void follow_asked() {
    const uint32_t asked = held(asked_.load(std::memory_order_relaxed));
    if (asked >= kept_) {
      kept_ = asked;
    } else {
      kept_ = std::max(asked, kept_ - std::min(kept_, std::max<uint32_t>(period_ / 8, 1)));
    }
    shown_.store(kept_, std::memory_order_relaxed);
  }

  // Tops the device's queue up to what it keeps, a period at most per write (the player's pull
  // sizes stay those of a device with a 10 ms period); false on a failure.
  bool top_up() {
    const auto now = std::chrono::steady_clock::now();
    if (started_) {
      const double slept_frames = std::chrono::duration<double>(now - topped_at_).count() * rate_;
      // The mixer takes a period at its tick, so the queue lasts until the tick after it is
      // spent: a period more than it holds.
      const bool overslept = slept_frames > topped_frames_ + period_;
      if (overslept && !dry_seen_) dry_.fetch_add(1, std::memory_order_relaxed);
      dry_seen_ = overslept;
    }
    for (;;) {
      UINT32 padding = 0;
      if (HRESULT hr = client_->GetCurrentPadding(&padding); FAILED(hr)) return failed(hr);
      if (padding == 0 && !dry_seen_ && started_) dry_.fetch_add(1, std::memory_order_relaxed);
      dry_seen_ = padding == 0;
      if (padding >= kept_) {
        topped_at_ = std::chrono::steady_clock::now();
        topped_frames_ = padding;
        return true;
      }
      const uint32_t frames = std::min(period_, kept_ - padding);
      // After a stall the device wants more than the player may hold rendered: filling it
      // all at once would play what is missing as silence while the device still has sound.
      // So while it has a period or more queued, it gets more only once the player has it
      // ready, and the thread naps meanwhile while the render-ahead thread tops its ring up.
      if (padding >= period_ && ready_ && ready_() < frames) {
        std::this_thread::sleep_for(kRefillNap);
        if (stop_.load(std::memory_order_acquire)) return true;
        continue;
      }
      if (!write(frames)) return false;
    }
  }

  void run() {
    set_thread_name("melvark-wasapi");
    ensure_com();
    raise_this_thread(ThreadPriority::ProAudio);
    // The queue filled before the device starts, so that it does not begin on silence.
    if (!top_up()) return;
    if (HRESULT hr = client_->Start(); FAILED(hr)) {
      failed(hr);
      return;
    }
    started_ = true;
    const auto period_ms = static_cast<DWORD>(1000.0 * period_ / rate_);
    // The device's event is not trusted alone: twice a period at most between two looks.
    const DWORD wait_ms = std::clamp<DWORD>(2 * period_ms, 2, 100);
    while (!stop_.load(std::memory_order_acquire)) {
      ::WaitForSingleObject(event_->h, wait_ms);
      if (stop_.load(std::memory_order_acquire)) break;
      follow_asked();
      if (!top_up()) return;
    }
  }

  Com<IAudioClient> client_;
  Com<IAudioRenderClient> render_client_;
  std::unique_ptr<EventHandle> event_;
  const uint32_t buffer_frames_;
  const uint32_t period_;
  const std::size_t channels_;
  const double rate_;
  std::atomic<uint64_t> asked_;  // what the player asks to keep queued
  uint32_t kept_;                // what the device thread keeps queued now
  std::atomic<uint64_t> shown_{0};
  RenderCallback render_;
  ErrorCallback error_;
  std::function<std::size_t()> ready_;
  FineTimer fine_timer_;
  std::atomic<uint64_t> dry_{0};
  bool dry_seen_ = false;  // the last look found the buffer empty
  bool started_ = false;   // the device plays (before, an empty buffer is its start)
  std::chrono::steady_clock::time_point topped_at_{};  // the last top-up's end
  double topped_frames_ = 0;                           // queued then
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---- exclusive mode ----------------------------------------------------------------------

// The formats of PcmFormat's order as Windows describes them: stereo, front left and right.
WAVEFORMATEXTENSIBLE wave_format(PcmFormat format, uint32_t rate) {
  WAVEFORMATEXTENSIBLE f{};
  f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  f.Format.nChannels = 2;
  f.Format.nSamplesPerSec = rate;
  f.Format.cbSize = 22;
  f.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
  WORD container = 32;
  WORD valid = 32;
  f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  switch (format) {
    case PcmFormat::F32: f.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT; break;
    case PcmFormat::S32: break;
    case PcmFormat::S24In32: valid = 24; break;
    case PcmFormat::S24Packed: container = valid = 24; break;
    case PcmFormat::S16: container = valid = 16; break;
  }
  f.Format.wBitsPerSample = container;
  f.Samples.wValidBitsPerSample = valid;
  f.Format.nBlockAlign = static_cast<WORD>(2 * container / 8);
  f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
  return f;
}

std::optional<PcmFormat> finest_of(IAudioClient* client, uint32_t rate) {
  for (PcmFormat format : kPcmFormats) {
    const WAVEFORMATEXTENSIBLE f = wave_format(format, rate);
    if (client->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE,
                                  reinterpret_cast<const WAVEFORMATEX*>(&f), nullptr) == S_OK) {
      return format;
    }
  }
  return std::nullopt;
}

class WasapiExclusiveStream final : public ExclusiveStream {
 public:
  WasapiExclusiveStream(Com<IAudioClient> client, Com<IAudioRenderClient> render_client,
                        std::unique_ptr<EventHandle> event, uint32_t frames, PcmFormat format,
                        bool soft_volume)
      : client_(std::move(client)),
        render_client_(std::move(render_client)),
        event_(std::move(event)),
        frames_(frames),
        format_(format),
        soft_volume_(soft_volume) {}
  ~WasapiExclusiveStream() override {
    if (held_) render_client_->ReleaseBuffer(frames_, AUDCLNT_BUFFERFLAGS_SILENT);
    client_->Stop();
  }

  uint32_t buffer_frames() const override { return frames_; }
  PcmFormat format() const override { return format_; }
  bool soft_volume() const override { return soft_volume_; }

  bool start() override { return release() && SUCCEEDED(client_->Start()); }
  bool wait(Nanos timeout, const std::atomic<bool>& stop) override {
    return wait_event(event_->h, timeout, stop);
  }
  std::span<std::byte> buffer() override {
    if (!held_) {
      BYTE* data = nullptr;
      if (FAILED(render_client_->GetBuffer(frames_, &data))) return {};
      held_ = reinterpret_cast<std::byte*>(data);
    }
    return {held_, std::size_t{frames_} * 2 * pcm_bytes(format_)};
  }
  bool release() override {
    if (!held_) return false;  // GetBuffer failed
    held_ = nullptr;
    return SUCCEEDED(render_client_->ReleaseBuffer(frames_, 0));
  }

 private:
  Com<IAudioClient> client_;
  Com<IAudioRenderClient> render_client_;
  std::unique_ptr<EventHandle> event_;
  const uint32_t frames_;
  const PcmFormat format_;
  const bool soft_volume_;
  std::byte* held_ = nullptr;
  FineTimer fine_timer_;
};

// ---- volume --------------------------------------------------------------------------------

class EndpointVolume final : public VolumeControl {
 public:
  explicit EndpointVolume(Com<IAudioEndpointVolume> volume) : volume_(std::move(volume)) {}
  std::optional<bool> muted() override {
    ensure_com();
    BOOL m = FALSE;
    if (FAILED(volume_->GetMute(&m))) return std::nullopt;
    return m != FALSE;
  }
  std::optional<float> scalar() override {
    ensure_com();
    float v = 0;
    if (FAILED(volume_->GetMasterVolumeLevelScalar(&v))) return std::nullopt;
    return v;
  }
  std::optional<float> level_db() override {
    ensure_com();
    float db = 0;
    if (FAILED(volume_->GetMasterVolumeLevel(&db))) return std::nullopt;
    return db;
  }

 private:
  Com<IAudioEndpointVolume> volume_;
};

// ---- the system ------------------------------------------------------------------------------

class Wasapi final : public AudioSystem {
 public:
  TimeSource& time() override { return real_time(); }

  DeviceResult<SharedFormat> shared_format() override {
    auto device = default_device();
    if (!device) return device.error();
    auto client = activate<IAudioClient>(device->get());
    if (!client) return client.error();
    MixFormat mix;
    if (HRESULT hr = (*client)->GetMixFormat(&mix.p); FAILED(hr) || mix.p == nullptr) {
      return device_error(hr);
    }
    SharedFormat format;
    format.name = device_name(device->get());
    format.rate = mix.p->nSamplesPerSec;
    format.channels = mix.p->nChannels;
    format.sample_format = short_format_name(*mix.p);
    format.is_float = format.sample_format == "f32";
    // What the device would take at a go from a stream that asks no size: the buffer Windows
    // gives it (a client is made for the asking and let go unstarted).
    UINT32 frames = 0;
    if (SUCCEEDED((*client)->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_NOPERSIST, 0, 0,
                                        mix.p, nullptr)) &&
        SUCCEEDED((*client)->GetBufferSize(&frames)) && frames != 0) {
      format.block_frames = frames;
    } else {
      format.block_frames = static_cast<uint64_t>(0.02 * format.rate);  // two 10 ms periods
    }
    return format;
  }

  DeviceResult<std::unique_ptr<AudioStream>> play_shared(const SharedFormat& format, double rate,
                                                         RenderCallback render,
                                                         ErrorCallback error) override {
    auto device = default_device();
    if (!device) return device.error();
    auto client = activate<IAudioClient>(device->get());
    if (!client) return client.error();
    MixFormat mix;
    if (HRESULT hr = (*client)->GetMixFormat(&mix.p); FAILED(hr) || mix.p == nullptr) {
      return device_error(hr);
    }
    // The default device may have changed since its format was read.
    if (mix.p->nSamplesPerSec != static_cast<DWORD>(std::lround(rate)) ||
        mix.p->nChannels != format.channels || short_format_name(*mix.p) != "f32") {
      return DeviceError{DeviceFault::Unsupported, ""};
    }
    const auto duration = static_cast<REFERENCE_TIME>(std::llround(kSharedRoomS * 1e7));
    HRESULT hr = (*client)->Initialize(
        AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_NOPERSIST,
        duration, 0, mix.p, nullptr);
    if (FAILED(hr)) return device_error(hr);
    auto event = std::make_unique<EventHandle>();
    if (event->h == nullptr) return DeviceError{DeviceFault::Other, last_error_text()};
    if (hr = (*client)->SetEventHandle(event->h); FAILED(hr)) return device_error(hr);
    UINT32 buffer_frames = 0;
    if (hr = (*client)->GetBufferSize(&buffer_frames); FAILED(hr)) return device_error(hr);
    REFERENCE_TIME default_period = 0;
    REFERENCE_TIME least_period = 0;
    if (FAILED((*client)->GetDevicePeriod(&default_period, &least_period)) || default_period <= 0) {
      default_period = 100000;  // 10 ms
    }
    const auto period = static_cast<uint32_t>(std::clamp<double>(
        std::floor(static_cast<double>(default_period) * 1e-7 * rate), 16.0, buffer_frames / 2.0));
    Com<IAudioRenderClient> render_client;
    if (hr = (*client)->GetService(__uuidof(IAudioRenderClient), render_client.put_void()); FAILED(hr)) {
      return device_error(hr);
    }
    return std::unique_ptr<AudioStream>(std::make_unique<WasapiSharedStream>(
        std::move(*client), std::move(render_client), std::move(event), buffer_frames, period,
        format.channels, rate, format.queue_frames, std::move(render), std::move(error),
        format.ready));
  }

  DeviceResult<ExclusiveDevice> exclusive_device() override {
    auto device = default_device();
    if (!device) return device.error();
    ExclusiveDevice d;
    d.name = device_name(device->get());
    d.id = device_id(device->get());
    // The rate the system mixes at is the rate the device is set to run at.
    if (auto client = activate<IAudioClient>(device->get())) {
      MixFormat mix;
      if (SUCCEEDED((*client)->GetMixFormat(&mix.p)) && mix.p) d.preferred_rate = mix.p->nSamplesPerSec;
    }
    return d;
  }

  std::optional<PcmFormat> finest(uint32_t rate) override {
    auto device = default_device();
    if (!device) return std::nullopt;
    auto client = activate<IAudioClient>(device->get());
    if (!client) return std::nullopt;
    return finest_of(client->get(), rate);
  }

  DeviceResult<std::unique_ptr<ExclusiveStream>> open_exclusive(uint32_t rate) override {
    auto device = default_device();
    if (!device) return device.error();
    auto client = activate<IAudioClient>(device->get());
    if (!client) return client.error();
    const std::optional<PcmFormat> format = finest_of(client->get(), rate);
    if (!format) return DeviceError{DeviceFault::Unsupported, ""};
    const WAVEFORMATEXTENSIBLE wave = wave_format(*format, rate);
    const auto* wave_ex = reinterpret_cast<const WAVEFORMATEX*>(&wave);
    REFERENCE_TIME default_period = 0;
    REFERENCE_TIME period = 0;
    HRESULT hr = (*client)->GetDevicePeriod(&default_period, &period);
    if (FAILED(hr)) return device_error(hr);
    hr = (*client)->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                               period, period, wave_ex, nullptr);
    if (hr == AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED) {
      // The smallest period is not a whole number of the device's blocks: the size it would
      // take instead, in a fresh client.
      UINT32 frames = 0;
      if (HRESULT h = (*client)->GetBufferSize(&frames); FAILED(h)) return device_error(h);
      auto fresh = activate<IAudioClient>(device->get());
      if (!fresh) return fresh.error();
      client = std::move(fresh);
      period = static_cast<REFERENCE_TIME>(1e7 * frames / rate + 0.5);
      hr = (*client)->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                 period, period, wave_ex, nullptr);
    }
    if (FAILED(hr)) return device_error(hr);
    auto event = std::make_unique<EventHandle>();
    if (event->h == nullptr) return DeviceError{DeviceFault::Other, last_error_text()};
    UINT32 frames = 0;
    if (hr = (*client)->GetBufferSize(&frames); FAILED(hr)) return device_error(hr);
    Com<IAudioRenderClient> render_client;
    if (hr = (*client)->GetService(__uuidof(IAudioRenderClient), render_client.put_void()); FAILED(hr)) {
      return device_error(hr);
    }
    bool soft = false;
    if (auto volume = activate<IAudioEndpointVolume>(device->get())) {
      DWORD support = 0;
      soft = SUCCEEDED((*volume)->QueryHardwareSupport(&support)) &&
             (support & ENDPOINT_HARDWARE_SUPPORT_VOLUME) == 0;
    }
    if (hr = (*client)->SetEventHandle(event->h); FAILED(hr)) return device_error(hr);
    return std::unique_ptr<ExclusiveStream>(std::make_unique<WasapiExclusiveStream>(
        std::move(*client), std::move(render_client), std::move(event), frames, *format, soft));
  }

  std::unique_ptr<VolumeControl> volume(const std::string& id) override {
    auto e = enumerator();
    if (!e) return nullptr;
    Com<IMMDevice> device;
    if (id.empty()) {
      auto d = default_device();
      if (!d) return nullptr;
      device = std::move(*d);
    } else if (FAILED((*e)->GetDevice(wide_of(id).c_str(), device.put()))) {
      return nullptr;
    }
    auto volume = activate<IAudioEndpointVolume>(device.get());
    if (!volume) return nullptr;
    return std::make_unique<EndpointVolume>(std::move(*volume));
  }
};

}  // namespace

std::unique_ptr<AudioSystem> wasapi_audio() { return std::make_unique<Wasapi>(); }

}  // namespace melvark::platform
