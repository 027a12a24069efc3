// acgate: many meters, no window. Readings to a local SQLite database and to an MQTT broker.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cstdio>
#include <string>

#include "gateway.h"
#include "options.h"

namespace {

void logLine(const std::string& text) { std::fprintf(stderr, "acgate: %s\n", text.c_str()); }

// Every meter holds a serial line and a broker connection (and the client library a socket
// pair): hundreds of meters need more descriptors than the usual soft limit of 1024.
void raiseDescriptorLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const ParseOutcome parsed = parseOptions(argc, argv);
  if (!parsed.options) {
    if (parsed.exitCode == 0) std::printf("%s\n", parsed.message.c_str());
    else logLine(parsed.message);
    return parsed.exitCode;
  }
  const GatewayOptions& options = *parsed.options;
  std::optional<std::string> password;
  if (!options.mqttPasswordFile.empty()) {
    std::string error;
    password = readPasswordFile(options.mqttPasswordFile, error);
    if (!password) {
      logLine(error);
      return 2;
    }
  }

  std::optional<std::string> pgPassword;
  if (!options.pgPasswordFile.empty()) {
    std::string error;
    pgPassword = readPasswordFile(options.pgPasswordFile, error, "--pg-password-file");
    if (!pgPassword) {
      logLine(error);
      return 2;
    }
  }

  raiseDescriptorLimit();
  // Each read of a line takes a buffer of some tens of KB and gives it back at once; without
  // this, the heap is trimmed and grown again for every frame.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_TOP_PAD, 1 << 20);
  ::signal(SIGPIPE, SIG_IGN);
  // SIGTERM and SIGINT arrive as a readable descriptor, blocked before any thread starts so
  // that every thread inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const int stopFd = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  if (stopFd < 0) {
    logLine("cannot watch for SIGTERM and SIGINT");
    return 1;
  }

  // The serial ports are Qt objects used through their blocking calls; no event loop runs.
  QCoreApplication app(argc, argv);
  Gateway gateway(options, std::move(password), logLine);
  gateway.setPgPassword(std::move(pgPassword));
  std::string error;
  if (!gateway.start(error)) {
    logLine(error);
    return 1;
  }
  gateway.run(stopFd);
  logLine("stopping");
  const bool ok = gateway.shutdown();
  logLine(ok ? "stopped, everything written" : "stopped");
  ::close(stopFd);
  return ok ? 0 : 1;
}
