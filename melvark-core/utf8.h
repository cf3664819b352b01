#pragma once
// UTF-8 encoding of code points, shared by every module that builds text from characters.

#include <string>

namespace melvark {

// Appends one code point as UTF-8; a surrogate or a value beyond U+10FFFF becomes U+FFFD.
void append_utf8(std::string& out, char32_t cp);

}  // namespace melvark
