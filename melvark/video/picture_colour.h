// A picture's note colour: its most striking colour, brought to a middle lightness and a strong
// saturation, for the falling notes and lit keys of a video with a background picture.
//
// vivid: sample at most about 120,000 pixels -> CIELAB (D65) -> 15-bit colour buckets -> up to 16
// centres seeded far apart, weighted by size -> ten rounds of k-means over the buckets -> the
// colourful groups (chroma >= 10) with their hue family's share -> the best by lightness, share and
// chroma -> its hue at L 45..65 and chroma >= 60, lowered until it fits sRGB.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "melvark-core/result.h"
#include "melvark/video/backdrop.h"
#include "melvark/video/picture.h"

namespace melvark::palette {

// CIE L*a*b* relative to the D65 white.
struct Lab {
  double L = 0, a = 0, b = 0;
};

// The Lab colour as 8-bit sRGB, or none when it lies outside the sRGB gamut (a linear channel
// beyond -0.001 .. 1.001).
std::optional<Rgb> rgb(const Lab& lab);

// The vivid colour of RGB24 pixels (whole pixels only). Always answers: without a colourful
// region covering at least 2 % of the picture, a quiet blue-grey (137, 146, 153).
Rgb vivid(std::span<const std::uint8_t> pixels);

// The vivid colour of a picture's small copy (backdrop::small_picture), or the picture's message.
Result<Rgb> picture_colour(const std::string& path);
Result<Rgb> picture_colour(const backdrop::Source& source);

}  // namespace melvark::palette
