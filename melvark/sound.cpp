/*
 * Turns command-line options into a sound and the engine that plays it. augment_args declares the
 * options; once the command is parsed, from_arg_matches_mut reads them into a SoundArgs.
 * SoundSelection::read then loads the built-in or file preset once and keeps it beside the
 * arguments, and its methods give the parameters or build an engine from that. Changes are laid on
 * in a fixed order: preset, then the piano, style and space lists, then --set, then --curve. A
 * layered preset becomes a mixer with one engine per layer.
 */
#include "melvark/sound.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <limits>

#include <CLI/CLI.hpp>

#include "melvark-core/render/selections.h"
#include "melvark-core/stream/layers.h"
#include "melvark-core/formats/utf8.h"
#include "melvark/version.h"

namespace melvark {
namespace {

// The position of a name is its enum value: quality_name indexes with the enum and quality_named
// casts the index back, so both orders have to match.
constexpr std::array<std::string_view, 3> kQualityNames = {"draft", "regular", "final"};
constexpr std::array<std::string_view, 3> kFormatNames = {"f32", "s24", "s16"};

// An unsigned 64-bit number in decimal digits, optionally after one "+".
std::optional<uint64_t> decimal_u64(std::string_view text) {
  // std::from_chars takes no plus sign, so one is taken off here; "+7" gives 7, while "++7" fails
  // the digit test.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  uint64_t value = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: 18446744073709551615 is accepted, one more comes back as out
  // of range and gives nothing.
  if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for most negative values, which a plain char may hold for bytes from
  // 0x80 up.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One engine a layer, all sharing the room of the layer that carries it. A failed build drops
// the mixer and every engine made so far.
Result<std::unique_ptr<Engine>> build_layer_mix(const std::vector<LayerPreset>& layers,
                                                const RoomSharing& sharing, const EngineSpec& spec,
                                                double sample_rate) {
  auto mix = std::make_unique<LayerMix>(sample_rate);
  mix->room_mask = sharing.room_mask;
  mix->room_slot = sharing.room_slot;
  for (const LayerPreset& layer : layers) {
    Result<std::unique_ptr<Engine>> engine = spec.build(layer.params, sample_rate);
    if (!engine) return std::move(engine).take_error();
    mix->set(layer.slot, std::move(engine).value(),
             LayerSpec{.level_db = layer.level_db,
                       .delay_ms = layer.delay_ms,
                       .channels = layer.channels,
                       .octave = layer.octave});
  }
  return std::unique_ptr<Engine>(std::move(mix));
}

}  // namespace

std::string_view quality_name(Quality quality) {
  return kQualityNames[static_cast<std::size_t>(quality)];
}

std::optional<Quality> quality_named(std::string_view name) {
  for (std::size_t i = 0; i < kQualityNames.size(); ++i)
    if (kQualityNames[i] == name) return static_cast<Quality>(i);
  return std::nullopt;
}

std::string_view format_name(Format format) { return kFormatNames[static_cast<std::size_t>(format)]; }

std::optional<Format> format_named(std::string_view name) {
  for (std::size_t i = 0; i < kFormatNames.size(); ++i)
    if (kFormatNames[i] == name) return static_cast<Format>(i);
  return std::nullopt;
}

void SoundArgs::augment_args(CLI::App& command) {
  command.add_option("-p,--preset",
                     "Built-in preset (\"String Section\", or another of `corvane-cli presets`; "
                     "`default`, every preset's base, is the grand piano \"Session Player\"; the "
                     "window starts on String Section when no preset is given)")
      ->type_name("PRESET")
      ->default_val("default")
      ->check(CLI::Validator(
          [](std::string& value) {
            // An empty text tells CLI11 the value is fine; any other text is the error it reports.
            return utf8_fault(value) ? std::string("invalid UTF-8 was detected") : std::string();
          },
          "", ""))
      ->transform([](std::string value) { return preset_id(value); }, "", "");
  command.add_option("--preset-file",
                     "Preset file (JSON: {\"base\": \"<preset>\", \"params\": {\"name\": value, "
                     "...}}); applied after --preset (or the file's base) and before --set")
      ->type_name("PRESET_FILE");
  command.add_option("--piano",
                     "A choice of the Piano list (see `corvane-cli selections`): sets the Build "
                     "and Character knobs. The three lists apply after the preset and before --set")
      ->type_name("PIANO");
  command.add_option("--style",
                     "A choice of the Style list: sets the Hammer, Strike, Strings, Sustain and "
                     "Body knobs")
      ->type_name("STYLE");
  command.add_option("--space", "A choice of the Space list: sets the microphones and the reverb")
      ->type_name("SPACE");
  // take_all keeps repeated uses in the order given, and adjust applies them one by one in that
  // order.
  command.add_option("--set", "Override a preset parameter (key=value); repeatable")
      ->type_name("KEY=VALUE")
      ->take_all();
  // A value of --curve may begin with "-": the option always takes the next word as its value.
  command.add_option("--curve",
                     "A knob's curve along the keyboard: eight bars, on C1 to C8, each the knob's "
                     "shift on the keys there (hardness, aftersound, sustain, "
                     "velocity_brightness, knock); repeatable")
      ->type_name("KNOB=B1,...,B8")
      ->take_all();
  command
      .add_option("-q,--quality",
                  "How much of the piano each note is made of:\n"
                  "  draft: quickest, for checking notes and timing; a plainer tone\n"
                  "  regular: about a third of final's time; no strings ringing in sympathy\n"
                  "  final: the whole piano, body and sympathetic strings (the default)")
      ->type_name("QUALITY")
      ->default_val("final")
      ->check(CLI::IsMember(std::vector<std::string>(kQualityNames.begin(), kQualityNames.end())));
  command.add_option("--seed", "Seed for randomized variation (tuning scatter, body modes)")
      ->type_name("SEED")
      ->default_val("1")
      ->check(CLI::Validator(
          [](std::string& value) {
            // The same reader from_arg_matches_mut uses later, so a seed that passes here also
            // converts there.
            return decimal_u64(value)
                       ? std::string()
                       : fmt::format("invalid value '{}': an unsigned 64-bit whole number is needed",
                                     value);
          },
          "", ""));
  command.add_flag("-v,--verbose")
      ->description("Print what the command found and did in detail, on standard error");
}

Result<SoundArgs> SoundArgs::from_arg_matches_mut(const CLI::App& command) {
  // The command must have been through augment_args, since get_option throws for an unknown name;
  // the catch below turns that into a failure.
  try {
    auto option = [&](const char* name) { return command.get_option(name); };
    auto given = [&](const char* name) -> std::optional<std::string> {
      const CLI::Option* o = option(name);
      if (o->count() == 0) return std::nullopt;
      return o->as<std::string>();
    };
    SoundArgs out;
    out.preset = option("--preset")->as<std::string>();
    out.preset_file = given("--preset-file");
    out.piano = given("--piano");
    out.style = given("--style");
    out.space = given("--space");
    out.sets = option("--set")->results();
    out.curves = option("--curve")->results();
    const std::string quality = option("--quality")->as<std::string>();
    std::optional<Quality> q = quality_named(quality);
    if (!q) return fail("--quality: {} not in {{draft,regular,final}}", quality);
    out.quality = *q;
    const std::string seed = option("--seed")->as<std::string>();
    std::optional<uint64_t> s = decimal_u64(seed);
    if (!s) return fail("--seed: invalid value '{}': an unsigned 64-bit whole number is needed", seed);
    out.seed = *s;
    out.verbose = option("--verbose")->count() > 0;
    return out;
  } catch (const CLI::Error& e) {
    // Passed as an argument, since braces in the message itself would be read as format fields.
    return fail("{}", e.what());
  }
}

Result<std::optional<PresetLayers>> SoundArgs::chosen() const {
  const BuiltIn* built_in = built_in_named(preset);
  if (!preset_file) {
    // No file and no built-in of that name: the empty result sends SoundSelection::sound to the
    // core piano presets by name.
    if (!built_in) return std::optional<PresetLayers>();
    Result<PresetLayers> layers = preset_layers(built_in->text, built_in->name, "default");
    if (!layers) return std::move(layers).take_error();
    return std::optional<PresetLayers>(std::move(layers).value());
  }
  // A file's own base wins; without one, it lays over the named piano preset, but never over a
  // built-in string preset.
  Result<PresetLayers> layers =
      load_preset_layers(*preset_file, built_in ? std::string_view("default") : preset);
  if (!layers) return std::move(layers).take_error();
  return std::optional<PresetLayers>(std::move(layers).value());
}

Status SoundArgs::adjust(Params& params) const {
  // Applied in this order, so where two lists set the same parameter the later one stands. A
  // failure part way leaves the changes made so far in `params`; sound and engine therefore work
  // on copies and drop them on an error.
  const std::array<std::pair<const Selector*, const std::optional<std::string>*>, 3> lists = {{
      {&selections::piano(), &piano},
      {&selections::style(), &style},
      {&selections::space(), &space},
  }};
  for (const auto& [list, wanted] : lists) {
    if (!*wanted) continue;
    const Selection* choice = list->find(**wanted);
    if (!choice)
      return fail("no {} called '{}' (see `corvane-cli selections`)", lower(list->name), **wanted);
    list->apply(*choice, params);
  }
  for (const std::string& text : sets)
    if (Status s = params.apply_override(text); !s) return s;
  for (const std::string& text : curves)
    if (Status s = params.apply_curve(text); !s) return s;
  return {};
}

Result<Params> SoundArgs::params() const {
  // Each call reads the preset anew, file included. Holding one SoundSelection reads it once for
  // several uses.
  Result<SoundSelection> selection = SoundSelection::read(*this);
  if (!selection) return std::move(selection).take_error();
  return selection->params();
}

Result<Params> SoundArgs::player_params() const {
  Result<SoundSelection> selection = SoundSelection::read(*this);
  if (!selection) return std::move(selection).take_error();
  return selection->player_params();
}

EngineSpec SoundArgs::engine_spec() const {
  // Dynamics of 0 leaves the parameter as the preset or --set has it, because EngineSpec::build
  // overrides it only above 0.
  return EngineSpec{.seed = seed, .dynamics = 0, .quality = quality_level(quality)};
}

RoomSharing room_sharing(std::span<const LayerPreset> layers) {
  RoomSharing out;
  bool found = false;
  for (const LayerPreset& layer : layers) {
    // One bit per slot in use: layers in slots 0 and 2 give 0b101, which is 5.
    out.room_mask = static_cast<uint8_t>(out.room_mask | (1u << layer.slot));
    // The first layer marked wins should several be; with none marked, room_slot keeps its
    // default.
    if (layer.room && !found) {
      out.room_slot = layer.slot;
      found = true;
    }
  }
  return out;
}

Result<SoundSelection> SoundSelection::read(SoundArgs args) {
  // Has to come before the arguments are moved away below. From here on the loaded layers are
  // kept, so a preset file changed later has no effect on this selection.
  Result<std::optional<PresetLayers>> chosen = args.chosen();
  if (!chosen) return std::move(chosen).take_error();
  return SoundSelection(std::move(args), std::move(chosen).value());
}

Result<Params> SoundSelection::sound(bool for_player) const {
  // A chosen preset answers with its first layer, even when layered, and for_player then makes no
  // difference: it matters only for a core piano preset, where player_preset adds the Studio
  // space. adjust runs afterwards, so --space is applied on top of that.
  Result<Params> base = chosen_ ? Result<Params>(chosen_->layers.front().params)
                        : for_player ? player_preset(args_.preset)
                                     : params::preset(args_.preset);
  if (!base) return base;
  if (Status s = args_.adjust(*base); !s) return std::move(s).take_error();
  return base;
}

Result<Params> SoundSelection::params() const { return sound(false); }

Result<Params> SoundSelection::player_params() const { return sound(true); }

Result<std::unique_ptr<Engine>> SoundSelection::engine(const Params& params,
                                                        double sample_rate) const {
  const EngineSpec spec = args_.engine_spec();
  // A single sound is built from the `params` handed in. A layered one leaves them unused and
  // builds from its own layers.
  if (!chosen_ || !chosen_->layered) return spec.build(params, sample_rate);
  // A copy, because adjust changes its argument and chosen_ must stay as read for the next call.
  // Each layer gets the same lists, overrides and curves.
  std::vector<LayerPreset> layers = chosen_->layers;
  for (LayerPreset& layer : layers)
    if (Status s = args_.adjust(layer.params); !s) return std::move(s).take_error();
  return build_layer_mix(layers, room_sharing(layers), spec, sample_rate);
}

void WindowCli::augment_args(CLI::App& command) {
  command.description("Corvane: the player in a window of its own");
  command.footer(
      "Tarquel, named by --make-video and --folder, is the composing program that plays Corvane "
      "and asks it for renders and videos over OSC.");
  // CLI11 ends parsing at this flag by throwing CallForVersion, which the code that runs the parse
  // has to catch.
  command.set_version_flag("-V,--version", fmt::format("Corvane {}", kVersion));
}

}  // namespace melvark
