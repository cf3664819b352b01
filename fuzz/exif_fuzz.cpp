// libFuzzer target for our EXIF orientation reader: the TIFF block alone, and the walks over a
// JPEG's segments and a PNG's chunks that find it. Any bytes must give a value or none without
// a fault; a JPEG or PNG wrapper around a block must read as the block itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "melvark/video/backdrop.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "exif_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace melvark::backdrop;
  const std::span<const std::uint8_t> bytes(data, size);
  const std::optional<std::uint16_t> alone = tiff_orientation(bytes);
  (void)jpeg_orientation(bytes);
  (void)png_orientation(bytes);
  (void)orientation_flags(alone.value_or(0));

  // The same bytes as the EXIF segment of a JPEG, when they fit one.
  if (size + 8 <= 0xFFFF) {
    const std::size_t length = size + 8;
    std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    jpeg[4] = static_cast<std::uint8_t>(length >> 8);
    jpeg[5] = static_cast<std::uint8_t>(length & 0xFF);
    jpeg.insert(jpeg.end(), bytes.begin(), bytes.end());
    jpeg.insert(jpeg.end(), {0xFF, 0xD9});
    if (jpeg_orientation(jpeg) != alone)
      fault("a JPEG's EXIF segment read otherwise than its block");
  }
  // And as the eXIf chunk of a PNG (the checksum is not looked at).
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n',
                                   0,    0,   0,   0,   'e',  'X',  'I',  'f'};
  for (int i = 0; i < 4; ++i) png[8 + i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
  png.insert(png.end(), bytes.begin(), bytes.end());
  png.insert(png.end(), {0, 0, 0, 0});
  if (png_orientation(png) != alone) fault("a PNG's eXIf chunk read otherwise than its block");
  return 0;
}
