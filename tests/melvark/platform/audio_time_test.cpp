#include "melvark/platform/audio_time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <thread>
#include <utility>
#include <vector>

namespace melvark::platform {
namespace {

// At 48 kHz, a gap is any rise of the settled shortfall by 3 ms (144 frames) or more. Times and
// counts below are in milliseconds of sound; jitter is in frames.
constexpr int64_t kPerMs = 48;

struct Look {
  int64_t ms;        // when the device was looked at
  uint64_t written;  // frames written so far
  int64_t queued;    // of them not yet played
};

struct Case {
  const char* name;
  std::vector<Look> looks;
  std::vector<int> restarts_before;  // indexes of looks preceded by a mended stop
  uint64_t frames;
  uint64_t count;
  int64_t settle_ms = 0;  // how long a level must hold to count
  // The device's period and buffer in frames; 0: unknown. A case with none is run with the
  // shared stream's own (10 ms, 60 ms) too, and must tell the same.
  uint64_t period = 0;
  uint64_t buffer = 0;
};

constexpr uint64_t kPeriod = 10 * kPerMs;
constexpr uint64_t kBuffer = 60 * kPerMs;

// A device that plays in step with the clock, 40 frames queued, looked at every 10 ms from
// `from` for `n` looks; `behind` frames of silence already played.
std::vector<Look> steady(int64_t from, int n, int64_t behind = 0, int64_t jitter = 0) {
  std::vector<Look> out;
  for (int i = 0; i < n; ++i) {
    const int64_t t = from + 10 * i;
    const int64_t wobble = (i % 2 == 0) ? jitter : -jitter;
    out.push_back({t, static_cast<uint64_t>((t - behind + 40) * kPerMs + wobble), 40 * kPerMs});
  }
  return out;
}

// As `steady`, with `queued_ms` reported queued at every look: a sound server reports its own
// mix-ahead on top of what the device buffer holds.
std::vector<Look> queueing(int64_t from, int n, int64_t behind, int64_t queued_ms) {
  std::vector<Look> out;
  for (int i = 0; i < n; ++i) {
    const int64_t t = from + 10 * i;
    out.push_back({t, static_cast<uint64_t>((t - behind + queued_ms) * kPerMs), queued_ms * kPerMs});
  }
  return out;
}

// Looks right after writes that a device running dry reports with nothing queued: `ms` is when,
// `written_ms` all that was written by then.
std::vector<Look> dry(std::initializer_list<std::pair<int64_t, int64_t>> looks) {
  std::vector<Look> out;
  for (const auto& [ms, written_ms] : looks) out.push_back({ms, static_cast<uint64_t>(written_ms * kPerMs), 0});
  return out;
}

std::vector<Look> joined(std::vector<Look> a, const std::vector<Look>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(GapWatch, CountsSilenceTheDevicePlayedOnItsOwn) {
  // A device running slow by 100 ppm: 0.1 frames behind every second, never a gap.
  std::vector<Look> drifting;
  for (int i = 0; i < 6000; ++i) {
    const int64_t t = 10 * i;
    drifting.push_back({t, static_cast<uint64_t>(static_cast<double>(t * kPerMs) * 0.9999) + 40 * kPerMs,
                        40 * kPerMs});
  }
  const Case cases[] = {
      {"in step", steady(0, 100), {}, 0, 0},
      {"jitter under a millisecond", steady(0, 100, 0, 19), {}, 0, 0},
      // A sound server's latency report wobbles by a couple of milliseconds.
      {"a report wobbling by 2.5 ms", steady(0, 100, 0, 60), {}, 0, 0},
      {"the shortest hole told", joined(steady(0, 10), steady(100, 10, 3)), {}, 3, 1},
      // The device queues its first periods before it plays: no hole.
      {"start before the device plays", joined({{0, 40 * kPerMs, 40 * kPerMs}, {15, 80 * kPerMs, 80 * kPerMs}}, steady(20, 10, 20)), {}, 0, 0},
      {"slow drift", drifting, {}, 0, 0},
      // The server ran dry for 50 ms; afterwards it plays on, 50 frames behind the clock.
      {"one stall", joined(steady(0, 10), steady(150, 10, 50)), {}, 50, 1},
      // A long stall seen by two looks in the middle of it is one gap of its whole length.
      {"one stall seen twice", joined(joined(steady(0, 10), {{200, 130 * kPerMs, 30 * kPerMs}, {300, 130 * kPerMs, 0}}), steady(400, 10, 270)),
       {}, 270, 1},
      // The queue told late by 40 ms for less than the settling time, then right again: no hole;
      // then late for good: one.
      {"queue told late for a moment, then for good",
       joined(joined(joined(steady(0, 10), steady(100, 3, 40)), steady(130, 3, 0)), steady(160, 10, 40)), {}, 40, 1, 60},
      // A report far behind for one look (nothing queued told while the device refills) is no
      // hole, and does not hide a later one that is shorter.
      {"a report far behind for a moment hides no later hole",
       joined(joined(joined(steady(0, 10), {{100, 140 * kPerMs, 0}}), steady(110, 10)), steady(220, 10, 10)), {}, 10, 1},
      // The pattern of a sound server after a stall that ran it dry from 140 ms to 300 ms:
      // nothing queued told while ten periods are written at once, then a queue told growing
      // as its report catches up, then the device in step, 160 ms behind.
      {"refilled after a stall, the report catching up",
       joined(joined(joined(steady(0, 10, 0), [] {
                std::vector<Look> refill;
                for (int i = 1; i <= 10; ++i) refill.push_back({300, static_cast<uint64_t>((130 + 10 * i) * kPerMs), 0});
                return refill;
              }()),
                     [] {
                       std::vector<Look> ramp;
                       for (int i = 1; i <= 8; ++i) ramp.push_back({300 + 10 * i, 240 * kPerMs, 12 * i * kPerMs});
                       return ramp;
                     }()),
              steady(400, 10, 160)),
       {}, 160, 1, 60},
      {"two stalls", joined(joined(steady(0, 10), steady(120, 10, 30)), steady(260, 10, 70)), {}, 70, 2},
      // Nothing queued is read as a negative count by some plug-ins: played is all written.
      {"negative delay", {{0, 40 * kPerMs, 40 * kPerMs}, {10, 50 * kPerMs, -5}}, {}, 0, 0},
      // A mended stop counts as one gap, and the next look measures it.
      {"mended stop", joined(steady(0, 10), steady(190, 10, 100)), {10}, 100, 1},
      {"mended stop at once", steady(0, 10), {5}, 0, 1},
      // One hole seen as two rises: the device ran dry, then filled up again before it played
      // on; two looks right after each other (two periods written at once) see no time pass
      // between them. One stretch when the rises are closer than the settling time.
      {"one hole in two rises",
       joined(joined(joined(steady(0, 10), {{150, 150 * kPerMs, 40 * kPerMs}}), {{150, 160 * kPerMs, 50 * kPerMs}}),
              joined({{170, 170 * kPerMs, 50 * kPerMs}}, steady(200, 10, 70))),
       {}, 70, 1, 60},
      {"the same rises, no settling", joined(joined(joined(steady(0, 10), {{150, 150 * kPerMs, 40 * kPerMs}}), {{150, 160 * kPerMs, 50 * kPerMs}}),
                                             joined({{170, 170 * kPerMs, 50 * kPerMs}}, steady(200, 10, 70))),
       {}, 70, 2},
      // Holes further apart than the settling time stay two.
      {"two holes, settled between", joined(joined(steady(0, 10), steady(120, 10, 30)), steady(260, 10, 70)), {}, 70, 2, 60},
      // A mended stop that played no silence ends its stretch once settled: a later hole counts.
      {"mended stop at once, then a hole", joined(steady(0, 20), steady(300, 10, 40)), {5}, 40, 2, 60},
      // A sound server reports 10 ms mixed ahead beyond the 60 ms buffer. A stream mended after
      // running dry is a fresh one that it plays only after that mix-ahead: the listener hears
      // 100 ms of silence between the last look's sound and the restart, and 10 more.
      {"a restart waits out the server's mix-ahead",
       joined(queueing(0, 10, 0, 70), queueing(190, 10, 100, 70)), {10}, 110, 1, 60, kPeriod, kBuffer},
      // The fresh stream plays two periods and runs dry again before its level settles, and is
      // mended once more: two holes, each waiting out the mix-ahead.
      {"a fresh stream dry again before it settles",
       joined(joined(queueing(0, 10, 0, 70), queueing(190, 2, 100, 70)), queueing(300, 10, 180, 70)), {10, 12},
       200, 2, 60, kPeriod, kBuffer},
      // A card reports no more queued than its buffer holds: nothing is added.
      {"a restart of a card", joined(queueing(0, 10, 0, 50), queueing(190, 10, 100, 50)), {10}, 100, 1, 60,
       kPeriod, kBuffer},
      // The player's thread kept from the device on a loaded machine: 40 ms queued at 90 ms,
      // then two periods now and then, each time after the device ran dry, its report clamped
      // at nothing queued. Heard: silence 130-200, sound, silence 220-300, sound, silence
      // 320-400, then sound on: three holes of 230 ms in all, closer together than a device
      // buffer settles.
      {"fed now and then, dry three times",
       joined(joined(steady(0, 10), dry({{200, 140}, {201, 150}, {300, 160}, {301, 170}, {400, 180}, {401, 190}})),
              steady(410, 20, 230)),
       {}, 230, 3, 60, kPeriod, kBuffer},
      // After one hole the device is fed in step a period at a time while its report still says
      // nothing queued: the shortfall read wobbles by half a period, and no more holes are told.
      {"fed in step with nothing queued told",
       joined(joined(steady(0, 10), dry({{200, 140}, {201, 150}, {220, 160}, {221, 170}, {240, 180}, {241, 190},
                                         {260, 200}, {261, 210}})),
              steady(280, 10, 70)),
       {}, 70, 1, 60, kPeriod, kBuffer},
  };
  const auto run = [](const Case& c, uint64_t period, uint64_t buffer) {
    GapWatch watch(48000.0, std::chrono::milliseconds(c.settle_ms), period, buffer);
    for (std::size_t i = 0; i < c.looks.size(); ++i) {
      for (int r : c.restarts_before) {
        if (static_cast<std::size_t>(r) == i) watch.restarted();
      }
      const Look& l = c.looks[i];
      watch.look(l.written, l.queued, std::chrono::milliseconds(l.ms));
    }
    EXPECT_EQ(watch.gaps().frames, c.frames * static_cast<uint64_t>(kPerMs));
    EXPECT_EQ(watch.gaps().count, c.count);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(c, c.period, c.buffer);
    if (c.period == 0) {
      SCOPED_TRACE("with the shared stream's period and buffer");
      run(c, kPeriod, kBuffer);
    }
  }
}

// The steady clock's sleeper sleeps to its time, and one told to stop (the flag set, then a
// poke, as every owner does) wakes at once rather than at the end of a long sleep.
TEST(RealTime, SleepsToItsTimeAndAStopWithAPokeEndsTheSleep) {
  TimeSource& time = real_time();
  std::atomic<bool> stop{false};
  const Nanos start = time.now();
  time.sleep_for(std::chrono::milliseconds(20), stop);
  EXPECT_GE(time.now() - start, std::chrono::milliseconds(20));

  std::atomic<bool> ended{false};
  std::thread sleeper([&] {
    time.sleep_for(std::chrono::minutes(10), stop);
    ended.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(ended.load());
  stop.store(true, std::memory_order_release);
  time.poke();
  sleeper.join();
  EXPECT_TRUE(ended.load());
}

// A nap (the keeper's look at a playing stream) sleeps to its time on either clock, and on the
// virtual one a stop still ends it, as tests that end a keeper mid-nap need.
TEST(RealTime, ANapSleepsToItsTimeAndAVirtualOneEndsAtAStop) {
  std::atomic<bool> stop{false};
  TimeSource& time = real_time();
  const Nanos start = time.now();
  time.nap_for(std::chrono::milliseconds(20), stop);
  EXPECT_GE(time.now() - start, std::chrono::milliseconds(20));

  ManualTime manual;
  manual.thread_starts();
  std::thread sleeper([&] {
    manual.nap_for(std::chrono::minutes(10), stop);
    manual.thread_ends();
  });
  stop.store(true, std::memory_order_release);
  manual.poke();
  sleeper.join();
  EXPECT_EQ(manual.now(), Nanos(0));
}

}  // namespace
}  // namespace melvark::platform
