/*
 * Limits, measures and levels stereo sound. `Limiter::process` does the per-sample work, and
 * `run_over` and `run_from` stream a whole sound through it in chunks and take its delay off the
 * output. `Integrator` and the true-peak scans measure loudness and peaks, either of a whole sound
 * or of pieces, carrying filter state or trailing samples from one piece to the next.
 * `level_to_at_most` joins the two: it streams the sound through a fresh limiter for each trial
 * gain, corrects the gain from what was measured, and writes the last trial back.
 * `FileLevel::apply` picks the treatment and words the report.
 */
#include "melvark-core/signal/loudness.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "melvark-core/base/numtext.h"

#if defined(__SSE__)
#include <pmmintrin.h>
#include <xmmintrin.h>
#endif

#include "melvark-core/cast.h"
#include "melvark-core/base/portable_math.h"

namespace melvark {

namespace {

// The measurements return this for "nothing to measure", and callers detect it with
// `std::isfinite`, so it must stay non-finite.
constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

// Flush-to-zero and denormals-are-zero for the life of the guard, on this thread only; the
// previous mode comes back when it ends. Denormals in a decaying gain or a quiet tail would
// otherwise cost far more than the arithmetic itself.
class DenormalsOff {
 public:
#if defined(__SSE__)
  DenormalsOff() : saved_(_mm_getcsr()) {
    // The flags are OR-ed into the saved word so that the thread's rounding mode and exception
    // masks stay as they were.
    _mm_setcsr(saved_ | _MM_FLUSH_ZERO_ON | _MM_DENORMALS_ZERO_ON);
  }
  ~DenormalsOff() { _mm_setcsr(saved_); }
#endif
  // A copy would restore the saved mode a second time, at the end of its own life, so the guard
  // cannot be copied.
  DenormalsOff(const DenormalsOff&) = delete;
  DenormalsOff& operator=(const DenormalsOff&) = delete;

 private:
#if defined(__SSE__)
  unsigned saved_;
#endif
};

float db_to_gain(float db) { return pmath::pow(10.0f, db / 20.0f); }
// The floor of 1e-6 turns a gain of zero into -120 dB. Minus infinity would stay minus infinity
// however many dB steps were added, and the live limiter's recovery in dB could never leave it.
float gain_to_db(float gain) { return 20.0f * pmath::log10(std::max(gain, 1e-6f)); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Limiter

Limiter::Limiter(double sample_rate, float ceiling)
    : look_(std::max<std::size_t>(1, saturate_cast<std::size_t>(std::floor(0.005 * sample_rate)))),
      delay_(2 * look_, 0.0f),
      gain_ring_(look_, 1.0f),
      gain_sum_(static_cast<double>(look_)),
      ceiling_(ceiling),
      release_coef_(static_cast<float>(1.0 - pmath::exp(-1.0 / (0.2 * sample_rate)))) {}

// Leaves `level_coef_` at 0, which `process` takes as the sign to run without the slow leveller.
Limiter Limiter::with_ceiling(double sample_rate, float ceiling) {
  return Limiter(sample_rate, ceiling);
}

Limiter Limiter::live(double sample_rate) {
  Limiter lim(sample_rate, 0.891f);
  // A coefficient above zero switches the leveller on in `process`. This one gives it a time
  // constant of 0.25 s when it falls towards the target.
  lim.level_coef_ = static_cast<float>(1.0 - pmath::exp(-1.0 / (0.25 * sample_rate)));
  // The leveller's rise per frame: at 48 kHz, 5 / 48000, or about 0.0001 dB.
  lim.level_step_db_ = static_cast<float>(5.0 / sample_rate);
  return lim;
}

float Limiter::process(std::span<float> left, std::span<float> right, float start_gain,
                       float end_gain) {
  // The loop indexes both channels by the length of `left`, so a shorter `right` would be read and
  // written past its end. A longer one is accepted, and its extra frames are left untouched.
  if (right.size() < left.size()) {
    std::fputs("Limiter::process: right buffer shorter than left\n", stderr);
    std::abort();
  }
  DenormalsOff denormals_off;
  const std::size_t n = left.size();
  const bool levels = level_coef_ > 0.0f;
  // The `max` keeps an empty block from dividing by zero. The loop then does not run and 1 is
  // returned.
  const float step = (end_gain - start_gain) / static_cast<float>(std::max<std::size_t>(n, 1));
  float smallest = 1.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float g_in = start_gain + static_cast<float>(i) * step;
    float l = left[i] * g_in;
    float r = right[i] * g_in;
    // A NaN or infinity becomes silence before it can enter the delay or the gain choice. An
    // infinite peak would otherwise pull the target down to 0.
    if (!std::isfinite(l)) l = 0.0f;
    if (!std::isfinite(r)) r = 0.0f;
    const float peak = std::max(std::abs(l), std::abs(r));

    if (peak > ceiling_) {
      // With a ceiling of 0.5, a peak of 1.0 asks for a gain of 0.5. The `min` keeps a deeper
      // target that an earlier peak set, so a smaller peak over the ceiling only restarts the
      // hold.
      target_ = std::min(target_, ceiling_ / peak);
      // The peak leaves the delay `look_` frames from now, when the mean covers exactly the gains
      // chosen in the `look_` frames after this one. Holding the target for that many frames keeps
      // all of them at or below what the peak needs; a shorter hold would let released gains into
      // the mean and the peak over the ceiling.
      hold_ = look_;
    } else if (hold_ > 0) {
      --hold_;
    } else if (!levels || level_db_ >= -2.0f) {
      if (target_ < 1.0f) {
        // Closes a fixed fraction of the remaining distance to 1 per frame, a time constant of 0.2
        // s. The live limiter recovers this way too while its level is no lower than -2 dB, so
        // brief limiting is let go quickly.
        target_ += (1.0f - target_) * release_coef_;
        // The approach slows down as it nears 1, so the live limiter snaps the last 0.001. The
        // shortcut below that skips the dB arithmetic needs a target of exactly 1.
        if (levels && 1.0f - target_ < 0.001f) target_ = 1.0f;
      }
    } else {
      // After sustained limiting the live limiter climbs back in dB, 5 dB per second at most.
      target_ = db_to_gain(std::min(gain_to_db(target_) + level_step_db_, 0.0f));
    }

    float g;
    if (!levels) {
      g = target_;
    } else if (level_db_ >= 0.0f && target_ >= 1.0f) {
      g = 1.0f;
    } else {
      // `level_db_` is a slow copy of the target in dB. It rises by a fixed step and never past
      // the target, and falls exponentially, so a single short peak barely moves it while
      // sustained limiting drags it down.
      const float t = gain_to_db(target_);
      if (level_db_ <= t) {
        level_db_ = std::min(level_db_ + level_step_db_, t);
      } else {
        level_db_ += (t - level_db_) * level_coef_;
      }
      // The slow level may lower the gain further but never raise it above `target_`, so the
      // ceiling depends on the target alone.
      g = std::min(db_to_gain(level_db_), target_);
    }

    // The applied gain is the mean of the last `look` chosen gains: a drop of the target reaches
    // the output as a straight ramp that is complete when the peak itself leaves the delay.
    gain_sum_ += static_cast<double>(g) - static_cast<double>(gain_ring_[position_]);
    // The slot's old gain has just been taken off `gain_sum_`. Storing the new one first would
    // lose it and leave the sum out of step with the ring.
    gain_ring_[position_] = g;
    // Rounding in the running sum can carry the mean slightly over 1, and the `min` keeps the
    // limiter from ever amplifying.
    const float applied =
        static_cast<float>(std::min(1.0, gain_sum_ / static_cast<double>(look_)));

    // The slot holds the frame written `look_` frames ago. It has to be read before the new frame
    // takes its place, and this exchange is the whole delay.
    const float delayed_l = delay_[2 * position_];
    const float delayed_r = delay_[2 * position_ + 1];
    delay_[2 * position_] = l;
    delay_[2 * position_ + 1] = r;

    if (++position_ == look_) {
      position_ = 0;
      // Recomputed once per turn so that rounding in the running sum cannot pile up.
      double sum = 0.0;
      for (float v : gain_ring_) sum += v;
      gain_sum_ = sum;
    }

    left[i] = delayed_l * applied;
    right[i] = delayed_r * applied;
    smallest = std::min(smallest, applied);
  }
  return smallest;
}

// Covers the longer channel and pads the shorter one with silence, then leaves the streaming to
// `run_from`.
void Limiter::run_over(std::span<const float> left, std::span<const float> right, std::size_t chunk,
                       float gain, const ChunkOut& each) {
  run_from(
      std::max(left.size(), right.size()),
      [&](std::size_t first, std::span<float> l, std::span<float> r) {
        for (std::size_t i = 0; i < l.size(); ++i) {
          l[i] = first + i < left.size() ? left[first + i] : 0.0f;
          r[i] = first + i < right.size() ? right[first + i] : 0.0f;
        }
      },
      chunk, gain, each);
}

// Starts from whatever state the limiter is in and resets nothing, so a new sound needs a fresh
// limiter. `chunk` must be at least 1, or the loop would not advance.
void Limiter::run_from(std::size_t frames, const ChunkIn& fill, std::size_t chunk, float gain,
                       const ChunkOut& each) {
  // The extra `look_` frames push the end of the sound out of the delay. `fill` is therefore asked
  // for frames past the end and has to supply silence there.
  const std::size_t total = frames + look_;
  std::vector<float> l(chunk), r(chunk);
  for (std::size_t at = 0; at < total; at += chunk) {
    const std::size_t len = std::min(chunk, total - at);
    fill(at, std::span(l).first(len), std::span(r).first(len));
    const float g = process(std::span(l).first(len), std::span(r).first(len), gain, gain);
    // Output frame at + i is sound frame at + i - look.
    const std::size_t skip = at >= look_ ? 0 : std::min(len, look_ - at);
    const std::size_t first = at + skip >= look_ ? at + skip - look_ : 0;
    each(g, first, std::span<const float>(l).subspan(skip, len - skip),
         std::span<const float>(r).subspan(skip, len - skip));
  }
}

// ---------------------------------------------------------------------------------------------
// Measurement

namespace {

// Transposed direct form II, 64-bit.
struct Biquad {
  // Coefficients are already divided by a0, which is why there is no a0 here.
  double b0, b1, b2, a1, a2;
  // The filter's memory. Each channel and each stage needs its own `Biquad`, and a new sound needs
  // one starting from zero.
  double s1 = 0, s2 = 0;

  double step(double x) {
    const double y = b0 * x + s1;
    // `s1` takes in the old `s2`, so the two updates cannot change places.
    s1 = b1 * x - a1 * y + s2;
    s2 = b2 * x - a2 * y;
    return y;
  }
};

// The BS.1770 K-weighting (head shelf, then high-pass), derived for any sample rate by the
// bilinear transform; at 48 kHz it gives the coefficients tabulated in the standard.
class KWeighting {
 public:
  explicit KWeighting(double fs) {
    {
      const double k = pmath::tan(std::numbers::pi * 1681.974450955533 / fs);
      const double q = 0.7071752369554196;
      const double vh = 1.5848647011308556;
      const double vb = 1.2587209302325617;
      // Every shelf coefficient is divided by this so that the leading feedback term becomes 1,
      // the form `Biquad` expects.
      const double a0 = 1.0 + k / q + k * k;
      shelf_ = Biquad{(vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0,
                      (vh - vb * k / q + k * k) / a0, 2.0 * (k * k - 1.0) / a0,
                      (1.0 - k / q + k * k) / a0};
    }
    {
      const double k = pmath::tan(std::numbers::pi * 38.13547087602444 / fs);
      const double q = 0.5003270373238773;
      const double a0 = 1.0 + k / q + k * k;
      // Only the feedback side is divided by a0; the numerator stays at 1, -2, 1, as the standard
      // tabulates it. Normalising it as well would shift every loudness reading.
      high_pass_ = Biquad{1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
    }
  }

  double step(double x) { return high_pass_.step(shelf_.step(x)); }

 private:
  Biquad shelf_{};
  Biquad high_pass_{};
};

// Expects the mean square summed over both channels: 0.1 gives -10.691 LUFS. Zero gives minus
// infinity, which the gating in `Integrator::lufs` relies on.
double lufs_of(double mean_square) { return -0.691 + 10.0 * pmath::log10(mean_square); }

// The 4x true-peak interpolators at fractions 0.25, 0.5 and 0.75: 16-tap sincs under a
// raised-cosine window.
constexpr std::size_t kTaps = 16;
using TapTable = std::array<std::array<float, kTaps>, 3>;

// Built once, on first use, as a function-local static, which C++ initialises safely even when
// several threads arrive together.
const TapTable& true_peak_taps() {
  static const TapTable taps = [] {
    TapTable t{};
    for (std::size_t f = 0; f < 3; ++f) {
      const double phi = 0.25 * static_cast<double>(f + 1);
      for (std::size_t k = 0; k < kTaps; ++k) {
        // The distance from tap `k` to the interpolated point, which lies between samples 7 and 8
        // of the window. The fraction is never whole, so `x` is never 0 and the division below is
        // defined. It also stays within -7.75 to 7.75, inside the window's zeros at -8 and 8.
        const double x = static_cast<double>(k) - 7.0 - phi;
        const double px = std::numbers::pi * x;
        t[f][k] = static_cast<float>(pmath::sin(px) / px * 0.5 *
                                     (1.0 + pmath::cos(std::numbers::pi * x / 8.0)));
      }
    }
    return t;
  }();
  return taps;
}

// Raises `peak` and never lowers it, so a caller can carry it from one channel to the next. All
// plain samples are taken first, because the running peak decides where interpolation is worth its
// cost. Fewer than 16 samples get no interpolation.
void scan_true_peak(std::span<const float> x, float& peak) {
  for (float v : x) {
    const float m = std::abs(v);
    if (m > peak) peak = m;  // a NaN never raises it
  }
  if (x.size() < kTaps) return;
  const TapTable& taps = true_peak_taps();
  for (std::size_t p = 0; p + kTaps <= x.size(); ++p) {
    // Between samples no larger than 2/3 of the running peak an interpolated value cannot pass
    // it in practice, so the interpolation is skipped there.
    const float near = std::max(std::abs(x[p + 7]), std::abs(x[p + 8]));
    // With a peak of 0.9, neighbours of at most 0.5 give 0.75 and the place is skipped, while a
    // neighbour of 0.7 gives 1.05 and it is interpolated. The negated form also skips when the
    // comparison meets a NaN.
    if (!(peak <= 1.5f * near)) continue;
    for (const auto& tap : taps) {
      float sum = 0.0f;
      for (std::size_t k = 0; k < kTaps; ++k) sum += x[p + k] * tap[k];
      const float m = std::abs(sum);
      if (m > peak) peak = m;
    }
  }
}

// The interpolation of `scan_true_peak` over sound handed in piece by piece: `work` keeps the
// last 15 samples between pieces, `peak` is the running peak (its start decides where the scan
// interpolates, exactly as in the whole-sound scan).
void scan_interpolated(std::vector<float>& work, float& peak, std::span<const float> x) {
  work.insert(work.end(), x.begin(), x.end());
  // Too little for one window yet: the samples stay in `work` and the next piece is added to them.
  if (work.size() < kTaps) return;
  const TapTable& taps = true_peak_taps();
  for (std::size_t p = 0; p + kTaps <= work.size(); ++p) {
    const float near = std::max(std::abs(work[p + 7]), std::abs(work[p + 8]));
    if (!(peak <= 1.5f * near)) continue;
    for (const auto& tap : taps) {
      float sum = 0.0f;
      for (std::size_t k = 0; k < kTaps; ++k) sum += work[p + k] * tap[k];
      const float m = std::abs(sum);
      if (m > peak) peak = m;
    }
  }
  // The 15 samples kept are the start of the first window not yet scanned. After a first piece of
  // 256 samples, windows 0 to 240 are done and samples 241 to 255 remain, so no window is missed
  // or scanned twice.
  work.erase(work.begin(), work.end() - static_cast<std::ptrdiff_t>(kTaps - 1));
}

// The sound `level_to_at_most` would make with one trial gain, measured as it streams past and
// never held: its loudness and true peak are those `integrated` and `true_peak_db` give for the
// whole, and the limiter's work is counted per chunk.
struct Trial {
  double lufs = 0;
  double peak_db = 0;
  // The deepest gain over all chunks; 1 means the limiter never worked.
  float smallest = 1.0f;
  std::size_t chunks = 0;
  std::size_t limited_chunks = 0;
};

// The input gain is steady during levelling, so this size does not affect the limited samples. It
// does set the grain in which `limiter_share` is counted.
constexpr std::size_t kLevelChunk = 256;

// Limited frames from `first` on, each channel cut to its own length.
using FramesOut =
    std::function<void(std::size_t first, std::span<const float>, std::span<const float>)>;

// Undoes the padding of the shorter channel. With 1000 left and 900 right frames, 216 frames from
// frame 784 on are cut to 216 and 116; past a channel's end its span is empty. Everything is
// captured by value, so the callback may outlive the arguments.
Limiter::ChunkOut clipped(std::size_t left_frames, std::size_t right_frames,
                          const FramesOut& each) {
  return [=](float, std::size_t first, std::span<const float> l, std::span<const float> r) {
    const std::size_t nl = first < left_frames ? std::min(l.size(), left_frames - first) : 0;
    const std::size_t nr = first < right_frames ? std::min(r.size(), right_frames - first) : 0;
    each(first, l.first(nl), r.first(nr));
  };
}

Trial try_gain(const SoundAt& sound, double sample_rate, float ceiling, float gain) {
  Trial t;
  auto run = [&](const FramesOut& each, bool count) {
    // A fresh limiter per run makes each pass produce the same samples again, which the separate
    // loudness and peak passes depend on.
    Limiter limiter = Limiter::with_ceiling(sample_rate, ceiling);
    const Limiter::ChunkOut inner = clipped(sound.left_frames, sound.right_frames, each);
    limiter.run_from(
        std::max(sound.left_frames, sound.right_frames), sound.read, kLevelChunk, gain,
        [&](float g, std::size_t first, std::span<const float> l, std::span<const float> r) {
          // Just one of the two or three runs counts, or the chunks would be tallied several times
          // over.
          if (count) {
            t.smallest = std::min(t.smallest, g);
            ++t.chunks;
            // 0.99 is about 0.09 dB of reduction; anything less does not count as the limiter
            // working.
            if (g < 0.99f) ++t.limited_chunks;
          }
          inner(g, first, l, r);
        });
  };

  // First the loudness and each channel's sample peak, which the true-peak scan starts from.
  loudness::Integrator integrator(sample_rate);
  float left_peak = 0.0f, right_peak = 0.0f;
  run(
      [&](std::size_t, std::span<const float> l, std::span<const float> r) {
        // Loudness needs both channels, so frames that only the longer one has are left out of it,
        // though they still count towards the peaks.
        const std::size_t both = std::min(l.size(), r.size());
        integrator.add(l.first(both), r.first(both));
        for (float v : l) left_peak = std::max(left_peak, std::abs(v));
        for (float v : r) right_peak = std::max(right_peak, std::abs(v));
      },
      true);
  t.lufs = integrator.lufs();

  // The whole-sound scan runs the right channel from the left one's final peak, known only at
  // the end of the left; the right is scanned alongside from the larger sample peak, which is
  // that start unless the left found an intersample peak above both, and then once more.
  std::vector<float> left_work, right_work;
  float left_scan = left_peak;
  float right_scan = std::max(left_peak, right_peak);
  const float right_start = right_scan;
  run(
      [&](std::size_t, std::span<const float> l, std::span<const float> r) {
        scan_interpolated(left_work, left_scan, l);
        scan_interpolated(right_work, right_scan, r);
      },
      false);
  if (left_scan > right_start) {
    // The carried samples belong to the end of the previous run and would form false windows with
    // the start of this one.
    right_work.clear();
    right_scan = left_scan;
    run([&](std::size_t, std::span<const float>,
            std::span<const float> r) { scan_interpolated(right_work, right_scan, r); },
        false);
  }
  // `right_scan` covers both channels: it started from at least the left's final peak, either at
  // once or through the rerun above.
  t.peak_db =
      right_scan > 0.0f ? 20.0 * pmath::log10(static_cast<double>(right_scan)) : kMinusInfinity;
  return t;
}

}  // namespace

namespace loudness {

// An empty result means the target is accepted. The test is written for what lies inside the
// range, so a NaN is refused as well.
std::optional<std::string> target_refusal(std::string_view option, double target_lufs) {
  if (target_lufs >= kQuietestTargetLufs && target_lufs <= kLoudestTargetLufs) return std::nullopt;
  return fmt::format(
      "{} {} LUFS is out of range ({} to {}): under -70 LUFS a sound measures as silence, and with "
      "its peaks held under -1 dB none gets louder than about 0 LUFS",
      option, readable_number(target_lufs), kQuietestTargetLufs, kLoudestTargetLufs);
}

// One filter chain per channel. The integrator holds the pair through a shared pointer, so a
// copied integrator goes on feeding the same filters as its source.
struct Integrator::Weighting {
  KWeighting left, right;
};

Integrator::Integrator(double sample_rate)
    : weighting_(std::make_shared<Weighting>(
          Weighting{KWeighting(sample_rate), KWeighting(sample_rate)})),
      hop_(saturate_cast<std::size_t>(std::round(0.1 * sample_rate))) {}

void Integrator::add(std::span<const float> left, std::span<const float> right) {
  // The hop rounds to 0 at rates under 5 Hz. Without this return the loop below would take pieces
  // of length 0 for ever; with it no block forms and the loudness is minus infinity.
  if (hop_ == 0) return;
  const std::size_t n = std::min(left.size(), right.size());
  KWeighting& kl = weighting_->left;
  KWeighting& kr = weighting_->right;
  for (std::size_t at = 0; at < n;) {
    // Stops at the hop's end. With a hop of 4800, 3000 samples already in it and 4000 arriving,
    // 1800 complete the hop and 2200 open the next.
    const std::size_t len = std::min(n - at, hop_ - in_hop_);
    // Each channel's squares are summed in sample order, as the whole-sound measurement does.
    for (std::size_t i = at; i < at + len; ++i) {
      const double y = kl.step(left[i]);
      sum_left_ += y * y;
    }
    for (std::size_t i = at; i < at + len; ++i) {
      const double y = kr.step(right[i]);
      sum_right_ += y * y;
    }
    at += len;
    in_hop_ += len;
    // The hop can only be left unfinished when the input has run out. Its sums wait for the next
    // call, and a hop never completed does not enter the loudness.
    if (in_hop_ < hop_) break;
    const double hop_sum = (0.0 + sum_left_) + sum_right_;
    // A block is four hops, so the first one exists when the fourth hop ends; each later hop
    // completes another, overlapping the last by three hops.
    if (hops_ >= 3) {
      block_power_.push_back((last_hops_[0] + last_hops_[1] + last_hops_[2] + hop_sum) /
                             (4.0 * static_cast<double>(hop_)));
    }
    // Shifted only after the block is formed, since the block needs the three hops before this
    // one.
    last_hops_ = {last_hops_[1], last_hops_[2], hop_sum};
    ++hops_;
    in_hop_ = 0;
    sum_left_ = sum_right_ = 0.0;
  }
}

// Gates twice. With equal numbers of blocks at -20 and -40 LUFS, the first mean is about -23, the
// relative gate falls at -33, the quiet blocks drop out and the result is -20. The mean is taken
// over power, not over dB, and a NaN block fails the comparison and is left out.
double Integrator::lufs() const {
  if (block_power_.empty()) return kMinusInfinity;
  auto gated_mean = [&](double gate_lufs) {
    double sum = 0.0;
    std::size_t count = 0;
    for (double p : block_power_) {
      if (lufs_of(p) > gate_lufs) {
        sum += p;
        ++count;
      }
    }
    // With no block over the gate, the 0 becomes minus infinity in `lufs_of`, and the `max` below
    // brings the gate back to -70.
    return count == 0 ? 0.0 : sum / static_cast<double>(count);
  };

  const double relative_gate = std::max(lufs_of(gated_mean(-70.0)) - 10.0, -70.0);
  const double result = lufs_of(gated_mean(relative_gate));
  return std::isfinite(result) ? result : kMinusInfinity;
}

double integrated(std::span<const float> left, std::span<const float> right, double sample_rate) {
  Integrator integrator(sample_rate);
  integrator.add(left, right);
  return integrator.lufs();
}

float sample_peak(std::span<const float> x) {
  float peak = 0.0f;
  for (float v : x) {
    const float m = std::abs(v);
    if (m > peak) peak = m;  // a NaN never raises it
  }
  return peak;
}

TruePeak::TruePeak(float left_sample_peak, float right_sample_peak) {
  left_.peak = left_sample_peak;
  // The whole-sound scan starts the right channel from the left's final peak, which is not
  // known yet; the larger sample peak is a floor of it.
  right_.peak = std::max(left_sample_peak, right_sample_peak);
}

// Continues from the channel's own peak and trailing samples, so pieces must arrive in order.
void TruePeak::Channel::add(std::span<const float> x) { scan_interpolated(work, peak, x); }

void TruePeak::add(std::span<const float> left, std::span<const float> right) {
  left_.add(left);
  right_.add(right);
}

// Takes the larger of both channels, because here the right one is not scanned again from the
// left's final peak and may end below it.
double TruePeak::db() const {
  const float peak = std::max(left_.peak, right_.peak);
  return peak > 0.0f ? 20.0 * pmath::log10(static_cast<double>(peak)) : kMinusInfinity;
}

double true_peak_db(std::span<const float> left, std::span<const float> right) {
  float peak = 0.0f;
  scan_true_peak(left, peak);
  // Starts from the peak the left channel reached, which can spare interpolation on the right. The
  // streaming versions reproduce this order to get the same value.
  scan_true_peak(right, peak);
  return peak > 0.0f ? 20.0 * pmath::log10(static_cast<double>(peak)) : kMinusInfinity;
}

std::vector<double> k_weighted_power(std::span<const double> left, std::span<const double> right,
                                     double sample_rate) {
  const std::size_t n = std::min(left.size(), right.size());
  std::vector<double> power(n);
  KWeighting kl(sample_rate), kr(sample_rate);
  for (std::size_t i = 0; i < n; ++i) {
    const double l = kl.step(left[i]);
    const double r = kr.step(right[i]);
    power[i] = l * l + r * r;
  }
  return power;
}

// `integrated` and `true_peak_db` of sound read piece by piece, to the bit.
constexpr std::size_t kReadPiece = std::size_t{1} << 16;

// Reads no further than the shorter channel, where `Integrator::add` would stop as well.
double integrated_at(const SoundAt& sound, double sample_rate) {
  Integrator integrator(sample_rate);
  const std::size_t n = std::min(sound.left_frames, sound.right_frames);
  std::vector<float> l(kReadPiece), r(kReadPiece);
  for (std::size_t at = 0; at < n; at += kReadPiece) {
    const std::size_t len = std::min(kReadPiece, n - at);
    sound.read(at, std::span(l).first(len), std::span(r).first(len));
    integrator.add(std::span(l).first(len), std::span(r).first(len));
  }
  return integrator.lufs();
}

double true_peak_db_at(const SoundAt& sound) {
  // The whole-sound scan: each channel's sample peak first, then its interpolation, the right
  // channel starting from the left's final peak; the right is scanned alongside from the larger
  // sample peak and once more when the left found more (as in `try_gain`).
  auto each_piece = [&](const std::function<void(std::span<const float>, std::span<const float>)>&
                            use) {
    const std::size_t n = std::max(sound.left_frames, sound.right_frames);
    std::vector<float> l(kReadPiece), r(kReadPiece);
    for (std::size_t at = 0; at < n; at += kReadPiece) {
      const std::size_t len = std::min(kReadPiece, n - at);
      sound.read(at, std::span(l).first(len), std::span(r).first(len));
      const std::size_t nl = at < sound.left_frames ? std::min(len, sound.left_frames - at) : 0;
      const std::size_t nr = at < sound.right_frames ? std::min(len, sound.right_frames - at) : 0;
      use(std::span<const float>(l).first(nl), std::span<const float>(r).first(nr));
    }
  };
  float left_peak = 0.0f, right_peak = 0.0f;
  each_piece([&](std::span<const float> l, std::span<const float> r) {
    left_peak = std::max(left_peak, sample_peak(l));
    right_peak = std::max(right_peak, sample_peak(r));
  });
  std::vector<float> left_work, right_work;
  float left_scan = left_peak;
  float right_scan = std::max(left_peak, right_peak);
  const float right_start = right_scan;
  each_piece([&](std::span<const float> l, std::span<const float> r) {
    scan_interpolated(left_work, left_scan, l);
    scan_interpolated(right_work, right_scan, r);
  });
  if (left_scan > right_start) {
    right_work.clear();
    right_scan = left_scan;
    each_piece([&](std::span<const float>, std::span<const float> r) {
      scan_interpolated(right_work, right_scan, r);
    });
  }
  return right_scan > 0.0f ? 20.0 * pmath::log10(static_cast<double>(right_scan)) : kMinusInfinity;
}

std::optional<Levelled> level_to_at_most(const SoundAt& sound, double sample_rate,
                                         double target_lufs, double ceiling_db, double limit_db) {
  constexpr int kPasses = 8;

  const double before = integrated_at(sound, sample_rate);
  // Silence, or sound too short for one block, gives no loudness to steer by. Returning here
  // leaves the sound unwritten.
  if (!std::isfinite(before)) return std::nullopt;
  const double peak_before = true_peak_db_at(sound);
  // The highest gain at which the limiter takes at most `limit_db` off the peaks.
  const double cap = ceiling_db - peak_before + limit_db;
  const bool capped = !std::isnan(cap);
  auto held_to_cap = [&](double g) { return capped ? std::min(g, cap) : g; };

  Levelled out;
  out.before_lufs = before;
  double gain_db = held_to_cap(target_lufs - before);
  // The limiter bounds the samples, while the true peak also looks between them and can come out
  // higher. The ceiling given to the limiter is therefore lowered separately from the one that was
  // asked for.
  double working_ceiling_db = ceiling_db;
  double previous_gain_db = 0.0;
  double previous_lufs = 0.0;
  double lufs = before;
  double peak_db = peak_before;
  // The trial whose sound is kept: the last one made.
  float kept_ceiling = 1.0f;
  // When the passes run out, `gain_db` and `working_ceiling_db` already hold the next, untried
  // guess. The final write must use these two, which match the measured loudness and peak.
  float kept_gain = 1.0f;
  for (int pass = 0; pass < kPasses; ++pass) {
    kept_ceiling = static_cast<float>(pmath::pow(10.0, working_ceiling_db / 20.0));
    kept_gain = static_cast<float>(pmath::pow(10.0, gain_db / 20.0));
    const Trial trial = try_gain(sound, sample_rate, kept_ceiling, kept_gain);

    out.gain_db = gain_db;
    out.limiter_depth_db =
        trial.chunks == 0 ? 0.0
                          : -20.0 * pmath::log10(std::max(static_cast<double>(trial.smallest), 1e-6));
    out.limiter_share = trial.chunks == 0 ? 0.0
                                          : static_cast<double>(trial.limited_chunks) /
                                                static_cast<double>(trial.chunks);

    lufs = trial.lufs;
    peak_db = trial.peak_db;
    const double error = target_lufs - lufs;
    const double overshoot = peak_db - ceiling_db;

    // How much the loudness moves per dB of gain: less than 1 once the limiter is at work.
    double slope = 1.0;
    if (pass > 0 && std::abs(gain_db - previous_gain_db) > 0.001) {
      // If 2 dB more gain brought 1 dB more loudness, the slope is 0.5 and a remaining error of 1
      // dB asks for 2 dB more. The clamp limits a step to four times the error and keeps its
      // direction; gains closer than 0.001 dB are not divided by.
      slope = (lufs - previous_lufs) / (gain_db - previous_gain_db);
      slope = std::isnan(slope) ? 1.0 : std::clamp(slope, 0.25, 1.0);
    }
    previous_gain_db = gain_db;
    previous_lufs = lufs;

    if (std::abs(error) < 0.05 && overshoot <= 0.0) break;
    // Too loud, or reachable within the cap: correct the gain. Otherwise the target is out of
    // reach, the gain stays, and further passes serve only to bring the peak under the ceiling.
    if (error <= 0.0 || !capped || gain_db + error <= cap) {
      gain_db = held_to_cap(gain_db + error / slope);
    } else {
      out.target_missed = true;
      if (overshoot <= 0.0) break;
    }
    // A true peak of -0.7 dB against a ceiling of -1 lowers the limiter's ceiling by 0.32 dB; the
    // extra 0.02 helps the next trial land under it.
    if (overshoot > 0.0) working_ceiling_db -= overshoot + 0.02;
  }

  // The kept trial once more, written over the sound it reads, with the last trim when its
  // true peak still passes the ceiling.
  const bool trimmed = peak_db > ceiling_db;
  const float trim =
      trimmed ? static_cast<float>(pmath::pow(10.0, (ceiling_db - peak_db) / 20.0)) : 1.0f;
  std::vector<float> trim_left, trim_right;
  Limiter limiter = Limiter::with_ceiling(sample_rate, kept_ceiling);
  limiter.run_from(
      std::max(sound.left_frames, sound.right_frames), sound.read, kLevelChunk, kept_gain,
      clipped(sound.left_frames, sound.right_frames,
              [&](std::size_t first, std::span<const float> l, std::span<const float> r) {
                if (!trimmed) return sound.write(first, l, r);
                // The limiter's output arrives as const spans, so the trim is applied to copies.
                // The two buffers are reused from chunk to chunk.
                trim_left.assign(l.begin(), l.end());
                trim_right.assign(r.begin(), r.end());
                for (float& v : trim_left) v *= trim;
                for (float& v : trim_right) v *= trim;
                sound.write(first, trim_left, trim_right);
              }));
  if (trimmed) {
    // The trim is a plain gain, so loudness and peak are shifted by its size instead of being
    // measured again. `gain_db` stays the gain into the limiter, without the trim.
    lufs -= peak_db - ceiling_db;
    peak_db = ceiling_db;
  }
  out.after_lufs = lufs;
  out.true_peak_db = peak_db;
  return out;
}

std::optional<Levelled> level_to_at_most(std::vector<float>& left, std::vector<float>& right,
                                         double sample_rate, double target_lufs, double ceiling_db,
                                         double limit_db) {
  // The callbacks hold references to the two vectors, which must not be resized during the call.
  // This object does not outlive it.
  SoundAt sound;
  sound.left_frames = left.size();
  sound.right_frames = right.size();
  sound.read = [&](std::size_t first, std::span<float> l, std::span<float> r) {
    for (std::size_t i = 0; i < l.size(); ++i) {
      l[i] = first + i < left.size() ? left[first + i] : 0.0f;
      r[i] = first + i < right.size() ? right[first + i] : 0.0f;
    }
  };
  sound.write = [&](std::size_t first, std::span<const float> l, std::span<const float> r) {
    std::copy(l.begin(), l.end(), left.begin() + static_cast<std::ptrdiff_t>(first));
    std::copy(r.begin(), r.end(), right.begin() + static_cast<std::ptrdiff_t>(first));
  };
  return level_to_at_most(sound, sample_rate, target_lufs, ceiling_db, limit_db);
}

std::optional<Levelled> level_to(std::vector<float>& left, std::vector<float>& right,
                                 double sample_rate, double target_lufs, double ceiling_db) {
  // Allows 12 dB of limiting, the same amount `FileLevel::apply` uses.
  return level_to_at_most(left, right, sample_rate, target_lufs, ceiling_db, 12.0);
}

bool fade_out_if_sounding(std::span<float> left, std::span<float> right, double sample_rate,
                          double seconds) {
  const std::size_t n = std::min(left.size(), right.size());
  if (n == 0) return false;
  // Looks at the last 0.1 s of the frames both channels have; anything under 1e-4, or -80 dB,
  // counts as silent.
  const std::size_t tail =
      std::min(saturate_cast<std::size_t>(std::floor(0.1 * sample_rate)), n);
  auto sounds = [](float v) { return !(std::abs(v) < 1e-4f); };  // a NaN sounds
  bool sounding = false;
  for (std::size_t i = n - tail; i < n; ++i) {
    if (sounds(left[i]) || sounds(right[i])) {
      sounding = true;
      break;
    }
  }
  if (!sounding) return false;
  // At least one frame and at most the whole sound, so a length of zero seconds still silences the
  // last frame.
  const std::size_t f =
      std::clamp<std::size_t>(saturate_cast<std::size_t>(std::floor(sample_rate * seconds)), 1, n);
  for (std::size_t j = 1; j <= f; ++j) {
    // Half a cosine that ends at exactly 0 on the last frame. Over four frames the weights are
    // about 0.85, 0.5, 0.15 and 0.
    const float w = static_cast<float>(
        0.5 * (1.0 + pmath::cos(static_cast<double>(j) * std::numbers::pi / static_cast<double>(f))));
    left[n - f + j - 1] *= w;
    right[n - f + j - 1] *= w;
  }
  return true;
}

}  // namespace loudness

// ---------------------------------------------------------------------------------------------
// Reports and file levels

std::string Levelled::says() const {
  // Under 0.05 dB the depth would print as 0.0, so the report says there was no limiting.
  const std::string limiter =
      limiter_depth_db >= 0.05
          ? fmt::format("limiter up to {:.1f} dB, at work {:.0f}% of the time", limiter_depth_db,
                        100.0 * limiter_share)
          : std::string("no limiting");
  const char* missed =
      target_missed ? " (as loud as it goes with its peaks held to the limiter's most)" : "";
  return fmt::format("{:.1f} LUFS, true peak {:+.1f} dB ({:+.1f} dB from {:.1f} LUFS; {}){}",
                     after_lufs, true_peak_db, gain_db, before_lufs, limiter, missed);
}

// `from_name` and `name` both search this table, so each name and each level should appear once.
// The array is static, so the returned span stays valid.
std::span<const FileLevelChoice> file_level_choices() {
  static const std::array<FileLevelChoice, 5> choices = {{
      {FileLevel::loudness_target(-14), "-14 LUFS",
       "the first choice: the loudness Spotify, YouTube, Amazon and Tidal play at; the limiter "
       "holds the peaks"},
      {FileLevel::loudness_target(-16), "-16 LUFS",
       "a little under it (Apple's level): the limiter has less to do"},
      {FileLevel::loudness_target(-18), "-18 LUFS",
       "quieter still, with room for the loud passages, so the limiter seldom has anything to do"},
      {FileLevel::peak(), "peak -1 dB",
       "as loud as it goes with nothing limited: every strike as played, but quieter than other "
       "music"},
      {FileLevel::engine_level(), "engine level",
       "nothing done: as the engine gives it (quiet, with much room over it)"},
  }};
  return choices;
}

std::optional<FileLevel> FileLevel::from_name(std::string_view name) {
  for (const FileLevelChoice& c : file_level_choices()) {
    if (c.name == name) return c.level;
  }
  return std::nullopt;
}

// Compares the kind and the exact target: -14 finds its entry, while -14.5 gives "custom", a name
// `from_name` does not know.
std::string_view FileLevel::name() const {
  for (const FileLevelChoice& c : file_level_choices()) {
    if (c.level == *this) return c.name;
  }
  return "custom";
}

std::string FileLevel::apply(std::vector<float>& left, std::vector<float>& right,
                             double sample_rate) const {
  switch (kind_) {
    case Kind::kLoudnessTarget: {
      const std::optional<Levelled> done =
          loudness::level_to_at_most(left, right, sample_rate, target_lufs_, -1.0, 12.0);
      // Reported for sound too short to measure as well as for real silence; in both cases nothing
      // was written.
      return done ? done->says() : std::string("silence");
    }
    case Kind::kPeak: {
      const double peak = loudness::true_peak_db(left, right);
      if (!std::isfinite(peak)) return "silence";
      // One gain for both channels puts the higher true peak at -1 dB and keeps the stereo
      // balance. A peak of -7 dB gives +6 dB, a factor of about 2.
      const double gain_db = -1.0 - peak;
      const float gain = static_cast<float>(pmath::pow(10.0, gain_db / 20.0));
      for (float& v : left) v *= gain;
      for (float& v : right) v *= gain;
      const double lufs = loudness::integrated(left, right, sample_rate);
      return fmt::format("{:.1f} LUFS, true peak {:+.1f} dB ({:+.1f} dB, no limiting)", lufs, -1.0,
                         gain_db);
    }
    case Kind::kEngineLevel: {
      // Measures and reports without touching the samples; a true peak over 0 dB adds the clipping
      // notice.
      const double peak = loudness::true_peak_db(left, right);
      const double lufs = loudness::integrated(left, right, sample_rate);
      return fmt::format("{:.1f} LUFS, true peak {:+.1f} dB, at its own level{}", lufs, peak,
                         peak > 0.0 ? " CLIPPED: lower the levels (gain, or the layers')" : "");
    }
  }
  return {};
}

}  // namespace melvark
