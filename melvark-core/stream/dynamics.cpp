/*
 * Works out how loud the piano is at each velocity and keeps the answer, since rendering it is
 * slow. A request becomes a text key, looked up in a mutex-guarded map and then in a cache file;
 * only when both miss are the test keys rendered, each on its own thread, and the new table goes
 * into both. A second map and file, handled the same way, keep level laws that the caller
 * computes. The mutexes are held only around map access, so two threads that miss the same key
 * together both do the work, and the later result replaces the earlier in the map.
 */
#include "melvark-core/stream/dynamics.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "melvark-core/base/fatal.h"
#include "melvark-core/signal/loudness.h"
#include "melvark-core/formats/midi.h"
#include "melvark-core/base/numtext.h"
#include "melvark-core/base/params.h"
#include "melvark-core/platform/cachedir.h"
#include "melvark-core/platform/self.h"
#include "melvark-core/stream/engine.h"
#include "melvark-core/stream/offline.h"
#include "melvark-core/stream/synth.h"
#include "melvark-core/base/portable_math.h"
#include "melvark-core/model/voicing.h"

namespace melvark::dynamics {
namespace {

// Tables are copied to and from the files as raw bytes with no swapping, so another byte order
// would break the format.
static_assert(std::endian::native == std::endian::little,
              "cache files hold little-endian doubles");

// Parameters that change neither the piano's dynamics nor what the measurement hears.
constexpr std::array<ParamId, 20> kResetParams = {
    kDynamics, kReverbAmount, kReverbDecay, kReverbSize, kReverbPredelay, kReverbCharacter,
    kReverbBrightness, kGain, kPianoLevel, kStyleLevel, kSpaceLevel, kEq63, kEq125, kEq250, kEq500,
    kEq1k, kEq2k, kEq4k, kEq8k, kPresence};

// Goes into the hashed file name, so a change here means that files kept under the old text are no
// longer found.
constexpr std::string_view kVersion = "1.0.0";

struct Memory {
  std::mutex mutex;
  // The values are shared and const, so a table that a caller still holds outlives the clearing of
  // the map.
  std::map<std::string, std::shared_ptr<const Levels>, std::less<>> map;
};

// The local static is built on first use, which C++ guarantees to be thread-safe.
Memory& memory() {
  static Memory m;
  return m;
}

struct LawMemory {
  std::mutex mutex;
  // The transparent std::less<> lets `kept_law` search with a string_view without building a
  // string.
  std::map<std::string, std::shared_ptr<const LawRows>, std::less<>> map;
};

LawMemory& law_memory() {
  static LawMemory m;
  return m;
}

// The size and last-write time (100 ns intervals since 1601-01-01 UTC) of the file holding our
// code: the program, or the plug-in's shared object inside a host.
struct ProgramFile {
  uint64_t size;
  uint64_t time;
};

// None on any error; the callers then do without a cache file.
std::optional<ProgramFile> program_file() {
  const std::optional<std::filesystem::path> exe = platform::own_file();
  if (!exe) return std::nullopt;
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(*exe, ec);
  if (ec) return std::nullopt;
  const std::filesystem::file_time_type written = std::filesystem::last_write_time(*exe, ec);
  if (ec) return std::nullopt;
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;
  // 134774 days of 86400 s lie between 1601-01-01 and 1970-01-01.
  constexpr int64_t kUnixFrom1601S = 11644473600;
  const int64_t ticks =
      std::chrono::floor<Ticks>(std::chrono::file_clock::to_sys(written).time_since_epoch())
          .count() +
      kUnixFrom1601S * 10'000'000;
  // A time before 1601 would wrap to a huge number when made unsigned.
  if (ticks < 0) return std::nullopt;
  return ProgramFile{static_cast<uint64_t>(size), static_cast<uint64_t>(ticks)};
}

// b must be 1 to 63, because a shift by 64 is undefined.
constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// The running state of the hash: `word` takes in eight bytes of data at a time, and `siphash13`
// adds the padding and the finish.
struct Sip {
  uint64_t v0 = 0x736f6d6570736575ULL;  // keys 0
  uint64_t v1 = 0x646f72616e646f6dULL;
  uint64_t v2 = 0x6c7967656e657261ULL;
  uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  // One round per word is the 1 in SipHash-1-3. The word enters v3 before the round and v0 after
  // it; another order gives another hash.
  void word(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

void append(std::vector<std::byte>& out, std::string_view text) {
  const auto* p = reinterpret_cast<const std::byte*>(text.data());
  out.insert(out.end(), p, p + text.size());
}

// Shifting puts the lowest byte first whatever the machine: 0x0102 goes out as 02, 01 and six
// zeros.
void append_u64(std::vector<std::byte>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::byte>(v >> (8 * i)));
}

// The nine strikes of one key at their start and release times, on channel 0.
std::vector<OfflineEvent> strikes(uint8_t key) {
  std::vector<OfflineEvent> events;
  for (std::size_t i = 0; i < kAnchors.size(); ++i) {
    // The last strike starts at 6.4 s and is let go at 6.85 s. A release comes 0.35 s before the
    // next strike, so the events are already in time order.
    const double start = static_cast<double>(i) * kStrikeS;
    events.push_back({pack(EventKind::NoteOn(key, kAnchors[i])), start, 0});
    events.push_back({pack(EventKind::NoteOff(key)), start + kReleaseS, 0});
  }
  return events;
}

std::array<double, 9> measure_key(const Params& reset_params, double sample_rate,
                                  QualityLevel quality, uint64_t seed, uint8_t key) {
  // Each key has a fresh engine, so nothing that one key leaves ringing is heard in another's
  // windows. `take_room` belongs to the set-up phase and must come before the render.
  SynthEngine engine(reset_params, sample_rate, quality, seed);
  engine.take_room();  // dropped: the measurement is dry
  const std::vector<OfflineEvent> events = strikes(key);
  const Stereo64 sound = render_offline_timed(engine, events, sample_rate, kTailS, nullptr);
  const std::vector<double> power = loudness::k_weighted_power(sound.left, sound.right, sample_rate);
  return strike_levels(power, sample_rate);
}

}  // namespace

// Sets that differ only in these parameters get the same key and share one measurement: turning up
// the reverb does not cause a new one.
Params reset(const Params& params) {
  Params p = params;
  for (ParamId id : kResetParams) {
    if (!p.set(id, kParamTable[id.row].default_value)) fatal("dynamics: a default out of range");
  }
  return p;
}

// The text serves as the map's key and as the first bytes of the file, so a setting that changes
// the levels but is not named here would be given another setting's table.
std::string key_text(const Params& reset_params, double sample_rate, QualityLevel quality,
                     uint64_t seed) {
  return fmt::format("{}|{}|{}|{}", reset_params.debug_text(), plain_number(sample_rate),
                     quality_text(quality), seed);
}

uint64_t siphash13(std::span<const std::byte> data) {
  Sip s;
  // Rounded down to whole words: 20 bytes give 16, and the other 4 go into the last word.
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    uint64_t m = 0;
    for (std::size_t b = 0; b < 8; ++b) m |= static_cast<uint64_t>(data[i + b]) << (8 * b);
    s.word(m);
  }
  // The last word holds the length modulo 256 in its top byte and the 0 to 7 left-over bytes
  // below, and is taken in even when none are left over. For 20 bytes, bits 56-63 hold 20 and bits
  // 0-31 hold bytes 16 to 19.
  uint64_t last = static_cast<uint64_t>(data.size() & 0xFF) << 56;
  for (std::size_t b = 0; whole + b < data.size(); ++b) {
    last |= static_cast<uint64_t>(data[whole + b]) << (8 * b);
  }
  s.word(last);
  // The finish that the standard asks for: this flip, then the three rounds of the 3 in the name.
  s.v2 ^= 0xFF;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The size and write time tie the name to one build of the program, so a rebuilt one does not pick
// up old results. The byte 0xFF cannot occur in UTF-8 text and so marks where the key ends.
uint64_t file_hash(std::string_view key, uint64_t program_size, uint64_t program_time) {
  std::vector<std::byte> stream;
  stream.reserve(key.size() + 32);
  append(stream, key);
  stream.push_back(std::byte{0xFF});
  append_u64(stream, program_size);
  append_u64(stream, program_time);
  append(stream, kVersion);
  stream.push_back(std::byte{0xFF});
  return siphash13(stream);
}

namespace {
std::optional<std::filesystem::path> cache_file(std::string_view key, std::string_view extension) {
  const std::optional<ProgramFile> program = program_file();
  if (!program) return std::nullopt;
  const std::optional<std::filesystem::path> folder = cachedir::private_folder("melvark-dynamics");
  if (!folder) return std::nullopt;
  // What is kept was worked out from notes, so from the measured tables too: the program file
  // names the built-in texts, the override texts read are named here (after loading them all,
  // so that a process that has not yet built an engine names the same ones).
  synth::load_measured_tables();
  const std::string overrides = measured::overrides_read();
  // Only the file name takes in the overrides; the key written inside the file, and the one in the
  // map, stay plain.
  const std::string named =
      overrides.empty() ? std::string(key) : fmt::format("{}\n{}", key, overrides);
  // Padding with zeros keeps the name at 16 digits even for a small hash.
  return *folder /
         fmt::format("{:016x}.{}", file_hash(named, program->size, program->time), extension);
}
}  // namespace

std::optional<std::filesystem::path> kept_file(std::string_view key) {
  return cache_file(key, "levels");
}

std::optional<std::filesystem::path> kept_law_file(std::string_view key) {
  return cache_file(key, "law");
}

// `read_file` expects exactly this layout, so the two must change together.
std::vector<std::byte> file_content(std::string_view key, const Levels& table) {
  std::vector<std::byte> out;
  out.reserve(key.size() + 1 + sizeof(Levels));
  append(out, key);
  out.push_back(std::byte{'\n'});
  const auto* p = reinterpret_cast<const std::byte*>(table.data());
  out.insert(out.end(), p, p + sizeof(Levels));
  return out;
}

std::optional<Levels> read_file(const std::filesystem::path& file, std::string_view key) {
  // A key with a line feed could never be found before the first one.
  if (key.find('\n') != std::string_view::npos) return std::nullopt;
  // Sized for the only length a valid file can have: a key of 200 bytes gives 200 + 1 + 1024 =
  // 1225.
  std::vector<std::byte> bytes(key.size() + 1 + sizeof(Levels));
  if (!cachedir::read_exact(file, bytes)) return std::nullopt;
  // The whole key is compared because the name is only a 64-bit hash, which two keys could share.
  if (std::memcmp(bytes.data(), key.data(), key.size()) != 0) return std::nullopt;
  if (bytes[key.size()] != std::byte{'\n'}) return std::nullopt;
  Levels table;
  std::memcpy(table.data(), bytes.data() + key.size() + 1, sizeof(Levels));
  // A damaged or foreign file is measured anew: a measured table is finite, 0 at velocity 127,
  // never falling, and within the span of the measurement's floor.
  for (std::size_t v = 0; v < table.size(); ++v) {
    if (!std::isfinite(table[v]) || table[v] < 2.0 * kNoRoomDb ||
        (v > 0 && !(table[v] >= table[v - 1]))) {
      return std::nullopt;
    }
  }
  // As the entries never fall, an end at 0 also means that none is above 0.
  if (table[127] != 0.0) return std::nullopt;
  return table;
}

std::array<double, 9> strike_levels(std::span<const double> power, double sample_rate) {
  const std::size_t length = power.size();
  // Running sums turn a window's total into one subtraction: sum[x + win] - sum[x] covers samples
  // x to x + win - 1.
  std::vector<double> sum(length + 1, 0.0);
  for (std::size_t i = 0; i < length; ++i) sum[i + 1] = sum[i] + power[i];
  const auto frames = [&](double s) { return static_cast<std::size_t>(s * sample_rate); };
  // At 48000 Hz these are 19200, 480 and 28800 samples, which gives 21 window positions per
  // strike, the last ending 0.2 s before the next strike.
  const std::size_t win = frames(kWindowS), hop = frames(kHopS), span = frames(kSpanS);
  std::array<double, 9> levels{};
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const std::size_t s = static_cast<std::size_t>(static_cast<double>(i) * kStrikeS * sample_rate);
    const std::size_t end = std::min(length, s + span);
    // Sound too short for the strike's first window, or a window of no samples, gets the floor
    // instead of a division by zero.
    if (s + win > end || win == 0) {
      levels[i] = kNoRoomDb;
      continue;
    }
    const double w = static_cast<double>(win);
    // The order of the arguments matters: with 0.0 first, std::max returns 0.0 for a NaN mean.
    double best = std::max(0.0, (sum[s + win] - sum[s]) / w);
    // With a hop of 0 the loop would never move on.
    if (hop > 0) {
      for (std::size_t x = s + hop; x + win <= end; x += hop) {
        const double mean = (sum[x + win] - sum[x]) / w;
        if (mean > best) best = mean;  // a NaN mean changes nothing
      }
    }
    // The limit keeps the logarithm away from 0 and agrees with kNoRoomDb: 10 x -30 = -300 dB.
    levels[i] = 10.0 * pmath::log10(std::max(best, 1e-30));
  }
  return levels;
}

// Needs at least one row, because the average divides by their number.
Levels table(std::span<const std::array<double, 9>> rows) {
  std::array<double, 9> m{};
  for (std::size_t j = 0; j < m.size(); ++j) {
    double total = 0;
    // Taken relative to the same key's hardest strike, so that differences in loudness between
    // keys drop out: -40 dB against -10 dB counts as -30.
    for (const auto& row : rows) total += row[j] - row[8];
    m[j] = total / static_cast<double>(rows.size());
  }
  // Goes from anchor 7 down to 0 and lowers any that is above its upper neighbour: -12, -13, 0
  // becomes -13, -13, 0.
  for (std::size_t j = 8; j-- > 0;) m[j] = std::fmin(m[j], m[j + 1]);
  Levels out{};
  out[0] = m[0];
  for (std::size_t v = 1; v < out.size(); ++v) {
    // Finds the last anchor not above v, stopping at 7 so that k + 1 stays in range. Velocity 30
    // gives k = 2 (anchors 24 and 40) and lies 6/16 of the way between them.
    std::size_t k = 0;
    while (k + 1 < 8 && v >= kAnchors[k + 1]) ++k;
    const double lo = kAnchors[k], hi = kAnchors[k + 1];
    out[v] = m[k] + (m[k + 1] - m[k]) * (static_cast<double>(v) - lo) / (hi - lo);
  }
  return out;
}

Levels measure(const Params& reset_params, double sample_rate, QualityLevel quality,
               uint64_t seed) {
  std::array<std::array<double, 9>, kKeys.size()> rows{};
  {
    // The threads write to separate rows, so they need no lock, but this scope must close and join
    // them before `table` reads the rows.
    std::vector<std::jthread> threads;
    threads.reserve(kKeys.size());
    for (std::size_t k = 0; k < kKeys.size(); ++k) {
      // k is captured by value because the loop changes it while the threads run.
      threads.push_back(start_thread<std::jthread>([&, k] {
        // An exception leaving a thread's function would end the program without saying where it
        // came from.
        try {
          rows[k] = measure_key(reset_params, sample_rate, quality, seed, kKeys[k]);
        } catch (...) {
          fatal("dynamics: a key's measurement");
        }
      }));
    }
  }  // joined here
  return table(rows);
}

std::shared_ptr<const Levels> levels(const Params& params, double sample_rate,
                                     QualityLevel quality, uint64_t seed) {
  const Params reset_params = reset(params);
  const std::string key = key_text(reset_params, sample_rate, quality, seed);
  Memory& mem = memory();
  {
    // Held for the lookup alone, so that a long measurement does not block requests for other
    // keys.
    std::lock_guard lock(mem.mutex);
    if (auto it = mem.map.find(key); it != mem.map.end()) return it->second;
  }

  std::optional<Levels> found;
  if (const auto file = kept_file(key)) found = read_file(*file, key);
  if (!found) {
    // Measures the reset set, not the caller's, because the key names only the former and other
    // callers will share the result.
    found = measure(reset_params, sample_rate, quality, seed);
    // `read_file` refuses such a key, so a file written for it could never be used.
    if (key.find('\n') == std::string::npos) {
      // Best effort: a cache that cannot be written only costs a measurement next time.
      if (const auto file = kept_file(key)) cachedir::write_replace(*file, file_content(key, *found));
    }
  }

  auto shared = std::make_shared<const Levels>(*found);
  std::lock_guard lock(mem.mutex);
  // A full map is emptied as a whole: the 65th set starts it anew, and dropped tables can still be
  // read back from their files.
  if (mem.map.size() >= kMemoryEntries) mem.map.clear();
  mem.map.insert_or_assign(key, shared);
  return shared;
}

std::size_t kept_in_memory() {
  Memory& mem = memory();
  // Reading the size while another thread inserts would be a data race.
  std::lock_guard lock(mem.mutex);
  return mem.map.size();
}

// After the key and the line feed come 88 x 5 x 8 = 3520 bytes.
std::vector<std::byte> law_file_content(std::string_view key, const LawRows& law) {
  std::vector<std::byte> out;
  out.reserve(key.size() + 1 + sizeof(LawRows));
  append(out, key);
  out.push_back(std::byte{'\n'});
  for (const auto& row : law) {
    const auto* p = reinterpret_cast<const std::byte*>(row.data());
    out.insert(out.end(), p, p + sizeof(row));
  }
  return out;
}

// Checks less than `read_file`: the levels may rise and fall freely, as long as they are finite.
std::optional<LawRows> read_law_file(const std::filesystem::path& file, std::string_view key) {
  if (key.find('\n') != std::string_view::npos) return std::nullopt;
  std::vector<std::byte> bytes(key.size() + 1 + sizeof(LawRows));
  if (!cachedir::read_exact(file, bytes)) return std::nullopt;
  if (std::memcmp(bytes.data(), key.data(), key.size()) != 0) return std::nullopt;
  if (bytes[key.size()] != std::byte{'\n'}) return std::nullopt;
  LawRows law;
  const std::byte* at = bytes.data() + key.size() + 1;
  for (auto& row : law) {
    std::memcpy(row.data(), at, sizeof(row));
    at += sizeof(row);
    // A damaged file is computed anew: a level is a finite number of dB.
    for (double level : row) {
      if (!std::isfinite(level)) return std::nullopt;
    }
  }
  return law;
}

std::shared_ptr<const LawRows> kept_law(std::string_view key,
                                        const std::function<LawRows()>& compute) {
  LawMemory& mem = law_memory();
  {
    std::lock_guard lock(mem.mutex);
    if (auto it = mem.map.find(key); it != mem.map.end()) return it->second;
  }

  std::optional<LawRows> found;
  if (const auto file = kept_law_file(key)) found = read_law_file(*file, key);
  if (!found) {
    // Runs without the mutex; if `compute` throws, the exception reaches the caller and nothing is
    // stored.
    found = compute();
    if (key.find('\n') == std::string_view::npos) {
      if (const auto file = kept_law_file(key)) {
        cachedir::write_replace(*file, law_file_content(key, *found));
      }
    }
  }

  auto shared = std::make_shared<const LawRows>(*found);
  std::lock_guard lock(mem.mutex);
  if (mem.map.size() >= kMemoryEntries) mem.map.clear();
  // The map needs its own copy of the key, as the view may not outlive the call.
  mem.map.insert_or_assign(std::string(key), shared);
  return shared;
}

std::size_t laws_in_memory() {
  LawMemory& mem = law_memory();
  std::lock_guard lock(mem.mutex);
  return mem.map.size();
}

}  // namespace melvark::dynamics
