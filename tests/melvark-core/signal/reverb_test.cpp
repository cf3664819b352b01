#include "melvark-core/signal/reverb.h"

#include <cmath>
#include <complex>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "melvark-core/signal/dsp.h"
#include "melvark-core/signal/fft.h"
#include "melvark-core/rng.h"
#include "test_util.h"

namespace melvark {
namespace {

const RoomShape& shape_of(uint32_t character) { return *dsp::room_shape(character); }

// Energy that reaches the two outputs when one signal feeds both inputs.
double mean_output_energy(const Irs& irs) {
  const auto& r = irs.responses;
  double left = 0, right = 0;
  for (std::size_t i = 0; i < r[0].size(); ++i) {
    const double l = double(r[0][i]) + double(r[2][i]);
    const double rr = double(r[1][i]) + double(r[3][i]);
    left += l * l;
    right += rr * rr;
  }
  return (left + right) / 2;
}

TEST(BandRt, FollowsDecayBassAndTrebleRatios) {
  const RoomShape& cavern = shape_of(28);
  // 63 Hz band of a long cavern: the surfaces lengthen it by 1.3^1.2, air barely shortens it.
  auto rt = reverb::band_rt(cavern, 10.0, 0.3);
  EXPECT_NEAR(rt[0], 1.0 / (1.0 / (10.0 * std::pow(1.3, 1.2)) + 0.0004971014492753624), 1e-9);
  EXPECT_NEAR(rt[0], 13.6, 0.05);
  // The two middle bands have surface factor 1: only air shortens them.
  EXPECT_NEAR(rt[3], 1.0 / (0.1 + 0.014913043478260867), 1e-12);

  // Decays of 0.05 s or less all count as 0.05 s.
  for (double decay : {-1.0, 0.0, 0.01, 0.05})
    EXPECT_EQ(reverb::band_rt(cavern, decay, 0.5), reverb::band_rt(cavern, 0.05, 0.5)) << decay;

  // With full brightness the treble ratio no longer matters: every upper factor is 1.
  RoomShape dull = cavern;
  dull.treble_ratio = 0.2;
  auto bright = reverb::band_rt(cavern, 2.0, 1.0);
  auto bright_dull = reverb::band_rt(dull, 2.0, 1.0);
  for (std::size_t b = 5; b < reverb::kBands; ++b) EXPECT_EQ(bright[b], bright_dull[b]) << b;
  // At brightness 0 the treble ratio shortens the top band strongly.
  EXPECT_LT(reverb::band_rt(dull, 2.0, 0.0)[8], 0.5 * reverb::band_rt(cavern, 2.0, 0.0)[8]);

  // A plate has no air absorption: its middle bands ring exactly as long as the decay.
  const RoomShape& plate = shape_of(23);
  auto plate_rt = reverb::band_rt(plate, 1.6, 0.8);
  EXPECT_NEAR(plate_rt[3], 1.6, 1e-12);
  EXPECT_NEAR(plate_rt[4], 1.6, 1e-12);
}

// Whether bin frequency f lies strictly inside band b's triangle (63 Hz · 2^b, one octave
// either side; the end bands reach down to 0 and up to Nyquist).
bool in_band(double f, std::size_t b) {
  const double lo = b == 0 ? -1.0 : 63.0 * std::pow(2.0, double(b) - 1.0);
  const double hi = b == 8 ? 1e300 : 63.0 * std::pow(2.0, double(b) + 1.0);
  return f > lo && f < hi;
}

TEST(BandNoise, DrawsOnlyForBinsInsideTheBandAndStaysThere) {
  struct Case {
    std::size_t n;
    double fs;
    std::size_t band;
    std::size_t transform;
  };
  const Case cases[] = {{1, 48000, 0, 1024},    {1, 48000, 8, 1024}, {1000, 44100, 4, 1024},
                        {1025, 48000, 2, 2048}, {4096, 48000, 5, 4096},
                        {3000, 96000, 8, 4096}, {5000, 16000, 1, 8192}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "n " << c.n << " band " << c.band);
    Rng rng(77);
    const std::vector<double> z = reverb::band_noise(rng, c.n, c.fs, c.band);
    ASSERT_EQ(z.size(), c.n);

    std::size_t bins = 0;
    for (std::size_t k = 1; k < c.transform / 2; ++k)
      if (in_band(double(k) * c.fs / double(c.transform), c.band)) ++bins;
    Rng reference(77);
    for (std::size_t i = 0; i < 8 * bins; ++i) reference.next();
    EXPECT_EQ(rng.state(), reference.state());

    // When the whole transform is returned its spectrum shows the band and nothing else.
    if (c.n == c.transform) {
      RealFft<double> fft(c.n);
      AlignedVec<double> in(z.begin(), z.end());
      AlignedVec<std::complex<double>> spectrum(c.n / 2 + 1);
      fft.forward(in.data(), spectrum.data());
      double inside = 0, outside = 0;
      for (std::size_t k = 0; k <= c.n / 2; ++k) {
        const double e = std::norm(spectrum[k]);
        (k > 0 && k < c.n / 2 && in_band(double(k) * c.fs / double(c.n), c.band) ? inside
                                                                                   : outside) += e;
      }
      EXPECT_GT(inside, 0.0);
      EXPECT_LT(outside, 1e-20 * inside);
    }
  }
}

TEST(Irs, PlainCharactersUseThePlainGeneratorTwice) {
  for (uint32_t character : {0u, 29u, 40u}) {
    SCOPED_TRACE(character);
    const ReverbSpec spec{0.2, 0.8, 0.4, 0.005, 0.5, character};
    auto irs = reverb::irs(spec, 16000, 5);
    ASSERT_EQ(irs->responses.size(), 2u);
    const std::vector<double> left = spec.ir(16000, 5 ^ 0x200411);
    const std::vector<double> right = spec.ir(16000, 5 ^ 0x200422);
    ASSERT_EQ(irs->responses[0].size(), left.size());
    ASSERT_EQ(irs->responses[1].size(), right.size());
    for (std::size_t i = 0; i < left.size(); ++i) {
      ASSERT_EQ(irs->responses[0][i], static_cast<float>(left[i])) << i;
      ASSERT_EQ(irs->responses[1][i], static_cast<float>(right[i])) << i;
    }
  }
}

TEST(Irs, EveryRoomGivesFourEqualResponsesOfUnitMeanEnergy) {
  const double fs = 16000;
  for (uint32_t character = 1; character <= dsp::kRoomCount; ++character) {
    const RoomShape& room = shape_of(character);
    SCOPED_TRACE(room.name);
    const ReverbSpec spec{room.amount,     room.decay_s,    room.size,
                          room.predelay_ms / 1000, room.brightness, character};
    auto irs = reverb::irs(spec, fs, 11);
    ASSERT_EQ(irs->responses.size(), 4u);
    for (const auto& r : irs->responses) {
      ASSERT_EQ(r.size(), irs->responses[0].size());
      for (float x : r) ASSERT_TRUE(std::isfinite(x));
    }
    EXPECT_NEAR(mean_output_energy(*irs), 1.0, 1e-4);
    // Long enough for the slowest band to die away, never longer than 14 s.
    const auto rt = reverb::band_rt(room, room.decay_s, room.brightness);
    double longest = 0;
    for (double t : rt) longest = std::max(longest, t);
    EXPECT_GE(double(irs->responses[0].size()), std::min(1.15 * longest, 14.0) * fs);
    EXPECT_LE(irs->responses[0].size(), std::size_t(14 * fs) + 1);
    // Each path differs from the others: no source/microphone pair is a copy of another.
    EXPECT_NE(irs->responses[0], irs->responses[1]);
    EXPECT_NE(irs->responses[0], irs->responses[2]);
  }
}

TEST(Irs, LongCavernIsCutAtFourteenSeconds) {
  auto irs = reverb::irs(ReverbSpec{0.35, 10.0, 1.0, 0.05, 0.3, 28}, 8000, 3);
  ASSERT_EQ(irs->responses.size(), 4u);
  EXPECT_EQ(irs->responses[0].size(), 14u * 8000 + 1);
}

TEST(Irs, PlateTailStartsAtThePredelayWithTheHighestBandFirst) {
  // Predelay 20 ms at 48 kHz: 960 samples. Band 8 (16 kHz) is dispersed by
  // sqrt(1000/16000) * (0.3 + 0.5) * 4 ms = 0.8 ms = 38.4 samples, truncated to 38; its
  // envelope is 0 at its first sample, so sound starts one sample later.
  const ReverbSpec spec{0.25, 1.0, 0.3, 0.02, 0.8, 23};
  auto irs = reverb::irs(spec, 48000, 9);
  ASSERT_EQ(irs->responses.size(), 4u);
  const std::size_t first = 960 + 38 + 1;
  for (const auto& r : irs->responses) {
    for (std::size_t i = 0; i < first; ++i) ASSERT_EQ(r[i], 0.0f) << i;
    EXPECT_NE(r[first], 0.0f);
  }
}

TEST(Irs, NothingArrivesBeforeThePredelay) {
  // The direct sound is never part of the room; the first reflection comes at least 0.4 ms
  // after it, blurred by a few samples.
  const ReverbSpec spec{0.3, 1.2, 0.5, 0.03, 0.5, 12};
  auto irs = reverb::irs(spec, 48000, 4);
  const std::size_t quiet = std::size_t(0.03 * 48000) - 20;
  for (const auto& r : irs->responses)
    for (std::size_t i = 0; i < quiet; ++i) ASSERT_EQ(r[i], 0.0f) << i;
}

TEST(Irs, MemoSharesByEverySettingButTheAmount) {
  const double fs = 8000;
  const ReverbSpec base{0.3, 0.6, 0.2, 0.004, 0.5, 3};
  auto first = reverb::irs(base, fs, 1001);
  EXPECT_EQ(reverb::irs(base, fs, 1001), first);
  ReverbSpec louder = base;
  louder.amount = 0.9;
  EXPECT_EQ(reverb::irs(louder, fs, 1001), first);

  struct Change {
    const char* what;
    ReverbSpec spec;
    double fs;
    uint64_t seed;
  };
  auto with = [&](auto edit) {
    ReverbSpec s = base;
    edit(s);
    return s;
  };
  const Change changes[] = {
      {"decay", with([](ReverbSpec& s) { s.decay = 0.61; }), fs, 1001},
      {"size", with([](ReverbSpec& s) { s.size = 0.21; }), fs, 1001},
      {"predelay", with([](ReverbSpec& s) { s.predelay = 0.005; }), fs, 1001},
      {"brightness", with([](ReverbSpec& s) { s.brightness = 0.51; }), fs, 1001},
      {"character", with([](ReverbSpec& s) { s.character = 4; }), fs, 1001},
      {"sample rate", base, 8001, 1001},
      {"seed", base, fs, 1002},
  };
  for (const Change& c : changes) {
    auto other = reverb::irs(c.spec, c.fs, c.seed);
    EXPECT_NE(other, first) << c.what;
    EXPECT_NE(other->responses, first->responses) << c.what;
  }
}

TEST(Irs, SeventhKeyDropsTheOldestAndRegenerationRepeatsIt) {
  const double fs = 8000;
  const ReverbSpec spec{0.3, 0.5, 0.1, 0.002, 0.5, 2};
  auto oldest = reverb::irs(spec, fs, 2000);
  // Five newer keys keep it (six entries in all)...
  for (uint64_t seed = 2001; seed <= 2005; ++seed) (void)reverb::irs(spec, fs, seed);
  EXPECT_EQ(reverb::irs(spec, fs, 2000), oldest);
  // ...but asking for 2000 again does not refresh its place; one more key pushes it out.
  (void)reverb::irs(spec, fs, 2006);
  auto again = reverb::irs(spec, fs, 2000);
  EXPECT_NE(again, oldest);
  // Generation is deterministic: the regenerated room is the same room.
  EXPECT_EQ(again->responses, oldest->responses);
  // The newest keys are still remembered.
  EXPECT_EQ(reverb::irs(spec, fs, 2006), reverb::irs(spec, fs, 2006));
}

TEST(Irs, ThreadsAskingAtOnceShareOneRoom) {
  // Eight threads ask for the same new room at once: however many generate it, one is kept and
  // all share it.
  const double fs = 8000;
  const ReverbSpec spec{0.3, 0.7, 0.3, 0.003, 0.4, 5};
  std::vector<std::shared_ptr<const Irs>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t)
    threads.emplace_back([&, t] { got[t] = reverb::irs(spec, fs, 3100); });
  for (auto& th : threads) th.join();
  for (std::size_t t = 1; t < got.size(); ++t) EXPECT_EQ(got[t], got[0]);
  // One memo place: five other rooms later, the shared one is still remembered.
  for (uint64_t seed = 3101; seed <= 3105; ++seed) (void)reverb::irs(spec, fs, seed);
  EXPECT_EQ(reverb::irs(spec, fs, 3100), got[0]);
}

// A room pushed out of the memo comes back from its file (here a planted one, to show the file
// is what is read), and a file that cannot hold a room is passed over for a new generation.
TEST(Irs, RoomsAreKeptOnDiskAndADamagedFileIsGeneratedAgain) {
  // A cache of the test's own (the program's other tests may switch caches off).
  testing::TempDir dir;
  testing::EnvScope env;
  env.set("TMPDIR", dir.path().string());
  env.unset("MELVARK_NO_CACHE");
  const double fs = 8000;
  const ReverbSpec spec{0.3, 0.4, 0.15, 0.002, 0.5, 3};
  const std::optional<std::filesystem::path> file = reverb::kept_file(spec, fs, 5000);
  if (!file) GTEST_SKIP() << "no cache here (MELVARK_NO_CACHE, or no private folder)";
  std::filesystem::remove(*file);
  const std::vector<std::vector<float>> made = reverb::irs(spec, fs, 5000)->responses;
  ASSERT_TRUE(std::filesystem::exists(*file));
  const std::vector<std::filesystem::path> files = {*file};
  auto push_out = [&] {
    for (uint64_t seed = 5001; seed <= 5000 + reverb::kMemoEntries; ++seed) (void)reverb::irs(spec, fs, seed);
  };
  auto plant = [&](const std::vector<std::byte>& bytes) {
    std::filesystem::remove(files[0]);
    std::ofstream(files[0], std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };

  Irs planted{{std::vector<float>(7, 0.25f), std::vector<float>(5, -0.5f)}};
  plant(reverb::cache_bytes(planted));
  push_out();
  EXPECT_EQ(reverb::irs(spec, fs, 5000)->responses, planted.responses);

  std::vector<std::byte> cut = reverb::cache_bytes(planted);
  cut.pop_back();
  plant(cut);
  push_out();
  EXPECT_EQ(reverb::irs(spec, fs, 5000)->responses, made);
}

// What the cache reads back: the responses written, or nothing for bytes that cannot be a room.
TEST(Irs, CacheBytesReadBackOnlyWhenWhole) {
  const Irs two{{{1.0f, -2.0f, 3.0f}, {0.5f}}};
  const Irs four{{{1, 2}, {3, 4}, {5, 6}, {7, 8}}};
  for (const Irs* irs : {&two, &four}) {
    const std::optional<Irs> back = reverb::from_cache_bytes(reverb::cache_bytes(*irs));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->responses, irs->responses);
  }
  struct Case {
    const char* what;
    std::vector<std::byte> bytes;
  };
  auto edited = [](const Irs& irs, auto edit) {
    std::vector<std::byte> bytes = reverb::cache_bytes(irs);
    edit(bytes);
    return bytes;
  };
  const Irs three{{{1}, {2}, {3}}};
  const Irs uneven{{{1, 2}, {3}, {5, 6}, {7, 8}}};
  const Irs nan{{{1.0f, std::nanf("")}, {0.5f}}};
  const Case cases[] = {
      {"empty", {}},
      {"three responses", reverb::cache_bytes(three)},
      {"four of unequal length", reverb::cache_bytes(uneven)},
      {"a sample not finite", reverb::cache_bytes(nan)},
      {"a byte missing", edited(two, [](auto& b) { b.pop_back(); })},
      {"a byte too many", edited(two, [](auto& b) { b.push_back(std::byte{0}); })},
      {"a length past the end", edited(two, [](auto& b) { b[8] = std::byte{0xFF}; })},
  };
  for (const Case& c : cases) EXPECT_FALSE(reverb::from_cache_bytes(c.bytes)) << c.what;
}

}  // namespace
}  // namespace melvark
