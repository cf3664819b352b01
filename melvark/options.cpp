/*
 * Checks option values as text while the command line is parsed, and turns them into numbers when
 * a command reads them. Both steps go through parse_number, so a text that passed the check for a
 * type also reads as that type. The validators answer with a message that names the accepted
 * range, while the readers return a Result whose error comes from missing().
 */
#include "melvark/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include <fmt/format.h>

namespace melvark::cli {
namespace {

// The whole text must be one number: from_chars skips no leading spaces, takes no plus sign, and
// stops at the first character that does not fit, so "12x" fails the end test. Out-of-range values
// set ec, as "300" does for uint8_t, and a minus sign is refused for unsigned types.
template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if constexpr (std::is_floating_point_v<T>) {
    auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
    // from_chars accepts "inf" and "nan", so finiteness needs a test of its own.
    if (text.empty() || ec != std::errc() || end != last || !std::isfinite(value)) return {};
  } else {
    auto [end, ec] = std::from_chars(first, last, value, 10);
    if (text.empty() || ec != std::errc() || end != last) return {};
  }
  return value;
}

// Returns nothing when the text is good, else the message to show.
std::optional<std::string> check_text(NumberType type, const std::string& text) {
  bool ok = false;
  const char* what = "";
  switch (type) {
    case NumberType::U8:
      ok = parse_number<uint8_t>(text).has_value();
      what = "a whole number from 0 to 255";
      break;
    case NumberType::U16:
      ok = parse_number<uint16_t>(text).has_value();
      what = "a whole number from 0 to 65535";
      break;
    case NumberType::U32:
      ok = parse_number<uint32_t>(text).has_value();
      what = "a whole number from 0 to 4294967295";
      break;
    case NumberType::U64:
    case NumberType::Size:
      ok = parse_number<uint64_t>(text).has_value();
      what = "a whole number from 0 to 18446744073709551615";
      break;
    case NumberType::I64:
      ok = parse_number<int64_t>(text).has_value();
      what = "a whole number from -9223372036854775808 to 9223372036854775807";
      break;
    case NumberType::F32:
      ok = parse_number<float>(text).has_value();
      what = "a finite number";
      break;
    case NumberType::F64:
      ok = parse_number<double>(text).has_value();
      what = "a finite number";
      break;
  }
  if (ok) return std::nullopt;
  return fmt::format("invalid value '{}': {} is needed", text, what);
}

}  // namespace

CLI::Validator number(NumberType type) {
  // To CLI11 an empty string from a validator means the value is accepted.
  return CLI::Validator(
      [type](std::string& text) { return check_text(type, text).value_or(std::string()); }, "", "");
}

CLI::Validator whole_number_up_to(uint64_t most) {
  return CLI::Validator(
      [most](std::string& text) {
        const std::optional<uint64_t> value = parse_number<uint64_t>(text);
        if (value && *value <= most) return std::string();
        return fmt::format("invalid value '{}': a whole number from 0 to {} is needed", text, most);
      },
      "", "");
}

template <typename T>
Result<T> number_value(const CLI::App& command, const std::string& name) {
  const CLI::Option* option = command.get_option_no_throw(name);
  if (!option) return missing(name);
  // Reads the option as text and parses it here, so uint8_t is read as a number and not as a
  // character.
  std::optional<T> value = parse_number<T>(option->as<std::string>());
  if (!value) return missing(name);
  return *value;
}

template <typename T>
Result<std::optional<T>> optional_number(const CLI::App& command, const std::string& name) {
  const CLI::Option* option = command.get_option_no_throw(name);
  // An option left out gives an empty value even if it has a default; number_value would return
  // that default.
  if (!option || option->count() == 0) return std::optional<T>();
  Result<T> value = number_value<T>(command, name);
  if (!value) return std::move(value).take_error();
  return std::optional<T>(*value);
}

// The header only declares these templates, so a type can be used elsewhere only if it is
// instantiated here; another one fails at link time.
template Result<uint8_t> number_value<uint8_t>(const CLI::App&, const std::string&);
template Result<uint16_t> number_value<uint16_t>(const CLI::App&, const std::string&);
template Result<uint32_t> number_value<uint32_t>(const CLI::App&, const std::string&);
template Result<uint64_t> number_value<uint64_t>(const CLI::App&, const std::string&);
template Result<int64_t> number_value<int64_t>(const CLI::App&, const std::string&);
template Result<float> number_value<float>(const CLI::App&, const std::string&);
template Result<double> number_value<double>(const CLI::App&, const std::string&);
template Result<std::optional<uint8_t>> optional_number<uint8_t>(const CLI::App&,
                                                                 const std::string&);
template Result<std::optional<uint16_t>> optional_number<uint16_t>(const CLI::App&,
                                                                   const std::string&);
template Result<std::optional<int64_t>> optional_number<int64_t>(const CLI::App&,
                                                                 const std::string&);
template Result<std::optional<float>> optional_number<float>(const CLI::App&, const std::string&);
template Result<std::optional<double>> optional_number<double>(const CLI::App&, const std::string&);

Error missing(std::string_view id) {
  std::string field(id);
  // The leading dashes must go before the replacement, or they would become underscores:
  // "--sample-rate" gives "sample_rate".
  field.erase(0, field.find_first_not_of('-'));
  std::replace(field.begin(), field.end(), '-', '_');
  return fail("the following required argument was not provided: {}", field);
}

}  // namespace melvark::cli
