// The layer mixer, in file order, public face first:
//
//   band_level                 the channel gain that a layer's channels give it
//   The pool                   LayerPool and shared_layer_pool: threads that render layers side by side
//   Slots and layer changes    set, mix, move_layer, retire (a layer ringing out), silence
//   Events                     event_on: pedals and channel levels noted, then each event to the
//                              layers that hear its channel, through their delay queues; prefetch
//   Answers                    pieces, idle, active voices, notes ahead, parts taken
//   Rendering                  process and process_piece through run: due events delivered,
//                              routes and gain ramps, halls fed, layers rendered, rooms run
//   layered_mix                a mix built from a layered preset's parts
//
// Call flow of a block: process or process_piece -> run -> deliver_due, route_slots,
// render_members -> render_job (on the pool or threads of its own), mix_members, run_halls.
#include "melvark-core/stream/layers.h"

#include <xmmintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "melvark-core/cast.h"
#include "melvark-core/base/fatal.h"
#include "melvark-core/platform/address_wait.h"
#include "melvark-core/platform/thread.h"
#include "melvark-core/stream/room.h"
#include "melvark-core/stream/sound_thread.h"
#include "melvark-core/base/portable_math.h"

namespace melvark {
namespace {

using Kind = EventKind::Kind;

// The pedal events in the order of a channel's pedal records.
constexpr EventKind (*kPedalEvents[])(uint8_t) = {&EventKind::Sustain, &EventKind::Sostenuto,
                                                  &EventKind::Soft};

constexpr int kLowestKey = 21;
constexpr int kHighestKey = 108;
// Room for the events of a quarter second of fast playing before a delay queue grows.
constexpr std::size_t kQueueReserve = 512;
// Events kept for slots that wait for their first engine: a few seconds of playing, and fewer
// than a queue holds, so that handing them over never grows the queue on the sound thread.
constexpr std::size_t kWaitingReserve = 384;

// A note event moved to `key`.
uint64_t with_key(const PackedEvent& note, uint8_t key) {
  return pack(note.kind == Kind::NoteOn ? EventKind::NoteOn(key, note.velocity())
                                        : EventKind::NoteOff(key));
}

// The index of a pedal kind in `kPedalEvents`, or none.
std::optional<std::size_t> pedal_index(Kind kind) {
  switch (kind) {
    case Kind::Sustain:
      return 0;
    case Kind::Sostenuto:
      return 1;
    case Kind::Soft:
      return 2;
    default:
      return std::nullopt;
  }
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}
uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

float level_gain(const LayerSpec& spec) {
  return static_cast<float>(pmath::pow(10.0, static_cast<double>(spec.level_db) / 20.0));
}

uint64_t delay_frames(const LayerSpec& spec, double sample_rate) {
  double ms = spec.delay_ms;
  if (!(ms > 0.0)) ms = 0.0;  // NaN too
  ms = std::min(ms, kMaxLayerDelayMs);
  return saturate_cast<uint64_t>(std::round(ms * 0.001 * sample_rate));
}

bool holds_anything(const Ringing& r) { return r.held.any() || r.sustain_on || r.sostenuto_on; }

// Events to a layer's engine, shared by slot layers and retired ones. An engine less late than
// the mix (`latency`) gets its events the difference later, so that every layer sounds together.
// The event as the layer's engine gets it (its key shifted by the layer's octave), with the held
// keys and pedals updated; none when the shifted key lies off the keyboard.
template <class L>
std::optional<uint64_t> track_event(L& layer, uint64_t packed) {
  const PackedEvent e = decode(packed);
  uint64_t shifted = packed;
  if (e.kind == Kind::NoteOn || e.kind == Kind::NoteOff) {
    const int key = static_cast<int>(e.key()) + 12 * static_cast<int>(layer.spec.octave);
    if (key < kLowestKey || key > kHighestKey) return std::nullopt;
    shifted = with_key(e, static_cast<uint8_t>(key));
    if (e.starts_note())
      layer.held.set(static_cast<std::size_t>(key));
    else
      layer.held.reset(static_cast<std::size_t>(key));
  } else if (e.kind == Kind::Sustain) {
    layer.sustain_on = e.pedal() >= 64;
  } else if (e.kind == Kind::Sostenuto) {
    layer.sostenuto_on = e.pedal() >= 64;
  }
  return shifted;
}

template <class L>
uint64_t layer_delay(const L& layer, double sample_rate, std::size_t latency) {
  return delay_frames(layer.spec, sample_rate) + saturating_sub(latency, layer.engine->latency());
}

// Queues an event for frame `due`, never before an event queued earlier: a delay lowered while
// events wait must not let a note-off overtake its note-on and leave the note hanging.
void queue_at(std::vector<Queued>& queue, uint64_t due, uint64_t packed) {
  if (!queue.empty()) due = std::max(due, queue.back().due_frame);
  queue.push_back({due, packed});
}

template <class L>
void take_event(L& layer, uint64_t frame, double sample_rate, std::size_t latency, uint32_t offset,
                uint64_t packed) {
  const std::optional<uint64_t> shifted = track_event(layer, packed);
  if (!shifted) return;
  const uint64_t delay = layer_delay(layer, sample_rate, latency);
  if (delay == 0 && layer.queue.empty()) {
    layer.engine->event(offset, *shifted);
  } else {
    queue_at(layer.queue, saturating_add(saturating_add(frame, offset), delay), *shifted);
  }
}

// Note off for every key, every pedal up, nothing left queued or held.
template <class L>
void release_all(L& layer) {
  for (int key = kLowestKey; key <= kHighestKey; ++key)
    layer.engine->event(0, pack(EventKind::NoteOff(static_cast<uint8_t>(key))));
  for (const auto pedal_event : kPedalEvents) layer.engine->event(0, pack(pedal_event(0)));
  layer.queue.clear();
  layer.held.reset();
  layer.sustain_on = false;
  layer.sostenuto_on = false;
}

void drop_queued_note_ons(std::vector<Queued>& queue) {
  std::erase_if(queue, [](const Queued& q) { return decode(q.packed).starts_note(); });
}

void add_ramp(float* out, const float* in, std::size_t n, float g0, float g1) {
  if (g0 == g1) {
    for (std::size_t i = 0; i < n; ++i) out[i] += in[i] * g0;
    return;
  }
  const float step = (g1 - g0) / static_cast<float>(n);
  for (std::size_t i = 0; i < n; ++i) out[i] += in[i] * (g0 + static_cast<float>(i) * step);
}

void scale(float* buffer, std::size_t n, float factor) {
  for (std::size_t i = 0; i < n; ++i) buffer[i] *= factor;
}

void name_this_thread(std::size_t index) {
  platform::set_thread_name(fmt::format("melvark layer {}", index));
}

}  // namespace

float band_level(const ChannelLevels& levels, uint16_t channels) {
  uint64_t best_stamp = 0;
  float gain = 1.0f;
  for (std::size_t c = 0; c < 16; ++c) {
    if (!(channels & (1u << c))) continue;
    if (levels.stamp[c] >= best_stamp) {
      best_stamp = levels.stamp[c];
      gain = levels.gain[c];
    }
  }
  return best_stamp == 0 ? 1.0f : gain;
}

// ---------------------------------------------------------------------------------------------
// The pool.

LayerPool::LayerPool(std::size_t threads) {
  threads_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this, i] { work(i); });
  } catch (const std::system_error&) {
    fatal("the layers' threads");
  }
}

LayerPool::~LayerPool() {
  stop_.store(true, std::memory_order_seq_cst);
  // One wake-up is enough: the wait on an address loses none (platform/address_wait.h).
  generation_.fetch_add(1, std::memory_order_seq_cst);
  platform::wake_all(generation_);
  for (std::thread& t : threads_) t.join();
}

void LayerPool::work(std::size_t index) {
  name_this_thread(index);
  // The start hook may be installed after the pool started; such a thread runs it before its
  // first job once it is there.
  bool hooked = run_sound_thread_start();
  uint32_t seen = generation_.load(std::memory_order_seq_cst);
  while (!stop_.load(std::memory_order_seq_cst)) {
    platform::wait_while_equal(generation_, seen, std::memory_order_seq_cst);
    seen = generation_.load(std::memory_order_seq_cst);
    if (stop_.load(std::memory_order_seq_cst)) return;
    if (!hooked) hooked = run_sound_thread_start();
    take_jobs();
  }
}

// A thread inside this function may read the batch only while the batch is open; the caller
// closes it and waits for every thread to leave before the batch may change.
void LayerPool::take_jobs() {
  inside_.fetch_add(1, std::memory_order_seq_cst);
  if (open_.load(std::memory_order_seq_cst)) {
    const Batch batch = batch_;
    std::size_t job;
    while ((job = next_.fetch_add(1, std::memory_order_relaxed)) < batch.count) {
      batch.run(batch.context, job);
      if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == batch.count) platform::wake_one(done_);
    }
  }
  inside_.fetch_sub(1, std::memory_order_seq_cst);
}

bool LayerPool::start(const Batch& batch) {
  if (busy_.exchange(true, std::memory_order_acquire)) return false;
  batch_ = batch;
  next_.store(0, std::memory_order_relaxed);
  done_.store(0, std::memory_order_relaxed);
  open_.store(true, std::memory_order_seq_cst);
  generation_.fetch_add(1, std::memory_order_seq_cst);
  platform::wake_all(generation_);
  return true;
}

void LayerPool::finish() {
  std::size_t job;
  while ((job = next_.fetch_add(1, std::memory_order_relaxed)) < batch_.count) {
    batch_.run(batch_.context, job);
    done_.fetch_add(1, std::memory_order_acq_rel);
  }
  const auto count = static_cast<uint32_t>(batch_.count);
  for (int spin = 0;; ++spin) {
    const uint32_t done = done_.load(std::memory_order_acquire);
    if (done == count) break;
    if (spin < 256)
      _mm_pause();
    else
      platform::wait_while_equal(done_, done, std::memory_order_acquire);
  }
  open_.store(false, std::memory_order_seq_cst);
  // Threads that saw the batch open leave at once now that every job is taken.
  while (inside_.load(std::memory_order_seq_cst) != 0) _mm_pause();
  busy_.store(false, std::memory_order_release);
}

std::size_t layer_pool_size() {
  unsigned p = std::thread::hardware_concurrency();
  if (p == 0) p = 2;
  return std::clamp<std::size_t>(p - 1, 1, 3);
}

std::shared_ptr<LayerPool> shared_layer_pool() {
  static std::mutex lock;
  static std::weak_ptr<LayerPool> current;
  const std::lock_guard<std::mutex> hold(lock);
  std::shared_ptr<LayerPool> pool = current.lock();
  if (!pool) {
    pool = std::make_shared<LayerPool>(layer_pool_size());
    current = pool;
  }
  return pool;
}

// ---------------------------------------------------------------------------------------------
// Slots and layer changes.

LayerMix::LayerMix(double sample_rate)
    : sample_rate_(sample_rate), shared_pool_(shared_layer_pool()), pool_(shared_pool_.get()) {
  ringing_.reserve(16);
  halls_.reserve(16);
  members_.reserve(16);
  scratch_.reserve(16);
  hall_feeds_.reserve(16);
  hall_shared_.reserve(16);
  due_.reserve(kQueueReserve);
  waiting_.reserve(kWaitingReserve);
  jobs_.reserve(16);
  own_.reserve(16);
  spare_queues_.reserve(16);
  spare_buffers_.reserve(32);
  // Enough scratch pairs for five layers and a retired one, made here rather than on the sound
  // thread; more are made when more layers sound at once.
  for (std::size_t i = 0; i < kLayerSlots + 1; ++i)
    scratch_.push_back(
        {std::vector<float>(kBlockFrames, 0.0f), std::vector<float>(kBlockFrames, 0.0f)});
}

LayerMix::~LayerMix() = default;

uint64_t LayerMix::frames_of(double seconds) const {
  return saturate_cast<uint64_t>(std::floor(seconds * sample_rate_));
}

const Layer* LayerMix::slot(std::size_t index) const {
  if (index >= kLayerSlots) fatal("layers: slot index above 4");
  return slots_[index] ? &*slots_[index] : nullptr;
}

std::size_t LayerMix::add_hall(Hall hall) {
  for (std::size_t i = 0; i < halls_.size(); ++i) {
    if (!halls_[i]) {
      halls_[i] = std::move(hall);
      return i;
    }
  }
  halls_.push_back(std::move(hall));
  return halls_.size() - 1;
}

Hall& LayerMix::hall_at(std::size_t index) {
  if (index >= halls_.size() || !halls_[index]) fatal("a layer's room");
  return *halls_[index];
}

bool LayerMix::let_go(std::unique_ptr<Engine>& engine, std::vector<Queued>& queue) {
  if (!reclaimer_.retire(engine)) return false;
  if (spare_queues_.size() < spare_queues_.capacity()) {
    queue.clear();
    spare_queues_.push_back(std::move(queue));
  }
  return true;
}

std::vector<Queued> LayerMix::fresh_queue() {
  std::vector<Queued> queue;
  if (!spare_queues_.empty()) {
    queue = std::move(spare_queues_.back());
    spare_queues_.pop_back();
  }
  queue.reserve(kQueueReserve);
  return queue;
}

std::vector<float> LayerMix::fresh_buffer() {
  if (spare_buffers_.empty()) return std::vector<float>(kBlockFrames, 0.0f);
  std::vector<float> buffer = std::move(spare_buffers_.back());
  spare_buffers_.pop_back();
  std::fill(buffer.begin(), buffer.end(), 0.0f);
  return buffer;
}

void LayerMix::set(std::size_t slot, std::unique_ptr<Engine> engine, const LayerSpec& spec) {
  if (slot >= kLayerSlots) fatal("layers: slot index above 4");
  if (pieces_ && !engine->pieces()) engine = std::make_unique<InBlocks>(std::move(engine));

  std::optional<std::size_t> old_hall;
  bool was_silenced = false;
  if (slots_[slot]) {
    old_hall = slots_[slot]->hall;
    was_silenced = slots_[slot]->silenced;
  }
  retire(slot, false);

  Layer layer;
  layer.engine = std::move(engine);
  layer.spec = spec;
  latency_ = std::max(latency_, layer.engine->latency());
  if (std::optional<TakenRoom> taken = layer.engine->take_room()) {
    if (old_hall && *old_hall < halls_.size() && halls_[*old_hall] &&
        halls_[*old_hall]->key == taken->key) {
      // The old room keeps its state and tail; the offered one is not needed. Should the
      // reclaimer be full, it is freed here.
      layer.hall = old_hall;
      (void)reclaimer_.retire(taken->room);
    } else {
      layer.hall = add_hall(Hall{std::move(taken->key), fresh_buffer(), fresh_buffer(),
                                 std::move(taken->room), taken->gain});
    }
    layer.room_gain = taken->gain;
  }

  // The new engine starts with the pedals its channels last saw.
  for (std::size_t p = 0; p < 3; ++p) {
    PedalRecord best;
    for (std::size_t c = 0; c < 16; ++c) {
      if (!(spec.channels & (1u << c))) continue;
      if (pedals_[c][p].stamp >= best.stamp) best = pedals_[c][p];
    }
    const bool sent = best.stamp != 0 && best.value != 0;
    if (sent) layer.engine->event(0, pack(kPedalEvents[p](best.value)));
    if (p == 0) layer.sustain_on = sent && best.value >= 64;
    if (p == 1) layer.sostenuto_on = sent && best.value >= 64;
  }

  layer.gain = was_silenced ? 0.0f : band_level(levels_, spec.channels) * level_gain(spec);
  layer.silenced = was_silenced;
  layer.queue = fresh_queue();
  if (awaited_ & (1u << slot)) {
    // The events played while this slot waited for its engine, from now on, spaced as played.
    const uint16_t bit_channels = spec.channels;
    const uint64_t delay = layer_delay(layer, sample_rate_, latency_);
    const uint64_t first = waiting_.empty() ? 0 : waiting_.front().frame;
    for (const Waiting& w : waiting_) {
      if (!(bit_channels & (1u << w.channel))) continue;
      const std::optional<uint64_t> shifted = track_event(layer, w.packed);
      if (!shifted || layer.queue.size() == layer.queue.capacity()) continue;
      queue_at(layer.queue, saturating_add(frame_ + (w.frame - first), delay), *shifted);
    }
    awaited_ = static_cast<uint8_t>(awaited_ & ~(1u << slot));
    if (awaited_ == 0) waiting_.clear();
  }
  slots_[slot] = std::move(layer);
}

void LayerMix::await(uint8_t slots) {
  awaited_ = static_cast<uint8_t>(slots & ((1u << kLayerSlots) - 1));
  if (awaited_ == 0) waiting_.clear();
}

void LayerMix::mix(std::size_t slot, const LayerSpec& spec) {
  if (slot >= kLayerSlots) fatal("layers: slot index above 4");
  if (!slots_[slot]) return;
  Layer& layer = *slots_[slot];
  if (spec.channels != layer.spec.channels || spec.octave != layer.spec.octave) release_all(layer);
  layer.spec = spec;
}

void LayerMix::move_layer(std::size_t from, std::size_t to, const LayerSpec& spec) {
  if (from >= kLayerSlots || to >= kLayerSlots) fatal("layers: slot index above 4");
  if (from != to) {
    retire(to, true);
    slots_[to] = std::move(slots_[from]);
    slots_[from].reset();
  }
  mix(to, spec);
}

void LayerMix::retire(std::size_t slot, bool hard) {
  if (slot >= kLayerSlots) fatal("layers: slot index above 4");
  if (!slots_[slot]) return;
  Layer layer = std::move(*slots_[slot]);
  slots_[slot].reset();

  if (hard)
    release_all(layer);
  else
    drop_queued_note_ons(layer.queue);

  Ringing r;
  r.engine = std::move(layer.engine);
  r.queue = std::move(layer.queue);
  r.held = layer.held;
  r.sustain_on = layer.sustain_on;
  r.sostenuto_on = layer.sostenuto_on;
  r.hall = layer.route ? layer.route : layer.hall;
  r.slot = slot;
  r.spec = layer.spec;
  r.room_gain = layer.room_gain;
  r.hold_left = frames_of(60.0);
  r.fade_left = saturating_add(frames_of(4.0), frames_of(2.0));
  r.fade_len = frames_of(4.0);
  r.silenced = layer.silenced;
  if (!layer.silenced) {
    r.gain = layer.gain;
    r.start_factor = 1.0f;
  } else {
    const float unmuted = band_level(levels_, layer.spec.channels) * level_gain(layer.spec);
    r.gain = unmuted;
    r.start_factor = layer.gain / std::max(unmuted, 1e-9f);
  }
  ringing_.push_back(std::move(r));

  // At most three retired layers keep their long ring: those that hold nothing go first, oldest
  // first, and every one but the last three falls silent within a quarter second.
  if (ringing_.size() < 4) return;
  const std::size_t cut_below = ringing_.size() - 3;
  const auto free_count = static_cast<std::size_t>(std::count_if(
      ringing_.begin(), ringing_.end(), [](const Ringing& x) { return !holds_anything(x); }));
  std::size_t free_rank = 0, holding_rank = 0;
  const uint64_t quarter = frames_of(0.25);
  for (Ringing& x : ringing_) {
    const std::size_t position = holds_anything(x) ? free_count + holding_rank++ : free_rank++;
    if (position >= cut_below) continue;
    x.held.reset();
    x.sustain_on = false;
    x.sostenuto_on = false;
    const double f = std::min(static_cast<double>(x.fade_left) /
                                  static_cast<double>(std::max<uint64_t>(x.fade_len, 1)),
                              1.0);
    const auto m = static_cast<uint64_t>(f * static_cast<double>(quarter));
    if (m < x.fade_left) {
      x.gain *= static_cast<float>(f);
      x.fade_left = m;
      x.fade_len = std::max<uint64_t>(m, 1);
    }
  }
}

void LayerMix::silence(std::size_t slot, bool silenced) {
  if (slot >= kLayerSlots) fatal("layers: slot index above 4");
  if (slots_[slot]) slots_[slot]->silenced = silenced;
  for (Ringing& r : ringing_)
    if (r.slot == slot) r.silenced = silenced;
}

bool LayerMix::hears(std::size_t channel) const {
  const bool any = std::any_of(slots_.begin(), slots_.end(), [](const auto& s) { return !!s; });
  return !any || hearers(channel) != 0;
}

uint8_t LayerMix::hearers(std::size_t channel) const {
  const uint16_t bit = static_cast<uint16_t>(1u << (channel & 15));
  uint8_t mask = 0;
  for (std::size_t s = 0; s < kLayerSlots; ++s)
    if (slots_[s] && (slots_[s]->spec.channels & bit)) mask |= static_cast<uint8_t>(1u << s);
  return mask;
}

// ---------------------------------------------------------------------------------------------
// Events.

void LayerMix::event_on(uint32_t offset, uint8_t channel, uint64_t packed) {
  const std::size_t c = channel & 15;
  const PackedEvent e = decode(packed);
  if (const std::optional<std::size_t> pedal = pedal_index(e.kind)) {
    ++pedal_stamp_;
    pedals_[c][*pedal] = {e.pedal(), pedal_stamp_};
  } else if (e.kind == Kind::Volume) {
    ++level_stamp_;
    const float db = e.level_db;
    levels_.gain[c] = static_cast<float>(pmath::pow(10.0, static_cast<double>(db) / 20.0));
    levels_.stamp[c] = level_stamp_;
    return;
  }
  const uint16_t bit = static_cast<uint16_t>(1u << c);
  if (awaited_ != 0 && waiting_.size() < waiting_.capacity())
    waiting_.push_back({saturating_add(frame_, offset), packed, static_cast<uint8_t>(c)});
  for (std::optional<Layer>& s : slots_)
    if (s && (s->spec.channels & bit))
      take_event(*s, frame_, sample_rate_, latency_, offset, packed);
  if (e.starts_note()) return;
  for (Ringing& r : ringing_)
    if (r.spec.channels & bit) take_event(r, frame_, sample_rate_, latency_, offset, packed);
}

void LayerMix::deliver_due(std::unique_ptr<Engine>& engine, std::vector<Queued>& queue,
                           std::size_t n) {
  const uint64_t end = frame_ + n;
  due_.clear();
  for (const Queued& q : queue)
    if (q.due_frame < end) due_.push_back(q);
  if (due_.empty()) return;
  // Stable by due frame: equal frames keep their queue order. Few entries are due at once.
  for (std::size_t i = 1; i < due_.size(); ++i) {
    const Queued q = due_[i];
    std::size_t j = i;
    for (; j > 0 && due_[j - 1].due_frame > q.due_frame; --j) due_[j] = due_[j - 1];
    due_[j] = q;
  }
  for (const Queued& q : due_)
    engine->event(q.due_frame > frame_ ? static_cast<uint32_t>(q.due_frame - frame_) : 0, q.packed);
  std::erase_if(queue, [end](const Queued& q) { return q.due_frame < end; });
}

void LayerMix::prefetch(uint8_t key, uint8_t velocity) {
  for (std::optional<Layer>& s : slots_) {
    if (!s) continue;
    const int k = static_cast<int>(key) + 12 * static_cast<int>(s->spec.octave);
    if (k >= kLowestKey && k <= kHighestKey) s->engine->prefetch(static_cast<uint8_t>(k), velocity);
  }
}

void LayerMix::prefetch_on(uint8_t channel, uint8_t key, uint8_t velocity) {
  const uint16_t bit = static_cast<uint16_t>(1u << (channel & 15));
  for (std::optional<Layer>& s : slots_) {
    if (!s || !(s->spec.channels & bit)) continue;
    const int k = static_cast<int>(key) + 12 * static_cast<int>(s->spec.octave);
    if (k >= kLowestKey && k <= kHighestKey) s->engine->prefetch(static_cast<uint8_t>(k), velocity);
  }
}

void LayerMix::forget_announced() {
  for (std::optional<Layer>& s : slots_) {
    if (!s) continue;
    drop_queued_note_ons(s->queue);
    s->engine->forget_announced();
  }
}

void LayerMix::use_threads(std::size_t threads) {
  for (std::optional<Layer>& s : slots_) {
    if (s) s->engine->use_threads(threads);
  }
  // The engines may render later now (an offline render's rates).
  for (const std::optional<Layer>& s : slots_) {
    if (s) latency_ = std::max(latency_, s->engine->latency());
  }
}

// ---------------------------------------------------------------------------------------------
// Answers.

bool LayerMix::pieces() const {
  pieces_ = true;
  for (const std::optional<Layer>& s : slots_)
    if (s && !s->engine->pieces()) return false;
  for (const Ringing& r : ringing_)
    if (!r.engine->pieces()) return false;
  return true;
}

bool LayerMix::idle() const {
  for (const std::optional<Layer>& s : slots_)
    if (s && !(s->engine->idle() && s->queue.empty())) return false;
  for (const Ringing& r : ringing_)
    if (!r.engine->idle()) return false;
  for (const std::optional<Hall>& h : halls_)
    if (h && h->room && h->room->busy()) return false;
  return true;
}

uint32_t LayerMix::active_voices() const {
  uint32_t sum = 0;
  for (const std::optional<Layer>& s : slots_)
    if (s) sum += s->engine->active_voices();
  for (const Ringing& r : ringing_) sum += r.engine->active_voices();
  return sum;
}

uint64_t LayerMix::notes_ahead() const {
  uint64_t sum = 0;
  for (const std::optional<Layer>& s : slots_)
    if (s) sum += s->engine->notes_ahead();
  return sum;
}

Parts LayerMix::take_parts() {
  Parts sum;
  for (std::optional<Layer>& s : slots_)
    if (s) sum.add(s->engine->take_parts());
  for (Ringing& r : ringing_) sum.add(r.engine->take_parts());
  sum.room_ns += room_ns_sum_;
  room_ns_sum_ = 0;
  for (const std::optional<Hall>& h : halls_)
    if (h && h->room && h->room->busy()) ++sum.rooms_ringing;
  return sum;
}

Parts LayerMix::last_piece() const {
  Parts sum;
  for (const std::optional<Layer>& s : slots_)
    if (s) sum.add(s->engine->last_piece());
  for (const Ringing& r : ringing_) sum.add(r.engine->last_piece());
  sum.room_ns += room_ns_last_;
  return sum;
}

// ---------------------------------------------------------------------------------------------
// Rendering.

void LayerMix::process(std::span<float> left, std::span<float> right) {
  if (left.size() < kBlockFrames || right.size() < kBlockFrames)
    fatal("layers: buffer shorter than its block");
  run(left.data(), right.data(), kBlockFrames);
}

void LayerMix::process_piece(std::span<float> left, std::span<float> right) {
  const std::size_t n = std::min(left.size(), kBlockFrames);
  if (right.size() < n) fatal("layers: buffer shorter than its piece");
  run(left.data(), right.data(), n);
}

void LayerMix::run(float* left, float* right, std::size_t n) {
  DenormalsOff denormals_off;
  const bool timing = measuring();

  for (std::optional<Layer>& s : slots_)
    if (s && !s->queue.empty()) deliver_due(s->engine, s->queue, n);
  for (Ringing& r : ringing_)
    if (!r.queue.empty()) deliver_due(r.engine, r.queue, n);
  frame_ += n;

  route_slots();

  // Route records and gain ramps, slots first, then retired layers in retirement order.
  members_.clear();
  const uint64_t fade_len = std::max<uint64_t>(frames_of(0.04), 1);
  for (std::optional<Layer>& s : slots_) {
    if (!s) continue;
    Member m;
    m.engine = s->engine.get();
    m.hall = s->route;
    m.room_gain = s->room_gain;
    if (s->fade) {
      const uint64_t r = s->fade->frames_left;
      m.fading = true;
      m.from_hall = s->fade->from_hall;
      m.a = static_cast<float>(static_cast<double>(r) / static_cast<double>(fade_len));
      m.b = static_cast<float>(static_cast<double>(saturating_sub(r, n)) /
                               static_cast<double>(fade_len));
      if (r > n)
        s->fade->frames_left = r - n;
      else
        s->fade.reset();
    }
    const float target =
        s->silenced ? 0.0f : band_level(levels_, s->spec.channels) * level_gain(s->spec);
    m.g0 = s->gain;
    m.g1 = target;
    s->gain = target;
    members_.push_back(m);
  }
  for (Ringing& r : ringing_) {
    Member m;
    m.engine = r.engine.get();
    m.hall = r.hall;
    m.room_gain = r.room_gain;
    if (r.hold_left <= n) {
      r.held.reset();
      r.sustain_on = false;
      r.sostenuto_on = false;
    }
    r.hold_left = saturating_sub(r.hold_left, n);
    const uint64_t next_fade =
        !holds_anything(r) && r.queue.empty() ? saturating_sub(r.fade_left, n) : r.fade_left;
    const double len = static_cast<double>(std::max<uint64_t>(r.fade_len, 1));
    const float on = r.silenced ? 0.0f : 1.0f;
    const auto factor = [len](uint64_t left_frames) {
      return static_cast<float>(std::min(static_cast<double>(left_frames) / len, 1.0));
    };
    m.g0 = factor(r.fade_left) * r.gain * r.start_factor;
    m.g1 = factor(next_fade) * on * r.gain;
    r.start_factor = on;
    r.fade_left = next_fade;
    members_.push_back(m);
  }

  // Which halls are fed, and which mix more than one layer's sound.
  hall_feeds_.assign(halls_.size(), 0);
  hall_shared_.assign(halls_.size(), 0);
  for (const Member& m : members_) {
    if (!m.hall) continue;
    if (*m.hall >= halls_.size()) fatal("a layer's room");
    ++hall_feeds_[*m.hall];
    if (!m.fading) continue;
    hall_shared_[*m.hall] = 1;
    if (m.from_hall < halls_.size() && halls_[m.from_hall]) {
      ++hall_feeds_[m.from_hall];
      hall_shared_[m.from_hall] = 1;
    }
  }
  for (std::size_t h = 0; h < halls_.size(); ++h)
    if (hall_feeds_[h] >= 2) hall_shared_[h] = 1;

  std::fill(left, left + n, 0.0f);
  std::fill(right, right + n, 0.0f);
  render_members(left, right, n);

  room_block_ns_ = 0;
  mix_members(left, right, n, timing);
  run_halls(left, right, n, timing);
  room_ns_last_ = room_block_ns_;
  room_ns_sum_ += room_block_ns_;

  std::erase_if(ringing_, [this](Ringing& r) {
    const bool over = r.fade_left == 0 || (r.engine->idle() && r.queue.empty());
    return over && let_go(r.engine, r.queue);
  });

  for (std::size_t h = 0; h < halls_.size(); ++h) {
    if (!halls_[h]) continue;
    bool named = std::any_of(slots_.begin(), slots_.end(),
                             [h](const std::optional<Layer>& s) { return s && s->hall == h; });
    named = named || std::any_of(ringing_.begin(), ringing_.end(),
                                 [h](const Ringing& r) { return r.hall == h; });
    if (named || (halls_[h]->room && halls_[h]->room->busy())) continue;
    if (!reclaimer_.retire(halls_[h]->room)) continue;  // the next block tries again
    for (std::vector<float>* buffer : {&halls_[h]->left, &halls_[h]->right})
      if (spare_buffers_.size() < spare_buffers_.capacity())
        spare_buffers_.push_back(std::move(*buffer));
    halls_[h].reset();
  }
}

void LayerMix::route_slots() {
  std::size_t sharing = 0;
  for (std::size_t s = 0; s < kLayerSlots; ++s)
    if (slots_[s] && slots_[s]->hall && (room_mask & (1u << s))) ++sharing;
  const bool shared = sharing >= 2 && room_slot < kLayerSlots && (room_mask & (1u << room_slot)) &&
                      slots_[room_slot] && slots_[room_slot]->hall;

  const uint64_t fade_len = std::max<uint64_t>(frames_of(0.04), 1);
  for (std::size_t s = 0; s < kLayerSlots; ++s) {
    if (!slots_[s]) continue;
    Layer& layer = *slots_[s];
    std::optional<std::size_t> route;
    if (layer.hall)
      route = shared && (room_mask & (1u << s)) ? slots_[room_slot]->hall : layer.hall;
    if (layer.route && route && *layer.route != *route)
      layer.fade = Layer::Fade{*layer.route, fade_len};
    layer.route = route;
  }
}

LayerMix::Job LayerMix::job_for(const Member& member, std::size_t index, std::size_t n) {
  if (scratch_.size() <= index) {
    scratch_.push_back(
        {std::vector<float>(kBlockFrames, 0.0f), std::vector<float>(kBlockFrames, 0.0f)});
  }
  Job job;
  job.engine = member.engine;
  job.left = scratch_[index].left.data();
  job.right = scratch_[index].right.data();
  job.frames = n;
  // A layer that renders only whole blocks is given whole blocks while the caller asks for
  // them; asked for a shorter piece it stops the program as the interface says.
  job.piece = pieces_ && (member.engine->pieces() || n != kBlockFrames);
  return job;
}

void LayerMix::render_job(const Job& job) {
  if (job.piece) {
    job.engine->process_piece(std::span<float>(job.left, job.frames),
                              std::span<float>(job.right, job.frames));
  } else {
    job.engine->process(std::span<float>(job.left, kBlockFrames),
                        std::span<float>(job.right, kBlockFrames));
  }
}

void LayerMix::run_job(void* context, std::size_t index) {
  render_job(static_cast<const Job*>(context)[index]);
}

void LayerMix::render_members(float* left, float* right, std::size_t n) {
  const std::size_t count = members_.size();
  if (count == 0) return;
  if (count == 1 && !members_[0].fading && members_[0].g0 == 1.0f && members_[0].g1 == 1.0f) {
    Member& m = members_[0];
    m.direct = true;
    Job job = job_for(m, 0, n);
    job.left = left;
    job.right = right;
    render_job(job);
    return;
  }

  own_.clear();
  jobs_.clear();
  if (!pieces_) {
    // Offline blocks: every layer after the first on a thread of its own for this block.
    for (std::size_t i = 0; i < count; ++i)
      (i == 0 ? own_ : jobs_).push_back(job_for(members_[i], i, n));
    block_threads_.clear();
    try {
      for (const Job& job : jobs_) {
        block_threads_.emplace_back([job] {
          run_sound_thread_start();
          render_job(job);
        });
      }
    } catch (const std::system_error&) {
      fatal("the layers' threads");
    }
    render_job(own_[0]);
    for (std::thread& t : block_threads_) t.join();
    block_threads_.clear();
    return;
  }

  // Pieces: other threads only when two or more layers sound; the calling thread keeps the quiet
  // layers and the first sounding one.
  std::size_t sounding = 0;
  for (const Member& m : members_)
    if (m.engine->active_voices() > 0) ++sounding;
  bool kept_sounding = false;
  for (std::size_t i = 0; i < count; ++i) {
    const Job job = job_for(members_[i], i, n);
    const bool busy = sounding >= 2 && members_[i].engine->active_voices() > 0;
    if (busy && kept_sounding) {
      jobs_.push_back(job);
    } else {
      kept_sounding = kept_sounding || busy;
      own_.push_back(job);
    }
  }
  if (jobs_.empty()) {
    for (const Job& job : own_) render_job(job);
    return;
  }
  const LayerPool::Batch batch{&LayerMix::run_job, jobs_.data(), jobs_.size()};
  const bool started = pool_->start(batch);
  for (const Job& job : own_) render_job(job);
  if (started) {
    pool_->finish();
  } else {
    for (const Job& job : jobs_) render_job(job);
  }
}

void LayerMix::run_room(Room& room, float* left, float* right, std::size_t n, bool timing) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0 = timing ? Clock::now() : Clock::time_point{};
  room.run(std::span<float>(left, n), std::span<float>(right, n), pieces_);
  if (timing) {
    room_block_ns_ += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
  }
}

void LayerMix::mix_members(float* left, float* right, std::size_t n, bool timing) {
  for (std::size_t h = 0; h < halls_.size(); ++h) {
    if (!hall_shared_[h] || !halls_[h]) continue;
    std::fill_n(halls_[h]->left.data(), n, 0.0f);
    std::fill_n(halls_[h]->right.data(), n, 0.0f);
  }

  // A layer alone in its hall: its room at the layer's own output gain.
  const auto alone = [&](const Member& m, Hall& hall, float* l, float* r) {
    if (m.room_gain != hall.gain) {
      const float ratio = m.room_gain / hall.gain;
      scale(l, n, ratio);
      scale(r, n, ratio);
    }
    if (hall.room) run_room(*hall.room, l, r, n, timing);
    scale(l, n, hall.gain);
    scale(r, n, hall.gain);
  };

  for (std::size_t i = 0; i < members_.size(); ++i) {
    const Member& m = members_[i];
    if (m.direct) {
      if (m.hall) alone(m, hall_at(*m.hall), left, right);
      continue;
    }
    float* l = scratch_[i].left.data();
    float* r = scratch_[i].right.data();
    if (!m.hall) {
      add_ramp(left, l, n, m.g0, m.g1);
      add_ramp(right, r, n, m.g0, m.g1);
      continue;
    }
    Hall& hall = hall_at(*m.hall);
    if (!hall_shared_[*m.hall]) {
      alone(m, hall, l, r);
      add_ramp(left, l, n, m.g0, m.g1);
      add_ramp(right, r, n, m.g0, m.g1);
      continue;
    }
    const float s = m.room_gain / hall.gain;
    const float w0 = m.fading ? 1.0f - m.a : 1.0f;
    const float w1 = m.fading ? 1.0f - m.b : 1.0f;
    add_ramp(hall.left.data(), l, n, w0 * m.g0 * s, w1 * m.g1 * s);
    add_ramp(hall.right.data(), r, n, w0 * m.g0 * s, w1 * m.g1 * s);
    if (m.fading && m.from_hall < halls_.size() && halls_[m.from_hall]) {
      Hall& from = *halls_[m.from_hall];
      const float s_from = m.room_gain / from.gain;
      add_ramp(from.left.data(), l, n, m.a * m.g0 * s_from, m.b * m.g1 * s_from);
      add_ramp(from.right.data(), r, n, m.a * m.g0 * s_from, m.b * m.g1 * s_from);
    }
  }
}

void LayerMix::run_halls(float* left, float* right, std::size_t n, bool timing) {
  for (std::size_t h = 0; h < halls_.size(); ++h) {
    if (!halls_[h]) continue;
    Hall& hall = *halls_[h];
    if (!hall_shared_[h]) {
      // Fed by one layer, which ran the room itself; or fed by nothing: the tail rings out.
      if (hall_feeds_[h] != 0 || !hall.room || !hall.room->busy()) continue;
      std::fill_n(hall.left.data(), n, 0.0f);
      std::fill_n(hall.right.data(), n, 0.0f);
    }
    if (hall.room) run_room(*hall.room, hall.left.data(), hall.right.data(), n, timing);
    add_ramp(left, hall.left.data(), n, hall.gain, hall.gain);
    add_ramp(right, hall.right.data(), n, hall.gain, hall.gain);
  }
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<LayerMix> layered_mix(double sample_rate, std::vector<LayerPart> parts) {
  auto mix = std::make_unique<LayerMix>(sample_rate);
  uint8_t mask = 0;
  std::optional<std::size_t> room_slot;
  for (const LayerPart& part : parts) {
    if (part.slot < kLayerSlots) mask |= static_cast<uint8_t>(1u << part.slot);
    if (part.room && !room_slot) room_slot = part.slot;
  }
  mix->room_mask = mask;
  mix->room_slot = room_slot.value_or(0);
  for (LayerPart& part : parts) mix->set(part.slot, std::move(part.engine), part.spec);
  return mix;
}

}  // namespace melvark
