// The boxes drawn headless: clicks on their buttons, rows and the dimmed sheet become the App's
// calls (checked by what the App then holds), and the layout rules behind them.
#include "melvark/window/gui/dialog_frame.h"
#include "melvark/window/gui/dialog_about.h"
#include "melvark/window/gui/dialog_help.h"
#include "melvark/window/gui/dialog_layer.h"
#include "melvark/window/gui/dialog_list.h"
#include "melvark/window/gui/dialog_question.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "melvark/window/app.h"
#include "melvark/window/app_fakes.h"
#include "melvark/window/gui/box_frames.h"
#include "melvark/window/gui/imgui_frame.h"

namespace melvark::gui {
namespace {

struct BoxRig : melvark::testing::AppRig {
  std::unique_ptr<App> app;
  testing::ImGuiFrame frame;

  explicit BoxRig(float pixels_per_point = 1) : frame(pixels_per_point) {
    auto started = start(args(OutputMode::Silent));
    EXPECT_TRUE(started) << started.error();
    app = std::move(started).value();
  }

  void draw() { testing::dispatch_frame(frame, *app); }
  // Two frames so that the box has its size and the fonts are baked, pointer away.
  void settle() { testing::settle(frame, [&] { draw(); }); }
  // Rest, press, release at a point (points).
  void click(Point p) {
    testing::click(frame, p, [&] { draw(); });
  }

  // The open box's window and its rows' scroll area, in points.
  ImGuiWindow* box() const {
    for (ImGuiWindow* w : GImGui->Windows)
      if (w->Active && std::string_view(w->Name).starts_with("over the sheet")) return w;
    return nullptr;
  }
  Rect rect(ImGuiWindow* w) const {
    return testing::points_rect(w);
  }
  Rect box_rect() const { return rect(box()); }
  Rect rows_rect() const {
    for (ImGuiWindow* w : GImGui->Windows)
      if (w->Active && (w->Flags & ImGuiWindowFlags_ChildWindow) && w->ParentWindow == box())
        return rect(w);
    return {};
  }
  // The button row's n-th button: the left edge of the row is the box's content start; the
  // buttons are ordered left to right, `before` the widths of the labels before this one.
  Point button(std::initializer_list<std::string_view> labels, std::size_t n) const {
    return testing::row_button(box_rect(), labels, n);
  }
};

TEST(DialogFrame, NoBoxDrawsNothingAndCallsNothing) {
  BoxRig rig;
  rig.app->status = "as it was";
  rig.settle();
  rig.click({800, 500});
  EXPECT_EQ(rig.box(), nullptr);
  EXPECT_EQ(rig.app->status, "as it was");
}

// The boxes a musician meets unasked open on the fonts a new window has baked: a size baked only
// when a box first asked for it cost that box a new font atlas, seconds on a busy machine, while
// the box stayed unseen.
TEST(DialogFrame, TheQuitQuestionAndTheNamingBoxOpenOnTheKitsFonts) {
  const std::pair<const char*, std::function<void(App&)>> cases[] = {
      {"quit question", [](App& a) { a.dialog = live::quit_question(); }},
      {"naming box", [](App& a) { a.dialog = live::save_preset_box("Mine"); }},
  };
  for (const auto& [what, open] : cases) {
    SCOPED_TRACE(what);
    BoxRig rig;
    ASSERT_FALSE(rig.frame.kit().fonts.stale());
    open(*rig.app);
    rig.frame.pointer(-100, -100, false);
    rig.draw();  // the box's first frame: a size it lacked would be asked for here
    EXPECT_FALSE(rig.frame.kit().fonts.stale());
  }
}

TEST(QuestionBox, YesCancelAndTheSheet) {
  struct Case {
    const char* what;
    int button;  // 0 yes, 1 Cancel, -1 the sheet
    bool quits;
  };
  for (const Case& c : {Case{"yes", 0, true}, Case{"Cancel", 1, false}, Case{"sheet", -1, false}}) {
    SCOPED_TRACE(c.what);
    BoxRig rig;
    rig.app->dialog = live::quit_question();
    rig.settle();
    ASSERT_NE(rig.box(), nullptr);
    EXPECT_EQ(std::string(rig.box()->Name), "over the sheet##Exit Corvane");
    const Rect b = rig.box_rect();
    EXPECT_NEAR(b.centre_x(), 800, 1);
    EXPECT_NEAR(b.centre_y(), 496, 1);
    EXPECT_NEAR(b.width(), 520 + 32, 1);
    rig.click(c.button < 0 ? Point{20, 20} : rig.button({"Discard and exit", "Cancel"}, c.button));
    EXPECT_FALSE(rig.app->dialog.has_value());
    EXPECT_EQ(rig.app->quit, c.quits);
  }
}

TEST(TextEntryBox, OkCancelOverwriteAndTheSheet) {
  // OK on an empty name is refused by the App, which keeps the box open.
  {
    BoxRig rig;
    rig.app->dialog = live::save_preset_box("");
    rig.settle();
    EXPECT_NEAR(rig.box_rect().width(), 560 + 32, 1);
    rig.click(rig.button({"OK", "Cancel"}, 0));
    EXPECT_EQ(rig.app->status, "Type a name for the preset first.");
    ASSERT_TRUE(rig.app->dialog.has_value());
    EXPECT_TRUE(std::holds_alternative<live::TextBox>(*rig.app->dialog));
    // The sheet does nothing to it; Cancel closes it.
    rig.click({20, 20});
    EXPECT_TRUE(rig.app->dialog.has_value());
    rig.click(rig.button({"OK", "Cancel"}, 1));
    EXPECT_FALSE(rig.app->dialog.has_value());
  }
  // Cancel on the overwrite question goes back to typing with the text kept.
  {
    BoxRig rig;
    live::TextBox box = live::save_preset_box("Mine");
    box.armed = "Mine";
    rig.app->dialog = box;
    rig.settle();
    rig.click(rig.button({"Overwrite", "Cancel"}, 1));
    ASSERT_TRUE(rig.app->dialog.has_value());
    const auto* typed = std::get_if<live::TextBox>(&*rig.app->dialog);
    ASSERT_NE(typed, nullptr);
    EXPECT_FALSE(typed->armed.has_value());
    EXPECT_EQ(typed->text, "Mine");
  }
}

TEST(ListBox, RowClickChoosesItCancelAndSheetClose) {
  // The Files list: five level rows, then "fade out" and "ring out"; the level row selected.
  BoxRig rig;
  rig.app->open_dialog(ActionKind::Files, 0);
  ASSERT_TRUE(rig.app->dialog && std::holds_alternative<live::ListBox>(*rig.app->dialog));
  rig.settle();
  EXPECT_NEAR(rig.box_rect().width(), 1180 + 32, 1);
  const Rect rows = rig.rows_rect();
  const float step = 24 + ImGui::GetStyle().ItemSpacing.y / pixels_per_point();
  rig.click({rows.left + 100, rows.top + 6 * step + 12});
  EXPECT_FALSE(rig.app->dialog.has_value());
  EXPECT_TRUE(rig.app->status.starts_with("Files: ring out")) << rig.app->status;

  for (bool sheet : {true, false}) {
    rig.app->open_dialog(ActionKind::Files, 0);
    rig.settle();
    rig.click(sheet ? Point{20, 20} : rig.button({"Cancel"}, 0));
    EXPECT_FALSE(rig.app->dialog.has_value()) << (sheet ? "sheet" : "Cancel");
  }
}

TEST(ListBox, HeadingIsNotClickable) {
  BoxRig rig;
  live::ListBox list;
  list.title = "Preset";
  list.rows = {{"a", "Alpha\tfirst"}, {"heading:mine", "Your presets"}, {"b", "Beta"}};
  list.selected = 0;
  rig.app->dialog = list;
  rig.settle();
  EXPECT_NEAR(rig.box_rect().width(), 600 + 32, 1);
  const Rect rows = rig.rows_rect();
  const float gap = ImGui::GetStyle().ItemSpacing.y / pixels_per_point();
  rig.click({rows.left + 100, rows.top + 24 + gap + 17});
  ASSERT_TRUE(rig.app->dialog.has_value());
  EXPECT_EQ(std::get<live::ListBox>(*rig.app->dialog).selected, 0u);
}

TEST(HelpBox, AboutCloseAndTheSheet) {
  struct Case {
    const char* what;
    int button;  // 0 About (top row), 1 Close (bottom row), -1 the sheet
    bool open;
    bool about;
  };
  for (const Case& c : {Case{"About", 0, true, true}, Case{"Close", 1, false, false},
                        Case{"sheet", -1, true, false}}) {
    SCOPED_TRACE(c.what);
    BoxRig rig;
    rig.app->run_action(ActionKind::Help);
    ASSERT_TRUE(rig.app->dialog.has_value());
    rig.settle();
    const Rect b = rig.box_rect();
    EXPECT_NEAR(b.width(), 980 + 32, 1);
    Point at{20, 20};
    if (c.button == 1) at = rig.button({"Close"}, 0);
    if (c.button == 0) {
      // About follows User guide in the row that ends 4 points above the key grid.
      const ImGuiTable* grid = nullptr;
      for (int i = 0; i < GImGui->Tables.GetMapSize(); ++i)
        if (ImGuiTable* t = GImGui->Tables.TryGetMapData(i)) grid = t;
      ASSERT_NE(grid, nullptr);
      const float spacing = ImGui::GetStyle().ItemSpacing.x;
      at = {b.left + 16 + width("User guide", proportional(13)) + 26 + spacing + 10,
            grid->OuterRect.Min.y - 4 - 13};
    }
    rig.click(at);
    EXPECT_EQ(rig.app->dialog.has_value(), c.open);
    EXPECT_EQ(rig.app->dialog && std::holds_alternative<live::AboutBox>(*rig.app->dialog), c.about);
  }
}

TEST(AboutBox, CreditsToggleKeepingCopiedCloseAndTheSheet) {
  BoxRig rig;
  rig.app->dialog = live::AboutBox{true, false};
  rig.settle();
  const Rect b = rig.box_rect();
  EXPECT_NEAR(b.width(), 600 + 32, 1);
  // The button row sits over the legend "Esc: close" while the credits are hidden.
  const float legend = rig.frame.kit().fonts.use(proportional(12.5f)).size_px;
  const float y = b.bottom - 14 - legend - 8 - 13;
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const Point credits{b.left + 16 + width("Copy details", proportional(13)) + 26 + spacing + 10, y};
  rig.click(credits);
  ASSERT_TRUE(rig.app->dialog.has_value());
  const auto* about = std::get_if<live::AboutBox>(&*rig.app->dialog);
  ASSERT_NE(about, nullptr);
  EXPECT_TRUE(about->credits);
  EXPECT_TRUE(about->copied);

  // A click on the sheet closes it, as Close does.
  rig.click({20, 20});
  EXPECT_FALSE(rig.app->dialog.has_value());
  rig.app->dialog = live::AboutBox{};
  rig.settle();
  rig.click({b.left + 16 + 600 - 10, y});
  EXPECT_FALSE(rig.app->dialog.has_value());
}

TEST(AboutBox, CreditsNameWhatIsCarried) {
  std::string all;
  for (const Credit& c : credits()) all += std::string(c.text) + "\n";
  for (const char* carried : {"Inter", "JetBrains Mono", "Manrope", "DejaVu", "Dear ImGui", "GLFW",
                              "FFmpeg", "x264", "FLAC", "zlib", "Salamander Grand Piano V3",
                              "GNU General Public License 3.0 or later", "THIRD-PARTY-NOTICES.txt"})
    EXPECT_NE(all.find(carried), std::string::npos) << carried;
  // Recordings our tables were not measured from are not credited.
  for (const char* other : {"VSCO", "Iowa", "Headroom"}) EXPECT_EQ(all.find(other), std::string::npos) << other;
  // The links are licence pages only.
  for (const Credit& c : credits())
    if (!c.link.empty()) {
      EXPECT_TRUE(c.link.starts_with("https://creativecommons.org/")) << c.link;
    }
  EXPECT_EQ(all.find('@'), std::string::npos);
}

TEST(LayerBox, TitleCloseAndTheSheetCloseIt) {
  for (bool sheet : {true, false}) {
    BoxRig rig;
    rig.app->slots[2].preset_name = "Cellos";
    rig.app->dialog = live::LayerBox{2, 0, 0};
    rig.settle();
    ASSERT_NE(rig.box(), nullptr);
    EXPECT_EQ(std::string(rig.box()->Name), "over the sheet##Slot C: Cellos");
    EXPECT_NEAR(rig.box_rect().width(), 600 + 32, 1);
    rig.click(sheet ? Point{20, 20} : rig.button({"Close"}, 0));
    EXPECT_FALSE(rig.app->dialog.has_value()) << (sheet ? "sheet" : "Close");
  }
}

TEST(LayerBox, TheFirstPlusRaisesTheLevelByOneDecibel) {
  BoxRig rig;
  rig.app->layer_specs[1].level_db = -6;
  rig.app->dialog = live::LayerBox{1, 0, 0};
  rig.settle();
  const Rect b = rig.box_rect();
  // The value cells' "+" column: after the labels, "−", the 70-point value box and the spacing.
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  const float control = b.left + 16 + width("MIDI channels", proportional(13)) + 16;
  const float x = control + width("−", proportional(13)) + 26 + gap + 70 + gap + 8;
  // From the top down, the first control under the pointer in that column is Level's "+".
  std::optional<float> found;
  for (float y = b.top; y < b.bottom && !found; y += 2) {
    rig.frame.pointer(x, y, false);
    rig.draw();
    if (GImGui->HoveredId != 0) found = y;
  }
  ASSERT_TRUE(found);
  rig.click({x, *found + 4});
  EXPECT_FLOAT_EQ(rig.app->layer_specs[1].level_db, -5);
  EXPECT_TRUE(rig.app->dialog.has_value());
}

TEST(LayerBox, ValueTexts) {
  struct Case {
    float level;
    int octave;
    float delay;
    const char* want;
  };
  for (const Case& c : {Case{0, 0, 0, "+0 dB +0 0 ms"}, Case{-6, -2, 15, "-6 dB -2 15 ms"},
                        Case{12, 3, 250, "+12 dB +3 250 ms"}, Case{-0.4f, 1, 4.6f, "+0 dB +1 5 ms"},
                        Case{-40, -3, 0, "-40 dB -3 0 ms"}})
    EXPECT_EQ(level_text(c.level) + " " + octave_text(c.octave) + " " + delay_text(c.delay), c.want);
}

// A box is measured unseen on its first frame; the frame that first shows it must already have
// the size it keeps. (Legends that wrap at the box's edge were once measured one character a
// line on that unseen frame, and every box opened tall for a frame before it shrank.)
TEST(Boxes, FirstShownFrameHasTheSizeTheBoxKeeps) {
  struct Case {
    const char* what;
    std::function<void(App&, int)> open;  // the opening: 0 first, 1 again
  };
  // Under one title, a list of `rows` rows.
  const auto rows_list = [](int rows) {
    live::ListBox list;
    list.title = "Preset";
    for (int i = 0; i < rows; ++i) list.rows.push_back({std::to_string(i), "Row " + std::to_string(i)});
    list.selected = 0;
    return list;
  };
  const Case cases[] = {
      {"a list, then a longer one", [&](App& a, int n) { a.dialog = rows_list(n == 0 ? 3 : 12); }},
      {"quit question", [](App& a, int) { a.dialog = live::quit_question(); }},
      {"text entry", [](App& a, int) { a.dialog = live::save_preset_box("Mine"); }},
      {"files list", [](App& a, int) { a.open_dialog(ActionKind::Files, 0); }},
      {"help", [](App& a, int) { a.run_action(ActionKind::Help); }},
      {"about", [](App& a, int) { a.dialog = live::AboutBox{}; }},
      {"layer", [](App& a, int) { a.dialog = live::LayerBox{1, 0, 0}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoxRig rig;
    rig.frame.pointer(-100, -100, false);
    // The fonts the boxes use are baked by a first frame with nothing open.
    rig.draw();
    // Opened, closed and opened again: the second opening starts from the box's old window.
    for (int opening = 0; opening < 2; ++opening) {
      SCOPED_TRACE(opening);
      c.open(*rig.app, opening);
      ASSERT_TRUE(rig.app->dialog.has_value());
      std::optional<Rect> first;
      for (int i = 0; i < 3 && !first; ++i) {
        rig.draw();
        ImGuiWindow* w = rig.box();
        if (w != nullptr && !w->Hidden) {
          first = rig.rect(w);
        } else {
          // The screen dims only as the box shows.
          const ImGuiWindow* sheet = ImGui::FindWindowByName("##dialog sheet");
          ASSERT_NE(sheet, nullptr);
          EXPECT_EQ(sheet->DrawList->VtxBuffer.Size, 0) << "the sheet dimmed an empty screen";
          EXPECT_TRUE(box_settling());
        }
      }
      ASSERT_TRUE(first.has_value()) << "no frame showed the box";
      for (int i = 0; i < 3; ++i) rig.draw();
      const Rect kept = rig.box_rect();
      EXPECT_NEAR(first->width(), kept.width(), 1);
      EXPECT_NEAR(first->height(), kept.height(), 1);
      EXPECT_NEAR(first->top, kept.top, 1);
      EXPECT_FALSE(box_settling());
      rig.app->dialog.reset();
      rig.draw();
    }
  }
}

// At a scale that is no whole number the box's padding and its content were measured in pixel
// fractions, and a box whose content fits showed an empty scroll bar. A window may show a scroll
// bar only when it has at least a pixel to scroll.
TEST(Boxes, NoScrollBarWhereNothingScrollsAtAnyScale) {
  struct Case {
    const char* what;
    std::function<void(App&)> open;
  };
  const Case cases[] = {
      {"quit question", [](App& a) { a.dialog = live::quit_question(); }},
      {"open preset", [](App& a) { a.open_dialog(ActionKind::Presets, 0); }},
      {"save preset", [](App& a) { a.open_dialog(ActionKind::SavePreset, 0); }},
      {"about", [](App& a) { a.dialog = live::AboutBox{}; }},
      {"help", [](App& a) { a.run_action(ActionKind::Help); }},
      {"help list", [](App& a) { a.dialog = live::help_box(); }},
      {"files list", [](App& a) { a.open_dialog(ActionKind::Files, 0); }},
      {"layer", [](App& a) { a.dialog = live::LayerBox{1, 0, 0}; }},
      {"render", [](App& a) { a.dialog = live::RenderBox{"/tmp/out/take.flac", "Rendered take.flac."}; }},
      {"compare", [](App& a) {
         Params theirs = a.params;
         EXPECT_TRUE(theirs.set(kReverbAmount, theirs.value(kReverbAmount) * 0.5 + 0.1));
         Compare c{theirs, "Theirs"};
         c.yours = a.params;
         c.your_name = "Mine";
         a.compare = std::move(c);
         a.dialog = live::CompareBox{};
       }},
  };
  for (const float scale : {1.0f, 1.07f, 1.25f, 1.5f}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.what << " at scale " << scale);
      BoxRig rig(scale);
      rig.frame.pointer(-100, -100, false);
      rig.draw();
      c.open(*rig.app);
      ASSERT_TRUE(rig.app->dialog.has_value());
      for (int i = 0; i < 6; ++i) rig.draw();
      ImGuiWindow* box = rig.box();
      ASSERT_NE(box, nullptr);
      for (ImGuiWindow* w : GImGui->Windows) {
        if (!w->Active || (w != box && w->RootWindow != box)) continue;
        if (w->ScrollbarY) {
          EXPECT_GE(w->ScrollMax.y, 1.0f) << w->Name << ": a scroll bar with nothing to scroll";
        }
        if (w->ScrollbarX) {
          EXPECT_GE(w->ScrollMax.x, 1.0f) << w->Name << ": a scroll bar with nothing to scroll";
        }
      }
    }
  }
}

// A list longer than its box scrolled without a bar: the rows' height was capped at the area's
// greatest height before the two were compared, so the presets past the 640th point were out of
// sight with nothing to say so. Every list box, long, at two scales: its bar shows, and the last
// row, selected by keys, lies whole inside the visible area.
TEST(Boxes, ALongListShowsItsBarAndItsLastRow) {
  struct Case {
    const char* what;
    std::function<void(App&)> open;
  };
  const auto long_list = [](live::ListKind kind, bool headings) {
    return [=](App& a) {
      live::ListBox box;
      box.title = "Long";
      box.kind = kind;
      for (int i = 0; i < 60; ++i) {
        if (headings && i % 20 == 0) box.rows.emplace_back(fmt::format("heading:{}", i), "Section");
        box.rows.emplace_back(fmt::format("key {}", i), fmt::format("Row {}\tits description", i));
      }
      a.dialog = std::move(box);
    };
  };
  using K = live::ListKind;
  const Case cases[] = {
      {"the presets as they are", [](App& a) { a.open_dialog(ActionKind::Presets, 0); }},
      {"compare with, as it is", [](App& a) { a.open_dialog(ActionKind::Compare, 0); }},
      {"presets", long_list(K::Presets, true)},
      {"MIDI inputs", long_list(K::MidiInputs, false)},
      {"outputs", long_list(K::Outputs, false)},
      {"MIDI files", long_list(K::MidiFiles, false)},
      {"reverb types", long_list(K::ReverbTypes, false)},
      {"velocity curves", long_list(K::VelocityCurves, false)},
      {"files", long_list(K::Files, false)},
      {"choices", long_list(K::Choices, false)},
      {"compare with", long_list(K::CompareWith, true)},
      {"MIDI out ports", long_list(K::MidiOutPorts, false)},
  };
  const ImU32 selected_fill =
      IM_COL32(dialog_colours::secondary.r, dialog_colours::secondary.g, dialog_colours::secondary.b,
               dialog_colours::secondary.a);
  for (const float scale : {1.0f, 1.25f}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.what << " at scale " << scale);
      BoxRig rig(scale);
      rig.frame.pointer(-100, -100, false);
      rig.draw();
      c.open(*rig.app);
      ASSERT_TRUE(rig.app->dialog.has_value());
      auto* list = std::get_if<live::ListBox>(&*rig.app->dialog);
      ASSERT_NE(list, nullptr);
      for (int i = 0; i < 4; ++i) rig.draw();
      ImGuiWindow* rows = nullptr;
      for (ImGuiWindow* w : GImGui->Windows)
        if (w->Active && (w->Flags & ImGuiWindowFlags_ChildWindow) && w->ParentWindow == rig.box())
          rows = w;
      ASSERT_NE(rows, nullptr);
      ASSERT_GT(rows->ContentSize.y, rows->InnerRect.GetHeight() + 1) << "the list is not longer";
      EXPECT_TRUE(rows->ScrollbarY) << "a list longer than its box shows no scroll bar";

      // End selects the last row; it is scrolled into view and drawn inside the area.
      list = std::get_if<live::ListBox>(&*rig.app->dialog);
      list->selected = list->rows.size() - 1;
      for (int i = 0; i < 4; ++i) rig.draw();
      EXPECT_NEAR(rows->Scroll.y, rows->ScrollMax.y, 1);
      float top = 1e9f, bottom = -1e9f;
      for (const ImDrawVert& v : rows->DrawList->VtxBuffer)
        if (v.col == selected_fill) {
          top = std::min(top, v.pos.y);
          bottom = std::max(bottom, v.pos.y);
        }
      ASSERT_LT(top, bottom) << "the last row is not drawn";
      // Inside the rows' area, and the area inside the box's own visible part.
      const ImRect area = rows->InnerRect, box = rig.box()->InnerRect;
      EXPECT_GE(top, area.Min.y - 1);
      EXPECT_LE(bottom, area.Max.y + 1) << "the last row is cut off";
      EXPECT_NEAR(bottom, area.Max.y, 24 * scale) << "the last row is not at the bottom";
      EXPECT_LE(area.Max.y, box.Max.y + 1) << "the box cuts the rows' area";
    }
  }
}

TEST(ListLayout, Rules) {
  EXPECT_EQ(row_text("(\u2022) Level: -14 LUFS\tloud").ticked, true);
  EXPECT_EQ(row_text("( ) Ending: fade out").ticked, false);
  EXPECT_EQ(row_text("( ) Ending: fade out").name, "Ending: fade out");
  EXPECT_FALSE(row_text("Plain").description.has_value());
  EXPECT_EQ(row_text("Name\tdesc\twith tab").description, "desc\twith tab");
  EXPECT_TRUE(is_heading("heading:"));
  EXPECT_FALSE(is_heading("heading"));

  struct Limit {
    float viewport;
    bool narrow;
    float area;
    float want;
  };
  for (const Limit& c : {Limit{992, false, 0, 640}, Limit{500, false, 0, 322}, Limit{100, false, 0, 72},
                         Limit{500, true, 50, 270}, Limit{60, true, 50, 72}})
    EXPECT_FLOAT_EQ(rows_limit(c.viewport, c.narrow, c.area), c.want) << c.viewport;
  EXPECT_FLOAT_EQ(scroll_limit(100), 60);
  EXPECT_FLOAT_EQ(help_grid_limit(992), 790);
  EXPECT_FLOAT_EQ(help_grid_limit(500), 342);
  EXPECT_FLOAT_EQ(help_grid_limit(100), 80);
  EXPECT_FLOAT_EQ(credits_limit(992), 220);
  EXPECT_FLOAT_EQ(credits_limit(400), 132);
  EXPECT_FLOAT_EQ(credits_limit(100), 80);
  EXPECT_FLOAT_EQ(scroll_limit(992), 944);

  // The field's shift keeps the cursor 2 points inside the right text edge.
  EXPECT_FLOAT_EQ(entry_shift(0), 0);
  EXPECT_FLOAT_EQ(entry_shift(544), 0);
  EXPECT_FLOAT_EQ(entry_shift(600), 600 - 546 + 2);
}

TEST(ListLayout, MeasureRowsNeedsFonts) {
  BoxRig rig;
  rig.settle();
  ImGui::NewFrame();
  const live::ListRows short_names = {{"a", "A\td"}, {"b", "B"}};
  const ListMeasure m = measure_list(short_names, 4);
  EXPECT_FLOAT_EQ(m.indent, 0);
  EXPECT_FLOAT_EQ(m.name_column, 80 + 24);
  EXPECT_FLOAT_EQ(m.height, 2 * 28);
  live::ListRows many(40, {"x", std::string(200, 'W') + "\td"});
  many.front().first = "heading:x";
  const ListMeasure big = measure_list(many, 4);
  EXPECT_FLOAT_EQ(big.indent, 16);
  EXPECT_FLOAT_EQ(big.name_column, 320 + 24);
  EXPECT_FLOAT_EQ(big.height, 640);
  ImGui::EndFrame();
}

}  // namespace
}  // namespace melvark::gui
