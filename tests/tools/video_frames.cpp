// Writes still frames of song videos as PPM pictures for people to look at: both shapes, the three
// themes, a frame with notes falling and keys lit, one with a background picture and the end card.
// scripts/video-frames.sh builds and runs it and turns the pictures into PNGs.
//   video_frames FOLDER
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "melvark/video/painter.h"

using namespace melvark;

namespace {

bool write_ppm(const std::filesystem::path& path, const Picture& p) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << p.width << " " << p.height << "\n255\n";
  out.write(reinterpret_cast<const char*>(p.pixels.data()),
            static_cast<std::streamsize>(p.pixels.size()));
  return static_cast<bool>(out);
}

// A little piece: a rising line in the right hand, chords in the left, one hand coloured each.
song::Song demo_song() {
  song::Song s;
  const int melody[] = {72, 74, 76, 79, 81, 79, 76, 74, 72, 67, 69, 72, 76, 74, 72, 71};
  for (int i = 0; i < 16; ++i) {
    const double start = 0.25 * i;
    s.notes.push_back({start, start + 0.22, static_cast<std::uint8_t>(melody[i]), 11,
                       static_cast<std::uint8_t>(60 + 4 * i)});
  }
  const int chords[][3] = {{48, 52, 55}, {45, 48, 52}, {41, 45, 48}, {43, 47, 50}};
  for (int c = 0; c < 4; ++c) {
    for (int k : chords[c])
      s.notes.push_back({c * 1.0, c * 1.0 + 0.95, static_cast<std::uint8_t>(k), 10, 90});
  }
  s.notes.push_back({0.0, 4.0, 33, 10, 40});   // a long, soft bass note
  s.notes.push_back({1.5, 3.5, 100, 0, 127});  // and a high one on another channel
  std::stable_sort(s.notes.begin(), s.notes.end(),
                   [](const song::Note& a, const song::Note& b) { return a.start_s < b.start_s; });
  s.hand_colours = true;
  s.end_s = 4.5;
  return s;
}

// A stand-in photograph: a sunset-like gradient with a round "sun".
Result<std::vector<std::uint8_t>> demo_picture(const std::filesystem::path&, std::size_t w,
                                               std::size_t h, double, std::uint8_t look,
                                               Rgb background) {
  std::vector<std::uint8_t> px(w * h * 3);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const double v = static_cast<double>(y) / static_cast<double>(h);
      const double dx = static_cast<double>(x) - 0.7 * static_cast<double>(w),
                   dy = static_cast<double>(y) - 0.35 * static_cast<double>(h);
      const bool sun = dx * dx + dy * dy < 0.01 * static_cast<double>(w * w);
      double rgb[3] = {sun ? 255 : 250 - 150 * v, sun ? 220 : 140 - 90 * v,
                       sun ? 120 : 90 + 60 * v};
      const double bg[3] = {static_cast<double>(background.r), static_cast<double>(background.g),
                            static_cast<double>(background.b)};
      for (int c = 0; c < 3; ++c) {
        if (look != 0) rgb[c] += (bg[c] - rgb[c]) * 0.5;
        px[(y * w + x) * 3 + c] = static_cast<std::uint8_t>(std::lround(rgb[c]));
      }
    }
  }
  return px;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: video_frames FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  const ThemeName themes[] = {ThemeName::Ambrell, ThemeName::Warm, ThemeName::Light};
  for (bool landscape : {false, true}) {
    for (ThemeName theme : themes) {
      Look look;
      look.title = "Gymnopédie No. 1";
      look.second_line = "Erik Satie · played on Corvane";
      look.made_with =
          theme == ThemeName::Warm ? "Made with Tarquel + Corvane" : "Made with Corvane";
      look.landscape = landscape;
      look.theme = theme;
      Result<Painter> painter = Painter::make(demo_song(), look);
      if (!painter) {
        std::fprintf(stderr, "error: %s\n", painter.error().c_str());
        return 1;
      }
      const std::string name =
          std::string(landscape ? "wide" : "tall") + "-" + std::string(theme_label(theme));
      Picture canvas;
      painter->scene(1.6, canvas);
      if (!write_ppm(folder / (name + ".ppm"), canvas)) return 1;
      if (!write_ppm(folder / (name + "-card.ppm"), painter->end_card())) return 1;
    }
    Look look;
    look.title = "A very long title that cannot possibly fit on one line of the video";
    look.landscape = landscape;
    look.picture = BackdropChoice{"sunset.jpg", 0.5, 1};
    Result<Painter> painter = Painter::make(demo_song(), look, demo_picture);
    if (!painter) {
      std::fprintf(stderr, "error: %s\n", painter.error().c_str());
      return 1;
    }
    Picture canvas;
    painter->scene(2.2, canvas);
    if (!write_ppm(folder / (std::string(landscape ? "wide" : "tall") + "-picture.ppm"), canvas))
      return 1;
  }
  std::printf("%s\n", folder.c_str());
  return 0;
}
