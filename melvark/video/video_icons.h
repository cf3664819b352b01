// The product icons of a song video's end card. They are ours and drawn here in code (4 x 4
// samples a pixel), so nothing has to be decoded when a video starts: a rounded tile with a small
// keyboard under falling notes for Corvane, and a tile with a note on a staff for Tarquel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "melvark-core/result.h"

namespace melvark {

struct Icon {
  std::size_t size = 0;            // width and height in pixels
  std::vector<std::uint8_t> rgba;  // size * size pixels, straight (not premultiplied) alpha
};

// The icon of `key` ("tarquel" or "corvane") at one of the end card's sizes (150 or 130 pixels).
// Any other row is our own fault, but the plug-in hosts this code, so it is the message "the
// icon is built in", never an abort.
Result<Icon> product_icon(std::string_view key, std::size_t size);

}  // namespace melvark
