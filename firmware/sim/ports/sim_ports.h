// Where simulated meters publish their serial ports, and how a published name is held.
// Plain C++ on POSIX, for every host program that publishes or looks for simulated meters.
//
// `acfront-sim --pty` publishes its pseudo-terminal as a symbolic link <dir>/<name> leading
// to /dev/pts/N, where <dir> is $XDG_RUNTIME_DIR/acfront/ports or, without that variable,
// /tmp/acfront-<uid>/ports. The name belongs to whoever holds a write lock on the hidden lock
// file <dir>/.<name>.lock, for as long as it runs. A link whose lock file is there but unheld
// was left by a run that was killed: the kernel reuses pty numbers at once, so such a link
// may lead into another program's pty, and it is neither listed nor resolved. A link without
// a lock file is taken at its word.
//
// The locks are open-file-description locks (F_OFD_SETLK): they can be asked about
// (F_OFD_GETLK) without being taken, also from inside the process that holds them.
#pragma once

#include <string>
#include <vector>

namespace sim_ports {

// The ports directory of this process's environment.
std::string directory();
// The ports directory for a runtime directory (XDG_RUNTIME_DIR); one that is empty or not
// absolute counts as unset and gives /tmp/acfront-<uid>/ports.
std::string directoryFor(const std::string& runtimeDir);

// <dir>/<name>.
std::string linkPath(const std::string& dir, const std::string& name);

// Why `name` cannot be published; empty when it can. A name keeps to what may name a meter
// (meterName.h) and does not start with '.'.
std::string nameProblem(const std::string& name);

// Why `dir` (and the directory holding it) cannot be trusted as a ports directory: not
// there, not a directory, or owned or writable by another user. Empty when it can.
std::string directoryProblem(const std::string& dir);

struct Meter {
  std::string name;    // as published
  std::string link;    // <dir>/<name>
  std::string device;  // the link's target, absolute (/dev/pts/N)
};

// The live published meters of `dir`, by name. Left out: links whose simulator has ended,
// links that lead nowhere, hidden entries, anything that is not a link; everything, when
// the directory cannot be trusted.
std::vector<Meter> published(const std::string& dir = directory());

enum class State {
  Live,          // published by a running simulator (or a link without a lock file)
  NotPublished,  // no such link (or not a valid name, or the directory cannot be trusted)
  Ended,         // the link is there, but its simulator has ended
  Dangling,      // the link leads nowhere
};

struct Lookup {
  State state = State::NotPublished;
  Meter meter;         // name and link always; device when the link has a target
  std::string reason;  // one sentence; empty when Live
};

// One name of `dir`, with the reason when it cannot be used.
Lookup resolve(const std::string& name, const std::string& dir = directory());

// True when `path` is a published link (in a ports directory) whose simulator has ended.
// False for anything else: a live meter's link, a link without a lock file, a platform port.
bool simulatorEnded(const std::string& path);

// The simulator's side: holds one name while it lives.
class Publication {
 public:
  Publication() = default;
  ~Publication();
  Publication(const Publication&) = delete;
  Publication& operator=(const Publication&) = delete;

  // Creates `dir` when missing (mode 0700 for what it creates), takes the lock of `name`
  // and points <dir>/<name> at `device`, replacing a link left by a killed run in one step
  // (a reader sees the old link or the new one, never none). False, with the reason in
  // `error`, when the name is not valid, is held by a running simulator, or the file
  // system refuses. Published again under the name it holds, only the link moves.
  bool publish(const std::string& name, const std::string& device, std::string& error,
               const std::string& dir = directory());
  // Removes the link and the lock file and gives the name up (also done by the destructor).
  void withdraw();

  bool isPublished() const { return lock_ >= 0; }
  const std::string& link() const { return link_; }

 private:
  bool pointLink(const std::string& dir, const std::string& name, const std::string& device, std::string& error);

  int lock_ = -1;
  std::string link_;
  std::string lockFile_;
};

}  // namespace sim_ports
