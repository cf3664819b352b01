// File and colour dialogs that never hold up the window. Each request starts the desktop's
// dialog program (`zenity --file-selection` or `--color-selection`, given an argument vector,
// never a shell; on Windows the system's file-open dialog and colour chooser, each on a thread of
// its own) and returns at once; the answer arrives later in a `DialogReply` that the
// caller polls once a frame, and may drop at any time.
//
// Lifecycle: `open_box` / `colour` / `midi_file` → poll the reply per frame → one answer, which
// is none when the user cancelled or the dialog could not run (the two are not told apart).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "melvark/desktop.h"

namespace melvark::dialogs {

// The receiving end of one dialog's answer.
template <class T>
class DialogReply {
 public:
  struct State {
    std::mutex mutex;
    std::optional<std::optional<T>> answer;
  };
  explicit DialogReply(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Never waits: none while the dialog is open, then once its answer (none: no answer).
  std::optional<std::optional<T>> poll() {
    std::lock_guard lock(state_->mutex);
    std::optional<std::optional<T>> out = std::move(state_->answer);
    state_->answer.reset();
    return out;
  }

 private:
  std::shared_ptr<State> state_;
};

// A new reply and the state its dialog answers through (the dialog's side keeps the state).
template <class T>
std::pair<std::shared_ptr<typename DialogReply<T>::State>, DialogReply<T>> reply_channel() {
  auto state = std::make_shared<typename DialogReply<T>::State>();
  return {state, DialogReply<T>(state)};
}

// The dialog's one answer (none: cancelled or failed).
template <class T>
void send_answer(const std::shared_ptr<typename DialogReply<T>::State>& state, std::optional<T> value) {
  std::lock_guard lock(state->mutex);
  state->answer = std::move(value);
}

using Rgb = std::array<uint8_t, 3>;

// One file-dialog request.
struct Kind {
  std::optional<std::filesystem::path> folder;  // shown first
  // (name, patterns) offered in this order; patterns separated by ";" ("*.mid;*.midi")
  std::vector<std::pair<std::string, std::string>> filters;
  std::string title;
  // Folders to offer beside the dialog's own; the desktop's dialog has no place for them, so
  // they are kept for the request's sake only.
  std::vector<std::filesystem::path> places;
  // Which state Windows' file dialog remembers (size, last folder) for this kind of request, as
  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"; empty for the dialog's shared state. The desktop's
  // dialog on Linux keeps none.
  std::string client_guid;
};

// The client identifiers of the two file requests: the MIDI file's, and the picture chooser's.
inline constexpr const char* kMidiDialogGuid = "{6B1F3C2E-8D4A-4F6B-9E21-5A7C0D3B9F41}";
inline constexpr const char* kPictureDialogGuid = "{3F9A6C1D-52E7-4B08-A4D3-7C1E9B2F6A85}";

// The arguments of the file dialog for a request (the program name first).
std::vector<std::string> file_dialog_argv(const Kind& kind);
// The arguments of the colour dialog starting on `initial`.
std::vector<std::string> colour_dialog_argv(Rgb initial);
// The colour the dialog printed: "rgb(r,g,b)", "rgba(r,g,b,a)" or "#rrggbb"; none otherwise.
std::optional<Rgb> parse_colour(std::string_view printed);

DialogReply<std::filesystem::path> open_box(const Kind& kind);
// Why the file chooser cannot run on this machine, as the window says it; none when it can.
std::optional<std::string> chooser_missing_text();
DialogReply<Rgb> colour(Rgb initial);

// The newest numbered subfolder: the folder whose whole name is an unsigned 32-bit decimal
// (digits, optionally after one "+") with the largest number; of equal numbers the last listed.
std::optional<std::filesystem::path> newest_songs(const std::filesystem::path& folder);

// Where the MIDI file dialog starts and what it is titled: the remembered folder when it exists;
// else the newest song (and its newest version) of the composer's archive "Tarquel/midi_archive"
// in Documents, or the archive itself; else the folder of the current file; else the process's
// current folder. Titled "Open MIDI", or "Open MIDI: Tarquel songs[, {relative}]" inside the
// archive.
Kind midi_kind(const std::optional<std::filesystem::path>& remembered,
               const std::optional<std::filesystem::path>& current, const desktop::FolderEnv& env);
DialogReply<std::filesystem::path> midi_file(const std::optional<std::filesystem::path>& remembered,
                                             const std::optional<std::filesystem::path>& current);

}  // namespace melvark::dialogs
