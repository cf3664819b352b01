#include "melvark/cli/play_cmd.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "melvark-core/formats/midi.h"
#include "melvark-core/base/numtext.h"
#include "melvark-core/platform/fileio.h"
#include "melvark-core/stream/sound_thread.h"
#include "melvark/options.h"
#include "melvark/live/diagnostics.h"
#include "melvark/live/exclusive.h"
#include "melvark/live/midi_in.h"
#include "melvark/live/osc_listener.h"
#include "melvark/live/player.h"
#include "melvark/live/shared_out.h"
#include "melvark/live/transport.h"
#include "melvark/platform/audio_device.h"
#include "melvark/platform/device_words.h"

namespace melvark {
namespace {

using std::chrono::steady_clock;

// How often the status loop looks for Ctrl+C while it waits for the next tick: well inside the
// half second a stop may take.
constexpr auto kInterruptPoll = std::chrono::milliseconds(20);

// The longest delay the player keeps; the window's volume range.
constexpr double kLongestDelayS = 10.0;
constexpr float kVolumeBoundDb = 18.0f;

// A number for a message: shortest form, exponent when long ("1e+300", "-1").
std::string readable(double x) { return fmt::format("{}", x); }

// Set by the Ctrl+C handler, read by the status loop. Lock-free, so the handler may touch it.
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_interrupt(int) {
  // A second Ctrl+C while the first one's stop is under way ends the process at once.
  if (g_interrupted.exchange(true)) std::_Exit(130);
}

// Catches Ctrl+C while a player runs, so that the run ends as a success with every thread
// joined and every device closed. A process that ignores the key (started in the background)
// goes on ignoring it.
class InterruptCatch {
 public:
  InterruptCatch() {
    g_interrupted.store(false);
    previous_ = std::signal(SIGINT, on_interrupt);
    if (previous_ == SIG_IGN) std::signal(SIGINT, SIG_IGN);
  }
  ~InterruptCatch() { std::signal(SIGINT, previous_ == SIG_ERR ? SIG_DFL : previous_); }
  InterruptCatch(const InterruptCatch&) = delete;
  InterruptCatch& operator=(const InterruptCatch&) = delete;

  bool caught() const { return g_interrupted.load(); }
  // Sleeps until `deadline`; false when Ctrl+C came first.
  bool sleep_until(steady_clock::time_point deadline) const {
    while (!caught()) {
      const auto now = steady_clock::now();
      if (now >= deadline) return true;
      std::this_thread::sleep_for(std::min<steady_clock::duration>(deadline - now, kInterruptPoll));
    }
    return false;
  }

 private:
  void (*previous_)(int) = SIG_DFL;
};

// What --list adds on standard error: that there are no ports, when so, and the audio outputs
// the two device modes would open.
void note_devices(std::size_t midi_inputs, std::ostream& err) {
  if (midi_inputs == 0) err << "no MIDI input ports found\n";
  platform::AudioSystem& system = platform::audio_system();
  auto shared = system.shared_format();
  if (shared) {
    err << fmt::format("shared output: {} at {} Hz\n",
                       shared->name.empty() ? "default" : shared->name, plain_number(shared->rate));
  } else {
    err << fmt::format("shared output: none ({})\n",
                       shared_error_text(shared.error(), SharedStage::Format, ""));
  }
  auto card = system.exclusive_device();
  if (card) {
    err << fmt::format("exclusive output (--exclusive): {}\n",
                       card->name.empty() ? card->id : card->name);
  } else {
    err << fmt::format("exclusive output (--exclusive): none ({})\n",
                       exclusive_error_text(card.error(), "", 0));
  }
}

std::string status_line(const Player& player) {
  const Clock& clock = *player.clock;
  const Stats& stats = *player.stats;
  std::string line = fmt::format(
      "\r{:7.1f}s  voices {:3}  engine load {:5.1f}% of real time  underruns {}  late events {}   ",
      static_cast<double>(clock.frames.load()) / clock.rate, stats.voices.load(),
      static_cast<double>(stats.load.load()) / 10.0, stats.underruns.load(), stats.late.load());
  if (const uint64_t silent = stats.silent_frames.load(); silent != 0) {
    line += fmt::format("silence {:.2f}s   ", static_cast<double>(silent) / clock.rate);
  }
  if (const uint64_t refused = stats.refused.load(); refused != 0) {
    line += fmt::format("refused events {}   ", refused);
  }
  return line;
}

// What the closing line adds for the silence the underruns left, when there was any.
std::string silence_text(const Stats& stats, double rate) {
  const uint64_t silent = stats.silent_frames.load();
  return silent == 0 ? "" : fmt::format(", silence {:.2f}s", static_cast<double>(silent) / rate);
}

// What went away: a sound server's output is named as the server's (see the ready line).
std::string lost_output(const Player& p) {
  const bool server = p.device.find("PulseAudio") != std::string::npos ||
                      p.device.find("PipeWire") != std::string::npos;
  return server ? "the sound server" : "the sound device";
}

// The line that says the output was lost or is back, once each; empty when nothing changed.
std::string output_news(OutputWatch::Change change, const OutputWatch& watch, const Player& p) {
  switch (change) {
    case OutputWatch::Change::None: return "";
    case OutputWatch::Change::Lost:
      return fmt::format("{} went away; trying again every half second\n", lost_output(p));
    case OutputWatch::Change::Back: return fmt::format("the sound is back after {:.1f} s\n", watch.away_s());
    case OutputWatch::Change::LostAndBack:
      return fmt::format("{} went away and was back within a second\n", lost_output(p));
  }
  return "";
}

// What the closing line adds for events that had no room to wait for their time.
std::string refused_text(const Stats& stats) {
  const uint64_t refused = stats.refused.load();
  return refused == 0 ? "" : fmt::format(", refused events {}", refused);
}

}  // namespace

void PlayArgs::augment_args(CLI::App& command) {
  command.add_option("file", "MIDI file to play (streamed in real time, as if it arrived live)")
      ->type_name("FILE");
  command
      .add_option("--midi-in",
                  "MIDI input port to listen to (case-insensitive substring of its name)")
      ->type_name("MIDI_IN");
  command
      .add_option("--osc-in",
                  "UDP port on this machine to listen on for OSC notes and pedals (see the user "
                  "guide's \"MIDI out and OSC\")")
      ->type_name("OSC_IN")
      ->check(cli::number(cli::NumberType::U16));
  command.add_flag("--list")->description("List MIDI input ports, then exit");
  command
      .add_option("--delay",
                  "Seconds between a note arriving and being heard (render-ahead buffer); "
                  "raise it (e.g. 0.05) when the status line shows underruns or late events")
      ->type_name("DELAY")
      ->check(cli::number(cli::NumberType::F64))
      ->default_val(plain_number(0.02));
  command
      .add_option("--duration",
                  "Stop after this many seconds (MIDI input mode runs until closed otherwise)")
      ->type_name("DURATION")
      ->check(cli::number(cli::NumberType::F64));
  command
      .add_option("--volume",
                  "Output volume in dB ahead of the limiter (0 = as the engine renders; the "
                  "limiter keeps raised peaks from clipping)")
      ->type_name("VOLUME")
      ->check(cli::number(cli::NumberType::F32))
      ->default_val(plain_number(0.0f));
  command.add_flag("--silent")->description("Render but send the audio nowhere (no sound device needed)");
  command.add_flag("--exclusive")
      ->description(fmt::format("Take the sound card for this program alone ({}): a shorter "
                                "delay, and no other program sounds on it meanwhile",
                                platform::exclusive_mode_words()));
  SoundArgs::augment_args(command);
}

Result<PlayArgs> PlayArgs::from_arg_matches_mut(const CLI::App& command) {
  PlayArgs args;
  auto text = [&](const char* name) -> std::optional<std::string> {
    const CLI::Option* o = command.get_option_no_throw(name);
    if (!o || o->count() == 0) return std::nullopt;
    return o->as<std::string>();
  };
  auto flag = [&](const char* name) -> Result<bool> {
    const CLI::Option* o = command.get_option_no_throw(name);
    if (!o) return cli::missing(name);
    return o->count() > 0;
  };
  args.file = text("file");
  args.midi_in = text("--midi-in");
  Result<std::optional<uint16_t>> osc = cli::optional_number<uint16_t>(command, "--osc-in");
  if (!osc) return std::move(osc).take_error();
  args.osc_in = *osc;
  Result<bool> list = flag("--list");
  if (!list) return std::move(list).take_error();
  args.list = *list;
  Result<double> delay = cli::number_value<double>(command, "--delay");
  if (!delay) return std::move(delay).take_error();
  args.delay_s = *delay;
  Result<std::optional<double>> duration = cli::optional_number<double>(command, "--duration");
  if (!duration) return std::move(duration).take_error();
  args.duration_s = *duration;
  Result<float> volume = cli::number_value<float>(command, "--volume");
  if (!volume) return std::move(volume).take_error();
  args.volume_db = *volume;
  Result<bool> silent = flag("--silent");
  if (!silent) return std::move(silent).take_error();
  args.silent = *silent;
  Result<bool> exclusive = flag("--exclusive");
  if (!exclusive) return std::move(exclusive).take_error();
  args.exclusive = *exclusive;
  Result<SoundArgs> sound = SoundArgs::from_arg_matches_mut(command);
  if (!sound) return std::move(sound).take_error();
  args.sound = std::move(sound).value();
  return args;
}

OutputMode play_mode(const PlayArgs& args) {
  if (args.silent) return OutputMode::Silent;
  return args.exclusive ? OutputMode::Exclusive : OutputMode::Shared;
}

uint64_t duration_frames(double duration_s, double rate) {
  const double frames = duration_s * rate;
  if (!(frames > 0)) return 0;  // negative or not a number
  // 2^64 as a double; every double below it converts without overflow.
  if (frames >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(frames);
}

bool StopRule::stops(uint64_t frames, bool file_done, Stats& stats, SteadyTime now) {
  if (limit_ && frames >= *limit_) return true;
  if (!music_end_) return false;
  if (!file_done || frames <= *music_end_) return false;
  if (stats.voices.load() != 0) {
    quiet_since_.reset();
    return false;
  }
  const float left = stats.peak_left.exchange(0.0f);
  const float right = stats.peak_right.exchange(0.0f);
  if (left >= kQuietPeak || right >= kQuietPeak) {
    quiet_since_.reset();
    return false;
  }
  if (!quiet_since_) {
    quiet_since_ = now;
    return false;
  }
  return now - *quiet_since_ > std::chrono::seconds(2);
}

Status play_live(PlayArgs args, std::ostream& out, std::ostream& err,
                 std::shared_ptr<PictureReader> pictures) {
  if (args.list) {
    const std::vector<std::string> ports = midi_ports();
    out << "MIDI inputs:\n";
    for (const std::string& name : ports) out << fmt::format("  {}\n", name);
    out.flush();
    note_devices(ports.size(), err);
    return {};
  }
  if (!args.file && !args.midi_in && !args.osc_in) {
    return fail("give a MIDI file to play, or --midi-in PORT (see --list), or --osc-in PORT");
  }

  // Bounds: a delay the player can keep (its ring holds the lead twice over), a volume within
  // the window's range, and a duration that is a length of time.
  if (!(args.delay_s >= 0.0 && args.delay_s <= kLongestDelayS)) {
    return fail("--delay {} s is out of range (0 to {})", readable(args.delay_s), kLongestDelayS);
  }
  if (args.duration_s && !(*args.duration_s >= 0.0)) {
    return fail("--duration {} s is out of range (0 or more)", readable(*args.duration_s));
  }
  if (!(std::fabs(args.volume_db) <= kVolumeBoundDb)) {
    return fail("--volume {} dB is out of range (-{} to {})", fmt::format("{}", args.volume_db), kVolumeBoundDb,
                kVolumeBoundDb);
  }

  const OutputMode mode = play_mode(args);
  Result<double> rate = output_rate(mode, 0);
  if (!rate) return std::move(rate).take_error();
  Result<SoundSelection> selection = SoundSelection::read(args.sound);
  if (!selection) return std::move(selection).take_error();
  Result<Params> params = selection->params();
  if (!params) return std::move(params).take_error();

  // Before the engine is built, so that its worker threads start at the sound threads' level
  // rather than wait behind every busy program until the player starts.
  on_sound_thread_start(&raise_sound_thread);
  const auto t0 = steady_clock::now();
  Result<std::unique_ptr<Engine>> engine = selection->engine(*params, *rate);
  if (!engine) return std::move(engine).take_error();
  Result<std::unique_ptr<Player>> started =
      Player::start(std::move(engine).value(), args.delay_s, mode, 0);
  if (!started) return std::move(started).take_error();
  // Declared first, so released last: everything below feeds it.
  std::unique_ptr<Player> player = std::move(started).value();
  Player& p = *player;
  p.stats->volume.store(args.volume_db);
  const std::chrono::duration<double> ready_s = steady_clock::now() - t0;
  // The delay the player keeps: at least the output's shortest, raised for a device that takes
  // large blocks.
  const double delay_used_s = static_cast<double>(p.delay) / *rate;
  err << fmt::format("engine ready in {:.1f}s; output {} at {} Hz; delay {:.2f}s\n",
                     ready_s.count(), p.device, plain_number(*rate), delay_used_s);
  err.flush();

  std::optional<MidiConnection> midi;
  if (args.midi_in) {
    Result<MidiConnection> connected = connect_midi(p, *args.midi_in);
    if (!connected) return std::move(connected).take_error();
    midi = std::move(connected).value();
    err << fmt::format("listening on MIDI input '{}'\n", midi->name);
    err.flush();
  }
  std::unique_ptr<OscIn> osc_link;
  if (args.osc_in) {
    Result<std::unique_ptr<OscIn>> opened = osc::listen(p, *args.osc_in, "Corvane", {std::move(pictures)});
    if (!opened) return fail("OSC: {}", opened.error());
    osc_link = std::move(opened).value();
    err << fmt::format("listening for OSC on 127.0.0.1:{}\n", osc_link->port());
    err.flush();
  }

  auto done = std::make_shared<std::atomic<bool>>(false);
  std::optional<Streaming> streaming;
  std::optional<uint64_t> music_end;
  if (args.file) {
    Result<std::vector<uint8_t>> bytes = midi::read_file(*args.file);
    if (!bytes) return fail("cannot read {}: {}", *args.file, bytes.error());
    Result<Performance> song = midi::parse(*bytes);
    if (!song) return fail("{}: {}", *args.file, song.error());
    auto stop = std::make_shared<std::atomic<bool>>(false);
    streaming.emplace(play_file(PlayerLinks::of(p), *song, stop, done));
    // Past this the file has played out; saturating, as a sample time near the end of the count
    // would otherwise wrap.
    music_end = streaming->end() > UINT64_MAX - p.delay ? UINT64_MAX : streaming->end() + p.delay;
  }

  std::optional<uint64_t> limit;
  if (args.duration_s) limit = duration_frames(*args.duration_s, *rate);
  StopRule rule(limit, music_end);
  InterruptCatch interrupt;
  OutputWatch output;
  bool line_open = false;
  for (;;) {
    // A whole second from the end of the last tick, so that three quiet ticks always span more
    // than the 2 s the rule asks for.
    if (!interrupt.sleep_until(steady_clock::now() + std::chrono::seconds(1))) break;
    p.catch_up();
    // A lost or returning output is said on a line of its own, between two status lines.
    if (const std::string said = output_news(output.step(*p.stats, steady_clock::now()), output, p);
        !said.empty()) {
      err << (line_open ? "\n" : "") << said;
      line_open = false;
    }
    err << status_line(p);
    if (output.away()) err << "output lost   ";
    if (osc_link) err << osc_link->counts_text();
    err.flush();
    line_open = true;
    if (rule.stops(p.clock->frames.load(), done->load(), *p.stats, steady_clock::now())) break;
  }
  if (interrupt.caught()) {
    // Ended from the keyboard: the status line is finished so that the shell's prompt starts
    // on a line of its own, and nothing else is said.
    if (line_open) err << "\n";
    err.flush();
    return {};
  }
  const double played_s = static_cast<double>(p.clock->frames.load()) / p.clock->rate;
  err << "\n"
      << fmt::format("done: {:.1f}s played, underruns {}, late events {}{}{}\n", played_s,
                     p.stats->underruns.load(), p.stats->late.load(),
                     silence_text(*p.stats, p.clock->rate), refused_text(*p.stats));
  // A device that keeps a queue of its own: the latency that queue settled at.
  if (const uint64_t queued = p.stats->device_queue.load(); queued != 0) {
    const double rate_ms = p.clock->rate / 1000.0;
    err << fmt::format("latency {:.0f} ms at the end: the delay, and {:.0f} ms queued in the sound "
                       "device (its least {:.0f} ms)\n",
                       static_cast<double>(p.delay + queued) / rate_ms,
                       static_cast<double>(queued) / rate_ms,
                       static_cast<double>(p.stats->device_queue_target.load()) / rate_ms);
  }
  err.flush();
  return {};
}

}  // namespace melvark
