/*
 * Turns a MIDI file's bytes into a video's stereo sound and hands that sound out as 16-bit values.
 * The parsed performance, its note-ons reshaped if a curve asks for it, is rendered into two float
 * channels whose length is fixed beforehand; the fade and then the levelling work on those
 * channels. Dither and rounding wait until values are taken, so a gain set before the first take
 * reaches every value. The shared progress record carries the render's progress out and the wish
 * to cancel in.
 */
#include "melvark/video/video_sound.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "melvark-core/cast.h"
#include "melvark-core/signal/loudness.h"
#include "melvark-core/formats/midi.h"
#include "melvark-core/stream/offline.h"

namespace melvark {

DitheredStereo::DitheredStereo(std::vector<float> left, std::vector<float> right)
    : left_(std::move(left)), right_(std::move(right)) {
  const std::size_t n = std::min(left_.size(), right_.size());
  left_.resize(n);
  right_.resize(n);
}

// Each value moves the shared state on by two steps, so the result depends on the order of calls.
// The state must not be zero, since xorshift would then stay at zero.
int16_t DitheredStereo::quantise(float value) {
  const auto step = [this] {
    uint32_t x = state_;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    state_ = x;
    return x;
  };
  const uint32_t a = step();
  const uint32_t b = step();
  // Two uniform numbers in [0, 1) give a triangular one in (-1, 1): one step of the 16-bit scale.
  const float dithered =
      value * 32767.0f + (static_cast<float>(a) * 0x1p-32f - static_cast<float>(b) * 0x1p-32f);
  const float rounded = std::round(dithered);  // halves away from zero
  return static_cast<int16_t>(std::clamp(rounded, -32768.0f, 32767.0f));
}

// Values already given out are not made again: a gain set midway counts from the next frame, or
// from the start after a rewind.
void DitheredStereo::scale(float gain) {
  for (float& v : left_) v *= gain;
  for (float& v : right_) v *= gain;
}

std::size_t DitheredStereo::take(std::span<int16_t> out) {
  // Counts whole frames, so an odd last place in `out` stays unwritten; at the end of the sound
  // this is 0.
  const std::size_t frames = std::min(out.size() / 2, left_.size() - next_);
  for (std::size_t i = 0; i < frames; ++i) {
    out[2 * i] = quantise(left_[next_ + i]);
    out[2 * i + 1] = quantise(right_[next_ + i]);
  }
  next_ += frames;
  return 2 * frames;
}

namespace make {

std::size_t sound_frames(double length_s) {
  const double frames = std::round(length_s * kSoundRate);
  return frames > 0 ? saturate_cast<std::size_t>(frames) : 0;
}

uint8_t shaped_velocity(const VelocityCurve& curve, uint8_t v) {
  // In MIDI a note-on of velocity 0 is a note-off, so the curve must not lift it into a sounding
  // note.
  if (v == 0) return 0;
  const auto end = [](uint8_t e) { return std::clamp<int>(e, 1, 127); };
  const double softest = end(curve.softest);
  const double loudest = end(curve.loudest);
  // With ends 40 and 100 and a straight line, velocity 64 gives 63/126 = 0.5, then 0.5 x 60 + 40 =
  // 70.
  const double x = (std::min<int>(v, 127) - 1) / 126.0;
  const double y = curve.curve ? curve.curve(x) : x;
  // A loudest end below the softest inverts the curve.
  const double shaped = std::round(y * (loudest - softest) + softest);
  return static_cast<uint8_t>(std::clamp(shaped, 1.0, 127.0));
}

Result<VideoSound> sound(std::span<const uint8_t> midi_bytes, SoundFactory factory,
                         const std::optional<VelocityCurve>& curve, double length_s,
                         VideoProgress& progress) {
  Result<Performance> performance = midi::parse(midi_bytes);
  if (!performance) return std::move(performance).take_error();
  std::vector<TimedEvent>& events = performance->events;
  if (curve && curve->all_sources && !events.empty()) {
    for (TimedEvent& e : events) {
      if (e.kind.kind() != EventKind::Kind::NoteOn) continue;
      e.kind = EventKind::NoteOn(e.kind.key(), shaped_velocity(*curve, e.kind.velocity()));
    }
  }

  Result<std::unique_ptr<Engine>> engine = factory(static_cast<double>(kSoundRate));
  factory = nullptr;  // one-shot: whatever it holds goes now
  if (!engine) return std::move(engine).take_error();

  const std::vector<OfflineEvent> offline = offline_events(*performance);
  const double last_s = performance->last_event_s();
  // For a 10 s video, a last event at 8 s gives a tail of 2.1 s, and one at 12 s gives 0.1 s.
  const double tail_s = std::max(0.0, length_s - last_s) + kRenderMarginS;

  // The render's blocks land straight in channels of the video's length: longer sound is cut,
  // shorter is left as zeros. float -> double -> float is exact, so this is the 64-bit road's
  // sound without its copy.
  const std::size_t n = sound_frames(length_s);
  std::vector<float> left(n, 0.0f), right(n, 0.0f);
  std::size_t filled = 0;
  const auto watch = [&progress](double fraction) {
    // The render fills the first quarter of the progress: a fraction of 0.5 stores 125.
    const double permille = fraction * 0.25 * 1000.0;
    progress.permille.store(saturate_cast<uint32_t>(std::max(permille, 0.0)),
                            std::memory_order_relaxed);
    return !progress.cancel.load(std::memory_order_relaxed);
  };
  render_offline_into(
      **engine, offline, kSoundRate, tail_s, nullptr, watch,
      [&](std::span<const float> l, std::span<const float> r) {
        // Once the channels are full this is 0, so later blocks are dropped.
        const std::size_t k = std::min(l.size(), n - filled);
        std::copy_n(l.begin(), k, left.begin() + static_cast<std::ptrdiff_t>(filled));
        std::copy_n(r.begin(), k, right.begin() + static_cast<std::ptrdiff_t>(filled));
        filled += k;
      });
  engine->reset();
  if (progress.cancel.load(std::memory_order_relaxed)) return fail(std::string(kVideoCancelled));

  // A falling line over the last 1.2 s: m/m, (m-1)/m ... 1/m.
  const std::size_t m = std::min(std::max<std::size_t>(n, 1), kFadeFrames);
  // With no frames at all m is 1 and n is 0, and the fade is skipped.
  if (m <= n) {
    for (std::size_t i = 0; i < m; ++i) {
      const float gain = static_cast<float>(m - i) / static_cast<float>(m);
      left[n - m + i] *= gain;
      right[n - m + i] *= gain;
    }
  }

  std::optional<Levelled> levelled =
      loudness::level_to_at_most(left, right, kSoundRate, kTargetLufs, kCeilingDb, kLimitDb);
  std::string report = levelled ? levelled->says() : std::string("silence");
  return VideoSound{DitheredStereo(std::move(left), std::move(right)), std::move(report), levelled};
}

}  // namespace make
}  // namespace melvark
