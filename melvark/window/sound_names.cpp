/*
 * Names a sound by comparing its slider values with the reverb types and the selection lists, and
 * writes a picked entry's values back into the sound. The pick itself is not remembered here:
 * names are worked out from the values, so moving one slider can turn a name into "custom".
 */
#include "melvark/window/sound_names.h"

#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "melvark-core/signal/dsp.h"

namespace melvark::live {
namespace {

// The order must follow kReverbSliders, since matching and applying both pair the two by index.
std::array<double, 6> values_of(const ReverbType& t) {
  return {t.amount, t.decay_s, t.size, t.predelay_ms, t.brightness, t.character};
}

const ReverbType* find_type(std::string_view name) {
  for (const ReverbType& t : dsp::reverb_types()) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string_view> reverb_type(const Params& sound) {
  // Tested before the table, so at amount 0 the other five sliders have no say in the name.
  if (sound.value(kReverbAmount) == 0.0) return std::string_view("Off");
  for (const ReverbType& t : dsp::reverb_types()) {
    const std::array<double, 6> v = values_of(t);
    bool all = true;
    for (std::size_t i = 0; i < v.size() && all; ++i) {
      all = std::fabs(sound.value(kReverbSliders[i]) - v[i]) <= 1e-9;
    }
    if (all) return t.name;
  }
  return std::nullopt;
}

bool apply_reverb_type(Params& sound, std::string_view name) {
  const ReverbType* t = find_type(name);
  if (!t) return false;
  const std::array<double, 6> v = values_of(*t);
  for (std::size_t i = 0; i < v.size(); ++i) (void)sound.set(kReverbSliders[i], v[i]);
  return true;
}

std::string reverb_type_message(std::string_view name) { return fmt::format("Reverb: {}.", name); }

const ListNames& ListNamer::names(const Params& sound) {
  // The reference returned is to the member, so a later call with another sound changes what the
  // caller sees through it.
  if (sound_ && *sound_ == sound) return names_;
  const auto& lists = selections::all();
  // Each list fills the name at its own index, so there must be no more lists than ListNames has
  // entries.
  for (std::size_t i = 0; i < lists.size(); ++i) {
    const Selection* choice = lists[i]->current(sound);
    names_[i] = choice ? std::string(choice->name) : std::string("custom");
  }
  sound_ = sound;
  return names_;
}

const Selection* apply_list_choice(Params& sound, const Selector& list, std::string_view choice) {
  const Selection* found = list.find(choice);
  if (found) list.apply(*found, sound);
  return found;
}

std::string list_choice_message(const Selector& list, std::string_view choice) {
  return fmt::format("{}: {}. It set {}; Undo takes it back.", list.name, choice,
                     fmt::join(list.groups, ", "));
}

}  // namespace melvark::live
