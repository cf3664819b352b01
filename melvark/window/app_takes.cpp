// Keyboard takes and recorded takes: the on-screen keyboard's notes, recording and playing a
// keyboard take with its loop switch, the Record button, collecting what the player records and
// writing each take on a save thread of its own.
//
// Index
//   hold_key_at                     a screen key to the player (or the thru port) and the take
//   take_record, take_play          the keyboard take
//   flip_take_loop
//   record                          the Record button, by the player's record state
//   collect_takes, finish_take      the player's record channel into takes, takes into saves
//   poll_take_saves, wait_for_take_saves
#include <algorithm>

#include <fmt/format.h>

#include "melvark/window/app.h"

namespace melvark {

namespace {

constexpr uint8_t kRecordOff = 0;
constexpr uint8_t kRecordArmed = 1;
// With the ending "fade out", a take fades out this long after its last note.
constexpr double kFadeAfterS = 8.0;

// The slot whose channels the keyboard take plays on: the edited slot when it is on, else the
// first slot that is on, else the edited slot.
uint8_t channel_by_rule(const App& app) {
  std::size_t s = app.current;
  if (!app.slot_on[s]) {
    const auto first_on = std::find(app.slot_on.begin(), app.slot_on.end(), true);
    if (first_on != app.slot_on.end()) s = static_cast<std::size_t>(first_on - app.slot_on.begin());
  }
  return take_channel_of(app.layer_specs[s].channels);
}

bool sounding_on(const EventKind& e) { return e.kind() == EventKind::Kind::NoteOn && e.velocity() > 0; }

std::string round_note(const std::atomic<bool>& loop) {
  return loop.load(std::memory_order_acquire) ? ", round and round" : "";
}

}  // namespace

// ---- the on-screen keyboard ---------------------------------------------------------------------

void App::hold_key_at(bool hold, uint8_t key, uint8_t velocity) {
  key = static_cast<uint8_t>(std::min<int>(key, 127));
  uint8_t v = static_cast<uint8_t>(std::clamp<int>(velocity, 1, 127));
  if (hold && player->velocities->all.load(std::memory_order_relaxed)) {
    v = static_cast<uint8_t>(std::clamp<int>(player->velocities->shape(v), 1, 127));
  }
  const uint64_t t = player->stamp();
  if (screen_key) player->take->played(t, EventKind::NoteOff(*screen_key));
  if (hold) player->take->played(t, EventKind::NoteOn(key, v));

  bool thru_open = false;
  {
    std::lock_guard lock(thru->mutex);
    thru_open = thru->port != nullptr;
  }
  const std::optional<uint8_t> held = std::exchange(screen_key, std::nullopt);
  if (thru_open) {
    if (held) thru_send(Message{0x80, *held, 0});
    if (hold) {
      thru_send(Message{0x90, key, v});
      screen_key = key;
    }
    return;
  }
  const uint8_t c = channel_by_rule(*this);
  if (held) {
    player->events->send({t, c, EventKind::NoteOff(*held)});
    released_screen_keys.emplace_back(*held, t);
  }
  if (hold) {
    std::erase_if(released_screen_keys, [key](const auto& r) { return r.first == key; });
    player->events->send({t, c, EventKind::NoteOn(key, v)});
    screen_key = key;
  }
}

// ---- the keyboard take ----------------------------------------------------------------------------

void App::take_record() {
  KeyTake& recorder = *player->take;
  if (!recorder.recording()) {
    take_playback.reset();  // stops the playback and joins its thread
    recorder.arm();
    status = "Recording the keyboard: play, then Stop. It starts at the first note.";
    return;
  }
  const uint64_t end = player->stamp();
  const std::optional<KeyTake::Kept> kept = recorder.take_out();
  std::optional<Take> take = kept ? make_take(*kept, end, player->clock->rate) : std::nullopt;
  if (!take) {
    status = "Nothing was played: the take before is kept.";
    return;
  }
  const auto notes = static_cast<std::size_t>(
      std::count_if(take->events.begin(), take->events.end(), [](const auto& e) { return sounding_on(e.second); }));
  status = fmt::format("Took {}: Play plays it{}.", live::take_summary(notes, take->length_s), round_note(*take_loop));
  kept_take = std::make_shared<const Take>(std::move(*take));
}

void App::take_play() {
  if (player->take->recording()) take_record();
  if (take_playback) {
    take_playback.reset();
    status = "The keyboard's take stopped.";
    return;
  }
  if (!kept_take) {
    status = "No take yet: Rec, play a few keys, then Stop.";
    return;
  }
  const auto notes = static_cast<std::size_t>(std::count_if(
      kept_take->events.begin(), kept_take->events.end(), [](const auto& e) { return sounding_on(e.second); }));
  status = fmt::format("Playing {}{}.", live::take_summary(notes, kept_take->length_s), round_note(*take_loop));
  auto done = std::make_shared<std::atomic<bool>>(false);
  TakePlay inputs{player->events, thru, player->clock, kept_take, take_channel, take_loop, done, player->delay};
  take_playback = TakePlayback{play(std::move(inputs)), done};
}

void App::flip_take_loop() {
  const bool on = !take_loop->load(std::memory_order_acquire);
  take_loop->store(on, std::memory_order_release);
  status = on ? "Loop on: Play plays the keyboard's take round and round."
              : "Loop off: Play plays the keyboard's take once.";
}

// ---- recorded takes -------------------------------------------------------------------------------

namespace {

// Attaches the App's reader to the running player's record link (again after a restart). Only
// Record arms the player, so the reader is attached there; until then nothing is recorded.
void attach_reader(App& app) {
  if (!app.player || app.take_reader_link == app.player->records) return;
  app.take_reader.reset();
  app.take_reader_link = app.player->records;
  app.take_reader = std::make_unique<RecordReader>(app.take_reader_link);
}

}  // namespace

void App::record() {
  if (output == OutputMode::Host) return;  // a plug-in host records by itself
  attach_reader(*this);
  switch (player->stats->record.load()) {
    case kRecordOff: {
      const bool ring_out = file_ending.kind == FileEnding::kRingOut;
      player->cmds->send(Cmd::record(ring_out ? std::nullopt : std::optional<double>(kFadeAfterS), true));
      status = fmt::format(
          "Record is ready. The first note starts the take, and it ends by itself {}. Press Record again to "
          "switch it off.",
          ring_out ? "when the sound has died" : "when the sound has died, or faded out 8 s after the last note");
      return;
    }
    case kRecordArmed:
      player->cmds->send(Cmd::record(std::nullopt, false));
      status = "Record is off.";
      return;
    default:
      player->cmds->send(Cmd::record(std::nullopt, false));
      status = "Ending the take. It fades out over 4 s; press Record again to end it at once.";
      return;
  }
}

void App::collect_takes(bool wait) {
  // A capture the player stopped for its writer sends no end: what came is saved all the same.
  // The fault is read first: whatever the capture sent before it is then in the channel.
  const RecordFault fault = take_reader_link ? take_reader_link->fault() : RecordFault::None;
  Rec rec;
  while (take_reader && take_reader->receive(rec)) {
    switch (rec.kind) {
      case Rec::Kind::Start:
        // A start while a take is open means the end of that take was lost (the player stopped
        // it for a full channel): the open take is saved as it stands, never dropped.
        if (open_take) finish_take(0, wait);
        open_take.emplace();
        open_take->audio.append(rec.audio);
        status = "Recording. It ends by itself when the sound has died; Record ends it now.";
        break;
      case Rec::Kind::Audio:
        if (open_take) open_take->audio.append(rec.audio);
        break;
      case Rec::Kind::Event:
        if (open_take) open_take->events.push_back({rec.frames, rec.channel, unpack(rec.packed)});
        break;
      case Rec::Kind::End: finish_take(rec.frames, wait); break;
    }
    take_reader->recycle(std::move(rec));
    rec = Rec{};
  }
  if (fault != record_fault) {
    record_fault = fault;
    if (fault != RecordFault::None) {
      finish_take(0, wait);
      status = fmt::format("record: {}", record_fault_text(fault));
    }
  }
  if (wait) finish_take(0, true);
  // A replaced player sends nothing more: its link and the buffers lent to it go.
  if (take_reader_link && player && take_reader_link != player->records) {
    take_reader.reset();
    take_reader_link.reset();
    record_fault = RecordFault::None;
  }
  poll_take_saves();
}

void App::finish_take(uint64_t frames_to_drop, bool wait) {
  if (!open_take) return;
  live::RecordedTake take = std::move(*open_take);
  open_take.reset();
  const double rate = player->clock->rate;
  if (wait) {
    Result<std::string> saved = live::save_take(std::move(take), frames_to_drop, rate, recordings, file_level);
    status = saved ? *saved : fmt::format("The take could not be saved: {}.", without_full_stops(saved.error()));
    return;
  }
  auto [sender, receiver] = OneShot<Result<std::string>>::make();
  // The take is moved, not copied: an hour of sound is held once.
  std::jthread thread([take = std::move(take), sender = std::move(sender), frames_to_drop, rate,
                       folder = recordings, level = file_level]() mutable {
    sender.send(live::save_take(std::move(take), frames_to_drop, rate, folder, level));
  });
  take_saves.push_back(TakeSave{std::move(receiver), std::move(thread)});
  status = "Writing the take.";
}

void App::poll_take_saves() {
  std::erase_if(take_saves, [this](TakeSave& save) {
    std::optional<Result<std::string>> result;
    switch (save.result.poll(result)) {
      case OneShot<Result<std::string>>::Poll::Empty: return false;
      case OneShot<Result<std::string>>::Poll::Value:
        status = *result ? **result : fmt::format("record: {}", result->error());
        return true;
      case OneShot<Result<std::string>>::Poll::Closed: return true;
    }
    return true;
  });
}

void App::wait_for_take_saves() {
  for (TakeSave& save : take_saves) {
    if (save.thread.joinable()) save.thread.join();
  }
  poll_take_saves();
}

}  // namespace melvark
