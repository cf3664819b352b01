// The `video` command's options, apart from its run: the console program parses them without
// loading the video maker.
#include <string>

#include <CLI/CLI.hpp>

#include "melvark/cli/video_cmd.h"
#include "melvark/options.h"

namespace melvark {

// The option names are looked up again as strings in from_arg_matches_mut, where get_option throws
// for a name not declared, so rename an option in both places.
void VideoArgs::augment_args(CLI::App& command) {
  command.add_option("input", "Input MIDI file")->type_name("INPUT")->required();
  command.add_option("-o,--output",
                     "The video file to write (.mp4); else into the videos folder, named from the "
                     "title and date")
      ->type_name("OUTPUT");
  SoundArgs::augment_args(command);
  command.add_option("--title", "The title at the top (else the file's name)")->type_name("TITLE");
  command.add_option("--second-line", "The line under the title")->type_name("SECOND_LINE");
  // Parsing takes whatever word is given here; run_video checks it and fails on an unknown theme.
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
  // The check asks for a whole number and leaves the range alone. run_video clamps and scales it:
  // 250 becomes 0.25, and 1500 becomes 1000, then 1.0.
  command.add_option("--picture-position",
                     "Which part of the picture the video shows: 0 to 1000 along the cropped "
                     "direction (0 the left or top edge, 500 the middle; out of range, clamped)")
      ->type_name("0..1000")
      ->check(cli::number(cli::NumberType::I64))
      ->default_val("500");
  // This has no default because leaving it out has its own meaning: with a picture, run_video then
  // takes the colour from the picture. Giving "colors" skips that and leaves the look's note
  // colour unset.
  command.add_option("--note-color",
                     "The falling notes' and lit keys' colour with the picture: #RRGGBB, or "
                     "colors (the theme's); left out, the picture's own colour, as the video box "
                     "starts")
      ->type_name("colors|#RRGGBB");
}

Result<VideoArgs> VideoArgs::from_arg_matches_mut(const CLI::App& command) {
  VideoArgs args;
  // Keeps an option that was left out (nullopt) apart from one given with an empty value, which a
  // plain string could not do.
  auto text = [&](const char* name) -> std::optional<std::string> {
    const CLI::Option* o = command.get_option(name);
    if (o->count() == 0) return std::nullopt;
    return o->as<std::string>();
  };
  auto flag = [&](const char* name) { return command.get_option(name)->count() > 0; };
  std::optional<std::string> input = text("input");
  // The parser already requires the input; this test keeps the dereference below valid on its own.
  if (!input) return cli::missing("input");
  args.input = *input;
  args.output = text("--output");
  Result<SoundArgs> sound = SoundArgs::from_arg_matches_mut(command);
  if (!sound) return std::move(sound).take_error();
  args.sound = std::move(sound).value();
  args.title = text("--title");
  args.second_line = text("--second-line").value_or("");
  // Read directly rather than through text(): an option standing at its default has a count of 0,
  // so text() would answer nullopt and lose the default.
  args.theme = command.get_option("--theme")->as<std::string>();
  args.landscape = flag("--landscape");
  args.no_tag = flag("--no-tag");
  args.no_end_card = flag("--no-end-card");
  args.no_progress_bar = flag("--no-progress-bar");
  args.tarquel = flag("--tarquel");
  args.software = flag("--software");
  args.picture = text("--picture");
  args.picture_look = command.get_option("--picture-look")->as<std::string>();
  // The number is stored as typed, even outside 0 to 1000.
  Result<int64_t> position = cli::number_value<int64_t>(command, "--picture-position");
  if (!position) return cli::missing("picture_position");
  args.picture_position = *position;
  args.note_color = text("--note-color");
  return args;
}

}  // namespace melvark
