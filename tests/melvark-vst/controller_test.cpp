// What a host reads before it plays: buses, arrangements, parameters, their texts and the MIDI
// controller mapping, and the processing set-up's checks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "fake_host.h"

namespace melvark::testing {
namespace {

// Googletest builds a new fixture for each test, so parameter values and handlers set in one test
// do not carry over through these members. plugin is built from bundle and must stay declared
// after it: members are destroyed in reverse order, so the instance goes before the bundle it came
// from.
class Plugin : public ::testing::Test {
 protected:
  // The checks sit here and not in a constructor because a fatal failure in SetUp keeps the test
  // body from running, and the bodies dereference the plugin's interface pointers without checking
  // them.
  void SetUp() override { ASSERT_TRUE(bundle.loaded()) << bundle.error(); ASSERT_TRUE(plugin.ready()); }

  Bundle bundle{MELVARK_VST_MODULE};
  Instance plugin{bundle};
};

TEST_F(Plugin, OneEventInputAndOneStereoOutput) {
  vst::IComponent& c = *plugin.component;
  struct Case {
    vst::MediaType type;
    vst::BusDirection dir;
    int32_t count;
    int32_t channels;
    const char* name;
  };
  // A null name marks a direction that has no bus, where even index 0 must be refused. The event
  // input's 16 channels are the MIDI channels.
  const Case cases[] = {
      {vst::kAudio, vst::kOutput, 1, 2, "Output"},
      {vst::kEvent, vst::kInput, 1, 16, "MIDI in"},
      {vst::kAudio, vst::kInput, 0, 0, nullptr},
      {vst::kEvent, vst::kOutput, 0, 0, nullptr},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(c.getBusCount(k.type, k.dir), k.count);
    vst::BusInfo bus{};
    if (!k.name) {
      EXPECT_EQ(c.getBusInfo(k.type, k.dir, 0, bus), vst::kInvalidArgument);
      continue;
    }
    ASSERT_EQ(c.getBusInfo(k.type, k.dir, 0, bus), vst::kResultOk);
    EXPECT_EQ(bus.mediaType, k.type);
    EXPECT_EQ(bus.direction, k.dir);
    EXPECT_EQ(bus.channelCount, k.channels);
    EXPECT_EQ(utf8(bus.name), k.name);
    EXPECT_EQ(bus.busType, vst::kMain);
    EXPECT_EQ(bus.flags, vst::kDefaultActive);
    // There is one bus in this direction, so index 1 is the first one out of range.
    EXPECT_EQ(c.getBusInfo(k.type, k.dir, 1, bus), vst::kInvalidArgument);
  }
}

TEST_F(Plugin, PlaysStereoOnly) {
  vst::IAudioProcessor& p = *plugin.processor;
  // An arrangement is a bit mask of speakers, so 1 stands for a single speaker.
  vst::SpeakerArrangement stereo = vst::kStereo, mono = 1;
  EXPECT_EQ(p.setBusArrangements(nullptr, 0, &stereo, 1), vst::kResultTrue);
  EXPECT_EQ(p.setBusArrangements(nullptr, 0, &mono, 1), vst::kResultFalse);
  EXPECT_EQ(p.setBusArrangements(&stereo, 1, &stereo, 1), vst::kResultFalse);
  vst::SpeakerArrangement two[] = {vst::kStereo, vst::kStereo};
  EXPECT_EQ(p.setBusArrangements(nullptr, 0, two, 2), vst::kResultFalse);
  // Starts at 0 so that the stereo value must come from the call. It is read after the refused
  // proposals, which must not have changed the arrangement.
  vst::SpeakerArrangement got = 0;
  EXPECT_EQ(p.getBusArrangement(vst::kOutput, 0, got), vst::kResultOk);
  EXPECT_EQ(got, vst::kStereo);
  EXPECT_EQ(p.getBusArrangement(vst::kInput, 0, got), vst::kInvalidArgument);
  EXPECT_EQ(p.getBusArrangement(vst::kOutput, 1, got), vst::kInvalidArgument);
  EXPECT_EQ(p.canProcessSampleSize(vst::kSample32), vst::kResultTrue);
  EXPECT_EQ(p.canProcessSampleSize(vst::kSample64), vst::kResultFalse);
  EXPECT_EQ(p.getTailSamples(), vst::kInfiniteTail);
  vst::TUID cid{};
  // Without a separate controller class to name, the host has to ask the component itself for the
  // controller interface.
  EXPECT_EQ(plugin.component->getControllerClassId(cid), vst::kNotImplemented);
}

TEST_F(Plugin, ParameterTable) {
  vst::IEditController& c = *plugin.controller;
  ASSERT_EQ(c.getParameterCount(), 8);
  struct Row {
    const char* title;
    int32_t steps;
    int32_t flags;
  };
  // The row number is also the parameter id, which the other tests use as plain numbers. Steps of
  // 0 mean a continuous value and 1 an on/off switch. The flags are compared whole, so an extra
  // flag on a hidden parameter fails too.
  const Row rows[] = {
      {"Sustain pedal", 0, vst::kCanAutomate},   {"Sostenuto pedal", 0, vst::kCanAutomate},
      {"Soft pedal", 0, vst::kCanAutomate},      {"Dynamics (CC1)", 0, vst::kCanAutomate},
      {"Expression (CC11)", 0, vst::kCanAutomate}, {"All sound off", 1, vst::kIsHidden},
      {"All notes off", 1, vst::kIsHidden},      {"Piano edited", 1, vst::kIsHidden},
  };
  for (int32_t i = 0; i < 8; ++i) {
    vst::ParameterInfo info;
    // Filling the struct with junk exposes any checked field that the plugin forgets to write; a
    // zeroed struct would hide a missing unit terminator or unitId.
    std::memset(&info, 0x55, sizeof info);
    ASSERT_EQ(c.getParameterInfo(i, info), vst::kResultOk);
    EXPECT_EQ(info.id, static_cast<vst::ParamID>(i));
    EXPECT_EQ(utf8(info.title), rows[i].title);
    EXPECT_EQ(utf8(info.shortTitle), rows[i].title);
    EXPECT_EQ(info.units[0], u'\0');
    EXPECT_EQ(info.stepCount, rows[i].steps);
    // Dynamics and expression start full: a host that sends the defaults must not silence the
    // strings (that the defaults leave the sound alone is played in the process tests).
    EXPECT_EQ(info.defaultNormalizedValue, i == 3 || i == 4 ? 1.0 : 0.0) << i;
    if (i <= 4) {
      EXPECT_EQ(c.getParamNormalized(static_cast<vst::ParamID>(i)), info.defaultNormalizedValue) << i;
    }
    EXPECT_EQ(info.unitId, 0);
    EXPECT_EQ(info.flags, rows[i].flags);
  }
  vst::ParameterInfo info{};
  EXPECT_EQ(c.getParameterInfo(8, info), vst::kInvalidArgument);
  EXPECT_EQ(c.getParameterInfo(-1, info), vst::kInvalidArgument);
}

TEST_F(Plugin, ValueTextsAreMidiSteps) {
  vst::IEditController& c = *plugin.controller;
  struct Shown {
    vst::ParamID id;
    double value;
    const char* text;  // null: refused
  };
  // The text is the value times 127, rounded to a whole step and held within 0 to 127: 2.0 shows
  // as 127 and -1.0 as 0. Not-a-number shows as 0. The switches, 5 and 7 here, and the unknown id
  // 8 have no text.
  const Shown shown[] = {
      {3, 0.5, "64"},  // 63.5 goes to the even neighbour
      {0, 1.0, "127"}, {0, 0.0, "0"}, {4, 2.0, "127"}, {1, -1.0, "0"}, {2, 1.0 / 127, "1"},
      {0, std::numeric_limits<double>::quiet_NaN(), "0"},
      {5, 0.5, nullptr}, {7, 0.5, nullptr}, {8, 0.5, nullptr},
  };
  for (const Shown& s : shown) {
    vst::String128 text{};
    const vst::tresult answer = c.getParamStringByValue(s.id, s.value, text);
    if (!s.text) {
      EXPECT_EQ(answer, vst::kInvalidArgument) << s.id;
      continue;
    }
    ASSERT_EQ(answer, vst::kResultOk) << s.id;
    EXPECT_EQ(utf8(text), s.text) << s.id << " " << s.value;
  }
  EXPECT_EQ(c.getParamStringByValue(0, 0.5, nullptr), vst::kInvalidArgument);

  struct Read {
    vst::ParamID id;
    std::u16string text;
    double value;  // negative: refused
  };
  // Reading does not round to whole steps: 63.5 / 127 gives exactly 0.5. Results are held within 0
  // to 1, so 254 gives 1 and -3 gives 0. Blanks around the number are skipped, but the rest must
  // be one finite number, which rules out "12 3" and "nan".
  const Read reads[] = {
      {3, u" 127 ", 1.0}, {0, u"\t63.5\n", 0.5}, {4, u"0", 0.0}, {1, u"254", 1.0}, {2, u"-3", 0.0},
      {0, u"+127", 1.0}, {0, u"1e2", 100.0 / 127},
      {3, u"loud", -1}, {3, u"", -1}, {3, u"  ", -1}, {3, u"12 3", -1}, {3, u"nan", -1},
      {5, u"1", -1}, {7, u"1", -1},
  };
  for (const Read& r : reads) {
    // The call takes a pointer to writable characters, so it gets a copy of the constant case
    // text.
    std::u16string text = r.text;
    // A value no successful read can give, which shows that a refused text leaves the output
    // alone.
    double value = -7.0;
    const vst::tresult answer = c.getParamValueByString(r.id, text.data(), value);
    if (r.value < 0) {
      EXPECT_EQ(answer, vst::kInvalidArgument) << r.id;
      EXPECT_EQ(value, -7.0);
      continue;
    }
    ASSERT_EQ(answer, vst::kResultOk) << r.id;
    EXPECT_DOUBLE_EQ(value, r.value) << r.id;
  }
}

TEST_F(Plugin, NormalizedValuesKeptPerParameter) {
  vst::IEditController& c = *plugin.controller;
  struct Case {
    vst::ParamID id;
    double set;
    vst::tresult answer;
    double read;
  };
  const Case cases[] = {
      {0, 0.25, vst::kResultOk, 0.25}, {4, 1.5, vst::kResultOk, 1.5},  // pedals are kept unclamped
      {5, 1.0, vst::kResultOk, 0.0},   {6, 1.0, vst::kResultOk, 0.0},  // buttons keep nothing
      {7, 2.0, vst::kResultOk, 1.0},   {7, -1.0, vst::kResultOk, 0.0},  // "Piano edited" is clamped
      {8, 1.0, vst::kInvalidArgument, 0.0},
  };
  // The cases share one controller and run in order: parameter 7 is first pushed to 1 and then
  // back to 0, so the second read proves that the value really changed.
  for (const Case& k : cases) {
    EXPECT_EQ(c.setParamNormalized(k.id, k.set), k.answer) << k.id;
    EXPECT_EQ(c.getParamNormalized(k.id), k.read) << k.id;
  }
  // Plain and normalized values are the same number here; the 0 to 127 scale appears only in the
  // texts.
  EXPECT_EQ(c.normalizedParamToPlain(3, 0.3), 0.3);
  EXPECT_EQ(c.plainParamToNormalized(3, 0.7), 0.7);
  // The editor view: only for the name "editor" (view_test.cpp tests the view itself).
  EXPECT_EQ(c.createView("Editor"), nullptr);
  vst::IPlugView* view = c.createView("editor");
  ASSERT_NE(view, nullptr);
  // A count of 0 after one release means that the caller held the sole reference and the plugin
  // kept none.
  EXPECT_EQ(view->release(), 0u);
}

TEST_F(Plugin, MidiControllersMapToTheirParameters) {
  vst::IMidiMapping& m = *plugin.mapping;
  struct Case {
    int32_t bus;
    int16_t channel;
    int16_t controller;
    int64_t id;  // -1: not mapped
  };
  // The channel makes no difference: controller 64 gives parameter 0 on channel 0 and on channel
  // 15. The bus does matter, since the same controller on bus 1 is not mapped.
  const Case cases[] = {
      {0, 0, 64, 0}, {0, 15, 64, 0}, {0, 3, 66, 1}, {0, 0, 67, 2}, {0, 0, 1, 3}, {0, 9, 11, 4},
      {0, 0, 120, 5}, {0, 0, 123, 6}, {0, 0, 7, -1}, {0, 0, -1, -1}, {1, 0, 64, -1},
  };
  for (const Case& k : cases) {
    // 99 is no parameter's id, so finding it unchanged shows that an unmapped controller leaves
    // the output alone.
    vst::ParamID id = 99;
    const vst::tresult answer = m.getMidiControllerAssignment(k.bus, k.channel, k.controller, id);
    if (k.id < 0) {
      EXPECT_EQ(answer, vst::kResultFalse) << k.controller;
      EXPECT_EQ(id, 99u);
    } else {
      EXPECT_EQ(answer, vst::kResultOk) << k.controller;
      EXPECT_EQ(id, static_cast<vst::ParamID>(k.id)) << k.controller;
    }
  }
}

// Rates outside 8 kHz to 768 kHz are refused and leave nothing built; the edges are played.
TEST_F(Plugin, SetupProcessingTakesRatesFrom8kTo768k) {
  vst::IAudioProcessor& p = *plugin.processor;
  // Not-a-number compares false with both limits, so a check written as "below the minimum or
  // above the maximum" would let it through; the rate has to be shown to lie inside the range.
  const double refused[] = {7999.0, 768000.5, 1e9, -48000.0, 0.0, std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity()};
  for (double rate : refused) {
    vst::ProcessSetup setup{0, vst::kSample32, 512, rate};
    EXPECT_EQ(p.setupProcessing(setup), vst::kResultFalse) << rate;
  }
  EXPECT_EQ(p.getLatencySamples(), 0u);  // nothing was built

  struct Accepted {
    double rate;
    uint32_t lead;  // the player's 10 ms delay at that rate
  };
  // The same processor is set up three times, so the latency must follow the newest rate. The
  // delay comes out in whole samples: 44100.4 * 0.01 = 441.004 gives 441.
  for (const Accepted& a : {Accepted{8000.0, 80}, Accepted{768000.0, 7680}, Accepted{44100.4, 441}}) {
    vst::ProcessSetup setup{0, vst::kSample32, 512, a.rate};
    ASSERT_EQ(p.setupProcessing(setup), vst::kResultOk) << a.rate;
    // The latency is the delay plus the limiter's look-ahead.
    EXPECT_GE(p.getLatencySamples(), a.lead) << a.rate;
    // The look-ahead's length is not fixed here, only bounded to less than 100 ms: at 8000 Hz the
    // latency must lie from 80 up to, but not including, 880 samples.
    EXPECT_LT(p.getLatencySamples(), a.lead + a.rate / 10) << a.rate;
  }
}

TEST_F(Plugin, HostObjectsAreHeldAndLetGo) {
  FakeHostApp host(u"Test host");
  EXPECT_EQ(plugin.component->initialize(&host), vst::kResultOk);
  EXPECT_EQ(host.refs, 1);  // asked for its name and released
  EXPECT_EQ(plugin.component->initialize(nullptr), vst::kResultOk);

  // The answers do not matter to this test; the handlers exist for their reference counts.
  struct Handler final : Counted<vst::IComponentHandler> {
    const vst::Uid& own_iid() const override { return vst::kIComponentHandlerIid; }
    vst::tresult beginEdit(vst::ParamID) override { return vst::kResultOk; }
    vst::tresult performEdit(vst::ParamID, vst::ParamValue) override { return vst::kResultOk; }
    vst::tresult endEdit(vst::ParamID) override { return vst::kResultOk; }
    vst::tresult restartComponent(int32_t) override { return vst::kResultOk; }
  } first, second;
  EXPECT_EQ(plugin.controller->setComponentHandler(&first), vst::kResultOk);
  // One reference is the test's own and the other is the controller's.
  EXPECT_EQ(first.refs, 2);
  // Replacing a handler must release the old one as well as hold the new one; otherwise first
  // would stay at 2.
  EXPECT_EQ(plugin.controller->setComponentHandler(&second), vst::kResultOk);
  EXPECT_EQ(first.refs, 1);
  EXPECT_EQ(second.refs, 2);
  // Both handlers are locals of this test, while the plugin belongs to the fixture and outlives
  // them. terminate() has to drop the last one, or the controller would keep a pointer to a
  // destroyed object.
  EXPECT_EQ(plugin.controller->terminate(), vst::kResultOk);
  EXPECT_EQ(second.refs, 1);
}

}  // namespace
}  // namespace melvark::testing
