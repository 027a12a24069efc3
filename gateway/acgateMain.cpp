#include "acgateMain.h"

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cstdio>
#include <string>

#include "gateway.h"
#include "mqtt/mqttHub.h"
#include "postgres/reconcile.h"
#include "gateway/options.h"
#include "service.h"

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

// SIGHUP: the command line again, with the configuration file as it is now. A file that does
// not load leaves everything running as it is.
void reload(int argc, char** argv, const GatewayOptions& running, Gateway& gateway) {
  if (running.configFile.empty()) {
    logLine("reload: no --config file; nothing changes");
    return;
  }
  logLine("reload: reading " + running.configFile);
  service::reloading();
  const ParseOutcome parsed = parseOptions(argc, argv);
  if (!parsed.options) {
    std::string why = parsed.message;
    if (const auto end = why.find('\n'); end != std::string::npos) why.erase(end);
    logLine("reload: " + why + "; the running configuration stays");
    service::ready("running; the configuration file failed to load again: " + why);
    return;
  }
  gateway.reconfigure(*parsed.options);
  service::ready("running, configuration reloaded");
}

}  // namespace

int acgateMain(int argc, char** argv, const AcgateHooks& hooks) {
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

  if (!options.reconcileDay.empty()) return reconcile(options, pgPassword);

  if (!options.mqttCafile.empty()) {
    if (const std::string problem = MqttHub::caFileProblem(options.mqttCafile); !problem.empty()) {
      logLine("--mqtt-cafile: " + problem);
      return 2;
    }
  }

  raiseDescriptorLimit();
  // Each read of a line takes a buffer of some tens of KB and gives it back at once; without
  // this, the heap is trimmed and grown again for every frame.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_TOP_PAD, 1 << 20);
  ::signal(SIGPIPE, SIG_IGN);
  // SIGTERM, SIGINT and SIGHUP arrive as a readable descriptor, blocked before any thread
  // starts so that every thread inherits the mask.
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  const int signalFd = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd < 0) {
    logLine("cannot watch for SIGTERM, SIGINT and SIGHUP");
    return 1;
  }

  // The serial ports are Qt objects used through their blocking calls; no event loop runs.
  QCoreApplication app(argc, argv);
  Gateway gateway(options, std::move(password), logLine);
  gateway.setPgPassword(std::move(pgPassword));
  gateway.setPgAfterCommit(hooks.afterPgCommit);
  std::string error;
  if (!gateway.start(error)) {
    logLine(error);
    return 1;
  }
  service::ready("running, " + std::to_string(options.meters.size()) + " meters");
  for (;;) {
    gateway.run(signalFd);
    signalfd_siginfo signal{};
    if (::read(signalFd, &signal, sizeof signal) != sizeof signal) continue;
    if (signal.ssi_signo != SIGHUP) break;
    reload(argc, argv, options, gateway);
  }
  logLine("stopping");
  service::stopping();
  const bool ok = gateway.shutdown();
  logLine(ok ? "stopped, everything written" : "stopped");
  ::close(signalFd);
  return ok ? 0 : 1;
}
