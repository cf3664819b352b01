// The plug-in's state as a host keeps it in a project: written to and read from the host's
// stream, refused whole when damaged, and never lost while it waits to be loaded.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_host.h"
#include "melvark-core/json.h"

namespace melvark::testing {
namespace {

class State : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bundle.loaded()) << bundle.error(); }

  static std::string saved(vst::IComponent& component) {
    MemoryStream out;
    EXPECT_EQ(component.getState(&out), vst::kResultOk);
    return out.bytes;
  }
  static vst::tresult give(vst::IComponent& component, std::string text) {
    MemoryStream in(std::move(text));
    return component.setState(&in);
  }

  Bundle bundle{MELVARK_VST_MODULE};
};

// Before any set-up the state is made at 48 kHz: one layer on every channel, compact JSON with
// its keys in byte order, and nothing written that equals its default.
TEST_F(State, FirstSaveIsTheStartUpSoundInCanonicalForm) {
  Instance plugin(bundle);
  ASSERT_TRUE(plugin.ready());
  const std::string text = saved(*plugin.component);
  const Json doc = Json::parse(text);
  EXPECT_EQ(doc.dump(), text);  // compact, keys sorted, shortest numbers
  EXPECT_EQ(doc["base"], "default");
  ASSERT_EQ(doc["layers"].size(), 1u);
  const Json& layer = doc["layers"][0];
  EXPECT_EQ(layer["slot"], "A");
  EXPECT_EQ(layer["channels"], "all");
  EXPECT_EQ(layer["octave"], 0);
  EXPECT_EQ(layer["params"].size(), 141u);
  EXPECT_FALSE(doc.contains("room"));   // one layer: no room to choose
  EXPECT_FALSE(doc.contains("touch"));  // the default curve
  EXPECT_TRUE(doc["volume"].is_number_float());
  EXPECT_NE(text.find("\"volume\":0.0"), std::string::npos) << "a whole value keeps its .0";
}

// A text given by the host comes back byte for byte at once, and, once the application has
// loaded it, as the application's own text: the volume past the range shows the load (it is
// kept at 18 dB), everything else is the same.
TEST_F(State, RoundTripThroughTheApplication) {
  Instance source(bundle);
  ASSERT_TRUE(source.ready());
  Json doc = Json::parse(saved(*source.component));
  doc["volume"] = 30.0;
  doc["dynamics"] = 24.0;
  doc["sliders"] = 1;
  doc["touch"] = "heavy 0.700 10 120 0.1250 0.2500 0.3750 0.5000 0.6250 0.7500 0.8750 1.0000";
  doc["layers"][0]["channels"] = Json::array({1, 3});
  doc["layers"][0]["octave"] = -1;
  const std::string given = doc.dump();

  Instance plugin(bundle);
  ASSERT_TRUE(plugin.ready());
  ASSERT_EQ(give(*plugin.component, given), vst::kResultOk);
  EXPECT_EQ(saved(*plugin.component), given) << "kept while waiting for the application";
  ASSERT_TRUE(plugin.start(48000.0));

  std::string back;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    back = saved(*plugin.component);
    if (back != given) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(back, given) << "the text was never loaded";
  Json loaded = Json::parse(back);
  EXPECT_EQ(loaded["volume"], 18.0);
  loaded["volume"] = 30.0;
  Json expected = doc;
  // The curve is written back in its own one-line form.
  expected["touch"] = loaded["touch"];
  EXPECT_NE(loaded["touch"].get<std::string>().find("heavy"), std::string::npos);
  EXPECT_EQ(loaded, expected);
}

// Damaged or foreign state is refused whole and changes nothing: the next save is the sound
// that was there.
TEST_F(State, DamagedStateIsRefusedAndChangesNothing) {
  Instance plugin(bundle);
  ASSERT_TRUE(plugin.ready());
  const std::string before = saved(*plugin.component);
  std::string no_layers = before;
  {
    Json doc = Json::parse(before);
    doc["layers"] = Json::array();
    no_layers = doc.dump();
  }
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"not UTF-8", "{\"base\":\"default\",\"layers\":[\"\xff\xfe\"]}"},
      {"not JSON", "VstW\x00\x00\x00\x08"},
      {"cut short", before.substr(0, before.size() / 2)},
      {"no layers", no_layers},
      {"a JSON number", "42"},
      {"a single sound, not layers", R"({"base":"default","params":{"tone":0.4}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(give(*plugin.component, c.bytes), vst::kResultFalse) << c.what;
    EXPECT_EQ(saved(*plugin.component), before) << c.what;
  }
  EXPECT_EQ(plugin.component->setState(nullptr), vst::kResultFalse);
  EXPECT_EQ(plugin.component->getState(nullptr), vst::kInvalidArgument);
}

// Streams that move a few bytes at a time are followed to the end; a stream that fails, or one
// that claims more than it was asked for, ends the call with kResultFalse.
TEST_F(State, HostStreamsThatMoveLittleOrFail) {
  Instance plugin(bundle);
  ASSERT_TRUE(plugin.ready());
  const std::string whole = saved(*plugin.component);

  MemoryStream dribble;
  dribble.piece = 7;
  ASSERT_EQ(plugin.component->getState(&dribble), vst::kResultOk);
  EXPECT_EQ(dribble.bytes, whole);

  MemoryStream slow_in(whole);
  slow_in.piece = 5;
  EXPECT_EQ(plugin.component->setState(&slow_in), vst::kResultOk);

  MemoryStream refusing;
  refusing.fail_writes = true;
  EXPECT_EQ(plugin.component->getState(&refusing), vst::kResultFalse);

  MemoryStream liar(whole);
  liar.overread = true;
  EXPECT_EQ(plugin.component->setState(&liar), vst::kResultFalse);
}

// A new sample rate rebuilds the application and keeps the sound the host gave.
TEST_F(State, ANewRateKeepsTheGivenSound) {
  Instance plugin(bundle);
  ASSERT_TRUE(plugin.ready());
  ASSERT_TRUE(plugin.start(44100.0));
  Json doc = Json::parse(saved(*plugin.component));
  doc["dynamics"] = 30.0;
  doc["layers"][0]["level"] = -3.5;
  const std::string given = doc.dump();
  ASSERT_EQ(give(*plugin.component, given), vst::kResultOk);
  for (double rate : {48000.0, 96000.0, 44100.0}) {
    vst::ProcessSetup setup{0, vst::kSample32, 512, rate};
    ASSERT_EQ(plugin.processor->setupProcessing(setup), vst::kResultOk) << rate;
    EXPECT_EQ(Json::parse(saved(*plugin.component)), doc) << rate;
  }
}

// A host that closes the plug-in while a given state may still be waiting or loading in the
// background: terminate stops the restorer and frees everything once (the sanitizer builds check
// this). A new activation plays the given state when its load had not finished (it was still
// pending, so it is kept), else the start-up sound; never anything else.
TEST_F(State, TerminateDuringARestore) {
  Instance plugin(bundle);
  ASSERT_TRUE(plugin.ready());
  ASSERT_TRUE(plugin.start(48000.0));
  const std::string first = saved(*plugin.component);
  Json doc = Json::parse(first);
  doc["dynamics"] = 40.0;  // a new dynamic range rebuilds the slot
  const std::string given = doc.dump();
  ASSERT_EQ(give(*plugin.component, given), vst::kResultOk);
  EXPECT_EQ(plugin.component->terminate(), vst::kResultOk);
  ASSERT_EQ(plugin.component->initialize(nullptr), vst::kResultOk);
  ASSERT_TRUE(plugin.start(48000.0));
  const std::string after = saved(*plugin.component);
  EXPECT_TRUE(after == given || after == first) << after;
}

}  // namespace
}  // namespace melvark::testing
