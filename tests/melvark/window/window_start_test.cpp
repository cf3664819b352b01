/*
 * Checks the decisions made around opening the window: which folder to run from, the window's size
 * and place, the canvas scale, wheel steps and how a failed start ends. The folder tests work on
 * real folders: the fixture builds a tree, a test plants homes in it, and both the answer of
 * find_home and what it left on disk are checked. The others mostly run tables of inputs and
 * expected results through functions that get everything as arguments.
 */
#include "melvark/window/window_start.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <vector>

#include "test_util.h"

namespace melvark {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A float of its own, since the sizes, DPI and deltas below are floats; only TempDir is taken from
// the testing helpers, so their double constant of the same name does not clash.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A tree under a temporary folder: "top/a/b/c/d/e/bin" with the program in bin, the user's
// folder and a separate working folder.
class HomeSearch : public ::testing::Test {
 protected:
  fs::path top() const { return tmp_.path() / "top"; }
  fs::path bin() const { return top() / "a" / "b" / "c" / "d" / "e" / "bin"; }
  fs::path work() const { return tmp_.path() / "work"; }
  fs::path user() const { return tmp_.path() / "Documents" / "Corvane"; }

  // The folder from user() is left out on purpose: several tests take its absence afterwards as
  // proof that the search did not fall back to it.
  void SetUp() override {
    fs::create_directories(bin());
    fs::create_directories(work());
  }
  // The starting point holds no home at all and no variable, so each test adds only what it is
  // about. The program is just a path; no such file is made.
  HomeInputs inputs() const {
    return HomeInputs{.current = work(),
                      .program = bin() / "Corvane",
                      .env_home = std::nullopt,
                      .user_folder = user()};
  }
  static void make_home(const fs::path& folder) { fs::create_directories(folder / "presets"); }

  // GoogleTest builds a new fixture object for each test, so no home planted by one test is seen
  // by another.
  TempDir tmp_;
};

TEST_F(HomeSearch, TheProgramFolderAndFourAboveItAreSearchedNearestFirst) {
  struct Case {
    int levels_up;  // where "presets" is put: 0 is the program's own folder
    bool found;
  };
  const std::vector<Case> cases = {{0, true}, {1, true}, {4, true}, {5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels_up);
    // Each case needs its own tree, because a home left by an earlier case could be nearer and
    // win.
    TempDir tmp;
    fs::path program_folder = tmp.path() / "r" / "a" / "b" / "c" / "d" / "e" / "bin";
    fs::create_directories(program_folder);
    fs::path home = program_folder;
    // From bin, 4 steps lead through e, d and c to b, the last folder searched; 5 steps lead to a,
    // which is out of reach.
    for (int i = 0; i < c.levels_up; ++i) home = home.parent_path();
    make_home(home);
    const fs::path user = tmp.path() / "user";
    std::optional<fs::path> found = find_home({.current = tmp.path(),
                                               .program = program_folder / "Corvane",
                                               .env_home = std::nullopt,
                                               .user_folder = user});
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, c.found ? home : user);
    // The fallback creates "presets" in the user's folder, while a home found near the program
    // must leave that folder untouched.
    EXPECT_EQ(fs::is_directory(user / "presets"), !c.found);
  }
}

TEST_F(HomeSearch, TheNearestHomeWins) {
  make_home(bin());
  make_home(bin().parent_path().parent_path());
  EXPECT_EQ(find_home(inputs()), bin());
}

TEST_F(HomeSearch, TestsListenMakesAHomeButAPlainFileNamedPresetsDoesNot) {
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // search. It sits in the nearest folder, so accepting it would give bin instead of its parent.
  std::ofstream(bin() / "presets") << "not a folder";
  fs::create_directories(bin().parent_path() / "tests" / "listen");
  EXPECT_EQ(find_home(inputs()), bin().parent_path());
}

// An empty result here means "stay in the working folder", and it takes precedence over both a
// home beside the program and the variable.
TEST_F(HomeSearch, AWorkingFolderThatIsAHomeKeepsTheProgramWhereItIs) {
  make_home(work());
  make_home(bin());
  HomeInputs in = inputs();
  in.env_home = tmp_.path() / "env";
  EXPECT_EQ(find_home(in), std::nullopt);
  EXPECT_FALSE(fs::exists(tmp_.path() / "env"));  // the variable was not looked at
}

TEST_F(HomeSearch, WithoutAHomeNearbyTheVariableThenTheUserFolderGetPresets) {
  HomeInputs in = inputs();
  in.env_home = tmp_.path() / "env" / "deep";
  EXPECT_EQ(find_home(in), tmp_.path() / "env" / "deep");
  EXPECT_TRUE(fs::is_directory(tmp_.path() / "env" / "deep" / "presets"));
  EXPECT_FALSE(fs::exists(user()));

  // Fresh inputs carry no variable, and the home just made under "env" is not above the program,
  // so only the user's folder is left.
  EXPECT_EQ(find_home(inputs()), user());
  EXPECT_TRUE(fs::is_directory(user() / "presets"));
}

TEST_F(HomeSearch, NoHomeWhenPresetsCannotBeMadeOrTheStartIsUnknown) {
  std::ofstream(tmp_.path() / "a-file") << "x";
  HomeInputs blocked = inputs();
  // A folder cannot be created beneath a plain file, so making "presets" fails. The result is then
  // empty rather than the user's folder, which the last check of this test confirms for all three
  // calls.
  blocked.env_home = tmp_.path() / "a-file";
  EXPECT_EQ(find_home(blocked), std::nullopt);

  HomeInputs no_current = inputs();
  no_current.current.reset();
  EXPECT_EQ(find_home(no_current), std::nullopt);
  HomeInputs no_program = inputs();
  no_program.program.reset();
  EXPECT_EQ(find_home(no_program), std::nullopt);
  EXPECT_FALSE(fs::exists(user()));
}

// The count includes the program's own name, so 1 means that nothing was passed. With an argument
// the folder must not change, or a relative path would point elsewhere.
TEST(HomeEntry, OnlyAStartWithoutArgumentsMovesIntoTheHome) {
  const std::optional<fs::path> home = fs::path("/srv/corvane");
  EXPECT_TRUE(enter_home(home, 1));
  EXPECT_FALSE(enter_home(home, 2));  // a MIDI file named relative to the working folder
  EXPECT_FALSE(enter_home(std::nullopt, 1));
}

TEST(WindowFit, SizeAndPlaceFromTheWorkAreaAndTheDpi) {
  struct Case {
    std::optional<WorkArea> area;
    float dpi;
    float width, height;
    std::optional<std::pair<float, float>> position;
  };
  // Sizes are in points, pixels / (DPI / 96), and the expected values keep 16 points of width and
  // 40 of height free. First row: x = (1920 - 16 - 1600) / 2 = 152 and y = (1040 - 40 - 992) / 2 =
  // 4. At 144 DPI the height is 1040 / 1.5 - 40 = 653.33. The work area's origin is added, so the
  // second monitor gives 1920 + 152 = 2072. A width of 115 leaves 99, just under the limit of 100.
  const std::vector<Case> cases = {
      // Room for the whole canvas: never enlarged, centred.
      {WorkArea{0, 0, 1920, 1040}, 96, 1600, 992, std::pair{152.0f, 4.0f}},
      // At 1.5 pixels a point the height limits: k = 653.33 / 992.
      {WorkArea{0, 0, 1920, 1040}, 144, 1053.76f, 653.333f, std::pair{105.12f, 0.0f}},
      // A second monitor to the right with a panel on top.
      {WorkArea{1920, 24, 1920, 1056}, 96, 1600, 992, std::pair{2072.0f, 36.0f}},
      {WorkArea{0, 0, 3840, 2160}, 192, 1600, 992, std::pair{152.0f, 24.0f}},
      // Below 96 DPI the scale stays 1.
      {WorkArea{0, 0, 1280, 720}, 72, 1600 * (680.0f / 992), 680, std::pair{83.613f, 0.0f}},
      // Less than 100 points available either way: the full canvas, placed by the system.
      {WorkArea{0, 0, 150, 130}, 96, 1600, 992, std::nullopt},
      {WorkArea{0, 0, 115, 2000}, 96, 1600, 992, std::nullopt},
      {std::nullopt, 96, 1600, 992, std::nullopt},
      // An unreadable DPI counts as 96.
      {WorkArea{0, 0, 1920, 1040}, kNaN, 1600, 992, std::pair{152.0f, 4.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.area ? c.area->width : -1);
    SCOPED_TRACE(c.dpi);
    const WindowPlace place = fit_window(c.area, c.dpi);
    EXPECT_NEAR(place.width, c.width, 0.01);
    EXPECT_NEAR(place.height, c.height, 0.01);
    // Must stop the test on a mismatch, since the position is dereferenced below.
    ASSERT_EQ(place.position.has_value(), c.position.has_value());
    if (c.position) {
      EXPECT_NEAR(place.position->first, c.position->first, 0.01);
      EXPECT_NEAR(place.position->second, c.position->second, 0.01);
    }
  }
}

TEST(FrameScale, TheCanvasFitsTheWindowWithinItsClamp) {
  struct Case {
    float width, height;
    bool host;
    float scale;
  };
  // The scale is the smaller of width / 1600 and height / 992 (938 for a host), held within 0.4 to
  // 4. So 800 x 600 gives min(0.5, 0.605) = 0.5, 300 x 200 would give 0.19 and is raised to 0.4,
  // and 7000 x 4500 would give 4.375 and is cut to 4. A NaN side is ignored; with both NaN the
  // lower bound applies.
  const std::vector<Case> cases = {
      {1600, 992, false, 1.0f},  {800, 600, false, 0.5f},  // the width limits
      {1600, 496, false, 0.5f},                            // the height limits
      {300, 200, false, 0.4f},   {7000, 4500, false, 4.0f},
      {1200, 744, true, 0.75f},  // Host mode: 938 points high
      {1600, 938, true, 1.0f},   {1600, 938, false, 938.0f / 992},
      {800, kNaN, false, 0.5f},  // no height: the width decides
      {kNaN, kNaN, false, 0.4f}, {0, 0, false, 0.4f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height << (c.host ? " host" : ""));
    EXPECT_FLOAT_EQ(canvas_scale(c.width, c.height, c.host), c.scale);
  }
}

// The cases place the threshold between 0.0015 and 0.003, in both directions below it. A change
// that passes comes back as the new scale itself, not as a difference.
TEST(FrameScale, ChangesWithinTheThresholdAreNotApplied) {
  EXPECT_EQ(scale_change(1.0f, 1.0f), std::nullopt);
  EXPECT_EQ(scale_change(1.0f, 1.0015f), std::nullopt);
  EXPECT_EQ(scale_change(1.0f, 0.9985f), std::nullopt);
  EXPECT_EQ(scale_change(1.0f, 1.003f), 1.003f);
  EXPECT_EQ(scale_change(1.0f, 0.5f), 0.5f);
}

TEST(WheelSteps, DeltasBecomeWholeSteps) {
  using U = WheelUnit;
  struct Case {
    std::vector<WheelDelta> deltas;
    int steps;
  };
  // A line or a page is one step and 50 points make one, so 80 points are 1.6 and round to 2. Any
  // nonzero sum moves at least one step. Rounding comes after adding: three deltas of 20 points
  // are 60, or 1.2, giving 1, where rounding each first would give 3.
  const std::vector<Case> cases = {
      {{}, 0},
      {{{0, 1, U::Lines}}, 1},
      {{{0, -1, U::Lines}}, -1},
      {{{0, 10, U::Points}}, 1},  // 0.2 of a step still moves one
      {{{0, 30, U::Points}}, 1},  // 0.6
      {{{0, 80, U::Points}}, 2},  // 1.6
      {{{0, -30, U::Points}}, -1},
      {{{0, 125, U::Points}}, 3},  // 2.5: halves away from zero
      {{{0, -125, U::Points}}, -3},
      {{{0, 2.5f, U::Lines}}, 3},
      {{{0, 1, U::Pages}}, 1},
      // Horizontal and vertical add up, and so do the frame's events.
      {{{1, 1, U::Lines}}, 2},
      {{{0, 1, U::Lines}, {0, -1, U::Lines}}, 0},
      {{{0, 20, U::Points}, {0, 20, U::Points}, {0, 20, U::Points}}, 1},
      {{{0, 0.1f, U::Lines}, {0, 1.9f, U::Lines}}, 2},
      {{{0, kNaN, U::Lines}}, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(wheel_steps(cases[i].deltas), cases[i].steps);
  }
}

TEST(StartFailure, EveryFailedStartEndsWithTwoAndAMessage) {
  struct Case {
    StartEnd end;
    std::string message;
  };
  // A reason made only of white space counts as none, so the user never gets a blank message.
  // Window failures get a prefix that tells them apart from the app's own.
  const std::vector<Case> cases = {
      {app_start_failure("no sound device"), "no sound device"},
      {app_start_failure(""), "Corvane could not start, and no reason was given."},
      {app_start_failure(" \n"), "Corvane could not start, and no reason was given."},
      {window_failure("GLX is missing"), "the window: GLX is missing"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.end.exit_code, 2);
    EXPECT_EQ(c.end.message, c.message);
  }
}

}  // namespace
}  // namespace melvark
