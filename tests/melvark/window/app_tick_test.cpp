// The per-frame tick: its small steps, engine build results and the own-range watcher, driven
// with a fake clock and a builder that finishes builds when told.
#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "melvark-core/formats/midi.h"
#include "melvark/window/app.h"
#include "melvark/window/app_fakes.h"

namespace melvark {
namespace {

using namespace std::chrono_literals;
using testing::AppRig;
using testing::nudged;

// Starts an App through the rig's start() with its default args. The app is a member of the
// derived struct, so it is destroyed before the AppRig members it runs on, such as the clock and
// the builder.
struct TickRig : AppRig {
  std::unique_ptr<App> app;
  TickRig() {
    auto started = start(args());
    // EXPECT and not ASSERT: the ASSERT macros return from the function they stand in, which a
    // constructor does not allow.
    EXPECT_TRUE(started) << started.error();
    app = std::move(started).value();
  }
  App& a() { return *app; }
};

// The take channel counts from 0 and is the lowest set bit of one layer's mask: 0x0014 has bits 2
// and 4 set, so the result is 2. That layer is the edited one if it is on, otherwise the first one
// that is on, and the edited one again when none is. An empty mask gives 0; the search does not
// move on to another layer.
TEST(AppTick, TakeChannelFollowsTheSoundingEditedLayer) {
  struct Case {
    const char* what;
    std::size_t current;
    std::array<bool, 4> on;
    std::array<uint16_t, 4> masks;
    uint8_t want;
  };
  const Case cases[] = {
      {"channels 3 and 5", 0, {true, false, false, false}, {0x0014, 0xFFFF, 0xFFFF, 0xFFFF}, 2},
      {"all channels", 0, {true, false, false, false}, {0xFFFF, 0x0004, 0xFFFF, 0xFFFF}, 0},
      {"no channel", 0, {true, false, false, false}, {0x0000, 0x0004, 0xFFFF, 0xFFFF}, 0},
      {"channel 16", 0, {true, false, false, false}, {0x8000, 0xFFFF, 0xFFFF, 0xFFFF}, 15},
      {"edited off, B and C on", 0, {false, true, true, false}, {0x0001, 0x0008, 0x0010, 0xFFFF}, 3},
      {"edited D on", 3, {true, false, false, true}, {0x0002, 0xFFFF, 0xFFFF, 0x0040}, 6},
      {"nothing on", 2, {false, false, false, false}, {0x0002, 0x0004, 0x0100, 0xFFFF}, 8},
  };
  TickRig rig;
  App& a = rig.a();
  // One app serves all cases, so each case must set the edited layer, all four switches and all
  // four masks, or values from the case before would leak in.
  for (const Case& c : cases) {
    a.current = c.current;
    a.slot_on = c.on;
    for (std::size_t s = 0; s < 4; ++s) a.layer_specs[s].channels = c.masks[s];
    a.tick();
    EXPECT_EQ(a.take_channel->load(), c.want) << c.what;
  }
}

TEST(AppTick, RebuildWaitsForTheLastChangeAndStartsOneBuild) {
  TickRig rig;
  App& a = rig.a();
  a.tick();  // the idle tick starts the own-range measurement; builds are what is counted here
  const auto t0 = a.now();
  // Due at t0 + 250 ms. The second change below moves this to t0 + 350 ms, since there is one due
  // time and not a list of them.
  a.rebuild_at = t0 + 250ms;  // first slider change
  rig.clock.advance(100ms);
  a.tick();
  a.rebuild_at = a.now() + 250ms;  // second change, 100 ms later
  // Now t0 + 349 ms: past the first due time but 1 ms short of the second, so a build here would
  // mean that the first change still counted.
  rig.clock.advance(249ms);
  a.tick();
  EXPECT_TRUE(rig.builder->builds.empty()) << "due only 250 ms after the second change";
  // Exactly t0 + 350 ms. A rebuild is due when its time is reached, not only once it is passed.
  rig.clock.advance(1ms);
  a.tick();
  EXPECT_EQ(rig.builder->places(), (std::vector<std::size_t>{0}));
  EXPECT_FALSE(a.rebuild_at);
  // The due time was cleared when the build started, so waiting longer must not start a second
  // one, even though the first has not finished.
  rig.clock.advance(1s);
  a.tick();
  EXPECT_EQ(rig.builder->builds.size(), 1u);
}

TEST(AppTick, ChangesDuringABuildCollapseIntoOneMore) {
  TickRig rig;
  App& a = rig.a();
  // This order carries the values from before the nudge. The two calls after it find slot 0
  // already building and only leave a mark in rebuild_again.
  a.start_build_slot(0);
  a.params = nudged(a.params, 0.1);
  a.start_build_slot(0);
  a.start_build_slot(0);
  EXPECT_EQ(rig.builder->builds.size(), 1u);
  rig.builder->finish(0);
  // Taking the finished engine and starting the one follow-up build happen in the same tick, which
  // also clears the mark.
  a.tick();
  // ASSERT, because the next line indexes builds[1].
  ASSERT_EQ(rig.builder->builds.size(), 2u);
  EXPECT_EQ(rig.builder->builds[1].order.params, a.params) << "built with the values of now";
  EXPECT_FALSE(a.rebuild_again[0]);
  rig.builder->finish(1);
  a.tick();
  EXPECT_EQ(rig.builder->builds.size(), 2u);
  EXPECT_TRUE(a.pending_builds.empty());
}

// An error always reaches the line, even over a message that was to be kept. Its trailing full
// stops are cut and one is added, so "out of memory.." ends in a single stop. An installed engine
// empties the line unless keep_status is set.
TEST(AppTick, BuildResultsAndTheStatusLine) {
  struct Case {
    const char* what;
    std::optional<std::string> error;
    bool keep_status;
    std::string want;
  };
  const Case cases[] = {
      {"error with two full stops", "out of memory..", false,
       "The sound could not be updated: out of memory."},
      {"error without full stop", "bad sound", true, "The sound could not be updated: bad sound."},
      {"engine, plain change", std::nullopt, false, ""},
      {"engine after a layer message", std::nullopt, true, "Slot C is on."},
  };
  for (const Case& c : cases) {
    TickRig rig;
    App& a = rig.a();
    a.status = "Slot C is on.";
    a.keep_status = c.keep_status;
    a.start_build_slot(0);
    rig.builder->finish(0, c.error);
    a.tick();
    EXPECT_EQ(a.status, c.want) << c.what;
    EXPECT_FALSE(a.keep_status) << c.what << ": nothing is pending any more";
  }
}

// An action's message outlives the engine its change brings; a slider moved after it does not.
TEST(AppTick, AnActionsMessageStaysWhenItsEngineArrives) {
  struct Case {
    const char* what;
    bool slider_after;
    std::string want;
  };
  const Case cases[] = {
      {"Vary, then its engine", false, "The sound is varied slightly. Undo takes it back."},
      {"Vary, a slider, then the engine", true, ""},
  };
  for (const Case& c : cases) {
    TickRig rig;
    App& a = rig.a();
    a.run_action(ActionKind::Vary);
    ASSERT_EQ(a.status, "The sound is varied slightly. Undo takes it back.") << c.what;
    if (c.slider_after) a.set_knob_to(kHardness, 0.3, false);
    // Long enough for the rebuild that the change asked for to fall due on the next tick.
    rig.clock.advance(1s);
    a.tick();  // the rebuild starts
    ASSERT_FALSE(a.pending_builds.empty()) << c.what;
    rig.builder->finish(a.pending_builds.front().place);
    a.tick();
    EXPECT_EQ(a.status, c.want) << c.what;
  }
}

TEST(AppTick, KeepStatusLastsWhileBuildsArePending) {
  TickRig rig;
  App& a = rig.a();
  // Slot 1 must be on, because a tick drops engines for slots that are off.
  a.slot_on[1] = true;
  a.start_build_slot(0);
  a.start_build_slot(1);
  a.keep_status = true;
  a.status = "Loaded.";
  rig.builder->finish(0);
  a.tick();
  // Slot 1 is still building, so the flag has to survive the first engine; otherwise the second
  // one could wipe the message.
  EXPECT_TRUE(a.keep_status);
  EXPECT_EQ(a.status, "Loaded.");
  rig.builder->abandon(1);  // a build thread that ended without a word is forgotten
  a.tick();
  EXPECT_TRUE(a.pending_builds.empty());
  EXPECT_FALSE(a.keep_status);
  EXPECT_EQ(a.status, "Loaded.");
}

// Places 0 to 3 are the layers and place 4 is the compared preset. Both are switched off while
// their builds run, and the engines must then be thrown away on arrival.
TEST(AppTick, EnginesForSlotsTurnedOffOrAClosedComparisonAreDropped) {
  TickRig rig;
  App& a = rig.a();
  a.slot_on[2] = true;
  a.compare = Compare{a.params, "Other", false};
  a.start_build_slot(2);
  a.start_build_slot(4);
  // The second ask for each place marks it for another build. Dropping the engine must clear that
  // mark too, or a later tick would build for something that is gone.
  a.start_build_slot(2);
  a.start_build_slot(4);
  a.slot_on[2] = false;
  a.compare.reset();
  a.status = "Comparison closed.";
  // finish() counts builds in the order they were started: 0 is slot 2's and 1 is the
  // comparison's.
  rig.builder->finish(0);
  rig.builder->finish(1);
  a.tick();
  EXPECT_EQ(rig.builder->builds.size(), 2u) << "no build again for what no longer sounds";
  EXPECT_FALSE(a.rebuild_again[2]);
  EXPECT_FALSE(a.rebuild_again[4]);
  EXPECT_EQ(a.status, "Comparison closed.") << "nothing was installed";
}

// audible() weighs solo, mute and the comparison but not whether the slot itself is on: in the
// plain case C and D are off and still give true. A solo silences the others only if its own slot
// is on, and hearing the compared preset silences all four.
TEST(AppTick, AudibilityFollowsSoloMuteAndTheComparison) {
  TickRig rig;
  App& a = rig.a();
  struct Case {
    const char* what;
    std::array<bool, 4> on, solo, mute;
    // Three states: empty means no comparison is open, false means one is open but your own sound
    // is heard, true means the other is heard.
    std::optional<bool> hearing_other;
    std::array<bool, 4> heard;
  };
  const Case cases[] = {
      {"plain", {true, true, false, false}, {}, {}, std::nullopt, {true, true, true, true}},
      {"B soloed", {true, true, false, false}, {false, true, false, false}, {}, std::nullopt,
       {false, true, false, false}},
      {"solo on a slot that is off counts not", {true, false, false, false},
       {false, true, false, false}, {}, std::nullopt, {true, true, true, true}},
      {"A muted", {true, true, false, false}, {}, {true, false, false, false}, std::nullopt,
       {false, true, true, true}},
      {"hearing the compared preset", {true, true, false, false}, {}, {}, true,
       {false, false, false, false}},
      {"comparison open, hearing yours", {true, true, false, false}, {}, {}, false,
       {true, true, true, true}},
  };
  for (const Case& c : cases) {
    a.slot_on = c.on;
    a.slot_solo = c.solo;
    a.slot_mute = c.mute;
    a.compare.reset();
    if (c.hearing_other) a.compare = Compare{a.params, "Other", *c.hearing_other};
    for (std::size_t s = 0; s < 4; ++s) EXPECT_EQ(a.audible(s), c.heard[s]) << c.what << " slot " << s;
  }
}

TEST(AppTick, OwnRangeIsMeasuredWhenIdleAndAgainAfterAChange) {
  TickRig rig;
  App& a = rig.a();
  // A pending rebuild holds the measurement back, so the idle tick must start it only after
  // rebuild_at is cleared.
  a.rebuild_at = a.now() + 1s;
  a.tick();
  EXPECT_TRUE(rig.builder->measures.empty()) << "not while a rebuild is due";
  a.rebuild_at.reset();
  a.tick();
  ASSERT_EQ(rig.builder->measures.size(), 1u);
  a.params = nudged(a.params, 0.2);  // a change during the measurement
  a.tick();
  EXPECT_EQ(rig.builder->measures.size(), 1u) << "one at a time";
  // This result belongs to the sound before the nudge. It is still stored, and the same tick sees
  // that the params have moved on and orders a new measurement.
  rig.builder->finish_measure(0, 42.0);
  a.tick();
  ASSERT_TRUE(a.own_range);
  EXPECT_DOUBLE_EQ(a.own_range->second, 42.0);
  EXPECT_EQ(rig.builder->measures.size(), 2u) << "the changed sound is measured on the same tick";
  EXPECT_EQ(rig.builder->measures[1].order.params, a.params);
  rig.builder->finish_measure(1, 40.0);
  // The first tick takes the result, the second finds it up to date; two are needed to show that
  // nothing is started afterwards.
  a.tick();
  a.tick();
  EXPECT_EQ(rig.builder->measures.size(), 2u) << "an unchanged sound is not measured again";
}

TEST(AppTick, PeakHoldKeepsTheHighestPeakForOneAndAHalfSeconds) {
  TickRig rig;
  App& a = rig.a();
  // One call is one frame: the audio side's peaks are set and the tick reads them.
  auto peak = [&](float left, float right) {
    a.player->stats->peak_left.store(left);
    a.player->stats->peak_right.store(right);
    a.tick();
  };
  peak(0.5f, 0.25f);
  EXPECT_EQ(a.peak_hold, (std::array<float, 2>{0.5f, 0.25f}));
  EXPECT_FLOAT_EQ(a.meters[0], 0.5f);
  // Fourteen steps of 100 ms, each with a lower peak. Lower peaks must not renew the hold, or it
  // would never run out while sound goes on.
  for (int i = 0; i < 14; ++i) {
    rig.clock.advance(100ms);
    peak(0.2f, 0.1f);
  }
  EXPECT_EQ(a.peak_hold, (std::array<float, 2>{0.5f, 0.25f})) << "1.4 s later";
  rig.clock.advance(100ms);
  peak(0.2f, 0.1f);
  EXPECT_EQ(a.peak_hold, (std::array<float, 2>{0.5f, 0.25f})) << "exactly 1.5 s is not past it";
  // One nanosecond past 1.5 s, and both sides fall to the peaks of this frame.
  rig.clock.advance(1ns);
  peak(0.2f, 0.1f);
  EXPECT_EQ(a.peak_hold, (std::array<float, 2>{0.2f, 0.1f}));
  // A higher peak on one side after expiry starts both sides from zero.
  rig.clock.advance(2s);
  // The right side is silent here, so a hold reset for the left side alone would leave 0.1 on the
  // right.
  peak(0.3f, 0.0f);
  EXPECT_EQ(a.peak_hold, (std::array<float, 2>{0.3f, 0.0f}));
  // The meters fall by 0.85 per frame, the limiter meter by 0.9.
  a.meters = {1.0f, 1.0f};
  // With silent peaks only the fall shows: 1.0 * 0.85 = 0.85 and 6.0 * 0.9 = 5.4.
  a.limit_meter = 6.0f;
  peak(0.0f, 0.0f);
  EXPECT_FLOAT_EQ(a.meters[0], 0.85f);
  EXPECT_FLOAT_EQ(a.limit_meter, 5.4f);
}

// The hold ends strictly after 1.5 s. A time before the peak, as in the -1 s case, counts as not
// expired, so the difference has to be signed.
TEST(AppTick, HoldExpiryCountsWholeNanoseconds) {
  const auto t = SteadyClock::now();
  struct Case {
    std::chrono::nanoseconds after;
    bool expired;
  };
  const Case cases[] = {{1500ms, false}, {1500ms + 1ns, true}, {2s, true}, {-1s, false}, {0ns, false}};
  for (const Case& c : cases) EXPECT_EQ(hold_expired(t, t + c.after), c.expired) << c.after.count();
}

TEST(AppTick, FinishedFileIsSaidOnceAndOnlyOnAnEmptyLine) {
  TickRig rig;
  App& a = rig.a();
  // A single note of 0.02 s, so that playing the file to its end takes next to no time.
  const TimedEvent song[] = {{0.0, 0, EventKind::NoteOn(60, 90)}, {0.02, 0, EventKind::NoteOff(60)}};
  const auto path = rig.dir.file("short.mid");
  melvark::testing::write_file(path, midi::to_smf(song));

  a.load_file(path, false);
  ASSERT_TRUE(a.file) << a.status;
  a.status.clear();  // the opening message
  a.tick();
  EXPECT_EQ(a.status, "") << "a file only opened never finishes";

  a.load_file(path, true);
  ASSERT_TRUE(a.file) << a.status;
  a.status = "Playing.";
  // The transport runs in real time, so the wait uses the real clock; the rig's clock does not
  // move by itself. After 5 s the loop gives up and the ASSERT below fails instead of hanging.
  const auto give_up = SteadyClock::now() + 5s;
  while (!a.file->transport->done() && SteadyClock::now() < give_up) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(a.file->transport->done());
  // The notice is put off while another message stands, not lost: it appears on the first tick
  // that finds the line empty.
  a.tick();
  EXPECT_EQ(a.status, "Playing.") << "a message already there stays";
  a.status.clear();
  a.tick();
  EXPECT_EQ(a.status, "The file has finished.");
  // Emptied by an edit's engine later: the finished file is not told again.
  a.status.clear();
  a.tick();
  EXPECT_EQ(a.status, "") << "said once per play";

  // Played again to its end: said again.
  a.load_file(path, true);
  ASSERT_TRUE(a.file) << a.status;
  a.status.clear();
  // This tick may fall before or after the end of the short file. Both give the same line below,
  // as a notice already shown stays there.
  a.tick();
  const auto again = SteadyClock::now() + 5s;
  while (!a.file->transport->done() && SteadyClock::now() < again)
    std::this_thread::sleep_for(10ms);
  a.tick();
  EXPECT_EQ(a.status, "The file has finished.");
}

TEST(AppTick, StepFlagsFollowThePresetAtOnceAndOtherwiseOnceASecond) {
  TickRig rig;
  App& a = rig.a();
  a.tick();
  EXPECT_EQ(a.step_flags_for, a.preset_name);
  // The time of the last look. The later checks compare against it to tell whether a tick looked
  // again.
  const auto first = *a.step_flags_at;
  rig.clock.advance(500ms);
  a.tick();
  EXPECT_EQ(*a.step_flags_at, first);
  // The last built-in preset has a neighbour before it and none after it, which settles both
  // flags.
  a.preset_name = built_ins().back().name;
  a.listed.reset();
  a.tick();
  EXPECT_EQ(*a.step_flags_at, first + 500ms) << "a new preset is looked at in the same tick";
  EXPECT_TRUE(a.has_previous);
  EXPECT_FALSE(a.has_next);
  // The second runs from the look at the new preset, at first + 500 ms, so the next one is due at
  // first + 1500 ms and happens exactly then.
  rig.clock.advance(1s);
  a.tick();
  EXPECT_EQ(*a.step_flags_at, first + 1500ms);
}

TEST(AppTick, OscRetriesOnceASecondUntilThePortIsFree) {
  TickRig rig;
  App& a = rig.a();
  // Port 0 lets the system choose a free port, so the test does not depend on a fixed number. The
  // app is then pointed at that same port while it is held.
  auto holder = osc::listen(*a.player, 0, "someone else");
  ASSERT_TRUE(holder) << holder.error();
  const uint16_t port = (*holder)->port();
  a.osc_port = port;
  a.listen_osc();
  EXPECT_FALSE(a.osc);
  EXPECT_EQ(a.status, fmt::format("OSC is off: port {} is in use by another program. Corvane takes "
                                  "the port as soon as it is free.",
                                  port));
  ASSERT_TRUE(a.osc_retry);
  EXPECT_EQ(*a.osc_retry, a.now() + 1s);
  holder = fail("closed");  // the other program lets the port go
  rig.clock.advance(999ms);
  a.tick();
  EXPECT_FALSE(a.osc) << "not before the second is up";
  // The retry is due at exactly one second. Success also clears osc_retry, so later ticks do not
  // try to open the port again.
  rig.clock.advance(1ms);
  a.tick();
  ASSERT_TRUE(a.osc);
  EXPECT_EQ(a.osc->port(), port);
  EXPECT_FALSE(a.osc_retry);
  EXPECT_EQ(a.status, fmt::format("OSC is listening on port {}, where Tarquel plays.", port));
  // A restart closes the link and opens it again on the same port.
  ASSERT_TRUE(a.restart(0.02, OutputMode::Silent, 0));
  ASSERT_TRUE(a.osc);
  EXPECT_EQ(a.osc->port(), port);
}

TEST(AppTick, PortCheckLooksOnceASecondWhileAPortIsWanted) {
  TickRig rig;
  App& a = rig.a();
  const auto t0 = a.now();
  a.tick();
  EXPECT_EQ(a.port_check_at, t0) << "nothing to check: the timer does not move";
  // A name that no connected device should have, so every look fails and the wish has to stay for
  // the next one.
  a.wanted_input = "Keys That Never Come";
  a.tick();
  EXPECT_EQ(a.port_check_at, t0 + 1s);
  rig.clock.advance(500ms);
  a.tick();
  EXPECT_EQ(a.port_check_at, t0 + 1s);
  EXPECT_EQ(a.wanted_input, "Keys That Never Come");
  EXPECT_FALSE(a.midi_input);
}

// A poll gives Empty while the sender lives and has sent nothing, Value once, and Closed from then
// on. A second send on a used channel has no effect.
TEST(AppOneShot, ValueThenClosedAndSendersThatGoWithoutAWord) {
  using Shot = OneShot<int>;
  std::optional<int> out;
  {
    auto [sender, receiver] = Shot::make();
    EXPECT_EQ(receiver.poll(out), Shot::Poll::Empty);
    sender.send(7);
    EXPECT_EQ(receiver.poll(out), Shot::Poll::Value);
    EXPECT_EQ(out, 7);
    EXPECT_EQ(receiver.poll(out), Shot::Poll::Closed) << "one value only";
    sender.send(8);
    EXPECT_EQ(receiver.poll(out), Shot::Poll::Closed);
  }
  {
    // The sender is moved into a block and destroyed there. The moved-from one left behind must
    // not keep the channel open, or the receiver would wait for ever.
    auto [sender, receiver] = Shot::make();
    { Shot::Sender gone = std::move(sender); }
    EXPECT_EQ(receiver.poll(out), Shot::Poll::Closed);
  }
  {
    auto [first, first_end] = Shot::make();
    auto [second, second_end] = Shot::make();
    // Move assignment has to close the channel it overwrites and keep the one it takes over:
    // first_end sees Closed, while second_end is still Empty and gets the 3 sent through first.
    first = std::move(second);  // the first channel loses its sender
    EXPECT_EQ(first_end.poll(out), Shot::Poll::Closed);
    EXPECT_EQ(second_end.poll(out), Shot::Poll::Empty);
    first.send(3);
    EXPECT_EQ(second_end.poll(out), Shot::Poll::Value);
  }
}

}  // namespace
}  // namespace melvark

namespace melvark {
namespace {

// Asks beyond their queue are dropped; the status line says so with the link's counts.
TEST(AppTick, DroppedOscMessagesShowOnTheStatusLine) {
  TickRig rig;
  App& a = rig.a();
  // Port 0 again: the system picks, and the real number is read back from the link below.
  a.osc_port = 0;
  ASSERT_TRUE(a.try_osc());
  ASSERT_TRUE(a.osc);
  auto peer = platform::UdpSocket::bind_loopback(0);
  ASSERT_TRUE(peer);
  const auto to = platform::UdpAddress::loopback(a.osc->port());
  // Three more than the queue holds: with 64 places, 67 are sent, 64 are counted as messages and 3
  // as dropped.
  const std::size_t sent = AskQueue<PresetAsk>::kCapacity + 3;
  for (std::size_t i = 0; i < sent; ++i) {
    ASSERT_TRUE(peer->send_to(osc::encode("/mk/presets", {}), to));
  }
  const auto until = std::chrono::steady_clock::now() + 5s;
  // Taken and dropped messages together must reach the number sent. No tick may run in this loop,
  // since it would empty the queue and make room for the last three.
  while (a.osc->messages() + a.osc->dropped() < sent && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(a.osc->dropped(), 3u);
  a.tick();
  EXPECT_EQ(a.status, "OSC messages 64 (ignored 0, dropped 3): they came faster than they could be taken.");
}

}  // namespace
}  // namespace melvark

namespace melvark {
namespace {

// The output's keeper marks the device lost and back in the player's statistics; the status
// line says each once, a loss shorter than a frame included.
TEST(AppTick, LostAndReturningOutputShowsOnTheStatusLine) {
  TickRig rig;
  App& a = rig.a();
  Stats& stats = *a.player->stats;
  // Lets the app see the output in its starting state first, so that what follows counts as a
  // change.
  a.tick();
  a.status.clear();
  stats.set_output_problem("The requested device is no longer available. For example, it has been unplugged.");
  // The loss counter and the state are separate: the counter tells that a loss happened, the state
  // whether it still lasts.
  stats.output_losses.fetch_add(1);
  stats.output.store(static_cast<uint8_t>(OutputState::Away));
  a.tick();
  EXPECT_EQ(a.status,
            "The sound output was lost (The requested device is no longer available. For example, "
            "it has been unplugged.). Corvane tries it again every half second.");
  a.status.clear();
  // Still away, but the counter has not moved since the last tick, so nothing new is said.
  a.tick();
  EXPECT_EQ(a.status, "") << "said once";
  stats.set_output_problem("");
  stats.output.store(static_cast<uint8_t>(OutputState::Playing));
  a.tick();
  EXPECT_EQ(a.status, "The sound output is back.");
  // The state reads Playing on both ticks, so only the raised counter gives this loss away.
  stats.output_losses.fetch_add(1);  // lost and back between two frames
  a.tick();
  EXPECT_EQ(a.status, "The sound output was lost for a moment and is back.");
}

}  // namespace
}  // namespace melvark
