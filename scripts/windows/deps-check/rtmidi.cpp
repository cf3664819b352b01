// The Windows multimedia back end is compiled in and opens.
#include <RtMidi.h>

#include <cstdio>
#include <vector>

int main() {
  std::vector<RtMidi::Api> apis;
  RtMidi::getCompiledApi(apis);
  if (apis.size() != 1 || apis[0] != RtMidi::WINDOWS_MM) return 1;
  RtMidiOut out(RtMidi::WINDOWS_MM);
  RtMidiIn in(RtMidi::WINDOWS_MM);
  std::printf("RtMidi %s: %s, %u outputs, %u inputs\n", RtMidi::getVersion().c_str(),
              RtMidi::getApiDisplayName(apis[0]).c_str(), out.getPortCount(), in.getPortCount());
}
