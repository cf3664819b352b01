#include "melvark/live/renderer.h"

#include <algorithm>
#include <cmath>

#include "melvark-core/cast.h"
#include "melvark-core/base/fatal.h"
#include "melvark-core/stream/layers.h"
#include "melvark-core/stream/sound_thread.h"

namespace melvark {

namespace {

using Clock_ = std::chrono::steady_clock;

// Heap order: the earliest time on top, ties by the order of scheduling.
bool comes_after(const Scheduled& a, const Scheduled& b) {
  return a.time != b.time ? a.time > b.time : a.sequence > b.sequence;
}

uint64_t frames_of(double seconds, double rate) {
  return saturate_cast<uint64_t>(std::floor(seconds * rate));
}

float fade_gain(const Renderer::Fade& fade, uint64_t at) {
  const uint64_t remaining = fade.end > at ? fade.end - at : 0;
  return std::min(static_cast<float>(remaining) /
                      static_cast<float>(std::max<uint64_t>(fade.length, 1)),
                  1.0f);
}

float peak_of(std::span<const float> samples) {
  float peak = 0.0f;
  for (float s : samples) peak = std::max(peak, std::fabs(s));
  return peak;
}

// Exactly zero: the rest begins only where an engine's output has truly ended.
bool silent(std::span<const float> samples) {
  return std::all_of(samples.begin(), samples.end(), [](float x) { return x == 0.0f; });
}

}  // namespace

float output_gain(float volume_db) { return std::pow(10.0f, (6.0f + volume_db) / 20.0f); }

Cmd Cmd::switch_to(std::unique_ptr<Engine> engine, bool small_blocks) {
  if (small_blocks && engine && !engine->pieces()) {
    engine = std::make_unique<InBlocks>(std::move(engine));
  }
  Cmd cmd;
  cmd.kind = Kind::Engine;
  cmd.engine = std::move(engine);
  return cmd;
}

Cmd Cmd::panic() {
  Cmd cmd;
  cmd.kind = Kind::Panic;
  return cmd;
}

Cmd Cmd::record(std::optional<double> auto_stop_s, bool arm) {
  Cmd cmd;
  cmd.kind = Kind::Record;
  cmd.auto_stop_s = auto_stop_s;
  cmd.arm = arm;
  return cmd;
}

Cmd Cmd::change_layers(LayerChange change) {
  Cmd cmd;
  cmd.kind = Kind::Layers;
  cmd.closure = std::make_unique<LayerChange>(std::move(change));
  return cmd;
}

Renderer::Renderer(std::unique_ptr<Engine> engine, std::shared_ptr<EventChannel> events,
                   std::shared_ptr<CommandChannel> commands, double sample_rate,
                   std::shared_ptr<Stats> stats, std::shared_ptr<Keys> keys, Recorder recorder,
                   bool small_blocks, Reclaimer* reclaimer)
    : recorder_(std::move(recorder)),
      events_(std::move(events)),
      commands_(std::move(commands)),
      limiter_(Limiter::live(sample_rate)),
      flushed_at_(Clock_::now()),
      engine_left_(kBlockFrames),
      engine_right_(kBlockFrames),
      mix_left_(kBlockFrames),
      mix_right_(kBlockFrames),
      stats_(std::move(stats)),
      keys_(std::move(keys)),
      rate_(sample_rate),
      gain_(output_gain(stats_->volume.load(std::memory_order_relaxed))),
      small_blocks_(small_blocks),
      reclaimer_(reclaimer) {
  engines_.reserve(kMaxEngines);
  fades_.reserve(kMaxEngines);
  scheduled_.reserve(kScheduleCapacity);
  later_.reserve(kLaterCapacity);
  later_now_.reserve(kScheduleCapacity);
  held_.resize(kEventCapacity);
  struck_.assign(16 * 128, 0);
  waiting_.assign(16 * 128, 0);
  set_lead(0);
  engines_.push_back(std::move(engine));
}

void Renderer::set_lead(uint64_t frames) {
  const uint64_t second = frames_of(1.0, rate_);
  soon_ = frames > UINT64_MAX - second ? UINT64_MAX : frames + second;
}

void Renderer::skip(uint64_t frames) {
  // A take keeps the silence that was heard (up to 10 s of it), so its events stay where they
  // sounded.
  std::fill(engine_left_.begin(), engine_left_.end(), 0.0f);
  std::fill(engine_right_.begin(), engine_right_.end(), 0.0f);
  for (uint64_t left = std::min(frames, frames_of(10.0, rate_)); left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left, kBlockFrames));
    recorder_.capture({engine_left_.data(), n}, {engine_right_.data(), n}, *stats_);
    left -= n;
  }
  rendered_ = rendered_ > UINT64_MAX - frames ? UINT64_MAX : rendered_ + frames;
  stats_->rendered.store(rendered_, std::memory_order_relaxed);
}

Renderer::~Renderer() {
  events_->close();
  commands_->close();
}

template <class T>
void Renderer::let_go(std::unique_ptr<T> object, Parked<T>& parked) {
  if (!object) return;
  if (!reclaimer_ || reclaimer_->retire(object)) return;
  for (auto& slot : parked.slots) {
    if (!slot) {
      slot = std::move(object);
      return;
    }
  }
  // Every slot taken and the reclaimer full: freeing here is the lesser harm than leaking.
  object.reset();
}

template <class T>
void Renderer::retry(Parked<T>& parked) {
  for (auto& slot : parked.slots) {
    if (slot && !reclaimer_->retire(slot)) return;
  }
}

void Renderer::take() {
  Cmd cmd;
  while (commands_->receive(cmd)) {
    apply(cmd);
    cmd = Cmd{};  // everything it owned has been moved on
  }
  bring_forward();
  // What waits for room first, in order, as far as it goes.
  while (held_count_ > 0 && take_event(held_[held_first_])) {
    --held_on_[held_[held_first_].channel % 16];
    held_first_ = (held_first_ + 1) % held_.size();
    --held_count_;
  }
  // Then what was sent since: behind what waits on its channel, or into the schedule. Other
  // channels' events thus pass a flood waiting for room on one.
  LiveEvent event;
  while (scheduled_.size() < kScheduleCapacity && held_count_ < held_.size() && events_->receive(event)) {
    const uint8_t channel = event.channel % 16;
    if (held_on_[channel] == 0 && take_event(event)) continue;
    held_[(held_first_ + held_count_) % held_.size()] = event;
    ++held_count_;
    ++held_on_[channel];
  }
  flood_ = held_count_ > 0;
  if (flood_) flood_seen_ = rendered_ + 1;
}

bool Renderer::take_event(const LiveEvent& event) {
  if (bounded_ && event.kind.kind() == EventKind::Kind::NoteOn) {
    const uint8_t channel = event.channel % 16;
    const std::size_t k = channel * 128 + event.kind.key() % 128;
    const uint64_t last = struck_[k];
    const bool again = last != 0 && event.time >= last - 1 && event.time - (last - 1) < frames_of(kRestrikeS, rate_);
    const bool flood_channel = flooded(channel);
    const bool beside = !flood_channel && flooded_elsewhere(channel);
    // A note on a channel clear of the flood is never too late to sound: it is one of few.
    if (flooding() && (again || waiting_[k] > 0 || (flood_channel && stale({0, event.time, 0, channel})))) {
      stats_->refused.fetch_add(1, std::memory_order_relaxed);
      flood_seen_ = rendered_ + 1;  // the flood goes on while its note-ons are refused
      flooded_at_[channel] = rendered_ + 1;
      return true;
    }
    if (pending_ons_ >= kOnsAhead + (beside ? kOnsBeside : 0)) {
      flood_seen_ = rendered_ + 1;
      flooded_at_[channel] = rendered_ + 1;
      return false;
    }
  }
  schedule(event.time, event.channel, pack(event.kind));
  return true;
}

bool Renderer::flooding() const {
  return flood_ || (flood_seen_ != 0 && rendered_ < flood_seen_ - 1 + frames_of(kStaleS, rate_));
}

bool Renderer::flooded(uint8_t channel) const {
  if (held_on_[channel % 16] > 0) return true;
  const uint64_t at = flooded_at_[channel % 16];
  return at != 0 && rendered_ < at - 1 + frames_of(kStaleS, rate_);
}

bool Renderer::flooded_elsewhere(uint8_t channel) const {
  for (uint8_t c = 0; c < 16; ++c) {
    if (c != channel % 16 && flooded(c)) return true;
  }
  return false;
}

bool Renderer::stale(const Scheduled& s) const {
  const uint64_t late = frames_of(kStaleS, rate_);
  return s.time < rendered_ && rendered_ - s.time > late;
}

void Renderer::bring_forward() {
  const uint64_t horizon = rendered_ > UINT64_MAX - soon_ ? UINT64_MAX : rendered_ + soon_;
  while (!later_.empty() && later_.front().time < horizon &&
         scheduled_.size() + kKeptForNow < kScheduleCapacity) {
    std::pop_heap(later_.begin(), later_.end(), comes_after);
    admit(later_.back());
    later_.pop_back();
  }
}

void Renderer::apply(Cmd& cmd) {
  resting_ = false;  // a command may wake an engine (a layer change, a switch)
  switch (cmd.kind) {
    case Cmd::Kind::None: break;
    case Cmd::Kind::Engine:
      if (cmd.engine) switch_to(std::move(cmd.engine));
      break;
    case Cmd::Kind::Panic: panic(); break;
    case Cmd::Kind::Record: recorder_.command(cmd.auto_stop_s, cmd.arm, *stats_); break;
    case Cmd::Kind::Layers:
      if (LayerMix* mix = engines_.back()->layers(); mix && cmd.closure && *cmd.closure) {
        (*cmd.closure)(*mix);
      }
      let_go(std::move(cmd.closure), parked_closures_);
      break;
  }
}

void Renderer::switch_to(std::unique_ptr<Engine> engine) {
  if (small_blocks_ && !engine->pieces()) {
    // `Cmd::switch_to` wraps whole-block engines on the sender's thread; wrapping here would
    // allocate on the rendering thread. A build without assertions refuses the switch instead
    // and plays on with the engines it has.
#ifndef NDEBUG
    fatal("renderer: a whole-block engine reached the rendering thread unwrapped");
#else
    let_go(std::move(engine), parked_engines_);
    return;
#endif
  }
  const uint64_t now = rendered_;

  // Bring the newcomer to the present pedals and levels. Held keys stay with the old engine,
  // which still gets their note-offs.
  for (uint8_t ch = 0; ch < 16; ++ch) {
    const EventKind pedals[3] = {EventKind::Sustain(recorder_.pedal(ch, 0)),
                                 EventKind::Sostenuto(recorder_.pedal(ch, 1)),
                                 EventKind::Soft(recorder_.pedal(ch, 2))};
    for (const EventKind& pedal : pedals) {
      if (pedal.value() != 0) engine->event_on(0, ch, pack(pedal));
    }
  }
  for (std::size_t i = 0; i < level_count_; ++i) {
    engine->event_on(0, levels_[i].first, pack(EventKind::Volume(levels_[i].second)));
  }

  if (engines_.size() == kMaxEngines) retire_engine(0);
  const uint64_t length = frames_of(4.0, rate_);
  fades_.push_back({now + frames_of(2.0, rate_) + length, length});
  engines_.push_back(std::move(engine));

  // Hurry all fades but the two most recent to silence within 0.25 s, from their present gain.
  if (fades_.size() >= 3) {
    const uint64_t q = frames_of(0.25, rate_);
    for (std::size_t k = 0; k + 2 < fades_.size(); ++k) {
      Fade& fade = fades_[k];
      const float p = fade_gain(fade, now);
      const uint64_t end = now + saturate_cast<uint64_t>(std::floor(p * static_cast<float>(q)));
      if (end < fade.end) fade = {end, q};
    }
  }
}

void Renderer::panic() {
  for (auto& engine : engines_) {
    for (uint8_t key = 21; key <= 108; ++key) engine->event(0, pack(EventKind::NoteOff(key)));
    engine->event(0, pack(EventKind::Sustain(0)));
    engine->event(0, pack(EventKind::Sostenuto(0)));
    engine->event(0, pack(EventKind::Soft(0)));
    engine->forget_announced();
  }
  recorder_.clear_held();
  scheduled_.clear();
  later_.clear();
  pending_ons_ = 0;
  std::fill(waiting_.begin(), waiting_.end(), uint16_t{0});
  if (flood_) {
    // Without the rationing the flood's note-ons would all be in the schedule by now, and gone
    // with it: those still waiting for room, and those still in the channel, go too; what else
    // waits there is kept.
    for (; held_count_ > 0; --held_count_, held_first_ = (held_first_ + 1) % held_.size()) {
      const LiveEvent& event = held_[held_first_];
      if (event.kind.kind() != EventKind::Kind::NoteOn) schedule(event.time, event.channel, pack(event.kind));
    }
    held_on_.fill(0);
    LiveEvent event;
    while (scheduled_.size() < kScheduleCapacity && events_->receive(event)) {
      if (event.kind.kind() != EventKind::Kind::NoteOn) schedule(event.time, event.channel, pack(event.kind));
    }
    flood_ = false;
  }
  keys_->send({rendered_, kKeyClear, 0});
}

void Renderer::schedule(uint64_t time, uint8_t channel, uint64_t packed) {
  resting_ = false;
  const Scheduled s{packed, time, sequence_++, channel};
  const uint64_t horizon = rendered_ > UINT64_MAX - soon_ ? UINT64_MAX : rendered_ + soon_;
  if (time < horizon) {
    admit(s);
    return;
  }
  if (later_.size() == kLaterCapacity) {
    stats_->refused.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  later_.push_back(s);
  std::push_heap(later_.begin(), later_.end(), comes_after);
}

void Renderer::admit(const Scheduled& s) {
  const EventKind e = unpack(s.packed);
  if (e.kind() == EventKind::Kind::NoteOn) engines_.back()->prefetch_on(s.channel, e.key(), e.velocity());
  // Only the host side schedules past a full heap; its events are one block's worth.
  if (scheduled_.size() == scheduled_.capacity()) {
    stats_->refused.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  scheduled_.push_back(s);
  std::push_heap(scheduled_.begin(), scheduled_.end(), comes_after);
  if (e.kind() == EventKind::Kind::NoteOn) {
    ++pending_ons_;
    const std::size_t k = (s.channel % 16) * 128 + e.key() % 128;
    struck_[k] = s.time + 1;
    waiting_[k] = static_cast<uint16_t>(std::min<int>(waiting_[k] + 1, UINT16_MAX));
  }
}

void Renderer::deliver(const Scheduled& s) {
  const uint64_t now = rendered_;
  if (s.time < now) stats_->late.fetch_add(1, std::memory_order_relaxed);
  const uint64_t t = std::max(s.time, now);
  const auto offset = static_cast<uint32_t>(t - now);
  const EventKind e = unpack(s.packed);
  Engine& newest = *engines_.back();
  LayerMix* mix = newest.layers();
  const bool heard = !mix || mix->hears(s.channel);

  switch (e.kind()) {
    case EventKind::Kind::NoteOn:
      if (heard) {
        keys_->send({t, e.key(), 1});
        if (mix && e.velocity() != 0) {
          const uint8_t hearers = mix->hearers(s.channel);
          for (uint8_t i = 0; i < 4; ++i) {
            if (hearers & (1u << i)) keys_->send({t, static_cast<uint8_t>(kKeySlotMark + i), 1});
          }
        }
      }
      break;
    case EventKind::Kind::NoteOff: keys_->send({t, e.key(), 0}); break;
    case EventKind::Kind::Sustain:
    case EventKind::Kind::Sostenuto:
    case EventKind::Kind::Soft:
      if (e.value() == 0 || heard) {
        const auto code = static_cast<uint8_t>(kKeySustain + e.index() - EventKind::Sustain(0).index());
        keys_->send({t, code, e.value()});
      }
      break;
    case EventKind::Kind::Control: break;
    case EventKind::Kind::Volume: {
      const uint8_t ch = s.channel;
      std::size_t i = 0;
      while (i < level_count_ && levels_[i].first != ch) ++i;
      if (i < level_count_) {
        std::move(levels_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                  levels_.begin() + static_cast<std::ptrdiff_t>(level_count_),
                  levels_.begin() + static_cast<std::ptrdiff_t>(i));
        --level_count_;
      }
      levels_[level_count_++] = {ch, e.level_db()};
      stats_->channel_levels[ch % 16].store(e.level_db(), std::memory_order_relaxed);
      break;
    }
  }

  recorder_.event(s.time, now, s.channel, s.packed, *stats_);

  if (e.kind() == EventKind::Kind::NoteOn) {
    newest.event_on(offset, s.channel, s.packed);
  } else {
    for (auto& engine : engines_) engine->event_on(offset, s.channel, s.packed);
  }
}

float Renderer::level_target() const {
  if (level_count_ == 0) return 1.0f;
  return std::pow(10.0f, levels_[level_count_ - 1].second / 20.0f);
}

void Renderer::render(std::size_t len) {
  len = std::clamp<std::size_t>(len, 1, kBlockFrames);
  const uint64_t now = rendered_;

  // Bounded, a block hands over its share of note-ons (and none past a quarter of the block's
  // time): a note-on past it waits for the next block, and so does everything after it on its
  // channel, in order. Other channels' events go on, and so a note on a channel clear of the
  // flood passes the flood's waiting note-ons and sounds at its time.
  const auto start = Clock_::now();
  const bool flooding = this->flooding();
  const std::size_t most_ons = !bounded_                        ? SIZE_MAX
                               : flooding && owed_s_ > 0.0 ? 0
                                                              : std::max(kOnsAlways, kOnsPer128 * len / kPieceFrames);
  const auto budget = std::chrono::nanoseconds(static_cast<int64_t>(0.25e9 * static_cast<double>(len) / rate_));
  std::size_t ons = 0;
  std::size_t ons_beside = 0;
  uint16_t waiting_channels = 0;  // channels whose events wait for the next block
  while (!scheduled_.empty() && scheduled_.front().time < now + len) {
    const Scheduled& front = scheduled_.front();
    const uint8_t channel = front.channel % 16;
    const bool on = unpack(front.packed).kind() == EventKind::Kind::NoteOn;
    // Beside a flood on another channel, a few note-ons a block pass whatever the flood's share.
    const bool beside = on && bounded_ && ons_beside < kOnsBeside && !flooded(channel) && flooded_elsewhere(channel);
    const bool refused = on && bounded_ && flood_ && !beside && stale(front);
    bool wait = bounded_ && (waiting_channels & (1u << channel)) != 0;
    if (!wait && on && !refused && !beside && bounded_ &&
        (ons >= most_ons || (ons >= kOnsAlways && Clock_::now() - start > budget))) {
      // Note-ons come due faster than blocks hand them over: a flood, before the schedule fills.
      flood_seen_ = rendered_ + 1;
      flooded_at_[channel] = rendered_ + 1;
      wait = true;
    }
    if (wait && later_now_.size() == later_now_.capacity()) break;  // all after it wait too
    std::pop_heap(scheduled_.begin(), scheduled_.end(), comes_after);
    const Scheduled s = scheduled_.back();
    scheduled_.pop_back();
    if (wait) {
      later_now_.push_back(s);
      waiting_channels = static_cast<uint16_t>(waiting_channels | (1u << channel));
      continue;
    }
    if (on) {
      --pending_ons_;
      uint16_t& w = waiting_[(s.channel % 16) * 128 + unpack(s.packed).key() % 128];
      w = w > 0 ? static_cast<uint16_t>(w - 1) : w;
    }
    if (refused) {
      stats_->refused.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (on) ++ons;
    if (beside) ++ons_beside;
    deliver(s);
  }
  // What waits goes back with its time and place in the order, ahead of what came after it.
  for (const Scheduled& s : later_now_) {
    scheduled_.push_back(s);
    std::push_heap(scheduled_.begin(), scheduled_.end(), comes_after);
  }
  later_now_.clear();

  const bool measure = measuring();
  std::fill_n(mix_left_.begin(), len, 0.0f);
  std::fill_n(mix_right_.begin(), len, 0.0f);
  Parts block;
  const std::size_t engines_at_start = engines_.size();
  const float level = level_target();

  for (std::size_t k = 0; k < engines_.size() && !resting_; ++k) {
    Engine& engine = *engines_[k];
    if (small_blocks_) {
      engine.process_piece({engine_left_.data(), len}, {engine_right_.data(), len});
    } else {
      engine.process(engine_left_, engine_right_);
    }
    if (measure) block.add(engine.last_piece());

    float g_start = 1.0f, g_end = 1.0f;
    if (k < fades_.size()) {
      g_start = fade_gain(fades_[k], now);
      g_end = fade_gain(fades_[k], now + len);
    }
    // A layer mix applies channel levels itself, per channel; a plain engine follows the most
    // recently set level of any channel.
    if (!engine.layers()) {
      g_start *= level_gain_;
      g_end *= level;
      if (k + 1 == engines_.size()) level_gain_ = level;
    }
    const float step = (g_end - g_start) / static_cast<float>(len);
    for (std::size_t i = 0; i < len; ++i) {
      const float g = g_start + step * static_cast<float>(i);
      mix_left_[i] += engine_left_[i] * g;
      mix_right_[i] += engine_right_[i] * g;
    }
  }

  for (std::size_t k = 0; k + 1 < engines_.size();) {
    if (engines_[k]->idle() || now >= fades_[k].end) {
      retire_engine(k);
    } else {
      ++k;
    }
  }
  // The cheap tests first: `idle` may scan an engine's buffers.
  if (!resting_ && engines_.size() == 1 && scheduled_.empty() && later_.empty() &&
      silent(left(len)) && silent(right(len))) {
    resting_ = engines_.back()->stays_idle();
  }

  recorder_.capture(left(len), right(len), *stats_);
  second_.most_engines = std::max({second_.most_engines, block.engines, uint64_t{engines_at_start}});

  const auto gain_start = Clock_::now();
  const float target = output_gain(stats_->volume.load(std::memory_order_relaxed));
  const float least = limiter_.process({mix_left_.data(), len}, {mix_right_.data(), len}, gain_, target);
  const float reduction = std::max(0.0f, -20.0f * std::log10(std::max(least, 1e-6f)));
  gain_ = target;
  if (measure) {
    second_.gain_ns += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock_::now() - gain_start).count());
  }
  second_.max_reduction = std::max(second_.max_reduction, reduction);
  raise_to(stats_->limiting, reduction);
  raise_to(stats_->limiting_osc, reduction);

  const auto took = Clock_::now() - start;
  render_time_ += std::chrono::duration_cast<std::chrono::nanoseconds>(took);
  const double load = std::chrono::duration<double>(took).count() * rate_ / static_cast<double>(len);
  owed_s_ = std::clamp(owed_s_ + std::chrono::duration<double>(took).count() -
                           kFloodLoad * static_cast<double>(len) / rate_,
                       0.0, kMostOwedS);
  if (load > second_.busiest_load) {
    second_.busiest_load = load;
    second_.busiest_parts = block;
    second_.busiest_frames = len;
  }

  raise_to(stats_->peak_left, peak_of(left(len)));
  raise_to(stats_->peak_right, peak_of(right(len)));
}

void Renderer::retire_engine(std::size_t k) {
  second_.parts.add(engines_[k]->take_parts());
  std::unique_ptr<Engine> leaving = std::move(engines_[k]);
  engines_.erase(engines_.begin() + static_cast<std::ptrdiff_t>(k));
  fades_.erase(fades_.begin() + static_cast<std::ptrdiff_t>(k));
  let_go(std::move(leaving), parked_engines_);
}

void Renderer::done(std::size_t len) {
  rendered_ += len;
  rendered_since_flush_ += len;
  stats_->rendered.store(rendered_, std::memory_order_relaxed);
  if (rendered_ >= 2048) stats_->counting.store(true, std::memory_order_relaxed);
  uint64_t voices = 0;
  for (const auto& engine : engines_) voices += engine->active_voices();
  stats_->voices.store(voices, std::memory_order_relaxed);
  stats_->fading.store(engines_.size() - 1, std::memory_order_relaxed);

  if (reclaimer_) {
    retry(parked_engines_);
    retry(parked_closures_);
  }

  const auto now = Clock_::now();
  if (now - flushed_at_ < std::chrono::seconds(1)) return;
  const double audio = static_cast<double>(rendered_since_flush_) / rate_;
  const double busy = std::chrono::duration<double>(render_time_).count();
  const uint64_t load =
      std::min(kMostLoad, saturate_cast<uint64_t>(std::floor(busy / std::max(audio, 1e-9) * 1000.0)));
  stats_->load.store(load, std::memory_order_relaxed);
  second_.load_permille = load;
  const bool measure = measuring();
  if (measure) {
    for (auto& engine : engines_) second_.parts.add(engine->take_parts());
  }
  second_.measuring = measure;
  second_.seconds = audio;
  {
    std::unique_lock lock(stats_->second_lock, std::try_to_lock);
    if (lock.owns_lock()) stats_->second = second_;
  }
  second_ = Second{};
  render_time_ = std::chrono::nanoseconds{0};
  rendered_since_flush_ = 0;
  flushed_at_ = now;
}

}  // namespace melvark
