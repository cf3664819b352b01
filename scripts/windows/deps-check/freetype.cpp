// A face from a file given by its path, a letter drawn.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdio>

int main(int argc, char** argv) {
  // Exit code 2 marks a missing argument, 1 a failed check.
  if (argc < 2) return 2;
  FT_Library lib;
  FT_Face face;
  if (FT_Init_FreeType(&lib) || FT_New_Face(lib, argv[1], 0, &face)) return 1;
  // FT_LOAD_RENDER draws the letter into the face's own glyph slot, so the bitmap read below lasts
  // only until the next load or FT_Done_Face.
  if (FT_Set_Pixel_Sizes(face, 0, 48) || FT_Load_Char(face, 'A', FT_LOAD_RENDER)) return 1;
  const FT_Bitmap& b = face->glyph->bitmap;
  long ink = 0;
  for (unsigned y = 0; y < b.rows; ++y)
    for (unsigned x = 0; x < b.width; ++x) ink += b.buffer[y * b.pitch + x];
  // At 48 pixels a capital must reach a plausible size and have some non-zero coverage.
  if (b.width < 20 || b.rows < 30 || ink == 0) return 1;
  FT_Int major, minor, patch;
  FT_Library_Version(lib, &major, &minor, &patch);
  std::printf("FreeType %d.%d.%d: %s 'A' %ux%u\n", major, minor, patch, face->family_name, b.width, b.rows);
  FT_Done_Face(face);
  FT_Done_FreeType(lib);
}
