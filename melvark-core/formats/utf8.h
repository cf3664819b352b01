#pragma once
// UTF-8 for the whole tree: one decoder, one validator, the named rules by which broken text is
// repaired, and the case and character classes names are compared and cut by. Every module that
// reads characters out of outside text, or builds text from characters, goes through here.
//
// Well-formed means Unicode's definition: no overlong forms, no surrogates, nothing past
// U+10FFFF. A fault is a maximal subpart: the longest start of a well-formed sequence (at least
// one byte), so that one broken character counts as one, as Unicode recommends and as Python's
// and iconv's decoders do.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace melvark {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One character read from the front of a text.
struct Utf8Char {
  char32_t cp = kReplacementChar;  // the code point; U+FFFD for a fault
  std::size_t length = 1;          // bytes taken: the sequence, or the fault's maximal subpart
  bool valid = true;
};

// The character at the front of `text`, which must not be empty.
Utf8Char read_utf8(std::string_view text);

// The byte offset where `text` stops being well-formed, or none when all of it is.
std::optional<std::size_t> utf8_fault(std::string_view text);
inline bool valid_utf8(std::string_view text) { return !utf8_fault(text).has_value(); }

// How broken text is repaired.
enum class Repair {
  kEachFault,  // each maximal subpart becomes one U+FFFD (what people are shown)
  kEachByte,   // each byte that starts no character becomes one U+FFFD
  kLatin1,     // each byte that starts no character stands for itself in Latin-1 (typed keys)
};

// The code points of `text`, broken stretches repaired by `rule`.
std::u32string code_points(std::string_view text, Repair rule = Repair::kEachFault);

// `text` as well-formed UTF-8, broken stretches repaired by `rule`.
std::string repaired_utf8(std::string_view text, Repair rule = Repair::kEachFault);
inline std::string lossy_utf8(std::string_view text) { return repaired_utf8(text); }
inline std::string lossy_per_byte(std::string_view text) {
  return repaired_utf8(text, Repair::kEachByte);
}

// Appends one code point as UTF-8; a surrogate or a value beyond U+10FFFF becomes U+FFFD.
void append_utf8(std::string& out, char32_t cp);
std::string utf8_of(std::span<const char32_t> cps);

// The characters of `text`, a fault counting as one.
std::size_t char_count(std::string_view text);
// The byte offset after the first `count` characters of `text` (its size when it has fewer).
std::size_t byte_after_chars(std::string_view text, std::size_t count);
// The start of the character that holds byte `at` (at most `text.size()`): back over
// continuation bytes, so that a cut there never splits a character.
std::size_t char_start(std::string_view text, std::size_t at);

// Unicode case and classes come from the C.UTF-8 locale whatever the process locale is; without
// that locale only ASCII is folded and classified.
char32_t lower_case(char32_t cp);
// `text` in lower case; bytes that are not UTF-8 stay as they are, so that two different broken
// names never compare equal. Capital I with dot above, the one letter whose lower case is two
// characters, becomes "i" and a combining dot.
std::string lower_case(std::string_view text);
bool letter_or_digit(char32_t cp);
// Unicode's White_Space property (the C library leaves the no-break spaces out).
bool white_space(char32_t cp);

}  // namespace melvark
