#pragma once
// The body of the Make-video box, one view per stage of its `VideoBox`:
//   Choosing  the length line, the rows (title, second line, colours, shape, background picture,
//             its position and the note colour with the preview, the check boxes), the picture's
//             refusal, the saving line, Make / Cancel
//   Making    the progress line and bar, Cancel video / Close
//   Saved     the saved panel
//   Failed    "The video wasn't made", the message, Close
// Every change is written into the box at once; the press goes back to `App::video_box`.
// Before the view, the answers of the picture and colour choosers are taken without waiting.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "melvark/window/gui/widgets.h"
#include "melvark/window/video_box.h"

namespace melvark::gui {

inline constexpr float kVideoWidth = 600;
inline constexpr std::uint8_t kNoVideoPress = 255;

// Where the body drew a control in a frame, in points.
struct Placed {
  std::string label;
  Rect rect;
};

// What the body shows that the box does not hold.
struct VideoView {
  std::string videos_home;  // the user's own folder, where the videos folder lies
};

// The controls of the Choosing view as the last frame of the current ImGui context drew them
// (the screenshots' probes and the tests find them by their labels).
const std::vector<Placed>& video_places();

// "3:07": a song of `song_length` seconds with the end card or without, as the length line
// shows it; "unknown" without a length.
std::string video_length_text(std::optional<double> song_length, bool card);

// "Corvane", or "Tarquel + Corvane" for a request that names a preset.
std::string tag_name(const VideoRequest& request);

// The crop direction of a picture against the note area: its end labels, and whether the whole
// picture is shown (the slider then does nothing).
struct PositionEnds {
  std::string_view first, second;
  bool whole = false;
};
PositionEnds position_ends(const Thumb& thumb);

// Draws the open box's view for this frame; the press (0 Make, 1 Cancel, 2 Cancel video,
// 3 Close, 4 Open, 5 Show in folder) or kNoVideoPress.
std::uint8_t draw_video(VideoBox& box, const VideoView& view);

}  // namespace melvark::gui
