// The string section: a pool of modelled string players, bowed or plucked, heard through the
// bodies of their instruments, with the section's equaliser, mute, room and output gain.
//
// Each player is a waveguide string: two delay lines meet at the bow, where a stick-slip friction
// law decides what the bow gives the string; the bridge end has a one-pole loss and a reflection,
// the nut end a fixed reflection. Players render sample by sample into one of twelve buses (four
// families times three body variants); each bus passes a stereo pair of body convolvers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "melvark-core/signal/eq.h"
#include "melvark-core/render/render.h"
#include "melvark-core/rng.h"
#include "melvark-core/stream/conv.h"
#include "melvark-core/stream/engine.h"

namespace melvark {

class Params;

namespace strings {

inline constexpr std::size_t kLineLength = 8192;  // samples per delay line; positions wrap
inline constexpr std::size_t kBuses = 12;         // 4 families x 3 body variants
inline constexpr std::size_t kChannels = 16;
// Players a chord is shared out among.
inline constexpr std::size_t kSectionPlayers = 96;
// Most players that are not fading out.
inline constexpr std::size_t kMaxPlayers = 144;
// Player records, all made at construction so that the sound thread never makes one: the cap
// plus room for players that fade out while others take their place.
inline constexpr std::size_t kPlayerRecords = kMaxPlayers + 48;

// A soloist's vibrato against a section player's: a soloist plays out, about 15-20 cents each
// way on a violin or viola at the default depth, where a section player's 0.9 of 16 cents leaves
// 11-12 (as measured, the half cycles' own depth factors included).
inline constexpr double kSoloistVibrato = 1.5;

enum class Style : std::uint8_t { Arco = 0, Pizzicato = 1, Tremolo = 2, Spiccato = 3 };

// One row of the section table.
struct Section {
  const char* name;
  float pan;
  float spread;
  float players;     // factor on str_players
  float vib_depth;   // factor on the vibrato depth
  float vib_rate;    // factor on the vibrato rate
  float attack;      // factor on the attack time
  float level_db;
  float force;       // bow-force factor
  std::uint8_t lowest_key;
  std::uint8_t highest_key;
  std::uint8_t family;  // 0 violin, 1 viola, 2 cello, 3 double bass
};

// First violins, second violins, violas, cellos, basses.
extern const std::array<Section, 5> kSections;

// Raises the key by octaves to the section's lowest key, then lowers it by octaves while it lies
// above the section's highest key.
std::uint8_t fold_key(std::uint8_t key, const Section& section);

// The level correction in dB of a key for a family: `table` 0..3 is the style's table, 4 the
// soloist's. Keys outside the measured span take the span's end values.
double level_db(unsigned table, unsigned family, unsigned key);

// One channel of one instrument body's impulse response: section (family) 0..3, side 0 or 1,
// variant 0..2. Unit energy times sqrt(48000 / sample_rate); floor(0.35 s) long.
std::vector<float> body_ir(unsigned section, double sample_rate, unsigned side, unsigned variant);

// One held, sustained or still sounding note.
struct Note {
  std::optional<std::uint64_t> legato_at;  // engine time of its last legato step
  std::uint64_t id = 0;
  std::uint64_t start = 0;  // engine time of the note-on or of its last legato step
  unsigned section = 0;     // row of kSections
  bool held = false;
  bool sustained = false;
  std::uint8_t channel = 0;  // as given; its low 4 bits pick the channel state
  std::uint8_t key = 0;      // as played, not folded
};

// Everything of a string player but its delay lines; a note start resets all of it.
struct PlayerState {
  struct Biquad {
    float s1 = 0, s2 = 0;
    float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  };

  std::uint32_t pos = 0;  // common write position of both lines
  std::uint64_t note_id = 0;
  // Its note's channel state (low 4 bits of the channel); a player's note outlives it.
  std::uint8_t channel = 0;
  std::array<Biquad, 4> decim{};  // down-sampling low-pass when oversample > 1
  std::array<float, 2> vib_phase{1, 0};
  std::array<float, 2> vib_turn{1, 0};
  std::array<float, 2> jitter{};         // bow speed, bow force
  std::array<float, 2> jitter_target{};
  std::array<float, 2> burst_coef{};
  unsigned bus = 0;
  float gain_left = 0, gain_right = 0;
  Rng rng{0};
  float bridge = 0;
  std::uint32_t oversample = 1;
  float loss = 0;
  float tilt = 0, tilt_coef = 0, bright = 1, bright_base = 1;
  std::array<float, 3> hp{};
  float hp_coef = 0;
  float freq = 440, freq_target = 440, glide = 0;
  float tuning = 0;  // cents
  float loss_delay = 0;
  float position_factor = 1;
  std::uint32_t delay = 0;
  float speed = 0, speed_target = 0;
  float direction = 1;
  float dynamic = 0;
  float bite = 0;
  float follow = 0, ramp = 1, release_coef = 0;
  float release_loss = 0;
  std::uint32_t since_release = 0, quiet = 0;
  float peak = 0, env = 0, release_level = 0;
  float fade = 1, fade_coef = 1;
  float vib_depth = 0, vib_now = 0, vib_step = 0, vib_scale = 1;
  float vib_irregular = 1, vib_floor = 0.5f;
  std::uint32_t vib_wait = 0, stroke_wait = 0, stroke_left = 0, stroke_len = 0;
  float jitter_scale = 1;
  float stroke_period = 0;  // seconds; 0 outside tremolo
  std::uint32_t auto_release = 0;
  std::uint32_t pulse_left = 0, pulse_len = 0;
  float pulse_amp = 0;
  float fixed_position = 0;
  std::uint32_t burst_left = 0;
  float burst_env = 0, burst_decay = 0, burst_level = 0;
  std::array<float, 2> burst{};
  float lift_loss = 0;
  float held_loss = 0.985f;
  float extra_delay = 0;
  float force_factor = 1;
  float level = 0, level_target = 0;
  float rosin = 0;
  float since_period = 0, excess = 0, period = 0, tune = 0;
  bool ramping = false, released = false, stolen = false, self_ending = false, slipping = false;
};

// One modelled string player: its state and its two delay lines, whose indices wrap.
struct Player : PlayerState {
  std::array<float, kLineLength> line_a{};  // waves from the bow towards the bridge
  std::array<float, kLineLength> line_b{};  // waves from the bow towards the nut

  // A player at rest with zero delay lines.
  static Player blank() { return Player{}; }
};

}  // namespace strings

class Room;

class StringsEngine final : public Engine {
 public:
  // Builds the bodies, the player records, the equaliser and the room; slow, never on the sound
  // thread. The quality level has no effect on the string section.
  StringsEngine(const Params& params, double sample_rate, QualityLevel quality, uint64_t seed);
  ~StringsEngine() override;

  StringsEngine(const StringsEngine&) = delete;
  StringsEngine& operator=(const StringsEngine&) = delete;

  void event(uint32_t offset, uint64_t packed) override;
  void event_on(uint32_t offset, uint8_t channel, uint64_t packed) override;
  void process(std::span<float> left, std::span<float> right) override;
  bool pieces() const override { return true; }
  void process_piece(std::span<float> left, std::span<float> right) override;
  bool idle() const override;
  uint32_t active_voices() const override { return static_cast<uint32_t>(active_.size()); }
  std::optional<TakenRoom> take_room() override;

  // For tests and tools.
  std::size_t active_count() const { return active_.size(); }
  const strings::Player& active_player(std::size_t i) const { return records_[active_[i]]; }
  std::span<const strings::Note> notes() const { return notes_; }
  std::uint8_t section_mode() const { return section_mode_; }
  strings::Style style() const { return style_; }
  float dyn_range_db() const { return dyn_range_; }
  float out_gain() const { return out_gain_; }
  bool has_eq() const { return eq_.has_value(); }
  bool has_room() const { return room_ != nullptr; }
  const std::string& room_key() const { return room_key_; }
  uint64_t rendered() const { return rendered_; }

 private:
  struct Pending {
    uint64_t offset;
    uint8_t channel;
    uint64_t packed;
  };

  void run(float* left, float* right, std::size_t n, bool piece);
  void apply(uint8_t channel, uint64_t packed);
  void note_on(uint8_t channel, uint8_t key, uint8_t velocity);
  void note_off(uint8_t channel, uint8_t key);
  void sustain(uint8_t channel, uint8_t value);
  void controller(uint8_t channel, uint8_t number, uint8_t value);
  void legato(strings::Note& note, uint8_t key);
  void release_note(uint64_t id);
  void start_player(uint64_t note_id, uint8_t channel, uint8_t key, uint8_t velocity,
                    float dynamic, unsigned row, unsigned index, unsigned count,
                    unsigned variant);
  // A record for a new player: from the pool, else the most faded of the players fading out,
  // else a player of the oldest note the sustain pedal alone holds.
  std::optional<uint16_t> take_record();
  void remove_active(std::size_t i);
  unsigned level_table() const;
  bool note_has_players(uint64_t id) const;

  void render(std::size_t start, std::size_t end);
  void render_player(strings::Player& p, const float* expression, std::size_t start,
                     std::size_t end);

  double sample_rate_;
  uint64_t seed_;
  Rng rng_;

  std::vector<strings::Player> records_;  // every player record, never resized
  std::vector<uint16_t> active_;          // indices into records_, in start order
  std::vector<uint16_t> pool_;
  std::vector<strings::Note> notes_;
  std::vector<uint64_t> chord_;  // scratch of a note-on: ids of the notes struck with it
  std::vector<Pending> pending_;
  std::vector<Pending> applying_;

  std::array<std::vector<float>, strings::kBuses * 2> buses_;  // left, right per bus
  std::vector<Convolver> bodies_;                               // left, right per bus
  std::vector<float> scratch_left_, scratch_right_;
  std::vector<float> expr_frames_;  // 16 channels x 1024 frames

  std::string room_key_;
  std::optional<Eq> eq_;
  std::shared_ptr<Room> room_;

  std::array<std::optional<float>, strings::kChannels> cc1_{};
  std::array<bool, strings::kChannels> sustain_{};
  std::array<float, strings::kChannels> expr_target_{};
  std::array<float, strings::kChannels> expr_smooth_{};

  uint8_t section_mode_ = 0;
  strings::Style style_ = strings::Style::Arco;
  bool solo_ = false;
  float players_, detune_, timing_s_, vibrato_, vibrato_rate_, force_, position_, attack_,
      release_, noise_, mute_, tremolo_rate_;
  float bright_loss_;
  float loop_loss_ = 0.985f;
  float dyn_range_;

  uint64_t next_id_ = 0;
  uint64_t rendered_ = 0;
  uint64_t now_ = 0;
  std::array<float, 4> mute_state_{};
  float mute_coef_;
  float out_gain_;
  bool room_taken_ = false;
};

}  // namespace melvark
