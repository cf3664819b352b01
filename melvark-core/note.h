// The records that carry one piano strike from the note model to whatever sounds it. All of them
// are plain values: they own their lists and hold no reference to the model that made them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace melvark {

// One exponentially decaying sinusoid; the common currency of the note model, the impulse
// responses and the oscillator banks.
struct Partial {
  double freq = 0;    // Hz
  double amp = 0;     // initial peak amplitude, linear
  double decay = 0;   // 1/s while the damper is off: envelope exp(-decay t)
  double damped = 0;  // 1/s added while the damper rests on the string; 0 = never cut
  double phase = 0;   // rad

  bool operator==(const Partial&) const = default;
};

// How much of a note the render quality lets the model make.
struct NoteQuality {
  unsigned max_partials = 24;   // per string; partials above 0.45 sr or 20 kHz are never made
  unsigned max_strings = 2;     // caps the key's own 1, 2 or 3 strings
  bool extra_partials = false;  // second vibration direction per string partial, and phantoms

  bool operator==(const NoteQuality&) const = default;
};

inline constexpr NoteQuality kDraftNote{24, 2, false};
inline constexpr NoteQuality kRegularNote{24, 2, true};
inline constexpr NoteQuality kFinalNote{160, 3, true};

// Strand byte of a record that no strand moves.
inline constexpr std::uint8_t kNoStrand = 255;

// The felt-on-string contact noise of a strike.
struct ContactNoise {
  double level = 0;  // linear; the engine scales it by the velocity's dynamics gain
  double band = 0;   // centre frequency, Hz, at most 9000
  double time = 0;   // decay time constant, s

  bool operator==(const ContactNoise&) const = default;
};

// The measured attack residual rendered for one strike at the model's sample rate.
struct AttackResidual {
  std::vector<float> first;
  std::optional<std::vector<float>> second;  // the stereo signal; absent when rendered empty

  bool operator==(const AttackResidual&) const = default;
};

// Everything the engine needs to sound one strike.
struct NoteSpec {
  // The strings' records first (one or two per string and partial number), then the phantom,
  // transient and ping partials.
  std::vector<Partial> partials;
  // Per record: the strand (0..19) that moves it, or kNoStrand.
  std::vector<std::uint8_t> strands;
  // Per record: 2s + 1 for the first vibration direction of string s (from 0), 2s + 2 for its
  // second, 0 for records of no string.
  std::vector<std::uint8_t> voices;
  std::optional<ContactNoise> noise;       // absent when its level is 0
  std::optional<AttackResidual> residual;  // absent when off or its table is missing
  double rise = 0;                         // s, the plain attack's rise time
  double onset = 0;                        // s, time constant of the measured onset build-up
  double knock_level = 0;                  // the hammer's knock on the string
  double knock_time = 0;                   // s
  double impact_level = 0;                 // the soundboard's impact knock
  double contact = 0;                      // s, the hammer's contact time on the string
  double impact_time = 0;                  // s
  double pan = 0;                          // -0.5 .. 0.5, low keys negative
  double damper = 0;                       // 0 .. 1, 0 = no damper

  bool operator==(const NoteSpec&) const = default;
};

}  // namespace melvark
