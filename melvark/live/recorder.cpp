/*
 * Turns played events and rendered sound into messages for a take writer. `Recorder` keeps its
 * state in `Stats::record`: while armed it fills a one-second ring, a sounding note-on sends that
 * ring off as the Start message, and events and blocks then follow until `end` or a fault switches
 * the state off. Audio buffers circle between the two sides: `RecordReader` fills the pools,
 * `Recorder` takes a buffer and `post` sends it, and `recycle` brings it back. A fault stops the
 * capture without an End message.
 */
#include "melvark/live/recorder.h"

#include <algorithm>
#include <cmath>

#include "melvark-core/cast.h"
#include "melvark-core/stream/engine.h"

namespace melvark {

namespace {

// Louder than this (about -90 dB) is sound.
constexpr float kQuiet = 3.2e-5f;

enum State : uint8_t { kOff = 0, kArmed = 1, kCapturing = 2 };

// Rounds down to whole frames: 1.5 s at 44100 Hz is 66150 frames.
uint64_t floor_frames(double seconds, double rate) { return saturate_cast<uint64_t>(std::floor(seconds * rate)); }

}  // namespace

const char* record_fault_text(RecordFault fault) {
  switch (fault) {
    case RecordFault::None: return "";
    case RecordFault::WriterGone: return "recording stopped: nothing is saving the take";
    case RecordFault::WriterBehind: return "recording stopped: saving the take fell behind";
  }
  return "";
}

// Two floats a frame, so 96000 at 48 kHz. This must match the size of the recorder's `preroll_`,
// or filling a Start buffer would allocate on the rendering thread.
RecordLink::RecordLink(double rate) : preroll_floats_(2 * floor_frames(1.0, rate)) {}

RecordReader::RecordReader(std::shared_ptr<RecordLink> link) : link_(std::move(link)) {
  for (std::size_t i = 0; i < RecordLink::kBlockBuffers; ++i) {
    std::vector<float> buffer;
    buffer.reserve(2 * kBlockFrames);
    link_->blocks_.send(std::move(buffer));
  }
  for (std::size_t i = 0; i < RecordLink::kStartBuffers; ++i) {
    std::vector<float> buffer;
    buffer.reserve(link_->preroll_floats_);
    link_->starts_.send(std::move(buffer));
  }
  // Set last, with release: a recorder that reads `kAttached` with acquire also finds both pools
  // filled.
  link_->writer_.store(RecordLink::kAttached, std::memory_order_release);
}

RecordReader::~RecordReader() {
  // `kGone` turns away new captures; closing the channel makes the next `post` of a running one
  // fail and report `WriterGone`.
  link_->writer_.store(RecordLink::kGone, std::memory_order_release);
  link_->messages_.close();
}

// The two pools hold buffers of different capacity, so `kind` must still be what it was when
// received. Clearing keeps the capacity for the next use.
void RecordReader::recycle(Rec&& rec) {
  if (rec.kind != Rec::Kind::Start && rec.kind != Rec::Kind::Audio) return;
  rec.audio.clear();
  if (rec.kind == Rec::Kind::Start) {
    link_->starts_.send(std::move(rec.audio));
  } else {
    link_->blocks_.send(std::move(rec.audio));
  }
}

Recorder::Recorder(double sample_rate, std::shared_ptr<RecordLink> link)
    : rate_(sample_rate),
      link_(std::move(link)),
      second_(floor_frames(1.0, sample_rate)),
      preroll_(2 * second_) {}

void Recorder::clear_held() {
  held_ = {};
  pedals_ = {};
}

bool Recorder::any_held() const {
  return std::any_of(held_.begin(), held_.end(), [](const auto& keys) { return keys.any(); });
}

void Recorder::command(std::optional<double> auto_stop_s, bool arm, Stats& stats) {
  const uint8_t state = stats.record.load(std::memory_order_relaxed);
  if (arm) {
    // Arming again while armed or capturing changes nothing, not even the auto-stop time.
    if (state != kOff) return;
    preroll_at_ = 0;
    preroll_fill_ = 0;
    stop_after_.reset();
    if (auto_stop_s) stop_after_ = floor_frames(*auto_stop_s, rate_);
    tail_.reset();
    if (link_) link_->fault_.store(RecordFault::None, std::memory_order_release);
    stats.record.store(kArmed, std::memory_order_relaxed);
    return;
  }
  if (state == kCapturing) {
    if (tail_) {
      end(0, stats);  // a second stop ends the capture at once
    } else {
      tail_ = floor_frames(4.0, rate_);
    }
    return;
  }
  // Armed but not yet started: no Start was sent, so no End is owed.
  stats.record.store(kOff, std::memory_order_relaxed);
}

void Recorder::stop_for(RecordFault fault, Stats& stats) {
  if (link_) link_->fault_.store(fault, std::memory_order_release);
  tail_.reset();
  stats.record.store(kOff, std::memory_order_relaxed);
}

// Needs a link. A refused `try_send` leaves `rec` whole, so its buffer can still be returned here.
// On false the state is already off, and callers must return without storing another.
bool Recorder::post(Rec& rec, Stats& stats) {
  if (link_->messages_.try_send(rec)) return true;
  const bool gone = link_->messages_.closed();
  if (!rec.audio.empty() || rec.audio.capacity() > 0) {
    // Back to its pool: the pools hold every buffer lent, so there is always room.
    rec.audio.clear();
    if (rec.kind == Rec::Kind::Start) {
      link_->starts_.try_send(rec.audio);
    } else {
      link_->blocks_.try_send(rec.audio);
    }
  }
  stop_for(gone ? RecordFault::WriterGone : RecordFault::WriterBehind, stats);
  return false;
}

void Recorder::end(uint64_t cut, Stats& stats) {
  Rec rec;
  rec.kind = Rec::Kind::End;
  rec.frames = cut;
  if (!post(rec, stats)) return;
  tail_.reset();
  stats.record.store(kOff, std::memory_order_relaxed);
}

void Recorder::start_capture(uint64_t now, Stats& stats) {
  if (!link_ || link_->writer_.load(std::memory_order_acquire) != RecordLink::kAttached) {
    stop_for(RecordFault::WriterGone, stats);
    return;
  }
  Rec rec;
  rec.kind = Rec::Kind::Start;
  // Empty when the writer still has every pre-roll buffer.
  if (!link_->starts_.receive(rec.audio)) {
    stop_for(RecordFault::WriterBehind, stats);
    return;
  }
  // Zeros for what was not heard yet, then the pre-roll from its oldest sample.
  const std::size_t floats = preroll_.size();
  rec.audio.assign(floats - preroll_fill_, 0.0f);
  // With 96000 floats, 24000 of them filled and the write place at 24000, the oldest is at 0; in a
  // full ring it is the write place itself. The `max` avoids a remainder by zero when the rate is
  // below one frame a second.
  const std::size_t oldest = (preroll_at_ + floats - preroll_fill_) % std::max<std::size_t>(floats, 1);
  for (std::size_t i = 0; i < preroll_fill_; ++i) rec.audio.push_back(preroll_[(oldest + i) % floats]);
  preroll_at_ = 0;
  preroll_fill_ = 0;

  // Signed, because a note at frame 1000 with a 48000-frame pre-roll puts the start at -47000;
  // that note then lands at 48000 in the take.
  start_ = static_cast<int64_t>(now) - static_cast<int64_t>(second_);
  captured_ = second_;
  silent_ = 0;
  tail_.reset();
  if (!post(rec, stats)) return;
  // Only after Start is accepted: a failed `post` has already switched the state off, and this
  // store would undo that.
  stats.record.store(kCapturing, std::memory_order_relaxed);
  // Pedals already down are written at frame 0, ahead of the note that began the take; those at 0
  // are left out.
  for (uint8_t ch = 0; ch < 16; ++ch) {
    const EventKind pedals[3] = {EventKind::Sustain(pedals_[ch][0]), EventKind::Sostenuto(pedals_[ch][1]),
                                 EventKind::Soft(pedals_[ch][2])};
    for (const EventKind& pedal : pedals) {
      if (pedal.value() == 0) continue;
      Rec event;
      event.kind = Rec::Kind::Event;
      event.channel = ch;
      event.packed = pack(pedal);
      if (!post(event, stats)) return;
    }
  }
}

void Recorder::capture_event(uint64_t time, uint64_t now, uint8_t channel, uint64_t packed, Stats& stats) {
  if (stats.record.load(std::memory_order_relaxed) != kCapturing) return;
  since_event_ = 0;
  // A late event is placed at the start of the block that plays it, where it is heard: stamped
  // 99000 but played in the block at 100000, it counts as 100000.
  const int64_t at = static_cast<int64_t>(std::max(time, now)) - start_;
  Rec rec;
  rec.kind = Rec::Kind::Event;
  rec.frames = at > 0 ? static_cast<uint64_t>(at) : 0;
  rec.channel = channel;
  rec.packed = packed;
  post(rec, stats);
}

void Recorder::event(uint64_t time, uint64_t now, uint8_t channel, uint64_t packed, Stats& stats) {
  const EventKind e = unpack(packed);
  const uint8_t ch = channel % 16;
  switch (e.kind()) {
    case EventKind::Kind::NoteOn:
      if (e.velocity() == 0) {
        held_[ch].reset(e.key() % 128);
        return;
      }
      held_[ch].set(e.key() % 128);
      // Starting first lets the same note pass the state check in `capture_event` and become part
      // of the take.
      if (stats.record.load(std::memory_order_relaxed) == kArmed) start_capture(now, stats);
      capture_event(time, now, channel, packed, stats);
      return;
    case EventKind::Kind::NoteOff: {
      // Read before the reset; a note-off for a key that is not down stays out of the take and
      // does not restart the auto-stop count.
      const bool was_down = held_[ch][e.key() % 128];
      held_[ch].reset(e.key() % 128);
      if (was_down) capture_event(time, now, channel, packed, stats);
      return;
    }
    case EventKind::Kind::Sustain: pedals_[ch][0] = e.value(); break;
    case EventKind::Kind::Sostenuto: pedals_[ch][1] = e.value(); break;
    case EventKind::Kind::Soft: pedals_[ch][2] = e.value(); break;
    case EventKind::Kind::Control: break;
    case EventKind::Kind::Volume: return;
  }
  capture_event(time, now, channel, packed, stats);
}

void Recorder::capture(std::span<const float> left, std::span<const float> right, Stats& stats) {
  const std::size_t len = std::min(left.size(), right.size());
  const uint8_t state = stats.record.load(std::memory_order_relaxed);
  if (state == kArmed) {
    const std::size_t floats = preroll_.size();
    if (floats == 0) return;
    for (std::size_t i = 0; i < len; ++i) {
      preroll_[preroll_at_] = left[i];
      preroll_[(preroll_at_ + 1) % floats] = right[i];
      preroll_at_ = (preroll_at_ + 2) % floats;
    }
    preroll_fill_ = std::min(preroll_fill_ + 2 * len, floats);
    return;
  }
  if (state != kCapturing) return;

  Rec rec;
  rec.kind = Rec::Kind::Audio;
  // An empty pool means the writer has not recycled in time. The capture stops rather than leave a
  // gap in the sound.
  if (!link_->blocks_.receive(rec.audio)) {
    stop_for(RecordFault::WriterBehind, stats);
    return;
  }
  rec.audio.resize(2 * len);  // within the lent capacity
  bool loud = false;
  for (std::size_t i = 0; i < len; ++i) {
    rec.audio[2 * i] = left[i];
    rec.audio[2 * i + 1] = right[i];
    loud = loud || std::fabs(left[i]) > kQuiet || std::fabs(right[i]) > kQuiet;
  }
  if (!post(rec, stats)) return;
  captured_ += len;
  stats.captured.store(captured_, std::memory_order_relaxed);
  // A held key keeps the quiet count at 0, so a long note that has died away does not end the
  // take.
  silent_ = loud || any_held() ? 0 : silent_ + len;
  since_event_ += len;
  if (tail_) *tail_ = *tail_ > len ? *tail_ - len : 0;

  if (silent_ >= floor_frames(3.0, rate_)) {
    // The cut counts back from the take's end. At 48 kHz in 512-frame blocks the quiet is first
    // long enough at 144384 frames; cutting 72384 leaves 72000.
    end(silent_ - floor_frames(1.5, rate_), stats);  // the take keeps 1.5 s of the quiet
  } else if ((tail_ && *tail_ == 0) || (!any_held() && stop_after_ && since_event_ >= *stop_after_) ||
             captured_ >= floor_frames(3600.0, rate_)) {
    end(0, stats);
  }
}

}  // namespace melvark
