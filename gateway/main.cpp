// acgate: many meters, no window. Readings to a local SQLite database and to an MQTT broker.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <string>

#include "gateway.h"
#include "options.h"

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int) {
  const char b = 1;
  (void)!::write(signalPipe[1], &b, 1);
}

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
    std::fprintf(parsed.exitCode == 0 ? stdout : stderr, "%s%s\n", parsed.exitCode == 0 ? "" : "acgate: ",
                 parsed.message.c_str());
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

  raiseDescriptorLimit();
  ::signal(SIGPIPE, SIG_IGN);
  QCoreApplication app(argc, argv);
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    logLine("cannot set up signal handling");
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  QSocketNotifier signalled(signalPipe[0], QSocketNotifier::Read);
  QObject::connect(&signalled, &QSocketNotifier::activated, &app, [&] {
    char b[16];
    (void)!::read(signalPipe[0], b, sizeof b);
    app.quit();
  });

  Gateway gateway(options, std::move(password), logLine);
  std::string error;
  if (!gateway.start(error)) {
    logLine(error);
    return 1;
  }
  app.exec();
  logLine("stopping");
  const bool ok = gateway.shutdown();
  logLine(ok ? "stopped, everything written" : "stopped");
  return ok ? 0 : 1;
}
