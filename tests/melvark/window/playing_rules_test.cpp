#include "melvark/window/playing_rules.h"

#include <cmath>

#include <gtest/gtest.h>

namespace melvark::live {
namespace {

TEST(Delay, FiveMillisecondStepsWithinTheModesBounds) {
  struct Case {
    OutputMode mode;
    double wanted;
    double want;
  };
  const Case cases[] = {
      {OutputMode::Shared, 0.0126, 0.02},   {OutputMode::Shared, 0.0226, 0.025},
      {OutputMode::Shared, 3.0, 2.0},       {OutputMode::Shared, 0.0474, 0.045},
      {OutputMode::Silent, 0.0, 0.02},      {OutputMode::Exclusive, 0.0126, 0.015},
      {OutputMode::Exclusive, 0.021, 0.02}, {OutputMode::Host, 0.0024, 0.0},
      {OutputMode::Host, 0.0026, 0.005},    {OutputMode::Host, -1.0, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(delay_step(c.wanted, c.mode), c.want, 1e-12)
        << static_cast<int>(c.mode) << " " << c.wanted;
  }
  // A change of output keeps the delay unless it is below the new mode's floor.
  EXPECT_EQ(delay_for_output(0.015, OutputMode::Shared), 0.02);
  EXPECT_EQ(delay_for_output(0.05, OutputMode::Shared), 0.05);
  EXPECT_EQ(delay_for_output(0.005, OutputMode::Exclusive), 0.015);
  EXPECT_EQ(delay_setting_text(0.02), "0.020");
  EXPECT_EQ(delay_setting_text(0.125), "0.125");
}

// The default delay and the shared mode's floor, 20 ms, is never called short of safe: the
// warning names 20 ms and comes only under it, which only the exclusive mode reaches.
TEST(Delay, NotesForShortDelays) {
  const std::string warning =
      " That's short: a full chord can still drop out under 20 ms, so watch the dropouts.";
  const std::string pieces = " That's short, so it's played in pieces of 3 ms; the sound is the same.";
  struct Case {
    double delay_s;
    bool small_pieces;
    OutputMode mode;
    const std::string& want;
  };
  const std::string none;
  for (const Case& c : {Case{0.02, false, OutputMode::Shared, none},
                        Case{0.02, true, OutputMode::Shared, pieces},
                        Case{0.025, true, OutputMode::Shared, pieces},
                        Case{0.02, true, OutputMode::Silent, pieces},
                        Case{0.015, true, OutputMode::Exclusive, warning},
                        Case{0.02, true, OutputMode::Exclusive, pieces},
                        Case{0.03, true, OutputMode::Exclusive, pieces},
                        Case{0.055, true, OutputMode::Shared, pieces}})
    EXPECT_EQ(delay_note(c.delay_s, c.small_pieces, c.mode), c.want)
        << c.delay_s << " " << static_cast<int>(c.mode);
  // Every delay the shared mode takes is at or over the one the warning names.
  EXPECT_GE(min_delay_s(OutputMode::Shared), kSafeDelayS);
}

TEST(VelocityTable, SpreadsTheCurveBetweenSoftestAndLoudest) {
  struct Case {
    const char* what;
    Shape shape;
    uint8_t softest;
    uint8_t loudest;
    int in;
    int out;
  };
  const Case cases[] = {
      {"linear floor", Shape::Linear, 20, 100, 1, 20},
      {"linear middle", Shape::Linear, 20, 100, 64, 60},
      {"linear top", Shape::Linear, 20, 100, 127, 100},
      {"softest 0 counts as 1", Shape::Linear, 0, 127, 1, 1},
      {"identity", Shape::Linear, 1, 127, 90, 90},
      {"falling", Shape::Linear, 120, 10, 1, 120},
      {"falling top", Shape::Linear, 120, 10, 127, 10},
      {"fixed", Shape::Fixed, 1, 110, 2, 110},
      // Heavy at amount 0.5 squares: half way in gives a quarter of the way up.
      {"heavy", Shape::Heavy, 1, 127, 64, 33},
      // Light at amount 0.5 takes the square root: 0.5 -> 0.707.
      {"light", Shape::Light, 1, 127, 64, 90},
  };
  for (const Case& c : cases) {
    Touch t;
    t.shape = c.shape;
    t.softest = c.softest;
    t.loudest = c.loudest;
    const auto table = velocity_table(t);
    EXPECT_EQ(table[c.in], c.out) << c.what;
    EXPECT_EQ(table[0], 0) << c.what;
  }
}

TEST(VelocityTable, FillsThePlayersTableButNeverEntryZero) {
  Velocities v;
  Touch t;
  t.softest = 40;
  t.all = true;
  fill_velocities(v, t);
  EXPECT_EQ(v.table[0].load(), 0);
  EXPECT_EQ(v.table[1].load(), 40);
  EXPECT_EQ(v.table[127].load(), 127);
  EXPECT_TRUE(v.all.load());
}

TEST(VelocityCurveList, APickKeepsWhatTheShapeNeeds) {
  Touch heavy;
  heavy.shape = Shape::Heavy;
  heavy.amount = 0.9;
  EXPECT_EQ(with_shape(heavy, Shape::Light).amount, 0.9);  // between the bent shapes it stays
  EXPECT_EQ(with_shape(heavy, Shape::Light).shape, Shape::Light);

  Touch linear;
  linear.amount = 0.2;
  EXPECT_EQ(with_shape(linear, Shape::Heavy).amount, 0.5);
  EXPECT_EQ(with_shape(linear, Shape::Fixed).amount, 0.2);

  // Custom starts from the curve as it was drawn: heavy at 0.9 gives x^(2^1.8).
  const Touch custom = with_shape(heavy, Shape::Custom);
  EXPECT_EQ(custom.shape, Shape::Custom);
  EXPECT_EQ(custom.points, heavy.as_drawn());
  EXPECT_NEAR(custom.points[3], std::pow(0.5, std::pow(2.0, 1.8)), 1e-12);
}

TEST(DynamicRange, StepsAroundTheSoundsOwnRange) {
  struct Case {
    double setting;
    double own;
    bool up;
    double want;
  };
  const Case cases[] = {
      {0, 24.4, true, 25},  {25, 24.4, false, 0}, {0, 24.4, false, 23},
      {30, 24.4, true, 31}, {60, 24.4, true, 60}, {6, 24.4, false, 6},
      {0, 5.2, false, 6},   {0, 59.6, true, 0},   {0, 24.5, true, 26},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(step_dynamics(c.setting, c.own, c.up), c.want)
        << c.setting << " " << c.own << (c.up ? " up" : " down");
  }
}

TEST(DynamicRange, TextsWithAndWithoutTheOwnRange) {
  EXPECT_EQ(dynamics_said(0, 24.4), "the sound's own, 24 dB");
  EXPECT_EQ(dynamics_said(30, 24.4), "30 dB (the sound's own 24)");
  EXPECT_EQ(dynamics_said(30, std::nullopt), "30 dB");
  EXPECT_EQ(dynamics_said(0, std::nullopt), "the sound's own");
}

}  // namespace
}  // namespace melvark::live
