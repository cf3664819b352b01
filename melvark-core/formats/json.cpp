#include "melvark-core/formats/json.h"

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

// The library's own builder of values, watched as it goes: it stops at nesting past the cap and
// at a key repeated within one object. Linear in the text; the library's callback parser is not
// (it rescans the parent container whenever an object closes).
class StrictBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  StrictBuilder(Json& out, RepeatedKeys repeated_keys)
      : Base(out, /*allow_exceptions=*/false), track_keys_(repeated_keys == RepeatedKeys::kRefused) {}

  bool too_deep() const { return too_deep_; }
  const std::optional<std::string>& repeated() const { return repeated_; }
  const std::optional<std::string>& syntax_error() const { return syntax_error_; }

  bool start_object(std::size_t size) {
    if (!open()) return false;
    if (track_keys_) keys_.emplace_back();
    return Base::start_object(size);
  }
  bool end_object() {
    --depth_;
    if (track_keys_ && !keys_.empty()) keys_.pop_back();
    return Base::end_object();
  }
  bool start_array(std::size_t size) { return open() && Base::start_array(size); }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool key(Json::string_t& key) {
    if (track_keys_ && !keys_.empty() && !keys_.back().insert(key).second) {
      repeated_ = key;
      return false;
    }
    return Base::key(key);
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    syntax_error_ = e.what();
    return false;
  }

 private:
  bool open() {
    if (depth_ >= kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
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
    Json value;
    StrictBuilder builder(value, repeated_keys);
    // Stops at the first fault: a syntax error, nesting too deep or a repeated key.
    if (Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                        /*strict=*/true, /*ignore_comments=*/false)) {
      return value;
    }
    if (builder.syntax_error()) return fail(clean_message(*builder.syntax_error()));
    if (builder.too_deep()) return fail("arrays and objects nested more than {} deep", kMaxJsonDepth);
    if (builder.repeated()) return fail("repeated key \"{}\"", *builder.repeated());
    return fail("unreadable JSON");
  } catch (const Json::exception& e) {
    return fail(clean_message(e.what()));
  }
}

}  // namespace melvark
