// Level tables of the strike by key and velocity: how far a strike stands above its ring, the
// regulation that evens the keys, and the treble's level correction; and the body's frequency
// response, against which the engine evens the keys.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "melvark-core/result.h"

namespace melvark {

// dB values for the 88 keys (row 0 = MIDI 21) at the measured velocities.
struct Regulation {
  std::vector<double> velocities;         // ascending, never empty
  std::vector<std::vector<double>> rows;  // 88 rows, one value per velocity

  bool operator==(const Regulation&) const = default;

  static Result<Regulation> parse(std::string_view text);

  // Value at a key (held to 21..108, no blending between keys) and a velocity (linear between
  // columns, held at the ends).
  double db(std::uint8_t key, double velocity) const;

  // The strike table smoothed along the keyboard: a running median over 7 keys, then a mean
  // over 3.
  static Regulation evened(const Regulation& strike);

  // Process-wide tables, loaded on first use; nullptr when absent (a caller reads 0 dB).
  static const Regulation* strike();
  static const Regulation* strike_evened();
  static const Regulation* built_in();
  static const Regulation* top_level();
};

// The path around the body: the complement of a biquad high-pass (so the lows), scaled by
// `gain`, bypasses the body and reaches the channels at `direct` gain.
struct BodySend {
  bool enabled = false;
  float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;  // normalised so that a0 = 1
  float gain = 0;
  float direct = 1;
};

// One partial as the early energy reads it (the engine's note record, field for field).
struct BodyPartial {
  double re = 0;       // complex amplitude: amplitude x e^(i phase)
  double im = 0;
  double freq_hz = 0;
  double decay = 0;    // 1/s
  float right_in = 1;  // right channel weight, in phase
  float right_quad = 0;  // right channel weight, in quadrature
  float left = 1;      // left channel weight
  float share = 1;     // share fed into the body
};

// The body's two channels as spectra, built once per engine and then read by any thread.
// Bin j stands for j x bin_hz(), from 0 to half the sample rate.
class BodyResponse {
 public:
  // The transform size for responses of these lengths: at least 65536, a power of two.
  static std::size_t transform_size(std::size_t left_len, std::size_t right_len);

  // Spectra of the two body responses with the send mixed in. Absent only when the sample rate
  // gives no frequency axis (not finite or not above 0).
  static std::optional<BodyResponse> with_send(std::span<const float> left_ir,
                                               std::span<const float> right_ir,
                                               double sample_rate, const BodySend& send);

  // The share (0..1) of a partial to feed into the body, so that no single body resonance lifts
  // or sinks it by more than `limit` (a linear level ratio) against the smoothed response.
  // Channel weights: left, and right as right_in + i right_quad. Allocates nothing.
  float feed_share(double freq_hz, float left, float right_in, float right_quad,
                   float limit) const;

  // Working memory of early_energy, kept by a caller that must not allocate (the sound thread):
  // it grows to the longest partial list and is then reused.
  class Scratch {
    friend class BodyResponse;
    struct Reach {
      double freq_hz;
      double decay;
      std::complex<double> left, right;  // complex amplitude in each channel
    };
    std::vector<Reach> reach_;
  };

  // Energy that the partials deliver to the two channels over the first window_s seconds, body
  // included; pairs more than 40 Hz apart are taken as not interfering.
  double early_energy(std::span<const BodyPartial> partials, double window_s) const;
  double early_energy(std::span<const BodyPartial> partials, double window_s,
                      Scratch& scratch) const;

  double bin_hz() const { return bin_hz_; }
  std::size_t bins() const { return left_.size(); }
  // Channel spectra, send applied.
  std::span<const std::complex<float>> left() const { return left_; }
  std::span<const std::complex<float>> right() const { return right_; }
  // What passes around the body (times the direct gain); all zero without a send.
  std::span<const std::complex<float>> send() const { return send_; }
  // Smoothed mean energy of what really passes the body (a third of an octave either side).
  std::span<const float> body_energy() const { return body_energy_; }

 private:
  BodyResponse() = default;

  std::vector<std::complex<float>> left_, right_, send_;
  std::vector<float> body_energy_;
  double bin_hz_ = 0;
};

}  // namespace melvark
