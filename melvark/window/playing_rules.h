// The rules behind the window's live-playing settings that need no player: the delay's 5 ms
// steps and its bounds per output mode, the velocity table a keyboard's curve gives, a new pick
// from the velocity-curve list, and the dynamic-range steps with their texts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "melvark/live/device.h"
#include "melvark/live/midi_in.h"

namespace melvark::live {

// The longest delay the window offers, in seconds.
inline constexpr double kMaxDelayS = 2.0;
// The shortest delay of a mode, in seconds: an exclusive device is written directly and can run
// closer to the keys; the shared mixer adds its own buffering; a host sets its own.
double min_delay_s(OutputMode mode);
// A wanted delay rounded to whole 5 ms (halves away from zero) and held within the mode's bounds.
double delay_step(double wanted_s, OutputMode mode);
// The delay a change of output mode starts with: the present one, raised to the new mode's floor.
double delay_for_output(double present_s, OutputMode mode);
// The shortest delay at which a full chord was not heard to drop out, in seconds: the shared
// mode's floor and the default delay.
inline constexpr double kSafeDelayS = 0.02;
// The note after "Delay {:.0} ms." for a player that renders in small pieces (empty otherwise):
// a warning under the safe delay, which only the exclusive mode reaches; else the pieces' note.
std::string delay_note(double delay_s, bool small_pieces, OutputMode mode);
// The delay setting's text, three decimals: "0.020".
std::string delay_setting_text(double delay_s);

// The velocity table of a curve: for each incoming velocity 1..127 the outgoing one, spread
// between softest and loudest (each 1..127, 0 counting as 1; a loudest below the softest gives a
// falling table). Entry 0 is 0: note-offs are never shaped.
std::array<uint8_t, 128> velocity_table(const Touch& touch);
// Writes entries 1..127 and the all-sources flag into the player's table.
void fill_velocities(Velocities& velocities, const Touch& touch);

// The stored curve after a pick from the velocity-curve list: the picked shape; Light or Heavy
// chosen from any other shape starts at amount 0.5; Custom starts from the points as drawn.
Touch with_shape(const Touch& stored, Shape shape);

// The dynamics setting, in dB: 0 means the sound's own range; otherwise 6 to 60.
inline constexpr double kMinDynamicsDb = 6.0;
inline constexpr double kMaxDynamicsDb = 60.0;
// One step up or down from the setting (or, at 0, from the sound's own range rounded to whole
// dB); a result equal to the own range rounded becomes 0 again.
double step_dynamics(double setting_db, double own_range_db, bool up);
// The dynamic range as the screen shows it; `own_range_db` only when it was measured for the
// sound shown.
std::string dynamics_said(double setting_db, std::optional<double> own_range_db);

}  // namespace melvark::live
