// A song video between its request and its end, without the App: the request from the command
// line or OSC, the Make-video box's state, the running video and the news sent to the asker.
//
// Index
//   (VideoSeams, VideoOrder, VideoMade: melvark/video_order.h)
//   VideoRequest   one request: from MakeVideoArgs (`request_from_args`) or OSC (`request_from_osc`)
//   VideoBox       the box's state: request, title, choices, stage, choosers
//   RunningVideo   owns the worker thread; dropping one unfinished cancels it and says so
//   SavedVideo     the last finished video and the status text that showed it
//   video_news, time_left, saved_text
//
// Lifecycle: request -> VideoBox::open -> (box: Choosing -> Making -> Saved | Failed) ->
// start (App) -> RunningVideo -> the tick takes the result -> SavedVideo.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "melvark-core/result.h"
#include "melvark-core/stream/engine.h"
#include "melvark/file_dialogs.h"
#include "melvark/window/dialogs.h"
#include "melvark/osc.h"
#include "melvark/platform/udp.h"
#include "melvark/video_choices.h"
#include "melvark/video_order.h"
#include "melvark/video_progress.h"

namespace melvark {

struct MakeVideoArgs;

struct VideoRequest {
  std::filesystem::path midi;
  std::string title;  // at most 200 characters
  std::optional<std::string> preset;
  std::variant<bool, std::string> folder;  // true: the composing program's folder; or the refusal
  // None: the box is to open; a refusal; or the checked choices.
  std::variant<std::monostate, std::string, hand::Choices> choices;
  std::optional<platform::UdpAddress> reply;
};

// None without --make-video.
std::optional<VideoRequest> request_from_args(const MakeVideoArgs& args, const VideoSeams& seams);
// The "/mk/make_video" arguments by position (a missing or mistyped one counts as left out).
VideoRequest request_from_osc(const std::vector<osc::Arg>& args, platform::UdpAddress reply,
                              const VideoSeams& seams);

namespace stage {
struct Choosing {};
struct Making {
  std::string left;  // "{}:{:02} left", empty without an estimate
  uint32_t percent = 0;
};
struct Saved {
  std::filesystem::path path;
  std::string text;
};
struct Failed {
  std::string message;
};
}  // namespace stage
using Stage = std::variant<stage::Choosing, stage::Making, stage::Saved, stage::Failed>;

// An OpenGL texture name of the window's drawing; the texture goes with the last copy.
using TextureName = std::shared_ptr<const unsigned>;

// The box's preview of its picture for one shape and one theme (the window's drawing makes it):
// the small copy that is shown, and the whole picture covering the video's note area, on which
// the eyedropper samples.
struct Thumb {
  TextureName texture;  // of `small`; none until first shown
  std::filesystem::path picture;
  std::size_t small_width = 1, small_height = 1;
  std::vector<std::uint8_t> small;  // RGB, rows top to bottom
  // The covering picture laid over the theme's background, made smaller by `reduction` when it
  // would pass 12,000,000 pixels; `full_*` is the covering size before that.
  std::vector<std::uint8_t> cover;
  std::size_t cover_width = 1, cover_height = 1;
  double reduction = 1;
  std::size_t full_width = 1, full_height = 1;
  std::size_t area_width = 1, area_height = 1;  // the note area: 1080 x 1188 tall, 1920 x 560 wide
  bool landscape = false;
  ThemeName theme = ThemeName::Ambrell;
};

// Arrow, Home and End presses of one frame, for the position slider when it has the focus.
struct SliderKeys {
  int steps = 0;  // Right and Down count +1, Left and Up -1
  bool home = false;
  bool end = false;
  friend bool operator==(const SliderKeys&, const SliderKeys&) = default;
};

// How the box starts its choosers (tests put fakes here).
struct Choosers {
  std::function<dialogs::DialogReply<std::filesystem::path>(const dialogs::Kind&)> picture =
      dialogs::open_box;
  std::function<dialogs::DialogReply<dialogs::Rgb>(dialogs::Rgb)> colour = dialogs::colour;
};

struct VideoBox {
  std::optional<double> song_length;
  std::optional<dialogs::DialogReply<std::filesystem::path>> picture_chooser;
  std::optional<dialogs::DialogReply<dialogs::Rgb>> colour_chooser;
  VideoRequest request;
  std::string title;
  hand::Choices choices;
  std::optional<std::string> picture_refusal;
  // Why video.json could not be read, for the status line once.
  std::optional<std::string> choices_problem;
  Stage stage;
  std::optional<Thumb> thumb;
  // The saved view's last copy of the video's path to the clipboard.
  std::optional<live::PathCopy> copied;
  SliderKeys slider_keys;  // taken by the next frame's drawing
  Choosers choosers;

  // Choices from the request, else from `choices_file`; a picture that may not be used is
  // dropped with its refusal.
  static VideoBox open(VideoRequest request, const VideoSeams& seams,
                       const std::optional<std::filesystem::path>& choices_file);

  // The choosers: started on the desktop's dialogs (at most one of each kind at a time), their
  // answers taken once a frame. A chosen picture is taken when `check` finds nothing against it
  // (its remembered note colour and positions come back); else its refusal is kept and the
  // previous picture stays. A chosen colour becomes the note colour, remembered for the picture.
  void choose_picture();
  void choose_colour();
  void poll_choosers(const hand::PictureCheck& check);
  // Whether a chooser is still open (the window then looks again soon).
  bool choosing() const { return picture_chooser || colour_chooser; }
};

// The picture chooser's request: JPEG and PNG pictures, in the current picture's folder when
// there is one, else in Pictures.
dialogs::Kind picture_kind(const std::optional<std::filesystem::path>& current);

// Sends one "/mk/video" message (word, number, text) from a fresh socket; nothing without an
// address; failures are ignored.
void video_news(const std::optional<platform::UdpAddress>& to, std::string_view word, int32_t number,
                std::string_view text);

// Seconds left: the worker's estimate, else none below 20 permille, else extrapolated.
std::optional<uint32_t> seconds_left(uint32_t permille, uint32_t estimate, double elapsed_s);
// "{}:{:02} left"; empty for none.
std::string left_text(std::optional<uint32_t> seconds);
// "Saved the video {} ({}:{:02}, made in {:.0} s).{}".
std::string saved_text(const VideoMade& made);

// A video being made. The worker calls the maker and sends one result.
class RunningVideo {
 public:
  using Outcome = Result<VideoMade>;
  RunningVideo(std::optional<platform::UdpAddress> reply, std::chrono::steady_clock::time_point now);
  ~RunningVideo();
  RunningVideo(const RunningVideo&) = delete;
  RunningVideo& operator=(const RunningVideo&) = delete;

  // Starts the worker thread; false when it could not be started (the result channel then
  // closes without a word).
  bool start(VideoOrder order, std::function<Result<VideoMade>(VideoOrder, VideoProgress&)> make);
  // The result once the worker is done: the made video or the message; none while it works.
  std::optional<Outcome> poll();
  // Joins the worker after its result was taken.
  void finish();

  VideoProgress& progress() { return *progress_; }
  const std::optional<platform::UdpAddress>& reply() const { return reply_; }
  std::chrono::steady_clock::time_point last_news;

 private:
  struct Channel;
  std::shared_ptr<Channel> channel_;
  std::shared_ptr<VideoProgress> progress_ = std::make_shared<VideoProgress>();
  std::optional<platform::UdpAddress> reply_;
  std::thread worker_;
  bool finished_ = false;
};

struct SavedVideo {
  std::filesystem::path path;
  std::string text;
  // The path when `status` is still the saved text, byte for byte.
  std::optional<std::filesystem::path> shown(std::string_view status) const;
};

inline constexpr std::string_view kWorkStopped = "The video couldn't be made: its work stopped.";

}  // namespace melvark
