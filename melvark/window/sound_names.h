// The names a sound carries in the window's choosers: the reverb type its six reverb sliders
// match, and its Piano, Style and Space choices ("custom" when none matches); and the picks from
// those lists, which set a group of sliders at once.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "melvark-core/base/params.h"
#include "melvark-core/render/selections.h"

namespace melvark::live {

// The reverb sliders in the order of a reverb type's six values.
inline constexpr std::array<ParamId, 6> kReverbSliders = {
    kReverbAmount, kReverbDecay, kReverbSize, kReverbPredelay, kReverbBrightness, kReverbCharacter};

// "Off" when `reverb_amount` is exactly 0; else the first reverb type whose six values all lie
// within 1e-9 of the sound's; none when no type matches (the chooser shows "custom").
std::optional<std::string_view> reverb_type(const Params& sound);

// Sets the six reverb sliders to the named type's values (directly, no quantisation; a value the
// table refuses is skipped). False, with the sound untouched, when no type has that name.
bool apply_reverb_type(Params& sound, std::string_view name);
// "Reverb: {}."
std::string reverb_type_message(std::string_view name);

// Piano, Style and Space, each a choice's name or "custom".
using ListNames = std::array<std::string, 3>;

// The list names of a sound, worked out again only when the sound differs from the last one
// asked about (every value and every curve): the screen asks every frame.
class ListNamer {
 public:
  const ListNames& names(const Params& sound);

 private:
  std::optional<Params> sound_;
  ListNames names_;
};

// Applies a choice picked from a list (found by `Selector::find`) and gives it; none, with the
// sound untouched, when the list has no such choice.
const Selection* apply_list_choice(Params& sound, const Selector& list, std::string_view choice);
// "{list}: {choice}. It set {groups joined by ", "}; Undo takes it back."
std::string list_choice_message(const Selector& list, std::string_view choice);

}  // namespace melvark::live
