// The texts the player gives on Windows when the sound device is refused to it: Windows names
// its own reasons (a device held in exclusive mode, its Advanced settings), in shared and in
// exclusive mode; every other refusal keeps the text it has on Linux.
#include <gtest/gtest.h>

#include "melvark/live/exclusive.h"
#include "melvark/live/shared_out.h"

namespace melvark {
namespace {

using platform::DeviceError;
using platform::DeviceFault;

TEST(DeviceWordsWindows, RefusalsInWindowsWords) {
  struct Case {
    bool exclusive;
    DeviceFault fault;
    const char* detail;
    const char* text;
  };
  const Case cases[] = {
      {true, DeviceFault::Busy, "0x8889000A", "Speakers (Realtek(R) Audio): in use by another program in exclusive mode"},
      {false, DeviceFault::Busy, "0x8889000A", "Speakers (Realtek(R) Audio): in use by another program in exclusive mode"},
      {true, DeviceFault::Denied, "0x8889000E",
       "Speakers (Realtek(R) Audio): Windows does not let programs take this device for themselves (its Advanced settings)"},
      {true, DeviceFault::Unsupported, "0x88890008", "Speakers (Realtek(R) Audio): does not take 44100 Hz in exclusive mode"},
      {true, DeviceFault::Other, "Catastrophic failure (0x8000FFFF)",
       "Speakers (Realtek(R) Audio): exclusive mode failed (Catastrophic failure (0x8000FFFF))"},
      {false, DeviceFault::Other, "Catastrophic failure (0x8000FFFF)",
       "A backend-specific error has occurred: Catastrophic failure (0x8000FFFF)"},
  };
  const std::string name = "Speakers (Realtek(R) Audio)";
  for (const Case& c : cases) {
    const DeviceError error{c.fault, c.detail};
    const std::string text = c.exclusive ? exclusive_error_text(error, name, 44100)
                                         : shared_error_text(error, SharedStage::Build, name);
    EXPECT_EQ(text, c.text) << c.detail;
  }
}

}  // namespace
}  // namespace melvark
