/*
 * Works out the values and texts behind the live-playing settings, keeping no state between calls.
 * The delay functions share the floors of min_delay_s, so a mode's bound is changed in one place.
 * A Touch becomes a plain array in velocity_table, which fill_velocities then stores entry by
 * entry for the player.
 */
#include "melvark/window/playing_rules.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace melvark::live {

double min_delay_s(OutputMode mode) {
  switch (mode) {
    case OutputMode::Exclusive:
      return 0.015;
    case OutputMode::Host:
      return 0.0;
    case OutputMode::Shared:
    case OutputMode::Silent:
      break;
  }
  return 0.02;
}

// At 200 steps to the second, 0.023 s becomes 4.6, rounds to 5 and gives 0.025. The clamp comes
// after the rounding: 0.012 s rounds to 0.010, which shared mode raises to 0.020.
double delay_step(double wanted_s, OutputMode mode) {
  return std::clamp(std::round(wanted_s * 200.0) / 200.0, min_delay_s(mode), kMaxDelayS);
}

double delay_for_output(double present_s, OutputMode mode) {
  return std::max(present_s, min_delay_s(mode));
}

std::string delay_note(double delay_s, bool small_pieces, OutputMode) {
  if (!small_pieces) return {};
  // The warning names the delay below which chords were heard to drop out, and comes only
  // below it: 20 ms is the shared mode's floor and the window's default, so it is not called
  // short of safe; only the exclusive mode goes under it.
  if (delay_s < kSafeDelayS - 1e-9)
    return " That's short: a full chord can still drop out under 20 ms, so watch the dropouts.";
  return " That's short, so it's played in pieces of 3 ms; the sound is the same.";
}

std::string delay_setting_text(double delay_s) { return fmt::format("{:.3f}", delay_s); }

std::array<uint8_t, 128> velocity_table(const Touch& touch) {
  const int s = std::max<int>(1, std::min<int>(touch.softest, 127));
  const int l = std::max<int>(1, std::min<int>(touch.loudest, 127));
  std::array<uint8_t, 128> table{};
  for (int v = 1; v < 128; ++v) {
    const double c = touch.curve((v - 1) / 126.0);
    // With softest 20 and loudest 100, a curve value of 0.5 gives 0.5 * 80 + 20 = 60.
    const double out = std::round(c * static_cast<double>(l - s) + s);
    // Held at 1 or more because MIDI reads a note-on of velocity 0 as a note-off.
    table[v] = static_cast<uint8_t>(std::clamp(out, 1.0, 127.0));
  }
  return table;
}

void fill_velocities(Velocities& velocities, const Touch& touch) {
  const std::array<uint8_t, 128> table = velocity_table(touch);
  for (std::size_t v = 1; v < table.size(); ++v) velocities.table[v].store(table[v]);
  velocities.all.store(touch.all);
}

Touch with_shape(const Touch& stored, Shape shape) {
  Touch out = stored;
  // Taken from the stored shape, so going between Light and Heavy keeps the amount already set.
  const bool was_bent = stored.shape == Shape::Light || stored.shape == Shape::Heavy;
  if ((shape == Shape::Light || shape == Shape::Heavy) && !was_bent) out.amount = 0.5;
  if (shape == Shape::Custom) out.points = stored.as_drawn();
  out.shape = shape;
  return out;
}

double step_dynamics(double setting_db, double own_range_db, bool up) {
  const double own = std::round(own_range_db);
  const double base = setting_db > 0 ? setting_db : own;
  const double next = std::clamp(base + (up ? 1.0 : -1.0), kMinDynamicsDb, kMaxDynamicsDb);
  // With an own range of 23.6 dB, rounded to 24, a step down from 25 gives 24 and so returns 0.
  return next == own ? 0.0 : next;
}

std::string dynamics_said(double setting_db, std::optional<double> own_range_db) {
  if (own_range_db) {
    if (setting_db > 0) {
      return fmt::format("{:.0f} dB (the sound's own {:.0f})", setting_db, *own_range_db);
    }
    return fmt::format("the sound's own, {:.0f} dB", *own_range_db);
  }
  if (setting_db > 0) return fmt::format("{:.0f} dB", setting_db);
  return "the sound's own";
}

}  // namespace melvark::live
