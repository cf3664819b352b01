// The curve editor box headless: its arithmetic (base step, rounding, Flat, the shift buttons, bar
// edits) applied to a real App, the pointer's drawing and wheel edits, its buttons through the
// dispatch, and the window's keys while it is open.
#include "melvark/window/gui/dialog_curve.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "melvark/window/app.h"
#include "melvark/window/app_fakes.h"
#include "melvark/window/curves.h"
#include "melvark/window/gui/box_frames.h"
#include "melvark/window/gui/imgui_frame.h"
#include "melvark/live/sliders.h"
#include "melvark/window/window_keys.h"

namespace melvark::gui {
namespace {

struct CurveRig : melvark::testing::AppRig {
  std::unique_ptr<App> app;
  testing::ImGuiFrame frame;
  CurveEdits edits;

  CurveRig() {
    auto started = start(args(OutputMode::Silent));
    EXPECT_TRUE(started) << started.error();
    app = std::move(started).value();
    // The curve sliders are the piano's.
    EXPECT_TRUE(app->params.set(kEngine, 0.0).ok());
    app->set_sliders(3);
  }

  // Opens the editor on `slider` with these bar values.
  void open(std::string_view slider, const CurveBars& values) {
    // The slider itself on a whole step, so that key steps on the offsets land on whole steps.
    ASSERT_TRUE(app->params.set(live::slider_id(slider), values[3]).ok());
    app->put_curve_values(slider, values);
    app->open_curve(slider);
    ASSERT_NE(app->curve_box(), nullptr);
  }
  CurveBars values(std::string_view slider) const { return app->curve_values(slider); }

  // One frame of the box through the curve arm with this pointer, its answer run as the dispatch
  // runs it.
  void arm(CurvePointer pointer = {}) {
    if (frame.kit().fonts.stale()) frame.bake();
    ImGui::NewFrame();
    BoxAnswer answer;
    if (const live::CurveBox* box = app->curve_box()) edits = curve_arm(*app, *box, pointer, answer);
    apply_answer(*app, answer);
    ImGui::Render();
  }
  // One frame through the window's dispatch.
  void dispatch() { testing::dispatch_frame(frame, *app); }
  void settle() { testing::settle(frame, [&] { arm(); }); }
  // The plot as the last frame laid it out.
  CurvePlot plot() const { return CurvePlot({edits.plot.left, edits.plot.top}); }

  // The button row's buttons left to right, found under the pointer below the plot: Flat,
  // All down, All up, OK, Cancel.
  Point button(std::size_t n) {
    static const char* const kLabels[] = {"Flat", "All down", "All up", "OK", "Cancel"};
    const float gap = ImGui::GetStyle().ItemSpacing.x / pixels_per_point();
    float x = edits.plot.left;
    for (std::size_t i = 0; i < n; ++i) x += width(kLabels[i], proportional(13)) + 26 + gap + (i == 2 ? 14 : 0);
    x += 10;
    for (float y = edits.plot.bottom + 1; y < edits.plot.bottom + 120; y += 2) {
      frame.pointer(x, y, false);
      arm();
      if (GImGui->HoveredId != 0) return {x, y + 6};
    }
    ADD_FAILURE() << "no button " << kLabels[n];
    return {};
  }
  void click(Point p, uint8_t mods = 0) {
    ImGui::GetIO().KeyShift = (mods & kShift) != 0;
    testing::click(frame, p, [&] { dispatch(); });
    ImGui::GetIO().KeyShift = false;
  }
  void press(KeyCode code, uint8_t mods = 0) { carry_out(*app, key(*app, code, mods), app_runner()); }
};

void expect_bars(const CurveBars& got, const CurveBars& want) {
  for (std::size_t i = 0; i < kCurveBars; ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << "bar " << i;
}

CurveEdits edit(std::optional<BarEdit> bar, bool flat, double shift) {
  CurveEdits e;
  e.bar = bar;
  e.flat = flat;
  e.shift = shift;
  return e;
}

CurveBars all(double v) {
  CurveBars b;
  b.fill(v);
  return b;
}

TEST(CurveMaths, StepsRoundingAndValueTexts) {
  struct Step {
    live::CurveRange range;
    double step;
    int decimals;
  };
  for (const Step& c : {Step{{0, 1}, 0.01, 2}, Step{{-12, 12}, 0.1, 1}, Step{{-36, -6}, 0.1, 1},
                        Step{{0, 4}, 0.01, 2}, Step{{0, 0.5}, 0.01, 2}, Step{{0, 250}, 1, 0},
                        Step{{0, 2000}, 10, 0}}) {
    SCOPED_TRACE(c.range.maximum - c.range.minimum);
    EXPECT_DOUBLE_EQ(live::base_step(c.range), c.step);
    EXPECT_EQ(live::step_decimals(c.step), c.decimals);
  }

  struct Round {
    double value, step;
    live::CurveRange range;
    double want;
  };
  for (const Round& c : {Round{3.14159, 0.1, {-12, 12}, 3.1}, Round{0.4375, 0.01, {0, 1}, 0.44},
                         Round{2.5, 1, {0, 250}, 3}, Round{-2.5, 1, {-100, 150}, -3},
                         Round{1.2, 0.01, {0, 1}, 1}, Round{-40, 0.1, {-36, -6}, -36},
                         Round{1234, 10, {0, 2000}, 1230}}) {
    SCOPED_TRACE(c.value);
    // Exactly the decimal, not 44 x 0.01.
    EXPECT_EQ(live::on_step(c.value, c.step, c.range), c.want);
  }

  struct Text {
    double value, step;
    const char* want;
  };
  for (const Text& c : {Text{0.05, 0.01, "0.05"}, Text{-0.001, 0.01, "0.00"}, Text{3.14159, 0.1, "3.1"},
                        Text{-0.04, 0.1, "0.0"}, Text{-20.1, 0.1, "-20.1"}, Text{250.4, 1, "250"},
                        Text{0.123, 0.001, "0.12"}})
    EXPECT_EQ(bar_value_text(c.value, c.step), c.want) << c.value;
}

// Flat, the shift buttons and bar edits as the box's frame applies them to the edited sound.
TEST(CurveMaths, EditsAppliedToTheApp) {
  struct Case {
    const char* what;
    const char* slider;
    CurveBars start;
    CurveEdits edits;
    CurveBars want;
    bool curve;  // a curve is left
    std::size_t selected;
  };
  const CurveBars rising{0.2, 0.5, 0.9, 0.3, 0.4, 0.5, 0.6, 0.98};
  const CurveBars mean_0_4375{0.2, 0.3, 0.4, 0.5, 0.5, 0.5, 0.5, 0.6};
  auto plus = [](CurveBars b, double d) {
    for (double& x : b) x += d;
    return b;
  };
  auto with = [](CurveBars b, std::size_t i, double v) {
    b[i] = v;
    return b;
  };
  const CurveBars after{-30, -25, -20, -15, -21.99, -21.99, -12, -8};
  const std::vector<Case> cases = {
      {"Flat: the mean on the base step, no curve", "hardness", mean_0_4375, edit(std::nullopt, true, 0),
       all(0.44), false, 3},
      {"All up stops when the highest bar reaches the top", "hardness", rising, edit(std::nullopt, false, 0.05),
       plus(rising, 0.02), true, 3},
      {"All down from the floor moves nothing", "hardness", with(rising, 4, 0), edit(std::nullopt, false, -0.05),
       with(rising, 4, 0), true, 3},
      {"All up in tenths of a decibel", "aftersound", after, edit(std::nullopt, false, 0.5), plus(after, 0.5), true, 3},
      {"All down stops at the bottom", "aftersound", after, edit(std::nullopt, false, -8), plus(after, -6), true, 3},
      {"a bar edit on the base step", "aftersound", after,
       edit(BarEdit{2, -20.1234, false}, false, 0), with(after, 2, -20.1), true, 2},
      {"a bar edit above the range holds at the top", "hardness", rising,
       edit(BarEdit{5, 1.7, false}, false, 0), with(rising, 5, 1.0), true, 5},
      {"Flat wins over a shift, then the bar edit", "hardness", mean_0_4375,
       edit(BarEdit{7, 0.123, true}, true, 0.05), with(all(0.44), 7, 0.12), true, 7},
      {"a bar edit that evens the bars leaves no curve", "hardness", with(all(0.3), 0, 0.5),
       edit(BarEdit{0, 0.3001, false}, false, 0), all(0.3), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CurveRig rig;
    rig.open(c.slider, c.start);
    rig.app->status.clear();
    apply_curve_edits(*rig.app, c.slider, c.edits);
    expect_bars(rig.values(c.slider), c.want);
    EXPECT_EQ(rig.app->params.curve(live::slider_id(c.slider)).has_value(), c.curve);
    ASSERT_NE(rig.app->curve_box(), nullptr);
    EXPECT_EQ(rig.app->curve_box()->bar, c.selected);
    EXPECT_EQ(rig.app->status, c.edits.flat ? live::label(c.slider) + ": no curve. It is the same on every key."
                                            : "");
  }
}

TEST(CurveBox, DrawingWithThePointer) {
  struct Case {
    const char* what;
    float x_in_cell;  // cells from the drawing area's left edge
    float height;     // fraction of the drawing area's height from its bottom
    std::size_t bar;
    double want;
  };
  // hardness: 0 to 1 in hundredths.
  for (const Case& c : {Case{"the middle of C5 at a quarter", 4.5f, 0.25f, 4, 0.25},
                        Case{"left of the plot: C1", -1.5f, 0.5f, 0, 0.5},
                        Case{"right of the plot: C8", 9.0f, 0.1f, 7, 0.1},
                        Case{"above the plot: the maximum", 2.5f, 1.3f, 2, 1.0},
                        Case{"below the plot: the minimum", 6.5f, -0.2f, 6, 0.0}}) {
    SCOPED_TRACE(c.what);
    CurveRig rig;
    rig.open("hardness", all(0.6));
    rig.settle();
    const Rect a = rig.plot().area;
    // The press starts on the plot, the drag goes on from there.
    rig.frame.pointer(a.left + 10, a.top + 10, true);
    rig.arm({0, true, 0});
    const Point to{a.left + c.x_in_cell * a.width() / 8, a.bottom - c.height * a.height()};
    rig.frame.pointer(to.x, to.y, true);
    rig.arm({0, true, 0});
    ASSERT_TRUE(rig.edits.bar.has_value());
    EXPECT_FALSE(rig.edits.bar->fine);
    rig.frame.pointer(to.x, to.y, false);
    rig.arm();
    EXPECT_NEAR(rig.values("hardness")[c.bar], c.want, 1e-6);
    EXPECT_EQ(rig.app->curve_box()->bar, c.bar) << "the drawn bar becomes the selected one";
  }

  // Held but still: no edit. Not held: moving draws nothing.
  CurveRig rig;
  rig.open("hardness", all(0.6));
  rig.settle();
  const Rect a = rig.plot().area;
  rig.frame.pointer(a.left + 5, a.bottom - 5, false);
  rig.arm({0, true, 0});
  EXPECT_FALSE(rig.edits.bar.has_value());
  rig.frame.pointer(a.left + 5, a.bottom - 5, true);
  rig.arm({0, true, 0});
  ASSERT_TRUE(rig.edits.bar.has_value());
  rig.arm({0, false, 0});
  EXPECT_FALSE(rig.edits.bar.has_value());
}

TEST(CurveBox, WheelSteps) {
  struct Case {
    const char* what;
    int steps;
    uint8_t mods;
    bool fine_mode;
    double want;  // bar C5, from 0.5
    bool fine;
  };
  for (const Case& c : {Case{"a notch: five hundredths", 1, 0, false, 0.55, false},
                        Case{"two down", -2, 0, false, 0.4, false},
                        Case{"Shift: one hundredth", 1, kShift, false, 0.51, true},
                        Case{"Ctrl", 1, kCtrl, false, 0.51, true},
                        Case{"Alt", -1, kAlt, false, 0.49, true},
                        Case{"fine mode", 3, 0, true, 0.53, true}}) {
    SCOPED_TRACE(c.what);
    CurveRig rig;
    rig.open("hardness", all(0.5));
    rig.app->fine = c.fine_mode;
    rig.settle();
    const Rect a = rig.plot().area;
    rig.frame.pointer(a.left + 4.5f * a.width() / 8, a.top + 30, false);
    rig.arm({c.steps, true, c.mods});
    ASSERT_TRUE(rig.edits.bar.has_value());
    EXPECT_EQ(rig.edits.bar->fine, c.fine);
    EXPECT_NEAR(rig.values("hardness")[4], c.want, 1e-9);
    EXPECT_EQ(rig.app->curve_box()->bar, 4u);
  }

  // Over the value labels (the plot, but not its drawing area) the wheel does nothing.
  CurveRig rig;
  rig.open("hardness", all(0.5));
  rig.settle();
  const Rect r = rig.plot().region;
  rig.frame.pointer(r.left + 20, r.top + 100, false);
  rig.arm({1, true, 0});
  EXPECT_FALSE(rig.edits.bar.has_value());
  expect_bars(rig.values("hardness"), all(0.5));
}

TEST(CurveBox, PlotGeometry) {
  const CurvePlot p({100, 200});
  EXPECT_FLOAT_EQ(p.region.width(), 630);
  EXPECT_FLOAT_EQ(p.region.height(), 250);
  EXPECT_FLOAT_EQ(p.area.left, 162);
  EXPECT_FLOAT_EQ(p.area.top, 212);
  EXPECT_FLOAT_EQ(p.area.right, 722);
  EXPECT_FLOAT_EQ(p.area.bottom, 422);
  EXPECT_FLOAT_EQ(p.y_of(-12, -12, 12), 422);
  EXPECT_FLOAT_EQ(p.y_of(0, -12, 12), 317);
  EXPECT_FLOAT_EQ(p.y_of(40, -12, 12), 212);
  EXPECT_EQ(p.bar_at(162 + 69.9f), 0u);
  EXPECT_EQ(p.bar_at(162 + 70.1f), 1u);
  EXPECT_DOUBLE_EQ(p.value_at(317, -12, 12), 0);
}

TEST(CurveBox, ButtonsThroughTheDispatch) {
  struct Case {
    const char* what;
    std::size_t button;  // Flat, All down, All up, OK, Cancel
    uint8_t mods;
    CurveBars want;
    bool open;
  };
  const CurveBars drawn{0.2, 0.3, 0.4, 0.5, 0.5, 0.5, 0.5, 0.6};
  auto plus = [](CurveBars b, double d) {
    for (double& x : b) x += d;
    return b;
  };
  for (const Case& c : {Case{"Flat", 0, 0, all(0.44), true},
                        Case{"All down", 1, 0, plus(drawn, -0.05), true},
                        Case{"All down with Shift", 1, kShift, plus(drawn, -0.01), true},
                        Case{"All up", 2, 0, plus(drawn, 0.05), true},
                        Case{"OK keeps the curve", 3, 0, drawn, false}}) {
    SCOPED_TRACE(c.what);
    CurveRig rig;
    rig.open("hardness", drawn);
    rig.settle();
    rig.click(rig.button(c.button), c.mods);
    EXPECT_EQ(rig.app->curve_box() != nullptr, c.open);
    expect_bars(rig.values("hardness"), c.want);
  }

  // Cancel puts back the curve kept when the box opened, after edits made in it.
  CurveRig rig;
  const CurveBars opened{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8};
  rig.open("hardness", opened);
  rig.settle();
  rig.click(rig.button(2));
  rig.click(rig.button(0));
  expect_bars(rig.values("hardness"), all(0.5));
  rig.click(rig.button(4));
  EXPECT_FALSE(rig.app->dialog.has_value());
  expect_bars(rig.values("hardness"), opened);
  EXPECT_EQ(rig.app->status, live::label("hardness") + ": its curve is back as it was.");
}

TEST(CurveBox, HoverTextsOnAllButOk) {
  CurveRig rig;
  rig.open("hardness", all(0.5));
  rig.settle();
  for (std::size_t n = 0; n < 5; ++n) {
    const Point at = rig.button(n);
    rig.frame.pointer(at.x, at.y, false);
    rig.arm();
    EXPECT_EQ(rig.frame.tooltip_shown(), n != 3) << "button " << n;
  }
}

TEST(CurveBox, KeysWhileOpen) {
  const KeyCode left = key_code(KeyKind::Left), right = key_code(KeyKind::Right),
                up = key_code(KeyKind::Up), down = key_code(KeyKind::Down);
  CurveRig rig;
  const CurveBars opened{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8};
  rig.open("hardness", opened);
  EXPECT_EQ(rig.app->curve_box()->bar, 3u);
  rig.press(right);
  rig.press(up);                  // C5: +0.05
  rig.press(up, kShift);          // +0.01
  for (int i = 0; i < 9; ++i) rig.press(right);  // stops at C8
  EXPECT_EQ(rig.app->curve_box()->bar, 7u);
  rig.press(down);                // C8: -0.05
  for (int i = 0; i < 9; ++i) rig.press(left);  // stops at C1
  EXPECT_EQ(rig.app->curve_box()->bar, 0u);
  rig.app->fine = true;
  rig.press(up);                  // fine mode: +0.01
  rig.app->fine = false;
  CurveBars want = opened;
  want[4] = 0.56;
  want[7] = 0.75;
  want[0] = 0.11;
  expect_bars(rig.values("hardness"), want);

  // Enter closes keeping the curve.
  rig.press(key_code(KeyKind::Enter));
  EXPECT_FALSE(rig.app->dialog.has_value());
  expect_bars(rig.values("hardness"), want);

  // f takes the curve away; Esc puts back what the box opened with.
  rig.app->open_curve("hardness");
  rig.press(char_key(U'f'));
  EXPECT_FALSE(rig.app->params.curve(live::slider_id("hardness")).has_value());
  rig.press(key_code(KeyKind::Escape));
  EXPECT_FALSE(rig.app->dialog.has_value());
  expect_bars(rig.values("hardness"), want);
  EXPECT_EQ(rig.app->status, live::label("hardness") + ": its curve is back as it was.");
}

}  // namespace
}  // namespace melvark::gui
