// A picture through JPEG (TurboJPEG, scaled as the video backdrops are) and PNG, to memory and back.
#include <png.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main() {
  const int w = 64, h = 48;
  std::vector<unsigned char> rgb(w * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &rgb[(y * w + x) * 3];
      // The ramps end at 63 * 4 = 252 and 47 * 5 = 235, so neither wraps in a byte.
      p[0] = x * 4, p[1] = y * 5, p[2] = 128;
    }

  tjhandle c = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long jpeg_size = 0;
  // With jpeg null, TurboJPEG allocates the buffer itself, which is why tjFree releases it.
  // Quality 95 without chroma subsampling keeps the colours close to the source.
  if (tjCompress2(c, rgb.data(), w, 0, h, TJPF_RGB, &jpeg, &jpeg_size, TJSAMP_444, 95, 0) != 0) return 1;
  tjDestroy(c);
  tjhandle d = tjInitDecompress();
  int jw, jh, sub, space;
  if (tjDecompressHeader3(d, jpeg, jpeg_size, &jw, &jh, &sub, &space) != 0 || jw != w || jh != h) return 1;
  int count = 0;
  const tjscalingfactor* f = tjGetScalingFactors(&count);
  tjscalingfactor half{1, 2};
  bool has_half = false;
  // Decompression accepts only scales from the library's list, so 1/2 must be found there first.
  for (int i = 0; i < count; ++i) has_half |= f[i].num == 1 && f[i].denom == 2;
  // TJSCALED rounds up; here the sizes divide evenly, to 32 x 24.
  const int sw = TJSCALED(w, half), sh = TJSCALED(h, half);
  std::vector<unsigned char> small(sw * sh * 3);
  if (!has_half || tjDecompress2(d, jpeg, jpeg_size, small.data(), sw, 0, sh, TJPF_RGB, 0) != 0) return 1;
  tjDestroy(d);
  tjFree(jpeg);
  const unsigned char* mid = &small[((sh / 2) * sw + sw / 2) * 3];
  // Pixel (16, 12) of the half picture stands for (32, 24) of the full one, so red should be near
  // 128 and green near 120. The margin of 12 allows for JPEG loss and scaling.
  if (std::abs(mid[0] - (w / 2) * 4) > 12 || std::abs(mid[1] - (h / 2) * 5) > 12) return 1;

  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = w, img.height = h, img.format = PNG_FORMAT_RGB;
  png_alloc_size_t png_size = 0;
  // With no buffer, this call only works out the size; the second one writes.
  if (!png_image_write_to_memory(&img, nullptr, &png_size, 0, rgb.data(), 0, nullptr)) return 1;
  std::vector<unsigned char> png(png_size);
  if (!png_image_write_to_memory(&img, png.data(), &png_size, 0, rgb.data(), 0, nullptr)) return 1;
  png_image back{};
  back.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&back, png.data(), png_size)) return 1;
  // Set between the two read calls: it chooses the output layout and so the size that
  // PNG_IMAGE_SIZE gives.
  back.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> decoded(PNG_IMAGE_SIZE(back));
  if (!png_image_finish_read(&back, nullptr, decoded.data(), 0, nullptr) || decoded != rgb) return 1;
  std::printf("TurboJPEG: %lu bytes, half size %dx%d; libpng %s: %zu bytes, lossless\n", jpeg_size, sw, sh,
              PNG_LIBPNG_VER_STRING, size_t(png_size));
}
