// What start-up reads of the window program's command line: a plain record, apart from the App
// that starts from it and the parser that fills it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "melvark/sound.h"

namespace melvark {

// What start-up reads of the window program's command line.
struct LiveArgs {
  std::optional<std::string> file;
  std::optional<std::string> midi_in;
  double delay = 0.02;
  uint16_t osc_in = 9325;
  bool silent = false;
  bool exclusive = false;
  std::optional<std::string> midi_out;
  std::optional<std::filesystem::path> settings;
  SoundArgs sound;
  // `--preset` was typed: even the default piano ("Session Player") is then the user's choice,
  // not the start-up sound chosen for them.
  bool preset_given = false;
  std::optional<std::filesystem::path> home;
  std::optional<uint32_t> host_rate;  // set inside a plug-in host only
};

}  // namespace melvark
