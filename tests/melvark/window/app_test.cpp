// Start-up, player restart, the status line and the change tests of the window application.
#include "melvark/window/app.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "melvark-core/stream/sound_thread.h"
#include "melvark/live/diagnostics.h"
#include "melvark/live/keys.h"
#include "melvark/live/recorder.h"
#include "melvark/window/settings.h"
#include "melvark/presets.h"
#include "melvark/window/app_fakes.h"


namespace melvark {
namespace {

using testing::AppRig;
using testing::nudged;

// The set moved by `delta` on "hardness" (0..1), toward the inside of its range.
std::string text_of(const std::filesystem::path& path) {
  // The file is compared as one string, so spaces, line breaks and a missing final newline all
  // count in the checks below.
  auto bytes = melvark::testing::read_file(path.string());
  return std::string(bytes.begin(), bytes.end());
}

// ---- start-up ---------------------------------------------------------------------------------

TEST(AppStart, FirstRunTakesTheStartValuesAndWritesTheSlidersLevel) {
  // The rig has no settings file yet, so every value here is a start value and not a stored one.
  AppRig rig;
  auto app = rig.start(rig.args());
  ASSERT_TRUE(app) << app.error();
  App& a = **app;
  EXPECT_EQ(a.preset_name, "String Section");
  EXPECT_EQ(a.sliders, 2);
  EXPECT_EQ(a.output, OutputMode::Silent);
  EXPECT_DOUBLE_EQ(a.delay, 0.02);
  EXPECT_DOUBLE_EQ(a.dynamics, 18);
  EXPECT_DOUBLE_EQ(a.engine_spec.dynamics, 18);
  // Compared to the byte: a first run stores the sliders level and the version, while the delay,
  // the dynamics and the preset stay out of the file.
  EXPECT_EQ(text_of(rig.settings()), "{\n  \"sliders\": \"2\",\n  \"version\": 1\n}");
  const auto& list = built_ins();
  ASSERT_TRUE(a.listed);
  // The listed id is "set:" followed by an index into built_ins(), so dropping four characters
  // leaves the number. With another prefix std::stoul could throw here, before the next line
  // compares the prefix.
  const std::size_t index = std::stoul(a.listed->first.substr(4));
  EXPECT_EQ(a.listed->first.substr(0, 4), "set:");
  EXPECT_EQ(list[index].name, "String Section");
  EXPECT_EQ(a.listed->second, "String Section");
  // All four slots are filled with the start sound although just the first is on, so a slot
  // switched on later already has a preset to play.
  for (const Slot& slot : a.slots) {
    EXPECT_EQ(slot.preset_name, "String Section");
    EXPECT_EQ(slot.params, a.params);
  }
  EXPECT_EQ(a.slot_on, (std::array<bool, 4>{true, false, false, false}));
  EXPECT_FALSE(a.changed());
  EXPECT_EQ(a.status, "");
  // The first engine comes from start-up itself; no slot build is pending yet.
  EXPECT_TRUE(rig.builder->builds.empty());
}

// Counts the note-ons it is given and keeps the last key; silent otherwise.
class KeyCounter final : public Engine {
 public:
  // The counter is shared because the engine itself is moved away in a Built; the test keeps its
  // own handle to read what the engine was given.
  explicit KeyCounter(std::shared_ptr<std::atomic<int>> keys) : keys_(std::move(keys)) {}
  void event(uint32_t, uint64_t packed) override {
    const PackedEvent e = decode(packed);
    // Shifts the earlier keys up three decimal digits and adds the new one, so the number holds
    // the order too: 60 then 64 gives 60 * 1000 + 64 = 60064, the reverse 64060. Three note-ons
    // fit in an int; a fourth overflows it for nearly every first key. Load and store are two
    // steps, so one thread at a time may call this.
    if (e.starts_note()) keys_->store(keys_->load() * 1000 + e.key());
  }
  void process(std::span<float> left, std::span<float> right) override {
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
  }
  bool idle() const override { return true; }
  uint32_t active_voices() const override { return 0; }

 private:
  std::shared_ptr<std::atomic<int>> keys_;
};

// The window plays before its start-up sound is built: keys played and let go meanwhile sound,
// in their order, once the engine is in; the start-up sound is the one build that runs. With the
// builds held for the main screen, nothing is built before it shows, and keys played before it
// are kept all the same.
TEST(AppStart, KeysPlayedBeforeTheSoundIsBuiltSoundWhenItIsIn) {
  // Both ways end in the same checks; they differ in when the build is asked for: inside
  // App::create, or at screen_shown().
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "builds held for the main screen" : "built at once");
    AppRig rig;
    AppSeams seams = rig.seams();
    seams.sound_behind = true;
    seams.builds_after_screen = held;
    auto app = App::create(rig.args(), std::move(seams));
    ASSERT_TRUE(app) << app.error();
    App& a = **app;
    // Held builds must wait for screen_shown() alone: neither create() nor a tick may ask for one.
    if (held) {
      EXPECT_TRUE(rig.builder->builds.empty());
      a.tick();
      EXPECT_TRUE(rig.builder->builds.empty());
    } else {
      ASSERT_EQ(rig.builder->places(), std::vector<std::size_t>{0});
    }
    EXPECT_FALSE(a.sound_ready());
    a.tick();
    EXPECT_FALSE(a.sound_ready());

    // The presses lie 60 ms apart, well over the 20 ms start delay, so the two notes get clearly
    // different times and their order can be told from the count. Pressing 64 also lets 60 go, as
    // there is one screen key at a time.
    for (const uint8_t key : {60, 64}) {
      a.hold_key_at(true, key, 100);
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    a.hold_key_at(false, 64, 100);
    // Past the delay, so the renderer has taken the keys before the engine exists.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // Called twice on purpose: with held builds the first call asks for the build and the second
    // must not ask again; without them neither call may add one.
    a.screen_shown();
    a.screen_shown();
    // Has to be an ASSERT, since builds[0] is indexed from here on.
    ASSERT_EQ(rig.builder->places(), std::vector<std::size_t>{0});
    EXPECT_EQ(rig.builder->builds[0].order.params, a.params);
    // A build that is asked for but unanswered does not count as a sound that is ready.
    EXPECT_FALSE(a.sound_ready());
    auto keys = std::make_shared<std::atomic<int>>(0);
    // Answers the build by hand, with the counter in place of a real engine. The App takes the
    // answer up in the tick that follows.
    rig.builder->builds[0].reply->send(Built{std::make_unique<KeyCounter>(keys), 0});
    rig.builder->builds[0].reply.reset();
    a.tick();
    EXPECT_TRUE(a.sound_ready());
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The player renders on its own time, so the count is polled. After the first key it stands at
    // 60, still below 60064, so the loop waits for both; after 5 s it gives up and the check below
    // fails in place of a hang.
    while (keys->load() < 60064 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(keys->load(), 60064);
    // Taking the engine in must not start a further build for the same sound.
    EXPECT_EQ(rig.builder->builds.size(), 1u);
  }
}

// The three settings treat bad values differently. A sliders level out of range is replaced, not
// clamped: 0 and 4 both give 3. Dynamics are clamped when finite: -5 gives 0, 100 gives 60, and 3
// is raised to 6; "inf" and words give 18. A delay out of range goes back to 0.02, so 3 does not
// become the longest delay allowed.
TEST(AppStart, StoredSettingsAreReadWithTheirFallbacks) {
  struct Case {
    const char* key;
    const char* stored;
    uint8_t sliders;
    double dynamics;
    double delay;
  };
  // The settings file exists in every case, so a sliders level that cannot be used gives 3.
  const Case cases[] = {
      {"sliders", "+2", 2, 18, 0.02},   {"sliders", "-2", 3, 18, 0.02},
      {"sliders", "0", 3, 18, 0.02},    {"sliders", "4", 3, 18, 0.02},
      {"sliders", "two", 3, 18, 0.02},  {"sliders", "7", 3, 18, 0.02},
      {"dynamics", "-5", 3, 0, 0.02},   {"dynamics", "3", 3, 6, 0.02},
      {"dynamics", "100", 3, 60, 0.02}, {"dynamics", "inf", 3, 18, 0.02},
      {"dynamics", "loud", 3, 18, 0.02}, {"dynamics", "24", 3, 24, 0.02},
      {"delay", "1.5", 3, 18, 1.5},     {"delay", "3", 3, 18, 0.02},
      {"delay", "0.005", 3, 18, 0.02},  {"delay", "-1", 3, 18, 0.02},
  };
  for (const Case& c : cases) {
    AppRig rig;
    // Writing one key creates the file, which makes this a later run and not a first one; the
    // other settings are absent and take their defaults.
    ASSERT_TRUE(live::write_setting(rig.settings(), c.key, c.stored));
    auto app = rig.start(rig.args());
    ASSERT_TRUE(app) << app.error();
    EXPECT_EQ((*app)->sliders, c.sliders) << c.key << "=" << c.stored;
    EXPECT_DOUBLE_EQ((*app)->dynamics, c.dynamics) << c.key << "=" << c.stored;
    EXPECT_DOUBLE_EQ((*app)->delay, c.delay) << c.key << "=" << c.stored;
    // A present "sliders" key is never rewritten, even when it could not be used.
    if (std::string(c.key) == "sliders") {
      EXPECT_EQ(live::setting(rig.settings(), "sliders"), c.stored);
    }
  }
}

TEST(AppStart, ADamagedSettingsFileIsKeptAsideAndSaidOnce) {
  AppRig rig;
  std::filesystem::create_directories(rig.settings().parent_path());
  // The five bytes "not {" are no JSON, so the file cannot be read as settings.
  testing::write_file(rig.settings(), std::vector<uint8_t>{'n', 'o', 't', ' ', '{'});
  auto app = rig.start(rig.args());
  ASSERT_TRUE(app) << app.error();
  // The += on a path appends to the file name without a separator, giving the settings name with
  // ".damaged" at its end, in the same folder.
  auto aside = rig.settings();
  aside += ".damaged";
  EXPECT_EQ(text_of(aside), "not {");
  EXPECT_EQ((*app)->status, "The settings file " + rig.settings().string() +
                                " was damaged; it is kept as " + aside.string() +
                                " and Corvane starts on its defaults.");
  // The new file starts anew; the next start finds nothing to say.
  EXPECT_EQ(text_of(rig.settings()), "{\n  \"sliders\": \"2\",\n  \"version\": 1\n}");
  // This resets the unique_ptr inside the result, so the first App is gone before the second one
  // reads the same settings file.
  app->reset();
  auto again = rig.start(rig.args());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)->status, "");
  // The second start found a good file, so the copy set aside by the first must still hold the
  // damaged text.
  EXPECT_EQ(text_of(aside), "not {");
}

TEST(AppStart, ASettingsFileThatIsNoRegularFileIsSaidOnTheStatusLine) {
  for (const char* kind : {"folder", "fifo"}) {
    AppRig rig;
    std::filesystem::create_directories(rig.settings().parent_path());
    if (std::string(kind) == "folder") {
      std::filesystem::create_directory(rig.settings());
    } else {
      // Opening a fifo to read normally blocks until someone opens it to write. Start-up therefore
      // has to look at the kind of file before it opens it, or this case would hang.
      ASSERT_EQ(::mkfifo(rig.settings().c_str(), 0600), 0);
    }
    auto app = rig.start(rig.args());
    ASSERT_TRUE(app) << app.error();
    EXPECT_EQ((*app)->status, "The settings file " + rig.settings().string() +
                                  " is not a regular file, so Corvane starts on its defaults and "
                                  "keeps no settings: move it away to have them kept.")
        << kind;
    // Start-up stores the sliders level on a first run; that write must not put a regular file in
    // the place of the folder or fifo.
    EXPECT_FALSE(std::filesystem::is_regular_file(rig.settings())) << kind << " was replaced";
  }
}

TEST(AppStart, TheVolumeIsKeptBetweenRuns) {
  struct Case {
    const char* stored;  // nullptr: none
    float want;
  };
  // Stored volumes are rounded to whole steps and held to at most 18: "2.6" gives 3 and "40" gives
  // 18. Words and "nan" count as nothing stored and give 0.
  const Case cases[] = {{nullptr, 0}, {"-6", -6},  {"+18", 18}, {"40", 18},
                        {"2.6", 3},   {"loud", 0}, {"nan", 0}};
  for (const Case& c : cases) {
    AppRig rig;
    if (c.stored) {
      ASSERT_TRUE(live::write_setting(rig.settings(), "volume", c.stored));
    }
    auto app = rig.start(rig.args());
    ASSERT_TRUE(app) << app.error();
    EXPECT_EQ((*app)->volume, c.want) << (c.stored ? c.stored : "none");
    // The App's value and the player's are separate, so both are checked: a volume shown but not
    // passed on would pass the line above.
    EXPECT_EQ((*app)->player->stats->volume.load(), c.want) << "the player plays at it";
  }
  // The Volume buttons store what they set.
  AppRig rig;
  // A fresh rig without a stored volume, so the buttons start from 0.
  auto app = rig.start(rig.args());
  ASSERT_TRUE(app) << app.error();
  (*app)->run_action(ActionKind::VolumeDown);
  (*app)->run_action(ActionKind::VolumeDown);
  // Two presses from 0 store "-2": one press is one step, and the value is stored without waiting
  // for the App to close.
  EXPECT_EQ(live::setting(rig.settings(), "volume"), "-2");
  (*app)->run_action(ActionKind::VolumeUp);
  (*app)->run_action(ActionKind::VolumeUp);
  // Back at 0 the key stays in the file as a plain "0", with neither a sign nor a removal.
  EXPECT_EQ(live::setting(rig.settings(), "volume"), "0");
}

TEST(AppStart, CommandLineDelayWinsOverTheStoredOneOnlyWhenNotTheDefault) {
  struct Case {
    double given;
    const char* stored;
    double want;
  };
  // 0.02 is the default, and a value within a tiny distance of it, such as 0.02 + 1e-10, counts as
  // not given, so the stored 1.0 is used. 0.01 does count as given: the stored delay is passed
  // over, and the shortest delay of the silent mode then raises it to 0.02.
  const Case cases[] = {{0.5, "1.0", 0.5}, {0.02, "1.0", 1.0}, {0.02 + 1e-10, "1.0", 1.0}, {0.01, "1.0", 0.02}};
  for (const Case& c : cases) {
    AppRig rig;
    ASSERT_TRUE(live::write_setting(rig.settings(), "delay", c.stored));
    LiveArgs args = rig.args();
    args.delay = c.given;
    auto app = rig.start(args);
    ASSERT_TRUE(app) << app.error();
    EXPECT_DOUBLE_EQ((*app)->delay, c.want) << c.given;
  }
}

TEST(AppStart, OutputModeComesFromFlagsThenTheExactStoredWord) {
  struct Case {
    bool silent, exclusive;
    const char* stored;  // nullptr: none
    OutputMode want;
  };
  // Flags win over the stored word, in both directions. The stored word must match in case as
  // well: "Exclusive" is not recognised and gives the shared mode.
  const Case cases[] = {
      {false, false, nullptr, OutputMode::Shared},
      {false, false, "exclusive", OutputMode::Exclusive},
      {false, false, "Exclusive", OutputMode::Shared},
      {false, true, "shared", OutputMode::Exclusive},
      {true, false, "exclusive", OutputMode::Silent},
  };
  for (const Case& c : cases) {
    AppRig rig;
    if (c.stored) {
      ASSERT_TRUE(live::write_setting(rig.settings(), "output", c.stored));
    }
    LiveArgs args = rig.args(OutputMode::Shared);
    args.silent = c.silent;
    args.exclusive = c.exclusive;
    auto app = rig.start(args);
    ASSERT_TRUE(app) << app.error();
    EXPECT_EQ((*app)->output, c.want) << (c.stored ? c.stored : "-");
    // The last start asked of the devices must agree with the state, so that the App does not name
    // one mode while the device was opened in another.
    EXPECT_EQ(rig.devices.starts.back().first, c.want);
  }
}

TEST(AppStart, ExclusiveFallsBackToSharedAndSaysWhy) {
  struct Case {
    bool refuse_rate;  // the device cannot tell its rate, else it refuses to start
  };
  // Exclusive mode can fail at two points, when the rate is asked for and when the output is
  // started. Both must lead to the same fallback and the same sentence.
  for (const Case c : {Case{false}, Case{true}}) {
    AppRig rig;
    (c.refuse_rate ? rig.devices.no_rate : rig.devices.refuse).insert(OutputMode::Exclusive);
    rig.devices.reason = "hw:0 is in use by another program";
    LiveArgs args = rig.args(OutputMode::Exclusive);
    // 0.015 s is allowed in exclusive mode but too short for shared mode. After the fallback the
    // delay has to be raised to 0.02, in the state and in the start given to the device.
    args.delay = 0.015;
    auto app = rig.start(args);
    ASSERT_TRUE(app) << app.error();
    App& a = **app;
    EXPECT_EQ(a.output, OutputMode::Shared);
    EXPECT_EQ(a.player->mode, OutputMode::Shared);
    EXPECT_DOUBLE_EQ(a.delay, 0.02);
    EXPECT_DOUBLE_EQ(rig.devices.starts.back().second, 0.02);
    EXPECT_EQ(a.status,
              "Exclusive mode isn't available (hw:0 is in use by another program). Corvane plays "
              "through the system's mixer.");
  }
}

TEST(AppStart, ExclusiveThatStartsNamesItsDevice) {
  AppRig rig;
  LiveArgs args = rig.args(OutputMode::Exclusive);
  // Far below what exclusive mode allows, so the delay that comes out is the floor itself.
  args.delay = 0.001;
  auto app = rig.start(args);
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ((*app)->status,
            "Output: silent output, for Corvane alone. No other program sounds on it meanwhile.");
  // The same floor as a restart: the exclusive minimum.
  EXPECT_DOUBLE_EQ(rig.devices.starts.back().second, 0.015);
  EXPECT_DOUBLE_EQ((*app)->delay, 0.015);
}

TEST(AppStart, FailuresThatStopStartUp) {
  {
    AppRig rig;
    rig.devices.refuse.insert(OutputMode::Shared);
    // Shared mode asked for directly has no other mode to fall back to, so the device's reason
    // becomes the error of the start.
    auto app = rig.start(rig.args(OutputMode::Shared));
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error(), "the device is busy");
  }
  {
    // Both modes refused: the shared mode's own text.
    AppRig rig;
    rig.devices.refuse = {OutputMode::Exclusive, OutputMode::Shared};
    // The fallback was tried and failed too; the error is the bare reason, without the sentence
    // about exclusive mode.
    auto app = rig.start(rig.args(OutputMode::Exclusive));
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error(), "the device is busy");
  }
  {
    AppRig rig;
    LiveArgs args = rig.args();
    // An unknown preset name ends the start; it is not quietly replaced by the default sound.
    args.sound.preset = "No Such Preset Anywhere";
    EXPECT_FALSE(rig.start(args));
  }
}

TEST(AppStart, PresetNamesFromBuiltInsFilesAndTheDefault) {
  AppRig rig;
  const BuiltIn& first = built_ins().front();
  const auto file = rig.dir.path() / "My.sound.json";
  // The file holds the text of a built-in, so the last case differs from the second in where the
  // sound comes from and not in what it is.
  melvark::testing::write_file(file.string(), std::vector<uint8_t>(first.text.begin(), first.text.end()));
  struct Case {
    std::string preset;
    std::optional<std::string> preset_file;
    std::string name;
    bool listed;
  };
  const Case cases[] = {
      {"default", std::nullopt, "String Section", true},
      {first.name, std::nullopt, first.name, true},
      {"default", file.string(), "My.sound", false},
  };
  // A preset file wins over the name given beside it. Its own name loses just the last extension,
  // "My.sound.json" giving "My.sound", and it has no entry in the preset list, even though its
  // text equals a built-in's.
  for (const Case& c : cases) {
    LiveArgs args = rig.args();
    args.sound.preset = c.preset;
    args.sound.preset_file = c.preset_file;
    auto app = rig.start(args);
    ASSERT_TRUE(app) << app.error();
    EXPECT_EQ((*app)->preset_name, c.name);
    EXPECT_EQ((*app)->listed.has_value(), c.listed) << c.name;
  }
}

TEST(AppStart, HostModeTouchesNoSettingsAndOpensNoLink) {
  AppRig rig;
  LiveArgs args = rig.args();
  // A host rate is given and the silent flag is cleared; together they select the host mode
  // checked below.
  args.silent = false;
  args.host_rate = 44100;
  args.delay = 0.01;
  args.osc_in = 9325;
  auto app = rig.start(args);
  ASSERT_TRUE(app) << app.error();
  App& a = **app;
  EXPECT_EQ(a.output, OutputMode::Host);
  EXPECT_EQ(a.host_rate, 44100u);
  // The 0.02 floor of the shared and silent modes does not apply in a host: 0.01 is kept as given.
  EXPECT_DOUBLE_EQ(a.delay, 0.01);
  EXPECT_EQ(a.sliders, 2);
  EXPECT_FALSE(a.settings);
  EXPECT_FALSE(std::filesystem::exists(rig.settings()));
  // The arguments asked for port 9325, yet in a host nothing is opened and the port reads 0.
  EXPECT_EQ(a.osc_port, 0);
  EXPECT_FALSE(a.osc);
}

TEST(AppStart, MidiMessagesAreAppendedAfterWhatStartUpSaid) {
  AppRig rig;
  ASSERT_TRUE(live::write_setting(rig.settings(), "midi_out", "Nowhere Synth"));
  LiveArgs args = rig.args(OutputMode::Exclusive);
  args.midi_in = "No Such Keyboard";
  // Three things go wrong in this start: the output port, the input port and exclusive mode. The
  // check looks at the beginning of the line, which must be the exclusive sentence.
  rig.devices.refuse.insert(OutputMode::Exclusive);
  auto app = rig.start(args);
  ASSERT_TRUE(app) << app.error();
  // The exclusive message replaces the line last of all.
  EXPECT_EQ((*app)->status.rfind("Exclusive mode isn't available (", 0), 0u);

  AppRig quiet;
  ASSERT_TRUE(live::write_setting(quiet.settings(), "midi_out", "Nowhere Synth"));
  ASSERT_TRUE(live::write_setting(quiet.settings(), "midi_in", "Stored Keys"));
  auto second = quiet.start(quiet.args());
  ASSERT_TRUE(second) << second.error();
  // Both sentences are on the line, the input port's first and the output port's after it, with
  // one space between.
  EXPECT_EQ((*second)->status,
            "The MIDI port “Stored Keys” isn't connected. Corvane listens to it as soon as it's "
            "there, or choose another. The MIDI port “Nowhere Synth” isn't connected. Choose "
            "another.");
  // The missing ports' names are kept in the state, so the input can still be taken up once it
  // appears.
  EXPECT_EQ((*second)->wanted_input, "Stored Keys");
  EXPECT_EQ((*second)->midi_out_port, "Nowhere Synth");

  AppRig named;
  LiveArgs with_port = named.args();
  with_port.midi_in = "No Such Keyboard";
  auto third = named.start(with_port);
  // A port named on the command line that is not there does not stop the start; the App runs
  // without an input and names the port on the status line.
  ASSERT_TRUE(third) << third.error();
  EXPECT_NE((*third)->status.find("No Such Keyboard"), std::string::npos) << (*third)->status;
  EXPECT_FALSE((*third)->midi_input);
}

TEST(AppStart, StoredVelocityCurveOfNoKeyboardFillsTheTable) {
  AppRig rig;
  Touch stored;
  stored.shape = Shape::Fixed;
  stored.softest = 90;
  stored.loudest = 90;
  // The curve is stored under "touch:" with no keyboard's name after the colon, which is the entry
  // used while no keyboard is connected.
  ASSERT_TRUE(live::write_setting(rig.settings(), "touch:", stored.text()));
  auto app = rig.start(rig.args());
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ((*app)->touch, stored);
  // A fixed curve with both ends at 90 gives 90 for the softest, a middle and the hardest
  // velocity. The player's table is read here, so the stored curve has reached the player and not
  // just the App's state.
  for (std::size_t v : {1u, 64u, 127u}) EXPECT_EQ((*app)->player->velocities->table[v].load(), 90) << v;
}

TEST(AppStart, EnvironmentSwitches) {
  struct Case {
    const char* no_keys;
    const char* stats_log;
    const char* measure;
    bool keys_off, has_log, measuring;
  };
  // The key switch wants exactly "1"; "yes" leaves the keys on. An empty log path means no log,
  // the same as none given. Measuring is off for "true"; the row with "0" has a log as well, so it
  // does not tell which of the two turned measuring on.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, false, false, false},
      {"1", nullptr, nullptr, true, false, false},
      {"yes", nullptr, nullptr, false, false, false},
      {nullptr, "", "1", false, false, true},
      {nullptr, "stats.tsv", "0", false, true, true},
      {nullptr, nullptr, "true", false, false, false},
  };
  for (const Case& c : cases) {
    AppRig rig;
    // An absent value removes the variable, so neither an earlier case nor the shell that runs the
    // tests leaks into this one. The 1 lets setenv replace a value already there.
    auto put = [](const char* name, const char* value) {
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    };
    put("MELVARK_TEST_NO_KEYS", c.no_keys);
    // The path is built inside the call, so a temporary behind c_str() lives until put() has
    // returned, and setenv makes its own copy.
    put("MELVARK_STATS_LOG", c.stats_log ? (c.stats_log[0] ? rig.dir.file(c.stats_log).c_str() : "") : nullptr);
    put("MELVARK_MEASURE", c.measure);
    // These two switches belong to the process and not to an App. They are put back to off before
    // the start, so that what is read afterwards comes from this case's variables.
    set_keys_off(false);
    set_measuring(false);
    auto app = rig.start(rig.args());
    // The variables are removed before the ASSERT, which would leave the test at once on failure
    // and let them reach the tests that follow.
    for (const char* name : {"MELVARK_TEST_NO_KEYS", "MELVARK_STATS_LOG", "MELVARK_MEASURE"}) ::unsetenv(name);
    ASSERT_TRUE(app) << app.error();
    EXPECT_EQ(keys_off(), c.keys_off);
    EXPECT_EQ((*app)->diag.stats_log().has_value(), c.has_log);
    if (c.has_log) {
      // The log exists with its header line as soon as start-up is done, before any statistics are
      // written.
      EXPECT_EQ(text_of(*(*app)->diag.stats_log()), stats_log_header() + "\n");
    }
    EXPECT_EQ(measuring(), c.measuring);
    set_keys_off(false);
    set_measuring(false);
  }
}

// ---- velocity table ---------------------------------------------------------------------------

TEST(AppVelocities, TableFollowsTheCurveWithClampedEnds) {
  struct Case {
    uint8_t softest, loudest;
    std::array<uint8_t, 4> want;  // entries 1, 64, 127 and entry 0 left alone (0)
  };
  // The middle entry shows the straight line between the ends: 64 lies (64 - 1) / 126 = half way,
  // so 20 to 100 gives 20 + 40 = 60, and 1 to 127 gives 64.
  const Case cases[] = {
      {1, 127, {1, 64, 127, 0}},
      {0, 200, {1, 64, 127, 0}},  // 0 reads as 1, above 127 as 127
      {20, 100, {20, 60, 100, 0}},
  };
  for (const Case& c : cases) {
    Velocities table;
    // Entry 0 gets a known value first, so the check below can show that filling the table leaves
    // it alone.
    table.table[0].store(0);
    Touch touch;
    touch.softest = c.softest;
    touch.loudest = c.loudest;
    touch.all = true;
    fill_velocities(table, touch);
    EXPECT_EQ(table.table[1].load(), c.want[0]);
    EXPECT_EQ(table.table[64].load(), c.want[1]);
    EXPECT_EQ(table.table[127].load(), c.want[2]);
    EXPECT_EQ(table.table[0].load(), c.want[3]);
    EXPECT_TRUE(table.all.load());
  }
}

// ---- restart ----------------------------------------------------------------------------------

struct RestartCase {
  const char* what;
  OutputMode from;
  // Modes the devices refuse from the restart on; the start before it is let through.
  std::set<OutputMode> refuse_after_start;
  OutputMode asked;
  double delay;
  bool ok;
  // The reason for a fallback when the restart succeeded in another mode than the one asked for;
  // empty when it got that mode, and when it failed.
  std::optional<std::string> note;
  OutputMode runs;
  double delay_after;
  // The modes tried during the restart, in order, including tries at going back to the old mode
  // after a failure.
  std::vector<OutputMode> attempts;
};

TEST(AppRestart, ModesFallBackAsTheTableSays) {
  // A refused exclusive mode falls back to shared. If that fails as well, a device player's old
  // mode is tried again: shared to exclusive with nothing starting gives exclusive, shared, then
  // shared once more. The silent player needs no such try, so its failed restart shows a single
  // attempt.
  const RestartCase cases[] = {
      {"shared to exclusive refused", OutputMode::Shared, {OutputMode::Exclusive},
       OutputMode::Exclusive, 0.02, true, "the device is busy", OutputMode::Shared, 0.02,
       {OutputMode::Exclusive, OutputMode::Shared}},
      {"delay change in exclusive, device taken meanwhile", OutputMode::Exclusive,
       {OutputMode::Exclusive}, OutputMode::Exclusive, 0.03, true, "the device is busy",
       OutputMode::Shared, 0.03, {OutputMode::Exclusive, OutputMode::Shared}},
      {"exclusive to shared, neither starts", OutputMode::Exclusive,
       {OutputMode::Exclusive, OutputMode::Shared}, OutputMode::Shared, 0.02, false, std::nullopt,
       OutputMode::Exclusive, 0.015, {OutputMode::Shared, OutputMode::Exclusive}},
      {"shared to exclusive, nothing starts", OutputMode::Shared,
       {OutputMode::Exclusive, OutputMode::Shared}, OutputMode::Exclusive, 0.02, false,
       std::nullopt, OutputMode::Shared, 0.02,
       {OutputMode::Exclusive, OutputMode::Shared, OutputMode::Shared}},
      {"silent to shared refused", OutputMode::Silent, {OutputMode::Shared}, OutputMode::Shared,
       0.05, false, std::nullopt, OutputMode::Silent, 0.02, {OutputMode::Shared}},
      {"shared to exclusive", OutputMode::Shared, {}, OutputMode::Exclusive, 0.001, true,
       std::nullopt, OutputMode::Exclusive, 0.015, {OutputMode::Exclusive}},
      {"shared, longer delay", OutputMode::Shared, {}, OutputMode::Shared, 0.25, true,
       std::nullopt, OutputMode::Shared, 0.25, {OutputMode::Shared}},
      {"shared, below the floor", OutputMode::Shared, {}, OutputMode::Shared, 0.005, true,
       std::nullopt, OutputMode::Shared, 0.02, {OutputMode::Shared}},
      {"silent, below the floor", OutputMode::Silent, {}, OutputMode::Silent, 0.0, true,
       std::nullopt, OutputMode::Silent, 0.02, {OutputMode::Silent}},
  };
  for (const RestartCase& c : cases) {
    SCOPED_TRACE(c.what);
    AppRig rig;
    LiveArgs args = rig.args(c.from);
    // Each mode starts at its own shortest delay, so after a failed restart the expected delay is
    // this one, unchanged by what was asked.
    args.delay = c.from == OutputMode::Exclusive ? 0.015 : 0.02;
    auto app = rig.start(args);
    ASSERT_TRUE(app) << app.error();
    App& a = **app;
    ASSERT_EQ(a.output, c.from);
    // Kept for comparing addresses and nothing else; after a successful restart the App holds
    // another player, and this pointer must not be followed.
    Player* before = a.player.get();
    rig.devices.refuse = c.refuse_after_start;
    // Drops the starts made by start-up, so the list compared below holds the restart's own
    // attempts.
    rig.devices.starts.clear();

    auto result = a.restart(c.delay, c.asked, 0);
    ASSERT_EQ(result.ok(), c.ok) << (result ? "" : result.error());
    if (c.ok) {
      EXPECT_EQ(*result, c.note);
      EXPECT_NE(a.player.get(), before);
    } else {
      EXPECT_EQ(result.error(), "the device is busy");
      // A failed restart keeps the very same player object, so pointers and links into it stay
      // good.
      EXPECT_EQ(a.player.get(), before);
    }
    // The state names the mode the player really runs in, whatever happened.
    EXPECT_EQ(a.output, c.runs);
    EXPECT_EQ(a.player->mode, c.runs);
    EXPECT_NEAR(a.delay, c.delay_after, 1e-4);
    std::vector<OutputMode> attempts;
    for (auto [mode, delay] : rig.devices.starts) attempts.push_back(mode);
    EXPECT_EQ(attempts, c.attempts);
    const bool exclusive = c.from == OutputMode::Exclusive || c.asked == OutputMode::Exclusive;
    // One release whenever exclusive mode is left or asked for, and still one when it is both, as
    // in the delay change. The count is not cleared with the starts, so start-up itself must not
    // have added to it.
    EXPECT_EQ(rig.devices.releases, exclusive ? 1 : 0);
  }
}

TEST(AppRestart, RateChangesReachTheClockAndEveryBuild) {
  AppRig rig;
  // The start in shared mode uses another rate entry, so 44100 can reach the App through the
  // restart alone.
  rig.devices.rates[OutputMode::Exclusive] = 44100;
  auto app = rig.start(rig.args(OutputMode::Shared));
  ASSERT_TRUE(app) << app.error();
  App& a = **app;
  a.slot_on[2] = true;
  a.compare = Compare{a.params, "Other", false};
  // Volume, mute and touch are set on the App without telling the player. Finding them in the new
  // player shows that the restart hands them over from the App's state.
  a.volume = -6;
  a.muted = true;
  a.touch.softest = 40;
  ASSERT_TRUE(a.restart(0.02, OutputMode::Exclusive, 0));
  EXPECT_DOUBLE_EQ(a.player->clock->rate, 44100);
  // Builds are asked for the slots that are on, 0 and 2, and for the comparison, whose place is 4,
  // after the four slots.
  EXPECT_EQ(rig.builder->places(), (std::vector<std::size_t>{0, 2, 4}));
  for (const auto& build : rig.builder->builds) EXPECT_DOUBLE_EQ(build.order.rate, 44100);
  EXPECT_TRUE(a.keep_status);
  EXPECT_FLOAT_EQ(a.player->stats->volume.load(), -6);
  EXPECT_TRUE(a.player->stats->mute.load());
  EXPECT_EQ(a.player->velocities->table[1].load(), 40);
}

// An app restarted with slots A and C sounding: both slots' builds are pending, unanswered.
void restart_with_two_slots(AppRig& rig, std::unique_ptr<App>& app) {
  // An ASSERT in a helper leaves just the helper, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  auto started = rig.start(rig.args());
  ASSERT_TRUE(started) << started.error();
  app = std::move(*started);
  // Switched on after start-up and without asking for a build, so both builds listed below come
  // from the restart.
  app->slot_on[2] = true;
  ASSERT_TRUE(app->restart(0.02, OutputMode::Silent, 0));
  ASSERT_EQ(rig.builder->places(), (std::vector<std::size_t>{0, 2}));
}

// The restarted player's mix has no engine until the slots' builds are in: keys played and let
// go meanwhile sound, in their order, once they are, in every slot that sounds.
TEST(AppRestart, KeysPlayedBeforeTheSlotsAreRebuiltSoundWhenTheyAreIn) {
  AppRig rig;
  std::unique_ptr<App> app;
  ASSERT_NO_FATAL_FAILURE(restart_with_two_slots(rig, app));
  App& a = *app;

  for (const uint8_t key : {60, 64}) {
    a.hold_key_at(true, key, 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  a.hold_key_at(false, 64, 100);
  // Past the delay, so the renderer has taken the keys before the engines exist.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // One counter for each build, in the order asked for: the first belongs to slot A, the second to
  // slot C.
  std::array<std::shared_ptr<std::atomic<int>>, 2> keys;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    keys[i] = std::make_shared<std::atomic<int>>(0);
    rig.builder->builds[i].reply->send(Built{std::make_unique<KeyCounter>(keys[i]), 0});
    rig.builder->builds[i].reply.reset();
  }
  // Both answers are waiting by now, and this one tick has to take them both in.
  a.tick();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const auto heard = [&] {
    // The test is >= and not ==, so an extra note ends the wait too; the exact count is checked
    // after the loop, where 60064 means both keys once and in order.
    return std::all_of(keys.begin(), keys.end(), [](const auto& k) { return k->load() >= 60064; });
  };
  while (!heard() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (const auto& k : keys) EXPECT_EQ(k->load(), 60064);
}

// A slot whose awaited build fails waits no longer: the keys kept for it do not sound, stale,
// when a later build gives it an engine, while the slot whose build came in hears them.
TEST(AppRestart, KeysKeptForAFailedBuildAreNotPlayedLater) {
  AppRig rig;
  std::unique_ptr<App> app;
  ASSERT_NO_FATAL_FAILURE(restart_with_two_slots(rig, app));
  App& a = *app;
  a.hold_key_at(true, 60, 100);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // The second build is slot C's. Its failure is taken in by a tick of its own, before slot A's
  // engine arrives.
  rig.builder->builds[1].reply->send(fail("no room"));
  rig.builder->builds[1].reply.reset();
  a.tick();
  auto first = std::make_shared<std::atomic<int>>(0);
  rig.builder->builds[0].reply->send(Built{std::make_unique<KeyCounter>(first), 0});
  rig.builder->builds[0].reply.reset();
  a.tick();
  // Asks for slot C once more, now with no build of it pending, so a third build is started and
  // not merely noted for later.
  a.start_build_slot(2);
  ASSERT_EQ(rig.builder->places(), (std::vector<std::size_t>{0, 2, 2}));
  auto later = std::make_shared<std::atomic<int>>(0);
  rig.builder->builds[2].reply->send(Built{std::make_unique<KeyCounter>(later), 0});
  rig.builder->builds[2].reply.reset();
  a.tick();

  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Waits for slot A to sound its kept key, which shows that the failure of one slot does not cost
  // the other its keys.
  while (first->load() < 60 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Long enough for a kept key to reach the later engine, were it handed over.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(first->load(), 60);
  EXPECT_EQ(later->load(), 0);
}

TEST(AppRestart, PendingBuildsOfTheOldPlayerAreDropped) {
  AppRig rig;
  auto app = rig.start(rig.args());
  ASSERT_TRUE(app) << app.error();
  App& a = **app;
  a.start_build_slot(0);
  // While a build of the slot is running a second request starts nothing; it sets the flag that
  // asks for another build afterwards.
  a.start_build_slot(0);  // asked again while running
  ASSERT_TRUE(a.rebuild_again[0]);
  ASSERT_TRUE(a.restart(0.05, OutputMode::Silent, 0));
  // The flag belonged to the old player's build. Left set, it would cause a needless build once
  // the new player's own build is done.
  EXPECT_FALSE(a.rebuild_again[0]);
  ASSERT_EQ(a.pending_builds.size(), 1u);
  // The build of the old rate finishing late changes nothing: its receiver is gone.
  rig.builder->finish(0);
  // The second build is the restart's own, so the tick takes it in and the pending list empties.
  rig.builder->finish(1);
  a.tick();
  EXPECT_TRUE(a.pending_builds.empty());
  // One build before the restart and one from it: the late answer and the dropped request led to
  // no third.
  EXPECT_EQ(rig.builder->builds.size(), 2u);
}

// A recording running at a restart ends on the old player before it goes: the stop commands are
// taken, not lost with the player.
TEST(AppRestart, RecordingOfTheOldPlayerEnds) {
  struct Case {
    const char* what;
    bool capturing;  // a note was played after arming, with a take writer attached
  };
  const Case cases[] = {{"armed", false}, {"capturing", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AppRig rig;
    auto app = rig.start(rig.args());
    ASSERT_TRUE(app) << app.error();
    App& a = **app;
    Player& old = *a.player;
    // A shared handle on the statistics, because `old` refers to a player that the restart
    // replaces and must not be used after it.
    const std::shared_ptr<Stats> stats = old.stats;
    std::optional<RecordReader> writer;
    // The reader is attached before recording is armed, so the take's messages have somewhere to
    // go from the first one on.
    if (c.capturing) writer.emplace(old.records);
    ASSERT_TRUE(old.cmds->send(Cmd::record(std::nullopt, true)));
    if (c.capturing) {
      ASSERT_TRUE(old.events->send({old.stamp(), 0, EventKind::NoteOn(60, 100)}));
    }
    // The record state is 0 when off, 1 when armed and 2 once a note has started the take.
    const uint8_t want = c.capturing ? 2 : 1;
    const auto give_up = SteadyClock::now() + std::chrono::seconds(10);
    // The command and the note are taken up on the player's side some time after they are sent.
    // Restarting before the state is reached would test a player that was not recording yet.
    while (stats->record.load() != want && SteadyClock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(stats->record.load(), want);

    ASSERT_TRUE(a.restart(0.05, OutputMode::Silent, 0));
    EXPECT_EQ(stats->record.load(), 0) << "the old player went with its recording on";
    EXPECT_EQ(a.player->stats->record.load(), 0);
    if (c.capturing) {
      // The take came out whole: it started, and it ended.
      bool started = false, ended = false;
      Rec rec;
      // The restart is over, so whatever the take produced is already in the link and the loop can
      // stop when it is empty. Each message goes back through recycle(), and rec is made anew
      // because it was moved from.
      while (writer->receive(rec)) {
        started = started || rec.kind == Rec::Kind::Start;
        ended = ended || rec.kind == Rec::Kind::End;
        writer->recycle(std::move(rec));
        rec = Rec{};
      }
      EXPECT_TRUE(started);
      EXPECT_TRUE(ended);
    }
  }
}

// ---- status line, changes, quitting -----------------------------------------------------------

TEST(AppStatus, SayAppendsAfterOneSpace) {
  AppRig rig;
  auto app = rig.start(rig.args());
  ASSERT_TRUE(app) << app.error();
  App& a = **app;
  // The last case says an empty text first: it must leave the line empty, so that no space comes
  // before "Two.".
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"One."}, "One."},
      {{"One.", "Two."}, "One. Two."},
      {{"One.", "Two.", "Three."}, "One. Two. Three."},
      {{"", "Two."}, "Two."},
  };
  for (const auto& [said, want] : cases) {
    // Each case starts from an empty line; otherwise the texts of the case before would be in
    // front.
    a.status.clear();
    for (const std::string& text : said) a.say(text);
    EXPECT_EQ(a.status, want);
  }
}

TEST(AppStatus, ChangesCountAboveTheToleranceAndAnyCurve) {
  AppRig rig;
  auto app = rig.start(rig.args());
  ASSERT_TRUE(app) << app.error();
  App& a = **app;
  const Params start = a.params;
  struct Case {
    const char* what;
    double offset;
    bool changed;
  };
  // These place the tolerance between 1e-10 and 1e-8: differences at or below the first are
  // rounding, those from the second up are edits.
  const Case cases[] = {{"1e-10", 1e-10, false}, {"1e-8", 1e-8, true}, {"none", 0, false}};
  for (const Case& c : cases) {
    // Nudged from the saved start and not from the current set, so the offsets do not add up over
    // the cases.
    a.params = nudged(start, c.offset);
    EXPECT_EQ(a.changed(), c.changed) << c.what;
  }

  // Curves: one more curve is a change even where it barely moves a key; bars compare exactly.
  const CurveBars small{0, 0, 0, 0, 0, 0, 0, 1e-12};
  struct CurveCase {
    const char* what;
    std::optional<CurveBars> edited, preset;
    bool changed;
  };
  // The bars 1e-12 and 2e-12 differ by far less than the tolerance for plain values and still
  // count as a change.
  const CurveCase curves[] = {
      {"added", small, std::nullopt, true},
      {"removed", std::nullopt, small, true},
      {"equal", small, small, false},
      {"a bar differs", CurveBars{0, 0, 0, 0, 0, 0, 0, 2e-12}, small, true},
  };
  for (const CurveCase& c : curves) {
    // Both sides go back to the same curveless set, so the curves set below are the sole
    // difference.
    a.params = start;
    a.preset_params = start;
    if (c.edited) {
      ASSERT_TRUE(a.params.set_curve("hardness", *c.edited));
    }
    if (c.preset) {
      ASSERT_TRUE(a.preset_params.set_curve("hardness", *c.preset));
    }
    EXPECT_EQ(a.changed(), c.changed) << c.what;
  }
  // The same bars on another parameter differ.
  a.params = start;
  // The two sets now hold equal bars on different parameters, so a comparison that looked at the
  // bars without their parameter would miss the change.
  a.preset_params = start;
  ASSERT_TRUE(a.params.set_curve("hardness", small));
  ASSERT_TRUE(a.preset_params.set_curve("knock", small));
  EXPECT_TRUE(a.changed());
}

TEST(AppStatus, UnsavedCountsOnlySlotsThatAreOn) {
  AppRig rig;
  auto app = rig.start(rig.args());
  ASSERT_TRUE(app) << app.error();
  App& a = **app;
  // A move of 0.1 is far above the tolerance, so whether it counts depends on the slot alone.
  const Params edited = nudged(a.slots[2].params, 0.1);
  a.slots[2].params = edited;
  EXPECT_FALSE(a.unsaved()) << "slot C is off";
  a.slot_on[2] = true;
  EXPECT_TRUE(a.unsaved());
  // The two questions differ: changed() looks at the sound being edited, here slot A's, while
  // unsaved() looks at every slot that is on.
  EXPECT_FALSE(a.changed());
  // Slot C goes off again, which leaves the comparison as the one edited sound that could still
  // count.
  a.slot_on[2] = false;
  a.compare = Compare{edited, "Other", true};
  EXPECT_FALSE(a.unsaved()) << "the comparison's sound does not count";
}

TEST(AppStatus, QuitAsksOnlyWhenSomethingIsUnsaved) {
  AppRig rig;
  auto app = rig.start(rig.args());
  ASSERT_TRUE(app) << app.error();
  App& a = **app;
  // Nothing is edited, so the command quits at once and opens no question.
  a.quit_command();
  EXPECT_TRUE(a.quit);
  EXPECT_FALSE(a.dialog);

  a.quit = false;
  // A list is already open, so the question has to take its place and not wait behind it.
  a.dialog = ListBox{0, "Preset", {{"set:0", "A"}}, ListKind::Presets};
  a.params = nudged(a.params, 0.1);
  a.quit_command();
  // With unsaved changes the command just asks; quitting is left to the answer, through the action
  // stored in the box.
  EXPECT_FALSE(a.quit);
  ASSERT_TRUE(a.dialog);
  const auto* box = std::get_if<QuestionBox>(&*a.dialog);
  ASSERT_NE(box, nullptr) << "the open list is replaced";
  EXPECT_EQ(box->question, "There are unsaved changes. Exit without saving?");
  EXPECT_EQ(box->yes_label, "Discard and exit");
  EXPECT_TRUE(std::holds_alternative<live::ThenQuit>(box->then));
}

}  // namespace
}  // namespace melvark
