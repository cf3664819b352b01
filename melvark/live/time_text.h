// How the window writes a length of time.
#pragma once

#include <string>

namespace melvark::live {

// Minutes and seconds with one decimal, "m:ss.s": 65.3 -> "1:05.3", 3599.5 -> "59:59.5".
// Seconds that round up to 60 carry into the minutes: 59.97 -> "1:00.0". A negative time shows
// 0 minutes and the remainder with its sign; a time that is no number shows "0:00.0".
std::string mmss(double seconds);

}  // namespace melvark::live
