// vst_chord MODULE OUT: loads the plug-in's module as a host does, plays a four-note chord with
// the start-up sound in offline blocks at 48 kHz, saves the plug-in's state, gives it to a new
// plug-in object and plays the chord again there. Writes the first take to OUT as interleaved
// stereo 32-bit floats (native byte order), so that the Linux and the Windows builds of the
// plug-in can be compared sample for sample (scripts/windows/plugin-compare.sh).
// Exit status 0 when both takes sound and the restored object played the same samples.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_host.h"

namespace {

using namespace melvark::testing;
namespace vst = melvark::vst;

constexpr int kFrames = 1024;
constexpr int kBlocks = 48;  // about a second

std::vector<float> play_chord(vst::IAudioProcessor& processor) {
  std::vector<float> out;
  Block block(2, kFrames);
  block.data.processMode = vst::kOffline;
  for (int b = 0; b < kBlocks; ++b) {
    FakeEvents events;
    if (b == 1) {
      for (int16_t key : {48, 60, 64, 67}) events.note_on(100, 0, key, 0.8f);
    }
    if (b == 30) {
      for (int16_t key : {48, 60, 64, 67}) events.note_off(0, 0, key);
    }
    if (block.run(processor, &events) != vst::kResultOk) return {};
    for (int i = 0; i < kFrames; ++i) {
      out.push_back(block.buffers[0][static_cast<std::size_t>(i)]);
      out.push_back(block.buffers[1][static_cast<std::size_t>(i)]);
    }
  }
  return out;
}

double rms(const std::vector<float>& s) {
  double e = 0.0;
  for (float x : s) e += double{x} * x;
  return std::sqrt(e / static_cast<double>(std::max<std::size_t>(s.size(), 1)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vst_chord MODULE OUT\n");
    return 2;
  }
  Bundle bundle(argv[1]);
  if (!bundle.loaded()) {
    std::fprintf(stderr, "vst_chord: cannot load %s: %s\n", argv[1], bundle.error().c_str());
    return 1;
  }
  std::vector<float> first;
  std::string state;
  {
    Instance plugin(bundle);
    if (!plugin.ready() || !plugin.start()) {
      std::fprintf(stderr, "vst_chord: the plug-in object did not start\n");
      return 1;
    }
    first = play_chord(*plugin.processor);
    MemoryStream saved;
    if (plugin.component->getState(&saved) != vst::kResultOk || saved.bytes.empty()) {
      std::fprintf(stderr, "vst_chord: getState failed\n");
      return 1;
    }
    state = saved.bytes;
  }
  std::vector<float> second;
  {
    Instance plugin(bundle);
    MemoryStream given(state);
    if (!plugin.ready() || plugin.component->setState(&given) != vst::kResultOk || !plugin.start()) {
      std::fprintf(stderr, "vst_chord: the restored plug-in object did not start\n");
      return 1;
    }
    // The state is loaded once the object's own state text is the one given.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      MemoryStream now;
      if (plugin.component->getState(&now) == vst::kResultOk && now.bytes == state) break;
      if (std::chrono::steady_clock::now() > until) {
        std::fprintf(stderr, "vst_chord: the restored state never came back\n");
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    second = play_chord(*plugin.processor);
  }
  std::ofstream(argv[2], std::ios::binary)
      .write(reinterpret_cast<const char*>(first.data()), static_cast<std::streamsize>(first.size() * sizeof(float)));
  std::printf("state: %zu bytes; chord RMS %.6f; restored RMS %.6f; restored %s\n", state.size(), rms(first),
              rms(second), first == second ? "plays the same samples" : "DIFFERS");
  return rms(first) > 1e-4 && first == second ? 0 : 1;
}
