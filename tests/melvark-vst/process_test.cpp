// The plug-in played as a host plays it: blocks with note events and parameter points, rendered
// by the hosted application's start-up sound into the host's buffers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "fake_host.h"
#include "melvark-core/formats/json.h"

namespace melvark::testing {
namespace {

constexpr int kFrames = 1024;
constexpr double kRate = 48000.0;
constexpr int kLead = 480;  // the player's 10 ms delay at 48 kHz

// What one block carries: note events and parameter points.
using Script = std::function<void(int block, FakeEvents& events, FakeChanges& changes)>;

struct Take {
  std::vector<float> left;
  std::vector<float> right;
};

// Plays `blocks` blocks of `frames` frames into `channels` output channels (the first two are
// kept, or the one with a mono bus).
Take play(vst::IAudioProcessor& processor, int blocks, const Script& script, int channels = 2,
          int frames = kFrames, int32_t mode = vst::kRealtime) {
  Take take;
  Block block(channels, frames);
  block.data.processMode = mode;
  for (int b = 0; b < blocks; ++b) {
    FakeEvents events;
    FakeChanges changes;
    if (script) script(b, events, changes);
    block.fill(1.0f);
    EXPECT_EQ(block.run(processor, &events, &changes), vst::kResultOk);
    take.left.insert(take.left.end(), block.buffers[0].begin(), block.buffers[0].end());
    if (channels >= 2) take.right.insert(take.right.end(), block.buffers[1].begin(), block.buffers[1].end());
  }
  return take;
}

double rms_db(const std::vector<float>& s) {
  double e = 0.0;
  for (float x : s) e += double{x} * x;
  return 10.0 * std::log10(e / static_cast<double>(std::max<std::size_t>(s.size(), 1)) + 1e-30);
}

double energy(const std::vector<float>& s, std::size_t from, std::size_t to) {
  double e = 0.0;
  for (std::size_t i = from; i < std::min(to, s.size()); ++i) e += double{s[i]} * s[i];
  return e;
}

class Process : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bundle.loaded()) << bundle.error(); }
  Bundle bundle{MELVARK_VST_MODULE};
};

TEST_F(Process, BeforeSetupTheHostGetsSilenceAndTheEventsAreDropped) {
  Instance plugin(bundle);
  ASSERT_TRUE(plugin.ready());
  EXPECT_EQ(plugin.processor->getLatencySamples(), 0u);
  Block block(2, 512);
  block.fill(1.0f);
  FakeEvents events;
  events.note_on(0, 0, 60, 0.8f);
  ASSERT_EQ(block.run(*plugin.processor, &events), vst::kResultOk);
  EXPECT_EQ(peak(block.buffers[0]), 0.0);
  EXPECT_EQ(peak(block.buffers[1]), 0.0);
  EXPECT_EQ(block.bus.silenceFlags, 0u);
  // Activation alone builds the sound at 48 kHz; the dropped note was not kept for later.
  ASSERT_EQ(plugin.component->setActive(1), vst::kResultOk);
  EXPECT_GE(plugin.processor->getLatencySamples(), static_cast<uint32_t>(kLead));
  EXPECT_EQ(peak(play(*plugin.processor, 10, nullptr).left), 0.0);
  const Take played = play(*plugin.processor, 10, [](int b, FakeEvents& e, FakeChanges&) {
    if (b == 0) e.note_on(0, 0, 60, 0.8f);
  });
  EXPECT_GT(peak(played.left), 1e-3);
  EXPECT_EQ(plugin.component->setActive(0), vst::kResultOk);
}

// A set-up at a rate that rounds to the one playing keeps the player (a held note rings on); a
// new rate builds a fresh player, which starts silent.
TEST_F(Process, OnlyANewRoundedRateRebuilds) {
  struct Case {
    double second_rate;
    bool keeps_sounding;
  };
  for (const Case c : {Case{48000.0, true}, Case{48000.4, true}, Case{47999.5, true}, Case{44100.0, false},
                       Case{48000.5, false}}) {
    Instance plugin(bundle);
    ASSERT_TRUE(plugin.start(48000.0));
    const Take before = play(*plugin.processor, 6, [](int b, FakeEvents& e, FakeChanges&) {
      if (b == 0) e.note_on(0, 0, 60, 0.8f);
    });
    ASSERT_GT(peak(before.left), 1e-3);
    vst::ProcessSetup setup{0, vst::kSample32, kFrames, c.second_rate};
    ASSERT_EQ(plugin.processor->setupProcessing(setup), vst::kResultOk);
    const Take after = play(*plugin.processor, 2, nullptr);
    EXPECT_EQ(peak(after.left) > 1e-4, c.keeps_sounding) << c.second_rate;
  }
}

TEST_F(Process, ANoteSoundsInStereoAfterTheLead) {
  Instance plugin(bundle);
  ASSERT_TRUE(plugin.ready());
  ASSERT_TRUE(plugin.start());
  EXPECT_GE(plugin.processor->getLatencySamples(), static_cast<uint32_t>(kLead));
  const Take take = play(*plugin.processor, 20, [](int b, FakeEvents& e, FakeChanges&) {
    if (b == 0) e.note_on(0, 0, 60, 0.8f);
  });
  EXPECT_EQ(peak({take.left.begin(), take.left.begin() + kLead}), 0.0);
  EXPECT_GT(peak(take.left), 1e-3);
  EXPECT_GT(peak(take.right), 1e-3);
  EXPECT_LT(peak(take.left), 1.0);
}

// Only note-ons with a velocity that rounds to at least 1, on the piano's keys, sound.
TEST_F(Process, KeysAndVelocitiesThatSound) {
  struct Case {
    int16_t pitch;
    float velocity;
    bool sounds;
  };
  const Case cases[] = {
      {20, 0.8f, false}, {109, 0.8f, false}, {21, 0.8f, true},   {108, 0.8f, true},
      {60, 0.003f, false},  // 0.381 rounds to 0: a note-off
      {60, 0.0f, false},    {60, 0.004f, true},  // 0.508 rounds to 1
  };
  for (const Case& c : cases) {
    Instance plugin(bundle);
    ASSERT_TRUE(plugin.ready());
    ASSERT_TRUE(plugin.start());
    const Take take = play(*plugin.processor, 8, [&](int b, FakeEvents& e, FakeChanges&) {
      if (b == 0) e.note_on(0, 0, c.pitch, c.velocity);
    });
    EXPECT_EQ(peak(take.left) > 0.0, c.sounds) << c.pitch << " at " << c.velocity;
  }
}

// Offsets outside the block are pulled to its edges, channels beyond 15 to 15, and an event the
// host cannot hand over is skipped without disturbing the rest.
TEST_F(Process, EventsOutsideTheBlockPlayAtItsEdges) {
  struct Pair {
    const char* what;
    Script one;
    Script other;
  };
  const auto at = [](int32_t offset, int16_t channel) -> Script {
    return [=](int b, FakeEvents& e, FakeChanges&) {
      if (b == 1) e.note_on(offset, channel, 64, 0.7f);
    };
  };
  const Pair pairs[] = {
      {"offset -5 plays at 0", at(-5, 0), at(0, 0)},
      {"offset 600 plays at 511", at(600, 0), at(511, 0)},
      {"channel 20 plays on 15", at(100, 20), at(100, 15)},
      {"an unfetchable event is skipped",
       [](int b, FakeEvents& e, FakeChanges&) {
         if (b != 1) return;
         e.note_on(7, 0, 50, 0.9f);
         e.note_on(30, 0, 64, 0.7f);
         e.broken = 0;
       },
       at(30, 0)},
  };
  for (const Pair& p : pairs) {
    Instance a(bundle), b(bundle);
    ASSERT_TRUE(a.ready() && b.ready());
    ASSERT_TRUE(a.start(kRate, 512) && b.start(kRate, 512));
    const Take one = play(*a.processor, 12, p.one, 2, 512);
    const Take other = play(*b.processor, 12, p.other, 2, 512);
    EXPECT_GT(peak(one.left), 1e-3) << p.what;
    EXPECT_EQ(one.left, other.left) << p.what;
    EXPECT_EQ(one.right, other.right) << p.what;
  }
}

// A mono bus hears the average of the pair; channels past the second are zero; with no buffers
// at all the player still keeps time with the host.
TEST_F(Process, OutputShapesOtherThanAPair) {
  const Script note = [](int b, FakeEvents& e, FakeChanges&) {
    if (b == 0) e.note_on(0, 0, 57, 0.9f);
  };
  Instance stereo(bundle), mono(bundle), three(bundle);
  ASSERT_TRUE(stereo.start() && mono.start() && three.start());
  const Take pair = play(*stereo.processor, 10, note);
  const Take one = play(*mono.processor, 10, note, 1);
  ASSERT_EQ(one.left.size(), pair.left.size());
  for (std::size_t i = 0; i < one.left.size(); ++i) {
    ASSERT_EQ(one.left[i], (pair.left[i] + pair.right[i]) * 0.5f) << i;
  }

  Block block(3, kFrames);
  block.fill(1.0f);
  FakeEvents events;
  events.note_on(0, 0, 57, 0.9f);
  ASSERT_EQ(block.run(*three.processor, &events), vst::kResultOk);
  EXPECT_EQ(block.buffers[0], std::vector<float>(pair.left.begin(), pair.left.begin() + kFrames));
  EXPECT_EQ(peak(block.buffers[2]), 0.0);

  // A host that hands no outputs for a while: the note still starts when it was due.
  Instance silent(bundle);
  ASSERT_TRUE(silent.start());
  Block none(2, kFrames);
  none.data.numOutputs = 0;
  FakeEvents first;
  first.note_on(0, 0, 57, 0.9f);
  ASSERT_EQ(none.run(*silent.processor, &first), vst::kResultOk);
  for (int b = 1; b < 5; ++b) ASSERT_EQ(none.run(*silent.processor), vst::kResultOk);
  const Take later = play(*silent.processor, 5, nullptr);
  EXPECT_EQ(later.left, std::vector<float>(pair.left.begin() + 5 * kFrames, pair.left.end()));

  Block empty(2, 0);
  EXPECT_EQ(empty.run(*silent.processor), vst::kResultOk);
  empty.data.numSamples = -5;
  EXPECT_EQ(empty.run(*silent.processor), vst::kResultOk);
}

using ParamPoints = std::vector<std::pair<vst::ParamID, double>>;

// The defaults of the parameters a host sends (ids 0 to 4), as it sends them.
ParamPoints parameter_defaults(Instance& probe) {
  ParamPoints defaults;
  for (vst::ParamID id = 0; id <= 4; ++id) {
    vst::ParameterInfo info{};
    EXPECT_EQ(probe.controller->getParameterInfo(static_cast<int32_t>(id), info), vst::kResultOk);
    defaults.emplace_back(id, info.defaultNormalizedValue);
  }
  return defaults;
}

// The plug-in's own state with the default piano as its one layer: not the sound it starts with.
std::string piano_state(Instance& probe) {
  MemoryStream out;
  EXPECT_EQ(probe.component->getState(&out), vst::kResultOk);
  Json doc = Json::parse(out.bytes);
  doc["layers"] = Json::array({Json{{"base", "default"}, {"channels", "all"}, {"slot", "A"}}});
  return doc.dump();
}

// A host sends every parameter's value when playback starts, most often the defaults. A
// parameter at its default leaves the sound as the preset makes it: a chord played with any or
// all of the defaults sent first is the very chord played with none, at a soft and a loud
// velocity, and velocity still shapes it. The start-up sound is the string section, which
// follows controller 1 when it is sent: moved to 0 it plays far softer, so the defaults are
// tried where they matter.
TEST_F(Process, ParametersAtTheirDefaultsLeaveTheSoundAlone) {
  constexpr int kBlocks = 40;
  const auto chord = [](float velocity, std::vector<std::pair<vst::ParamID, double>> points) -> Script {
    return [=](int b, FakeEvents& e, FakeChanges& ch) {
      if (b != 0) return;
      for (const auto& [id, value] : points) ch.point(id, 0, value);
      for (int16_t key : {60, 64, 67, 72}) e.note_on(0, 0, key, velocity);
    };
  };
  Instance probe(bundle);
  ASSERT_TRUE(probe.ready());
  const ParamPoints defaults = parameter_defaults(probe);

  std::vector<double> levels;
  for (const float velocity : {30.0f / 127.0f, 1.0f}) {
    Instance plain(bundle);
    ASSERT_TRUE(plain.start());
    const Take reference = play(*plain.processor, kBlocks, chord(velocity, {}));
    ASSERT_GT(peak(reference.left), 1e-4) << velocity;
    levels.push_back(rms_db(reference.left));

    std::vector<std::vector<std::pair<vst::ParamID, double>>> sets;
    for (const auto& d : defaults) sets.push_back({d});
    sets.push_back(defaults);
    for (const auto& set : sets) {
      Instance plugin(bundle);
      ASSERT_TRUE(plugin.start());
      const Take take = play(*plugin.processor, kBlocks, chord(velocity, set));
      const std::string what = set.size() == 1 ? "parameter " + std::to_string(set[0].first) : "all";
      EXPECT_EQ(take.left, reference.left) << what << " at velocity " << velocity;
      EXPECT_EQ(take.right, reference.right) << what << " at velocity " << velocity;
    }
  }
  EXPECT_GT(levels[1] - levels[0], 10.0) << "velocity 127 against 30, dB RMS";

  // Moved, the parameter is heard: dynamics at 0 is far softer than the chord as it was.
  Instance moved(bundle);
  ASSERT_TRUE(moved.start());
  const Take soft = play(*moved.processor, kBlocks, chord(1.0f, {{vst::ParamID{3}, 0.0}}));
  EXPECT_LT(rms_db(soft.left), levels[1] - 10.0);
}

// A host that exports right after opening a project: the project's state arrives, and the
// offline blocks that follow (with or without an offline set-up first) render the restored
// instrument, the piano, never the string section the plug-in started with. The restored
// sound is the one a plug-in plays that was given the state before it was activated, sample
// for sample.
TEST_F(Process, AnExportRightAfterARestorePlaysTheRestoredSound) {
  constexpr int kBlocks = 24;
  const Script chord = [](int b, FakeEvents& e, FakeChanges&) {
    if (b != 1) return;
    for (int16_t key : {48, 60, 64, 67}) e.note_on(100, 0, key, 0.8f);
  };
  std::string piano;
  {
    Instance probe(bundle);
    ASSERT_TRUE(probe.ready());
    piano = piano_state(probe);
  }
  const auto give = [](vst::IComponent& component, const std::string& text) {
    MemoryStream in(text);
    return component.setState(&in);
  };

  Instance before(bundle);
  ASSERT_TRUE(before.start());
  const Take strings = play(*before.processor, kBlocks, chord, 2, kFrames, vst::kOffline);
  Instance restored(bundle);
  ASSERT_EQ(give(*restored.component, piano), vst::kResultOk);
  ASSERT_TRUE(restored.start());
  // Loaded once the state handed back is the application's own text, no longer the one given.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    MemoryStream out;
    ASSERT_EQ(restored.component->getState(&out), vst::kResultOk);
    if (out.bytes != piano) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the piano state was never loaded";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const Take expected = play(*restored.processor, kBlocks, chord, 2, kFrames, vst::kOffline);
  ASSERT_GT(peak(expected.left), 1e-3);
  ASSERT_NE(expected.left, strings.left) << "the piano state plays the string section";

  for (const bool offline_setup : {true, false}) {
    Instance plugin(bundle);
    ASSERT_TRUE(plugin.start());
    ASSERT_EQ(give(*plugin.component, piano), vst::kResultOk);
    if (offline_setup) {
      vst::ProcessSetup setup{vst::kOffline, vst::kSample32, kFrames, kRate};
      ASSERT_EQ(plugin.processor->setupProcessing(setup), vst::kResultOk);
    }
    const Take take = play(*plugin.processor, kBlocks, chord, 2, kFrames, vst::kOffline);
    EXPECT_EQ(take.left, expected.left) << (offline_setup ? "offline set-up" : "offline blocks only");
    EXPECT_EQ(take.right, expected.right) << (offline_setup ? "offline set-up" : "offline blocks only");
  }
}

// The piano in a host keeps its dynamics: with every parameter at its default as a host sends
// them, a soft and a loud four-note chord lie as far apart as the application's dynamic range
// (18 dB from the softest strike to the hardest, by default) puts velocity 30 under 127:
// 18 * (1 - (30/127)^0.8) = 12.3 dB (offline blocks, so the piano's restore is waited for).
TEST_F(Process, ThePianosSoftAndLoudChordsStayApart) {
  constexpr int kBlocks = 40;
  std::string piano;
  ParamPoints defaults;
  {
    Instance probe(bundle);
    ASSERT_TRUE(probe.ready());
    piano = piano_state(probe);
    defaults = parameter_defaults(probe);
  }
  std::vector<double> levels;
  for (const float velocity : {30.0f / 127.0f, 1.0f}) {
    Instance plugin(bundle);
    ASSERT_TRUE(plugin.start());
    MemoryStream in(piano);
    ASSERT_EQ(plugin.component->setState(&in), vst::kResultOk);
    const Script chord = [&](int b, FakeEvents& e, FakeChanges& ch) {
      if (b != 0) return;
      for (const auto& [id, value] : defaults) ch.point(id, 0, value);
      for (int16_t key : {60, 64, 67, 72}) e.note_on(0, 0, key, velocity);
    };
    const Take take = play(*plugin.processor, kBlocks, chord, 2, kFrames, vst::kOffline);
    ASSERT_GT(peak(take.left), 1e-4) << velocity;
    levels.push_back(rms_db(take.left));
  }
  EXPECT_NEAR(levels[1] - levels[0], 12.3, 2.0)
      << "velocity 30: " << levels[0] << " dB RMS, velocity 127: " << levels[1] << " dB RMS";
}

// A released note on channel 10 rings on while the sustain parameter is down (the pedal is sent
// on every channel; the single default piano hears all channels alike, so this shows that the
// pedal arrives, not which channels it reached); all sound off and all notes off stop the note
// again, whatever their value, since they also lift the pedals.
TEST_F(Process, PedalParametersReachEveryChannel) {
  constexpr int kBlocks = 60;
  constexpr int kReleaseBlock = 6;
  struct Case {
    const char* what;
    double sustain;                     // the sustain parameter's point at block 0; <0: none
    int64_t stop_param;                 // a point of this parameter at block 20; <0: none
    bool rings;                         // still sounding well after the release
  };
  const Case cases[] = {
      {"released without the pedal", -1.0, -1, false},
      {"pedal down", 1.0, -1, true},
      {"pedal at 0.5 (64) is down", 0.5, -1, true},
      {"pedal at 0.1 (13) is up", 0.1, -1, false},
      {"all sound off", 1.0, 5, false},
      {"all notes off", 1.0, 6, false},
  };
  std::vector<double> tails;
  for (const Case& c : cases) {
    Instance plugin(bundle);
    ASSERT_TRUE(plugin.start());
    const Take take = play(*plugin.processor, kBlocks, [&](int b, FakeEvents& e, FakeChanges& ch) {
      if (b == 0) {
        e.note_on(0, 9, 60, 0.8f);
        if (c.sustain >= 0) ch.point(vst::ParamID{0}, 0, c.sustain);
      }
      if (b == kReleaseBlock) e.note_off(0, 9, 60);
      if (b == 20 && c.stop_param >= 0) ch.point(static_cast<vst::ParamID>(c.stop_param), 0, 0.0);
    });
    EXPECT_GT(energy(take.left, 0, kReleaseBlock * kFrames), 0.0) << c.what;
    tails.push_back(energy(take.left, 40 * kFrames, kBlocks * kFrames) + 1e-30);
    if (c.sustain >= 0) {
      EXPECT_EQ(plugin.controller->getParamNormalized(0), c.sustain) << c.what;
    }
  }
  const double ringing = tails[1];
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].rings) {
      EXPECT_GT(tails[i], ringing / 4) << cases[i].what;
    } else {
      EXPECT_LT(tails[i], ringing / 100) << cases[i].what;
    }
  }
}

// The host's audio thread goes on calling process while its other thread changes the sound under
// it: a new rate and back (each a new application and player), a restored state whose dynamic
// range rebuilds the slots, a terminate and a fresh activation. Every change swaps the audio side
// before the player it rendered is dropped, so process never renders a player that is gone (the
// sanitizer build sees any such use); afterwards the plug-in plays as before.
TEST_F(Process, TheAudioThreadPlaysOnWhileTheSoundIsRebuilt) {
  Instance plugin(bundle);
  ASSERT_TRUE(plugin.start(48000.0, 512));
  MemoryStream saved;
  ASSERT_EQ(plugin.component->getState(&saved), vst::kResultOk);
  Json doc = Json::parse(saved.bytes);
  doc["dynamics"] = 30.0;

  std::atomic<bool> stop{false};
  std::atomic<int> blocks{0};
  std::thread audio([&] {
    Block block(2, 512);
    for (int b = 0; !stop.load(); ++b) {
      FakeEvents events;
      FakeChanges changes;
      if (b % 8 == 0) events.note_on(b % 512, static_cast<int16_t>(b % 16), static_cast<int16_t>(36 + b % 48), 0.8f);
      if (b % 8 == 4) events.note_off(0, static_cast<int16_t>((b - 4) % 16), static_cast<int16_t>(36 + (b - 4) % 48));
      if (b % 32 == 0) changes.point(vst::ParamID{0}, 0, b % 64 == 0 ? 1.0 : 0.0);
      block.run(*plugin.processor, &events, &changes);
      blocks.fetch_add(1);
    }
  });
  // Lets the audio thread run some blocks on whatever it plays now.
  const auto some_blocks = [&] {
    const int from = blocks.load();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (blocks.load() < from + 4 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  };

  some_blocks();
  for (const double rate : {44100.0, 48000.0}) {
    vst::ProcessSetup setup{0, vst::kSample32, 512, rate};
    EXPECT_EQ(plugin.processor->setupProcessing(setup), vst::kResultOk) << rate;
    some_blocks();
    EXPECT_GT(plugin.processor->getLatencySamples(), 0u);
  }
  MemoryStream state(doc.dump());
  EXPECT_EQ(plugin.component->setState(&state), vst::kResultOk);
  some_blocks();
  EXPECT_EQ(plugin.component->terminate(), vst::kResultOk);
  some_blocks();
  EXPECT_EQ(plugin.component->setActive(1), vst::kResultOk);
  some_blocks();
  stop.store(true);
  audio.join();

  const Take after = play(*plugin.processor, 8, [](int b, FakeEvents& e, FakeChanges&) {
    if (b == 0) e.note_on(0, 0, 60, 0.8f);
  });
  EXPECT_GT(peak(after.left), 1e-3);
}

}  // namespace
}  // namespace melvark::testing
