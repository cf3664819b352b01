#include "melvark/cli/video_cmd.h"

#include "melvark-core/platform/paths.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "melvark-core/platform/replace.h"
#include "melvark/desktop.h"
#include "melvark/options.h"
#include "melvark/video/picture_colour.h"
#include "melvark/video/song.h"
#include "melvark/video/video_maker.h"
#include "melvark/video_choices.h"

namespace melvark {
namespace {

namespace fs = std::filesystem;

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Between straight double quotes, with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text) { return fmt::format("{:?}", text); }

Result<ThemeName> theme_named(std::string_view text) {
  const std::string word = lower_ascii(text);
  if (word == "ambrell" || word == "dark") return ThemeName::Ambrell;
  if (word == "warm") return ThemeName::Warm;
  if (word == "light") return ThemeName::Light;
  return fail("no theme {}: ambrell, warm or light", quoted(text));
}

Result<uint8_t> picture_look(std::string_view text) {
  const std::string word = lower_ascii(text);
  if (word == "as-is" || word == "as is" || word == "asis") return uint8_t{0};
  if (word == "dimmed" || word == "dim") return uint8_t{1};
  if (word == "blurred" || word == "blur" || word == "blurred and dimmed") return uint8_t{2};
  return fail("no picture look {}: as-is, dimmed or blurred", quoted(text));
}

// Checked before any work: an output that would replace one of the command's own inputs, or
// that cannot take a video at all.
std::optional<std::string> output_refused(const VideoArgs& args) {
  if (!args.output) return std::nullopt;
  const std::string& output = *args.output;
  if (output.empty()) return std::string("cannot make an empty path absolute");
  const platform::OutputPlace place = platform::place_output(output);
  if (place.folder) return fmt::format("cannot write {}: {}", output, platform::kFolderText);
  // Another user's link, FIFO or file in a folder open to all: the rename over it would fail
  // with the system's bare "Operation not permitted", or write where it must not.
  if (!place.refused.empty()) return fmt::format("cannot write {}: {}", output, place.refused);
  // The video is renamed into place: that would put a regular file where a device or FIFO was.
  if (place.in_place) return fmt::format("cannot write {}: it is not a regular file", output);
  std::vector<std::pair<const char*, std::string>> inputs = {{"the MIDI file", args.input}};
  if (args.picture) inputs.emplace_back("the picture", *args.picture);
  if (args.sound.preset_file) inputs.emplace_back("the preset file", *args.sound.preset_file);
  for (const auto& [what, input] : inputs) {
    if (!input.empty() && platform::same_file(output, input)) {
      return fmt::format("-o {} is {} itself; it would be overwritten", output, what);
    }
  }
  return std::nullopt;
}

std::string whole(const std::string& path) {
  std::error_code ec;
  const fs::path absolute =
      path.empty() ? fs::path() : fs::absolute(platform::path_of(path), ec);
  return ec || path.empty() ? path : platform::text_of(absolute);
}

}  // namespace

Status run_video(const VideoArgs& args, std::ostream& out, std::ostream& err) {
  Result<ThemeName> theme = theme_named(args.theme);
  if (!theme) return std::move(theme).take_error();
  // Paths typed in a console are relative to its folder; the maker's checks want whole paths.
  const std::string input = whole(args.input);
  if (std::optional<std::string> refusal = make::midi_refused(input, "Corvane"))
    return fail(*refusal);
  if (std::optional<std::string> refusal = output_refused(args)) return fail(*refusal);

  Look look;
  look.title = args.title ? *args.title : song::title_of(platform::path_of(args.input));
  look.second_line = args.second_line;
  look.made_with = args.tarquel ? "Made with Tarquel + Corvane" : "Made with Corvane";
  if (args.picture) {
    Result<uint8_t> shown = picture_look(args.picture_look);
    if (!shown) return std::move(shown).take_error();
    const double position = static_cast<double>(std::clamp<int64_t>(args.picture_position, 0, 1000)) / 1000.0;
    look.picture = BackdropChoice{whole(*args.picture), position, *shown};
  }
  if (args.note_color && !args.note_color->empty()) {
    if (lower_ascii(*args.note_color) != "colors") {
      std::optional<hand::Colour> colour = hand::hex_colour(*args.note_color);
      if (!colour)
        return fail("The video's note color must be colors or #RRGGBB, not “{}”.", *args.note_color);
      look.note_colour = Rgb{(*colour)[0], (*colour)[1], (*colour)[2]};
    }
  }
  // Taking the picture's own colour decodes it; the same decode then serves the video's cover.
  std::shared_ptr<const backdrop::Source> decoded;
  if (args.picture && !(args.note_color && !args.note_color->empty())) {
    const NoteArea area = note_area(args.landscape);
    Result<backdrop::Source> source = backdrop::load(whole(*args.picture), area.width, area.height);
    if (!source) return std::move(source).take_error();
    Result<Rgb> own = palette::picture_colour(*source);
    if (!own) return std::move(own).take_error();
    look.note_colour = *own;
    decoded = std::make_shared<const backdrop::Source>(std::move(source).value());
  }
  look.tag = !args.no_tag;
  look.card = !args.no_end_card;
  look.bar = !args.no_progress_bar;
  look.landscape = args.landscape;
  look.theme = *theme;

  fs::path videos;
  // Where the output goes: a link is followed to the file it names, which is replaced beside
  // itself (the video is made in that folder and renamed there).
  std::optional<std::string> target;
  if (args.output) {
    target = platform::place_output(*args.output).target;
    std::error_code ec;
    const fs::path absolute = fs::absolute(platform::path_of(*target), ec);
    if (ec) return fail(ec.message());
    videos = absolute.parent_path();
  } else {
    videos = desktop::user_folder() / "videos";
  }

  Result<SoundSelection> selection = SoundSelection::read(args.sound);
  if (!selection) return std::move(selection).take_error();
  Result<Params> params = selection->player_params();
  if (!params) return std::move(params).take_error();

  Job job;
  job.midi_path = platform::path_of(input);
  job.videos_folder = videos;
  auto sound = std::make_shared<SoundSelection>(std::move(selection).value());
  job.sound_factory = [sound, params = std::move(params).value()](double rate) {
    Result<std::unique_ptr<Engine>> engine = sound->engine(params, rate);
    // The render's threads for this quality: the encoder needs the other cores.
    if (engine) (*engine)->use_threads(offline_threads(quality_level(sound->args().quality)));
    return engine;
  };
  job.look = std::move(look);
  job.picture = std::move(decoded);
  job.hardware_allowed = !args.software;
  VideoProgress progress;
  Result<Made> made = make::make(std::move(job), progress);
  if (!made) return std::move(made).take_error();

  std::string shown = platform::text_of(made->path);
  if (args.output) {
    // A rename within one folder: the old file stays whole until the new one takes its name.
    std::error_code ec;
    const bool replacing = fs::exists(platform::path_of(*target), ec);
    fs::rename(made->path, platform::path_of(*target), ec);
    if (ec) return fail("{}: {}", *args.output, ec.message());
    if (replacing) err << fmt::format("note: replaced the file that was at {}\n", *args.output);
    shown = *args.output;
  }
  out << fmt::format(
      "{} ({:.1f} s, made in {:.1f} s{}): {}\n", shown, made->length_s, made->seconds_taken,
      made->software ? ", on the system's software encoder after the hardware's failed" : "",
      made->level_report);
  return {};
}

}  // namespace melvark
