// The measured tables the program carries as JSON text. Each entry is the text of one data file
// in its table's format (melvark-core/data/tables/, measured by tools/measure/ from the
// Salamander Grand Piano V3 recordings and embedded at build time); an entry without text
// leaves its table absent unless an override file names one.
#pragma once

#include <optional>
#include <string_view>

namespace melvark {

enum class BuiltinTable {
  VoicingBase,   // MELVARK_VOICING
  VoicingTop,    // MELVARK_VOICING_TOP
  VoicingTopB,   // MELVARK_VOICING_TOP_B
  VoicingEvery,  // MELVARK_VOICING_EVERY
  Touch,         // MELVARK_TOUCH
  Strike,        // MELVARK_STRIKE
  Regulation,    // MELVARK_REGULATION
  TopLevel,      // MELVARK_TOP_LEVEL
  ToneMatch,     // MELVARK_TONE_MATCH
  ToneEven,      // MELVARK_TONE_EVEN
  RingTone,      // MELVARK_RING_TONE
  Ring,          // MELVARK_RING
  RingB,         // MELVARK_RING_B
  Ping,          // MELVARK_PING
  Residual,      // no override variable
};

// The embedded texts, one per file data/tables/<name>.json.
namespace builtin_text {
extern const std::string_view voicing;
extern const std::string_view voicing_top;
extern const std::string_view voicing_top_b;
extern const std::string_view touch;
extern const std::string_view regulation;
extern const std::string_view top_level;
extern const std::string_view tone_match;
extern const std::string_view tone_even;
extern const std::string_view ring_tone;
extern const std::string_view ring;
extern const std::string_view ring_b;
extern const std::string_view ping;
extern const std::string_view residual;
}  // namespace builtin_text

// The built-in text of a table, or none when the program carries no measurement for it.
inline std::optional<std::string_view> builtin_table_text(BuiltinTable table) {
  switch (table) {
    case BuiltinTable::VoicingBase: return builtin_text::voicing;
    case BuiltinTable::VoicingTop: return builtin_text::voicing_top;
    case BuiltinTable::VoicingTopB: return builtin_text::voicing_top_b;
    case BuiltinTable::Touch: return builtin_text::touch;
    case BuiltinTable::Regulation: return builtin_text::regulation;
    case BuiltinTable::TopLevel: return builtin_text::top_level;
    case BuiltinTable::ToneMatch: return builtin_text::tone_match;
    case BuiltinTable::ToneEven: return builtin_text::tone_even;
    case BuiltinTable::RingTone: return builtin_text::ring_tone;
    case BuiltinTable::Ring: return builtin_text::ring;
    case BuiltinTable::RingB: return builtin_text::ring_b;
    case BuiltinTable::Ping: return builtin_text::ping;
    case BuiltinTable::Residual: return builtin_text::residual;
    // The recordings hold every third key, not every key; the strike table is the note model's
    // prompt-speed exponent, which no recording shows.
    case BuiltinTable::VoicingEvery:
    case BuiltinTable::Strike:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace melvark
