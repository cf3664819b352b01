// vst_chord MODULE OUT: loads the plug-in's module as a host does, plays a four-note chord with
// the start-up sound in offline blocks at 48 kHz and saves the plug-in's state. Then two restores,
// each into a new plug-in object: the saved state, which must play the same samples again, and
// the saved state with its volume 12 dB down, which must play the chord quieter (a plug-in that
// ignored a restored state would play the start-up sound in both, and the first alone would not
// tell). Writes the first take to OUT as interleaved stereo 32-bit floats (native byte order), so
// that the Linux and the Windows builds of the plug-in can be compared sample for sample
// (scripts/windows/plugin-compare.sh).
// Exit status 0 when every take sounds, the same state played the same samples and the quieter
// state was heard quieter.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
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

// The state text with its "volume" set to `db`; empty when it has no such key.
std::string with_volume(const std::string& state, double db) {
  const std::string key = "\"volume\":";
  const std::size_t at = state.find(key);
  if (at == std::string::npos) return {};
  std::size_t end = at + key.size();
  while (end < state.size() && (state[end] == ' ' || state[end] == '-' || state[end] == '+' ||
                                state[end] == '.' || state[end] == 'e' || state[end] == 'E' ||
                                (state[end] >= '0' && state[end] <= '9')))
    ++end;
  if (state.compare(end, 4, "null") == 0) end += 4;
  char number[32];
  std::snprintf(number, sizeof number, "%.1f", db);
  return state.substr(0, at + key.size()) + number + state.substr(end);
}

// A new plug-in object given `state`, and its take of the chord; empty when it failed.
std::vector<float> restored_chord(const Bundle& bundle, const std::string& state) {
  Instance plugin(bundle);
  MemoryStream given(state);
  if (!plugin.ready() || plugin.component->setState(&given) != vst::kResultOk || !plugin.start()) {
    std::fprintf(stderr, "vst_chord: the restored plug-in object did not start\n");
    return {};
  }
  // Activation waits for the restore, so the chord plays the restored sound.
  return play_chord(*plugin.processor);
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
  const std::vector<float> second = restored_chord(bundle, state);
  const std::string quieter_state = with_volume(state, -12.0);
  if (quieter_state.empty()) {
    std::fprintf(stderr, "vst_chord: the state has no \"volume\" to change\n");
    return 1;
  }
  const std::vector<float> quieter = restored_chord(bundle, quieter_state);
  if (second.empty() || quieter.empty()) return 1;
  std::ofstream(argv[2], std::ios::binary)
      .write(reinterpret_cast<const char*>(first.data()), static_cast<std::streamsize>(first.size() * sizeof(float)));
  // 12 dB down before the limiter; a chord that was limited comes out less than 12 dB down.
  const double down_db = 20 * std::log10(std::max(rms(quieter), 1e-12) / std::max(rms(first), 1e-12));
  const bool same = first == second, heard = down_db < -6.0;
  std::printf("state: %zu bytes; chord RMS %.6f; restored RMS %.6f, %s; restored 12 dB down: %.1f dB, %s\n",
              state.size(), rms(first), rms(second), same ? "plays the same samples" : "DIFFERS",
              down_db, heard ? "heard" : "NOT HEARD");
  return rms(first) > 1e-4 && same && heard ? 0 : 1;
}
