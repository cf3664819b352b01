// The piano engine's sympathetic strings: what a strike or a rising sustain pedal sets ringing
// among the other strings, and the string bank that sounds, damps and retires them.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <utility>

#include "melvark-core/base/fatal.h"
#include "melvark-core/base/portable_math.h"
#include "melvark-core/rng.h"
#include "melvark-core/stream/synth.h"

namespace melvark {

namespace {

using Clock = std::chrono::steady_clock;
// The swell twin of every excited component dies at this rate (time constant 0.12 s).
constexpr double kSwellRate = 25.0 / 3.0;

uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }
bool same_float(float a, float b) {
  return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

// ---- Rings ----------------------------------------------------------------------------------------

namespace synth {


void ring_strings_of(std::span<const StringPartial> strings,
                     std::span<const sympathetic::Drive> drives, std::size_t played,
                     double tone_hz, const std::array<double, kKeys>& amount,
                     std::vector<Ring>& out, std::vector<uint32_t>& order) {
  out.clear();
  for (const sympathetic::Drive& drive : drives) {
    const double f = drive.freq;
    // Strings strictly inside (f - 1.5, f + 1.5) Hz.
    const auto first = std::upper_bound(
        strings.begin(), strings.end(), f - 1.5,
        [](double x, const StringPartial& s) { return x < s.freq; });
    auto last = first;
    double w_sum = 0, w_power = 0;
    for (; last != strings.end() && last->freq < f + 1.5; ++last) {
      if (last->string == played) continue;
      const double w = 1.0 - std::fabs(last->freq - f) / 1.5;
      w_sum += w;
      w_power += w * w;
    }
    if (!(w_power > 0)) continue;
    const double ratio = f / tone_hz;
    const double sigma = std::min(w_sum, 1.0) * (1.0 / std::sqrt(1.0 + ratio * ratio * ratio * ratio)) /
                         std::sqrt(w_power);
    for (auto it = first; it != last; ++it) {
      if (it->string == played) continue;
      const double w = 1.0 - std::fabs(it->freq - f) / 1.5;
      const double v = w * sigma * amount[it->string];
      if (!(v > 0)) continue;
      Ring r;
      r.amp1 = drive.first.amp * v;
      r.decay1 = drive.first.decay;
      r.phase1 = drive.first.phase - kPi / 2;
      r.amp2 = drive.second.amp * v;
      r.decay2 = drive.second.decay;
      r.phase2 = drive.second.phase - kPi / 2;
      r.freq = it->freq;
      r.damper_decay = it->string > kLastDampedKey ? 0.0 : it->damped_rate;
      r.key = it->string;
      out.push_back(r);
    }
  }
  if (out.size() <= kMaxRings) return;
  // The strongest in a stable order, appended behind the candidates, which then go.
  const std::size_t n = out.size();
  stable_order(n, order, [&](uint32_t a, uint32_t b) {
    return out[a].amp1 + out[a].amp2 > out[b].amp1 + out[b].amp2;
  });
  for (std::size_t i = 0; i < kMaxRings; ++i) {
    const Ring r = out[order[i]];
    out.push_back(r);
  }
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
}

void ring_strings(Bank& bank, std::span<const Ring> rings, const Dampers& dampers,
                  const MicSettings& mic, double sample_rate, std::vector<MicWeight>& weights,
                  std::vector<uint32_t>& order) {
  const float pedal = static_cast<float>(pedal_damping(dampers.sustain_value));
  const uint64_t z = mic.seed ^ 0x9e3779b928a89d04ULL;
  MicSettings one = mic;
  one.apart = 0;
  static constexpr uint8_t kStrandZero[1] = {0};
  for (const Ring& ring : rings) {
    if (ring.amp1 + ring.amp2 < 1e-5) continue;
    MicWeight w{1, 1, 0};
    if (mic.spread > 0) {
      if (mic.even_keys) {
        const Partial unit{ring.freq, 1.0, 0.0, 0.0, 0.0};
        mic_weights(one, 0, std::span<const Partial>(&unit, 1), kStrandZero, {}, weights, order);
        w = weights[0];
      } else {
        const double x = std::clamp((ring.freq - 110.0) / 180.0, 0.0, 1.0);
        const double spread = std::max(mic.spread * mic.stereo_low,
                                       mic.spread * (0.35 + 0.65 * (3.0 - 2.0 * x) * x * x));
        Rng rng = Rng::from_state(bits(ring.freq) ^ z);
        const double u = rng.uniform();
        const double n = rng.normal();
        const double angle = (2.0 * u - 1.0) * spread * kPi;
        const double j = pmath::pow(10.0, n * 4.0 * spread / 20.0);
        const double k = std::sqrt(2.0 / (j * j + 1.0));
        w = {static_cast<float>(k), static_cast<float>(j * k * pmath::cos(angle)),
             static_cast<float>(j * k * pmath::sin(angle))};
      }
    }
    uint64_t kind = 0;
    float level = 0;
    if (ring.damper_decay > 0) {
      kind = 2;
      if (ring.key <= kLastDampedKey && dampers.released(ring.key)) level = pedal;
    }
    const std::array<std::array<double, 3>, 2> parts = {
        {{ring.amp1, ring.decay1, ring.phase1}, {ring.amp2, ring.decay2, ring.phase2}}};
    for (const auto& [amp, decay, phase] : parts) {
      if (!(amp > 0)) continue;
      bank.add({ring.freq, amp, decay, ring.damper_decay, phase}, kind, ring.key, w, level,
               sample_rate);
      bank.add({ring.freq, -amp, kSwellRate, ring.damper_decay, phase}, kind, ring.key, w, level,
               sample_rate);
    }
  }
}

}  // namespace synth

// ---- Bank ---------------------------------------------------------------------------------------

Bank::Scratch::Scratch(std::size_t step) {
  for (RampGroup& g : groups) g.ramps.reserve(8 * (kBlockFrames >> step));
  whole_ramps.reserve(8 * kBlockFrames);
  slot_pairs.assign(kSlotCells, 0);
  slot_cells.assign(kSlotCells, 0);
  slot_stamps.assign(kSlotCells, 0);
}

Bank::Bank(std::shared_ptr<const StringTable> strings,
           const std::array<float, synth::kKeys>& strengths, std::size_t reserve, Room room)
    : strings_(std::move(strings)),
      strengths_(strengths),
      fixed_(room == Room::kFixed),
      scratch_(std::make_shared<Scratch>()) {
  reserve_lists(reserve, false);
}

Bank::Bank(StepKey, const Bank& full, std::size_t step, std::size_t reserve)
    : strings_(full.strings_),
      strengths_(full.strengths_),
      fixed_(full.fixed_),
      scratch_(std::make_shared<Scratch>(step)),  // its own: the steps may render at once
      step_(step) {
  reserve_lists(reserve, true);
  low_powers_.reserve(reserve);
  for (std::vector<float>& side : ahead_) side.reserve(kStretchInstants);
  stopping_gains_.reserve(8 * kStretchInstants);
}

void Bank::reserve_lists(std::size_t reserve, bool map_grows) {
  // A fixed bank needs one entry of room to add into.
  if (fixed_) reserve = std::max<std::size_t>(reserve, 1);
  if (fixed_) {
    levels_.reserve(reserve);
    sorted_levels_.reserve(reserve);
  }
  keys_.reserve(reserve);
  oscs_.reserve(reserve);
  holds_.reserve(reserve);
  landings_.reserve(reserve);
  slots_.reserve(reserve);
  kept_.reserve((reserve + 7) / 8);
  kept_valid_.reserve((reserve + 7) / 8);
  const std::size_t cells = std::bit_ceil(std::max<std::size_t>(2 * reserve, kMapCells));
  map_.reserve(cells);
  map_.assign(map_grows ? kMapCells : cells, kEmpty);
}

int32_t Bank::slot_for(float gain, float target) {
  const uint64_t pair = (uint64_t{std::bit_cast<uint32_t>(gain)} << 32) |
                        std::bit_cast<uint32_t>(target);
  const auto fresh = [&] {
    slots_.push_back({gain, target});
    return static_cast<uint32_t>(slots_.size() - 1);
  };
  Scratch& s = *scratch_;
  constexpr std::size_t kCells = Scratch::kSlotCells;
  std::size_t cell = mix(pair) & (kCells - 1);
  for (std::size_t probe = 0; probe < Scratch::kSlotProbes;
       ++probe, cell = (cell + 1) & (kCells - 1)) {
    if (s.slot_stamps[cell] != s.slot_stamp) {
      s.slot_stamps[cell] = s.slot_stamp;
      s.slot_pairs[cell] = pair;
      s.slot_cells[cell] = fresh();
      return static_cast<int32_t>(s.slot_cells[cell]);
    }
    if (s.slot_pairs[cell] == pair) return static_cast<int32_t>(s.slot_cells[cell]);
  }
  return static_cast<int32_t>(fresh());
}

std::size_t Bank::home(const Identity& id) const {
  return mix(id[0] ^ mix(id[1] + Rng::kGolden)) & (map_.size() - 1);
}

std::ptrdiff_t Bank::find(const Identity& id) const {
  const std::size_t mask = map_.size() - 1;
  for (std::size_t p = home(id);; p = (p + 1) & mask) {
    const uint32_t e = map_[p];
    if (e == kEmpty) return -1;
    if (keys_[e] == id) return e;
  }
}

void Bank::map_insert(const Identity& id, uint32_t index) {
  const std::size_t mask = map_.size() - 1;
  std::size_t p = home(id);
  while (map_[p] != kEmpty) p = (p + 1) & mask;
  map_[p] = index;
}

void Bank::map_set(const Identity& id, uint32_t index) {
  const std::size_t mask = map_.size() - 1;
  for (std::size_t p = home(id);; p = (p + 1) & mask) {
    if (map_[p] != kEmpty && keys_[map_[p]] == id) {
      map_[p] = index;
      return;
    }
  }
}

void Bank::map_erase(const Identity& id) {
  const std::size_t mask = map_.size() - 1;
  std::size_t hole = home(id);
  while (keys_[map_[hole]] != id) hole = (hole + 1) & mask;
  // Backward shift: pull later members of the probe run into the hole where that keeps them
  // reachable from their home.
  for (std::size_t j = (hole + 1) & mask; map_[j] != kEmpty; j = (j + 1) & mask) {
    const std::size_t h = home(keys_[map_[j]]);
    const bool reachable = hole <= j ? (h <= hole || h > j) : (h <= hole && h > j);
    if (reachable) {
      map_[hole] = map_[j];
      hole = j;
    }
  }
  map_[hole] = kEmpty;
}

void Bank::grow_map() {
  // Within the capacity reserved this allocates nothing.
  map_.assign(map_.size() * 2, kEmpty);
  for (std::size_t i = 0; i < keys_.size(); ++i) map_insert(keys_[i], static_cast<uint32_t>(i));
}

std::size_t Bank::room() const {
  const std::size_t lists = std::min({keys_.capacity(), oscs_.capacity(), holds_.capacity(),
                                      landings_.capacity(), slots_.capacity(), map_.capacity() / 2,
                                      8 * kept_.capacity(), 8 * kept_valid_.capacity()});
  // A fixed bank's drop sorts its levels in scratch that must not grow either.
  return fixed_ ? std::min({lists, levels_.capacity(), sorted_levels_.capacity()}) : lists;
}

void Bank::settle_records(std::size_t g) {
  const OscGroup& group = kept_[g];
  for (std::size_t e = 0; e < 8; ++e) {
    oscs_[8 * g + e].phasor = Complex(group.phasor_re[e], group.phasor_im[e]);
  }
  kept_valid_[g] = kKept;
}

void Bank::settle_all() {
  for (std::size_t g = 0; g < kept_valid_.size(); ++g) settle(g);
}

Complex Bank::phasor(std::size_t i) const {
  const std::size_t g = i / 8;
  if (g < kept_valid_.size() && kept_valid_[g] == kAhead) {
    return Complex(kept_[g].phasor_re[i % 8], kept_[g].phasor_im[i % 8]);
  }
  return oscs_[i].phasor;
}

void Bank::drop_quietest() {
  const std::size_t n = keys_.size();
  if (n == 0) return;
  settle_all();
  levels_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double g = landings_[i].gain;
    const double level = g * g * std::norm(oscs_[i].phasor);
    levels_[i] = level >= 0 ? level : -1.0;  // NaN first
  }
  // The level of the loudest entry that goes; ties at it go from the end.
  const std::size_t drop = std::max<std::size_t>(n / 8, 1);
  sorted_levels_.assign(levels_.begin(), levels_.end());
  const auto nth = sorted_levels_.begin() + static_cast<std::ptrdiff_t>(drop - 1);
  std::nth_element(sorted_levels_.begin(), nth, sorted_levels_.end());
  const double threshold = *nth;
  std::size_t strictly = 0;
  for (std::size_t i = 0; i < n; ++i) strictly += levels_[i] < threshold ? 1 : 0;
  std::size_t ties = drop > strictly ? drop - strictly : 0;
  // From the end, so the entry that moves into a hole has been judged already.
  for (std::size_t i = n; i-- > 0;) {
    const double level = levels_[i];
    bool go = level < threshold;
    if (!go && level == threshold && ties > 0) {
      go = true;
      --ties;
    }
    if (go) remove(i);
  }
}

void Bank::split_rates(double sample_rate) {
  if (!(sample_rate > 0)) {
    for (auto& low : low_) low.reset();
    split_rate_ = 0;
    return;
  }
  if (split_rate_ > 0) return;
  split_rate_ = sample_rate;
  // The steps take most strings, so this bank's map too starts small and grows with its entries
  // within the same capacity, on fresh storage that only growing touches.
  std::vector<uint32_t> map;
  map.reserve(map_.capacity());
  map_.swap(map);
  map_.assign(kMapCells, kEmpty);
  while (2 * keys_.size() > map_.size()) map_.assign(map_.size() * 2, kEmpty);
  for (std::size_t i = 0; i < keys_.size(); ++i) map_insert(keys_[i], static_cast<uint32_t>(i));
  // Most strings ring at some step: each step's bank has half the room of the full-rate one.
  const std::size_t reserve = std::max<std::size_t>(room() / 2, 64);
  for (std::size_t k = 1; k <= kRateSteps; ++k) {
    low_[k] = std::make_unique<Bank>(StepKey{}, *this, k, reserve);
  }
}

void Bank::add(const Partial& partial, uint64_t kind, uint64_t key, const MicWeight& weights,
               float damper_level, double sample_rate) {
  if (split_rate_ > 0) {
    const std::size_t k = rate_step_for(partial.freq * kRateMargin, split_rate_);
    if (k > 0) {
      low_[k]->add(partial, kind, key, weights, damper_level, sample_rate);
      return;
    }
  }
  // Events, which alone add, end the quiet a stretch is rendered ahead into.
  if (ahead_end_ > taken_to_) fatal("string bank: a string added inside a stretch rendered ahead");
  still_ = false;
  const Identity id = {bits(partial.freq), bits(partial.decay)};
  std::ptrdiff_t i = find(id);
  if (i < 0 && fixed_ && keys_.size() >= room()) drop_quietest();
  if (i < 0) {
    if (2 * (keys_.size() + 1) > map_.size()) grow_map();
    i = static_cast<std::ptrdiff_t>(keys_.size());
    const double omega = 2.0 * kPi * partial.freq / sample_rate;
    const Complex rotation(pmath::cos(omega), pmath::sin(omega));
    Osc o;
    o.step = pmath::exp(-partial.decay / sample_rate) * rotation;
    o.damped_step = pmath::exp(-(partial.decay + partial.damped) / sample_rate) * rotation;
    o.log_ratio = -partial.damped / sample_rate;
    o.left = weights.left;
    o.right = {weights.in_phase, weights.quadrature};
    o.direct = 0;
    o.strand = kNoStrand;
    keys_.push_back(id);
    oscs_.push_back(o);
    holds_.push_back({kind, key, 0.0f, Complex(0.0, 0.0)});
    landings_.push_back({});
    if (step_ > 0) low_powers_.push_back({});
    map_insert(id, static_cast<uint32_t>(i));
    if (8 * kept_valid_.size() < oscs_.size()) kept_valid_.push_back(0);
  }
  unkeep(static_cast<std::size_t>(i));
  Osc& o = oscs_[static_cast<std::size_t>(i)];
  Hold& h = holds_[static_cast<std::size_t>(i)];
  Landing& l = landings_[static_cast<std::size_t>(i)];
  const double g = l.gain;
  h.step = Complex(0.0, 0.0);
  h.level = damper_level;
  l = Landing{};
  o.phasor = Complex(o.phasor.real() * g, o.phasor.imag() * g) +
             Complex(partial.amp * pmath::cos(partial.phase), partial.amp * pmath::sin(partial.phase));
}

void Bank::remove(std::size_t i) {
  map_erase(keys_[i]);
  const std::size_t last = keys_.size() - 1;
  unkeep(i);
  unkeep(last);
  if (i != last) {
    keys_[i] = keys_[last];
    oscs_[i] = oscs_[last];
    holds_[i] = holds_[last];
    landings_[i] = landings_[last];
    if (step_ > 0) low_powers_[i] = low_powers_[last];
    map_set(keys_[i], static_cast<uint32_t>(i));
  }
  keys_.pop_back();
  oscs_.pop_back();
  holds_.pop_back();
  landings_.pop_back();
  if (step_ > 0) low_powers_.pop_back();
}

void Bank::clear() {
  for (auto& low : low_) {
    if (low) low->clear();
  }
  keys_.clear();
  oscs_.clear();
  holds_.clear();
  landings_.clear();
  low_powers_.clear();
  ahead_end_ = taken_to_ = 0;
  std::fill(kept_valid_.begin(), kept_valid_.end(), 0);  // the phasors go with the entries
  std::fill(map_.begin(), map_.end(), kEmpty);
}

bool Bank::consistent() const {
  for (const auto& low : low_) {
    if (low && !low->consistent()) return false;
  }
  const std::size_t n = keys_.size();
  if (oscs_.size() != n || holds_.size() != n || landings_.size() != n) return false;
  std::size_t mapped = 0;
  for (uint32_t e : map_) {
    if (e == kEmpty) continue;
    if (e >= n) return false;
    ++mapped;
  }
  if (mapped != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (find(keys_[i]) != static_cast<std::ptrdiff_t>(i)) return false;
  }
  return true;
}

void Bank::set_landing(std::size_t i, float gain, float target) {
  still_ = false;
  landings_[i].gain = gain;
  landings_[i].target = target;
}

// ---- Bank rendering -----------------------------------------------------------------------------

// Damper levels, gain targets and landing slots of every entry. The segment steps are chosen
// as each entry renders, so this pass reads only the holds and landings, not the oscillators.
void Bank::prepare(const Render& r, double pedal) {
  slots_.clear();
  Scratch& s = *scratch_;
  if (++s.slot_stamp == 0) {  // after 2^32 segments the old stamps could look current
    std::fill(s.slot_stamps.begin(), s.slot_stamps.end(), 0u);
    s.slot_stamp = 1;
  }
  if (still_) return;  // the slots are all -1 from the last time, and the levels reached
  const float pedal32 = static_cast<float>(pedal);
  const std::size_t n = holds_.size();
  Hold* holds = holds_.data();
  Landing* landings = landings_.data();
  bool still = true;
  int32_t last_slot = -1;
  float last_gain = 0, last_target = 0;
  for (std::size_t i = 0; i < n; ++i) {
    Hold& h = holds[i];
    Landing& l = landings[i];
    if (h.kind > 1) {
      const std::size_t k = h.key;
      const bool free = k > synth::kLastDampedKey || !r.dampers->released(k);
      const float t = free ? 0.0f : pedal32;
      if (t > h.level) {
        float delta = t - h.level;
        if (k < strengths_.size()) delta *= strengths_[k];
        l.target *= pmath::pow(r.damper_base, delta);
        h.level = t;
      }
    }
    l.slot = -1;
    if (l.gain != l.target) {
      // Strings one strike rang under one damper sit side by side and land alike: the slot of
      // the entry before is the table's answer too.
      const bool same =
          last_slot >= 0 && same_float(l.gain, last_gain) && same_float(l.target, last_target);
      l.slot = same ? last_slot : slot_for(l.gain, l.target);
      last_slot = l.slot;
      last_gain = l.gain;
      last_target = l.target;
      unkeep(i);
      still = false;
    }
  }
  still_ = still;
}

std::size_t Bank::kept_groups() const {
  std::size_t n = 0;
  for (std::size_t g = 0; g < kept_valid_.size() && 8 * (g + 1) <= oscs_.size(); ++g) {
    n += kept_valid_[g] != 0 ? 1 : 0;
  }
  return n;
}

Complex Bank::segment_step(std::size_t i, const Render& r, double pedal) {
  Osc& o = oscs_[i];
  Hold& h = holds_[i];
  switch (h.kind) {
    case 0:
      h.step = o.step;
      break;
    case 1:
      h.step = damped_step_at(o, pedal);
      break;
    default: {
      const std::size_t k = h.key;
      const bool free = k > synth::kLastDampedKey || !r.dampers->released(k);
      h.step = free ? o.step : damped_step_at(o, pedal);
      break;
    }
  }
  return h.step;
}

const float* Bank::ramp_of(std::size_t entry, std::size_t frames, float& end_gain,
                           const float** block_gains) {
  const std::size_t slot = static_cast<std::size_t>(landings_[entry].slot);
  const std::size_t group = slot / 8;
  Scratch& s = *scratch_;
  // Neighbours mostly land from one group: the one found last is looked at first.
  RampGroup* g = s.last_group != nullptr && s.last_group->group == group ? s.last_group : nullptr;
  for (RampGroup& candidate : s.groups) {
    if (g != nullptr) break;
    if (candidate.group == group) g = &candidate;
  }
  if (g == nullptr) {
    g = &s.groups[0];
    for (RampGroup& candidate : s.groups) {
      if (candidate.used < g->used) g = &candidate;
    }
    std::array<float, 8> gains{}, targets{};
    for (std::size_t j = 0; j < 8 && group * 8 + j < slots_.size(); ++j) {
      gains[j] = slots_[group * 8 + j].gain;
      targets[j] = slots_[group * 8 + j].target;
    }
    if (step_ == 0) {
      g->ramps.resize(8 * frames);
      land_gains(gains, targets, landing_, g->ramps, frames, kernel_);
    } else {
      // The gains of every frame, a block at a time (the steps go on from each block's end gains
      // as in one run), of which the group keeps those at the step's instants.
      std::vector<float>& whole = s.whole_ramps;
      g->ramps.resize(8 * instants_);
      g->block_gains.resize(8 * block_ends_);
      std::size_t j = 0;
      for (std::size_t at = 0, b = 0; at < frames; ++b) {
        const std::size_t m = std::min(b == 0 ? first_block_end_ : kBlockFrames, frames - at);
        whole.resize(8 * m);
        land_gains(gains, targets, landing_, whole, m, kernel_);
        // The instants j0 .. j1 fall in this run: frame lead + j 2^step - at of it.
        const std::size_t j0 = j;
        const std::size_t j1 =
            at + m > lead_
                ? std::min(instants_, (at + m - lead_ + (std::size_t{1} << step_) - 1) >> step_)
                : j0;
        for (std::size_t lane = 0; lane < 8 && j1 > j0; ++lane) {
          const float* from = whole.data() + lane * m + (lead_ + (j0 << step_) - at);
          float* to = g->ramps.data() + lane * instants_;
          for (std::size_t i = j0; i < j1; ++i) to[i] = from[(i - j0) << step_];
        }
        j = std::max(j0, j1);
        at += m;
        // A block's end ends a landing close enough to its target, as its last segment would.
        for (std::size_t lane = 0; lane < 8; ++lane) {
          if (landed(gains[lane], targets[lane], landing_)) gains[lane] = targets[lane];
        }
        if (at < frames) std::copy_n(gains.begin(), 8, g->block_gains.begin() + 8 * b);
      }
    }
    g->end_gains = gains;
    g->group = group;
  }
  g->used = ++s.group_clock;
  s.last_group = g;
  end_gain = g->end_gains[slot % 8];
  // A bank without steps keeps no block gains: none to point at.
  if (block_gains) {
    *block_gains = g->block_gains.empty() ? nullptr : g->block_gains.data() + slot % 8;
  }
  return g->ramps.data() + (slot % 8) * (step_ == 0 ? frames : instants_);
}

namespace {

bool same_double_bits(double a, double b) { return bits(a) == bits(b); }

// How far ahead of the entry being rendered its successors' data is fetched.
constexpr std::size_t kFetchAhead = 4;

// All ones: the gain of an entry that does not land, when a neighbour in its four does (x * 1 is
// x exactly).
constexpr std::array<float, kBlockFrames> kUnitGains = [] {
  std::array<float, kBlockFrames> a{};
  for (float& x : a) x = 1.0f;
  return a;
}();

// The free keys 0..67 as bits, then the sustain value: what chooses the entries' steps.
std::array<uint64_t, 3> damper_state(const Dampers& d) {
  std::array<uint64_t, 3> state{0, 0, d.sustain_value};
  for (std::size_t k = 0; k <= synth::kLastDampedKey; ++k) {
    if (!d.released(k)) state[k / 64] |= uint64_t{1} << (k % 64);
  }
  return state;
}

}  // namespace

// Frames from a stretch's start up to the first block end inside it at which the entry (phasor,
// step, landing gains at the block ends or its steady gain) is silent, or past the stretch when
// none is: its power only falls, as its steps decay and its gains only land downwards.
std::size_t Bank::stretch_life(Complex phasor, Complex step, const float* block_gains,
                               float gain) const {
  const double fall = std::norm(step);  // the power's factor per frame
  const auto power_of = [](double x, std::size_t n) {
    double y = 1.0;
    for (; n > 0; n >>= 1, x *= x) {
      if (n & 1) y *= x;
    }
    return y;
  };
  const double per_block = power_of(fall, kBlockFrames);
  double power = std::norm(phasor) * power_of(fall, first_block_end_);
  std::size_t end = first_block_end_;
  for (std::size_t b = 0; b < block_ends_; ++b, end += kBlockFrames) {
    const double g = block_gains ? block_gains[8 * b] : gain;
    if (!(g * g * power >= synth::kBankSilence)) return end;
    power *= per_block;
  }
  return ~std::size_t{0};
}

// A bank at step k: every entry moves through the segment exactly as at the full rate (its
// phasor, step and landing are those of the segment's frames), but it is sampled only at the
// step's instants within the segment, into the ladder's inputs. Where the quiet reaches past the
// segment, a stretch is rendered ahead and its instants wait for the segments that own them.
void Bank::render_low(const Render& r, std::size_t frames) {
  const uint64_t every = uint64_t{1} << step_;
  const auto instant = [&](uint64_t frame) { return (frame + every - 1) >> step_; };
  const uint64_t to = r.clock + frames;
  const uint64_t ladder_first = r.ladder->first(step_);
  float* left = r.ladder->input(step_, r.ladder_left).data();
  float* right = r.ladder->input(step_, r.ladder_right).data();
  const std::size_t most = kStretchInstants << step_;
  uint64_t at = r.clock;
  if (frames == 0) {
    if (at >= ahead_end_) render_stretch(r, at, 0, {}, {});
    return;
  }
  while (at < to) {
    if (at >= ahead_end_) {
      const uint64_t quiet = r.quiet > at - r.clock ? r.quiet - (at - r.clock) : 0;
      std::size_t stretch = static_cast<std::size_t>(std::max(quiet, to - at));
      if (quiet > most) {
        // Cut where a block ends, where the segments would have ended too.
        const uint64_t cut = (at + most) / kBlockFrames * kBlockFrames;
        stretch = static_cast<std::size_t>(std::max(cut, to) - at);
      }
      const uint64_t first = instant(at);
      const std::size_t count = static_cast<std::size_t>(instant(at + stretch) - first);
      if (at + stretch == to) {
        // Nothing beyond the segment: straight into the ladder, as in blocks.
        render_stretch(r, at, stretch, std::span<float>(left + (first - ladder_first), count),
                       r.stereo ? std::span<float>(right + (first - ladder_first), count)
                                : std::span<float>{});
        if (!r.stereo)
          std::copy_n(left + (first - ladder_first), count, right + (first - ladder_first));
        ahead_end_ = taken_to_ = to;
        return;
      }
      for (std::vector<float>& side : ahead_) side.assign(count, 0.0f);
      ahead_first_ = first;
      render_stretch(r, at, stretch, ahead_[0],
                     r.stereo ? std::span<float>(ahead_[1]) : std::span<float>{}, true);
      ahead_end_ = at + stretch;
    }
    // The instants of this segment that the stretch holds.
    const uint64_t end = std::min(to, ahead_end_);
    const uint64_t first = instant(at);
    const std::size_t count = static_cast<std::size_t>(instant(end) - first);
    const float* from_left = ahead_[0].data() + (first - ahead_first_);
    const float* from_right = r.stereo ? ahead_[1].data() + (first - ahead_first_) : from_left;
    float* into_left = left + (first - ladder_first);
    float* into_right = right + (first - ladder_first);
    for (std::size_t j = 0; j < count; ++j) {
      into_left[j] += from_left[j];
      into_right[j] += from_right[j];
    }
    at = taken_to_ = end;
  }
}

void Bank::render_stretch(const Render& r, uint64_t clock, std::size_t frames,
                          std::span<float> to_left, std::span<float> to_right, bool ahead) {
  kernel_ = r.kernel;
  landing_ = r.landing;
  const double pedal = synth::pedal_damping(r.dampers->sustain_value);
  const std::array<uint64_t, 3> dampers = damper_state(*r.dampers);
  if (dampers != kept_dampers_) {
    still_ = false;
    kept_dampers_ = dampers;
  }
  prepare(r, pedal);
  for (RampGroup& g : scratch_->groups) g.group = ~std::size_t{0};
  if (frames == 0) {
    for (std::size_t i = 0; i < oscs_.size(); ++i) segment_step(i, r, pedal);
    return;
  }
  const uint64_t every = uint64_t{1} << step_;
  const uint64_t first = (clock + every - 1) >> step_;
  const uint64_t end = (clock + frames + every - 1) >> step_;
  const auto count = static_cast<std::size_t>(end - first);
  const std::size_t lead = static_cast<std::size_t>((first << step_) - clock);
  lead_ = lead;
  instants_ = count;
  // Only a stretch rendered ahead passes block ends (one segment ends at its own end).
  first_block_end_ =
      ahead ? std::min(frames, kBlockFrames - static_cast<std::size_t>(clock % kBlockFrames))
            : frames;
  block_ends_ = first_block_end_ < frames ? (frames - first_block_end_ - 1) / kBlockFrames + 1 : 0;
  const std::size_t n = oscs_.size();
  if (block_ends_ > 0) stopping_gains_.resize(8 * count);
  // Eight entries at a time through the kernels' passes: each its phasor turned to the first
  // instant, its step raised to the stride and, landing, the gains after those instants' steps.
  std::array<OscInput, 8> in;
  for (std::size_t i = 0; i < n; i += 8) {
    const std::size_t m = std::min<std::size_t>(8, n - i);
    bool gains = false;
    // The bank outgrows the caches: the next eight entries are fetched while these render.
    for (std::size_t e = i + 8; e < std::min(n, i + 16); ++e) {
      const char* next = reinterpret_cast<const char*>(&oscs_[e]);
      for (std::size_t b = 0; b < sizeof(Osc); b += 64) __builtin_prefetch(next + b, 1);
      __builtin_prefetch(&holds_[e], 1);
      __builtin_prefetch(&landings_[e], 1);
    }
    // The eight's steps first, then whichever of their powers went stale, eight chains at once
    // (with the bits of one at a time); lanes past the entries hold a unit step.
    alignas(64) double step_re[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    alignas(64) double step_im[8] = {};
    bool stale_n = false, stale_jump = false, stale_count = false;
    for (std::size_t e = 0; e < m; ++e) {
      const Osc& o = oscs_[i + e];
      const Complex step = segment_step(i + e, r, pedal);
      step_re[e] = step.real();
      step_im[e] = step.imag();
      stale_n = stale_n || !same_double_bits(step.real(), o.cached_step.real()) ||
                !same_double_bits(step.imag(), o.cached_step.imag()) || frames != o.cached_n;
      if (count > 0) {
        // The step's powers at the stride change only with the step, their count's with it.
        const LowPowers& c = low_powers_[i + e];
        const bool moved = !same_double_bits(step.real(), c.step.real()) ||
                           !same_double_bits(step.imag(), c.step.imag());
        stale_jump = stale_jump || moved;
        stale_count = stale_count || moved || c.count != count;
      }
    }
    if (stale_n) {
      alignas(64) double s8_re[8], s8_im[8], n_re[8], n_im[8];
      step_powers(step_re, step_im, frames, s8_re, s8_im, n_re, n_im, kernel_);
      for (std::size_t e = 0; e < m; ++e) {
        Osc& o = oscs_[i + e];
        o.cached_step = Complex(step_re[e], step_im[e]);
        o.step8 = Complex(s8_re[e], s8_im[e]);
        o.step_n = Complex(n_re[e], n_im[e]);
        o.cached_n = frames;
      }
    }
    alignas(64) double lead_re[8], lead_im[8];
    if (count > 0) {
      if (stale_jump) {
        alignas(64) double j_re[8], j_im[8];
        step_powers(step_re, step_im, every, nullptr, nullptr, j_re, j_im, kernel_);
        for (std::size_t e = 0; e < m; ++e) {
          LowPowers& c = low_powers_[i + e];
          const Complex step(step_re[e], step_im[e]);
          if (same_double_bits(step.real(), c.step.real()) &&
              same_double_bits(step.imag(), c.step.imag())) {
            continue;
          }
          c.step = step;
          c.jump = Complex(j_re[e], j_im[e]);
          c.count = ~uint64_t{0};
        }
      }
      if (stale_count) {
        alignas(64) double j_re[8] = {1, 1, 1, 1, 1, 1, 1, 1};
        alignas(64) double j_im[8] = {};
        alignas(64) double j8_re[8], j8_im[8], n_re[8], n_im[8];
        for (std::size_t e = 0; e < m; ++e) {
          j_re[e] = low_powers_[i + e].jump.real();
          j_im[e] = low_powers_[i + e].jump.imag();
        }
        step_powers(j_re, j_im, count, j8_re, j8_im, n_re, n_im, kernel_);
        for (std::size_t e = 0; e < m; ++e) {
          LowPowers& c = low_powers_[i + e];
          c.jump8 = Complex(j8_re[e], j8_im[e]);
          c.jump_n = Complex(n_re[e], n_im[e]);
          c.count = count;
        }
      }
      if (lead > 0) {
        step_powers(step_re, step_im, lead, nullptr, nullptr, lead_re, lead_im, kernel_);
      }
    }
    for (std::size_t e = 0; e < m; ++e) {
      Osc& o = oscs_[i + e];
      Landing& l = landings_[i + e];
      float end_gain = l.gain;
      const float* block_gains = nullptr;
      const float* ramp = l.slot >= 0 ? ramp_of(i + e, frames, end_gain, &block_gains) : nullptr;
      in[e].gains = {};
      bool stops = false;
      if (count > 0) {
        const LowPowers& c = low_powers_[i + e];
        in[e].phasor = lead > 0 ? cmul(o.phasor, Complex(lead_re[e], lead_im[e])) : o.phasor;
        in[e].step = c.jump;
        in[e].table = StepTable{c.jump8, c.jump_n};
        in[e].weights = OscWeights{o.left, o.right[0], o.right[1]};
        if (ramp) {
          // Eight entries hold at most eight groups, which the least recently used of twelve
          // never is: the ramp stays put until the eight have rendered.
          in[e].gains = std::span<const float>(ramp, count);
          gains = true;
        }
        // An entry silent at a block end inside the stretch would have left the bank there: it
        // sounds up to that end and no further. Its power only falls, so only an entry silent at
        // the stretch's end can have been silent before.
        const double end_power =
            double(end_gain) * end_gain * std::norm(cmul(o.phasor, o.step_n));
        if (block_ends_ > 0 && !(end_power >= synth::kBankSilence)) {
          const std::size_t life =
              stretch_life(o.phasor, Complex(step_re[e], step_im[e]), block_gains, l.gain);
          if (life < frames) {
            float* cut = stopping_gains_.data() + e * count;
            for (std::size_t j = 0; j < count; ++j) {
              cut[j] = lead + (j << step_) < life ? (ramp ? ramp[j] : 1.0f) : 0.0f;
            }
            in[e].gains = std::span<const float>(cut, count);
            gains = true;
            stops = true;
          }
        }
      }
      // The entry moves on by the whole segment, as at the full rate.
      o.phasor = cmul(o.phasor, o.step_n);
      if (l.slot >= 0) {
        l.gain = end_gain;
        if (landed(l.gain, l.target, landing_)) {
          o.phasor = Complex(o.phasor.real() * l.target, o.phasor.imag() * l.target);
          l.gain = l.target = 1;
        }
      }
      if (stops) l.gain = 0;  // leaves below with the silent
    }
    if (count == 0) continue;
    for (std::size_t e = 0; e < m && gains; ++e) {
      if (in[e].gains.empty()) in[e].gains = std::span<const float>(kUnitGains.data(), count);
    }
    std::size_t e = 0;
    if (m == 8) {
      add_osc_eight(std::span<const OscInput, 8>(in.data(), 8), r.stereo, to_left, to_right,
                    kernel_);
      e = 8;
    }
    for (; e + 4 <= m; e += 4) {
      add_osc_quad(std::span<const OscInput, 4>(in.data() + e, 4), r.stereo, to_left, to_right,
                   kernel_);
    }
    for (; e + 2 <= m; e += 2) add_osc_pair(in[e], in[e + 1], r.stereo, to_left, to_right, kernel_);
    if (e < m) {
      if (!in[e].gains.empty()) {
        add_osc_landed(in[e], r.stereo, to_left, to_right, kernel_);
      } else if (r.stereo) {
        add_osc_stereo(in[e].phasor, in[e].step, in[e].table, in[e].weights, to_left, to_right,
                       kernel_);
      } else {
        add_osc(in[e].phasor, in[e].step, in[e].table, to_left, kernel_);
      }
    }
  }
  // The entries that fell silent go, from the end, so that the one moved into a place has been
  // judged already. NaN goes too.
  for (std::size_t i = n; i-- > 0;) {
    const Landing& l = landings_[i];
    if (!(double(l.gain) * l.gain * std::norm(oscs_[i].phasor) >= synth::kBankSilence)) remove(i);
  }
}

void Bank::render(const Render& r, std::size_t frames) {
  for (std::size_t part = 1; part < parts(); ++part) render_part(part, r, frames);
  render_part(0, r, frames);
}

void Bank::render_part(std::size_t part, const Render& r, std::size_t frames) {
  if (part > 0) {
    if (split_rate_ > 0 && r.ladder &&
        (!low_[part]->oscs_.empty() || low_[part]->ahead_end_ > r.clock)) {
      low_[part]->render_low(r, frames);
    }
    return;
  }
  kernel_ = r.kernel;
  landing_ = r.landing;
  const double pedal = synth::pedal_damping(r.dampers->sustain_value);
  // The steps follow from the pedal and the free keys alone: while they stand, a kept group's
  // steps are still its entries'.
  const std::array<uint64_t, 3> dampers = damper_state(*r.dampers);
  if (dampers != kept_dampers_) {
    still_ = false;
    settle_all();
    std::fill(kept_valid_.begin(), kept_valid_.end(), 0);
    kept_dampers_ = dampers;
  }
  // The groups take storage only once they are kept, and only within the room reserved.
  if (keep_ && kept_.size() < kept_valid_.size()) {
    kept_.resize(std::min(kept_valid_.size(), kept_.capacity()));
  }
  prepare(r, pedal);
  for (RampGroup& g : scratch_->groups) g.group = ~std::size_t{0};
  if (frames == 0) {
    for (std::size_t i = 0; i < oscs_.size(); ++i) segment_step(i, r, pedal);
    return;
  }
  const std::span<float> left = r.left.first(frames);
  const std::span<float> right = r.stereo ? r.right.first(frames) : std::span<float>{};

  // Where one entry stands at the end of the segment, before it renders. Its step's powers are
  // left in the entry's own cache and read from there (a copy of them through the stack stalls
  // the loads that follow).
  struct Look {
    Complex step;
    const float* ramp = nullptr;
    float gain = 1;  // after the segment
    bool audible = false;
  };
  const auto look = [&](std::size_t i, Look& out) {
    // Each entry's data is touched once per segment and the bank outgrows the caches, so the
    // entries a few places on are fetched while this one renders.
    if (i + kFetchAhead < oscs_.size()) {
      const char* next = reinterpret_cast<const char*>(&oscs_[i + kFetchAhead]);
      for (std::size_t b = 0; b < sizeof(Osc); b += 64) __builtin_prefetch(next + b, 1);
      __builtin_prefetch(&holds_[i + kFetchAhead], 1);
      __builtin_prefetch(&landings_[i + kFetchAhead], 1);
    }
    Osc& o = oscs_[i];
    const Landing& l = landings_[i];
    out.step = segment_step(i, r, pedal);
    if (!same_double_bits(out.step.real(), o.cached_step.real()) ||
        !same_double_bits(out.step.imag(), o.cached_step.imag()) || frames != o.cached_n) {
      refresh_powers(o, out.step, frames);
    }
    out.ramp = nullptr;
    out.gain = l.gain;
    Complex end = cmul(o.phasor, o.step_n);
    float g = l.gain;
    if (l.slot >= 0) {
      out.ramp = ramp_of(i, frames, out.gain);
      g = out.gain;
      if (landed(g, l.target, landing_)) {
        end = Complex(end.real() * l.target, end.imag() * l.target);
        g = 1;
      }
    }
    out.audible = double(g) * g * std::norm(end) >= synth::kBankSilence;
  };
  const auto input = [&](std::size_t i, const Look& k) {
    const Osc& o = oscs_[i];
    return OscInput{o.phasor, k.step, StepTable{o.step8, o.step_n},
                    OscWeights{o.left, o.right[0], o.right[1]},
                    k.ramp ? std::span<const float>(k.ramp, frames) : std::span<const float>{}};
  };
  // Stores the new phasor and folds a landed gain into it.
  const auto finish = [&](std::size_t i, const Look& k, Complex phasor) {
    Osc& o = oscs_[i];
    Landing& l = landings_[i];
    o.phasor = phasor;
    if (l.slot < 0) return;
    l.gain = k.gain;
    if (landed(l.gain, l.target, landing_)) {
      o.phasor = Complex(o.phasor.real() * l.target, o.phasor.imag() * l.target);
      l.gain = l.target = 1;
    }
  };

  // Entries i, i + 1, ... looked at so far; neighbours that do not form a pair, four or eight are
  // looked at only once, unless a removal moves another entry into their place.
  std::array<Look, 8> seen;
  std::size_t have = 0;
  const auto see = [&](std::size_t i, std::size_t count) {
    for (; have < count && i + have < oscs_.size(); ++have) look(i + have, seen[have]);
  };
  const auto drop_seen = [&](std::size_t count) {
    for (std::size_t e = count; e < have; ++e) seen[e - count] = seen[e];
    have -= count;
  };
  const auto audible = [&](std::size_t from, std::size_t to) {
    for (std::size_t e = from; e < to; ++e) {
      if (!seen[e].audible) return false;
    }
    return true;
  };
  // Neighbours render as pairs in turn, four or eight in one pass; when one of them lands, the
  // others take a list of ones.
  const auto pass = [&]<std::size_t N>(std::size_t i) {
    // Built in place: a default-constructed array would be zeroed first.
    auto in = [&]<std::size_t... e>(std::index_sequence<e...>) {
      return std::array<OscInput, N>{input(i + e, seen[e])...};
    }(std::make_index_sequence<N>());
    bool gains = false;
    for (std::size_t e = 0; e < N; ++e) gains = gains || seen[e].ramp;
    for (std::size_t e = 0; e < N && gains; ++e) {
      if (!seen[e].ramp) in[e].gains = std::span<const float>(kUnitGains.data(), frames);
    }
    std::array<Complex, N> phasors;
    if constexpr (N == 8) {
      phasors = add_osc_eight(in, r.stereo, left, right, kernel_);
    } else {
      phasors = add_osc_quad(in, r.stereo, left, right, kernel_);
    }
    for (std::size_t e = 0; e < N; ++e) finish(i + e, seen[e], phasors[e]);
    if (keep_ && N == 8 && !gains && i % 8 == 0 && i / 8 < kept_.size()) {
      // Eight that render whole from a group's place: kept, so that the next segments render
      // them from there.
      OscGroup& g = kept_[i / 8];
      for (std::size_t e = 0; e < 8; ++e) {
        const Osc& o = oscs_[i + e];
        set_group_slot(g, e, o.phasor, seen[e].step, OscWeights{o.left, o.right[0], o.right[1]});
      }
      kept_valid_[i / 8] = kKept;
    } else {
      for (std::size_t e = 0; e < N; ++e) unkeep(i + e);
    }
    drop_seen(N);
  };
  // Whether entries [i, i + 8) are a kept group.
  const auto kept_at = [&](std::size_t i) {
    return keep_ && i % 8 == 0 && i + 8 <= oscs_.size() && i / 8 < kept_.size() &&
           kept_valid_[i / 8] != 0;
  };
  std::size_t i = 0;
  while (i < oscs_.size()) {
    // A kept group renders whole where the walk would render its eight in one pass; a stretch
    // of them renders in one call, in the same order, each judged as its turn comes.
    if (kept_at(i)) {
      std::size_t end = i + 8;
      while (kept_at(end)) end += 8;
      // The gains sit in the landings, one record apart.
      static_assert(offsetof(Landing, gain) == 0 && sizeof(Landing) % sizeof(float) == 0);
      const std::size_t rendered = add_osc_groups_heard(
          std::span<OscGroup>(kept_).subspan(i / 8, (end - i) / 8), &landings_[i].gain,
          sizeof(Landing) / sizeof(float), synth::kBankSilence, r.stereo, left, right, kernel_);
      const std::size_t heard_end = i + 8 * rendered;
      if (heard_end > i) {
        std::fill(kept_valid_.begin() + static_cast<std::ptrdiff_t>(i / 8),
                  kept_valid_.begin() + static_cast<std::ptrdiff_t>(heard_end / 8), kAhead);
        have = 0;
        i = heard_end;
      }
      if (heard_end == end) continue;
      settle(i / 8);  // the walk renders them from their records
    }
    // Aligned, a pass never reaches past the next multiple of eight: an entry that leaves (its
    // place refilled from the end) or one that renders alone then shifts no pass after it, so
    // the passes stay on the kept groups' places from segment to segment.
    const std::size_t width = align_ ? std::size_t{1} << std::countr_zero(i | 8) : 8;
    see(i, 2);
    if (width >= 2 && have >= 2 && audible(0, 2)) {
      if (width >= 4) see(i, 4);
      if (width >= 4 && have >= 4 && audible(2, 4)) {
        if (width >= 8) see(i, 8);
        if (width >= 8 && have == 8 && audible(4, 8)) {
          pass.template operator()<8>(i);
          i += 8;
        } else {
          pass.template operator()<4>(i);
          i += 4;
        }
        continue;
      }
      const auto phasors =
          add_osc_pair(input(i, seen[0]), input(i + 1, seen[1]), r.stereo, left, right, kernel_);
      finish(i, seen[0], phasors[0]);
      finish(i + 1, seen[1], phasors[1]);
      unkeep(i);
      unkeep(i + 1);
      i += 2;
      drop_seen(2);
      continue;
    }
    const Look& a = seen[0];
    const OscInput in = input(i, a);
    Complex phasor;
    if (a.ramp) {
      phasor = add_osc_landed(in, r.stereo, left, right, kernel_);
    } else if (r.stereo) {
      phasor = add_osc_stereo(in.phasor, in.step, in.table, in.weights, left, right, kernel_);
    } else {
      phasor = add_osc(in.phasor, in.step, in.table, left, kernel_);
    }
    finish(i, a, phasor);
    unkeep(i);
    const Landing& l = landings_[i];
    // NaN goes too.
    if (!(double(l.gain) * l.gain * std::norm(oscs_[i].phasor) >= synth::kBankSilence)) {
      remove(i);
      have = 0;
    } else {
      ++i;
      drop_seen(1);
    }
  }
}

// ---- The engine's sympathetic strings -----------------------------------------------------------

void SynthEngine::strings_at_note_on(const PreparedNote& note, std::size_t key) {
  Bank& bank = *bank_;
  if (!resonance_model_) {
    const MicWeight centre{1, 1, 0};
    for (const SympatheticPartials* lists : {&note.excited, &note.washed}) {
      for (const Partial& p : lists->with_dampers) bank.add(p, 1, key, centre, 0.0f, sr_);
      for (const Partial& p : lists->without_dampers) bank.add(p, 0, key, centre, 0.0f, sr_);
    }
    return;
  }
  if (note.drives.empty()) return;
  const double pedal = synth::pedal_damping(dampers_.sustain_value);
  std::array<double, synth::kKeys> amount{};
  for (std::size_t j = 0; j < synth::kKeys; ++j) {
    if (j > synth::kLastDampedKey) {
      amount[j] = string_ring_ * 0.24;
    } else {
      amount[j] = resonance_ * (1.0 - (dampers_.released(j) ? pedal : 0.0));
    }
  }
  synth::ring_strings_of(bank.strings(), note.drives, key, resonance_tone_hz_, amount, rings_,
                         sort_order_);
  synth::ring_strings(bank, rings_, dampers_, mic_, sr_, ring_weights_, ring_order_);
}

void SynthEngine::swell(const Voice& v, float open, float g0) {
  if (!bank_ || !resonance_model_ || !(resonance_ > 0)) return;
  swell_partials_.clear();
  const double level = static_cast<double>(v.level * g0);
  for (const Osc& o : v.oscs) {
    Partial p;
    p.freq = pmath::atan2(o.step.imag(), o.step.real()) * sr_ / (2.0 * kPi);
    p.amp = pmath::abs(o.phasor) * level;
    p.decay = -pmath::log(pmath::abs(o.step)) * sr_;
    p.phase = pmath::atan2(o.phasor.imag(), o.phasor.real());
    swell_partials_.push_back(p);
  }
  sympathetic::drives_into(swell_partials_, sort_order_, drives_);
  const double rise = static_cast<double>(open - v.pedal_open) * resonance_;
  std::array<double, synth::kKeys> amount{};
  for (std::size_t k = 0; k <= synth::kLastDampedKey; ++k) {
    amount[k] = dampers_.released(k) ? rise : 0.0;
  }
  synth::ring_strings_of(bank_->strings(), drives_, v.key, resonance_tone_hz_, amount, rings_,
                         sort_order_);
  synth::ring_strings(*bank_, rings_, dampers_, mic_, sr_, ring_weights_, ring_order_);
}

void SynthEngine::render_bank(std::size_t from, std::size_t to) {
  if (!bank_) return;
  for (std::size_t part = 1; part < bank_->parts(); ++part) render_bank_part(part, from, to);
  render_bank_part(0, from, to);
  take_bank_ns();
}

void SynthEngine::render_bank_part(std::size_t part, std::size_t from, std::size_t to) {
  Clock::time_point t0;
  if (measure_) t0 = Clock::now();
  const std::size_t n = to - from;
  Bank::Render r;
  r.dampers = &dampers_;
  r.damper_base = damper_drop_;
  r.landing = smooth_70ms_;
  r.stereo = bank_stereo_;
  r.left = std::span<float>(resonance_out_[0]).subspan(from, n);
  r.right = std::span<float>(resonance_out_[1]).subspan(from, n);
  if (ladder_) {
    r.ladder = &*ladder_;
    r.ladder_left = synth::kResonanceLeft;
    r.ladder_right = synth::kResonanceRight;
    r.clock = clock_ + from;
    r.quiet = segment_quiet_;
  }
  bank_->render_part(part, r, n);
  if (part == 0 && !bank_stereo_) {
    std::copy_n(resonance_out_[0].begin() + static_cast<std::ptrdiff_t>(from), n,
                resonance_out_[1].begin() + static_cast<std::ptrdiff_t>(from));
  }
  if (measure_) {
    const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    bank_part_ns_[part] += d > 0 ? static_cast<uint64_t>(d) : 0;
  }
}

void SynthEngine::take_bank_ns() {
  for (uint64_t& ns : bank_part_ns_) {
    parts_.resonance_ns += ns;
    ns = 0;
  }
}

}  // namespace melvark
