// The window's sliders without the window: which sliders a sound shows and in which groups, their
// labels and value texts, and the one path by which a slider value enters a sound (clamp,
// quantise, snap to the default), with the small steps of the keys and the wheel, the resets,
// the flat equalizer and the capped undo list. Everything here is a function of its arguments;
// the application keeps the state (the edited sound, the selected index, the level, fine mode).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "melvark-core/base/params.h"

namespace melvark::live {

// One panel of sliders, its sliders in display order.
struct SliderGroup {
  std::string_view name;
  std::vector<ParamId> sliders;
};

// True when the sound plays the string section (`engine` at 0.5 or more), else the piano.
bool plays_strings(const Params& sound);

// The groups a sound's engine shows. Piano: its eleven groups (79 sliders). String section: its
// seven groups, then the piano's Mics, Reverb & output, EQ and Touch & pedals (46 sliders).
const std::vector<SliderGroup>& groups(bool strings);

// The sliders that Reset sound restores and Vary and Randomize move: 41 for the piano, 13 for
// the string section. Never the mix, the equalizer, touch or the character.
const std::vector<ParamId>& sound_knobs(bool strings);

// Sliders levels: 1 hidden, 2 mix and touch (the bottom row), 3 all.
inline constexpr uint8_t kSlidersHidden = 1;
inline constexpr uint8_t kSlidersMix = 2;
inline constexpr uint8_t kSlidersAll = 3;

// Any level brought to 1..3 (0 counts as 1).
uint8_t sliders_level(int wanted);
// 1 -> 2 -> 3 -> 1.
uint8_t next_sliders_level(uint8_t level);
// "Piano settings: {}." for a level 1..3.
std::string sliders_level_message(uint8_t level);

// The visible sliders, group by group in display order: none at level 1, the groups Mics,
// Reverb & output, EQ and Touch & pedals at level 2, every group at level 3.
std::vector<ParamId> visible(uint8_t level, bool strings);

// The slider a selected index stands for: the index clamped to the list, none for an empty list.
std::optional<ParamId> selected(std::span<const ParamId> visible, std::size_t index);
// The index that keeps `was` selected in a new visible list, 0 when it is not there.
std::size_t reselect(std::optional<ParamId> was, std::span<const ParamId> visible);

// A slider's row from its code name. A name outside the table is a programming error: every
// slider name comes from the program's own tables.
ParamId slider_id(std::string_view name);

// Sliders that take whole numbers only.
bool is_integer_slider(ParamId id);
// The seed values, never snapped to their defaults.
bool is_seed_slider(ParamId id);
// `str_solo`, `str_style` and `str_section`: each value names an alternative.
bool is_choosing_slider(ParamId id);

// What setting a slider to `wanted` stores: clamped to the range, quantised (whole numbers; the
// equalizer to 0.5 dB, or 0.1 dB with `fine`; else a thousandth of the range counted from zero)
// and snapped to the default within half a step. A value that is no number stays no number.
double quantised(ParamId id, double wanted, bool fine);

// Sets one slider of `sound` as a drag, the wheel, a reset or the compare box does. Moving
// `character` clears `seed_knobs` and `template` (a strength applies to a plain seed, not to a
// seeded knob set). Gives true when the sound took the value; then a rebuild is due.
bool set_knob_to(Params& sound, ParamId id, double wanted, bool fine);

// The step of the fine keys and the wheel: 1 for the choosing sliders, else the power of ten
// just under a hundredth of the range (0.01 for a range of 1, 0.1 for the equalizer).
double nudge_step(ParamId id);
// Moves a slider by whole nudge steps, set directly without the quantisation. True when set.
bool nudge(Params& sound, ParamId id, double steps);
// Moves a slider by a fraction of its range (the choosing sliders by one alternative) through
// `set_knob_to` with fine off. True when set.
bool adjust(Params& sound, ParamId id, double fraction);

// Copies the sound sliders of `sound`'s engine from `preset` (Reset sound).
void reset_sound_knobs(Params& sound, const Params& preset);

// The eight equalizer bands, lowest first.
inline constexpr std::array<ParamId, 8> kEqBands = {kEq63, kEq125, kEq250, kEq500,
                                                    kEq1k, kEq2k,  kEq4k,  kEq8k};
// Every band within 1e-9 of 0.
bool eq_is_flat(const Params& sound);
void flatten_eq(Params& sound);

// A slot keeps at most this many undo entries: enough for a session's worth of steps, small
// enough that every slot's list together stays a few hundred kilobytes.
inline constexpr std::size_t kUndoLimit = 50;
// Appends a copy of `sound`, dropping the oldest entry when the list is full.
void push_undo(std::vector<Params>& undo, const Params& sound);
// "Undone. {} more can be undone." or "Undone." when nothing is left.
std::string undo_message(std::size_t left);

// The label a slider shows: one of nineteen fixed labels, else the name without "str_", spaces
// for underscores, the first letter capital ("reverb_amount" -> "Reverb amount").
std::string label(std::string_view name);
std::string label(ParamId id);

// Decimals a slider's value text wants: 0 for the choosing sliders, else as many as its nudge
// step has (2 for a range of 1, 1 for the equalizer, none for a range of 100 or more).
int knob_decimals(const ParamSpec& row);
// The value text beside a slider: 2 decimals under 10, 1 under 100, none from 100 or for a whole
// number from 10, then widened to the slider's own decimals ("0.50", "440.0", "4500", "0.120").
std::string fmt_knob(double value, const ParamSpec& row);
// As `fmt_knob`, but the choosing sliders name their alternative ("Pizzicato", "Cellos").
std::string knob_text(double value, const ParamSpec& row);

}  // namespace melvark::live
