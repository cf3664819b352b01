/*
 * Renders one of several clips into output blocks, following requests left in shared atomic cells,
 * and measures how loud a clip is. Each block looks at the pause flag, then the selected clip,
 * then a pending jump, and only then mixes frames and publishes its position. A switch or a jump
 * keeps a second play position running until its fade ends. The measurement is independent of the
 * playing and works on a weighted Fourier spectrum.
 */
#include "melvark/cli/clips.h"

#include <algorithm>
#include <cmath>
#include <complex>

#include "melvark-core/signal/fft.h"

namespace melvark::clips {

// The loop length comes from the clips, not from control.length. Only left sizes are looked at, so
// each right channel must have at least as many frames as the shortest left one.
ClipEngine::ClipEngine(std::vector<Clip> clips, ClipControl control)
    : clips_(std::move(clips)), cells_(std::move(control.cells)), gap_(control.gap) {
  length_ = clips_.empty() ? 0 : clips_.front().left.size();
  for (const Clip& clip : clips_) length_ = std::min<uint64_t>(length_, clip.left.size());
}

bool ClipEngine::idle() const { return cells_->paused.load(std::memory_order_acquire); }

void ClipEngine::process(std::span<float> left, std::span<float> right) {
  const std::size_t n = std::min(left.size(), right.size());
  // Returning before the other cells are read leaves a switch or seek made during a pause waiting
  // there until the first block after it. Without clips, `clips_.size() - 1` below would wrap
  // around.
  if (cells_->paused.load(std::memory_order_acquire) || clips_.empty()) {
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
    return;
  }
  const uint64_t length = length_;
  const uint64_t loop = length + gap_;
  const uint64_t last_sound = length > 0 ? length - 1 : 0;

  const uint64_t selected =
      std::min<uint64_t>(cells_->selected.load(std::memory_order_acquire), clips_.size() - 1);
  if (selected != current_) {
    fading_ = current_;
    fading_frame_ = frame_;
    current_ = selected;
    const uint64_t origin = cells_->origin.load(std::memory_order_acquire);
    frame_ = std::min(origin != kNone ? origin : frame_, last_sound);
    fade_left_ = kFadeFrames;
  }
  // The exchange takes and clears the request in one step; a separate load and store could erase a
  // seek written in between.
  const uint64_t seek = cells_->seek.exchange(kNone, std::memory_order_acq_rel);
  if (seek != kNone) {
    fading_ = current_;
    fading_frame_ = frame_;
    frame_ = std::min(seek, last_sound);
    fade_left_ = kFadeFrames;
  }

  const Clip& now = clips_[current_];
  const Clip& before = clips_[fading_];
  for (std::size_t i = 0; i < n; ++i) {
    float l = 0.0f, r = 0.0f;
    if (frame_ < length) {
      l = now.left[frame_];
      r = now.right[frame_];
    }
    if (fade_left_ > 0) {
      // g falls from 480/480 on the first frame to 1/480 on the last, so the fade opens with the
      // old sound alone and the frame after it is purely the new one.
      const float g = static_cast<float>(fade_left_) / static_cast<float>(kFadeFrames);
      float old_l = 0.0f, old_r = 0.0f;
      if (fading_frame_ < length) {
        old_l = before.left[fading_frame_];
        old_r = before.right[fading_frame_];
      }
      l = l * (1.0f - g) + old_l * g;
      r = r * (1.0f - g) + old_r * g;
      --fade_left_;
      // The old position moves through the same loop, gap included. The test avoids a modulo by
      // zero when there is neither sound nor gap.
      fading_frame_ = loop > 0 ? (fading_frame_ + 1) % loop : 0;
    }
    left[i] = l;
    right[i] = r;
    if (++frame_ >= loop) frame_ = 0;
  }
  cells_->playhead.store(frame_, std::memory_order_release);
}

namespace {

// IEC 61672 A-weighting magnitude, unnormalised.
double a_response(double f) {
  const double f2 = f * f;
  return 148693636.0 * f2 * f2 /
         ((f2 + 424.36) * std::sqrt((f2 + 11599.29) * (f2 + 544496.41)) * (f2 + 148693636.0));
}

constexpr double kAAt1k = 0.7943411775965269;  // a_response(1000): the curve is 1 there
constexpr std::size_t kLongClip = std::size_t{1} << 20;
// Long clips are measured in blocks of this many frames, which bounds the transform size.
constexpr std::size_t kBlock = 65536;

// Σ|X|²·W² over bins 0 .. N/2 of one channel, padded with zeros to N frames.
double weighted_energy(std::span<const float> channel, const RealFft<double>& fft,
                       std::span<const double> weights_squared) {
  const std::size_t n = fft.size();
  AlignedVec<double> in(n, 0.0);
  AlignedVec<std::complex<double>> out(n / 2 + 1);
  std::copy(channel.begin(), channel.begin() + std::min(channel.size(), n), in.begin());
  fft.forward(in.data(), out.data());
  double sum = 0;
  for (std::size_t b = 0; b < out.size(); ++b) sum += std::norm(out[b]) * weights_squared[b];
  return sum;
}

double measure(std::span<const float> left, std::span<const float> right, double rate,
               const RealFft<double>& fft) {
  const std::size_t n = fft.size();
  std::vector<double> weights_squared(n / 2 + 1);
  for (std::size_t b = 0; b < weights_squared.size(); ++b) {
    // Frequencies below 1 Hz are weighted as 1 Hz: at 48000 Hz and 65536 frames, bin 1 lies at
    // 0.73 Hz and is raised along with bin 0.
    const double f = std::max(static_cast<double>(b) * rate / static_cast<double>(n), 1.0);
    const double w = a_response(f) / kAAt1k;
    weights_squared[b] = w * w;
  }
  const double s =
      weighted_energy(left, fft, weights_squared) + weighted_energy(right, fft, weights_squared);
  const double nn = static_cast<double>(n);
  // The channels' energies are added, not averaged: a full-scale 1 kHz sine centred on a bin gives
  // 1/8, about -9 dB, in one channel and 1/4, about -6 dB, in both. The 1e-30 makes silence -300
  // dB instead of minus infinity.
  return 10.0 * std::log10(s / (2.0 * nn * nn) + 1e-30);
}

}  // namespace

double a_weighted_db(const Clip& clip, double rate) {
  const std::size_t n = clip.left.size();
  const std::span<const float> left(clip.left);
  // A right channel shorter than the left reads as zeros beyond its end.
  const std::span<const float> right(clip.right.data(), std::min(clip.right.size(), n));
  if (n > kLongClip) {
    const RealFft<double>& fft = shared_real_fft<double>(kBlock);
    double power = 0;
    std::size_t blocks = 0;
    for (std::size_t start = 0; start + kBlock <= n; start += kBlock, ++blocks) {
      const std::span<const float> r =
          start < right.size() ? right.subspan(start, std::min(kBlock, right.size() - start))
                               : std::span<const float>();
      // Levels are turned back into powers before averaging: blocks at -20 and -40 dB average to
      // about -23 dB, not -30. A clip this long has at least 16 whole blocks, so the division
      // below is never by zero.
      power += std::pow(10.0, measure(left.subspan(start, kBlock), r, rate, fft) / 10.0);
    }
    return 10.0 * std::log10(power / static_cast<double>(blocks) + 1e-30);
  }
  // The minimum of 2 gives an empty or one-frame clip a usable transform; the missing frames are
  // padded with zeros.
  const RealFft<double> fft(std::max<std::size_t>(n, 2));
  return measure(left, right, rate, fft);
}

}  // namespace melvark::clips
