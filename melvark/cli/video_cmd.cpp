#include "melvark/cli/video_cmd.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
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
  const fs::path absolute = path.empty() ? fs::path() : fs::absolute(path, ec);
  return ec || path.empty() ? path : absolute.string();
}

}  // namespace

void VideoArgs::augment_args(CLI::App& command) {
  command.add_option("input", "Input MIDI file")->type_name("INPUT")->required();
  command.add_option("-o,--output",
                     "The video file to write (.mp4); else into the videos folder, named from the "
                     "title and date")
      ->type_name("OUTPUT");
  SoundArgs::augment_args(command);
  command.add_option("--title", "The title at the top (else the file's name)")->type_name("TITLE");
  command.add_option("--second-line", "The line under the title")->type_name("SECOND_LINE");
  command.add_option("--theme", "The colours: ambrell, warm or light")
      ->type_name("THEME")
      ->default_val("ambrell");
  command.add_flag("--landscape")->description("Landscape 1920x1080 instead of vertical 1080x1920");
  command.add_flag("--no-tag")->description("Leave out the \"Made with\" line along the bottom");
  command.add_flag("--no-end-card")->description("Leave out the end card");
  command.add_flag("--no-progress-bar")->description("Leave out the progress bar under the title");
  command.add_flag("--tarquel")->description(
                   "The song comes from the composing program Tarquel: the video says \"Made "
                   "with Tarquel + Corvane\"");
  command.add_flag("--software")
      ->description("Encode on the system's software encoder (x264), not the graphics hardware's");
  command.add_option("--picture", "A JPEG or PNG picture behind the falling notes")
      ->type_name("PICTURE");
  command.add_option("--picture-look",
                     "How the picture is shown: as-is, dimmed or blurred (blurred and dimmed)")
      ->type_name("PICTURE_LOOK")
      ->default_val("as-is");
  command.add_option("--picture-position",
                     "Which part of the picture the video shows: 0 to 1000 along the cropped "
                     "direction (0 the left or top edge, 500 the middle; out of range, clamped)")
      ->type_name("0..1000")
      ->check(cli::number(cli::NumberType::I64))
      ->default_val("500");
  command.add_option("--note-color",
                     "The falling notes' and lit keys' colour with the picture: #RRGGBB, or "
                     "colors (the theme's); left out, the picture's own colour, as the video box "
                     "starts")
      ->type_name("colors|#RRGGBB");
}

Result<VideoArgs> VideoArgs::from_arg_matches_mut(const CLI::App& command) {
  VideoArgs args;
  auto text = [&](const char* name) -> std::optional<std::string> {
    const CLI::Option* o = command.get_option(name);
    if (o->count() == 0) return std::nullopt;
    return o->as<std::string>();
  };
  auto flag = [&](const char* name) { return command.get_option(name)->count() > 0; };
  std::optional<std::string> input = text("input");
  if (!input) return cli::missing("input");
  args.input = *input;
  args.output = text("--output");
  Result<SoundArgs> sound = SoundArgs::from_arg_matches_mut(command);
  if (!sound) return std::move(sound).take_error();
  args.sound = std::move(sound).value();
  args.title = text("--title");
  args.second_line = text("--second-line").value_or("");
  args.theme = command.get_option("--theme")->as<std::string>();
  args.landscape = flag("--landscape");
  args.no_tag = flag("--no-tag");
  args.no_end_card = flag("--no-end-card");
  args.no_progress_bar = flag("--no-progress-bar");
  args.tarquel = flag("--tarquel");
  args.software = flag("--software");
  args.picture = text("--picture");
  args.picture_look = command.get_option("--picture-look")->as<std::string>();
  Result<int64_t> position = cli::number_value<int64_t>(command, "--picture-position");
  if (!position) return cli::missing("picture_position");
  args.picture_position = *position;
  args.note_color = text("--note-color");
  return args;
}

Status run_video(const VideoArgs& args, std::ostream& out, std::ostream& err) {
  Result<ThemeName> theme = theme_named(args.theme);
  if (!theme) return std::move(theme).take_error();
  // Paths typed in a console are relative to its folder; the maker's checks want whole paths.
  const std::string input = whole(args.input);
  if (std::optional<std::string> refusal = make::midi_refused(input, "Corvane"))
    return fail(*refusal);
  if (std::optional<std::string> refusal = output_refused(args)) return fail(*refusal);

  Look look;
  look.title = args.title ? *args.title : song::title_of(args.input);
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
    const fs::path absolute = fs::absolute(*target, ec);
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
  job.midi_path = input;
  job.videos_folder = videos;
  auto sound = std::make_shared<SoundSelection>(std::move(selection).value());
  job.sound_factory = [sound, params = std::move(params).value()](double rate) {
    return sound->engine(params, rate);
  };
  job.look = std::move(look);
  job.picture = std::move(decoded);
  job.hardware_allowed = !args.software;
  VideoProgress progress;
  Result<Made> made = make::make(std::move(job), progress);
  if (!made) return std::move(made).take_error();

  std::string shown = made->path.string();
  if (args.output) {
    // A rename within one folder: the old file stays whole until the new one takes its name.
    std::error_code ec;
    const bool replacing = fs::exists(*target, ec);
    fs::rename(made->path, *target, ec);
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
