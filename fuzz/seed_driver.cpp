// A stand-in for libFuzzer's main: runs a fuzz target's entry point once over every file of the
// folders (or the files) it is given, with no mutation. The ordinary builds link each target with
// it, so the sanitized test run compiles every target and replays its seeds under ASan and UBSan
// without a clang build of its own; scripts/fuzz.sh still fuzzes with libFuzzer.
//   seed_driver PATH...   exit 0 when every input ran; 1 when a path is unreadable or holds none
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const fs::path path = argv[i];
    std::error_code error;
    if (fs::is_directory(path, error)) {
      for (const fs::directory_entry& entry : fs::directory_iterator(path, error)) {
        if (entry.is_regular_file()) inputs.push_back(entry.path());
      }
    } else if (fs::is_regular_file(path, error)) {
      inputs.push_back(path);
    }
    if (error) {
      std::fprintf(stderr, "error: cannot read %s: %s\n", argv[i], error.message().c_str());
      return 1;
    }
  }
  // A corpus that went missing would otherwise pass with nothing run.
  if (inputs.empty()) {
    std::fprintf(stderr, "error: no inputs in the paths given\n");
    return 1;
  }
  std::sort(inputs.begin(), inputs.end());
  for (const fs::path& input : inputs) {
    std::ifstream file(input, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file),
                                          std::istreambuf_iterator<char>()};
    if (!file.good() && !file.eof()) {
      std::fprintf(stderr, "error: cannot read %s\n", input.c_str());
      return 1;
    }
    // Printed first, so that a fault's report follows the name of the input that caused it.
    std::printf("%s (%zu bytes)\n", input.c_str(), bytes.size());
    std::fflush(stdout);
    // libFuzzer hands an empty input a non-null pointer too.
    static const std::uint8_t kNone = 0;
    LLVMFuzzerTestOneInput(bytes.empty() ? &kNone : bytes.data(), bytes.size());
  }
  std::printf("%zu inputs ran\n", inputs.size());
  return 0;
}
