// The mailbox between the hub's owner and its I/O threads: commands in, events out, and the
// events delivered to the owner by drain().
#include <mosquitto.h>
#include <unistd.h>

#include "mqtt/hubImpl.h"

void MqttHub::Impl::send(IoThread& t, Command c) {
  {
    std::lock_guard lk(t.m);
    t.inbox.push_back(std::move(c));
  }
  const uint64_t one = 1;
  (void)!::write(t.wakeFd, &one, sizeof one);
}

void MqttHub::Impl::post(std::vector<Event>& batch) {
  if (batch.empty()) return;
  bool wake = false;
  {
    std::lock_guard lk(eventsMutex);
    for (Event& e : batch) outbox.push_back(std::move(e));
    if (!drainPosted) drainPosted = wake = true;
  }
  batch.clear();
  if (wake) {
    const uint64_t one = 1;
    (void)!::write(eventFd, &one, sizeof one);
  }
}

void MqttHub::Impl::drain() {
  std::vector<Event> batch;
  {
    uint64_t count = 0;
    (void)!::read(eventFd, &count, sizeof count);
    std::lock_guard lk(eventsMutex);
    batch.swap(outbox);
    drainPosted = false;
  }
  for (const Event& e : batch) {
    switch (e.kind) {
      case Event::Kind::Connected:
        if (events.connected) events.connected(e.connection);
        break;
      case Event::Kind::Disconnected:
        if (events.disconnected) events.disconnected();
        break;
      case Event::Kind::Acked:
        if (events.acked) events.acked(e.acked);
        break;
      case Event::Kind::Refused:
        if (events.refused) events.refused(e.acked, e.text);
        break;
      case Event::Kind::Log:
        if (events.log) events.log(e.text);
        break;
    }
  }
}

void MqttHub::Impl::logOnce(std::vector<Event>& batch, const std::string& text) {
  std::lock_guard lk(logMutex);
  if (text == lastLog) return;
  lastLog = text;
  Event e;
  e.text = "MQTT: " + text;
  batch.push_back(std::move(e));
}

void MqttHub::Impl::reportAcked(Client& c, std::vector<Event>& batch) {
  if (!c.refused.empty()) {
    Event e;
    e.kind = Event::Kind::Refused;
    e.acked.swap(c.refused);
    e.text = mosquitto_strerror(c.refusedCode);
    batch.push_back(std::move(e));
  }
  if (c.acked.empty()) return;
  Event e;
  e.kind = Event::Kind::Acked;
  e.acked.swap(c.acked);
  batch.push_back(std::move(e));
}
