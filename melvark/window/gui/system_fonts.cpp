/*
 * Reads two font files from a given folder into memory; a file that cannot be read becomes an
 * empty vector, so the caller never sees an error.
 */
#include "melvark/window/gui/system_fonts.h"

#include "melvark-core/platform/fileio.h"
#include "melvark-core/platform/paths.h"

namespace melvark::gui {

SystemFaces faces_in(const std::filesystem::path& fonts_folder) {
  auto read = [&](const char* name) {
    Result<std::vector<uint8_t>> bytes = read_file_bytes(platform::text_of(fonts_folder / name));
    return bytes ? std::move(bytes).value() : std::vector<unsigned char>();
  };
  SystemFaces faces;
  faces.words = read("segoeui.ttf");
  faces.strong = read("seguisb.ttf");
  return faces;
}

}  // namespace melvark::gui
