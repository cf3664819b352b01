#include "melvark-core/render/batch.h"

#include <immintrin.h>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <numbers>
#include <optional>
#include <utility>

#include "melvark-core/cast.h"
#include "melvark-core/signal/dsp.h"
#include "melvark-core/signal/eq.h"
#include "melvark-core/model/model.h"
#include "melvark-core/render/quality.h"
#include "melvark-core/signal/reverb.h"
#include "melvark-core/rng.h"
#include "melvark-core/model/sympathetic.h"
#include "melvark-core/base/portable_math.h"

namespace melvark::render {

namespace {

// ln(1e-6): a partial below -120 dB has ended.
constexpr double kEndLog = -13.815510557964274;

constexpr uint64_t kNoiseSeed = 0x9e3779b9d830bccbULL;
constexpr uint64_t kBodySeedLeft = 0xb0d1;
constexpr uint64_t kBodySeedRight = 0xb0d2;
constexpr uint64_t kSoundboardSeedLeft = 0x9e3779b97f4a271fULL;
constexpr uint64_t kSoundboardSeedRight = 0x9e3779b97f4a271eULL;

// Frame of a time: halves away from zero, negatives and NaN to 0.
std::size_t frame_at(double seconds, double rate) {
  return saturate_cast<std::size_t>(std::round(seconds * rate));
}

// When a partial falls below -120 dB over the segments, or the last segment's end. The
// amplitude's sign is only a phase, so the level is read from its magnitude.
double partial_end(const Partial& p, std::span<const DamperSegment> segments) {
  double level = pmath::log(std::fabs(p.amp));
  for (const DamperSegment& s : segments) {
    const double rate = p.decay + (s.damped ? p.damped : 0.0);
    const double at_end = level - (s.end - s.start) * rate;
    if (at_end < kEndLog) return s.start + (level - kEndLog) / rate;
    level = at_end;
  }
  return segments.back().end;
}

// Partials are rotated eight at a time: eight independent phasors keep the processor's
// multipliers busy where one would wait on its own previous frame.
constexpr std::size_t kLanes = 8;

// A group of partials' phasors (u the frame value, v its quadrature) and their rotation by one
// frame, the decay of the current segment folded in: (kc, ks) = K (cos w, sin w).
struct Group {
  double u[kLanes], v[kLanes], kc[kLanes], ks[kLanes];
};

// Rotates the group over frames [from, to). Each frame receives its eight values summed in one
// fixed order, ((u0 + u4) + (u2 + u6)) + ((u1 + u5) + (u3 + u7)), which both forms keep. A lane
// that has ended holds zeros.
void rotate_group_portable(Group& g, double* out, std::int64_t from, std::int64_t to) {
  double u[kLanes], v[kLanes], kc[kLanes], ks[kLanes];
  for (std::size_t j = 0; j < kLanes; ++j) {
    u[j] = g.u[j];
    v[j] = g.v[j];
    kc[j] = g.kc[j];
    ks[j] = g.ks[j];
  }
  for (std::int64_t i = from; i < to; ++i) {
    const double h0 = (u[0] + u[4]) + (u[2] + u[6]);
    const double h1 = (u[1] + u[5]) + (u[3] + u[7]);
    out[i] = out[i] + (h0 + h1);
    for (std::size_t j = 0; j < kLanes; ++j) {
      const double nu = u[j] * kc[j] + v[j] * ks[j];
      const double nv = v[j] * kc[j] - u[j] * ks[j];
      u[j] = nu;
      v[j] = nv;
    }
  }
  for (std::size_t j = 0; j < kLanes; ++j) {
    g.u[j] = u[j];
    g.v[j] = v[j];
  }
}

__attribute__((target("avx2"))) void rotate_group_avx2(Group& g, double* out, std::int64_t from,
                                                       std::int64_t to) {
  __m256d u0 = _mm256_loadu_pd(g.u), u1 = _mm256_loadu_pd(g.u + 4);
  __m256d v0 = _mm256_loadu_pd(g.v), v1 = _mm256_loadu_pd(g.v + 4);
  const __m256d kc0 = _mm256_loadu_pd(g.kc), kc1 = _mm256_loadu_pd(g.kc + 4);
  const __m256d ks0 = _mm256_loadu_pd(g.ks), ks1 = _mm256_loadu_pd(g.ks + 4);
  for (std::int64_t i = from; i < to; ++i) {
    const __m256d s = _mm256_add_pd(u0, u1);  // u0 + u4, u1 + u5, u2 + u6, u3 + u7
    const __m128d h = _mm_add_pd(_mm256_castpd256_pd128(s), _mm256_extractf128_pd(s, 1));
    const __m128d sum = _mm_add_sd(h, _mm_unpackhi_pd(h, h));
    out[i] = out[i] + _mm_cvtsd_f64(sum);
    const __m256d nu0 = _mm256_add_pd(_mm256_mul_pd(u0, kc0), _mm256_mul_pd(v0, ks0));
    const __m256d nv0 = _mm256_sub_pd(_mm256_mul_pd(v0, kc0), _mm256_mul_pd(u0, ks0));
    const __m256d nu1 = _mm256_add_pd(_mm256_mul_pd(u1, kc1), _mm256_mul_pd(v1, ks1));
    const __m256d nv1 = _mm256_sub_pd(_mm256_mul_pd(v1, kc1), _mm256_mul_pd(u1, ks1));
    u0 = nu0;
    v0 = nv0;
    u1 = nu1;
    v1 = nv1;
  }
  _mm256_storeu_pd(g.u, u0);
  _mm256_storeu_pd(g.u + 4, u1);
  _mm256_storeu_pd(g.v, v0);
  _mm256_storeu_pd(g.v + 4, v1);
}

// Adds the partials' decaying sinusoids to `out` (n frames). Partials are grouped by their
// last frame, longest first, so that a group's lanes end close together; a lane that has ended
// is zeroed and rides along. The grouping depends only on the partials, never on threads.
void add_partials(std::span<const Partial> partials, std::span<const double> ends,
                  std::span<const DamperSegment> segments, double r, double* out, std::size_t n,
                  VoiceKernel which) {
  const auto kernel = which == VoiceKernel::Avx2 ? rotate_group_avx2 : rotate_group_portable;
  const auto frames = static_cast<std::int64_t>(n);
  std::vector<std::size_t> order(partials.size());
  std::vector<std::int64_t> last(partials.size());
  for (std::size_t i = 0; i < partials.size(); ++i) {
    order[i] = i;
    last[i] = std::min(saturate_cast<std::int64_t>(std::ceil(ends[i] * r)), frames);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return last[a] > last[b]; });

  const std::size_t group_count = (partials.size() + kLanes - 1) / kLanes;
  std::vector<Group> groups(group_count);
  // Per group and lane: the partial (or none for padding) and its last frame.
  std::vector<std::size_t> lane_partial(group_count * kLanes, partials.size());
  std::vector<std::int64_t> lane_end(group_count * kLanes, 0);
  for (std::size_t k = 0; k < order.size(); ++k) {
    const Partial& p = partials[order[k]];
    Group& g = groups[k / kLanes];
    const std::size_t j = k % kLanes;
    g.u[j] = p.amp * pmath::sin(p.phase);
    g.v[j] = p.amp * pmath::cos(p.phase);
    lane_partial[k] = order[k];
    lane_end[k] = last[order[k]];
  }
  for (std::size_t k = order.size(); k < group_count * kLanes; ++k) {
    Group& g = groups[k / kLanes];
    g.u[k % kLanes] = g.v[k % kLanes] = g.kc[k % kLanes] = g.ks[k % kLanes] = 0.0;
  }

  for (const DamperSegment& seg : segments) {
    const auto from = saturate_cast<std::int64_t>(std::round(seg.start * r));
    const auto to = std::min(saturate_cast<std::int64_t>(std::round(seg.end * r)), frames);
    if (to <= from) continue;
    for (std::size_t gi = 0; gi < group_count; ++gi) {
      Group& g = groups[gi];
      const std::int64_t* ends_of = &lane_end[gi * kLanes];
      if (ends_of[0] <= from) break;  // this group and every later one have ended
      for (std::size_t j = 0; j < kLanes; ++j) {
        const std::size_t pi = lane_partial[gi * kLanes + j];
        if (pi == partials.size() || ends_of[j] <= from) {
          g.u[j] = g.v[j] = g.kc[j] = g.ks[j] = 0.0;
          continue;
        }
        const Partial& p = partials[pi];
        const double w = 2.0 * std::numbers::pi * p.freq / r;
        const double k = pmath::exp(-(p.decay + (seg.damped ? p.damped : 0.0)) / r);
        g.kc[j] = k * pmath::cos(w);
        g.ks[j] = k * pmath::sin(w);
      }
      // Lanes end in descending order: run to each end in turn, zeroing the lane that ends.
      std::int64_t at = from;
      for (std::size_t j = kLanes; j-- > 0;) {
        const std::int64_t stop = std::min(to, ends_of[j]);
        if (stop <= at) {
          if (ends_of[j] <= at) g.u[j] = g.v[j] = 0.0;
          continue;
        }
        kernel(g, out, at, stop);
        at = stop;
        if (ends_of[j] <= at) g.u[j] = g.v[j] = 0.0;
      }
    }
  }
}

// render_voice into reused buffers: `work` holds the voice in 64-bit while it is built.
void voice_into(const NoteSpec& spec, std::span<const DamperSegment> segments, double sample_rate,
                uint64_t note_seed, VoiceKernel kernel, std::vector<double>& work,
                std::vector<float>& voice) {
  const double r = sample_rate;
  const std::span<const Partial> partials = spec.partials;

  // Ends of the partials; a voice never has a negative length.
  std::vector<double> ends(partials.size(), 0.0);
  double end_s = 0;
  if (!segments.empty()) {
    for (std::size_t i = 0; i < partials.size(); ++i) {
      ends[i] = partial_end(partials[i], segments);
      if (ends[i] > end_s) end_s = ends[i];
    }
  }
  const std::size_t n = saturate_cast<std::size_t>(std::ceil(end_s * r)) + 1;
  std::vector<double>& out = work;
  out.assign(n, 0.0);
  if (!segments.empty()) add_partials(partials, ends, segments, r, out.data(), n, kernel);

  const std::size_t fade = std::min(n, saturate_cast<std::size_t>(std::trunc(spec.rise * r)));
  for (std::size_t i = 0; i < fade; ++i) {
    out[i] *=
        0.5 - 0.5 * pmath::cos(std::numbers::pi * static_cast<double>(i) / static_cast<double>(fade));
  }
  const double a = spec.onset;
  if (a > 0) {
    const std::size_t attack = std::min(n, saturate_cast<std::size_t>(std::trunc(7.0 * a * r)));
    for (std::size_t i = 0; i < attack; ++i) {
      out[i] *= 1.0 - pmath::exp(-static_cast<double>(i) / (r * a));
    }
  }

  if (spec.noise) {
    const ContactNoise& noise = *spec.noise;
    const std::size_t count =
        std::min(n, saturate_cast<std::size_t>(std::trunc(8.0 * noise.time * r)));
    Rng rng = Rng::from_state(note_seed ^ kNoiseSeed);
    const double w = 2.0 * std::numbers::pi * noise.band / r;
    const double alpha = pmath::sin(w) / 1.8;
    const double c2 = 2.0 * pmath::cos(w);
    const double ramp = std::max(std::max(0.7 * a + 0.6 * spec.rise, 0.0004) * r, 1.0);
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const double x = 2.0 * rng.uniform() - 1.0;
      const double y = (alpha * x - alpha * x2 + c2 * y1 - (1.0 - alpha) * y2) / (1.0 + alpha);
      x2 = x1;
      x1 = x;
      y2 = y1;
      y1 = y;
      const double fi = static_cast<double>(i);
      out[i] += noise.level * std::min(fi / ramp, 1.0) * pmath::exp(-fi / (r * noise.time)) * y;
    }
  }

  if (spec.residual && spec.residual->first.size() > out.size()) {
    out.resize(spec.residual->first.size(), 0.0);
  }
  voice.resize(out.size());
  if (spec.residual) {
    const std::vector<float>& res = spec.residual->first;
    for (std::size_t i = 0; i < res.size(); ++i) out[i] += res[i];
  }
  for (std::size_t i = 0; i < out.size(); ++i) voice[i] = static_cast<float>(out[i]);
}

// The renderer's own NoteSpec of sympathetic strings: partials alone.
NoteSpec plain_spec(std::vector<Partial> partials) {
  NoteSpec spec;
  spec.partials = std::move(partials);
  return spec;
}

// What one note leaves for the mix.
struct NoteSound {
  std::size_t partials = 0;
  double pan = 0;
  double pulse_amp = 0;
  double pulse_s = 0;
  std::vector<float> voice;
  std::vector<float> sympathetic;
};

// Everything the notes of one render share, read-only.
struct Shared {
  const Model& model;
  const EventScan& scan;
  std::optional<StringTable> strings;
  NoteQuality quality;
  double rate;
  double total_s;  // T: last event plus tail
  uint64_t seed;
  double resonance;
  double string_ring;
  VoiceKernel kernel;
};

// One pool thread's working buffers, reused from note to note so that long voices do not ask
// the system for fresh memory every time.
struct Scratch {
  std::vector<double> work;
  std::vector<float> free;
};

// Fills `out` (reusing its buffers) with the sound of note `index`.
void sound_note(const Shared& sh, std::size_t index, Scratch& scratch, NoteSound& out) {
  const Note& note = sh.scan.notes[index];
  const uint64_t seed = note_seed(sh.seed, index);
  NoteSpec spec = sh.model.note(note.key, note.velocity, note.soft, sh.quality, seed);
  const double window = std::min(kNoteWindowS, std::max(0.0, sh.total_s - note.time));
  const std::size_t key_index = std::size_t{note.key} - midi::kLowestKey;
  const std::vector<DamperSegment> segments =
      damper_segments(sh.scan.dampers[key_index], note.time, window);

  voice_into(spec, segments, sh.rate, seed, sh.kernel, scratch.work, out.voice);
  out.partials = spec.partials.size();
  out.pan = spec.pan;
  out.pulse_amp = spec.knock_level;
  out.pulse_s = spec.knock_time;
  out.sympathetic.clear();
  if (!sh.strings) return;

  std::vector<FreqAmp> pairs;
  pairs.reserve(spec.partials.size());
  for (const Partial& p : spec.partials) pairs.push_back({p.freq, p.amp});
  SympatheticPartials excited = sh.strings->excite(key_index, pairs, sh.resonance, sh.string_ring);
  std::vector<float>& dampered = out.sympathetic;
  std::vector<float>& free = scratch.free;
  free.clear();
  if (!excited.with_dampers.empty()) {
    std::vector<sympathetic::PedalChange> pedal;
    pedal.reserve(sh.scan.sustain.size());
    for (const DamperChange& c : sh.scan.sustain) pedal.push_back({c.time, c.damped});
    std::vector<DamperSegment> pedal_segments;
    for (const sympathetic::Segment& s : sympathetic::pedal_segments(pedal, note.time, window)) {
      pedal_segments.push_back({s.start, s.end, s.damped});
    }
    voice_into(plain_spec(std::move(excited.with_dampers)), pedal_segments, sh.rate, seed,
               sh.kernel, scratch.work, dampered);
  }
  if (!excited.without_dampers.empty()) {
    const DamperSegment open[] = {{0.0, window, false}};
    voice_into(plain_spec(std::move(excited.without_dampers)), open, sh.rate, seed, sh.kernel,
               scratch.work, free);
  }
  // The sum of the two, the shorter counted as zeros past its end.
  if (dampered.size() < free.size()) dampered.resize(free.size(), 0.0f);
  for (std::size_t i = 0; i < free.size(); ++i) dampered[i] += free[i];
}

// The stretch of the piece's three working buffers that is still being worked on: the stereo
// result and the body's input (0.5 x the voices plus the strike pulses), frames from `origin()`
// to `end()`. The strike pulses' direct share and the sympathetic strings go straight into the
// stereo result, so that no buffer is held for them. Frames are taken on as notes reach them and
// given up once every stage is done with them, so the buffers span the notes still ringing and
// the stages' slices, never the whole piece.
class Window {
 public:
  enum Stream { kLeft = 0, kRight = 1, kBodyIn = 2 };

  // Room for `frames` at once, so that the window, sliding along the piece, never moves to
  // grow: a vector that doubled would hold up to twice what the window needs.
  void reserve(std::size_t frames) {
    for (std::vector<double>& s : streams_) s.reserve(frames);
  }

  std::size_t origin() const { return origin_; }
  std::size_t end() const { return origin_ + streams_[0].size(); }

  // Frames up to `frame` exist (as silence when new).
  void reach(std::size_t frame) {
    if (frame <= end()) return;
    for (std::vector<double>& s : streams_) s.resize(frame - origin_, 0.0);
  }

  // Frames before `frame` are given up.
  void drop_before(std::size_t frame) {
    const std::size_t count = std::min(frame, end()) - std::min(frame, origin_);
    if (count == 0) return;
    for (std::vector<double>& s : streams_) {
      s.erase(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(count));
    }
    origin_ += count;
  }

  // The frame `frame` of a stream and those after it; `frame` lies in the window.
  double* at(int stream, std::size_t frame) {
    return streams_[static_cast<std::size_t>(stream)].data() + (frame - origin_);
  }

 private:
  std::size_t origin_ = 0;
  std::vector<double> streams_[3];
};

// Mixes one note's sound into the window, which reaches as far as it sounds; frames past the
// piece's `n` are dropped.
void mix(const NoteSound& sound, double time_s, double rate, std::size_t n, Window& w) {
  const std::size_t start = frame_at(time_s, rate);
  if (start >= n) return;
  const std::size_t room = n - start;
  std::size_t m = saturate_cast<std::size_t>(std::round(sound.pulse_s * rate));
  if (m < 3) m = 2;
  const std::size_t longest = std::max({sound.voice.size(), m, sound.sympathetic.size()});
  w.reach(start + std::min(room, longest));
  double* left = w.at(Window::kLeft, start);
  double* right = w.at(Window::kRight, start);
  double* body_in = w.at(Window::kBodyIn, start);

  const double angle = (sound.pan + 0.5) * std::numbers::pi / 2.0;
  const double gl = std::numbers::sqrt2 * pmath::cos(angle);
  const double gr = std::numbers::sqrt2 * pmath::sin(angle);
  for (std::size_t j = 0; j < std::min(room, sound.voice.size()); ++j) {
    const double v = sound.voice[j];
    left[j] += gl * v;
    right[j] += gr * v;
    body_in[j] += 0.5 * v;
  }
  for (std::size_t j = 0; j < std::min(room, m); ++j) {
    const double pulse = sound.pulse_amp * pmath::sin(std::numbers::pi * static_cast<double>(j) /
                                                    static_cast<double>(m));
    body_in[j] += pulse;
    left[j] += 0.15 * pulse;
    right[j] += 0.15 * pulse;
  }
  for (std::size_t j = 0; j < std::min(room, sound.sympathetic.size()); ++j) {
    left[j] += sound.sympathetic[j];
    right[j] += sound.sympathetic[j];
  }
}

// One convolution of a whole-piece stage: `scale` x (source * response) added into dest.
struct Path {
  int source;  // a Window stream
  std::vector<double> response;
  int dest;
  double scale;
};

// A whole-piece convolution stage run from the first frame to the last in fixed slices of the
// piece: each slice is convolved whole, its own frames get their sound at once and its ringing
// past its end is held for the next slice. A frame thus receives, path by path, the sound of its
// own slice and then the ringing of the slice before, whatever the piece's length. All of a
// slice's convolutions are made before any is added, so a path may write to another's source
// (the room mixes each side into both); the paths of one slice run in parallel.
class SliceStage {
 public:
  SliceStage(std::vector<Path> paths, std::size_t n) : paths_(std::move(paths)), n_(n) {
    std::size_t longest = 0;
    for (const Path& p : paths_) longest = std::max(longest, p.response.size());
    // A slice is at least four responses long, so only the slice just before rings into it.
    slice_ = std::max<std::size_t>(std::size_t{1} << 20, 4 * longest);
    if (n == 0 || longest == 0) paths_.clear();
    wet_.resize(paths_.size());
    ringing_.resize(paths_.size());
  }

  bool active() const { return !paths_.empty(); }
  std::size_t slice() const { return slice_; }
  // Frames before this one have their whole sound.
  std::size_t done() const { return done_; }
  // The end of the next slice (n once all are done).
  std::size_t next_end() const { return std::min(done_ + slice_, n_); }

  void run_slice(Window& w) {
    const std::size_t first = done_;
    const std::size_t count = next_end() - first;
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, paths_.size(), 1),
        [&](const tbb::blocked_range<std::size_t>& range) {
          for (std::size_t k = range.begin(); k != range.end(); ++k) {
            const std::span<const double> part(w.at(paths_[k].source, first), count);
            wet_[k] = dsp::fft_convolve(part, paths_[k].response);
          }
        },
        tbb::simple_partitioner());
    for (std::size_t k = 0; k < paths_.size(); ++k) {
      double* dest = w.at(paths_[k].dest, first);
      const std::size_t own = std::min(wet_[k].size(), count);
      for (std::size_t j = 0; j < own; ++j) dest[j] += paths_[k].scale * wet_[k][j];
    }
    for (std::size_t k = 0; k < paths_.size(); ++k) {
      double* dest = w.at(paths_[k].dest, first);
      for (std::size_t j = 0; j < ringing_[k].size(); ++j)
        dest[j] += paths_[k].scale * ringing_[k][j];
      const std::size_t len = std::min(wet_[k].size(), n_ - first);
      ringing_[k].assign(wet_[k].begin() + static_cast<std::ptrdiff_t>(std::min(len, count)),
                         wet_[k].begin() + static_cast<std::ptrdiff_t>(len));
    }
    done_ += count;
  }

 private:
  std::vector<Path> paths_;
  std::size_t n_;
  std::size_t slice_ = 0;
  std::size_t done_ = 0;
  std::vector<std::vector<double>> wet_;
  std::vector<std::vector<double>> ringing_;  // the previous slice's sound past its end
};

// The soundboard's response of one side from the model's modes, unit energy.
std::vector<double> soundboard_response(const Model& model, uint64_t state, double rate) {
  Rng rng = Rng::from_state(state);
  std::vector<Partial> partials;
  partials.reserve(model.soundboard().modes.size());
  for (const Soundboard::Mode& mode : model.soundboard().modes) {
    const double u1 = rng.uniform();
    const double u2 = rng.uniform();
    partials.push_back({mode.freq_hz * (1.0 + 0.004 * (u1 - 0.5)), mode.amp, 6.9078 / mode.t60_s,
                        0.0, 2.0 * std::numbers::pi * u2});
  }
  std::vector<double> ir =
      dsp::modal_ir_cached(partials, saturate_cast<std::size_t>(rate * 1.2), rate);
  double energy = 0;
  for (double x : ir) energy += x * x;
  if (energy > 0) {
    const double scale = std::sqrt(energy);
    for (double& x : ir) x /= scale;
  }
  return ir;
}

// One equaliser section over a stretch of one channel, its two state values carried from the
// stretch before: section by section over the whole channel, stretch by stretch.
struct BiquadState {
  double z1 = 0, z2 = 0;
};

void run_biquad(const eq::Section& s, BiquadState& state, double* x, std::size_t count) {
  double z1 = state.z1, z2 = state.z2;
  for (std::size_t i = 0; i < count; ++i) {
    const double in = x[i];
    const double y = s.b0 * in + z1;
    z1 = s.b1 * in - s.a1 * y + z2;
    z2 = s.b2 * in - s.a2 * y;
    x[i] = y;
  }
  state.z1 = z1;
  state.z2 = z2;
}

// The stages after the notes, run over the piece from front to back as the notes leave frames
// finished: body and soundboard, equaliser, room, then the output gain into the finished render.
class Stages {
 public:
  Stages(SliceStage body, std::optional<Eq> eq, SliceStage room, std::size_t n, Finisher finisher)
      : body_(std::move(body)),
        eq_(std::move(eq)),
        room_(std::move(room)),
        n_(n),
        finisher_(std::move(finisher)) {
    if (eq_) {
      left_eq_.resize(eq_->sections().size());
      right_eq_.resize(eq_->sections().size());
    }
  }

  // The most frames a stage holds back: its slice.
  std::size_t held_back() const {
    return (body_.active() ? body_.slice() : 0) + (room_.active() ? room_.slice() : 0);
  }

  // No note touches frames before `frame` any more: run every stage as far as that allows. The
  // frames are taken on a slice at a time, so that a long silence after the notes is held only
  // while the stages pass over it.
  void advance(std::size_t frame, Window& w) {
    frame = std::min(frame, n_);
    const std::size_t step = std::max(held_back(), std::size_t{1} << 20);
    while (settled_ < frame) {
      settled_ = std::min(frame, settled_ + step);
      run_to(settled_, w);
    }
  }

  Rendered finish(double shortest_s, uint64_t notes, uint64_t oscillators) && {
    return std::move(finisher_).finish(shortest_s, notes, oscillators);
  }

 private:
  void run_to(std::size_t frame, Window& w) {
    w.reach(frame);
    // The stages' convolutions run on the pool; isolated, so that a thread waiting for them
    // takes no note of the render's own pipeline meanwhile.
    tbb::this_task_arena::isolate([&] {
      while (body_.active() && body_.done() < n_ && body_.next_end() <= frame) body_.run_slice(w);
      const std::size_t bodied = body_.active() ? body_.done() : frame;
      if (eq_ && bodied > equalised_) {
        const std::size_t count = bodied - equalised_;
        const auto& sections = eq_->sections();
        for (std::size_t s = 0; s < sections.size(); ++s) {
          run_biquad(sections[s], left_eq_[s], w.at(Window::kLeft, equalised_), count);
        }
        for (std::size_t s = 0; s < sections.size(); ++s) {
          run_biquad(sections[s], right_eq_[s], w.at(Window::kRight, equalised_), count);
        }
      }
      equalised_ = std::max(equalised_, bodied);
      while (room_.active() && room_.done() < n_ && room_.next_end() <= equalised_) {
        room_.run_slice(w);
      }
    });
    const std::size_t finished = room_.active() ? room_.done() : equalised_;
    if (finished > handed_) {
      const std::size_t count = finished - handed_;
      finisher_.add(std::span<const double>(w.at(Window::kLeft, handed_), count),
                    std::span<const double>(w.at(Window::kRight, handed_), count));
      handed_ = finished;
    }
    w.drop_before(handed_);
  }

  SliceStage body_;
  std::optional<Eq> eq_;
  std::vector<BiquadState> left_eq_, right_eq_;
  SliceStage room_;
  std::size_t n_;
  std::size_t settled_ = 0;  // frames no note touches any more
  std::size_t equalised_ = 0;
  std::size_t handed_ = 0;  // frames given to the finisher
  Finisher finisher_;
};

}  // namespace

EventScan scan_events(std::span<const TimedEvent> events) {
  EventScan scan;
  std::array<uint32_t, kKeys> held{};
  std::array<bool, kKeys> captured{};
  std::array<bool, kKeys> damped;
  damped.fill(true);
  bool sustain = false, sostenuto = false, soft = false;

  for (const TimedEvent& e : events) {
    const EventKind& k = e.kind;
    // Keys outside the piano never come from the MIDI reader; one that did is passed over.
    const bool on_piano = k.key() >= midi::kLowestKey && k.key() <= midi::kHighestKey;
    const std::size_t key = on_piano ? std::size_t{k.key()} - midi::kLowestKey : 0;
    switch (k.kind()) {
      case EventKind::Kind::NoteOn:
        if (!on_piano) break;
        ++held[key];
        scan.notes.push_back({e.time_s, k.key(), k.velocity(), soft});
        break;
      case EventKind::Kind::NoteOff:
        if (on_piano && held[key] > 0) --held[key];
        break;
      case EventKind::Kind::Sustain: {
        const bool down = k.value() >= 64;
        if (down != sustain) {
          sustain = down;
          scan.sustain.push_back({e.time_s, down});
        }
        break;
      }
      case EventKind::Kind::Sostenuto:
        if (k.value() < 64) {
          captured.fill(false);
          sostenuto = false;
        } else if (!sostenuto) {
          for (std::size_t i = 0; i < kKeys; ++i) captured[i] = held[i] > 0;
          sostenuto = true;
        }
        break;
      case EventKind::Kind::Soft:
        soft = k.value() >= 64;
        break;
      case EventKind::Kind::Control:
      case EventKind::Kind::Volume:
        break;
    }
    for (std::size_t i = 0; i < kKeys; ++i) {
      const bool on_string = held[i] == 0 && !sustain && !captured[i];
      if (on_string != damped[i]) {
        damped[i] = on_string;
        scan.dampers[i].push_back({e.time_s, on_string});
      }
    }
  }
  return scan;
}

std::vector<DamperSegment> damper_segments(std::span<const DamperChange> changes, double note_time,
                                           double window) {
  std::vector<DamperSegment> segments;
  bool state = false;
  double start = 0;
  for (const DamperChange& c : changes) {
    const double d = c.time - note_time;
    if (d <= 0) continue;
    if (d >= window) break;
    if (c.damped == state) continue;
    segments.push_back({start, d, state});
    start = d;
    state = c.damped;
  }
  segments.push_back({start, window, state});
  return segments;
}

VoiceKernel best_voice_kernel() {
  static const VoiceKernel kernel =
      __builtin_cpu_supports("avx2") ? VoiceKernel::Avx2 : VoiceKernel::Portable;
  return kernel;
}

std::vector<float> render_voice(const NoteSpec& spec, std::span<const DamperSegment> segments,
                                double sample_rate, uint64_t note_seed, VoiceKernel kernel) {
  std::vector<double> work;
  std::vector<float> voice;
  voice_into(spec, segments, sample_rate, note_seed, kernel, work, voice);
  return voice;
}

Rendered render(const Performance& performance, const Params& params, const RenderSpec& spec,
                platform::SpilledSound* into) {
  const Params resolved = params.resolved();
  const double rate = static_cast<double>(spec.sample_rate);
  const double last_s = performance.events.empty() ? 0.0 : performance.events.back().time_s;
  const double tail_s = spec.tail > 0 ? spec.tail : 0.0;
  const double total_s = tail_s + last_s;
  const std::size_t n = saturate_cast<std::size_t>(std::ceil(total_s * rate)) + 1;
  const double gain = 0.08 * pmath::pow(10.0, resolved.output_gain_db() / 20.0);
  // The finished render is the one buffer of the piece's length: its room is taken first, so a
  // piece too long to hold fails before any work is done.
  if (std::ceil(total_s * rate) >=
      static_cast<double>(std::numeric_limits<std::size_t>::max() / (2 * sizeof(float)))) {
    throw std::bad_alloc();
  }
  Finisher finisher =
      into ? Finisher(gain, spec.sample_rate, n, *into) : Finisher(gain, spec.sample_rate, n);

  // The model resolves its parameters itself, as the streaming piano's model does, so the
  // macro knobs reach the notes once.
  const Model model(params, rate, spec.seed);
  const EventScan scan = scan_events(performance.events);
  const QualitySettings quality = quality_settings(spec.quality);

  Shared shared{model,
                scan,
                std::nullopt,
                quality.note,
                rate,
                total_s,
                spec.seed,
                resolved.value(kResonance),
                resolved.value(kStringRing),
                best_voice_kernel()};
  if (quality.sympathetic_strings && (shared.resonance > 0 || shared.string_ring > 0)) {
    shared.strings = StringTable::from_model(model);
  }

  // The body's two sides and the soundboard's, all driven by the body input.
  SliceStage body_stage({}, n);
  {
    const std::size_t modes = quality.body_modes;
    const double size = std::min(resolved.value(kSize), 1.0);
    const double ring = resolved.value(kBodyRing);
    const double tone_match = resolved.value(kToneMatch);
    const double body = resolved.value(kBody);
    const double soundboard = resolved.value(kSoundboard);
    std::vector<double> body_left, body_right, board_left, board_right;
    tbb::parallel_invoke(
        [&] {
          body_left = dsp::body_ir(rate, modes, size, ring, tone_match, spec.seed ^ kBodySeedLeft);
        },
        [&] {
          body_right =
              dsp::body_ir(rate, modes, size, ring, tone_match, spec.seed ^ kBodySeedRight);
        },
        [&] {
          if (soundboard > 0) {
            board_left = soundboard_response(model, spec.seed ^ kSoundboardSeedLeft, rate);
          }
        },
        [&] {
          if (soundboard > 0) {
            board_right = soundboard_response(model, spec.seed ^ kSoundboardSeedRight, rate);
          }
        });
    // Both stages hear the same input, so each side convolves once with their weighted sum.
    const auto side = [&](std::vector<double> ir, const std::vector<double>& board) {
      if (ir.size() < board.size()) ir.resize(board.size(), 0.0);
      for (double& x : ir) x *= 0.8 * body;
      for (std::size_t i = 0; i < board.size(); ++i) ir[i] += 0.55 * soundboard * board[i];
      return ir;
    };
    if (body != 0 || soundboard > 0) {
      std::vector<Path> paths;
      paths.push_back(
          {Window::kBodyIn, side(std::move(body_left), board_left), Window::kLeft, 1.0});
      paths.push_back(
          {Window::kBodyIn, side(std::move(body_right), board_right), Window::kRight, 1.0});
      body_stage = SliceStage(std::move(paths), n);
    }
  }

  SliceStage room_stage({}, n);
  if (const std::optional<ReverbSpec> reverb = ReverbSpec::from_params(resolved)) {
    const std::shared_ptr<const Irs> irs = reverb::irs(*reverb, rate, spec.seed);
    std::vector<std::vector<double>> responses;
    for (const std::vector<float>& r : irs->responses) responses.emplace_back(r.begin(), r.end());
    const double wet = 0.8 * reverb->amount;
    std::vector<Path> paths;
    if (responses.size() >= 4) {
      // True stereo: each side is heard by both microphones.
      paths.push_back({Window::kLeft, std::move(responses[0]), Window::kLeft, wet});
      paths.push_back({Window::kRight, std::move(responses[2]), Window::kLeft, wet});
      paths.push_back({Window::kLeft, std::move(responses[1]), Window::kRight, wet});
      paths.push_back({Window::kRight, std::move(responses[3]), Window::kRight, wet});
    } else if (responses.size() == 2) {
      paths.push_back({Window::kLeft, std::move(responses[0]), Window::kLeft, wet});
      paths.push_back({Window::kRight, std::move(responses[1]), Window::kRight, wet});
    }
    room_stage = SliceStage(std::move(paths), n);
  }

  Stages stages(std::move(body_stage), Eq::from_params(resolved, rate), std::move(room_stage), n,
                std::move(finisher));
  // The window spans the stages' slices and the longest a note sounds past where it starts.
  Window window;
  window.reserve(std::min(n, stages.held_back() + frame_at(kNoteWindowS + 1.0, rate)));

  // Where each note may first touch the buffers: no note from here on starts earlier.
  std::vector<std::size_t> settled(scan.notes.size());
  for (std::size_t i = scan.notes.size(); i-- > 0;) {
    settled[i] = frame_at(scan.notes[i].time, rate);
    if (i + 1 < scan.notes.size()) settled[i] = std::min(settled[i], settled[i + 1]);
  }

  // Notes are computed side by side on the pool and mixed one at a time in note order, so the
  // sums do not depend on the pool. At most `live` notes' sounds are held at once; a note's
  // slot is free again once the note `live` places before it has been mixed. Before a note is
  // mixed, the stages run over every frame no later note can reach.
  uint64_t oscillators = 0;
  const std::size_t threads = std::min<std::size_t>(
      static_cast<std::size_t>(std::max(tbb::this_task_arena::max_concurrency(), 1)),
      tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
  const std::size_t live = std::clamp<std::size_t>(4 * threads, 1, kNoteChunk);
  std::vector<NoteSound> sounds(std::min(live, scan.notes.size()));
  tbb::enumerable_thread_specific<Scratch> scratch;
  std::size_t next = 0;
  tbb::parallel_pipeline(
      live, tbb::make_filter<void, std::size_t>(tbb::filter_mode::serial_in_order,
                                                [&](tbb::flow_control& control) -> std::size_t {
                                                  if (next == scan.notes.size()) control.stop();
                                                  return next++;
                                                }) &
                tbb::make_filter<std::size_t, std::size_t>(
                    tbb::filter_mode::parallel,
                    [&](std::size_t index) {
                      sound_note(shared, index, scratch.local(), sounds[index % sounds.size()]);
                      return index;
                    }) &
                tbb::make_filter<std::size_t, void>(
                    tbb::filter_mode::serial_in_order, [&](std::size_t index) {
                      stages.advance(settled[index], window);
                      const NoteSound& sound = sounds[index % sounds.size()];
                      oscillators += sound.partials;
                      mix(sound, scan.notes[index].time, rate, n, window);
                    }));
  sounds = std::vector<NoteSound>();  // `= {}` would keep the memory
  scratch.clear();
  stages.advance(n, window);
  return std::move(stages).finish(last_s, scan.notes.size(), oscillators);
}

void size_pool_once(std::size_t workers) {
  static std::once_flag once;
  static std::unique_ptr<tbb::global_control> control;
  std::call_once(once, [&] {
    control = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                    std::max<std::size_t>(workers, 1));
  });
}

namespace {

// The arena is made on the heap and never destroyed unless released: destroyed with the statics
// at exit, it would take the pool down while the workers may already have been stopped.
struct PoolHolder {
  std::mutex mutex;
  tbb::task_arena* arena = nullptr;
};

PoolHolder& pool_holder() {
  static PoolHolder holder;
  return holder;
}

}  // namespace

void hold_pool() {
  PoolHolder& holder = pool_holder();
  std::lock_guard lock(holder.mutex);
  if (holder.arena != nullptr) return;
  holder.arena = new tbb::task_arena;
  holder.arena->initialize();
}

void release_pool() {
  PoolHolder& holder = pool_holder();
  std::lock_guard lock(holder.mutex);
  delete holder.arena;
  holder.arena = nullptr;
}

}  // namespace melvark::render
