// The nonlinear felt hammer striking a string described by its vibration modes.
//
// The hammer is a point mass on a felt spring (force = K * compression^p); the string is a set of
// independent damped oscillators excited through a contact patch at the strike point. The strike
// runs at four times the sample rate for at most 30 ms and gives, per mode, the amplitude and
// phase with which it rings on. A pure function: the same input gives the same numbers, bit for
// bit, whichever mode-step kernel the processor runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace melvark::hammer {

struct StrikeInput {
  std::vector<double> freqs;   // mode frequencies, Hz; entry i is mode number i + 1
  std::vector<double> decays;  // mode decay rates, 1/s; modes past the end use 1.0
  double fundamental = 0;      // the string's f1, Hz
  uint64_t key = 0;            // key index 0..87
  double position = 0.12;      // strike point as a fraction of the string length
  uint64_t strings = 1;        // strings struck together; 0 counts as 1
  double speed = 1.5;          // hammer speed at contact, m/s
  double stiffness = 1;        // felt stiffness factor (1 = reference felt)
  double exponent_add = 0;     // added to the force exponent, not to the stiffness calibration
  double mass_scale = 1;       // hammer mass factor (1 = reference hammer)
};

struct StrikeResult {
  // Mode n rings as amplitudes[n-1] * exp(-alpha_n t) * sin(omega_n t + phases[n-1]), t from the
  // start of the strike; each entry is the mode's share of the string's slope at its far end.
  std::vector<double> amplitudes;
  std::vector<double> phases;  // radians, [0, 2*pi)
};

// What happened during one strike, for tests and measurements; the strike itself never needs it.
struct StrikeStats {
  std::size_t steps = 0;        // mode steps taken
  double end_s = 0;             // time at which the simulation ended
  double first_contact_s = -1;  // first step with force (-1: never touched)
  double last_contact_s = -1;   // last step with force
  double peak_force_n = 0;
  int contacts = 0;             // separate stretches of steps with force
};

enum class ModeKernel { Portable, Avx2 };

// The kernel chosen once per process: AVX2 when the processor has it.
ModeKernel default_kernel();
bool avx2_supported();

StrikeResult strike(const StrikeInput& input, double sample_rate);

// The same strike on a named kernel (Avx2 must be supported), optionally reporting its course.
StrikeResult strike_with(const StrikeInput& input, double sample_rate, ModeKernel kernel,
                         StrikeStats* stats = nullptr);

// The felt's contact integral for force exponent p: the integral of 1/sqrt(1 - x^(1+p)) over
// [0, 1] by a 2000-point midpoint rule after x = 1 - o^2 (about 1.3696 at p = 2.3).
double contact_integral(double p);

}  // namespace melvark::hammer
