// The choice of the player's audio output: the silent output, and the backend of each device
// mode (shared, exclusive). The interface every output implements, with the pull it drains the
// output ring through, is in output.h.
#pragma once

#include <memory>

#include "melvark/live/output.h"

namespace melvark::platform {
class AudioSystem;
}

namespace melvark {

// Starts the silent output: a thread of its own pulls 480 frames a tick, each tick scheduled
// from the start so the pace does not drift (a late tick is made up at once). While nothing
// sounds it sleeps until an event or a command is sent (`Pull::rest`). Labelled "silent output".
std::unique_ptr<Output> open_silent(std::shared_ptr<Pull> pull, double rate);

// The backend of a device mode: the silent output for Silent; for Shared and Exclusive the
// process's sound system (ALSA, or the fake that MELVARK_FAKE_AUDIO describes).
OutputBackend backend_for(OutputMode mode);
// The same on a given sound system (tests hand in a fake).
OutputBackend backend_for(OutputMode mode, platform::AudioSystem& system);

}  // namespace melvark
