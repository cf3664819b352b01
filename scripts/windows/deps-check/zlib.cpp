/*
 * Packs a mostly repetitive text at the highest level, unpacks it and compares.
 */
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

int main() {
  std::string text(10000, 'a');
  for (size_t i = 0; i < text.size(); i += 7) text[i] = char('a' + i % 26);
  // compressBound gives the worst case. compress2 then lowers packed_size to the bytes really
  // used, and uncompress must be given that figure, not the vector's size.
  uLongf packed_size = compressBound(text.size());
  std::vector<Bytef> packed(packed_size);
  if (compress2(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(text.data()), text.size(), 9) != Z_OK)
    return 1;
  std::string back(text.size(), '\0');
  uLongf back_size = back.size();
  if (uncompress(reinterpret_cast<Bytef*>(back.data()), &back_size, packed.data(), packed_size) != Z_OK) return 1;
  if (back != text) return 1;
  std::printf("zlib %s: %zu bytes to %lu and back\n", zlibVersion(), text.size(), packed_size);
}
