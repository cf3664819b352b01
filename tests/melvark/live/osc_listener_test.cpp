// The OSC link end to end, against real peers: liblo's `oscsend` and `oscdump`, and `socat`.
#include "melvark/live/osc_listener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "melvark/live/player.h"
#include "melvark/live/recording_sink.h"
#include "melvark/live/threads.h"
#include "melvark/platform/midi_ports.h"
#include "test_util.h"

namespace melvark {
namespace {

using namespace std::chrono_literals;
using osc::Arg;
using std::chrono::steady_clock;

// The device outputs of this program are the scriptable fake, chosen before the sound system's
// first use.
const bool kFakeAudio = [] {
  ::setenv("MELVARK_FAKE_AUDIO", "name=Fake rate=48000 block=480", 1);
  return true;
}();

// What reached the engine: each event at its absolute frame.
struct ToneLog {
  struct Event {
    uint64_t frame = 0;
    uint8_t channel = 0;
    EventKind kind;
  };
  std::vector<Event> events;
};

// Plays a loud constant while any note is held, silence otherwise, so the live limiter works
// exactly while a note sounds.
class Tone final : public Engine {
 public:
  explicit Tone(std::shared_ptr<ToneLog> log) : log_(std::move(log)) {}
  void event(uint32_t offset, uint64_t packed) override { event_on(offset, 0, packed); }
  void event_on(uint32_t offset, uint8_t channel, uint64_t packed) override {
    const EventKind e = unpack(packed);
    log_->events.push_back({frames_ + offset, channel, e});
    if (e.kind() == EventKind::Kind::NoteOn) ++held_;
    if (e.kind() == EventKind::Kind::NoteOff && held_ > 0) --held_;
  }
  void process(std::span<float> left, std::span<float> right) override {
    process_piece(left.first(kBlockFrames), right.first(kBlockFrames));
  }
  bool pieces() const override { return true; }
  void process_piece(std::span<float> left, std::span<float> right) override {
    const float level = held_ > 0 ? 0.6f : 0.0f;  // twice that at the output: over the ceiling
    std::fill(left.begin(), left.end(), level);
    std::fill(right.begin(), right.end(), level);
    frames_ += left.size();
  }
  bool idle() const override { return held_ == 0; }
  // Its timeline is the frames it renders, so a renderer must keep calling it through silence.
  bool stays_idle() const override { return false; }
  uint32_t active_voices() const override { return held_; }

 private:
  std::shared_ptr<ToneLog> log_;
  uint64_t frames_ = 0;
  uint32_t held_ = 0;
};

bool have_peers() {
  return testing::have_tool("oscsend") && testing::have_tool("oscdump") && testing::have_tool("socat");
}

std::unique_ptr<Player> start_player(std::shared_ptr<ToneLog> log, OutputMode mode) {
  Result<std::unique_ptr<Player>> player = Player::start(std::make_unique<Tone>(std::move(log)), 0.02, mode, 0);
  EXPECT_TRUE(player.ok()) << player.error();
  return player.ok() ? std::move(player).value() : nullptr;
}

std::unique_ptr<OscIn> open(Player& player, uint16_t port = 0, ListenOptions options = {}) {
  Result<std::unique_ptr<OscIn>> link = osc::listen(player, port, "Corvane", std::move(options));
  EXPECT_TRUE(link.ok()) << link.error();
  return link.ok() ? std::move(link).value() : nullptr;
}

void oscsend(uint16_t port, const std::string& message) {
  int status = -1;
  testing::run("oscsend 127.0.0.1 " + std::to_string(port) + " " + message + " 2>&1", &status);
  EXPECT_EQ(status, 0) << message;
}

template <class Done>
bool wait_until(Done done, std::chrono::milliseconds timeout = 3s) {
  const auto end = steady_clock::now() + timeout;
  while (!done()) {
    if (steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A port free a moment ago.
uint16_t free_port() {
  platform::UdpSocket s = platform::UdpSocket::bind_loopback(0).value();
  return *s.local_port();
}

bool port_taken(uint16_t port) { return testing::udp_port_bound(port); }

using testing::Background;
using testing::thread_count;
using testing::threads_back_to;

TEST(OscListener, NotesFromOscsendReachTheEngineStampedOnArrival) {
  if (!have_peers()) GTEST_SKIP() << "liblo-tools or socat is not installed";
  auto log = std::make_shared<ToneLog>();
  std::unique_ptr<Player> player = start_player(log, OutputMode::Shared);
  ASSERT_TRUE(player);
  EXPECT_EQ(player->device, "Fake");
  std::unique_ptr<OscIn> link = open(*player);
  ASSERT_TRUE(link);
  EXPECT_NE(link->port(), 0);

  struct Sent {
    std::string message;
    EventKind kind;
    uint8_t channel;
  };
  const Sent sent[] = {
      {"/mk/note_on iii 60 100 2", EventKind::NoteOn(60, 100), 1},
      {"/mk/cc ii 64 127", EventKind::Sustain(127), 0},
      {"/mk/note_on fi 64.5 80", EventKind::NoteOn(65, 80), 0},
      {"/mk/note_off i 60", EventKind::NoteOff(60), 0},
      {"/mk/note_on ii 65 0", EventKind::NoteOff(65), 0},
  };
  std::vector<std::pair<uint64_t, uint64_t>> windows;  // earliest and latest fair stamp
  for (const Sent& s : sent) {
    const uint64_t count = link->messages();
    const uint64_t before = player->stamp();
    oscsend(link->port(), s.message);
    ASSERT_TRUE(wait_until([&] { return link->messages() > count; })) << s.message;
    windows.emplace_back(before, player->stamp());
  }
  oscsend(link->port(), "/mk/nothing_here i 1");
  ASSERT_TRUE(wait_until([&] { return link->ignored() == 1; }));
  EXPECT_EQ(link->counts_text(), "OSC messages 5 (ignored 1)   ");
  const uint64_t last = windows.back().second;
  ASSERT_TRUE(wait_until([&] { return player->clock->live() > last + 4800; }));
  player.reset();  // the engine's log is whole once the render thread has ended

  ASSERT_EQ(log->events.size(), std::size(sent));
  // The live clock runs on from the last pull and steps back when the next pull comes late, so
  // two readings can be out of order by a late pull's jitter: on a loaded machine a few ms.
  constexpr uint64_t kJitter = 480;  // 10 ms
  for (std::size_t i = 0; i < std::size(sent); ++i) {
    const ToneLog::Event& e = log->events[i];
    EXPECT_EQ(e.kind, sent[i].kind) << sent[i].message;
    EXPECT_EQ(e.channel, sent[i].channel) << sent[i].message;
    EXPECT_GE(e.frame + kJitter, windows[i].first) << sent[i].message;
    EXPECT_LE(e.frame, windows[i].second + kJitter) << sent[i].message;
  }
}

TEST(OscListener, PingThroughSocatGetsThePongFromTheListeningPort) {
  if (!have_peers()) GTEST_SKIP() << "liblo-tools or socat is not installed";
  std::unique_ptr<Player> player = start_player(std::make_shared<ToneLog>(), OutputMode::Silent);
  ASSERT_TRUE(player);
  std::unique_ptr<OscIn> link = open(*player);
  ASSERT_TRUE(link);
  int status = -1;
  const std::string out = testing::run("oscsend - /mk/ping si abc 5 | socat -t1 - UDP4-SENDTO:127.0.0.1:" +
                                           std::to_string(link->port()),
                                       &status);
  EXPECT_EQ(status, 0);
  const std::vector<osc::Message> pong = osc::decode(std::vector<uint8_t>(out.begin(), out.end()));
  ASSERT_EQ(pong.size(), 1u);
  EXPECT_EQ(pong[0].address, "/mk/pong");
  EXPECT_EQ(pong[0].args, (std::vector<Arg>{Arg::integer(11), Arg::text("Corvane"), Arg::text("abc"),
                                            Arg::integer(5)}));
  EXPECT_EQ(link->messages() + link->ignored(), 0u);
}

TEST(OscListener, OscdumpHearsTheLimiterWhileALoudNotePlaysThenOneQuietReport) {
  if (!have_peers()) GTEST_SKIP() << "liblo-tools or socat is not installed";
  std::unique_ptr<Player> player = start_player(std::make_shared<ToneLog>(), OutputMode::Shared);
  ASSERT_TRUE(player);
  std::unique_ptr<OscIn> link = open(*player);
  ASSERT_TRUE(link);
  // Subscribe from the port oscdump will listen on, then let oscdump have it.
  const uint16_t port = free_port();
  {
    platform::UdpSocket from = platform::UdpSocket::bind_loopback(port).value();
    from.send_to(osc::encode("/mk/limiting", {Arg::integer(1)}), UdpAddress::loopback(link->port()));
    ASSERT_TRUE(wait_until([&] { return link->messages() == 1; }));
  }
  testing::TempDir dir;
  const std::string dump = dir.file("dump.txt");
  Background oscdump("exec oscdump -L " + std::to_string(port) + " > " + dump);
  ASSERT_TRUE(wait_until([&] { return port_taken(port); }));
  std::this_thread::sleep_for(250ms);  // silence first: nothing is reported
  oscsend(link->port(), "/mk/note_on ii 60 127");
  std::this_thread::sleep_for(400ms);
  oscsend(link->port(), "/mk/note_off i 60");
  // The live limiter's leveller recovers at 5 dB a second after sustained limiting.
  std::this_thread::sleep_for(2000ms);
  oscdump.end();

  std::ifstream in(dump);
  std::vector<float> reports;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string stamp, address, types, name;
    float value = -1;
    words >> stamp >> address >> types >> value >> name;
    EXPECT_EQ(address, "/mk/limiting_db") << line;
    EXPECT_EQ(types, "fs") << line;
    EXPECT_EQ(name, "\"Corvane\"") << line;
    reports.push_back(value);
  }
  // A report every 100 ms while the limiter works, then a single one below 0.1.
  ASSERT_GE(reports.size(), 4u);
  EXPECT_LE(reports.size(), 20u);
  for (std::size_t i = 0; i + 1 < reports.size(); ++i) EXPECT_GE(reports[i], 0.1f) << i;
  EXPECT_LT(reports.back(), 0.1f);
}

// Reads no picture; counts the paths it was asked for.
class CountingPictures : public PictureReader {
 public:
  Result<std::array<uint8_t, 3>> vivid_colour(const std::string&) override {
    ++reads;
    return std::array<uint8_t, 3>{0xFF, 0x80, 0x00};
  }
  std::atomic<int> reads{0};
};

// Requests come from this user's programs only: the same requests sent by socat as another user
// (nobody) are dropped and counted, nothing is read for them, nothing reaches the window's
// queues and no answer comes; sent by socat as this user, they go through. Notes stay open to all.
TEST(OscListener, RequestsFromAnotherUserAreDroppedAndCounted) {
  if (!have_peers() || !testing::have_tool("setpriv")) GTEST_SKIP() << "needs socat, oscsend and setpriv";
  if (geteuid() != 0) GTEST_SKIP() << "sending as another user needs root";
  auto log = std::make_shared<ToneLog>();
  std::unique_ptr<Player> player = start_player(log, OutputMode::Silent);
  ASSERT_TRUE(player);
  auto pictures = std::make_shared<CountingPictures>();
  ListenOptions options;
  options.pictures = pictures;
  std::unique_ptr<OscIn> link = open(*player, 0, options);
  ASSERT_TRUE(link);
  const std::string requests[] = {
      "/mk/render ss /home/someone/take.mid /home/someone/Music/take.wav",
      "/mk/make_video s /home/someone/private.mid",
      "/mk/picture_color s /home/someone/photo.jpg",
      "/mk/cancel_video",
      "/mk/presets",
      "/mk/preset s Hall",
      "/mk/channels i 2",
      "/mk/space s Hall",
      "/mk/limiting i 1",
  };
  // Each from a socat of its own, all at once; socat keeps its socket a second, as a program
  // waiting for its answer would.
  auto send_all = [&](const std::string& as) {
    std::string command;
    for (const std::string& r : requests) {
      command += "(oscsend - " + r + " | " + as + "socat -t1 - UDP4-SENDTO:127.0.0.1:" +
                 std::to_string(link->port()) + ") & ";
    }
    return testing::run(command + "wait");
  };
  const std::string nobody = "setpriv --reuid 65534 --regid 65534 --clear-groups ";
  EXPECT_EQ(send_all(nobody), "");
  ASSERT_TRUE(wait_until([&] { return link->others() == std::size(requests); }))
      << link->others() << " of " << std::size(requests);
  // A note off: it counts, and leaves the limiter idle, so the subscriber's socat below is not
  // kept busy by reports.
  testing::run("oscsend - /mk/note_off i 60 | " + nobody + "socat -t0 - UDP4-SENDTO:127.0.0.1:" +
               std::to_string(link->port()));
  ASSERT_TRUE(wait_until([&] { return link->messages() == 1; }));
  EXPECT_EQ(pictures->reads, 0);
  AskQueues& asks = link->asks();
  EXPECT_EQ(asks.render.size() + asks.video.size() + asks.preset.size() + asks.channels.size() +
                asks.space.size(),
            0u);
  EXPECT_EQ(link->counts_text(), "OSC messages 1 (ignored 0, other users 9)   ");

  send_all("");
  ASSERT_TRUE(wait_until([&] { return link->messages() == 1 + std::size(requests); }))
      << link->messages();
  EXPECT_EQ(pictures->reads, 1);
  EXPECT_EQ(asks.render.size(), 1u);
  EXPECT_EQ(asks.video.size(), 2u);
  EXPECT_EQ(asks.preset.size(), 2u);
  EXPECT_EQ(asks.channels.size(), 1u);
  EXPECT_EQ(asks.space.size(), 1u);
  EXPECT_EQ(link->others(), std::size(requests));
}

// Another user who takes over the user's port the moment the user's program closes it, and
// sends a request from it, re-binding in a loop: it is never answered. The user's own request,
// sent while its socket was open, is. As root the other user is uid 65534 (nobody), made by a
// child that gives up root; as a plain user the case is skipped.
class PortTaker {
 public:
  // Starts re-binding 127.0.0.1:`port` as uid 65534, sending `request` to `link` from each
  // socket it gets and waiting a while for an answer.
  PortTaker(uint16_t port, uint16_t link, std::vector<uint8_t> request) {
    int results[2], stop[2];
    if (pipe(results) != 0 || pipe(stop) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {  // only system calls from here: other threads' locks may be held
      // Whatever else the parent had open, the user's socket among them, is not the child's.
      const int keep_low = std::min(results[1], stop[0]);
      const int keep_high = std::max(results[1], stop[0]);
      close_range(3, keep_low - 1, 0);
      close_range(keep_low + 1, keep_high - 1, 0);
      close_range(keep_high + 1, ~0U, 0);
      int counts[2] = {0, 0};  // sent, answered
      const gid_t nobody = 65534;
      if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
          setresuid(nobody, nobody, nobody) != 0) {
        counts[0] = -1;
      } else {
        sockaddr_in mine{}, to{};
        mine.sin_family = to.sin_family = AF_INET;
        mine.sin_addr.s_addr = to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        mine.sin_port = htons(port);
        to.sin_port = htons(link);
        pollfd told{stop[0], POLLIN, 0};
        while (poll(&told, 1, 0) == 0) {
          const int s = socket(AF_INET, SOCK_DGRAM, 0);
          if (bind(s, reinterpret_cast<const sockaddr*>(&mine), sizeof mine) == 0) {
            sendto(s, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            ++counts[0];
            pollfd answer{s, POLLIN, 0};
            char byte = 0;
            if (poll(&answer, 1, 300) > 0 && recv(s, &byte, 1, 0) >= 0) ++counts[1];
          }
          close(s);
          const timespec nap{0, 100'000};
          nanosleep(&nap, nullptr);
        }
      }
      (void)!write(results[1], counts, sizeof counts);
      _exit(0);
    }
    close(results[1]);
    close(stop[0]);
    results_ = results[0];
    stop_ = stop[1];
  }
  // Stops it; how many requests it sent and how many were answered (sent -1: it could not
  // become the other user).
  std::pair<int, int> finish() {
    int counts[2] = {0, 0};
    if (stop_ >= 0) close(stop_);
    stop_ = -1;
    if (results_ >= 0 && read(results_, counts, sizeof counts) != sizeof counts) counts[0] = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return {counts[0], counts[1]};
  }
  ~PortTaker() {
    finish();
    if (results_ >= 0) close(results_);
  }

 private:
  pid_t pid_ = -1;
  int results_ = -1;
  int stop_ = -1;
};

TEST(OscListener, AnotherUserWhoTakesOverTheUsersPortIsNeverAnswered) {
  if (geteuid() != 0) GTEST_SKIP() << "becoming another user (uid 65534) needs root";
  std::unique_ptr<Player> player = start_player(std::make_shared<ToneLog>(), OutputMode::Silent);
  ASSERT_TRUE(player);
  auto pictures = std::make_shared<CountingPictures>();
  ListenOptions options;
  options.pictures = pictures;
  std::unique_ptr<OscIn> link = open(*player, 0, options);
  ASSERT_TRUE(link);
  const std::vector<uint8_t> request = osc::encode("/mk/picture_color", {Arg::text("/home/someone/photo.jpg")});
  constexpr int kRounds = 3;
  int taken = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::optional<platform::UdpSocket> user(platform::UdpSocket::bind_loopback(0).value());
    const uint16_t port = *user->local_port();
    PortTaker other(port, link->port(), request);
    ASSERT_TRUE(user->send_to(request, UdpAddress::loopback(link->port())));
    // The user's program keeps its socket until the answer comes, then closes it.
    ASSERT_TRUE(user->wait_readable(3s)) << "round " << round;
    user.reset();
    // The other user has the port at once; it goes on asking for longer than any memory of
    // the port as the user's would last.
    std::this_thread::sleep_for(1s);
    const auto [sent, answered] = other.finish();
    ASSERT_GE(sent, 0) << "the child could not become uid 65534";
    EXPECT_EQ(answered, 0) << "round " << round << ": " << answered << " of " << sent << " answered";
    taken += sent;
  }
  ASSERT_GT(taken, 0) << "the other user never got the port";
  EXPECT_EQ(pictures->reads, kRounds);
  ASSERT_TRUE(wait_until([&] { return link->others() == static_cast<uint64_t>(taken); }))
      << link->others() << " of " << taken;
}

TEST(OscListener, APortHeldBySocatIsRefusedAndLeavesNothingRunning) {
  if (!have_peers()) GTEST_SKIP() << "liblo-tools or socat is not installed";
  std::unique_ptr<Player> player = start_player(std::make_shared<ToneLog>(), OutputMode::Silent);
  ASSERT_TRUE(player);
  const uint16_t port = free_port();
  Background socat("exec socat -u UDP4-RECV:" + std::to_string(port) + ",bind=127.0.0.1 OPEN:/dev/null");
  ASSERT_TRUE(wait_until([&] { return port_taken(port); }));
  const std::size_t threads = thread_count();
  const Result<std::unique_ptr<OscIn>> link = osc::listen(*player, port, "Corvane");
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error(), "port " + std::to_string(port) + " is in use by another program");
  EXPECT_TRUE(threads_back_to(threads)) << thread_count() << " threads, " << threads << " before";
}

TEST(OscListener, TwoLinksCannotShareAPort) {
  std::unique_ptr<Player> player = start_player(std::make_shared<ToneLog>(), OutputMode::Silent);
  ASSERT_TRUE(player);
  std::unique_ptr<OscIn> first = open(*player);
  ASSERT_TRUE(first);
  const Result<std::unique_ptr<OscIn>> second = osc::listen(*player, first->port(), "Corvane");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "port " + std::to_string(first->port()) + " is in use by another program");
}

// Closing completes and joins every thread the link started, whether the wake-up datagram is sent
// or the socket has to be shut down.
TEST(OscListener, ClosingJoinsEveryThreadEitherWay) {
  std::unique_ptr<Player> player = start_player(std::make_shared<ToneLog>(), OutputMode::Silent);
  ASSERT_TRUE(player);
  for (const bool by_message : {true, false}) {
    const std::size_t threads = thread_count();
    ListenOptions options;
    options.wake_by_message = by_message;
    std::unique_ptr<OscIn> link = open(*player, 0, options);
    ASSERT_TRUE(link);
    auto record = std::make_shared<testing::SinkRecord>();
    link->route(std::make_unique<testing::RecordingSink>(record));
    EXPECT_GT(thread_count(), threads);
    // Asks still queued are dropped unanswered.
    platform::UdpSocket asker = platform::UdpSocket::bind_loopback(0).value();
    asker.send_to(osc::encode("/mk/space", {Arg::text("Hall")}), UdpAddress::loopback(link->port()));
    ASSERT_TRUE(wait_until([&] { return link->asks().space.size() == 1; }));
    const auto t0 = steady_clock::now();
    link.reset();
    EXPECT_LT(steady_clock::now() - t0, 2s) << by_message;
    EXPECT_TRUE(threads_back_to(threads))
        << by_message << ": " << thread_count() << " threads, " << threads << " before";
    EXPECT_EQ(record->messages(), testing::closing_messages());
    EXPECT_FALSE(asker.wait_readable(50ms));
  }
}

TEST(OscListener, TimedNotesReachTheFakeMidiOutputWhenDue) {
  if (!have_peers()) GTEST_SKIP() << "liblo-tools or socat is not installed";
  platform::FakeMidi::Setup setup;
  setup.outputs = {"Synth 20:0"};
  platform::FakeMidi& midi = platform::FakeMidi::install(setup);
  std::unique_ptr<Player> player = start_player(std::make_shared<ToneLog>(), OutputMode::Silent);
  ASSERT_TRUE(player);
  std::unique_ptr<OscIn> link = open(*player);
  ASSERT_TRUE(link);
  Result<Connected> port = connect("synth");
  ASSERT_TRUE(port.ok()) << port.error();
  link->route(std::make_unique<PortSink>(std::move(port->port)));
  ASSERT_TRUE(link->routing());

  // A bundle 0.4 s ahead, our own bytes sent by socat; then a note for now, sent by oscsend.
  testing::TempDir dir;
  const std::string file = dir.file("bundle.osc");
  const auto t0 = steady_clock::now();
  testing::write_file(file, osc::bundle(osc::tag_of_seconds(osc::now_ntp_seconds() + 0.4),
                                        std::vector<std::vector<uint8_t>>{osc::encode(
                                            "/mk/note_on", {Arg::integer(60), Arg::integer(100), Arg::integer(3)})}));
  int status = -1;
  testing::run("socat -u OPEN:" + file + " UDP4-SENDTO:127.0.0.1:" + std::to_string(link->port()), &status);
  ASSERT_EQ(status, 0);
  oscsend(link->port(), "/mk/note_on ii 62 90");
  ASSERT_TRUE(wait_until([&] { return midi.sent().size() >= 2; }));
  std::vector<platform::FakeMidi::Sent> sent = midi.sent();
  // The untimed note usually comes first, but oscsend may start later than the bundle falls due
  // on a busy machine, so each note is found by its bytes.
  auto find = [&](std::vector<uint8_t> bytes) {
    return std::find_if(sent.begin(), sent.begin() + 2,
                        [&](const platform::FakeMidi::Sent& s) { return s.bytes == bytes; });
  };
  EXPECT_NE(find({0x90, 62, 90}), sent.begin() + 2);
  const auto timed = find({0x92, 60, 100});
  ASSERT_NE(timed, sent.begin() + 2);
  EXPECT_GE(timed->at - t0, 390ms);
  EXPECT_LT(timed->at - t0, 700ms);
  EXPECT_EQ(timed->port, "Synth 20:0");

  link.reset();  // the route's last words: sustain off and all notes off on every channel
  sent = midi.sent();
  ASSERT_EQ(sent.size(), 2u + 32u);
  for (std::size_t i = 0; i < 32; ++i) {
    const Message m = testing::closing_messages()[i];
    EXPECT_EQ(sent[2 + i].bytes, (std::vector<uint8_t>{m[0], m[1], m[2]})) << i;
  }
}

TEST(OscListener, WhatIsSentToAStoppedPlayerCountsAsDropped) {
  if (!have_peers()) GTEST_SKIP() << "liblo-tools or socat is not installed";
  std::unique_ptr<Player> player = start_player(std::make_shared<ToneLog>(), OutputMode::Silent);
  ASSERT_TRUE(player);
  std::unique_ptr<OscIn> link = open(*player);
  ASSERT_TRUE(link);
  player.reset();
  oscsend(link->port(), "/mk/note_on ii 60 100");
  ASSERT_TRUE(wait_until([&] { return link->dropped() == 1; }));
  EXPECT_EQ(link->messages(), 0u);
}

}  // namespace
}  // namespace melvark

namespace melvark {
namespace {

// A link that outlives its player can no longer hand notes on: what it drops is counted and
// shown on the status line beside the other two counts.
TEST(OscListener, DroppedMessagesShowOnTheStatusLine) {
  if (!have_peers()) GTEST_SKIP() << "liblo-tools or socat is not installed";
  std::unique_ptr<Player> player = start_player(std::make_shared<ToneLog>(), OutputMode::Silent);
  ASSERT_TRUE(player);
  std::unique_ptr<OscIn> link = open(*player);
  ASSERT_TRUE(link);
  oscsend(link->port(), "/mk/note_on ii 60 100");
  ASSERT_TRUE(wait_until([&] { return link->messages() == 1; }));
  EXPECT_EQ(link->counts_text(), "OSC messages 1 (ignored 0)   ");
  player.reset();
  oscsend(link->port(), "/mk/note_on ii 62 100");
  oscsend(link->port(), "/mk/level fi -6 1");
  ASSERT_TRUE(wait_until([&] { return link->dropped() == 2; }));
  EXPECT_EQ(link->counts_text(), "OSC messages 1 (ignored 0, dropped 2)   ");
}

}  // namespace
}  // namespace melvark
