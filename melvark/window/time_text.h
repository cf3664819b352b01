// How the window writes a length of time, and a name as one word of a file name.
#pragma once

#include <string>
#include <string_view>

namespace melvark::live {

// Minutes and seconds with one decimal, "m:ss.s": 65.3 -> "1:05.3", 3599.5 -> "59:59.5".
// Seconds that round up to 60 carry into the minutes: 59.97 -> "1:00.0". A negative time shows
// 0 minutes and the remainder with its sign; a time that is no number shows "0:00.0".
std::string mmss(double seconds);

// A name made safe as one word of a file name: spaces become "_", letters and digits of any
// script, "-" and "_" stay, everything else goes; nothing left gives "untitled".
std::string file_word(std::string_view name);

}  // namespace melvark::live
