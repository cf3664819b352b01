// The 8-band output equaliser: a low shelf, six peaking bands and a high shelf in series. The
// gains asked for are the response wanted at each band's measuring frequency; because the bands
// overlap, the section gains are corrected until the whole chain meets those targets.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "melvark-core/base/params.h"

namespace melvark {

namespace eq {

inline constexpr std::size_t kBands = 8;

// The parameters that set the bands, in band order.
inline constexpr std::array<ParamId, kBands> kBandParams = {kEq63, kEq125, kEq250, kEq500,
                                                            kEq1k, kEq2k,  kEq4k,  kEq8k};

// Where each section sits and where the chain's response is read for its band (Hz). The shelf
// corners are the geometric means of their neighbouring nominal frequencies; the shelves are
// read well inside their plateaus.
inline constexpr std::array<double, kBands> kSectionHz = {
    88.74119674649424, 125, 250, 500, 1000, 2000, 4000, 5656.85424949238};
inline constexpr std::array<double, kBands> kMeasureHz = {
    40, 125, 250, 500, 1000, 2000, 4000, 12000};

// One biquad normalised by a0: H(z) = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2).
struct Section {
  double a1 = 0, a2 = 0, b0 = 1, b1 = 0, b2 = 0;

  Section() = default;
  // The section of band `band` (0 low shelf, 1..6 peaking, 7 high shelf) after the RBJ
  // audio-EQ cookbook, its frequency held to at most 0.45 of the sample rate.
  Section(std::size_t band, double gain_db, double sample_rate);

  // Magnitude response in dB at `freq_hz`.
  double response_db(double freq_hz, double sample_rate) const;
};

}  // namespace eq

class Eq {
 public:
  // Reads eq_63 .. eq_8k from a resolved parameter set, each held to +-12 dB.
  static std::optional<Eq> from_params(const Params& params, double sample_rate);

  // Target gains in dB in band order; none when every target is within 1e-6 dB of 0.
  static std::optional<Eq> with_gains(const std::array<double, eq::kBands>& gains_db,
                                      double sample_rate);

  // Filters one stereo block in place (equal lengths), carrying the states to the next block.
  // Allocates nothing.
  void process(std::span<float> left, std::span<float> right);

  // The corrected section gains of all eight bands, including those left out as negligible.
  const std::array<double, eq::kBands>& section_gains_db() const { return section_gains_db_; }
  // The sections actually run, in band order.
  const std::vector<eq::Section>& sections() const { return sections_; }

 private:
  // Transposed direct form II states: left s1, s2, right s1, s2.
  using State = std::array<double, 4>;

  Eq() = default;

  std::array<double, eq::kBands> section_gains_db_{};
  std::vector<eq::Section> sections_;
  std::vector<State> states_;
};

}  // namespace melvark
