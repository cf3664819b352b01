/*
 * Turns a render's samples, arriving in pieces of double or float, into the finished 32-bit stereo
 * sound with its length and peak level. Each piece goes through the gain and then into memory or
 * on to the spilled sound, while a running mark keeps the end of the last frame above the floor.
 * The last step cuts the quiet tail and settles the peak over what is kept. If the disk fills up
 * midway, the spilled frames are read back and the rest of the render goes on in memory.
 */
#include "melvark-core/render/render.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <utility>

#include "melvark-core/cast.h"
#include "melvark-core/platform/spill.h"
#include "melvark-core/base/portable_math.h"

namespace melvark {

std::string_view quality_text(QualityLevel q) {
  switch (q) {
    case QualityLevel::Draft:
      return "Draft";
    case QualityLevel::Regular:
      return "Regular";
    case QualityLevel::Final:
      return "Final";
  }
  return "Regular";
}

namespace render {

namespace {
constexpr double kFloor = 3.1622776601683775e-5;  // -90 dBFS
}  // namespace

Finisher::Finisher(double gain, uint32_t sample_rate, std::size_t most_frames)
    : gain_(gain), most_(most_frames) {
  r_.sample_rate = sample_rate;
  r_.left.reserve(most_frames);
  r_.right.reserve(most_frames);
}

// Only the address of `into` is kept, so it must outlive this object's last `add` or `finish`.
Finisher::Finisher(double gain, uint32_t sample_rate, std::size_t most_frames,
                   platform::SpilledSound& into)
    : gain_(gain), most_(most_frames), into_(&into) {
  r_.sample_rate = sample_rate;
}

template <typename T>
void Finisher::add_frames(std::span<const T> left, std::span<const T> right) {
  assert(left.size() == right.size());
  const std::size_t at = frames_;
  // `frames_` never passes `most_`, so the subtraction cannot wrap: with room for 1000 frames and
  // 900 in, a piece of 256 gives n = 100.
  const std::size_t n = std::min(left.size(), most_ - at);
  frames_ += n;
  if (!into_) {
    r_.left.resize(at + n);
    r_.right.resize(at + n);
    for (std::size_t i = 0; i < n; ++i) {
      const double l = static_cast<double>(left[i]) * gain_;
      const double r = static_cast<double>(right[i]) * gain_;
      r_.left[at + i] = static_cast<float>(l);
      r_.right[at + i] = static_cast<float>(r);
      // NaN compares false: a frame of no numbers is as quiet as silence.
      if (std::fabs(l) > kFloor || std::fabs(r) > kFloor) loud_end_ = at + i + 1;
    }
    return;
  }
  left32_.resize(n);
  right32_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double l = static_cast<double>(left[i]) * gain_;
    const double r = static_cast<double>(right[i]) * gain_;
    left32_[i] = static_cast<float>(l);
    right32_[i] = static_cast<float>(r);
    // The same peak `finish` measures over the kept frames, known without reading them back.
    for (float x : {left32_[i], right32_[i]}) {
      if (std::fabs(x) > peak_) peak_ = std::fabs(x);  // NaN never raises the peak
    }
    if (std::fabs(l) > kFloor || std::fabs(r) > kFloor) {
      loud_end_ = at + i + 1;
      // `peak_` already includes this frame, so the copy covers exactly the frames before the new
      // `loud_end_`.
      loud_peak_ = peak_;
    }
  }
  into_->append(left32_, right32_);
  // Once a read back has failed, `stuck_` keeps later pieces from trying it again.
  if (!into_->ok() && into_->full() && !stuck_) take_back();
}

void Finisher::take_back() {
  r_.left.reserve(most_);
  r_.right.reserve(most_);
  // The file's frames come first and the piece that did not fit is added after them, which brings
  // the channels to `frames_` frames. The next piece is written from that index, so the two counts
  // must agree.
  r_.left.resize(into_->frames());
  r_.right.resize(into_->frames());
  if (!into_->read(0, r_.left, r_.right)) {
    // Neither on disk nor in memory: the failure stays with the file.
    r_.left = {};
    r_.right = {};
    stuck_ = true;
    return;
  }
  r_.left.insert(r_.left.end(), left32_.begin(), left32_.end());
  r_.right.insert(r_.right.end(), right32_.begin(), right32_.end());
  into_->abandon();
  into_ = nullptr;
}

void Finisher::add(std::span<const double> left, std::span<const double> right) {
  add_frames(left, right);
}

void Finisher::add(std::span<const float> left, std::span<const float> right) {
  add_frames(left, right);
}

Rendered Finisher::finish(double shortest_s, uint64_t notes, uint64_t oscillators) && {
  const std::size_t frames = frames_;
  const double rate = static_cast<double>(r_.sample_rate);
  // At 48000 Hz and 1 s this is 48000 frames. Of 96000 frames with the last loud one at 30000,
  // 48000 stay; a render already shorter than this is neither cut nor padded.
  const std::size_t shortest = saturate_cast<std::size_t>(std::ceil(shortest_s * rate));
  // Quiet frames go from the end only, and never below the shortest length.
  const std::size_t end = frames > shortest ? std::max(shortest, loud_end_) : frames;
  float peak = 0.0f;
  if (!into_) {
    r_.left.resize(end);
    r_.right.resize(end);
    for (const std::vector<float>* channel : {&r_.left, &r_.right}) {
      for (float x : *channel) {
        if (std::fabs(x) > peak) peak = std::fabs(x);  // NaN never raises the peak
      }
    }
  } else {
    into_->cut(end);
    // With nothing cut, the running peak covers the whole sound. After a cut it may include
    // dropped frames, so the peak up to `loud_end_` is taken and the loop adds the frames from
    // there to `end`.
    peak = end == frames ? peak_ : loud_peak_;
    // Quiet frames kept to reach the shortest length: read back for their part of the peak.
    std::vector<float> l(std::size_t{1} << 14), r(l.size());
    for (std::size_t at = loud_end_; at < end && end != frames; at += l.size()) {
      const std::size_t n = std::min(l.size(), end - at);
      into_->read(at, std::span(l).first(n), std::span(r).first(n));
      for (std::size_t i = 0; i < n; ++i) {
        if (std::fabs(l[i]) > peak) peak = std::fabs(l[i]);
        if (std::fabs(r[i]) > peak) peak = std::fabs(r[i]);
      }
    }
  }
  // A peak of 0.5 gives about -6.02 dBFS.
  r_.peak_dbfs = peak > 0.0f ? 20.0 * pmath::log10(static_cast<double>(peak))
                             : -std::numeric_limits<double>::infinity();
  r_.duration_seconds = r_.sample_rate ? static_cast<double>(end) / rate : 0.0;
  r_.notes = notes;
  r_.oscillators = oscillators;
  // The channels are moved out, so the object is spent after this call.
  return std::move(r_);
}

Rendered finish(std::vector<double> left, std::vector<double> right, double gain, double shortest_s,
                std::size_t frames, uint64_t notes, uint64_t oscillators, uint32_t sample_rate) {
  assert(left.size() >= frames && right.size() >= frames);
  Finisher finisher(gain, sample_rate, frames);
  finisher.add(std::span<const double>(left).first(frames),
               std::span<const double>(right).first(frames));
  return std::move(finisher).finish(shortest_s, notes, oscillators);
}

}  // namespace render
}  // namespace melvark
