#include "melvark-vst/plugin.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include "melvark-core/cast.h"
#include "melvark-core/formats/midi.h"
#include "melvark-core/stream/engine.h"
#include "melvark-core/stream/sound_thread.h"
#include "melvark-vst/hosted.h"
#include "melvark-vst/view.h"
#include "melvark-vst/vst_text.h"
#include "melvark/window/app.h"
#include "melvark/live/player.h"

namespace melvark::vst {

// The audio side: the hosted application's player (in host mode; the application outlives its
// audio side, and a restart of its player moves the audio side to the new one before the old one
// goes) and the scratch pair for hosts without a stereo pair of buffers.
struct Sound {
  Player* player = nullptr;  // none: the application's player has no host side; silence
  // Whether a point of each pedal or controller parameter has reached this player's engines; a
  // point at the parameter's default does not until then (see take_events).
  std::array<bool, kParamExpression + 1> sent{};
  std::array<float, kScratchFrames> left{};
  std::array<float, kScratchFrames> right{};
};

// The running hosted application.
struct Kept {
  std::unique_ptr<App> app;
  uint64_t told = 0;  // told_of the state text last known to the host
  uint32_t rate = 0;  // the rate it was built for
};

namespace {

// The host's stream is read in pieces of this many bytes.
constexpr int32_t kReadPiece = 4096;
// Sample rates a host may ask for.
constexpr double kLowestRate = 8000.0;
constexpr double kHighestRate = 768000.0;
// The piano's keys; other pitches are dropped.
constexpr int kLowestKey = 21;
constexpr int kHighestKey = 108;
constexpr int kChannels = 16;

struct ParamRow {
  const char* title;
  int16_t controller;  // -1: none
  int32_t steps;
  int32_t flags;
  EventKind (*make)(uint8_t value);  // pedal and controller rows only
  // The default normalized value, and the value at creation: the value that leaves the sound
  // as the preset makes it (see take_events).
  double start;
};

EventKind make_dynamics(uint8_t v) { return EventKind::Control(1, v); }
EventKind make_expression(uint8_t v) { return EventKind::Control(11, v); }

constexpr std::array<ParamRow, kHostParamCount> kParams = {{
    {"Sustain pedal", 64, 0, kCanAutomate, &EventKind::Sustain, 0.0},
    {"Sostenuto pedal", 66, 0, kCanAutomate, &EventKind::Sostenuto, 0.0},
    {"Soft pedal", 67, 0, kCanAutomate, &EventKind::Soft, 0.0},
    // Hosts send every automatable parameter's value when playback starts. Once an engine has
    // had controller 1, its value sets the strings' dynamic in place of the note's velocity: no
    // value of it leaves velocity in charge, so the default is never sent before the parameter
    // has moved, and it is full, so that a return to it is the loudest dynamic, not near silence.
    {"Dynamics (CC1)", 1, 0, kCanAutomate, &make_dynamics, 1.0},
    // An expression of 0 would silence every note: it starts full, as MIDI's controller 11 does.
    {"Expression (CC11)", 11, 0, kCanAutomate, &make_expression, 1.0},
    {"All sound off", 120, 1, kIsHidden, nullptr, 0.0},
    {"All notes off", 123, 1, kIsHidden, nullptr, 0.0},
    {"Piano edited", -1, 1, kIsHidden, nullptr, 0.0},
}};

// Hosts pass some arguments by reference that may still be null; the barrier keeps the compiler
// from assuming a reference's address is never null.
template <class T>
bool absent(T& ref) {
  T* p = &ref;
  asm("" : "+r"(p));
  return p == nullptr;
}

// A 0..1 value as a 7-bit MIDI value: clamped, times 127, halves away from zero; NaN gives 0.
uint8_t midi_value(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 1.0) return 127;
  return static_cast<uint8_t>(std::round(x * 127.0));
}

uint32_t clamp_offset(int32_t offset, uint32_t last_frame) {
  return offset < 0 ? 0 : std::min(static_cast<uint32_t>(offset), last_frame);
}

uint8_t clamp_channel(int16_t channel) { return static_cast<uint8_t>(std::clamp<int16_t>(channel, 0, 15)); }

}  // namespace

uint32_t build_rate(double sample_rate) {
  const double rounded = std::round(sample_rate);  // halves away from zero
  const uint32_t rate = rounded > 0.0 ? saturate_cast<uint32_t>(rounded) : 0;
  return rate == 0 ? 48000 : rate;
}

Plugin::Plugin() {
  for (std::size_t i = 0; i < pedals_.size(); ++i) pedals_[i].store(kParams[i].start, std::memory_order_relaxed);
}

Plugin::~Plugin() {
  // A host may release without terminate: the same order as terminate's.
  stop_restorer();
  {
    std::lock_guard audio(audio_lock_);
    sound_.reset();
  }
  let_go(kept_);
  if (handler_) handler_->release();
}

// ---- FUnknown ------------------------------------------------------------------------------------

tresult Plugin::queryInterface(const TUID iid, void** obj) noexcept {
  if (!obj) return kInvalidArgument;
  void* found = nullptr;
  if (kFUnknownIid.matches(iid) || kIPluginBaseIid.matches(iid) || kIComponentIid.matches(iid)) {
    found = static_cast<IComponent*>(this);
  } else if (kIAudioProcessorIid.matches(iid)) {
    found = static_cast<IAudioProcessor*>(this);
  } else if (kIProcessContextRequirementsIid.matches(iid)) {
    found = static_cast<IProcessContextRequirements*>(this);
  } else if (kIEditControllerIid.matches(iid)) {
    found = static_cast<IEditController*>(this);
  } else if (kIMidiMappingIid.matches(iid)) {
    found = static_cast<IMidiMapping*>(this);
  }
  if (!found) return kNoInterface;
  addRef();
  *obj = found;
  return kResultOk;
}

uint32_t Plugin::addRef() noexcept { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

uint32_t Plugin::release() noexcept {
  const uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

// ---- IPluginBase ---------------------------------------------------------------------------------

tresult Plugin::initialize(FUnknown* context) noexcept {
  try {
    if (!context) return kResultOk;
    void* found = nullptr;
    if (context->queryInterface(kIHostApplicationIid.data(), &found) != kResultOk || !found) return kResultOk;
    auto* host = static_cast<IHostApplication*>(found);
    String128 name{};
    const bool named = host->getName(name) == kResultOk;
    host->release();
    if (named) {
      std::string text = utf8_of(name, 128);
      std::lock_guard lock(name_lock_);
      host_name_ = std::move(text);
    }
  } catch (...) {
    // The name is a courtesy; without memory for it the host stays unnamed.
  }
  return kResultOk;
}

tresult Plugin::terminate() noexcept {
  stop_restorer();
  std::unique_ptr<Sound> dropped;
  std::shared_ptr<Kept> kept;
  {
    std::lock_guard hosted(hosted_lock_);
    {
      std::lock_guard audio(audio_lock_);
      dropped = std::move(sound_);
    }
    dropped.reset();  // the audio side goes outside the audio-side lock, before its player
    kept = std::move(kept_);
    if (kept) kept->app->player_changing = nullptr;
  }
  kept.reset();
  IComponentHandler* handler = nullptr;
  {
    std::lock_guard host(host_lock_);
    handler = std::exchange(handler_, nullptr);
  }
  if (handler) handler->release();
  return kResultOk;
}

std::string Plugin::host_name() const {
  std::lock_guard lock(name_lock_);
  return host_name_;
}

// ---- IComponent ----------------------------------------------------------------------------------

tresult Plugin::getControllerClassId(TUID) noexcept { return kNotImplemented; }

tresult Plugin::setIoMode(int32_t) noexcept { return kResultOk; }

int32_t Plugin::getBusCount(MediaType type, BusDirection dir) noexcept {
  if (type == kAudio && dir == kOutput) return 1;
  if (type == kEvent && dir == kInput) return 1;
  return 0;
}

tresult Plugin::getBusInfo(MediaType type, BusDirection dir, int32_t index, BusInfo& bus) noexcept {
  if (absent(bus) || index != 0) return kInvalidArgument;
  const bool audio_out = type == kAudio && dir == kOutput;
  const bool events_in = type == kEvent && dir == kInput;
  if (!audio_out && !events_in) return kInvalidArgument;
  bus.mediaType = type;
  bus.direction = dir;
  bus.channelCount = audio_out ? 2 : kChannels;
  put_text(bus.name, 128, audio_out ? "Output" : "MIDI in");
  bus.busType = kMain;
  bus.flags = kDefaultActive;
  return kResultOk;
}

tresult Plugin::getRoutingInfo(RoutingInfo&, RoutingInfo&) noexcept { return kNotImplemented; }

tresult Plugin::activateBus(MediaType, BusDirection, int32_t, TBool) noexcept { return kResultOk; }

tresult Plugin::setActive(TBool state) noexcept {
  if (!state) return kResultOk;
  try {
    if (!ensure()) return kResultFalse;
  } catch (...) {
    return kResultFalse;
  }
  // Processing starts next: with the project's sound, not the one before it.
  wait_for_restore();
  return kResultOk;
}

// Checked at once; loaded by the restorer. Success says the host's text was taken: until the
// application plays it, getState hands the same text back, so a save in between, or after a
// failed build, keeps the project's sound.
tresult Plugin::component_set_state(IBStream* state) noexcept {
  if (!state) return kResultFalse;
  try {
    std::string text;
    char piece[kReadPiece];
    // One byte past the cap tells a text that is too long; nothing more is read.
    while (text.size() <= kMaxStateBytes) {
      const auto ask = static_cast<int32_t>(std::min<std::size_t>(kReadPiece, kMaxStateBytes + 1 - text.size()));
      int32_t got = 0;
      if (state->read(piece, ask, &got) != kResultOk || got <= 0) break;
      if (got > ask) return kResultFalse;  // a stream that breaks its word is not trusted
      text.append(piece, static_cast<std::size_t>(got));
    }
    if (text.size() > kMaxStateBytes) return kResultFalse;
    if (!utf8_valid(text) || !check_state(text)) return kResultFalse;
    {
      std::lock_guard lock(text_lock_);
      wanted_ = text;
      ++wanted_gen_;
      last_good_ = std::move(text);
    }
    text_cv_.notify_all();
    return kResultOk;
  } catch (...) {
    return kResultFalse;
  }
}

tresult Plugin::component_get_state(IBStream* state) noexcept {
  if (!state) return kInvalidArgument;
  try {
    std::optional<std::string> text;
    {
      std::lock_guard lock(text_lock_);
      text = wanted_;  // a text being restored is answered without waiting for the restore
    }
    if (!text) {
      if (!ensure()) return kResultFalse;
      std::lock_guard hosted(hosted_lock_);
      if (!kept_) return kResultFalse;
      text = piano_text(*kept_->app);
      // A state the reader would refuse (no slot on, say) is never handed to the host: the
      // last readable one stands in for it.
      std::lock_guard lock(text_lock_);
      if (check_state(*text)) {
        last_good_ = *text;
      } else if (!last_good_.empty()) {
        text = last_good_;
      } else {
        return kResultFalse;
      }
    }
    std::size_t at = 0;
    while (at < text->size()) {
      const auto piece = static_cast<int32_t>(std::min<std::size_t>(text->size() - at, 1u << 30));
      int32_t wrote = 0;
      if (state->write(text->data() + at, piece, &wrote) != kResultOk || wrote <= 0) return kResultFalse;
      at += static_cast<std::size_t>(std::min(wrote, piece));
    }
    return kResultOk;
  } catch (...) {
    return kResultFalse;
  }
}

// ---- IAudioProcessor -----------------------------------------------------------------------------

tresult Plugin::setBusArrangements(SpeakerArrangement*, int32_t num_ins, SpeakerArrangement* outputs,
                                   int32_t num_outs) noexcept {
  if (num_ins != 0 || num_outs != 1 || !outputs) return kResultFalse;
  return outputs[0] == kStereo ? kResultTrue : kResultFalse;
}

tresult Plugin::getBusArrangement(BusDirection dir, int32_t index, SpeakerArrangement& arr) noexcept {
  if (absent(arr) || dir != kOutput || index != 0) return kInvalidArgument;
  arr = kStereo;
  return kResultOk;
}

tresult Plugin::canProcessSampleSize(int32_t symbolic_sample_size) noexcept {
  return symbolic_sample_size == kSample32 ? kResultTrue : kResultFalse;
}

uint32_t Plugin::getLatencySamples() noexcept {
  std::lock_guard audio(audio_lock_);
  if (!sound_ || !sound_->player) return 0;
  Player& player = *sound_->player;
  auto host = player.lock_host();
  return static_cast<uint32_t>(std::min<uint64_t>(player.host().latency(), UINT32_MAX));
}

tresult Plugin::setupProcessing(ProcessSetup& setup) noexcept {
  if (absent(setup)) return kInvalidArgument;
  const double rate = setup.sampleRate;
  if (!(rate >= kLowestRate && rate <= kHighestRate)) return kResultFalse;
  sample_rate_.store(rate);
  largest_block_.store(setup.maxSamplesPerBlock > 0 ? static_cast<uint64_t>(setup.maxSamplesPerBlock) : 0);
  try {
    if (!ensure()) return kResultFalse;
  } catch (...) {
    return kResultFalse;
  }
  // Processing, offline above all, follows: it renders the project's sound.
  wait_for_restore();
  return kResultOk;
}

tresult Plugin::setProcessing(TBool) noexcept { return kResultOk; }

tresult Plugin::process(ProcessData& data) noexcept {
  if (absent(data)) return kResultOk;
  const uint32_t n = data.numSamples > 0 ? static_cast<uint32_t>(data.numSamples) : 0;

  float* left = nullptr;
  float* right = nullptr;
  if (data.numOutputs >= 1 && data.outputs && data.outputs[0].channelBuffers32 &&
      data.symbolicSampleSize == kSample32) {
    AudioBusBuffers& bus = data.outputs[0];
    if (bus.numChannels >= 1) left = bus.channelBuffers32[0];
    if (bus.numChannels >= 2) right = bus.channelBuffers32[1];
    for (int32_t c = 2; c < bus.numChannels; ++c) {
      if (bus.channelBuffers32[c]) std::fill_n(bus.channelBuffers32[c], n, 0.0f);
    }
    bus.silenceFlags = 0;
  }

  // An offline host waits for every block anyway: a restore still under way (a state given just
  // before an export) is waited for, so the export renders the restored sound. A real-time
  // block never waits.
  if (data.processMode == kOffline) wait_for_restore();

  std::lock_guard audio(audio_lock_);
  if (!sound_ || !sound_->player) {
    if (left) std::fill_n(left, n, 0.0f);
    if (right) std::fill_n(right, n, 0.0f);
    return kResultOk;
  }

  DenormalsOff denormals;
  Sound& sound = *sound_;
  auto host = sound.player->lock_host();
  take_events(sound, data, n > 0 ? n - 1 : 0);
  if (n == 0) return kResultOk;

  HostRender& render = sound.player->host();
  if (left && right) {
    render.render({left, n}, {right, n});
    return kResultOk;
  }
  // A mono host hears the average of the pair; with no buffers at all the player still renders,
  // so that its clock keeps pace with the host's.
  for (uint32_t at = 0; at < n;) {
    const uint32_t chunk = std::min<uint32_t>(kScratchFrames, n - at);
    render.render({sound.left.data(), chunk}, {sound.right.data(), chunk});
    if (left) {
      for (uint32_t i = 0; i < chunk; ++i) left[at + i] = (sound.left[i] + sound.right[i]) * 0.5f;
    }
    at += chunk;
  }
  return kResultOk;
}

void Plugin::take_events(Sound& sound, const ProcessData& data, uint32_t last_frame) noexcept {
  HostRender& render = sound.player->host();

  if (IEventList* events = data.inputEvents) {
    const int32_t count = events->getEventCount();
    for (int32_t i = 0; i < count; ++i) {
      Event e{};
      if (events->getEvent(i, e) != kResultOk) continue;
      if (e.type != kNoteOnEvent && e.type != kNoteOffEvent) continue;
      const uint32_t offset = clamp_offset(e.sampleOffset, last_frame);
      // Both note structures begin with the channel and the pitch.
      const int16_t pitch = e.noteOn.pitch;
      if (pitch < kLowestKey || pitch > kHighestKey) continue;
      const uint8_t channel = clamp_channel(e.noteOn.channel);
      const auto key = static_cast<uint8_t>(pitch);
      const uint8_t velocity = e.type == kNoteOnEvent ? midi_value(e.noteOn.velocity) : 0;
      // The host side maps a note-on's velocity through the shared table and notes it as the
      // last velocity.
      render.event(offset, channel,
                   pack(velocity == 0 ? EventKind::NoteOff(key) : EventKind::NoteOn(key, velocity)));
    }
  }

  IParameterChanges* changes = data.inputParameterChanges;
  if (!changes) return;
  const int32_t queues = changes->getParameterCount();
  for (int32_t q = 0; q < queues; ++q) {
    IParamValueQueue* queue = changes->getParameterData(q);
    if (!queue) continue;
    const ParamID id = queue->getParameterId();
    if (id > kParamAllNotesOff) continue;
    const int32_t points = queue->getPointCount();
    for (int32_t k = 0; k < points; ++k) {
      int32_t point_offset = 0;
      ParamValue value = 0.0;
      if (queue->getPoint(k, point_offset, value) != kResultOk) continue;
      const uint32_t offset = clamp_offset(point_offset, last_frame);
      if (id <= kParamExpression) {
        pedals_[id].store(value, std::memory_order_relaxed);
        const uint8_t byte = midi_value(value);
        // A host sends every parameter at playback start: until a parameter leaves its default,
        // the engines play as though it had never been sent, as the preset makes them.
        if (!sound.sent[id] && byte == midi_value(kParams[id].start)) continue;
        sound.sent[id] = true;
        const uint64_t event = pack(kParams[id].make(byte));
        // Pedals and controllers reach every channel, so that every layer hears them.
        for (uint8_t channel = 0; channel < kChannels; ++channel) render.event(offset, channel, event);
        continue;
      }
      // All sound off and all notes off: every key up on every channel, then the pedals lifted.
      for (uint8_t channel = 0; channel < kChannels; ++channel) {
        for (int key = kLowestKey; key <= kHighestKey; ++key) {
          render.event(offset, channel, pack(EventKind::NoteOff(static_cast<uint8_t>(key))));
        }
      }
      render.event(offset, 0, pack(EventKind::Sustain(0)));
      render.event(offset, 0, pack(EventKind::Sostenuto(0)));
      render.event(offset, 0, pack(EventKind::Soft(0)));
    }
  }
}

uint32_t Plugin::getTailSamples() noexcept { return kInfiniteTail; }

uint32_t Plugin::getProcessContextRequirements() noexcept { return 0; }

Result<void> Plugin::ensure() {
  Result<void> built = build();
  if (!built) return built;
  start_restorer();
  return {};
}

Result<void> Plugin::build() {
  const uint32_t rate = build_rate(sample_rate_.load());
  std::lock_guard hosted(hosted_lock_);
  std::string name;
  {
    std::lock_guard lock(name_lock_);
    name = host_name_;
  }
  const std::string line = host_line(name, rate, largest_block_.load());
  if (kept_ && kept_->rate == rate) {
    kept_->app->host_name = line;
    return {};
  }
  if (kept_) {
    // A new rate keeps the sound: the running application's state becomes the wanted text,
    // unless the host's own text is still waiting.
    std::string carried = piano_text(*kept_->app);
    if (check_state(carried)) {
      std::lock_guard lock(text_lock_);
      if (!wanted_) {
        wanted_ = std::move(carried);
        ++wanted_gen_;
      }
    }
  }
  // The new application starts with its start-up sound, which is quick to build; a wanted text
  // is loaded by the restorer afterwards, so no host call waits for a layered restore.
  Result<std::unique_ptr<App>> made = hosted_app(rate, home_folder());
  if (!made) return std::move(made).take_error();
  auto kept = std::make_shared<Kept>();
  kept->app = std::move(made).value();
  kept->app->host_name = line;
  kept->told = told_of(piano_text(*kept->app));
  kept->rate = rate;
  auto sound = std::make_unique<Sound>();
  sound->player = kept->app->player->has_host() ? kept->app->player.get() : nullptr;
  kept->app->player_changing = [this](Player& old_player, Player& new_player) {
    follow_player(old_player, new_player);
  };
  {
    std::lock_guard audio(audio_lock_);
    sound_.swap(sound);
  }
  sound.reset();  // the old audio side goes outside the audio-side lock, before its application
  kept_.swap(kept);
  let_go(kept);
  {
    // The new application plays the start-up sound: a wanted text is tried on it afresh.
    std::lock_guard lock(text_lock_);
    tried_gen_ = 0;
  }
  text_cv_.notify_all();
  return {};
}

void Plugin::follow_player(Player& old_player, Player& new_player) noexcept {
  // Runs inside the application's restart, under the hosted-application lock; the old player is
  // dropped after this returns, outside the audio-side lock.
  std::lock_guard audio(audio_lock_);
  if (sound_ && sound_->player == &old_player) sound_->player = new_player.has_host() ? &new_player : nullptr;
}

void Plugin::let_go(std::shared_ptr<Kept>& kept) noexcept {
  if (kept && kept->app) kept->app->player_changing = nullptr;
  kept.reset();
}

void Plugin::restore_loop() noexcept {
  std::unique_lock text(text_lock_);
  for (;;) {
    text_cv_.wait(text, [&] {
      return restorer_state_ != Restorer::kRunning || (wanted_ && wanted_gen_ != tried_gen_);
    });
    if (restorer_state_ != Restorer::kRunning) return;
    const uint64_t gen = wanted_gen_;
    tried_gen_ = gen;
    loading_ = true;
    std::string wanted = *wanted_;
    text.unlock();
    try {
      std::lock_guard hosted(hosted_lock_);
      bool stopping = false;
      {
        // A stop that came while this waited for the application is not kept waiting for a load.
        std::lock_guard lock(text_lock_);
        stopping = restorer_state_ != Restorer::kRunning;
      }
      // A project reopened with the sound the application already plays needs no load: nothing
      // is rebuilt, so a host that renders at once hears it from the first block.
      const bool same = !stopping && kept_ && told_of(piano_text(*kept_->app)) == told_of(wanted);
      if (!stopping && kept_ && (same || kept_->app->load_piano_text(wanted))) {
        // A state the host gave is not reported back to it as an edit.
        kept_->told = told_of(piano_text(*kept_->app));
        std::lock_guard lock(text_lock_);
        if (wanted_gen_ == gen) wanted_.reset();
      } else if (stopping) {
        std::lock_guard lock(text_lock_);
        if (tried_gen_ == gen) tried_gen_ = 0;  // not tried after all: the next restorer will
      }
      // On failure the text stays wanted: getState keeps handing it back and the next build
      // tries it again.
    } catch (...) {
      // Out of memory while loading: the text stays wanted.
    }
    text.lock();
    loading_ = false;
    text_cv_.notify_all();  // for those waiting for the restore
  }
}

void Plugin::start_restorer() {
  std::unique_lock text(text_lock_);
  text_cv_.wait(text, [&] { return restorer_state_ != Restorer::kStopping; });
  if (restorer_state_ == Restorer::kRunning) return;
  restorer_ = std::thread([this] { restore_loop(); });
  restorer_state_ = Restorer::kRunning;
}

void Plugin::stop_restorer() noexcept {
  std::unique_lock text(text_lock_);
  if (restorer_state_ != Restorer::kRunning) {
    // Another thread's stop may be joining the thread: this one returns once it is gone.
    text_cv_.wait(text, [&] { return restorer_state_ != Restorer::kStopping; });
    return;
  }
  restorer_state_ = Restorer::kStopping;
  std::thread restorer = std::move(restorer_);
  text.unlock();
  text_cv_.notify_all();
  restorer.join();
  text.lock();
  restorer_state_ = Restorer::kIdle;
  text.unlock();
  text_cv_.notify_all();
}

void Plugin::wait_for_restore() noexcept {
  std::unique_lock text(text_lock_);
  text_cv_.wait_for(text, kRestoreWait, [&] {
    return restorer_state_ != Restorer::kRunning || !wanted_ || (tried_gen_ == wanted_gen_ && !loading_);
  });
}

// ---- IEditController -----------------------------------------------------------------------------

// The whole state lives in the component; the controller keeps nothing of its own.
tresult Plugin::setComponentState(IBStream*) noexcept { return kResultOk; }
tresult Plugin::controller_set_state(IBStream*) noexcept { return kResultOk; }
tresult Plugin::controller_get_state(IBStream*) noexcept { return kResultOk; }

int32_t Plugin::getParameterCount() noexcept { return kHostParamCount; }

tresult Plugin::getParameterInfo(int32_t index, ParameterInfo& info) noexcept {
  if (absent(info) || index < 0 || index >= kHostParamCount) return kInvalidArgument;
  const ParamRow& row = kParams[static_cast<std::size_t>(index)];
  info.id = static_cast<ParamID>(index);
  put_text(info.title, 128, row.title);
  put_text(info.shortTitle, 128, row.title);
  put_text(info.units, 128, "");
  info.stepCount = row.steps;
  info.defaultNormalizedValue = row.start;
  info.unitId = 0;
  info.flags = row.flags;
  return kResultOk;
}

tresult Plugin::getParamStringByValue(ParamID id, ParamValue value, String128 text) noexcept {
  if (!text || id > kParamExpression) return kInvalidArgument;
  const double x = value > 0.0 ? std::min(value, 1.0) : 0.0;  // NaN reads as 0
  // Exact halves go to the even neighbour here (63.5 shows as 64), unlike the value sent.
  const auto shown = static_cast<int>(std::nearbyint(x * 127.0));
  char digits[8];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, shown);
  put_text(text, 128, std::string_view(digits, ec == std::errc() ? end - digits : 0));
  return kResultOk;
}

tresult Plugin::getParamValueByString(ParamID id, char16* text, ParamValue& value) noexcept {
  if (!text || absent(value) || id > kParamExpression) return kInvalidArgument;
  try {
    // Long enough for any number a person types; the host's text is zero-terminated.
    const std::string utf8 = utf8_of(text, 4096);
    std::string_view s = utf8;
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    s.remove_prefix(std::min(s.size(), s.find_first_not_of(kSpace)));
    s.remove_suffix(s.size() - (s.find_last_not_of(kSpace) + 1));
    if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
    double number = 0.0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), number);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || std::isnan(number)) {
      return kInvalidArgument;
    }
    value = std::clamp(number / 127.0, 0.0, 1.0);
    return kResultOk;
  } catch (...) {
    return kInvalidArgument;
  }
}

ParamValue Plugin::normalizedParamToPlain(ParamID, ParamValue value) noexcept { return value; }

ParamValue Plugin::plainParamToNormalized(ParamID, ParamValue value) noexcept { return value; }

ParamValue Plugin::getParamNormalized(ParamID id) noexcept {
  if (id <= kParamExpression) return pedals_[id].load(std::memory_order_relaxed);
  if (id == kParamPianoEdited) {
    std::lock_guard host(host_lock_);
    return edited_;
  }
  return 0.0;
}

tresult Plugin::setParamNormalized(ParamID id, ParamValue value) noexcept {
  if (id <= kParamExpression) {
    pedals_[id].store(value, std::memory_order_relaxed);  // only process sends events
    return kResultOk;
  }
  if (id == kParamAllSoundOff || id == kParamAllNotesOff) return kResultOk;
  if (id == kParamPianoEdited) {
    std::lock_guard host(host_lock_);
    edited_ = value > 0.0 ? std::min(value, 1.0) : 0.0;
    return kResultOk;
  }
  return kInvalidArgument;
}

tresult Plugin::setComponentHandler(IComponentHandler* handler) noexcept {
  if (handler) handler->addRef();
  IComponentHandler* old = nullptr;
  {
    std::lock_guard host(host_lock_);
    old = std::exchange(handler_, handler);
  }
  if (old) old->release();  // outside the lock: a host's release may call back into us
  return kResultOk;
}

// ---- The editor ----------------------------------------------------------------------------------

// Only the name "editor" gives a view, and only when the hosted application can be built.
IPlugView* Plugin::createView(FIDString name) noexcept {
  try {
    if (!name || std::string_view(name) != "editor") return nullptr;
    if (!ensure()) return nullptr;
    return new View(*this);
  } catch (...) {
    return nullptr;
  }
}

Plugin::EditorPass Plugin::editor_pass(const std::function<void(App*)>& step) noexcept {
  EditorPass pass;
  try {
    std::lock_guard hosted(hosted_lock_);
    App* app = kept_ ? kept_->app.get() : nullptr;
    step(app);
    if (kept_) {
      pass.hosted = true;
      const uint64_t now = told_of(piano_text(*kept_->app));
      pass.edited = now != kept_->told;
      kept_->told = now;
      pass.level = kept_->app->sliders;
    }
  } catch (...) {
    // Out of memory in a frame: the frame is lost, the host goes on.
  }
  return pass;
}

void Plugin::tell_edit() noexcept {
  IComponentHandler* handler = nullptr;
  double value = 0.0;
  {
    std::lock_guard host(host_lock_);
    edited_ = edited_ < 0.5 ? 1.0 : 0.0;
    value = edited_;
    handler = handler_;
    if (handler) handler->addRef();
  }
  if (!handler) return;
  void* obj = nullptr;
  if (handler->queryInterface(kIComponentHandler2Iid.data(), &obj) == kResultOk && obj) {
    auto* second = static_cast<IComponentHandler2*>(obj);
    second->setDirty(1);
    second->release();
  }
  handler->beginEdit(kParamPianoEdited);
  handler->performEdit(kParamPianoEdited, value);
  handler->endEdit(kParamPianoEdited);
  handler->release();
}

// ---- IMidiMapping --------------------------------------------------------------------------------

tresult Plugin::getMidiControllerAssignment(int32_t bus_index, int16_t, int16_t controller,
                                            ParamID& id) noexcept {
  if (bus_index != 0 || absent(id)) return kResultFalse;
  for (std::size_t i = 0; i < kParams.size(); ++i) {
    if (kParams[i].controller >= 0 && kParams[i].controller == controller) {
      id = static_cast<ParamID>(i);
      return kResultOk;
    }
  }
  return kResultFalse;
}

}  // namespace melvark::vst
