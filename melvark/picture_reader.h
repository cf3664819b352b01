// What reads a picture's vivid colour (RGB) for those who cannot depend on the picture code: the
// OSC link answers "/mk/picture_color" through it, and the programs hand down the video layer's
// reader. The refusal or decoding message is what the asker gets back.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "melvark-core/result.h"

namespace melvark {

class PictureReader {
 public:
  virtual ~PictureReader() = default;
  virtual Result<std::array<uint8_t, 3>> vivid_colour(const std::string& path) = 0;
};

}  // namespace melvark
