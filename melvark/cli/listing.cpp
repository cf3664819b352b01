#include "melvark/cli/listing.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <limits>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "melvark-core/formats/audio.h"
#include "melvark-core/signal/loudness.h"
#include "melvark-core/platform/paths.h"
#include "melvark-core/base/numtext.h"
#include "melvark-core/base/params.h"
#include "melvark-core/render/selections.h"
#include "melvark/live/sliders.h"
#include "melvark/presets.h"

namespace melvark {
namespace {

using Json = nlohmann::json;

bool is_curve_param(std::size_t row) {
  return std::find(kCurveParams.begin(), kCurveParams.end(), ParamId{row}) != kCurveParams.end();
}

// Pretty JSON with two-space indentation; text that is not UTF-8 (a path, say) is replaced
// rather than stopping the output.
void print_json(const Json& value, std::ostream& out) {
  out << value.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
}

std::string lower_ascii(std::string_view text) {
  std::string s(text);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// What `loudness` reports of a file without levelling it.
struct Measured {
  double lufs = 0;
  double true_peak_db = 0;
  double seconds = 0;
};

// Two passes over the file, a block at a time: loudness and each channel's sample peak, then
// the true peak, which starts from those peaks. A file of any length costs a block of memory.
Result<Measured> measure_file(const std::string& path) {
  std::optional<loudness::Integrator> integrator;
  float left_peak = 0.0f, right_peak = 0.0f;
  uint64_t frames = 0;
  uint32_t rate = 0;
  // The first frame holding a sample no level can be measured of, and what is wrong with it.
  std::optional<uint64_t> faulty;
  std::string fault;
  const audio::BlockSink first{
      [&](uint32_t sample_rate) {
        integrator.emplace(static_cast<double>(sample_rate));
        left_peak = right_peak = 0.0f;
        frames = 0;
        rate = sample_rate;
        faulty.reset();
      },
      [&](std::span<const float> left, std::span<const float> right) {
        integrator->add(left, right);
        left_peak = std::max(left_peak, loudness::sample_peak(left));
        right_peak = std::max(right_peak, loudness::sample_peak(right));
        for (std::size_t i = 0; i < left.size() && !faulty; ++i) {
          for (float x : {left[i], right[i]}) {
            if (std::optional<std::string> f = audio::sample_fault(x); f && !faulty) {
              faulty = frames + i;
              fault = std::move(*f);
            }
          }
        }
        frames += left.size();
      }};
  if (Status s = audio::stream(path, first); !s) return std::move(s).take_error();
  // A sample that is no number turns every later loudness block into none: the file would pass
  // for silence, or for whatever came before it; one far beyond full scale measures as a
  // loudness no sound has.
  if (faulty) {
    return fail("{}: a sample {} at {:.3f} s", path, fault,
                static_cast<double>(*faulty) / static_cast<double>(rate));
  }
  Measured out;
  out.lufs = integrator->lufs();
  out.seconds = static_cast<double>(frames) / static_cast<double>(rate);
  out.true_peak_db = -std::numeric_limits<double>::infinity();
  // Silence has no peak to look for between its samples.
  if (left_peak > 0.0f || right_peak > 0.0f) {
    std::optional<loudness::TruePeak> peak;
    const audio::BlockSink second{
        [&](uint32_t) { peak.emplace(left_peak, right_peak); },
        [&](std::span<const float> left, std::span<const float> right) { peak->add(left, right); }};
    if (Status s = audio::stream(path, second); !s) return std::move(s).take_error();
    out.true_peak_db = peak->db();
  }
  return out;
}

}  // namespace

std::optional<std::string_view> panel_of(std::string_view name) {
  const std::optional<std::size_t> row = Params::index(name);
  if (!row || kParamTable[*row].name != name) return std::nullopt;
  for (bool strings : {false, true}) {
    for (const live::SliderGroup& group : live::groups(strings)) {
      const auto& ids = group.sliders;
      if (std::find(ids.begin(), ids.end(), ParamId{*row}) != ids.end()) return group.name;
    }
  }
  return std::nullopt;
}

void list_presets(const PresetsArgs& args, std::ostream& out) {
  if (!args.json) {
    out << "Corvane's presets (--preset \"String Section\"):\n";
    for (const BuiltIn& preset : built_ins()) {
      out << fmt::format("{:<20} {}\n", preset.name, preset.description);
    }
    return;
  }
  Json list = Json::array();
  for (const params::PresetInfo& info : params::presets()) {
    // Every listed piano preset exists.
    Result<Params> p = params::preset(info.name);
    Json values = Json::object();
    if (p) {
      for (const ParamValue& v : p->iter()) values[std::string(v.spec.name)] = v.value;
    }
    list.push_back({{"name", info.name}, {"description", info.description}, {"params", values}});
  }
  print_json(list, out);
}

Status list_params(const ParamsArgs& args, std::ostream& out) {
  if (!args.json) {
    for (const ParamSpec& row : kParamTable) {
      out << fmt::format("{:<20} {:>7} [{} .. {}]  {}\n", row.name, plain_number(row.default_value),
                         plain_number(row.min), plain_number(row.max), row.help);
    }
    return {};
  }
  Result<Params> session = player_preset("default");
  if (!session) return std::move(session).take_error();
  Json list = Json::array();
  for (const ParamValue& v : session->iter()) {
    const std::string_view name = v.spec.name;
    Json curve = nullptr;
    if (std::optional<CurveBars> bars = session->curve(ParamId{v.index})) {
      curve = Json::array();
      for (double bar : *bars) curve.push_back(bar + v.value);
    }
    std::optional<std::string_view> panel = panel_of(name);
    list.push_back({
        {"curve", is_curve_param(v.index)},
        {"default", v.spec.default_value},
        {"hint", v.spec.help},
        {"label", live::label(name)},
        {"max", v.spec.max},
        {"min", v.spec.min},
        {"name", name},
        {"panel", panel ? Json(*panel) : Json(nullptr)},
        {"session_player", v.value},
        {"session_player_curve", curve},
    });
  }
  print_json(list, out);
  return {};
}

void list_selections(const SelectionsArgs& args, std::ostream& out) {
  if (!args.json) {
    for (const Selector* list : selections::all()) {
      std::string groups;
      for (std::string_view g : list->groups) {
        if (!groups.empty()) groups += ", ";
        groups += g;
      }
      out << fmt::format("{} (--{}): sets {}\n", list->name, lower_ascii(list->name), groups);
      for (const Selection& choice : list->choices) {
        out << fmt::format("  {:<15} {}\n", choice.name, choice.description);
      }
    }
    return;
  }
  Json lists = Json::array();
  for (const Selector* list : selections::all()) {
    Json choices = Json::array();
    for (const Selection& choice : list->choices) {
      Json knobs = Json::object();
      for (const auto& [name, value] : list->values(choice)) knobs[std::string(name)] = value;
      choices.push_back({{"about", choice.description}, {"knobs", knobs}, {"name", choice.name}});
    }
    Json groups = Json::array();
    for (std::string_view g : list->groups) groups.push_back(g);
    lists.push_back({{"choices", choices}, {"name", list->name}, {"panels", groups}});
  }
  print_json(lists, out);
}

Status measure_loudness(const LoudnessArgs& args, std::ostream& out) {
  Json list = Json::array();
  for (const std::string& path : args.files) {
    Result<Measured> measured = measure_file(path);
    if (!measured) return std::move(measured).take_error();
    const double lufs = measured->lufs;
    const double peak = measured->true_peak_db;
    std::optional<Levelled> levelled;
    if (args.to) {
      // Levelling runs the limiter over the whole sound up to eight times: it holds the file.
      Result<audio::Channels> file = audio::read_audio_file(path);
      if (!file) return std::move(file).take_error();
      audio::Channels& c = *file;
      levelled = loudness::level_to_at_most(c.left, c.right, c.sample_rate, *args.to, -1.0, 12.0);
    }
    if (args.json) {
      Json l = nullptr;
      if (levelled) {
        l = {{"gain", levelled->gain_db},
             {"limited", levelled->limiter_depth_db},
             {"limited_share", levelled->limiter_share},
             {"lufs", levelled->after_lufs},
             {"true_peak", levelled->true_peak_db}};
      }
      list.push_back({{"file", path},
                      {"levelled", l},
                      {"lufs", lufs},
                      {"seconds", measured->seconds},
                      {"true_peak", peak}});
      continue;
    }
    const std::string name = platform::text_of(platform::path_of(path).filename());
    // Silence measures minus infinity for both, and their difference is no number: written as
    // the system writes one ("NaN"), never the C library's "-nan".
    const double over = peak - lufs;
    const std::string over_text =
        std::isnan(over) ? fmt::format("{:>4}", "NaN") : fmt::format("{:>4.1f}", over);
    out << fmt::format(
        "{:<44} {:>6.1f} LUFS   true peak {:>+5.1f} dB   peak over loudness {} dB\n", name, lufs,
        peak, over_text);
    if (args.to) {
      // Silence cannot be brought anywhere; the line says so instead of a levelling.
      out << fmt::format("{:<44} {}\n", "", levelled ? levelled->says() : std::string("silence"));
    }
    out.flush();
  }
  if (args.json) print_json(list, out);
  return {};
}

}  // namespace melvark
