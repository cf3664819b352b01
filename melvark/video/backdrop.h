// Background pictures: whether a picture path may be used, reading a JPEG or PNG with its EXIF
// orientation, the box blur, the messages that name a refused picture, and `cover`, which turns
// the chosen picture into exactly the pixels that fill the note area of a video.
//
// Call flow: allowed (path, extension, file) -> read the file (at most 50 MB) -> probe (size,
// limits, orientation; `open` stops here) -> decode (libjpeg-turbo or libpng, premultiplied RGBA;
// a large JPEG is decoded at a reduced size that still covers what is needed) -> scale_window (our
// own separable cubic, computing only the pixels that will be shown) -> orient -> lay over the
// background -> blur and dim for the picture's look.
//
// Nothing here aborts on a picture's contents: every decode failure, including running out of
// memory, is one of the four messages below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "melvark-core/result.h"
#include "melvark/video/picture.h"

namespace melvark::backdrop {

// Where a path lies. Only a local path is ever opened.
enum class Place { Network, Local, Other };

// An absolute path is local unless its file system is a network one; a path beginning with two
// slashes or two backslashes names a share (except the "//?" and "//." forms); a relative path or
// one longer than 1000 characters (UTF-16 units) is other.
Place local_path(std::string_view path);
// The same rule with the network question answered by `on_network` (tests).
Place local_path(std::string_view path, bool (*on_network)(const std::string&));

// The text by which messages name a picture: its file name, or the whole path when it has none
// ("/", a path ending in ".."); bytes that are not UTF-8 become U+FFFD.
std::string name_of(std::string_view path);

std::string gone(std::string_view path);
std::string too_large(std::string_view path);
std::string unreadable(std::string_view path);
std::string on_network(std::string_view path);

// None when the picture may be used, else the message that refuses it: on the network, not a
// local path or not a .jpg/.jpeg/.png file (unreadable), missing (gone), a folder, a link or
// another kind of file that is not a plain one (each told as what it is), over 50 MB.
std::optional<std::string> allowed(const std::string& path);

// The bounds of one decode: the file, each side and the area.
struct Limits {
  std::uint64_t file_bytes = 50'000'000;
  std::size_t side_px = 20'000;
  std::uint64_t area_px = 100'000'000;
};

// Orientation flags: the turn clockwise (0..3 quarter turns) in the low bits, then the flips.
// The shown picture is the stored one flipped first, then turned.
enum : std::uint8_t { kRotate90 = 1, kRotate180 = 2, kRotate270 = 3, kFlipH = 8, kFlipV = 16 };
// EXIF orientation 2..8 as flags; every other value (1, absent, out of range) gives 0.
std::uint8_t orientation_flags(int exif_orientation);
inline bool turned(std::uint8_t flags) { return (flags & kRotate90) != 0; }

// The EXIF orientation tag (274) of IFD0 as an unsigned 16-bit value, from a TIFF block, or from
// the first EXIF APP1 segment of a JPEG, or the eXIf chunk of a PNG. None when absent, damaged or
// of another type.
std::optional<std::uint16_t> tiff_orientation(std::span<const std::uint8_t> tiff);
std::optional<std::uint16_t> jpeg_orientation(std::span<const std::uint8_t> jpeg);
std::optional<std::uint16_t> png_orientation(std::span<const std::uint8_t> png);

enum class Format { Jpeg, Png };
enum class Fault { Unreadable, TooLarge };

// The stored size and the orientation flags, read from the header alone (no pixel memory).
struct Header {
  std::size_t width = 0, height = 0;
  std::uint8_t flags = 0;
};
struct Probe {
  std::optional<Header> header;  // set when the picture may be decoded
  Fault fault = Fault::Unreadable;
};
Probe probe(std::span<const std::uint8_t> bytes, Format format, const Limits& limits = {});

// A picture checked as far as opening it, without decoding its pixels: allowed, readable, and a
// JPEG or PNG header within the limits. Its stored size and orientation, or the message.
Result<Header> open(const std::string& path);

// Premultiplied RGBA, four bytes a pixel, rows top to bottom, in the stored orientation.
struct Decoded {
  std::vector<std::uint8_t> rgba;
  std::size_t width = 0, height = 0;
};
// Decodes the whole picture. A JPEG may come out smaller, by libjpeg-turbo's DCT scaling, as long
// as it keeps at least `want_width` x `want_height` pixels. None when the data is damaged, the
// limits are exceeded or memory runs out.
std::optional<Decoded> decode(std::span<const std::uint8_t> bytes, Format format,
                              const Limits& limits = {}, std::size_t want_width = 0,
                              std::size_t want_height = 0);

// Scales premultiplied RGBA (w x h) to a virtual size sw x sh and answers only the window
// (x, y, cw, ch) of that scaled picture, so a picture blown up far past the target costs no more
// than the target. Cubic (Catmull-Rom), widened to average over every source pixel when shrinking.
std::vector<std::uint8_t> scale_window(const Decoded& source, std::size_t sw, std::size_t sh,
                                       std::size_t x, std::size_t y, std::size_t cw,
                                       std::size_t ch);

// Box blur of radius r along `lines` lines of `n` pixels each, in place, the three channels
// apart: each pixel becomes the mean (rounded) of the 2r + 1 pixels around it on its line, the
// edge pixels repeating. Steps are in bytes; running sums make it linear whatever r.
void blur(std::uint8_t* bytes, std::size_t n, std::size_t lines, std::size_t line_step,
          std::size_t pixel_step, std::size_t r);

// How the picture is shown behind the notes.
enum class Look : std::uint8_t { AsIs = 0, Dimmed = 1, Blurred = 2 };

// The picture scaled to cover target_width x target_height and cropped at `position` (0 keeps
// the left or top edge, 1 the right or bottom edge, clamped), shown upright, laid over
// `background` where it is transparent, then blurred and/or dimmed halfway to `background`.
Result<Picture> cover(const std::string& path, std::size_t target_width, std::size_t target_height,
                      double position, Look look, Rgb background);

// A small copy of the picture as shown, fitted inside 560 x 240 (enlarged when smaller), laid
// over (15, 17, 21) where transparent: the video dialog's preview and the source of a picture's
// note colour.
Result<Picture> small_picture(const std::string& path);

// A picture read and decoded once for every use one video makes of it (its note colour and its
// cover), so that a large picture is decoded once. A JPEG may be decoded smaller, as long as it
// still covers `width` x `height`.
struct Source {
  std::string path;
  Header header;
  Decoded image;
};
Result<Source> load(const std::string& path, std::size_t width, std::size_t height);
// `cover` and `small_picture` of a loaded picture: the same pixels as from its path when it was
// loaded for that cover's size.
Result<Picture> cover(const Source& source, std::size_t target_width, std::size_t target_height,
                      double position, Look look, Rgb background);
Result<Picture> small_picture(const Source& source);

}  // namespace melvark::backdrop
