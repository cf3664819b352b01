#include "melvark/cli/room_cmd.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "melvark-core/signal/dsp.h"
#include "melvark-core/formats/wav.h"
#include "melvark/cli/cli.h"
#include "console.h"
#include "test_util.h"

namespace melvark {
namespace {

using testing::Console;
using testing::TempDir;

using testing::cli;

wav::Format format_of(const std::string& path) {
  auto d = wav::read(testing::read_file(path));
  EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error());
  return d.ok() ? d->format : wav::Format{};
}

TEST(RoomCommand, WritesTheRoomsChannelsTheSameForTheSameSeed) {
  TempDir dir;
  const std::string a = dir.file("a.wav"), b = dir.file("b.wav"), c = dir.file("c.wav");
  Console first = cli({"room", "-o", a});
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_TRUE(first.out.empty() && first.err.empty());
  Console again = cli({"room", "-o", b, "--seed", "1", "--rate", "48000"});
  ASSERT_EQ(again.code, 0);
  Console other_seed = cli({"room", "-o", c, "--seed", "2"});
  ASSERT_EQ(other_seed.code, 0);

  // The default character names a room: four channels, float, at 48 kHz.
  wav::Format f = format_of(a);
  EXPECT_EQ(f.channels, 4);
  EXPECT_EQ(f.sample_rate, 48000u);
  EXPECT_TRUE(f.is_float);
  EXPECT_EQ(f.bits, 32);
  EXPECT_EQ(testing::read_file(a), testing::read_file(b));
  EXPECT_NE(testing::read_file(a), testing::read_file(c));
  if (testing::have_tool("soxi")) {
    EXPECT_EQ(testing::run("soxi -c " + a + " 2>&1"), "4\n");
    EXPECT_EQ(testing::run("soxi -r " + a + " 2>&1"), "48000\n");
  }
  // Only the finished file is in the folder.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 3);
}

TEST(RoomCommand, TypesAndOverrides) {
  TempDir dir;
  const auto& types = dsp::reverb_types();
  ASSERT_GT(types.size(), 2u);
  // A room type (its character above 0) in its own case and in upper case gives the same file.
  const ReverbType* room = nullptr;
  for (const ReverbType& t : types) {
    if (t.character > 0 && t.amount > 0) {
      room = &t;
      break;
    }
  }
  ASSERT_NE(room, nullptr);
  std::string upper(room->name);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_EQ(cli({"room", "--type", std::string(room->name), "-o", dir.file("t1.wav")}).code, 0);
  ASSERT_EQ(cli({"room", "--type", upper, "-o", dir.file("t2.wav")}).code, 0);
  EXPECT_EQ(testing::read_file(dir.file("t1.wav")), testing::read_file(dir.file("t2.wav")));
  // --set comes after --type: a new decay changes the file.
  ASSERT_EQ(cli({"room", "--type", std::string(room->name), "--set", "reverb_decay=0.7", "-o",
                 dir.file("t3.wav")})
                .code,
            0);
  EXPECT_NE(testing::read_file(dir.file("t1.wav")), testing::read_file(dir.file("t3.wav")));

  // The plain generator writes two channels.
  ASSERT_EQ(cli({"room", "--set", "reverb_character=0", "-o", dir.file("plain.wav")}).code, 0);
  EXPECT_EQ(format_of(dir.file("plain.wav")).channels, 2);
  // Off, unless a later --set turns the reverb up again.
  EXPECT_EQ(
      cli({"room", "--type", "off", "--set", "reverb_amount=0.5", "-o", dir.file("on.wav")}).code,
      0);

  std::string names;
  for (const ReverbType& t : types) names += (names.empty() ? "" : ", ") + std::string(t.name);
  const std::string missing_folder = dir.file("no/such/r.wav");
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  const Case failures[] = {
      {{"--type", "Off"}, "the reverb is off (reverb_amount 0)"},
      {{"--type", "Nowhere"}, "unknown reverb type 'Nowhere' (one of: " + names + ")"},
      {{"--set", "reverb_decay"}, "expected key=value, got 'reverb_decay'"},
      {{"--set", "reverb_decay=2=3"}, "reverb_decay=2=3: invalid float literal"},
      {{"--set", "reverb_decay= 2"}, "reverb_decay= 2: invalid float literal"},
      {{"--set", "reverb_amount=0"}, "the reverb is off (reverb_amount 0)"},
      {{"--set", "no_such_knob=1"}, "unknown parameter 'no_such_knob' (see `corvane-cli params`)"},
      {{"--rate", "0"}, "unsupported sample rate 0 (use 8000 to 384000)"},
  };
  for (const Case& c : failures) {
    std::vector<std::string> words = {"room", "-o", dir.file("x.wav")};
    words.insert(words.end(), c.words.begin(), c.words.end());
    Console r = cli(words);
    EXPECT_EQ(r.code, 2) << c.message;
    EXPECT_EQ(r.err, "error: " + c.message + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("x.wav")));
  }
  Console unwritable = cli({"room", "-o", missing_folder});
  EXPECT_EQ(unwritable.code, 2);
  EXPECT_EQ(unwritable.err,
            "error: cannot write " + missing_folder + ": No such file or directory\n");
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The room's output follows the rules of every output: a link is followed and the file it names
// replaced (the link stays), a FIFO or device is written in place, a folder is refused by name,
// part files of a dead run beside the target are cleared, and none of ours is left.
TEST(RoomCommand, OutputPathRules) {
  TempDir dir;
  const std::string plain = dir.file("plain.wav");
  ASSERT_EQ(cli({"room", "-o", plain}).code, 0);
  const std::vector<uint8_t> expected = testing::read_file(plain);
  ASSERT_GT(expected.size(), 44u);
  std::filesystem::remove(plain);

  std::filesystem::create_directory(dir.file("store"));
  testing::write_file(dir.file("store/real.wav"), {'o', 'l', 'd'});
  std::filesystem::create_symlink("store/real.wav", dir.file("linked.wav"));
  std::filesystem::create_symlink(dir.file("store/new.wav"), dir.file("dangling.wav"));
  for (const char* name : {"linked.wav", "dangling.wav"}) {
    Console r = cli({"room", "-o", dir.file(name)});
    ASSERT_EQ(r.code, 0) << name << ": " << r.err;
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file(name))) << name;
  }
  EXPECT_EQ(testing::read_file(dir.file("store/real.wav")), expected);
  EXPECT_EQ(testing::read_file(dir.file("store/new.wav")), expected);

  // A FIFO gets what a file would, its header stating the length up front.
  ASSERT_EQ(::mkfifo(dir.file("pipe.wav").c_str(), 0600), 0);
  std::vector<uint8_t> piped;
  std::thread reader([&] {
    std::ifstream in(dir.file("pipe.wav"), std::ios::binary);
    piped.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  });
  Console fifo = cli({"room", "-o", dir.file("pipe.wav")});
  reader.join();
  ASSERT_EQ(fifo.code, 0) << fifo.err;
  EXPECT_EQ(piped, expected);
  struct stat st {};
  ASSERT_EQ(::lstat(dir.file("pipe.wav").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(cli({"room", "-o", "/dev/null"}).code, 0);
  ASSERT_EQ(::lstat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));

  // A folder, and a link to one, are named and left as they were.
  std::filesystem::create_symlink("store", dir.file("to-store"));
  for (const std::string& folder : {dir.file("store"), dir.file("to-store")}) {
    Console r = cli({"room", "-o", folder});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "error: cannot write " + folder + ": it is a folder\n");
  }
  EXPECT_EQ(names_in(dir.path() / "store"), (std::vector<std::string>{"new.wav", "real.wav"}));

  // A part file of a run that died is cleared by the next write of its target; one of a process
  // that runs is left alone.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const std::string stale = plain + "." + std::to_string(child) + "-0.part";
  const std::string live = plain + "." + std::to_string(::getppid()) + "-0.part";
  testing::write_file(stale, {'x'});
  testing::write_file(live, {'x'});
  ASSERT_EQ(cli({"room", "-o", plain}).code, 0);
  EXPECT_FALSE(std::filesystem::exists(stale));
  std::filesystem::remove(live);
  EXPECT_EQ(testing::read_file(plain), expected);
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"dangling.wav", "linked.wav", "pipe.wav", "plain.wav",
                                      "store", "to-store"}));
}

}  // namespace
}  // namespace melvark
