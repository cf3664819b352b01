// The piano engine's voices: a note-on turned into a voice, microphone placement of its partials,
// voice rendering between events, and the voice limit.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <type_traits>

#include "melvark-core/cast.h"
#include "melvark-core/model/model.h"
#include "melvark-core/rng.h"
#include "melvark-core/stream/synth.h"
#include "melvark-core/base/portable_math.h"

namespace melvark {

namespace {

using Clock = std::chrono::steady_clock;

uint64_t ns_since(Clock::time_point t) {
  const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count();
  // The result is unsigned, so a negative count would turn into a huge one; anything not above 0
  // is returned as 0.
  return d > 0 ? static_cast<uint64_t>(d) : 0;
}

// Seconds to frames: negative gives 0, beyond the range the largest count.
uint64_t frames_of(double seconds, double sr) { return saturate_cast<uint64_t>(seconds * sr); }

// Nearest integer, halves away from zero, as an unsigned frame count.
uint64_t rounded_frames(double seconds, double sr) {
  return saturate_cast<uint64_t>(std::round(seconds * sr));
}

// The per-voice stages below work element by element on distinct buffers (the engine's block
// buffers and the voice's work buffers never overlap). They are written on four-wide vectors
// with a scalar tail, so that they vectorise whatever the compiler's cost model makes of a loop
// (the residual's, with its early exit, stayed scalar), with the same operations on each element
// as one at a time: the bits are those of a plain loop.
typedef float Frames4 __attribute__((vector_size(16)));

template <class T>
T get(const float* p, std::size_t i) {
  if constexpr (std::is_same_v<T, float>) {
    return p[i];
  } else {
    T v;
    // The copy lets a four-wide value be read at any float position: Frames4 wants 16-byte
    // alignment, which p + i need not have. put writes the same way.
    std::memcpy(&v, p + i, sizeof v);
    return v;
  }
}

template <class T>
void put(float* p, std::size_t i, T v) {
  // The width written follows the type of the value: 16 bytes for a Frames4, 4 for a float. A
  // double constant in a caller's expression would make the scalar tail's value a double and write
  // 8 bytes, over the next element too, so constants in these lambdas carry the f suffix.
  std::memcpy(p + i, &v, sizeof v);
}

// f.operator()<T>(i) for frames i..i+3 as T = Frames4, then the rest one at a time as float.
template <class F>
void each_frame(std::size_t n, F&& f) {
  std::size_t i = 0;
  // With n = 10 the vector form runs at 0 and 4 and the scalar form at 8 and 9. Testing i + 4 <= n
  // keeps a vector from reaching past the buffer, and n = 0 runs neither loop.
  for (; i + 4 <= n; i += 4) f.template operator()<Frames4>(i);
  for (; i < n; ++i) f.template operator()<float>(i);
}

// Zeroes a work buffer. Short ones (short pieces) in line: they are cleared several times per
// voice and call, where the library call and its size dispatch cost more than the stores; long
// ones by the library, whose stores are wider. The empty asm hides that the stores are zeros:
// the compiler would make the loop a memset again, expanded in line as `rep stos`, whose start
// costs more than a short buffer's stores (it was most of a 64-frame piece's clearing).
void clear(std::span<float> buf) {
  if (buf.size() > 128) {
    std::fill(buf.begin(), buf.end(), 0.0f);
    return;
  }
  float* p = buf.data();
  Frames4 zero{};
  __asm__("" : "+x"(zero));
  // Read after the asm, so the scalar tail also stores a value the compiler cannot know to be
  // zero.
  const float zero_one = zero[0];
  each_frame(buf.size(), [&]<class T>(std::size_t i) {
    if constexpr (std::is_same_v<T, float>) {
      p[i] = zero_one;
    } else {
      put(p, i, zero);
    }
  });
}

void scale_by(float* __restrict buf, const float* __restrict by, std::size_t n) {
  each_frame(n, [&]<class T>(std::size_t i) { put(buf, i, get<T>(buf, i) * get<T>(by, i)); });
}

void scale_const(float* __restrict buf, float constant, std::size_t n) {
  each_frame(n, [&]<class T>(std::size_t i) { put(buf, i, get<T>(buf, i) * constant); });
}

void add_folded(float* __restrict to, const float* __restrict from, std::size_t n) {
  // The factor is the square root of 2, the same weight that one_side gives a partial heard on one
  // side.
  each_frame(
      n, [&]<class T>(std::size_t i) { put(to, i, get<T>(to, i) + get<T>(from, i) * 1.4142135f); });
}

void add_into(float* __restrict to, const float* __restrict from, std::size_t n) {
  each_frame(n, [&]<class T>(std::size_t i) { put(to, i, get<T>(to, i) + get<T>(from, i)); });
}

// The strike residual: its direct share r straight into the direct buffers, the rest into the
// voice (both channels in stereo).
template <bool Stereo>
void add_residual(float* __restrict left, float* __restrict right, float* __restrict direct_left,
                  float* __restrict direct_right, const float* from_left, const float* from_right,
                  float r, float weight_a, float weight_b, std::size_t n) {
  // A share r sent straight to the direct buffers skips the body feed but not the direct level.
  // With r = 0.25 the direct buffer takes 0.25 of a sample times its weight here, the voice takes
  // 0.75, and the later mix adds that 0.75 times the same weight. The direct sum is the whole
  // sample, while the body feed sees 0.75 of it.
  each_frame(n, [&]<class T>(std::size_t i) {
    const T rl = get<T>(from_left, i);
    const T rs = get<T>(from_right, i);
    put(left, i, get<T>(left, i) + (1 - r) * rl);
    // In mono the caller passes a null right buffer, so the access has to vanish at compile time.
    if constexpr (Stereo) put(right, i, get<T>(right, i) + (1 - r) * rs);
    put(direct_left, i, get<T>(direct_left, i) + rl * r * weight_a);
    put(direct_right, i, get<T>(direct_right, i) + rs * r * weight_b);
  });
}

void mix_stereo(float* __restrict direct_left, float* __restrict direct_right,
                float* __restrict body, const float* __restrict left,
                const float* __restrict right, float weight_a, float weight_b, std::size_t n) {
  each_frame(n, [&]<class T>(std::size_t i) {
    const T l = get<T>(left, i);
    const T r = get<T>(right, i);
    put(direct_left, i, get<T>(direct_left, i) + l * weight_a);
    put(direct_right, i, get<T>(direct_right, i) + r * weight_b);
    // The body takes the mean of the channels, so two equal channels feed it as much as the same
    // signal does through mix_mono.
    put(body, i, get<T>(body, i) + (l + r) * 0.5f);
  });
}

void mix_mono(float* __restrict direct_left, float* __restrict direct_right,
              float* __restrict body, const float* __restrict voice, float weight_a,
              float weight_b, std::size_t n) {
  each_frame(n, [&]<class T>(std::size_t i) {
    const T x = get<T>(voice, i);
    put(direct_left, i, get<T>(direct_left, i) + x * weight_a);
    put(direct_right, i, get<T>(direct_right, i) + x * weight_b);
    put(body, i, get<T>(body, i) + x);
  });
}

}  // namespace

// ---- Noise --------------------------------------------------------------------------------------

namespace {
// Envelope samples whose decays are formed in one batch.
constexpr std::size_t kEnvelopeRun = 64;
}  // namespace

// Adds the noise for frames first onward, counted from the strike. The envelope is worked out from
// the frame number, but the random stream and the filter memory carry over from the previous call,
// so successive calls must continue where the last one ended: a gap or a repeat would pair the
// envelope with the wrong part of the stream.
void Noise::add(std::span<float> out, std::size_t frames, uint64_t first, double sample_rate) {
  // This also keeps length - first below from wrapping. A decay time of 0 gives a length of 0 in
  // start_voice, so the division by decay_s is not reached then.
  if (first >= length) return;
  const uint64_t count = std::min<uint64_t>(frames, length - first);
  Rng rng_stream = Rng::from_state(rng);
  // The envelope's decays a run at a time (the batch exp has the bits of exp one by one).
  std::array<double, kEnvelopeRun> decays;
  for (uint64_t from = 0; from < count; from += kEnvelopeRun) {
    const std::size_t run =
        static_cast<std::size_t>(std::min<uint64_t>(kEnvelopeRun, count - from));
    for (std::size_t j = 0; j < run; ++j) {
      decays[j] = -(static_cast<double>(first + from + j) / sample_rate) / decay_s;
    }
    pmath::exp(std::span<const double>(decays.data(), run), decays);
    for (std::size_t j = 0; j < run; ++j) {
      const uint64_t t = first + from + j;
      const double x = 2.0 * rng_stream.uniform() - 1.0;
      // The filter has no x1 term because its middle feed-forward coefficient is zero. The four
      // memories shift after y is formed, the older value of each pair first; the other order
      // would lose it.
      const double y = b0 * x + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1;
      x1 = x;
      y2 = y1;
      y1 = y;
      // The attack is a straight line from 0 at frame 0 to 1 at attack_frames: with 48 attack
      // frames, frame 24 stands at 0.5. start_voice keeps attack_frames at 1 or more, so the
      // division holds.
      const double env = decays[j] * std::min(static_cast<double>(t) / attack_frames, 1.0);
      out[from + j] += static_cast<float>(env * gain * y);
    }
  }
  // The advanced state goes back to the member so that the next block draws new numbers instead of
  // repeating these.
  rng = rng_stream.state();
}

// ---- Microphone weights -------------------------------------------------------------------------

namespace {

constexpr uint64_t kGolden = Rng::kGolden;

// Narrows the stereo spread of low partials. A smooth step runs from 0.35 of the setting at 110 Hz
// and below to all of it at 290 Hz and above; at 200 Hz x is 0.5, the step is 0.5 and the factor
// 0.675.
double spread_at(double spread, double freq) {
  const double x = std::clamp((freq - 110.0) / 180.0, 0.0, 1.0);
  return spread * (0.35 + 0.65 * (3.0 - 2.0 * x) * x * x);
}

// The random numbers that place one group of partials: u chooses a side for quiet groups, w sets
// the phase or its sign, and n sets the level ratio between the channels.
struct Draw {
  double u, w, n;
};

// Blends two random streams made from the same state, one of them also mixed with the character
// seed. Both are drawn whatever the character is, so changing it slides each value between two
// fixed ends: own 0.8 and shared 0.4 give 0.7 at a character of 0.25. The calls must stay in the
// order u, w, n, or a given seed yields other placements.
Draw draw(const MicSettings& s, uint64_t state) {
  const uint64_t own_state = state ^ kGolden;
  Rng own = Rng::from_state(own_state);
  Rng shared = Rng::from_state(s.character_seed * kGolden ^ own_state);
  const double c = s.character;
  Draw d;
  d.u = (1 - c) * own.uniform() + c * shared.uniform();
  d.w = (1 - c) * own.uniform() + c * shared.uniform();
  d.n = (1 - c) * own.normal() + c * shared.normal();
  return d;
}

// The square root of 2 keeps the squares of the weight summing to 2, as they do for the other
// weights worked out in mic_weights, so a partial keeps its total power wherever it is placed.
MicWeight one_side(double a) {
  return a < 0.5 ? MicWeight{std::numbers::sqrt2_v<float>, 0, 0}
                 : MicWeight{0, std::numbers::sqrt2_v<float>, 0};
}

}  // namespace

// Gives each partial a left weight and a right weight split into in-phase and quadrature parts.
// Without strand data the partials are placed one by one in list order; with it, partials close in
// frequency share one place, and some then scatter around it. The result depends on the settings,
// key and partials alone, so the same strike is placed alike each time. `key` counts from 0 at
// note 21, and `order` is working storage.
void mic_weights(const MicSettings& s, std::size_t key, std::span<const Partial> partials,
                 std::span<const uint8_t> strands, std::span<const uint8_t> kinds,
                 std::vector<MicWeight>& out, std::vector<uint32_t>& order) {
  const std::size_t n = partials.size();
  out.assign(n, MicWeight{});
  if (n == 0) return;
  double loudest = 0;
  for (const Partial& p : partials) {
    if (!std::isnan(p.amp)) loudest = std::max(loudest, p.amp);
  }
  // Quiet means below 3 percent of the loudest amplitude, about 30 dB down. If no amplitude is
  // above 0, the limit is 0 and no partial with an amplitude of 0 or more counts as quiet.
  const double quiet = 0.03 * loudest;
  // The least spread that spread_at's narrowing may leave. With a spread of 1 and stereo_low of
  // 0.6, a partial at 110 Hz gets 0.6 instead of 0.35, while one at 290 Hz keeps its 1.
  const double floor = s.stereo_low * s.spread;

  if (strands.empty()) {
    if (s.spread <= 0) return;
    uint64_t state = s.seed ^ (uint64_t{key} << 20) ^ 0x9e3779b928a89c15ULL;
    for (std::size_t i = 0; i < n; ++i) {
      Rng rng = Rng::from_state(state);
      const double u = rng.uniform();
      const double v = spread_at(s.spread, partials[i].freq);
      if (partials[i].amp < quiet && v > 0.9) {
        out[i] = one_side(u);
        // The state moves on by one step here and by five for a partial placed in both channels,
        // so each placement depends on how the partials before it were treated. Altering either
        // step moves the later partials of existing seeds.
        state += kGolden;
        continue;
      }
      const double spread = std::max(floor, v);
      // The level ratio of right to left is normally distributed in decibels, with a deviation of
      // 4 dB at full spread: a draw of 1 there gives 10^0.2, about 1.58.
      const double g = pmath::pow(10.0, rng.normal() * 4.0 * spread / 20.0);
      const double angle = (2.0 * u - 1.0) * spread * kPi;
      // Chosen so that k squared plus (g * k) squared is 2: the ratio moves power between the
      // channels without changing the sum.
      const double k = std::sqrt(2.0 / (g * g + 1.0));
      out[i] = {static_cast<float>(k), static_cast<float>(g * k * pmath::cos(angle)),
                static_cast<float>(g * k * pmath::sin(angle))};
      state += 5 * kGolden;
    }
    return;
  }

  // From here partials are reached through `order`, by rising frequency, while results are still
  // written at their own index so that `out` matches the partials given.
  synth::stable_order(partials.size(), order,
               [&](uint32_t a, uint32_t b) { return partials[a].freq < partials[b].freq; });
  const uint64_t t = s.seed ^ 0x57e2e000ULL;
  uint64_t group = 0;
  for (std::size_t first = 0; first < n;) {
    const double v = partials[order[first]].freq;
    // A group reaches up to 1.008 times its first frequency, and not from neighbour to neighbour:
    // of 100, 100.7 and 101 Hz the first two share a group and the third starts another, since 101
    // is above 100.8.
    std::size_t end = first + 1;
    while (end < n && partials[order[end]].freq <= 1.008 * v) ++end;
    ++group;

    double a, w, y;
    if (s.even_keys) {
      // With even keys the placement depends on frequency and not on the key, so partials of
      // different keys at the same frequency get the same draws. Bands are a quarter octave wide
      // from 20 Hz. At 440 Hz, 4 * beta is 17.84, so the band is 17, lambda 0.84 and the smoothed
      // position d about 0.93, close to the upper draw.
      const double beta = pmath::log2(std::max(v, 20.0) / 20.0);
      const double c = std::floor(4.0 * beta);
      const double lambda = 4.0 * beta - c;
      const double d = (3.0 - 2.0 * lambda) * lambda * lambda;
      const uint64_t band = saturate_cast<uint64_t>(c);
      const Draw d1 = draw(s, t ^ ((band + 1) << 36));
      // The upper draw of one band is the lower draw of the next, so the blended values run on
      // without a jump where a band ends.
      const Draw d2 = draw(s, t ^ ((band + 2) << 36));
      // The side is taken from the nearer band rather than blended, because one_side merely asks
      // which half u falls in.
      a = d < 0.5 ? d1.u : d2.u;
      const double f = std::min(d, 1.0 - d);
      const double h = std::max(d, 1.0 - d);
      double g = d1.w + (d2.w - d1.w) * d;
      if (f >= 1e-9) {
        // A blend of two uniform numbers crowds towards the middle. This is the cumulative
        // distribution of that blend, which spreads it evenly over 0 to 1 again: halfway between
        // bands f and h are both 0.5, and g = 0.25 becomes 0.0625 / 0.5 = 0.125. When f is almost
        // 0 the blend is practically a single draw, and the test above avoids dividing by it.
        g = g < f ? g * g / (2 * f * h) : g <= h ? (g - f / 2) / h : 1 - (1 - g) * (1 - g) / (2 * f * h);
      }
      w = std::clamp(g, 0.0, 1.0);
      // Blending two independent unit normals leaves a variance of f * f + h * h; dividing by its
      // root restores it to 1. Halfway between bands the divisor is 0.707.
      y = (d1.n + (d2.n - d1.n) * d) / std::sqrt(f * f + h * h);
    } else {
      // Here the key and the group's rank enter the state, so equal frequencies on different keys
      // are placed independently. A partial added low in the list can renumber the groups above it
      // and so change their draws.
      const Draw d = draw(s, t ^ (uint64_t{key} << 20) ^ (group << 32));
      a = d.u;
      w = d.w;
      y = d.n;
    }

    // Equal level and phase in both channels, kept when the spread is 0 or less.
    double gl = 1, gp = 1, gq = 0;
    if (s.spread > 0) {
      double largest = 0;
      for (std::size_t j = first; j < end; ++j) largest = std::max(largest, partials[order[j]].amp);
      const double e = spread_at(s.spread, v);
      // A group is quiet when its largest partial is, so one loud member keeps the group in both
      // channels.
      if (largest < quiet && e > 0.9) {
        const MicWeight m = one_side(a);
        gl = m.left;
        gp = m.in_phase;
        gq = 0;
      } else {
        const double spread = std::max(e, floor);
        const double g = pmath::pow(10.0, y * 4.0 * spread / 20.0);
        const double k2 = g * g + 1.0;
        const double theta = spread * kPi;
        double phi;
        if (s.even_keys) {
          const double hh = pmath::pow(4.0 * spread * pmath::log(10.0) / 20.0, 2);
          // The polynomial approximates the average of 2g / (g * g + 1) for a level ratio g spread
          // as above, hh being the variance of its natural logarithm. Multiplied by sin(theta) /
          // theta, the average cosine of a phase even over plus or minus theta, it is the mean
          // product of left and in-phase weight that the other branch gives. A spread of 0.5
          // yields 0.975 * 0.637, about 0.62.
          double rho = 1 - 0.5 * hh + 0.625 * hh * hh - 1.27 * hh * hh * hh;
          // At a theta of 0 the quotient would be 0 / 0; its limit is 1, so rho stays as it is.
          if (theta > 1e-9) rho *= pmath::sin(theta) / theta;
          // Solves for the phase at which left times in-phase weight equals rho. With rho = 0.5
          // and g = 1, r is 0.5, the phase 60 degrees and the product 1 * 0.5. A lopsided g can
          // ask for a cosine above 1, as g = 4 does with 1.0625; the clamp then settles for a
          // phase of 0.
          const double r = std::clamp(rho * k2 / (2 * g), -1.0, 1.0);
          phi = pmath::acos(r);
          // The cosine fixes the size of the phase, and the draw w supplies its sign.
          if (w < 0.5) phi = -phi;
        } else {
          phi = (2 * w - 1) * theta;
        }
        gl = std::sqrt(2.0 / k2);
        gp = g * gl * pmath::cos(phi);
        gq = g * gl * pmath::sin(phi);
      }
    }
    const MicWeight group_weight{static_cast<float>(gl), static_cast<float>(gp),
                                 static_cast<float>(gq)};

    // Cases where the group's place is final. Without a left part the ratios m and q would divide
    // by zero, without a right part there is no phase to move, and with no spread or no `apart`
    // there is nothing to scatter by.
    const bool one_place = s.apart <= 0 || (group_weight.in_phase == 0 && group_weight.quadrature == 0) ||
                           s.spread <= 0 || group_weight.left == 0;
    for (std::size_t j = first; j < end; ++j) {
      const std::size_t i = order[j];
      // Partials of kind 0 or 1, and those past the end of the kind list, stay at the group's
      // place.
      if (one_place || i >= kinds.size() || kinds[i] < 2) {
        out[i] = group_weight;
        continue;
      }
      const double fa = spread_at(s.spread, v) * s.apart;
      const double rounded = std::round(60.0 * pmath::log(v));
      // A stand-by for partials without a strand: frequency bands about 1.7 percent wide, offset
      // by 64. At 440 Hz 60 * ln(440) rounds to 365, giving 429; frequencies low enough to round
      // below 0 share 64.
      const uint64_t band = rounded < 0 ? 64 : static_cast<uint32_t>(saturate_cast<int64_t>(rounded) + 64);
      // Right over left, which takes the common power factor out again so that the scattered place
      // can be normalised afresh.
      const double m = group_weight.in_phase / group_weight.left;
      const double q = group_weight.quadrature / group_weight.left;
      const uint64_t sigma = i < strands.size() && strands[i] != kNoStrand ? strands[i] : band;
      // The state holds key, strand and kind but no partial index, so partials of one strand and
      // kind draw the same offset and move together across groups.
      const uint64_t state = ((uint64_t{key} + 1) << 20) ^ (sigma << 32) ^
                             (s.seed ^ 0x9e3779b9d6ed7c15ULL) ^ (uint64_t{kinds[i]} << 48);
      Rng rng = Rng::from_state(state);
      // Limits the level offset to two deviations, at most 8 * fa dB either way.
      const double u = std::clamp(rng.normal(), -2.0, 2.0);
      const double vv = pmath::pow(10.0, u * 4.0 * fa / 20.0) * std::sqrt(m * m + q * q);
      // The phase moves by up to 0.64 * pi * fa to either side of the group's own: at fa = 0.5
      // that is about 58 degrees.
      const double phi = pmath::atan2(q, m) + (2.0 * rng.uniform() - 1.0) * 0.32 * 2.0 * kPi * fa;
      const double k = std::sqrt(2.0 / (vv * vv + 1.0));
      out[i] = {static_cast<float>(k), static_cast<float>(vv * k * pmath::cos(phi)),
                static_cast<float>(vv * k * pmath::sin(phi))};
    }
    first = end;
  }
}

std::vector<MicWeight> mic_weights(const MicSettings& settings, std::size_t key,
                                   std::span<const Partial> partials,
                                   std::span<const uint8_t> strands,
                                   std::span<const uint8_t> kinds) {
  std::vector<MicWeight> out;
  std::vector<uint32_t> order;
  mic_weights(settings, key, partials, strands, kinds, out, order);
  return out;
}

// ---- Body feed shares and early level ------------------------------------------------------------

void feed_shares(const BodyResponse* body, std::span<const Partial> partials,
                 std::span<const MicWeight> weights, bool even_keys, float body_gain,
                 std::vector<float>& out) {
  const std::size_t n = std::min(partials.size(), weights.size());
  // A share of 1 is the neutral value: start_voice turns it into a direct part of 0. It also
  // covers partials beyond the weights, so the result is as long as the partial list on each path.
  out.assign(partials.size(), 1.0f);
  if (!even_keys || body == nullptr) return;
  for (std::size_t i = 0; i < n; ++i) {
    const MicWeight& w = weights[i];
    out[i] = body->feed_share(partials[i].freq, w.left, w.in_phase, w.quadrature, body_gain);
  }
}

// The level in decibels of a strike's partials as heard through the body response. `records` and
// `scratch` are working storage that a caller may pass again.
double early_level(const BodyResponse& body, std::span<const Partial> partials,
                   std::span<const MicWeight> weights, std::span<const float> shares,
                   std::vector<BodyPartial>& records, BodyResponse::Scratch& scratch) {
  const std::size_t n = std::min({partials.size(), weights.size(), shares.size()});
  records.clear();
  for (std::size_t i = 0; i < n; ++i) {
    const Partial& p = partials[i];
    BodyPartial r;
    r.re = p.amp * pmath::cos(p.phase);
    r.im = p.amp * pmath::sin(p.phase);
    r.freq_hz = p.freq;
    r.decay = p.decay;
    r.right_in = weights[i].in_phase;
    r.right_quad = weights[i].quadrature;
    r.left = weights[i].left;
    r.share = shares[i];
    records.push_back(r);
  }
  const double energy = body.early_energy(records, 0.5, scratch);
  // The lower bound turns silence into -300 dB rather than the logarithm of 0.
  return 10.0 * pmath::log10(std::max(energy, 1e-30));
}

// Compares the strike's energy without and with the body response and returns the amplitude factor
// that evens them out: a dry energy of 4 against a wet one of 1 gives 2.
double body_balance(const BodyResponse& body, std::span<const Partial> partials,
                    std::span<const MicWeight> weights) {
  const std::size_t n = std::min(partials.size(), weights.size());
  const std::span<const std::complex<float>> a = body.left();
  const std::span<const std::complex<float>> b = body.right();
  const std::span<const float> smooth = body.body_energy();
  const std::size_t bins = std::min({a.size(), b.size(), smooth.size()});
  const double bin_hz = body.bin_hz();
  double dry = 0, wet = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Partial& p = partials[i];
    const double place = p.freq / bin_hz;
    // Written as a negation so that a NaN frequency is skipped as well as a negative one.
    if (!(place >= 0)) continue;
    const double floor = std::floor(place);
    // Interpolation reads bins j and j + 1, so both must exist. With 1000 bins a place of 998.5
    // passes and 999.2 is left out. Testing before the cast keeps a huge place from overflowing
    // the index.
    if (!(floor + 1 < static_cast<double>(bins))) continue;
    const std::size_t j = static_cast<std::size_t>(floor);
    const double lambda = place - floor;
    const auto lerp = [&](std::complex<float> x, std::complex<float> y) {
      return Complex(x.real(), x.imag()) +
             (Complex(y.real(), y.imag()) - Complex(x.real(), x.imag())) * lambda;
    };
    const double g = smooth[j] + (double(smooth[j + 1]) - smooth[j]) * lambda;
    const Complex ra = lerp(a[j], a[j + 1]);
    const Complex rb = lerp(b[j], b[j + 1]);
    const double left = weights[i].left, in_phase = weights[i].in_phase;
    const double quad = weights[i].quadrature;
    // The squared amplitude times the integral of e^(-decay * t) for t from 0 to 1, so fast-dying
    // partials weigh less: at a decay of 2 the factor is 0.432.
    const double h = p.amp * p.amp * (1.0 - pmath::exp(-p.decay)) / std::max(p.decay, 1e-9);
    const Complex s = Complex(quad, left + in_phase) / 4.0;
    dry += h * (g * std::norm(s) + (left * left + in_phase * in_phase + quad * quad) / 2.0);
    wet += h / 2.0 *
           (std::norm(std::conj(rb) * s + Complex(quad, in_phase)) +
            std::norm(std::conj(ra) * s + Complex(0.0, left)));
  }
  // If no partial counted, or a sum came out as NaN, the comparison fails and the level is left
  // alone.
  return dry > 0 && wet > 0 ? std::sqrt(dry / wet) : 1.0;
}

// ---- Note preparation -----------------------------------------------------------------------------

namespace {

// The partials of a spec that become oscillators, with their strand and kind bytes.
struct NoteLists {
  std::span<const Partial> partials;
  std::span<const uint8_t> strands;
  std::span<const uint8_t> kinds;
};

// Returns views into the spec, which must outlive them and stay unchanged. Strand and kind lists
// are cut to the partial count but may be shorter, so readers check the index before using them.
NoteLists lists_of(const NoteSpec& spec, std::size_t max_oscs) {
  const std::size_t count = std::min(spec.partials.size(), max_oscs);
  return {std::span<const Partial>(spec.partials.data(), count),
          std::span<const uint8_t>(spec.strands.data(), std::min(spec.strands.size(), count)),
          std::span<const uint8_t>(spec.voices.data(), std::min(spec.voices.size(), count))};
}

}  // namespace

// Works out what a strike needs before it becomes a voice, from the context and the arguments
// alone and without the engine's voices. `out` is reused from strike to strike, so each result in
// it must be set or reset here. The key must be 21 or more, which apply checks, or the index k
// would wrap.
void prepare_note(const NoteContext& c, uint8_t key, uint8_t velocity, bool soft,
                  uint64_t number, PreparedNote& out) {
  const uint64_t seed = note_seed(c.seed, number);
  const std::size_t k = key - 21u;
  // The residual's buffers from the strike this storage held, and those handed back with it,
  // carry the new strike's residual; the rest are freed here, off the block path.
  AttackResidual reuse;
  if (out.spec.residual) reuse = std::move(*out.spec.residual);
  for (std::vector<float>& buffer : out.spent) {
    // The first buffers that hold storage fill whichever of the two places the old strike left
    // empty. A swap leaves the list entry without storage, so the release further down then has
    // nothing to free.
    if (reuse.first.capacity() == 0) {
      reuse.first.swap(buffer);
    } else if (!reuse.second || reuse.second->capacity() == 0) {
      reuse.second.emplace().swap(buffer);
    }
    // Swapping with a temporary frees the memory, where clear() would keep it. The emptied entries
    // are the places hand_back_residuals can fill again.
    std::vector<float>().swap(buffer);
  }
  out.spec = c.model->note(key, velocity, soft, c.quality, seed, std::move(reuse));
  const NoteLists lists = lists_of(out.spec, c.max_oscs);
  out.count = lists.partials.size();
  std::vector<uint32_t> order;
  // Passing no strands switches mic_weights to placing partials one by one, which is how
  // key_phases turns the grouping off.
  mic_weights(c.mic, k, lists.partials, c.key_phases ? lists.strands : std::span<const uint8_t>{},
              lists.kinds, out.weights, order);
  const BodyResponse* body = c.body_response.get();
  feed_shares(body, lists.partials, out.weights, c.body_even_keys, c.body_gain, out.shares);

  out.level_gain = 1.0;
  if (body != nullptr && c.level_law) {
    std::vector<BodyPartial> records;
    BodyResponse::Scratch scratch;
    double e;
    if (soft) {
      // Measured on the same strike without the soft pedal, so the pedal's own softening stays.
      const NoteSpec hard = c.model->note_without_residual(key, velocity, false, c.quality, seed);
      const NoteLists h = lists_of(hard, c.max_oscs);
      std::vector<MicWeight> weights;
      std::vector<float> shares;
      mic_weights(c.mic, k, h.partials, c.key_phases ? h.strands : std::span<const uint8_t>{},
                  h.kinds, weights, order);
      feed_shares(body, h.partials, weights, c.body_even_keys, c.body_gain, shares);
      e = early_level(*body, h.partials, weights, shares, records, scratch);
    } else {
      e = early_level(*body, lists.partials, out.weights, out.shares, records, scratch);
    }
    static constexpr std::array<double, 5> kPoints = {20, 45, 70, 95, 120};
    const std::size_t band = velocity >= 95 ? 3 : velocity >= 70 ? 2 : velocity >= 45 ? 1 : 0;
    // Places the velocity between two of the measured points. Velocity 80 lies in band 2, 10 / 25
    // = 0.4 of the way from 70 to 95. Velocities outside 20 to 120 extend the nearest segment by
    // at most half its length: 127 gives 1.28, while 1 would give -0.76 and is held at -0.5.
    const double t = std::clamp((velocity - kPoints[band]) / (kPoints[band + 1] - kPoints[band]),
                                -0.5, 1.5);
    const auto& levels = (*c.level_law)[k];
    const double target = levels[band] + (levels[band + 1] - levels[band]) * t;
    // The gap to the target level becomes a gain held within about 8 dB either way.
    const double g = std::clamp(pmath::pow(10.0, (target - e) / 20.0), 0.4, 2.5);
    // As an exponent, regulation scales the correction in decibels: 0 gives a gain of 1, 1 the
    // full correction, and 0.5 turns a gain of 2 into 1.41.
    out.level_gain = pmath::pow(g, c.regulation);
  } else if (body != nullptr) {
    const double r = body_balance(*body, lists.partials, out.weights);
    out.level_gain = pmath::pow(std::clamp(r, 0.4, 2.5), c.regulation);
  }

  // Strand coupling: the links follow from the note's own seed.
  const Strands& strands = c.model->strands();
  const double f0 = c.model->fundamental(k);
  // Drawn from a stream of its own, so using it does not shift other random numbers made from the
  // same seed.
  const double chance = Rng::from_state(seed ^ 0x9e3779b9281bbff5ULL).uniform();
  out.links = strands.links(k, f0, chance);
  out.onsets = strands.swell(k, f0);
  out.interaction = !out.links.empty() ||
                    std::any_of(out.onsets.begin(), out.onsets.end(),
                                [](const Swell& s) { return s.depth != 0; });

  // A plain voice groups all its partials in `plan`; a strand voice its unattached ones there and
  // its strand partials in `strand_plan`.
  const std::size_t stranded = static_cast<std::size_t>(std::count_if(
      lists.strands.begin(), lists.strands.end(), [](uint8_t s) { return s != kNoStrand; }));
  if (c.groups.load(std::memory_order_relaxed)) {
    const bool strand_voice = c.moves || out.interaction;
    // With 60 partials of which 45 lie on strands, a strand voice reserves 15 here and 45 in
    // strand_plan. start_voice moves this storage into the voice. The strand list is no longer
    // than the partial count, so the subtraction cannot wrap.
    out.plan.reserve(strand_voice ? out.count - stranded : out.count);
    out.strand_plan.reserve(strand_voice ? stranded : 0);
  }

  // What the strike sets ringing among the other strings, at the velocity's gain.
  out.excited = {};
  out.washed = {};
  out.drives.clear();
  if (c.strings) {
    const double gain = c.has_velocity_gains ? c.velocity_gains[std::min<uint8_t>(velocity, 127)]
                                             : 1.0;
    // The whole partial list drives the strings, including partials beyond the oscillator limit
    // that the voice itself leaves out.
    const std::vector<Partial>& partials = out.spec.partials;
    if (!c.resonance_model) {
      std::vector<FreqAmp> pairs;
      pairs.reserve(partials.size());
      for (const Partial& p : partials) pairs.push_back({p.freq, p.amp * gain});
      out.excited = c.strings->excite(k, pairs, c.resonance, c.string_ring);
      if (c.resonance_wash > 0) {
        const double w = 0.05 * c.resonance_wash;
        out.washed = c.strings->wash(k, pairs, c.resonance * w, c.string_ring * w, seed);
      }
    } else {
      // A copy is scaled because start_voice applies the velocity gain itself; scaling the spec
      // would count it twice.
      std::vector<Partial> driving(partials);
      for (Partial& p : driving) p.amp *= gain;
      out.drives = sympathetic::drives(driving);
    }
  }
}

// ---- Note application ---------------------------------------------------------------------------

void SynthEngine::apply(std::size_t at, uint64_t packed) {
  // Read before the event reaches the dampers, so the strike uses the pedal state that stood
  // before it.
  const bool soft = dampers_.soft;
  // The dampers see each event, including those that the tests below turn away.
  dampers_.apply(packed);
  const PackedEvent e = decode(packed);
  if (e.kind != EventKind::Kind::NoteOn) return;
  const uint8_t key = e.key();
  // Keys 21 to 108 map to 0 to 87. Outside that range the subtraction or the per-key tables would
  // go wrong.
  if (key < 21 || key > 108) return;
  const std::size_t k = key - 21u;
  const uint8_t velocity = e.velocity();
  const uint64_t number = notes_;
  const uint64_t seed = note_seed(seed_, number);

  const bool measure = measure_;
  Clock::time_point t0;
  if (measure) t0 = Clock::now();
  const bool prepared = take_prepared(key, velocity, soft, number);
  if (prepared) ++served_;
  if (measure) parts_.note_wait_ns += ns_since(t0);
  // The count rises for each accepted strike, whether or not it was prepared in time, so a
  // strike's number and the seed made from it depend on its place in the sequence and not on
  // timing.
  ++notes_;
  if (!prepared) {
    if (measure) t0 = Clock::now();
    // No finished note was at hand, so the same work is done here, on the rendering path, with the
    // same number.
    prepare_note(*context_, key, velocity, soft, number, taken_);
    if (measure) parts_.note_here_ns += ns_since(t0);
    ++parts_.not_ready;
  }

  std::optional<float> velocity_gain;
  if (context_->has_velocity_gains) {
    velocity_gain = context_->velocity_gains[std::min<uint8_t>(velocity, 127)];
  }

  if (restrike_ < 1.0f) {
    for (uint16_t slot : order_) {
      Voice& v = slots_[slot];
      // Older voices of the key are lowered before the new one joins the order, so it is not
      // lowered itself. The factor builds up: at 0.5, the first of three strikes is heading for a
      // quarter of its level.
      if (v.key == k) v.level_target *= restrike_;
    }
  }

  if (bank_) {
    if (measure) t0 = Clock::now();
    // Called while the prepared note is whole; start_voice then swaps its plans, links and
    // residual out of it.
    strings_at_note_on(taken_, k);
    if (measure) parts_.note_ring_ns += ns_since(t0);
  }

  start_voice(at, k, velocity, taken_, velocity_gain, seed);
}

// Finds a slot for a new voice. Stolen voices do not count towards the limit, since they go on
// fading in their slots. The slot returned is in neither list until start_voice adds it to the
// order.
std::size_t SynthEngine::free_slot() {
  std::size_t sounding = 0;
  for (uint16_t slot : order_) sounding += slots_[slot].stolen ? 0 : 1;
  if (sounding >= synth::kMaxVoices) {
    // Steal the quietest voice whose key is up (the quietest of all when every key is held) and
    // let it fade in a spare slot.
    Voice* victim = nullptr;
    bool victim_released = false;
    for (uint16_t slot : order_) {
      Voice& v = slots_[slot];
      if (v.stolen) continue;
      const bool released = dampers_.released(v.key);
      // A voice whose key is up is taken before a held one even if it is louder; between two in
      // the same state the quieter goes, and a tie keeps the one found first.
      if (victim == nullptr || (released && !victim_released) ||
          (released == victim_released && v.loudness < victim->loudness)) {
        victim = &v;
        victim_released = released;
      }
    }
    victim->stolen = true;
    // Marking it as fading keeps render_voice from starting its end-of-life fade on top of this
    // one.
    victim->fading = true;
    victim->level_target = 0;
    victim->level_coef = quick_fade_;
    ++stolen_voices_;
  }
  if (free_.empty()) {
    // Every spare slot holds a fading voice: end the quietest of them now.
    std::size_t quietest = 0;
    for (std::size_t i = 1; i < order_.size(); ++i) {
      const Voice& a = slots_[order_[i]];
      const Voice& b = slots_[order_[quietest]];
      // A stolen voice displaces one that is not, and between two stolen ones the lower level
      // wins.
      if (a.stolen && (!b.stolen || a.level < b.level)) quietest = i;
    }
    retire(quietest);
  }
  const std::size_t slot = free_.back();
  free_.pop_back();
  return slot;
}

// Takes a voice out of the order but leaves its buffers in the slot for start_voice or
// hand_back_residuals to reuse. Later voices move down one place, so a loop that retires must run
// from the back.
void SynthEngine::retire(std::size_t index) {
  free_.push_back(order_[index]);
  order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(index));
}

// Turns a prepared note into a sounding voice. Storage is exchanged rather than allocated: the
// voice takes the note's buffers, and the slot's old ones return in the note.
void SynthEngine::start_voice(std::size_t at, std::size_t k, uint8_t velocity, PreparedNote& note,
                              std::optional<float> velocity_gain, uint64_t note_seed) {
  NoteSpec& spec = note.spec;
  const std::size_t slot = free_slot();
  Voice& v = slots_[slot];
  {
    // A fresh voice that keeps its slot's reserved storage; the old links go back with the note.
    std::vector<Osc> oscs = std::move(v.oscs);
    // The groups take the note's storage; the slot's goes back with the note.
    OscPlan plan = std::move(note.plan);
    OscPlan strand_plan = std::move(note.strand_plan);
    note.plan = std::move(v.plan);
    note.strand_plan = std::move(v.strand_plan);
    std::vector<float> residual_left = std::move(v.residual_left);
    std::vector<float> residual_right = std::move(v.residual_right);
    std::vector<Link> links;
    if (v.interaction) links.swap(v.interaction->links);
    // Resetting the voice would free what it owns, which is why the buffers were moved out first.
    v = Voice{};
    v.oscs = std::move(oscs);
    // Drops the former voice's oscillators but keeps their capacity.
    v.oscs.clear();
    v.plan = std::move(plan);
    v.plan.reset();
    v.strand_plan = std::move(strand_plan);
    v.strand_plan.reset();
    v.residual_left = std::move(residual_left);
    v.residual_right = std::move(residual_right);
    if (note.interaction) {
      v.interaction.emplace();
      v.interaction->links.swap(note.links);
      v.interaction->onsets = note.onsets;
    }
    note.links.swap(links);
  }
  v.key = k;
  v.start = at;
  // Not yet heard, so not yet measured: until its first segment the voice counts as the loudest,
  // or a chord's second note would steal its first as the quietest.
  v.loudness = std::numeric_limits<float>::max();
  v.level_coef = smooth_8ms_;
  v.stereo = mic_.spread > 0;
  v.strand_norms.fill(1.0);

  const std::size_t count = std::min({note.count, note.weights.size(), note.shares.size()});
  const double gain = velocity_gain.value_or(1.0f);
  for (std::size_t i = 0; i < count; ++i) {
    const Partial& p = spec.partials[i];
    const double omega = 2.0 * kPi * p.freq / sr_;
    const Complex rotation(pmath::cos(omega), pmath::sin(omega));
    Osc o;
    o.phasor = Complex(p.amp * pmath::cos(p.phase), p.amp * pmath::sin(p.phase));
    // One multiplication by `step` advances a partial by a frame, turning its phase and shrinking
    // it by its decay. `damped_step` adds the damper's extra decay, and log_ratio is the logarithm
    // between the two: step times e^log_ratio is damped_step.
    o.step = pmath::exp(-p.decay / sr_) * rotation;
    o.damped_step = pmath::exp(-(p.decay + p.damped) / sr_) * rotation;
    o.log_ratio = -p.damped / sr_;
    o.right = {note.weights[i].in_phase, note.weights[i].quadrature};
    o.left = note.weights[i].left;
    o.direct = 1.0f - note.shares[i];
    o.strand = i < spec.strands.size() ? spec.strands[i] : kNoStrand;
    v.oscs.push_back(o);
    // As long as each partial's share is 1, the voice needs no feed buffer of its own, and
    // rendering skips clearing, scaling and mixing one.
    v.own_feed = v.own_feed || o.direct != 0.0f;
  }

  if (note.level_gain != 1.0) {
    for (Osc& o : v.oscs) o.phasor *= note.level_gain;
  }
  if (velocity_gain) {
    for (Osc& o : v.oscs) o.phasor *= gain;
  }
  double strike_power = 0;
  for (const Osc& o : v.oscs) strike_power += std::norm(o.phasor);
  // Taken after both gains are in the phasors, so the floor below which partials may be pruned
  // follows the strike as it sounds.
  v.floor_power = strike_power * synth::kPartialFloor;

  setup_strands(v, velocity, note, note_seed);

  if (spec.noise) {
    const ContactNoise& cn = *spec.noise;
    // A centre at or above the Nyquist frequency would make the band-pass unstable (a negative
    // alpha puts its poles outside the unit circle): keep it below.
    const double w = 2.0 * kPi * std::min(cn.band, 0.45 * sr_) / sr_;
    // A band-pass with a quality of 0.9, as 1.8 is twice that. The coefficients below are divided
    // by 1 + alpha so that Noise::add needs no scaling of its own.
    const double alpha = pmath::sin(w) / 1.8;
    Noise noise;
    noise.b0 = alpha / (1 + alpha);
    noise.b2 = -alpha / (1 + alpha);
    noise.a1 = -2.0 * pmath::cos(w) / (1 + alpha);
    noise.a2 = (1 - alpha) / (1 + alpha);
    noise.rng = note_seed ^ 0x9e3779b9d830bccbULL;
    noise.gain = cn.level * gain;
    noise.decay_s = cn.time;
    noise.attack_frames = std::max(std::max(0.6 * spec.rise + 0.7 * spec.onset, 0.0004) * sr_, 1.0);
    // After 8 decay times the envelope is down to e^-8, about 0.0003, and the noise is cut there.
    noise.length = frames_of(8.0 * cn.time, sr_);
    v.noise = noise;
  }

  v.pedal_open = 1.0f - static_cast<float>(synth::pedal_damping(dampers_.sustain_value));

  v.attack_len = frames_of(spec.rise, sr_);
  // After 7 time constants the rise stands at 1 - e^-7, about 0.999, and counts as finished. An
  // onset of 0 gives a length of 0, so the zero rise_tau is not divided by.
  v.rise_len = spec.onset > 0 ? frames_of(7.0 * spec.onset, sr_) : 0;
  v.rise_tau = spec.onset * sr_;
  v.pulse_amp = spec.knock_level * gain;
  // Two frames is the shortest half sine that makes a sound: its samples are 0 and 1, whereas one
  // frame would hold just the 0.
  v.pulse_len = std::max<uint64_t>(rounded_frames(spec.knock_time, sr_), 2);
  // The knock lasts while the hammer is on the string and fades with the impact's time.
  v.knock_len = std::max<uint64_t>(rounded_frames(spec.contact, sr_), 1);
  v.knock_tau = std::max(spec.impact_time * sr_, 1.0);
  v.knock_amount = static_cast<float>(spec.impact_level);
  v.damp_strength = static_cast<float>(std::clamp(spec.damper, 0.0, 1.0));
  // An equal-power pan: the squares of the two weights sum to 2. A pan of 0 gives 1 and 1, and 0.5
  // gives 0 and 1.41.
  const double angle = (spec.pan + 0.5) * kPi / 2.0;
  v.weight_a = static_cast<float>(std::numbers::sqrt2 * pmath::cos(angle));
  v.weight_b = static_cast<float>(std::numbers::sqrt2 * pmath::sin(angle));

  // The residual's samples move into the voice; the slot's old buffers leave with the NoteSpec.
  v.residual_left.clear();
  v.residual_right.clear();
  if (spec.residual) {
    v.residual_left.swap(spec.residual->first);
    if (spec.residual->second) v.residual_right.swap(*spec.residual->second);
    if (velocity_gain) {
      // The residual takes the velocity gain but not the note's level_gain, which applies to the
      // partials alone.
      for (float& x : v.residual_left) x *= *velocity_gain;
      for (float& x : v.residual_right) x *= *velocity_gain;
    }
  }
  v.max_life = frames_of(synth::kMaxLifeS, sr_);

  order_.push_back(static_cast<uint16_t>(slot));
  // Must come after the swap above, which leaves the slot's old buffers in the note. The new
  // voice's own residual is kept because its age is still below the list's length.
  hand_back_residuals(note);
}

std::size_t SynthEngine::residual_bytes() const {
  std::size_t floats = 0;
  for (const Voice& v : slots_) floats += v.residual_left.capacity() + v.residual_right.capacity();
  // Counts capacity rather than samples in use, so memory kept by free slots is included.
  return floats * sizeof(float);
}

void SynthEngine::hand_back_residuals(PreparedNote& note) {
  // A note start hands back up to four buffers: more than the one strike each start adds, so the
  // buffers held never pile up beyond those of the residuals still sounding.
  std::size_t to = 0;
  const auto give = [&](std::vector<float>& buffer) {
    if (buffer.capacity() == 0) return;
    while (to < note.spent.size() && note.spent[to].capacity() != 0) ++to;
    if (to < note.spent.size()) note.spent[to].swap(buffer);
  };
  const auto full = [&] { return to >= note.spent.size(); };
  // A free slot's buffers belong to no voice; a sounding voice reads its residual only while its
  // age is below the left list's length, and the right list only in stereo when it is not empty.
  for (uint16_t slot : free_) {
    // The number of places in `spent` bounds what is handed back; buffers that find no place stay
    // in their slots for a later start.
    if (full()) return;
    give(slots_[slot].residual_left);
    give(slots_[slot].residual_right);
  }
  for (uint16_t slot : order_) {
    if (full()) return;
    Voice& v = slots_[slot];
    const bool over = v.age >= v.residual_left.size();
    if (over || !v.stereo || v.residual_right.empty()) give(v.residual_right);
    if (over) give(v.residual_left);
  }
}

// ---- Voice rendering ----------------------------------------------------------------------------

void SynthEngine::render_segment(std::size_t from, std::size_t to) {
  landings_.clear();
  ramps_.clear();

  // Dampers act, and the voices whose damper gain moves get a per-sample ramp.
  for (uint16_t slot : order_) {
    Voice& v = slots_[slot];
    const std::size_t p = std::max<std::size_t>(from, v.start);
    if (p >= to) continue;
    const std::size_t n = to - p;
    const double d = dampers_.target(v.key);
    // Damping can rise but not fall: a lifted damper does not give back the level already lost.
    // The drop depends on the total rise alone, since going from 0 to 0.5 and then to 1 multiplies
    // two half powers into the whole.
    if (d > v.damp) {
      const float df = static_cast<float>(d);
      v.gain_target *= pmath::pow(damper_drop_, (df - v.damp) * v.damp_strength);
      v.damp = df;
    }
    if (v.gain_target != v.gain) {
      // Keeps the gain at the start of the ramp, because v.gain is moved to the ramp's end before
      // the voice is rendered. The ramp is stored as an offset, as the resize may move the data.
      landings_.push_back({slot, n, ramps_.size(), v.gain});
      ramps_.resize(ramps_.size() + n, 0.0f);
    }
  }
  for (std::size_t i = 0; i < landings_.size();) {
    const std::size_t frames = landings_[i].frames;
    std::size_t lanes = 1;
    // Up to eight neighbouring ramps of equal length are computed together, which works because
    // they lie end to end in ramps_. Ten voices of 64 frames run as 8 and 2; one that starts
    // inside the segment has another length and breaks the run.
    while (lanes < 8 && i + lanes < landings_.size() && landings_[i + lanes].frames == frames) {
      ++lanes;
    }
    std::array<float, 8> gains{};
    std::array<float, 8> targets{};
    for (std::size_t j = 0; j < lanes; ++j) {
      const Voice& v = slots_[landings_[i + j].slot];
      gains[j] = v.gain;
      targets[j] = v.gain_target;
    }
    land_gains(gains, targets, smooth_70ms_,
               std::span<float>(ramps_.data() + landings_[i].offset, lanes * frames), frames);
    for (std::size_t j = 0; j < lanes; ++j) slots_[landings_[i + j].slot].gain = gains[j];
    i += lanes;
  }
  for (const Landing& l : landings_) {
    Voice& v = slots_[l.slot];
    // Snapping to the target lets the next segment see equal gains and skip the ramp.
    if (landed(v.gain, v.gain_target, smooth_70ms_)) v.gain = v.gain_target;
  }

  swell_freed(from, to);
  render_voices(from, to);

  // Runs backwards because retire closes the gap behind the voice it removes. A voice ends at its
  // life limit, or once its partials, noise, pulse and residual are all over.
  for (std::size_t i = order_.size(); i-- > 0;) {
    const Voice& v = slots_[order_[i]];
    const bool noise_over = !v.noise || v.age >= v.noise->length;
    if (v.age >= v.max_life || (v.oscs.empty() && noise_over && v.age >= v.pulse_len &&
                                v.age >= v.residual_left.size())) {
      retire(i);
    }
  }

}

// Voices k0 up to k1 of the voice order into `b`; `next_landing` indexes the landing of the first
// voice that has one.
void SynthEngine::render_voice_range(std::size_t k0, std::size_t k1, std::size_t from,
                                     std::size_t to, std::size_t next_landing,
                                     const VoiceBuffers& b) {
  for (std::size_t k = k0; k < k1; ++k) {
    const uint16_t slot = order_[k];
    Voice& v = slots_[slot];
    // The next voice's plan (or, without one, its first oscillators) loads while this one renders.
    if (k + 1 < k1) {
      const Voice& after = slots_[order_[k + 1]];
      if (after.plan.records_behind) {
        prefetch_plan(after.plan);
      } else {
        const std::vector<Osc>& next = after.oscs;
        for (std::size_t j = 0; j < std::min<std::size_t>(next.size(), 8); ++j) {
          prefetch_osc(next[j]);
        }
      }
    }
    const std::size_t p = std::max<std::size_t>(from, v.start);
    if (p >= to) continue;
    const Landing* landing = nullptr;
    // Landings were recorded in voice order, so one index moving forward finds them. Voices that
    // have not begun are skipped above by the same test as in render_segment, which keeps the two
    // in step.
    if (next_landing < landings_.size() && landings_[next_landing].slot == slot) {
      landing = &landings_[next_landing++];
    }
    render_voice(v, p, to - p, landing, b);
  }
}

// Renders n frames of one voice. Partials come first and take damper gain, level and attack;
// noise, residual and pulse are added afterwards with their own shapes. The voice's work buffers
// count from 0, the block buffers from frame p.
void SynthEngine::render_voice(Voice& v, std::size_t p, std::size_t n, const Landing* landing,
                               const VoiceBuffers& b) {
  const std::span<float> vl(b.left, n);
  const std::span<float> vr(b.right, n);
  const std::span<float> lo(b.left_only, n);
  const std::span<float> ro(b.right_only, n);
  const std::span<float> vf(b.feed, n);
  clear(vl);
  const double d = dampers_.target(v.key);
  const float g0 = landing ? landing->start_gain : v.gain;
  const float* ramp = landing ? ramps_.data() + landing->offset : nullptr;

  // Near its life limit a voice fades out rather than stopping dead.
  if (!v.fading && v.age + n + life_fade_frames_ >= v.max_life) {
    v.fading = true;
    v.level_target = 0;
    v.level_coef = quick_fade_;
  }

  if (v.stereo) {
    clear(vr);
    clear(lo);
    clear(ro);
  }
  if (v.own_feed) clear(vf);

  const OscTargets targets{vl, vr, lo, ro, vf};
  if (v.strand_mode == 2) {
    // A false result means the plan could not be used, and the oscillators are rendered directly
    // instead.
    if (!render_planned(v.plan, v.oscs, OscSet::kAll, d, n, v.stereo, targets)) {
      render_oscs(v.oscs, OscSet::kAll, d, n, v.stereo, targets);
    }
  } else {
    render_strands(v, d, n, targets);
  }
  double energy = 0;
  prune_planned(v.plan, v.oscs, &energy, v.floor_power);
  const float magnitude = static_cast<float>(std::sqrt(energy));
  // free_slot compares this value when it looks for a voice to steal.
  v.loudness = g0 * v.level * magnitude;
  if (release_cutoff_ > 0 && v.level_target != 0) {
    const float level = v.oscs.empty() ? -0.0f : g0 * magnitude;
    if (!std::isnan(level)) v.peak = std::max(v.peak, level);
    // With the damper fully down, a voice that has fallen below the given fraction of its own peak
    // starts to fade. At a cutoff of 0.001 and a peak of 0.5 that happens under 0.0005.
    if (d >= 0.999 && level < v.peak * release_cutoff_) v.level_target = 0;
  }

  if (v.stereo) {
    // Partials of one side join before the gains are applied, so they take the same damper gain
    // and level as the rest. This also frees lo for the noise further down.
    add_folded(vl.data(), lo.data(), n);
    add_folded(vr.data(), ro.data(), n);
  }

  const auto scale = [&](const float* by, float constant) {
    const auto apply = [&](std::span<float> buf) {
      if (by) {
        scale_by(buf.data(), by, n);
      } else {
        scale_const(buf.data(), constant, n);
      }
    };
    apply(vl);
    if (v.stereo) apply(vr);
    // The separate feed is scaled together with the voice, or the body would go on hearing
    // partials that have faded.
    if (v.own_feed) apply(vf);
  };

  if (ramp) {
    scale(ramp, 1.0f);
  } else if (v.gain != 1.0f) {
    scale(nullptr, v.gain);
  }

  if (v.level != v.level_target) {
    float g = v.level;
    const float target = v.level_target;
    const float c = v.level_coef;
    for (std::size_t i = 0; i < n; ++i) {
      // Each frame closes a fixed part of the distance: from 1 to 0 with a coefficient of 0.01 the
      // level runs 0.99, 0.9801 and on. It does not reach the target by itself, hence the snap
      // within 0.0001.
      g = (target - g) * c + g;
      b.level_ramp[i] = g;
    }
    scale(b.level_ramp, 1.0f);
    v.level = g;
    if (std::abs(g - target) < 0.0001f) {
      v.level = target;
      if (target == 0.0f) {
        // A voice faded to nothing drops its partials, which lets render_segment retire it once
        // its other sounds have ended.
        v.oscs.clear();
        v.plan.reset();
        v.strand_plan.reset();
      }
    }
  } else if (v.level != 1.0f) {
    scale(nullptr, v.level);
  }

  const uint64_t age = v.age;
  if (age < std::max(v.attack_len, v.rise_len)) {
    // The rise's and the knock's decays a run at a time (the batch exp has the bits of exp one
    // by one).
    std::array<double, kEnvelopeRun> rises, knocks;
    for (std::size_t from = 0; from < n; from += kEnvelopeRun) {
      const std::size_t run = std::min(kEnvelopeRun, n - from);
      // Frames of this run still within the rise: with a rise of 100 frames and a run of 64
      // starting at 64, that is 36. The comparison keeps the unsigned difference from wrapping.
      const std::size_t rising =
          age + from < v.rise_len ? std::min<std::size_t>(run, v.rise_len - (age + from)) : 0;
      for (std::size_t j = 0; j < rising; ++j) {
        rises[j] = -static_cast<double>(age + from + j) / v.rise_tau;
      }
      pmath::exp(std::span<const double>(rises.data(), rising), rises);
      if (v.knock_amount > 0) {
        for (std::size_t j = 0; j < run; ++j) {
          knocks[j] = -static_cast<double>(age + from + j) / v.knock_tau;
        }
        pmath::exp(std::span<const double>(knocks.data(), run), knocks);
      }
      for (std::size_t j = 0; j < run; ++j) {
        const std::size_t i = from + j;
        const double t = static_cast<double>(age + i);
        double w = 1.0;
        // Half a cosine from 0 to 1, reaching 0.5 midway; the rise then multiplies it while it
        // lasts.
        if (age + i < v.attack_len) w = 0.5 - 0.5 * pmath::cos(kPi * t / v.attack_len);
        if (j < rising) w *= 1.0 - rises[j];
        const float wf = static_cast<float>(w);
        if (v.knock_amount > 0) {
          const double wk =
              age + i < v.knock_len ? 0.5 - 0.5 * pmath::cos(kPi * t / v.knock_len) : 1.0;
          const double e = knocks[j];
          // Read before the envelope scales the sample below: the knock is made from the part of
          // the voice that the envelope holds back.
          const double x = v.stereo ? (vl[i] + vr[i]) * 0.5f : vl[i];
          // The knock is at most what the envelope withholds, wk - wf, and at most the decaying e
          // * wk. With wk = 1 and wf = 0.3, an e of 0.5 gives 0.5, while 0.9 is held to 0.7.
          b.knock[p + i] += static_cast<float>(std::min(e * wk, std::max(wk - wf, 0.0)) *
                                               (v.knock_amount * 0.5) * x);
        }
        vl[i] *= wf;
        if (v.stereo) vr[i] *= wf;
        if (v.own_feed) vf[i] *= wf;
      }
    }
  }

  if (v.noise && age < v.noise->length) {
    if (v.stereo) {
      // Still holds the one-sided partials already added, so it must be emptied first. The noise
      // is made once and added to both channels, because a second call would advance the random
      // stream and give the right channel a different noise.
      clear(lo);
      v.noise->add(lo, n, age, sr_);
      for (std::size_t i = 0; i < n; ++i) {
        vl[i] += lo[i];
        vr[i] += lo[i];
      }
    } else {
      v.noise->add(vl, n, age, sr_);
    }
  }

  if (age < v.residual_left.size()) {
    const std::vector<float>& rl = v.residual_left;
    const std::vector<float>& rs =
        v.stereo && !v.residual_right.empty() ? v.residual_right : v.residual_left;
    const std::size_t limit = std::min(rl.size(), rs.size());
    // The right list may be shorter than the left. Testing the age first gives 0 frames past its
    // end instead of a wrapped difference.
    const std::size_t count = age < limit ? std::min<std::size_t>(n, limit - age) : 0;
    const float* from_left = rl.data() + age;
    const float* from_right = rs.data() + age;
    if (v.stereo) {
      add_residual<true>(vl.data(), vr.data(), b.direct_left + p, b.direct_right + p, from_left,
                         from_right, tone_match_, v.weight_a, v.weight_b, count);
    } else {
      add_residual<false>(vl.data(), nullptr, b.direct_left + p, b.direct_right + p, from_left,
                          from_right, tone_match_, v.weight_a, v.weight_b, count);
    }
  }

  for (std::size_t i = 0; i < n && age + i < v.pulse_len; ++i) {
    b.knock[p + i] += static_cast<float>(
        pmath::sin(static_cast<double>(age + i) * kPi / static_cast<double>(v.pulse_len)) *
        v.pulse_amp);
  }

  if (v.stereo) {
    mix_stereo(b.direct_left + p, b.direct_right + p, b.body_feed + p, vl.data(),
               vr.data(), v.weight_a, v.weight_b, n);
  } else {
    mix_mono(b.direct_left + p, b.direct_right + p, b.body_feed + p, vl.data(),
             v.weight_a, v.weight_b, n);
  }
  if (v.own_feed) add_into(b.feed_sum + p, vf.data(), n);
  // Advanced last, since the envelope, noise, residual and pulse above all count from the age at
  // the start of this piece.
  v.age += n;
}

}  // namespace melvark
