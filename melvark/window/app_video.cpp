// The window application's song videos: opening a request (the box, or a video started at once),
// the Make-video box's presses, the running video's progress and end, and the news sent to the
// composing program that asked ("/mk/video": started, progress, done, failed, cancelled, busy).
//
// Index
//   open_video        busy / failed / the box / a video for the composing program
//   start_video       the order from the box and the heard sound; "started" once the worker runs
//   video_box         the box's presses
//   make_video        the Make video action
//   video_tick        the command line's request, progress, the end
//   keep_video_choices  video.json, a failure said once
#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "melvark-core/platform/paths.h"
#include "melvark-core/stream/layers.h"
#include "melvark-core/formats/utf8.h"
#include "melvark/desktop.h"
#include "melvark/window/app.h"
#include "melvark/live/osc_replies.h"

namespace melvark {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBusyText = "A video is already being made. Make video shows how far it is.";
constexpr std::string_view kNothingHeard =
    "Nothing is heard: every layer is muted, so there's no sound for a video.";
constexpr std::string_view kNoMaker =
    "The video couldn't be made: this version of Corvane makes no videos from the window yet.";

std::optional<std::string> plain_midi_check(const fs::path& midi) {
  std::error_code ec;
  if (fs::is_regular_file(midi, ec)) return std::nullopt;
  return fmt::format("That isn't a MIDI file Corvane can open: {}.", lossy_utf8(midi.string()));
}

}  // namespace

void App::open_video(VideoRequest request) {
  const bool wants_box = std::holds_alternative<std::monostate>(request.choices);
  if (video || (wants_box && video_dialog)) {
    video_news(request.reply, "busy", 0, "");
    if (!request.reply) status = std::string(kBusyText);
    return;
  }
  std::optional<std::string> problem = video_seams.midi_refused ? video_seams.midi_refused(request.midi)
                                                                : plain_midi_check(request.midi);
  if (!problem) {
    if (auto* refused = std::get_if<std::string>(&request.choices)) {
      problem = *refused;
    } else if (auto* refused_folder = std::get_if<std::string>(&request.folder)) {
      problem = *refused_folder;
    }
  }
  if (problem) {
    status = *problem;
    video_news(request.reply, "failed", 0, *problem);
    return;
  }
  auto box = std::make_unique<VideoBox>(
      VideoBox::open(std::move(request), video_seams,
                     video_choices_file ? video_choices_file : hand::choices_file()));
  if (wants_box) {
    if (box->choices_problem)
      status = fmt::format("The remembered video choices could not be read, so the box starts "
                           "from its defaults: {}",
                           *box->choices_problem);
    video_dialog = std::move(box);
    dialog = VideoDialog{};
    return;
  }
  // A request with a reply address is the composing program's; one typed on the command line
  // without it is the user's own, and Tarquel has nothing to do with it.
  const bool for_tarquel = box->request.reply.has_value();
  if (start_video(*box)) status = for_tarquel ? "Making a video for Tarquel." : "Making the video.";
}

bool App::start_video(VideoBox& box) {
  const std::optional<platform::UdpAddress>& reply = box.request.reply;
  HeardLayers heard = heard_layers();
  std::optional<std::string_view> refusal;
  if (heard.layers.empty()) {
    refusal = kNothingHeard;
  } else if (!video_seams.make) {
    refusal = kNoMaker;
  }
  if (refusal) {
    status = std::string(*refusal);
    video_news(reply, "failed", 0, *refusal);
    return false;
  }
  const bool tarquel_folder = std::get<bool>(box.request.folder);
  fs::path folder = own_folder() / "videos";
  if (tarquel_folder) {
    if (std::optional<fs::path> documents = desktop::known_folder(desktop::KnownFolder::Documents))
      folder = *documents / "Tarquel" / "videos";
  }
  VideoOrder order;
  order.midi = box.request.midi;
  order.videos_folder = folder;
  order.title = box.title;
  order.made_with = box.request.preset ? "Made with Tarquel + Corvane" : "Made with Corvane";
  order.choices = box.choices;
  order.sound = [heard = std::move(heard), spec = engine_spec,
                 builder = builder_](double rate) -> Result<std::unique_ptr<Engine>> {
    auto mix = std::make_unique<LayerMix>(rate);
    for (const LayerPreset& layer : heard.layers) {
      Result<std::unique_ptr<Engine>> engine = builder->build_now(layer.params, spec, rate);
      if (!engine) return std::move(engine).take_error();
      mix->set(layer.slot, std::move(engine).value(),
               LayerSpec{.level_db = layer.level_db, .delay_ms = layer.delay_ms,
                         .channels = layer.channels, .octave = layer.octave});
    }
    mix->room_slot = heard.room_slot;
    mix->room_mask = heard.room_mask;
    if (heard.room_only) mix->silence(heard.room_slot, true);
    // The render's threads for this quality: the encoder needs the other cores.
    mix->use_threads(offline_threads(spec.quality));
    return std::unique_ptr<Engine>(std::move(mix));
  };
  // A running video gives way: it is cancelled and waited for, and its asker hears so.
  video.reset();
  auto running = std::make_unique<RunningVideo>(reply, now());
  // "started" only for a worker that really runs; one that could not start ends on the next
  // tick with the work-stopped message.
  if (running->start(std::move(order), video_seams.make)) video_news(reply, "started", 0, "");
  video = std::move(running);
  return true;
}

void App::keep_video_choices(const hand::Choices& choices) {
  Status kept = choices.keep(video_choices_file ? video_choices_file : hand::choices_file());
  if (kept) {
    video_store_failure_said = false;
    return;
  }
  if (video_store_failure_said) return;
  video_store_failure_said = true;
  say(fmt::format("The video choices could not be stored: {}.", without_full_stops(kept.error())));
}

void App::video_box(uint8_t press) {
  video_box_press(press);
  // The box model shows the Make-video box exactly while its state is here.
  if (!video_dialog && dialog && std::holds_alternative<VideoDialog>(*dialog)) dialog.reset();
}

void App::video_box_press(uint8_t press) {
  if (!video_dialog) return;
  VideoBox& box = *video_dialog;
  const bool choosing = std::holds_alternative<stage::Choosing>(box.stage);
  switch (press) {
    case 0:
      if (!choosing) return;
      keep_video_choices(box.choices);
      if (start_video(box)) {
        box.stage = stage::Making{};
        status = "Making the video.";
      } else {
        video_dialog.reset();
      }
      return;
    case 1:
      if (!choosing) return;
      keep_video_choices(box.choices);
      video_dialog.reset();
      return;
    case 2:
      if (std::holds_alternative<stage::Making>(box.stage) && video) video->progress().cancel.store(true);
      return;
    case 3:
      if (std::holds_alternative<stage::Making>(box.stage)) {
        video_aside = std::move(video_dialog);
      } else {
        video_dialog.reset();
      }
      return;
    case 4:
    case 5: {
      const auto* done = std::get_if<stage::Saved>(&box.stage);
      if (!done) return;
      Status s = press == 4 ? spawn(done->path.string()) : desktop::show_in_folder(done->path);
      if (!s)
        status = fmt::format("{}. The video is {}.", without_full_stops(s.error()), done->path.string());
      return;
    }
    default:
      return;
  }
}

void App::make_video() {
  if (video) {
    // The box of the video being made comes back; a composing program's video has no box here.
    if (video_aside) {
      video_dialog = std::move(video_aside);
      dialog = VideoDialog{};
    } else if (video->reply()) {
      status = "A video is being made for Tarquel; Tarquel shows how far it is.";
    }
    return;
  }
  if (!file) {
    status = "Open a MIDI file first. Make video then makes a video of it with the sound as it is.";
    return;
  }
  VideoRequest request;
  // A file opened by a relative path (the MIDI list's are relative to the home folder) is named
  // whole: the maker takes whole paths only.
  const fs::path opened = platform::path_of(file->path);
  std::error_code ec;
  const fs::path whole = fs::absolute(opened, ec);
  request.midi = ec ? opened : whole;
  request.title = hand::first_chars(
      video_seams.title_of ? video_seams.title_of(request.midi) : request.midi.stem().string(), 200);
  request.folder = false;
  open_video(std::move(request));
}

void App::video_tick() {
  // Another box took the Make-video box's place: a box whose video runs is kept aside.
  if (video_dialog && !(dialog && std::holds_alternative<VideoDialog>(*dialog))) {
    if (std::holds_alternative<stage::Making>(video_dialog->stage)) {
      video_aside = std::move(video_dialog);
    } else {
      video_dialog.reset();
    }
  }
  if (video_request) {
    VideoRequest request = std::move(*video_request);
    video_request.reset();
    open_video(std::move(request));
  }
  if (!video) return;

  const SteadyClock::time_point at = now();
  VideoProgress& progress = video->progress();
  const uint32_t permille = progress.permille.load(std::memory_order_relaxed);
  const uint32_t percent = std::min<uint32_t>(permille, 1000) / 10;
  const double elapsed = std::chrono::duration<double>(at - progress.started).count();
  const std::string left = left_text(seconds_left(permille, progress.seconds_left.load(), elapsed));
  if (video->reply()) {
    status = fmt::format("Making a video for Tarquel: {}%{}. Make video stops it.", percent,
                         left.empty() ? "" : ", " + left);
  } else if (video_dialog) {
    if (auto* making = std::get_if<stage::Making>(&video_dialog->stage)) {
      making->left = left;
      making->percent = percent;
    }
  }
  if (at - video->last_news >= std::chrono::seconds(1)) {
    video->last_news = at;
    video_news(video->reply(), "progress", static_cast<int32_t>(percent), left);
  }

  std::optional<RunningVideo::Outcome> outcome = video->poll();
  if (!outcome) return;
  video->finish();
  const std::optional<platform::UdpAddress> reply = video->reply();
  video.reset();
  if (*outcome) {
    const VideoMade& made = **outcome;
    video_news(reply, "done", 100, made.path.string());
    const std::string text = saved_text(made);
    saved = SavedVideo{made.path, text};
    status = text;
  } else {
    const std::string& message = outcome->error();
    if (message == kVideoCancelled) {
      video_news(reply, "cancelled", 0, "");
    } else {
      video_news(reply, "failed", 0, message);
    }
    status = message;
  }
  if (!reply) {
    video_aside.reset();
    if (video_dialog && std::holds_alternative<stage::Making>(video_dialog->stage)) {
      if (*outcome) {
        video_dialog->stage = stage::Saved{saved->path, saved->text};
      } else {
        video_dialog->stage = stage::Failed{outcome->error()};
      }
    }
  }
}

}  // namespace melvark
