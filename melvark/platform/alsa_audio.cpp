// ALSA behind the sound-device interface. Index: error mapping; shared mode (the `default` PCM,
// our own output thread); exclusive mode (the default card's `hw` PCM, poll); the `Master`
// volume; the process's choice between ALSA and the fake.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "melvark/platform/audio_device.h"
#include "melvark/platform/threads.h"

namespace melvark::platform {

namespace {

DeviceError alsa_error(int err) {
  const int e = err < 0 ? -err : err;
  DeviceFault fault = DeviceFault::Other;
  switch (e) {
    case ENOENT:
    case ENXIO: fault = DeviceFault::Absent; break;
    case ENODEV:
    case EBADFD:
    case ESHUTDOWN: fault = DeviceFault::Gone; break;
    case EBUSY:
    case EAGAIN: fault = DeviceFault::Busy; break;
    case EACCES:
    case EPERM: fault = DeviceFault::Denied; break;
    case EINVAL: fault = DeviceFault::Invalid; break;
    default: break;
  }
  return {fault, snd_strerror(-e)};
}

struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HwParams {
  HwParams() { snd_pcm_hw_params_malloc(&p); }
  ~HwParams() { snd_pcm_hw_params_free(p); }
  HwParams(const HwParams&) = delete;
  HwParams& operator=(const HwParams&) = delete;
  snd_pcm_hw_params_t* p = nullptr;
};

// A string field of an ALSA configuration node, or empty.
std::string config_string(snd_config_t* node, const char* key) {
  snd_config_t* field = nullptr;
  const char* text = nullptr;
  if (snd_config_search(node, key, &field) < 0 || snd_config_get_string(field, &text) < 0 || !text) {
    return "";
  }
  return text;
}

// What ALSA tells of a PCM that sits on no card (a sound server's): the server's sink or
// device when the PCM's definition names one ("melvark_test (PulseAudio)"), else the server's
// default sink, else the PCM's description in ALSA's list of PCMs, else its own name.
std::string server_output_name(const std::string& pcm_name) {
  snd_config_update();
  snd_config_t* definition = nullptr;
  if (snd_config && snd_config_search_definition(snd_config, "pcm", pcm_name.c_str(), &definition) >= 0) {
    const std::string type = config_string(definition, "type");
    const std::string device = config_string(definition, "device");
    snd_config_delete(definition);
    if (!device.empty()) {
      if (type == "pulse") return device + " (PulseAudio)";
      if (type == "pipewire") return device + " (PipeWire)";
      return device;
    }
    if (type == "pulse") return "PulseAudio's default sink";
    if (type == "pipewire") return "PipeWire's default sink";
  }
  void** hints = nullptr;
  std::string described;
  if (snd_device_name_hint(-1, "pcm", &hints) == 0) {
    for (void** hint = hints; *hint && described.empty(); ++hint) {
      char* name = snd_device_name_get_hint(*hint, "NAME");
      char* desc = snd_device_name_get_hint(*hint, "DESC");
      if (name && desc && pcm_name == name) {
        described = desc;
        described = described.substr(0, described.find('\n'));
      }
      std::free(name);
      std::free(desc);
    }
    snd_device_name_free_hint(hints);
  }
  return described.empty() ? pcm_name : described;
}

// The name of the card a PCM sits on; for one on no card (a sound server), what ALSA tells of it.
std::string pcm_card_name(snd_pcm_t* pcm) {
  snd_pcm_info_t* info = nullptr;
  snd_pcm_info_alloca(&info);
  if (snd_pcm_info(pcm, info) == 0) {
    const int card = snd_pcm_info_get_card(info);
    char* name = nullptr;
    if (card >= 0 && snd_card_get_name(card, &name) == 0 && name) {
      std::string text = name;
      std::free(name);
      return text;
    }
  }
  const char* own = snd_pcm_name(pcm);
  return own ? server_output_name(own) : "";
}

void ignore_alsa_message(const char*, int, const char*, int, const char*, ...) {}

// Avoids ALSA's library-wide error printing on standard error: failures come back as values.
void quiet_alsa() {
  static const bool done = [] {
    snd_lib_error_set_handler(&ignore_alsa_message);
    return true;
  }();
  (void)done;
}

constexpr const char* kSharedPcm = "default";
// Shared-mode device buffer: 10 ms periods (a period of 10 ms or less leaves the player's lead
// unraised), twice as many queued as the caller's buffer asks for, and never fewer than the
// floor: a sound server mixes in periods of its own and its client thread may wait its turn
// behind busy programs, so less than about 60 ms queued runs dry on a loaded machine; and a
// server kept from running on a loaded machine stops reading every client at once for 30 to
// 100 ms, which only what is already queued with it covers. Twice the lead leaves the default
// delay on the floor and makes a longer delay buy that cover.
constexpr unsigned kSharedPeriodUs = 10000;
constexpr double kSharedFloorS = 0.06;
constexpr unsigned kSharedMostPeriods = 100;  // one second
// Refilling a device that ran low, the nap while the player has no period ready.
constexpr auto kRefillNap = std::chrono::milliseconds(1);
// While the player rests, its silence goes to the device this many periods at a go, on a timer
// alone: each write wakes the sound server's client thread and each wait this one, and an idle
// window paid more for its sound than for itself. Only in a device buffer of at least twice as
// many periods, so that a period and more stays queued at the low point; and what runs dry then
// runs dry into silence.
constexpr snd_pcm_uframes_t kRestingPeriods = 2;

unsigned shared_periods(double buffer_s) {
  const double wanted = std::max(2.0 * buffer_s, kSharedFloorS);  // NaN: the floor
  const double periods = std::ceil(wanted / (kSharedPeriodUs * 1e-6) - 1e-9);
  return static_cast<unsigned>(std::clamp(periods, 2.0, double{kSharedMostPeriods}));
}

// The threads a PCM's plug-in starts while it opens (a sound server's client thread, which
// carries every period to the server) inherit the opening thread's scheduling and nice value. Left at the
// normal level they wait behind any busy program, and the server runs dry meanwhile: the PCM
// is opened at the output thread's level, and the opening thread is put back afterwards.
class RaisedWhileOpening {
 public:
  RaisedWhileOpening() {
    kept_ = pthread_getschedparam(pthread_self(), &policy_, &param_) == 0;
    errno = 0;
    nice_ = getpriority(PRIO_PROCESS, tid_);
    kept_ = kept_ && errno == 0;
    raised_ = kept_ && raise_this_thread(ThreadPriority::TimeCritical);
  }
  ~RaisedWhileOpening() {
    if (!raised_) return;
    pthread_setschedparam(pthread_self(), policy_, &param_);
    setpriority(PRIO_PROCESS, tid_, nice_);  // when it was the nice value that was raised
  }
  RaisedWhileOpening(const RaisedWhileOpening&) = delete;
  RaisedWhileOpening& operator=(const RaisedWhileOpening&) = delete;

 private:
  const id_t tid_ = static_cast<id_t>(syscall(SYS_gettid));
  int policy_ = SCHED_OTHER;
  sched_param param_{};
  int nice_ = 0;
  bool kept_ = false;
  bool raised_ = false;
};

class AlsaSharedStream final : public AudioStream {
 public:
  AlsaSharedStream(Pcm pcm, std::size_t channels, snd_pcm_uframes_t period, snd_pcm_uframes_t size,
                   double rate, RenderCallback render, ErrorCallback error,
                   std::function<std::size_t()> ready, std::function<bool()> resting)
      : pcm_(std::move(pcm)),
        channels_(channels),
        rate_(rate),
        period_(period),
        size_(size),
        render_(std::move(render)),
        error_(std::move(error)),
        ready_(std::move(ready)),
        resting_(std::move(resting)),
        resting_frames_(size >= 2 * kRestingPeriods * period ? kRestingPeriods * period : period),
        buffer_(resting_frames_ * channels, 0.0f),
        // The shortfall counts once it has held for a device buffer: around a hole a sound
        // server's report of the queue is wrong for about as long as it takes to fill up again.
        gaps_(rate, std::chrono::nanoseconds(static_cast<int64_t>(1e9 * static_cast<double>(size) / rate)),
              period, size) {
    thread_ = std::thread([this] { run(); });
  }
  ~AlsaSharedStream() override {
    stop_.store(true, std::memory_order_release);
    thread_.join();
    snd_pcm_drop(pcm_.get());
  }

  Gaps gaps() const override {
    const GapWatch::Gaps g = gaps_.gaps();
    return {g.frames, g.count};
  }

 private:
  // Tells the gap watch what the device has played, once it runs.
  void look() {
    snd_pcm_t* pcm = pcm_.get();
    if (snd_pcm_state(pcm) != SND_PCM_STATE_RUNNING) return;
    snd_pcm_sframes_t queued = 0;
    if (snd_pcm_delay(pcm, &queued) < 0) return;
    gaps_.look(written_, queued, real_time().now());
  }

  void run() {
    set_thread_name("melvark-alsa");
    raise_this_thread(ThreadPriority::TimeCritical);
    snd_pcm_t* pcm = pcm_.get();
    const auto period_ns = static_cast<long>(1e9 * static_cast<double>(period_) / rate_);
    const int wait_ms = static_cast<int>(std::clamp(period_ns / 2'000'000L, 1L, 50L));
    const auto period = static_cast<snd_pcm_sframes_t>(period_);
    bool napped = false;  // resting, the timer's nap is over: whatever whole periods are free go
    while (!stop_.load(std::memory_order_acquire)) {
      snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
      if (avail < 0) {
        if (!recover(static_cast<int>(avail))) return;
        continue;
      }
      const bool resting = resting_frames_ > period_ && resting_ && resting_();
      if (resting && !napped && avail < static_cast<snd_pcm_sframes_t>(resting_frames_)) {
        // Until the larger write is free, on the timer alone.
        const long missing = static_cast<long>(resting_frames_) - static_cast<long>(avail);
        const long nap_ns = std::clamp(missing * period_ns / period, 500'000L,
                                       static_cast<long>(kRestingPeriods) * period_ns);
        std::this_thread::sleep_for(std::chrono::nanoseconds(nap_ns));
        napped = true;
        continue;
      }
      if (avail < period) {
        // The device's wake-up is not trusted alone: a sound server's plug-in wakes its poll only
        // when the server asks for more, and a server that takes our sound in large chunks may
        // ask late. Half a period at most, so the device is looked at twice a period.
        const int ready = snd_pcm_wait(pcm, wait_ms);
        if (ready < 0 && !recover(ready)) return;
        avail = snd_pcm_avail_update(pcm);
        if (avail >= 0 && avail < period) {
          // Some plug-ins (a sound server's) wake their poll before a whole period is free:
          // nap for the missing part instead of spinning at real-time priority.
          const long missing = static_cast<long>(period_) - static_cast<long>(avail);
          const long nap_ns = std::clamp(missing * period_ns / period, 500'000L, 10'000'000L);
          std::this_thread::sleep_for(std::chrono::nanoseconds(nap_ns));
        }
        continue;
      }
      napped = false;
      // After a stall the device wants more than the player may hold rendered: filling it all
      // at once would play what is missing as silence while the device still had sound. So
      // while it has a period or more queued, it gets a period only once the player has one
      // ready, and the thread naps meanwhile while the render-ahead thread tops its ring up.
      // A resting player has nothing to render: its silence is played as it is asked for.
      const snd_pcm_sframes_t queued = static_cast<snd_pcm_sframes_t>(size_) - avail;
      if (!resting && queued >= period && ready_ && ready_() < period_) {
        std::this_thread::sleep_for(kRefillNap);
        continue;
      }
      const snd_pcm_uframes_t frames =
          resting ? std::min<snd_pcm_uframes_t>(static_cast<snd_pcm_uframes_t>(avail / period) * period_,
                                                resting_frames_)
                  : period_;
      const std::span<float> buffer(buffer_.data(), frames * channels_);
      render_(buffer, channels_);
      const snd_pcm_sframes_t wrote = snd_pcm_writei(pcm, buffer.data(), frames);
      if (wrote < 0) {
        if (!recover(static_cast<int>(wrote))) return;
        continue;
      }
      written_ += static_cast<uint64_t>(wrote);
      look();
    }
  }

  // An underrun or a suspend is mended in place; anything else breaks the stream, reported once.
  bool recover(int err) {
    if (err == -EAGAIN) return true;
    if (err == -EPIPE || err == -ESTRPIPE) {
      // The device ran dry (or was suspended) and played nothing of ours meanwhile: a gap.
      gaps_.restarted();
      if (snd_pcm_recover(pcm_.get(), err, 1) == 0) return true;
    }
    error_(alsa_error(err));
    return false;
  }

  Pcm pcm_;
  std::size_t channels_;
  double rate_;
  snd_pcm_uframes_t period_;
  snd_pcm_uframes_t size_;  // the device buffer
  RenderCallback render_;
  ErrorCallback error_;
  std::function<std::size_t()> ready_;
  std::function<bool()> resting_;
  snd_pcm_uframes_t resting_frames_;  // the most written at a go while the player rests
  std::vector<float> buffer_;
  GapWatch gaps_;
  uint64_t written_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The default card: its index (its PCM and mixer are "hw:N") and name.
struct Card {
  int index = -1;
  std::string name;
};

DeviceResult<Card> default_card() {
  quiet_alsa();
  snd_ctl_t* ctl = nullptr;
  const int err = snd_ctl_open(&ctl, "hw", 0);
  if (err < 0) {
    DeviceError e = alsa_error(err);
    if (e.fault == DeviceFault::Gone) e.fault = DeviceFault::Absent;
    return e;
  }
  snd_ctl_card_info_t* info = nullptr;
  snd_ctl_card_info_alloca(&info);
  Card card;
  if (snd_ctl_card_info(ctl, info) == 0) {
    card.index = snd_ctl_card_info_get_card(info);
    card.name = snd_ctl_card_info_get_name(info);
  }
  snd_ctl_close(ctl);
  if (card.index < 0) return DeviceError{DeviceFault::Absent, ""};
  return card;
}


// The ALSA format and, for 32-bit integers, the significant bits that tell 32 from 24-in-32.
snd_pcm_format_t alsa_format(PcmFormat format) {
  switch (format) {
    case PcmFormat::F32: return SND_PCM_FORMAT_FLOAT_LE;
    case PcmFormat::S32:
    case PcmFormat::S24In32: return SND_PCM_FORMAT_S32_LE;
    case PcmFormat::S24Packed: return SND_PCM_FORMAT_S24_3LE;
    case PcmFormat::S16: return SND_PCM_FORMAT_S16_LE;
  }
  return SND_PCM_FORMAT_UNKNOWN;
}

// Whether `format` at `rate` in stereo fits the space `hw` (a fresh copy is restricted).
bool takes(snd_pcm_t* pcm, snd_pcm_hw_params_t* any, PcmFormat format, uint32_t rate) {
  HwParams hw;
  snd_pcm_hw_params_copy(hw.p, any);
  if (snd_pcm_hw_params_set_access(pcm, hw.p, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) return false;
  if (snd_pcm_hw_params_set_channels(pcm, hw.p, 2) < 0) return false;
  if (snd_pcm_hw_params_set_rate(pcm, hw.p, rate, 0) < 0) return false;
  if (snd_pcm_hw_params_set_format(pcm, hw.p, alsa_format(format)) < 0) return false;
  if (alsa_format(format) == SND_PCM_FORMAT_S32_LE) {
    // The driver states the significant bits; 24 of 32 is the left-justified 24-bit format.
    const int bits = snd_pcm_hw_params_get_sbits(hw.p);
    const bool is24 = bits == 24;
    return (format == PcmFormat::S24In32) == is24;
  }
  return true;
}

std::optional<PcmFormat> finest_of(snd_pcm_t* pcm, uint32_t rate) {
  HwParams any;
  if (snd_pcm_hw_params_any(pcm, any.p) < 0) return std::nullopt;
  snd_pcm_hw_params_set_rate_resample(pcm, any.p, 0);  // the card's own rates only
  for (PcmFormat format : kPcmFormats) {
    if (takes(pcm, any.p, format, rate)) return format;
  }
  return std::nullopt;
}

// The smallest period exclusive mode uses: smaller ones wake the thread too often to be kept.
constexpr snd_pcm_uframes_t kMinExclusivePeriod = 64;

class AlsaExclusiveStream final : public ExclusiveStream {
 public:
  AlsaExclusiveStream(Pcm pcm, snd_pcm_uframes_t period, PcmFormat format, bool soft_volume)
      : pcm_(std::move(pcm)),
        period_(period),
        format_(format),
        soft_volume_(soft_volume),
        bytes_(period * 2 * pcm_bytes(format)) {
    const int n = snd_pcm_poll_descriptors_count(pcm_.get());
    fds_.resize(static_cast<std::size_t>(std::max(n, 0)));
    if (n > 0) snd_pcm_poll_descriptors(pcm_.get(), fds_.data(), static_cast<unsigned>(n));
  }
  ~AlsaExclusiveStream() override { snd_pcm_drop(pcm_.get()); }

  uint32_t buffer_frames() const override { return static_cast<uint32_t>(period_); }
  PcmFormat format() const override { return format_; }
  bool soft_volume() const override { return soft_volume_; }

  bool start() override {
    stopped_ = true;
    return write();
  }

  bool wait(Nanos timeout, const std::atomic<bool>& stop) override {
    snd_pcm_t* pcm = pcm_.get();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    for (;;) {
      const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
      if (avail < 0) {
        if (!restart(static_cast<int>(avail))) return false;
        continue;
      }
      if (avail >= static_cast<snd_pcm_sframes_t>(period_)) return true;
      if (stop.load(std::memory_order_acquire)) return false;
      const int ready = poll(fds_.data(), fds_.size(), static_cast<int>(ms));
      if (ready <= 0) return false;  // the time-out: the card has stopped asking
      unsigned short revents = 0;
      snd_pcm_poll_descriptors_revents(pcm, fds_.data(), static_cast<unsigned>(fds_.size()), &revents);
      if (revents & (POLLERR | POLLNVAL)) {
        if (!restart(-EPIPE)) return false;
      }
    }
  }

  std::span<std::byte> buffer() override { return bytes_; }

  bool release() override { return write(); }

 private:
  bool write() {
    const snd_pcm_sframes_t wrote = snd_pcm_writei(pcm_.get(), bytes_.data(), period_);
    if (wrote == -EPIPE) return restart(-EPIPE) && write();
    if (wrote < 0) return false;
    if (stopped_) {
      stopped_ = false;
      return snd_pcm_start(pcm_.get()) == 0;
    }
    return true;
  }
  // After an underrun the card is prepared again and restarted by the next period written.
  bool restart(int err) {
    if (snd_pcm_recover(pcm_.get(), err, 1) < 0) return false;
    stopped_ = true;
    return true;
  }

  Pcm pcm_;
  snd_pcm_uframes_t period_;
  PcmFormat format_;
  bool soft_volume_;
  std::vector<std::byte> bytes_;
  std::vector<pollfd> fds_;
  bool stopped_ = false;  // prepared but not running: the next write starts the card
};

class AlsaVolume final : public VolumeControl {
 public:
  AlsaVolume(snd_mixer_t* mixer, snd_mixer_elem_t* master) : mixer_(mixer), master_(master) {}
  ~AlsaVolume() override { snd_mixer_close(mixer_); }

  void refresh() override { snd_mixer_handle_events(mixer_); }
  std::optional<bool> muted() override {
    if (!snd_mixer_selem_has_playback_switch(master_)) return std::nullopt;
    int on = 1;
    if (snd_mixer_selem_get_playback_switch(master_, SND_MIXER_SCHN_FRONT_LEFT, &on) < 0) {
      return std::nullopt;
    }
    return on == 0;
  }
  std::optional<float> scalar() override {
    long low = 0, high = 0, value = 0;
    if (!snd_mixer_selem_has_playback_volume(master_) ||
        snd_mixer_selem_get_playback_volume_range(master_, &low, &high) < 0 || high <= low ||
        snd_mixer_selem_get_playback_volume(master_, SND_MIXER_SCHN_FRONT_LEFT, &value) < 0) {
      return std::nullopt;
    }
    return static_cast<float>(value - low) / static_cast<float>(high - low);
  }
  std::optional<float> level_db() override {
    long centi_db = 0;
    if (snd_mixer_selem_get_playback_dB(master_, SND_MIXER_SCHN_FRONT_LEFT, &centi_db) < 0) {
      return std::nullopt;
    }
    return static_cast<float>(centi_db) / 100.0f;
  }

 private:
  snd_mixer_t* mixer_;
  snd_mixer_elem_t* master_;
};

// The card's `Master` element, with the mixer it lives in; both null when there is none.
std::pair<snd_mixer_t*, snd_mixer_elem_t*> find_master(const std::string& id) {
  snd_mixer_t* mixer = nullptr;
  if (snd_mixer_open(&mixer, 0) < 0) return {nullptr, nullptr};
  if (snd_mixer_attach(mixer, id.c_str()) < 0 || snd_mixer_selem_register(mixer, nullptr, nullptr) < 0 ||
      snd_mixer_load(mixer) < 0) {
    snd_mixer_close(mixer);
    return {nullptr, nullptr};
  }
  snd_mixer_selem_id_t* sid = nullptr;
  snd_mixer_selem_id_alloca(&sid);
  snd_mixer_selem_id_set_name(sid, "Master");
  snd_mixer_selem_id_set_index(sid, 0);
  snd_mixer_elem_t* master = snd_mixer_find_selem(mixer, sid);
  if (!master) {
    snd_mixer_close(mixer);
    return {nullptr, nullptr};
  }
  return {mixer, master};
}

class AlsaAudio final : public AudioSystem {
 public:
  AlsaAudio() { quiet_alsa(); }
  TimeSource& time() override { return real_time(); }

  DeviceResult<SharedFormat> shared_format() override {
    snd_pcm_t* raw = nullptr;
    const int err = snd_pcm_open(&raw, kSharedPcm, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err < 0) return absent_if_missing(err);
    Pcm pcm(raw);
    HwParams hw;
    if (const int e = snd_pcm_hw_params_any(pcm.get(), hw.p); e < 0) return alsa_error(e);
    SharedFormat format;
    format.name = pcm_card_name(pcm.get());
    format.is_float = snd_pcm_hw_params_test_format(pcm.get(), hw.p, SND_PCM_FORMAT_FLOAT_LE) == 0;
    format.sample_format = "f32";
    if (!format.is_float) {
      const std::pair<snd_pcm_format_t, const char*> others[] = {
          {SND_PCM_FORMAT_S16_LE, "i16"}, {SND_PCM_FORMAT_S32_LE, "i32"},
          {SND_PCM_FORMAT_S24_3LE, "i24"}, {SND_PCM_FORMAT_U8, "u8"}};
      format.sample_format = "unknown";
      for (const auto& [f, name] : others) {
        if (snd_pcm_hw_params_test_format(pcm.get(), hw.p, f) == 0) {
          format.sample_format = name;
          break;
        }
      }
    }
    // The device's own rate: 48 kHz or 44.1 kHz when it takes them, else the nearest it has.
    unsigned rate = 0;
    for (unsigned wanted : {48000u, 44100u}) {
      if (snd_pcm_hw_params_test_rate(pcm.get(), hw.p, wanted, 0) == 0) {
        rate = wanted;
        break;
      }
    }
    if (rate == 0) {
      unsigned near = 48000;
      int dir = 0;
      if (const int e = snd_pcm_hw_params_set_rate_near(pcm.get(), hw.p, &near, &dir); e < 0) {
        return DeviceError{DeviceFault::Unsupported, snd_strerror(e)};
      }
      rate = near;
    }
    format.rate = rate;
    unsigned channels = 2;
    if (snd_pcm_hw_params_test_channels(pcm.get(), hw.p, 2) != 0) {
      if (snd_pcm_hw_params_get_channels_min(hw.p, &channels) < 0 || channels == 0) channels = 2;
    }
    format.channels = channels;
    return format;
  }

  DeviceResult<std::unique_ptr<AudioStream>> play_shared(const SharedFormat& format, double rate,
                                                         RenderCallback render,
                                                         ErrorCallback error) override {
    snd_pcm_t* raw = nullptr;
    int err = 0;
    {
      RaisedWhileOpening raised;
      err = snd_pcm_open(&raw, kSharedPcm, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    }
    if (err < 0) return absent_if_missing(err);
    Pcm pcm(raw);
    HwParams hw;
    snd_pcm_hw_params_any(pcm.get(), hw.p);
    unsigned period_us = kSharedPeriodUs;
    unsigned periods = shared_periods(format.buffer_s);
    int dir = 0;
    if (snd_pcm_hw_params_set_access(pcm.get(), hw.p, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        snd_pcm_hw_params_set_format(pcm.get(), hw.p, SND_PCM_FORMAT_FLOAT_LE) < 0 ||
        snd_pcm_hw_params_set_channels(pcm.get(), hw.p, static_cast<unsigned>(format.channels)) < 0 ||
        snd_pcm_hw_params_set_rate(pcm.get(), hw.p, static_cast<unsigned>(std::lround(rate)), 0) < 0 ||
        snd_pcm_hw_params_set_period_time_near(pcm.get(), hw.p, &period_us, &dir) < 0 ||
        snd_pcm_hw_params_set_periods_near(pcm.get(), hw.p, &periods, &dir) < 0) {
      return DeviceError{DeviceFault::Unsupported, ""};
    }
    if (const int e = snd_pcm_hw_params(pcm.get(), hw.p); e < 0) {
      DeviceError failed = alsa_error(e);
      if (failed.fault == DeviceFault::Invalid || failed.fault == DeviceFault::Other) {
        failed.fault = DeviceFault::Unsupported;
      }
      return failed;
    }
    snd_pcm_uframes_t period = 0, buffer = 0;
    snd_pcm_hw_params_get_period_size(hw.p, &period, &dir);
    snd_pcm_hw_params_get_buffer_size(hw.p, &buffer);
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_sw_params_current(pcm.get(), sw);
    snd_pcm_sw_params_set_avail_min(pcm.get(), sw, period);
    // Start once two periods wait, so the first period is not already late.
    snd_pcm_sw_params_set_start_threshold(pcm.get(), sw, std::min(buffer, 2 * period));
    if (const int e = snd_pcm_sw_params(pcm.get(), sw); e < 0) return alsa_error(e);
    if (const int e = snd_pcm_prepare(pcm.get()); e < 0) {
      DeviceError failed = alsa_error(e);
      failed.fault = failed.fault == DeviceFault::Other ? DeviceFault::Other : DeviceFault::Gone;
      return failed;
    }
    return std::unique_ptr<AudioStream>(std::make_unique<AlsaSharedStream>(
        std::move(pcm), format.channels, period, buffer, rate, std::move(render), std::move(error),
        format.ready, format.resting));
  }

  DeviceResult<ExclusiveDevice> exclusive_device() override {
    auto card = default_card();
    if (!card) return card.error();
    return ExclusiveDevice{card->name, "hw:" + std::to_string(card->index), 48000};
  }

  std::optional<PcmFormat> finest(uint32_t rate) override {
    auto card = default_card();
    if (!card) return std::nullopt;
    snd_pcm_t* raw = nullptr;
    const std::string pcm_name = "hw:" + std::to_string(card->index);
    if (snd_pcm_open(&raw, pcm_name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) {
      return std::nullopt;
    }
    Pcm pcm(raw);
    return finest_of(pcm.get(), rate);
  }

  DeviceResult<std::unique_ptr<ExclusiveStream>> open_exclusive(uint32_t rate) override {
    auto card = default_card();
    if (!card) return card.error();
    const std::string id = "hw:" + std::to_string(card->index);
    snd_pcm_t* raw = nullptr;
    if (const int err = snd_pcm_open(&raw, id.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
        err < 0) {
      return alsa_error(err);
    }
    Pcm pcm(raw);
    const std::optional<PcmFormat> format = finest_of(pcm.get(), rate);
    if (!format) return DeviceError{DeviceFault::Unsupported, ""};
    HwParams hw;
    snd_pcm_hw_params_any(pcm.get(), hw.p);
    snd_pcm_hw_params_set_rate_resample(pcm.get(), hw.p, 0);
    int dir = 0;
    snd_pcm_uframes_t min_period = 0;
    if (int e = snd_pcm_hw_params_set_access(pcm.get(), hw.p, SND_PCM_ACCESS_RW_INTERLEAVED);
        e < 0 || (e = snd_pcm_hw_params_set_channels(pcm.get(), hw.p, 2)) < 0 ||
        (e = snd_pcm_hw_params_set_rate(pcm.get(), hw.p, rate, 0)) < 0 ||
        (e = snd_pcm_hw_params_set_format(pcm.get(), hw.p, alsa_format(*format))) < 0) {
      return alsa_error(e);
    }
    snd_pcm_hw_params_get_period_size_min(hw.p, &min_period, &dir);
    snd_pcm_uframes_t period = std::max(min_period, kMinExclusivePeriod);
    dir = 0;
    if (const int e = snd_pcm_hw_params_set_period_size_near(pcm.get(), hw.p, &period, &dir); e < 0) {
      return alsa_error(e);
    }
    unsigned periods = 2;
    snd_pcm_hw_params_set_periods_near(pcm.get(), hw.p, &periods, &dir);
    if (const int e = snd_pcm_hw_params(pcm.get(), hw.p); e < 0) return alsa_error(e);
    snd_pcm_hw_params_get_period_size(hw.p, &period, &dir);
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_sw_params_current(pcm.get(), sw);
    snd_pcm_sw_params_set_avail_min(pcm.get(), sw, period);
    snd_pcm_sw_params_set_start_threshold(pcm.get(), sw, ~snd_pcm_uframes_t{0} >> 1);  // started by hand
    if (const int e = snd_pcm_sw_params(pcm.get(), sw); e < 0) return alsa_error(e);
    if (const int e = snd_pcm_prepare(pcm.get()); e < 0) return alsa_error(e);
    // A card whose Master acts in hardware needs nothing more; one whose Master has no volume of
    // its own (a switch only) is followed in software; a card without Master plays at full gain.
    const auto [mixer, master] = find_master(id);
    const bool soft = master && !snd_mixer_selem_has_playback_volume(master);
    if (mixer) snd_mixer_close(mixer);
    return std::unique_ptr<ExclusiveStream>(
        std::make_unique<AlsaExclusiveStream>(std::move(pcm), period, *format, soft));
  }

  std::unique_ptr<VolumeControl> volume(const std::string& device_id) override {
    const auto [mixer, master] = find_master(device_id);
    if (!master) return nullptr;
    return std::make_unique<AlsaVolume>(mixer, master);
  }

 private:
  // The `default` PCM falls back to the first card: with no card at all it cannot open.
  static DeviceError absent_if_missing(int err) {
    DeviceError e = alsa_error(err);
    if (e.fault == DeviceFault::Gone) e.fault = DeviceFault::Absent;
    return e;
  }
};

}  // namespace

std::unique_ptr<AudioSystem> alsa_audio() { return std::make_unique<AlsaAudio>(); }

}  // namespace melvark::platform
