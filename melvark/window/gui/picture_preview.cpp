/*
 * Draws the small preview of a chosen picture in a box, marks the part of it that will show, and
 * picks the note colour from it. The picture is scaled until it covers a fixed area; what sticks
 * out on one side is cut according to the chosen position. Two copies are kept: a small one that
 * becomes the texture on screen, and a larger cover whose pixels the eyedropper averages. Each
 * frame, drawing first brings the cached copies in line with the box's choices, then uploads the
 * texture if there is none yet, paints picture, shade and frame, and last reads a held pointer.
 * Covering-size pixels, cover pixels and screen points are separate scales here, tied together by
 * fractions and the reduction factor.
 */
#include "melvark/window/gui/picture_preview.h"

#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include <imgui.h>

#include "melvark/video/backdrop.h"
#include "melvark/video/painter.h"
#include "melvark/video/picture_colour.h"
#include "melvark/window/gui/paint.h"

namespace melvark::gui {
namespace {

// A side never comes out as zero: 0.3 rounds to 0 and is raised to 1.
std::size_t rounded_side(double v) { return static_cast<std::size_t>(std::max(std::round(v), 1.0)); }

// The texture of an RGB picture: linear both ways, no mipmaps, edges clamped. Without an OpenGL
// context (headless tests) the name stays 0 and nothing is drawn from it.
TextureName upload(std::size_t width, std::size_t height, const std::vector<std::uint8_t>& rgb) {
  // The current binding and row alignment are remembered and put back below, so other code drawing
  // in the same context finds them unchanged.
  GLint bound = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  GLint unpack = 4;
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &unpack);
  GLuint name = 0;
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  // The rows are packed without padding. A picture 5 pixels wide has rows of 15 bytes; with an
  // alignment of 4, OpenGL would step 16 per row, which skews the picture and reads past the end
  // of the buffer.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB8, static_cast<GLsizei>(width), static_cast<GLsizei>(height),
               0, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
  glPixelStorei(GL_UNPACK_ALIGNMENT, unpack);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
  note_texture_upload();
  // The handle's deleter frees the texture, so it must be let go while the OpenGL context is still
  // current. The name 0 is skipped.
  return TextureName(new unsigned(name), [](const unsigned* n) {
    if (*n != 0) glDeleteTextures(1, n);
    delete n;
  });
}

// A crosshair where the pointer is, over everything (the toolkit has no crosshair pointer of its
// own, so the system pointer is hidden while it shows).
void crosshair(ImVec2 at) {
  const float s = pixels_per_point();
  ImDrawList* over = ImGui::GetForegroundDrawList();
  // The arms stop short of the centre, so the spot being picked stays visible. A wide dark pass
  // goes under a thin white one, which makes the cross readable on light and dark pictures alike.
  const float arm = 8 * s, gap = 2 * s;
  for (const auto& [colour, thickness] : {std::pair{IM_COL32(0, 0, 0, 200), 3 * s},
                                          std::pair{IM_COL32(255, 255, 255, 255), 1 * s}}) {
    over->AddLine(ImVec2(at.x - arm, at.y), ImVec2(at.x - gap, at.y), colour, thickness);
    over->AddLine(ImVec2(at.x + gap, at.y), ImVec2(at.x + arm, at.y), colour, thickness);
    over->AddLine(ImVec2(at.x, at.y - arm), ImVec2(at.x, at.y - gap), colour, thickness);
    over->AddLine(ImVec2(at.x, at.y + gap), ImVec2(at.x, at.y + arm), colour, thickness);
  }
}

}  // namespace

AreaSize note_area(bool landscape) { return landscape ? AreaSize{1920, 560} : AreaSize{1080, 1188}; }

// Scales by the larger of the two side ratios, so neither side falls short of the area. A picture
// of 4000 x 3000 for 1920 x 560 has ratios 0.48 and about 0.19; 0.48 wins and the covering size is
// 1920 x 1440. Empty sides count as 1, which keeps the division defined.
CoverSize cover_size(std::size_t shown_width, std::size_t shown_height, AreaSize area) {
  const double w = static_cast<double>(std::max<std::size_t>(shown_width, 1));
  const double h = static_cast<double>(std::max<std::size_t>(shown_height, 1));
  const double s = std::max(static_cast<double>(area.width) / w, static_cast<double>(area.height) / h);
  CoverSize out;
  out.full_width = std::max(rounded_side(w * s), area.width);
  out.full_height = std::max(rounded_side(h * s), area.height);
  const double pixels = static_cast<double>(out.full_width) * static_cast<double>(out.full_height);
  // The square root is taken because the factor applies to both sides: at four times the pixel
  // limit each side is halved.
  out.reduction = pixels > kMaxCoverPixels ? std::sqrt(kMaxCoverPixels / pixels) : 1.0;
  out.cover_width = rounded_side(static_cast<double>(out.full_width) * out.reduction);
  out.cover_height = rounded_side(static_cast<double>(out.full_height) * out.reduction);
  return out;
}

Result<Thumb> make_thumb(const std::filesystem::path& picture, bool landscape, ThemeName theme) {
  const std::string path = picture.string();
  Result<backdrop::Header> header = backdrop::open(path);
  if (!header) return std::move(header).take_error();
  const bool turn = backdrop::turned(header->flags);
  // The header gives the sides as stored; for a turned picture they are swapped, so that the scale
  // is worked out for the picture as it is shown.
  const AreaSize area = note_area(landscape);
  const CoverSize size = cover_size(turn ? header->height : header->width,
                                    turn ? header->width : header->height, area);
  // The cover is asked for at the covering size's own proportions, so nothing of it is cut.
  Result<Picture> cover = backdrop::cover(path, size.cover_width, size.cover_height, 0.0,
                                          backdrop::Look::AsIs, theme_of(theme).background);
  if (!cover) return std::move(cover).take_error();
  Result<Picture> small = backdrop::small_picture(path);
  if (!small) return std::move(small).take_error();
  Thumb t;
  t.picture = picture;
  t.small_width = small->width;
  t.small_height = small->height;
  t.small = std::move(small->pixels);
  t.cover = std::move(cover->pixels);
  t.cover_width = cover->width;
  t.cover_height = cover->height;
  t.reduction = size.reduction;
  t.full_width = size.full_width;
  t.full_height = size.full_height;
  t.area_width = area.width;
  t.area_height = area.height;
  t.landscape = landscape;
  t.theme = theme;
  return t;
}

// Makes the copies again only when picture, layout or theme differ from the cached ones; the
// position is not compared, since it just moves the marks. A new thumb starts without a texture,
// so the next drawing uploads one. The pointer returned points into the box and lasts until its
// thumb is replaced or reset.
const Thumb* box_thumb(VideoBox& box) {
  hand::Choices& c = box.choices;
  if (!c.picture) return nullptr;
  const bool same = box.thumb && box.thumb->picture == *c.picture &&
                    box.thumb->landscape == c.landscape && box.thumb->theme == c.theme;
  if (!same) {
    Result<Thumb> made = make_thumb(*c.picture, c.landscape, c.theme);
    if (!made) {
      // The refused picture is dropped from the choices along with the old thumb, so the next
      // frame does not try to read it again; the error stays in the box.
      box.picture_refusal = made.error();
      c.picture.reset();
      box.thumb.reset();
      return nullptr;
    }
    box.thumb = std::move(made).value();
  }
  // A note colour already set is left alone. Otherwise the one kept for this picture is used, and
  // failing that a vivid colour taken from the small copy.
  if (!c.note) {
    const auto kept = c.colours.find(hand::picture_key(*c.picture));
    if (kept != c.colours.end()) {
      c.note = hand::NoteColour{kept->second.way, kept->second.colour};
    } else {
      const Rgb vivid = melvark::palette::vivid(box.thumb->small);
      c.note = hand::NoteColour{hand::Way::Eyedropper, {vivid.r, vivid.g, vivid.b}};
    }
  }
  return &*box.thumb;
}

// The position runs in thousandths of the overhang. With a covering size of 1920 x 1440, an area
// of 1920 x 560 and position 500, the offset is 440 of 880 spare rows, so the frame spans 440/1440
// to 1000/1440 of the image's height. When nothing overhangs, there is neither shade nor frame.
PreviewMarks preview_marks(const Thumb& thumb, std::int64_t position, Rect image) {
  PreviewMarks out;
  if (thumb.full_width <= thumb.area_width && thumb.full_height <= thumb.area_height) return out;
  const double t = static_cast<double>(hand::clamp_position(position)) / 1000.0;
  const double fw = static_cast<double>(thumb.full_width), fh = static_cast<double>(thumb.full_height);
  const double aw = static_cast<double>(thumb.area_width), ah = static_cast<double>(thumb.area_height);
  const double ox = std::round(std::max(fw - aw, 0.0) * t);
  const double oy = std::round(std::max(fh - ah, 0.0) * t);
  const Rect shown{image.left + static_cast<float>(ox / fw) * image.width(),
                   image.top + static_cast<float>(oy / fh) * image.height(),
                   image.left + static_cast<float>((ox + aw) / fw) * image.width(),
                   image.top + static_cast<float>((oy + ah) / fh) * image.height()};
  // The side strips take the full height and the other two just the width between them. The strips
  // must not overlap, as the half-transparent shade would be darker where two met.
  const Rect parts[] = {
      {image.left, image.top, shown.left, image.bottom},
      {shown.right, image.top, image.right, image.bottom},
      {shown.left, image.top, shown.right, shown.top},
      {shown.left, shown.bottom, shown.right, image.bottom},
  };
  for (const Rect& r : parts)
    if (r.width() > 0 && r.height() > 0) out.shade.push_back(r);
  out.frame = shown;
  return out;
}

hand::Colour eyedropper_colour(const Thumb& thumb, double fx, double fy) {
  // The pressed pixel of the covering size, limited to the picture.
  auto pixel = [](double f, std::size_t full) {
    const double p = std::floor(f * static_cast<double>(full));
    // A drag can leave the image, giving fractions below 0 or above 1; these end on the nearest
    // edge pixel.
    return static_cast<std::int64_t>(std::clamp(p, 0.0, static_cast<double>(full) - 1));
  };
  const std::int64_t px = pixel(fx, thumb.full_width), py = pixel(fy, thumb.full_height);
  // The sampled square is 5 covering-size pixels wide, converted to the cover's scale: at a
  // reduction of 0.5 it is 3 cover pixels, and it is never less than 1.
  const auto n = static_cast<std::int64_t>(std::max(std::round(5 * thumb.reduction), 1.0));
  const auto cx = static_cast<std::int64_t>((static_cast<double>(px) + 0.5) * thumb.reduction);
  const auto cy = static_cast<std::int64_t>((static_cast<double>(py) + 0.5) * thumb.reduction);
  const auto cw = static_cast<std::int64_t>(thumb.cover_width);
  const auto ch = static_cast<std::int64_t>(thumb.cover_height);
  // Near an edge the square slides inwards instead of shrinking: with a cover 1920 wide, n = 5 and
  // cx = 1919, it starts at 1915. A cover narrower than the square starts at 0 and is cut by the
  // line for x1 and y1.
  const std::int64_t x0 = std::min(std::max<std::int64_t>(cx - n / 2, 0), std::max<std::int64_t>(cw - n, 0));
  const std::int64_t y0 = std::min(std::max<std::int64_t>(cy - n / 2, 0), std::max<std::int64_t>(ch - n, 0));
  const std::int64_t x1 = std::min(x0 + n, cw), y1 = std::min(y0 + n, ch);
  std::uint64_t sum[3] = {0, 0, 0};
  std::uint64_t count = 0;
  for (std::int64_t y = y0; y < y1; ++y) {
    for (std::int64_t x = x0; x < x1; ++x) {
      const std::size_t at = (static_cast<std::size_t>(y) * thumb.cover_width + static_cast<std::size_t>(x)) * 3;
      if (at + 2 >= thumb.cover.size()) continue;
      for (int k = 0; k < 3; ++k) sum[k] += thumb.cover[at + k];
      ++count;
    }
  }
  hand::Colour out{};
  if (count == 0) return out;
  // Adding half the count rounds to the nearest value: a sum of 1013 over 25 pixels gives 41, not
  // 40.
  for (int k = 0; k < 3; ++k) out[k] = static_cast<std::uint8_t>((sum[k] + count / 2) / count);
  return out;
}

// Returns the image's rectangle in points, or nothing when there is no picture to show. Needs a
// current ImGui window, and an OpenGL context for the first upload of each thumb.
std::optional<Rect> copy_ui(VideoBox& box, bool eyedropper) {
  const Thumb* shown = box_thumb(box);
  if (!shown) return std::nullopt;
  Thumb& thumb = *box.thumb;
  if (!thumb.texture) thumb.texture = upload(thumb.small_width, thumb.small_height, thumb.small);
  const float s = pixels_per_point();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 size(static_cast<float>(thumb.small_width) * s, static_cast<float>(thumb.small_height) * s);
  const Rect image{at.x / s, at.y / s, at.x / s + static_cast<float>(thumb.small_width),
                   at.y / s + static_cast<float>(thumb.small_height)};
  void* texture = reinterpret_cast<void*>(static_cast<std::uintptr_t>(*thumb.texture));
  ImDrawList* painter = ImGui::GetWindowDrawList();
  bool held = false;
  if (eyedropper) {
    // The button takes the layout space and the press, so the picture is painted over it by hand;
    // it stays active while the pointer is dragged outside. Without the eyedropper a plain image
    // item takes the space.
    ImGui::InvisibleButton("##picture preview", size);
    held = ImGui::IsItemActive();
    if (ImGui::IsItemHovered() || held) {
      ImGui::SetMouseCursor(ImGuiMouseCursor_None);
      crosshair(ImGui::GetIO().MousePos);
    }
    painter->AddImage(texture, at, ImVec2(at.x + size.x, at.y + size.y));
  } else {
    ImGui::Image(texture, size);
  }

  // Edges on whole pixels, so the shade and the frame meet crisply.
  const PreviewMarks marks = preview_marks(thumb, box.choices.position(), image);
  auto px = [s](float points) { return std::round(points * s); };
  for (const Rect& r : marks.shade)
    painter->AddRectFilled(ImVec2(px(r.left), px(r.top)), ImVec2(px(r.right), px(r.bottom)),
                           IM_COL32(0, 0, 0, 128));
  if (marks.frame) {
    // The toolkit draws a rectangle's line half a pixel inside the corners it is given: the line
    // of one point lies half a point inside the shown part's edges.
    const Rect& f = *marks.frame;
    // At 1 pixel per point this adds nothing; at 2 it adds half a pixel, which with the toolkit's
    // own half puts the line's middle one pixel inside the edge.
    const float in = 0.5f * s - 0.5f;
    painter->AddRect(ImVec2(px(f.left) + in, px(f.top) + in), ImVec2(px(f.right) - in, px(f.bottom) - in),
                     rgba(palette::white), 0, 0, 1 * s);
  }

  if (held) {
    const ImVec2 pointer = ImGui::GetIO().MousePos;
    const double fx = (pointer.x - at.x) / std::max<double>(size.x, 0.001);
    const double fy = (pointer.y - at.y) / std::max<double>(size.y, 0.001);
    const hand::Colour colour = eyedropper_colour(thumb, fx, fy);
    hand::Choices& c = box.choices;
    // Holding the pointer still gives the same colour every frame, so the choice is stored and
    // kept for the picture only when the colour or the way of choosing changes.
    if (!c.note || c.note->way != hand::Way::Eyedropper || c.note->colour != colour) {
      c.note = hand::NoteColour{hand::Way::Eyedropper, colour};
      c.keep_for_picture();
    }
  }
  return image;
}

}  // namespace melvark::gui
