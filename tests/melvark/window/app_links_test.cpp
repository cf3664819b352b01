// The window application's links: the OSC port taken and given back, MIDI input ports that come
// and go (renumbered as ALSA renumbers them), MIDI out with its sender and thru port, and a lost
// MIDI out port reopened by the once-a-second check. Fake MIDI ports, real UDP on 127.0.0.1 and a
// clock that moves only when the test moves it.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "app_fakes.h"
#include "melvark/window/dialogs.h"
#include "melvark/platform/midi_ports.h"
#include "melvark/live/osc_peer.h"

namespace melvark {
namespace {

using namespace std::chrono_literals;
using platform::FakeMidi;

// The fake system's MIDI ports from now on.
FakeMidi& install_ports(std::vector<std::string> inputs, std::vector<std::string> outputs,
                        std::vector<std::string> busy) {
  // Each call describes the whole system anew, so a test unplugs a port by leaving it out of the
  // next call. A busy port is named in outputs as well: it is listed, but opening it fails.
  FakeMidi::Setup setup;
  setup.inputs = std::move(inputs);
  setup.outputs = std::move(outputs);
  setup.busy = std::move(busy);
  return FakeMidi::install(std::move(setup));
}

// The 32 messages that leave every channel released.
int releases_sent(const std::vector<FakeMidi::Sent>& sent, const std::string& port) {
  // Two messages for each of the 16 MIDI channels make the 32: controller 64 (sustain pedal) and
  // controller 123 (all notes off), both with value 0.
  int n = 0;
  for (const FakeMidi::Sent& s : sent) {
    // The size is tested first, so the bytes after it are there to read. Masking with 0xF0 drops
    // the channel, so 0xB0 to 0xBF all count as control changes, while a note-on such as 0x90 does
    // not.
    if (s.port == port && s.bytes.size() == 3 && (s.bytes[0] & 0xF0) == 0xB0 && (s.bytes[1] == 64 || s.bytes[1] == 123) &&
        s.bytes[2] == 0) {
      ++n;
    }
  }
  return n;
}

// The rig is declared before the App, so the App is destroyed first, while the rig that started it
// still stands.
struct Links : ::testing::Test {
  testing::AppRig rig;
  std::unique_ptr<App> app;

  void start(LiveArgs args) {
    Result<std::unique_ptr<App>> made = rig.start(args);
    ASSERT_TRUE(made) << made.error();
    app = std::move(made).value();
  }
  // One port check: a second passes, then a frame.
  void next_second() {
    // The clock must move before the tick: a frame at the old time finds no check due and looks at
    // nothing.
    rig.clock.advance(1s);
    app->tick();
  }
};

TEST_F(Links, OscPortHeldElsewhereIsTakenWithinASecondOfBeingFreed) {
  const uint16_t port = testing::free_udp_port();
  // The socket takes the port before the App starts, so the App's own attempt fails. It sits in an
  // optional so that reset() can close it at a chosen moment, as if the other program had quit.
  std::optional<platform::UdpSocket> holder = platform::UdpSocket::bind_loopback(port).value();
  LiveArgs args = rig.args();
  args.osc_in = port;
  start(args);
  EXPECT_FALSE(app->osc);
  EXPECT_EQ(app->status, fmt::format("OSC is off: port {} is in use by another program. Corvane takes the port "
                                     "as soon as it is free.",
                                     port));
  // Still held: the retries go on quietly, once a second.
  next_second();
  EXPECT_FALSE(app->osc);
  ASSERT_TRUE(app->osc_retry);
  // A failed try sets the next one a second after itself. The clock stands still between the try
  // and this line, so the difference is exactly 1 s.
  EXPECT_EQ(*app->osc_retry, rig.clock.fn()() + 1s);

  holder.reset();
  // The port is free now, but the clock hasn't moved since the last try, so the retry is still a
  // second away.
  app->tick();
  EXPECT_FALSE(app->osc) << "no retry before its second is up";
  next_second();
  ASSERT_TRUE(app->osc);
  EXPECT_EQ(app->osc->port(), port);
  EXPECT_FALSE(app->osc_retry);
  EXPECT_EQ(app->status, fmt::format("OSC is listening on port {}, where Tarquel plays.", port));

  // The OSC-on action while listening only says so again.
  const OscIn* link = app->osc.get();
  // Clearing the line first proves that osc_now() wrote the text below. The pointer compared with
  // it shows that the running link was left alone, not closed and opened again.
  app->status.clear();
  app->osc_now();
  EXPECT_EQ(app->osc.get(), link);
  EXPECT_EQ(app->status, fmt::format("OSC is listening on port {}, where Tarquel plays.", port));
}

TEST_F(Links, OscOnActionListensOnTheDefaultPortWhenOff) {
  start(rig.args());  // port 0: off, no retry
  EXPECT_FALSE(app->osc);
  EXPECT_FALSE(app->osc_retry);
  app->osc_now();
  EXPECT_EQ(app->osc_port, 9325);
  // This is a real port on the machine that runs the test, and another program may hold it. Either
  // outcome passes as long as the status line tells the right one; after a failure only the start
  // and end of the text are fixed.
  if (app->osc) {
    EXPECT_EQ(app->status, "OSC is listening on port 9325, where Tarquel plays.");
  } else {
    EXPECT_EQ(app->status.rfind("OSC is off: port 9325", 0), 0u) << app->status;
    EXPECT_TRUE(app->status.ends_with(". Corvane keeps trying, once a second.")) << app->status;
  }
}

TEST_F(Links, MidiInputThatVanishesIsReopenedUnderItsNewNumbers) {
  install_ports({"Midi Through 14:0", "Keys 20:0"}, {}, {});
  LiveArgs args = rig.args();
  args.midi_in = "KEYS";
  start(args);
  ASSERT_TRUE(app->midi_input);
  // The argument was only a part of the name in another case. The App keeps the full name as the
  // system lists it, and that is what it looks for later.
  EXPECT_EQ(app->midi_input->name, "Keys 20:0");
  EXPECT_EQ(app->status.rfind("Listening to Keys 20:0.", 0), 0u) << app->status;

  // The first frame checks the ports; within the next second nothing is looked at.
  app->tick();
  install_ports({"Midi Through 14:0"}, {}, {});
  app->tick();
  ASSERT_TRUE(app->midi_input);

  next_second();
  EXPECT_FALSE(app->midi_input);
  // The name is remembered with its old numbers, yet "keys 24:0" answers to it below: neither the
  // numbers at the end nor upper and lower case count when a lost port is looked for.
  EXPECT_EQ(app->wanted_input, "Keys 20:0");
  EXPECT_EQ(app->status,
            "The MIDI port “Keys 20:0” is disconnected. Corvane listens to it again as soon as it's back.");

  // Plugged in again, the system gives it another client number.
  install_ports({"Midi Through 14:0", "keys 24:0"}, {}, {});
  next_second();
  ASSERT_TRUE(app->midi_input);
  EXPECT_EQ(app->midi_input->name, "keys 24:0");
  // The wish is dropped once the port is open, so that later checks have nothing left to wait for.
  EXPECT_FALSE(app->wanted_input);
  EXPECT_EQ(app->status, "Listening to keys 24:0 again.");
  // Exactly one connection: the port was opened once when it came back, not once more for each
  // check.
  EXPECT_EQ(FakeMidi::active()->open_inputs("keys 24:0"), 1);
}

TEST_F(Links, StoredInputPortIsWaitedForUntilListed) {
  struct Case {
    std::vector<std::string> listed_at_start;
    bool open_at_start;
  };
  // The same name and a renumbered one (20:0 stored, 21:0 listed) open at once. An empty list and
  // "Kéys" do not: an accent makes another name, unlike a change of case or number.
  for (const Case& c : {Case{{"Keys 20:0"}, true}, Case{{"Keys 21:0"}, true}, Case{{}, false}, Case{{"Kéys 20:0"}, false}}) {
    install_ports(c.listed_at_start, {}, {});
    std::unique_ptr<App> made = rig.start(rig.args()).value();
    App& a = *made;
    // Whatever the start had to say is cleared, so the text below can only come from
    // reconnect_midi().
    a.status.clear();
    a.reconnect_midi("Keys 20:0", c.listed_at_start);
    EXPECT_EQ(a.midi_input.has_value(), c.open_at_start) << c.listed_at_start.size();
    if (!c.open_at_start) {
      EXPECT_EQ(a.wanted_input, "Keys 20:0");
      EXPECT_EQ(a.status,
                "The MIDI port “Keys 20:0” isn't connected. Corvane listens to it as soon as it's there, or "
                "choose another.");
    }
  }
}

TEST_F(Links, MidiOutWithoutFileOrOscOnlySaysWhatItNeeds) {
  install_ports({}, {"Synth 20:0"}, {});
  start(rig.args());
  // The port exists and the name matches it, so the refusal below comes only from having neither
  // an open file nor OSC.
  app->midi_out_port = "synth";
  app->set_midi_out(true);
  EXPECT_FALSE(app->midi_out_on);
  EXPECT_EQ(app->status,
            "MIDI out sends a file's notes, or what comes in by OSC, to the MIDI port. Open a MIDI file first, or let "
            "Corvane listen for OSC.");
}

TEST_F(Links, MidiOutRoutesOscAndItsThruPortIsReleasedOnClosing) {
  install_ports({}, {"Synth 20:0"}, {});
  LiveArgs args = rig.args();
  args.osc_in = testing::free_udp_port();
  start(args);
  ASSERT_TRUE(app->osc);
  app->midi_out_port = "Synth 20:0";
  app->set_midi_out(true);
  ASSERT_TRUE(app->midi_out_on);
  EXPECT_TRUE(app->osc->routing());
  // The player runs on but is muted, so the notes sound on the MIDI port alone.
  EXPECT_TRUE(app->player->stats->mute.load());
  EXPECT_EQ(app->status,
            "MIDI out: what comes in by OSC plays on Synth 20:0. Corvane is silent meanwhile; a slot, or MIDI out "
            "again, brings it back.");

  // The thru port follows within a frame; the screen keyboard then plays there.
  app->tick();
  EXPECT_TRUE(app->thru_on);
  // This note-on never gets its note-off: the one tried after switching off is refused. Key 60 is
  // therefore still held when the thru port closes, which is what the count at the end is about.
  EXPECT_TRUE(app->thru_send({0x90, 60, 100}));

  app->set_midi_out(false);
  // The route ends at once, within set_midi_out(), while the thru port is closed only by the next
  // tick.
  EXPECT_FALSE(app->osc->routing());
  EXPECT_EQ(app->status, "MIDI out is off.");
  app->tick();
  EXPECT_FALSE(app->thru_on);
  EXPECT_FALSE(app->thru_send({0x80, 60, 0}));
  // The thru port let go of the held note even with the OSC link running; so did the route.
  EXPECT_GE(releases_sent(FakeMidi::active()->sent(), "Synth 20:0"), 64);
}

TEST_F(Links, KeyboardThatIsTheMidiOutPortIsNotSentBackToItself) {
  struct Case {
    std::string out_port;
    bool forwarded;
  };
  // The chosen name differs from the input's only in case and must still be known as the same
  // port. Sending the keyboard's notes back to it would make a loop.
  for (const Case& c : {Case{"synth 20:0", false}, Case{"Other 21:0", true}}) {
    install_ports({"Synth 20:0"}, {"Synth 20:0", "Other 21:0"}, {});
    testing::AppRig r;
    LiveArgs args = r.args();
    args.osc_in = testing::free_udp_port();
    args.midi_in = "synth";
    std::unique_ptr<App> a = r.start(args).value();
    ASSERT_TRUE(a->midi_input);
    a->midi_out_port = c.out_port;
    a->set_midi_out(true);
    ASSERT_TRUE(a->midi_out_on) << a->status;
    a->tick();
    // This flag covers only what comes in from the MIDI keyboard. The thru port itself is open in
    // both cases, which is why thru_send() works below.
    EXPECT_EQ(a->thru->on, c.forwarded) << c.out_port;
    // The explanation must be there exactly when forwarding is off, so the case that does forward
    // also proves that the line stays free of it.
    EXPECT_EQ(a->status.ends_with("where it would go round and round."), !c.forwarded) << a->status;
    // The screen's keyboard plays the port either way.
    EXPECT_TRUE(a->thru_send({0x90, 64, 90}));
  }
}

TEST_F(Links, ThruPortThatCannotOpenIsSaidAndMidiOutStaysOn) {
  install_ports({}, {"Synth 20:0"}, {});
  LiveArgs args = rig.args();
  args.osc_in = testing::free_udp_port();
  start(args);
  app->midi_out_port = "synth";
  app->set_midi_out(true);
  ASSERT_TRUE(app->midi_out_on);
  // The port turns busy only after the OSC route has opened it. The thru port opens at the next
  // tick, so it alone meets the busy port.
  install_ports({}, {"Synth 20:0"}, {"Synth 20:0"});
  app->status = "Before.";
  app->tick();
  EXPECT_TRUE(app->midi_out_on);
  // The failure is added after what the line already said and doesn't replace it, so the message
  // about MIDI out itself stays readable.
  EXPECT_TRUE(app->status.starts_with("Before. Your keyboard can't play there too: cannot open MIDI output"))
      << app->status;
  EXPECT_FALSE(app->status.ends_with("..")) << app->status;
}

TEST_F(Links, FileSenderIsKeptForTheSamePortAndReplacedForAnother) {
  struct Case {
    std::string port;       // the chosen port, as typed
    bool kept_when_again;   // switching on again keeps the running sender
  };
  // Both names lead to Synth 20:0, but only the whole name keeps the running sender when MIDI out
  // is switched on again. The short one gets a new sender, though the port is the same.
  for (const Case& c : {Case{"Synth 20:0", true}, Case{"synth", false}}) {
    install_ports({}, {"Synth 20:0", "Other 21:0"}, {});
    testing::AppRig r;
    std::unique_ptr<App> a = r.start(r.args()).value();
    const std::string song = r.dir.file("song.mid");
    testing::write_file(song, testing::one_note_file(2.0));
    a->load_file(song, false);
    ASSERT_TRUE(a->file) << a->status;
    a->midi_out_port = c.port;
    a->set_midi_out(true);
    ASSERT_TRUE(a->midi_out_on) << a->status;
    // The sender is made when MIDI out is switched on, not when the file is played: nothing has
    // been played here yet.
    ASSERT_TRUE(a->file->sender);
    EXPECT_EQ(a->file->sender_port, "Synth 20:0");
    EXPECT_FALSE(a->file->transport->plays()) << "the instrument no longer hears the file";
    EXPECT_EQ(a->status,
              "MIDI out: Play plays the file on Synth 20:0. Corvane is silent meanwhile; a slot, or MIDI out again, "
              "brings it back.");
    // The address is kept only to tell whether the sender is still the same object; it is compared
    // before the sender can be replaced.
    const Sender* first = a->file->sender.get();

    // Off keeps the sender, which falls silent by itself.
    a->set_midi_out(false);
    EXPECT_EQ(a->file->sender.get(), first);
    EXPECT_TRUE(a->file->transport->plays());
    EXPECT_EQ(a->status, "MIDI out is off.");

    // The fake keeps a running list of what was sent, so the releases of the second switching on
    // are found as a difference.
    const int released_before = releases_sent(FakeMidi::active()->sent(), "Synth 20:0");
    a->set_midi_out(true);
    // A replaced sender's port is released as it closes; a kept one sends nothing of the kind.
    const int released = releases_sent(FakeMidi::active()->sent(), "Synth 20:0") - released_before;
    // One closed port gives 2 controllers x 16 channels = 32 messages.
    EXPECT_EQ(released, c.kept_when_again ? 0 : 32) << c.port;

    // Another port chosen while on: a new sender there, the old port released.
    a->midi_out_port = "other";
    Result<std::string> moved = a->reopen_midi_out();
    ASSERT_TRUE(moved) << moved.error();
    // The result carries the full name of the port that was found, not the part that was typed.
    EXPECT_EQ(*moved, "Other 21:0");
    EXPECT_EQ(a->file->sender_port, "Other 21:0");
  }
}

TEST_F(Links, LostMidiOutPortIsReopenedEachSecondUntilItOpens) {
  install_ports({}, {"Synth 20:0"}, {});
  LiveArgs args = rig.args();
  args.osc_in = testing::free_udp_port();
  start(args);
  app->midi_out_port = "Synth 20:0";
  app->set_midi_out(true);
  ASSERT_TRUE(app->midi_out_on);

  install_ports({}, {}, {});
  next_second();
  EXPECT_TRUE(app->midi_out_lost);
  EXPECT_EQ(app->status,
            "The MIDI out port “Synth 20:0” is disconnected. Corvane sends to it again as soon as it's back.");

  // Back under new numbers, but held by another program: tried again every second.
  install_ports({}, {"Synth 28:0"}, {"Synth 28:0"});
  next_second();
  // The port is found under its new numbers, but finding it isn't enough: the flag stays until the
  // port really opens, and that keeps the retries going.
  EXPECT_TRUE(app->midi_out_lost);
  EXPECT_EQ(app->status, "MIDI out can't open “Synth 20:0”: it may be in use by another program.");
  // A try would write to the status line whether it worked or not, so a line that stays empty
  // shows that none was made.
  app->status.clear();
  app->tick();
  EXPECT_EQ(app->status, "") << "nothing is tried within the second";

  install_ports({}, {"Synth 28:0"}, {});
  next_second();
  EXPECT_FALSE(app->midi_out_lost);
  EXPECT_EQ(app->status, "MIDI out: sending to Synth 28:0 again.");
  // Reopening also puts the OSC route back, so notes flow again without switching MIDI out off and
  // on.
  EXPECT_TRUE(app->osc->routing());

  // Switched off, the lost flag cannot stay.
  app->midi_out_lost = true;
  // The flag was set by hand, as if the port had vanished again. After switching off and one frame
  // it must be gone, or it would tell of a loss on a link nobody uses.
  app->set_midi_out(false);
  app->tick();
  EXPECT_FALSE(app->midi_out_lost);
}

TEST_F(Links, MidiOutListShowsThePortsWithTheChosenOnePreselected) {
  struct Case {
    const char* what;
    std::vector<std::string> ports;
    std::string chosen;
    std::size_t selected;
  };
  // The best match wins, not the first in the list. The whole name in any case comes first: "Synth
  // 20:0" picks row 2 although "Synth 24:0" stands before it in row 1. Next comes the same name
  // under other numbers, as when only "Synth 24:0" is left, or a part of the name, as "fluid" in
  // "FLUID Synth 128:0". With no match or no choice the first row is selected.
  const Case cases[] = {
      {"nothing chosen", {"Midi Through 14:0", "Synth 20:0"}, "", 0},
      {"the whole name", {"Midi Through 14:0", "Synth 20:0"}, "Synth 20:0", 1},
      {"renumbered since", {"Midi Through 14:0", "Synth 24:0", "Synth 20:0"}, "Synth 20:0", 2},
      {"gone, back under new numbers", {"Midi Through 14:0", "Synth 24:0"}, "Synth 20:0", 1},
      {"a part, any case", {"Midi Through 14:0", "FLUID Synth 128:0"}, "fluid", 1},
      {"the whole name before a part", {"Big Synth 28:0", "synth 20:0"}, "SYNTH 20:0", 1},
      {"no port matches", {"Midi Through 14:0", "Synth 20:0"}, "organ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    install_ports({}, c.ports, {});
    // One App serves all the cases, so the ports are read each time the list opens: later cases
    // change them while it runs.
    if (!app) start(rig.args());
    app->midi_out_port = c.chosen;
    app->status = "before";
    // A box already open gives way to the list.
    app->dialog = QuestionBox{"Discard and exit", live::ThenQuit{}, "Discard?"};
    app->choose_midi_out();
    ASSERT_TRUE(app->dialog && std::holds_alternative<ListBox>(*app->dialog));
    const ListBox& box = std::get<ListBox>(*app->dialog);
    EXPECT_EQ(box.kind, live::ListKind::MidiOutPorts);
    EXPECT_EQ(box.title, "MIDI out\nChoose the port that plays the notes while Corvane is silent.");
    // Each row is a pair, and for ports both halves are the port's full name, in the order the
    // system lists them.
    std::vector<std::pair<std::string, std::string>> rows;
    for (const std::string& port : c.ports) rows.emplace_back(port, port);
    EXPECT_EQ(box.rows, rows);
    EXPECT_EQ(box.selected, c.selected);
    EXPECT_EQ(app->status, "before");
    EXPECT_EQ(app->midi_out_port, c.chosen) << "only OK changes the port";
  }
}

TEST_F(Links, MidiOutListWithoutPortsOpensNothingAndSaysSo) {
  // The one port here is an input. It must not be offered, nor keep the message from appearing.
  install_ports({"Keys 20:0"}, {}, {});
  start(rig.args());
  app->midi_out_port = "Synth 20:0";
  app->choose_midi_out();
  EXPECT_FALSE(app->dialog);
  EXPECT_EQ(app->status,
            "No MIDI port to send to on this computer. Connect an instrument or start a software "
            "synthesizer (or load ALSA's virtual MIDI ports: sudo modprobe snd-virmidi), then try again.");
}

}  // namespace
}  // namespace melvark

namespace melvark {
namespace {

// ---- against outside peers: socat holds the port, oscdump hears the answers -------------------

using testing::Background;

bool port_taken(uint16_t port) { return testing::udp_port_bound(port); }

template <class Done>
bool wait_until(Done done, std::chrono::milliseconds timeout = 5s) {
  // This is the real clock, not the rig's: socat and oscdump are separate processes and don't
  // follow a clock that the test moves by hand. The condition is tested before the time, so one
  // that comes true during the last sleep still counts.
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The tools are looked for together, so a machine with only one of them skips both tests.
bool have_peers() { return testing::have_tool("oscdump") && testing::have_tool("socat"); }

TEST(LinksWithPeers, PortHeldBySocatIsTakenOnceSocatLetsItGo) {
  if (!have_peers()) GTEST_SKIP() << "liblo-tools or socat is not installed";
  testing::AppRig rig;
  const uint16_t port = testing::free_udp_port();
  // With exec the shell becomes socat, so no shell stands between the test and the process that
  // holds the port.
  Background socat("exec socat -u UDP4-RECV:" + std::to_string(port) + ",bind=127.0.0.1 /dev/null");
  // socat takes a moment to start. Without this wait the App could get the port first, and there
  // would be nothing to retry.
  ASSERT_TRUE(wait_until([&] { return port_taken(port); }));
  LiveArgs args = rig.args();
  args.osc_in = port;
  std::unique_ptr<App> app = rig.start(args).value();
  EXPECT_FALSE(app->osc);
  EXPECT_EQ(app->status, fmt::format("OSC is off: port {} is in use by another program. Corvane takes the port "
                                     "as soon as it is free.",
                                     port));
  socat.end();
  // The port must really be free before the clock moves: the single tick below makes one try, and
  // if that failed the next would need another second.
  ASSERT_TRUE(wait_until([&] { return !port_taken(port); }));
  rig.clock.advance(1s);
  app->tick();
  ASSERT_TRUE(app->osc);
  EXPECT_EQ(app->status, fmt::format("OSC is listening on port {}, where Tarquel plays.", port));
}

TEST(LinksWithPeers, OscdumpHearsTheAnswerToAnAskSentFromItsPort) {
  if (!have_peers()) GTEST_SKIP() << "liblo-tools or socat is not installed";
  testing::AppRig rig;
  LiveArgs args = rig.args();
  args.osc_in = testing::free_udp_port();
  std::unique_ptr<App> app = rig.start(args).value();
  ASSERT_TRUE(app->osc);
  // Ask from the port oscdump will listen on; the App answers at its next frame.
  const uint16_t port = testing::free_udp_port();
  // The asking socket stays open until the ask is taken: the link looks its owner up before it
  // takes an ask, and refuses one whose sender is gone.
  {
    // An answer goes back to the port the ask came from, so the test's own socket borrows the port
    // first. It closes at the end of this block, since oscdump can't listen there until then.
    platform::UdpSocket from = platform::UdpSocket::bind_loopback(port).value();
    from.send_to(osc::encode("/mk/space", {osc::Arg::text("concert hall")}),
                 platform::UdpAddress::loopback(app->osc->port()));
    // The link takes the ask in without a tick, but only a tick answers it. No frame runs before
    // oscdump listens, because a UDP answer sent to a port nobody holds is lost.
    ASSERT_TRUE(wait_until([&] { return app->osc->asks().space.size() == 1; }));
  }
  const std::string dump = rig.dir.file("dump.txt");
  Background oscdump("exec oscdump -L " + std::to_string(port) + " > " + dump);
  ASSERT_TRUE(wait_until([&] { return port_taken(port); }));
  // The frames run inside the wait, as the answer has to be sent, received and written to the
  // file. A line break in the file means that a whole line has arrived, not just its beginning.
  ASSERT_TRUE(wait_until([&] {
    app->tick();
    const std::vector<uint8_t> bytes = testing::read_file(dump);
    return std::string(bytes.begin(), bytes.end()).find('\n') != std::string::npos;
  }));
  const std::vector<uint8_t> bytes = testing::read_file(dump);
  const std::string heard(bytes.begin(), bytes.end());
  // The ask was in small letters and the answer has capitals: the App replies with the space's own
  // name, not with the text it was sent.
  EXPECT_NE(heard.find("/mk/space_set s \"Concert Hall\""), std::string::npos) << heard;
}

}  // namespace
}  // namespace melvark

namespace melvark {
namespace {

// The window's OSC link answers picture-colour requests with the reader the program hands down.
class OneColour final : public PictureReader {
 public:
  Result<std::array<uint8_t, 3>> vivid_colour(const std::string& path) override {
    // The colour depends only on the ending of the path and no file is opened, so the paths in the
    // test needn't exist.
    if (path.ends_with(".png")) return std::array<uint8_t, 3>{255, 128, 0};
    return fail("{} isn't there", path);
  }
};

TEST(AppLinks, PictureColourAsksAreAnsweredByTheHandedReader) {
  testing::AppRig rig;
  AppSeams seams = rig.seams();
  // The reader has to be in place before App::create(), which takes the seams over.
  seams.pictures = std::make_shared<OneColour>();
  auto started = App::create(rig.args(), std::move(seams));
  ASSERT_TRUE(started) << started.error();
  App& a = **started;
  // In the start arguments 0 leaves OSC off, but here try_osc() is called directly and 0 lets the
  // system pick a free port, so the test can't collide with another program.
  a.osc_port = 0;
  ASSERT_TRUE(a.try_osc());
  testing::OscPeer peer;
  struct Case {
    std::string path;
    std::vector<std::string> answer;
  };
  // The colour comes back as hexadecimal text in capitals: 255, 128, 0 gives FF, 80, 00. On
  // failure the reader's own message is passed on word for word after "failed", so the asker
  // learns the reason.
  const Case cases[] = {
      {"/pictures/sunset.png", {"color", "#FF8000"}},
      {"/pictures/gone.jpg", {"failed", "/pictures/gone.jpg isn't there"}},
  };
  for (const Case& c : cases) {
    std::optional<osc::Message> got = peer.ask(a, "/mk/picture_color", {osc::Arg::text(c.path)});
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(got->address, "/mk/picture_color");
    EXPECT_EQ(testing::texts(*got), c.answer);
  }
}

}  // namespace
}  // namespace melvark
