// ffprobe's view of a made video, shared by the video maker's tests and the console command's.
#pragma once

#include <map>
#include <sstream>
#include <string>

#include "test_util.h"

namespace melvark::testing {

inline bool have_ffmpeg() { return have_tool("ffprobe") && have_tool("ffmpeg"); }

// The `entries` of one stream ("v:0", "a:0") as name=value fields.
inline std::map<std::string, std::string> probe(const std::string& path, const std::string& stream,
                                                const std::string& entries) {
  const std::string out =
      run("ffprobe -v error -select_streams " + stream + " -show_entries stream=" + entries +
          " -of default=nw=1 '" + path + "'");
  std::map<std::string, std::string> fields;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

}  // namespace melvark::testing
