/*
 * Starts programs with posix_spawnp and collects their exit status in one of two ways. The run
 * functions block in waitpid on the calling thread; the launch functions give the pid to a shared
 * Watcher, whose thread polls for the end and then calls back. A status can be collected once, so
 * a pid goes to one of the two and not both. Where output is captured, the parent closes its own
 * write end straight after the spawn, since reading would otherwise not reach end of file.
 */
#include "melvark/platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "melvark-core/platform/env.h"

extern char** environ;

namespace melvark::platform {
namespace {

std::string system_message(int err) { return std::generic_category().message(err); }

// Folds a waitpid status into one number as shells do: exit code 3 stays 3, death by signal 9
// gives 137.
int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

// `error_fd` and `output_fd`, when not negative, become the program's standard error and output.
Result<pid_t> spawn(const std::vector<std::string>& argv, int error_fd = -1, int output_fd = -1) {
  if (argv.empty() || argv[0].empty()) return fail("cannot start a program without a name");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow the strings of argv, which outlive the spawn call; the cast only satisfies
  // the C signature.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  // The copy made by dup2 loses the close-on-exec flag, so the program keeps it while both
  // original pipe ends close at exec.
  if (error_fd >= 0) ::posix_spawn_file_actions_adddup2(&actions, error_fd, STDERR_FILENO);
  if (output_fd >= 0) ::posix_spawn_file_actions_adddup2(&actions, output_fd, STDOUT_FILENO);
  // The error comes back as the return value, not through errno.
  const int err = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return fail("cannot start {}: {}", argv[0], system_message(err));
  return pid;
}

// Collects launched programs when they end. One thread for the whole process, started with the
// first launch, asleep while nothing is running, joined when the process ends.
class Watcher {
 public:
  // Stopping drops the callbacks of programs still running; those are neither killed nor waited
  // for. A callback already under way finishes before the join returns.
  ~Watcher() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void add(pid_t pid, std::function<void(int)> on_exit) {
    {
      std::lock_guard lock(mutex_);
      children_.push_back({pid, std::move(on_exit)});
      // Started under the lock, so two first launches at once cannot both create the thread.
      if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    }
    wake_.notify_all();
  }

 private:
  struct Child {
    pid_t pid;
    std::function<void(int)> on_exit;
  };

  void loop() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      if (children_.empty()) {
        wake_.wait(lock, [this] { return stop_ || !children_.empty(); });
        continue;
      }
      // Callbacks are gathered here and run later, once the list is no longer being walked.
      std::vector<std::pair<std::function<void(int)>, int>> ended;
      for (std::size_t i = 0; i < children_.size();) {
        int status = 0;
        // Asks for each pid by itself: waiting for any child would take the status that a run on
        // another thread is waiting for.
        const pid_t got = ::waitpid(children_[i].pid, &status, WNOHANG);
        if (got == 0 || (got < 0 && errno == EINTR)) {
          // The index moves on only past a child that stays, since erasing shifts the next one
          // into the same place.
          ++i;
          continue;
        }
        // Ended, or no longer ours to wait for (got < 0): either way it is done.
        ended.emplace_back(std::move(children_[i].on_exit), got > 0 ? exit_code(status) : 255);
        children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(i));
      }
      if (!ended.empty()) {
        // Callbacks run without the lock, so one of them may launch another program; add would
        // deadlock otherwise. They share this one thread, so a slow callback holds up the rest.
        lock.unlock();
        for (auto& [callback, code] : ended)
          if (callback) callback(code);
        lock.lock();
        continue;
      }
      // Nothing signals a child's end here, so it is noticed up to about 50 ms late. A newly added
      // child does not cut this sleep short; only stopping does.
      wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stop_; });
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Child> children_;
  bool stop_ = false;
  std::thread thread_;
};

Watcher& watcher() {
  static Watcher w;
  return w;
}

bool executable_file(const std::string& path) {
  struct stat st {};
  // Directories usually carry the execute bit too, hence the test for a regular file.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool on_path(std::string_view program) {
  if (program.empty()) return false;
  if (program.find('/') != std::string_view::npos) return executable_file(std::string(program));
  const std::optional<std::string> path = env("PATH");
  const std::string_view dirs = path ? std::string_view(*path) : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // Running up to and including the size catches an empty last entry: in "/bin:" the second round
  // starts at 5, the size, and yields an empty name, which stands for the current directory.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    std::string dir(dirs.substr(start, end - start));
    if (dir.empty()) dir = ".";
    if (executable_file(dir + "/" + std::string(program))) return true;
    start = end + 1;
  }
  return false;
}

namespace {

Result<int> wait_for(pid_t pid, const std::string& name) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail("cannot wait for {}: {}", name, system_message(errno));
  }
  return exit_code(status);
}

}  // namespace

Result<int> run(const std::vector<std::string>& argv) {
  Result<pid_t> pid = spawn(argv);
  if (!pid) return std::move(pid).take_error();
  return wait_for(*pid, argv[0]);
}

// The pipe is read to its end before waiting. The other order could hang: a program that fills the
// pipe blocks until someone reads, and so would not exit.
Result<Finished> run_capturing_errors(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("cannot start {}: {}", argv.empty() ? "" : argv[0], system_message(errno));
  Result<pid_t> pid = spawn(argv, fds[1]);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::move(pid).take_error();
  }
  Finished out;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) out.error_output.append(buffer, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  ::close(fds[0]);
  Result<int> code = wait_for(*pid, argv[0]);
  if (!code) return std::move(code).take_error();
  out.code = *code;
  return out;
}

Status launch_reading_output(const std::vector<std::string>& argv,
                             std::function<void(int, std::string)> on_exit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return fail("cannot start {}: {}", argv.empty() ? "" : argv[0], system_message(errno));
  }
  Result<pid_t> pid = spawn(argv, -1, fds[1]);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::move(pid).take_error();
  }
  const int output = fds[0];
  // The callback takes over the read end and closes it after reading, on the watcher's thread.
  watcher().add(*pid, [output, on_exit = std::move(on_exit)](int code) {
    std::string text;
    char buffer[4096];
    while (true) {
      const ssize_t n = ::read(output, buffer, sizeof buffer);
      if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR) break;
    }
    ::close(output);
    if (on_exit) on_exit(code, std::move(text));
  });
  return {};
}

Status launch(const std::vector<std::string>& argv, std::function<void(int)> on_exit) {
  Result<pid_t> pid = spawn(argv);
  if (!pid) return std::move(pid).take_error();
  watcher().add(*pid, std::move(on_exit));
  return {};
}

}  // namespace melvark::platform
