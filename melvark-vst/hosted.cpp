#include "melvark-vst/hosted.h"

#include <fmt/format.h>

#include <cmath>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <span>
#include <system_error>
#include <vector>

#include "melvark-core/formats/json.h"
#include "melvark-core/platform/env.h"
#include "melvark-core/platform/self.h"
#include "melvark-core/stream/dynamics.h"
#include "melvark/desktop.h"
#include "melvark/window/window_args.h"
#include "melvark/presets.h"

namespace melvark::vst {

namespace {

constexpr std::string_view kBase = "default";
constexpr std::string_view kStateLabel = "piano kept by the host";

// A number, or null when it is not finite (JSON has no infinities).
Json number_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

char letter(std::size_t slot) { return static_cast<char>('A' + std::min<std::size_t>(slot, 3)); }

}  // namespace

Result<std::unique_ptr<App>> hosted_app(uint32_t rate, const std::filesystem::path& home) {
  // The window program's own command line, so that the plug-in starts as the program does: a
  // player delay of 10 ms and no OSC listener.
  WindowParse parsed = parse_window_args({"Corvane", "--delay", "0.01", "--osc-in", "0"});
  if (!parsed.args) return fail(parsed.err.empty() ? std::string("the plug-in's arguments did not parse") : parsed.err);
  LiveArgs args = std::move(parsed.args->live);
  args.host_rate = rate;
  args.home = home;
  Result<std::unique_ptr<App>> app = App::create(args);
  if (!app) return std::move(app).take_error();
  if ((*app)->output != OutputMode::Host || !(*app)->player) return fail("the player has no host side");
  return app;
}

std::string piano_text(const App& app) {
  Json doc = Json::object();
  doc["base"] = std::string(kBase);
  doc["dynamics"] = number_or_null(app.dynamics);
  Json layers = Json::array();
  std::size_t on = 0;
  for (std::size_t s = 0; s < 4; ++s) {
    if (!app.slot_on[s]) continue;
    ++on;
    // The slot being edited holds its sound in the App's edited parameters.
    const Params& params = s == app.current ? app.params : app.slots[s].params;
    Json layer = live::layer_json(s, app.layer_specs[s], params);
    layer["delay"] = number_or_null(static_cast<double>(app.layer_specs[s].delay_ms));
    layer["level"] = number_or_null(static_cast<double>(app.layer_specs[s].level_db));
    layers.push_back(std::move(layer));
  }
  doc["layers"] = std::move(layers);
  if (on >= 2) doc["room"] = std::string(1, letter(app.room));
  if (app.sliders != 3) doc["sliders"] = static_cast<int>(app.sliders);
  if (!(app.touch == Touch{})) doc["touch"] = app.touch.text();
  doc["volume"] = number_or_null(static_cast<double>(app.volume));
  // nlohmann's object keeps its keys in byte order and writes doubles in their shortest form
  // that reads back the same, whole values with ".0".
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Status check_state(std::string_view text) {
  Result<PresetLayers> read = preset_layers(text, kStateLabel, kBase);
  if (!read) return std::move(read).take_error();
  // The reader also takes a single sound (and, leniently, what is not an object at all); the
  // plug-in only ever writes a layered document, and what it would not write it does not keep.
  if (!read->layered) return fail("the {} is not a layered preset", kStateLabel);
  return {};
}

bool utf8_valid(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(bytes[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += len;
  }
  return true;
}

uint64_t told_of(std::string_view text) {
  std::vector<std::byte> bytes(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = static_cast<std::byte>(text[i]);
  bytes.back() = std::byte{0xFF};
  return dynamics::siphash13(bytes);
}

std::string host_line(std::string_view name, uint32_t rate, uint64_t largest_block) {
  const std::string_view shown = name.empty() ? std::string_view("a host that did not give its name") : name;
  if (largest_block != 0) return fmt::format("{}, {} Hz, largest block {}", shown, rate, largest_block);
  return fmt::format("{}, {} Hz", shown, rate);
}

std::filesystem::path home_folder() {
  namespace fs = std::filesystem;
  static const int anchor = 0;  // any address inside this module
  if (std::optional<fs::path> module = melvark::platform::file_holding(&anchor)) {
    const fs::path contents = module->parent_path().parent_path();
    if (!contents.empty() && module->has_parent_path() && module->parent_path().has_parent_path()) {
      std::ifstream in(contents / "Resources" / "home.txt", std::ios::binary);
      if (in) {
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        constexpr std::string_view kSpace = " \t\n\v\f\r";
        const std::size_t first = text.find_first_not_of(kSpace);
        if (first != std::string::npos && utf8_valid(text)) {
          const std::size_t last = text.find_last_not_of(kSpace);
          const fs::path named(text.substr(first, last - first + 1));
          std::error_code ec;
          if (fs::is_directory(named, ec) && !ec) return named;
        }
      }
    }
  }
  if (std::optional<std::string> home = melvark::platform::env("MELVARK_HOME"))
    return fs::path(*home);
  return desktop::user_folder();
}

}  // namespace melvark::vst
