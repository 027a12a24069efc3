// One network thread of the hub: an epoll set over its clients' sockets and its wake-up
// eventfd, and the inbox of commands for it.
#pragma once

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "mqtt/mailbox.h"

namespace mqtt {

struct IoThread {
  int epfd = -1;
  int wakeFd = -1;
  std::thread thread;
  std::mutex m;
  std::vector<Command> inbox;
  std::vector<Client*> clients;  // owned by the hub
  bool stopping = false;
  int64_t stopDeadlineMs = 0;
  int64_t nextMiscMs = 0;  // every client's keep-alive bookkeeping, in one pass
};

}  // namespace mqtt
