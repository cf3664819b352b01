// The working state of one `Model::note` call, which each step of the note fills in turn
// (model_note.cpp holds the order of the steps), and the few helpers more than one step uses.
// Only the note model's own step files include it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <optional>
#include <vector>

#include "melvark-core/formats/midi.h"
#include "melvark-core/model/model.h"
#include "melvark-core/model/voicing.h"
#include "melvark-core/note.h"
#include "melvark-core/rng.h"

namespace melvark {

namespace note_build {

constexpr double kLn1000 = 6.9078;  // ln(1000): a rate r falls 60 dB in 6.9078 / r seconds

// The every-key table's entry for exactly this key, or null when it holds no such key.
inline const NoteData* every_key_entry(const Voicing& table, std::uint8_t key) {
  const auto it = std::lower_bound(table.notes.begin(), table.notes.end(), key,
                                   [](const auto& note, std::uint8_t k) { return note.first < k; });
  if (it == table.notes.end() || it->first != key) return nullptr;
  return &it->second;
}

}  // namespace note_build

// The working state of one `Model::note` call.
struct NoteBuilder {
  const Model& model;
  const Params& m;  // the model's resolved set
  const Params& p;  // the key's own set
  const NoteQuality quality;
  const std::uint64_t note_seed;
  const std::uint8_t key;
  const std::size_t k;
  const double kx;  // key index as a float
  const bool soft;
  bool render_residual = true;  // false: the residual's share is worked out, its noise not made
  AttackResidual residual_storage;  // buffers the residual's noise is written into

  // Per-note quantities.
  unsigned v = 0;  // curved velocity
  double vn = 0;
  double f0 = 0, inharm = 0;
  RuleHammer rule_hammer;
  double fmax = 0;
  double ring_factor = 1;
  double sigma_ring = 0;
  double c_hf = 0;
  double hf_ceiling = 0;
  double f_c = 0;
  double kp = 1, q = 0;
  double ag = 1;
  double d = 0;
  double tm = 0;
  double level = 1;  // Lv
  double note_gain = 1;
  bool voiced = false;
  double bell = 0;
  unsigned strings_own = 1;
  unsigned strings = 1;
  double st = 0, sf = 1;
  double bc = 0;
  double depth = 0;
  double irregularity = 0;
  double ps = 0;
  double ca = 0;
  Rng phase_rng{0};
  Rng strand_rng{0};

  // Spectrum.
  std::vector<double> freqs;
  std::vector<double> rule_amps;  // the rule hammer's amplitudes, kept for the transients
  std::vector<double> amps;
  std::vector<double> phases;
  std::vector<std::optional<Measured>> meas;
  bool measured = false;
  const Voicing* every = nullptr;
  const NoteData* every_entry = nullptr;
  double hw = 1;
  double contact_s = 0;  // Ta

  NoteSpec spec;

  NoteBuilder(const Model& model, std::uint8_t key, bool soft, const NoteQuality& quality,
              std::uint64_t seed)
      : model(model),
        m(model.params_),
        p(model.key_params(static_cast<std::uint8_t>(key - midi::kLowestKey))),
        quality(quality),
        note_seed(seed),
        key(key),
        k(static_cast<std::uint8_t>(key - midi::kLowestKey)),
        kx(static_cast<double>(k)),
        soft(soft) {}

  double loss(double f) const {
    const double l = c_hf * f * f;
    return f_c > 0 ? l / (1.0 + (f / f_c) * (f / f_c)) : l;
  }

  void quantities(std::uint8_t velocity);
  void spectrum();
  void lookup_measured();
  void correct_measured();
  void form_amplitudes();
  void lay_strings();
  void attack();
};

}  // namespace melvark
