#include "sim_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <numbers>
#include <thread>

#include "calibrationPlan.h"
#include "user_config.h"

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
                    std::string& why, const std::string& flash) {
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
  std::string a0 = simulator, a1 = "--samples", a3 = "--stdout", a4 = "--start", a5 = "--flash", a6 = flash;
  char* argv[] = {a0.data(), a1.data(), samplePath.data(), a3.data(), a4.data(),
                  flash.empty() ? nullptr : a5.data(), a6.data(), nullptr};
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
                                 const std::vector<Point>& grid, const RunLength& len, int jobs,
                                 const Setup& setup) {
  const int phases = std::max(1, setup.startPhases);
  std::vector<PointResult> results(grid.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t k; (k = next.fetch_add(1)) < grid.size();) {
      for (int ph = 0; ph < phases; ++ph) {
        Point point = grid[k];
        point.load.startPhaseRad += 2.0 * std::numbers::pi * ph / phases;
        const std::vector<CodePair> pairs = generatePairs(point.load, pairsFor(len), setup.board);
        std::vector<Reading> readings;
        std::string why;
        PointResult r;
        if (runOnSimulator(simulator, tmpDir, pairs, readings, why, setup.flash)) {
          r = evaluate(grid[k], readings, len);
        } else {
          r = evaluate(grid[k], {}, len);
          r.failure = why;
        }
        if (ph == 0) {
          results[k] = r;
        } else {
          foldStartPhase(results[k], r, ph);
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < std::max(1, jobs); ++t) threads.emplace_back(worker);
  for (std::thread& t : threads) t.join();
  return results;
}

namespace {

bool writeSector(const std::string& path, const calibration::Constants& c, uint32_t counter) {
  std::vector<uint32_t> words(256, 0xFFFFFFFFu);
  calibration_line::encodeRecord(c, counter, words.data());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 4));
  return static_cast<bool>(out);
}

}  // namespace

bool calibrateBoard(const std::string& simulator, const std::string& tmpDir, const RunLength& len,
                    const Setup& setup, std::string& why) {
  std::remove(setup.flash.c_str());
  const calibration::Constants builtIn{EM_CAL_VOLTAGE_SF, EM_CAL_CURRENT_SF, EM_CAL_ACTIVE_POWER_SF,
                                       EM_CAL_REACTIVE_POWER_SF, EM_CAL_PHASE_CORRECTION};
  // Both loads read on the built-in constants, one record from both (accal's two steps in
  // one run).
  calibration::Measurement read[2];
  const double degrees[2] = {0.0, 60.0};
  for (int k = 0; k < 2; ++k) {
    Load load;
    load.voltage = 230.0;
    load.current = 5.0;
    load.lagRad = degrees[k] * std::numbers::pi / 180.0;
    std::vector<Reading> readings;
    if (!runOnSimulator(simulator, tmpDir, generatePairs(load, pairsFor(len), setup.board), readings, why)) return false;
    if (static_cast<int>(readings.size()) < len.skip + len.measure) {
      why = "too few intervals at the reference";
      return false;
    }
    calibration::Averages& a = read[k].read;
    for (int n = len.skip; n < len.skip + len.measure; ++n) {
      a.v += readings[n].vrms / len.measure;
      a.i += readings[n].irms / len.measure;
      a.p += readings[n].p / len.measure;
      a.q += readings[n].q / len.measure;
      a.s += readings[n].s / len.measure;
    }
    a.intervals = len.measure;
    read[k].ref = {230.0, 5.0, degrees[k]};
    read[k].with = builtIn;
  }
  const auto planned = calibration::planBoth(read[0], read[1], builtIn, why);
  if (!planned) return false;
  if (!writeSector(setup.flash, *planned, 1)) {
    why = "cannot write " + setup.flash;
    return false;
  }
  return true;
}

}  // namespace accuracy
