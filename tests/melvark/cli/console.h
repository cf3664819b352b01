// Runs the console tool's entry in this process with its output captured.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "melvark/cli/cli.h"
#include "test_util.h"

namespace melvark::testing {

// `words` without the program name, as a user types them after "corvane-cli".
inline Console cli(std::vector<std::string> words) {
  words.insert(words.begin(), "corvane-cli");
  return capture([](const std::vector<std::string>& a, std::ostream& o,
                    std::ostream& e) { return melvark::main(a, o, e); },
                 words);
}

// Parses `words` (without the program name) as the console tool would, without running them: the
// command or the parser's exit code, and what the parser said in `err_text`.
inline Parsed parse(std::vector<std::string> words, std::string* err_text = nullptr) {
  words.insert(words.begin(), "corvane-cli");
  std::ostringstream out, err;
  Parsed p = parse_command_line(words, out, err);
  if (err_text) *err_text = err.str();
  return p;
}

}  // namespace melvark::testing
