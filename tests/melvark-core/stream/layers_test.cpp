#include "melvark-core/stream/layers.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <cmath>
#include <mutex>
#include <set>
#include <thread>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_count.h"
#include "melvark-core/base/params.h"
#include "melvark-core/stream/room.h"
#include "melvark-core/stream/sound_thread.h"

namespace melvark {
namespace {

constexpr double kRate = 48000.0;

uint64_t on(uint8_t key, uint8_t velocity) { return pack(EventKind::NoteOn(key, velocity)); }
uint64_t off(uint8_t key) { return pack(EventKind::NoteOff(key)); }
uint64_t sustain(uint8_t value) { return pack(EventKind::Sustain(value)); }
uint64_t sostenuto(uint8_t value) { return pack(EventKind::Sostenuto(value)); }
uint64_t soft(uint8_t value) { return pack(EventKind::Soft(value)); }
uint64_t level(float db) { return pack(EventKind::Volume(db)); }

// What reached an engine: the offset, the event and the engine's own frame at the start of the
// block or piece it was queued for.
struct Seen {
  uint32_t offset;
  uint64_t packed;
  uint64_t frame;
  bool operator==(const Seen&) const = default;
};

// A small synthesiser whose output is a pure function of its events and the frames they take
// effect at, however it is cut into blocks or pieces: every note-on starts a decaying sine, a
// note-off ends it. `drone` adds a constant that never stops (the engine is then never idle).
class ToneEngine : public Engine {
 public:
  struct Options {
    bool pieces = true;
    float drone = 0.0f;
    std::optional<TakenRoom> room = std::nullopt;
    // Frames by which the sound comes after its events (reported as the engine's latency).
    std::size_t latency = 0;
  };
  explicit ToneEngine(Options options, double rate = kRate)
      : options_(std::move(options)), rate_(rate) {}

  std::vector<Seen> seen;
  uint64_t rendered = 0;

  void event(uint32_t offset, uint64_t packed) override {
    seen.push_back({offset, packed, rendered});
    pending_.push_back({offset, packed});
  }
  void process(std::span<float> left, std::span<float> right) override {
    render(left.data(), right.data(), kBlockFrames);
  }
  bool pieces() const override { return options_.pieces; }
  void process_piece(std::span<float> left, std::span<float> right) override {
    if (!options_.pieces) Engine::process_piece(left, right);
    render(left.data(), right.data(), left.size());
  }
  bool idle() const override { return voices_.empty() && options_.drone == 0.0f; }
  std::size_t latency() const override { return options_.latency; }
  uint32_t active_voices() const override { return static_cast<uint32_t>(voices_.size()); }
  std::optional<TakenRoom> take_room() override {
    std::optional<TakenRoom> room = std::move(options_.room);
    options_.room.reset();
    return room;
  }

 private:
  struct Voice {
    uint8_t key;
    double amplitude;
    uint64_t age = 0;
  };
  struct Pending {
    uint32_t offset;
    uint64_t packed;
  };

  void apply(uint64_t packed) {
    const EventKind e = unpack(packed);
    if (e.kind() == EventKind::Kind::NoteOn && e.velocity() > 0) {
      voices_.push_back({e.key(), e.velocity() / 127.0});
    } else if (e.kind() == EventKind::Kind::NoteOn || e.kind() == EventKind::Kind::NoteOff) {
      std::erase_if(voices_, [&](const Voice& v) { return v.key == e.key(); });
    }
  }

  void render(float* left, float* right, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      for (const Pending& p : pending_)
        if (p.offset == i) apply(p.packed);
      double sum = options_.drone;
      for (Voice& v : voices_) {
        const double hz = 440.0 * std::pow(2.0, (v.key - 69) / 12.0);
        const double t = static_cast<double>(v.age) / rate_;
        sum += v.amplitude * std::sin(2.0 * M_PI * hz * t) * std::exp(-t / 0.3);
        ++v.age;
      }
      if (options_.latency > 0) {
        late_.push_back(sum);
        sum = late_.size() > options_.latency ? late_.front() : 0.0;
        if (late_.size() > options_.latency) late_.pop_front();
      }
      left[i] = static_cast<float>(sum);
      right[i] = static_cast<float>(sum * 0.5);
    }
    for (const Pending& p : pending_)
      if (p.offset >= n) apply(p.packed);  // late events take effect at the piece's end
    pending_.clear();
    rendered += n;
  }

  Options options_;
  double rate_;
  std::vector<Voice> voices_;
  std::vector<Pending> pending_;
  std::deque<double> late_;
};

struct Timed {
  uint64_t frame;
  uint8_t channel;
  uint64_t packed;
};

struct Stereo {
  std::vector<float> left, right;
};

// Drives an engine over `frames` frames in blocks (piece 0) or pieces, giving each event at its
// frame through event_on.
Stereo drive(Engine& engine, const std::vector<Timed>& events, std::size_t frames,
             std::size_t piece = 0, uint64_t origin = 0) {
  Stereo out{std::vector<float>(frames), std::vector<float>(frames)};
  std::vector<float> l(kBlockFrames), r(kBlockFrames);
  std::size_t next = 0;
  const std::size_t step = piece ? piece : kBlockFrames;
  for (std::size_t start = 0; start < frames; start += step) {
    for (; next < events.size() && events[next].frame - origin < start + step; ++next)
      engine.event_on(static_cast<uint32_t>(events[next].frame - origin - start),
                      events[next].channel, events[next].packed);
    if (piece) {
      engine.process_piece(std::span<float>(l.data(), step), std::span<float>(r.data(), step));
    } else {
      engine.process(l, r);
    }
    for (std::size_t i = 0; i < step && start + i < frames; ++i) {
      out.left[start + i] = l[i];
      out.right[start + i] = r[i];
    }
  }
  return out;
}

std::unique_ptr<ToneEngine> tone(ToneEngine::Options options = {}) {
  return std::make_unique<ToneEngine>(std::move(options));
}

LayerSpec spec_of(uint16_t channels, float delay_ms = 0.0f, int8_t octave = 0,
                  float level_db = 0.0f) {
  return LayerSpec{level_db, delay_ms, channels, octave};
}

std::shared_ptr<Room> make_room(double amount = 0.4, double decay = 0.6) {
  Params p;
  EXPECT_TRUE(p.set("reverb_amount", amount));
  EXPECT_TRUE(p.set("reverb_decay", decay));
  std::optional<Room> room = Room::from_params(p, kRate, 7);
  EXPECT_TRUE(room.has_value());
  return std::make_shared<Room>(std::move(*room));
}

std::size_t live_halls(const LayerMix& mix) {
  std::size_t count = 0;
  for (const auto& h : mix.halls()) count += h.has_value();
  return count;
}

// ---------------------------------------------------------------------------------------------

// Two layers, one delayed by 100 ms and shifted up an octave, equal the two engines rendered
// alone with the shift and the delay applied by hand; in blocks (a thread per extra layer) and in
// pieces (the layer pool once both layers sound).
TEST(LayerMix, TwoLayersEqualTheirEnginesRenderedAlone) {
  const std::vector<Timed> played = {
      {0, 0, on(60, 100)},     {700, 1, on(64, 90)},   {3000, 0, on(100, 80)},
      {5000, 0, on(67, 110)},  {9000, 1, off(64)},     {12000, 0, off(60)},
      {15000, 0, on(23, 70)},  {20000, 1, on(72, 60)},
  };
  const std::size_t frames = 40 * 1024;
  const uint64_t delay = 4800;  // 100 ms at 48 kHz

  std::vector<Timed> alone_a, alone_b;
  for (const Timed& t : played) {
    if (t.channel == 0) alone_a.push_back(t);
    const EventKind e = unpack(t.packed);
    const int key = e.key() + 12;
    if (key > 108) continue;
    const uint64_t shifted = e.kind() == EventKind::Kind::NoteOn
                                 ? on(static_cast<uint8_t>(key), e.velocity())
                                 : off(static_cast<uint8_t>(key));
    alone_b.push_back({t.frame + delay, 0, shifted});
  }
  ToneEngine a({}), b({});
  const Stereo ea = drive(a, alone_a, frames);
  const Stereo eb = drive(b, alone_b, frames);

  for (const std::size_t piece : {std::size_t{0}, std::size_t{128}}) {
    SCOPED_TRACE(piece);
    LayerMix mix(kRate);
    if (piece) {
      EXPECT_TRUE(mix.pieces());
    }
    mix.set(0, tone(), spec_of(0b01));
    mix.set(3, tone(), spec_of(0b11, 100.0f, 1));
    const Stereo out = drive(mix, played, frames, piece);
    for (std::size_t i = 0; i < frames; ++i) {
      ASSERT_EQ(out.left[i], ea.left[i] + eb.left[i]) << i;
      ASSERT_EQ(out.right[i], ea.right[i] + eb.right[i]) << i;
    }
  }
}

// Events given while slots wait for their first engines reach each slot's engine when it is set,
// spaced as they were played, shifted by the slot's octave and filtered by its channels; once no
// slot waits, nothing more is kept.
TEST(LayerMix, EventsPlayedBeforeAnAwaitedEngineReachItWhenItIsSet) {
  LayerMix mix(kRate);
  mix.await(0b011);
  EXPECT_EQ(mix.awaited(), 0b011);
  const std::vector<Timed> played = {
      {100, 0, on(60, 100)}, {600, 1, on(64, 90)}, {2000, 0, off(60)}, {2100, 0, level(-6.0f)}};
  drive(mix, played, 8 * kBlockFrames);
  EXPECT_TRUE(mix.idle());  // nothing sounds while no engine is there

  auto first = tone();
  ToneEngine& a = *first;
  mix.set(0, std::move(first), spec_of(0b01, 0.0f, 1));
  EXPECT_EQ(mix.awaited(), 0b010);
  drive(mix, {}, 2 * kBlockFrames);
  // From the block after the set on: the note-on at once, its note-off 1,900 frames later.
  EXPECT_EQ(a.seen, (std::vector<Seen>{{0, on(72, 100), 0}, {1900 - 1024, off(72), 1024}}));

  auto second = tone();
  ToneEngine& b = *second;
  mix.set(1, std::move(second), spec_of(0b10));
  EXPECT_EQ(mix.awaited(), 0);
  drive(mix, {{0, 1, on(67, 80)}}, kBlockFrames, 0, 0);
  // Spaced from the first event kept (the note-on of channel 0); a key played now waits its turn
  // behind the kept ones.
  EXPECT_EQ(b.seen, (std::vector<Seen>{{500, on(64, 90), 0}, {500, on(67, 80), 0}}));

  // A slot that waited for nothing gets only what is played after it is set.
  auto third = tone();
  ToneEngine& c = *third;
  mix.set(2, std::move(third), spec_of(0b01));
  drive(mix, {}, kBlockFrames);
  EXPECT_TRUE(c.seen.empty());
}

// A mix that waits for no engine keeps nothing: an engine set later hears only later events.
TEST(LayerMix, WithoutAwaitedSlotsEarlierEventsAreNotKept) {
  LayerMix mix(kRate);
  drive(mix, {{10, 0, on(60, 100)}}, kBlockFrames);
  auto engine = tone();
  ToneEngine& a = *engine;
  mix.set(0, std::move(engine), spec_of(0xFFFF));
  drive(mix, {}, kBlockFrames);
  EXPECT_TRUE(a.seen.empty());
}

// The pool renders the same numbers with one thread as with three, and while another caller
// holds it (the calling thread then renders everything).
TEST(LayerPool, ResultsDoNotDependOnTheThreads) {
  const std::vector<Timed> played = {{0, 0, on(60, 100)}, {100, 0, on(64, 90)},
                                     {200, 0, on(67, 80)}, {300, 0, on(71, 70)}};
  std::vector<Stereo> outs;
  LayerPool one(1), three(3), held(1);
  for (LayerPool* pool : {&one, &three, &held}) {
    LayerMix mix(kRate);
    mix.use_pool(*pool);
    EXPECT_TRUE(mix.pieces());
    for (std::size_t s = 0; s < 4; ++s)
      mix.set(s, tone(), spec_of(1, static_cast<float>(s), static_cast<int8_t>(s % 2)));
    if (pool == &held) {
      ASSERT_TRUE(held.start({}));
    }
    outs.push_back(drive(mix, played, 16 * 1024, 128));
    if (pool == &held) held.finish();
  }
  EXPECT_EQ(outs[0].left, outs[1].left);
  EXPECT_EQ(outs[0].left, outs[2].left);
  EXPECT_EQ(outs[0].right, outs[2].right);
}

TEST(LayerPool, SizeLeavesOneProcessorAndKeepsToThree) {
  EXPECT_GE(layer_pool_size(), 1u);
  EXPECT_LE(layer_pool_size(), 3u);
  EXPECT_EQ(shared_layer_pool()->threads(), layer_pool_size());
}

// Mixes alive at once share one pool; once the last is gone its threads are joined (a pool left
// asleep at a process's end hangs the exit of a Windows plug-in host), and the next mix starts a
// new one.
TEST(LayerPool, TheSharedPoolLivesAsLongAsAMixHoldsIt) {
  std::weak_ptr<LayerPool> first;
  {
    auto a = std::make_unique<LayerMix>(kRate);
    first = shared_layer_pool();
    auto b = std::make_unique<LayerMix>(kRate);
    EXPECT_EQ(shared_layer_pool(), first.lock());
    a.reset();
    EXPECT_FALSE(first.expired());  // b still holds it
  }
  EXPECT_TRUE(first.expired());
  LayerMix again(kRate);
  const std::shared_ptr<LayerPool> second = shared_layer_pool();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->threads(), layer_pool_size());
}

// Threads that start before the hook is installed run it before their first job.
TEST(LayerPool, StartHookInstalledLaterRunsBeforeTheFirstJob) {
  static std::mutex lock;
  static std::set<std::thread::id> hooked;
  LayerPool pool(3);
  on_sound_thread_start([] {
    std::lock_guard<std::mutex> guard(lock);
    hooked.insert(std::this_thread::get_id());
  });
  struct Context {
    std::set<std::thread::id> workers;
  } context;
  const LayerPool::Batch batch{[](void* c, std::size_t) {
                                 std::this_thread::sleep_for(std::chrono::microseconds(200));
                                 std::lock_guard<std::mutex> guard(lock);
                                 auto* context = static_cast<Context*>(c);
                                 context->workers.insert(std::this_thread::get_id());
                               },
                               &context, 64};
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(pool.start(batch));
    pool.finish();
  }
  std::lock_guard<std::mutex> guard(lock);
  context.workers.erase(std::this_thread::get_id());
  EXPECT_FALSE(context.workers.empty());
  for (const std::thread::id& id : context.workers) EXPECT_EQ(hooked.count(id), 1u);
}

// ---------------------------------------------------------------------------------------------

// A retired layer and its successor ring through one room: the output equals one room fed with
// the sum of the two engines, at the hall's gain, without a second tail. In blocks and in pieces.
TEST(LayerMix, RetiredLayerRingsThroughItsSuccessorsRoom) {
  const std::size_t frames = 60 * kBlockFrames, swap_at = 20 * kBlockFrames;
  ToneEngine a({}), b({});
  const Stereo ea = drive(a, {{0, 0, on(60, 100)}}, frames);
  const Stereo eb = drive(b, {{0, 0, on(67, 100)}}, frames - swap_at);

  for (const std::size_t piece : {std::size_t{0}, std::size_t{128}}) {
    SCOPED_TRACE(piece);
    const std::size_t step = piece ? piece : kBlockFrames;
    LayerMix mix(kRate);
    if (piece) {
      EXPECT_TRUE(mix.pieces());
    }
    mix.set(0, tone({.room = TakenRoom{"hall", make_room(), 0.5f}}), spec_of(1));
    mix.event_on(0, 0, on(60, 100));
    std::shared_ptr<Room> room = make_room();
    std::vector<float> l(kBlockFrames), r(kBlockFrames), ol(kBlockFrames), or_(kBlockFrames);
    for (std::size_t start = 0; start < frames; start += step) {
      if (start == swap_at) {
        mix.set(0, tone({.room = TakenRoom{"hall", make_room(), 0.5f}}), spec_of(1));
        mix.event_on(0, 0, on(67, 100));
        ASSERT_EQ(mix.ringing().size(), 1u);
        ASSERT_EQ(live_halls(mix), 1u);
        EXPECT_EQ(mix.slot(0)->hall, mix.ringing()[0].hall);
      }
      if (piece) {
        mix.process_piece(std::span<float>(l.data(), step), std::span<float>(r.data(), step));
      } else {
        mix.process(l, r);
      }
      for (std::size_t i = 0; i < step; ++i) {
        const std::size_t t = start + i;
        ol[i] = t < swap_at ? ea.left[t] : 0.0f + ea.left[t] + eb.left[t - swap_at];
        or_[i] = t < swap_at ? ea.right[t] : 0.0f + ea.right[t] + eb.right[t - swap_at];
      }
      room->run(std::span<float>(ol.data(), step), std::span<float>(or_.data(), step), piece != 0);
      for (std::size_t i = 0; i < step; ++i) {
        ASSERT_EQ(l[i], ol[i] * 0.5f) << start + i;
        ASSERT_EQ(r[i], or_[i] * 0.5f) << start + i;
      }
    }
    EXPECT_EQ(mix.ringing().size(), 1u);  // key 60 is still held
  }
}

// A successor with another room gets a hall of its own; the retired layer keeps the old hall,
// which is dropped once the layer is gone and its room has rung out.
TEST(LayerMix, AnotherRoomKeyMakesANewHallAndTheOldOneRingsOut) {
  LayerMix mix(kRate);
  mix.set(0, tone({.room = TakenRoom{"a", make_room(), 1.0f}}), spec_of(1));
  std::vector<float> l(kBlockFrames), r(kBlockFrames);
  mix.event_on(0, 0, on(60, 100));
  for (int b = 0; b < 4; ++b) mix.process(l, r);
  mix.set(0, tone({.room = TakenRoom{"b", make_room(0.3, 0.4), 1.0f}}), spec_of(1));
  ASSERT_EQ(live_halls(mix), 2u);
  EXPECT_EQ(mix.ringing()[0].hall, std::optional<std::size_t>(0));
  EXPECT_EQ(mix.slot(0)->hall, std::optional<std::size_t>(1));

  mix.event_on(0, 0, off(60));  // the retired layer hears the note off and falls idle
  mix.process(l, r);
  EXPECT_TRUE(mix.ringing().empty());
  EXPECT_TRUE(mix.halls()[0].has_value());  // its room still rings
  EXPECT_FALSE(mix.idle());
  int blocks = 0;
  while (mix.halls()[0].has_value() && blocks < 2000) {
    mix.process(l, r);
    ++blocks;
  }
  EXPECT_FALSE(mix.halls()[0].has_value());
  EXPECT_TRUE(mix.halls()[1].has_value());
  EXPECT_TRUE(mix.idle());

  // The empty entry is taken before the list grows.
  mix.set(1, tone({.room = TakenRoom{"c", nullptr, 1.0f}}), spec_of(1));
  EXPECT_EQ(mix.slot(1)->hall, std::optional<std::size_t>(0));
}

// ---------------------------------------------------------------------------------------------

// A retired drone: full level while it holds a key or pedal (at most 60 s), then 2 s, then a
// linear fade over 4 s, then it is removed. Checked at 8 kHz against the times, within two
// blocks.
TEST(LayerMix, RetiredLayersRingOutForTheirTimes) {
  constexpr double rate = 8000.0;
  struct Case {
    const char* name;
    std::vector<uint64_t> before;  // events on channel 0 before retirement
    double hold_s;                 // how long the retired layer is held at full level
  };
  const Case cases[] = {
      {"free", {}, 0.0},
      {"key held", {on(60, 1)}, 60.0},  // a quiet note over the drone
      {"sustain down", {sustain(100)}, 60.0},
      {"sostenuto down", {sostenuto(64)}, 60.0},
      {"sustain up again", {sustain(100), sustain(10)}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayerMix mix(rate);
    mix.set(0, std::make_unique<ToneEngine>(ToneEngine::Options{.drone = 1.0f}, rate), spec_of(1));
    for (uint64_t e : c.before) mix.event_on(0, 0, e);
    std::vector<float> l(kBlockFrames), r(kBlockFrames);
    mix.process(l, r);
    mix.retire(0, false);
    const double end_s = c.hold_s + 6.0;
    const double tolerance_s = 1.5 * kBlockFrames / rate;
    double removed_s = -1;
    for (std::size_t b = 0; b * kBlockFrames < (end_s + 2.0) * rate; ++b) {
      const double t = static_cast<double>(b * kBlockFrames) / rate;
      mix.process(l, r);
      const double expected = std::clamp((end_s - t) / 4.0, 0.0, 1.0);
      if (std::fabs(t - (c.hold_s + 2.0)) > tolerance_s && std::fabs(t - end_s) > tolerance_s) {
        ASSERT_NEAR(l[0], expected, tolerance_s / 4.0) << t;
      }
      if (mix.ringing().empty() && removed_s < 0) removed_s = t + kBlockFrames / rate;
    }
    EXPECT_NEAR(removed_s, end_s, tolerance_s);
  }
}

// Retiring a fourth layer cuts all but three to a quarter-second fade: those holding nothing
// first, oldest first.
TEST(LayerMix, AtMostThreeRetiredLayersKeepTheirRing) {
  struct Case {
    std::vector<bool> holds;  // per retired layer, in retirement order
    std::vector<bool> cut;
  };
  const Case cases[] = {
      {{false, false, false, false}, {true, false, false, false}},
      {{true, true, true, false}, {false, false, false, true}},
      {{false, true, false, true}, {true, false, false, false}},
      {{true, false, true, true}, {false, true, false, false}},
      {{true, true, false, true, false}, {false, false, true, false, true}},
  };
  const uint64_t quarter = static_cast<uint64_t>(0.25 * kRate);
  for (const Case& c : cases) {
    LayerMix mix(kRate);
    for (std::size_t i = 0; i < c.holds.size(); ++i) {
      mix.set(0, tone({.drone = 0.5f}), spec_of(1));
      if (c.holds[i]) mix.event_on(0, 0, on(static_cast<uint8_t>(40 + i), 100));
    }
    mix.retire(0, false);
    ASSERT_EQ(mix.ringing().size(), c.holds.size());
    for (std::size_t i = 0; i < c.holds.size(); ++i) {
      const Ringing& r = mix.ringing()[i];
      SCOPED_TRACE(i);
      if (c.cut[i]) {
        EXPECT_EQ(r.fade_left, quarter);
        EXPECT_EQ(r.fade_len, quarter);
        EXPECT_TRUE(r.held.none());
      } else {
        EXPECT_EQ(r.fade_left, static_cast<uint64_t>(6 * kRate));
        EXPECT_EQ(r.held.any(), c.holds[i]);
      }
    }
    std::vector<float> l(kBlockFrames), r(kBlockFrames);
    for (int b = 0; b < 12; ++b) mix.process(l, r);  // 0.256 s
    EXPECT_EQ(mix.ringing().size(), 3u);
  }
}

// A cut layer that was already fading keeps its present level and falls from it.
TEST(LayerMix, CutFadeStartsFromThePresentLevel) {
  constexpr double rate = 8192.0;  // a second is eight blocks
  LayerMix mix(rate);
  mix.set(0, std::make_unique<ToneEngine>(ToneEngine::Options{.drone = 1.0f}, rate), spec_of(1));
  mix.retire(0, false);
  std::vector<float> l(kBlockFrames), r(kBlockFrames);
  for (int b = 0; b < 32; ++b) mix.process(l, r);  // 2 s full, then half of the fade
  ASSERT_EQ(mix.ringing()[0].fade_left, static_cast<uint64_t>(2 * rate));
  for (int i = 0; i < 3; ++i) mix.set(1, tone({.drone = 1.0f}), spec_of(1));
  mix.retire(1, false);
  const Ringing& cut = mix.ringing()[0];
  EXPECT_EQ(cut.fade_left, static_cast<uint64_t>(0.5 * 2048));
  EXPECT_FLOAT_EQ(cut.gain, 0.5f);
}

// ---------------------------------------------------------------------------------------------

TEST(LayerMix, DelayedEventsArriveAtTheirFrame) {
  LayerMix mix(kRate);
  auto engine = tone();
  ToneEngine* seen = engine.get();
  mix.set(0, std::move(engine), spec_of(1, 100.0f));
  std::vector<float> l(kBlockFrames), r(kBlockFrames);
  for (int b = 0; b < 3; ++b) mix.process(l, r);
  mix.event_on(10, 0, on(60, 90));  // due at 3072 + 10 + 4800 = 7882: block 7, offset 714
  for (int b = 0; b < 6; ++b) mix.process(l, r);
  ASSERT_EQ(seen->seen.size(), 1u);
  EXPECT_EQ(seen->seen[0], (Seen{714, on(60, 90), 7 * 1024}));

  // Without a delay and with an empty queue: at once, same offset.
  mix.mix(0, spec_of(1, 0.0f));
  mix.event_on(33, 0, off(60));
  EXPECT_EQ(seen->seen.back(), (Seen{33, off(60), 9 * 1024}));

  // Without a delay behind a queued event: it waits for it and keeps its place, so the note-off
  // cannot overtake its note-on.
  mix.mix(0, spec_of(1, 50.0f));
  mix.event_on(0, 0, on(62, 90));  // due at 9216 + 2400 = 11616: block 11, offset 352
  mix.mix(0, spec_of(1, 0.0f));
  mix.event_on(5, 0, off(62));
  EXPECT_EQ(seen->seen.size(), 2u);
  while (seen->seen.size() < 4) mix.process(l, r);
  EXPECT_EQ(seen->seen[2], (Seen{352, on(62, 90), 11 * 1024}));
  EXPECT_EQ(seen->seen[3], (Seen{352, off(62), 11 * 1024}));
}

// Layers of different latency sound together: the less late engine gets its events the
// difference later, and the mix is as late as its latest engine.
TEST(LayerMix, EnginesOfDifferentLatencySoundTogether) {
  LayerMix mix(kRate);
  auto early = tone();
  auto late = tone({.latency = 300});
  ToneEngine* early_seen = early.get();
  ToneEngine* late_seen = late.get();
  mix.set(0, std::move(early), spec_of(1));
  mix.set(1, std::move(late), spec_of(1, 10.0f));  // 480 frames of its own delay
  EXPECT_EQ(mix.latency(), 300u);
  const Stereo out = drive(mix, {{100, 0, on(60, 90)}}, 4096);
  ASSERT_EQ(early_seen->seen.size(), 1u);
  ASSERT_EQ(late_seen->seen.size(), 1u);
  EXPECT_EQ(early_seen->seen[0].frame + early_seen->seen[0].offset, 400u);
  EXPECT_EQ(late_seen->seen[0].frame + late_seen->seen[0].offset, 580u);
  // Each layer sounds where the late engine alone, given the event at its layer's delay, sounds.
  ToneEngine alone({.latency = 300});
  const Stereo first = drive(alone, {{100, 0, on(60, 90)}}, 4096);
  ToneEngine delayed({.latency = 300});
  const Stereo second = drive(delayed, {{580, 0, on(60, 90)}}, 4096);
  for (std::size_t i = 0; i < 4096; ++i) {
    ASSERT_NEAR(out.left[i], first.left[i] + second.left[i], 1e-5) << i;
  }
  EXPECT_EQ(out.left[399], 0.0f);
  EXPECT_NE(out.left[401], 0.0f);
}

TEST(LayerMix, DelayIsClampedAndRounded) {
  struct Case {
    float delay_ms;
    uint64_t frames;
  };
  const Case cases[] = {{-5.0f, 0}, {NAN, 0}, {400.0f, 12000}, {0.01f, 0}, {0.0105f, 1},
                        {250.0f, 12000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay_ms);
    LayerMix mix(kRate);
    auto engine = tone();
    ToneEngine* seen = engine.get();
    mix.set(0, std::move(engine), spec_of(1, c.delay_ms));
    mix.event_on(0, 0, on(60, 90));
    std::vector<float> l(kBlockFrames), r(kBlockFrames);
    while (seen->seen.empty()) mix.process(l, r);
    EXPECT_EQ(seen->seen[0].frame + seen->seen[0].offset, c.frames);
  }
}

TEST(LayerMix, ChannelMaskAndOctaveShift) {
  LayerMix mix(kRate);
  auto engine = tone();
  ToneEngine* seen = engine.get();
  mix.set(0, std::move(engine), spec_of(0b1, 0.0f, 1));
  mix.event_on(0, 0, on(100, 90));  // 112 is above the keyboard
  mix.event_on(0, 0, on(60, 90));
  mix.event_on(0, 1, on(62, 90));  // another channel
  mix.event_on(0, 16, on(64, 90));  // channel index 16 is index 0
  mix.event_on(0, 0, pack(EventKind::Control(1, 7)));
  const std::vector<Seen> expected = {
      {0, on(72, 90), 0}, {0, on(76, 90), 0}, {0, pack(EventKind::Control(1, 7)), 0}};
  EXPECT_EQ(seen->seen, expected);
  EXPECT_TRUE(mix.slot(0)->held.test(72));
  EXPECT_FALSE(mix.slot(0)->held.test(60));
}

TEST(LayerMix, ChannelLevelReachesNoEngineAndRampsTheLayersHearingIt) {
  LayerMix mix(kRate);
  auto engine = tone({.drone = 1.0f});
  ToneEngine* seen = engine.get();
  mix.set(0, std::move(engine), spec_of(0b100));
  mix.set(1, tone({.drone = 1.0f}), spec_of(0b010));
  std::vector<float> l(kBlockFrames), r(kBlockFrames);
  mix.process(l, r);
  EXPECT_EQ(l[0], 2.0f);
  mix.event_on(0, 2, level(-6.0f));
  EXPECT_TRUE(seen->seen.empty());
  mix.process(l, r);
  const float half = static_cast<float>(std::pow(10.0, -6.0 / 20.0));
  EXPECT_EQ(l[0], 2.0f);
  EXPECT_NEAR(l[1023], 1.0f + half, 1e-3);
  mix.process(l, r);
  EXPECT_FLOAT_EQ(l[0], 1.0f + half);
  EXPECT_FLOAT_EQ(l[1023], 1.0f + half);
}

TEST(BandLevel, TheNewestChannelLevelOfTheMaskApplies) {
  ChannelLevels levels;
  EXPECT_EQ(band_level(levels, 0xFFFF), 1.0f);
  levels.gain[3] = 0.5f;
  levels.stamp[3] = 2;
  levels.gain[5] = 0.25f;
  levels.stamp[5] = 1;
  EXPECT_EQ(band_level(levels, 0), 1.0f);
  EXPECT_EQ(band_level(levels, 1u << 5), 0.25f);
  EXPECT_EQ(band_level(levels, (1u << 3) | (1u << 5)), 0.5f);
  EXPECT_EQ(band_level(levels, 1u << 4), 1.0f);
}

TEST(LayerMix, RetiredLayersHearReleasesButStartNoNotes) {
  LayerMix mix(kRate);
  auto engine = tone();
  ToneEngine* old = engine.get();
  mix.set(0, std::move(engine), spec_of(1));
  mix.event_on(0, 0, on(60, 90));
  mix.event_on(0, 0, sustain(127));
  mix.set(0, tone(), spec_of(1));
  const std::size_t before = old->seen.size();
  mix.event_on(0, 0, on(64, 90));
  mix.event_on(0, 0, on(60, 0));
  mix.event_on(0, 0, sustain(0));
  mix.event_on(0, 0, pack(EventKind::Control(7, 1)));
  const std::vector<Seen> got(old->seen.begin() + static_cast<std::ptrdiff_t>(before),
                              old->seen.end());
  const std::vector<Seen> expected = {
      {0, on(60, 0), 0}, {0, sustain(0), 0}, {0, pack(EventKind::Control(7, 1)), 0}};
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(mix.ringing()[0].held.none());
  EXPECT_FALSE(mix.ringing()[0].sustain_on);
}

TEST(LayerMix, NewLayersGetTheLastPedalsOfTheirChannels) {
  struct Case {
    const char* name;
    std::vector<Timed> pedals;  // channel and event; frames unused
    uint16_t channels;
    std::vector<uint64_t> replayed;
    bool sustain_on, sostenuto_on;
  };
  const Case cases[] = {
      {"later zero wins", {{0, 0, sustain(100)}, {0, 1, sustain(0)}}, 0b11, {}, false, false},
      {"one channel", {{0, 0, sustain(100)}, {0, 1, sustain(0)}}, 0b01, {sustain(100)}, true,
       false},
      {"never pedalled", {{0, 3, sustain(100)}}, 0b11, {}, false, false},
      {"all three in order",
       {{0, 2, soft(30)}, {0, 2, sostenuto(70)}, {0, 2, sustain(20)}},
       0b100,
       {sustain(20), sostenuto(70), soft(30)},
       false,
       true},
      {"empty mask", {{0, 0, sustain(100)}}, 0, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayerMix mix(kRate);
    for (const Timed& p : c.pedals) mix.event_on(0, p.channel, p.packed);
    auto engine = tone();
    ToneEngine* seen = engine.get();
    mix.set(2, std::move(engine), spec_of(c.channels));
    std::vector<uint64_t> got;
    for (const Seen& s : seen->seen) got.push_back(s.packed);
    EXPECT_EQ(got, c.replayed);
    EXPECT_EQ(mix.slot(2)->sustain_on, c.sustain_on);
    EXPECT_EQ(mix.slot(2)->sostenuto_on, c.sostenuto_on);
  }
}

TEST(LayerMix, SoftRetirementDropsOnlyQueuedNoteOns) {
  LayerMix mix(kRate);
  mix.set(0, tone(), spec_of(1, 200.0f));
  mix.event_on(0, 0, on(60, 64));
  mix.event_on(1, 0, off(62));
  mix.event_on(2, 0, sustain(90));
  mix.event_on(3, 0, on(65, 0));
  mix.retire(0, false);
  const std::vector<Queued>& q = mix.ringing()[0].queue;
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].packed, off(62));
  EXPECT_EQ(q[1].packed, sustain(90));
  EXPECT_EQ(q[2].packed, on(65, 0));
  EXPECT_TRUE(mix.ringing()[0].sustain_on);
}

TEST(LayerMix, HardRetirementAndChangedChannelsReleaseEverything) {
  std::vector<uint64_t> release;
  for (int k = 21; k <= 108; ++k) release.push_back(off(static_cast<uint8_t>(k)));
  release.insert(release.end(), {sustain(0), sostenuto(0), soft(0)});
  const auto packed_of = [](const ToneEngine& e) {
    std::vector<uint64_t> out;
    for (const Seen& s : e.seen) out.push_back(s.packed);
    return out;
  };

  LayerMix mix(kRate);
  auto engine = tone();
  ToneEngine* seen = engine.get();
  mix.set(0, std::move(engine), spec_of(1, 100.0f));
  mix.event_on(0, 0, on(60, 64));
  mix.mix(0, spec_of(1, 20.0f, 0, -3.0f));  // level and delay only
  EXPECT_TRUE(seen->seen.empty());
  EXPECT_EQ(mix.slot(0)->queue.size(), 1u);
  mix.mix(0, spec_of(1, 20.0f, 1));  // octave changed
  EXPECT_EQ(packed_of(*seen), release);
  EXPECT_TRUE(mix.slot(0)->queue.empty());
  EXPECT_TRUE(mix.slot(0)->held.none());

  seen->seen.clear();
  mix.event_on(0, 0, sustain(127));
  mix.clear(0);
  EXPECT_EQ(packed_of(*seen).size(), release.size());
  EXPECT_TRUE(mix.ringing()[0].queue.empty());
  EXPECT_FALSE(mix.ringing()[0].sustain_on);
  EXPECT_EQ(mix.slot(0), nullptr);
}

TEST(LayerMix, MoveKeepsTheLayerAndRetiresTheTarget) {
  LayerMix mix(kRate);
  auto moved = tone({.room = TakenRoom{"a", nullptr, 1.0f}});
  Engine* moved_engine = moved.get();
  mix.set(1, std::move(moved), spec_of(1, 30.0f));
  mix.set(3, tone(), spec_of(1));
  mix.event_on(0, 0, on(60, 64));
  mix.move_layer(1, 3, spec_of(1, 30.0f, 0, -6.0f));
  EXPECT_EQ(mix.slot(1), nullptr);
  ASSERT_NE(mix.slot(3), nullptr);
  EXPECT_EQ(mix.slot(3)->engine.get(), moved_engine);
  EXPECT_EQ(mix.slot(3)->queue.size(), 1u);  // same channels and octave: nothing released
  EXPECT_EQ(mix.slot(3)->spec.level_db, -6.0f);
  EXPECT_EQ(mix.slot(3)->hall, std::optional<std::size_t>(0));
  ASSERT_EQ(mix.ringing().size(), 1u);
  EXPECT_EQ(mix.ringing()[0].slot, 3u);
  EXPECT_TRUE(mix.ringing()[0].held.none());  // hard
}

TEST(LayerMix, MutedSlotsAndTheirRetiredLayers) {
  LayerMix mix(kRate);
  mix.set(0, tone({.drone = 1.0f}), spec_of(1));
  mix.silence(0, true);
  std::vector<float> l(kBlockFrames), r(kBlockFrames);
  mix.process(l, r);
  EXPECT_EQ(l[0], 1.0f);  // the ramp falls over one block
  EXPECT_EQ(l[1023], 1.0f / 1024);
  mix.process(l, r);
  EXPECT_EQ(l[0], 0.0f);

  // A new engine in a muted slot is muted; the retired one stays muted and keeps the gain it
  // would have unmuted.
  mix.set(0, tone({.drone = 1.0f}), spec_of(1, 0.0f, 0, -6.0f));
  EXPECT_TRUE(mix.slot(0)->silenced);
  EXPECT_EQ(mix.slot(0)->gain, 0.0f);
  EXPECT_TRUE(mix.ringing()[0].silenced);
  EXPECT_EQ(mix.ringing()[0].gain, 1.0f);
  EXPECT_EQ(mix.ringing()[0].start_factor, 0.0f);
  mix.process(l, r);
  EXPECT_EQ(l[500], 0.0f);

  // Unmuting brings both up within a block.
  mix.silence(0, false);
  mix.process(l, r);
  EXPECT_EQ(l[0], 0.0f);
  mix.process(l, r);
  const float half = static_cast<float>(std::pow(10.0, -6.0 / 20.0));
  EXPECT_FLOAT_EQ(l[0], 1.0f + half);

  // Into an empty slot: unmuted.
  mix.set(4, tone(), spec_of(1));
  EXPECT_FALSE(mix.slot(4)->silenced);
  EXPECT_TRUE(mix.ringing().size() == 1u);
}

TEST(LayerMix, WhoHearsAChannel) {
  LayerMix mix(kRate);
  for (std::size_t c = 0; c < 16; ++c) {
    EXPECT_TRUE(mix.hears(c));
    EXPECT_EQ(mix.hearers(c), 0);
  }
  mix.set(1, tone(), spec_of(0b0101));
  mix.set(4, tone(), spec_of(0b0110));
  EXPECT_EQ(mix.hearers(0), 0b00010);
  EXPECT_EQ(mix.hearers(2), 0b10010);
  EXPECT_EQ(mix.hearers(1), 0b10000);
  EXPECT_EQ(mix.hearers(18), 0b10010);  // low four bits
  EXPECT_FALSE(mix.hears(3));
  EXPECT_TRUE(mix.hears(1));
}

// ---------------------------------------------------------------------------------------------

// A mix asked for pieces while one of its layers renders whole blocks answers false but goes
// into pieces mode; it must still render correctly in the whole blocks its caller then uses.
TEST(LayerMix, BlockOnlyLayerInPiecesModeRendersByWholeBlocks) {
  const std::vector<Timed> played = {{0, 0, on(60, 100)}, {2000, 0, on(67, 80)}};
  ToneEngine alone_a({.pieces = false}), alone_b({});
  const Stereo ea = drive(alone_a, played, 8 * 1024);
  const Stereo eb = drive(alone_b, played, 8 * 1024);

  LayerMix mix(kRate);
  mix.set(0, tone({.pieces = false}), spec_of(1));
  mix.set(1, tone(), spec_of(1));
  EXPECT_FALSE(mix.pieces());
  EXPECT_TRUE(mix.in_pieces_mode());
  const Stereo out = drive(mix, played, 8 * 1024);
  for (std::size_t i = 0; i < out.left.size(); ++i)
    ASSERT_EQ(out.left[i], ea.left[i] + eb.left[i]) << i;
}

// In pieces mode a block-only engine is wrapped; it offers no room and keeps its own.
TEST(LayerMix, BlockOnlyEngineSetInPiecesModeIsWrapped) {
  LayerMix mix(kRate);
  EXPECT_TRUE(mix.pieces());
  mix.set(0, tone({.pieces = false, .room = TakenRoom{"a", nullptr, 0.5f}}), spec_of(1));
  EXPECT_NE(dynamic_cast<InBlocks*>(mix.slot(0)->engine.get()), nullptr);
  EXPECT_FALSE(mix.slot(0)->hall.has_value());
  EXPECT_EQ(mix.slot(0)->room_gain, 1.0f);
  EXPECT_TRUE(mix.pieces());
  std::vector<float> l(128), r(128);
  mix.process_piece(l, r);
}

// Two slots share the room of `room_slot`: it runs once on their sum, each scaled to its own
// output gain. Moving the shared room to the other slot cross-fades over 40 ms.
TEST(LayerMix, SharedRoomRunsOnceOnTheLayersSum) {
  const std::vector<Timed> played = {{0, 0, on(60, 100)}, {500, 1, on(64, 80)}};
  LayerMix mix(kRate);
  mix.room_mask = 0b11;
  mix.room_slot = 0;
  mix.set(0, tone({.room = TakenRoom{"a", make_room(), 0.5f}}), spec_of(0b01));
  mix.set(1, tone({.room = TakenRoom{"b", make_room(0.3, 0.4), 0.25f}}), spec_of(0b10));
  const std::size_t frames = 12 * 1024;
  const Stereo out = drive(mix, played, frames);

  ToneEngine a({}), b({});
  const Stereo ea = drive(a, {played[0]}, frames);
  const Stereo eb = drive(b, {{500, 0, played[1].packed}}, frames);
  std::shared_ptr<Room> room = make_room();
  std::vector<float> l(kBlockFrames), r(kBlockFrames);
  for (std::size_t blk = 0; blk * kBlockFrames < frames; ++blk) {
    for (std::size_t i = 0; i < kBlockFrames; ++i) {
      const std::size_t t = blk * kBlockFrames + i;
      l[i] = 0.0f + ea.left[t] + eb.left[t] * 0.5f;
      r[i] = 0.0f + ea.right[t] + eb.right[t] * 0.5f;
    }
    room->run(l, r, false);
    for (std::size_t i = 0; i < kBlockFrames; ++i) {
      ASSERT_EQ(out.left[blk * kBlockFrames + i], l[i] * 0.5f);
      ASSERT_EQ(out.right[blk * kBlockFrames + i], r[i] * 0.5f);
    }
  }

  mix.room_slot = 1;
  std::vector<float> bl(kBlockFrames), br(kBlockFrames);
  mix.process(bl, br);
  ASSERT_TRUE(mix.slot(0)->fade.has_value());
  EXPECT_EQ(mix.slot(0)->fade->from_hall, 0u);
  EXPECT_EQ(mix.slot(0)->fade->frames_left, 1920u - 1024u);
  EXPECT_EQ(mix.slot(0)->route, mix.slot(1)->hall);
  ASSERT_TRUE(mix.slot(1)->fade.has_value());  // both layers move to the other room
  EXPECT_EQ(mix.slot(1)->route, mix.slot(1)->hall);
  mix.process(bl, br);
  EXPECT_FALSE(mix.slot(0)->fade.has_value());
  EXPECT_FALSE(mix.slot(1)->fade.has_value());
}

TEST(LayerMix, EmptyMixIsSilentAndAnswersForNoLayers) {
  LayerMix mix(kRate);
  std::vector<float> l(kBlockFrames, 3.0f), r(kBlockFrames, 3.0f);
  mix.process(l, r);
  EXPECT_EQ(l, std::vector<float>(kBlockFrames, 0.0f));
  EXPECT_TRUE(mix.idle());
  EXPECT_EQ(mix.active_voices(), 0u);
  EXPECT_EQ(mix.layers(), &mix);
  EXPECT_FALSE(mix.take_room().has_value());
  EXPECT_EQ(mix.frame(), kBlockFrames);
}

TEST(LayerMix, PrefetchAndForgetFollowTheSlots) {
  class Announced : public ToneEngine {
   public:
    Announced() : ToneEngine({}) {}
    std::vector<uint8_t> keys;
    int forgotten = 0;
    void prefetch(uint8_t key, uint8_t) override { keys.push_back(key); }
    void forget_announced() override { ++forgotten; }
  };
  LayerMix mix(kRate);
  auto low = std::make_unique<Announced>();
  auto high = std::make_unique<Announced>();
  Announced* lo = low.get();
  Announced* hi = high.get();
  mix.set(0, std::move(low), spec_of(0b01, 100.0f, -1));
  mix.set(1, std::move(high), spec_of(0b10, 0.0f, 2));
  mix.prefetch(60, 90);
  mix.prefetch(100, 90);
  mix.prefetch_on(0, 62, 90);
  EXPECT_EQ(lo->keys, (std::vector<uint8_t>{48, 88, 50}));
  EXPECT_EQ(hi->keys, (std::vector<uint8_t>{84}));
  mix.event_on(0, 0, on(60, 90));
  mix.event_on(0, 0, off(61));
  mix.forget_announced();
  EXPECT_EQ(mix.slot(0)->queue.size(), 1u);
  EXPECT_EQ(lo->forgotten, 1);
  EXPECT_EQ(hi->forgotten, 1);
}

TEST(LayerMix, StatisticsCombineTheLayers) {
  class Counting : public ToneEngine {
   public:
    explicit Counting(uint64_t pieces) : ToneEngine({}), pieces_(pieces) {}
    Parts take_parts() override {
      Parts p;
      p.pieces = pieces_;
      p.voices = 2;
      p.engines = 1;
      return p;
    }
    Parts last_piece() const override {
      Parts p;
      p.engines = 1;
      return p;
    }

   private:
    uint64_t pieces_;
  };
  LayerMix mix(kRate);
  mix.set(0, std::make_unique<Counting>(5), spec_of(1));
  mix.set(1, std::make_unique<Counting>(3), spec_of(1));
  mix.set(1, std::make_unique<Counting>(4), spec_of(1));
  const Parts p = mix.take_parts();
  EXPECT_EQ(p.engines, 3u);
  EXPECT_EQ(p.voices, 6u);
  EXPECT_EQ(p.pieces, 5u);
  EXPECT_EQ(mix.last_piece().engines, 3u);
}

// The mix adds the time of the rooms it runs, and counts the rooms still ringing.
TEST(LayerMix, StatisticsCountTheMixsRooms) {
  LayerMix mix(kRate);
  mix.set(0, tone({.room = TakenRoom{"a", make_room(), 1.0f}}), spec_of(1));
  mix.event_on(0, 0, on(60, 100));
  std::vector<float> l(kBlockFrames), r(kBlockFrames);
  mix.process(l, r);
  EXPECT_EQ(mix.take_parts().room_ns, 0u);  // not measuring
  set_measuring(true);
  mix.process(l, r);
  const uint64_t last = mix.last_piece().room_ns;
  mix.process(l, r);
  const Parts parts = mix.take_parts();
  set_measuring(false);
  EXPECT_GT(last, 0u);
  EXPECT_GE(parts.room_ns, last);
  EXPECT_EQ(parts.rooms_ringing, 1u);
  EXPECT_EQ(mix.take_parts().room_ns, 0u);  // taken
}

// A retired engine and a room that no layer feeds any more leave the mix on the reclaimer's
// thread: the piece in which they leave allocates nothing and destroys nothing itself.
TEST(LayerMix, DepartingEnginesAndRoomsAreDestroyedOffTheRenderingThread) {
  // Where each probe was destroyed; the default id until then.
  struct Gone {
    std::atomic<std::thread::id> engine{};
    std::atomic<std::thread::id> room{};
  };
  class ProbeEngine : public ToneEngine {
   public:
    ProbeEngine(Options options, std::atomic<std::thread::id>& where)
        : ToneEngine(std::move(options)), where_(where) {}
    ~ProbeEngine() override { where_.store(std::this_thread::get_id()); }

   private:
    std::atomic<std::thread::id>& where_;
  };
  const auto probe_room = [](std::atomic<std::thread::id>& where) {
    Params p;
    EXPECT_TRUE(p.set("reverb_amount", 0.4));
    std::optional<Room> room = Room::from_params(p, kRate, 7);
    EXPECT_TRUE(room.has_value());
    return std::shared_ptr<Room>(new Room(std::move(*room)), [&where](Room* r) {
      where.store(std::this_thread::get_id());
      delete r;
    });
  };
  const auto wait_gone = [](const std::atomic<std::thread::id>& where) {
    for (int i = 0; i < 200000 && where.load() == std::thread::id{}; ++i)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    return where.load();
  };

  struct Case {
    const char* name;
    bool room;       // the engine brings a room, which leaves with it
    bool replaced;   // set() puts a new engine in the slot instead of clearing it
  };
  for (const Case& c : {Case{"cleared", false, false}, Case{"replaced", false, true},
                        Case{"cleared with its room", true, false}}) {
    SCOPED_TRACE(c.name);
    Gone gone;
    {
      LayerMix mix(kRate);
      EXPECT_TRUE(mix.pieces());
      ToneEngine::Options options;
      if (c.room) options.room = TakenRoom{"probe", probe_room(gone.room), 1.0f};
      mix.set(0, std::make_unique<ProbeEngine>(std::move(options), gone.engine), spec_of(1));
      std::vector<float> l(kPieceFrames), r(kPieceFrames);
      for (int i = 0; i < 4; ++i) mix.process_piece(l, r);
      if (c.replaced) {
        mix.set(0, tone(), spec_of(1));
      } else {
        mix.clear(0);
      }
      ASSERT_EQ(mix.ringing().size(), 1u);
      const AllocationCount count;
      mix.process_piece(l, r);
      EXPECT_EQ(count.count(), 0u);
      EXPECT_TRUE(mix.ringing().empty());
      EXPECT_EQ(live_halls(mix), 0u);
      EXPECT_NE(wait_gone(gone.engine), std::thread::id{});
      EXPECT_NE(gone.engine.load(), std::this_thread::get_id());
      if (c.room) {
        EXPECT_NE(wait_gone(gone.room), std::thread::id{});
        EXPECT_NE(gone.room.load(), std::this_thread::get_id());
      }
    }
  }
}

TEST(LayeredMix, UsedSlotsShareTheRoomOfTheMarkedLayer) {
  std::vector<LayerPart> parts;
  parts.push_back({0, spec_of(1), false, tone()});
  parts.push_back({2, spec_of(2, 10.0f, 1, -3.0f), true, tone()});
  const std::unique_ptr<LayerMix> mix = layered_mix(kRate, std::move(parts));
  EXPECT_EQ(mix->room_mask, 0b101);
  EXPECT_EQ(mix->room_slot, 2u);
  ASSERT_NE(mix->slot(2), nullptr);
  EXPECT_EQ(mix->slot(2)->spec.octave, 1);
  EXPECT_EQ(mix->slot(2)->spec.delay_ms, 10.0f);
  EXPECT_EQ(mix->slot(1), nullptr);

  std::vector<LayerPart> unmarked;
  unmarked.push_back({3, spec_of(1), false, tone()});
  EXPECT_EQ(layered_mix(kRate, std::move(unmarked))->room_slot, 0u);
}

}  // namespace
}  // namespace melvark
