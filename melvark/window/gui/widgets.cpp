/*
 * Draws and senses hand-placed controls on Dear ImGui's current window, lays out their text, and
 * makes the OpenGL textures for pictures. Placed controls follow one path: an Id is hashed to an
 * ImGui identifier, the rectangle goes from points to pixels, `interact` reads the pointer, and
 * the fill, text and return value follow from its result. Fonts, scale and texture names live in
 * the Kit found through the context's io.UserData, so `prepare` has to run before the
 * context-bound functions here. The colour and geometry rules need no context and take points, not
 * pixels.
 */
#include "melvark/window/gui/widgets.h"

#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <cassert>
#include <string>

#define IMGUI_DEFINE_MATH_OPERATORS
#include <imgui.h>
#include <imgui_internal.h>
#include <stb_image.h>

#include "melvark/window/gui/paint.h"

namespace melvark::gui {

namespace embedded {
// `extern` gives this const external linkage, which a namespace-scope const lacks by default. The
// nested namespace keeps it from colliding with the function `icon_png` below.
extern const std::span<const unsigned char> icon_png;
}  // namespace embedded

namespace {

// Takes an int so that a sum of channels can pass 255 before it is clamped; 235 + 44 = 279 becomes
// 255 rather than wrapping to 23.
std::uint8_t saturate(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// The canvas starts at the display's origin, so scaling alone is enough and no window offset is
// added.
ImRect px(Rect r) {
  const float s = pixels_per_point();
  return {r.left * s, r.top * s, r.right * s, r.bottom * s};
}

// The text is hashed on the window's current ID stack, and an index is then hashed with that
// result as its seed, so like widgets in a row stay distinct. An index of 0 still counts as one,
// because the test is whether the optional holds a value.
ImGuiID id_of(const Id& id) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImGuiID base = window->GetID(id.text.data(), id.text.data() + id.text.size());
  if (!id.index) return base;
  const int index = *id.index;
  const ImGuiID indexed = ImHashData(&index, sizeof index, base);
  // ImGui keeps an identifier active only while GetID sees it each frame; a hashed index is not
  // seen there, so an indexed widget held down would lose the pointer after one frame.
  ImGui::KeepAliveID(indexed);
  return indexed;
}

struct Interaction {
  bool hovered = false, held = false, clicked = false, pressed_now = false;
};

// Registers an explicitly placed area with ImGui and reads its pointer state. Topmost wins: the
// item lets later items overlap it and yields when another item held the pointer last frame.
Interaction interact(ImGuiID id, const ImRect& area, ImGuiButtonFlags flags = 0) {
  Interaction out;
  // ItemAdd refuses an area that is clipped away entirely, unless it is the active or navigated
  // item. The result then stays all false, while a held widget keeps its drag.
  if (!ImGui::ItemAdd(area, id)) return out;
  ImGuiContext& g = *GImGui;
  if (g.CurrentItemFlags & ImGuiItemFlags_Disabled) return out;
  // Has to be read before ButtonBehavior, which may make this item active during the call; read
  // afterwards, `pressed_now` would never be true.
  const bool was_active = g.ActiveId == id;
  out.clicked = ImGui::ButtonBehavior(area, id, &out.hovered, &out.held,
                                      flags | ImGuiButtonFlags_AllowItemOverlap);
  out.pressed_now = out.held && !was_active;
  ImGui::SetItemAllowOverlap();
  return out;
}

// Needs a non-null `use.font`. The scale is the ratio of wanted to baked pixels: a face baked at
// 16 and wanted at 20 gets 1.25. The old scale is handed back because the ImFont is shared by
// everyone who draws with it.
void set_font_size(FontUse use, ImFont*& previous_font, float& previous_scale) {
  previous_font = use.font;
  previous_scale = use.font->Scale;
  use.font->Scale = use.size_px / use.font->FontSize;
}

// ImGui draws a pushed font at its baked size times its Scale; a size drawn from a neighbouring
// baked size is scaled for the duration of the push.
class PushedFont {
 public:
  explicit PushedFont(Font font) : use_(kit().fonts.use(font)) {
    // Without a font nothing is pushed, and the destructor makes the same test, so pushes and pops
    // stay paired.
    if (!use_.font) return;
    set_font_size(use_, font_, scale_);
    ImGui::PushFont(use_.font);
  }
  ~PushedFont() {
    if (!use_.font) return;
    ImGui::PopFont();
    font_->Scale = scale_;
  }
  // A copy would pop the font stack a second time.
  PushedFont(const PushedFont&) = delete;
  PushedFont& operator=(const PushedFont&) = delete;

 private:
  FontUse use_;
  ImFont* font_ = nullptr;
  float scale_ = 1;
};

// Measures in pixels with no width limit and no wrapping, at the exact size asked for, whatever
// size the face was baked at. With no font the size is zero.
ImVec2 text_size_px(std::string_view text, Font font) {
  const FontUse use = kit().fonts.use(font);
  if (!use.font) return {0, 0};
  return use.font->CalcTextSizeA(use.size_px, FLT_MAX, 0, text.data(), text.data() + text.size());
}

void tooltip(std::string_view text) {
  ImGui::BeginTooltip();
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::EndTooltip();
}

}  // namespace

// ---- Pure rules
// ----------------------------------------------------------------------------------

Color lighten(Color c, int amount) {
  // The result is opaque whatever alpha came in. For example, `palette::ticked` {30, 92, 50}
  // lifted by 22 gives {52, 114, 72}.
  return {saturate(c.r + amount), saturate(c.g + amount), saturate(c.b + amount), 255};
}

// Rounds as premultiplied colour would, then divides the alpha out again for straight-alpha
// drawing. With an opaque input alpha becomes 179; a channel of 200 becomes 140, then (140 * 255 +
// 89) / 179 = 199, so a channel can come back one level off. Alpha 0 returns early to avoid
// dividing by zero.
Color at_70_percent(Color c) {
  auto scaled = [](std::uint8_t v) { return static_cast<std::uint8_t>(v * 0.7f + 0.5f); };
  const Color premultiplied{scaled(c.r), scaled(c.g), scaled(c.b), scaled(c.a)};
  if (premultiplied.a == 0) return {0, 0, 0, 0};
  auto straight = [&](std::uint8_t v) {
    return saturate((v * 255 + premultiplied.a / 2) / premultiplied.a);
  };
  return {straight(premultiplied.r), straight(premultiplied.g), straight(premultiplied.b),
          premultiplied.a};
}

Color button_fill(Color fill, bool hovered, bool held) {
  // Held is tested first because a pressed widget is normally hovered as well.
  if (held) return lighten(fill, kPressLift);
  if (hovered) return lighten(fill, kHoverLift);
  return fill;
}

Color chooser_fill(bool hovered, bool held) {
  if (held) return palette::control_pressed;
  if (hovered) return palette::control_hovered;
  return palette::control;
}

Color tick_fill(bool set, bool hovered) {
  const Color fill = set ? palette::ticked : palette::control;
  return hovered ? lighten(fill, kHoverLift) : fill;
}

// Leaves 58 points for the label and 34 for the value text, so the row must be wider than 92
// points for the track to have length. A row from 0 to 200 has its track at 58 to 166 and senses
// from 52 to 172: the 6 extra points at each end make the extremes easier to grab.
SliderLayout small_slider_layout(Rect row) {
  SliderLayout l;
  l.track_start = row.left + 58;
  l.track_end = row.right - 34;
  l.centre_y = row.centre_y();
  l.sense = {row.left + 52, row.top, row.right - 28, row.bottom};
  return l;
}

// `minimum` and `maximum` must differ, as their distance is the divisor. A value outside the range
// puts the knob at the nearer end. On a track from 58 to 166, 5 in a range of 0 to 10 lands at
// 112.
float SliderLayout::knob_x(float value, float minimum, float maximum) const {
  const float t = std::clamp((value - minimum) / (maximum - minimum), 0.0f, 1.0f);
  return track_start + t * (track_end - track_start);
}

// The inverse of `knob_x`. Clamping lets a drag run past the track while the value rests at its
// end.
float SliderLayout::value_at(float pointer_x, float minimum, float maximum) const {
  const float t = std::clamp((pointer_x - track_start) / (track_end - track_start), 0.0f, 1.0f);
  return minimum + (maximum - minimum) * t;
}

// The 26 points are the insets `chooser` gives its text, 8 on the left and 18 on the right; change
// them together, or the tooltip will no longer match the clipping.
float chooser_text_room(Rect r) { return r.width() - 26; }

bool chooser_needs_tip(float text_width_pt, Rect r) {
  // A text that fits exactly must not flicker a tooltip through rounding of the rectangle's edges.
  constexpr float kSlack = 1e-3f;
  return text_width_pt > chooser_text_room(r) + kSlack;
}

// The y axis points down, so the corner at cy + 3 is the tip. With the right edge at 100 the arrow
// spans 85 to 93, inside the 18 points that `chooser` keeps clear of text.
Triangle chooser_arrow(Rect r) {
  const float ax = r.right - 11, cy = r.centre_y();
  return {{ax - 4, cy - 2}, {ax + 4, cy - 2}, {ax, cy + 3}};
}

// ---- Context
// -------------------------------------------------------------------------------------

namespace {

// ImGui's own sizes at one pixel per point, before scaling.
ImGuiStyle base_style() {
  ImGuiStyle style;
  style.FrameRounding = 4;
  style.WindowRounding = 5;
  style.PopupRounding = 4;
  style.GrabRounding = 3;
  return style;
}

}  // namespace

void prepare(Kit& k) {
  ImGuiIO& io = ImGui::GetIO();
  // Comes before the scale and font calls below, since both reach the kit through this pointer.
  // The kit must therefore stay at this address for as long as the context uses it.
  io.UserData = &k;
  // Nothing of the window or ImGui is kept between runs.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  ImGui::StyleColorsDark();
  // Hands the fonts their own scale back; the effect wanted here is the scaling of ImGui's style.
  // The dark colours are set beforehand because this call carries the current colours over.
  set_pixels_per_point(k.fonts.pixels_per_point());
  rebuild_fonts();
}

void rebuild_fonts() {
  ImGuiIO& io = ImGui::GetIO();
  // The atlas's fonts are replaced: the old default would dangle.
  kit().fonts.rebuild(*io.Fonts);
  // If no face is returned, the default is null and ImGui falls back to the atlas's first font.
  io.FontDefault = kit().fonts.use(proportional(13)).font;
}

// The pointer belongs to the current ImGui context, so switching contexts switches kits.
Kit& kit() {
  void* data = ImGui::GetIO().UserData;
  assert(data && "gui::prepare was not called on this context");
  return *static_cast<Kit*>(data);
}

void note_texture_upload() {
  // The context is tested first because GetIO needs one. An upload made before `prepare` is simply
  // not counted.
  if (ImGui::GetCurrentContext() && ImGui::GetIO().UserData) ++kit().texture_uploads;
}

float pixels_per_point() { return kit().fonts.pixels_per_point(); }

void set_pixels_per_point(float s) {
  kit().fonts.set_pixels_per_point(s);
  ImGuiStyle& style = ImGui::GetStyle();
  // ScaleAllSizes multiplies in place, so scaling starts from fresh base sizes each time. Going
  // from scale 1.5 to 2 gives a frame rounding of 4 * 2 = 8; scaling the live style again would
  // give 6 * 2 = 12. Only the colours survive from the old style, so any other direct change to it
  // is lost here.
  ImGuiStyle scaled = base_style();
  scaled.ScaleAllSizes(s);
  std::copy(std::begin(style.Colors), std::end(style.Colors), std::begin(scaled.Colors));
  style = scaled;
}

// ---- Text
// ----------------------------------------------------------------------------------------

float width(std::string_view text, Font font) {
  return text_size_px(text, font).x / pixels_per_point();
}

float text_width(std::string_view text, const Font& font) { return width(text, font); }

void text_at(ImDrawList* painter, Point at, Anchor anchor, std::string_view text, Font font,
             Color colour) {
  const FontUse use = kit().fonts.use(font);
  if (!use.font) return;
  const ImVec2 size =
      use.font->CalcTextSizeA(use.size_px, FLT_MAX, 0, text.data(), text.data() + text.size());
  // From here on the arithmetic is in pixels, as `size` is. The left anchor needs no horizontal
  // shift.
  ImVec2 p = px(at);
  if (anchor == Anchor::centre) p.x -= size.x / 2;
  if (anchor == Anchor::right) p.x -= size.x;
  p.y -= size.y / 2;
  painter->AddText(use.font, use.size_px, p, paint(colour), text.data(), text.data() + text.size());
}

void words_in(Rect r, std::string_view text, Font font, Color colour) {
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const ImRect clip = px(r);
  // The `true` intersects with the clip already in force, so text cannot escape the region even if
  // the rectangle does.
  painter->PushClipRect(clip.Min, clip.Max, true);
  text_at(painter, {r.left, r.centre_y()}, Anchor::left, text, font, colour);
  painter->PopClipRect();
}

// Fills lines greedily from the top, checking before each whether everything left fits the last
// line. Say each character is 1 point wide, `last_width` is 5 and `upper_width` is 8: "aa bb cc
// dd" gives "aa bb cc" and "dd" when two lines are allowed, but "aa…" when only one is, since "aa
// bb…" needs 6.
std::vector<std::string> lines_between_words(std::string_view text, Font font, float last_width,
                                             float upper_width, std::size_t max_lines) {
  std::vector<std::string_view> words;
  // Runs of spaces count as one break, and spaces at either end vanish. Other whitespace stays
  // part of a word. The views point into `text`, but the returned lines are copies.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = text.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(text.find(' ', start), text.size());
    words.push_back(text.substr(start, end - start));
    at = end;
  }
  if (words.empty()) return {};
  // With 0 the test for the last permitted line could never match, and the number of lines would
  // have no limit.
  max_lines = std::max<std::size_t>(max_lines, 1);
  auto fits = [&](const std::string& line, float room) { return width(line, font) <= room; };
  auto joined = [&](std::size_t from, std::size_t to) {
    std::string line(words[from]);
    for (std::size_t i = from + 1; i < to; ++i) (line += ' ') += words[i];
    return line;
  };
  std::vector<std::string> lines;
  // Index of the first word not yet placed. Each round places at least one word and leaves at
  // least one, so the loop ends and `joined` always has a word to start from.
  std::size_t w = 0;
  while (true) {
    // What is left fits the last line: done.
    std::string rest = joined(w, words.size());
    // A single word wider than the line stands alone on it.
    if (fits(rest, last_width) || w + 1 == words.size()) {
      lines.push_back(std::move(rest));
      return lines;
    }
    if (lines.size() + 1 == max_lines) {
      // Too long even for every line: the last line ends in "…" after a whole word.
      std::size_t end = words.size();
      while (end > w + 1 && !fits(joined(w, end) + "\u2026", last_width)) --end;
      // Trailing punctuation is dropped so that "cats, dogs" shortens to "cats…" and not "cats,…".
      // One word is kept even if it is too wide with the ellipsis.
      std::string last = joined(w, end);
      while (!last.empty() && (last.back() == ',' || last.back() == ';' || last.back() == ':' ||
                               last.back() == '.'))
        last.pop_back();
      lines.push_back(last + "\u2026");
      return lines;
    }
    // A line above, as full as the wider width allows: one word at least, and one word left
    // for the last line at least.
    std::size_t end = w + 1;
    while (end + 1 < words.size() && fits(joined(w, end + 1), upper_width)) ++end;
    lines.push_back(joined(w, end));
    w = end;
  }
}

// ---- Widgets
// -------------------------------------------------------------------------------------

void frame(Rect r, std::string_view title, std::optional<Color> colour) {
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const float s = pixels_per_point();
  const ImRect box = px(r);
  painter->AddRectFilled(box.Min, box.Max, paint(palette::panel), 5 * s);
  // Only the border is faded; the title below uses the caller's colour at full strength.
  painter->AddRect(box.Min, box.Max, paint(colour ? at_70_percent(*colour) : palette::border),
                   5 * s, 0, 1 * s);
  text_at(painter, {r.left + 10, r.top + 12}, Anchor::left, title, strong(13),
          colour.value_or(palette::text));
}

bool act(std::string_view label, Color fill) {
  const float s = pixels_per_point();
  PushedFont font(proportional(13));
  const ImU32 c = IM_COL32(fill.r, fill.g, fill.b, fill.a);
  // All three states get the same fill, so hover and press show through the border alone.
  ImGui::PushStyleColor(ImGuiCol_Button, c);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, c);
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, c);
  ImGui::PushStyleColor(ImGuiCol_Text,
                        IM_COL32(palette::text.r, palette::text.g, palette::text.b, 255));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 4 * s);
  // ImGui::Button wants a null-terminated string, which a string_view does not promise.
  const std::string text(label);
  const ImVec2 size((width(label, proportional(13)) + 26) * s, 26 * s);
  const bool clicked = ImGui::Button(text.c_str(), size);
  // ImGui's button keeps one look; the border that marks hover and press is drawn here.
  if (ImGui::IsItemHovered() || ImGui::IsItemActive()) {
    // The item queries refer to the last item submitted, so this has to follow the button
    // directly. Pressed takes precedence over hovered.
    const Color edge = ImGui::IsItemActive() ? palette::white : Color{150, 150, 150};
    ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                                        paint(edge), 4 * s, 0, 1 * s);
  }
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(4);
  return clicked;
}

void hint(std::string_view text) {
  PushedFont font(proportional(12.5f));
  ImGui::PushStyleColor(
      ImGuiCol_Text, IM_COL32(palette::dim_text.r, palette::dim_text.g, palette::dim_text.b, 255));
  // A wrap position of 0 means the right edge of the window's content area.
  ImGui::PushTextWrapPos(0);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

void tick_mark(ImDrawList* painter, Rect r, bool set, bool hovered) {
  const float s = pixels_per_point();
  const ImRect box = px(r);
  painter->AddRectFilled(box.Min, box.Max, paint(tick_fill(set, hovered)), 3 * s);
  if (set) {
    // The offsets are fixed and suit the 14-point box that `tick` passes; a rectangle of another
    // size would not scale the mark.
    const ImVec2 mark[] = {px(Point{r.left + 3, r.top + 7}), px(Point{r.left + 6, r.top + 10}),
                           px(Point{r.left + 11, r.top + 4})};
    painter->AddPolyline(mark, 3, paint(palette::green), 0, 2 * s);
  }
}

bool tick(bool state, std::string_view label) {
  const float s = pixels_per_point();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // As with ImGui's own widgets, "##" and what follows it is part of the identifier only, so that
  // rows of like ticks can share a caption.
  const std::string_view shown(
      label.data(),
      ImGui::FindRenderedTextEnd(label.data(), label.data() + label.size()) - label.data());
  // The 20 points are the 14-point box and a 6-point gap before the text. Only the visible part of
  // the label is measured.
  const ImVec2 size((width(shown, proportional(12.5f)) + 20) * s, 20 * s);
  // Taken before ItemSize, which moves the layout cursor on to the next item.
  const ImRect area(window->DC.CursorPos, window->DC.CursorPos + size);
  ImGui::ItemSize(size);
  // Uses the whole label, including any "##" suffix, so ticks with the same caption can still be
  // told apart.
  const Interaction in = interact(id_of(Id(label)), area);
  // Back to points, because the painters below scale to pixels themselves.
  const Rect r{area.Min.x / s, area.Min.y / s, area.Max.x / s, area.Max.y / s};
  const float cy = r.centre_y();
  tick_mark(window->DrawList, {r.left, cy - 7, r.left + 14, cy + 7}, state, in.hovered);
  text_at(window->DrawList, {r.left + 20, cy}, Anchor::left, shown, proportional(12.5f),
          palette::text);
  return in.clicked;
}

namespace {

Interaction flat_button(Id id, Rect r, std::string_view label, Color fill, Color label_colour) {
  const float s = pixels_per_point();
  // Sensed before painting so that the fill shows this frame's hover and press.
  const Interaction in = interact(id_of(id), px(r));
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const ImRect box = px(r);
  painter->AddRectFilled(box.Min, box.Max, paint(button_fill(fill, in.hovered, in.held)), 4 * s);
  text_at(painter, {r.centre_x(), r.centre_y() - 1}, Anchor::centre, label, proportional(13),
          label_colour);
  return in;
}

}  // namespace

bool button(Id id, Rect r, std::string_view label, Color fill, Color label_colour) {
  return flat_button(id, r, label, fill, label_colour).clicked;
}

bool tip_button(std::string_view id, Rect r, std::string_view label, Color fill, Color label_colour,
                std::string_view tip) {
  const Interaction in = flat_button(Id(id), r, label, fill, label_colour);
  // In a disabled region `hovered` stays false, so no tooltip appears there either.
  if (in.hovered) tooltip(tip);
  return in.clicked;
}

bool chooser(Id id, Rect r, std::string_view current, Color colour) {
  const float s = pixels_per_point();
  const Interaction in = interact(id_of(id), px(r));
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const ImRect box = px(r);
  painter->AddRectFilled(box.Min, box.Max, paint(chooser_fill(in.hovered, in.held)), 4 * s);
  words_in({r.left + 8, r.top - 1, r.right - 18, r.bottom - 1}, current, proportional(13), colour);
  const Triangle t = chooser_arrow(r);
  painter->AddTriangleFilled(px(t.a), px(t.b), px(t.c), paint(palette::dim_text));
  if (in.hovered && chooser_needs_tip(width(current, proportional(13)), r)) tooltip(current);
  return in.clicked;
}

std::optional<float> small_slider(Id id, Rect row, std::string_view label, float value,
                                  float minimum, float maximum, std::string_view value_text,
                                  bool enabled) {
  const float s = pixels_per_point();
  const SliderLayout l = small_slider_layout(row);
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const Color words = enabled ? palette::text : palette::dim_text;

  // A disabled slider senses nothing: it adds no item at all.
  Interaction in;
  // PressedOnClick reports the click when the button goes down, so the value jumps to the pointer
  // at once instead of on release.
  if (enabled) in = interact(id_of(id), px(l.sense), ImGuiButtonFlags_PressedOnClick);

  text_at(painter, {row.left, l.centre_y}, Anchor::left, label, proportional(12.5f), words);
  painter->AddLine(px(Point{l.track_start, l.centre_y}), px(Point{l.track_end, l.centre_y}),
                   paint(palette::border), 2 * s);
  // A disabled slider shows the bare track, with neither fill nor knob. The knob follows the
  // `value` passed in, so a new value shows once the caller passes it back.
  if (enabled) {
    const float x = l.knob_x(value, minimum, maximum);
    const ImRect bar = px(Rect{l.track_start, l.centre_y - 2, x, l.centre_y + 2});
    painter->AddRectFilled(bar.Min, bar.Max, paint(palette::blue), 2 * s);
    painter->AddCircleFilled(px(Point{x, l.centre_y}), 4.5f * s,
                             paint(in.hovered || in.held ? palette::white : palette::light_blue));
  }
  text_at(painter, {row.right, l.centre_y}, Anchor::right, value_text, mono(12), words);

  if (!in.held && !in.clicked) return std::nullopt;
  const ImGuiIO& io = ImGui::GetIO();
  const bool moved = io.MouseDelta.x != 0 || io.MouseDelta.y != 0;
  // Reports on the frame of the press and then only while the mouse moves. Holding still returns
  // nothing, so the caller's value is not rewritten every frame.
  if (!in.pressed_now && !moved) return std::nullopt;
  // The mouse is in pixels and the track in points: at scale 2, pixel 224 is point 112, which on a
  // track from 58 to 166 is the middle of the range.
  return l.value_at(io.MousePos.x / s, minimum, maximum);
}

Sense sense(Id id, Rect r) {
  const Interaction in = interact(id_of(id), px(r));
  return {in.hovered, in.held, in.clicked, in.pressed_now};
}

void show_tip(std::string_view text) { tooltip(text); }

// ---- Pictures
// ------------------------------------------------------------------------------------

Image decode_png(std::span<const unsigned char> png) {
  int w = 0, h = 0, channels = 0;
  // STBI_rgb_alpha forces four channels whatever the file holds, which is why the copy below can
  // count on 4 bytes per pixel; `channels` only receives the file's own count.
  unsigned char* pixels = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h,
                                                &channels, STBI_rgb_alpha);
  if (!pixels) return {1, 1, {0, 0, 0, 0}};
  // Widening to size_t first keeps the byte count from overflowing int. The pixels are copied
  // because stb_image's buffer is freed right after.
  Image image{w, h, std::vector<unsigned char>(pixels, pixels + std::size_t(w) * h * 4)};
  stbi_image_free(pixels);
  return image;
}

unsigned upload_texture(const Image& image) {
  GLint bound = 0;
  // Remembered so that callers, such as a renderer in the middle of its work, get their binding
  // back at the end.
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  GLuint name = 0;
  glGenTextures(1, &name);
  if (name == 0) return 0;
  glBindTexture(GL_TEXTURE_2D, name);
  // This filter samples mipmaps, so the texture is incomplete until glGenerateMipmap has run
  // below.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // The rows are tightly packed, with no padding between them.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, image.width, image.height, 0, GL_RGBA,
               GL_UNSIGNED_BYTE, image.rgba.data());
  glGenerateMipmap(GL_TEXTURE_2D);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
  note_texture_upload();
  return name;
}

std::span<const unsigned char> icon_png() { return embedded::icon_png; }

void* icon() {
  Kit& k = kit();
  // The name is also checked with OpenGL, so a stored name that no longer denotes a texture leads
  // to a new upload. If an upload yields 0, the next call decodes and tries again.
  if (k.icon_texture == 0 || !glIsTexture(k.icon_texture)) {
    const Image image = decode_png(icon_png());
    ++k.icon_decodes;
    k.icon_texture = upload_texture(image);
  }
  // Goes through uintptr_t so that the integer has pointer width before it is reinterpreted.
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(k.icon_texture));
}

void drop_textures() {
  Kit& k = kit();
  if (k.icon_texture) {
    const GLuint name = k.icon_texture;
    glDeleteTextures(1, &name);
    // Zeroing the name makes the next `icon` call upload afresh instead of using a deleted
    // texture.
    k.icon_texture = 0;
  }
  for (HeaderTexture& t : k.headers) {
    if (t.name) {
      const GLuint name = t.name;
      glDeleteTextures(1, &name);
    }
    // Resets `tried` along with the name and size, even for a picture that had failed, so each
    // header starts out as untried.
    t = HeaderTexture{};
  }
}

}  // namespace melvark::gui
