#include "melvark/window/curves.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace melvark::live {
namespace {

constexpr CurveBars kZeros{};

CurveBars one_bar(std::size_t bar, double offset) {
  CurveBars b{};
  b[bar] = offset;
  return b;
}

TEST(Curves, SevenSlidersTakeACurve) {
  std::set<std::string> taking;
  for (std::size_t i = 0; i < kParamCount; ++i) {
    if (takes_curve(ParamId{i})) taking.insert(std::string(kParamTable[i].name));
  }
  EXPECT_EQ(taking, (std::set<std::string>{"knock", "strike", "damper", "sustain", "hardness",
                                           "aftersound", "velocity_brightness"}));
  const std::pair<ParamId, double> steps[] = {
      {kSustain, 0.01}, {kAftersound, 0.1}, {kStrike, 0.01}, {kHardness, 0.01}};
  for (const auto& [id, step] : steps) EXPECT_DOUBLE_EQ(curve_step(id), step);
}

TEST(Curves, BarValuesAreTheValuePlusEachOffsetInRange) {
  Params sound;
  ASSERT_TRUE(sound.set(kSustain, 2.4).ok());
  for (double v : curve_values(sound, kSustain)) EXPECT_EQ(v, 2.4);  // no curve: all the value
  ASSERT_TRUE(sound.set_curve(kSustain, CurveBars{0.3, -0.4, 0, 0, 0, 0, 0, 0}).ok());
  const CurveBars values = curve_values(sound, kSustain);
  EXPECT_EQ(values[0], 2.5);  // 2.7 held at the top of the range
  EXPECT_DOUBLE_EQ(values[1], 2.0);
  EXPECT_EQ(values[7], 2.4);
}

TEST(Curves, OneBarInCurveStepsKeptInRange) {
  struct Case {
    const char* what;
    ParamId id;
    double value;
    std::size_t bar;
    double offset;
    double want;  // the bar's offset after
  };
  const Case cases[] = {
      // The clamp works on the offset: the bar ends at the top of the range, -6.
      {"aftersound up past the top", kAftersound, -21.99, 2, 20, 15.99},
      {"aftersound down past the bottom", kAftersound, -21.99, 2, -20, -14.01},
      {"aftersound in tenths", kAftersound, -21.99, 0, 1.234, 1.2},
      {"hardness in hundredths", kHardness, 0.5, 7, -0.234, -0.23},
      {"hardness held at 1", kHardness, 0.5, 3, 0.9, 0.5},
      {"sustain", kSustain, 0.45, 4, 0.306, 0.31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Params sound;
    ASSERT_TRUE(sound.set(c.id, c.value).ok());
    EXPECT_EQ(set_curve_bar(sound, c.id, c.bar, c.offset), CurveEdit::Changed);
    const CurveBars offsets = curve_offsets(sound, c.id);
    for (std::size_t i = 0; i < kCurveBars; ++i) {
      EXPECT_NEAR(offsets[i], i == c.bar ? c.want : 0.0, 1e-9) << "bar " << i;
    }
    EXPECT_EQ(sound.value(c.id), c.value);  // the slider itself stays
  }
}

TEST(Curves, ABarAtItsPresentOffsetChangesNothing) {
  Params sound;
  ASSERT_TRUE(sound.set_curve(kKnock, one_bar(5, 0.2)).ok());
  const Params before = sound;
  EXPECT_EQ(set_curve_bar(sound, kKnock, 5, 0.2004), CurveEdit::Unchanged);  // rounds to 0.2
  EXPECT_EQ(set_curve_bar(sound, kKnock, 1, 0.004), CurveEdit::Unchanged);   // rounds to 0
  EXPECT_EQ(sound, before);
  // Bringing the last bar back to 0 removes the curve.
  EXPECT_EQ(set_curve_bar(sound, kKnock, 5, 0.0), CurveEdit::Changed);
  EXPECT_FALSE(sound.curve(kKnock).has_value());
}

TEST(Curves, OnlyCurveSlidersTakeBars) {
  Params sound;
  EXPECT_EQ(set_curve_bar(sound, kGain, 0, 1.0), CurveEdit::Refused);
  EXPECT_EQ(put_curve_values(sound, kGain, CurveBars{1, 2, 3, 4, 5, 6, 7, 8}), CurveEdit::Refused);
  EXPECT_EQ(sound, Params());
}

TEST(Curves, AllBarsAsValues) {
  Params sound;
  ASSERT_TRUE(sound.set(kHardness, 0.5).ok());
  // Eight values equal to the slider's value: nothing to do, no rebuild.
  CurveBars same;
  same.fill(0.5);
  EXPECT_EQ(put_curve_values(sound, kHardness, same), CurveEdit::Unchanged);
  EXPECT_EQ(sound, Params());

  // Different values: the value stays, the offsets follow; values beyond the range are held.
  const CurveBars drawn{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 1.4};
  EXPECT_EQ(put_curve_values(sound, kHardness, drawn), CurveEdit::Changed);
  EXPECT_EQ(sound.value(kHardness), 0.5);
  const CurveBars values = curve_values(sound, kHardness);
  for (std::size_t i = 0; i < 7; ++i) EXPECT_NEAR(values[i], drawn[i], 1e-12);
  EXPECT_EQ(values[7], 1.0);
  EXPECT_NEAR(curve_offsets(sound, kHardness)[7], 0.5, 1e-12);

  // Eight equal values: the same sound on every key, so the slider moves and the curve goes.
  CurveBars level;
  level.fill(0.8);
  level[3] = 0.8 + 1e-10;
  EXPECT_EQ(put_curve_values(sound, kHardness, level), CurveEdit::Changed);
  EXPECT_EQ(sound.value(kHardness), 0.8);
  EXPECT_FALSE(sound.curve(kHardness).has_value());
}

TEST(Curves, FlatAndCancel) {
  Params sound;
  ASSERT_TRUE(sound.set(kDamper, 0.7).ok());
  ASSERT_TRUE(sound.set_curve(kDamper, one_bar(0, -0.2)).ok());
  const CurveSnapshot opened = curve_snapshot(sound, kDamper);
  EXPECT_EQ(restore_curve(sound, kDamper, opened), CurveEdit::Unchanged);  // nothing changed yet

  ASSERT_EQ(put_curve_values(sound, kDamper, CurveBars{0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3}),
            CurveEdit::Changed);
  EXPECT_EQ(flat_curve(sound, kDamper), CurveEdit::Changed);
  EXPECT_FALSE(sound.curve(kDamper).has_value());
  EXPECT_EQ(sound.value(kDamper), 0.3);  // flat keeps the value

  EXPECT_EQ(restore_curve(sound, kDamper, opened), CurveEdit::Changed);
  EXPECT_EQ(sound.value(kDamper), 0.7);
  EXPECT_EQ(curve_offsets(sound, kDamper), one_bar(0, -0.2));

  // A snapshot without a curve removes the curve drawn since.
  Params plain;
  const CurveSnapshot none = curve_snapshot(plain, kStrike);
  EXPECT_EQ(none.offsets, kZeros);
  ASSERT_EQ(set_curve_bar(plain, kStrike, 6, 0.5), CurveEdit::Changed);
  EXPECT_EQ(restore_curve(plain, kStrike, none), CurveEdit::Changed);
  EXPECT_EQ(plain, Params());
}

TEST(Curves, BoxButtonsKeepEveryBarInRange) {
  const CurveBars bars{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.515};
  // The mean 0.41438 at the hardness slider's two decimals.
  CurveBars want;
  want.fill(0.41);
  EXPECT_EQ(flattened_values(kHardness, bars), want);

  const CurveBars up = shifted_values(kHardness, bars, 0.5);  // the highest bar stops at 1
  EXPECT_NEAR(up[6], 1.0, 1e-12);
  EXPECT_NEAR(up[0], 0.4, 1e-12);
  const CurveBars down = shifted_values(kHardness, bars, -0.05);
  EXPECT_NEAR(down[0], 0.05, 1e-12);
  EXPECT_NEAR(down[6], 0.65, 1e-12);
  const CurveBars floor = shifted_values(kHardness, bars, -1);  // the lowest bar stops at 0
  EXPECT_NEAR(floor[0], 0.0, 1e-12);
  EXPECT_NEAR(floor[7], 0.415, 1e-12);

  // aftersound shows one decimal: -20.04 and -20.08 average to -20.06, kept as -20.1.
  CurveBars after;
  after.fill(-20.04);
  for (std::size_t i = 4; i < kCurveBars; ++i) after[i] = -20.08;
  EXPECT_NEAR(flattened_values(kAftersound, after)[0], -20.1, 1e-12);
}

}  // namespace
}  // namespace melvark::live
