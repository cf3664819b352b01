// The plug-in's state as a host keeps it in a project: written to and read from the host's
// stream, refused whole when damaged, and never lost while it waits to be loaded.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "fake_host.h"
#include "melvark-core/formats/json.h"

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

// The plug-in reads at most 16 MB of state, as much as a preset file may hold. A stream this
// class hands over is a valid state followed by spaces up to `length` bytes; it counts what was
// read.
class PaddedStream final : public Counted<vst::IBStream> {
 public:
  PaddedStream(std::string text, std::size_t length) : text_(std::move(text)), length_(length) {}
  const vst::Uid& own_iid() const override { return vst::kIBStreamIid; }
  vst::tresult read(void* buffer, int32_t count, int32_t* count_read) override {
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(count, 0)), length_ - at);
    auto* out = static_cast<char*>(buffer);
    for (std::size_t i = 0; i < n; ++i, ++at) out[i] = at < text_.size() ? text_[at] : ' ';
    if (count_read) *count_read = static_cast<int32_t>(n);
    return vst::kResultOk;
  }
  vst::tresult write(void*, int32_t, int32_t*) override { return vst::kResultFalse; }
  vst::tresult seek(int64_t, int32_t, int64_t*) override { return vst::kNotImplemented; }
  vst::tresult tell(int64_t* pos) override {
    if (pos) *pos = static_cast<int64_t>(at);
    return vst::kResultOk;
  }
  std::size_t at = 0;

 private:
  std::string text_;
  std::size_t length_;
};

TEST_F(State, StateLongerThanSixteenMegabytesIsRefusedUnread) {
  constexpr std::size_t kCap = std::size_t{16} << 20;
  Instance plugin(bundle);
  ASSERT_TRUE(plugin.ready());
  const std::string before = saved(*plugin.component);
  Json doc = Json::parse(before);
  doc["volume"] = -6.0;
  const std::string given = doc.dump();
  struct Case {
    const char* what;
    std::size_t length;
    vst::tresult answer;
  };
  const Case cases[] = {
      {"exactly 16 MB", kCap, vst::kResultOk},
      {"one byte more", kCap + 1, vst::kResultFalse},
      // Read whole, a stream this long would take seconds and a gigabyte of memory.
      {"a gigabyte", std::size_t{1} << 30, vst::kResultFalse},
  };
  for (const Case& c : cases) {
    Instance fresh(bundle);
    ASSERT_TRUE(fresh.ready());
    const std::string start = saved(*fresh.component);
    PaddedStream in(given, c.length);
    EXPECT_EQ(fresh.component->setState(&in), c.answer) << c.what;
    EXPECT_LE(in.at, kCap + 1) << c.what << ": read past the cap";
    // A refused state changes nothing; a taken one is handed back as given.
    const std::string now = saved(*fresh.component);
    if (c.answer == vst::kResultOk) {
      EXPECT_EQ(Json::parse(now), doc) << c.what;
    } else {
      EXPECT_EQ(now, start) << c.what;
    }
  }
}

// A host that breaks the threading rules: terminate while other threads give a state and set up
// processing at a new rate or the same one. The restorer's start and stop are one locked state
// machine, so every round ends; the harness gives all rounds a bound and, past it, reports the
// hang and ends the program (a thread stuck in a join cannot be freed).
TEST_F(State, TerminateRacingStateAndSetUpAlwaysEnds) {
  constexpr int kRounds = 150;
  Instance plugin(bundle);
  ASSERT_TRUE(plugin.start(48000.0, 512));
  Json doc = Json::parse(saved(*plugin.component));
  doc["volume"] = -4.0;
  const std::string louder = doc.dump();
  doc["volume"] = -8.0;
  const std::string softer = doc.dump();

  std::mutex lock;
  std::condition_variable cv;
  int rounds_done = 0;
  bool finished = false;
  std::thread harness([&] {
    for (int round = 0; round < kRounds; ++round) {
      std::atomic<int> waiting{3};
      const auto together = [&] {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
      };
      std::thread giver([&] {
        together();
        MemoryStream in(round % 2 ? louder : softer);
        plugin.component->setState(&in);
      });
      std::thread setter([&] {
        together();
        vst::ProcessSetup setup{vst::kRealtime, vst::kSample32, 512, round % 3 == 0 ? 44100.0 : 48000.0};
        plugin.processor->setupProcessing(setup);
      });
      together();
      plugin.component->terminate();
      giver.join();
      setter.join();
      std::lock_guard guard(lock);
      ++rounds_done;
    }
    std::lock_guard guard(lock);
    finished = true;
    cv.notify_all();
  });
  std::unique_lock wait(lock);
  if (!cv.wait_for(wait, std::chrono::seconds(240), [&] { return finished; })) {
    ADD_FAILURE() << "hung after " << rounds_done << " of " << kRounds << " rounds";
    std::fflush(stdout);
    std::_Exit(1);
  }
  wait.unlock();
  harness.join();
  // Still whole: it builds, plays and saves.
  ASSERT_TRUE(plugin.start(48000.0, 512));
  const Json after = Json::parse(saved(*plugin.component));
  EXPECT_TRUE(after["volume"] == -4.0 || after["volume"] == -8.0 || after["volume"] == 0.0) << after["volume"];
}

}  // namespace
}  // namespace melvark::testing
