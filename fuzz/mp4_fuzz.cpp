// libFuzzer target for the MP4 box walk and the index move over any bytes. Nothing may fault; the
// walk's boxes must tile the file from its start; a moved file must walk cleanly with its index
// before its media data and the same length as the boxes it came from, and moving it again must
// copy it unchanged. The index patcher also runs over the raw bytes as if they were an index.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "melvark/video/mp4_index.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "mp4_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace melvark;
  const std::span<const std::uint8_t> bytes(data, size);

  melvark::Result<std::vector<mp4::Box>> boxes = mp4::walk(bytes);
  uint64_t boxed = 0;
  if (boxes) {
    for (const mp4::Box& b : *boxes) {
      if (b.offset != boxed) fault("boxes do not follow each other");
      if (b.size < b.header || b.size > size - b.offset) fault("a box outside the file");
      boxed += b.size;
    }
    if (size - boxed >= 8) fault("the walk stopped early");
  }

  melvark::Result<std::vector<std::uint8_t>> moved = mp4::index_first(bytes);
  if (moved) {
    if (!boxes) fault("a file the walk refused was moved");
    if (moved->size() != boxed) fault("the copy changed the boxes' length");
    melvark::Result<std::vector<mp4::Box>> again = mp4::walk(*moved);
    if (!again) fault("the copy does not walk");
    std::size_t moov = again->size(), mdat = again->size();
    for (std::size_t i = again->size(); i-- > 0;) {
      if ((*again)[i].is("moov")) moov = i;
      if ((*again)[i].is("mdat")) mdat = i;
    }
    if (moov >= mdat || mdat == again->size()) fault("the index is not in front");
    melvark::Result<std::vector<std::uint8_t>> twice = mp4::index_first(*moved);
    if (!twice || *twice != *moved) fault("moving a moved file changed it");
  }

  std::vector<std::uint8_t> index(bytes.begin(), bytes.end());
  (void)mp4::shift(index, size, 8);
  return 0;
}
