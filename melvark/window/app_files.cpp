// Playing a MIDI file from the window: opening it (read, parsed, its profile and its MIDI-out
// messages worked out once), playing it through its transport thread, moving in it, and closing
// it. A file is read again from disk on every Play, so an edited file is heard as it now is.
//
// Index
//   load_file, stop_file            open and close
//   jump_file, set_origin, to_origin   moving in the open file
//   play_stop, play_from_start, clear_start, jump   what the window's file commands do
#include <filesystem>

#include <fmt/format.h>

#include "melvark-core/formats/midi.h"
#include "melvark-core/platform/fileio.h"
#include "melvark/window/app.h"
#include "melvark/live/midi_out.h"

namespace melvark {
namespace {

// The last component of the path, as the messages name the file.
std::string file_name_of(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

}  // namespace

void App::load_file(std::string path, bool play) {
  stop_file();
  Result<Performance> song = [&]() -> Result<Performance> {
    Result<std::vector<uint8_t>> bytes = midi::read_file(path);
    if (!bytes) return std::move(bytes).take_error();
    return midi::parse(*bytes);
  }();
  const std::string name = file_name_of(path);
  if (!song) {
    status = fmt::format("{} can't be played: {}.", name, without_full_stops(song.error()));
    return;
  }
  FilePlay opened{std::move(path), std::nullopt, std::nullopt};
  opened.profile = activity_profile(*song);
  opened.out_song = Song::from(*song);
  const double length_s = song->events.empty() ? 0.0 : song->events.back().time_s;
  if (play) {
    opened.transport = Transport::start(*player, *song);
    status = fmt::format("Playing {}.", name);
  } else {
    opened.transport = Transport::idle(player->clock, length_s);
    status = fmt::format("Opened {}. Click Play (or press Space) to hear it.", name);
  }
  file = std::move(opened);
}

void App::stop_file() {
  if (file) {
    if (file->transport) file->transport->stop();
    player->panic();
    file.reset();  // its MIDI-out sender goes with it
  }
  if (osc) osc->route(nullptr);
  midi_out_on = false;
  midi_out_live->store(false);
  player->stats->mute.store(muted);
}

// ---- moving in the file -----------------------------------------------------------------------

void App::jump_file(double seconds) {
  if (!file || !file->transport) return;
  file->transport->seek(file->transport->position() + seconds);
}

void App::set_origin(std::optional<double> seconds) {
  if (!file || !file->transport) return;
  if (!seconds) {
    file->start_s.reset();
    return;
  }
  const double at = std::clamp(*seconds, 0.0, file->transport->length());
  file->start_s = at;
  file->transport->seek(at);
}

void App::to_origin() {
  if (!file || !file->transport || !file->start_s) return;
  file->transport->seek(*file->start_s);
}

// ---- the file commands ------------------------------------------------------------------------

bool App::play_stop() {
  if (!file || !file->transport) return false;
  if (file->transport->stopped()) {
    // Opened, stopped or played out: read it again and play from the start point.
    const std::optional<double> origin = file->start_s;
    const bool out = midi_out_on;
    load_file(file->path, true);
    set_origin(origin);
    if (out && file) set_midi_out(true);
    return true;
  }
  set_midi_out(false);
  file->transport->stop();
  player->panic();
  status = "Stopped. Play starts again from the start point, or from the beginning.";
  return true;
}

void App::play_from_start() {
  if (!file || !file->transport) return;
  if (file->transport->stopped()) {
    play_stop();
    return;
  }
  file->transport->seek(file->start_s.value_or(0.0));
}

void App::clear_start() {
  if (file) file->start_s.reset();
}

void App::jump(int32_t seconds) {
  if (!file || !file->transport) return;
  if (file->transport->stopped()) {
    status = "The file is stopped. Play it, then , and . move 5 seconds back or on.";
    return;
  }
  jump_file(seconds);
}

}  // namespace melvark
