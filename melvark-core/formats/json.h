// Strict JSON reading. Our formats refuse what nlohmann accepts by default: a UTF-8 byte-order
// mark, a key repeated within one object (where the format says so), text after the value
// (a NUL byte included, which nlohmann takes for the end), and nesting deeper than any of our
// documents goes.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "melvark-core/result.h"

namespace melvark {

using Json = nlohmann::json;

// Arrays and objects nest at most this deep. Our deepest documents nest four levels; the cap
// keeps the recursive copies, comparisons and writes of a parsed value within the stack.
inline constexpr int kMaxJsonDepth = 64;

// What a key repeated within one object does: refuses the text, or the later occurrence counts.
enum class RepeatedKeys { kRefused, kLaterCounts };

// The error message says what is wrong and where ("line 2, column 7: ..."); callers add the
// file name.
Result<Json> parse_json_strict(std::string_view text,
                               RepeatedKeys repeated_keys = RepeatedKeys::kRefused);

}  // namespace melvark
