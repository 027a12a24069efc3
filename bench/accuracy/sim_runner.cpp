#include "sim_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace accuracy {

namespace {

bool writeSampleFile(const std::string& path, const std::vector<CodePair>& pairs) {
  // Little-endian uint16 pairs, current (memory 0) first.
  std::vector<uint8_t> bytes;
  bytes.reserve(pairs.size() * 4);
  for (const CodePair& p : pairs) {
    bytes.push_back(static_cast<uint8_t>(p.current & 0xFF));
    bytes.push_back(static_cast<uint8_t>(p.current >> 8));
    bytes.push_back(static_cast<uint8_t>(p.voltage & 0xFF));
    bytes.push_back(static_cast<uint8_t>(p.voltage >> 8));
  }
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

bool runOnSimulator(const std::string& simulator, const std::string& tmpDir,
                    const std::vector<CodePair>& pairs, std::vector<Reading>& readings,
                    std::string& why) {
  std::string samplePath = tmpDir + "/pairs-XXXXXX";
  const int fd = mkstemp(samplePath.data());
  if (fd < 0) {
    why = "cannot create a sample file in " + tmpDir + ": " + std::strerror(errno);
    return false;
  }
  close(fd);
  const std::string errPath = samplePath + ".err";
  struct Cleanup {
    const std::string& a;
    const std::string& b;
    ~Cleanup() {
      unlink(a.c_str());
      unlink(b.c_str());
    }
  } cleanup{samplePath, errPath};
  if (!writeSampleFile(samplePath, pairs)) {
    why = "cannot write " + samplePath;
    return false;
  }

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    why = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string a0 = simulator, a1 = "--samples", a3 = "--stdout", a4 = "--start";
  char* argv[] = {a0.data(), a1.data(), samplePath.data(), a3.data(), a4.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, simulator.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    why = "cannot start " + simulator + ": " + std::strerror(rc);
    return false;
  }
  std::vector<uint8_t> bytes;
  uint8_t buf[65536];
  for (;;) {
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n > 0) {
      bytes.insert(bytes.end(), buf, buf + n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    why = "simulator failed (status " + std::to_string(status) + "): " + readAll(errPath);
    return false;
  }
  return decodeFrames(bytes, readings, why);
}

std::vector<PointResult> runGrid(const std::string& simulator, const std::string& tmpDir,
                                 const std::vector<Point>& grid, const RunLength& len, int jobs) {
  std::vector<PointResult> results(grid.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t k; (k = next.fetch_add(1)) < grid.size();) {
      const std::vector<CodePair> pairs = generatePairs(grid[k].load, pairsFor(len));
      std::vector<Reading> readings;
      std::string why;
      if (runOnSimulator(simulator, tmpDir, pairs, readings, why)) {
        results[k] = evaluate(grid[k], readings, len);
      } else {
        results[k] = evaluate(grid[k], {}, len);
        results[k].failure = why;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < std::max(1, jobs); ++t) threads.emplace_back(worker);
  for (std::thread& t : threads) t.join();
  return results;
}

}  // namespace accuracy
