// The window application as the plug-in runs it: the same `App` as the window program, started
// from a fixed command line with its player in host mode at the host's rate, and the state text
// a host keeps for it in a project.
//
//   hosted_app(rate, home)   a new application with its start-up sound
//   piano_text(app)          the state text: a layered preset of the slots that are on, with the
//                            volume, dynamic range, velocity curve and sliders level beside it
//   check_state(text)        whether the preset reader takes a state text (what a load needs)
//   told_of(text)            a hash that tells one state text from another
//   host_line(...)           the line the application's details show for the host
//   home_folder()            where the application's own files live inside a host
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "melvark-core/result.h"
#include "melvark/window/app.h"

namespace melvark::vst {

// A new application in host mode at `rate` Hz with its files under `home`; fails when no sound
// can be started or its player has no host side.
Result<std::unique_ptr<App>> hosted_app(uint32_t rate, const std::filesystem::path& home);

// The state text: compact JSON with its keys in byte order (see the state writer's comment).
std::string piano_text(const App& app);

// The preset reader's refusal of a state text, under the name "piano kept by the host"; a text
// that reads as a single sound rather than a layered document is refused too.
Status check_state(std::string_view text);

// Whether `bytes` are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool utf8_valid(std::string_view bytes);

// SipHash-1-3 (keys 0) over the text's bytes and one byte 0xFF. It only detects change.
uint64_t told_of(std::string_view text);

// "{name}, {rate} Hz", with ", largest block {n}" once the host gave one; an empty name is "a
// host that did not give its name".
std::string host_line(std::string_view name, uint32_t rate, uint64_t largest_block);

// The first that applies: the folder named by "Resources/home.txt" in the bundle's contents
// folder (two folders above the module file), the MELVARK_HOME variable as it is, the user folder.
std::filesystem::path home_folder();

}  // namespace melvark::vst
