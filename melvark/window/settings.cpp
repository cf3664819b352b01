#include "melvark/window/settings.h"

#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "melvark-core/platform/fileio.h"
#include "melvark-core/platform/replace.h"
#include "melvark/desktop.h"
#include "melvark/files.h"

namespace melvark::live {
namespace {

// Far above a real settings file, which holds a few dozen keys.
constexpr std::size_t kMaxSettingsBytes = 1 << 20;

std::optional<Json> read_object(const std::filesystem::path& path) {
  // A FIFO or device would block the window; the file is small.
  Result<std::string> text = read_regular_file(path.string(), kMaxSettingsBytes);
  if (!text) return std::nullopt;
  // A repeated key is no reason to lose every setting: the later one counts, as most readers do.
  Result<Json> parsed = parse_json_strict(*text, RepeatedKeys::kLaterCounts);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed).value();
}

bool positive_whole(const Json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>() > 0;
  if (value.is_number_integer()) return value.get<int64_t>() > 0;
  if (value.is_number_float()) {
    const double v = value.get<double>();
    return std::isfinite(v) && v > 0 && std::floor(v) == v;
  }
  return false;
}

}  // namespace

std::optional<std::filesystem::path> default_settings_path() {
  std::optional<std::filesystem::path> folder = desktop::app_data_folder();
  if (!folder) return std::nullopt;
  return *folder / "Corvane" / "settings.json";
}

std::optional<std::string> setting(const std::filesystem::path& path, std::string_view key) {
  std::optional<Json> object = read_object(path);
  if (!object) return std::nullopt;
  auto it = object->find(key);
  if (it == object->end() || !it->is_string()) return std::nullopt;
  std::string value = it->get<std::string>();
  if (value.empty()) return std::nullopt;
  return value;
}

Json settings_object(const std::filesystem::path& path) {
  std::optional<Json> object = read_object(path);
  return object ? std::move(*object) : Json::object();
}

Result<std::optional<std::filesystem::path>> set_aside_damaged(const std::filesystem::path& path) {
  Result<std::string> text = read_regular_file(path.string(), kMaxSettingsBytes);
  if (!text) return std::optional<std::filesystem::path>();
  Result<Json> parsed = parse_json_strict(*text, RepeatedKeys::kLaterCounts);
  if (parsed && parsed->is_object()) return std::optional<std::filesystem::path>();
  // A hundred earlier damaged copies mean something else is wrong; the last name is reused.
  constexpr int kMostCopies = 100;
  std::filesystem::path aside;
  for (int n = 1; n <= kMostCopies; ++n) {
    aside = path;
    aside += n == 1 ? std::string(".damaged") : fmt::format(".damaged.{}", n);
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(aside, ec))) break;
  }
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec) return fail(ec.message());
  return std::optional<std::filesystem::path>(aside);
}

std::string settings_text(const Json& object) {
  // A folder name need not be UTF-8; the library would throw rather than write it.
  return object.dump(2, ' ', false, Json::error_handler_t::replace);
}

Status write_setting(const std::filesystem::path& path, std::string_view key,
                     std::string_view value) {
  Json object = settings_object(path);
  object[std::string(key)] = std::string(value);
  auto version = object.find("version");
  if (version == object.end() || !positive_whole(*version)) object["version"] = 1;
  const std::string text = settings_text(object);
  // Only a regular file (or a new one): a FIFO would be written in place, and opening it waits
  // for a reader that never comes, with the window not yet shown.
  if (platform::place_output(path.string()).in_place) return fail("not a regular file");
  return write_whole(path.string(), std::span<const char>(text.data(), text.size()));
}

void keep_setting(const std::filesystem::path& path, std::string_view key, std::string_view value) {
  Status written = write_setting(path, key, value);
  if (!written) {
    std::fputs(fmt::format("settings {}: {}\n", path.string(), written.error()).c_str(), stderr);
  }
}

}  // namespace melvark::live
