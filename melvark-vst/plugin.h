// The plug-in object: one object that is at once the VST3 component, its audio processor and its
// edit controller. Its sound is the live player in host mode, whose host side renders each of the
// host's blocks straight into the host's buffers.
//
// Lifecycle, in the order a host calls it:
//   createInstance                   (factory) a new object, count 1, nothing built
//   initialize(context)              keeps the host's name
//   setupProcessing(setup)           keeps rate and largest block; builds the hosted window
//                                    application for the rounded rate (a new rate rebuilds it,
//                                    keeping the sound); waits for a restore under way
//   setActive(true)                  builds the application when none is there yet; waits for
//                                    a restore under way, so that processing starts with it
//   setState(stream)                 checks the text (at most kMaxStateBytes) at once and
//                                    answers; the restorer thread loads it into the
//                                    application in the background
//   getState(stream)                 the state text (the wanted one while it is not loaded yet)
//   process(data)   (audio thread)   events and parameter points become engine events; the block
//                                    is rendered. Takes the audio-side lock and nothing else; an
//                                    offline block first waits for a restore under way.
//   terminate()                      stops the restorer, drops the application and the handler
//   release() to 0                   frees the object
//
// Locks, in the only order they nest: the hosted-application lock (held for a whole build or
// load), then the text lock, the audio-side lock (held by process, and by a build only to swap the
// audio side) or the host-name lock. The host lock (component handler, the "Piano edited" value)
// is never nested. An audio side that is replaced or dropped is freed after the audio-side lock
// is let go, so process never waits for an engine's teardown. No exception leaves a method:
// failures (out of memory among them) become result codes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "melvark-core/result.h"
#include "melvark-vst/vst_abi.h"

namespace melvark {
class App;
class Player;
}

namespace melvark::vst {

// The one class the module offers.
inline constexpr Uid kCorvaneClassId = make_uid(0x6B3E1C52, 0x9F0A4D7E, 0xB2C85A31, 0x4E7D90F6);

// Parameters the host sees: the five pedals and controllers, the two panic buttons and the
// hidden "Piano edited" switch that reports edits made in the window.
inline constexpr ParamID kParamSustain = 0;
inline constexpr ParamID kParamSostenuto = 1;
inline constexpr ParamID kParamSoft = 2;
inline constexpr ParamID kParamDynamics = 3;
inline constexpr ParamID kParamExpression = 4;
inline constexpr ParamID kParamAllSoundOff = 5;
inline constexpr ParamID kParamAllNotesOff = 6;
inline constexpr ParamID kParamPianoEdited = 7;
// How many parameters the host sees (the list above), apart from the sound's own sliders.
inline constexpr int32_t kHostParamCount = 8;

// Frames of the scratch buffers that take the sound when the host gives no stereo pair.
inline constexpr std::size_t kScratchFrames = 8192;

// The largest state text setState reads, as for a preset file: far above any real state (a few
// tens of kilobytes), and a stream that goes on past it is refused without being read further.
inline constexpr std::size_t kMaxStateBytes = std::size_t{16} << 20;

// The longest a host call waits for a restore under way: a load waits at most 30 s for its
// builds, and the rest of it is quick.
inline constexpr std::chrono::seconds kRestoreWait{60};

// The sample rate a build uses: the host's rate rounded to whole hertz (halves away from zero),
// 48000 before the host has given one.
uint32_t build_rate(double sample_rate);

struct Sound;
struct Kept;

// The component's and the controller's state methods share their names and signatures but not
// their meaning; these two halves give each its own name.
class ComponentHalf : public IComponent {
 public:
  tresult setState(IBStream* state) noexcept final { return component_set_state(state); }
  tresult getState(IBStream* state) noexcept final { return component_get_state(state); }
  virtual tresult component_set_state(IBStream* state) noexcept = 0;
  virtual tresult component_get_state(IBStream* state) noexcept = 0;
};

class ControllerHalf : public IEditController {
 public:
  tresult setState(IBStream* state) noexcept final { return controller_set_state(state); }
  tresult getState(IBStream* state) noexcept final { return controller_get_state(state); }
  virtual tresult controller_set_state(IBStream* state) noexcept = 0;
  virtual tresult controller_get_state(IBStream* state) noexcept = 0;
};

class Plugin final : public ComponentHalf,
                     public IAudioProcessor,
                     public IProcessContextRequirements,
                     public ControllerHalf,
                     public IMidiMapping {
 public:
  Plugin();
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // FUnknown
  tresult queryInterface(const TUID iid, void** obj) noexcept override;
  uint32_t addRef() noexcept override;
  uint32_t release() noexcept override;

  // IPluginBase (one implementation for the component's and the controller's)
  tresult initialize(FUnknown* context) noexcept override;
  tresult terminate() noexcept override;

  // IComponent
  tresult getControllerClassId(TUID class_id) noexcept override;
  tresult setIoMode(int32_t mode) noexcept override;
  int32_t getBusCount(MediaType type, BusDirection dir) noexcept override;
  tresult getBusInfo(MediaType type, BusDirection dir, int32_t index, BusInfo& bus) noexcept override;
  tresult getRoutingInfo(RoutingInfo& in_info, RoutingInfo& out_info) noexcept override;
  tresult activateBus(MediaType type, BusDirection dir, int32_t index, TBool state) noexcept override;
  tresult setActive(TBool state) noexcept override;
  tresult component_set_state(IBStream* state) noexcept override;
  tresult component_get_state(IBStream* state) noexcept override;

  // IAudioProcessor
  tresult setBusArrangements(SpeakerArrangement* inputs, int32_t num_ins, SpeakerArrangement* outputs,
                             int32_t num_outs) noexcept override;
  tresult getBusArrangement(BusDirection dir, int32_t index, SpeakerArrangement& arr) noexcept override;
  tresult canProcessSampleSize(int32_t symbolic_sample_size) noexcept override;
  uint32_t getLatencySamples() noexcept override;
  tresult setupProcessing(ProcessSetup& setup) noexcept override;
  tresult setProcessing(TBool state) noexcept override;
  tresult process(ProcessData& data) noexcept override;
  uint32_t getTailSamples() noexcept override;

  // IProcessContextRequirements
  uint32_t getProcessContextRequirements() noexcept override;

  // IEditController
  tresult setComponentState(IBStream* state) noexcept override;
  tresult controller_set_state(IBStream* state) noexcept override;
  tresult controller_get_state(IBStream* state) noexcept override;
  int32_t getParameterCount() noexcept override;
  tresult getParameterInfo(int32_t index, ParameterInfo& info) noexcept override;
  tresult getParamStringByValue(ParamID id, ParamValue value, String128 text) noexcept override;
  tresult getParamValueByString(ParamID id, char16* text, ParamValue& value) noexcept override;
  ParamValue normalizedParamToPlain(ParamID id, ParamValue value) noexcept override;
  ParamValue plainParamToNormalized(ParamID id, ParamValue value) noexcept override;
  ParamValue getParamNormalized(ParamID id) noexcept override;
  tresult setParamNormalized(ParamID id, ParamValue value) noexcept override;
  tresult setComponentHandler(IComponentHandler* handler) noexcept override;
  IPlugView* createView(FIDString name) noexcept override;

  // IMidiMapping
  tresult getMidiControllerAssignment(int32_t bus_index, int16_t channel, int16_t controller,
                                      ParamID& id) noexcept override;

  // The host's name as initialize received it; empty when none was given.
  std::string host_name() const;

  // ---- The editor (view.cpp) ----
  // What one editor pass saw: whether a hosted application was there, whether its state text
  // differed from the one the host knows (that text becomes the known one), and its sliders
  // level.
  struct EditorPass {
    bool hosted = false;
    bool edited = false;
    uint8_t level = 0;
  };
  // Runs `step` on the hosted application (null when there is none) under the
  // hosted-application lock, then compares its state text with the known one.
  EditorPass editor_pass(const std::function<void(App*)>& step) noexcept;
  // Tells the host of an edit made in the editor: "Piano edited" flips and is sent as one edit,
  // and the project is marked changed. Called with no lock held.
  void tell_edit() noexcept;

 private:
  // Builds the hosted application and its audio side for the current rate unless one for that
  // rate is there; the sound a rebuild replaces is carried over through its state text.
  Result<void> ensure();
  // Builds or renews the hosted application (under hosted_lock_), then makes sure the
  // restorer runs.
  Result<void> build();
  // The restorer thread: loads the wanted state text into the hosted application.
  void restore_loop() noexcept;
  // Start and stop of the restorer, one state machine under text_lock_: a start that finds a
  // stop under way waits for it, so a stop never misses a thread and no thread is left unjoined.
  // Neither is called with hosted_lock_ held (the restorer takes it to load).
  void start_restorer();
  void stop_restorer() noexcept;
  // Waits, at most kRestoreWait, until the restorer has tried the wanted text (or none is
  // wanted, or no restorer runs). Never called with hosted_lock_ or audio_lock_ held.
  void wait_for_restore() noexcept;
  // Moves the audio side from a player the hosted application is about to drop to its successor
  // (silence when the successor has no host side).
  void follow_player(Player& old_player, Player& new_player) noexcept;
  // Lets go of a hosted application: it no longer tells this object of its players.
  static void let_go(std::shared_ptr<Kept>& kept) noexcept;
  // Schedules one block's note events and parameter points on the host side.
  void take_events(Sound& sound, const ProcessData& data, uint32_t last_frame) noexcept;

  std::atomic<uint32_t> refs_{1};

  // The hosted application (under hosted_lock_). Declared before the audio side, which points
  // into its player, so that the audio side goes first.
  std::mutex hosted_lock_;
  std::shared_ptr<Kept> kept_;

  // The state text the host gave that the hosted application does not play yet, and the last
  // state text known to be readable (under text_lock_, taken inside hosted_lock_ when both are
  // held). A wanted text stays until a load of it succeeds, so that a failed build never loses
  // the project's sound: getState hands it back meanwhile.
  std::mutex text_lock_;
  std::condition_variable text_cv_;
  std::optional<std::string> wanted_;
  uint64_t wanted_gen_ = 0;  // counts the texts given
  uint64_t tried_gen_ = 0;   // the text last tried by the restorer; 0 after a rebuild
  std::string last_good_;
  bool loading_ = false;  // the restorer is loading the text of tried_gen_
  // kIdle: no thread. kRunning: restorer_ runs. kStopping: a stopper has taken restorer_ out
  // and is joining it; starts wait until it is kIdle again.
  enum class Restorer : uint8_t { kIdle, kRunning, kStopping };
  Restorer restorer_state_ = Restorer::kIdle;
  std::thread restorer_;

  mutable std::mutex name_lock_;
  std::string host_name_;

  std::mutex audio_lock_;
  std::unique_ptr<Sound> sound_;

  std::atomic<double> sample_rate_{0.0};
  std::atomic<uint64_t> largest_block_{0};
  // Normalized values of parameters 0 to 4 as the host last set them.
  std::array<std::atomic<double>, 5> pedals_{};

  std::mutex host_lock_;
  IComponentHandler* handler_ = nullptr;  // a reference is held
  double edited_ = 0.0;                   // the value of "Piano edited"
};

}  // namespace melvark::vst
