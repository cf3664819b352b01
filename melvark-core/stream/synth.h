// The modelled piano engine: a `Model` sounded through voices of decaying partials, applied at the
// exact frame of each event, then through the soundboard body, the equaliser, the room and the
// output gain.
//
// Real-time shape: every buffer, the voice slots with their oscillator lists, the landing ramps,
// the string bank and the event lists are reserved at construction, so `event`, `process` and
// `process_piece` allocate nothing in the steady state. Everything a strike needs that depends
// only on the strike (its `NoteSpec`, microphone weights, level, strand links and what it sets
// ringing among the other strings) is prepared ahead by four look-ahead workers; a note that was
// not announced, or not ready in time, is prepared on the sound thread, which allocates.
//
// Index, public face first:
//   SynthEngine (last)                   the engine: construction, events, blocks, look-ahead
//   synth:: constants and helpers        voice, look-ahead and bank limits, pedal damping,
//                                        velocity gains, stable_order, measured tables loaded
//   Ring, ring_strings_of                what a strike sets ringing among the other strings
//   Dampers, Noise, StrandMotion, Voice  the keys and pedals; one sounding strike
//   MicWeight .. body_balance            microphone weights, body feed shares, body balance
//   NoteContext .. prepare_note          a strike prepared ahead, or at once
//   Bank, ring_strings                   the sympathetic string bank
// Sources: synth.cpp (construction, block loop), synth_voice.cpp (voices, microphones,
// prepare_note), synth_lookahead.cpp (workers), synth_bank.cpp (sympathetic strings),
// synth_strands.cpp (strand movement).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "melvark-core/signal/eq.h"
#include "melvark-core/note.h"
#include "melvark-core/model/regulate.h"
#include "melvark-core/render/render.h"
#include "melvark-core/model/strands.h"
#include "melvark-core/stream/conv.h"
#include "melvark-core/stream/engine.h"
#include "melvark-core/stream/mics.h"
#include "melvark-core/stream/phasors.h"
#include "melvark-core/stream/rates.h"
#include "melvark-core/model/sympathetic.h"

namespace melvark {

class Model;
class Params;
class Room;

namespace synth {

// Stable ascending order of n items by `less` into order[0, n), with order[n, 2n) as merge
// scratch: a merge sort that allocates only beyond the capacity of `order`, for the sound thread.
template <typename Less>
void stable_order(std::size_t n, std::vector<uint32_t>& order, const Less& less) {
  order.resize(2 * n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  uint32_t* from = order.data();
  uint32_t* to = order.data() + n;
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n);
      const std::size_t hi = std::min(lo + 2 * width, n);
      std::size_t a = lo, b = mid, o = lo;
      while (a < mid && b < hi) to[o++] = less(from[b], from[a]) ? from[b++] : from[a++];
      while (a < mid) to[o++] = from[a++];
      while (b < hi) to[o++] = from[b++];
    }
    std::swap(from, to);
  }
  if (from != order.data()) std::copy(from, from + n, order.data());
}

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

// (1000^(1 - s/127) - 1) / 999 for s = min(sustain, 127): 1 with the pedal up, 0 fully down.
double pedal_damping(uint8_t sustain_value);

// Gains per MIDI velocity from the measured levels (dB by velocity, relative to velocity 127)
// that stretch the piano's own dynamic range to `dynamics` dB (held to 6..60).
std::array<float, 128> velocity_gains(const std::array<double, 128>& levels_db, double dynamics);

// The apart value of a parameter set: 0 unless `movement_model` >= 0.5, else MELVARK_APART
// (read once per process; 1 when absent or not a number).
double apart_of(const Params& resolved);

// Look-ahead: workers per engine, announcements pending at most, and how long a note-on waits
// for a note that is still being prepared.
inline constexpr std::size_t kAheadWorkers = 4;
inline constexpr std::size_t kMaxAnnounced = 128;
inline constexpr double kAheadWaitS = 0.0015;

// Keys above this index have no dampers.
inline constexpr std::size_t kLastDampedKey = 67;
// At most this many strings a strike or a pedal rise sets ringing (drive model).
inline constexpr std::size_t kMaxRings = 96;
// A bank entry below this power (-100 dB) leaves the bank.
inline constexpr double kBankSilence = 1e-10;
// A voice's partial whose power falls this far under the note's strike (the sum of its partials'
// powers at the note-on; -105 dB) is pruned: what the pruned partials would still have added
// lies about 95 dB under the render.
inline constexpr double kPartialFloor = 3.1622776601683794e-11;

// Loads every measured table the note model reads, so no note-on pays for a first load.
void load_measured_tables();

// The engine's buses before the body, in the order of its rate ladder's buses: what renders at a
// low rate adds into the ladder's input of the same bus.
enum RateBus : std::size_t {
  kDirectLeft,
  kDirectRight,
  kBodyFeed,
  kKnock,  // body_send: the key and action knock
  kFeed,   // the voices' share taken out of the body with even keys
  kResonanceLeft,
  kResonanceRight,
  kRateBuses
};

// Whether a piano's strands move (rattle, or the model's movement weights): then every voice
// renders as a strand voice.
bool strands_move(const Model& model, double rattle);

}  // namespace synth

// A sympathetic string partial set ringing by a played note: two decaying components, the
// string's frequency, its damper's extra decay (0 without a damper) and its key index.
struct Ring {
  double amp1 = 0, decay1 = 0, phase1 = 0;
  double amp2 = 0, decay2 = 0, phase2 = 0;
  double freq = 0;
  double damper_decay = 0;
  std::size_t key = 0;
};

namespace synth {

// The strings within 1.5 Hz of each drive, other than key `played`'s, weighted by closeness,
// normalised to unit power, capped where several share a drive and rolled off above `tone_hz`;
// `amount[key]` scales each string. At most `kMaxRings` (the strongest, in a stable order) are
// kept. `out` is cleared first; it and `order` (scratch) allocate only beyond their capacity.
void ring_strings_of(std::span<const StringPartial> strings,
                     std::span<const sympathetic::Drive> drives, std::size_t played,
                     double tone_hz, const std::array<double, kKeys>& amount,
                     std::vector<Ring>& out, std::vector<uint32_t>& order);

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

// The movement filters of one strand: the slow two-stage low-passes of gain (a1 -> a2) and pitch
// (b1 -> b2) noise, and the fast one-stage ones (c gain, e pitch).
struct StrandMotion {
  double a2 = 0, b2 = 0, c = 0, e = 0, a1 = 0, b1 = 0;
};

// One sounding strike.
struct Voice {
  std::optional<Noise> noise;
  // 0 strands, 1 strands with movement, 2 plain.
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
  // `oscs` as groups kept across calls: all of a plain voice's, or a strand voice's unattached
  // ones in `plan` and its strand oscillators in `strand_plan`. Their storage comes with the
  // prepared note, reserved for its partials, and leaves with the next note the slot takes.
  OscPlan plan;
  OscPlan strand_plan;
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
  double floor_power = 0;  // |phasor|^2 under which a partial of this voice is pruned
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

// The body-balance gain r of a note against the body response: the square root of the partials'
// energy with a smooth body over their energy with this body. 1 when either sum is 0.
double body_balance(const BodyResponse& body, std::span<const Partial> partials,
                    std::span<const MicWeight> weights);

// What preparing a note reads of its engine. Fixed at construction and shared, read-only, by the
// sound thread and the look-ahead workers.
struct NoteContext {
  std::shared_ptr<const Model> model;
  NoteQuality quality;
  uint64_t seed = 0;
  std::size_t max_oscs = 0;
  // The strands move (rattle, or the model's movement weights): every voice is a strand voice.
  bool moves = false;
  // Voices render through oscillator groups kept across calls, which pay with short pieces (with
  // whole blocks the walk costs about the same, and the groups' storage, as much again as the
  // oscillators', would only add memory): set by the engine at its first short piece, and read
  // by whoever prepares a note, which then brings storage for its groups.
  mutable std::atomic<bool> groups{false};
  MicSettings mic;
  bool key_phases = false;
  std::shared_ptr<const BodyResponse> body_response;
  bool body_even_keys = false;
  float body_gain = 1.1885022f;
  std::optional<LevelLaw> level_law;
  double regulation = 0;
  bool has_velocity_gains = false;
  std::array<float, 128> velocity_gains{};
  // The string table when the engine has a string bank.
  std::shared_ptr<const StringTable> strings;
  bool resonance_model = false;
  double resonance = 0;
  double string_ring = 0;
  double resonance_wash = 0;
};

// Everything a note-on needs that follows from the strike alone. Moved whole between threads;
// its lists are swapped into the voice, never copied.
struct PreparedNote {
  NoteSpec spec;
  std::size_t count = 0;  // partials that become oscillators
  std::vector<MicWeight> weights;
  std::vector<float> shares;
  double level_gain = 1;  // from the level law or the body balance, `regulation` applied
  std::vector<Link> links;
  StrandSwells onsets{};
  bool interaction = false;  // the voice couples its strands
  // Excite model: the strings the strike sets ringing (and the pedal wash), scaled by the
  // velocity gain. Drive model: the strike's drives, scaled likewise.
  SympatheticPartials excited;
  SympatheticPartials washed;
  std::vector<sympathetic::Drive> drives;
  // Room for the voice's oscillator groups (`Voice::plan`, `Voice::strand_plan`), reserved for
  // this note's partials where the note is prepared, so that the sound thread renders the voice
  // through groups without allocating and no voice slot holds room it is not using.
  OscPlan plan;
  OscPlan strand_plan;
  // Strike residuals that voices no longer read, handed back with this storage so that they are
  // freed where the next note is prepared into it, off the block path: a voice slot would
  // otherwise keep its last strike's buffers (some 150 KB at 48 kHz) for as long as it lives.
  std::array<std::vector<float>, 4> spent;
};

// Note seed of note number n of an engine: seed x FNV prime + n, wrapping.
inline uint64_t note_seed(uint64_t seed, uint64_t number) {
  return seed * 0x100000001b3ULL + number;
}

// Prepares one strike into `out` (whose storage it reuses). The same arguments give the same
// note on any thread.
void prepare_note(const NoteContext& context, uint8_t key, uint8_t velocity, bool soft,
                  uint64_t number, PreparedNote& out);

// The look-ahead of one engine: a fixed ring of announcements that four workers prepare.
class Ahead;
struct AheadDeleter {
  void operator()(Ahead* ahead) const;  // stops and joins the workers
};

// Threads of an engine's own that render the parts of a segment beside its sound thread: the
// string bank and groups of voices (offline renders).
class Team;
struct TeamDeleter {
  void operator()(Team* team) const;  // stops and joins the threads
};

// Where a voice renders: its work buffers and the block sums it adds to (1024 frames each).
struct VoiceBuffers {
  float* left = nullptr;
  float* right = nullptr;
  float* left_only = nullptr;
  float* right_only = nullptr;
  float* feed = nullptr;
  float* level_ramp = nullptr;
  float* direct_left = nullptr;
  float* direct_right = nullptr;
  float* body_feed = nullptr;
  float* knock = nullptr;
  float* feed_sum = nullptr;
};

// The bank of sympathetic strings: oscillators excited by strikes and pedal swells, damped by the
// pedal and the keys, found again by their identity (frequency and decay bits) so a string struck
// again adds to its own oscillator.
class Bank {
 public:
  // 0 free, 1 damped by the sustain pedal only, 2 damped by its key's damper and the pedal.
  struct Hold {
    uint64_t kind = 0;
    uint64_t key = 0;
    float level = 0;  // damper level reached, 0..1; only rises
    Complex step{0.0, 0.0};  // this segment's step
  };
  struct Landing {
    float gain = 1;
    float target = 1;
    int32_t slot = -1;
  };
  using Identity = std::array<uint64_t, 2>;

  // How the bank meets an add beyond the room reserved at construction: it grows its lists (off
  // the sound thread only), or it stays within the room by first dropping its quietest entries.
  enum class Room { kGrows, kFixed };

  Bank(std::shared_ptr<const StringTable> strings, const std::array<float, synth::kKeys>& strengths,
       std::size_t reserve, Room room = Room::kGrows);
  // A bank of a rate step, sharing its full-rate bank's scratch (only the bank itself can name
  // the key).
  struct StepKey {
   private:
    friend class Bank;
    StepKey() = default;
  };
  Bank(StepKey, const Bank& full, std::size_t step, std::size_t reserve);

  // Adds a partial (f, a, decay, extra damped decay, phase), merging it into the entry of the
  // same identity: that entry's landed gain is folded into its phasor first. A new identity in a
  // full fixed bank first drops the quietest eighth of the entries (by gain^2 |phasor|^2).
  void add(const Partial& partial, uint64_t kind, uint64_t key, const MicWeight& weights,
           float damper_level, double sample_rate);
  // Removes entry i by moving the last entry into its place.
  void remove(std::size_t i);
  void clear();

  // What rendering reads of its engine.
  struct Render {
    const Dampers* dampers = nullptr;
    float damper_base = 1;   // damper_drop as a gain
    float landing = 0;       // smooth_70ms
    bool stereo = false;
    std::span<float> left;   // the string-bank buffers, from the segment's first frame
    std::span<float> right;
    OscKernel kernel = osc_best_kernel();
    // With banks at low rates (`split_rates`): the ladder whose inputs they add into, its buses
    // of the string-bank sides, and the global frame of the segment's first frame.
    RateLadder* ladder = nullptr;
    std::size_t ladder_left = 0, ladder_right = 0;
    uint64_t clock = 0;
    // Frames from the segment's first frame that no event reaches (at least the segment's, 0
    // when unknown): as far as a step's bank may render ahead.
    uint64_t quiet = 0;
  };
  // Damps, lands and adds every entry into the buffers for `frames` frames, then removes the
  // entries that fell below -100 dB. Both kernels give the same bits.
  void render(const Render& r, std::size_t frames);
  // The same as parts that touch nothing in common, so that threads may render them at once:
  // part 0 the full-rate entries into the buffers, part k the step-k bank into the ladder's
  // inputs of its step. `parts` counts them (1 without `split_rates`).
  std::size_t parts() const { return split_rate_ > 0 ? kRateSteps + 1 : 1; }
  void render_part(std::size_t part, const Render& r, std::size_t frames);

  // From now on an added partial low enough for a rate step (a quarter of the step's band, where
  // the onsets and landings, which are not band-limited, stay under -100 dB of a render) goes to
  // a bank of that step, which renders into the ladder's inputs. Its entries keep the full-rate
  // semantics (steps, landings and phasors at the segments' frames), so only where the samples
  // are taken differs. A sample rate of 0 joins them again, dropping their entries. Set-up phase.
  void split_rates(double sample_rate);
  // The band share a partial's frequency is held to for a step.
  static constexpr double kRateMargin = 4.0;

  // The bank of rate step k: this one for 0, the step's own after `split_rates`, else none.
  const Bank* at_rate(std::size_t k) const { return k == 0 ? this : low_[k].get(); }
  // Whether a step's bank holds samples rendered ahead that the segments have not taken yet.
  bool holds_ahead() const {
    for (const auto& low : low_) {
      if (low && low->ahead_end_ > low->taken_to_) return true;
    }
    return false;
  }
  // Entries of every rate (the lists below and `oscs` hold the full-rate ones).
  std::size_t size() const {
    std::size_t n = oscs_.size();
    for (const auto& low : low_) n += low ? low->oscs_.size() : 0;
    return n;
  }
  // The entries the lists hold without allocating.
  std::size_t room() const;
  bool empty() const { return size() == 0; }
  std::span<const StringPartial> strings() const { return strings_->entries(); }
  // The entries with their newest phasors (brought up from the kept groups first).
  std::span<const Osc> oscs() {
    settle_all();
    return oscs_;
  }
  // Entry i's newest phasor, wherever it is held (for tests: it leaves the records as they are).
  Complex phasor(std::size_t i) const;
  std::span<const Hold> holds() const { return holds_; }
  std::span<const Landing> landings() const { return landings_; }
  std::span<const Identity> identities() const { return keys_; }
  // The entry of an identity, or -1.
  std::ptrdiff_t find(const Identity& id) const;
  // The keys list, the entries and the map agree (for tests).
  bool consistent() const;
  // Test hook: sets the landing of entry i.
  void set_landing(std::size_t i, float gain, float target);
  // Keeps groups of eight entries across segments (see `kept_`), which pays with short
  // segments; off, the walk alone renders (the same bits as an aligned walk). Keeping aligns the
  // walk. Off at construction.
  void keep_groups(bool on) { keep_ = align_ = on; }
  // Aligned, the walk's passes of two, four and eight never cross a multiple of eight, so that
  // one entry that leaves or renders alone does not move every pass after it off the kept
  // groups. Only the order in which entries' samples are summed differs from the walk that is
  // not aligned (a rounding difference). Off at construction.
  void align_passes(bool on) { align_ = on; }
  // How many groups are kept now (for tests).
  std::size_t kept_groups() const;

 private:
  static constexpr uint32_t kEmpty = ~uint32_t{0};
  std::size_t home(const Identity& id) const;
  void map_insert(const Identity& id, uint32_t index);
  void map_erase(const Identity& id);
  void map_set(const Identity& id, uint32_t index);
  void grow_map();
  void drop_quietest();
  void reserve_lists(std::size_t reserve, bool map_grows);
  void prepare(const Render& r, double pedal);
  // The last prepare found every entry at its gain and no damper to follow, and no entry has
  // been added or set to land since: while the dampers stand, the next one has nothing to do.
  bool still_ = false;
  // Chooses and stores entry i's step for this segment.
  Complex segment_step(std::size_t i, const Render& r, double pedal);
  // The landing gains of an entry's slot after each frame of the segment (in a step's bank,
  // after each of its instants), held in a ramp group, and the gain at the segment's end.
  // In a step's bank's stretch, `block_gains` (when asked) points at the slot's gains at the
  // block ends inside it, eight slots to a block end.
  const float* ramp_of(std::size_t entry, std::size_t frames, float& end_gain,
                       const float** block_gains = nullptr);

  std::shared_ptr<const StringTable> strings_;
  std::array<float, synth::kKeys> strengths_{};
  std::vector<Identity> keys_;
  std::vector<Osc> oscs_;
  std::vector<Hold> holds_;
  std::vector<Landing> landings_;
  // Open addressing by identity, linear probing; entry indices. Its capacity is reserved at
  // construction, at least twice the room. A bank on the sound thread fills it whole from the
  // start: growing it rehashes every entry at once. The banks of an offline render (`split_rates`)
  // start it at kMapCells and double it as their entries grow, so that only what they use is
  // touched (most of the room of the five banks is never filled).
  std::vector<uint32_t> map_;
  static constexpr std::size_t kMapCells = 16;
  bool fixed_ = false;
  // Scratch of drop_quietest, reserved to the room when fixed.
  std::vector<double> levels_;
  std::vector<double> sorted_levels_;

  // Landings of one segment: start gain and target per slot; ramps computed eight slots at a
  // time into a few cached groups (lanes are independent, so grouping never changes a bit).
  struct Slot {
    float gain;
    float target;
  };
  std::vector<Slot> slots_;
  struct RampGroup {
    std::size_t group = ~std::size_t{0};
    uint64_t used = 0;
    std::array<float, 8> end_gains{};
    std::vector<float> ramps;  // 8 x frames (a step's bank: 8 x its instants in the segment)
    std::vector<float> block_gains;  // a stretch's block ends inside it x 8
  };
  // Scratch of a segment's landings, which the banks of every rate share: they prepare and render
  // one after another, and nothing in it outlives one bank's segment.
  struct Scratch {
    // Entries that land from the same gain to the same target (the strings one strike rang,
    // under one damper) share a slot and so one ramp: a table from the pair's bits to its slot,
    // its cells valid while they carry the segment's stamp. A pair it has no room for takes a
    // slot of its own.
    static constexpr std::size_t kSlotCells = 4096;
    static constexpr std::size_t kSlotProbes = 16;
    std::vector<uint64_t> slot_pairs;
    std::vector<uint32_t> slot_cells;
    std::vector<uint32_t> slot_stamps;
    uint32_t slot_stamp = 0;
    // Up to eight entries are looked at before they render, each holding its group's ramp; with
    // shared slots they may hold eight different groups, so the least recently used of twelve is
    // never one still to be read. Every bank has its own, so that the steps' banks may render
    // at once.
    std::array<RampGroup, 12> groups;
    uint64_t group_clock = 0;
    RampGroup* last_group = nullptr;
    // A step's bank keeps in its groups only the gains at its instants, taken from these.
    std::vector<float> whole_ramps;
    // A step's bank keeps its groups' ramps at the step's instants alone, so needs less room.
    explicit Scratch(std::size_t step = 0);
  };
  std::shared_ptr<Scratch> scratch_;
  int32_t slot_for(float gain, float target);
  // Entries 8g .. 8g + 7 as group g kept across segments, which renders them whole (the bits of
  // the walk's pass of eight) without looking at each entry again. A group is valid while none of
  // its entries changed outside it (an add, a removal, a landing, a render by the walk) and the
  // pedal and the free keys, which choose the steps, stand as they did when it was filled.
  // A group that rendered holds its entries' newest phasors, and their records fall behind
  // (kAhead) until something else reads or changes them: with short segments, storing eight
  // phasors into eight records after every render cost as much as the group's set-up.
  std::vector<OscGroup> kept_;
  static constexpr uint8_t kKept = 1;
  static constexpr uint8_t kAhead = 2;
  std::vector<uint8_t> kept_valid_;  // 0, kKept or kAhead per group
  std::array<uint64_t, 3> kept_dampers_{};  // free keys 0..67 as bits, then the sustain value
  bool keep_ = false;
  bool align_ = false;
  // Brings group g's records up to its phasors when they are behind; it stays kept.
  void settle(std::size_t g) {
    if (g < kept_valid_.size() && kept_valid_[g] == kAhead) settle_records(g);
  }
  void settle_records(std::size_t g);
  void settle_all();
  void unkeep(std::size_t entry) {
    if (entry / 8 < kept_valid_.size()) {
      settle(entry / 8);
      kept_valid_[entry / 8] = 0;
    }
  }
  OscKernel kernel_ = OscKernel::kPortable;
  float landing_ = 0;

  // Rates: the banks of steps 1.. (none until split), the step this bank renders at, the sample
  // rate that chooses a partial's step, and the segment's instants at the step: how many, and
  // the frame of the first.
  std::array<std::unique_ptr<Bank>, kRateSteps + 1> low_{};
  std::size_t step_ = 0;
  double split_rate_ = 0;
  std::size_t instants_ = 0, lead_ = 0;
  // Per entry of a rate bank: its step's powers at the step's stride (jump = step^stride, its
  // eighth and its count-th power), kept while the step and the count stand.
  struct LowPowers {
    Complex step{kNoCache, kNoCache};
    Complex jump, jump8, jump_n;
    uint64_t count = ~uint64_t{0};
  };
  std::vector<LowPowers> low_powers_;
  void render_low(const Render& r, std::size_t frames);
  std::size_t stretch_life(Complex phasor, Complex step, const float* block_gains,
                           float gain) const;
  // Renders every entry over `frames` frames from global frame `clock`, sampled at the step's
  // instants into `to_left` and `to_right` (the instants from ceil(clock / 2^step) on); `ahead`,
  // a stretch past its segment, whose block ends stand for segment ends.
  void render_stretch(const Render& r, uint64_t clock, std::size_t frames, std::span<float> to_left,
                      std::span<float> to_right, bool ahead = false);
  // Offline, where no event falls for a while, a step's bank renders a stretch of up to
  // kStretchInstants of its instants in one call, the set-up of every entry paid once, instead of
  // once per segment: the segments take their instants from here. Entries move through the
  // stretch exactly as through its segments; only the rounding of their phasors' powers, and
  // when a landing ends or a silent entry leaves, may differ (within the stretch, not at its
  // frames).
  static constexpr std::size_t kStretchInstants = 1024;
  std::array<std::vector<float>, 2> ahead_;
  uint64_t ahead_first_ = 0;  // the instant of ahead_[side][0]
  uint64_t ahead_end_ = 0;    // the global frame the entries have been rendered up to
  // Within a stretch the block ends stand for the segment ends of blocks: a landing that ends
  // there ends there, and an entry that is silent there stops there. The first one inside the
  // stretch (frames from its start; the stretch's length when none) and how many there are.
  std::size_t first_block_end_ = 0;
  std::size_t block_ends_ = 0;
  // Gains of the entries of one pass of eight that stop inside a stretch, zero from there on.
  std::vector<float> stopping_gains_;
  uint64_t taken_to_ = 0;  // the global frame the segments have taken the samples up to
};

namespace synth {

// Adds excited strings to the bank: each component as a decaying partial minus one that dies in
// 0.12 s, so the string swells in from silence; placed by the microphone settings, damped by its
// key's damper when it has one. `weights` and `order` are scratch.
void ring_strings(Bank& bank, std::span<const Ring> rings, const Dampers& dampers,
                  const MicSettings& mic, double sample_rate, std::vector<MicWeight>& weights,
                  std::vector<uint32_t>& order);

}  // namespace synth

// The piano engine.
//
// Voices: at most `synth::kMaxVoices` sound at once. A note-on beyond that steals the quietest
// voice whose key is released (the quietest voice of all when every key is held) and fades it out
// over a few milliseconds in one of the spare slots; the counter `stolen_voices` reports how often.
// A voice that reaches its 60 s life limit fades out the same way instead of stopping dead.
//
// Look-ahead: construction starts `synth::kAheadWorkers` threads (each runs the sound-thread
// start hook first) that prepare announced notes (`prefetch`); dropping the engine stops and joins
// them. A note-on takes its prepared note, waits up to `synth::kAheadWaitS` for one still being
// prepared, or prepares it at once; every path gives the same bits.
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
  void prefetch(uint8_t key, uint8_t velocity) override;
  void forget_announced() override;
  uint64_t notes_ahead() const override { return served_; }
  bool pieces() const override { return true; }
  void process_piece(std::span<float> left, std::span<float> right) override;
  bool idle() const override;
  uint32_t active_voices() const override { return static_cast<uint32_t>(order_.size()); }
  // The rate ladder's latency while the engine renders through one, else 0.
  std::size_t latency() const override { return ladder_ ? ladder_->latency() : 0; }
  Parts take_parts() override;
  Parts last_piece() const override { return last_; }
  std::optional<TakenRoom> take_room() override;
  // For offline renders: from now on each segment's voices render in groups fixed by the voices
  // alone, each into sums of its own that are added in group order, and the string bank apart,
  // on `threads` threads in all (this one included), the calling thread waiting for the others at
  // the end of each segment. The samples are the same whatever the count (and differ from a
  // render without groups by the rounding of the sums alone). Before the first block it also
  // turns on the rates (`use_rates`) for a string bank in the drive model.
  void use_threads(std::size_t threads) override;
  void quiet_after(uint64_t frames) override { quiet_after_ = frames; }

  // Renders through a rate ladder (`latency()` frames late, the string bank's low strings at low
  // rates in the drive model; `use_threads`, the offline renders' call, turns it on for an engine
  // with a string bank in that model) or everything at the output rate (no latency). Set-up
  // phase: before the first block.
  void use_rates(bool on);
  bool uses_rates() const { return ladder_.has_value(); }

  const Model& model() const { return *model_; }
  const Dampers& dampers() const { return dampers_; }
  double sample_rate() const { return sr_; }
  uint64_t notes() const { return notes_; }
  uint64_t stolen_voices() const { return stolen_voices_; }
  float output_gain() const { return output_gain_; }
  const std::string& room_key() const { return room_key_; }
  bool has_eq() const { return eq_.has_value(); }
  bool has_room() const { return room_ != nullptr; }
  bool has_body_response() const { return body_response_ != nullptr; }
  const std::optional<LevelLaw>& level_law() const { return context_->level_law; }
  bool has_velocity_gains() const { return context_->has_velocity_gains; }
  const std::array<float, 128>& velocity_gains() const { return context_->velocity_gains; }
  const NoteContext& note_context() const { return *context_; }
  bool has_mics() const { return mics_.has_value(); }
  const Bank* bank() const { return bank_ ? &*bank_ : nullptr; }
  // Announced notes already prepared and waiting for their note-on (for inspection; locks).
  std::size_t prepared_ahead() const;
  // Replaces the look-ahead by one of `workers` threads (at least one), dropping every
  // announcement; set-up phase. The sound never depends on the count.
  void set_ahead_workers(std::size_t workers);
  // Bytes of strike residual held by the voice slots (for inspection).
  std::size_t residual_bytes() const;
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
  void start_voice(std::size_t at, std::size_t key, uint8_t velocity, PreparedNote& note,
                   std::optional<float> velocity_gain, uint64_t note_seed);
  void setup_strands(Voice& v, uint8_t velocity, const PreparedNote& note, uint64_t note_seed);
  std::size_t free_slot();
  void render_segment(std::size_t from, std::size_t to);
  void render_voice(Voice& v, std::size_t p, std::size_t n, const Landing* landing,
                    const VoiceBuffers& b);
  void render_voice_range(std::size_t k0, std::size_t k1, std::size_t from, std::size_t to,
                          std::size_t next_landing, const VoiceBuffers& b);
  // The voices and the bank of a segment, in groups on the team when there is one.
  void render_voices(std::size_t from, std::size_t to);
  void run_task(std::size_t task);
  VoiceBuffers own_buffers();
  void render_strands(Voice& v, double d, std::size_t n, const OscTargets& out);
  LevelLaw measure_level_law(const NoteContext& context) const;
  void retire(std::size_t index);
  bool body_busy() const;
  // The sympathetic strings of a note-on, and of a pedal rise under a sounding voice.
  void strings_at_note_on(const PreparedNote& note, std::size_t key);
  void swell(const Voice& v, float open, float g0);
  void render_bank(std::size_t from, std::size_t to);
  // One of the bank's parts (`Bank::render_part`), as a task of the team; its time is kept apart
  // until `take_bank_ns` adds every part's to the parts' figures on the engine's own thread.
  void render_bank_part(std::size_t part, std::size_t from, std::size_t to);
  void take_bank_ns();
  // The swells of the voices whose strings the pedal frees, ahead of the voices (they add to the
  // bank, which may render beside the voices).
  void swell_freed(std::size_t from, std::size_t to);
  friend class Team;

  std::shared_ptr<const Model> model_;
  std::shared_ptr<const NoteContext> context_;
  NoteQuality quality_;
  double sr_;
  uint64_t seed_;
  uint64_t notes_ = 0;

  // Look-ahead.
  void start_ahead();
  bool take_prepared(uint8_t key, uint8_t velocity, bool soft, uint64_t number);
  // Moves residual buffers that no voice reads any more into `note.spent`.
  void hand_back_residuals(PreparedNote& note);
  uint64_t take_helper_ns();
  std::unique_ptr<Ahead, AheadDeleter> ahead_;
  uint64_t served_ = 0;
  PreparedNote taken_;  // the note of the latest note-on; its storage goes back to the workers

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

  // Body.
  std::vector<Convolver> body_convolvers_;  // left, right
  float body_low_amount_;
  std::array<float, 5> body_low_filter_{};
  std::array<float, 2> body_low_state_{};
  std::array<float, 2> feed_low_state_{};
  uint32_t body_even_keys_ = 0;
  float body_gain_ = 1.1885022f;
  std::shared_ptr<const BodyResponse> body_response_;
  double regulation_;

  // Sympathetic strings.
  std::optional<Bank> bank_;
  double resonance_, string_ring_, resonance_wash_, resonance_tone_hz_;
  bool resonance_model_;
  bool bank_stereo_ = false;
  // Working lists of the sympathetic set-up, reserved at construction.
  std::vector<sympathetic::Drive> drives_;
  std::vector<Partial> swell_partials_;
  std::vector<uint32_t> sort_order_;
  std::vector<Ring> rings_;
  std::vector<MicWeight> ring_weights_;
  std::vector<uint32_t> ring_order_;

  // Microphones.
  std::optional<Mics> mics_;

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

  // Low rates: the ladder over the buses before the body (`synth::RateBus`), and the frames
  // rendered so far, which place each call on the ladder's steps.
  std::optional<RateLadder> ladder_;
  std::array<float*, synth::kRateBuses> rate_buses_{};
  uint64_t clock_ = 0;
  // Frames after the block being rendered that no event reaches (`quiet_after`, this block only),
  // and from the segment being rendered's first frame.
  uint64_t quiet_after_ = 0;
  uint64_t segment_quiet_ = 0;

  Parts parts_;
  Parts last_;
  bool measure_ = false;  // the measuring switch as the current call read it
  bool groups_ = false;   // voices and the bank render through kept groups (short pieces)

  // Voice groups (offline renders): each group's voices, landing and buffers, and the segment
  // the tasks render.
  struct Group {
    std::size_t first = 0, end = 0, landing = 0;
    std::vector<float> store;  // 11 buffers of 1024 frames
    VoiceBuffers buffers;
  };
  std::vector<Group> groups_of_voices_;
  std::size_t group_count_ = 0;  // groups of the current segment
  std::size_t bank_tasks_ = 0;   // the current segment's first tasks are the bank's parts
  std::array<uint64_t, kRateSteps + 1> bank_part_ns_{};
  std::size_t task_from_ = 0, task_to_ = 0;
  // Last, so that its threads stop before what they render goes.
  std::unique_ptr<Team, TeamDeleter> team_;
};

}  // namespace melvark
