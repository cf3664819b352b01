#pragma once
// UTF-8 encoding of code points and the mending of broken text, shared by every module that
// builds text from characters or shows outside text.

#include <string>
#include <string_view>

namespace melvark {

// Appends one code point as UTF-8; a surrogate or a value beyond U+10FFFF becomes U+FFFD.
void append_utf8(std::string& out, char32_t cp);

// `text` with every valid stretch kept and each byte that starts no character replaced by U+FFFD.
std::string lossy_per_byte(std::string_view text);

}  // namespace melvark
