// The piano engine's construction, its block loop and its answers to the engine interface.
#include "melvark-core/stream/synth.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <type_traits>
#include <thread>

#include <fmt/format.h>
#include <tbb/task_arena.h>
#include <xmmintrin.h>

#include "melvark-core/cast.h"
#include "melvark-core/signal/dsp.h"
#include "melvark-core/base/fatal.h"
#include "melvark-core/model/model.h"
#include "melvark-core/base/numtext.h"
#include "melvark-core/base/params.h"
#include "melvark-core/rng.h"
#include "melvark-core/model/ping.h"
#include "melvark-core/platform/address_wait.h"
#include "melvark-core/platform/env.h"
#include "melvark-core/platform/thread.h"
#include "melvark-core/render/quality.h"
#include "melvark-core/model/regulate.h"
#include "melvark-core/model/residual.h"
#include "melvark-core/model/ring.h"
#include "melvark-core/stream/dynamics.h"
#include "melvark-core/stream/room.h"
#include "melvark-core/stream/sound_thread.h"
#include "melvark-core/model/tonematch.h"
#include "melvark-core/model/voice.h"
#include "melvark-core/model/voicing.h"
#include "melvark-core/base/portable_math.h"

namespace melvark {

static_assert(std::is_same_v<LevelLaw, dynamics::LawRows>, "the kept law is the engine's law");

namespace synth {

std::size_t max_oscs(const NoteQuality& q) {
  const std::size_t per_string = q.extra_partials ? 2 : 1;
  // Phantoms pair partial numbers up to 20: at most 39 sums.
  return std::size_t{q.max_strings} * q.max_partials * per_string + 40 +
         2 * std::size_t{q.max_partials};
}

double pedal_damping(uint8_t sustain_value) {
  const double s = std::min<double>(sustain_value, 127.0);
  return (pmath::pow(1000.0, 1.0 - s / 127.0) - 1.0) / 999.0;
}

std::array<float, 128> velocity_gains(const std::array<double, 128>& levels_db, double dynamics) {
  const double d = std::clamp(dynamics, 6.0, 60.0);
  const double r = std::max(-levels_db[1], 1.0);
  const double s = d / r - 1.0;
  std::array<float, 128> gains{};
  for (std::size_t v = 0; v < 128; ++v) {
    gains[v] = static_cast<float>(pmath::pow(10.0, levels_db[v] * s / 20.0));
  }
  return gains;
}

namespace {
double apart_from_environment() {
  const std::optional<std::string> value = platform::env("MELVARK_APART");
  if (!value) return 1.0;
  const char* text = value->c_str();
  char* end = nullptr;
  const double x = std::strtod(text, &end);
  if (end == text || *end != '\0' || std::isnan(x)) return 1.0;
  return x;
}
}  // namespace

double apart_of(const Params& resolved) {
  if (resolved.value(kMovementModel) < 0.5) return 0.0;
  static const double apart = apart_from_environment();
  return apart;
}

void load_measured_tables() {
  (void)Regulation::strike();
  (void)Regulation::strike_evened();
  (void)Regulation::built_in();
  (void)Regulation::top_level();
  (void)Ping::c5();
  (void)Residual::c5();
  (void)RingTable::grands();
  (void)RingTable::grands_b();
  (void)RingTone::table();
  (void)ToneMatch::c5();
  (void)ToneMatch::even();
  (void)model::movement_rows();
  // Every voicing a parameter set may choose, and the soft-touch offsets.
  for (const Voicing* (*table)() :
       {&Voicing::c5, &Voicing::c5_top, &Voicing::c5_top_b, &Voicing::every_key,
        &Voicing::c5_clean, &Voicing::c5_evened, &Voicing::c5_top_clean, &Voicing::c5_top_evened,
        &Voicing::c5_clean_evened, &Voicing::c5_top_b_evened, &Voicing::c5_top_clean_evened}) {
    (void)table();
  }
  (void)voicing::Touch::table();
}

}  // namespace synth

// ---- Dampers ------------------------------------------------------------------------------------

void Dampers::apply(uint64_t packed) {
  const PackedEvent e = decode(packed);
  const uint8_t data = e.data1;  // key or pedal value
  const auto key_index = [data]() -> std::optional<std::size_t> {
    // Keys outside A0..C8 never reach an engine; one that did is ignored rather than indexed.
    if (data < 21 || data > 108) return std::nullopt;
    return std::size_t{data} - 21u;
  };
  switch (e.kind) {
    case EventKind::Kind::NoteOn:
      if (auto k = key_index()) ++held[*k];
      break;
    case EventKind::Kind::NoteOff:
      if (auto k = key_index(); k && held[*k] > 0) --held[*k];
      break;
    case EventKind::Kind::Sustain:
      sustain_value = std::min<uint8_t>(data, 127);
      break;
    case EventKind::Kind::Sostenuto:
      if (data < 64) {
        captured.fill(0);
        sostenuto = false;
      } else {
        if (!sostenuto) {
          for (std::size_t k = 0; k < synth::kKeys; ++k) captured[k] = held[k] > 0 ? 1 : 0;
        }
        sostenuto = true;
      }
      break;
    case EventKind::Kind::Soft:
      soft = data >= 64;
      break;
    default:
      break;
  }
}

double Dampers::target(std::size_t key) const {
  if (held[key] != 0 || captured[key] != 0) return 0.0;
  return synth::pedal_damping(sustain_value);
}

// ---- Construction -------------------------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// Bank entries reserved up front, and room for candidate rings before the strongest are kept.
// 256 notes held by the pedal keep about 16,000 entries ringing; beyond the room the bank drops
// its quietest entries rather than allocate on the sound thread.
constexpr std::size_t kBankRoom = 32768;
constexpr std::size_t kRingRoom = 4096;

uint64_t ns_since(Clock::time_point t) {
  const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count();
  return d > 0 ? static_cast<uint64_t>(d) : 0;
}

uint64_t ns_between(Clock::time_point a, Clock::time_point b) {
  const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
  return d > 0 ? static_cast<uint64_t>(d) : 0;
}

struct BodySettings {
  double sr;
  std::size_t modes;
  double size;
  double body;
  double soundboard;
  double spread;
  double ring;
  double tone_match;
  uint64_t seed;
};

// The body's impulse response of one side (0 left, 1 right): the seeded body modes plus, with a
// soundboard, the model's own soundboard modes.
std::vector<float> body_response_side(const BodySettings& s, const Model& model, uint32_t side) {
  std::vector<double> base =
      s.spread > 0 ? dsp::body_ir_side(s.sr, s.modes, s.size, s.ring, s.tone_match,
                                       s.seed ^ 0xB0D1u, side, s.spread)
                   : dsp::body_ir(s.sr, s.modes, s.size, s.ring, s.tone_match,
                                  s.seed ^ (0xB0D1u + side));
  for (double& x : base) x *= s.body * 0.8;

  if (s.soundboard > 0) {
    const auto& modes = model.soundboard().modes;
    std::vector<Partial> partials;
    partials.reserve(modes.size());
    // With a spread both sides share the detuning and phases; otherwise each side draws its own.
    Rng a(s.spread <= 0 ? s.seed ^ (23306u + side) : s.seed ^ 23306u);
    Rng b = Rng::from_state(s.seed ^ 0x9e3779b92e947c17ULL);
    for (const auto& mode : modes) {
      const double u1 = a.uniform();
      const double u2 = a.uniform();
      Partial p;
      p.freq = mode.freq_hz * (1.0 + 0.004 * (u1 - 0.5));
      p.phase = 2.0 * std::numbers::pi * u2;
      p.decay = 6.9078 / mode.t60_s;
      p.amp = mode.amp;
      if (side == 1 && s.spread > 0) {
        const double u3 = b.uniform();
        const double g = b.normal();
        const double x = std::clamp((p.freq - 110.0) / 180.0, 0.0, 1.0);
        const double w = s.spread * (0.35 + 0.65 * x * x * (3.0 - 2.0 * x));
        p.amp *= pmath::pow(10.0, g * 3.0 * w / 20.0);
        p.phase += (2.0 * u3 - 1.0) * std::numbers::pi * w;
      }
      partials.push_back(p);
    }
    std::vector<double> modal =
        dsp::modal_ir_cached(partials, static_cast<std::size_t>(1.2 * s.sr), s.sr);
    double energy = 0;
    for (double x : modal) energy += x * x;
    if (energy > 0) {
      const double scale = 1.0 / std::sqrt(energy);
      for (double& x : modal) x *= scale;
    }
    if (modal.size() > base.size()) base.resize(modal.size(), 0.0);
    for (std::size_t i = 0; i < modal.size(); ++i) base[i] += modal[i] * s.soundboard * 0.55;
  }
  return std::vector<float>(base.begin(), base.end());
}

// GCC names a ThreadSanitizer build by a macro, Clang by a feature test.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// Both sides of the body's response, built on oneTBB's workers. Under ThreadSanitizer they are
// built on this thread alone: Debian's oneTBB is not instrumented, so its hand-over of work
// between threads is invisible and every access of the build would look like a race. The code
// and the numbers are the same; only the workers are left out.
std::array<std::vector<float>, 2> body_response(const BodySettings& s, const Model& model) {
  const auto build = [&] {
    return std::array{body_response_side(s, model, 0), body_response_side(s, model, 1)};
  };
  if constexpr (kThreadSanitizer) return tbb::task_arena(1).execute(build);
  return build();
}

// RBJ cookbook high-pass at 300 Hz, Q = 1/sqrt 2: b0, b1, b2, a1, a2.
std::array<float, 5> body_low_filter(double sr) {
  const double w = 2.0 * std::numbers::pi * 300.0 / sr;
  const double alpha = pmath::sin(w) / std::sqrt(2.0);
  const double a0 = 1.0 + alpha;
  const double c = pmath::cos(w);
  return {static_cast<float>((1.0 + c) / 2.0 / a0), static_cast<float>(-(1.0 + c) / a0),
          static_cast<float>((1.0 + c) / 2.0 / a0), static_cast<float>(-2.0 * c / a0),
          static_cast<float>((1.0 - alpha) / a0)};
}

}  // namespace

SynthEngine::SynthEngine(const Params& params, double sample_rate, QualityLevel quality,
                         uint64_t seed)
    : quality_(quality_settings(quality).note), sr_(sample_rate), seed_(seed) {
  const QualitySettings settings = quality_settings(quality);
  // Everything a note reads is loaded here, not at the first note-on on the sound thread.
  synth::load_measured_tables();
  auto context = std::make_shared<NoteContext>();

  // Velocity gains stretch the piano's measured dynamic range to the one asked for.
  if (const double dynamics = params.value(kDynamics); dynamics > 0) {
    const std::shared_ptr<const Levels> levels =
        dynamics::levels(params, sr_, quality, seed_);
    context->velocity_gains = synth::velocity_gains(*levels, dynamics);
    context->has_velocity_gains = true;
  }

  const Params resolved = params.resolved();
  model_ = std::make_shared<const Model>(params, sr_, seed_);

  BodySettings body;
  body.sr = sr_;
  body.modes = settings.body_modes;
  body.size = std::min(resolved.value(kSize), 1.0);
  body.body = resolved.value(kBody);
  body.soundboard = resolved.value(kSoundboard);
  body.spread = resolved.value(kStereoSpread);
  body.ring = resolved.value(kBodyRing);
  body.tone_match = resolved.value(kToneMatch);
  body.seed = seed_;
  const auto [ir_left, ir_right] = body_response(body, *model_);
  // The body rings for over a second: past its first blocks it is convolved in partitions of
  // eight blocks, the two sides doing their heavy work in different blocks.
  body_convolvers_.push_back(Convolver::with_late(ir_left, kBlockFrames, 0));
  body_convolvers_.push_back(Convolver::with_late(ir_right, kBlockFrames, 2));

  regulation_ = resolved.value(kRegulation);
  body_low_amount_ = static_cast<float>(1.0 - resolved.value(kBodyLow));
  body_low_filter_ = body_low_filter(sr_);
  const bool even_keys = resolved.value(kEvenKeys) >= 0.5;
  if (settings.body_spectra && (even_keys || regulation_ > 0)) {
    BodySend send;
    send.enabled = body_low_amount_ > 0;
    send.b0 = body_low_filter_[0];
    send.b1 = body_low_filter_[1];
    send.b2 = body_low_filter_[2];
    send.a1 = body_low_filter_[3];
    send.a2 = body_low_filter_[4];
    send.gain = body_low_amount_;
    send.direct = 1.0f;
    if (auto response = BodyResponse::with_send(ir_left, ir_right, sr_, send)) {
      body_response_ = std::make_shared<const BodyResponse>(std::move(*response));
      body_even_keys_ = even_keys ? 1 : 0;
    }
  }

  if (auto room = Room::from_params(resolved, sr_, seed_)) {
    room_ = std::make_shared<Room>(std::move(*room));
  }
  room_key_ = room::key(resolved, sr_, seed_);

  resonance_ = resolved.value(kResonance);
  string_ring_ = resolved.value(kStringRing);
  resonance_model_ = resolved.value(kResonanceModel) >= 0.5;
  resonance_wash_ = resolved.value(kResonanceWash);
  resonance_tone_hz_ = 500.0 * pmath::pow(2.0, 4.0 * resolved.value(kResonanceTone));
  if (settings.sympathetic_strings && (resonance_ > 0 || string_ring_ > 0)) {
    std::array<float, synth::kKeys> strengths{};
    for (std::size_t k = 0; k < synth::kKeys; ++k) {
      strengths[k] = static_cast<float>(
          std::clamp(model::damper_strength(model_->key_params(k), k), 0.0, 1.0));
    }
    context->strings = std::make_shared<const StringTable>(StringTable::from_model(*model_));
    bank_.emplace(context->strings, strengths, kBankRoom, Bank::Room::kFixed);
  }

  output_gain_ = static_cast<float>(0.08 * pmath::pow(10.0, resolved.output_gain_db() / 20.0));

  tone_match_ = static_cast<float>(resolved.value(kToneMatch));
  damper_drop_ = static_cast<float>(pmath::pow(10.0, -resolved.value(kDamperDrop) / 20.0));
  const double cutoff = resolved.value(kReleaseCutoff);
  release_cutoff_ = cutoff > -90.0 ? static_cast<float>(pmath::pow(10.0, cutoff / 20.0)) : 0.0f;
  smooth_70ms_ = static_cast<float>(1.0 - pmath::exp(-1.0 / (0.07 * sr_)));
  smooth_8ms_ = static_cast<float>(1.0 - pmath::exp(-1.0 / (0.008 * sr_)));
  quick_fade_ = static_cast<float>(1.0 - pmath::exp(-1.0 / (synth::kQuickFadeS * sr_)));
  life_fade_frames_ = saturate_cast<uint64_t>(synth::kLifeFadeS * sr_);
  restrike_ = static_cast<float>(resolved.value(kRestrike));
  rattle_ = resolved.value(kRattle);

  mic_.seed = seed_;
  mic_.spread = resolved.value(kStereoSpread);
  mic_.stereo_low = resolved.value(kStereoLow);
  mic_.even_keys = resolved.value(kEvenKeys) >= 0.5;
  mic_.apart = synth::apart_of(resolved);
  const model::CharacterShare share =
      model::character_share(resolved.value(kSeed), resolved.value(kCharacter));
  mic_.character_seed = share.seed;
  mic_.character = share.share;
  key_phases_ = resolved.value(kKeyPhases) >= 0.5;
  bank_stereo_ = mic_.spread > 0 && resonance_model_;

  eq_ = Eq::from_params(resolved, sr_);
  mics_ = Mics::from_params(resolved, sr_, kBlockFrames, seed_);

  max_oscs_ = synth::max_oscs(quality_);

  context->model = model_;
  context->quality = quality_;
  context->seed = seed_;
  context->max_oscs = max_oscs_;
  context->moves = synth::strands_move(*model_, rattle_);
  context->mic = mic_;
  context->key_phases = key_phases_;
  context->body_response = body_response_;
  context->body_even_keys = body_even_keys_ != 0;
  context->body_gain = body_gain_;
  context->regulation = regulation_;
  context->resonance_model = resonance_model_;
  context->resonance = resonance_;
  context->string_ring = string_ring_;
  context->resonance_wash = resonance_wash_;
  if (body_response_ && resolved.value(kRegulationModel) >= 0.5) {
    // The law follows from the parameters, the rate, the quality and the seed, and from the one
    // setting read from the environment, the apart value: an engine built again reads it back.
    const std::string key =
        fmt::format("law|{}|{}|{}|{}|{}", params.debug_text(), plain_number(sr_),
                    quality_text(quality), seed_, plain_number(mic_.apart));
    context->level_law =
        *dynamics::kept_law(key, [&] { return measure_level_law(*context); });
  }
  context_ = std::move(context);

  // Everything the sound thread touches, at its full size.
  const auto block = [] { return std::vector<float>(kBlockFrames, 0.0f); };
  for (auto* pair : {&direct_, &resonance_out_, &body_out_, &mix_out_}) {
    (*pair)[0] = block();
    (*pair)[1] = block();
  }
  for (auto* buf : {&body_feed_, &body_send_, &feed_, &low_buf_, &mic_feed_, &voice_right_,
                    &left_only_, &right_only_, &voice_feed_, &level_ramp_}) {
    *buf = block();
  }
  const std::size_t slots = synth::kMaxVoices + synth::kFadingSlots;
  slots_.resize(slots);
  for (Voice& v : slots_) v.oscs.reserve(max_oscs_);
  order_.reserve(slots);
  free_.reserve(slots);
  for (std::size_t s = slots; s-- > 0;) free_.push_back(static_cast<uint16_t>(s));
  ramps_.reserve(slots * kBlockFrames);
  landings_.reserve(slots);
  constexpr std::size_t kEventRoom = 4096;
  pending_.reserve(kEventRoom);
  applying_.reserve(kEventRoom);
  sort_scratch_.reserve(kEventRoom);
  if (bank_) {
    drives_.reserve(max_oscs_);
    swell_partials_.reserve(max_oscs_);
    sort_order_.reserve(2 * std::max<std::size_t>(max_oscs_, kRingRoom));
    rings_.reserve(kRingRoom + synth::kMaxRings);
    ring_weights_.reserve(1);
    ring_order_.reserve(2);
  }

  start_ahead();
}

LevelLaw SynthEngine::measure_level_law(const NoteContext& context) const {
  static constexpr std::array<uint8_t, 5> kVelocities = {20, 45, 70, 95, 120};
  constexpr std::size_t kThreads = 4;
  LevelLaw raw{};
  const BodyResponse& body = *context.body_response;
  // Each thread takes the keys t, t + 4, t + 8, ... and writes only their rows.
  const auto measure_keys = [&](std::size_t first) {
   try {
    std::vector<MicWeight> weights;
    std::vector<uint32_t> order;
    std::vector<float> shares;
    std::vector<BodyPartial> records;
    BodyResponse::Scratch scratch;
    for (std::size_t k = first; k < synth::kKeys; k += kThreads) {
      for (std::size_t j = 0; j < kVelocities.size(); ++j) {
        // The law reads only the partials: the residual's noise would be built for nothing.
        const NoteSpec spec =
            context.model->note_without_residual(static_cast<uint8_t>(k + 21), kVelocities[j],
                                                 false, context.quality, context.seed ^ 0x1E7E1u);
        const std::size_t count = std::min(spec.partials.size(), context.max_oscs);
        const std::span<const Partial> partials(spec.partials.data(), count);
        const std::span<const uint8_t> strands(spec.strands.data(),
                                               std::min(spec.strands.size(), count));
        const std::span<const uint8_t> kinds(spec.voices.data(),
                                             std::min(spec.voices.size(), count));
        mic_weights(context.mic, k, partials,
                    context.key_phases ? strands : std::span<const uint8_t>{}, kinds, weights,
                    order);
        feed_shares(&body, partials, weights, context.body_even_keys, context.body_gain, shares);
        raw[k][j] = early_level(body, partials, weights, shares, records, scratch);
      }
    }
   } catch (...) {
    // Construction has no error path: a failed measurement ends the program with its name.
    std::fputs("level law\n", stderr);
    std::abort();
   }
  };
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
      threads.push_back(start_thread<std::jthread>(measure_keys, t));
    }
  }  // joined here

  LevelLaw smooth{};
  for (std::size_t k = 0; k < synth::kKeys; ++k) {
    for (std::size_t j = 0; j < kVelocities.size(); ++j) {
      double sum = 0;
      for (int d = -6; d <= 6; ++d) {
        const auto at = std::clamp<long>(static_cast<long>(k) + d, 0, synth::kKeys - 1);
        sum += raw[static_cast<std::size_t>(at)][j];
      }
      smooth[k][j] = sum / 13.0;
    }
  }
  return smooth;
}

// ---- Engine interface ---------------------------------------------------------------------------

void SynthEngine::event(uint32_t offset, uint64_t packed) {
  pending_.emplace_back(std::min<uint64_t>(offset, kBlockFrames - 1), packed);
}

namespace {
// Buffer lengths are the callers' invariant; a caller that breaks it is a programming error.
void require_frames(std::span<float> left, std::span<float> right, std::size_t n) {
  if (left.size() < n || right.size() < n) {
    std::fputs("piano engine: output buffers shorter than the frames asked for\n", stderr);
    std::abort();
  }
}
}  // namespace

void SynthEngine::process(std::span<float> left, std::span<float> right) {
  require_frames(left, right, kBlockFrames);
  run(left, right, kBlockFrames, false);
}

void SynthEngine::process_piece(std::span<float> left, std::span<float> right) {
  const std::size_t n = std::min(left.size(), kBlockFrames);
  require_frames(left, right, n);
  if (n < kBlockFrames && !groups_) {
    groups_ = true;
    context_->groups.store(true, std::memory_order_relaxed);
    if (bank_) bank_->keep_groups(true);
  }
  run(left, right, n, true);
}

void SynthEngine::use_rates(bool on) {
  if (!on) {
    ladder_.reset();
    if (bank_) bank_->split_rates(0.0);
    return;
  }
  if (ladder_) return;
  // Only the string bank renders below the output rate: the other buses are only delayed.
  ladder_.emplace(synth::kRateBuses, kBlockFrames, synth::kResonanceLeft);
  rate_buses_ = {direct_[0].data(), direct_[1].data(), body_feed_.data(), body_send_.data(),
                 feed_.data(), resonance_out_[0].data(), resonance_out_[1].data()};
  // The string bank's low strings ring at the rates they need from now on: in the drive model,
  // whose strings swell in from silence. The excite model starts them whole at the strike, which
  // the lower rates would not carry.
  if (bank_ && resonance_model_) bank_->split_rates(sr_);
}

bool SynthEngine::body_busy() const {
  return body_convolvers_[0].busy() || body_convolvers_[1].busy();
}

bool SynthEngine::idle() const {
  if (!order_.empty()) return false;
  if (bank_ && (!bank_->empty() || bank_->holds_ahead())) return false;
  if (body_busy()) return false;
  if (ladder_ && ladder_->holds_sound()) return false;
  if (mics_ && mics_->ringing()) return false;
  if (room_ && room_->busy()) return false;
  return true;
}

Parts SynthEngine::take_parts() {
  parts_.body_tail = body_busy() ? 1 : 0;
  parts_.mic_tail = mics_ && mics_->ringing() ? 1 : 0;
  parts_.rooms_ringing = room_ && room_->busy() ? 1 : 0;
  parts_.helpers_ns += take_helper_ns();
  Parts out = parts_;
  parts_ = Parts{};
  return out;
}

std::optional<TakenRoom> SynthEngine::take_room() {
  room_taken_ = true;
  TakenRoom taken;
  taken.key = room_key_;
  taken.room = std::move(room_);
  room_ = nullptr;
  taken.gain = output_gain_;
  return taken;
}

// ---- Threads of the engine's own (offline) --------------------------------------------------------

namespace {
// Voice groups of an offline render. The grouping depends on the voices alone, never on the
// threads, so the sums, added in group order, are the same whatever the thread count.
constexpr std::size_t kVoiceGroups = 6;
// A voice's cost in partials, besides its partials: its residual, noise and stages.
constexpr std::size_t kVoiceCost = 24;
// Pauses for up to this long before a waiting thread sleeps: a segment's task takes from
// microseconds to a millisecond, and a sleep and a wake-up cost tens of microseconds. Longer
// spins took the look-ahead workers' time on two cores.
constexpr double kSpinS = 0.00003;

void sum_into(float* __restrict to, const float* __restrict from, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) to[i] += from[i];
}

// A segment with less work than this (partials times frames, about 20 us) renders on the
// engine's own thread alone: handing it over would cost more than it saves.
constexpr std::size_t kLeastTeamWork = 200000;

class Spin {
 public:
  // False once the time is up: sleep.
  bool more() {
    _mm_pause();
    if (++count_ % 64 != 0) return true;
    const auto now = Clock::now();
    if (count_ == 64) start_ = now;
    return now - start_ < std::chrono::duration<double>(kSpinS);
  }

 private:
  uint32_t count_ = 0;
  Clock::time_point start_;
};
}  // namespace

// Helpers that, with the engine's own thread, take the tasks of a segment in turn (the bank
// first, then the voice groups) until none is left. Each task writes buffers of its own and
// reads what no task changes, so which thread runs which task never shows in the samples.
class Team {
 public:
  Team(SynthEngine& engine, std::size_t helpers) : engine_(engine) {
    threads_.reserve(helpers);
    for (std::size_t i = 0; i < helpers; ++i) {
      threads_.push_back(start_thread([this] { work(); }));
    }
  }
  ~Team() {
    stop_.store(true, std::memory_order_relaxed);
    round_.fetch_add(1, std::memory_order_release);
    platform::wake_all(round_);
    for (std::thread& t : threads_) t.join();
  }
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;

  // Runs tasks 0 .. tasks - 1 and returns when all are done.
  void run(std::size_t tasks) {
    const uint32_t round = round_.load(std::memory_order_relaxed) + 1;
    done_.store(0, std::memory_order_relaxed);
    next_.store(claim(round, static_cast<uint32_t>(tasks), 0), std::memory_order_release);
    round_.store(round, std::memory_order_release);
    platform::wake_all(round_);
    take_tasks(round);
    uint32_t seen = done_.load(std::memory_order_acquire);
    Spin spin;
    while (seen != tasks) {
      if (!spin.more()) platform::wait_while_equal(done_, seen, std::memory_order_acquire);
      seen = done_.load(std::memory_order_acquire);
    }
  }

 private:
  // The round, its task count and the next task in one word: a helper still leaving an earlier
  // round can never take a task of this one, nor read this one's count against that one's task.
  static uint64_t claim(uint32_t round, uint32_t tasks, uint32_t task) {
    return uint64_t{round} << 32 | uint64_t{tasks} << 16 | task;
  }

  void take_tasks(uint32_t round) {
    uint64_t word = next_.load(std::memory_order_acquire);
    for (;;) {
      const auto tasks = static_cast<uint32_t>(word >> 16 & 0xffff);
      const auto task = static_cast<uint32_t>(word & 0xffff);
      if (word >> 32 != round || task >= tasks) return;
      if (!next_.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
        continue;
      }
      engine_.run_task(task);
      if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == tasks) platform::wake_one(done_);
      word = next_.load(std::memory_order_acquire);
    }
  }

  void work() {
    platform::set_thread_name("melvark team");
    run_sound_thread_start();
    // The tasks' rounding must be the sound thread's.
    const DenormalsOff denormals_off;
    uint32_t taken = 0;
    for (;;) {
      uint32_t seen = round_.load(std::memory_order_acquire);
      Spin spin;
      while (seen == taken) {
        if (!spin.more()) platform::wait_while_equal(round_, seen, std::memory_order_acquire);
        seen = round_.load(std::memory_order_acquire);
      }
      if (stop_.load(std::memory_order_relaxed)) return;
      taken = seen;
      take_tasks(seen);
    }
  }

  SynthEngine& engine_;
  std::atomic<uint32_t> round_{0};
  std::atomic<uint64_t> next_{0};
  std::atomic<uint32_t> done_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

void TeamDeleter::operator()(Team* team) const { delete team; }

void SynthEngine::use_threads(std::size_t threads) {
  team_.reset();
  if (groups_of_voices_.empty()) {
    groups_of_voices_.resize(kVoiceGroups);
    for (Group& g : groups_of_voices_) {
      g.store.assign(11 * kBlockFrames, 0.0f);
      float* at = g.store.data();
      for (float** b : {&g.buffers.left, &g.buffers.right, &g.buffers.left_only,
                        &g.buffers.right_only, &g.buffers.feed, &g.buffers.level_ramp,
                        &g.buffers.direct_left, &g.buffers.direct_right, &g.buffers.body_feed,
                        &g.buffers.knock, &g.buffers.feed_sum}) {
        *b = at;
        at += kBlockFrames;
      }
    }
  }
  // More threads than tasks would only wait.
  const std::size_t helpers = std::min(std::max<std::size_t>(threads, 1), kVoiceGroups + 1) - 1;
  if (helpers > 0) team_.reset(new Team(*this, helpers));
  // An offline render renders its string bank's low strings at their rates (a live engine, in
  // short pieces, keeps the bank's groups at the full rate, which cost less there, and no
  // latency). Only before the first block: the latency is fixed once the engine renders.
  if (bank_ && resonance_model_ && clock_ == 0) use_rates(true);
}

VoiceBuffers SynthEngine::own_buffers() {
  VoiceBuffers b;
  b.left = mic_feed_.data();  // free while the voices render
  b.right = voice_right_.data();
  b.left_only = left_only_.data();
  b.right_only = right_only_.data();
  b.feed = voice_feed_.data();
  b.level_ramp = level_ramp_.data();
  b.direct_left = direct_[0].data();
  b.direct_right = direct_[1].data();
  b.body_feed = body_feed_.data();
  b.knock = body_send_.data();
  b.feed_sum = feed_.data();
  return b;
}

void SynthEngine::swell_freed(std::size_t from, std::size_t to) {
  const float open = 1.0f - static_cast<float>(synth::pedal_damping(dampers_.sustain_value));
  std::size_t next_landing = 0;
  for (uint16_t slot : order_) {
    Voice& v = slots_[slot];
    const Landing* landing = nullptr;
    if (next_landing < landings_.size() && landings_[next_landing].slot == slot) {
      landing = &landings_[next_landing++];
    }
    if (std::max<std::size_t>(from, v.start) >= to) continue;
    // A sustain pedal opening further lets this voice ring the strings it frees.
    if (open > v.pedal_open + 0.1f) {
      store_phasors(v.plan, v.oscs);  // the swell reads them
      swell(v, open, landing ? landing->start_gain : v.gain);
      v.pedal_open = open;
    }
  }
}

void SynthEngine::render_voices(std::size_t from, std::size_t to) {
  if (groups_of_voices_.empty()) {
    render_voice_range(0, order_.size(), from, to, 0, own_buffers());
    render_bank(from, to);
    return;
  }
  // Contiguous runs of the voice order of about equal cost.
  std::size_t total = 0;
  for (uint16_t slot : order_) {
    const Voice& v = slots_[slot];
    if (std::max<std::size_t>(from, v.start) < to) total += v.oscs.size() + kVoiceCost;
  }
  const std::size_t share = total / kVoiceGroups + 1;
  group_count_ = 0;
  std::size_t cost = 0, next_landing = 0;
  for (std::size_t k = 0; k < order_.size(); ++k) {
    const uint16_t slot = order_[k];
    const Voice& v = slots_[slot];
    if (std::max<std::size_t>(from, v.start) >= to) continue;
    if (group_count_ == 0 || (cost >= group_count_ * share && group_count_ < kVoiceGroups)) {
      if (group_count_ > 0) groups_of_voices_[group_count_ - 1].end = k;
      Group& g = groups_of_voices_[group_count_++];
      g.first = k;
      g.landing = next_landing;
    }
    cost += v.oscs.size() + kVoiceCost;
    if (next_landing < landings_.size() && landings_[next_landing].slot == slot) ++next_landing;
  }
  if (group_count_ > 0) groups_of_voices_[group_count_ - 1].end = order_.size();
  task_from_ = from;
  task_to_ = to;
  bank_tasks_ = bank_ && bank_->size() > 0 ? bank_->parts() : 0;
  const std::size_t tasks = group_count_ + bank_tasks_;
  const std::size_t work = (to - from) * (total + (bank_tasks_ > 0 ? bank_->size() : 0));
  if (team_ && tasks > 1 && work >= kLeastTeamWork) {
    team_->run(tasks);
  } else {
    for (std::size_t t = 0; t < tasks; ++t) run_task(t);
  }
  if (bank_tasks_ == 0) {
    render_bank(from, to);  // an empty bank still fills its buffers
  } else {
    take_bank_ns();
  }

  const std::size_t n = to - from;
  for (std::size_t gi = 0; gi < group_count_; ++gi) {
    const VoiceBuffers& b = groups_of_voices_[gi].buffers;
    sum_into(direct_[0].data() + from, b.direct_left + from, n);
    sum_into(direct_[1].data() + from, b.direct_right + from, n);
    sum_into(body_feed_.data() + from, b.body_feed + from, n);
    sum_into(body_send_.data() + from, b.knock + from, n);
    sum_into(feed_.data() + from, b.feed_sum + from, n);
  }
}

void SynthEngine::run_task(std::size_t task) {
  if (task < bank_tasks_) {
    // The full-rate part last: the lowest steps, with most of the entries, start first.
    render_bank_part((task + 1) % bank_tasks_, task_from_, task_to_);
    return;
  }
  task -= bank_tasks_;
  Group& g = groups_of_voices_[task];
  const std::size_t n = task_to_ - task_from_;
  for (float* sum : {g.buffers.direct_left, g.buffers.direct_right, g.buffers.body_feed,
                     g.buffers.knock, g.buffers.feed_sum}) {
    std::fill_n(sum + task_from_, n, 0.0f);
  }
  render_voice_range(g.first, g.end, task_from_, task_to_, g.landing, g.buffers);
}

// ---- Block loop ---------------------------------------------------------------------------------

namespace {

using Event = std::pair<uint64_t, uint64_t>;

// Stable by offset: insertion for short lists, a bottom-up merge through `scratch` otherwise.
void sort_events(std::vector<Event>& events, std::vector<Event>& scratch) {
  const std::size_t n = events.size();
  if (n < 21) {
    for (std::size_t i = 1; i < n; ++i) {
      const Event e = events[i];
      std::size_t j = i;
      while (j > 0 && events[j - 1].first > e.first) {
        events[j] = events[j - 1];
        --j;
      }
      events[j] = e;
    }
    return;
  }
  scratch.resize(n);
  Event* from = events.data();
  Event* to = scratch.data();
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n);
      const std::size_t hi = std::min(lo + 2 * width, n);
      std::size_t a = lo, b = mid, o = lo;
      while (a < mid && b < hi) to[o++] = from[b].first < from[a].first ? from[b++] : from[a++];
      while (a < mid) to[o++] = from[a++];
      while (b < hi) to[o++] = from[b++];
    }
    std::swap(from, to);
  }
  if (from != events.data()) std::copy(from, from + n, events.data());
}

}  // namespace

void SynthEngine::run(std::span<float> left, std::span<float> right, std::size_t n, bool piece) {
  // An empty piece renders nothing and keeps its events for the next one: dropping them could
  // lose a note-off and leave a voice sounding.
  if (n == 0) return;
  const DenormalsOff denormals_off;
  const bool measure = measuring();
  measure_ = measure;
  Clock::time_point t0, t1, t2, t3, t4, t5;
  if (measure) t0 = Clock::now();
  const Parts before = parts_;

  for (auto* buf : {&direct_[0], &direct_[1], &resonance_out_[0], &resonance_out_[1], &body_feed_,
                    &body_send_, &feed_}) {
    std::fill_n(buf->begin(), n, 0.0f);
  }
  if (ladder_) ladder_->begin(clock_, n);

  applying_.swap(pending_);
  for (Event& e : applying_) e.first = std::min<uint64_t>(e.first, n - 1);
  sort_events(applying_, sort_scratch_);

  uint64_t note_start_ns = 0;
  uint64_t segments = 0;
  uint64_t note_starts = 0;
  std::size_t next = 0;
  std::size_t p = 0;
  while (p < n) {
    while (next < applying_.size() && applying_[next].first == p) {
      const uint64_t packed = applying_[next].second;
      const bool note_start = decode(packed).starts_note();
      if (note_start) {
        ++note_starts;
        if (measure) {
          const auto ts = Clock::now();
          apply(p, packed);
          note_start_ns += ns_since(ts);
        } else {
          apply(p, packed);
        }
      } else {
        apply(p, packed);
      }
      ++next;
    }
    const std::size_t q = next < applying_.size() ? applying_[next].first : n;
    if (p < q) {
      // The last segment's quiet goes on past the block, as far as the caller promised.
      constexpr uint64_t kForever = ~uint64_t{0};
      segment_quiet_ = q < n                               ? q - p
                       : quiet_after_ > kForever - (n - p) ? kForever
                                                           : n - p + quiet_after_;
      render_segment(p, q);
      ++segments;
    }
    p = q;
  }
  for (uint16_t slot : order_) slots_[slot].start = 0;
  applying_.clear();
  quiet_after_ = 0;
  // Everything from here on is `latency()` frames late: the buses are delayed to meet what
  // rendered at low rates.
  if (ladder_) ladder_->finish(rate_buses_);
  clock_ += n;

  if (measure) t1 = Clock::now();

  // Body: the bank's strings drive it too when the resonance model asks; the low band can be
  // taken around it, and with even keys each partial's direct share is taken out of it.
  if (resonance_model_) {
    for (std::size_t i = 0; i < n; ++i) {
      body_feed_[i] += (resonance_out_[0][i] + resonance_out_[1][i]) * 0.5f;
    }
  }
  const auto [b0, b1, b2, a1, a2] = body_low_filter_;
  const float amount = body_low_amount_;
  if (amount > 0) {
    float s1 = body_low_state_[0], s2 = body_low_state_[1];
    for (std::size_t i = 0; i < n; ++i) {
      const float x = body_feed_[i];
      const float y = b0 * x + s1;
      s1 = b1 * x - a1 * y + s2;
      s2 = b2 * x - a2 * y;
      body_feed_[i] = x + amount * (y - x);
      low_buf_[i] = amount * (x - y);
    }
    body_low_state_ = {s1, s2};
  }
  if (body_even_keys_ != 0) {
    float s1 = feed_low_state_[0], s2 = feed_low_state_[1];
    for (std::size_t i = 0; i < n; ++i) {
      const float x = feed_[i];
      const float y = b0 * x + s1;
      s1 = b1 * x - a1 * y + s2;
      s2 = b2 * x - a2 * y;
      body_feed_[i] -= x + amount * (y - x);
    }
    feed_low_state_ = {s1, s2};
  }
  for (std::size_t i = 0; i < n; ++i) body_feed_[i] = body_feed_[i] * 0.5f + body_send_[i];
  const std::span<const float> body_in(body_feed_.data(), n);
  for (std::size_t c = 0; c < 2; ++c) {
    if (piece) {
      body_convolvers_[c].process_chunk(body_in, std::span<float>(body_out_[c].data(), n));
    } else {
      body_convolvers_[c].process(body_in, body_out_[c]);
    }
  }
  if (amount > 0) {
    for (std::size_t i = 0; i < n; ++i) {
      body_out_[0][i] += low_buf_[i] * 0.5f;
      body_out_[1][i] += low_buf_[i] * 0.5f;
    }
  }

  if (measure) t2 = Clock::now();

  if (mics_) {
    for (std::size_t i = 0; i < n; ++i) mic_feed_[i] = body_send_[i] * 0.15f;
    Mics::Sources in;
    in.direct_left = std::span<const float>(direct_[0].data(), n);
    in.direct_right = std::span<const float>(direct_[1].data(), n);
    in.body_left = std::span<const float>(body_out_[0].data(), n);
    in.body_right = std::span<const float>(body_out_[1].data(), n);
    in.knock = std::span<const float>(mic_feed_.data(), n);
    in.sympathetic_left = std::span<const float>(resonance_out_[0].data(), n);
    in.sympathetic_right = std::span<const float>(resonance_out_[1].data(), n);
    mics_->process(in, std::span<float>(mix_out_[0].data(), n),
                   std::span<float>(mix_out_[1].data(), n));
    std::copy_n(mix_out_[0].begin(), n, left.begin());
    std::copy_n(mix_out_[1].begin(), n, right.begin());
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const float knock = 0.15f * body_send_[i];
      left[i] = resonance_out_[0][i] + body_out_[0][i] + direct_[0][i] + knock;
      right[i] = resonance_out_[1][i] + body_out_[1][i] + direct_[1][i] + knock;
    }
  }

  if (measure) t3 = Clock::now();
  const std::span<float> out_left = left.first(n);
  const std::span<float> out_right = right.first(n);
  if (eq_) eq_->process(out_left, out_right);

  if (measure) t4 = Clock::now();
  if (room_) {
    if (piece) {
      room_->run(out_left, out_right, true);
    } else {
      room_->run(left, right, false);
    }
  }

  if (measure) t5 = Clock::now();
  if (!room_taken_) {
    for (std::size_t i = 0; i < n; ++i) {
      left[i] *= output_gain_;
      right[i] *= output_gain_;
    }
  }

  if (!measure) return;
  std::size_t partials = 0;
  for (uint16_t slot : order_) partials += slots_[slot].oscs.size();
  const uint64_t resonance_ns = parts_.resonance_ns - before.resonance_ns;
  const uint64_t loop_ns = ns_between(t0, t1);
  Parts last;
  last.voices_ns = loop_ns > note_start_ns + resonance_ns ? loop_ns - note_start_ns - resonance_ns
                                                         : 0;
  last.resonance_ns = resonance_ns;
  last.body_ns = ns_between(t1, t2);
  last.mics_ns = ns_between(t2, t3);
  last.eq_ns = ns_between(t3, t4);
  last.room_ns = ns_between(t4, t5);
  last.note_starts_ns = note_start_ns;
  last.note_wait_ns = parts_.note_wait_ns - before.note_wait_ns;
  last.note_here_ns = parts_.note_here_ns - before.note_here_ns;
  last.note_ring_ns = parts_.note_ring_ns - before.note_ring_ns;
  last.voices = order_.size();
  last.partials = partials;
  last.resonance_partials = bank_ ? bank_->size() : 0;
  last.pieces = 1;
  last.segments = segments;
  last.note_starts = note_starts;
  last.engines = 1;
  last_ = last;

  parts_.voices_ns += last.voices_ns;
  parts_.body_ns += last.body_ns;
  parts_.mics_ns += last.mics_ns;
  parts_.eq_ns += last.eq_ns;
  parts_.room_ns += last.room_ns;
  parts_.note_starts_ns += last.note_starts_ns;
  parts_.voices = std::max(parts_.voices, last.voices);
  parts_.partials = std::max(parts_.partials, last.partials);
  parts_.resonance_partials = std::max(parts_.resonance_partials, last.resonance_partials);
  parts_.pieces += 1;
  parts_.segments += segments;
  parts_.note_starts += note_starts;
  parts_.engines = 1;
}

}  // namespace melvark
