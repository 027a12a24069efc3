// An I/O thread's loop: its clients' sockets and wake-up under epoll, their timers (retries,
// connect answers, keep-alive, acknowledgement batches), and at the end clean disconnects.
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>

#include "clocks.h"
#include "mqtt/hubImpl.h"

using namespace mqtt;

void MqttHub::Impl::run(IoThread& t) {
  std::vector<Event> batch;
  std::vector<Command> commands;
  epoll_event ready[64];
  for (;;) {
    int64_t now = monotonicMs();
    int64_t next = t.nextMiscMs;
    for (const Client* c : t.clients) {
      if (c->phase == Client::Phase::Idle && !t.stopping) next = std::min(next, c->nextAttemptMs);
      if (c->phase == Client::Phase::Connecting) next = std::min(next, c->connectStartMs + answerTimeoutMs);
      if (!c->acked.empty() || !c->refused.empty()) next = std::min(next, c->ackedSinceMs + ackBatchMs);
    }
    if (t.stopping) next = std::min(next, t.stopDeadlineMs);
    const int timeout = static_cast<int>(std::clamp<int64_t>(next - now, 0, miscPeriodMs));
    const int n = epoll_wait(t.epfd, ready, 64, timeout);

    for (int i = 0; i < n; ++i) {
      if (ready[i].data.ptr == nullptr) {
        uint64_t count = 0;
        (void)!::read(t.wakeFd, &count, sizeof count);
        {
          std::lock_guard lk(t.m);
          commands.swap(t.inbox);
        }
        for (Command& c : commands) handle(t, c, batch);
        commands.clear();
        continue;
      }
      Client& c = *static_cast<Client*>(ready[i].data.ptr);
      if (c.mosq == nullptr || mosquitto_socket(c.mosq) != c.fd) continue;  // torn down in this pass
      int rc = MOSQ_ERR_SUCCESS;
      if (ready[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) rc = mosquitto_loop_read(c.mosq, 1);
      if (rc == MOSQ_ERR_SUCCESS && !c.lost && (ready[i].events & EPOLLOUT)) rc = mosquitto_loop_write(c.mosq, 1);
      // A failed TLS handshake comes back only as the result, without the disconnect callback.
      if (rc != MOSQ_ERR_SUCCESS && !c.lost) {
        c.lost = true;
        c.lostCode = rc;
        c.lostErrno = errno;
      }
      afterCall(t, c, batch);
    }

    // What came in for clients that are not waited on.
    for (Client* c : t.clients) {
      if (c->phase != Client::Phase::Up || c->pollingIn || c->mosq == nullptr) continue;
      const int rc = mosquitto_loop_read(c->mosq, 1);
      if (rc != MOSQ_ERR_SUCCESS && !c->lost) {
        c->lost = true;
        c->lostCode = rc;
        c->lostErrno = errno;
      }
      afterCall(t, *c, batch);
    }

    now = monotonicMs();
    const bool misc = now >= t.nextMiscMs;
    if (misc) t.nextMiscMs = now + miscPeriodMs;
    for (Client* c : t.clients) {
      switch (c->phase) {
        case Client::Phase::Idle:
          if (!t.stopping && now >= c->nextAttemptMs) startConnect(t, *c, batch);
          break;
        case Client::Phase::Connecting:
          if (now - c->connectStartMs >= answerTimeoutMs) {
            teardown(t, *c,
                     "no answer from " + where + " within " + std::to_string(answerTimeoutMs / 1000) +
                         " s (is an MQTT broker listening there?)",
                     batch);
          }
          break;
        case Client::Phase::Up:
          if (misc) {
            mosquitto_loop_misc(c->mosq);
            afterCall(t, *c, batch);
          }
          break;
      }
      if ((!c->acked.empty() || !c->refused.empty()) && (now - c->ackedSinceMs >= ackBatchMs || t.stopping))
        reportAcked(*c, batch);
    }
    post(batch);

    if (t.stopping) {
      const bool settled = std::all_of(t.clients.begin(), t.clients.end(), [](const Client* c) {
        return c->phase != Client::Phase::Up || (c->inflight.empty() && !mosquitto_want_write(c->mosq));
      });
      if (settled || monotonicMs() >= t.stopDeadlineMs) break;
    }
  }
  // Clean disconnects: the broker keeps the retained "offline" and sends no will.
  for (Client* c : t.clients) {
    if (c->mosq == nullptr) continue;
    if (c->phase == Client::Phase::Up) {
      mosquitto_disconnect(c->mosq);
      mosquitto_loop_write(c->mosq, 1);
    }
    reportAcked(*c, batch);
    mosquitto_destroy(c->mosq);
    c->mosq = nullptr;
    c->phase = Client::Phase::Idle;
  }
  post(batch);
}
