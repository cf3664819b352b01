#pragma once
// Faces the system itself offers to the window's font families, put before the faces the program
// carries: Segoe UI ("words") and Segoe UI Semibold ("strong") from the Windows fonts folder when
// they can be read. Linux offers none (the carried faces stand alone).

#include <filesystem>
#include <vector>

namespace melvark::gui {

struct SystemFaces {
  std::vector<unsigned char> words;   // proportional text; empty when absent
  std::vector<unsigned char> strong;  // titles and emphasis; empty when absent
};

// Read once, on first use, and kept for the process's life (the font atlas points into them).
const SystemFaces& system_faces();

// The faces as read from a fonts folder: segoeui.ttf and seguisb.ttf, each whole, empty when it
// cannot be read (silently).
SystemFaces faces_in(const std::filesystem::path& fonts_folder);

}  // namespace melvark::gui
