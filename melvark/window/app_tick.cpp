// The per-frame tick: every background job, link and meter reports into the App here, once per
// frame, without waiting. The order of the steps is part of the behaviour: a later step sees what
// an earlier one changed in the same tick.
//
// Index
//   App::tick             the steps in order
//   take_build_results    finished slot engines into the mix, failures into the status line
//   watch_range_step      the own-range measurement: its result, then a new one when due
//   level meters, peak hold
//   diag_tick, details    the per-second diagnostics step and the details report
#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "melvark/desktop.h"
#include "melvark/window/app.h"
#include "melvark/live/diagnostics.h"
#include "melvark/live/midi_in.h"
#include "melvark/window/playing_rules.h"
#include "melvark/platform/system.h"

namespace melvark {
namespace {

// How fast the meters fall, per frame.
constexpr float kMeterDecay = 0.85f;
constexpr float kLimitDecay = 0.9f;
// The debounce of slider changes is set where they happen; the tick only waits for it.
constexpr auto kOneSecond = std::chrono::seconds(1);

bool same_params(const Params& a, const Params& b) {
  for (std::size_t i = 0; i < kParamCount; ++i) {
    if (!(a.value(i) == b.value(i))) return false;
  }
  if (a.curves().size() != b.curves().size()) return false;
  for (std::size_t i = 0; i < a.curves().size(); ++i) {
    const CurveEntry& x = a.curves()[i];
    const CurveEntry& y = b.curves()[i];
    if (x.index != y.index) return false;
    for (std::size_t k = 0; k < kCurveBars; ++k) {
      if (!(x.bars[k] == y.bars[k])) return false;
    }
  }
  return true;
}

}  // namespace

uint8_t take_channel_of(uint16_t mask) {
  if (mask == 0 || mask == 0xFFFF) return 0;
  return static_cast<uint8_t>(std::countr_zero(mask));
}

bool hold_expired(SteadyClock::time_point since, SteadyClock::time_point now) {
  if (now <= since) return false;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - since);
  return elapsed > std::chrono::milliseconds(1500);
}

void App::tick() {
  const auto at = now();

  // 1. The keyboard take replays on the channel the sounding edited layer listens to.
  std::size_t s = current;
  if (!slot_on[current]) {
    auto first_on = std::find(slot_on.begin(), slot_on.end(), true);
    if (first_on != slot_on.end()) s = static_cast<std::size_t>(first_on - slot_on.begin());
  }
  take_channel->store(take_channel_of(layer_specs[s].channels));

  // 2. A take player that has ended.
  if (take_playback && take_playback->done && take_playback->done->load()) take_playback.reset();

  // 3. Thru follows MIDI out.
  if (thru_on != midi_out_on) set_thru(midi_out_on);

  // 4. Rebuild debounce.
  if (rebuild_at && at >= *rebuild_at) {
    rebuild_at.reset();
    start_build_slot(current);
  }

  // 5. Preset step flags.
  if (preset_name != step_flags_for || !step_flags_at || at - *step_flags_at >= kOneSecond) {
    const auto order = preset_order();
    has_previous = preset_step(order, Step::Previous).has_value();
    has_next = preset_step(order, Step::Next).has_value();
    step_flags_for = preset_name;
    step_flags_at = at;
  }

  // 6.
  if (!midi_out_on) midi_out_lost = false;

  // 7. Port check: the input half, then the output half.
  check_ports(at);

  // 8. OSC retry.
  if (!osc && osc_retry && at >= *osc_retry) {
    if (try_osc()) status = fmt::format("OSC is listening on port {}, where Tarquel plays.", osc_port);
  }
  if (player && output != OutputMode::Host) {
    const OutputWatch::Change change = output_watch.step(*player->stats, now());
    if (change != OutputWatch::Change::None) status = output_status_text(change, player->status());
  }
  if (osc && osc->dropped() > osc_dropped_said) {
    osc_dropped_said = osc->dropped();
    status = osc_dropped_text(osc->messages(), osc->ignored(), osc_dropped_said);
  }

  // 9, 10.
  take_build_results();
  watch_range_step();

  // 11, 12.
  collect_takes(false);
  take_file_choice();
  take_late_failures();

  // 14. The Render-to-audio result.
  take_render_result();

  // 16, 19-22. One OSC ask of each kind.
  take_video_ask();
  video_tick();
  take_render_ask();
  take_channels_ask();
  take_space_ask();
  take_preset_ask();

  // 17, 18. The window's video: its progress, then its end.

  // 23. Level meters.
  Stats& stats = *player->stats;
  const float left = stats.peak_left.exchange(0.0f);
  const float right = stats.peak_right.exchange(0.0f);
  const float reduction = stats.limiting.exchange(0.0f);
  level_meters(left, right, reduction);

  // 24.
  diag_tick();

  // 25, 26.
  peak_hold_step(left, right);
  if (file && file->transport && file->transport->started()) {
    if (!file->transport->done()) {
      file->finish_said = false;
    } else if (!file->finish_said && status.empty()) {
      status = "The file has finished.";
      file->finish_said = true;
    }
  }
}

// ---- diagnostics ------------------------------------------------------------------------------

namespace {

unsigned slots_on_of(const std::array<bool, 4>& on) {
  return static_cast<unsigned>(std::count(on.begin(), on.end(), true));
}

}  // namespace

void App::diag_tick() {
  // One lock and one check on most frames: the player leaves a report about once a second.
  Stats& stats = *player->stats;
  std::optional<Second> report = take_report(stats);
  if (!report) return;
  diag.step(*report, stats, *player->clock, frames, slots_on_of(slot_on), now(),
            platform::process_cpu_seconds().value_or(0.0));
}

std::string App::details() const {
  DetailsInput in;
  in.system = desktop::system_version();
  in.output = output;
  in.delay_s = delay;
  in.host_name = host_name;
  in.device = player->device;
  in.lead_frames = player->delay;
  // The largest block a device callback asked for, once one has come.
  const Stats& stats = *player->stats;
  if (output != OutputMode::Host && stats.callbacks.load() > 0) {
    in.device_block_frames = stats.largest_block.load();
  }
  in.device_queue_frames = stats.device_queue.load();
  in.device_queue_target_frames = stats.device_queue_target.load();
  in.device_queue_grown_by = stats.device_queue_grown_by.load();
  in.rate = player->clock->rate;
  if (midi_input) in.midi_input = midi_input->name;
  if (osc) {
    in.osc_port = osc->port();
    in.osc_counts = {osc->messages(), osc->ignored(), osc->dropped(), osc->others()};
  }
  in.refused = stats.refused.load();
  in.preset_name = preset_name;
  in.unsaved = unsaved();
  in.slots_on = slots_on_of(slot_on);
  // The sound's own range counts only when it was measured for the sound shown.
  std::optional<double> own_db;
  if (own_range && same_params(params, own_range->first)) own_db = own_range->second;
  in.dynamics_said = live::dynamics_said(dynamics, own_db);
  in.dropouts = stats.underruns.load();
  in.late_notes = stats.late.load();
  in.quiet_gaps = stats.quiet_gaps.load();
  in.quiet_gap_s = static_cast<double>(stats.quiet_gap_frames.load()) / player->clock->rate;
  in.dropout_base = dropout_base;
  in.test_switches = test_switches_on();
  return details_report(in, diag.history());
}

void App::take_build_results() {
  struct Finished {
    std::size_t place;
    BuildResult result;
  };
  std::vector<Finished> finished;
  const std::size_t pending_before = pending_builds.size();
  for (auto it = pending_builds.begin(); it != pending_builds.end();) {
    std::optional<BuildResult> result;
    switch (it->result.poll(result)) {
      case OneShot<BuildResult>::Poll::Empty:
        ++it;
        break;
      case OneShot<BuildResult>::Poll::Closed:
        it = pending_builds.erase(it);
        break;
      case OneShot<BuildResult>::Poll::Value:
        finished.push_back({it->place, std::move(*result)});
        it = pending_builds.erase(it);
        break;
    }
  }

  if (!finished.empty()) start_sound_pending = false;
  for (Finished& done : finished) {
    const std::size_t p = done.place;
    if (!done.result) {
      status = fmt::format("The sound could not be updated: {}.", without_full_stops(done.result.error()));
    } else if (p < 4 && !slot_on[p]) {
      // The slot was turned off meanwhile: the engine goes with `done`.
    } else if (p == 4 && !compare) {
      rebuild_again[4] = false;
      continue;
    } else {
      const LayerSpec spec = p == 4 ? layer_specs[current] : layer_specs[p];
      const bool heard = p == 4 ? compare->hearing_other : audible(p);
      // The command closure must be copyable; the engine rides in a shared box and is moved out
      // once, on the sound thread.
      auto box = std::make_shared<std::unique_ptr<Engine>>(std::move(done.result->engine));
      const bool muted_now = !heard;
      player->layers([box, p, spec, muted_now](LayerMix& mix) {
        if (!*box) return;
        mix.set(p, std::move(*box), spec);
        mix.silence(p, muted_now);
      });
      sync_layers();
      if (!keep_status && status != action_said) status.clear();
    }
    if (rebuild_again[p]) {
      rebuild_again[p] = false;
      if ((p < 4 && slot_on[p]) || (p == 4 && compare)) start_build_slot(p);
    }
  }
  if (pending_builds.empty()) keep_status = false;
  if (pending_builds.size() < pending_before || !finished.empty()) {
    // A slot whose build failed, or that was turned off, waits no longer: the keys kept for it
    // would otherwise sound, stale, whenever it next gets an engine.
    uint8_t still = 0;
    for (const PendingBuild& b : pending_builds) {
      if (b.place < 4) still = static_cast<uint8_t>(still | (1u << b.place));
    }
    player->layers([still](LayerMix& mix) { mix.await(mix.awaited() & still); });
  }
}

void App::watch_range_step() {
  if (own_range_job) {
    std::optional<OwnRange> result;
    switch (own_range_job->poll(result)) {
      case OneShot<OwnRange>::Poll::Empty: return;
      case OneShot<OwnRange>::Poll::Value:
        own_range = std::move(result);
        own_range_job.reset();
        break;
      case OneShot<OwnRange>::Poll::Closed: own_range_job.reset(); break;
    }
  }
  if (pending_builds.empty() && !rebuild_at && !own_range_job) {
    if (!own_range || !same_params(params, own_range->first)) watch_own_range();
  }
}

void App::level_meters(float left, float right, float reduction) {
  meters[0] = std::max(left, meters[0] * kMeterDecay);
  meters[1] = std::max(right, meters[1] * kMeterDecay);
  limit_meter = std::max(reduction, limit_meter * kLimitDecay);
}

void App::peak_hold_step(float left, float right) {
  const auto at = now();
  const bool expired = hold_expired(peak_hold_at, at);
  if (left > peak_hold[0] || right > peak_hold[1]) {
    if (expired) peak_hold = {0, 0};
    peak_hold[0] = std::max(peak_hold[0], left);
    peak_hold[1] = std::max(peak_hold[1], right);
    peak_hold_at = at;
  } else if (expired) {
    peak_hold = {std::max(left, 0.0f), std::max(right, 0.0f)};
    peak_hold_at = at;
  }
}

}  // namespace melvark
