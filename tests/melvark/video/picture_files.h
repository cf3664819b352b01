// Writes the JPEG and PNG fixtures of the picture tests: libjpeg-turbo and libpng as encoders,
// and an EXIF block built by hand, so each test makes exactly the file it needs.
#pragma once

#include <array>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include <png.h>
#include <turbojpeg.h>

namespace melvark::testing {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// Straight (not premultiplied) RGBA, rows top to bottom.
struct Image {
  std::size_t width = 0, height = 0;
  std::vector<Rgba> px;
  Image(std::size_t w, std::size_t h, Rgba fill = {}) : width(w), height(h), px(w * h, fill) {}
  Rgba& at(std::size_t x, std::size_t y) { return px[y * width + x]; }
  const Rgba& at(std::size_t x, std::size_t y) const { return px[y * width + x]; }
};

// A big-endian TIFF block whose IFD0 holds the orientation tag (274) as one SHORT.
inline std::vector<std::uint8_t> exif_tiff(int orientation) {
  // clang-format off
  return {'M', 'M', 0, 42, 0, 0, 0, 8,                       // header, IFD0 at 8
          0, 1,                                              // one entry
          0x01, 0x12, 0, 3, 0, 0, 0, 1,                      // tag 274, SHORT, count 1
          0, static_cast<std::uint8_t>(orientation), 0, 0,   // the value, left-justified
          0, 0, 0, 0};                                       // no next IFD
  // clang-format on
}

// A CMYK JPEG (YCCK inside, with Adobe's marker) of one colour given as inks 0..255, stored
// inverted as Adobe's programs store it.
inline std::vector<std::uint8_t> cmyk_jpeg_bytes(std::size_t width, std::size_t height,
                                                 std::array<std::uint8_t, 4> ink) {
  std::vector<std::uint8_t> cmyk;
  for (std::size_t i = 0; i < width * height; ++i) {
    for (std::uint8_t v : ink) cmyk.push_back(static_cast<std::uint8_t>(255 - v));
  }
  tjhandle h = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int status =
      tjCompress2(h, cmyk.data(), static_cast<int>(width), 0, static_cast<int>(height), TJPF_CMYK,
                  &out, &size, TJSAMP_444, 100, 0);
  std::vector<std::uint8_t> bytes;
  if (status == 0) bytes.assign(out, out + size);
  tjFree(out);
  tjDestroy(h);
  return bytes;
}

// Quality 100 with full-resolution chroma, so colours come back within a few steps.
inline std::vector<std::uint8_t> jpeg_bytes(const Image& image, int exif_orientation = 0) {
  std::vector<std::uint8_t> rgb;
  for (const Rgba& p : image.px) rgb.insert(rgb.end(), {p.r, p.g, p.b});
  tjhandle h = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int status =
      tjCompress2(h, rgb.data(), static_cast<int>(image.width), 0, static_cast<int>(image.height),
                  TJPF_RGB, &out, &size, TJSAMP_444, 100, 0);
  std::vector<std::uint8_t> bytes;
  if (status == 0) bytes.assign(out, out + size);
  tjFree(out);
  tjDestroy(h);
  if (exif_orientation != 0 && bytes.size() > 2) {
    const std::vector<std::uint8_t> tiff = exif_tiff(exif_orientation);
    const std::size_t length = 2 + 6 + tiff.size();
    std::vector<std::uint8_t> app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    app1[2] = static_cast<std::uint8_t>(length >> 8);
    app1[3] = static_cast<std::uint8_t>(length & 0xFF);
    app1.insert(app1.end(), tiff.begin(), tiff.end());
    bytes.insert(bytes.begin() + 2, app1.begin(), app1.end());  // right after SOI
  }
  return bytes;
}

enum class PngForm { Rgba8, Rgb8, Grey8, GreyAlpha8, PaletteAlpha, Rgb16 };

struct PngOptions {
  PngForm form = PngForm::Rgba8;
  int exif_orientation = 0;
  bool interlaced = false;
};

namespace detail {
inline void append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
inline void flush(png_structp) {}
}  // namespace detail

inline std::vector<std::uint8_t> png_bytes(const Image& image, PngOptions options = {}) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // Rows are built before libpng is called, so a longjmp skips no destructor.
  struct Layout {
    int colour = PNG_COLOR_TYPE_RGB_ALPHA, depth = 8;
    std::size_t channels = 4;
  };
  const Layout layout = [&] {
    switch (options.form) {
      case PngForm::Rgb8:
        return Layout{PNG_COLOR_TYPE_RGB, 8, 3};
      case PngForm::Grey8:
        return Layout{PNG_COLOR_TYPE_GRAY, 8, 1};
      case PngForm::GreyAlpha8:
        return Layout{PNG_COLOR_TYPE_GRAY_ALPHA, 8, 2};
      case PngForm::PaletteAlpha:
        return Layout{PNG_COLOR_TYPE_PALETTE, 8, 1};
      case PngForm::Rgb16:
        return Layout{PNG_COLOR_TYPE_RGB, 16, 6};
      default:
        return Layout{};
    }
  }();
  const std::size_t channels = layout.channels;
  std::vector<png_color> palette;
  std::vector<png_byte> alphas;
  std::map<std::uint32_t, std::uint8_t> index;
  std::vector<std::vector<png_byte>> rows(image.height,
                                          std::vector<png_byte>(image.width * channels));
  for (std::size_t y = 0; y < image.height; ++y) {
    for (std::size_t x = 0; x < image.width; ++x) {
      const Rgba p = image.at(x, y);
      png_byte* q = &rows[y][x * channels];
      // clang-format off
      switch (options.form) {
        case PngForm::Rgba8: q[0] = p.r; q[1] = p.g; q[2] = p.b; q[3] = p.a; break;
        case PngForm::Rgb8: q[0] = p.r; q[1] = p.g; q[2] = p.b; break;
        case PngForm::Grey8: q[0] = p.r; break;
        case PngForm::GreyAlpha8: q[0] = p.r; q[1] = p.a; break;
        case PngForm::PaletteAlpha: {
          const std::uint32_t key = std::uint32_t{p.r} << 24 | p.g << 16 | p.b << 8 | p.a;
          auto [it, added] = index.emplace(key, static_cast<std::uint8_t>(palette.size()));
          if (added) {
            palette.push_back({p.r, p.g, p.b});
            alphas.push_back(p.a);
          }
          q[0] = it->second;
          break;
        }
        case PngForm::Rgb16:
          // Low bytes differ from the high ones, so a reader that takes the wrong byte shows it.
          q[0] = p.r; q[1] = 0xA5; q[2] = p.g; q[3] = 0x5A; q[4] = p.b; q[5] = 0x3C;
          break;
      }
      // clang-format on
    }
  }
  std::vector<png_bytep> row_pointers;
  for (auto& row : rows) row_pointers.push_back(row.data());
  const std::vector<std::uint8_t> tiff = exif_tiff(options.exif_orientation);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, detail::append, detail::flush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
               static_cast<png_uint_32>(image.height), layout.depth, layout.colour,
               options.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!palette.empty()) {
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    png_set_tRNS(png, info, alphas.data(), static_cast<int>(alphas.size()), nullptr);
  }
  if (options.exif_orientation != 0)
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(tiff.size()),
                   const_cast<png_bytep>(tiff.data()));
  png_write_info(png, info);
  png_write_image(png, row_pointers.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The signature, the header chunk and an empty data chunk: enough to claim any size.
inline std::vector<std::uint8_t> png_header_only(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, detail::append, detail::flush);
  png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // An empty data chunk: the header reads, the pixels do not.
  static png_byte idat[5] = {'I', 'D', 'A', 'T', 0};
  png_write_chunk(png, idat, nullptr, 0);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A small JPEG whose frame header is patched to claim another size.
inline std::vector<std::uint8_t> jpeg_claiming(std::uint16_t width, std::uint16_t height) {
  std::vector<std::uint8_t> bytes = jpeg_bytes(Image(8, 8, {90, 90, 90, 255}));
  for (std::size_t i = 2; i + 9 < bytes.size(); ++i) {
    if (bytes[i] == 0xFF && (bytes[i + 1] == 0xC0 || bytes[i + 1] == 0xC2)) {
      bytes[i + 5] = static_cast<std::uint8_t>(height >> 8);
      bytes[i + 6] = static_cast<std::uint8_t>(height & 0xFF);
      bytes[i + 7] = static_cast<std::uint8_t>(width >> 8);
      bytes[i + 8] = static_cast<std::uint8_t>(width & 0xFF);
      break;
    }
  }
  return bytes;
}

}  // namespace melvark::testing
