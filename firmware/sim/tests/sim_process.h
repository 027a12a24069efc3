// Runs the built acfront-sim as a child process.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace sim_process {

struct Result {
  int exitCode = -1;    // -1: did not exit normally
  std::string out;      // standard output
  std::string err;      // standard error
};

// Where the standard output of a run goes: a pipe read into Result::out, /dev/full, or
// nowhere (closed).
enum class Output { Pipe, Full, Closed };

// Runs acfront-sim with `args`, feeding `input` on its standard input (then end of input),
// and waits for it to exit.
Result run(const std::vector<std::string>& args, const std::string& input = {}, Output output = Output::Pipe);

// Starts acfront-sim with `args` in the environment `env` (NAME=VALUE additions), its
// standard input from /dev/null and its standard output into `outFd` (a pipe end).
pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& env, int& outFd);

// The exit status of `pid` (as Result::exitCode) once it has ended; -2 when it has not
// within `seconds`.
int waitExit(pid_t pid, int seconds = 60);

// A fresh directory under the test's temporary directory.
std::string tempDir();

// Waits at most `seconds` (a guard against a hung run, not a measurement) for `ready`.
template <typename F>
bool waitFor(F ready, int seconds = 60) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    usleep(5000);
  }
  return false;
}

// Opens a published port as acdesk does: read and write, raw, not as controlling terminal.
int openPort(const std::string& path);

// Reads from `fd` until `count` bytes have come or the guard time of waitFor is over.
std::string readBytes(int fd, std::size_t count);

}  // namespace sim_process
