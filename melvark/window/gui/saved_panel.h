#pragma once
// The panel that shows a saved file: its heading, an optional note, the file's path in a box that
// copies it to the clipboard, and the buttons to open the file, show it in its folder or close.
// The Render-to-audio box shows it for a rendered file and the Make-video box for a finished
// video; each keeps the copy state in its own box state, so the outcome of a copy ends with it.
//
// Drawn inside a box's body (the pop-up frame of dialog_frame.h), once a frame; it keeps nothing
// between frames but the copy state it is given.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "melvark/window/dialogs.h"

namespace melvark::gui {

// The path box's width in points; the box's text wraps inside it.
inline constexpr float kPathBoxWidth = 544;
// How long "Copied." stays under the path after a copy.
inline constexpr std::chrono::seconds kCopiedShown{2};

// A press in the panel; the values are the boxes' press codes.
enum class SavedPress : std::uint8_t { close = 3, open = 4, show_in_folder = 5 };

inline constexpr std::string_view kShowInFolder = "Show in folder";

// The path as the panel shows it and copies it: bytes that are not UTF-8 become U+FFFD.
std::string shown_path(const std::filesystem::path& path);

// Puts the shown path on the clipboard (desktop::copy) and records now and the outcome.
void copy_path(const std::filesystem::path& path, std::optional<live::PathCopy>& copy,
               std::chrono::steady_clock::time_point now);

// The line under the path box: "Copied." for two seconds after a good copy, the clipboard's
// message after a failed one, else how to copy.
std::string copy_line(const std::optional<live::PathCopy>& copy,
                      std::chrono::steady_clock::time_point now);

// Draws the panel: `heading` ("Audio saved", "Video saved"), `note` when given, the path box,
// the copy line, then the row of `first_label` ("Play", "Open"), "Show in folder" and "Close"
// with the legend "Esc: close". A click on the path box or Ctrl+C copies the path into `copy`.
// Returns the button pressed this frame.
std::optional<SavedPress> saved_ui(std::string_view heading, const std::filesystem::path& path,
                                   std::optional<std::string_view> note,
                                   std::optional<live::PathCopy>& copy,
                                   std::string_view first_label);

}  // namespace melvark::gui
