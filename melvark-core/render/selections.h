// The Piano, Style and Space choice lists: each sets a whole group of parameters at once and
// brings its own level correction, so that the choices of a list sound equally loud.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "melvark-core/base/params.h"

namespace melvark {

// (parameter name, value)
using ParamSetting = std::pair<std::string_view, double>;

// One choice of a list.
struct Selection {
  std::string_view name;
  std::string_view description;
  std::vector<ParamSetting> values;  // what it sets away from the defaults
  std::optional<std::string_view> reverb_type;  // a reverb type whose six settings it takes
  double level_db;
};

// A fixed choice list. Choosing sets every owned parameter: its default, overlaid by the
// choice's reverb type, then by the choice's own values, and the level parameter to its level.
struct Selector {
  std::string_view name;
  std::vector<std::string_view> groups;  // slider-panel groups whose knobs the list sets
  std::string_view level_param;
  std::vector<std::string_view> owned;  // the level parameter first
  std::vector<Selection> choices;       // in display order
  char key;                             // the list's key letter

  // The first choice whose name equals `name` after `selections::plain` of both.
  const Selection* find(std::string_view name) const;
  // One entry per owned parameter, in the owned order.
  std::vector<ParamSetting> values(const Selection& choice) const;
  void apply(const Selection& choice, Params& params) const;
  // The first choice whose values `params` holds (the level is never compared), or none: the
  // sound is custom. Per-key curves are not looked at.
  const Selection* current(const Params& params) const;
};

namespace selections {

// `text` with everything but Unicode letters and digits left out and the rest lower-cased:
// "CONCERT-GRAND" -> "concertgrand".
std::string plain(std::string_view text);

const Selector& piano();
const Selector& style();
const Selector& space();
// Piano, Style, Space.
const std::array<const Selector*, 3>& all();

}  // namespace selections
}  // namespace melvark
