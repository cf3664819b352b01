/*
 * Checks how OSC messages turn into requests and what guards those requests. read_ask sorts a
 * message by its address and arguments into a kind with its fields, or ignores it; render_ask
 * picks out the fields of a render request, which can later answer its asker by UDP. Most cases
 * are tables of plain values without a socket. The last tests cover the answer on a loopback
 * socket, the rule for which files a render may write, and the queue with a fixed capacity.
 */
#include "melvark/live/osc_asks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "test_util.h"

namespace melvark {
namespace {

using namespace std::chrono_literals;
using osc::Arg;
using platform::UdpSocket;

Arg I(int32_t v) { return Arg::integer(v); }
Arg F(float v) { return Arg::real(v); }
Arg S(std::string v) { return Arg::text(std::move(v)); }
// An argument that is neither number nor text but keeps its place in the list, so the tables can
// show what a gap does to the arguments after it.
Arg X() { return Arg::skipped(); }

Ask read(const std::string& address, std::vector<Arg> args) {
  return read_ask({std::nullopt, address, std::move(args)});
}

// Numbers are rounded, halves away from zero, and then clamped: 60.5 gives 61, and -60.5 gives -61
// and so 0. Channels count from 1 in the message and from 0 in the result, so 3 becomes 2, 17 is
// held to 15, and 0 or no channel gives 0. The status byte stays without a channel, which is kept
// in its own field.
TEST(OscAsks, PerformanceMessagesClampAndDefault) {
  struct Case {
    const char* address;
    std::vector<Arg> args;
    std::array<uint8_t, 3> midi;
    uint8_t channel;
  };
  const Case cases[] = {
      {"/mk/note_on", {F(60.5f), I(100)}, {0x90, 61, 100}, 0},
      {"/mk/note_on", {F(-60.5f), I(100)}, {0x90, 0, 100}, 0},  // -61 clamps to 0
      {"/mk/note_on", {I(60), I(100), I(0)}, {0x90, 60, 100}, 0},
      {"/mk/note_on", {I(60), I(100), I(17)}, {0x90, 60, 100}, 15},
      {"/mk/note_on", {I(60), I(100), I(3), S("more")}, {0x90, 60, 100}, 2},
      {"/mk/note_on", {I(60), I(300)}, {0x90, 60, 127}, 0},
      {"/mk/note_on", {I(-5), I(100)}, {0x90, 0, 100}, 0},
      {"/mk/note_on", {F(1e30f), F(2.5f)}, {0x90, 127, 3}, 0},  // halves away from zero
      {"/mk/note_off", {I(60)}, {0x80, 60, 0}, 0},
      {"/mk/note_off", {I(60), I(16), I(99)}, {0x80, 60, 0}, 15},
      {"/mk/cc", {I(64), I(127), I(2)}, {0xB0, 64, 127}, 1},
      {"/mk/cc", {I(7), I(100)}, {0xB0, 7, 100}, 0},
  };
  for (const Case& c : cases) {
    const Ask a = read(c.address, c.args);
    // Asserted first, since the other fields mean something for this kind alone.
    ASSERT_EQ(a.kind, Ask::Kind::Midi) << c.address;
    EXPECT_EQ(a.midi, c.midi) << c.address << " " << int(c.midi[1]);
    EXPECT_EQ(a.channel, c.channel) << c.address;
  }
}

// Notes and controllers need their numbers at the front without a gap: 60, a skipped argument and
// 100 don't count as two numbers. Infinity and NaN are refused, unlike 1e30, which is finite and
// clamps. A level needs its channel too, and an address must match in full, including case and a
// trailing slash.
TEST(OscAsks, WhatIsIgnored) {
  struct Case {
    const char* address;
    std::vector<Arg> args;
  };
  const Case cases[] = {
      {"/mk/note_on", {I(60), S("x")}},  // one leading number
      {"/mk/note_on", {I(60), X(), I(100)}},
      {"/mk/note_on", {I(60), F(std::numeric_limits<float>::infinity())}},
      {"/mk/note_on", {I(60), F(std::nanf(""))}},
      {"/mk/note_off", {}},
      {"/mk/note_off", {S("60")}},
      {"/mk/cc", {I(1)}},
      {"/mk/level", {I(0)}},
      {"/mk/level", {S("x"), I(1)}},
      {"/mk/limiting", {}},
      {"/mk/render", {S("a.mid")}},
      {"/mk/render", {S("a.mid"), I(2)}},
      {"/mk/make_video", {}},
      {"/mk/make_video", {I(1)}},
      {"/mk/picture_color", {X(), S("a.png")}},
      {"/mk/preset", {I(3)}},
      {"/mk/space", {}},
      {"/mk/Ping", {}},
      {"/mk/ping/", {}},
      {"/mk/pin", {}},
      {"/mk/note_onx", {I(60), I(100)}},
      {"/other", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.address, c.args).kind, Ask::Kind::Ignored) << c.address;
}

// Levels are held between -60 and 12 dB but keep their fraction, unlike note numbers.
TEST(OscAsks, LevelsLimitingAndPing) {
  Ask a = read("/mk/level", {F(-80.4f), I(2)});
  ASSERT_EQ(a.kind, Ask::Kind::Level);
  EXPECT_EQ(a.level_db, -60.0f);
  EXPECT_EQ(a.channel, 1);
  a = read("/mk/level", {F(3.7f), I(1)});
  EXPECT_EQ(a.level_db, 3.7f);  // not rounded
  EXPECT_EQ(a.channel, 0);
  EXPECT_EQ(read("/mk/level", {I(-6), I(3)}).level_db, -6.0f);
  EXPECT_EQ(read("/mk/level", {I(40), I(3)}).level_db, 12.0f);

  // The switch behaves as if rounded to a whole number, with anything but 0 meaning on: 0.4 is
  // off, 0.5 and -1 are on.
  EXPECT_FALSE(read("/mk/limiting", {F(0.4f)}).on);
  EXPECT_TRUE(read("/mk/limiting", {F(0.5f)}).on);
  EXPECT_TRUE(read("/mk/limiting", {I(-1)}).on);
  EXPECT_EQ(read("/mk/limiting", {I(0)}).kind, Ask::Kind::Limiting);

  EXPECT_EQ(read("/mk/ping", {S("abc"), I(5)}).kind, Ask::Kind::Ping);
  EXPECT_EQ(read("/mk/all_notes_off", {S("anything")}).kind, Ask::Kind::AllNotesOff);
  EXPECT_EQ(read("/mk/cancel_video", {I(1)}).kind, Ask::Kind::CancelVideo);
}

TEST(OscAsks, RequestsForTheWindowApplication) {
  const std::vector<Arg> video = {S("song.mid"), I(3), S("title")};
  Ask a = read("/mk/make_video", video);
  ASSERT_EQ(a.kind, Ask::Kind::MakeVideo);
  EXPECT_EQ(a.args, video);
  a = read("/mk/picture_color", {S("p.jpg"), I(1)});
  ASSERT_EQ(a.kind, Ask::Kind::PictureColor);
  EXPECT_EQ(a.args.size(), 2u);

  struct PresetCase {
    const char* address;
    std::vector<Arg> args;
    std::optional<std::string> name;
    uint8_t channel;
    bool force;
  };
  // The channel here isn't shifted as it is for notes: 3 stays 3, the range is 0 to 16, and 0
  // stands for a channel not given. Text in the channel's place ends the reading, so the 1 after
  // it doesn't set force. Force needs a value that rounds to exactly 1, so 1.4 sets it and 2
  // doesn't.
  const PresetCase presets[] = {
      {"/mk/preset", {S("Warm"), I(3), I(1)}, "Warm", 3, true},
      {"/mk/preset", {S("Warm"), I(20)}, "Warm", 16, false},
      {"/mk/preset", {S("Warm"), I(-2)}, "Warm", 0, false},
      {"/mk/preset", {S("Warm")}, "Warm", 0, false},
      {"/mk/preset", {S("Warm"), S("b"), I(1)}, "Warm", 0, false},
      {"/mk/preset", {S("Warm"), I(2), F(1.4f)}, "Warm", 2, true},
      {"/mk/preset", {S("Warm"), I(2), I(2)}, "Warm", 2, false},
      {"/mk/presets", {}, std::nullopt, 0, false},
      {"/mk/presets", {I(9)}, std::nullopt, 9, false},
  };
  for (const PresetCase& c : presets) {
    a = read(c.address, c.args);
    ASSERT_EQ(a.kind, Ask::Kind::Preset) << c.address;
    EXPECT_EQ(a.name, c.name);
    EXPECT_EQ(a.channel, c.channel) << (c.name ? *c.name : "");
    EXPECT_EQ(a.force, c.force);
  }

  // Non-numbers are passed over and the rest rounded, so 2.6 gives 3. Nothing is clamped, as the
  // 40 shows, so whoever uses the list must check the range. An empty list is still a valid
  // request.
  a = read("/mk/channels", {I(1), S("x"), F(2.6f), X(), I(40)});
  ASSERT_EQ(a.kind, Ask::Kind::Channels);
  EXPECT_EQ(a.numbers, (std::vector<int64_t>{1, 3, 40}));
  EXPECT_TRUE(read("/mk/channels", {}).numbers.empty());
  EXPECT_EQ(read("/mk/channels", {}).kind, Ask::Kind::Channels);

  a = read("/mk/space", {S("Hall"), I(1)});
  ASSERT_EQ(a.kind, Ask::Kind::Space);
  EXPECT_EQ(a.name, "Hall");
}

TEST(OscAsks, RenderAskFields) {
  const UdpAddress from = UdpAddress::loopback(5000);
  struct Case {
    std::vector<Arg> args;
    int32_t id;
    std::optional<double> rate;
    std::optional<float> level;
  };
  // Each field is read at its own place, so a skipped id and rate don't hide the level behind
  // them. A rate out of range, such as 4000 or 200000, is dropped, whereas a level is clamped: 20
  // becomes 12. An id saturates at the 32-bit limits, and text in its place gives 0.
  const Case cases[] = {
      {{S("a.mid"), S("b.wav")}, 0, std::nullopt, std::nullopt},
      {{S("a.mid"), S("b.wav"), I(7), I(4000)}, 7, std::nullopt, std::nullopt},
      {{S("a.mid"), S("b.wav"), I(7), I(200000)}, 7, std::nullopt, std::nullopt},
      {{S("a.mid"), S("b.wav"), F(2.5f), F(44100.5f)}, 3, 44100.5, std::nullopt},
      {{S("a.mid"), S("b.wav"), F(-1e20f), I(8000), I(20)}, std::numeric_limits<int32_t>::min(), 8000.0, 12.0f},
      {{S("a.mid"), S("b.wav"), S("id"), I(192000), F(-3.5f)}, 0, 192000.0, -3.5f},
      {{S("a.mid"), S("b.wav"), X(), X(), I(-99)}, 0, std::nullopt, -60.0f},
  };
  for (const Case& c : cases) {
    const RenderAsk r = render_ask(c.args, from);
    EXPECT_EQ(r.midi, "a.mid");
    EXPECT_EQ(r.output, "b.wav");
    EXPECT_EQ(r.id, c.id);
    EXPECT_EQ(r.rate, c.rate);
    EXPECT_EQ(r.level_db, c.level);
    EXPECT_EQ(r.reply, from);
  }
}

TEST(OscAsks, RenderAnswerCarriesTheReplacementCharacterForBadText) {
  Result<UdpSocket> asker = UdpSocket::bind_loopback(0);
  ASSERT_TRUE(asker.ok());
  RenderAsk r;
  r.id = 12;
  // The literal is split because the b would otherwise be read as another digit of the hex escape
  // before it.
  r.output = "/tmp/a\xff\xfe" "b.wav";
  r.reply = UdpAddress::loopback(*asker->local_port());
  r.answer("done", "written");
  ASSERT_TRUE(asker->wait_readable(2s));
  std::vector<uint8_t> buffer(1024);
  UdpAddress from;
  const Result<std::size_t> n = asker->receive(buffer, from);
  ASSERT_TRUE(n.ok());
  // Cut to the received length, so the decoder doesn't see the unused zeros.
  buffer.resize(*n);
  const std::vector<osc::Message> got = osc::decode(buffer);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].address, "/mk/rendered");
  // Each of the two invalid bytes becomes a replacement character of its own, three bytes in
  // UTF-8, and the rest of the path is untouched.
  EXPECT_EQ(got[0].args, (std::vector<Arg>{I(12), S("done"), S("/tmp/a\xEF\xBF\xBD\xEF\xBF\xBD" "b.wav"),
                                           S("written")}));
  EXPECT_NE(from.port, *asker->local_port());  // a fresh socket, not the asker's own
}

TEST(OscAsks, RenderOutputsAreHeldToWavFiles) {
  testing::TempDir dir;
  const std::string wav = dir.file("old.wav");
  testing::write_file(wav, {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  const std::string text = dir.file("notes.wav");
  // Twelve bytes, as long as the part of a WAV file that holds its two marks, so it is the content
  // that gets this file refused and not its length.
  testing::write_file(text, {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!'});
  const std::string link = dir.file("link.wav");
  std::filesystem::create_symlink(wav, link);
  std::filesystem::create_directory(dir.file("folder.wav"));

  struct Case {
    std::string path;
    bool allowed;
  };
  // A new file needs the ending, in either case, a name before it and an existing folder. An
  // existing one must also be a regular file with WAV content, so a render can't overwrite
  // something else that merely has the right name.
  const Case cases[] = {
      {dir.file("new.wav"), true},
      {dir.file("NEW.WAV"), true},
      {wav, true},  // a WAV file of ours may be replaced
      {dir.file("part.flac"), false},
      {dir.file("part.wav.txt"), false},
      {dir.file(".wav"), false},
      {dir.file("missing/part.wav"), false},
      {text, false},               // not a WAV file
      {link, false},               // a link, even to a WAV file
      {dir.file("folder.wav"), false},
      {"/dev/null", false},
  };
  for (const Case& c : cases) {
    const Status s = check_render_output(c.path);
    EXPECT_EQ(s.ok(), c.allowed) << c.path << (s.ok() ? "" : ": " + s.error());
    if (!s.ok()) {
      EXPECT_NE(s.error().find(c.path), std::string::npos) << s.error();
    }
  }
}

// The newcomer is turned away and the waiting items stay, which is why item 0 is still the first
// one taken. Taking it frees the slot that the last push uses.
TEST(OscAsks, AFullQueueRefusesInsteadOfGrowing) {
  AskQueue<SpaceAsk> queue;
  for (std::size_t i = 0; i < AskQueue<SpaceAsk>::kCapacity; ++i) {
    ASSERT_TRUE(queue.push({std::to_string(i), {}}));
  }
  EXPECT_FALSE(queue.push({"one too many", {}}));
  EXPECT_EQ(queue.size(), AskQueue<SpaceAsk>::kCapacity);
  EXPECT_EQ(queue.take()->name, "0");  // arrival order
  EXPECT_TRUE(queue.push({"room again", {}}));
}

}  // namespace
}  // namespace melvark
