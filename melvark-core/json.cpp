#include "melvark-core/json.h"

#include <optional>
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

// One pass over the text that builds nothing: it finds what our formats refuse (nesting past the
// cap, a key repeated within one object) and the syntax errors, in time linear in the text. The
// value itself is then built by the library's plain parser, which is linear too; its callback
// parser is not (it rescans the parent container whenever an object closes).
class StrictCheck {
 public:
  explicit StrictCheck(RepeatedKeys repeated_keys) : track_keys_(repeated_keys == RepeatedKeys::kRefused) {}

  bool too_deep() const { return too_deep_; }
  const std::optional<std::string>& repeated() const { return repeated_; }
  const std::optional<std::string>& syntax_error() const { return syntax_error_; }

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) {
    open(true);
    return true;
  }
  bool end_object() {
    close(true);
    return true;
  }
  bool start_array(std::size_t) {
    open(false);
    return true;
  }
  bool end_array() {
    close(false);
    return true;
  }
  bool key(Json::string_t& key) {
    // Keys are kept only for the objects within the cap; deeper ones refuse the text anyway.
    if (track_keys_ && depth_ <= kMaxJsonDepth && !keys_.empty() &&
        !keys_.back().insert(key).second && !repeated_) {
      repeated_ = key;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    syntax_error_ = e.what();
    return false;
  }

 private:
  void open(bool object) {
    // Parsing goes on past the cap, so a syntax error further on is still the one reported.
    if (depth_ >= kMaxJsonDepth) too_deep_ = true;
    ++depth_;
    if (object && track_keys_ && depth_ <= kMaxJsonDepth) keys_.emplace_back();
  }
  void close(bool object) {
    if (object && track_keys_ && depth_ <= kMaxJsonDepth && !keys_.empty()) keys_.pop_back();
    if (depth_ > 0) --depth_;
  }

  bool track_keys_;
  int depth_ = 0;
  bool too_deep_ = false;
  std::vector<std::set<std::string>> keys_;  // one per open object, innermost last
  std::optional<std::string> repeated_;
  std::optional<std::string> syntax_error_;
};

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
  try {
    StrictCheck check(repeated_keys);
    Json::sax_parse(text.begin(), text.end(), &check, Json::input_format_t::json, /*strict=*/true,
                    /*ignore_comments=*/false);
    if (check.syntax_error()) return fail(clean_message(*check.syntax_error()));
    if (check.too_deep()) return fail("arrays and objects nested more than {} deep", kMaxJsonDepth);
    if (check.repeated()) return fail("repeated key \"{}\"", *check.repeated());
    return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true,
                       /*ignore_comments=*/false);
  } catch (const Json::exception& e) {
    return fail(clean_message(e.what()));
  }
}

}  // namespace melvark
