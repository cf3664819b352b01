// The piano engine's sympathetic strings and strand voices: the rings a drive excites, the string
// bank's bookkeeping and rendering, the swell of a rising pedal, and the strand ticks.
#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <map>
#include <numbers>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "melvark-core/formats/midi.h"
#include "melvark-core/base/params.h"
#include "melvark-core/base/portable_math.h"
#include "melvark-core/rng.h"
#include "melvark-core/stream/synth.h"
#include "alloc_count.h"

namespace melvark {
namespace {

constexpr double kRate = 48000.0;

// Strings tuned 2 Hz apart from 1000 Hz (key k at 1000 + 2k), harmonic, with a damper decay of
// 10/s: each drive window of +-1.5 Hz holds at most one string's partial.
std::shared_ptr<const StringTable> spaced_strings() {
  StringSource source;
  source.fundamental = [](std::size_t k) { return 1000.0 + 2.0 * static_cast<double>(k); };
  source.inharmonicity = [](std::size_t) { return 0.0; };
  source.sustain_rates = [](std::size_t, double) { return std::pair<double, double>(0.5, 10.0); };
  return std::make_shared<const StringTable>(StringTable::build(source));
}

std::array<float, synth::kKeys> unit_strengths() {
  std::array<float, synth::kKeys> s{};
  s.fill(1.0f);
  return s;
}

sympathetic::Drive drive_at(double f, double amp) {
  return {f, {amp, 2.0, 0.3}, {amp / 2, 4.0, 0.6}};
}

// ---- Rings --------------------------------------------------------------------------------------

TEST(Rings, OneStringAtADriveTakesItWholeBelowTheCorner) {
  const auto strings = spaced_strings();
  std::array<double, synth::kKeys> amount{};
  amount.fill(0.5);
  std::vector<Ring> rings;
  std::vector<uint32_t> order;
  struct Case {
    double drive_hz;
    double tone_hz;
    double sigma;  // the weight of a string exactly at the drive
  };
  for (const Case& c : {Case{1010, 1010, 1 / std::sqrt(2.0)}, Case{1010, 1e9, 1.0},
                        Case{1020, 510, 1 / std::sqrt(17.0)}}) {
    synth::ring_strings_of(strings->entries(), std::vector{drive_at(c.drive_hz, 0.2)}, 0,
                           c.tone_hz, amount, rings, order);
    ASSERT_EQ(rings.size(), 1u) << c.drive_hz;
    const Ring& r = rings[0];
    EXPECT_NEAR(r.amp1, 0.2 * c.sigma * 0.5, 1e-12);
    EXPECT_NEAR(r.amp2, 0.1 * c.sigma * 0.5, 1e-12);
    EXPECT_EQ(r.decay1, 2.0);
    EXPECT_NEAR(r.phase1, 0.3 - std::numbers::pi / 2, 1e-15) << "the string lags its drive";
    EXPECT_EQ(r.key, static_cast<std::size_t>((c.drive_hz - 1000) / 2));
    EXPECT_EQ(r.damper_decay, 10.0);
  }
}

TEST(Rings, SkipThePlayedKeyAndKeysWithoutAnAmount) {
  const auto strings = spaced_strings();
  std::array<double, synth::kKeys> amount{};
  amount.fill(1.0);
  amount[7] = 0;  // say, a held key
  std::vector<Ring> rings;
  std::vector<uint32_t> order;
  // 1011 Hz lies between keys 5 and 6 (1010, 1012), 0.5 Hz into a 1.5 Hz window on each side.
  const std::vector drives = {drive_at(1011, 1), drive_at(1014, 1), drive_at(1020, 1)};
  synth::ring_strings_of(strings->entries(), drives, 10, 1e9, amount, rings, order);
  std::vector<std::size_t> keys;
  for (const Ring& r : rings) keys.push_back(r.key);
  EXPECT_EQ(keys, (std::vector<std::size_t>{5, 6})) << "key 7 has no amount, key 10 is played";
  // Two strings 1 Hz off share the drive: weights 1/3 each, sum 2/3, normalised to unit power.
  EXPECT_NEAR(rings[0].amp1, (1.0 / 3.0) * (2.0 / 3.0) / std::sqrt(2.0 / 9.0), 1e-12);
}

TEST(Rings, MoreThanTheLimitKeepTheStrongestInOrder) {
  const auto strings = spaced_strings();
  std::array<double, synth::kKeys> amount{};
  amount.fill(1.0);
  std::vector<Ring> rings;
  std::vector<uint32_t> order;
  for (std::size_t count : {96u, 97u}) {
    // One drive per string of keys 0..87 (fundamentals) and 2000 + 4k (second partials).
    std::vector<sympathetic::Drive> drives;
    for (std::size_t i = 0; i < count; ++i) {
      const double f = i < 88 ? 1000.0 + 2.0 * i : 2000.0 + 4.0 * (i - 88);
      drives.push_back(drive_at(f, 1.0 + static_cast<double>((i * 37) % 11)));
    }
    synth::ring_strings_of(strings->entries(), drives, 100, 1e12, amount, rings, order);
    ASSERT_EQ(rings.size(), 96u) << count;
    if (count == 96) {
      for (std::size_t i = 0; i < 96; ++i) EXPECT_EQ(rings[i].freq, drives[i].freq);
      continue;
    }
    for (std::size_t i = 1; i < rings.size(); ++i) {
      const double a = rings[i - 1].amp1 + rings[i - 1].amp2, b = rings[i].amp1 + rings[i].amp2;
      EXPECT_GE(a, b);
      if (a == b) {
        EXPECT_LT(rings[i - 1].freq, rings[i].freq) << "stable among equals";
      }
    }
  }
}

TEST(Rings, DrivesOnTheSoundThreadMatchTheSharedOnes) {
  Rng rng(7);
  std::vector<uint32_t> order;
  std::vector<sympathetic::Drive> mine;
  for (int round = 0; round < 50; ++round) {
    std::vector<Partial> partials;
    const int n = 1 + static_cast<int>(rng.uniform() * 60);
    for (int i = 0; i < n; ++i) {
      // Clustered frequencies and a few shared decays, so partials merge into drives.
      const double f = 200.0 * (1 + static_cast<int>(rng.uniform() * 6)) * (1 + 0.002 * rng.uniform());
      const double decay = rng.uniform() < 0.2 ? 30.0 : 1.0 + static_cast<int>(rng.uniform() * 3);
      const double amp = rng.uniform() < 0.1 ? 0.0 : rng.uniform();
      partials.push_back({f, amp, decay, 0.0, 6.0 * rng.uniform()});
    }
    sympathetic::drives_into(partials, order, mine);
    const auto theirs = sympathetic::drives(partials);
    ASSERT_EQ(mine.size(), theirs.size());
    for (std::size_t i = 0; i < mine.size(); ++i) {
      EXPECT_EQ(mine[i].freq, theirs[i].freq);
      EXPECT_EQ(mine[i].first.amp, theirs[i].first.amp);
      EXPECT_EQ(mine[i].first.phase, theirs[i].first.phase);
      EXPECT_EQ(mine[i].second.decay, theirs[i].second.decay);
    }
  }
}

// ---- Ringing strings into the bank --------------------------------------------------------------

TEST(RingStrings, KindLevelAndSwellOfEachRing) {
  struct Case {
    const char* what;
    Ring ring;
    uint8_t held_key;  // MIDI key held, 0 for none
    uint8_t sustain;
    std::size_t entries;
    uint64_t kind;
    float level;
  };
  const Ring damped{0.01, 1.0, 0.2, 0.005, 3.0, 0.4, 1010.0, 10.0, 5};
  Ring quiet = damped;
  quiet.amp1 = 4e-6;
  quiet.amp2 = 5e-6;
  Ring top = damped;
  top.damper_decay = 0;
  top.key = 70;
  Ring one = damped;
  one.amp2 = 0;
  const std::vector<Case> cases = {
      {"below 1e-5 together", quiet, 0, 0, 0, 0, 0},
      // Both components' swell twins share one identity: three entries.
      {"no damper: free", top, 0, 0, 3, 0, 0.0f},
      {"released, pedal up: its damper is down", damped, 0, 0, 3, 2, 1.0f},
      {"released, pedal down", damped, 0, 127, 3, 2, 0.0f},
      {"held", damped, 26, 0, 3, 2, 0.0f},
      {"one component", one, 0, 0, 2, 2, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bank bank(spaced_strings(), unit_strengths(), 64);
    Dampers dampers;
    if (c.held_key) dampers.apply(pack(EventKind::NoteOn(c.held_key, 80)));
    dampers.apply(pack(EventKind::Sustain(c.sustain)));
    MicSettings mic;  // spread 0: centred
    std::vector<MicWeight> w;
    std::vector<uint32_t> order;
    synth::ring_strings(bank, std::vector{c.ring}, dampers, mic, kRate, w, order);
    ASSERT_EQ(bank.size(), c.entries);
    for (std::size_t i = 0; i < bank.size(); ++i) {
      EXPECT_EQ(bank.holds()[i].kind, c.kind);
      EXPECT_EQ(bank.holds()[i].level, c.level);
      EXPECT_EQ(bank.oscs()[i].left, 1.0f);
      EXPECT_EQ(bank.oscs()[i].right[0], 1.0f);
      EXPECT_EQ(bank.oscs()[i].right[1], 0.0f);
    }
    if (c.entries == 0) continue;
    // Components and their negative twins that die at 25/3 per second: the string swells in
    // from silence.
    Complex sum(0, 0);
    for (const Osc& o : bank.oscs()) sum += o.phasor;
    EXPECT_NEAR(std::abs(sum), 0.0, 1e-15);
    EXPECT_NEAR(std::abs(bank.oscs()[1].step), std::exp(-(25.0 / 3.0) / kRate), 1e-15);
  }
}

TEST(RingStrings, SpreadPlacesEachStringByItsFrequency) {
  MicSettings mic;
  mic.seed = 3;
  mic.spread = 1;
  mic.stereo_low = 0.35;
  Dampers dampers;
  std::vector<MicWeight> w;
  std::vector<uint32_t> order;
  const Ring a{0.01, 1.0, 0.2, 0, 0, 0, 1010.0, 0, 80};
  Ring b = a;
  b.freq = 1012.0;
  Bank bank(spaced_strings(), unit_strengths(), 64);
  synth::ring_strings(bank, std::vector{a, b, a}, dampers, mic, kRate, w, order);
  ASSERT_EQ(bank.size(), 4u) << "the third ring adds to the first one's entries";
  const Osc& oa = bank.oscs()[0];
  const Osc& ob = bank.oscs()[2];
  EXPECT_NE(oa.right[1], ob.right[1]);
  // Constant power: left^2 + right^2 = 2.
  for (const Osc& o : {oa, ob}) {
    EXPECT_NEAR(o.left * o.left + o.right[0] * o.right[0] + o.right[1] * o.right[1], 2.0, 1e-5);
  }
  mic.even_keys = true;
  Bank even(spaced_strings(), unit_strengths(), 64);
  synth::ring_strings(even, std::vector{a}, dampers, mic, kRate, w, order);
  const Partial unit{1010.0, 1.0, 0.0, 0.0, 0.0};
  MicSettings m = mic;
  m.apart = 0;
  const uint8_t strand = 0;
  const auto expected =
      mic_weights(m, 0, std::span<const Partial>(&unit, 1), std::span<const uint8_t>(&strand, 1), {});
  EXPECT_EQ(even.oscs()[0].left, expected[0].left);
  EXPECT_EQ(even.oscs()[0].right[1], expected[0].quadrature);
}

// ---- Bank bookkeeping ---------------------------------------------------------------------------

TEST(Bank, AddsMergeByIdentity) {
  Bank bank(spaced_strings(), unit_strengths(), 16);
  const Partial p{440.0, 0.5, 1.0, 5.0, 0.25};
  bank.add(p, 0, 0, {1, 1, 0}, 0, kRate);
  bank.add(p, 0, 0, {1, 1, 0}, 0, kRate);
  ASSERT_EQ(bank.size(), 1u);
  EXPECT_NEAR(std::abs(bank.oscs()[0].phasor - std::polar(1.0, 0.25)), 0.0, 1e-15);

  bank.set_landing(0, 0.5, 0.2);
  const Complex before = bank.oscs()[0].phasor;
  bank.add(p, 2, 9, {0, 0, 0}, 0.3f, kRate);
  ASSERT_EQ(bank.size(), 1u);
  EXPECT_NEAR(std::abs(bank.oscs()[0].phasor - (0.5 * before + std::polar(0.5, 0.25))), 0.0, 1e-15);
  EXPECT_EQ(bank.landings()[0].gain, 1.0f);
  EXPECT_EQ(bank.landings()[0].target, 1.0f);
  EXPECT_EQ(bank.holds()[0].kind, 0u) << "a found entry keeps its kind";
  EXPECT_EQ(bank.holds()[0].level, 0.3f);

  Partial other = p;
  other.decay = 1.5;  // another identity at the same frequency
  bank.add(other, 0, 0, {1, 1, 0}, 0, kRate);
  EXPECT_EQ(bank.size(), 2u);
}

TEST(Bank, RandomAddsAndRemovalsKeepItsListsAndMapInStep) {
  Bank bank(spaced_strings(), unit_strengths(), 8);  // small: the map must grow
  std::map<std::pair<double, double>, Complex> model;
  Rng rng(11);
  for (int op = 0; op < 20000; ++op) {
    if (bank.size() > 0 && rng.uniform() < 0.45) {
      const std::size_t i = static_cast<std::size_t>(rng.uniform() * bank.size());
      // Find the model entry by the bank's own identity bits.
      const auto id = bank.identities()[i];
      model.erase({std::bit_cast<double>(id[0]), std::bit_cast<double>(id[1])});
      bank.remove(i);
    } else {
      const double f = 100.0 + static_cast<int>(rng.uniform() * 300);
      const double decay = 1.0 + static_cast<int>(rng.uniform() * 4);
      const double amp = rng.uniform();
      const double phase = 6.0 * rng.uniform();
      bank.add({f, amp, decay, 0.0, phase}, 0, 0, {1, 1, 0}, 0, kRate);
      // The bank's own maths (the same bits on every system), not the C library's.
      model[{f, decay}] += Complex(amp * pmath::cos(phase), amp * pmath::sin(phase));
    }
    if (op % 97 == 0) {
      ASSERT_TRUE(bank.consistent()) << op;
    }
  }
  ASSERT_TRUE(bank.consistent());
  ASSERT_EQ(bank.size(), model.size());
  for (const auto& [id, phasor] : model) {
    const std::ptrdiff_t i = bank.find({std::bit_cast<uint64_t>(id.first),
                                        std::bit_cast<uint64_t>(id.second)});
    ASSERT_GE(i, 0);
    EXPECT_EQ(bank.oscs()[static_cast<std::size_t>(i)].phasor, phasor);
  }
  while (bank.size() > 0) bank.remove(bank.size() / 2);
  EXPECT_TRUE(bank.consistent());
}

// A sound-thread bank never grows: a new identity in a full bank first drops the quietest eighth
// (a landing gain counts), never an entry louder than one it keeps, and allocates nothing.
TEST(Bank, AFullFixedBankDropsItsQuietestInsteadOfGrowing) {
  Bank bank(spaced_strings(), unit_strengths(), 64, Bank::Room::kFixed);
  const std::size_t room = bank.room();
  ASSERT_GE(room, 64u);
  // Entry i at amplitude 1 - i / 100; every third lands towards a lower gain, and one is NaN.
  const auto amp_of = [](std::size_t i) { return 1.0 - static_cast<double>(i) / 100.0; };
  for (std::size_t i = 0; i < room; ++i) {
    const double amp = i == 5 ? std::nan("") : amp_of(i);
    bank.add({200.0 + static_cast<double>(i), amp, 1.0, 0.0, 0.3}, 0, 0, {1, 1, 0}, 0, kRate);
  }
  ASSERT_EQ(bank.size(), room);
  bank.set_landing(0, 0.01f, 0.01f);  // the loudest phasor, but quiet behind its gain
  const auto level = [&](std::size_t i) {
    const double g = bank.landings()[i].gain;
    return g * g * std::norm(bank.oscs()[i].phasor);
  };

  ThreadAllocationCount allocations;
  bank.add({5000.0, 0.5, 1.0, 0.0, 0.0}, 0, 0, {1, 1, 0}, 0, kRate);
  EXPECT_EQ(allocations.count(), 0u);
  EXPECT_EQ(bank.room(), room);
  EXPECT_EQ(bank.size(), room - room / 8 + 1);
  EXPECT_TRUE(bank.consistent());
  const auto present = [&](double f) {
    return bank.find({std::bit_cast<uint64_t>(f), std::bit_cast<uint64_t>(1.0)}) >= 0;
  };
  EXPECT_TRUE(present(5000.0));
  EXPECT_FALSE(present(200.0)) << "quiet behind its landing gain";
  EXPECT_FALSE(present(205.0)) << "NaN goes first";
  // Every dropped entry is at most as loud as the quietest one kept.
  double quietest_kept = 1e300;
  for (std::size_t i = 0; i < bank.size(); ++i) quietest_kept = std::min(quietest_kept, level(i));
  for (std::size_t i = 1; i < room; ++i) {
    if (i == 5 || present(200.0 + static_cast<double>(i))) continue;
    EXPECT_LE(amp_of(i) * amp_of(i), quietest_kept * (1 + 1e-12)) << i;
  }

  // Many more new identities: the room holds, the lists and the map stay in step.
  Rng rng(5);
  for (int op = 0; op < 2000; ++op) {
    const double f = 300.0 + static_cast<int>(rng.uniform() * 1000);
    bank.add({f, rng.uniform(), 2.0, 0.0, 1.0}, 0, 0, {1, 1, 0}, 0, kRate);
  }
  EXPECT_EQ(allocations.count(), 0u);
  EXPECT_EQ(bank.room(), room);
  EXPECT_LE(bank.size(), room);
  EXPECT_TRUE(bank.consistent());
}

// ---- Bank rendering -----------------------------------------------------------------------------

// A bank of every kind: free, pedal-damped and key-damped entries, some landing.
Bank mixed_bank(bool stereo_weights) {
  Bank bank(spaced_strings(), unit_strengths(), 256);
  Rng rng(5);
  for (int i = 0; i < 150; ++i) {
    const double f = 80.0 + 3000.0 * rng.uniform();
    const double amp = i % 17 == 0 ? 1e-6 : 0.05 * rng.uniform();
    const uint64_t kind = static_cast<uint64_t>(i % 3);
    const MicWeight w = stereo_weights ? MicWeight{static_cast<float>(0.5 + rng.uniform()),
                                                   static_cast<float>(rng.uniform()),
                                                   static_cast<float>(rng.uniform() - 0.5)}
                                       : MicWeight{1, 1, 0};
    bank.add({f, amp, 0.5 + 3 * rng.uniform(), 8.0, 6 * rng.uniform()}, kind,
             static_cast<uint64_t>(rng.uniform() * 88), w, 0, kRate);
    if (i % 5 == 0) bank.set_landing(bank.size() - 1, 1.0f, 0.3f);
  }
  return bank;
}

// Every kernel the processor runs, the portable one first.
std::vector<OscKernel> bank_kernels() {
  std::vector<OscKernel> k{OscKernel::kPortable};
  if (osc_has_avx2()) k.push_back(OscKernel::kAvx2);
  if (osc_has_avx512()) k.push_back(OscKernel::kAvx512);
  return k;
}

TEST(BankRender, EveryKernelGivesTheSameBits) {
  if (!osc_has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  for (OscKernel kernel : bank_kernels()) for (bool stereo : {false, true}) {
    if (kernel == OscKernel::kPortable) continue;
    SCOPED_TRACE(::testing::Message() << "kernel " << int(kernel) << " stereo " << stereo);
    Bank portable = mixed_bank(stereo), vector = mixed_bank(stereo);
    Dampers dampers;
    dampers.apply(pack(EventKind::NoteOn(40, 80)));
    std::vector<float> pl(1024), pr(1024), vl(1024), vr(1024);
    for (std::size_t frames : {1024u, 7u, 300u, 1u, 1024u, 513u}) {
      for (auto* b : {&pl, &pr, &vl, &vr}) std::fill(b->begin(), b->end(), 0.0f);
      dampers.apply(pack(EventKind::Sustain(frames % 2 == 0 ? 0 : 90)));
      Bank::Render r;
      r.dampers = &dampers;
      r.damper_base = 0.3f;
      r.landing = static_cast<float>(1.0 - std::exp(-1.0 / (0.07 * kRate)));
      r.stereo = stereo;
      r.left = pl;
      r.right = pr;
      r.kernel = OscKernel::kPortable;
      portable.render(r, frames);
      r.left = vl;
      r.right = vr;
      r.kernel = kernel;
      vector.render(r, frames);
      ASSERT_EQ(pl, vl) << frames;
      ASSERT_EQ(pr, vr) << frames;
      ASSERT_EQ(portable.size(), vector.size());
      for (std::size_t i = 0; i < portable.size(); ++i) {
        ASSERT_EQ(portable.oscs()[i].phasor, vector.oscs()[i].phasor);
        ASSERT_EQ(portable.landings()[i].gain, vector.landings()[i].gain);
      }
    }
  }
}

// Eight entries that rendered whole are kept as a group and rendered from there in later
// segments. Whatever changes under them between segments (the pedal, a key, an add that merges
// into an entry or appends one, a landing, entries falling silent and leaving, the segment's
// length) must leave the bits those of the aligned walk alone.
TEST(BankRender, KeptGroupsGiveTheBitsOfTheWalk) {
  for (OscKernel kernel : bank_kernels()) for (bool stereo : {false, true}) {
    SCOPED_TRACE(::testing::Message() << "kernel " << int(kernel) << " stereo " << stereo);
    const auto build = [&] {
      Bank bank(spaced_strings(), unit_strengths(), 256);
      Rng rng(9);
      for (int i = 0; i < 100; ++i) {
        const MicWeight w = stereo ? MicWeight{static_cast<float>(0.5 + rng.uniform()),
                                               static_cast<float>(rng.uniform()),
                                               static_cast<float>(rng.uniform() - 0.5)}
                                   : MicWeight{1, 1, 0};
        // Every tenth entry fades out within a few blocks, so entries leave mid-run.
        const double decay = i % 10 == 3 ? 400.0 : 0.5 + 3 * rng.uniform();
        bank.add({80.0 + 3000.0 * rng.uniform(), 0.01 + 0.05 * rng.uniform(), decay, 8.0,
                  6 * rng.uniform()},
                 static_cast<uint64_t>(i % 3), static_cast<uint64_t>(30 + i % 20), w, 0, kRate);
      }
      return bank;
    };
    Bank kept = build(), walked = build();
    kept.keep_groups(true);
    walked.align_passes(true);
    Dampers dampers;
    dampers.apply(pack(EventKind::Sustain(127)));
    for (uint8_t key = 51; key < 71; ++key) dampers.apply(pack(EventKind::NoteOn(key, 80)));
    std::vector<float> kl(1024), kr(1024), wl(1024), wr(1024);
    std::size_t most_kept = 0;
    for (int segment = 0; segment < 60; ++segment) {
      const std::size_t frames = segment % 7 == 5 ? 300 : segment % 3 == 0 ? 1024 : 64;
      // Between segments, now and then: the pedal, a key, a merge, a new entry, a landing.
      for (Bank* b : {&kept, &walked}) {
        if (segment == 20) b->add({440.0, 0.02, 1.0, 8.0, 0.5}, 0, 0, {1, 1, 0}, 0, kRate);
        if (segment == 26) b->add({500.0, 0.02, 1.0, 8.0, 0.5}, 0, 0, {1, 1, 0}, 0, kRate);
        if (segment == 32) b->set_landing(13, 1.0f, 0.5f);
      }
      if (segment == 14) dampers.apply(pack(EventKind::Sustain(60)));
      if (segment == 18) dampers.apply(pack(EventKind::NoteOff(55)));
      if (segment == 38) dampers.apply(pack(EventKind::Sustain(0)));
      if (segment == 29) {
        // The first entry again: a merge that changes one kept entry's phasor.
        ASSERT_EQ(kept.identities()[0], walked.identities()[0]);
        for (Bank* b : {&kept, &walked}) {
          const Bank::Identity id = b->identities()[0];
          b->add({std::bit_cast<double>(id[0]), 0.01, std::bit_cast<double>(id[1]), 8.0, 1.0},
                 b->holds()[0].kind, b->holds()[0].key, {1, 1, 0}, 0, kRate);
        }
      }
      for (auto* buf : {&kl, &kr, &wl, &wr}) std::fill(buf->begin(), buf->end(), 0.0f);
      Bank::Render r;
      r.dampers = &dampers;
      r.damper_base = 0.3f;
      r.landing = static_cast<float>(1.0 - std::exp(-1.0 / (0.07 * kRate)));
      r.stereo = stereo;
      r.kernel = kernel;
      r.left = kl;
      r.right = kr;
      kept.render(r, frames);
      r.left = wl;
      r.right = wr;
      walked.render(r, frames);
      ASSERT_EQ(kl, wl) << "segment " << segment;
      ASSERT_EQ(kr, wr) << "segment " << segment;
      ASSERT_EQ(kept.size(), walked.size()) << "segment " << segment;
      // Where the newest phasors are held (the kept groups', whose records wait until something
      // reads or moves them: a merge, a removal, the pedal), and now and then the records.
      for (std::size_t i = 0; i < kept.size(); ++i) {
        ASSERT_EQ(kept.phasor(i), walked.oscs()[i].phasor)
            << "segment " << segment << " entry " << i;
      }
      for (std::size_t i = 0; i < kept.size() && segment % 10 == 9; ++i) {
        ASSERT_EQ(kept.oscs()[i].phasor, walked.oscs()[i].phasor)
            << "records, segment " << segment << " entry " << i;
      }
      ASSERT_TRUE(kept.consistent());
      most_kept = std::max(most_kept, kept.kept_groups());
    }
    EXPECT_EQ(walked.kept_groups(), 0u);
    EXPECT_GE(most_kept, 8u);  // the groups did render
  }
}

// Entries that fall silent leave one by one from places that are not the first of their eight;
// the groups around and after them must stay kept (each leaving costs at most its own group and
// the last, whose entry refills its place), or short segments lose the groups whenever a string
// dies out.
TEST(BankRender, EntriesLeavingKeepTheOtherGroups) {
  for (OscKernel kernel : bank_kernels()) {
    SCOPED_TRACE(::testing::Message() << "kernel " << int(kernel));
    Bank bank(spaced_strings(), unit_strengths(), 256);
    bank.keep_groups(true);
    Rng rng(4);
    for (int i = 0; i < 160; ++i) {
      // Every sixteenth entry, from the fifth, dies out fast, the later ones faster.
      const double decay = i % 16 == 5 ? 150.0 + 20.0 * (i / 16) : 0.5;
      bank.add({80.0 + 3000.0 * rng.uniform(), 0.02, decay, 8.0, 6 * rng.uniform()}, 0, 0,
               {1, 1, 0}, 0, kRate);
    }
    Dampers dampers;
    dampers.apply(pack(EventKind::Sustain(127)));
    std::vector<float> left(64), right(64);
    std::size_t left_bank = 0;
    for (int segment = 0; segment < 80; ++segment) {
      Bank::Render r;
      r.dampers = &dampers;
      r.landing = static_cast<float>(1.0 - std::exp(-1.0 / (0.07 * kRate)));
      r.kernel = kernel;
      r.left = left;
      r.right = right;
      const std::size_t before = bank.size();
      bank.render(r, 64);
      const std::size_t gone = before - bank.size();
      left_bank += gone;
      if (segment > 0) {
        EXPECT_GE(bank.kept_groups() + 2 * gone, bank.size() / 8) << "segment " << segment;
      }
    }
    EXPECT_EQ(left_bank, 10u);  // every fast entry left
  }
}

// Neighbouring audible entries render four at a time; that must give the very bits of rendering
// them as consecutive pairs with the shared pair kernel, landing ramps, tails and weights included.
TEST(BankRender, FoursGiveTheBitsOfConsecutivePairs) {
  const float c = static_cast<float>(1.0 - std::exp(-1.0 / (0.07 * kRate)));
  for (OscKernel kernel : bank_kernels()) {
    for (bool stereo : {false, true}) {
      for (std::size_t frames : {128u, 13u, 300u}) {
        SCOPED_TRACE(::testing::Message() << "kernel " << int(kernel) << " stereo " << stereo
                                          << " frames " << frames);
        Bank bank(spaced_strings(), unit_strengths(), 16);
        Rng rng(3);
        for (int i = 0; i < 8; ++i) {
          const MicWeight w = stereo ? MicWeight{static_cast<float>(0.5 + rng.uniform()),
                                                 static_cast<float>(rng.uniform()),
                                                 static_cast<float>(rng.uniform() - 0.5)}
                                     : MicWeight{1, 1, 0};
          bank.add({200.0 + 300.0 * i, 0.1 + 0.1 * rng.uniform(), 2.0, 0.0, 6 * rng.uniform()}, 0,
                   0, w, 0, kRate);
        }
        bank.set_landing(1, 1.0f, 0.5f);  // one four with a ramp, one without
        bank.set_landing(2, 0.8f, 0.2f);
        std::vector<Osc> oscs(bank.oscs().begin(), bank.oscs().end());

        // The reference: the ramps of the two landing slots, then pairs (0 1) (2 3) (4 5) (6 7).
        std::array<float, 8> gains{1.0f, 0.8f}, targets{0.5f, 0.2f};
        std::vector<float> ramps(8 * frames);
        land_gains(gains, targets, c, ramps, frames, kernel);
        std::vector<float> want_l(frames), want_r(frames);
        std::vector<Complex> want_phasors;
        for (std::size_t e = 0; e < 8; e += 2) {
          std::array<OscInput, 2> in;
          for (std::size_t j = 0; j < 2; ++j) {
            const Osc& o = oscs[e + j];
            in[j] = {o.phasor, o.step, {step_pow8(o.step), step_pow(o.step, frames)},
                     {o.left, o.right[0], o.right[1]}, {}};
            if (e + j == 1) in[j].gains = std::span<const float>(ramps).first(frames);
            if (e + j == 2) in[j].gains = std::span<const float>(ramps).subspan(frames, frames);
          }
          const auto phasors = add_osc_pair(in[0], in[1], stereo, want_l, want_r, kernel);
          want_phasors.insert(want_phasors.end(), phasors.begin(), phasors.end());
        }

        Dampers dampers;
        std::vector<float> l(frames), r(frames);
        Bank::Render render;
        render.dampers = &dampers;
        render.landing = c;
        render.stereo = stereo;
        render.left = l;
        render.right = r;
        render.kernel = kernel;
        bank.render(render, frames);
        EXPECT_EQ(l, want_l);
        if (stereo) {
          EXPECT_EQ(r, want_r);
        }
        ASSERT_EQ(bank.size(), 8u);
        for (std::size_t e = 0; e < 8; ++e) EXPECT_EQ(bank.oscs()[e].phasor, want_phasors[e]) << e;
      }
    }
  }
}

// Entries landing from the same gain to the same target share one ramp. Pairs that repeat far
// apart, among many others, must still give each entry the very ramp it would have alone, even
// when the entries rendering together hold ramps of more groups than before.
TEST(BankRender, SharedLandingsGiveTheBitsOfTheirOwnRamps) {
  const float c = static_cast<float>(1.0 - std::exp(-1.0 / (0.07 * kRate)));
  constexpr std::size_t kEntries = 64;
  for (OscKernel kernel : bank_kernels()) {
    for (std::size_t frames : {128u, 13u}) {
      SCOPED_TRACE(::testing::Message() << "kernel " << int(kernel) << " frames " << frames);
      Bank bank(spaced_strings(), unit_strengths(), kEntries);
      Rng rng(11);
      std::vector<std::pair<float, float>> pairs(kEntries);
      for (std::size_t i = 0; i < kEntries; ++i) {
        const MicWeight w{static_cast<float>(0.5 + rng.uniform()),
                          static_cast<float>(rng.uniform()),
                          static_cast<float>(rng.uniform() - 0.5)};
        bank.add({100.0 + 37.0 * double(i), 0.1 + 0.1 * rng.uniform(), 2.0, 0.0,
                  6 * rng.uniform()},
                 0, 0, w, 0, kRate);
        // The first 40 land on pairs of their own (five groups of eight ramps). Each of the rest
        // repeats one of them, taken eight apart, so that every eight entries rendering together
        // read ramps of all five groups.
        pairs[i] = i < 40 ? std::pair{0.2f + 0.01f * float(i), 1.5f - 0.01f * float(i)}
                          : pairs[((i - 40) % 5) * 8 + (i - 40) / 5];
        bank.set_landing(i, pairs[i].first, pairs[i].second);
      }
      ASSERT_EQ(bank.size(), kEntries);
      std::vector<Osc> oscs(bank.oscs().begin(), bank.oscs().end());

      // The reference: each entry's own ramp, then consecutive pairs.
      std::vector<std::vector<float>> ramps(kEntries, std::vector<float>(frames));
      for (std::size_t i = 0; i < kEntries; ++i) {
        std::array<float, 8> gains{pairs[i].first}, targets{pairs[i].second};
        std::vector<float> table(8 * frames);
        land_gains(gains, targets, c, table, frames, kernel);
        std::copy_n(table.begin(), frames, ramps[i].begin());
      }
      std::vector<float> want_l(frames), want_r(frames);
      std::vector<Complex> want_phasors;
      for (std::size_t e = 0; e < kEntries; e += 2) {
        std::array<OscInput, 2> in;
        for (std::size_t j = 0; j < 2; ++j) {
          const Osc& o = oscs[e + j];
          in[j] = {o.phasor, o.step, {step_pow8(o.step), step_pow(o.step, frames)},
                   {o.left, o.right[0], o.right[1]}, ramps[e + j]};
        }
        const auto phasors = add_osc_pair(in[0], in[1], true, want_l, want_r, kernel);
        want_phasors.insert(want_phasors.end(), phasors.begin(), phasors.end());
      }

      Dampers dampers;
      std::vector<float> l(frames), r(frames);
      Bank::Render render;
      render.dampers = &dampers;
      render.landing = c;
      render.stereo = true;
      render.left = l;
      render.right = r;
      render.kernel = kernel;
      bank.render(render, frames);
      EXPECT_EQ(l, want_l);
      EXPECT_EQ(r, want_r);
      ASSERT_EQ(bank.size(), kEntries);
      for (std::size_t e = 0; e < kEntries; ++e) {
        EXPECT_EQ(bank.oscs()[e].phasor, want_phasors[e]) << e;
      }
    }
  }
}

// Split by rates, a partial goes to the deepest step whose band, held to a quarter, holds its
// frequency; joined again, every partial stays at the full rate.
TEST(Bank, SplitByRatesEachPartialGoesToItsStep) {
  Bank bank(spaced_strings(), unit_strengths(), 64);
  bank.split_rates(kRate);
  // At 48 kHz a quarter of the steps' bands: 2400, 900, 375 and 150 Hz.
  const std::array<std::pair<double, std::size_t>, 6> cases = {
      {{100.0, 4}, {150.0, 4}, {300.0, 3}, {800.0, 2}, {2000.0, 1}, {5000.0, 0}}};
  for (const auto& [freq, step] : cases) {
    bank.add({freq, 0.1, 1.0, 0.0, 0.0}, 0, 0, {1, 1, 0}, 0, kRate);
  }
  EXPECT_EQ(bank.size(), cases.size());
  std::array<std::size_t, kRateSteps + 1> at{};
  for (const auto& [freq, step] : cases) ++at[step];
  for (std::size_t k = 0; k <= kRateSteps; ++k) {
    ASSERT_NE(bank.at_rate(k), nullptr);
    EXPECT_EQ(bank.at_rate(k)->holds().size(), at[k]) << "step " << k;
  }
  EXPECT_TRUE(bank.consistent());
  bank.clear();
  EXPECT_TRUE(bank.empty());
  bank.split_rates(0.0);
  EXPECT_EQ(bank.at_rate(1), nullptr);
  bank.add({100.0, 0.1, 1.0, 0.0, 0.0}, 0, 0, {1, 1, 0}, 0, kRate);
  EXPECT_EQ(bank.oscs().size(), 1u);
}

// Split by rates, a fixed bank and its steps' banks start their maps small and grow them as they
// fill: up to their room and beyond it (dropping their quietest) they find every entry and
// allocate nothing.
TEST(Bank, SplitBanksFillTheirRoomWithoutAllocating) {
  Bank bank(spaced_strings(), unit_strengths(), 256, Bank::Room::kFixed);
  bank.split_rates(kRate);
  const std::size_t full_room = bank.room();
  ASSERT_GE(full_room, 256u);
  const std::size_t step_room = bank.at_rate(2)->room();
  ASSERT_GE(step_room, 64u);
  // Step 2 holds 500..900 Hz at 48 kHz, and the full rate everything above 2400 Hz.
  const auto add = [&](double f, double amp) {
    bank.add({f, amp, 1.0, 0.0, 0.3}, 0, 0, {1, 1, 0}, 0, kRate);
  };
  const auto present = [&](std::size_t k, double f) {
    return bank.at_rate(k)->find({std::bit_cast<uint64_t>(f), std::bit_cast<uint64_t>(1.0)}) >= 0;
  };
  ThreadAllocationCount allocations;
  for (std::size_t i = 0; i < full_room; ++i) add(3000.0 + double(i), 1.0);
  for (std::size_t i = 0; i < step_room; ++i) add(500.0 + double(i), 1.0 - double(i) / 1000.0);
  EXPECT_EQ(allocations.count(), 0u);
  EXPECT_EQ(bank.at_rate(0)->holds().size(), full_room);
  EXPECT_EQ(bank.at_rate(2)->holds().size(), step_room);
  EXPECT_TRUE(bank.consistent());
  for (std::size_t i = 0; i < full_room; ++i) ASSERT_TRUE(present(0, 3000.0 + double(i))) << i;
  for (std::size_t i = 0; i < step_room; ++i) ASSERT_TRUE(present(2, 500.0 + double(i))) << i;
  // One more at the full step drops its quietest eighth.
  add(500.0 + double(step_room), 1.0);
  EXPECT_EQ(allocations.count(), 0u);
  EXPECT_EQ(bank.at_rate(2)->holds().size(), step_room - step_room / 8 + 1);
  EXPECT_TRUE(bank.consistent());
  EXPECT_TRUE(present(2, 500.0));
  EXPECT_FALSE(present(2, 500.0 + double(step_room - 1)));
  EXPECT_EQ(bank.room(), full_room);
}

// A segment of `frames` with the pedal's landing of 70 ms; through `ladder` at `clock` when given.
Bank::Render segment_render(const Dampers& dampers, std::vector<float>& l, std::vector<float>& r,
                            std::size_t frames, bool stereo, RateLadder* ladder = nullptr,
                            uint64_t clock = 0) {
  Bank::Render render;
  render.dampers = &dampers;
  render.damper_base = 0.3f;
  render.landing = static_cast<float>(1.0 - std::exp(-1.0 / (0.07 * kRate)));
  render.stereo = stereo;
  render.left = std::span<float>(l).first(frames);
  render.right = std::span<float>(r).first(frames);
  if (ladder) {
    render.ladder = ladder;
    render.ladder_left = 0;
    render.ladder_right = 1;
    render.clock = clock;
  }
  return render;
}

// A step's bank samples its entries at its own instants, but moves them through each segment as
// the full-rate bank does: their phasors and landing gains keep the full rate's bits whatever
// the segments' lengths, the pedal and the keys' dampers.
TEST(BankRender, AStepsEntriesMoveAsAtTheFullRate) {
  std::array<float, synth::kKeys> strengths{};
  for (std::size_t k = 0; k < strengths.size(); ++k) strengths[k] = 0.5f + 0.01f * float(k);
  Bank split(spaced_strings(), strengths, 256), whole(spaced_strings(), strengths, 256);
  split.split_rates(kRate);
  for (Bank* b : {&split, &whole}) {
    for (std::size_t i = 0; i < 60; ++i) {
      b->add({90.0 + 31.0 * double(i), 0.3, 0.8 + 0.01 * double(i), 4.0, 0.2 * double(i)}, i % 3,
             i % 20, {1.0f, 0.5f, 0.1f}, 0, kRate);
    }
  }
  ASSERT_GT(split.at_rate(1)->holds().size(), 0u);
  ASSERT_GT(split.at_rate(4)->holds().size(), 0u);
  Dampers dampers;
  dampers.apply(pack(EventKind::NoteOn(3, 80)));
  RateLadder ladder(2, kBlockFrames);
  std::vector<float> l(kBlockFrames), r(kBlockFrames);
  uint64_t clock = 0;
  std::size_t at = 0;
  for (std::size_t frames : {1024u, 7u, 300u, 1u, 513u, 64u, 1000u, 3u, 777u, 1024u}) {
    SCOPED_TRACE(::testing::Message() << "segment " << at++ << " of " << frames);
    dampers.apply(pack(EventKind::Sustain(at % 3 == 0 ? 0 : 70)));
    if (at == 5) dampers.apply(pack(EventKind::NoteOff(3)));
    whole.render(segment_render(dampers, l, r, frames, true), frames);
    ladder.begin(clock, frames);
    split.render(segment_render(dampers, l, r, frames, true, &ladder, clock), frames);
    clock += frames;
    ASSERT_EQ(split.size(), whole.size());
    for (std::size_t k = 0; k <= kRateSteps; ++k) {
      const Bank& bank = *split.at_rate(k);
      for (std::size_t i = 0; i < bank.identities().size(); ++i) {
        const std::ptrdiff_t j = whole.find(bank.identities()[i]);
        ASSERT_GE(j, 0) << "step " << k << " entry " << i;
        EXPECT_EQ(bank.phasor(i), whole.phasor(static_cast<std::size_t>(j)))
            << "step " << k << " entry " << i;
        EXPECT_EQ(bank.landings()[i].gain, whole.landings()[static_cast<std::size_t>(j)].gain)
            << "step " << k << " entry " << i;
      }
    }
  }
}

// A step's bank samples each entry at the step's instants: Im(z s^(t - clock)) for the phasor z
// it entered the segment with and the segment's step s. Entries whose steps change with the
// pedal sit among ones whose steps stand, the last eight partly filled; the segments' lengths
// move the first instant, and two of the same length see the pedal move between them, so a
// power taken for the wrong entry, instant, length or step shows here.
TEST(BankRender, AStepsInstantsSampleEachEntrysOwnPhasor) {
  Bank split(spaced_strings(), unit_strengths(), 256);
  split.split_rates(kRate);
  for (std::size_t i = 0; i < 45; ++i) {
    split.add({70.0 + 23.0 * double(i), 0.3, 0.8 + 0.01 * double(i), 4.0, 0.2 * double(i)}, i % 2,
              i % 20, {1.0f, 0.5f, 0.1f}, 0, kRate);
  }
  Dampers dampers;
  RateLadder ladder(2, kBlockFrames);
  std::vector<float> l(kBlockFrames), r(kBlockFrames);
  uint64_t clock = 0;
  std::size_t at = 0, checked = 0;
  for (std::size_t frames : {1024u, 7u, 300u, 1u, 513u, 64u, 1000u, 3u, 777u, 1024u, 1024u, 5u}) {
    SCOPED_TRACE(::testing::Message() << "segment " << at++ << " of " << frames);
    dampers.apply(pack(EventKind::Sustain(at % 3 == 0 ? 0 : 40 + 20 * (at % 4))));
    std::array<std::vector<Complex>, kRateSteps + 1> before;
    for (std::size_t k = 1; k <= kRateSteps; ++k) {
      for (std::size_t i = 0; i < split.at_rate(k)->holds().size(); ++i) {
        before[k].push_back(split.at_rate(k)->phasor(i));
      }
    }
    ladder.begin(clock, frames);
    split.render(segment_render(dampers, l, r, frames, false, &ladder, clock), frames);
    for (std::size_t k = 1; k <= kRateSteps; ++k) {
      const Bank& bank = *split.at_rate(k);
      ASSERT_EQ(bank.holds().size(), before[k].size()) << "step " << k;
      const std::span<float> got = ladder.input(k, 0);
      for (std::size_t m = 0; m < got.size(); ++m) {
        const uint64_t t = (ladder.first(k) + m) << k;
        double want = 0;
        for (std::size_t i = 0; i < before[k].size(); ++i) {
          want += (before[k][i] * std::pow(bank.holds()[i].step, double(t - clock))).imag();
        }
        ASSERT_NEAR(got[m], want, 1e-5 * double(before[k].size()))
            << "step " << k << " instant " << m;
        ++checked;
      }
    }
    clock += frames;
  }
  EXPECT_GT(checked, 1000u);
}

// Offline, where no event falls for a while, a step's bank renders a stretch of its instants in
// one call, and the blocks take their instants from it. The strings here lie under their keys'
// dampers with the pedal up, so they land through the stretch's block ends (a landing ends at a
// block end, as at the end of a block's segment); most decay fast enough to fall silent within
// it, one after another, and a few high ones ring on. Block by block the ladder must hear what
// blocks rendered one at a time hear, to rounding; and where the blocks' bank has no string of a
// step left, the stretch must add nothing either: a string silent at a block end stops there, as
// it would have left the bank.
TEST(BankRender, AStepsBankRendersAheadThroughAQuiet) {
  for (bool stereo : {false, true}) {
    SCOPED_TRACE(stereo ? "stereo" : "mono");
    Bank blocks(spaced_strings(), unit_strengths(), 256),
        ahead(spaced_strings(), unit_strengths(), 256);
    for (Bank* b : {&blocks, &ahead}) {
      b->split_rates(kRate);
      for (std::size_t i = 0; i < 40; ++i) {
        b->add({80.0 + 37.0 * double(i), 0.3, 12.0 + 1.5 * double(i), 4.0, 0.3 * double(i)}, 2,
               i % 4, {1.0f, 0.5f, 0.1f}, 0, kRate);
      }
      for (std::size_t i = 0; i < 6; ++i) {  // at step 1, ringing on
        b->add({1000.0 + 90.0 * double(i), 0.3, 0.5, 4.0, 0.7 * double(i)}, 2, i % 4,
               {1.0f, 0.5f, 0.1f}, 0, kRate);
      }
    }
    for (std::size_t k = 1; k <= kRateSteps; ++k) ASSERT_GT(ahead.at_rate(k)->holds().size(), 0u);
    const Dampers dampers;
    constexpr std::size_t kBlocks = 40;
    RateLadder ladder_blocks(2, kBlockFrames), ladder_ahead(2, kBlockFrames);
    std::vector<float> l(kBlockFrames), r(kBlockFrames);
    std::array<bool, kRateSteps + 1> emptied{};
    for (std::size_t b = 0; b < kBlocks; ++b) {
      SCOPED_TRACE(::testing::Message() << "block " << b);
      const uint64_t clock = b * kBlockFrames;
      ladder_blocks.begin(clock, kBlockFrames);
      blocks.render(segment_render(dampers, l, r, kBlockFrames, stereo, &ladder_blocks, clock),
                    kBlockFrames);
      ladder_ahead.begin(clock, kBlockFrames);
      Bank::Render quiet =
          segment_render(dampers, l, r, kBlockFrames, stereo, &ladder_ahead, clock);
      quiet.quiet = (kBlocks - b) * kBlockFrames;
      ahead.render(quiet, kBlockFrames);
      if (b == 0) {
        EXPECT_TRUE(ahead.holds_ahead());
      }
      for (std::size_t k = 1; k <= kRateSteps; ++k) {
        for (std::size_t side = 0; side < 2; ++side) {
          const std::span<float> want = ladder_blocks.input(k, side);
          const std::span<float> got = ladder_ahead.input(k, side);
          ASSERT_EQ(got.size(), want.size());
          for (std::size_t m = 0; m < got.size(); ++m) {
            if (emptied[k]) {
              ASSERT_EQ(got[m], 0.0f) << "step " << k << " instant " << m;
            }
            ASSERT_NEAR(got[m], want[m], 2e-6)
                << "step " << k << " side " << side << " instant " << m;
          }
        }
        emptied[k] = blocks.at_rate(k)->holds().empty();
      }
    }
    // The fast strings fell silent, and the last stretch ended with the quiet.
    for (std::size_t k = 2; k <= kRateSteps; ++k) EXPECT_TRUE(emptied[k]) << "step " << k;
    EXPECT_EQ(ahead.size(), blocks.size());
    EXPECT_EQ(ahead.at_rate(1)->holds().size(), 6u);
    EXPECT_FALSE(ahead.holds_ahead());
  }
}

// The banks of every rate land their entries through ramps they share, one bank after another
// in each segment. Each must still render the bits it renders without the others: here the
// full-rate bank lands many more entries than the steps' banks (its ramps pass through every
// group many times over), and the steps' banks land strings of several keys, the entries of one
// key sharing a ramp, so that neighbours read ramps of two groups.
TEST(BankRender, TheBanksOfEveryRateLandApartFromEachOther) {
  const float c = static_cast<float>(1.0 - std::exp(-1.0 / (0.07 * kRate)));
  // A damper strength of its own for each key: every key that falls lands to a target of its own.
  std::array<float, synth::kKeys> strengths{};
  for (std::size_t k = 0; k < strengths.size(); ++k) strengths[k] = 0.2f + 0.01f * float(k);
  const auto add_low = [](Bank& bank) {
    // At each step, strings of nine keys in turn: the ninth lands on a ramp of the second group
    // and the next one, of the first key again, on the first group's ramp at the same place.
    for (double base : {100.0, 200.0, 500.0, 1000.0}) {
      for (std::size_t j = 0; j < 18; ++j) {
        bank.add({base * (1.0 + 0.02 * double(j)), 0.2, 1.5, 3.0, 0.1 * double(j)}, 2, j % 9,
                 {1.0f, 0.6f, 0.2f}, 0, kRate);
      }
    }
  };
  const auto add_full = [](Bank& bank) {
    for (std::size_t i = 0; i < 160; ++i) {
      bank.add({6000.0 + 37.0 * double(i), 0.1, 2.0, 0.0, 0.2 * double(i)}, 0, 0,
               {0.8f, 0.5f, -0.3f}, 0, kRate);
      bank.set_landing(i, 0.2f + 0.004f * float(i), 1.5f - 0.004f * float(i));
    }
  };
  for (OscKernel kernel : bank_kernels()) {
    SCOPED_TRACE(::testing::Message() << "kernel " << int(kernel));
    Bank low(spaced_strings(), strengths, 256), full(spaced_strings(), strengths, 256),
        both(spaced_strings(), strengths, 256);
    for (Bank* b : {&low, &full, &both}) b->split_rates(kRate);
    add_low(low);
    add_full(full);
    add_full(both);
    add_low(both);
    ASSERT_EQ(both.size(), low.size() + full.size());
    Dampers dampers;
    RateLadder ladder_low(2, kBlockFrames), ladder_full(2, kBlockFrames),
        ladder_both(2, kBlockFrames);
    uint64_t clock = 0;
    for (std::size_t frames : {256u, 100u, 1024u, 37u, 512u}) {
      SCOPED_TRACE(::testing::Message() << "frames " << frames);
      std::vector<float> low_l(frames), low_r(frames), full_l(frames), full_r(frames),
          both_l(frames), both_r(frames);
      const auto render = [&](Bank& bank, RateLadder& ladder, std::vector<float>& l,
                              std::vector<float>& r) {
        ladder.begin(clock, frames);
        Bank::Render render;
        render.dampers = &dampers;
        render.damper_base = 0.3f;
        render.landing = c;
        render.stereo = true;
        render.left = l;
        render.right = r;
        render.kernel = kernel;
        render.ladder = &ladder;
        render.ladder_left = 0;
        render.ladder_right = 1;
        render.clock = clock;
        bank.render(render, frames);
      };
      render(low, ladder_low, low_l, low_r);
      render(full, ladder_full, full_l, full_r);
      render(both, ladder_both, both_l, both_r);
      clock += frames;
      EXPECT_EQ(both_l, full_l);
      EXPECT_EQ(both_r, full_r);
      for (std::size_t k = 1; k <= kRateSteps; ++k) {
        for (std::size_t bus : {0u, 1u}) {
          const std::span<float> got = ladder_both.input(k, bus), want = ladder_low.input(k, bus);
          EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end()))
              << "step " << k << " bus " << bus;
        }
      }
    }
    // The steps' banks did land (and sound), or the comparison shows nothing.
    bool sounded = false;
    for (std::size_t k = 1; k <= kRateSteps; ++k) {
      for (float x : ladder_low.input(k, 0)) sounded = sounded || x != 0.0f;
    }
    EXPECT_TRUE(sounded);
  }
}

TEST(BankRender, QuietEntriesLeaveAndLandedGainsFoldIntoThePhasor) {
  Bank bank(spaced_strings(), unit_strengths(), 16);
  bank.add({500.0, 1e-6, 1.0, 0.0, 0.0}, 0, 0, {1, 1, 0}, 0, kRate);   // -120 dB
  bank.add({600.0, 0.1, 1.0, 0.0, 0.0}, 0, 0, {1, 1, 0}, 0, kRate);
  bank.add({700.0, 0.1, 1.0, 0.0, 0.0}, 0, 0, {1, 1, 0}, 0, kRate);
  bank.set_landing(2, 0.50001f, 0.5f);  // within 0.01 % of its target
  Dampers dampers;
  std::vector<float> left(256), right(256);
  Bank::Render r;
  r.dampers = &dampers;
  r.landing = 0.0003f;
  r.left = left;
  r.right = right;
  bank.render(r, 256);
  ASSERT_EQ(bank.size(), 2u);
  EXPECT_TRUE(bank.consistent());
  std::vector<double> freqs;
  for (const Osc& o : bank.oscs()) {
    freqs.push_back(std::atan2(o.step.imag(), o.step.real()) * kRate / (2 * std::numbers::pi));
  }
  std::sort(freqs.begin(), freqs.end());
  EXPECT_NEAR(freqs[0], 600.0, 1e-9);
  EXPECT_NEAR(freqs[1], 700.0, 1e-9);
  const std::ptrdiff_t landed = bank.find({std::bit_cast<uint64_t>(700.0), std::bit_cast<uint64_t>(1.0)});
  ASSERT_GE(landed, 0);
  EXPECT_EQ(bank.landings()[landed].gain, 1.0f);
  EXPECT_EQ(bank.landings()[landed].target, 1.0f);
  EXPECT_NEAR(std::abs(bank.oscs()[landed].phasor), 0.05 * std::exp(-256.0 / kRate), 1e-9);
}

TEST(BankRender, AFallingDamperTakesGainOnceAndAHeldKeyKeepsItsStep) {
  Bank bank(spaced_strings(), unit_strengths(), 16);
  bank.add({1010.0, 0.1, 1.0, 20.0, 0.0}, 2, 5, {1, 1, 0}, 0, kRate);
  Dampers dampers;
  dampers.apply(pack(EventKind::NoteOn(26, 80)));  // key index 5 held
  std::vector<float> left(1024), right(1024);
  Bank::Render r;
  r.dampers = &dampers;
  r.damper_base = 0.25f;
  r.landing = 0.01f;
  r.left = left;
  r.right = right;
  bank.render(r, 512);
  EXPECT_EQ(bank.holds()[0].step, bank.oscs()[0].step) << "held: undamped";
  EXPECT_EQ(bank.landings()[0].target, 1.0f);
  dampers.apply(pack(EventKind::NoteOff(26)));
  bank.render(r, 512);
  EXPECT_EQ(bank.holds()[0].step, bank.oscs()[0].damped_step) << "released, pedal up";
  EXPECT_EQ(bank.holds()[0].level, 1.0f);
  // The gain glided most of the way to 0.25 and then landed, folding 0.25 into the phasor.
  bank.render(r, 1024);
  EXPECT_EQ(bank.landings()[0].gain, 1.0f);
  dampers.apply(pack(EventKind::NoteOn(26, 80)));
  dampers.apply(pack(EventKind::NoteOff(26)));
  const Complex before = bank.oscs()[0].phasor;
  bank.render(r, 1);
  EXPECT_EQ(bank.landings()[0].target, 1.0f) << "the damper level only rises: no second drop";
  EXPECT_NEAR(std::abs(bank.oscs()[0].phasor), std::abs(before) * std::abs(bank.oscs()[0].damped_step),
              1e-15);
  // Segments in which nothing moves leave the bank as it stands; a landing set after them glides.
  bank.render(r, 64);
  bank.render(r, 64);
  bank.set_landing(0, 1.0f, 0.5f);
  bank.render(r, 64);
  EXPECT_LT(bank.landings()[0].gain, 1.0f);
  EXPECT_GT(bank.landings()[0].gain, 0.5f);
}

// ---- Engine -------------------------------------------------------------------------------------

Params drive_model() {
  Params p;
  EXPECT_TRUE(p.set("reverb_amount", 0).ok());
  EXPECT_TRUE(p.set("resonance_model", 1).ok());
  EXPECT_TRUE(p.set("string_ring", 0).ok());
  return p;
}

// With the pedal down, a dense run of strikes keeps well over ten thousand strings ringing; the
// engine's bank holds them in the room it reserved at construction and never allocates on the
// sound thread to make more.
TEST(SynthStrings, ADenseRunWithThePedalDownStaysWithinTheBanksRoom) {
  SynthEngine e(Params(), kRate, QualityLevel::Final, 1);
  ASSERT_NE(e.bank(), nullptr);
  const std::size_t room = e.bank()->room();
  std::vector<float> l(1024), r(1024);
  e.event(0, pack(EventKind::Sustain(127)));
  e.process(l, r);
  // Every key at three velocities, announced ahead in batches of 24 as a live player would, so
  // that the note-ons take prepared notes and only the bank could allocate.
  std::vector<std::pair<uint8_t, uint8_t>> notes;
  for (uint8_t velocity : {70, 95, 120}) {
    for (uint8_t key = 21; key <= 108; ++key) notes.push_back({key, velocity});
  }
  uint64_t during = 0;
  std::size_t most = 0;
  for (std::size_t from = 0; from < notes.size(); from += 24) {
    const std::size_t to = std::min(notes.size(), from + 24);
    for (std::size_t i = from; i < to; ++i) e.prefetch(notes[i].first, notes[i].second);
    // A guard against a hang, not a timing.
    for (int wait = 0; wait < 600000 && e.prepared_ahead() < to - from; ++wait) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ASSERT_EQ(e.prepared_ahead(), to - from);
    for (std::size_t i = from; i < to; ++i) {
      e.event(static_cast<uint32_t>(40 * (i - from)),
              pack(EventKind::NoteOn(notes[i].first, notes[i].second)));
    }
    ThreadAllocationCount allocations;
    e.process(l, r);
    during += allocations.count();
    most = std::max(most, e.bank()->size());
  }
  EXPECT_GT(most, 16384u) << "past the room the bank used to have";
  EXPECT_EQ(e.bank()->room(), room);
  EXPECT_LE(most, room);
  EXPECT_EQ(during, 0u);
  EXPECT_EQ(e.take_parts().not_ready, 0u);
}

TEST(SynthStrings, APedalPressSwellsOnlyTheFreedStringsOfOtherKeys) {
  SynthEngine e(drive_model(), kRate, QualityLevel::Final, 1);
  ASSERT_NE(e.bank(), nullptr);
  std::vector<float> l(1024), r(1024);
  e.event(0, pack(EventKind::NoteOn(43, 100)));  // held throughout (index 22)
  e.event(0, pack(EventKind::NoteOn(55, 100)));  // an octave up, key index 34
  e.event(10, pack(EventKind::NoteOff(55)));
  e.process(l, r);
  // Pedal up: only the held key's strings ring so far. The entries at every rate count.
  const auto for_each_hold = [&](const auto& f) {
    for (std::size_t k = 0; k <= kRateSteps; ++k) {
      if (const Bank* b = e.bank()->at_rate(k)) {
        for (const Bank::Hold& h : b->holds()) f(h);
      }
    }
  };
  const auto count_of = [&](uint64_t key) {
    std::size_t n = 0;
    for_each_hold([&](const Bank::Hold& h) { n += h.key == key ? 1 : 0; });
    return n;
  };
  ASSERT_GT(e.bank()->size(), 0u);
  EXPECT_EQ(count_of(22), e.bank()->size());
  const std::size_t before = e.bank()->size();
  e.event(0, pack(EventKind::Sustain(127)));
  e.process(l, r);
  EXPECT_GT(e.bank()->size(), before) << "the pedal freed strings to ring";
  // Neither voice swells a held key's strings (nor its own); the released key 34 is rung by the
  // voice of key 22.
  EXPECT_EQ(count_of(22), before);
  EXPECT_GT(count_of(34), 0u);
  for_each_hold([](const Bank::Hold& h) { EXPECT_LE(h.key, synth::kLastDampedKey); });
  // Lifting the pedal and pressing it to the same depth again swells nothing more.
  e.event(0, pack(EventKind::Sustain(0)));
  e.process(l, r);
  const std::size_t settled = e.bank()->size();
  e.event(0, pack(EventKind::Sustain(127)));
  e.process(l, r);
  EXPECT_LE(e.bank()->size(), settled);
}

TEST(SynthStrings, TheBankRingsOnAfterTheVoicesAndThenLeaves) {
  SynthEngine e(drive_model(), kRate, QualityLevel::Final, 1);
  std::vector<float> l(1024), r(1024);
  e.event(0, pack(EventKind::Sustain(127)));
  for (uint8_t k : {48, 55, 60, 64, 67}) e.event(0, pack(EventKind::NoteOn(k, 110)));
  e.process(l, r);
  ASSERT_GT(e.bank()->size(), 0u);
  EXPECT_FALSE(e.idle());
  for (uint8_t k : {48, 55, 60, 64, 67}) e.event(0, pack(EventKind::NoteOff(k)));
  e.event(0, pack(EventKind::Sustain(0)));
  int blocks = 0;
  while (!e.idle() && blocks < 3000) {
    e.process(l, r);
    ++blocks;
  }
  EXPECT_TRUE(e.idle());
  EXPECT_TRUE(e.bank()->empty());
  EXPECT_TRUE(e.bank()->consistent());
}

// ---- Strands ------------------------------------------------------------------------------------

TEST(SynthStrands, VoicesChooseTheirStrandMode) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, double>> set;
    int32_t mode;
  };
  const std::vector<Case> cases = {
      {"neutral piano", {{"seed", 0}}, 2},
      {"neutral piano with rattle", {{"seed", 0}, {"rattle", 1}}, 1},
      {"coupled, glassy", {{"seed", 12345}, {"seed_knobs", 1}, {"seed_texture", 0}}, 0},
      {"coupled, grainy", {{"seed", 12345}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Params p;
    ASSERT_TRUE(p.set("reverb_amount", 0).ok());
    for (const auto& [name, value] : c.set) ASSERT_TRUE(p.set(name, value).ok());
    SynthEngine e(p, kRate, QualityLevel::Regular, 1);
    std::vector<float> l(1024), r(1024);
    e.event(0, pack(EventKind::NoteOn(60, 100)));
    e.process(l, r);
    ASSERT_EQ(e.active_voices(), 1u);
    e.for_each_voice([&](const Voice& v) {
      EXPECT_EQ(v.strand_mode, c.mode);
      if (v.strand_mode == 2) return;
      // Whole blocks end on a tick: every strand sits exactly at its tick's gain.
      EXPECT_EQ(v.strand_norms, v.strand_gains);
      EXPECT_EQ(v.started, 1u);
      EXPECT_GT(v.strand_freqs[0], 0.0);
    });
  }
}

TEST(SynthStrands, TicksFollowTheVoiceAgeWhateverThePieces) {
  Params p;
  ASSERT_TRUE(p.set("reverb_amount", 0).ok());
  ASSERT_TRUE(p.set("rattle", 1).ok());
  const auto voice_after = [&](std::size_t piece) {
    SynthEngine e(p, kRate, QualityLevel::Regular, 1);
    e.event(0, pack(EventKind::NoteOn(60, 100)));
    std::vector<float> l(1024), r(1024);
    std::size_t done = 0;
    while (done < 3072) {
      const std::size_t n = std::min(piece, 3072 - done);
      e.process_piece(std::span(l).first(n), std::span(r).first(n));
      done += n;
    }
    Voice out;
    e.for_each_voice([&](const Voice& v) { out = v; });
    return out;
  };
  const Voice whole = voice_after(1024);
  for (std::size_t piece : {300u, 128u, 7u}) {
    SCOPED_TRACE(piece);
    const Voice v = voice_after(piece);
    ASSERT_EQ(v.age, whole.age);
    EXPECT_EQ(v.motion_rng, whole.motion_rng) << "six ticks drew the same numbers";
    for (std::size_t k = 0; k < kStrandCount; ++k) {
      EXPECT_NEAR(v.strand_norms[k], whole.strand_norms[k], 1e-9 * whole.strand_norms[k]);
    }
    ASSERT_EQ(v.oscs.size(), whole.oscs.size());
    for (std::size_t i = 0; i < v.oscs.size(); ++i) {
      EXPECT_NEAR(std::abs(v.oscs[i].phasor - whole.oscs[i].phasor), 0.0,
                  1e-9 * std::abs(whole.oscs[i].phasor) + 1e-15);
    }
  }
}

}  // namespace
}  // namespace melvark
