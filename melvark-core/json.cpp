#include "melvark-core/json.h"

#include <set>
#include <string>
#include <vector>

namespace melvark {
namespace {

// nlohmann's messages start with "[json.exception.parse_error.101] parse error at "; the user
// needs only the rest.
std::string clean_message(const std::string& what) {
  std::string s = what;
  if (!s.empty() && s[0] == '[') {
    auto close = s.find("] ");
    if (close != std::string::npos) s = s.substr(close + 2);
  }
  const std::string prefix = "parse error at ";
  if (s.rfind(prefix, 0) == 0) s = s.substr(prefix.size());
  return s;
}

}  // namespace

Result<Json> parse_json_strict(std::string_view text, RepeatedKeys repeated_keys) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return fail("a byte-order mark is not allowed");
  }
  // nlohmann stops at a NUL byte as at the end of the text, so what follows it would go unread.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return fail("a NUL byte at byte {}", nul);
  }
  std::vector<std::set<std::string>> open_objects;
  std::string repeated;
  bool too_deep = false;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        // Returning false drops the value, so nothing deeper is built while the parser runs on.
        if (depth >= kMaxJsonDepth) {
          too_deep = true;
          return false;
        }
        if (event == Json::parse_event_t::object_start) open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (repeated_keys == RepeatedKeys::kRefused && !open_objects.empty() &&
            !open_objects.back().insert(parsed.get<std::string>()).second && repeated.empty()) {
          repeated = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                             /*ignore_comments=*/false);
    if (too_deep) return fail("arrays and objects nested more than {} deep", kMaxJsonDepth);
    if (!repeated.empty()) return fail("repeated key \"{}\"", repeated);
    return value;
  } catch (const Json::exception& e) {
    return fail(clean_message(e.what()));
  }
}

}  // namespace melvark
