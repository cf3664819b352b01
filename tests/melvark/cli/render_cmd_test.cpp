#include "melvark/cli/render_cmd.h"

#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "melvark-core/formats/audio.h"
#include "melvark-core/formats/json.h"
#include "melvark-core/formats/midi.h"
#include "melvark-core/base/params.h"
#include "melvark-core/formats/wav.h"
#include "melvark/cli/cli.h"
#include "console.h"
#include "test_util.h"

namespace melvark {
namespace {

using testing::Console;
using testing::TempDir;

using testing::cli;

// A small MIDI file: each note (key, channel) half a second, one after the other.
std::string midi_file(const TempDir& dir, const std::string& name,
                      const std::vector<std::pair<uint8_t, uint8_t>>& notes) {
  std::vector<TimedEvent> events;
  double t = 0.0;
  for (const auto& [key, channel] : notes) {
    events.push_back({t, channel, EventKind::NoteOn(key, 90)});
    events.push_back({t + 0.4, channel, EventKind::NoteOff(key)});
    t += 0.5;
  }
  const std::string path = dir.file(name);
  testing::write_file(path, midi::to_smf(events));
  return path;
}

// Renders a short file at draft quality with the given extra words.
Console render(const std::string& in, const std::string& out, std::vector<std::string> extra = {}) {
  std::vector<std::string> words = {"render", in, "-o", out, "-q", "draft"};
  words.insert(words.end(), extra.begin(), extra.end());
  return cli(words);
}

unsigned flac_bits(const std::vector<uint8_t>& b) {
  return (((b[20] & 1) << 4) | (b[21] >> 4)) + 1;
}

// What the render refuses before any work: values of the command line out of their range end
// with 2, as the parser's own refusals do in every command; files, presets and sound settings it
// cannot use end with 1.
TEST(RenderCommand, RefusalsEndWithTheirKindsCodeAndWriteNothing) {
  TempDir dir;
  const std::string song = midi_file(dir, "song.mid", {{60, 0}});
  const std::string out = dir.file("out.wav");
  testing::write_file(dir.file("bad.mid"), {'M', 'T', 'h', 'd', 0, 0});
  const std::string layered = R"({"layers": [{"slot": "A", "base": "default"}]})";
  testing::write_file(dir.file("duo.json"), std::vector<uint8_t>(layered.begin(), layered.end()));
  ASSERT_EQ(::mkfifo(dir.file("pipe.mid").c_str(), 0600), 0);
  testing::write_file(dir.file("huge.mid"), testing::read_file(song));
  ASSERT_EQ(::truncate(dir.file("huge.mid").c_str(), (off_t{64} << 20) + 1), 0);
  struct Case {
    std::vector<std::string> words;
    std::string err;  // the whole of standard error, or its start when `prefix`
    bool prefix;
    int code = 1;
  };
  const Case cases[] = {
      {{"render", dir.file("never-opened.mid"), "-o", out, "--rate", "22050"},
       "error: unsupported sample rate 22050 (use 44100, 48000 or 96000)\n",
       false, 2},
      {{"render", song, "-o", out, "--rate", "44000"},
       "error: unsupported sample rate 44000 (use 44100, 48000 or 96000)\n",
       false, 2},
      {{"render", dir.file("missing.mid"), "-o", out},
       "error: cannot read " + dir.file("missing.mid") + ": No such file or directory\n",
       false},
      {{"render", dir.file("bad.mid"), "-o", out},
       "error: " + dir.file("bad.mid") + ": invalid MIDI file: ",
       true},
      {{"render", song, "-o", out, "-p", "no_such"},
       "error: unknown preset 'no_such' (see `corvane-cli presets`)\n",
       false},
      {{"render", song, "-o", out, "--piano", "nowhere"},
       "error: no piano called 'nowhere' (see `corvane-cli selections`)\n",
       false},
      {{"render", song, "-o", out, "--set", "gain=1000"}, "error: parameter 'gain' = 1000", true},
      // Gains that would overflow the samples or flush them to zero.
      {{"render", song, "-o", out, "--normalize", "1000"},
       "error: --normalize 1000 dBFS is out of range (-120 to 120)\n",
       false, 2},
      {{"render", song, "-o", out, "--band-level-db=-500"},
       "error: --band-level-db -500 dB is out of range (-120 to 120)\n",
       false, 2},
      // Bounded too, and far-off values are echoed in a form one can read.
      {{"render", song, "-o", out, "--loudness=-1e308"},
       "error: --loudness -1e308 LUFS is out of range (-69 to 0): under -70 LUFS a sound measures as silence, and with its peaks held under -1 dB none gets louder than about 0 LUFS\n",
       false, 2},
      // Loudness targets the measurement cannot read back, under its -70 LUFS gate or above what
      // held peaks allow.
      {{"render", song, "-o", out, "--loudness=-80"},
       "error: --loudness -80 LUFS is out of range (-69 to 0): under -70 LUFS a sound measures as silence, and with its peaks held under -1 dB none gets louder than about 0 LUFS\n",
       false, 2},
      {{"render", song, "-o", out, "--loudness=-69.5"},
       "error: --loudness -69.5 LUFS is out of range (-69 to 0): under -70 LUFS a sound measures as silence, and with its peaks held under -1 dB none gets louder than about 0 LUFS\n",
       false, 2},
      {{"render", song, "-o", out, "--loudness=3"},
       "error: --loudness 3 LUFS is out of range (-69 to 0): under -70 LUFS a sound measures as silence, and with its peaks held under -1 dB none gets louder than about 0 LUFS\n",
       false, 2},
      {{"render", song, "-o", out, "--normalize=-1e308"},
       "error: --normalize -1e308 dBFS is out of range (-120 to 120)\n",
       false, 2},
      {{"render", song, "-o", out, "--band-level-db=1e38"},
       "error: --band-level-db 1e38 dB is out of range (-120 to 120)\n",
       false, 2},
      {{"render", song, "-o", out, "--set", "gain=1e308"},
       "error: parameter 'gain' = 1e308 out of range [-40, 12]\n",
       false},
      // A tail is refused, not cut to fit: below 0 it would end the sound at the last event.
      {{"render", song, "-o", out, "--max-tail=-5"},
       "error: --max-tail -5 s is out of range (0 to 3600)\n",
       false, 2},
      {{"render", song, "-o", out, "--max-tail", "3600.5"},
       "error: --max-tail 3600.5 s is out of range (0 to 3600)\n",
       false, 2},
      {{"render", song, "-o", out, "--threads", "18446744073709551615"},
       "--threads: invalid value '18446744073709551615': a whole number from 0 to 1024 is "
       "needed\nRun with --help for more information.\n",
       false, 2},
      // A MIDI file is a regular file of a bounded size: a device would be read without end, a
      // FIFO without a writer would wait for ever.
      {{"render", "/dev/zero", "-o", out},
       "error: cannot read /dev/zero: not a regular file\n",
       false},
      {{"render", dir.file("pipe.mid"), "-o", out},
       "error: cannot read " + dir.file("pipe.mid") + ": not a regular file\n",
       false},
      {{"render", dir.file("huge.mid"), "-o", out},
       "error: cannot read " + dir.file("huge.mid") + ": larger than 64 MB\n",
       false},
      {{"render", dir.path().string(), "-o", out},
       "error: cannot read " + dir.path().string() + ": Is a directory\n",
       false},
      // The whole-piece renderer plays the piano only: it refuses what it would play wrongly.
      {{"render", song, "-o", out, "--legacy", "-p", "String Section"},
       "error: --legacy renders the piano only, not the string section of ",
       true},
      {{"render", song, "-o", out, "--legacy", "--set", "engine=1"},
       "error: --legacy renders the piano only, not the string section of 'default' (leave out "
       "--legacy)\n",
       false},
      {{"render", song, "-o", out, "--legacy", "--preset-file", dir.file("duo.json")},
       "error: --legacy renders the piano only, not the layers of '" + dir.file("duo.json") +
           "' (leave out --legacy)\n",
       false},
  };
  for (const Case& c : cases) {
    Console r = cli(c.words);
    EXPECT_EQ(r.code, c.code) << c.err;
    if (c.prefix) {
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_TRUE(r.out.empty());
    EXPECT_FALSE(std::filesystem::exists(out)) << c.err;
  }
}

TEST(RenderCommand, WriteFailuresEndWithTwo) {
  TempDir dir;
  const std::string song = midi_file(dir, "song.mid", {{60, 0}, {64, 0}});
  const std::string nowhere = dir.file("no/such/folder");

  // The audio file: nothing printed but the error.
  std::filesystem::create_directory(dir.file("taken.flac"));
  Console audio = render(song, nowhere + "/out.flac", {"--report", dir.file("r.json")});
  EXPECT_EQ(audio.code, 2);
  EXPECT_EQ(audio.err, "error: cannot write " + nowhere + "/out.flac: No such file or directory\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("r.json")));
  // An output that is a folder is named as one, before anything is rendered or written.
  const std::string taken = dir.file("taken.flac");
  struct FolderCase {
    std::vector<std::string> extra;
    std::string err;
  };
  const FolderCase folders[] = {
      {{"-o", taken}, "error: cannot write " + taken + ": it is a folder\n"},
      {{"-o", dir.file("a.wav"), "--report", taken},
       "error: cannot write report " + taken + ": it is a folder\n"},
      {{"-o", dir.file("a.wav"), "--load-report", taken},
       "error: cannot write load report " + taken + ": it is a folder\n"},
      {{"-o", dir.path().string()},
       "error: cannot write " + dir.path().string() + ": it is a folder\n"},
  };
  for (const FolderCase& c : folders) {
    std::vector<std::string> words = {"render", song, "-q", "draft"};
    words.insert(words.end(), c.extra.begin(), c.extra.end());
    Console folder = cli(words);
    EXPECT_EQ(folder.code, 2);
    EXPECT_EQ(folder.err, c.err);
    EXPECT_FALSE(std::filesystem::exists(dir.file("a.wav")));
    EXPECT_TRUE(std::filesystem::is_directory(taken));
    EXPECT_TRUE(std::filesystem::is_empty(taken));
  }

  // The load report is written before the audio file, the render report after it.
  const std::string out = dir.file("out.wav");
  Console load = render(song, out, {"--load-report", nowhere + "/l.json"});
  EXPECT_EQ(load.code, 2);
  EXPECT_EQ(load.err,
            "error: cannot write load report " + nowhere + "/l.json: No such file or directory\n");
  EXPECT_FALSE(std::filesystem::exists(out));
  Console report = render(song, out, {"--report", nowhere + "/r.json", "-v"});
  EXPECT_EQ(report.code, 2);
  EXPECT_TRUE(std::filesystem::exists(out));
  EXPECT_NE(report.err.find(" notes, "), std::string::npos) << report.err;
  EXPECT_EQ(report.err.find("oscillators"), std::string::npos) << report.err;
  EXPECT_NE(report.err.find("error: cannot write report " + nowhere +
                            "/r.json: No such file or directory\n"),
            std::string::npos)
      << report.err;
  // Only finished files are left: no part file anywhere.
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"out.wav", "song.mid", "taken.flac"}));
}

std::vector<std::string> names_in(const TempDir& dir) {
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RenderCommand, OutputsThatAreTheInputOrEachOtherAreRefused) {
  TempDir dir;
  const std::string song = midi_file(dir, "song.mid", {{60, 0}});
  const std::vector<uint8_t> midi = testing::read_file(song);
  const std::string preset = dir.file("p.json");
  const std::string preset_text = R"({"params": {"gain": -3}})";
  testing::write_file(preset, std::vector<uint8_t>(preset_text.begin(), preset_text.end()));
  std::filesystem::create_symlink("song.mid", dir.file("alias.mid"));
  std::filesystem::create_symlink("p.json", dir.file("alias.json"));
  std::filesystem::create_directory(dir.file("sub"));
  const std::string out = dir.file("out.wav");
  const std::string report = dir.file("r.json");
  struct Case {
    std::vector<std::string> extra;  // after render SONG
    std::string err;
  };
  // Every file the render reads is refused as each of its outputs, by any name.
  const Case cases[] = {
      {{"-o", preset, "--preset-file", preset},
       "-o " + preset + " is the preset file itself; it would be overwritten"},
      {{"-o", out, "--report", preset, "--preset-file", preset},
       "--report " + preset + " is the preset file itself; it would be overwritten"},
      {{"-o", out, "--load-report", dir.file("alias.json"), "--preset-file", preset},
       "--load-report " + dir.file("alias.json") +
           " is the preset file itself; it would be overwritten"},
      {{"-o", dir.file("sub/../p.json"), "--preset-file", dir.file("alias.json")},
       "-o " + dir.file("sub/../p.json") + " is the preset file itself; it would be overwritten"},
      {{"-o", song}, "-o " + song + " is the input file itself; it would be overwritten"},
      {{"-o", dir.file("alias.mid")},
       "-o " + dir.file("alias.mid") + " is the input file itself; it would be overwritten"},
      {{"-o", dir.file("sub/../song.mid")},
       "-o " + dir.file("sub/../song.mid") + " is the input file itself; it would be overwritten"},
      {{"-o", out, "--report", song},
       "--report " + song + " is the input file itself; it would be overwritten"},
      {{"-o", out, "--load-report", song},
       "--load-report " + song + " is the input file itself; it would be overwritten"},
      {{"-o", out, "--report", out},
       "--report " + out + " is the same file as -o " + out + "; give each output its own name"},
      {{"-o", out, "--report", dir.file("sub/../out.wav")},
       "--report " + dir.file("sub/../out.wav") + " is the same file as -o " + out +
           "; give each output its own name"},
      {{"-o", out, "--report", report, "--load-report", report},
       "--load-report " + report + " is the same file as --report " + report +
           "; give each output its own name"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = {"render", song, "-q", "draft"};
    words.insert(words.end(), c.extra.begin(), c.extra.end());
    Console r = cli(words);
    EXPECT_EQ(r.code, 2) << c.err;  // a mistake in the command line
    EXPECT_EQ(r.err, "error: " + c.err + "\n");
    EXPECT_EQ(testing::read_file(song), midi);
    EXPECT_EQ(testing::read_file(preset),
              std::vector<uint8_t>(preset_text.begin(), preset_text.end()));
    EXPECT_EQ(names_in(dir),
              (std::vector<std::string>{"alias.json", "alias.mid", "p.json", "song.mid", "sub"}))
        << c.err;
  }
  // A device may take more than one output: it is written in place.
  Console twice = render(song, "/dev/null", {"--report", "/dev/null"});
  EXPECT_EQ(twice.code, 0) << twice.err;
}

TEST(RenderCommand, LinksAreFollowedAndDevicesWrittenInPlace) {
  TempDir dir;
  const std::string song = midi_file(dir, "song.mid", {{60, 0}});
  std::filesystem::create_directory(dir.file("store"));
  testing::write_file(dir.file("store/real.wav"), {'o', 'l', 'd'});
  std::filesystem::create_symlink("store/real.wav", dir.file("out.wav"));
  std::filesystem::create_symlink(dir.file("store/r.json"), dir.file("r.json"));  // dangling
  Console linked = render(song, dir.file("out.wav"), {"--report", dir.file("r.json")});
  ASSERT_EQ(linked.code, 0) << linked.err;
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("out.wav")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("r.json")));
  const std::vector<uint8_t> wav = testing::read_file(dir.file("store/real.wav"));
  ASSERT_GT(wav.size(), 44u);
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  EXPECT_EQ(testing::read_file(dir.file("store/r.json")).at(0), '{');
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"out.wav", "r.json", "song.mid", "store"}));

  // A FIFO gets the same bytes a file would, its header stating the length up front.
  ASSERT_EQ(::mkfifo(dir.file("pipe.wav").c_str(), 0600), 0);
  std::vector<uint8_t> piped;
  std::thread reader([&] {
    std::ifstream in(dir.file("pipe.wav"), std::ios::binary);
    piped.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  });
  Console fifo = render(song, dir.file("pipe.wav"));
  reader.join();
  ASSERT_EQ(fifo.code, 0) << fifo.err;
  EXPECT_EQ(piped, wav);
  struct stat st {};
  ASSERT_EQ(::lstat(dir.file("pipe.wav").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  Console null = render(song, "/dev/null", {"--load-report", "/dev/null"});
  ASSERT_EQ(null.code, 0) << null.err;
  ASSERT_EQ(::lstat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// Makes the link `at` -> `to` as the user `uid`, in a process of that user: a second user of
// the machine, as a planted link would come from. True when it was made.
bool link_as(uid_t uid, const std::string& to, const std::string& at) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    ::_exit(::symlink(to.c_str(), at.c_str()) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// True when the user `uid` can make files in `folder`: not when a folder above it is closed to
// others, as /root is for a checkout kept there.
bool can_write_as(uid_t uid, const std::string& folder) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    ::_exit(::access(folder.c_str(), W_OK | X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(RenderCommand, LinksOfAnotherUserInASharedFolderAreNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
  constexpr uid_t kOther = 65534;  // nobody
  TempDir dir;
  const std::string song = midi_file(dir, "song.mid", {{60, 0}});
  // The victim's file, and a folder open to all with the sticky bit, as /tmp is.
  const std::string precious = dir.file("precious.txt");
  testing::write_file(precious, {'k', 'e', 'e', 'p'});
  const std::string shared = dir.file("shared");
  std::filesystem::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  if (!can_write_as(kOther, shared)) {
    GTEST_SKIP() << "another user cannot reach " << shared << " (a folder above it is closed)";
  }
  const std::vector<std::string> planted = {"song.wav", "r.json", "l.json", "room.wav"};
  for (const std::string& name : planted) {
    ASSERT_TRUE(link_as(kOther, precious, shared + "/" + name)) << name;
  }
  const std::string out = dir.file("out.wav");
  struct Case {
    std::vector<std::string> words;
    std::string link;    // named by the message
    std::string option;  // "" for the audio file, else "report " or "load report "
  };
  const Case cases[] = {
      {{"render", song, "-o", shared + "/song.wav"}, shared + "/song.wav", ""},
      {{"render", song, "-o", out, "--report", shared + "/r.json"}, shared + "/r.json", "report "},
      {{"render", song, "-o", out, "--load-report", shared + "/l.json"},
       shared + "/l.json",
       "load report "},
      {{"room", "-o", shared + "/room.wav", "--rate", "8000"}, shared + "/room.wav", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = c.words;
    if (words[0] == "render") words.insert(words.end(), {"-q", "draft"});
    Console r = cli(words);
    EXPECT_EQ(r.code, 2) << c.link;
    EXPECT_EQ(r.err, "error: cannot write " + c.option + c.link + ": " + c.link +
                         " is a symbolic link of another user in a folder open to all; it is not "
                         "followed\n");
    EXPECT_EQ(testing::read_file(precious), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    EXPECT_TRUE(std::filesystem::is_symlink(c.link));
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  // Where the kernel would follow a link, so do we: one of the follower's own in the shared
  // folder, one of the folder's owner, and another user's link in a folder not open to all.
  const std::string owned = dir.file("owned");
  std::filesystem::create_directory(owned);
  ASSERT_EQ(::chown(owned.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chmod(owned.c_str(), 01777), 0);
  ASSERT_TRUE(link_as(kOther, dir.file("a.wav"), owned + "/a.wav"));
  std::filesystem::create_symlink(dir.file("b.wav"), shared + "/b.wav");
  std::filesystem::create_directory(dir.file("plain"));
  std::filesystem::create_symlink(dir.file("c.wav"), dir.file("plain/c.wav"));
  ASSERT_EQ(::lchown(dir.file("plain/c.wav").c_str(), kOther, kOther), 0);
  for (const std::string& link : {owned + "/a.wav", shared + "/b.wav", dir.file("plain/c.wav")}) {
    Console followed = render(song, link);
    EXPECT_EQ(followed.code, 0) << link << ": " << followed.err;
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::read_symlink(link))) << link;
  }
}

// In a folder open to all, another user's FIFO and another user's file are refused as their
// links are, each with its reason: whoever reads the FIFO would get the render, and the file
// cannot be replaced. Our own FIFO there is still written: a render into a pipe is a use.
TEST(RenderCommand, AnotherUsersFifoOrFileInASharedFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
  constexpr uid_t kOther = 65534;  // nobody
  TempDir dir;
  const std::string song = midi_file(dir, "song.mid", {{60, 0}});
  const std::string shared = dir.file("shared");
  std::filesystem::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string their_fifo = shared + "/theirs.wav";
  const std::string their_file = shared + "/taken.wav";
  const std::string own_fifo = shared + "/mine.wav";
  ASSERT_EQ(::mkfifo(their_fifo.c_str(), 0666), 0);
  ASSERT_EQ(::mkfifo(own_fifo.c_str(), 0600), 0);
  testing::write_file(their_file, {'t', 'h', 'e', 'i', 'r', 's'});
  ASSERT_EQ(::chown(their_fifo.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chown(their_file.c_str(), kOther, kOther), 0);
  // A reader on the other user's FIFO: what would be written into it is seen, and nothing blocks.
  const int reader = ::open(their_fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  struct Case {
    std::string out;
    std::string why;
  };
  const Case cases[] = {
      {their_fifo, " is a FIFO of another user in a folder open to all; nothing is written into it"},
      {their_file, " is a file of another user in a folder open to all; it is not replaced"},
  };
  for (const Case& c : cases) {
    Console r = render(song, c.out);
    EXPECT_EQ(r.code, 2) << c.out;
    EXPECT_EQ(r.err, "error: cannot write " + c.out + ": " + c.out + c.why + "\n");
  }
  char byte = 0;
  EXPECT_LE(::read(reader, &byte, 1), 0) << "nothing reached the other user's FIFO";
  ::close(reader);
  EXPECT_EQ(testing::read_file(their_file), (std::vector<uint8_t>{'t', 'h', 'e', 'i', 'r', 's'}));

  std::vector<uint8_t> piped;
  std::thread read_own([&] {
    std::ifstream in(own_fifo, std::ios::binary);
    piped.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  });
  Console own = render(song, own_fifo);
  read_own.join();
  EXPECT_EQ(own.code, 0) << own.err;
  ASSERT_GT(piped.size(), 44u);
  EXPECT_EQ(std::string(piped.begin(), piped.begin() + 4), "RIFF");
}

// Names up to the file system's 255 bytes are written, though a part file's suffix would not fit
// beside them: the part file's name is shortened instead.
TEST(RenderCommand, OutputNamesUpToTheLongestAreWritten) {
  TempDir dir;
  const std::string song = midi_file(dir, "song.mid", {{60, 0}});
  const std::string accented = "\xC3\xA9";  // one character, two bytes
  const std::vector<std::string> names = {
      std::string(240, 'a') + ".wav",
      std::string(251, 'b') + ".wav",
      std::string(245, 'c') + ".flac",
      // The cut falls inside a two-byte character.
      std::string(218, 'd') + accented + std::string(31, 'd') + ".wav",
  };
  for (const std::string& name : names) {
    ASSERT_LE(name.size(), 255u);
    Console r = render(song, dir.file(name), {"--report", dir.file(name.substr(0, 250) + ".json")});
    EXPECT_EQ(r.code, 0) << name.size() << ": " << r.err;
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.file(name))) << name.size();
    std::filesystem::remove(dir.file(name));
    std::filesystem::remove(dir.file(name.substr(0, 250) + ".json"));
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"song.mid"}) << "a part file stayed";
  }
}

// The id of a process that has ended, so no process runs with it.
pid_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// Reads a FIFO to its end on a thread of its own, opened when started.
class FifoReader {
 public:
  explicit FifoReader(const std::string& path)
      : thread_([this, path] { bytes_ = testing::read_file(path); }) {}
  std::vector<uint8_t> bytes() {
    thread_.join();
    return bytes_;
  }

 private:
  std::vector<uint8_t> bytes_;
  std::thread thread_;
};

// A FIFO as the output: with no reader the render says, after a second, what it waits for, and
// writes the whole file once a reader comes; with a reader there from the start it says nothing;
// Ctrl+C while it waits ends it as Ctrl+C ends any render, leaving nothing behind.
TEST(RenderCommand, AFifoWithoutAReaderIsToldAndWrittenWhenOneComes) {
  TempDir dir;
  const std::string song = midi_file(dir, "song.mid", {{60, 0}});
  const std::string fifo = dir.file("out.wav");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string waiting = "waiting for a program to read the FIFO " + fifo + " (Ctrl+C ends the render)\n";

  auto rendering = std::async(std::launch::async, [&] { return render(song, fifo); });
  // Long enough for a draft render of one note and a second of waiting, on a busy machine too.
  ASSERT_EQ(rendering.wait_for(std::chrono::seconds(4)), std::future_status::timeout);
  FifoReader late(fifo);
  const Console told = rendering.get();
  EXPECT_EQ(told.code, 0) << told.err;
  EXPECT_EQ(told.err, waiting);
  const std::vector<uint8_t> written = late.bytes();
  ASSERT_GT(written.size(), 44u);
  EXPECT_EQ(std::string(written.begin(), written.begin() + 4), "RIFF");

  FifoReader ready(fifo);
  const Console quiet = render(song, fifo);
  EXPECT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(ready.bytes(), written);

  const pid_t child = ::fork();
  if (child == 0) {
    render(song, fifo);
    ::_exit(0);
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ::kill(child, SIGINT);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"out.wav", "song.mid"}));
}

TEST(RenderCommand, InterruptedAndLimitedWritesLeaveNoPartFiles) {
  TempDir dir;
  const std::string song = midi_file(dir, "song.mid", {{60, 0}, {64, 0}});
  const std::string out = dir.file("out.wav");

  // A render killed half-way through its file: the part file goes with it.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      auto w = wav::Writer::create(out, 2, 48000, wav::SampleFormat::F32);
      if (!w || !w->write(std::vector<float>(96000, 0.25f))) ::_exit(3);
      (void)!::write(ready[1], "r", 1);
      for (;;) ::pause();
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_EQ(names_in(dir).size(), 2u);  // the song and the part file
    ::kill(child, sig);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"song.mid"}) << sig;
  }

  // A file-size limit (ulimit -f) is a write error with a message, not a silent kill.
  const pid_t child = ::fork();
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_DFL);
    rlimit lim{};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    lim.rlim_cur = 8192;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    Console r = render(song, out);
    ::_exit(r.code == 2 && r.err == "error: cannot write " + out + ": File too large\n" ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"song.mid"});

  // Part files a dead render left beside the target go with the next write of it; a live
  // process's stay.
  const std::string stale = out + "." + std::to_string(dead_pid()) + "-0.part";
  const std::string live = out + "." + std::to_string(::getppid()) + "-0.part";
  testing::write_file(stale, {'x'});
  testing::write_file(live, {'x'});
  ASSERT_EQ(render(song, out).code, 0);
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(live));
}

TEST(RenderCommand, OutputFormatFollowsTheName) {
  TempDir dir;
  const std::string song = midi_file(dir, "song.mid", {{60, 0}});
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    const char* magic;
    unsigned bits;
    bool is_float;
  };
  const Case cases[] = {
      {"song.FLAC", {}, "fLaC", 24, false},
      {"s16.flac", {"--format", "s16"}, "fLaC", 16, false},
      {"s24.Flac", {"--format", "s24"}, "fLaC", 24, false},
      {".flac", {}, "RIFF", 32, true},
      {"song.flac.wav", {"--format", "s24"}, "RIFF", 24, false},
      {"song", {"--format", "s16"}, "RIFF", 16, false},
  };
  for (const Case& c : cases) {
    const std::string out = dir.file(c.name);
    Console r = render(song, out, c.extra);
    ASSERT_EQ(r.code, 0) << c.name << ": " << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;  // no --verbose, no warnings
    auto b = testing::read_file(out);
    ASSERT_GT(b.size(), 44u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), c.magic) << c.name;
    if (std::string(c.magic) == "fLaC") {
      EXPECT_EQ(flac_bits(b), c.bits) << c.name;
      if (testing::have_tool("flac")) {
        int status = 0;
        testing::run("flac -t -s '" + out + "' 2>&1", &status);
        EXPECT_EQ(status, 0) << c.name;
      }
    } else {
      auto d = wav::read(b);
      ASSERT_TRUE(d.ok());
      EXPECT_EQ(d->format.bits, c.bits) << c.name;
      EXPECT_EQ(d->format.is_float, c.is_float) << c.name;
      EXPECT_EQ(d->format.channels, 2);
      EXPECT_EQ(d->format.sample_rate, 48000u);
    }
  }
  Console at44 = render(song, dir.file("44.wav"), {"--rate", "44100"});
  ASSERT_EQ(at44.code, 0) << at44.err;
  EXPECT_EQ(audio::read_audio_file(dir.file("44.wav"))->sample_rate, 44100.0);
}

TEST(RenderCommand, IntegerCodes) {
  struct Case {
    float x;
    int bits;
    int32_t code;
  };
  const Case cases[] = {{1.0f, 16, 32767},   {1.5f, 16, 32767},    {-1.0f, 16, -32767},
                        {0.5f, 16, 16384},   {-0.5f, 16, -16384},  {std::nanf(""), 16, 0},
                        {1.0f, 24, 8388607}, {-2.0f, 24, -8388607}};
  for (const Case& c : cases) EXPECT_EQ(wav::to_integer(c.x, c.bits), c.code) << c.x;
}

TEST(RenderCommand, WarningsReportsAndLevels) {
  TempDir dir;
  const std::string song = midi_file(dir, "song.mid", {{60, 0}, {67, 2}, {72, 0}});
  const std::string outside = midi_file(dir, "outside.mid", {{10, 0}, {120, 0}});

  // Notes outside the keyboard: two warnings in order, a (silent) file all the same.
  const std::string silent = dir.file("silent.wav");
  Console dropped = render(outside, silent, {"--loudness", "-14", "--report", dir.file("s.json")});
  EXPECT_EQ(dropped.code, 0) << dropped.err;
  EXPECT_EQ(dropped.err,
            "warning: 2 notes outside A0-C8 were dropped\nwarning: no notes in input\n"
            "warning: silence: no loudness to bring anywhere\n");
  EXPECT_TRUE(std::filesystem::exists(silent));
  Json s = *parse_json_strict(std::string([&] {
    auto b = testing::read_file(dir.file("s.json"));
    return std::string(b.begin(), b.end());
  }()));
  EXPECT_TRUE(s["normalized_gain_db"].is_null());
  EXPECT_TRUE(s["stats"]["peak_dbfs"].is_null());
  Console quiet_norm = render(outside, dir.file("n.wav"), {"--normalize", "-1", "-v"});
  EXPECT_EQ(quiet_norm.code, 0);
  EXPECT_NE(quiet_norm.err.find("peak -inf dBFS\n"), std::string::npos) << quiet_norm.err;

  // Only channel 3 (0-based 2) is rendered; a channel without notes has none.
  Console ch3 =
      render(song, dir.file("ch3.wav"), {"--channel", "3", "--report", dir.file("c.json")});
  ASSERT_EQ(ch3.code, 0) << ch3.err;
  auto cj = testing::read_file(dir.file("c.json"));
  EXPECT_EQ(parse_json_strict(std::string(cj.begin(), cj.end()))->at("stats")["notes"], 1);
  Console ch5 = render(song, dir.file("ch5.wav"), {"--channel", "5"});
  EXPECT_EQ(ch5.err, "warning: no notes in input\n");

  // Controllers the piano does not play are counted, and told about only with --verbose.
  const std::string with_cc = dir.file("cc.mid");
  const std::vector<TimedEvent> cc_events = {{0.0, 0, EventKind::Control(7, 100)},
                                             {0.0, 0, EventKind::Control(10, 30)},
                                             {0.1, 0, EventKind::NoteOn(60, 80)},
                                             {0.5, 0, EventKind::NoteOff(60)}};
  testing::write_file(with_cc, midi::to_smf(cc_events));
  Console cc_quiet = render(with_cc, dir.file("cc.wav"));
  EXPECT_TRUE(cc_quiet.err.empty()) << cc_quiet.err;
  Console cc_told = render(with_cc, dir.file("cc.wav"), {"-v"});
  EXPECT_EQ(cc_told.err.rfind("ignored 2 non-piano MIDI events\n1 notes, ", 0), 0u) << cc_told.err;
  // The whole-song renderer counts the note's partials and says how many.
  Console cc_whole = render(with_cc, dir.file("cc.wav"), {"-v", "--legacy"});
  unsigned partials = 0;
  EXPECT_EQ(std::sscanf(cc_whole.err.c_str(), "ignored 2 non-piano MIDI events\n1 notes, %u "
                                              "oscillators, ",
                        &partials),
            1)
      << cc_whole.err;
  EXPECT_GT(partials, 0u) << cc_whole.err;

  // A peak over full scale: kept in a float WAV without a word, warned about in integer files.
  Console hot_float = render(song, dir.file("hot.wav"), {"--normalize", "3"});
  EXPECT_EQ(hot_float.code, 0);
  EXPECT_TRUE(hot_float.err.empty()) << hot_float.err;
  auto hot = audio::read_audio_file(dir.file("hot.wav"));
  ASSERT_TRUE(hot.ok());
  float peak = 0;
  for (float x : hot->left) peak = std::max(peak, std::fabs(x));
  for (float x : hot->right) peak = std::max(peak, std::fabs(x));
  EXPECT_NEAR(20 * std::log10(peak), 3.0, 1e-4);
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"--format", "s24"}, std::vector<std::string>{}}) {
    const std::string out = dir.file(extra.empty() ? "hot.flac" : "hot24.wav");
    std::vector<std::string> words = {"--normalize", "3"};
    words.insert(words.end(), extra.begin(), extra.end());
    Console r = render(song, out, words);
    EXPECT_EQ(r.err, "warning: output clips (peak +3.0 dBFS); consider --normalize -1\n") << out;
  }

  // The render report and the load report.
  const std::string report = dir.file("r.json"), load = dir.file("l.json");
  Console full = render(song, dir.file("full.wav"),
                        {"--report", report, "--load-report", load, "--set", "gain=-3", "-v",
                         "--band-level-db", "-6", "--max-tail=0"});
  ASSERT_EQ(full.code, 0) << full.err;
  EXPECT_TRUE(full.out.empty());
  // "band level {:+.1} dB, the live limiter took at most {:.1} dB", then the summary.
  float reduction = -1, audio_s = 0, render_s = 0, factor = 0, peak_db = 0;
  unsigned notes = 0;
  char tail1[8] = {}, tail2[8] = {};
  const std::size_t first_end = full.err.find('\n');
  ASSERT_NE(first_end, std::string::npos) << full.err;
  const std::string first = full.err.substr(0, first_end + 1);
  const std::string second = full.err.substr(first_end + 1);
  EXPECT_EQ(
      std::sscanf(first.c_str(), "band level -6.0 dB, the live limiter took at most %f dB%1[\n]",
                  &reduction, tail1),
      2)
      << first;
  EXPECT_GE(reduction, 0.0f);
  EXPECT_EQ(std::sscanf(second.c_str(),
                        "%u notes, %fs audio in %fs (%fx realtime), peak %f dBFS%1[\n]",
                        &notes, &audio_s, &render_s, &factor, &peak_db, tail2),
            6)
      << second;
  EXPECT_EQ(notes, 3u);
  EXPECT_EQ(std::count(full.err.begin(), full.err.end(), '\n'), 2);
  auto rb = testing::read_file(report);
  const std::string rtext(rb.begin(), rb.end());
  EXPECT_NE(rtext.back(), '\n');
  Json r = *parse_json_strict(rtext);
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  // The reader sorts keys; the order written is checked on the text.
  std::size_t at = 0;
  for (const char* key : {"\"input\"", "\"output\"", "\"preset\"", "\"quality\"", "\"sample_rate\"",
                          "\"params\"", "\"stats\"", "\"render_seconds\"", "\"realtime_factor\"",
                          "\"normalized_gain_db\"", "\"warnings\""}) {
    std::size_t found = rtext.find(std::string("\n  ") + key + ":", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  EXPECT_EQ(r["input"], song);
  EXPECT_EQ(r["preset"], "default");
  EXPECT_EQ(r["quality"], "draft");
  EXPECT_EQ(r["sample_rate"], 48000);
  ASSERT_EQ(r["params"].size(), kParamCount);
  Params expected = *params::preset("default");
  ASSERT_TRUE(expected.set("gain", -3).ok());
  for (std::size_t i = 0; i < kParamCount; ++i) {
    EXPECT_EQ(r["params"][i][0], kParamTable[i].name);
    EXPECT_EQ(r["params"][i][1].get<double>(), expected.value(i)) << kParamTable[i].name;
  }
  EXPECT_EQ(r["stats"]["notes"], 3);
  EXPECT_EQ(r["stats"]["oscillators"], 0);
  // No tail: the file ends with the last event (1.4 s), give or take a frame.
  EXPECT_NEAR(r["stats"]["duration_seconds"].get<double>(), 1.4, 2.0 / 48000);
  EXPECT_GT(r["realtime_factor"].get<double>(), 0.0);
  EXPECT_TRUE(r["warnings"].empty());

  auto lb = testing::read_file(load);
  const std::string ltext(lb.begin(), lb.end());
  EXPECT_EQ(ltext.rfind("{\"block_seconds\":0.021333333333333333,\"blocks\":[{\"load\":", 0), 0u)
      << ltext.substr(0, 80);
  EXPECT_EQ(ltext.find_first_of(" \n"), std::string::npos);
  Json l = *parse_json_strict(ltext);
  const std::size_t blocks = l["blocks"].size();
  // Blocks up to the last event's frame and one frame more, or fewer once the engine is idle.
  EXPECT_LE(blocks, static_cast<std::size_t>(std::ceil((1.4 * 48000 + 1) / 1024)));
  EXPECT_GE(blocks, static_cast<std::size_t>(std::ceil(1.4 * 48000 / 1024)));
  EXPECT_EQ(l["blocks"][0]["note_ons"], 1);
}

// The installed tool, run as a user would: the example piece to a FLAC file at -14 LUFS.
// The console tool built beside this test program.
std::filesystem::path built_tool() {
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  return std::filesystem::path(self).parent_path().parent_path() / "apps" / "corvane-cli" /
         "corvane-cli";
}

TEST(RenderCommand, ExamplePieceEndToEnd) {
  const auto tool = built_tool();
  if (!std::filesystem::exists(tool)) GTEST_SKIP() << "corvane-cli not built in this folder";
  TempDir dir;
  const std::string piece = std::string(MELVARK_SOURCE_DIR) + "/examples/first-light.mid";
  const std::string out = dir.file("out.flac"), report = dir.file("r.json"),
                    load = dir.file("l.json");
  int status = -1;
  const std::string err =
      testing::run(tool.string() + " render " + piece + " -o " + out + " --loudness -14 --report " +
                       report + " --load-report " + load + " -v 2>&1",
                   &status);
  ASSERT_EQ(status, 0) << err;
  EXPECT_NE(err.find("-14.0 LUFS, true peak "), std::string::npos) << err;
  // A streaming render counts no partials, so its summary names none.
  EXPECT_NE(err.find(" notes, "), std::string::npos) << err;
  EXPECT_EQ(err.find("oscillators"), std::string::npos) << err;
  if (testing::have_tool("flac")) {
    testing::run("flac -t -s " + out + " 2>&1", &status);
    EXPECT_EQ(status, 0);
  }
  if (testing::have_tool("ffmpeg")) {
    const std::string log = testing::run("ffmpeg -hide_banner -nostats -i " + out +
                                         " -af ebur128=peak=true -f null - 2>&1");
    const std::size_t at = log.rfind("Summary:");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string summary = log.substr(at);
    // The number after a label in the summary ("I:   -14.0 LUFS", "Peak:   -1.2 dBFS").
    auto value_after = [&](const std::string& label) {
      const std::size_t p = summary.find(label);
      EXPECT_NE(p, std::string::npos) << label << " in " << summary;
      return p == std::string::npos ? 0.0
                                    : std::strtod(summary.c_str() + p + label.size(), nullptr);
    };
    EXPECT_NEAR(value_after("I:"), -14.0, 0.1);
    EXPECT_LE(value_after("Peak:"), -1.0);
  }
  auto rb = testing::read_file(report);
  Json r = *parse_json_strict(std::string(rb.begin(), rb.end()));
  EXPECT_EQ(r["params"].size(), kParamCount);
  EXPECT_EQ(r["quality"], "final");
  EXPECT_NEAR(r["stats"]["peak_dbfs"].get<double>(), -1.0, 0.1);
  EXPECT_TRUE(std::filesystem::exists(load));
}

}  // namespace
}  // namespace melvark

namespace melvark {
namespace {

// A layered preset file: the piano hears channel 1, the string section channel 2.
TEST(RenderCommand, LayeredPresetRendersThroughTheMix) {
  TempDir dir;
  const std::string preset = dir.file("duo.json");
  const std::string text = R"({"room": "A", "layers": [
      {"slot": "A", "base": "default", "channels": [1]},
      {"slot": "B", "base": "default", "channels": [2], "octave": 1, "params": {"engine": 1}}]})";
  testing::write_file(preset, std::vector<uint8_t>(text.begin(), text.end()));

  struct Case {
    const char* name;
    uint8_t channel;  // 0-based MIDI channel of the one note
    bool sounds;
  };
  const Case cases[] = {{"piano.wav", 0, true}, {"strings.wav", 1, true}, {"nobody.wav", 5, false}};
  for (const Case& c : cases) {
    const std::string song = midi_file(dir, std::string(c.name) + ".mid", {{60, c.channel}});
    const std::string out = dir.file(c.name);
    Console r = render(song, out, {"--preset-file", preset});
    ASSERT_EQ(r.code, 0) << c.name << ": " << r.err;
    auto back = audio::read_audio_file(out);
    ASSERT_TRUE(back.ok()) << back.error();
    float peak = 0;
    for (float x : back->left) peak = std::max(peak, std::fabs(x));
    EXPECT_EQ(peak > 1e-4f, c.sounds) << c.name << " peak " << peak;
  }
}

}  // namespace
}  // namespace melvark

namespace melvark {
namespace {

// Both roads give the same file whatever their worker count (one process each, since the pool is
// sized once per process): the whole-piece renderer, and the streaming engine at Final, where the
// string bank and the voice groups share the threads.
TEST(RenderCommand, RendersDoNotDependOnThreads) {
  const auto tool = built_tool();
  if (!std::filesystem::exists(tool)) GTEST_SKIP() << "corvane-cli not built in this folder";
  TempDir dir;
  const std::string piece = std::string(MELVARK_SOURCE_DIR) + "/examples/scale.mid";
  for (const char* road : {"-q regular --legacy", "-q final"}) {
    SCOPED_TRACE(road);
    std::vector<std::vector<uint8_t>> files;
    for (const char* threads : {"1", "8"}) {
      const std::string out = dir.file(std::string("threads-") + threads + ".flac");
      int status = -1;
      const std::string err = testing::run(tool.string() + " render " + piece + " -o " + out +
                                               " " + road + " --threads " + threads + " 2>&1",
                                           &status);
      ASSERT_EQ(status, 0) << err;
      files.push_back(testing::read_file(out));
    }
    ASSERT_GT(files[0].size(), 1000u);
    EXPECT_TRUE(files[0] == files[1]);
  }
}

// A render too long for the disk and for the memory it may have says which file, how long its
// sound would be and about how much memory that takes, on both roads, instead of the system's word
// for a failed allocation; nothing is written. One process each, under a file-size limit that
// keeps the sound off the disk and a lowered address-space limit: one note, then a lone
// controller three hours later, whose silence the render keeps.
TEST(RenderCommand, ARenderTooLongForItsMemorySaysWhatItNeeds) {
  // GCC names a sanitized build by a macro, Clang by a feature test.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under a lowered address-space limit";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under a lowered address-space limit";
#endif
#endif
  const auto tool = built_tool();
  if (!std::filesystem::exists(tool)) GTEST_SKIP() << "corvane-cli not built in this folder";
  TempDir dir;
  const std::string song = dir.file("stray.mid");
  const std::vector<TimedEvent> events = {{0.0, 0, EventKind::NoteOn(60, 90)},
                                          {0.5, 0, EventKind::NoteOff(60)},
                                          {10800.0, 0, EventKind::Control(1, 10)}};
  testing::write_file(song, midi::to_smf(events));
  const std::string out = dir.file("out.flac");
  // 100 MB files and 3 GB of address space: enough to start, not to hold three hours of sound.
  for (const char* road : {"", " --legacy"}) {
    int status = -1;
    const std::string err =
        testing::run("ulimit -f 100000 && ulimit -v 3000000 && exec " + tool.string() +
                         " render " + song + " -o " + out + road + " 2>&1",
                     &status);
    ASSERT_TRUE(WIFEXITED(status)) << road << ": " << err;
    EXPECT_EQ(WEXITSTATUS(status), 1) << road << ": " << err;
    // The last event at 3 h, the default tail of 15 s: about 8 bytes a frame at 48 kHz.
    const std::string head =
        "error: not enough memory to render " + song + ": 3 h 0 min 15 s of sound needs about ";
    const std::string end = " GB of memory (its last event is at 3 h 0 min 0 s)\n";
    ASSERT_EQ(err.rfind(head, 0), 0u) << road << ": " << err;
    ASSERT_GE(err.size(), head.size() + end.size());
    EXPECT_EQ(err.substr(err.size() - end.size()), end) << road << ": " << err;
    const double gb = std::strtod(err.c_str() + head.size(), nullptr);
    EXPECT_GE(gb, 4.1) << road << ": " << err;
    EXPECT_LE(gb, 5.0) << road << ": " << err;
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"stray.mid"});
  }
}

}  // namespace
}  // namespace melvark
