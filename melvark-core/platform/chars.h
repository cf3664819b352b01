// Unicode's case mapping and character classes beyond ASCII, as the system's tables give them.
#pragma once

namespace melvark::platform {

// The simple lower-case mapping of a code point; the code point itself when there is none.
char32_t system_lower_case(char32_t cp);
// True for a letter or a digit.
bool system_letter_or_digit(char32_t cp);

}  // namespace melvark::platform
