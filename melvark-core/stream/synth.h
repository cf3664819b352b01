// The modelled piano engine: a `Model` sounded through voices of decaying partials, applied at the
// exact frame of each event, then through the soundboard body, the equaliser, the room and the
// output gain.
//
// Real-time shape: every buffer, the voice slots with their oscillator lists, the landing ramps
// and the event lists are reserved at construction, so `event`, `process` and `process_piece`
// allocate nothing in the steady state. The one exception is a note that has to be computed on
// the sound thread (`Model::note` builds its `NoteSpec`).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "melvark-core/eq.h"
#include "melvark-core/note.h"
#include "melvark-core/regulate.h"
#include "melvark-core/render.h"
#include "melvark-core/strands.h"
#include "melvark-core/stream/conv.h"
#include "melvark-core/stream/engine.h"
#include "melvark-core/stream/osc.h"

namespace melvark {

class Model;
class Params;
class Room;

namespace synth {

inline constexpr std::size_t kKeys = 88;
// Voices that sound at once; a note-on beyond them steals one (see `SynthEngine`).
inline constexpr std::size_t kMaxVoices = 256;
// Further slots for voices that fade out after a steal.
inline constexpr std::size_t kFadingSlots = 32;
// Time constant of the fade of a stolen voice and of a voice reaching its life limit, seconds.
inline constexpr double kQuickFadeS = 0.002;
// A voice starts that fade this long before its life limit, seconds.
inline constexpr double kLifeFadeS = 0.03;
inline constexpr double kMaxLifeS = 60.0;

// Oscillators a note can bring at a note quality: every string's partials (twice with the second
// vibration direction), the phantoms, and the transient and ping partials.
std::size_t max_oscs(const NoteQuality& quality);

NoteQuality note_quality(QualityLevel level);

// (1000^(1 - s/127) - 1) / 999 for s = min(sustain, 127): 1 with the pedal up, 0 fully down.
double pedal_damping(uint8_t sustain_value);

// Gains per MIDI velocity from the measured levels (dB by velocity, relative to velocity 127)
// that stretch the piano's own dynamic range to `dynamics` dB (held to 6..60).
std::array<float, 128> velocity_gains(const std::array<double, 128>& levels_db, double dynamics);

// The apart value of a parameter set: 0 unless `movement_model` >= 0.5, else MELVARK_APART
// (read once per process; 1 when absent or not a number).
double apart_of(const Params& resolved);

}  // namespace synth

// Which keys are held, which the sostenuto pedal keeps free, and where the pedals stand.
struct Dampers {
  std::array<uint8_t, synth::kKeys> captured{};
  std::array<uint32_t, synth::kKeys> held{};
  bool soft = false;
  bool sostenuto = false;
  uint8_t sustain_value = 0;

  // Updates the record from a packed engine event (keys 21..108 are the callers' guarantee).
  void apply(uint64_t packed);
  // 0 for a held or captured key, otherwise the pedal damping of the sustain value.
  double target(std::size_t key) const;
  // The key is neither held nor kept up by the sostenuto pedal.
  bool released(std::size_t key) const { return held[key] == 0 && captured[key] == 0; }
};

// A strike's contact noise: white noise through a two-pole band-pass with an attack and a decay.
struct Noise {
  double b0 = 0, b2 = 0, a1 = 0, a2 = 0;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  uint64_t rng = 0;  // SplitMix64 state
  double gain = 0;
  double decay_s = 0;
  double attack_frames = 1;
  uint64_t length = 0;  // frames

  // Adds up to `frames` samples, starting at voice frame `first`, into `out`.
  void add(std::span<float> out, std::size_t frames, uint64_t first, double sample_rate);
};

// The slow and fast movement filters of one strand.
struct StrandMotion {
  double slow1 = 0, slow2 = 0, slow3 = 0, fast1 = 0, fast2 = 0, fast3 = 0;
};

// One sounding strike.
struct Voice {
  std::optional<Noise> noise;
  // 0 strands, 1 strands with movement, 2 plain. Every voice renders plain for now.
  int32_t strand_mode = 2;
  std::array<StrandMotion, kStrandCount> strand_motion{};
  std::array<std::array<double, 2>, kStrandCount> strand_weights{};
  double amp_weight = 0;
  double cents_weight = 0;
  double slow_pole = 0;
  double fast_pole = 0;
  double slow_scale = 0;
  double fast_scale = 0;
  uint64_t motion_rng = 0;
  double ref_energy = 0;
  uint64_t started = 0;
  std::array<double, kStrandCount> strand_gains{};
  std::array<Complex, kStrandCount> strand_steps{};
  std::optional<Interaction> interaction;
  std::array<double, kStrandCount> strand_norms{};
  std::array<double, kStrandCount> strand_freqs{};
  std::vector<Osc> oscs;  // capacity reserved at construction
  std::vector<float> residual_left;
  std::vector<float> residual_right;
  uint64_t key = 0;  // key index 0..87
  uint64_t age = 0;
  uint64_t start = 0;
  uint64_t attack_len = 0;
  uint64_t rise_len = 0;
  double rise_tau = 0;
  double pulse_amp = 0;
  uint64_t pulse_len = 0;
  uint64_t knock_len = 0;
  double knock_tau = 0;
  uint64_t max_life = 0;
  float pedal_open = 0;
  float damp = 0;
  float damp_strength = 0;
  float knock_amount = 0;
  float weight_a = 1;
  float weight_b = 1;
  float gain_target = 1;
  float gain = 1;
  float level_target = 1;
  float level = 1;
  float peak = 0;
  bool stereo = false;
  bool own_feed = false;

  // Per-sample step of the level towards its target: the 8 ms coefficient, or a quicker one
  // once the voice is fading out because it was stolen or reached its life limit.
  float level_coef = 0;
  bool fading = false;  // a quick fade to silence has begun
  bool stolen = false;  // faded out to make room; no longer counts against the voice limit
  float loudness = 0;   // damper gain x level x the partials' joint magnitude, after each segment
};

// One microphone weight: left (x Im), right in-phase (x Im), right quadrature (x Re).
struct MicWeight {
  float left = 1;
  float in_phase = 1;
  float quadrature = 0;
};

// What `mic_weights` reads of the engine's settings.
struct MicSettings {
  uint64_t seed = 0;
  uint64_t character_seed = 0;
  double character = 0;
  double spread = 0;  // stereo_spread
  double stereo_low = 0;
  bool even_keys = false;
  double apart = 0;
};

// The microphone weights of a note's partials, in partial order. `strands` empty places each
// partial on its own; otherwise partials within 0.8 % of a group's lowest frequency share one
// placement. `order` is scratch (no allocation when its capacity suffices). Writes
// min(partials, out capacity) weights: `out` is resized to the partial count.
void mic_weights(const MicSettings& settings, std::size_t key, std::span<const Partial> partials,
                 std::span<const uint8_t> strands, std::span<const uint8_t> kinds,
                 std::vector<MicWeight>& out, std::vector<uint32_t>& order);
std::vector<MicWeight> mic_weights(const MicSettings& settings, std::size_t key,
                                   std::span<const Partial> partials,
                                   std::span<const uint8_t> strands,
                                   std::span<const uint8_t> kinds);

// The share of each partial that drives the body: measured against the body response when the
// engine evens out the keys, else 1. One share per partial that has a weight.
void feed_shares(const BodyResponse* body, std::span<const Partial> partials,
                 std::span<const MicWeight> weights, bool even_keys, float body_gain,
                 std::vector<float>& out);

// A note's energy through the body over its first half second, in dB (-300 for silence).
// `records` and `scratch` are working memory.
double early_level(const BodyResponse& body, std::span<const Partial> partials,
                   std::span<const MicWeight> weights, std::span<const float> shares,
                   std::vector<BodyPartial>& records, BodyResponse::Scratch& scratch);

// Per key index, the smoothed early level in dB at the velocities 20, 45, 70, 95 and 120.
using LevelLaw = std::array<std::array<double, 5>, synth::kKeys>;

// The piano engine.
//
// Voices: at most `synth::kMaxVoices` sound at once. A note-on beyond that steals the quietest
// voice whose key is released (the quietest voice of all when every key is held) and fades it out
// over a few milliseconds in one of the spare slots; the counter `stolen_voices` reports how often.
// A voice that reaches its 60 s life limit fades out the same way instead of stopping dead.
class SynthEngine final : public Engine {
 public:
  // `params` unresolved: the model resolves them itself; the engine's own settings read the
  // resolved set. Slow; run away from the sound thread.
  SynthEngine(const Params& params, double sample_rate, QualityLevel quality, uint64_t seed);
  ~SynthEngine() override;
  SynthEngine(const SynthEngine&) = delete;
  SynthEngine& operator=(const SynthEngine&) = delete;

  void event(uint32_t offset, uint64_t packed) override;
  void process(std::span<float> left, std::span<float> right) override;
  bool pieces() const override { return true; }
  void process_piece(std::span<float> left, std::span<float> right) override;
  bool idle() const override;
  uint32_t active_voices() const override { return static_cast<uint32_t>(order_.size()); }
  Parts take_parts() override;
  Parts last_piece() const override { return last_; }
  std::optional<TakenRoom> take_room() override;

  const Model& model() const { return *model_; }
  std::shared_ptr<const Model> shared_model() const { return model_; }
  const Dampers& dampers() const { return dampers_; }
  double sample_rate() const { return sr_; }
  uint64_t notes() const { return notes_; }
  uint64_t stolen_voices() const { return stolen_voices_; }
  float output_gain() const { return output_gain_; }
  const std::string& room_key() const { return room_key_; }
  bool has_eq() const { return eq_.has_value(); }
  bool has_room() const { return room_ != nullptr; }
  bool has_body_response() const { return body_response_.has_value(); }
  const std::optional<LevelLaw>& level_law() const { return level_law_; }
  // The sounding voices in their order (for inspection).
  template <typename F>
  void for_each_voice(F&& f) const {
    for (uint16_t slot : order_) f(slots_[slot]);
  }

 private:
  struct Landing {
    std::size_t slot;
    std::size_t frames;
    std::size_t offset;
    float start_gain;
  };

  void run(std::span<float> left, std::span<float> right, std::size_t n, bool piece);
  void apply(std::size_t at, uint64_t packed);
  void start_voice(std::size_t at, std::size_t key, uint8_t velocity, bool soft, NoteSpec& spec,
                   std::optional<float> velocity_gain, uint64_t note_seed);
  std::size_t free_slot();
  void render_segment(std::size_t from, std::size_t to);
  void render_voice(Voice& v, std::size_t p, std::size_t n, const Landing* landing);
  LevelLaw measure_level_law() const;
  // The level gain of a note from the level law; 1 when the engine has none.
  double level_gain(std::span<const Partial> partials, std::size_t key, uint8_t velocity, bool soft,
                    uint64_t note_seed);
  void retire(std::size_t index);
  bool body_busy() const;

  std::shared_ptr<const Model> model_;
  NoteQuality quality_;
  double sr_;
  uint64_t seed_;
  uint64_t notes_ = 0;

  std::vector<std::pair<uint64_t, uint64_t>> pending_;
  std::vector<std::pair<uint64_t, uint64_t>> applying_;
  std::vector<std::pair<uint64_t, uint64_t>> sort_scratch_;
  std::vector<Voice> slots_;     // every voice slot, built once
  std::vector<uint16_t> order_;  // slots of the sounding voices, oldest first
  std::vector<uint16_t> free_;   // unused slots
  std::size_t max_oscs_;
  Dampers dampers_;
  uint64_t stolen_voices_ = 0;

  // Block buffers (1024 frames each).
  std::array<std::vector<float>, 2> direct_;
  std::vector<float> body_feed_, body_send_, feed_, low_buf_;
  std::array<std::vector<float>, 2> resonance_out_;
  std::vector<float> mic_feed_, voice_right_, left_only_, right_only_, voice_feed_, level_ramp_;
  std::array<std::vector<float>, 2> body_out_;
  std::array<std::vector<float>, 2> mix_out_;
  std::vector<float> ramps_;
  std::vector<Landing> landings_;

  // Note set-up scratch.
  std::vector<MicWeight> weights_;
  std::vector<uint32_t> weight_order_;
  std::vector<float> shares_;

  // Body.
  std::vector<Convolver> body_convolvers_;  // left, right
  float body_low_amount_;
  std::array<float, 5> body_low_filter_{};
  std::array<float, 2> body_low_state_{};
  std::array<float, 2> feed_low_state_{};
  uint32_t body_even_keys_ = 0;
  float body_gain_ = 1.1885022f;
  std::optional<BodyResponse> body_response_;
  std::optional<LevelLaw> level_law_;
  std::vector<BodyPartial> body_records_;
  BodyResponse::Scratch body_scratch_;
  double regulation_;
  bool has_velocity_gains_ = false;
  std::array<float, 128> velocity_gains_{};

  // Sympathetic strings (the string bank is not built yet: these are its settings).
  double resonance_, string_ring_, resonance_wash_, resonance_tone_hz_;
  bool resonance_model_;

  // Voice settings.
  float tone_match_, damper_drop_, release_cutoff_, smooth_70ms_, smooth_8ms_, restrike_;
  float quick_fade_;
  uint64_t life_fade_frames_;
  double rattle_;

  // Stereo field.
  MicSettings mic_;
  bool key_phases_;

  // Output.
  std::optional<Eq> eq_;
  std::shared_ptr<Room> room_;
  std::string room_key_;
  bool room_taken_ = false;
  float output_gain_;

  Parts parts_;
  Parts last_;
  bool measure_ = false;  // the measuring switch as the current call read it
};

}  // namespace melvark
