/*
 * Encoded OSC messages go straight into a Receiver, and what comes out is checked at each place a
 * message can end up: the player's event and command channels, the sink of the live route, the ask
 * queues in LinkState, or a UDP answer to the asker. Three counters in the same state tell whether
 * a message was taken, ignored or dropped. Most cases call the receiver on the test's own thread,
 * so channels and counters can be read right after the call, while answers and routed MIDI have to
 * be waited for. The last case runs the real receive loop on a second thread and stops it through
 * the shared stop flag.
 */
#include "melvark/live/osc_receive.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "melvark/live/recording_sink.h"

namespace melvark {
namespace {

using namespace std::chrono_literals;
using osc::Arg;
using testing::RecordingSink;
using testing::SinkRecord;
using Bytes = std::vector<uint8_t>;

// At this rate the delay of 960 frames is 20 ms, so a message without a time tag is stamped 100000
// + 960 = 100960.
constexpr double kRate = 48000.0;
constexpr uint64_t kPosition = 100000;
constexpr uint64_t kDelay = 960;

platform::UdpSocket bound() { return platform::UdpSocket::bind_loopback(0).value(); }

Bytes msg(const std::string& address, std::vector<Arg> args) { return osc::encode(address, args); }

// The tag is worked out from the time of this call, so a little less than `ahead_s` is left when
// the receiver compares it with its own clock. Tests on the resulting stamp need a tolerance
// downwards.
Bytes timed(double ahead_s, const std::vector<Bytes>& messages) {
  return osc::bundle(osc::tag_of_seconds(osc::now_ntp_seconds() + ahead_s), messages);
}

// A receiver on bare channels, a host-driven clock (so the position is exact) and a socket of
// its own; `asker` plays the peer.
class OscReceive : public ::testing::Test {
 protected:
  OscReceive() {
    link_.events = std::make_shared<EventChannel>(1024);
    link_.cmds = std::make_shared<CommandChannel>(16);
    link_.clock = std::make_shared<Clock>(kRate, true);
    link_.clock->frames = kPosition;
    link_.stats = std::make_shared<Stats>();
    link_.velocities = std::make_shared<Velocities>();
    link_.delay = kDelay;
    socket_ = std::make_unique<platform::UdpSocket>(bound());
    asker_ = std::make_unique<platform::UdpSocket>(bound());
    pictures_ = PicturePool::start(no_picture_reader()).value();
    receiver_ = std::make_unique<Receiver>(link_, state_, *socket_, "Corvane", *pictures_);
  }

  UdpAddress asker() const { return UdpAddress::loopback(*asker_->local_port()); }
  // Skips the socket: the bytes are handled before this returns, and the asker's address is passed
  // as the one to answer to.
  void receive(const Bytes& datagram) { receiver_->datagram(datagram, asker()); }

  // Empties the channel, so each call gives only what came since the previous one. Tests with
  // several steps rely on that to look at one message at a time.
  std::vector<LiveEvent> events() {
    std::vector<LiveEvent> out;
    LiveEvent e;
    while (link_.events->receive(e)) out.push_back(e);
    return out;
  }
  // Also empties its channel, and fails the test if a command other than Panic turns up.
  int commands() {
    int n = 0;
    Cmd c;
    while (link_.cmds->receive(c)) {
      EXPECT_EQ(c.kind, Cmd::Kind::Panic);
      ++n;
    }
    return n;
  }
  // The next datagram the asker gets, decoded; empty after 2 s.
  std::vector<osc::Message> answer() {
    // A time-out and a failed receive both end in an empty list, so callers check the size before
    // they index.
    if (!asker_->wait_readable(2s)) return {};
    Bytes buffer(65536);
    UdpAddress from;
    const Result<std::size_t> n = asker_->receive(buffer, from);
    buffer.resize(n.ok() ? *n : 0);
    last_from_ = from;
    return osc::decode(buffer);
  }
  // The sink moves into the live route while the test keeps the shared record, which is how it
  // sees what was sent. Call it before the messages that should be routed; from then on notes go
  // to the sink and not to the event channel.
  std::shared_ptr<SinkRecord> route() {
    auto record = std::make_shared<SinkRecord>();
    state_.live.route(std::make_unique<RecordingSink>(record));
    return record;
  }
  uint64_t messages() const { return state_.messages.load(); }
  uint64_t ignored() const { return state_.ignored.load(); }
  uint64_t dropped() const { return state_.dropped.load(); }

  // The receiver is declared after the state, socket and picture pool it is given by reference, so
  // it is destroyed before them. Keep that order when adding members.
  PlayerLinks link_;
  LinkState state_;
  std::unique_ptr<platform::UdpSocket> socket_, asker_;
  std::unique_ptr<PicturePool> pictures_;
  std::unique_ptr<Receiver> receiver_;
  UdpAddress last_from_;
};

// Channels count from 1 in a message and from 0 in an event, so 2 arrives as 1.
TEST_F(OscReceive, NotesAreStampedAtThePositionPlusTheDelay) {
  receive(msg("/mk/note_on", {Arg::integer(60), Arg::integer(100), Arg::integer(2)}));
  receive(msg("/mk/note_on", {Arg::integer(60), Arg::integer(0)}));
  receive(msg("/mk/note_off", {Arg::integer(62)}));
  const std::vector<LiveEvent> got = events();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].time, kPosition + kDelay);
  EXPECT_EQ(got[0].channel, 1);
  EXPECT_EQ(got[0].kind, EventKind::NoteOn(60, 100));
  EXPECT_EQ(got[1].kind, EventKind::NoteOff(60));  // velocity 0
  EXPECT_EQ(got[2].kind, EventKind::NoteOff(62));
  EXPECT_EQ(messages(), 3u);
}

TEST_F(OscReceive, TimeTagsMoveTheStampUpToAnHourAhead) {
  struct Case {
    double ahead_s;
    double offset_s;
  };
  // With two seconds ahead the stamp is 100960 + 96000 = 196960. Beyond an hour or in the past the
  // tag has no effect. 3601 rather than 3600 keeps that case over the limit even though some time
  // passes before the tag is read.
  const Case cases[] = {{2.0, 2.0}, {0.5, 0.5}, {3601.0, 0.0}, {-1.0, 0.0}};
  for (const Case& c : cases) {
    receive(timed(c.ahead_s, {msg("/mk/note_on", {Arg::integer(60), Arg::integer(90)})}));
    const std::vector<LiveEvent> got = events();
    ASSERT_EQ(got.size(), 1u) << c.ahead_s;
    const double expected = static_cast<double>(kPosition + kDelay) + c.offset_s * kRate;
    // The tolerance is 480 frames, or 10 ms, for the time between making the tag and reading it.
    EXPECT_NEAR(static_cast<double>(got[0].time), expected, 0.01 * kRate) << c.ahead_s;
    EXPECT_LE(static_cast<double>(got[0].time), expected) << c.ahead_s;  // never later than asked
  }
  // A tag of 1 is OSC's special value for "immediately", so it adds no offset.
  receive(osc::bundle(1, std::vector<Bytes>{msg("/mk/note_off", {Arg::integer(60)})}));
  EXPECT_EQ(events().at(0).time, kPosition + kDelay);
  EXPECT_DOUBLE_EQ(tag_offset_s(std::nullopt, 1e9), 0.0);
  // Exactly an hour still counts; the limit itself is included.
  EXPECT_DOUBLE_EQ(tag_offset_s(osc::tag_of_seconds(1e9 + 3600), 1e9), 3600.0);
}

TEST_F(OscReceive, ADeviceClockCountsTheTimeSinceItsLastCallback) {
  // The receiver built by the fixture was given the earlier clock, so a new one is made below once
  // this clock is marked.
  link_.clock = std::make_shared<Clock>(kRate, false);
  std::this_thread::sleep_for(120ms);
  link_.clock->mark(48000, link_.clock->start + 20ms);  // the last callback, 100 ms or more ago
  receiver_ = std::make_unique<Receiver>(link_, state_, *socket_, "Corvane", *pictures_);
  receive(msg("/mk/note_on", {Arg::integer(60), Arg::integer(90)}));
  const std::vector<LiveEvent> got = events();
  ASSERT_EQ(got.size(), 1u);
  // At least 100 ms since the callback is 4800 frames, so the stamp is 960 + 48000 + 4800 = 53760
  // or more. The upper bound allows another 24000 frames, half a second, for a slow machine.
  EXPECT_GE(got[0].time, kDelay + 48000 + 4800);
  EXPECT_LT(got[0].time, kDelay + 48000 + 4800 + 24000);
}

// All six messages count as taken, including the two that produce no event: a key below 21 and
// controller 7.
TEST_F(OscReceive, WhatEachMessageBecomesWithoutTheRoute) {
  receive(msg("/mk/note_on", {Arg::integer(10), Arg::integer(100)}));  // outside the keyboard
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(messages(), 1u);

  receive(msg("/mk/cc", {Arg::integer(7), Arg::integer(100)}));
  EXPECT_TRUE(events().empty());
  receive(msg("/mk/cc", {Arg::integer(64), Arg::integer(127), Arg::integer(16)}));
  std::vector<LiveEvent> got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, EventKind::Sustain(127));
  EXPECT_EQ(got[0].channel, 15);

  receive(msg("/mk/cc", {Arg::integer(123), Arg::integer(0)}));
  got = events();
  // Keys 21 to 108 fill indices 0 to 87 in rising order, and the pedal releases follow.
  ASSERT_EQ(got.size(), 91u);  // 88 note offs and three pedal releases
  EXPECT_EQ(got[0].kind, EventKind::NoteOff(21));
  EXPECT_EQ(got[87].kind, EventKind::NoteOff(108));

  // Unlike controller 123, this goes through the command channel as a single Panic and adds no
  // events.
  receive(msg("/mk/all_notes_off", {}));
  EXPECT_EQ(commands(), 1);
  EXPECT_TRUE(events().empty());

  receive(msg("/mk/level", {Arg::integer(-6), Arg::integer(3)}));
  got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, EventKind::Volume(-6.0f));
  EXPECT_EQ(got[0].channel, 2);
  EXPECT_EQ(messages(), 6u);
  EXPECT_EQ(ignored(), 0u);
}

TEST_F(OscReceive, TheVelocityMapAppliesOnlyWithItsAllSourcesFlag) {
  link_.velocities->table[100] = 90;
  receive(msg("/mk/note_on", {Arg::integer(60), Arg::integer(100)}));
  EXPECT_EQ(events().at(0).kind, EventKind::NoteOn(60, 100));
  EXPECT_EQ(link_.velocities->last.load(), 0u);

  link_.velocities->all = true;
  // `last` packs a count in the upper 16 bits, then the velocity received and the velocity played,
  // 8 bits each. From 65535 the count goes to 0, leaving 100 and 90, or 0x645A.
  link_.velocities->last = 0xFFFF0000u;  // the count wraps
  receive(msg("/mk/note_on", {Arg::integer(60), Arg::integer(100)}));
  EXPECT_EQ(events().at(0).kind, EventKind::NoteOn(60, 90));
  EXPECT_EQ(link_.velocities->last.load(), (0u << 16) | (100u << 8) | 90u);
}

TEST_F(OscReceive, WithTheRouteNotesBecomeTimedMidi) {
  const std::shared_ptr<SinkRecord> record = route();
  link_.velocities->table[100] = 90;
  link_.velocities->all = true;
  receive(msg("/mk/note_on", {Arg::integer(60), Arg::integer(100), Arg::integer(2)}));
  receive(msg("/mk/note_on", {Arg::integer(10), Arg::integer(100)}));  // routed all the same
  receive(msg("/mk/cc", {Arg::integer(7), Arg::integer(100)}));        // unchanged
  receive(msg("/mk/level", {Arg::integer(-6), Arg::integer(3)}));      // never routed
  receive(msg("/mk/all_notes_off", {}));
  // Three channel messages plus controller 123 on each of the 16 channels make 19.
  ASSERT_TRUE(record->wait_for(19, 2s));
  std::vector<Message> expected = {{0x91, 60, 90}, {0x90, 10, 90}, {0xB0, 7, 100}};
  for (uint8_t c = 0; c < 16; ++c) expected.push_back({static_cast<uint8_t>(0xB0 | c), 123, 0});
  EXPECT_EQ(record->messages(), expected);
  // Both note-ons went through the velocity map, including the one outside the keyboard, so the
  // count is 2.
  EXPECT_EQ((link_.velocities->last.load() >> 16), 2u);
  const std::vector<LiveEvent> got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, EventKind::Volume(-6.0f));
  EXPECT_EQ(commands(), 0);
  EXPECT_EQ(messages(), 5u);
}

TEST_F(OscReceive, RoutedMessagesAreDueAtReceptionPlusTheirOffset) {
  const std::shared_ptr<SinkRecord> record = route();
  // Taken before the tag is made, so the measured time covers the whole 0.3 s offset; the lower
  // bound leaves 10 ms of slack.
  const auto sent = std::chrono::steady_clock::now();
  receive(timed(0.3, {msg("/mk/note_on", {Arg::integer(60), Arg::integer(100)})}));
  ASSERT_TRUE(record->wait_for(1, 2s));
  const auto late = record->sent().at(0).at - sent;
  EXPECT_GE(late, 290ms);
  EXPECT_LT(late, 600ms);
}

TEST_F(OscReceive, PingIsAnsweredAndCountedNowhere) {
  receive(msg("/mk/ping", {Arg::text("abc"), Arg::skipped(), Arg::integer(5)}));
  const std::vector<osc::Message> pong = answer();
  ASSERT_EQ(pong.size(), 1u);
  EXPECT_EQ(pong[0].address, "/mk/pong");
  // The ping's own arguments come back after the name given to the receiver, with the skipped one
  // left out.
  EXPECT_EQ(pong[0].args, (std::vector<Arg>{Arg::integer(11), Arg::text("Corvane"), Arg::text("abc"),
                                            Arg::integer(5)}));
  EXPECT_EQ(last_from_.port, *socket_->local_port());  // from the link's own socket
  EXPECT_EQ(messages() + ignored() + dropped(), 0u);
}

TEST_F(OscReceive, CountsPerMessageOfADatagram) {
  receive(osc::bundle(0, std::vector<Bytes>{msg("/mk/note_off", {Arg::integer(60)}), msg("/mk/nope", {}),
                                            msg("/mk/ping", {}), msg("/mk/presets", {})}));
  // The note off and the presets request are taken, the unknown address is ignored, and the ping
  // adds to neither.
  EXPECT_EQ(messages(), 2u);
  EXPECT_EQ(ignored(), 1u);
  receive(Bytes{1, 2, 3});  // not OSC: nothing is counted
  EXPECT_EQ(messages() + ignored(), 3u);
}

// There is one subscriber slot: a second subscription replaces the first, and a 0 clears it even
// when it comes from a peer other than the current subscriber.
TEST_F(OscReceive, TheLatestLimitingSubscriberCounts) {
  platform::UdpSocket other = bound();
  const UdpAddress other_address = UdpAddress::loopback(*other.local_port());
  receiver_->datagram(msg("/mk/limiting", {Arg::integer(1)}), asker());
  receiver_->datagram(msg("/mk/limiting", {Arg::integer(1)}), other_address);
  EXPECT_EQ(state_.limiting_to.get(), other_address);
  receiver_->datagram(msg("/mk/limiting", {Arg::integer(0)}), asker());
  EXPECT_FALSE(state_.limiting_to.get());
}

TEST_F(OscReceive, AsksAreQueuedWithTheirReplyAddress) {
  receive(msg("/mk/render", {Arg::text("a.mid"), Arg::text("b.wav"), Arg::integer(4)}));
  receive(msg("/mk/make_video", {Arg::text("a.mid"), Arg::integer(1)}));
  receive(msg("/mk/cancel_video", {}));
  receive(msg("/mk/preset", {Arg::text("Warm"), Arg::integer(2)}));
  receive(msg("/mk/channels", {Arg::integer(1), Arg::integer(2)}));
  receive(msg("/mk/space", {Arg::text("Hall")}));
  const std::optional<RenderAsk> render = state_.asks.render.take();
  ASSERT_TRUE(render);
  EXPECT_EQ(render->id, 4);
  EXPECT_EQ(render->output, "b.wav");
  EXPECT_EQ(render->reply, asker());
  // Making and cancelling share one queue, so they come out in the order they were sent, told
  // apart by the flag.
  const std::optional<VideoAsk> make = state_.asks.video.take();
  const std::optional<VideoAsk> cancel = state_.asks.video.take();
  ASSERT_TRUE(make && cancel);
  EXPECT_FALSE(make->cancel);
  EXPECT_EQ(make->args.size(), 2u);
  EXPECT_TRUE(cancel->cancel);
  EXPECT_TRUE(cancel->args.empty());
  // Asks keep the channel as it was sent, counted from 1, unlike the events above.
  EXPECT_EQ(state_.asks.preset.take()->channel, 2);
  EXPECT_EQ(state_.asks.channels.take()->channels, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(state_.asks.space.take()->name, "Hall");
  EXPECT_EQ(messages(), 6u);
}

TEST_F(OscReceive, WhatFindsNoRoomOrNoPlayerIsCountedAsDropped) {
  // The queue is not emptied meanwhile, so the last three find it full and count as dropped
  // instead of taken.
  for (std::size_t i = 0; i < AskQueue<SpaceAsk>::kCapacity + 3; ++i) receive(msg("/mk/space", {Arg::text("Hall")}));
  EXPECT_EQ(messages(), AskQueue<SpaceAsk>::kCapacity);
  EXPECT_EQ(dropped(), 3u);

  link_.events->close();  // the player has stopped
  link_.cmds->close();
  receive(msg("/mk/note_on", {Arg::integer(60), Arg::integer(100)}));
  receive(msg("/mk/all_notes_off", {}));
  receive(msg("/mk/level", {Arg::integer(0), Arg::integer(1)}));
  EXPECT_EQ(messages(), AskQueue<SpaceAsk>::kCapacity);
  // One more for each of the three messages sent after closing: note, panic and level.
  EXPECT_EQ(dropped(), 6u);
}

// The fixture's pool has no picture reader, so the request fails, but the peer still gets an
// answer naming the path and the message counts as taken.
TEST_F(OscReceive, PictureRequestsAreAnsweredFailedUntilPicturesCanBeRead) {
  receive(msg("/mk/picture_color", {Arg::text("/tmp/photo.jpg")}));
  const std::vector<osc::Message> got = answer();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].address, "/mk/picture_color");
  ASSERT_EQ(got[0].args.size(), 2u);
  EXPECT_EQ(got[0].args[0], Arg::text("failed"));
  EXPECT_NE(got[0].args[1].s.find("/tmp/photo.jpg"), std::string::npos) << got[0].args[1].s;
  EXPECT_EQ(messages(), 1u);
}

TEST(OscReceiveLoop, ErrorsInARowAreWaitedOutUpToACap) {
  // The first error costs no wait; from the second on the wait doubles from 1 ms, so 8 errors give
  // 64 ms. The ninth would give 128 and is held at 100, as is a far larger count.
  const std::pair<int, int> cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 4}, {8, 64}, {9, 100}, {64, 100}};
  for (const auto& [errors, ms] : cases) {
    EXPECT_EQ(receive_back_off(errors), std::chrono::milliseconds(ms)) << errors;
  }
}

// A socket whose every receive fails (here: a 1 ms read time-out) keeps the loop alive and
// answering, and the stop flag still ends it at once.
TEST_F(OscReceive, TheLoopCarriesOnThroughReceiveErrorsAndEndsOnStop) {
  ASSERT_TRUE(socket_->receive_timeout(1ms).ok());
  std::thread loop(run_receive_loop, std::ref(*receiver_), std::ref(*socket_), std::cref(state_.stop));
  // The waits before the cap add up to 0 + 1 + 2 + 4 + 8 + 16 + 32 + 64 = 127 ms, plus about 1 ms
  // for each timed-out read.
  std::this_thread::sleep_for(300ms);  // long enough to reach the longest wait
  asker_->send_to(msg("/mk/ping", {}), UdpAddress::loopback(*socket_->local_port()));
  const std::vector<osc::Message> pong = answer();
  ASSERT_EQ(pong.size(), 1u);
  EXPECT_EQ(pong[0].address, "/mk/pong");
  // Raise the flag before joining: the loop runs until it sees it, so the join would otherwise not
  // return.
  state_.stop.raise();
  loop.join();  // the wait between errors ends with the stop flag
}

}  // namespace
}  // namespace melvark
