// Texts across the plug-in interface: fixed-size 8-bit and 16-bit fields that always end in a
// zero, and 16-bit texts from the host read back as UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace melvark::vst {

// Clears `field` (`units` bytes) and writes as much of `text` as leaves room for the ending zero.
void put_text(char* field, std::size_t units, std::string_view text);
// The same for a 16-bit field: `text` (UTF-8) is written as UTF-16 code units; a character whose
// units do not all fit is left out whole.
void put_text(char16_t* field, std::size_t units, std::string_view text);
// The UTF-8 form of the 16-bit text up to its first zero unit or `units` units, whichever comes
// first; unpaired surrogates become U+FFFD.
std::string utf8_of(const char16_t* text, std::size_t units);

}  // namespace melvark::vst
