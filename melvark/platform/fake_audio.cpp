/*
 * Simulates a sound device from a short text script, so that opening, playing, unplugging, stalls
 * and volume can be run without hardware. parse_fake_script turns key=value words into a
 * FakeScript, and FakeAudio answers the device calls from it and from the time source's clock.
 * Streams and volume controls share one State, which works out from the clock whether the device
 * is present and gathers the log under a mutex. A shared stream calls render from a thread of its
 * own; an exclusive stream is driven by its caller, through start and then wait, buffer and
 * release for each block.
 */
#include "melvark/platform/fake_audio.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "melvark-core/formats/wav.h"

namespace melvark::platform {

namespace {

// The loop runs one step past the end so that the last piece is pushed too. Empty pieces are
// dropped, so "a,,b" gives a and b. The pieces point into `text`, which must outlive them.
std::vector<std::string_view> split_views(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == separator) {
      if (i > start) parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// The whole text must be one finite number: "48k" is refused at the k, inf and nan by isfinite.
// Empty text needs its own check, since strtod then stops at the terminating zero as if all had
// been read. The copy supplies that zero, which a view may lack.
std::optional<double> number(std::string_view text) {
  std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (copy.empty() || *end != '\0' || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<PcmFormat> pcm_format(std::string_view name) {
  if (name == "f32") return PcmFormat::F32;
  if (name == "s32") return PcmFormat::S32;
  if (name == "s24in32") return PcmFormat::S24In32;
  if (name == "s24") return PcmFormat::S24Packed;
  if (name == "s16") return PcmFormat::S16;
  return std::nullopt;
}

// The word none is not known here; parse_fake_script deals with it before asking.
std::optional<DeviceFault> fault(std::string_view name) {
  if (name == "absent") return DeviceFault::Absent;
  if (name == "gone") return DeviceFault::Gone;
  if (name == "busy") return DeviceFault::Busy;
  if (name == "denied") return DeviceFault::Denied;
  if (name == "unsupported") return DeviceFault::Unsupported;
  if (name == "invalid") return DeviceFault::Invalid;
  if (name == "other") return DeviceFault::Other;
  return std::nullopt;
}

// Fractions are kept down to the nanosecond: 1.5 ms becomes 1500000.
Nanos ms(double milliseconds) { return Nanos(std::llround(milliseconds * 1e6)); }

// Samples kept at most, so a long end-to-end run cannot fill the memory (a minute of 8 channels).
constexpr std::size_t kMaxRecorded = 48000 * 8 * 60;

}  // namespace

// Words are applied in order, so a later key replaces an earlier one, except that a repeated
// `rates` adds to its list. The first bad or unknown word ends the parse with an error that names
// it.
Result<FakeScript> parse_fake_script(std::string_view text) {
  FakeScript script;
  // split_views returns views into this copy, so it has to live as long as the loop.
  std::string spaced(text);
  std::replace(spaced.begin(), spaced.end(), '\t', ' ');
  std::replace(spaced.begin(), spaced.end(), '\n', ' ');
  for (std::string_view word : split_views(spaced, ' ')) {
    const std::size_t eq = word.find('=');
    if (eq == std::string_view::npos) return fail("bad fake audio script: {}", word);
    const std::string_view key = word.substr(0, eq);
    const std::string_view value = word.substr(eq + 1);
    const std::optional<double> n = number(value);
    const auto bad = [&] { return fail("bad fake audio script: {}", word); };
    if (key == "name") {
      script.name = std::string(value);
    } else if (key == "rate") {
      if (!n || *n <= 0) return bad();
      script.rate = *n;
    } else if (key == "rates") {
      for (std::string_view r : split_views(value, ',')) {
        const auto v = number(r);
        if (!v || *v <= 0) return bad();
        script.rates.push_back(static_cast<uint32_t>(*v));
      }
    } else if (key == "channels") {
      if (!n || *n < 1 || *n > 8) return bad();
      script.channels = static_cast<std::size_t>(*n);
    } else if (key == "block") {
      if (!n || *n < 1 || *n > 65536) return bad();
      script.block = static_cast<std::size_t>(*n);
    } else if (key == "format") {
      script.format = std::string(value);
    } else if (key == "formats") {
      // The given list replaces the one already there. An empty value leaves no format at all, and
      // `finest` then finds none at whatever rate.
      script.formats.clear();
      for (std::string_view f : split_views(value, ',')) {
        const auto format = pcm_format(f);
        if (!format) return bad();
        script.formats.push_back(*format);
      }
    } else if (key == "fail") {
      if (value == "none") {
        script.fail.reset();
        continue;
      }
      script.fail = fault(value);
      if (!script.fail) return bad();
    } else if (key == "unplug" || key == "replug" || key == "replug_rate" || key == "mute_at") {
      // All four take zero or more: `replug_rate` is in frames per second, the others are
      // milliseconds since the FakeAudio was made.
      if (!n || *n < 0) return bad();
      (key == "unplug" ? script.unplug_ms : key == "replug" ? script.replug_ms
                         : key == "mute_at"  ? script.mute_at_ms
                                             : script.replug_rate) = *n;
    } else if (key == "stall") {
      // Start and length in milliseconds: 500:200 asks for a gap of 200 ms at the 500 ms mark.
      const auto parts = split_views(value, ':');
      if (parts.size() != 2) return bad();
      const auto at = number(parts[0]), length = number(parts[1]);
      if (!at || !length || *length < 0) return bad();
      script.stall = std::make_pair(*at, *length);
    } else if (key == "master" || key == "hw_volume" || key == "mute") {
      if (!n || (*n != 0 && *n != 1)) return bad();
      (key == "master" ? script.master : key == "hw_volume" ? script.hw_volume : script.mute) = *n == 1;
    } else if (key == "volume_db") {
      if (!n) return bad();
      script.volume_db = static_cast<float>(*n);
    } else if (key == "scalar") {
      if (!n) return bad();
      script.scalar = static_cast<float>(*n);
    } else if (key == "record") {
      script.record = std::string(value);
    } else {
      return bad();
    }
  }
  return script;
}

// `mutex` guards `log`, which a stream's thread and the FakeAudio's caller both reach. The script
// and the epoch stay as they are after construction and are read without the lock.
struct FakeAudio::State {
  State(const FakeScript& script, TimeSource& time, Nanos epoch)
      : script(script), time(time), epoch(epoch) {}

  // Refers to the FakeAudio's own member, so streams and volume controls must be destroyed before
  // the FakeAudio, even though they share ownership of the State.
  const FakeScript& script;
  TimeSource& time;
  const Nanos epoch;
  std::mutex mutex;
  FakeLog log;

  // With unplug=1000 and replug=3000 the device is there at 999 ms, missing from 1000 on and back
  // at exactly 3000. Without a replug it stays away; a replug without an unplug changes nothing
  // here.
  bool present(Nanos t) const {
    if (!script.unplug_ms || t < epoch + ms(*script.unplug_ms)) return true;
    return script.replug_ms && t >= epoch + ms(*script.replug_ms);
  }
  // The first moment in (from, to] at which the device is pulled out, if any.
  bool unplugged_between(Nanos from, Nanos to) const {
    if (!present(from)) return true;
    return script.unplug_ms && epoch + ms(*script.unplug_ms) <= to && epoch + ms(*script.unplug_ms) > from;
  }
  // `replug_rate` counts only together with `replug`, and from that moment on; until then the
  // script's `rate` holds.
  double rate(Nanos t) const {
    if (script.replug_rate && script.replug_ms && t >= epoch + ms(*script.replug_ms)) {
      return *script.replug_rate;
    }
    return script.rate;
  }
  void opened() {
    std::lock_guard lock(mutex);
    log.opened.push_back(time.now() - epoch);
  }
  void failed() {
    std::lock_guard lock(mutex);
    ++log.failed_opens;
  }
  void record(Nanos at, std::span<const float> samples, std::span<const int32_t> codes,
              std::size_t channels) {
    std::lock_guard lock(mutex);
    log.channels = channels;
    const std::size_t first = log.samples.size();
    // A block that would pass the limit is left out whole but still listed in `blocks`, with the
    // index at which the kept samples end.
    if (first + samples.size() <= kMaxRecorded) {
      log.samples.insert(log.samples.end(), samples.begin(), samples.end());
      log.codes.insert(log.codes.end(), codes.begin(), codes.end());
    }
    log.blocks.push_back({at - epoch, first, samples.size() / channels});
  }
  // Has to follow the stream's last `record`, because the file is written from the log at this
  // point. The log is not emptied between streams, so a later close writes the earlier streams'
  // samples as well. A failed write is only reported on standard error.
  void closed() {
    std::lock_guard lock(mutex);
    log.closed.push_back(time.now() - epoch);
    if (script.record.empty() || log.channels == 0) return;
    auto writer = wav::Writer::create(script.record, static_cast<uint16_t>(log.channels),
                                      static_cast<uint32_t>(script.rate), wav::SampleFormat::F32);
    if (!writer || !writer->write(log.samples) || !writer->finish()) {
      std::fprintf(stderr, "fake audio: cannot write %s\n", script.record.c_str());
    }
  }
};

namespace {

// Invalid and Unsupported carry the same text, so only the fault value tells them apart.
DeviceError error_of(DeviceFault fault) {
  switch (fault) {
    case DeviceFault::Busy: return {fault, "Device or resource busy"};
    case DeviceFault::Denied: return {fault, "Permission denied"};
    case DeviceFault::Absent: return {fault, "No such file or directory"};
    case DeviceFault::Gone: return {fault, "No such device"};
    case DeviceFault::Invalid: return {fault, "Invalid argument"};
    case DeviceFault::Unsupported: return {fault, "Invalid argument"};
    case DeviceFault::Other: return {fault, "Input/output error"};
  }
  return {fault, ""};
}

// Moments `period` apart from `base`, computed from the base so they do not drift.
struct Schedule {
  Nanos base{0};
  double period_ns = 0;
  uint64_t k = 0;
  // With 480 frames at 44100 Hz the period is about 10884353.74 ns, and k = 441 falls at 4.8 s
  // exactly. Adding up a period rounded to whole nanoseconds would be 114 ns late by then.
  Nanos due() const { return base + Nanos(std::llround(static_cast<double>(k) * period_ns)); }
};

class FakeSharedStream final : public AudioStream {
 public:
  FakeSharedStream(std::shared_ptr<FakeAudio::State> state, std::size_t channels, double rate,
                   RenderCallback render, ErrorCallback error)
      : state_(std::move(state)),
        channels_(channels),
        rate_(rate),
        render_(std::move(render)),
        error_(std::move(error)) {
    // The time source is told of the thread before it exists, and the thread signs off itself as
    // its last act.
    state_->time.thread_starts();
    thread_ = std::thread([this] {
      run();
      state_->time.thread_ends();
    });
  }
  // The flag is set before the poke, so a sleeper that wakes finds it. Joining before `closed`
  // makes sure no block is recorded after the file is written. Since it joins, the destructor must
  // not run inside this stream's own callbacks.
  ~FakeSharedStream() override {
    stop_.store(true, std::memory_order_release);
    state_->time.poke();
    thread_.join();
    state_->closed();
  }

 private:
  void run() {
    const FakeScript& script = state_->script;
    TimeSource& time = state_->time;
    std::vector<float> buffer(script.block * channels_);
    Schedule schedule{time.now(), static_cast<double>(script.block) * 1e9 / rate_, 0};
    // Starts out true when the script has no stall, so `script.stall` is read below only when it
    // is set.
    bool stalled = !script.stall;
    for (;;) {
      time.sleep_until(schedule.due(), stop_);
      if (stop_.load(std::memory_order_acquire)) return;
      const Nanos now = time.now();
      // The loss is reported once and the thread ends. A replug does not revive this stream; a new
      // one has to be opened.
      if (!state_->present(now)) {
        error_(error_of(DeviceFault::Gone));
        return;
      }
      render_(buffer, channels_);
      // The time logged is the one taken on waking, before render ran, so a slow callback does not
      // shift its own block.
      state_->record(now, buffer, {}, channels_);
      // Counted up before the stall check, so that `due` there means the next block.
      ++schedule.k;
      if (!stalled) {
        // The stall falls between the last block at or before its start and the next one. With
        // blocks every 10 ms from the epoch and stall=25:200, the block at 20 ms is followed by
        // one at 220 ms, and the schedule counts on from there. It happens once per stream, and
        // not at all in a stream opened after that moment.
        const Nanos at = state_->epoch + ms(script.stall->first);
        if (now <= at && schedule.due() > at) {
          schedule = {now + ms(script.stall->second), schedule.period_ns, 0};
          stalled = true;
        }
      }
    }
  }

  std::shared_ptr<FakeAudio::State> state_;
  std::size_t channels_;
  double rate_;
  RenderCallback render_;
  ErrorCallback error_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Has no thread: the caller's calls move it along. The buffer holds two channels whatever the
// script's `channels` says.
class FakeExclusiveStream final : public ExclusiveStream {
 public:
  FakeExclusiveStream(std::shared_ptr<FakeAudio::State> state, uint32_t rate, PcmFormat format,
                      bool soft_volume)
      : state_(std::move(state)),
        format_(format),
        soft_volume_(soft_volume),
        bytes_(state_->script.block * 2 * pcm_bytes(format)),
        schedule_{Nanos(0), static_cast<double>(state_->script.block) * 1e9 / rate, 0} {}
  ~FakeExclusiveStream() override { state_->closed(); }

  uint32_t buffer_frames() const override { return static_cast<uint32_t>(state_->script.block); }
  PcmFormat format() const override { return format_; }
  bool soft_volume() const override { return soft_volume_; }
  // Plays what the buffer already holds, zeros if the caller wrote nothing, as block 0. `k`
  // becomes 1 so that the first `wait` ends one period later.
  bool start() override {
    schedule_.base = state_->time.now();
    schedule_.k = 1;
    return release();
  }
  bool wait(Nanos timeout, const std::atomic<bool>& stop) override {
    TimeSource& time = state_->time;
    const Nanos now = time.now();
    // A late caller catches up one block per call: with a 10 ms period and a first wait at 35 ms,
    // the blocks due at 10, 20 and 30 return at once and the next waits until 40.
    const Nanos due = std::max(now, schedule_.due());
    // A device pulled out before the block is due looks like a timeout: the full timeout passes
    // and the result is false, with no error given.
    if (state_->unplugged_between(now, due) || due - now > timeout) {
      time.sleep_until(now + timeout, stop);
      return false;
    }
    time.sleep_until(due, stop);
    // `k` stays as it was, so the block that was cut short is still due.
    if (stop.load(std::memory_order_acquire)) return false;
    ++schedule_.k;
    return true;
  }
  std::span<std::byte> buffer() override { return bytes_; }
  // Turns the device bytes back into floats for the log, and for integer formats also into the
  // exact codes. It returns true even with the device pulled out, as the loss shows only in
  // `wait`.
  bool release() override {
    const std::size_t n = bytes_.size() / pcm_bytes(format_);
    samples_.resize(n);
    codes_.resize(format_ == PcmFormat::F32 ? 0 : n);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data());
    for (std::size_t i = 0; i < n; ++i) {
      switch (format_) {
        case PcmFormat::F32: std::memcpy(&samples_[i], p + 4 * i, 4); break;
        case PcmFormat::S32:
        case PcmFormat::S24In32: {
          int32_t v = 0;
          std::memcpy(&v, p + 4 * i, 4);
          // S24In32 keeps its 24 bits at the top of the word, so the code is shifted down while
          // the sample uses the same divisor as S32: 0x40000000 is 0.5 in both, with code 4194304
          // for S24In32.
          codes_[i] = format_ == PcmFormat::S32 ? v : v >> 8;
          samples_[i] = static_cast<float>(static_cast<double>(v) / 2147483648.0);
          break;
        }
        case PcmFormat::S24Packed: {
          // The three little-endian bytes go to the top of the word so that the shift back down
          // carries the sign: 00 00 C0 becomes -4194304, which is -0.5.
          const int32_t v = static_cast<int32_t>((uint32_t{p[3 * i]} << 8) | (uint32_t{p[3 * i + 1]} << 16) |
                                                 (uint32_t{p[3 * i + 2]} << 24)) >> 8;
          codes_[i] = v;
          samples_[i] = static_cast<float>(v) / 8388608.0f;
          break;
        }
        case PcmFormat::S16: {
          int16_t v = 0;
          std::memcpy(&v, p + 2 * i, 2);
          codes_[i] = v;
          samples_[i] = static_cast<float>(v) / 32768.0f;
          break;
        }
      }
    }
    state_->record(state_->time.now(), samples_, codes_, 2);
    return true;
  }

 private:
  std::shared_ptr<FakeAudio::State> state_;
  PcmFormat format_;
  bool soft_volume_;
  std::vector<std::byte> bytes_;
  std::vector<float> samples_;
  std::vector<int32_t> codes_;
  Schedule schedule_;
};

class FakeVolume final : public VolumeControl {
 public:
  explicit FakeVolume(std::shared_ptr<FakeAudio::State> state) : state_(std::move(state)) {}
  std::optional<bool> muted() override {
    const FakeScript& s = state_->script;
    // Once `mute_at` is reached the device stays muted.
    return s.mute || (s.mute_at_ms && state_->time.now() >= state_->epoch + ms(*s.mute_at_ms));
  }
  std::optional<float> scalar() override { return state_->script.scalar; }
  std::optional<float> level_db() override { return state_->script.volume_db; }

 private:
  std::shared_ptr<FakeAudio::State> state_;
};

}  // namespace

FakeAudio::FakeAudio(FakeScript script, TimeSource& time)
    : script_(std::move(script)), time_(time), epoch_(time.now()),
      state_(std::make_shared<State>(script_, time_, epoch_)) {}

FakeAudio::~FakeAudio() = default;

// Returns a copy made under the lock, so it can be read while a stream goes on recording.
FakeLog FakeAudio::log() {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

DeviceResult<SharedFormat> FakeAudio::shared_format() {
  const Nanos now = time_.now();
  // Only Absent shows here. With another fault, such as Busy, the format can still be read and the
  // fault comes out when a stream is opened.
  if (script_.fail == DeviceFault::Absent || !state_->present(now)) return error_of(DeviceFault::Absent);
  SharedFormat format;
  format.name = script_.name;
  format.rate = state_->rate(now);
  format.channels = script_.channels;
  format.is_float = script_.format == "f32";
  format.sample_format = script_.format;
  return format;
}

DeviceResult<std::unique_ptr<AudioStream>> FakeAudio::play_shared(const SharedFormat& format,
                                                                  double rate, RenderCallback render,
                                                                  ErrorCallback error) {
  const Nanos now = time_.now();
  if (script_.fail || !state_->present(now)) {
    state_->failed();
    return error_of(script_.fail.value_or(DeviceFault::Gone));
  }
  // The rate must match the device's present one exactly, so a format read before a replug that
  // changed the rate is refused. A script format other than f32 is refused here too.
  if (rate != state_->rate(now) || !format.is_float) {
    state_->failed();
    return error_of(DeviceFault::Unsupported);
  }
  // Logged before the stream is made, because its thread may render the first block at once.
  state_->opened();
  return std::unique_ptr<AudioStream>(std::make_unique<FakeSharedStream>(
      state_, format.channels, rate, std::move(render), std::move(error)));
}

DeviceResult<ExclusiveDevice> FakeAudio::exclusive_device() {
  const Nanos now = time_.now();
  if (script_.fail == DeviceFault::Absent || !state_->present(now)) return error_of(DeviceFault::Absent);
  return ExclusiveDevice{script_.name, "fake", static_cast<uint32_t>(state_->rate(now))};
}

// Without a `rates` list only the device's present rate is taken; with one, only the listed rates
// count. The order of kPcmFormats decides between formats, not the order in the script.
std::optional<PcmFormat> FakeAudio::finest(uint32_t rate) {
  const Nanos now = time_.now();
  const bool takes_rate = script_.rates.empty()
                              ? rate == static_cast<uint32_t>(state_->rate(now))
                              : std::find(script_.rates.begin(), script_.rates.end(), rate) != script_.rates.end();
  if (!takes_rate) return std::nullopt;
  for (PcmFormat format : kPcmFormats) {
    if (std::find(script_.formats.begin(), script_.formats.end(), format) != script_.formats.end()) {
      return format;
    }
  }
  return std::nullopt;
}

DeviceResult<std::unique_ptr<ExclusiveStream>> FakeAudio::open_exclusive(uint32_t rate) {
  if (script_.fail || !state_->present(time_.now())) {
    state_->failed();
    return error_of(script_.fail.value_or(DeviceFault::Absent));
  }
  const std::optional<PcmFormat> format = finest(rate);
  if (!format) {
    state_->failed();
    return error_of(DeviceFault::Unsupported);
  }
  state_->opened();
  // Soft volume is reported only for master=1 with hw_volume=0.
  return std::unique_ptr<ExclusiveStream>(std::make_unique<FakeExclusiveStream>(
      state_, rate, *format, script_.master && !script_.hw_volume));
}

std::unique_ptr<VolumeControl> FakeAudio::volume(const std::string&) {
  if (!script_.master) return nullptr;
  return std::make_unique<FakeVolume>(state_);
}

// A script that does not parse gives an absent device rather than one with default settings, so a
// mistake in it shows up as a missing device.
std::unique_ptr<AudioSystem> fake_audio_from_env(std::string_view text) {
  Result<FakeScript> script = parse_fake_script(text);
  if (!script) {
    std::fprintf(stderr, "MELVARK_FAKE_AUDIO: %s\n", script.error().c_str());
    FakeScript absent;
    absent.fail = DeviceFault::Absent;
    return std::make_unique<FakeAudio>(std::move(absent), real_time());
  }
  return std::make_unique<FakeAudio>(std::move(*script), real_time());
}

}  // namespace melvark::platform
