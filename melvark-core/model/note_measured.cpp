// Step 4 of the note: each rule partial's measured level and two-stage decay, from the voicing
// tables the key's parameters choose (the every-key table, or a base and a top table each with
// its evened form), blended as those parameters say. A key's lists are kept by the model.
#include "melvark-core/model/note_builder.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "melvark-core/base/portable_math.h"

namespace melvark {

namespace {

using note_build::every_key_entry;

// The weight t moves from a (0) to b (1). The two decibel fields move linearly, so after_db of -20
// and -30 at t 0.25 give -22.5, while the two rate fields go through measured::geometric. With
// blend_level false the level stays a's, so the order of the arguments matters.
Measured blend(const Measured& a, const Measured& b, double t, bool blend_level) {
  Measured m = a;
  if (blend_level) m.amp_db = a.amp_db + t * (b.amp_db - a.amp_db);
  m.sigma_after = measured::geometric(a.sigma_after, b.sigma_after, t);
  m.prompt_ratio = measured::geometric(a.prompt_ratio, b.prompt_ratio, t);
  m.after_db = a.after_db + t * (b.after_db - a.after_db);
  return m;
}

// The four voicing tables a note may read, chosen by `between_keys` and `top_balance`.
struct VoicingSet {
  // These are accessors, not tables, so lookup_measured calls just the ones its parameters need.
  const Voicing* (*base)();
  const Voicing* (*top)();
  const Voicing* (*base_evened)();
  const Voicing* (*top_evened)();
};

// From 0.5 up to 2.5 between_keys decides alone and top_balance is not read. Values of 2.5 and
// more land in the c5 tables below, which serve as the fallback when the every-key table has no
// entry for the key.
VoicingSet voicing_set(double between_keys, double top_balance) {
  if (between_keys >= 0.5 && between_keys < 2.5) {
    return {&Voicing::c5_clean, &Voicing::c5_top_clean, &Voicing::c5_clean_evened,
            &Voicing::c5_top_clean_evened};
  }
  if (top_balance >= 0.5) {
    return {&Voicing::c5, &Voicing::c5_top_b, &Voicing::c5_evened, &Voicing::c5_top_b_evened};
  }
  return {&Voicing::c5, &Voicing::c5_top, &Voicing::c5_evened, &Voicing::c5_top_evened};
}

}  // namespace

// Returns null when nothing is kept. The shared pointer is copied under the lock, so a caller's
// list stays alive even if store_measured drops the entry meanwhile.
std::shared_ptr<const Model::MeasuredList> Model::cached_measured(const CacheKey& key) const {
  std::lock_guard lock(measured_mutex_);
  auto it = measured_.find(key);
  return it == measured_.end() ? nullptr : it->second;
}

void Model::store_measured(const CacheKey& key, std::shared_ptr<const MeasuredList> list) const {
  std::lock_guard lock(measured_mutex_);
  // Room is made only for a new key, since replacing an entry does not grow the map. The entry
  // dropped is whichever comes first in iteration; no record of use is kept.
  if (measured_.size() >= kMaxMeasuredLists && !measured_.contains(key)) {
    measured_.erase(measured_.begin());
  }
  measured_.insert_or_assign(key, std::move(list));
}

std::size_t Model::measured_cache_size() const {
  std::lock_guard lock(measured_mutex_);
  return measured_.size();
}

// Leaves one slot in meas for each entry of freqs, so spectrum must have filled freqs first. An
// empty slot tells lay_strings to use the rule decays for that partial; with tm at 0 all of them
// stay empty.
void NoteBuilder::lookup_measured() {
  const std::size_t count = freqs.size();
  meas.assign(count, std::nullopt);
  if (tm == 0) return;

  const double between = p.value(kBetweenKeys);
  if (between >= 2.5) {
    if (const Voicing* table = Voicing::every_key()) {
      // every and every_entry are set together or not at all, so testing every_entry alone is
      // enough further down.
      if (const NoteData* entry = every_key_entry(*table, key)) {
        every = table;
        every_entry = entry;
      }
    }
  }
  const VoicingSet set = voicing_set(between, p.value(kTopBalance));
  const Voicing* base = every_entry != nullptr ? nullptr : set.base();
  if (every_entry == nullptr && base == nullptr) return;

  // The lists depend only on the key, the curved velocity and the partials' count (their
  // frequencies are the key's), so a note finds them kept after the first of its kind.
  const Model::CacheKey cache_key{static_cast<std::uint32_t>(k), static_cast<std::uint8_t>(v),
                                  false, quality.max_partials};
  if (std::shared_ptr<const Model::MeasuredList> kept = model.cached_measured(cache_key)) {
    // The cache key holds the partial limit, not the real count, which fmax can cut shorter in
    // spectrum. A list of another length would not line up with freqs, so it is worked out again.
    if (kept->size() == count) {
      meas = *kept;
      measured = std::any_of(meas.begin(), meas.end(), [](const auto& x) { return x.has_value(); });
      return;
    }
  }

  const bool nearest_mode = every_entry == nullptr && between >= 1.5 && between < 2.5;
  const double vel = static_cast<double>(v);
  // In nearest mode a key borrows from the closest key in the table. The search keeps the first
  // listed on a tie, because only a strictly smaller distance replaces it, and it needs a table
  // with at least one note.
  auto look = [&](const Voicing* table, unsigned n, double f) -> std::optional<Measured> {
    if (!nearest_mode) return table->partial(key, vel, n, f);
    std::uint8_t nearest = table->notes.front().first;
    int best = 1 << 30;
    for (const auto& [note_key, data] : table->notes) {
      const int dist = std::abs(static_cast<int>(note_key) - static_cast<int>(key));
      if (dist < best) best = dist, nearest = note_key;
    }
    // r is the equal-tempered ratio from the borrowed key to this one: three semitones up gives
    // about 1.189. The table is asked at f / r, where the borrowed key's matching partial lies,
    // and the decay rate is scaled back by r. The prompt ratio and after level are relative, so
    // they stay.
    const double r = pmath::exp2((static_cast<double>(key) - static_cast<double>(nearest)) / 12.0);
    std::optional<Measured> answer = table->partial(nearest, vel, n, f / r);
    if (answer) answer->sigma_after *= r;
    return answer;
  };

  const double ek = std::clamp(p.value(kEvenKeys), 0.0, 1.0);
  const double tf = p.value(kTrebleFall);
  // A table whose weight is zero is never fetched and stays null; the null then tells the code
  // below to skip that blend.
  const Voicing* base_ev = (every_entry == nullptr && ek > 0) ? set.base_evened() : nullptr;
  const Voicing* top = (every_entry == nullptr && tf > 0) ? set.top() : nullptr;
  const Voicing* top_ev = (top != nullptr && ek > 0) ? set.top_evened() : nullptr;

  // A table and its evened form, blended by ek (the level always from the plain table).
  auto pair_answer = [&](const Voicing* plain, const Voicing* evened, unsigned n,
                         double f) -> std::optional<Measured> {
    if (ek == 0 || evened == nullptr) return look(plain, n, f);
    if (ek >= 1) return look(evened, n, f);
    // Between the two ends the plain answer decides whether there is a result: without it the
    // partial stays empty even if the evened table has one.
    std::optional<Measured> a = look(plain, n, f);
    std::optional<Measured> b = look(evened, n, f);
    if (a && b) return blend(*a, *b, ek, false);
    return a;
  };

  for (std::size_t i = 0; i < count; ++i) {
    const unsigned n = static_cast<unsigned>(i + 1);
    const double f = freqs[i];
    std::optional<Measured> base_answer;
    if (every_entry != nullptr) {
      const std::optional<double> amp =
          Voicing::amp(every_entry->amp_db, every->velocities, vel, n);
      const std::optional<Decay> decay = Voicing::decay_at(*every_entry, every->velocities, vel, f);
      // An every-key entry counts only with both level and decay; ek and tf play no part on this
      // path.
      if (amp && decay) {
        base_answer = Measured{*amp, decay->sigma_after, decay->prompt_ratio, decay->after_db};
      }
      meas[i] = base_answer;
      continue;
    }
    base_answer = pair_answer(base, base_ev, n, f);
    if (top == nullptr) {
      meas[i] = base_answer;
      continue;
    }
    const std::optional<Measured> top_answer = pair_answer(top, top_ev, n, f);
    if (base_answer && top_answer) {
      meas[i] = blend(*base_answer, *top_answer, tf, true);
    } else {
      // With one side missing nothing can be blended, so the heavier side is taken as it is, even
      // if empty. At tf 0.3 a partial known only to the top table stays unmeasured.
      meas[i] = tf < 0.5 ? base_answer : top_answer;
    }
  }
  measured = std::any_of(meas.begin(), meas.end(), [](const auto& x) { return x.has_value(); });
  // The list is stored as a copy, even when every slot is empty, so the next such note skips the
  // search too.
  model.store_measured(cache_key, std::make_shared<const Model::MeasuredList>(meas));
}

}  // namespace melvark
