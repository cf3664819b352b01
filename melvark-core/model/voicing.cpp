/*
 * Loads measured piano tables from JSON and answers what level and decay a partial has at a key,
 * velocity and frequency. Text comes from a file named by an environment variable or else from a
 * built-in table, and passes through strict decoding into notes sorted by key. A lookup
 * interpolates between velocity layers inside the two nearest measured notes, then between those
 * notes. Derived tables are cleaned or smoothed copies of loaded ones. Shared tables are built on
 * first use and not changed afterwards; the record of override files has its own lock.
 */
#include "melvark-core/model/voicing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "melvark-core/platform/env.h"
#include "melvark-core/platform/fileio.h"
#include "melvark-core/formats/utf8.h"
#include "melvark-core/base/portable_math.h"

namespace melvark {
namespace measured {
namespace {

// "line 3, column 7: what" -> "what at line 3 column 7"; other messages stay as they are.
std::string positioned_message(const std::string& message) {
  unsigned long line = 0, column = 0;
  int consumed = 0;
  // %n does not count towards sscanf's result, so 2 means only that both numbers were read.
  // `consumed` stays 0 unless the colon matched as well, and it then marks where the message
  // proper begins.
  if (std::sscanf(message.c_str(), "line %lu, column %lu: %n", &line, &column, &consumed) == 2 &&
      consumed > 0) {
    return fmt::format("{} at line {} column {}", message.substr(static_cast<std::size_t>(consumed)),
                       line, column);
  }
  return message;
}

}  // namespace

// Interpolates in the logarithm, so both values must be above 0: halfway between 2 and 8 is 4, not
// 5.
double geometric(double a, double b, double t) {
  const double la = pmath::log(a);
  return pmath::exp(la + t * (pmath::log(b) - la));
}

AxisPosition axis_position(std::span<const double> axis, double x) {
  const std::size_t n = axis.size();
  if (n == 0) return {};
  // g is 0 before the first entry and n past the last, where the position rests on the end entry
  // and no fraction is computed. For the axis 30, 60, 90 and x = 75, lower is 1, upper 2 and the
  // fraction 0.5.
  const std::size_t g = upper_bound_count(axis, x);
  AxisPosition pos;
  if (g == 0) {
    pos.lower = 0;
  } else if (g == n) {
    pos.lower = n - 1;
  } else {
    pos.lower = g - 1;
    pos.fraction = (x - axis[g - 1]) / (axis[g] - axis[g - 1]);
  }
  // The cap keeps upper a valid index at the last entry and on an axis of one entry, where lower
  // and upper are the same.
  pos.upper = std::min(pos.lower + 1, n - 1);
  return pos;
}

namespace {
// A fingerprint of the last accepted text for each variable. Tables may be loaded from several
// threads, so `read` is touched only with the mutex held.
struct Overrides {
  std::mutex mutex;
  std::map<std::string, std::uint64_t, std::less<>> read;
};
Overrides& overrides() {
  // Built on first use, so it is ready even when a table is loaded while other static objects are
  // still being initialised.
  static Overrides o;
  return o;
}
}  // namespace

void note_override(std::string_view variable, std::string_view text) {
  // 64-bit FNV-1a over the bytes. The cast to unsigned char matters: where char is signed, a byte
  // above 127 would otherwise extend its sign over the upper bits and change the hash.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  Overrides& o = overrides();
  std::lock_guard lock(o.mutex);
  o.read.insert_or_assign(std::string(variable), h);
}

std::string overrides_read() {
  Overrides& o = overrides();
  std::lock_guard lock(o.mutex);
  std::string out;
  // The map is ordered by variable name, so the same set of overrides gives the same text whatever
  // order they were loaded in.
  for (const auto& [variable, h] : o.read) out += fmt::format("{} {:016x}\n", variable, h);
  return out;
}

std::optional<std::string> table_text(const char* variable, BuiltinTable builtin) {
  // The variable holds a path, not the table itself. A path or content that is not UTF-8, or a
  // file that cannot be read within the limit, falls through to the built-in table without an
  // error.
  const std::optional<std::string> value =
      variable != nullptr ? platform::env(variable) : std::nullopt;
  if (value && valid_utf8(*value)) {
    // The largest measured text is under 1 MB; a device or a huge file is no table.
    constexpr std::size_t kMaxOverrideBytes = std::size_t{64} << 20;
    Result<std::string> text = read_regular_file(*value, kMaxOverrideBytes);
    if (text && valid_utf8(*text)) {
      // Noted before the move below empties the text. The note says that the file was taken, not
      // that it later parsed as a table.
      note_override(variable, *text);
      return std::move(text).value();
    }
  }
  std::optional<std::string_view> text = builtin_table_text(builtin);
  if (!text) return std::nullopt;
  return std::string(*text);
}

Result<std::uint8_t> key_number(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = text;
  // One leading plus sign is accepted, as in "+60"; a minus sign, a space or a lone plus is
  // refused, and leading zeros do no harm.
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return fail("invalid digit found in string");
  }
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so value never exceeds 2559 before it is refused and a long run of
    // digits cannot wrap round to a valid key.
    if (value > 255) return fail("number too large to fit in target type");
  }
  return static_cast<std::uint8_t>(value);
}

Result<Json> parse_json(std::string_view text) {
  Result<Json> json = parse_json_strict(text);
  // Moves the position to the end of the message, so the error reads the same as others that name
  // a line and column.
  if (!json) return fail(positioned_message(json.error()));
  return json;
}

Result<std::vector<const Json*>> record_fields(const Json& json,
                                               std::span<const std::string_view> names,
                                               std::size_t required, bool array_form) {
  // The result has one entry per name, in the order of names, and a missing optional field stays
  // null. The pointers lead into `json`, which must outlive them.
  std::vector<const Json*> fields(names.size(), nullptr);
  if (json.is_object()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto it = json.find(std::string(names[i]));
      if (it != json.end()) fields[i] = &*it;
    }
    // Required fields are the first ones in names, so optional names have to come last. Members of
    // the object that names does not list are ignored.
    for (std::size_t i = 0; i < required; ++i) {
      if (fields[i] == nullptr) return fail("missing field `{}`", names[i]);
    }
    return fields;
  }
  if (array_form && json.is_array()) {
    // In array form the position takes the place of the name, so only trailing optional fields can
    // be left out.
    if (json.size() < required || json.size() > names.size()) {
      return fail("invalid length {}, expected {} to {} elements", json.size(), required,
                  names.size());
    }
    for (std::size_t i = 0; i < json.size(); ++i) fields[i] = &json[i];
    return fields;
  }
  return fail("invalid type: {}, expected a table object", json.type_name());
}

Status decode(const Json& json, double& out) {
  if (!json.is_number()) return fail("invalid type: {}, expected a number", json.type_name());
  // Written before the range check, so after a failure `out` may hold the refused value and must
  // not be used.
  out = json.get<double>();
  // No measured quantity (Hz, dB, 1/s, seconds, velocity) comes near a million; a value past it
  // (or one too large for a double, read as infinity) would make a note of infinities.
  if (!(std::fabs(out) <= kMaxMeasured)) {
    // The condition is written as a negation so that NaN, which fails every comparison, is refused
    // too.
    return fail("invalid value: {}, beyond a measured quantity's range", json.dump());
  }
  return {};
}

Status decode(const Json& json, Decay& out) {
  static constexpr std::string_view kNames[] = {"sigma_after", "prompt_ratio", "after_db"};
  if (!json.is_object()) return fail("invalid type: {}, expected a decay object", json.type_name());
  // All three fields are required and the array form is off, so a decay has to name its members.
  Result<std::vector<const Json*>> f = record_fields(json, kNames, 3, false);
  if (!f) return std::move(f).take_error();
  if (Status s = decode(*(*f)[0], out.sigma_after); !s) return s;
  if (Status s = decode(*(*f)[1], out.prompt_ratio); !s) return s;
  if (Status s = decode(*(*f)[2], out.after_db); !s) return s;
  // Rates and ratios are blended in their logarithms: they must be positive.
  if (!(out.sigma_after > 0.0) || !(out.prompt_ratio > 0.0)) {
    return fail("invalid decay: sigma_after and prompt_ratio must be above 0");
  }
  return {};
}

}  // namespace measured

namespace {

using measured::decode;
using measured::upper_bound_count;

// A voicing text may name a key twice among its "notes" (the later one stands); everywhere
// else a repeated key, like a byte-order mark or trailing text, makes the text invalid.
Result<Json> parse_voicing_json(std::string_view text) {
  // Checked by hand because Json::parse would skip a byte-order mark without complaint.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return fail("a byte-order mark is not allowed at line 1 column 1");
  }
  // One entry for each object being read, innermost last, so a key is compared only with keys of
  // the same object.
  struct Open {
    std::set<std::string> keys;
    bool repeats_allowed;
  };
  // A NUL byte or nesting past the cap: the strict reader refuses those and words it.
  if (text.find('\0') != std::string_view::npos) return measured::parse_json(text);
  std::vector<Open> open;
  std::string top_key;
  std::string repeated;
  bool too_deep = false;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::array_start:
        if (depth >= kMaxJsonDepth) too_deep = true;
        // Returning false makes the parser drop the value. The partial result does not matter,
        // since a text found too deep is read again by the strict reader.
        return !too_deep;
      case Json::parse_event_t::object_start:
        if (depth >= kMaxJsonDepth) too_deep = true;
        if (too_deep) return false;
        // The outer object opens at depth 0 and its members' values at depth 1, with top_key
        // naming the member. A second "60" directly inside "notes" is therefore allowed, while a
        // second "freq" inside one note, which opens at depth 2, is not.
        open.push_back(Open{{}, depth == 1 && top_key == "notes"});
        break;
      case Json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key: {
        const std::string& key = parsed.get_ref<const std::string&>();
        // Parser events come in text order, so this is set before the value that belongs to the
        // key opens.
        if (depth == 1) top_key = key;
        // insert reports false for a key already in the set. The check on `repeated` keeps the
        // first one found, which is the one the error names.
        if (!open.empty() && !open.back().keys.insert(key).second &&
            !open.back().repeats_allowed && repeated.empty()) {
          repeated = key;
        }
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    // The last two arguments ask for exceptions on malformed text and for comments to be treated
    // as errors.
    Json value = Json::parse(text.begin(), text.end(), callback, true, false);
    if (too_deep) return measured::parse_json(text);
    if (!repeated.empty()) return fail("duplicate field `{}`", repeated);
    return value;
  } catch (const Json::exception& e) {
    // A text that does not parse here does not parse strictly either; that reader words it.
    Result<Json> strict = measured::parse_json(text);
    // The parser's own wording is used only if the strict reader accepts the text after all.
    return fail(strict ? std::string(e.what()) : strict.error());
  }
}

Status decode_note(const Json& json, NoteData& out) {
  static constexpr std::string_view kNames[] = {"freq", "amp_db", "decay"};
  if (!json.is_object()) return fail("invalid type: {}, expected a note object", json.type_name());
  // As with a decay, the three fields are required and must be named. A failure part way leaves
  // `out` partly filled; read_voicing_text then drops the whole table.
  Result<std::vector<const Json*>> f = measured::record_fields(json, kNames, 3, false);
  if (!f) return std::move(f).take_error();
  if (Status s = decode(*(*f)[0], out.freq); !s) return s;
  if (Status s = decode(*(*f)[1], out.amp_db); !s) return s;
  return decode(*(*f)[2], out.decay);
}

struct VoicingText {
  std::vector<double> velocities;
  // Still text here, because a top table replaces base notes by this key before the keys are read
  // as numbers.
  std::map<std::string, NoteData> notes;  // by key text, in plain string order
};

Result<VoicingText> read_voicing_text(std::string_view text) {
  static constexpr std::string_view kNames[] = {"velocities", "notes"};
  Result<Json> json = parse_voicing_json(text);
  if (!json) return std::move(json).take_error();
  if (!json->is_object()) {
    return fail("invalid type: {}, expected a voicing object", json->type_name());
  }
  Result<std::vector<const Json*>> f = measured::record_fields(*json, kNames, 2, false);
  if (!f) return std::move(f).take_error();
  VoicingText out;
  if (Status s = decode(*(*f)[0], out.velocities); !s) return std::move(s).take_error();
  const Json& notes = *(*f)[1];
  if (!notes.is_object()) {
    return fail("invalid type: {}, expected a map of notes", notes.type_name());
  }
  // A single malformed note refuses the whole text, even if its key is one that parse_with would
  // later leave out.
  for (const auto& [key, value] : notes.items()) {
    NoteData note;
    if (Status s = decode_note(value, note); !s) return std::move(s).take_error();
    out.notes[key] = std::move(note);
  }
  return out;
}

std::optional<Decay> blend_decays(const std::optional<Decay>& lo, const std::optional<Decay>& hi,
                                  double t) {
  // Rates and ratios blend in the logarithm, the level linearly in dB: halfway between rates of 1
  // and 4 is 2. If one side is missing, the other is returned unchanged whatever t is.
  if (lo && hi) {
    return Decay{measured::geometric(lo->sigma_after, hi->sigma_after, t),
                 measured::geometric(lo->prompt_ratio, hi->prompt_ratio, t),
                 lo->after_db + t * (hi->after_db - lo->after_db)};
  }
  return lo ? lo : hi;
}

const Voicing* present(const std::optional<Voicing>& table) {
  return table ? &*table : nullptr;
}

std::optional<Voicing> load_voicing(BuiltinTable top, const char* top_variable) {
  std::optional<std::string> base = measured::table_text("MELVARK_VOICING", BuiltinTable::VoicingBase);
  if (!base) return std::nullopt;
  std::optional<std::string> top_text;
  // A null variable means the base stands alone. When a top is asked for but has no text, there is
  // no voicing at all, not the base in its place.
  if (top_variable != nullptr) {
    top_text = measured::table_text(top_variable, top);
    if (!top_text) return std::nullopt;
  }
  // parse_with receives views of `base` and `top_text`, so both strings have to live until it
  // returns; the Voicing it makes holds its own data.
  Result<Voicing> table = Voicing::parse_with(
      *base, top_text ? std::optional<std::string_view>(*top_text) : std::nullopt);
  if (!table) return std::nullopt;
  return std::move(*table);
}

std::optional<Voicing> derive(const Voicing* source, Voicing (*make)(const Voicing&)) {
  // A missing source gives a missing derived table, so the accessors can be chained without
  // checks.
  if (source == nullptr) return std::nullopt;
  return make(*source);
}

}  // namespace

Result<Voicing> Voicing::parse_with(std::string_view base, std::optional<std::string_view> top) {
  Result<VoicingText> base_text = read_voicing_text(base);
  if (!base_text) return std::move(base_text).take_error();
  if (top) {
    Result<VoicingText> top_text = read_voicing_text(*top);
    if (!top_text) return std::move(top_text).take_error();
    // The merged notes share a single velocity list, so both tables must have the same layers in
    // the same order. Otherwise a layer of a top note would be read at the wrong velocity.
    if (top_text->velocities != base_text->velocities) {
      return fail("the two voicing tables have different velocity layers");
    }
    // A top note replaces the base note of the same key text as a whole, and keys found only in
    // the top are added.
    for (auto& [key, note] : top_text->notes) base_text->notes[key] = std::move(note);
  }
  Voicing out;
  out.velocities = std::move(base_text->velocities);
  for (auto& [key, note] : base_text->notes) {
    Result<std::uint8_t> number = measured::key_number(key);
    // Keys that are not whole numbers from 0 to 255 are skipped without an error.
    if (number) out.notes.emplace_back(*number, std::move(note));
  }
  // Text order puts "100" before "21", while the search in `partial` needs ascending numbers. The
  // stable sort keeps text order for keys that spell the same number, such as "060" and "60".
  std::stable_sort(out.notes.begin(), out.notes.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (out.notes.empty() || out.velocities.empty()) return fail("empty voicing table");
  return out;
}

Voicing Voicing::cleaned(const Voicing& source) {
  Voicing out = source;
  for (auto& [key, note] : out.notes) {
    for (std::size_t layer = 0; layer < note.amp_db.size(); ++layer) {
      auto& levels = note.amp_db[layer];
      for (std::size_t i = 0; i < levels.size(); ++i) {
        // Levels below -300 dB count as not measured. Once removed, `amp` estimates from the
        // neighbouring velocity layer instead of interpolating towards a huge negative number.
        if (levels[i] && *levels[i] < -300.0) {
          levels[i].reset();
          // The decay goes with its level, so decay_layer passes over the partial and uses its
          // neighbours. The decay lists may be shorter than the level lists, hence the check.
          if (layer < note.decay.size() && i < note.decay[layer].size()) {
            note.decay[layer][i].reset();
          }
        }
      }
    }
  }
  return out;
}

Voicing Voicing::evened(const Voicing& source) {
  // Averages are read from `source` and written to `out`, so a note already smoothed does not feed
  // into the next one.
  Voicing out = source;
  const auto& notes = source.notes;
  // The decay at (layer, partial) of a note when both rates can be taken in logarithms.
  auto usable = [](const NoteData& note, std::size_t layer, std::size_t i) -> const Decay* {
    // A neighbour may have fewer layers or partials than the note being smoothed; it then simply
    // does not take part.
    if (layer >= note.decay.size() || i >= note.decay[layer].size()) return nullptr;
    const std::optional<Decay>& d = note.decay[layer][i];
    if (!d || !(d->sigma_after > 0) || !(d->prompt_ratio > 0)) return nullptr;
    return &*d;
  };
  for (std::size_t k = 0; k < notes.size(); ++k) {
    // Only keys above 80 are changed, but the note just below them still counts as a neighbour of
    // the first.
    if (notes[k].first <= 80) continue;
    const NoteData& own = notes[k].second;
    // Neighbours are the adjacent notes in the table, which may lie several semitones away.
    const NoteData* prev = k > 0 ? &notes[k - 1].second : nullptr;
    const NoteData* next = k + 1 < notes.size() ? &notes[k + 1].second : nullptr;
    for (std::size_t layer = 0; layer < own.decay.size(); ++layer) {
      for (std::size_t i = 0; i < own.decay[layer].size(); ++i) {
        const Decay* d = usable(own, layer, i);
        if (d == nullptr) continue;
        // The note itself counts 0.5 and each usable neighbour 0.25. Dividing by the sum later
        // makes up for a missing neighbour: at the last key the weight is 0.75.
        double weight = 0.5;
        double log_rate = 0.5 * pmath::log(d->sigma_after);
        // The prompt rate itself, the product of both values, is averaged rather than the ratio.
        // With own rate 1 and ratio 4, and two neighbours of rate 4 and ratio 1, the rate becomes
        // 2, the prompt rate stays 4 and the ratio becomes 2.
        double log_prompt = 0.5 * pmath::log(d->sigma_after * d->prompt_ratio);
        double after = 0.5 * d->after_db;
        for (const NoteData* side : {prev, next}) {
          const Decay* n = side != nullptr ? usable(*side, layer, i) : nullptr;
          if (n == nullptr) continue;
          weight += 0.25;
          log_rate += 0.25 * pmath::log(n->sigma_after);
          log_prompt += 0.25 * pmath::log(n->sigma_after * n->prompt_ratio);
          after += 0.25 * n->after_db;
        }
        const double mean_rate = log_rate / weight;
        const double mean_prompt = log_prompt / weight;
        // The difference of the logarithms turns the prompt rate back into a ratio. The limits
        // keep the prompt part from decaying slower than the later one and after_db from rising
        // above 0.
        out.notes[k].second.decay[layer][i] =
            Decay{pmath::exp(mean_rate), std::max(pmath::exp(mean_prompt - mean_rate), 1.0),
                  std::min(after / weight, 0.0)};
      }
    }
  }
  return out;
}

std::optional<double> Voicing::amp(const LayerLevels& layers, std::span<const double> velocities,
                                   double velocity, std::uint32_t n) {
  auto at = [&](std::size_t layer) -> std::optional<double> {
    // Partials count from 1. The test for 0 comes first because n - 1 would wrap round to a huge
    // index.
    if (n == 0 || layer >= layers.size() || n > layers[layer].size()) return std::nullopt;
    return layers[layer][n - 1];
  };
  const std::size_t count = velocities.size();
  const std::size_t p = upper_bound_count(velocities, velocity);
  // Velocities outside the measured layers take the end layer as it stands, with no extrapolation;
  // the result is empty if that layer lacks the partial.
  if (count == 0 || p == 0) return at(0);
  if (p == count) return at(count - 1);
  const double t = (velocity - velocities[p - 1]) / (velocities[p] - velocities[p - 1]);
  const std::optional<double> a = at(p - 1);
  const std::optional<double> b = at(p);
  if (a && b) return *a + t * (*b - *a);
  // With only one layer measured, the level drops by up to 30 dB on the way to the other: from -20
  // dB at the lower layer, halfway gives -35. At the measured layer itself nothing is taken off.
  if (a) return *a - 30.0 * t;
  if (b) return *b - 30.0 * (1.0 - t);
  return std::nullopt;
}

std::optional<Decay> Voicing::decay_layer(const NoteData& note, std::size_t layer, double freq_hz) {
  if (layer >= note.decay.size()) return std::nullopt;
  const auto& decays = note.decay[layer];
  // The two lists may differ in length, and a decay without a frequency cannot be placed.
  const std::size_t m = std::min(decays.size(), note.freq.size());
  std::vector<std::size_t> present;
  present.reserve(m);
  // Gathers the partials that have a decay, so the search below lands on measured neighbours even
  // when those between them are empty.
  for (std::size_t i = 0; i < m; ++i) {
    if (decays[i]) present.push_back(i);
  }
  if (present.empty()) return std::nullopt;
  // Needs the frequencies of these partials to ascend. Below the first or above the last, the
  // nearest measured decay is used.
  const std::size_t p = upper_bound_count(present.size(), freq_hz,
                                          [&](std::size_t j) { return note.freq[present[j]]; });
  if (p == 0) return decays[present.front()];
  if (p == present.size()) return decays[present.back()];
  const std::size_t lo = present[p - 1];
  const std::size_t hi = present[p];
  const double log_lo = pmath::log(note.freq[lo]);
  // The position is taken in log frequency: 200 Hz between 100 and 400 gives 0.5. The floor
  // prevents a division by 0 when two partials share a frequency.
  const double t =
      (pmath::log(freq_hz) - log_lo) / std::max(pmath::log(note.freq[hi]) - log_lo, 1e-9);
  return blend_decays(decays[lo], decays[hi], t);
}

std::optional<Decay> Voicing::decay_at(const NoteData& note, std::span<const double> velocities,
                                       double velocity, double freq_hz) {
  const std::size_t count = velocities.size();
  const std::size_t p = upper_bound_count(velocities, velocity);
  if (count == 0 || p == 0) return decay_layer(note, 0, freq_hz);
  if (p == count) return decay_layer(note, count - 1, freq_hz);
  // Each layer is first read at the frequency and the two results are then blended over velocity,
  // because the layers may have decays for different partials.
  const std::optional<Decay> lower = decay_layer(note, p - 1, freq_hz);
  const std::optional<Decay> upper = decay_layer(note, p, freq_hz);
  if (!lower || !upper) return lower ? lower : upper;
  const double t = (velocity - velocities[p - 1]) / (velocities[p] - velocities[p - 1]);
  return blend_decays(lower, upper, t);
}

std::optional<Measured> Voicing::partial(std::uint8_t key, double velocity, std::uint32_t n,
                                         double freq_hz) const {
  if (notes.empty()) return std::nullopt;
  const std::size_t count = notes.size();
  const std::size_t p = upper_bound_count(
      count, static_cast<double>(key), [&](std::size_t i) { return static_cast<double>(notes[i].first); });
  std::size_t lo = 0, hi = 0;
  double w = 0;
  // Outside the measured keys both sides are the same note and w stays 0, so the blends below
  // return that note's values.
  if (p == 0) {
    lo = hi = 0;
  } else if (p == count) {
    lo = hi = count - 1;
  } else {
    lo = p - 1;
    hi = p;
    // Key 62 between measured keys 60 and 64 gives w = 0.5.
    w = (static_cast<double>(key) - notes[lo].first) /
        (static_cast<double>(notes[hi].first) - notes[lo].first);
  }
  const NoteData& a = notes[lo].second;
  const NoteData& b = notes[hi].second;

  // The level is looked up by partial number, the decay further down by frequency, so freq_hz does
  // not affect the level.
  const std::optional<double> level_lo = amp(a.amp_db, velocities, velocity, n);
  const std::optional<double> level_hi = amp(b.amp_db, velocities, velocity, n);
  double level;
  if (level_lo && level_hi) {
    level = *level_lo + w * (*level_hi - *level_lo);
  } else if (level_lo || level_hi) {
    // If only one of the notes has this partial, its level is used in full, without the falloff
    // that `amp` applies between velocity layers.
    level = level_lo ? *level_lo : *level_hi;
  } else {
    return std::nullopt;
  }

  const std::optional<Decay> decay =
      blend_decays(decay_at(a, velocities, velocity, freq_hz),
                   decay_at(b, velocities, velocity, freq_hz), w);
  // Without a decay at either note the level alone is not enough and the partial counts as not
  // measured.
  if (!decay) return std::nullopt;
  return Measured{level, decay->sigma_after, decay->prompt_ratio, decay->after_db};
}

const Voicing* Voicing::c5() {
  // The null variable makes load_voicing use the base alone; the table argument is then not read.
  static const std::optional<Voicing> table = load_voicing(BuiltinTable::VoicingBase, nullptr);
  return present(table);
}

const Voicing* Voicing::c5_top() {
  static const std::optional<Voicing> table =
      load_voicing(BuiltinTable::VoicingTop, "MELVARK_VOICING_TOP");
  return present(table);
}

const Voicing* Voicing::c5_top_b() {
  static const std::optional<Voicing> table =
      load_voicing(BuiltinTable::VoicingTopB, "MELVARK_VOICING_TOP_B");
  return present(table);
}

const Voicing* Voicing::every_key() {
  // This table stands by itself: unlike the top voicings it is not laid over the base. A text that
  // fails to parse gives a null pointer, just as a missing one does.
  static const std::optional<Voicing> table = [] {
    std::optional<std::string> text =
        measured::table_text("MELVARK_VOICING_EVERY", BuiltinTable::VoicingEvery);
    if (!text) return std::optional<Voicing>();
    Result<Voicing> parsed = parse_with(*text, std::nullopt);
    return parsed ? std::optional<Voicing>(std::move(*parsed)) : std::nullopt;
  }();
  return present(table);
}

const Voicing* Voicing::c5_clean() {
  // Calling c5() here loads the source first if needed. The derived table is a separate copy, so
  // the source stays as it was.
  static const std::optional<Voicing> table = derive(c5(), &cleaned);
  return present(table);
}

const Voicing* Voicing::c5_evened() {
  static const std::optional<Voicing> table = derive(c5(), &evened);
  return present(table);
}

const Voicing* Voicing::c5_top_clean() {
  static const std::optional<Voicing> table = derive(c5_top(), &cleaned);
  return present(table);
}

const Voicing* Voicing::c5_top_evened() {
  static const std::optional<Voicing> table = derive(c5_top(), &evened);
  return present(table);
}

const Voicing* Voicing::c5_clean_evened() {
  // Cleaning comes before evening, so decays removed with their very low levels do not enter the
  // neighbours' averages.
  static const std::optional<Voicing> table = derive(c5_clean(), &evened);
  return present(table);
}

const Voicing* Voicing::c5_top_b_evened() {
  static const std::optional<Voicing> table = derive(c5_top_b(), &evened);
  return present(table);
}

const Voicing* Voicing::c5_top_clean_evened() {
  static const std::optional<Voicing> table = derive(c5_top_clean(), &evened);
  return present(table);
}

namespace voicing {

Result<Touch> Touch::parse(std::string_view text) {
  static constexpr std::string_view kNames[] = {"velocities", "top", "db"};
  Result<Json> json = measured::parse_json(text);
  if (!json) return std::move(json).take_error();
  if (!json->is_object()) return fail("invalid type: {}, expected a touch object", json->type_name());
  Result<std::vector<const Json*>> f = measured::record_fields(*json, kNames, 3, false);
  if (!f) return std::move(f).take_error();
  Touch out;
  if (Status s = decode(*(*f)[0], out.velocities); !s) return std::move(s).take_error();
  if (Status s = decode(*(*f)[1], out.top); !s) return std::move(s).take_error();
  if (Status s = decode(*(*f)[2], out.rows); !s) return std::move(s).take_error();
  // Only the number of rows is checked. Rows may have fewer layers or offsets than expected,
  // because `db` tests those bounds as it reads.
  if (out.rows.size() != 88 || out.velocities.empty()) {
    return fail("touch table: 88 keys and at least one velocity expected");
  }
  return out;
}

const Touch* Touch::table() {
  static const std::optional<Touch> table =
      measured::load_table<Touch>("MELVARK_TOUCH", BuiltinTable::Touch, &Touch::parse);
  return table ? &*table : nullptr;
}

double Touch::db(std::uint8_t key, double strength, std::uint32_t n) const {
  // Row 0 belongs to MIDI key 21, so lower keys must leave before the unsigned subtraction wraps.
  // At or above `top` there is no correction.
  if (key <= 20 || n == 0 || strength >= top) return 0.0;
  const std::size_t row_index = key - 21u;
  if (row_index >= rows.size()) return 0.0;
  const auto& row = rows[row_index];
  auto value = [&](std::size_t layer) -> double {
    if (layer >= row.size()) return 0.0;
    const auto& offsets = row[layer];
    if (offsets.empty()) return 0.0;
    // Partials beyond the end of the list take its last offset, while an empty list or a missing
    // layer counts as 0 dB.
    return n <= offsets.size() ? offsets[n - 1] : offsets.back();
  };
  const std::size_t count = velocities.size();
  const std::size_t p = upper_bound_count(velocities, strength);
  // A strength below the first layer takes that layer's offset unchanged.
  if (count == 0 || p == 0) return value(0);
  if (p < count) {
    const double t = (strength - velocities[p - 1]) / (velocities[p] - velocities[p - 1]);
    return value(p - 1) + t * (value(p) - value(p - 1));
  }
  // From the last layer the offset fades linearly to 0 at `top`: with a last velocity of 100 and
  // top 120, strength 110 keeps half. The divisor is above 0, since the strength has reached the
  // last velocity and is still below `top`.
  return (1.0 - (strength - velocities[count - 1]) / (top - velocities[count - 1])) *
         value(count - 1);
}

}  // namespace voicing
}  // namespace melvark
