// What each render quality lets the piano make, in one record that the streaming piano and the
// whole-piece renderer both read, so that the two make a quality level the same way.
#pragma once

#include <cstddef>

#include "melvark-core/note.h"
#include "melvark-core/render/render.h"

namespace melvark {

struct QualitySettings {
  NoteQuality note;             // how much of each note the model makes
  std::size_t body_modes = 80;  // modes of each side's body response
  // The strings that ring in sympathy (`resonance`, `string_ring`) are modelled.
  bool sympathetic_strings = false;
  // The body is kept as spectra for even keys and regulation (the streaming piano's). Regular
  // keeps it too: without the feed shares and the level law, each key's level follows where its
  // few partials fall on the body's modes, and neighbouring keys step by up to 9 dB.
  bool body_spectra = false;
};

constexpr QualitySettings quality_settings(QualityLevel level) {
  switch (level) {
    case QualityLevel::Draft:
      return {.note = kDraftNote, .body_modes = 80};
    case QualityLevel::Regular:
      return {.note = kRegularNote, .body_modes = 80, .body_spectra = true};
    case QualityLevel::Final:
      return {
          .note = kFinalNote,
          .body_modes = 320,
          .sympathetic_strings = true,
          .body_spectra = true,
      };
  }
  return {.note = kRegularNote, .body_modes = 80};
}

}  // namespace melvark
