/*
 * Adapts `palette::picture_colour` to the `PictureReader` interface: the `Rgb` it yields is
 * repacked as three bytes in r, g, b order, and its error is handed on to the caller.
 */
#include "melvark/video/picture_reader.h"

#include "melvark/video/picture_colour.h"

namespace melvark::make {

namespace {

class VividColour final : public PictureReader {
 public:
  Result<std::array<uint8_t, 3>> vivid_colour(const std::string& path) override {
    Result<Rgb> colour = palette::picture_colour(path);
    if (!colour) return std::move(colour).take_error();
    return std::array<uint8_t, 3>{colour->r, colour->g, colour->b};
  }
};

}  // namespace

std::shared_ptr<PictureReader> picture_reader() { return std::make_shared<VividColour>(); }

}  // namespace melvark::make
