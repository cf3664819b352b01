// Runs the console tool's entry in this process with its output captured.
#pragma once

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

}  // namespace melvark::testing
