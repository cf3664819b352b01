// libFuzzer target for the background-picture readers, built twice (jpeg_fuzz, png_fuzz) to keep
// a corpus of each kind; every input is tried as both. Any bytes must give a header, a picture or
// a refusal without a fault; what decodes must keep its promises (the size the header gave, or a
// reduced one for a JPEG; premultiplied pixels), and scaling it must give exactly the window asked.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "melvark/video/backdrop.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "picture_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace melvark::backdrop;
  const std::span<const std::uint8_t> bytes(data, size);
  // Smaller bounds than a real picture's, so each run stays fast; the same checks guard both.
  Limits limits;
  limits.side_px = 4096;
  limits.area_px = 4'000'000;
  for (const Format format : {Format::Jpeg, Format::Png}) {
    const Probe probed = probe(bytes, format, limits);
    if (probed.header) {
      const Header& h = *probed.header;
      if (h.width == 0 || h.height == 0 || h.width > limits.side_px || h.height > limits.side_px ||
          h.width * h.height > limits.area_px)
        fault("a header outside the limits was accepted");
      const std::uint8_t f = h.flags;
      if (f != 0 && f != 1 && f != 2 && f != 3 && f != 8 && f != 9 && f != 11 && f != 16)
        fault("orientation flags no EXIF value gives");
    }
    // The wanted size comes from the last byte, to reach the reduced JPEG decodes.
    const std::size_t shrink = size > 0 ? 1 + data[size - 1] % 8 : 1;
    const std::size_t want_w = probed.header ? probed.header->width / shrink : 0;
    const std::size_t want_h = probed.header ? probed.header->height / shrink : 0;
    const std::optional<Decoded> image = decode(bytes, format, limits, want_w, want_h);
    if (!image) continue;
    if (!probed.header) fault("a picture decoded whose header was refused");
    if (image->rgba.size() != image->width * image->height * 4) fault("pixels of the wrong size");
    if (image->width > probed.header->width || image->height > probed.header->height ||
        image->width < want_w || image->height < want_h)
      fault("decoded at a size the header and the wish do not allow");
    if (format == Format::Png &&
        (image->width != probed.header->width || image->height != probed.header->height))
      fault("a PNG decoded at another size");
    for (std::size_t i = 0; i < image->rgba.size(); i += 4) {
      const std::uint8_t a = image->rgba[i + 3];
      if (image->rgba[i] > a || image->rgba[i + 1] > a || image->rgba[i + 2] > a)
        fault("a channel above its alpha");
    }
    const std::vector<std::uint8_t> window = scale_window(*image, 37, 23, 3, 2, 30, 20);
    if (window.size() != 30u * 20 * 4) fault("a scaled window of the wrong size");
  }
  return 0;
}
