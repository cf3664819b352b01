// The window application's state, `App`: the live player and everything the window shows,
// edits, plays and links to, as plain logic that needs no display. The window owns one `App`
// and touches it only on its own thread; background work reports back through one-shot channels
// and shared atomics that `App::tick` polls once per frame.
//
// Index
//   OneShot           a one-result channel from a background thread to the tick
//   PlayerFactory     seam: how players are started (real devices, silent, fakes)
//   EngineBuilder     seam: how slot engines and own-range measurements are made
//   AppSeams          the four seams together (players, builder, spawner, clock)
//   LiveArgs          what the window's command line hands to `App::create`
//   Slot, FilePlay, Compare, Dialog   records the App holds
//   App               fields in groups, then operations:
//     create (app.cpp)                start-up
//     restart (app.cpp)               a new player for another delay, mode or host rate
//     say, changed, unsaved, ask_quit (app.cpp)
//     tick, build results, own range (app_tick.cpp)
//     slots, layers, builds, comparing (app_sound.cpp)
//     presets, layered presets, saving, the host's text (app_presets.cpp)
//     MIDI input, MIDI out, thru, the OSC link (app_links.cpp)
//     answers to OSC asks, part renders (app_asks.cpp)
//     sliders, chance, curves, output, dynamics, reverb and lists (app_sliders.cpp)
//     playing a MIDI file (app_files.cpp)
//     keyboard takes, recorded takes and their saves (app_takes.cpp)
//     commands (app_actions.cpp), boxes opened and confirmed (app_dialogs.cpp)
//     touch and own range in their least form (app.cpp, end)
//
// Call flow of a frame: the window counts `frames`, calls `tick` once, then draws from the
// fields. Lifecycle: `App::create` → `tick` per frame → `~App` (MIDI input, OSC link, file and
// take playback go first, then the player that they feed, then the build threads are joined).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "melvark-core/formats/json.h"
#include "melvark-core/base/params.h"
#include "melvark-core/result.h"
#include "melvark-core/stream/engine.h"
#include "melvark-core/stream/layers.h"
#include "melvark/file_dialogs.h"
#include "melvark/live/device.h"
#include "melvark/live/diagnostics.h"
#include "melvark/live/key_take.h"
#include "melvark/live/midi_in.h"
#include "melvark/live/osc_listener.h"
#include "melvark/live/player.h"
#include "melvark/live/recorder.h"
#include "melvark/live/sliders.h"
#include "melvark/live/transport.h"
#include "melvark/recipe.h"
#include "melvark/sound.h"
#include "melvark/window/actions.h"
#include "melvark/window/audio_render.h"
#include "melvark/window/curves.h"
#include "melvark/window/dialogs.h"
#include "melvark/window/live_args.h"
#include "melvark/window/part_render.h"
#include "melvark/window/playing_rules.h"
#include "melvark/window/sound_names.h"
#include "melvark/window/takes.h"
#include "melvark/window/vary.h"
#include "melvark/window/video_box.h"
#include "melvark/window/window_presets.h"

namespace melvark {

using SteadyClock = std::chrono::steady_clock;

// One result handed from a background thread to the window thread. The sender sends at most
// once; a sender dropped without sending closes the channel, which the receiver sees.
template <class T>
class OneShot {
  struct State {
    std::mutex mutex;
    std::optional<T> value;
    bool closed = false;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { close(); }
    void send(T value) {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      if (!state_->closed) state_->value = std::move(value);
      state_->closed = true;
      state_.reset();
    }

   private:
    void close() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  enum class Poll { Empty, Value, Closed };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // Never waits: a value, nothing yet, or a channel closed without a value.
    Poll poll(std::optional<T>& out) {
      std::lock_guard lock(state_->mutex);
      if (state_->value) {
        out = std::move(state_->value);
        state_->value.reset();
        return Poll::Value;
      }
      return state_->closed ? Poll::Closed : Poll::Empty;
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

// Starts live players. `release` lets a running player's device go while the player stays, so
// that an exclusive device can be opened again by its successor.
struct PlayerFactory {
  std::function<Result<double>(OutputMode, uint32_t host_rate)> rate;
  std::function<Result<std::unique_ptr<Player>>(std::unique_ptr<Engine>, double delay_s,
                                                OutputMode, uint32_t host_rate)>
      start;
  std::function<void(Player&)> release;

  // The devices of each mode (`output_rate`, `Player::start`).
  static PlayerFactory real();
};

// A slot engine to build: place 0..3 is a slot, 4 the comparison's sound.
struct BuildOrder {
  std::size_t place = 0;
  Params params;
  EngineSpec spec;
  double rate = 48000;
};
struct Built {
  std::unique_ptr<Engine> engine;
  double figure = 0;  // the build's own figure; nothing here reads it
};
using BuildResult = Result<Built>;
// The parameters measured and the sound's own dynamic range in dB.
using OwnRange = std::pair<Params, double>;

struct MeasureOrder {
  Params params;
  double rate = 48000;
  QualityLevel quality = QualityLevel::Final;
  uint64_t seed = 1;
};

// Makes engines away from the window thread. Whoever starts a thread joins it: the builder joins
// every thread it started when it is dropped.
class EngineBuilder {
 public:
  virtual ~EngineBuilder() = default;
  // On the calling thread: the first engine of start-up and of a fallback.
  virtual Result<std::unique_ptr<Engine>> build_now(const Params& params, const EngineSpec& spec,
                                                    double rate) = 0;
  virtual void start(BuildOrder order, OneShot<BuildResult>::Sender reply) = 0;
  virtual void measure(MeasureOrder order, OneShot<OwnRange>::Sender reply) = 0;
};

// Builds on threads of its own with `EngineSpec::build` and measures with `dynamics::levels`.
std::unique_ptr<EngineBuilder> thread_builder();

struct AppSeams {
  PlayerFactory players = PlayerFactory::real();
  std::shared_ptr<EngineBuilder> builder;  // none: `thread_builder()`
  // Opens a file, folder or address with the desktop's program; none: `desktop::open`.
  std::function<Status(std::string_view)> spawn;
  // none: the steady clock
  std::function<SteadyClock::time_point()> now;
  // Reads pictures for the OSC link's "/mk/picture_color"; none: every request is answered
  // "failed". The program hands down the video layer's reader.
  std::shared_ptr<PictureReader> pictures;
  // The start-up sound is built behind a playing window (`App::sound_ready` says when it is
  // in) instead of inside `App::create`; keys played meanwhile sound once it is in.
  bool sound_behind = false;
  // Builds and measurements ordered before `App::screen_shown` wait for it: a first start fills
  // the disk caches (rooms, bodies) then, and would share the processor with the window's own
  // start, holding back the main screen.
  bool builds_after_screen = false;
};

// One sound slot (A to D).
struct Slot {
  Params params;
  Params preset_params;
  std::string preset_name;
  std::vector<Params> undo;
};

// The open MIDI file and its transport.
struct FilePlay {
  std::string path;
  std::optional<double> start_s;
  std::optional<Transport> transport;
  // MIDI out of the file: its timed messages (read when MIDI out first needs them) and the
  // running sender with its port's full name; the sender goes before the transport it follows.
  std::optional<Song> out_song = std::nullopt;
  std::unique_ptr<Sender> sender = nullptr;
  std::string sender_port = {};
  // How busy each of 600 equal slices of the file is, for the timeline.
  std::vector<float> profile = {};
  // "The file has finished." was said for this play; playing again says it again at its end.
  bool finish_said = false;
};

// An open comparison with another preset; its sound plays in place 4.
struct Compare {
  Params params;
  std::string name;
  bool hearing_other = false;
  // Every row blends between `yours` (the edited sound when the comparison began) and `params`.
  Params yours = {};
  std::string your_name = {};
  std::vector<std::pair<std::string, std::string>> differing = {};  // (group label, slider name)
  std::vector<std::string> locked = {};  // kept by the compare box
  double all_at_once = 0;           // kept by the compare box
  bool layered = false;             // compared with the first layer of a layered preset
  bool hidden_differ = false;       // a parameter outside the shown groups differs too
  bool taken = false;               // the edited slot's undo list holds the sound before the first take
};

// ---- Window sound: records of the slots' layout and of the sound boxes -----------------------

namespace live {
// What a layered preset changes in the slots, kept so that Undo can bring it back.
struct Layout {
  Slot edited;
  std::array<Slot, 4> slots;
  std::size_t current = 0;
  std::array<LayerSpec, 4> specs{};
  std::size_t room = 0;
  std::array<bool, 4> on{};
};
// The channels of a mask as 1-based numbers, runs of three or more as "{first}-{last}", joined
// by "," ("1-3,5,6,10"; every channel "1-16"; none "").
std::string channels_label(uint16_t mask);
// The slider groups a comparison shows: the groups of the engine both sounds play, else the
// piano's eleven followed by the string section's own seven.
std::vector<SliderGroup> compare_panels(const Params& yours, const Params& theirs);
}  // namespace live

// The boxes of the window: one model, `live::Dialog` (live/dialogs.h).
using live::AboutBox;
using live::CompareBox;
using live::CurveBox;
using live::Dialog;
using live::LayerBox;
using live::ListBox;
using live::ListKind;
using live::QuestionBox;
using live::RenderBox;
using live::TextBox;
using live::VideoDialog;

// The velocity table filled from a curve, as the window's playing rules give it.
using live::fill_velocities;

// A shared stop flag and done flag around a take player's handle.
struct TakePlayback {
  std::unique_ptr<Playing> playing;
  std::shared_ptr<std::atomic<bool>> done;
};

class App {
 public:
  // The texts of start-up; fails when no sound can be started.
  static Result<std::unique_ptr<App>> create(const LiveArgs& args, AppSeams seams = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- app.cpp ------------------------------------------------------------------------------

  // Success without text: the mode asked runs. Success with text: a fallback runs (`output`
  // says which) and the text is why the mode asked failed.
  Result<std::optional<std::string>> restart(double delay_s, OutputMode mode, uint32_t host_rate);

  // Appends to the status line after one space.
  void say(std::string text);
  bool changed() const;
  bool unsaved() const;
  void ask_quit();
  // The Quit command: asks first when something is unsaved, else closes. Inside a plug-in host
  // the command never gets here.
  void quit_command();

  // ---- app_tick.cpp -------------------------------------------------------------------------

  void tick();
  void diag_tick();
  std::string details() const;

  // ---- window-sound operations used here, in their least form -------------------------------

  void start_build_slot(std::size_t place);
  // A build for every slot that is on, and for the compared preset's place while comparing.
  void build_sounding_slots();
  void sync_layers();
  void push_room();
  void push_undo();
  void collect_takes(bool wait);
  void load_touch(const std::string& keyboard);
  bool slot_changed(std::size_t slot) const;
  void watch_own_range();
  std::vector<std::pair<std::string, std::string>> preset_order() const;
  enum class Step : uint8_t { Previous, Next };
  std::optional<std::string> preset_step(const std::vector<std::pair<std::string, std::string>>& order,
                                         Step step) const;
  void open_kept_preset(const std::string& id);
  void load_layers(std::vector<LayerPreset> layers, std::string name);

  // ---- Window sound: slots, layers, builds, comparing (app_sound.cpp) -------------------------

  // True when the only sounding slot moved with the edit.
  bool switch_slot(std::size_t slot);
  void toggle_layer(std::size_t slot);
  void solo_or_mute(std::size_t slot, bool solo);
  // Kinds: 0 on/off, 1 level, 2 octave, 3 delay, 4 all channels, 5 one channel, 6 close. Acts
  // on the slot of the open layer settings box only.
  void layer_edit(LayerEditKind kind, int8_t change);
  void use_room(std::size_t slot);
  void copy_to_slot(std::size_t target);
  void vacate(std::size_t slot);
  // The audibility rule: on, not muted, and soloed or no slot on is soloed; never while the
  // compared preset is heard.
  bool heard(std::size_t slot) const;
  void push_audible();
  void push_mix(std::size_t slot);
  // The heard slots in letter order, as layers, with the room they play in.
  HeardLayers heard_layers() const;
  void start_compare(const std::string& id);
  void compare_hear(bool theirs);
  void compare_set(std::string_view slider, double position);
  void end_compare();

  // ---- Window sound: presets, layered presets, host text (app_presets.cpp) -------------------

  struct PresetRead {
    Params params;  // the first layer's
    std::string name;
    bool layered = false;
  };
  Result<PresetRead> preset_by_id(const std::string& id) const;
  // A preset that cannot be read: its error on standard error, the status line says so by name.
  void preset_unreadable(const std::string& id, const std::string& error);
  std::vector<std::pair<std::string, std::string>> preset_items() const;
  void open_preset(const std::string& id);
  void step_preset(Step step);
  void preset_by_letter(char32_t typed);
  // A row chosen in the preset list: a heading keeps the list open, a preset closes it and opens
  // the preset, asking first when something is unsaved.
  void preset_row_chosen(const std::string& key);
  void open_save_box();
  // The save box's confirmation with the text typed.
  void save_typed(std::string_view typed);
  // What saving writes, and the slots that are on in letter order (two or more: layered).
  std::pair<Json, std::vector<std::size_t>> preset_json() const;
  void delete_preset();
  void delete_preset_file(const std::filesystem::path& path, const std::string& name);
  void restore_layout(live::Layout layout);
  // The state a plug-in host kept; the error is the layered preset reader's.
  Status load_piano_text(std::string_view text);
  // The folder holding "presets"; none: the desktop's user folder.
  std::filesystem::path own_folder() const;
  // Ticks while a build is pending or due, for at most `kBuildWait`.
  void wait_for_builds();

  std::optional<live::Layout> layout;
  std::optional<std::filesystem::path> user_dir;
  // MIDI input, thru and OSC links (app_links.cpp).
  void connect_midi(const std::string& name);
  void reconnect_midi(const std::string& name, const std::vector<std::string>& ports);
  // The once-a-second port check: the input half, then the output half.
  void check_ports(SteadyClock::time_point at);
  void set_midi_out(bool on);
  // Opens the list of MIDI output ports (kind `live::ListKind::MidiOutPorts`), the chosen port
  // preselected; with no port only says so.
  void choose_midi_out();
  // The port's full name; does not change `midi_out_on`, `midi_out_live` or `midi_out_lost`.
  Result<std::string> reopen_midi_out();
  bool midi_out_connected() const;
  void set_thru(bool on);
  // True when a thru port is open and took the message.
  bool thru_send(const Message& message);
  Status try_osc();
  void listen_osc();
  void osc_now();
  void route_osc(bool on);
  // The open file's MIDI-out position, read by its sender thread.
  PositionFn file_position() const;
  // Starts the open file's sender on the port; false when the file has no notes to send.
  bool start_sender(Connected connected);

  // ---- OSC asks: answers to the composing program (app_asks.cpp) ----------------------------
  // Each takes at most one ask of its kind from the OSC link; nothing while the link is off.
  void take_video_ask();
  void take_render_ask();
  void take_channels_ask();
  void take_space_ask();
  void take_preset_ask();
  void video_answer(const VideoAsk& ask);
  void render_answer(const RenderAsk& ask);
  void channels_answer(const ChannelsAsk& ask);
  void space_answer(const SpaceAsk& ask);
  void preset_answer(const PresetAsk& ask);
  // The slots that are on and heard, as layers, with their room.
  // The one OSC part render; its busy flag is `part_render_busy`.
  PartRenderThread part_render;

  // Opens a file, folder or address with the desktop's program, through the spawner seam.
  Status spawn(std::string_view what) const { return spawn_(what); }
  // The current instant through the clock seam.
  SteadyClock::time_point now() const { return now_(); }
  // Whether the slot is heard by the solo and mute switches (and no compared preset is heard).
  bool audible(std::size_t slot) const;

  // ---- Player and output --------------------------------------------------------------------
  // Declared before what feeds it, so it is dropped after the MIDI input, the OSC link, the file
  // and the take player (the destructor spells the order out as well).
  std::unique_ptr<Player> player;
  OutputMode output = OutputMode::Shared;
  uint32_t host_rate = 0;
  double delay = 0.02;
  float volume = 0;
  bool muted = false;
  double dynamics = 18;
  EngineSpec engine_spec;
  std::array<float, 2> meters{0, 0};
  float limit_meter = 0;
  std::array<float, 2> peak_hold{0, 0};
  SteadyClock::time_point peak_hold_at;
  uint64_t dropout_base = 0;

  // ---- Edited sound and slots ---------------------------------------------------------------
  Params params;
  Params preset_params;
  std::string preset_name;
  std::vector<Params> undo;
  std::array<Slot, 4> slots;
  std::size_t current = 0;
  std::array<LayerSpec, 4> layer_specs{};
  std::array<bool, 4> slot_on{true, false, false, false};
  std::array<bool, 4> slot_mute{};
  std::array<bool, 4> slot_solo{};
  std::size_t room = 0;
  std::array<bool, 4> room_flags{};
  std::size_t rooms_on_at_push = 0;  // slots on at the last room push
  bool layered = false;
  std::optional<Compare> compare;
  std::optional<std::pair<std::string, std::string>> listed;  // (kept id, preset name)
  std::string step_flags_for;
  std::optional<SteadyClock::time_point> step_flags_at;
  bool has_previous = false;
  bool has_next = true;
  std::size_t selected = 0;
  uint8_t sliders = 2;
  bool fine = false;
  bool dragging = false;
  std::optional<SteadyClock::time_point> rebuild_at;
  struct PendingBuild {
    std::size_t place;
    OneShot<BuildResult>::Receiver result;
    SteadyClock::time_point started;
  };
  std::vector<PendingBuild> pending_builds;
  std::array<bool, 5> rebuild_again{};
  bool keep_status = false;
  std::optional<OneShot<OwnRange>::Receiver> own_range_job;
  std::optional<OwnRange> own_range;
  std::array<std::optional<uint16_t>, 4> osc_channels{};

  // ---- Velocity curve, keyboard takes -------------------------------------------------------
  Touch touch;
  std::string touch_keyboard;
  std::shared_ptr<std::atomic<bool>> take_loop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<uint8_t>> take_channel = std::make_shared<std::atomic<uint8_t>>(0);
  std::optional<TakePlayback> take_playback;

  // ---- MIDI and OSC links -------------------------------------------------------------------
  std::optional<MidiConnection> midi_input;
  std::optional<std::string> wanted_input;
  std::shared_ptr<ThruPort> thru = std::make_shared<ThruPort>();
  bool thru_on = false;
  SteadyClock::time_point port_check_at;
  std::string midi_out_port;
  bool midi_out_on = false;
  std::shared_ptr<std::atomic<bool>> midi_out_live = std::make_shared<std::atomic<bool>>(false);
  bool midi_out_lost = false;
  std::function<std::vector<std::string>()> out_ports;
  std::unique_ptr<OscIn> osc;
  uint16_t osc_port = 9325;
  std::optional<SteadyClock::time_point> osc_retry;
  uint64_t osc_dropped_said = 0;  // the OSC link's dropped count the status line last gave
  OutputWatch output_watch;       // says on the status line when the output is lost and back

  // ---- Files and jobs -----------------------------------------------------------------------
  std::filesystem::path home;
  std::filesystem::path recordings;
  std::optional<std::filesystem::path> settings;
  std::optional<FilePlay> file;
  std::vector<OneShot<Result<std::string>>::Receiver> jobs;
  std::shared_ptr<std::atomic<bool>> part_render_busy = std::make_shared<std::atomic<bool>>(false);

  // ---- Dialog, status, quitting -------------------------------------------------------------
  std::optional<Dialog> dialog;
  std::string status;
  // The last message an action of the user's put on the status line: an arriving engine leaves it
  // there (it goes with the next message or slider change), so what V or Undo said stays readable.
  std::string action_said;
  bool quit = false;
  // True once the start-up sound plays (at once unless it is built behind the window).
  bool sound_ready() const { return !start_sound_pending; }
  // The window shows its main screen: the builds held until then start (see
  // `AppSeams::builds_after_screen`). Later calls do nothing.
  void screen_shown();

  // ---- Diagnostics --------------------------------------------------------------------------
  // The statistics log, the per-second history and the marks of the previous step (start-up
  // sets them); `frames` is counted by the window.
  Diagnostics diag{std::nullopt, SteadyClock::time_point{}, 0.0};
  uint64_t frames = 0;
  std::optional<std::string> host_name;

  // Woken when a background result arrives, so the window draws a frame soon; none: nothing.
  std::function<void()> wake;

  // ---- Sliders, chance, curves, output, dynamics and lists (app_sliders.cpp) -----------------
  // Every slider change goes into the edited sound and schedules its rebuild: 250 ms after the
  // last change (100 ms after Vary and Randomize; at once after resets, Undo and list picks).

  // One slider: clamped, quantised and snapped (`live::set_knob_to`).
  void set_knob_to(ParamId id, double value, bool fine);
  // The selected slider by whole fine steps, or by a fraction of its range.
  void nudge(double steps);
  void adjust(double fraction);
  // What every slider change does besides the change: the rebuild 250 ms on, and the user's last
  // message no longer kept from the engine that comes.
  void slider_moved();
  // The selected slider (the index clamped to the visible list); none when nothing is visible.
  std::optional<ParamId> selected_slider() const;
  std::vector<ParamId> visible() const;
  void set_sliders(uint8_t level);
  void sliders_step();
  void reset_slider();
  void reset_sound();
  void reset_all();
  // The Undo command: a layered preset's slots first, else the newest undo entry.
  void undo_step();
  void eq_flat();
  void toggle_fine();

  void vary();
  void randomize();
  // The sound sliders of the edited sound, varied around `base` with seeds from the clock.
  void roll(const std::array<double, kParamCount>& base, live::Spread spread);
  void new_character();
  void new_variation();

  // The curve editor is the `CurveBox` of `dialog` (opening it replaces any other box); its Cancel
  // puts back `curve_before`, the curve as it was when the box opened.
  CurveBox* curve_box();
  void open_curve(ParamId id);
  CurveBars curve_values(ParamId id) const;
  void set_curve_bar(ParamId id, std::size_t bar, double offset);
  void put_curve_values(ParamId id, const CurveBars& values);
  // Closes the open box; the curve editor first puts the curve back and drops its undo entry.
  void cancel_curve();
  void curve_flat();

  void set_output(OutputMode mode);
  void set_delay(double seconds);
  void set_touch(const Touch& curve);
  // A row of the velocity curve list: "Linear", "Light", "Heavy", "Fixed" or "Custom".
  void pick_velocity_curve(std::string_view row);
  void step_dynamics(bool up);
  std::string dynamics_said() const;
  // Measures a sound's own range on the window thread; none: `dynamics::levels`.
  std::function<double(const MeasureOrder&)> measure_now;

  std::optional<std::string_view> reverb_type() const;
  const live::ListNames& selections();
  void pick_reverb_type(std::string_view name);
  // `list`: 0 Piano, 1 Style, 2 Space.
  void pick_list_choice(std::size_t list, std::string_view name);
  live::ListNamer list_names;

  // ---- Playing a MIDI file (app_files.cpp) ----------------------------------------------------
  // The file's outcome is told on the status line: "Opened …", "Playing …" or why it can't play.
  void load_file(std::string path, bool play);
  // Closes the open file (if any) and switches MIDI out off.
  void stop_file();
  void jump_file(double seconds);
  void set_origin(std::optional<double> seconds);
  void to_origin();
  // Play/Stop. False without a file: the caller opens the MIDI-file list instead.
  bool play_stop();
  void play_from_start();
  void clear_start();
  // The jump keys: refused with a hint while the file stands still.
  void jump(int32_t seconds);

  // ---- Actions, boxes and help (app_actions.cpp, app_dialogs.cpp) ----------------------------

  // Carries out one command at once on the window thread; what the user should know afterwards
  // replaces the status line. Inside a plug-in host the commands the host owns do nothing.
  void run_action(Action action);
  // Builds the box a command opens (`kOpensBox`) and puts it in place of the open one; `payload`
  // is the Selector index of `List`. Any other kind closes the open box.
  void open_dialog(ActionKind kind, uint64_t payload);
  // The OK of the open box; nothing without one.
  void confirm_dialog();
  // The Save preset box's OK: saves under its name, or reopens it refusing the name or asking
  // (by arming the name) to overwrite a preset of the same file name.
  void save_preset(TextBox box);
  // The Help box's rows: every row of the key table, fewer inside a plug-in host.
  std::vector<live::ShownHelpRow> help_rows() const;
  // The Help box's "User guide": opens the guide with the spawner; a failure goes to the status
  // line. The Help box closes either way.
  void open_guide();

  // Whether the Make-video box still shows its first stage (choices edited, no video started).
  bool video_box_editing() const;

  // The file chooser's answer, collected by the tick (`take_file_choice`).
  std::optional<dialogs::DialogReply<std::filesystem::path>> file_choice;
  // Opens the file the chooser answered with, or says none was chosen; nothing while it is open.
  void take_file_choice();

  // Failures of the desktop's programs (xdg-open) that arrive after the call that started them
  // returned; the window program routes them here from their watcher thread
  // (`desktop::set_late_failure_sink`), and the tick says the newest on the status line.
  struct LateFailures {
    std::mutex mutex;
    std::vector<std::string> texts;
    void add(std::string text) {
      std::lock_guard lock(mutex);
      texts.push_back(std::move(text));
    }
  };
  std::shared_ptr<LateFailures> late_failures = std::make_shared<LateFailures>();
  void take_late_failures();
  // The curve open in the curve editor as it was when the box opened, for its Cancel.
  std::optional<live::CurveSnapshot> curve_before;

  // ---- Takes: keyboard takes and recorded takes (app_takes.cpp) -----------------------------
  // The on-screen keyboard: presses `key` (releasing the screen key held before), or releases
  // the held screen key. Heard through the thru port when one is open, else on the take channel.
  void hold_key_at(bool hold, uint8_t key, uint8_t velocity);
  // Starts a keyboard take, or ends it and keeps it.
  void take_record();
  // Plays the kept keyboard take, or stops its playback.
  void take_play();
  // The loop switch of keyboard takes.
  void flip_take_loop();
  // The Record button: arms the player, switches it off, or ends the take being recorded.
  void record();
  // Finishes the open recorded take: written on a save thread, or here and now with `wait`.
  void finish_take(uint64_t frames_to_drop, bool wait);
  // Says the results of the saves that have ended; never waits. `collect_takes` calls it.
  void poll_take_saves();
  // Blocks until every pending save has written its files, saying each result (the window's
  // closing).
  void wait_for_take_saves();

  // The held screen key, and keys the screen released with the sample time their release sounds.
  std::optional<uint8_t> screen_key;
  std::vector<std::pair<uint8_t, uint64_t>> released_screen_keys;
  // The kept keyboard take, shared read-only with its playback.
  std::shared_ptr<const Take> kept_take;
  // The recorded take being collected from the player.
  std::optional<live::RecordedTake> open_take;
  // How written files (takes and renders) are levelled and end; not kept between runs.
  FileLevel file_level = FileLevel::loudness_target(-14.0);
  FileEnding file_ending;
  struct TakeSave {
    OneShot<Result<std::string>>::Receiver result;
    std::jthread thread;  // joined when dropped: a save is never cut off
  };
  std::vector<TakeSave> take_saves;
  // The writer's end of the player's record channel, and the link it is attached to.
  std::unique_ptr<RecordReader> take_reader;
  std::shared_ptr<RecordLink> take_reader_link;
  RecordFault record_fault = RecordFault::None;  // the link's fault last said

  // ---- Renders, part renders and videos from the window (app_render.cpp) --------------------

  // The level and ending of written files: -14 LUFS and fade out at start, not kept between runs.

  // The running Render to audio, from its start until the tick has taken its result. Dropping it
  // stops the render and waits for its thread, so closing the window never leaves a partial file.
  struct Rendering {
    OneShot<Result<AudioWritten>>::Receiver result;
    std::shared_ptr<std::atomic<uint32_t>> progress;  // thousandths, for the screen
    std::shared_ptr<std::atomic<bool>> stop;
    std::unique_ptr<AudioRenderThread> thread;  // last, so it is joined first
  };
  std::optional<Rendering> rendering;

  // The Render action: starts a render of the open file, or stops the running one.
  void render_file();
  // The tick's step for the render's result.
  void take_render_result();


  // ---- Song videos (app_video.cpp) ----------------------------------------------------------
  // What the window program hands down of the video maker; without `make` a video is refused.
  VideoSeams video_seams;
  // The command line's request, opened on the first tick.
  std::optional<VideoRequest> video_request;
  // The video being made (at most one); dropping it unfinished cancels it.
  std::unique_ptr<RunningVideo> video;
  // The Make-video box while it is the open box, and one closed while its video runs.
  std::unique_ptr<VideoBox> video_dialog;
  std::unique_ptr<VideoBox> video_aside;
  std::optional<SavedVideo> saved;
  // Where video.json lies; none: `hand::choices_file()`.
  std::optional<std::filesystem::path> video_choices_file;
  // A failure to store the choices is said once, not at every store.
  bool video_store_failure_said = false;

  // Starts the video, opens the box, or answers "busy" / "failed".
  void open_video(VideoRequest request);
  // The Make video action: the box kept aside, else a new box for the open file.
  void make_video();
  // A press of the Make-video box: 0 Make, 1 Cancel, 2 Cancel video, 3 Close, 4 Open, 5 Show.
  void video_box(uint8_t press);
  void video_box_press(uint8_t press);
  // Steps of the tick: the command line's request, progress and the video's end.
  void video_tick();
  // Starts the box's video in place of a running one; false when it did not start.
  bool start_video(VideoBox& box);
  void keep_video_choices(const hand::Choices& choices);

  // ---- Compare box (app_compare.cpp) ---------------------------------------------------------
  // What the compare box asks for besides `compare_set`, applied after the box in this order.

  // The "All at once" bar: the mix, then every row that is not locked set to it, in row order.
  void compare_mix(double fraction);
  // A row's lock box: the slider leaves the locked list, or joins it at its end.
  void compare_lock(std::string_view slider);
  // The settings on none of the shown panels, taken whole from theirs or from yours as opened.
  void compare_off_panel(bool theirs);
  // Every value and curve back to yours as opened, and the bar to 0.
  void compare_put_back();
  // Ends the comparison keeping what was taken, then asks for the new preset's name.
  void compare_save_new();
  // The parameters on none of the panels the comparison shows, in table order.
  std::vector<ParamId> compare_off_panel_params() const;
  // Whether those parameters hold theirs' values in the edited sound.
  bool compare_off_panel_theirs() const;

  // ---- Player hand-over (app.cpp, restart) --------------------------------------------------
  // Told of a restart's new player just before the old one is dropped, on the App's thread. A
  // plug-in's audio thread renders the player's host side through a pointer of its own; it moves
  // to the new player here, so that it never renders a player that is gone. Empty elsewhere.
  std::function<void(Player& old_player, Player& new_player)> player_changing;

 private:
  explicit App(AppSeams seams);
  void take_build_results();
  // Starts the start-up sound's build (unless start-up already started one for the edited slot)
  // and has the mix keep the keys played for every slot being built.
  void build_start_sound(const EngineSpec& first_spec);
  // Has the mix keep the keys played for every slot whose build is pending.
  void await_pending_slots();
  bool start_sound_pending = false;
  // Every build and measurement goes through these, which hold them while `builds_held_`.
  void order_build(BuildOrder order, OneShot<BuildResult>::Sender reply);
  void order_measure(MeasureOrder order, OneShot<OwnRange>::Sender reply);
  bool builds_held_ = false;
  std::vector<std::pair<BuildOrder, OneShot<BuildResult>::Sender>> held_builds_;
  std::vector<std::pair<MeasureOrder, OneShot<OwnRange>::Sender>> held_measures_;
  void watch_range_step();
  void level_meters(float left, float right, float reduction);
  void peak_hold_step(float left, float right);
  Result<std::unique_ptr<Player>> start_player(double delay_s, OutputMode mode, uint32_t rate_hz);
  // The status line after a restart for an output or a delay that went through (`restarted` the
  // note of a fallback, if any).
  void set_output_said(OutputMode mode, const std::optional<std::string>& restarted);
  void set_delay_said(OutputMode was, const std::optional<std::string>& restarted);

  PlayerFactory players_;
  std::shared_ptr<EngineBuilder> builder_;
  std::function<Status(std::string_view)> spawn_;
  std::function<SteadyClock::time_point()> now_;
  std::shared_ptr<PictureReader> pictures_;
};

// Whole seconds past 1.5 s, as the peak hold counts them: 2 s or more, or 1 s and more than
// 500,000,000 ns; a time in the future counts as none.
bool hold_expired(SteadyClock::time_point since, SteadyClock::time_point now);

// The key-take channel: the lowest channel of the slot's mask, 0 for no channel or all of them.
uint8_t take_channel_of(uint16_t mask);

// Every trailing full stop removed.
using live::without_full_stops;

namespace live {
// Prints why MIDI out cannot send to the port and gives the status line that names the port.
std::string cannot_send(std::string_view port, std::string_view error);
}  // namespace live

}  // namespace melvark
