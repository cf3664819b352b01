// The measured tables the program carries: every embedded text reads through its own reader and
// keeps its table's shape rules, its values lie in the ranges the note model relies on (it does
// not check them), and without variables each accessor serves the built-in text.
#include "melvark-core/data/builtin_tables.h"

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "melvark-core/base/params.h"
#include "melvark-core/model/ping.h"
#include "melvark-core/model/regulate.h"
#include "melvark-core/model/residual.h"
#include "melvark-core/model/ring.h"
#include "melvark-core/table_fixtures.h"
#include "melvark-core/model/tonematch.h"
#include "melvark-core/model/voicing.h"

namespace melvark {
namespace {

// The strike velocities that most of the measured tables must carry as their columns. Vectors are
// compared whole, so a column missing, added or out of order fails too.
const std::vector<double> kStrengths = {35, 61, 91, 124};

// Parses one embedded text as a T. A function that returns a value cannot use gtest's ASSERT
// macros, so a missing or unreadable text is recorded as a failure and an empty T handed back; the
// caller then runs on to its own shape checks.
template <typename T>
T read(std::optional<std::string_view> text) {
  EXPECT_TRUE(text.has_value());
  // The check above does not stop the function, and dereferencing an empty optional is undefined.
  if (!text) return T{};
  Result<T> t = T::parse(*text);
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error());
  return t.ok() ? *t : T{};
}

// The counterpart of read() for voicings, which are parsed from two texts: the base text each
// time, and `top` with it, or std::nullopt for the base alone.
Voicing read_voicing(std::optional<std::string_view> top) {
  Result<Voicing> v = Voicing::parse_with(*builtin_table_text(BuiltinTable::VoicingBase), top);
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error());
  return v.ok() ? *v : Voicing{};
}

// The rules each voicing must keep, whichever texts it was read from. The ASSERT inside leaves
// only this helper, so the calling test still goes on to its next table.
void expect_sound_voicing(const Voicing& v, const char* name) {
  SCOPED_TRACE(name);
  EXPECT_EQ(v.velocities, kStrengths);
  // With no notes the loop below would check nothing and pass.
  ASSERT_FALSE(v.notes.empty());
  for (const auto& [key, note] : v.notes) {
    // The cast makes a failure print the key as a number; a std::uint8_t would be streamed as a
    // character.
    EXPECT_EQ(note.amp_db.size(), kStrengths.size()) << int(key);
    EXPECT_EQ(note.decay.size(), kStrengths.size()) << int(key);
    for (double f : note.freq) EXPECT_TRUE(std::isfinite(f) && f > 0) << int(key);
    for (std::size_t layer = 0; layer < note.decay.size(); ++layer) {
      for (std::size_t n = 0; n < note.decay[layer].size(); ++n) {
        const auto& d = note.decay[layer][n];
        const auto& a = note.amp_db[layer][n];
        // A partial has both a level and a decay or neither. This is compared before absent decays
        // are skipped, so a level without its decay is caught.
        EXPECT_EQ(d.has_value(), a.has_value()) << int(key) << " partial " << n + 1;
        if (a) {
          EXPECT_TRUE(std::isfinite(*a) && *a > -300) << int(key);
        }
        if (!d) continue;
        EXPECT_GT(d->sigma_after, 0) << int(key) << " partial " << n + 1;
        EXPECT_GE(d->prompt_ratio, 1) << int(key) << " partial " << n + 1;
        EXPECT_LE(d->after_db, 0) << int(key) << " partial " << n + 1;
        // One check covers three fields: an infinity or NaN in any factor leaves the product
        // infinite or NaN, even when another factor is zero.
        EXPECT_TRUE(std::isfinite(d->sigma_after * d->prompt_ratio * d->after_db));
      }
    }
  }
}

TEST(BuiltinTables, VoicingTextsReadAndHoldSoundDecays) {
  const Voicing base = read_voicing(std::nullopt);
  expect_sound_voicing(base, "base");
  // The recordings hold every third key from A0 to C8.
  ASSERT_EQ(base.notes.size(), 30u);
  // Key numbers run 21, 24, 27 and so on; the last, at i = 29, is 21 + 87 = 108.
  for (std::size_t i = 0; i < base.notes.size(); ++i) EXPECT_EQ(base.notes[i].first, 21 + 3 * i);
  const Voicing top = read_voicing(builtin_table_text(BuiltinTable::VoicingTop));
  const Voicing top_b = read_voicing(builtin_table_text(BuiltinTable::VoicingTopB));
  expect_sound_voicing(top, "top");
  expect_sound_voicing(top_b, "top b");
  EXPECT_EQ(top.notes.size(), base.notes.size());
  // The note counts agree, so only the contents can show that the top text had an effect, and
  // below that the two top texts are not the same one.
  EXPECT_NE(top, base);
  EXPECT_NE(top_b, top);
  // The derived tables need no placeholders to clean and keep the low keys as they are.
  EXPECT_EQ(Voicing::cleaned(base), base);
  EXPECT_EQ(Voicing::evened(base).notes.front(), base.notes.front());
}

TEST(BuiltinTables, TouchRegulationAndToneMatchKeepTheirShapes) {
  const voicing::Touch touch = read<voicing::Touch>(builtin_table_text(BuiltinTable::Touch));
  EXPECT_EQ(touch.rows.size(), 88u);
  EXPECT_FALSE(touch.velocities.empty());
  // The touch table ends where the strengths begin: its own velocities stay below 35, the first
  // entry of kStrengths.
  EXPECT_EQ(touch.top, 35.0);
  for (double v : touch.velocities) EXPECT_TRUE(v >= 1 && v < 35) << v;
  for (const auto& row : touch.rows) {
    EXPECT_EQ(row.size(), touch.velocities.size());
    for (const auto& layer : row) {
      // A NaN fails here as well, since every ordered comparison with it is false; no separate
      // finiteness check is needed.
      for (double db : layer) EXPECT_TRUE(db >= -45 && db <= 3) << db;
    }
  }
  for (BuiltinTable t : {BuiltinTable::Regulation, BuiltinTable::TopLevel}) {
    const Regulation r = read<Regulation>(builtin_table_text(t));
    EXPECT_EQ(r.velocities, kStrengths);
    EXPECT_EQ(r.rows.size(), 88u);
  }
  // The top-level table corrects the treble alone.
  const Regulation top = read<Regulation>(builtin_table_text(BuiltinTable::TopLevel));
  // Velocity 60 is no column of the table but lies between 35 and 61, and the correction must
  // still be exactly zero there.
  for (std::uint8_t key = 21; key <= 78; ++key) EXPECT_EQ(top.db(key, 60), 0.0) << int(key);

  const ToneMatch c5 = read<ToneMatch>(builtin_table_text(BuiltinTable::ToneMatch));
  EXPECT_EQ(c5.keys.size(), 30u);
  // The tone match has a column under the strengths, the softest recorded layer's, and its
  // first line says what that column is; its offsets are the 35 column's.
  ASSERT_EQ(c5.velocities.size(), kStrengths.size() + 1);
  EXPECT_TRUE(c5.velocities[0] >= 1 && c5.velocities[0] < kStrengths[0]) << c5.velocities[0];
  // Past the extra column in front, the rest must be the usual strengths, so the column for 35 has
  // index 1 here and not 0.
  EXPECT_EQ(std::vector<double>(c5.velocities.begin() + 1, c5.velocities.end()), kStrengths);
  const std::string_view c5_text = *builtin_table_text(BuiltinTable::ToneMatch);
  const std::string_view first_line = c5_text.substr(0, c5_text.find('\n'));
  EXPECT_TRUE(first_line.starts_with(R"({"about": ")")) << first_line;
  EXPECT_NE(first_line.find("softest recorded layer"), std::string_view::npos) << first_line;
  for (const auto& per_key : c5.db) EXPECT_EQ(per_key[0], per_key[1]);
  EXPECT_EQ(c5.level_db.size(), c5.keys.size());
  for (const auto& per_key : c5.level_db) {
    for (double l : per_key) EXPECT_TRUE(std::isfinite(l) && std::abs(l) < 60) << l;
  }
  const ToneMatch even = read<ToneMatch>(builtin_table_text(BuiltinTable::ToneEven));
  EXPECT_EQ(even.keys.size(), 88u);
  for (const auto& per_key : even.db) {
    for (const auto& per_v : per_key) {
      for (double db : per_v) EXPECT_TRUE(db >= -10 && db <= 10) << db;
    }
  }
}

TEST(BuiltinTables, RingPingAndResidualKeepTheirShapes) {
  const RingTable ring = read<RingTable>(builtin_table_text(BuiltinTable::Ring));
  const RingTable ring_b = read<RingTable>(builtin_table_text(BuiltinTable::RingB));
  for (const RingTable* r : {&ring, &ring_b}) {
    EXPECT_EQ(r->velocities, kStrengths);
    ASSERT_EQ(r->late.size(), 88u);
    for (const auto& row : r->late) {
      for (const auto& layer : row) {
        EXPECT_LE(layer.size(), 12u);
        for (const auto& s : layer) {
          // An absent entry is allowed and passes; only a value that is there must be finite and
          // negative.
          if (s) {
            EXPECT_TRUE(std::isfinite(*s) && *s < 0) << *s;
          }
        }
      }
    }
  }
  EXPECT_EQ(ring.late, ring_b.late);  // the second table refits only the takeover levels
  const RingTone tone = read<RingTone>(builtin_table_text(BuiltinTable::RingTone));
  ASSERT_EQ(tone.partials.size(), 88u);
  for (const auto& row : tone.partials) {
    for (double v : row) EXPECT_LE(v, 0.0);
  }

  const Ping ping = read<Ping>(builtin_table_text(BuiltinTable::Ping));
  EXPECT_EQ(ping.velocities, kStrengths);
  EXPECT_EQ(ping.bands.size(), 5u);
  for (const auto& [key, layers] : ping.notes) {
    for (const auto& layer : layers) {
      for (const auto& e : layer) {
        if (e) {
          EXPECT_TRUE(std::isfinite((*e)[0]) && (*e)[1] > 0 && (*e)[1] <= 1.5) << int(key);
        }
      }
    }
  }

  const Residual residual = read<Residual>(builtin_table_text(BuiltinTable::Residual));
  // 25 edges bound 24 bands, the length each layer is held to below.
  EXPECT_EQ(residual.band_edges_hz.size(), 25u);
  EXPECT_EQ(residual.velocities, kStrengths);
  EXPECT_EQ(residual.notes.size(), 30u);
  // Counts the entries present, because a table whose entries were all absent would pass every
  // check in the loop.
  std::size_t measured = 0;
  for (const auto& [key, layers] : residual.notes) {
    EXPECT_EQ(layers.size(), kStrengths.size());
    for (const auto& layer : layers) {
      EXPECT_EQ(layer.size(), 24u);
      for (const auto& e : layer) {
        if (!e) continue;
        ++measured;
        EXPECT_TRUE(std::isfinite((*e)[0]) && (*e)[1] >= 0 && (*e)[2] <= 0 && (*e)[3] <= 0);
      }
    }
  }
  EXPECT_GT(measured, 0u);
}

TEST(BuiltinTables, WithoutVariablesTheAccessorsServeTheBuiltInTexts) {
  // Failures come back as text because gtest's macros, used in another process, would not mark
  // this test as failed.
  expect_in_fresh_process({}, [] {
    std::string failures;
    // Notes a failure and carries on, so one run names every accessor that is wrong.
    auto expect = [&](bool ok, const char* what) {
      if (!ok) failures += std::string(what) + "\n";
    };
    expect(Voicing::c5() != nullptr, "c5");
    expect(Voicing::c5_top() != nullptr, "c5_top");
    expect(Voicing::c5_top_b() != nullptr, "c5_top_b");
    expect(Voicing::c5_top_b_evened() != nullptr, "c5_top_b_evened");
    // Null is the right answer here, as for the two strike tables below: these have no built-in
    // text to serve.
    expect(Voicing::every_key() == nullptr, "every_key is not measured");
    // ... and `between_keys`, whose 3 reads it, tells its user so.
    expect(std::string(kParamTable[kBetweenKeys.row].help).find("carry no every-key table") !=
               std::string::npos,
           "between_keys' help says that there is no every-key table");
    expect(voicing::Touch::table() != nullptr, "touch");
    expect(Regulation::strike() == nullptr, "strike is not measured");
    expect(Regulation::strike_evened() == nullptr, "strike_evened is not measured");
    expect(Regulation::built_in() != nullptr, "regulation");
    expect(Regulation::top_level() != nullptr, "top_level");
    expect(ToneMatch::c5() != nullptr, "tone match");
    expect(ToneMatch::even() != nullptr, "tone even");
    expect(RingTable::grands() != nullptr, "ring");
    expect(RingTable::grands_b() != nullptr, "ring b");
    expect(RingTone::table() != nullptr, "ring tone");
    expect(Ping::c5() != nullptr, "ping");
    expect(Residual::c5() != nullptr, "residual");
    return failures;
  });
}

}  // namespace
}  // namespace melvark
