/*
 * Renders short made-up songs through make::sound with fake engines in place of a real one, then
 * checks the 48 kHz stereo result: its length, fade, loudness and dither, the velocities the
 * engine heard, and how failures and a cancel come back. song() supplies the MIDI bytes, tones()
 * the factory that make::sound calls for its engine, and lufs() the loudness reading. The 16-bit
 * values are read with take(), which carries on from where the last call stopped until rewind().
 */
#include "melvark/video/video_sound.h"

#include <gtest/gtest.h>

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "melvark-core/formats/midi.h"

namespace melvark {
namespace {

// A small engine: a sine whose level follows the velocity while a note is held, and silence
// (idle) otherwise; or, with `never_idle`, a sine that never stops. Remembers the velocities.
class ToneEngine final : public Engine {
 public:
  // `velocities` may be null when a test doesn't care what was heard; otherwise the vector must
  // outlive the engine, which keeps only the pointer.
  explicit ToneEngine(std::vector<uint8_t>* velocities, bool never_idle = false)
      : velocities_(velocities), never_idle_(never_idle) {}

  // Channel and key are ignored: the notes share one level, set by the latest note-on, and a count
  // of how many are held. Velocity 127 gives an amplitude of 0.3, velocity 64 about 0.15.
  void event(uint32_t, uint64_t packed) override {
    const PackedEvent e = decode(packed);
    if (e.kind == EventKind::Kind::NoteOn) {
      if (velocities_) velocities_->push_back(e.data2);
      level_ = 0.3 * e.data2 / 127.0;
      ++held_;
    } else if (e.kind == EventKind::Kind::NoteOff && held_ > 0) {
      // The count is unsigned, so without the guard a stray note-off would wrap it to a huge
      // number and the engine would sound on and never be idle.
      --held_;
    }
  }
  void process(std::span<float> left, std::span<float> right) override {
    // frame_ runs on from block to block, silent frames included, so the wave has no jump at a
    // block edge and doesn't depend on the block size.
    for (std::size_t i = 0; i < left.size(); ++i, ++frame_) {
      const double on = never_idle_ ? 0.3 : held_ > 0 ? level_ : 0.0;
      // 997 shares no factor with 48000, so the samples fall on ever new points of the wave for a
      // whole second and a short window still finds a value close to the true peak.
      const double s = on * std::sin(2 * M_PI * 997 * static_cast<double>(frame_) / 48000);
      left[i] = static_cast<float>(s);
      right[i] = static_cast<float>(0.5 * s);
    }
  }
  bool idle() const override { return !never_idle_ && held_ == 0; }
  uint32_t active_voices() const override { return held_; }

 private:
  std::vector<uint8_t>* velocities_;
  bool never_idle_;
  double level_ = 0;
  uint32_t held_ = 0;
  uint64_t frame_ = 0;
};

// Every note is key 60 and lasts `length_s`. Events are added note by note, so they are in time
// order only while notes don't overlap: starts at 0.1 and 0.5 with a length of 0.2 give 0.1, 0.3,
// 0.5, 0.7.
std::vector<uint8_t> song(std::initializer_list<std::pair<double, uint8_t>> notes,
                          double length_s) {
  std::vector<TimedEvent> events;
  for (auto [t, velocity] : notes) {
    events.push_back({t, 0, EventKind::NoteOn(60, velocity)});
    events.push_back({t + length_s, 0, EventKind::NoteOff(60)});
  }
  return midi::to_smf(events);
}

// The lambda copies the pointer, not the vector, so a caller's vector must live until the render
// is over. The rate is checked here because ToneEngine has 48000 built into its sine.
SoundFactory tones(std::vector<uint8_t>* velocities = nullptr, bool never_idle = false) {
  return [=](double rate) -> Result<std::unique_ptr<Engine>> {
    EXPECT_EQ(rate, 48000.0);
    return std::unique_ptr<Engine>(std::make_unique<ToneEngine>(velocities, never_idle));
  };
}

// Integrated loudness of both channels together, measured on the float samples and so without the
// dither that take() adds.
double lufs(const DitheredStereo& pcm) {
  ebur128_state* st = ebur128_init(2, 48000, EBUR128_MODE_I);
  std::vector<float> frames(2 * pcm.frames());
  for (std::size_t i = 0; i < pcm.frames(); ++i) {
    frames[2 * i] = pcm.left()[i];
    frames[2 * i + 1] = pcm.right()[i];
  }
  // The library counts frames, not floats: 6 s is 288000 frames held in 576000 interleaved values.
  ebur128_add_frames_float(st, frames.data(), pcm.frames());
  double out = 0;
  ebur128_loudness_global(st, &out);
  ebur128_destroy(&st);
  return out;
}

TEST(VideoSound, LengthIsTheVideosWhateverTheEngineRendered) {
  struct Case {
    const char* name;
    double note_s;
    bool never_idle;
    double length_s;
  };
  const Case cases[] = {
      {"engine falls idle early: padded with silence", 1.0, false, 5.0},
      {"engine would ring on: cut at the video's end", 1.0, true, 3.25},
      {"a length on a half sample rounds away from zero", 1.0, false, 3.0 + 0.5 / 48000},
  };
  for (const Case& c : cases) {
    VideoProgress progress;
    Result<VideoSound> s = make::sound(song({{0.5, 100}}, c.note_s), tones(nullptr, c.never_idle),
                                       std::nullopt, c.length_s, progress);
    ASSERT_TRUE(s) << c.name << ": " << s.error();
    // For the last case, 3 s and half a sample is 144000.5 samples, which lround takes to 144001;
    // cutting off the fraction would give 144000.
    EXPECT_EQ(s->pcm.frames(), static_cast<std::size_t>(std::lround(c.length_s * 48000))) << c.name;
    // Sound may fill only the first quarter of the thousand steps, and must have moved the count
    // at all.
    EXPECT_LE(progress.permille.load(), 250u) << c.name;
    EXPECT_GT(progress.permille.load(), 0u) << c.name;
  }
}

// The note is held for 10 s in a 6 s video and the engine never stops, so the tone is steady to
// the last sample and any drop near the end comes from the fade alone.
TEST(VideoSound, FadedAtTheEndAndLevelledToMinus14Lufs) {
  VideoProgress progress;
  const double length_s = 6.0;
  Result<VideoSound> s =
      make::sound(song({{0.0, 90}}, 10), tones(nullptr, true), std::nullopt, length_s, progress);
  ASSERT_TRUE(s) << s.error();
  EXPECT_NEAR(lufs(s->pcm), -14.0, 0.2);
  EXPECT_FALSE(s->level_report.empty());

  const std::vector<float>& l = s->pcm.left();
  const std::size_t n = l.size();
  const auto peak = [&](std::size_t from, std::size_t to) {
    float p = 0;
    for (std::size_t i = from; i < to; ++i) p = std::max(p, std::abs(l[i]));
    return p;
  };
  // The reference is the stretch just before the fade, as long as the fade itself, so the video
  // must last at least two fades: 115200 of its 288000 samples.
  const float full = peak(n - 2 * make::kFadeFrames, n - make::kFadeFrames);
  // A falling line over the last 57600 samples: half way down at its middle, all but silent at the
  // end.
  EXPECT_NEAR(peak(n - make::kFadeFrames / 2 - 500, n - make::kFadeFrames / 2 + 500) / full, 0.5,
              0.02);
  // One cycle is about 48 samples, so this window holds a crest near its start, where the line has
  // fallen to 48 / 57600 = 0.0008 of full.
  EXPECT_LT(peak(n - 48, n), full * 0.002f);
  EXPECT_NEAR(peak(n - make::kFadeFrames, n - make::kFadeFrames + 100) / full, 1.0, 0.01);
}

TEST(VideoSound, DitheredValuesRepeatExactly) {
  const auto make_once = [] {
    VideoProgress progress;
    Result<VideoSound> s =
        make::sound(song({{0.2, 70}, {1.0, 120}}, 0.5), tones(), std::nullopt, 2.5, progress);
    EXPECT_TRUE(s);
    std::vector<int16_t> values(s->pcm.values());
    // This reads to the end, so the sound handed back has nothing left to take until it is
    // rewound.
    EXPECT_EQ(s->pcm.take(values), values.size());
    return std::make_pair(std::move(s).value(), values);
  };
  auto [first, values] = make_once();
  auto [second, again] = make_once();
  EXPECT_EQ(values, again) << "two renders of the same input, dither included";

  // Slice by slice gives the same values as all at once, and a rewind starts them over.
  first.pcm.rewind();
  std::vector<int16_t> sliced;
  std::vector<int16_t> slice(3200);
  // take() returns 0 at the end, and the last slice may be part full, so only the `got` values
  // written this time are copied.
  while (std::size_t got = first.pcm.take(slice))
    sliced.insert(sliced.end(), slice.begin(), slice.begin() + static_cast<std::ptrdiff_t>(got));
  EXPECT_EQ(sliced, values);
}

TEST(VideoSound, DitherIsTriangularAroundTheValue) {
  // Silence dithers to -1, 0 or 1, centred on 0; a value halfway between two steps goes to both.
  const std::size_t n = 48000;
  // The right channel sits half a 16-bit step above zero. Triangular noise of up to one step
  // either way spreads it from -0.5 to 1.5, hence the wider limits of -1 and 2 below.
  DitheredStereo silence(std::vector<float>(n, 0.0f), std::vector<float>(n, 0.5f / 32767));
  std::vector<int16_t> v(2 * n);
  ASSERT_EQ(silence.take(v), 2 * n);
  double sum_l = 0, sum_r = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_GE(v[2 * i], -1);
    ASSERT_LE(v[2 * i], 1);
    ASSERT_TRUE(v[2 * i + 1] >= -1 && v[2 * i + 1] <= 2);
    sum_l += v[2 * i];
    sum_r += v[2 * i + 1];
  }
  // With this dither a value strays by about half a step, so the mean of 48000 strays by about 0.5
  // / 219 = 0.002; the tolerance is wide enough for any seed to pass.
  EXPECT_NEAR(sum_l / n, 0.0, 0.02);
  EXPECT_NEAR(sum_r / n, 0.5, 0.02);
  // Full scale clamps instead of wrapping.
  DitheredStereo loud(std::vector<float>(4, 1.5f), std::vector<float>(4, -1.5f));
  std::vector<int16_t> w(8);
  // 1.5 x 32767 is about 49150, which would wrap to a negative number in 16 bits. The two limits
  // differ by one because the negative side reaches one step further.
  loud.take(w);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(w[2 * i], 32767);
    EXPECT_EQ(w[2 * i + 1], -32768);
  }
}

TEST(VideoSound, VelocityCurve) {
  const auto linear = [](double x) { return x; };
  const auto square = [](double x) { return x * x; };
  struct Case {
    const char* name;
    VelocityCurve curve;
    uint8_t in, want;
  };
  const Case cases[] = {
      {"softest end", {20, 100, true, linear}, 1, 20},
      {"loudest end", {20, 100, true, linear}, 127, 100},
      {"the curve's shape: (63/126)^2 x 80 + 20 = 40", {20, 100, true, square}, 64, 40},
      {"0 read as 1 at both ends", {0, 0, true, linear}, 90, 1},
      {"loudest below softest inverts", {100, 20, true, linear}, 127, 20},
      {"inverted, softest end", {100, 20, true, linear}, 1, 100},
      {"halves away from zero: 0.5 x 1 + 1 = 1.5 -> 2", {1, 2, true, linear}, 64, 2},
  };
  for (const Case& c : cases) {
    // The velocity becomes x = (in - 1) / 126, and the answer is softest + shape(x) x (loudest -
    // softest). Inverted ends need no special case: 127 gives 100 + 1 x (20 - 100) = 20.
    EXPECT_EQ(make::shaped_velocity(c.curve, c.in), c.want) << c.name;
  }

  // Through the render: the engine hears shaped velocities only when the curve is for every source.
  for (bool all : {true, false}) {
    std::vector<uint8_t> heard;
    VideoProgress progress;
    const VelocityCurve curve{20, 100, all, linear};
    Result<VideoSound> s =
        make::sound(song({{0.1, 1}, {0.5, 127}}, 0.2), tones(&heard), curve, 1.5, progress);
    ASSERT_TRUE(s);
    // Velocities 1 and 127 are the ends of the curve, so they land on 20 and 100 whatever its
    // shape.
    EXPECT_EQ(heard, (all ? std::vector<uint8_t>{20, 100} : std::vector<uint8_t>{1, 127}));
  }
}

TEST(VideoSound, Failures) {
  bool called = false;
  // Notes the call and then fails, so one factory serves both for a file that must never reach it
  // and for a song that must.
  const SoundFactory watched = [&](double) -> Result<std::unique_ptr<Engine>> {
    called = true;
    return fail("no such piano");
  };
  VideoProgress progress;
  const std::vector<uint8_t> junk = {'n', 'o', 't', ' ', 'm', 'i', 'd', 'i'};
  Result<VideoSound> bad_file = make::sound(junk, watched, std::nullopt, 3.0, progress);
  ASSERT_FALSE(bad_file);
  // Compared with what the reader itself says, so rewording that message doesn't break the test.
  EXPECT_EQ(bad_file.error(), midi::parse(junk).error()) << "the reader's message, unchanged";
  EXPECT_FALSE(called) << "the factory is never called for an unreadable file";

  Result<VideoSound> no_engine =
      make::sound(song({{0, 80}}, 1), watched, std::nullopt, 3.0, progress);
  ASSERT_FALSE(no_engine);
  EXPECT_EQ(no_engine.error(), "no such piano");

  // Cancelled while rendering: the render stops at its next block.
  VideoProgress cancelled;
  std::size_t blocks = 0;
  const SoundFactory cancelling = [&](double) -> Result<std::unique_ptr<Engine>> {
    struct Cancelling final : Engine {
      VideoProgress* p;
      std::size_t* blocks;
      void event(uint32_t, uint64_t) override {}
      void process(std::span<float> l, std::span<float> r) override {
        std::fill(l.begin(), l.end(), 0.1f);
        std::fill(r.begin(), r.end(), 0.1f);
        // Set from inside the third block, which still finishes; a fourth call would mean the flag
        // wasn't looked at between blocks.
        if (++*blocks == 3) p->cancel = true;
      }
      // Never idle, so the render can't stop early for silence and only the cancel can end it.
      bool idle() const override { return false; }
      uint32_t active_voices() const override { return 1; }
    };
    auto e = std::make_unique<Cancelling>();
    // Neither pointer has an initial value, so both must be set before the engine is handed over.
    // `p` must be the same progress that make::sound is given below, or the flag would go unseen.
    e->p = &cancelled;
    e->blocks = &blocks;
    return std::unique_ptr<Engine>(std::move(e));
  };
  Result<VideoSound> stopped =
      make::sound(song({{0, 80}}, 20), cancelling, std::nullopt, 30.0, cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), kVideoCancelled);
  EXPECT_EQ(blocks, 3u);
  EXPECT_LE(cancelled.permille.load(), 250u);
}

}  // namespace
}  // namespace melvark
