// Time against size for every reader of a JSON file the user or a host hands us, up to the size
// each reader accepts. The text holds as many small objects inside one object as fit: the shape a
// reader that rescans its parent on every closing brace would take quadratic time over.
//
//   json_readers_bench [largest size in bytes] [runs]
//
// Prints, for each reader and size, the time to read (accept or refuse) as min/median/max over
// the runs, and the machine's load average.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "melvark-core/formats/json.h"
#include "melvark/presets.h"
#include "melvark/video_choices.h"
#include "melvark/window/settings.h"

namespace fs = std::filesystem;
using namespace melvark;

namespace {

// {"layers": [{"base": "default"}], "pad": {"k0": {"v": 1}, "k1": {"v": 1}, ...}} of about
// `bytes` bytes. Unknown keys are read past by every reader, so the whole text is parsed.
std::string many_objects(std::size_t bytes) {
  std::string text = R"({"layers": [{"base": "default"}], "pad": {)";
  text.reserve(bytes + 64);
  for (std::size_t i = 0; text.size() + 24 < bytes; ++i) {
    if (i) text += ',';
    text += "\"k" + std::to_string(i) + "\":{\"v\":1}";
  }
  text += "}}";
  return text;
}

struct Reader {
  const char* name;
  std::size_t cap_bytes;
  std::function<void(const std::string& text, const fs::path& file)> read;
};

double load_average() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t largest = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : std::size_t{16} << 20;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const fs::path dir = fs::temp_directory_path() / ("json_readers_bench." + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "doc.json";

  const std::vector<Reader> readers = {
      {"strict parse", std::size_t{16} << 20,
       [](const std::string& text, const fs::path&) { (void)parse_json_strict(text); }},
      {"preset file", std::size_t{16} << 20,
       [](const std::string&, const fs::path& f) { (void)load_preset_layers(f.string(), "default"); }},
      {"plug-in state", std::size_t{16} << 20,
       [](const std::string& text, const fs::path&) { (void)preset_layers(text, "state", "default"); }},
      {"settings.json", std::size_t{1} << 20,
       [](const std::string&, const fs::path& f) { (void)live::settings_object(f); }},
      {"video.json", std::size_t{4} << 20,
       [](const std::string&, const fs::path& f) { (void)hand::load_choices(f); }},
  };

  std::printf("load average at start %.2f\n", load_average());
  std::printf("%-14s %10s %10s %10s %10s %12s\n", "reader", "bytes", "min ms", "median ms", "max ms",
              "ns/byte");
  for (const Reader& reader : readers) {
    for (std::size_t bytes = 64 << 10; bytes <= std::min(largest, reader.cap_bytes); bytes *= 4) {
      // The last step is the cap itself (less a little, so the file stays under it).
      const std::string text = many_objects(bytes - 64);
      std::ofstream(file, std::ios::binary) << text;
      std::vector<double> ms;
      for (int r = 0; r < runs; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        reader.read(text, file);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
      std::sort(ms.begin(), ms.end());
      std::printf("%-14s %10zu %10.2f %10.2f %10.2f %12.1f\n", reader.name, text.size(), ms.front(),
                  ms[ms.size() / 2], ms.back(), ms[ms.size() / 2] * 1e6 / static_cast<double>(text.size()));
      std::fflush(stdout);
    }
  }
  std::printf("load average at end %.2f\n", load_average());
  fs::remove_all(dir);
}
