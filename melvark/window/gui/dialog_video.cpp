/*
 * Draws one frame of the Make-video box, picking the view by the stage the box holds and returning
 * the press as a small number. Edits go straight into the box's choices, so rows further down
 * already see a click made above them. Each frame first clears the list of placed controls and
 * takes the choosers' answers, and at the end drops the slider keys, so a key acts once. Sizes are
 * in points and are multiplied by pixels_per_point for ImGui's own calls.
 */
#include "melvark/window/gui/dialog_video.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include "melvark-core/formats/utf8.h"
#include "melvark/live/osc_replies.h"
#include "melvark/video/backdrop.h"
#include "melvark/video/painter.h"
#include "melvark/window/gui/dialog_frame.h"
#include "melvark/window/gui/paint.h"
#include "melvark/window/gui/picture_preview.h"
#include "melvark/window/gui/saved_panel.h"

namespace melvark::gui {
namespace {

namespace fs = std::filesystem;
using dialog_colours::cancel;
using dialog_colours::confirm;
using dialog_colours::secondary;

constexpr Font kLabelFont = proportional(13.5f);
constexpr Font kHintFont = proportional(12.5f);
constexpr float kVideoFieldWidth = 440;
constexpr float kSliderWidth = 300;
constexpr float kProgressWidth = 560;
constexpr float kButtonHeight = 26;  // the height of the window's buttons (gui::act)

// One list per ImGui context, so contexts do not mix their controls. References into a std::map
// stay valid when other contexts are added.
std::vector<Placed>& places() {
  static std::map<ImGuiContext*, std::vector<Placed>> kept;
  return kept[ImGui::GetCurrentContext()];
}

// Reads the rectangle of the last submitted item, so it has to follow its control before another
// item is drawn. ImGui reports pixels; the list keeps points.
void place(std::string_view label) {
  const float s = pixels_per_point();
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  places().push_back({std::string(label), {a.x / s, a.y / s, b.x / s, b.y / s}});
}

Color chosen_fill(bool chosen) { return chosen ? secondary : cancel; }

std::string file_name(const fs::path& path) { return lossy_utf8(path.filename().string()); }

// A long file name on its button is cut in the middle, so the row stays inside the box.
std::string button_name(const std::string& name) {
  // Counted in bytes. The 3 is the ellipsis in UTF-8, so a name of up to 31 bytes stays whole and
  // a longer one becomes at most 14 + 3 + 14 = 31.
  constexpr std::size_t kKeep = 14;
  if (name.size() <= 2 * kKeep + 3) return name;
  // Both cuts then move outward, off UTF-8 continuation bytes, so no character is split. If a
  // two-byte letter fills bytes 13 and 14, head drops from 14 to 13 and the letter goes as a
  // whole.
  std::size_t head = kKeep, tail = name.size() - kKeep;
  while (head > 0 && (static_cast<unsigned char>(name[head]) & 0xC0) == 0x80) --head;
  while (tail < name.size() && (static_cast<unsigned char>(name[tail]) & 0xC0) == 0x80) ++tail;
  return name.substr(0, head) + "\u2026" + name.substr(tail);
}

// A dim end label of the position slider, on the slider's line.
void end_label(std::string_view text) {
  FontScope scope(kHintFont);
  ImGui::AlignTextToFramePadding();
  ImGui::PushStyleColor(ImGuiCol_Text, rgba(palette::dim_text));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
}

// A wrapping hint in the grid's control column.
void cell_hint(std::string_view text) {
  ImGui::PushTextWrapPos(0);
  wrapped(text, kHintFont, palette::dim_text);
  ImGui::PopTextWrapPos();
}

// The names match the buttons of the Colors row, because the hint under the preview refers to
// them.
std::string_view theme_button(ThemeName theme) {
  switch (theme) {
    case ThemeName::Warm: return "Warm";
    case ThemeName::Light: return "Light";
    case ThemeName::Ambrell: break;
  }
  return "Dark";
}

// The chosen picture as the box takes it: a picture whose header reads.
std::optional<std::string> picture_check(const std::string& path) {
  // An empty return accepts the picture; otherwise the error text is the refusal.
  Result<backdrop::Header> opened = backdrop::open(path);
  if (opened) return std::nullopt;
  return opened.error();
}

// The Choosing view's grid: a label column and a control column.
class Grid {
 public:
  explicit Grid(float label_width) {
    const float s = pixels_per_point();
    // Cell padding makes the gaps: 12 points between the columns, 8 between the rows.
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(6 * s, 4 * s));
    // NoPadOuterX drops the padding at the table's left and right edges, so the labels start flush
    // with the lines above.
    open_ = ImGui::BeginTable("video rows", 2, ImGuiTableFlags_NoPadOuterX,
                              ImVec2(kVideoWidth * s, 0));
    if (open_) {
      ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed, label_width * s);
      ImGui::TableSetupColumn("control", ImGuiTableColumnFlags_WidthStretch);
    }
  }
  // ImGui wants EndTable only after a BeginTable that returned true, but the style variable was
  // pushed in either case and has to be popped.
  ~Grid() {
    if (open_) ImGui::EndTable();
    ImGui::PopStyleVar();
  }
  // A copy would end the table and pop the style a second time.
  Grid(const Grid&) = delete;
  Grid& operator=(const Grid&) = delete;
  bool open() const { return open_; }

  // The next row: its label (none for a continuation row), centred on a control row of
  // `height` points (buttons), else on a text field's line; then the control column.
  void row(std::string_view label, float height = 0) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    if (!label.empty()) {
      FontScope scope(kLabelFont);
      if (height > 0) {
        // Half of the spare height goes above the text: a 26-point row at scale 1 with a 16-pixel
        // line moves it down by 5. The line height is that of the current font, so the label font
        // must already be in scope.
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() +
                             (height * pixels_per_point() - ImGui::GetTextLineHeight()) / 2);
      } else {
        ImGui::AlignTextToFramePadding();
      }
      ImGui::PushStyleColor(ImGuiCol_Text, rgba(palette::text));
      ImGui::TextUnformatted(label.data(), label.data() + label.size());
      ImGui::PopStyleColor();
    }
    ImGui::TableNextColumn();
  }

 private:
  bool open_ = false;
};

// One text field of the grid, 440 points wide at 14 points.
void field(const char* id, std::string& text, const char* hint = nullptr) {
  FontScope scope(proportional(14));
  ImGui::SetNextItemWidth(kVideoFieldWidth * pixels_per_point());
  if (hint)
    ImGui::InputTextWithHint(id, hint, &text);
  else
    ImGui::InputText(id, &text);
  // The id is also the recorded label, so this field is found as "##title" or "##second", with the
  // marks.
  place(id);
}

// Buttons in one row, each with its fill; the index clicked.
std::optional<std::size_t> buttons(std::initializer_list<RowButton> row) {
  std::optional<std::size_t> clicked;
  std::size_t i = 0;
  for (const RowButton& b : row) {
    if (i > 0) ImGui::SameLine();
    // The index keeps the buttons of one row apart for ImGui even if their labels were equal.
    ImGui::PushID(static_cast<int>(i));
    if (act(b.label, b.fill)) clicked = i;
    place(b.label);
    ImGui::PopID();
    ++i;
  }
  return clicked;
}

// Edits the crop position, 0 to 1000 from the first end to the second with 500 as the middle. The
// slider, the Center button and the keys all write to a local value, the later ones overriding the
// earlier, and it is stored once at the end.
void position_row(VideoBox& box, const Thumb& thumb) {
  const float s = pixels_per_point();
  hand::Choices& c = box.choices;
  const PositionEnds ends = position_ends(thumb);
  // Tall and wide keep separate positions, so switching the shape does not lose the other one's
  // setting.
  std::int64_t& stored = c.landscape ? c.position_wide : c.position_tall;
  const std::int64_t before = stored;
  std::int64_t value = before;

  // The slider and its end labels as tall as the Center button beside them.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                      ImVec2(ImGui::GetStyle().FramePadding.x,
                             (kButtonHeight * s - ImGui::GetTextLineHeight()) / 2));
  end_label(ends.first);
  ImGui::SameLine();
  ImGui::SetNextItemWidth(kSliderWidth * s);
  ImGui::BeginDisabled(ends.whole);
  // Clamped for display only. A stored value out of range is left as it is until the user changes
  // the position.
  int slider = static_cast<int>(hand::clamp_position(before));
  if (ImGui::SliderInt("##position", &slider, 0, 1000, "%d", ImGuiSliderFlags_AlwaysClamp))
    value = slider;
  place("position slider");
  // Asked while the slider is still the last item; after the end label it would no longer refer to
  // the slider.
  const bool focused = !ends.whole && ImGui::IsItemFocused();
  ImGui::EndDisabled();
  ImGui::SameLine();
  end_label(ends.second);
  ImGui::PopStyleVar();
  if (!ends.whole) {
    ImGui::SameLine();
    if (act("Center", cancel)) value = 500;
    place("Center");
  }
  // The slider's own keys: steps of 50 from where it stood, then End or Home (End wins).
  if (focused) {
    const SliderKeys& keys = box.slider_keys;
    // Steps may be negative and may overshoot: three steps back from 100 give -50, which is stored
    // as 0 by the clamp below.
    if (keys.steps != 0) value = before + 50 * static_cast<std::int64_t>(keys.steps);
    if (keys.end) {
      value = 1000;
    } else if (keys.home) {
      value = 0;
    }
  }
  cell_hint(ends.whole ? "The whole picture is shown." : "Choose which part of the picture the video shows.");
  // Drawing the row alone changes nothing; the choices are touched only when the value differs
  // from the one at the start of the frame.
  if (value != before) {
    stored = hand::clamp_position(value);
    c.keep_for_picture();
  }
}

// The note colour's buttons and swatch; the way the next row's preview is drawn for.
hand::Way note_row(VideoBox& box) {
  const float s = pixels_per_point();
  hand::Choices& c = box.choices;
  // A copy from before this frame's click. Without a stored colour it stands for the theme's way,
  // and its black is not seen because that way has no swatch.
  const hand::NoteColour copy = c.note.value_or(hand::NoteColour{hand::Way::Theme, {0, 0, 0}});
  // The clicked index picks from this array, so the buttons below must keep its order.
  constexpr hand::Way kWays[] = {hand::Way::Eyedropper, hand::Way::Picker, hand::Way::Theme};
  const std::optional<std::size_t> clicked =
      buttons({{"From the picture", chosen_fill(copy.way == kWays[0])},
               {"Choose color\u2026", chosen_fill(copy.way == kWays[1])},
               {"From Colors", chosen_fill(copy.way == kWays[2])}});
  if (copy.way != hand::Way::Theme) {
    ImGui::SameLine();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // Centres the 20-point swatch in the 26-point button row, 3 points from the top.
    const float top = at.y + (26 - 20) / 2.0f * s;
    ImGui::Dummy(ImVec2(28 * s, 26 * s));
    ImDrawList* painter = ImGui::GetWindowDrawList();
    const ImVec2 a(at.x, top), b(at.x + 28 * s, top + 20 * s);
    painter->AddRectFilled(a, b, IM_COL32(copy.colour[0], copy.colour[1], copy.colour[2], 255), 3 * s);
    painter->AddRect(a, b, rgba(palette::dim_text), 3 * s, 0, 1 * s);
  }
  if (clicked) {
    // The colour is carried over when the way changes, so going to "From Colors" and back finds
    // the earlier colour again.
    c.note = hand::NoteColour{kWays[*clicked], copy.colour};
    c.keep_for_picture();
    // Runs on a click even when this way is already chosen, so the colour can be picked anew.
    if (kWays[*clicked] == hand::Way::Picker) box.choose_colour();
  }
  // Still the way from before the click; the preview and its hint follow the new one from the next
  // frame.
  return copy.way;
}

std::string made_with_label(std::string_view name, std::string_view where) {
  // Without an address, the "and" that would join it goes too.
  if (kWebAddress.empty()) return fmt::format("Show \"Made with {}\" {}", name, where);
  return fmt::format("Show \"Made with {}\" and {} {}", name, kWebAddress, where);
}

// The label is also ImGui's id for the box. The two "Made with" boxes stay apart through their
// closing words.
void check_box(const std::string& label, bool& value) {
  FontScope scope(proportional(13.5f));
  ImGui::PushStyleColor(ImGuiCol_Text, rgba(palette::text));
  ImGui::Checkbox(label.c_str(), &value);
  place(label);
  ImGui::PopStyleColor();
}

// Returns 0 for Make and 1 for Cancel, the index of the button in the last row, or kNoVideoPress.
// Other clicks only change the box.
std::uint8_t choosing_view(VideoBox& box, const VideoView& view) {
  hand::Choices& c = box.choices;
  const std::string song = file_name(box.request.midi);
  // Drawn ahead of the check boxes, so ticking the end card shows in this length from the next
  // frame on.
  line(fmt::format("{} \u00b7 the whole song: the video is {} long", song,
                   video_length_text(box.song_length, c.card)),
       proportional(13), palette::dim_text);
  space(8);

  // The thumb first: a picture that cannot be read goes before its rows are drawn.
  const Thumb* thumb = box_thumb(box);
  // The label column has a fixed width, taken from the widest label in the font that Grid::row
  // uses. A new row label belongs in this list too, or it may not fit.
  float label_width = 0;
  for (std::string_view label : {"Title", "Under the title", "Colors", "Shape", "Background",
                                 "Picture position", "Note color"})
    label_width = std::max(label_width, width(label, kLabelFont));
  {
    // The enclosing block ends the grid's life, and with it the table, before the lines below are
    // drawn.
    Grid grid(label_width);
    if (grid.open()) {
      grid.row("Title");
      field("##title", box.title);

      grid.row("Under the title");
      field("##second", c.second, "Your name or channel (optional)");

      grid.row("Colors", kButtonHeight);
      // In the order of the buttons below, whose index picks the theme.
      constexpr ThemeName kThemes[] = {ThemeName::Ambrell, ThemeName::Warm, ThemeName::Light};
      if (std::optional<std::size_t> t = buttons({{"Dark", chosen_fill(c.theme == kThemes[0])},
                                                  {"Warm", chosen_fill(c.theme == kThemes[1])},
                                                  {"Light", chosen_fill(c.theme == kThemes[2])}}))
        c.theme = kThemes[*t];

      grid.row("Shape", kButtonHeight);
      ImGui::PushID("shape");
      if (std::optional<std::size_t> t = buttons({{"Tall, for phones", chosen_fill(!c.landscape)},
                                                  {"Wide, for YouTube", chosen_fill(c.landscape)}}))
        c.landscape = *t == 1;
      ImGui::PopID();

      grid.row("Background", kButtonHeight);
      ImGui::PushID("background");
      // Also clears an earlier refusal, which would otherwise stay under the grid with no picture
      // chosen.
      if (act("None", chosen_fill(!c.picture))) {
        c.picture.reset();
        box.picture_refusal.reset();
      }
      place("None");
      if (c.picture) {
        ImGui::SameLine();
        // This button just shows the picture's name; clicking it does nothing.
        act(button_name(file_name(*c.picture)), secondary);
        place("picture");
      }
      ImGui::SameLine();
      // The answer is not waited for here; poll_choosers takes it at the start of a later frame.
      if (act("Choose picture\u2026", cancel)) box.choose_picture();
      place("Choose picture\u2026");
      ImGui::PopID();
      cell_hint("A JPEG or PNG photo. It fills the space behind the falling notes; the title and "
                "the keyboard stay on the plain background.");

      // The picture's rows, for a picture still chosen after this frame's clicks.
      if (thumb && c.picture) {
        grid.row("Picture position", kButtonHeight);
        ImGui::PushID("position");
        position_row(box, *thumb);
        ImGui::PopID();

        grid.row("Note color", kButtonHeight);
        ImGui::PushID("note");
        const hand::Way way = note_row(box);
        ImGui::PopID();

        grid.row("");
        if (std::optional<Rect> image = copy_ui(box, way == hand::Way::Eyedropper); image)
          places().push_back({"preview", *image});
        if (way == hand::Way::Eyedropper) {
          cell_hint("Click or drag over the picture to take a color from it.");
        } else if (way == hand::Way::Theme) {
          cell_hint(fmt::format("The notes in {}'s three colors, as without a picture.",
                                theme_button(c.theme)));
        }
      }

      grid.row("");
      check_box("Show a progress bar at the top", c.bar);
      cell_hint("A line under the title that fills as the song plays. YouTube Shorts shows no "
                "timeline of its own.");
      const std::string name = tag_name(box.request);
      check_box(made_with_label(name, "along the bottom"), c.tag);
      check_box(made_with_label(name, "at the end, for 3 seconds"), c.card);
    }
  }

  space(4);
  if (box.picture_refusal) wrapped(*box.picture_refusal, proportional(13), palette::accent);
  wrapped(fmt::format("Saved in the videos folder in {}, as an .mp4 for {}.", view.videos_home,
                      c.landscape ? "YouTube and websites"
                                  : "YouTube Shorts, Instagram Reels and TikTok"),
          proportional(13), palette::dim_text);
  space(8);
  // The button's index is the press itself, so Make has to stay first and Cancel second.
  if (std::optional<std::size_t> b = button_row({{"Make", confirm}, {"Cancel", cancel}},
                                                "Tab: next \u00b7 Enter: make \u00b7 Esc: cancel"))
    return static_cast<std::uint8_t>(*b);
  return kNoVideoPress;
}

std::uint8_t making_view(const VideoBox& box, const stage::Making& making) {
  const float s = pixels_per_point();
  line(fmt::format("Making your video of {}\u2026 {}%{}", file_name(box.request.midi), making.percent,
                   making.left.empty() ? "" : ", " + making.left),
       proportional(14), palette::text);
  space(8);
  ImGui::PushStyleColor(ImGuiCol_PlotHistogram, rgba(palette::blue));
  ImGui::PushStyleColor(ImGuiCol_FrameBg, rgba(palette::faint_grid));
  // Capped at a full bar should the percentage pass 100. The empty overlay text keeps ImGui from
  // writing its own percentage on the bar, since the line above already gives it.
  ImGui::ProgressBar(std::min(static_cast<float>(making.percent) / 100.0f, 1.0f),
                     ImVec2(kProgressWidth * s, 0), "");
  ImGui::PopStyleColor(2);
  space(8);
  // The numbers go on from the Choosing view's 0 and 1, so the caller can tell Cancel video (2)
  // and Close (3) apart from them without knowing the stage.
  if (std::optional<std::size_t> b =
          button_row({{"Cancel video", cancel}, {"Close", cancel}},
                     "Close: the video goes on, and Make video\u2026 shows how far it is"))
    return *b == 0 ? 2 : 3;
  return kNoVideoPress;
}

std::uint8_t failed_view(const stage::Failed& failed) {
  line("The video wasn't made", strong(15), palette::text);
  space(6);
  wrapped(failed.message, proportional(13.5f), palette::accent);
  space(8);
  // There is one button, so any click means Close, with the same number as in the Making view.
  if (button_row({{"Close", cancel}}, "Esc: close")) return 3;
  return kNoVideoPress;
}

}  // namespace

std::string video_length_text(std::optional<double> song_length, bool card) {
  if (!song_length) return "unknown";
  // Adds 3.5 seconds with the end card or 2 without, then rounds: 183.4 with the card gives 186.9,
  // so 187 and "3:07"; without it, 185 and "3:05". The lower bound of 0 matters because converting
  // a negative double to an unsigned integer is undefined. Minutes are not split into hours, so
  // 3700 seconds read "61:40".
  const double seconds = std::max(std::round(*song_length + (card ? 3.5 : 2.0)), 0.0);
  const auto whole = static_cast<std::uint64_t>(seconds);
  return fmt::format("{}:{:02}", whole / 60, whole % 60);
}

std::string tag_name(const VideoRequest& request) {
  return request.preset ? "Tarquel + Corvane" : "Corvane";
}

// Compares the picture's full size with the area it has to fill, width first. A width of 800 in an
// area of 300 slides left to right; an equal width with a height of 500 in 400 slides top to
// bottom; with no excess either way the whole picture shows.
PositionEnds position_ends(const Thumb& thumb) {
  if (thumb.full_width > thumb.area_width) return {"Left", "Right", false};
  if (thumb.full_height > thumb.area_height) return {"Top", "Bottom", false};
  return {"Left", "Right", true};
}

// The reference is to the live list, which the next draw_video in the same context clears and may
// refill.
const std::vector<Placed>& video_places() { return places(); }

std::uint8_t draw_video(VideoBox& box, const VideoView& view) {
  // Cleared in every stage, so outside the Choosing view the list is empty.
  places().clear();
  // Comes before the view, so a picture or colour that has just arrived is drawn in this same
  // frame.
  box.poll_choosers(picture_check);
  std::uint8_t press = kNoVideoPress;
  if (std::holds_alternative<stage::Choosing>(box.stage)) {
    press = choosing_view(box, view);
  } else if (const auto* making = std::get_if<stage::Making>(&box.stage)) {
    press = making_view(box, *making);
  } else if (const auto* failed = std::get_if<stage::Failed>(&box.stage)) {
    press = failed_view(*failed);
  } else if (const auto* saved = std::get_if<stage::Saved>(&box.stage)) {
    // The enum's values are returned as they are, so they have to agree with the numbers the
    // header gives for Close, Open and Show in folder.
    if (std::optional<SavedPress> p = saved_ui("Video saved", saved->path, std::nullopt, box.copied, "Open"))
      press = static_cast<std::uint8_t>(*p);
  }
  // Keys are for the frame they were pressed in.
  box.slider_keys = {};
  return press;
}

}  // namespace melvark::gui
