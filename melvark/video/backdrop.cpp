#include "melvark/video/backdrop.h"

#include "melvark-core/platform/paths.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <system_error>

#include <png.h>
#include <turbojpeg.h>

#include <fmt/format.h>

#include "melvark-core/platform/fileio.h"
#include "melvark-core/platform/replace.h"
#include "melvark/platform/file_system.h"
#include "melvark-core/formats/utf8.h"

namespace melvark::backdrop {
namespace {


// Length in UTF-16 units of (lossy) UTF-8 text: characters past U+FFFF count twice.
std::size_t utf16_length(std::string_view utf8) {
  std::size_t n = 0;
  for (const char c : utf8) {
    const auto b = static_cast<unsigned char>(c);
    if ((b & 0xC0) != 0x80) n += 1;  // a character starts
    if (b >= 0xF0) n += 1;           // a four-byte character needs a surrogate pair
  }
  return n;
}

// The path's last component, as a file name: none for a root, "." or "..", or an empty path.
// Separators repeat freely and a trailing one or a "." component is ignored ("a/b/." -> "b").
std::optional<std::string_view> file_name(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t i = 0;
  bool first = true;
  while (i <= path.size()) {
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, end - i);
    if (part == "..") {
      last = std::nullopt;
    } else if (part == ".") {
      if (first) last = std::nullopt;  // a leading "." is the current folder
    } else if (!part.empty()) {
      last = part;
    }
    if (!part.empty()) first = false;
    i = end + 1;
  }
  return last;
}

// The text after the last "." of the file name; a leading dot starts no extension.
std::optional<std::string_view> extension(std::string_view path) {
  const std::optional<std::string_view> name = file_name(path);
  if (!name) return std::nullopt;
  const std::size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

std::optional<Format> format_of(std::string_view path) {
  const std::optional<std::string_view> ext = extension(path);
  if (!ext || !valid_utf8(*ext)) return std::nullopt;
  std::string lower(*ext);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "png") return Format::Png;
  if (lower == "jpg" || lower == "jpeg") return Format::Jpeg;
  return std::nullopt;
}

bool within(std::size_t w, std::size_t h, const Limits& limits) {
  return w <= limits.side_px && h <= limits.side_px &&
         static_cast<std::uint64_t>(w) * h <= limits.area_px;
}

std::uint16_t read16(const std::uint8_t* p, bool big) {
  return big ? static_cast<std::uint16_t>(p[0] << 8 | p[1])
             : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
}
std::uint32_t read32(const std::uint8_t* p, bool big) {
  return big ? (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
                p[3])
             : (std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 |
                p[0]);
}

// ---- JPEG -------------------------------------------------------------------------------------

struct TurboHandle {
  tjhandle h = tjInitDecompress();
  ~TurboHandle() {
    if (h) tjDestroy(h);
  }
};

// TurboJPEG reports a warning (damaged but decodable data, such as a cut-off file) as a failure
// with a separate code; such a picture shows as far as it goes, as in other viewers.
bool turbo_ok(tjhandle h, int status) { return status == 0 || tjGetErrorCode(h) == TJERR_WARNING; }

std::optional<Header> jpeg_header(tjhandle h, std::span<const std::uint8_t> bytes, Fault& fault,
                                  bool* cmyk = nullptr) {
  int w = 0, ht = 0, subsamp = 0, colourspace = 0;
  if (bytes.size() > std::numeric_limits<unsigned long>::max() ||
      tjDecompressHeader3(h, bytes.data(), static_cast<unsigned long>(bytes.size()), &w, &ht,
                          &subsamp, &colourspace) != 0 ||
      w <= 0 || ht <= 0) {
    fault = Fault::Unreadable;
    return std::nullopt;
  }
  if (cmyk) *cmyk = colourspace == TJCS_CMYK || colourspace == TJCS_YCCK;
  return Header{static_cast<std::size_t>(w), static_cast<std::size_t>(ht), 0};
}

// Whether the JPEG carries Adobe's APP14 marker before its scan. Adobe's programs, which make
// nearly every CMYK JPEG, store CMYK inverted (255 is no ink) and say so with this marker.
bool adobe_marker(std::span<const std::uint8_t> jpeg) {
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return false;
  std::size_t at = 2;
  while (at + 4 <= jpeg.size()) {
    if (jpeg[at] != 0xFF) return false;
    const std::uint8_t marker = jpeg[at + 1];
    if (marker == 0xFF) {  // fill byte
      at += 1;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return false;
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      at += 2;
      continue;
    }
    const std::size_t length = static_cast<std::size_t>(jpeg[at + 2]) << 8 | jpeg[at + 3];
    if (length < 2 || at + 2 + length > jpeg.size()) return false;
    static constexpr std::uint8_t kAdobe[5] = {'A', 'd', 'o', 'b', 'e'};
    if (marker == 0xEE && length >= 2 + 5 && std::equal(kAdobe, kAdobe + 5, &jpeg[at + 4]))
      return true;
    at += 2 + length;
  }
  return false;
}

// CMYK pixels to opaque RGBA in place, by the plain formula (no colour profile): each colour is
// white less its ink, darkened by the black ink.
void cmyk_to_rgba(std::vector<std::uint8_t>& pixels, bool inverted) {
  for (std::size_t i = 0; i + 4 <= pixels.size(); i += 4) {
    // As "how much is left" (255 - ink), 0..255.
    unsigned left[4];
    for (int c = 0; c < 4; ++c) left[c] = inverted ? pixels[i + c] : 255u - pixels[i + c];
    for (int c = 0; c < 3; ++c)
      pixels[i + c] = static_cast<std::uint8_t>((left[c] * left[3] + 127) / 255);
    pixels[i + 3] = 255;
  }
}

std::optional<Decoded> decode_jpeg(std::span<const std::uint8_t> bytes, const Limits& limits,
                                   std::size_t want_w, std::size_t want_h) {
  TurboHandle turbo;
  if (!turbo.h) return std::nullopt;
  Fault fault{};
  bool cmyk = false;
  const std::optional<Header> header = jpeg_header(turbo.h, bytes, fault, &cmyk);
  if (!header || !within(header->width, header->height, limits)) return std::nullopt;
  const int w = static_cast<int>(header->width), h = static_cast<int>(header->height);
  // The smallest DCT scaling (at most 1/1) that still gives the wanted size.
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  tjscalingfactor best{1, 1};
  for (int i = 0; factors && i < count; ++i) {
    const tjscalingfactor f = factors[i];
    if (f.num > f.denom) continue;
    const int sw = TJSCALED(w, f), sh = TJSCALED(h, f);
    if (static_cast<std::size_t>(sw) < want_w || static_cast<std::size_t>(sh) < want_h) continue;
    if (static_cast<std::int64_t>(sw) * sh <
        static_cast<std::int64_t>(TJSCALED(w, best)) * TJSCALED(h, best))
      best = f;
  }
  const int sw = TJSCALED(w, best), sh = TJSCALED(h, best);
  Decoded out;
  out.width = static_cast<std::size_t>(sw);
  out.height = static_cast<std::size_t>(sh);
  out.rgba.resize(out.width * out.height * 4);
  // Decoding to RGBA fills alpha with 255: opaque, so already premultiplied. libjpeg-turbo
  // gives a CMYK picture only as CMYK, four bytes a pixel too, turned into RGBA here.
  if (!turbo_ok(turbo.h,
                tjDecompress2(turbo.h, bytes.data(), static_cast<unsigned long>(bytes.size()),
                              out.rgba.data(), sw, sw * 4, sh, cmyk ? TJPF_CMYK : TJPF_RGBA,
                              TJFLAG_LIMITSCANS)))
    return std::nullopt;
  if (cmyk) cmyk_to_rgba(out.rgba, adobe_marker(bytes));
  return out;
}

// ---- PNG --------------------------------------------------------------------------------------

// libpng reports errors by longjmp, so everything the decode changes lives here, outside the frame
// that calls setjmp, and only plain data sits between libpng and that frame.
struct PngRead {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
  Limits limits;
  bool header_only = false;
  bool too_large = false;
  png_structp png = nullptr;
  png_infop info = nullptr;
  Decoded out;
  std::vector<png_bytep> rows;
};

void png_read_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* r = static_cast<PngRead*>(png_get_io_ptr(png));
  if (length > r->bytes.size() - r->at) png_error(png, "cut off");
  std::memcpy(data, r->bytes.data() + r->at, length);
  r->at += length;
}

void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}

// False on any libpng error. Reads the header and, unless only the header is asked for, the pixels.
bool png_run(PngRead* r) {
  if (setjmp(png_jmpbuf(r->png))) return false;
  png_set_read_fn(r->png, r, png_read_bytes);
  // Our own limits are checked below; libpng's keep its chunk handling bounded meanwhile
  // (inflated text at most 8 MB, as libpng's own default).
  png_set_user_limits(r->png, 1'000'000, 1'000'000);
  png_set_chunk_malloc_max(r->png, 8'000'000);
  png_read_info(r->png, r->info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, colour = 0;
  png_get_IHDR(r->png, r->info, &w, &h, &depth, &colour, nullptr, nullptr, nullptr);
  r->out.width = w;
  r->out.height = h;
  if (w == 0 || h == 0) return false;
  if (!within(w, h, r->limits)) {
    r->too_large = true;
    return false;
  }
  if (r->header_only) return true;
  png_set_expand(r->png);  // palette and low-bit grey to 8 bits, tRNS to alpha
  if (depth == 16) png_set_strip_16(r->png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA)
    png_set_gray_to_rgb(r->png);
  if (!(colour & PNG_COLOR_MASK_ALPHA) && !png_get_valid(r->png, r->info, PNG_INFO_tRNS))
    png_set_filler(r->png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(r->png);
  png_read_update_info(r->png, r->info);
  if (png_get_rowbytes(r->png, r->info) != static_cast<std::size_t>(w) * 4) return false;
  r->out.rgba.resize(static_cast<std::size_t>(w) * h * 4);
  r->rows.resize(h);
  for (std::size_t y = 0; y < h; ++y) r->rows[y] = r->out.rgba.data() + y * w * 4;
  png_read_image(r->png, r->rows.data());
  return true;
}

struct PngResult {
  bool ok = false;
  bool too_large = false;
};

// True when every chunk up to IEND lies inside the data. libpng holds some chunks whole (eXIf)
// before it knows the data ends, so a damaged length field would make it ask for up to 2 GB; such
// a file could never be read to its end anyway.
bool png_chunks_fit(std::span<const std::uint8_t> bytes) {
  std::size_t at = 8;
  while (at + 8 <= bytes.size()) {
    const std::uint64_t length = read32(&bytes[at], true);
    if (length + 12 > bytes.size() - at) return false;
    if (std::memcmp(&bytes[at + 4], "IEND", 4) == 0) return true;
    at += 12 + length;
  }
  return true;
}

PngResult run_png(PngRead& r) {
  if (r.bytes.size() < 8 || png_sig_cmp(r.bytes.data(), 0, 8) != 0 || !png_chunks_fit(r.bytes))
    return {};
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (!r.png) return {};
  // Released on every way out, running out of memory for the pixels included.
  struct Release {
    PngRead& r;
    ~Release() { png_destroy_read_struct(&r.png, r.info ? &r.info : nullptr, nullptr); }
  } release{r};
  r.info = png_create_info_struct(r.png);
  const bool ok = r.info && png_run(&r);
  return {ok, r.too_large};
}

void premultiply(std::vector<std::uint8_t>& rgba) {
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    const unsigned a = rgba[i + 3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c)
      rgba[i + c] = static_cast<std::uint8_t>((rgba[i + c] * a + 127) / 255);
  }
}

// ---- scaling ----------------------------------------------------------------------------------

double catmull_rom(double t) {
  t = std::fabs(t);
  if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
  if (t < 2) return ((-0.5 * t + 2.5) * t - 4) * t + 2;
  return 0;
}

// For each output index of one axis: the first source index and its weights (contiguous, edge
// indices clamped, weights summing to 1).
struct Axis {
  std::vector<std::size_t> first;
  std::vector<std::size_t> count;
  std::size_t taps = 0;
  std::vector<float> weights;  // taps per output index

  Axis(std::size_t source, std::size_t scaled, std::size_t from, std::size_t n) {
    const double ratio = static_cast<double>(source) / static_cast<double>(scaled);
    const double widen = std::max(1.0, ratio);  // shrinking averages every source pixel
    const double support = 2 * widen;
    taps = static_cast<std::size_t>(std::ceil(2 * support)) + 2;
    first.resize(n);
    count.resize(n);
    weights.assign(n * taps, 0.0f);
    std::vector<double> w(taps);
    for (std::size_t i = 0; i < n; ++i) {
      const double centre = (static_cast<double>(from + i) + 0.5) * ratio - 0.5;
      const auto lo = static_cast<std::int64_t>(std::floor(centre - support)) + 1;
      const auto hi = static_cast<std::int64_t>(std::floor(centre + support));
      const std::int64_t last = static_cast<std::int64_t>(source) - 1;
      const std::int64_t a = std::clamp<std::int64_t>(lo, 0, last);
      const std::int64_t b = std::clamp<std::int64_t>(hi, 0, last);
      std::fill(w.begin(), w.end(), 0.0);
      double sum = 0;
      for (std::int64_t k = lo; k <= hi; ++k) {
        const double v = catmull_rom((static_cast<double>(k) - centre) / widen);
        const std::int64_t at = std::clamp<std::int64_t>(k, a, b) - a;
        if (at >= 0 && static_cast<std::size_t>(at) < taps) w[static_cast<std::size_t>(at)] += v;
        sum += v;
      }
      first[i] = static_cast<std::size_t>(a);
      count[i] = static_cast<std::size_t>(
          std::min<std::int64_t>(b - a + 1, static_cast<std::int64_t>(taps)));
      for (std::size_t k = 0; k < count[i]; ++k)
        weights[i * taps + k] = static_cast<float>(sum != 0 ? w[k] / sum : (k == 0 ? 1.0 : 0.0));
    }
  }
};

// Where the pixel shown at (x, y) sits in a stored picture of cw x ch with these flags.
void to_stored(std::uint8_t flags, std::size_t x, std::size_t y, std::size_t cw, std::size_t ch,
               std::size_t& sx, std::size_t& sy) {
  // clang-format off
  switch (flags) {
    case kFlipH: sx = cw - 1 - x; sy = y; break;
    case kRotate180: sx = cw - 1 - x; sy = ch - 1 - y; break;
    case kFlipV: sx = x; sy = ch - 1 - y; break;
    case kRotate270 | kFlipH: sx = y; sy = x; break;
    case kRotate90: sx = y; sy = ch - 1 - x; break;
    case kRotate90 | kFlipH: sx = cw - 1 - y; sy = ch - 1 - x; break;
    case kRotate270: sx = cw - 1 - y; sy = x; break;
    default: sx = x; sy = y; break;
  }
  // clang-format on
}

// The stored picture (cw x ch, premultiplied RGBA) shown upright and laid over the background.
Picture show(const std::vector<std::uint8_t>& rgba, std::size_t cw, std::size_t ch,
             std::uint8_t flags, Rgb background) {
  const bool turn = turned(flags);
  Picture out = Picture::make(turn ? ch : cw, turn ? cw : ch, background);
  const unsigned bg[3] = {background.r, background.g, background.b};
  for (std::size_t y = 0; y < out.height; ++y) {
    for (std::size_t x = 0; x < out.width; ++x) {
      std::size_t sx = 0, sy = 0;
      to_stored(flags, x, y, cw, ch, sx, sy);
      const std::uint8_t* p = &rgba[(sy * cw + sx) * 4];
      std::uint8_t* q = &out.pixels[(y * out.width + x) * 3];
      const unsigned a = p[3];
      for (int c = 0; c < 3; ++c)
        q[c] = static_cast<std::uint8_t>(std::min(255u, p[c] + ((255 - a) * bg[c] + 127) / 255));
    }
  }
  return out;
}

std::size_t round_size(double v) {
  return static_cast<std::size_t>(std::llround(std::max(0.0, v)));
}

// Reads, checks and decodes the picture at `path`: its bytes, header, and the message for a
// failure. `want` gives the scaled size (stored orientation) from the header.
struct Opened {
  Decoded image;
  Header header;
};

struct Read {
  std::vector<std::uint8_t> bytes;
  Format format = Format::Jpeg;
  Header header;
};

Result<Read> read_and_probe(const std::string& path) {
  if (std::optional<std::string> refused = allowed(path)) return fail(std::move(*refused));
  const Format format = *format_of(path);
  const Limits limits;
  // A picture that went away or changed since the check reads as unreadable.
  Result<std::vector<std::uint8_t>> bytes = read_regular_file_bytes(path, limits.file_bytes);
  if (!bytes) return fail(unreadable(path));
  const Probe probed = probe(*bytes, format, limits);
  if (!probed.header)
    return fail(probed.fault == Fault::TooLarge ? too_large(path) : unreadable(path));
  return Read{std::move(bytes).value(), format, *probed.header};
}

template <typename Want>
Result<Opened> open_decoded(const std::string& path, Want want) {
  Result<Read> read = read_and_probe(path);
  if (!read) return std::move(read).take_error();
  const auto [want_w, want_h] = want(read->header);
  std::optional<Decoded> image = decode(read->bytes, read->format, Limits{}, want_w, want_h);
  if (!image) return fail(unreadable(path));
  return Opened{std::move(*image), read->header};
}

}  // namespace

// ---- paths and messages -----------------------------------------------------------------------

Place local_path(std::string_view path, bool (*network)(const std::string&)) {
  const std::string text = lossy_per_byte(path);
  if (text.size() >= 2 &&
      ((text[0] == '/' && text[1] == '/') || (text[0] == '\\' && text[1] == '\\'))) {
    if (text.size() > 2 && (text[2] == '?' || text[2] == '.')) return Place::Other;
    return Place::Network;
  }
  if (utf16_length(text) > 1000) return Place::Other;
  // A whole path: "/..." on Linux, "C:\..." on Windows.
  if (!text.empty() && platform::path_of(text).is_absolute())
    return network(std::string(path)) ? Place::Network : Place::Local;
  return Place::Other;
}

Place local_path(std::string_view path) {
  return local_path(path, platform::on_network_file_system);
}

std::string name_of(std::string_view path) {
  const std::optional<std::string_view> name = file_name(path);
  return lossy_per_byte(name ? *name : path);
}

std::string gone(std::string_view path) {
  return fmt::format("The background picture {} isn't there any more.", name_of(path));
}
std::string too_large(std::string_view path) {
  return fmt::format(
      "The background picture {} is too large. Choose one under 100 megapixels and 50 MB.",
      name_of(path));
}
std::string unreadable(std::string_view path) {
  return fmt::format("The background picture {} couldn't be read. Choose a JPEG or PNG photo.",
                     name_of(path));
}
std::string on_network(std::string_view path) {
  return fmt::format("The background picture {} is on the network. Copy it to this PC first.",
                     name_of(path));
}

std::optional<std::string> allowed(const std::string& path) {
  switch (local_path(path)) {
    case Place::Network:
      return on_network(path);
    case Place::Other:
      return unreadable(path);
    case Place::Local:
      break;
  }
  if (!format_of(path)) return unreadable(path);
  // A link is followed, as the system follows it (people keep photos behind links into synced
  // folders), except another user's link in a folder open to all, which may lead anywhere.
  const platform::Followed followed = platform::follow_links(path);
  if (followed.refused_link) {
    return fmt::format("The background picture {} is a link. Choose the picture it leads to.",
                       name_of(path));
  }
  // Only a plain file is taken: a folder, a device or a FIFO is not a picture file, and each is
  // told as what it is.
  std::error_code error;
  const std::filesystem::file_status status =
      std::filesystem::status(platform::path_of(followed.target), error);
  if (error && status.type() != std::filesystem::file_type::not_found) return gone(path);
  switch (status.type()) {
    case std::filesystem::file_type::regular:
      break;
    case std::filesystem::file_type::not_found:
      return gone(path);
    case std::filesystem::file_type::directory:
      return fmt::format("The background picture {} is a folder. Choose a JPEG or PNG photo.",
                         name_of(path));
    default:
      return fmt::format("The background picture {} isn't a file. Choose a JPEG or PNG photo.",
                         name_of(path));
  }
  const std::uintmax_t size = std::filesystem::file_size(platform::path_of(followed.target), error);
  if (error) return gone(path);
  if (size > Limits{}.file_bytes) return too_large(path);
  return std::nullopt;
}

// ---- orientation ------------------------------------------------------------------------------

std::uint8_t orientation_flags(int exif_orientation) {
  switch (exif_orientation) {
    case 2:
      return kFlipH;
    case 3:
      return kRotate180;
    case 4:
      return kFlipV;
    case 5:
      return kRotate270 | kFlipH;
    case 6:
      return kRotate90;
    case 7:
      return kRotate90 | kFlipH;
    case 8:
      return kRotate270;
    default:
      return 0;
  }
}

std::optional<std::uint16_t> tiff_orientation(std::span<const std::uint8_t> tiff) {
  if (tiff.size() < 8) return std::nullopt;
  bool big = false;
  if (tiff[0] == 'I' && tiff[1] == 'I')
    big = false;
  else if (tiff[0] == 'M' && tiff[1] == 'M')
    big = true;
  else
    return std::nullopt;
  if (read16(&tiff[2], big) != 42) return std::nullopt;
  const std::uint64_t ifd = read32(&tiff[4], big);
  if (ifd + 2 > tiff.size()) return std::nullopt;
  const std::uint16_t entries = read16(&tiff[ifd], big);
  for (std::uint64_t i = 0; i < entries; ++i) {
    const std::uint64_t at = ifd + 2 + i * 12;
    if (at + 12 > tiff.size()) return std::nullopt;
    if (read16(&tiff[at], big) != 274) continue;
    // SHORT (3), at least one value, held in the entry itself.
    if (read16(&tiff[at + 2], big) != 3 || read32(&tiff[at + 4], big) < 1) return std::nullopt;
    return read16(&tiff[at + 8], big);
  }
  return std::nullopt;
}

std::optional<std::uint16_t> jpeg_orientation(std::span<const std::uint8_t> jpeg) {
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return std::nullopt;
  std::size_t at = 2;
  while (at + 4 <= jpeg.size()) {
    if (jpeg[at] != 0xFF) return std::nullopt;
    const std::uint8_t marker = jpeg[at + 1];
    if (marker == 0xFF) {  // fill byte
      at += 1;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // metadata comes before the scan
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      at += 2;
      continue;
    }
    const std::size_t length = static_cast<std::size_t>(jpeg[at + 2]) << 8 | jpeg[at + 3];
    if (length < 2 || at + 2 + length > jpeg.size()) return std::nullopt;
    const std::span<const std::uint8_t> data = jpeg.subspan(at + 4, length - 2);
    static constexpr std::uint8_t kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (marker == 0xE1 && data.size() >= 6 && std::equal(kExif, kExif + 6, data.begin()))
      return tiff_orientation(data.subspan(6));
    at += 2 + length;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> png_orientation(std::span<const std::uint8_t> png) {
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (png.size() < 8 || !std::equal(kSignature, kSignature + 8, png.begin())) return std::nullopt;
  std::size_t at = 8;
  while (at + 12 <= png.size()) {
    const std::uint64_t length = read32(&png[at], true);
    if (length > png.size() - at - 12) return std::nullopt;
    const std::string_view type(reinterpret_cast<const char*>(&png[at + 4]), 4);
    if (type == "eXIf") return tiff_orientation(png.subspan(at + 8, length));
    if (type == "IEND") return std::nullopt;
    at += 12 + length;
  }
  return std::nullopt;
}

// ---- decoding ---------------------------------------------------------------------------------

Result<Header> open(const std::string& path) {
  try {
    Result<Read> read = read_and_probe(path);
    if (!read) return std::move(read).take_error();
    return read->header;
  } catch (const std::bad_alloc&) {
    return fail(unreadable(path));
  }
}

Probe probe(std::span<const std::uint8_t> bytes, Format format, const Limits& limits) {
  Probe out;
  if (bytes.size() > limits.file_bytes) {
    out.fault = Fault::TooLarge;
    return out;
  }
  Header header;
  if (format == Format::Jpeg) {
    TurboHandle turbo;
    if (!turbo.h) return out;
    const std::optional<Header> h = jpeg_header(turbo.h, bytes, out.fault);
    if (!h) return out;
    header = *h;
    header.flags = orientation_flags(jpeg_orientation(bytes).value_or(0));
  } else {
    // The size straight from the header chunk, so a claimed size is judged before libpng reads on.
    if (bytes.size() >= 24 && read32(&bytes[8], true) == 13 &&
        std::memcmp(&bytes[12], "IHDR", 4) == 0) {
      const std::uint32_t w = read32(&bytes[16], true), h = read32(&bytes[20], true);
      if (w == 0 || h == 0) return out;
      if (!within(w, h, limits)) {
        out.fault = Fault::TooLarge;
        return out;
      }
    }
    PngRead r;
    r.bytes = bytes;
    r.limits = limits;
    r.header_only = true;
    const PngResult result = run_png(r);
    if (!result.ok) {
      out.fault = result.too_large ? Fault::TooLarge : Fault::Unreadable;
      return out;
    }
    header =
        Header{r.out.width, r.out.height, orientation_flags(png_orientation(bytes).value_or(0))};
  }
  if (!within(header.width, header.height, limits)) {
    out.fault = Fault::TooLarge;
    return out;
  }
  out.header = header;
  return out;
}

std::optional<Decoded> decode(std::span<const std::uint8_t> bytes, Format format,
                              const Limits& limits, std::size_t want_width,
                              std::size_t want_height) {
  if (bytes.size() > limits.file_bytes) return std::nullopt;
  try {
    if (format == Format::Jpeg) return decode_jpeg(bytes, limits, want_width, want_height);
    PngRead r;
    r.bytes = bytes;
    r.limits = limits;
    if (!run_png(r).ok) return std::nullopt;
    premultiply(r.out.rgba);
    return std::move(r.out);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
}

std::vector<std::uint8_t> scale_window(const Decoded& source, std::size_t sw, std::size_t sh,
                                       std::size_t x, std::size_t y, std::size_t cw,
                                       std::size_t ch) {
  std::vector<std::uint8_t> out(cw * ch * 4, 0);
  if (cw == 0 || ch == 0 || source.width == 0 || source.height == 0 || sw == 0 || sh == 0)
    return out;
  const Axis across(source.width, sw, x, cw);
  const Axis down(source.height, sh, y, ch);
  // Source rows filtered across, kept in a ring of as many rows as one output row reads: output
  // rows start at non-decreasing source rows, so a row pushed out is never needed again.
  const std::size_t line = cw * 4;
  std::vector<float> ring(down.taps * line);
  std::vector<std::size_t> held(down.taps, std::numeric_limits<std::size_t>::max());
  const auto filtered = [&](std::size_t r) {
    float* slot = &ring[(r % down.taps) * line];
    if (held[r % down.taps] == r) return static_cast<const float*>(slot);
    held[r % down.taps] = r;
    const std::uint8_t* in = &source.rgba[r * source.width * 4];
    for (std::size_t i = 0; i < cw; ++i) {
      float acc[4] = {0, 0, 0, 0};
      const float* w = &across.weights[i * across.taps];
      const std::uint8_t* p = in + across.first[i] * 4;
      for (std::size_t k = 0; k < across.count[i]; ++k, p += 4)
        for (int c = 0; c < 4; ++c) acc[c] += w[k] * p[c];
      for (int c = 0; c < 4; ++c) slot[i * 4 + c] = acc[c];
    }
    return static_cast<const float*>(slot);
  };
  std::vector<float> sum(line);
  for (std::size_t o = 0; o < ch; ++o) {
    std::fill(sum.begin(), sum.end(), 0.0f);
    for (std::size_t k = 0; k < down.count[o]; ++k) {
      const float* row = filtered(down.first[o] + k);
      const float w = down.weights[o * down.taps + k];
      for (std::size_t i = 0; i < line; ++i) sum[i] += w * row[i];
    }
    // Cubic overshoot is cut back into range, a channel never above its alpha.
    std::uint8_t* q = &out[o * line];
    for (std::size_t i = 0; i < line; i += 4) {
      const float a = std::clamp(std::nearbyint(sum[i + 3]), 0.0f, 255.0f);
      for (int c = 0; c < 3; ++c)
        q[i + c] = static_cast<std::uint8_t>(std::clamp(std::nearbyint(sum[i + c]), 0.0f, a));
      q[i + 3] = static_cast<std::uint8_t>(a);
    }
  }
  return out;
}

void blur(std::uint8_t* bytes, std::size_t n, std::size_t lines, std::size_t line_step,
          std::size_t pixel_step, std::size_t r) {
  if (n == 0) return;
  std::vector<std::uint8_t> copy(n * 3);
  const std::uint64_t span = 2 * static_cast<std::uint64_t>(r) + 1;
  for (std::size_t l = 0; l < lines; ++l) {
    std::uint8_t* line = bytes + l * line_step;
    for (std::size_t j = 0; j < n; ++j) std::memcpy(&copy[j * 3], line + j * pixel_step, 3);
    for (int c = 0; c < 3; ++c) {
      // The window around pixel 0: r + 1 copies of the first pixel, then pixels 1..r (clamped).
      std::uint64_t sum = static_cast<std::uint64_t>(r + 1) * copy[c];
      for (std::size_t k = 1; k <= r; ++k) sum += copy[std::min(k, n - 1) * 3 + c];
      for (std::size_t j = 0; j < n; ++j) {
        line[j * pixel_step + c] = static_cast<std::uint8_t>((sum + r) / span);
        const std::size_t in =
            static_cast<std::size_t>(std::min<std::uint64_t>(std::uint64_t{j} + r + 1, n - 1));
        const std::size_t out = j >= r ? j - r : 0;
        sum += copy[in * 3 + c];
        sum -= copy[out * 3 + c];
      }
    }
  }
}

namespace {

// The stored picture's size once scaled to cover a tw x th target as shown (stored orientation).
std::pair<std::size_t, std::size_t> covering(const Header& h, std::size_t tw, std::size_t th) {
  const bool turn = turned(h.flags);
  const double shown_w = static_cast<double>(turn ? h.height : h.width);
  const double shown_h = static_cast<double>(turn ? h.width : h.height);
  const double s = std::max(static_cast<double>(th) / shown_h, static_cast<double>(tw) / shown_w);
  return {std::max(round_size(static_cast<double>(h.width) * s), turn ? th : tw),
          std::max(round_size(static_cast<double>(h.height) * s), turn ? tw : th)};
}

// The small copy's size (stored orientation): the picture as shown fitted inside 560 x 240.
std::pair<std::size_t, std::size_t> small_size(const Header& h) {
  const bool turn = turned(h.flags);
  const double shown_w = static_cast<double>(turn ? h.height : h.width);
  const double shown_h = static_cast<double>(turn ? h.width : h.height);
  const double s = std::min(560.0 / shown_w, 240.0 / shown_h);
  return {std::max<std::size_t>(round_size(static_cast<double>(h.width) * s), 1),
          std::max<std::size_t>(round_size(static_cast<double>(h.height) * s), 1)};
}

Picture cover_of(const Source& source, std::size_t tw, std::size_t th, double position, Look look,
                 Rgb background) {
  position = std::isnan(position) ? 0.0 : std::clamp(position, 0.0, 1.0);
  const std::uint8_t flags = source.header.flags;
  const bool turn = turned(flags);
  const auto [sw, sh] = covering(source.header, tw, th);
  const std::size_t shown_w = turn ? sh : sw, shown_h = turn ? sw : sh;
  const std::size_t ox =
      std::min(round_size(static_cast<double>(shown_w - tw) * position), shown_w - tw);
  const std::size_t oy =
      std::min(round_size(static_cast<double>(shown_h - th) * position), shown_h - th);
  // The shown rectangle (ox, oy, tw, th) in the stored picture's own coordinates.
  std::size_t x = ox, y = oy, cw = tw, ch = th;
  // clang-format off
  switch (flags) {
    case kRotate90: x = oy; y = sh - tw - ox; cw = th; ch = tw; break;
    case kRotate180: x = sw - tw - ox; y = sh - th - oy; break;
    case kRotate270: x = sw - th - oy; y = ox; cw = th; ch = tw; break;
    case kFlipH: x = sw - tw - ox; break;
    case kRotate90 | kFlipH: x = sw - th - oy; y = sh - tw - ox; cw = th; ch = tw; break;
    case kRotate270 | kFlipH: x = oy; y = ox; cw = th; ch = tw; break;
    case kFlipV: y = sh - th - oy; break;
    default: break;
  }
  // clang-format on
  const std::vector<std::uint8_t> window = scale_window(source.image, sw, sh, x, y, cw, ch);
  Picture out = show(window, cw, ch, flags, background);
  if (look == Look::Blurred) {
    const std::size_t r = std::max<std::size_t>(std::max(tw, th) / 64, 2);
    for (int pass = 0; pass < 3; ++pass) {
      blur(out.pixels.data(), tw, th, tw * 3, 3, r);
      blur(out.pixels.data(), th, tw, 3, tw * 3, r);
    }
  }
  if (look == Look::Dimmed || look == Look::Blurred) {
    const std::uint8_t bg[3] = {background.r, background.g, background.b};
    for (std::size_t i = 0; i < out.pixels.size(); ++i) {
      const double v = out.pixels[i];
      out.pixels[i] =
          static_cast<std::uint8_t>(std::clamp(std::round(v + (bg[i % 3] - v) * 0.5), 0.0, 255.0));
    }
  }
  return out;
}

Picture small_of(const Source& source) {
  const auto [w, h] = small_size(source.header);
  const std::vector<std::uint8_t> scaled = scale_window(source.image, w, h, 0, 0, w, h);
  return show(scaled, w, h, source.header.flags, Rgb{15, 17, 21});
}

// Runs `make` and turns running out of memory into the unreadable-picture message.
template <typename Make>
auto guarded(const std::string& path, Make make) -> decltype(make()) {
  try {
    return make();
  } catch (const std::bad_alloc&) {
    return fail(unreadable(path));
  } catch (const std::length_error&) {
    return fail(unreadable(path));
  }
}

Result<Source> load_for(const std::string& path,
                        std::pair<std::size_t, std::size_t> (*want)(const Header&, std::size_t,
                                                                    std::size_t),
                        std::size_t tw, std::size_t th) {
  Result<Opened> opened = open_decoded(path, [&](const Header& h) { return want(h, tw, th); });
  if (!opened) return std::move(opened).take_error();
  return Source{path, opened->header, std::move(opened->image)};
}

}  // namespace

Result<Source> load(const std::string& path, std::size_t width, std::size_t height) {
  return guarded(path, [&]() -> Result<Source> {
    return load_for(path, covering, std::max<std::size_t>(width, 1),
                    std::max<std::size_t>(height, 1));
  });
}

Result<Picture> cover(const Source& source, std::size_t tw, std::size_t th, double position,
                      Look look, Rgb background) {
  return guarded(source.path, [&]() -> Result<Picture> {
    if (tw == 0 || th == 0) return Picture::make(tw, th, background);
    return cover_of(source, tw, th, position, look, background);
  });
}

Result<Picture> cover(const std::string& path, std::size_t tw, std::size_t th, double position,
                      Look look, Rgb background) {
  return guarded(path, [&]() -> Result<Picture> {
    if (tw == 0 || th == 0) return Picture::make(tw, th, background);
    Result<Source> source = load_for(path, covering, tw, th);
    if (!source) return std::move(source).take_error();
    return cover_of(*source, tw, th, position, look, background);
  });
}

Result<Picture> small_picture(const Source& source) {
  return guarded(source.path, [&]() -> Result<Picture> { return small_of(source); });
}

Result<Picture> small_picture(const std::string& path) {
  return guarded(path, [&]() -> Result<Picture> {
    Result<Source> source = load_for(
        path, [](const Header& h, std::size_t, std::size_t) { return small_size(h); }, 0, 0);
    if (!source) return std::move(source).take_error();
    return small_of(*source);
  });
}

}  // namespace melvark::backdrop
