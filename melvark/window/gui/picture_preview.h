#pragma once
// The Make-video box's picture preview: the box's `Thumb` made from its picture (the small copy
// that is shown, and the whole picture covering the video's note area), the preview drawn with
// the part the video will not show shaded, and the eyedropper that takes the notes' colour from
// where the pointer presses on the preview.
//
// Call flow, once a frame: box_thumb (remade only when the picture, shape or theme changed) ->
// copy_ui: texture on first display -> image -> shade and frame (preview_marks) -> eyedropper
// (eyedropper_colour on the covering picture, so a transparent part gives the theme's
// background and a reduced cover still samples a 5-pixel square of the video's pixels).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "melvark-core/result.h"
#include "melvark/window/gui/widgets.h"
#include "melvark/window/video_box.h"

namespace melvark::gui {

// The note area a picture covers: 1080 x 1188 for the tall shape, 1920 x 560 for the wide one.
struct AreaSize {
  std::size_t width = 0, height = 0;
};
AreaSize note_area(bool landscape);

// Covering pictures are kept within this many pixels.
inline constexpr double kMaxCoverPixels = 12'000'000;

// The covering size of a picture shown `shown_width` x `shown_height` (upright) over an area,
// and the size actually kept after the reduction.
struct CoverSize {
  std::size_t full_width = 1, full_height = 1;
  std::size_t cover_width = 1, cover_height = 1;
  double reduction = 1;
};
CoverSize cover_size(std::size_t shown_width, std::size_t shown_height, AreaSize area);

// A thumb without its texture, or the picture's message.
Result<Thumb> make_thumb(const std::filesystem::path& picture, bool landscape, ThemeName theme);

// The box's thumb for its picture, shape and theme, kept while they stay the same. None without
// a picture; a picture that cannot be read is dropped and its message becomes the refusal. A
// picture without a note colour gets the one remembered for it, else the picture's vivid colour
// (taken by the eyedropper).
const Thumb* box_thumb(VideoBox& box);

// The shade over the preview outside the part the video shows, and the frame around that part,
// for a preview drawn in `image` (points). Nothing when the picture fits the area exactly.
struct PreviewMarks {
  std::vector<Rect> shade;  // left, right, above, below; only those that are not empty
  std::optional<Rect> frame;
};
PreviewMarks preview_marks(const Thumb& thumb, std::int64_t position, Rect image);

// The colour under a point of the preview given as fractions of its width and height: the mean
// of a square about 5 video pixels wide of the covering picture, pushed inside it at the edges.
hand::Colour eyedropper_colour(const Thumb& thumb, double fx, double fy);

// Draws the preview of the box's picture at the small copy's size; with `eyedropper` a press or
// a drag on it sets the note colour (way Eyedropper) and remembers it for the picture. The
// image's rectangle in points, none when there is no thumb.
std::optional<Rect> copy_ui(VideoBox& box, bool eyedropper);

}  // namespace melvark::gui
