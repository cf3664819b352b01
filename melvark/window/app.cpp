// The window application's start-up, player restart, status line and change tests, and the few
// window-sound operations that these need and later work completes (file, takes, touch, own range).
//
// Index
//   seams             PlayerFactory::real, thread_builder
//   helpers           setting parsers, processor time, stopping a recording
//   App::create       start-up: sound, settings, output, first engine, player, fields, links
//   App::restart      a new player; the exclusive fallbacks; moving the App over
//   status            say, changed, unsaved, ask_quit, quit_command
//   least forms       takes, touch, own range
#include "melvark/window/app.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "melvark-core/formats/midi.h"
#include "melvark-core/platform/env.h"
#include "melvark-core/platform/fileio.h"
#include "melvark-core/render/batch.h"
#include "melvark-core/stream/dynamics.h"
#include "melvark-core/stream/sound_thread.h"
#include "melvark-core/formats/utf8.h"
#include "melvark/desktop.h"
#include "melvark/live/keys.h"
#include "melvark/live/midi_out.h"
#include "melvark/live/osc_replies.h"
#include "melvark/window/settings.h"
#include "melvark/platform/system.h"
#include "melvark/presets.h"
#include "melvark/platform/device_words.h"

namespace melvark {
namespace {

// Builds and measurements each on a thread of their own; finished threads are joined at the next
// start, the rest when the builder goes.
class ThreadBuilder final : public EngineBuilder {
 public:
  ~ThreadBuilder() override {
    for (Job& job : jobs_) job.thread.join();
  }

  Result<std::unique_ptr<Engine>> build_now(const Params& params, const EngineSpec& spec,
                                            double rate) override {
    return spec.build(params, rate);
  }

  void start(BuildOrder order, OneShot<BuildResult>::Sender reply) override {
    run([order = std::move(order), reply = std::move(reply)]() mutable {
      Result<std::unique_ptr<Engine>> engine = order.spec.build(order.params, order.rate);
      if (!engine) {
        reply.send(std::move(engine).take_error());
        return;
      }
      reply.send(Built{std::move(engine).value(), 0});
    });
  }

  void measure(MeasureOrder order, OneShot<OwnRange>::Sender reply) override {
    run([order = std::move(order), reply = std::move(reply)]() mutable {
      std::shared_ptr<const Levels> levels =
          dynamics::levels(order.params, order.rate, order.quality, order.seed);
      const double range = -(*levels)[1];
      reply.send(OwnRange{std::move(order.params), range});
    });
  }

 private:
  struct Job {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  template <class F>
  void run(F work) {
    std::erase_if(jobs_, [](Job& job) {
      if (!job.done->load()) return false;
      job.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    jobs_.push_back({std::thread([work = std::move(work), done]() mutable {
                       work();
                       done->store(true);
                     }),
                     done});
  }

  std::vector<Job> jobs_;
};

bool no_sound_chosen(const LiveArgs& args) {
  const SoundArgs& sound = args.sound;
  return !args.preset_given && sound.preset == "default" && !sound.preset_file && !sound.piano && !sound.style &&
         !sound.space && sound.sets.empty() && sound.curves.empty();
}

// An unsigned 8-bit decimal with an optional leading "+".
std::optional<unsigned> parse_u8(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 255) return std::nullopt;
  return value;
}

// A decimal number as the settings store it ("0.020", "24", "inf").
std::optional<double> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The volume as the Volume buttons leave it: whole dB from -18 to +18; anything else is 0.
float stored_volume(const std::optional<std::string>& text) {
  if (!text) return 0.0f;
  std::optional<double> value = parse_decimal(*text);
  if (!value || !std::isfinite(*value)) return 0.0f;
  return static_cast<float>(std::clamp(std::round(*value), -18.0, 18.0));
}

double stored_dynamics(const std::optional<std::string>& text) {
  constexpr double kDefault = 18;
  if (!text) return kDefault;
  std::optional<double> value = parse_decimal(*text);
  if (!value || !std::isfinite(*value)) return kDefault;
  if (*value <= 0) return 0;
  return std::clamp(*value, 6.0, 60.0);
}

bool same_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// Kernel plus user time of the whole process; 0 when the system does not say.
double process_cpu_s() { return platform::process_cpu_seconds().value_or(0.0); }

// Bounds the wait for a recording to stop on a player that is about to go: its render-ahead
// thread takes commands every few milliseconds, a host's audio thread once per host block.
constexpr auto kRecordingStopWait = std::chrono::seconds(2);

// Sends the command that stops recording twice (the second ends a take's tail at once) and waits
// until the player has taken them, so a take in progress is ended before the player is dropped:
// a player dropped at once may stop before its thread reads the commands.
void stop_recording(Player& player) {
  const bool was_on = player.stats->record.load() != 0;
  player.cmds->send(Cmd::record(std::nullopt, false));
  player.cmds->send(Cmd::record(std::nullopt, false));
  if (!was_on) return;
  const auto give_up = SteadyClock::now() + kRecordingStopWait;
  while (player.stats->record.load() != 0 && SteadyClock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A difference above this counts as a change; below it is rounding in the sliders' arithmetic.
constexpr double kChangeTolerance = 1e-9;

bool differs(const Params& edited, const Params& preset) {
  for (std::size_t i = 0; i < kParamCount; ++i) {
    if (std::abs(edited.value(i) - preset.value(i)) > kChangeTolerance) return true;
  }
  const auto& ce = edited.curves();
  const auto& cp = preset.curves();
  if (ce.size() != cp.size()) return true;
  for (std::size_t i = 0; i < ce.size(); ++i) {
    if (ce[i].index != cp[i].index) return true;
    for (std::size_t k = 0; k < kCurveBars; ++k) {
      if (!(ce[i].bars[k] == cp[i].bars[k])) return true;
    }
  }
  return false;
}

}  // namespace

// ---- seams ------------------------------------------------------------------------------------

PlayerFactory PlayerFactory::real() {
  PlayerFactory factory;
  factory.rate = [](OutputMode mode, uint32_t host_rate) { return output_rate(mode, host_rate); };
  factory.start = [](std::unique_ptr<Engine> engine, double delay_s, OutputMode mode,
                     uint32_t host_rate) {
    return Player::start(std::move(engine), delay_s, mode, host_rate);
  };
  factory.release = [](Player& player) { player.release_output(); };
  return factory;
}

std::unique_ptr<EngineBuilder> thread_builder() { return std::make_unique<ThreadBuilder>(); }

// ---- helpers ----------------------------------------------------------------------------------

// ---- start-up ---------------------------------------------------------------------------------

App::App(AppSeams seams)
    : players_(std::move(seams.players)),
      builder_(seams.builder ? std::move(seams.builder) : std::shared_ptr<EngineBuilder>(thread_builder())),
      spawn_(seams.spawn ? std::move(seams.spawn)
                         : std::function<Status(std::string_view)>(
                               [](std::string_view what) { return desktop::open(what); })),
      now_(seams.now ? std::move(seams.now)
                     : std::function<SteadyClock::time_point()>([] { return SteadyClock::now(); })),
      pictures_(std::move(seams.pictures)) {
  builds_held_ = seams.builds_after_screen;
  out_ports = [] { return ports(); };
  // Builds, renders and videos use the pool from threads of their own that come and go; this
  // thread lives as long as the window does.
  render::hold_pool();
}

App::~App() {
  // What feeds the player goes first, so that nothing sends into a player being taken down.
  midi_input.reset();
  osc.reset();
  file.reset();
  take_playback.reset();
  player.reset();
}

Result<std::unique_ptr<App>> App::create(const LiveArgs& args, AppSeams seams) {
  const bool seams_behind = seams.sound_behind;
  std::unique_ptr<App> app(new App(std::move(seams)));
  App& a = *app;

  // Start-up sound.
  const bool no_sound = no_sound_chosen(args);
  SoundArgs sound = args.sound;
  if (no_sound) sound.preset = "String Section";
  Result<std::optional<PresetLayers>> chosen = sound.chosen();
  if (!chosen) return std::move(chosen).take_error();
  Params start_params;
  if (*chosen) {
    start_params = (*chosen)->layers.front().params;
  } else {
    Result<Params> preset = player_preset(sound.preset);
    if (!preset) return std::move(preset).take_error();
    start_params = std::move(preset).value();
  }
  if (Status adjusted = sound.adjust(start_params); !adjusted) return std::move(adjusted).take_error();
  EngineSpec first_spec{sound.seed, 0, quality_level(sound.quality)};

  // Settings, output mode and delay.
  OutputMode mode = OutputMode::Shared;
  uint32_t host_rate = 0;
  std::string settings_note;
  double delay_s = args.delay;
  if (args.host_rate) {
    mode = OutputMode::Host;
    host_rate = *args.host_rate;
    a.sliders = 2;
  } else {
    a.settings = args.settings ? args.settings : live::default_settings_path();
    std::error_code ec;
    const std::filesystem::file_status kind =
        a.settings ? std::filesystem::status(*a.settings, ec) : std::filesystem::file_status();
    if (a.settings && std::filesystem::exists(kind) && !std::filesystem::is_regular_file(kind)) {
      // A folder, a FIFO or a device where the settings belong: nothing is read from it or
      // written to it, and the musician is told here rather than only on standard error.
      settings_note = fmt::format(
          "The settings file {} is not a regular file, so Corvane starts on its defaults and "
          "keeps no settings: move it away to have them kept.",
          lossy_utf8(a.settings->string()));
    } else if (a.settings) {
      Result<std::optional<std::filesystem::path>> aside = live::set_aside_damaged(*a.settings);
      if (!aside) {
        settings_note = fmt::format(
            "The settings file {} is damaged and could not be moved aside ({}); Corvane starts on "
            "its defaults.",
            lossy_utf8(a.settings->string()), aside.error());
      } else if (*aside) {
        settings_note = fmt::format(
            "The settings file {} was damaged; it is kept as {} and Corvane starts on its "
            "defaults.",
            lossy_utf8(a.settings->string()), lossy_utf8((*aside)->string()));
      }
    }
    auto read = [&](std::string_view key) -> std::optional<std::string> {
      return a.settings ? live::setting(*a.settings, key) : std::nullopt;
    };
    std::optional<unsigned> level;
    if (std::optional<std::string> stored = read("sliders")) level = parse_u8(*stored);
    if (level && *level >= 1 && *level <= 3) {
      a.sliders = static_cast<uint8_t>(*level);
    } else if (a.settings) {
      std::error_code ec;
      a.sliders = std::filesystem::exists(*a.settings, ec) && !ec ? 3 : 2;
    } else {
      a.sliders = 3;
    }
    if (args.silent) {
      mode = OutputMode::Silent;
    } else if (args.exclusive || read("output") == std::optional<std::string>("exclusive")) {
      mode = OutputMode::Exclusive;
    }
    if (a.settings && std::abs(args.delay - 0.02) < 1e-9) {
      if (std::optional<std::string> stored = read("delay")) {
        std::optional<double> value = parse_decimal(*stored);
        if (value && *value >= 0 && *value <= 2) delay_s = *value;
      }
    }
  }

  // Sample rate; an exclusive device that cannot tell its rate falls back to shared output.
  std::optional<std::string> exclusive_failure;
  Result<double> rate = a.players_.rate(mode, host_rate);
  if (!rate) {
    if (mode != OutputMode::Exclusive) return std::move(rate).take_error();
    exclusive_failure = rate.error();
    mode = OutputMode::Shared;
    rate = a.players_.rate(mode, host_rate);
    if (!rate) return fail(*exclusive_failure);
  }

  const bool behind = seams_behind;
  auto first_mix = [&](double at_rate) -> Result<std::unique_ptr<Engine>> {
    if (behind) {
      // The window plays from the start; slot A's engine follows from a build of its own and
      // meanwhile the mix keeps the keys played.
      auto mix = std::make_unique<LayerMix>(at_rate);
      mix->await(1);
      return std::unique_ptr<Engine>(std::move(mix));
    }
    Result<std::unique_ptr<Engine>> engine = a.builder_->build_now(start_params, first_spec, at_rate);
    if (!engine) return std::move(engine).take_error();
    auto mix = std::make_unique<LayerMix>(at_rate);
    mix->set(0, std::move(engine).value(), LayerSpec{});
    return std::unique_ptr<Engine>(std::move(mix));
  };
  Result<std::unique_ptr<Engine>> mix = first_mix(*rate);
  if (!mix) return std::move(mix).take_error();

  // The floor applies as a restart applies it, whether or not a settings file is in use.
  Result<std::unique_ptr<Player>> started =
      a.players_.start(std::move(mix).value(), std::max(delay_s, live::min_delay_s(mode)), mode, host_rate);
  if (!started) {
    if (mode != OutputMode::Exclusive) return std::move(started).take_error();
    exclusive_failure = started.error();
    Result<double> shared_rate = a.players_.rate(OutputMode::Shared, host_rate);
    if (!shared_rate) return fail(*exclusive_failure);
    Result<std::unique_ptr<Engine>> again = first_mix(*shared_rate);
    if (!again) return std::move(again).take_error();
    mode = OutputMode::Shared;
    started = a.players_.start(std::move(again).value(), std::max(delay_s, live::min_delay_s(mode)), mode,
                               host_rate);
    if (!started) return std::move(started).take_error();
  }
  a.player = std::move(started).value();
  a.volume = a.settings ? stored_volume(live::setting(*a.settings, "volume")) : 0.0f;
  a.player->stats->volume.store(a.volume);
  a.output = a.player->mode;
  a.host_rate = host_rate;
  a.delay = std::max(delay_s, live::min_delay_s(a.output));

  std::optional<std::string> stored_midi_out, stored_midi_in, stored_preset;
  if (a.settings) {
    a.dynamics = stored_dynamics(live::setting(*a.settings, "dynamics"));
    stored_midi_out = live::setting(*a.settings, "midi_out");
    stored_midi_in = live::setting(*a.settings, "midi_in");
    stored_preset = live::setting(*a.settings, "preset");
  } else {
    a.dynamics = 18;
  }
  a.engine_spec = first_spec;
  a.engine_spec.dynamics = a.dynamics;

  // Names.
  if (!sound.preset_file) {
    if (const BuiltIn* built_in = built_in_named(sound.preset)) {
      a.preset_name = built_in->name;
    } else if (sound.preset == "default") {
      a.preset_name = "Session Player";
    } else {
      a.preset_name = sound.preset;
    }
    std::span<const BuiltIn> list = built_ins();
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].name == a.preset_name) {
        a.listed = std::pair(fmt::format("set:{}", i), a.preset_name);
        break;
      }
    }
    const std::string piano_id = "builtin:" + sound.preset;
    if (!a.listed && live::list_preset_id(piano_id)) a.listed = std::pair(piano_id, a.preset_name);
  } else {
    a.preset_name = std::filesystem::path(*sound.preset_file).stem().string();
  }

  // Fields.
  const auto now = a.now();
  a.port_check_at = now;
  a.osc_port = mode == OutputMode::Host ? 0 : args.osc_in;
  if (args.home) a.home = *args.home;
  a.recordings = a.home.empty() ? std::filesystem::path("recordings") : a.home / "recordings";
  a.midi_out_port = args.midi_out ? *args.midi_out : stored_midi_out.value_or("");
  a.peak_hold_at = now;
  if (platform::env("MELVARK_TEST_NO_KEYS") == std::optional<std::string>("1")) set_keys_off(true);
  std::optional<std::filesystem::path> stats_log;
  std::optional<std::string> log = platform::env("MELVARK_STATS_LOG");
  if (log && !log->empty()) {
    stats_log = std::filesystem::path(*log);
    set_measuring(true);
    start_stats_log(*stats_log);
  } else if (platform::env("MELVARK_MEASURE") == std::optional<std::string>("1")) {
    set_measuring(true);
  }
  a.diag = Diagnostics(std::move(stats_log), now, process_cpu_s());
  a.params = start_params;
  a.preset_params = start_params;
  for (Slot& slot : a.slots) slot = Slot{start_params, start_params, a.preset_name, {}};

  // Closing steps.
  if (*chosen && (*chosen)->layered) {
    std::vector<LayerPreset> layers = (*chosen)->layers;
    for (LayerPreset& layer : layers) {
      if (Status adjusted = sound.adjust(layer.params); !adjusted) return std::move(adjusted).take_error();
    }
    a.load_layers(std::move(layers), a.preset_name);
    // Undo must not lead back to the sound start-up put in the slots before.
    a.layout.reset();
  }
  if (no_sound && stored_preset) a.open_kept_preset(*stored_preset);

  std::string before_midi = std::move(a.status);
  a.status.clear();
  if (args.midi_in) {
    a.connect_midi(*args.midi_in);
  } else if (stored_midi_in && !trimmed(*stored_midi_in).empty()) {
    a.reconnect_midi(*stored_midi_in, midi_ports());
  }
  std::string midi_said = std::move(a.status);
  a.status = std::move(before_midi);
  if (!midi_said.empty()) a.say(std::move(midi_said));

  if (!a.midi_input) a.load_touch("");
  if (a.settings && !live::setting(*a.settings, "sliders")) {
    live::keep_setting(*a.settings, "sliders", fmt::format("{}", a.sliders));
  }
  a.listen_osc();
  if (args.file) {
    a.load_file(*args.file, false);
  }
  if (!a.home.empty()) {
    if (std::optional<std::string> note = desktop::fallback_note(a.home)) a.say(*note);
  }
  if (!settings_note.empty()) a.say(std::move(settings_note));
  if (a.settings && !a.midi_out_port.empty()) {
    std::vector<std::string> listed = a.out_ports();
    const bool present = std::any_of(listed.begin(), listed.end(), [&](const std::string& port) {
      return same_ascii_case(port, a.midi_out_port);
    });
    if (!present) a.say(fmt::format("The MIDI port “{}” isn't connected. Choose another.", a.midi_out_port));
  }
  if (exclusive_failure) {
    a.status = fmt::format(
        "Exclusive mode isn't available ({}). Corvane plays through {}.", *exclusive_failure,
        platform::mixer_words());
  } else if (a.output == OutputMode::Exclusive) {
    a.status = fmt::format("Output: {}, for Corvane alone. No other program sounds on it meanwhile.",
                           a.player->device);
  }
  if (a.player->raised) {
    const double rate_hz = a.player->clock->rate;
    auto ms = [&](uint64_t frames) { return static_cast<double>(frames) / rate_hz * 1000.0; };
    a.say(fmt::format(
        "{} takes {:.0f} ms of sound at a time, so Corvane plays {:.0f} ms after the keys here "
        "instead of {:.0f} (no dropouts).",
        a.player->device, ms(a.player->raised->first), ms(a.player->delay),
        ms(a.player->raised->second)));
  }
  if (behind) a.build_start_sound(first_spec);
  return app;
}

void App::build_start_sound(const EngineSpec& first_spec) {
  // A kept preset opened at start-up asks for its build at once: that build is the start-up
  // sound then, on the recipe every rebuild uses.
  const bool pending0 = std::any_of(pending_builds.begin(), pending_builds.end(),
                                    [&](const PendingBuild& b) { return b.place == current; });
  if (!pending0) {
    const EngineSpec spec = rebuild_at ? engine_spec : first_spec;
    rebuild_at.reset();
    auto [sender, receiver] = OneShot<BuildResult>::make();
    order_build(BuildOrder{current, params, spec, player->clock->rate}, std::move(sender));
    pending_builds.push_back({current, std::move(receiver), now()});
  }
  await_pending_slots();
  start_sound_pending = true;
}

void App::await_pending_slots() {
  uint8_t awaited = 0;
  for (const PendingBuild& b : pending_builds) {
    if (b.place < 4) awaited = static_cast<uint8_t>(awaited | (1u << b.place));
  }
  player->layers([awaited](LayerMix& mix) { mix.await(awaited); });
}

void App::order_build(BuildOrder order, OneShot<BuildResult>::Sender reply) {
  if (builds_held_) {
    held_builds_.emplace_back(std::move(order), std::move(reply));
  } else {
    builder_->start(std::move(order), std::move(reply));
  }
}

void App::order_measure(MeasureOrder order, OneShot<OwnRange>::Sender reply) {
  if (builds_held_) {
    held_measures_.emplace_back(std::move(order), std::move(reply));
  } else {
    builder_->measure(std::move(order), std::move(reply));
  }
}

void App::screen_shown() {
  if (!builds_held_) return;
  builds_held_ = false;
  for (auto& [order, reply] : held_builds_) builder_->start(std::move(order), std::move(reply));
  for (auto& [order, reply] : held_measures_) builder_->measure(std::move(order), std::move(reply));
  held_builds_.clear();
  held_measures_.clear();
}

// ---- restart ----------------------------------------------------------------------------------

Result<std::unique_ptr<Player>> App::start_player(double delay_s, OutputMode mode, uint32_t rate_hz) {
  Result<double> rate = players_.rate(mode, rate_hz);
  if (!rate) return std::move(rate).take_error();
  return players_.start(std::make_unique<LayerMix>(*rate), std::max(delay_s, live::min_delay_s(mode)),
                        mode, rate_hz);
}

Result<std::optional<std::string>> App::restart(double delay_s, OutputMode mode, uint32_t rate_hz) {
  std::unique_ptr<Player> fresh;
  std::optional<std::string> note;
  uint32_t ran_rate = rate_hz;
  const bool exclusive = mode == OutputMode::Exclusive || output == OutputMode::Exclusive;
  if (exclusive) {
    players_.release(*player);
    Result<std::unique_ptr<Player>> asked = start_player(delay_s, mode, rate_hz);
    if (asked) {
      fresh = std::move(asked).value();
    } else {
      const std::string why = asked.error();
      const bool same = mode == output && (mode != OutputMode::Host || rate_hz == host_rate);
      Result<std::unique_ptr<Player>> back = fail(why);
      if (same) {
        back = start_player(delay_s, OutputMode::Shared, rate_hz);
      } else {
        back = start_player(delay_s, output, host_rate);
        if (back) {
          ran_rate = host_rate;
        } else if (mode != OutputMode::Shared) {
          back = start_player(delay_s, OutputMode::Shared, rate_hz);
        }
      }
      // The old player stays without its device; the state goes on naming the mode it has.
      if (!back) {
        output = player->mode;
        return fail(why);
      }
      fresh = std::move(back).value();
      note = why;
    }
  } else {
    Result<std::unique_ptr<Player>> asked = start_player(delay_s, mode, rate_hz);
    if (!asked) return std::move(asked).take_error();
    fresh = std::move(asked).value();
  }

  std::optional<std::string> reopen;
  if (midi_input) reopen = midi_input->name;
  midi_input.reset();
  osc.reset();
  stop_file();
  stop_recording(*player);
  collect_takes(true);
  if (player_changing) player_changing(*player, *fresh);
  player = std::move(fresh);

  fill_velocities(*player->velocities, touch);
  output = player->mode;
  host_rate = ran_rate;
  player->stats->mute.store(muted);
  player->stats->volume.store(volume);

  pending_builds.clear();
  rebuild_again.fill(false);
  build_sounding_slots();
  // The new player's mix is empty until the builds are in: it keeps the keys played meanwhile.
  await_pending_slots();
  keep_status = true;
  if (reopen) connect_midi(*reopen);
  listen_osc();
  const double rate = player->clock->rate;
  delay = static_cast<double>(player->raised ? player->raised->second : player->delay) / rate;
  return note;
}

// ---- status line, changes, quitting -----------------------------------------------------------

void App::say(std::string text) {
  if (status.empty()) {
    status = std::move(text);
  } else {
    status = fmt::format("{} {}", status, text);
  }
}

bool App::changed() const { return differs(params, preset_params); }

bool App::unsaved() const {
  if (changed()) return true;
  for (std::size_t s = 0; s < 4; ++s) {
    if (s != current && slot_on[s] && slot_changed(s)) return true;
  }
  return false;
}

void App::ask_quit() {
  dialog = live::quit_question();
}

void App::quit_command() {
  if (unsaved()) {
    ask_quit();
  } else {
    quit = true;
  }
}

// ---- window-sound operations in their least form ----------------------------------------------


void App::load_touch(const std::string& keyboard) {
  Touch loaded;
  if (settings) {
    if (std::optional<std::string> text = live::setting(*settings, "touch:" + keyboard)) {
      if (std::optional<Touch> stored = Touch::from_text(*text)) loaded = *stored;
    }
  }
  touch = loaded;
  touch_keyboard = keyboard;
  fill_velocities(*player->velocities, touch);
}

void App::watch_own_range() {
  auto [sender, receiver] = OneShot<OwnRange>::make();
  order_measure(MeasureOrder{params, player->clock->rate, engine_spec.quality, engine_spec.seed},
                std::move(sender));
  own_range_job.emplace(std::move(receiver));
}


}  // namespace melvark
