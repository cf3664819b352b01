// Starting other programs: by name on PATH, with an argument vector, never through a shell.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "melvark-core/result.h"

namespace melvark::platform {

// True when `program` names an executable file on PATH (or is a path to one).
bool on_path(std::string_view program);

// Runs `argv[0]` (looked up on PATH) with `argv` and waits for it to end. The value is its exit
// code, or 128 plus the signal that ended it. Fails with "cannot start {}: {}" when the program
// cannot be started at all.
Result<int> run(const std::vector<std::string>& argv);

// Like `run`, with the program's standard error collected instead of passed on.
struct Finished {
  int code = 0;
  std::string error_output;
};
Result<Finished> run_capturing_errors(const std::vector<std::string>& argv);

// Starts `argv[0]` the same way and returns at once. When the program ends, `on_exit` (if any)
// gets its exit code on a process-wide watcher thread, which also collects the finished program
// so that no zombie is left behind. Fails like `run` when the program cannot be started.
Status launch(const std::vector<std::string>& argv, std::function<void(int)> on_exit = {});

// Like `launch`, with the program's standard output handed to `on_exit` with its exit code. The
// output is read once the program has ended, so it is for programs that print less than a pipe
// holds (64 KiB), such as a dialog printing its answer.
Status launch_reading_output(const std::vector<std::string>& argv,
                             std::function<void(int, std::string)> on_exit);

}  // namespace melvark::platform
