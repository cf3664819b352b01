// The measured tables the program carries as JSON text. Each entry is the text of one data file
// in its table's format; an entry without text leaves its table absent unless an override file
// names one. Measured data goes here: fill the entry's text and nothing else changes.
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

// The built-in text of a table, or none when the program carries no measurement for it.
inline std::optional<std::string_view> builtin_table_text(BuiltinTable table) {
  switch (table) {
    case BuiltinTable::VoicingBase:
    case BuiltinTable::VoicingTop:
    case BuiltinTable::VoicingTopB:
    case BuiltinTable::VoicingEvery:
    case BuiltinTable::Touch:
    case BuiltinTable::Strike:
    case BuiltinTable::Regulation:
    case BuiltinTable::TopLevel:
    case BuiltinTable::ToneMatch:
    case BuiltinTable::ToneEven:
    case BuiltinTable::RingTone:
    case BuiltinTable::Ring:
    case BuiltinTable::RingB:
    case BuiltinTable::Ping:
    case BuiltinTable::Residual:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace melvark
