// The built-in measured tables against their neighbouring keys. A real grand's keys change from
// one to the next gradually, and the recordings show it, so a measured key far from the median of
// the measured keys around it is a failed fit, heard as one key that rings on, bursts out or drops
// away. The quantities and limits are those the measuring tool flags with
// (tools/measure/checks.py):
//   level     the energy of partials 1-8 at the strike, dB; a step either way;
//   decay     the time in which partials 1-8 together fall 20 dB; a key that rings on (a fit
//             that misses the prompt stage does), while fast keys are in the recordings;
//   residual  the attack residual's mean band peak, dB; a burst (partial energy a fit misses is
//             left in the residual), while a quieter strike noise is no failed fit.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "melvark-core/data/builtin_tables.h"
#include "melvark-core/model/residual.h"
#include "melvark-core/model/voicing.h"

namespace melvark {
namespace {

constexpr std::size_t kNeighbours = 2;  // measured keys on each side
constexpr std::size_t kPartials = 8;
constexpr double kLevelStepDb = 15.0;
constexpr double kDecayStep = 4.0;  // a factor
constexpr double kResidualStepDb = 15.0;

enum class Side { Both, Above };

// Per key, one value per strength (absent where the table has none).
using Rows = std::map<int, std::vector<std::optional<double>>>;

// Each key and strength whose value lies more than `limit` from the median of its neighbours'
// (as a factor when `factor`; only above it with Side::Above): "key K strength S: V against M".
std::vector<std::string> steps(const Rows& rows, double limit, bool factor, Side side) {
  std::vector<int> keys;
  for (const auto& [key, row] : rows) keys.push_back(key);
  std::vector<std::string> out;
  for (std::size_t j = 0; j < keys.size(); ++j) {
    const auto& row = rows.at(keys[j]);
    for (std::size_t s = 0; s < row.size(); ++s) {
      if (!row[s]) continue;
      std::vector<double> around;
      const std::size_t lo = j >= kNeighbours ? j - kNeighbours : 0;
      const std::size_t hi = std::min(keys.size() - 1, j + kNeighbours);
      for (std::size_t m = lo; m <= hi; ++m) {
        const auto& other = rows.at(keys[m]);
        if (m != j && s < other.size() && other[s]) around.push_back(*other[s]);
      }
      if (around.size() < 2) continue;
      std::sort(around.begin(), around.end());
      const std::size_t h = around.size() / 2;
      const double median =
          around.size() % 2 ? around[h] : 0.5 * (around[h - 1] + around[h]);
      const double v = *row[s];
      const double d = factor ? std::log2(v / median) : v - median;
      const double step = factor ? std::log2(limit) : limit;
      const bool far = d > step || (side == Side::Both && -d > step);
      if (far) {
        out.push_back("key " + std::to_string(keys[j]) + " strength " + std::to_string(s) +
                      ": " + std::to_string(v) + " against " + std::to_string(median));
      }
    }
  }
  return out;
}

// The level in dB of one partial's two-stage decay t seconds after the strike, both stages
// summed in power, from its strike level.
double two_stage_db(double amp_db, const Decay& d, double t) {
  const double prompt = std::exp(-2.0 * d.sigma_after * d.prompt_ratio * t);
  const double slow = std::pow(10.0, d.after_db / 10.0) * std::exp(-2.0 * d.sigma_after * t);
  return amp_db + 10.0 * std::log10((prompt + slow) / (1.0 + std::pow(10.0, d.after_db / 10.0)));
}

// Energy of partials 1-8 of one layer at the strike, dB.
std::optional<double> level_db(const NoteData& note, std::size_t layer) {
  double e = 0;
  for (std::size_t n = 0; n < std::min(kPartials, note.amp_db[layer].size()); ++n) {
    if (note.amp_db[layer][n]) e += std::pow(10.0, *note.amp_db[layer][n] / 10.0);
  }
  return e > 0 ? std::optional(10.0 * std::log10(e)) : std::nullopt;
}

// Seconds in which partials 1-8 of one layer together fall 20 dB; 30 when they do not within
// 30 s.
std::optional<double> fall_20db_s(const NoteData& note, std::size_t layer) {
  const auto energy = [&](double t) {
    double e = 0;
    for (std::size_t n = 0; n < std::min(kPartials, note.amp_db[layer].size()); ++n) {
      const auto& a = note.amp_db[layer][n];
      const auto& d = n < note.decay[layer].size() ? note.decay[layer][n] : std::nullopt;
      if (a && d) e += std::pow(10.0, two_stage_db(*a, *d, t) / 10.0);
    }
    return e;
  };
  const double start = energy(0.0);
  if (start <= 0) return std::nullopt;
  for (double t = 0.0; t <= 30.0; t += 0.001) {
    if (energy(t) <= start * 0.01) return t;
  }
  return 30.0;
}

template <typename T>
T parsed(BuiltinTable table) {
  const std::optional<std::string_view> text = builtin_table_text(table);
  EXPECT_TRUE(text.has_value());
  Result<T> t = T::parse(text ? *text : std::string_view());
  EXPECT_TRUE(t.ok());
  return t.ok() ? *t : T{};
}

void expect_no_steps(const Rows& rows, double limit, bool factor, Side side, const char* what) {
  ASSERT_GE(rows.size(), 20u) << what;
  for (const std::string& step : steps(rows, limit, factor, side)) {
    ADD_FAILURE() << what << ": " << step;
  }
}

Rows voicing_rows(std::optional<double> (*quantity)(const NoteData&, std::size_t)) {
  Result<Voicing> voicing =
      Voicing::parse_with(*builtin_table_text(BuiltinTable::VoicingBase), std::nullopt);
  EXPECT_TRUE(voicing.ok());
  Rows rows;
  if (!voicing.ok()) return rows;
  for (const auto& [key, note] : voicing->notes) {
    for (std::size_t layer = 0; layer < note.amp_db.size(); ++layer) {
      rows[key].push_back(quantity(note, layer));
    }
  }
  return rows;
}

TEST(TableNeighbours, NoKeysLevelStandsOutFromItsNeighbours) {
  expect_no_steps(voicing_rows(level_db), kLevelStepDb, false, Side::Both,
                  "partials 1-8 at the strike, dB");
}

TEST(TableNeighbours, NoKeyRingsOnLongerThanItsNeighbours) {
  expect_no_steps(voicing_rows(fall_20db_s), kDecayStep, true, Side::Above,
                  "partials 1-8 fall 20 dB, s");
}

TEST(TableNeighbours, NoKeysAttackResidualStandsOutFromItsNeighbours) {
  const Residual residual = parsed<Residual>(BuiltinTable::Residual);
  Rows rows;
  for (const auto& [key, layers] : residual.notes) {
    for (const auto& bands : layers) {
      double power = 0;
      int count = 0;
      for (const auto& band : bands) {
        if (!band) continue;
        power += std::pow(10.0, (*band)[0] / 10.0);
        ++count;
      }
      rows[key].push_back(count > 0 ? std::optional(10.0 * std::log10(power / count))
                                    : std::nullopt);
    }
  }
  expect_no_steps(rows, kResidualStepDb, false, Side::Above,
                  "attack residual's mean band peak, dB");
}

// A key out of line is found, a gradual change along the keyboard is not; a key that falls fast
// among ringing ones is no step above.
TEST(TableNeighbours, StepsFindOneKeyOutOfLineButNotAGradualChange) {
  Rows gradual, one_off;
  for (int key = 21; key <= 60; key += 3) {
    gradual[key] = {-40.0 + key * 0.5};
    one_off[key] = {key == 42 ? 0.0 : -20.0};
  }
  EXPECT_TRUE(steps(gradual, kLevelStepDb, false, Side::Both).empty());
  const std::vector<std::string> found = steps(one_off, kLevelStepDb, false, Side::Both);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].rfind("key 42 strength 0", 0), 0u) << found[0];
  Rows fast;
  for (int key = 21; key <= 60; key += 3) fast[key] = {key == 42 ? 0.1 : 2.0};
  EXPECT_TRUE(steps(fast, kDecayStep, true, Side::Above).empty());
  EXPECT_EQ(steps(fast, kDecayStep, true, Side::Both).size(), 1u);

  // One partial: the prompt stage alone falls 20 dB in ln(10) / rate; a slow stage that takes
  // over at -10 dB holds the note up for much longer.
  NoteData note;
  note.amp_db = {{-10.0}};
  note.decay = {{Decay{1.0, 10.0, -60.0}}};
  EXPECT_NEAR(*fall_20db_s(note, 0), std::log(10.0) / 10.0, 0.002);
  note.decay = {{Decay{0.1, 10.0, -10.0}}};
  EXPECT_GT(*fall_20db_s(note, 0), 10.0);
  EXPECT_NEAR(*level_db(note, 0), -10.0, 1e-9);
}

}  // namespace
}  // namespace melvark
