/*
 * Builds a stereo convolution reverb, runs audio through it in place and decides when its tail is
 * over. `from_params` makes one convolver per response and uses `guard` to find how much silent
 * input must pass before quiet output can mean the end. `run` convolves the dry input, mixes wet
 * and dry into the same buffers, then counts silent input and quiet output; once both counts are
 * long enough it rests the convolvers and falls asleep. The counters and the convolvers carry
 * state between calls, so calls must follow the stream's order.
 */
#include "melvark-core/stream/room.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "melvark-core/cast.h"
#include "melvark-core/signal/dsp.h"
#include "melvark-core/base/fatal.h"
#include "melvark-core/base/numtext.h"
#include "melvark-core/base/params.h"
#include "melvark-core/signal/reverb.h"

namespace melvark {
namespace {

// Stages 0 and 2 for a pair, 0 to 3 for true stereo: the late stages of one room do their heavy
// transforms at different moments.
constexpr unsigned kPairStages[] = {0, 2};

// Stops at the largest value instead of wrapping, so a long-idle quiet counter cannot fall back
// below its threshold. The test subtracts from the maximum because `a + b` might already have
// wrapped.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

}  // namespace

Room::Room(std::vector<Convolver> convolvers, uint64_t min_quiet, uint64_t ring_length,
           float wet_gain)
    : wet_left_(kBlockFrames, 0.0f),
      wet_right_(kBlockFrames, 0.0f),
      cross_(kBlockFrames, 0.0f),
      convolvers_(std::move(convolvers)),
      min_quiet_(min_quiet),
      ring_length_(ring_length),
      wet_gain_(wet_gain) {}

std::optional<Room> Room::from_params(const Params& params, double sample_rate, uint64_t seed) {
  const std::optional<ReverbSpec> spec = ReverbSpec::from_params(params);
  if (!spec) return std::nullopt;
  const std::shared_ptr<const Irs> irs = reverb::irs(*spec, sample_rate, seed);
  // A fifth of a second of quiet: 9600 frames at 48 kHz.
  const uint64_t min_quiet = saturate_cast<uint64_t>(std::floor(0.2 * sample_rate));

  std::vector<Convolver> convolvers;
  convolvers.reserve(irs->responses.size());
  // Starts at the quiet minimum and grows to the longest guard of the responses, since the tail is
  // over only when the slowest response is.
  uint64_t ring_length = min_quiet;
  const bool pair = irs->responses.size() == 2;
  for (std::size_t i = 0; i < irs->responses.size(); ++i) {
    const std::vector<float>& response = irs->responses[i];
    const unsigned stage = pair ? kPairStages[i] : static_cast<unsigned>(i);
    convolvers.push_back(Convolver::with_late(response, kBlockFrames, stage));
    ring_length = std::max<uint64_t>(ring_length, room::guard(response, min_quiet));
  }
  // The responses stay shared with the memo; this room needs them no longer.
  return Room(std::move(convolvers), min_quiet, ring_length,
              static_cast<float>(spec->amount * 0.8));
}

void Room::run(std::span<float> left, std::span<float> right, bool piece) {
  // A piece longer than a block goes through in block-sized chunks, so no part of it stays dry.
  if (piece && left.size() > kBlockFrames) {
    // Checked before splitting, because a subspan past the end of `right` would be undefined.
    if (right.size() < left.size()) fatal("room: buffer shorter than its piece");
    for (std::size_t at = 0; at < left.size(); at += kBlockFrames) {
      const std::size_t n = std::min(kBlockFrames, left.size() - at);
      // A chunk is at most one block, so the recursion goes one level deep: 2500 frames become
      // 1024, 1024 and 452.
      run(left.subspan(at, n), right.subspan(at, n), true);
    }
    return;
  }
  const std::size_t n = piece ? left.size() : kBlockFrames;
  if (left.size() < n || right.size() < n) fatal("room: buffer shorter than its block");
  const std::span<const float> in_left(left.data(), n);
  const std::span<const float> in_right(right.data(), n);

  // Has to be tested now, since the mix below overwrites the input.
  bool silent = true;
  for (std::size_t i = 0; i < n && silent; ++i)
    silent = left[i] == 0.0f && right[i] == 0.0f;  // a NaN counts as sound

  auto convolve = [&](Convolver& c, std::span<const float> in, AlignedVec<float>& out) {
    if (piece)
      c.process_chunk(in, std::span<float>(out.data(), n));
    else
      c.process(in, std::span<float>(out.data(), kBlockFrames));
  };
  if (convolvers_.size() == 2) {
    convolve(convolvers_[0], in_left, wet_left_);
    convolve(convolvers_[1], in_right, wet_right_);
  } else {
    // Four responses cross-feed: each output is the sum of one path from the left input and one
    // from the right. `cross_` is reused, so it is added in before the next convolution fills it.
    convolve(convolvers_[0], in_left, wet_left_);
    convolve(convolvers_[1], in_left, wet_right_);
    convolve(convolvers_[2], in_right, cross_);
    for (std::size_t i = 0; i < n; ++i) wet_left_[i] += cross_[i];
    convolve(convolvers_[3], in_right, cross_);
    for (std::size_t i = 0; i < n; ++i) wet_right_[i] += cross_[i];
  }

  // `in_left` and `in_right` view these same buffers, so mixing must wait until all the
  // convolutions have read them.
  for (std::size_t i = 0; i < n; ++i) {
    left[i] = wet_left_[i] * wet_gain_ + left[i] * dry_gain_;
    right[i] = wet_right_[i] * wet_gain_ + right[i] * dry_gain_;
  }

  // Sound in the input restarts both counts, so the tail is measured from the last call that was
  // not silent.
  if (!silent) {
    asleep_ = false;
    quiet_input_ = 0;
    quiet_output_ = 0;
    return;
  }
  quiet_input_ = saturating_add(quiet_input_, n);
  bool loud = false;
  for (std::size_t i = 0; i < n && !loud; ++i)
    loud = std::fabs(left[i]) >= kQuietLevel || std::fabs(right[i]) >= kQuietLevel;
  quiet_output_ = loud ? 0 : saturating_add(quiet_output_, n);
  // Once the input has been silent past the response's guard and the output has stayed below
  // about -110 dBFS for a while, what is left of the tail is cut so that owners can fall idle.
  if (!asleep_ && quiet_input_ >= ring_length_ && quiet_output_ >= min_quiet_) {
    // Done once per silence, as `asleep_` stays set until sound returns.
    if (busy()) {
      for (Convolver& c : convolvers_) c.rest();
      quiet_output_ = 0;
    }
    asleep_ = true;
  }
}

bool Room::busy() const {
  return std::any_of(convolvers_.begin(), convolvers_.end(),
                     [](const Convolver& c) { return c.busy(); });
}

ConvWork Room::work() const {
  ConvWork sum;
  for (const Convolver& c : convolvers_) {
    const ConvWork w = c.work();
    sum.transforms += w.transforms;
    sum.products += w.products;
  }
  return sum;
}

namespace room {

// The rate and seed belong in the text because the responses are made from them as well as from
// the settings.
std::string key(const Params& params, double sample_rate, uint64_t seed) {
  const std::optional<ReverbSpec> spec = ReverbSpec::from_params(params);
  if (!spec) return "off";
  return fmt::format("{} at {} seed {}", spec->debug_text(), plain_number(sample_rate), seed);
}

// Takes the peak of each block, then walks back from the end, dropping blocks until the rest of
// the tail stands far above the window of blocks before it.
std::size_t guard(std::span<const float> response, uint64_t min_quiet) {
  constexpr std::size_t kBlock = Room::kBlockFrames;
  const std::size_t blocks = (response.size() + kBlock - 1) / kBlock;
  std::vector<float> peaks(blocks, 0.0f);
  for (std::size_t i = 0; i < response.size(); ++i) {
    const float m = std::fabs(response[i]);
    if (m > peaks[i / kBlock]) peaks[i / kBlock] = m;  // a NaN is ignored
  }
  // The quiet stretch in whole blocks, rounded up: 9600 frames give 10.
  const std::size_t window =
      std::max<std::size_t>(1, static_cast<std::size_t>((min_quiet + kBlock - 1) / kBlock));
  std::size_t end = blocks;
  float tail_peak = 0.0f;
  // A full window must fit before the block being tested, so a response no longer than the window
  // keeps its whole length, rounded up to blocks.
  while (end > window) {
    const std::size_t last = end - 1;
    tail_peak = std::max(tail_peak, peaks[last]);
    const float window_peak =
        *std::max_element(peaks.begin() + static_cast<std::ptrdiff_t>(last - window),
                          peaks.begin() + static_cast<std::ptrdiff_t>(last));
    if (tail_peak > 10.0f * window_peak) break;  // sound rises more than 20 dB after a lull
    end = last;
  }
  return end * kBlock;
}

}  // namespace room
}  // namespace melvark
