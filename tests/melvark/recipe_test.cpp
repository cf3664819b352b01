/*
 * Checks how an EngineSpec turns a parameter set into an engine: which kind the "engine" parameter
 * selects, when the spec's own dynamics win over the parameter, and what a failed build reports.
 * Kinds are told apart by dynamic_cast, and differences in sound by comparing rendered samples
 * exactly, which needs the same seed, sample rate and notes on both sides.
 */
#include "melvark/recipe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "melvark-core/stream/strings.h"
#include "melvark-core/stream/synth.h"

namespace melvark {
namespace {

// Works on its own copy of `p`, so calls can be stacked: with("dynamics", 40, strings) keeps
// engine = 1 and leaves `strings` as it was.
Params with(std::string_view name, double value, Params p = Params()) {
  EXPECT_TRUE(p.set(name, value).ok());
  return p;
}

// A few blocks of one chord, so that two engines can be compared sample for sample.
std::vector<float> play(Engine& engine) {
  const uint8_t keys[] = {48, 55, 64};
  for (uint8_t key : keys) engine.event(0, pack(EventKind::NoteOn(key, 90)));
  std::vector<float> out;
  std::vector<float> left(kBlockFrames), right(kBlockFrames);
  for (int block = 0; block < 8; ++block) {
    engine.process(left, right);
    // Left and right blocks follow each other instead of interleaving, which is enough for
    // comparing two results of this function.
    out.insert(out.end(), left.begin(), left.end());
    out.insert(out.end(), right.begin(), right.end());
  }
  return out;
}

TEST(EngineSpec, TheEngineParameterChoosesTheStringSectionFromOneHalf) {
  struct Case {
    double engine;
    EngineKind kind;
  };
  for (const Case& c : {Case{0, EngineKind::Piano}, Case{0.49, EngineKind::Piano},
                        Case{0.5, EngineKind::Strings}, Case{1, EngineKind::Strings}}) {
    EXPECT_EQ(engine_kind(with("engine", c.engine)), c.kind) << c.engine;
  }
  const EngineSpec spec{.seed = 3, .dynamics = 0, .quality = QualityLevel::Draft};
  Result<std::unique_ptr<Engine>> strings = spec.build(with("engine", 0.5), 48000);
  ASSERT_TRUE(strings.ok()) << strings.error();
  EXPECT_NE(dynamic_cast<StringsEngine*>(strings->get()), nullptr);
  Result<std::unique_ptr<Engine>> piano = spec.build(with("engine", 0.49), 48000);
  ASSERT_TRUE(piano.ok()) << piano.error();
  EXPECT_NE(dynamic_cast<SynthEngine*>(piano->get()), nullptr);
}

TEST(EngineSpec, DynamicsAboveZeroReplaceTheParameter) {
  const Params strings = with("engine", 1);
  const Params loud_range = with("dynamics", 40, strings);
  const EngineSpec keep{.seed = 7, .dynamics = 0, .quality = QualityLevel::Draft};
  const EngineSpec set{.seed = 7, .dynamics = 40, .quality = QualityLevel::Draft};
  // A negative value acts like 0: it neither replaces the parameter nor causes a range error.
  const EngineSpec below{.seed = 7, .dynamics = -5, .quality = QualityLevel::Draft};

  const std::vector<float> reference = play(*keep.build(loud_range, 48000).value());
  EXPECT_EQ(play(*set.build(strings, 48000).value()), reference);
  EXPECT_EQ(play(*below.build(loud_range, 48000).value()), reference);
  // Shows that dynamics change the samples at all; otherwise the equalities above would prove
  // nothing.
  EXPECT_NE(play(*keep.build(strings, 48000).value()), reference);
}

TEST(EngineSpec, DynamicsOutOfRangeBuildNothing) {
  // 1000 is above zero, so it replaces the parameter and then meets that parameter's range check.
  const EngineSpec spec{.seed = 1, .dynamics = 1000, .quality = QualityLevel::Draft};
  for (double engine : {0.0, 1.0}) {
    Result<std::unique_ptr<Engine>> e = spec.build(with("engine", engine), 48000);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error(), "parameter 'dynamics' = 1000 out of range [0, 60]");
  }
}

}  // namespace
}  // namespace melvark
