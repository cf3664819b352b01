// The compare box drawn headless: drags, the wheel, clicks on its lock boxes and buttons become
// the App's comparison requests, checked by what the edited sound, the comparison and the App
// then hold; and the rules behind the rows (position, count line, percent, scroll height).
#include "melvark/window/gui/dialog_compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "melvark/window/app.h"
#include "melvark/window/app_fakes.h"
#include "melvark/window/gui/box_frames.h"
#include "melvark/window/gui/imgui_frame.h"
#include "melvark/live/sliders.h"

namespace melvark::gui {
namespace {

// The comparison keys its rows and locks by slider name, while these tests hold ids; this joins
// the two.
std::string name_of(ParamId id) { return std::string(kParamTable[id.row].name); }
// Linear between the slider's ends: on a range of 2 to 10, a fraction of 0.25 gives 4.
double at_fraction(ParamId id, double f) {
  const ParamSpec& p = kParamTable[id.row];
  return p.min + (p.max - p.min) * f;
}

// Three differing sliders of the string section's panels in two panels (detune, timing; bow
// force) and the seed, which is on no panel. Yours sits a quarter up each range, theirs three quarters.
struct CompareRig : melvark::testing::AppRig {
  std::unique_ptr<App> app;
  testing::ImGuiFrame frame;
  // In the order in which the box draws them. The indices taken by row() and lock() refer to this
  // order.
  const ParamId rows[3] = {kStrDetune, kStrTiming, kStrForce};

  // Puts the comparison straight into the App instead of opening it through a list. The names in
  // `differing` and the flag `hidden_differ` are therefore written by hand and must agree with the
  // values set here.
  CompareRig() {
    auto started = start(args(OutputMode::Silent));
    EXPECT_TRUE(started) << started.error();
    app = std::move(started).value();
    Params yours = app->params, theirs = app->params;
    // Both sides get the same engine, so that it is not itself a difference.
    EXPECT_TRUE(yours.set(kEngine, 1));
    EXPECT_TRUE(theirs.set(kEngine, 1));
    for (ParamId id : rows) {
      // A quarter and three quarters leave room on either side, and the point halfway between them
      // is the middle of the slider's range.
      EXPECT_TRUE(yours.set(id, at_fraction(id, 0.25)));
      EXPECT_TRUE(theirs.set(id, at_fraction(id, 0.75)));
    }
    // The seed has no row in `differing`; `hidden_differ` stands for it and brings up the
    // off-panel section.
    EXPECT_TRUE(theirs.set(kSeed, yours.value(kSeed) + 1));
    app->params = yours;
    Compare c{theirs, "Theirs"};
    c.yours = yours;
    c.your_name = "Mine";
    // Two neighbours in one panel share a heading, so this order gives two headings and three
    // rows, the layout that row() and off_panel() count on.
    c.differing = {{"Ensemble", name_of(kStrDetune)}, {"Ensemble", name_of(kStrTiming)},
                   {"Bow", name_of(kStrForce)}};
    c.hidden_differ = true;
    app->compare = std::move(c);
    app->dialog = live::CompareBox{};
    // Has to come last: the helpers below read window positions and painted vertices, which exist
    // only once frames have been drawn.
    settle();
  }

  void draw() { testing::dispatch_frame(frame, *app); }
  void settle() { testing::settle(frame, [&] { draw(); }); }
  void click(Point p) {
    testing::click(frame, p, [&] { draw(); });
  }
  // Press at one point, move with the button held, release there.
  void drag(Point from, Point to) {
    // Each state gets its own frame because ImGui finds presses and releases by comparing one
    // frame with the one before. The first frame lets the bar be hovered before the button goes
    // down.
    frame.pointer(from.x, from.y, false);
    draw();
    frame.pointer(from.x, from.y, true);
    draw();
    frame.pointer(to.x, to.y, true);
    draw();
    frame.pointer(to.x, to.y, false);
    draw();
  }
  // Rests for two frames so that the window under the pointer is known, then sets the wheel for a
  // single frame. ImGui clears MouseWheel when a frame ends, so the steps count once.
  void wheel(Point p, float steps) {
    frame.pointer(p.x, p.y, false);
    draw();
    draw();
    ImGui::GetIO().MouseWheel = steps;
    draw();
  }

  // Finds a window by part of its name. ImGui keeps windows that are no longer drawn, hence the
  // Active test, and a child's name contains its parent's, hence the child flag. Null means not
  // shown, which some tests expect; rect() needs a window that is there.
  ImGuiWindow* window(std::string_view part, bool child) const {
    for (ImGuiWindow* w : GImGui->Windows)
      if (w->Active && std::string_view(w->Name).find(part) != std::string_view::npos &&
          bool(w->Flags & ImGuiWindowFlags_ChildWindow) == child)
        return w;
    return nullptr;
  }
  // ImGui positions are in pixels, while the pointer and all the offsets in this rig are in
  // points.
  static Rect rect(const ImGuiWindow* w) {
    const float s = pixels_per_point();
    return {w->Pos.x / s, w->Pos.y / s, (w->Pos.x + w->Size.x) / s, (w->Pos.y + w->Size.y) / s};
  }
  Rect box() const { return rect(window("over the sheet", false)); }
  Rect list() const { return rect(window("compare rows", true)); }

  // A slider row's bar: its middle line, from x0 to x1. Rows lie under their panels' headings.
  struct Bar {
    float x0, x1, y;
    // A fraction outside 0 to 1 gives a point beyond the bar's end: on a bar from 100 to 200,
    // at(1.2) is 220. The drags use this to pull past an end.
    Point at(float f) const { return {x0 + (x1 - x0) * f, y}; }
  };
  Bar row(std::size_t i) const {
    const Rect l = list();
    // Tops of the rows for 24-point headings and 26-point rows: 24 after the first heading, 24 +
    // 26 = 50, then 50 + 26 + 24 = 100 after the second. Adding 13 gives a row's middle. Valid
    // only for the rig's three rows, unscrolled.
    const float tops[] = {24, 50, 100};
    return {l.left + 300, l.left + 1048 - 230, l.top + tops[i] + 13};
  }
  Point lock(std::size_t i) const { return {list().left + 11, row(i).y}; }
  // The "All at once" bar, found by its fill.
  Bar mix_bar() const {
    // Needs at least one unlocked row: with all locked the bar is not painted, and the empty
    // rectangle gives no usable point.
    const Rect r = painted(compare_colours::bar_fill);
    return {r.left + 300, r.right - 230, r.centre_y()};
  }
  // The bounds of everything painted in a colour above `below` points, in points (empty when
  // nothing is).
  static Rect painted(Color c, float below = 1e9f) {
    // Reads the vertices of the last rendered frame, so a change has to be drawn before it can be
    // seen here. The colour must match exactly, alpha included.
    const float s = pixels_per_point();
    const ImU32 want = IM_COL32(c.r, c.g, c.b, c.a);
    // Starts inside out, so the first matching vertex sets all four sides. If none matches, left
    // stays greater than right and an empty rectangle is returned, whose width of 0 the lock test
    // relies on.
    Rect r{1e9f, 1e9f, -1e9f, -1e9f};
    const ImDrawData* data = ImGui::GetDrawData();
    for (int n = 0; n < data->CmdListsCount; ++n)
      for (const ImDrawVert& v : data->CmdLists[n]->VtxBuffer)
        if (v.col == want && v.pos.y / s < below) {
          r.left = std::min(r.left, v.pos.x / s);
          r.top = std::min(r.top, v.pos.y / s);
          r.right = std::max(r.right, v.pos.x / s);
          r.bottom = std::max(r.bottom, v.pos.y / s);
        }
    return r.left > r.right ? Rect{} : r;
  }
  // The bottom row's n-th button.
  Point button(std::size_t n) const {
    // Must be the very texts the box draws, since each button's place follows from the measured
    // widths of those before it.
    const char* labels[] = {"Keep and close", "Put all back", "Save as new preset\u2026",
                            "Compare with another\u2026"};
    const float spacing = ImGui::GetStyle().ItemSpacing.x / pixels_per_point();
    const Rect b = box();
    float x = b.left + 16;
    // Ends only by returning at i == n, so n must be 0 to 3.
    for (std::size_t i = 0;; ++i) {
      const float w = width(labels[i], proportional(13)) + 26;
      if (i == n) return {x + w / 2, b.bottom - 10 - 4 - 13};
      x += w + spacing;
    }
  }
  // "Hear yours: Mine" (0) and "Hear Theirs" (1): 300 points wide each, under the title; found
  // by the heard one's fill, so only while neither is under the pointer.
  Point hear(std::size_t n) const {
    const float spacing = ImGui::GetStyle().ItemSpacing.x / pixels_per_point();
    // The limit at the top of the list leaves out anything lower in the box painted in the same
    // colour, which would stretch the rectangle.
    const Rect heard = painted(dialog_colours::secondary, list().top);
    return {box().left + 16 + 150 + n * (300 + spacing), heard.top + 16};
  }
  // The off-panel row's buttons: "Yours" (0) and "Theirs's" (1) after a 272-point cell.
  Point off_panel(std::size_t n) const {
    const float yours_w = width("Yours", proportional(13)) + 26;
    const float theirs_w = width("Theirs's", proportional(13)) + 26;
    // The height adds up from the list's top: 126 is the end of the third row (100 + 26), 38 the
    // section's heading and gap (24 + 14), and 13 half a row, 177 in all.
    const float x = list().left + 272 + 8;
    return {n == 0 ? x + yours_w / 2 : x + yours_w + 8 + theirs_w / 2, list().top + 126 + 38 + 13};
  }

  // What the App plays from now, as against the two fixed ends below. Those read app->compare and
  // so cannot be used once the comparison is closed; checks made after that use at_fraction
  // instead.
  double value(ParamId id) const { return app->params.value(id); }
  double yours(ParamId id) const { return app->compare->yours.value(id); }
  double theirs(ParamId id) const { return app->compare->params.value(id); }
};

TEST(CompareBox, HangsFromTheTopWithoutASheetAndKeepsItsTitle) {
  CompareRig rig;
  // Asserted, not expected, since box() reads through this pointer.
  ASSERT_NE(rig.window("over the sheet", false), nullptr);
  // ImGui shows no text after "##" but keeps it in the window's name, which is where the title can
  // be read.
  EXPECT_EQ(std::string(rig.window("over the sheet", false)->Name), "over the sheet##Compare Mine with Theirs");
  EXPECT_EQ(rig.window("dialog sheet", false), nullptr);
  const Rect b = rig.box();
  EXPECT_NEAR(b.top, 84, 1);
  EXPECT_NEAR(b.centre_x(), 800, 1);
  // 16 points of margin on each side of 1060, the same 16 from which the button helpers start.
  EXPECT_NEAR(b.width(), 1060 + 32, 1);
  // Two headings, three rows and the off-panel section, all shown.
  EXPECT_NEAR(rig.list().height(), 2 * 24 + 3 * 26 + 24 + 14 + 26, 1);
  rig.click({30, 900});  // the screen beneath: the box stays
  EXPECT_TRUE(rig.app->dialog && std::holds_alternative<live::CompareBox>(*rig.app->dialog));
  EXPECT_TRUE(rig.app->compare);
  // Without a comparison the box is not drawn.
  rig.app->compare.reset();
  // The window counts as active until a frame has been drawn without it.
  rig.settle();
  EXPECT_EQ(rig.window("over the sheet", false), nullptr);
}

// More differing sliders than the rows' area holds: the area shows its bar and scrolls to the
// off-panel section that ends it.
TEST(CompareBox, ManyRowsShowTheBarAndScrollToTheEnd) {
  CompareRig rig;
  std::vector<std::pair<std::string, std::string>> many;
  // Twelve times three rows are 36, or 936 points without their headings, well over the 480 that
  // the area may take.
  for (int i = 0; i < 12; ++i)
    for (const auto& row : rig.app->compare->differing) many.push_back(row);
  rig.app->compare->differing = many;
  rig.settle();
  ImGuiWindow* rows = rig.window("compare rows", true);
  ASSERT_NE(rows, nullptr);
  EXPECT_NEAR(rig.list().height(), 480, 1);
  EXPECT_TRUE(rows->ScrollbarY) << "a list longer than its area shows no scroll bar";
  // The new position takes effect in the next frame, so it is checked after settling.
  ImGui::SetScrollY(rows, rows->ScrollMax.y);
  rig.settle();
  EXPECT_NEAR(rows->Scroll.y, rows->ScrollMax.y, 1);
  // The off-panel row's "Yours" button is the last thing in the list, at its bottom.
  const float s = pixels_per_point();
  // The content left below the scrolled-off part is just as high as the visible area, so the list
  // ends at its lower edge with neither a gap nor a remainder.
  EXPECT_NEAR(rows->ContentSize.y - rows->Scroll.y, rows->InnerRect.GetHeight(), 1);
  EXPECT_LE(rows->DC.CursorMaxPos.y, rows->InnerRect.Max.y + 1 * s) << "the end of the list is cut off";
}

// Each request of the box, made with the pointer, and what the App holds afterwards.
TEST(CompareBox, RequestsReachTheApp) {
  struct Case {
    const char* what;
    std::function<void(CompareRig&)> act;
    // Runs on the same rig after `act`. Some cases also check halfway, inside `act`, where a later
    // step would hide the state.
    std::function<void(CompareRig&)> check;
  };
  const Case cases[] = {
      {"a row dragged past its right end takes theirs exactly",
       [](CompareRig& r) { r.drag(r.row(0).at(0.5f), r.row(0).at(1.2f)); },
       [](CompareRig& r) {
         // Exact equality: a pull past the end has to be held at 1 and give their stored value,
         // not one rounded near it.
         EXPECT_EQ(r.value(kStrDetune), r.theirs(kStrDetune));
         EXPECT_EQ(r.value(kStrTiming), r.yours(kStrTiming)) << "only that row moves";
         EXPECT_EQ(r.app->compare->all_at_once, 0) << "a row does not move the bar";
       }},
      {"a row dragged to its left end takes yours exactly",
       [](CompareRig& r) {
         // Starts the row at theirs. At yours, the drag would have nothing to change and the case
         // would pass without it.
         r.app->compare_set(name_of(kStrDetune), 1);
         r.drag(r.row(0).at(0.5f), r.row(0).at(-0.3f));
       },
       [](CompareRig& r) { EXPECT_EQ(r.value(kStrDetune), r.yours(kStrDetune)); }},
      {"a row pressed halfway lies between, quantised as a slider move",
       [](CompareRig& r) { r.drag(r.row(2).at(0.5f), r.row(2).at(0.5f)); },
       [](CompareRig& r) {
         const double mid = (r.yours(kStrForce) + r.theirs(kStrForce)) / 2;
         EXPECT_EQ(r.value(kStrForce), live::quantised(kStrForce, mid, false));
       }},
      {"the bar moves every unlocked row and leaves the locked one",
       [](CompareRig& r) {
         // Locks the timing row first, so the one drag shows both the rows that follow the bar and
         // the one that stays.
         r.click(r.lock(1));
         r.drag(r.mix_bar().at(0.5f), r.mix_bar().at(1.5f));
       },
       [](CompareRig& r) {
         EXPECT_EQ(r.app->compare->all_at_once, 1);
         EXPECT_EQ(r.value(kStrDetune), r.theirs(kStrDetune));
         EXPECT_EQ(r.value(kStrForce), r.theirs(kStrForce));
         EXPECT_EQ(r.value(kStrTiming), r.yours(kStrTiming));
       }},
      {"a lock box clicked twice locks and unlocks",
       [](CompareRig& r) {
         r.click(r.lock(2));
         EXPECT_EQ(r.app->compare->locked, std::vector<std::string>{name_of(kStrForce)});
         r.click(r.lock(0));
         // Row 2 was locked before row 0, so unlocking it must remove that name and not merely the
         // latest one.
         r.click(r.lock(2));
       },
       [](CompareRig& r) {
         EXPECT_EQ(r.app->compare->locked, std::vector<std::string>{name_of(kStrDetune)});
         EXPECT_FALSE(r.app->compare->taken) << "a lock changes no sound";
       }},
      {"hear theirs, then yours",
       [](CompareRig& r) {
         // Found before the pointer lightens either of them.
         const Point yours = r.hear(0), theirs = r.hear(1);
         r.click(yours);  // yours is heard already: nothing
         EXPECT_FALSE(r.app->compare->hearing_other);
         r.click(theirs);
         EXPECT_TRUE(r.app->compare->hearing_other);
         EXPECT_EQ(r.app->status, "Hearing Theirs. Tab goes back to yours.");
         r.click(yours);
       },
       [](CompareRig& r) {
         EXPECT_FALSE(r.app->compare->hearing_other);
         EXPECT_EQ(r.app->status, "Hearing yours. Tab switches to Theirs.");
       }},
      {"keep and close after changes is one undo step",
       [](CompareRig& r) {
         // Two separate changes before closing, so a single undo entry shows that they were
         // gathered into one step.
         r.drag(r.row(0).at(0.5f), r.row(0).at(1.2f));
         r.drag(r.mix_bar().at(0.3f), r.mix_bar().at(0.6f));
         r.click(r.button(0));
       },
       [](CompareRig& r) {
         EXPECT_FALSE(r.app->compare);
         EXPECT_FALSE(r.app->dialog);
         EXPECT_EQ(r.app->status, "The sliders taken from Theirs are kept. Undo takes them back.");
         ASSERT_EQ(r.app->undo.size(), 1u);
         // The entry is the sound from before the first change, a quarter up the range, and not
         // the state between the two drags.
         EXPECT_EQ(r.app->undo.back().value(kStrDetune), at_fraction(kStrDetune, 0.25));
       }},
      {"keep and close without changes only closes",
       [](CompareRig& r) { r.click(r.button(0)); },
       [](CompareRig& r) {
         EXPECT_EQ(r.app->status, "The comparison with Theirs is closed.");
         EXPECT_TRUE(r.app->undo.empty());
       }},
      {"put all back restores yours and the bar, locked rows too",
       [](CompareRig& r) {
         r.drag(r.mix_bar().at(0.5f), r.mix_bar().at(1.5f));
         // Row 1 is locked while it holds theirs, so putting back has to reach past the lock. The
         // seed is changed as well, to cover what no row shows.
         r.click(r.lock(1));
         r.drag(r.row(1).at(0.5f), r.row(1).at(1.5f));
         r.click(r.off_panel(1));
         r.click(r.button(1));
       },
       [](CompareRig& r) {
         // Compares the whole sound, seed included, and not just the three rows.
         EXPECT_EQ(r.app->params, r.app->compare->yours);
         EXPECT_EQ(r.app->compare->all_at_once, 0);
         EXPECT_EQ(r.app->undo.size(), 1u);
         EXPECT_EQ(r.app->rebuild_at, r.app->now()) << "rebuilt at once";
       }},
      {"put all back with nothing changed pushes no undo step",
       [](CompareRig& r) {
         // Moves only the bar's stored position and no slider. The sound already equals yours, so
         // the bar is reset but there is nothing to undo.
         r.app->compare->all_at_once = 0.4;
         r.click(r.button(1));
       },
       [](CompareRig& r) {
         EXPECT_EQ(r.app->compare->all_at_once, 0);
         EXPECT_TRUE(r.app->undo.empty());
         EXPECT_FALSE(r.app->compare->taken);
       }},
      {"save as new ends the comparison and asks for a name",
       [](CompareRig& r) {
         r.drag(r.row(0).at(0.5f), r.row(0).at(1.2f));
         r.click(r.button(2));
       },
       [](CompareRig& r) {
         EXPECT_FALSE(r.app->compare);
         ASSERT_TRUE(r.app->dialog);
         EXPECT_TRUE(std::holds_alternative<live::TextBox>(*r.app->dialog));
         // Their value is written out as three quarters, since theirs() would read the comparison
         // that has just ended.
         EXPECT_EQ(r.value(kStrDetune), at_fraction(kStrDetune, 0.75)) << "the result is what is saved";
       }},
      {"compare with another opens the list; cancelling it comes back",
       [](CompareRig& r) {
         r.click(r.button(3));
         ASSERT_TRUE(r.app->dialog);
         const auto* list = std::get_if<live::ListBox>(&*r.app->dialog);
         ASSERT_NE(list, nullptr);
         EXPECT_EQ(list->kind, live::ListKind::CompareWith);
         // Cancelling the list returns to the comparison, which must have been kept while the list
         // took its place as the dialog.
         r.app->run_action(ActionKind::Cancel);
       },
       [](CompareRig& r) {
         EXPECT_TRUE(r.app->compare);
         EXPECT_TRUE(std::holds_alternative<live::CompareBox>(*r.app->dialog));
       }},
      {"the settings not on the panels go to theirs, then back to yours",
       [](CompareRig& r) {
         r.click(r.off_panel(0));  // they count as yours: "Yours" does nothing
         EXPECT_FALSE(r.app->compare->taken);
         r.click(r.off_panel(1));
         EXPECT_EQ(r.value(kSeed), r.theirs(kSeed));
         // Changing the seed here sets the rebuild 100 ms ahead, where "Put all back" sets it for
         // now.
         EXPECT_EQ(r.app->rebuild_at, r.app->now() + std::chrono::milliseconds(100));
         EXPECT_TRUE(r.app->compare_off_panel_theirs());
         EXPECT_EQ(r.value(kStrDetune), r.yours(kStrDetune)) << "the panels' sliders stay";
         r.click(r.off_panel(0));
       },
       [](CompareRig& r) {
         EXPECT_EQ(r.value(kSeed), r.yours(kSeed));
         EXPECT_FALSE(r.app->compare_off_panel_theirs());
         // Going to theirs and back again still leaves one undo step, though the seed ends where
         // it began.
         EXPECT_EQ(r.app->undo.size(), 1u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new App for each case, so no lock, undo step or status line carries over.
    CompareRig rig;
    c.act(rig);
    c.check(rig);
  }
}

// Counted along the way from yours to theirs, a step is 0.05, or 0.01 when fine: two steps down
// from 1 give 0.9. Results are held within 0 and 1.
TEST(CompareBox, WheelStepsAFifthOrAHundredthWhenFineAndStopsAtTheEnds) {
  struct Case {
    const char* what;
    bool fine;
    double start;  // the row's position before
    float steps;
    double want;
  };
  const Case cases[] = {
      {"one step up", false, 0, 1, 0.05},
      {"fine", true, 0, 1, 0.01},
      {"three fine steps", true, 0.5, 3, 0.53},
      {"down from theirs", false, 1, -2, 0.9},
      {"past theirs", false, 1, 4, 1},
      {"below yours", false, 0, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompareRig rig;
    rig.app->fine = c.fine;
    // Sets the position directly, as a drag could only come near 0.5 or 1 by way of pixels.
    rig.app->compare_set(name_of(kStrDetune), c.start);
    rig.wheel(rig.row(0).at(0.5f), c.steps);
    // The position turned into a slider value: yours is at 0.25 of the range and theirs at 0.75,
    // so a position of 0.05 is 0.275 of the range.
    const double want = live::quantised(
        kStrDetune, rig.yours(kStrDetune) + (rig.theirs(kStrDetune) - rig.yours(kStrDetune)) * c.want, false);
    // A step lands on the slider's own grid, a thousandth of its range.
    const double grid = kParamTable[kStrDetune.row].max - kParamTable[kStrDetune.row].min;
    // Allows slightly more than one grid step, since the row may land on the neighbouring one.
    EXPECT_NEAR(rig.value(kStrDetune), want, grid * 0.0011);
    EXPECT_EQ(rig.value(kStrTiming), rig.yours(kStrTiming));
  }
  // Over the bar the wheel moves the mix, and with it every unlocked row.
  CompareRig rig;
  rig.app->fine = true;
  // Two fine steps of 0.01 put the mix at 0.02. That moves the force slider by only a hundredth of
  // its range, so the check below just asks that it rose.
  rig.wheel(rig.mix_bar().at(0.2f), 2);
  EXPECT_NEAR(rig.app->compare->all_at_once, 0.02, 1e-12);
  EXPECT_GT(rig.value(kStrForce), rig.yours(kStrForce));
}

TEST(CompareBox, EveryRowLockedHidesTheBar) {
  CompareRig rig;
  for (std::size_t i = 0; i < 3; ++i) rig.click(rig.lock(i));
  rig.settle();
  // Nothing is painted in the fill colour, so the bounds are empty. Unlocking any one row brings
  // the bar back.
  EXPECT_EQ(CompareRig::painted(compare_colours::bar_fill).width(), 0);
  rig.click(rig.lock(1));
  rig.settle();
  EXPECT_GT(CompareRig::painted(compare_colours::bar_fill).width(), 600);
}

TEST(CompareRows, PositionFromTheWidestDifference) {
  Params yours, theirs, now;
  ASSERT_TRUE(yours.set(kHardness, 0.2));
  ASSERT_TRUE(theirs.set(kHardness, 0.6));
  ASSERT_TRUE(now.set(kHardness, 0.3));
  // (0.3 - 0.2) / (0.6 - 0.2) = 0.25.
  EXPECT_NEAR(row_position(yours, theirs, now, kHardness), 0.25, 1e-12);
  // Unclamped this would be (0.9 - 0.2) / 0.4 = 1.75.
  ASSERT_TRUE(now.set(kHardness, 0.9));
  EXPECT_EQ(row_position(yours, theirs, now, kHardness), 1) << "held within 0 and 1";
  // With no difference there is no distance to divide by, so the position is a fixed 0.
  EXPECT_EQ(row_position(yours, yours, now, kHardness), 0) << "the same on both sides";
  // Theirs below yours, the sound at yours: a plain 0, which prints as "  0%" and not "-0%".
  EXPECT_EQ(percent_text(row_position(theirs, yours, theirs, kHardness)), "  0%");

  // Equal values, differing curves: the bar that differs most places the row.
  Params a, b, c;
  CurveBars bars{};
  bars[5] = 0.4;
  bars[2] = 0.1;
  ASSERT_TRUE(b.set_curve(kHardness, bars));
  // Only bar 5 is lowered; bar 2 stays at 0.1 as in b. Bar 5 differs most between a and b, so the
  // position is 0.1 / 0.4 = 0.25, whereas bar 2 alone would give 1.
  bars[5] = 0.1;
  ASSERT_TRUE(c.set_curve(kHardness, bars));
  EXPECT_NEAR(row_position(a, b, c, kHardness), 0.25, 1e-12);
  EXPECT_NEAR(row_position(a, b, b, kHardness), 1, 1e-12);
}

TEST(CompareRows, Texts) {
  EXPECT_EQ(count_line(0, "X"), "No slider differs: the two are the same piano.");
  EXPECT_EQ(count_line(1, "Warm Grand"),
            "1 slider differs. Each row goes from yours on the left to Warm Grand's on the right: "
            "drag it, or turn the wheel over it.");
  // The first 19 characters cover the plural wording and the start of the next sentence.
  EXPECT_EQ(count_line(3, "X").substr(0, 19), "3 sliders differ. E");
  struct Case {
    double fraction;
    const char* want;
  };
  // Text is padded to four characters so that the figures line up. Rounding is to the nearest
  // whole: 37.5 becomes 38, while a hair over 50 stays 50 and is not rounded up.
  for (const Case& c : {Case{0, "  0%"}, Case{-0.0, "  0%"}, Case{0.05, "  5%"}, Case{0.375, " 38%"},
                      Case{0.49857142857142854, " 50%"}, Case{0.5000000000000002, " 50%"}, Case{1, "100%"}})
    EXPECT_EQ(percent_text(c.fraction), c.want) << c.fraction;
  Params curved;
  CurveBars bars{};
  // One raised bar is enough for the side to read "curve" instead of a number. The size slider of
  // the same sound has no curve and still shows its value.
  bars[0] = 0.1;
  ASSERT_TRUE(curved.set_curve(kHardness, bars));
  EXPECT_EQ(side_text(curved, kHardness), "curve");
  EXPECT_EQ(side_text(curved, kSize), live::fmt_knob(curved.value(kSize), kParamTable[kSize.row]));
}

TEST(CompareRows, WheelMovementInWholeSteps) {
  struct Case {
    float wheel;
    int want;
  };
  // Any movement counts as at least one step, so 0.3 gives 1 where rounding would give 0. Halves
  // go away from zero: 1.5 gives 2 and -2.5 gives -3.
  for (const Case& c : {Case{0, 0}, Case{0.3f, 1}, Case{-0.3f, -1}, Case{0.5f, 1}, Case{1.5f, 2},
                        Case{-2.5f, -3}, Case{2.4f, 2}})
    EXPECT_EQ(whole_wheel_steps(c.wheel), c.want) << c.wheel;
}

TEST(CompareRows, ScrollHeight) {
  struct Case {
    float content, viewport, want;
  };
  // The height is the content's own when that fits. Otherwise it is the viewport less 198 (500
  // gives 302), at most 480 and at least 72. Content of 50 stays 50, as the minimum does not
  // stretch a short list.
  for (const Case& c : {Case{200, 992, 200}, Case{900, 992, 480}, Case{900, 500, 302},
                        Case{900, 100, 72}, Case{50, 100, 50}})
    EXPECT_EQ(compare_rows_height(c.content, c.viewport), c.want) << c.content << " " << c.viewport;
}

}  // namespace
}  // namespace melvark::gui
