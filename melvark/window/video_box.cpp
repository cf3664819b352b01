/*
 * Turns a command line or an OSC message into a video request, fills the video box from it, and
 * makes the video on a thread of its own. Bad options do not stop a request: their error text
 * takes the place of the folder or the choices, and `VideoBox::open` then falls back to the saved
 * choices. The window thread polls, both for the answers of the file and colour choosers and for
 * the outcome of the running video. For a video the order is `start`, `poll` until it answers,
 * then `finish`; dropping a `RunningVideo` without `finish` cancels it.
 */
#include "melvark/window/video_box.h"

#include <cmath>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "melvark-core/platform/paths.h"
#include "melvark-core/platform/thread.h"
#include "melvark-core/formats/utf8.h"
#include "melvark/live/osc_replies.h"
#include "melvark/window/window_args.h"

namespace melvark {
namespace {

namespace fs = std::filesystem;

std::string title_for(const fs::path& midi, const VideoSeams& seams) {
  return seams.title_of ? seams.title_of(midi) : lossy_utf8(midi.stem().string());
}

// An integer, or a float that is not zero; anything else left out.
std::optional<bool> osc_flag(const std::vector<osc::Arg>& args, std::size_t at) {
  if (at >= args.size()) return std::nullopt;
  if (args[at].kind == osc::Arg::Kind::Int) return args[at].i != 0;
  if (args[at].kind == osc::Arg::Kind::Float) return args[at].f != 0.0f;
  return std::nullopt;
}

// An argument of another kind counts as not sent, but an empty string counts as sent.
std::optional<std::string> osc_text(const std::vector<osc::Arg>& args, std::size_t at) {
  if (at >= args.size() || args[at].kind != osc::Arg::Kind::Str) return std::nullopt;
  return args[at].s;
}

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

}  // namespace

// Gives nothing only when no video was asked for; a refused option still yields a request, with
// the refusal inside it.
std::optional<VideoRequest> request_from_args(const MakeVideoArgs& args, const VideoSeams& seams) {
  if (!args.make_video) return std::nullopt;
  VideoRequest r;
  r.midi = *args.make_video;
  r.title = hand::first_chars(args.title ? *args.title : title_for(r.midi, seams), 200);
  r.preset = args.preset;
  if (Result<bool> folder = hand::folder_sent(args.folder)) {
    r.folder = *folder;
  } else {
    r.folder = folder.error();
  }
  hand::Sent sent;
  const std::pair<const std::optional<std::string>*, std::optional<bool>*> flags[] = {
      {&args.tag, &sent.tag}, {&args.end_card, &sent.end_card}, {&args.progress_bar, &sent.progress_bar}};
  std::optional<std::string> refused;
  // Stops at the first word that `on_off` refuses, so one error is reported even when several are
  // wrong. A flag not given stays unset, which differs from off.
  for (const auto& [text, flag] : flags) {
    if (!*text) continue;
    Result<bool> on = hand::on_off(**text);
    if (!on) {
      refused = on.error();
      break;
    }
    *flag = *on;
  }
  if (refused) {
    r.choices = *refused;
  } else {
    sent.second_line = args.second_line;
    sent.colours = args.colors;
    sent.shape = args.shape;
    if (args.picture) sent.picture = lossy_utf8(platform::text_of(*args.picture));
    sent.note_colour = args.note_color;
    sent.picture_position = args.picture_position;
    if (Result<hand::Choices> choices = hand::choices_sent(std::move(sent), seams.allowed)) {
      r.choices = std::move(choices).value();
    } else {
      r.choices = choices.error();
    }
  }
  if (args.reply_port) r.reply = platform::UdpAddress::loopback(*args.reply_port);
  return r;
}

// Arguments go by position, 0 to 12, and a sender may leave off the tail: each one missing reads
// as not sent. The folder is number 8, between the end card and the picture.
VideoRequest request_from_osc(const std::vector<osc::Arg>& args, platform::UdpAddress reply,
                              const VideoSeams& seams) {
  VideoRequest r;
  r.midi = osc_text(args, 0).value_or("");
  const std::optional<std::string> title = osc_text(args, 1);
  // A blank title falls back to the song's own, so a sender can fill the position with "" to reach
  // later arguments. The cut to 200 applies to both.
  r.title = hand::first_chars(title && !blank(*title) ? *title : title_for(r.midi, seams), 200);
  r.preset = osc_text(args, 2);
  hand::Sent sent;
  sent.second_line = osc_text(args, 3);
  sent.colours = osc_text(args, 4);
  sent.shape = osc_text(args, 5);
  sent.tag = osc_flag(args, 6);
  sent.end_card = osc_flag(args, 7);
  sent.picture = osc_text(args, 9);
  sent.note_colour = osc_text(args, 10);
  sent.progress_bar = osc_flag(args, 11);
  if (args.size() > 12) {
    if (args[12].kind == osc::Arg::Kind::Int) {
      sent.picture_position = args[12].i;
    } else if (args[12].kind == osc::Arg::Kind::Float && std::isfinite(args[12].f)) {
      // 49.6 becomes 50; infinity and NaN have no whole number to round to and leave the position
      // unset.
      sent.picture_position = static_cast<int64_t>(std::round(static_cast<double>(args[12].f)));
    }
  }
  if (Result<bool> folder = hand::folder_sent(osc_text(args, 8))) {
    r.folder = *folder;
  } else {
    r.folder = folder.error();
  }
  if (Result<hand::Choices> choices = hand::choices_sent(std::move(sent), seams.allowed)) {
    r.choices = std::move(choices).value();
  } else {
    r.choices = choices.error();
  }
  r.reply = reply;
  return r;
}

// Choices sent with the request win over the saved ones. When they were refused, the saved ones
// are loaded and the refusal text stays in `request.choices`.
VideoBox VideoBox::open(VideoRequest request, const VideoSeams& seams,
                        const std::optional<fs::path>& choices_file) {
  VideoBox box;
  if (seams.song_length) box.song_length = seams.song_length(request.midi);
  if (auto* sent = std::get_if<hand::Choices>(&request.choices)) {
    box.choices = *sent;
  } else {
    hand::Loaded loaded = hand::load_choices(choices_file);
    box.choices = std::move(loaded.choices);
    box.choices_problem = std::move(loaded.problem);
  }
  if (box.choices.picture && seams.allowed) {
    // This also covers a picture that came from the saved choices. A refusal drops only the
    // picture and keeps the reason; the other choices stand.
    if (std::optional<std::string> refusal = seams.allowed(box.choices.picture->string())) {
      box.picture_refusal = std::move(refusal);
      box.choices.picture.reset();
    }
  }
  // Copied before the next line moves the request away.
  box.title = request.title;
  box.request = std::move(request);
  return box;
}

dialogs::Kind picture_kind(const std::optional<fs::path>& current) {
  dialogs::Kind kind;
  kind.title = "Choose a picture";
  kind.client_guid = dialogs::kPictureDialogGuid;
  // Linux file names are case-sensitive: both cases of each extension.
  kind.filters = {{"Pictures", "*.jpg;*.jpeg;*.png;*.JPG;*.JPEG;*.PNG"}};
  std::error_code ec;
  // A folder that has gone since the picture was chosen falls through to the Pictures folder; if
  // that is missing too, `kind.folder` is left unset.
  if (current && current->has_parent_path() && fs::is_directory(current->parent_path(), ec)) {
    kind.folder = current->parent_path();
  } else if (std::optional<fs::path> pictures =
                 desktop::known_folder(desktop::KnownFolder::Pictures)) {
    if (fs::is_directory(*pictures, ec)) kind.folder = *pictures;
  }
  return kind;
}

// A second press while the chooser is still held does nothing; `poll_choosers` lets it go once it
// has answered.
void VideoBox::choose_picture() {
  if (!picture_chooser && choosers.picture) picture_chooser = choosers.picture(picture_kind(choices.picture));
}

void VideoBox::choose_colour() {
  if (colour_chooser || !choosers.colour) return;
  // The colour shown first is the note colour's, black for the theme's own colours.
  dialogs::Rgb start{0, 0, 0};
  if (choices.note) start = choices.note->colour;
  colour_chooser = choosers.colour(start);
}

// Each answer is an optional in an optional: the outer one empty means no answer yet, the inner
// one empty means an answer without a pick, which closes the chooser and changes nothing.
void VideoBox::poll_choosers(const hand::PictureCheck& check) {
  if (colour_chooser) {
    if (std::optional<std::optional<dialogs::Rgb>> answer = colour_chooser->poll()) {
      colour_chooser.reset();
      if (*answer) {
        choices.note = hand::NoteColour{hand::Way::Picker, **answer};
        choices.keep_for_picture();
      }
    }
  }
  if (picture_chooser) {
    if (std::optional<std::optional<fs::path>> answer = picture_chooser->poll()) {
      picture_chooser.reset();
      if (*answer) {
        const std::optional<std::string> refusal = check ? check((*answer)->string()) : std::nullopt;
        if (refusal) {
          // The picture chosen before stays in `choices`; only the reason is new.
          picture_refusal = refusal;
        } else {
          picture_refusal.reset();
          choices.picture = **answer;
          choices.bring_back();
        }
      }
    }
  }
}

void video_news(const std::optional<platform::UdpAddress>& to, std::string_view word, int32_t number,
                std::string_view text) {
  if (!to) return;
  const osc::Arg args[] = {osc::Arg::text(std::string(word)), osc::Arg::integer(number),
                           osc::Arg::text(lossy_utf8(text))};
  send_from_fresh_socket(osc::encode("/mk/video", args), *to);
}

// The encoder's own estimate comes first; without one the time is extrapolated from the share
// done. At 250 permille after 30 s, 30 * 750 / 250 gives 90 s left.
std::optional<uint32_t> seconds_left(uint32_t permille, uint32_t estimate, double elapsed_s) {
  if (estimate != VideoProgress::kNoEstimate) return estimate;
  // Below 2 percent there is no answer: the factor is already 49 at 20 permille and grows quickly
  // below it, and at 0 it would divide by zero.
  if (permille < 20) return std::nullopt;
  const double p = std::min<double>(permille, 1000);
  const double left = std::ceil(std::max(0.0, elapsed_s) * (1000.0 - p) / p);
  // Capped at the largest uint32_t, since casting a larger double would be undefined.
  return static_cast<uint32_t>(std::min(left, 4294967295.0));
}

// Minutes are not split into hours: 3725 gives "62:05 left".
std::string left_text(std::optional<uint32_t> seconds) {
  if (!seconds) return "";
  return fmt::format("{}:{:02} left", *seconds / 60, *seconds % 60);
}

std::string saved_text(const VideoMade& made) {
  // Rounded before the split, so 59.6 s reads 1:00 and not 0:60.
  const auto whole = static_cast<int64_t>(std::round(made.length_s));
  return fmt::format(
      "Saved the video {} ({}:{:02}, made in {:.0f} s).{}", made.path.string(), whole / 60,
      whole % 60, made.seconds_taken,
      made.software
          ? " The graphics hardware's encoder failed, so the system's software encoder made it."
          : "");
}

// Gives the path only while the status line still shows this video's message; once other text
// replaces it there is none.
std::optional<fs::path> SavedVideo::shown(std::string_view status) const {
  if (status == text) return path;
  return std::nullopt;
}

// ---- the running video ------------------------------------------------------------------------

struct RunningVideo::Channel {
  // Guards the two fields below, which the worker writes and `poll` reads.
  std::mutex mutex;
  std::optional<Outcome> outcome;
  // True once no more work will come. Closed without an outcome means that the work ended with no
  // result to give.
  bool closed = false;
};

RunningVideo::RunningVideo(std::optional<platform::UdpAddress> reply,
                           std::chrono::steady_clock::time_point now)
    : last_news(now), channel_(std::make_shared<Channel>()), reply_(std::move(reply)) {
  progress_->started = now;
}

// Call it once per object: assigning over a thread that is still joinable ends the program.
// `order` is used up even when this gives false.
bool RunningVideo::start(VideoOrder order,
                         std::function<Result<VideoMade>(VideoOrder, VideoProgress&)> make) {
  try {
    // The worker gets its own copies of the `channel_` and `progress_` pointers and does not touch
    // `this`.
    worker_ = std::thread([channel = channel_, progress = progress_, order = std::move(order),
                           make = std::move(make)]() mutable {
      platform::set_thread_name("video");
      std::optional<Outcome> outcome;
      if (make) outcome.emplace(make(std::move(order), *progress));
      // The lock is taken only after `make` has returned, so `poll` does not wait for the
      // encoding. Both fields change under one lock, so `poll` can't see the end without its
      // outcome.
      std::lock_guard lock(channel->mutex);
      channel->outcome = std::move(outcome);
      channel->closed = true;
    });
    return true;
  } catch (const std::system_error&) {
    // No thread runs, but the channel is closed all the same, so a later `poll` reports a failure
    // and does not wait forever.
    std::lock_guard lock(channel_->mutex);
    channel_->closed = true;
    return false;
  }
}

// Nothing while the work runs, then the outcome once. After that the channel stays closed and
// empty, so another call would give the `kWorkStopped` failure: stop polling at the first answer.
std::optional<RunningVideo::Outcome> RunningVideo::poll() {
  std::lock_guard lock(channel_->mutex);
  if (!channel_->closed) return std::nullopt;
  if (channel_->outcome) {
    Outcome out = std::move(*channel_->outcome);
    channel_->outcome.reset();
    return out;
  }
  return Outcome(fail(std::string(kWorkStopped)));
}

// Meant for after `poll` has answered. Called earlier, it blocks until the video is done, as it
// does not ask the worker to cancel.
void RunningVideo::finish() {
  finished_ = true;
  if (worker_.joinable()) worker_.join();
}

RunningVideo::~RunningVideo() {
  if (finished_) return;
  // Set before the join, which otherwise would wait for the whole video; even so it lasts until
  // `make` returns. The "cancelled" message follows the join, so it goes out when the worker has
  // ended.
  progress_->cancel.store(true);
  if (worker_.joinable()) worker_.join();
  video_news(reply_, "cancelled", 0, "");
}

}  // namespace melvark
