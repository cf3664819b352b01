/*
 * Builds the strand layout from seeds and derives each note's movement, phases, onset swells and
 * couplings from it. Strands::build starts from a Layout, varies it, then draws onsets, grains and
 * per-key departures; the const methods read the finished record. The links made for a note,
 * together with its swells, are what Interaction::at evaluates over time. Within one random stream
 * the order and number of draws are part of the result: an added or moved draw changes what
 * existing seeds produce.
 */
#include "melvark-core/model/strands.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "melvark-core/rng.h"
#include "melvark-core/base/portable_math.h"

namespace melvark {

namespace {

constexpr uint64_t kGolden = Rng::kGolden;

// Stream starting states; each kind of draw has a stream of its own so that adding one never
// shifts another.
constexpr uint64_t kLayoutStream = 0x9e3779b928eea914ULL;
constexpr uint64_t kVariationStream = 0x9e370783e5342bb1ULL;
constexpr uint64_t kOnsetStream = 0x9e3779b9a1dd3604ULL;
constexpr uint64_t kGrainStream = 0x9e3779b901cd77f0ULL;
constexpr uint64_t kVariationOnsetStream = 0x9e3779b9315c3bb2ULL;
constexpr uint64_t kKeyStream = 0x9e3712dc061c3d47ULL;
constexpr uint64_t kKeyOnsetStream = 0x9e3737af355d0240ULL;

double length(Point p) { return std::sqrt(p.x * p.x + p.y * p.y); }

// A point outside the circle moves to its edge along its own direction, so the angle, which serves
// as phase, survives: (3, 4) becomes (0.6, 0.8).
Point into_disc(Point p) {
  const double len = length(p);
  if (len > 1) {
    p.x /= len;
    p.y /= len;
  }
  return p;
}

// A pair of deviates: the x deviate's four draws first, then the y deviate's.
Point deviates(Rng& rng) {
  const double x = rng.normal();
  const double y = rng.normal();
  return {x, y};
}

}  // namespace

Layout::Layout(uint64_t seed, double attract) {
  Rng rng = Rng::from_state(seed * kGolden ^ kLayoutStream);

  const double u = rng.uniform();
  // The single draw gives one cluster in 40% of cases, two in 30%, three in 20% and four in 10%.
  const std::size_t clusters = u < 0.4 ? 1 : u < 0.7 ? 2 : u < 0.9 ? 3 : 4;

  struct Anchor {
    Point at;
    double spread;
  };
  std::array<Anchor, 4> anchors{};
  for (std::size_t c = 0; c < clusters; ++c) {
    // The square root spreads the centres evenly over the disc's area; a plain uniform radius
    // would crowd them around the middle.
    const double r = 0.85 * std::sqrt(rng.uniform());
    const double theta = kTwoPi * rng.uniform();
    const double spread = 0.04 + 0.22 * rng.uniform();
    anchors[c] = {{r * pmath::cos(theta), r * pmath::sin(theta)}, spread};
  }

  StrandPoints points{};
  for (std::size_t j = 0; j < kStrandCount; ++j) {
    // About one strand in five stays free. The second number is drawn before the branch and has
    // two uses: the radius of a free strand, or the choice of cluster for a member.
    const double join = rng.uniform();
    const double h = rng.uniform();
    if (join >= 0.8) {
      const double angle = kTwoPi * rng.uniform();
      const double radius = std::sqrt(h);
      points[j] = into_disc({radius * pmath::cos(angle), radius * pmath::sin(angle)});
      members[j] = std::nullopt;
      continue;
    }
    // Cluster 0 takes three of clusters + 2 shares, every other cluster one.
    const double share = h * static_cast<double>(clusters + 2);
    // With three clusters, share runs from 0 to 5: below 3 is cluster 0, 3 to 4 is cluster 1, 4 to
    // 5 is cluster 2. The min keeps the top end from reaching a cluster that does not exist.
    const std::size_t k =
        share < 3 ? 0
                  : std::min(static_cast<std::size_t>(std::floor(share - 2)), clusters - 1);
    const Point n = deviates(rng);
    points[j] = into_disc({anchors[k].at.x + anchors[k].spread * n.x,
                           anchors[k].at.y + anchors[k].spread * n.y});
    members[j] = static_cast<uint8_t>(k);
  }

  const double pull = attract > 0 ? std::min(attract, 3.0) : 0.0;
  // Without pull the power is 1 and the fraction 0, so the points stay put. A pull of 1 moves them
  // 0.2 to 0.8 of the way to cluster 0, a pull of 3 between 0.488 and 0.992. The draw happens even
  // at 0, so the motions drawn next do not depend on `attract`.
  const double fraction = 1 - pmath::pow(0.8 - 0.6 * rng.uniform(), pull);
  for (Point& p : points) {
    p = into_disc({p.x + (anchors[0].at.x - p.x) * fraction,
                   p.y + (anchors[0].at.y - p.y) * fraction});
  }

  motions.resize(clusters);
  for (Motion& m : motions) {
    m.offset_hz = 0.2 + 1.8 * rng.uniform();
    m.offset_cents = 3 * (2 * rng.uniform() - 1);
    m.decay_exp = 2 * rng.uniform() - 1;
  }

  // The layout wanders a little from octave to octave.
  StrandPoints offsets{};
  for (StrandPoints& frame : frames) {
    for (std::size_t j = 0; j < kStrandCount; ++j) {
      const Point n = deviates(rng);
      // Each frame keeps 0.7 of the previous offset, so neighbouring octaves resemble each other
      // while the wander stays bounded, settling near a deviation of 0.07 per axis. It is added to
      // the base points, not to the previous frame, so clipping at the disc's edge does not build
      // up.
      offsets[j] = {0.7 * offsets[j].x + 0.05 * n.x, 0.7 * offsets[j].y + 0.05 * n.y};
      frame[j] = into_disc({points[j].x + offsets[j].x, points[j].y + offsets[j].y});
    }
  }
}

Strands Strands::build(uint64_t layout_seed, uint64_t variation_seed, double variation,
                       uint64_t key_seed, double spread, double key_variation, double attract,
                       double depth, double texture) {
  Strands s;
  // A key seed of 0 turns the coupling off: motion, phase_angle and links test strength and return
  // neutral values.
  s.strength = key_seed != 0 ? std::clamp(spread, 0.0, 16.0) : 0.0;
  s.key_variation = std::clamp(key_variation, 0.0, 8.0);
  // A variation seed of 0, or one equal to the layout seed, means the unvaried layout.
  const bool varied = variation > 0 && variation_seed != layout_seed && variation_seed != 0;
  const double v = variation;

  Layout layout(layout_seed, attract);
  s.members = layout.members;
  s.frames = layout.frames;
  s.motions = std::move(layout.motions);
  const std::size_t clusters = s.motions.size();

  if (varied) {
    Rng rng = Rng::from_state(variation_seed ^ kVariationStream);
    for (std::size_t j = 0; j < kStrandCount; ++j) {
      // One offset per strand goes to all frames, so the strand shifts as a whole and its
      // octave-to-octave wander is kept.
      const Point n = deviates(rng);
      const Point offset{0.07 * v * n.x, 0.07 * v * n.y};
      for (StrandPoints& frame : s.frames)
        frame[j] = into_disc({frame[j].x + offset.x, frame[j].y + offset.y});
    }
    for (Motion& m : s.motions) {
      const double n1 = rng.normal();
      const double n2 = rng.normal();
      const double n3 = rng.normal();
      // The inner clamp holds the factor between 0.1 and 4, so a large variation cannot turn the
      // offset negative; the outer one limits the result.
      m.offset_hz = std::clamp(m.offset_hz * (1 + std::clamp(0.2 * v * n1, -0.9, 3.0)), 0.1, 3.0);
      m.offset_cents = std::clamp(m.offset_cents + 0.8 * v * n2, -4.0, 4.0);
      m.decay_exp = std::clamp(m.decay_exp + 0.25 * v * n3, -1.0, 1.0);
    }
  }

  std::array<double, kStrandCount> amounts{};
  std::array<double, kStrandCount> times{};
  {
    Rng rng = Rng::from_state(layout_seed * kGolden ^ kOnsetStream);
    std::array<double, 4> cluster_amount{}, cluster_time{};
    for (std::size_t k = 0; k < clusters; ++k) {
      cluster_amount[k] = 2 * rng.uniform() - 1;
      // Times run from 0.08 to 0.4 s, spread evenly by ratio rather than by difference.
      cluster_time[k] = 0.08 * pmath::pow(5.0, rng.uniform());
    }
    for (std::size_t j = 0; j < kStrandCount; ++j) {
      if (!s.members[j]) {
        amounts[j] = 2 * rng.uniform() - 1;
        times[j] = 0.08 * pmath::pow(5.0, rng.uniform());
      } else {
        const std::size_t k = *s.members[j];
        // Members share their cluster's time exactly and its amount up to a small deviation, so a
        // cluster flashes or blooms together.
        amounts[j] = std::clamp(cluster_amount[k] + 0.25 * rng.normal(), -1.0, 1.0);
        times[j] = cluster_time[k];
      }
    }
  }

  std::array<double, kStrandCount> grain{};
  {
    Rng rng = Rng::from_state(layout_seed * kGolden ^ kGrainStream);
    std::array<double, 4> cluster_grain{};
    for (std::size_t k = 0; k < clusters; ++k) {
      const double u = rng.uniform();
      // Squaring favours low grain: half of the draws end up below 0.25.
      cluster_grain[k] = u * u;
    }
    for (std::size_t j = 0; j < kStrandCount; ++j) {
      if (!s.members[j]) {
        const double u = rng.uniform();
        grain[j] = u * u;
      } else {
        grain[j] = std::clamp(cluster_grain[*s.members[j]] + 0.1 * rng.normal(), 0.0, 1.0);
      }
    }
  }

  if (varied) {
    Rng rng = Rng::from_state(variation_seed ^ kVariationOnsetStream);
    for (std::size_t j = 0; j < kStrandCount; ++j) {
      const double n1 = rng.normal();
      const double n2 = rng.normal();
      const double n3 = rng.normal();
      amounts[j] = std::clamp(amounts[j] + 0.15 * v * n1, -1.0, 1.0);
      // The exponential scales the time by a positive factor, so it cannot change sign before the
      // clamp.
      times[j] = std::clamp(times[j] * pmath::exp(0.2 * v * n2), 0.05, 0.6);
      grain[j] = std::clamp(grain[j] + 0.1 * v * n3, 0.0, 1.0);
    }
  }

  {
    Rng rng = Rng::from_state(key_seed ^ kKeyStream);
    // Key departures are stored unscaled and multiplied by key_variation when read, so a setting
    // of 0 gives all keys the bare layout.
    for (StrandPoints& key : s.key_offsets) {
      for (Point& p : key) {
        const Point n = deviates(rng);
        p = {0.07 * n.x, 0.07 * n.y};
      }
    }
    for (KeyRate& r : s.key_rates) {
      r.phase = kTwoPi * rng.uniform();
      // The clamp keeps the rate between 0.7 and 1.3.
      r.rate = 1 + 0.12 * std::clamp(rng.normal(), -2.5, 2.5);
    }
  }
  {
    Rng rng = Rng::from_state(key_seed ^ kKeyOnsetStream);
    for (auto& key : s.key_onsets)
      for (double& d : key) d = 0.15 * rng.normal();
  }

  // Without coupling, depth and grains keep their zeros, and swell then returns empty swells.
  if (s.strength != 0) {
    s.depth = std::clamp(depth, 0.0, 16.0);
    const double grain_scale = std::clamp(texture, 0.0, 16.0);
    for (std::size_t j = 0; j < kStrandCount; ++j) s.grains[j] = grain[j] * grain_scale;
  }
  s.onsets = amounts;
  s.onset_times = times;
  return s;
}

Point Strands::point(std::size_t key, std::size_t strand) const {
  assert(strand < kStrandCount);
  // Stopping at 7 leaves frame e + 1 in range. Key 40 gives e = 3 and f = 0.333; key 87 gives e =
  // 7 and f = 0.25.
  const std::size_t e = std::min<std::size_t>(key / 12, kStrandFrames - 2);
  const double f = static_cast<double>(key) / 12 - static_cast<double>(e);
  const Point lo = frames[e][strand];
  const Point hi = frames[e + 1][strand];
  const Point own = key_offsets[std::min(key, kStrandKeys - 1)][strand];
  return into_disc({lo.x + f * (hi.x - lo.x) + key_variation * own.x,
                    lo.y + f * (hi.y - lo.y) + key_variation * own.y});
}

Motion Strands::motion(std::size_t strand) const {
  if (strand >= kStrandCount || strength == 0 || !members[strand]) return {};
  const Motion& m = motions[*members[strand]];
  return {strength * m.offset_hz, strength * m.offset_cents, strength * m.decay_exp};
}

double Strands::phase_angle(std::size_t key, std::size_t strand) const {
  if (strand >= kStrandCount || strength == 0) return 0;
  const Point p = point(key, strand);
  return strength * pmath::atan2(p.y, p.x);
}

StrandSwells Strands::swell(std::size_t key, double fundamental_hz) const {
  StrandSwells out{};
  if (depth == 0) return out;
  // Higher notes settle faster: two octaves above 261.6 Hz the factor is about 0.66. The
  // fundamental must be positive.
  const double pitch = std::clamp(pmath::pow(261.6 / fundamental_hz, 0.3), 0.4, 2.5);
  const std::size_t i = std::min(key, kStrandKeys - 1);
  for (std::size_t j = 0; j < kStrandCount; ++j) {
    const double a = std::clamp(onsets[j] + key_variation * key_onsets[i][j], -1.0, 1.0);
    // A bloom is softened so the factor 1 + depth * exp(-t / tau) never reaches zero.
    const double shaped = a > 0 ? a : 0.9 * a;
    // At depth 1 a full bloom starts at 0.1 of its level; a flash is limited to three times the
    // level.
    out[j] = {std::clamp(depth * shaped, -0.9, 2.0), onset_times[j] * pitch};
  }
  return out;
}

std::vector<Link> Strands::links(std::size_t key, double fundamental_hz, double chance) const {
  std::vector<Link> out;
  if (strength == 0) return out;

  StrandPoints p{};
  for (std::size_t j = 0; j < kStrandCount; ++j) p[j] = point(key, j);
  const KeyRate kr = key_rates[std::min(key, kStrandKeys - 1)];
  const double pitch = std::clamp(pmath::pow(fundamental_hz / 261.6, 0.25), 0.4, 2.2);
  // The floor of 0.4 keeps the rate positive: a key rate of 0.7 at key_variation 8 would otherwise
  // give -1.4.
  const double rate_scale = std::max((kr.rate - 1) * key_variation + 1, 0.4) * pitch;
  const double base_phase = ((chance - 0.5) * 0.4 * kPi + kr.phase) * key_variation;
  const double second_phase = 1.7 * base_phase;

  struct Neighbour {
    double distance;
    std::size_t index;
  };
  for (std::size_t i = 0; i < kStrandCount; ++i) {
    std::vector<Neighbour> near;
    near.reserve(kStrandCount - 1);
    for (std::size_t j = 0; j < kStrandCount; ++j)
      if (j != i) near.push_back({length({p[i].x - p[j].x, p[i].y - p[j].y}), j});
    // A stable sort leaves equal distances in index order, so ties are settled the same way on
    // each run.
    std::stable_sort(near.begin(), near.end(), [](const Neighbour& x, const Neighbour& y) {
      return x.distance < y.distance;
    });
    for (std::size_t rank = 0; rank < 2; ++rank) {
      const double d = near[rank].distance;
      if (!(d <= 0.5)) continue;
      const std::size_t a = std::min(i, near[rank].index);
      const std::size_t b = std::max(i, near[rank].index);
      // Two strands that are each other's neighbour would otherwise be linked twice; storing the
      // lower index first makes the comparison enough.
      const bool listed = std::any_of(out.begin(), out.end(), [&](const Link& l) {
        return l.a == static_cast<double>(a) && l.b == static_cast<double>(b);
      });
      if (listed) continue;
      // Weight falls from 1 at distance 0 to 0.135 at the 0.5 limit. At strength 1, distance 0.25
      // and both radii 0.5, w is 0.368 and g is 0.7, giving an exchange of about 0.41.
      const double w = pmath::exp(-4 * d);
      const double theta_a = pmath::atan2(p[a].y, p[a].x);
      const double theta_b = pmath::atan2(p[b].y, p[b].x);
      const double g = 0.3 * (length(p[a]) + length(p[b])) + 0.4;
      Link l;
      l.a = static_cast<double>(a);
      l.b = static_cast<double>(b);
      l.exchange = std::min(1.6 * strength * w * g, 0.85);
      l.rate = (0.9 * w + 0.12) * rate_scale;
      l.phase = (theta_a + theta_b) / 2 + base_phase;
      l.cents = 3 * strength * w * g;
      l.tremolo = std::min(0.15 * strength * w * g, 0.5);
      l.wobble_rate = (3.5 * w + 1.2) * rate_scale;
      l.wobble_phase = 2 * theta_a + theta_b + second_phase;
      out.push_back(l);
    }
  }
  return out;
}

StrandGains Interaction::at(double t, const std::array<double, kStrandCount>& energies) const {
  const auto& en = energies;
  std::array<double, kStrandCount> exchanged = en;
  StrandGains out;
  out.gains.fill(1.0);
  // Coupling fades in from 0 at the note's start and reaches 63% after 0.15 s, leaving the attack
  // unaffected.
  const double ramp = 1 - pmath::exp(-t / 0.15);

  for (const Link& l : links) {
    // Indices come from Strands::links; anything else is ignored rather than read out of range.
    if (!(l.a >= 0 && l.b >= 0 && l.a < kStrandCount && l.b < kStrandCount)) continue;
    const std::size_t a = static_cast<std::size_t>(l.a);
    const std::size_t b = static_cast<std::size_t>(l.b);
    // A silent strand takes no part, which also keeps the divisions below from meeting a zero sum.
    if (!(en[a] > 0 && en[b] > 0)) continue;
    const double theta = l.rate * kTwoPi * t + l.phase;
    const double swing = 0.7 * pmath::sin(theta) + 0.3 * pmath::sin(1.618 * theta + l.phase);
    // Flow is limited by the weaker strand and reads the incoming energies, not the exchanged
    // ones, so the order of links does not matter. What one strand gains the other loses.
    const double flow = std::min(en[a], en[b]) * swing * l.exchange * ramp;
    exchanged[a] += flow;
    exchanged[b] -= flow;

    // The weaker strand wavers more: energies 4 and 1 give shares of 0.447 and 0.894.
    const double share_a = std::sqrt(en[b] / (en[a] + en[b]));
    const double share_b = std::sqrt(en[a] / (en[a] + en[b]));
    const double theta2 = l.wobble_rate * kTwoPi * t + l.wobble_phase;
    out.cents[a] += share_a * l.cents * ramp * pmath::sin(theta2);
    out.cents[b] += share_b * l.cents * ramp * pmath::sin(theta2 + 1.3);
    out.gains[a] *= 1 + share_a * l.tremolo * ramp * pmath::sin(theta2);
    out.gains[b] *= 1 - share_b * l.tremolo * ramp * pmath::sin(theta2);
  }

  for (std::size_t j = 0; j < kStrandCount; ++j) {
    const double onset = 1 + onsets[j].depth * pmath::exp(-t / onsets[j].time_s);
    // Energy goes with the square of amplitude, hence the root: a strand left with 0.64 of its
    // energy gets a gain of 0.8. Silent strands take the other branch to avoid dividing by zero.
    if (en[j] > 0) {
      // Never below sqrt(0.05) of the strand's own amplitude.
      out.gains[j] = std::sqrt(std::max(exchanged[j], 0.05 * en[j]) / en[j]) * out.gains[j] * onset;
    } else {
      out.gains[j] = onset;
    }
  }
  return out;
}

}  // namespace melvark
