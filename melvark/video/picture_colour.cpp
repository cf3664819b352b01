/*
 * Reduces an image to one strong colour by clustering it in Lab space and converting the winning
 * hue back to sRGB. Both picture_colour overloads fetch a small copy from the backdrop module,
 * return its error if that fails, and otherwise pass its pixels to vivid. After one pass over the
 * pixels, vivid works only on bucket averages weighted by their sample counts, so clustering never
 * handles more than 32768 points. The optional result of rgb doubles as the gamut test that vivid
 * and fallback use to lower chroma until a colour fits.
 */
#include "melvark/video/picture_colour.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "melvark/video/backdrop.h"

namespace melvark::palette {
namespace {

constexpr double kXn = 0.95047, kYn = 1.0, kZn = 1.08883;
// kEpsilon * kKappa is 8, so the linear and cube-root branches of the Lab curve meet at L = 8;
// changing one constant alone would open a jump there.
constexpr double kEpsilon = 216.0 / 24389.0;
constexpr double kKappa = 24389.0 / 27.0;
// A group counts as colourful from this chroma on, and hues this close form one family.
constexpr double kMinChroma = 10;
constexpr double kCloseHue_deg = 15;
// A family under this share of the picture is a detail, not its colour.
constexpr double kMinFamilyShare = 0.02;
constexpr std::size_t kMaxCentres = 16;
constexpr int kRounds = 10;
constexpr Rgb kGrey{128, 128, 128};

double chroma(const Lab& c) { return std::sqrt(c.a * c.a + c.b * c.b); }

double hue_deg(const Lab& c) {
  double h = std::atan2(c.b, c.a) * 180.0 / std::numbers::pi;
  if (h < 0) h += 360;
  // A tiny negative angle plus 360 can round to exactly 360, which is folded back to 0 here.
  if (h >= 360) h -= 360;
  return h;
}

bool close_hues(double h1, double h2) {
  double d = std::fmod(std::fabs(h1 - h2), 360.0);
  // Takes the shorter way round the circle: hues 355 and 5 differ by 350, hence by 10, and count
  // as close.
  return std::min(d, 360.0 - d) <= kCloseHue_deg;
}

double distance2(const Lab& x, const Lab& y) {
  const double dl = x.L - y.L, da = x.a - y.a, db = x.b - y.b;
  return dl * dl + da * da + db * db;
}

Lab at_hue(double L, double c, double h_deg) {
  const double h = h_deg * std::numbers::pi / 180.0;
  return {L, c * std::cos(h), c * std::sin(h)};
}

Rgb fallback() {
  for (const double c : {5.0, 4.0, 3.0, 2.0, 1.0}) {
    if (std::optional<Rgb> got = rgb(at_hue(60, c, 250))) return *got;
  }
  return rgb(Lab{60, 0, 0}).value_or(kGrey);
}

struct Bucket {
  Lab mean;
  double count = 0;
};

}  // namespace

std::optional<Rgb> rgb(const Lab& lab) {
  const double fy = (lab.L + 16) / 116;
  const double fx = fy + lab.a / 500;
  const double fz = fy - lab.b / 200;
  const auto t = [](double f) {
    const double f3 = f * f * f;
    return f3 > kEpsilon ? f3 : (116 * f - 16) / kKappa;
  };
  const double X = t(fx) * kXn, Y = t(fy) * kYn, Z = t(fz) * kZn;
  const double linear[3] = {
      3.2404542 * X - 1.5371385 * Y - 0.4985314 * Z,
      -0.969266 * X + 1.8760108 * Y + 0.041556 * Z,
      0.0556434 * X - 0.2040259 * Y + 1.0572252 * Z,
  };
  std::uint8_t out[3];
  for (int i = 0; i < 3; ++i) {
    const double v = linear[i];
    // The small tolerance keeps colours that miss the gamut edge only by rounding, and the clamp
    // then pulls them in. The negated test also rejects NaN.
    if (!(v >= -0.001 && v <= 1.001)) return std::nullopt;
    const double c = std::clamp(v, 0.0, 1.0);
    const double s = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055;
    out[i] = static_cast<std::uint8_t>(std::clamp(std::round(s * 255), 0.0, 255.0));
  }
  return Rgb{out[0], out[1], out[2]};
}

Rgb vivid(std::span<const std::uint8_t> pixels) {
  std::array<double, 256> linear{};
  // Decoding the 256 possible channel values once spares a pow call for each sampled channel.
  for (int v = 0; v < 256; ++v) {
    const double c = v / 255.0;
    linear[v] = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  }
  const auto f = [](double t) { return t > kEpsilon ? std::cbrt(t) : (kKappa * t + 16) / 116; };

  // Sampling and buckets of the top five bits of each channel.
  const std::size_t count = pixels.size() / 3;
  // The size is in bytes, so 360000 stands for 120,000 pixels: 1,200,000 pixels are 3,600,000
  // bytes and give a step of 10.
  const std::size_t step = std::max<std::size_t>(1, pixels.size() / 360000);
  std::vector<Bucket> table(1 << 15);
  double sampled = 0;
  for (std::size_t i = 0; i < count; i += step) {
    const std::uint8_t* p = &pixels[i * 3];
    const double r = linear[p[0]], g = linear[p[1]], b = linear[p[2]];
    const double X = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / kXn;
    const double Y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
    const double Z = (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / kZn;
    // Five bits per channel form the index: (255, 128, 0) gives 31, 16 and 0, hence 31 * 1024 + 16
    // * 32 = 32256.
    Bucket& bucket = table[(p[0] >> 3) << 10 | (p[1] >> 3) << 5 | (p[2] >> 3)];
    // mean holds running sums until the loop below divides them by count.
    bucket.mean.L += 116 * f(Y) - 16;
    bucket.mean.a += 500 * (f(X) - f(Y));
    bucket.mean.b += 200 * (f(Y) - f(Z));
    bucket.count += 1;
    sampled += 1;
  }
  std::vector<Bucket> buckets;
  for (const Bucket& b : table) {
    if (b.count == 0) continue;
    buckets.push_back({{b.mean.L / b.count, b.mean.a / b.count, b.mean.b / b.count}, b.count});
  }
  if (buckets.empty()) return fallback();
  // Seeding relies on the largest bucket coming first. Equal counts go darker first, and the
  // stable sort keeps table order after that, so the same pixels give the same result.
  std::stable_sort(buckets.begin(), buckets.end(), [](const Bucket& x, const Bucket& y) {
    if (x.count != y.count) return x.count > y.count;
    return x.mean.L < y.mean.L;
  });

  // Seeding: the largest bucket, then each time the bucket farthest from every centre so far,
  // weighted by the square root of its size.
  const std::size_t centres_n = std::min(buckets.size(), kMaxCentres);
  std::vector<Lab> centres{buckets[0].mean};
  std::vector<double> nearest(buckets.size());
  for (std::size_t i = 0; i < buckets.size(); ++i)
    nearest[i] = distance2(buckets[i].mean, centres[0]);
  while (centres.size() < centres_n) {
    std::size_t best = 0;
    double best_score = -1;
    for (std::size_t i = 0; i < buckets.size(); ++i) {
      // The square root lets small areas compete: a bucket of 100 samples ties with one of 10,000
      // when it is about 3.2 times as far from its nearest centre. Buckets already chosen score 0.
      const double score = std::sqrt(buckets[i].count) * nearest[i];
      if (score >= best_score) {
        best_score = score;
        best = i;
      }
    }
    centres.push_back(buckets[best].mean);
    for (std::size_t i = 0; i < buckets.size(); ++i)
      nearest[i] = std::min(nearest[i], distance2(buckets[i].mean, centres.back()));
  }

  std::vector<std::size_t> owner(buckets.size());
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t i = 0; i < buckets.size(); ++i) {
      std::size_t best = 0;
      double best_d = distance2(buckets[i].mean, centres[0]);
      for (std::size_t c = 1; c < centres.size(); ++c) {
        const double d = distance2(buckets[i].mean, centres[c]);
        if (d < best_d) {
          best_d = d;
          best = c;
        }
      }
      owner[i] = best;
    }
    std::vector<Lab> sums(centres.size());
    std::vector<double> weights(centres.size(), 0.0);
    for (std::size_t i = 0; i < buckets.size(); ++i) {
      Lab& s = sums[owner[i]];
      s.L += buckets[i].mean.L * buckets[i].count;
      s.a += buckets[i].mean.a * buckets[i].count;
      s.b += buckets[i].mean.b * buckets[i].count;
      weights[owner[i]] += buckets[i].count;
    }
    for (std::size_t c = 0; c < centres.size(); ++c) {
      // A centre that owns no bucket stays where it is, which avoids dividing by zero.
      if (weights[c] > 0)
        centres[c] = {sums[c].L / weights[c], sums[c].a / weights[c], sums[c].b / weights[c]};
    }
  }

  // Colourful groups and the share of the hue family each belongs to.
  struct Candidate {
    Lab centre;
    double share = 0, chroma = 0, hue_deg = 0, family = 0;
  };
  std::vector<double> shares(centres.size(), 0.0);
  // owner still holds the last round's assignment, the one the final centres were averaged from,
  // so shares and centres describe the same groups.
  for (std::size_t i = 0; i < buckets.size(); ++i) shares[owner[i]] += buckets[i].count / sampled;
  std::vector<Candidate> candidates;
  for (std::size_t c = 0; c < centres.size(); ++c) {
    if (!(shares[c] > 0)) continue;
    const double ch = chroma(centres[c]);
    if (ch >= kMinChroma) candidates.push_back({centres[c], shares[c], ch, hue_deg(centres[c]), 0});
  }
  if (candidates.empty()) return fallback();
  double largest_family = 0;
  for (Candidate& c : candidates) {
    for (const Candidate& other : candidates) {
      // Each candidate counts itself, and families may overlap: with hues 0, 10 and 20, the middle
      // one collects all three shares but the outer ones only two.
      if (close_hues(c.hue_deg, other.hue_deg)) c.family += other.share;
    }
    largest_family = std::max(largest_family, c.family);
  }
  const Candidate* winner = nullptr;
  double best_score = 0;
  for (const Candidate& c : candidates) {
    if (c.family < kMinFamilyShare) continue;
    // Lightness scores best at L 55 and chroma stops gaining at 80. L 55, the largest family and
    // chroma 40 give 0.25 + 0.3 + 0.225 = 0.775, beating L 77, half that family and chroma 80 at
    // 0.15 + 0.15 + 0.45 = 0.75.
    const double score = 0.25 * (1 - std::fabs(c.centre.L - 55) / 55) +
                         0.3 * c.family / std::max(largest_family, 1e-9) +
                         0.45 * std::min(c.chroma / 80, 1.0);
    if (!winner || score >= best_score) {
      winner = &c;
      best_score = score;
    }
  }
  if (!winner) return fallback();

  const double L = std::clamp(winner->centre.L, 45.0, 65.0);
  // Only chroma gives way, so hue and lightness survive: a winner at L 30 and chroma 25 is tried
  // at L 45 with chroma 60, then 59, until rgb accepts it.
  for (double c = std::max(winner->chroma, 60.0); c > 0; c -= 1) {
    if (std::optional<Rgb> got = rgb(at_hue(L, c, winner->hue_deg))) return *got;
  }
  return rgb(Lab{L, 0, 0}).value_or(kGrey);
}

Result<Rgb> picture_colour(const std::string& path) {
  Result<Picture> copy = backdrop::small_picture(path);
  if (!copy) return std::move(copy).take_error();
  return vivid(copy->pixels);
}

Result<Rgb> picture_colour(const backdrop::Source& source) {
  Result<Picture> copy = backdrop::small_picture(source);
  if (!copy) return std::move(copy).take_error();
  return vivid(copy->pixels);
}

}  // namespace melvark::palette
